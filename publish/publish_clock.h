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
  // Waits `ms` or until `Wake`; true when woken.
  virtual bool WaitMs(int64_t ms) = 0;
  virtual void Wake() = 0;
  virtual void ResetWake() = 0;
};

// The wall clock (gettimeofday) with a condition-variable wait.
std::shared_ptr<PublishClock> RealPublishClock();
// A new real clock with a wake flag of its own.
std::shared_ptr<PublishClock> NewRealPublishClock();

}  // namespace avcore
