/*
 * Drives the video sender through a real RTPSender and checks what comes out: bytes at a recording
 * transport, inserts at a recording pacer, log lines and key-frame requests. The fixture builds a
 * sender with fixed payload types and extension ids, and its helpers wrap a payload of a given
 * size into one frame. Most tests change a header field or a value in the shared engine config,
 * send, then read the recorded packets. Sequence numbers are compared before and after, because a
 * refused frame must not use any. Make has to be called again when a test needs a pacer or another
 * mode.
 */
#include "realtime/rtp_rtcp/rtp_sender_video.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"

namespace webrtc_qos {
namespace {

using rtp_test::WirePacket;

constexpr uint32_t kSsrc = 0x5a5a0001;
constexpr int8_t kH264Type = 96;
constexpr int8_t kGenericType = 97;
constexpr int8_t kVp8Type = 98;
constexpr int8_t kVp9Type = 99;
constexpr uint8_t kRotationId = 4;
constexpr uint8_t kContentTypeId = 7;
constexpr uint8_t kTimingId = 8;
constexpr uint8_t kPictureIdId = 12;
constexpr uint8_t kTransportSequenceNumberId = 5;

// Keeps only the key-frame requests, in order, with their SSRC and forced flag; the other two
// callbacks are ignored.
class RecordingIntraObserver : public RtcpIntraFrameObserver {
 public:
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool forced) override {
    requests.push_back({ssrc, forced});
  }
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t, uint8_t) override {}
  std::vector<std::pair<uint32_t, bool>> requests;
};

// The bbr word of the process-wide switches, restored after each test.
class BbrWordRestorer {
 public:
  BbrWordRestorer() : bbr_(DoveZodeveZuzozi::qos_config.bbr.load()) {}
  ~BbrWordRestorer() { DoveZodeveZuzozi::qos_config.bbr = bbr_; }

 private:
  const int32_t bbr_;
};

class RtpSenderVideoTest : public ::testing::Test {
 protected:
  // The clock counts in microseconds, so it starts at 5000 ms, which leaves room for capture times
  // in the past. The default set-up has no pacer, so packets reach transport_ directly.
  RtpSenderVideoTest() : clock_(5000 * 1000) { Make(false, 4); }

  // Replaces the sender, so its first-frame flag, counters and settings start afresh, while
  // engine_config_ and the process-wide switches keep their values. Being a void function it can
  // use ASSERT, which a constructor cannot.
  void Make(bool pacer, int32_t qos_mode) {
    RtpSenderConfig config;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.paced_sender = pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.engine_config = &engine_config_;
    config.intra_frame_observer = &intra_;
    config.qos_mode = qos_mode;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSsrc);
    sender_->SetMaxRtpPacketSize(1200);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                        kTransportSequenceNumberId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionVideoRotation, kRotationId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionVideoContentType, kContentTypeId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionVideoTiming, kTimingId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionPictureId, kPictureIdId);
    ASSERT_EQ(0, sender_->RegisterPayload("H264", kH264Type, 90000, 0, 0));
    ASSERT_EQ(0, sender_->RegisterPayload("Generic", kGenericType, 90000, 0, 0));
    ASSERT_EQ(0, sender_->RegisterPayload("VP8", kVp8Type, 90000, 0, 0));
    ASSERT_EQ(0, sender_->RegisterPayload("vp9", kVp9Type, 90000, 0, 0));
    // Empties both records so that each test counts only its own packets.
    transport_.packets.clear();
    pacer_.inserts.clear();
  }

  // static_cast does not check the type, so this holds only as long as the default video sender
  // really is an RTPSenderVideo.
  RTPSenderVideo* video() { return static_cast<RTPSenderVideo*>(sender_->video_sender()); }

  // One H.264 NAL unit of `size` bytes.
  bool SendH264(size_t size, uint32_t frame_type = kVideoFrameDelta,
                const RTPVideoHeader& header = RTPVideoHeader{}) {
    std::vector<uint8_t> nal(size, 0x3c);
    // The low five bits hold the NAL type: 0x65 is 5, an IDR slice, and 0x41 is 1, a non-IDR
    // slice. The write needs a size of at least 1.
    nal[0] = frame_type == kVideoFrameKey ? 0x65 : 0x41;
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    fragmentation.fragmentationOffset[0] = 0;
    fragmentation.fragmentationLength[0] = size;
    RTPVideoHeader h = header;
    h.codec = kRtpVideoH264;
    return sender_->SendOutgoingData(frame_type, kH264Type, NextTimestamp(),
                                     clock_.TimeInMilliseconds(), nal.data(), nal.size(),
                                     &fragmentation, &h, nullptr);
  }

  // Passes no fragmentation record, so it does not suit H.264, which cannot be packetised without
  // one. A size of 0 is allowed and is used to test the refusal.
  bool SendOther(int8_t payload_type, size_t size, uint32_t frame_type = kVideoFrameDelta,
                 const RTPVideoHeader& header = RTPVideoHeader{}) {
    std::vector<uint8_t> payload(size, 0x11);
    return sender_->SendOutgoingData(frame_type, payload_type, NextTimestamp(),
                                     clock_.TimeInMilliseconds(), payload.data(), payload.size(),
                                     nullptr, &header, nullptr);
  }

  // 3000 ticks at 90 kHz is one frame at 30 per second. The first frame gets 3000, not 0.
  uint32_t NextTimestamp() { return timestamp_ += 3000; }

  RtpPictureId PictureIdOf(const WirePacket& packet) {
    RtpPictureId value;
    auto data = packet.Extension(kPictureIdId);
    EXPECT_TRUE(data.has_value());
    // EXPECT does not stop the test, so a missing extension is reported and a default value
    // returned instead of an empty optional being read.
    if (data) {
      EXPECT_TRUE(PictureIdForFecH264::Parse(*data, 4, &value));
    }
    return value;
  }

  // Members are destroyed in reverse order, so the sender goes first, then the recorders it points
  // to, and the process-wide switches are put back last.
  rtp_test::SwitchesRestorer restore_switches_;
  BbrWordRestorer restore_bbr_;
  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  rtp_test::RecordingTransport transport_;
  rtp_test::RecordingPacer pacer_;
  rtp_test::CountingAllocator allocator_;
  RecordingIntraObserver intra_;
  std::unique_ptr<RTPSender> sender_;
  uint32_t timestamp_ = 0;
};

TEST_F(RtpSenderVideoTest, IsTheDefaultVideoSenderAndNamesCodecs) {
  ASSERT_NE(video(), nullptr);
  EXPECT_EQ(4u, RTPSenderVideo::CodecTypeOfName("h264"));
  EXPECT_EQ(5u, RTPSenderVideo::CodecTypeOfName("HEVC"));
  EXPECT_EQ(2u, RTPSenderVideo::CodecTypeOfName("Vp8"));
  EXPECT_EQ(3u, RTPSenderVideo::CodecTypeOfName("VP9"));
  EXPECT_EQ(1u, RTPSenderVideo::CodecTypeOfName("AV1"));
}

// A rotation of 0 is normally left out to save bytes, so the change from 90 back to 0 has to be
// written once or the receiver could not learn of it. The third frame stays at 0 and carries
// nothing.
TEST_F(RtpSenderVideoTest, OrientationIsWrittenOnceMoreAfterItReturnsToZero) {
  RTPVideoHeader header;
  header.rotation = 90;
  ASSERT_TRUE(SendH264(100, kVideoFrameKey, header));
  header.rotation = 0;
  ASSERT_TRUE(SendH264(100, kVideoFrameDelta, header));
  ASSERT_TRUE(SendH264(100, kVideoFrameDelta, header));
  ASSERT_EQ(3u, transport_.packets.size());
  EXPECT_EQ(1u, transport_.packets[0].ExtensionValue(kRotationId));  // 90 degrees
  EXPECT_EQ(0u, transport_.packets[1].ExtensionValue(kRotationId));
  EXPECT_FALSE(transport_.packets[2].Extension(kRotationId).has_value());
}

TEST_F(RtpSenderVideoTest, KeyFrameWritesContentTypeAndTimingGetsPacketizationDelta) {
  RTPVideoHeader header;
  header.content_type = kContentScreen;
  header.video_timing.flags = 1;
  header.video_timing.encode_start_delta_ms = 3;
  std::vector<uint8_t> nal(100, 0x3c);
  nal[0] = 0x65;
  RTPFragmentationHeader fragmentation;
  fragmentation.VerifyAndAllocateFragmentationHeader(1);
  fragmentation.fragmentationLength[0] = nal.size();
  // With the clock at 5000 ms this is 4930, and the 70 ms gap must come back as the packetization
  // delta.
  const int64_t capture_ms = clock_.TimeInMilliseconds() - 70;
  ASSERT_TRUE(sender_->SendOutgoingData(kVideoFrameKey, kH264Type, 9000, capture_ms, nal.data(),
                                        nal.size(), &fragmentation, &header, nullptr));
  ASSERT_EQ(1u, transport_.packets.size());
  EXPECT_EQ(1u, transport_.packets[0].ExtensionValue(kContentTypeId));
  auto timing = transport_.packets[0].Extension(kTimingId);
  ASSERT_TRUE(timing.has_value());
  ASSERT_EQ(12u, timing->size());
  // The deltas are 16-bit values, high byte first: encode start at byte 0 as the caller gave it,
  // and packetization at byte 4, which the sender fills in itself.
  EXPECT_EQ(3, (*timing)[0] << 8 | (*timing)[1]);
  EXPECT_EQ(70, (*timing)[4] << 8 | (*timing)[5]);
}

// The largest generic frame that still fits one packet, found by trying.
size_t OnePacketCapacity(RtpSenderVideoTest* test, rtp_test::RecordingTransport* transport,
                         const std::function<bool(size_t)>& send) {
  // Stays 0 if no size fits in one packet, which the caller catches with ASSERT_GT.
  size_t best = 0;
  // The range straddles the 1200-byte limit: the low end fits in one packet and the high end
  // cannot. Clearing the record on each try makes the count belong to one frame, and the last size
  // that fits wins.
  for (size_t size = 1000; size <= 1250; ++size) {
    transport->packets.clear();
    EXPECT_TRUE(send(size));
    if (transport->packets.size() == 1) best = size;
  }
  (void)test;
  return best;
}

// An RTX packet carries the original sequence number in two bytes ahead of the payload. With RTX
// on, that room is kept free so that a retransmitted copy still fits; with it off, the payload may
// use it.
TEST_F(RtpSenderVideoTest, WithRtxOffThePacketizerGetsTwoMoreBytes) {
  auto send = [this](size_t size) { return SendOther(kGenericType, size); };
  sender_->SetRtxStatus(kRtxOff);
  const size_t off = OnePacketCapacity(this, &transport_, send);
  sender_->SetRtxStatus(kRtxRetransmitted);
  const size_t on = OnePacketCapacity(this, &transport_, send);
  ASSERT_GT(on, 0u);
  EXPECT_EQ(off, on + 2);
  // RTX off: a full packet is exactly the maximum packet size.
  transport_.packets.clear();
  sender_->SetRtxStatus(kRtxOff);
  ASSERT_TRUE(SendOther(kGenericType, off));
  EXPECT_EQ(1200u, transport_.packets.at(0).bytes.size());
}

// Sends one frame on each side of the limit: 2500 bytes make 3 packets with an index, and 356500
// bytes make at least 300 without one.
TEST_F(RtpSenderVideoTest, PacketIndexOnlyForFramesUnder255Packets) {
  RTPVideoHeader header;
  header.picture_id = 77;
  header.temporal_idx = 1;
  header.refpicid_delta = 2;
  ASSERT_TRUE(SendH264(2500, kVideoFrameDelta, header));
  ASSERT_EQ(3u, transport_.packets.size());
  for (size_t i = 0; i < 3; ++i) {
    const RtpPictureId pid = PictureIdOf(transport_.packets[i]);
    EXPECT_EQ(1, pid.has_packet_index);
    EXPECT_EQ(i, pid.packet_index);
    // Counts down, not up: the three packets carry 2, 1 and 0, the number still to come in the
    // frame.
    EXPECT_EQ(2 - i, pid.last_packet_index);
    EXPECT_EQ(77, pid.picid);
    EXPECT_EQ(1, pid.has_tid);
    EXPECT_EQ(1, pid.tid);
    EXPECT_EQ(1, pid.has_refpicid_delta);
    EXPECT_EQ(2, pid.refpicid_delta);
    EXPECT_EQ(1, pid.has_real_sn);
    // Runs 0, 1, 2 because these are the first packets of a new sender; it is separate from the
    // RTP sequence number.
    EXPECT_EQ(i, pid.real_sn);
  }
  transport_.packets.clear();
  ASSERT_TRUE(SendH264(310 * 1150, kVideoFrameDelta, header));
  ASSERT_GE(transport_.packets.size(), 300u);
  for (const WirePacket& packet : transport_.packets) {
    EXPECT_EQ(0, PictureIdOf(packet).has_packet_index);
  }
}

TEST_F(RtpSenderVideoTest, ShortPictureIdOutsideTheDefaultMode) {
  // The mode is handed over in the config when the sender is built, so the fixture's sender has to
  // be replaced.
  Make(false, 2);
  ASSERT_TRUE(SendH264(100));
  ASSERT_EQ(1u, transport_.packets.size());
  EXPECT_EQ(6u, transport_.packets[0].Extension(kPictureIdId)->size());
}

// With a pacer the packets show up as inserts and not at the transport. The frame type has to be
// on all three packets of the 3000-byte frame, not just on the first, and the marker on the last.
TEST_F(RtpSenderVideoTest, EveryPacketOfAKeyFrameHasFrameTypeThree) {
  Make(true, 4);
  ASSERT_TRUE(SendH264(3000, kVideoFrameKey));
  ASSERT_EQ(3u, pacer_.inserts.size());
  for (const auto& insert : pacer_.inserts) EXPECT_EQ(kVideoFrameKey, insert.frame_type);
  EXPECT_TRUE(pacer_.inserts.back().marker);
  // The packet is looked up in the history by the sequence number the pacer was given, and must
  // carry the same frame type and marker as the insert.
  auto last = sender_->packet_history()->GetPacketAndSetSendTime(
      pacer_.inserts.back().sequence_number, 0, false, false);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(kVideoFrameKey, last->frame_type);
  EXPECT_TRUE(last->Marker());
}

TEST_F(RtpSenderVideoTest, OnlyTheFirstFrameLogsFirstFrame) {
  rtc::LogCapture log;
  ASSERT_TRUE(SendH264(100, kVideoFrameKey));
  ASSERT_TRUE(SendH264(100));
  EXPECT_EQ(1u, log.Count("[first_frame] FIRST_FRAME"));
  EXPECT_EQ(1u, log.Count("Sent first RTP packet of the first video frame (pre-pacer)"));
}

// Both types can be registered, yet their frames are refused before numbering, so the generic
// frame that follows gets the very number read at the start.
TEST_F(RtpSenderVideoTest, Vp8AndVp9AreRefusedWithoutConsumingNumbers) {
  const uint16_t before = sender_->SequenceNumber();
  EXPECT_FALSE(SendOther(kVp8Type, 100));
  EXPECT_FALSE(SendOther(kVp9Type, 100));
  EXPECT_TRUE(transport_.packets.empty());
  EXPECT_EQ(before, sender_->SequenceNumber());
  EXPECT_TRUE(SendOther(kGenericType, 100));
  EXPECT_EQ(before, transport_.packets.at(0).sequence_number());
}

TEST_F(RtpSenderVideoTest, RefusalsAndLayerLimit) {
  const uint16_t before = sender_->SequenceNumber();
  rtc::LogCapture log;
  EXPECT_FALSE(SendOther(kGenericType, 0));
  // With this value layer 2 is refused and layer 1 still passes.
  engine_config_.limit_flags = 1;
  RTPVideoHeader header;
  header.temporal_idx = 2;
  EXPECT_FALSE(SendH264(100, kVideoFrameDelta, header));
  // The empty frame and the frame over the layer limit write the same message, hence two.
  EXPECT_EQ(2u, log.Count("SendVideo frame fail: payload_size:"));
  header.temporal_idx = 1;
  EXPECT_TRUE(SendH264(100, kVideoFrameDelta, header));
  EXPECT_EQ(before, transport_.packets.at(0).sequence_number());
}

struct DropCase {
  const char* name;
  uint8_t content_type;
  int8_t tid;
  bool network_ok;
  // The case names count from one: value 1 is called level 2, and value 3 level 4.
  int32_t drop_level;  // bits 12-13 of the bbr word
  int32_t screen_level_ms;
  int32_t pacer_len_ms;
  int32_t pacer_level_ms;
  bool dropped;
};

// Each limit is tested at its value, where the frame is kept, and 1 ms above, where it is dropped.
// Screen content goes by screen_pacer_level_ms even when the network is fine; camera video is
// dropped only when network_ok is false, layer 2 by pacer_len_ms and layer 1 by pacer_level_ms.
// Layer 0 is kept at every level tried.
TEST_F(RtpSenderVideoTest, TemporalLayersDropWhileThePacerHoldsOldVideo) {
  // The limits grow with the drop level plus one: layer 2 goes from 250 to 250 * 2 = 500 at value
  // 1, and layer 1 from 350 to 350 * 4 = 1400 at value 3.
  const DropCase cases[] = {
      {"screen tid1 at 501", kContentScreen, 1, true, 0, 501, 0, 0, true},
      {"screen tid1 at 500", kContentScreen, 1, true, 0, 500, 0, 0, false},
      {"screen tid0 at 900", kContentScreen, 0, true, 0, 900, 0, 0, false},
      {"video tid2 len 251", 0, 2, false, 0, 0, 251, 0, true},
      {"video tid2 len 250", 0, 2, false, 0, 0, 250, 0, false},
      {"video tid1 len 900", 0, 1, false, 0, 0, 900, 0, false},
      {"video tid1 level 351", 0, 1, false, 0, 0, 0, 351, true},
      {"video tid1 level 350", 0, 1, false, 0, 0, 0, 350, false},
      {"video tid0 level 2000", 0, 0, false, 0, 0, 2000, 2000, false},
      {"network ok", 0, 2, true, 0, 0, 2000, 2000, false},
      {"level 2 tid2 len 501", 0, 2, false, 1, 0, 501, 0, true},
      {"level 2 tid2 len 500", 0, 2, false, 1, 0, 500, 0, false},
      {"level 4 tid1 level 1401", 0, 1, false, 3, 0, 0, 1401, true},
      {"level 4 tid1 level 1400", 0, 1, false, 3, 0, 0, 1400, false},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the whole word, so bits outside 12 and 13 are zero in each case; restore_bbr_
    // puts the old word back after the test.
    DoveZodeveZuzozi::qos_config.bbr = c.drop_level << 12;
    engine_config_.network_ok = c.network_ok;
    engine_config_.screen_pacer_level_ms = c.screen_level_ms;
    engine_config_.pacer_len_ms = c.pacer_len_ms;
    engine_config_.pacer_level_ms = c.pacer_level_ms;
    RTPVideoHeader header;
    header.content_type = c.content_type;
    header.temporal_idx = c.tid;
    rtc::LogCapture log;
    transport_.packets.clear();
    const uint16_t before = sender_->SequenceNumber();
    EXPECT_EQ(!c.dropped, SendH264(100, kVideoFrameDelta, header));
    EXPECT_EQ(c.dropped ? 0u : 1u, transport_.packets.size());
    // A dropped frame must leave the number untouched, or the receiver would see a gap and take it
    // for packet loss.
    EXPECT_EQ(c.dropped ? before : before + 1, sender_->SequenceNumber());
    if (c.dropped) {
      EXPECT_EQ(1u, log.Count(c.content_type == kContentScreen
                                  ? "SendScreen drop frame  screen_buffer_ms"
                                  : "SendVideo drop frame  Video_buffer_ms"));
    }
  }
}

// The same kind of frame is dropped in the table above, as 900 ms is over the 500 ms screen limit,
// so only the switch can explain why it passes here.
TEST_F(RtpSenderVideoTest, NoDropsWithoutBbr) {
  DoveZodeveZuzozi::qos_config.enable_bbr = 0;
  engine_config_.screen_pacer_level_ms = 900;
  RTPVideoHeader header;
  header.content_type = kContentScreen;
  header.temporal_idx = 1;
  EXPECT_TRUE(SendH264(100, kVideoFrameDelta, header));
  EXPECT_EQ(1u, transport_.packets.size());
}

// Layer -1 means no layer and must not be used as an index into the four counters; layer 3 is the
// highest that has a slot.
TEST_F(RtpSenderVideoTest, FramesWithoutLayerAreCountedApart) {
  RTPVideoHeader header;
  header.temporal_idx = -1;
  ASSERT_TRUE(SendH264(100, kVideoFrameDelta, header));
  header.temporal_idx = 3;
  ASSERT_TRUE(SendH264(100, kVideoFrameDelta, header));
  EXPECT_EQ(1u, video()->sent_frames_without_layer());
  EXPECT_EQ((std::array<uint32_t, 4>{0, 0, 0, 1}), video()->sent_frames());
  EXPECT_EQ(2u, transport_.packets.size());
}

// The RED and ULPFEC types are stored and can be read back, but the packets keep the H.264 type
// and their numbers run on. 2500 and 100 bytes make 3 + 1 packets, and two frames log the notice
// once.
TEST_F(RtpSenderVideoTest, ConfiguredRedStillSendsEveryFrame) {
  rtc::LogCapture log;
  sender_->SetUlpfecConfig(98, 99);
  int red = 0, ulpfec = 0;
  video()->GetUlpfecConfig(&red, &ulpfec);
  EXPECT_EQ(98, red);
  EXPECT_EQ(99, ulpfec);
  const uint16_t before = sender_->SequenceNumber();
  ASSERT_TRUE(SendH264(2500, kVideoFrameKey));
  ASSERT_TRUE(SendH264(100));
  ASSERT_EQ(4u, transport_.packets.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<uint16_t>(before + i), transport_.packets[i].sequence_number());
    EXPECT_EQ(kH264Type, transport_.packets[i].payload_type());
  }
  EXPECT_EQ(1u, log.Count("RED is not produced"));
  // A packet the send path refuses fails the frame.
  transport_.refuse = true;
  EXPECT_FALSE(SendH264(100));
}

// The counterpart of the refusal above: without RED the result does not reflect what the transport
// did, so callers cannot take true as proof of sending.
TEST_F(RtpSenderVideoTest, RefusedPacketWithoutRedStillReturnsTrue) {
  transport_.refuse = true;
  EXPECT_TRUE(SendH264(100));
}

// Later delta frames may depend on a frame that never left, so the sender asks its own encoder
// side for a key frame, once and with forced false.
TEST_F(RtpSenderVideoTest, FrameWithoutPacketsAsksForAKeyFrame) {
  std::vector<uint8_t> nal(100, 0x41);
  RTPVideoHeader header;
  const uint16_t before = sender_->SequenceNumber();
  // H.264 without a fragmentation record cannot be packetised.
  EXPECT_FALSE(sender_->SendOutgoingData(kVideoFrameDelta, kH264Type, 3000,
                                         clock_.TimeInMilliseconds(), nal.data(), nal.size(),
                                         nullptr, &header, nullptr));
  EXPECT_TRUE(transport_.packets.empty());
  EXPECT_EQ(before, sender_->SequenceNumber());
  ASSERT_EQ(1u, intra_.requests.size());
  EXPECT_EQ(kSsrc, intra_.requests[0].first);
  EXPECT_FALSE(intra_.requests[0].second);
}

TEST_F(RtpSenderVideoTest, SettingsForwardedThroughTheSender) {
  EXPECT_EQ(255, sender_->SelectiveRetransmissions());
  EXPECT_EQ(0, sender_->SetSelectiveRetransmissions(3));
  EXPECT_EQ(3, sender_->SelectiveRetransmissions());
  sender_->SetRsFecConfig(100, 101);
  int red = 0, rsfec = 0;
  video()->GetRsFecConfig(&red, &rsfec);
  EXPECT_EQ(100, red);
  EXPECT_EQ(101, rsfec);
  EXPECT_EQ(101, video()->RsFecPayloadType());
  // The order is rate, frame count, mask type. The frame counts 5 and 7 are not kept, so delta
  // reads back as 20, 1, 1.
  FecProtectionParams delta{20, 5, 1}, key{40, 7, 2}, got_delta, got_key;
  EXPECT_TRUE(sender_->SetFecParameters(delta, key));
  video()->GetFecParameters(&got_delta, &got_key);
  EXPECT_EQ(20u, got_delta.fec_rate);
  EXPECT_EQ(1u, got_delta.max_fec_frames);  // stored: rate and mask type only
  EXPECT_EQ(1u, got_delta.fec_mask_type);
  EXPECT_EQ(40u, got_key.fec_rate);
  // A new ULPFEC configuration resets both parameter sets.
  sender_->SetUlpfecConfig(-1, -1);
  video()->GetFecParameters(&got_delta, &got_key);
  EXPECT_EQ(0u, got_key.fec_rate);
  EXPECT_EQ(1u, got_key.max_fec_frames);

  // An audio sender answers the video settings with false or -1 instead of storing them.
  RtpSenderConfig audio_config;
  audio_config.audio = true;
  audio_config.clock = &clock_;
  RTPSender audio(audio_config);
  EXPECT_FALSE(audio.SetFecParameters(delta, key));
  EXPECT_EQ(-1, audio.SelectiveRetransmissions());
  EXPECT_EQ(-1, audio.SetSelectiveRetransmissions(1));
}

TEST_F(RtpSenderVideoTest, VideoBitrateCountsAcceptedPackets) {
  ASSERT_TRUE(SendH264(1000));
  // A rate needs time to have passed, so the clock moves on before the query. The test asks only
  // for a value above 0, since the exact figure depends on the averaging window.
  clock_.AdvanceTimeMilliseconds(100);
  EXPECT_GT(sender_->VideoBitrateSent(), 0u);
  EXPECT_EQ(0u, sender_->FecOverheadRate());
}

TEST_F(RtpSenderVideoTest, NetworkParametersAreKept) {
  NetworkParameters parameters;
  parameters.bitrate_bps = 123456;
  parameters.rtt_ms = 77;
  video()->OnChangedNetworkParameters(parameters);
  EXPECT_EQ(123456u, video()->network_parameters().bitrate_bps);
  EXPECT_EQ(77, video()->network_parameters().rtt_ms);
}

}  // namespace
}  // namespace webrtc_qos
