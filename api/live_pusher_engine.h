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
#include "foundation/services/live_pusher_callback.h"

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
  // Runs on the caller's thread; the bytes are copied.
  virtual void AddSeiInfo(const uint8_t* data, int size, int repeat_count, int delay_time,
                          bool key_frame_only, bool delay_info) = 0;
  virtual std::string GetTraceId() = 0;
  // Fills `info` while previewing or pushing (0); otherwise leaves it as
  // given and answers -4.
  virtual int GetLiveInfo(avcore::LivePusherInfo& info) = 0;
  // True from a successful push start until the push stops.
  virtual bool pushing() const = 0;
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
