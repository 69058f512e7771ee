/*
 * Keeps one parsed JSON answer in memory and serves typed look-ups from it. Init fixes the service
 * URL and feeds the cache file to ParseConfig; FetchConfig then starts a detached thread whose
 * answer goes through the same ParseConfig and, if accepted, is also written to the cache file.
 * Hosts therefore have to be set before Init, and Init has to run before FetchConfig. The tree,
 * the module pointers into it and its source text change together under lock_, while fetch_lock_
 * covers the count of running fetches.
 */
#include "engine/cloud_config_manager_impl.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "engine/http_sync_request.h"
#include "foundation/json/json.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/thread_identity.h"
#include "foundation/utils/biz_event.h"
#include "foundation/utils/device_info.h"

#define CC_LOG(sev, ...) LogPrintf(rtc::sev, "CloudConfig", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

constexpr char kSdkConfig[] = "sdk_config";
constexpr char kNetworkConfig[] = "network_config";

// One fetch per process.
std::atomic<bool> g_fetch_started{false};

// Guards the two hosts and the flag below.
std::mutex g_hosts_lock;
std::string g_release_host;
std::string g_pre_release_host;
bool g_hosts_set = false;

// Once SetServiceHosts has run, its values win even when empty; the environment variables are then
// not consulted.
std::string ServiceHost(int32_t env) {
  std::lock_guard<std::mutex> lock(g_hosts_lock);
  if (g_hosts_set) return env == 0 ? g_release_host : g_pre_release_host;
  const char* value = std::getenv(env == 0 ? "LUMEN_CLOUD_CONFIG_HOST" : "LUMEN_CLOUD_CONFIG_PRE_HOST");
  return value ? value : "";
}

// The buffer starts zeroed, so a reader that writes nothing yields empty text.
std::string DeviceText(int (*read)(char*, uint32_t)) {
  std::array<char, 128> buffer{};
  read(buffer.data(), buffer.size());
  return buffer.data();
}

// A JSON number as int32, truncated toward zero and kept in range.
int32_t ToInt32(double value) {
  // The bounds lie one beyond the range because the cast truncates: -2147483648.5 still converts
  // to the minimum. The negated comparison also catches NaN, which ends up here as the minimum
  // instead of reaching an undefined cast.
  if (!(value > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0)) {
    return std::numeric_limits<int32_t>::min();
  }
  if (!(value < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0)) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

}  // namespace

std::string MakeCloudConfigSession() {
  std::random_device device;
  // The remainder lies in 0 to 2147483646. Zero is moved to 1 because a purely multiplicative
  // generator would stay at zero.
  uint32_t seed = static_cast<uint32_t>(device()) % 2147483647u;
  if (seed == 0) seed = 1;
  std::minstd_rand generator(seed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string session;
  for (int i = 0; i < 40; ++i) session += kDigits[generator() % 16];
  return session;
}

CloudConfigRequest::CloudConfigRequest()
    : brand_name("apple"),
      device_name(DeviceText(GetDeviceMachine)),
      os_name("ios"),
      os_version(DeviceText(GetSystemVersion)),
      session(MakeCloudConfigSession()) {}

std::string CloudConfigRequest::ToJson() const {
  JSON_Value* root = json_value_init_object();
  JSON_Object* object = json_value_get_object(root);
  // Members are added in table order, which is the order on the wire, so keep the rows as they
  // are.
  const std::pair<const char*, const std::string*> members[] = {
      {"host", &host},           {"client_appid", &client_appid}, {"device_id", &device_id},
      {"session", &session},     {"sdk_version", &sdk_version},   {"os_name", &os_name},
      {"url", &url},             {"os_version", &os_version},     {"device_name", &device_name},
      {"brand_name", &brand_name},
  };
  for (const auto& [name, value] : members) json_object_set_string(object, name, value->c_str());
  std::string text;
  // The serialised text belongs to the JSON library and is copied before it is freed; if
  // serialising fails, the result is empty.
  if (char* written = json_serialize_to_string(root)) {
    text = written;
    json_free_serialized_string(written);
  }
  json_value_free(root);
  return text;
}

CloudConfigManagerImpl& CloudConfigManagerImpl::GetInstance() {
  static CloudConfigManagerImpl instance;
  return instance;
}

CloudConfigManagerImpl::CloudConfigManagerImpl() { SetCloudConfigReader(this); }

CloudConfigManagerImpl::~CloudConfigManagerImpl() {
  // Unregisters first, so that the reader pointer does not outlive the tree freed next.
  SetCloudConfigReader(nullptr);
  json_value_free(tree_);
}

// Takes effect at the next Init that does its work, since the URL is built there and kept.
void CloudConfigManagerImpl::SetServiceHosts(const std::string& release,
                                             const std::string& pre_release) {
  std::lock_guard<std::mutex> lock(g_hosts_lock);
  g_release_host = release;
  g_pre_release_host = pre_release;
  g_hosts_set = true;
}

bool CloudConfigManagerImpl::Init(int32_t env, const std::string& cache_dir) {
  if (initialised_) return true;
  service_url_.clear();
  // Another environment, such as 2, leaves the URL empty, as does a missing host.
  if (env == 0 || env == 1) {
    const std::string host = ServiceHost(env);
    if (!host.empty()) service_url_ = "https://" + host + kServicePath;
  }
  cache_dir_ = cache_dir;
  LoadCache();
  initialised_ = true;
  return true;
}

bool CloudConfigManagerImpl::LoadCache() {
  // Directory and file name are joined as they are, so cache_dir has to end with its separator.
  std::ifstream file(cache_dir_ + kCacheFileName, std::ios::binary);
  if (!file.is_open()) return false;
  // The whole file: an answer may hold white space.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  // Not saved again, as the text has just come from this file. The result decides whether
  // FetchConfig waits.
  cache_loaded_ = ParseConfig(text, false);
  return cache_loaded_;
}

bool CloudConfigManagerImpl::SaveCache(const std::string& text) {
  std::ofstream file(cache_dir_ + kCacheFileName, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return false;
  file << text;
  return true;
}

// Runs all checks on the new tree before touching any member, which is what leaves the old
// configuration intact on a refusal.
bool CloudConfigManagerImpl::ParseConfig(const std::string& text, bool save) {
  JSON_Value* root = json_parse_string(text.c_str());
  if (!root) {
    CC_LOG(LS_ERROR, "parse json failed, data=%s", text.c_str());
    return false;
  }
  // Frees `root` on every refusal below.
  std::unique_ptr<JSON_Value, void (*)(JSON_Value*)> owner(root, json_value_free);
  JSON_Object* object = json_value_get_object(root);
  if (!object) return false;
  if (!json_object_has_value(object, "code") || !json_object_has_value(object, "msg")) {
    CC_LOG(LS_ERROR, "invalid config, not found 'code' or 'msg' item, root data:%s", text.c_str());
    return false;
  }
  if (!json_object_has_value_of_type(object, "code", kJsonNumber)) {
    CC_LOG(LS_ERROR, "invalid config, 'code' is not a number, root data:%s", text.c_str());
    return false;
  }
  const int32_t code = ToInt32(json_object_get_number(object, "code"));
  if (code != 0) {
    // The earlier check proves only that "msg" is present; a number there gives null here, hence
    // the fallback text.
    const char* msg = json_object_get_string(object, "msg");
    CC_LOG(LS_ERROR, "invalid config, code=%d, error=%s", code, msg ? msg : "even no msg item");
    return false;
  }
  JSON_Object* config = json_object_get_object(object, "config");
  if (!config) {
    CC_LOG(LS_ERROR, "invalid config, can't find 'config' item");
    return false;
  }
  JSON_Value* old_tree = nullptr;
  {
    // modules_ points into tree_, so both have to change under one lock; otherwise a look-up could
    // follow a pointer into the old tree.
    std::lock_guard<std::mutex> lock(lock_);
    old_tree = tree_;
    tree_ = owner.release();
    modules_.clear();
    for (const char* module : {kDeviceConfigModule, kSdkConfig, kNetworkConfig}) {
      // A module the answer lacks is stored as null, so look-ups test the pointer as well as the
      // map entry.
      modules_[module] = json_object_get_object(config, module);
    }
    current_text_ = text;
  }
  // Can be freed outside the lock: look-ups copy their value out while holding it, so none still
  // points into the old tree.
  json_value_free(old_tree);
  if (save) SaveCache(text);
  return true;
}

bool CloudConfigManagerImpl::FetchConfig(const CloudConfigRequest& request, int32_t timeout_ms) {
  asynchronous_ = true;
  // The exchange lets one caller through. Later calls return at once, even while the first fetch
  // is still running.
  if (g_fetch_started.exchange(true)) return true;
  request_ = request;
  CC_LOG(LS_WARNING, "cloud config request: session=%s, sdk_version=%s", request_.session.c_str(),
         request_.sdk_version.c_str());
  // Shared with the thread, which may fulfil the promise after this call has timed out and
  // returned.
  auto done = std::make_shared<std::promise<int32_t>>();
  std::future<int32_t> completion = done->get_future();
  std::string current;
  {
    std::lock_guard<std::mutex> lock(lock_);
    current = current_text_;
  }
  {
    // Counted before the thread starts, so that a waiter cannot see zero while a fetch is about to
    // run.
    std::lock_guard<std::mutex> lock(fetch_lock_);
    ++fetches_running_;
  }
  std::thread(&CloudConfigManagerImpl::FetchThread, this, std::move(current), service_url_,
              request_.ToJson(), done)
      .detach();
  // With a cached configuration the caller goes on at once and the new answer replaces it later. A
  // time-out does not stop the fetch either.
  if (!cache_loaded_) {
    const auto status = completion.wait_until(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(timeout_ms));
    CC_LOG(LS_INFO, "wait for fetch config result: %d", status == std::future_status::ready ? 0 : 1);
  }
  CC_LOG(LS_INFO, "fetch config return");
  return true;
}

void CloudConfigManagerImpl::FetchThread(std::string current_text, std::string url,
                                         std::string body,
                                         std::shared_ptr<std::promise<int32_t>> done) {
  rtc::SetCurrentThreadName("cloud_config_fetch");
  const auto start = std::chrono::steady_clock::now();
  // An answer of kMaxAnswerBytes or more is abandoned while it arrives.
  HttpResult result = HttpSyncRequest(url, 1, {}, body, kMaxAnswerBytes - 1);
  // Any other status becomes an empty answer, which ParseConfig refuses as invalid JSON, so the
  // present configuration stays.
  const std::string answer = result.status == 200 ? std::move(result.body) : std::string();
  ReportBizEvent(1, "cloudConfig", {{"config_url", url}, {"data", answer}});
  if (result.too_large) {
    CC_LOG(LS_ERROR, "config file size is so big, ignore this data, size=%lld",
           static_cast<long long>(result.body_size));
  } else if (answer != current_text) {
    // Reached only when the answer differs from the text held at the start, which spares a parse
    // and a cache write for an unchanged one.
    ParseConfig(answer, true);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  CC_LOG(LS_INFO, "fetch config takes %lldms", static_cast<long long>(elapsed.count()));
  // Set after ParseConfig, so a caller released by it finds the new configuration in place.
  done->set_value(0);
  std::lock_guard<std::mutex> lock(fetch_lock_);
  --fetches_running_;
  fetch_done_.notify_all();
}

bool CloudConfigManagerImpl::GetBool(const std::string& module, const std::string& key,
                                     bool default_value) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = modules_.find(module);
  if (it == modules_.end() || !it->second) return default_value;
  // The type has to match exactly: a number 1 or the string "true" gives the default, and so does
  // a missing key.
  if (!json_object_has_value_of_type(it->second, key.c_str(), kJsonBoolean)) {
    CC_LOG(LS_ERROR, "invalid data type for module[%s] key[%s]", module.c_str(), key.c_str());
    return default_value;
  }
  return json_object_get_boolean(it->second, key.c_str()) == 1;
}

int32_t CloudConfigManagerImpl::GetInt32(const std::string& module, const std::string& key,
                                         int32_t default_value) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = modules_.find(module);
  if (it == modules_.end() || !it->second) return default_value;
  if (!json_object_has_value_of_type(it->second, key.c_str(), kJsonNumber)) {
    CC_LOG(LS_ERROR, "invalid data type for module[%s] key[%s]", module.c_str(), key.c_str());
    return default_value;
  }
  // Fractions are cut and large values clamped: 7.9 gives 7 and 3000000000 gives 2147483647.
  return ToInt32(json_object_get_number(it->second, key.c_str()));
}

bool CloudConfigManagerImpl::WaitForFetchForTesting(int timeout_ms) {
  std::unique_lock<std::mutex> lock(fetch_lock_);
  // The predicate is tested before waiting, so this returns true at once when no fetch is running.
  return fetch_done_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return fetches_running_ == 0; });
}

// Call it after WaitForFetchForTesting has returned true; a fetch still running could store its
// answer after the reset.
void CloudConfigManagerImpl::ResetForTesting() {
  JSON_Value* old_tree = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    old_tree = tree_;
    tree_ = nullptr;
    modules_.clear();
    current_text_.clear();
  }
  json_value_free(old_tree);
  initialised_ = false;
  asynchronous_ = false;
  cache_loaded_ = false;
  service_url_.clear();
  cache_dir_.clear();
  request_ = CloudConfigRequest();
  // Lets the next FetchConfig start a thread again.
  g_fetch_started.store(false);
}

CloudConfig& CloudConfig::GetInstance() {
  static CloudConfig instance;
  return instance;
}

void CloudConfig::Init(int32_t env, const std::string& cache_dir) {
  CloudConfigManagerImpl::GetInstance().Init(env, cache_dir);
}

void CloudConfig::FetchConfig(const CloudConfigRequest& request, int32_t timeout_ms) {
  CloudConfigManagerImpl::GetInstance().FetchConfig(request, timeout_ms);
}

bool GetCloudConfigBool(const std::string& group, const std::string& name, bool default_value) {
  // Group "audio" and name "aec" look up the key "audio_aec".
  return CloudConfigManagerImpl::GetInstance().GetBool(kSdkConfig, group + "_" + name,
                                                       default_value);
}

}  // namespace avcore
