/*
 * Drives the audio path through the public RTPSender calls and checks the packets that reach a
 * recording transport. The fixture registers speech, comfort noise and telephone events at 8000
 * Hz, and its helpers move RTP time and the simulated clock together, 160 ticks for 20 ms. Events
 * are only queued by the call that requests them; the frames sent afterwards start them, time them
 * and end them. Tests therefore have to keep sending frames, even empty ones, for an event to make
 * progress.
 */
#include "realtime/rtp_rtcp/rtp_sender_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"

namespace webrtc_qos {
namespace {

using rtp_test::WirePacket;

constexpr uint8_t kAudioLevelId = 1;
constexpr uint8_t kTransportSequenceNumberId = 5;
constexpr int8_t kPcmuPayloadType = 0;
constexpr int8_t kCnPayloadType = 13;
constexpr int8_t kEventPayloadType = 101;
constexpr uint32_t kSsrc = 0x0A0B0C0D;
constexpr uint32_t kFrameTicks = 160;  // 20 ms at 8000 Hz

// Sets up one audio sender without a pacer in its config, so tests can look at the recorded
// packets right after a send call.
class RtpSenderAudioTest : public ::testing::Test {
 protected:
  RtpSenderAudioTest() : clock_(1000 * 1000) {
    RtpSenderConfig config;
    config.audio = true;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.transport_sequence_number_allocator = &allocator_;
    config.engine_config = &engine_config_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, kAudioLevelId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                        kTransportSequenceNumberId);
    EXPECT_EQ(0, sender_->RegisterPayload("PCMU", kPcmuPayloadType, 8000, 1, 64000));
    EXPECT_EQ(0, sender_->RegisterPayload("CN", kCnPayloadType, 8000, 1, 0));
    EXPECT_EQ(0, sender_->RegisterPayload("telephone-event", kEventPayloadType, 8000, 1, 0));
  }

  // Sends at the current RTP time without advancing it; callers that need the next frame time call
  // Advance() themselves.
  bool Send(uint32_t frame_type, int8_t payload_type, std::vector<uint8_t> payload) {
    return sender_->SendOutgoingData(frame_type, payload_type, rtp_timestamp_,
                                     clock_.TimeInMilliseconds(), payload.data(), payload.size(),
                                     nullptr, nullptr, nullptr);
  }
  // One 20 ms frame of speech, then time moves on.
  bool Speech(size_t size = 20) {
    const bool ok = Send(kAudioFrameSpeech, kPcmuPayloadType, std::vector<uint8_t>(size, 0x55));
    Advance();
    return ok;
  }
  void Advance() {
    rtp_timestamp_ += kFrameTicks;
    clock_.AdvanceTimeMilliseconds(20);
  }
  // Takes off the sender's timestamp offset so results compare with the timestamps passed in. The
  // subtraction is unsigned, so it also holds when the sum wrapped past 32 bits.
  uint32_t Raw(const WirePacket& packet) const {
    return packet.timestamp() - sender_->TimestampOffset();
  }
  // The duration is the big-endian 16-bit field in bytes 2 and 3 of the event payload, in RTP
  // ticks since the packet's timestamp.
  static uint16_t EventDuration(const WirePacket& packet) {
    return static_cast<uint16_t>(packet.payload()[2] << 8 | packet.payload()[3]);
  }
  // The end flag is the top bit of byte 1; the low six bits of that byte carry the level.
  static bool EventEnded(const WirePacket& packet) { return (packet.payload()[1] & 0x80) != 0; }

  rtp_test::SwitchesRestorer restore_switches_;
  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  rtp_test::RecordingTransport transport_;
  rtp_test::CountingAllocator allocator_;
  // Declared after the clock, transport, allocator and engine config it points to, so it is
  // destroyed before them.
  std::unique_ptr<RTPSender> sender_;
  uint32_t rtp_timestamp_ = 16000;
};

TEST_F(RtpSenderAudioTest, ComfortNoiseTypesAreRegisteredByRateIgnoringCase) {
  // Comfort noise is refused at 44100 Hz, while the 16000 and 32000 Hz registrations below
  // succeed.
  EXPECT_EQ(-1, sender_->RegisterPayload("cn", 14, 44100, 1, 0));
  EXPECT_EQ(0, sender_->RegisterPayload("CN", 14, 16000, 1, 0));
  EXPECT_EQ(0, sender_->RegisterPayload("cn", 15, 32000, 1, 0));
  // Registered as a payload: frames of it are sent.
  EXPECT_TRUE(Send(kAudioFrameCN, 14, {1}));
  ASSERT_EQ(1u, transport_.packets.size());
  EXPECT_EQ(14, transport_.packets[0].payload_type());
}

TEST_F(RtpSenderAudioTest, TheMarkerStartsTalkSpurts) {
  Speech();                                  // first packet
  Speech();
  Send(kAudioFrameCN, kCnPayloadType, {1});  // comfort noise after speech
  Advance();
  Speech();                                  // first speech after comfort noise
  Speech();
  // Comfort noise in the speech payload type marks the next speech frame too.
  Send(kAudioFrameCN, kPcmuPayloadType, {2});
  Advance();
  Speech();
  Speech();
  std::vector<bool> markers;
  for (const WirePacket& packet : transport_.packets) markers.push_back(packet.marker());
  // By packet: speech starts (true), speech, noise, speech after noise (true), speech, noise in
  // the speech type, speech after it (true), speech.
  EXPECT_EQ((std::vector<bool>{true, false, false, true, false, false, true, false}), markers);
}

TEST_F(RtpSenderAudioTest, TheAudioLevelCarriesVoiceActivityAndTheLevel) {
  EXPECT_EQ(-1, sender_->SetAudioLevel(128));
  EXPECT_EQ(-1, sender_->SetAudioLevel(255));
  EXPECT_EQ(-1, sender_->SetAudioRankingLevel(128, 5.0f));
  EXPECT_EQ(0, sender_->SetAudioLevel(42));
  Speech();
  Send(kAudioFrameCN, kCnPayloadType, {1});
  ASSERT_EQ(2u, transport_.packets.size());
  // The top bit is voice activity and the low seven bits are the level: 0x80 | 42 = 170 for
  // speech, plain 42 for comfort noise.
  EXPECT_EQ(0x80u | 42u, transport_.packets[0].ExtensionValue(kAudioLevelId));
  EXPECT_EQ(42u, transport_.packets[1].ExtensionValue(kAudioLevelId));
}

TEST_F(RtpSenderAudioTest, DiscontinuousTransmissionRepeatsTheLastByteThreeTimes) {
  engine_config_.dtx = 1;
  DoveZodeveZuzozi::qos_config.enable_dtx_and_vad = true;
  EXPECT_TRUE(Send(kAudioFrameSpeech, kPcmuPayloadType, {0xAB}));
  // Four empty frames follow the real one, but only three are repeated. The fourth still returns
  // true and sends nothing, which gives 1 + 3 = 4 packets.
  for (int i = 0; i < 4; ++i) {
    Advance();
    EXPECT_TRUE(Send(kEmptyFrame, kPcmuPayloadType, {})) << i;
  }
  ASSERT_EQ(4u, transport_.packets.size());
  for (size_t i = 1; i < 4; ++i) {
    const WirePacket& packet = transport_.packets[i];
    ASSERT_EQ(1u, packet.payload().size());
    EXPECT_EQ(0xAB, packet.payload()[0]);
    EXPECT_EQ(0u, packet.ExtensionValue(kAudioLevelId).value() & 0x80u);  // no voice
  }
  // A real frame starts the count again.
  Advance();
  EXPECT_TRUE(Send(kAudioFrameSpeech, kPcmuPayloadType, {0xCD}));
  Advance();
  EXPECT_TRUE(Send(kEmptyFrame, kPcmuPayloadType, {}));
  // Four packets from before, the new real frame and its first repeat make six. The repeat carries
  // 0xCD, so the remembered byte was replaced too.
  ASSERT_EQ(6u, transport_.packets.size());
  EXPECT_EQ(0xCD, transport_.packets[5].payload()[0]);

  // Without the switch an empty frame is just dropped.
  DoveZodeveZuzozi::qos_config.enable_dtx_and_vad = false;
  Advance();
  EXPECT_TRUE(Send(kEmptyFrame, kPcmuPayloadType, {}));
  // A speech frame without payload is an error, unlike kEmptyFrame. Neither sends a packet, so the
  // count stays at six.
  EXPECT_FALSE(Send(kAudioFrameSpeech, kPcmuPayloadType, {}));
  EXPECT_EQ(6u, transport_.packets.size());
}

TEST_F(RtpSenderAudioTest, ATelephoneEventLastsItsTicksAndEndsWithThreeEndPackets) {
  EXPECT_EQ(0, sender_->SendTelephoneEvent(5, 160, 10));
  const uint32_t start = rtp_timestamp_;
  // The first frame starts the event and sends nothing, the next seven send updates, the ninth
  // reaches 1280 ticks and sends the three end packets, and the tenth is audio again.
  for (int i = 0; i < 10; ++i) Speech();
  std::vector<WirePacket> events;
  for (const WirePacket& packet : transport_.packets) {
    if (packet.payload_type() == kEventPayloadType) events.push_back(packet);
  }
  // 160 ms at 8000 Hz = 1280 ticks: updates at 160..1120, then the end.
  ASSERT_EQ(10u, events.size());
  EXPECT_TRUE(events[0].marker());
  for (size_t i = 0; i < events.size(); ++i) {
    // Every packet of an event keeps the start timestamp; only the duration grows.
    EXPECT_EQ(start, Raw(events[i]));
    EXPECT_EQ(5, events[i].payload()[0]);
    EXPECT_EQ(10, events[i].payload()[1] & 0x3F);
    if (i > 0) {
      EXPECT_FALSE(events[i].marker());
    }
    if (i < 7) {
      EXPECT_EQ(kFrameTicks * (i + 1), EventDuration(events[i]));
      EXPECT_FALSE(EventEnded(events[i]));
    }
  }
  for (size_t i = 7; i < 10; ++i) {
    EXPECT_TRUE(EventEnded(events[i]));
    EXPECT_EQ(1280, EventDuration(events[i]));
    // The end packets repeat the same payload, so the receiver still learns of the end if one or
    // two are lost.
    EXPECT_TRUE(std::equal(events[i].payload().begin(), events[i].payload().end(),
                           events[7].payload().begin()));
  }
  // Audio resumes after the event; sequence numbers run on without gaps.
  ASSERT_EQ(kPcmuPayloadType, transport_.packets.back().payload_type());
  for (size_t i = 1; i < transport_.packets.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(transport_.packets[i - 1].sequence_number() + 1),
              transport_.packets[i].sequence_number());
  }
}

TEST_F(RtpSenderAudioTest, EventsAreSentEveryFiftyMillisecondsOfEmptyFrames) {
  EXPECT_EQ(0, sender_->SendTelephoneEvent(1, 200, 0));
  Speech();  // starts the event
  for (int i = 0; i < 9; ++i) {
    Send(kEmptyFrame, kPcmuPayloadType, {});
    Advance();
  }
  std::vector<uint16_t> durations;
  for (const WirePacket& packet : transport_.packets) durations.push_back(EventDuration(packet));
  // Empty frames give an update only once 400 ticks (50 ms) passed since the last.
  EXPECT_EQ((std::vector<uint16_t>{480, 960, 1440}), durations);
}

TEST_F(RtpSenderAudioTest, AnEventLongerThanTheDurationFieldIsSplit) {
  EXPECT_EQ(0, sender_->SendTelephoneEvent(9, 10000, 0));  // 80000 ticks
  const uint32_t start = rtp_timestamp_;
  // 520 frames cover 83200 ticks, enough for the 80000-tick event to finish within the loop.
  for (int i = 0; i < 520; ++i) Speech(1);
  std::vector<WirePacket> events;
  for (const WirePacket& packet : transport_.packets) {
    if (packet.payload_type() == kEventPayloadType) events.push_back(packet);
  }
  auto split = std::find_if(events.begin(), events.end(),
                            [](const WirePacket& p) { return EventDuration(p) == 65535; });
  ASSERT_NE(events.end(), split);
  EXPECT_EQ(start, Raw(*split));
  // 409 frames make 65440 ticks, which still fits in 16 bits; 410 make 65600, which does not.
  const uint32_t split_at = start + kFrameTicks * 410;  // first tick count above 65535
  ASSERT_NE(events.end(), split + 1);
  EXPECT_EQ(split_at, Raw(*(split + 1)));
  // The remainder carried over the split is 65600 - 65535 = 65 ticks.
  EXPECT_EQ(65, EventDuration(*(split + 1)));
  // The rest of the event counts from the split and ends with three end packets.
  ASSERT_GE(events.size(), 3u);
  for (size_t i = events.size() - 3; i < events.size(); ++i) {
    EXPECT_TRUE(EventEnded(events[i]));
    EXPECT_EQ(split_at, Raw(events[i]));
    EXPECT_GE(EventDuration(events[i]), 80000u - 65535u);
  }
  // The split doesn't set the marker again: to the receiver it is still the same event.
  EXPECT_EQ(1u, std::count_if(events.begin(), events.end(),
                              [](const WirePacket& p) { return p.marker(); }));
}

TEST_F(RtpSenderAudioTest, EventPacketsCarryTransportWideNumbersWithoutGaps) {
  Speech();
  EXPECT_EQ(0, sender_->SendTelephoneEvent(3, 160, 0));
  for (int i = 0; i < 12; ++i) Speech();
  // Thirteen frames alone would give at most 13 packets, so a larger count shows that event
  // packets are among those checked below.
  ASSERT_GT(transport_.packets.size(), 13u);
  uint32_t expected = transport_.packets[0].ExtensionValue(kTransportSequenceNumberId).value();
  for (const WirePacket& packet : transport_.packets) {
    ASSERT_EQ(expected, packet.ExtensionValue(kTransportSequenceNumberId))
        << "payload type " << int{packet.payload_type()};
    // The number in the header extension and the id handed to the transport must agree, since
    // feedback is matched by that number.
    EXPECT_EQ(static_cast<int32_t>(expected), packet.options.packet_id);
    ++expected;
  }
  // The allocator's next number follows the last one sent, so none was drawn and then left unused.
  EXPECT_EQ(expected, allocator_.next);
}

TEST_F(RtpSenderAudioTest, TelephoneEventsNeedTheirPayloadType) {
  // Uses its own sender because the fixture's already has the event type registered. It needs no
  // transport, as no frame is ever sent.
  RtpSenderConfig config;
  config.audio = true;
  config.clock = &clock_;
  config.engine_config = &engine_config_;
  RTPSender sender(config);
  EXPECT_EQ(-1, sender.SendTelephoneEvent(1, 100, 0));
  sender.RegisterPayload("telephone-event", kEventPayloadType, 8000, 1, 0);
  // No frame takes events out of the queue, so it fills at kMaxEvents and the next request is
  // refused.
  for (size_t i = 0; i < DtmfQueue::kMaxEvents; ++i) {
    EXPECT_EQ(0, sender.SendTelephoneEvent(1, 100, 0));
  }
  EXPECT_EQ(-1, sender.SendTelephoneEvent(1, 100, 0));
}

}  // namespace
}  // namespace webrtc_qos
