#pragma once
// The push engine's process-wide settings as the facade reaches them. The
// default forwards to engine::NativeLivePusher's static operations; tests
// install their own.
#include <cstdint>
#include <map>
#include <string>

namespace api {

class LivePusherEngineSettings {
 public:
  virtual ~LivePusherEngineSettings() = default;
  virtual std::string GetSDKVersion() = 0;
  virtual void SetLogLevel(int32_t level) = 0;
  virtual void SetConsoleEnabled(bool on) = 0;
  virtual void SetLogPath(const std::string& directory, int32_t max_part_kb) = 0;
  virtual void SetCacheLogPath(const std::string& directory) = 0;
  virtual void SetCommonParams(const std::map<std::string, std::string>& params) = 0;
};

// The settings in use.
LivePusherEngineSettings& EngineSettings();
// Replaces them (not owned); null restores the default.
void SetEngineSettingsForTesting(LivePusherEngineSettings* settings);

}  // namespace api
