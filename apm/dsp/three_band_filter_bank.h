#pragma once
// Splits a 48 kHz frame into three bands of 16 kHz sampling with sparse FIR
// filters and a cosine modulation, and merges them back. Not a
// perfect-reconstruction bank: tones near the band edges come back
// attenuated and aliased.
#include <cstddef>
#include <memory>
#include <vector>

#include "apm/dsp/sparse_fir_filter.h"

namespace corvan_apm {

constexpr size_t kNumBands = 3;

// a / b, with a fatal check that b divides a.
size_t CheckedDivExact(size_t a, size_t b);

class ThreeBandFilterBank {
 public:
  explicit ThreeBandFilterBank(size_t length);
  ~ThreeBandFilterBank();
  ThreeBandFilterBank(const ThreeBandFilterBank&) = delete;
  ThreeBandFilterBank& operator=(const ThreeBandFilterBank&) = delete;

  // `in` holds `length` samples; each band receives length / 3.
  void Analysis(const float* in, size_t length, float* const* out);
  // Bands of `split_length` samples into 3 x split_length samples.
  void Synthesis(const float* const* in, size_t split_length, float* out);

 private:
  std::vector<float> in_buffer_;
  std::vector<float> out_buffer_;
  std::vector<std::unique_ptr<SparseFirFilter>> analysis_filters_;
  std::vector<std::unique_ptr<SparseFirFilter>> synthesis_filters_;
  float dct_modulation_[12][kNumBands];
};

}  // namespace corvan_apm
