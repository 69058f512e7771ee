#pragma once
// Remembers which causes of a refused picture have been told already, so a
// stage says once per push why it refuses the application's pictures
// instead of once per picture (or not at all).
#include <mutex>
#include <set>
#include <string>

namespace avcore {

class RefusalNotices {
 public:
  // True the first time `cause` is given since the last Reset.
  bool First(const std::string& cause) {
    std::lock_guard<std::mutex> lock(lock_);
    return told_.insert(cause).second;
  }
  // A new push: every cause is told again.
  void Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    told_.clear();
  }

 private:
  std::mutex lock_;
  std::set<std::string> told_;
};

}  // namespace avcore
