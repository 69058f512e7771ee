#pragma once
// The status guard of one pusher: the pusher status and the background-music
// status, and one admission check per operation. Checks never change a status.
#include <atomic>
#include <cstdint>
#include <string>

class TovaLivePushConfig;

enum TovaPusherStatus : int64_t {
  TovaPusherStatusNone = 0,
  TovaPusherStatusInitialized = 1,
  TovaPusherStatusPreviewStarting = 2,
  TovaPusherStatusPreviewed = 3,
  TovaPusherStatusPushStarting = 4,
  TovaPusherStatusPushing = 5,
  TovaPusherStatusPushStopping = 6,
  TovaPusherStatusPausing = 7,
  TovaPusherStatusPaused = 8,
  TovaPusherStatusResuming = 9,
  TovaPusherStatusRestarting = 10,
  TovaPusherStatusError = 11,
};

enum TovaPusherBGMStatus : int64_t {
  TovaPusherBGMStatusNone = 0,
  TovaPusherBGMStatusPlaying = 1,
  TovaPusherBGMStatusPaused = 2,
  TovaPusherBGMStatusStopped = 3,
};

class TovaPusherStatusCheck {
 public:
  TovaPusherStatusCheck() = default;

  int64_t pushStatus() const { return pushStatus_.load(); }
  void setPushStatus(int64_t status) { pushStatus_.store(status); }
  int64_t bgmStatus() const { return bgmStatus_.load(); }
  void setBgmStatus(int64_t status) { bgmStatus_.store(status); }

  // "None" for any value outside 0..11.
  std::string getCurrentStatusString() const;
  static const char* StatusText(int64_t status);

  bool checkPusherCanInit() const;
  bool checkPusherCanStartPreview() const;
  bool checkPusherCanStopPreview() const;
  bool checkPusherCanStartPush(bool preview_first) const;
  bool checkPusherCanStopPush() const;
  bool checkPusherCanReconnect() const;
  bool checkPusherCanRestart() const;
  bool checkPusherCanPause() const;
  bool checkPusherCanResume() const;
  bool checkPusherCanSendSEI() const;
  bool checkPusherCanChangeParam() const;
  bool checkPusherCanChangeCamera() const;
  bool checkPusherNeedPauseInBackground() const;
  bool checkPusherNeedResumeInBackground() const;
  bool getPusherIsPausing() const;
  bool getPusherIsResuming() const;

  bool checkBGMCanStart() const;
  bool checkBGMCanStop() const;
  bool checkBGMCanPause() const;
  bool checkBGMCanResume() const;
  bool checkBGMCanChangeParam() const;
  bool getBGMIsPausing() const;
  bool getBGMIsStoped() const;

  // The range checks of the configuration, in order; the first failure is
  // logged and answers false.
  bool checkConfigValueLegitimate(const TovaLivePushConfig& config) const;

 private:
  std::atomic<int64_t> pushStatus_{0};
  std::atomic<int64_t> bgmStatus_{0};
};
