#pragma once
// A plugin slot that one thread may read while another assigns it. Readers
// take one copy and use that copy.
#include <memory>
#include <mutex>
#include <utility>

namespace engine {

// A small lock, not std::atomic<std::shared_ptr>: libstdc++ 12 releases the
// latter's internal lock with relaxed order after a load, so a load does not
// happen before the next store.
template <typename T>
class PluginSlot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> lock(lock_);
    return ptr_;
  }
  void Set(std::shared_ptr<T> p) {
    // The old plugin is released outside the lock.
    std::lock_guard<std::mutex> lock(lock_);
    ptr_.swap(p);
  }
  std::shared_ptr<T> Take() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::exchange(ptr_, nullptr);
  }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> ptr_;
};

}  // namespace engine
