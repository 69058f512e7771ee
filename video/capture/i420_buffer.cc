/*
 * Allocates and scales 8-bit YUV pictures. An I420Buffer keeps its Y, U and V planes one after
 * another in a single 64-byte aligned block that it frees with itself; Create returns null when
 * the dimensions are refused or the allocation fails. The scalers take NV12, split its interleaved
 * chroma into scratch planes and let libyuv scale three separate planes. Equal sizes take a plain
 * copy or conversion instead and need no scratch.
 */
#include "video/capture/i420_buffer.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>

namespace webrtc {

void* AlignedMalloc(size_t size, size_t alignment) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // Keeps the sum in the next line from wrapping round to a small request.
  if (size > SIZE_MAX - alignment - 7) return nullptr;
  void* block = std::malloc(size + alignment + 7);
  if (!block) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  // Leaves at least 8 bytes for the saved pointer, then rounds up. With alignment 64, start 4152
  // gives 4160, an offset of 8, and start 4153 gives 4224, an offset of 71. That largest offset
  // equals the alignment + 7 added to the request.
  const uintptr_t aligned = (start + 8 + alignment - 1) & ~(uintptr_t{alignment} - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - 8), &block, sizeof(block));
  return reinterpret_cast<void*>(aligned);
}

void AlignedFree(void* ptr) {
  if (!ptr) return;
  void* block = nullptr;
  // Valid only for results of AlignedMalloc, because the block start is read from the 8 bytes
  // before ptr.
  std::memcpy(&block, static_cast<uint8_t*>(ptr) - 8, sizeof(block));
  std::free(block);
}

I420Buffer::I420Buffer(int width, int height, int stride_y, int stride_u, int stride_v)
    : width_(width), height_(height), stride_y_(stride_y), stride_u_(stride_u),
      stride_v_(stride_v) {}

I420Buffer::~I420Buffer() { AlignedFree(data_); }

bool I420Buffer::Allocate() {
  // A stride may exceed its row but not fall short of it. Chroma widths round up, so width 5 needs
  // chroma strides of at least 3.
  if (width_ <= 0 || height_ <= 0 || stride_y_ < width_ || stride_u_ < (width_ + 1) / 2 ||
      stride_v_ < (width_ + 1) / 2) {
    return false;
  }
  // For 5x3 with strides 5, 3 and 3 this is 15 + 2 * 6 = 27 bytes; U starts at 15 and V at 21.
  storage_size_ = static_cast<size_t>(stride_y_) * height_ +
                  static_cast<size_t>((height_ + 1) / 2) * (stride_u_ + stride_v_);
  data_ = static_cast<uint8_t*>(AlignedMalloc(storage_size_, 64));
  return data_ != nullptr;
}

rtc::scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height) {
  return Create(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

rtc::scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height, int stride_y,
                                                  int stride_u, int stride_v) {
  rtc::scoped_refptr<I420Buffer> buffer(
      new rtc::RefCountedObject<I420Buffer>(width, height, stride_y, stride_u, stride_v));
  // The reference pointer already holds the object, so returning after a failed Allocate also
  // destroys it.
  if (!buffer->Allocate()) return nullptr;
  return buffer;
}

rtc::scoped_refptr<I420BufferInterface> I420Buffer::ToI420() {
  return rtc::scoped_refptr<I420BufferInterface>(this);
}

const uint8_t* I420Buffer::DataY() const { return data_; }
const uint8_t* I420Buffer::DataU() const {
  return data_ + static_cast<size_t>(stride_y_) * height_;
}
const uint8_t* I420Buffer::DataV() const {
  return data_ + static_cast<size_t>(stride_y_) * height_ +
         static_cast<size_t>(stride_u_) * ((height_ + 1) / 2);
}

void NV12Scale(uint8_t* tmp, const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
               int src_stride_uv, int src_width, int src_height, uint8_t* dst_y,
               int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int dst_width,
               int dst_height) {
  const int scw = (src_width + 1) / 2;
  const int sch = (src_height + 1) / 2;
  if (src_width == dst_width && src_height == dst_height) {
    libyuv::CopyPlane(src_y, src_stride_y, dst_y, dst_stride_y, src_width, src_height);
    libyuv::CopyPlane(src_uv, src_stride_uv, dst_uv, dst_stride_uv, scw * 2, sch);
    return;
  }
  const int dcw = (dst_width + 1) / 2;
  const int dch = (dst_height + 1) / 2;
  // Four planes are packed into tmp: for 6x4 to 4x2 they start at 0, 6, 12 and 14 and end at 16.
  uint8_t* src_u = tmp;
  uint8_t* src_v = src_u + scw * sch;
  uint8_t* dst_u = src_v + scw * sch;
  uint8_t* dst_v = dst_u + dcw * dch;
  libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, scw, src_v, scw, scw, sch);
  libyuv::I420Scale(src_y, src_stride_y, src_u, scw, src_v, scw, src_width, src_height, dst_y,
                    dst_stride_y, dst_u, dcw, dst_v, dcw, dst_width, dst_height,
                    libyuv::kFilterBox);
  libyuv::MergeUVPlane(dst_u, dcw, dst_v, dcw, dst_uv, dst_stride_uv, dcw, dch);
}

NV12ToI420Scaler::~NV12ToI420Scaler() { std::free(tmp_); }

void NV12ToI420Scaler::NV12ToI420Scale(const uint8_t* src_y, int src_stride_y,
                                       const uint8_t* src_uv, int src_stride_uv, int src_width,
                                       int src_height, uint8_t* dst_y, int dst_stride_y,
                                       uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                                       int dst_stride_v, int dst_width, int dst_height) {
  if (src_width == dst_width && src_height == dst_height) {
    libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u,
                       dst_stride_u, dst_v, dst_stride_v, src_width, src_height);
    return;
  }
  const int scw = (src_width + 1) / 2;
  const int sch = (src_height + 1) / 2;
  // Only the source chroma needs scratch, as the destination U and V are already separate planes.
  const int needed = scw * sch * 2;
  // The scratch only grows. Its old contents are not needed, so it is freed before the larger
  // block is requested, and a failure sets the size to 0 so that the next call tries again.
  if (tmp_size_ < needed) {
    std::free(tmp_);
    tmp_ = static_cast<uint8_t*>(std::malloc(needed));
    tmp_size_ = tmp_ ? needed : 0;
    if (!tmp_) return;
  }
  uint8_t* src_u = tmp_;
  uint8_t* src_v = tmp_ + scw * sch;
  libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, scw, src_v, scw, scw, sch);
  libyuv::I420Scale(src_y, src_stride_y, src_u, scw, src_v, scw, src_width, src_height, dst_y,
                    dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, dst_width,
                    dst_height, libyuv::kFilterBox);
}

}  // namespace webrtc
