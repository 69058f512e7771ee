/*
 * Stands in for the push engine and its surroundings in tests: engine calls are noted in an
 * EngineCallLog as a name and an argument text, and many return a result from the test's script.
 * FakeEnvironment ties the parts together by moving HOME to a temporary directory and installing
 * the fake settings, the diagnostics and an engine factory, then undoing this on destruction.
 * Calls that hand over media data also keep a copy for the test and release the caller's buffer.
 * EmitEvent works the other way, from the engine to the registered callback.
 */
#include "api/testing/fake_engine.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <type_traits>
#include <variant>

#include "platform/fs/fs.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/reachability/reachability.h"
#include "platform/thread/thread.h"

namespace api_testing {

// The probe is copied under the lock but run outside it, so it may read this log without a
// deadlock. It must not call Add, which would run the probe again without end. As the lock is
// dropped in between, calls from two threads are listed in the order they reach the second lock.
void EngineCallLog::Add(const std::string& name, const std::string& args) {
  std::function<std::string()> probe;
  {
    std::lock_guard<std::mutex> l(lock_);
    probe = probe_;
  }
  const std::string value = probe ? probe() : std::string();
  std::lock_guard<std::mutex> l(lock_);
  // Name and id are those of the calling thread, so a test can check where a call was made. The
  // value is empty when no probe is set.
  calls_.push_back({name, args, plat::CurrentThreadName(), plat::CurrentThreadId(), value});
}

// An empty function turns the probe off; calls already recorded keep their values.
void EngineCallLog::SetProbe(std::function<std::string()> probe) {
  std::lock_guard<std::mutex> l(lock_);
  probe_ = std::move(probe);
}

// Returns a copy, so the result doesn't change when other threads go on logging.
std::vector<EngineCall> EngineCallLog::Calls() const {
  std::lock_guard<std::mutex> l(lock_);
  return calls_;
}

// Takes no lock itself because Calls does; the mutex is not recursive.
std::vector<std::string> EngineCallLog::Names() const {
  std::vector<std::string> names;
  for (const auto& c : Calls()) names.push_back(c.name);
  return names;
}

// Forgets the calls but leaves the probe in place.
void EngineCallLog::Clear() {
  std::lock_guard<std::mutex> l(lock_);
  calls_.clear();
}

// The log entry comes before the count. FakeEnvironment's destructor waits for this counter and
// then takes the environment down, so the engine must be done with the log by the time it counts
// itself.
FakeLivePusherEngine::~FakeLivePusherEngine() {
  log_->Add("~Engine", "");
  if (destroyed_) destroyed_->fetch_add(1);
}

// The callback and context are kept even when the scripted result is an error, so EmitEvent works
// after a failed init too.
int FakeLivePusherEngine::InitWithConfig(const avcore::LivePusherConfig& config,
                                         ::NativeLivePusherEventCallback callback,
                                         void* context) {
  log_->Add("InitWithConfig", std::to_string(config.width) + "x" + std::to_string(config.height));
  config_ = config;
  callback_ = callback;
  context_ = context;
  return script_.init_result;
}

// The scripted event goes out while the context is still set, which plays an event that arrives
// just before the reset. Once the context is null, EmitEvent drops events. A value of 0 sends
// nothing.
void FakeLivePusherEngine::ResetEventNotifyContext() {
  log_->Add("ResetEventNotifyContext", "");
  if (script_.emit_before_reset != 0) EmitEvent(script_.emit_before_reset);
  context_ = nullptr;
}

// Logs "all" only if the three functions are all set, else "missing", followed by whether there is
// a context: "all context" or "missing null". The pointers are stored as given and not called
// here.
int FakeLivePusherEngine::SetCustomFilterCallbacks(api::CustomFilterCreateFunc create,
                                                   api::CustomFilterProcessFunc process,
                                                   api::CustomFilterDestroyFunc destroy,
                                                   void* context) {
  log_->Add("SetCustomFilterCallbacks",
            std::string(create && process && destroy ? "all" : "missing") +
                (context ? " context" : " null"));
  filter_create_ = create;
  filter_process_ = process;
  filter_destroy_ = destroy;
  filter_context_ = context;
  return script_.filter_result;
}

// Logged and stored in the same way as the filter callbacks, but with a scripted result of its
// own.
int FakeLivePusherEngine::SetCustomDetectorCallbacks(api::CustomDetectorCreateFunc create,
                                                     api::CustomDetectorProcessFunc process,
                                                     api::CustomDetectorDestroyFunc destroy,
                                                     void* context) {
  log_->Add("SetCustomDetectorCallbacks",
            std::string(create && process && destroy ? "all" : "missing") +
                (context ? " context" : " null"));
  detector_create_ = create;
  detector_process_ = process;
  detector_destroy_ = destroy;
  detector_context_ = context;
  return script_.detector_result;
}

namespace {
const char* SyncWord(bool sync) { return sync ? "sync" : "async"; }
}  // namespace

// A null callback replaces the stored one like any other, so taking an observer away shows up as
// "null null" when the context is null too.
int FakeLivePusherEngine::SetAudioDataObserver(api::AudioDataObserverFunc callback,
                                               void* context) {
  log_->Add("SetAudioDataObserver",
            std::string(callback ? "callback" : "null") + (context ? " context" : " null"));
  audio_observer_ = callback;
  audio_observer_context_ = context;
  return script_.audio_observer_result;
}

// The view itself is kept in last_view_ and the log only tells whether there was one, as in "view
// 720x1280 sync".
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

// A null URL is logged as "(null)", since a std::string can't be built from a null pointer.
// ReconnectPush and StartPushStream do the same.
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

// The argument text is the sync word and then the pause, for example "async 200".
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

// Null data is kept as an empty string, while the size is logged as passed. The text lists size,
// repeat count, delay time and the two flags, such as "16 3 0 1 0".
void FakeLivePusherEngine::AddSeiInfo(const uint8_t* data, int size, int repeat_count,
                                      int delay_time, bool key_frame_only, bool delay_info) {
  std::string bytes(reinterpret_cast<const char*>(data), data ? static_cast<size_t>(size) : 0);
  {
    // Stored before the call is logged, so a test that waits for the log entry finds the bytes in
    // last_sei().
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

namespace {
std::string Num(double v) {
  char text[32];
  snprintf(text, sizeof(text), "%g", v);
  return text;
}
const char* Flag(bool on) { return on ? "1" : "0"; }
// Gives "720x1280/736" for width, height and stride, with "null " in front when there is no
// picture.
std::string ImageText(const uint8_t* data, int32_t w, int32_t h, int32_t stride) {
  if (!data) return "null " + std::to_string(w) + "x" + std::to_string(h) + "/" +
                    std::to_string(stride);
  return std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(stride);
}
}  // namespace

// This and the other camera calls that return an int share one scripted result, so a test can't
// make just one of them fail.
int FakeLivePusherEngine::SwitchCamera() {
  log_->Add("SwitchCamera", "");
  return script_.camera_result;
}
int FakeLivePusherEngine::SetCameraAutoFocus(bool on) {
  log_->Add("SetCameraAutoFocus", Flag(on));
  return script_.camera_result;
}
int FakeLivePusherEngine::SetCameraFocusOnPoint(float x, float y, bool on) {
  log_->Add("SetCameraFocusOnPoint", Num(x) + " " + Num(y) + " " + Flag(on));
  return script_.camera_result;
}
int FakeLivePusherEngine::SetCameraZoom(float zoom) {
  log_->Add("SetCameraZoom", Num(zoom));
  return script_.camera_result;
}
int FakeLivePusherEngine::SetCameraExposure(float value) {
  log_->Add("SetCameraExposure", Num(value));
  return script_.camera_result;
}
int FakeLivePusherEngine::SetFlash(bool on) {
  log_->Add("SetFlash", Flag(on));
  return script_.camera_result;
}
// The float getters each have a script value of their own, unlike the int calls above.
float FakeLivePusherEngine::GetCameraMaxZoom() {
  log_->Add("GetCameraMaxZoom", "");
  return script_.max_zoom;
}
float FakeLivePusherEngine::GetCameraExposure() {
  log_->Add("GetCameraExposure", "");
  return script_.exposure;
}
float FakeLivePusherEngine::GetCameraMinExposure() {
  log_->Add("GetCameraMinExposure", "");
  return script_.min_exposure;
}
float FakeLivePusherEngine::GetCameraMaxExposure() {
  log_->Add("GetCameraMaxExposure", "");
  return script_.max_exposure;
}
void FakeLivePusherEngine::SetPushMirror(bool on) { log_->Add("SetPushMirror", Flag(on)); }
void FakeLivePusherEngine::SetPreviewMirror(bool on) { log_->Add("SetPreviewMirror", Flag(on)); }
void FakeLivePusherEngine::SetDisplayMode(int32_t mode) {
  log_->Add("SetDisplayMode", std::to_string(mode));
}
void FakeLivePusherEngine::ChangeResolution(int32_t w, int32_t h) {
  log_->Add("ChangeResolution", std::to_string(w) + "x" + std::to_string(h));
}
void FakeLivePusherEngine::SetQualityMode(int32_t mode) {
  log_->Add("SetQualityMode", std::to_string(mode));
}
void FakeLivePusherEngine::SetMaxVideoBitrate(int32_t kbps) {
  log_->Add("SetMaxVideoBitrate", std::to_string(kbps));
}
void FakeLivePusherEngine::SetMinVideoBitrate(int32_t kbps) {
  log_->Add("SetMinVideoBitrate", std::to_string(kbps));
}
// Takes over both pictures: they are copied and then released with std::free, so the caller must
// have them from malloc or pass null, and must not touch them afterwards.
void FakeLivePusherEngine::AddPushImage(const uint8_t* pause, int32_t w, int32_t h,
                                        int32_t stride, const uint8_t* network, int32_t w1,
                                        int32_t h1, int32_t stride1) {
  // The stride counts pixels of four bytes, not bytes: a stride of 4 and a height of 2 copy 32
  // bytes. Null data or a stride or height of zero or less gives an empty string.
  auto bytes = [](const uint8_t* data, int32_t stride, int32_t height) {
    if (!data || stride <= 0 || height <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<size_t>(stride) * 4 * static_cast<size_t>(height));
  };
  {
    // The lock of the SEI bytes guards the two picture copies as well.
    std::lock_guard<std::mutex> l(sei_lock_);
    last_pause_image_ = bytes(pause, stride, h);
    last_network_image_ = bytes(network, stride1, h1);
  }
  const std::string args = ImageText(pause, w, h, stride) + " " + ImageText(network, w1, h1, stride1);
  std::free(const_cast<uint8_t*>(pause));
  std::free(const_cast<uint8_t*>(network));
  // Logged last, so once the entry is visible the copies can be read and the buffers have been
  // released.
  log_->Add("AddPushImage", args);
}
std::string FakeLivePusherEngine::last_pause_image() const {
  std::lock_guard<std::mutex> l(sei_lock_);
  return last_pause_image_;
}
std::string FakeLivePusherEngine::last_network_image() const {
  std::lock_guard<std::mutex> l(sei_lock_);
  return last_network_image_;
}
// The function and context are only stored; Snapshot below just logs and doesn't call them. A test
// that wants a picture delivered has to call the function itself.
int FakeLivePusherEngine::SetSnapshotCallback(api::SnapshotFunc function, void* context) {
  log_->Add("SetSnapshotCallback",
            std::string(function ? "function" : "null") + (context ? " context" : " null"));
  snapshot_function_ = function;
  snapshot_context_ = context;
  return 0;
}
void FakeLivePusherEngine::Snapshot(int32_t count, int32_t interval_ms) {
  log_->Add("Snapshot", std::to_string(count) + " " + std::to_string(interval_ms));
}
namespace {
std::string Floats(std::initializer_list<float> values) {
  std::string out;
  char buf[32];
  for (float v : values) {
    snprintf(buf, sizeof(buf), "%s%g", out.empty() ? "" : " ", static_cast<double>(v));
    out += buf;
  }
  return out;
}
}  // namespace
// The log text puts the size before the position (width, height, x, y), whereas AddWaterMarkBuffer
// logs x, y, w, h. Expected texts in tests have to follow the order of each call.
void FakeLivePusherEngine::AddWaterMark(const char* path, float width, float height, float x,
                                        float y) {
  Watermark mark;
  mark.op = "AddWaterMark";
  mark.path = path ? path : "(null)";
  mark.x = x;
  mark.y = y;
  mark.w = width;
  mark.h = height;
  {
    std::lock_guard<std::mutex> l(watermark_lock_);
    watermarks_.push_back(mark);
  }
  log_->Add("AddWaterMark", mark.path + " " + Floats({width, height, x, y}));
}
// The integer width, height and stride describe the picture, while the float x, y, w and h are its
// placement. The buffer is copied and then freed, so it has to come from malloc.
void FakeLivePusherEngine::AddWaterMarkBuffer(const uint8_t* buffer, int32_t width,
                                              int32_t height, int32_t stride, float x, float y,
                                              float w, float h) {
  Watermark mark;
  mark.op = "AddWaterMarkBuffer";
  mark.width = width;
  mark.height = height;
  mark.stride = stride;
  mark.x = x;
  mark.y = y;
  mark.w = w;
  mark.h = h;
  if (buffer && stride > 0 && height > 0) {
    // As in AddPushImage the stride is in pixels, so a row is stride * 4 bytes and padding at the
    // end of rows is copied too.
    mark.pixels.assign(reinterpret_cast<const char*>(buffer),
                       static_cast<size_t>(stride) * 4 * static_cast<size_t>(height));
  }
  std::free(const_cast<uint8_t*>(buffer));
  {
    // The list is filled before the log entry is made, so whoever sees the entry also finds the
    // mark in watermarks().
    std::lock_guard<std::mutex> l(watermark_lock_);
    watermarks_.push_back(mark);
  }
  log_->Add("AddWaterMarkBuffer", std::string(buffer ? "" : "null ") + std::to_string(width) +
                                      "x" + std::to_string(height) + "/" +
                                      std::to_string(stride) + " " + Floats({x, y, w, h}));
}
void FakeLivePusherEngine::SetWaterMarkVisible(bool on) {
  log_->Add("SetWaterMarkVisible", Flag(on));
}
// Any positive start time is logged as "now", which keeps the expected text independent of the
// clock; 0 and negative values are logged as they are.
int FakeLivePusherEngine::AddAnimatedImages(const char* path, int64_t start_time,
                                            int64_t duration, float x, float y, float w, float h,
                                            int32_t rotation, bool flip) {
  int id;
  {
    std::lock_guard<std::mutex> l(watermark_lock_);
    // A scripted id is returned as it stands and doesn't use up a number; otherwise ids count
    // upwards. The watermark lock also guards this counter.
    id = script_.animated_result ? *script_.animated_result : next_animated_id_++;
  }
  log_->Add("AddAnimatedImages", std::string(path ? path : "(null)") + " " +
                                     (start_time > 0 ? "now" : std::to_string(start_time)) + " " +
                                     std::to_string(duration) + " " + Floats({x, y, w, h}) + " " +
                                     std::to_string(rotation) + " " + Flag(flip));
  return id;
}
void FakeLivePusherEngine::RemoveAnimatedImages(int32_t id) {
  log_->Add("RemoveAnimatedImages", std::to_string(id));
}
// A copy in the order of the calls, with file and buffer watermarks mixed; `op` tells them apart.
std::vector<FakeLivePusherEngine::Watermark> FakeLivePusherEngine::watermarks() const {
  std::lock_guard<std::mutex> l(watermark_lock_);
  return watermarks_;
}
int FakeLivePusherEngine::SetMute(bool on) {
  log_->Add("SetMute", Flag(on));
  return script_.mute_result;
}
void FakeLivePusherEngine::SetHeadSet(bool on) { log_->Add("SetHeadSet", Flag(on)); }
void FakeLivePusherEngine::SetCaptureAudioVolume(int32_t level) {
  log_->Add("SetCaptureAudioVolume", std::to_string(level));
}
void FakeLivePusherEngine::SetBackgroundMusicVolume(int32_t level) {
  log_->Add("SetBackgroundMusicVolume", std::to_string(level));
}
void FakeLivePusherEngine::setEarsBack(bool on) { log_->Add("setEarsBack", Flag(on)); }
void FakeLivePusherEngine::setDenoise(bool on) { log_->Add("setDenoise", Flag(on)); }
// Shares its scripted result with SetVoiceReverbPreMode.
int FakeLivePusherEngine::SetVoiceChangerPreMode(int32_t mode) {
  log_->Add("SetVoiceChangerPreMode", std::to_string(mode));
  return script_.voice_result;
}
int FakeLivePusherEngine::SetVoiceReverbPreMode(int32_t mode) {
  log_->Add("SetVoiceReverbPreMode", std::to_string(mode));
  return script_.voice_result;
}
void FakeLivePusherEngine::startBGMAsync(const char* path) {
  log_->Add("startBGMAsync", path ? path : "(null)");
}
void FakeLivePusherEngine::stopBGM() { log_->Add("stopBGM", ""); }
void FakeLivePusherEngine::pauseBGM() { log_->Add("pauseBGM", ""); }
void FakeLivePusherEngine::resumeBGM() { log_->Add("resumeBGM", ""); }
void FakeLivePusherEngine::setBGMLoop(bool loop) { log_->Add("setBGMLoop", Flag(loop)); }

std::string FakeLivePusherEngine::GetTraceId() {
  log_->Add("GetTraceId", "");
  return script_.trace_id;
}

// Counted instead of logged, so repeated polling doesn't fill the call log. A fill function wins
// over a fixed info; with neither, `info` stays as the caller passed it. The scripted result is
// returned in each case.
int FakeLivePusherEngine::GetLiveInfo(avcore::LivePusherInfo& info) {
  ++live_info_calls_;
  if (script_.fill_live_info) {
    script_.fill_live_info(info);
  } else if (script_.live_info) {
    info = *script_.live_info;
  }
  return script_.live_info_result;
}

// Runs the callback on a separate thread with the name given below and waits for it, so the event
// has been handled on return and the captured references stay valid. The caller must not hold a
// lock that the callback needs, or the join never ends.
void FakeLivePusherEngine::EmitEvent(int event_id, avcore::LivePusherCallbackData data) {
  std::thread worker([&] {
    plat::SetCurrentThreadName("live_pusher_tid");
    // Read once, so a reset between the check and the call can't turn the argument into null.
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
// Besides the log entry the directory is kept in cache_log_path; SetLogPath only logs.
void FakeEngineSettings::SetCacheLogPath(const std::string& directory) {
  log_->Add("SetCacheLogPath", directory);
  cache_log_path = directory;
}
// The log holds just the number of entries; the entries themselves are in common_params, which
// each call replaces as a whole.
void FakeEngineSettings::SetCommonParams(const std::map<std::string, std::string>& params) {
  log_->Add("SetCommonParams", std::to_string(params.size()));
  common_params = params;
}

// Held weakly, so the diagnostics don't keep a pusher alive.
void FakeDiagnostics::setLivePusher(const std::weak_ptr<TovaLivePusher>& p) {
  std::lock_guard<std::mutex> l(lock);
  pusher = p;
}
// 1 gives "interactive" and any other number "basic".
void FakeDiagnostics::setLivePusherMode(int64_t mode) {
  std::lock_guard<std::mutex> l(lock);
  mode_text = mode == 1 ? "interactive" : "basic";
}
void FakeDiagnostics::setPushId(const std::string& id) {
  std::lock_guard<std::mutex> l(lock);
  push_ids.push_back(id);
}
// The report is stored first and the observer is called after the lock is released, so the
// observer can look at the reports without a deadlock.
void FakeDiagnostics::commitMonitorWithGroupType(int64_t group, const api::ReportParams& params) {
  std::function<void(const std::string&)> seen;
  {
    std::lock_guard<std::mutex> l(lock);
    reports.emplace_back(group, params);
    seen = observer;
  }
  if (seen) {
    auto it = params.find("value");
    // A "value" that is absent or not a string is passed on as empty: group 2 then gives
    // "report:2:", and with the string "ok" it gives "report:2:ok".
    const std::string* value = it == params.end() ? nullptr : std::get_if<std::string>(&it->second);
    seen("report:" + std::to_string(group) + ":" + (value ? *value : std::string()));
  }
}
// Fixed values, so texts built from them are the same on any machine.
std::map<std::string, std::string> FakeDiagnostics::getCommomProperties() {
  return {{"unique_id", "U1"}, {"device_id", "d1"}, {"app_id", "com.example.app"},
          {"app_n", "App"},    {"app_v", "1.0"},    {"osn", "iOS"},
          {"osv", "16.0"},     {"brand", "iPhone"}, {"den", "iPhone12,1"}};
}
// Follows the same steps as a report: store under the lock, then tell the observer "debug:" and
// the line outside it.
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
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/lumen_pusher_XXXXXX";
  home_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  const char* old = getenv("HOME");
  // Tells an unset HOME from an empty one, so the destructor can unset it or put the old text
  // back.
  had_home_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer from getenv.
  if (old) old_home_ = old;
  setenv("HOME", home_.c_str(), 1);
  // Follows the change of HOME, here and in the destructor, so the file system layer starts afresh
  // under the new value.
  plat::ResetFileSystemForTesting();
  api::SetEngineSettingsForTesting(&settings);
  api::SetDiagnostics(&diagnostics);
  // Pushers see a Wi-Fi network whatever this machine has.
  plat::Reachability::SetStatusForTesting(2);
  // The factory captures `this` and the engines write to this object's log, so the environment has
  // to outlive the pushers made under it.
  api::SetLivePusherEngineFactoryForTesting([this]() -> std::unique_ptr<api::LivePusherEngine> {
    auto engine = std::make_unique<FakeLivePusherEngine>(&log, script);
    engine->SetDestroyedCounter(&engines_destroyed_);
    log.Add("Engine", "");
    // Not owned: the engine goes to the caller, and this pointer is good only while the caller
    // keeps it.
    last_engine_ = engine.get();
    // Compared with engines_destroyed_ in the destructor to learn whether engines are still alive.
    ++engines_made_;
    return engine;
  });
}

FakeEnvironment::~FakeEnvironment() {
  // A pusher whose last reference went to the global queue is destroyed
  // there, calling into the fakes: its engine is gone first.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every millisecond for at most 5 s, so a pusher that is never released delays the end of
  // a test but doesn't hang it.
  while (engines_destroyed_.load() < engines_made_.load() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  api::SetLivePusherEngineFactoryForTesting(nullptr);
  plat::Reachability::SetStatusForTesting(std::nullopt);
  api::SetEngineSettingsForTesting(nullptr);
  api::SetDiagnostics(nullptr);
  if (had_home_) setenv("HOME", old_home_.c_str(), 1);
  else unsetenv("HOME");
  plat::ResetFileSystemForTesting();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

// Builds one comparable line from a report: the group, the "value" entry, then the other keys in
// the order of the container. Group 2 with value "start", code 3 and a time listed in
// `without_value` gives "2:start code=3 time".
std::string ReportText(int64_t group, const api::ReportParams& params,
                       const std::vector<std::string>& without_value) {
  std::string out = std::to_string(group) + ":";
  auto it = params.find("value");
  // Expects a string: std::get throws on another type, whereas commitMonitorWithGroupType treats
  // that as empty.
  if (it != params.end()) out += std::get<std::string>(it->second);
  for (const auto& [key, value] : params) {
    if (key == "value") continue;
    out += " " + key;
    // The key still appears, so a test can require its presence without fixing a value that
    // varies.
    if (std::find(without_value.begin(), without_value.end(), key) != without_value.end()) continue;
    out += "=";
    // Strings are appended as they are and the other types go through std::to_string, which writes
    // a floating-point 1.5 as "1.500000".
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

namespace api_testing {

// Stores the config, callback and context in the same members as InitWithConfig, so EmitEvent and
// ResetEventNotifyContext work alike for stream pushes.
int FakeLivePusherEngine::InitStream(const avcore::LivePusherConfig& config,
                                     ::NativeLivePusherEventCallback callback, void* context) {
  log_->Add("InitStream", std::to_string(config.width) + "x" + std::to_string(config.height) +
                              " video " + std::to_string(config.videoFormat) + " audio " +
                              std::to_string(config.audioFormat));
  config_ = config;
  callback_ = callback;
  context_ = context;
  return script_.init_stream_result;
}

int FakeLivePusherEngine::StartPreviewStream(void* view, int32_t width, int32_t height,
                                             bool capture) {
  last_view_ = view;
  log_->Add("StartPreviewStream", std::string(view ? "view " : "null ") + std::to_string(width) +
                                      "x" + std::to_string(height) + (capture ? " 1" : " 0"));
  return script_.start_preview_stream_result;
}

int FakeLivePusherEngine::StopPreviewStream() {
  log_->Add("StopPreviewStream", "");
  return script_.stop_preview_stream_result;
}

// pushing_ is set only when the script asks for tracking and the start is scripted to succeed with
// 0; without tracking it is left as it was.
int FakeLivePusherEngine::StartPushStream(const char* url) {
  log_->Add("StartPushStream", url ? url : "(null)");
  if (script_.track_stream_push && script_.start_push_stream_result == 0) pushing_ = true;
  return script_.start_push_stream_result;
}

// With tracking on, the push counts as ended even if the scripted result is an error.
int FakeLivePusherEngine::StopPushStream() {
  log_->Add("StopPushStream", "");
  if (script_.track_stream_push) pushing_ = false;
  return script_.stop_push_stream_result;
}

// Clears pushing_ whether or not the script tracks stream pushes.
void FakeLivePusherEngine::DestroyStream() {
  log_->Add("DestroyStream", "");
  pushing_ = false;
}

void FakeLivePusherEngine::ChangeCustomVideoResolution(int32_t width, int32_t height) {
  log_->Add("ChangeCustomVideoResolution", std::to_string(width) + "x" + std::to_string(height));
}

void FakeLivePusherEngine::SetIosScreenPusherFlag() { log_->Add("SetIosScreenPusherFlag", ""); }

// Stores the call and then tells the observer outside the lock, so the observer may call
// data_calls() and finds this call in it. It runs on the thread that delivers the data, which
// waits for it to finish.
void FakeLivePusherEngine::AddData(DataCall call) {
  std::function<void(const DataCall&)> observer;
  {
    std::lock_guard<std::mutex> l(data_lock_);
    data_calls_.push_back(call);
    observer = data_observer_;
  }
  if (observer) observer(call);
}

std::vector<FakeLivePusherEngine::DataCall> FakeLivePusherEngine::data_calls() const {
  std::lock_guard<std::mutex> l(data_lock_);
  return data_calls_;
}

// An empty function ends the observing. A call already under way may still reach the old observer,
// since AddData works with its own copy.
void FakeLivePusherEngine::set_data_observer(std::function<void(const DataCall&)> observer) {
  std::lock_guard<std::mutex> l(data_lock_);
  data_observer_ = std::move(observer);
}

namespace {
// The size is in bytes here, unlike the pixel strides above; null data or a size of zero or less
// gives an empty string.
std::string Bytes(const void* data, int32_t size) {
  if (!data || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}
}  // namespace

// Takes over `data`, which must come from malloc: it is copied into the call and then freed. The
// numbers are size, pts, dts, package type, width and height. The log entry is made before the
// data is stored, so a test waiting for the data should use data_calls() or the observer, not the
// log.
void FakeLivePusherEngine::InputEncodedVideoData(void* data, int32_t size, int64_t pts,
                                                 int64_t dts, int32_t package_type,
                                                 int32_t width, int32_t height) {
  log_->Add("InputEncodedVideoData", std::to_string(size));
  AddData({"InputEncodedVideoData", Bytes(data, size), {size, pts, dts, package_type, width, height}});
  std::free(data);
}

// The log shows only the picture size; the byte count, pts, stride and rotation are in the numbers
// of the stored call.
void FakeLivePusherEngine::InputStreamVideoData(void* data, int32_t size, int64_t pts,
                                                int32_t width, int32_t height, int32_t stride,
                                                int32_t rotation) {
  log_->Add("InputStreamVideoData", std::to_string(width) + "x" + std::to_string(height));
  AddData({"InputStreamVideoData", Bytes(data, size), {size, pts, width, height, stride, rotation}});
  std::free(data);
}

// The buffer is freed even when the scripted result is false, so a caller that sees a refusal must
// not free it again.
bool FakeLivePusherEngine::InputStreamAudioData(void* data, int32_t size, int32_t sample_rate,
                                                int32_t channels, int64_t pts) {
  log_->Add("InputStreamAudioData", std::to_string(size));
  AddData({"InputStreamAudioData", Bytes(data, size), {size, sample_rate, channels, pts}});
  std::free(data);
  return script_.input_audio_result;
}

// No pixels are copied, so the byte string is empty. The numbers are width, height, the four
// strides, pts and rotation; `strides` must have four entries.
void FakeLivePusherEngine::InputStreamPixelBuffer(plat::PixelBuffer* pixel_buffer, int32_t width,
                                                  int32_t height, const int32_t strides[4],
                                                  int64_t pts, int32_t rotation) {
  log_->Add("InputStreamPixelBuffer", std::to_string(width) + "x" + std::to_string(height));
  DataCall call{"InputStreamPixelBuffer",
                {},
                {width, height, strides[0], strides[1], strides[2], strides[3], pts, rotation}};
  call.pixel_buffer = pixel_buffer;
  // Gives up one reference to the buffer, as the other inputs free their data, so the caller has
  // to hand one over with the call.
  plat::PixelBufferRelease(pixel_buffer);
  AddData(std::move(call));
}

// Logs the picture and then the placement, such as "320x240 s320 fps15 r0 f1 0.5 0.5 0.25 0.25 1",
// where the last figure is the adjust flag.
int FakeLivePusherEngine::AddMixVideoStream(const avcore::MixVideoStreamParam& p) {
  log_->Add("AddMixVideoStream",
            std::to_string(p.width) + "x" + std::to_string(p.height) + " s" +
                std::to_string(p.stride) + " fps" + std::to_string(p.fps) + " r" +
                std::to_string(p.rotation) + " f" + std::to_string(p.format) + " " +
                Floats({p.x, p.y, p.w, p.h}) + " " + Flag(p.adjust));
  return script_.add_mix_video_result;
}

// The stream id comes first in the numbers, ahead of the size, so the positions are shifted by one
// against InputStreamVideoData.
void FakeLivePusherEngine::InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size,
                                                   int64_t pts, int32_t width, int32_t height,
                                                   int32_t stride, int32_t rotation) {
  log_->Add("InputMixVideoStreamData", std::to_string(id));
  AddData({"InputMixVideoStreamData", Bytes(data, size),
           {id, size, pts, width, height, stride, rotation}});
  std::free(data);
}

// Returns 0 for any id, including one that was not added; the same holds for MixVideoMirror.
int FakeLivePusherEngine::MixVideoChangePosition(int32_t id, float x, float y, float w, float h) {
  log_->Add("MixVideoChangePosition", std::to_string(id) + " " + Floats({x, y, w, h}));
  return 0;
}

int FakeLivePusherEngine::MixVideoMirror(int32_t id, bool mirror) {
  log_->Add("MixVideoMirror", std::to_string(id) + " " + Flag(mirror));
  return 0;
}

void FakeLivePusherEngine::RemoveMixVideoStream(int32_t id) {
  log_->Add("RemoveMixVideoStream", std::to_string(id));
}

// Only format 1 gets an id; others return -4 and use up no number. Both outcomes are logged, and
// the data lock guards the counter.
int FakeLivePusherEngine::AddMixAudioStream(int32_t format, int32_t sample_rate,
                                            int32_t channels) {
  log_->Add("AddMixAudioStream", std::to_string(format) + " " + std::to_string(sample_rate) +
                                     " " + std::to_string(channels));
  if (format != 1) return -4;
  std::lock_guard<std::mutex> l(data_lock_);
  return next_mix_audio_id_++;
}

// Frees the data whatever it returns, and has a scripted result separate from that of
// InputStreamAudioData.
bool FakeLivePusherEngine::InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size,
                                                   int64_t pts) {
  log_->Add("InputMixAudioStreamData", std::to_string(id));
  AddData({"InputMixAudioStreamData", Bytes(data, size), {id, size, pts}});
  std::free(data);
  return script_.input_mix_audio_result;
}

// Only logs: data stored for the stream stays in data_calls(), and its id is not given out again.
void FakeLivePusherEngine::RemoveMixAudioStream(int32_t id) {
  log_->Add("RemoveMixAudioStream", std::to_string(id));
}

}  // namespace api_testing
