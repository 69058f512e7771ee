/*
 * Plays the pusher's custom filter, custom detector and snapshot delegates and writes each
 * callback down as a line of text, the method followed by its arguments. Tests set the answers the
 * process methods return, then compare the lines, count them by prefix or wait for them. A shared
 * private method stamps the call, runs the observer without the lock, and appends the record under
 * the lock before waking the waiters.
 */
#pragma once
// The filter, detector and snapshot delegates in one object that records
// each call ("onProcess 7 64 32 99"), the pusher and the thread's name.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/tova_live_pusher.h"
#include "api/tova_live_pusher_delegates.h"
#include "platform/thread/thread.h"

namespace api_testing {

// Filled by position in Add, so the field order matters.
struct FrameCall {
  std::string text;
  std::string thread;
  TovaLivePusher* pusher = nullptr;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<plat::Image> image;  // onSnapshot's, unless not kept
};

class RecordingFrameDelegates : public TovaLivePusherCustomFilterDelegate,
                                public TovaLivePusherCustomDetectorDelegate,
                                public TovaLivePusherSnapshotDelegate {
 public:
  // The answers of the two process methods.
  std::optional<int> filter_answer;
  // Read without the lock after the call is recorded, as filter_answer is. An observer that sets
  // it during a call thus decides the answer to that same call; setting it from another thread
  // while callbacks run would be a data race.
  std::optional<int64_t> detector_answer;
  // onSnapshot keeps the image in the record (else it is dropped on return).
  bool keep_images = true;

  void onCreate(TovaLivePusher* p, void* context) override {
    // The context pointer is written as a decimal number, so a test can compare it with the value
    // it passed in.
    Add(p, "onCreate " + std::to_string(reinterpret_cast<uintptr_t>(context)));
  }
  std::optional<int> onProcess(TovaLivePusher* p, int texture, int width, int height,
                               int64_t extra) override {
    Add(p, "onProcess " + std::to_string(texture) + " " + std::to_string(width) + " " +
               std::to_string(height) + " " + std::to_string(extra));
    return filter_answer;
  }
  void onDestory(TovaLivePusher* p) override { Add(p, "onDestory"); }
  void onCreateDetector(TovaLivePusher* p) override { Add(p, "onCreateDetector"); }
  std::optional<int64_t> onDetectorProcess(TovaLivePusher* p, int64_t data, int w, int h,
                                           int rotation, int format, int64_t extra) override {
    // The data argument is recorded as a number and never dereferenced: data 5, 64 by 32, rotation
    // 90, format 1 and extra 9 give "onDetectorProcess 5 64 32 90 1 9".
    Add(p, "onDetectorProcess " + std::to_string(data) + " " + std::to_string(w) + " " +
               std::to_string(h) + " " + std::to_string(rotation) + " " +
               std::to_string(format) + " " + std::to_string(extra));
    return detector_answer;
  }
  void onDestoryDetector(TovaLivePusher* p) override { Add(p, "onDestoryDetector"); }
  void onSnapshot(TovaLivePusher* p, const std::shared_ptr<plat::Image>& image) override {
    // The image must not be null, as its size is read here. A kept image shares ownership and
    // stays in memory until Clear() and until copies from Calls() are gone.
    Add(p, "onSnapshot " + std::to_string(image->width()) + "x" + std::to_string(image->height()),
        keep_images ? image : nullptr);
  }

  // Sees each call on the calling thread, before it is recorded.
  void SetObserver(std::function<void(const FrameCall&)> observer) {
    std::lock_guard<std::mutex> l(lock_);
    observer_ = std::move(observer);
  }
  std::vector<FrameCall> Calls() const {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.text);
    return out;
  }
  // Calls whose text starts with `prefix`.
  int Count(const std::string& prefix) const {
    int n = 0;
    // A match must begin at position 0. The prefix "onCreate" also counts "onCreateDetector";
    // "onCreate " with the trailing space counts the filter's call alone.
    for (const auto& c : Calls()) n += c.text.rfind(prefix, 0) == 0;
    return n;
  }
  bool WaitFor(const std::string& prefix, int count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      // Repeats the loop of Count because the predicate runs with the lock held, and Count would
      // lock again through Calls(). Earlier calls count too.
      for (const auto& c : calls_) n += c.text.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    calls_.clear();
  }

 private:
  void Add(TovaLivePusher* p, std::string text, std::shared_ptr<plat::Image> image = nullptr) {
    // The time and thread are taken before the observer runs, so a slow observer does not shift
    // them.
    FrameCall call{std::move(text), plat::CurrentThreadName(), p,
                   std::chrono::steady_clock::now(), std::move(image)};
    std::function<void(const FrameCall&)> observer;
    {
      std::lock_guard<std::mutex> l(lock_);
      observer = observer_;
    }
    // No lock is held here, so the observer may use the other methods of this object. The record
    // joins the list only afterwards, which is why it can be moved below.
    if (observer) observer(call);
    std::lock_guard<std::mutex> l(lock_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<FrameCall> calls_;
  std::function<void(const FrameCall&)> observer_;
};

}  // namespace api_testing
