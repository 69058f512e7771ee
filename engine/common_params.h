#pragma once
// Process-wide facts about the application and this library: the common
// parameters the application hands over, the build information and the
// directory for cache and crash files; and the SDK common configuration,
// which nothing fills on this platform.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace avcore {

// The build facts, fixed when the library is built.
inline constexpr char kBuildGitHash[] = "5af9b0e";
inline constexpr char kBuildId[] = "27322518";
inline constexpr char kBuildSdkType[] = "none";
inline constexpr char kBuildTimestamp[] = "221202110028";
inline constexpr char kBuildVersionCode[] = "none";
inline constexpr char kBuildVersionName[] = "1.6.0-RELEASE-SNAPSHOT";

// The build facts by their "build_*" keys.
std::map<std::string, std::string> BuildInfoMap();

class CommonParams {
 public:
  CommonParams() = default;
  virtual ~CommonParams();
  CommonParams(const CommonParams&) = delete;
  CommonParams& operator=(const CommonParams&) = delete;

  // Null only when its allocation failed.
  static CommonParams* GetInstance();
  // True after the first accepted SetParams.
  static bool IsInitialized();

  // Stores a copy of `params` plus "build_info"; an empty map changes nothing.
  void SetParams(const std::map<std::string, std::string>& params);
  // Stored only when `path` names something that exists.
  void SetCacheLogPath(const std::string& path);

  std::string GetAppId() const { return Get("app_id"); }
  std::string GetAppVersion() const { return Get("app_v"); }
  std::string GetDeviceId() const { return Get("device_id"); }
  std::string GetCacheLogPath() const {
    std::lock_guard<std::mutex> lock(lock_);
    return cache_log_path_;
  }
  std::map<std::string, std::string> GetParams() const {
    std::lock_guard<std::mutex> lock(lock_);
    return params_;
  }

  // The "build_info" text: the build facts as one compact JSON object.
  static std::string BuildInfoJson();

  // Tests only: back to the state at process start.
  void ResetForTesting();

 private:
  std::string Get(const std::string& key) const;

  // Any engine or facade thread may read while the application sets them.
  mutable std::mutex lock_;
  std::map<std::string, std::string> params_;
  std::string cache_log_path_;
};

class SDKCommonConfig {
 public:
  SDKCommonConfig() = default;
  virtual ~SDKCommonConfig();
  SDKCommonConfig(const SDKCommonConfig&) = delete;
  SDKCommonConfig& operator=(const SDKCommonConfig&) = delete;

  static SDKCommonConfig* GetInstance();

  std::string GetSdcardFilePath() const { return Get("sdcard_file_path"); }
  std::string GetPackageName() const { return Get("package_name"); }

 private:
  std::string Get(const std::string& key) const;

  std::map<std::string, std::string> values_;
};

// The map as one compact JSON object of string members, in key order.
std::string StringMapToJson(const std::map<std::string, std::string>& values);

}  // namespace avcore
