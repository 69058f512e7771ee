#pragma once
// The QoS feature-switch keys of the user configuration: three booleans
// packed into a flag word and sixteen words for the engine's switch record.
#include <cstdint>
#include <map>
#include <string>

#include "realtime/qos/qos_config.h"

namespace mirel {

struct QosFeatureSwitches {
  uint32_t flags = 0;         // bytes 0..2: new gcc, audio 25k 3red nack, gcc padding
  zidu_gray_config_t record;  // word 13 always 0
};

// True exactly for "true" and "TRUE".
bool QosSwitchBool(const std::string& value);

// Every key with its default when absent; words go through atoi.
QosFeatureSwitches ReadQosFeatureSwitches(const std::map<std::string, std::string>& config);

}  // namespace mirel
