// RTCP: parsing compound datagrams, building and parsing transport-wide
// feedback, and the RTCP receiver and sender of a stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "foundation/rtc_base/clock.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"
#include "realtime/rtp_rtcp/rtcp_sender.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

// Concatenates three packets into one compound datagram, the report first as RTCP requires. Both
// the bare parsing loop and the full receiver are fed with it, so their figures can be compared.
std::vector<uint8_t> SrSdesNack() {
  SenderReport sr;
  sr.SetSenderSsrc(1);
  ReportBlock block;
  block.SetMediaSsrc(2);
  sr.AddReportBlock(block);
  Sdes sdes;
  sdes.AddCName(1, "lumen-sender-0001");
  Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(2);
  // A generic NACK item holds one number and a 16-bit mask for those after it. 101 and 103 fit
  // behind 100, and 141 behind 140, but 170 is 30 past 140, so the list needs three items.
  const uint16_t ids[] = {100, 101, 103, 140, 141, 170};
  nack.SetPacketIds(ids, 6);
  std::vector<uint8_t> out;
  // The casts give the braced list a single element type; three different pointer types would not
  // deduce.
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
    // Walks the compound packet by packet, passing the bytes that remain. It ends at the end of
    // the datagram or at the first header that does not parse.
    while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
      switch (header.type()) {
        case SenderReport::kPacketType: sr.Parse(header); break;
        case Sdes::kPacketType: sdes.Parse(header); break;
        // This packet type is shared by several feedback formats. Testing the type alone is enough
        // here because the datagram carries only a NACK of that type.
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

// Builds a reproducible arrival pattern with gaps and reordering for both the build and the parse
// benchmark.
TransportFeedback Feedback(int count) {
  TransportFeedback fb;
  fb.SetBase(1000, 6400000);
  int64_t t = 6400000;
  int seq = 1000;
  for (int i = 0; i < count; ++i) {
    // At i = 49 the next number would be 1049; the extra step makes it 1050, so 1049 is reported
    // as lost. This recurs every 50 received packets.
    if (i % 50 == 49) ++seq;  // a loss now and then
    // Every 17th packet, the first included, arrives 300 earlier than the one before. One-byte
    // deltas are unsigned in this format, so a step back takes the two-byte form and both sizes
    // are exercised.
    t += (i % 17 == 0) ? -300 : 1200;
    // The cast wraps the number at 65536, which the 65000-packet run reaches.
    fb.AddReceivedPacket(static_cast<uint16_t>(seq++), t);
  }
  return fb;
}

void BM_TransportFeedbackBuild(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // Larger than any single RTCP packet: the 16-bit length field limits one to 65536 words of 4
  // bytes, or 262144 bytes, against 307200 here.
  std::vector<uint8_t> buffer(300 * 1024);
  class Sink : public RtcpPacket::PacketReadyCallback {
   public:
    void OnPacketReady(uint8_t*, size_t length) override { bytes += length; }
    size_t bytes = 0;
  } sink;
  for (auto _ : state) {
    // Filled anew in each iteration, so the time covers adding the packets as well as serialising
    // them.
    TransportFeedback fb = Feedback(count);
    fb.Build(buffer.data(), buffer.size(), &sink);
  }
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_TransportFeedbackBuild)->Arg(1000)->Arg(65000)->Unit(benchmark::kMicrosecond);

void BM_TransportFeedbackParse(benchmark::State& state) {
  // Serialised once before the loop, which leaves only parsing and reading the result in the timed
  // part.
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

// Owner and observers that do nothing.
class NoOpPeer : public RTCPReceiver::ModuleRtpRtcp,
                 public RtcpIntraFrameObserver,
                 public RtcpBandwidthObserver,
                 public RtcpStatsObserver,
                 public RtcpPacketTypeCounterObserver {
 public:
  void ApplyBoundingSet(std::vector<TmmbItem>) override {}
  void RequestSenderReport() override {}
  bool TakeNackResponseTimeout() override { return false; }
  bool IsHardwareEncoder() override { return false; }
  // The numbers from a parsed NACK come out here; touching the list keeps the compiler from
  // discarding the work.
  void OnNackList(const std::vector<uint16_t>& list) override { benchmark::DoNotOptimize(list.data()); }
  void OnReportBlocks(const std::vector<ReceivedReportBlock>&) override {}
  void AckSnfs(uint16_t, uint32_t, uint32_t) override {}
  void OnReceivedIntraFrameRequest(uint32_t, bool) override {}
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t, uint8_t) override {}
  void OnEstimatedBitrate(uint32_t) override {}
  void OnReceiverReportBlocks(const std::vector<ReceivedReportBlock>&, int64_t, int64_t) override {}
  void OnReportStatistics(const RtcpStatistics&, uint32_t) override {}
  void OnCnameChanged(const std::string&, uint32_t) override {}
  void OnPacketTypeCounters(uint32_t, const RtcpPacketTypeCounter&) override {}
};

void BM_ReceiverIncomingSrSdesNack(benchmark::State& state) {
  std::vector<uint8_t> datagram = SrSdesNack();
  NoOpPeer peer;
  QosEngineConfig config;
  RTCPReceiver::Observers observers;
  observers.packet_type_counter = &peer;
  observers.bandwidth = &peer;
  observers.intra_frame = &peer;
  // The receiver is handed the addresses of peer and config. Both are declared before it and so
  // are destroyed after it.
  RTCPReceiver receiver(webrtc::Clock::GetRealTimeClock(), false, observers, &peer, &config);
  // The datagram's NACK and report block are for SSRC 2, sent by SSRC 1.
  receiver.SetLocalSsrcs(2, {2});
  receiver.SetRemoteSsrc(1);
  receiver.SetStatisticsObserver(&peer);
  for (auto _ : state) {
    benchmark::DoNotOptimize(receiver.OnIncomingRtcp(datagram.data(), datagram.size()));
  }
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiverIncomingSrSdesNack);

class NoOpTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  // Stands at the end of the send path: it takes the serialised bytes and reports success without
  // any socket cost.
  bool SendRtcp(const uint8_t* packet, size_t) override {
    benchmark::DoNotOptimize(packet);
    return true;
  }
};

// SR + SDES + NACK of 50 numbers, built and serialised.
void BM_SenderBuildSrSdesNack50(benchmark::State& state) {
  NoOpTransport transport;
  QosEngineConfig config;
  RTCPSender sender(false, webrtc::Clock::GetRealTimeClock(), nullptr, nullptr, &transport,
                    nullptr, 4, &config);
  sender.SetSsrc(1);
  sender.SetRemoteSsrc(2);
  sender.SetCname("lumen-sender-0001");
  // A compound RTCP packet must open with a report and carry a CNAME, so the NACK requested below
  // travels with both.
  sender.SetMode(RtcpMode::kCompound);
  sender.SetLastRtpTime(0, -1, 96);
  RtcpFeedbackState feedback;
  feedback.send_payload_type = 96;
  // Done before the loop, since in RTCP only a party that is sending issues a sender report;
  // others issue receiver reports.
  sender.SetSending(feedback, true);
  std::vector<uint16_t> list;
  // Gives 1000, 1003 and so on up to 1147. A NACK item starting at 1000 reaches 1016 and so covers
  // six of them, up to 1015; the 50 numbers fit in nine items.
  for (uint16_t i = 0; i < 50; ++i) list.push_back(static_cast<uint16_t>(1000 + 3 * i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sender.SendRtcpKind(feedback, kRtcpNack, static_cast<int32_t>(list.size()), list.data()));
  }
  state.counters["compounds_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SenderBuildSrSdesNack50);

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos

BENCHMARK_MAIN();
