/*
 * Feeds the aligner made-up camera and system times, so each expected result can be computed by
 * hand and no real clock is read. The fixture is itself a log sink: what the aligner logs lands in
 * logs_, where Logged looks for the reset and short-interval messages.
 */
#include "foundation/rtc_base/timestamp_aligner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace rtc {
namespace {

constexpr int64_t kSystemStart = 1000000000;

class TimestampAlignerTest : public testing::Test, public LogSink {
 protected:
  void SetUp() override { LogMessage::AddLogToStream(this, LS_INFO); }
  void TearDown() override { LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override { logs_.push_back(line); }

  bool Logged(const std::string& text) const {
    for (const auto& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TimestampAligner aligner_;
  std::vector<std::string> logs_;
};

TEST_F(TimestampAlignerTest, ConstantOffsetIsKeptFromTheFirstCall) {
  for (int i = 0; i < 50; ++i) {
    const int64_t camera = i * 10000;
    // The first sample is divided by a count of 1, so the offset is 5000 at once and later
    // deviations are 0.
    EXPECT_EQ(aligner_.TranslateTimestamp(camera, camera + 5000), camera + 5000);
  }
  EXPECT_TRUE(logs_.empty());
}

TEST_F(TimestampAlignerTest, CameraStepResetsAndRecentres) {
  int64_t camera = 0;
  int64_t system = kSystemStart;
  for (int i = 0; i < 10; ++i, camera += 10000, system += 10000) {
    aligner_.TranslateTimestamp(camera, system);
  }
  // The first call already logged a reset, its difference of 1000000000 us being above the 300000
  // threshold.
  logs_.clear();
  camera += 400000;
  EXPECT_EQ(aligner_.TranslateTimestamp(camera, system), system);
  EXPECT_TRUE(Logged("Resetting timestamp translation after averaging 10 frames. "
                     "Old offset: " + std::to_string(kSystemStart) +
                     ", new offset: " + std::to_string(system - camera)));
  camera += 10000;
  system += 10000;
  EXPECT_EQ(aligner_.TranslateTimestamp(camera, system), system);
}

TEST_F(TimestampAlignerTest, CallsTooCloseReturnTheSystemTime) {
  EXPECT_EQ(aligner_.TranslateTimestamp(0, kSystemStart), kSystemStart);
  // Keeping 1000 us after the last result would give kSystemStart + 1000, past the system time, so
  // the system time is returned.
  EXPECT_EQ(aligner_.TranslateTimestamp(500, kSystemStart + 500), kSystemStart + 500);
  EXPECT_TRUE(Logged("too short translated timestamp interval: system time (us) = " +
                     std::to_string(kSystemStart + 500) + ", interval (us) = 500"));
}

TEST_F(TimestampAlignerTest, FastCameraNeverRunsAheadOfTheSystemClock) {
  int64_t prev = INT64_MIN;
  for (int i = 0; i < 300; ++i) {
    const int64_t camera = i * 10500;  // 5 % fast
    const int64_t system = kSystemStart + i * 10000;
    // The average trails the drift, so the unclipped sum runs ahead and the clip has to hold it
    // back.
    const int64_t out = aligner_.TranslateTimestamp(camera, system);
    ASSERT_LE(out, system) << i;
    ASSERT_GT(out, prev) << i;
    prev = out;
  }
}

TEST_F(TimestampAlignerTest, AveragingWindowIsOneHundredSamples) {
  int64_t camera = 0;
  for (int i = 0; i < 100; ++i, camera += 10000) {
    aligner_.TranslateTimestamp(camera, camera + 5000);
  }
  // Each further sample moves the offset by 1/100 of its deviation.
  EXPECT_EQ(aligner_.TranslateTimestamp(camera, camera + 15000) - camera, 5100);
  camera += 10000;
  // The deviation is now 15000 - 5100 = 9900, and 9900 / 100 = 99.
  EXPECT_EQ(aligner_.TranslateTimestamp(camera, camera + 15000) - camera, 5199);
}

}  // namespace
}  // namespace rtc
