/*
 * Feeds scripted figures to a monitor through fake plugins and checks which decision Check
 * returns. The first tests cover size indices, presets and binding; after them a table of
 * scenarios is replayed one check at a time. Scenarios builds the table with Decisions and Join,
 * which spell out the pacing, and DecisionsCheckByCheck runs every scenario against a new monitor,
 * because the counters outlive a single check. The order of steps in a scenario therefore matters
 * as much as their numbers. A last test also looks at the calls that reach the RTMP plugin.
 */
#include "engine/live_bitrate_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/fake_plugins.h"
#include "foundation/micro_core.h"

namespace engine {
namespace {

// Leaves the other fields at the configuration's defaults, so a test sets only what it depends on.
std::shared_ptr<avcore::LivePusherConfig> ConfigOfSize(int w, int h) {
  auto c = std::make_shared<avcore::LivePusherConfig>();
  c->videoEncodingWidht = w;
  c->videoEncodingHeight = h;
  return c;
}

TEST(BitrateMonitorTest, FirstIndexedSizeStaysTheInitialIndex) {
  BitrateMonitor m;
  EXPECT_EQ(m.GetCurrentResolutionIndex(), -1);
  EXPECT_EQ(m.GetInitialResolutionIndex(), -1);
  // The default size maps to index 5, the 720 entry; as the first indexed size it also becomes the
  // initial index.
  m.SetConfig(std::make_shared<avcore::LivePusherConfig>());
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 5);
  EXPECT_EQ(m.GetInitialResolutionIndex(), 5);
  // The current index follows the new size, but the initial one stays, as it is written only while
  // it is -1.
  m.SetConfig(ConfigOfSize(368, 640));
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 2);
  EXPECT_EQ(m.GetInitialResolutionIndex(), 5);
  m.SetConfig(nullptr);
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 2);
}

TEST(BitrateMonitorTest, UnindexedFirstSizeLeavesInitialOpen) {
  BitrateMonitor m;
  // Neither 640 nor 360 is in the list, so both indices stay -1 and the next size with a match,
  // 480 at position 3, still sets the initial one.
  m.SetConfig(ConfigOfSize(640, 360));
  EXPECT_EQ(m.GetCurrentResolutionIndex(), -1);
  EXPECT_EQ(m.GetInitialResolutionIndex(), -1);
  m.SetConfig(ConfigOfSize(640, 480));
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 3);
  EXPECT_EQ(m.GetInitialResolutionIndex(), 3);
}

TEST(BitrateMonitorTest, ResolutionIndex) {
  struct Row {
    int w, h, index;
  };
  // Covers every index, both orientations of 720x1280, a match on the height alone (640x480) and
  // sizes without a match.
  const Row rows[] = {{720, 1280, 5}, {368, 640, 2}, {1088, 1920, 6}, {640, 480, 3},
                      {640, 360, -1}, {192, 320, 0}, {240, 426, 1}, {544, 960, 4},
                      {1280, 720, 5}, {0, 0, -1}};
  for (const Row& r : rows) {
    EXPECT_EQ(BitrateMonitor::ResolutionIndex(r.w, r.h), r.index) << r.w << "x" << r.h;
  }
}

TEST(BitrateMonitorTest, QualityPresets) {
  struct Row {
    int mode, w, h;
    QualityPreset expected;
  };
  const Row rows[] = {
      {0, 720, 1280, {5, 600, 2000, 1500, 20}}, {1, 720, 1280, {5, 300, 1200, 1000, 25}},
      {0, 192, 320, {0, 120, 550, 300, 20}},    {1, 192, 320, {0, 80, 250, 200, 25}},
      {0, 1088, 1920, {6, 1200, 2500, 1800, 20}}, {1, 1088, 1920, {6, 1200, 2200, 1500, 25}},
      {0, 368, 640, {2, 300, 1000, 600, 20}},   {1, 544, 960, {4, 300, 1000, 800, 25}},
  };
  for (const Row& r : rows) {
    const QualityPreset* p = BitrateMonitor::GetQualityPreset(r.mode, r.w, r.h);
    // Ends the test on null, since the lines after it dereference the pointer.
    ASSERT_NE(p, nullptr) << r.mode << " " << r.w;
    EXPECT_EQ(p->index, r.expected.index);
    EXPECT_EQ(p->min_bitrate, r.expected.min_bitrate);
    EXPECT_EQ(p->max_bitrate, r.expected.max_bitrate);
    EXPECT_EQ(p->initial_bitrate, r.expected.initial_bitrate);
    EXPECT_EQ(p->fps, r.expected.fps);
  }
  // The two ways to get null: a mode without a table and a size without an index.
  EXPECT_EQ(BitrateMonitor::GetQualityPreset(2, 720, 1280), nullptr);
  EXPECT_EQ(BitrateMonitor::GetQualityPreset(0, 640, 360), nullptr);
}

TEST(BitrateMonitorTest, BindsAndCheck) {
  avcore::MicroCoreHandler handler;
  auto trace = std::make_shared<engine_testing::CallTrace>();
  auto rtmp = std::make_shared<engine_testing::FakeRtmpPusherPlugin>(&handler, trace);
  auto bolt = std::make_shared<engine_testing::FakeBoltPusherPlugin>(&handler, trace);
  auto encoder = std::make_shared<engine_testing::FakeVideoEncoderPlugin>(&handler, trace);

  BitrateMonitor m;
  EXPECT_EQ(m.Check(), 0);
  m.BindRtmp(encoder, rtmp);
  EXPECT_EQ(trace->Count("ResetStatisticsInfo", "RtmpPusher12"), 1);
  // Replaces the RTMP link without a further statistics reset, so the total below stays at 1.
  m.BindBolt(encoder, bolt);
  m.Unbind();
  EXPECT_EQ(m.Check(), 0);
  EXPECT_EQ(trace->Count("ResetStatisticsInfo"), 1);
  // The monitor holds no plugin after Unbind.
  EXPECT_EQ(rtmp.use_count(), 1);
  EXPECT_EQ(bolt.use_count(), 1);
  EXPECT_EQ(encoder.use_count(), 1);
}


// One check's figures and the decision expected from it, `repeat` times.
struct Step {
  int64_t target_kbps;   // encoder target T
  int64_t output_bps;    // encoder output R
  int32_t queued;        // RTMP: video packets waiting (Q)
  int32_t bandwidth;     // RTMP: measured video bitrate; real-time: estimate (B)
  bool full = false;     // RTMP: unsent bytes above half the send buffer
  bool slow = false;     // RTMP: sends slower than 100 µs
  // What each repetition must return: 0, a bitrate in kbit/s, a step or a network code.
  int64_t expect = 0;
  int repeat = 1;
};

// kNone binds neither plugin, in which case Check gives 0 whatever the figures say.
enum class Bound { kNone, kRtmp, kBolt };

struct Scenario {
  std::string name;
  Bound bound;
  int32_t initial_kbps, min_kbps, max_kbps;
  std::vector<Step> steps;
  bool auto_resolution = false;
  // Mode 2 has no presets and so allows no resolution steps; scenarios about steps choose mode 0
  // and switch auto_resolution on.
  int32_t quality_mode = 2;
  int32_t width = 720, height = 1280;
  // Size of an earlier configuration, which fixes the initial resolution
  // index; 0 for none.
  int32_t first_width = 0, first_height = 0;
};

// Decisions on a congested link: each is followed by the three checks the
// pacing skips.
std::vector<Step> Decisions(Step figures, const std::vector<int64_t>& decisions) {
  std::vector<Step> steps;
  // Each decision becomes two steps: one check that expects it, then three that expect 0. Two
  // decisions thus cover eight checks. figures is a copy, so the caller's step keeps its own
  // values.
  for (int64_t d : decisions) {
    figures.expect = d;
    figures.repeat = 1;
    steps.push_back(figures);
    figures.expect = 0;
    figures.repeat = 3;
    steps.push_back(figures);
  }
  return steps;
}

// Flattens the parts in their order, so that a scenario can put a run-up before paced decisions
// and single checks after them.
std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

constexpr int64_t kPoor = BitrateMonitor::kNetworkPoor;
constexpr int64_t kCannot = BitrateMonitor::kCannotControl;
constexpr int64_t kRestored = BitrateMonitor::kNetworkRestored;

std::vector<Scenario> Scenarios() {
  // A congested RTMP link: 30 packets waiting (frame rate 20), a full send
  // buffer; the third such check in a row is the first congested one.
  auto congested = [](int64_t t, int64_t r, int32_t b) {
    return Step{t, r, 30, b, true, false, 0, 1};
  };
  // The overflow flag comes up only on the third check in a row, so the two checks before it
  // return 0 and pacing has not begun.
  auto runup = [&](int64_t t, int64_t r, int32_t b) {
    Step s = congested(t, r, b);
    s.repeat = 2;
    return std::vector<Step>{s};
  };
  // An overshoot of 300 on 400, or 0.75, passes the limit of 0.5. Every third finding yields the
  // code and the first three codes are held back, so the twelfth decision is the one reported.
  Step cannot = congested(400, 700000, 500000);  // D 400k <= B 500k < R 700k
  // Bandwidth between the minimum and the target gives 95% of it, 570. Clearing full leaves the
  // slow sends as the only sign of congestion.
  Step slow_link = congested(800, 800000, 600000);
  slow_link.full = false;
  slow_link.slow = true;
  // Expected values follow from each row's limits, here in kbit/s. Raising 500 by a tenth gives
  // 550; 820 plus 20 is cut to a maximum of 830. With the target at the minimum of 300 and 200
  // measured, three poor results are counted and the fourth goes out; 900 measured then exceeds
  // the initial 800 and ends it. At index 5 in mode 0, 570 lies below row 4's initial 1000, so the
  // second decision steps down; at index 4, 1500 and 1600 reach its maximum of 1400 and step up.
  return {
      {"unbound", Bound::kNone, 800, 300, 1500, {{800, 800000, 1, 600000, false, false, 0, 1}}},
      {"no output: runs still advance",
       Bound::kRtmp, 800, 300, 1500,
       {{800, 0, 30, 600000, true, false, 0, 3}, {800, 800000, 30, 600000, true, false, 570, 1}}},
      {"idle: x1.1 towards the initial rate, every fourth check",
       Bound::kRtmp, 800, 300, 1500,
       {{500, 500000, 1, 600000, false, false, 550, 1},
        {500, 500000, 1, 600000, false, false, 0, 3},
        {500, 500000, 1, 600000, false, false, 550, 1}}},
      {"idle at the initial rate: +20 up to the maximum",
       Bound::kRtmp, 800, 300, 830,
       {{800, 800000, 1, 900000, false, false, 820, 1},
        {800, 800000, 1, 900000, false, false, 0, 3},
        {820, 820000, 1, 900000, false, false, 830, 1},
        {830, 830000, 1, 900000, false, false, 0, 3},
        {830, 830000, 1, 900000, false, false, 830, 1}}},
      {"congested: 0.95 of the bandwidth", Bound::kRtmp, 800, 300, 1500,
       Join({runup(800, 800000, 600000), Decisions(congested(800, 800000, 600000), {570, 570})})},
      {"congested by slow sends", Bound::kRtmp, 800, 300, 1500,
       Join({{{800, 800000, 30, 600000, false, true, 0, 2}}, Decisions(slow_link, {570})})},
      {"congested below the minimum: the minimum", Bound::kRtmp, 800, 300, 1500,
       Join({runup(800, 800000, 200000), Decisions(congested(800, 800000, 200000), {300})})},
      {"congested at the minimum: the fourth report and the recovery", Bound::kRtmp, 800, 300, 1500,
       Join({runup(300, 300000, 200000),
             Decisions(congested(300, 300000, 200000), {0, 0, 0, kPoor, 0, 0}),
             {{300, 300000, 30, 900000, false, false, kRestored, 1}}})},
      {"encoder overshoot: every third finding, reported at the threshold", Bound::kRtmp, 800, 300,
       1500,
       Join({runup(400, 700000, 500000),
             Decisions(cannot, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kCannot, 0, 0})})},
      {"encoder overshoot within half the target", Bound::kRtmp, 800, 300, 1500,
       Join({runup(400, 550000, 500000), Decisions(congested(400, 550000, 500000), {0, 0, 0})})},
      {"real-time: bandwidth 0", Bound::kBolt, 800, 300, 1500,
       {{800, 800000, 0, 0, false, false, BitrateMonitor::kBandwidthZero, 2}}},
      {"real-time: below the minimum", Bound::kBolt, 800, 300, 1500,
       {{800, 800000, 0, 200000, false, false, 200, 1},
        {800, 800000, 0, 200000, false, false, kPoor, 1},
        {800, 800000, 0, 200000, false, false, BitrateMonitor::kNetworkStillPoor, 1},
        {800, 800000, 0, 900000, false, false, kRestored, 1}}},
      {"real-time: the same bitrate once", Bound::kBolt, 800, 300, 1500,
       {{800, 800000, 0, 900000, false, false, 900, 1},
        {800, 800000, 0, 900400, false, false, 0, 1},
        {800, 800000, 0, 2500000, false, false, 1500, 1},
        {800, 800000, 0, 1000000, false, false, 1000, 1}}},
      {"real-time: negative figures", Bound::kBolt, 800, 300, 1500,
       {{800, -1, 0, 900000, false, false, 0, 1}, {800, 800000, 0, -1, false, false, 0, 1}}},
      {"auto resolution: two decisions below the next level's initial rate step down",
       Bound::kRtmp, 1500, 300, 2000,
       Join({runup(800, 800000, 600000), Decisions(congested(800, 800000, 600000), {570, 1, 570})}),
       true, 0},
      {"auto resolution: never below index 2", Bound::kBolt, 1500, 300, 2000,
       {{800, 800000, 0, 350000, false, false, 350, 1},
        {800, 800000, 0, 360000, false, false, 360, 1},
        {800, 800000, 0, 370000, false, false, 370, 1}},
       true, 0, 368, 640, 720, 1280},
      {"auto resolution: up to the initial index", Bound::kBolt, 1500, 300, 2000,
       {{800, 800000, 0, 1500000, false, false, 1500, 1},
        {800, 800000, 0, 1600000, false, false, BitrateMonitor::kStepUp, 1}},
       true, 0, 544, 960, 720, 1280},
      {"auto resolution: never above the initial index", Bound::kBolt, 1500, 300, 2000,
       {{800, 800000, 0, 2500000, false, false, 2000, 1},
        {800, 800000, 0, 2600000, false, false, 0, 1}},
       true, 0},
      {"auto resolution: an initial index of 2 never steps", Bound::kBolt, 600, 100, 1000,
       {{800, 800000, 0, 150000, false, false, 150, 1},
        {800, 800000, 0, 160000, false, false, 160, 1},
        {800, 800000, 0, 2000000, false, false, 1000, 1}},
       true, 0, 368, 640},
  };
}

TEST(BitrateMonitorTest, DecisionsCheckByCheck) {
  for (const Scenario& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    avcore::MicroCoreHandler handler;
    auto trace = std::make_shared<engine_testing::CallTrace>();
    auto rtmp = std::make_shared<engine_testing::FakeRtmpPusherPlugin>(&handler, trace);
    auto bolt = std::make_shared<engine_testing::FakeBoltPusherPlugin>(&handler, trace);
    auto encoder = std::make_shared<engine_testing::FakeVideoEncoderPlugin>(&handler, trace);
    // Half of this, 24576, is the limit for unsent bytes: the 30000 used below for full lies above
    // it and 1000 under it.
    rtmp->core().Script("GetSendBufferSize", 49152);

    BitrateMonitor m;
    // The initial index must be fixed before the real configuration arrives, because the first
    // size with an index keeps it.
    if (sc.first_width != 0) m.SetConfig(ConfigOfSize(sc.first_width, sc.first_height));
    auto config = ConfigOfSize(sc.width, sc.height);
    // Must stay below the 30 packets of a congested step, which would otherwise not count as
    // congestion.
    config->fps = 20;
    config->initialBitrate = sc.initial_kbps;
    config->minBitrate = sc.min_kbps;
    config->maxBitrate = sc.max_kbps;
    config->qualityMode = sc.quality_mode;
    config->enableAutoResolution = sc.auto_resolution;
    m.SetConfig(config);
    if (sc.bound == Bound::kRtmp) m.BindRtmp(encoder, rtmp);
    if (sc.bound == Bound::kBolt) m.BindBolt(encoder, bolt);

    int check = 0;
    for (const Step& step : sc.steps) {
      avcore::EncoderRealtimeInfo info;
      info.target_bitrate_kbps = static_cast<uint32_t>(step.target_kbps);
      info.bitrate_bps = step.output_bps;
      encoder->SetRealtimeInfo(info);
      // Both fakes get their figures whichever is bound; the monitor reads only the bound one.
      rtmp->SetQueuedVideoPackets(step.queued);
      rtmp->core().Script("GetLatestVideoBitRate", step.bandwidth);
      rtmp->core().Script("GetAvgSendBufferBytes", step.full ? 30000 : 1000);
      // The limit is 100 µs, so 250 counts as slow and 40 does not.
      rtmp->core().Script("GetAvgSendDurationUs", step.slow ? 250 : 40);
      bolt->core().Script("GetBandWidth", step.bandwidth);
      for (int i = 0; i < step.repeat; ++i) {
        // Counts across steps, so a failure gives the position within the whole scenario and not
        // within one repeated step.
        ++check;
        EXPECT_EQ(m.Check(), step.expect) << "check " << check;
      }
    }
  }
}

TEST(BitrateMonitorTest, RtmpDecisionsAskForFreshBitrateSamples) {
  avcore::MicroCoreHandler handler;
  auto trace = std::make_shared<engine_testing::CallTrace>();
  auto rtmp = std::make_shared<engine_testing::FakeRtmpPusherPlugin>(&handler, trace);
  auto encoder = std::make_shared<engine_testing::FakeVideoEncoderPlugin>(&handler, trace);
  BitrateMonitor m;
  auto config = ConfigOfSize(720, 1280);
  config->bandwidthWindowUs = 2000000;
  m.SetConfig(config);
  m.BindRtmp(encoder, rtmp);
  // Binding has already reset the statistics once; clearing the trace leaves only the calls made
  // by Check.
  trace->Clear();
  avcore::EncoderRealtimeInfo info;
  info.target_bitrate_kbps = 500;
  info.bitrate_bps = 500000;
  encoder->SetRealtimeInfo(info);
  rtmp->SetQueuedVideoPackets(1);
  rtmp->core().Script("GetLatestVideoBitRate", 600000);
  // One waiting packet is the idle case: 500 kbit/s is below the initial bitrate and grows by a
  // tenth.
  EXPECT_EQ(m.Check(), 550);
  // The window comes from the configuration; a raise restarts the samples.
  const auto bitrate_calls = trace->Calls("GetLatestVideoBitRate");
  ASSERT_EQ(bitrate_calls.size(), 1u);
  EXPECT_EQ(bitrate_calls[0].args, "2000000");
  EXPECT_EQ(trace->Count("ResetStatisticsInfo"), 1);
  // Pacing ends the second idle check before it reaches the reset, so the count stays at 1.
  EXPECT_EQ(m.Check(), 0);
  EXPECT_EQ(trace->Count("ResetStatisticsInfo"), 1);
}

}  // namespace
}  // namespace engine
