/*
 * Checks the totals, the ignored frame type and the rate window against a fake wall clock. The
 * rates change just when the figures are read, so the tests advance the clock and then read, and
 * the first read is what starts a window.
 */
#include "engine/extern_video_packet_info.h"

#include <gtest/gtest.h>

#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"

namespace avcore {
namespace {

// The wall clock the window is measured on, stepped by the test.
class ExternVideoPacketInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must not be 0, because a window start of 0 means "not started".
    clock_.SetTimeMillis(1700000000000);
    previous_ = SetTimeNowClockForTesting(&clock_);
  }
  // The installed clock is a member of this fixture, so the previous one has to be back before the
  // fixture is destroyed.
  void TearDown() override { SetTimeNowClockForTesting(previous_); }

  rtc::FakeClock clock_;
  rtc::ClockInterface* previous_ = nullptr;
};

TEST_F(ExternVideoPacketInfoTest, TargetsInAZeroedRecord) {
  EncodedInputStats info(15, 800);
  const EncoderRealtimeInfo seed = info.GetRealtimeInfo();
  EXPECT_EQ(seed.target_fps, 15u);
  EXPECT_EQ(seed.target_bitrate_kbps, 800u);
  EXPECT_EQ(seed.fps, 0u);
  EXPECT_EQ(seed.bitrate_bps, 0);
  EXPECT_EQ(seed.total_frames, 0);
}

TEST_F(ExternVideoPacketInfoTest, TotalsPerFrameAndTypeNineLeftOut) {
  EncodedInputStats info(30, 800);
  info.OnFrame(100000, 1280, 720, 5, ExternVideoPacketInfo::kIgnoredFrameType);
  EXPECT_EQ(info.GetRealtimeInfo().total_frames, 0);
  EXPECT_EQ(info.GetRealtimeInfo().width, 0u);
  // A first stamp of 0 is kept.
  info.OnFrame(5000, 720, 1280, 0, 1);
  info.OnFrame(100000, 1280, 720, 20, ExternVideoPacketInfo::kIgnoredFrameType);
  info.OnFrame(3000, 720, 1280, 40, 2);
  // 0x20000000 bytes are 2^32 bits, which would wrap to 0 in 32-bit arithmetic.
  info.OnFrame(0x20000000, 720, 1280, 80, 2);  // 4 Gbit: counted in 64 bits
  const EncoderRealtimeInfo r = info.GetRealtimeInfo();
  EXPECT_EQ(r.total_frames, 3);
  EXPECT_EQ(r.window_frames, 3);
  EXPECT_EQ(r.total_bits, (5000 + 3000) * 8 + int64_t{0x20000000} * 8);
  EXPECT_EQ(r.window_bits, r.total_bits);
  EXPECT_EQ(r.width, 720u);
  EXPECT_EQ(r.height, 1280u);
  EXPECT_EQ(r.first_pts, 0);
  EXPECT_EQ(r.last_pts, 80000);
  EXPECT_EQ(r.duration_us, 80000);
}

TEST_F(ExternVideoPacketInfoTest, RatesOverAWindowOfAtLeast1001Ms) {
  EncodedInputStats info(25, 800);
  EXPECT_EQ(info.GetRealtimeInfo().fps, 0u);  // starts the window
  for (int i = 0; i < 25; ++i) info.OnFrame(5000, 640, 360, 40 * i, 2);
  clock_.AdvanceTimeMillis(1000);
  EncoderRealtimeInfo r = info.GetRealtimeInfo();
  EXPECT_EQ(r.fps, 0u);  // 1000 ms: the old figures
  EXPECT_EQ(r.bitrate_bps, 0);
  EXPECT_EQ(r.window_frames, 25);
  clock_.AdvanceTimeMillis(1);
  r = info.GetRealtimeInfo();
  EXPECT_EQ(r.fps, 24u);  // 25 × 1000 / 1001, truncated
  // 1,000,000 bits over 1001 ms give 999000 bits per second after truncation.
  EXPECT_EQ(r.bitrate_bps, 25 * 5000 * 8 * 1000 / 1001);
  EXPECT_EQ(r.window_frames, 0);
  EXPECT_EQ(r.window_bits, 0);
  EXPECT_EQ(r.total_frames, 25);

  // A new target bitrate restarts the window at the next read.
  for (int i = 0; i < 10; ++i) info.OnFrame(1000, 640, 360, 1000 + 40 * i, 2);
  // These 900 ms must not count towards the next window, which begins at the read after
  // SetTargetBitrate.
  clock_.AdvanceTimeMillis(900);
  info.SetTargetBitrate(700);
  r = info.GetRealtimeInfo();  // window restarted here
  EXPECT_EQ(r.target_bitrate_kbps, 700u);
  // The restart keeps the last measured rates until the new window is full.
  EXPECT_EQ(r.fps, 24u);
  clock_.AdvanceTimeMillis(1000);
  EXPECT_EQ(info.GetRealtimeInfo().fps, 24u);
  clock_.AdvanceTimeMillis(1);
  r = info.GetRealtimeInfo();
  // The ten frames came before the restart but are still counted in the new window.
  EXPECT_EQ(r.fps, 9u);  // 10 × 1000 / 1001
  EXPECT_EQ(r.bitrate_bps, 10 * 1000 * 8 * 1000 / 1001);
}

}  // namespace
}  // namespace avcore
