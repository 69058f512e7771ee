#pragma once
// The push engine as the facade reaches it: one object per pusher, with the
// operations the facade calls. The default forwards to
// engine::NativeLivePusher; tests replace the factory.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/live_push_info.h"
#include "engine/live_pusher_config.h"
#include "engine/plugin_factory.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/services/live_pusher_callback.h"
#include "foundation/services/video_render_plugin_interface.h"

namespace plat {
class PixelBuffer;
}

namespace api {

// Per-frame callbacks of the application's texture filter.
using CustomFilterCreateFunc = void (*)(void* context, void* gl_context);
using CustomFilterProcessFunc = int (*)(int texture_id, int width, int height, int64_t extra,
                                        void* context);
using CustomFilterDestroyFunc = void (*)(void* context);
// Per-frame callbacks of the application's frame detector.
using CustomDetectorCreateFunc = void (*)(void* context);
using CustomDetectorProcessFunc = int64_t (*)(int64_t data, int width, int height, int rotation,
                                              int format, int64_t extra, void* context);
using CustomDetectorDestroyFunc = void (*)(void* context);
// A snapshot picture of the render; holding the pointer owns the picture.
using SnapshotFunc = void (*)(std::shared_ptr<avcore::SnapshotImage> picture, void* context);
// Captured audio: data, samples, bytes per sample, channels, sample rate.
using AudioDataObserverFunc = void (*)(const void* data, int samples, int bytes_per_sample,
                                       int channels, int sample_rate, void* context);

class LivePusherEngine {
 public:
  virtual ~LivePusherEngine() = default;

  // Runs on the caller's thread; 0 on success.
  virtual int InitWithConfig(const avcore::LivePusherConfig& config,
                             ::NativeLivePusherEventCallback callback, void* context) = 0;
  // No event reaches the facade afterwards: a delivery in flight on another
  // thread has finished when this returns.
  virtual void ResetEventNotifyContext() = 0;
  virtual int SetCustomFilterCallbacks(CustomFilterCreateFunc create,
                                       CustomFilterProcessFunc process,
                                       CustomFilterDestroyFunc destroy, void* context) = 0;
  virtual int SetCustomDetectorCallbacks(CustomDetectorCreateFunc create,
                                         CustomDetectorProcessFunc process,
                                         CustomDetectorDestroyFunc destroy, void* context) = 0;
  virtual int SetAudioDataObserver(AudioDataObserverFunc callback, void* context) = 0;

  // Preview and push. The sync forms wait for the engine's task queue and
  // give the task's result; the others give the result of posting.
  // `view` is the preview's GL drawable (plat::GLLayer) or null.
  virtual int StartPreview(void* view, int32_t width, int32_t height, bool sync) = 0;
  virtual int StopPreview() = 0;
  virtual int StartPush(const char* url, bool sync) = 0;
  virtual int StopPush() = 0;
  virtual int ReconnectPush(const char* url, bool sync) = 0;
  virtual int Restart(bool sync, int pause_ms) = 0;
  virtual int Pause() = 0;
  virtual int Resume(bool sync) = 0;
  // Camera and picture, on the caller's thread: the engine's answer, -4
  // unless previewing (zoom: unless initialised); the getters answer 0 then.
  virtual int SwitchCamera() = 0;
  virtual int SetCameraAutoFocus(bool auto_focus) = 0;
  virtual int SetCameraFocusOnPoint(float x, float y, bool auto_focus) = 0;
  virtual int SetCameraZoom(float zoom) = 0;
  virtual int SetCameraExposure(float exposure) = 0;
  virtual int SetFlash(bool flash) = 0;
  virtual float GetCameraMaxZoom() = 0;
  virtual float GetCameraExposure() = 0;
  virtual float GetCameraMinExposure() = 0;
  virtual float GetCameraMaxExposure() = 0;
  virtual void SetPushMirror(bool mirror) = 0;
  virtual void SetPreviewMirror(bool mirror) = 0;
  virtual void SetDisplayMode(int32_t mode) = 0;
  virtual void ChangeResolution(int32_t width, int32_t height) = 0;
  // Bitrates in kbit/s.
  virtual void SetQualityMode(int32_t mode) = 0;
  virtual void SetMaxVideoBitrate(int32_t kbps) = 0;
  virtual void SetMinVideoBitrate(int32_t kbps) = 0;
  // The pause and poor-network images: malloc'ed RGBA blocks (either may be
  // null) that the engine owns from the call on.
  virtual void AddPushImage(const uint8_t* pause, int32_t width, int32_t height, int32_t stride,
                            const uint8_t* network, int32_t width1, int32_t height1,
                            int32_t stride1) = 0;

  // Snapshots: the function receives every picture from then on (0);
  // Snapshot asks for `count` pictures `interval_ms` apart, the first at
  // once, while previewing only.
  virtual int SetSnapshotCallback(SnapshotFunc function, void* context) = 0;
  virtual void Snapshot(int32_t count, int32_t interval_ms) = 0;
  // Watermarks, on the caller's thread while previewing; audio-only engines
  // ignore them. Sizes are fractions of the picture, positions its centre.
  virtual void AddWaterMark(const char* path, float width, float height, float x, float y) = 0;
  // `buffer` is a malloc'ed RGBA block (stride in pixels) that the engine
  // owns from the call on, also when it refuses it.
  virtual void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height,
                                  int32_t stride, float x, float y, float w, float h) = 0;
  virtual void SetWaterMarkVisible(bool visible) = 0;
  // The id of the new animated watermark, or -1.
  virtual int AddAnimatedImages(const char* path, int64_t start_time, int64_t duration, float x,
                                float y, float w, float h, int32_t rotation, bool flip) = 0;
  virtual void RemoveAnimatedImages(int32_t id) = 0;

  // Audio, on the caller's thread. SetMute: the device's answer, -4 when
  // refused; the presets: the audio stage's answer, -1 when refused.
  virtual int SetMute(bool mute) = 0;
  virtual void SetHeadSet(bool on) = 0;
  virtual void SetCaptureAudioVolume(int32_t level) = 0;
  virtual void SetBackgroundMusicVolume(int32_t level) = 0;
  virtual void setEarsBack(bool on) = 0;
  virtual void setDenoise(bool on) = 0;
  virtual int SetVoiceChangerPreMode(int32_t mode) = 0;
  virtual int SetVoiceReverbPreMode(int32_t mode) = 0;
  // Background music, posted to the engine's queue in call order.
  virtual void startBGMAsync(const char* path) = 0;
  virtual void stopBGM() = 0;
  virtual void pauseBGM() = 0;
  virtual void resumeBGM() = 0;
  virtual void setBGMLoop(bool loop) = 0;

  // Runs on the caller's thread; the bytes are copied.
  virtual void AddSeiInfo(const uint8_t* data, int size, int repeat_count, int delay_time,
                          bool key_frame_only, bool delay_info) = 0;
  virtual std::string GetTraceId() = 0;
  // Fills `info` while previewing or pushing (0); otherwise leaves it as
  // given and answers -4.
  virtual int GetLiveInfo(avcore::LivePusherInfo& info) = 0;
  // True from a successful push start until the push stops.
  virtual bool pushing() const = 0;

  // External-input mode: the application supplies the media.
  // Runs on the caller's thread; 0 on success.
  virtual int InitStream(const avcore::LivePusherConfig& config,
                         ::NativeLivePusherEventCallback callback, void* context) = 0;
  // Blocking: each waits for the engine's task queue.
  virtual int StartPreviewStream(void* view, int32_t width, int32_t height, bool capture) = 0;
  virtual int StopPreviewStream() = 0;
  virtual int StartPushStream(const char* url) = 0;
  virtual int StopPushStream() = 0;
  virtual void DestroyStream() = 0;
  virtual void ChangeCustomVideoResolution(int32_t width, int32_t height) = 0;
  virtual void SetIosScreenPusherFlag() = 0;
  // The inputs: `data` is a malloc'ed block and `pixel_buffer` one
  // reference, both the engine's from the call on, also when refused.
  virtual void InputEncodedVideoData(void* data, int32_t size, int64_t pts, int64_t dts,
                                     int32_t package_type, int32_t width, int32_t height) = 0;
  virtual void InputStreamVideoData(void* data, int32_t size, int64_t pts, int32_t width,
                                    int32_t height, int32_t stride, int32_t rotation) = 0;
  virtual bool InputStreamAudioData(void* data, int32_t size, int32_t sample_rate,
                                    int32_t channels, int64_t pts) = 0;
  virtual void InputStreamPixelBuffer(plat::PixelBuffer* pixel_buffer, int32_t width,
                                      int32_t height, const int32_t strides[4], int64_t pts,
                                      int32_t rotation) = 0;
  // Mixed streams, while previewing: ids, or -4.
  virtual int AddMixVideoStream(const avcore::MixVideoStreamParam& param) = 0;
  virtual void InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts,
                                       int32_t width, int32_t height, int32_t stride,
                                       int32_t rotation) = 0;
  virtual int MixVideoChangePosition(int32_t id, float x, float y, float w, float h) = 0;
  virtual int MixVideoMirror(int32_t id, bool mirror) = 0;
  virtual void RemoveMixVideoStream(int32_t id) = 0;
  virtual int AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels) = 0;
  virtual bool InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts) = 0;
  virtual void RemoveMixAudioStream(int32_t id) = 0;
};

using LivePusherEngineFactory = std::function<std::unique_ptr<LivePusherEngine>()>;

// A new engine from the factory in use.
std::unique_ptr<LivePusherEngine> CreateLivePusherEngine();
// Replaces the factory; an empty one restores the default.
void SetLivePusherEngineFactoryForTesting(LivePusherEngineFactory factory);
// The default: an engine::NativeLivePusher with its default plugins, or with
// the plugins of `factory`.
std::unique_ptr<LivePusherEngine> CreateNativeLivePusherEngine();
std::unique_ptr<LivePusherEngine> CreateNativeLivePusherEngine(engine::PluginFactory factory);

}  // namespace api
