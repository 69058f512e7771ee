/*
 * Numbers errors and events in one 32-bit space, so a single integer can carry either. An error
 * area is told by its top hex digit, and its events sit under 0xF with the same digit in fourth
 * place: 0x30000000 pairs with 0xF0030000. Within a block the low byte counts the codes, starting
 * from a marker that ends in 00. The enum is unscoped, so a code converts to an integer without a
 * cast, for example to the uint64_t id of EventNotifyReq.
 */
#pragma once
// Event and error codes shared by the plugins, the engine and the facade. The
// top nibbles name the area; the lowest code of an area is a range marker and
// is never raised.
#include <cstdint>

namespace avcore {

// The unsigned underlying type matters because values from 0xF0010000 up do not fit a signed
// 32-bit int. Widened to uint64_t, 0xF0030201 keeps its value; passed through a signed 32-bit
// variable first, it would become 0xFFFFFFFFF0030201 and match no code.
enum PusherEventCode : uint32_t {
  // Range markers.
  kMediaFrameworkBase = 0x10000000,
  kPlayerBase = 0x20000000,
  kLivePushBase = 0x30000000,
  kShortVideoBase = 0x40000000,
  kFrameworkEventBase = 0xF0010000,
  kPlayerEventBase = 0xF0020000,
  kLivePushEventBase = 0xF0030000,
  kShortVideoEventBase = 0xF0040000,
  kReservedBase = 0xF0F00000,

  // Media framework (known, never raised).
  kFrameworkError1 = 0x10000001,
  kFrameworkError2 = 0x10000002,
  kFrameworkError3 = 0x10000003,
  kFrameworkError4 = 0x10000004,
  kMuxerBase = 0x10001000,
  kDecoderBase = 0x10002000,

  // Video encoder.
  kVideoEncoderBase = 0x10003000,
  kVideoEncoderQueueFull = 0x10003001,
  kVideoEncoderFrameRateRequest = 0x10003002,
  kVideoEncoderCreateFailed = 0x10003003,
  kVideoEncoderError4 = 0x10003004,
  kVideoEncoderError5 = 0x10003005,
  kVideoEncoderInterrupted = 0x10003006,
  // This block and the audio encoder block at 0x10003200 share the prefix 0x10003 with
  // kVideoEncoderBase. Masking with 0xFFFFF000 therefore merges the three; telling them apart
  // takes 0xFFFFFF00.
  kPlatformVideoEncoderBase = 0x10003100,
  kPlatformVideoEncoderWrongState = 0x10003101,
  kPlatformVideoEncoderInputError = 0x10003102,
  kPlatformVideoEncoderError3 = 0x10003103,

  // Audio encoder.
  kAudioEncoderBase = 0x10003200,
  kAudioEncoderInitFailed = 0x10003203,
  kAudioEncoderWrongState = 0x10003204,
  kAudioEncoderInputError = 0x10003205,
  kAudioEncoderInterrupted = 0x10003206,
  kAudioEncoderNotWorking = 0x10003207,
  kAudioEncoderNoMatch = 0x10003208,

  // Render.
  kRenderBase = 0x10004000,
  kRenderWrongState = 0x10004001,
  kRenderFrameDropped = 0x10004004,

  // Capture and audio device.
  kCaptureBase = 0x10005000,
  kCaptureWrongState = 0x10005001,
  kCaptureError2 = 0x10005002,
  kCameraOpenFailed = 0x10005003,
  kMicrophoneOpenFailed = 0x10005004,
  kAudioCaptureStartFailed = 0x10005005,
  kCaptureError6 = 0x10005006,
  kCaptureError7 = 0x10005007,
  kPlayoutOpenFailed = 0x10005008,
  kPlayoutWrongState = 0x10005009,
  // A second block within the capture range: 0x10005502 & 0xFFFFF000 still gives kCaptureBase,
  // while 0xFFFFFF00 gives this marker.
  kCaptureNoticeBase = 0x10005500,
  kCaptureNotice1 = 0x10005501,
  kMicrophoneOpened = 0x10005502,
  kCameraClosed = 0x10005503,

  // File output and input (known, never raised).
  kFileOutputBase = 0x10006000,
  kFileInputBase = 0x10007000,
  kFileInputError1 = 0x10007001,

  // Live push: system.
  kLivePushSystemBase = 0x30010000,
  kLivePushSystemEngineBase = 0x30010200,
  kLivePushServiceBase = 0x30010300,
  kLivePushCaptureServiceBase = 0x30010400,
  kBgmBase = 0x30010500,
  kBgmFileOpenFailed = 0x30010501,
  kBgmLoadTimeout = 0x30010502,
  kRtmpServiceBase = 0x30010900,
  kRtmpServiceOutOfMemory = 0x30010901,

  // Live push: SDK.
  kLivePushSdkBase = 0x30020000,
  kLivePushSdkEngineBase = 0x30020200,
  kPusherPerformanceBase = 0x30020300,
  kNetworkTooPoor = 0x30020301,
  kBitrateControlFailed = 0x30020302,
  kLowPerformance = 0x30020303,
  kNetworkBackToNormal = 0x30020304,
  kNetworkStillPoor = 0x30020305,
  // The low half of a code is not unique across areas: 0x0901 ends kRtmpServiceOutOfMemory,
  // kPushWrongState and kPushStarted alike. Compare whole values.
  kPushBase = 0x30020900,
  kPushWrongState = 0x30020901,
  kPushUrlSetupFailed = 0x30020902,
  kPushConnectFailed = 0x30020903,
  kPushStreamConnectFailed = 0x30020904,
  kPushError5 = 0x30020905,
  kPushReconnectFailed = 0x30020906,
  kPushSendDataTimeout = 0x30020907,
  kPushError8 = 0x30020908,
  kRealtimePushFailed = 0x30020909,
  // Counting is hexadecimal, so 0x3002090A directly follows 0x30020909.
  kRealtimePushUnavailable = 0x3002090A,

  // Live push: network.
  kLivePushNetworkBase = 0x30030000,
  kRtmpNetworkBase = 0x30030900,

  // Live push events: engine.
  kEngineEventBase = 0xF0030200,
  kEngineInitialised = 0xF0030201,
  kPreviewStarted = 0xF0030202,
  kPreviewStopped = 0xF0030203,
  kPushPaused = 0xF0030204,
  kPushResumed = 0xF0030205,
  kPushRestarted = 0xF0030206,
  kVideoEncoderInitialised = 0xF0030207,
  // 0xF0030208 has no name here. Values are written out, so adding a name does not shift the ones
  // after it.
  kBitrateChanged = 0xF0030209,
  kFrameRateChanged = 0xF003020A,
  kResolutionChanged = 0xF003020B,
  kGlContextReady = 0xF003020C,
  kGlContextGone = 0xF003020D,
  kExternalEncoderBitrate = 0xF003020E,

  // Live push events: background music.
  kBgmEventBase = 0xF0030300,
  kBgmStarted = 0xF0030301,
  kBgmStopped = 0xF0030302,
  kBgmPaused = 0xF0030303,
  kBgmResumed = 0xF0030304,
  kBgmCompleted = 0xF0030305,
  kBgmProgress = 0xF0030306,

  // Live push events: push.
  kPushEventBase = 0xF0030900,
  kPushStarted = 0xF0030901,
  kPushStopped = 0xF0030902,
  kPushEvent3 = 0xF0030903,
  kConnectionBack = 0xF0030904,
  kReconnectStarted = 0xF0030905,
  kReconnectSucceeded = 0xF0030906,
  kPacketsLost = 0xF0030907,
  kFirstFrameSent = 0xF0030908,
  kSeiMessageSent = 0xF0030909,
  kConnectionLost = 0xF003090A,
  kPushDelayInfo = 0xF003090B,
  kCrashEvent = 0xF003090C,
  kBizEvent = 0xF003090D,
  kMediaInfoReport = 0xF003090E,
};

}  // namespace avcore
