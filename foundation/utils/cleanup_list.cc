/*
 * Collects undo callbacks, dropping empty ones, which would throw when the destructor calls them.
 */
#include "foundation/utils/cleanup_list.h"

namespace avbase {

CleanupList::~CleanupList() {
  for (auto& step : steps_) step();
}

int CleanupList::Add(const std::function<void()>& step) {
  if (step) steps_.push_back(step);
  return 0;
}

}  // namespace avbase
