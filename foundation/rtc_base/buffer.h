#pragma once
// Growable array of trivially copyable elements: size in use, capacity, owned data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace rtc {

template <typename T>
class BufferT {
  static_assert(std::is_trivially_copyable_v<T>, "BufferT holds plain data only");

 public:
  using value_type = T;

  BufferT() = default;
  explicit BufferT(size_t size) : BufferT(size, size) {}
  // `size` elements in use (not initialised) within `capacity` (at least `size`).
  BufferT(size_t size, size_t capacity)
      : size_(size),
        capacity_(capacity > size ? capacity : size),
        data_(capacity_ ? new T[capacity_] : nullptr) {}
  BufferT(const T* data, size_t size) : BufferT(data, size, size) {}
  BufferT(const T* data, size_t size, size_t capacity) : BufferT(size, capacity) {
    if (size) std::memcpy(data_.get(), data, size * sizeof(T));
  }

  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;
  BufferT(BufferT&& other) noexcept
      : size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        data_(std::move(other.data_)) {}
  BufferT& operator=(BufferT&& other) noexcept {
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::move(other.data_);
    return *this;
  }

  const T* data() const { return data_.get(); }
  T* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Makes the capacity at least `needed`, keeping the elements in use. With
  // headroom a growing buffer takes one and a half times its old capacity when
  // that is more than needed; otherwise exactly `needed`. The size is unchanged.
  void EnsureCapacityWithHeadroom(size_t needed, bool headroom) {
    if (capacity_ >= needed) return;
    const size_t grown = capacity_ + capacity_ / 2;
    const size_t new_capacity = (headroom && grown > needed) ? grown : needed;
    std::unique_ptr<T[]> new_data(new T[new_capacity]);
    if (size_) std::memcpy(new_data.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(new_data);
    capacity_ = new_capacity;
  }
  void EnsureCapacity(size_t needed) { EnsureCapacityWithHeadroom(needed, false); }

  // Grows with headroom when needed; new elements are not initialised.
  void SetSize(size_t size) {
    EnsureCapacityWithHeadroom(size, true);
    size_ = size;
  }
  void SetData(const T* data, size_t size) {
    size_ = 0;
    AppendData(data, size);
  }
  void AppendData(const T* data, size_t size) {
    if (size == 0) return;
    EnsureCapacityWithHeadroom(size_ + size, true);
    std::memcpy(data_.get() + size_, data, size * sizeof(T));
    size_ += size;
  }
  void Clear() { size_ = 0; }

 private:
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<T[]> data_;
};

using Buffer = BufferT<uint8_t>;

}  // namespace rtc
