#pragma once
// The destination links of a render-side plugin: added and removed from the
// engine's thread, read as a copy by the thread that sends frames.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/plugin_interface.h"

namespace avcore {

class PluginLinks {
 public:
  void Add(std::shared_ptr<PluginLinkInfo> link) {
    if (!link) return;
    std::lock_guard<std::mutex> lock(mu_);
    links_.push_back(std::move(link));
  }
  // Removes the first entry of `link`, if any.
  void Remove(const std::shared_ptr<PluginLinkInfo>& link) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(links_.begin(), links_.end(), link);
    if (it != links_.end()) links_.erase(it);
  }
  std::vector<std::shared_ptr<PluginLinkInfo>> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return links_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return links_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;
};

}  // namespace avcore
