#include "foundation/rtc_base/clock.h"

#include "foundation/rtc_base/time_utils.h"

namespace webrtc {

int64_t RealTimeClock::TimeInMilliseconds() { return rtc::TimeMillis(); }

int64_t RealTimeClock::TimeInMicroseconds() { return rtc::TimeMicros(); }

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
  uint32_t seconds;
  double fraction;
  NtpParts(&seconds, &fraction);
  const uint32_t fractions =
      static_cast<uint32_t>(static_cast<uint64_t>(fraction * 4294967296.0 + 0.5));
  return (uint64_t{seconds} << 32) | fractions;
}

int64_t RealTimeClock::CurrentNtpInMilliseconds() {
  uint32_t seconds;
  double fraction;
  NtpParts(&seconds, &fraction);
  return int64_t{seconds} * 1000 + static_cast<int64_t>(fraction * 1000.0 + 0.5);
}

timeval UnixRealTimeClock::CurrentTimeVal() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

Clock* Clock::GetRealTimeClock() {
  static UnixRealTimeClock clock;
  return &clock;
}

}  // namespace webrtc
