// The engine's events through the facade: texts, error records, statuses,
// delegate calls, log and debug lines, reports and their order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/recording_delegates.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;
using api_testing::ReportText;
using Lines = std::vector<std::string>;

// Negative values wrap into the unsigned fields and are read back as signed: Ints(-3) stores
// 4294967293 in param0, and the delay test still expects "gdelay":-3 from it.
avcore::LivePusherCallbackData Ints(int a, int b = 0, int c = 0, int d = 0) {
  avcore::LivePusherCallbackData data;
  data.param0 = static_cast<uint32_t>(a);
  data.param1 = static_cast<uint32_t>(b);
  data.param2 = static_cast<uint32_t>(c);
  data.param3 = static_cast<uint32_t>(d);
  return data;
}

// A pusher with every delegate set and one timeline of what the events do:
// "log:", "call:", "debug:" and "report:" entries, each with the pusher
// status at that moment in brackets.
class EventDispatchTest : public ::testing::Test {
 protected:
  // The observers go in before the first pusher exists, so its creation already passes through
  // Note(). Fresh() ends in Clear(), which is why no test sees those setup entries.
  void SetUp() override {
    // Set through a static function, so the value outlives this fixture; TearDown() puts it back
    // to false for whatever test runs next.
    TovaLivePusher::setDebugViewFlag(true);
    log_.SetObserver([this](const api_testing::LogEntry& e) {
      static const std::string tag = "[TovaLivePusher]";
      // Only lines that begin with the tag enter the timeline. The tag is cut off and the severity
      // letter put in front, so a D line "[TovaLivePusher]CallBack - Push Crash" becomes
      // "log:D:CallBack - Push Crash".
      if (e.text.compare(0, tag.size(), tag) == 0) {
        Note("log:" + std::string(1, e.severity) + ":" + e.text.substr(tag.size()));
      }
    });
    // No prefix is added here, because the strings already arrive as "debug:..." or "report:...",
    // the form the expected timelines use.
    env_.diagnostics.observer = [this](const std::string& what) { Note(what); };
    delegates_->SetObserver([this](const api_testing::DelegateCall& c) {
      Note("call:" + c.method);
    });
    Fresh();
  }
  void TearDown() override {
    // The observer captures this. Members are destroyed in reverse order, so timeline_ and lock_
    // are gone before pusher_ is; a log line written while the pusher is torn down must no longer
    // reach Note().
    log_.SetObserver(nullptr);
    TovaLivePusher::setDebugViewFlag(false);
  }
  // Gives the test a pusher with no history. State kept inside a pusher, such as whether a push
  // start was already reported, can be reset here but not by Clear(). The delegates object is
  // reused, so its recorded calls have to be cleared too.
  void Fresh() {
    // The new pusher is fully created before the assignment releases the old one, so for a moment
    // both exist.
    pusher_ = TovaLivePusher::initWithConfig(nullptr);
    ASSERT_TRUE(pusher_);
    // Borrowed pointer that belongs to the current pusher's engine. It has to be fetched again
    // after each new pusher and must not be used once that pusher is gone.
    engine_ = env_.engine();
    pusher_->setErrorDelegate(delegates_);
    pusher_->setInfoDelegate(delegates_);
    pusher_->setNetworkDelegate(delegates_);
    pusher_->setBGMDelegate(delegates_);
    Clear();
  }
  // Empties what was recorded and leaves the pusher alone: its status, start-reported flag and
  // running countdown carry over. Call it after the preparing steps and right before the event
  // under test, so that the comparisons see that event's effects and nothing else.
  void Clear() {
    {
      // The inner block releases lock_ before the diagnostics lock is taken below, so the two are
      // not held together.
      std::lock_guard<std::mutex> l(lock_);
      timeline_.clear();
    }
    delegates_->Clear();
    log_.Clear();
    env_.log.Clear();
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    env_.diagnostics.debug_lines.clear();
    env_.diagnostics.reports.clear();
  }
  // Stamps the entry with the status at this moment, which is how the timelines prove when a
  // status change happens. "log:...[4]" followed by "call:onPushStarted[5]" means the change came
  // after the log line and before the delegate call.
  void Note(const std::string& what) {
    // The status is read before lock_ is taken, so no call into the pusher runs under that lock.
    // The value -1 marks entries made without a pusher: before the first Fresh(), or during
    // pusher_.reset(), which empties the pointer before it destroys the object.
    const int64_t status = pusher_ ? pusher_->getLiveStatus() : -1;
    std::lock_guard<std::mutex> l(lock_);
    timeline_.push_back(what + "[" + std::to_string(status) + "]");
  }
  Lines Timeline() {
    std::lock_guard<std::mutex> l(lock_);
    return timeline_;
  }
  // Returns each report as one string, the group and name followed by its parameters, as in
  // "2:adjustFps newFps=15 oldFps=20". The list is built under the diagnostics lock because events
  // are handled on another thread.
  Lines Reports() {
    std::lock_guard<std::mutex> l(env_.diagnostics.lock);
    Lines out;
    for (const auto& [group, params] : env_.diagnostics.reports) {
      out.push_back(ReportText(group, params));
    }
    return out;
  }
  // "group:value" of each report.
  Lines ReportNames() {
    Lines out;
    // A report without parameters has no space, so find() gives npos and substr() keeps the whole
    // string: "2:onPause" stays as it is.
    for (const std::string& r : Reports()) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }
  Lines EngineCalls() {
    Lines out;
    // The space is added even when a call has no arguments, so expectations need the trailing
    // blank, as in "StopPush ".
    for (const auto& c : env_.log.Calls()) out.push_back(c.name + " " + c.args);
    return out;
  }
  // Sends an event the way the engine does, through its callback. Codes from 0x80000000 up become
  // negative ints here. Tests check results on the next line, so they depend on EmitEvent()
  // returning only after the event has been handled.
  void Emit(uint32_t code, avcore::LivePusherCallbackData data = {}) {
    engine_->EmitEvent(static_cast<int>(code), std::move(data));
  }

  // Declaration order matters: env_, log_ and delegates_ come before pusher_ and are therefore
  // destroyed after it, so they still exist while the pusher shuts down.
  FakeEnvironment env_;
  LogCapture log_;
  std::shared_ptr<api_testing::RecordingDelegates> delegates_ =
      std::make_shared<api_testing::RecordingDelegates>();
  std::shared_ptr<TovaLivePusher> pusher_;
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
  // Guards timeline_, which is written from the threads that deliver events and read by the test
  // thread.
  std::mutex lock_;
  Lines timeline_;
};

// The values all differ, so a report that mixes up two fields fails. The error reports take 3000
// and 7000 as totalTime and totalUploadSize; the bitrate report takes 900, 850, 4096 and 12.
const avcore::LivePusherInfo kFigures = [] {
  avcore::LivePusherInfo info;
  info.totalSizeOfUploadedPackets = 7000;
  info.totalTimeOfUploading = 3000;
  info.videoEncodedBitrate = 900;
  info.videoUploadBitrate = 850;
  info.lastUploadedSendSize = 4096;
  info.lastUploadedSendTime = 12;
  return info;
}();

// Runs each table row on its own pusher: force the status, emit one event, then compare the
// complete timeline, the report texts and the resulting statuses. Because whole lists are
// compared, an extra entry or a changed order fails just like a missing one.
TEST_F(EventDispatchTest, EveryRowInTheOrderOfItsColumns) {
  struct Row {
    uint32_t code;
    avcore::LivePusherCallbackData data;
    // Status forced on the pusher before the event. It decides the outcome for some codes: a pause
    // event from 7 calls onPushPaused and moves to 8, while from 5 it is just logged and reported
    // and the status stays 5.
    int64_t status;
    Lines timeline;
    Lines reports;
    int64_t status_after;
    int64_t bgm_before = 0;
    int64_t bgm_after = 0;
    // What the engine answers when asked whether it is pushing. It matters to the resume event
    // from status 9, which goes to 5 when true and to 3 when false.
    bool pushing = false;
  };
  // Every row's engine answers the statistics record of kFigures; the error
  // reports carry its upload totals.
  const auto sdk_error = [](const std::string& c, const std::string& text) {
    return "3:sdkError errCode=" + c + " errMsg=" + text + " totalTime=3000 totalUploadSize=7000";
  };
  // A connection failure sets status 11 before the delegate hears of it and sends two reports:
  // sdkError with the upload totals ahead of the debug line, and startPushFailed without totals
  // after it. Both carry the code as a signed decimal, so 0x30020903 appears as 805439747.
  const auto connect_fail = [&](uint32_t code, const char* text) {
    const std::string c = std::to_string(static_cast<int32_t>(code));
    return Row{code, {}, 4,
               {"log:D:TovaLivePusher Callback RTMP Connect[4]", "call:onConnectFail[11]",
                "report:3:sdkError[11]", "debug:CallBack - RTMP Connect Error[11]",
                "report:3:startPushFailed[11]"},
               {sdk_error(c, text), "3:startPushFailed errCode=" + c + " errMsg=" + text}, 11};
  };
  // Errors with no handling of their own. The system flag selects the delegate method, the debug
  // wording and the name of the second report. For an SDK error both reports are named sdkError,
  // and only the first has the upload totals.
  const auto general = [&](uint32_t code, bool system, const char* text) {
    const std::string c = std::to_string(static_cast<int32_t>(code));
    char hex[16];
    // Log and debug lines show the code in lower-case hex without "0x" or padding, while the
    // reports use decimal. Eight digits and the terminator fit easily in 16 bytes.
    snprintf(hex, sizeof(hex), "%x", code);
    return Row{code, {}, 5,
               {std::string("log:D:TovaLivePusher Callback Error:") + hex + "[5]",
                system ? "call:onSystemError[11]" : "call:onSDKError[11]", "report:3:sdkError[11]",
                std::string("debug:CallBack - ") + (system ? "System" : "SDK") + " Error:" + hex +
                    "[11]",
                system ? "report:3:systemError[11]" : "report:3:sdkError[11]"},
               {sdk_error(c, text), std::string(system ? "3:systemError" : "3:sdkError") +
                                        " errCode=" + c + " errMsg=" + text},
               11};
  };
  // For codes that must leave no trace: no log line, no delegate call, no report, and the status
  // stays 5.
  const auto nothing = [](uint32_t code) { return Row{code, {}, 5, {}, {}, 5}; };
  // Background music events write the same text as log and debug line, send no report and leave
  // the live status at 5; just the separate music status moves. A null call means the delegate is
  // not told, as for "BGM Start".
  const auto bgm = [](uint32_t code, const char* line, const char* call, int64_t before,
                      int64_t after) {
    Lines t = {std::string("log:D:") + line + "[5]"};
    if (call) t.push_back(std::string("call:") + call + "[5]");
    t.push_back(std::string("debug:") + line + "[5]");
    return Row{code, {}, 5, t, {}, 5, before, after};
  };

  // Several rows hold details that are easy to break. Reconnect success makes no delegate call at
  // once, since that waits for a countdown. Drop Frame writes its debug line before the delegate
  // call, the reverse of most rows. Its parameters reach the report crosswise: Ints(1, 2, 3, 4)
  // gives apiubbd=1, apiubad=2, vpiubbd=3, vpiubad=4. Adjust Bitrate divides by 1000, so 800000 is
  // reported as 800.
  const std::vector<Row> rows = {
      {0xF0030901, {}, 4,
       {"log:D:TovaLivePusher Callback Push Started[4]", "call:onPushStarted[5]",
        "debug:CallBack - Push Started[5]", "report:2:startPushSuccess[5]"},
       {"2:startPushSuccess"}, 5},
      {0xF0030902, {}, 6,
       {"log:D:TovaLivePusher Callback Push Stoped[6]", "call:onPushStoped[3]",
        "debug:Callback - Push Stoped[3]", "report:2:stopPushSuccess[3]"},
       {"2:stopPushSuccess"}, 3},
      nothing(0xF0030903),
      {0xF0030904, {}, 5,
       {"log:D:TovaLivePusher Callback Network Recovery[5]", "call:onConnectRecovery[5]",
        "debug:CallBack - Network Recovery[5]", "report:2:networkRecovery[5]"},
       {"2:networkRecovery"}, 5},
      {0xF0030905, {}, 10,
       {"log:D:TovaLivePusher Callback Reconnect Start[10]", "call:onReconnectStart[10]",
        "debug:CallBack - Reconnect Start[10]", "report:2:reconnectStart[10]"},
       {"2:reconnectStart"}, 10},
      {0xF0030906, {}, 10,
       {"log:D:TovaLivePusher Callback Reconnect Success[10]",
        "debug:ACallBack - Reconnect Success[5]", "report:2:reconnectSuccess[5]",
        "report:2:startPushSuccess[5]"},
       {"2:reconnectSuccess", "2:startPushSuccess"}, 5},
      {0xF0030907, Ints(1, 2, 3, 4), 5,
       {"log:D:TovaLivePusher Callback Drop Frame[5]", "debug:CallBack - Drop Frame[5]",
        "call:onPacketsLost[5]", "report:2:dropFrame[5]"},
       {"2:dropFrame apiubad=2 apiubbd=1 vpiubad=4 vpiubbd=3"}, 5},
      {0xF0030908, Ints(300, 400), 5,
       {"log:D:TovaLivePusher Callback Send First Frame[5]", "report:2:pushConfigInfo[5]",
        "debug:CallBack - Send First Frame Success[5]", "report:2:startPushSuccess[5]"},
       {"2:pushConfigInfo audioChannel=single audioOnly=0 audioSampleRate=48000 "
        "audioUploadTime=300 cameraType=1 connectRetryCount=5 connectRetryInterval=1000.000000 "
        "flash=false fps=20 gop=2 initVideoBitrate=1000 maxVideoBitrate=1200 "
        "minVideoBitrate=600 orientation=0 previewMirror=false pushMirror=0 resolution=544P "
        "uploadTimeout=5.000000 videoEncoderMode=1 videoUploadTime=400 watermark=0",
        "2:startPushSuccess"},
       5},
      {0xF0030909, {}, 5,
       {"log:D:TovaLivePusher Callback Send SEI Message[5]", "call:onSendSeiMessage[5]",
        "debug:ACallBack - Send SEI Message[5]"},
       {}, 5},
      {0xF003090A, {}, 5,
       {"log:D:TovaLivePusher Callback Connection Lost[5]", "call:onConnectionLost[5]",
        "debug:CallBack - Connection Lost[5]", "report:3:connectionLost[5]"},
       {"3:connectionLost"}, 5},
      {0xF003090B, Ints(120, 10, 30, 80), 5,
       {"log:D:TovaLivePusher push delay info[5]", "report:2:pushDelayInfo[5]",
        "log:D:TovaLivePusher sendMessage:{\"gdelay\":120} [5]",
        "debug:TovaLivePusher sendMessage:{\"gdelay\":120} [5]"},
       {"2:pushDelayInfo captureDelay=10 encoderDelay=30 sendDelay=80 totalDelay=120"}, 5},
      // The first media tick: statistics only.
      {0xF003090E, {}, 5, {"call:onPushStatistics[5]"}, {}, 5},
      {0xF0030202, {}, 2,
       {"log:D:TovaLivePusher Callback Preview Started[2]", "call:onPreviewStarted[3]",
        "debug:CallBack - Preview Started[3]"},
       {}, 3},
      {0xF0030203, {}, 3,
       {"log:D:TovaLivePusher Callback Preview Stoped[3]", "call:onPreviewStoped[1]",
        "debug:CallBack - Preview Stoped[1]"},
       {}, 1},
      {0xF0030204, {}, 7,
       {"log:D:TovaLivePusher Callback Push Paused[7]", "call:onPushPaused[8]",
        "debug:Callback - Push Paused[8]", "report:2:onPause[8]"},
       {"2:onPause"}, 8},
      {0xF0030204, {}, 5,
       {"log:D:TovaLivePusher Callback Push Paused[5]", "debug:Callback - Push Paused[5]",
        "report:2:onPause[5]"},
       {"2:onPause"}, 5},
      {0xF0030205, {}, 9,
       {"log:D:TovaLivePusher Callback Push Resumed[9]", "call:onPushResumed[3]",
        "debug:CallBack - Push Resumed[3]", "report:2:onResume[3]"},
       {"2:onResume"}, 3},
      {0xF0030205, {}, 9,
       {"log:D:TovaLivePusher Callback Push Resumed[9]", "call:onPushResumed[5]",
        "debug:CallBack - Push Resumed[5]", "report:2:onResume[5]"},
       {"2:onResume"}, 5, 0, 0, true},
      {0xF0030205, {}, 5,
       {"log:D:TovaLivePusher Callback Push Resumed[5]", "debug:CallBack - Push Resumed[5]",
        "report:2:onResume[5]"},
       {"2:onResume"}, 5},
      {0xF0030206, {}, 10,
       {"log:D:TovaLivePusher Callback Push Restarted[10]", "call:onPushRestart[5]",
        "debug:allBack - Push Restarted[5]", "report:2:onRestart[5]"},
       {"2:onRestart"}, 5},
      nothing(0xF0030207),
      nothing(0xF0030208),
      {0xF0030209, Ints(800000, 600000), 5,
       {"log:D:TovaLivePusher Callback Adjust Bitrate[5]", "report:2:adjustBitrate[5]",
        "debug:CallBack - Adjust Bitrate[5]"},
       {"2:adjustBitrate currentEncodeBitrate=900 currentUploadBitrate=850 "
        "lastSocketBufferingSize=4096 lastSocketSendTime=12 newEncodeBitrate=600 "
        "oldEncodeBitrate=800"},
       5},
      {0xF003020A, Ints(20, 15), 5,
       {"log:D:TovaLivePusher Callback Change FPS[5]", "debug:CallBack - Change FPS[5]",
        "report:2:adjustFps[5]"},
       {"2:adjustFps newFps=15 oldFps=20"}, 5},
      nothing(0xF003020B),
      nothing(0xF003020C),
      nothing(0xF003020D),
      {0xF003020E, Ints(900), 5,
       {"log:D:TovaLivePusher Callback Adjust externEncoder Bitrate[5]"}, {}, 5},
      bgm(0xF0030300, "CallBack - BGM Start", nullptr, 2, 2),
      bgm(0xF0030301, "CallBack - BGM Open Success", "onStarted", 0, 1),
      bgm(0xF0030302, "CallBack - BGM Stop", "onStoped", 1, 3),
      bgm(0xF0030303, "CallBack - BGM Pause", "onPaused", 1, 2),
      bgm(0xF0030304, "CallBack - BGM Resume", "onResumed", 2, 1),
      bgm(0xF0030305, "CallBack - BGM Complete", "onCompleted", 1, 0),
      {0xF0030306, Ints(1500, 240000), 5, {"call:onProgress[5]"}, {}, 5, 1, 1},
      {0x10004001, {}, 3,
       {"log:D:TovaLivePusher Callback Preview First Frame[3]", "call:onFirstFramePreviewed[3]",
        "debug:CallBack - First Frame Capture Success[3]"},
       {}, 3},
      bgm(0x30010500, "CallBack - BGM Start Error", "onOpenFailed", 1, 0),
      bgm(0x30010501, "CallBack - BGM Open Fail", "onOpenFailed", 1, 0),
      bgm(0x30010502, "CallBack - BGM Download Timeout", "onDownloadTimeout", 1, 0),
      connect_fail(0x30010901, "rtmp service oom."),
      connect_fail(0x30020902, "push setup url."),
      connect_fail(0x30020903, "push connect error."),
      connect_fail(0x30020904, "push connect stream."),
      connect_fail(0x30020908, "start push timeout"),
      {0x30020906, {}, 5,
       {"log:D:TovaLivePusher Callback Reconnect Fail[5]", "call:onReconnectError[11]",
        "report:3:sdkError[11]", "debug:CallBack - Reconnect Fail[11]",
        "report:3:reconnectFailed[11]"},
       {sdk_error("805439750", "push reconnect fail."),
        "3:reconnectFailed errCode=805439750 errMsg=push reconnect fail."},
       11},
      {0x30020907, {}, 5,
       {"log:D:TovaLivePusher Callback Send Data Timeout[5]", "call:onSendDataTimeout[11]",
        "report:3:sdkError[11]", "debug:CallBack - Send Data Timeout[11]",
        "report:3:sendDataTimeout[11]"},
       {sdk_error("805439751", "send data timeout."),
        "3:sendDataTimeout errCode=805439751 errMsg=send data timeout."},
       11},
      nothing(0x3002090A),
      {0x30020301, {}, 5,
       {"log:D:TovaLivePusher Callback Network Poor[5]", "call:onNetworkPoor[5]",
        "report:3:sdkError[5]", "debug:CallBack - Network Poor Warn[5]",
        "report:2:networkPoor[5]"},
       {sdk_error("805438209", "live pusher network too poor."), "2:networkPoor"}, 5},
      {0x30020305, {}, 5,
       {"log:D:TovaLivePusher Callback Network still Poor[5]",
        "debug:CallBack - Network still Poor Warn[5]", "report:2:networkPoor[5]"},
       {"2:networkPoor"}, 5},
      general(0x30020302, false, "live pusher bitrate_control fail."),
      general(0x30020303, false, "live pusher low performance."),
      general(0x30020905, false, "push invalid url."),
      general(0x30020909, false, "unknown system error"),
      general(0x30010999, true, "unknown system error"),
      general(0x30010000, true, "live pusher system start tag"),
      general(0x10005000, false, "live pusher capture start tag"),
      general(0x10005004, false, "capture mic open failed."),
      general(0x10005006, false, "capture video start fail."),
      nothing(0x10005007),
      nothing(0x10005008),
      nothing(0x10003003),
      nothing(0x10004003),
      nothing(0x30030900),
      nothing(0xF0030201),
      nothing(0x12345678),
  };
  for (const Row& row : rows) {
    char label[16];
    // The trace puts the code into each failure message; without it a failed comparison would not
    // tell which row it came from.
    snprintf(label, sizeof(label), "0x%08X", row.code);
    SCOPED_TRACE(label);
    // Rows must not share a pusher. Had the push-started row run on the same one, the first-frame
    // row would lose its startPushSuccess, which is reported once per push.
    Fresh();
    // Has to follow Fresh(), because the script belongs to the engine that Fresh() just fetched.
    engine_->script().live_info = kFigures;
    pusher_->pusherTypeChangedWithStatus(row.status);
    pusher_->bgmTypeChangedWithStatus(row.bgm_before);
    engine_->set_pushing(row.pushing);
    // Drops whatever the forced statuses above recorded, so the timeline starts with the event
    // itself.
    Clear();
    Emit(row.code, row.data);
    EXPECT_EQ(Timeline(), row.timeline);
    EXPECT_EQ(Reports(), row.reports);
    EXPECT_EQ(pusher_->getLiveStatus(), row.status_after);
    // The music status is read through the test peer, since it belongs to the status monitor and
    // not to the live status checked above.
    TovaLivePusherTestPeer peer(pusher_.get());
    EXPECT_EQ(peer.statusMonitor()->bgmStatus(), row.bgm_after);
    for (const auto& c : delegates_->Calls()) {
      // Delegates are called directly on the engine's event thread, not passed on to another one.
      EXPECT_EQ(c.thread, "live_pusher_tid") << c.method;
      EXPECT_EQ(c.pusher, pusher_.get()) << c.method;
      // These four methods also receive the error code and its text. Other failure calls, such as
      // onSendDataTimeout, are left out of the check because the expectation covers these methods
      // alone.
      if (c.method == "onConnectFail" || c.method == "onReconnectError" ||
          c.method == "onSystemError" || c.method == "onSDKError") {
        EXPECT_EQ(c.code, static_cast<int32_t>(row.code));
        EXPECT_EQ(c.text, api::PusherEventText(row.code));
      }
    }
    // The reconnect success row starts a countdown of about five seconds. It is cancelled here so
    // that it does not run on into later rows, which share the same delegates object.
    pusher_->destoryCountDownTimer();
  }
}

// Pins the text of each listed code, spelling and leading blanks included. The codes 0x10004001 to
// 0x10004005 have an empty text, which is different from having no entry: a lookup that treats
// empty as missing would wrongly give "unknown system error".
TEST_F(EventDispatchTest, TextsAndErrorRecords) {
  const std::vector<std::pair<uint32_t, const char*>> texts = {
      {0x00000000, "return succeed"},
      {0x10000000, "framework start tag"},
      {0x10000001, "thread exit"},
      {0x10000002, "dispatch msg failed"},
      {0x10000003, "the msg is synchronize msg"},
      {0x10000004, "the service is already exist"},
      {0x10001000, "muxer start tag"},
      {0x10002000, "decoder start tag"},
      {0x10003000, "video encoder start tag"},
      {0x10003001, "video encoder queue empty warning"},
      {0x10003002, "video encoder queue full warning"},
      {0x10003003, "create video encoder plugin failed"},
      {0x10003004, "there is no match video encoder"},
      {0x10003005, "video encoder do not work"},
      {0x10003006, "video encoder interrupt"},
      {0x10003100, "android api level too low in video encoder"},
      {0x10003101, "the state of video encoder is not correct"},
      {0x10003102, "input error in video encoder"},
      {0x10003103, "there is no available buffer in video encoder, please try again"},
      {0x10003203, "audio encoder init failed"},
      {0x10003204, "the state of audio encoder is not correct"},
      {0x10003205, "audio encoder input error"},
      {0x10003206, "audio encoder interrupt"},
      {0x10003207, "audio encoder do not work"},
      {0x10003208, "there is no match audio encoder"},
      {0x10004000, "video render start tag"},
      {0x10004001, ""},
      {0x10004002, ""},
      {0x10004003, ""},
      {0x10004004, ""},
      {0x10004005, ""},
      {0x10005000, "live pusher capture start tag"},
      {0x10005001, "capture invalid state."},
      {0x10005002, "capture init faled."},
      {0x10005003, "capture camera open failed."},
      {0x10005004, "capture mic open failed."},
      {0x10005005, "capture audio start fail."},
      {0x10005006, "capture video start fail."},
      {0x10005007, "capture screen start fail."},
      {0x10005008, "playout mic open failed."},
      {0x10005009, "playout invalid state."},
      {0x10005500, "capture event start"},
      {0x10005501, "capture open camera suc"},
      {0x10005502, "capture open mic suc"},
      {0x10005503, "capture close camera suc"},
      {0x10006000, "failed to create output file"},
      {0x10006001, " failed to create Audio output context"},
      {0x10006003, "failed to create Video output context"},
      {0x10006004, "failed to parse input packet"},
      {0x10007000, " file have got the eof"},
      {0x10007001, "failed to open the input file"},
      {0x20000000, "player start tag"},
      {0x30000000, "live start tag"},
      {0x40000000, "svideo start tag"},
      {0x30010000, "live pusher system start tag"},
      {0x30010200, "live pusher native live push tag"},
      {0x30010300, "live pusher service start tag"},
      {0x30010400, "capture service start tag"},
      {0x30010501, "bgm file open failed."},
      {0x30010502, "bgm file load time out."},
      {0x30010900, "rtmp service start tag"},
      {0x30010901, "rtmp service oom."},
      {0x30020000, "live pusher sdk start tag"},
      {0x30020200, "live pusher sdk native live push start tag"},
      {0x30020300, "live pusher start tag"},
      {0x30020301, "live pusher network too poor."},
      {0x30020302, "live pusher bitrate_control fail."},
      {0x30020303, "live pusher low performance."},
      {0x30020900, "live pusher push start tag"},
      {0x30020901, "push invalid state."},
      {0x30020902, "push setup url."},
      {0x30020903, "push connect error."},
      {0x30020904, "push connect stream."},
      {0x30020905, "push invalid url."},
      {0x30020906, "push reconnect fail."},
      {0x30020907, "send data timeout."},
      {0x30020908, "start push timeout"},
      {0x30030000, "live pusher network start tag"},
      {0x30030900, "network rtmp start."},
      {0xF0010000, "framework event start tag"},
      {0xF0020000, "player event start tag"},
      {0xF0030000, "live event start tag"},
      {0xF0040000, "svideo event start tag"},
      {0xF0F00000, "reserive start tag"},
      // Not in the table.
      {0x10004006, "unknown system error"},
      {0x10006002, "unknown system error"},
      {0x30010500, "unknown system error"},
      {0xF0030901, "unknown system error"},
      {0xFFFFFFFF, "unknown system error"},
  };
  for (const auto& [code, text] : texts) {
    // Compares the characters and not the pointers. The code is printed in hex on failure, without
    // the "0x".
    EXPECT_STREQ(api::PusherEventText(code), text) << std::hex << code;
  }
  const TovaLivePushError started = api::PusherEventError(0xF0030901);
  // The error record holds the code as a signed 32-bit number: 0xF0030901 is 4026730753, and minus
  // 4294967296 that makes -268236543. Codes below 0x80000000, like the next one, keep their value.
  EXPECT_EQ(started.errorCode, -268236543);
  EXPECT_EQ(started.errorDescription, "unknown system error");
  const TovaLivePushError poor = api::PusherEventError(0x30020302);
  EXPECT_EQ(poor.errorCode, 0x30020302);
  EXPECT_EQ(poor.errorDescription, "live pusher bitrate_control fail.");
}

// Calls the callback directly, bypassing the fake engine, because the engine route supplies a
// context. The fixture's pusher is there to show that nothing reaches it.
TEST_F(EventDispatchTest, NullContextDoesNothingButFreeTheCrashText) {
  avcore::LivePusherCallbackData data;
  api::NativeLivePusherEventCallback(static_cast<int>(0xF0030901), data, nullptr);
  api::NativeLivePusherEventCallback(static_cast<int>(0x30020906), data, nullptr);
  // The crash text is handed over; the sanitizer build sees a leak otherwise.
  char* crash = new char[20];
  // The text has 19 characters, so with its terminator it fills the 20 bytes exactly; a longer
  // time text needs a larger buffer.
  strcpy(crash, "2026-01-01 10:00:00");
  // The pointer travels as an integer in value. Ownership goes with it, so the test must neither
  // free nor read the buffer after the call.
  data.value = reinterpret_cast<uintptr_t>(crash);
  api::NativeLivePusherEventCallback(static_cast<int>(0xF003090C), data, nullptr);
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_TRUE(Timeline().empty());
  EXPECT_TRUE(delegates_->Calls().empty());
  // 1 is the status the new pusher already had, so the start event did not move it.
  EXPECT_EQ(pusher_->getLiveStatus(), 1);

  // With a context the text becomes the report's crash time.
  crash = new char[20];
  // A second buffer is needed because the first one was given away. Its time differs by a second,
  // so a leftover of the first text would show up in the report.
  strcpy(crash, "2026-01-01 10:00:01");
  avcore::LivePusherCallbackData with_text;
  with_text.value = reinterpret_cast<uintptr_t>(crash);
  Emit(0xF003090C, with_text);
  // A crash event gives a log line and a report, but no delegate call or debug line, and the
  // status does not change.
  EXPECT_EQ(Timeline(), (Lines{"log:D:CallBack - Push Crash[1]", "report:2:sdkCrash[1]"}));
  EXPECT_EQ(Reports(), (Lines{"2:sdkCrash crashTime=2026-01-01 10:00:01"}));
}

// Three events can report startPushSuccess: push started, first frame and reconnect success. They
// share one flag, so the first to arrive reports and the others keep silent until a new push
// begins.
TEST_F(EventDispatchTest, StartReportOnlyOncePerPush) {
  pusher_->pusherTypeChangedWithStatus(4);
  Emit(0xF0030901);
  Emit(0xF0030908, Ints(10, 20));
  Emit(0xF0030906);
  // The reconnect success just sent has started a countdown; it is stopped so that its delayed
  // delegate call does not fall into the rest of the test.
  pusher_->destoryCountDownTimer();
  EXPECT_EQ(ReportNames(),
            (Lines{"2:startPushSuccess", "2:pushConfigInfo", "2:reconnectSuccess"}));
  // The push start clears the flag; a first frame then reports once.
  pusher_->pusherTypeChangedWithStatus(3);
  // A successful startPushWithURL() clears the flag. The ASSERT ends the test if the start is
  // refused, since the expectations below would then be meaningless.
  ASSERT_EQ(pusher_->startPushWithURL("rtmp://h/app/s"), 0);
  Clear();
  Emit(0xF0030908);
  Emit(0xF0030908);
  // pushConfigInfo does not depend on the flag and is sent for both first frames; startPushSuccess
  // appears after the first one only.
  EXPECT_EQ(ReportNames(), (Lines{"2:pushConfigInfo", "2:startPushSuccess", "2:pushConfigInfo"}));
  // A connection failure counts as reported.
  ASSERT_EQ(pusher_->startPushWithURL("rtmp://h/app/s"), 0);
  Clear();
  // The failure sets the same flag as a success, so the first frame that follows sends its
  // configuration but no startPushSuccess.
  Emit(0x30020903);
  Emit(0xF0030908);
  EXPECT_EQ(ReportNames(), (Lines{"3:sdkError", "3:startPushFailed", "2:pushConfigInfo"}));
}

TEST_F(EventDispatchTest, MonitoringRecords) {
  struct Case {
    // Selects the report group through its low 32 bits: 0 and 7 give group 1, 1 gives 2, 2 gives 3
    // and 3 gives 5. The case with 9 in the upper half still reports as 1 does.
    uint64_t value;
    std::string first;
    std::string second;
    Lines reports;
  };
  // The first text names the report and the second holds its parameters as a JSON object. A
  // "value" key replaces the name and is not listed as a parameter, so "x" becomes "y". Text that
  // is empty, not JSON, an array or not valid UTF-8 costs the parameters but not the report. A
  // name that is empty or not valid UTF-8, such as C3 followed by 28, stops the report altogether.
  const std::vector<Case> cases = {
      {2, "x", "{\"a\":1}", {"3:x a=1"}},
      {7, "x", "{\"a\":1}", {"1:x a=1"}},
      {1, "x", "", {"2:x"}},
      {3, "x", "{\"value\":\"y\",\"b\":\"t\",\"c\":1.5}", {"5:y b=t c=1.500000"}},
      {(uint64_t{9} << 32) | 1, "x", "[1,2]", {"2:x"}},
      {0, "x", "not json", {"1:x"}},
      {2, "x", "{\"a\":\"\xFF\"}", {"3:x"}},
      {2, "", "{\"a\":1}", {}},
      {2, "\xC3\x28", "{\"a\":1}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    Clear();
    avcore::LivePusherCallbackData data;
    data.value = c.value;
    data.text1 = c.first;
    data.text2 = c.second;
    Emit(0xF003090D, data);
    EXPECT_EQ(Reports(), c.reports);
    // The log line is written in every case, including the two where no report is sent.
    EXPECT_EQ(log_.TaggedWithSeverity("TovaLivePusher"),
              (Lines{"D:TovaLivePusher Callback event monitor"}));
  }
}

TEST_F(EventDispatchTest, ProgressArgumentsDelayRecordAndFallBack) {
  Emit(0xF0030306, Ints(1500, 240000));
  auto calls = delegates_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, 1500);
  EXPECT_EQ(calls[0].b, 240000);
  // Progress events leave no log line, unlike the other music events.
  EXPECT_TRUE(log_.Entries().empty());

  // The delay record goes into the stream as SEI while pushing.
  pusher_->pusherTypeChangedWithStatus(5);
  Clear();
  Emit(0xF003090B, Ints(-3, 1, 2, 3));
  // 13 is the length in bytes of {"gdelay":-3}, so the sign is counted too.
  EXPECT_EQ(EngineCalls(), (Lines{"AddSeiInfo 13 10 0 0 1"}));
  EXPECT_EQ(engine_->last_sei(), "{\"gdelay\":-3}");

  // The fall-back event drives the real-time push onto RTMP.
  pusher_->pusherTypeChangedWithStatus(3);
  ASSERT_EQ(pusher_->startPushWithURL("bolt://h/app/s"), 0);
  pusher_->pusherTypeChangedWithStatus(5);
  Clear();
  Emit(0x3002090A);
  // The old push has to stop before the new one starts. The start is asynchronous, which is why
  // the status checked below is 4 and not yet 5.
  EXPECT_EQ(EngineCalls(), (Lines{"StopPush ", "StartPush rtmp://h/app/s async", "SetHeadSet 0"}));
  for (const auto& c : env_.log.Calls()) EXPECT_EQ(c.thread_name, "live_pusher_tid");
  EXPECT_EQ(pusher_->getLiveStatus(), 4);
}

TEST_F(EventDispatchTest, MissingDelegatesAreSkippedButTheRestHappens) {
  // Drops the test's own reference to the delegates. From here on Clear() and Fresh() must not be
  // called in this test, because both use delegates_.
  delegates_.reset();
  pusher_->pusherTypeChangedWithStatus(5);
  Emit(0x30020906);
  Emit(0xF0030902);
  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  // The upload totals are 0 because kFigures was not loaded into this engine. The reports and the
  // final status 3 show that both events ran to their end.
  EXPECT_EQ(Reports(), (Lines{"3:sdkError errCode=805439750 errMsg=push reconnect fail. "
                              "totalTime=0 totalUploadSize=0",
                              "3:reconnectFailed errCode=805439750 errMsg=push reconnect fail.",
                              "2:stopPushSuccess"}));
}

// An event that arrives while the pusher is being destroyed is dropped; an
// explicit teardown of a living pusher still lets it through.
TEST_F(EventDispatchTest, EventsDuringDestructionAreDropped) {
  // Set before Fresh() so that the engine created there has it. The event is then sent while that
  // engine is being shut down.
  env_.script.emit_before_reset = static_cast<int>(0xF0030901);
  Fresh();
  pusher_->pusherTypeChangedWithStatus(4);
  // Releases the last reference, so the event arrives during destruction. engine_ is stale from
  // here until the next Fresh().
  pusher_.reset();
  EXPECT_TRUE(delegates_->Calls().empty());
  EXPECT_EQ(log_.Count("Callback Push Started"), 0);

  Fresh();
  pusher_->pusherTypeChangedWithStatus(4);
  // pusher_ still owns the object, so the same event at the same stage now reaches the delegate.
  pusher_->destory();
  EXPECT_EQ(delegates_->Methods(), (Lines{"onPushStarted"}));
}

// About 16 s: the reconnect-success countdown in real time.
class EventCountdownIntegration : public EventDispatchTest {};

// The waits add up to the 16 seconds: 3 before the second success, 5 of countdown, 1.5 to catch a
// stray call, then 1 and 5.5 around the cancelled one.
TEST_F(EventCountdownIntegration, OneNotificationAfterTheLastSuccessAndCancelOnFailure) {
  using std::chrono::steady_clock;
  // Holds the raw pusher, so this test must keep using the same one and not call Fresh().
  TovaLivePusherTestPeer peer(pusher_.get());
  pusher_->pusherTypeChangedWithStatus(10);
  Emit(0xF0030906);
  // False while the countdown runs; it is what keeps a reconnect start from the delegate.
  EXPECT_FALSE(peer.needSendReconnectStart());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(delegates_->Calls().empty());
  pusher_->pusherTypeChangedWithStatus(10);
  // A second success restarts the countdown. If the first one ran on, the call would come about 2
  // seconds after this point and miss the lower bound below.
  Emit(0xF0030906);
  const auto second = steady_clock::now();
  // While it runs a reconnect start is not reported to the delegate.
  Emit(0xF0030905);
  // The event is still logged although the delegate is not called, which shows it was received and
  // held back.
  EXPECT_EQ(log_.Count("TovaLivePusher Callback Reconnect Start"), 1);
  ASSERT_TRUE(delegates_->WaitFor("onReconnectSuccess", 1, 8000));
  auto calls = delegates_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const double after = std::chrono::duration<double>(calls[0].at - second).count();
  // The clock is read after the second event was handled, when the countdown is already running,
  // so slightly less than 5 seconds can be measured. The upper bound leaves room for a slow
  // machine.
  EXPECT_GE(after, 4.8);
  EXPECT_LT(after, 6.0);
  EXPECT_NE(calls[0].thread, "live_pusher_tid");
  // The delayed call comes from the queue that runs the countdown, so delegates cannot assume that
  // all calls arrive on the engine's event thread.
  EXPECT_EQ(calls[0].thread, "global_queue");
  EXPECT_TRUE(peer.needSendReconnectStart());
  EXPECT_FALSE(peer.hasCountDownTimer());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(delegates_->Calls().size(), 1u);  // exactly one
  // With the countdown over, the same event that was held back before now reaches the delegate.
  Emit(0xF0030905);
  EXPECT_EQ(delegates_->Methods(), (Lines{"onReconnectSuccess", "onReconnectStart"}));

  // A reconnect failure cancels a pending notification.
  delegates_->Clear();
  Emit(0xF0030906);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Emit(0x30020906);
  EXPECT_TRUE(peer.needSendReconnectStart());
  // Together with the second before the failure this makes 6.5 seconds, well past the moment when
  // the cancelled call would have come.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_EQ(delegates_->Methods(), (Lines{"onReconnectError"}));
}

// The countdown holds the pusher weakly: a pusher released while it runs
// goes away and nothing is called.
TEST_F(EventDispatchTest, CountdownDoesNotKeepThePusher) {
  Emit(0xF0030906);
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  pusher_.reset();
  // Checked at once, while the countdown would still have seconds to go. A timer that held a
  // shared_ptr would keep the object alive until it fired, and this would fail.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
