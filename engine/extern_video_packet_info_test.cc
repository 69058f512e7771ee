#include "engine/extern_video_packet_info.h"

#include <gtest/gtest.h>

namespace avcore {
namespace {

TEST(ExternVideoPacketInfoTest, SeededWithConfiguredFigures) {
  ExternVideoPacketInfo info(15, 800);
  const EncoderRealtimeInfo seed = info.GetRealtimeInfo();
  EXPECT_EQ(seed.target_fps, 15u);
  EXPECT_EQ(seed.target_bitrate_kbps, 800u);
  EXPECT_EQ(seed.bitrate_bps, 0);
  EXPECT_EQ(seed.total_frames, 0);
}

TEST(ExternVideoPacketInfoTest, RatesOverOneSecondWindow) {
  ExternVideoPacketInfo info(30, 800);
  // Frames of type 9 are left out, wherever they come.
  info.OnFrame(100000, 720, 1280, 0, ExternVideoPacketInfo::kIgnoredFrameType);
  for (int i = 0; i < 26; ++i) {
    info.OnFrame(5000, 720, 1280, 40 * i, i == 0 ? 1 : 2);
    info.OnFrame(100000, 720, 1280, 40 * i + 1, ExternVideoPacketInfo::kIgnoredFrameType);
  }
  const EncoderRealtimeInfo figures = info.GetRealtimeInfo();
  EXPECT_EQ(figures.total_frames, 26);
  EXPECT_NEAR(static_cast<double>(figures.fps), 25.0, 1.0);
  EXPECT_NEAR(static_cast<double>(figures.bitrate_bps), 1000000.0, 40000.0);
  EXPECT_EQ(figures.width, 720u);
  EXPECT_EQ(figures.height, 1280u);
  EXPECT_EQ(figures.target_bitrate_kbps, 800u);

  info.SetTargetBitrate(700);
  EXPECT_EQ(info.GetRealtimeInfo().target_bitrate_kbps, 700u);
}

TEST(ExternVideoPacketInfoTest, WindowShorterThanASecondKeepsLastRates) {
  ExternVideoPacketInfo info(20, 500);
  for (int i = 0; i < 25; ++i) info.OnFrame(5000, 640, 360, 40 * i, 2);  // 960 ms
  EXPECT_EQ(info.GetRealtimeInfo().bitrate_bps, 0);
  EXPECT_EQ(info.GetRealtimeInfo().fps, 20u);
  // Restarting the window after a bitrate change: one more second is needed.
  info.SetTargetBitrate(300);
  info.OnFrame(5000, 640, 360, 1000, 2);
  info.OnFrame(5000, 640, 360, 1040, 2);
  EXPECT_EQ(info.GetRealtimeInfo().bitrate_bps, 0);
}

}  // namespace
}  // namespace avcore
