/*
 * Turns the congestion controller's output into pacer settings and into target rates reported to
 * an observer. ApplyUpdate configures the pacer and keeps the latest target; that call,
 * OnBytesInFlight and Process then lead to OnNetworkInvalidation, which scales the target by a
 * ratio drawn from the pacer's queue lengths. ChangeTest decides whether the result is announced.
 * Nothing is reported before a first target arrives, and Process works from a snapshot that one of
 * the other two paths must have stored.
 */
#include "realtime/congestion/rtp/control_handler.h"

#include <algorithm>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/qos/qos_config.h"

#define CH_LOG(sev) RTC_LOG(sev) << "<ZIDU> "

namespace webrtc_qos {

namespace {

QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

// Rises slowly, falls at once.
uint64_t Smooth(uint64_t average, uint64_t sample) {
  // From an average of 100, a sample of 200 gives 110, while a sample of 40 gives 40 at once.
  // Truncation holds an average of 0 at 0 for samples below 10.
  if (sample > average) {
    return static_cast<uint64_t>(0.9 * static_cast<double>(average) +
                                 0.1 * static_cast<double>(sample));
  }
  return sample;
}

// One congestion step: screen_ms is a fixed limit for the screen queue, while per_level_ms is
// multiplied by a level of 1 to 4 to limit the audio and video queue.
struct Tier {
  uint64_t screen_ms;
  uint64_t per_level_ms;
  double ratio;
};

// Ordered from longest queue to shortest, because the search stops at the first match and must
// find the strongest reduction first.
constexpr Tier kTiers[] = {
    {1500, 350, 0.3}, {750, 250, 0.5}, {500, 150, 0.7}, {400, 100, 0.8}, {200, 50, 0.9},
};

}  // namespace

// The clock is read here, so it must not be null, whereas observer and engine_config are tested
// before use. Starting the process time at now makes the first Process due one full interval
// later.
ControlHandlerRtp::ControlHandlerRtp(webrtc::Clock* clock, NetworkChangedObserver* observer,
                                     PacedSender* pacer, QosEngineConfig* engine_config)
    : clock_(clock),
      observer_(observer),
      pacer_(pacer),
      last_process_ms_(clock->TimeInMilliseconds()),
      engine_config_(engine_config) {}

// Each part of the update is optional, and an absent one leaves the pacer as it was. The target
// comes last, so the report it triggers sees the new pacer settings.
void ControlHandlerRtp::ApplyUpdate(const ControllerUpdate& update) {
  if (update.congestion_window) {
    pacer_->SetCongestionWindow(update.congestion_window->IsPlusInfinity()
                                    ? -1
                                    : update.congestion_window->bytes());
  }
  if (update.pacer_config) {
    const PacerWindows& w = *update.pacer_config;
    // Dividing by a zero span would give 0 bps, so in that case the pacer keeps its previous
    // rates.
    if (!w.time_window.IsZero()) {
      const BitRate pacing = w.data_window / w.time_window;
      const BitRate padding = w.pad_window / w.time_window;
      pacer_->SetPacingRates(static_cast<uint32_t>(pacing.bps()),
                             static_cast<uint32_t>(padding.bps()));
    }
    // Rounded to the nearest thousand bits per second: 1234567 bps becomes 1235. An absent
    // bandwidth is passed on as 0.
    const int64_t bps = update.bandwidth ? update.bandwidth->bps() : 0;
    max_band_ = static_cast<int32_t>((bps + 500) / 1000);
    pacer_->SetMaxBandwidth(max_band_);
    pacer_->SetPaceGain(update.pacing_gain);
  }
  for (const ProbeClusterRequest& probe : update.probe_cluster_configs) {
    pacer_->CreateProbeCluster(static_cast<int>(static_cast<uint32_t>(probe.target_rate.bps())));
  }
  if (update.target_rate) {
    last_target_rate_ = update.target_rate;
    OnNetworkInvalidation(false);
  }
}

// The target is unchanged here, but the report may still differ, since the queues may have grown
// or drained since the last pacer sample.
void ControlHandlerRtp::OnBytesInFlight(int64_t bytes) {
  pacer_->UpdateOutstandingData(bytes);
  OnNetworkInvalidation(false);
}

void ControlHandlerRtp::SetInflightDrainRate(uint32_t bps) { pacer_->SetInflightDrainRate(bps); }

int64_t ControlHandlerRtp::TimeUntilNextProcess() {
  // An overdue call gives 0 rather than a negative wait.
  return std::max<int64_t>(0, last_process_ms_ + kProcessIntervalMs - clock_->TimeInMilliseconds());
}

// The process time advances even when no packets were sent and nothing was evaluated, so the
// schedule keeps its pace.
void ControlHandlerRtp::Process(bool has_sent_packets) {
  if (has_sent_packets) OnNetworkInvalidation(true);
  CH_LOG(LS_VERBOSE) << " OnNetworkInvalidation s  last_target_bitrate_bps_ " << stored_target_bps_;
  last_process_ms_ = clock_->TimeInMilliseconds();
}

void ControlHandlerRtp::ReadLastReport(uint32_t* target_bps, uint8_t* fraction_loss,
                                       uint32_t* rtt_ms, bool* changed) {
  *target_bps = static_cast<uint32_t>(last_reported_target_bps_);
  *fraction_loss = last_reported_fraction_loss_;
  *rtt_ms = static_cast<uint32_t>(last_reported_rtt_ms_);
  *changed = changed_since_read_;
  // Reading consumes the flag, so the next caller sees true only if another report has passed
  // since.
  changed_since_read_ = false;
}

void ControlHandlerRtp::OnNetworkInvalidation(bool use_stored) {
  if (!last_target_rate_) return;
  uint32_t target;
  int64_t rtt_ms;
  int32_t loss;
  int64_t probing_interval_ms;
  if (use_stored) {
    // Guards the stored fields, which have no meaning until a pass with use_stored false has
    // filled them.
    if (!has_stored_) return;
    target = stored_target_bps_;
    rtt_ms = stored_rtt_ms_;
    loss = stored_loss_;
    probing_interval_ms = stored_probing_interval_ms_;
  } else {
    const LinkEstimate& e = last_target_rate_->network_estimate;
    target = static_cast<uint32_t>(last_target_rate_->target_rate.bps());
    rtt_ms = static_cast<uint32_t>(e.ori_rtt_ms);
    loss = static_cast<int32_t>(e.loss_rate_ratio);
    CH_LOG(LS_VERBOSE) << " OnNetworkInvalidation BBRBW target_bitrate_bps " << target
                       << " rtt_ms " << rtt_ms << " loss_ratio_255 " << loss << " fraction_loss "
                       << static_cast<char>(static_cast<uint8_t>(loss));
    probing_interval_ms = e.bwe_period.ms();
    // Saved before scaling, so a later stored pass applies the ratio of that moment once instead
    // of compounding reductions.
    stored_target_bps_ = target;
    stored_rtt_ms_ = rtt_ms;
    stored_loss_ = loss;
    stored_probing_interval_ms_ = probing_interval_ms;
    has_stored_ = true;
  }
  const uint8_t fraction_loss = static_cast<uint8_t>(loss);

  // Must come before the multiplication, as it may renew encoding_rate_ratio_.
  SamplePacer(target);
  target = static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(target) * encoding_rate_ratio_));
  // With the switch on, 90000 becomes 60000, anything up to 50000 becomes 20000, and 100000 or
  // more is left alone.
  if (Switches().enable_low_bw_for_min_pacing.load() && target <= 99999) {
    target = target > 50000 ? target - 30000 : 20000;
  }
  if (ChangeTest(target, fraction_loss, rtt_ms)) {
    CH_LOG(LS_VERBOSE) << "BBRBW target_bitrate_bps" << target;
    if (observer_ != nullptr) {
      observer_->OnNetworkChanged(target, 0, fraction_loss, false, rtt_ms, probing_interval_ms);
    }
    // Set with or without an observer, so a caller that polls ReadLastReport still learns of the
    // change.
    changed_since_read_ = true;
  }
}

// Measures the pacer queues and derives encoding_rate_ratio_ from them. Calls that come too soon
// after the last sample return early and leave the ratio in force; target is used only for the log
// line.
void ControlHandlerRtp::SamplePacer(uint32_t target) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (now_ms - last_pacer_sample_ms_ <= kPacerSampleGapMs) return;
  last_pacer_sample_ms_ = now_ms;
  const int64_t pacer_len = pacer_->AudioRetransmissionQueueMs() +
                            pacer_->VideoRetransmissionQueueMs() + pacer_->AudioQueueMs() +
                            pacer_->VideoQueueMs();
  pacer_len_ms_av_ = Smooth(pacer_len_ms_av_, static_cast<uint64_t>(std::max<int64_t>(0, pacer_len)));
  const int64_t screen_len = pacer_->ScreenRetransmissionQueueMs() + pacer_->ScreenQueueMs();
  screen_pacer_len_ms_av_ =
      Smooth(screen_pacer_len_ms_av_, static_cast<uint64_t>(std::max<int64_t>(0, screen_len)));
  // Publishes the raw length, while the tiers below work on the smoothed one.
  if (engine_config_ != nullptr) engine_config_->pacer_len_ms.exchange(static_cast<int32_t>(pacer_len));

  // The parameter counts from 0: 0 gives level 1, and 3 or more gives level 4. A higher level
  // tolerates longer audio and video queues.
  const int64_t level =
      std::clamp<int64_t>(int64_t{Switches().bbr_invalidation_time_param.load()} + 1, 1, 4);
  const uint64_t s = screen_pacer_len_ms_av_;
  const uint64_t a = pacer_len_ms_av_;
  int32_t pacer_level = static_cast<int32_t>(a);
  int32_t screen_level = static_cast<int32_t>(s);
  bool held = false;
  for (const Tier& t : kTiers) {
    const uint64_t threshold = static_cast<uint64_t>(level) * t.per_level_ms;
    // At level 2, an average of 320 ms with an empty screen queue passes over the limits 700 and
    // 500 and exceeds 300, which selects ratio 0.7.
    if (s > t.screen_ms || a > threshold) {
      // While some tier matches, the ratio can only fall: after 0.5, a match on the 0.8 tier keeps
      // 0.5. It recovers once no tier matches.
      encoding_rate_ratio_ = std::min(encoding_rate_ratio_, t.ratio);
      // Either queue can trigger the tier, so both levels are raised to at least its limits: the
      // 320 ms case publishes 320 and, for the screen, 500.
      pacer_level = std::max(static_cast<int32_t>(a), static_cast<int32_t>(threshold));
      screen_level = std::max(static_cast<int32_t>(s), static_cast<int32_t>(t.screen_ms));
      held = true;
      break;
    }
  }
  if (!held) encoding_rate_ratio_ = 1.0;
  const bool network_ok = engine_config_ != nullptr && engine_config_->network_ok.load();
  // Full rate needs a config that reports the network as ok; otherwise 1.0 is cut to 0.9, and
  // lower ratios stay as they are.
  if (encoding_rate_ratio_ >= 0.9 && !network_ok) encoding_rate_ratio_ = 0.9;
  if (engine_config_ != nullptr) {
    engine_config_->pacer_level_ms.exchange(pacer_level);
    engine_config_->screen_pacer_level_ms.exchange(screen_level);
  }
  if (pacer_level > 50 || screen_level > 150) {
    CH_LOG(LS_INFO) << " BBRBW pacer target_bitrate_bps " << target << " encoding_rate_ratio "
                    << encoding_rate_ratio_ << " pacer_len_ms_av_ " << a << " pacer_len_ms "
                    << pacer_len << " screen_pacer_len_ms_av_ " << s << " max_band " << max_band_
                    << " ARetransBytesToMs " << pacer_->AudioRetransmissionQueueMs()
                    << " VRetransBytesToMs " << pacer_->VideoRetransmissionQueueMs()
                    << " ABytesToMs " << pacer_->AudioQueueMs() << " ABufferToMs "
                    << pacer_->AudioOldestWaitMs() << " VBytesToMs " << pacer_->VideoQueueMs()
                    << " VBufferToMs " << pacer_->VideoOldestWaitMs() << " SByteToMs "
                    << pacer_->ScreenQueueMs() << " SRetransBytesToMs "
                    << pacer_->ScreenRetransmissionQueueMs();
  }
}

// Passes a report when its values changed or the interval has run out, and remembers the values
// either way for the next comparison.
bool ControlHandlerRtp::ChangeTest(uint32_t target, uint8_t fraction_loss, int64_t rtt_ms) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int64_t elapsed = now_ms - last_report_mark_ms_;
  // Moves only when the interval has elapsed, so a report caused by a change does not postpone the
  // periodic one.
  if (elapsed >= kReportIntervalMs) last_report_mark_ms_ = now_ms;
  // At a target of 0, changes in loss or round-trip time alone do not count.
  bool pass = static_cast<int64_t>(target) != last_reported_target_bps_ ||
              (target > 0 && (fraction_loss != last_reported_fraction_loss_ ||
                              rtt_ms != last_reported_rtt_ms_));
  if (!pass) pass = elapsed >= kReportIntervalMs;
  last_reported_target_bps_ = target;
  last_reported_fraction_loss_ = fraction_loss;
  last_reported_rtt_ms_ = rtt_ms;
  return pass;
}

}  // namespace webrtc_qos
