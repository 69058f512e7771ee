// Preview and push control against the recording engine fake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/recording_delegates.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "platform/dispatch/dispatch.h"
#include "platform/view/gl_layer.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;
using api_testing::ReportText;
using Lines = std::vector<std::string>;

// Drives the pusher's preview and push control against a recording engine and compares what comes
// out: the result, engine calls, log lines, debug lines, reports and status. The fixture sets the
// status directly instead of waiting for engine events, and empties the recorders so that a check
// sees only the step under test. A table covers refusals and plain successes; the other tests
// cover step order, URL rules, fall-back, tear-down and the masking of URLs. Push ids differ from
// run to run, so WithoutIds turns any UUID into "<id>" before lines are compared.
std::string WithoutIds(const std::string& line) {
  static const std::regex id("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  return std::regex_replace(line, id, "<id>");
}

// Holds one pusher made from config_, with recorders for the engine, the diagnostics and the log.
// The config is shared with the pusher, so a test can change it during a run and the next call
// sees the change.
class PusherControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This flag and the reserved host are process-wide, which is why TearDown puts both back.
    TovaLivePusher::setDebugViewFlag(true);
    TovaLivePusher::setReservedPushHost(std::string("reserved.example"));
    pusher_ = TovaLivePusher::initWithConfig(config_);
    ASSERT_TRUE(pusher_);
    // A raw pointer to the engine of the pusher just made. A test that makes a new pusher and
    // needs its engine has to fetch it again.
    engine_ = env_.engine();
    // Drops what the construction recorded, so that tests start from empty lists.
    Clear();
  }
  void TearDown() override {
    TovaLivePusher::setDebugViewFlag(false);
    TovaLivePusher::setReservedPushHost(std::nullopt);
  }
  // Empties the log, the engine calls, the debug lines and the reports. The push ids and the
  // engine script are kept, so a count of push ids runs over the whole test.
  void Clear() {
    log_.Clear();
    env_.log.Clear();
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    env_.diagnostics.debug_lines.clear();
    env_.diagnostics.reports.clear();
  }
  // Uses the same method the pusher uses to move its status, so the monitor's rules apply to the
  // next call just as they would after an engine event.
  void SetStatus(int64_t s) { pusher_->pusherTypeChangedWithStatus(s); }
  int64_t Status() { return pusher_->getLiveStatus(); }
  // Lines carry their severity in front, "D:" for debug and "E:" for error, so a comparison also
  // checks the level a message was logged at.
  Lines PusherLines() {
    Lines out;
    for (const auto& l : log_.TaggedWithSeverity("TovaLivePusher")) out.push_back(WithoutIds(l));
    return out;
  }
  Lines DebugLines() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    return env_.diagnostics.debug_lines;
  }
  // Gives "StopPush" for a call without arguments and "Restart sync 900" for one with them, in the
  // order the engine received them.
  Lines EngineCalls() {
    Lines out;
    for (const auto& c : env_.log.Calls()) out.push_back(c.args.empty() ? c.name : c.name + " " + c.args);
    return out;
  }
  // Each line is the group, the event name and the parameters, as in "1:startPreview sync=1". For
  // costTime only the name is kept.
  Lines Reports() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    Lines out;
    for (const auto& [group, params] : env_.diagnostics.reports)
      out.push_back(ReportText(group, params, {"costTime"}));  // costTime is wall-clock
    return out;
  }
  // Takes the engine away while the status stays as set.
  void DropEngine() {
    pusher_->destory();
    Clear();
  }

  // Declared ahead of pusher_, so it is destroyed after it: a pusher that goes away with the
  // fixture still records its tear-down calls here.
  FakeEnvironment env_;
  LogCapture log_;
  std::shared_ptr<TovaLivePushConfig> config_ = std::make_shared<TovaLivePushConfig>();
  std::shared_ptr<TovaLivePusher> pusher_;
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
  std::shared_ptr<plat::View> view_ = plat::View::Create(plat::MakeRect(0, 0, 544, 960));
};

const char kUrl[] = "rtmp://h/app/stream1";

// Runs each operation once per row on a pusher of its own. The lists are compared whole, so an
// empty list in a row claims that nothing of that kind happened, which is how the refused rows
// show that the engine was not reached.
TEST_F(PusherControlTest, GuardResultsAndLines) {
  struct Row {
    const char* label;
    // The status set before the operation. It decides whether the monitor admits the call.
    int64_t status;
    // Separates the two causes of -4: here the status would allow the call, but the engine is
    // gone, so the error line names the pusher and not the sequence.
    bool no_engine;
    // Gets the fixture's 544x960 view, which the preview rows pass on and the others ignore.
    std::function<int(TovaLivePusher&, const std::shared_ptr<plat::View>&)> op;
    int result;
    Lines logs;
    Lines debug;
    Lines engine;
    Lines reports;
    // Equal to status in the refused rows: a refusal must not move it. An admitted push start from
    // 3, for example, ends at 4.
    int64_t status_after;
  };
  using P = TovaLivePusher;
  using V = const std::shared_ptr<plat::View>&;
  // The results 7, 3, 4, 5 and 6 of the admitted rows are the scripted engine results, so these
  // rows show that the engine's own value reaches the caller. "stop push" goes from status 5 to 6
  // and reports 123 for the 123456 bytes in the script.
  const std::vector<Row> rows = {
      {"preview without view", 1, false, [](P& p, V) { return p.startPreview(nullptr); }, -2,
       {"D:TovaLivePusher startPreview Sync", "E:Preview View Illegality"},
       {"StartPreview Sync", "StartPreview View Illegality"}, {}, {}, 1},
      {"preview refused", 5, false, [](P& p, V v) { return p.startPreview(v); }, -4,
       {"D:TovaLivePusher startPreview Sync", "E:StartPreview Sequence Error"},
       {"StartPreview Sync", "StartPreview Sequence Error"}, {}, {}, 5},
      {"preview without engine", 1, true, [](P& p, V v) { return p.startPreview(v); }, -4,
       {"D:TovaLivePusher startPreview Sync", "E:start preview Pusher Illegality"},
       {"StartPreview Sync"}, {}, {}, 1},
      {"preview", 1, false, [](P& p, V v) { return p.startPreview(v); }, 0,
       {"D:TovaLivePusher startPreview Sync", "D:Preview view frame: {{0, 0}, {544, 960}}",
        "D:pauseimage &  networkImage  is nil"},
       {"StartPreview Sync"}, {"StartPreview view 544x960 sync"}, {"1:startPreview sync=1"}, 2},
      {"preview async", 3, false, [](P& p, V v) { return p.startPreviewAsync(v); }, 0,
       {"D:TovaLivePusher startPreview Async", "D:Preview view frame: {{0, 0}, {544, 960}}",
        "D:pauseimage &  networkImage  is nil"},
       {"StartPreview Async"}, {"StartPreview view 544x960 async"}, {"1:startPreview sync=0"}, 2},
      {"stop preview refused", 5, false, [](P& p, V) { return p.stopPreview(); }, -4,
       {"D:TovaLivePusher stopPreview"}, {"StopPreview", "StopPreview Sequence Error"}, {}, {}, 5},
      {"stop preview without engine", 3, true, [](P& p, V) { return p.stopPreview(); }, -4,
       {"D:TovaLivePusher stopPreview", "E:stop preview Pusher Illegality"}, {"StopPreview"}, {},
       {}, 3},
      {"stop preview", 3, false, [](P& p, V) { return p.stopPreview(); }, 7,
       {"D:TovaLivePusher stopPreview"}, {"StopPreview"}, {"StopPreview"}, {"1:stopPreview"}, 3},
      {"push without engine", 3, true, [](P& p, V) { return p.startPushWithURL(kUrl); }, -4,
       {"D:TovaLivePusher startPush Sync", "D:StartPush :Sync url:rtmp://h/app/str***",
        "E:startPushWithURL pusher Illegality"},
       {"StartPush :Sync url:rtmp://h/app/str***"}, {}, {}, 3},
      {"push async", 3, false, [](P& p, V) { return p.startPushWithURLAsync(kUrl); }, 0,
       {"D:TovaLivePusher startPush Async", "D:StartPush :Async url:rtmp://h/app/str***",
        "D:StartPush with pushId :<id> "},
       {"StartPush :Async url:rtmp://h/app/str***"},
       {"StartPush rtmp://h/app/stream1 async", "SetHeadSet 0"},
       {"1:startPush"}, 4},
      {"stop push refused", 3, false, [](P& p, V) { return p.stopPush(); }, -4,
       {"D:TovaLivePusher stopPush", "E:StopPush Sequence Error"},
       {"StopPush", "StopPush Sequence Error"}, {}, {}, 3},
      {"stop push without engine", 5, true, [](P& p, V) { return p.stopPush(); }, -4,
       {"D:TovaLivePusher stopPush", "E:stopPush pusher Illegality"}, {"StopPush"}, {}, {}, 5},
      {"stop push", 5, false, [](P& p, V) { return p.stopPush(); }, 0,
       {"D:TovaLivePusher stopPush"}, {"StopPush"}, {"StopPush"},
       {"1:stopPush totalTime=789 totalUploadSize=123"}, 6},
      {"reconnect refused", 3, false,
       [](P& p, V) { return p.reconnectPushAsync("rtmp://h/app/other"); }, -4,
       {"D:TovaLivePusher Reconnect Async", "E:ReconnectPush Sequence Error"},
       {"ReconnectPush", "ReconnectPush Sequence Error"}, {}, {}, 3},
      {"reconnect without engine", 11, true,
       [](P& p, V) { return p.reconnectPushAsync("rtmp://h/app/other"); }, -4,
       {"D:TovaLivePusher Reconnect Async", "E:reconnectPushAsync pusher Illegality"},
       {"ReconnectPush"}, {}, {}, 11},
      {"reconnect", 8, false, [](P& p, V) { return p.reconnectPushAsync("rtmp://h/app/other"); },
       3, {"D:TovaLivePusher Reconnect Async"}, {"ReconnectPush"},
       {"ReconnectPush rtmp://h/app/other async"}, {"1:reconnect"}, 10},
      {"restart refused", 3, false, [](P& p, V) { return p.restartPush(); }, -4,
       {"D:TovaLivePusher RestartPush Sync", "D:RestartPush Sync"},
       {"RestartPush Sync", "RestartPush Sequence Error"}, {}, {}, 3},
      {"restart without engine", 5, true, [](P& p, V) { return p.restartPushAsync(); }, -4,
       {"D:TovaLivePusher RestartPush Async", "D:RestartPush Async",
        "E:restartPushWithSync pusher Illegality"},
       {"RestartPush Async"}, {}, {}, 5},
      {"restart", 11, false, [](P& p, V) { return p.restartPush(); }, 4,
       {"D:TovaLivePusher RestartPush Sync", "D:RestartPush Sync",
        "D:restartPush with pushId :<id> ", "D:pauseimage &  networkImage  is nil"},
       {"RestartPush Sync"}, {"Restart sync 900"}, {"1:restartPush sync=1", "1:startPush"}, 10},
      {"pause refused", 1, false, [](P& p, V) { return p.pause(); }, -4,
       {"D:TovaLivePusher Pause"}, {"Pause", "Pause Sequence Error"}, {}, {}, 1},
      {"pause without engine", 5, true, [](P& p, V) { return p.pause(); }, -4,
       {"D:TovaLivePusher Pause", "E:pause pusher Illegality"}, {"Pause"}, {}, {}, 5},
      {"pause", 5, false, [](P& p, V) { return p.pause(); }, 5, {"D:TovaLivePusher Pause"},
       {"Pause"}, {"Pause"}, {"1:pause totalTime=789 totalUploadSize=123"}, 7},
      {"resume refused", 5, false, [](P& p, V) { return p.resume(); }, -4,
       {"D:TovaLivePusher Resume Sync"}, {"Resume Sync", "Resume Sequence Error"}, {}, {}, 5},
      {"resume without engine", 8, true, [](P& p, V) { return p.resumeAsync(); }, -4,
       {"D:TovaLivePusher Resume Async", "E:resumeWithSync pusher Illegality"}, {"Resume Async"},
       {}, {}, 8},
      {"resume", 8, false, [](P& p, V) { return p.resumeAsync(); }, 6,
       {"D:TovaLivePusher Resume Async"}, {"Resume Async"}, {"Resume async"},
       {"1:resume costTime totalTime=789 totalUploadSize=123"}, 9},
      {"sei refused", 3, false, [](P& p, V) { return p.sendMessage("hi", 1, 0, false); }, -4,
       {"D:TovaLivePusher sendMessage:hi "}, {"TovaLivePusher sendMessage:hi "}, {}, {}, 3},
      {"sei without engine", 5, true, [](P& p, V) { return p.sendMessage("hi", 1, 0, false); },
       -4, {"D:TovaLivePusher sendMessage:hi ", "E:pusher Illegality"},
       {"TovaLivePusher sendMessage:hi "}, {}, {}, 5},
      {"sei nil", 5, false,
       [](P& p, V) { return p.sendMessageInternal(std::nullopt, 1, 0, false, false); }, -2,
       {"D:TovaLivePusher sendMessage:(null) ", "E:sendMessageInternal msg error"},
       {"TovaLivePusher sendMessage:(null) "}, {}, {}, 5},
      {"sei", 5, false, [](P& p, V) { return p.sendMessage("hi", 3, 20, true); }, 0,
       {"D:TovaLivePusher sendMessage:hi "}, {"TovaLivePusher sendMessage:hi "},
       {"AddSeiInfo 2 3 20 1 0"}, {}, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Reset and filled in before the row's pusher is made, so that nothing carries over from the
    // row before.
    env_.script = {};
    // The values differ from each other and from the pusher's own codes, so a result cannot be
    // mistaken for that of another call.
    env_.script.stop_preview_result = 7;
    env_.script.reconnect_result = 3;
    env_.script.restart_result = 4;
    env_.script.pause_result = 5;
    env_.script.resume_result = 6;
    // The upload totals of the reports come from the engine's record (bytes
    // reported in thousands).
    env_.script.live_info.emplace();
    env_.script.live_info->totalSizeOfUploadedPackets = 123456;
    env_.script.live_info->totalTimeOfUploading = 789;
    // The assignment also lets go of the previous row's pusher, whose tear-down is recorded; the
    // Clear below removes those lines.
    pusher_ = TovaLivePusher::initWithConfig(config_);
    ASSERT_TRUE(pusher_);
    // Must come before SetStatus, because destory leaves the status at 0 and would undo the one
    // the row asks for.
    if (row.no_engine) pusher_->destory();
    SetStatus(row.status);
    Clear();
    EXPECT_EQ(row.op(*pusher_, view_), row.result);
    EXPECT_EQ(PusherLines(), row.logs);
    EXPECT_EQ(DebugLines(), row.debug);
    EXPECT_EQ(EngineCalls(), row.engine);
    EXPECT_EQ(Reports(), row.reports);
    EXPECT_EQ(Status(), row.status_after);
  }
}

TEST_F(PusherControlTest, PreviewPlacesTheDisplayViewAndGivesTheEngineItsDrawable) {
  // The origin is not (0, 0), so the test can tell the view's bounds from its frame: a display
  // placed by frame would sit at (10, 20).
  auto view = plat::View::Create(plat::MakeRect(10, 20, 360, 640));
  ASSERT_EQ(pusher_->startPreview(view), 0);
  TovaLivePusherTestPeer peer(pusher_.get());
  auto display = peer.displayView();
  ASSERT_TRUE(display);
  EXPECT_EQ(display->superview(), view);
  // The last subview is the front one, so the display lies above whatever else the view holds.
  EXPECT_EQ(view->subviews().back(), display);
  EXPECT_EQ(display->frame(), plat::MakeRect(0, 0, 360, 640));
  EXPECT_EQ(display->backgroundColor(), plat::Color{});
  ASSERT_TRUE(display->layer().glLayer);
  // The engine must draw into the very object the display's layer holds, not into another one of
  // the same size.
  EXPECT_EQ(engine_->last_view(), display->layer().glLayer.get());
  EXPECT_EQ(display->layer().glLayer->drawable_width(), 360);
  EXPECT_EQ(display->layer().glLayer->drawable_height(), 640);
}

TEST_F(PusherControlTest, PushStartStepOrder) {
  TovaLivePusherTestPeer peer(pusher_.get());
  // The probe runs as a call is recorded and its text is kept with the call. Here that is the
  // status at that moment, which shows whether the status moved before or after the engine was
  // called.
  env_.log.SetProbe([this] { return std::to_string(Status()); });

  // From status 1: a viewless preview first, then status 4 and the push.
  ASSERT_EQ(Status(), 1);
  EXPECT_EQ(pusher_->startPushWithURL(kUrl), 0);
  auto calls = env_.log.Calls();
  // The viewless preview, the push and the headset setting.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name + " " + calls[0].args + " @" + calls[0].probe,
            "StartPreview null 0x0 sync @1");
  EXPECT_EQ(calls[2].name + " " + calls[2].args, "SetHeadSet 0");
  // "@4" shows that the push-starting status was in place before the engine was asked, while the
  // preview above still ran in status 1.
  EXPECT_EQ(calls[1].name + " " + calls[1].args + " @" + calls[1].probe,
            "StartPush rtmp://h/app/stream1 sync @4");
  EXPECT_TRUE(peer.isSetNullPreview());
  EXPECT_FALSE(peer.startPushReportResult());
  EXPECT_FALSE(peer.isRestart());
  // This URL carries no auth_key, so it has no expiry, and -1 marks that.
  EXPECT_EQ(peer.pushURLAuthDuration(), -1);
  EXPECT_EQ(peer.lynxDownRtmpURL(), "");
  EXPECT_EQ(pusher_->getPushURL(), kUrl);
  // One start sets one push id.
  ASSERT_EQ(env_.diagnostics.push_ids.size(), 1u);
  EXPECT_EQ(PusherLines().back(), "D:StartPush with pushId :<id> ");
  EXPECT_NE(PusherLines().back().find(WithoutIds(env_.diagnostics.push_ids[0])), std::string::npos);

  // The preview begun without a view is stopped before the push.
  SetStatus(5);
  Clear();
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"StopPreview", "StopPush"}));
  EXPECT_FALSE(peer.isSetNullPreview());
  Clear();
  // The first stop cleared the viewless-preview flag, so this second one sends StopPush alone.
  SetStatus(5);
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"StopPush"}));

  // From status 3 no preview; the engine's -5 comes back without a report.
  SetStatus(3);
  Clear();
  env_.script.start_push_result = -5;
  // The engine already exists, so its own script is changed as well as the environment's.
  engine_->script().start_push_result = -5;
  EXPECT_EQ(pusher_->startPushWithURL(kUrl), -5);
  EXPECT_EQ(EngineCalls(), (Lines{"StartPush rtmp://h/app/stream1 sync", "SetHeadSet 0"}));
  EXPECT_EQ(Reports(), Lines{});
  // The status was moved before the engine answered, and the -5 does not move it back.
  EXPECT_EQ(Status(), 4);
  // Not refused while pushing either.
  SetStatus(5);
  engine_->script().start_push_result = 0;
  EXPECT_EQ(pusher_->startPushWithURL(kUrl), 0);
}

TEST_F(PusherControlTest, EngineResumeComesBeforeTheAudioOrVideoOnlyRefusal) {
  config_->setAudioOnly(true);
  // A pusher of its own, made after the config became audio-only.
  pusher_ = TovaLivePusher::initWithConfig(config_);
  ASSERT_TRUE(pusher_);
  engine_ = env_.engine();
  TovaLivePusherTestPeer peer(pusher_.get());
  // Puts the pusher in the state of having come back to the foreground while a stop was pending;
  // the peer sets the flag directly.
  peer.setBackgroundWithStopPush(true);
  SetStatus(3);
  Clear();
  EXPECT_EQ(pusher_->startPushWithURL("bolt://h/app/s"), -5);
  // The resume is recorded although the result is -5, which fixes the order of the two steps in
  // the push start.
  EXPECT_EQ(EngineCalls(), (Lines{"Resume async"}));
  EXPECT_EQ(PusherLines(),
            (Lines{"D:TovaLivePusher startPush Sync", "D:StartPush :Sync url:bolt://h/app/***"}));
  EXPECT_EQ(Reports(), Lines{});
  EXPECT_EQ(Status(), 3);
  // The resume it held off is posted: the flag is consumed.
  EXPECT_FALSE(peer.isBackgroundWithStopPush());
  // The refusal comes before the URL is stored, so there is nothing to return.
  EXPECT_EQ(pusher_->getPushURL(), "");

  // The same without the background flag: nothing at all but the entry lines.
  peer.setBackgroundWithStopPush(false);
  Clear();
  EXPECT_EQ(pusher_->startPushWithURL("bolt://h/app/s"), -5);
  EXPECT_EQ(EngineCalls(), Lines{});
  // An RTMP URL is not affected by audio-only.
  EXPECT_EQ(pusher_->startPushWithURL(kUrl), 0);
}

TEST_F(PusherControlTest, UrlChecks) {
  struct Case {
    std::optional<std::string> url;
    int result;
  };
  // No URL, an empty one, a foreign scheme, a scheme in upper case, and the /push/ path of the
  // host that SetUp reserved.
  const std::vector<Case> refused = {
      {std::nullopt, -2},
      {"", -2},
      {"http://h/app/s", -2},
      {"RTMP://h/app/s", -2},
      {"bolt://reserved.example/push/s", -2},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.url.value_or("(nil)"));
    SetStatus(3);
    Clear();
    // The public form takes a plain string and could not pass the missing URL, so the inner method
    // is called directly.
    EXPECT_EQ(pusher_->startPushWithURLSync(c.url, true), c.result);
    const Lines logs = PusherLines();
    // Exactly the entry line and the error: the refusal comes before a push id is made and before
    // anything else is logged.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], "E:startPushWithURL PushURL Illegality");
    ASSERT_EQ(DebugLines().size(), 2u);
    EXPECT_EQ(DebugLines()[1], "StartPush URL Illegality");
    EXPECT_EQ(EngineCalls(), Lines{});
    EXPECT_EQ(Status(), 3);
  }
  TovaLivePusherTestPeer peer(pusher_.get());
  // Other paths of the reserved host, and other hosts, pass.
  EXPECT_TRUE(pusher_->checkValidatePushUrl(std::string("bolt://reserved.example/pull/s")));
  EXPECT_TRUE(pusher_->checkValidatePushUrl(std::string("bolt://other.example/push/s")));
  EXPECT_TRUE(pusher_->checkValidatePushUrl(std::string("rtmps://h/app/s")));
  EXPECT_FALSE(pusher_->checkValidatePushUrl(std::nullopt));
  // The host from the environment when none is set.
  TovaLivePusher::setReservedPushHost(std::nullopt);
  // Removes a value that the shell running the tests might have set.
  unsetenv("LUMEN_BOLT_PUSH_HOST");
  EXPECT_TRUE(pusher_->checkValidatePushUrl(std::string("bolt://reserved.example/push/s")));
  setenv("LUMEN_BOLT_PUSH_HOST", "env.example", 1);
  EXPECT_FALSE(pusher_->checkValidatePushUrl(std::string("bolt://env.example/push/s")));
  // The environment belongs to the whole process, so the variable is removed again for later
  // tests.
  unsetenv("LUMEN_BOLT_PUSH_HOST");

  // A real-time URL keeps its RTMP twin for the fall-back.
  SetStatus(3);
  EXPECT_EQ(pusher_->startPushWithURL("bolt://h:8000/app/s?k=v"), 0);
  // Only the scheme changes; port, path and query are carried over.
  EXPECT_EQ(peer.lynxDownRtmpURL(), "rtmp://h:8000/app/s?k=v");
  EXPECT_EQ(pusher_->startPushWithURL(kUrl), 0);
  // An RTMP push empties the twin, so the one from the bolt push before it cannot be used for a
  // fall-back.
  EXPECT_EQ(peer.lynxDownRtmpURL(), "");

  // Audio- or video-only refuses only the real-time scheme.
  EXPECT_TRUE(pusher_->checkCouldPushAudioOrVideoOnly(std::nullopt));
  config_->setVideoOnly(true);
  EXPECT_FALSE(pusher_->checkCouldPushAudioOrVideoOnly(std::string("bolt://h/a/s")));
  EXPECT_TRUE(pusher_->checkCouldPushAudioOrVideoOnly(std::string("boltx://h/a/s")));
  EXPECT_TRUE(pusher_->checkCouldPushAudioOrVideoOnly(std::string(kUrl)));
  config_->setVideoOnly(false);
}

TEST_F(PusherControlTest, SeiLengthAndStatus) {
  SetStatus(5);
  // Exactly at the limit; the next check goes one over it.
  EXPECT_EQ(pusher_->sendMessage(std::string(4000, 'a'), 1, 0, false), 0);
  EXPECT_EQ(engine_->last_sei(), std::string(4000, 'a'));
  EXPECT_EQ(pusher_->sendMessage(std::string(4001, 'a'), 1, 0, false), -2);
  EXPECT_EQ(PusherLines().back(), "E:msg string length range : 0 - 4000 byte");
  // Counted in UTF-16 units: 2000 two-byte characters are 2000 units.
  Clear();
  std::string wide;
  // This character takes two bytes in UTF-8 but one UTF-16 unit, so the loop builds 8000 bytes
  // that count as 4000 and still pass.
  for (int i = 0; i < 4000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(pusher_->sendMessage(wide, 1, 0, false), 0);
  // The engine is told the size in bytes, 8000, followed by the repeat count, the delay and the
  // two flags.
  EXPECT_EQ(EngineCalls(), (Lines{"AddSeiInfo 8000 1 0 0 0"}));
  SetStatus(3);
  EXPECT_EQ(pusher_->sendMessage("x", 1, 0, false), -4);
}

TEST_F(PusherControlTest, ReconnectAndRestartState) {
  TovaLivePusherTestPeer peer(pusher_.get());
  SetStatus(3);
  // Stores the URL that the reconnect without an argument has to find.
  ASSERT_EQ(pusher_->startPushWithURL("bolt://h/app/s1"), 0);
  SetStatus(5);
  Clear();
  // Without an argument the stored URL is used; the reconnect-success
  // countdown is cancelled.
  pusher_->sendReconnectInfoDelegate();
  EXPECT_FALSE(peer.needSendReconnectStart());
  EXPECT_EQ(pusher_->reconnectPushAsync(), 0);
  EXPECT_EQ(EngineCalls(), (Lines{"ReconnectPush bolt://h/app/s1 async"}));
  // The earlier notice had cleared this flag. It is true again and the timer is gone, so a later
  // loss of connection can be announced anew.
  EXPECT_TRUE(peer.needSendReconnectStart());
  EXPECT_FALSE(peer.hasCountDownTimer());
  // A different URL is adopted without the URL check.
  SetStatus(5);
  EXPECT_EQ(pusher_->reconnectPushAsync("ftp://h/app/s2"), 0);
  EXPECT_EQ(pusher_->getPushURL(), "ftp://h/app/s2");
  // The new URL is not a bolt one, so the twin of the first push is dropped.
  EXPECT_EQ(peer.lynxDownRtmpURL(), "");
  // Audio-only refuses a real-time reconnect with -5 and no change.
  config_->setAudioOnly(true);
  SetStatus(5);
  Clear();
  // The refusal comes before the URL is stored and before the status moves, which the next two
  // checks confirm.
  EXPECT_EQ(pusher_->reconnectPushAsync("bolt://h/app/s3"), -5);
  EXPECT_EQ(pusher_->getPushURL(), "ftp://h/app/s2");
  EXPECT_EQ(Status(), 5);
  // Restart checks the stored URL for the same.
  EXPECT_EQ(pusher_->restartPush(), 0);
  config_->setAudioOnly(false);

  SetStatus(5);
  // Set to true so that the check below shows the restart clearing it.
  peer.setStartPushReportResult(true);
  Clear();
  engine_->script().restart_result = -5;
  EXPECT_EQ(pusher_->restartPushAsync(), -5);
  // With -5 from the engine only the first of the two restart reports is sent; startPush is left
  // out.
  EXPECT_EQ(Reports(), (Lines{"1:restartPush sync=0"}));
  EXPECT_FALSE(peer.startPushReportResult());
  EXPECT_TRUE(peer.isRestart());
  EXPECT_EQ(peer.dynamicWaterMarkCount(), 0);
  // The next push start clears the restart flag.
  EXPECT_EQ(pusher_->startPushWithURL(kUrl), 0);
  EXPECT_FALSE(peer.isRestart());
}

TEST_F(PusherControlTest, LynxDownToRtmp) {
  TovaLivePusherTestPeer peer(pusher_.get());
  // Records the status with each engine call, so the stop and the start can be placed in the
  // sequence of statuses.
  env_.log.SetProbe([this] { return std::to_string(Status()); });
  // Nothing without a stored URL, or with one that is not "rtmp://".
  SetStatus(3);
  pusher_->lynxDownToRTMP();
  peer.setLynxDownRtmpURLFrom("boltx://h/app/s");
  EXPECT_EQ(peer.lynxDownRtmpURL(), "rtmpx://h/app/s");
  pusher_->lynxDownToRTMP();
  EXPECT_EQ(EngineCalls(), Lines{});
  EXPECT_EQ(Status(), 3);

  ASSERT_EQ(pusher_->startPushWithURL("bolt://h/app/s"), 0);
  SetStatus(3);  // the stop is admitted only through status 11
  Clear();
  pusher_->lynxDownToRTMP();
  const auto calls = env_.log.Calls();
  // StopPush, StartPush and SetHeadSet. There is no StopPreview, because the push began in status
  // 3 and so had no viewless preview.
  ASSERT_EQ(calls.size(), 3u);
  // Status 6 shows that the stop was admitted: the error status was set first and the stop then
  // moved it on.
  EXPECT_EQ(calls[0].name + " @" + calls[0].probe, "StopPush @6");
  EXPECT_EQ(calls[1].name + " " + calls[1].args + " @" + calls[1].probe,
            "StartPush rtmp://h/app/s async @4");
  EXPECT_EQ(peer.lynxDownRtmpURL(), "");
  EXPECT_EQ(pusher_->getPushURL(), "rtmp://h/app/s");
  // The fall-back ends as a push start does, waiting for the engine to report that the push is
  // running.
  EXPECT_EQ(Status(), 4);
}

TEST_F(PusherControlTest, StateReadersAndTeardown) {
  EXPECT_EQ(pusher_->getLivePusherConfig(), config_);
  EXPECT_FALSE(pusher_->isPushing());
  engine_->set_pushing(true);
  EXPECT_TRUE(pusher_->isPushing());
  EXPECT_EQ(pusher_->getTraceId(), "trace-1");
  SetStatus(3);
  ASSERT_EQ(pusher_->startPushWithURL(kUrl), 0);
  Clear();

  pusher_->destory();
  // The context was withdrawn before the engine went away.
  EXPECT_EQ(EngineCalls(), (Lines{"ResetEventNotifyContext", "~Engine"}));
  // No music plays: the stop is refused.
  EXPECT_EQ(PusherLines(), (Lines{"D:TovaLivePusher Destory", "D:TovaLivePusher StopBGM"}));
  EXPECT_EQ(DebugLines(),
            (Lines{"StopBGM", "TovaLivePusher StopBGM Sequence Error", "Pusher Destory"}));
  TovaLivePusherTestPeer peer(pusher_.get());
  EXPECT_TRUE(peer.isDestoryed());
  // Tear-down ends at status 0, whatever the status was before.
  EXPECT_EQ(Status(), 0);
  EXPECT_FALSE(pusher_->isPushing());
  EXPECT_EQ(pusher_->getTraceId(), "");
  // The stored URL survives the tear-down, while the trace id is empty because it is read from the
  // engine.
  EXPECT_EQ(pusher_->getPushURL(), kUrl);
  Clear();
  // Refused by the status and not by the missing engine, as the sequence error in the log shows.
  EXPECT_EQ(pusher_->startPreview(view_), -4);
  EXPECT_EQ(PusherLines(),
            (Lines{"D:TovaLivePusher startPreview Sync", "E:StartPreview Sequence Error"}));
  Clear();
  pusher_.reset();  // the destructor does not tear down twice
  EXPECT_EQ(PusherLines(), Lines{});
  EXPECT_EQ(EngineCalls(), Lines{});

  // Without an explicit call the destructor tears down once.
  auto other = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(other);
  Clear();
  other.reset();
  EXPECT_EQ(PusherLines(), (Lines{"D:TovaLivePusher Destory", "D:TovaLivePusher StopBGM"}));
  EXPECT_EQ(EngineCalls(), (Lines{"ResetEventNotifyContext", "~Engine"}));
}

TEST_F(PusherControlTest, TeardownTakesThePreviewOutOnlyOnTheMainThread) {
  ASSERT_EQ(pusher_->startPreview(view_), 0);
  pusher_->destory();
  // The view still lists the display, though the pusher has let go of it.
  EXPECT_EQ(view_->subviews().size(), 1u);  // not the main thread: left in place

  auto second = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(second);
  auto view = plat::View::Create(plat::MakeRect(0, 0, 100, 100));
  ASSERT_EQ(second->startPreview(view), 0);
  // Sync waits for the block to finish, so the reference to second stays valid and the view can be
  // checked right after.
  plat::DispatchQueue::Main()->Sync([&] { second->destory(); });
  EXPECT_TRUE(view->subviews().empty());
}

TEST_F(PusherControlTest, DelegateSettersAndDebugView) {
  auto d = std::make_shared<api_testing::RecordingDelegates>();
  // One object serves several delegate roles, which leaves a single reference to drop in the
  // weak-holding check below.
  pusher_->setErrorDelegate(d);
  pusher_->setInfoDelegate(d);
  pusher_->setNetworkDelegate(d);
  pusher_->setBGMDelegate(d);
  pusher_->setSnapshotDelegate(std::make_shared<TovaLivePusherSnapshotDelegate>());
  pusher_->setCustomFilterDelegate(nullptr);
  pusher_->setCustomDetectorDelegate(nullptr);
  pusher_->setAudioSampleDelegate(std::make_shared<TovaLivePusherAudioSampleDelegate>());
  EXPECT_EQ(PusherLines(),
            (Lines{"D:Set Error Delegate", "D:Set Info Delegate", "D:Set Network Delegate",
                   "D:Set BGM Delegate", "D:Set Snapshot Delegate", "D:Set custom filter Delegate",
                   "D:Set custom detector Delegate", "D:Set AudioSampleDelegate Delegate"}));
  // The filter, detector and audio setters write to the log but add no debug line, so this list is
  // shorter than the one above.
  EXPECT_EQ(DebugLines(), (Lines{"Set Error Delegate", "Set Info Delegate", "Set Network Delegate",
                                 "Set BGM Delegate", "Set Snapshot Delegate"}));
  // Of all the setters only the audio one reaches the engine, with both a callback and a context.
  EXPECT_EQ(EngineCalls(), (Lines{"SetAudioDataObserver callback context"}));
  EXPECT_EQ(pusher_->infoDelegate(), d);
  // Held weakly.
  d.reset();
  EXPECT_EQ(pusher_->infoDelegate(), nullptr);

  TovaLivePusher::hideDebugView();
  EXPECT_FALSE(TovaLivePusher::isDebugViewShown());
  TovaLivePusher::showDebugView();
  EXPECT_TRUE(TovaLivePusher::isDebugViewShown());
}

// The push URL's secrets never reach a log line, a debug line or a report,
// while the application still gets the full URL back.
TEST_F(PusherControlTest, UrlSecretsStayOutOfLogsDebugLinesAndReports) {
  api_testing::NetworkTimeSandbox network_time;  // the pushes carry auth_key
  // Both URLs carry secrets in several parts: a user and password here, a stream name and an
  // auth_key in each, and an extra parameter in the second.
  const std::string first = "rtmp://user:pw@h:1935/app/streamkey1?auth_key=1700000000-0-0-s3cr3t1";
  const std::string second = "bolt://h/app/streamkey2?auth_key=1700000600-0-0-s3cr3t2&x=1";
  ASSERT_EQ(pusher_->startPreview(view_), 0);
  SetStatus(3);
  EXPECT_EQ(pusher_->startPushWithURL(first), 0);
  EXPECT_EQ(pusher_->getPushURL(), first);
  SetStatus(5);
  EXPECT_EQ(pusher_->reconnectPushAsync(second), 0);
  EXPECT_EQ(pusher_->getPushURL(), second);
  SetStatus(5);
  EXPECT_EQ(pusher_->restartPush(), 0);
  // The twin that a fall-back pushes to is derived from the second URL and so carries its stream
  // name and key as well.
  engine_->EmitEvent(static_cast<int>(0x3002090A));  // fall back to RTMP
  SetStatus(5);
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_EQ(pusher_->startPushWithURLAsync(first), 0);
  // A refused URL is written to the log too, so it has to be masked before it is validated.
  EXPECT_EQ(pusher_->startPushWithURLSync(std::string("ftp://h/a?auth_key=1-0-0-s3cr3t3"), true),
            -2);

  Lines seen;
  for (const auto& e : log_.Entries()) seen.push_back("log " + e.text);
  for (const auto& l : DebugLines()) seen.push_back("debug " + l);
  for (const auto& r : Reports()) seen.push_back("report " + r);
  // Guards against an empty capture, with which the search below would pass without having looked
  // at anything.
  ASSERT_GT(seen.size(), 20u);
  int masked = 0;
  for (const std::string& line : seen) {
    // A bare "?" is on the list, so a line fails even if only the start of a query gets through.
    for (const char* secret : {"auth_key", "s3cr3t", "?", "streamkey", "user:pw", "x=1"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    // Adds 1 for each line that shows the masked path, since the comparison counts as 0 or 1.
    masked += line.find("/app/str***") != std::string::npos;
  }
  // Shows that the URLs were logged in masked form, not simply left out.
  EXPECT_GE(masked, 4);
  // The engine itself gets the URLs unchanged.
  EXPECT_EQ(EngineCalls()[1], "StartPush " + first + " sync");
}

}  // namespace

TEST_F(PusherControlTest, TeardownWaitsForAnOperationInsideTheEngine) {
  // Status 3 avoids the viewless preview, so the first engine call, where the probe blocks, is
  // StartPush.
  SetStatus(3);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  // The engine's StartPush blocks until released.
  env_.log.SetProbe([&]() -> std::string {
    std::unique_lock<std::mutex> l(m);
    // Only the first call blocks. The tear-down's own engine call on the test thread finds inside
    // already true and goes on; otherwise the test would wait for itself.
    if (!inside && !release) {
      inside = true;
      cv.notify_all();
      // The wait gives up the mutex, which lets the test thread see inside and later set release.
      cv.wait(l, [&] { return release; });
    }
    return "";
  });
  std::thread pushing([&] { pusher_->startPushWithURL(kUrl); });
  {
    std::unique_lock<std::mutex> l(m);
    // The tear-down must not begin until the other thread is inside the engine; without this wait
    // it could run first and there would be no overlap.
    cv.wait(l, [&] { return inside; });
  }
  pusher_->destory();
  // Still in use: withdrawn, not deleted.
  EXPECT_EQ(EngineCalls(), (Lines{"ResetEventNotifyContext"}));
  // The pusher has already let go of the engine, even though the blocked call still holds it.
  EXPECT_FALSE(pusher_->isPushing());
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  pushing.join();
  // The probe refers to local variables, so it must be removed before they go out of scope and the
  // fixture's clean-up makes further calls.
  env_.log.SetProbe(nullptr);
  const Lines calls = EngineCalls();
  ASSERT_FALSE(calls.empty());
  // The pushing thread held the last reference, so the engine is deleted only when its start
  // returns, after all its other calls.
  EXPECT_EQ(calls.back(), "~Engine");
}
