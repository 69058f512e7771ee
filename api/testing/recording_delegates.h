/*
 * Stands in as the pusher's error, info, network and background-music delegate and turns each
 * callback into one record that a test can inspect or wait for. The callbacks funnel into one
 * private method, which stamps the call with thread, time and pusher status, shows it to an
 * optional observer and then appends it under a mutex and wakes the waiters. Callbacks may arrive
 * on different threads while the test reads; readers get copies, so they never hold the lock while
 * they work on the list.
 */
#pragma once
// One object that is every delegate of the pusher and records each call: the
// method, the thread's name and, where the call has one, the error record.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/tova_live_pusher.h"
#include "api/tova_live_pusher_delegates.h"
#include "platform/thread/thread.h"

namespace api_testing {

// Filled by position in Add, so the order of the fields must match the brace list there.
struct DelegateCall {
  std::string method;
  std::string thread;
  TovaLivePusher* pusher = nullptr;
  int64_t code = 0;
  std::string text;
  // Progress and duration of onProgress; 0 for the other calls.
  int64_t a = 0;
  int64_t b = 0;
  std::chrono::steady_clock::time_point at;
  // Stays -1 when the callback came without a pusher.
  int64_t status = -1;  // the pusher's status during the call
};

class RecordingDelegates : public TovaLivePusherErrorDelegate,
                           public TovaLivePusherInfoDelegate,
                           public TovaLivePusherNetworkDelegate,
                           public TovaLivePusherBGMDelegate {
 public:
  // Returns a copy, so callbacks that arrive later neither change nor invalidate what the caller
  // holds.
  std::vector<DelegateCall> Calls() const {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    // Calls() takes the lock itself; locking here as well would deadlock, since the mutex is not
    // recursive.
    for (const auto& c : Calls()) out.push_back(c.method);
    return out;
  }
  // Sees each call as it is made, on the calling thread.
  void SetObserver(std::function<void(const DelegateCall&)> observer) {
    // An empty function switches observing off. A call already in progress may still run the
    // previous observer, because Add works on its own copy; whatever that observer captured has to
    // outlive it.
    std::lock_guard<std::mutex> l(lock_);
    observer_ = std::move(observer);
  }
  // Forgets the calls but keeps the observer and the last statistics. A WaitFor after it counts
  // from zero again.
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    calls_.clear();
  }
  // Waits until `method` has been called `count` times.
  bool WaitFor(const std::string& method, int count = 1, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> l(lock_);
    // Calls recorded before the wait count too, so a callback that came early is not missed. With
    // one onPushStarted on record, a count of 1 returns at once, and a count of 2 waits for one
    // more. The result is false when the time runs out first.
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const auto& c : calls_) n += c.method == method;
      return n >= count;
    });
  }

  void onSystemError(TovaLivePusher* p, const TovaLivePushError& e) override {
    Add("onSystemError", p, e.errorCode, e.errorDescription);
  }
  void onSDKError(TovaLivePusher* p, const TovaLivePushError& e) override {
    Add("onSDKError", p, e.errorCode, e.errorDescription);
  }
  void onPreviewStarted(TovaLivePusher* p) override { Add("onPreviewStarted", p); }
  void onPreviewStoped(TovaLivePusher* p) override { Add("onPreviewStoped", p); }
  void onFirstFramePreviewed(TovaLivePusher* p) override { Add("onFirstFramePreviewed", p); }
  void onPushStarted(TovaLivePusher* p) override { Add("onPushStarted", p); }
  void onPushStoped(TovaLivePusher* p) override { Add("onPushStoped", p); }
  void onPushPaused(TovaLivePusher* p) override { Add("onPushPaused", p); }
  void onPushResumed(TovaLivePusher* p) override { Add("onPushResumed", p); }
  void onPushRestart(TovaLivePusher* p) override { Add("onPushRestart", p); }
  // `text` is the statistics text; "(null)" without statistics.
  void onPushStatistics(TovaLivePusher* p,
                        const std::shared_ptr<TovaLivePushStatsInfo>& s) override {
    {
      // Stored before Add, so that an observer or a thread woken by WaitFor already finds these
      // statistics in LastStats(). The block ends first because Add takes the same lock. A null
      // pointer is stored as well and replaces earlier statistics.
      std::lock_guard<std::mutex> l(lock_);
      last_stats_ = s;
    }
    Add("onPushStatistics", p, 0, s ? s->reportSlsStr : "(null)");
  }
  std::shared_ptr<TovaLivePushStatsInfo> LastStats() const {
    std::lock_guard<std::mutex> l(lock_);
    return last_stats_;
  }
  void onConnectFail(TovaLivePusher* p, const TovaLivePushError& e) override {
    Add("onConnectFail", p, e.errorCode, e.errorDescription);
  }
  void onReconnectError(TovaLivePusher* p, const TovaLivePushError& e) override {
    Add("onReconnectError", p, e.errorCode, e.errorDescription);
  }
  void onNetworkPoor(TovaLivePusher* p) override { Add("onNetworkPoor", p); }
  void onConnectRecovery(TovaLivePusher* p) override { Add("onConnectRecovery", p); }
  void onReconnectStart(TovaLivePusher* p) override { Add("onReconnectStart", p); }
  void onReconnectSuccess(TovaLivePusher* p) override { Add("onReconnectSuccess", p); }
  void onConnectionLost(TovaLivePusher* p) override { Add("onConnectionLost", p); }
  void onSendDataTimeout(TovaLivePusher* p) override { Add("onSendDataTimeout", p); }
  void onSendSeiMessage(TovaLivePusher* p) override { Add("onSendSeiMessage", p); }
  void onPacketsLost(TovaLivePusher* p) override { Add("onPacketsLost", p); }
  void onStarted(TovaLivePusher* p) override { Add("onStarted", p); }
  void onStoped(TovaLivePusher* p) override { Add("onStoped", p); }
  void onPaused(TovaLivePusher* p) override { Add("onPaused", p); }
  void onResumed(TovaLivePusher* p) override { Add("onResumed", p); }
  void onCompleted(TovaLivePusher* p) override { Add("onCompleted", p); }
  void onOpenFailed(TovaLivePusher* p) override { Add("onOpenFailed", p); }
  void onDownloadTimeout(TovaLivePusher* p) override { Add("onDownloadTimeout", p); }
  void onProgress(TovaLivePusher* p, int64_t progress, int64_t duration) override {
    Add("onProgress", p, 0, "", progress, duration);
  }

 private:
  void Add(const char* method, TovaLivePusher* p, int64_t code = 0, const std::string& text = "",
           int64_t a = 0, int64_t b = 0) {
    // Built before the lock is taken, so the pusher's status is asked for without holding it and
    // the time is that of the callback, not of the append. With two threads calling at once, the
    // order in the list can therefore differ from the order of the times.
    DelegateCall call{method, plat::CurrentThreadName(), p, code, text, a, b,
                      std::chrono::steady_clock::now(), p ? p->getLiveStatus() : -1};
    std::function<void(const DelegateCall&)> observer;
    {
      std::lock_guard<std::mutex> l(lock_);
      // The observer runs from a copy outside the lock, so it may itself call Calls(), Clear() or
      // SetObserver().
      observer = observer_;
    }
    if (observer) observer(call);
    std::lock_guard<std::mutex> l(lock_);
    // Appended after the observer returns: a thread that WaitFor wakes can rely on the observer
    // having finished with that call, and an observer that reads Calls() does not find the current
    // one yet.
    calls_.push_back(call);
    cv_.notify_all();
  }
  // Guards the list, the observer and the last statistics; mutable so that the const readers can
  // lock it.
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<DelegateCall> calls_;
  std::function<void(const DelegateCall&)> observer_;
  std::shared_ptr<TovaLivePushStatsInfo> last_stats_;
};

}  // namespace api_testing
