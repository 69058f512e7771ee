#pragma once
// What the video source should deliver for one stream: target and maximum
// pixel count and frame rate, and one adaptation step on request.
#include <cstdint>
#include <string>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/dynamic_control/adaptive_resolution_and_framerate.h"
#include "realtime/dynamic_control/video_dynamic_encoder_config.h"

namespace webrtc_qos {

class VideoSourceProxy {
 public:
  // The control that owns the proxy.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Null until the owner has built its ladder.
    virtual AdaptiveResolutionAndFramerate* ladder() = 0;
    virtual uint32_t active_ssrc() const = 0;
    virtual std::string active_stream_label() const = 0;
  };

  struct SourceInfo {
    int32_t max_pixel_count = 0;
    int32_t target_pixel_count = 0;
    int32_t max_framerate_fps = 0;
    int32_t target_bitrate_bps = 0;
  };

  enum AdaptMode : int32_t { kDown = 0, kStepUp = 1, kInterpolatedUp = 2 };

  VideoSourceProxy(Owner* owner, const VideoDynamicEncoderConfig& config);
  ~VideoSourceProxy();
  VideoSourceProxy(const VideoSourceProxy&) = delete;
  VideoSourceProxy& operator=(const VideoSourceProxy&) = delete;

  void ResetSourceInfo();
  void SetEncoderConfig(const VideoDynamicEncoderConfig& config);
  // True in adapt modes 2 (camera) and 3 (not yet configured).
  bool QualityScalerWanted() const;
  SourceInfo GetSourceInfo() const;
  std::string Describe() const;

  void SetLastResolution(int32_t pixels);
  int32_t last_resolution() const { return last_resolution_; }
  int64_t last_down_time_ms() const { return last_down_time_ms_; }
  void SetMaxFramerate(int32_t fps);
  int32_t max_framerate() const { return max_framerate_fps_; }
  int32_t max_pixel_count() const { return max_pixel_count_; }
  void SetMaxResolution(int32_t pixels);
  void SetTargetBitrate(int32_t bps);
  int32_t adapt_mode() const { return adapt_mode_; }

  // One step for `bitrate_bps` (modes in AdaptMode); false, with nothing
  // changed, for a screen stream.
  bool AdaptResolutionAndFramerate(int32_t mode, uint32_t bitrate_bps);

 private:
  SourceInfo SourceInfoLocked() const;

  Owner* const owner_;
  rtc::CriticalSection crit_;
  VideoDynamicEncoderConfig config_;
  int32_t target_pixel_count_ = 0;
  int32_t max_pixel_count_ = 0;
  int32_t target_framerate_fps_ = 0;
  int32_t max_framerate_fps_ = 0;
  int32_t target_bitrate_bps_ = 0;
  int32_t adapt_mode_ = 3;
  int32_t last_resolution_ = 0;
  int64_t last_down_time_ms_ = 0;
  bool cont_up_ = true;
};

}  // namespace webrtc_qos
