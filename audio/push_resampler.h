#pragma once
// Sample-rate conversion of interleaved mono or stereo 10 ms frames.
#include <cstddef>
#include <cstdint>

namespace webrtc {

template <typename T>
class PushResampler {
 public:
  PushResampler();
  virtual ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // 0 when nothing changed or after a set-up; -1 for a rate below 1 or a
  // channel count other than 1 or 2 (nothing stored); -2 when a rate lies
  // outside 8000 to 192000 Hz (the values are stored).
  int InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz, size_t num_channels);

  // Converts `src_length` samples (all channels) and returns the number of
  // samples written: dst rate x src length / src rate, or a plain copy when
  // the rates are equal. Never writes beyond `dst_capacity`.
  int Resample(const T* src, size_t src_length, T* dst, size_t dst_capacity);

  // Number of set-ups made so far.
  int initializations() const { return initializations_; }

 private:
  int src_sample_rate_hz_ = 0;
  int dst_sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  int initializations_ = 0;
};

}  // namespace webrtc
