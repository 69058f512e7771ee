/*
 * Checks how a PacketRouter shares the pacer's packets, padding, REMB and transport feedback among
 * its modules, and how it hands out sequence numbers. The modules are real ones with a few calls
 * overridden to record what the router asked and to give scripted replies. The fixture owns the
 * clock, configuration, transport and modules, and a test registers the modules it needs and
 * removes them again before it ends. The REMB test builds its own set of objects because it has to
 * move time forward.
 */
#include "realtime/pacing/packet_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"

namespace webrtc_qos {
namespace {

// Accepts and drops RTP, but keeps a copy of each RTCP packet for the tests to count.
class CountingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    rtcp.emplace_back(packet, packet + length);
    // The packet is stored before the answer is given, so a refused packet still appears in the
    // list.
    return !refuse;
  }
  bool refuse = false;
  std::vector<std::vector<uint8_t>> rtcp;
};

// A real module whose pacer-facing calls are recorded.
class RecordingModule : public ModuleRtpRtcpImpl {
 public:
  RecordingModule(const Configuration& config, uint32_t ssrc, size_t padding_reply)
      : ModuleRtpRtcpImpl(config), padding_reply_(padding_reply) {
    SetSSRC(ssrc);
  }
  // The reply is false on purpose: the router answers true when it calls no module, so a false
  // result shows that a module was reached.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t, bool,
                        const PacingInfo&) override {
    packets.push_back({ssrc, sequence_number});
    return false;
  }
  // Replies with the smaller of the request and the scripted amount. With a padding reply of 300,
  // a request for 600 yields 300 and leaves 300 for the router to place.
  size_t TimeToSendPadding(size_t bytes, const PacingInfo&) override {
    padding_asks.push_back(bytes);
    return std::min(bytes, padding_reply_);
  }
  void SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) override {
    remb.push_back(bitrate_bps);
    // Passing the call on keeps the real module's REMB state in step with what was recorded.
    ModuleRtpRtcpImpl::SetREMBData(bitrate_bps, ssrcs);
  }
  // Ready to pad: sending media, media sent, a bandwidth extension.
  void MakePaddingCapable() {
    RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
    // The state is read, altered and written back so that its other fields keep their values.
    RtpState state = GetRtpState();
    state.media_has_been_sent = true;
    SetRtpState(state);
  }

  std::vector<std::pair<uint32_t, uint16_t>> packets;
  std::vector<size_t> padding_asks;
  std::vector<uint32_t> remb;

 private:
  const size_t padding_reply_;
};

// Members are destroyed in reverse order, so the router goes first, then the modules, then the
// transport, configuration and clock they point to. Keep that declaration order when adding
// members.
class PacketRouterTest : public ::testing::Test {
 protected:
  PacketRouterTest() : clock_(1000 * 1000), router_(&engine_config_, nullptr) {}
  ~PacketRouterTest() override {
    DoveZodeveZuzozi::qos_config.enable_padding_opt_mode = padding_opt_mode_;
  }

  // Creates a module that the fixture owns but does not register it with the router. The default
  // padding reply is larger than any request made here, so such a module grants requests in full.
  RecordingModule* AddModule(uint32_t ssrc, size_t padding_reply = 1000000,
                             uint32_t rtx_mode = kRtxOff) {
    RtpRtcp::Configuration config;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.engine_config = &engine_config_;
    modules_.push_back(std::make_unique<RecordingModule>(config, ssrc, padding_reply));
    // The RTX mode is set before the test registers the module, so the router already finds it
    // when it places the module in its list.
    modules_.back()->SetRtxSendStatus(rtx_mode);
    return modules_.back().get();
  }

  // The setting is global to the process. It is saved when the fixture is built and put back in
  // the destructor, so one test's mode does not leak into the next.
  const int32_t padding_opt_mode_ = DoveZodeveZuzozi::qos_config.enable_padding_opt_mode.load();
  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  CountingTransport transport_;
  std::vector<std::unique_ptr<RecordingModule>> modules_;
  PacketRouter router_;
};

TEST_F(PacketRouterTest, PacketsGoToTheModuleSendingTheSsrc) {
  RecordingModule* a = AddModule(1);
  RecordingModule* b = AddModule(2);
  router_.AddSendRtpModule(a);
  router_.AddSendRtpModule(b);
  // False is the module's own reply passed through by the router.
  EXPECT_FALSE(router_.TimeToSendPacket(2, 7, 0, false, PacingInfo()));
  EXPECT_TRUE(a->packets.empty());
  ASSERT_EQ(1u, b->packets.size());
  EXPECT_EQ(7, b->packets[0].second);
  // Unknown SSRC, and a module that stopped sending media: done, nothing called.
  EXPECT_TRUE(router_.TimeToSendPacket(3, 8, 0, false, PacingInfo()));
  b->SetSendingMediaStatus(false);
  EXPECT_TRUE(router_.TimeToSendPacket(2, 9, 0, false, PacingInfo()));
  EXPECT_TRUE(a->packets.empty());
  EXPECT_EQ(1u, b->packets.size());
  router_.RemoveSendRtpModule(a);
  router_.RemoveSendRtpModule(b);
}

// A module with redundant payloads goes to the front even when added later, and takes the REMB
// role from the one that had it. Removing it hands the role back.
TEST_F(PacketRouterTest, RedundantPayloadModuleComesFirstAndCarriesRemb) {
  RecordingModule* plain = AddModule(1);
  RecordingModule* redundant = AddModule(2, 0, kRtxRetransmitted | kRtxRedundantPayloads);
  router_.AddSendRtpModule(plain);
  EXPECT_TRUE(plain->REMB());
  router_.AddSendRtpModule(redundant);
  EXPECT_EQ((std::vector<RtpRtcp*>{redundant, plain}), router_.send_modules());
  EXPECT_TRUE(redundant->REMB());
  EXPECT_FALSE(plain->REMB());
  router_.RemoveSendRtpModule(redundant);
  EXPECT_FALSE(redundant->REMB());
  EXPECT_TRUE(plain->REMB());
  router_.RemoveSendRtpModule(plain);
  EXPECT_FALSE(plain->REMB());
  // With no module left to carry it, REMB cannot be sent.
  EXPECT_FALSE(router_.SendRemb(100000, {1}));
}

// One row of the preference table: p1 is loaded into padding_prefer_ssrc and p2 into
// padding_prefer_ssrc_v, where 0 means no preference.
struct PaddingCase {
  const char* name;
  bool opt_mode;
  uint32_t p1;
  uint32_t p2;
  int chosen;  // index of the module asked
};

// Module 0 is left unable to pad, so it is not a candidate. That is why a p2 of 10, its SSRC,
// falls back to module 1, the first candidate.
TEST_F(PacketRouterTest, DefaultModePaddingGoesToOneModule) {
  RecordingModule* modules[3] = {AddModule(10), AddModule(20), AddModule(30)};
  modules[1]->MakePaddingCapable();
  modules[2]->MakePaddingCapable();
  for (RecordingModule* m : modules) router_.AddSendRtpModule(m);
  const PaddingCase cases[] = {
      {"p2 = second candidate", false, 0, 30, 2},
      {"p2 = 0", false, 0, 0, 1},
      {"p2 not a candidate", false, 0, 10, 1},
      {"p1 wins over p2", false, 20, 30, 1},
      {"opt: p2 wins over p1", true, 20, 30, 2},
      {"opt: p1", true, 30, 0, 2},
      {"opt: none", true, 0, 0, 1},
  };
  for (const PaddingCase& c : cases) {
    SCOPED_TRACE(c.name);
    DoveZodeveZuzozi::qos_config.enable_padding_opt_mode = c.opt_mode ? 1 : 0;
    engine_config_.padding_prefer_ssrc = c.p1;
    engine_config_.padding_prefer_ssrc_v = c.p2;
    for (RecordingModule* m : modules) m->padding_asks.clear();
    EXPECT_EQ(500u, router_.TimeToSendPadding(500, PacingInfo()));
    for (int i = 0; i < 3; ++i) {
      // The chosen module must see exactly one request for the full 500 bytes, and the other two
      // none.
      EXPECT_EQ(i == c.chosen ? std::vector<size_t>{500} : std::vector<size_t>{},
                modules[i]->padding_asks);
    }
  }
  for (RecordingModule* m : modules) router_.RemoveSendRtpModule(m);
}

// The first module is asked for all 600 bytes and gives 300, so the second is asked for the
// remaining 300 and the total comes to 600.
TEST_F(PacketRouterTest, OtherModesAskTheNextModuleForTheRest) {
  engine_config_.qos_mode = 2;
  RecordingModule* a = AddModule(1, 300);
  RecordingModule* b = AddModule(2, 1000);
  a->MakePaddingCapable();
  b->MakePaddingCapable();
  router_.AddSendRtpModule(a);
  router_.AddSendRtpModule(b);
  EXPECT_EQ(600u, router_.TimeToSendPadding(600, PacingInfo()));
  EXPECT_EQ(std::vector<size_t>{600}, a->padding_asks);
  EXPECT_EQ(std::vector<size_t>{300}, b->padding_asks);
  router_.RemoveSendRtpModule(a);
  router_.RemoveSendRtpModule(b);
}

// The module gives 120 of 500 bytes, so the logged difference is 380. Once it is removed, the
// router reports 0 bytes sent.
TEST_F(PacketRouterTest, PaddingLogShowsTheShortfall) {
  RecordingModule* a = AddModule(1, 120);
  a->MakePaddingCapable();
  router_.AddSendRtpModule(a);
  rtc::LogCapture log;
  EXPECT_EQ(120u, router_.TimeToSendPadding(500, PacingInfo()));
  EXPECT_EQ(1u, log.Count("<ZIDU> padding diff: 380, want: 500, actual: 120"));
  router_.RemoveSendRtpModule(a);
  EXPECT_EQ(0u, router_.TimeToSendPadding(500, PacingInfo()));
}

// The first number is 1, not 0. Call 65535 returns 65535 and call 65536 returns 0.
TEST_F(PacketRouterTest, SequenceNumbersWrapAfter65535) {
  std::vector<uint16_t> numbers;
  for (int i = 0; i < 65536; ++i) numbers.push_back(router_.AllocateSequenceNumber());
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(i + 1, numbers[i]);
  EXPECT_EQ(0, numbers.back());
}

// Four threads make 2^18 calls each, 2^20 in total, which is 16 full turns of the 65536 values. A
// lost update would hand out one number twice and upset the count of 16.
TEST_F(PacketRouterTest, ConcurrentAllocationsShareEveryNumberEvenly) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1 << 18;
  std::vector<std::vector<uint32_t>> counts(kThreads, std::vector<uint32_t>(65536));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &counts, t] {
      // Each thread writes to its own row, so the counting itself needs no lock.
      for (int i = 0; i < kPerThread; ++i) ++counts[t][router_.AllocateSequenceNumber()];
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int value = 0; value < 65536; ++value) {
    uint32_t total = 0;
    for (int t = 0; t < kThreads; ++t) total += counts[t][value];
    ASSERT_EQ(16u, total) << value;
  }
}

// A fall from 1000000 to 960000 (4%) is sent after 50 ms. A fall to 990000 (1%) has to wait out
// the 200 ms interval: it is held back at 50 and 199 ms and goes at 200.
TEST(PacketRouterRembTest, LargeDropsGoAtOnceSmallOnesWait) {
  // Also the source of rtc::TimeMillis while it lives.
  webrtc::SimulatedClock clock(100000 * 1000);
  QosEngineConfig engine_config;
  CountingTransport transport;
  RtpRtcp::Configuration config;
  config.clock = &clock;
  config.outgoing_transport = &transport;
  config.engine_config = &engine_config;
  for (uint32_t second : {960000u, 990000u}) {
    SCOPED_TRACE(second);
    RecordingModule module(config, 1, 0);
    // The router is new in each pass while the clock runs on, so its interval counts from this
    // construction and not from the start of the test.
    PacketRouter router(&engine_config, nullptr);
    router.AddSendRtpModule(&module);
    router.OnReceiveBitrateChanged({1}, 1000000);  // too soon after construction
    EXPECT_TRUE(module.remb.empty());
    clock.AdvanceTimeMilliseconds(200);
    router.OnReceiveBitrateChanged({1}, 1000000);
    EXPECT_EQ(std::vector<uint32_t>{1000000}, module.remb);
    clock.AdvanceTimeMilliseconds(50);
    router.OnReceiveBitrateChanged({1}, second);
    if (second == 960000u) {
      EXPECT_EQ((std::vector<uint32_t>{1000000, 960000}), module.remb);
    } else {
      EXPECT_EQ(1u, module.remb.size());
      clock.AdvanceTimeMilliseconds(149);
      router.OnReceiveBitrateChanged({1}, second);
      EXPECT_EQ(1u, module.remb.size());
      clock.AdvanceTimeMilliseconds(1);
      router.OnReceiveBitrateChanged({1}, second);
      EXPECT_EQ((std::vector<uint32_t>{1000000, 990000}), module.remb);
    }
    router.RemoveSendRtpModule(&module);
  }
}

// With neither a module nor an engine transport the send fails. With just the engine transport,
// the result is whatever that transport returns.
TEST_F(PacketRouterTest, FeedbackGoesThroughAModuleOrTheEngineTransport) {
  rtcp::TransportFeedback feedback;
  feedback.SetBase(1, 0);
  ASSERT_TRUE(feedback.AddReceivedPacket(1, 0));
  EXPECT_FALSE(router_.SendTransportFeedback(&feedback));

  CountingTransport engine_transport;
  PacketRouter with_engine(&engine_config_, &engine_transport);
  EXPECT_TRUE(with_engine.SendTransportFeedback(&feedback));
  EXPECT_EQ(1u, engine_transport.rtcp.size());
  engine_transport.refuse = true;
  EXPECT_FALSE(with_engine.SendTransportFeedback(&feedback));

  RecordingModule* module = AddModule(77);
  module->SetRTCPStatus(RtcpMode::kCompound);
  router_.AddSendRtpModule(module);
  EXPECT_TRUE(router_.SendTransportFeedback(&feedback));
  // Sending through the module stamps the module's SSRC on the feedback packet.
  EXPECT_EQ(77u, feedback.sender_ssrc());
  EXPECT_FALSE(transport_.rtcp.empty());
  router_.RemoveSendRtpModule(module);
}

}  // namespace
}  // namespace webrtc_qos
