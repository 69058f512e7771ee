#include "engine/live_bitrate_monitor.h"

#include <gtest/gtest.h>

#include "engine/testing/fake_plugins.h"
#include "foundation/micro_core.h"

namespace engine {
namespace {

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
  m.SetConfig(std::make_shared<avcore::LivePusherConfig>());
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 5);
  EXPECT_EQ(m.GetInitialResolutionIndex(), 5);
  m.SetConfig(ConfigOfSize(368, 640));
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 2);
  EXPECT_EQ(m.GetInitialResolutionIndex(), 5);
  m.SetConfig(nullptr);
  EXPECT_EQ(m.GetCurrentResolutionIndex(), 2);
}

TEST(BitrateMonitorTest, UnindexedFirstSizeLeavesInitialOpen) {
  BitrateMonitor m;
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
    ASSERT_NE(p, nullptr) << r.mode << " " << r.w;
    EXPECT_EQ(p->index, r.expected.index);
    EXPECT_EQ(p->min_bitrate, r.expected.min_bitrate);
    EXPECT_EQ(p->max_bitrate, r.expected.max_bitrate);
    EXPECT_EQ(p->initial_bitrate, r.expected.initial_bitrate);
    EXPECT_EQ(p->fps, r.expected.fps);
  }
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
  m.BindBolt(encoder, bolt);
  m.Unbind();
  EXPECT_EQ(m.Check(), 0);
  EXPECT_EQ(trace->Count("ResetStatisticsInfo"), 1);
  // The monitor holds no plugin after Unbind.
  EXPECT_EQ(rtmp.use_count(), 1);
  EXPECT_EQ(bolt.use_count(), 1);
  EXPECT_EQ(encoder.use_count(), 1);
}

}  // namespace
}  // namespace engine
