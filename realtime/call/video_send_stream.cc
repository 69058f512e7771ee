/*
 * Sends one video SSRC: encoded frames enter through onEncodedFrame, get a NAL unit map if they
 * lack one, and pass through the payload router to the RTP module. The constructor wires that
 * module to the transport, the optional dynamic control and this object, which is also its
 * statistics observer. The module's callbacks store cumulative counters under stats_lock_, and
 * GetStats reports them as differences from a baseline that moves only on reset. Start has to be
 * called before frames go out; until then they are dropped as if they had been sent.
 */
#include "realtime/call/video_send_stream.h"

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/h264_common.h"
#include "realtime/call/payload_router.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/send_stream_extensions.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc_qos {

namespace {

// A null clock in the config selects the real-time clock, so clock_ is non-null for the stream's
// whole life and is used without checks.
webrtc::Clock* ClockOrReal(webrtc::Clock* clock) {
  return clock ? clock : webrtc::Clock::GetRealTimeClock();
}

// SampleInterval marks "no samples" with -1; the published statistics show 0 instead.
int32_t OrZero(int32_t value) { return value == -1 ? 0 : value; }

}  // namespace

// The static_cast is unchecked, so config.transport_controller must really be an
// RtpTransportControllerSendInterface or null. start_time_ms_ is read through clock_, which
// therefore has to be declared before it in the class. It is the zero point for the first-packet
// and first-frame delays reported later.
VideoSendStream::VideoSendStream(const SendStreamConfig& config,
                                 VideoDynamicControlFactory control_factory,
                                 const std::function<void(RtpRtcp*)>& prepare_module)
    : config_(config),
      ssrc_(config.ssrc),
      track_id_(config.track_id),
      clock_(ClockOrReal(config.clock)),
      start_time_ms_(clock_->TimeInMilliseconds()),
      transport_(static_cast<RtpTransportControllerSendInterface*>(config.transport_controller)) {
  // The control is created before the module because the module configuration below takes its
  // intra-frame observer. Without a factory, or if the factory returns null, the stream runs with
  // no dynamic control.
  if (control_factory) {
    VideoDynamicControlParams params;
    params.encoder = EncoderConfig();
    params.qos_mode = config_.qos_mode;
    params.engine_config = config_.engine_config;
    params.stream_info = config_.engine_config ? config_.engine_config->stream_info : nullptr;
    video_dynamic_control_ = control_factory(params);
  }

  RtpRtcp::Configuration module_config;
  module_config.audio = false;
  module_config.receiver_only = false;
  module_config.screen = config_.screen;
  module_config.clock = clock_;
  module_config.outgoing_transport = config_.transport;
  module_config.notify_callback = config_.notify_callback;
  // Without a transport controller the feedback observer, pacer and sequence number allocator keep
  // their configuration defaults. The congestion controller is checked separately, as it can be
  // null even when the transport exists.
  if (transport_) {
    module_config.transport_feedback_observer = transport_->transport_feedback_observer();
    module_config.paced_sender = transport_->packet_sender();
    module_config.transport_sequence_number_allocator = transport_->packet_router();
    if (SendSideCongestionController* cc = transport_->send_side_cc()) {
      module_config.retransmission_rate_limiter = cc->RetransmissionLimiter();
    }
  }
  if (video_dynamic_control_) {
    module_config.intra_frame_observer = video_dynamic_control_->intra_frame_observer();
  }
  module_config.rtcp_packet_type_counter_observer = this;
  module_config.send_frame_count_observer = this;
  module_config.qos_mode = static_cast<int32_t>(config_.qos_mode);
  module_config.engine_config = config_.engine_config;
  // The label is cut to its first 128 characters; a shorter track id passes through whole.
  module_config.track_label = config_.track_id.substr(0, 128);
  rtp_rtcp_module_ = RtpRtcp::CreateRtpRtcp(module_config);

  RtpRtcp* module = rtp_rtcp_module_.get();
  // The hook runs ahead of the setup below, so for any setting both touch, the values set here
  // win.
  if (prepare_module) prepare_module(module);
  module->SetSendingStatus(false);
  module->SetSendingMediaStatus(false);
  module->SetRTCPStatus(RtcpMode::kCompound);
  module->SetSSRC(ssrc_);
  module->SetCNAME(config_.cname.c_str());
  module->SetMaxRtpPacketSize(kMaxRtpPacketSize);
  // The result is kept because a refusal does not abort construction: the object stays usable, and
  // Start checks this flag before it activates the router.
  payload_registered_ =
      module->RegisterVideoSendPayload(static_cast<int8_t>(config_.video_payload_type),
                                       config_.payload_name.c_str()) == 0;
  if (!payload_registered_) {
    RTC_LOG(LS_ERROR) << "<ZIDU> video payload refused: pt:" << config_.video_payload_type
                      << " name:" << config_.payload_name << " ssrc:" << ssrc_
                      << ", the stream sends nothing";
  }
  module->SetRsFecConfig(config_.red_payload_type, config_.fec_payload_type);
  // A missing engine_config counts as lynx off and selects kHistorySize.
  const bool lynx = config_.engine_config && config_.engine_config->lynx_mode != 0u;
  module->SetStorePacketsStatus(true, lynx ? kLynxHistorySize : kHistorySize);
  module->RegisterSendChannelRtpStatisticsCallback(this);
  RegisterSendStreamExtensions(module, config_.rtp_extensions, ssrc_);

  payload_router_ = std::make_unique<PayloadRouter>(std::vector<RtpRtcp*>{module},
                                                    config_.video_payload_type);
  // Registered last, so that the packet router first sees the module when its SSRC, payload types
  // and extensions are already set.
  if (transport_) transport_->packet_router()->AddSendRtpModule(module);
}

// Teardown runs against the direction of use. The packet router must forget the module before it
// is destroyed, the payload router holds a raw pointer to it, and the module holds the intra-frame
// observer that belongs to the dynamic control, which therefore goes last. The transport must
// outlive this object, since it is called here.
VideoSendStream::~VideoSendStream() {
  if (transport_) transport_->packet_router()->RemoveSendRtpModule(rtp_rtcp_module_.get());
  payload_router_.reset();
  rtp_rtcp_module_.reset();
  video_dynamic_control_.reset();
}

// Builds the encoder settings from the current config_, both at construction and after each
// profile update, so config_ has to be changed before this is called.
VideoDynamicEncoderConfig VideoSendStream::EncoderConfig() const {
  VideoDynamicEncoderConfig encoder;
  encoder.ssrc = config_.ssrc;
  encoder.stream_label = config_.track_id;
  encoder.resolution_mode = config_.layer_index;
  encoder.content_type = config_.screen ? 1 : 0;
  encoder.codec = static_cast<uint32_t>(config_.video_codec);
  encoder.max_bitrate_bps = config_.video_max_bitrate_bps;
  encoder.min_bitrate_bps = config_.video_min_bitrate_bps;
  encoder.max_framerate = config_.frame_rate;
  encoder.max_width = config_.width;
  encoder.max_height = config_.height;
  // Widening before the multiplication makes the product unsigned: 1280 x 720 gives 921600.
  encoder.max_pixels = static_cast<uint32_t>(config_.width) * config_.height;
  encoder.screen_rate_flag = 0;
  return encoder;
}

void VideoSendStream::Start() {
  started_ = true;
  // A refused payload type must never reach the wire: the router stays off.
  if (payload_registered_) payload_router_->SetActive(true);
}

void VideoSendStream::Stop() { started_ = false; }

bool VideoSendStream::onEncodedFrame(const EncodedImage& image, const CodecSpecificInfo* info,
                                     const RTPFragmentationHeader* fragmentation,
                                     const VideoFrameInfo* frame_info) {
  // Returns true so that the encoder side does not take a frame dropped before Start or after Stop
  // for a send failure. Such frames enter no statistics either.
  if (!started_) return true;
  // Declared outside the branch because fragmentation may point to it until OnEncodedImage has
  // returned.
  RTPFragmentationHeader built;
  if (!fragmentation) {
    const std::vector<H264::NaluIndex> nalus =
        image._buffer ? H264::FindNaluIndices(image._buffer, image._length)
                      : std::vector<H264::NaluIndex>{};
    // A null buffer ends up here too, as it yields an empty list. The frame is refused before any
    // counter changes.
    if (nalus.empty()) {
      RTC_LOG(LS_ERROR) << "<ZIDU> Start code is not found!";
      return false;
    }
    built.VerifyAndAllocateFragmentationHeader(nalus.size());
    // One fragment per NAL unit, so a key frame holding SPS, PPS and one slice gets three entries.
    for (size_t i = 0; i < nalus.size(); ++i) {
      built.fragmentationOffset[i] = nalus[i].payload_start_offset;
      built.fragmentationLength[i] = nalus[i].payload_size;
    }
    // Layer indexes of 4 and above are sent as layer 0.
    built.layer = config_.layer_index < 4 ? static_cast<uint8_t>(config_.layer_index) : 0;
    fragmentation = &built;
  }
  const int64_t now = clock_->TimeInMilliseconds();
  if (image._frameType == kVideoFrameKey) {
    RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] v_key_frame ssrc:" << ssrc_
                     << " tm:" << image._timeStamp
                     << " pid:" << (info ? info->H264.picture_id : 0)
                     << " cap->in:" << (now - image.capture_time_ms_);
  }
  {
    // The lock covers the counters only and is released before the router call. A module callback
    // arriving on this thread would otherwise block on the same non-recursive mutex. Counting
    // comes before sending, so a frame the router then rejects is still included in
    // frames_encoded.
    std::lock_guard<std::mutex> lock(stats_lock_);
    if (image._frameType == kVideoFrameKey) {
      ++encoded_frames_.key_frames;
    } else {
      ++encoded_frames_.delta_frames;
    }
    // No interval before the first frame.
    if (last_frame_time_ms_ != -1) {
      // Unsigned subtraction stays correct when the low 32 bits wrap: a previous low word of
      // 4294967286 and a current one of 10 give 20 ms.
      encode_interval_.Add(static_cast<int32_t>(static_cast<uint32_t>(now) -
                                                static_cast<uint32_t>(last_frame_time_ms_)));
    }
    last_frame_time_ms_ = now;
    if (frame_info) qp_sum_ += frame_info->qp;
    encoded_bytes_ += static_cast<int64_t>(image._length);
  }
  const EncodedImageCallback::Result result =
      payload_router_->OnEncodedImage(image, info, fragmentation);
  if (result.error == EncodedImageCallback::Result::OK) return true;
  RTC_LOG(LS_ERROR) << "<ZIDU> VideoSendStream::onEncodedFrame(), send frame failed: "
                    << result.error;
  return false;
}

// Only these five fields change; SSRC, codec and layer stay as constructed. Without a dynamic
// control the new values are merely stored.
void VideoSendStream::UpdateVideoProfile(const VideoProfile& profile) {
  config_.width = profile.width;
  config_.height = profile.height;
  config_.frame_rate = profile.frame_rate;
  config_.video_max_bitrate_bps = profile.max_bitrate_bps;
  config_.video_min_bitrate_bps = profile.min_bitrate_bps;
  if (video_dynamic_control_) video_dynamic_control_->ConfigureEncoder(EncoderConfig());
}

// Keeps the latest cumulative counters and reports the first packet. A first_packet_time_ms_ of 0
// means none has been seen yet; testing and setting it under one lock lets a single caller win if
// two arrive together.
void VideoSendStream::DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) {
  int64_t first_packet = 0;
  uint32_t base_packets = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    counters_ = counters;
    base_packets = counters_base_.transmitted.packets;
    if (first_packet_time_ms_ == 0) {
      first_packet_time_ms_ = first_packet = counters.first_packet_time_ms;
      first = true;
    }
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> video rtp_counter rtp count is " << counters.transmitted.packets
                      << " ssrc = " << ssrc << " last count is " << base_packets;
  if (!first) return;
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] is_first packet video send " << first_packet
                   << " ssrc " << ssrc;
  // Called after the lock is released, so the callback may call GetStats without deadlocking.
  if (config_.stats_event_callback) {
    config_.stats_event_callback->OnFirstVideoPacketSent(first_packet - start_time_ms_, ssrc);
  }
}

void VideoSendStream::OnPacketTypeCounters(uint32_t /*ssrc*/,
                                           const RtcpPacketTypeCounter& counter) {
  // Updates without NACK packets are skipped, leaving the last stored counter as the source for
  // GetStats.
  if (counter.nack_packets == 0) return;
  std::lock_guard<std::mutex> lock(stats_lock_);
  rtcp_counter_ = counter;
}

// Stores the cumulative frame counts and measures the time between successive calls. The first
// call has no predecessor, so it only sets the reference time and triggers the one-time
// first-frame event, again outside the lock.
void VideoSendStream::FrameCountUpdated(const FrameCounts& counts, uint32_t ssrc) {
  const int64_t now = clock_->TimeInMilliseconds();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    frame_counts_ = counts;
    if (first_frame_time_ms_ == 0) {
      first_frame_time_ms_ = now;
      first = true;
    }
    if (last_frame_count_time_ms_ != -1) {
      frame_count_interval_.Add(static_cast<int32_t>(now - last_frame_count_time_ms_));
    }
    last_frame_count_time_ms_ = now;
  }
  if (!first) return;
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] is_first frame video send " << now << " ssrc "
                   << ssrc;
  if (config_.stats_event_callback) {
    config_.stats_event_callback->OnFirstVideoFrameSent(now - start_time_ms_, ssrc);
  }
}

VideoSendStream::Stats VideoSendStream::GetStats(bool reset) {
  uint32_t total = 0, media = 0, fec = 0, nack = 0, padding = 0;
  // Queried before stats_lock_ is taken, so that the module is not entered while holding a mutex
  // its callbacks also need.
  rtp_rtcp_module_->BitrateSent(&total, &media, &fec, &nack, &padding);
  Stats out;
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    stats_.media_bitrate_bps = media;
    stats_.nack_bitrate_bps = nack;
    stats_.fec_bitrate_bps = fec;
    stats_.padding_bitrate_bps = padding;
    // The published total is the sum of the four parts; the module's own total goes only to the
    // log below.
    stats_.total_bitrate_bps = media + nack + fec + padding;
    stats_.nack_packets = rtcp_counter_.nack_packets - rtcp_counter_base_.nack_packets;
    stats_.nack_requests = rtcp_counter_.nack_requests - rtcp_counter_base_.nack_requests;
    stats_.unique_nack_requests =
        rtcp_counter_.unique_nack_requests - rtcp_counter_base_.unique_nack_requests;
    // Counters are cumulative, so the baseline is subtracted: with 1500 packets now and 1000 at
    // the last reset, 500 are reported.
    stats_.rtp_packets = counters_.transmitted.packets - counters_base_.transmitted.packets;
    stats_.retransmitted_packets =
        counters_.retransmitted.packets - counters_base_.retransmitted.packets;
    stats_.fec_packets = counters_.fec.packets - counters_base_.fec.packets;
    stats_.padding_packets = counters_.padding.packets - counters_base_.padding.packets;
    SubstreamStats& substream = stats_.substreams[ssrc_];
    substream.frame_counts.key_frames = frame_counts_.key_frames - frame_counts_base_.key_frames;
    substream.frame_counts.delta_frames =
        frame_counts_.delta_frames - frame_counts_base_.delta_frames;
    stats_.frames_encoded = static_cast<int32_t>(
        (encoded_frames_.key_frames - encoded_frames_base_.key_frames) +
        (encoded_frames_.delta_frames - encoded_frames_base_.delta_frames));
    // Guards the division. With no frames since the reset, stats_ keeps the avg_qp of the previous
    // call.
    if (stats_.frames_encoded > 0) {
      stats_.avg_qp = static_cast<int32_t>(qp_sum_ / stats_.frames_encoded);
    }
    // Bytes since the last reset become kilobits, not a rate: 12500 bytes give 100.
    stats_.encoded_kbits = static_cast<uint32_t>(encoded_bytes_ * 8 / 1000);
    const SampleInterval::Value encode = encode_interval_.Get();
    const SampleInterval::Value count = frame_count_interval_.Get();
    stats_.max_encode_interval_ms = OrZero(encode.max);
    stats_.min_encode_interval_ms = OrZero(encode.min);
    stats_.max_frame_count_interval_ms = OrZero(count.max);
    stats_.min_frame_count_interval_ms = OrZero(count.min);
    out = stats_;
    // The copy in out is taken first, so the caller gets the period that is being closed. The last
    // frame times are left alone, which means the first interval after a reset spans the reset
    // itself.
    if (reset) {
      counters_base_ = counters_;
      rtcp_counter_base_ = rtcp_counter_;
      frame_counts_base_ = frame_counts_;
      encoded_frames_base_ = encoded_frames_;
      qp_sum_ = 0;
      encoded_bytes_ = 0;
      encode_interval_.Reset();
      frame_count_interval_.Reset();
    }
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> VideoSendStream stat: total rate:" << total
                      << ", video rate:" << media << ", nack rate:" << nack
                      << ", fec rate:" << fec << ", padding rate:" << padding;
  return out;
}

// Maps the module's status code to a bool: 0 is success, anything else is false.
bool VideoSendStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  return rtp_rtcp_module_->IncomingRtcpPacket(packet, length) == 0;
}

void VideoSendStream::OnPacketArrive(const std::vector<PacketArrival>& arrivals) {
  rtp_rtcp_module_->OnPacketArrive(arrivals);
}

void VideoSendStream::SetSuspended(bool suspended) {
  is_suspended_ = suspended;
  RTC_LOG(LS_INFO) << "<ZIDU> SetSuspended is_suspended_ " << suspended << " ,ssrc:" << ssrc_
                   << " ,track_id_:" << track_id_;
}

}  // namespace webrtc_qos
