#include "api/testing/fake_engine.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <type_traits>
#include <variant>

#include "platform/fs/fs.h"
#include "platform/thread/thread.h"

namespace api_testing {

void EngineCallLog::Add(const std::string& name, const std::string& args) {
  std::function<std::string()> probe;
  {
    std::lock_guard<std::mutex> l(lock_);
    probe = probe_;
  }
  const std::string value = probe ? probe() : std::string();
  std::lock_guard<std::mutex> l(lock_);
  calls_.push_back({name, args, plat::CurrentThreadName(), plat::CurrentThreadId(), value});
}

void EngineCallLog::SetProbe(std::function<std::string()> probe) {
  std::lock_guard<std::mutex> l(lock_);
  probe_ = std::move(probe);
}

std::vector<EngineCall> EngineCallLog::Calls() const {
  std::lock_guard<std::mutex> l(lock_);
  return calls_;
}

std::vector<std::string> EngineCallLog::Names() const {
  std::vector<std::string> names;
  for (const auto& c : Calls()) names.push_back(c.name);
  return names;
}

void EngineCallLog::Clear() {
  std::lock_guard<std::mutex> l(lock_);
  calls_.clear();
}

FakeLivePusherEngine::~FakeLivePusherEngine() { log_->Add("~Engine", ""); }

int FakeLivePusherEngine::InitWithConfig(const avcore::LivePusherConfig& config,
                                         ::NativeLivePusherEventCallback callback,
                                         void* context) {
  log_->Add("InitWithConfig", std::to_string(config.width) + "x" + std::to_string(config.height));
  config_ = config;
  callback_ = callback;
  context_ = context;
  return script_.init_result;
}

void FakeLivePusherEngine::ResetEventNotifyContext() {
  log_->Add("ResetEventNotifyContext", "");
  if (script_.emit_before_reset != 0) EmitEvent(script_.emit_before_reset);
  context_ = nullptr;
}

int FakeLivePusherEngine::SetCustomFilterCallbacks(api::CustomFilterCreateFunc create,
                                                   api::CustomFilterProcessFunc process,
                                                   api::CustomFilterDestroyFunc destroy,
                                                   void* context) {
  log_->Add("SetCustomFilterCallbacks",
            std::string(create && process && destroy ? "all" : "missing") +
                (context ? " context" : " null"));
  filter_process_ = process;
  filter_context_ = context;
  return script_.filter_result;
}

int FakeLivePusherEngine::SetCustomDetectorCallbacks(api::CustomDetectorCreateFunc create,
                                                     api::CustomDetectorProcessFunc process,
                                                     api::CustomDetectorDestroyFunc destroy,
                                                     void* context) {
  log_->Add("SetCustomDetectorCallbacks",
            std::string(create && process && destroy ? "all" : "missing") +
                (context ? " context" : " null"));
  detector_process_ = process;
  return script_.detector_result;
}

namespace {
const char* SyncWord(bool sync) { return sync ? "sync" : "async"; }
}  // namespace

int FakeLivePusherEngine::SetAudioDataObserver(api::AudioDataObserverFunc callback,
                                               void* context) {
  log_->Add("SetAudioDataObserver",
            std::string(callback ? "callback" : "null") + (context ? " context" : " null"));
  return script_.audio_observer_result;
}

int FakeLivePusherEngine::StartPreview(void* view, int32_t width, int32_t height, bool sync) {
  last_view_ = view;
  log_->Add("StartPreview", std::string(view ? "view " : "null ") + std::to_string(width) + "x" +
                                std::to_string(height) + " " + SyncWord(sync));
  return script_.start_preview_result;
}

int FakeLivePusherEngine::StopPreview() {
  log_->Add("StopPreview", "");
  return script_.stop_preview_result;
}

int FakeLivePusherEngine::StartPush(const char* url, bool sync) {
  log_->Add("StartPush", std::string(url ? url : "(null)") + " " + SyncWord(sync));
  return script_.start_push_result;
}

int FakeLivePusherEngine::StopPush() {
  log_->Add("StopPush", "");
  return script_.stop_push_result;
}

int FakeLivePusherEngine::ReconnectPush(const char* url, bool sync) {
  log_->Add("ReconnectPush", std::string(url ? url : "(null)") + " " + SyncWord(sync));
  return script_.reconnect_result;
}

int FakeLivePusherEngine::Restart(bool sync, int pause_ms) {
  log_->Add("Restart", std::string(SyncWord(sync)) + " " + std::to_string(pause_ms));
  return script_.restart_result;
}

int FakeLivePusherEngine::Pause() {
  log_->Add("Pause", "");
  return script_.pause_result;
}

int FakeLivePusherEngine::Resume(bool sync) {
  log_->Add("Resume", SyncWord(sync));
  return script_.resume_result;
}

void FakeLivePusherEngine::AddSeiInfo(const uint8_t* data, int size, int repeat_count,
                                      int delay_time, bool key_frame_only, bool delay_info) {
  std::string bytes(reinterpret_cast<const char*>(data), data ? static_cast<size_t>(size) : 0);
  {
    std::lock_guard<std::mutex> l(sei_lock_);
    last_sei_ = bytes;
  }
  log_->Add("AddSeiInfo", std::to_string(size) + " " + std::to_string(repeat_count) + " " +
                              std::to_string(delay_time) + " " + (key_frame_only ? "1" : "0") +
                              " " + (delay_info ? "1" : "0"));
}

std::string FakeLivePusherEngine::last_sei() const {
  std::lock_guard<std::mutex> l(sei_lock_);
  return last_sei_;
}

std::string FakeLivePusherEngine::GetTraceId() {
  log_->Add("GetTraceId", "");
  return script_.trace_id;
}

int FakeLivePusherEngine::GetLiveInfo(avcore::LivePusherInfo& info) {
  ++live_info_calls_;
  if (script_.fill_live_info) {
    script_.fill_live_info(info);
  } else if (script_.live_info) {
    info = *script_.live_info;
  }
  return script_.live_info_result;
}

void FakeLivePusherEngine::EmitEvent(int event_id, avcore::LivePusherCallbackData data) {
  std::thread worker([&] {
    plat::SetCurrentThreadName("live_pusher_tid");
    void* context = context_.load();
    if (callback_ && context) callback_(event_id, data, context);
  });
  worker.join();
}

std::string FakeEngineSettings::GetSDKVersion() {
  log_->Add("GetSDKVersion", "");
  return "4.4.8";
}
void FakeEngineSettings::SetLogLevel(int32_t level) {
  log_->Add("SetLogLevel", std::to_string(level));
}
void FakeEngineSettings::SetConsoleEnabled(bool on) {
  log_->Add("SetConsoleEnabled", on ? "1" : "0");
}
void FakeEngineSettings::SetLogPath(const std::string& directory, int32_t max_part_kb) {
  log_->Add("SetLogPath", directory + " " + std::to_string(max_part_kb));
}
void FakeEngineSettings::SetCacheLogPath(const std::string& directory) {
  log_->Add("SetCacheLogPath", directory);
  cache_log_path = directory;
}
void FakeEngineSettings::SetCommonParams(const std::map<std::string, std::string>& params) {
  log_->Add("SetCommonParams", std::to_string(params.size()));
  common_params = params;
}

void FakeDiagnostics::setLivePusher(const std::weak_ptr<TovaLivePusher>& p) {
  std::lock_guard<std::mutex> l(lock);
  pusher = p;
}
void FakeDiagnostics::setLivePusherMode(int64_t mode) {
  std::lock_guard<std::mutex> l(lock);
  mode_text = mode == 1 ? "interactive" : "basic";
}
void FakeDiagnostics::setPushId(const std::string& id) {
  std::lock_guard<std::mutex> l(lock);
  push_ids.push_back(id);
}
void FakeDiagnostics::commitMonitorWithGroupType(int64_t group, const api::ReportParams& params) {
  std::function<void(const std::string&)> seen;
  {
    std::lock_guard<std::mutex> l(lock);
    reports.emplace_back(group, params);
    seen = observer;
  }
  if (seen) {
    auto it = params.find("value");
    const std::string* value = it == params.end() ? nullptr : std::get_if<std::string>(&it->second);
    seen("report:" + std::to_string(group) + ":" + (value ? *value : std::string()));
  }
}
std::map<std::string, std::string> FakeDiagnostics::getCommomProperties() {
  return {{"unique_id", "U1"}, {"device_id", "d1"}, {"app_id", "com.example.app"},
          {"app_n", "App"},    {"app_v", "1.0"},    {"osn", "iOS"},
          {"osv", "16.0"},     {"brand", "iPhone"}, {"den", "iPhone12,1"}};
}
void FakeDiagnostics::addDebugLog(const std::string& line) {
  std::function<void(const std::string&)> seen;
  {
    std::lock_guard<std::mutex> l(lock);
    debug_lines.push_back(line);
    seen = observer;
  }
  if (seen) seen("debug:" + line);
}

FakeEnvironment::FakeEnvironment() {
  char tmpl[] = "/tmp/lumen_pusher_XXXXXX";
  home_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  const char* old = getenv("HOME");
  had_home_ = old != nullptr;
  if (old) old_home_ = old;
  setenv("HOME", home_.c_str(), 1);
  plat::ResetFileSystemForTesting();
  api::SetEngineSettingsForTesting(&settings);
  api::SetDiagnostics(&diagnostics);
  api::SetLivePusherEngineFactoryForTesting([this]() -> std::unique_ptr<api::LivePusherEngine> {
    auto engine = std::make_unique<FakeLivePusherEngine>(&log, script);
    log.Add("Engine", "");
    last_engine_ = engine.get();
    ++engines_made_;
    return engine;
  });
}

FakeEnvironment::~FakeEnvironment() {
  api::SetLivePusherEngineFactoryForTesting(nullptr);
  api::SetEngineSettingsForTesting(nullptr);
  api::SetDiagnostics(nullptr);
  if (had_home_) setenv("HOME", old_home_.c_str(), 1);
  else unsetenv("HOME");
  plat::ResetFileSystemForTesting();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string ReportText(int64_t group, const api::ReportParams& params,
                       const std::vector<std::string>& without_value) {
  std::string out = std::to_string(group) + ":";
  auto it = params.find("value");
  if (it != params.end()) out += std::get<std::string>(it->second);
  for (const auto& [key, value] : params) {
    if (key == "value") continue;
    out += " " + key;
    if (std::find(without_value.begin(), without_value.end(), key) != without_value.end()) continue;
    out += "=";
    std::visit([&](const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
        out += v;
      } else {
        out += std::to_string(v);
      }
    }, value);
  }
  return out;
}

}  // namespace api_testing
