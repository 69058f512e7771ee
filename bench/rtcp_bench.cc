// RTCP: parsing compound datagrams, and building and parsing transport-wide
// feedback.
#include <benchmark/benchmark.h>

#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

std::vector<uint8_t> SrSdesNack() {
  SenderReport sr;
  sr.SetSenderSsrc(1);
  ReportBlock block;
  block.SetMediaSsrc(2);
  sr.AddReportBlock(block);
  Sdes sdes;
  sdes.AddCName(1, "lumen-sender-0001");
  Nack nack;
  const uint16_t ids[] = {100, 101, 103, 140, 141, 170};
  nack.SetPacketIds(ids, 6);
  std::vector<uint8_t> out;
  for (const RtcpPacket* p : {static_cast<const RtcpPacket*>(&sr),
                              static_cast<const RtcpPacket*>(&sdes),
                              static_cast<const RtcpPacket*>(&nack)}) {
    const auto b = p->Build();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void BM_ParseSrSdesNack(benchmark::State& state) {
  const std::vector<uint8_t> datagram = SrSdesNack();
  SenderReport sr;
  Sdes sdes;
  Nack nack;
  for (auto _ : state) {
    const uint8_t* p = datagram.data();
    const uint8_t* end = p + datagram.size();
    CommonHeader header;
    while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
      switch (header.type()) {
        case SenderReport::kPacketType: sr.Parse(header); break;
        case Sdes::kPacketType: sdes.Parse(header); break;
        case Rtpfb::kPacketType: nack.Parse(header); break;
      }
      p = header.NextPacket();
    }
    benchmark::DoNotOptimize(nack.packet_ids().data());
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseSrSdesNack);

TransportFeedback Feedback(int count) {
  TransportFeedback fb;
  fb.SetBase(1000, 6400000);
  int64_t t = 6400000;
  int seq = 1000;
  for (int i = 0; i < count; ++i) {
    if (i % 50 == 49) ++seq;  // a loss now and then
    t += (i % 17 == 0) ? -300 : 1200;
    fb.AddReceivedPacket(static_cast<uint16_t>(seq++), t);
  }
  return fb;
}

void BM_TransportFeedbackBuild(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<uint8_t> buffer(300 * 1024);
  class Sink : public RtcpPacket::PacketReadyCallback {
   public:
    void OnPacketReady(uint8_t*, size_t length) override { bytes += length; }
    size_t bytes = 0;
  } sink;
  for (auto _ : state) {
    TransportFeedback fb = Feedback(count);
    fb.Build(buffer.data(), buffer.size(), &sink);
  }
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_TransportFeedbackBuild)->Arg(1000)->Arg(65000)->Unit(benchmark::kMicrosecond);

void BM_TransportFeedbackParse(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Feedback(static_cast<int>(state.range(0))).Build();
  TransportFeedback fb;
  for (auto _ : state) {
    CommonHeader header;
    header.Parse(bytes.data(), bytes.size());
    fb.Parse(header);
    benchmark::DoNotOptimize(fb.GetReceivedPackets().data());
  }
}
BENCHMARK(BM_TransportFeedbackParse)->Arg(1000)->Arg(65000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos

BENCHMARK_MAIN();
