#pragma once
// Ids to weak references, for the canvas's views and animations. GL thread only.
#include <cstdint>
#include <map>
#include <memory>

#include "foundation/rtc_base/logging.h"

namespace avcore {

template <typename T>
class ObjectMap {
 public:
  // A present id keeps its entry (logged).
  void Insert(int32_t id, std::weak_ptr<T> object) {
    if (map_.count(id)) {
      LogPrintf(rtc::LS_WARNING, "VideoRender", __FILE__, __LINE__, "video render vid has id %d", id);
      return;
    }
    map_.emplace(id, std::move(object));
  }
  void Erase(int32_t id) {
    auto it = map_.find(id);
    if (it == map_.end()) return;
    map_.erase(it);
    LogPrintf(rtc::LS_WARNING, "VideoRender", __FILE__, __LINE__, "video render vid erase id %d", id);
  }
  // Erases the entry only while it names no live object: an object going
  // away leaves a newer one under its id alone.
  void EraseExpired(int32_t id) {
    auto it = map_.find(id);
    if (it != map_.end() && it->second.expired()) Erase(id);
  }
  std::weak_ptr<T> Find(int32_t id) const {
    auto it = map_.find(id);
    return it == map_.end() ? std::weak_ptr<T>() : it->second;
  }
  void Clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  std::map<int32_t, std::weak_ptr<T>> map_;
};

}  // namespace avcore
