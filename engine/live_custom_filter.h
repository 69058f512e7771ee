#pragma once
// Bridges between the facade's per-frame callbacks and the plugins.
#include <atomic>

#include "foundation/services/video_detect_plugin_interface.h"
#include "foundation/services/video_render_plugin_interface.h"

namespace avcore {

// The application's texture filter.
class CustomFilter : public CustomBeautyFilter {
 public:
  CustomFilter() = default;
  ~CustomFilter() override = default;
  CustomFilter(const CustomFilter&) = delete;
  CustomFilter& operator=(const CustomFilter&) = delete;

  // Forgets the facade's context; the callbacks do nothing afterwards.
  void ResetUserDataPtr() { context_.store(nullptr); }
  void* context() const { return context_.load(); }

 protected:
  std::atomic<void*> context_{nullptr};
};

// The application's frame detector.
class CustomDetector : public ICustomDetector {
 public:
  CustomDetector() = default;
  ~CustomDetector() override = default;
  CustomDetector(const CustomDetector&) = delete;
  CustomDetector& operator=(const CustomDetector&) = delete;

  // Forgets the facade's context; the callbacks do nothing afterwards.
  void ResetUserDataPtr() { context_.store(nullptr); }
  void* context() const { return context_.load(); }

 protected:
  std::atomic<void*> context_{nullptr};
};

}  // namespace avcore
