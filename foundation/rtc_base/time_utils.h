#pragma once
// Monotonic and wall-clock time.
#include <atomic>
#include <cstdint>

namespace rtc {

constexpr int64_t kNumMillisecsPerSec = 1000;
constexpr int64_t kNumMicrosecsPerSec = 1000000;
constexpr int64_t kNumNanosecsPerSec = 1000000000;
constexpr int64_t kNumMicrosecsPerMillisec = 1000;
constexpr int64_t kNumNanosecsPerMillisec = 1000000;
constexpr int64_t kNumNanosecsPerMicrosec = 1000;

// Monotonic clock (CLOCK_MONOTONIC).
int64_t SystemTimeNanos();
int64_t SystemTimeMillis();
int64_t TimeMillis();
int64_t TimeMicros();
// TimeMillis() + elapsed.
int64_t TimeAfter(int64_t elapsed);
inline int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

// Wall clock in microseconds since the Unix epoch.
int64_t TimeUTCMicros();

// Source of the monotonic time above; tests put their own in place.
class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  virtual int64_t TimeNanos() const = 0;
};

// Makes `clock` the source of SystemTimeNanos and everything built on it;
// null restores the system clock. Returns the previous one. Not for use
// while other threads are reading the time through a clock being replaced.
ClockInterface* SetClockForTesting(ClockInterface* clock);

// Told when a test clock moves, so that a thread waiting for a time read from
// SystemTimeNanos can look at the time again (a real wait on the steady clock
// does not end when a fake clock jumps).
class ClockAdvanceListener {
 public:
  // Called on the thread that moved the clock; must not add or remove listeners.
  virtual void OnClockAdvanced() = 0;

 protected:
  virtual ~ClockAdvanceListener() = default;
};

void AddClockAdvanceListener(ClockAdvanceListener* listener);
// Returns once no call to `listener` is running.
void RemoveClockAdvanceListener(ClockAdvanceListener* listener);
// Calls every listener. FakeClock and SetClockForTesting call it; a test clock
// of another kind calls it after each change of its time.
void NotifyClockAdvanced();

// A clock that moves only when told to. Safe to read from any thread; every
// change tells the clock-advance listeners.
class FakeClock : public ClockInterface {
 public:
  int64_t TimeNanos() const override;
  void SetTimeMillis(int64_t millis);
  void AdvanceTimeMillis(int64_t millis);

 private:
  std::atomic<int64_t> time_nanos_{0};
};

// Installs a FakeClock for the life of the scope.
class ScopedFakeClock : public FakeClock {
 public:
  ScopedFakeClock();
  ~ScopedFakeClock() override;
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

 private:
  ClockInterface* previous_;
};

}  // namespace rtc
