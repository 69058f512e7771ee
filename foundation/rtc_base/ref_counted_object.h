#pragma once
// Adds an atomic reference count to T. The last Release deletes the object.
#include <atomic>
#include <utility>

namespace rtc {

template <class T>
class RefCountedObject : public T {
 public:
  template <class... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  // Returns the new count.
  virtual int AddRef() const { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Returns the new count; at 0 the object is gone.
  virtual int Release() const {
    const int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

  virtual bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }

 protected:
  virtual ~RefCountedObject() = default;

 private:
  mutable std::atomic<int> ref_count_{0};
};

}  // namespace rtc
