/*
 * Appends calls from fakes on any thread to one mutex-guarded list, and answers tests from copies
 * of it. Each append wakes the waiters, which then test their condition on the list again.
 */
#include "engine/testing/call_trace.h"

#include "platform/thread/thread.h"

namespace engine_testing {

void CallTrace::Record(const std::string& plugin, const std::string& call,
                       const std::string& args) {
  // Read before the lock is taken, so when two threads record at once a later entry can carry a
  // slightly earlier time.
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  TraceEntry entry{plugin, call, args, plat::CurrentThreadName(), now_us};
  {
    std::lock_guard<std::mutex> lock(lock_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<TraceEntry> CallTrace::Entries() const {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_;
}

std::vector<TraceEntry> CallTrace::Calls(const std::string& call,
                                         const std::string& plugin) const {
  std::vector<TraceEntry> out;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& e : entries_) {
    if (e.call == call && (plugin.empty() || e.plugin == plugin)) out.push_back(e);
  }
  return out;
}

int CallTrace::Count(const std::string& call, const std::string& plugin) const {
  return static_cast<int>(Calls(call, plugin).size());
}

// The index counts entries of all plugins, so two results can be compared to see which call came
// first.
int CallTrace::IndexOf(const std::string& call, const std::string& plugin) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].call == call && (plugin.empty() || entries_[i].plugin == plugin)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CallTrace::WaitUntil(const std::function<bool(const std::vector<TraceEntry>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lock_);
  // `done` runs with the lock held, so it must not call back into this trace. On time-out its last
  // value is returned.
  return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
}

void CallTrace::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
}

}  // namespace engine_testing
