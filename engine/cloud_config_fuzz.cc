// Answers of the cloud configuration service through the manager's parser and
// its typed look-ups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/cloud_config_manager_impl.h"
#include "foundation/rtc_base/logging.h"

// Runs once before the inputs; ParseConfig logs the whole text of many refused answers, which
// would flood the output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& manager = avcore::CloudConfigManagerImpl::GetInstance();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // With save false, no input writes the cache file. The manager is shared, so an accepted
  // configuration stays until a later input replaces it.
  if (manager.ParseConfig(text, false)) {
    for (const char* module : {"device_config", "sdk_config", "network_config"}) {
      for (const char* key : {"audioMode", "useHardwareAEC", "crash_sdk_enabled", ""}) {
        manager.GetBool(module, key, false);
        manager.GetInt32(module, key, 7);
      }
    }
  }
  return 0;
}
