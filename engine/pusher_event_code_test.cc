/*
 * Pins the numeric value of the event codes by comparing each listed enumerator with a literal.
 * All the work is one table and one loop over it, with no shared state and no order among the
 * rows. Renumbering a listed code, even by inserting an enumerator before it, makes its row fail.
 */
#include "foundation/pusher_event_code.h"

#include <gtest/gtest.h>

namespace {

using namespace avcore;

// Only listed codes are checked: a new enumerator goes unnoticed here until a row is added for it.
TEST(PusherEventCodeTest, EveryCodeHasItsValue) {
  // The value is unsigned 32-bit because the codes from 0xF0010000 upwards do not fit a signed int
  // of that width.
  struct Row {
    PusherEventCode code;
    uint32_t value;
  };
  // The literals are written out in full, not computed from the range markers, so a shifted marker
  // cannot move both sides of the comparison together. For example, kPushStarted is 0xF0030901,
  // which is kLivePushEventBase plus 0x901. Codes that are never raised have rows too, since they
  // keep their numbers taken: kPushEvent3 holds 0xF0030903 between kPushStopped and
  // kConnectionBack.
  const Row rows[] = {
      // Range markers.
      {kMediaFrameworkBase, 0x10000000}, {kPlayerBase, 0x20000000},
      {kLivePushBase, 0x30000000}, {kShortVideoBase, 0x40000000},
      {kFrameworkEventBase, 0xF0010000}, {kPlayerEventBase, 0xF0020000},
      {kLivePushEventBase, 0xF0030000}, {kShortVideoEventBase, 0xF0040000},
      {kReservedBase, 0xF0F00000},
      // Raised.
      {kVideoEncoderQueueFull, 0x10003001}, {kVideoEncoderFrameRateRequest, 0x10003002},
      {kVideoEncoderCreateFailed, 0x10003003}, {kVideoEncoderInterrupted, 0x10003006},
      {kPlatformVideoEncoderWrongState, 0x10003101},
      {kPlatformVideoEncoderInputError, 0x10003102}, {kAudioEncoderInitFailed, 0x10003203},
      {kAudioEncoderWrongState, 0x10003204}, {kAudioEncoderInputError, 0x10003205},
      {kAudioEncoderInterrupted, 0x10003206}, {kAudioEncoderNotWorking, 0x10003207},
      {kAudioEncoderNoMatch, 0x10003208}, {kRenderWrongState, 0x10004001},
      {kRenderFrameDropped, 0x10004004}, {kCaptureWrongState, 0x10005001},
      {kCameraOpenFailed, 0x10005003}, {kMicrophoneOpenFailed, 0x10005004},
      {kAudioCaptureStartFailed, 0x10005005}, {kPlayoutOpenFailed, 0x10005008},
      {kPlayoutWrongState, 0x10005009}, {kMicrophoneOpened, 0x10005502},
      {kCameraClosed, 0x10005503}, {kBgmFileOpenFailed, 0x30010501},
      {kRtmpServiceOutOfMemory, 0x30010901}, {kNetworkTooPoor, 0x30020301},
      {kBitrateControlFailed, 0x30020302}, {kLowPerformance, 0x30020303},
      {kNetworkBackToNormal, 0x30020304}, {kNetworkStillPoor, 0x30020305},
      {kPushWrongState, 0x30020901}, {kPushUrlSetupFailed, 0x30020902},
      {kPushConnectFailed, 0x30020903}, {kPushStreamConnectFailed, 0x30020904},
      {kPushReconnectFailed, 0x30020906}, {kPushSendDataTimeout, 0x30020907},
      {kRealtimePushFailed, 0x30020909}, {kRealtimePushUnavailable, 0x3002090A},
      {kEngineInitialised, 0xF0030201}, {kPreviewStarted, 0xF0030202},
      {kPreviewStopped, 0xF0030203}, {kPushPaused, 0xF0030204}, {kPushResumed, 0xF0030205},
      {kPushRestarted, 0xF0030206}, {kVideoEncoderInitialised, 0xF0030207},
      {kBitrateChanged, 0xF0030209}, {kFrameRateChanged, 0xF003020A},
      {kResolutionChanged, 0xF003020B}, {kGlContextReady, 0xF003020C},
      {kGlContextGone, 0xF003020D}, {kExternalEncoderBitrate, 0xF003020E},
      {kBgmStarted, 0xF0030301}, {kBgmStopped, 0xF0030302}, {kBgmPaused, 0xF0030303},
      {kBgmResumed, 0xF0030304}, {kBgmCompleted, 0xF0030305}, {kBgmProgress, 0xF0030306},
      {kPushStarted, 0xF0030901}, {kPushStopped, 0xF0030902}, {kConnectionBack, 0xF0030904},
      {kReconnectStarted, 0xF0030905}, {kReconnectSucceeded, 0xF0030906},
      {kPacketsLost, 0xF0030907}, {kFirstFrameSent, 0xF0030908},
      {kSeiMessageSent, 0xF0030909}, {kConnectionLost, 0xF003090A}, {kBizEvent, 0xF003090D},
      {kMediaInfoReport, 0xF003090E},
      // Known, never raised.
      {kPushEvent3, 0xF0030903}, {kPushDelayInfo, 0xF003090B}, {kCrashEvent, 0xF003090C},
      {kBgmLoadTimeout, 0x30010502}, {kPushError5, 0x30020905}, {kPushError8, 0x30020908},
      {kFrameworkError1, 0x10000001}, {kFrameworkError2, 0x10000002},
      {kFrameworkError3, 0x10000003}, {kFrameworkError4, 0x10000004},
      {kVideoEncoderError4, 0x10003004}, {kVideoEncoderError5, 0x10003005},
      {kPlatformVideoEncoderBase, 0x10003100}, {kPlatformVideoEncoderError3, 0x10003103},
      {kCaptureError2, 0x10005002}, {kCaptureError6, 0x10005006},
      {kCaptureError7, 0x10005007}, {kCaptureNotice1, 0x10005501},
      {kFileOutputBase, 0x10006000}, {kFileInputBase, 0x10007000},
      {kFileInputError1, 0x10007001},
  };
  // A mismatch is reported without ending the loop, so one run shows all the wrong rows.
  for (const Row& row : rows) {
    // The cast compares plain numbers instead of an enumerator with an integer. The value is added
    // to the message in hex, so a failing row can be found in the table by its digits.
    EXPECT_EQ(static_cast<uint32_t>(row.code), row.value) << std::hex << row.value;
  }
}

}  // namespace
