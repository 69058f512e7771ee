// Statistics snapshot, the reports built from it and the debug-window feed.
#include <cinttypes>
#include <cstdio>

#include "api/diagnostics_services.h"
#include "api/live_push_stats_text.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_pusher_hardware_info.h"
#include "diagnostics/report/tova_push_debug_info.h"
#include "foundation/utils/url_mask.h"

namespace {

// Turns the engine's live counters into a snapshot that feeds the delegate, the monitoring reports
// and the debug window. Reading the counters also stores the result in `_performanceInfo`, guarded
// by `_statsLock`, so whoever asks last replaces the shared snapshot. Reports refresh it first and
// fall back to zeros when there is no engine. The view at the end gives an event reporter access
// to the pusher through a pointer that can be cut off, with its own lock deciding whether the
// pusher may still be reached.
constexpr int64_t kGroupEvent = 2;
constexpr int64_t kGroupError = 3;
// Every fifth media tick checks the URL and sends "mediaInfo".
constexpr int32_t kMediaTicksPerReport = 5;

// A negative value wraps instead of being clamped: -1 becomes 18446744073709551615.
uint64_t Unsigned(int64_t v) { return static_cast<uint64_t>(v); }
// The low 32 bits, read as signed.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(Unsigned(v))); }

}  // namespace

// Returns null without an engine and leaves the stored snapshot as it was; refreshPerformanceInfo
// is the variant that clears it. With an engine there is always a result, even when it holds only
// initial values.
std::shared_ptr<TovaLivePushStatsInfo> TovaLivePusher::getLivePushStatusInfo() {
  // The local shared pointer keeps the engine alive until the read is finished, even if the pusher
  // lets go of it meanwhile.
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) return nullptr;

  // Held from the read to the store, so two threads cannot store their snapshots in the opposite
  // order to their reads. std::mutex is not recursive: nothing called below may use
  // performanceInfo() or setPerformanceInfo().
  std::lock_guard<std::mutex> lock(_statsLock);
  avcore::LivePusherInfo r;
  engine->GetLiveInfo(r);  // leaves `r` as made unless previewing or pushing

  auto s = std::make_shared<TovaLivePushStatsInfo>();
  // Built from the raw counters, so the text is not affected by the scaling and narrowing applied
  // to the fields below.
  s->reportSlsStr = api::MakeLivePushStatsText(r);
  s->CPUHold = TovaLivePusherHardwareInfo::getCurrentCPU();
  s->memoryHold = TovaLivePusherHardwareInfo::getCurrentMemoryUsed();

  s->videoCaptureFps = r.videoCaptureFps;
  s->currentlyVideoCapturePts = Unsigned(r.currentlyVideoCapturePts);
  s->currentlyAudioCapturePts = Unsigned(r.currentlyAudioCapturePts);
  // The only counter scaled here: 64000 becomes 64. The video bitrate and the upload bitrates are
  // copied unscaled, so don't compare them with this one directly.
  s->audioEncodedBitrate = r.audioEncodedBitrate / 1000;
  s->audioEncodedFps = r.audioEncodedFps;
  s->audioFramesInEncodeBuffer = r.audioFramesInEncodeBuffer;
  s->audioEncoderMode = r.audioEncoderMode;
  s->channel = r.channel;
  s->videoRenderFps = r.videoRenderFps;
  s->videoFramesInRenderBuffer = r.videoFramesInRenderBuffer;
  s->videoRenderConsumingTimePerFrame = r.videoRenderConsumingTimePerFrame;
  s->videoEncodedBitrate = r.videoEncodedBitrate;
  s->videoFramesInEncodeBuffer = r.videoFramesInEncodeBuffer;
  s->videoEncodedFps = r.videoEncodedFps;
  s->totalFramesOfEncodedVideo = Unsigned(r.totalFramesOfEncodedVideo);
  s->totalTimeOfEncodedVideo = Unsigned(r.totalTimeOfEncodedVideo);
  s->videoEncodeParam = r.videoEncodeParam;
  s->videoEncoderMode = r.videoEncoderMode;
  s->audioUploadBitrate = r.audioUploadBitrate;
  s->videoUploadBitrate = r.videoUploadBitrate;
  // Keeps just the low 32 bits, so a count beyond the signed range changes meaning: 4294967295
  // would read as -1.
  s->audioPacketsInUploadBuffer = Low32(r.audioPacketsInUploadBuffer);
  s->videoPacketsInUploadBuffer = Low32(r.videoPacketsInUploadBuffer);
  s->videoUploadFps = r.videoUploadFps;
  s->audioUploadFps = r.audioUploadFps;
  s->currentlyUploadedVideoFramePts = Unsigned(r.currentlyUploadedVideoFramePts);
  s->currentlyUploadedAudioFramePts = Unsigned(r.currentlyUploadedAudioFramePts);
  s->previousVideoKeyframePts = Unsigned(r.previousVideoKeyframePts);
  s->lastVideoPtsInBuffer = Unsigned(r.lastVideoPtsInBuffer);
  s->lastAudioPtsInBuffer = Unsigned(r.lastAudioPtsInBuffer);
  s->totalSizeOfUploadedPackets = Unsigned(r.totalSizeOfUploadedPackets);
  s->totalTimeOfUploading = Unsigned(r.totalTimeOfUploading);
  s->totalFramesOfUploadedVideo = Unsigned(r.totalFramesOfUploadedVideo);
  // The two dropped-duration totals are narrowed in the same way, unlike the other totals, which
  // stay 64 bits wide.
  s->totalDurationOfDropingVideoFrames = Low32(r.totalDurationOfDropingVideoFrames);
  s->totalDurationOfDropingAudioFrames = Low32(r.totalDurationOfDropingAudioFrames);
  s->totalTimesOfDropingVideoFrames = r.totalTimesOfDropingVideoFrames;
  s->totalTimesOfDisconnect = r.totalTimesOfDisconnect;
  s->totalTimesOfReconnect = r.totalTimesOfReconnect;
  s->videoDurationFromCaptureToUpload = Unsigned(r.videoDurationFromCaptureToUpload);
  s->audioDurationFromCaptureToUpload = Unsigned(r.audioDurationFromCaptureToUpload);
  s->currentUploadPacketSize = Unsigned(r.currentUploadPacketSize);
  s->audioVideoPtsDiff = Unsigned(r.audioVideoPtsDiff);
  s->beforeAdjustVideoPts = Unsigned(r.beforeAdjustVideoPts);
  s->beforeAdjustAudioPts = Unsigned(r.beforeAdjustAudioPts);
  s->afterAdjustVideoPts = Unsigned(r.afterAdjustVideoPts);
  s->afterAdjustAudioPts = Unsigned(r.afterAdjustAudioPts);
  s->maxSizeOfVideoPacketsInBuffer = Unsigned(r.maxSizeOfVideoPacketsInBuffer);
  s->maxSizeOfAudioPacketsInBuffer = Unsigned(r.maxSizeOfAudioPacketsInBuffer);
  s->latestUploadedVideoBitrate = r.latestUploadedVideoBitrate;
  s->latestUploadedAudioBitrate = r.latestUploadedAudioBitrate;
  s->lastUploadedSendSize = r.lastUploadedSendSize;
  s->lastUploadedSendTime = r.lastUploadedSendTime;
  s->rtt = r.rtt;
  s->videoLostRate = r.videoLostRate;
  s->audioLostRate = r.audioLostRate;
  s->videoReSendBitRate = r.videoReSendBitRate;
  s->audioReSendBitRate = r.audioReSendBitRate;

  s->publishType = currentUrl().rfind("rtmp://", 0) == 0 ? 1 : 2;
  s->videoWidth = r.videoWidth;
  s->videoHeight = Unsigned(r.videoHeight);
  s->audioSampleRate = r.audioSampleRate;
  s->audioCaptureVolume = r.audioCaptureVolume;
  s->videoGop = r.videoGop;

  // Stored only once every field is filled. The caller gets the same object, not a copy, so
  // changing it afterwards would change what other threads see.
  _performanceInfo = s;
  return s;
}

// Makes the stored snapshot match the present state: a new one if there is an engine, null if not.
// No lock is taken here because both calls take `_statsLock` themselves.
std::shared_ptr<TovaLivePushStatsInfo> TovaLivePusher::refreshPerformanceInfo() {
  std::shared_ptr<TovaLivePushStatsInfo> stats = getLivePushStatusInfo();
  if (!stats) setPerformanceInfo(nullptr);
  return stats;
}

// Copies the pointer under the lock. The caller's copy stays valid after a newer snapshot has
// replaced it, and the result may be null.
std::shared_ptr<TovaLivePushStatsInfo> TovaLivePusher::performanceInfo() const {
  std::lock_guard<std::mutex> lock(_statsLock);
  return _performanceInfo;
}

void TovaLivePusher::setPerformanceInfo(std::shared_ptr<TovaLivePushStatsInfo> info) {
  std::lock_guard<std::mutex> lock(_statsLock);
  // The swap moves the old snapshot into the parameter, which is destroyed after the lock guard.
  // If this was the last reference, it is freed outside the lock.
  _performanceInfo.swap(info);
}

// Reports.

void TovaLivePusher::sendBitrateChangeReportWithBefore(int before, int after) {
  // A local copy, so the check and the read below see the same config even if the member is
  // replaced.
  const std::shared_ptr<TovaLivePushConfig> config = _config;
  // Any level other than 0 suppresses this report. Without a config the report is still sent.
  if (config && config->monitorLevel() != 0) return;
  const std::shared_ptr<TovaLivePushStatsInfo> stats = refreshPerformanceInfo();
  // Gives the reference below something valid to bind to when there is no snapshot.
  const TovaLivePushStatsInfo none;
  const TovaLivePushStatsInfo& s = stats ? *stats : none;
  // The old and new bitrates are divided as integers and lose the remainder, so 800999 is sent as
  // 800. The current bitrates go out unscaled, and as 0 when there is no snapshot.
  api::Diagnostics().commitMonitorWithGroupType(
      kGroupEvent, {{"value", std::string("adjustBitrate")},
                    {"oldEncodeBitrate", int64_t{before / 1000}},
                    {"newEncodeBitrate", int64_t{after / 1000}},
                    {"currentEncodeBitrate", int64_t{stats ? s.videoEncodedBitrate : 0}},
                    {"currentUploadBitrate", int64_t{stats ? s.videoUploadBitrate : 0}},
                    {"lastSocketBufferingSize", int64_t{stats ? s.lastUploadedSendSize : 0}},
                    {"lastSocketSendTime", int64_t{stats ? s.lastUploadedSendTime : 0}}});
}

void TovaLivePusher::sendStartPushReportAudioDuration(int audioDuration, int videoDuration) {
  std::shared_ptr<TovaLivePushConfig> config = _config;
  // Without a config, the report is filled from a newly made one, so the lines below need no null
  // checks.
  if (!config) config = std::make_shared<TovaLivePushConfig>();
  int64_t initial = config->initialVideoBitrate();
  int64_t maximum = config->targetVideoBitrate();
  int64_t minimum = config->minVideoBitrate();
  // Modes 0 and 1 replace all three configured bitrates with fixed figures. In any other mode the
  // configured values are sent as they are.
  if (config->qualityMode() == 0) {
    initial = 1000, maximum = 1200, minimum = 600;
  } else if (config->qualityMode() == 1) {
    initial = 800, maximum = 1000, minimum = 300;
  }
  const double retryInterval = config->connectRetryInterval();
  // Several values are converted on the way out. `audioChannel` is "single" only for 1,
  // `videoEncoderMode` is inverted so that 0 is sent as 1, and `uploadTimeout` is the interval
  // times the count over 1000: an interval of 1000 with 5 retries gives 5.0.
  api::Diagnostics().commitMonitorWithGroupType(
      kGroupEvent,
      {{"value", std::string("pushConfigInfo")},
       {"audioUploadTime", int64_t{audioDuration}},
       {"videoUploadTime", int64_t{videoDuration}},
       {"resolution", getResolutionSting(config->resolution())},
       {"audioChannel", std::string(config->audioChannel() == 1 ? "single" : "dual")},
       {"audioOnly", int64_t{config->audioOnly() ? 1 : 0}},
       {"videoEncoderMode", int64_t{config->videoEncoderMode() == 0 ? 1 : 0}},
       {"pushMirror", int64_t{_isPushMirror ? 1 : 0}},
       {"fps", int64_t{config->fps()}},
       {"initVideoBitrate", initial},
       {"maxVideoBitrate", maximum},
       {"minVideoBitrate", minimum},
       {"audioSampleRate", int64_t{config->audioSampleRate()}},
       {"orientation", int64_t{config->orientation()}},
       {"cameraType", int64_t{_cameraType.load()}},
       {"flash", std::string(_flash ? "true" : "false")},
       {"connectRetryCount", int64_t{config->connectRetryCount()}},
       {"connectRetryInterval", retryInterval},
       {"previewMirror", std::string(_isPreviewMirror ? "true" : "false")},
       {"gop", int64_t{config->videoEncodeGop()}},
       {"uploadTimeout", static_cast<double>(config->connectRetryInterval() *
                                             static_cast<float>(config->connectRetryCount())) /
                             1000.0},
       {"watermark", int64_t{_watermarkCount.load()}}});
}

// The snapshot is refreshed first so that the totals belong to the moment of the error. With no
// engine both totals are sent as 0, and the report still goes out.
void TovaLivePusher::sendErrorReport(int64_t code, const std::string& description) {
  const std::shared_ptr<TovaLivePushStatsInfo> stats = refreshPerformanceInfo();
  api::Diagnostics().commitMonitorWithGroupType(
      kGroupError, {{"errCode", code},
                    {"value", std::string("sdkError")},
                    {"errMsg", description},
                    {"totalUploadSize", stats ? stats->totalSizeOfUploadedPackets : uint64_t{0}},
                    {"totalTime", stats ? stats->totalTimeOfUploading : uint64_t{0}}});
}

void TovaLivePusher::reportMediaInfo() {
  // Counts this tick and keeps the result, so the test below uses the value that this call
  // produced.
  const int32_t count = ++_mediaInfoCount;
  const std::shared_ptr<TovaLivePushStatsInfo> stats = refreshPerformanceInfo();
  // Runs on every tick, not only the fifth, and passes null when there is no engine. A delegate
  // must be ready for that.
  if (auto delegate = infoDelegate()) delegate->onPushStatistics(this, stats);
  // Ticks 1 to 4 end here. The test is for equality, so it relies on both exits below setting the
  // counter back to 0.
  if (count != kMediaTicksPerReport) return;
  // Comes before the statistics are examined, so the URL is checked on every fifth tick even when
  // there is nothing to report.
  checkPushURLAuthentication();
  if (!stats || stats->reportSlsStr.empty()) {
    // Starts a new round of five although no report was sent; the next attempt comes five ticks
    // later, not on the next one.
    _mediaInfoCount = 0;
    return;
  }
  char figures[128];
  // Values of 12.5 and 80 give `,cpu:12.500000,mem:80.000000`, which is appended to the statistics
  // text. snprintf cuts the output at the buffer size rather than overrunning it.
  snprintf(figures, sizeof(figures), ",cpu:%f,mem:%f", static_cast<double>(stats->CPUHold),
           static_cast<double>(stats->memoryHold));
  api::Diagnostics().commitMonitorWithGroupType(
      kGroupEvent,
      {{"value", std::string("mediaInfo")}, {"mediaInfo", stats->reportSlsStr + figures}});
  // Without this reset the next tick would count 6, miss the equality test above, and the reports
  // would stop.
  _mediaInfoCount = 0;
}

// Debug window.

std::string TovaLivePusher::getResolutionSting(int64_t /*resolution*/) {
  // The config alone decides the result; the argument is ignored, so callers may pass any value.
  const std::shared_ptr<TovaLivePushConfig> config = _config;
  if (!config) return "0P";
  const plat::Size size = config->getPushResolution();
  // Takes the width when upright and the height otherwise. A size of 720x1280 with orientation 0
  // and one of 1280x720 with orientation 1 both give "720P".
  const int side = static_cast<int>(config->orientation() == 0 ? size.width : size.height);
  return std::to_string(side) + "P";
}

std::shared_ptr<TovaPushDebugInfo> TovaLivePusher::makeDebugInfo() {
  // Reads the engine anew, so each refresh of the debug window also replaces the snapshot that
  // performanceInfo() returns.
  const std::shared_ptr<TovaLivePushStatsInfo> stats = getLivePushStatusInfo();
  if (!stats) return nullptr;
  const TovaLivePushStatsInfo& s = *stats;
  auto d = std::make_shared<TovaPushDebugInfo>();
  // The push URL carries its stream key and auth_key: show the masked form.
  const std::string url = currentUrl();
  // With no URL the field keeps its initial value and the masking is skipped.
  if (!url.empty()) d->url = MaskUrlForLog(url);
  d->cpu = s.CPUHold;
  d->memory = s.memoryHold;
  const std::shared_ptr<TovaLivePushConfig> config = _config;
  d->resolution = getResolutionSting(config ? config->resolution() : 0);
  d->videoWidth = s.videoWidth;
  d->videoHeight = s.videoHeight;
  // Already divided by 1000 in the snapshot, whereas the video figure on the next line is not.
  d->audioEncodedBitrate = s.audioEncodedBitrate;
  d->videoEncodedBitrate = s.videoEncodedBitrate;
  d->samplerate = s.audioSampleRate;
  d->videoRenderBuffer = s.videoFramesInRenderBuffer;
  d->videoEncodeBuffer = s.videoFramesInEncodeBuffer;
  d->videoUploadBuffer = s.videoPacketsInUploadBuffer;
  d->audioUploadBuffer = s.audioPacketsInUploadBuffer;
  d->audioEncodeBuffer = s.audioFramesInEncodeBuffer;
  // Added as unsigned because signed overflow is undefined in C++. A sum that is too large wraps
  // instead.
  d->allUploadBitrate = static_cast<int32_t>(static_cast<uint32_t>(s.videoUploadBitrate) +
                                             static_cast<uint32_t>(s.audioUploadBitrate));
  d->videoUploadBitrate = s.videoUploadBitrate;
  d->audioUploadBitrate = s.audioUploadBitrate;
  d->videoCaptureFPS = s.videoCaptureFps;
  d->videoRenderFPS = s.videoRenderFps;
  d->videoEncodeFPS = s.videoEncodedFps;
  d->videoUploadFPS = s.videoUploadFps;
  d->audioUploadFPS = s.audioUploadFps;
  d->audioUploadDropCount = s.totalDurationOfDropingAudioFrames;
  d->videoUploadDropCount = s.totalDurationOfDropingVideoFrames;
  d->currentUploadVideoPts = s.currentlyUploadedVideoFramePts;
  d->currentUploadAudioPts = s.currentlyUploadedAudioFramePts;
  d->latestUploadSendSize = s.lastUploadedSendSize;
  d->latestUploadSendTime = s.lastUploadedSendTime;
  d->latestUploadVideoBitrate = s.latestUploadedVideoBitrate;
  d->latestUploadAudioBitrate = s.latestUploadedAudioBitrate;
  d->videoEncoderMode = s.videoEncoderMode;
  d->audioEncoderMode = s.audioEncoderMode;
  d->audioChannel = s.channel;
  return d;
}

void TovaLivePusher::startUpdateDebugInfo() {
  if (!isDebugViewShown()) return;
  // The callback owns a reference, so the pusher lives at least as long as the callback is kept.
  // shared_from_this() requires that a shared_ptr already owns this object, so don't call this
  // from the constructor.
  std::shared_ptr<TovaLivePusher> self = shared_from_this();
  api::Diagnostics().startUpdateDebugData(
      [self]() -> std::shared_ptr<TovaPushDebugInfo> { return self->makeDebugInfo(); });
}

void TovaLivePusher::stopUpdateDebugInfo() {
  // The same guard as on starting, so call this while the debug view is still shown; afterwards it
  // returns without reaching the service.
  if (!isDebugViewShown()) return;
  api::Diagnostics().stopUpdateDebugData();
}

// The reporter's view.

std::shared_ptr<ZenoLiveEventReportPusher> TovaLivePusher::eventReportPusher() {
  // Every caller shares this one view. A caller may keep it after the pusher has detached, and
  // from then on its methods return empty results or false.
  return _reportView;
}

// Until this is called the view answers as if there were no pusher. After detach() it has no
// effect, because the pointer is already null.
void TovaLivePusher::ReportView::attach() {
  std::lock_guard<std::mutex> l(lock_);
  attached_ = pusher_ != nullptr;
}

// Final: the pointer is dropped for good. Taking the lock waits for a view call still using the
// pusher, so once this returns none of them can reach it any more.
void TovaLivePusher::ReportView::detach() {
  std::lock_guard<std::mutex> l(lock_);
  pusher_ = nullptr;
  attached_ = false;
}

// The caller must hold `lock_`, and may use the result only while still holding it; otherwise
// detach() could run in between.
TovaLivePusher* TovaLivePusher::ReportView::live() { return attached_ ? pusher_ : nullptr; }

// The lock stays held during the call into the pusher, so that detach() cannot finish halfway
// through. For the same reason, nothing reached from here may call back into the view, or it would
// deadlock.
std::optional<std::string> TovaLivePusher::ReportView::getPushURL() {
  std::lock_guard<std::mutex> l(lock_);
  TovaLivePusher* pusher = live();
  if (!pusher) return std::nullopt;
  std::string url = pusher->currentUrl();
  // A pusher without a URL and a detached view look the same to the caller: no value in either
  // case.
  if (url.empty()) return std::nullopt;
  return url;
}

bool TovaLivePusher::ReportView::isPushing() {
  std::lock_guard<std::mutex> l(lock_);
  TovaLivePusher* pusher = live();
  // A detached view reports false, the same as a pusher that is idle.
  return pusher && pusher->isPushing();
}

std::string TovaLivePusher::ReportView::getTraceId() {
  std::lock_guard<std::mutex> l(lock_);
  TovaLivePusher* pusher = live();
  // Uses an empty string for a detached view, unlike getPushURL, which returns no value.
  return pusher ? pusher->getTraceId() : std::string();
}

std::optional<ZenoLiveEventReportPusherConfig> TovaLivePusher::ReportView::getLivePusherConfig() {
  // Declared outside the inner block so that the config outlives the lock.
  std::shared_ptr<TovaLivePushConfig> config;
  {
    std::lock_guard<std::mutex> l(lock_);
    TovaLivePusher* pusher = live();
    if (!pusher) return std::nullopt;
    // Only the pointer is copied under the lock. The shared reference keeps the config alive, so
    // its fields can be read afterwards without holding up detach().
    config = pusher->_config;
  }
  // An attached pusher may still have no config; the result is then empty, just as for a detached
  // view.
  if (!config) return std::nullopt;
  // The result is a separate object with just these four settings, so later changes to the config
  // do not show up in it.
  ZenoLiveEventReportPusherConfig out;
  out.businessInfo = config->businessInfo();
  out.externMainStream = config->externMainStream();
  out.audioOnly = config->audioOnly();
  out.videoOnly = config->videoOnly();
  return out;
}
