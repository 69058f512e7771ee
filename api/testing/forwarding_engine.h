/*
 * Wraps one engine in another that has the same interface, so a test can override a single
 * operation and leave the rest to the wrapped engine. A call enters the wrapper, goes to the owned
 * inner engine with the same arguments in the same order, and any result comes back unchanged. The
 * wrapper keeps no state besides that engine, takes no lock and switches no thread, so call order
 * and threading rules stay those of the inner engine. Callbacks are handed down as given, so what
 * the inner engine reports goes straight to the registered function without passing through the
 * wrapper.
 */
#pragma once
// An engine that forwards every operation to another; tests derive from it
// to watch or change one operation of the default engine.
#include <memory>
#include <string>

#include "api/live_pusher_engine.h"

namespace api_testing {

// Forwarding works in one direction: when the inner engine calls one of its own methods, that call
// doesn't reach an override in a class derived from this one. An operation added to the interface
// needs a forwarder here too; if the interface gives it a default body, the call would otherwise
// end in that body and never reach the inner engine.
class ForwardingLivePusherEngine : public api::LivePusherEngine {
 public:
  // Takes sole ownership of the engine. It must not be null, because the forwarders dereference it
  // without a check.
  explicit ForwardingLivePusherEngine(std::unique_ptr<api::LivePusherEngine> inner)
      : inner_(std::move(inner)) {}

  // To watch events, an override has to pass its own callback and context here and call the
  // originals itself. InitWithConfig takes the same pair and needs the same treatment.
  int InitStream(const avcore::LivePusherConfig& config, ::NativeLivePusherEventCallback callback,
                 void* context) override {
    return inner_->InitStream(config, callback, context);
  }
  int StartPreviewStream(void* view, int32_t width, int32_t height, bool capture) override {
    return inner_->StartPreviewStream(view, width, height, capture);
  }
  int StopPreviewStream() override { return inner_->StopPreviewStream(); }
  int StartPushStream(const char* url) override { return inner_->StartPushStream(url); }
  int StopPushStream() override { return inner_->StopPushStream(); }
  void DestroyStream() override { inner_->DestroyStream(); }
  void ChangeCustomVideoResolution(int32_t w, int32_t h) override {
    inner_->ChangeCustomVideoResolution(w, h);
  }
  void SetIosScreenPusherFlag() override { inner_->SetIosScreenPusherFlag(); }
  // The data pointer is passed on without a copy. The fake engine frees what its inputs receive,
  // so an override should read the bytes before forwarding, and one that swallows the call takes
  // over the release.
  void InputEncodedVideoData(void* data, int32_t size, int64_t pts, int64_t dts,
                             int32_t package_type, int32_t width, int32_t height) override {
    inner_->InputEncodedVideoData(data, size, pts, dts, package_type, width, height);
  }
  void InputStreamVideoData(void* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                            int32_t stride, int32_t rotation) override {
    inner_->InputStreamVideoData(data, size, pts, width, height, stride, rotation);
  }
  bool InputStreamAudioData(void* data, int32_t size, int32_t sample_rate, int32_t channels,
                            int64_t pts) override {
    return inner_->InputStreamAudioData(data, size, sample_rate, channels, pts);
  }
  // The strides parameter is really a pointer to the caller's four values, so they are not copied
  // on the way through. The buffer reference passes to the inner engine as it came.
  void InputStreamPixelBuffer(plat::PixelBuffer* buffer, int32_t width, int32_t height,
                              const int32_t strides[4], int64_t pts, int32_t rotation) override {
    inner_->InputStreamPixelBuffer(buffer, width, height, strides, pts, rotation);
  }
  // The returned id belongs to the inner engine, and the later mix video calls pass it back
  // untouched. An override that hands out other ids must translate them in the input, position,
  // mirror and remove calls as well.
  int AddMixVideoStream(const avcore::MixVideoStreamParam& param) override {
    return inner_->AddMixVideoStream(param);
  }
  void InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts,
                               int32_t width, int32_t height, int32_t stride,
                               int32_t rotation) override {
    inner_->InputMixVideoStreamData(id, data, size, pts, width, height, stride, rotation);
  }
  int MixVideoChangePosition(int32_t id, float x, float y, float w, float h) override {
    return inner_->MixVideoChangePosition(id, x, y, w, h);
  }
  int MixVideoMirror(int32_t id, bool mirror) override { return inner_->MixVideoMirror(id, mirror); }
  void RemoveMixVideoStream(int32_t id) override { inner_->RemoveMixVideoStream(id); }
  int AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels) override {
    return inner_->AddMixAudioStream(format, sample_rate, channels);
  }
  bool InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts) override {
    return inner_->InputMixAudioStreamData(id, data, size, pts);
  }
  void RemoveMixAudioStream(int32_t id) override { inner_->RemoveMixAudioStream(id); }
  int InitWithConfig(const avcore::LivePusherConfig& config,
                     ::NativeLivePusherEventCallback callback, void* context) override {
    return inner_->InitWithConfig(config, callback, context);
  }
  // The fake engine can deliver one last event from inside this call, so a context substituted by
  // an override has to stay alive until the forwarded call returns.
  void ResetEventNotifyContext() override { inner_->ResetEventNotifyContext(); }
  int SetCustomFilterCallbacks(api::CustomFilterCreateFunc create,
                               api::CustomFilterProcessFunc process,
                               api::CustomFilterDestroyFunc destroy, void* context) override {
    return inner_->SetCustomFilterCallbacks(create, process, destroy, context);
  }
  int SetCustomDetectorCallbacks(api::CustomDetectorCreateFunc create,
                                 api::CustomDetectorProcessFunc process,
                                 api::CustomDetectorDestroyFunc destroy, void* context) override {
    return inner_->SetCustomDetectorCallbacks(create, process, destroy, context);
  }
  int SetAudioDataObserver(api::AudioDataObserverFunc callback, void* context) override {
    return inner_->SetAudioDataObserver(callback, context);
  }
  int StartPreview(void* view, int32_t width, int32_t height, bool sync) override {
    return inner_->StartPreview(view, width, height, sync);
  }
  int StopPreview() override { return inner_->StopPreview(); }
  int StartPush(const char* url, bool sync) override { return inner_->StartPush(url, sync); }
  int StopPush() override { return inner_->StopPush(); }
  int ReconnectPush(const char* url, bool sync) override {
    return inner_->ReconnectPush(url, sync);
  }
  int Restart(bool sync, int pause_ms) override { return inner_->Restart(sync, pause_ms); }
  int Pause() override { return inner_->Pause(); }
  int Resume(bool sync) override { return inner_->Resume(sync); }
  int SwitchCamera() override { return inner_->SwitchCamera(); }
  int SetCameraAutoFocus(bool auto_focus) override {
    return inner_->SetCameraAutoFocus(auto_focus);
  }
  int SetCameraFocusOnPoint(float x, float y, bool auto_focus) override {
    return inner_->SetCameraFocusOnPoint(x, y, auto_focus);
  }
  int SetCameraZoom(float zoom) override { return inner_->SetCameraZoom(zoom); }
  int SetCameraExposure(float exposure) override { return inner_->SetCameraExposure(exposure); }
  int SetFlash(bool flash) override { return inner_->SetFlash(flash); }
  float GetCameraMaxZoom() override { return inner_->GetCameraMaxZoom(); }
  float GetCameraExposure() override { return inner_->GetCameraExposure(); }
  float GetCameraMinExposure() override { return inner_->GetCameraMinExposure(); }
  float GetCameraMaxExposure() override { return inner_->GetCameraMaxExposure(); }
  void SetPushMirror(bool mirror) override { inner_->SetPushMirror(mirror); }
  void SetPreviewMirror(bool mirror) override { inner_->SetPreviewMirror(mirror); }
  void SetDisplayMode(int32_t mode) override { inner_->SetDisplayMode(mode); }
  void ChangeResolution(int32_t width, int32_t height) override {
    inner_->ChangeResolution(width, height);
  }
  void SetQualityMode(int32_t mode) override { inner_->SetQualityMode(mode); }
  void SetMaxVideoBitrate(int32_t kbps) override { inner_->SetMaxVideoBitrate(kbps); }
  void SetMinVideoBitrate(int32_t kbps) override { inner_->SetMinVideoBitrate(kbps); }
  // Two images travel in one call, the pause image first and then the network one, each with its
  // own width, height and stride. The fake engine accepts null for a missing image and frees both
  // blocks, so they must not be read after forwarding.
  void AddPushImage(const uint8_t* pause, int32_t width, int32_t height, int32_t stride,
                    const uint8_t* network, int32_t width1, int32_t height1,
                    int32_t stride1) override {
    inner_->AddPushImage(pause, width, height, stride, network, width1, height1, stride1);
  }
  int SetSnapshotCallback(api::SnapshotFunc function, void* context) override {
    return inner_->SetSnapshotCallback(function, context);
  }
  void Snapshot(int32_t count, int32_t interval_ms) override { inner_->Snapshot(count, interval_ms); }
  // Size comes before position here, while the buffer variant below takes x and y before w and h.
  void AddWaterMark(const char* path, float width, float height, float x, float y) override {
    inner_->AddWaterMark(path, width, height, x, y);
  }
  void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          float x, float y, float w, float h) override {
    inner_->AddWaterMarkBuffer(buffer, width, height, stride, x, y, w, h);
  }
  void SetWaterMarkVisible(bool visible) override { inner_->SetWaterMarkVisible(visible); }
  // The result is the id that RemoveAnimatedImages expects. The fake engine counts from 0, so 0 is
  // a valid id and not a failure.
  int AddAnimatedImages(const char* path, int64_t start_time, int64_t duration, float x, float y,
                        float w, float h, int32_t rotation, bool flip) override {
    return inner_->AddAnimatedImages(path, start_time, duration, x, y, w, h, rotation, flip);
  }
  void RemoveAnimatedImages(int32_t id) override { inner_->RemoveAnimatedImages(id); }
  int SetMute(bool mute) override { return inner_->SetMute(mute); }
  void SetHeadSet(bool on) override { inner_->SetHeadSet(on); }
  void SetCaptureAudioVolume(int32_t level) override { inner_->SetCaptureAudioVolume(level); }
  void SetBackgroundMusicVolume(int32_t level) override { inner_->SetBackgroundMusicVolume(level); }
  void setEarsBack(bool on) override { inner_->setEarsBack(on); }
  void setDenoise(bool on) override { inner_->setDenoise(on); }
  int SetVoiceChangerPreMode(int32_t mode) override { return inner_->SetVoiceChangerPreMode(mode); }
  int SetVoiceReverbPreMode(int32_t mode) override { return inner_->SetVoiceReverbPreMode(mode); }
  void startBGMAsync(const char* path) override { inner_->startBGMAsync(path); }
  void stopBGM() override { inner_->stopBGM(); }
  void pauseBGM() override { inner_->pauseBGM(); }
  void resumeBGM() override { inner_->resumeBGM(); }
  void setBGMLoop(bool loop) override { inner_->setBGMLoop(loop); }
  void AddSeiInfo(const uint8_t* data, int size, int repeat_count, int delay_time,
                  bool key_frame_only, bool delay_info) override {
    inner_->AddSeiInfo(data, size, repeat_count, delay_time, key_frame_only, delay_info);
  }
  std::string GetTraceId() override { return inner_->GetTraceId(); }
  int GetLiveInfo(avcore::LivePusherInfo& info) override { return inner_->GetLiveInfo(info); }
  // Asks the inner engine each time. If an override of StartPush answers without forwarding, this
  // still reports the inner engine's state.
  bool pushing() const override { return inner_->pushing(); }

 protected:
  // Protected so that overrides can forward by hand. It is destroyed after a derived class's own
  // members, so callbacks or contexts that point at those members should be withdrawn in the
  // derived destructor.
  std::unique_ptr<api::LivePusherEngine> inner_;
};

}  // namespace api_testing
