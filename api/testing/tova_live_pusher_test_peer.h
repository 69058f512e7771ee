/*
 * Lets tests look into a TovaLivePusher, and force some of its flags, through a raw pointer that
 * it does not own, so the pusher must outlive the peer. Getters for the streaming timer and sample
 * state take _sampleLock, the reachability getter takes _reachabilityLock and the countdown one
 * takes _timerLock. The plain field getters and flag setters take no lock here, so a test has to
 * make sure that no other thread is changing the same field.
 */
#pragma once
// Reads the pusher's private state in tests.
#include "api/tova_live_pusher.h"

class TovaLivePusherTestPeer {
 public:
  explicit TovaLivePusherTestPeer(TovaLivePusher* p) : p_(p) {}
  std::shared_ptr<TovaLivePushConfig> config() const { return p_->_config; }
  // The raw pointer takes no share in the engine. Use it only while the pusher or another owner
  // keeps the engine alive; sharedEngine() is the one to use when the engine may be replaced.
  api::LivePusherEngine* engine() const { return p_->currentEngine().get(); }
  // A reference of the kind an application thread holds inside an operation.
  std::shared_ptr<api::LivePusherEngine> sharedEngine() const { return p_->currentEngine(); }
  std::shared_ptr<TovaPusherStatusCheck> statusMonitor() const { return p_->_statusMonitor; }
  std::shared_ptr<TovaLiveGLDisplayView> displayView() const { return p_->_displayView; }
  std::shared_ptr<TovaLivePushStatsInfo> performanceInfo() const { return p_->performanceInfo(); }
  float currentZoom() const { return p_->_currentZoom; }
  bool isPushMirror() const { return p_->_isPushMirror; }
  bool isPreviewMirror() const { return p_->_isPreviewMirror; }
  int64_t currentPauseTime() const { return p_->_currentPauseTime; }
  int32_t cameraType() const { return p_->_cameraType; }
  int32_t currentTargetBitrate() const { return p_->_currentTargetBitrate; }
  int32_t currentMinBitrate() const { return p_->_currentMinBitrate; }
  bool flash() const { return p_->_flash; }
  int32_t captureVolume() const { return p_->_bgmValues.captureVolume; }
  int32_t bgmVolume() const { return p_->_bgmValues.bgmVolume; }
  int32_t watermarkCount() const { return p_->_watermarkCount; }
  int64_t dynamicWaterMarkCount() const { return p_->_dynamicWaterMarkCount; }
  bool isRestart() const { return p_->_isRestart; }
  bool isUseBlueTooth() const { return p_->_isUseBlueTooth; }
  bool needSendReconnectStart() const { return p_->_needSendReconnectStart; }
  bool isBackgroundWithStopPush() const { return p_->_isBackgroundWithStopPush; }
  bool isSetNetworkPoorImage() const { return p_->_isSetNetworkPoorImage; }
  bool isSetNullPreview() const { return p_->_isSetNullPreview; }
  int64_t pushURLAuthDuration() const { return p_->_pushURLAuthDuration; }
  int64_t pushURLExpiry() const { return p_->_pushURLExpiry; }
  bool startPushReportResult() const { return p_->_startPushReportResult; }
  int32_t lastVideoRotation() const { return p_->_mLastVideoRotation; }
  int32_t mediaInfoCount() const { return p_->_mediaInfoCount; }
  bool isCheckSizeForScreen() const { return p_->_isCheckSizeForScreen; }
  bool isDestoryed() const { return p_->_isDestoryed; }
  int streamingTimersMade() {
    // The lock covers only the read. The value returned is a snapshot that may be out of date as
    // soon as the method returns, so tests that wait for a change have to poll.
    std::lock_guard<std::mutex> l(p_->_sampleLock);
    return p_->_streamingTimersMade;
  }
  bool hasStreamingTimer() {
    std::lock_guard<std::mutex> l(p_->_sampleLock);
    // Only the null test is done under the lock and only a bool leaves it, so the caller never
    // holds the timer itself.
    return p_->_streamingTimer != nullptr;
  }
  int frameRepeatTicks() {
    std::lock_guard<std::mutex> l(p_->_sampleLock);
    return p_->_frameRepeatTicks;
  }
  bool hasLastSampleBuffer() {
    std::lock_guard<std::mutex> l(p_->_sampleLock);
    return p_->mLastSampleBuffer != nullptr;
  }
  int64_t currentPts() {
    std::lock_guard<std::mutex> l(p_->_sampleLock);
    return p_->mCurrentPts;
  }
  int micAudioHandle() {
    std::lock_guard<std::mutex> l(p_->_sampleLock);
    return p_->mMicAudioHandle;
  }
  std::string lynxDownRtmpURL() const { return p_->lynxDownRtmpURL(); }
  bool isExternStreamHasPreview() const { return p_->_isExternStreamHasPreview; }
  bool isScreenPush() const { return p_->_isScreenPush; }
  // Writes the field directly, like the other flag setters here, so nothing in the pusher reacts
  // at the moment of the change.
  void setBackgroundWithStopPush(bool on) { p_->_isBackgroundWithStopPush = on; }
  void setScreenPush(bool on) { p_->_isScreenPush = on; }
  void setUseBlueTooth(bool on) { p_->_isUseBlueTooth = on; }
  void setFlash(bool on) { p_->_flash = on; }
  std::shared_ptr<plat::Reachability> reachability() const {
    // The shared_ptr is copied while the lock is held, so the caller's copy stays valid even if
    // the pusher drops or replaces its own afterwards.
    std::lock_guard<std::mutex> l(p_->_reachabilityLock);
    return p_->_networkReachability;
  }
  void setStartPushReportResult(bool on) { p_->_startPushReportResult = on; }
  void setLynxDownRtmpURLFrom(const std::string& url) { p_->setLynxDownRtmpURLFrom(url); }
  bool hasCountDownTimer() const {
    // Locking works in a const method because only the pointer p_ is const here, not the pusher it
    // points to.
    std::lock_guard<std::mutex> l(p_->_timerLock);
    return p_->_countDownTimer != nullptr;
  }

 private:
  TovaLivePusher* p_;
};
