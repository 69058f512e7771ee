#pragma once
// Undo steps run at destruction, the last added first, unless cleared. For
// rollbacks whose later steps depend on the earlier ones (stop before
// un-initialise).
#include <functional>
#include <utility>
#include <vector>

namespace engine {

class ReverseCleanupList {
 public:
  ReverseCleanupList() = default;
  ~ReverseCleanupList() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  ReverseCleanupList(const ReverseCleanupList&) = delete;
  ReverseCleanupList& operator=(const ReverseCleanupList&) = delete;

  // An empty step is not kept.
  void Add(std::function<void()> step) {
    if (step) steps_.push_back(std::move(step));
  }
  // Drops every step without running it.
  void Clear() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace engine
