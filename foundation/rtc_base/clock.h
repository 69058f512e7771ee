#pragma once
// Clock object read by the media and network stacks, with NTP time taken
// from the wall clock.
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "foundation/rtc_base/time_utils.h"

namespace webrtc {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t TimeInMilliseconds() = 0;
  virtual int64_t TimeInMicroseconds() = 0;
  // NTP seconds in the upper 32 bits, fraction (units of 2^-32 s) below.
  virtual uint64_t CurrentNtpTime() = 0;
  virtual int64_t CurrentNtpInMilliseconds() = 0;
  virtual timeval CurrentTimeVal() = 0;

  // The process-wide real-time clock.
  static Clock* GetRealTimeClock();
};

class RealTimeClock : public Clock {
 public:
  int64_t TimeInMilliseconds() override;
  int64_t TimeInMicroseconds() override;
  uint64_t CurrentNtpTime() override;
  int64_t CurrentNtpInMilliseconds() override;

 private:
  void NtpParts(uint32_t* seconds, double* fraction);
};

class UnixRealTimeClock : public RealTimeClock {
 public:
  timeval CurrentTimeVal() override;
};

// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t kNtpJan1970 = 2208988800u;

// A clock that moves only when told to. While one exists it is the time of
// the whole process: it installs itself as the source of rtc::TimeMillis and
// rtc::TimeMicros (and so of GetRealTimeClock's readings, NTP included) and
// restores the previous source when destroyed. Its time counts from the Unix
// epoch, so its NTP time is that time plus 70 years. One at a time, created
// and destroyed on the test's thread while no other thread reads the time.
// Delayed tasks of rtc::TaskQueue wait on the steady clock, never on this.
class SimulatedClock : public Clock {
 public:
  explicit SimulatedClock(int64_t initial_time_us);
  ~SimulatedClock() override;
  SimulatedClock(const SimulatedClock&) = delete;
  SimulatedClock& operator=(const SimulatedClock&) = delete;

  int64_t TimeInMilliseconds() override;
  int64_t TimeInMicroseconds() override;
  uint64_t CurrentNtpTime() override;
  int64_t CurrentNtpInMilliseconds() override;
  timeval CurrentTimeVal() override;

  void AdvanceTimeMilliseconds(int64_t milliseconds);
  void AdvanceTimeMicroseconds(int64_t microseconds);

  // The installed simulated clock, or null.
  static SimulatedClock* Installed();

 private:
  class Source : public rtc::ClockInterface {
   public:
    explicit Source(const SimulatedClock* owner) : owner_(owner) {}
    int64_t TimeNanos() const override;

   private:
    const SimulatedClock* owner_;
  };

  std::atomic<int64_t> time_us_;
  Source source_{this};
  rtc::ClockInterface* previous_source_ = nullptr;
  SimulatedClock* previous_installed_ = nullptr;
};

}  // namespace webrtc
