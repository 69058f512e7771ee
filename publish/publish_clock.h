#pragma once
// Time source of the RTMP publisher: wall-clock readings and the waits
// between reconnect attempts. Tests install a fake that they step.
#include <cstdint>
#include <memory>

namespace avcore {

class PublishClock {
 public:
  virtual ~PublishClock() = default;
  virtual int64_t NowUs() = 0;
  int64_t NowMs() { return NowUs() / 1000; }
  // A reading that never steps with the wall clock, for measuring how long
  // something has taken; the wall clock unless a clock has one of its own.
  virtual int64_t SteadyUs() { return NowUs(); }
  int64_t SteadyMs() { return SteadyUs() / 1000; }
  // Waits `ms` or until `Wake`; true when woken.
  virtual bool WaitMs(int64_t ms) = 0;
  virtual void Wake() = 0;
  virtual void ResetWake() = 0;
};

// The wall clock (gettimeofday) and the monotonic one, with a
// condition-variable wait.
std::shared_ptr<PublishClock> RealPublishClock();
// A new real clock with a wake flag of its own.
std::shared_ptr<PublishClock> NewRealPublishClock();

}  // namespace avcore
