#pragma once
// Intrusive reference counting of the codec layer.
#include <atomic>
#include <cstdint>
#include <utility>

namespace avbase {

class ReferCountInterface {
 public:
  virtual void AddRef() = 0;
  // True while other references remain; the last release deletes the object.
  virtual bool Release() = 0;

 protected:
  virtual ~ReferCountInterface() = default;
};

// Adds the count to T, a class implementing ReferCountInterface.
template <class T>
class ReferCountedObject : public T {
 public:
  template <class... Args>
  explicit ReferCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}
  ReferCountedObject(const ReferCountedObject&) = delete;
  ReferCountedObject& operator=(const ReferCountedObject&) = delete;

  void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }

  bool Release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
      return false;
    }
    return true;
  }

  uint32_t RefCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  ~ReferCountedObject() override = default;

 private:
  std::atomic<uint32_t> count_{0};
};

}  // namespace avbase
