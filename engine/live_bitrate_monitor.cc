/*
 * Turns a link's bandwidth and the encoder's output into one decision per call of Check: nothing,
 * a new bitrate, a resolution step or a network code. SetConfig supplies the limits, and a Bind
 * call attaches an encoder with either an RTMP or a bolt link, never both. Check takes the lock
 * and hands over to RtmpCheck or BoltCheck, which may let autoResolutionCheck replace a bitrate
 * with a step. Limits and measured rates are in bit/s, while presets, encoder targets and returned
 * bitrates are in kbit/s. Counters live on between calls, so a decision depends on earlier checks.
 */
#include "engine/live_bitrate_monitor.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "engine/extern_video_packet_info.h"
#include "foundation/rtc_base/logging.h"

namespace engine {
namespace {

constexpr const char* kTag = "BitMonit";

// Ascending, and parallel to both preset tables: position i here selects row i there, so a size
// added or removed needs the same change in all three.
constexpr int32_t kResolutionSides[] = {192, 240, 368, 480, 544, 720, 1088};

constexpr QualityPreset kPresetsMode0[] = {
    {0, 120, 550, 300, 20},   {1, 180, 750, 450, 20},   {2, 300, 1000, 600, 20},
    {3, 300, 1200, 800, 20},  {4, 600, 1400, 1000, 20}, {5, 600, 2000, 1500, 20},
    {6, 1200, 2500, 1800, 20},
};
constexpr QualityPreset kPresetsMode1[] = {
    {0, 80, 250, 200, 25},    {1, 120, 350, 300, 25},   {2, 200, 600, 400, 25},
    {3, 300, 800, 600, 25},   {4, 300, 1000, 800, 25},  {5, 300, 1200, 1000, 25},
    {6, 1200, 2200, 1500, 25},
};

}  // namespace

BitrateMonitor::BitrateMonitor() = default;
BitrateMonitor::~BitrateMonitor() = default;

int32_t BitrateMonitor::ResolutionIndex(int32_t width, int32_t height) {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kResolutionSides)); ++i) {
    // The first match in ascending order wins: 720x480 gives 3 for the 480 side, not 5.
    if (kResolutionSides[i] == width || kResolutionSides[i] == height) return i;
  }
  return -1;
}

const QualityPreset* BitrateMonitor::GetQualityPreset(int32_t quality_mode, int32_t width,
                                                      int32_t height) {
  const int32_t index = ResolutionIndex(width, height);
  if (index < 0) return nullptr;
  if (quality_mode == 0) return &kPresetsMode0[index];
  if (quality_mode == 1) return &kPresetsMode1[index];
  return nullptr;
}

void BitrateMonitor::SetConfig(const std::shared_ptr<avcore::LivePusherConfig>& config) {
  if (!config) return;
  std::lock_guard<std::mutex> lock(lock_);
  frame_rate_ = config->fps;
  // The configuration is in kbit/s; the limits are kept in bit/s to compare directly with measured
  // rates, so 1500 becomes 1500000.
  mMaxBitrate = config->maxBitrate * 1000;
  mMinBitrate = config->minBitrate * 1000;
  mInitBitrate = config->initialBitrate * 1000;
  quality_mode_ = config->qualityMode;
  encoding_width_ = config->videoEncodingWidht;
  encoding_height_ = config->videoEncodingHeight;
  auto_resolution_ = config->enableAutoResolution;
  bandwidth_window_us_ = config->bandwidthWindowUs;
  report_threshold_ = config->reportThreshold;
  control_count_ = 0;
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  current_resolution_index_ = ResolutionIndex(encoding_width_, encoding_height_);
  // Only the first size that has an index sets this ceiling for later upward steps; a size without
  // one leaves it at -1 for the next configuration.
  if (initial_resolution_index_ == -1) initial_resolution_index_ = current_resolution_index_;
  LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__, "set config with config=%p",
            static_cast<const void*>(config.get()));
}

void BitrateMonitor::BindRtmp(std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder,
                              std::shared_ptr<avcore::RtmpPusherPluginInterface> rtmp) {
  std::lock_guard<std::mutex> lock(lock_);
  encoder_ = std::move(encoder);
  rtmp_ = std::move(rtmp);
  bolt_.reset();
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  if (rtmp_) rtmp_->ResetStatisticsInfo();
}

void BitrateMonitor::BindBolt(std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder,
                              std::shared_ptr<avcore::BoltPusherPluginInterface> bolt) {
  std::lock_guard<std::mutex> lock(lock_);
  encoder_ = std::move(encoder);
  bolt_ = std::move(bolt);
  // Check looks at RTMP first, so an RTMP link left here would keep the bolt link from being
  // checked.
  rtmp_.reset();
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  last_bolt_bitrate_ = 0;
}

void BitrateMonitor::Unbind() {
  std::lock_guard<std::mutex> lock(lock_);
  encoder_.reset();
  rtmp_.reset();
  bolt_.reset();
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  last_bolt_bitrate_ = 0;
}

void BitrateMonitor::SetExternVideoPacketInfo(
    std::shared_ptr<avcore::ExternVideoPacketInfo> info) {
  if (!info) return;
  std::lock_guard<std::mutex> lock(lock_);
  extern_info_ = std::move(info);
}

std::shared_ptr<avcore::ExternVideoPacketInfo> BitrateMonitor::extern_video_packet_info() const {
  std::lock_guard<std::mutex> lock(lock_);
  return extern_info_;
}

int64_t BitrateMonitor::Check() {
  // Held for the whole decision, since the helpers change shared counters without locking. They
  // must not call a method that takes lock_ again, as std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(lock_);
  if (rtmp_ && encoder_) return RtmpCheck();
  if (bolt_ && encoder_) return BoltCheck();
  return 0;
}

avcore::EncoderRealtimeInfo BitrateMonitor::EncoderInfo() {
  // External figures replace the encoder's own once set. encoder_ is used unchecked because Check
  // has already tested it.
  if (extern_info_) return extern_info_->GetRealtimeInfo();
  return encoder_->GetEncoderRealtimeInfo();
}

bool BitrateMonitor::SocketBufferOverflow() {
  if (!rtmp_) return false;
  if (rtmp_->GetAvgSendBufferBytes() > rtmp_->GetSendBufferSize() / 2) {
    // The old count is compared, so the flag first comes up on the third check in a row: with a
    // 49152-byte buffer, an average of 30000 exceeds 24576 and gives false, false, true.
    return overflow_run_++ >= 2;
  }
  overflow_run_ = 0;
  return false;
}

bool BitrateMonitor::SocketSendTimeDelay() {
  if (!rtmp_) return false;
  if (rtmp_->GetAvgSendDurationUs() > 100) return delay_run_++ >= 2;
  delay_run_ = 0;
  return false;
}

int64_t BitrateMonitor::RtmpCheck() {
  const int32_t queued = rtmp_->queued_video_packets();
  const avcore::EncoderRealtimeInfo info = EncoderInfo();
  const int64_t target = static_cast<int32_t>(info.target_bitrate_kbps);
  const int64_t output = info.bitrate_bps;
  const int64_t bandwidth = rtmp_->GetLatestVideoBitRate(bandwidth_window_us_);
  // Both runs advance on every check.
  const bool overflow = SocketBufferOverflow();
  const bool delay = SocketSendTimeDelay();
  if (output < 1) return 0;
  if (bandwidth < 0 || target < 0) return 0;
  LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__,
            "rtmp bitrate_info:cacheSize %d codecRealBitrate %d codecDstBitrate %d rtmpBandWidth %d "
            "socketBufferOverflow %d socketSendTimeDelay %d",
            queued, static_cast<int>(output / 1000), static_cast<int>(target),
            static_cast<int>(bandwidth / 1000), overflow ? 1 : 0, delay ? 1 : 0);
  const int64_t desired = target * 1000;
  int64_t result = 0;
  // Congestion needs both a flag and more waiting packets than frame_rate_: at 20, a queue of 20
  // still passes and 21 does not.
  if (!(overflow || delay) || queued <= frame_rate_) {
    cannot_control_count_ = 0;
    // Exactly one waiting packet and no flag counts as idle and may raise the bitrate. Anything
    // else here can only report recovery, once the bandwidth exceeds the initial bitrate.
    if (queued != 1 || overflow || delay) {
      if (network_poor_reported_ && bandwidth > mInitBitrate) {
        network_poor_reported_ = false;
        return kNetworkRestored;
      }
      return 0;
    }
    // Idle link: raise on the first idle check, then on every fourth.
    control_count_ = 0;
    // Clearing the opposite pacing lets the next congested check act at once.
    decrease_pacing_ = 0;
    if (increase_pacing_ >= 1 && increase_pacing_ <= 3) {
      ++increase_pacing_;
      return 0;
    }
    increase_pacing_ = 1;
    int64_t next;
    // Below the initial bitrate the target grows by a tenth, capped at it: 500 becomes 550 kbit/s.
    // From there on it grows by 20 kbit/s up to the maximum, so 820 with a maximum of 830 becomes
    // 830.
    if (desired < mInitBitrate) {
      next = std::min<int64_t>(
          mInitBitrate,
          std::min<int64_t>(mMaxBitrate, static_cast<int64_t>(static_cast<double>(desired) * 1.1)));
    } else {
      next = std::min<int64_t>(mMaxBitrate, desired + 20000);
    }
    const int64_t step = autoResolutionCheck(static_cast<int32_t>(next / 1000));
    result = step != 0 ? step : next / 1000;
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__, "adjust bitrate:%d",
              static_cast<int>(result));
    rtmp_->ResetStatisticsInfo();
    if (network_poor_reported_ && next > mInitBitrate) {
      network_poor_reported_ = false;
      return kNetworkRestored;
    }
    return ReportStep(result);
  }

  // Congested: lower on the first congested check, then on every fourth.
  if (decrease_pacing_ >= 1 && decrease_pacing_ <= 3) {
    ++decrease_pacing_;
    return 0;
  }
  // Set to 1 here and counted up to 4 by the branch above, so three congested checks are skipped
  // and the fourth decides again.
  decrease_pacing_ = 1;
  increase_pacing_ = 0;
  // Below the minimum the target first drops to the minimum; only when it is already there is the
  // network called poor. The resolution check gets the measured bandwidth, and a step overrides
  // either result.
  if (bandwidth < mMinBitrate) {
    result = desired != mMinBitrate ? mMinBitrate / 1000 : kNetworkPoor;
    const int64_t step = autoResolutionCheck(static_cast<int32_t>(bandwidth / 1000));
    if (step != 0) result = step;
    LogPrintf(rtc::LS_WARNING, kTag, __FILE_NAME__, __LINE__, "adjust bitrate:%d",
              static_cast<int>(result));
  } else if (desired <= bandwidth) {
    // The link carries the target, yet the queue grows.
    if (output <= bandwidth) return 0;
    // Share by which the encoder exceeds its target: 700 against 400 kbit/s gives 0.75 and counts,
    // 550 gives 0.375 and is ignored.
    const float overshoot =
        std::fabs(static_cast<float>(desired - output)) / static_cast<float>(desired);
    if (overshoot <= 0.5f) return 0;
    LogPrintf(rtc::LS_WARNING, kTag, __FILE_NAME__, __LINE__,
              "bitrate_info: can not effectively control the bit rate");
    // Two findings are only counted and the third yields the code; a check without congestion
    // restarts the count.
    if (cannot_control_count_ > 1) {
      cannot_control_count_ = 0;
      result = kCannotControl;
    } else {
      ++cannot_control_count_;
      result = 0;
    }
  } else {
    rtmp_->ResetStatisticsInfo();
    // Aims 5% under the measured bandwidth, but not under the minimum: 600 gives 570 kbit/s.
    const int64_t next =
        std::max<int64_t>(mMinBitrate, static_cast<int64_t>(static_cast<double>(bandwidth) * 0.95));
    const int64_t step = autoResolutionCheck(static_cast<int32_t>(next / 1000));
    result = step != 0 ? step : next / 1000;
    LogPrintf(rtc::LS_WARNING, kTag, __FILE_NAME__, __LINE__, "adjust bitrate:%d",
              static_cast<int>(result));
  }
  return ReportStep(result);
}

int64_t BitrateMonitor::ReportStep(int64_t result) {
  if (result != kNetworkPoor && result != kCannotControl) return result;
  LogPrintf(rtc::LS_WARNING, kTag, __FILE_NAME__, __LINE__,
            "bad network result 0x%x, control count %d", static_cast<unsigned>(result),
            control_count_);
  // Bad results are held back until report_threshold_ of them have been counted: with 3, the
  // fourth is returned. After that the flag silences both codes until it is cleared.
  if (control_count_ >= report_threshold_ && !network_poor_reported_) {
    network_poor_reported_ = true;
    control_count_ = 0;
    return result;
  }
  ++control_count_;
  return 0;
}

int64_t BitrateMonitor::BoltCheck() {
  const avcore::EncoderRealtimeInfo info = EncoderInfo();
  const int64_t target = static_cast<int32_t>(info.target_bitrate_kbps);
  const int64_t output = info.bitrate_bps;
  const int64_t bandwidth = bolt_->GetBandWidth();
  if (output < 0 || target < 0 || bandwidth < 0) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE_NAME__, __LINE__,
              "Error birate value, won't udpate bolt codecRealBitrate=%d, codecDstBitrate=%d, "
              "bitrate:%d",
              static_cast<int>(output), static_cast<int>(target * 1000),
              static_cast<int>(bandwidth));
    return 0;
  }
  LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__,
            "bolt bitrate_info:codecRealBitrate %d codecDstBitrate %d boltBandWidth %d mMinBitrate "
            "%d mMaxBitrate %d mInitBitrate %d",
            static_cast<int>(output), static_cast<int>(target * 1000),
            static_cast<int>(bandwidth), mMinBitrate, mMaxBitrate, mInitBitrate);
  int64_t result;
  if (bandwidth == 0) {
    result = kBandwidthZero;
  } else if (bandwidth < mMinBitrate) {
    // The first low figure still returns the bandwidth as a bitrate; from the second on it is a
    // resolution step or the poor-network code. A zero bandwidth leaves the count as it is.
    const int32_t previous = below_minimum_count_++;
    result = bandwidth / 1000;
    if (previous > 0) {
      const int64_t step = autoResolutionCheck(static_cast<int32_t>(bandwidth / 1000));
      result = step != 0 ? step : kNetworkPoor;
    }
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__,
              "Less than min bitrate, bolt adjust bitrate:%d ", static_cast<int>(result));
  } else {
    below_minimum_count_ = 0;
    const int64_t step = autoResolutionCheck(static_cast<int32_t>(bandwidth / 1000));
    result = step != 0 ? step : std::min<int64_t>(mMaxBitrate / 1000, bandwidth / 1000);
    if (network_poor_reported_ && result > mMinBitrate / 1000) {
      network_poor_reported_ = false;
      result = kNetworkRestored;
    }
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__,
              "More than min bitrate, bolt adjust bitrate:%d", static_cast<int>(result));
  }

  if (result == kNetworkPoor) {
    // The poor code goes out once; later low checks get the still-poor code until recovery.
    if (network_poor_reported_) return kNetworkStillPoor;
    network_poor_reported_ = true;
  } else if (result != kStepDown && result != kStepUp && result != kBandwidthZero &&
             result != kNetworkRestored) {
    // Whole kbit/s are compared, so 900000 and then 900400 bit/s both give 900 and the second is
    // dropped. Steps and codes skip this filter and do not overwrite the remembered bitrate.
    if (result == last_bolt_bitrate_) {
      LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__,
                "Same bitrate, won't udpate bolt bitrate:%d", static_cast<int>(result));
      return 0;
    }
    last_bolt_bitrate_ = static_cast<int32_t>(result);
  }
  LogPrintf(rtc::LS_INFO, kTag, __FILE_NAME__, __LINE__, "bolt last adjust bitrate:%d",
            static_cast<int>(result));
  return result;
}

int64_t BitrateMonitor::autoResolutionCheck(int32_t kbps) {
  // Steps down end at index 2 and steps up at the initial index, so a publisher that began at 2 or
  // below has no room to move.
  if (!auto_resolution_ || initial_resolution_index_ <= 2) {
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__,
              "bolt autoResolutionCheck, won't change Resolution");
    return 0;
  }
  const QualityPreset* presets;
  if (quality_mode_ == 0) {
    presets = kPresetsMode0;
  } else if (quality_mode_ == 1) {
    presets = kPresetsMode1;
  } else {
    return 0;
  }
  const int32_t i = current_resolution_index_;
  if (i < 0 || i >= static_cast<int32_t>(std::size(kPresetsMode0))) return 0;
  // A step needs two such proposals. At index 5 in mode 0, 570 lies under row 4's initial 1000:
  // the first call returns 0, the second kStepDown. current_resolution_index_ is not touched; it
  // follows when SetConfig gets the new size.
  if (i >= 3 && presets[i - 1].initial_bitrate > kbps) {
    ++step_down_count_;
    LogPrintf(rtc::LS_INFO, kTag, __FILE_NAME__, __LINE__,
              "bolt autoResolutionCheck, take down resolution, count=%d", step_down_count_);
    if (step_down_count_ >= 2) {
      step_down_count_ = 0;
      return kStepDown;
    }
    return 0;
  }
  // The way up needs the current row's full maximum: at index 4 in mode 0, 1500 and then 1600 both
  // reach 1400 and give kStepUp.
  if (i < initial_resolution_index_ && presets[i].max_bitrate <= kbps) {
    ++step_up_count_;
    LogPrintf(rtc::LS_INFO, kTag, __FILE_NAME__, __LINE__,
              "bolt autoResolutionCheck, take up resolution, count=%d", step_up_count_);
    if (step_up_count_ >= 2) {
      step_up_count_ = 0;
      return kStepUp;
    }
    return 0;
  }
  // A bitrate that suits the current size clears both counts, so the two votes for a step must
  // come without such a call in between.
  step_down_count_ = 0;
  step_up_count_ = 0;
  return 0;
}

int32_t BitrateMonitor::GetCurrentResolutionIndex() {
  std::lock_guard<std::mutex> lock(lock_);
  return current_resolution_index_;
}

int32_t BitrateMonitor::GetInitialResolutionIndex() {
  std::lock_guard<std::mutex> lock(lock_);
  return initial_resolution_index_;
}

}  // namespace engine
