// The send path around the video RTP sender: one 100 KB key frame through
// the video sender into a pacer that keeps nothing, the transport-wide
// number allocator alone and under four threads, and the remote estimator
// proxy per arrival and per feedback packet.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/remote_estimator/remote_estimator_proxy.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos {
namespace {

// Swallows each packet handed to it and reports empty queues, so the sender meets no backlog and
// the timed work ends at the insert call.
class NullPacer : public RtpPacketSender {
 public:
  void InsertPacket(int32_t, uint32_t, uint16_t, int64_t, uint64_t, bool) override {}
  void InsertPacket(int32_t, uint32_t, uint16_t, int64_t, uint64_t, bool, int64_t, uint32_t,
                    PacedLayerInfo, bool, bool) override {}
  void CleanPacedAllVideoBuffer(bool) override {}
  void RequestTemporalLayerDrop(bool, int32_t) override {}
  int64_t AudioRetransmissionQueueMs() const override { return 0; }
  int64_t VideoRetransmissionQueueMs() const override { return 0; }
  int64_t ScreenRetransmissionQueueMs() const override { return 0; }
  int64_t AudioQueueMs() const override { return 0; }
  int64_t AudioOldestWaitMs() const override { return 0; }
  int64_t VideoQueueMs() const override { return 0; }
  int64_t VideoOldestWaitMs() const override { return 0; }
  int64_t ScreenQueueMs() const override { return 0; }
  int64_t ScreenOldestWaitMs() const override { return 0; }
  void LastCleanTimeMs(int64_t* video_ms, int64_t* screen_ms) const override {
    *video_ms = 0;
    *screen_ms = 0;
  }
};

class NullTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

// Time per frame, packets per frame and packets per second.
void BM_SendVideoPacketsPerSecond(benchmark::State& state) {
  // The config holds plain pointers to the clock, engine config, pacer and transport; declaring
  // them before the sender means they are destroyed after it.
  webrtc::SimulatedClock clock(int64_t{1000} * 1000 * 1000);
  QosEngineConfig engine_config;
  NullPacer pacer;
  NullTransport transport;
  RtpSenderConfig config;
  config.clock = &clock;
  config.outgoing_transport = &transport;
  config.paced_sender = &pacer;
  config.engine_config = &engine_config;
  RTPSender sender(config);
  sender.SetSSRC(0x1234);
  sender.SetMaxRtpPacketSize(1200);
  sender.RegisterRtpHeaderExtension(kRtpExtensionPictureId, 12);
  sender.RegisterPayload("H264", 96, 90000, 0, 0);
  std::vector<uint8_t> frame(100 * 1000, 0x5a);
  // 0x65 is an H.264 NAL header of type 5, an IDR slice, which agrees with the key frame type
  // passed below. The 0x5a filler has no zero bytes, so it cannot form a start code.
  frame[0] = 0x65;
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(1);
  // One fragment spans all 100000 bytes, so the frame is a single NAL unit; at 1200 bytes a packet
  // it needs at least 84 packets.
  fragmentation.fragmentationLength[0] = frame.size();
  RTPVideoHeader header;
  uint32_t timestamp = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    const uint16_t before = sender.SequenceNumber();
    // 3000 ticks of the 90 kHz clock are 33.3 ms, close to the 33 ms the simulated clock moves per
    // frame.
    timestamp += 3000;
    sender.SendOutgoingData(kVideoFrameKey, 96, timestamp, clock.TimeInMilliseconds(),
                            frame.data(), frame.size(), &fragmentation, &header, nullptr);
    // The cast keeps the difference right when the 16-bit number wraps: from 65530 to 20 gives 26.
    // It holds while a frame takes fewer than 65536 packets.
    packets += static_cast<uint16_t>(sender.SequenceNumber() - before);
    clock.AdvanceTimeMilliseconds(33);
  }
  state.counters["packets_per_frame"] =
      static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["packets_per_second"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

PacketRouter* g_router = nullptr;

void BM_AllocateSequenceNumber(benchmark::State& state) {
  // Thread 0 alone creates and deletes the shared router. The library holds all threads at a
  // barrier on entering and on leaving the loop, so the others see the pointer set and are done
  // with it before the delete.
  if (state.thread_index() == 0) g_router = new PacketRouter(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(g_router->AllocateSequenceNumber());
  if (state.thread_index() == 0) {
    delete g_router;
    g_router = nullptr;
  }
}

// Sums the packet statuses of each feedback packet, so a benchmark can show that feedback was
// really produced.
class CountingFeedbackSender : public TransportFeedbackSenderInterface {
 public:
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override {
    covered += packet->GetPacketStatusCount();
    return true;
  }
  int64_t covered = 0;
};

// One arrival, with the feedback round of every 200 arrivals (4 arrivals per
// ms at a 50 ms interval) spread over them.
void BM_RemoteEstimatorArrival(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1000} * 1000);
  CountingFeedbackSender sender;
  RemoteEstimatorProxy proxy(&clock, &sender);
  ReceivedRtpHeader header;
  header.ssrc = 1;
  header.has_transport_sequence_number = true;
  int64_t arrival = 1000;
  int64_t count = 0;
  for (auto _ : state) {
    ++header.transport_sequence_number;
    // Every fourth arrival (4, 8, 12 and so on) moves the clock and the arrival time together,
    // keeping both on the same millisecond.
    if ((++count & 3) == 0) {
      clock.AdvanceTimeMilliseconds(1);
      ++arrival;
    }
    proxy.IncomingPacket(arrival, 1000, header);
  }
  state.counters["covered"] = static_cast<double>(sender.covered);
  state.SetItemsProcessed(state.iterations());
}

void BM_RemoteEstimatorFeedbackOf200(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1000} * 1000);
  CountingFeedbackSender sender;
  RemoteEstimatorProxy proxy(&clock, &sender);
  ReceivedRtpHeader header;
  header.ssrc = 1;
  header.has_transport_sequence_number = true;
  int64_t arrival = 1000;
  // 199 arrivals between rounds, the 200th sends.
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 199; ++i) {
      ++header.transport_sequence_number;
      proxy.IncomingPacket(++arrival, 1000, header);
    }
    // The clock stands still during the 199 untimed arrivals and jumps here, so the feedback round
    // falls in the timed call rather than in the paused part.
    clock.AdvanceTimeMilliseconds(50);
    ++header.transport_sequence_number;
    state.ResumeTiming();
    proxy.IncomingPacket(++arrival, 1000, header);
  }
  // Comes to 200 when every round reports all its arrivals.
  state.counters["covered_per_round"] =
      static_cast<double>(sender.covered) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SendVideoPacketsPerSecond)->Unit(benchmark::kMicrosecond);
// Wall time sets the iteration count here, so waiting between the four threads shows in the
// result, which CPU time could hide.
BENCHMARK(BM_AllocateSequenceNumber)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RemoteEstimatorArrival);
BENCHMARK(BM_RemoteEstimatorFeedbackOf200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace webrtc_qos
