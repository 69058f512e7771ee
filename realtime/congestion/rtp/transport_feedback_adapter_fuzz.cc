// Transport-wide feedback from the network, through the adapter and on into
// the bandwidth sampler and the estimates: recorded and sent packets, raw
// RTCP feedback bytes, clock steps and resets in any order. Nothing may
// crash, overflow or leave its bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/bbr/bbr_estimates.h"
#include "realtime/congestion/feedback_fuzz_ops.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"

namespace {

using namespace webrtc_qos;
using fuzz::Check;

// The controller's order of work on a report, reduced to the measurement.
void Measure(bbr::BbrEstimates* e, const TransportFeedbackReport& report) {
  // Entries without a send time are listed apart, so a report can have none here, and back() and
  // the division by the total below need at least one.
  if (report.packet_feedbacks.empty()) return;
  std::vector<PacketFeedbackResult> received;
  int32_t lost = 0;
  for (const auto& r : report.packet_feedbacks) {
    if (r.receive_time.IsPlusInfinity()) {
      e->sampler().MarkLost(r.sent_packet.sequence_number);
      ++lost;
    } else {
      received.push_back(r);
    }
  }
  e->BeginFeedback();
  e->UpdateContinualLoss(report);
  // The report is sorted by arrival, so the last entry is the packet that arrived latest, or the
  // one sent last if all were lost.
  e->rtt_stats().UpdateRtt(report.feedback_time - report.packet_feedbacks.back().sent_packet.send_time,
                           TimeSpan::Zero(), report.feedback_time);
  const int32_t total = static_cast<int32_t>(report.packet_feedbacks.size());
  // One lost packet of four gives 25 here, while the sampler below is given the fraction 0.25.
  e->state().feedback_loss_percent = 100.0f * lost / total;
  e->loss_tracker().Update(report.feedback_time.ms(), total, lost);
  e->sampler().SetFeedbackLossRate(e->state().feedback_loss_percent / 100.0f);
  std::optional<TimePoint> remote;
  // With all packets lost there is no receive time, so the bandwidth and round-trip steps are
  // skipped and `remote` stays empty.
  if (!received.empty()) {
    remote = received.back().receive_time;
    e->UpdateDownstreamRtt(report.feedback_time, *remote);
    ++e->state().round_trip_count;
    // Taken before the bandwidth update, so that the difference afterwards is what this report
    // alone acknowledged.
    const ByteSize acked_before = e->sampler().TotalAcked();
    e->UpdateBandwidthAndMinRtt(report.feedback_time, received, report.data_in_flight);
    e->UpdateAckAggregationBytes(report.feedback_time, e->sampler().TotalAcked() - acked_before);
  }
  e->sampler().DropOldLost();
  if (e->state().mode == bbr::BbrMode::PROBE_BW) {
    // The percentage is raised by 15 percent and cut to a whole number: 25 becomes 28.75 and is
    // stored as 28.
    e->AddLossWindowSample(report.feedback_time.ms(),
                           static_cast<uint32_t>(e->state().feedback_loss_percent * 1.15f));
  }
  e->ComputePacingRate(report.data_in_flight);
  e->CalculateCongestionWindow_new();
  e->EndFeedback(report.feedback_time, remote);
  // These limits have to hold after each report, whatever the order of operations before it.
  Check(e->GetCongestionWindow() >= e->settings().min_congestion_window);
  Check(e->GetCongestionWindow() <= e->settings().max_congestion_window);
  Check(e->pacing_rate() <= BitRate::Bps(6000000));
  Check(e->sampler().queue_entries() <= BandwidthSampler::kMaxQueueEntries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  QosEngineConfig config;
  TransportFeedbackAdapterRtp adapter(&clock);
  bbr::BbrEstimates estimates(&clock, &config);
  fuzz::FuzzBytes in{data, size};
  auto byte = [&in] { return in.Byte(); };
  uint16_t next_seq = 0;
  // Grows with recorded packets and is not lowered by feedback or resets, so it remains an upper
  // bound for the bytes in flight.
  size_t recorded_bytes = 0;
  while (in.More()) {
    const uint8_t op = byte();
    // The low three bits choose the operation, and some cases take parameters from the upper five.
    switch (op & 7) {
      case 0:
      case 1:  // record and send packets
        recorded_bytes += fuzz::RecordAndSendPackets(
            in, op, clock, next_seq, [&](uint16_t seq, size_t length, const SentPacketNotice& notice) {
              adapter.RecordPacket(1, seq, length, PacingInfo());
              // A notice without a matching record yields nothing, and the estimates then do not
              // hear of the packet.
              if (auto info = adapter.HandleSentPacket(notice)) {
                estimates.state().last_sent_packet = info->sequence_number;
                estimates.OnPacketSent(info->send_time, info->data_in_flight);
                estimates.sampler().RecordSent(info->send_time, info->sequence_number, info->size,
                                               info->data_in_flight);
              }
            });
        break;
      case 2: {  // raw feedback bytes
        auto feedback = fuzz::ReadFeedback(in);
        // Bytes that do not form a feedback message are used up without reaching the adapter.
        if (!feedback) break;
        auto report = adapter.HandleTransportFeedback(*feedback);
        // One feedback can cover each 16-bit number once at most.
        Check(adapter.LastFeedbackVector().size() <= 0x10000);
        if (report) {
          // Sorting and splitting the records must neither lose nor repeat one.
          Check(report->packet_feedbacks.size() + report->sendless_arrival_times.size() ==
                adapter.LastFeedbackVector().size());
          Measure(&estimates, *report);
        }
        break;
      }
      case 3:
        // At most 10200 ms a step, so six of the longest pass the 60000 ms age limit and make old
        // records drop out.
        clock.AdvanceTimeMilliseconds(int64_t{byte()} * 40);
        break;
      case 4:
        // Only an op of exactly 4 resets, which keeps resets rare enough for history to build up.
        // The estimates keep their state, so they meet an adapter that has started over.
        if ((op >> 3) == 0) adapter.Reset();
        break;
      case 5:  // the sequence numbers jump
        // Up to 65535 forward, wrapping at 16 bits, which exercises the unwrapper and the gaps
        // between reported numbers.
        next_seq = static_cast<uint16_t>(next_seq + (byte() << 8 | byte()));
        break;
      case 6:  // the controller's mode moves on
        estimates.state().mode = static_cast<bbr::BbrMode>((op >> 3) % 3);
        estimates.state().is_at_full_bandwidth = (op & 0x80) != 0;
        // For the mode with value 2 the gain is 0.75, 1.0 or 1.25; the other two modes use 2.885.
        estimates.state().pacing_gain = (op >> 3) % 3 == 2 ? 0.75 + 0.25 * ((op >> 5) % 3) : 2.885;
        break;
      default:
        clock.AdvanceTimeMilliseconds(byte());
        break;
    }
    // Checked after each operation; an unsigned sum that had wrapped below zero would be huge and
    // fail here.
    Check(adapter.BytesInFlight() <= recorded_bytes);
  }
  return 0;
}
