// Camera, mirror, bitrate and resolution operations.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/extern_video_packet_info.h"
#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::FakeCanvasPlugin;
using engine_testing::FakeCustomVideoPlugin;
using engine_testing::LogCapture;

// Drives the engine with fake plugins and checks four things: the returned codes, the logged
// refusals, the calls the plugins recorded and the configuration the engine kept. The fixture
// builds and initialises the engine, while peer_ reaches its inner state, to read the
// configuration or to attach and remove plugins. Script sets the answer a fake gives to a named
// call. Mark or Clear comes before many of the checked calls, so that those made during start-up
// don't count.
class CameraTest : public EngineFixture {};

// One row of the setter table. kept is a predicate on the configuration after the call and is null
// for a setter that stores nothing; any_state is true where the setter works without a preview.
struct CameraCase {
  const char* name;
  std::function<int(NativeLivePusher&)> call;
  const char* sent;  // kind,flag,x,y,value
  std::function<bool(const avcore::LivePusherConfig&)> kept;
  bool any_state;
};

std::vector<CameraCase> CameraCases() {
  return {
      {"SwitchCamera", [](NativeLivePusher& e) { return e.SwitchCamera(); }, "0,0,0,0,0",
       [](const avcore::LivePusherConfig& c) { return c.cameraPosition == 1; }, false},
      {"SetCameraAutoFocus", [](NativeLivePusher& e) { return e.SetCameraAutoFocus(false); },
       "1,0,0,0,0", [](const avcore::LivePusherConfig& c) { return !c.autoFocus; }, false},
      {"SetCameraFocusOnPoint",
       [](NativeLivePusher& e) { return e.SetCameraFocusOnPoint(0.25f, 0.75f, true); },
       "2,1,0,0.75,0.25", nullptr, false},
      {"SetCameraZoom", [](NativeLivePusher& e) { return e.SetCameraZoom(2.5f); },
       "3,0,0,0,2.5", nullptr, true},
      {"SetFlash", [](NativeLivePusher& e) { return e.SetFlash(true); }, "4,1,0,0,0",
       [](const avcore::LivePusherConfig& c) { return c.flash; }, false},
      {"SetCameraExposure", [](NativeLivePusher& e) { return e.SetCameraExposure(-1.5f); },
       "5,0,0,0,-1.5", nullptr, false},
  };
}

// Takes each setter through four situations in turn: not initialised, initialised without a
// preview, previewing, and audio only.
TEST_F(CameraTest, EachSetterSendsItsKindKeepsItsFieldAndHasItsGate) {
  for (const CameraCase& c : CameraCases()) {
    SCOPED_TRACE(c.name);
    // A new engine for each row keeps the settings stored by one setter from reaching the next.
    engine_.reset();
    MakeEngine();
    {
      // Not initialised: refused everywhere.
      LogCapture log;
      EXPECT_EQ(c.call(*engine_), -4);
      EXPECT_TRUE(log.Contains(std::string(c.name) + " invalid state"));
    }
    ASSERT_EQ(Init(), 0);
    trace_->Clear();
    {
      // Initialised, no preview: only the zoom passes.
      LogCapture log;
      const int result = c.call(*engine_);
      EXPECT_EQ(result, c.any_state ? 0 : -4);
      EXPECT_EQ(log.Contains(std::string(c.name) + " invalid state"), !c.any_state);
      // The zoom's single call shows that the capture is already attached after Init, before a
      // preview starts.
      EXPECT_EQ(trace_->Count("SetCameraParam"), c.any_state ? 1 : 0);
    }
    ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
    Mark();
    // A copy, not a reference: the call below changes the engine's own configuration.
    const avcore::LivePusherConfig before = *peer_->config();
    // An unusual nonzero answer shows that the capture's result is returned unchanged. It also
    // shows that the setting is kept even though the answer isn't 0.
    Capture()->core().Script("SetCameraParam", 0x10005001);
    EXPECT_EQ(c.call(*engine_), 0x10005001);
    EXPECT_EQ(CallsOf("SetCameraParam"),
              std::vector<std::string>{std::string("VideoCapture4.SetCameraParam(") + c.sent + ")"});
    if (c.kept) {
      EXPECT_TRUE(c.kept(*peer_->config()));
      // The predicate must fail on the earlier copy, or a setter that stored nothing would pass as
      // well.
      EXPECT_FALSE(c.kept(before));
    }
    // Audio only: refused silently, nothing sent.
    peer_->config()->audioOnly = true;
    trace_->Clear();
    EXPECT_EQ(c.call(*engine_), -4);
    EXPECT_EQ(trace_->Count("SetCameraParam"), 0);
    // Undone so that the row leaves the engine as it found it.
    peer_->config()->audioOnly = false;
  }
}

// The second round removes the capture: the calls still return 0 and the stored position still
// flips, because it is changed before the capture is looked up.
TEST_F(CameraTest, SwitchingTwiceRestoresThePositionWithOrWithoutCapture) {
  for (bool with_capture : {true, false}) {
    SCOPED_TRACE(with_capture);
    engine_.reset();
    Ready();
    if (!with_capture) peer_->capture().Set(nullptr);
    // Comparing with the starting value keeps the test independent of which camera is the default.
    const int32_t first = peer_->config()->cameraPosition;
    EXPECT_EQ(engine_->SwitchCamera(), 0);
    EXPECT_EQ(peer_->config()->cameraPosition, 1 - first);
    EXPECT_EQ(engine_->SwitchCamera(), 0);
    EXPECT_EQ(peer_->config()->cameraPosition, first);
  }
}

// Covers the two ways to get 0.0f that differ in logging: no preview, which logs an error, and no
// capture during a preview.
TEST_F(CameraTest, GettersPassTheCaptureFiguresWhilePreviewing) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  {
    LogCapture log;
    EXPECT_EQ(engine_->GetCameraMaxZoom(), 0.0f);
    EXPECT_TRUE(log.Contains("GetCameraMaxZoom invalid state"));
  }
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  auto capture = Capture();
  // Four different figures, so that a getter bound to the wrong capture method would return a
  // visibly wrong number.
  capture->core().Script("GetCameraMaxZoom", 8);
  capture->core().Script("GetCameraExposure", 1);
  capture->core().Script("GetCameraMinExposure", -4);
  capture->core().Script("GetCameraMaxExposure", 4);
  EXPECT_EQ(engine_->GetCameraMaxZoom(), 8.0f);
  EXPECT_EQ(engine_->GetCameraExposure(), 1.0f);
  EXPECT_EQ(engine_->GetCameraMinExposure(), -4.0f);
  EXPECT_EQ(engine_->GetCameraMaxExposure(), 4.0f);
  peer_->capture().Set(nullptr);
  EXPECT_EQ(engine_->GetCameraMaxZoom(), 0.0f);
}

TEST_F(CameraTest, MirrorsToggleTheRenderOnlyOnAChange) {
  Ready();
  // The engine record's defaults: both mirrored.
  ASSERT_TRUE(peer_->config()->pushMirror);
  {
    LogCapture log;
    // The stored flag is already true, so the render isn't asked, yet the call still ends with the
    // result line.
    engine_->SetPushMirror(true);
    EXPECT_EQ(trace_->Count("SwitchOutputMirror"), 0);
    EXPECT_TRUE(log.Contains("SetPushMirror result 0"));
  }
  engine_->SetPushMirror(false);
  engine_->SetPreviewMirror(false);
  // The request that changed nothing adds no toggle, which leaves one for each mirror.
  EXPECT_EQ(trace_->Count("SwitchOutputMirror"), 1);
  EXPECT_EQ(trace_->Count("SwitchPreviewMirror"), 1);
  EXPECT_FALSE(peer_->config()->pushMirror);
  EXPECT_FALSE(peer_->config()->previewMirror);
  // A refused toggle leaves the stored flag as the render is.
  Render()->core().Script("SwitchOutputMirror", static_cast<int32_t>(0x80000102));
  // The render is asked this time, because true differs from the stored false, but its nonzero
  // answer keeps the flag at false.
  engine_->SetPushMirror(true);
  EXPECT_FALSE(peer_->config()->pushMirror);
  // While paused the preview toggle would be ignored: nothing changes.
  peer_->SetPaused(true);
  engine_->SetPreviewMirror(true);
  // Still the one toggle from before the pause.
  EXPECT_EQ(trace_->Count("SwitchPreviewMirror"), 1);
  EXPECT_FALSE(peer_->config()->previewMirror);
}

// Initialised but not previewing, the engine turns both requests down before it reaches the
// render.
TEST_F(CameraTest, MirrorsOutsidePreviewAreRefused) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  LogCapture log;
  engine_->SetPushMirror(false);
  engine_->SetPreviewMirror(false);
  EXPECT_TRUE(log.Contains("SetPreviewMirror return invalid param"));
  EXPECT_TRUE(peer_->config()->pushMirror);
  // Adding the two counts checks both mirrors at once, as neither can be negative.
  EXPECT_EQ(trace_->Count("SwitchOutputMirror") + trace_->Count("SwitchPreviewMirror"), 0);
}

TEST_F(CameraTest, BitrateBoundsNeedAPushAndGiveTheEncoderTheirMidpoint) {
  Ready();
  {
    LogCapture log;
    // Ready() gives a preview but no push, so the bound is refused and the encoder hears nothing.
    engine_->SetMaxVideoBitrate(1001);
    EXPECT_TRUE(log.Contains("SetMaxVideoBitrate return invalid param"));
    EXPECT_EQ(trace_->Count("UpdateConfigReq"), 0);
  }
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  Mark();
  // Set directly in the configuration, so that the first midpoint is known without another call to
  // the encoder.
  peer_->config()->minBitrate = 300;
  engine_->SetMaxVideoBitrate(1001);
  engine_->SetMinVideoBitrate(-3);
  engine_->SetMaxVideoBitrate(0);
  // The three midpoints are 1301 / 2 = 650, then (-3 + 1001) / 2 = 499, then (-3 + 0) / 2 = -1,
  // which rounds toward zero and not down to -2. Each call uses the bound left by the one before
  // it.
  EXPECT_EQ(CallsOf("UpdateConfigReq"),
            (std::vector<std::string>{"video_encoder5.UpdateConfigReq(650,1001)",
                                      "video_encoder5.UpdateConfigReq(499,1001)",
                                      "video_encoder5.UpdateConfigReq(-1,0)"}));
  EXPECT_EQ(peer_->config()->maxBitrate, 0);
  EXPECT_EQ(peer_->config()->minBitrate, -3);
}

TEST_F(CameraTest, ChangeResolutionChecksItsArgumentsAndResizesEveryStage) {
  MakeEngine();
  {
    LogCapture log;
    // Before Init even a valid size is refused, and for its state rather than its value.
    engine_->ChangeResolution(544, 960);
    EXPECT_TRUE(log.Contains("ChangeResolution invalid state"));
  }
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  // Attached by the test itself so that the canvas stage is covered too.
  peer_->canvas().Set(std::make_shared<FakeCanvasPlugin>(engine_->micro_core(), trace_));
  Mark();
  // A side that would leave nothing to push is refused; the push keeps its
  // size.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{-1, 720}, {0, 0}, {720, 1}, {1, 1}}) {
    // One bad side is enough to refuse the pair, as -1x720 and 720x1 show.
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    LogCapture log;
    engine_->ChangeResolution(width, height);
    EXPECT_TRUE(log.Contains("ChangeResolution invalied param"));
    EXPECT_EQ(trace_->Count("SetOutputResolution"), 0);
    // The encoding size is still the one the engine started with, so a refused change has no
    // partial effect.
    EXPECT_EQ(peer_->config()->videoEncodingWidht, 720);
    EXPECT_EQ(peer_->config()->videoEncodingHeight, 1280);
  }
  // The smallest size that passes the check.
  engine_->ChangeResolution(2, 2);
  engine_->ChangeResolution(544, 960);
  // Both accepted sizes appear, each given to the render before the canvas.
  EXPECT_EQ(CallsOf("SetOutputResolution"),
            (std::vector<std::string>{"VideoRender6.SetOutputResolution(2,2)",
                                      "VideoCanvas7.SetOutputResolution(2,2)",
                                      "VideoRender6.SetOutputResolution(544,960)",
                                      "VideoCanvas7.SetOutputResolution(544,960)"}));
  // Only the last call is compared, since the detector was also given the 2x2 size.
  EXPECT_EQ(CallsOf("SetResolution").back(), "VideoDet13.SetResolution(544,960)");
  EXPECT_EQ(peer_->config()->width, 544);
  EXPECT_EQ(peer_->config()->height, 960);
  EXPECT_EQ(peer_->config()->videoEncodingWidht, 544);
  EXPECT_EQ(peer_->config()->videoEncodingHeight, 960);
}

// A 4:2:0 picture has no room for an odd row or column: a push size with an
// odd side, from the configuration or a later change, is pushed at the even
// size below, and every stage gets that size.
TEST_F(CameraTest, OddPushSizesBecomeTheEvenSizeBelow) {
  MakeEngine();
  // Both sides are odd, so Init has to round the configured size before any change is asked for.
  config_.width = 367;
  config_.height = 641;
  {
    LogCapture log;
    ASSERT_EQ(Init(), 0);
    EXPECT_TRUE(log.Contains("InitWithConfig push size 367x641 rounded down to 366x640"));
  }
  EXPECT_EQ(peer_->config()->width, 366);
  EXPECT_EQ(peer_->config()->height, 640);
  EXPECT_EQ(peer_->config()->videoEncodingWidht, 366);
  EXPECT_EQ(peer_->config()->videoEncodingHeight, 640);
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  peer_->canvas().Set(std::make_shared<FakeCanvasPlugin>(engine_->micro_core(), trace_));
  struct Case {
    int width, height;
    int even_width, even_height;
  };
  // Covers two odd sides, one odd side, the smallest odd size that survives (3x3 becomes 2x2) and
  // an even size that must pass unchanged.
  for (const Case& c : {Case{641, 367, 640, 366}, Case{368, 641, 368, 640}, Case{3, 3, 2, 2},
                        Case{544, 960, 544, 960}}) {
    const std::string given = std::to_string(c.width) + "," + std::to_string(c.height);
    const std::string even = std::to_string(c.even_width) + "," + std::to_string(c.even_height);
    SCOPED_TRACE(given);
    // Starts the record afresh in each round, as the lists below expect this round's calls alone.
    Mark();
    engine_->ChangeResolution(c.width, c.height);
    EXPECT_EQ(CallsOf("SetOutputResolution"),
              (std::vector<std::string>{"VideoRender6.SetOutputResolution(" + even + ")",
                                        "VideoCanvas7.SetOutputResolution(" + even + ")"}));
    EXPECT_EQ(CallsOf("SetResolution"), std::vector<std::string>{"VideoDet13.SetResolution(" + even + ")"});
    EXPECT_EQ(peer_->config()->width, c.even_width);
    EXPECT_EQ(peer_->config()->height, c.even_height);
    EXPECT_EQ(peer_->config()->videoEncodingWidht, c.even_width);
    EXPECT_EQ(peer_->config()->videoEncodingHeight, c.even_height);
  }
}

TEST_F(CameraTest, CustomVideoResolutionGoesToStreamZero) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  // Must simply do nothing while no plugin is attached; the plugin set next never sees this call.
  engine_->ChangeCustomVideoResolution(640, 360);  // no custom video plugin
  auto custom = std::make_shared<FakeCustomVideoPlugin>(engine_->micro_core(), trace_);
  peer_->custom_video().Set(custom);
  engine_->ChangeCustomVideoResolution(-2, 360);
  engine_->ChangeCustomVideoResolution(640, 360);
  // Of the three calls only the last arrives: the first had no plugin and the second a negative
  // side. The leading 0 is the main stream's id.
  EXPECT_EQ(CallsOf("UpdateResolution"),
            std::vector<std::string>{"CustomVideo9.UpdateResolution(0,640,360)"});
}

// Pictures that keep the stream's size take the push size wherever it
// changes: the even size a change leaves, and nothing for a refused one.
TEST_F(CameraTest, TheStreamSizeFollowsThePushSize) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  auto custom = std::make_shared<FakeCustomVideoPlugin>(engine_->micro_core(), trace_);
  peer_->custom_video().Set(custom);
  Mark();
  // No preview is running here; ChangeResolution accepts an engine that is only initialised.
  engine_->ChangeResolution(367, 641);
  // A side of 1 is refused, so this call leaves no entry between the other two.
  engine_->ChangeResolution(1, 640);
  engine_->ChangeResolution(640, 360);
  EXPECT_EQ(CallsOf("UpdateResolution"),
            (std::vector<std::string>{"CustomVideo9.UpdateResolution(0,366,640)",
                                      "CustomVideo9.UpdateResolution(0,640,360)"}));
}

TEST_F(CameraTest, ScreenPushFlagMakesTheStatisticsRecordOnce) {
  MakeEngine();
  {
    LogCapture log;
    engine_->SetIosScreenPusherFlag();
    EXPECT_TRUE(log.Contains("SetIosScreenPusherFlag invalid state"));
  }
  ASSERT_EQ(Init(), 0);
  engine_->SetIosScreenPusherFlag();
  EXPECT_TRUE(peer_->config()->screenPush);
  auto first = peer_->bitrate_monitor()->extern_video_packet_info();
  ASSERT_TRUE(first);
  engine_->SetIosScreenPusherFlag();
  // The same pointer as before means that the second call neither made a new record nor replaced
  // the monitor's.
  EXPECT_EQ(peer_->bitrate_monitor()->extern_video_packet_info(), first);
}

}  // namespace
}  // namespace engine
