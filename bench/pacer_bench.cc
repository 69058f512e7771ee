// The pacer's tick, its queue, and the path pacer -> packet router -> RTP
// sender -> transport, on a simulated clock. BM_TickIntervalRealClock is the
// timed real-clock figure, run by hand (--benchmark_filter=RealClock, with
// PACER_BENCH_SECONDS for its length).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/pacing/paced_packet_queue.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"

namespace webrtc_qos {
namespace {

// Most benchmarks here advance a simulated clock by 5 ms and then call Process, so the pacer sees
// time pass without any waiting. The senders and transports at the end of the path accept
// everything and count what they get; those counts tell a benchmark how many packets to refill or
// whether all arrived. Two benchmarks exercise the packet queue alone. The last one runs the pacer
// on a real process thread and records the time between its ticks.
class NullSender : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override {
    ++sent;
    return true;
  }
  size_t TimeToSendPadding(size_t, const PacingInfo&) override { return 0; }
  uint64_t sent = 0;
};

// Counts RTP packets only, which on_wire_ratio is computed from. RTCP is accepted without being
// counted.
class NullTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    ++sent;
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  uint64_t sent = 0;
};

void BM_TickEmptyQueues(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000'000);
  QosEngineConfig config;
  NullSender sender;
  PacedSender pacer(&clock, &sender, nullptr, &config);
  pacer.SetPacingRates(2'000'000, 0);
  for (auto _ : state) {
    // The clock has to move before Process, since the pacer's work depends on the time elapsed
    // since its last tick.
    clock.AdvanceTimeMicroseconds(5000);
    pacer.Process();
  }
}
BENCHMARK(BM_TickEmptyQueues);

// 1000 packets wait; each tick's budget lets about one through, which is
// put back so the queue stays at 1000.
void BM_TickThousandQueued(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000'000);
  QosEngineConfig config;
  config.network_ok = false;
  NullSender sender;
  PacedSender pacer(&clock, &sender, nullptr, &config);
  // 200000 bit/s over 5 ms is 1000 bits, or 125 bytes.
  pacer.SetPacingRates(200'000, 0);  // 125 bytes a tick
  uint16_t seq = 0;
  // The first value in braces cycles through 0, 1 and 2, and the last argument is true for every
  // fifth packet (i = 4, 9, 14 and so on).
  for (int i = 0; i < 1000; ++i)
    pacer.InsertPacket(3, 1, seq++, -1, 1000, false, 0, 4, {i % 3, false}, false, i % 5 == 4);
  for (auto _ : state) {
    clock.AdvanceTimeMicroseconds(5000);
    const uint64_t before = sender.sent;
    pacer.Process();
    // Inserts one packet for each one sent in this tick: if the count went from 40 to 42, two are
    // added. This refill is inside the timed loop. seq wraps at 65536, as RTP sequence numbers do.
    for (uint64_t n = before; n < sender.sent; ++n)
      pacer.InsertPacket(3, 1, seq++, -1, 1000, false, 0, 4, {0, false}, false, true);
  }
}
BENCHMARK(BM_TickThousandQueued);

// Packets per second through Process with an unlimited budget.
void BM_PacerRouterSenderNullTransport(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000'000);
  QosEngineConfig config;
  config.network_ok = false;
  PacketRouter router(&config);
  NullTransport transport;
  // The pacer sends through the router, the router reaches the module registered with it, and the
  // module queues into the pacer. The router and pacer must therefore exist before the module is
  // configured.
  PacedSender pacer(&clock, &router, nullptr, &config);
  RtpRtcp::Configuration module_config;
  module_config.clock = &clock;
  module_config.outgoing_transport = &transport;
  module_config.engine_config = &config;
  module_config.paced_sender = &pacer;
  module_config.transport_sequence_number_allocator = &router;
  ModuleRtpRtcpImpl module(module_config);
  module.SetSSRC(0x1234);
  module.RegisterVideoSendPayload(96, "H264");
  module.RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
  // The loop below gives the pacer only sequence numbers and sizes, so the payloads must come from
  // the module's packet store. Its 600 entries hold all 500 packets.
  module.SetStorePacketsStatus(true, 600);
  module.SetSendingStatus(true);
  module.SetSendingMediaStatus(true);
  router.AddSendRtpModule(&module);
  clock.AdvanceTimeMilliseconds(5);
  constexpr int kPackets = 500;
  std::vector<uint8_t> nal(1000, 0x80);
  nal[0] = 0x41;
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(1);
  // A single fragment covers the whole NAL unit.
  fragmentation.fragmentationLength[0] = nal.size();
  for (int i = 0; i < kPackets; ++i) {
    RTPVideoHeader header;
    header.codec = kRtpVideoH264;
    // Each call is a frame of its own with a new RTP timestamp, 3000 apart, which is 1/30 s on the
    // 90 kHz video clock.
    module.SendOutgoingData(kVideoFrameDelta, 96, i * 3000u, clock.TimeInMilliseconds(),
                            nal.data(), nal.size(), &fragmentation, &header, nullptr);
  }
  // 1 Gbit/s over 5 ms is 625000 bytes, more than the 500000 bytes of one batch, so the budget
  // does not hold packets back.
  pacer.SetPacingRates(1'000'000'000, 0);
  // Relies on each SendOutgoingData call having used exactly one sequence number. The cast keeps
  // the result right across a wrap: 100 - 500 becomes 65136.
  const uint16_t first = static_cast<uint16_t>(module.SequenceNumber() - kPackets);
  clock.AdvanceTimeMicroseconds(5000);
  pacer.Process();  // sends what SendOutgoingData queued
  // Read after the first drain, so the ratio covers only packets sent by the timed loop.
  const uint64_t sent_before = transport.sent;
  for (auto _ : state) {
    // Refilling the queue and moving the clock are not timed; only Process is.
    state.PauseTiming();
    for (int i = 0; i < kPackets; ++i)
      pacer.InsertPacket(3, 0x1234, static_cast<uint16_t>(first + i), clock.TimeInMilliseconds(),
                         1000, false, 0, 4, {0, false}, false, true);
    clock.AdvanceTimeMicroseconds(5000);
    state.ResumeTiming();
    pacer.Process();
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  // 1 when every queued packet reached the transport.
  state.counters["on_wire_ratio"] =
      static_cast<double>(transport.sent - sent_before) / (state.iterations() * kPackets);
  // The router holds a pointer to the module, which is declared later and so destroyed first. It
  // has to be removed before that.
  router.RemoveSendRtpModule(&module);
}
BENCHMARK(BM_PacerRouterSenderNullTransport)->Unit(benchmark::kMicrosecond);

// Each iteration pushes one packet and pops one, so the depth is 1000 at the start of every round.
void BM_QueuePushPopAt1000(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000'000);
  paced_sender::PacketQueue queue(&clock);
  uint64_t order = 0;
  auto make = [&](uint16_t seq) {
    // order rises with every packet made, giving each a distinct insertion number, while seq % 7
    // and seq % 11 vary other fields.
    return paced_sender::Packet(3, 1, seq, 1000 + (seq % 7), 1000, 1000, seq % 11 == 0, order++,
                                true, 0, 4, seq % 3, false);
  };
  for (uint16_t i = 0; i < 1000; ++i) queue.Push(make(i));
  uint16_t seq = 1000;
  for (auto _ : state) {
    queue.Push(make(seq++));
    const paced_sender::Packet& p = queue.BeginPop();
    // p refers to the packet picked by BeginPop and is given back here to complete the removal; it
    // should not be used afterwards.
    queue.FinalizePop(p);
  }
}
BENCHMARK(BM_QueuePushPopAt1000);

void BM_DropByTemporalId2000(benchmark::State& state) {
  webrtc::SimulatedClock clock(1'000'000'000);
  paced_sender::PacketQueue queue(&clock);
  uint64_t order = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round starts from the same 2000 packets. Their ids run from 0 to 2 through i % 3, and
    // 666 of them have id 2.
    queue.Clear();
    for (uint16_t i = 0; i < 2000; ++i)
      queue.Push(paced_sender::Packet(3, 1, i, 1000, 1000, 1000, false, order++, true, 0, 4,
                                      i % 3, false));
    clock.AdvanceTimeMilliseconds(5000);  // the drop map is cleaned each round
    state.ResumeTiming();
    queue.DropByTemporalId(2, clock.TimeInMilliseconds());
  }
}
BENCHMARK(BM_DropByTemporalId2000)->Unit(benchmark::kMicrosecond);

// Real clock, pacer thread, 2 Mbit/s of 1000-byte packets: the gaps between
// ticks. Reports p50, p99 and max in ms and the huge-interval warnings.
class TickRecorder : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override {
    return true;
  }
  size_t TimeToSendPadding(size_t, const PacingInfo&) override { return 0; }
};

// Process runs on the pacer thread and appends to gaps_us without a lock, so the vector may be
// read only once that thread has stopped.
class RecordingPacer : public PacedSender {
 public:
  using PacedSender::PacedSender;
  void Process() override {
    const int64_t now = rtc::TimeMicros();
    // -1 marks that no tick has happened yet. The first call therefore records no gap, and n ticks
    // give n - 1 gaps.
    if (last_us_ >= 0) gaps_us.push_back(now - last_us_);
    last_us_ = now;
    PacedSender::Process();
  }
  std::vector<int64_t> gaps_us;

 private:
  int64_t last_us_ = -1;
};

void BM_TickIntervalRealClock(benchmark::State& state) {
  const char* env = std::getenv("PACER_BENCH_SECONDS");
  // atoi returns 0 for text that is not a number, in which case the sending loop below does not
  // run at all.
  const int seconds = env ? std::atoi(env) : 5;
  for (auto _ : state) {
    QosEngineConfig config;
    config.network_ok = false;
    TickRecorder sender;
    RecordingPacer pacer(webrtc::Clock::GetRealTimeClock(), &sender, nullptr, &config);
    pacer.SetPacingRates(2'000'000, 0);
    auto thread = ProcessThread::Create("ZIDU_PacerThread");
    thread->RegisterModule(&pacer, RTC_FROM_HERE);
    thread->Start();
    const auto start = std::chrono::steady_clock::now();
    uint16_t seq = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      // 2 Mbit/s is 250 packets of 1000 bytes a second: 5 every 20 ms.
      for (int i = 0; i < 5; ++i)
        pacer.InsertPacket(3, 1, seq++, -1, 1000, false, 0, 4, {0, false}, false, true);
      // The sleep comes on top of the time spent inserting, so the real rate is slightly below 2
      // Mbit/s.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopping the thread comes first: after it no Process call can touch gaps_us or the pacer,
    // which is destroyed at the end of the iteration.
    thread->Stop();
    thread->DeRegisterModule(&pacer);
    std::vector<int64_t> gaps = pacer.gaps_us;
    std::sort(gaps.begin(), gaps.end());
    // A very short run may have fewer than two ticks. Without this check the percentile look-ups
    // would index an empty vector.
    if (gaps.empty()) continue;
    state.counters["ticks"] = static_cast<double>(gaps.size());
    // Picks from the sorted gaps by index: with 1000 gaps, p50 is element 500 and p99 is element
    // 990.
    state.counters["p50_ms"] = gaps[gaps.size() / 2] / 1000.0;
    state.counters["p99_ms"] = gaps[gaps.size() * 99 / 100] / 1000.0;
    state.counters["max_ms"] = gaps.back() / 1000.0;
    // The limit is 100.5 ms, not 100: a gap of 100200 us is not counted, one of 100500 us is.
    state.counters["over_100ms"] =
        static_cast<double>(std::count_if(gaps.begin(), gaps.end(),
                                          [](int64_t g) { return g >= 100500; }));
  }
}
BENCHMARK(BM_TickIntervalRealClock)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace webrtc_qos


