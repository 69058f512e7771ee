#pragma once
#include <cstdint>

namespace webrtc {

class CpuInfo {
 public:
  // Processors online, read once per process and cached; 1 when unknown.
  static uint32_t DetectNumberOfCores();
};

}  // namespace webrtc
