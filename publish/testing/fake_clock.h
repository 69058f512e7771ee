/*
 * Keeps a simulated time that moves only when a test advances it or a wait is asked for, so timed
 * code runs without sleeping. After Wake, waits return true and leave the time alone until
 * ResetWake.
 */
#pragma once
// A clock that tests step; waits advance it at once.
#include <atomic>

#include "publish/publish_clock.h"

namespace avcore {
namespace testing {

class FakeClock : public PublishClock {
 public:
  explicit FakeClock(int64_t start_us = 1700000000000000LL) : now_(start_us) {}
  int64_t NowUs() override { return now_.load(); }
  bool WaitMs(int64_t ms) override {
    if (woken_) return true;
    // A wait of 250 ms moves the clock by 250000 µs.
    now_ += ms * 1000;
    waited_ms_ += ms;
    return woken_.load();
  }
  void Wake() override { woken_ = true; }
  void ResetWake() override { woken_ = false; }
  void AdvanceUs(int64_t us) { now_ += us; }
  void AdvanceMs(int64_t ms) { now_ += ms * 1000; }
  int64_t waited_ms() const { return waited_ms_.load(); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<bool> woken_{false};
  std::atomic<int64_t> waited_ms_{0};
};

}  // namespace testing
}  // namespace avcore
