#pragma once
// Reports an incoming packet as consumed (0) or dropped (1) once, when fired
// or when the guard goes out of scope, unless dismissed.
#include <functional>
#include <utility>

#include "foundation/task_queue_monitor.h"

namespace avcore {

class ConsumeGuard {
 public:
  explicit ConsumeGuard(std::function<void(ConsumeState)> fn, ConsumeState state = kConsumeStateRejected)
      : fn_(std::move(fn)), state_(state) {}
  ~ConsumeGuard() {
    if (!fired_ && !dismissed_) Fire();
  }
  ConsumeGuard(const ConsumeGuard&) = delete;
  ConsumeGuard& operator=(const ConsumeGuard&) = delete;

  void set_state(ConsumeState state) { state_ = state; }
  ConsumeState state() const { return state_; }
  void Dismiss() { dismissed_ = true; }
  void Fire() {
    if (fired_) return;
    fired_ = true;
    if (fn_) fn_(state_);
  }

 private:
  std::function<void(ConsumeState)> fn_;
  ConsumeState state_;
  bool fired_ = false;
  bool dismissed_ = false;
};

}  // namespace avcore
