/*
 * Splits a full-band block into equally long decimated bands and merges such bands back, using one
 * lowpass prototype and a cosine modulation. Analysis sorts the input into polyphase components,
 * filters each with sparse filters and spreads every result over the bands; Synthesis runs the
 * same steps in reverse order. The two directions have separate filters with their own history, so
 * each stream must be fed in order, block after block. The two work buffers are shared, so calls
 * on one object must not overlap.
 */
#include "apm/dsp/three_band_filter_bank.h"

#include <cmath>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace corvan_apm {
namespace {

constexpr size_t kSparsity = 4;
constexpr size_t kNumCoeffs = 4;

// Row k, column t is tap k + 12 t of a 48-tap prototype. The prototype is symmetric, so row 11 - k
// is row k reversed.
constexpr float kLowpassCoeffs[kNumBands * kSparsity][kNumCoeffs] = {
    {-0.00047749f, -0.00496888f, +0.16547118f, +0.00425496f},
    {-0.00173287f, -0.01585778f, +0.14989004f, +0.00994113f},
    {-0.00304815f, -0.02536082f, +0.12154542f, +0.01157993f},
    {-0.00383509f, -0.02982767f, +0.08543175f, +0.00983212f},
    {-0.00346946f, -0.02587886f, +0.04760441f, +0.00607594f},
    {-0.00154717f, -0.01136076f, +0.01387458f, +0.00186353f},
    {+0.00186353f, +0.01387458f, -0.01136076f, -0.00154717f},
    {+0.00607594f, +0.04760441f, -0.02587886f, -0.00346946f},
    {+0.00983212f, +0.08543175f, -0.02982767f, -0.00383509f},
    {+0.01157993f, +0.12154542f, -0.02536082f, -0.00304815f},
    {+0.00994113f, +0.14989004f, -0.01585778f, -0.00173287f},
    {+0.00425496f, +0.16547118f, -0.00496888f, -0.00047749f}};

}  // namespace

// A length that does not divide evenly is fatal, since the leftover samples would have no place in
// the bands: 480 gives 160, while 481 stops.
size_t CheckedDivExact(size_t a, size_t b) {
  RTC_CHECK_EQ(a % b, 0u);
  return a / b;
}

// Members are initialised in declaration order, so in_buffer_ has to be declared ahead of
// out_buffer_, which takes its size from it.
ThreeBandFilterBank::ThreeBandFilterBank(size_t length)
    : in_buffer_(CheckedDivExact(length, kNumBands)), out_buffer_(in_buffer_.size()) {
  // Filter k = i + 3 j for band i and sparsity index j, delayed by j.
  for (size_t j = 0; j < kSparsity; ++j) {
    for (size_t i = 0; i < kNumBands; ++i) {
      const float* row = kLowpassCoeffs[i + kNumBands * j];
      analysis_filters_.push_back(std::make_unique<SparseFirFilter>(row, kNumCoeffs, kSparsity, j));
      synthesis_filters_.push_back(
          std::make_unique<SparseFirFilter>(row, kNumCoeffs, kSparsity, j));
    }
  }
  for (size_t k = 0; k < kNumBands * kSparsity; ++k) {
    for (size_t m = 0; m < kNumBands; ++m) {
      // The cosine repeats every 12 samples, the spacing of the taps within a row, so one factor
      // per row and band is enough. For k = 0 it is 2 in each band; for k = 6 and band 0 it is 2
      // cos(pi) = -2.
      dct_modulation_[k][m] =
          static_cast<float>(2.0 * std::cos(2.0 * M_PI * static_cast<double>(k) *
                                            (2.0 * static_cast<double>(m) + 1.0) /
                                            static_cast<double>(kNumBands * kSparsity)));
    }
  }
}

ThreeBandFilterBank::~ThreeBandFilterBank() = default;

void ThreeBandFilterBank::Analysis(const float* in, size_t length, float* const* out) {
  RTC_CHECK_EQ(in_buffer_.size(), corvan_apm::CheckedDivExact(length, kNumBands));
  const size_t split = in_buffer_.size();
  // The bands are built up by addition over all the filters, so they must start at zero. This
  // happens before `in` is read, so the outputs must not overlap it.
  for (size_t m = 0; m < kNumBands; ++m) std::memset(out[m], 0, split * sizeof(float));
  for (size_t i = 0; i < kNumBands; ++i) {
    // Component i is the input delayed by i samples: of the first triple, i = 0 takes in[2] and i
    // = 2 takes in[0].
    for (size_t n = 0; n < split; ++n) in_buffer_[n] = in[kNumBands * n + kNumBands - 1 - i];
    for (size_t j = 0; j < kSparsity; ++j) {
      const size_t k = i + kNumBands * j;
      // Each filter runs once per block. Another call would push the same samples into its history
      // a second time.
      analysis_filters_[k]->Filter(in_buffer_.data(), split, out_buffer_.data());
      for (size_t m = 0; m < kNumBands; ++m) {
        const float mod = dct_modulation_[k][m];
        for (size_t n = 0; n < split; ++n) out[m][n] += mod * out_buffer_[n];
      }
    }
  }
}

void ThreeBandFilterBank::Synthesis(const float* const* in, size_t split_length, float* out) {
  RTC_CHECK_EQ(in_buffer_.size(), split_length);
  std::memset(out, 0, kNumBands * split_length * sizeof(float));
  for (size_t i = 0; i < kNumBands; ++i) {
    for (size_t j = 0; j < kSparsity; ++j) {
      const size_t k = i + kNumBands * j;
      for (size_t n = 0; n < split_length; ++n) {
        float sum = 0.0f;
        // Folds the bands into one signal per filter with the same factors that Analysis used to
        // spread them.
        for (size_t m = 0; m < kNumBands; ++m) sum += dct_modulation_[k][m] * in[m][n];
        in_buffer_[n] = sum;
      }
      synthesis_filters_[k]->Filter(in_buffer_.data(), split_length, out_buffer_.data());
      for (size_t n = 0; n < split_length; ++n) {
        // Each component fills every third output sample. The factor kNumBands makes up for the
        // level lost by the gaps between them.
        out[kNumBands * n + i] += kNumBands * out_buffer_[n];
      }
    }
  }
}

}  // namespace corvan_apm
