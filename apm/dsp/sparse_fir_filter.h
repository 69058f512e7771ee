#pragma once
// Streaming FIR filter whose taps lie `sparsity` samples apart after a delay
// of `offset` samples, so a few taps can span a long stretch cheaply.
#include <cstddef>
#include <vector>

namespace corvan_apm {

class SparseFirFilter {
 public:
  // num_nonzero_coeffs >= 1 and sparsity >= 1 are fatal checks.
  SparseFirFilter(const float* nonzero_coeffs, size_t num_nonzero_coeffs, size_t sparsity,
                  size_t offset);
  SparseFirFilter(const SparseFirFilter&) = delete;
  SparseFirFilter& operator=(const SparseFirFilter&) = delete;

  // `in` and `out` are separate arrays of `length` samples. The history of
  // earlier blocks is kept, so blocks join without seams.
  void Filter(const float* in, size_t length, float* out);

 private:
  const size_t sparsity_;
  const size_t offset_;
  const std::vector<float> nonzero_coeffs_;
  std::vector<float> state_;  // the last sparsity x (taps - 1) + offset inputs
};

}  // namespace corvan_apm
