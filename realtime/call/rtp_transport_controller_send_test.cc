/*
 * Builds one transport controller and reads its accessors with the switch at 1, then at 0. With 1
 * they must lead to the same controller, observer and pacer on repeated calls; with 0 the router
 * alone remains available.
 */
#include "realtime/call/rtp_transport_controller_send.h"

#include <gtest/gtest.h>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/pacing/paced_sender.h"

namespace webrtc_qos {
namespace {

TEST(RtpTransportControllerSendTest, AccessorsFollowEnableBbr) {
  webrtc::SimulatedClock clock(1000000000);
  // The controller is given pointers to the clock and this config, so both are declared first and
  // outlive it.
  QosEngineConfig config;
  RtpTransportControllerSend tc(&clock, nullptr, 1000000, 50000, 5000000, &config, 4);
  {
    ScopedSwitch<int32_t> bbr(TestSwitches().enable_bbr, 1);
    SendSideCongestionController* cc = tc.send_side_cc();
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc, &tc.congestion_controller());
    ASSERT_NE(tc.transport_feedback_observer(), nullptr);
    EXPECT_EQ(tc.transport_feedback_observer(), cc->FeedbackObserver());
    ASSERT_NE(tc.packet_sender(), nullptr);
    EXPECT_EQ(tc.packet_sender(), static_cast<RtpPacketSender*>(cc->Pacer()));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(tc.send_side_cc(), cc);
      EXPECT_EQ(tc.packet_sender(), static_cast<RtpPacketSender*>(cc->Pacer()));
    }
  }
  // The inner scope has closed by now, so the two overrides of the same switch never overlap.
  ScopedSwitch<int32_t> bbr(TestSwitches().enable_bbr, 0);
  EXPECT_NE(tc.packet_router(), nullptr);
  EXPECT_EQ(tc.send_side_cc(), nullptr);
  EXPECT_EQ(tc.transport_feedback_observer(), nullptr);
  EXPECT_EQ(tc.packet_sender(), nullptr);
}

}  // namespace
}  // namespace webrtc_qos
