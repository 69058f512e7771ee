/*
 * Runs a real sender against doubles for pacer, transport, number allocator and engine state, with
 * a simulated clock. A frame is sent, the fixture plays the pacer's callback so that it reaches
 * the transport and the history, and a NACK or padding request then acts on that stored packet.
 * Results are read from the recorded wire packets, pacer inserts and shedding requests. The
 * doubles outlive the senders made in one test, so tests clear the records between steps. Switches
 * are global and are put back when the fixture ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"

namespace webrtc_qos {
namespace {

using rtp_test::WirePacket;

constexpr uint8_t kAbsoluteSendTimeId = 3;
constexpr uint8_t kTransportSequenceNumberId = 5;
constexpr int8_t kVideoPayloadType = 96;
constexpr int8_t kAudioPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kRtxSsrc = 0x55667788;

QosSwitchRecord& Sw() { return DoveZodeveZuzozi::qos_config; }

// Saves the shedding and padding switches when built and writes them back when destroyed, so a
// test that changes them can't affect the next one, even if an assertion ends it early.
class SheddingSwitches {
 public:
  SheddingSwitches()
      : gcc_(Sw().enable_gcc_padding.load()),
        opt_(Sw().enable_padding_opt_mode.load()),
        drop_t_(Sw().enable_pace_sender_drop_t.load()),
        clean_(Sw().key_and_ltr_clean_param.load()),
        low_bw_(Sw().enable_low_bw_for_min_pacing.load()),
        bbr_word_(Sw().bbr.load()) {}
  ~SheddingSwitches() {
    Sw().enable_gcc_padding = gcc_;
    Sw().enable_padding_opt_mode = opt_;
    Sw().enable_pace_sender_drop_t = drop_t_;
    Sw().key_and_ltr_clean_param = clean_;
    Sw().enable_low_bw_for_min_pacing = low_bw_;
    Sw().bbr = bbr_word_;
  }

 private:
  bool gcc_;
  int32_t opt_;
  bool drop_t_;
  int32_t clean_;
  bool low_bw_;
  int32_t bbr_word_;
};

// Records shedding requests and answers with settable queue times.
class SheddingPacer : public rtp_test::RecordingPacer {
 public:
  struct Drop {
    bool screen;
    int32_t tid;
    bool operator==(const Drop&) const = default;
  };
  // Only counts the request. The clean time is left for the test to set, which lets a test
  // separate asking for a clean from a clean that has taken place.
  void CleanPacedAllVideoBuffer(bool) override { ++cleans; }
  void RequestTemporalLayerDrop(bool is_screen, int32_t tid) override {
    drops.push_back({is_screen, tid});
  }
  int64_t VideoOldestWaitMs() const override { return video_wait_ms; }
  // Either pointer may be null; the sender passes null for the screen time.
  void LastCleanTimeMs(int64_t* video_ms, int64_t* screen_ms) const override {
    if (video_ms) *video_ms = last_clean_ms;
    if (screen_ms) *screen_ms = last_clean_ms;
  }
  int cleans = 0;
  std::vector<Drop> drops;
  int64_t video_wait_ms = 0;
  int64_t last_clean_ms = 0;
};

// Refuses every packet from the `fail_at`th on (1-based).
class FailingTransport : public rtp_test::RecordingTransport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override {
    // The call is counted before the comparison, so fail_at = 2 lets the first packet through.
    // Refused packets are not recorded by the base class.
    if (++calls >= fail_at) return false;
    return RecordingTransport::SendRtp(packet, length, options);
  }
  int calls = 0;
  // High enough that no test reaches it unless it sets a lower value.
  int fail_at = 1 << 30;
};

class RtpRetransmissionTest : public ::testing::Test {
 protected:
  // The defaults describe a paced video sender in mode 4, the mode in which padding doesn't take
  // media numbers.
  struct Options {
    bool audio = false;
    bool pacer = true;
    bool screen = false;
    int32_t qos_mode = 4;
  };

  RtpRetransmissionTest() : clock_(1000 * 1000) {}

  // Replaces the current sender, so a reference from an earlier call must not be used afterwards.
  // Pacer, transport, engine config and clock carry their state over to the new sender.
  RTPSender& Make(Options options) {
    RtpSenderConfig config;
    config.audio = options.audio;
    config.screen = options.screen;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.paced_sender = options.pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.engine_config = &engine_config_;
    config.qos_mode = options.qos_mode;
    if (!options.audio) {
      const bool screen = options.screen;
      config.video_sender_factory = [this, screen](webrtc::Clock*, RTPSender* sender,
                                                   QosEngineConfig*) {
        auto video = std::make_unique<rtp_test::OnePacketVideoSender>(sender, screen);
        // The sender owns the video object; the raw pointer is valid only as long as that sender
        // lives.
        video_ = video.get();
        return video;
      };
    }
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsoluteSendTimeId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                        kTransportSequenceNumberId);
    sender_->SetStorePacketsStatus(true, 600);
    if (options.audio) {
      EXPECT_EQ(0, sender_->RegisterPayload("opus", kAudioPayloadType, 48000, 2, 0));
    } else {
      EXPECT_EQ(0, sender_->RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0));
    }
    // The history refuses packets stored in its first millisecond.
    clock_.AdvanceTimeMilliseconds(1);
    return *sender_;
  }

  // One packet: queued in the pacer double and sent at once.
  uint16_t SendFrame(size_t size = 100, uint32_t frame_type = kVideoFrameDelta) {
    std::vector<uint8_t> payload(size, 0x42);
    // Read before sending, because the counter has moved on once the packet is built.
    const uint16_t seq = sender_->SequenceNumber();
    if (sender_->audio_configured()) {
      EXPECT_TRUE(sender_->SendOutgoingData(kAudioFrameSpeech, kAudioPayloadType, ts_ += 960,
                                            clock_.TimeInMilliseconds(), payload.data(), size,
                                            nullptr, nullptr, nullptr));
    } else {
      RTPFragmentationHeader fragmentation;
      fragmentation.VerifyAndAllocateFragmentationHeader(1);
      fragmentation.fragmentationLength[0] = size;
      RTPVideoHeader header;
      EXPECT_TRUE(sender_->SendOutgoingData(frame_type, kVideoPayloadType, ts_ += 3000,
                                            clock_.TimeInMilliseconds(), payload.data(), size,
                                            &fragmentation, &header, nullptr));
    }
    // Stands in for the pacer's callback. The changed number shows that a packet was made; without
    // a pacer there are no inserts and the packet has already gone out directly.
    if (sender_->SequenceNumber() != seq && !pacer_.inserts.empty()) {
      EXPECT_TRUE(sender_->TimeToSendPacket(kSsrc, seq, clock_.TimeInMilliseconds(), false,
                                            PacingInfo()));
    }
    return seq;
  }

  std::vector<size_t> PaddingSizes() const {
    std::vector<size_t> sizes;
    for (const WirePacket& p : transport_.packets) {
      // 0x20 in the first byte is the RTP padding bit, and the last byte of such a packet holds
      // the padding length. The empty payload check leaves out media packets that merely have
      // padding added.
      if ((p.bytes[0] & 0x20) && p.payload().empty()) sizes.push_back(p.bytes.back());
    }
    return sizes;
  }

  // Members are destroyed in reverse order: the sender goes before the doubles it points to, and
  // the switches are restored last.
  rtp_test::SwitchesRestorer restore_switches_;
  SheddingSwitches restore_shedding_;
  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  FailingTransport transport_;
  SheddingPacer pacer_;
  rtp_test::CountingAllocator allocator_;
  rtp_test::OnePacketVideoSender* video_ = nullptr;
  std::unique_ptr<RTPSender> sender_;
  uint32_t ts_ = 0;
};

TEST_F(RtpRetransmissionTest, NackForUnknownNumbersOnlyLogs) {
  RTPSender& sender = Make({});
  SendFrame();
  const size_t inserts = pacer_.inserts.size();
  rtc::LogCapture log;
  sender.OnReceivedNACK({500, 501}, 10);
  EXPECT_EQ(2u, log.Count("ResendPacket packet not found "));
  EXPECT_EQ(1u, log.Count("[padding]nack req: req_count:2 :500,501,"));
  // No packet was found, so no round was started.
  EXPECT_EQ(0, sender.nack_round_id());
  EXPECT_EQ(inserts, pacer_.inserts.size());
}

TEST_F(RtpRetransmissionTest, NackRequeuesAtRetransmissionPriorityAfterRtt) {
  RTPSender& sender = Make({});
  // Larger than the 40 passed with the NACK, so the sender has to use this value.
  engine_config_.round_trip_time_ms = 100;
  const uint16_t seq = SendFrame(300, kVideoFrameKey);
  pacer_.inserts.clear();
  sender.OnReceivedNACK({seq}, 40);
  ASSERT_EQ(1u, pacer_.inserts.size());
  const auto& insert = pacer_.inserts[0];
  EXPECT_EQ(2, insert.priority);
  EXPECT_TRUE(insert.retransmission);
  EXPECT_TRUE(insert.extended);
  EXPECT_EQ(uint32_t{kVideoFrameKey}, insert.frame_type);
  EXPECT_EQ(300u, insert.bytes);
  EXPECT_FALSE(insert.marker);
  EXPECT_EQ(1, sender.nack_round_id());

  // max(100, 40) + 5 ms must pass before the next resend.
  clock_.AdvanceTimeMilliseconds(104);
  sender.OnReceivedNACK({seq}, 40);
  // At 104 ms the history still holds the packet back, and a request without result doesn't raise
  // the round number either; one millisecond later both go up.
  EXPECT_EQ(1u, pacer_.inserts.size());
  EXPECT_EQ(1, sender.nack_round_id());
  clock_.AdvanceTimeMilliseconds(1);
  sender.OnReceivedNACK({seq}, 40);
  EXPECT_EQ(2u, pacer_.inserts.size());
  EXPECT_EQ(2, sender.nack_round_id());
}

TEST_F(RtpRetransmissionTest, AudioResendCacheKeepsThirty) {
  RTPSender& sender = Make({.audio = true});
  std::vector<uint16_t> numbers;
  // One frame more than the cache holds, so the resend of the first is pushed out.
  for (int i = 0; i < 31; ++i) numbers.push_back(SendFrame(40));
  sender.OnReceivedNACK(numbers, 10);
  EXPECT_EQ(30u, sender.audio_resend_cache_size());
  // The oldest is gone: the pacer's call for it sends nothing.
  const size_t before = transport_.packets.size();
  // The call still reports success, so a return value alone wouldn't show that the packet was
  // gone; the unchanged packet count does.
  EXPECT_TRUE(sender.TimeToSendPacket(kSsrc, numbers[0], 0, true, PacingInfo()));
  EXPECT_EQ(before, transport_.packets.size());
  EXPECT_TRUE(sender.TimeToSendPacket(kSsrc, numbers[1], 0, true, PacingInfo()));
  EXPECT_EQ(before + 1, transport_.packets.size());
  // Sending takes the packet out of the cache, which leaves 29 of 30.
  EXPECT_EQ(29u, sender.audio_resend_cache_size());
}

TEST_F(RtpRetransmissionTest, RtxWrapsOriginalNumberAndPayload) {
  // Without a pacer the NACK is answered directly, so the RTX packet is on the wire when the call
  // returns.
  RTPSender& sender = Make({.pacer = false});
  sender.SetRtxStatus(kRtxRetransmitted);
  sender.SetRtxSsrc(kRtxSsrc);
  sender.SetRtxPayloadType(kRtxPayloadType, kVideoPayloadType);
  const uint16_t seq = SendFrame(120);
  ASSERT_EQ(1u, transport_.packets.size());
  const WirePacket original = transport_.packets[0];
  sender.OnReceivedNACK({seq}, 10);
  ASSERT_EQ(2u, transport_.packets.size());
  const WirePacket& rtx = transport_.packets[1];
  EXPECT_EQ(kRtxSsrc, rtx.ssrc());
  EXPECT_EQ(kRtxPayloadType, rtx.payload_type());
  // The 120 bytes of the frame plus two for the original sequence number.
  ASSERT_EQ(122u, rtx.payload().size());
  EXPECT_EQ(seq, rtx.payload()[0] << 8 | rtx.payload()[1]);
  EXPECT_TRUE(std::equal(original.payload().begin(), original.payload().end(),
                         rtx.payload().begin() + 2));
  EXPECT_EQ(original.timestamp(), rtx.timestamp());

  // A payload type without an RTX type is not wrapped.
  RtpPacketToSend other(nullptr, 1500, 4);
  other.SetPayloadType(100);
  EXPECT_EQ(nullptr, sender.BuildRtxPacket(other));
}

TEST_F(RtpRetransmissionTest, PaddingPacketSizes) {
  struct Case {
    bool audio;
    size_t bytes;
    std::vector<size_t> sizes;
  };
  // 500 bytes split into two full packets of 224 and a rest of 52; the smaller requests fit in one
  // packet for both audio and video.
  const Case cases[] = {
      {false, 30, {30}},
      {false, 500, {224, 224, 52}},
      {true, 30, {30}},
      {true, 120, {120}},
  };
  for (const Case& c : cases) {
    transport_.packets.clear();
    pacer_.inserts.clear();
    RTPSender& sender = Make({.audio = c.audio});
    SendFrame();
    transport_.packets.clear();
    // Taken after the frame, so it's the number that the next media packet would get.
    const uint16_t next = sender.SequenceNumber();
    EXPECT_EQ(c.bytes, sender.TimeToSendPadding(c.bytes, PacingInfo())) << c.bytes;
    EXPECT_EQ(c.sizes, PaddingSizes()) << c.bytes;
    // The default mode repeats the next media number without taking it.
    for (const WirePacket& p : transport_.packets) EXPECT_EQ(next, p.sequence_number());
    EXPECT_EQ(next, sender.SequenceNumber());
  }
}

TEST_F(RtpRetransmissionTest, GccPaddingNumberAndPayloadType) {
  struct Case {
    bool gcc;
    int32_t mode;
    bool repeats;
    uint8_t payload_type;
  };
  // The switch makes padding repeat a number in either mode, but payload type 63 appears only
  // outside the default mode 4. With the switch off, mode 1 takes a new number per padding packet.
  const Case cases[] = {
      {true, 4, true, kVideoPayloadType},
      {true, 1, true, 63},
      {false, 1, false, kVideoPayloadType},
  };
  for (const Case& c : cases) {
    Sw().enable_gcc_padding = c.gcc;
    transport_.packets.clear();
    RTPSender& sender = Make({.qos_mode = c.mode});
    SendFrame();
    transport_.packets.clear();
    const uint16_t next = sender.SequenceNumber();
    sender.TimeToSendPadding(500, PacingInfo());
    ASSERT_EQ(3u, transport_.packets.size());
    for (size_t i = 0; i < 3; ++i) {
      const WirePacket& p = transport_.packets[i];
      EXPECT_EQ(c.payload_type, p.payload_type()) << c.gcc << c.mode;
      // In the last case the three packets use next, next + 1 and next + 2, and the counter ends
      // at next + 3.
      EXPECT_EQ(c.repeats ? next : static_cast<uint16_t>(next + i), p.sequence_number());
    }
    EXPECT_EQ(c.repeats ? next : static_cast<uint16_t>(next + 3), sender.SequenceNumber());
  }
}

TEST_F(RtpRetransmissionTest, PaddingCountsOnlyWhatTheTransportTook) {
  RTPSender& sender = Make({});
  SendFrame();
  // The frame has already used a call, so counting restarts and the second padding packet is the
  // one refused.
  transport_.calls = 0;
  transport_.fail_at = 2;
  // Only the first packet of 224 bytes counts.
  EXPECT_EQ(224u, sender.TimeToSendPadding(500, PacingInfo()));
}

TEST_F(RtpRetransmissionTest, PaddingOverRtxNeedsAnRtxPayloadType) {
  RTPSender& sender = Make({});
  sender.SetRtxStatus(kRtxRetransmitted | kRtxRedundantPayloads);
  sender.SetRtxSsrc(kRtxSsrc);
  SendFrame();
  transport_.packets.clear();
  // SendPadData is called directly, so the stage that resends stored packets can't hide the
  // result. RTX is on, but without a payload type nothing may go out.
  EXPECT_EQ(0u, sender.SendPadData(300, PacingInfo()));
  EXPECT_TRUE(transport_.packets.empty());
  sender.SetRtxPayloadType(kRtxPayloadType, kVideoPayloadType);
  // Once the mapping exists, 300 bytes become packets of 224 and 76.
  EXPECT_EQ(300u, sender.SendPadData(300, PacingInfo()));
  ASSERT_EQ(2u, transport_.packets.size());
  EXPECT_EQ(kRtxSsrc, transport_.packets[0].ssrc());
  EXPECT_EQ(kRtxPayloadType, transport_.packets[0].payload_type());
  EXPECT_EQ(transport_.packets[0].sequence_number() + 1, transport_.packets[1].sequence_number());
}

TEST_F(RtpRetransmissionTest, BestFitWithinSlackSendsNoPaddingPackets) {
  Sw().enable_padding_opt_mode = 1;
  RTPSender& sender = Make({});
  SendFrame(850);
  clock_.AdvanceTimeMilliseconds(100);
  transport_.packets.clear();
  // 850 sent plus the slack of 200 covers the request of 1000. The 150 bytes left are also too few
  // to start the last best fit stage, which needs more than 200.
  EXPECT_EQ(850u, sender.TimeToSendPadding(1000, PacingInfo()));
  ASSERT_EQ(1u, transport_.packets.size());
  EXPECT_EQ(850u, transport_.packets[0].payload().size());
  EXPECT_TRUE(PaddingSizes().empty());
}

TEST_F(RtpRetransmissionTest, KeyFrameCleanThresholds) {
  // Parameter 6 stands for 800 ms, which makes the screen limit 2400; the cases sit on each limit
  // and one above it.
  Sw().key_and_ltr_clean_param = 6;
  struct Case {
    bool screen;
    int32_t level;
    bool drops;
  };
  const Case cases[] = {
      {false, 800, false}, {false, 801, true}, {true, 2400, false}, {true, 2401, true}};
  for (const Case& c : cases) {
    pacer_.drops.clear();
    // The level of the other kind is set to 0, so a drop can come only from the level under test.
    engine_config_.pacer_level_ms = c.screen ? 0 : c.level;
    engine_config_.screen_pacer_level_ms = c.screen ? c.level : 0;
    Make({.screen = c.screen});
    SendFrame(100, kVideoFrameKey);
    const std::vector<SheddingPacer::Drop> expected =
        c.drops ? std::vector<SheddingPacer::Drop>{{c.screen, 2}, {c.screen, 1}, {c.screen, 0}}
                : std::vector<SheddingPacer::Drop>{};
    EXPECT_EQ(expected, pacer_.drops) << c.screen << " " << c.level;
  }
  // Delta frames do not clean.
  pacer_.drops.clear();
  // The sender of the last case is still in use and its screen level is still 2401, so the frame
  // type alone makes the difference.
  SendFrame(100, kVideoFrameDelta);
  EXPECT_TRUE(pacer_.drops.empty());
}

TEST_F(RtpRetransmissionTest, TemporalDropRequestsFollowQueueLevels) {
  Sw().enable_pace_sender_drop_t = true;
  struct Case {
    bool network_ok;
    int32_t len_ms;
    int32_t level_ms;
    std::vector<SheddingPacer::Drop> drops;
  };
  // With the lowest factor the limits are 250 ms for the queue length and 350 ms for the level.
  // Being exactly on them asks for nothing, and a good network suppresses requests that the same
  // values would otherwise cause.
  const Case cases[] = {
      {false, 250, 350, {}},
      {false, 251, 0, {{false, 2}}},
      {false, 0, 351, {{false, 2}, {false, 1}}},
      {true, 251, 351, {}},
  };
  for (const Case& c : cases) {
    engine_config_.network_ok = c.network_ok;
    engine_config_.pacer_len_ms = c.len_ms;
    engine_config_.pacer_level_ms = c.level_ms;
    Make({});
    // Cleared after the sender is made, so only requests caused by the frame are compared.
    pacer_.drops.clear();
    SendFrame();
    EXPECT_EQ(c.drops, pacer_.drops) << c.len_ms << " " << c.level_ms;
  }
}

TEST_F(RtpRetransmissionTest, OldVideoQueueIsCleanedAndRecoveryRequested) {
  RTPSender& sender = Make({});
  // One above the lowest threshold of 1000 ms.
  engine_config_.pacer_level_ms = 1001;
  SendFrame();
  EXPECT_EQ(1, pacer_.cleans);
  EXPECT_FALSE(sender.NackResponseTimedOut());  // first clean time only stored
  // The double doesn't move its clean time by itself; changing it here is what the sender takes
  // for a finished clean.
  pacer_.last_clean_ms = clock_.TimeInMilliseconds();
  SendFrame();
  EXPECT_TRUE(sender.NackResponseTimedOut());
  // The first call has cleared the flag.
  EXPECT_FALSE(sender.NackResponseTimedOut());
  // A second clean within 501 ms asks nothing.
  clock_.AdvanceTimeMilliseconds(100);
  pacer_.last_clean_ms = clock_.TimeInMilliseconds();
  SendFrame();
  // The queue was cleaned again, but the last report is only 100 ms old.
  EXPECT_FALSE(sender.NackResponseTimedOut());
  // Exactly on the threshold, which must not start another clean.
  engine_config_.pacer_level_ms = 1000;
  const int cleans = pacer_.cleans;
  SendFrame();
  EXPECT_EQ(cleans, pacer_.cleans);
}

}  // namespace
}  // namespace webrtc_qos
