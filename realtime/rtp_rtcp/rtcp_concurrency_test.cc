// The RTCP receiver and sender of one module on two threads: received RTCP
// on one (whose callbacks reach the sender), compound building on the other
// (whose TMMBR builder reads the receiver with the sender lock held). Run in
// the thread-sanitizer build, this shows the lock order sender, receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"
#include "realtime/rtp_rtcp/rtcp_sender.h"
#include "realtime/rtp_rtcp/rtcp_test_peers_for_test.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kMain = 0x1111;
constexpr uint32_t kRemote = 0x2222;

// Accepts and counts RTCP datagrams and refuses RTP. The count is atomic because both threads can
// send: one directly, the other through the sender report request in a receiver callback.
class CountingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return false; }
  bool SendRtcp(const uint8_t*, size_t) override {
    ++datagrams;
    return true;
  }
  std::atomic<int> datagrams{0};
};

// The owner module: receiver callbacks go to the sender, the sender's
// bounding-set question goes to the receiver.
class Module : public testing::RecordingPeer, public RtcpBoundingSetSource {
 public:
  void ApplyBoundingSet(std::vector<rtcp::TmmbItem> set) override {
    sender->SetBoundingSet(std::move(set));
  }
  void RequestSenderReport() override { sender->SendRtcpKind(State(), kRtcpSr); }
  void OnNackList(const std::vector<uint16_t>&) override { ++nacks; }
  std::vector<rtcp::TmmbItem> GetTmmbnBoundingSet(bool* owner) override {
    return receiver->GetTmmbnBoundingSet(owner);
  }
  // Reads the receiver to fill in the remote NTP time, so the receiver pointer must be set. As an
  // argument it is evaluated before the sender's method is entered, hence before that method can
  // take a lock. The module pointer gives the sender its way back to the bounding set.
  RtcpFeedbackState State() {
    RtcpFeedbackState state;
    state.send_payload_type = 96;
    state.module = this;
    receiver->GetRemoteNtp(&state.last_rr_ntp_secs, &state.last_rr_ntp_frac, nullptr, nullptr,
                           nullptr);
    return state;
  }

  // Filled in after construction, because the receiver's constructor already needs the module.
  // Both must be set before callbacks or State are used.
  RTCPSender* sender = nullptr;
  RTCPReceiver* receiver = nullptr;
  std::atomic<int> nacks{0};
};

TEST(RtcpSenderReceiverConcurrencyTest, IncomingAndOutgoingOnTwoThreads) {
  webrtc::SimulatedClock clock(1'700'000'000'000'000);
  QosEngineConfig config;
  CountingTransport transport;
  Module module;
  RTCPReceiver receiver(&clock, false, module.AllObservers(), &module, &config);
  RTCPSender sender(false, &clock, nullptr, nullptr, &transport, nullptr, 4, &config);
  module.sender = &sender;
  module.receiver = &receiver;
  receiver.SetLocalSsrcs(kMain, {kMain});
  receiver.SetRemoteSsrc(kRemote);
  sender.SetSsrc(kMain);
  sender.SetRemoteSsrc(kRemote);
  sender.SetCname("lumen");
  sender.SetMode(RtcpMode::kCompound);
  sender.SetLastRtpTime(0, clock.TimeInMilliseconds(), 96);
  // Comes after the pointers above are set, since State dereferences the receiver.
  sender.SetSending(module.State(), true);
  sender.SetTmmbrTarget(400000);
  sender.SetTmmbrEnabled(true);

  // SR + SDES + NACK + TMMBR + TMMBN + resync request.
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kRemote);
  rtcp::ReportBlock block;
  block.SetMediaSsrc(kMain);
  sr.AddReportBlock(block);
  rtcp::Sdes sdes;
  sdes.AddCName(kRemote, "server");
  rtcp::Nack nack;
  nack.SetSenderSsrc(kRemote);
  nack.SetMediaSsrc(kMain);
  const uint16_t ids[] = {1, 2, 3};
  nack.SetPacketIds(ids, 3);
  rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(kRemote);
  tmmbr.AddTmmbr(rtcp::TmmbItem(kMain, 500000, 40));
  rtcp::Tmmbn tmmbn;
  tmmbn.SetSenderSsrc(kRemote);
  tmmbn.AddTmmbr(rtcp::TmmbItem(kMain, 500000, 40));
  rtcp::RapidResyncRequest resync;
  resync.SetSenderSsrc(kRemote);
  // Built once and only read afterwards, so each round hands the receiver the same bytes.
  const std::vector<uint8_t> datagram =
      testing::Datagram({&sr, &sdes, &nack, &tmmbr, &tmmbn, &resync});

  constexpr int kRounds = 2000;
  std::thread incoming([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A failed assertion leaves only this lambda; the thread then ends early and the NACK count
      // below falls short.
      ASSERT_TRUE(receiver.OnIncomingRtcp(datagram.data(), datagram.size()));
      module.Take();
    }
  });
  std::thread outgoing([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Round 5 asks for 5 and 6. The highest number is 2000, so the cast to 16 bits loses
      // nothing.
      const uint16_t list[] = {static_cast<uint16_t>(i), static_cast<uint16_t>(i + 1)};
      sender.SendRtcpKind(module.State(), kRtcpNack, 2, list);
      // The results of this and the following calls are not used; what matters is that they enter
      // the sender and the receiver while the other thread is working in both.
      sender.IsTimeToSendReport(true);
      int64_t rtt;
      receiver.GetRtt(kRemote, &rtt, nullptr, nullptr, nullptr);
      receiver.ExpireTmmbr();
    }
  });
  incoming.join();
  outgoing.join();
  // Exact, because each datagram holds one NACK and leads to one callback.
  EXPECT_EQ(module.nacks.load(), kRounds);
  // A lower bound only: each NACK round has to send a datagram, and sender reports requested by
  // the receiver's callback come on top.
  EXPECT_GE(transport.datagrams.load(), kRounds);
  EXPECT_GE(sender.packet_type_counter().nack_packets, static_cast<uint32_t>(kRounds));
}

}  // namespace
}  // namespace webrtc_qos
