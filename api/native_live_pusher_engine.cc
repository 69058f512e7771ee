// The default engine binding: engine::NativeLivePusher and its static settings.
#include <memory>
#include <type_traits>

#include "api/live_pusher_engine.h"
#include "api/live_pusher_engine_settings.h"
#include "engine/live_custom_filter.h"
#include "engine/native_live_pusher.h"

namespace api {
namespace {

// The facade's callback types are the engine bridges' own.
static_assert(std::is_same_v<CustomFilterCreateFunc, avcore::CustomFilterCallbacks::Create>);
// The callbacks are handed to the engine without casts, so a signature changed on one side only
// stops the build here.
static_assert(std::is_same_v<CustomFilterProcessFunc, avcore::CustomFilterCallbacks::Process>);
static_assert(std::is_same_v<CustomFilterDestroyFunc, avcore::CustomFilterCallbacks::Destroy>);
static_assert(std::is_same_v<CustomDetectorCreateFunc, avcore::CustomDetectorCallbacks::Create>);
static_assert(
    std::is_same_v<CustomDetectorProcessFunc, avcore::CustomDetectorCallbacks::Process>);
static_assert(
    std::is_same_v<CustomDetectorDestroyFunc, avcore::CustomDetectorCallbacks::Destroy>);
static_assert(std::is_same_v<AudioDataObserverFunc, avcore::AudioDataObserverFunc>);
static_assert(std::is_same_v<SnapshotFunc, engine::SnapshotCallback::Function>);

// Binds the facade's interface to one engine::NativeLivePusher. Most methods pass their arguments
// straight on and return the engine's answer unchanged, so state checks, threading and error codes
// are the engine's. The exceptions are InitWithConfig, which copies the config, and the filter and
// detector setters, which regroup their arguments.
class NativeLivePusherEngine : public LivePusherEngine {
 public:
  NativeLivePusherEngine() : engine_(std::make_unique<engine::NativeLivePusher>()) {}
  // The factory is taken by value and moved on, so a caller can give up its own copy without
  // another one being made. It is explicit so that a PluginFactory does not silently turn into an
  // engine.
  explicit NativeLivePusherEngine(engine::PluginFactory factory)
      : engine_(std::make_unique<engine::NativeLivePusher>(std::move(factory))) {}

  // Starts the external-input mode, in which the application feeds media through the Input methods
  // below. The callback and its raw context are passed on as they are; nothing here keeps the
  // context's object alive.
  int InitStream(const avcore::LivePusherConfig& config, ::NativeLivePusherEventCallback callback,
                 void* context) override {
    return engine_->InitStream(config, callback, context);
  }
  // Waits for the engine's task queue, as do the three stream operations that follow, so a call
  // made from a task on that same queue would wait for itself.
  int StartPreviewStream(void* view, int32_t width, int32_t height, bool capture) override {
    return engine_->StartPreviewStream(view, width, height, capture);
  }
  int StopPreviewStream() override { return engine_->StopPreviewStream(); }
  int StartPushStream(const char* url) override { return engine_->StartPushStream(url); }
  int StopPushStream() override { return engine_->StopPushStream(); }
  void DestroyStream() override { engine_->DestroyStream(); }
  void ChangeCustomVideoResolution(int32_t w, int32_t h) override {
    engine_->ChangeCustomVideoResolution(w, h);
  }
  void SetIosScreenPusherFlag() override { engine_->SetIosScreenPusherFlag(); }
  // The block belongs to the engine from this call on, also when it is refused. Nothing here may
  // free it, and an early return added before the forward would leak it. Note that pts comes
  // before dts; both are int64_t, so a swap would compile.
  void InputEncodedVideoData(void* data, int32_t size, int64_t pts, int64_t dts,
                             int32_t package_type, int32_t width, int32_t height) override {
    engine_->InputEncodedVideoData(data, size, pts, dts, package_type, width, height);
  }
  void InputStreamVideoData(void* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                            int32_t stride, int32_t rotation) override {
    engine_->InputStreamVideoData(data, size, pts, width, height, stride, rotation);
  }
  bool InputStreamAudioData(void* data, int32_t size, int32_t sample_rate, int32_t channels,
                            int64_t pts) override {
    return engine_->InputStreamAudioData(data, size, sample_rate, channels, pts);
  }
  // The call hands over one reference to the buffer, so a caller that still needs the buffer must
  // hold another. The strides parameter is really a plain pointer: the compiler does not check
  // that four entries are there.
  void InputStreamPixelBuffer(plat::PixelBuffer* buffer, int32_t width, int32_t height,
                              const int32_t strides[4], int64_t pts, int32_t rotation) override {
    engine_->InputStreamPixelBuffer(buffer, width, height, strides, pts, rotation);
  }
  // The id returned here names the stream in the later input, position, mirror and remove calls. A
  // result of -4 is a refusal, not an id, and must not be passed to them.
  int AddMixVideoStream(const avcore::MixVideoStreamParam& param) override {
    return engine_->AddMixVideoStream(param);
  }
  // Each video frame carries its own size, stride and rotation.
  void InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts,
                               int32_t width, int32_t height, int32_t stride,
                               int32_t rotation) override {
    engine_->InputMixVideoStreamData(id, data, size, pts, width, height, stride, rotation);
  }
  int MixVideoChangePosition(int32_t id, float x, float y, float w, float h) override {
    return engine_->MixVideoChangePosition(id, x, y, w, h);
  }
  int MixVideoMirror(int32_t id, bool mirror) override {
    return engine_->MixVideoMirror(id, mirror);
  }
  void RemoveMixVideoStream(int32_t id) override { engine_->RemoveMixVideoStream(id); }
  // The format, sample rate and channel count are given once, when the stream is added.
  // InputMixAudioStreamData then sends only the id, the bytes and the pts, so audio with another
  // layout needs a new stream.
  int AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels) override {
    return engine_->AddMixAudioStream(format, sample_rate, channels);
  }
  bool InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts) override {
    return engine_->InputMixAudioStreamData(id, data, size, pts);
  }
  void RemoveMixAudioStream(int32_t id) override { engine_->RemoveMixAudioStream(id); }
  // The engine works on a local copy, so whatever it does to its argument cannot reach the
  // caller's const config. A caller therefore sees no adjusted values in the object it passed.
  int InitWithConfig(const avcore::LivePusherConfig& config,
                     ::NativeLivePusherEventCallback callback, void* context) override {
    avcore::LivePusherConfig copy = config;
    return engine_->InitWithConfig(copy, callback, context);
  }
  // The context given at initialisation has to stay alive until this returns. Destroying its
  // object first would leave the engine holding a dangling pointer that an event in flight could
  // still use.
  void ResetEventNotifyContext() override { engine_->ResetEventNotifyContext(); }
  // The facade puts the context last, while the engine wants it first and the three functions as
  // one group. The braces fill that group by position, so the order create, process, destroy has
  // to match CustomFilterCallbacks.
  int SetCustomFilterCallbacks(CustomFilterCreateFunc create, CustomFilterProcessFunc process,
                               CustomFilterDestroyFunc destroy, void* context) override {
    return engine_->SetCustomFilterCallbacks(context, {create, process, destroy});
  }
  // Regrouped in the same way as the filter callbacks. Create and destroy have the same signature
  // here, so swapping them would still compile and only show at run time.
  int SetCustomDetectorCallbacks(CustomDetectorCreateFunc create,
                                 CustomDetectorProcessFunc process,
                                 CustomDetectorDestroyFunc destroy, void* context) override {
    return engine_->SetCustomDetectorCallbacks(context, {create, process, destroy});
  }
  int SetAudioDataObserver(AudioDataObserverFunc callback, void* context) override {
    return engine_->SetAudioDataObserver(callback, context);
  }

  // With sync false, a result of 0 says only that the task was posted, not that the preview has
  // started. StartPush, ReconnectPush, Restart and Resume follow the same rule.
  int StartPreview(void* view, int32_t width, int32_t height, bool sync) override {
    return engine_->StartPreview(view, width, height, sync);
  }
  int StopPreview() override { return engine_->StopPreview(); }
  int StartPush(const char* url, bool sync) override { return engine_->StartPush(url, sync); }
  int StopPush() override { return engine_->StopPush(); }
  int ReconnectPush(const char* url, bool sync) override {
    return engine_->ReconnectPush(url, sync);
  }
  // A bool and an int convert to each other silently, so the order matters: Restart(true, 500)
  // pauses for 500 ms, but with the arguments swapped it would become sync true and a pause of 1
  // ms.
  int Restart(bool sync, int pause_ms) override { return engine_->Restart(sync, pause_ms); }
  int Pause() override { return engine_->Pause(); }
  int Resume(bool sync) override { return engine_->Resume(sync); }
  int SwitchCamera() override { return engine_->SwitchCamera(); }
  int SetCameraAutoFocus(bool on) override { return engine_->SetCameraAutoFocus(on); }
  int SetCameraFocusOnPoint(float x, float y, bool on) override {
    return engine_->SetCameraFocusOnPoint(x, y, on);
  }
  int SetCameraZoom(float zoom) override { return engine_->SetCameraZoom(zoom); }
  int SetCameraExposure(float value) override { return engine_->SetCameraExposure(value); }
  int SetFlash(bool on) override { return engine_->SetFlash(on); }
  float GetCameraMaxZoom() override { return engine_->GetCameraMaxZoom(); }
  float GetCameraExposure() override { return engine_->GetCameraExposure(); }
  float GetCameraMinExposure() override { return engine_->GetCameraMinExposure(); }
  float GetCameraMaxExposure() override { return engine_->GetCameraMaxExposure(); }
  void SetPushMirror(bool on) override { engine_->SetPushMirror(on); }
  void SetPreviewMirror(bool on) override { engine_->SetPreviewMirror(on); }
  void SetDisplayMode(int32_t mode) override { engine_->SetDisplayMode(mode); }
  void ChangeResolution(int32_t w, int32_t h) override { engine_->ChangeResolution(w, h); }
  void SetQualityMode(int32_t mode) override { engine_->SetQualityMode(mode); }
  void SetMaxVideoBitrate(int32_t kbps) override { engine_->SetMaxVideoBitrate(kbps); }
  void SetMinVideoBitrate(int32_t kbps) override { engine_->SetMinVideoBitrate(kbps); }
  // Both blocks pass to the engine together, each with its own width, height and stride. A null
  // image still takes its place in the argument list, so the network values do not move up.
  void AddPushImage(const uint8_t* pause, int32_t width, int32_t height, int32_t stride,
                    const uint8_t* network, int32_t width1, int32_t height1,
                    int32_t stride1) override {
    engine_->AddPushImage(pause, width, height, stride, network, width1, height1, stride1);
  }
  // The function stays installed for later pictures, so its context must live as long as pictures
  // can arrive, not just for one Snapshot call. Snapshot itself returns no picture.
  int SetSnapshotCallback(SnapshotFunc function, void* context) override {
    return engine_->SetSnapshotCallback(function, context);
  }
  void Snapshot(int32_t count, int32_t interval_ms) override {
    engine_->Snapshot(count, interval_ms);
  }
  // Here the size comes before the position: 0.2, 0.1, 0.5, 0.5 is a mark a fifth of the picture
  // wide and a tenth high, centred in it.
  void AddWaterMark(const char* path, float width, float height, float x, float y) override {
    engine_->AddWaterMark(path, width, height, x, y);
  }
  // Unlike AddWaterMark, the position comes before the size, and as all four are floats a mix-up
  // would compile. The buffer is the engine's even after a refusal, so it must not be freed here
  // or by the caller.
  void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          float x, float y, float w, float h) override {
    engine_->AddWaterMarkBuffer(buffer, width, height, stride, x, y, w, h);
  }
  void SetWaterMarkVisible(bool visible) override { engine_->SetWaterMarkVisible(visible); }
  // Keep the returned id, since RemoveAnimatedImages needs it; -1 means that there is nothing to
  // remove.
  int AddAnimatedImages(const char* path, int64_t start_time, int64_t duration, float x, float y,
                        float w, float h, int32_t rotation, bool flip) override {
    return engine_->AddAnimatedImages(path, start_time, duration, x, y, w, h, rotation, flip);
  }
  void RemoveAnimatedImages(int32_t id) override { engine_->RemoveAnimatedImages(id); }
  int SetMute(bool mute) override { return engine_->SetMute(mute); }
  void SetHeadSet(bool on) override { engine_->SetHeadSet(on); }
  void SetCaptureAudioVolume(int32_t level) override { engine_->SetCaptureAudioVolume(level); }
  void SetBackgroundMusicVolume(int32_t level) override {
    engine_->SetBackgroundMusicVolume(level);
  }
  void setEarsBack(bool on) override { engine_->setEarsBack(on); }
  void setDenoise(bool on) override { engine_->setDenoise(on); }
  int SetVoiceChangerPreMode(int32_t mode) override {
    return engine_->SetVoiceChangerPreMode(mode);
  }
  int SetVoiceReverbPreMode(int32_t mode) override { return engine_->SetVoiceReverbPreMode(mode); }
  // The music calls go through one queue in call order, so a pause issued right after this start
  // is handled after it. They return nothing, so a failed start is not visible to the caller here.
  void startBGMAsync(const char* path) override { engine_->startBGMAsync(path); }
  void stopBGM() override { engine_->stopBGM(); }
  void pauseBGM() override { engine_->pauseBGM(); }
  void resumeBGM() override { engine_->resumeBGM(); }
  void setBGMLoop(bool loop) override { engine_->setBGMLoop(loop); }
  // The bytes are copied during the call, so the caller keeps its buffer and may reuse it at once,
  // unlike the media inputs above.
  void AddSeiInfo(const uint8_t* data, int size, int repeat_count, int delay_time,
                  bool key_frame_only, bool delay_info) override {
    engine_->AddSeiInfo(data, size, repeat_count, delay_time, key_frame_only, delay_info);
  }
  std::string GetTraceId() override { return engine_->GetTraceId(); }
  // On -4 the info is left as it was given, so test the result before printing it with
  // MakeLivePushStatsText; otherwise old or initial figures would be reported as current.
  int GetLiveInfo(avcore::LivePusherInfo& info) override { return engine_->GetLiveInfo(info); }
  bool pushing() const override { return engine_->pushing(); }

 private:
  // Set by both constructors and never replaced, which is why the methods use it without a null
  // check. Being the sole owner, it destroys the engine together with this object.
  std::unique_ptr<engine::NativeLivePusher> engine_;
};

// Holds no state of its own: each call goes to a static operation of the engine, so a change
// applies to the whole process and not to one pusher.
class NativeLivePusherSettings : public LivePusherEngineSettings {
 public:
  std::string GetSDKVersion() override { return engine::NativeLivePusher::GetSDKVersion(); }
  void SetLogLevel(int32_t level) override { engine::NativeLivePusher::SetLogLevel(level); }
  void SetConsoleEnabled(bool on) override { engine::NativeLivePusher::SetConsoleEnabled(on); }
  void SetLogPath(const std::string& directory, int32_t max_part_kb) override {
    engine::NativeLivePusher::SetLogPath(directory, max_part_kb);
  }
  void SetCacheLogPath(const std::string& directory) override {
    engine::NativeLivePusher::SetCacheLogPath(directory);
  }
  void SetCommonParams(const std::map<std::string, std::string>& params) override {
    engine::NativeLivePusher::SetCommonParams(params);
  }
};

}  // namespace

// Kept outside the unnamed namespace because EngineSettings, in another source file, declares and
// calls it. The object is built on the first call, which the language makes thread-safe, and is
// never deleted, so the reference also stays valid while static objects are destroyed at exit.
LivePusherEngineSettings& DefaultEngineSettings() {
  static auto* settings = new NativeLivePusherSettings();
  return *settings;
}

// CreateLivePusherEngine falls back to this overload when no factory is installed. Each call gives
// a separate engine that the caller owns.
std::unique_ptr<LivePusherEngine> CreateNativeLivePusherEngine() {
  return std::make_unique<NativeLivePusherEngine>();
}

std::unique_ptr<LivePusherEngine> CreateNativeLivePusherEngine(engine::PluginFactory factory) {
  return std::make_unique<NativeLivePusherEngine>(std::move(factory));
}

}  // namespace api
