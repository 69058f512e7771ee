/*
 * Holds the settings the push engine starts from, each with a default, so a record made without
 * arguments is complete.
 */
#pragma once
// The push engine's configuration record: plain values, copied by value.
#include <cstdint>

namespace avcore {

// A new field or a changed default also needs its row and the row count in the config test; fields
// shown by DumpConfig need the expected text there changed too.
struct LivePusherConfig {
  int32_t width = 720;
  int32_t height = 1280;
  int32_t fps = 25;
  int32_t maxBitrate = 1500;      // kbps
  int32_t minBitrate = 300;       // kbps
  int32_t initialBitrate = 800;   // kbps
  int32_t videoGOPSize = 2;       // seconds
  int32_t bFrames = 0;
  int32_t audioSample = 32000;
  int32_t audioChannel = 1;
  int32_t audioEncoderProfile = 2;
  // The video rates above are in kbps, so 64000 here compares with 64 there.
  int32_t audioBitrate = 64000;   // bit/s
  int32_t audioScene = 1;
  int32_t connectRetryCount = 15;
  int32_t connectRetryInterval = 1000;  // ms
  int32_t sendDataTimeout = 3000;       // ms
  int32_t orientaion = 0;
  int32_t captureReserve = 0;
  int32_t cameraPosition = 0;
  int32_t encoderMode = 0;
  int32_t videoHardEncoderCodec = 0;
  int32_t audioEncoderSwitch = 0;
  bool pushMirror = true;
  bool previewMirror = true;
  bool audioOnly = false;
  bool videoOnly = false;
  bool autoFocus = true;
  bool flash = false;
  int32_t videoFormat = 0;
  int32_t audioFormat = 0;
  float exposure = 0.0f;
  bool useZenoPlayerForBGM = false;
  bool useSharpForScreenPush = true;
  bool enableCrashHandler = true;
  bool audioFromExternal = true;
  int32_t audioSessionOperationRestriction = 0;
  bool screenPush = false;
  int64_t ptsMaxDiff = 300;
  // A member array, so plain assignment of the record copies all four elements.
  int32_t publisherValues[4] = {10, 200, 40, 30};
  int32_t bandwidthWindowUs = 3000000;
  int32_t monitorReserve = 60000000;
  int32_t monitorValues[2] = {50, 1};
  int32_t reportThreshold = 3;
  int32_t minFps = 15;
  bool enableBitrateControl = true;
  bool enableAutoResolution = false;
  bool headset = false;
  bool mute = false;
  int32_t bgmVolume = -1;
  int32_t qualityMode = 0;
  // DumpConfig prints the name with this same spelling and the tests compare that text, so a
  // rename has to cover all of them.
  int32_t videoEncodingWidht = 720;
  int32_t videoEncodingHeight = 1280;
  int32_t displayMode = 1;
  bool requireGLSharedContext = false;
};

}  // namespace avcore
