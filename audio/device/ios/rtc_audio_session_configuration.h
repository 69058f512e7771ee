#pragma once
// How the library wants the audio session set up, with defaults by device
// class, and the two process-wide configurations (the one applied for
// recording and playout, and the application's own taken before).
#include <cstdint>
#include <memory>
#include <string>

class RTCAudioSessionConfiguration {
 public:
  // Defaults: PlayAndRecord, options 5, Default mode, 48000 Hz and 0.02 s
  // (16000 Hz and 0.06 s on a low-performance device), one channel each way.
  RTCAudioSessionConfiguration();

  std::string category;
  uint64_t categoryOptions = 0;
  std::string mode;
  double sampleRate = 0;
  double ioBufferDuration = 0;
  int64_t inputNumberOfChannels = 0;
  int64_t outputNumberOfChannels = 0;

  static bool IsLowPerformanceDevice();
  static int GetPreferredSampleRate();

  // A new configuration from the shared session's present settings (current
  // rate and I/O duration, not the preferred ones).
  static std::shared_ptr<RTCAudioSessionConfiguration> currentConfiguration();
  // Made with the defaults on first request; the same object until replaced.
  static std::shared_ptr<RTCAudioSessionConfiguration> webRTCConfiguration();
  static void setWebRTCConfiguration(std::shared_ptr<RTCAudioSessionConfiguration> configuration);
  static std::shared_ptr<RTCAudioSessionConfiguration> userConfiguration();
  static void setUserConfiguration(std::shared_ptr<RTCAudioSessionConfiguration> configuration);
};
