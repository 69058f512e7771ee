/*
 * Supplies monotonic and wall-clock time, with a replaceable source for the monotonic part. The
 * millisecond and microsecond readings derive from SystemTimeNanos, which asks the installed clock
 * or, if there is none, the system. Changes to a fake clock are stored first and then announced to
 * the listeners, so a woken thread reads the new time.
 */
#include "foundation/rtc_base/time_utils.h"

#include <sys/time.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"

namespace rtc {
namespace {

std::atomic<ClockInterface*> g_clock{nullptr};

struct Listeners {
  std::mutex mu;
  std::vector<ClockAdvanceListener*> list;
};

Listeners& GetListeners() {
  static Listeners* listeners = new Listeners;
  return *listeners;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) {
  ClockInterface* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
  NotifyClockAdvanced();
  return previous;
}

void AddClockAdvanceListener(ClockAdvanceListener* listener) {
  Listeners& l = GetListeners();
  std::lock_guard<std::mutex> lock(l.mu);
  l.list.push_back(listener);
}

void RemoveClockAdvanceListener(ClockAdvanceListener* listener) {
  Listeners& l = GetListeners();
  std::lock_guard<std::mutex> lock(l.mu);
  // Removes each entry for this listener, even if it was added more than once.
  l.list.erase(std::remove(l.list.begin(), l.list.end(), listener), l.list.end());
}

void NotifyClockAdvanced() {
  Listeners& l = GetListeners();
  // Held during the callbacks, which is what lets removal wait for a running call. A callback that
  // adds or removes a listener would block on this mutex.
  std::lock_guard<std::mutex> lock(l.mu);
  for (ClockAdvanceListener* listener : l.list) listener->OnClockAdvanced();
}

int64_t FakeClock::TimeNanos() const { return time_nanos_.load(std::memory_order_acquire); }

void FakeClock::SetTimeMillis(int64_t millis) {
  time_nanos_.store(millis * kNumNanosecsPerMillisec, std::memory_order_release);
  NotifyClockAdvanced();
}

void FakeClock::AdvanceTimeMillis(int64_t millis) {
  time_nanos_.fetch_add(millis * kNumNanosecsPerMillisec, std::memory_order_acq_rel);
  NotifyClockAdvanced();
}

ScopedFakeClock::ScopedFakeClock() : previous_(SetClockForTesting(this)) {}

// Runs before the FakeClock base is destroyed, so the global pointer does not outlast the clock.
ScopedFakeClock::~ScopedFakeClock() { SetClockForTesting(previous_); }

int64_t SystemTimeNanos() {
  ClockInterface* clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock->TimeNanos() : plat::MonotonicNanos();
}

int64_t SystemTimeMillis() { return SystemTimeNanos() / kNumNanosecsPerMillisec; }

// Division drops the fraction: 1,999,999 ns reads as 1 ms.
int64_t TimeMillis() { return SystemTimeNanos() / kNumNanosecsPerMillisec; }

int64_t TimeMicros() { return SystemTimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeAfter(int64_t elapsed) { return TimeMillis() + elapsed; }

int64_t TimeUTCMicros() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t{tv.tv_sec} * kNumMicrosecsPerSec + tv.tv_usec;
}

}  // namespace rtc
