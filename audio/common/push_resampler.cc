/*
 * Converts blocks of samples between two sample rates. A set-up fixes the rates and the channel
 * count; after that a conversion takes one of three paths: a plain copy for equal rates, a direct
 * run for mono, or split, convert and interleave again for stereo. The resampler states live on
 * between calls, so consecutive blocks of one stream belong in order through the same object.
 * Requests that cannot be met end in one helper that writes silence and reports 0 samples.
 */
#include "audio/common/push_resampler.h"

#include <algorithm>
#include <cstring>

#include "audio/common/audio_resampler.h"
#include "foundation/rtc_base/logging.h"

namespace webrtc {
namespace {

// Room beyond the computed count: a main-stage batch may give one sample
// more than the integer ratio does for a length that is not whole batches.
size_t Slack(size_t src_frames) { return src_frames / 80 + 16; }

}  // namespace

template <typename T>
PushResampler<T>::PushResampler() {
  RTC_LOG(LS_INFO) << "[audio]::use modify resample.";
}

template <typename T>
PushResampler<T>::~PushResampler() {
  delete state0_;
  delete state1_;
}

template <typename T>
int PushResampler<T>::InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz,
                                         size_t num_channels) {
  if (src_sample_rate_hz == src_sample_rate_hz_ && dst_sample_rate_hz == dst_sample_rate_hz_ &&
      num_channels == num_channels_) {
    return usable_ ? 0 : -2;
  }
  if (src_sample_rate_hz < 1 || dst_sample_rate_hz < 1 || num_channels < 1 || num_channels > 2) {
    return -1;
  }
  src_sample_rate_hz_ = src_sample_rate_hz;
  dst_sample_rate_hz_ = dst_sample_rate_hz;
  num_channels_ = num_channels;
  // Cleared before the attempt, so that a refusal below leaves Resample writing silence and the
  // early return above repeats -2 for the same values.
  usable_ = false;
  ++initializations_;

  // New states drop the filter history of the old rates. state1_ goes back to null because mono
  // creates no second state and the destructor deletes both.
  delete state0_;
  state0_ = new AudioResamplerState();
  delete state1_;
  state1_ = nullptr;
  int r = AudioResampler_Init(state0_, src_sample_rate_hz, dst_sample_rate_hz);
  if (r == 0 && num_channels == 2) {
    const size_t src_frames = static_cast<size_t>(src_sample_rate_hz / 100);
    const size_t dst_frames = static_cast<size_t>(dst_sample_rate_hz / 100);
    // The stereo buffers are sized once, for 10 ms: 16000 to 48000 Hz gives 160 source frames and
    // 480 + 160 / 80 + 16 = 498 output places per channel. Mono grows its buffer in Resample
    // instead.
    src0_.assign(src_frames, 0);
    src1_.assign(src_frames, 0);
    dst0_.assign(dst_frames + Slack(src_frames), 0);
    dst1_.assign(dst_frames + Slack(src_frames), 0);
    state1_ = new AudioResamplerState();
    r = AudioResampler_Init(state1_, src_sample_rate_hz, dst_sample_rate_hz);
  }
  if (r != 0) {
    RTC_LOG(LS_VERBOSE) << "[audio]::wrong samplerate. src_sample_rate_hz = " << src_sample_rate_hz
                        << ", dst_sample_rate_hz = " << dst_sample_rate_hz;
    return -2;
  }
  usable_ = true;
  return 0;
}

template <typename T>
int PushResampler<T>::Refuse(T* dst, size_t count, size_t dst_capacity) {
  // The count may exceed the capacity, so the smaller of the two bounds the fill.
  const size_t n = std::min(count, dst_capacity);
  if (dst != nullptr && n > 0) std::memset(dst, 0, n * sizeof(T));
  return 0;
}

template <typename T>
int PushResampler<T>::Resample(const T* src, size_t src_length, T* dst, size_t dst_capacity) {
  if (!usable_ || src == nullptr || dst == nullptr) {
    // Before the first set-up there is no ratio to apply, and dividing by the stored zeros must be
    // avoided, so the source length serves as the count.
    size_t would_write = src_length;
    if (src_sample_rate_hz_ > 0 && dst_sample_rate_hz_ > 0 && num_channels_ > 0) {
      const size_t frames = src_length / num_channels_;
      would_write = num_channels_ * static_cast<size_t>(static_cast<int64_t>(dst_sample_rate_hz_) *
                                                        static_cast<int64_t>(frames) /
                                                        src_sample_rate_hz_);
    }
    return Refuse(dst, would_write, dst_capacity);
  }
  if (src_sample_rate_hz_ == dst_sample_rate_hz_) {
    if (src_length > dst_capacity) return Refuse(dst, src_length, dst_capacity);
    // memmove, unlike memcpy, also allows src and dst to overlap.
    if (src_length > 0) std::memmove(dst, src, src_length * sizeof(T));
    return static_cast<int>(src_length);
  }
  const int64_t src_rate = src_sample_rate_hz_;
  const int64_t dst_rate = dst_sample_rate_hz_;
  if (num_channels_ == 1) {
    // The division truncates: 100 samples from 44100 to 16000 Hz give 1600000 / 44100 = 36.
    const size_t out = static_cast<size_t>(dst_rate * static_cast<int64_t>(src_length) / src_rate);
    if (out > dst_capacity || src_length > static_cast<size_t>(INT32_MAX / 2)) {
      return Refuse(dst, out, dst_capacity);
    }
    const size_t room = out + Slack(src_length);
    // The conversion runs into dst0_ because it may produce a sample more than `out`; the caller's
    // buffer then gets exactly `out` samples.
    if (dst0_.size() < room) dst0_.assign(room, 0);
    if (AudioResampler_Process(state0_, dst0_.data(), src, static_cast<int32_t>(src_length)) != 0) {
      return Refuse(dst, out, dst_capacity);
    }
    std::memcpy(dst, dst0_.data(), out * sizeof(T));
    return static_cast<int>(out);
  }
  const size_t frames = src_length / 2;
  const size_t out = static_cast<size_t>(dst_rate * static_cast<int64_t>(frames) / src_rate);
  // src0_ holds 10 ms, so 161 frames at 16000 Hz are refused. The same limit keeps dst0_ and dst1_
  // large enough, as they were sized for that many frames.
  if (frames > src0_.size() || 2 * out > dst_capacity) return Refuse(dst, 2 * out, dst_capacity);
  for (size_t i = 0; i < frames; ++i) {
    src0_[i] = src[2 * i];
    src1_[i] = src[2 * i + 1];
  }
  const int32_t n = static_cast<int32_t>(frames);
  if (AudioResampler_Process(state0_, dst0_.data(), src0_.data(), n) != 0 ||
      AudioResampler_Process(state1_, dst1_.data(), src1_.data(), n) != 0) {
    return Refuse(dst, 2 * out, dst_capacity);
  }
  for (size_t i = 0; i < out; ++i) {
    dst[2 * i] = dst0_[i];
    dst[2 * i + 1] = dst1_[i];
  }
  return static_cast<int>(2 * out);
}

// The member definitions are in this .cc, so other sources can link only against the types
// instantiated here.
template class PushResampler<int16_t>;

}  // namespace webrtc
