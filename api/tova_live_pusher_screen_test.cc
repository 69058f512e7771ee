// The host side of screen pushing against the fake engine: the settings the
// pusher publishes to the extension, the frames and blocks it reads back,
// and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "platform/defaults/property_list.h"
#include "platform/defaults/shared_defaults.h"
#include "platform/fs/fs.h"
#include "platform/notify/notify.h"
#include "platform/notify/system_notify.h"
#include "publish/testing/rtmp_server_helper.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;
using plat::PlistValue;
using Lines = std::vector<std::string>;

// Drives a pusher against the fake engine while playing the screen extension's part. Data arrives
// three ways: property lists written into the app group folder followed by a handler call or a
// posted notification, values handed straight to the key observer, and a separate process in the
// integration test. Results are read back from the recorded engine calls, the captured log and the
// shared defaults suite. The group root must be redirected before a capture starts, and the tests
// that need a running push call startScreenCapture before Push.
constexpr char kGroup[] = "group.lumen.test";

// Waits for `done` on the test's own clock; false after 10 s.
bool WaitFor(const std::function<bool()>& done) {
  // The predicate runs on the calling thread about every 2 ms and is tested before the deadline,
  // so a condition that is already true returns at once. The steady clock keeps wall-clock changes
  // from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// `length` is passed separately from `data` so that a test can make the two disagree, for example
// 4096 declared over 100 real bytes. The same holds for width and height, which need not match any
// real picture.
PlistValue Package(const std::string& data, int64_t length, int64_t width = 640,
                   int64_t height = 360, int64_t screenWidth = 750, int64_t screenHeight = 1334) {
  return PlistValue::Dict({{"length", PlistValue::Integer(length)},
                           {"width", PlistValue::Integer(width)},
                           {"height", PlistValue::Integer(height)},
                           {"data", PlistValue::Data(data)},
                           {"pts", PlistValue::Integer(40000)},
                           {"dts", PlistValue::Integer(40000)},
                           {"frameType", PlistValue::Integer(1)},
                           {"screenWidth", PlistValue::Integer(screenWidth)},
                           {"screenHeght", PlistValue::Integer(screenHeight)}});
}

// As with Package, the declared `size` is independent of the bytes in `data`, which lets a test
// send a short block or one with no channels.
PlistValue Pcm(const std::string& data, int64_t size, int64_t channels, int64_t rate = 44100) {
  return PlistValue::Dict({{"channels", PlistValue::Integer(channels)},
                           {"sampleRate", PlistValue::Integer(rate)},
                           {"size", PlistValue::Integer(size)},
                           {"data", PlistValue::Data(data)}});
}

// Shared fixture: one pusher at a time, a group folder inside the fake home, and two separate
// records. `env.log` holds the names of engine calls, while `log` holds the log text.
class ScreenBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Placing the groups under the fake home keeps the tests away from any real app group folder.
    root_ = env.home() + "/groups";
    plat::SetAppGroupRootForTesting(root_);
  }
  void TearDown() override {
    // The pusher goes first, while the group root still points at the test folder, so its teardown
    // cannot touch paths under the default root.
    pusher_.reset();
    plat::SetAppGroupRootForTesting(std::nullopt);
  }
  // May be called several times in one test; each call replaces the previous pusher. The fps of 20
  // and gop of 3 are the values that the published settings are later compared with.
  void Make(int64_t resolution = 5, int64_t orientation = 0) {
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setExternMainStream(true);
    config->setResolution(resolution);
    config->setOrientation(orientation);
    config->setFps(20);
    config->setVideoEncodeGop(3);
    config->setEnableNarrowbandAndHDForScreenPusher(true);
    pusher_ = TovaLivePusher::initWithStreamingConfig(config);
    ASSERT_TRUE(pusher_);
    // Creating the pusher may itself reach the engine, so the record is cleared and Names() starts
    // from what the test does next.
    env.log.Clear();
  }
  // The fake engine does not report the start by itself here: the event is emitted by hand, and it
  // comes after startPushWithURL has been accepted.
  void Push() {
    ASSERT_EQ(pusher_->startPushWithURL("rtmp://127.0.0.1/live/screen"), 0);
    env.engine()->EmitEvent(0xF0030901);  // push started
  }
  std::string Container() const { return root_ + "/" + kGroup; }
  // The name is relative to the group folder. The atomic write means a reader sees either the old
  // file or the whole new one, never a half-written list.
  void WriteFile(const std::string& name, const PlistValue& value) {
    ASSERT_TRUE(plat::WriteFileAtomically(Container() + "/" + name,
                                          plat::PropertyListToXml(value), 0600));
  }
  Lines Names() const { return env.log.Names(); }
  // Looks for an exact name anywhere since the last clear, so it proves that a call happened but
  // not how often or in what order.
  bool Called(const std::string& name) const {
    const Lines names = Names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Declared before the pusher so that it is destroyed after it; the pusher's engine comes from
  // this environment.
  FakeEnvironment env;
  LogCapture log;
  std::string root_;
  std::shared_ptr<TovaLivePusher> pusher_;
};

TEST_F(ScreenBridgeTest, EmptyGroupChangesNothing) {
  Make();
  // Both an empty name and one that climbs out of the groups folder must return -1 and leave no
  // trace: no screen mode, no defaults suite and no file paths.
  EXPECT_EQ(pusher_->startScreenCapture(""), -1);
  EXPECT_EQ(pusher_->startScreenCapture("../x"), -1);
  EXPECT_FALSE(TovaLivePusherTestPeer(pusher_.get()).isScreenPush());
  EXPECT_EQ(pusher_->userDefaults(), nullptr);
  EXPECT_EQ(pusher_->groupFileUrl(), "");
}

TEST_F(ScreenBridgeTest, PushStartPublishesTheEncoderSettings) {
  struct Case {
    int64_t resolution, orientation;
    double width, height;
    int64_t ration;
    // The narrowband switch is on in every config that Make builds, yet resolution 6 expects
    // false. The published value therefore depends on the resolution as well as on the setting.
    bool narrowband;
  } cases[] = {{5, 0, 720, 1280, 0, true}, {5, 1, 1280, 720, 90, true},
               {5, 2, 1280, 720, -90, true}, {6, 0, 1088, 1920, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.resolution) + "/" + std::to_string(c.orientation));
    Make(c.resolution, c.orientation);
    std::atomic<int> posted{0};
    auto& system = plat::SystemNotificationCenter::Get();
    // The observer is added before the capture and push begin, so a notification posted early is
    // not missed. It captures the local counter by reference, which is why it is removed again
    // within the same pass of the loop.
    const auto token = system.AddObserver("VideoFrameInfo", [&](const std::string&) { ++posted; });
    ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
    EXPECT_EQ(pusher_->groupFileUrl(), Container() + "/audioFrame.pcm");
    EXPECT_EQ(pusher_->groupVideoFileUrl(), Container() + "/videoFrame.package");
    Push();
    // The notification arrives asynchronously. Waiting for it also ensures the settings have been
    // announced before they are read below.
    EXPECT_TRUE(WaitFor([&] { return posted.load() >= 1; }));
    system.RemoveObserver(token);
    EXPECT_TRUE(Called("SetIosScreenPusherFlag"));
    EXPECT_FALSE(Called("StartPreviewStream"));  // the extension encodes
    EXPECT_FALSE(TovaLivePusherTestPeer(pusher_.get()).isCheckSizeForScreen());
    // Opens its own handle on the suite by name, the way a second process would, so the check
    // covers what was really shared rather than the pusher's private copy.
    auto suite = plat::SharedDefaults::initWithSuiteName(kGroup);
    const PlistValue info = suite->objectForKey("VideoFrameInfo");
    EXPECT_EQ(info["VideoFrameRate"].intValue(), 20);
    // Orientation swaps the sides: resolution 5 gives 720x1280 upright with ration 0, but 1280x720
    // with 90 or -90 when turned.
    EXPECT_EQ(info["VideoWidth"].doubleValue(), c.width);
    EXPECT_EQ(info["VideoHeight"].doubleValue(), c.height);
    EXPECT_EQ(info["Ration"].intValue(), c.ration);
    EXPECT_EQ(info["targetVideoBitrate"].intValue(), pusher_->getLivePusherConfig()->targetVideoBitrate());
    EXPECT_EQ(info["initialVideoBitrate"].intValue(),
              pusher_->getLivePusherConfig()->initialVideoBitrate());
    EXPECT_EQ(info["gopSize"].intValue(), 3);
    // The type is checked as well as the value, because an integer 1 in place of a boolean could
    // otherwise pass unnoticed.
    EXPECT_EQ(info["enableNarrowbandAndHDForScreenPusher"].type(), PlistValue::Type::kBool);
    EXPECT_EQ(info["enableNarrowbandAndHDForScreenPusher"].boolValue(), c.narrowband);
    // Each pass ends its own push, so the next resolution starts with a new pusher and no running
    // stream.
    pusher_->stopPush();
    pusher_->destory();
  }
}

TEST_F(ScreenBridgeTest, EncoderBitrateGoesToTheExtensionOnlyForAScreenPush) {
  Make();
  avcore::LivePusherCallbackData data;
  data.param0 = 900;
  // No capture has been started yet, so this event must leave the suite without the key. The
  // identical event is sent again below, once the push is a screen push.
  env.engine()->EmitEvent(0xF003020E, data);
  auto suite = plat::SharedDefaults::initWithSuiteName(kGroup);
  EXPECT_TRUE(suite->objectForKey("EncoderBitrateInfo").isNone());

  std::atomic<int> posted{0};
  auto& system = plat::SystemNotificationCenter::Get();
  const auto token =
      system.AddObserver("EncoderBitrateInfo", [&](const std::string&) { ++posted; });
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  Push();
  env.engine()->EmitEvent(0xF003020E, data);
  EXPECT_TRUE(WaitFor([&] { return posted.load() >= 1; }));
  system.RemoveObserver(token);
  // Compares the whole dictionary: param0 of 900 arrives as `bitrate`, and any extra key would
  // fail the test.
  EXPECT_EQ(suite->objectForKey("EncoderBitrateInfo"),
            PlistValue::Dict({{"bitrate", PlistValue::Integer(900)}}));
}

TEST_F(ScreenBridgeTest, FrameWhileNotPushingAdaptsTheSizeOnceAndSendsNothing) {
  Make(5);
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  // The explicit count of 5 is needed because the literal contains zero bytes; built from the
  // pointer alone, the string would end at the first one and be empty.
  WriteFile("videoFrame.package", Package(std::string("\x00\x00\x00\x01\x65", 5), 5));
  pusher_->handlerVideoFrameChangeNotification(plat::Notification{});
  // The second, identical frame must add no calls: the size is adapted by the first one, and
  // Names() below expects a single pair in this order.
  pusher_->handlerVideoFrameChangeNotification(plat::Notification{});
  EXPECT_EQ(Names(), (Lines{"ChangeResolution", "ChangeCustomVideoResolution"}));
  // Push was never called, so the frame may influence the size but its bytes must not reach the
  // engine.
  EXPECT_TRUE(env.engine()->data_calls().empty());
}

TEST_F(ScreenBridgeTest, MalformedInputFromTheExtensionIsRefused) {
  Make(5);
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  Push();
  // Starting the push makes engine calls of its own. Clearing them lets every case below demand an
  // empty list.
  env.log.Clear();
  const std::string frame(100, 'f');
  struct Case {
    const char* what;
    std::function<void()> send;
    const char* line;
  } cases[] = {
      {"short data",
       [&] {
         // 4096 bytes are declared but only 100 are present, so trusting the length would read
         // past the end of the data.
         WriteFile("videoFrame.package", Package(frame, 4096));
         pusher_->handlerVideoFrameChangeNotification({});
       },
       "video frame refused: length 4096"},
      {"no length",
       [&] {
         WriteFile("videoFrame.package", Package(frame, 0));
         pusher_->handlerVideoFrameChangeNotification({});
       },
       "video frame refused: length 0"},
      {"no width",
       [&] {
         // The length agrees with the data here, which leaves the zero width as the only reason
         // for refusal.
         WriteFile("videoFrame.package", Package(frame, 100, 0));
         pusher_->handlerVideoFrameChangeNotification({});
       },
       "video frame refused: size 0x360"},
      {"too wide",
       [&] { pusher_->observeValueForKeyPath("VideoPackage", Package(frame, 100, 9000)); },
       "video frame refused: size 9000x360"},
      {"big file",
       [&] {
         // One byte over 8 MiB, 8388609 in all. The refusal is logged for the file itself, not for
         // a frame, since the content is only spaces.
         ASSERT_TRUE(plat::WriteFileAtomically(Container() + "/videoFrame.package",
                                               std::string((8u << 20) + 1, ' '), 0600));
         pusher_->handlerVideoFrameChangeNotification({});
       },
       "screen capture file refused"},
      {"short pcm",
       [&] {
         WriteFile("audioFrame.pcm", Pcm(std::string(100, 'a'), 1764, 2));
         pusher_->handlerAudioFrameChangeNotification({});
       },
       "audio block refused: size 1764"},
      {"no channels",
       [&] {
         // Size and data agree at 1764 bytes, so the block passes the check that stopped the short
         // one and is refused at sendPCMData instead.
         WriteFile("audioFrame.pcm", Pcm(std::string(1764, 'a'), 1764, 0));
         pusher_->handlerAudioFrameChangeNotification({});
       },
       "sendPCMData refused"},
      {"raw frame size",
       [&] {
         // A 64x64 picture at one and a half bytes per pixel, the layout used by the accepted raw
         // frame in the next test, would need 6144 bytes; only 100 are given.
         pusher_->observeValueForKeyPath(
             "VideoFrame", PlistValue::Dict({{"width", PlistValue::Integer(64)},
                                             {"height", PlistValue::Integer(64)},
                                             {"data", PlistValue::Data(std::string(100, 'r'))}}));
       },
       "raw frame refused: 64x64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that exactly one matching line belongs to this input and not to an
    // earlier one.
    log.Clear();
    c.send();
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(Names(), Lines{});
    // The recorded data calls are not cleared between cases, so this also confirms that nothing
    // slipped through earlier in the loop.
    EXPECT_TRUE(env.engine()->data_calls().empty());
  }
}

TEST_F(ScreenBridgeTest, FramesAndBlocksFromTheExtensionWhilePushing) {
  Make(5);
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  Push();
  const std::string frame("\x00\x00\x00\x01\x65\x88", 6);
  WriteFile("videoFrame.package", Package(frame, 6));
  pusher_->handlerVideoFrameChangeNotification({});
  WriteFile("audioFrame.pcm", Pcm(std::string(1764, 'a'), 1764, 2));
  pusher_->handlerAudioFrameChangeNotification({});
  // 64 * 32 * 3 / 2 is 3072 bytes, exactly what the declared width and height call for.
  const std::string raw(64 * 32 * 3 / 2, 'r');
  pusher_->observeValueForKeyPath(
      "VideoFrame", PlistValue::Dict({{"width", PlistValue::Integer(64)},
                                      {"height", PlistValue::Integer(32)},
                                      {"data", PlistValue::Data(raw)}}));
  const auto calls = env.engine()->data_calls();
  // An ASSERT, because the indexing below would run off the vector if a call were lacking.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "InputEncodedVideoData");
  EXPECT_EQ(calls[0].bytes, frame);
  // In order: the length, the two equal timestamps, the frame type, then the width and height, all
  // as Package set them.
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{6, 40000, 40000, 1, 640, 360}));
  EXPECT_EQ(calls[1].op, "InputStreamAudioData");
  EXPECT_EQ(calls[1].args[0], 1764);
  EXPECT_EQ(calls[2].op, "InputStreamVideoData");
  EXPECT_EQ(calls[2].bytes, raw);
}

TEST_F(ScreenBridgeTest, SecondPushDeliversEachFrameOnce) {
  Make(5);
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  Push();
  ASSERT_EQ(pusher_->stopPush(), 0);
  // Stopping leaves screen mode and drops the suite, so a second push needs startScreenCapture
  // again rather than just another Push.
  EXPECT_FALSE(TovaLivePusherTestPeer(pusher_.get()).isScreenPush());
  EXPECT_EQ(pusher_->userDefaults(), nullptr);
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  Push();
  WriteFile("videoFrame.package", Package(std::string(6, 'k'), 6));
  // Posted through the notification center instead of calling the handler directly. An observer
  // left over from the first push would then handle the frame a second time and show up in the
  // count.
  ASSERT_TRUE(plat::SystemNotificationCenter::Get().Post("VideoFrameChange"));
  ASSERT_TRUE(WaitFor([&] { return !env.engine()->data_calls().empty(); }));
  // An audio block after it marks the end of what that frame caused.
  WriteFile("audioFrame.pcm", Pcm(std::string(1764, 'a'), 1764, 2));
  ASSERT_TRUE(plat::SystemNotificationCenter::Get().Post("AudioFrameChange"));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& c : env.engine()->data_calls()) {
      if (c.op == "InputStreamAudioData") return true;
    }
    return false;
  }));
  int frames = 0;
  // Each comparison adds 0 or 1, so `frames` ends as the number of video calls.
  for (const auto& c : env.engine()->data_calls()) frames += c.op == "InputEncodedVideoData";
  EXPECT_EQ(frames, 1);
}

TEST_F(ScreenBridgeTest, FinishBroadcastStopsThePush) {
  Make(5);
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  Push();
  std::atomic<int> stops{0};
  auto& system = plat::SystemNotificationCenter::Get();
  const auto token =
      system.AddObserver("StopScreenEncoder", [&](const std::string&) { ++stops; });
  auto extension = plat::SharedDefaults::initWithSuiteName(kGroup);
  // Written through a second handle on the suite, as the extension would do; the pusher has to
  // notice the change without any direct call.
  ASSERT_TRUE(extension->setObject(PlistValue::Integer(1), "FinishBroadcast"));
  EXPECT_TRUE(WaitFor([&] { return Called("StopPushStream"); }));
  EXPECT_TRUE(WaitFor([&] { return stops.load() >= 1; }));
  system.RemoveObserver(token);
  // Polled rather than checked once, because the flag may still be set for a moment after the stop
  // call and the notification have been seen.
  EXPECT_TRUE(WaitFor([&] { return !TovaLivePusherTestPeer(pusher_.get()).isScreenPush(); }));
  EXPECT_EQ(pusher_->getLiveStatus(), 6);
}

// The fake extension as the other process, sending what it must not.
class ScreenBridgeIntegrationTest : public ScreenBridgeTest {
 protected:
  // Writes the input files, starts the child, begins the push and then releases the child. Returns
  // everything the child printed so that the caller can search it.
  std::string Run(const std::string& variant) {
    const std::string frames = env.home() + "/frames.bin";
    {
      // The inner scope closes the stream, so the file is flushed to disk before the child opens
      // it.
      std::ofstream out(frames, std::ios::binary);
      const std::string unit("\x00\x00\x00\x02\x65\x88", 6);
      for (int i = 0; i < 10; ++i) {
        // One record is 16 bytes of timestamps, 12 bytes of width, height and type, 4 bytes of
        // size, then the unit. With a 6-byte unit that makes 38 bytes, or 380 for all ten, in the
        // machine's own byte order.
        const int64_t t[2] = {i * 40000, i * 40000};
        // Only the first frame has type 5; the other nine have type 1.
        const int32_t ints[3] = {640, 360, i == 0 ? 5 : 1};
        const uint32_t size = static_cast<uint32_t>(unit.size());
        out.write(reinterpret_cast<const char*>(t), 16);
        out.write(reinterpret_cast<const char*>(ints), 12);
        out.write(reinterpret_cast<const char*>(&size), 4);
        out.write(unit.data(), static_cast<std::streamsize>(unit.size()));
      }
    }
    const std::string pcm = env.home() + "/pcm.raw";
    {
      std::ofstream out(pcm, std::ios::binary);
      out << std::string(48000 * 2, '\x01');
    }
    const std::string command = "python3 '" + avcore::testing::SourceDir() +
                                "/tools/fake-broadcast-extension' --root '" + root_ +
                                "' --group " + kGroup + " --frames '" + frames + "' --pcm '" +
                                pcm + "' --seconds 0.4 --variant " + variant + " --go Go";
    FILE* child = popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    std::string out;
    char line[512];
    // "ready": it has read the notification counters.
    if (fgets(line, sizeof(line), child)) out += line;
    // The capture starts only after the child's first line, so notifications posted from here on
    // are newer than the counters it has read.
    EXPECT_EQ(pusher_->startScreenCapture(kGroup), 0);
    Push();
    // Releases the child, which was started with `--go Go`, only once the push is running.
    EXPECT_TRUE(plat::SystemNotificationCenter::Get().Post("Go"));
    while (fgets(line, sizeof(line), child)) out += line;
    // Reached after reading to end of file, so the child cannot hang on a full pipe. A result of 0
    // means it exited normally with status 0.
    EXPECT_EQ(pclose(child), 0);
    return out;
  }
};

TEST_F(ScreenBridgeIntegrationTest, MalformedVariantsAreRefused) {
  struct Case {
    const char* variant;
    std::vector<const char*> lines;
  } cases[] = {
      {"short", {"video frame refused: length", "audio block refused"}},
      {"missing-keys", {"video frame refused: length 0", "audio block refused: size 0"}},
      {"zero-channels", {"sendPCMData refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Make(5);
    log.Clear();
    const std::string out = Run(c.variant);
    // Shows that the stop notice made it back to the other process, so the run ended in the
    // regular way despite the bad input.
    EXPECT_NE(out.find("StopScreenEncoder received"), std::string::npos) << out;
    // At least one match rather than exactly one, since the child may send several bad frames or
    // blocks in a run.
    for (const char* line : c.lines) EXPECT_GE(log.Count(line), 1) << line;
    int frames = 0;
    for (const auto& call : env.engine()->data_calls()) {
      // All three variants spoil the audio, so no block may reach the engine in any of them.
      EXPECT_NE(call.op, "InputStreamAudioData");
      frames += call.op == "InputEncodedVideoData";
    }
    // Well-formed frames of that run still go through.
    EXPECT_EQ(frames > 0, std::string(c.variant) == "zero-channels");
    pusher_->destory();
  }
}

}  // namespace
