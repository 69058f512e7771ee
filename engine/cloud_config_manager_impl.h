#pragma once
// Cloud configuration: fetched once per process from the configuration
// service, the last accepted answer kept in a cache file, typed look-ups by
// module and key that fall back to the caller's default.
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/services/cloud_config_reader.h"

struct JSON_Value;
struct JSON_Object;

namespace avcore {

struct CloudConfigRequest {
  CloudConfigRequest();

  std::string client_appid;
  std::string sdk_version;
  std::string brand_name;
  std::string device_name;
  std::string os_name;
  std::string os_version;
  std::string device_id;
  std::string session;
  std::string url;
  std::string host;

  // The request body: the ten members as compact JSON in wire order.
  std::string ToJson() const;
};

// 40 lowercase hexadecimal digits from the minimal-standard generator.
std::string MakeCloudConfigSession();

// Installs itself as the process's cloud configuration reader.
class CloudConfigManagerImpl : public CloudConfigReader {
 public:
  static constexpr char kCacheFileName[] = "cloud_config_cache_v2.dat";
  static constexpr char kServicePath[] = "/configservice/v2/getLivePushConfig";
  // Answers of this size or more are ignored.
  static constexpr size_t kMaxAnswerBytes = 10 * 1024 * 1024;

  static CloudConfigManagerImpl& GetInstance();

  // Host names ("name" or "name:port") of the release (environment 0) and
  // pre-release (1) service. Unset, they come from LUMEN_CLOUD_CONFIG_HOST and
  // LUMEN_CLOUD_CONFIG_PRE_HOST; with neither the URL stays empty and a fetch
  // sends nothing.
  static void SetServiceHosts(const std::string& release, const std::string& pre_release);

  // Once per manager: picks the service URL, reads the cache. Always true.
  bool Init(int32_t env, const std::string& cache_dir);
  // Once per process: starts the fetch thread; waits up to `timeout_ms` only
  // when no cached configuration was accepted. Always true.
  bool FetchConfig(const CloudConfigRequest& request, int32_t timeout_ms);

  bool GetBool(const std::string& module, const std::string& key, bool default_value) override;
  int32_t GetInt32(const std::string& module, const std::string& key,
                   int32_t default_value) override;

  bool LoadCache();
  bool SaveCache(const std::string& text);
  // Replaces the configuration with `text` when it is accepted; a refused
  // text leaves the last accepted configuration in place.
  bool ParseConfig(const std::string& text, bool save);

  std::string service_url() const { return service_url_; }
  bool cache_loaded() const { return cache_loaded_; }

  // Tests only: waits until no fetch thread runs (false on time-out), then
  // returns the manager to its state at process start.
  bool WaitForFetchForTesting(int timeout_ms);
  void ResetForTesting();

  ~CloudConfigManagerImpl() override;

 private:
  CloudConfigManagerImpl();
  void FetchThread(std::string current_text, std::string url, std::string body,
                   std::shared_ptr<std::promise<int32_t>> done);

  bool initialised_ = false;
  bool asynchronous_ = false;
  bool cache_loaded_ = false;
  std::mutex lock_;
  std::string service_url_;
  std::string cache_dir_;
  std::map<std::string, JSON_Object*> modules_;
  JSON_Value* tree_ = nullptr;
  std::string current_text_;
  CloudConfigRequest request_;

  std::mutex fetch_lock_;
  std::condition_variable fetch_done_;
  int fetches_running_ = 0;
};

// The stateless accessor the engine uses.
class CloudConfig {
 public:
  static CloudConfig& GetInstance();
  void Init(int32_t env, const std::string& cache_dir);
  void FetchConfig(const CloudConfigRequest& request, int32_t timeout_ms);
};

// Module "sdk_config", key `group` + "_" + `name`.
bool GetCloudConfigBool(const std::string& group, const std::string& name, bool default_value);
// GetDeviceConfigBool and GetDeviceConfigInt32 (module "device_config") are in
// foundation/services/cloud_config_reader.h.

}  // namespace avcore
