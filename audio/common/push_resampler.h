#pragma once
// Sample-rate conversion of interleaved mono or stereo 10 ms frames, one
// fixed-point resampler state per channel.
#include <cstddef>
#include <cstdint>
#include <vector>

struct AudioResamplerState;

namespace webrtc {

template <typename T>
class PushResampler {
 public:
  PushResampler();
  virtual ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // 0 when nothing changed or after a set-up; -1 for a rate below 1 or a
  // channel count other than 1 or 2 (nothing stored); -2 when the resampler
  // refuses the rates (the values are stored and the resampler stays
  // unusable, also for repeated calls with the same values).
  int InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz, size_t num_channels);

  // Converts `src_length` samples (all channels) and returns the number of
  // samples written: dst rate x frames / src rate per channel, or a copy when
  // the rates are equal. Returns 0 and zero-fills what it would have written
  // (within `dst_capacity`) when the resampler is not usable, a stereo source
  // exceeds 10 ms, or the result would not fit in `dst_capacity`.
  int Resample(const T* src, size_t src_length, T* dst, size_t dst_capacity);

  // Number of set-ups made so far.
  int initializations() const { return initializations_; }

 private:
  int Refuse(T* dst, size_t count, size_t dst_capacity);

  AudioResamplerState* state0_ = nullptr;
  AudioResamplerState* state1_ = nullptr;
  int src_sample_rate_hz_ = 0;
  int dst_sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  std::vector<T> src0_;
  std::vector<T> src1_;
  std::vector<T> dst0_;
  std::vector<T> dst1_;
  bool usable_ = false;
  int initializations_ = 0;
};

}  // namespace webrtc
