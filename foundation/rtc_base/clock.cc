/*
 * Supplies monotonic and wall-clock readings, and a simulated clock that can replace both.
 * Constructing a simulated clock registers it in a global pointer and as the time source of the
 * rtc functions; destroying it puts the earlier ones back. The real clock's NTP methods consult
 * that pointer first, while its other readings follow the rtc source.
 */
#include "foundation/rtc_base/clock.h"

#include "foundation/rtc_base/time_utils.h"

namespace webrtc {

int64_t RealTimeClock::TimeInMilliseconds() { return rtc::TimeMillis(); }

int64_t RealTimeClock::TimeInMicroseconds() { return rtc::TimeMicros(); }

namespace {
std::atomic<SimulatedClock*> g_simulated_clock{nullptr};
}  // namespace

void RealTimeClock::NtpParts(uint32_t* seconds, double* fraction) {
  const timeval tv = CurrentTimeVal();
  *seconds = static_cast<uint32_t>(tv.tv_sec) + kNtpJan1970;
  *fraction = tv.tv_usec / 1e6;
  if (*fraction >= 1.0) {
    *fraction -= 1.0;
    *seconds += 1;
  } else if (*fraction < -1.0) {
    *fraction += 1.0;
    *seconds -= 1;
  }
}

uint64_t RealTimeClock::CurrentNtpTime() {
  // The wall time comes from gettimeofday, which the replaced rtc source does not affect, so the
  // simulated clock is asked directly.
  if (SimulatedClock* simulated = SimulatedClock::Installed()) return simulated->CurrentNtpTime();
  uint32_t seconds;
  double fraction;
  NtpParts(&seconds, &fraction);
  // Scales to units of 2^-32 s and rounds: 500000 us is 0.5 and gives 0x80000000.
  const uint32_t fractions =
      static_cast<uint32_t>(static_cast<uint64_t>(fraction * 4294967296.0 + 0.5));
  return (uint64_t{seconds} << 32) | fractions;
}

int64_t RealTimeClock::CurrentNtpInMilliseconds() {
  if (SimulatedClock* simulated = SimulatedClock::Installed()) {
    return simulated->CurrentNtpInMilliseconds();
  }
  // 64-bit seconds: NTP's 32-bit seconds wrap in 2036, milliseconds need not.
  const timeval tv = CurrentTimeVal();
  const int64_t seconds = static_cast<int64_t>(tv.tv_sec) + kNtpJan1970;
  // Rounds to the nearest millisecond: 1499 us gives 1 and 1500 us gives 2. From 999500 us the sum
  // carries into the next second.
  return seconds * 1000 + (static_cast<int64_t>(tv.tv_usec) + 500) / 1000;
}

timeval UnixRealTimeClock::CurrentTimeVal() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

SimulatedClock::SimulatedClock(int64_t initial_time_us) : time_us_(initial_time_us) {
  previous_installed_ = g_simulated_clock.exchange(this, std::memory_order_acq_rel);
  previous_source_ = rtc::SetClockForTesting(&source_);
}

// Undoes the constructor's two steps in reverse order. Nested clocks must therefore be destroyed
// last first.
SimulatedClock::~SimulatedClock() {
  rtc::SetClockForTesting(previous_source_);
  g_simulated_clock.store(previous_installed_, std::memory_order_release);
}

SimulatedClock* SimulatedClock::Installed() {
  return g_simulated_clock.load(std::memory_order_acquire);
}

int64_t SimulatedClock::Source::TimeNanos() const {
  return owner_->time_us_.load(std::memory_order_acquire) * rtc::kNumNanosecsPerMicrosec;
}

int64_t SimulatedClock::TimeInMilliseconds() {
  return time_us_.load(std::memory_order_acquire) / rtc::kNumMicrosecsPerMillisec;
}

int64_t SimulatedClock::TimeInMicroseconds() { return time_us_.load(std::memory_order_acquire); }

uint64_t SimulatedClock::CurrentNtpTime() {
  const int64_t us = TimeInMicroseconds();
  const uint64_t seconds = static_cast<uint64_t>(us / rtc::kNumMicrosecsPerSec + kNtpJan1970);
  // The shift comes before the division to keep the precision: 250000 us gives 0x40000000. The
  // result is cut off, not rounded.
  const uint64_t fraction =
      (static_cast<uint64_t>(us % rtc::kNumMicrosecsPerSec) << 32) / rtc::kNumMicrosecsPerSec;
  return (seconds << 32) | (fraction & 0xFFFFFFFFu);
}

int64_t SimulatedClock::CurrentNtpInMilliseconds() {
  // Widened first, as the product does not fit in 32 bits.
  return TimeInMilliseconds() + int64_t{kNtpJan1970} * 1000;
}

timeval SimulatedClock::CurrentTimeVal() {
  const int64_t us = TimeInMicroseconds();
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / rtc::kNumMicrosecsPerSec);
  tv.tv_usec = static_cast<suseconds_t>(us % rtc::kNumMicrosecsPerSec);
  return tv;
}

void SimulatedClock::AdvanceTimeMilliseconds(int64_t milliseconds) {
  AdvanceTimeMicroseconds(milliseconds * rtc::kNumMicrosecsPerMillisec);
}

void SimulatedClock::AdvanceTimeMicroseconds(int64_t microseconds) {
  // The time moves before the notification, so whoever reacts to it reads the new time.
  time_us_.fetch_add(microseconds, std::memory_order_acq_rel);
  rtc::NotifyClockAdvanced();
}

Clock* Clock::GetRealTimeClock() {
  // Created on first use and kept for the life of the process; callers must not delete it.
  static UnixRealTimeClock clock;
  return &clock;
}

}  // namespace webrtc
