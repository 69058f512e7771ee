// The engine's calls, feedback delivery and the module tick reach the
// controller from three threads at once; run under ThreadSanitizer to check
// that every path is serialised.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace {

// Takes every packet as sent and reports zero padding bytes, so the pacer can run without a
// network.
class NullSender : public PacedPacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override { return true; }
  size_t TimeToSendPadding(size_t, const PacingInfo&) override { return 0; }
};

// Calls back into the controller from the observer, as the Call's worker
// queue does when it delivers at once.
class ReenteringObserver : public NetworkChangedObserver {
 public:
  explicit ReenteringObserver(SendSideCongestionControllerBbr* cc) : cc_(cc) {}
  // Runs on whichever thread delivers the report. The call back into the controller works only
  // because reports are handed over after its non-recursive mutex is released; made under that
  // mutex, it would lock the same mutex twice. The modulus lets just some targets re-enter: 700000
  // does, 1000000 leaves remainder 1 and does not.
  void OnNetworkChanged(uint32_t target, uint8_t, uint8_t, bool, int64_t, int64_t) override {
    reports.fetch_add(1);
    if (target % 7 == 0) cc_->UpdateAllocationLimits(300000, 5000000);
  }
  std::atomic<int> reports{0};

 private:
  SendSideCongestionControllerBbr* cc_;
};

TEST(SendSideCcConcurrencyIntegrationTest, EngineFeedbackAndTickThreadsRunTogether) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  // The controller gets raw pointers to the config and the sender, so both are declared before it
  // and outlive it.
  QosEngineConfig config;
  NullSender sender;
  SendSideCongestionControllerBbr cc(clock, nullptr, &sender, 1000000, 50000, 5000000, &config, 4);
  ReenteringObserver observer(&cc);
  constexpr int kRounds = 400;
  std::atomic<bool> observer_set{false};

  std::thread engine([&] {
    // Registered from inside the thread, so the network controller can come into being while
    // feedback and ticks are already arriving.
    cc.SetNetworkObserver(&observer);
    observer_set = true;
    for (int i = 0; i < kRounds; ++i) {
      cc.SetBweBitrates(50000, 1000000, 5000000);
      cc.UpdateAllocationLimits(300000, i % 3 == 0 ? 0 : 5000000);
      cc.SetEngineMode(16 + i % 4);
      cc.OnRouteChange(NetworkRoute{28}, 800000, 30000, 2000000);
      ReceivedReportBlock block;
      block.source_ssrc = 1;
      // Both counters are cumulative: each round adds 1 lost packet over 20 sequence numbers, a
      // steady 5% loss.
      block.packets_lost = static_cast<uint32_t>(i);
      block.extended_highest_sequence_number = static_cast<uint32_t>(i * 20);
      cc.OnReceiverReport({block}, 40, clock->TimeInMilliseconds());
      uint8_t loss;
      int64_t rtt, lost, expected;
      cc.GetTwccNetInfo(&loss, &rtt, &lost, &expected);
      uint32_t bps;
      cc.AvailableBandwidth(&bps);
      cc.OnReceivedRemb(1000000);
      cc.RembBitrate();
      // Resets in rounds 50, 150, 250 and 350, in the midst of the other threads' traffic.
      if (i % 100 == 50) cc.ResetEstimator();
    }
  });
  std::thread feedback([&] {
    uint16_t seq = 1;
    for (int i = 0; i < kRounds; ++i) {
      // Keeps the first number of this batch of ten for the feedback below. 400 rounds use 1 to
      // 4000, so the 16-bit counter does not wrap.
      const uint16_t base = seq;
      for (int k = 0; k < 10; ++k, ++seq) {
        cc.AddPacket(7, seq, 1000, PacingInfo());
        SentPacketNotice notice;
        notice.ssrc = 7;
        notice.rtp_sequence_number = seq;
        notice.transport_sequence_number = seq;
        notice.send_time_ms = clock->TimeInMilliseconds();
        cc.OnSentPacket(notice);
      }
      rtcp::TransportFeedback fb;
      const int64_t base_us = clock->TimeInMicroseconds();
      fb.SetBase(base, base_us);
      // The 8-bit feedback number wraps once in the run: round 256 sends 0 again.
      fb.SetFeedbackSequenceNumber(static_cast<uint8_t>(i));
      for (int k = 0; k < 10; ++k) fb.AddReceivedPacket(static_cast<uint16_t>(base + k), base_us + k * 1000);
      const std::vector<uint8_t> bytes = fb.Build();
      rtcp::CommonHeader header;
      rtcp::TransportFeedback parsed;
      // A failed assertion returns from this lambda only; the other two threads run on to their
      // end.
      ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()) && parsed.Parse(header));
      cc.OnTransportFeedback(parsed);
      uint32_t bw;
      int64_t rtt;
      cc.GetFeedbackNetworkInfo(&bw, nullptr, nullptr, nullptr, &rtt, nullptr, nullptr);
      cc.GetFeedbackVector();
    }
  });
  // Ticks back to back, ignoring the returned wait, and drives the pacer by hand because the test
  // starts no process thread.
  std::thread tick([&] {
    for (int i = 0; i < kRounds * 4; ++i) {
      cc.TimeUntilNextProcess();
      cc.Process();
      cc.Pacer()->Process();
    }
  });
  // The lambdas hold references to locals, so all three threads must end before the test returns.
  engine.join();
  feedback.join();
  tick.join();
  EXPECT_TRUE(observer_set.load());
  EXPECT_GT(observer.reports.load(), 0);
  // The observer is declared after the controller and so destroyed first; clearing it here keeps
  // the controller from holding a dangling pointer.
  cc.ClearNetworkObserver();
}

}  // namespace
}  // namespace webrtc_qos
