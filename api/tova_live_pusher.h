#pragma once
// The application's handle on one push. Creation binds it to one push engine;
// the statuses, the flags and the figures below are written from the
// application's threads and from the engine's event thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/live_pusher_engine.h"
#include "api/tova_live_gl_display_view.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_push_stats_info.h"
#include "api/tova_live_pusher_delegates.h"
#include "api/tova_pusher_status_check.h"

class TovaLivePusher : public std::enable_shared_from_this<TovaLivePusher> {
 public:
  // Null config stands for the defaults; a null result for a refused creation.
  static std::shared_ptr<TovaLivePusher> initWithConfig(std::shared_ptr<TovaLivePushConfig> config);
  // Runs the teardown unless it has run.
  virtual ~TovaLivePusher();
  TovaLivePusher(const TovaLivePusher&) = delete;
  TovaLivePusher& operator=(const TovaLivePusher&) = delete;

  // Withdraws the event context, deletes the engine, status 0.
  void destory();

  static std::string getSDKVersion();
  // 0, or -4 without an engine.
  int setLogPath(const std::string& directory, int32_t maxPartFileSizeInKB);
  int setLogLevel(int64_t level);

  // The only writers of the two statuses; nothing without a guard.
  void pusherTypeChangedWithStatus(int64_t status);
  void bgmTypeChangedWithStatus(int64_t status);

  // Creation helpers.
  void setupLiveCommomParams();
  std::string defaultCrashDir();
  void setDefaultValues();
  std::string createUUID();
  avcore::LivePusherConfig transTovaLivePushConfigToNativeLivePusherConfig(
      const TovaLivePushConfig& config);
  // Hardware HEVC: system version at least 11.0, hardware decoding, and an
  // "iPhone" machine of generation 9 or later.
  bool checkIsDeviceSupportH265();
  // The platform's hardware HEVC decode query; on Linux it answers false.
  // An empty function restores it.
  static void setHardwareHevcDecodeQueryForTesting(std::function<bool()> query);

  // A line for the debug window, only while it is shown.
  void addDebugLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  static bool isDebugViewShown();
  static void setDebugViewFlag(bool shown);

  // Filled by later work: network reachability, application notifications,
  // the debug feed, the engine's events.
  void startReachableNetwork() {}
  void checkCurrentNetwork() {}
  void addNotifications() {}
  void startUpdateDebugInfo() {}
  void handleEngineEvent(int /*event_id*/, avcore::LivePusherCallbackData& /*data*/) {}

  // Sees each engine event before the pusher handles it (tests).
  using EngineEventObserver = std::function<void(TovaLivePusher*, int event_id)>;
  static void setEngineEventObserverForTesting(EngineEventObserver observer);

  // Properties.
  std::shared_ptr<TovaLivePusherErrorDelegate> errorDelegate() const { return _errorDelegate.lock(); }
  std::shared_ptr<TovaLivePusherInfoDelegate> infoDelegate() const { return _infoDelegate.lock(); }
  std::shared_ptr<TovaLivePusherNetworkDelegate> networkDelegate() const {
    return _networkDelegate.lock();
  }
  std::shared_ptr<TovaLivePusherBGMDelegate> bgmDelegate() const { return _bgmDelegate.lock(); }
  void setBgmDelegate(const std::shared_ptr<TovaLivePusherBGMDelegate>& d) { _bgmDelegate = d; }
  std::shared_ptr<TovaLivePusherCustomFilterDelegate> customFilterDelegate() const {
    return _customFilterDelegate.lock();
  }
  std::shared_ptr<TovaLivePusherCustomDetectorDelegate> customDetectorDelegate() const {
    return _customDetectorDelegate.lock();
  }
  std::shared_ptr<TovaLivePusherSnapshotDelegate> snapshotDelegate() const {
    return _snapshotDelegate.lock();
  }
  std::shared_ptr<TovaLivePusherAudioSampleDelegate> audioSampleDelegate() const {
    return _audioSampleDelegate.lock();
  }
  std::string groupFileUrl() const;
  void setGroupFileUrl(const std::string& url);
  std::string groupVideoFileUrl() const;
  void setGroupVideoFileUrl(const std::string& url);

  std::string currentUrl() const;
  void setCurrentUrl(const std::string& url);

 private:
  friend class TovaLivePusherTestPeer;
  TovaLivePusher() = default;

  struct BgmValues {
    std::atomic<int32_t> captureVolume{0};
    std::atomic<int32_t> bgmVolume{0};
  };

  std::weak_ptr<TovaLivePusherErrorDelegate> _errorDelegate;
  std::weak_ptr<TovaLivePusherInfoDelegate> _infoDelegate;
  std::weak_ptr<TovaLivePusherNetworkDelegate> _networkDelegate;
  std::weak_ptr<TovaLivePusherBGMDelegate> _bgmDelegate;
  std::weak_ptr<TovaLivePusherCustomFilterDelegate> _customFilterDelegate;
  std::weak_ptr<TovaLivePusherCustomDetectorDelegate> _customDetectorDelegate;
  std::weak_ptr<TovaLivePusherSnapshotDelegate> _snapshotDelegate;
  std::weak_ptr<TovaLivePusherAudioSampleDelegate> _audioSampleDelegate;

  std::shared_ptr<TovaLivePushConfig> _config;
  std::unique_ptr<api::LivePusherEngine> _nativePusher;
  // Made before the engine exists and kept for the pusher's life.
  std::shared_ptr<TovaPusherStatusCheck> _statusMonitor;
  std::shared_ptr<TovaLiveGLDisplayView> _displayView;
  std::shared_ptr<TovaLivePushStatsInfo> _performanceInfo;

  std::atomic<float> _currentZoom{0};
  std::atomic<bool> _isPushMirror{false};
  std::atomic<bool> _isPreviewMirror{false};
  std::atomic<int64_t> _currentPauseTime{0};
  std::atomic<int32_t> _cameraType{0};
  std::atomic<int32_t> _currentTargetBitrate{0};
  std::atomic<int32_t> _currentMinBitrate{0};
  std::atomic<bool> _flash{false};
  BgmValues _bgmValues;
  std::atomic<int32_t> _watermarkCount{0};
  std::atomic<int64_t> _dynamicWaterMarkCount{0};
  std::atomic<bool> _isRestart{false};
  std::atomic<bool> _isUseBlueTooth{false};
  std::atomic<bool> _needSendReconnectStart{false};
  std::atomic<bool> _isBackgroundWithStopPush{false};
  std::atomic<bool> _isSetNetworkPoorImage{false};
  std::atomic<bool> _isSetNullPreview{false};
  std::atomic<int64_t> _pushURLAuthDuration{0};
  std::atomic<bool> _startPushReportResult{false};
  std::atomic<int32_t> _mLastVideoRotation{0};
  std::atomic<int32_t> _mediaInfoCount{0};
  std::atomic<bool> _isCheckSizeForScreen{false};
  std::atomic<bool> _isDestoryed{false};
  std::atomic<bool> _isExternStreamHasPreview{false};
  std::atomic<bool> _isScreenPush{false};

  // Guards the strings below.
  mutable std::mutex _stringLock;
  std::string _currentUrl;
  std::string _lynxDownRtmpURL;
  std::string _groupFileUrl;
  std::string _groupVideoFileUrl;
};
