/*
 * Pairs a raw pointer with a separately allocated count that starts at 1 for the creating Ptr.
 * Copies add to the count, moves hand it over, and reset or destruction gives it back. Wrap a raw
 * pointer only once, since each wrapping starts its own count.
 */
#pragma once
// Reference-counted ownership for the pool's workers and jobs: an object goes
// when its last owner lets go.
#include <atomic>
#include <utility>

namespace mpf {

template <class T>
struct DefaultDeleter {
  void operator()(T* p) const { delete p; }
};

class PtrOwner {
 public:
  virtual ~PtrOwner() = default;
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // fetch_sub returns the old value, so 1 marks the last owner. Acquire-release ordering makes
    // the other owners' earlier writes visible before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      DeleteObject();
      delete this;
    }
  }

 protected:
  virtual void DeleteObject() = 0;

 private:
  std::atomic<int> refs_{1};
};

template <class T, class D = DefaultDeleter<T>>
class PtrOwnerImpl final : public PtrOwner {
 public:
  explicit PtrOwnerImpl(T* p) : p_(p) {}

 private:
  void DeleteObject() override { D()(p_); }
  T* p_;
};

// A counted reference to a T.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  explicit Ptr(T* p) : p_(p), owner_(p ? new PtrOwnerImpl<T>(p) : nullptr) {}
  Ptr(const Ptr& o) : p_(o.p_), owner_(o.owner_) {
    if (owner_) owner_->AddRef();
  }
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)), owner_(std::exchange(o.owner_, nullptr)) {}
  // Taking `o` by value serves copy and move alike; the swapped-out old reference is released when
  // `o` dies, so self-assignment works.
  Ptr& operator=(Ptr o) noexcept {
    std::swap(p_, o.p_);
    std::swap(owner_, o.owner_);
    return *this;
  }
  ~Ptr() { reset(); }
  void reset() {
    if (owner_) owner_->Release();
    owner_ = nullptr;
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
  PtrOwner* owner_ = nullptr;
};

}  // namespace mpf
