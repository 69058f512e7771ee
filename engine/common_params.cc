/*
 * Keeps one process-wide copy of the application's parameters and cache path, plus an SDK
 * configuration that stays empty. The application calls SetParams and SetCacheLogPath; other
 * threads read copies through the getters under the same lock. A separate atomic flag says whether
 * parameters have been stored, so it can be read without the lock.
 */
#include "engine/common_params.h"

#include <sys/stat.h>

#include <new>

#include "foundation/json/json.h"
#include "foundation/rtc_base/logging.h"

namespace avcore {
namespace {

std::atomic<bool> g_common_params_initialized{false};
// Neither object is deleted here, so threads that still run at process exit can keep using them.
CommonParams* const g_common_params = new (std::nothrow) CommonParams();
SDKCommonConfig* const g_sdk_common_config = new (std::nothrow) SDKCommonConfig();

}  // namespace

std::string StringMapToJson(const std::map<std::string, std::string>& values) {
  JSON_Value* root = json_value_init_object();
  JSON_Object* object = json_value_get_object(root);
  for (const auto& [key, value] : values) {
    json_object_set_string(object, key.c_str(), value.c_str());
  }
  std::string text;
  // The text is copied out before the library frees its buffer; a failed serialization leaves the
  // result empty.
  if (char* written = json_serialize_to_string(root)) {
    text = written;
    json_free_serialized_string(written);
  }
  json_value_free(root);
  return text;
}

CommonParams::~CommonParams() { g_common_params_initialized = false; }

CommonParams* CommonParams::GetInstance() { return g_common_params; }

bool CommonParams::IsInitialized() { return g_common_params_initialized; }

std::map<std::string, std::string> BuildInfoMap() {
  return {
      {"build_git_hash", kBuildGitHash},
      {"build_id", kBuildId},
      {"build_sdk_type", kBuildSdkType},
      {"build_timestamp", kBuildTimestamp},
      {"build_version_code", kBuildVersionCode},
      {"build_version_name", kBuildVersionName},
  };
}

std::string CommonParams::BuildInfoJson() { return StringMapToJson(BuildInfoMap()); }

void CommonParams::SetParams(const std::map<std::string, std::string>& params) {
  if (params.empty()) {
    RTC_LOG(LS_ERROR) << "params null!!!";
    return;
  }
  // The new map replaces the old one and is not merged: after {app_id}, a call with {app_v} leaves
  // GetAppId() empty. build_info is set last, so it wins over the caller's.
  std::map<std::string, std::string> stored = params;
  stored["build_info"] = BuildInfoJson();
  // The device id identifies the user's device: it stays out of the log.
  std::map<std::string, std::string> shown = stored;
  if (auto it = shown.find("device_id"); it != shown.end() && !it->second.empty()) {
    it->second = "***";
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    params_ = std::move(stored);
  }
  RTC_LOG(LS_INFO) << "common params: " << StringMapToJson(shown);
  // Set after the store, so a thread that sees true finds the parameters in place.
  g_common_params_initialized = true;
}

void CommonParams::SetCacheLogPath(const std::string& path) {
  struct stat status;
  // Anything that exists passes, directory or not; a refused path leaves the earlier one in force.
  if (path.empty() || stat(path.c_str(), &status) != 0) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    cache_log_path_ = path;
  }
  RTC_LOG(LS_INFO) << "set cache log path: " << path;
}

std::string CommonParams::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = params_.find(key);
  return it == params_.end() ? std::string() : it->second;
}

void CommonParams::ResetForTesting() {
  std::lock_guard<std::mutex> lock(lock_);
  params_.clear();
  cache_log_path_.clear();
  g_common_params_initialized = false;
}

SDKCommonConfig::~SDKCommonConfig() = default;

SDKCommonConfig* SDKCommonConfig::GetInstance() { return g_sdk_common_config; }

std::string SDKCommonConfig::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace avcore
