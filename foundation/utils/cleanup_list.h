#pragma once
// Undo steps of a multi-step operation, run at destruction unless cleared.
#include <functional>
#include <vector>

namespace avbase {

class CleanupList {
 public:
  CleanupList() = default;
  // Runs the steps still held, first added first.
  ~CleanupList();
  CleanupList(const CleanupList&) = delete;
  CleanupList& operator=(const CleanupList&) = delete;

  // Appends a copy of `step`; returns 0. An empty step is not kept.
  int Add(const std::function<void()>& step);
  // Drops every step without running it.
  void Clear() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace avbase
