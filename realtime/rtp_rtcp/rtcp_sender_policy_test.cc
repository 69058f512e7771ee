/*
 * Checks the copy count around its loss and bandwidth thresholds, then the nominal report
 * intervals and the range and spread of the random delay.
 */
#include "realtime/rtp_rtcp/rtcp_sender_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace webrtc_qos {
namespace {

TEST(RtcpSenderPolicyTest, NackCopiesFromLossAndBandwidth) {
  struct Case {
    uint32_t loss, bandwidth;
    int copies;
  };
  // The rows at 60% loss hold the level at 5, so bandwidth alone decides the count, from 0 at
  // 199999 bps to 5 at 440000.
  const std::vector<Case> cases = {
      {15, 1000000, 0}, {16, 1000000, 1}, {25, 1000000, 1}, {26, 1000000, 2},
      {30, 350000, 2},  {60, 250000, 1},  {15, 250000, 0},  {50, 500000, 4},
      {60, 199999, 0},  {60, 200000, 1},  {60, 260000, 2},  {60, 320000, 3},
      {60, 380000, 4},  {60, 440000, 5},  {45, 440000, 3},  {56, 1000000, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loss << "% at " << c.bandwidth);
    EXPECT_EQ(NackCopies(1, c.loss, c.bandwidth), c.copies);
    // 0xFE has the other seven bits set, which shows that bit 0 alone matters.
    EXPECT_EQ(NackCopies(0xFE, c.loss, c.bandwidth), 0) << "bit 0 clear";
  }
}

TEST(RtcpSenderPolicyTest, ReportIntervals) {
  EXPECT_EQ(RtcpReportIntervalMs(true, true, 3600000), 5000);
  EXPECT_EQ(RtcpReportIntervalMs(false, true, 359999), 1000);
  EXPECT_EQ(RtcpReportIntervalMs(false, true, 720000), 500);
  EXPECT_EQ(RtcpReportIntervalMs(false, true, 3600000), 100);
  EXPECT_EQ(RtcpReportIntervalMs(false, false, 720000), 1000);

  webrtc::Random random(12345);
  struct Range {
    int64_t interval, low, high;
  };
  for (const auto& r : {Range{500, 250, 750}, Range{5000, 2500, 7500}}) {
    // Both start at the far end of the range, so the draws pull them outwards.
    int64_t min = r.high, max = r.low;
    for (int i = 0; i < 2000; ++i) {
      const int64_t delay = RtcpReportDelayMs(r.interval, random);
      ASSERT_GE(delay, r.low);
      ASSERT_LE(delay, r.high);
      min = std::min(min, delay);
      max = std::max(max, delay);
    }
    // Spread over the range, not stuck at one end.
    EXPECT_LT(min, r.low + r.interval / 10);
    // The margin is a tenth of the interval: for 500 ms the largest draw must pass 700.
    EXPECT_GT(max, r.high - r.interval / 10);
  }
}

}  // namespace
}  // namespace webrtc_qos
