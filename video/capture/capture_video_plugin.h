#pragma once
// The media-graph source of camera video (plugin id 4): drives the camera
// through the camera interface and sends a copy of every camera frame to its
// links while started.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/media/video_frame_pool.h"
#include "foundation/services/capture_video_plugin_interface.h"
#include "video/capture/video_capture_interface.h"

namespace avcore {

enum CaptureStatus : int32_t {
  kCaptureUninit = 0,
  kCaptureInited = 1,
  kCaptureBeforeStart = 2,
  kCaptureStarted = 3,
  kCaptureBeforePause = 4,
  kCapturePaused = 5,
  kCaptureBeforeStop = 6,
  kCaptureStopped = 7,
  kCaptureBeforeDestroy = 8,
};
const char* CaptureStatusName(int32_t status);

inline constexpr int32_t kCaptureInvalidState = 0x10005001;
inline constexpr int32_t kCaptureOpenFailed = 0x10005003;
inline constexpr int32_t kCaptureClosed = 0x10005503;

class CaptureVideoContext {
 public:
  virtual ~CaptureVideoContext() = default;
  std::atomic<int32_t> status{kCaptureUninit};
  std::atomic<avbase::VideoCaptureInterface*> capture{nullptr};
  std::atomic<int64_t> windowStart{0};
  std::atomic<uint64_t> windowFrames{0};
  std::atomic<int32_t> captureFps{0};
  std::atomic<int64_t> lastFrameTime{0};
  std::atomic<int32_t> streamId{-1};
};

// Frame handed to the plugin through the data path.
struct CaptureVideoFrameDesc {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int32_t rotation = 0;
  ImageFormat format = I420;
  bool pixel_buffer = false;
};

class CaptureVideoPluginData : public PluginData {
 public:
  CaptureVideoPluginData() : PluginData(kPluginDataRawVideo) {}
  void* data = nullptr;  // malloc memory, or a plat::PixelBuffer* (one reference)
  uint32_t size = 0;
  int64_t timestamp_us = 0;
  std::shared_ptr<CaptureVideoFrameDesc> desc;
};

// Frame type of the camera interface -> ImageFormat, -1 when unsupported.
int32_t ConvertCaptureFrameType(int32_t type);
// The camera preset a requested size snaps to.
void SnapCaptureSize(int32_t width, int32_t height, int32_t* out_width, int32_t* out_height);

class CaptureVideoPlugin : public CaptureVideoPluginInterface,
                           public avbase::VideoCaptureInterface::VideoCaptureCallBack {
 public:
  using CaptureFactory = std::function<avbase::VideoCaptureInterface*(int type)>;

  CaptureVideoPlugin(MicroCoreHandler* owner, uint32_t id);
  // With another source of camera objects (tests).
  CaptureVideoPlugin(MicroCoreHandler* owner, uint32_t id, CaptureFactory factory);
  ~CaptureVideoPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  void OnFrame(avbase::VideoFrame* frame) override;
  void OnCaptureError(int code, int detail) override;

  int32_t CaptureInit(std::shared_ptr<CaptureInitReq> request) override;
  int32_t CaptureStart(uint64_t reserved, int64_t stream_id) override;
  int32_t CaptureStop() override;
  int32_t CapturePause() override;
  int32_t CaptureResume() override;
  int32_t CaptureDestory() override;
  bool IsPaused() override;
  int32_t GetCaptureFps() override;
  void SetFrameRate(int32_t fps) override;
  int64_t GetLastFrameTimeMs() override;
  int32_t SetCameraParam(const CameraParam& param) override;
  float GetCameraMaxZoom() override;
  float GetCameraExposure() override;
  float GetCameraMinExposure() override;
  float GetCameraMaxExposure() override;

  const std::shared_ptr<CaptureVideoContext>& context() const { return context_; }
  // Camera frames are copied into blocks of a pool; at most this many are
  // held downstream at once, and further frames are dropped until one comes
  // back, so that a lagging renderer holds a short backlog, not a growing one.
  static constexpr size_t kFramesInFlight = 6;
  const lynx::VideoFramePool& frame_pool() const { return frame_pool_; }
  // Where the pool's blocks come from (tests make it fail); malloc by default.
  void set_frame_allocator_for_testing(void* (*allocate)(size_t)) {
    frame_pool_.set_allocator_for_testing(allocate);
  }

 private:
  void CountFrame(int64_t t);
  void SendOpenFailed(uint32_t code);
  void SendToLinks(const std::shared_ptr<lynx::VideoFrame>& frame);
  float FloatGetter(float (avbase::VideoCaptureInterface::*getter)());

  std::shared_ptr<CaptureVideoContext> context_;
  std::mutex links_mu_;
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;
  CaptureFactory factory_;
  std::atomic<bool> error_reported_{false};
  lynx::VideoFramePool frame_pool_{kFramesInFlight, kFramesInFlight};
};

}  // namespace avcore
