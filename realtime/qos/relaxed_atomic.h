#pragma once
// A value that one thread rewrites while others read it without a lock. Each
// load and store is atomic with relaxed ordering: readers see every field
// whole, field by field, with no order between fields.
#include <atomic>

namespace webrtc_qos {

template <typename T>
class RelaxedAtomic {
 public:
  constexpr RelaxedAtomic() : value_(T{}) {}
  constexpr RelaxedAtomic(T value) : value_(value) {}  // NOLINT: implicit by design
  RelaxedAtomic(const RelaxedAtomic&) = delete;
  RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;

  operator T() const { return value_.load(std::memory_order_relaxed); }  // NOLINT
  T load() const { return value_.load(std::memory_order_relaxed); }
  RelaxedAtomic& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  void store(T value) { value_.store(value, std::memory_order_relaxed); }
  T exchange(T value) { return value_.exchange(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

}  // namespace webrtc_qos
