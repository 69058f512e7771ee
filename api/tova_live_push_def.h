/*
 * Plain records that carry error, audio, video, playback and mixing data between the pusher and
 * the application. They have no methods, and their members start at zero, false, null or empty,
 * except cropMode, which starts at 1.
 */
#pragma once
// The application-facing value classes.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {
// A forward declaration is enough, as only a pointer to the class is stored.
class PixelBuffer;
}

struct TovaLivePushError {
  int64_t errorCode = 0;
  std::string errorDescription;
};

// One captured audio buffer; dataPtr refers to the buffer of that one callback.
struct TovaLivePusherAudioDataSample {
  int32_t numOfSamples = 0;
  int32_t bytesPerSample = 0;
  int32_t numOfChannels = 0;
  int32_t samplesPerSec = 0;
  int64_t dataPtr = 0;
};

struct TovaLiveVideoDataSample {
  int32_t strideY = 0;
  int32_t strideU = 0;
  int32_t strideV = 0;
  int32_t stride = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t rotation = 0;
  int32_t encodeCostMs = 0;
  int64_t format = 0;
  int64_t type = 0;
  plat::PixelBuffer* pixelBuffer = nullptr;  // not retained
  int64_t dataPtr = 0;
  // The addresses are held as integers, so copying the record copies no picture data.
  int64_t dataYPtr = 0;
  int64_t dataUPtr = 0;
  int64_t dataVPtr = 0;
  int64_t dataLength = 0;
  int64_t timeStamp = 0;
};

struct TovaLivePlayConfig {
  bool mirror = false;
  uint64_t renderMode = 0;
  int64_t rotationMode = 0;
};

struct TovaLiveMixStream {
  std::string userId;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t zOrder = 0;
};

struct TovaLiveTranscodingConfig {
  int32_t backgroundColor = 0;
  int64_t cropMode = 1;
  // Each entry is a full copy with its own userId string.
  std::vector<TovaLiveMixStream> mixStreams;
};
