/*
 * Follows packets from queueing to feedback and turns a feedback message into a report ordered by
 * arrival. RecordPacket puts a packet into the send-time history, HandleSentPacket adds its send
 * time, and HandleTransportFeedback matches the reported numbers against both. The padding table
 * runs beside the history and maps a transport number back to its RTP number and ssrc. Arrival
 * times are placed on the local clock through an offset that starts at the first feedback and
 * moves with the base time of each later one.
 */
#include "realtime/congestion/rtp/transport_feedback_adapter.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {

namespace {

// Read anew on each call, so the table can be switched while packets are under way.
bool PaddingTableOn() { return DoveZodeveZuzozi::qos_config.enable_padding_opt_mode.load() != 0; }

TimePoint MsToTimePoint(int64_t ms) {
  // The product is formed in 128 bits because milliseconds near the 64-bit limit would overflow
  // when multiplied by 1000.
  return TimePoint::Micros(units_internal::SatFrom128(static_cast<__int128>(ms) * 1000));
}

TimePoint ArrivalToTimePoint(int64_t arrival_ms) {
  // An arrival of -1 means the packet was not received, which reports express as plus-infinity.
  return arrival_ms == -1 ? TimePoint::PlusInfinity() : MsToTimePoint(arrival_ms);
}

}  // namespace

SentPacketNotice SentPacketNotice::For(const PacketOptions& options, int64_t send_time_ms) {
  SentPacketNotice notice;
  notice.rtp_sequence_number = options.sequence_number;
  notice.ssrc = options.ssrc;
  // A negative id means the packet has no transport number. The optional stays empty then, since
  // all 16-bit values are valid numbers.
  if (options.packet_id >= 0) {
    notice.transport_sequence_number = static_cast<uint16_t>(options.packet_id);
  }
  notice.send_time_ms = send_time_ms;
  return notice;
}

TransportFeedbackAdapterRtp::TransportFeedbackAdapterRtp(webrtc::Clock* clock)
    : history_(clock, kPacketAgeLimitMs), clock_(clock) {}

TransportFeedbackAdapterRtp::~TransportFeedbackAdapterRtp() = default;

void TransportFeedbackAdapterRtp::RegisterFeedbackObserver(PacketFeedbackObserver* observer) {
  if (observer == nullptr) return;
  // An observer registered twice would be told of each packet and feedback twice.
  if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return;
  observers_.push_back(observer);
}

void TransportFeedbackAdapterRtp::DeregisterFeedbackObserver(PacketFeedbackObserver* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void TransportFeedbackAdapterRtp::RecordPacket(uint32_t ssrc, uint16_t sequence_number,
                                               size_t length, const PacingInfo& pacing_info) {
  SentPacketRecord record;
  // The history measures a record's age from this time, not from when the packet is sent.
  record.creation_time_ms = clock_->TimeInMilliseconds();
  record.sequence_number = sequence_number;
  record.payload_size = length;
  record.pacing_info = pacing_info;
  history_.AddRecord(record);
  for (PacketFeedbackObserver* o : observers_) o->OnPacketRecorded(ssrc, sequence_number);
}

void TransportFeedbackAdapterRtp::WritePaddingSlot(const SentPacketNotice& p, uint16_t seq) {
  if (!PaddingTableOn()) return;
  // Numbers 2000 apart share a slot: 4001 goes to slot 1 and replaces 2001. The full number is
  // stored with the entry so that a reader can tell them apart.
  const size_t slot = seq % kPaddingSlots;
  padding_table_[slot] = {p.rtp_sequence_number, p.ssrc, clock_->TimeInMilliseconds(), seq};
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] sent twcc_id " << seq
                      << " index " << slot << " ssrc " << p.ssrc << " sequence_number "
                      << p.rtp_sequence_number;
}

bool TransportFeedbackAdapterRtp::ReadPaddingSlot(uint16_t seq, uint16_t* rtp_seq,
                                                  uint32_t* ssrc) const {
  if (!PaddingTableOn()) return false;
  const size_t slot = seq % kPaddingSlots;
  const PaddingSlot& s = padding_table_[slot];
  // After 4001 has replaced 2001, a read for 2001 finds another number and misses. The time check
  // rejects a slot never written, whose number 0 would otherwise match packet 0.
  const bool hit = s.transport_sequence_number == seq && s.time_ms != 0;
  *rtp_seq = hit ? s.rtp_sequence_number : 0;
  *ssrc = hit ? s.ssrc : 0;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] get twcc_id " << seq << " index " << slot << " ssrc "
                      << *ssrc << " sequence_number " << *rtp_seq << " ret " << (hit ? 1 : 0);
  return hit;
}

std::optional<SentPacketInfo> TransportFeedbackAdapterRtp::HandleSentPacket(
    const SentPacketNotice& sent_packet) {
  if (!sent_packet.transport_sequence_number) return std::nullopt;
  const uint16_t seq = *sent_packet.transport_sequence_number;
  WritePaddingSlot(sent_packet, seq);
  // Must come before the lookup and the in-flight read below, so that both already include this
  // packet as sent.
  history_.MarkSent(seq, sent_packet.send_time_ms);
  std::optional<SentPacketRecord> record = history_.FindRecord(seq);
  // The packet was never recorded or has left the history, so there is no size to report.
  if (!record) return std::nullopt;
  SentPacketInfo info;
  info.send_time = record->send_time_ms < 0 ? TimePoint::PlusInfinity()
                                            : MsToTimePoint(record->send_time_ms);
  info.size = ByteSize::Bytes(static_cast<int64_t>(record->payload_size));
  info.prior_unacked_data = ByteSize::Bytes(static_cast<int64_t>(record->unacknowledged_data));
  info.sequence_number = record->long_sequence_number;
  info.data_in_flight = ByteSize::Bytes(static_cast<int64_t>(history_.BytesInFlight()));
  return info;
}

void TransportFeedbackAdapterRtp::BuildFeedbackVector(const rtcp::TransportFeedback& feedback,
                                                      std::vector<SentPacketRecord>* out) {
  out->clear();
  const int64_t base_us = feedback.GetBaseTimeUs();
  if (last_timestamp_us_ == -1) {
    // The remote base time has no known relation to the local clock, so the first feedback is
    // taken to start now. Later ones add only the difference between base times.
    current_offset_ms_ = clock_->TimeInMilliseconds();
  } else {
    const int64_t range = rtcp::TransportFeedback::kTimeWrapPeriodUs;
    int64_t delta = base_us - last_timestamp_us_;
    // The base time wraps, so the step with the smallest magnitude is taken. If P is the period,
    // going from P - 100000 to 150000 gives 250000 - P, and adding P yields the true 250000 us, or
    // 250 ms.
    if (std::llabs(delta - range) < std::llabs(delta)) {
      delta -= range;
    } else if (std::llabs(delta + range) < std::llabs(delta)) {
      delta += range;
    }
    current_offset_ms_ += delta / 1000;
  }
  // Stored before the return for an empty feedback, so the next difference is measured from this
  // one.
  last_timestamp_us_ = base_us;

  const size_t status_count = feedback.GetPacketStatusCount();
  if (status_count == 0) return;
  out->reserve(status_count);
  constexpr size_t kMaxEntries = rtcp::TransportFeedback::kMaxReportedPackets;
  size_t failures = 0;
  uint16_t seq = feedback.GetBaseSequence();
  int64_t offset_us = 0;
  for (const auto& packet : feedback.GetReceivedPackets()) {
    // A parsed feedback lists at most 2^16 numbers; the bound keeps a
    // hand-built one from walking the ring more than once.
    while (seq != packet.sequence_number && out->size() <= kMaxEntries) {
      // Numbers skipped between two received ones are lost: with base 10 and packets 10 and 13,
      // entries for 11 and 12 are added here. Their records stay in the history, so a later
      // feedback can still report them received.
      SentPacketRecord lost;
      lost.sequence_number = seq;
      if (!history_.TakeFeedback(&lost, false)) ++failures;
      out->push_back(lost);
      ++seq;
    }
    // Deltas are summed in microseconds before the division, so fractions are not dropped one by
    // one: four of 400 us give 1 ms, not 0.
    offset_us += packet.delta_us();
    SentPacketRecord received;
    received.sequence_number = seq;
    received.arrival_time_ms = offset_us / 1000 + current_offset_ms_;
    // An entry without a record is still added, with its arrival time but no send time.
    if (!history_.TakeFeedback(&received, true)) ++failures;
    out->push_back(received);
    ++seq;
  }
  if (failures > 0) {
    RTC_LOG(LS_INFO) << "<ZIDU> Failed to lookup send time for " << failures << " packet"
                     << (failures > 1 ? "s" : "") << ". Send time history too small?";
  }
}

void TransportFeedbackAdapterRtp::RefreshFeedbackVector(const rtcp::TransportFeedback& feedback) {
  BuildFeedbackVector(feedback, &last_packet_feedback_vector_);
  // Observers get the vector in sequence order, and also when it is empty.
  for (PacketFeedbackObserver* o : observers_) o->OnFeedbackVector(last_packet_feedback_vector_);
}

std::optional<TransportFeedbackReport> TransportFeedbackAdapterRtp::HandleTransportFeedback(
    const rtcp::TransportFeedback& feedback) {
  const int64_t feedback_time_ms = clock_->TimeInMilliseconds();
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW acktime  feedback_time_ms " << feedback_time_ms;
  // Read before the feedback is processed, because matching the entries takes their bytes out of
  // flight.
  const size_t prior_in_flight = history_.BytesInFlight();
  RefreshFeedbackVector(feedback);
  const std::vector<SentPacketRecord>& records = last_packet_feedback_vector_;
  if (records.empty()) return std::nullopt;
  // Sorted through an index kept between calls: no copy of the records.
  sort_order_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) sort_order_[i] = static_cast<uint32_t>(i);
  // Lost packets, with arrival -1, come first, and equal arrivals fall back to send time, then
  // number. Arrivals 5, -1 and 3 give the index order 1, 2, 0. The stored vector keeps its
  // sequence order for LastFeedbackVector.
  std::sort(sort_order_.begin(), sort_order_.end(), [&records](uint32_t x, uint32_t y) {
    const SentPacketRecord& a = records[x];
    const SentPacketRecord& b = records[y];
    if (a.arrival_time_ms != b.arrival_time_ms) return a.arrival_time_ms < b.arrival_time_ms;
    if (a.send_time_ms != b.send_time_ms) return a.send_time_ms < b.send_time_ms;
    return a.sequence_number < b.sequence_number;
  });
  TransportFeedbackReport report;
  report.packet_feedbacks.reserve(records.size());
  for (uint32_t index : sort_order_) {
    const SentPacketRecord& r = records[index];
    // Without a send time the entry is of no use for measuring, so just its arrival is passed on.
    // Each record ends up in exactly one of the two lists.
    if (r.send_time_ms == -1) {
      report.sendless_arrival_times.push_back(ArrivalToTimePoint(r.arrival_time_ms));
      continue;
    }
    PacketFeedbackResult result;
    SentPacketInfo& sent = result.sent_packet;
    sent.send_time = MsToTimePoint(r.send_time_ms);
    sent.size = ByteSize::Bytes(static_cast<int64_t>(r.payload_size));
    sent.prior_unacked_data = ByteSize::Bytes(static_cast<int64_t>(r.unacknowledged_data));
    sent.pacing_info = r.pacing_info;
    sent.sequence_number = r.long_sequence_number;
    // The result can be ignored: a miss writes zeros, and with the table off the fields keep their
    // default of 0.
    ReadPaddingSlot(r.sequence_number, &sent.rtp_sequence_number, &sent.ssrc);
    result.receive_time = ArrivalToTimePoint(r.arrival_time_ms);
    report.packet_feedbacks.push_back(result);
  }
  report.feedback_time = TimePoint::Micros(feedback_time_ms * 1000);
  report.data_in_flight = ByteSize::Bytes(static_cast<int64_t>(history_.BytesInFlight()));
  report.prior_in_flight = ByteSize::Bytes(static_cast<int64_t>(prior_in_flight));
  report.feedback_count = feedback.GetFeedbackSequenceNumber();
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING]BBRBW acktime  msg.feedback_time "
                      << report.feedback_time.ms();
  return report;
}

void TransportFeedbackAdapterRtp::Reset() {
  // Both values return to -1 so that the next feedback sets the offset from the clock again.
  // Registered observers stay.
  current_offset_ms_ = -1;
  last_timestamp_us_ = -1;
  history_.Reset();
  last_packet_feedback_vector_.clear();
  padding_table_.fill(PaddingSlot());
}

}  // namespace webrtc_qos
