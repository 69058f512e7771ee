#pragma once
// Reference-counted picture buffers in NV12, I420 or BGRA layout, with per-plane
// addresses and strides, base-address locking and an attachments map.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plat {

// Four-character codes, so that a format can be logged and compared as a number.
enum class PixelFormat : uint32_t {
  kNV12 = 0x34323076,  // '420v': Y plane, interleaved CbCr plane
  kNV12FullRange = 0x34323066,  // '420f': as '420v', full-range samples
  kI420 = 0x79343230,  // 'y420': Y, Cb and Cr planes
  kBGRA = 0x42475241,  // 'BGRA': one packed plane, 4 bytes per pixel
  kI420FullRange = 0x66343230,  // 'f420': as 'y420', full-range samples
};

// "NV12", "I420 full range", ... for log lines; the four characters of
// another code.
inline std::string PixelFormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::kNV12: return "NV12";
    case PixelFormat::kNV12FullRange: return "NV12 full range";
    case PixelFormat::kI420: return "I420";
    case PixelFormat::kBGRA: return "BGRA";
    case PixelFormat::kI420FullRange: return "I420 full range";
  }
  const uint32_t code = static_cast<uint32_t>(format);
  std::string name(4, '?');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    if (c >= 0x20 && c < 0x7F) name[i] = c;
  }
  return name;
}

// Attachment keys and the values the frame code looks for.
inline constexpr char kAttachmentYCbCrMatrix[] = "YCbCrMatrix";
inline constexpr char kAttachmentColorPrimaries[] = "ColorPrimaries";
inline constexpr char kAttachmentTransferFunction[] = "TransferFunction";
inline constexpr char kYCbCrMatrixITU_R_709[] = "ITU_R_709_2";
inline constexpr char kYCbCrMatrixITU_R_601[] = "ITU_R_601_4";
inline constexpr char kColorPrimariesITU_R_709[] = "ITU_R_709_2";
inline constexpr char kTransferFunctionITU_R_709[] = "ITU_R_709_2";

// Flag for LockBaseAddress/UnlockBaseAddress: the holder only reads.
inline constexpr uint32_t kLockReadOnly = 1;

// Answer of a pool asked for a buffer beyond its allocation threshold.
inline constexpr int kPixelBufferPoolWouldExceedAllocationThreshold = -6689;
inline constexpr int kPixelBufferInvalidArgument = -6661;
inline constexpr int kPixelBufferAllocationFailed = -6662;

class PixelBufferPool;
struct PixelBufferPoolCore;

class PixelBuffer {
 public:
  // A zero-filled buffer with one reference. Every row of every plane starts at a
  // multiple of `row_alignment` bytes (a power of two; 1 for tightly packed rows).
  // Null for an empty size, an unknown format or a bad alignment.
  static PixelBuffer* Create(PixelFormat format, int width, int height, size_t row_alignment = 64);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Adds a reference; returns this.
  PixelBuffer* Retain();
  // Drops a reference; the last one frees the buffer.
  void Release();
  int RetainCount() const { return refs_.load(std::memory_order_acquire); }

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Bytes of pixel memory, all planes with their row padding.
  size_t DataSize() const { return data_size_; }

  // 2 for NV12, 3 for I420, 1 for BGRA.
  size_t PlaneCount() const { return plane_count_; }
  // Null / 0 for a plane that does not exist.
  uint8_t* BaseAddressOfPlane(size_t plane) const;
  size_t BytesPerRowOfPlane(size_t plane) const;
  int WidthOfPlane(size_t plane) const;
  int HeightOfPlane(size_t plane) const;
  // Plane 0.
  uint8_t* BaseAddress() const { return BaseAddressOfPlane(0); }
  size_t BytesPerRow() const { return BytesPerRowOfPlane(0); }

  // Locks nest. Unlock without a matching lock, or with other flags than the
  // lock it ends, returns -1; 0 on success.
  int LockBaseAddress(uint32_t flags);
  int UnlockBaseAddress(uint32_t flags);
  bool IsLocked() const;

  // Runs at the start of every LockBaseAddress, outside the buffer's own lock.
  // The GL texture cache uses it to copy rendered pixels back into the buffer
  // before the CPU reads them. One observer at a time; `owner` tags it.
  void SetLockObserver(std::function<void()> observer, const void* owner = nullptr);
  // Removes the observer when `owner` set it.
  void ClearLockObserver(const void* owner);

  void SetAttachment(const std::string& key, const std::string& value);
  std::optional<std::string> GetAttachment(const std::string& key) const;
  void RemoveAttachment(const std::string& key);
  std::map<std::string, std::string> Attachments() const;

 private:
  struct Plane {
    size_t offset = 0;
    size_t bytes_per_row = 0;
    int width = 0;
    int height = 0;
  };

  friend class PixelBufferPool;
  friend struct PixelBufferPoolCore;

  PixelBuffer() = default;
  ~PixelBuffer();

  std::atomic<int> refs_{1};
  PixelFormat format_ = PixelFormat::kNV12;
  int width_ = 0;
  int height_ = 0;
  size_t plane_count_ = 0;
  Plane planes_[3];
  uint8_t* data_ = nullptr;
  size_t data_size_ = 0;

  mutable std::mutex mu_;
  int read_only_locks_ = 0;
  int write_locks_ = 0;
  std::map<std::string, std::string> attachments_;
  std::function<void()> lock_observer_;
  const void* lock_observer_owner_ = nullptr;
  // Set for a buffer that belongs to a pool: its last release returns it there.
  std::shared_ptr<PixelBufferPoolCore> pool_;
};

// Buffers of one format and size, reused: a buffer goes back to its pool when
// its last reference is released.
class PixelBufferPool {
 public:
  // Null for arguments PixelBuffer::Create refuses.
  static std::shared_ptr<PixelBufferPool> Create(PixelFormat format, int width, int height,
                                                 int minimum_buffer_count,
                                                 size_t row_alignment = 64);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // 0 and a buffer with one reference, or an error code and null.
  int CreatePixelBuffer(PixelBuffer** out);
  // As CreatePixelBuffer, but answers kPixelBufferPoolWouldExceedAllocationThreshold
  // while `threshold` buffers of this pool are out (threshold 0: no limit).
  int CreatePixelBufferWithAllocationThreshold(int threshold, PixelBuffer** out);

  // Buffers handed out and not yet back.
  int OutstandingCount() const;
  // Buffers waiting in the pool.
  int FreeCount() const;
  int minimum_buffer_count() const;

 private:
  explicit PixelBufferPool(std::shared_ptr<PixelBufferPoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<PixelBufferPoolCore> core_;
};

// Null-tolerant retain and release.
inline PixelBuffer* PixelBufferRetain(PixelBuffer* buffer) {
  return buffer ? buffer->Retain() : nullptr;
}
inline void PixelBufferRelease(PixelBuffer* buffer) {
  if (buffer) buffer->Release();
}

}  // namespace plat
