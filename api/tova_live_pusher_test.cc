/*
 * Creates pushers through initWithConfig against a recording engine and checks what creation,
 * conversion, event dispatch and teardown leave behind. Results are read from several sides: log
 * lines by tag and severity, the list of engine calls, the diagnostics record, and internal values
 * read through the test peer. The fixture keeps the environment and log capture alive for the
 * whole test, while process-wide hooks are put back after it. Many expectations compare complete
 * lists, so an added, dropped or reordered call or log line in creation or teardown fails them.
 */
#include "api/tova_live_pusher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/diagnostics_services.h"
#include "api/pusher_for_call.h"
#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/recording_delegates.h"
#include "api/testing/temp_home.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_base.h"
#include "diagnostics/report/zeno_live_event_report_info_utils.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"
#include "platform/thread/thread.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;

// The members outlive any pusher that a test body holds in a local variable, so a teardown at the
// end of the body still finds the environment and the log capture in place.
class TovaLivePusherTest : public ::testing::Test {
 protected:
  // These settings are static or global, so a value left by one test would reach the next one.
  // Clearing the event observer also matters because a test may install a lambda that captures its
  // own local variables by reference. TearDown runs even when an ASSERT ends the body early.
  void TearDown() override {
    TovaLivePusher::setHardwareHevcDecodeQueryForTesting(nullptr);
    TovaLivePusher::setEngineEventObserverForTesting(nullptr);
    TovaLivePusher::setDebugViewFlag(false);
    plat::OverrideMachineName(std::nullopt);
    plat::OverrideMobileOSVersion(std::nullopt);
  }
  FakeEnvironment env;
  LogCapture log;
};

// A null configuration is replaced by a default one instead of being refused. Its resolution value
// 4 becomes 544x960 in the engine, and the mode text becomes "basic".
TEST_F(TovaLivePusherTest, NilConfigGivesDefaultsAndBasicMode) {
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  ASSERT_TRUE(peer.config());
  EXPECT_EQ(peer.config()->resolution(), 4);
  ASSERT_NE(env.engine(), nullptr);
  EXPECT_EQ(env.engine()->config().width, 544);
  EXPECT_EQ(env.engine()->config().height, 960);
  EXPECT_EQ(env.diagnostics.mode_text, "basic");
  // The diagnostics refer to the pusher weakly, so lock() must yield the very object the caller
  // owns.
  EXPECT_EQ(env.diagnostics.pusher.lock(), pusher);
  EXPECT_EQ(peer.statusMonitor()->pushStatus(), 1);
  EXPECT_EQ(peer.statusMonitor()->getCurrentStatusString(), "Initlized");
  // The whole list is compared, with the severity letter in front of each line. One more tagged
  // line during creation makes this fail.
  EXPECT_EQ(log.TaggedWithSeverity("TovaLivePusher"),
            (std::vector<std::string>{"D:checkCurrentNetwork WIFI", "D:TovaLivePusher Init",
                                      "D:SDK Version:4.4.8"}));

  // The first pusher is still alive here; creating the second one overwrites the mode text.
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setLivePushMode(TovaLivePushInteractiveMode);
  auto interactive = TovaLivePusher::initWithConfig(config);
  ASSERT_TRUE(interactive);
  EXPECT_EQ(env.diagnostics.mode_text, "interactive");
}

// With encoder mode 0, a request for codec 1 survives only if the machine, the system version and
// the decode query all agree; otherwise the codec becomes 0. With encoder mode 1 nothing is
// checked and codec 1 stays, even on a machine that fails the check in mode 0.
TEST_F(TovaLivePusherTest, HevcFallsBackUnlessTheDeviceCanDecodeIt) {
  struct Case {
    const char* machine;
    const char* version;
    bool decodes;
    int64_t encoder_mode;
    int64_t codec_after;
    const char* line;  // "" when the check is not asked
  };
  const char* kYes = "D:TovaLivePusher : Support H265 Encode/Decode!";
  const char* kNo = "D:TovaLivePusher : Not support H265 Encode/Decode!";
  // Neighbouring rows differ in one condition to show the borders: iPhone8,1 fails where iPhone9,1
  // passes, and version 10.3 fails where 11.0 passes. iPad8,1 fails although its version and
  // decode answer are both good.
  const Case cases[] = {
      {"iPhone8,1", "16.0", true, 0, 0, kNo},
      {"iPhone9,1", "16.0", true, 0, 1, kYes},
      {"iPhone10,3", "16.0", true, 0, 1, kYes},
      {"iPhone10,3", "16.0", false, 0, 0, kNo},
      {"iPhone10,3", "10.3", true, 0, 0, kNo},
      {"iPhone10,3", "11.0", true, 0, 1, kYes},
      {"iPad8,1", "16.0", true, 0, 0, kNo},
      {"x86_64", "16.0", false, 1, 1, ""},
      {"iPhone8,1", "16.0", false, 1, 1, ""},
  };
  for (const Case& c : cases) {
    plat::OverrideMachineName(c.machine);
    plat::OverrideMobileOSVersion(c.version);
    // The hook stays installed after this iteration, so it captures its own copy of the answer and
    // not a reference into the table.
    const bool decodes = c.decodes;
    TovaLivePusher::setHardwareHevcDecodeQueryForTesting([decodes] { return decodes; });
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setVideoEncoderMode(c.encoder_mode);
    config->setVideoHardEncoderCodec(1);
    // Cleared just before creation, so that the front line belongs to this case and not to the
    // previous one.
    log.Clear();
    auto pusher = TovaLivePusher::initWithConfig(config);
    ASSERT_TRUE(pusher);
    SCOPED_TRACE(c.machine);
    // The fallback is written into the caller's own configuration object, and the engine then
    // receives the same value.
    EXPECT_EQ(config->videoHardEncoderCodec(), c.codec_after);
    EXPECT_EQ(env.engine()->config().videoHardEncoderCodec, c.codec_after);
    const auto lines = log.TaggedWithSeverity("TovaLivePusher");
    ASSERT_FALSE(lines.empty());
    // An empty string means that the check leaves no line, so the first line is that of the next
    // creation step.
    if (*c.line) {
      EXPECT_EQ(lines.front(), c.line);
    } else {
      EXPECT_EQ(lines.front(), "D:checkCurrentNetwork WIFI");
    }
  }
}

// The bit rate 5001 is one above the upper limit of 5000. Creation returns null and no engine is
// made, but the half-built pusher still goes through its teardown. The debug flag is on so that
// the debug lines can be compared too.
TEST_F(TovaLivePusherTest, BadConfigurationIsRefusedBeforeAnEngineExists) {
  TovaLivePusher::setDebugViewFlag(true);
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setTargetVideoBitrate(5001);
  EXPECT_EQ(TovaLivePusher::initWithConfig(config), nullptr);
  std::vector<std::string> lines;
  // Two tags are collected into one list because their relative order matters. A result of 0 from
  // rfind with position 0 means that the text starts with the tag.
  for (const auto& e : log.Entries()) {
    if (e.text.rfind("[TovaPusherStatusCheck]", 0) == 0 || e.text.rfind("[TovaLivePusher]", 0) == 0) {
      lines.push_back(std::string(1, e.severity) + ":" + e.text);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "E:[TovaPusherStatusCheck]PushConfig TargetBitrate Value Illegality, "
                       "Permissible Range:[100 5000]",
                       "E:[TovaLivePusher]Pusher Init Param Error",
                       // The refused pusher is released, and its teardown runs
                       // (the music stop is refused: nothing plays).
                       "D:[TovaLivePusher]TovaLivePusher Destory",
                       "D:[TovaLivePusher]TovaLivePusher StopBGM",
                       "E:[TovaPusherStatusCheck]TovaLivePusher Not Init"}));
  // The order differs from the log: there the destroy line comes before the music stop, here it
  // comes last.
  EXPECT_EQ(env.diagnostics.debug_lines,
            (std::vector<std::string>{"Pusher Init Param Error", "StopBGM",
                                      "TovaLivePusher StopBGM Sequence Error", "Pusher Destory"}));
  EXPECT_EQ(env.engines_made(), 0);
}

// Values taken from the configuration are set explicitly and read back through the peer; the
// remaining ones are the start values every method relies on after creation. Status 1 is the state
// that creation ends in.
TEST_F(TovaLivePusherTest, CreationLeavesStatusOneWithEveryVariableSet) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setPushMirror(true);
  config->setPreviewMirror(true);
  config->setCameraType(0);
  config->setTargetVideoBitrate(1200);
  config->setMinVideoBitrate(300);
  config->setFlash(true);
  config->setResolution(5);
  auto pusher = TovaLivePusher::initWithConfig(config);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  // Comparing shared pointers compares addresses, so the pusher holds the caller's configuration
  // itself and not a copy.
  EXPECT_EQ(peer.config(), config);
  EXPECT_EQ(peer.engine(), env.engine());
  EXPECT_EQ(peer.statusMonitor()->pushStatus(), 1);
  EXPECT_EQ(peer.statusMonitor()->bgmStatus(), 0);
  ASSERT_TRUE(peer.displayView());
  EXPECT_TRUE(peer.displayView()->layer().opaque);
  ASSERT_TRUE(peer.performanceInfo());
  EXPECT_EQ(peer.performanceInfo()->publishType, 1);
  EXPECT_EQ(peer.performanceInfo()->videoGop, 5);
  EXPECT_EQ(peer.currentZoom(), 1.0f);
  EXPECT_TRUE(peer.isPushMirror());
  EXPECT_TRUE(peer.isPreviewMirror());
  EXPECT_EQ(peer.currentPauseTime(), 0);
  EXPECT_EQ(peer.cameraType(), 0);
  EXPECT_EQ(peer.currentTargetBitrate(), 1200);
  EXPECT_EQ(peer.currentMinBitrate(), 300);
  EXPECT_TRUE(peer.flash());
  EXPECT_EQ(peer.captureVolume(), 50);
  EXPECT_EQ(peer.bgmVolume(), 50);
  EXPECT_EQ(peer.watermarkCount(), 0);
  EXPECT_EQ(peer.dynamicWaterMarkCount(), 0);
  EXPECT_FALSE(peer.isRestart());
  EXPECT_FALSE(peer.isUseBlueTooth());
  EXPECT_TRUE(peer.needSendReconnectStart());
  EXPECT_FALSE(peer.isBackgroundWithStopPush());
  EXPECT_FALSE(peer.isSetNetworkPoorImage());
  EXPECT_FALSE(peer.isSetNullPreview());
  EXPECT_EQ(peer.pushURLAuthDuration(), 0);
  EXPECT_FALSE(peer.startPushReportResult());
  EXPECT_EQ(peer.lastVideoRotation(), -1);
  EXPECT_EQ(peer.mediaInfoCount(), 0);
  EXPECT_FALSE(peer.isCheckSizeForScreen());
  EXPECT_FALSE(peer.isDestoryed());
  EXPECT_EQ(pusher->currentUrl(), "");
  EXPECT_EQ(pusher->errorDelegate(), nullptr);
  // The pusher keeps this delegate weakly. Once the last outside owner lets go, the getter returns
  // null, so the application has to keep the delegate alive.
  auto bgm = std::make_shared<TovaLivePusherBGMDelegate>();
  pusher->setBgmDelegate(bgm);
  EXPECT_EQ(pusher->bgmDelegate(), bgm);
  bgm.reset();
  EXPECT_EQ(pusher->bgmDelegate(), nullptr);
}

// Fixes the order of creation: the cache log path and common parameters are set before the engine
// is constructed, and the two callback sets are registered after InitWithConfig.
TEST_F(TovaLivePusherTest, EngineCallsInOrderOnTheCallersThread) {
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  EXPECT_EQ(env.log.Names(),
            (std::vector<std::string>{"SetCacheLogPath", "SetCommonParams", "Engine",
                                      "InitWithConfig", "SetCustomFilterCallbacks",
                                      "SetCustomDetectorCallbacks", "GetSDKVersion"}));
  // Creation must not move any of these calls to another thread. Both the id and the name are
  // compared, and the call name is printed on a mismatch.
  for (const auto& call : env.log.Calls()) {
    EXPECT_EQ(call.thread_id, plat::CurrentThreadId()) << call.name;
    EXPECT_EQ(call.thread_name, plat::CurrentThreadName()) << call.name;
  }
  // Indexes 4 and 5 refer to the list above: the filter callbacks and the detector callbacks.
  const auto calls = env.log.Calls();
  EXPECT_EQ(calls[4].args, "all context");
  EXPECT_EQ(calls[5].args, "all context");
  const std::string crash_dir = env.home() + "/Library/Caches/TovaLivePusher_Crash";
  EXPECT_EQ(env.settings.cache_log_path, crash_dir);
  EXPECT_TRUE(plat::DirectoryExists(crash_dir));
  EXPECT_EQ(env.settings.common_params, env.diagnostics.getCommomProperties());
  // The context is derived from the raw pusher pointer. The engine hands it back on callbacks,
  // which is how they find their pusher.
  EXPECT_EQ(env.engine()->context(), api::CallContext(pusher.get()));
}

// Follows each configuration value into the engine's structure. Different numbers for related
// fields, such as 1800, 250 and 900 for the three video bit rates, make a swapped pair fail.
TEST_F(TovaLivePusherTest, ConversionFollowsTheFieldTable) {
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setResolution(5);
  config->setOrientation(1);
  config->setFps(24);
  config->setMinFps(9);
  config->setTargetVideoBitrate(1800);
  config->setMinVideoBitrate(250);
  config->setInitialVideoBitrate(900);
  config->setAudioBitrate(64);
  config->setVideoEncodeGop(3);
  config->setAudioSampleRate(44100);
  config->setAudioChannel(2);
  config->setConnectRetryCount(7);
  // The interval is a float here and an integer in the engine. The fraction is cut off, so 1500.7
  // becomes 1500 and not 1501.
  config->setConnectRetryInterval(1500.7f);
  config->setSendDataTimeout(4000);
  config->setCameraType(0);
  config->setVideoEncoderMode(1);
  config->setAudioEncoderProfile(5);
  config->setPushMirror(true);
  config->setPreviewMirror(true);
  config->setVideoOnly(true);
  config->setAutoFocus(false);
  config->setFlash(true);
  config->setQualityMode(2);
  config->setEnableAutoBitrate(false);
  config->setEnableAutoResolution(true);
  config->setPreviewDisplayMode(2);
  config->setRequireGLSharedContext(true);
  config->setUseCorvanPlayerForBGM(true);
  config->setEnableNarrowbandAndHDForScreenPusher(false);
  config->setAudioScene(3);
  config->setAudioFromExternal(false);
  config->setVideoHardEncoderCodec(1);
  config->setOpenBFrame(true);
  config->setAudioSessionOperationRestriction(6);
  auto pusher = TovaLivePusher::initWithConfig(config);
  ASSERT_TRUE(pusher);
  // The reference points into the running engine's configuration, so the pusher has to stay alive
  // while it is read. The default-constructed structure supplies the expected values for fields
  // that conversion leaves alone.
  const avcore::LivePusherConfig& r = env.engine()->config();
  const avcore::LivePusherConfig d;
  // Orientation 1 gives the wide form of resolution 5, so the larger side becomes the width.
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  EXPECT_EQ(r.fps, 24);
  EXPECT_EQ(r.minFps, 9);
  // The target bit rate of the configuration arrives as the engine's maximum.
  EXPECT_EQ(r.maxBitrate, 1800);
  EXPECT_EQ(r.minBitrate, 250);
  EXPECT_EQ(r.initialBitrate, 900);
  // Only the audio rate is scaled here: 64 times 1000 gives 64000, while the video rates above
  // pass unchanged.
  EXPECT_EQ(r.audioBitrate, 64000);
  EXPECT_EQ(r.videoGOPSize, 3);
  EXPECT_EQ(r.audioSample, 44100);
  EXPECT_EQ(r.audioChannel, 2);
  EXPECT_EQ(r.connectRetryCount, 7);
  EXPECT_EQ(r.connectRetryInterval, 1500);
  EXPECT_EQ(r.sendDataTimeout, 4000);
  EXPECT_EQ(r.orientaion, 1);
  EXPECT_EQ(r.cameraPosition, 0);
  EXPECT_EQ(r.encoderMode, 1);
  EXPECT_EQ(r.videoHardEncoderCodec, 1);
  EXPECT_EQ(r.audioEncoderSwitch, 1);  // the field after the codec
  EXPECT_EQ(r.audioEncoderProfile, 5);
  EXPECT_TRUE(r.pushMirror);
  EXPECT_TRUE(r.previewMirror);
  EXPECT_FALSE(r.audioOnly);
  EXPECT_TRUE(r.videoOnly);
  EXPECT_FALSE(r.autoFocus);
  EXPECT_TRUE(r.flash);
  EXPECT_EQ(r.qualityMode, 2);
  EXPECT_FALSE(r.enableBitrateControl);
  EXPECT_TRUE(r.enableAutoResolution);
  EXPECT_EQ(r.displayMode, 2);
  EXPECT_TRUE(r.requireGLSharedContext);
  // Here and on the next line the two structures use different names for the same setting, so the
  // pairing cannot be told from the names.
  EXPECT_TRUE(r.useZenoPlayerForBGM);
  EXPECT_FALSE(r.useSharpForScreenPush);
  EXPECT_EQ(r.audioScene, 3);
  EXPECT_FALSE(r.audioFromExternal);
  // The switch for B-frames is a bool in the configuration and a count in the engine: true becomes
  // 1.
  EXPECT_EQ(r.bFrames, 1);
  EXPECT_EQ(r.audioSessionOperationRestriction, 6);
  // Untouched fields keep their defaults.
  EXPECT_EQ(r.captureReserve, d.captureReserve);
  EXPECT_EQ(r.videoFormat, d.videoFormat);
  EXPECT_EQ(r.audioFormat, d.audioFormat);
  EXPECT_EQ(r.exposure, d.exposure);
  EXPECT_EQ(r.enableCrashHandler, d.enableCrashHandler);
  EXPECT_EQ(r.screenPush, d.screenPush);
  EXPECT_EQ(r.ptsMaxDiff, d.ptsMaxDiff);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.publisherValues[i], d.publisherValues[i]);
  EXPECT_EQ(r.bandwidthWindowUs, d.bandwidthWindowUs);
  EXPECT_EQ(r.monitorReserve, d.monitorReserve);
  EXPECT_EQ(r.monitorValues[0], d.monitorValues[0]);
  EXPECT_EQ(r.monitorValues[1], d.monitorValues[1]);
  EXPECT_EQ(r.reportThreshold, d.reportThreshold);
  EXPECT_EQ(r.headset, d.headset);
  EXPECT_EQ(r.mute, d.mute);
  EXPECT_EQ(r.bgmVolume, d.bgmVolume);
  EXPECT_EQ(r.videoEncodingWidht, d.videoEncodingWidht);
  EXPECT_EQ(r.videoEncodingHeight, d.videoEncodingHeight);

  // Defaults: the audio bit rate product wraps in 32 bits, B-frames off.
  TovaLivePushConfig wide;
  wide.setAudioBitrate(3000000);
  wide.setOpenBFrame(false);
  // Conversion is called directly on the existing pusher, so no second engine is created from this
  // configuration.
  const auto w = pusher->transTovaLivePushConfigToNativeLivePusherConfig(wide);
  // The product is 3,000,000,000, above the int32 maximum of 2,147,483,647, and ends up as
  // -1,294,967,296. The expectation multiplies unsigned numbers because signed overflow would be
  // undefined behaviour.
  EXPECT_EQ(w.audioBitrate, static_cast<int32_t>(3000000u * 1000u));
  EXPECT_EQ(w.bFrames, 0);
  EXPECT_EQ(w.width, 544);
}

// Checks the crash directory, the generated ids and the two log settings, the last both before and
// after destory.
TEST_F(TovaLivePusherTest, HelpersAndLogSettings) {
  const std::string dir = env.home() + "/Library/Caches/TovaLivePusher_Crash";
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  // Creation has already made the directory. Removing it shows that defaultCrashDir creates it
  // again by itself.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(pusher->defaultCrashDir(), dir);
  EXPECT_TRUE(plat::DirectoryExists(dir));
  // A directory inside it must survive the next call, which shows that an existing crash directory
  // is kept and not emptied or rebuilt.
  const std::string marker = dir + "/keep";
  std::filesystem::create_directory(marker);
  EXPECT_EQ(pusher->defaultCrashDir(), dir);
  EXPECT_TRUE(plat::DirectoryExists(marker));

  // Uppercase hexadecimal digits in groups of 8, 4, 4, 4 and 12, joined by dashes.
  const std::regex uuid("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
  const std::string a = pusher->createUUID(), b = pusher->createUUID();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid)) << b;
  EXPECT_NE(a, b);

  env.log.Clear();
  log.Clear();
  EXPECT_EQ(pusher->setLogLevel(4), 0);
  EXPECT_EQ(pusher->setLogPath("/tmp/logs", 512), 0);
  EXPECT_EQ(env.log.Names(), (std::vector<std::string>{"SetLogLevel", "SetLogPath"}));
  EXPECT_EQ(env.log.Calls()[1].args, "/tmp/logs 512");

  // destory ends the pusher while the object stays alive, so its methods can still be called. The
  // status drops to 0, and both log setters now answer -4 without reaching the engine.
  pusher->destory();
  TovaLivePusherTestPeer peer(pusher.get());
  EXPECT_EQ(peer.statusMonitor()->pushStatus(), 0);
  EXPECT_TRUE(peer.isDestoryed());
  EXPECT_EQ(pusher->setLogLevel(4), -4);
  EXPECT_EQ(pusher->setLogPath("/tmp/logs", 512), -4);
  // The successful setter calls left no tagged line; the two errors at the end belong to the two
  // refused calls, one each.
  EXPECT_EQ(log.TaggedWithSeverity("TovaLivePusher"),
            (std::vector<std::string>{"D:TovaLivePusher Destory", "D:TovaLivePusher StopBGM",
                                      "E:TovaLivePusher Not Init", "E:TovaLivePusher Not Init"}));
}

// The setters are plain stores. Values such as -1 or 12 are neither rejected nor logged, so any
// check of the allowed order has to happen in their callers.
TEST_F(TovaLivePusherTest, StatusSettersStoreAnyValueSilently) {
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  TovaLivePusherTestPeer peer(pusher.get());
  log.Clear();
  for (int64_t s : {int64_t{12}, int64_t{-1}, int64_t{5}}) {
    pusher->pusherTypeChangedWithStatus(s);
    EXPECT_EQ(peer.statusMonitor()->pushStatus(), s);
    pusher->bgmTypeChangedWithStatus(s);
    EXPECT_EQ(peer.statusMonitor()->bgmStatus(), s);
  }
  EXPECT_TRUE(log.Entries().empty());
}

// When the engine's initialisation returns -4, creation gives null, and the engine that already
// exists is released in the usual way.
TEST_F(TovaLivePusherTest, FailedEngineInitialisationReleasesTheEngine) {
  env.script.init_result = -4;
  EXPECT_EQ(TovaLivePusher::initWithConfig(nullptr), nullptr);
  EXPECT_EQ(log.TaggedWithSeverity("TovaLivePusher"),
            (std::vector<std::string>{"E:Pusher Init Engine Error:-4", "D:TovaLivePusher Destory",
                                      "D:TovaLivePusher StopBGM"}));
  const auto names = env.log.Names();
  // Guards the iterator arithmetic below: with fewer than three names, end() - 3 would point
  // before the start of the list.
  ASSERT_GE(names.size(), 3u);
  // The event context is reset before the engine is destroyed, in the same order as in a normal
  // teardown.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"InitWithConfig", "ResetEventNotifyContext", "~Engine"}));
}

// An exception thrown while the engine is being made does not leave initWithConfig. Its text goes
// to the log, the pusher is torn down and the caller gets null.
TEST_F(TovaLivePusherTest, ExceptionDuringCreationGivesNull) {
  api::SetLivePusherEngineFactoryForTesting(
      []() -> std::unique_ptr<api::LivePusherEngine> { throw std::runtime_error("no engine"); });
  EXPECT_EQ(TovaLivePusher::initWithConfig(nullptr), nullptr);
  EXPECT_EQ(log.TaggedWithSeverity("TovaLivePusher"),
            (std::vector<std::string>{"E:Pusher Init Exception:no engine",
                                      "D:TovaLivePusher Destory", "D:TovaLivePusher StopBGM"}));
}

TEST_F(TovaLivePusherTest, EventsAndFrameCallbacksReachThePusherUntilTeardown) {
  struct Seen {
    TovaLivePusher* pusher;
    int event;
    std::string thread;
  };
  std::vector<Seen> seen;
  // The observer records the thread name as well, because events are emitted from the test's
  // thread but must be handled on the engine's.
  TovaLivePusher::setEngineEventObserverForTesting([&](TovaLivePusher* p, int event) {
    seen.push_back({p, event, plat::CurrentThreadName()});
  });
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  api_testing::FakeLivePusherEngine* engine = env.engine();
  // The value does not fit a positive int, hence the cast. The same negative number has to reach
  // the observer unchanged. The checks below read the record right away, so they rely on the event
  // having been handled when EmitEvent returns.
  engine->EmitEvent(static_cast<int>(0xF0030201));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pusher, pusher.get());
  EXPECT_EQ(seen[0].event, static_cast<int>(0xF0030201));
  EXPECT_EQ(seen[0].thread, "live_pusher_tid");
  // Without delegates: the texture is kept and the detector answers 0.
  EXPECT_EQ(engine->filter_process()(17, 64, 64, 0, engine->filter_context()), 17);
  EXPECT_EQ(engine->detector_process()(0, 64, 64, 0, 0, 0, api::CallContext(pusher.get())), 0);

  env.log.Clear();
  // This drops the last owner, so the engine is destroyed too. The raw engine pointer must not be
  // used after this line.
  pusher.reset();
  EXPECT_EQ(env.log.Names(), (std::vector<std::string>{"ResetEventNotifyContext", "~Engine"}));
}

// Application threads set and clear delegates while the engine's thread
// dispatches events to them and the pusher is torn down.
TEST_F(TovaLivePusherTest, DelegatesChangeWhileEventsAreDispatched) {
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  api_testing::FakeLivePusherEngine* engine = env.engine();
  auto delegates = std::make_shared<api_testing::RecordingDelegates>();
  // Even rounds set all four delegates and odd rounds clear them. Both callers pass an even number
  // of rounds, so the last round clears everything: with 400 rounds the final index is 399.
  auto swap = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const bool on = i % 2 == 0;
      pusher->setInfoDelegate(on ? delegates : nullptr);
      pusher->setNetworkDelegate(on ? delegates : nullptr);
      pusher->setErrorDelegate(on ? delegates : nullptr);
      pusher->setBGMDelegate(on ? delegates : nullptr);
    }
  };
  std::thread application(swap, 400);
  // Nothing is checked about these events, since it depends on timing which of them meet a
  // delegate. The loop only has to run against the setters without failing.
  for (int i = 0; i < 50; ++i) engine->EmitEvent(static_cast<int>(0xF0030901));  // push started
  application.join();
  // All delegates are null after the join. Only the info delegate is set again, and older records
  // are dropped, so exactly one method call can be expected from the next event.
  pusher->setInfoDelegate(delegates);
  delegates->Clear();
  engine->EmitEvent(static_cast<int>(0xF0030901));
  EXPECT_EQ(delegates->Methods(), std::vector<std::string>{"onPushStarted"});

  // Delegates keep changing while the engine goes away. The test still owns the pusher, so the
  // object itself outlives the thread, which is joined before the body ends.
  std::thread late(swap, 200);
  pusher->destory();
  late.join();
}

// A line added while the flag is off is dropped and not kept for later: "one 1" does not appear
// once the flag is on. A null format adds nothing.
TEST_F(TovaLivePusherTest, DebugLinesOnlyWhileTheWindowIsShown) {
  auto pusher = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher);
  EXPECT_TRUE(env.diagnostics.debug_lines.empty());
  EXPECT_FALSE(TovaLivePusher::isDebugViewShown());
  pusher->addDebugLog("one %d", 1);
  TovaLivePusher::setDebugViewFlag(true);
  pusher->addDebugLog("two %s", "x");
  pusher->addDebugLog(nullptr);
  EXPECT_EQ(env.diagnostics.debug_lines, (std::vector<std::string>{"two x"}));
  // The pusher is kept in a variable because a temporary would be torn down at once, and its
  // teardown lines would then stand last.
  auto second = TovaLivePusher::initWithConfig(nullptr);
  EXPECT_EQ(env.diagnostics.debug_lines.back(), "Pusher Init, Version:4.4.8");
}

// These are static functions and work without any pusher. The version query accounts for the first
// of the four calls, so the settings start at index 1.
TEST_F(TovaLivePusherTest, BaseSettingsForwardToTheEngine) {
  EXPECT_EQ(TovaLiveBase::getSDKVersion(), "4.4.8");
  TovaLiveBase::setLogLevel(2);
  TovaLiveBase::setConsoleEnable(true);
  TovaLiveBase::setLogPath("/tmp/x", 100);
  const auto calls = env.log.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].name + " " + calls[1].args, "SetLogLevel 2");
  EXPECT_EQ(calls[2].name + " " + calls[2].args, "SetConsoleEnabled 1");
  EXPECT_EQ(calls[3].name + " " + calls[3].args, "SetLogPath /tmp/x 100");
}

// Runs without the fixture, on the default diagnostics services and a temporary home directory.
TEST(DefaultDiagnosticsServices, PropertiesFromTheReportParameters) {
  api_testing::TempHome home;
  plat::SetAppInfo({"com.example.pusher", "Pusher", "3.2", ""});
  plat::OverrideMachineName("iPhone12,1");
  api::DefaultDiagnosticsServices services;
  const auto props = services.getCommomProperties();
  // No fixture clears the override here, so it is removed as soon as the properties have been read
  // and before any check can fail.
  plat::OverrideMachineName(std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [k, v] : props) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "app_n", "app_v", "brand", "den",
                                            "device_id", "osn", "osv", "unique_id"}));
  EXPECT_TRUE(std::regex_match(props.at("unique_id"), std::regex("^[0-9A-F]{32}$")));
  EXPECT_TRUE(std::regex_match(props.at("device_id"), std::regex("^[0-9a-f]{32}$")));
  EXPECT_EQ(props.at("app_id"), "com.example.pusher");
  EXPECT_EQ(props.at("app_n"), "Pusher");
  EXPECT_EQ(props.at("app_v"), "3.2");
  EXPECT_EQ(props.at("osn"), "iOS");
  EXPECT_EQ(props.at("osv"), "16.0");
  EXPECT_EQ(props.at("brand"), ZenoLiveEventReportInfoUtils::getDeviceBrand());
  EXPECT_EQ(props.at("den"), "iPhone12,1");
  // The unique id is new on each call, while the device id stays the same across calls.
  EXPECT_NE(services.getCommomProperties().at("unique_id"), props.at("unique_id"));
  EXPECT_EQ(services.getCommomProperties().at("device_id"), props.at("device_id"));
}

}  // namespace
