/*
 * Turns a bitrate into a target pixel count and frame rate for one video stream. The setters store
 * the encoder configuration, the maxima and the last resolution; an adaptation step then asks the
 * owner's ladder for a resolution, caps it and divides the bitrate by the bits per frame.
 * GetSourceInfo hands out the stored targets. A reset clears the maxima, and both targets are
 * capped by them, so the maxima must be set again before the next step or it yields 0 pixels and 0
 * fps.
 */
#include "realtime/dynamic_control/video_source_proxy.h"

#include <algorithm>
#include <sstream>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

constexpr const char* kTag = "<ZIDU> ";
constexpr const char* kVdc = "[CC][VDC]";

// Pixel count that separates the two frame-rate floors of quality mode 0. The first switch wins
// when both are on: a 100000-pixel target lies above 76800 and gets 7 fps, but with only the
// second switch on it lies below 172800 and gets 5.
int32_t LowestModeZeroResolution() {
  const auto& sw = DoveZodeveZuzozi::qos_config;
  if (sw.enable_video_320_240_low_resolution.load()) return 76800;
  if (sw.enable_video_min_resolution.load()) return 172800;
  return 19200;
}

}  // namespace

VideoSourceProxy::VideoSourceProxy(Owner* owner, const VideoDynamicEncoderConfig& config)
    : owner_(owner), config_(config) {
  RTC_LOG(LS_INFO) << kTag << kVdc << "VideoSourceProxy::object=" << this;
}

VideoSourceProxy::~VideoSourceProxy() {
  RTC_LOG(LS_INFO) << kTag << kVdc << "~VideoSourceProxy::object=" << this;
}

// Keeps config_ and adapt_mode_. The zeroed target frame rate lets the next SetMaxFramerate seed
// it, and cont_up_ allows interpolation without history again.
void VideoSourceProxy::ResetSourceInfo() {
  rtc::CritScope lock(&crit_);
  target_pixel_count_ = 0;
  max_pixel_count_ = 0;
  target_framerate_fps_ = 0;
  max_framerate_fps_ = 0;
  target_bitrate_bps_ = 0;
  cont_up_ = true;
  last_resolution_ = 0;
  last_down_time_ms_ = 0;
}

// Any other content type keeps the previous adapt mode. The max_pixels of the configuration does
// not become the cap here; SetMaxResolution sets that.
void VideoSourceProxy::SetEncoderConfig(const VideoDynamicEncoderConfig& config) {
  rtc::CritScope lock(&crit_);
  config_ = config;
  if (config_.content_type == 1) {
    adapt_mode_ = 1;
  } else if (config_.content_type == 0) {
    adapt_mode_ = 2;
  }
}

bool VideoSourceProxy::QualityScalerWanted() const { return adapt_mode_ == 2 || adapt_mode_ == 3; }

// The caller must hold crit_.
VideoSourceProxy::SourceInfo VideoSourceProxy::SourceInfoLocked() const {
  SourceInfo info;
  info.max_pixel_count = max_pixel_count_;
  info.target_pixel_count = target_pixel_count_;
  info.target_bitrate_bps = target_bitrate_bps_;
  // This field carries the current target, not the configured maximum.
  info.max_framerate_fps = target_framerate_fps_;
  if (adapt_mode_ == 2) {
    // Raises only the reported value: a stored target of 2 is reported as 5 when the configured
    // maximum is 30, or as 3 when it is 3.
    info.max_framerate_fps = std::max(info.max_framerate_fps, std::min(config_.max_framerate, 5));
  }
  return info;
}

VideoSourceProxy::SourceInfo VideoSourceProxy::GetSourceInfo() const {
  rtc::CritScope lock(&crit_);
  return SourceInfoLocked();
}

std::string VideoSourceProxy::Describe() const {
  const SourceInfo info = GetSourceInfo();
  std::ostringstream os;
  os << " source info:: target_pixel_count=" << info.target_pixel_count
     << " ,max_pixel_count=" << info.max_pixel_count
     << " ,max_framerate_fps=" << info.max_framerate_fps
     << " ,target_bitrate_bps=" << info.target_bitrate_bps << " bps"
     << " ,stream_label " << (owner_ ? owner_->active_stream_label() : std::string())
     << " ,target_pixel_count_=" << target_pixel_count_ << " ,max_pixel_count_=" << max_pixel_count_
     << " ,target_framerate_fps_=" << target_framerate_fps_
     << " ,max_framerate_fps_=" << max_framerate_fps_
     << " ,target_bitrate_bps_=" << target_bitrate_bps_ << " bps";
  return os.str();
}

void VideoSourceProxy::SetLastResolution(int32_t pixels) {
  last_resolution_ = pixels;
  RTC_LOG(LS_INFO) << kTag << kVdc << " SetLastResolution :" << pixels
                   << ", ssrc=" << (owner_ ? owner_->active_ssrc() : 0u);
}

void VideoSourceProxy::SetMaxFramerate(int32_t fps) {
  max_framerate_fps_ = fps;
  // A camera target is seeded once from zero and then left to the adaptation steps. Those steps
  // refuse screen streams, so a screen target follows the maximum here.
  if (target_framerate_fps_ == 0 || config_.content_type == 1) target_framerate_fps_ = fps;
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " maxframerate=" << fps
                      << ", ssrc=" << (owner_ ? owner_->active_ssrc() : 0u);
}

void VideoSourceProxy::SetMaxResolution(int32_t pixels) {
  rtc::CritScope lock(&crit_);
  max_pixel_count_ = pixels;
  RTC_LOG(LS_INFO) << kTag << kVdc << " max_Resolution=" << pixels
                   << ", ssrc=" << (owner_ ? owner_->active_ssrc() : 0u);
}

void VideoSourceProxy::SetTargetBitrate(int32_t bps) {
  rtc::CritScope lock(&crit_);
  target_bitrate_bps_ = bps;
}

bool VideoSourceProxy::AdaptResolutionAndFramerate(int32_t mode, uint32_t bitrate_bps) {
  rtc::CritScope lock(&crit_);
  if (config_.content_type == 1) {
    RTC_LOG(LS_ERROR) << kTag << kVdc
                      << " only for realtime video. encoder_config_.content_type="
                      << config_.content_type;
    return false;
  }
  const int64_t now_ms = rtc::TimeMillis();
  AdaptiveResolutionAndFramerate* ladder = owner_ ? owner_->ladder() : nullptr;
  int32_t r = 0;
  if (ladder == nullptr) {
    // No ladder yet: keep the last resolution.
    r = AdaptiveResolutionAndFramerate::kNoChange;
  } else if (mode == kInterpolatedUp) {
    // Until the first down step after a reset the resolution follows the bitrate both ways;
    // afterwards the ladder also weighs the last resolution and the time of the last down step.
    r = cont_up_ ? ladder->InterpolatedResolution(bitrate_bps)
                 : ladder->InterpolatedUpResolution(bitrate_bps, now_ms, &last_resolution_,
                                                    &last_down_time_ms_);
  } else if (mode == kStepUp) {
    r = ladder->StepUpResolution(bitrate_bps, now_ms, &last_resolution_, &last_down_time_ms_);
  } else if (mode == kDown) {
    r = ladder->DownResolution(bitrate_bps, now_ms, &last_resolution_, &last_down_time_ms_);
    cont_up_ = false;
  }
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " adapt mode=" << mode << "\t bitrate_bps \t"
                      << bitrate_bps << " \t Resolution \t " << r << "\t bitrate_bps \t "
                      << bitrate_bps;

  const bool quality_mode_2 = DoveZodeveZuzozi::qos_config.video_quality_mode.load() == 2;
  int32_t taken = 0;
  // kNoChange is a marker, not a pixel count, so the last resolution replaces it before the cap.
  if (r == AdaptiveResolutionAndFramerate::kNoChange) {
    taken = quality_mode_2 ? max_pixel_count_ : last_resolution_;
    RTC_LOG(LS_VERBOSE) << kTag << " adapt rease 4 set  last_resolution_\t" << last_resolution_;
  } else {
    taken = quality_mode_2 ? max_pixel_count_ : r;
    RTC_LOG(LS_VERBOSE) << kTag << "adapt rease 9 set  Resolution\t" << r;
  }
  // Applied after the ladder has run, so last_resolution_ and last_down_time_ms_ can still move
  // while the target stays at the maximum.
  if (config_.resolution_mode == 1) taken = max_pixel_count_;
  const int32_t resolution = std::min(taken, max_pixel_count_);
  RTC_LOG(LS_VERBOSE) << kTag << kVdc
                      << "  RequestLowerAdaptResolutionAndFramerate---Resolution=" << resolution;

  const uint32_t per_frame = mode == kStepUp
                                 ? AdaptiveResolutionAndFramerate::StepBitratePerFrame(resolution)
                                 : AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(
                                       resolution);
  // Whole frames only: 150000 bps at 64000 bits per frame gives 2. The zero check prevents a
  // division by zero.
  int32_t fps = per_frame == 0 ? 0 : static_cast<int32_t>(bitrate_bps / per_frame);

  const int32_t quality_mode = DoveZodeveZuzozi::qos_config.video_quality_mode.load();
  if (quality_mode == 1 || quality_mode == 2) {
    fps = std::max(fps, resolution >= 307201 ? 5 : 2);
  } else if (quality_mode == 0) {
    fps = std::max(fps, resolution > LowestModeZeroResolution() ? 7 : 5);
  }
  // The maximum comes after the floor and wins: a floor of 7 with a maximum of 5 gives 5.
  target_framerate_fps_ = std::min(fps, max_framerate_fps_);
  target_pixel_count_ = resolution;
  RTC_LOG(LS_INFO) << kTag << kVdc << " AdaptResolutionAndFramerate:: mode=" << mode
                   << ", br=" << bitrate_bps << ", frame_br=" << per_frame
                   << ", tar_fps=" << target_framerate_fps_ << ", tar_pixl=" << target_pixel_count_
                   << ", max_fps=" << max_framerate_fps_ << ", max_pixl=" << max_pixel_count_
                   << ", cont_up=" << cont_up_
                   << ", ssrc=" << (owner_ ? owner_->active_ssrc() : 0u);
  return true;
}

}  // namespace webrtc_qos
