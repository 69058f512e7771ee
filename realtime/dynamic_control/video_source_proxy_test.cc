/*
 * Drives the proxy with a real ladder and a simulated clock and checks the targets that adaptation
 * steps leave behind. The fixture configures the proxy in a fixed order, a test sets the last
 * resolution where the step needs a starting point, and the results are read through
 * GetSourceInfo, last_resolution and Describe. The clock decides whether a step up is allowed
 * again after a step down.
 */
#include "realtime/dynamic_control/video_source_proxy.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/rtc_base/clock.h"
#include "realtime/congestion/scoped_switch_for_test.h"

namespace webrtc_qos {
namespace {

// Hands out a real ladder, so expected pixel counts are the ladder's own results. Resetting
// ladder_ gives the null case.
class FakeOwner : public VideoSourceProxy::Owner {
 public:
  AdaptiveResolutionAndFramerate* ladder() override { return ladder_.get(); }
  uint32_t active_ssrc() const override { return 1234; }
  std::string active_stream_label() const override { return "varne_video_camera_large"; }

  std::unique_ptr<AdaptiveResolutionAndFramerate> ladder_ =
      std::make_unique<AdaptiveResolutionAndFramerate>();
};

// The maximum is 921600 pixels. resolution_mode stays 0, so the ladder picks the target, and the
// unset maximum bitrate gives a target bitrate of 0.
VideoDynamicEncoderConfig CameraConfig() {
  VideoDynamicEncoderConfig config;
  config.ssrc = 1234;
  config.stream_label = "varne_video_camera_large";
  config.content_type = 0;
  config.codec = 2;
  config.max_framerate = 30;
  config.max_width = 1280;
  config.max_height = 720;
  config.max_pixels = 1280 * 720;
  return config;
}

class VideoSourceProxyTest : public ::testing::Test {
 protected:
  // As the control reconfigures: reset, copy, then the maxima and target.
  void Configure(const VideoDynamicEncoderConfig& config) {
    // The reset comes first because it would wipe the maxima, and because SetMaxFramerate seeds a
    // camera target only from zero. The configuration precedes SetMaxFramerate, which reads the
    // content type.
    proxy_.ResetSourceInfo();
    proxy_.SetEncoderConfig(config);
    proxy_.SetMaxFramerate(config.max_framerate);
    proxy_.SetMaxResolution(static_cast<int32_t>(config.max_pixels));
    proxy_.SetTargetBitrate(static_cast<int32_t>(config.max_bitrate_bps));
  }

  webrtc::SimulatedClock clock_{1'000'000'000};
  // Declared before proxy_, which keeps a raw pointer to it, so it is built earlier and destroyed
  // later.
  FakeOwner owner_;
  VideoSourceProxy proxy_{&owner_, CameraConfig()};
};

TEST_F(VideoSourceProxyTest, DownStepSetsTargets) {
  auto config = CameraConfig();
  config.max_pixels = 2764800;
  Configure(config);
  proxy_.SetLastResolution(2764800);
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kDown, 300000));
  const auto info = proxy_.GetSourceInfo();
  EXPECT_EQ(418377, info.target_pixel_count);
  // The maximum of 2764800 does not cap this step, so the target and the remembered resolution
  // agree.
  EXPECT_EQ(418377, proxy_.last_resolution());
  EXPECT_EQ(clock_.TimeInMilliseconds(), proxy_.last_down_time_ms());
  // 300000 / 29999 bits per frame.
  EXPECT_EQ(10, info.max_framerate_fps);
}

TEST_F(VideoSourceProxyTest, QualityModeTwoKeepsMaximumPixelCount) {
  ScopedSwitch<int32_t> sw(TestSwitches().video_quality_mode, 2);
  Configure(CameraConfig());
  proxy_.SetLastResolution(921600);
  for (int mode : {0, 1, 2}) {
    for (uint32_t bitrate : {150000u, 600000u, 3000000u}) {
      ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(mode, bitrate));
      EXPECT_EQ(921600, proxy_.GetSourceInfo().target_pixel_count) << mode << " " << bitrate;
    }
  }
  // Only the frame rate follows: 150000 / 64000 bits per frame, floored at 5.
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(0, 150000));
  EXPECT_EQ(5, proxy_.GetSourceInfo().max_framerate_fps);
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(0, 1280000));
  EXPECT_EQ(20, proxy_.GetSourceInfo().max_framerate_fps);
}

TEST_F(VideoSourceProxyTest, ScreenStreamRefusesAndChangesNothing) {
  auto config = CameraConfig();
  config.content_type = 1;
  Configure(config);
  proxy_.SetLastResolution(921600);
  const auto before = proxy_.GetSourceInfo();
  EXPECT_EQ(1, proxy_.adapt_mode());
  EXPECT_FALSE(proxy_.QualityScalerWanted());
  for (int mode : {0, 1, 2}) EXPECT_FALSE(proxy_.AdaptResolutionAndFramerate(mode, 300000));
  const auto after = proxy_.GetSourceInfo();
  EXPECT_EQ(before.target_pixel_count, after.target_pixel_count);
  EXPECT_EQ(before.max_framerate_fps, after.max_framerate_fps);
  // The refusal comes before the ladder is called, so neither the last resolution nor the down
  // time moves.
  EXPECT_EQ(921600, proxy_.last_resolution());
  EXPECT_EQ(0, proxy_.last_down_time_ms());
}

TEST_F(VideoSourceProxyTest, ResolutionModeOneTargetsMaximum) {
  auto config = CameraConfig();
  config.resolution_mode = 1;
  Configure(config);
  proxy_.SetLastResolution(921600);
  // From the same start, 300000 bps lowers a stream in resolution mode 0 to 418377 pixels; here
  // the maximum overrides the ladder.
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kDown, 200000));
  EXPECT_EQ(921600, proxy_.GetSourceInfo().target_pixel_count);
}

TEST_F(VideoSourceProxyTest, FrameRateFloors) {
  struct Case {
    int32_t quality_mode;
    bool low_320_240;
    bool min_resolution;
    uint32_t max_pixels;
    // The stored target, before GetSourceInfo raises it for adapt mode 2.
    int32_t expected_fps;
  };
  // The source is held at its maximum and the bitrate is too low for one frame.
  const Case cases[] = {
      {0, true, true, 100000, 7},    // above 76800
      {0, true, true, 76800, 5},     // not above 76800
      {0, false, true, 100000, 5},   // not above 172800
      {0, false, false, 100000, 7},  // above 19200
      {1, true, true, 100000, 2},    // below 307201
      {1, true, true, 307201, 5},
      {2, true, true, 307200, 2},
      {3, true, true, 921600, 0},  // no floor
  };
  for (const Case& c : cases) {
    ScopedSwitch<int32_t> qm(TestSwitches().video_quality_mode, c.quality_mode);
    ScopedSwitch<bool> low(TestSwitches().enable_video_320_240_low_resolution, c.low_320_240);
    ScopedSwitch<bool> min(TestSwitches().enable_video_min_resolution, c.min_resolution);
    auto config = CameraConfig();
    // Pins the target to max_pixels whatever the ladder returns, so the cases can sit right at the
    // thresholds.
    config.resolution_mode = 1;
    config.max_pixels = c.max_pixels;
    Configure(config);
    proxy_.SetLastResolution(static_cast<int32_t>(c.max_pixels));
    ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kDown, 1000));
    const auto info = proxy_.GetSourceInfo();
    EXPECT_EQ(static_cast<int32_t>(c.max_pixels), info.target_pixel_count);
    // Adapt mode 2 reports at least min(max frame rate, 5).
    EXPECT_EQ(std::max(c.expected_fps, 5), info.max_framerate_fps) << c.quality_mode;
    // Describe prints the stored target, which shows the 2 and 0 that the reported minimum of 5
    // hides. The trailing space stops 2 from matching a longer number such as 20.
    EXPECT_NE(std::string::npos, proxy_.Describe().find(" ,target_framerate_fps_=" +
                                                        std::to_string(c.expected_fps) + " "))
        << c.quality_mode << " " << c.max_pixels << proxy_.Describe();
  }
}

TEST_F(VideoSourceProxyTest, InterpolatedUpFollowsBitrateUntilFirstDownStep) {
  Configure(CameraConfig());
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kInterpolatedUp, 600000));
  EXPECT_EQ(550400, proxy_.GetSourceInfo().target_pixel_count);
  // Without hysteresis it also follows downwards.
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kInterpolatedUp, 300000));
  // A fresh ladder gives the same value, as no earlier step influences this result.
  EXPECT_EQ(AdaptiveResolutionAndFramerate().InterpolatedResolution(300000),
            proxy_.GetSourceInfo().target_pixel_count);

  // The interpolated steps left the last resolution at 0, so the down step is given its starting
  // point here.
  proxy_.SetLastResolution(921600);
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kDown, 300000));
  EXPECT_EQ(418377, proxy_.GetSourceInfo().target_pixel_count);
  // After a down step, up needs 4001 ms.
  clock_.AdvanceTimeMilliseconds(4000);
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kInterpolatedUp, 600000));
  // At exactly 4000 ms the step up is still held back and the last resolution is kept.
  EXPECT_EQ(418377, proxy_.GetSourceInfo().target_pixel_count);
  clock_.AdvanceTimeMilliseconds(1);
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kInterpolatedUp, 600000));
  EXPECT_EQ(550400, proxy_.GetSourceInfo().target_pixel_count);
  // Capped by the maximum pixel count.
  clock_.AdvanceTimeMilliseconds(5000);
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kStepUp, 3000000));
  EXPECT_EQ(921600, proxy_.GetSourceInfo().target_pixel_count);
  // The cap limits the target only; last_resolution_ keeps the ladder's uncapped 2764800.
  EXPECT_EQ(2764800, proxy_.last_resolution());
}

TEST_F(VideoSourceProxyTest, MaxFramerateAndReset) {
  Configure(CameraConfig());
  EXPECT_TRUE(proxy_.QualityScalerWanted());
  proxy_.SetMaxFramerate(15);  // target already set for a camera: kept
  EXPECT_EQ(15, proxy_.max_framerate());
  EXPECT_EQ(30, proxy_.GetSourceInfo().max_framerate_fps);
  auto screen = CameraConfig();
  screen.content_type = 1;
  // Leaves the maxima and targets as they are, so the new frame rate arrives with SetMaxFramerate.
  proxy_.SetEncoderConfig(screen);
  proxy_.SetMaxFramerate(12);  // a screen stream follows the maximum
  EXPECT_EQ(12, proxy_.GetSourceInfo().max_framerate_fps);
  proxy_.ResetSourceInfo();
  const auto info = proxy_.GetSourceInfo();
  EXPECT_EQ(0, info.max_pixel_count);
  EXPECT_EQ(0, info.target_bitrate_bps);
  EXPECT_EQ(0, proxy_.last_resolution());
}

TEST_F(VideoSourceProxyTest, NoLadderKeepsLastResolution) {
  owner_.ladder_.reset();
  Configure(CameraConfig());
  proxy_.SetLastResolution(307200);
  // A null ladder counts as no change, so the step still succeeds: 307200 is below the maximum of
  // 921600 and becomes the target.
  ASSERT_TRUE(proxy_.AdaptResolutionAndFramerate(VideoSourceProxy::kDown, 300000));
  EXPECT_EQ(307200, proxy_.GetSourceInfo().target_pixel_count);
}

}  // namespace
}  // namespace webrtc_qos
