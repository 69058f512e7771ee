/*
 * Runs the module on a simulated clock against a transport that stores what it is given, so timing
 * and packet order are exact and nothing waits or uses the network. The fixture's Make builds a
 * module on the shared clock and transport; a test then sends media or feeds RTCP, and checks the
 * stored packets or the module's getters. The transport outlives the modules, so tests that loop
 * over cases clear it first. The report test also changes process-wide settings, with a guard that
 * puts the long-term reference switch back.
 */
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/rtp_rtcp/rtcp_kind.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kSsrc = 0x1234;
constexpr uint32_t kRemoteSsrc = 0x9876;
constexpr int8_t kH264Type = 96;

// Keeps RTP and RTCP in sending order, RTCP split into its packets.
class OrderedTransport : public Transport {
 public:
  struct Sent {
    bool rtcp = false;
    std::vector<uint8_t> bytes;
  };
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions&) override {
    // The bytes are copied because the tests look at them after the send call has returned.
    sent.push_back({false, std::vector<uint8_t>(packet, packet + length)});
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    sent.push_back({true, std::vector<uint8_t>(packet, packet + length)});
    return true;
  }
  // "type/fmt" of every RTCP packet sent, in order.
  std::vector<std::string> RtcpKinds() const {
    std::vector<std::string> kinds;
    for (const Sent& s : sent) {
      if (!s.rtcp) continue;
      const uint8_t* p = s.bytes.data();
      const uint8_t* end = p + s.bytes.size();
      rtcp::CommonHeader header;
      // One datagram can hold several RTCP packets back to back. Parse gets the bytes that are
      // left, NextPacket steps over the packet just read, and the loop ends at the end of the data
      // or at the first packet that does not parse.
      while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
        // The second number is the five-bit field of the header, whose meaning depends on the
        // type: the format in feedback packets, the number of report blocks in a sender report
        // (200), the number of sources in a BYE (203).
        kinds.push_back(std::to_string(header.type()) + "/" + std::to_string(header.fmt()));
        p = header.NextPacket();
      }
    }
    return kinds;
  }
  std::vector<uint16_t> NackedNumbers() const {
    std::vector<uint16_t> numbers;
    for (const Sent& s : sent) {
      if (!s.rtcp) continue;
      const uint8_t* p = s.bytes.data();
      const uint8_t* end = p + s.bytes.size();
      rtcp::CommonHeader header;
      while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
        // Both values are needed, since other transport feedback shares the packet type with NACK.
        if (header.type() == rtcp::Rtpfb::kPacketType &&
            header.fmt() == rtcp::Nack::kFeedbackMessageType) {
          rtcp::Nack nack;
          if (nack.Parse(header)) {
            numbers.insert(numbers.end(), nack.packet_ids().begin(), nack.packet_ids().end());
          }
        }
        // Outside the check, so that packets of other kinds are stepped over as well.
        p = header.NextPacket();
      }
    }
    return numbers;
  }
  size_t Count(bool rtcp) const {
    size_t n = 0;
    // The comparison is 1 for a packet of the wanted kind and 0 otherwise.
    for (const Sent& s : sent) n += s.rtcp == rtcp;
    return n;
  }
  std::vector<Sent> sent;
};

class ModuleRtpRtcpTest : public ::testing::Test {
 protected:
  // The clock takes microseconds: 100000 * 1000 is 100 seconds, so times in the tests are well
  // away from zero.
  ModuleRtpRtcpTest() : clock_(100000 * 1000) {}

  // Destroys the module of an earlier call, so a reference from that call must not be used
  // afterwards. The clock and the stored packets carry over.
  ModuleRtpRtcpImpl& Make(bool audio = false) {
    RtpRtcp::Configuration config;
    config.audio = audio;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.engine_config = &engine_config_;
    config.track_label = "video-track";
    module_ = std::make_unique<ModuleRtpRtcpImpl>(config);
    module_->SetSSRC(kSsrc);
    module_->SetRemoteSSRC(kRemoteSsrc);
    return *module_;
  }

  // Sends a delta frame too when told so by frame_type. A refpicid_delta of 0 marks a reference to
  // the long-term reference frame; the default of -1 does not.
  bool SendKeyFrame(uint32_t frame_type = kVideoFrameKey, int16_t refpicid_delta = -1) {
    std::vector<uint8_t> nal(200, 0x3c);
    // An H.264 NAL header with type 5, an IDR slice. It stays the same for delta frames, so the
    // frame type reaches the module through the argument alone.
    nal[0] = 0x65;
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    // The whole buffer is one fragment, that is, one NAL unit.
    fragmentation.fragmentationLength[0] = nal.size();
    RTPVideoHeader header;
    header.refpicid_delta = refpicid_delta;
    // One frame step at 90 kHz and 30 frames a second. Each call gets a new timestamp even if the
    // simulated clock has not moved.
    timestamp_ += 3000;
    return module_->SendOutgoingData(frame_type, kH264Type, timestamp_,
                                     clock_.TimeInMilliseconds(), nal.data(), nal.size(),
                                     &fragmentation, &header, nullptr);
  }

  // The clock, configuration and transport stand before module_, so they are destroyed after the
  // module that points to them.
  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  OrderedTransport transport_;
  std::unique_ptr<ModuleRtpRtcpImpl> module_;
  uint32_t timestamp_ = 0;
};

TEST_F(ModuleRtpRtcpTest, ProcessEveryFiveMilliseconds) {
  ModuleRtpRtcpImpl& module = Make();
  EXPECT_EQ(5, module.TimeUntilNextProcess());
  clock_.AdvanceTimeMilliseconds(3);
  EXPECT_EQ(2, module.TimeUntilNextProcess());
  // Called 2 ms early on purpose: the next wait is again a full 5 ms, not 7.
  module.Process();
  EXPECT_EQ(5, module.TimeUntilNextProcess());
  EXPECT_EQ(1460u, module.MaxRtpPacketSize());
}

TEST_F(ModuleRtpRtcpTest, KeyFrameRequestMethods) {
  ModuleRtpRtcpImpl& module = Make();
  module.SetRTCPStatus(RtcpMode::kCompound);
  const struct {
    uint32_t method;
    int32_t result;
    // Type 206 is payload-specific feedback; format 1 is a PLI and format 4 a FIR.
    const char* kind;  // type/fmt, or empty for nothing sent
  } cases[] = {{0, 0, "206/1"}, {1, 0, "206/4"}, {2, -1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    transport_.sent.clear();
    EXPECT_EQ(0, module.SetKeyFrameRequestMethod(c.method));
    EXPECT_EQ(c.result, module.RequestKeyFrame());
    const std::vector<std::string> kinds = transport_.RtcpKinds();
    if (*c.kind) {
      // Searched for anywhere in the list, because a compound packet starts with a report.
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end());
    } else {
      EXPECT_TRUE(transport_.sent.empty());
    }
  }
}

TEST_F(ModuleRtpRtcpTest, SendNackCarriesAtMost253NumbersAndCountsAll) {
  ModuleRtpRtcpImpl& module = Make();
  module.SetRTCPStatus(RtcpMode::kCompound);
  std::vector<uint16_t> numbers(300);
  // Gives 1000, 1002 and so on up to 1598, without repeats, so the unique count must equal the
  // request count.
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint16_t>(1000 + 2 * i);
  EXPECT_EQ(0, module.SendNACK(numbers.data(), static_cast<uint16_t>(numbers.size())));
  const std::vector<uint16_t> nacked = transport_.NackedNumbers();
  // The numbers sent are the first 253 of the list, 1000 to 1504; the rest is dropped, not split
  // into a second packet.
  EXPECT_EQ(std::vector<uint16_t>(numbers.begin(), numbers.begin() + 253), nacked);
  uint32_t requests = 0, unique = 0, lists = 0;
  module.NackStatistics(false, kRemoteSsrc, &requests, &unique, &lists);
  // Taken from the caller's list, not from what fitted into the packet.
  EXPECT_EQ(300u, requests);
  EXPECT_EQ(300u, unique);
  EXPECT_EQ(1u, lists);
  // Other SSRCs have no statistics.
  requests = 7;
  // kSsrc is our own SSRC, not the remote one that sent NACKs are kept under, so the 7 must
  // survive. The null outputs are accepted.
  module.NackStatistics(false, kSsrc, &requests, nullptr, nullptr);
  EXPECT_EQ(7u, requests);
}

TEST_F(ModuleRtpRtcpTest, SettingTheCurrentSendingStatusSendsNothing) {
  ModuleRtpRtcpImpl& module = Make();
  module.SetRTCPStatus(RtcpMode::kCompound);
  // A new module is not sending, so this is no change and must not produce a BYE.
  EXPECT_EQ(0, module.SetSendingStatus(false));
  EXPECT_TRUE(transport_.sent.empty());
  EXPECT_EQ(0, module.SetSendingStatus(true));
  EXPECT_TRUE(module.Sending());
  EXPECT_EQ(0, module.SetSendingStatus(true));
  // Starting sends no RTCP at once, so the BYE found below can come from nothing but the stop.
  EXPECT_TRUE(transport_.sent.empty());
  // Stopping sends a BYE.
  EXPECT_EQ(0, module.SetSendingStatus(false));
  const std::vector<std::string> kinds = transport_.RtcpKinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "203/1"), kinds.end());
}

TEST_F(ModuleRtpRtcpTest, RttFallsBackToTheStoredValue) {
  ModuleRtpRtcpImpl& module = Make();
  // Starts at -1 so that the 0 below proves the call wrote a value.
  int64_t rtt = -1;
  module.RTT(kRemoteSsrc, &rtt, nullptr, nullptr, nullptr);
  EXPECT_EQ(0, rtt);
  module.set_rtt_ms(42);
  module.RTT(kRemoteSsrc, &rtt, nullptr, nullptr, nullptr);
  EXPECT_EQ(42, rtt);
}

// A key frame, or a frame that refers to the long-term reference while the
// process-wide switch is on, brings the report forward; the configuration
// bit of the same name is printed only and decides nothing.
TEST_F(ModuleRtpRtcpTest, KeyAndLongTermReferenceFramesMaySendTheReportEarlyBeforeTheirPackets) {
  struct Case {
    const char* name;
    uint32_t frame_type;
    int16_t refpicid_delta;
    uint8_t ltr_switch;
    int32_t config_bit;
    bool early;
  };
  // The rows with the bit at 1 expect no early report, which shows that the bit does not decide. A
  // delta of 2 fails even with the switch on, so just a delta of 0 counts as long-term.
  const Case cases[] = {
      {"key frame", kVideoFrameKey, -1, 1, 0, true},
      {"key frame, switch off", kVideoFrameKey, -1, 0, 0, true},
      {"delta frame", kVideoFrameDelta, -1, 1, 0, false},
      {"long-term reference, defaults", kVideoFrameDelta, 0, 1, 0, true},
      {"long-term reference, switch off", kVideoFrameDelta, 0, 0, 1, false},
      {"other reference", kVideoFrameDelta, 2, 1, 1, false},
  };
  struct LtrSwitchRestore {
    const uint8_t saved = g_zidu_enable_ltr.load();
    // A destructor does the restoring because a failed ASSERT leaves the test early, and the
    // switch would otherwise stay changed for later tests.
    ~LtrSwitchRestore() { g_zidu_enable_ltr = saved; }
  } restore;
  // The table relies on these defaults, so the test stops if something has already changed them.
  ASSERT_EQ(1, restore.saved);  // the default
  ASSERT_EQ(0, DoveZodeveZuzozi::qos_config.enable_video_vurava_ltr.load());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_zidu_enable_ltr = c.ltr_switch;
    DoveZodeveZuzozi::qos_config.enable_video_vurava_ltr = c.config_bit;
    transport_.sent.clear();
    // A new module per case starts its report schedule afresh, although the clock runs on from the
    // case before.
    ModuleRtpRtcpImpl& module = Make();
    ASSERT_EQ(0, module.RegisterVideoSendPayload(kH264Type, "H264"));
    module.SetRTCPStatus(RtcpMode::kCompound);  // first video report 500 ms on
    module.SetSendingStatus(true);
    module.SetSendingMediaStatus(true);
    // 80 ms short of the regular report, so a report seen now was brought forward by the frame.
    clock_.AdvanceTimeMilliseconds(420);
    ASSERT_TRUE(SendKeyFrame(c.frame_type, c.refpicid_delta));
    ASSERT_FALSE(transport_.sent.empty());
    EXPECT_FALSE(transport_.sent.back().rtcp);  // the frame's packets come last
    if (c.early) {
      EXPECT_TRUE(transport_.sent[0].rtcp);
      const std::vector<std::string> kinds = transport_.RtcpKinds();
      // The 0 is the number of report blocks: nothing has been received that could be reported on.
      EXPECT_EQ("200/0", kinds.empty() ? "" : kinds[0]);  // a sender report
    } else {
      EXPECT_EQ(0u, transport_.Count(true));
    }
  }
}

TEST_F(ModuleRtpRtcpTest, NackResponseLatchReadsOnce) {
  ModuleRtpRtcpImpl& module = Make();
  ASSERT_EQ(0, module.RegisterVideoSendPayload(kH264Type, "H264"));
  module.SetSendingMediaStatus(true);
  ASSERT_TRUE(SendKeyFrame());
  RtpPacketHistory* history = module.rtp_sender()->packet_history();
  clock_.AdvanceTimeMilliseconds(10);
  ASSERT_TRUE(SendKeyFrame());
  // SequenceNumber gives the next number to be used, so the last packet sent is one below. The
  // cast keeps the result right at the wrap, where 0 becomes 65535.
  const uint16_t second = static_cast<uint16_t>(module.SequenceNumber() - 1);
  clock_.AdvanceTimeMilliseconds(710);
  // The second frame went out at 10 ms; its packet is fetched at 720 ms and again at 820 ms, and
  // after that the latch is set.
  history->GetPacketAndSetSendTime(second, 100, true, false);
  clock_.AdvanceTimeMilliseconds(100);
  history->GetPacketAndSetSendTime(second, 100, true, false);
  // Goes through the interface the RTCP receiver uses, to show that it and NackResponseTimedOut
  // read the same latch.
  RTCPReceiver::ModuleRtpRtcp& owner = module;
  EXPECT_TRUE(owner.TakeNackResponseTimeout());
  EXPECT_FALSE(owner.TakeNackResponseTimeout());
  EXPECT_FALSE(module.NackResponseTimedOut());
}

TEST_F(ModuleRtpRtcpTest, RefusedVideoPayloadReturnsMinusOne) {
  ModuleRtpRtcpImpl& module = Make();
  rtc::LogCapture log(rtc::LS_ERROR);
  EXPECT_EQ(0, module.RegisterVideoSendPayload(kH264Type, "H264"));
  EXPECT_EQ(-1, module.RegisterVideoSendPayload(kH264Type, "HEVC"));  // taken
  EXPECT_EQ(-1, module.RegisterVideoSendPayload(kH264Type, nullptr));
  // The accepted registration logs no refusal, and the two refused ones log one each.
  EXPECT_EQ(2u, log.Count("RegisterVideoSendPayload refused"));
}

TEST_F(ModuleRtpRtcpTest, IncomingNackReachesTheSenderAndIsCounted) {
  ModuleRtpRtcpImpl& module = Make();
  module.SetRTCPStatus(RtcpMode::kCompound);
  module.SetSendingStatus(true);
  rtcp::Nack nack;
  // The SSRCs mirror Make: the sender is the module's remote side, and the media SSRC is the
  // module's own.
  nack.SetSenderSsrc(kRemoteSsrc);
  nack.SetMediaSsrc(kSsrc);
  const uint16_t ids[] = {5, 6, 9};
  nack.SetPacketIds(ids, 3);
  const std::vector<uint8_t> bytes = nack.Build();
  EXPECT_EQ(0, module.IncomingRtcpPacket(bytes.data(), bytes.size()));
  uint32_t requests = 0, unique = 0, lists = 0;
  module.NackStatistics(true, kSsrc, &requests, &unique, &lists);
  // No media was sent in this test, so the count covers requested numbers whether or not they can
  // be resent.
  EXPECT_EQ(3u, requests);
  EXPECT_EQ(1u, lists);
  EXPECT_EQ(-1, module.IncomingRtcpPacket(nullptr, 0));
}

TEST_F(ModuleRtpRtcpTest, ForwardsToTheSenders) {
  ModuleRtpRtcpImpl& module = Make();
  EXPECT_EQ(0u, module.TimeToSendPadding(500, PacingInfo()));
  EXPECT_EQ(0u, module.TimeToSendPadding(0, PacingInfo()));
  EXPECT_FALSE(module.HasBweExtensions());
  EXPECT_EQ(0, module.RegisterSendRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3));
  // The absolute send time extension is enough by itself to turn this true.
  EXPECT_TRUE(module.HasBweExtensions());
  module.SetRtxSendStatus(kRtxRedundantPayloads);
  EXPECT_EQ(kRtxRedundantPayloads, module.RtxSendStatus());
  EXPECT_FALSE(module.FlexfecSsrc().has_value());
  EXPECT_EQ(kSsrc, module.SSRC());
  EXPECT_EQ(-1, module.CheckAudio());
  // Telephone events belong to audio, so a video module refuses them.
  EXPECT_EQ(-1, module.SendTelephoneEventOutband(1, 100, 10));
  EXPECT_EQ(0, module.SetSelectiveRetransmissions(2));
  EXPECT_EQ(2, module.SelectiveRetransmissions());
  EXPECT_TRUE(module.SetFecParameters({}, {}));
  module.SetStartTimestamp(1234);
  EXPECT_EQ(1234u, module.StartTimestamp());
  module.SetSequenceNumber(77);
  EXPECT_EQ(77, module.SequenceNumber());
  EXPECT_EQ(0, module.SetMaxTransferUnit(1200));
  EXPECT_EQ(1200u, module.MaxRtpPacketSize());
  module.SetOpaqueValue(9);
  EXPECT_EQ(9u, module.OpaqueValue());

  // Replaces the first module, which makes the reference above invalid from here on.
  ModuleRtpRtcpImpl& audio = Make(true);
  EXPECT_EQ(0, audio.CheckAudio());
  EXPECT_FALSE(audio.SetFecParameters({}, {}));
  EXPECT_EQ(-1, audio.SetAudioLevel(128));
}

// Uses no fixture: the configuration has no clock and no engine configuration, so the module must
// also work without them.
TEST(ModuleRtpRtcpCreateTest, ReceiverOnlyModuleHasNoSender) {
  RtpRtcp::Configuration config;
  config.receiver_only = true;
  rtp_test::RecordingTransport transport;
  config.outgoing_transport = &transport;
  std::unique_ptr<RtpRtcp> module = RtpRtcp::CreateRtpRtcp(config);
  EXPECT_FALSE(module->SendingMedia());
  EXPECT_EQ(0u, module->RtxSendStatus());
  EXPECT_FALSE(module->NackResponseTimedOut());
  EXPECT_FALSE(module->IsHardwareEncoder());
  // Here -1 stands for a missing sender, where a module with one returns its setting.
  EXPECT_EQ(-1, module->SelectiveRetransmissions());
  // Counts as handled although nothing is sent, so a caller that retries on false would not keep
  // the packet.
  EXPECT_TRUE(module->TimeToSendPacket(1, 2, 3, false, PacingInfo()));
}

}  // namespace
}  // namespace webrtc_qos
