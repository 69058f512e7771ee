/*
 * Parses compound RTCP packets, keeps what remote endpoints report about the local streams, and
 * passes the results to the RTP module and the observers. OnIncomingRtcp works in two phases:
 * ParseCompound walks the blocks under receiver_lock_ while a Handle method per known type updates
 * long-lived state and a PacketSummary, then RaiseCallbacks acts on that summary with the lock
 * released. Getters of the long-lived state and the timeout checks take receiver_lock_ themselves,
 * so they must not be called while it is held. The statistics observer has its own feedback_lock_,
 * taken after receiver_lock_ where both are needed. Per-remote tables stay bounded because
 * TouchRemote runs before a remote gains an entry.
 */
#include "realtime/rtp_rtcp/rtcp_receiver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/rtp_rtcp/rtcp_kind.h"
#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_receiver_policy.h"
#include "realtime/rtp_rtcp/tmmbr_help.h"

namespace webrtc_qos {
namespace {

// Applies twice: to the age of a single request in TmmbrCandidates and to the last activity of a
// whole peer in ExpireTmmbr.
constexpr int64_t kTmmbrTimeoutMs = 25000;
constexpr int64_t kMaxWarningLogIntervalMs = 10000;
constexpr int64_t kCounterLogIntervalMs = 2000;
// Number of RTCP intervals that may pass without a report, or without sequence number progress,
// before the timeout checks fire.
constexpr int64_t kRrTimeoutIntervals = 3;

// Keeps the middle 32 bits of a 64-bit NTP time: 16 bits of seconds and 16 bits of fraction. For
// example 0x0001000280000000 becomes 0x00028000, which is 2.5 s; the higher seconds bits are lost,
// so compact times wrap about every 18 hours and may only be compared by unsigned subtraction.
uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// Compares 16-bit sequence numbers across the wrap. With prev 65534 and value 2 the difference is
// 4, so 2 is newer; swapped, it is 65532 and the answer is false. Equal numbers, and numbers
// exactly 0x8000 apart, are not newer.
bool IsNewer(uint16_t value, uint16_t prev) {
  const uint16_t diff = static_cast<uint16_t>(value - prev);
  return diff != 0 && diff < 0x8000;
}

}  // namespace

// Counts a request as unique when it moves past the newest number seen so far. Requests for 10,
// 12, 11, 12 give 4 requests but 2 unique ones, because 11 lies behind 12 and the second 12 is a
// repeat.
void NackRequestStats::ReportRequest(uint16_t sequence_number) {
  ++requests_;
  if (!has_newest_ || IsNewer(sequence_number, newest_)) {
    has_newest_ = true;
    newest_ = sequence_number;
    ++unique_requests_;
  }
}

// Result of one compound packet, built on the stack by OnIncomingRtcp. The Handle methods fill it
// under receiver_lock_; RaiseCallbacks can read it without the lock because no other thread sees
// it. Lists grow across the blocks of the packet, while single values keep what the last block
// wrote.
struct RTCPReceiver::PacketSummary {
  // Bit set of the kRtcp flags. A handler sets its flag after the block has parsed and passed its
  // SSRC checks, and RaiseCallbacks chooses its actions from these bits.
  uint32_t kinds = 0;
  uint32_t remote_ssrc = 0;
  std::vector<uint16_t> nack_list;
  std::vector<ReceivedReportBlock> report_blocks;
  int64_t rtt_ms = 0;
  uint32_t remb_bitrate_bps = 0;
  std::unique_ptr<rtcp::TransportFeedback> transport_feedback;
  // Empty unless an XR block carried a target bitrate, so an allocation of zero can be told apart
  // from no allocation.
  std::optional<VideoBitrateAllocation> target_bitrate_allocation;
  uint64_t rpsi_word = 0;
  uint8_t vbcm_value = 0;
  uint8_t vbcm_stop_three_streams = 0;
  // The has_ flags keep an absent field distinct from one sent as zero, since an absent field is
  // stored as 0.
  struct {
    uint32_t bitmask = 0;
    bool has_bitmask = false;
    bool has_small_level = false;
    uint8_t small_level = 0;
    bool has_screen_weak = false;
    uint8_t screen_weak = 0;
    std::vector<uint8_t> octets;
    uint16_t msgid = 0;
    uint32_t media_ssrc = 0;
  } snfs;
};

// The clock is dereferenced here and must not be null, whereas owner, config and the individual
// observers are tested before use. Both log timers start at the current time, so the first
// skipped-block warning comes 10 s after construction at the earliest.
RTCPReceiver::RTCPReceiver(webrtc::Clock* clock, bool receiver_only, const Observers& observers,
                           ModuleRtpRtcp* owner, const QosEngineConfig* config)
    : clock_(clock),
      receiver_only_(receiver_only),
      observers_(observers),
      owner_(owner),
      config_(config),
      last_skipped_warning_ms_(clock->TimeInMilliseconds()),
      last_counter_log_ms_(clock->TimeInMilliseconds()) {}

RTCPReceiver::~RTCPReceiver() = default;

// Returns false for empty input or when the very first header is invalid, and then no callbacks
// are raised. A packet that breaks off later still returns true and delivers what was parsed up to
// that point.
bool RTCPReceiver::OnIncomingRtcp(const uint8_t* packet, size_t length) {
  if (length == 0 || packet == nullptr) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Incoming empty RTCP packet";
    return false;
  }
  PacketSummary summary;
  if (!ParseCompound(packet, length, &summary)) return false;
  // Must stay outside ParseCompound: RaiseCallbacks locks receiver_lock_ again, and std::mutex is
  // not recursive.
  RaiseCallbacks(summary);
  return true;
}

// Holds receiver_lock_ for the whole walk, so the Handle methods and their helpers rely on it
// being held and must not lock it again.
bool RTCPReceiver::ParseCompound(const uint8_t* packet, size_t length, PacketSummary* summary) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  const uint8_t* p = packet;
  const uint8_t* const end = packet + length;
  rtcp::CommonHeader header;
  // NextPacket depends on a header that parsed, which is why a failed Parse leaves the loop
  // instead of continuing.
  for (; p < end; p = header.NextPacket()) {
    if (!header.Parse(p, static_cast<size_t>(end - p))) {
      // A bad first header rejects the packet as a whole. A bad later one counts as a single
      // skipped block and ends the walk, because without its length the start of the next block is
      // unknown.
      if (p == packet) {
        RTC_LOG(LS_WARNING) << "<ZIDU> Incoming invalid RTCP packet";
        return false;
      }
      ++skipped_blocks_;
      break;
    }
    // -1 means no packet yet. The time is taken at the first valid header, even if that block's
    // type turns out to be unsupported.
    if (counter_.first_packet_time_ms == -1)
      counter_.first_packet_time_ms = clock_->TimeInMilliseconds();
    switch (header.type()) {
      case rtcp::SenderReport::kPacketType: HandleSr(header, summary); break;
      case rtcp::ReceiverReport::kPacketType: HandleRr(header, summary); break;
      case rtcp::Sdes::kPacketType: HandleSdes(header, summary); break;
      case rtcp::Bye::kPacketType: HandleBye(header); break;
      case rtcp::Rtpfb::kPacketType:
        switch (header.fmt()) {
          case rtcp::Nack::kFeedbackMessageType: HandleNack(header, summary); break;
          case rtcp::Tmmbr::kFeedbackMessageType: HandleTmmbr(header, summary); break;
          case rtcp::Tmmbn::kFeedbackMessageType: HandleTmmbn(header, summary); break;
          case rtcp::RapidResyncRequest::kFeedbackMessageType:
            HandleResyncRequest(header, summary);
            break;
          case rtcp::TransportFeedback::kFeedbackMessageType:
            HandleTransportFeedback(header, summary);
            break;
          default: ++skipped_blocks_; break;
        }
        break;
      case rtcp::Psfb::kPacketType:
        switch (header.fmt()) {
          case rtcp::Pli::kFeedbackMessageType: HandlePli(header, summary); break;
          case rtcp::Rpsi::kFeedbackMessageType: HandleRpsi(header, summary); break;
          case rtcp::Fir::kFeedbackMessageType: HandleFir(header, summary); break;
          case rtcp::Vbcm::kFeedbackMessageType: HandleVbcm(header, summary); break;
          case rtcp::Remb::kFeedbackMessageType: HandleRemb(header, summary); break;
          case rtcp::Snfs::kFeedbackMessageType: HandleSnfs(header, summary); break;
          default: ++skipped_blocks_; break;
        }
        break;
      case rtcp::ExtendedReports::kPacketType: HandleXr(header, summary); break;
      default: ++skipped_blocks_; break;
    }
  }

  // Runs with receiver_lock_ held, so this observer must not call back into methods that take the
  // lock, such as packet_type_counter().
  if (observers_.packet_type_counter)
    observers_.packet_type_counter->OnPacketTypeCounters(main_ssrc_, counter_);

  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (skipped_blocks_ != 0 && now_ms - last_skipped_warning_ms_ >= kMaxWarningLogIntervalMs) {
    last_skipped_warning_ms_ = now_ms;
    RTC_LOG(LS_WARNING) << "<ZIDU> " << skipped_blocks_
                        << " RTCP blocks were skipped due to being malformed or of "
                           "unrecognized/unsupported type, during the past "
                        << kMaxWarningLogIntervalMs / 1000 << " second period.";
  }
  return true;
}

// Extends the life of a peer that is already known; an SR or RR from a stranger creates no TMMBR
// state. This delays ExpireTmmbr but not the age limit on single requests, which carry their own
// time.
void RTCPReceiver::RefreshTmmbrActivity(uint32_t remote_ssrc, int64_t now_ms) {
  const auto it = tmmbr_peers_.find(remote_ssrc);
  if (it == tmmbr_peers_.end()) return;
  it->second.last_time_ms = now_ms;
  TouchRemote(remote_ssrc);
}

// Marks a remote as the most recently used and, when the table is full, evicts the least recently
// used one. Call it before adding the remote to report_blocks_, tmmbr_peers_, fir_records_ or
// cnames_: those entries are found for eviction through remote_activity_, and an entry without a
// record there would escape the bound.
void RTCPReceiver::TouchRemote(uint32_t remote_ssrc) {
  // A counter rather than the clock gives each touch a distinct rank, even when several happen in
  // the same millisecond.
  const uint64_t now = ++activity_clock_;
  const auto it = remote_activity_.find(remote_ssrc);
  if (it != remote_activity_.end()) {
    it->second = now;
    return;
  }
  if (remote_activity_.size() >= kMaxRemoteSsrcs) {
    auto oldest = remote_activity_.end();
    for (auto r = remote_activity_.begin(); r != remote_activity_.end(); ++r) {
      // The remote selected by SetRemoteSsrc is never evicted, however long it has been quiet, so
      // a flood of other SSRCs cannot push out its state.
      if (r->first == remote_ssrc_) continue;
      if (oldest == remote_activity_.end() || r->second < oldest->second) oldest = r;
    }
    if (oldest != remote_activity_.end()) ForgetRemote(oldest->first);
  }
  remote_activity_.emplace(remote_ssrc, now);
}

// Drops the remote from each table that TouchRemote bounds. A new per-remote table has to be added
// here as well, or its entries would outlive the eviction.
void RTCPReceiver::ForgetRemote(uint32_t remote_ssrc) {
  for (auto& [source, by_remote] : report_blocks_) by_remote.erase(remote_ssrc);
  tmmbr_peers_.erase(remote_ssrc);
  fir_records_.erase(remote_ssrc);
  cnames_.erase(remote_ssrc);
  remote_activity_.erase(remote_ssrc);
}

// Accepts sender info just from the selected remote. An SR from another SSRC is flagged as a
// receiver report instead, so its report blocks still count but its timing does not replace the
// stored sender state.
void RTCPReceiver::HandleSr(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::SenderReport sr;
  if (!sr.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  const uint32_t remote = sr.sender_ssrc();
  summary->remote_ssrc = remote;
  RefreshTmmbrActivity(remote, clock_->TimeInMilliseconds());
  if (remote == remote_ssrc_) {
    summary->kinds |= kRtcpSr;
    // The 64-bit NTP time is split into seconds in the upper half and fraction in the lower half.
    remote_sender_.ntp_seconds = static_cast<uint32_t>(sr.ntp() >> 32);
    remote_sender_.ntp_fraction = static_cast<uint32_t>(sr.ntp());
    remote_sender_.rtp_timestamp = sr.rtp_timestamp();
    remote_sender_.packet_count = sr.sender_packet_count();
    remote_sender_.octet_count = sr.sender_octet_count();
    // A nonzero arrival time also serves as the marker that sender info exists; GetRemoteNtp and
    // GetRemoteSenderInfo test it.
    remote_sender_arrival_ntp_ = clock_->CurrentNtpTime();
  } else {
    summary->kinds |= kRtcpRr;
  }
  for (const rtcp::ReportBlock& block : sr.report_blocks())
    HandleReportBlock(block, summary, remote);
}

void RTCPReceiver::HandleRr(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::ReceiverReport rr;
  if (!rr.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const uint32_t remote = rr.sender_ssrc();
  // Set for receiver reports and not for sender reports, so ReceiverReportTimedOut measures the
  // gap between RRs alone.
  last_rr_ms_ = now_ms;
  summary->remote_ssrc = remote;
  RefreshTmmbrActivity(remote, now_ms);
  summary->kinds |= kRtcpRr;
  for (const rtcp::ReportBlock& block : rr.report_blocks())
    HandleReportBlock(block, summary, remote);
}

// Stores one block under its local source SSRC and the reporting remote, and derives a round-trip
// time from it. Blocks about streams that are not registered here are ignored before they can
// create any state.
void RTCPReceiver::HandleReportBlock(const rtcp::ReportBlock& block, PacketSummary* summary,
                                     uint32_t remote_ssrc) {
  if (!IsRegistered(block.source_ssrc())) return;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  TouchRemote(remote_ssrc);
  ReportBlockStats& stats = report_blocks_[block.source_ssrc()][remote_ssrc];
  stats.block.remote_ssrc = remote_ssrc;
  stats.block.source_ssrc = block.source_ssrc();
  stats.block.fraction_lost = block.fraction_lost();
  stats.block.packets_lost = block.cumulative_lost();
  // Must run before the stored value is overwritten on the next statement. SequenceNumberStalled
  // uses this time to detect that the remote no longer sees new packets.
  if (block.extended_high_seq_num() > stats.block.extended_highest_sequence_number)
    last_increased_sequence_number_ms_ = now_ms;
  stats.block.extended_highest_sequence_number = block.extended_high_seq_num();
  stats.block.jitter = block.jitter();
  stats.block.last_sender_report_timestamp = block.last_sr();
  stats.block.delay_since_last_sender_report = block.delay_since_last_sr();

  int64_t rtt_ms = 0;
  // A last_sr of 0 means the reporter has not yet received a sender report, so there is nothing to
  // measure from.
  if (!receiver_only_ && block.last_sr() != 0) {
    const uint32_t now_compact = CompactNtp(clock_->CurrentNtpTime());
    // Time since our SR left, minus the time the remote held it. With now 0x00050000, last_sr
    // 0x00040000 and a delay of 0x00008000 the result is 0x00008000, half a second. Unsigned
    // arithmetic keeps this right when the compact clock wraps.
    const uint32_t rtt_ntp = now_compact - (block.last_sr() + block.delay_since_last_sr());
    rtt_ms = CompactNtpRttToMs(rtt_ntp);
    stats.max_rtt_ms = std::max(stats.max_rtt_ms, rtt_ms);
    // The first sample is taken unconditionally, since otherwise an initial minimum of zero could
    // never be replaced.
    if (stats.num_rtts == 0 || rtt_ms < stats.min_rtt_ms) stats.min_rtt_ms = rtt_ms;
    stats.last_rtt_ms = rtt_ms;
    stats.sum_rtt_ms += rtt_ms;
    ++stats.num_rtts;
  }
  // Stays 0 when no round trip could be measured for this block.
  summary->rtt_ms = rtt_ms;
  summary->report_blocks.push_back(stats.block);
}

void RTCPReceiver::HandleSdes(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Sdes sdes;
  if (!sdes.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  for (const rtcp::Sdes::Chunk& chunk : sdes.chunks()) {
    TouchRemote(chunk.ssrc);
    cnames_[chunk.ssrc] = chunk.cname;
    // Nested inside receiver_lock_, which fixes the lock order. Code that holds feedback_lock_
    // must not go on to take receiver_lock_, and OnCnameChanged runs with both held.
    std::lock_guard<std::mutex> lock(feedback_lock_);
    if (stats_observer_) stats_observer_->OnCnameChanged(chunk.cname, chunk.ssrc);
  }
  summary->kinds |= kRtcpSdes;
}

// Clears the departed remote's reports, FIR record and CNAME at once, but leaves its slot in
// remote_activity_ to normal eviction.
void RTCPReceiver::HandleBye(const rtcp::CommonHeader& header) {
  rtcp::Bye bye;
  if (!bye.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  const uint32_t remote = bye.sender_ssrc();
  for (auto& [source, by_remote] : report_blocks_) by_remote.erase(remote);
  const auto it = tmmbr_peers_.find(remote);
  // The peer is marked rather than erased, so its bandwidth limit stays in force until ExpireTmmbr
  // has timed it out and can remove it.
  if (it != tmmbr_peers_.end()) it->second.ready_for_delete = true;
  fir_records_.erase(remote);
  cnames_.erase(remote);
  xr_rtt_ms_ = 0;
}

void RTCPReceiver::HandleNack(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Nack nack;
  if (!nack.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  // NACKs matter to the sending side, so a receive-only instance ignores them, as it does those
  // for another stream.
  if (receiver_only_ || nack.media_ssrc() != main_ssrc_) return;
  for (uint16_t number : nack.packet_ids()) {
    summary->nack_list.push_back(number);
    nack_stats_.ReportRequest(number);
  }
  // An empty NACK sets no flag and is not counted. The request totals are copied from nack_stats_,
  // not added, because that object already accumulates over the life of the receiver.
  if (!nack.packet_ids().empty()) {
    summary->kinds |= kRtcpNack;
    ++counter_.nack_packets;
    counter_.nack_requests = nack_stats_.requests();
    counter_.unique_nack_requests = nack_stats_.unique_requests();
  }
}

// Records a bandwidth limit asked of the main stream. At most one item per block is used: the loop
// stops at the first one that names main_ssrc_ with a nonzero bitrate.
void RTCPReceiver::HandleTmmbr(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Tmmbr tmmbr;
  if (!tmmbr.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  // The requester is the media SSRC if that is set, otherwise the sender. Sender 7 with media SSRC
  // 0 is filed under 7, and sender 7 with media SSRC 9 under 9.
  const uint32_t requester = tmmbr.media_ssrc() != 0 ? tmmbr.media_ssrc() : tmmbr.sender_ssrc();
  for (const rtcp::TmmbItem& item : tmmbr.requests()) {
    if (item.ssrc() != main_ssrc_ || item.bitrate_bps() == 0) continue;
    const int64_t now_ms = clock_->TimeInMilliseconds();
    TouchRemote(requester);
    TmmbrPeerState& peer = tmmbr_peers_[requester];
    peer.last_time_ms = now_ms;
    // The stored item carries the requester's SSRC instead of ours, so the bounding set shows who
    // imposed each limit. A newer request from the same requester replaces the older one.
    peer.requests[requester] = {
        rtcp::TmmbItem(requester, item.bitrate_bps(), item.packet_overhead()), now_ms};
    summary->kinds |= kRtcpTmmbr;
    break;
  }
}

void RTCPReceiver::HandleTmmbn(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Tmmbn tmmbn;
  if (!tmmbn.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  TouchRemote(tmmbn.sender_ssrc());
  auto [it, inserted] = tmmbr_peers_.try_emplace(tmmbn.sender_ssrc());
  // Just a new peer gets a start time. For an existing one the TMMBN does not extend the timeout.
  if (inserted) it->second.last_time_ms = clock_->TimeInMilliseconds();
  summary->kinds |= kRtcpTmmbn;
  // Replaces the previous list, also with an empty one, which GetTmmbnBoundingSet then reports as
  // no bounding set.
  it->second.tmmbn = tmmbn.items();
}

void RTCPReceiver::HandleResyncRequest(const rtcp::CommonHeader& header,
                                       PacketSummary* summary) {
  rtcp::RapidResyncRequest request;
  if (!request.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  summary->kinds |= kRtcpSrReq;
}

void RTCPReceiver::HandleTransportFeedback(const rtcp::CommonHeader& header,
                                           PacketSummary* summary) {
  auto feedback = std::make_unique<rtcp::TransportFeedback>();
  if (!feedback->Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  // Not filtered by SSRC here; RaiseCallbacks compares the media SSRC with the main and registered
  // ones before passing it on.
  summary->transport_feedback = std::move(feedback);
  summary->kinds |= kRtcpTransportFeedback;
}

void RTCPReceiver::HandlePli(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Pli pli;
  if (!pli.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  if (pli.media_ssrc() == main_ssrc_) {
    ++counter_.pli_packets;
    summary->kinds |= kRtcpPli;
  }
}

void RTCPReceiver::HandleRpsi(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Rpsi rpsi;
  if (!rpsi.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> RTCPReceiver::HandleRpsi(), rpsi.media_ssrc="
                      << rpsi.media_ssrc() << ", main_ssrc_=" << main_ssrc_;
  if (rpsi.media_ssrc() != main_ssrc_) return;
  const uint64_t word = rpsi.picture_id();
  summary->rpsi_word = word;
  // The request flag decides which half of the word is used. With the flag clear, 0x00070005 sets
  // idr_nr_ to 7 from bits 16 to 31 and leaves last_cor_fn_ alone; with it set, the low 16 bits go
  // to last_cor_fn_.
  if ((word & kRpsiRequestFlag) == 0)
    idr_nr_ = static_cast<uint16_t>(word >> 16);
  else
    last_cor_fn_ = static_cast<uint16_t>(word);
  summary->kinds |= kRtcpRpsi;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> Received rpsi feedback.";
}

// Each matching request is counted, but repeats are kept from triggering further key frames.
void RTCPReceiver::HandleFir(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Fir fir;
  if (!fir.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  const uint32_t remote = fir.sender_ssrc();
  for (const rtcp::Fir::Request& request : fir.requests()) {
    if (request.ssrc != main_ssrc_) continue;
    ++counter_.fir_packets;
    const int64_t now_ms = clock_->TimeInMilliseconds();
    TouchRemote(remote);
    const auto it = fir_records_.find(remote);
    if (it == fir_records_.end()) {
      fir_records_[remote] = {now_ms, request.seq_nr};
      summary->kinds |= kRtcpFir;
    } else if (it->second.sequence_number != request.seq_nr &&
               now_ms - it->second.time_ms >= 17) {
      it->second = {now_ms, request.seq_nr};
      summary->kinds |= kRtcpFir;
    }
  }
}

void RTCPReceiver::HandleVbcm(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Vbcm vbcm;
  if (!vbcm.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> RTCPReceiver::HandleVbcm(), vbcm.media_ssrc="
                      << vbcm.media_ssrc() << ", main_ssrc_=" << main_ssrc_
                      << "vbcm pt=" << int{vbcm.pt()} << ", len=" << vbcm.len()
                      << ", octstr=" << vbcm.octstr();
  if (vbcm.media_ssrc() != main_ssrc_) return;
  // A payload that is not exactly one octet long is handed to MapVbcm as 0xFF in place of its
  // value.
  const VbcmRequest request =
      MapVbcm(vbcm.pt(), vbcm.len(), static_cast<uint8_t>(vbcm.len() == 1 ? vbcm.octstr() : 0xFF));
  summary->vbcm_value = request.value;
  summary->vbcm_stop_three_streams = request.stop_three_streams ? 1 : 0;
  summary->kinds |= kRtcpVbcm;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> Received vbcm feedback.";
}

void RTCPReceiver::HandleRemb(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Remb remb;
  if (!remb.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  summary->kinds |= kRtcpRemb;
  // Clamps instead of truncating: a plain cast would turn an estimate just above the 32-bit range
  // into a tiny bitrate.
  summary->remb_bitrate_bps = static_cast<uint32_t>(
      std::min<uint64_t>(remb.bitrate_bps(), std::numeric_limits<uint32_t>::max()));
}

void RTCPReceiver::HandleSnfs(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::Snfs snfs;
  if (!snfs.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  summary->kinds |= kRtcpSnfs;
  auto& out = summary->snfs;
  out.has_bitmask = snfs.bitmask.has_value();
  out.bitmask = snfs.bitmask.value_or(0);
  out.has_small_level = snfs.small_level.has_value();
  out.small_level = snfs.small_level.value_or(0);
  out.has_screen_weak = snfs.screen_weak.has_value();
  out.screen_weak = snfs.screen_weak.value_or(0);
  out.octets = snfs.octets;
  out.msgid = snfs.msgid;
  out.media_ssrc = snfs.media_ssrc();
  summary->remote_ssrc = snfs.sender_ssrc();
}

// Handles three independent parts of one XR block: the remote's reference time, which
// GetLastXrTimeInfo later hands out for a reply, the answers to our own reference times, and a
// target bitrate per layer.
void RTCPReceiver::HandleXr(const rtcp::CommonHeader& header, PacketSummary* summary) {
  rtcp::ExtendedReports xr;
  if (!xr.Parse(header)) {
    ++skipped_blocks_;
    return;
  }
  if (xr.rrtr()) {
    xr_reference_ssrc_ = xr.sender_ssrc();
    xr_reference_compact_ntp_ = CompactNtp(xr.rrtr()->ntp);
    xr_reference_arrival_ntp_ = clock_->CurrentNtpTime();
  }
  for (const rtcp::ReceiveTimeInfo& item : xr.dlrr().sub_blocks) {
    // A last_rr of 0 means the remote had no reference time from us, so no round trip can be
    // computed.
    if (!IsRegistered(item.ssrc) || !xr_rtt_enabled_ || item.last_rr == 0) continue;
    const uint32_t now_compact = CompactNtp(clock_->CurrentNtpTime());
    // The same wrapping subtraction as for report blocks. If several entries match, the last one
    // is kept until TakeXrRtt collects it.
    xr_rtt_ms_ = CompactNtpRttToMs(now_compact - item.delay_since_last_rr - item.last_rr);
  }
  if (xr.target_bitrate()) {
    VideoBitrateAllocation allocation;
    for (const rtcp::TargetBitrate::Item& item : xr.target_bitrate()->items) {
      // The layer indexes come from the packet, so they are checked before SetBitrate uses them. A
      // bad item is dropped and the others still count.
      if (item.spatial_layer >= kMaxSpatialLayers || item.temporal_layer >= kMaxTemporalStreams) {
        RTC_LOG(LS_WARNING) << "<ZIDU> Invalid layer in XR target bitrate pack: spatial index "
                            << static_cast<char>('0' + item.spatial_layer % 10)
                            << ", temporal index "
                            << static_cast<char>('0' + item.temporal_layer % 10)
                            << ", dropping.";
        continue;
      }
      allocation.SetBitrate(item.spatial_layer, item.temporal_layer,
                            item.target_bitrate_kbps * 1000);
    }
    summary->target_bitrate_allocation = allocation;
  }
}

bool RTCPReceiver::IsRegistered(uint32_t ssrc) const {
  return ssrc == main_ssrc_ || registered_ssrcs_.count(ssrc) != 0;
}

// Acts on one parsed packet without holding receiver_lock_, so the module and most observers may
// call the locking getters from their callbacks. Null observers and a null owner are skipped.
void RTCPReceiver::RaiseCallbacks(PacketSummary& summary) {
  // Takes receiver_lock_ internally and so has to come before or after the locked block below, not
  // inside it. Running first also means that a REMB in the same packet reaches the bandwidth
  // observer after the TMMBR limit.
  if (summary.kinds & kRtcpTmmbr) RecomputeTmmbr();

  const int64_t now_ms = clock_->TimeInMilliseconds();
  uint32_t main_ssrc;
  std::set<uint32_t> registered;
  uint16_t idr_nr, last_cor_fn;
  std::string stream_name;
  {
    // Copies what the callbacks need in one go, giving them a consistent view even if
    // SetLocalSsrcs runs meanwhile. idr_nr already includes an RPSI from this very packet.
    std::lock_guard<std::mutex> lock(receiver_lock_);
    main_ssrc = main_ssrc_;
    registered = registered_ssrcs_;
    idr_nr = idr_nr_;
    last_cor_fn = last_cor_fn_;
    stream_name = stream_name_;
  }
  RtcpIntraFrameObserver* const intra = observers_.intra_frame;
  const bool ltr_on = g_zidu_enable_ltr.load() != 0;

  if (!receiver_only_) {
    if ((summary.kinds & kRtcpSrReq) && owner_) owner_->RequestSenderReport();
    if ((summary.kinds & kRtcpNack) && !summary.nack_list.empty()) {
      if (rtc::LogMessage::Loggable(rtc::LS_VERBOSE)) {
        for (uint16_t number : summary.nack_list)
          RTC_LOG(LS_VERBOSE) << "<ZIDU> #arq_request Incoming NACK detail  sn " << number;
      }
      if (owner_) owner_->OnNackList(summary.nack_list);
      // Asked after OnNackList, and not at all without an intra-frame observer. When it reports a
      // timeout, retransmission is backed up by a key frame, or by an LTR recovery request if LTR
      // is enabled.
      if (intra && owner_ && owner_->TakeNackResponseTimeout()) {
        if (!ltr_on) {
          // The last argument is true for requests raised by this class itself and false, further
          // down, for those that arrived in the packet.
          intra->OnReceivedIntraFrameRequest(main_ssrc, true);
          ++iframe_by_ltr_cnts_;
          RTC_LOG(LS_VERBOSE) << "<ZIDU> #audio_first  nack_res_time_out_force_key_frame handle "
                              << stream_name << " " << this;
        } else {
          intra->OnReceivedRPSI(main_ssrc, LtrRecoveryWord(idr_nr), true);
          RTC_LOG(LS_VERBOSE) << "<ZIDU> #audio_first nack_res_time_out_force LTR recovery, "
                                 "local_ssrc="
                              << main_ssrc << ", idr_nr=" << idr_nr;
          ++ltr_by_no_rpsi_cnts_;
          // A hardware encoder cannot carry out the LTR recovery, so a key frame request follows.
          // Both counters then go up for this one event.
          if (owner_->IsHardwareEncoder()) {
            RTC_LOG(LS_VERBOSE)
                << "<ZIDU> hardware encoder does not support ltr recovery request, convert to FIR!";
            intra->OnReceivedIntraFrameRequest(main_ssrc, true);
            ++iframe_by_ltr_cnts_;
          }
        }
      }
    }
  }

  if (intra) {
    std::ostringstream text;
    text << "f_req ssrc:" << main_ssrc;
    bool appended = false;
    // PLI and FIR in the same packet lead to a single key frame request, logged as PLI.
    if (summary.kinds & (kRtcpPli | kRtcpFir)) {
      const char* name = (summary.kinds & kRtcpPli) ? "PLI" : "FIR";
      RTC_LOG(LS_VERBOSE) << "<ZIDU> Incoming " << name << " from SSRC=" << main_ssrc;
      intra->OnReceivedIntraFrameRequest(main_ssrc, false);
      text << ", Incoming::" << name << ".";
      appended = true;
    }
    if (summary.kinds & kRtcpRpsi) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> Incoming RPSI from SSRC=" << main_ssrc;
      // The word is passed on whether or not the request flag is set. When it is set and the
      // encoder is a hardware one, a key frame request is sent in addition.
      intra->OnReceivedRPSI(main_ssrc, summary.rpsi_word, false);
      if (summary.rpsi_word & kRpsiRequestFlag) {
        RTC_LOG(LS_VERBOSE) << "<ZIDU> Incoming RPSI rquest from SSRC=" << main_ssrc;
        text << " Incoming RPSI rquest.";
        if (owner_ && owner_->IsHardwareEncoder()) {
          RTC_LOG(LS_VERBOSE) << "<ZIDU> hardware encoder does not support ltr recovery request, "
                                 "convert to FIR local_ssrc="
                              << main_ssrc;
          intra->OnReceivedIntraFrameRequest(main_ssrc, false);
          ++iframe_by_ltr_cnts_;
          text << " (hw encoder) ltr rq convert to FIR.";
        }
      }
      appended = true;
    }
    if (summary.kinds & kRtcpVbcm) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> Incoming VBCM from SSRC=" << main_ssrc;
      // A stop notification is merely logged; its value is not passed to the encoder side.
      if (summary.vbcm_stop_three_streams) {
        RTC_LOG(LS_VERBOSE) << "<ZIDU> sdp3stream recv sfu notify stop 3stream local_ssrc="
                            << main_ssrc;
        text << " recv sfu notify stop 3stream.";
      } else {
        intra->OnReceivedVBCM(main_ssrc, summary.vbcm_value);
      }
      appended = true;
    }
    if (appended) RTC_LOG(LS_INFO) << "<ZIDU> " << text.str();
  }

  if (observers_.bandwidth) {
    if (summary.kinds & kRtcpRemb) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> Incoming REMB: " << summary.remb_bitrate_bps;
      observers_.bandwidth->OnEstimatedBitrate(summary.remb_bitrate_bps);
    }
    // Called for each packet with an SR or RR, even if no block concerned a local stream, so the
    // observer must accept an empty list.
    if (summary.kinds & (kRtcpSr | kRtcpRr))
      observers_.bandwidth->OnReceiverReportBlocks(summary.report_blocks, summary.rtt_ms, now_ms);
  }
  if ((summary.kinds & (kRtcpSr | kRtcpRr)) && owner_) owner_->OnReportBlocks(summary.report_blocks);

  if (observers_.transport_feedback && (summary.kinds & kRtcpTransportFeedback) &&
      summary.transport_feedback) {
    const uint32_t media_ssrc = summary.transport_feedback->media_ssrc();
    // Feedback for SSRCs that are not ours is dropped here, using the copied set rather than the
    // live one.
    if (media_ssrc == main_ssrc || registered.count(media_ssrc) != 0)
      observers_.transport_feedback->OnTransportFeedback(*summary.transport_feedback);
  }
  if (observers_.target_bitrate && summary.target_bitrate_allocation)
    observers_.target_bitrate->OnTargetBitrateAllocation(*summary.target_bitrate_allocation);

  if (!receiver_only_) {
    // Held across the callbacks so that SetStatisticsObserver cannot return while the old observer
    // is still in use. In turn, the observer must not call SetStatisticsObserver or
    // GetStatisticsObserver from OnReportStatistics.
    std::lock_guard<std::mutex> lock(feedback_lock_);
    if (stats_observer_) {
      for (const ReceivedReportBlock& block : summary.report_blocks) {
        RtcpStatistics statistics;
        statistics.fraction_lost = block.fraction_lost;
        statistics.packets_lost = block.packets_lost;
        statistics.extended_highest_sequence_number = block.extended_highest_sequence_number;
        statistics.jitter = block.jitter;
        stats_observer_->OnReportStatistics(statistics, block.source_ssrc);
      }
    }
  }

  // Runs after any packet that parsed, not just after loss feedback. Bit 0 of recovery_inhibit
  // turns it off, and PeriodicLtrRecoveryDue decides from loss and round-trip time whether a
  // recovery is due now.
  if (ltr_on && config_ && (config_->recovery_inhibit.load() & 1) == 0) {
    const int32_t average_loss = config_->down_up_avg_loss.load();
    const int32_t transport_loss = config_->twcc_loss_rate_.load();
    const int32_t rtt_ms = config_->round_trip_time_ms.load();
    if (DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate.load() && intra &&
        PeriodicLtrRecoveryDue(average_loss, transport_loss, rtt_ms)) {
      intra->OnReceivedRPSI(main_ssrc, LtrRecoveryWord(idr_nr), true);
      RTC_LOG(LS_VERBOSE) << "<ZIDU> period LTR recovery, local_ssrc=" << main_ssrc
                          << ", idr_nr=" << idr_nr << ", last_cor_fn=" << last_cor_fn
                          << ", g_twcc_rtt=" << rtt_ms << ", g_twcc_loss_rate=" << transport_loss
                          << ", g_download_and_up_loss_avg_Q100=" << average_loss
                          << ", loss_rate_tmp=" << std::max(average_loss, transport_loss);
      ++ltr_by_no_rpsi_cnts_;
    }
  }

  LogCounters(main_ssrc, idr_nr, now_ms);
}

// Writes the recovery counters at most about every 2 s, then resets them, so the two public
// counter getters return the numbers since the last log line rather than lifetime totals.
void RTCPReceiver::LogCounters(uint32_t main_ssrc, uint16_t idr_nr, int64_t now_ms) {
  if (now_ms - last_counter_log_ms_.load() <= kCounterLogIntervalMs) return;
  // Returns without moving the timer, so after a quiet spell the first event is logged at once
  // instead of up to 2 s later.
  if (ltr_by_no_rpsi_cnts_.load() == 0 && iframe_by_ltr_cnts_.load() == 0) return;
  RTC_LOG(LS_INFO) << "<ZIDU> rtcp_f_rq:: ssrc=" << main_ssrc << ", idr_nr=" << idr_nr
                   << ", ltr_by_no_rpsi_cnts=" << ltr_by_no_rpsi_cnts_.load()
                   << ", iframe_by_ltr_cnts=" << iframe_by_ltr_cnts_.load();
  last_counter_log_ms_ = now_ms;
  ltr_by_no_rpsi_cnts_ = 0;
  iframe_by_ltr_cnts_ = 0;
}

// Collects the requests that are still current and erases expired ones on the way. At 60000 ms the
// cutoff is 35000: a request from 34999 is erased and one from 35000 is kept.
std::vector<rtcp::TmmbItem> RTCPReceiver::TmmbrCandidates() {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  const int64_t timeout_ms = clock_->TimeInMilliseconds() - kTmmbrTimeoutMs;
  std::vector<rtcp::TmmbItem> candidates;
  for (auto& [remote, peer] : tmmbr_peers_) {
    for (auto it = peer.requests.begin(); it != peer.requests.end();) {
      if (it->second.second < timeout_ms) {
        // Continues from the iterator returned by erase, as the erased one is no longer valid.
        it = peer.requests.erase(it);
      } else {
        candidates.push_back(it->second.first);
        ++it;
      }
    }
  }
  return candidates;
}

// Reduces the current requests to the bounding set, reports its lowest bitrate and gives the set
// to the module. Must be called without receiver_lock_, which TmmbrCandidates takes.
void RTCPReceiver::RecomputeTmmbr() {
  std::vector<rtcp::TmmbItem> bounding = FindBoundingSet(TmmbrCandidates());
  if (!bounding.empty() && observers_.bandwidth) {
    const uint64_t bitrate = CalcMinBitrateBps(bounding);
    // A limit beyond 32 bits is not reported at all, unlike REMB, which is clamped.
    if (bitrate <= std::numeric_limits<uint32_t>::max())
      observers_.bandwidth->OnEstimatedBitrate(static_cast<uint32_t>(bitrate));
  }
  // Applied even when the set is empty, so that the module learns that the limits are gone. The
  // move comes last because the bitrate is computed from the same vector.
  if (owner_) owner_->ApplyBoundingSet(std::move(bounding));
}

// Times out peers that have been silent for more than 25 s and returns true if there was one,
// whether or not it held a request. Removal takes two steps: a timed-out peer first loses its
// requests and gets time 0, and a later call erases it if a BYE had marked it.
bool RTCPReceiver::ExpireTmmbr() {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  const int64_t timeout_ms = clock_->TimeInMilliseconds() - kTmmbrTimeoutMs;
  // Skips the scan while the oldest recorded activity is recent enough. That value may lag behind
  // refreshed peers, which costs an extra scan but misses no timeout.
  if (oldest_tmmbr_time_ms_ >= timeout_ms) return false;
  bool dropped = false;
  // Rebuilt during the scan as the minimum over the live peers; -1 remains if there are none.
  oldest_tmmbr_time_ms_ = -1;
  for (auto it = tmmbr_peers_.begin(); it != tmmbr_peers_.end();) {
    TmmbrPeerState& peer = it->second;
    if (peer.last_time_ms > 0) {
      if (peer.last_time_ms < timeout_ms) {
        peer.requests.clear();
        // Zero marks the peer as already expired, so it is not reported again on the next scan.
        peer.last_time_ms = 0;
        dropped = true;
      } else if (oldest_tmmbr_time_ms_ == -1 || oldest_tmmbr_time_ms_ > peer.last_time_ms) {
        oldest_tmmbr_time_ms_ = peer.last_time_ms;
      }
      ++it;
    } else if (peer.ready_for_delete) {
      it = tmmbr_peers_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// Returns the set announced by the selected remote and, through the optional tmmbr_owner, whether
// main_ssrc_ is among its owners. Without an announced set the result is empty and the flag false.
std::vector<rtcp::TmmbItem> RTCPReceiver::GetTmmbnBoundingSet(bool* tmmbr_owner) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  const auto it = tmmbr_peers_.find(remote_ssrc_);
  if (it == tmmbr_peers_.end() || it->second.tmmbn.empty()) {
    if (tmmbr_owner) *tmmbr_owner = false;
    return {};
  }
  if (tmmbr_owner) *tmmbr_owner = IsBoundingSetOwner(it->second.tmmbn, main_ssrc_);
  return it->second.tmmbn;
}

void RTCPReceiver::SetLocalSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  main_ssrc_ = main_ssrc;
  registered_ssrcs_ = registered_ssrcs;
}

// Resets the sender info along with the SSRC, so the getters report no data until the new remote
// sends an SR, instead of mixing in the old one's times.
void RTCPReceiver::SetRemoteSsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  remote_sender_ = RemoteSenderInfo();
  remote_sender_arrival_ntp_ = 0;
  remote_ssrc_ = ssrc;
}

uint32_t RTCPReceiver::GetRemoteSsrc() const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  return remote_ssrc_;
}

// Looks up what one remote reported about the main stream. Returns -1 and leaves the outputs
// untouched when no round trip was measured, which also rules out a division by zero. Each output
// may be null.
int32_t RTCPReceiver::GetRtt(uint32_t remote_ssrc, int64_t* last_rtt_ms, int64_t* avg_rtt_ms,
                             int64_t* min_rtt_ms, int64_t* max_rtt_ms) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  const auto by_source = report_blocks_.find(main_ssrc_);
  if (by_source == report_blocks_.end()) return -1;
  const auto it = by_source->second.find(remote_ssrc);
  if (it == by_source->second.end() || it->second.num_rtts == 0) return -1;
  const ReportBlockStats& stats = it->second;
  if (last_rtt_ms) *last_rtt_ms = stats.last_rtt_ms;
  // The division drops the fraction: samples of 10 and 11 ms average to 10.
  if (avg_rtt_ms) *avg_rtt_ms = stats.sum_rtt_ms / static_cast<int64_t>(stats.num_rtts);
  if (min_rtt_ms) *min_rtt_ms = stats.min_rtt_ms;
  if (max_rtt_ms) *max_rtt_ms = stats.max_rtt_ms;
  return 0;
}

void RTCPReceiver::SetXrRttEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  xr_rtt_enabled_ = enabled;
}

// Hands out each XR measurement once by resetting it to 0, the value that stands for none. A BYE
// resets it too. rtt_ms must not be null.
bool RTCPReceiver::TakeXrRtt(int64_t* rtt_ms) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  if (xr_rtt_ms_ == 0) return false;
  *rtt_ms = xr_rtt_ms_;
  xr_rtt_ms_ = 0;
  return true;
}

// Gives the NTP and RTP times of the last SR from the selected remote together with its local
// arrival time. False means there has been no SR since the remote was set; null outputs are
// skipped.
bool RTCPReceiver::GetRemoteNtp(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                                uint32_t* rtcp_arrival_time_secs,
                                uint32_t* rtcp_arrival_time_frac,
                                uint32_t* rtcp_timestamp) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  if (remote_sender_arrival_ntp_ == 0) return false;
  if (received_ntp_secs) *received_ntp_secs = remote_sender_.ntp_seconds;
  if (received_ntp_frac) *received_ntp_frac = remote_sender_.ntp_fraction;
  if (rtcp_arrival_time_secs)
    *rtcp_arrival_time_secs = static_cast<uint32_t>(remote_sender_arrival_ntp_ >> 32);
  if (rtcp_arrival_time_frac)
    *rtcp_arrival_time_frac = static_cast<uint32_t>(remote_sender_arrival_ntp_);
  if (rtcp_timestamp) *rtcp_timestamp = remote_sender_.rtp_timestamp;
  return true;
}

// Supplies what a reply to the remote's reference time needs: who sent it, its compact time, and
// how long ago it arrived in units of 1/65536 s. An age of 1.5 s gives 0x00018000. Unlike
// GetRemoteNtp, the pointers must not be null.
bool RTCPReceiver::GetLastXrTimeInfo(uint32_t* ssrc, uint32_t* last_rr,
                                     uint32_t* delay_since_last_rr) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  if (xr_reference_arrival_ntp_ == 0) return false;
  *ssrc = xr_reference_ssrc_;
  *last_rr = xr_reference_compact_ntp_;
  *delay_since_last_rr =
      CompactNtp(clock_->CurrentNtpTime()) - CompactNtp(xr_reference_arrival_ntp_);
  return true;
}

int32_t RTCPReceiver::GetRemoteSenderInfo(RemoteSenderInfo* info) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  if (remote_sender_arrival_ntp_ == 0) return -1;
  *info = remote_sender_;
  return 0;
}

// Appends to the vector without clearing it, so a caller that reuses one must empty it first.
int32_t RTCPReceiver::GetReportBlocks(std::vector<ReceivedReportBlock>* blocks) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  for (const auto& [source, by_remote] : report_blocks_)
    for (const auto& [remote, stats] : by_remote) blocks->push_back(stats.block);
  return 0;
}

int64_t RTCPReceiver::LastReceiverReportMs() const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  return last_rr_ms_;
}

// Reports a gap once, then stays false until another RR arrives, because 0 means nothing to wait
// for. With an interval of 1000 ms and the last RR at 10000, the result is false at 13000 and true
// at 13001.
bool RTCPReceiver::ReceiverReportTimedOut(int64_t rtcp_interval_ms) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  if (last_rr_ms_ == 0) return false;
  if (clock_->TimeInMilliseconds() <= last_rr_ms_ + kRrTimeoutIntervals * rtcp_interval_ms)
    return false;
  last_rr_ms_ = 0;
  return true;
}

// Same one-shot scheme, but for the highest sequence number: reports may still arrive while the
// remote receives nothing new. A later increase arms it again.
bool RTCPReceiver::SequenceNumberStalled(int64_t rtcp_interval_ms) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  if (last_increased_sequence_number_ms_ == 0) return false;
  if (clock_->TimeInMilliseconds() <=
      last_increased_sequence_number_ms_ + kRrTimeoutIntervals * rtcp_interval_ms)
    return false;
  last_increased_sequence_number_ms_ = 0;
  return true;
}

void RTCPReceiver::SetStatisticsObserver(RtcpStatsObserver* observer) {
  std::lock_guard<std::mutex> lock(feedback_lock_);
  stats_observer_ = observer;
}

RtcpStatsObserver* RTCPReceiver::GetStatisticsObserver() const {
  std::lock_guard<std::mutex> lock(feedback_lock_);
  return stats_observer_;
}

void RTCPReceiver::SetStreamName(const std::string& name) {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  stream_name_ = name;
}

int32_t RTCPReceiver::GetCname(uint32_t ssrc, char cname[256]) const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  const auto it = cnames_.find(ssrc);
  if (it == cnames_.end()) return -1;
  // Cuts long names to 255 bytes so that the terminator still fits the 256-byte buffer.
  const size_t n = std::min<size_t>(it->second.size(), 255);
  std::memcpy(cname, it->second.data(), n);
  cname[n] = '\0';
  return 0;
}

RtcpPacketTypeCounter RTCPReceiver::packet_type_counter() const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  return counter_;
}

uint32_t RTCPReceiver::skipped_blocks() const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  return skipped_blocks_;
}

RTCPReceiver::RemoteStateSizes RTCPReceiver::remote_state_sizes() const {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  RemoteStateSizes sizes;
  // Counts pairs of source and remote, so two local streams each reported by three remotes give 6.
  for (const auto& [source, by_remote] : report_blocks_) sizes.report_blocks += by_remote.size();
  sizes.tmmbr_peers = tmmbr_peers_.size();
  sizes.fir_records = fir_records_.size();
  sizes.cnames = cnames_.size();
  sizes.remote_ssrcs = remote_activity_.size();
  return sizes;
}

uint32_t RTCPReceiver::iframe_by_ltr_count() const { return iframe_by_ltr_cnts_.load(); }
uint32_t RTCPReceiver::ltr_by_no_rpsi_count() const { return ltr_by_no_rpsi_cnts_.load(); }

}  // namespace webrtc_qos
