#pragma once
// Read access to the cloud configuration for the plugins below the engine.
// The engine's configuration manager installs itself as the reader when it is
// made; until then every read answers its default.
#include <cstdint>
#include <string>

namespace avcore {

class CloudConfigReader {
 public:
  virtual ~CloudConfigReader() = default;
  virtual bool GetBool(const std::string& module, const std::string& key, bool default_value) = 0;
  virtual int32_t GetInt32(const std::string& module, const std::string& key,
                           int32_t default_value) = 0;
};

// Installs `reader` (null: none); the reader must outlive its installation.
void SetCloudConfigReader(CloudConfigReader* reader);

inline constexpr char kDeviceConfigModule[] = "device_config";

// Module "device_config".
bool GetDeviceConfigBool(const std::string& key, bool default_value);
int32_t GetDeviceConfigInt32(const std::string& key, int32_t default_value);

}  // namespace avcore
