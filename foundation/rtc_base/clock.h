#pragma once
// Clock object read by the media and network stacks, with NTP time taken
// from the wall clock.
#include <sys/time.h>

#include <cstdint>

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

}  // namespace webrtc
