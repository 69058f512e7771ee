/*
 * Forwards device-module lookups to one process-wide reader held in an atomic pointer, so
 * installation and lookups may run on different threads.
 */
#include "foundation/services/cloud_config_reader.h"

#include <atomic>

namespace avcore {
namespace {
std::atomic<CloudConfigReader*> g_reader{nullptr};
}  // namespace

void SetCloudConfigReader(CloudConfigReader* reader) { g_reader.store(reader); }

bool GetDeviceConfigBool(const std::string& key, bool default_value) {
  // One load serves both the null test and the call, so a concurrent swap cannot come between
  // them.
  CloudConfigReader* reader = g_reader.load();
  return reader != nullptr ? reader->GetBool(kDeviceConfigModule, key, default_value)
                           : default_value;
}

int32_t GetDeviceConfigInt32(const std::string& key, int32_t default_value) {
  CloudConfigReader* reader = g_reader.load();
  return reader != nullptr ? reader->GetInt32(kDeviceConfigModule, key, default_value)
                           : default_value;
}

}  // namespace avcore
