/*
 * Converts between bitrate and picture size by way of bits per frame: a bitrate spread over a
 * second's frames picks a size, and a size gives back the bits one frame needs. Sizes come from
 * the coarse kSteps table or from interpolation between the kPixels and kBitsPerFrame rows, and
 * are then raised to lowest_resolution_. The up and down methods are const and keep no history;
 * the caller holds `last` and `last_down_ms`. A down step writes the time that up steps wait on,
 * so both directions must be given the same two variables.
 */
#include "realtime/dynamic_control/adaptive_resolution_and_framerate.h"

#include <algorithm>
#include <cstdint>

#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

constexpr const char* kTag = "<ZIDU> ";
constexpr const char* kVdc = "[CC][VDC]";
// Equals the last row of both kPixels and kSteps and is the answer for a bitrate above the rows
// compared, so the three have to change together.
constexpr int32_t kTopPixels = 2764800;
// Lies below the first kPixels row, so interpolated sizes jump from 20480 to 36864 or more as soon
// as the bitrate passes 2000 bits per frame.
constexpr int32_t kBottomPixels = 20480;
// A gap of exactly 4000 ms still holds an up step back; 4001 lets it through.
constexpr int64_t kUpHoldMs = 4001;

// Rows must ascend in size, because both lookups take the first match. StepBitratePerFrame returns
// bits_per_frame, StepUpResolution compares coefficient. Each compared coefficient repeats the
// next row's bits_per_frame, so a change to one needs the same change to the other.
struct Step {
  int32_t pixels;
  uint32_t bits_per_frame;
  uint32_t coefficient;
};
// The last step's coefficient is never compared: it is the fallback.
constexpr Step kSteps[] = {
    {20480, 1000, 5000},      {76800, 5000, 8000},      {176640, 8000, 11000},
    {307200, 11000, 15000},   {407040, 15000, 18000},   {486400, 18000, 22000},
    {522240, 22000, 25000},   {691200, 25000, 32000},   {949760, 32000, 36000},
    {1228800, 36000, 38000},  {1459200, 38000, 40000},  {1566720, 40000, 44000},
    {1920000, 44000, 47000},  {2337280, 47000, 50000},  {2764800, 50000, 0},
};
constexpr int kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

}  // namespace

AdaptiveResolutionAndFramerate::AdaptiveResolutionAndFramerate() {
  RTC_LOG(LS_INFO) << kTag << kVdc << " AdaptiveResolutionAndFramerate object " << this;
}

AdaptiveResolutionAndFramerate::~AdaptiveResolutionAndFramerate() {
  RTC_LOG(LS_INFO) << kTag << kVdc << "~AdaptiveResolutionAndFramerate() object " << this;
}

void AdaptiveResolutionAndFramerate::SetNormalUpFrameRate(uint32_t fps) {
  normal_up_fps_ = fps;
  RTC_LOG(LS_INFO) << kTag << kVdc << " SetNormalUpFrameRate " << fps << " object " << this;
}

// Used by DownResolution alone; frame_ratio_ does not scale it. With the defaults of 15 up and 10
// down, 300000 bps interpolates to 281134 pixels upward but 418377 downward, so an interpolated up
// step at the same bitrate does not undo a down step.
void AdaptiveResolutionAndFramerate::SetNormalDownFrameRate(uint32_t fps) {
  normal_down_fps_ = fps;
  RTC_LOG(LS_INFO) << kTag << kVdc << " SetNormalDownFrameRate " << fps << " object " << this;
}

void AdaptiveResolutionAndFramerate::SetLowestResolution(int32_t pixels) {
  lowest_resolution_ = pixels;
  RTC_LOG(LS_INFO) << kTag << kVdc << " SetLowestResolution " << pixels << " object " << this;
}

void AdaptiveResolutionAndFramerate::SetFrameRatio(float ratio) {
  // NaN fails both comparisons and is stored as 0.
  float stored = ratio > 1.0f ? 1.0f : (ratio >= 0.0f ? ratio : 0.0f);
  frame_ratio_ = stored;
  RTC_LOG(LS_INFO) << kTag << kVdc << " SetFrameRatio " << ratio << " frame_ratio_ " << stored
                   << " object " << this;
}

// Shared gate of both up forms. It only reads `*last_down_ms`, and a refused step leaves `*last`
// alone, so the same request can succeed later once the hold has run out.
int32_t AdaptiveResolutionAndFramerate::UpHysteresis(int32_t result, int64_t now_ms,
                                                     int32_t* last,
                                                     int64_t* last_down_ms) const {
  if (result <= *last || now_ms - *last_down_ms < kUpHoldMs) return kNoChange;
  *last = result;
  return result;
}

int32_t AdaptiveResolutionAndFramerate::StepUpResolution(uint32_t bitrate_bps, int64_t now_ms,
                                                         int32_t* last,
                                                         int64_t* last_down_ms) const {
  int32_t chosen = kTopPixels;
  for (int i = 0; i + 1 < kStepCount; ++i) {
    // At 15 fps and ratio 1, 600000 bps needs a coefficient of 40000 or more, which the 1459200
    // row meets exactly. The largest compared budget is 50000 * 15 = 750000; a higher bitrate
    // keeps the top size.
    float budget = static_cast<float>(normal_up_fps_ * kSteps[i].coefficient) * frame_ratio_;
    if (budget >= static_cast<float>(bitrate_bps)) {
      chosen = kSteps[i].pixels;
      break;
    }
  }
  return UpHysteresis(std::max(chosen, lowest_resolution_), now_ms, last, last_down_ms);
}

int32_t AdaptiveResolutionAndFramerate::InterpolatedResolution(uint32_t bitrate_bps) const {
  // The effective frame rate may be fractional: 15 fps at ratio 0.5 is 7.5. At ratio 0 a bitrate
  // of 0 gives the bottom size and a higher one matches no row and gives the top.
  const float f = static_cast<float>(normal_up_fps_) * frame_ratio_;
  const float bitrate = static_cast<float>(bitrate_bps);
  int32_t resolution = kTopPixels;
  if (bitrate <= 2000.0f * f) {
    resolution = kBottomPixels;
  } else {
    for (int i = 0; i + 1 < kRows; ++i) {
      if (static_cast<float>(kBitsPerFrame[i + 1]) * f >= bitrate) {
        resolution = BitrateToResolution(
            bitrate_bps, static_cast<uint32_t>(static_cast<float>(kBitsPerFrame[i]) * f),
            static_cast<uint32_t>(static_cast<float>(kBitsPerFrame[i + 1]) * f), kPixels[i],
            kPixels[i + 1]);
        // A tiny frame rate can truncate both bounds to the same integer, which
        // BitrateToResolution reports as 0.
        if (resolution == 0) resolution = kTopPixels;
        break;
      }
    }
  }
  return std::max(resolution, lowest_resolution_);
}

int32_t AdaptiveResolutionAndFramerate::InterpolatedUpResolution(uint32_t bitrate_bps,
                                                                 int64_t now_ms, int32_t* last,
                                                                 int64_t* last_down_ms) const {
  return UpHysteresis(InterpolatedResolution(bitrate_bps), now_ms, last, last_down_ms);
}

// The frame rate and the row bounds are whole numbers here, unlike the upward form. On a change it
// restarts the hold that UpHysteresis checks; without one, neither `*last` nor `*last_down_ms` is
// touched.
int32_t AdaptiveResolutionAndFramerate::DownResolution(uint32_t bitrate_bps, int64_t now_ms,
                                                       int32_t* last,
                                                       int64_t* last_down_ms) const {
  const uint32_t d = normal_down_fps_;
  int32_t resolution = kTopPixels;
  if (d * 2000u >= bitrate_bps) {
    resolution = kBottomPixels;
  } else {
    for (int i = 0; i + 1 < kRows; ++i) {
      // Row i is reached only after its own product proved smaller than the bitrate, so the
      // bitrate lies between the two bounds. For 300000 bps at 10 fps they are 290000 and 360000:
      // a seventh of the way from 407040 to 486400 is 418377.
      if (kBitsPerFrame[i + 1] * d >= bitrate_bps) {
        resolution = BitrateToResolution(bitrate_bps, d * kBitsPerFrame[i],
                                         d * kBitsPerFrame[i + 1], kPixels[i], kPixels[i + 1]);
        if (resolution == 0) resolution = kTopPixels;
        break;
      }
    }
  }
  // The floor comes before the comparison, so a `*last` already at or below lowest_resolution_
  // gets no further down step.
  resolution = std::max(resolution, lowest_resolution_);
  if (resolution >= *last) return kNoChange;
  *last_down_ms = now_ms;
  *last = resolution;
  return resolution;
}

uint32_t AdaptiveResolutionAndFramerate::StepBitratePerFrame(int32_t pixels) {
  for (const Step& step : kSteps) {
    if (pixels <= step.pixels) return step.bits_per_frame;
  }
  return kSteps[kStepCount - 1].bits_per_frame;
}

// Inverse lookup at one frame. Sizes up to 36864 or above the top row return fixed values, and the
// ratio switch does not scale those.
uint32_t AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(int32_t pixels) {
  if (pixels < 36865) return 2000;
  int row = -1;
  for (int i = 0; i + 1 < kRows; ++i) {
    if (kPixels[i + 1] >= pixels) {
      row = i;
      break;
    }
  }
  if (row < 0) return 100000;
  const int32_t lower_pixels = kPixels[row];
  const int32_t upper_pixels = kPixels[row + 1];
  const uint32_t lower_bits = kBitsPerFrame[row];
  const uint32_t upper_bits = kBitsPerFrame[row + 1];
  const double ratio = static_cast<double>(pixels - lower_pixels) /
                       static_cast<double>(upper_pixels - lower_pixels);
  // 271360 pixels is halfway between 235520 and 307200, so the result is halfway between 16500 and
  // 22000: 19250.
  uint32_t value = static_cast<uint32_t>(static_cast<double>(upper_bits - lower_bits) * ratio +
                                         static_cast<double>(lower_bits));
  RTC_LOG(LS_INFO) << kTag << kVdc << " ResolutionToBitratePerFrame "
                   << " in_pixel_count " << pixels << " in_lower_pixels " << lower_pixels
                   << " in_upper_pixels " << upper_pixels << " in_lower_bitrate " << lower_bits
                   << " in_upper_bitrate " << upper_bits << " out_ratio " << ratio
                   << " out_up_pixels " << (pixels - lower_pixels) << " out_down_pixels "
                   << (upper_pixels - lower_pixels) << " out_up_bitrate "
                   << (upper_bits - lower_bits) << " out_lower_bitrate " << lower_bits
                   << " out_bitrate_perframe " << value;
  // Switch values outside 1 to 7 leave the interpolated value as it is.
  double factor = 1.0;
  switch (DoveZodeveZuzozi::qos_config.enable_video_birate_perframe_ratio.load()) {
    case 1: factor = 0.8; break;
    case 2: factor = 0.7; break;
    case 3: factor = 0.5; break;
    case 4: factor = 1.2; break;
    case 5: factor = 1.3; break;
    case 6: factor = 1.5; break;
    case 7: factor = 1.6; break;
    default: return value;
  }
  return static_cast<uint32_t>(static_cast<double>(value) * factor);
}

// Linear interpolation, truncated toward zero: 15 between 10 and 20 maps 100 ... 200 to 150. The
// lookups above choose the bounds so that the bitrate falls between them.
int32_t AdaptiveResolutionAndFramerate::BitrateToResolution(uint32_t bitrate,
                                                            uint32_t lower_bitrate,
                                                            uint32_t upper_bitrate,
                                                            int32_t lower_pixels,
                                                            int32_t upper_pixels) {
  // Unsigned, so a bitrate below the lower bound wraps to a huge difference; the clamp further
  // down turns that into a limit of int32_t.
  const uint32_t up_bitrate = bitrate - lower_bitrate;
  const uint32_t down_bitrate = upper_bitrate - lower_bitrate;
  // Equal bounds have no span to interpolate over; 0 makes the callers take the top size.
  if (down_bitrate == 0) return 0;
  const double ratio = static_cast<double>(up_bitrate) / static_cast<double>(down_bitrate);
  double value =
      static_cast<double>(upper_pixels - lower_pixels) * ratio + static_cast<double>(lower_pixels);
  // A bitrate outside the bounds must not overflow the conversion.
  value = std::clamp(value, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
  const int32_t result = static_cast<int32_t>(value);
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " BitrateToResolution "
                      << " in_bitrate_bps " << bitrate << " in_lower_bitrate " << lower_bitrate
                      << " in_upper_bitrate " << upper_bitrate << " in_lower_pixels "
                      << lower_pixels << " in_upper_pixels " << upper_pixels << " out_radio "
                      << ratio << " out_up_bitrate " << up_bitrate << " out_down_bitrate "
                      << down_bitrate << " out_up_pixels " << (upper_pixels - lower_pixels)
                      << " out_resolution " << result;
  return result;
}

}  // namespace webrtc_qos
