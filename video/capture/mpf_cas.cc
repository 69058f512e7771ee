/*
 * Sharpens an 8-bit plane, choosing a kernel at construction and running it either directly over
 * all rows or in parallel over row ranges. cas_create builds a Cas, cas_process passes its stored
 * strength to process_luma, and cas_destroy ends it. In-place calls first copy the source into a
 * buffer kept between calls; nothing locks that buffer, so one object must not run two such calls
 * at once.
 */
#include "video/capture/mpf_cas.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "video/capture/mpf_cpu.h"
#include "video/capture/mpf_log.h"

namespace mpf {
namespace {

constexpr float kDefaultStrength = 0.85f;
std::atomic<void* (*)(size_t)> g_alloc{nullptr};

void* AllocBuffer(size_t size) {
  // The destructor and process_luma release this memory with std::free, so a replacement allocator
  // must return memory that std::free accepts.
  if (auto alloc = g_alloc.load()) return alloc(size);
  return std::malloc(size);
}

}  // namespace

#if defined(LUMEN_MPF_X86_KERNELS)
bool cas_vector_kernels_built() { return true; }
#else
bool cas_vector_kernels_built() { return false; }
// Keeps both vector names defined where those kernels are not built, with the portable result.
int cas_kernel_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height, float strength, int32_t first_row,
                    int32_t end_row) {
  return cas_kernel(src, src_stride, dst, dst_stride, width, height, strength, first_row, end_row);
}
int cas_kernel_avx512(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t width, int32_t height, float strength, int32_t first_row,
                      int32_t end_row) {
  return cas_kernel(src, src_stride, dst, dst_stride, width, height, strength, first_row, end_row);
}
#endif

// Fewer than 2 threads becomes 1, and larger requests are capped at the processor count. A
// strength of 5.5 takes the default, and so does NaN, which fails both comparisons.
Cas::Cas(int threads, float strength)
    : threads_(threads < 2 ? 1 : std::min(threads, get_cpu_count())),
      strength_(strength >= -2.0f && strength <= 5.0f ? strength : kDefaultStrength),
      kernel_(cas_kernel) {
  MPF_LOG(1, "Cas", "init cas, cas_strength = %f, cas_planes = %d, cas_threads = %d",
          static_cast<double>(strength_), 1, threads_);
  if (cas_vector_kernels_built()) {
    if (cpu_support_avx2()) {
      kernel_ = cas_kernel_avx2;
      MPF_LOG(1, "Cas", "cas: CPU can support AVX2");
    }
    // Tested last so that the wider kernel wins when both are supported.
    if (cpu_support_avx512()) {
      kernel_ = cas_kernel_avx512;
      MPF_LOG(1, "Cas", "cas: CPU can support AVX512");
    }
  }
}

Cas::~Cas() { std::free(buffer_); }

void Cas::SetAllocatorForTesting(void* (*alloc)(size_t)) { g_alloc.store(alloc); }

int Cas::process_luma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t width, int32_t height, float strength) {
  if (dst_stride < width || src == nullptr || dst == nullptr || src_stride < width) return 1;
  if (width <= 0 || height <= 0) return 1;

  // The filter reads the rows around each pixel, so working in place would feed already sharpened
  // rows back into it.
  if (src == dst) {
    // Width is not compared: the allocation is height * stride, so another width within the same
    // stride still fits.
    if (buffer_ != nullptr && (height != buffer_height_ || src_stride != buffer_stride_)) {
      MPF_LOG(2, "Cas", "Cas pixel size changed, last[%dx%d, stride %d], curr[%dx%d, stride %d]",
              buffer_width_, buffer_height_, buffer_stride_, width, height, src_stride);
      std::free(buffer_);
      buffer_ = nullptr;
    }
    if (buffer_ == nullptr) {
      buffer_ = static_cast<uint8_t*>(
          AllocBuffer(static_cast<size_t>(height) * static_cast<size_t>(src_stride)));
      if (buffer_ == nullptr) {
        MPF_LOG(3, "Cas", "Cas alloc image buffer failed");
        return 3;
      }
      buffer_width_ = width;
      buffer_height_ = height;
      buffer_stride_ = src_stride;
    }
    // The last row may end at its last sample: copy what the filter reads.
    const size_t bytes = static_cast<size_t>(height - 1) * static_cast<size_t>(src_stride) +
                         static_cast<size_t>(width);
    // For height 4, stride 16 and width 10 this copies 3 * 16 + 10 = 58 bytes, not 64.
    std::memcpy(buffer_, src, bytes);
    src = buffer_;
  }

  if (threads_ < 2) {
    kernel_(src, src_stride, dst, dst_stride, width, height, strength, 0, height);
  } else {
    Cas_Pal body(src, src_stride, dst, dst_stride, width, height, strength, this);
    // Each range has its own destination rows and the source is only read, so the ranges do not
    // depend on each other's output.
    PalParallelFor(PalRange{0, height}, body, static_cast<uint32_t>(threads_), -1);
  }
  return 0;
}

void Cas_Pal::operator()(const PalRange& range) const {
  cas_->kernel()(src_, src_stride_, dst_, dst_stride_, width_, height_, strength_, range.start,
                 range.end);
}

}  // namespace mpf

mpf::Cas* cas_create(unsigned planes, int threads, float strength) {
  (void)planes;
  // The caller owns the result and must end it with cas_destroy; planes has no effect on it.
  return new mpf::Cas(threads, strength);
}

int cas_process(mpf::Cas* cas, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                int32_t dst_stride, int32_t width, int32_t height) {
  if (cas == nullptr) return 2;
  return cas->process_luma(src, src_stride, dst, dst_stride, width, height, cas->strength());
}

void cas_destroy(mpf::Cas* cas) { delete cas; }
