/*
 * Asks the platform for the online processor count and keeps it in a static atomic, where 0 stands
 * for not yet read.
 */
#include "foundation/system_wrappers/cpu_info.h"

#include <atomic>

#include "foundation/rtc_base/logging.h"
#include "platform/device/device.h"

namespace webrtc {

uint32_t CpuInfo::DetectNumberOfCores() {
  static std::atomic<uint32_t> cached{0};
  uint32_t cores = cached.load(std::memory_order_acquire);
  if (cores != 0) return cores;
  const int online = plat::OnlineProcessorCount();
  if (online < 1) {
    RTC_LOG(LS_ERROR) << "Failed to get number of cores";
    // The fallback is cached as well, so a failed read is not tried again.
    cores = 1;
  } else {
    cores = static_cast<uint32_t>(online);
  }
  RTC_LOG(LS_INFO) << "Available number of cores: " << cores;
  cached.store(cores, std::memory_order_release);
  return cores;
}

}  // namespace webrtc
