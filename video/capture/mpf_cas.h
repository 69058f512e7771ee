#pragma once
// Contrast-adaptive sharpening of an 8-bit plane: a 3x3 filter whose weight
// falls where the neighbourhood already has contrast.
#include <cstdint>
#include <cstdlib>

#include "video/capture/mpf_pal.h"

namespace mpf {

// source, source stride, destination, destination stride, width, height,
// strength, first row, end row (exclusive); returns 0.
using CasKernel = int (*)(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height, float strength,
                          int32_t first_row, int32_t end_row);

// Edges replicated, every pixel filtered.
int cas_kernel(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, float strength, int32_t first_row, int32_t end_row);
// 16 and 64 pixels a step; a border of two pixels is copied unfiltered. Only
// built on x86-64; call them only when the processor has the unit.
int cas_kernel_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height, float strength, int32_t first_row,
                    int32_t end_row);
int cas_kernel_avx512(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t width, int32_t height, float strength, int32_t first_row,
                      int32_t end_row);
// Whether the vector kernels were built into this library.
bool cas_vector_kernels_built();

class Cas {
 public:
  Cas(int threads, float strength);
  ~Cas();
  Cas(const Cas&) = delete;
  Cas& operator=(const Cas&) = delete;

  // 0 done, 1 refused arguments, 3 copy buffer not allocated.
  int process_luma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                   int32_t width, int32_t height, float strength);

  int32_t threads() const { return threads_; }
  float strength() const { return strength_; }
  CasKernel kernel() const { return kernel_; }
  // For tests: use `kernel` from now on.
  void set_kernel_for_testing(CasKernel kernel) { kernel_ = kernel; }
  // For tests: the allocator of the copy buffer (null restores malloc).
  static void SetAllocatorForTesting(void* (*alloc)(size_t));

 private:
  int32_t threads_;
  float strength_;
  CasKernel kernel_;
  uint8_t* buffer_ = nullptr;
  int32_t buffer_width_ = 0;
  int32_t buffer_height_ = 0;
  int32_t buffer_stride_ = 0;
};

// The body of one sharpening call on a row range.
class Cas_Pal : public PalLoop {
 public:
  Cas_Pal(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
          int32_t height, float strength, const Cas* cas)
      : src_(src),
        src_stride_(src_stride),
        dst_(dst),
        dst_stride_(dst_stride),
        width_(width),
        height_(height),
        strength_(strength),
        cas_(cas) {}
  void operator()(const PalRange& range) const override;

 private:
  const uint8_t* src_;
  int32_t src_stride_;
  uint8_t* dst_;
  int32_t dst_stride_;
  int32_t width_;
  int32_t height_;
  float strength_;
  const Cas* cas_;
};

}  // namespace mpf

// The sharpener's entry points. `planes` is only logged.
mpf::Cas* cas_create(unsigned planes, int threads, float strength);
// 2 without a handle, else the result of process_luma.
int cas_process(mpf::Cas* cas, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                int32_t dst_stride, int32_t width, int32_t height);
void cas_destroy(mpf::Cas* cas);
