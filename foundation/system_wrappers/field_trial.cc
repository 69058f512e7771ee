/*
 * Keeps one process-wide string of trial pairs behind a mutex and scans it from the start on each
 * lookup.
 */
#include "foundation/system_wrappers/field_trial.h"

#include <mutex>

namespace webrtc {
namespace field_trial {
namespace {

std::mutex& TrialsLock() {
  static std::mutex lock;
  return lock;
}

std::string& Trials() {
  static std::string trials;
  return trials;
}

}  // namespace

std::string FindFullName(const std::string& name) {
  std::lock_guard<std::mutex> hold(TrialsLock());
  const std::string& trials = Trials();
  if (name.empty()) return std::string();
  size_t pos = 0;
  // For B in "A/x/B/y/" the first round reads A and x and moves pos to 4, and the second returns
  // y. A pair lacking its closing slash ends the search.
  while (pos < trials.size()) {
    const size_t name_end = trials.find('/', pos);
    if (name_end == std::string::npos) break;
    const size_t group_end = trials.find('/', name_end + 1);
    if (group_end == std::string::npos) break;
    if (trials.compare(pos, name_end - pos, name) == 0) {
      return trials.substr(name_end + 1, group_end - name_end - 1);
    }
    pos = group_end + 1;
  }
  return std::string();
}

void InitFieldTrialsFromString(const char* trials) {
  std::lock_guard<std::mutex> hold(TrialsLock());
  Trials() = trials ? trials : "";
}

}  // namespace field_trial
}  // namespace webrtc
