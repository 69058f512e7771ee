/*
 * Pins down the configuration record and the text the engine prints for it. A table checks the
 * default of each field, a second test checks that assignment carries values over, and the last
 * two check DumpConfig, once as a whole text and once for changed values. A new field or a new
 * default has to be entered in the table, and in the expected text too if the dump shows it.
 */
#include "engine/live_pusher_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/native_live_pusher.h"

namespace {

TEST(LivePusherConfigTest, FreshRecordHoldsEveryDefault) {
  const avcore::LivePusherConfig c;
  struct Row {
    // The name is printed when a row fails, since all rows share one EXPECT_EQ line.
    const char* field;
    // A double holds every int32_t, the bools, the float and the small int64_t default exactly, so
    // one column type serves all fields and == is exact.
    double actual;
    double expected;
  };
  const Row rows[] = {
      {"width", double(c.width), 720},
      {"height", double(c.height), 1280},
      {"fps", double(c.fps), 25},
      {"maxBitrate", double(c.maxBitrate), 1500},
      {"minBitrate", double(c.minBitrate), 300},
      {"initialBitrate", double(c.initialBitrate), 800},
      {"videoGOPSize", double(c.videoGOPSize), 2},
      {"bFrames", double(c.bFrames), 0},
      {"audioSample", double(c.audioSample), 32000},
      {"audioChannel", double(c.audioChannel), 1},
      {"audioEncoderProfile", double(c.audioEncoderProfile), 2},
      {"audioBitrate", double(c.audioBitrate), 64000},
      {"audioScene", double(c.audioScene), 1},
      {"connectRetryCount", double(c.connectRetryCount), 15},
      {"connectRetryInterval", double(c.connectRetryInterval), 1000},
      {"sendDataTimeout", double(c.sendDataTimeout), 3000},
      {"orientaion", double(c.orientaion), 0},
      {"captureReserve", double(c.captureReserve), 0},
      {"cameraPosition", double(c.cameraPosition), 0},
      {"encoderMode", double(c.encoderMode), 0},
      {"videoHardEncoderCodec", double(c.videoHardEncoderCodec), 0},
      {"audioEncoderSwitch", double(c.audioEncoderSwitch), 0},
      {"pushMirror", double(c.pushMirror), 1},
      {"previewMirror", double(c.previewMirror), 1},
      {"audioOnly", double(c.audioOnly), 0},
      {"videoOnly", double(c.videoOnly), 0},
      {"autoFocus", double(c.autoFocus), 1},
      {"flash", double(c.flash), 0},
      {"videoFormat", double(c.videoFormat), 0},
      {"audioFormat", double(c.audioFormat), 0},
      {"exposure", double(c.exposure), 0.0},
      {"useZenoPlayerForBGM", double(c.useZenoPlayerForBGM), 0},
      {"useSharpForScreenPush", double(c.useSharpForScreenPush), 1},
      {"enableCrashHandler", double(c.enableCrashHandler), 1},
      {"audioFromExternal", double(c.audioFromExternal), 1},
      {"audioSessionOperationRestriction", double(c.audioSessionOperationRestriction), 0},
      {"screenPush", double(c.screenPush), 0},
      {"ptsMaxDiff", double(c.ptsMaxDiff), 300},
      {"publisherValues[0]", double(c.publisherValues[0]), 10},
      {"publisherValues[1]", double(c.publisherValues[1]), 200},
      {"publisherValues[2]", double(c.publisherValues[2]), 40},
      {"publisherValues[3]", double(c.publisherValues[3]), 30},
      {"bandwidthWindowUs", double(c.bandwidthWindowUs), 3000000},
      {"monitorReserve", double(c.monitorReserve), 60000000},
      {"monitorValues[0]", double(c.monitorValues[0]), 50},
      {"monitorValues[1]", double(c.monitorValues[1]), 1},
      {"reportThreshold", double(c.reportThreshold), 3},
      {"minFps", double(c.minFps), 15},
      {"enableBitrateControl", double(c.enableBitrateControl), 1},
      {"enableAutoResolution", double(c.enableAutoResolution), 0},
      {"headset", double(c.headset), 0},
      {"mute", double(c.mute), 0},
      {"bgmVolume", double(c.bgmVolume), -1},
      {"qualityMode", double(c.qualityMode), 0},
      {"videoEncodingWidht", double(c.videoEncodingWidht), 720},
      {"videoEncodingHeight", double(c.videoEncodingHeight), 1280},
      {"displayMode", double(c.displayMode), 1},
      {"requireGLSharedContext", double(c.requireGLSharedContext), 0},
  };
  // 54 fields; the publisher values (4) and the monitor values (2) are one
  // field each.
  EXPECT_EQ(std::size(rows), 54u + 3 + 1);
  // EXPECT_EQ goes on after a failure, so one run reports all wrong defaults and not just the
  // first.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.field;
}

TEST(LivePusherConfigTest, CopyTakesEveryField) {
  avcore::LivePusherConfig a;
  // Changes the first field, a float, the last element of an array and the last field, so a copy
  // that stops early or skips array elements shows up.
  a.width = 1280;
  // 0.5 is exact in binary, which makes the equality check on a float below valid.
  a.exposure = 0.5f;
  a.publisherValues[3] = 99;
  a.requireGLSharedContext = true;
  avcore::LivePusherConfig b;
  // Assigned to an existing record of defaults rather than constructed from a, so the old values
  // have to be overwritten.
  b = a;
  EXPECT_EQ(b.width, 1280);
  EXPECT_EQ(b.exposure, 0.5f);
  EXPECT_EQ(b.publisherValues[3], 99);
  EXPECT_TRUE(b.requireGLSharedContext);
}

TEST(LivePusherConfigTest, DumpOfDefaultRecord) {
  const avcore::LivePusherConfig c;
  // The dump contains the record's own address, which changes from run to run, so the expected
  // text gets it from the same kind of stream output.
  std::ostringstream address;
  address << static_cast<const void*>(&c);
  // Fixes the order and spelling of the dumped fields as well as their values. The order is the
  // dump's own: qualityMode comes first, though width leads the struct. Fields such as audioScene
  // and bgmVolume are not dumped.
  const std::string expected =
      "live.pusher.config.obj[" + address.str() +
      "]:{qualityMode=0, videoEncodingWidht=720, videoEncodingHeight=1280, width=720, "
      "height=1280, fps=25, maxBitrate=1500, minBitrate=300, initialBitrate=800, "
      "videoGOPSize=2, audioSample=32000, audioChannel=1, connectRetryCount=15, "
      "connectRetryInterval=1000, orientaion=0, cameraPosition=0, encoderMode=0, "
      "pushMirror=1, previewMirror=1, audioOnly=0, autoFocus=1, flash=0, videoFormat=0, "
      "audioFormat=0, exposure=0, enableBitrateControl=1, enableAutoResolution=0, "
      "displayMode=1, videoHardEncoderCodec=0, useZenoPlayerForBGM=0, bFrames=0, "
      "useSharpForScreenPush=1, enableCrashHandler=1}";
  // The same object has to be passed whose address went into the expected text; a copy would
  // differ in its first part.
  EXPECT_EQ(engine::NativeLivePusher::DumpConfig(c), expected);
}

TEST(LivePusherConfigTest, DumpShowsChangedValues) {
  avcore::LivePusherConfig c;
  c.exposure = 1.5f;
  c.audioOnly = true;
  c.qualityMode = 2;
  const std::string dump = engine::NativeLivePusher::DumpConfig(c);
  // The leading bracket text also proves that qualityMode stands first. The commas on both sides
  // of the next two make the whole value match, so audioOnly=10 would not pass.
  EXPECT_NE(dump.find("]:{qualityMode=2, "), std::string::npos);
  EXPECT_NE(dump.find(", audioOnly=1, "), std::string::npos);
  EXPECT_NE(dump.find(", exposure=1.5, "), std::string::npos);
}

}  // namespace
