/*
 * Turns bandwidth reports and per-frame encoder feedback into encoder settings (size, frame rate,
 * bitrate, QP limits) and one-off events (key frame, drop, reference picture), and hands both to a
 * registered observer. Setters, feedback and requests are posted to a task queue, or run inline
 * when a synchronous scheduler is given, and the methods ending in _w do the work there. A new
 * configuration is only stored at first; the next feedback update applies it, then handles
 * bandwidth, then the frame, then publishes. The last published status is the reference for
 * detecting changes and for carrying values forward. stats_mutex_ covers the few fields that the
 * statistics getters read from other threads.
 */
#include "realtime/dynamic_control/video_dynamic_control.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace webrtc_qos {
namespace {

constexpr const char* kTag = "<ZIDU> ";
constexpr const char* kVdc = "[CC][VDC]";
// Bit 47 marks a long-term reference value, and the mask covers bits 47 to 63. A masked value
// equals the marker only if bit 47 is set and the bits above it are clear: 0x800000000005 matches,
// while 0x1800000000000 is larger than the marker but does not.
constexpr uint64_t kLtrMarker = uint64_t{1} << 47;
constexpr uint64_t kLtrMask = 0xFFFF800000000000ull;

// Returns the shared record by reference, so callers see switch changes at their next load. The
// switches are loaded one by one, so two loads are not a consistent snapshot; code that needs one
// value twice keeps it in a local.
DoveZodeveZuzozi::QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

// Subtracts the smaller from the larger because an unsigned a - b would wrap to a huge number when
// b is greater.
uint32_t AbsDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Decides whether an unforced status is worth publishing. A status field left out of this
// comparison would not reach the observer by changing alone, so a new field that matters has to be
// added here.
bool SameStatus(const UpdateStatusResult& a, const UpdateStatusResult& b) {
  return a.ssrc == b.ssrc && a.bitrate == b.bitrate && a.fps == b.fps && a.width == b.width &&
         a.height == b.height && a.max_qp == b.max_qp && a.min_qp == b.min_qp &&
         a.same_min_max_qp_svc == b.same_min_max_qp_svc && a.svc_layers == b.svc_layers &&
         a.remove_ns == b.remove_ns && a.fast_qp == b.fast_qp;
}

}  // namespace

// The engine configuration and the subscription list are held as raw pointers and must outlive
// this object. The list may be null, as its users check for that.
VideoDynamicControl::VideoDynamicControl(const EncoderConfig& config,
                                         VornSubscriptionList* subscription_list,
                                         QosEngineConfig* engine_config, Options options)
    : engine_config_(engine_config),
      subscription_list_(subscription_list),
      sync_scheduler_(options.synchronous_scheduler),
      is_network_ok_(std::move(options.is_network_ok)) {
  // Later code dereferences engine_config_ without a check, so a null argument is replaced by an
  // instance owned here.
  if (engine_config_ == nullptr) {
    own_engine_config_ = std::make_unique<QosEngineConfig>();
    engine_config_ = own_engine_config_.get();
  }
  // This marker means that nothing has been published yet, which has to stay distinct from 0, the
  // bitrate of a suspended stream.
  last_status_.bitrate = kNoStatusBitrate;
  if (sync_scheduler_ == nullptr) queue_ = std::make_unique<rtc::TaskQueue>(kQueueName);
  RTC_LOG(LS_INFO) << kTag << kVdc << "VideoDynamicControl: " << this;
  // Called directly, and before the members below, because the source proxy and ApplyInitialQp
  // read config_. It also leaves the reconfiguration pending, so the first feedback update
  // performs the full setup.
  ConfigureEncoder_w(config);
  clock_ = webrtc::Clock::GetRealTimeClock();
  media_opt_ = std::make_shared<MediaOptimization>(clock_, engine_config_);
  media_opt_->EnableFrameDropper(true);
  source_proxy_ = std::make_shared<VideoSourceProxy>(this, config_);
  overuse_ = std::make_shared<OveruseFrameDetector>(OveruseOptions(), clock_, this);
  ApplyInitialQp();
}

VideoDynamicControl::~VideoDynamicControl() {
  RTC_LOG(LS_INFO) << kTag << kVdc << "~VideoDynamicControl::start: " << this;
  // The scaler's checks stop while the queue they post to still exists.
  Post([this] { quality_scaler_.reset(); });
  RTC_LOG(LS_INFO) << kTag << kVdc << "~VideoDynamicControl::end: " << this;
  // The queue is released in the destructor body, before the members are destroyed, because its
  // tasks capture this and work on those members.
  queue_.reset();
}

// Without a queue the task runs at once on the calling thread, so callers then get their results
// before the call returns. With a queue, the posted lambdas must capture arguments by value, since
// the caller's references may be gone when they run.
void VideoDynamicControl::Post(std::function<void()> task) {
  if (queue_ == nullptr) {
    task();
    return;
  }
  queue_->PostTask(std::move(task));
}

// The observer is not owned and must stay valid while it is registered. The switch happens on the
// queue, so updates posted earlier still go to the previous observer, even after this call has
// returned.
void VideoDynamicControl::RegistVideoDynamicObserver(VideoDynamicObserver* observer) {
  Post([this, observer] { observer_ = observer; });
}

void VideoDynamicControl::UpdateVidoDynamicInfo(const VideoDynamicInfo& info) {
  Post([this, info] { UpdateInfo_w(info); });
}

void VideoDynamicControl::SetGopInfo(uint64_t duration_ms, int interval_ms) {
  Post([this, duration_ms, interval_ms] { SetGopInfo_w(duration_ms, interval_ms); });
}

// The options are copied into the returned function, so it can outlive the caller's object and
// gives the same options to each controller it creates.
VideoDynamicControlFactory VideoDynamicControl::Factory(Options options) {
  return [options](const VideoDynamicControlParams& params) -> std::shared_ptr<VideoStreamDynamicControl> {
    return std::make_shared<VideoDynamicControl>(params.encoder, params.stream_info, params.engine_config,
                                                 options);
  };
}

void VideoDynamicControl::ConfigureEncoder(const EncoderConfig& config) {
  Post([this, config] { ConfigureEncoder_w(config); });
}

void VideoDynamicControl::OnReceivedIntraFrameRequest(uint32_t ssrc, bool forced) {
  Post([this, ssrc, forced] { OnIntraFrameRequest_w(ssrc, forced); });
}

void VideoDynamicControl::OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool) {
  Post([this, ssrc, picture_id] { OnRpsi_w(ssrc, picture_id); });
}

void VideoDynamicControl::OnReceivedVBCM(uint32_t ssrc, uint8_t value) {
  Post([this, ssrc, value] { OnVbcm_w(ssrc, value); });
}

// Stores the configuration without applying it; if two arrive between updates, the later one wins.
// Code that reads config_ sees the new values immediately, while active_ssrc_ and active_label_
// keep naming the old stream until UpdateInfo_w applies the change.
void VideoDynamicControl::ConfigureEncoder_w(const EncoderConfig& config) {
  RTC_LOG(LS_INFO) << kTag << kVdc << " ConfigureEncoder_w ssrc=" << config.ssrc
                   << ", strm_label=" << config.stream_label << ", is_screen=" << config.content_type
                   << ", codec=" << config.codec << ", max_br=" << config.max_bitrate_bps
                   << ", min_br=" << config.min_bitrate_bps << ", max_fps=" << config.max_framerate
                   << ", max_w=" << config.max_width << ", max_h=" << config.max_height;
  config_ = config;
  reconfigure_pending_ = true;
}

// Keeps a fixed order: reconfigure, network, frame, publish. Reconfiguring sets the target rate to
// the maximum, so it has to precede the bandwidth report that replaces it, and frame handling
// needs the bitrate just computed.
void VideoDynamicControl::UpdateInfo_w(const VideoDynamicInfo& info) {
  bool reconfigured = false;
  if (reconfigure_pending_) {
    active_ssrc_ = config_.ssrc;
    active_label_ = config_.stream_label;
    ReconfigureEncoder();
    reconfigure_pending_ = false;
    reconfigured = true;
  }
  if (info.network) OnBitrateUpdated(*info.network);
  if (info.frame) OnFrame(*info.frame);
  // Publishing is forced after a reconfiguration, so the observer hears about the new setup even
  // if the values match the old ones. It is also forced for a frame that arrives while the bitrate
  // is 0, which repeats the zero status that the duplicate check would otherwise hold back.
  UpdateStatusAndEvent(reconfigured || (current_bitrate_bps_ == 0 && info.frame.has_value()));
}

void VideoDynamicControl::ReconfigureEncoder() {
  RTC_LOG(LS_INFO) << kTag << kVdc << " ReconfigureEncoder ssrc " << active_ssrc_;
  media_opt_->SetEncodingData(config_.max_bitrate_bps, config_.min_bitrate_bps,
                              static_cast<float>(config_.max_framerate));
  // The rate starts at the configured maximum and stays there until a bandwidth report passes the
  // threshold in OnBitrateUpdated.
  media_opt_->SetTargetRates(config_.max_bitrate_bps);
  source_proxy_->ResetSourceInfo();
  source_proxy_->SetEncoderConfig(config_);
  source_proxy_->SetMaxFramerate(config_.max_framerate);
  source_proxy_->SetMaxResolution(static_cast<int32_t>(config_.max_pixels));
  source_proxy_->SetTargetBitrate(static_cast<int32_t>(current_bitrate_bps_));
  // Forgets the bitrate of the last adaptation. Otherwise AdaptUp and AdaptDown would reject the
  // first attempt under the new configuration if the bitrate had not moved.
  last_adapt_bitrate_bps_ = 0;
  const VideoSourceProxy::SourceInfo info = source_proxy_->GetSourceInfo();
  overuse_->SetTargetFramerate(std::min(info.max_framerate_fps, config_.max_framerate));
  UpdateComponents();
  {
    // The statistics getter reads these fields from other threads. Clearing the flag also makes
    // the next frame count as a size change, even when its dimensions are the same as before.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    frame_size_known_ = false;
    stats_label_ = active_label_;
  }
  // Forced because the ladder's frame rates depend on config_.max_framerate, which is not part of
  // the cached switch value. It has to follow UpdateComponents, which creates the ladder.
  UpdateAdaptiveResolutionParam(true);
}

// The quality scaler exists only while the source proxy asks for it, so its users check for null.
// The ladder is created once and then kept across reconfigurations.
void VideoDynamicControl::UpdateComponents() {
  if (source_proxy_->QualityScalerWanted()) {
    if (quality_scaler_ == nullptr) {
      quality_scaler_ = std::make_shared<QualityScaler>(this, static_cast<int32_t>(config_.codec),
                                                        sync_scheduler_);
    }
  } else {
    quality_scaler_.reset();
  }
  if (ladder_ == nullptr) ladder_ = std::make_shared<AdaptiveResolutionAndFramerate>();
}

// Packs the switches into one number so that a call per frame can return early when nothing
// changed. For mode 1 with adaptation and the minimum resolution switch on, the value is 1 + 4 +
// 16 = 21.
void VideoDynamicControl::UpdateAdaptiveResolutionParam(bool force) {
  auto& sw = Switches();
  const int32_t mode = sw.video_quality_mode.load();
  const bool adapt = sw.adapt_resolution_framerate.load();
  const bool low_320 = sw.enable_video_320_240_low_resolution.load();
  const bool min_res = sw.enable_video_min_resolution.load();
  const int32_t param = mode + (adapt ? 4 : 0) + (low_320 ? 8 : 0) + (min_res ? 16 : 0);
  if (param == cur_video_quality_param_ && !force) return;
  // Remembered even when adaptation is off and the method stops below. Turning adaptation on later
  // adds 4, so the value differs and the ladder gets its limits.
  cur_video_quality_param_ = param;
  RTC_LOG(LS_INFO) << kTag << kVdc << " UpdateAdaptiveResolutionParam enable_video_quality_mode "
                   << mode << " enable_adapt_bitrate_framerate_resolution " << adapt
                   << " enable_video_320_240_low_resolution " << low_320
                   << " enable_video_min_resolution " << min_res << " cur_video_quality_param_ "
                   << param << " max_framerate " << config_.max_framerate << " max_width "
                   << config_.max_width << " max_height " << config_.max_height << " steam_label "
                   << config_.stream_label;
  if (!adapt || ladder_ == nullptr) return;
  // A negative frame rate becomes 0 before the unsigned conversion; -1 would otherwise turn into
  // about 4.29 billion and the caps of 5 to 15 below would win.
  const uint32_t max_fps = static_cast<uint32_t>(std::max(config_.max_framerate, 0));
  // Modes other than 0, 1 and 2 leave the ladder's current limits as they are.
  if (mode == 1 || mode == 2) {
    ladder_->SetNormalUpFrameRate(std::min(max_fps, 10u));
    ladder_->SetNormalDownFrameRate(std::min(max_fps, 5u));
    ladder_->SetLowestResolution(307200);
  } else if (mode == 0) {
    ladder_->SetNormalUpFrameRate(std::min(max_fps, 15u));
    ladder_->SetNormalDownFrameRate(std::min(max_fps, 10u));
    // The 320 by 240 switch (76800 pixels) takes precedence when both low-resolution switches are
    // on.
    ladder_->SetLowestResolution(low_320 ? 76800 : (min_res ? 172800 : 19200));
  }
}

// Filters a bandwidth report, derives the new bitrate and passes it to the rate control, the
// source proxy and the scaler. Zero bandwidth means suspend, and is kept apart from small values
// throughout.
void VideoDynamicControl::OnBitrateUpdated(const VideoDynamicInfo::Network& net) {
  const uint32_t raw = net.video_avaliable_bandwidth;
  const uint32_t cur = current_bitrate_bps_;
  uint32_t bw = raw;
  // Screen content is lifted to at least 50000 bps, but a report of 0 stays 0 so that the stream
  // can still be suspended.
  if (raw != 0 && config_.content_type == 1) bw = std::max(raw, 50000u);
  const uint32_t d = AbsDiff(cur, bw);
  // Ignores small changes. From 200000 bps, a report of 220000 differs by 10 percent and is
  // dropped, while 223000 gives 11 after integer division and is accepted. Steps of 25000 or more
  // pass whatever the percentage. Starting from 0 takes at least 25000, and a drop to 0 is
  // accepted from any bitrate.
  if (d < 25000) {
    if (cur == 0) return;
    if (bw != 0 && static_cast<uint64_t>(d) * 100 / cur < 11) return;
  }
  const uint32_t background = net.background_lossrate & 0xFF;
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " up_bitrate::ssrc=" << active_ssrc_ << " ,stream_label:"
                      << active_label_ << " ,current_bitrate_bps:" << cur
                      << " ,video_avaliable_bandwidth:" << raw << " ,twcc_lossrate:"
                      << net.twcc_lossrate << " ,twcc_rtt:" << net.twcc_rtt
                      << " ,twcc_bandwidth:" << net.twcc_bandwidth
                      << " ,background_lossrate:" << background;
  // Frame dropping is switched off for screen content at the first accepted report; the flag keeps
  // later reports from repeating the call.
  if (config_.content_type == 1 && frame_dropper_enabled_) {
    frame_dropper_enabled_ = false;
    RTC_LOG(LS_INFO) << kTag << kVdc << " frame_dropper_enabled chane::" << 0 << " stream_label_ "
                     << active_label_;
    media_opt_->EnableFrameDropper(false);
  }
  // Remembers the rate in use when the bandwidth disappears, so that the stream can resume from
  // it.
  if (raw == 0 && cur != 0) {
    bitrate_before_video_close_ = cur;
    RTC_LOG(LS_INFO) << kTag << kVdc << " Bitrate_bps_before_video_close_  " << cur
                     << " stream_label " << active_label_;
  }
  // On resuming, the remembered rate acts as a floor: after a stop at 800000, a report of 300000
  // resumes at 800000, subject to the limits below.
  if (bw != 0 && cur == 0) {
    bw = std::max(bw, bitrate_before_video_close_);
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << "ViEEncoder_BW_CHG: bitrate_bps  " << bw
                        << " stream_label " << active_label_;
  }
  // A report of 0 skips the limits, or the minimum would bring a suspended stream back to life.
  // Otherwise the minimum is applied first and the maximum last, so the maximum wins if the two
  // conflict.
  current_bitrate_bps_ =
      raw == 0 ? 0 : std::min(config_.max_bitrate_bps, std::max(bw, config_.min_bitrate_bps));
  // Rate control receives the value before the limits are applied. With a minimum of 100000 and a
  // report of 60000, it gets 60000 while the published bitrate is 100000.
  media_opt_->SetTargetRates(bw);
  if (current_bitrate_bps_ != cur) {
    source_proxy_->SetTargetBitrate(static_cast<int32_t>(current_bitrate_bps_));
  }
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "   BDA current_bitrate_bps_  " << current_bitrate_bps_
                      << ", stream_label_=" << active_label_;
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "OnBitrateUpdated, bitrate " << bw << " ,congestion loss "
                      << static_cast<int>(static_cast<uint8_t>(net.twcc_lossrate))
                      << " ,background loss " << background << " ,rtt " << net.twcc_rtt;
  // Taken before AdaptDown, which can publish a status and so change the answer; the log condition
  // further down needs the earlier state.
  const bool suspended_before = StatusSuspended();
  // A stream coming back from suspension tries to adapt its resolution to the new bitrate at once.
  // This relies on current_bitrate_bps_ having been updated above.
  if (raw != 0 && suspended_before) AdaptDown(kBandwidth);
  // The floor of 5 also covers a configured frame rate of 0 or -1.
  if (config_.content_type == 1 || config_.screen_rate_flag != 0) {
    source_proxy_->SetMaxFramerate(std::max(config_.max_framerate, 5));
  }
  if ((raw == 0) != suspended_before) {
    RTC_LOG(LS_INFO) << kTag << kVdc << " stream_label:" << active_label_
                     << " ,Video suspend state changed to: "
                     << (raw == 0 ? "suspended" : "not suspended");
  }
  if (quality_scaler_ != nullptr) {
    // The scaler gets the value before the limits, together with the frame rate of the last
    // published status, not one computed from this report.
    quality_scaler_->ReportBitrate(bw);
    quality_scaler_->ReportFPS(last_status_.fps);
  }
}

// Judges by the last published status, not by current_bitrate_bps_. A stream without a published
// status counts as suspended, so its first bandwidth also triggers the downward adaptation.
bool VideoDynamicControl::StatusSuspended() const {
  return last_status_.bitrate == 0 || last_status_.bitrate == kNoStatusBitrate;
}

// Feeds one encoded frame to the overuse detector, the QP limits, the scaler and the rate control,
// in that order. The drop decision is left in dropped_this_frame_ for UpdateStatusAndEvent to
// send.
void VideoDynamicControl::OnFrame(const VideoDynamicInfo::Frame& frame) {
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " up_frame_info::ssrc=" << active_ssrc_
                      << " ,stream_label:" << active_label_ << " ,frame_width:" << frame.frame_width
                      << " ,frame_height:" << frame.frame_height << " ,frame_qp:" << frame.frame_qp
                      << " ,frame_data_length:" << frame.frame_data_length
                      << " ,frame_timestamp:" << frame.frame_timestamp
                      << " ,frame_encode_cost_ms:" << frame.frame_encode_cost_ms
                      << " ,codec_preset_index:" << frame.codec_preset_index;
  const uint32_t w = frame.frame_width;
  const uint32_t h = frame.frame_height;
  if (!frame_size_known_ || w != frame_width_ || h != frame_height_) {
    if (Switches().adapt_resolution_framerate.load()) {
      source_proxy_->SetLastResolution(static_cast<int32_t>(w * h));
    }
    // Multiplies in 64 bits so that large dimensions cannot wrap and spoil the comparison.
    if (static_cast<uint64_t>(w) * h > static_cast<uint64_t>(largest_width_) * largest_height_) {
      largest_width_ = w;
      largest_height_ = h;
    }
    {
      // The lock is for readers on other threads. The comparison above can do without it because
      // these fields are written only from the tasks that run here.
      std::lock_guard<std::mutex> lock(stats_mutex_);
      frame_width_ = w;
      frame_height_ = h;
      frame_size_known_ = true;
    }
    RTC_LOG(LS_INFO) << kTag << kVdc << " frame param change: w*h=" << w << "*" << h
                     << ", high_w= " << largest_width_ << ", high_h=" << largest_height_
                     << ", img_on=" << 0 << ", img_valid= " << 0 << ", ssrc=" << active_ssrc_;
  }
  // Both detector steps are keyed by the frame's time stamp, times in µs.
  const int64_t now_us = clock_->TimeInMicroseconds();
  // The feedback arrives after encoding, so capture and send are reported back to back with the
  // same clock reading. The encode time therefore has to be passed separately to FrameSent, as the
  // two times differ by nothing.
  overuse_->FrameCaptured(static_cast<int32_t>(w), static_cast<int32_t>(h), frame.frame_timestamp,
                          static_cast<uint64_t>(now_us), now_us);
  UpdateFrameQp(static_cast<int64_t>(w) * h);

  last_encode_time_ms_.store(static_cast<int32_t>(frame.frame_encode_cost_ms));
  // The cost is converted from milliseconds, so 12 becomes 12000.
  overuse_->FrameSent(frame.frame_timestamp, now_us,
                      static_cast<int64_t>(frame.frame_encode_cost_ms) * 1000);
  if (quality_scaler_ != nullptr) {
    quality_scaler_->ReportEncodedBits(static_cast<uint64_t>(frame.frame_data_length) * 8,
                                       clock_->TimeInMilliseconds());
    // The ratio is passed on only when the preset changes, which is why last_codec_preset_ is
    // updated after this comparison. Presets other than 1 and 2 restore the full ratio of 1.0.
    if (config_.codec == 2 && frame.codec_preset_index != last_codec_preset_ && ladder_) {
      const float ratio = frame.codec_preset_index == 1   ? 0.85f
                          : frame.codec_preset_index == 2 ? 0.75f
                                                          : 1.0f;
      ladder_->SetFrameRatio(ratio);
    }
    // Checking here lets switch changes take effect with the next frame, without waiting for a new
    // configuration.
    UpdateAdaptiveResolutionParam(false);
    quality_scaler_->ReportQP(frame.frame_qp);
  }
  last_codec_preset_ = frame.codec_preset_index;

  // The frame's size is added before DropFrame is asked, so the decision takes this frame into
  // account.
  media_opt_->UpdateWithEncodedData(frame.frame_data_length, frame.frame_timestamp);
  // DropFrame stands first in the condition and is therefore called for each frame, even when the
  // bypass flag discards its answer.
  const bool drop = media_opt_->DropFrame() && !engine_config_->bypass_bitrate_control.load();
  dropped_this_frame_ = drop ? 1 : 0;
  // Counts at most 45 drops in a row (run lengths 0 to 44 on entry). The next one takes the else
  // branch, which restarts the run at 0 without touching the counters or the scaler. The drop flag
  // above is set independently of this limit.
  if (drop && continue_drop_cnt_ <= 44) {
    // fetch_add returns the old value, hence the + 1. The counters are atomic because GetStats
    // reads them, and resets this one, from another thread.
    const uint32_t count = drop_frame_count_.fetch_add(1) + 1;
    const uint16_t total = static_cast<uint16_t>(total_drop_cnt_.fetch_add(1) + 1);
    ++continue_drop_cnt_;
    if (quality_scaler_ != nullptr) quality_scaler_->ReportDroppedFrame();
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << " Drop Frame:: "
                        << ", max_bitrate_bps: " << config_.max_bitrate_bps
                        << ", min_bitrate_bps: " << config_.min_bitrate_bps
                        << ", current_bitrate_bps: " << current_bitrate_bps_
                        << ", old_bitrte_bps:" << last_status_.bitrate
                        << ", input framerate:" << media_opt_->InputFrameRate()
                        << ", sent framerate:" << media_opt_->SentFrameRate()
                        << ", sent bitrate:" << media_opt_->SentBitrate()
                        << ", encoded_image._length:" << frame.frame_data_length
                        << ", drop_frame_count_: " << count
                        << ", continue_drop_cnt_:" << continue_drop_cnt_
                        << ", total_drop_cnt_: " << total
                        << ", stream_label:" << active_label_;
  } else {
    continue_drop_cnt_ = 0;
  }
}

// The first switch outranks the second: with it on the result is 8, whatever the other says.
int32_t VideoDynamicControl::InitialCameraMinQp() const {
  auto& sw = Switches();
  if (sw.enable_video_zavoda_sccopt.load()) return 8;
  return sw.enable_video_vurava_tlweights.load() == 1 ? 15 : 22;
}

// Sets the starting QP range from content type and switches. It runs at construction and again
// when UpdateFrameQp sees the camera switch change, which discards whatever range the frames had
// led to.
void VideoDynamicControl::ApplyInitialQp() {
  auto& sw = Switches();
  const bool camera_maxqp = sw.enable_video_zavoda_camera_maxqp.load();
  if (config_.content_type != 0) {
    min_qp_ = sw.enable_video_vurava_scc.load() ? 15 : 26;
    max_qp_ = sw.zavoda_screen_maxqp.load() ? 45 : 34;
    // Recorded for screen content too, because UpdateFrameQp compares it for both content types. A
    // stale value would reset the range with each frame.
    remembered_camera_maxqp_ = camera_maxqp ? 1 : 0;
  } else {
    min_qp_ = InitialCameraMinQp();
    if (camera_maxqp) {
      switch (sw.video_camera_maxqp_idx.load()) {
        case 0: max_qp_ = 42; break;
        case 1: max_qp_ = 36; break;
        case 2: max_qp_ = 33; break;
        case 3: max_qp_ = 30; break;
        // An index outside 0 to 3 keeps the maximum that was already in force.
        default: break;
      }
      remembered_camera_maxqp_ = 1;
    } else {
      max_qp_ = 34;
      remembered_camera_maxqp_ = 0;
    }
  }
  network_qp_ = 1;
}

// Adjusts the QP range to network state and frame size. It depends on current_bitrate_bps_, so the
// bandwidth report of the same update has to be handled first.
void VideoDynamicControl::UpdateFrameQp(int64_t area) {
  auto& sw = Switches();
  const uint8_t camera_maxqp = sw.enable_video_zavoda_camera_maxqp.load() ? 1 : 0;
  if (camera_maxqp != remembered_camera_maxqp_) ApplyInitialQp();
  // Set when loss and the downlink value are low and the bitrate exceeds 70 percent of the
  // maximum: with a maximum of 1000000, 750000 qualifies and 650000 does not.
  fast_qp_flag_ = (engine_config_->downlink_loss_rate.load() <= 9 &&
                   engine_config_->downlink_value.load() <= 600 &&
                   static_cast<double>(current_bitrate_bps_) >
                       0.7 * static_cast<double>(config_.max_bitrate_bps))
                      ? 1
                      : 0;
  const bool network_ok = engine_config_->network_ok.load();
  // The maximum moves with the network only where no switch has fixed it. It falls from 45 to 34
  // in good conditions and returns to 45 in bad ones; the tests on the present value leave
  // settings such as 36 or 42 alone.
  if ((config_.content_type == 0 && camera_maxqp == 0) ||
      (config_.content_type == 1 && !sw.zavoda_screen_maxqp.load())) {
    if (network_ok && fast_qp_flag_ && max_qp_ == 45) {
      max_qp_ = 34;
    } else if ((!network_ok || !fast_qp_flag_) && max_qp_ <= 35) {
      max_qp_ = 45;
    }
  }
  if (config_.content_type == 0) {
    // Small camera pictures get a minimum QP of 15 at most. At 320 by 180 (57600 pixels) a minimum
    // of 22 becomes 15, while 8 stays; above 76800 pixels the switch-based value returns.
    if (area > 76800) {
      min_qp_ = InitialCameraMinQp();
    } else if (min_qp_ >= 16) {
      min_qp_ = 15;
    }
  }
  network_qp_ = network_ok ? 1 : 0;
}

// Uses the frame rate of the last published status, so a change in frame rate affects the layer
// count one status later: 10 fps keeps three layers, 9 gives two. Camera content has three.
uint8_t VideoDynamicControl::GetSvcLayerNum() const {
  uint8_t layers = 3;
  if (config_.content_type == 1 && Switches().enable_adaptive_num_temp_layer.load()) {
    layers = last_status_.fps > 9 ? 3 : 2;
  }
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " GetSvcLayerNum::svc_layers=" << static_cast<int>(layers);
  return layers;
}

// The optional callback overrides the engine flag here, but it affects only how often logs are
// written. QP and status decisions read the engine flag directly.
bool VideoDynamicControl::NetworkOkForLogs() const {
  if (is_network_ok_) return is_network_ok_();
  return engine_config_->network_ok.load();
}

// Picks the scale whose area is nearest to the target, walking down 3/4, 1/2, 3/8, 1/4 and so on.
// For 1280 by 720 and a target of 300000, 3/4 gives 518400 (218400 away) and 1/2 gives 230400
// (69600 away), so the result is 640 by 360. A picture already at or below the target keeps its
// full scale.
VideoDynamicControl::Size VideoDynamicControl::convert_pixel(int32_t target, int32_t max_pixels) {
  const int64_t W = config_.max_width;
  const int64_t H = config_.max_height;
  // The area as a signed 32-bit value, as the table's sizes allow.
  const int32_t A = static_cast<int32_t>(config_.max_width * config_.max_height);
  int64_t num = 1;
  int64_t den = 1;
  if (A > target) {
    // Full size competes only if it fits max_pixels; otherwise the huge starting distance lets the
    // first candidate that fits take over.
    int64_t best_dist = A <= max_pixels ? std::llabs(static_cast<int64_t>(A) - target) : INT32_MAX;
    int64_t n = 1;
    int64_t d = 1;
    // Bounded for any target: by then every candidate is 0 pixels.
    while (d < (int64_t{1} << 30)) {
      // Alternates between factors 3/4 and 2/3. The second is used only when n divides by 3 and d
      // by 2, so both divisions are exact and the fraction stays small.
      if (d % 2 == 1 || n % 3 != 0) {
        n *= 3;
        d *= 4;
      } else {
        n /= 3;
        d /= 2;
      }
      const int64_t scaled = n * n * A / (d * d);
      const int64_t dist = std::llabs(static_cast<int64_t>(target) - scaled);
      if (scaled <= max_pixels && dist < best_dist) {
        num = n;
        den = d;
        best_dist = dist;
      }
      // Stops at the first area at or below the target, since further steps would only move away
      // from it. The test comes after the comparison, so that candidate can still win.
      if (scaled <= target) break;
    }
  }
  // Rounds odd dimensions up to even: 1279 becomes 1280.
  const int64_t even_w = (W + 1) & ~int64_t{1};
  const int64_t even_h = (H + 1) & ~int64_t{1};
  // Dividing before multiplying makes the result a multiple of num. A width of 1366 at 3/8 gives
  // 170 * 3 = 510, not the 512 of the reverse order.
  Size size{static_cast<int32_t>(even_w / den * num), static_cast<int32_t>(even_h / den * num)};
  if (size.width != last_status_.width || size.height != last_status_.height) {
    RTC_LOG(LS_INFO) << kTag << kVdc << "convert_pixel:: in_w*h:" << even_w << "*" << even_h
                     << ", out_w*h:" << size.width << "*" << size.height
                     << ", old_w*h:" << last_status_.width << "*" << last_status_.height
                     << ", old_br:" << last_status_.bitrate << ", br:" << current_bitrate_bps_
                     << ", tar_pixl:" << target << ", max_pixl:" << max_pixels
                     << ", ssrc:" << active_ssrc_;
  }
  return size;
}

// Builds a full status and an event from the current state. The status goes out first, because in
// bypass mode ReportStatus clears the drop flag that the event then reads.
void VideoDynamicControl::UpdateStatusAndEvent(bool force) {
  // The ssrc is filled in when the first configuration is applied; until then nothing is
  // published.
  if (active_ssrc_ == 0) return;
  const int64_t now = clock_->TimeInMilliseconds();
  const int32_t max_pixels = static_cast<int32_t>(config_.max_pixels);
  const VideoSourceProxy::SourceInfo info = source_proxy_->GetSourceInfo();
  int32_t target = std::min(info.target_pixel_count, max_pixels);
  // A target of 0 stands for no restriction, so the configured maximum is used.
  if (target == 0) target = max_pixels;
  // Starts from the last status so that fields not set below carry over, notably remove_ns, which
  // comes from OnVbcm_w.
  UpdateStatusResult status = last_status_;
  const Size size = convert_pixel(target, max_pixels);
  status.width = static_cast<uint16_t>(size.width);
  status.height = static_cast<uint16_t>(size.height);
  status.ssrc = active_ssrc_;
  status.bitrate = current_bitrate_bps_;
  status.fps = static_cast<uint16_t>(info.max_framerate_fps);
  status.max_qp = static_cast<uint8_t>(max_qp_);
  status.min_qp = static_cast<uint8_t>(min_qp_);
  status.same_min_max_qp_svc = network_qp_;
  status.svc_layers = GetSvcLayerNum();
  auto& sw = Switches();
  if (config_.content_type == 0 && sw.enable_video_zavoda_camera_maxqp.load()) {
    status.fast_qp = sw.video_camera_maxqp_option.load() ? 1 : 0;
  } else if (engine_config_->network_ok.load()) {
    // The published value is the inverse of the flag: good conditions send 0.
    status.fast_qp = fast_qp_flag_ ? 0 : 1;
  } else {
    status.fast_qp = 1;
  }
  ReportStatus(status, now, force);

  event_.ssrc = active_ssrc_;
  event_.key = 0;
  // Requests periodic key frames until the deadline. With an interval of 2000 ms, one is due at
  // the first update more than 2000 ms after the last. The timing depends on updates arriving, as
  // no timer runs here. A negative interval becomes a huge unsigned number and yields none.
  if (now <= gop_deadline_ms_ &&
      static_cast<uint64_t>(now - last_periodic_key_ms_) > static_cast<uint64_t>(gop_interval_ms_)) {
    event_.key = 1;
    last_periodic_key_ms_ = now;
  }
  event_.ltr_value = 0;
  event_.drop = dropped_this_frame_;
  // Cleared once copied, so that one dropped frame is not reported again by an update without a
  // frame.
  dropped_this_frame_ = 0;
  ReportEvent(now);
}

// Publishes a status if it is forced or differs from the last one. The status is taken by value
// because bypass mode rewrites it.
void VideoDynamicControl::ReportStatus(UpdateStatusResult status, int64_t now, bool force) {
  if (engine_config_->bypass_bitrate_control.load()) {
    dropped_this_frame_ = 0;
    // Bypass sends the configured maximum in place of the computed bitrate, but a suspended stream
    // keeps its 0.
    status.bitrate = status.bitrate < 1 ? 0 : config_.max_bitrate_bps;
    status.fps = static_cast<uint16_t>(config_.max_framerate);
    status.width = static_cast<uint16_t>(config_.max_width);
    status.height = static_cast<uint16_t>(config_.max_height);
    status.svc_layers = 1;
    status.remove_ns = 0;
    status.fast_qp = 0;
  }
  // Returns before last_status_ is written, so a status that nobody received does not count as
  // published.
  if (observer_ == nullptr) return;
  if (!force) {
    // While the stream stays suspended, changes in the other fields are held back too.
    if (last_status_.bitrate == 0 && status.bitrate == 0) return;
    if (SameStatus(status, last_status_)) return;
  }
  // Saved before the overwrite, because the log condition below compares old and new.
  const uint32_t prev_bitrate = last_status_.bitrate;
  const uint16_t prev_w = last_status_.width;
  const uint16_t prev_h = last_status_.height;
  {
    // The lock ends before the observer is called, so the observer can call GetStats or
    // last_status without deadlocking, and it sees the new status there.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    last_status_ = status;
  }
  // The observer gets a separate copy, so nothing it does to the argument alters the stored
  // status.
  UpdateStatusResult published = status;
  observer_->OnVideoStatusStrategy(published.ssrc, published);
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << source_proxy_->Describe();
  const int64_t interval = NetworkOkForLogs() ? 3000 : 1000;
  // Logs are limited to one per 3 seconds, or one per second on a bad network. A change of size or
  // a bitrate rising from 0 is logged at once.
  if (now - last_status_log_ms_ <= interval && status.width == prev_w && status.height == prev_h &&
      (prev_bitrate != 0 || status.bitrate == 0)) {
    return;
  }
  RTC_LOG(LS_INFO) << kTag << kVdc << "up_status ssrc:" << status.ssrc << ", br:" << status.bitrate
                   << ", old_br:" << prev_bitrate << ", fps:" << status.fps << ", w:" << status.width
                   << ", h:" << status.height << ", max_qp:" << static_cast<int>(status.max_qp)
                   << ", min_qp:" << static_cast<int>(status.min_qp)
                   << ", same_min_max_qp_svc:" << static_cast<int>(status.same_min_max_qp_svc)
                   << ", svc_layers:" << static_cast<int>(status.svc_layers)
                   << " ,remove_ns:" << static_cast<int>(status.remove_ns)
                   << ", fast_qp:" << static_cast<int>(status.fast_qp)
                   << ", enc_param:: max_br:" << config_.max_bitrate_bps
                   << ", min_br:" << config_.min_bitrate_bps << ", max_fps:" << config_.max_framerate
                   << ", max_w:" << config_.max_width << ", max_h:" << config_.max_height
                   << ", max_pix:" << config_.max_pixels << ", intv_ms:" << now - last_status_log_ms_;
  last_status_log_ms_ = now;
}

// Sends event_ as it stands. Callers fill in ssrc, key, drop and ltr_value beforehand, since the
// contents remain from the previous event.
void VideoDynamicControl::ReportEvent(int64_t now) {
  if (engine_config_->bypass_bitrate_control.load()) event_.drop = 0;
  if (observer_ == nullptr) return;
  // An event that asks for nothing is not delivered.
  if (event_.key == 0 && event_.drop == 0 && event_.ltr_value == 0) return;
  // This condition limits logging alone; a nonzero value below the marker is still delivered.
  if (event_.ltr_value == 0 || event_.ltr_value >= kLtrMarker) {
    const int64_t interval = NetworkOkForLogs() ? 1500 : 500;
    if (now - last_event_log_ms_ > interval) {
      const bool ltr = (event_.ltr_value & kLtrMask) == kLtrMarker;
      RTC_LOG(LS_INFO) << kTag << kVdc << "up_event ssrc:" << event_.ssrc
                       << ", key:" << static_cast<int>(event_.key) << ", ltr:" << (ltr ? "true" : "false")
                       << ", drop:" << static_cast<int>(event_.drop)
                       << ", max_br: " << config_.max_bitrate_bps
                       << ", min_br: " << config_.min_bitrate_bps
                       << ", cur_br: " << current_bitrate_bps_ << ", old_br:" << last_status_.bitrate
                       << ", in_fps:" << media_opt_->InputFrameRate()
                       << ", snt_fps:" << media_opt_->SentFrameRate()
                       << ", snt_br:" << media_opt_->SentBitrate()
                       << ", drp_cnt: " << drop_frame_count_.load()
                       << ", cont_drp_cnt:" << continue_drop_cnt_
                       << ", all_drp_cnt: " << total_drop_cnt_.load() << ", br:" << last_status_.bitrate
                       << ", fps:" << last_status_.fps << ", w:" << last_status_.width
                       << ", h:" << last_status_.height << ", intv_ms:" << now - last_event_log_ms_;
      last_event_log_ms_ = now;
    }
  }
  UpdateEventResult copy = event_;
  observer_->OnVideoEventStrategy(copy.ssrc, copy);
}

// A request that is not forced first consults the subscription list, and the observer is told if
// pushing starts. That callback carries the requested ssrc, while the key frame event carries the
// active one.
void VideoDynamicControl::OnIntraFrameRequest_w(uint32_t ssrc, bool forced) {
  if (subscription_list_ != nullptr && !forced &&
      subscription_list_->StartPushingByFir(active_label_) && observer_ != nullptr) {
    observer_->OnTriggerBWStragtegy(ssrc);
  }
  // A suspended stream sends no key frame. The marker for nothing published passes this test, so a
  // request before the first status is still forwarded.
  if (last_status_.bitrate == 0) return;
  event_.ssrc = active_ssrc_;
  event_.drop = 0;
  event_.key = 1;
  event_.ltr_value = 0;
  ReportEvent(clock_->TimeInMilliseconds());
}

// Passes the reference value on unchanged, under the ssrc of the request. Values below the marker
// do not consult the subscription list, and a value of 0 leaves an empty event that ReportEvent
// discards.
void VideoDynamicControl::OnRpsi_w(uint32_t ssrc, uint64_t value) {
  if (value >= kLtrMarker && subscription_list_ != nullptr &&
      subscription_list_->StartPushingByFir(active_label_) && observer_ != nullptr) {
    observer_->OnTriggerBWStragtegy(ssrc);
  }
  if (last_status_.bitrate == 0) return;
  event_.ssrc = ssrc;
  event_.drop = 0;
  event_.key = 0;
  event_.ltr_value = value;
  ReportEvent(clock_->TimeInMilliseconds());
}

// Republishes the last status with the new remove_ns. Publishing is forced, so a repeated request
// reaches the observer although nothing has changed.
void VideoDynamicControl::OnVbcm_w(uint32_t ssrc, uint8_t value) {
  UpdateStatusResult status = last_status_;
  status.remove_ns = value;
  RTC_LOG(LS_INFO) << kTag << "OnReceivedVBCM---ssrc=" << ssrc << " ,req_stand_stream"
                   << static_cast<int>(value) << " ,stream_label_=" << active_label_;
  if (last_status_.bitrate == kNoStatusBitrate) {
    // Nothing was published yet: the first status carries the value rather
    // than an empty record with no bitrate.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    last_status_.remove_ns = value;
    return;
  }
  ReportStatus(status, clock_->TimeInMilliseconds(), true);
}

// Opens a window for periodic key frames that ends duration_ms from now; a new call replaces the
// previous window.
void VideoDynamicControl::SetGopInfo_w(uint64_t duration_ms, int interval_ms) {
  RTC_LOG(LS_INFO) << kTag << kVdc << " SetGopInfo.--ssrc = " << config_.ssrc
                   << " ,steam_label=" << config_.stream_label << " ,duration=" << duration_ms
                   << " ,interval=" << interval_ms;
  gop_deadline_ms_ = clock_->TimeInMilliseconds() + static_cast<int64_t>(duration_ms);
  gop_interval_ms_ = interval_ms;
  // With 0 as the last time, the elapsed time equals the whole clock reading, so the update below
  // normally sends the first key frame straight away.
  last_periodic_key_ms_ = 0;
  UpdateStatusAndEvent(false);
}

// Runs on the caller's thread, not on the queue, so it takes a short locked snapshot and reads the
// rest from atomics and the rate control. Reading has side effects: encode time and drop count
// restart, so two pollers would split the figures between them.
VideoDynamicStats VideoDynamicControl::GetStats() {
  VideoDynamicStats stats;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    stats.bitrate_bps = last_status_.bitrate;
    stats.width = last_status_.width;
    stats.height = last_status_.height;
    stats.fps = last_status_.fps;
    stats.available = last_status_.bitrate != 0;
    // Until a frame has arrived under the current configuration, the actual size keeps its
    // default.
    if (frame_size_known_) {
      stats.actual_width = static_cast<uint16_t>(frame_width_);
      stats.actual_height = static_cast<uint16_t>(frame_height_);
    }
    label = stats_label_;
  }
  stats.input_framerate = static_cast<uint16_t>(media_opt_->InputFrameRate());
  stats.sent_framerate = static_cast<uint16_t>(media_opt_->SentFrameRate());
  // Taking the value resets it, so a poll with no new frame or metrics since the last one reports
  // 0.
  stats.encode_time_ms = static_cast<uint32_t>(last_encode_time_ms_.exchange(0));
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << " GetStats: stream_label:" << label
                      << " input framerate:" << stats.input_framerate
                      << ", sent framerate:" << stats.sent_framerate
                      << ", sent bitrate:" << media_opt_->SentBitrate()
                      << ", drop_frame_count_:" << drop_frame_count_.load()
                      << ", total_drop_cnt_:" << total_drop_cnt_.load()
                      << ", bitrate_bps:" << stats.bitrate_bps << ", width:" << stats.width
                      << ", height:" << stats.height << ", actual_width:" << stats.actual_width
                      << ", actual_height:" << stats.actual_height << ", fps:" << stats.fps;
  drop_frame_count_.exchange(0);
  return stats;
}

// Returns a copy made under the lock, which the caller can keep while new statuses are published.
UpdateStatusResult VideoDynamicControl::last_status() const {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  return last_status_;
}

// Overwrites the same encode time that OnFrame stores, so GetStats reports whichever came last.
// Both fields are atomics and need no lock.
void VideoDynamicControl::OnEncodeMetrics(int encode_time_ms, const CpuOveruseMetrics& metrics) {
  last_encode_time_ms_.store(encode_time_ms);
  last_encode_usage_percent_.store(metrics.encode_usage_percent);
}

// Lowers resolution or frame rate to suit the current bitrate, publishes the result and then gives
// the overuse detector a matching frame rate.
void VideoDynamicControl::AdaptDown(int32_t reason) {
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "AdaptDown::" << reason
                      << " ,stream_label_=" << active_label_;
  if (reason != kQuality && reason != kBandwidth) return;
  if (config_.max_pixels > 2764800 || !Switches().adapt_resolution_framerate.load() ||
      current_bitrate_bps_ == last_adapt_bitrate_bps_) {
    return;
  }
  // Recorded before the attempt, so a failed one is not repeated until the bitrate changes.
  // AdaptUp shares the value: one bitrate allows a single adaptation in either direction.
  last_adapt_bitrate_bps_ = current_bitrate_bps_;
  if (!source_proxy_->AdaptResolutionAndFramerate(VideoSourceProxy::kDown, current_bitrate_bps_)) {
    return;
  }
  UpdateStatusAndEvent(false);
  if (ladder_ == nullptr) return;
  // The ladder receives addresses of local copies, so this second query, made to find the
  // detector's frame rate, cannot alter the proxy's own record.
  int32_t last = source_proxy_->last_resolution();
  int64_t last_down = source_proxy_->last_down_time_ms();
  const int32_t resolution =
      ladder_->DownResolution(current_bitrate_bps_, clock_->TimeInMilliseconds(), &last, &last_down);
  if (resolution == AdaptiveResolutionAndFramerate::kNoChange) return;
  // Bits per second divided by bits per frame gives the affordable rate: 600000 at 40000 per frame
  // would be 15.
  const uint32_t fps =
      current_bitrate_bps_ / AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(resolution);
  // A configured rate of -1 means no own limit; used directly, it would win the minimum and set
  // the detector to -1.
  const int32_t cap = config_.max_framerate == -1 ? source_proxy_->max_framerate() : config_.max_framerate;
  overuse_->SetTargetFramerate(static_cast<int32_t>(std::min<int64_t>(fps, cap)));
}

// Raises quality for camera content. Bandwidth as the reason takes the interpolated ladder,
// quality takes the single-step one, and another reason merely records the bitrate. As in
// AdaptDown, the status is published before the detector's rate is worked out.
void VideoDynamicControl::AdaptUp(int32_t reason) {
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "AdaptUp::" << reason << " ,stream_label_=" << active_label_;
  if (config_.content_type != 0 || !Switches().adapt_resolution_framerate.load() ||
      current_bitrate_bps_ == last_adapt_bitrate_bps_) {
    return;
  }
  last_adapt_bitrate_bps_ = current_bitrate_bps_;
  const int64_t max_fps = config_.max_framerate;
  if (reason == kBandwidth) {
    if (!source_proxy_->AdaptResolutionAndFramerate(VideoSourceProxy::kInterpolatedUp,
                                                    current_bitrate_bps_)) {
      return;
    }
    UpdateStatusAndEvent(false);
    if (ladder_ == nullptr) return;
    int32_t last = source_proxy_->last_resolution();
    int64_t last_down = source_proxy_->last_down_time_ms();
    int32_t resolution = ladder_->InterpolatedUpResolution(
        current_bitrate_bps_, clock_->TimeInMilliseconds(), &last, &last_down);
    if (resolution == AdaptiveResolutionAndFramerate::kNoChange) return;
    // Limits the resolution before the cost lookup, so the frame rate is computed for a size that
    // can really be sent.
    resolution = std::min(resolution, source_proxy_->max_pixel_count());
    if (Switches().enable_push_3stream_.load()) {
      resolution = std::min(resolution, static_cast<int32_t>(config_.max_pixels));
    }
    const uint32_t per_frame = AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(resolution);
    overuse_->SetTargetFramerate(
        static_cast<int32_t>(std::min<int64_t>(current_bitrate_bps_ / per_frame, max_fps)));
  } else if (reason == kQuality) {
    if (!source_proxy_->AdaptResolutionAndFramerate(VideoSourceProxy::kStepUp, current_bitrate_bps_)) {
      return;
    }
    UpdateStatusAndEvent(false);
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << " adaptUp rease 4";
    if (ladder_ == nullptr) return;
    int32_t last = source_proxy_->last_resolution();
    int64_t last_down = source_proxy_->last_down_time_ms();
    const int32_t resolution = ladder_->StepUpResolution(
        current_bitrate_bps_, clock_->TimeInMilliseconds(), &last, &last_down);
    if (resolution == AdaptiveResolutionAndFramerate::kNoChange) return;
    // Uses the cost table belonging to the step ladder, not the one used by the bandwidth branch,
    // and again limits the resolution first.
    const uint32_t per_frame = AdaptiveResolutionAndFramerate::StepBitratePerFrame(
        std::min(resolution, static_cast<int32_t>(config_.max_pixels)));
    const int64_t fps = std::min<int64_t>(current_bitrate_bps_ / per_frame, max_fps);
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << " adaptUp rease requested_framerate \t" << fps
                        << "\t current_bitrate_bps_ \t " << current_bitrate_bps_;
    overuse_->SetTargetFramerate(static_cast<int32_t>(fps));
  }
}

}  // namespace webrtc_qos
