/*
 * Checks the small value types and filters the controller is built on, each in isolation and
 * without a clock: tests pass times in as plain numbers. The unit tests fix rounding and
 * saturation, on which the exact byte and rate figures elsewhere depend. The others feed short
 * sample series into the RTT statistics, loss tracker, windowed filter and percentile filter and
 * compare each result with hand-computed values. Several series sit right at a window edge or
 * update interval, so changing a comparison from greater to greater-or-equal can make them fail.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/congestion/bbr/loss_rate_tracker.h"
#include "realtime/congestion/bbr/percentile_filter.h"
#include "realtime/congestion/bbr/rtt_stats.h"
#include "realtime/congestion/bbr/units.h"
#include "realtime/congestion/bbr/windowed_filter.h"

namespace webrtc_qos {
namespace {

// The largest int64 value is both the saturation limit and the stored form of the infinite values.
constexpr int64_t kInf = std::numeric_limits<int64_t>::max();

// 1 Mbps is 125000 bytes per second, and 25 ms of it is exactly 3125 bytes, so the way back loses
// nothing.
TEST(BbrUnitsTest, RateTimesSpanAndBack) {
  EXPECT_EQ((BitRate::Bps(1000000) * TimeSpan::Micros(25000)).bytes(), 3125);
  EXPECT_EQ((ByteSize::Bytes(3125) / TimeSpan::Micros(25000)).bps(), 1000000);
}

// Spans round ties away from zero: 2.5 becomes 3 and -2.5 becomes -3. A rate times a factor goes
// through whole bytes, so its result is a multiple of 8 bps. For a rate times a span, 1000 bps
// over 4000 us is half a byte and rounds up to 1.
TEST(BbrUnitsTest, RoundingRules) {
  struct Case {
    const char* what;
    int64_t got;
    int64_t want;
  } cases[] = {
      {"span x f rounds half away", (TimeSpan::Micros(5) * 0.5).us(), 3},
      {"negative span rounds away", (TimeSpan::Micros(-5) * 0.5).us(), -3},
      {"bytes x f", (ByteSize::Bytes(4300) * 2.884999990463257).bytes(), 12405},
      // (1001 / 8) = 125 bytes, x 1.5 = 187.5 -> 188 bytes -> 1504 bps.
      {"rate x f whole bytes", (BitRate::Bps(1001) * 1.5).bps(), 1504},
      // 12405 B over 100 ms.
      {"bytes / span", (ByteSize::Bytes(12405) / TimeSpan::Micros(100000)).bps(), 992400},
      // (125 B/s * 1 us + 500000) / 1e6 = 0.
      {"rate x span rounds", (BitRate::Bps(1000) * TimeSpan::Micros(4000)).bytes(), 1},
      {"ms of 1499 us", TimeSpan::Micros(1499).ms(), 1},
      {"ms of 1500 us", TimeSpan::Micros(1500).ms(), 2},
      {"ms of 0", TimeSpan::Micros(0).ms(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(BbrUnitsTest, SaturatesInsteadOfOverflowing) {
  EXPECT_TRUE((TimeSpan::PlusInfinity() + TimeSpan::Micros(1)).IsPlusInfinity());
  // Zero minus the largest int64 is one above the smallest, so this result is still exact.
  EXPECT_EQ((TimePoint::Micros(0) - TimePoint::PlusInfinity()).us(),
            std::numeric_limits<int64_t>::min() + 1);
  EXPECT_EQ((BitRate::PlusInfinity() * TimeSpan::Micros(kInf)).bytes(), kInf);
  EXPECT_EQ((ByteSize::Bytes(kInf) / TimeSpan::Micros(1)).bps(), kInf);
  // The product is far outside the int64 range, where a plain cast from double would be undefined,
  // so it is clamped to the nearest limit.
  EXPECT_EQ((ByteSize::Bytes(10) * 1e300).bytes(), kInf);
  EXPECT_EQ((ByteSize::Bytes(10) * -1e300).bytes(), std::numeric_limits<int64_t>::min());
  // NaN is neither above nor below any limit and so cannot be clamped. It maps to zero instead.
  EXPECT_EQ(SaturatingRound(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(SaturatingRound(std::numeric_limits<double>::infinity()), kInf);
  // Infinity stays infinity in milliseconds. Dividing it by 1000 would turn it into an ordinary
  // large number.
  EXPECT_EQ(TimeSpan::PlusInfinity().ms(), kInf);
}

// A zero duration has no meaningful rate. The result is zero rather than infinite, and one warning
// is logged.
TEST(BbrUnitsTest, ZeroDurationGivesZeroRateWithWarning) {
  rtc::LogCapture log(rtc::LS_WARNING);
  EXPECT_EQ((ByteSize::Bytes(1000) / TimeSpan::Zero()).bps(), 0);
  EXPECT_EQ(log.Count("over a zero duration"), 1u);
}

// The first sample sets the smoothed RTT to 80 and the deviation to half of it, 40. The second
// gives 7/8 of 80 plus 1/8 of 120, which is 85, and a deviation of 3/4 of 40 plus 1/4 of the 40 ms
// difference, again 40. That difference is taken from the smoothed value before the update.
TEST(RttStatsTest, SmoothsLikeTheWorkedExample) {
  RttStats stats;
  stats.UpdateRtt(TimeSpan::Millis(80), TimeSpan::Zero(), TimePoint::Zero());
  EXPECT_EQ(stats.smoothed_rtt(), TimeSpan::Millis(80));
  EXPECT_EQ(stats.mean_deviation(), TimeSpan::Millis(40));
  stats.UpdateRtt(TimeSpan::Millis(120), TimeSpan::Zero(), TimePoint::Zero());
  EXPECT_EQ(stats.smoothed_rtt(), TimeSpan::Millis(85));
  EXPECT_EQ(stats.mean_deviation(), TimeSpan::Millis(40));
  EXPECT_EQ(stats.previous_srtt(), TimeSpan::Millis(80));
  EXPECT_EQ(stats.min_rtt(), TimeSpan::Millis(80));
  EXPECT_EQ(stats.latest_rtt(), TimeSpan::Millis(120));
}

// 80 less 30 gives 50. In the second update the delay exceeds the 20 ms sample, and subtracting it
// would give a negative RTT, so the sample is used as it is.
TEST(RttStatsTest, AckDelayIsTakenOffOnlyWhenSmaller) {
  RttStats stats;
  stats.UpdateRtt(TimeSpan::Millis(80), TimeSpan::Millis(30), TimePoint::Zero());
  EXPECT_EQ(stats.latest_rtt(), TimeSpan::Millis(50));
  stats.UpdateRtt(TimeSpan::Millis(20), TimeSpan::Millis(30), TimePoint::Zero());
  EXPECT_EQ(stats.latest_rtt(), TimeSpan::Millis(20));
  EXPECT_EQ(stats.min_rtt(), TimeSpan::Millis(20));
}

// An unusable first sample must leave the statistics at zero, so that a later good sample is still
// treated as the first.
TEST(RttStatsTest, IgnoresUnusableSendDeltas) {
  for (TimeSpan bad : {TimeSpan::Zero(), TimeSpan::Micros(-5), TimeSpan::PlusInfinity()}) {
    rtc::LogCapture log(rtc::LS_WARNING);
    RttStats stats;
    stats.UpdateRtt(bad, TimeSpan::Zero(), TimePoint::Zero());
    EXPECT_EQ(stats.smoothed_rtt(), TimeSpan::Zero());
    EXPECT_EQ(stats.min_rtt(), TimeSpan::Zero());
    EXPECT_EQ(log.Count("Ignoring measured send_delta, because it's is either infinite, zero, "
                        "or negative.  send_delta = "),
              1u);
  }
}

TEST(RttStatsTest, ResetKeepsPreviousSmoothedRtt) {
  RttStats stats;
  stats.UpdateRtt(TimeSpan::Millis(80), TimeSpan::Zero(), TimePoint::Zero());
  stats.UpdateRtt(TimeSpan::Millis(120), TimeSpan::Zero(), TimePoint::Zero());
  stats.Reset();
  EXPECT_EQ(stats.smoothed_rtt(), TimeSpan::Zero());
  EXPECT_EQ(stats.min_rtt(), TimeSpan::Zero());
  // This is the smoothed value from before the last update, 80, and not the 85 that was current
  // when Reset was called.
  EXPECT_EQ(stats.previous_srtt(), TimeSpan::Millis(80));
  EXPECT_EQ(stats.initial_rtt(), TimeSpan::Millis(100));
}

TEST(LossRateTrackerTest, UpdatesAfterTwentyPacketsAndOncePerSecond) {
  LossRateTracker t;
  // Nineteen packets, nine of them lost, are one short of the required twenty, so the rate stays
  // at zero however much time has passed.
  for (int i = 0; i < 19; ++i) t.Update(i * 250, 1, i % 2);
  EXPECT_EQ(t.GetLossRate(), 0.0);
  t.Update(4999, 1, 1);  // the 20th packet: 10 of 20 lost
  EXPECT_DOUBLE_EQ(t.GetLossRate(), 0.5);
  EXPECT_EQ(t.last_window_packets(), 20);
  EXPECT_EQ(t.last_window_lost(), 10);
  // The first measured rate fills the whole history, so readers do not see leading zeros that were
  // never measured.
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(t.history()[i], 0.5);
  t.Update(5998, 40, 0);  // enough packets, but before the next update time
  EXPECT_DOUBLE_EQ(t.GetLossRate(), 0.5);
  // Exactly 1000 ms after the last update. This call brings no packets itself, but the 40 from the
  // call before were kept and now give 0 of 40. The older 0.5 moves to the second history entry.
  t.Update(5999, 0, 0);
  EXPECT_DOUBLE_EQ(t.GetLossRate(), 0.0);
  EXPECT_DOUBLE_EQ(t.history()[0], 0.0);
  EXPECT_DOUBLE_EQ(t.history()[1], 0.5);
}

// Thirty lost of twenty would be 1.5, and a loss rate must not exceed 1.
TEST(LossRateTrackerTest, RateIsCappedAtOne) {
  LossRateTracker t;
  t.Update(0, 20, 30);
  EXPECT_EQ(t.GetLossRate(), 1.0);
}

// The last 5 Mbps sample arrives in round 3 and remains valid while its age is at most ten rounds,
// which is through round 13. Round 14 is the first to show 3 Mbps.
TEST(WindowedFilterTest, MaxOverTenRoundsForgetsOldPeak) {
  WindowedFilter<BitRate, MaxFilter> f(10, BitRate::Zero());
  for (int64_t round = 0; round < 20; ++round) {
    f.Update(BitRate::Bps(round <= 3 ? 5000000 : 3000000), round);
    EXPECT_EQ(f.GetBest().bps(), round <= 13 ? 5000000 : 3000000) << "round " << round;
  }
}

TEST(WindowedFilterTest, MinWithInfiniteZeroValueTakesFirstSample) {
  WindowedFilter<TimeSpan, MinFilter> f(10000, TimeSpan::PlusInfinity(), TimeSpan::PlusInfinity(),
                                        500);
  EXPECT_TRUE(f.GetBest().IsPlusInfinity());
  f.Update(TimeSpan::Millis(80), 600);
  EXPECT_EQ(f.GetBest(), TimeSpan::Millis(80));
  f.Update(TimeSpan::Millis(90), 700);
  EXPECT_EQ(f.GetBest(), TimeSpan::Millis(80));
  f.Update(TimeSpan::Millis(70), 800);
  EXPECT_EQ(f.GetBest(), TimeSpan::Millis(70));
  // The best ages out; the later, larger sample takes over.
  f.Update(TimeSpan::Millis(95), 3500);
  f.Update(TimeSpan::Millis(99), 10900);
  EXPECT_EQ(f.GetBest(), TimeSpan::Millis(95));
}

TEST(WindowedFilterTest, SecondAndThirdRefreshAfterQuarterAndHalfWindow) {
  WindowedFilter<int64_t, MaxFilter> f(100, 0);
  f.Update(50, 0);
  f.Update(40, 10);  // no refresh yet: 10 <= 25
  EXPECT_EQ(f.GetSecondBest(), 50);
  f.Update(40, 26);  // second == best and 26 > 25: second and third take it
  EXPECT_EQ(f.GetSecondBest(), 40);
  EXPECT_EQ(f.GetThirdBest(), 40);
  // Only 14 after the refresh at 26, less than half the window, so the smaller value does not
  // replace the third best.
  f.Update(30, 40);
  EXPECT_EQ(f.GetThirdBest(), 40);
}

// The position is the fraction times size minus one, rounded down: 0.9 times 9 gives index 8, the
// value 9, and 0.05 times 9 gives index 0, the value 1.
TEST(PercentileFilterTest, NinetiethAndFifthOfOneToTen) {
  PercentileFilter p90(0.9f), p5(0.05f);
  for (int64_t v : {7, 3, 10, 1, 5, 9, 2, 8, 6, 4}) {
    p90.Insert(v);
    p5.Insert(v);
  }
  EXPECT_EQ(p90.GetPercentileValue(), 9);
  EXPECT_EQ(p5.GetPercentileValue(), 1);
}

TEST(PercentileFilterTest, EraseKeepsPositionConsistentWithDuplicates) {
  PercentileFilter f(0.5f);
  // A plain sorted reference. The filter keeps its position up to date across changes, while this
  // one is walked from the start each time.
  std::multiset<int64_t> model;
  const int64_t values[] = {5, 5, 1, 9, 5, 3, 3, 7, 5, 2};
  for (int64_t v : values) {
    f.Insert(v);
    model.insert(v);
  }
  // Erasing a value that is not present reports false and must leave the position unchanged.
  EXPECT_FALSE(f.Erase(42));
  // Erase in an order that hits the positioned element and its equals.
  for (int64_t v : {5, 5, 1, 9, 3, 5, 7, 2, 3, 5}) {
    ASSERT_TRUE(f.Erase(v));
    // Erasing through an iterator removes one element. Erasing by value would remove all equal
    // ones and put the model out of step with the filter.
    model.erase(model.find(v));
    // Must come before the index is computed, since size() - 1 on an empty set would wrap to a
    // huge unsigned number.
    if (model.empty()) break;
    const size_t idx = static_cast<size_t>(static_cast<float>(model.size() - 1) * 0.5f);
    EXPECT_EQ(f.GetPercentileValue(), *std::next(model.begin(), idx)) << "after erasing " << v;
  }
  EXPECT_EQ(f.size(), 0u);
  // An empty filter answers zero instead of reading past the end.
  EXPECT_EQ(f.GetPercentileValue(), 0);
}

}  // namespace
}  // namespace webrtc_qos
