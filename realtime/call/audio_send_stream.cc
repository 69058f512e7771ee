/*
 * Sends one audio stream through an RTP module and reports its statistics. The constructor
 * configures the module with sending off, Start turns it on, and SendAudioData passes frames in;
 * the module reports counters back through the callbacks, which store them under stats_lock_ for
 * GetStats. Alongside, AudioUplinkDelayStats matches each frame's capture time with the time its
 * packet was sent, keyed by RTP time stamp, and summarises the delays about once a second under
 * its own lock.
 */
#include "realtime/call/audio_send_stream.h"

#include <atomic>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/send_stream_extensions.h"
#include "realtime/dynamic_control/audio_dynamic_control.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc_qos {

namespace {

// Atomic because it can be set while a stream is reading it in GetStats. Null means no query, and
// the default record delay is used.
std::atomic<AudioRecordDelayQuery> g_record_delay_query{nullptr};

webrtc::Clock* ClockOrReal(webrtc::Clock* clock) {
  return clock ? clock : webrtc::Clock::GetRealTimeClock();
}

}  // namespace

void SetAudioRecordDelayQuery(AudioRecordDelayQuery query) { g_record_delay_query.store(query); }

AudioUplinkDelayStats& AudioUplinkDelayStats::Instance() {
  // Created once, on first use, and never deleted, so the pointer registered as observer stays
  // valid until the process ends.
  static AudioUplinkDelayStats* const instance = [] {
    auto* stats = new AudioUplinkDelayStats(nullptr);
    SetAudioUplinkDelayObserver(stats);
    return stats;
  }();
  return *instance;
}

AudioUplinkDelayStats::AudioUplinkDelayStats(webrtc::Clock* clock) : clock_(ClockOrReal(clock)) {}

AudioUplinkDelayStats::~AudioUplinkDelayStats() = default;

void AudioUplinkDelayStats::SetClock(webrtc::Clock* clock) {
  std::lock_guard<std::mutex> lock(lock_);
  clock_ = ClockOrReal(clock);
}

void AudioUplinkDelayStats::AddFrame(uint32_t rtp_timestamp, uint32_t capture_time_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  // A repeated time stamp overwrites the earlier capture time.
  frames_[rtp_timestamp] = capture_time_ms;
}

void AudioUplinkDelayStats::RemoveFrame(uint32_t rtp_timestamp) {
  std::lock_guard<std::mutex> lock(lock_);
  frames_.erase(rtp_timestamp);
}

void AudioUplinkDelayStats::RemapTimestamp(uint32_t offset, uint32_t rtp_timestamp) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = frames_.find(rtp_timestamp);
  if (it == frames_.end()) return;
  const uint32_t capture = it->second;
  frames_.erase(it);
  // The sum wraps modulo 2^32 as RTP time stamps do. With offset 1000, a frame stored under 960
  // moves to 1960, the key OnPacketSent must then be called with.
  frames_[offset + rtp_timestamp] = capture;
}

// Closes the entry of a sent frame and, once a second has passed, turns the collected delays into
// the figures GetStats returns. Packets with an unknown time stamp are ignored and do not advance
// the window.
void AudioUplinkDelayStats::OnPacketSent(uint32_t rtp_timestamp, int64_t send_time_ms,
                                         uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t now = clock_->TimeInMilliseconds();
  auto it = frames_.find(rtp_timestamp);
  if (it == frames_.end()) return;
  // Both times are cut to 32 bits and subtracted modulo 2^32, so a wrap between them does no harm:
  // capture 4294967290 and send 4294967300 (cut to 4) give 10.
  delays_.push_back(static_cast<int32_t>(static_cast<uint32_t>(send_time_ms) - it->second));
  // Erasing on the first match means further packets with the same time stamp add no second delay.
  frames_.erase(it);
  if (now - last_compute_time_ms_ < 1000) return;
  // Zero marks that no window has begun. The first pass then just sets the start time and drops
  // its delays, so figures first appear a window later.
  if (last_compute_time_ms_ != 0) {
    ssrc_ = ssrc;
    min_ms_ = -1;
    max_ms_ = 0;
    int64_t sum = 0;
    for (int32_t delay : delays_) {
      // -1 stands for no minimum yet. Delays of 20, 30 and 40 give minimum 20, maximum 40 and
      // average 30.
      if (min_ms_ == -1 || delay < min_ms_) min_ms_ = delay;
      if (delay > max_ms_) max_ms_ = delay;
      sum += delay;
    }
    avg_ms_ = delays_.empty() ? 0 : static_cast<int32_t>(sum / static_cast<int64_t>(delays_.size()));
    if (now - last_summary_time_ms_ >= 5000) {
      last_summary_time_ms_ = now;
      // Frames never reported as sent would otherwise pile up. The clear also drops frames still
      // waiting, whose packets are then ignored as unknown.
      if (frames_.size() >= 3) frames_.clear();
    }
  }
  delays_.clear();
  last_compute_time_ms_ = now;
}

// Returns the last finished window without computing anything, so the figures stay the same while
// no packets go out.
void AudioUplinkDelayStats::GetStats(uint32_t* ssrc, int32_t* max_ms, int32_t* min_ms,
                                     int32_t* avg_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  *ssrc = ssrc_;
  *max_ms = max_ms_;
  *min_ms = min_ms_;
  *avg_ms = avg_ms_;
}

void AudioUplinkDelayStats::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  ssrc_ = 0;
  max_ms_ = avg_ms_ = 0;
  min_ms_ = -1;
  // Zero makes the next sent frame open a new window, as after construction.
  last_compute_time_ms_ = last_summary_time_ms_ = 0;
  frames_.clear();
  delays_.clear();
}

size_t AudioUplinkDelayStats::FrameCountForTesting() {
  std::lock_guard<std::mutex> lock(lock_);
  return frames_.size();
}

// Builds the module and hooks it to the transport, which may be null; the stream then runs without
// pacer, feedback observer and router. start_time_ms_ is read from clock_, so clock_ must be
// declared before it in the class.
AudioSendStream::AudioSendStream(const SendStreamConfig& config, AudioUplinkDelayStats* uplink)
    : config_(config),
      engine_config_(config.engine_config),
      clock_(ClockOrReal(config.clock)),
      uplink_(uplink ? uplink : &AudioUplinkDelayStats::Instance()),
      transport_(static_cast<RtpTransportControllerSendInterface*>(config.transport_controller)),
      start_time_ms_(clock_->TimeInMilliseconds()) {
  RtpRtcp::Configuration module_config;
  module_config.audio = true;
  module_config.receiver_only = false;
  module_config.clock = clock_;
  module_config.outgoing_transport = config_.transport;
  if (transport_) {
    module_config.transport_feedback_observer = transport_->transport_feedback_observer();
    module_config.paced_sender = transport_->packet_sender();
    module_config.transport_sequence_number_allocator = transport_->packet_router();
    if (SendSideCongestionController* cc = transport_->send_side_cc()) {
      module_config.retransmission_rate_limiter = cc->RetransmissionLimiter();
    }
  }
  // Makes the module call OnPacketTypeCounters on this object, which therefore has to outlive the
  // module.
  module_config.rtcp_packet_type_counter_observer = this;
  module_config.qos_mode = static_cast<int32_t>(config_.qos_mode);
  module_config.engine_config = engine_config_;
  module_config.notify_callback = config_.notify_callback;
  module_config.track_label = config_.track_id;
  rtp_rtcp_module_ = RtpRtcp::CreateRtpRtcp(module_config);

  RtpRtcp* module = rtp_rtcp_module_.get();
  // Nothing may go out until the SSRC, payload and extensions are set; Start lifts both switches.
  module->SetSendingStatus(false);
  module->SetSendingMediaStatus(false);
  module->SetRTCPStatus(RtcpMode::kCompound);
  module->SetSSRC(config_.ssrc);
  module->SetCNAME(config_.cname.c_str());
  const auto payload_type = static_cast<int8_t>(config_.audio_payload_type);
  module->RegisterRtcpPayloadFrequency(payload_type,
                                       static_cast<int>(config_.audio_sampling_frequency));
  AudioCodecRecord codec;
  codec.payload_type = payload_type;
  codec.name = config_.audio_payload_name;
  codec.frequency = config_.audio_sampling_frequency;
  codec.channels = config_.audio_channels;
  // A refusal is logged and construction goes on, so the caller gets no error from here.
  if (module->RegisterSendPayload(codec) != 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> audio payload refused: pt:" << int{payload_type}
                      << " name:" << codec.name << " ssrc:" << config_.ssrc;
  }
  module->RegisterSendChannelRtpStatisticsCallback(this);
  RegisterSendStreamExtensions(module, config_.rtp_extensions, config_.ssrc);
  // Comes after the module is configured, so the router never sees it without its SSRC and
  // payload. The destructor undoes this.
  if (transport_) transport_->packet_router()->AddSendRtpModule(module);

  AudioDynamicControl::Config adc;
  adc.ssrc = config_.ssrc;
  adc.track_label = config_.track_id;
  adc.def_brt = config_.audio_default_bitrate_bps;
  adc.smpl_rt = config_.audio_sampling_frequency;
  adc.chnl_cnt = config_.audio_channels;
  adc.cfg_eng_mode =
      engine_config_ ? static_cast<uint32_t>(static_cast<int32_t>(engine_config_->engine_mode))
                     : 0;
  audio_dynamic_control_ = std::make_unique<AudioDynamicControl>(adc, engine_config_);
  // Read back from the control object instead of the config, so the congestion controller gets the
  // mode the control settled on.
  const uint32_t engine_mode = audio_dynamic_control_->GetEngineMode();
  if (transport_) {
    if (SendSideCongestionController* cc = transport_->send_side_cc()) {
      cc->SetEngineMode(static_cast<int32_t>(engine_mode));
    }
  }
}

AudioSendStream::~AudioSendStream() {
  // The router was given a plain pointer, so the module must be taken out before it is destroyed
  // below.
  if (transport_) transport_->packet_router()->RemoveSendRtpModule(rtp_rtcp_module_.get());
  audio_dynamic_control_.reset();
  rtp_rtcp_module_.reset();
}

void AudioSendStream::Start() {
  rtp_rtcp_module_->SetSendingStatus(true);
  rtp_rtcp_module_->SetSendingMediaStatus(true);
}

bool AudioSendStream::SendAudioData(const AudioFrameRecord& frame) {
  rtp_rtcp_module_->SetAudioRankingLevel(frame.audio_level, frame.audio_level_value);
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    // -1 means no frame since the last reset. Levels 40, 25 and 30 leave 25 as the minimum.
    if (stats_.min_audio_level == -1 || stats_.min_audio_level > frame.audio_level) {
      stats_.min_audio_level = frame.audio_level;
    }
    if (frame.extra_value > stats_.max_frame_value) {
      stats_.max_frame_value = static_cast<uint32_t>(frame.extra_value);
    }
  }
  const int64_t capture_ms = frame.capture_time_us / 1000;
  // Recorded before the module sees the frame: the module re-keys it to the
  // time stamp its packets carry and may send them before it returns.
  const bool recorded = frame.data != nullptr && frame.size != 0;
  if (recorded) uplink_->AddFrame(frame.rtp_timestamp, static_cast<uint32_t>(capture_ms));
  const bool sent = rtp_rtcp_module_->SendOutgoingData(
      frame.frame_type, frame.payload_type, frame.rtp_timestamp, capture_ms, frame.data,
      frame.size, nullptr, nullptr, nullptr);
  // A frame the module refused will not be reported as sent, so its entry is withdrawn here
  // instead of waiting for the periodic clear.
  if (recorded && !sent) uplink_->RemoveFrame(frame.rtp_timestamp);
  return sent;
}

void AudioSendStream::OnFirstFrameSent(int64_t time_ms) {
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    // Zero means no frame has been sent yet; later calls stop here, so the log line and the
    // callback come once.
    if (first_frame_time_ms_ != 0) return;
    first_frame_time_ms_ = time_ms;
  }
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] is_first frame audio send " << time_ms << " ssrc "
                   << config_.ssrc;
  if (config_.stats_event_callback) {
    // Called after the lock is released, so the receiver may call GetStats without a deadlock. The
    // time is relative to construction: started at 5000 and sent at 5120 gives 120.
    config_.stats_event_callback->OnFirstAudioFrameSent(time_ms - start_time_ms_, config_.ssrc);
  }
}

void AudioSendStream::OnPacketTypeCounters(uint32_t /*ssrc*/,
                                           const RtcpPacketTypeCounter& counter) {
  // Counters without NACKs are dropped, since the NACK count is the one value GetStats reads from
  // them.
  if (counter.nack_packets == 0) return;
  std::lock_guard<std::mutex> lock(stats_lock_);
  rtcp_counter_ = counter;
}

void AudioSendStream::DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) {
  int64_t first_packet = 0;
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    // Stored on every update, before the early return, because GetStats needs the latest totals
    // and not just the first.
    counters_ = counters;
    if (first_packet_time_ms_ != 0) return;
    first_packet_time_ms_ = first_packet = counters.first_packet_time_ms;
  }
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] is_first packet audio send " << first_packet
                   << " start_ms_=" << start_time_ms_ << " ssrc " << ssrc;
  if (config_.stats_event_callback) {
    config_.stats_event_callback->OnFirstAudioPacketSent(first_packet - start_time_ms_, ssrc);
  }
}

// Collects the module's bitrates, the uplink delays and the engine's delay before taking
// stats_lock_, so no outside code runs under it. Packet counts cover the time since the last call
// with reset set; the module's bitrates and the uplink figures are not affected by reset.
AudioSendStream::Stats AudioSendStream::GetStats(bool reset) {
  uint32_t total = 0, media = 0, fec = 0, nack = 0, padding = 0;
  rtp_rtcp_module_->BitrateSent(&total, &media, &fec, &nack, &padding);
  uint32_t delay_ssrc = 0;
  int32_t delay_max = 0, delay_min = -1, delay_avg = 0;
  uplink_->GetStats(&delay_ssrc, &delay_max, &delay_min, &delay_avg);
  int32_t record_delay = kDefaultRecordDelayMs;
  const AudioRecordDelayQuery query = g_record_delay_query.load();
  void* handle = engine_config_ ? static_cast<void*>(engine_config_->engine_handle) : nullptr;
  int32_t engine_delay = 0;
  // The default stands unless there is an engine handle and a query that reports success.
  if (handle && query && query(handle, &engine_delay)) record_delay = engine_delay;

  std::lock_guard<std::mutex> lock(stats_lock_);
  stats_.total_bitrate_bps = total;
  // What is left of the total, not the module's own media figure: 64000 total with 4000 NACK and
  // 1000 padding gives 59000.
  stats_.media_bitrate_bps = static_cast<uint32_t>(total - nack - padding);
  stats_.nack_bitrate_bps = nack;
  stats_.padding_bitrate_bps = padding;
  stats_.nack_packets = rtcp_counter_.nack_packets - rtcp_counter_base_.nack_packets;
  // The counters keep growing, so the base from the last reset is subtracted: 150 sent with a base
  // of 100 reports 50.
  stats_.rtp_packets = counters_.transmitted.packets - counters_base_.transmitted.packets;
  stats_.retransmitted_packets =
      counters_.retransmitted.packets - counters_base_.retransmitted.packets;
  stats_.padding_packets = counters_.padding.packets - counters_base_.padding.packets;
  stats_.uplink_delay_max_ms = static_cast<uint32_t>(delay_max);
  stats_.uplink_delay_min_ms = static_cast<uint32_t>(delay_min);
  stats_.uplink_delay_avg_ms = static_cast<uint32_t>(delay_avg);
  // Adds the time spent before capture is stamped: an average of 30 and a record delay of 20 give
  // 50.
  stats_.uplink_delay_total_ms = static_cast<uint32_t>(delay_avg + record_delay);
  // Copied before the reset below, so the caller still gets the lowest level and highest frame
  // value of the period that ends here.
  const Stats out = stats_;
  if (reset) {
    rtcp_counter_base_ = rtcp_counter_;
    counters_base_ = counters_;
    stats_.min_audio_level = -1;
    stats_.max_frame_value = 0;
  }
  return out;
}

void AudioSendStream::OnPacketArrive(const std::vector<PacketArrival>& arrivals) {
  rtp_rtcp_module_->OnPacketArrive(arrivals);
}

bool AudioSendStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  // The module signals success with 0, which becomes true for the caller.
  return rtp_rtcp_module_->IncomingRtcpPacket(packet, length) == 0;
}

void AudioSendStream::SetSuspended(bool suspended) {
  is_suspended_ = suspended;
  RTC_LOG(LS_INFO) << "<ZIDU> SetSuspended is_suspended_ " << suspended << " ,ssrc:"
                   << config_.ssrc << " ,track_id_:" << config_.track_id;
}

}  // namespace webrtc_qos
