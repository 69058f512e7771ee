#pragma once
// Bridges between the facade's per-frame callbacks and the plugins.
#include <atomic>

namespace avcore {

// The application's texture filter.
class CustomFilter {
 public:
  CustomFilter() = default;
  virtual ~CustomFilter() = default;
  CustomFilter(const CustomFilter&) = delete;
  CustomFilter& operator=(const CustomFilter&) = delete;

  // Forgets the facade's context; the callbacks do nothing afterwards.
  void ResetUserDataPtr() { context_.store(nullptr); }
  void* context() const { return context_.load(); }

 protected:
  std::atomic<void*> context_{nullptr};
};

// The application's frame detector.
class CustomDetector {
 public:
  CustomDetector() = default;
  virtual ~CustomDetector() = default;
  CustomDetector(const CustomDetector&) = delete;
  CustomDetector& operator=(const CustomDetector&) = delete;

  // Forgets the facade's context; the callbacks do nothing afterwards.
  void ResetUserDataPtr() { context_.store(nullptr); }
  void* context() const { return context_.load(); }

 protected:
  std::atomic<void*> context_{nullptr};
};

}  // namespace avcore
