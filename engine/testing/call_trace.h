#pragma once
// One ordered record of calls made into fakes, shared by all fakes of a test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace engine_testing {

struct TraceEntry {
  std::string plugin;  // the fake's full name, e.g. "VideoCapture4"
  std::string call;    // e.g. "SetFrameRate"
  std::string args;    // arguments, comma separated
  std::string thread;  // full name of the calling thread
  int64_t time_us = 0;  // monotonic clock at the call
};

class CallTrace {
 public:
  // Records a call on the calling thread.
  void Record(const std::string& plugin, const std::string& call, const std::string& args);
  std::vector<TraceEntry> Entries() const;
  // Entries of `call` (of any plugin when `plugin` is empty).
  std::vector<TraceEntry> Calls(const std::string& call, const std::string& plugin = "") const;
  int Count(const std::string& call, const std::string& plugin = "") const;
  // Index of the first entry of `call`, -1 when none.
  int IndexOf(const std::string& call, const std::string& plugin = "") const;
  // Waits until `done` holds for the entries or the time-out passes.
  bool WaitUntil(const std::function<bool(const std::vector<TraceEntry>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<TraceEntry> entries_;
};

}  // namespace engine_testing
