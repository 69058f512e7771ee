/*
 * Converts blocks of interleaved 16-bit audio between sample rates by linear interpolation.
 * InitializeIfNeeded stores the rates and channel count that Resample then works with, so it comes
 * first. No samples are kept between calls: each block is converted on its own.
 */
#include "audio/push_resampler.h"

#include <algorithm>
#include <cstring>

#include "foundation/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr int kMinRateHz = 8000;
constexpr int kMaxRateHz = 192000;

// Interim conversion until the multi-stage resampler lands: linear
// interpolation of one channel of an interleaved block, `out_frames` outputs.
void InterpolateChannel(const int16_t* src, size_t src_frames, size_t stride, int16_t* dst,
                        size_t out_frames, int64_t src_rate, int64_t dst_rate) {
  // Without this, `src_frames - 1` below would wrap around for an empty block.
  if (src_frames == 0) return;
  for (size_t i = 0; i < out_frames; ++i) {
    const int64_t num = static_cast<int64_t>(i) * src_rate;
    // Output i lies at i * src_rate / dst_rate in the input. From 16000 to 48000 Hz, i = 4 gives
    // 64000: k = 1 and frac = 16000, a third of the way from sample 1 to sample 2.
    const size_t k = static_cast<size_t>(num / dst_rate);
    const int64_t frac = num % dst_rate;
    const int64_t s0 = src[std::min(k, src_frames - 1) * stride];
    // Past the last input frame the last sample is held, as there is no next block to look into.
    const int64_t s1 = src[std::min(k + 1, src_frames - 1) * stride];
    dst[i * stride] = static_cast<int16_t>(s0 + (s1 - s0) * frac / dst_rate);
  }
}

}  // namespace

template <typename T>
PushResampler<T>::PushResampler() {
  RTC_LOG(LS_INFO) << "[audio]::use modify resample.";
}

template <typename T>
PushResampler<T>::~PushResampler() = default;

template <typename T>
int PushResampler<T>::InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz,
                                         size_t num_channels) {
  if (src_sample_rate_hz == src_sample_rate_hz_ && dst_sample_rate_hz == dst_sample_rate_hz_ &&
      num_channels == num_channels_) {
    return 0;
  }
  if (src_sample_rate_hz < 1 || dst_sample_rate_hz < 1 || num_channels < 1 || num_channels > 2) {
    return -1;
  }
  src_sample_rate_hz_ = src_sample_rate_hz;
  dst_sample_rate_hz_ = dst_sample_rate_hz;
  num_channels_ = num_channels;
  ++initializations_;
  if (src_sample_rate_hz < kMinRateHz || src_sample_rate_hz > kMaxRateHz ||
      dst_sample_rate_hz < kMinRateHz || dst_sample_rate_hz > kMaxRateHz) {
    RTC_LOG(LS_VERBOSE) << "[audio]::wrong samplerate. src_sample_rate_hz = " << src_sample_rate_hz
                        << ", dst_sample_rate_hz = " << dst_sample_rate_hz;
    return -2;
  }
  return 0;
}

template <typename T>
int PushResampler<T>::Resample(const T* src, size_t src_length, T* dst, size_t dst_capacity) {
  if (src_sample_rate_hz_ == dst_sample_rate_hz_) {
    const size_t n = std::min(src_length, dst_capacity);
    // Skips memcpy for an empty block, whose pointers may be null.
    if (n > 0) std::memcpy(dst, src, n * sizeof(T));
    return static_cast<int>(n);
  }
  if (src_sample_rate_hz_ < 1 || dst_sample_rate_hz_ < 1 || num_channels_ == 0) return 0;
  const size_t channels = num_channels_;
  const size_t src_frames = src_length / channels;
  size_t out_frames = static_cast<size_t>(static_cast<int64_t>(dst_sample_rate_hz_) *
                                          static_cast<int64_t>(src_frames) / src_sample_rate_hz_);
  // Limits whole frames, so a stereo pair is never split: room for 101 samples gives 50 frames.
  out_frames = std::min(out_frames, dst_capacity / channels);
  for (size_t c = 0; c < channels; ++c) {
    InterpolateChannel(src + c, src_frames, channels, dst + c, out_frames, src_sample_rate_hz_,
                       dst_sample_rate_hz_);
  }
  return static_cast<int>(out_frames * channels);
}

// The template bodies are in this source file, so other sample types would not link without their
// own line here.
template class PushResampler<int16_t>;

}  // namespace webrtc
