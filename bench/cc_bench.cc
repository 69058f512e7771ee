// The congestion controller's per-packet and per-feedback costs, and the
// speed of the simulated link: AddPacket + OnSentPacket, the BBR controller's
// OnPacketsFeedback on 100 and 1000 packet results (allocations counted), and one
// 60 s simulated 4 Mbps call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "api/testing/allocation_counter.h"
#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/bbr/bbr_network_controller.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/testing/simulated_link.h"

namespace webrtc_qos {
namespace {

// Runs the two controller benchmarks on a SimulatedClock advanced by hand, so packets are 1 ms
// apart however fast the loop turns, while the call benchmark sets simulated seconds against
// wall-clock seconds. NullSender and NullObserver stand at the edges of the congestion controller:
// packets count as sent, no padding is produced and rate changes are dropped. The feedback
// benchmark skips that layer and drives the BBR controller directly, building each report while
// the timer is paused.
class NullSender : public PacedPacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override { return true; }
  size_t TimeToSendPadding(size_t, const PacingInfo&) override { return 0; }
};

class NullObserver : public NetworkChangedObserver {
 public:
  void OnNetworkChanged(uint32_t, uint8_t, uint8_t, bool, int64_t, int64_t) override {}
};

void BM_AddPacketAndOnSentPacket(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  QosEngineConfig config;
  NullSender sender;
  NullObserver observer;
  // The controller gets pointers to the clock, sender and config, which are declared above it and
  // so destroyed after it.
  SendSideCongestionControllerBbr cc(&clock, nullptr, &sender, 1000000, 50000, 5000000, &config, 4);
  cc.SetNetworkObserver(&observer);
  uint16_t seq = 1;
  for (auto _ : state) {
    cc.AddPacket(7, seq, 1200, PacingInfo());
    SentPacketNotice notice;
    notice.ssrc = 7;
    // The number must be the one just given to AddPacket, so that the notice refers to that
    // packet. It serves as both RTP and transport number, and wraps from 65535 to 0 in a long run.
    notice.rtp_sequence_number = seq;
    notice.transport_sequence_number = seq;
    notice.send_time_ms = clock.TimeInMilliseconds();
    cc.OnSentPacket(notice);
    ++seq;
    clock.AdvanceTimeMicroseconds(1000);
  }
  // Detaches the observer while both objects still exist.
  cc.ClearNetworkObserver();
}
BENCHMARK(BM_AddPacketAndOnSentPacket);

void BM_BbrOnPacketsFeedback(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  QosEngineConfig config;
  ControllerInitConfig init;
  init.constraints.min_rate = BitRate::Bps(30000);
  init.constraints.max_rate = BitRate::Bps(6000000);
  init.constraints.starting_rate = BitRate::Bps(800000);
  init.engine_config = &config;
  bbr::BbrNetworkController controller(&clock, init);
  int64_t seq = 1;
  int64_t allocations = 0;
  int64_t packets = 0;
  TransportFeedbackReport report;
  // Reserved once; clear() keeps the capacity, so refilling the vector with n results does not
  // reallocate it.
  report.packet_feedbacks.reserve(static_cast<size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    report.packet_feedbacks.clear();
    // seq carries on from one report to the next, so no packet number is used twice, while i
    // restarts and sets the loss pattern.
    for (int i = 0; i < n; ++i, ++seq) {
      SentPacketInfo sent;
      sent.send_time = TimePoint::Micros(clock.TimeInMicroseconds());
      sent.size = ByteSize::Bytes(1200);
      sent.sequence_number = seq;
      // Bytes in flight count this packet and those before it in the same report: with n = 100
      // they rise from 1200 to 120000.
      sent.data_in_flight = ByteSize::Bytes(1200 * (i + 1));
      controller.OnSentPacket(sent);
      PacketFeedbackResult r;
      r.sent_packet = sent;
      // Every 20th packet lost.
      r.receive_time = i % 20 == 19 ? TimePoint::PlusInfinity() : sent.send_time + TimeSpan::Millis(20);
      report.packet_feedbacks.push_back(r);
      clock.AdvanceTimeMicroseconds(1000);
    }
    // The loop has already moved 1 ms past the last send, so the feedback comes 41 ms after that
    // packet left and 21 ms after its receive time. No packet is reported before it arrived.
    clock.AdvanceTimeMilliseconds(40);
    report.feedback_time = TimePoint::Micros(clock.TimeInMicroseconds());
    // An 8-bit count that goes up by one per report and wraps from 255 to 0.
    report.feedback_count = static_cast<uint8_t>(report.feedback_count + 1);
    state.ResumeTiming();
    // Counting covers OnPacketsFeedback alone; the allocations made while building the report are
    // left out.
    api_testing::AllocationCounter::Start();
    ControllerUpdate u = controller.OnPacketsFeedback(report);
    allocations += api_testing::AllocationCounter::Stop();
    packets += n;
    benchmark::DoNotOptimize(u);
  }
  // packets grows by n per iteration, so this is the number of reports handled.
  const double feedbacks = static_cast<double>(packets) / n;
  state.counters["allocs_per_feedback"] = feedbacks > 0 ? static_cast<double>(allocations) / feedbacks : 0.0;
}
// Allocations per feedback that do not grow with the packet count are not per packet.
BENCHMARK(BM_BbrOnPacketsFeedback)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SimulatedCall4Mbps(benchmark::State& state) {
  double simulated_s = 0;
  double wall_s = 0;
  for (auto _ : state) {
    sim::SimulatedLinkConfig config;
    config.capacity_bps = 4000000;
    config.delay_ms = 40;
    config.duration_ms = 60000;
    const auto t0 = std::chrono::steady_clock::now();
    sim::SimulatedCall call(config);
    call.Start();
    sim::LinkRunResult r = call.Run();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Must agree with duration_ms above: 60000 ms is 60 s. If such a call took 0.5 s of wall time,
    // the counter would show 120.
    simulated_s += 60;
    benchmark::DoNotOptimize(r);
  }
  state.counters["simulated_s_per_wall_s"] = wall_s > 0 ? simulated_s / wall_s : 0;
}
BENCHMARK(BM_SimulatedCall4Mbps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace webrtc_qos
