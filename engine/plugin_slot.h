#pragma once
// A plugin slot that one thread may read while another assigns it. Readers
// take one copy and use that copy.
#include <atomic>
#include <memory>

namespace engine {

template <typename T>
class PluginSlot {
 public:
  std::shared_ptr<T> Get() const { return ptr_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<T> p) { ptr_.store(std::move(p), std::memory_order_release); }
  std::shared_ptr<T> Take() { return ptr_.exchange(nullptr, std::memory_order_acq_rel); }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  std::atomic<std::shared_ptr<T>> ptr_;
};

}  // namespace engine
