#pragma once
// Members of the congestion-control classes that check nothing at run time.
namespace rtc {

class RaceChecker {
 public:
  RaceChecker() : access_count_(0) {}

 private:
  [[maybe_unused]] int access_count_;
};

namespace internal {

class SequenceCheckerScope {
 public:
  template <class T>
  explicit SequenceCheckerScope(const T*) {}
  ~SequenceCheckerScope() {}
  SequenceCheckerScope(const SequenceCheckerScope&) = delete;
  SequenceCheckerScope& operator=(const SequenceCheckerScope&) = delete;
};

}  // namespace internal
}  // namespace rtc
