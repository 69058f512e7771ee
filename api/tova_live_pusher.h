#pragma once
// The application's handle on one push. Creation binds it to one push engine;
// the statuses, the flags and the figures below are written from the
// application's threads and from the engine's event thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "api/diagnostics_services.h"
#include "api/live_pusher_engine.h"
#include "api/tova_live_gl_display_view.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_push_def.h"
#include "api/tova_live_push_stats_info.h"
#include "api/tova_live_pusher_delegates.h"
#include "api/tova_pusher_status_check.h"
#include "diagnostics/report/zeno_live_event_report_pusher.h"
#include "platform/dispatch/dispatch.h"
#include "platform/image/image.h"
#include "platform/view/view.h"

namespace plat {
class TimerSource;
class Reachability;
struct Notification;
class SampleBuffer;
class SharedDefaults;
class PlistValue;
}

namespace api {
// The engine's event function; the context is the pusher.
void NativeLivePusherEventCallback(int event_id, avcore::LivePusherCallbackData& data,
                                   void* context);
// The fixed text of an event code; "unknown system error" for others.
const char* PusherEventText(uint32_t code);
// The error record of an event: the code read as a signed 32-bit value, and
// its text.
TovaLivePushError PusherEventError(uint32_t code);

// The engine's per-frame functions; the context is the pusher. Each keeps
// the pusher alive for the call and asks its delegate anew. Without a
// context or a delegate that answers, the filter keeps the received texture
// and the detector answers 0.
void CustomFilterCreateCallback(void* context, void* gl_context);
int CustomFilterProcessCallback(int texture_id, int width, int height, int64_t extra,
                                void* context);
void CustomFilterDestroyCallback(void* context);
void CustomDetectorCreateCallback(void* context);
int64_t CustomDetectorProcessCallback(int64_t data, int width, int height, int rotation,
                                      int format, int64_t extra, void* context);
void CustomDetectorDestroyCallback(void* context);
// Takes the picture over. With a snapshot delegate it is delivered later on
// a global-queue thread as an image over its pixels (which frees it when it
// goes); otherwise, or once the pusher is gone, it is freed.
void SnapshotImageCallback(std::shared_ptr<avcore::SnapshotImage> picture, void* context);
// The picture as a premultiplied RGBA image over its own rows, without a
// copy; the image holds the picture. Null (picture freed) for a picture
// whose rows do not fit its bytes.
std::shared_ptr<plat::Image> SnapshotImageFromPicture(
    std::shared_ptr<avcore::SnapshotImage> picture);
// Snapshot deliveries go to `queue` instead of the global queue; an empty
// function restores it.
void SetSnapshotQueueForTesting(std::function<void(plat::Block)> queue);
}  // namespace api

class TovaLivePusher : public std::enable_shared_from_this<TovaLivePusher> {
 public:
  // Null config stands for the defaults; a null result for a refused creation.
  // A configuration with externMainStream makes an external-input pusher.
  static std::shared_ptr<TovaLivePusher> initWithConfig(std::shared_ptr<TovaLivePushConfig> config);
  // An external-input pusher: the application supplies the main audio and
  // video (null config: the defaults with audioEncoderProfile 2).
  static std::shared_ptr<TovaLivePusher> initWithStreamingConfig(
      std::shared_ptr<TovaLivePushConfig> config);
  // Runs the teardown unless it has run.
  virtual ~TovaLivePusher();
  TovaLivePusher(const TovaLivePusher&) = delete;
  TovaLivePusher& operator=(const TovaLivePusher&) = delete;

  // Withdraws the event context, deletes the engine, status 0. On the main
  // thread it also takes the preview out of the application's view.
  void destory();

  // Preview and push. Results: 0, -1 not supported, -2 invalid argument,
  // -4 refused, -5 audio/video only on the real-time path or already pushing;
  // an Async form gives the engine's posting result.
  int startPreview(const std::shared_ptr<plat::View>& view);
  int startPreviewAsync(const std::shared_ptr<plat::View>& view);
  int stopPreview();
  int startPushWithURL(const std::string& url);
  int startPushWithURLAsync(const std::string& url);
  int stopPush();
  // Reconnects to the URL of the running push, or to `url`.
  int reconnectPushAsync();
  int reconnectPushAsync(const std::string& url);
  int restartPush();
  int restartPushAsync();
  int pause();
  int resume();
  int resumeAsync();
  // An SEI text message: at most 4000 counted units.
  int sendMessage(const std::string& msg, int repeatCount, int delayTime, bool keyFrameOnly);
  bool isPushing();
  // The full URL, as the application gave it.
  std::string getPushURL();
  int64_t getLiveStatus();
  std::string getTraceId();
  std::shared_ptr<TovaLivePushConfig> getLivePusherConfig();

  void setErrorDelegate(const std::shared_ptr<TovaLivePusherErrorDelegate>& delegate);
  void setInfoDelegate(const std::shared_ptr<TovaLivePusherInfoDelegate>& delegate);
  void setNetworkDelegate(const std::shared_ptr<TovaLivePusherNetworkDelegate>& delegate);
  void setBGMDelegate(const std::shared_ptr<TovaLivePusherBGMDelegate>& delegate);
  void setSnapshotDelegate(const std::shared_ptr<TovaLivePusherSnapshotDelegate>& delegate);
  void setCustomFilterDelegate(
      const std::shared_ptr<TovaLivePusherCustomFilterDelegate>& delegate);
  void setCustomDetectorDelegate(
      const std::shared_ptr<TovaLivePusherCustomDetectorDelegate>& delegate);
  void setAudioSampleDelegate(const std::shared_ptr<TovaLivePusherAudioSampleDelegate>& delegate);

  static void showDebugView();
  static void hideDebugView();

  // Host of the reserved real-time push prefix "bolt://<host>/push/", which
  // no push may use. Unset, it comes from LUMEN_BOLT_PUSH_HOST; with neither,
  // nothing is refused for it.
  static void setReservedPushHost(const std::optional<std::string>& host);

  // The work behind the public forms; nullopt stands for a missing text.
  int startPreviewSync(const std::shared_ptr<plat::View>& view, bool sync);
  int startPushWithURLSync(const std::optional<std::string>& url, bool sync);
  int restartPushWithSync(bool sync);
  int resumeWithSync(bool sync);
  int sendMessageInternal(const std::optional<std::string>& msg, int repeatCount, int delayTime,
                          bool keyFrameOnly, bool isGDelayInfo);
  bool checkValidatePushUrl(const std::optional<std::string>& url);
  bool checkCouldPushAudioOrVideoOnly(const std::optional<std::string>& url);
  bool checkLiveInteractiveMode() { return false; }
  // Falls back from a real-time push to its RTMP twin.
  void lynxDownToRTMP();

  // Reconnect-success countdown: onReconnectSuccess about 5 s after the last
  // reconnect success; reconnect starts are not reported while it runs.
  void sendReconnectInfoDelegate();
  void destoryCountDownTimer();

  // The engine's events; the context of the engine's callback.
  void handleEngineEvent(int event_id, avcore::LivePusherCallbackData& data);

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

  // Application life cycle, network and audio route. The observers live
  // from creation to destory; the monitor from creation to
  // stopReachableNetwork.
  void addNotifications();
  void startReachableNetwork();
  void stopReachableNetwork();
  // Logs the monitor's status (WIFI, WWAN, or the error NO NETWORK).
  void checkCurrentNetwork();
  void networkStatusChanged(const plat::Notification& note);
  // Reasons 1 and 2 (device added or gone) re-evaluate the headset.
  void audioRouteChange(const plat::Notification& note);
  // Pauses the engine in the background unless the application paused the
  // push; resumes it on return unless a push stop was pending.
  void applicationWillResignActive(const plat::Notification& note);
  void applicationDidBecomeActive(const plat::Notification& note);
  // Headphones or Bluetooth on the current route's outputs; keeps
  // _isUseBlueTooth.
  bool hasHeadset();
  void updateCurrentHeadSetType();

  // Camera and picture. Results: 0 or the engine's answer, -2 invalid
  // argument, -4 refused; refused float getters answer -4.0.
  int switchCamera();
  int setAutoFocus(bool autoFocus);
  int focusCameraAtAdjustedPoint(double x, double y, bool autoFocus);
  int setExposure(float exposure);
  float getCurrentExposure();
  float getSupportedMinExposure();
  float getSupportedMaxExposure();
  float getMaxZoom();
  float getCurrentZoom();
  // A change relative to the current zoom factor.
  int setZoom(float zoom);
  int setFlash(bool flash);
  void setPushMirror(bool mirror);
  void setPreviewMirror(bool mirror);
  void setpreviewDisplayMode(int64_t mode);
  void setResolution(int64_t resolution);
  // The push size of a resolution (swapped unless the orientation is 0);
  // never the external sample-buffer size.
  plat::Size getPushResolution(int64_t resolution);
  // Quality mode 2 cannot be chosen at run time; the bitrates (kbit/s,
  // 100..5000) change only in mode 2.
  int setQualityMode(int64_t mode);
  int setTargetVideoBitrate(int kbps);
  int setMinVideoBitrate(int kbps);
  // The images pushed while paused and while the network is poor; 0.
  int setPushImage(const std::shared_ptr<plat::Image>& pauseImage,
                   const std::shared_ptr<plat::Image>& networkImage);

  // Audio and background music. Results: 0 or the engine's answer, -2
  // invalid argument, -4 refused.
  int setMute(bool mute);
  int startBGMWithMusicPathAsync(const std::optional<std::string>& path);
  int stopBGMAsync();
  int pauseBGM();
  int resumeBGM();
  int setBGMLoop(bool loop);
  int setBGMEarsBack(bool on);
  int setAudioDenoise(bool on);
  int setAudioEffectVoiceChangeMode(int64_t mode);
  int setAudioEffectReverbMode(int64_t mode);
  // Volumes 0..100; the engine gets level v/10 (1..9 give 1) when it changes.
  int setBGMVolume(int volume);
  int setCaptureVolume(int volume);
  // One 10 ms block of captured audio to the audio-sample delegate.
  void deliverAudioSample(const void* data, int samples, int bytesPerSample, int channels,
                          int sampleRate);
  // While the debug window is shown, hands it the snapshot block (which
  // holds the pusher until stopUpdateDebugInfo) or takes it back.
  void startUpdateDebugInfo();
  void stopUpdateDebugInfo();
  // What the block gives at each refresh; null without statistics.
  std::shared_ptr<TovaPushDebugInfo> makeDebugInfo();
  // "%dP" of the push size's narrower side (the width in portrait, the
  // height otherwise); the argument is not used.
  std::string getResolutionSting(int64_t resolution = 0);

  // Push-URL expiry: with 65 s or less left on the URL's "auth_key" time
  // (measured against network time at each call), asks the network
  // delegate for a fresh URL and reconnects to it. A URL without a time
  // stamp never expires.
  void checkPushURLAuthentication();

  // Reports of the engine's events. Bitrates in bit/s.
  void sendStartPushReportAudioDuration(int audioDuration, int videoDuration);
  void sendBitrateChangeReportWithBefore(int before, int after);
  void sendErrorReport(int64_t code, const std::string& description);
  // One media-information tick: statistics to the info delegate; every fifth
  // tick the push-URL check and the "mediaInfo" report.
  void reportMediaInfo();
  // A new snapshot of the engine's figures, also kept as the pusher's
  // current one; null without an engine. Each call gives a new record.
  std::shared_ptr<TovaLivePushStatsInfo> getLivePushStatusInfo();
  // The pusher as the event reporter reads it.
  std::shared_ptr<ZenoLiveEventReportPusher> eventReportPusher();

  // Watermarks and snapshots. Fractions are of the pushed picture; view
  // coordinates are the preview view's. At most three static watermarks are
  // counted (the configured ones from the preview start, plus those added
  // with addWatermarkWithPath) and three dynamic ones live. An image path
  // that cannot be read adds nothing ("watermark image cannot be read: ").
  // 0, or -1 with three counted or an unreadable image.
  int addWatermarkWithPath(const std::string& path, double x, double y, double w);
  // h 0 or less keeps the image's aspect in the push size.
  void addWaterMarkImageDataWithPath(const std::string& path, double x, double y, double w,
                                     double h);
  // h 0 or less keeps the image's aspect.
  void addWaterMarkWithPath(const std::string& path, double x, double y, double w, double h);
  // The height that keeps the image's aspect at `width`; 0 for no image.
  double getWatermarkHeightWithPath(const std::string& path, double width);
  // The configured watermarks, applied when the preview has started.
  void getAllWatermarks();
  void setWatermarkVisible(bool visible);
  // The id of the new animated watermark, or -1.
  int addDynamicWaterMarkImageDataWithPath(const std::string& path, float x, float y, float w,
                                           float h);
  // Only ids the engine gave and not yet removed.
  void removeDynamicWaterMark(int id);
  // `count` snapshots `interval` ms apart to the snapshot delegate.
  void snapshot(int count, int interval);


  // External input. The push start and stop of an external-input pusher run
  // startStreaming / stopStreaming; destory runs destoryStreaming.
  void startStreaming(const std::string& url);
  void stopStreaming();
  void destoryStreaming();
  // One tick of the 50 ms frame-repeat timer: a still picture is re-sent
  // about every 100 ms, stamped with the repeat clock.
  void frameRepeatTick();
  // The data calls copy the caller's bytes; the engine owns the copy.
  // pts and dts in µs of the wall clock, the clock the pusher stamps its
  // audio with: encoded video keeps the caller's times.
  void sendEncodedVideoDate(const char* data, int width, int height, int size, uint64_t pts,
                            uint64_t dts, int packageType);
  void sendVideoData(const char* data, int width, int height, int size, uint64_t pts,
                     int rotation);
  // 16-bit interleaved PCM; blocks with channel <= 0, sampleRate <= 0, an
  // odd size or less than one sample frame are refused.
  void sendPCMData(const char* data, int size, int sampleRate, int channel, uint64_t pts);
  // Mixed streams: the id, a negative code, or 0 without an engine. x, y, w,
  // h are fractions of the output. `data` is an address.
  int addMixVideo(int format, int width, int height, int rotation, float x, float y, float w,
                  float h, bool adjustHeight);
  void changeMixVideoPosition(int mixId, float x, float y, float w, float h);
  void setMixVideoMirror(int mixId, bool isMirror);
  void inputMixVideoData(int mixId, int64_t data, int width, int height, int stride, int size,
                         int64_t pts, int rotation);
  void removeMixVideo(int mixId);
  int addMixAudio(int channels, int format, int audioSample);
  bool inputMixAudioData(int mixId, int64_t data, int size, int64_t pts);
  void removeMixAudio(int mixId);
  // Mix transcoding is not supported: -1.
  int setLiveMixTranscodingConfig(const TovaLiveTranscodingConfig& config);

  // Screen capture through a broadcast extension in another process of the
  // application group `group`: 0, or -1 for an empty identifier.
  int startScreenCapture(const std::string& group);
  void handlerAudioFrameChangeNotification(const plat::Notification& note);
  void handlerVideoFrameChangeNotification(const plat::Notification& note);
  // A change of a shared-defaults key ("VideoPackage", "VideoFrame",
  // "FinishBroadcast").
  void observeValueForKeyPath(const std::string& keyPath, const plat::PlistValue& value);
  // Adapts the push size to the screen's aspect, once per push.
  void checkScreenSize(int width, int height);
  void updateScreenEncoderBitrate(int bitrate);
  void stopScreenEncoder();
  std::shared_ptr<plat::SharedDefaults> userDefaults() const;
  // Sample buffers of a pusher inside the extension. Buffers with an invalid
  // presentation time are dropped. Audio types: 2 the application's sound,
  // 3 the microphone (mixed in).
  void sendVideoSampleBuffer(const std::shared_ptr<plat::SampleBuffer>& buffer);
  void sendVideoSampleBufferWithPts(const std::shared_ptr<plat::SampleBuffer>& buffer,
                                    int64_t pts);
  void sendAudioSampleBuffer(const std::shared_ptr<plat::SampleBuffer>& buffer, int64_t type);
  // Bytes of the picture's planes with their row padding; 0 for null.
  int getVideoSampleBufferSize(const std::shared_ptr<plat::SampleBuffer>& buffer);
  // The picture's planes row by row without padding into `nativeBuffer`
  // (room for getVideoSampleBufferSize bytes): 0, or -1 for a null argument.
  int convertVideoSampleBuffer(const std::shared_ptr<plat::SampleBuffer>& buffer,
                               uint8_t* nativeBuffer);

  // Sees each engine event before the pusher handles it (tests).
  using EngineEventObserver = std::function<void(TovaLivePusher*, int event_id)>;
  static void setEngineEventObserverForTesting(EngineEventObserver observer);

  // Properties. The delegates are set on the application's threads and read
  // on the engine's: each read and write holds _delegateLock.
  std::shared_ptr<TovaLivePusherErrorDelegate> errorDelegate() const {
    return readDelegate(_errorDelegate);
  }
  std::shared_ptr<TovaLivePusherInfoDelegate> infoDelegate() const {
    return readDelegate(_infoDelegate);
  }
  std::shared_ptr<TovaLivePusherNetworkDelegate> networkDelegate() const {
    return readDelegate(_networkDelegate);
  }
  std::shared_ptr<TovaLivePusherBGMDelegate> bgmDelegate() const {
    return readDelegate(_bgmDelegate);
  }
  void setBgmDelegate(const std::shared_ptr<TovaLivePusherBGMDelegate>& d) {
    writeDelegate(_bgmDelegate, d);
  }
  std::shared_ptr<TovaLivePusherCustomFilterDelegate> customFilterDelegate() const {
    return readDelegate(_customFilterDelegate);
  }
  std::shared_ptr<TovaLivePusherCustomDetectorDelegate> customDetectorDelegate() const {
    return readDelegate(_customDetectorDelegate);
  }
  std::shared_ptr<TovaLivePusherSnapshotDelegate> snapshotDelegate() const {
    return readDelegate(_snapshotDelegate);
  }
  std::shared_ptr<TovaLivePusherAudioSampleDelegate> audioSampleDelegate() const {
    return readDelegate(_audioSampleDelegate);
  }
  std::string groupFileUrl() const;
  void setGroupFileUrl(const std::string& url);
  std::string groupVideoFileUrl() const;
  void setGroupVideoFileUrl(const std::string& url);

  std::string currentUrl() const;
  void setCurrentUrl(const std::string& url);
  std::string lynxDownRtmpURL() const;

 private:
  friend class TovaLivePusherTestPeer;
  TovaLivePusher() = default;

  // The music stop with the engine given (destory's, taken out already).
  int stopBGMWithEngine(const std::shared_ptr<api::LivePusherEngine>& engine);
  // The headset update with the engine given.
  void updateHeadSetWithEngine(const std::shared_ptr<api::LivePusherEngine>& engine);
  bool isAudioOnly() const { return _config && _config->audioOnly(); }
  bool isVideoOnly() const { return _config && _config->videoOnly(); }

  // An "action" (or other group) report whose "value" is `name`.
  void report(const std::string& name, api::ReportParams extra = {}, int64_t group = 1);
  // Refreshes the statistics snapshot and gives its upload figures.
  api::ReportParams uploadFigures();
  // A new snapshot kept as the current one (null without an engine).
  std::shared_ptr<TovaLivePushStatsInfo> refreshPerformanceInfo();
  std::shared_ptr<TovaLivePushStatsInfo> performanceInfo() const;
  void setPerformanceInfo(std::shared_ptr<TovaLivePushStatsInfo> info);

  // The reporter's view of the pusher: the URL of the latest start, the
  // engine's push state and trace id, and four configuration facts. The
  // reporter holds it weakly and never keeps the pusher alive: the pusher
  // detaches it first thing when it goes, after which it answers as for no
  // pusher.
  class ReportView : public ZenoLiveEventReportPusher {
   public:
    explicit ReportView(TovaLivePusher* pusher) : pusher_(pusher) {}
    // Answers for the pusher once its creation is complete.
    void attach();
    // Waits for calls in flight.
    void detach();
    std::optional<std::string> getPushURL() override;
    bool isPushing() override;
    std::string getTraceId() override;
    std::optional<ZenoLiveEventReportPusherConfig> getLivePusherConfig() override;

   private:
    // The pusher while it answers; null before creation completes and after.
    TovaLivePusher* live();
    std::mutex lock_;
    TovaLivePusher* pusher_;
    bool attached_ = false;
  };
  void setLynxDownRtmpURLFrom(const std::string& url);
  // The expiry time stamp and the seconds left of `url`.
  void setPushURLAuthFrom(const std::string& url);
  // The check without the reconnect: asks the delegate as the check does and
  // makes a fresh URL it answers the current one. True when it did.
  bool adoptFreshPushURL();
  // The reconnect to `url`, with the expiry check first when `check` (the
  // periodic check has made its own).
  int reconnectPushTo(const std::string& url, bool check);
  void dispatchEvent(int event_id, avcore::LivePusherCallbackData& data);

  template <class T>
  std::shared_ptr<T> readDelegate(const std::weak_ptr<T>& slot) const {
    std::lock_guard<std::mutex> l(_delegateLock);
    return slot.lock();
  }
  template <class T>
  void writeDelegate(std::weak_ptr<T>& slot, const std::shared_ptr<T>& d) {
    std::lock_guard<std::mutex> l(_delegateLock);
    slot = d;
  }

  struct BgmValues {
    std::atomic<int32_t> captureVolume{0};
    std::atomic<int32_t> bgmVolume{0};
  };

  mutable std::mutex _delegateLock;
  std::weak_ptr<TovaLivePusherErrorDelegate> _errorDelegate;
  std::weak_ptr<TovaLivePusherInfoDelegate> _infoDelegate;
  std::weak_ptr<TovaLivePusherNetworkDelegate> _networkDelegate;
  std::weak_ptr<TovaLivePusherBGMDelegate> _bgmDelegate;
  std::weak_ptr<TovaLivePusherCustomFilterDelegate> _customFilterDelegate;
  std::weak_ptr<TovaLivePusherCustomDetectorDelegate> _customDetectorDelegate;
  std::weak_ptr<TovaLivePusherSnapshotDelegate> _snapshotDelegate;
  std::weak_ptr<TovaLivePusherAudioSampleDelegate> _audioSampleDelegate;

  std::shared_ptr<TovaLivePushConfig> _config;
  // Read under _engineLock: destory() may run while the engine's event thread
  // or another application thread is inside an operation. Whoever drops the
  // last reference deletes the engine (off its own thread).
  std::shared_ptr<api::LivePusherEngine> currentEngine() const;
  mutable std::mutex _engineLock;
  std::shared_ptr<api::LivePusherEngine> _nativePusher;
  // Made before the engine exists and kept for the pusher's life.
  std::shared_ptr<TovaPusherStatusCheck> _statusMonitor;
  std::shared_ptr<TovaLiveGLDisplayView> _displayView;  // under _engineLock after creation
  // Snapshots are built and published under _statsLock, one at a time.
  mutable std::mutex _statsLock;
  std::shared_ptr<TovaLivePushStatsInfo> _performanceInfo;
  std::shared_ptr<ReportView> _reportView;

  std::atomic<float> _currentZoom{0};
  std::atomic<bool> _isPushMirror{false};
  std::atomic<bool> _isPreviewMirror{false};
  std::atomic<int64_t> _currentPauseTime{0};
  std::atomic<int32_t> _cameraType{0};
  std::atomic<int32_t> _currentTargetBitrate{0};
  std::atomic<int32_t> _currentMinBitrate{0};
  std::atomic<bool> _flash{false};
  BgmValues _bgmValues;
  // The two watermark counts and the live dynamic ids change together under
  // _watermarkLock (the event thread applies the configured ones); the
  // dynamic count is the set's size. The atomics may be read without it.
  std::mutex _watermarkLock;
  std::atomic<int32_t> _watermarkCount{0};
  std::atomic<int64_t> _dynamicWaterMarkCount{0};
  std::set<int32_t> _dynamicWaterMarkIds;
  int _pendingDynamicWaterMarks = 0;  // adds inside the engine
  void resetDynamicWaterMarks();
  std::atomic<bool> _isRestart{false};
  std::atomic<bool> _isUseBlueTooth{false};
  std::atomic<bool> _needSendReconnectStart{false};
  std::atomic<bool> _isBackgroundWithStopPush{false};
  std::atomic<bool> _isSetNetworkPoorImage{false};
  std::atomic<bool> _isSetNullPreview{false};
  std::atomic<int64_t> _pushURLAuthDuration{0};
  // The URL's expiry time stamp: -1 none, 0 expired, else Unix seconds.
  std::atomic<int64_t> _pushURLExpiry{0};
  std::atomic<bool> _startPushReportResult{false};
  std::atomic<int32_t> _mLastVideoRotation{0};
  // Width and height of the last raw picture, width in the low half; 0
  // before the first.
  std::atomic<uint64_t> _mLastVideoSize{0};
  std::atomic<int32_t> _mediaInfoCount{0};
  std::atomic<bool> _isCheckSizeForScreen{false};
  std::atomic<bool> _isDestoryed{false};
  std::atomic<bool> _isExternStreamHasPreview{false};
  std::atomic<bool> _isScreenPush{false};

  // External input: the kept sample buffer and the time fields change
  // together under _sampleLock (capture threads, the frame-repeat timer and
  // the notification handlers).
  std::mutex _sampleLock;
  std::shared_ptr<plat::SampleBuffer> mLastSampleBuffer;
  int64_t mLastSamplePts = 0;  // ms
  int64_t mCurrentPts = 0;     // ms, the repeat clock
  int mMicAudioHandle = -1;
  std::shared_ptr<plat::TimerSource> _streamingTimer;  // under _sampleLock
  int _streamingTimersMade = 0;
  int _frameRepeatTicks = 0;
  // Takes the timer out and cancels it; releases the kept buffer.
  void cancelStreamingTimer();
  bool isExternMainStream() const { return _config && _config->externMainStream(); }
  // The application supplies the sound and no audio device exists: the
  // built-in music player, which plays as the device asks for sound, has
  // nothing to play through.
  bool musicHasNoDevice() const {
    return isExternMainStream() && _config->audioFromExternal() && !_config->useCorvanPlayerForBGM();
  }
  // The external-input creation on `self`, with the rotation it starts with.
  static std::shared_ptr<TovaLivePusher> initStreaming(std::shared_ptr<TovaLivePusher> self,
                                                       std::shared_ptr<TovaLivePushConfig> config);
  void destoryStreamingWithEngine(std::shared_ptr<api::LivePusherEngine> engine);
  // Screen push: the suite, the observations and their removal.
  mutable std::mutex _screenLock;
  std::shared_ptr<plat::SharedDefaults> _userDefaults;
  std::vector<uint64_t> _defaultsTokens;
  std::vector<uint64_t> _systemNotifyTokens;
  void removeScreenObservations();
  void publishVideoFrameInfo();
  // An encoded frame from the extension (file or key).
  void handleVideoPackage(const plat::PlistValue& package, bool fromKey);

  // The network-reachability monitor, under _reachabilityLock.
  std::mutex _reachabilityLock;
  std::shared_ptr<plat::Reachability> _networkReachability;

  // Guards the strings below.
  mutable std::mutex _stringLock;
  std::string _currentUrl;
  std::string _lynxDownRtmpURL;
  std::string _groupFileUrl;
  std::string _groupVideoFileUrl;

  // The reconnect-success countdown.
  std::mutex _timerLock;
  std::shared_ptr<plat::TimerSource> _countDownTimer;
};
