/*
 * Checks the rate counter, the random generator and the rate limiter with exact numbers. Times are
 * passed in by hand or come from a FakeClock, so no test waits. Expected rates follow scale /
 * active milliseconds * count + 0.5, cut to an integer.
 */
#include "foundation/rtc_base/rate_statistics.h"

#include <gtest/gtest.h>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/random.h"
#include "foundation/rtc_base/rate_limiter.h"

namespace webrtc {
namespace {

TEST(RateStatisticsTest, RateOverTheActiveWindow) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_FALSE(stats.Rate(0).has_value());
  stats.Update(125, 0);
  stats.Update(125, 999);
  // 250 bytes over the 1000 ms from 0 to 999 make 2000 bps.
  EXPECT_EQ(stats.Rate(999), 2000u);
  // At 1000 the sample at 0 has left the window: one sample over a full window.
  EXPECT_EQ(stats.Rate(1000), 1000u);
  // The window 999..1998 still holds the second sample; one millisecond later it is empty.
  EXPECT_EQ(stats.Rate(1998), 1000u);
  EXPECT_FALSE(stats.Rate(1999).has_value());
}

TEST(RateStatisticsTest, OneSampleReportsNothingUntilTheWindowIsFull) {
  RateStatistics stats(100, 1.0f);
  stats.Update(50, 10);
  EXPECT_FALSE(stats.Rate(10).has_value());
  // From 10 to 108 is 99 ms, one short of the full window that a single sample needs.
  EXPECT_FALSE(stats.Rate(108).has_value());
  EXPECT_EQ(stats.Rate(109), 1u);  // 50 over 100 ms, rounded: (1 / 100) * 50 + 0.5
  stats.Update(50, 109);
  // Two samples give 100 / 100 + 0.5 = 1.5, which is cut to 1.
  EXPECT_EQ(stats.Rate(109), 1u);
}

TEST(RateStatisticsTest, SampleOlderThanTheWindowIsIgnored) {
  RateStatistics stats(100, 1000.0f);
  stats.Update(10, 500);
  stats.Update(10, 550);
  // The window still starts at 500, the first sample, so both late samples fall before it and
  // leave the total at 20.
  stats.Update(1000000, 450);  // before the window start once 550 moved it
  stats.Update(1000000, 449);
  EXPECT_EQ(stats.Rate(550), 392u);  // 1000 / 51 * 20 + 0.5
  stats.Update(10, 600);
  EXPECT_EQ(stats.Rate(600), 200u);  // window 501..600 holds 550 and 600
}

TEST(RateStatisticsTest, LongGapsEmptyTheWindow) {
  RateStatistics stats(10, 1.0f);
  for (int t = 0; t < 50; ++t) stats.Update(1, t);
  // The window 40..49 holds ten counts over 10 ms: 1 + 0.5, cut to 1.
  EXPECT_EQ(stats.Rate(49), 1u);
  EXPECT_FALSE(stats.Rate(100000).has_value());
  stats.Update(7, 100001);
  stats.Update(7, 100002);
  EXPECT_EQ(stats.Rate(100002), 1u);  // the window runs from 99993: 14 / 10 + 0.5
}

TEST(RateStatisticsTest, HugeRatesSaturate) {
  RateStatistics stats(2, 8000.0f);
  // Two quarters of the u64 range keep the total from wrapping, so the saturation in Rate is what
  // gets tested.
  stats.Update(UINT64_MAX / 4, 0);
  stats.Update(UINT64_MAX / 4, 1);
  EXPECT_EQ(stats.Rate(1), UINT32_MAX);
}

TEST(RandomTest, RangesAndDeterminism) {
  Random r(42);
  // A span of one value leaves nothing to scale, so low comes back each time.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.Rand(5, 5), 5u);
  bool above_half = false;
  // A span computed in 32 bits would wrap to 0 here and return 0 for each draw.
  for (int i = 0; i < 10000; ++i) above_half |= r.Rand(0, 0xFFFFFFFF) > 0x80000000u;
  EXPECT_TRUE(above_half);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t v = r.Rand(10, 20);
    EXPECT_GE(v, 10u);
    EXPECT_LE(v, 20u);
  }
  Random a(7), b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Rand(0, 1000), b.Rand(0, 1000));
}

// Fixed values pin the sequence, so a changed shift or multiplier fails here even if the draws
// still look random.
TEST(RandomTest, DrawsAreTheXorshiftStatesBitForBit) {
  Random states(0x123456789ull);
  EXPECT_EQ(states.NextState(), 0x0246AEA6D582870Cull);
  EXPECT_EQ(states.NextState(), 0x9A39556130C5716Aull);
  Random draws(0x123456789ull);
  EXPECT_EQ(draws.Rand(), 0x8B6EA85Cu);
  EXPECT_EQ(draws.Rand(), 0x87FE5B02u);
  EXPECT_EQ(draws.Rand(), 0xDFFF2EC6u);
  // The ranged draw scales the same 32-bit value.
  Random ranged(0x123456789ull);
  // With a span of 2^32 the multiply and the shift cancel, leaving the plain draw.
  EXPECT_EQ(ranged.Rand(0, 0xFFFFFFFF), 0x8B6EA85Cu);
}

// Time stands still until a test changes now_ms, which fixes the window edges to the millisecond.
class FakeClock : public Clock {
 public:
  int64_t now_ms = 0;
  int64_t TimeInMilliseconds() override { return now_ms; }
  int64_t TimeInMicroseconds() override { return now_ms * 1000; }
  uint64_t CurrentNtpTime() override { return 0; }
  int64_t CurrentNtpInMilliseconds() override { return 0; }
  timeval CurrentTimeVal() override { return timeval{}; }
};

TEST(RateLimiterTest, FirstPacketsPassWithoutALimit) {
  FakeClock clock;
  RateLimiter limiter(&clock, 500);
  EXPECT_TRUE(limiter.TryUseRate(1000000));
  for (int i = 0; i < 100; ++i) {
    clock.now_ms += 10;
    // The default maximum is the largest u32. The rate peaks at the second pass, with 1100000
    // bytes over 21 ms or about 419 million bps, and stays below it.
    EXPECT_TRUE(limiter.TryUseRate(100000));
  }
}

TEST(RateLimiterTest, MaximumSetByTheOwner) {
  FakeClock clock;
  clock.now_ms = 1000;
  RateLimiter limiter(&clock, 500);
  limiter.SetMaxRate(160000);  // 10000 bytes per 500 ms window
  // The first packet has no rate to compare with.
  EXPECT_TRUE(limiter.TryUseRate(5000));
  clock.now_ms += 499;  // the window is full: 5000 bytes = 80000 bps
  // 80000 + 4000 * 8000 / 500 = 144000 fits; then 144000 + 32000 does not.
  EXPECT_TRUE(limiter.TryUseRate(4000));
  // A refused packet is not counted, which is why the smaller one below still fits.
  EXPECT_FALSE(limiter.TryUseRate(2000));
  EXPECT_TRUE(limiter.TryUseRate(1000));  // 144000 + 16000 = 160000 fits exactly
  clock.now_ms += 1000;  // everything left the window
  // The empty window gives no rate, so this packet passes without a comparison.
  EXPECT_TRUE(limiter.TryUseRate(10000));
}

}  // namespace
}  // namespace webrtc
