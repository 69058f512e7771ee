// The once-a-second check: queue statistics, frame-rate control, the
// low-performance report and the bitrate and resolution decisions.
#include <algorithm>

#include "engine/extern_video_packet_info.h"
#include "engine/native_live_pusher.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/plugin_id.h"
#include "foundation/utils/time_now.h"

namespace engine {
namespace {

// Samples the plugins' task queues, adapts the capture frame rate to what the render manages, and
// acts on the bitrate monitor's decisions. CheckPerformance runs these steps in a fixed order:
// CollectQueueStatistics fills plugin_stats_ and derives performance_figures_, which
// ControlFrameRate then reads, and BitrateControl comes last. A decision is either a status to
// report, a resolution step or a bitrate for the encoder. Counters and flags kept in the engine
// carry the frame-rate logic from one check to the next.
constexpr char kCheckTag[] = "LivePush";
// At most one low-performance report in this time.
constexpr int64_t kLowPerformanceIntervalMs = 30000;
// Quiet checks before the frame rate is raised again.
constexpr int32_t kQuietChecksBeforeRaise = 10;

// Encoding sizes of the resolution levels: the narrow and the wide side.
constexpr int32_t kLevelNarrow[] = {192, 240, 368, 480, 544, 720, 1088};
// Shares its index with the narrow sides, so level 4 is 544x960 or 960x544; the two tables must
// keep the same order and length.
constexpr int32_t kLevelWide[] = {320, 320, 640, 640, 960, 1280, 1920};
// Must equal the length of both tables, because it is the bound checked before they are indexed.
constexpr int32_t kLevelCount = 7;

// Columns of the statistics matrix.
enum QueueStat : int {
  // These values index stat_selection_ and plugin_stats_, and a loop up to kQueueStatCount walks
  // them, so they must stay consecutive from 0.
  kPendingAudio = 0,
  kPendingVideo,
  kConsumedAudio,
  kConsumedVideo,
  kInputAudio,
  kInputVideo,
  kCommands,
  kAverageCost,
};

// Turns a column number into the matching monitor query. Pending counts are levels at this moment,
// while a delta read once a second can serve as a per-second rate.
int64_t ReadStat(avcore::TaskQueueMonitor& m, int stat) {
  switch (stat) {
    case kPendingAudio:
      return m.GetPendingCount(avcore::kMonitorAudio);
    case kPendingVideo:
      return m.GetPendingCount(avcore::kMonitorVideo);
    case kConsumedAudio:
      return m.GetIndexedDelta(avcore::kMonitorAudio, avcore::kConsumeStateNormal);
    case kConsumedVideo:
      return m.GetIndexedDelta(avcore::kMonitorVideo, avcore::kConsumeStateNormal);
    case kInputAudio:
      return m.GetInputDelta(avcore::kMonitorAudio);
    case kInputVideo:
      return m.GetInputDelta(avcore::kMonitorVideo);
    case kCommands:
      return m.GetIndexedDelta(avcore::kMonitorCommand, avcore::kConsumeStateNormal);
    case kAverageCost:
      return m.GetAverageCost();
  }
  return 0;
}

}  // namespace

void NativeLivePusher::CheckPerformance() {
  if (!initialised_.load()) return;
  // The tick counts only while a push runs, because && stops at the first false. Every second such
  // check sends the media info report.
  if (pushing_.load() && ++check_tick_count_ >= 2) {
    check_tick_count_ = 0;
    NotifyEvent(avcore::kMediaInfoReport, 0, 0, 0, 0, 0, 0, "", "");
  }
  CollectQueueStatistics();
  ControlFrameRate();
  // Relaxed loads give each figure whole, but don't promise that they all stem from the same
  // moment.
  auto figure = [this](int f) { return performance_figures_[f].load(std::memory_order_relaxed); };
  LogPrintf(rtc::LS_DEBUG, kCheckTag, __FILE_NAME__, __LINE__,
            "Video Remain:R[%d]E[%d]R[%d] Audio Remain:E[%d]R[%d] Video "
            "FPS:CP[%d]RC[%d]EP[%d]RC[%d] renderConsumingPerFrame[%d]",
            figure(kRenderPending), figure(kVideoEncoderPending), figure(kRtmpVideoPending),
            figure(kAudioEncoderPending), figure(kRtmpAudioPending), figure(kCaptureProduceFps),
            figure(kRenderConsumeFps), figure(kEncoderProduceFps), figure(kRtmpConsumeFps),
            figure(kRenderCostMs));
  BitrateControl();
}

// Works in two passes: the selected queue values go into the matrix, one row per plugin id, and
// then the named figures are copied from it. A cell that isn't selected, or whose plugin is
// absent, keeps its earlier value, and the second pass reads that.
void NativeLivePusher::CollectQueueStatistics() {
  ForEachPlugin([this](const std::shared_ptr<avcore::PluginInterface>& plugin) {
    if (!plugin) return;
    const uint32_t id = plugin->id();
    const auto& queue = plugin->GetTaskQueue();
    // The id becomes a row index below, so it is checked against the matrix first. A plugin
    // without a queue or a monitor has nothing to read.
    if (id >= static_cast<uint32_t>(kPluginIdCount) || !queue || !queue->monitor()) return;
    for (int stat = 0; stat < kQueueStatCount; ++stat) {
      if (!stat_selection_[id][stat]) continue;
      plugin_stats_[id][stat].store(ReadStat(*queue->monitor(), stat), std::memory_order_relaxed);
    }
  });
  auto stat = [this](int id, int column) {
    return static_cast<int32_t>(plugin_stats_[id][column].load(std::memory_order_relaxed));
  };
  auto set = [this](int figure, int32_t value) {
    performance_figures_[figure].store(value, std::memory_order_relaxed);
  };
  // Without a capture the last capture rate stays in place instead of being overwritten.
  if (capture_.Get()) set(kCaptureProduceFps, stat(avcore::kPluginIdCapture, kInputVideo));
  set(kRenderConsumeFps, stat(avcore::kPluginIdRender, kConsumedVideo));
  set(kEncoderProduceFps, stat(avcore::kPluginIdVideoEncoder, kInputVideo));
  set(kRtmpConsumeFps, stat(avcore::kPluginIdRtmpPusher, kConsumedVideo));
  set(kRenderPending, stat(avcore::kPluginIdRender, kPendingVideo));
  set(kAudioEncoderPending, stat(avcore::kPluginIdAudioEncoder, kPendingAudio));
  set(kVideoEncoderPending, stat(avcore::kPluginIdVideoEncoder, kPendingVideo));
  set(kRtmpAudioPending, stat(avcore::kPluginIdRtmpPusher, kPendingAudio));
  set(kRtmpVideoPending, stat(avcore::kPluginIdRtmpPusher, kPendingVideo));
}

// Sorts the render's backlog into three cases. With fps = 15, more than 30 waiting frames is an
// overload, 0 is a quiet check, and 1 to 30 only ends a quiet run.
void NativeLivePusher::ControlFrameRate() {
  const int32_t fps = config_->fps;
  const int32_t pending = performance_figures_[kRenderPending].load(std::memory_order_relaxed);
  const int32_t consumed = performance_figures_[kRenderConsumeFps].load(std::memory_order_relaxed);
  if (pending > 2 * fps) {
    // More than two seconds of frames wait in the render.
    if (auto render = render_.Get()) DropPendingWork(render);
    auto capture = capture_.Get();
    // A render that consumed nothing in the last interval gives no usable rate, so the capture is
    // then neither slowed down nor reported.
    if (capture && consumed >= 1) {
      // Read before the rate is changed, because the event carries the old rate next to the new
      // one.
      const int32_t capture_fps = capture->GetCaptureFps();
      if (consumed < fps) {
        RTC_LOG(LS_INFO) << "SetFrameRate " << consumed;
        capture->SetFrameRate(consumed);
        NotifyEvent(avcore::kFrameRateChanged, static_cast<uint32_t>(capture_fps),
                    static_cast<uint32_t>(consumed), 0, 0, 0, 0, "", "");
        // Allows the quiet branch to raise the rate later; a capture that was never slowed down is
        // left alone.
        frame_rate_lowered_ = true;
      }
      if (consumed < config_->minFps && !paused_.load()) {
        RTC_LOG(LS_VERBOSE) << "low performance";
        const int64_t now = TimeNowMs();
        // The flag lets the first report out whatever the clock says. After a report at 50000 ms
        // the next can follow at 80000 ms at the earliest.
        if (!low_performance_reported_ ||
            now - last_low_performance_ms_ >= kLowPerformanceIntervalMs) {
          NotifyEvent(avcore::kLowPerformance, 0, 0, 0, 0, 0, 0, "", "");
          last_low_performance_ms_ = now;
          low_performance_reported_ = true;
        }
      }
    }
    empty_render_queue_seconds_ = 0;
    RTC_LOG(LS_INFO) << "video render remain count[" << pending << "] over " << 2 * fps
                     << ", capture produce fps["
                     << performance_figures_[kCaptureProduceFps].load(std::memory_order_relaxed)
                     << "] render consume fps[" << consumed << "] config.minFps["
                     << config_->minFps << "].";
  } else if (pending == 0) {
    const int32_t before = empty_render_queue_seconds_++;
    // before holds the count without this check, so 9 means that this is the tenth quiet check in
    // a row.
    if (before >= kQuietChecksBeforeRaise - 1 && frame_rate_lowered_) {
      auto capture = capture_.Get();
      const int32_t capture_fps = capture ? capture->GetCaptureFps() : 0;
      if (auto render = render_.Get()) {
        // Refreshed only when a render is attached; otherwise the last known cost decides.
        performance_figures_[kRenderCostMs].store(static_cast<int32_t>(render->GetAvgRenderCost()),
                                                  std::memory_order_relaxed);
      }
      const int32_t cost = performance_figures_[kRenderCostMs].load(std::memory_order_relaxed);
      // Raises by one frame only if the render has time for it. At 15 captured frames and a cost
      // of 40 ms, 1000 / 40 = 25 exceeds 16 and the rate becomes 16; at 60 ms the quotient is 16
      // and nothing changes. The test for 0 protects the division.
      if (capture_fps < fps && cost != 0 && 1000 / cost > capture_fps + 1 && capture) {
        RTC_LOG(LS_INFO) << "SetFrameRate " << capture_fps + 1;
        capture->SetFrameRate(capture_fps + 1);
      }
      // Starts a new count whether or not the rate was raised, so attempts lie ten quiet checks
      // apart.
      empty_render_queue_seconds_ = 0;
    }
  } else {
    empty_render_queue_seconds_ = 0;
  }
}

// The screen push's statistics come before the engine's own encoder; with neither, a
// default-constructed record is returned.
avcore::EncoderRealtimeInfo NativeLivePusher::EncoderFigures() {
  if (auto statistics = ScreenPushStatistics()) return statistics->GetRealtimeInfo();
  if (auto encoder = video_encoder_.Get()) return encoder->GetEncoderRealtimeInfo();
  return avcore::EncoderRealtimeInfo();
}

void NativeLivePusher::BitrateControl() {
  // The running push decides: an RTMP push while connected, a real-time one
  // while publishing.
  auto rtmp = active_rtmp_.Get();
  // Looked up only without an RTMP push, so at most one of the two pointers is set from here on.
  auto bolt = rtmp ? nullptr : active_bolt_.Get();
  if (rtmp) {
    if (!rtmp->connected()) return;
  } else if (!bolt || !bolt->publishing()) {
    return;
  }
  // Zero or less asks for nothing. A larger value is either a BitrateMonitor code or a proposed
  // bitrate in kbps, so the codes are compared before it is used as a number.
  const int64_t decision = bitrate_monitor_->Check();
  if (decision <= 0) return;
  const avcore::EncoderRealtimeInfo info = EncoderFigures();
  const bool control = config_->enableBitrateControl;

  if (decision == BitrateMonitor::kNetworkPoor || decision == BitrateMonitor::kCannotControl ||
      decision == BitrateMonitor::kNetworkRestored) {
    ReportBitrateStatus(decision, info, rtmp, bolt);
    return;
  }
  if (decision == BitrateMonitor::kBandwidthZero ||
      decision == BitrateMonitor::kNetworkStillPoor) {
    // With the control on, a real-time push answers with a new bitrate taken from its bandwidth
    // instead of a report.
    if (control && bolt) {
      BandwidthStep("network reset or still poor, update bitrate to ", decision);
    } else {
      // Reported, never taken for a bitrate.
      ReportBitrateStatus(decision, info, rtmp, bolt);
    }
    return;
  }
  // With the control off a proposed bitrate or resolution step changes
  // nothing and raises nothing.
  if (!control) return;
  if ((decision == BitrateMonitor::kStepDown || decision == BitrateMonitor::kStepUp) &&
      config_->enableAutoResolution) {
    AutoChangeResolution(static_cast<int32_t>(decision));
    // The size has changed by now, so the bitrate is set again from the measured bandwidth. The 0
    // only keeps the decision out of the log line.
    if (bolt) BandwidthStep("change video resolution, update bitrate to ", 0);
    return;
  }
  const int32_t kbps = static_cast<int32_t>(decision);
  // Both figures go out in bits per second, so a proposal of 800 kbps is sent as 800000. The old
  // bitrate was read before the encoder is updated below.
  NotifyEvent(avcore::kBitrateChanged, static_cast<uint32_t>(info.bitrate_bps),
              static_cast<uint32_t>(kbps) * 1000u, 0, 0, 0, 0, "", "");
  RTC_LOG(LS_INFO) << "bitrate_control: update bitrate to " << kbps;
  if (auto encoder = video_encoder_.Get()) {
    // The maximum lies a tenth above the target and is truncated: 1001 kbps gives 1101.
    encoder->UpdateConfigReq(kbps, static_cast<int32_t>(kbps * 1.1));
  }
  // Here the encoding happens outside the engine, so the target goes out as an event and is noted
  // in the statistics.
  if (auto statistics = ScreenPushStatistics()) {
    NotifyEvent(avcore::kExternalEncoderBitrate, static_cast<uint32_t>(kbps), 0, 0, 0, 0, 0, "",
                "");
    statistics->SetTargetBitrate(kbps);
  }
}

// Sends the decision's own value as the event code, with the encoder's bitrate and the push's
// measured one. Only the poor and restored states go on to act on the render; the other decisions
// end with the event.
void NativeLivePusher::ReportBitrateStatus(
    int64_t decision, const avcore::EncoderRealtimeInfo& info,
    const std::shared_ptr<avcore::RtmpPusherPluginInterface>& rtmp,
    const std::shared_ptr<avcore::BoltPusherPluginInterface>& bolt) {
  int32_t sent = 0;
  if (rtmp) {
    sent = rtmp->GetLatestVideoBitRate(config_->bandwidthWindowUs);
  } else if (bolt) {
    sent = bolt->GetBandWidth();
  }
  NotifyEvent(static_cast<uint64_t>(decision), static_cast<uint32_t>(info.bitrate_bps),
              static_cast<uint32_t>(sent), 0, 0, 0, 0, "", "");
  auto render = render_.Get();
  if (decision == BitrateMonitor::kNetworkRestored) {
    // The second argument is false on recovery and true when the network turns poor, which makes
    // this the counterpart of the call below.
    if (render) render->DisplayPushImage(false, false);
    if (bolt && config_->enableBitrateControl) {
      BandwidthStep("network recovery, update bitrate to ", 0);
    }
  } else if (decision == BitrateMonitor::kNetworkPoor) {
    if (render) render->DisplayPushImage(false, true);
  }
}

// Fetches the real-time push itself and does nothing if it has ended meanwhile. The encoder's
// bitrate then follows the push's bandwidth and not a figure from the monitor.
void NativeLivePusher::BandwidthStep(const char* message, int64_t decision) {
  auto bolt = active_bolt_.Get();
  if (!bolt) return;
  // Integer division drops the remainder: a bandwidth of 1234567 becomes 1234 kbps, and the
  // maximum below 1357.
  const int32_t kbps = bolt->GetBandWidth() / 1000;
  if (decision != 0) {
    RTC_LOG(LS_INFO) << message << kbps << ",ret=" << decision;
  } else {
    RTC_LOG(LS_INFO) << message << kbps;
  }
  if (auto encoder = video_encoder_.Get()) {
    encoder->UpdateConfigReq(kbps, static_cast<int32_t>(kbps * 1.1));
  }
  if (auto statistics = ScreenPushStatistics()) {
    NotifyEvent(avcore::kExternalEncoderBitrate, static_cast<uint32_t>(kbps), 0, 0, 0, 0, 0, "",
                "");
    statistics->SetTargetBitrate(kbps);
  }
}

void NativeLivePusher::AutoChangeResolution(int32_t step) {
  const int32_t level = bitrate_monitor_->GetCurrentResolutionIndex();
  const int32_t top = bitrate_monitor_->GetInitialResolutionIndex();
  // Both tables are indexed with level further down, so a value outside them ends the step here.
  if (level < 0 || level >= kLevelCount) return;
  int32_t next;
  if (step == BitrateMonitor::kStepUp) {
    // Level 3 is skipped between 2 and 4 when the initial level is 4 or higher: 368x640 goes
    // straight to 544x960. With a lower initial level the step up leads to 3.
    next = level == 2 ? (top >= 4 ? 4 : 3) : level + 1;
  } else if (step == BitrateMonitor::kStepDown) {
    // Mirrors the jump on the way down, from 4 directly to 2.
    next = level == 4 ? 2 : level - 1;
  } else {
    return;
  }
  // A step down from level 0 gives -1 and a step up from level 6 gives 7; both leave the size as
  // it is.
  if (next < 0 || next >= kLevelCount) return;
  // Saved before SetEncodingSize replaces them, since the event reports the old size as well.
  const int32_t old_width = config_->videoEncodingWidht;
  const int32_t old_height = config_->videoEncodingHeight;
  // The orientation stays.
  const bool portrait = old_width == kLevelNarrow[level];
  // The old width decides: at level 2 a width of 368 means portrait, so level 4 becomes 544x960,
  // while a width of 640 leads to 960x544.
  const int32_t width = portrait ? kLevelNarrow[next] : kLevelWide[next];
  const int32_t height = portrait ? kLevelWide[next] : kLevelNarrow[next];
  RTC_LOG(LS_VERBOSE) << "CCG: change resolution to " << width << "x" << height;
  SetEncodingSize(width, height);
  SetQualityMode(config_->qualityMode);
  if (auto render = render_.Get()) {
    render->SetOutputResolution(width, height);
    // Comes after SetEncodingSize, so the monitor is handed a configuration that already holds the
    // new size.
    bitrate_monitor_->SetConfig(config_);
    NotifyEvent(avcore::kResolutionChanged, static_cast<uint32_t>(old_width),
                static_cast<uint32_t>(old_height), static_cast<uint32_t>(width),
                static_cast<uint32_t>(height), 0, 0, "", "");
  }
}

}  // namespace engine
