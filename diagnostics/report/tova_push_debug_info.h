#pragma once
// One snapshot of the push statistics for the floating debug window: built by
// the pusher at each refresh tick, read by the text and chart pages. A new
// record holds 0 in every number and no text in either string (no text and
// empty text read differently on the text page).
#include <cstdint>
#include <optional>
#include <string>

struct TovaPushDebugInfo {
  std::optional<std::string> url;
  float cpu = 0;
  float memory = 0;
  std::optional<std::string> resolution;
  int32_t videoWidth = 0;
  uint64_t videoHeight = 0;
  int32_t audioEncodedBitrate = 0;
  int32_t videoEncodedBitrate = 0;
  int32_t samplerate = 0;
  int32_t audioChannel = 0;
  int32_t audioEncoderMode = 0;
  int32_t videoEncoderMode = 0;
  int32_t videoRenderBuffer = 0;
  int32_t videoEncodeBuffer = 0;
  int32_t videoUploadBuffer = 0;
  int32_t audioEncodeBuffer = 0;
  int32_t audioUploadBuffer = 0;
  int32_t allUploadBitrate = 0;
  int32_t videoUploadBitrate = 0;
  int32_t audioUploadBitrate = 0;
  int32_t videoCaptureFPS = 0;
  int32_t videoRenderFPS = 0;
  int32_t videoEncodeFPS = 0;
  int32_t videoUploadFPS = 0;
  int32_t audioUploadFPS = 0;
  // Total durations of dropped frames, whatever the names say.
  int32_t audioUploadDropCount = 0;
  int32_t videoUploadDropCount = 0;
  uint64_t currentUploadVideoPts = 0;
  uint64_t currentUploadAudioPts = 0;
  int32_t latestUploadVideoBitrate = 0;
  int32_t latestUploadAudioBitrate = 0;
  int32_t latestUploadSendSize = 0;
  int32_t latestUploadSendTime = 0;
};
