/*
 * Convolves a stream with a few widely spaced taps, block by block. The constructor copies the
 * taps and sizes a zeroed history just long enough for the furthest tap. Filter computes the first
 * outputs from both history and block, the rest from the block alone, and finally saves the newest
 * inputs for the next call.
 */
#include "apm/dsp/sparse_fir_filter.h"

#include <cstddef>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace corvan_apm {

SparseFirFilter::SparseFirFilter(const float* nonzero_coeffs, size_t num_nonzero_coeffs,
                                 size_t sparsity, size_t offset)
    : sparsity_(sparsity),
      offset_(offset),
      nonzero_coeffs_(nonzero_coeffs, nonzero_coeffs + num_nonzero_coeffs) {
  // Unsigned sizes against 1, reported as the checks of the comparison
  // macros would report them.
  if (num_nonzero_coeffs < 1) {
    RTC_FATAL() << "Check failed: num_nonzero_coeffs >= 1 (" << num_nonzero_coeffs << " vs. 1)";
  }
  if (sparsity < 1) RTC_FATAL() << "Check failed: sparsity >= 1 (" << sparsity << " vs. 1)";
  // Runs after the checks, because num_nonzero_coeffs - 1 would wrap around for 0.
  state_.assign(sparsity_ * (num_nonzero_coeffs - 1) + offset_, 0.0f);
}

void SparseFirFilter::Filter(const float* in, size_t length, float* out) {
  const size_t taps = nonzero_coeffs_.size();
  const size_t history = state_.size();
  // Outputs whose taps reach back into the samples before the block.
  const size_t head = length < history ? length : history;
  for (size_t i = 0; i < head; ++i) {
    float sum = 0.0f;
    size_t j = 0;
    // The bound is tested before the subtraction, as an unsigned index would wrap below zero.
    for (; j < taps && i >= j * sparsity_ + offset_; ++j) {
      sum += nonzero_coeffs_[j] * in[i - j * sparsity_ - offset_];
    }
    for (; j < taps; ++j) {
      // Index of the input j x sparsity + offset samples back. With 2 taps, sparsity 4 and offset
      // 2, output 0 reads state_[4] and state_[0], the inputs 2 and 6 samples ago.
      sum += nonzero_coeffs_[j] * state_[i + (taps - j - 1) * sparsity_];
    }
    out[i] = sum;
  }
  // The rest read the block only; same order of terms.
  const float* coeffs = nonzero_coeffs_.data();
  for (size_t i = head; i < length; ++i) {
    const float* x = in + i - offset_;
    float sum = 0.0f;
    for (size_t j = 0; j < taps; ++j) sum += coeffs[j] * x[-static_cast<ptrdiff_t>(j * sparsity_)];
    out[i] = sum;
  }
  if (history == 0) return;
  if (length >= history) {
    std::memcpy(state_.data(), in + length - history, history * sizeof(float));
  } else {
    // A block shorter than the history shifts it: with 6 kept and 4 new samples, the last two move
    // to the front and the block fills slots 2..5.
    std::memmove(state_.data(), state_.data() + length, (history - length) * sizeof(float));
    std::memcpy(state_.data() + history - length, in, length * sizeof(float));
  }
}

}  // namespace corvan_apm
