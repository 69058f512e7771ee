/*
 * Exercises an RTP sender from encoded frame to wire packet, with a simulated clock and recording
 * fakes in place of the transport, pacer, number allocator and feedback observer. A frame enters
 * through SendOutgoingData; without a pacer its packet goes straight to the transport, and with
 * one it is queued and leaves only when the test plays the pacer and calls TimeToSendPacket. The
 * tests then compare the bytes, counters, logs and observer calls that result. Some behaviour
 * hangs on process-wide state, namely the qos_config switches, the event tracer and the uplink
 * delay observer, so that state is set and undone around each use. The threading test replaces the
 * recording pacer and transport with locked ones, so that two threads can drive one sender.
 */
#include "realtime/rtp_rtcp/rtp_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "foundation/rtc_base/event_tracer.h"
#include "realtime/rtp_rtcp/audio_uplink_delay.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"
#include "realtime/rtp_rtcp/rtp_sender_video.h"
#include "realtime/rtp_rtcp/rtp_trace.h"

namespace webrtc_qos {
namespace {

using rtp_test::WirePacket;

// The three ids must differ, because a receiver tells the header extension elements apart by id
// alone.
constexpr uint8_t kTransmissionOffsetId = 2;
constexpr uint8_t kAbsoluteSendTimeId = 3;
constexpr uint8_t kTransportSequenceNumberId = 5;
// Both payload types lie in the range 96 to 127 that RTP leaves for dynamic assignment, so they
// mean nothing until RegisterPayload ties them to a codec.
constexpr int8_t kVideoPayloadType = 96;
constexpr int8_t kAudioPayloadType = 111;
constexpr uint32_t kSsrc = 0x11223344;

class RtpSenderTest : public ::testing::Test {
 protected:
  // The defaults give a paced video sender with transport-wide numbers. Turning the pacer off
  // makes a packet reach transport_ inside the send call itself, which is what tests that look at
  // the wire at once rely on.
  struct Options {
    bool audio = false;
    bool pacer = true;
    bool twcc = true;
    // A video sender that sends one packet per frame with a settable marker.
    bool one_packet_video = false;
  };

  // The clock is set in microseconds, so every test starts at 1000 ms. Several expected values,
  // such as the absolute send times, are computed from that start.
  RtpSenderTest() : clock_(1000 * 1000) {}

  // Builds a sender wired to the fixture's fakes and registers its extensions and one payload
  // type. Calling it again in a test destroys the previous sender, so a reference returned earlier
  // must not be used after that. The fakes are kept, and with them the packets and inserts already
  // recorded.
  RTPSender& Make(Options options) {
    RtpSenderConfig config;
    config.audio = options.audio;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.paced_sender = options.pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.transport_feedback_observer = &feedback_;
    config.engine_config = &engine_config_;
    if (options.one_packet_video) {
      // The sender owns the video sender made here. The fixture keeps only a raw pointer, for
      // set_marker, and it is good only until the next Make replaces the sender.
      config.video_sender_factory = [this](webrtc::Clock*, RTPSender* sender,
                                           QosEngineConfig*) {
        auto video = std::make_unique<rtp_test::OnePacketVideoSender>(sender, false);
        video_ = video.get();
        return video;
      };
    }
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset,
                                        kTransmissionOffsetId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsoluteSendTimeId);
    if (options.twcc) {
      sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                          kTransportSequenceNumberId);
    }
    if (options.audio) {
      EXPECT_EQ(0, sender_->RegisterPayload("opus", kAudioPayloadType, 48000, 2, 0));
    } else {
      EXPECT_EQ(0, sender_->RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0));
    }
    return *sender_;
  }

  // A negative capture time stands for the current clock time, so a test passes one only when the
  // gap between capture and sending matters.
  bool SendVideoFrame(uint32_t rtp_timestamp, uint32_t frame_type = kVideoFrameDelta,
                      size_t size = 100, int64_t capture_time_ms = -1) {
    // One H.264 NAL unit, one packet.
    std::vector<uint8_t> payload(size, 0x42);
    // One fragment covering the whole payload tells the packetizer that the frame is a single NAL
    // unit.
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    fragmentation.fragmentationLength[0] = size;
    RTPVideoHeader header;
    return sender_->SendOutgoingData(
        frame_type, kVideoPayloadType, rtp_timestamp,
        capture_time_ms < 0 ? clock_.TimeInMilliseconds() : capture_time_ms, payload.data(),
        payload.size(), &fragmentation, &header, nullptr);
  }

  bool SendAudioFrame(uint32_t rtp_timestamp, uint32_t frame_type = kAudioFrameSpeech,
                      size_t size = 40) {
    std::vector<uint8_t> payload(size, 0x17);
    return sender_->SendOutgoingData(frame_type, kAudioPayloadType, rtp_timestamp,
                                     clock_.TimeInMilliseconds(), payload.data(), payload.size(),
                                     nullptr, nullptr, nullptr);
  }

  // Plays the part of the pacer offering a queued packet to the sender. True means the pacer is
  // done with the entry, which includes packets the sender does not know; false means the
  // transport refused it and it may be offered again.
  bool Pace(uint16_t seq, bool retransmission = false) {
    return sender_->TimeToSendPacket(kSsrc, seq, clock_.TimeInMilliseconds(), retransmission,
                                     PacingInfo());
  }

  // Tests write to the process-wide qos_config without putting the old values back themselves.
  // Being the first member, this one is built before the sender and destroyed after it, so its
  // lifetime spans all use of the switches.
  rtp_test::SwitchesRestorer restore_switches_;
  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  rtp_test::RecordingTransport transport_;
  rtp_test::RecordingPacer pacer_;
  rtp_test::CountingAllocator allocator_;
  rtp_test::RecordingFeedbackObserver feedback_;
  // Null until Make is called with one_packet_video; not owned.
  rtp_test::OnePacketVideoSender* video_ = nullptr;
  // Declared last so that it is destroyed first: the sender holds raw pointers to the clock,
  // transport, pacer, allocator and observer above.
  std::unique_ptr<RTPSender> sender_;
};

TEST_F(RtpSenderTest, ANewSsrcRestartsNumberingUnlessANumberWasSet) {
  RTPSender& sender = Make({.pacer = false});
  SendVideoFrame(0);
  SendVideoFrame(3000);
  // The two frames took numbers 0 and 1, so the next one is 2.
  EXPECT_EQ(2, sender.SequenceNumber());
  sender.SetSSRC(kSsrc);  // the same SSRC again changes nothing
  EXPECT_EQ(2, sender.SequenceNumber());
  sender.SetSSRC(kSsrc + 1);
  EXPECT_EQ(0, sender.SequenceNumber());
  SendVideoFrame(6000);
  ASSERT_EQ(3u, transport_.packets.size());
  EXPECT_EQ(0, transport_.packets[2].sequence_number());
  EXPECT_EQ(kSsrc + 1, transport_.packets[2].ssrc());

  // From here on the number has been set by the caller, and a change of SSRC keeps it. Restoring
  // an RtpState counts as setting it too, which is why 900 survives the last change.
  sender.SetSequenceNumber(500);
  sender.SetSSRC(kSsrc + 2);
  EXPECT_EQ(500, sender.SequenceNumber());
  RtpState state = sender.GetRtpState();
  state.sequence_number = 900;
  sender.SetRtpState(state);
  sender.SetSSRC(kSsrc + 3);
  EXPECT_EQ(900, sender.SequenceNumber());
}

TEST_F(RtpSenderTest, SendTimesAreStampedFromTheClock) {
  Make({.pacer = false});
  ASSERT_EQ(1000, clock_.TimeInMilliseconds());
  SendVideoFrame(0, kVideoFrameDelta, 100, /*capture_time_ms=*/990);
  ASSERT_EQ(1u, transport_.packets.size());
  const WirePacket& packet = transport_.packets[0];
  // Absolute send time is seconds in fixed point with 18 fraction bits, so 1000 ms is 1 << 18, or
  // 0x040000.
  EXPECT_EQ(0x040000u, packet.ExtensionValue(kAbsoluteSendTimeId));
  EXPECT_EQ(900u, packet.ExtensionValue(kTransmissionOffsetId));  // 10 ms at 90 kHz
  // The elements take 4 + 4 + 3 = 11 bytes with their id bytes, padded to 12, and the extension
  // block's own header adds 4.
  EXPECT_EQ(16u, packet.header_size() - 12);  // three elements, padded to words
}

// An empty video frame is reported as handled although no packet results, so callers need not
// treat it as an error. For audio the frame type does not hold a frame back.
TEST_F(RtpSenderTest, EmptyVideoFramesSendNothingWhileAudioOfAnyTypeIsSent) {
  Make({.pacer = false});
  EXPECT_TRUE(SendVideoFrame(0, kEmptyFrame));
  EXPECT_TRUE(transport_.packets.empty());

  Make({.audio = true, .pacer = false});
  EXPECT_TRUE(SendAudioFrame(0, kEmptyFrame));
  EXPECT_EQ(1u, transport_.packets.size());
}

TEST_F(RtpSenderTest, UnknownPayloadTypesAreRefused) {
  rtc::LogCapture log;
  RTPSender& sender = Make({.pacer = false});
  std::vector<uint8_t> payload(10, 1);
  // Payload type 100 is well formed but not registered, so both the lookup and the send call log.
  // The negative value further down fails an earlier check with its own message. Neither attempt
  // may use up a sequence number, or the receiver would see a gap.
  EXPECT_FALSE(sender.SendOutgoingData(kVideoFrameKey, 100, 0, 1, payload.data(), payload.size(),
                                       nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, log.Count("<ZIDU> Payload type 100 not registered."));
  EXPECT_EQ(1u, log.Count("<ZIDU> Don't send data with unknown payload type: 100."));
  EXPECT_FALSE(sender.SendOutgoingData(kVideoFrameKey, -5, 0, 1, payload.data(), payload.size(),
                                       nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, log.Count("<ZIDU> Invalid payload_type -5."));
  EXPECT_TRUE(transport_.packets.empty());
  EXPECT_EQ(0, sender.SequenceNumber());
}

TEST_F(RtpSenderTest, PayloadRegistrationChecksNamesFrequenciesAndRates) {
  RTPSender& audio = Make({.audio = true});
  // Make registered this type as "opus" with rate 0. Names compare without regard to case, and the
  // first real rate fills in the 0, so 64000 is accepted twice and 32000 is then a conflict.
  EXPECT_EQ(0, audio.RegisterPayload("OPUS", kAudioPayloadType, 48000, 2, 64000));
  EXPECT_EQ(0, audio.RegisterPayload("opus", kAudioPayloadType, 48000, 2, 64000));
  EXPECT_EQ(-1, audio.RegisterPayload("opus", kAudioPayloadType, 48000, 2, 32000));
  // A type in use cannot be given another frequency or another codec name; it has to be
  // deregistered first. The second deregistration fails because the entry is already gone.
  EXPECT_EQ(-1, audio.RegisterPayload("opus", kAudioPayloadType, 16000, 2, 0));
  EXPECT_EQ(-1, audio.RegisterPayload("pcmu", kAudioPayloadType, 48000, 2, 0));
  EXPECT_EQ(0, audio.DeRegisterSendPayload(kAudioPayloadType));
  EXPECT_EQ(-1, audio.DeRegisterSendPayload(kAudioPayloadType));

  RTPSender& video = Make({});
  EXPECT_EQ(0, video.RegisterPayload("h264", kVideoPayloadType, 90000, 0, 0));
  EXPECT_EQ(-1, video.RegisterPayload("VP8", kVideoPayloadType, 90000, 0, 0));
  // Telephone events and audio levels belong to audio senders, so a video sender answers these
  // calls with -1.
  EXPECT_EQ(-1, video.SendTelephoneEvent(1, 100, 10));
  EXPECT_EQ(-1, video.SetAudioLevel(10));
}

TEST_F(RtpSenderTest, AudioIsPacedOnlyWhileAudioAdaptationIsOnAndNothingWithBypass) {
  // Audio is queued only with adaptation on and bypass off. Video ignores the adaptation switch,
  // and only bypass sends it directly. A pacer is configured in every case, so the switches alone
  // decide the path.
  const struct {
    bool audio;
    int32_t audio_bw_adpt;
    bool bypass;
    bool queued;
  } kCases[] = {
      {true, 1, false, true},   {true, 0, false, false}, {true, 1, true, false},
      {false, 0, false, true},  {false, 1, false, true}, {false, 1, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "audio " << c.audio << " adpt " << c.audio_bw_adpt
                                    << " bypass " << c.bypass);
    // The fakes outlive the sender of the previous case, so their records are cleared for the
    // counts below to cover one frame.
    transport_.packets.clear();
    pacer_.inserts.clear();
    DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt = c.audio_bw_adpt;
    engine_config_.bypass_bitrate_control = c.bypass;
    Make({.audio = c.audio});
    c.audio ? SendAudioFrame(0) : SendVideoFrame(0);
    EXPECT_EQ(c.queued ? 1u : 0u, pacer_.inserts.size());
    // Each frame must show up in exactly one place: in the pacer when it is queued, on the wire
    // when it is not.
    EXPECT_EQ(c.queued ? 0u : 1u, transport_.packets.size());
    if (c.queued) {
      EXPECT_EQ(c.audio ? kAudioPriority : kVideoPriority, pacer_.inserts[0].priority);
    }
  }
}

TEST_F(RtpSenderTest, AStreamWithoutTransportWideNumbersSwitchesAudioPacingOff) {
  rtc::LogCapture log(rtc::LS_INFO);
  // The values 1 and 7 both end at 0 while 4 stays as it is, so being non-zero is not enough to
  // trigger the change, and when it happens the whole value is cleared rather than a single bit.
  const struct {
    int32_t before;
    int32_t after;
  } kCases[] = {{1, 0}, {7, 0}, {4, 4}, {0, 0}};
  for (const auto& c : kCases) {
    log.Clear();
    DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt = c.before;
    Make({.pacer = false, .twcc = false});
    // Two frames are sent so that the log count also shows the message comes once, with the
    // change, and not again for the next packet.
    SendVideoFrame(0);
    SendVideoFrame(3000);
    EXPECT_EQ(c.after, DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt.load());
    EXPECT_EQ(c.before != c.after ? 1u : 0u,
              log.Count("<ZIDU> #audio_twcc because sfu not support audio_twcc "
                        "DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt is change to 0"));
  }
  // Sent all the same, without a transport-wide number.
  ASSERT_FALSE(transport_.packets.empty());
  // With the extension not registered no number is allocated: the packet id stays at -1, and the
  // feedback observer has nothing to be told.
  EXPECT_EQ(-1, transport_.packets.back().options.packet_id);
  EXPECT_TRUE(feedback_.added.empty());
}

TEST_F(RtpSenderTest, ThePacerIsChargedThePayloadSize) {
  Make({});
  SendVideoFrame(0, kVideoFrameKey, 150);
  ASSERT_EQ(1u, pacer_.inserts.size());
  const auto& insert = pacer_.inserts[0];
  // The 150 bytes are the payload alone; the RTP header and its extensions are not charged.
  EXPECT_EQ(150u, insert.bytes);
  EXPECT_TRUE(insert.extended);
  EXPECT_EQ(kVideoFrameKey, insert.frame_type);
  EXPECT_TRUE(insert.marker);
  EXPECT_FALSE(insert.retransmission);
  EXPECT_EQ(kSsrc, insert.ssrc);
  // The pacer gets the capture time shifted by the sender's clock delta, not the value the caller
  // passed in.
  EXPECT_EQ(clock_.TimeInMilliseconds() + sender_->clock_delta_ms(), insert.capture_time_ms);

  // With enable_bbr off the insert is no longer recorded as extended, but the size charged is
  // still the payload size.
  DoveZodeveZuzozi::qos_config.enable_bbr = 0;
  SendVideoFrame(3000, kVideoFrameDelta, 300);
  ASSERT_EQ(2u, pacer_.inserts.size());
  EXPECT_FALSE(pacer_.inserts[1].extended);
  EXPECT_EQ(300u, pacer_.inserts[1].bytes);
}

TEST_F(RtpSenderTest, TimeToSendPacketNumbersReportsAndSendsTheStoredPacket) {
  RTPSender& sender = Make({});
  allocator_.next = 70;
  SendVideoFrame(90000, kVideoFrameKey, 200);
  ASSERT_EQ(1u, pacer_.inserts.size());
  // Queuing a frame puts nothing on the wire. The transport-wide number and the send times are
  // filled in only when the pacer offers the packet, here one second later.
  EXPECT_TRUE(transport_.packets.empty());
  clock_.AdvanceTimeMilliseconds(1000);

  EXPECT_TRUE(Pace(pacer_.inserts[0].sequence_number));
  ASSERT_EQ(1u, transport_.packets.size());
  const WirePacket& packet = transport_.packets[0];
  EXPECT_EQ(70u, packet.ExtensionValue(kTransportSequenceNumberId));
  EXPECT_EQ(70, packet.options.packet_id);
  EXPECT_EQ(90000u + sender.TimestampOffset(), packet.timestamp());
  // The clock started at 1000 ms and moved on by 1000, so the stamp is for 2000 ms. It shows the
  // time of the send and not of the frame.
  EXPECT_EQ(AbsoluteSendTime::MsTo24Bits(2000), packet.ExtensionValue(kAbsoluteSendTimeId));
  EXPECT_EQ(90000u, packet.ExtensionValue(kTransmissionOffsetId));  // a second at 90 kHz
  ASSERT_EQ(1u, feedback_.added.size());
  EXPECT_EQ(kSsrc, feedback_.added[0].ssrc);
  EXPECT_EQ(70, feedback_.added[0].sequence_number);
  EXPECT_EQ(200u, feedback_.added[0].length);  // payload and padding
  auto* video = static_cast<RTPSenderVideo*>(sender.video_sender());
  EXPECT_EQ(500000u, video->network_parameters().bitrate_bps);
  EXPECT_EQ(40, video->network_parameters().rtt_ms);

  // Unknown numbers and other streams are reported as done.
  EXPECT_TRUE(Pace(1234));
  EXPECT_TRUE(sender.TimeToSendPacket(kSsrc + 1, 0, 0, false, PacingInfo()));
  EXPECT_EQ(1u, transport_.packets.size());
  // Only the packet that was really sent took a number. The two offers that matched nothing left
  // the allocator at 71, so they open no hole in the numbering.
  EXPECT_EQ(71, allocator_.next);
}

TEST_F(RtpSenderTest, ThePacerSendStampsACopyAndLeavesTheStoredBytesAlone) {
  RTPSender& sender = Make({});
  allocator_.next = 7;
  for (uint32_t frame = 0; frame < 3; ++frame) SendVideoFrame(frame * 3000);
  ASSERT_EQ(3u, pacer_.inserts.size());
  const uint16_t first = pacer_.inserts[0].sequence_number;
  // Reads the packet back as it was stored, before any pacer send. The bytes are copied into a
  // vector so that a later change to the stored packet would show up against them.
  auto stored = sender.packet_history()->GetPacketAndSetSendTime(first, 0, false, false);
  ASSERT_TRUE(stored);
  const std::vector<uint8_t> before(stored->data(), stored->data() + stored->size());
  clock_.AdvanceTimeMilliseconds(250);
  for (const auto& insert : pacer_.inserts) EXPECT_TRUE(Pace(insert.sequence_number));
  ASSERT_EQ(3u, transport_.packets.size());
  for (size_t i = 0; i < 3; ++i) {
    // The packets are offered in order, so they take 7, 8 and 9. All three carry 1250 ms, the 1000
    // ms start plus the 250 ms just passed.
    EXPECT_EQ(7u + i, transport_.packets[i].ExtensionValue(kTransportSequenceNumberId));
    EXPECT_EQ(AbsoluteSendTime::MsTo24Bits(1250),
              transport_.packets[i].ExtensionValue(kAbsoluteSendTimeId));
  }
  // The wire copy differs from the stored bytes only in the stamps.
  auto again = sender.packet_history()->GetPacketAndSetSendTime(first, 0, false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(before, std::vector<uint8_t>(again->data(), again->data() + again->size()));
  EXPECT_EQ(before, std::vector<uint8_t>(stored->data(), stored->data() + stored->size()));
  // The stored packet already holds the transport number element with value 0. Stamping overwrites
  // reserved space, so neither the packet size nor the payload position changes.
  WirePacket unstamped{before, {}};
  EXPECT_EQ(0u, unstamped.ExtensionValue(kTransportSequenceNumberId));
  EXPECT_EQ(transport_.packets[0].bytes.size(), before.size());
  EXPECT_EQ(transport_.packets[0].payload().size(), unstamped.payload().size());
}

// A sender whose small ring releases packets for reuse and one whose ring
// never wraps put the same bytes on the wire, also while a fetched copy of a
// released packet is still held and after the packet size changes.
TEST_F(RtpSenderTest, PacketsReleasedByTheRingAreRebuiltAsNew) {
  RTPSender& reusing = Make({.pacer = false});
  // Four slots for sixteen frames make the ring wrap several times, so most packets are built
  // after an older one has been released.
  reusing.SetStorePacketsStatus(true, 4);
  // The second sender needs its own transport and allocator. Sharing the allocator would
  // interleave the transport-wide numbers, and the byte comparison would fail for that reason
  // alone.
  rtp_test::RecordingTransport plain_transport;
  rtp_test::CountingAllocator plain_allocator;
  RtpSenderConfig config;
  config.clock = &clock_;
  config.outgoing_transport = &plain_transport;
  config.transport_sequence_number_allocator = &plain_allocator;
  config.engine_config = &engine_config_;
  RTPSender plain(config);
  plain.SetSSRC(kSsrc);
  plain.RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, kTransmissionOffsetId);
  plain.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsoluteSendTimeId);
  plain.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                    kTransportSequenceNumberId);
  ASSERT_EQ(0, plain.RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0));
  // The byte comparison needs equal RTP timestamps. Both senders were created at the same clock
  // time, which gives them the same offset.
  ASSERT_EQ(reusing.TimestampOffset(), plain.TimestampOffset());

  std::unique_ptr<RtpPacketToSend> held;
  for (uint32_t frame = 0; frame < 16; ++frame) {
    // Frames 0 to 4 have been sent by now, so the ring has let go of packet 0 and packet 1 is the
    // next to go. Storing frame 5 releases it while this copy is still held.
    if (frame == 5) held = reusing.packet_history()->GetPacketAndSetSendTime(1, 0, false, false);
    if (frame == 9) {
      reusing.SetMaxRtpPacketSize(700);
      plain.SetMaxRtpPacketSize(700);
    }
    // Every frame differs in length, from 50 up to 605 bytes, and in fill value, so a length or a
    // byte left over from a reused packet would show. All of them stay below the 700 byte limit,
    // which keeps one packet per frame.
    const size_t size = 50 + 37 * frame;
    std::vector<uint8_t> payload(size, static_cast<uint8_t>(frame));
    payload[0] = 0x41;  // a non-IDR slice
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    fragmentation.fragmentationLength[0] = size;
    RTPVideoHeader header;
    // Both senders get the frame before the clock moves, so their send time stamps agree as well.
    for (RTPSender* sender : {&reusing, &plain}) {
      ASSERT_TRUE(sender->SendOutgoingData(kVideoFrameDelta, kVideoPayloadType, frame * 3000,
                                           clock_.TimeInMilliseconds() - 5, payload.data(),
                                           payload.size(), &fragmentation, &header, nullptr));
    }
    clock_.AdvanceTimeMilliseconds(33);
  }
  ASSERT_EQ(plain_transport.packets.size(), transport_.packets.size());
  for (size_t i = 0; i < transport_.packets.size(); ++i) {
    EXPECT_EQ(plain_transport.packets[i].bytes, transport_.packets[i].bytes) << i;
  }
  // The held copy must still be packet 1, with its own payload, after eleven more frames have gone
  // through the ring.
  ASSERT_TRUE(held);
  EXPECT_EQ(1, held->SequenceNumber());
  EXPECT_EQ(transport_.packets[1].payload().size(), held->payload_size());
  EXPECT_EQ(std::vector<uint8_t>(held->payload().begin(), held->payload().end()),
            std::vector<uint8_t>(transport_.packets[1].payload().begin(),
                                 transport_.packets[1].payload().end()));
}

TEST_F(RtpSenderTest, AudioPacketsInTheDefaultModeReportTheWholeSize) {
  Make({.audio = true, .pacer = false});
  SendAudioFrame(0, kAudioFrameSpeech, 40);
  ASSERT_EQ(1u, feedback_.added.size());
  // The length here includes the RTP header, unlike the paced video packet in the earlier test,
  // which reported only its 200 payload bytes.
  EXPECT_EQ(transport_.packets[0].bytes.size(), feedback_.added[0].length);
}

TEST_F(RtpSenderTest, FramesAreCountedOnceFromTheirMarkedNewestPacket) {
  RTPSender& sender = Make({.one_packet_video = true});
  SendVideoFrame(0, kVideoFrameKey);  // 0
  video_->set_marker(false);
  SendVideoFrame(3000, kVideoFrameDelta);  // 1: no marker
  video_->set_marker(true);
  SendVideoFrame(6000, kVideoFrameDelta);  // 2
  SendVideoFrame(9000, kVideoFrameDelta);  // 3
  // Packet 3 is offered before packet 2 to imitate reordering. Packet 1 has no marker and so ends
  // no frame, and 2 is older than the newest packet sent, so of the delta frames only 3 is
  // counted.
  for (uint16_t seq : {0, 1, 3, 2}) EXPECT_TRUE(Pace(seq));
  const FrameCounts counts = sender.GetFrameCounts();
  EXPECT_EQ(1u, counts.key_frames);
  EXPECT_EQ(1u, counts.delta_frames);  // 2 came after 3
  StreamDataCounters rtp, rtx;
  sender.GetDataCounters(&rtp, &rtx);
  // The packet and byte counters have no such rule: all four packets of 100 bytes count, whatever
  // their marker or order.
  EXPECT_EQ(4u, rtp.transmitted.packets);
  EXPECT_EQ(400u, rtp.transmitted.payload_bytes);
  EXPECT_EQ(clock_.TimeInMilliseconds(), rtp.first_packet_time_ms);
  EXPECT_EQ(0u, rtx.transmitted.packets);
}

TEST_F(RtpSenderTest, TheTimestampOffsetIsInPacketsOfBothMediaAndInTheState) {
  // Both media run the same checks, because each builds its packets in its own sender class, and
  // either could leave the offset out.
  for (bool audio : {false, true}) {
    transport_.packets.clear();
    RTPSender& sender = Make({.audio = audio, .pacer = false});
    const uint32_t offset = sender.TimestampOffset();
    audio ? SendAudioFrame(4800) : SendVideoFrame(4800);
    ASSERT_EQ(1u, transport_.packets.size());
    EXPECT_EQ(4800u + offset, transport_.packets[0].timestamp());
    EXPECT_EQ(offset, sender.GetRtpState().start_timestamp);
    EXPECT_EQ(4800u + offset, sender.GetRtpState().timestamp);
    EXPECT_TRUE(sender.GetRtpState().media_has_been_sent);
    clock_.AdvanceTimeMilliseconds(1);  // a new seed for the next sender
  }
}

TEST_F(RtpSenderTest, ARefusedPacketIsNotCountedButCanStillBeResent) {
  rtc::LogCapture log(rtc::LS_WARNING);
  RTPSender& sender = Make({.pacer = false});
  // Packets stored in the history's first millisecond count as dropped from
  // the pacer queue.
  clock_.AdvanceTimeMilliseconds(1);
  transport_.refuse = true;
  // The video sender logs the refusal and reports the frame as handled.
  EXPECT_TRUE(SendVideoFrame(0));
  EXPECT_EQ(1u, log.Count("<ZIDU> Transport failed to send packet."));
  EXPECT_EQ(1u, log.Count("<ZIDU> Failed to send video packet, sn 0"));
  StreamDataCounters rtp, rtx;
  sender.GetDataCounters(&rtp, &rtx);
  // Counters and media_has_been_sent follow what the transport accepted, not what was attempted.
  EXPECT_EQ(0u, rtp.transmitted.packets);
  EXPECT_FALSE(sender.GetRtpState().media_has_been_sent);
  clock_.AdvanceTimeMilliseconds(10);
  // The packet went into the history even though the transport refused it, so a later request to
  // resend sequence number 0 still finds it.
  EXPECT_NE(nullptr, sender.packet_history()->GetPacketAndSetSendTime(0, 100, true, false));
}

// A packet the transport refuses keeps its transport-wide number for the
// next packet the sender numbers: the pacer's next offer of it, or padding,
// or a packet sent at once. The numbers handed on have no holes, and the
// feedback is told of each number once.
TEST_F(RtpSenderTest, ARefusedPacketsNumberGoesToTheNextPacketNumbered) {
  RTPSender& sender = Make({});
  allocator_.next = 10;
  SendVideoFrame(0, kVideoFrameKey);
  SendVideoFrame(3000);
  ASSERT_EQ(2u, pacer_.inserts.size());
  const uint16_t first = pacer_.inserts[0].sequence_number;
  const uint16_t second = pacer_.inserts[1].sequence_number;

  // While the transport refuses, two offers of the first packet and one try at padding fail in
  // turn. All of them work with number 10, which stays pending until a packet gets through.
  transport_.refuse = true;
  EXPECT_FALSE(Pace(first));
  EXPECT_FALSE(Pace(first));
  EXPECT_EQ(0u, sender.TimeToSendPadding(100, PacingInfo()));
  transport_.refuse = false;
  EXPECT_TRUE(Pace(first));
  // The first packet went out with 10, so this one is 11 and padding goes on from 12.
  EXPECT_TRUE(Pace(second));
  EXPECT_GT(sender.TimeToSendPadding(100, PacingInfo()), 0u);

  std::vector<int> handed_on;
  for (const WirePacket& p : transport_.packets) {
    EXPECT_EQ(p.options.packet_id, static_cast<int>(*p.ExtensionValue(kTransportSequenceNumberId)));
    handed_on.push_back(p.options.packet_id);
  }
  // Padding may be split over several packets, so the test asks for at least three and derives
  // every further count from the number handed on.
  ASSERT_GE(handed_on.size(), 3u);
  EXPECT_EQ(10, handed_on[0]);
  std::sort(handed_on.begin(), handed_on.end());
  // Once sorted, the ids must run 10, 11, 12 and so on without a gap, and the allocator must stand
  // just past the last one.
  for (size_t i = 0; i < handed_on.size(); ++i) EXPECT_EQ(static_cast<int>(10 + i), handed_on[i]);
  EXPECT_EQ(10 + handed_on.size(), allocator_.next);
  std::set<uint16_t> told;
  for (const auto& added : feedback_.added) told.insert(added.sequence_number);
  EXPECT_EQ(handed_on.size(), told.size());

  StreamDataCounters rtp, rtx;
  sender.GetDataCounters(&rtp, &rtx);
  // Padding packets are included in this count; the refused attempts are not.
  EXPECT_EQ(handed_on.size(), rtp.transmitted.packets);

  // A frame sent at once after a refusal takes the refused number too.
  RTPSender& direct = Make({.pacer = false});
  transport_.packets.clear();
  allocator_.next = 40;
  transport_.refuse = true;
  // Number 40 is allocated for this frame and refused. The next frame is another packet with its
  // own sequence number, yet it goes out as 40, and the allocator has moved only to 41.
  SendVideoFrame(6000);
  transport_.refuse = false;
  SendVideoFrame(9000);
  ASSERT_EQ(1u, transport_.packets.size());
  EXPECT_EQ(40, transport_.packets[0].options.packet_id);
  EXPECT_EQ(41, allocator_.next);
  direct.GetDataCounters(&rtp, &rtx);
  EXPECT_EQ(1u, rtp.transmitted.packets);
}

TEST_F(RtpSenderTest, MediaSendingOffStopsFramesAndPacerSends) {
  RTPSender& sender = Make({});
  SendVideoFrame(0);
  rtc::LogCapture log(rtc::LS_INFO);
  sender.SetSendingMediaStatus(false);
  EXPECT_EQ(1u, log.Count("<ZIDU> SendingMedia changed (video), enable=0"));
  // With media off a new frame is dropped and still reported as handled, so the pacer gets no
  // second insert.
  EXPECT_TRUE(SendVideoFrame(3000));
  EXPECT_EQ(1u, pacer_.inserts.size());
  // The offer is answered as done so that the pacer does not keep retrying, but the packet stays
  // in the history. That is why the same sequence number can go out after media is switched on
  // again.
  EXPECT_TRUE(Pace(0));
  EXPECT_TRUE(transport_.packets.empty());
  sender.SetSendingMediaStatus(true);
  EXPECT_TRUE(Pace(0));
  EXPECT_EQ(1u, transport_.packets.size());
}

TEST_F(RtpSenderTest, HeaderLengthCountsCsrcsAndReservedExtensions) {
  RTPSender& sender = Make({});
  // The length is for the extensions registered, not for a packet already built: 12 fixed bytes,
  // then 4 for the extension block's header and 12 for the padded elements. Each CSRC adds 4 more.
  EXPECT_EQ(12u + 16u, sender.RtpHeaderLength());  // 3 + 3 + 2 bytes, 3 ids, padded
  sender.SetCsrcs({1, 2});
  EXPECT_EQ(12u + 8u + 16u, sender.RtpHeaderLength());
}

// Keeps only the latest report. The delays start at -1, which no real report in these tests gives,
// so a missing call cannot pass for a delay of 0.
class DelayObserver : public SendSideDelayObserver {
 public:
  void SendSideDelayUpdated(int avg_delay_ms, int max_delay_ms, uint32_t ssrc) override {
    avg = avg_delay_ms;
    max = max_delay_ms;
    last_ssrc = ssrc;
  }
  int avg = -1;
  int max = -1;
  uint32_t last_ssrc = 0;
};

TEST_F(RtpSenderTest, SendSideDelayIsAveragedOverTheLastSecond) {
  DelayObserver observer;
  // Configured by hand because Make has no option for this observer. No pacer is set, so each
  // frame is sent, and its delay measured, inside SendVideoFrame.
  RtpSenderConfig config;
  config.clock = &clock_;
  config.outgoing_transport = &transport_;
  config.send_side_delay_observer = &observer;
  config.engine_config = &engine_config_;
  config.video_sender_factory = [](webrtc::Clock*, RTPSender* sender, QosEngineConfig*) {
    return std::make_unique<rtp_test::OnePacketVideoSender>(sender, false);
  };
  sender_ = std::make_unique<RTPSender>(config);
  sender_->SetSSRC(kSsrc);
  sender_->RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0);
  const int64_t now = clock_.TimeInMilliseconds();
  SendVideoFrame(0, kVideoFrameDelta, 10, now - 10);
  clock_.AdvanceTimeMilliseconds(10);
  SendVideoFrame(0, kVideoFrameDelta, 10, now - 20);  // 30 ms
  // The two delays are 10 ms and 30 ms: the second frame was captured 20 ms before the start and
  // sent 10 ms after it. Their average is 20 and the larger is 30.
  EXPECT_EQ(20, observer.avg);
  EXPECT_EQ(30, observer.max);
  EXPECT_EQ(kSsrc, observer.last_ssrc);
  // The 30 ms sample is now exactly 1000 ms old and has left the window together with the first,
  // so only the new delay of 4 ms remains.
  clock_.AdvanceTimeMilliseconds(1000);
  SendVideoFrame(0, kVideoFrameDelta, 10, clock_.TimeInMilliseconds() - 4);
  EXPECT_EQ(4, observer.avg);
  EXPECT_EQ(4, observer.max);
}

// Counting the calls lets the test tell a report of zero from no report at all.
class BitrateObserver : public BitrateStatisticsObserver {
 public:
  void Notify(uint32_t total_bps, uint32_t retransmit_bps, uint32_t ssrc) override {
    total = total_bps;
    retransmit = retransmit_bps;
    last_ssrc = ssrc;
    ++calls;
  }
  uint32_t total = 0;
  uint32_t retransmit = 0;
  uint32_t last_ssrc = 0;
  int calls = 0;
};

TEST_F(RtpSenderTest, SentBitratesAreReportedOverTheLastSecond) {
  BitrateObserver observer;
  RtpSenderConfig config;
  config.clock = &clock_;
  config.outgoing_transport = &transport_;
  config.send_bitrate_observer = &observer;
  config.engine_config = &engine_config_;
  config.video_sender_factory = [](webrtc::Clock*, RTPSender* sender, QosEngineConfig*) {
    return std::make_unique<rtp_test::OnePacketVideoSender>(sender, false);
  };
  sender_ = std::make_unique<RTPSender>(config);
  sender_->ProcessBitrate();
  EXPECT_EQ(0, observer.calls);  // no SSRC yet
  sender_->SetSSRC(kSsrc);
  sender_->RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0);
  for (int i = 0; i < 20; ++i) {
    // No header extensions are registered on this sender, so each packet is 113 payload bytes plus
    // the 12 byte fixed header.
    SendVideoFrame(static_cast<uint32_t>(i * 9000), kVideoFrameDelta, 113);  // 125-byte packets
    clock_.AdvanceTimeMilliseconds(100);
  }
  ASSERT_EQ(125u, transport_.packets.back().bytes.size());
  sender_->ProcessBitrate();
  EXPECT_EQ(1, observer.calls);
  EXPECT_EQ(kSsrc, observer.last_ssrc);
  // Ten packets of 1000 bits in the last second.
  EXPECT_NEAR(10000.0, observer.total, 1000.0);
  // The tolerance above allows for one packet of 1000 bits falling on either side of the window's
  // edge. The value given to the observer and the one read directly must still agree exactly.
  EXPECT_EQ(observer.total, sender_->BitrateSent());
  EXPECT_EQ(0u, observer.retransmit);
  EXPECT_EQ(0u, sender_->PaddingBitrateSent());
  // After two silent seconds the reading falls to zero without another ProcessBitrate call, so old
  // packets are dropped when the rate is read.
  clock_.AdvanceTimeMilliseconds(2000);
  EXPECT_EQ(0u, sender_->BitrateSent());
}

// A pacer whose queue a second thread drains, as the pacer thread does.
class ThreadedPacer : public rtp_test::RecordingPacer {
 public:
  // Runs on the thread that sends frames and keeps just the fields needed to offer the packet
  // back. Entries leave in the order they came.
  void InsertPacket(int32_t, uint32_t ssrc, uint16_t sequence_number, int64_t, uint64_t,
                    bool retransmission, int64_t, uint32_t, PacedLayerInfo, bool,
                    bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({ssrc, sequence_number, retransmission});
    ready_.notify_one();
  }
  struct Entry {
    uint32_t ssrc;
    uint16_t sequence_number;
    bool retransmission;
  };
  // Blocks until an entry is there. The condition is checked again on every wakeup, so a spurious
  // one does no harm. Nothing else ends the wait, so a caller must not ask for more entries than
  // will be inserted.
  Entry Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty(); });
    Entry entry = queue_.front();
    queue_.pop_front();
    return entry;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> queue_;
};

// Stores what it sees in sets, where a repeated number collapses into one entry. A set as large as
// the frame count therefore shows that nothing was lost or sent twice.
class LockedTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t, const PacketOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sequence number is in bytes 2 and 3 of the RTP header, high byte first: 0x01 0x2C gives
    // 300.
    sequence_numbers.insert(static_cast<uint16_t>(packet[2] << 8 | packet[3]));
    packet_ids.insert(options.packet_id);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::mutex mutex_;
  std::set<uint16_t> sequence_numbers;
  std::set<int32_t> packet_ids;
};

TEST_F(RtpSenderTest, FramesAndThePacerThreadShareTheSender) {
  ThreadedPacer pacer;
  LockedTransport transport;
  RtpSenderConfig config;
  config.clock = &clock_;
  config.outgoing_transport = &transport;
  config.paced_sender = &pacer;
  config.transport_sequence_number_allocator = &allocator_;
  config.engine_config = &engine_config_;
  config.video_sender_factory = [](webrtc::Clock*, RTPSender* sender, QosEngineConfig*) {
    return std::make_unique<rtp_test::OnePacketVideoSender>(sender, false);
  };
  sender_ = std::make_unique<RTPSender>(config);
  sender_->SetSSRC(kSsrc);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                      kTransportSequenceNumberId);
  sender_->RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0);
  constexpr int kFrames = 2000;
  // Takes exactly as many entries as the main thread inserts; one more would leave Next waiting
  // and the join below would not return.
  std::thread pacer_thread([&] {
    for (int i = 0; i < kFrames; ++i) {
      const ThreadedPacer::Entry entry = pacer.Next();
      EXPECT_TRUE(sender_->TimeToSendPacket(entry.ssrc, entry.sequence_number, 0,
                                            entry.retransmission, PacingInfo()));
      // Reads the send statistics while the other thread is building and storing frames, so that
      // the sender's locking is exercised here too.
      sender_->BitrateSent();
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(SendVideoFrame(static_cast<uint32_t>(i * 3000), kVideoFrameDelta, 50,
                               /*capture_time_ms=*/1000));
  }
  // After the join no other thread touches the transport's sets or the sender, so they can be read
  // without taking the lock.
  pacer_thread.join();
  // 2000 is well below the 65536 sequence numbers available, so no number comes round again and
  // each frame must have its own.
  EXPECT_EQ(static_cast<size_t>(kFrames), transport.sequence_numbers.size());
  EXPECT_EQ(static_cast<size_t>(kFrames), transport.packet_ids.size());
  StreamDataCounters rtp, rtx;
  sender_->GetDataCounters(&rtp, &rtx);
  EXPECT_EQ(static_cast<uint32_t>(kFrames), rtp.transmitted.packets);
}

// Trace events as text: phase, name, then each argument as name=value.
std::vector<std::string>* g_traced = nullptr;
const unsigned char kTraceOn = 1;
// The trace macros take a category as on when the byte behind its pointer is not zero. They may
// hold on to the pointer, so it points to a constant with static lifetime.
const unsigned char* AllCategories(const char*) { return &kTraceOn; }
// SetupEventTracer takes plain function pointers, which cannot carry an object, so the events go
// through the global g_traced.
void RecordTrace(char phase, const unsigned char*, const char* name, unsigned long long,
                 int num_args, const char** arg_names, const unsigned char* arg_types,
                 const unsigned long long* arg_values, unsigned char) {
  if (!g_traced) return;
  std::string line = std::string(1, phase) + " " + name;
  for (int i = 0; i < num_args; ++i) {
    line += std::string(" ") + arg_names[i] + "=";
    // Argument values arrive as 64-bit integers. For a string argument the integer is the address
    // of the text, so it is turned back into a pointer; any other type is printed as a signed
    // number.
    line += arg_types[i] == rtp_trace::kStringArg
                ? std::string(reinterpret_cast<const char*>(static_cast<uintptr_t>(arg_values[i])))
                : std::to_string(static_cast<long long>(arg_values[i]));
  }
  g_traced->push_back(line);
}

class TraceRecorder {
 public:
  TraceRecorder() {
    // The target is set before the tracer is installed and cleared only after it is removed, so
    // events that arrive in between have somewhere to go.
    g_traced = &events;
    webrtc::SetupEventTracer(&AllCategories, &RecordTrace);
  }
  ~TraceRecorder() {
    webrtc::SetupEventTracer(nullptr, nullptr);
    g_traced = nullptr;
  }
  std::vector<std::string> events;
};

TEST_F(RtpSenderTest, FramesAndSendsAreTracedWhileATracerIsInstalled) {
  Make({.audio = true, .pacer = false});
  SendAudioFrame(160);  // no tracer: nothing recorded
  TraceRecorder trace;
  SendAudioFrame(320);
  const uint32_t ts = 320 + sender_->TimestampOffset();
  const std::string size = std::to_string(transport_.packets.back().bytes.size());
  // The earlier frame took sequence number 0 before any tracer was installed, so the traced one is
  // 1.
  EXPECT_EQ((std::vector<std::string>{
                "T Audio step=Send type=audio_speech",
                "I Audio timestamp=" + std::to_string(ts) + " seqnum=1",
                "I RTPSender::SendPacketToNetwork size=" + size + " sent=" + size}),
            trace.events);

  trace.events.clear();
  Make({.one_packet_video = true});
  video_->set_marker(true);
  SendVideoFrame(9000, kVideoFrameKey, 100, /*capture_time_ms=*/900);
  ASSERT_EQ(1u, pacer_.inserts.size());
  Pace(pacer_.inserts[0].sequence_number);
  const std::string corrected = std::to_string(900 + sender_->clock_delta_ms());
  const std::string video_size = std::to_string(transport_.packets.back().bytes.size());
  // The paced frame leaves a trail in two halves: the first two lines come from queuing it, the
  // rest from the pacer's offer. The capture time is 900 shifted by the clock delta, the same
  // corrected time the pacer is given.
  EXPECT_EQ((std::vector<std::string>{
                "T Video step=Send type=video_key",
                "S PacedSend capture_time_ms=" + corrected,
                "F PacedSend",
                "I PrepareAndSendPacket timestamp=" +
                    std::to_string(9000 + sender_->TimestampOffset()) + " seqnum=0",
                "I RTPSender::SendPacketToNetwork size=" + video_size + " sent=" + video_size}),
            trace.events);
}

// A stand-in for the process-wide uplink-delay statistics: frames by RTP
// time stamp, and the delay of each sent packet that finds its frame.
class UplinkDelayRecorder : public AudioUplinkDelayObserver {
 public:
  // Installs itself as the single process-wide observer for as long as it lives, so a test
  // declares it before the sends it wants to watch.
  UplinkDelayRecorder() { SetAudioUplinkDelayObserver(this); }
  ~UplinkDelayRecorder() override { SetAudioUplinkDelayObserver(nullptr); }
  // Moves a frame's capture time from the encoder's time stamp to the one its packet will carry,
  // so that OnPacketSent can find it. The sum wraps at 32 bits just as RTP time stamps do.
  void RemapTimestamp(uint32_t offset, uint32_t rtp_timestamp) override {
    remaps.push_back({offset, rtp_timestamp});
    auto it = frames.find(rtp_timestamp);
    if (it == frames.end()) return;
    const int64_t capture = it->second;
    // The old entry goes before the new one is written. With an offset of 0 both keys are the
    // same, and erasing last would lose the frame.
    frames.erase(it);
    frames[offset + rtp_timestamp] = capture;
  }
  void OnPacketSent(uint32_t rtp_timestamp, int64_t send_time_ms, uint32_t ssrc) override {
    sent.push_back({rtp_timestamp, ssrc});
    auto it = frames.find(rtp_timestamp);
    if (it == frames.end()) return;
    delays.push_back(send_time_ms - it->second);
    // Erasing the frame means it yields one delay, even if its time stamp is reported again.
    frames.erase(it);
  }
  std::map<uint32_t, int64_t> frames;
  std::vector<std::pair<uint32_t, uint32_t>> remaps;  // offset, time stamp
  std::vector<std::pair<uint32_t, uint32_t>> sent;    // time stamp, SSRC
  std::vector<int64_t> delays;
};

TEST_F(RtpSenderTest, AudioFramesFollowTheirOffsetTimeStampIntoTheUplinkDelay) {
  UplinkDelayRecorder uplink;
  RTPSender& sender = Make({.audio = true});  // audio is paced while adaptation is on
  const uint32_t offset = sender.TimestampOffset();
  // Frames captured at 1000 and 1020 ms, recorded before they are handed on.
  uplink.frames[160] = 1000;
  ASSERT_TRUE(SendAudioFrame(160));
  clock_.AdvanceTimeMilliseconds(20);
  uplink.frames[320] = 1020;
  ASSERT_TRUE(SendAudioFrame(320));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{offset, 160}, {offset, 320}}),
            uplink.remaps);
  // Handing a frame over only remaps its time stamp; nothing counts as sent while the packets wait
  // in the pacer.
  EXPECT_TRUE(uplink.sent.empty());
  ASSERT_EQ(2u, pacer_.inserts.size());
  clock_.AdvanceTimeMilliseconds(60);
  Pace(pacer_.inserts[0].sequence_number);
  clock_.AdvanceTimeMilliseconds(10);
  Pace(pacer_.inserts[1].sequence_number);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{160 + offset, kSsrc},
                                                        {320 + offset, kSsrc}}),
            uplink.sent);
  // The first frame was captured at 1000 and sent at 1080, after steps of 20 and 60 ms. The second
  // was captured at 1020 and sent at 1090.
  EXPECT_EQ((std::vector<int64_t>{80, 70}), uplink.delays);
  EXPECT_TRUE(uplink.frames.empty());
}

TEST_F(RtpSenderTest, VideoAndPlainAudioSendsLeaveTheUplinkDelayAlone) {
  UplinkDelayRecorder uplink;
  Make({.pacer = false});
  SendVideoFrame(3000);
  EXPECT_TRUE(uplink.remaps.empty());
  EXPECT_TRUE(uplink.sent.empty());
  // A direct audio send reports its packet at once, before the frame could be recorded.
  Make({.audio = true, .pacer = false});
  // No entry is put in uplink.frames first, so the report of the sent packet finds no frame and no
  // delay results, although the packet itself is seen.
  SendAudioFrame(480);
  ASSERT_EQ(1u, uplink.sent.size());
  EXPECT_EQ(480 + sender_->TimestampOffset(), uplink.sent[0].first);
  EXPECT_TRUE(uplink.delays.empty());
}

}  // namespace
}  // namespace webrtc_qos
