// Camera, picture, bitrate, audio and music operations against the recording
// engine fake: checks in order, results, lines, engine calls and reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/pusher_for_call.h"
#include "api/testing/allocation_counter.h"
#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "platform/image/image.h"
#include "platform/view/view.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;
using api_testing::ReportText;
using Lines = std::vector<std::string>;

// Chooses which one-sided flag Make writes into the config. kBoth writes false to both the
// audio-only and the video-only flag, so the two can't be set together through this helper.
enum Only { kBoth, kAudioOnly, kVideoOnly };

// Holds one pusher, its config and the recording fakes for a test. Make builds the pusher in a
// chosen state and empties the records, the test calls an operation, and PusherLines, DebugLines,
// EngineCalls and Reports then give what that operation left behind. RunRows does this for a whole
// table, with a new pusher for each row.
class PusherMediaTest : public ::testing::Test {
 protected:
  // The debug view flag is static, so it outlives the pusher and the fixture. Make turns it on,
  // and without this line it would stay on for whatever test runs next in the same process.
  void TearDown() override { TovaLivePusher::setDebugViewFlag(false); }

  // A fresh pusher in `status` (and BGM status), without an engine when
  // asked, with the log, debug lines, calls and reports cleared.
  void Make(int64_t status, Only only = kBoth, bool engine = true, int64_t bgm = 0,
            int64_t quality_mode = 0) {
    TovaLivePusher::setDebugViewFlag(true);
    // The mode flags, quality mode and minimum bitrate are written before initWithConfig, so the
    // pusher starts out with them. The test keeps its own reference to the config, and later
    // changes through config_ are meant to be seen by the running pusher.
    config_ = std::make_shared<TovaLivePushConfig>();
    config_->setAudioOnly(only == kAudioOnly);
    config_->setVideoOnly(only == kVideoOnly);
    config_->setQualityMode(quality_mode);
    // The tables count on this 100: "target 100 with minimum 100" is accepted because the two are
    // equal, and it is also the lowest bitrate the setters take.
    config_->setMinVideoBitrate(100);
    // The new pusher is created first, and only then does the assignment release the one from an
    // earlier Make. Whatever the old one records while going away therefore lands before the Clear
    // at the end.
    pusher_ = TovaLivePusher::initWithConfig(config_);
    // A fatal assertion works only in a function returning void, which is why Make hands back its
    // result through the members rather than a return value.
    ASSERT_TRUE(pusher_);
    // Fetched before a possible destory, which ends the engine (the teardown test sees "~Engine").
    // After Make with engine false, a test must not use engine_.
    engine_ = env_.engine();
    if (!engine) pusher_->destory();
    // Set after destory on purpose: whatever status creation or destory leaves is overwritten. A
    // row without an engine thus still starts in the status it names and gets as far as the engine
    // check instead of being turned away by its status.
    pusher_->pusherTypeChangedWithStatus(status);
    pusher_->bgmTypeChangedWithStatus(bgm);
    // Must come last. Creation, destory and the status changes may record calls and lines of their
    // own, and the tests compare complete lists, so a leftover would fail a row that did nothing
    // wrong.
    Clear();
  }
  // Empties the three recorders together, so a test can also call it between steps to see the
  // effects of the next step alone. The debug lines and reports are touched under the diagnostics
  // lock, as in DebugLines and Reports.
  void Clear() {
    log_.Clear();
    env_.log.Clear();
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    env_.diagnostics.debug_lines.clear();
    env_.diagnostics.reports.clear();
  }
  // Each entry carries its severity in front, such as "D:" for debug or "E:" for error, so a
  // comparison covers the level as well as the text.
  Lines PusherLines() { return log_.TaggedWithSeverity("TovaLivePusher"); }
  // Returns a copy made under the lock, so the caller can compare it after the lock is released.
  Lines DebugLines() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    return env_.diagnostics.debug_lines;
  }
  // Flattens a recorded call to one string: the bare name when it has no arguments, as in
  // "stopBGM", otherwise name, a space and the arguments, as in "SetCameraZoom 1.5".
  Lines EngineCalls() {
    Lines out;
    for (const auto& c : env_.log.Calls())
      out.push_back(c.args.empty() ? c.name : c.name + " " + c.args);
    return out;
  }
  // Turns each group and its parameters into one line through ReportText, for example "1:mute" or
  // "1:setBGMLoop isLoop=1", and keeps the order in which they were recorded.
  Lines Reports() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    Lines out;
    for (const auto& [group, params] : env_.diagnostics.reports)
      out.push_back(ReportText(group, params));
    return out;
  }

  // One case of a table: the state to build, the operation to run and what must be recorded. The
  // rows are brace-initialized by position, so a field added or moved here changes the meaning of
  // the existing rows.
  struct Row {
    const char* label;
    int64_t status;
    Only only;
    bool engine;
    // Returns double so that one type covers integer results such as -4 and float getters such as
    // 0.5. Operations that return nothing are wrapped in a lambda that ends with return 0.
    std::function<double(TovaLivePusher&)> op;
    double result;
    Lines logs;
    Lines debug;
    Lines calls;
    Lines reports;
    // Both trailing fields may be left out. A row that needs a quality mode has to write the music
    // status first: "0, 2" means no music and mode 2, while a single trailing "2" means paused
    // music and mode 0.
    int64_t bgm = 0;
    int64_t quality_mode = 0;
  };
  // Rows are independent, because Make replaces the pusher, the config and the records for each.
  // Whole vectors are compared, so an extra line, a missing line or a changed order fails the row,
  // and an empty list asserts that nothing was recorded.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Adds the label to failure messages. Without it a failure would point at the shared
      // comparison below and not tell which row it came from.
      SCOPED_TRACE(row.label);
      Make(row.status, row.only, row.engine, row.bgm, row.quality_mode);
      // Runs the operation, so it has to precede the four comparisons. The equality is exact,
      // which works because the expected values (such as 0.5, -2.0 and 4.0) have exact
      // floating-point forms.
      EXPECT_EQ(row.op(*pusher_), row.result);
      EXPECT_EQ(PusherLines(), row.logs);
      EXPECT_EQ(DebugLines(), row.debug);
      EXPECT_EQ(EngineCalls(), row.calls);
      EXPECT_EQ(Reports(), row.reports);
    }
  }

  // Members are destroyed in reverse order of declaration. The pusher goes first, while the log
  // capture and the environment its teardown records into still exist; moving pusher_ above them
  // would break that.
  FakeEnvironment env_;
  LogCapture log_;
  std::shared_ptr<TovaLivePushConfig> config_;
  std::shared_ptr<TovaLivePusher> pusher_;
  // Not owned. It points to the engine of the pusher that the last Make created and must be
  // fetched again for a new pusher.
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
};

using P = TovaLivePusher;
// Names the bare bool in the rows, where true or false among so many positional values would be
// hard to read.
constexpr bool kNoEngine = false;
constexpr bool kEngine = true;

// A refused status answers -4 with a "Sequence Error" debug line and no error line; a missing
// engine or audio-only mode answers -4 with an error line. The focus rows pin the order of checks:
// -0.1 without an engine gives -4, so the engine is checked before the point, and -0.1 in
// audio-only mode gives -2, so the point is checked before the mode. The point 0, 0 is valid; only
// a negative one is refused here.
TEST_F(PusherMediaTest, CameraOperations) {
  // In the successful switch the report says isFrontCamera=0, the value after the change from 1.
  // The exposure 0.25 is an exact float, so it reads the same in the engine call, and as 0.250000
  // in the log.
  RunRows({
      {"switch refused", 2, kBoth, kEngine, [](P& p) { return p.switchCamera(); }, -4,
       {"D:TovaLivePusher SwitchCamera"}, {"SwitchCamera", "SwitchCamera Sequence Error"}, {}, {}},
      {"switch without engine", 3, kBoth, kNoEngine, [](P& p) { return p.switchCamera(); }, -4,
       {"D:TovaLivePusher SwitchCamera", "E:switchCamera pusher Illegality"}, {"SwitchCamera"},
       {}, {}},
      {"switch audio only", 3, kAudioOnly, kEngine, [](P& p) { return p.switchCamera(); }, -4,
       {"D:TovaLivePusher SwitchCamera", "E:switchCamera audio only"}, {"SwitchCamera"}, {}, {}},
      {"switch", 5, kBoth, kEngine, [](P& p) { return p.switchCamera(); }, 0,
       {"D:TovaLivePusher SwitchCamera"}, {"SwitchCamera"}, {"SwitchCamera"},
       {"1:switchCamera isFrontCamera=0"}},
      {"autofocus refused", 11 + 1, kBoth, kEngine, [](P& p) { return p.setAutoFocus(true); }, -4,
       {"D:TovaLivePusher Set AutoFocus:1"}, {"SetAutoFocus:auto", "SetAutoFocus Sequence Error"},
       {}, {}},
      {"autofocus without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.setAutoFocus(false); }, -4,
       {"D:TovaLivePusher Set AutoFocus:0", "E:setAutoFocus pusher Illegality"},
       {"SetAutoFocus:notAuto"}, {}, {}},
      {"autofocus audio only", 3, kAudioOnly, kEngine,
       [](P& p) { return p.setAutoFocus(true); }, -4,
       {"D:TovaLivePusher Set AutoFocus:1", "E:setAutoFocus audio only"}, {"SetAutoFocus:auto"},
       {}, {}},
      {"autofocus", 3, kBoth, kEngine, [](P& p) { return p.setAutoFocus(true); }, 0,
       {"D:TovaLivePusher Set AutoFocus:1"}, {"SetAutoFocus:auto"}, {"SetCameraAutoFocus 1"}, {}},
      {"focus refused", 1, kBoth, kEngine,
       [](P& p) { return p.focusCameraAtAdjustedPoint(0, 0, true); }, -4,
       {"D:TovaLivePusher SetAdjust"},
       {"SetAdjustFocus:auto PointX:0.000000 PointY:0.000000", "SetAdjustFocus Sequence Error"},
       {}, {}},
      {"focus without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.focusCameraAtAdjustedPoint(-0.1, 0.5, true); }, -4,
       {"D:TovaLivePusher SetAdjust", "E:focusCameraAtAdjustedPoint pusher Illegality"},
       {"SetAdjustFocus:auto PointX:-0.100000 PointY:0.500000"}, {}, {}},
      {"focus negative", 3, kAudioOnly, kEngine,
       [](P& p) { return p.focusCameraAtAdjustedPoint(-0.1, 0.5, true); }, -2,
       {"D:TovaLivePusher SetAdjust", "E:focusCameraAtAdjustedPoint point value Illegality"},
       {"SetAdjustFocus:auto PointX:-0.100000 PointY:0.500000"}, {}, {}},
      {"focus audio only", 3, kAudioOnly, kEngine,
       [](P& p) { return p.focusCameraAtAdjustedPoint(0, 0, true); }, -4,
       {"D:TovaLivePusher SetAdjust", "E:focusCameraAtAdjustedPoint audio only"},
       {"SetAdjustFocus:auto PointX:0.000000 PointY:0.000000"}, {}, {}},
      {"focus at the origin", 3, kBoth, kEngine,
       [](P& p) { return p.focusCameraAtAdjustedPoint(0, 0, false); }, 0,
       {"D:TovaLivePusher SetAdjust"}, {"SetAdjustFocus:notAuto PointX:0.000000 PointY:0.000000"},
       {"SetCameraFocusOnPoint 0 0 0"}, {}},
      {"exposure refused", 2, kBoth, kEngine, [](P& p) { return p.setExposure(0.25f); }, -4,
       {"D:TovaLivePusher SetExposure:0.250000"},
       {"SetExposure:0.250000", "SetExposure Sequence Error"}, {}, {}},
      {"exposure without engine", 3, kBoth, kNoEngine, [](P& p) { return p.setExposure(0.25f); },
       -4, {"D:TovaLivePusher SetExposure:0.250000", "E:setExposure pusher Illegality"},
       {"SetExposure:0.250000"}, {}, {}},
      {"exposure audio only", 3, kAudioOnly, kEngine, [](P& p) { return p.setExposure(0.25f); },
       -4, {"D:TovaLivePusher SetExposure:0.250000", "E:setExposure audio only"},
       {"SetExposure:0.250000"}, {}, {}},
      {"exposure", 3, kBoth, kEngine, [](P& p) { return p.setExposure(0.25f); }, 0,
       {"D:TovaLivePusher SetExposure:0.250000"}, {"SetExposure:0.250000"},
       {"SetCameraExposure 0.25"}, {}},
      {"flash refused", 2, kBoth, kEngine, [](P& p) { return p.setFlash(true); }, -4,
       {"D:TovaLivePusher SetFlash:1"}, {"SetFlash:open", "SetFlash Sequence Error"}, {}, {}},
      {"flash without engine", 3, kBoth, kNoEngine, [](P& p) { return p.setFlash(false); }, -4,
       {"D:TovaLivePusher SetFlash:0", "E:setFlash pusher Illegality"}, {"SetFlash:off"}, {}, {}},
      {"flash audio only", 3, kAudioOnly, kEngine, [](P& p) { return p.setFlash(true); }, -4,
       {"D:TovaLivePusher SetFlash:1", "E:setFlash audio only"}, {"SetFlash:open"}, {}, {}},
      {"flash", 3, kBoth, kEngine, [](P& p) { return p.setFlash(true); }, 0,
       {"D:TovaLivePusher SetFlash:1"}, {"SetFlash:open"}, {"SetFlash 1"}, {}},
  });
}

// A getter has no separate error channel, so -4.0 stands in for the value. Maximum zoom differs
// from the exposure getters: it leaves no debug line, and without an engine it answers 0.0 instead
// of -4.0 and logs no error. Current zoom comes from the pusher itself: status 0 without an engine
// still gives 1.0, and no engine call is recorded.
TEST_F(PusherMediaTest, CameraGettersAnswerMinusFourWhenRefused) {
  RunRows({
      {"exposure refused", 2, kBoth, kEngine, [](P& p) { return p.getCurrentExposure(); }, -4.0,
       {"D:TovaLivePusher getCurrentExposureValue"},
       {"getCurrentExposureValue", "getCurrentExposure Sequence Error"}, {}, {}},
      {"exposure without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.getCurrentExposure(); }, -4.0,
       {"D:TovaLivePusher getCurrentExposureValue", "E:getCurrentExposure pusher Illegality"},
       {"getCurrentExposureValue"}, {}, {}},
      {"exposure audio only", 3, kAudioOnly, kEngine,
       [](P& p) { return p.getCurrentExposure(); }, -4.0,
       {"D:TovaLivePusher getCurrentExposureValue", "E:getCurrentExposure audio only"},
       {"getCurrentExposureValue"}, {}, {}},
      {"exposure", 3, kBoth, kEngine, [](P& p) { return p.getCurrentExposure(); }, 0.5,
       {"D:TovaLivePusher getCurrentExposureValue"}, {"getCurrentExposureValue"},
       {"GetCameraExposure"}, {}},
      {"min refused", 2, kBoth, kEngine, [](P& p) { return p.getSupportedMinExposure(); }, -4.0,
       {"D:TovaLivePusher getSupportedMinExposureValue"},
       {"getSupportedMinExposureValue", "getSupportedMinExposureValue Sequence Error"}, {}, {}},
      {"min without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.getSupportedMinExposure(); }, -4.0,
       {"D:TovaLivePusher getSupportedMinExposureValue",
        "E:getSupportedMinExposure pusher Illegality"},
       {"getSupportedMinExposureValue"}, {}, {}},
      {"min", 3, kBoth, kEngine, [](P& p) { return p.getSupportedMinExposure(); }, -2.0,
       {"D:TovaLivePusher getSupportedMinExposureValue"}, {"getSupportedMinExposureValue"},
       {"GetCameraMinExposure"}, {}},
      {"max audio only", 3, kAudioOnly, kEngine, [](P& p) { return p.getSupportedMaxExposure(); },
       -4.0, {"D:TovaLivePusher getSupportedMaxExposureValue", "E:getSupportedMaxExposure audio only"},
       {"getSupportedMaxExposureValue"}, {}, {}},
      {"max refused", 2, kBoth, kEngine, [](P& p) { return p.getSupportedMaxExposure(); }, -4.0,
       {"D:TovaLivePusher getSupportedMaxExposureValue"},
       {"getSupportedMaxExposureValue", "getSupportedMaxExposureValue Sequence Error"}, {}, {}},
      {"max", 3, kBoth, kEngine, [](P& p) { return p.getSupportedMaxExposure(); }, 2.0,
       {"D:TovaLivePusher getSupportedMaxExposureValue"}, {"getSupportedMaxExposureValue"},
       {"GetCameraMaxExposure"}, {}},
      {"max zoom refused", 2, kBoth, kEngine, [](P& p) { return p.getMaxZoom(); }, -4.0,
       {"D:TovaLivePusher getMaxZoom"}, {}, {}, {}},
      {"max zoom audio only", 3, kAudioOnly, kEngine, [](P& p) { return p.getMaxZoom(); }, -4.0,
       {"D:TovaLivePusher getMaxZoom", "E:getMaxZoom audio only"}, {}, {}, {}},
      {"max zoom without engine", 3, kBoth, kNoEngine, [](P& p) { return p.getMaxZoom(); }, 0.0,
       {"D:TovaLivePusher getMaxZoom"}, {}, {}, {}},
      {"max zoom", 3, kBoth, kEngine, [](P& p) { return p.getMaxZoom(); }, 4.0,
       {"D:TovaLivePusher getMaxZoom"}, {}, {"GetCameraMaxZoom"}, {}},
      {"current zoom", 0, kBoth, kNoEngine, [](P& p) { return p.getCurrentZoom(); }, 1.0,
       {"D:TovaLivePusher getCurrentZoom"}, {}, {}, {}},
  });
}

// The argument of setZoom is a change added to the current zoom, which starts at 1.0. The sum must
// stay between 1.0 and the engine's maximum, here 4.0, both ends included. A refused change leaves
// the zoom where it was, so the steps on the first pusher build on one another and can't be
// reordered.
TEST_F(PusherMediaTest, ZoomIsRelativeAndBounded) {
  Make(3);
  // Reads the pusher's fields directly, without the log line that getCurrentZoom would write. It
  // is bound to this pusher and isn't used after the next Make, which replaces it.
  TovaLivePusherTestPeer peer(pusher_.get());
  EXPECT_EQ(pusher_->setZoom(0.5f), 0);
  // The maximum is asked from the engine before the zoom is sent, and what is sent is the sum 1.0
  // + 0.5 = 1.5, not the change.
  EXPECT_EQ(EngineCalls(), (Lines{"GetCameraMaxZoom", "SetCameraZoom 1.5"}));
  EXPECT_EQ(PusherLines(), (Lines{"D:TovaLivePusher SetZoom:0.500000", "D:TovaLivePusher getMaxZoom"}));
  EXPECT_EQ(DebugLines(), (Lines{"ZoomCamera:0.500000"}));
  EXPECT_FLOAT_EQ(pusher_->getCurrentZoom(), 1.5f);
  Clear();
  // 0.5 would be below 1.0.
  EXPECT_EQ(pusher_->setZoom(-1.0f), -2);
  // Only the query for the maximum is recorded: the refusal comes after it and before
  // SetCameraZoom.
  EXPECT_EQ(EngineCalls(), (Lines{"GetCameraMaxZoom"}));
  EXPECT_EQ(PusherLines().back(), "E:zoom value Illegality");
  EXPECT_FLOAT_EQ(peer.currentZoom(), 1.5f);
  // Above the maximum, by magnitude and by result.
  EXPECT_EQ(pusher_->setZoom(-4.5f), -2);
  // Here the change alone would pass, as 3.0 is under 4.0, but 1.5 + 3.0 = 4.5 is too high. The
  // next step gives 1.5 + 2.5 = 4.0, exactly the maximum, and is accepted.
  EXPECT_EQ(pusher_->setZoom(3.0f), -2);
  EXPECT_EQ(pusher_->setZoom(2.5f), 0);
  EXPECT_FLOAT_EQ(pusher_->getCurrentZoom(), 4.0f);

  // Audio only: the maximum answers -4.0, so the magnitude check refuses.
  Make(3, kAudioOnly);
  // The comparison is 1.0 against -4.0, so a mode refusal shows up as the range error -2 and not
  // as -4. The log holds both causes, with the line of getMaxZoom first.
  EXPECT_EQ(pusher_->setZoom(1.0f), -2);
  EXPECT_EQ(PusherLines(), (Lines{"D:TovaLivePusher SetZoom:1.000000", "D:TovaLivePusher getMaxZoom",
                                  "E:getMaxZoom audio only", "E:zoom value Illegality"}));
  Make(2);
  EXPECT_EQ(pusher_->setZoom(1.0f), -4);
  EXPECT_EQ(DebugLines(), (Lines{"ZoomCamera:1.000000", "ZoomCamera Sequence Error"}));
  // Without an engine the maximum is 0.0: only a zero change gets through.
  Make(3, kBoth, false);
  // The two results show where the engine check sits. A change of 1.0 exceeds the maximum 0.0 and
  // gives -2. A change of 0.0 passes the magnitude check and gives -4; had the sum been checked
  // first, 1.0 against 0.0 would have given -2 as well.
  EXPECT_EQ(pusher_->setZoom(1.0f), -2);
  EXPECT_EQ(pusher_->setZoom(0.0f), -4);
  EXPECT_EQ(PusherLines().back(), "E:setZoom pusher Illegality");
}

// The camera type is flipped after the engine answers 0, and the pusher's own field and the config
// move together. The report is sent whether or not the engine switched and carries the type that
// holds afterwards: 1 after the failure.
TEST_F(PusherMediaTest, SwitchCameraChangesTheCameraOnlyWhenTheEngineSwitches) {
  Make(3);
  TovaLivePusherTestPeer peer(pusher_.get());
  ASSERT_EQ(peer.cameraType(), 1);
  // Makes the fake engine answer -4 to the switch until the script is set back below.
  engine_->script().camera_result = -4;
  EXPECT_EQ(pusher_->switchCamera(), -4);
  EXPECT_EQ(peer.cameraType(), 1);
  EXPECT_EQ(config_->cameraType(), 1);
  EXPECT_EQ(Reports(), (Lines{"1:switchCamera isFrontCamera=1"}));
  engine_->script().camera_result = 0;
  EXPECT_EQ(pusher_->switchCamera(), 0);
  EXPECT_EQ(peer.cameraType(), 0);
  EXPECT_EQ(config_->cameraType(), 0);
  EXPECT_EQ(pusher_->switchCamera(), 0);
  EXPECT_EQ(peer.cameraType(), 1);
}

// These setters return nothing, so the result 0 comes from the lambda and a refusal shows only in
// the lines and in the missing engine call. Push mirror without an engine does nothing and logs no
// error. Display mode has no status check that stops status 0, writes no debug line, and skips the
// engine when the value equals the one in the config, which starts at 1.
TEST_F(PusherMediaTest, MirrorsAndDisplayMode) {
  RunRows({
      {"push mirror refused", 2, kBoth, kEngine, [](P& p) { p.setPushMirror(true); return 0; }, 0,
       {"D:TovaLivePusher SetPushMirror:1"}, {"SetPushMirror:true", "SetPushMirror Sequence Error"},
       {}, {}},
      {"push mirror audio only", 3, kAudioOnly, kEngine,
       [](P& p) { p.setPushMirror(true); return 0; }, 0,
       {"D:TovaLivePusher SetPushMirror:1", "E:setPushMirror audio only"}, {"SetPushMirror:true"},
       {}, {}},
      {"push mirror without engine", 3, kBoth, kNoEngine,
       [](P& p) { p.setPushMirror(true); return 0; }, 0, {"D:TovaLivePusher SetPushMirror:1"},
       {"SetPushMirror:true"}, {}, {}},
      {"push mirror", 3, kBoth, kEngine, [](P& p) { p.setPushMirror(true); return 0; }, 0,
       {"D:TovaLivePusher SetPushMirror:1"}, {"SetPushMirror:true"}, {"SetPushMirror 1"}, {}},
      {"preview mirror refused", 1, kBoth, kEngine,
       [](P& p) { p.setPreviewMirror(false); return 0; }, 0,
       {"D:TovaLivePusher SetPreviewMirror:0"},
       {"SetPreviewMirror:false", "SetPreviewMirror Sequence Error"}, {}, {}},
      {"preview mirror audio only", 3, kAudioOnly, kEngine,
       [](P& p) { p.setPreviewMirror(false); return 0; }, 0,
       {"D:TovaLivePusher SetPreviewMirror:0", "E:setPreviewMirror audio only"},
       {"SetPreviewMirror:false"}, {}, {}},
      {"preview mirror", 3, kBoth, kEngine, [](P& p) { p.setPreviewMirror(false); return 0; }, 0,
       {"D:TovaLivePusher SetPreviewMirror:0"}, {"SetPreviewMirror:false"},
       {"SetPreviewMirror 0"}, {}},
      {"display mode unchanged", 3, kBoth, kEngine,
       [](P& p) { p.setpreviewDisplayMode(p.getLivePusherConfig()->previewDisplayMode()); return 0; },
       0, {"D:TovaLivePusher setpreviewDisplayMode:1"}, {}, {}, {}},
      {"display mode", 0, kBoth, kEngine, [](P& p) { p.setpreviewDisplayMode(2); return 0; }, 0,
       {"D:TovaLivePusher setpreviewDisplayMode:2"}, {}, {"SetDisplayMode 2"}, {}},
  });
  // The rows above see only what reaches the engine. This part checks that the accepted mirror
  // values are also kept in the pusher.
  Make(3);
  TovaLivePusherTestPeer peer(pusher_.get());
  pusher_->setPushMirror(true);
  pusher_->setPreviewMirror(true);
  EXPECT_TRUE(peer.isPushMirror());
  EXPECT_TRUE(peer.isPreviewMirror());
  pusher_->setpreviewDisplayMode(1);
  EXPECT_EQ(config_->previewDisplayMode(), 1);
  Make(3, kBoth, false);
  pusher_->setpreviewDisplayMode(1);
  EXPECT_EQ(config_->previewDisplayMode(), 1);  // stored without an engine too
}

// The sizes listed have sides that are multiples of 16, for example 544 = 34 * 16 and 1088 = 68 *
// 16. A value outside the table, here 9, gets the same size as 0. Orientation 1 swaps the two
// sides, for the fallback size too.
TEST_F(PusherMediaTest, PushResolutionTableAndChange) {
  Make(3);
  EXPECT_EQ(pusher_->getPushResolution(4), (plat::Size{544, 960}));
  EXPECT_EQ(pusher_->getPushResolution(9), (plat::Size{192, 320}));
  EXPECT_EQ(pusher_->getPushResolution(0), (plat::Size{192, 320}));
  EXPECT_EQ(pusher_->getPushResolution(6), (plat::Size{1088, 1920}));
  // Changed after the pusher was created: the orientation is read from the shared config at the
  // time of the call, not copied at the start.
  config_->setOrientation(1);
  EXPECT_EQ(pusher_->getPushResolution(4), (plat::Size{960, 544}));
  EXPECT_EQ(pusher_->getPushResolution(9), (plat::Size{320, 192}));
  // Never the external sample-buffer size.
  config_->setExternMainStream(true);
  config_->setEnableExternSampleBufferSize(true);
  config_->setSampleBufferSize(plat::Size{100, 100});
  EXPECT_EQ(pusher_->getPushResolution(4), (plat::Size{960, 544}));
  // Turned off again so that the change below runs on the ordinary stream. The orientation is
  // still 1, which is why resolution 5 reaches the engine as 1280x720 and not as 720x1280.
  config_->setExternMainStream(false);

  Clear();
  pusher_->setResolution(5);
  EXPECT_EQ(config_->resolution(), 5);
  EXPECT_EQ(EngineCalls(), (Lines{"ChangeResolution 1280x720"}));
  EXPECT_EQ(PusherLines(), (Lines{"D:TovaLivePusher setResolution:5"}));
  // With no engine to tell, the new resolution is still kept in the config.
  Make(3, kBoth, false);
  pusher_->setResolution(2);
  EXPECT_EQ(config_->resolution(), 2);
}

// Bitrates can be changed in quality mode 2 only, yet setQualityMode refuses 2 with -2, so these
// rows get the mode through Make, before the pusher exists. Accepted values run from 100 to 5000,
// both included. A new pusher's target is 800: a minimum of 800 is accepted and 801 is refused.
// Here a refused status answers -4 without a "Sequence Error" line.
TEST_F(PusherMediaTest, QualityModeAndBitrates) {
  RunRows({
      {"custom mode refused", 5, kBoth, kEngine, [](P& p) { return p.setQualityMode(2); }, -2,
       {"E:TovaLivePushQualityModeCustom Not Support!"}, {"SetQualityMode:2"}, {}, {}},
      {"mode without engine", 5, kBoth, kNoEngine, [](P& p) { return p.setQualityMode(1); }, -4,
       {"E:setQualityMode pusher Illegality"}, {"SetQualityMode:1"}, {}, {}},
      {"mode refused", 0, kBoth, kEngine, [](P& p) { return p.setQualityMode(1); }, -4, {},
       {"SetQualityMode:1"}, {}, {}},
      {"mode", 1, kBoth, kEngine, [](P& p) { return p.setQualityMode(1); }, 0, {},
       {"SetQualityMode:1"}, {"SetQualityMode 1"}, {}},
      {"target 99", 5, kBoth, kEngine, [](P& p) { return p.setTargetVideoBitrate(99); }, -2,
       {"D:TovaLivePusher SetTargetBitrate:99", "E:maxBitrate Illegality"},
       {"SetTargetBitrate:99"}, {}, {}, 0, 2},
      {"target 5001", 5, kBoth, kEngine, [](P& p) { return p.setTargetVideoBitrate(5001); }, -2,
       {"D:TovaLivePusher SetTargetBitrate:5001", "E:maxBitrate Illegality"},
       {"SetTargetBitrate:5001"}, {}, {}, 0, 2},
      {"target 5000", 5, kBoth, kEngine, [](P& p) { return p.setTargetVideoBitrate(5000); }, 0,
       {"D:TovaLivePusher SetTargetBitrate:5000"}, {"SetTargetBitrate:5000"},
       {"SetMaxVideoBitrate 5000"}, {}, 0, 2},
      {"target 100 with minimum 100", 5, kBoth, kEngine,
       [](P& p) { return p.setTargetVideoBitrate(100); }, 0,
       {"D:TovaLivePusher SetTargetBitrate:100"}, {"SetTargetBitrate:100"},
       {"SetMaxVideoBitrate 100"}, {}, 0, 2},
      {"target not in mode 2", 5, kBoth, kEngine, [](P& p) { return p.setTargetVideoBitrate(900); },
       -4,
       {"D:TovaLivePusher SetTargetBitrate:900",
        "E:setTargetVideoBitrate Current Quality Mode Nonsupport Change Bitrate"},
       {"SetTargetBitrate:900"}, {}, {}, 0, 0},
      {"target without engine", 5, kBoth, kNoEngine,
       [](P& p) { return p.setTargetVideoBitrate(900); }, -4,
       {"D:TovaLivePusher SetTargetBitrate:900", "E:setTargetVideoBitrate pusher Illegality"},
       {"SetTargetBitrate:900"}, {}, {}, 0, 2},
      {"target refused", 0, kBoth, kEngine, [](P& p) { return p.setTargetVideoBitrate(900); }, -4,
       {"D:TovaLivePusher SetTargetBitrate:900"}, {"SetTargetBitrate:900"}, {}, {}, 0, 2},
      {"min 99", 5, kBoth, kEngine, [](P& p) { return p.setMinVideoBitrate(99); }, -2,
       {"D:TovaLivePusher SetMinBitrate:99", "E:setMinVideoBitrate minBitrate Illegality"},
       {"SetMinBitrate:99"}, {}, {}, 0, 2},
      {"min above target", 5, kBoth, kEngine, [](P& p) { return p.setMinVideoBitrate(801); }, -2,
       {"D:TovaLivePusher SetMinBitrate:801", "E:setMinVideoBitrate minBitrate > maxBitrate"},
       {"SetMinBitrate:801"}, {}, {}, 0, 2},
      {"min equal to target", 5, kBoth, kEngine, [](P& p) { return p.setMinVideoBitrate(800); },
       0, {"D:TovaLivePusher SetMinBitrate:800"}, {"SetMinBitrate:800"},
       {"SetMinVideoBitrate 800"}, {}, 0, 2},
      {"min not in mode 2", 5, kBoth, kEngine, [](P& p) { return p.setMinVideoBitrate(300); }, -4,
       {"D:TovaLivePusher SetMinBitrate:300",
        "E:setMinVideoBitrate Current Quality Mode Nonsupport Change Bitrate"},
       {"SetMinBitrate:300"}, {}, {}, 0, 1},
      {"min without engine", 5, kBoth, kNoEngine, [](P& p) { return p.setMinVideoBitrate(300); },
       -4, {"D:TovaLivePusher SetMinBitrate:300", "E:setMinVideoBitrate pusher Illegality"},
       {"SetMinBitrate:300"}, {}, {}, 0, 2},
  });
  // The bounds move with accepted values.
  Make(5, kBoth, true, 0, 2);
  TovaLivePusherTestPeer peer(pusher_.get());
  // 600 lies under the initial target of 800, so it is accepted and becomes the lower bound for
  // the next target.
  EXPECT_EQ(pusher_->setMinVideoBitrate(600), 0);
  EXPECT_EQ(peer.currentMinBitrate(), 600);
  // 500 is inside the fixed range of 100 to 5000 and fails only against the minimum just set,
  // hence its own error text. A target of 600, equal to the minimum, passes.
  EXPECT_EQ(pusher_->setTargetVideoBitrate(500), -2);
  EXPECT_EQ(PusherLines().back(), "E:setTargetVideoBitrate maxBitrate < minBitrate");
  EXPECT_EQ(pusher_->setTargetVideoBitrate(600), 0);
  EXPECT_EQ(peer.currentTargetBitrate(), 600);
}

// Makes an image with every byte set to one value, so that the copy the engine received can be
// compared with a plain string. It counts on 4 bytes per pixel with no padding between rows: 2 by
// 3 pixels fill 2 * 3 * 4 = 24 bytes.
std::shared_ptr<plat::Image> Filled(int w, int h, uint8_t value) {
  auto image = plat::Image::Create(w, h);
  std::memset(image->mutableData(), value, static_cast<size_t>(w) * h * 4);
  return image;
}

// setPushImage answers 0 in all these cases, also when it hands nothing on, so the result says
// little and the engine calls and log lines carry the test. With both images missing the engine
// isn't called; with one missing, that one is passed as "null 0x0/0".
TEST_F(PusherMediaTest, PushImages) {
  Make(3);
  EXPECT_EQ(pusher_->setPushImage(nullptr, nullptr), 0);
  EXPECT_EQ(PusherLines(), (Lines{"D:pauseimage &  networkImage  is nil"}));
  EXPECT_EQ(EngineCalls(), Lines{});

  EXPECT_EQ(pusher_->setPushImage(Filled(2, 3, 7), nullptr), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"AddPushImage 2x3/2 null 0x0/0"}));
  EXPECT_EQ(engine_->last_pause_image(), std::string(24, '\7'));
  Clear();
  EXPECT_EQ(pusher_->setPushImage(Filled(4, 2, 1), Filled(3, 3, 9)), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"AddPushImage 4x2/4 3x3/3"}));
  // 3 * 3 pixels of 4 bytes are 36 bytes. The two images have different sizes and fill values, so
  // swapping them would be noticed.
  EXPECT_EQ(engine_->last_network_image(), std::string(36, '\x09'));

  // An image whose rows are shorter than its width: the engine still gets
  // whole rows, the missing part zero.
  Clear();
  std::vector<uint8_t> short_rows(2 * 4, 5);  // 2 rows of 1 pixel for a 2-pixel width
  // Comes from malloc because the deleter given to Wrap releases it with free; memory owned by the
  // vector could not be handed over this way.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(short_rows.size()));
  std::memcpy(block, short_rows.data(), short_rows.size());
  // Width 2, height 2 and 4 bytes per row, so the block holds 8 bytes where full rows of 2 pixels
  // would need 16. Reading a full 8 bytes for each row would run past the end of the block.
  auto narrow = plat::Image::Wrap(block, 2, 2, 4, [](uint8_t* d) { std::free(d); });
  EXPECT_EQ(pusher_->setPushImage(narrow, nullptr), 0);
  // The 8 bytes present come first in one run and the remaining 8 are zero, 16 in all, the size of
  // a full 2 by 2 image.
  EXPECT_EQ(engine_->last_pause_image(), std::string(8, '\5') + std::string(8, '\0'));

  // Audio-only mode skips the engine and says so in a debug-level line, while the missing engine
  // further down is passed over with the same result 0.
  Make(3, kAudioOnly);
  EXPECT_EQ(pusher_->setPushImage(Filled(2, 2, 1), nullptr), 0);
  EXPECT_EQ(PusherLines(), (Lines{"D:setPushImage audio only"}));
  EXPECT_EQ(EngineCalls(), Lines{});
  Make(3, kBoth, false);
  EXPECT_EQ(pusher_->setPushImage(Filled(2, 2, 1), nullptr), 0);
  EXPECT_EQ(EngineCalls(), Lines{});
}

// Images set in the config reach the engine without a call to setPushImage: a successful
// startPreview or restartPush sends them itself, after its own engine call. An image not yet set
// goes as null, as the network image does during the preview.
TEST_F(PusherMediaTest, PreviewAndRestartHandTheConfiguredImagesToTheEngine) {
  Make(1);
  config_->setPauseImg(Filled(2, 2, 3));
  auto view = plat::View::Create(plat::MakeRect(0, 0, 100, 100));
  ASSERT_EQ(pusher_->startPreview(view), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"StartPreview view 100x100 sync", "AddPushImage 2x2/2 null 0x0/0"}));
  EXPECT_EQ(engine_->last_pause_image(), std::string(16, '\3'));
  // Puts the pusher straight into status 5, so that restartPush can be tried without first
  // starting a push. The network image is added only now, and the restart sends it along with the
  // pause image from before.
  pusher_->pusherTypeChangedWithStatus(5);
  config_->setNetworkPoorImg(Filled(1, 1, 4));
  Clear();
  ASSERT_EQ(pusher_->restartPush(), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"Restart sync 900", "AddPushImage 2x2/2 1x1/1"}));
}

// Muting concerns sound, so it is the video-only mode that is refused, while audio-only works. A
// missing engine answers -4 but, unlike in the other audio operations here, leaves no error line.
// The report is "1:mute" or "1:unmute" and appears in the successful rows alone.
TEST_F(PusherMediaTest, MuteRefusesVideoOnlyAndMutesAudioOnly) {
  RunRows({
      {"refused", 0, kBoth, kEngine, [](P& p) { return p.setMute(true); }, -4,
       {"D:TovaLivePusher SetMute:1"}, {"SetMute:true"}, {}, {}},
      {"video only", 5, kVideoOnly, kEngine, [](P& p) { return p.setMute(true); }, -4,
       {"D:TovaLivePusher SetMute:1", "E:setMute video only"}, {"SetMute:true"}, {}, {}},
      {"without engine", 5, kBoth, kNoEngine, [](P& p) { return p.setMute(true); }, -4,
       {"D:TovaLivePusher SetMute:1"}, {"SetMute:true"}, {}, {}},
      {"audio only", 5, kAudioOnly, kEngine, [](P& p) { return p.setMute(true); }, 0,
       {"D:TovaLivePusher SetMute:1"}, {"SetMute:true"}, {"SetMute 1"}, {"1:mute"}},
      {"unmute", 1, kBoth, kEngine, [](P& p) { return p.setMute(false); }, 0,
       {"D:TovaLivePusher SetMute:0"}, {"SetMute:false"}, {"SetMute 0"}, {"1:unmute"}},
  });
  Make(5);
  // Shows that the engine's own nonzero answer is returned unchanged instead of being turned into
  // -4.
  engine_->script().mute_result = 0x10005001;
  EXPECT_EQ(pusher_->setMute(true), 0x10005001);  // the engine's answer
}

// Status 3 and 5 accept music, 1 and 2 refuse it. An accepted start first clears the old music
// with stopBGM, even when none has played, and then turns the headset setting off before starting.
// Paused music (music status 2) is resumed before that stop. The play report is sent from music
// status 0 and 3 but not when music was already playing or paused.
TEST_F(PusherMediaTest, BackgroundMusicStart) {
  const char* kPath = "/music/a.mp3";
  // The entry line is the same in all rows with a path; refusals add to it. The debug list repeats
  // the text without the severity.
  const Lines entry = {"D:StartBGM -- Path:/music/a.mp3"};
  const Lines debug = {"StartBGM -- Path:/music/a.mp3"};
  auto start = [kPath](P& p) { return p.startBGMWithMusicPathAsync(std::string(kPath)); };
  const std::string play =
      "1:playBGM bgmVolumw=50 captureVolume=50 isOpen=true useCorvanPlayer=false";
  RunRows({
      {"nil path", 3, kBoth, kEngine,
       [](P& p) { return p.startBGMWithMusicPathAsync(std::nullopt); }, -2,
       {"D:StartBGM -- Path:(null)", "E:startBGMWithMusicPathAsync path Illegality"},
       {"StartBGM -- Path:(null)"}, {}, {}},
      {"status 1", 1, kBoth, kEngine, start, -4, entry,
       {debug[0], "StartBGM Sequence Error"}, {}, {}},
      {"status 2", 2, kBoth, kEngine, start, -4, entry,
       {debug[0], "StartBGM Sequence Error"}, {}, {}},
      {"video only", 3, kVideoOnly, kEngine, start, -4,
       {entry[0], "E:startBGMWithMusicPathAsync Video Only"},
       {debug[0], "StartBGM Error - VideoOnly Mode"}, {}, {}},
      {"without engine", 3, kBoth, kNoEngine, start, -4,
       {entry[0], "E:startBGMWithMusicPathAsync pusher Illegality"}, debug, {}, {}},
      {"status 3, nothing played yet", 3, kBoth, kEngine, start, 0, entry, debug,
       {"stopBGM", "SetHeadSet 0", "startBGMAsync /music/a.mp3"}, {play}},
      {"after a stop", 5, kBoth, kEngine, start, 0, entry, debug,
       {"stopBGM", "SetHeadSet 0", "startBGMAsync /music/a.mp3"}, {play}, 3},
      {"while playing", 5, kBoth, kEngine, start, 0, entry, debug,
       {"stopBGM", "SetHeadSet 0", "startBGMAsync /music/a.mp3"}, {}, 1},
      {"while paused", 5, kBoth, kEngine, start, 0, entry, debug,
       {"resumeBGM", "stopBGM", "SetHeadSet 0", "startBGMAsync /music/a.mp3"}, {}, 2},
  });
  // The application supplies the sound of an external-input push: no audio
  // device plays the built-in player's music, which is refused before
  // anything changes, the music playing (BGM status 1) included; the
  // external player plays on its own.
  auto external = [this, start](bool corvan) {
    return [this, start, corvan](P& p) {
      config_->setExternMainStream(true);
      config_->setUseCorvanPlayerForBGM(corvan);
      return start(p);
    };
  };
  // The refused rows expect no engine call at all. With music status 1 this shows that the refusal
  // comes before the stopBGM of a normal start, so the playing music is left alone.
  RunRows({
      {"application's sound", 3, kBoth, kEngine, external(false), -4,
       {entry[0],
        "E:startBGMWithMusicPathAsync refused: the application supplies the sound "
        "(audioFromExternal) and no audio device plays the music"},
       {debug[0], "StartBGM Error - No Audio Device"}, {}, {}},
      {"application's sound, music playing", 5, kBoth, kEngine, external(false), -4,
       {entry[0],
        "E:startBGMWithMusicPathAsync refused: the application supplies the sound "
        "(audioFromExternal) and no audio device plays the music"},
       {debug[0], "StartBGM Error - No Audio Device"}, {}, {}, 1},
      {"application's sound, external player", 3, kBoth, kEngine, external(true), 0, entry, debug,
       {"stopBGM", "SetHeadSet 0", "startBGMAsync /music/a.mp3"},
       {"1:playBGM bgmVolumw=50 captureVolume=50 isOpen=true useCorvanPlayer=true"}},
  });
}

// Two kinds of state decide here. Stop, pause and resume go by the music status: stop works from 2
// and 3 but not from 0, pause from 1, resume from 2. Loop, ears back and denoise go by the pusher
// status, with 2 refused and 3 accepted. Stop, loop and ears back send a report when they succeed;
// pause, resume and denoise don't.
TEST_F(PusherMediaTest, BackgroundMusicControls) {
  const std::string stopped = "1:playBGM bgmVolumw=50 captureVolume=50 isOpen=false";
  // A stop from the paused state calls resumeBGM before stopBGM, the same order as in a new start.
  // Stopping music that has already stopped is no error: the engine is called and the report sent
  // again.
  RunRows({
      {"stop with nothing started", 5, kBoth, kEngine, [](P& p) { return p.stopBGMAsync(); }, -4,
       {"D:TovaLivePusher StopBGM"}, {"StopBGM", "TovaLivePusher StopBGM Sequence Error"}, {}, {},
       0},
      {"stop when stopped", 5, kBoth, kEngine, [](P& p) { return p.stopBGMAsync(); }, 0,
       {"D:TovaLivePusher StopBGM"}, {"StopBGM"}, {"stopBGM"}, {stopped}, 3},
      {"stop when paused", 5, kBoth, kEngine, [](P& p) { return p.stopBGMAsync(); }, 0,
       {"D:TovaLivePusher StopBGM"}, {"StopBGM"}, {"resumeBGM", "stopBGM"}, {stopped}, 2},
      {"stop without engine", 5, kBoth, kNoEngine, [](P& p) { return p.stopBGMAsync(); }, -4,
       {"D:TovaLivePusher StopBGM", "E:stopBGMAsync pusher Illegality"}, {"StopBGM"}, {}, {}, 1},
      {"stop video only", 5, kVideoOnly, kEngine, [](P& p) { return p.stopBGMAsync(); }, -4,
       {"D:TovaLivePusher StopBGM", "E:stopBGMAsync Video Only"},
       {"StopBGM", "StopBGM Error - VideoOnly Mode"}, {}, {}, 1},
      {"pause refused", 5, kBoth, kEngine, [](P& p) { return p.pauseBGM(); }, -4,
       {"D:TovaLivePusher PauseBGM"}, {"PauseBGM", "PauseBGM Sequence Error"}, {}, {}, 0},
      {"pause video only", 5, kVideoOnly, kEngine, [](P& p) { return p.pauseBGM(); }, -4,
       {"D:TovaLivePusher PauseBGM", "E:pauseBGM Video Only"},
       {"PauseBGM", "PauseBGM Error - VideoOnly Mode"}, {}, {}, 1},
      {"pause without engine", 5, kBoth, kNoEngine, [](P& p) { return p.pauseBGM(); }, -4,
       {"D:TovaLivePusher PauseBGM", "E:pauseBGM pusher Illegality"}, {"PauseBGM"}, {}, {}, 1},
      {"pause", 5, kBoth, kEngine, [](P& p) { return p.pauseBGM(); }, 0,
       {"D:TovaLivePusher PauseBGM"}, {"PauseBGM"}, {"pauseBGM"}, {}, 1},
      {"resume refused", 5, kBoth, kEngine, [](P& p) { return p.resumeBGM(); }, -4,
       {"D:TovaLivePusher ResumeBGM"}, {"ResumeBGM", "ResumeBGM Sequence Error"}, {}, {}, 1},
      {"resume video only", 5, kVideoOnly, kEngine, [](P& p) { return p.resumeBGM(); }, -4,
       {"D:TovaLivePusher ResumeBGM", "E:resumeBGM Video Only"},
       {"ResumeBGM", "ResumeBGM Error - VideoOnly Mode"}, {}, {}, 2},
      {"resume without engine", 5, kBoth, kNoEngine, [](P& p) { return p.resumeBGM(); }, -4,
       {"D:TovaLivePusher ResumeBGM", "E:resumeBGM pusher Illegality"}, {"ResumeBGM"}, {}, {}, 2},
      {"resume", 5, kBoth, kEngine, [](P& p) { return p.resumeBGM(); }, 0,
       {"D:TovaLivePusher ResumeBGM"}, {"ResumeBGM"}, {"resumeBGM"}, {}, 2},
      {"loop refused", 2, kBoth, kEngine, [](P& p) { return p.setBGMLoop(true); }, -4,
       {"D:TovaLivePusher SetBGMLoop -- Loop:true"}, {"SetBGMLoop:true", "SetBGMLoop Sequence Error"},
       {}, {}},
      {"loop video only", 3, kVideoOnly, kEngine, [](P& p) { return p.setBGMLoop(true); }, -4,
       {"D:TovaLivePusher SetBGMLoop -- Loop:true", "E:setBGMLoop Video Only"},
       {"SetBGMLoop:true", "SetBGMLoop Error - VideoOnly Mode"}, {}, {}},
      {"loop without engine", 3, kBoth, kNoEngine, [](P& p) { return p.setBGMLoop(false); }, -4,
       {"D:TovaLivePusher SetBGMLoop -- Loop:false", "E:setBGMLoop pusher Illegality"},
       {"SetBGMLoop:false"}, {}, {}},
      {"loop", 3, kBoth, kEngine, [](P& p) { return p.setBGMLoop(true); }, 0,
       {"D:TovaLivePusher SetBGMLoop -- Loop:true"}, {"SetBGMLoop:true"}, {"setBGMLoop 1"},
       {"1:setBGMLoop isLoop=1"}},
      {"ears back refused", 2, kBoth, kEngine, [](P& p) { return p.setBGMEarsBack(true); }, -4,
       {"D:TovaLivePusher SetEarsBack -- EarsBack:true"},
       {"SetEarsBack:true", "SetEarsBack Sequence Error"}, {}, {}},
      {"ears back video only", 3, kVideoOnly, kEngine, [](P& p) { return p.setBGMEarsBack(true); },
       -4, {"D:TovaLivePusher SetEarsBack -- EarsBack:true", "E:setBGMEarsBack Video Only"},
       {"SetEarsBack:true", "SetEarsBack Error - VideoOny Mode"}, {}, {}},
      {"ears back without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.setBGMEarsBack(true); }, -4,
       {"D:TovaLivePusher SetEarsBack -- EarsBack:true", "E:setBGMEarsBack pusher Illegality"},
       {"SetEarsBack:true"}, {}, {}},
      {"ears back", 3, kBoth, kEngine, [](P& p) { return p.setBGMEarsBack(true); }, 0,
       {"D:TovaLivePusher SetEarsBack -- EarsBack:true"}, {"SetEarsBack:true"}, {"setEarsBack 1"},
       {"1:switchSpeakerPhone isOpen=1 useBluetooth=0 useEarPhone=0"}},
      {"denoise refused", 2, kBoth, kEngine, [](P& p) { return p.setAudioDenoise(true); }, -4,
       {"D:TovaLivePusher SetAudioDenoise -- AudioDenoise:true"},
       {"SetAudioDenoise:true", "SetAudioDenoise Sequence Error"}, {}, {}},
      {"denoise video only", 3, kVideoOnly, kEngine, [](P& p) { return p.setAudioDenoise(true); },
       -4, {"D:TovaLivePusher SetAudioDenoise -- AudioDenoise:true", "E:setAudioDenoise Video Only"},
       {"SetAudioDenoise:true", "SetAudioDenoise Error - VideoOnly Mode"}, {}, {}},
      {"denoise without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.setAudioDenoise(false); }, -4,
       {"D:TovaLivePusher SetAudioDenoise -- AudioDenoise:false",
        "E:setAudioDenoise pusher Illegality"},
       {"SetAudioDenoise:false"}, {}, {}},
      {"denoise", 3, kBoth, kEngine, [](P& p) { return p.setAudioDenoise(false); }, 0,
       {"D:TovaLivePusher SetAudioDenoise -- AudioDenoise:false"}, {"SetAudioDenoise:false"},
       {"setDenoise 0"}, {}},
  });
}

// The highest accepted voice mode is 7 and the highest reverb mode is 8; negative values and the
// next number up give -2. The voice rows pass in status 0, so that call isn't tied to a started
// pusher. A mode out of range is refused without an error line. For 2^32 + 1 the low 32 bits are
// 1, and both the log and the engine see 1.
TEST_F(PusherMediaTest, VoiceEffectModes) {
  // The returned lambda copies m, because it runs later, inside RunRows, when the parameter of the
  // outer lambda is gone.
  auto voice = [](int64_t m) { return [m](P& p) { return p.setAudioEffectVoiceChangeMode(m); }; };
  auto reverb = [](int64_t m) { return [m](P& p) { return p.setAudioEffectReverbMode(m); }; };
  RunRows({
      {"voice video only", 3, kVideoOnly, kEngine, voice(1), -4,
       {"D:TovaLivePusher setAudioEffectVoiceChangeMode:1",
        "E:setAudioEffectVoiceChangeMode Video Only"}, {}, {}, {}},
      {"voice without engine", 3, kBoth, kNoEngine, voice(1), -4,
       {"D:TovaLivePusher setAudioEffectVoiceChangeMode:1",
        "E:setAudioEffectVoiceChangeMode pusher Illegality"}, {}, {}, {}},
      {"voice 8", 0, kBoth, kEngine, voice(8), -2,
       {"D:TovaLivePusher setAudioEffectVoiceChangeMode:8"}, {}, {}, {}},
      {"voice -1", 0, kBoth, kEngine, voice(-1), -2,
       {"D:TovaLivePusher setAudioEffectVoiceChangeMode:-1"}, {}, {}, {}},
      {"voice 7 without a guard", 0, kBoth, kEngine, voice(7), 0,
       {"D:TovaLivePusher setAudioEffectVoiceChangeMode:7"}, {}, {"SetVoiceChangerPreMode 7"}, {}},
      {"reverb video only", 3, kVideoOnly, kEngine, reverb(1), -4,
       {"D:TovaLivePusher setAudioEffectReverbMode:1", "E:setAudioEffectReverbMode Video Only"},
       {}, {}, {}},
      {"reverb without engine", 3, kBoth, kNoEngine, reverb(1), -4,
       {"D:TovaLivePusher setAudioEffectReverbMode:1",
        "E:setAudioEffectReverbMode pusher Illegality"}, {}, {}, {}},
      {"reverb 9", 3, kBoth, kEngine, reverb(9), -2,
       {"D:TovaLivePusher setAudioEffectReverbMode:9"}, {}, {}, {}},
      {"reverb -3", 3, kBoth, kEngine, reverb(-3), -2,
       {"D:TovaLivePusher setAudioEffectReverbMode:-3"}, {}, {}, {}},
      {"reverb 8", 3, kBoth, kEngine, reverb(8), 0,
       {"D:TovaLivePusher setAudioEffectReverbMode:8"}, {}, {"SetVoiceReverbPreMode 8"}, {}},
      // Compared as 32-bit values.
      {"reverb 2^32 + 1", 3, kBoth, kEngine, reverb((int64_t{1} << 32) + 1), 0,
       {"D:TovaLivePusher setAudioEffectReverbMode:1"}, {}, {"SetVoiceReverbPreMode 1"}, {}},
  });
  Make(3);
  // A nonzero answer from the engine is passed to the caller as it is.
  engine_->script().voice_result = -1;
  EXPECT_EQ(pusher_->setAudioEffectReverbMode(2), -1);  // the engine's answer
}

// Volumes run from 0 to 100 and the engine gets a level from 0 to 10. The two setters check in
// different orders: with video only and no engine, the music volume names the missing engine,
// while the capture volume names the mode. A refused status gives -4 with no "Sequence Error"
// line.
TEST_F(PusherMediaTest, VolumesCallTheEngineOnlyWhenTheLevelChanges) {
  RunRows({
      {"bgm 101", 3, kBoth, kEngine, [](P& p) { return p.setBGMVolume(101); }, -2,
       {"D:TovaLivePusher SetBGMVolume:101"}, {"SetBGMVolume:101"}, {}, {}},
      {"bgm -1", 3, kBoth, kEngine, [](P& p) { return p.setBGMVolume(-1); }, -2,
       {"D:TovaLivePusher SetBGMVolume:-1"}, {"SetBGMVolume:-1"}, {}, {}},
      {"bgm refused", 2, kBoth, kEngine, [](P& p) { return p.setBGMVolume(10); }, -4,
       {"D:TovaLivePusher SetBGMVolume:10"}, {"SetBGMVolume:10"}, {}, {}},
      {"bgm without engine", 3, kVideoOnly, kNoEngine, [](P& p) { return p.setBGMVolume(10); },
       -4, {"D:TovaLivePusher SetBGMVolume:10", "E:setBGMVolume pusher Illegality"},
       {"SetBGMVolume:10"}, {}, {}},
      {"bgm video only", 3, kVideoOnly, kEngine, [](P& p) { return p.setBGMVolume(10); }, -4,
       {"D:TovaLivePusher SetBGMVolume:10", "E:setBGMVolume Video Only"}, {"SetBGMVolume:10"},
       {}, {}},
      {"bgm 0", 3, kBoth, kEngine, [](P& p) { return p.setBGMVolume(0); }, 0,
       {"D:TovaLivePusher SetBGMVolume:0"}, {"SetBGMVolume:0"}, {"SetBackgroundMusicVolume 0"},
       {}},
      {"capture 101", 3, kBoth, kEngine, [](P& p) { return p.setCaptureVolume(101); }, -2,
       {"D:TovaLivePusher SetCaptureVolume:101"}, {"SetCaptureVolume:101"}, {}, {}},
      {"capture video only", 3, kVideoOnly, kNoEngine, [](P& p) { return p.setCaptureVolume(10); },
       -4, {"D:TovaLivePusher SetCaptureVolume:10", "E:setCaptureVolume Video Only"},
       {"SetCaptureVolume:10"}, {}, {}},
      {"capture without engine", 3, kBoth, kNoEngine,
       [](P& p) { return p.setCaptureVolume(10); }, -4,
       {"D:TovaLivePusher SetCaptureVolume:10", "E:setCaptureVolume pusher Illegality"},
       {"SetCaptureVolume:10"}, {}, {}},
  });
  // The steps below share this one pusher, since whether the engine is called depends on the level
  // left by the step before. Both volumes start at 50, which is level 5.
  Make(3);
  TovaLivePusherTestPeer peer(pusher_.get());
  struct Step {
    int volume;
    Lines calls;
  };
  // The level is the volume divided by 10 without the remainder, but at least 1 for a volume above
  // 0. So 59 stays at level 5 and makes no call, 60 gives 6, 0 gives 0, 3 is lifted to 1, 9 and 10
  // are still 1, and 100 gives 10.
  for (const Step& s : std::vector<Step>{{59, {}}, {60, {"SetCaptureAudioVolume 6"}},
                                         {0, {"SetCaptureAudioVolume 0"}},
                                         {3, {"SetCaptureAudioVolume 1"}}, {9, {}}, {10, {}},
                                         {100, {"SetCaptureAudioVolume 10"}}}) {
    SCOPED_TRACE(s.volume);
    Clear();
    EXPECT_EQ(pusher_->setCaptureVolume(s.volume), 0);
    EXPECT_EQ(EngineCalls(), s.calls);
    // The exact volume is stored even when the level, and with it the engine, stays the same:
    // after 59 the pusher holds 59, not 50.
    EXPECT_EQ(peer.captureVolume(), s.volume);
  }
  // The music volume follows the same rule from its own start at 50: 55 is still level 5, 0 gives
  // 0 and 3 gives 1.
  for (const Step& s : std::vector<Step>{{55, {}}, {0, {"SetBackgroundMusicVolume 0"}},
                                         {3, {"SetBackgroundMusicVolume 1"}}}) {
    SCOPED_TRACE(s.volume);
    Clear();
    EXPECT_EQ(pusher_->setBGMVolume(s.volume), 0);
    EXPECT_EQ(EngineCalls(), s.calls);
    EXPECT_EQ(peer.bgmVolume(), s.volume);
  }
}

// Keeps the last sample and a count for the tests to check. Its callback runs while allocations
// are being counted, so it must not allocate; it copies plain values and doesn't copy the audio
// itself.
class RecordingAudioSamples : public TovaLivePusherAudioSampleDelegate {
 public:
  void onAudioSampleCallback(TovaLivePusher* pusher,
                             const TovaLivePusherAudioDataSample& sample) override {
    last_pusher = pusher;
    last = sample;
    // The address arrives as an integer and is turned back into a pointer. The byte is read during
    // the callback, which proves that the address is usable then; the sample kept in last holds
    // only the address, not the data.
    first_byte = *reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(sample.dataPtr));
    ++count;
  }
  TovaLivePusher* last_pusher = nullptr;
  TovaLivePusherAudioDataSample last;
  uint8_t first_byte = 0;
  int count = 0;
};

// Calls the observer function the way an engine would, with the context registered for this
// pusher. The counter runs around the observer call alone, because the gtest checks and the set-up
// may allocate.
TEST_F(PusherMediaTest, AudioSamplesReachTheDelegateWithoutAllocation) {
  Make(3);
  auto delegate = std::make_shared<RecordingAudioSamples>();
  pusher_->setAudioSampleDelegate(delegate);
  ASSERT_TRUE(engine_->audio_observer());
  ASSERT_EQ(engine_->audio_observer_context(), api::CallContext(pusher_.get()));
  int16_t block[480] = {};
  // The delegate reads the first byte of this 16-bit value, which is 0x2a where the low byte is
  // stored first.
  block[0] = 0x2a;
  api_testing::AllocationCounter::Start();
  // 480 samples of 2 bytes on 1 channel match the block of 960 bytes, and at 48000 samples per
  // second they last 10 ms.
  engine_->audio_observer()(block, 480, 2, 1, 48000, engine_->audio_observer_context());
  EXPECT_EQ(api_testing::AllocationCounter::Stop(), 0);
  EXPECT_EQ(delegate->count, 1);
  EXPECT_EQ(delegate->last_pusher, pusher_.get());
  EXPECT_EQ(delegate->last.dataPtr, reinterpret_cast<intptr_t>(block));
  EXPECT_EQ(delegate->last.numOfSamples, 480);
  EXPECT_EQ(delegate->last.bytesPerSample, 2);
  EXPECT_EQ(delegate->last.numOfChannels, 1);
  EXPECT_EQ(delegate->last.samplesPerSec, 48000);
  EXPECT_EQ(delegate->first_byte, 0x2a);

  // Without a delegate nothing happens and nothing is allocated.
  delegate.reset();
  // Three ways of having nobody to call are covered from here: the test has let go of its delegate
  // without telling the pusher, the delegate is set to nullptr, and the context itself is null.
  api_testing::AllocationCounter::Start();
  engine_->audio_observer()(block, 480, 2, 1, 48000, engine_->audio_observer_context());
  EXPECT_EQ(api_testing::AllocationCounter::Stop(), 0);
  pusher_->setAudioSampleDelegate(nullptr);
  api_testing::AllocationCounter::Start();
  engine_->audio_observer()(block, 480, 2, 1, 48000, engine_->audio_observer_context());
  engine_->audio_observer()(block, 480, 2, 1, 48000, nullptr);
  EXPECT_EQ(api_testing::AllocationCounter::Stop(), 0);
}

// An engine held past its pusher calls with the context it was given; a
// pusher made later never receives that call, also one that the allocator
// puts where the gone pusher was.
TEST_F(PusherMediaTest, AStaleEngineNeverReachesAPusherMadeLater) {
  Make(3);
  auto gone_delegate = std::make_shared<RecordingAudioSamples>();
  pusher_->setAudioSampleDelegate(gone_delegate);
  // The function and its context are saved before destory, since the engine that holds them goes
  // away with it. They play the part of an engine that still calls afterwards.
  const api::AudioDataObserverFunc observer = engine_->audio_observer();
  void* const stale = engine_->audio_observer_context();
  ASSERT_TRUE(observer);
  ASSERT_TRUE(stale);
  // Kept as an address to look up and compare. The object behind it is gone after the reset and
  // must not be used through this pointer.
  const TovaLivePusher* gone = pusher_.get();
  // Asks the counting allocator to put a later object of this size at the old address. Left to
  // chance, the new pusher might land elsewhere, and the test would pass without having tried the
  // hard case; the two assertions below confirm that the address was reused.
  api_testing::AllocationCounter::ReuseAddress(gone, sizeof(TovaLivePusher));
  pusher_->destory();
  pusher_.reset();
  // Once the pusher is gone, its address no longer has a context.
  EXPECT_EQ(api::CallContext(gone), nullptr);

  auto later = TovaLivePusher::initWithConfig(config_);
  ASSERT_TRUE(later);
  ASSERT_TRUE(api_testing::AllocationCounter::Reused());
  ASSERT_EQ(later.get(), gone);
  auto delegate = std::make_shared<RecordingAudioSamples>();
  later->setAudioSampleDelegate(delegate);
  // Same address, different context: this is what tells the two pushers apart, so a context must
  // not be the bare object address.
  EXPECT_NE(api::CallContext(later.get()), stale);
  int16_t block[480] = {};
  // The late call is dropped. Neither the new pusher's delegate nor the old one, which the test
  // still keeps alive, receives a sample.
  observer(block, 480, 2, 1, 48000, stale);
  EXPECT_EQ(delegate->count, 0);
  EXPECT_EQ(gone_delegate->count, 0);
  // The later pusher's own context still reaches it.
  observer(block, 480, 2, 1, 48000, api::CallContext(later.get()));
  EXPECT_EQ(delegate->count, 1);
  later->destory();
}

// The order of the calls matters: the event context is reset first, the music is stopped while the
// engine still exists, and the engine is destroyed last. The first half tears down through
// destory, which also sends the same report as a normal stop.
TEST_F(PusherMediaTest, TeardownStopsTheMusicWithTheEngineItHolds) {
  Make(5, kBoth, true, 1);
  pusher_->destory();
  EXPECT_EQ(EngineCalls(), (Lines{"ResetEventNotifyContext", "stopBGM", "~Engine"}));
  EXPECT_EQ(Reports(), (Lines{"1:playBGM bgmVolumw=50 captureVolume=50 isOpen=false"}));
  // Paused music is resumed first, then stopped.
  Make(5, kBoth, true, 2);
  // Releases the only reference without calling destory, so the destructor has to do the same
  // teardown by itself.
  pusher_.reset();
  EXPECT_EQ(EngineCalls(), (Lines{"ResetEventNotifyContext", "resumeBGM", "stopBGM", "~Engine"}));
}

}  // namespace
