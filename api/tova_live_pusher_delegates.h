#pragma once
// The application's delegate interfaces. Every method has an empty default
// body; the pusher holds delegates weakly and passes itself first. Most calls
// arrive on the engine's event thread "live_pusher_tid"; onReconnectSuccess
// arrives on a global-queue thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/tova_live_push_def.h"
#include "api/tova_live_push_stats_info.h"
#include "platform/image/image.h"

class TovaLivePusher;

class TovaLivePusherErrorDelegate {
 public:
  virtual ~TovaLivePusherErrorDelegate() = default;
  virtual void onSystemError(TovaLivePusher* /*pusher*/, const TovaLivePushError& /*error*/) {}
  virtual void onSDKError(TovaLivePusher* /*pusher*/, const TovaLivePushError& /*error*/) {}
};

class TovaLivePusherInfoDelegate {
 public:
  virtual ~TovaLivePusherInfoDelegate() = default;
  virtual void onPreviewStarted(TovaLivePusher* /*pusher*/) {}
  virtual void onPreviewStoped(TovaLivePusher* /*pusher*/) {}
  virtual void onFirstFramePreviewed(TovaLivePusher* /*pusher*/) {}
  virtual void onPushStarted(TovaLivePusher* /*pusher*/) {}
  virtual void onPushStoped(TovaLivePusher* /*pusher*/) {}
  virtual void onPushPaused(TovaLivePusher* /*pusher*/) {}
  virtual void onPushResumed(TovaLivePusher* /*pusher*/) {}
  virtual void onPushRestart(TovaLivePusher* /*pusher*/) {}
  // Every media-information tick of the engine (every 2 s while pushing);
  // null when the pusher has no engine.
  virtual void onPushStatistics(TovaLivePusher* /*pusher*/,
                                const std::shared_ptr<TovaLivePushStatsInfo>& /*statsInfo*/) {}
};

class TovaLivePusherNetworkDelegate {
 public:
  virtual ~TovaLivePusherNetworkDelegate() = default;
  virtual void onConnectFail(TovaLivePusher* /*pusher*/, const TovaLivePushError& /*error*/) {}
  virtual void onReconnectError(TovaLivePusher* /*pusher*/, const TovaLivePushError& /*error*/) {}
  virtual void onNetworkPoor(TovaLivePusher* /*pusher*/) {}
  virtual void onConnectRecovery(TovaLivePusher* /*pusher*/) {}
  virtual void onReconnectStart(TovaLivePusher* /*pusher*/) {}
  virtual void onReconnectSuccess(TovaLivePusher* /*pusher*/) {}
  virtual void onConnectionLost(TovaLivePusher* /*pusher*/) {}
  virtual void onSendDataTimeout(TovaLivePusher* /*pusher*/) {}
  virtual void onSendSeiMessage(TovaLivePusher* /*pusher*/) {}
  virtual void onPacketsLost(TovaLivePusher* /*pusher*/) {}
  // The push URL has 65 s or less left: a fresh URL, adopted by a reconnect,
  // or nothing (std::nullopt, also what a delegate that does not answer
  // gives) to keep the current one; asked again at the next check.
  virtual std::optional<std::string> onPushURLAuthenticationOverdue(TovaLivePusher* /*pusher*/) {
    return std::nullopt;
  }
};

class TovaLivePusherBGMDelegate {
 public:
  virtual ~TovaLivePusherBGMDelegate() = default;
  virtual void onStarted(TovaLivePusher* /*pusher*/) {}
  virtual void onStoped(TovaLivePusher* /*pusher*/) {}
  virtual void onPaused(TovaLivePusher* /*pusher*/) {}
  virtual void onResumed(TovaLivePusher* /*pusher*/) {}
  virtual void onCompleted(TovaLivePusher* /*pusher*/) {}
  virtual void onOpenFailed(TovaLivePusher* /*pusher*/) {}
  virtual void onDownloadTimeout(TovaLivePusher* /*pusher*/) {}
  virtual void onProgress(TovaLivePusher* /*pusher*/, int64_t /*progress*/,
                          int64_t /*duration*/) {}
};

// The application's texture filter, called on the render thread while it
// draws. onProcess answers the texture to draw instead of `texture`;
// std::nullopt (the default) keeps the received one.
class TovaLivePusherCustomFilterDelegate {
 public:
  virtual ~TovaLivePusherCustomFilterDelegate() = default;
  // `context` is the render's GL context.
  virtual void onCreate(TovaLivePusher* /*pusher*/, void* /*context*/) {}
  virtual std::optional<int> onProcess(TovaLivePusher* /*pusher*/, int /*texture*/,
                                       int /*textureWidth*/, int /*textureHeight*/,
                                       int64_t /*extra*/) {
    return std::nullopt;
  }
  virtual void onDestory(TovaLivePusher* /*pusher*/) {}
};

// The application's frame detector, called on the detect thread for each
// captured frame. onDetectorProcess answers the engine's 64-bit value;
// std::nullopt (the default) gives 0.
class TovaLivePusherCustomDetectorDelegate {
 public:
  virtual ~TovaLivePusherCustomDetectorDelegate() = default;
  virtual void onCreateDetector(TovaLivePusher* /*pusher*/) {}
  virtual std::optional<int64_t> onDetectorProcess(TovaLivePusher* /*pusher*/, int64_t /*data*/,
                                                   int /*w*/, int /*h*/, int /*rotation*/,
                                                   int /*format*/, int64_t /*extra*/) {
    return std::nullopt;
  }
  virtual void onDestoryDetector(TovaLivePusher* /*pusher*/) {}
};

// Snapshots arrive on global-queue threads, possibly out of order. The image
// is upright, RGBA with premultiplied alpha, over the render's own pixels:
// they stay valid as long as the image. A delegate that keeps the default
// body receives the pictures and drops them.
class TovaLivePusherSnapshotDelegate {
 public:
  virtual ~TovaLivePusherSnapshotDelegate() = default;
  virtual void onSnapshot(TovaLivePusher* /*pusher*/,
                          const std::shared_ptr<plat::Image>& /*image*/) {}
};

// Called on the audio capture thread for every 10 ms block with a sample
// valid only during the call (copy what you keep): return quickly, never
// block.
class TovaLivePusherAudioSampleDelegate {
 public:
  virtual ~TovaLivePusherAudioSampleDelegate() = default;
  virtual void onAudioSampleCallback(TovaLivePusher* /*pusher*/,
                                     const TovaLivePusherAudioDataSample& /*audioSample*/) {}
};
