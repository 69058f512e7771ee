#pragma once
// Custom video input (plugin id 9): turns the pictures the application
// supplies (memory planes, pixel buffers, GL textures) into raw video frames
// on the system clock and sends them on its link, usually to the render
// plugin. Keeps the sources it serves and measures the input frame rate.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/rtc_base/timestamp_aligner.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/utils/refusal_notices.h"

namespace avcore {

class CustomVideoPlugin : public CustomVideoPluginInterface {
 public:
  CustomVideoPlugin(MicroCoreHandler* owner, uint32_t id);
  ~CustomVideoPlugin() override;

  // One lynx::CustomVideoFrame, on the plugin's queue; 0.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // Run on the plugin's queue; the caller waits.
  int32_t InitReq(int32_t stream_id, const CustomVideoSourceConfig& config) override;
  int32_t UpdateResolution(int32_t stream_id, int32_t width, int32_t height) override;
  int32_t UnInitReq(int32_t stream_id) override;
  int32_t GetTextureId(int32_t stream_id) override;

  // Wall-clock µs the time stamps are aligned to; TimeNowUs when unset. For tests.
  void SetClockForTesting(std::function<int64_t()> now_us) { now_us_ = std::move(now_us); }
  // Read on the plugin's queue; for tests.
  int64_t MeasuredFps();
  bool HasSource(int32_t stream_id);
  CustomVideoSourceConfig SourceForTesting(int32_t stream_id);

 private:
  int32_t RunOnQueue(const rtc::Location& from, const std::function<int32_t()>& body);
  // The raw video frame of `in`, or null when it is dropped.
  std::shared_ptr<lynx::VideoFrame> MakeFrame(lynx::CustomVideoFrame& in, const CustomVideoSourceConfig& source,
                                              int64_t pts);
  // A packed copy of the top-left `width` x `height` of a raw picture.
  static std::shared_ptr<lynx::VideoFrame> CropRawPicture(const lynx::CustomVideoFrame& in,
                                                          const RawPictureLayout& layout, ImageFormat format,
                                                          int32_t width, int32_t height, int64_t pts);

  std::shared_ptr<PluginLinkInfo> link_;
  std::map<int32_t, CustomVideoSourceConfig> sources_;
  bool fps_started_ = false;
  int64_t fps_window_start_ = 0;
  int64_t fps_frames_ = 0;
  int64_t fps_ = 0;
  int64_t last_timestamp_ = 0;
  rtc::TimestampAligner aligner_;
  std::function<int64_t()> now_us_;
  // Refusals told since the stream was last registered or resized.
  RefusalNotices notices_;
};

}  // namespace avcore
