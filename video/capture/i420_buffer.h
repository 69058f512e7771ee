#pragma once
// Reference-counted I420 picture buffers with 64-byte aligned storage, and
// the NV12 crop-free scaling helpers.
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/ref_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"

namespace webrtc {

// Null for a zero size, an alignment that is not a power of two, or an
// exhausted heap. The block start sits in the 8 bytes before the result.
void* AlignedMalloc(size_t size, size_t alignment);
void AlignedFree(void* ptr);

class I420BufferInterface;

class VideoFrameBuffer {
 public:
  enum class Type : int { kNative = 0, kI420 = 1 };
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;
  virtual bool HasOneRef() const = 0;
  virtual Type type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual rtc::scoped_refptr<I420BufferInterface> ToI420() = 0;

 protected:
  virtual ~VideoFrameBuffer() = default;
};

class PlanarYuvBuffer : public VideoFrameBuffer {
 public:
  virtual int ChromaWidth() const = 0;
  virtual int ChromaHeight() const = 0;
  virtual int StrideY() const = 0;
  virtual int StrideU() const = 0;
  virtual int StrideV() const = 0;
};

class I420BufferInterface : public PlanarYuvBuffer {
 public:
  virtual const uint8_t* DataY() const = 0;
  virtual const uint8_t* DataU() const = 0;
  virtual const uint8_t* DataV() const = 0;
};

class I420Buffer : public I420BufferInterface {
 public:
  // Empty when the storage cannot be allocated. Storage is not cleared.
  static rtc::scoped_refptr<I420Buffer> Create(int width, int height);
  static rtc::scoped_refptr<I420Buffer> Create(int width, int height, int stride_y, int stride_u,
                                               int stride_v);

  Type type() const override { return Type::kI420; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  rtc::scoped_refptr<I420BufferInterface> ToI420() override;
  int ChromaWidth() const override { return (width_ + 1) / 2; }
  int ChromaHeight() const override { return (height_ + 1) / 2; }
  const uint8_t* DataY() const override;
  const uint8_t* DataU() const override;
  const uint8_t* DataV() const override;
  int StrideY() const override { return stride_y_; }
  int StrideU() const override { return stride_u_; }
  int StrideV() const override { return stride_v_; }
  uint8_t* MutableDataY() { return const_cast<uint8_t*>(DataY()); }
  uint8_t* MutableDataU() { return const_cast<uint8_t*>(DataU()); }
  uint8_t* MutableDataV() { return const_cast<uint8_t*>(DataV()); }
  // Bytes of plane storage.
  size_t StorageSize() const { return storage_size_; }

 protected:
  I420Buffer(int width, int height, int stride_y, int stride_u, int stride_v);
  ~I420Buffer() override;

 private:
  template <class T>
  friend class rtc::RefCountedObject;
  bool Allocate();

  const int width_;
  const int height_;
  const int stride_y_;
  const int stride_u_;
  const int stride_v_;
  size_t storage_size_ = 0;
  uint8_t* data_ = nullptr;
};

// NV12 to NV12 scaling; same sizes copy the planes. `tmp` holds at least
// 2 * (SCW * SCH + DCW * DCH) bytes (chroma sizes (n + 1) / 2); it is not
// touched when the sizes are equal.
void NV12Scale(uint8_t* tmp, const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
               int src_stride_uv, int src_width, int src_height, uint8_t* dst_y,
               int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int dst_width,
               int dst_height);

// NV12 to I420 with scaling; keeps its scratch memory between calls.
class NV12ToI420Scaler {
 public:
  NV12ToI420Scaler() = default;
  ~NV12ToI420Scaler();
  NV12ToI420Scaler(const NV12ToI420Scaler&) = delete;
  NV12ToI420Scaler& operator=(const NV12ToI420Scaler&) = delete;

  void NV12ToI420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                       int src_stride_uv, int src_width, int src_height, uint8_t* dst_y,
                       int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                       int dst_stride_v, int dst_width, int dst_height);
  int tmp_size() const { return tmp_size_; }

 private:
  uint8_t* tmp_ = nullptr;
  int tmp_size_ = 0;
};

}  // namespace webrtc
