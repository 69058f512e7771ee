#pragma once
// Build information and the library-wide version and log settings.
#include <cstdint>
#include <string>

class TovaSDKInfo {
 public:
  static std::string version() { return "1.6.0"; }
  static std::string buildId() { return "27322518"; }
  static std::string commitId() { return "qex:2d25eff|core:f7830c1"; }
  static std::string componentName() { return "live_pusher"; }
  static std::string componentId() { return "010100"; }
};

// Each forwards to the push engine's process-wide settings; callable before
// any pusher exists.
class TovaLiveBase {
 public:
  static std::string getSDKVersion();
  static void setLogLevel(int64_t level);
  static void setConsoleEnable(bool enable);
  static void setLogPath(const std::string& directory, int32_t maxPartFileSizeInKB);
};
