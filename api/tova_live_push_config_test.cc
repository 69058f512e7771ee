/*
 * Pins down the defaults, the bitrates derived from resolution, the push size, the start-up range
 * check and the watermark list. Each test builds its own configuration, changes it through the
 * setters and reads it back through the getters. The range tests pass the configuration to
 * TovaPusherStatusCheck and compare both its answer and the exact log lines it writes, so message
 * texts and the order of checks are fixed here too.
 */
#include "api/tova_live_push_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api/testing/log_capture.h"
#include "api/tova_pusher_status_check.h"

namespace {

// Lists the expected defaults one by one and then shows that, taken together, they pass the
// start-up check. A changed default has to satisfy both parts.
TEST(TovaLivePushConfig, Defaults) {
  TovaLivePushConfig c;
  EXPECT_EQ(c.livePushMode(), 0);
  EXPECT_EQ(c.resolution(), 4);
  EXPECT_EQ(c.qualityMode(), 0);
  EXPECT_TRUE(c.enableAutoBitrate());
  EXPECT_FALSE(c.enableAutoResolution());
  EXPECT_TRUE(c.enableNarrowbandAndHDForScreenPusher());
  EXPECT_EQ(c.fps(), 20);
  EXPECT_EQ(c.minFps(), 8);
  EXPECT_EQ(c.targetVideoBitrate(), 800);
  EXPECT_EQ(c.minVideoBitrate(), 200);
  EXPECT_EQ(c.initialVideoBitrate(), 800);
  EXPECT_EQ(c.audioBitrate(), 64);
  EXPECT_EQ(c.audioSampleRate(), 48000);
  EXPECT_EQ(c.audioChannel(), 1);
  EXPECT_EQ(c.audioScene(), 1);
  EXPECT_EQ(c.videoEncodeGop(), 2);
  EXPECT_EQ(c.connectRetryCount(), 5);
  EXPECT_EQ(c.connectRetryInterval(), 1000.0f);
  EXPECT_EQ(c.sendDataTimeout(), 3000);
  EXPECT_EQ(c.orientation(), 0);
  EXPECT_EQ(c.cameraType(), 1);
  EXPECT_FALSE(c.pushMirror());
  EXPECT_FALSE(c.previewMirror());
  EXPECT_FALSE(c.audioOnly());
  EXPECT_FALSE(c.videoOnly());
  EXPECT_TRUE(c.autoFocus());
  EXPECT_FALSE(c.useCorvanPlayerForBGM());
  EXPECT_EQ(c.pauseImg(), nullptr);
  EXPECT_EQ(c.networkPoorImg(), nullptr);
  EXPECT_FALSE(c.flash());
  EXPECT_EQ(c.videoEncoderMode(), 0);
  EXPECT_EQ(c.videoHardEncoderCodec(), 0);
  EXPECT_FALSE(c.openBFrame());
  EXPECT_EQ(c.audioEncoderProfile(), 2);
  EXPECT_EQ(c.audioSessionOperationRestriction(), 0);
  EXPECT_EQ(c.audioEncoderMode(), 1);
  EXPECT_FALSE(c.externMainStream());
  EXPECT_EQ(c.externVideoFormat(), 6);
  EXPECT_EQ(c.externAudioFormat(), 1);
  EXPECT_TRUE(c.audioFromExternal());
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c.sampleBufferSize(), (plat::Size{0, 0}));
  EXPECT_FALSE(c.enableExternSampleBufferSize());
  EXPECT_EQ(c.previewDisplayMode(), 1);
  EXPECT_FALSE(c.requireGLSharedContext());
  EXPECT_TRUE(c.businessInfo().empty());
  EXPECT_EQ(c.monitorLevel(), 0);
  EXPECT_TRUE(c.watermarkArray().empty());
  EXPECT_TRUE(c.needSetTargetBiterateDefaultValue());
  EXPECT_TRUE(c.needSetMinBiterateDefaultValue());
  EXPECT_TRUE(c.needSetInitBiterateDefaultValue());

  // The capture starts just before the check, and an empty result means that a valid configuration
  // is accepted without a log line.
  api_testing::LogCapture log;
  TovaPusherStatusCheck guard;
  EXPECT_TRUE(guard.checkConfigValueLegitimate(c));
  EXPECT_TRUE(log.Tagged("TovaPusherStatusCheck").empty());
}

// Changing the source map after the setter proves that the configuration owns its copy: it still
// answers "t1", not "changed".
TEST(TovaLivePushConfig, BusinessInfoIsCopied) {
  std::map<std::string, std::string> info{{"traceId", "t1"}};
  TovaLivePushConfig c;
  c.setBusinessInfo(info);
  info["traceId"] = "changed";
  EXPECT_EQ(c.businessInfo().at("traceId"), "t1");
}

// Runs nine resolutions, two modes and four override choices, 72 combinations in all, then checks
// the factory and some longer call sequences by hand.
TEST(TovaLivePushConfig, ResolutionResetsBitratesByModeAndFlags) {
  struct Row {
    int64_t resolution;
    // basic_target is expected in mode 0 and other_target in mode 1. The minimum is the same in
    // both modes.
    int32_t basic_target, other_target, minimum;
  };
  // Mode 1 is not always the higher one: resolution 1 gives 320 against 600, while resolution 4
  // gives 1000 against 800. The last row, 8, lies outside the named sizes and expects the fallback
  // of 800, 800 and 200.
  const Row rows[] = {{0, 400, 400, 100},   {1, 600, 320, 100},   {2, 600, 600, 200},
                      {3, 800, 800, 200},   {4, 800, 1000, 200},  {5, 1200, 1600, 200},
                      {6, 1500, 2000, 200}, {7, 1200, 1600, 200}, {8, 800, 800, 200}};
  // Each "need default" flag cleared by its setter keeps that one value.
  enum Kept { kNone, kTarget, kMin, kInit };
  // Each combination starts from a new object, because a cleared flag would otherwise carry over
  // into the next one.
  for (const Row& r : rows) {
    for (int64_t mode : {0, 1}) {
      for (Kept kept : {kNone, kTarget, kMin, kInit}) {
        TovaLivePushConfig c;
        // The mode has to be in place before setResolution, which reads it to choose the target.
        c.setLivePushMode(mode);
        // At most one override is made, and before the resolution changes, so the checks below
        // show that it survives. 1234 occurs nowhere in the table and cannot be mistaken for a
        // derived value.
        if (kept == kTarget) c.setTargetVideoBitrate(1234);
        if (kept == kMin) c.setMinVideoBitrate(1234);
        if (kept == kInit) c.setInitialVideoBitrate(1234);
        c.setResolution(r.resolution);
        const int32_t t = mode == 0 ? r.basic_target : r.other_target;
        // Adds the combination to any failure message, since the same expectation lines run for
        // all of them.
        SCOPED_TRACE(testing::Message() << "res " << r.resolution << " mode " << mode << " kept "
                                        << kept);
        EXPECT_EQ(c.resolution(), r.resolution);
        EXPECT_EQ(c.targetVideoBitrate(), kept == kTarget ? 1234 : t);
        EXPECT_EQ(c.minVideoBitrate(), kept == kMin ? 1234 : r.minimum);
        // The initial bitrate comes from the table, not from the stored target. With the target
        // kept at 1234, resolution 5 in mode 1 still expects an initial value of 1600.
        EXPECT_EQ(c.initialVideoBitrate(), kept == kInit ? 1234 : t);
        // A flag turns false only for the bitrate that was set by hand; setResolution leaves the
        // flags as they are.
        EXPECT_EQ(c.needSetTargetBiterateDefaultValue(), kept != kTarget);
        EXPECT_EQ(c.needSetMinBiterateDefaultValue(), kept != kMin);
        EXPECT_EQ(c.needSetInitBiterateDefaultValue(), kept != kInit);
      }
    }
  }
  // The factory has no mode argument, so it yields the mode 0 values, 1500 rather than 2000.
  auto six = TovaLivePushConfig::initWithResolution(6);
  EXPECT_EQ(six->targetVideoBitrate(), 1500);
  EXPECT_EQ(six->minVideoBitrate(), 200);
  EXPECT_EQ(six->initialVideoBitrate(), 1500);

  TovaLivePushConfig interactive;
  interactive.setLivePushMode(1);
  interactive.setResolution(6);
  EXPECT_EQ(interactive.targetVideoBitrate(), 2000);
  EXPECT_EQ(interactive.minVideoBitrate(), 200);
  EXPECT_EQ(interactive.initialVideoBitrate(), 2000);
  // A later mode change does not recompute.
  interactive.setLivePushMode(0);
  EXPECT_EQ(interactive.targetVideoBitrate(), 2000);

  // One override leaves the other two values free: resolution 1 moves the minimum to 100 and the
  // initial bitrate to 600, while the target stays at 1000.
  TovaLivePushConfig kept;
  kept.setTargetVideoBitrate(1000);
  kept.setResolution(1);
  EXPECT_EQ(kept.targetVideoBitrate(), 1000);
  EXPECT_EQ(kept.minVideoBitrate(), 100);
  EXPECT_EQ(kept.initialVideoBitrate(), 600);
}

// Starts from resolution 4, 544 by 960 in portrait, and adds one influence at a time: orientation,
// resolution, then the sample-buffer size.
TEST(TovaLivePushConfig, PushResolution) {
  TovaLivePushConfig c;
  EXPECT_EQ(c.getPushResolution(), (plat::Size{544, 960}));
  c.setOrientation(1);
  EXPECT_EQ(c.getPushResolution(), (plat::Size{960, 544}));
  c.setOrientation(0);
  // 0, 8 and -1 lie outside 1..7 and share the fallback of 192 by 320. 5 and 7 give the same size.
  const std::pair<int64_t, plat::Size> sizes[] = {
      {0, {192, 320}},  {1, {240, 320}},  {2, {368, 640}},   {3, {480, 640}}, {4, {544, 960}},
      {5, {720, 1280}}, {6, {1088, 1920}}, {7, {720, 1280}}, {8, {192, 320}}, {-1, {192, 320}}};
  for (const auto& [res, size] : sizes) {
    c.setResolution(res);
    EXPECT_EQ(c.getPushResolution(), size) << res;
  }
  // Back to a known size, so that an ignored sample-buffer size is easy to tell from one that is
  // used.
  c.setResolution(4);
  c.setSampleBufferSize({1170.7, 2532});
  // One flag alone is not enough. Each is tried by itself, and 544 by 960 must remain until both
  // are set.
  c.setEnableExternSampleBufferSize(true);
  EXPECT_EQ(c.getPushResolution(), (plat::Size{544, 960}));
  c.setEnableExternSampleBufferSize(false);
  c.setExternMainStream(true);
  EXPECT_EQ(c.getPushResolution(), (plat::Size{544, 960}));
  c.setEnableExternSampleBufferSize(true);
  // Without a swap the fractional width 1170.7 passes through unchanged; only the swapped case
  // below cuts it to 1170.
  EXPECT_EQ(c.getPushResolution(), (plat::Size{1170.7, 2532}));
  // The swap truncates the old width only.
  c.setOrientation(1);
  EXPECT_EQ(c.getPushResolution(), (plat::Size{2532, 1170}));
}

// One row of the range test: a change made to a default configuration and the single log line
// expected from it.
struct ConfigCheckCase {
  const char* name;
  // The defaults pass the check, so a failure can only come from what this function changes.
  std::function<void(TovaLivePushConfig&)> change;
  const char* line;  // "" when the configuration passes
};

// Covers the values on and just beyond each limit, then rows that break two rules at once to fix
// which one is reported.
TEST(TovaLivePushConfig, RangeChecksAtTheirBoundariesInOrder) {
  // The texts are compared character for character, including their spelling, so rewording a
  // message in the checker breaks this test.
  const char* kTarget = "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 5000]";
  const char* kMin = "PushConfig MinBitrate Value Illegality, Permissible Range:[100 5000]";
  const char* kInit =
      "PushConfig InitialVideoBitrate Value Illegality, Permissible Range:[100 5000]";
  const char* kAudio =
      "PushConfig AudioVideoBitrate Value Illegality, Permissible Range:[10 1000]";
  const char* kCount =
      "PushConfig ConnectRetryCount Value Illegality, Permissible Range:[0 100]";
  // The round bracket excludes the lower end: an interval of 0 fails and 0.5 passes. The watermark
  // width follows the same pattern, whereas x and y may be 0.
  const char* kInterval =
      "PushConfig ConnectRetryInterval Value Illegality, Permissible Range:(0 10000]";
  const char* kX = "PushConfig Watermark Setting X Value Illegality, Permissible Range:[0 1]";
  const char* kY = "PushConfig Watermark Setting Y Value Illegality, Permissible Range:[0 1]";
  const char* kW = "PushConfig Watermark Setting Width Value Illegality, Permissible Range:(0 1]";
  // A row must avoid breaking a second rule by accident. "target 100 min 100" sets all three
  // bitrates, because the default minimum of 200 would make a target of 100 fail the comparison.
  // Where two rules are broken, the row fixes the order: a minimum of 5001 also exceeds the target
  // of 800, yet the range message is expected. Watermarks are checked entry by entry, so a bad
  // width in the first comes before a bad x in the second.
  const std::vector<ConfigCheckCase> cases = {
      {"target 5000", [](auto& c) { c.setTargetVideoBitrate(5000); }, ""},
      {"target 5001", [](auto& c) { c.setTargetVideoBitrate(5001); }, kTarget},
      {"target 99", [](auto& c) { c.setTargetVideoBitrate(99); }, kTarget},
      {"target 100 min 100", [](auto& c) { c.setTargetVideoBitrate(100); c.setMinVideoBitrate(100); c.setInitialVideoBitrate(100); }, ""},
      {"min 99", [](auto& c) { c.setMinVideoBitrate(99); }, kMin},
      {"min 5001 (before the comparison)", [](auto& c) { c.setMinVideoBitrate(5001); }, kMin},
      {"initial 99", [](auto& c) { c.setInitialVideoBitrate(99); }, kInit},
      {"initial 5001", [](auto& c) { c.setInitialVideoBitrate(5001); }, kInit},
      {"target below min", [](auto& c) { c.setTargetVideoBitrate(300); c.setMinVideoBitrate(400); },
       "PushConfig TargetBiterate:300 < MinBitrate:400"},
      {"initial below min", [](auto& c) { c.setInitialVideoBitrate(150); c.setMinVideoBitrate(160); },
       "PushConfig InitialVideoBitrate:150 < Minbitrate:160"},
      {"both comparisons fail: target first", [](auto& c) { c.setTargetVideoBitrate(150); c.setInitialVideoBitrate(150); c.setMinVideoBitrate(160); },
       "PushConfig TargetBiterate:150 < MinBitrate:160"},
      {"audio 10", [](auto& c) { c.setAudioBitrate(10); }, ""},
      {"audio 9", [](auto& c) { c.setAudioBitrate(9); }, kAudio},
      {"audio 1000", [](auto& c) { c.setAudioBitrate(1000); }, ""},
      {"audio 1001", [](auto& c) { c.setAudioBitrate(1001); }, kAudio},
      {"count 0", [](auto& c) { c.setConnectRetryCount(0); }, ""},
      {"count -1", [](auto& c) { c.setConnectRetryCount(-1); }, kCount},
      {"count 100", [](auto& c) { c.setConnectRetryCount(100); }, ""},
      {"count 101", [](auto& c) { c.setConnectRetryCount(101); }, kCount},
      {"interval 0", [](auto& c) { c.setConnectRetryInterval(0); }, kInterval},
      {"interval 0.5", [](auto& c) { c.setConnectRetryInterval(0.5f); }, ""},
      {"interval 10000", [](auto& c) { c.setConnectRetryInterval(10000); }, ""},
      {"interval 10000.5", [](auto& c) { c.setConnectRetryInterval(10000.5f); }, kInterval},
      {"minFps 0 with fps 0", [](auto& c) { c.setMinFps(0); c.setFps(0); }, "PushConfig MinFPS Value Illegality"},
      {"minFps 0", [](auto& c) { c.setMinFps(0); }, "PushConfig MinFPS Value Illegality"},
      {"minFps equals fps", [](auto& c) { c.setMinFps(20); }, ""},
      {"minFps above fps", [](auto& c) { c.setMinFps(21); }, "PushConfig MinFPS > FPS"},
      {"audio only", [](auto& c) { c.setAudioOnly(true); }, ""},
      {"video only", [](auto& c) { c.setVideoOnly(true); }, ""},
      {"audio and video only", [](auto& c) { c.setAudioOnly(true); c.setVideoOnly(true); },
       "PushConfig AudioOnly And ViedeoOnly Just Allow One"},
      {"watermark x 1 y 0", [](auto& c) { c.addWatermarkWithPath("a", 1, 0, 0.5); }, ""},
      {"watermark x -0.1", [](auto& c) { c.addWatermarkWithPath("a", -0.1, 0, 0.5); }, kX},
      {"watermark x 1.01", [](auto& c) { c.addWatermarkWithPath("a", 1.01, 0, 0.5); }, kX},
      {"watermark y 1.5", [](auto& c) { c.addWatermarkWithPath("a", 0, 1.5, 0.5); }, kY},
      {"watermark width 0", [](auto& c) { c.addWatermarkWithPath("a", 0, 0, 0); }, kW},
      {"watermark width 1", [](auto& c) { c.addWatermarkWithPath("a", 0, 0, 1); }, ""},
      {"first entry checked whole before the second",
       [](auto& c) { c.addWatermarkWithPath("a", 0, 0, 0); c.addWatermarkWithPath("b", 2, 0, 0.5); }, kW},
      {"second entry", [](auto& c) { c.addWatermarkWithPath("a", 0, 0, 0.5); c.addWatermarkWithPath("b", 0, -1, 0.5); }, kY},
      {"bitrate before audio", [](auto& c) { c.setAudioBitrate(1); c.setTargetVideoBitrate(1); }, kTarget},
      {"audio before count", [](auto& c) { c.setAudioBitrate(1); c.setConnectRetryCount(-5); }, kAudio},
      {"count before interval", [](auto& c) { c.setConnectRetryCount(-5); c.setConnectRetryInterval(0); }, kCount},
      {"interval before fps", [](auto& c) { c.setConnectRetryInterval(0); c.setMinFps(0); }, kInterval},
      {"fps before only-flags", [](auto& c) { c.setMinFps(30); c.setAudioOnly(true); c.setVideoOnly(true); }, "PushConfig MinFPS > FPS"},
      {"only-flags before watermark", [](auto& c) { c.setAudioOnly(true); c.setVideoOnly(true); c.addWatermarkWithPath("a", 5, 0, 0.5); },
       "PushConfig AudioOnly And ViedeoOnly Just Allow One"},
  };
  api_testing::LogCapture log;
  // One checker serves all rows, so this also relies on a failed check leaving nothing behind that
  // affects the next.
  TovaPusherStatusCheck guard;
  for (const auto& k : cases) {
    // A new configuration for each row keeps the changes from adding up.
    TovaLivePushConfig c;
    k.change(c);
    // Removes the lines of the previous row, since the comparison below covers the whole captured
    // list.
    log.Clear();
    // An empty expected line means that the check must return true.
    EXPECT_EQ(guard.checkConfigValueLegitimate(c), *k.line == '\0') << k.name;
    std::vector<std::string> want;
    // At most one entry is expected, so the check has to stop at the first broken rule and log it
    // as an error, marked by "E:".
    if (*k.line) want.push_back(std::string("E:") + k.line);
    EXPECT_EQ(log.TaggedWithSeverity("TovaPusherStatusCheck"), want) << k.name;
  }
}

// Follows one list through adding, updating, removing and resetting, with "/a.png" present twice
// to show how duplicates are treated.
TEST(TovaLivePushConfig, Watermarks) {
  TovaLivePushConfig c;
  c.addWatermarkWithPath("", 0.1, 0.1, 0.1);
  EXPECT_TRUE(c.watermarkArray().empty());
  c.addWatermarkWithPath("/a.png", 0.1, 0.2, 0.3);
  c.addWatermarkWithPath("/b.png", 0.4, 0.5, 0.6);
  c.addWatermarkWithPath("/a.png", 0.7, 0.8, 0.9);
  c.addWatermarkWithPath("/d.png", 0, 0, 0.1);
  // Four valid adds leave three entries, a, b and a: the repeated path is kept and "/d.png" is
  // dropped. ASSERT ends the test here on a wrong size, as the next line reads index 2.
  ASSERT_EQ(c.watermarkArray().size(), 3u);
  EXPECT_EQ(c.watermarkArray()[2], (TovaLiveWatermark{"/a.png", 0.7, 0.8, 0.9}));

  c.updateWatermarkWithPath("/b.png", 0.05, 0.06, 0.07);
  EXPECT_EQ(c.getAllWatermarks()[1], (TovaLiveWatermark{"/b.png", 0.05, 0.06, 0.07}));
  // Both entries with this path change, at index 0 and index 2, and the order stays as it was.
  c.updateWatermarkWithPath("/a.png", 1, 1, 1);
  EXPECT_EQ(c.getAllWatermarks()[0], (TovaLiveWatermark{"/a.png", 1, 1, 1}));
  EXPECT_EQ(c.getAllWatermarks()[2], (TovaLiveWatermark{"/a.png", 1, 1, 1}));
  // A copy is needed here; a reference to the live list would compare equal to itself whatever the
  // calls did.
  const auto before = c.getAllWatermarks();
  c.updateWatermarkWithPath("/none.png", 0, 0, 0);
  c.removeWatermarkWithPath("/none.png");
  EXPECT_EQ(c.getAllWatermarks(), before);

  // Removes both "/a.png" entries in one call, which leaves "/b.png" alone.
  c.removeWatermarkWithPath("/a.png");
  ASSERT_EQ(c.watermarkArray().size(), 1u);
  EXPECT_EQ(c.watermarkArray()[0].watermarkPath, "/b.png");
  // Resetting to the defaults also empties a list that has been filled.
  c.setDefaultValue();
  EXPECT_TRUE(c.watermarkArray().empty());
}

}  // namespace
