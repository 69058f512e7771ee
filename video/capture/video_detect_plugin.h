#pragma once
// Detect plugin (id 13): hands in-memory camera frames to the application's
// detector unless its queue has fallen behind, and forwards every frame it
// keeps to all its links.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/services/video_detect_plugin_interface.h"

namespace avcore {

class VideoDetectPlugin : public VideoDetectPluginInterface {
 public:
  // Frames waiting (the one in hand included) at which a frame is shed.
  static constexpr int kMaxBacklog = 6;

  VideoDetectPlugin(MicroCoreHandler* owner, uint32_t id);
  ~VideoDetectPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // Run on the plugin's queue; the caller waits.
  int32_t SetDetector(std::shared_ptr<ICustomDetector> detector, int32_t width,
                      int32_t height) override;
  int32_t ReleaseDetector() override;
  void SetResolution(int32_t width, int32_t height) override;

  // On the plugin's queue.
  int AddVideoFrame(std::shared_ptr<lynx::VideoFrame> frame);

  struct Geometry {
    float deleteX, deleteY, scaleX, scaleY;
  };
  // Read on the plugin's queue; for tests.
  Geometry GeometryForTesting();
  size_t LinkCountForTesting();

 private:
  // Runs `fn` on the plugin's queue and waits for it.
  void RunOnQueue(const std::function<void()>& fn);

  float deleteX_ = -1.0f;
  float deleteY_ = -1.0f;
  float scaleX_ = 0.0f;
  float scaleY_ = 0.0f;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;
  std::shared_ptr<ICustomDetector> detector_;
};

}  // namespace avcore
