#pragma once
// The publishers' short histories of samples (upload frame rate, queue
// lengths): the last ten, shown as "[a,b,c]".
#include <cstdint>
#include <deque>
#include <string>

namespace avcore {

inline constexpr size_t kUploadHistoryLength = 10;

inline void PushCapped(std::deque<int32_t>& h, int32_t v) {
  if (h.size() >= kUploadHistoryLength) h.pop_front();
  h.push_back(v);
}

inline std::string HistoryText(const std::deque<int32_t>& h) {
  std::string s = "[";
  for (size_t i = 0; i < h.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(h[i]);
  }
  return s + "]";
}

}  // namespace avcore
