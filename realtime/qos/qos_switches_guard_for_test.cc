// Linked into a test binary, puts every QoS switch back after each test and
// after each test suite, so that no test sees what an earlier one in the
// same process left (the RTP sender, for one, turns audio bandwidth
// adaptation off process-wide when a stream has no congestion feedback).
#include <gtest/gtest.h>

#include <optional>

#include "realtime/qos/qos_switches_snapshot.h"

namespace {

class QosSwitchesGuardListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_.emplace(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    if (suite_) suite_->RestoreTo();
    suite_.reset();
  }
  void OnTestStart(const ::testing::TestInfo&) override { test_.emplace(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (test_) test_->RestoreTo();
    test_.reset();
  }

 private:
  std::optional<webrtc_qos::QosSwitchesSnapshot> suite_;
  std::optional<webrtc_qos::QosSwitchesSnapshot> test_;
};

[[maybe_unused]] const bool kQosSwitchesGuardInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new QosSwitchesGuardListener);
  return true;
}();

}  // namespace
