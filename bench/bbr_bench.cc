// Measurement path of the BBR controller on a simulated clock: the feedback
// adapter on feedbacks of 100 and 1000 packets, the sampler's send and
// acknowledgement per packet (with allocations counted), and one
// BandwidthEstimate plus ComputePacingRate.
#include <benchmark/benchmark.h>

#include <vector>

#include "api/testing/allocation_counter.h"
#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/bbr/bandwidth_sampler.h"
#include "realtime/congestion/bbr/bbr_estimates.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace {

// Simulated time moves only when the code advances it, so the inputs do not depend on machine
// speed. This benchmark builds each feedback with timing paused and times only its handling. The
// sampler benchmark keeps a constant number of packets outstanding, and the estimate benchmark
// fills its filters first and then repeats two calls on unchanged inputs.
void BM_HandleTransportFeedback(benchmark::State& state) {
  const int packets = static_cast<int>(state.range(0));
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  TransportFeedbackAdapterRtp adapter(&clock);
  // Carries on across iterations and wraps from 65535 to 0, which runs of 1000 packets reach in
  // the 66th iteration.
  uint16_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t base = seq;
    rtcp::TransportFeedback feedback;
    feedback.SetBase(base, clock.TimeInMicroseconds());
    for (int i = 0; i < packets; ++i, ++seq) {
      // Each packet is recorded before its sent notice and before the feedback that reports it.
      adapter.RecordPacket(1, seq, 1200, PacingInfo());
      SentPacketNotice notice;
      notice.transport_sequence_number = seq;
      notice.send_time_ms = clock.TimeInMilliseconds();
      adapter.HandleSentPacket(notice);
      // Every 10th packet is missing from the feedback.
      if (i % 10 != 9) feedback.AddReceivedPacket(seq, clock.TimeInMicroseconds() + 20000);
      clock.AdvanceTimeMicroseconds(1000);
    }
    state.ResumeTiming();
    auto report = adapter.HandleTransportFeedback(feedback);
    benchmark::DoNotOptimize(report);
  }
  state.counters["packets"] = packets;
}
BENCHMARK(BM_HandleTransportFeedback)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SamplerSendAndAck(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  BandwidthSampler sampler(&clock);
  const ByteSize size = ByteSize::Bytes(1200);
  int64_t n = 1;
  int64_t t_us = 1000000000;
  // Warm up: a steady flight of 50 packets.
  for (; n <= 50; ++n, t_us += 1000) {
    // The last argument grows with the flight, from 1200 bytes to 50 * 1200 = 60000, the value the
    // timed loop then holds.
    sampler.RecordSent(TimePoint::Micros(t_us), n, size, size * static_cast<double>(n));
  }
  int64_t allocations = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    api_testing::AllocationCounter::Start();
    sampler.RecordSent(TimePoint::Micros(t_us), n, size, ByteSize::Bytes(60000));
    // One packet goes out and the one sent 50 ms earlier is acknowledged, so 50 stay outstanding.
    // The first pass sends 51 and acknowledges 1; r then lies 20 ms after packet 1 was sent.
    const int64_t acked = n - 50;
    const TimePoint r = TimePoint::Micros(t_us - 30000);
    BandwidthSample s = sampler.OnPacketAcknowledged(TimePoint::Micros(t_us), acked, r, r, true);
    // Averaged over all packets, so an occasional container growth shows up as a fraction.
    allocations += api_testing::AllocationCounter::Stop();
    benchmark::DoNotOptimize(s);
    ++n;
    ++packets;
    t_us += 1000;
  }
  state.counters["allocs_per_packet"] =
      packets > 0 ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0;
}
BENCHMARK(BM_SamplerSendAndAck);

void BM_BandwidthEstimateAndPacing(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  QosEngineConfig config;
  bbr::BbrEstimates e(&clock, &config);
  // Set by hand so that the timed calls see this mode and gain without a start-up phase being
  // simulated.
  e.state().mode = bbr::BbrMode::PROBE_BW;
  e.state().is_at_full_bandwidth = true;
  e.state().pacing_gain = 1.25;
  // A few feedbacks so that the filters hold values.
  int64_t seq = 1;
  for (int f = 0; f < 20; ++f) {
    std::vector<PacketFeedbackResult> received;
    for (int i = 0; i < 20; ++i, ++seq) {
      const TimePoint now = TimePoint::Micros(clock.TimeInMicroseconds());
      e.sampler().RecordSent(now, seq, ByteSize::Bytes(1200), ByteSize::Bytes(1200 * (i + 1)));
      PacketFeedbackResult r;
      r.sent_packet.sequence_number = seq;
      r.sent_packet.size = ByteSize::Bytes(1200);
      r.sent_packet.send_time = now;
      r.receive_time = now + TimeSpan::Millis(20);
      received.push_back(r);
      clock.AdvanceTimeMilliseconds(5);
    }
    // The last packet leaves at 95 ms and arrives at 115 ms, so by 140 ms every receive time in
    // the batch is in the past.
    clock.AdvanceTimeMilliseconds(40);
    // Advanced by hand, which puts each of the 20 batches in a round of its own.
    ++e.state().round_trip_count;
    e.UpdateBandwidthAndMinRtt(TimePoint::Micros(clock.TimeInMicroseconds()), received,
                               ByteSize::Zero());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.BandwidthEstimate());
    e.ComputePacingRate(ByteSize::Bytes(20000));
  }
  state.counters["pacing_bps"] = static_cast<double>(e.pacing_rate().bps());
}
BENCHMARK(BM_BandwidthEstimateAndPacing);

}  // namespace
}  // namespace webrtc_qos
