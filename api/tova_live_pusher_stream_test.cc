// External-input pushers: creation, the push control branches, the data and
// mixing calls, the frame-repeat timer and sample buffers (fake engine).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/network_time_sandbox.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "platform/dispatch/dispatch.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/pixel_buffer/sample_buffer.h"
#include "platform/view/view.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::FakeLivePusherEngine;
using api_testing::LogCapture;
using Lines = std::vector<std::string>;

// Drives a live pusher against a scripted engine and compares what reaches that engine with exact
// expected lines. Make builds a pusher and wipes the engine log, so Calls shows just what a test
// did afterwards. Commands and control flow are checked through Calls, while bytes, sizes and time
// stamps are checked through the engine's data_calls records. The frame-repeat tests either call
// frameRepeatTick by hand, which makes time a plain count of ticks, or run the real timer. Tests
// that create a PixelBuffer hold one reference of their own and must release it.
class StreamPusherTest : public ::testing::Test {
 protected:
  // The two initializers leave different starting states: the last video rotation is 0 after
  // initWithStreamingConfig and -1 after initWithConfig. Pass viaInitWithConfig when a test
  // depends on the second. The defaults give resolution 4, for which the tests expect 544x960
  // whatever the picture size.
  std::shared_ptr<TovaLivePusher> Make(int64_t resolution = 4, int64_t orientation = 0,
                                       bool viaInitWithConfig = false) {
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setExternMainStream(true);
    config->setResolution(resolution);
    config->setOrientation(orientation);
    auto pusher = viaInitWithConfig ? TovaLivePusher::initWithConfig(config)
                                    : TovaLivePusher::initWithStreamingConfig(config);
    // Creation makes engine calls of its own. Without this clear they would stand in front of the
    // expected lines in every exact comparison with Calls.
    env.log.Clear();
    return pusher;
  }
  // Engine calls as "Name args", without the data inputs' own records.
  Lines Calls() const {
    Lines out;
    for (const auto& c : env.log.Calls()) {
      // These two calls are left out so that exact comparisons don't depend on them. A test
      // expecting empty Lines therefore proves no engine call other than these two. Tests that
      // need the full record read env.log.Names instead.
      if (c.name == "GetLiveInfo" || c.name == "SetHeadSet") continue;
      out.push_back(c.args.empty() ? c.name : c.name + " " + c.args);
    }
    return out;
  }
  FakeEnvironment env;
  LogCapture log;
};

// Make is bypassed because the calls made during creation are the subject here, and Make would
// clear them.
TEST_F(StreamPusherTest, NilConfigMakesAnExternalPusherThroughInitStream) {
  auto pusher = TovaLivePusher::initWithStreamingConfig(nullptr);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  EXPECT_EQ(peer.config()->audioEncoderProfile(), 2);
  EXPECT_EQ(pusher->getLiveStatus(), 1);
  EXPECT_EQ(peer.lastVideoRotation(), 0);
  const Lines names = env.log.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "InitStream"), names.end());
  // Their absence shows that this initializer goes through InitStream alone and doesn't also run
  // the setup of an ordinary pusher.
  for (const char* never :
       {"InitWithConfig", "SetCustomFilterCallbacks", "SetCustomDetectorCallbacks"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), never), names.end()) << never;
  }
  EXPECT_EQ(env.engine()->config().videoFormat, 6);
  EXPECT_EQ(env.engine()->config().audioFormat, 1);
  EXPECT_GE(log.Count("RPK initWithStreamingConfig end"), 1);
}

// The external formats set in the config must arrive in the engine config unchanged, 3 and 2 here,
// in place of the 6 and 1 that a null config yields. The second half covers the mode that can't be
// combined with an external stream.
TEST_F(StreamPusherTest, InitWithConfigHandsExternalConfigsOverByMode) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setExternMainStream(true);
  config->setExternVideoFormat(3);
  config->setExternAudioFormat(2);
  auto pusher = TovaLivePusher::initWithConfig(config);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  // With -1 as the starting value, a first picture at rotation 0 still differs from the last
  // rotation and so sets the resolution. RotationDrivesTheResolution relies on this.
  EXPECT_EQ(peer.lastVideoRotation(), -1);
  EXPECT_EQ(env.engine()->config().videoFormat, 3);
  EXPECT_EQ(env.engine()->config().audioFormat, 2);
  EXPECT_EQ(env.log.Names()[0], "SetCacheLogPath");
  EXPECT_EQ(log.Count("externMainStream not supported in this build"), 0);

  config = std::make_shared<TovaLivePushConfig>();
  config->setExternMainStream(true);
  config->setLivePushMode(1);
  // The count is taken before the refused call, so that equality afterwards proves the config was
  // turned down before an engine was made, not made and then thrown away.
  const int made = env.engines_made();
  EXPECT_EQ(TovaLivePusher::initWithConfig(config), nullptr);
  EXPECT_EQ(log.Count("livePushMode TovaLivePushInteractiveMode not support config set "
                      "externMainStream, chang to TovaLivePushBasicMode"),
            1);
  EXPECT_EQ(env.engines_made(), made);
}

// A failed start must leave nothing behind: the caller gets null, the engine's code appears in the
// log line, and the half-started engine is destroyed, which its "~Engine" record proves.
TEST_F(StreamPusherTest, FailingInitStreamGivesNull) {
  env.script.init_stream_result = -4;
  EXPECT_EQ(TovaLivePusher::initWithStreamingConfig(nullptr), nullptr);
  EXPECT_EQ(log.Count("Pusher Init Engine Error:-4"), 1);
  const Lines names = env.log.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "~Engine"), names.end());
}

TEST_F(StreamPusherTest, PreviewBranches) {
  auto view = plat::View::Create(plat::Rect{{0, 0}, {360, 640}});
  // With resolution 7 the preview call reports success but sends nothing to the engine. The output
  // size is not yet known at that point, since it comes from the pictures.
  auto at7 = Make(7);
  EXPECT_EQ(at7->startPreview(view), 0);
  EXPECT_EQ(Calls(), Lines{});
  at7->destory();

  auto pusher = Make(4);
  EXPECT_EQ(pusher->startPreview(view), 0);
  EXPECT_EQ(Calls(), (Lines{"StartPreviewStream view 360x640 1"}));
  EXPECT_TRUE(TovaLivePusherTestPeer(pusher.get()).isExternStreamHasPreview());
}

// Follows one push through its whole life. No preview was started beforehand, so the push opens a
// preview stream itself with a null view, and stopPush has to close that stream as well.
TEST_F(StreamPusherTest, PushStartStopPauseResumeDestroy) {
  auto pusher = Make(4);
  // Reports from creating the pusher are dropped so that the count below covers the start call
  // alone.
  env.diagnostics.reports.clear();
  EXPECT_EQ(pusher->startPushWithURL("rtmp://127.0.0.1/live/s"), 0);
  EXPECT_EQ(Calls(), (Lines{"StartPreviewStream null 0x0 0", "StartPushStream rtmp://127.0.0.1/live/s"}));
  int startReports = 0;
  // Each report is rendered again with nothing but its "value" field, so other fields can't affect
  // the match. Exactly one start report must come out, which would catch both a lost and a doubled
  // one.
  for (const auto& r : env.diagnostics.reports) {
    auto it = r.second.find("value");
    if (it != r.second.end() && api_testing::ReportText(r.first, {{"value", it->second}}) ==
                                    "1:startPush") {
      ++startReports;
    }
  }
  EXPECT_EQ(startReports, 1);
  env.engine()->EmitEvent(0xF0030901);  // push started

  std::vector<int64_t> statuses;
  // The lambda captures the local pusher by reference while env outlives it, so the probe has to
  // be removed before the test body ends.
  env.log.SetProbe([&] { return std::to_string(pusher->getLiveStatus()); });
  env.log.Clear();
  pusher->setInfoDelegate(nullptr);
  EXPECT_EQ(pusher->pause(), 0);
  EXPECT_EQ(pusher->getLiveStatus(), 8);
  EXPECT_EQ(pusher->resume(), 0);
  EXPECT_EQ(pusher->getLiveStatus(), 5);
  // Pause and resume move the status to 8 and back to 5 without an engine command; the pusher
  // handles them itself.
  EXPECT_EQ(Calls(), Lines{});
  env.log.SetProbe(nullptr);

  EXPECT_EQ(pusher->stopPush(), 0);
  EXPECT_EQ(Calls(), (Lines{"StopPushStream", "StopPreviewStream"}));

  env.log.Clear();
  pusher->destory();
  const Lines names = env.log.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "DestroyStream"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "~Engine"), names.end());
  // The object is still held by the local pointer after destory, so its status can be read, and it
  // has gone back to 0.
  EXPECT_EQ(pusher->getLiveStatus(), 0);
}

// The counterpart of the previous test: here the application opened the preview, so stopPush must
// end the push and nothing else. Closing the preview too would blank a view that the application
// still shows.
TEST_F(StreamPusherTest, StopAfterAPreviewLeavesThePreview) {
  auto view = plat::View::Create(plat::Rect{{0, 0}, {360, 640}});
  auto pusher = Make(4);
  ASSERT_EQ(pusher->startPreview(view), 0);
  env.engine()->EmitEvent(0xF0030202);
  EXPECT_EQ(pusher->startPushWithURL("rtmp://127.0.0.1/live/s"), 0);
  env.engine()->EmitEvent(0xF0030901);  // push started
  env.log.Clear();
  EXPECT_EQ(pusher->stopPush(), 0);
  EXPECT_EQ(Calls(), (Lines{"StopPushStream"}));
}

TEST_F(StreamPusherTest, PauseAndResumeStatusesWithoutTheEngine) {
  auto pusher = Make(4);
  ASSERT_EQ(pusher->startPushWithURL("rtmp://127.0.0.1/live/s"), 0);
  env.engine()->EmitEvent(0xF0030901);  // push started
  std::vector<int64_t> seen;
  TovaLivePusherTestPeer peer(pusher.get());
  auto monitor = peer.statusMonitor();
  env.log.Clear();
  ASSERT_EQ(pusher->pause(), 0);
  EXPECT_EQ(pusher->getLiveStatus(), 8);
  ASSERT_EQ(pusher->resume(), 0);
  EXPECT_EQ(pusher->getLiveStatus(), 5);
  EXPECT_EQ(Calls(), Lines{});
}

// Starting twice in a row must not make a second timer, because two timers would double the rate
// of repeats. Stopping drops the timer, so the next start makes a new one and the running count
// goes from 1 to 2.
TEST_F(StreamPusherTest, FrameRepeatTimerLivesFromStartToStop) {
  auto pusher = Make(4);
  TovaLivePusherTestPeer peer(pusher.get());
  pusher->startStreaming("rtmp://127.0.0.1/live/s");
  pusher->startStreaming("rtmp://127.0.0.1/live/s");
  EXPECT_EQ(peer.streamingTimersMade(), 1);
  pusher->stopStreaming();
  EXPECT_FALSE(peer.hasStreamingTimer());
  pusher->startStreaming("rtmp://127.0.0.1/live/s");
  EXPECT_EQ(peer.streamingTimersMade(), 2);
  EXPECT_TRUE(peer.hasStreamingTimer());
  pusher->stopStreaming();
}

// A pusher destroyed in mid-push must let go of the timer and of the picture it keeps for repeats.
// The reference count shows the latter: at least 2 while the picture is kept, then back to the
// single one held by the test.
TEST_F(StreamPusherTest, DestroyDuringAPushCancelsTheTimerAndReleasesTheBuffer) {
  auto pusher = Make(4);
  TovaLivePusherTestPeer peer(pusher.get());
  plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
  pusher->startStreaming("rtmp://127.0.0.1/live/s");
  pusher->sendVideoSampleBuffer(
      std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{1000, 1000}));
  EXPECT_GE(picture->RetainCount(), 2);
  pusher->destory();
  EXPECT_FALSE(peer.hasStreamingTimer());
  EXPECT_FALSE(peer.hasLastSampleBuffer());
  // Read after destory, because ticks up to that moment are legitimate. The peer's pointer remains
  // valid since the test still owns the pusher.
  const int ticks = peer.frameRepeatTicks();
  // Two timer periods later no tick has run: a tick already posted finds
  // the timer gone and does nothing.
  std::mutex m;
  std::condition_variable cv;
  bool passed = false;
  plat::DispatchQueue::Global()->After(120, [&] {
    std::lock_guard<std::mutex> l(m);
    passed = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(m);
    // The wait has no time limit because the delayed block refers to m, cv and passed on this
    // stack. Returning before it has run would leave it with dangling references.
    cv.wait(l, [&] { return passed; });
  }
  EXPECT_EQ(peer.frameRepeatTicks(), ticks);
  EXPECT_EQ(picture->RetainCount(), 1);
  picture->Release();
}

// At 90 degrees the sides change places, so a 1280x720 picture asks for 720x1280. The picture
// itself is handed over unrotated with its own size. The second picture has the same size and
// rotation, so it doesn't change the resolution again.
TEST_F(StreamPusherTest, RotationDrivesTheResolution) {
  auto pusher = Make(7);
  // One byte per luma pixel plus half as much chroma: 1280 * 720 * 3 / 2 = 1382400 bytes.
  const std::vector<char> frame(1280 * 720 * 3 / 2, 7);
  pusher->sendVideoData(frame.data(), 1280, 720, static_cast<int>(frame.size()), 1000, 90);
  pusher->sendVideoData(frame.data(), 1280, 720, static_cast<int>(frame.size()), 1040, 90);
  EXPECT_EQ(Calls(), (Lines{"ChangeResolution 720x1280", "InputStreamVideoData 1280x720",
                            "InputStreamVideoData 1280x720"}));

  env.log.Clear();
  // Resolution 4 gives 544x960 although the picture is 1280x720, and rotation 0 is enough to
  // trigger the change because this initializer starts from -1.
  auto viaConfig = Make(4, 0, true);
  viaConfig->sendVideoData(frame.data(), 1280, 720, static_cast<int>(frame.size()), 0, 0);
  EXPECT_EQ(Calls(), (Lines{"ChangeResolution 544x960", "InputStreamVideoData 1280x720"}));
}

// With `resolution` 7 the push takes each raw picture's size as it comes,
// the first one's too; a fixed resolution stays whatever the pictures.
TEST_F(StreamPusherTest, TheRawPictureSizeDrivesTheResolution) {
  auto pusher = Make(7);
  // The middle picture repeats the first size and must not cause a change, while the third is 8
  // pixels narrower and must. Two changes for three pictures is the expected result.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{368, 640}, {368, 640}, {360, 640}}) {
    const std::vector<char> frame(static_cast<size_t>(width * height * 3 / 2), 7);
    pusher->sendVideoData(frame.data(), width, height, static_cast<int>(frame.size()), 1000, 0);
  }
  EXPECT_EQ(Calls(), (Lines{"ChangeResolution 368x640", "InputStreamVideoData 368x640",
                            "InputStreamVideoData 368x640", "ChangeResolution 360x640",
                            "InputStreamVideoData 360x640"}));

  env.log.Clear();
  auto fixed = Make(4);
  // Rotation 90 differs from the starting 0 and causes the single change to 544x960. The later
  // step from 368 to 360 pixels wide then causes none.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{368, 640}, {360, 640}}) {
    const std::vector<char> frame(static_cast<size_t>(width * height * 3 / 2), 7);
    fixed->sendVideoData(frame.data(), width, height, static_cast<int>(frame.size()), 1000, 90);
  }
  EXPECT_EQ(Calls(), (Lines{"ChangeResolution 544x960", "InputStreamVideoData 368x640",
                            "InputStreamVideoData 360x640"}));
}

// Compares bytes and argument order for the three raw inputs. The order differs between the pusher
// and the engine: the engine gets the size and time first, and the picture's dimensions after
// them. A swapped pair of integers would compile without complaint, so the values are chosen to
// differ where they can.
TEST_F(StreamPusherTest, DataCallsHandCopiesWithTheirArguments) {
  auto pusher = Make(7);
  std::string frame(64 * 16 * 3 / 2, 'v');
  const std::string before = frame;
  pusher->sendVideoData(frame.data(), 64, 16, static_cast<int>(frame.size()), 123, 0);
  frame[0] = 'X';  // the engine's copy is its own
  // The length is given explicitly because the data begins with zero bytes; built from a plain C
  // string it would be empty.
  const std::string encoded("\x00\x00\x00\x02\x65\x88", 6);
  pusher->sendEncodedVideoDate(encoded.data(), 640, 360, static_cast<int>(encoded.size()), 2000,
                               1960, 1);
  // 1764 bytes are 441 stereo frames of 4 bytes, which is 10 ms at 44100 Hz.
  const std::string pcm(1764, 'a');
  pusher->sendPCMData(pcm.data(), static_cast<int>(pcm.size()), 44100, 2, 777);
  const auto calls = env.engine()->data_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "InputStreamVideoData");
  EXPECT_EQ(calls[0].bytes, before);
  // The width 64 appears twice: the engine takes one more value than the caller passes, and the
  // pusher fills it with the width.
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{static_cast<int64_t>(before.size()), 123, 64, 16,
                                                 64, 0}));
  // Besides the byte altered above, the caller's buffer must be as it was, so the call may not
  // write into its input.
  EXPECT_EQ(frame.substr(1), before.substr(1));
  EXPECT_EQ(calls[1].op, "InputEncodedVideoData");
  EXPECT_EQ(calls[1].bytes, encoded);
  EXPECT_EQ(calls[1].args, (std::vector<int64_t>{6, 2000, 1960, 1, 640, 360}));
  EXPECT_EQ(calls[2].op, "InputStreamAudioData");
  EXPECT_EQ(calls[2].bytes, pcm);
  EXPECT_EQ(calls[2].args, (std::vector<int64_t>{1764, 44100, 2, 777}));
}

// Covers zero and negative channel counts, a zero rate, an empty buffer and sizes that aren't
// whole frames. Stereo frames take 4 bytes, so 1763 leaves 3 bytes over and 2 is half a frame.
// Each case must leave one log line and no data at the engine.
TEST_F(StreamPusherTest, BadPcmFormatsAreRefusedInTheFacade) {
  auto pusher = Make(4);
  const std::string pcm(1764, 'a');
  struct Case {
    int size, rate, channels;
  } cases[] = {{1764, 44100, 0}, {1764, 0, 2}, {1763, 44100, 2}, {2, 44100, 2}, {0, 44100, 1},
               {1764, 44100, -1}};
  for (const Case& c : cases) {
    pusher->sendPCMData(pcm.data(), c.size, c.rate, c.channels, 1);
  }
  EXPECT_TRUE(env.engine()->data_calls().empty());
  EXPECT_EQ(log.Count("sendPCMData refused"), 6);
}

// Passes through the life of two mixed streams and compares both the commands and the data
// records.
TEST_F(StreamPusherTest, MixingCalls) {
  auto pusher = Make(4);
  EXPECT_EQ(pusher->addMixVideo(2, 320, 240, 90, 0.1f, 0.2f, 0.3f, 0.4f, true), 1);
  // This request is refused with -4, yet it does reach the engine, as the expected lines show. The
  // pusher passes the engine's code back unchanged. The arguments are reordered on the way: (2, 1,
  // 44100) is logged as "1 44100 2".
  EXPECT_EQ(pusher->addMixAudio(2, 2, 44100), -4);
  EXPECT_EQ(pusher->addMixAudio(2, 1, 44100), 1);
  pusher->changeMixVideoPosition(1, 0.5f, 0.5f, 0.2f, 0.2f);
  pusher->setMixVideoMirror(1, true);
  const std::string picture(320 * 240 * 3 / 2, 'p');
  pusher->inputMixVideoData(1, reinterpret_cast<intptr_t>(picture.data()), 320, 240, 320,
                            static_cast<int>(picture.size()), 55, 0);
  const std::string pcm(441 * 4, 's');
  EXPECT_TRUE(pusher->inputMixAudioData(1, reinterpret_cast<intptr_t>(pcm.data()),
                                        static_cast<int>(pcm.size()), 66));
  env.script.input_mix_audio_result = false;
  env.engine()->script().input_mix_audio_result = false;
  // The refused buffer was still handed over: it accounts for the second InputMixAudioStreamData
  // line and for the third data record. The false result is the engine's answer, not a check made
  // beforehand.
  EXPECT_FALSE(pusher->inputMixAudioData(1, reinterpret_cast<intptr_t>(pcm.data()),
                                         static_cast<int>(pcm.size()), 67));
  pusher->removeMixVideo(1);
  pusher->removeMixAudio(1);
  // Answers -1 with or without an engine, and no matching line appears in the expected calls.
  EXPECT_EQ(pusher->setLiveMixTranscodingConfig(TovaLiveTranscodingConfig{}), -1);
  EXPECT_EQ(Calls(), (Lines{"AddMixVideoStream 320x240 s0 fps25 r90 f2 0.1 0.2 0.3 0.4 1",
                            "AddMixAudioStream 2 44100 2", "AddMixAudioStream 1 44100 2",
                            "MixVideoChangePosition 1 0.5 0.5 0.2 0.2", "MixVideoMirror 1 1",
                            "InputMixVideoStreamData 1", "InputMixAudioStreamData 1",
                            "InputMixAudioStreamData 1", "RemoveMixVideoStream 1",
                            "RemoveMixAudioStream 1"}));
  const auto calls = env.engine()->data_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bytes, picture);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{1, static_cast<int64_t>(picture.size()), 55, 320,
                                                 240, 320, 0}));
  EXPECT_EQ(calls[1].bytes, pcm);
}

// After destory the data and mixing calls must return quietly. The sizes are valid ones, 64 bytes
// being 16 stereo frames and 24 being 4 * 4 * 3 / 2, so a format check can't be what stops them.
TEST_F(StreamPusherTest, WithoutAnEngineNothingIsCopied) {
  auto pusher = Make(4);
  pusher->destory();
  env.log.Clear();
  const std::string pcm(64, 's');
  EXPECT_FALSE(pusher->inputMixAudioData(1, reinterpret_cast<intptr_t>(pcm.data()), 64, 1));
  // 0 means that no stream was made; the handles handed out elsewhere in these tests start at 1.
  EXPECT_EQ(pusher->addMixVideo(2, 320, 240, 0, 0, 0, 1, 1, false), 0);
  EXPECT_EQ(pusher->addMixAudio(2, 1, 44100), 0);
  pusher->sendPCMData(pcm.data(), 64, 44100, 2, 1);
  pusher->sendVideoData(pcm.data(), 4, 4, 24, 1, 0);
  EXPECT_EQ(Calls(), Lines{});
  EXPECT_EQ(pusher->setLiveMixTranscodingConfig(TovaLiveTranscodingConfig{}), -1);
}

// A push address carries its access key in the query, so no log line from start or stop may
// contain that parameter. The stamp is set 600 seconds ahead so that it hasn't expired when the
// push begins.
TEST_F(StreamPusherTest, PushUrlIsMaskedInTheLog) {
  api_testing::NetworkTimeSandbox network_time;
  auto pusher = Make(4);
  const std::string url = "rtmp://127.0.0.1/live/key1?auth_key=" +
                          std::to_string(time(nullptr) + 600) + "-0-0-x";
  log.Clear();
  ASSERT_EQ(pusher->startPushWithURL(url), 0);
  pusher->stopPush();
  for (const auto& e : log.Entries()) {
    EXPECT_EQ(e.text.find("auth_key"), std::string::npos) << e.text;
  }
  // Guards the loop above from passing on an empty log: the start must have written its line.
  EXPECT_GE(log.Count("RPK intput startStreaming"), 1);
}

// Screen size.

struct ScreenCase {
  int64_t resolution;
  int64_t orientation;
  int sw, sh;
  const char* model;
  // Empty when the screen must not change the resolution.
  Lines calls;
};

TEST_F(StreamPusherTest, ScreenSizeAdaptsOncePerPush) {
  // The expected long side follows the screen's shape and is rounded up to a multiple of 16. For
  // 750x1334 at width 720, 720 * 1334 / 750 is about 1280.6, which becomes 1296; for 1125x2436 it
  // is about 1559, which becomes 1568. Resolution 6 works from 1088, where 1088 * 2436 / 1125 is
  // about 2356 and becomes 2368, except on the one model that gets the sizes of resolution 5.
  // Orientation 1 swaps the sides. A zero width gives no ratio, so nothing is sent.
  const ScreenCase cases[] = {
      {5, 0, 750, 1334, "iPhone12,1",
       {"ChangeResolution 720x1296", "ChangeCustomVideoResolution 720x1296"}},
      {5, 0, 1125, 2436, "iPhone12,1",
       {"ChangeResolution 720x1568", "ChangeCustomVideoResolution 720x1568"}},
      {5, 1, 750, 1334, "iPhone12,1",
       {"ChangeResolution 1296x720", "ChangeCustomVideoResolution 1296x720"}},
      {5, 0, 720, 1270, "iPhone12,1", {}},  // 1280: the height matches
      {5, 0, 0, 1334, "iPhone12,1", {}},
      {6, 0, 1125, 2436, "iPhone10,3",
       {"ChangeResolution 720x1568", "ChangeCustomVideoResolution 720x1568"}},
      {6, 0, 1125, 2436, "iPhone12,1",
       {"ChangeResolution 1088x2368", "ChangeCustomVideoResolution 1088x2368"}},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.resolution) + " " + std::to_string(c.sw) + "x" +
                 std::to_string(c.sh) + " " + c.model);
    {
      // The model is set before Make, so it is in place for both the creation of the pusher and
      // the screen check.
      std::lock_guard<std::mutex> l(env.diagnostics.lock);
      env.diagnostics.device_model = c.model;
    }
    auto pusher = Make(c.resolution, c.orientation);
    pusher->checkScreenSize(c.sw, c.sh);
    EXPECT_EQ(Calls(), c.calls);
    // The flag is set even in the cases that change nothing, so it records that the check ran, not
    // that it had an effect.
    EXPECT_TRUE(TovaLivePusherTestPeer(pusher.get()).isCheckSizeForScreen());
    pusher->destory();
  }
}

// Sample buffers.

std::shared_ptr<plat::SampleBuffer> Nv12Sample(plat::PixelBuffer* picture, int64_t ms) {
  // Milliseconds expressed on a scale of 600000 per second: 40 ms becomes 24000 / 600000 = 0.04 s.
  // The engine gets microseconds, 40000 for this example, which is why tests divide args[6] by
  // 1000.
  return std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{ms * 600, 600000});
}

// Orientation 1 must come out as a rotation of -90 and orientation 2 as 90. Two buffers show that
// the resolution is set once, not per picture, and that the later time stamp gets through.
TEST_F(StreamPusherTest, VideoSampleBuffersGoAsPixelBuffers) {
  for (int64_t orientation : {0, 1, 2}) {
    SCOPED_TRACE(orientation);
    auto pusher = Make(4, orientation);
    plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 1920, 1080);
    // The expected arguments assume rows without padding, so the test stops here if the allocator
    // adds any.
    ASSERT_EQ(picture->BytesPerRowOfPlane(0), 1920u);
    const int start = picture->RetainCount();
    pusher->sendVideoSampleBuffer(Nv12Sample(picture, 40));
    pusher->sendVideoSampleBuffer(Nv12Sample(picture, 80));
    const int rotation = orientation == 1 ? -90 : orientation == 2 ? 90 : 0;
    const auto calls = env.engine()->data_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args,
              (std::vector<int64_t>{1920, 1080, 1920, 960, 0, 0, 40000, rotation}));
    EXPECT_EQ(calls[1].args[6], 80000);
    const Lines names = env.log.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ChangeResolution"), 1);
    pusher->destory();
    // The pusher keeps the last picture for repeats, so the count returns to its starting value
    // after destory, not right after sending.
    EXPECT_EQ(picture->RetainCount(), start);
    picture->Release();
  }
}

// A time scale of 0 can't be turned into a time, so these buffers must be dropped before anything
// reaches the engine. That holds for the call with its own time argument too: the 10 passed there
// doesn't rescue a buffer whose own time is invalid.
TEST_F(StreamPusherTest, InvalidTimesAreDropped) {
  auto pusher = Make(4);
  plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
  auto bad = std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{1000, 0});
  pusher->sendVideoSampleBuffer(bad);
  pusher->sendVideoSampleBufferWithPts(bad, 10);
  plat::AudioFormatDescription format{44100, 2, 0};
  pusher->sendAudioSampleBuffer(std::make_shared<plat::SampleBuffer>(
                                    format, std::vector<std::string>{std::string(400, 'a')},
                                    plat::MediaTime{5, 0}),
                                2);
  EXPECT_EQ(Calls(), Lines{});
  EXPECT_EQ(log.Count("invalid time"), 3);
  bad.reset();
  // With the sample gone, a count of 1 proves that the pusher didn't keep the dropped picture for
  // later repeats.
  EXPECT_EQ(picture->RetainCount(), 1);
  picture->Release();
}

TEST_F(StreamPusherTest, AudioSampleBuffers) {
  auto pusher = Make(4);
  // Both strings hold the same 100 samples, 0x1200 to 0x1263, one with the high byte first and one
  // with the low byte first. The big-endian buffer must therefore arrive at the engine equal to
  // host.
  std::string big;
  for (int i = 0; i < 100; ++i) {
    big.push_back(static_cast<char>(0x12));
    big.push_back(static_cast<char>(i));
  }
  std::string host;
  for (int i = 0; i < 100; ++i) {
    host.push_back(static_cast<char>(i));
    host.push_back(static_cast<char>(0x12));
  }
  auto audio = [](uint32_t flags, std::vector<std::string> buffers, int64_t ms) {
    return std::make_shared<plat::SampleBuffer>(plat::AudioFormatDescription{48000, 1, flags},
                                                buffers, plat::MediaTime{ms, 1000});
  };
  // The last argument picks the route: 2 goes to the main audio input, 3 to a mixed stream, and 1
  // is dropped. The first buffer of type 3 just creates the mixed stream and its own data isn't
  // sent, so the mixed record carries 40000 and not 30000. Non-interleaved audio is dropped as
  // well, leaving three data records from six buffers.
  pusher->sendAudioSampleBuffer(audio(plat::kSampleAudioIsBigEndian, {big}, 10), 2);
  pusher->sendAudioSampleBuffer(audio(0, {host}, 20), 2);
  pusher->sendAudioSampleBuffer(audio(0, {host}, 30), 3);  // makes the stream
  pusher->sendAudioSampleBuffer(audio(0, {host}, 40), 3);
  pusher->sendAudioSampleBuffer(audio(0, {host}, 50), 1);
  pusher->sendAudioSampleBuffer(
      audio(plat::kSampleAudioIsNonInterleaved, {host, host}, 60), 2);
  EXPECT_EQ(Calls(), (Lines{"InputStreamAudioData 200", "InputStreamAudioData 200",
                            "AddMixAudioStream 1 48000 1", "InputMixAudioStreamData 1"}));
  const auto calls = env.engine()->data_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bytes, host);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{200, 48000, 1, 10000}));
  EXPECT_EQ(calls[1].bytes, host);
  EXPECT_EQ(calls[2].args, (std::vector<int64_t>{1, 200, 40000}));
  EXPECT_EQ(TovaLivePusherTestPeer(pusher.get()).micAudioHandle(), 1);
}

// The reported size counts row padding, whereas the conversion writes tightly packed rows. A
// caller that allocates the reported size thus has room to spare.
TEST_F(StreamPusherTest, PixelHelpers) {
  auto pusher = Make(4);
  EXPECT_EQ(pusher->getVideoSampleBufferSize(nullptr), 0);
  std::vector<uint8_t> out(1);
  EXPECT_EQ(pusher->convertVideoSampleBuffer(nullptr, out.data()), -1);
  plat::PixelBuffer* picture =
      plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 1080, 1920, 64);
  const size_t stride = picture->BytesPerRowOfPlane(0);
  // 1080 isn't a multiple of the 64 passed at creation, so rows should be padded. Without padding
  // the check for packed output would prove nothing.
  ASSERT_GT(stride, 1080u);
  for (size_t p = 0; p < 2; ++p) {
    for (int y = 0; y < picture->HeightOfPlane(p); ++y) {
      uint8_t* row = picture->BaseAddressOfPlane(p) + y * picture->BytesPerRowOfPlane(p);
      for (size_t x = 0; x < picture->BytesPerRowOfPlane(p); ++x) {
        // Real pixels stay below 0x80 and padding is 0xff, so a padding byte copied by mistake
        // can't match an expected value. The p * 7 term sets the two planes apart.
        row[x] = x < 1080 ? static_cast<uint8_t>((y + x + p * 7) & 0x7f) : 0xff;
      }
    }
  }
  auto sample = Nv12Sample(picture, 1);
  EXPECT_EQ(pusher->getVideoSampleBufferSize(sample),
            static_cast<int>(stride * 1920 + picture->BytesPerRowOfPlane(1) * 960));
  EXPECT_EQ(pusher->convertVideoSampleBuffer(sample, nullptr), -1);
  out.assign(1080 * 1920 * 3 / 2, 0);
  ASSERT_EQ(pusher->convertVideoSampleBuffer(sample, out.data()), 0);
  bool same = true;
  // Maps a packed index back to plane, row and column. Index 2073600 is the first chroma byte, at
  // row 0 and column 0 of plane 1, with the expected value 7.
  for (size_t i = 0; i < out.size() && same; ++i) {
    const size_t plane = i < 1080u * 1920 ? 0 : 1;
    const size_t at = plane == 0 ? i : i - 1080u * 1920;
    const size_t y = at / 1080, x = at % 1080;
    same = out[i] == static_cast<uint8_t>((y + x + plane * 7) & 0x7f);
  }
  EXPECT_TRUE(same);
  sample.reset();
  picture->Release();
}

// The ticks are called by hand and no push is started, so no real timer interferes. Ten ticks of
// 50 ms after the picture at 1000 yield four repeats, 1100 to 1400; the one at 1500 isn't due yet.
TEST_F(StreamPusherTest, RepeatTickResendsTheStillPictureEveryOtherTick) {
  auto pusher = Make(4);
  plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
  pusher->sendVideoSampleBuffer(Nv12Sample(picture, 1000));
  for (int i = 0; i < 10; ++i) pusher->frameRepeatTick();
  const auto calls = env.engine()->data_calls();
  std::vector<int64_t> pts;
  for (const auto& c : calls) pts.push_back(c.args[6] / 1000);
  EXPECT_EQ(pts, (std::vector<int64_t>{1000, 1100, 1200, 1300, 1400}));
  pusher->destory();
  picture->Release();
}

// A push stopped and another started whose pictures' clock starts again:
// the repeat clock starts from the new push's pictures, so a picture that
// comes on time is sent once, never again from the repeat timer.
TEST_F(StreamPusherTest, ANextPushsRepeatClockStartsFromItsOwnPictures) {
  auto pusher = Make(7);
  plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
  // A tick every 50 ms of the pictures' clock, one picture before each.
  auto push = [&](int64_t first_ms, int pictures) {
    for (int i = 0; i < pictures; ++i) {
      pusher->sendVideoSampleBuffer(Nv12Sample(picture, first_ms + 50 * i));
      pusher->frameRepeatTick();
    }
  };
  auto sent = [&] {
    std::vector<int64_t> pts;
    for (const auto& c : env.engine()->data_calls()) pts.push_back(c.args[6] / 1000);
    return pts;
  };
  push(1000, 60);
  // One record per picture: while pictures come on time, the ticks between them add nothing.
  EXPECT_EQ(sent().size(), 60u);
  pusher->stopStreaming();
  // The stamps go back from 3950 to 1000. A repeat clock left over from the first push would be
  // far ahead of these pictures and could take them for overdue.
  push(1000, 20);
  const std::vector<int64_t> pts = sent();
  ASSERT_GE(pts.size(), 80u);
  // The engine is the same for both pushes and its records add up, so the second push begins at
  // index 60.
  EXPECT_EQ(std::vector<int64_t>(pts.begin() + 60, pts.end()),
            (std::vector<int64_t>{1000, 1050, 1100, 1150, 1200, 1250, 1300, 1350, 1400, 1450,
                                  1500, 1550, 1600, 1650, 1700, 1750, 1800, 1850, 1900, 1950}));
  pusher->destory();
  picture->Release();
}

// The application's pictures pause inside a push, their stamps counting
// pictures (standing still over the pause) or read from a clock (going on
// through it). The pause is filled by repeats, one per 100 ms, and every
// picture after it goes out once, never again from the repeat timer.
TEST_F(StreamPusherTest, PicturesAfterAPauseGoOutOnce) {
  struct Case {
    int64_t pause_ms;
    bool clock_stamps;
  } cases[] = {{500, false}, {2000, false}, {500, true}, {2000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pause_ms) + " ms pause, stamps " +
                 (c.clock_stamps ? "of a clock" : "counting pictures"));
    auto pusher = Make(7);
    plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
    auto sent = [&] {
      std::vector<int64_t> pts;
      for (const auto& d : env.engine()->data_calls()) pts.push_back(d.args[6] / 1000);
      return pts;
    };
    // A tick every 50 ms of the test's clock, a picture before each but in
    // the pause: 30 pictures, the pause, 30 more.
    std::vector<int64_t> after;  // the stamps of the pictures after the pause
    size_t before_pause = 0;
    for (int n = 0; n < 60; ++n) {
      if (n == 30) {
        before_pause = sent().size();
        // Ticks without pictures stand for the pause: 500 ms is 10 ticks.
        for (int64_t t = 0; t < c.pause_ms; t += 50) pusher->frameRepeatTick();
      }
      // For a 500 ms pause, picture 30 is stamped 3000 by a clock but 2500 when pictures are
      // counted. In the second case it lies behind repeats already sent, which reach up to 2950,
      // and must still go out with its own stamp.
      const int64_t ms = 1000 + 50 * n + (c.clock_stamps && n >= 30 ? c.pause_ms : 0);
      if (n >= 30) after.push_back(ms);
      pusher->sendVideoSampleBuffer(Nv12Sample(picture, ms));
      pusher->frameRepeatTick();
    }
    const std::vector<int64_t> pts = sent();
    ASSERT_EQ(before_pause, 30u);
    // Also protects the subtraction below, which is unsigned and would wrap round with fewer than
    // 60 records.
    ASSERT_GE(pts.size(), before_pause + after.size());
    const size_t repeats = pts.size() - 60;
    const size_t intervals = static_cast<size_t>(c.pause_ms / 100);
    EXPECT_LE(repeats, intervals) << pts.size() << " frames for 60 pictures";
    // One repeat fewer than the full number is accepted, since the last interval may not be
    // complete when pictures return: 4 or 5 for 500 ms, 19 or 20 for 2000 ms.
    EXPECT_GE(repeats, intervals - 1) << "the pause is not filled";
    // Begins by comparing with the last picture before the pause, stamped 2450, so a first repeat
    // belongs at 2550. The upper bound keeps the loop inside the pause if there are too many
    // repeats.
    for (size_t i = before_pause; i < before_pause + std::min(repeats, intervals); ++i) {
      EXPECT_EQ(pts[i] - pts[i - 1], 100) << "repeat " << i - before_pause;
    }
    const auto first_after = pts.begin() + static_cast<ptrdiff_t>(before_pause + repeats);
    // A repeat sent after the pause would sit among these stamps or shift them, so equality proves
    // that each later picture went out once.
    EXPECT_EQ(std::vector<int64_t>(first_after, pts.end()), after);
    pusher->destory();
    picture->Release();
  }
}

// The kept buffer is replaced on a capture thread while the timer re-sends it.
TEST_F(StreamPusherTest, CaptureThreadAndTimerShareTheKeptBuffer) {
  auto pusher = Make(4);
  pusher->startStreaming("rtmp://127.0.0.1/live/s");
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    int64_t ms = 1;
    while (!stop) {
      plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 32, 32);
      pusher->sendVideoSampleBuffer(Nv12Sample(picture, ms));
      // The thread gives up its own reference straight away, so a picture lives on just through
      // the references of others. If the timer used the kept buffer without holding one, the next
      // picture could free it mid-send.
      picture->Release();
      ms += 1;
    }
  });
  TovaLivePusherTestPeer peer(pusher.get());
  // Runs until the timer has ticked 60 times (about 3 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline turns a timer that doesn't run into a failed expectation instead of a hang.
  while (peer.frameRepeatTicks() < 60 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  // The capture thread uses the pusher and locals of this test, so it must have ended before the
  // pusher is torn down.
  capture.join();
  EXPECT_GE(peer.frameRepeatTicks(), 60);
  pusher->stopStreaming();
  pusher->destory();
}

// Real time: the 50 ms timer of a still screen re-sends its picture.
class StreamPusherSerialIntegrationTest : public StreamPusherTest {};

TEST_F(StreamPusherSerialIntegrationTest, StillPictureIsResentEveryOtherTick) {
  auto pusher = Make(4);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> sends;
  plat::PixelBuffer* picture = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 64);
  // Sent before the observer is set, so this first send isn't recorded and sends holds repeats
  // alone. It also gives the timer a picture to repeat from the start.
  pusher->sendVideoSampleBuffer(Nv12Sample(picture, 5000));
  env.engine()->set_data_observer([&](const FakeLivePusherEngine::DataCall& call) {
    std::lock_guard<std::mutex> l(m);
    sends.push_back({call.args[6] / 1000, std::chrono::steady_clock::now()});
    cv.notify_all();
  });
  pusher->startStreaming("rtmp://127.0.0.1/live/s");
  {
    std::unique_lock<std::mutex> l(m);
    // Six sends give at least five gaps to measure.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return sends.size() >= 6; }));
  }
  pusher->stopStreaming();
  // The observer writes to sends from another thread, so the list is read under the same lock.
  std::lock_guard<std::mutex> l(m);
  for (size_t i = 1; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].first - sends[i - 1].first, 100);
    const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(
                           sends[i].second - sends[i - 1].second)
                           .count();
    // The stamps must advance by exactly 100 ms, but real time gets a wide range because a loaded
    // machine delays ticks. The lower limit of 60 still rules out a repeat on every 50 ms tick.
    EXPECT_GE(apart, 60);
    EXPECT_LE(apart, 250);
  }
  // The observer refers to locals of this test, so it is removed before they go out of scope.
  env.engine()->set_data_observer(nullptr);
  pusher->destory();
  picture->Release();
}

}  // namespace
