#pragma once
// Bits-per-frame ladder that maps a bitrate to a picture size and back.
#include <cstdint>

namespace webrtc_qos {

class AdaptiveResolutionAndFramerate {
 public:
  // Returned by the stateful steps when the resolution stays as it is.
  static constexpr int32_t kNoChange = -1;
  static constexpr int kRows = 19;
  static constexpr int32_t kPixels[kRows] = {
      36864,  61440,  76800,  103680, 135424,  176640,  235520,  307200,  407040, 486400,
      522240, 691200, 949760, 1228800, 1459200, 1566720, 1920000, 2337280, 2764800};
  static constexpr uint32_t kBitsPerFrame[kRows] = {
      2000,  3000,  4000,  5300,  6000,  8000,  16500, 22000, 29000, 36000,
      38000, 50000, 64000, 72000, 75000, 80000, 87000, 94000, 100000};

  AdaptiveResolutionAndFramerate();
  virtual ~AdaptiveResolutionAndFramerate();
  AdaptiveResolutionAndFramerate(const AdaptiveResolutionAndFramerate&) = delete;
  AdaptiveResolutionAndFramerate& operator=(const AdaptiveResolutionAndFramerate&) = delete;

  void SetNormalUpFrameRate(uint32_t fps);
  void SetNormalDownFrameRate(uint32_t fps);
  void SetLowestResolution(int32_t pixels);
  // Clamped to 0 ... 1.
  void SetFrameRatio(float ratio);

  uint32_t normal_up_frame_rate() const { return normal_up_fps_; }
  uint32_t normal_down_frame_rate() const { return normal_down_fps_; }
  int32_t lowest_resolution() const { return lowest_resolution_; }
  float frame_ratio() const { return frame_ratio_; }

  // Coarse steps upward; kNoChange unless above `*last` and at least 4001 ms
  // after the last down step. Stores a change in `*last`.
  int32_t StepUpResolution(uint32_t bitrate_bps, int64_t now_ms, int32_t* last,
                           int64_t* last_down_ms) const;
  // Interpolated upward with the same hysteresis.
  int32_t InterpolatedUpResolution(uint32_t bitrate_bps, int64_t now_ms, int32_t* last,
                                   int64_t* last_down_ms) const;
  // Interpolated at the up frame rate, without state.
  int32_t InterpolatedResolution(uint32_t bitrate_bps) const;
  // Interpolated at the down frame rate; kNoChange unless below `*last`.
  // A change is stored in `*last` with `now_ms` as the last down time.
  int32_t DownResolution(uint32_t bitrate_bps, int64_t now_ms, int32_t* last,
                         int64_t* last_down_ms) const;

  // Bits per frame of the coarse step holding `pixels`.
  static uint32_t StepBitratePerFrame(int32_t pixels);
  // Interpolated bits per frame, scaled by the per-frame ratio switch.
  static uint32_t ResolutionToBitratePerFrame(int32_t pixels);
  static int32_t BitrateToResolution(uint32_t bitrate, uint32_t lower_bitrate,
                                     uint32_t upper_bitrate, int32_t lower_pixels,
                                     int32_t upper_pixels);

 private:
  int32_t UpHysteresis(int32_t result, int64_t now_ms, int32_t* last,
                       int64_t* last_down_ms) const;

  uint32_t normal_up_fps_ = 15;
  uint32_t normal_down_fps_ = 10;
  int32_t lowest_resolution_ = 16384;
  float frame_ratio_ = 1.0f;
};

}  // namespace webrtc_qos
