/*
 * Reads the system clocks and offers a wait that another thread can cut short. Wake sets a flag
 * under the mutex and notifies; the flag stays set, so later waits return at once until ResetWake
 * clears it.
 */
#include "publish/publish_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/utils/time_now.h"

namespace avcore {
namespace {

class RealClock : public PublishClock {
 public:
  int64_t NowUs() override { return TimeNowUs(); }
  int64_t SteadyUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool WaitMs(int64_t ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate absorbs spurious wakeups and also catches a Wake that came before the wait
    // began.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
    return woken_;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void ResetWake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

std::shared_ptr<PublishClock> NewRealPublishClock() { return std::make_shared<RealClock>(); }

std::shared_ptr<PublishClock> RealPublishClock() { return NewRealPublishClock(); }

}  // namespace avcore
