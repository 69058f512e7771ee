#pragma once
// Recording fakes of the push engine and of the diagnostics binding.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/diagnostics_services.h"
#include "api/live_pusher_engine.h"
#include "api/live_pusher_engine_settings.h"

namespace api_testing {

struct EngineCall {
  std::string name;
  std::string args;
  std::string thread_name;
  pid_t thread_id = 0;
  std::string probe;
};

// Shared by the fake engines and the fake settings, in call order.
class EngineCallLog {
 public:
  void Add(const std::string& name, const std::string& args);
  // Adds its answer to every later call's `probe` (for example the pusher
  // status at the time of the call).
  void SetProbe(std::function<std::string()> probe);
  std::vector<EngineCall> Calls() const;
  std::vector<std::string> Names() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<EngineCall> calls_;
  std::function<std::string()> probe_;
};

class FakeLivePusherEngine : public api::LivePusherEngine {
 public:
  struct Script {
    int init_result = 0;
    int filter_result = 0;
    int detector_result = 0;
    int audio_observer_result = 0;
    int start_preview_result = 0;
    int stop_preview_result = 0;
    int start_push_result = 0;
    int stop_push_result = 0;
    int reconnect_result = 0;
    int restart_result = 0;
    int pause_result = 0;
    int resume_result = 0;
    std::string trace_id = "trace-1";
    // When non-zero, ResetEventNotifyContext first delivers this event (one
    // still in flight when the context is withdrawn).
    int emit_before_reset = 0;
    // GetLiveInfo: the record it answers with (none: the record stays as
    // given, as before a preview), or a function that fills it per call.
    std::optional<avcore::LivePusherInfo> live_info;
    std::function<void(avcore::LivePusherInfo&)> fill_live_info;
    int live_info_result = 0;
    // Camera and audio answers.
    int camera_result = 0;  // switch, focus, zoom, exposure, flash
    float max_zoom = 4.0f;
    float exposure = 0.5f;
    float min_exposure = -2.0f;
    float max_exposure = 2.0f;
    int mute_result = 0;
    int voice_result = 0;   // both presets
    // AddAnimatedImages: this answer when set, else ids 0, 1, 2, ...
    std::optional<int> animated_result;
    // External input and mixing.
    int init_stream_result = 0;
    int start_preview_stream_result = 0;
    int stop_preview_stream_result = 0;
    int start_push_stream_result = 0;
    int stop_push_stream_result = 0;
    int add_mix_video_result = 1;
    // AddMixAudioStream: format 1 gets ids 1, 2, ...; others -4, as the
    // engine answers.
    bool input_mix_audio_result = true;
    bool input_audio_result = true;
    // Mirrors the push state on StartPushStream / StopPushStream.
    bool track_stream_push = true;
  };
  // One data input as the engine received it: the bytes (or, for a pixel
  // buffer, none) and the arguments in order.
  struct DataCall {
    std::string op;
    std::string bytes;
    std::vector<int64_t> args;
    plat::PixelBuffer* pixel_buffer = nullptr;  // released already
  };
  // One watermark call as the engine received it.
  struct Watermark {
    std::string op;  // "AddWaterMark" or "AddWaterMarkBuffer"
    std::string path;
    int32_t width = 0, height = 0, stride = 0;  // the buffer's
    float x = 0, y = 0, w = 0, h = 0;
    std::string pixels;  // the buffer's bytes, stride * 4 * height
  };
  FakeLivePusherEngine(EngineCallLog* log, Script script) : log_(log), script_(script) {}
  ~FakeLivePusherEngine() override;
  // Counted up as the destructor's last step.
  void SetDestroyedCounter(std::atomic<int>* counter) { destroyed_ = counter; }

  int InitWithConfig(const avcore::LivePusherConfig& config,
                     ::NativeLivePusherEventCallback callback, void* context) override;
  void ResetEventNotifyContext() override;
  int InitStream(const avcore::LivePusherConfig& config, ::NativeLivePusherEventCallback callback,
                 void* context) override;
  int StartPreviewStream(void* view, int32_t width, int32_t height, bool capture) override;
  int StopPreviewStream() override;
  int StartPushStream(const char* url) override;
  int StopPushStream() override;
  void DestroyStream() override;
  void ChangeCustomVideoResolution(int32_t width, int32_t height) override;
  void SetIosScreenPusherFlag() override;
  // The inputs keep a DataCall and free (release) what they were given.
  void InputEncodedVideoData(void* data, int32_t size, int64_t pts, int64_t dts,
                             int32_t package_type, int32_t width, int32_t height) override;
  void InputStreamVideoData(void* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                            int32_t stride, int32_t rotation) override;
  bool InputStreamAudioData(void* data, int32_t size, int32_t sample_rate, int32_t channels,
                            int64_t pts) override;
  void InputStreamPixelBuffer(plat::PixelBuffer* pixel_buffer, int32_t width, int32_t height,
                              const int32_t strides[4], int64_t pts, int32_t rotation) override;
  int AddMixVideoStream(const avcore::MixVideoStreamParam& param) override;
  void InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts,
                               int32_t width, int32_t height, int32_t stride,
                               int32_t rotation) override;
  int MixVideoChangePosition(int32_t id, float x, float y, float w, float h) override;
  int MixVideoMirror(int32_t id, bool mirror) override;
  void RemoveMixVideoStream(int32_t id) override;
  int AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels) override;
  bool InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts) override;
  void RemoveMixAudioStream(int32_t id) override;
  std::vector<DataCall> data_calls() const;
  // Each data call is also handed here (on the caller's thread) when set.
  void set_data_observer(std::function<void(const DataCall&)> observer);
  int SetCustomFilterCallbacks(api::CustomFilterCreateFunc create,
                               api::CustomFilterProcessFunc process,
                               api::CustomFilterDestroyFunc destroy, void* context) override;
  int SetCustomDetectorCallbacks(api::CustomDetectorCreateFunc create,
                                 api::CustomDetectorProcessFunc process,
                                 api::CustomDetectorDestroyFunc destroy, void* context) override;
  int SetAudioDataObserver(api::AudioDataObserverFunc callback, void* context) override;
  int StartPreview(void* view, int32_t width, int32_t height, bool sync) override;
  int StopPreview() override;
  int StartPush(const char* url, bool sync) override;
  int StopPush() override;
  int ReconnectPush(const char* url, bool sync) override;
  int Restart(bool sync, int pause_ms) override;
  int Pause() override;
  int Resume(bool sync) override;
  void AddSeiInfo(const uint8_t* data, int size, int repeat_count, int delay_time,
                  bool key_frame_only, bool delay_info) override;
  int SwitchCamera() override;
  int SetCameraAutoFocus(bool auto_focus) override;
  int SetCameraFocusOnPoint(float x, float y, bool auto_focus) override;
  int SetCameraZoom(float zoom) override;
  int SetCameraExposure(float exposure) override;
  int SetFlash(bool flash) override;
  float GetCameraMaxZoom() override;
  float GetCameraExposure() override;
  float GetCameraMinExposure() override;
  float GetCameraMaxExposure() override;
  void SetPushMirror(bool mirror) override;
  void SetPreviewMirror(bool mirror) override;
  void SetDisplayMode(int32_t mode) override;
  void ChangeResolution(int32_t width, int32_t height) override;
  void SetQualityMode(int32_t mode) override;
  void SetMaxVideoBitrate(int32_t kbps) override;
  void SetMinVideoBitrate(int32_t kbps) override;
  // Logs "AddPushImage WxH/S WxH/S" (a missing image as "null"), keeps the
  // bytes and frees both blocks.
  void AddPushImage(const uint8_t* pause, int32_t width, int32_t height, int32_t stride,
                    const uint8_t* network, int32_t width1, int32_t height1,
                    int32_t stride1) override;
  // Keeps the function and context; logs "function context" or "null".
  int SetSnapshotCallback(api::SnapshotFunc function, void* context) override;
  void Snapshot(int32_t count, int32_t interval_ms) override;
  void AddWaterMark(const char* path, float width, float height, float x, float y) override;
  // Keeps the bytes and frees the block.
  void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          float x, float y, float w, float h) override;
  void SetWaterMarkVisible(bool visible) override;
  int AddAnimatedImages(const char* path, int64_t start_time, int64_t duration, float x, float y,
                        float w, float h, int32_t rotation, bool flip) override;
  void RemoveAnimatedImages(int32_t id) override;
  int SetMute(bool mute) override;
  void SetHeadSet(bool on) override;
  void SetCaptureAudioVolume(int32_t level) override;
  void SetBackgroundMusicVolume(int32_t level) override;
  void setEarsBack(bool on) override;
  void setDenoise(bool on) override;
  int SetVoiceChangerPreMode(int32_t mode) override;
  int SetVoiceReverbPreMode(int32_t mode) override;
  void startBGMAsync(const char* path) override;
  void stopBGM() override;
  void pauseBGM() override;
  void resumeBGM() override;
  void setBGMLoop(bool loop) override;
  std::string GetTraceId() override;
  bool pushing() const override { return pushing_.load(); }
  // Counted, not logged: snapshots run many times per test.
  int GetLiveInfo(avcore::LivePusherInfo& info) override;
  int live_info_calls() const { return live_info_calls_.load(); }

  // The script in use; tests change results between calls.
  Script& script() { return script_; }
  void set_pushing(bool on) { pushing_ = on; }
  // The view of the last StartPreview.
  void* last_view() const { return last_view_; }
  // The bytes of the last AddSeiInfo.
  std::string last_sei() const;
  // The bytes of the last AddPushImage's pause and network images.
  std::string last_pause_image() const;
  std::string last_network_image() const;
  // The audio observer last registered.
  api::AudioDataObserverFunc audio_observer() const { return audio_observer_.load(); }
  void* audio_observer_context() const { return audio_observer_context_.load(); }

  // Calls the stored callback on a thread named "live_pusher_tid" and waits;
  // nothing while the callback or the context is null.
  void EmitEvent(int event_id, avcore::LivePusherCallbackData data = {});

  const avcore::LivePusherConfig& config() const { return config_; }
  void* context() const { return context_.load(); }
  api::CustomFilterProcessFunc filter_process() const { return filter_process_; }
  api::CustomDetectorProcessFunc detector_process() const { return detector_process_; }
  void* filter_context() const { return filter_context_; }
  api::CustomFilterCreateFunc filter_create() const { return filter_create_; }
  api::CustomFilterDestroyFunc filter_destroy() const { return filter_destroy_; }
  api::CustomDetectorCreateFunc detector_create() const { return detector_create_; }
  api::CustomDetectorDestroyFunc detector_destroy() const { return detector_destroy_; }
  void* detector_context() const { return detector_context_; }
  api::SnapshotFunc snapshot_function() const { return snapshot_function_.load(); }
  void* snapshot_context() const { return snapshot_context_.load(); }
  // The watermark calls in order.
  std::vector<Watermark> watermarks() const;

 private:
  EngineCallLog* log_;
  std::atomic<int>* destroyed_ = nullptr;
  Script script_;
  avcore::LivePusherConfig config_;
  ::NativeLivePusherEventCallback callback_ = nullptr;
  std::atomic<void*> context_{nullptr};
  api::CustomFilterProcessFunc filter_process_ = nullptr;
  api::CustomDetectorProcessFunc detector_process_ = nullptr;
  void* filter_context_ = nullptr;
  api::CustomFilterCreateFunc filter_create_ = nullptr;
  api::CustomFilterDestroyFunc filter_destroy_ = nullptr;
  api::CustomDetectorCreateFunc detector_create_ = nullptr;
  api::CustomDetectorDestroyFunc detector_destroy_ = nullptr;
  void* detector_context_ = nullptr;
  std::atomic<api::SnapshotFunc> snapshot_function_{nullptr};
  std::atomic<void*> snapshot_context_{nullptr};
  mutable std::mutex watermark_lock_;
  std::vector<Watermark> watermarks_;
  int next_animated_id_ = 0;
  std::atomic<bool> pushing_{false};
  std::atomic<int> live_info_calls_{0};
  void* last_view_ = nullptr;
  mutable std::mutex sei_lock_;
  std::string last_sei_;
  std::string last_pause_image_;
  std::string last_network_image_;
  std::atomic<api::AudioDataObserverFunc> audio_observer_{nullptr};
  std::atomic<void*> audio_observer_context_{nullptr};
  void AddData(DataCall call);
  mutable std::mutex data_lock_;
  std::vector<DataCall> data_calls_;
  std::function<void(const DataCall&)> data_observer_;
  int next_mix_audio_id_ = 1;
};

class FakeEngineSettings : public api::LivePusherEngineSettings {
 public:
  explicit FakeEngineSettings(EngineCallLog* log) : log_(log) {}
  std::string GetSDKVersion() override;
  void SetLogLevel(int32_t level) override;
  void SetConsoleEnabled(bool on) override;
  void SetLogPath(const std::string& directory, int32_t max_part_kb) override;
  void SetCacheLogPath(const std::string& directory) override;
  void SetCommonParams(const std::map<std::string, std::string>& params) override;

  std::map<std::string, std::string> common_params;
  std::string cache_log_path;

 private:
  EngineCallLog* log_;
};

// A report as "group:value k=v ...", keys in order; keys in `without_value`
// are shown by name only (values that change from run to run).
std::string ReportText(int64_t group, const api::ReportParams& params,
                       const std::vector<std::string>& without_value = {});

class FakeDiagnostics : public api::DiagnosticsServices {
 public:
  void setLivePusher(const std::weak_ptr<TovaLivePusher>& pusher) override;
  void setLivePusherMode(int64_t mode) override;
  void setPushId(const std::string& push_id) override;
  void commitMonitorWithGroupType(int64_t group, const api::ReportParams& params) override;
  std::map<std::string, std::string> getCommomProperties() override;
  std::string getDeviceModel() override {
    std::lock_guard<std::mutex> l(lock);
    return device_model;
  }
  void addDebugLog(const std::string& line) override;
  void show() override {}
  void remove() override {}
  void startUpdateDebugData(api::DebugDataBlock) override {}
  void stopUpdateDebugData() override {}

  mutable std::mutex lock;
  std::string device_model = "iPhone12,1";  // the machine name answered
  std::weak_ptr<TovaLivePusher> pusher;
  std::string mode_text;  // "interactive" or "basic", as the reporter keeps it
  std::vector<std::string> debug_lines;
  std::vector<std::string> push_ids;
  // Sees "debug:<line>" and the reports as "report:<group>:<value>".
  std::function<void(const std::string&)> observer;
  std::vector<std::pair<int64_t, api::ReportParams>> reports;
};

// Installs the fakes (engine factory, settings, diagnostics) and a fresh HOME
// while it lives.
class FakeEnvironment {
 public:
  FakeEnvironment();
  ~FakeEnvironment();

  EngineCallLog log;
  FakeEngineSettings settings{&log};
  FakeDiagnostics diagnostics;
  FakeLivePusherEngine::Script script;
  // The engine made last; valid while its pusher keeps it.
  FakeLivePusherEngine* engine() const { return last_engine_.load(); }
  int engines_made() const { return engines_made_.load(); }
  const std::string& home() const { return home_; }

 private:
  std::atomic<FakeLivePusherEngine*> last_engine_{nullptr};
  std::atomic<int> engines_made_{0};
  std::atomic<int> engines_destroyed_{0};
  std::string home_;
  std::string old_home_;
  bool had_home_ = false;
};

}  // namespace api_testing
