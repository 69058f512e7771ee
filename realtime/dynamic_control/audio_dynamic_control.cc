/*
 * Turns loss, round-trip time and bandwidth measurements of both directions into an audio target
 * bitrate, a RED count and the total bitrate the two need together. UpdateAudioDynamicInfo feeds
 * one measurement through the Update methods in a fixed order and then calls UpdateAudioBitrate,
 * which decides at most once per 500 ms. A decision picks a RED count from loss and RTT, fits a
 * target into the bandwidth, and refits the count to the room that is left. The results stay in
 * target_, red_ and fbw_, which GetStats reads without recomputing. Changes are reported through
 * `out`.
 */
#include "realtime/dynamic_control/audio_dynamic_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

DoveZodeveZuzozi::QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

constexpr const char* kTag = "<ZIDU> ";
constexpr const char* kAdc = "[CC][ADC]";

constexpr int32_t kDefaultBitrate = 24576;
constexpr int32_t kBaseCeiling = 114400;
constexpr int64_t kStaleMs = 5000;
constexpr int64_t kRttSpacingMs = 100;
constexpr int64_t kDecisionIntervalMs = 500;
constexpr int64_t kChangeLogIntervalMs = 10000;
constexpr int64_t kOveruseLogIntervalMs = 10001;

int32_t Saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A loss fraction as a truncated percentage; 0 for values that are not numbers.
int32_t Percent(float loss) {
  const double p = static_cast<double>(loss) * 100.0;
  if (!std::isfinite(p)) return 0;
  return static_cast<int32_t>(std::clamp(p, -1e9, 1e9));
}

// Modes 16 to 19 have their own bitrate ranges and can let downlink loss affect the RED count.
bool HighQualityMode(uint32_t mode) { return mode >= 16 && mode <= 19; }

}  // namespace

// rtt5a_ and rtt5b_ receive the same samples but serve different readers: rtt5a_ can replace rtt_
// in UpdateRtt, while rtt5b_ feeds ChooseTargetBitrate.
AudioDynamicControl::AudioDynamicControl(const Config& config, QosEngineConfig* engine)
    : clock_(webrtc::Clock::GetRealTimeClock()),
      config_(config),
      engine_(engine),
      loss20_(20000, 0.0f, 0.0f, NowMs()),
      loss5_(5000, 0.0f, 0.0f, NowMs()),
      loss10_(10000, 0.0f, 0.0f, NowMs()),
      rloss5_(5000, 0.0f, 0.0f, NowMs()),
      rloss10_(10000, 0.0f, 0.0f, NowMs()),
      rtt5a_(5000, 0, 0, NowMs()),
      rtt5b_(5000, 0, 0, NowMs()),
      rtt10_(10000, 0, 0, NowMs()),
      drtt5_(5000, 0, 0, NowMs()),
      drtt10_(10000, 0, 0, NowMs()) {
  RTC_LOG(LS_INFO) << kTag << kAdc << " AudioDynamicControl:object= " << static_cast<const void*>(this);
  eng_mode_ = GetEngineMode();
  // ClampAudioBitrate reads eng_mode_, so the mode has to be set first. Clamping 0 starts the
  // target at the lower end of the mode's range.
  target_ = ClampAudioBitrate(0);
}

AudioDynamicControl::~AudioDynamicControl() {
  RTC_LOG(LS_INFO) << kTag << kAdc << " ~AudioDynamicControl:object= " << static_cast<const void*>(this);
}

uint32_t AudioDynamicControl::GetEngineMode() {
  // Modes of 20 and above fall back to mode 1.
  const uint32_t mode = config_.cfg_eng_mode < 20 ? config_.cfg_eng_mode : 1;
  RTC_LOG(LS_INFO) << kTag << kAdc << " GetEngineMode:: eng_mode=" << mode
                   << ", chnl_cnt=" << static_cast<int>(config_.chnl_cnt) << ", smpl_rt=" << config_.smpl_rt
                   << ", def_brt=" << config_.def_brt << ", cfg_eng_mode=" << config_.cfg_eng_mode;
  return mode;
}

// Returns 1 with `*out` filled when the target or the RED count differs from the last reported
// pair, otherwise 0. A new ssrc alone is not a change.
int32_t AudioDynamicControl::UpdateAudioDynamicInfo(const AudioDynamicInfo& info, UpdateResult* out) {
  // Stamped before the updates: GetRedCount runs inside them and would treat a measurement older
  // than 5000 ms as stale and wipe the loss just stored.
  last_measurement_ms_ = NowMs();
  UpdateUplinkLoss(info.loss);
  UpdateRtt(info.rtt);
  all_avlb_ = info.bw;
  UpdateDownlinkLoss(info.r_loss);
  UpdateDownlinkRtt(info.drtt);
  dbw_ = info.dbw;
  v_av_bw_ = info.v_av_bw;
  UpdateAudioBandwidth(info.a_av_bw);
  UpdateAudioBitrate();

  // The decision above is made even without `out`, but last_result_ is left alone, so the change
  // is still reported to a later call that passes one.
  if (out == nullptr) return 0;
  if (target_ == last_result_.tar_br && red_ == last_result_.tar_red) return 0;
  last_result_ = {info.ssrc, target_, red_, fbw_};
  *out = last_result_;
  LogMeasurement(info);
  return 1;
}

void AudioDynamicControl::LogMeasurement(const AudioDynamicInfo& info) {
  // Changes are logged at most about every 3 s, or every 1 s while either engine flag is off.
  int64_t interval = 3000;
  if (engine_ != nullptr && !(engine_->network_ok.load() && engine_->downlink_ok.load())) interval = 1000;
  const int64_t now = NowMs();
  if (now - last_info_log_ms_ <= interval) return;
  RTC_LOG(LS_INFO) << kTag << kAdc << " UpdateAudioDynamicInfo:: ssrc=" << info.ssrc << ", tar_br=" << target_
                   << ", tar_red=" << red_ << ", tar_red_br=" << fbw_ << ", loss=" << info.loss
                   << ", rtt=" << info.rtt << ", bw=" << info.bw << ", r_loss=" << info.r_loss
                   << ", a_av_bw=" << info.a_av_bw << ", v_av_bw=" << info.v_av_bw
                   << ", intvl=" << (now - last_info_log_ms_) << " ms ";
  last_info_log_ms_ = now;
}

int32_t AudioDynamicControl::GetStats(Stats* stats) const {
  if (stats == nullptr) return 0;
  stats->tar_br = target_;
  stats->tar_red = red_;
  stats->tar_red_br = fbw_;
  return 0;
}

AudioDynamicControl::State AudioDynamicControl::GetState() const {
  return {ul_, dl_, cl_, rtt_, drtt_, dbw_, bw_, bw_adapt_,
          rtt5a_.GetBest(), rtt5b_.GetBest(), rtt10_.GetBest()};
}

// Small rises are taken at once, large ones are damped, and falls move 1% of the way per call.
// From 0.10, a loss of 0.50 computes 0.112 but is lifted to 0.42; a second 0.50 gives 0.4224. A
// negative stored value means no history yet, which is how GetRedCount resets cl_.
void AudioDynamicControl::SmoothLossrate(float cur, float* smoothed) {
  float& s = *smoothed;
  const double c = cur;
  if (s < 0) {
    s = cur;
  } else if (cur > s && c > 0.42) {
    s = static_cast<float>(std::max(0.42, (1 - 0.97) * c + 0.97 * s));
  } else if (cur > s && c > 0.28) {
    s = static_cast<float>(std::max(0.28, (1 - 0.9) * c + 0.9 * s));
  } else if (cur > s) {
    s = cur;
  } else {
    s = static_cast<float>((1 - 0.99) * c + 0.99 * s);
  }
  RTC_LOG(LS_VERBOSE) << kTag << kAdc << "SmoothLossrate cur_loss " << cur << " smoothed_loss " << s;
}

bool AudioDynamicControl::DownlinkAffectsRed() const {
  return !Switches().disable_red_effect_from_downlink.load() && HighQualityMode(eng_mode_);
}

// Under a downlink limit the downlink already acts through GetDownlinkBitrateLimit, which uses
// dl_, so only the uplink loss counts here. Otherwise the combined loss does.
float AudioDynamicControl::RedLoss() {
  if (!DownlinkAffectsRed()) return ul_;
  return IsDownlinkLimited() ? ul_ : cl_;
}

// Forces a bitrate into the range of the engine mode. Modes below 16 have a range only while
// bandwidth adaptation is on; without it they always get 24576, whatever `x` is.
int32_t AudioDynamicControl::ClampAudioBitrate(int64_t x) const {
  int64_t lo = kDefaultBitrate;
  int64_t hi = kDefaultBitrate;
  switch (eng_mode_) {
    case 16:
      if (!Switches().enable_48khz_32kps_support.load()) {
        lo = 32000, hi = 64000;
      } else if (!Switches().enable_48khz_can_low_bitrate.load()) {
        lo = 24000, hi = 48000;
      } else {
        lo = 16000, hi = 32000;
      }
      break;
    case 17: lo = 40000, hi = 80000; break;
    case 18: lo = 48000, hi = 96000; break;
    case 19: lo = 64000, hi = 128000; break;
    default:
      if (!bw_adapt_) return kDefaultBitrate;
      lo = 16000, hi = kDefaultBitrate;
      break;
  }
  return static_cast<int32_t>(std::clamp(x, lo, hi));
}

// Upper bound for bw_ and the yardstick of IsDownlinkLimited. Calling RedLoss here would lead back
// through IsDownlinkLimited into this method without end.
int32_t AudioDynamicControl::GetAudioBitrateCeiling() {
  // The downlink limit compares against this ceiling, so the RED count here
  // must not come from the downlink-dependent RED loss: in modes 17 to 19 the
  // count does not matter, and in mode 16 the uplink loss stands in for it
  // whenever the downlink comparison would be needed.
  float loss = ul_;
  if (eng_mode_ == 16 && !Switches().disable_red_effect_from_downlink.load()) {
    const bool limit_needs_ceiling = Switches().enable_use_down_info.load() && dbw_ > 0;
    loss = limit_needs_ceiling ? ul_ : cl_;
  }
  const int32_t n = GetRedCount(rtt_, loss);  // also resets stale losses
  // A count above 5 raises the ceiling in modes 0, 1 and 16 only. In mode 16 a loss of 0.45 gives
  // 5; an RTT of 120 adds one under the RTT switch, and the ceiling becomes 212400.
  switch (eng_mode_) {
    case 0:
    case 1: return n > 5 ? 165400 : kBaseCeiling;
    case 16: return n > 5 ? 212400 : 148400;
    case 17:
    case 18: return 212400;
    case 19: return 286400;
    default: return kBaseCeiling;
  }
}

bool AudioDynamicControl::IsDownlinkLimited() {
  if (!Switches().enable_use_down_info.load() || dbw_ <= 0) return false;
  // dbw_ counts in thousands of the ceiling's unit. With a ceiling of 212400 the threshold is 212
  // - 5 = 207, so 206 is limited and 207 is not.
  if (dbw_ >= GetAudioBitrateCeiling() / 1000 - 5) return false;
  return drtt_ != -1;
}

int32_t AudioDynamicControl::GetDownlinkBitrateLimit() {
  const int64_t m = GetRedCount(drtt_, dl_);
  // Inverts the total formula in UpdateAudioBitrate. For a dbw_ of 100 and one RED, (250 - 16) / 2
  // = 117, and 117 * 400 - 2000 = 44800; putting 44800 and one RED back into that formula gives
  // 100000.
  return ClampAudioBitrate(((int64_t{dbw_} * 1000 / 400 - 16) / (m + 1)) * 400 - 2000);
}

// Maps loss to 1 ... 7 and adds to it for a long RTT. Loss 0.15 with an RTT of 240 gives 2 + 3 = 5
// under the RTT switch and 2 without it. Only the switched form is capped at 7; the other can
// reach 9. It takes history_mutex_ when measurements are stale, so callers must not hold that
// lock.
int32_t AudioDynamicControl::GetRedCount(int32_t rtt, float loss) {
  if (NowMs() - last_measurement_ms_ > kStaleMs) {
    ul_ = 0;
    dl_ = 0;
    // -1 makes SmoothLossrate take the next combined loss as it is instead of blending it with the
    // old one.
    cl_ = -1;
    std::lock_guard<std::mutex> lock(history_mutex_);
    dl_history_.clear();
    return 3;
  }
  if (!bw_adapt_) return 3;
  const double l = loss;
  int32_t red = 7;  // also for a loss that is not a number
  if (l <= 0.1) red = 1;
  else if (l <= 0.2) red = 2;
  else if (l <= 0.3) red = 3;
  else if (l <= 0.4) red = 4;
  else if (l <= 0.5) red = 5;
  if (Switches().enable_red_rtt_adjust_opt.load()) {
    if (rtt >= 300) red += 4;
    else if (rtt >= 230) red += 3;
    else if (rtt >= 150) red += 2;
    else if (rtt >= 80) red += 1;
    red = std::min(red, 7);
  } else {
    if (rtt >= 1000) red += 2;
    else if (rtt >= 500) red += 1;
  }
  return red;
}

int32_t AudioDynamicControl::ComputeAudioBandwidth(int32_t a) {
  if (!bw_adapt_) return GetAudioBitrateCeiling();
  // The floor of 30000 keeps the unit count `k` in ChooseTargetBitrate at 59 or more.
  return std::min(std::max(a, 30000), GetAudioBitrateCeiling());
}

// `*red` comes in as the count wanted for the loss and RTT and goes out as the count to use.
// Without adaptation it is left unchanged.
int32_t AudioDynamicControl::ChooseTargetBitrate(int32_t* red, int32_t dl_limit) {
  if (!bw_adapt_) return kDefaultBitrate;
  const int32_t k = bw_ / 400 - 16;
  // The highest target at which the wanted count still fits into bw_, by the same arithmetic as
  // GetDownlinkBitrateLimit.
  const int32_t cand = ClampAudioBitrate(int64_t{k / (*red + 1)} * 400 - 2000);
  const int32_t target = (IsDownlinkLimited() && dl_limit != -1 && cand > dl_limit) ? dl_limit : cand;
  // Clamping or the downlink limit may have moved the target, so the fit is counted again. With
  // bw_ 100000, k is 234; a target of 44800 takes 112 + 5 = 117 units, so two copies fit, the
  // audio itself and one RED. If not even one fits, full_use_red is -1 and is raised to 0 below.
  const int32_t max_red = k / (target / 400 + 5);
  const int32_t full_use_red = max_red - 1;
  const float loss20 = loss20_.GetBest();
  const int32_t rtt5 = rtt5b_.GetBest();
  const int32_t adjust = Switches().enable_bw_alloc_adjust.load();
  // Allows one RED more than wanted under lasting loss, or under a long RTT when bit 7 of the
  // switch is set. The cap applies only while v_av_bw_ is nonzero; otherwise the count fills the
  // room in bw_.
  const int32_t maxlimit_red =
      (loss20 >= 0.05 || (rtt5 >= 500 && (adjust & (1 << 7)) != 0)) ? *red + 1 : *red;
  *red = v_av_bw_ != 0 ? std::min(maxlimit_red, full_use_red) : full_use_red;

  if (Switches().enable_audio_bw_adpt.load() != 0 && (adjust & 0x70) != 0 && all_avlb_ > 0 && rtt_ > 0) {
    // The lowest set bit of the three wins, giving an RTT threshold of 300, 400 or 500.
    const int32_t threshold = (adjust & 0x10) ? 300 : (adjust & 0x20) ? 400 : 500;
    const int64_t all_limit = int64_t{v_av_bw_} + kBaseCeiling;
    const bool over_bandwidth = v_av_bw_ != 0 ? all_avlb_ > all_limit / 2 : all_avlb_ > kBaseCeiling;
    const bool lossy = max_red < 3 && loss20 > 0.05 && rtt5 < threshold;
    // Taking the larger of the two can ask for more RED than bw_ has room for.
    if (lossy || over_bandwidth) *red = std::max(maxlimit_red, full_use_red);
    const int64_t now = NowMs();
    if (lossy && now - last_overuse_log_ms_ >= kOveruseLogIntervalMs) {
      RTC_LOG(LS_INFO) << kTag << "AllowOverUseRed: maxlimit_red=" << maxlimit_red << ", fullUse_red=" << full_use_red
                       << ", loss=" << loss20 << ", rtt=" << rtt5 << ", allLimit=" << all_limit
                       << ", allAvlb=" << all_avlb_;
      last_overuse_log_ms_ = now;
    }
  }
  *red = std::max(*red, 0);
  // Only the count drops to 0; the target keeps the value worked out for the earlier count.
  if (!Switches().enable_min_red_for_high_quality.load() && HighQualityMode(eng_mode_) && RedLoss() < 0.05) {
    *red = 0;
  }
  return target;
}

void AudioDynamicControl::UpdateUplinkLoss(float loss) {
  float x = loss;
  if (Switches().enable_red_loss_use_short_peroid.load() && engine_ != nullptr) {
    const float s = engine_->feedback_loss_fraction.load();
    // A higher short-term loss is taken at once and a lower one fades in by a tenth per call: 0.20
    // followed by 0 becomes 0.18.
    if (s > short_loss_) {
      short_loss_ = s;
    } else {
      short_loss_ = static_cast<float>(0.1 * s + 0.9 * short_loss_);
    }
    x = std::max(short_loss_, loss);
  }
  const int64_t now = NowMs();
  loss20_.Update(x, now);
  loss5_.Update(x, now);
  loss10_.Update(x, now);
  if (DownlinkAffectsRed()) {
    ul_ = x;
    // Chance of loss on either leg: 0.1 up and 0.2 down combine to 1 - 0.9 * 0.8 = 0.28. dl_ still
    // holds the previous measurement, because UpdateDownlinkLoss runs after this method.
    SmoothLossrate(1.0f - (1.0f - x) * (1.0f - dl_), &cl_);
  } else {
    SmoothLossrate(x, &ul_);
  }
  const int32_t mode = Switches().enable_audio_red_use_max_lr_window.load();
  if (mode == 1) ul_ = std::max(loss5_.GetBest(), ul_);
  if (mode == 2) ul_ = std::max(loss10_.GetBest(), ul_);
}

void AudioDynamicControl::UpdateRtt(int32_t rtt) {
  const int64_t now = NowMs();
  // Samples less than 100 ms after the last accepted one are dropped whole, so rtt_ and the
  // windows advance together.
  if (now - last_rtt_ms_ < kRttSpacingMs) return;
  rtt_ = rtt;
  rtt5b_.Update(rtt, now);
  rtt5a_.Update(rtt, now);
  rtt10_.Update(rtt, now);
  last_rtt_ms_ = now;
  const int32_t mode = Switches().enable_audio_red_use_max_lr_window.load();
  if (mode == 1) rtt_ = rtt5a_.GetBest();
  if (mode == 2) rtt_ = rtt10_.GetBest();
}

void AudioDynamicControl::UpdateDownlinkLoss(float r_loss) {
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    dl_history_.push_back(r_loss);
    // Trimming at 5 after the push keeps the last four values. The list is never empty here, so
    // max_element has an element to return.
    if (dl_history_.size() >= 5) dl_history_.pop_front();
    dl_ = *std::max_element(dl_history_.begin(), dl_history_.end());
  }
  const int64_t now = NowMs();
  rloss5_.Update(r_loss, now);
  rloss10_.Update(r_loss, now);
  const int32_t mode = Switches().enable_audio_red_use_max_lr_window.load();
  if (mode == 1) {
    // dl_ was just set to a maximum that includes r_loss, so for losses of 0 or more this only
    // eases it down: 0.30 with a new 0.10 becomes 0.298. The window value can then raise it again.
    SmoothLossrate(r_loss, &dl_);
    dl_ = std::max(rloss5_.GetBest(), dl_);
  } else if (mode == 2) {
    SmoothLossrate(r_loss, &dl_);
    dl_ = std::max(rloss10_.GetBest(), dl_);
  }
}

void AudioDynamicControl::UpdateDownlinkRtt(int32_t drtt) {
  const int64_t now = NowMs();
  // Unlike UpdateRtt there is no minimum spacing. A stored -1 switches the downlink limit off in
  // IsDownlinkLimited.
  drtt_ = drtt;
  drtt5_.Update(drtt, now);
  drtt10_.Update(drtt, now);
  const int32_t mode = Switches().enable_audio_red_use_max_lr_window.load();
  if (mode == 1) drtt_ = drtt5_.GetBest();
  if (mode == 2) drtt_ = drtt10_.GetBest();
}

void AudioDynamicControl::UpdateAudioBandwidth(int32_t a) {
  // Without a positive estimate both bw_ and the adaptation flag keep their last values.
  if (a < 1) return;
  // Set first, because ComputeAudioBandwidth and the RED count behind its ceiling depend on the
  // flag.
  bw_adapt_ = Switches().enable_audio_bw_adpt.load() != 0;
  bw_ = ComputeAudioBandwidth(a);
}

void AudioDynamicControl::UpdateAudioBitrate() {
  const int64_t now = NowMs();
  // Between decisions the new measurements still update the smoothed state, while target_, red_
  // and fbw_ stay as they are.
  if (now - last_decision_ms_ < kDecisionIntervalMs) return;
  const int32_t old = target_;
  last_decision_ms_ = now;

  const float loss = RedLoss();
  // -1 stands for no downlink limit.
  const int32_t dl_limit = IsDownlinkLimited() ? GetDownlinkBitrateLimit() : -1;
  int32_t red = GetRedCount(rtt_, loss);
  target_ = ChooseTargetBitrate(&red, dl_limit);
  red_ = red;

  // Fixed values replace the computed ones before the total is worked out, so fbw_ matches what is
  // actually set.
  if (engine_ != nullptr && engine_->bypass_bitrate_control.load()) {
    target_ = config_.def_brt > 8000 ? Saturate(config_.def_brt) : 48000;
    red_ = engine_->fix_audio_red.load();
  }
  // Each copy costs target / 400 units and each RED 5 more, plus a flat 8400. For 44800 and one
  // RED: (2 * 112 + 5) * 400 + 8400 = 100000.
  fbw_ = Saturate((int64_t{red_ + 1} * (target_ / 400) + int64_t{5} * red_) * 400 + 8400);

  // Logged at most every 10 s, and only when the total or the count differs from the last logged
  // one. `old` is the target of the previous decision, not of the previous log line.
  if (now - last_chg_log_ms_ >= kChangeLogIntervalMs && (fbw_ != logged_fbw_ || red_ != logged_red_)) {
    last_chg_log_ms_ = now;
    RTC_LOG(LS_INFO) << kTag << kAdc << " AudioBitrateCHG: " << old << "->" << target_ << ",red=" << red_
                     << ",bw=" << bw_ << ",fbw=" << fbw_ << ",rtt=" << rtt_ << ",dl=" << Percent(dl_)
                     << ",drtt=" << drtt_ << ",dbw=" << dbw_ << ",ul=" << Percent(ul_)
                     << ",cl=" << (cl_ < 0 ? 0 : Percent(cl_));
    logged_fbw_ = fbw_;
    logged_red_ = red_;
  }
}

}  // namespace webrtc_qos
