/*
 * Gathers requests for RTCP packets as pending flags and turns them into one compound that goes to
 * the transport. Setters store values and raise flags under lock_; SendCompound adds the kinds its
 * caller asks for, lets ScheduleReport decide whether a sender or receiver report joins them, runs
 * the matching builders and gives the results to a PacketContainer. Builders, ScheduleReport and
 * AddReceptionReport read and partly consume the shared state, so they run with lock_ held, while
 * the datagrams go out after it is released. Transport feedback and Snfs packets skip the flags
 * and go straight out through SendStandalone. Nothing is sent while the mode is kOff.
 */
#include "realtime/rtp_rtcp/rtcp_sender.h"

#include <algorithm>
#include <sstream>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtcp_sender_policy.h"
#include "realtime/rtp_rtcp/tmmbr_help.h"

namespace webrtc_qos {
namespace {

// Upper bound for a datagram: a larger configured maximum packet size is cut to this, because the
// packets are serialised into a stack buffer of this size.
constexpr size_t kBufferSize = 1500;
constexpr int64_t kAudioFirstReportMs = 2500;
constexpr int64_t kVideoFirstReportMs = 500;
constexpr int64_t kKeyFrameEarlyMs = 100;

// Keeps the middle 32 bits of an NTP time: 16 bits of seconds and 16 bits of fraction, so one unit
// is 1/65536 s. 0x0000000580000000 (5.5 s) becomes 0x00058000.
uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

uint32_t UpstreamLoss(const QosEngineConfig& config) {
  // A negative loss is raised to 0 before the cast, since -1 would otherwise turn into 4294967295.
  return static_cast<uint32_t>(std::max(0, config.down_up_avg_loss.load()));
}

// Sends each finished datagram once and notes a failure.
class OnceSender : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  explicit OnceSender(Transport* transport) : transport_(transport) {}
  void OnPacketReady(uint8_t* data, size_t length) override {
    // Once set, the flag stays set, so one refused datagram marks the whole send as failed even if
    // later ones get through.
    if (!transport_->SendRtcp(data, length)) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  Transport* const transport_;
  bool failed_ = false;
};

}  // namespace

// Extends the open run when the number follows directly, otherwise writes that run to text_ and
// starts a new one. Pushing 5, 6, 7, 9 gives "5-7,9". A run does not cross the 16-bit wrap: 65534,
// 65535, 0 gives "65534-65535,0". A repeated number starts a run of its own.
void NackRangeFormatter::Push(uint16_t number) {
  if (open_ && number == static_cast<uint16_t>(last_ + 1) && last_ != 0xFFFF) {
    last_ = number;
    return;
  }
  if (open_) {
    if (!text_.empty()) text_ += ",";
    text_ += first_ == last_ ? std::to_string(first_)
                             : std::to_string(first_) + "-" + std::to_string(last_);
  }
  open_ = true;
  first_ = last_ = number;
}

// Adds the still open run to a copy of the text, leaving the members as they are, so more numbers
// can be pushed afterwards.
std::string NackRangeFormatter::Text() const {
  std::string text = text_;
  if (open_) {
    if (!text.empty()) text += ",";
    text += first_ == last_ ? std::to_string(first_)
                            : std::to_string(first_) + "-" + std::to_string(last_);
  }
  return text;
}

// Inputs of one SendCompound call, passed to the builders. It borrows the feedback state and the
// NACK list, so it must not outlive that call.
struct RTCPSender::BuildContext {
  const RtcpFeedbackState& feedback_state;
  int32_t nack_size;
  const uint16_t* nack_list;
  uint64_t picture_id;
  uint64_t now_ntp;
};

// The compound being built: owns its packets and sends each datagram it is
// handed, `copies` more times when asked.
class RTCPSender::PacketContainer : public rtcp::CompoundPacket,
                                    public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  PacketContainer(Transport* transport, int copies) : transport_(transport), copies_(copies) {}

  void Own(std::unique_ptr<rtcp::RtcpPacket> packet) {
    // Append gets the raw pointer and owned_ then takes ownership, which keeps the packet alive
    // until the container has been serialised.
    Append(packet.get());
    owned_.push_back(std::move(packet));
  }
  bool empty() const { return owned_.empty(); }

  void OnPacketReady(uint8_t* data, size_t length) override {
    // The loop runs copies_ + 1 times, as the first pass is the original. With copies_ at 2, a
    // 100-byte datagram of which one send is refused adds 200 to bytes_sent_. The repeats cover
    // whatever shares the datagram, not just the NACK.
    for (int i = 0; i <= copies_; ++i)
      if (transport_->SendRtcp(data, length)) bytes_sent_ += length;
  }

  // Returns the bytes the transport accepted, repeats included; 0 means that the container was
  // empty, that building produced no datagram or that all sends were refused.
  uint64_t SendPackets(size_t max_packet_size) {
    uint8_t buffer[kBufferSize];
    if (!owned_.empty()) Build(buffer, std::min(max_packet_size, kBufferSize), this);
    return bytes_sent_;
  }

 private:
  Transport* const transport_;
  const int copies_;
  uint64_t bytes_sent_ = 0;
  std::vector<std::unique_ptr<rtcp::RtcpPacket>> owned_;
};

RTCPSender::RTCPSender(bool audio, webrtc::Clock* clock,
                       ReceiveStatisticsProvider* receive_statistics,
                       RtcpPacketTypeCounterObserver* packet_type_counter_observer,
                       Transport* transport, NotifyCallback* notify_callback, int32_t qos_mode,
                       const QosEngineConfig* config)
    : audio_(audio),
      clock_(clock),
      receive_statistics_(receive_statistics),
      packet_type_counter_observer_(packet_type_counter_observer),
      transport_(transport),
      notify_callback_(notify_callback),
      qos_mode_(qos_mode),
      config_(config),
      random_(static_cast<uint64_t>(clock->TimeInMicroseconds()) | 1) {
  // Dispatch table used by SendCompound. A pending kind without an entry here is passed over and
  // produces no packet.
  builders_[kRtcpSr] = &RTCPSender::BuildSR;
  builders_[kRtcpRr] = &RTCPSender::BuildRR;
  builders_[kRtcpSdes] = &RTCPSender::BuildSDES;
  builders_[kRtcpBye] = &RTCPSender::BuildBYE;
  builders_[kRtcpPli] = &RTCPSender::BuildPLI;
  builders_[kRtcpNack] = &RTCPSender::BuildNACK;
  builders_[kRtcpFir] = &RTCPSender::BuildFIR;
  builders_[kRtcpTmmbr] = &RTCPSender::BuildTMMBR;
  builders_[kRtcpTmmbn] = &RTCPSender::BuildTMMBN;
  builders_[kRtcpApp] = &RTCPSender::BuildAPP;
  builders_[kRtcpVbcm] = &RTCPSender::BuildVBCM;
  builders_[kRtcpRpsi] = &RTCPSender::BuildRPSI;
  builders_[kRtcpRemb] = &RTCPSender::BuildREMB;
  builders_[kRtcpAnyExtendedReports] = &RTCPSender::BuildXR;
}

RTCPSender::~RTCPSender() = default;

RtcpMode RTCPSender::GetMode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return mode_;
}

void RTCPSender::SetMode(RtcpMode mode) {
  std::lock_guard<std::mutex> lock(lock_);
  // Only leaving kOff sets the first report time, 2500 ms ahead for audio and 500 ms for video.
  // Switching between the two active modes keeps the current schedule.
  if (mode_ == RtcpMode::kOff && mode != RtcpMode::kOff) {
    next_time_to_send_rtcp_ms_ =
        clock_->TimeInMilliseconds() + (audio_ ? kAudioFirstReportMs : kVideoFirstReportMs);
  }
  mode_ = mode;
}

bool RTCPSender::IsSending() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sending_;
}

// Sends a BYE when sending stops while RTCP is on; repeating the same state or starting to send
// just stores the value and returns 0.
int32_t RTCPSender::SetSending(const RtcpFeedbackState& feedback_state, bool sending) {
  bool send_bye = false;
  {
    // The scope ends before SendRtcpKind because that call locks the same non-recursive mutex. As
    // sending_ is already false by then, a compound-mode BYE is accompanied by a receiver report
    // rather than a sender report.
    std::lock_guard<std::mutex> lock(lock_);
    send_bye = mode_ != RtcpMode::kOff && sending_ && !sending;
    sending_ = sending;
  }
  return send_bye ? SendRtcpKind(feedback_state, kRtcpBye) : 0;
}

int32_t RTCPSender::SendRtcpKind(const RtcpFeedbackState& feedback_state, uint32_t kind,
                                 int32_t nack_size, const uint16_t* nack_list,
                                 uint64_t picture_id) {
  return SendCompound(feedback_state, {kind}, nack_size, nack_list, picture_id);
}

// Builds under lock_ and sends after releasing it, so a slow transport does not hold up the
// setters. Returns 0 when at least one datagram was accepted or when a report was requested too
// early to be built, and -1 when RTCP is off, a builder gave up or nothing got out.
int32_t RTCPSender::SendCompound(const RtcpFeedbackState& feedback_state,
                                 const std::vector<uint32_t>& kinds, int32_t nack_size,
                                 const uint16_t* nack_list, uint64_t picture_id) {
  int copies = 0;
  // Repeats are considered just for calls that carry NACKs; other calls send their datagrams once.
  if (nack_size >= 1) {
    const uint8_t hwl_nack_sn = config_->hwl_nack_sn.load();
    const uint32_t loss = UpstreamLoss(*config_);
    const uint32_t bandwidth = config_->target_bitrate_bps.load();
    copies = NackCopies(hwl_nack_sn, loss, bandwidth);
    RTC_LOG(LS_VERBOSE) << "<ZIDU> nack copys:" << copies << " hwl_nack_sn:" << int{hwl_nack_sn}
                        << " uploss:" << loss << " upbwe:" << bandwidth;
  }
  PacketContainer container(transport_, copies);
  size_t max_packet_size;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (mode_ == RtcpMode::kOff) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Can't send rtcp if it is disabled.";
      return -1;
    }
    // Added as volatile, so the kind is served by this compound and then dropped. Kinds added with
    // false, such as REMB, stay for later compounds too.
    for (uint32_t kind : kinds) flags_.Add(kind, true);

    // Before the first frame there is no RTP time from which a sender report could be
    // extrapolated. A request for nothing but a report therefore ends here with 0. Other kinds
    // continue, except when sending in compound mode, where the sender report cannot be left out.
    // A receive-only side keeps its report request, since a receiver report needs no RTP time.
    if (last_frame_capture_time_ms_ < 0) {
      const bool took_sr = flags_.Take(kRtcpSr, false);
      const bool took_report = sending_ && flags_.Take(kRtcpReport, false);
      if ((took_sr || took_report) && flags_.AllVolatileTaken()) return 0;
      if (sending_ && mode_ == RtcpMode::kCompound) return -1;
    }

    if (packet_type_counter_.first_packet_time_ms == -1)
      packet_type_counter_.first_packet_time_ms = clock_->TimeInMilliseconds();

    // The NTP time is read once, so a sender report and a receiver reference time built in the
    // same compound carry the same instant.
    const BuildContext ctx{feedback_state, nack_size, nack_list, picture_id,
                           clock_->CurrentNtpTime()};
    // Has to run before the flags are copied below, because it may add report, SDES and XR kinds
    // that belong in this compound.
    ScheduleReport(feedback_state);

    // Iterates over a copy, as Remove changes flags_ inside the loop.
    const std::vector<std::pair<uint32_t, bool>> pending(flags_.flags().begin(),
                                                         flags_.flags().end());
    std::unique_ptr<rtcp::RtcpPacket> bye;
    for (const auto& [kind, is_volatile] : pending) {
      // Cleared before the builder runs, so a volatile kind whose builder returns null is not
      // tried again by the next call.
      if (is_volatile) flags_.Remove(kind);
      const auto builder = builders_.find(kind);
      if (builder == builders_.end()) continue;
      std::unique_ptr<rtcp::RtcpPacket> packet = (this->*builder->second)(ctx);
      if (!packet) return -1;  // abandoned; kinds not yet visited stay pending
      if (kind == kRtcpBye)
        bye = std::move(packet);
      else
        container.Own(std::move(packet));
    }
    // BYE is held back and appended last, where RTCP expects it in a compound, wherever its flag
    // stood in the iteration order.
    if (bye) container.Own(std::move(bye));

    // The observer runs with lock_ held, so it must not call back into a method of this object
    // that locks, or it would deadlock.
    if (packet_type_counter_observer_)
      packet_type_counter_observer_->OnPacketTypeCounters(remote_ssrc_, packet_type_counter_);
    max_packet_size = max_packet_size_;
  }
  return container.SendPackets(max_packet_size) != 0 ? 0 : -1;
}

// Needs lock_ held. An explicit SR or RR request always makes a report. Otherwise compound mode
// adds one to each compound, while reduced-size mode does so just when kRtcpReport was pending; a
// lone NACK there returns early and leaves the report timer alone.
void RTCPSender::ScheduleReport(const RtcpFeedbackState& feedback_state) {
  bool generate_report = false;
  if (flags_.Has(kRtcpSr) || flags_.Has(kRtcpRr)) {
    generate_report = true;
  } else {
    const bool took = flags_.Take(kRtcpReport, false);
    if ((took && mode_ == RtcpMode::kReducedSize) || mode_ == RtcpMode::kCompound) {
      generate_report = true;
      flags_.Add(sending_ ? kRtcpSr : kRtcpRr, true);
    }
  }
  // A sender report always brings SDES along; a receiver report does so only once a CNAME has been
  // set.
  if (flags_.Has(kRtcpSr) || (flags_.Has(kRtcpRr) && !cname_.empty()))
    flags_.Add(kRtcpSdes, true);
  if (!generate_report) return;

  if ((!sending_ && xr_send_receiver_reference_time_enabled_) || feedback_state.has_last_xr_rr ||
      video_bitrate_allocation_) {
    flags_.Add(kRtcpAnyExtendedReports, true);
  }
  const int64_t interval_ms = RtcpReportIntervalMs(audio_, sending_, feedback_state.send_bitrate);
  // The timer restarts from now with a randomised delay, which keeps endpoints from reporting in
  // step. It moves even if a builder later abandons this compound.
  next_time_to_send_rtcp_ms_ =
      clock_->TimeInMilliseconds() + RtcpReportDelayMs(interval_ms, random_);

  if (receive_statistics_) {
    // Fills report_blocks_ for BuildSR or BuildRR, which run later in the same SendCompound call.
    // Streams without statistics get no block.
    for (uint32_t ssrc : receive_statistics_->ActiveSsrcs()) {
      RtcpStatistics statistics;
      if (receive_statistics_->GetStatistics(ssrc, &statistics, true))
        AddReceptionReport(feedback_state, ssrc, statistics);
    }
  }
}

// Returns false without storing a block when the table is full or the cumulative loss does not fit
// its field. Otherwise the block is keyed by SSRC, so a second one for the same stream replaces
// the first.
bool RTCPSender::AddReceptionReport(const RtcpFeedbackState& feedback_state, uint32_t ssrc,
                                    const RtcpStatistics& statistics) {
  if (report_blocks_.size() >= kMaxReportBlocks) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Too many report blocks.";
    return false;
  }
  rtcp::ReportBlock block;
  block.SetMediaSsrc(ssrc);
  block.SetFractionLost(statistics.fraction_lost);
  if (!block.SetCumulativeLost(statistics.packets_lost)) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Cumulative lost is oversized.";
    return false;
  }
  block.SetExtHighestSeqNum(statistics.extended_highest_sequence_number);
  block.SetJitter(statistics.jitter);
  block.SetLastSr(feedback_state.remote_sr);
  // Gives the delay since the remote report arrived, in units of 1/65536 s. Arrival at 5.5 s packs
  // to 0x00058000; at 7.0 s the clock gives 0x00070000, so the delay is 0x00018000, or 1.5 s.
  // Unsigned subtraction keeps this right when the 16-bit seconds wrap. With both arrival fields
  // zero the delay is left unset.
  if (feedback_state.last_rr_ntp_secs != 0 || feedback_state.last_rr_ntp_frac != 0) {
    const uint32_t receive_time =
        (feedback_state.last_rr_ntp_secs & 0xFFFF) << 16 | feedback_state.last_rr_ntp_frac >> 16;
    block.SetDelayLastSr(CompactNtp(clock_->CurrentNtpTime()) - receive_time);
  }
  report_blocks_[ssrc] = block;
  return true;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildSR(const BuildContext& ctx) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  int rate_khz = 90;
  // Video uses a 90 kHz clock. Audio looks up the rate registered for the last payload type and
  // falls back to 16 kHz if there is none or it was rounded down to 0.
  if (audio_) {
    const auto it = rtp_clock_rates_khz_.find(static_cast<int8_t>(last_payload_type_));
    rate_khz = it != rtp_clock_rates_khz_.end() && it->second > 0 ? it->second : 16;
  }
  // Extrapolates the last frame's RTP time to now. With offset 1000, last timestamp 90000 and a
  // video frame captured 20 ms ago, the result is 1000 + 90000 + 90 * 20 = 92800. The sum wraps
  // modulo 2^32, as RTP timestamps do.
  const uint32_t rtp_timestamp =
      timestamp_offset_ + last_rtp_timestamp_ +
      static_cast<uint32_t>(static_cast<int64_t>(rate_khz) * (now_ms - last_frame_capture_time_ms_));
  auto sr = std::make_unique<rtcp::SenderReport>();
  sr->SetSenderSsrc(ssrc_);
  sr->SetNtp(ctx.now_ntp);
  sr->SetRtpTimestamp(rtp_timestamp);
  sr->SetPacketCount(ctx.feedback_state.packets_sent);
  sr->SetOctetCount(static_cast<uint32_t>(ctx.feedback_state.media_bytes_sent));
  for (const auto& [ssrc, block] : report_blocks_) sr->AddReportBlock(block);
  // The blocks are used up here, so the next report starts from fresh statistics. If SR and RR are
  // both pending, the one built first takes them all.
  report_blocks_.clear();
  return sr;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildRR(const BuildContext&) {
  auto rr = std::make_unique<rtcp::ReceiverReport>();
  rr->SetSenderSsrc(ssrc_);
  for (const auto& [ssrc, block] : report_blocks_) rr->AddReportBlock(block);
  report_blocks_.clear();
  // Under these conditions the hook receives the filled report and a blank one goes into the
  // compound. Returning null instead would abandon the whole compound. The hook runs with lock_
  // held, so it must not call locking methods of this object.
  if (IsDefaultQosMode(qos_mode_) && !rr->report_blocks().empty() &&
      DoveZodeveZuzozi::qos_config.enable_rr_real_sn_private_protocal.load() &&
      config_->real_sn_hook) {
    config_->real_sn_hook(audio_ ? "audio" : "video", false, remote_ssrc_, *rr, notify_callback_);
    return std::make_unique<rtcp::ReceiverReport>();
  }
  return rr;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildSDES(const BuildContext&) {
  auto sdes = std::make_unique<rtcp::Sdes>();
  sdes->AddCName(ssrc_, cname_);
  for (const auto& [ssrc, cname] : csrc_cnames_) sdes->AddCName(ssrc, cname);
  return sdes;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildBYE(const BuildContext&) {
  auto bye = std::make_unique<rtcp::Bye>();
  bye->SetSenderSsrc(ssrc_);
  bye->SetCsrcs(csrcs_);
  return bye;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildPLI(const BuildContext&) {
  auto pli = std::make_unique<rtcp::Pli>();
  pli->SetSenderSsrc(ssrc_);
  pli->SetMediaSsrc(remote_ssrc_);
  ++packet_type_counter_.pli_packets;
  return pli;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildFIR(const BuildContext&) {
  // Raised for each FIR built, so the receiver can tell a new key frame request from a repeat of
  // an earlier one.
  ++sequence_number_fir_;
  auto fir = std::make_unique<rtcp::Fir>();
  fir->SetSenderSsrc(ssrc_);
  fir->AddRequestTo(remote_ssrc_, sequence_number_fir_);
  ++packet_type_counter_.fir_packets;
  return fir;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildNACK(const BuildContext& ctx) {
  ++nack_build_count_;
  auto nack = std::make_unique<rtcp::Nack>();
  nack->SetSenderSsrc(ssrc_);
  nack->SetMediaSsrc(remote_ssrc_);
  // A null list or a negative size counts as empty, which keeps the loops and the packet from
  // reading the pointer.
  const size_t size = ctx.nack_list ? static_cast<size_t>(std::max(0, ctx.nack_size)) : 0;
  const uint8_t hwl_nack_sn = config_->hwl_nack_sn.load();
  // Bit 0 of the setting selects the form that also carries the build count. The packet is built
  // once per call, so repeated datagrams share one count while the next NACK gets a higher one.
  if (hwl_nack_sn & 1)
    nack->SetPacketIds(std::vector<uint16_t>(ctx.nack_list, ctx.nack_list + size),
                       nack_build_count_);
  else
    nack->SetPacketIds(ctx.nack_list, size);
  NackRangeFormatter ranges;
  for (size_t i = 0; i < size; ++i) {
    ranges.Push(ctx.nack_list[i]);
    nack_stats_.ReportRequest(ctx.nack_list[i]);
  }
  // The text is assembled only when verbose logging is on, which spares the string work on the
  // normal path.
  if (rtc::LogMessage::Loggable(rtc::LS_VERBOSE)) {
    std::ostringstream list;
    for (size_t i = 0; i < size; ++i) list << ctx.nack_list[i] << ",";
    RTC_LOG(LS_VERBOSE) << "<ZIDU> BuildNACK senderssrc:" << ssrc_ << " remote_ssrc:" << remote_ssrc_
                        << " nacksize:" << size << "[" << list.str() << "]"
                        << " is audio:" << audio_ << " loss rate:" << UpstreamLoss(*config_)
                        << " up bwe:" << config_->target_bitrate_bps.load()
                        << " hwl_nack_sn:" << int{hwl_nack_sn} << " this:" << this
                        << " nacks:" << ranges.Text();
  }
  packet_type_counter_.nack_requests = nack_stats_.requests();
  packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  ++packet_type_counter_.nack_packets;
  return nack;
}

// Asks for a bitrate limit only when that would change something. It returns null without a
// module, when the current bounding set already has this bitrate with zero overhead, when our
// entry would not make it into the set, or when the target is 0. An empty set, or one we already
// own, skips the ownership test.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildTMMBR(const BuildContext& ctx) {
  if (!ctx.feedback_state.module) return nullptr;
  bool tmmbr_owner = false;
  std::vector<rtcp::TmmbItem> candidates =
      ctx.feedback_state.module->GetTmmbnBoundingSet(&tmmbr_owner);
  if (!candidates.empty()) {
    for (const rtcp::TmmbItem& item : candidates) {
      if (item.bitrate_bps() == tmmbr_send_bps_ && item.packet_overhead() == 0) return nullptr;
    }
    if (!tmmbr_owner) {
      // The trial entry carries our own SSRC because ownership is being tested; the item actually
      // sent below names the remote SSRC, whose bitrate is to be limited.
      candidates.emplace_back(ssrc_, tmmbr_send_bps_, 0);
      if (!IsBoundingSetOwner(FindBoundingSet(std::move(candidates)), ssrc_)) return nullptr;
    }
  }
  if (tmmbr_send_bps_ == 0) return nullptr;
  auto tmmbr = std::make_unique<rtcp::Tmmbr>();
  tmmbr->SetSenderSsrc(ssrc_);
  tmmbr->AddTmmbr(rtcp::TmmbItem(remote_ssrc_, tmmbr_send_bps_, 0));
  return tmmbr;
}

// Entries with zero bitrate are skipped. An empty set still yields a packet, so a notification
// without entries goes out rather than abandoning the compound.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildTMMBN(const BuildContext&) {
  auto tmmbn = std::make_unique<rtcp::Tmmbn>();
  tmmbn->SetSenderSsrc(ssrc_);
  for (const rtcp::TmmbItem& item : tmmbn_to_send_)
    if (item.bitrate_bps() > 0) tmmbn->AddTmmbr(item);
  return tmmbn;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildAPP(const BuildContext&) {
  auto app = std::make_unique<rtcp::App>();
  app->SetSsrc(ssrc_);
  app->SetSubType(app_sub_type_);
  app->SetName(app_name_);
  app->SetData(app_data_.data(), app_data_.size());
  return app;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildVBCM(const BuildContext& ctx) {
  if (ctx.feedback_state.send_payload_type == 0xFF) return nullptr;
  auto vbcm = std::make_unique<rtcp::Vbcm>();
  vbcm->SetSenderSsrc(ssrc_);
  vbcm->SetMediaSsrc(remote_ssrc_);
  // A value the packet refuses yields null, which makes SendCompound return -1.
  if (!vbcm->SetVbcm(ctx.picture_id)) return nullptr;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> BuildVBCM string=" << ctx.picture_id
                      << ", pt=" << (ctx.picture_id >> 48)
                      << ", len=" << ((ctx.picture_id >> 32) & 0xFFFF)
                      << ", str=" << (ctx.picture_id & 0xFFFFFFFF);
  return vbcm;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildRPSI(const BuildContext& ctx) {
  if (ctx.feedback_state.send_payload_type == 0xFF) return nullptr;
  auto rpsi = std::make_unique<rtcp::Rpsi>();
  rpsi->SetSenderSsrc(ssrc_);
  rpsi->SetMediaSsrc(remote_ssrc_);
  rpsi->SetPayloadType(ctx.feedback_state.send_payload_type);
  rpsi->SetPictureId(ctx.picture_id);
  const uint64_t word = ctx.picture_id;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> ctx.feedback_state_.send_payload_type="
                      << int{ctx.feedback_state.send_payload_type};
  // Splits the low 48 bits for the log: 0x800500070009 prints 1, 5, 7 and 9.
  RTC_LOG(LS_VERBOSE) << "<ZIDU> BuildRPSI(), pid_id(rtcp_nat_str_)= " << word
                      << ". 1st bit=" << ((word >> 47) & 1)
                      << ",15bits=" << ((word >> 32) & 0x7FFF)
                      << ", 16bits(idrnr)=" << ((word >> 16) & 0xFFFF)
                      << ", last16bits=" << (word & 0xFFFF);
  return rpsi;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildREMB(const BuildContext&) {
  auto remb = std::make_unique<rtcp::Remb>();
  remb->SetSenderSsrc(ssrc_);
  remb->SetBitrateBps(remb_bitrate_);
  remb->SetSsrcs(remb_ssrcs_);
  return remb;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildXR(const BuildContext& ctx) {
  auto xr = std::make_unique<rtcp::ExtendedReports>();
  xr->SetSenderSsrc(ssrc_);
  if (!sending_ && xr_send_receiver_reference_time_enabled_) xr->SetRrtr({ctx.now_ntp});
  if (ctx.feedback_state.has_last_xr_rr) xr->AddDlrrItem(ctx.feedback_state.last_xr_rr);
  // The allocation goes out once and is then cleared. Layers with zero bitrate are left out; the
  // others are given in whole kbit/s, so 1500 bps becomes 1 and 999 bps is listed as 0.
  if (video_bitrate_allocation_) {
    rtcp::TargetBitrate target;
    for (size_t sl = 0; sl < kMaxSpatialLayers; ++sl) {
      for (size_t tl = 0; tl < kMaxTemporalStreams; ++tl) {
        const uint32_t bps = video_bitrate_allocation_->GetBitrate(sl, tl);
        if (bps != 0)
          target.items.push_back(
              {static_cast<uint8_t>(sl), static_cast<uint8_t>(tl), bps / 1000});
      }
    }
    xr->SetTargetBitrate(target);
    video_bitrate_allocation_.reset();
  }
  if (xr_voip_metric_) {
    rtcp::VoipMetric metric = *xr_voip_metric_;
    // The caller's SSRC is replaced with the current remote one, on a copy, and the stored metric
    // is then cleared so that it is reported once.
    metric.ssrc = remote_ssrc_;
    xr->SetVoipMetric(metric);
    xr_voip_metric_.reset();
  }
  return xr;
}

bool RTCPSender::IsTimeToSendReport(bool send_keyframe_before_rtp) const {
  int64_t now_ms = clock_->TimeInMilliseconds();
  std::lock_guard<std::mutex> lock(lock_);
  if (mode_ == RtcpMode::kOff) return false;
  // A video key frame about to be sent may pull the report forward by 100 ms: with the report due
  // at 1000, a call at 900 already returns true.
  if (!audio_ && send_keyframe_before_rtp) now_ms += kKeyFrameEarlyMs;
  if (now_ms >= next_time_to_send_rtcp_ms_) return true;
  // Also due when the time is small but the deadline sits near the top of the 32-bit range, as
  // after a 32-bit millisecond wrap: now 10 against 0xFFFF0064 returns true.
  return now_ms < 0xFFFF && next_time_to_send_rtcp_ms_ > 0xFFFF0000;
}

bool RTCPSender::IsRembEnabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return remb_enabled_;
}

void RTCPSender::SetRembEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(lock_);
  remb_enabled_ = enabled;
  // Disabling withdraws the pending REMB. Enabling raises no flag by itself; the next SetRembData
  // does.
  if (!enabled) flags_.Remove(kRtcpRemb);
}

void RTCPSender::SetRembData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  std::lock_guard<std::mutex> lock(lock_);
  remb_bitrate_ = bitrate_bps;
  remb_ssrcs_ = ssrcs;
  // Non-volatile, so REMB is repeated in later compounds with the latest stored data until it is
  // disabled. The data is stored even while REMB is off.
  if (remb_enabled_) flags_.Add(kRtcpRemb, false);
  // Makes the next report due at once, so the new estimate does not wait for the regular interval.
  next_time_to_send_rtcp_ms_ = clock_->TimeInMilliseconds();
}

bool RTCPSender::IsTmmbrEnabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return flags_.Has(kRtcpTmmbr);
}

void RTCPSender::SetTmmbrEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(lock_);
  if (enabled)
    flags_.Add(kRtcpTmmbr, false);
  else
    flags_.Remove(kRtcpTmmbr);
}

void RTCPSender::SetTmmbrTarget(uint32_t target_bitrate_bps) {
  std::lock_guard<std::mutex> lock(lock_);
  tmmbr_send_bps_ = target_bitrate_bps;
}

void RTCPSender::SetBoundingSet(std::vector<rtcp::TmmbItem> bounding_set) {
  std::lock_guard<std::mutex> lock(lock_);
  tmmbn_to_send_ = std::move(bounding_set);
  // Volatile, so each new bounding set is announced by one compound.
  flags_.Add(kRtcpTmmbn, true);
}

void RTCPSender::SetMaxPacketSize(size_t max_packet_size) {
  std::lock_guard<std::mutex> lock(lock_);
  max_packet_size_ = max_packet_size;
}

void RTCPSender::SetTimestampOffset(uint32_t timestamp_offset) {
  std::lock_guard<std::mutex> lock(lock_);
  timestamp_offset_ = timestamp_offset;
}

void RTCPSender::SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms,
                                int8_t payload_type) {
  std::lock_guard<std::mutex> lock(lock_);
  last_rtp_timestamp_ = rtp_timestamp;
  // A negative capture time means now. Storing a non-negative value also lifts the check in
  // SendCompound that holds back sender reports before the first frame.
  last_frame_capture_time_ms_ = capture_time_ms < 0 ? clock_->TimeInMilliseconds() : capture_time_ms;
  last_payload_type_ = payload_type;
}

void RTCPSender::SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz) {
  std::lock_guard<std::mutex> lock(lock_);
  // Stored in whole kHz: 48000 gives 48, and a rate below 1000 Hz gives 0, which BuildSR treats as
  // unknown.
  rtp_clock_rates_khz_[payload_type] = rtp_clock_rate_hz / 1000;
}

uint32_t RTCPSender::GetSsrc() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ssrc_;
}

void RTCPSender::SetSsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  // Replacing an SSRC already in use schedules a report 100 ms from now so that peers soon learn
  // the new one. The first assignment leaves the schedule alone.
  if (ssrc_ != 0) next_time_to_send_rtcp_ms_ = clock_->TimeInMilliseconds() + 100;
  ssrc_ = ssrc;
}

void RTCPSender::SetRemoteSsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  remote_ssrc_ = ssrc;
}

int32_t RTCPSender::SetCname(const char* cname) {
  if (!cname) return -1;
  const std::string text(cname);
  // SDES stores an item's length in one byte, so 255 is the longest text it can carry. A refused
  // name leaves the previous one in place.
  if (text.size() >= 256) {
    RTC_LOG(LS_WARNING) << "<ZIDU> CNAME of " << text.size() << " bytes refused: 255 at most";
    return -1;
  }
  std::lock_guard<std::mutex> lock(lock_);
  cname_ = text;
  return 0;
}

int32_t RTCPSender::AddCsrcCname(uint32_t ssrc, const char* cname) {
  if (!cname) return -1;
  std::lock_guard<std::mutex> lock(lock_);
  if (csrc_cnames_.size() >= kMaxCsrcCnames) return -1;
  csrc_cnames_[ssrc] = cname;
  return 0;
}

int32_t RTCPSender::RemoveCsrcCname(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  return csrc_cnames_.erase(ssrc) != 0 ? 0 : -1;
}

void RTCPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  std::lock_guard<std::mutex> lock(lock_);
  csrcs_ = csrcs;
}

int32_t RTCPSender::SetApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                               const uint8_t* data, uint16_t length) {
  // APP data must fill whole 32-bit words: 8 bytes pass, 6 are refused. A null pointer is accepted
  // with length 0.
  if (length % 4 != 0 || (length != 0 && data == nullptr)) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Failed to SetApplicationSpecificData.";
    return -1;
  }
  std::lock_guard<std::mutex> lock(lock_);
  // The flag and the data change under one lock, so BuildAPP cannot see one without the other. The
  // packet goes out with the next compound, not from here.
  flags_.Add(kRtcpApp, true);
  app_sub_type_ = sub_type;
  app_name_ = name;
  app_data_.assign(data, data + length);
  return 0;
}

int32_t RTCPSender::SetVoipMetric(const rtcp::VoipMetric& voip_metric) {
  std::lock_guard<std::mutex> lock(lock_);
  // There is a single slot: a second metric set before the next XR packet replaces the first.
  xr_voip_metric_ = voip_metric;
  flags_.Add(kRtcpXrVoipMetric, true);
  return 0;
}

bool RTCPSender::IsXrReferenceTimeEnabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return xr_send_receiver_reference_time_enabled_;
}

void RTCPSender::SetXrReferenceTimeEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(lock_);
  xr_send_receiver_reference_time_enabled_ = enabled;
}

void RTCPSender::SetTargetBitrateAllocation(const VideoBitrateAllocation& allocation) {
  std::lock_guard<std::mutex> lock(lock_);
  // Held until BuildXR consumes it. While it is held, ScheduleReport adds an XR packet to the next
  // compound that contains a report.
  video_bitrate_allocation_ = allocation;
  flags_.Add(kRtcpXrTargetBitrate, true);
}

// Sends one packet at once, outside the compound, with no repeats and no effect on pending flags
// or the report timer. Returns false when RTCP is off, building fails or the transport refuses a
// datagram. The caller must not hold lock_.
bool RTCPSender::SendStandalone(const rtcp::RtcpPacket& packet) {
  size_t max_packet_size;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (mode_ == RtcpMode::kOff) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Can't send rtcp if it is disabled.";
      return false;
    }
    max_packet_size = max_packet_size_;
  }
  // The size limit was copied under lock_, so building and sending can proceed without it.
  uint8_t buffer[kBufferSize];
  OnceSender sender(transport_);
  const bool built = packet.Build(buffer, std::min(max_packet_size, kBufferSize), &sender);
  return built && !sender.failed();
}

bool RTCPSender::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  return SendStandalone(packet);
}

bool RTCPSender::SendSnfsPacket(const rtcp::Snfs& packet) { return SendStandalone(packet); }

// Answers an Snfs message by echoing its msgid, which lets the peer match the acknowledgement to
// its request.
void RTCPSender::AckSnfs(uint16_t msgid, uint32_t media_ssrc, uint32_t value) {
  rtcp::Snfs ack;
  ack.kind = rtcp::Snfs::kKindAck;
  ack.msgid = msgid;
  ack.value = value;
  ack.SetMediaSsrc(media_ssrc);
  // GetSsrc locks and unlocks before SendSnfsPacket locks again, so this method must not hold
  // lock_ itself.
  const uint32_t own_ssrc = GetSsrc();
  ack.SetSenderSsrc(own_ssrc);
  RTC_LOG(LS_VERBOSE) << "<ZIDU> Snfs acknowledged m_ssrc " << media_ssrc << " s_ssrc "
                      << own_ssrc << " msgid " << msgid;
  SendSnfsPacket(ack);
}

RtcpPacketTypeCounter RTCPSender::packet_type_counter() const {
  std::lock_guard<std::mutex> lock(lock_);
  return packet_type_counter_;
}

int64_t RTCPSender::next_time_to_send_rtcp_ms() const {
  std::lock_guard<std::mutex> lock(lock_);
  return next_time_to_send_rtcp_ms_;
}

}  // namespace webrtc_qos
