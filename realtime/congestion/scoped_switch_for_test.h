#pragma once
// Sets one feature switch for the life of a test and restores it.
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {

template <typename T>
class ScopedSwitch {
 public:
  ScopedSwitch(webrtc_qos::RelaxedAtomic<T>& field, T value) : field_(field), saved_(field.load()) {
    field_ = value;
  }
  ~ScopedSwitch() { field_ = saved_; }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  webrtc_qos::RelaxedAtomic<T>& field_;
  T saved_;
};

inline DoveZodeveZuzozi::QosSwitchRecord& TestSwitches() { return DoveZodeveZuzozi::qos_config; }

}  // namespace webrtc_qos
