/*
 * Checks the pacer's small arithmetic parts on their own: the byte budget, the probe scheduler and
 * the detector of low link usage. The budget and probe tests pass elapsed or absolute milliseconds
 * by hand, as the detector tests do, so no test sleeps and every expected number can be worked out
 * from rate times time. The budget tests also depend on a process-wide switch, which they set
 * through a guard before building the object.
 */
#include <gtest/gtest.h>

#include "realtime/pacing/alr_detector.h"
#include "realtime/pacing/bitrate_prober.h"
#include "realtime/pacing/interval_budget.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

// Sets the global switch for one scope and restores it, so a loop pass or a test leaves no setting
// behind for the next one.
class BbrSwitch {
 public:
  explicit BbrSwitch(int32_t on) : saved_(DoveZodeveZuzozi::qos_config.enable_bbr.load()) {
    DoveZodeveZuzozi::qos_config.enable_bbr = on;
  }
  ~BbrSwitch() { DoveZodeveZuzozi::qos_config.enable_bbr = saved_; }

 private:
  int32_t saved_;
};

TEST(IntervalBudgetTest, WindowBoundsBothWays) {
  struct Case {
    int32_t bbr;
    int bound;
  };
  // The bound is the window length times the rate. At 1000 kbps, or 125 bytes per ms, 12,500 bytes
  // is 100 ms and 62,500 bytes is 500 ms.
  for (const Case& c : {Case{1, 12500}, Case{0, 62500}}) {
    BbrSwitch sw(c.bbr);
    IntervalBudget budget(1000);
    // 10 s would earn 1,250,000 bytes, far above either bound, so the budget stops at the bound.
    budget.IncreaseBudget(10000);
    EXPECT_EQ(c.bound, budget.bytes_remaining());
    budget.UseBudget(10'000'000);
    // Debt is limited to the same size as savings. The raw value shows it, while bytes_remaining()
    // reports 0 for a negative budget.
    EXPECT_EQ(-c.bound, budget.raw_bytes_remaining());
    EXPECT_EQ(0, budget.bytes_remaining());
    budget.IncreaseBudget(8);  // 1000 bytes of debt paid off
    EXPECT_EQ(-c.bound + 1000, budget.raw_bytes_remaining());
  }
}

TEST(IntervalBudgetTest, LowerTargetShrinksSavedBudgetInProportion) {
  BbrSwitch sw(1);
  IntervalBudget budget(1000);
  budget.IncreaseBudget(64);  // 8000 bytes
  ASSERT_EQ(8000, budget.bytes_remaining());
  budget.set_target_rate_kbps(500);
  // 3125 is half of 6250, the 100 ms window at 500 kbps. Merely halving the 8000 saved bytes would
  // leave 4000.
  EXPECT_EQ(3125, budget.bytes_remaining());
  // A higher target keeps the budget.
  budget.set_target_rate_kbps(800);
  EXPECT_EQ(3125, budget.bytes_remaining());
}

TEST(IntervalBudgetTest, FiveMillisecondStepsAccumulate) {
  BbrSwitch sw(1);
  IntervalBudget budget(1000);
  // A 5 ms step earns 625 bytes, so ten give 6250. Twenty more would reach 18,750, but the window
  // stops at 12,500.
  for (int i = 0; i < 10; ++i) budget.IncreaseBudget(5);
  EXPECT_EQ(6250, budget.bytes_remaining());
  for (int i = 0; i < 20; ++i) budget.IncreaseBudget(5);
  EXPECT_EQ(12500, budget.bytes_remaining());
}

TEST(BitrateProberTest, ClusterSizeAndStartPacket) {
  BitrateProber prober;
  prober.CreateProbeCluster(1'000'000, 0);
  ASSERT_EQ(1u, prober.clusters().size());
  const PacingInfo info = prober.clusters().front().pace_info;
  EXPECT_EQ(5, info.probe_cluster_min_probes);
  // 1875 bytes is 15 ms at 1 Mbit/s, and the recommended probe of 250 bytes is 2 ms.
  EXPECT_EQ(1875, info.probe_cluster_min_bytes);
  EXPECT_EQ(0, info.probe_cluster_id);
  EXPECT_EQ(250, prober.RecommendedMinProbeSize());
  // One byte decides here: a 199-byte packet leaves the prober waiting, and a 200-byte one starts
  // it with the first probe due at once.
  prober.OnIncomingPacket(199);
  EXPECT_FALSE(prober.IsProbing());
  prober.OnIncomingPacket(200);
  EXPECT_TRUE(prober.IsProbing());
  EXPECT_EQ(0, prober.TimeUntilNextProbe(0));
}

TEST(BitrateProberTest, ProbesCompleteClusterAtItsRate) {
  BitrateProber prober;
  prober.CreateProbeCluster(1'000'000, 900);
  prober.OnIncomingPacket(1000);
  ASSERT_TRUE(prober.IsProbing());
  // Four probes of 375 bytes make 1500, short of both minimums. The fifth reaches 5 probes and
  // 1875 bytes together, which closes the cluster and suspends the prober.
  for (int i = 0; i < 4; ++i) prober.ProbeSent(1000, 375);
  EXPECT_EQ(1u, prober.clusters().size());
  EXPECT_EQ(1000 + 12, prober.next_probe_time_ms());  // 1500 bytes at 1 Mbps
  prober.ProbeSent(1000, 375);
  // The next time is counted from the start of the cluster: 1875 bytes take 15 ms at 1 Mbit/s,
  // hence 1000 + 15.
  EXPECT_EQ(1015, prober.next_probe_time_ms());
  EXPECT_TRUE(prober.clusters().empty());
  EXPECT_EQ(BitrateProber::State::kSuspended, prober.state());
  EXPECT_EQ(-1, prober.TimeUntilNextProbe(1015));
}

TEST(BitrateProberTest, LateProbeRetriesThreeTimesThenDrops) {
  BitrateProber prober;
  prober.CreateProbeCluster(1'000'000, 0);
  for (int retry = 1; retry <= 4; ++retry) {
    prober.OnIncomingPacket(1000);
    ASSERT_TRUE(prober.IsProbing());
    // 1500 bytes take 12 ms at 1 Mbit/s, and 88 + 12 = 100.
    prober.ProbeSent(88, 1500);  // due at 100
    ASSERT_EQ(100, prober.next_probe_time_ms());
    EXPECT_EQ(1, prober.TimeUntilNextProbe(99));
    EXPECT_EQ(0, prober.TimeUntilNextProbe(103));
    // A probe may be 3 ms late but not 4. This query also changes state: it deactivates the prober
    // and requeues or drops the cluster, so it has to follow the other two. A requeued cluster
    // gets a new id, and the fourth miss removes it.
    EXPECT_EQ(-1, prober.TimeUntilNextProbe(104));
    EXPECT_EQ(BitrateProber::State::kInactive, prober.state());
    if (retry <= 3) {
      ASSERT_EQ(1u, prober.clusters().size());
      EXPECT_EQ(retry, prober.clusters().front().retries);
      EXPECT_EQ(retry, prober.clusters().front().pace_info.probe_cluster_id);
    } else {
      EXPECT_TRUE(prober.clusters().empty());
    }
  }
}

TEST(BitrateProberTest, OldClustersExpire) {
  BitrateProber prober;
  prober.CreateProbeCluster(1'000'000, 0);
  prober.CreateProbeCluster(2'000'000, 5000);
  EXPECT_EQ(2u, prober.clusters().size());
  // The first cluster is 5001 ms old now and is dropped. At exactly 5000 ms, on the call before,
  // it was still kept.
  prober.CreateProbeCluster(3'000'000, 5001);
  ASSERT_EQ(2u, prober.clusters().size());
  EXPECT_EQ(2'000'000, prober.clusters().front().pace_info.send_bitrate_bps);
}

TEST(AlrDetectorTest, HysteresisBetweenSixtyAndSeventyPercent) {
  AlrDetector alr;
  alr.SetEstimatedBitrate(800'000);
  // Fill a 500 ms window at 40 % of the estimate (10 ms steps).
  int64_t now = 0;
  auto run = [&](int percent, int64_t ms) {
    // 100 % of the estimate is 1000 bytes per 10 ms, so 40, 65 and 71 % are 400, 650 and 710
    // bytes.
    const uint64_t bytes_per_10ms = 800'000ull * percent / 100 / 8 / 100;
    for (int64_t t = 0; t < ms; t += 10) {
      now += 10;
      alr.OnBytesSent(bytes_per_10ms, now);
    }
  };
  EXPECT_FALSE(alr.GetAlrStartTime());
  run(40, 1000);
  ASSERT_TRUE(alr.GetAlrStartTime());
  const int64_t start = *alr.GetAlrStartTime();
  // 65 % lies between the two thresholds, so the state must hold. The equal start time shows that
  // the period went on and was not ended and begun again.
  run(65, 2000);
  ASSERT_TRUE(alr.GetAlrStartTime());
  EXPECT_EQ(start, *alr.GetAlrStartTime());
  run(71, 2000);
  EXPECT_FALSE(alr.GetAlrStartTime());
}

TEST(AlrDetectorTest, NoDecisionWithoutEstimate) {
  AlrDetector alr;
  // With no estimate set there is nothing to measure usage against, so even very low traffic
  // starts no period.
  for (int64_t t = 10; t < 1000; t += 10) alr.OnBytesSent(10, t);
  EXPECT_FALSE(alr.GetAlrStartTime());
}

TEST(AlrDetectorTest, ScreenshareExperimentParsing) {
  EXPECT_FALSE(AlrDetector::ParseScreenshareExperiment(""));
  EXPECT_FALSE(AlrDetector::ParseScreenshareExperiment("garbage"));
  auto s = AlrDetector::ParseScreenshareExperiment("1.5-2000-50-80_Dogfood");
  ASSERT_TRUE(s);
  EXPECT_FLOAT_EQ(1.5f, s->pacing_factor);
  EXPECT_EQ(2000, s->max_paced_queue_time);
  EXPECT_EQ(50, s->alr_start_usage_percent);
  EXPECT_EQ(80, s->alr_end_usage_percent);
  // Parsing returns the settings without applying them: a new detector still has the default
  // thresholds.
  AlrDetector alr;
  EXPECT_EQ(60, alr.start_usage_percent());
  EXPECT_EQ(70, alr.end_usage_percent());
}

}  // namespace
}  // namespace webrtc_qos
