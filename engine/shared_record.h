#pragma once
// An immutable record that one thread replaces while others read it: a
// reader takes one copy and sees either the old record or the new one.
#include <memory>
#include <mutex>
#include <utility>

namespace engine {

// A small lock rather than std::atomic<std::shared_ptr>, for the reason
// given in plugin_slot.h.
template <typename T>
class SharedRecord {
 public:
  SharedRecord() : record_(std::make_shared<const T>()) {}

  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> lock(lock_);
    return record_;
  }
  void Set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard<std::mutex> lock(lock_);
    record_.swap(next);
  }
  // Replaces the record with `change` applied to a copy of it, as one step.
  template <typename F>
  void Update(F&& change) {
    std::shared_ptr<const T> old;
    std::lock_guard<std::mutex> lock(lock_);
    T value = *record_;
    change(value);
    old = std::exchange(record_, std::make_shared<const T>(std::move(value)));
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const T> record_;
};

}  // namespace engine
