/*
 * Pins down the exact bytes that RtpPacketToSend and its extension writers produce, and what they
 * refuse. A typical test registers ids in a map, builds a packet on it, writes extensions before
 * payload and padding, and compares raw bytes at fixed offsets. Refusals are checked through
 * return values, captured log text and the unchanged packet. Without CSRCs the offsets rest on one
 * layout: 12 fixed bytes, 4 bytes of extension block header, then elements of one prefix byte plus
 * data, padded to a whole 32-bit word.
 */
#include "realtime/rtp_rtcp/rtp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The mode picks the picture-id form: 8 bytes under mode 4, 6 under mode 0.
constexpr uint32_t kDefaultMode = 4;
constexpr uint32_t kOtherMode = 0;

Bytes View(std::span<const uint8_t> v) { return Bytes(v.begin(), v.end()); }
Bytes Range(const rtp::Packet& p, size_t from, size_t to) {
  return Bytes(p.data() + from, p.data() + to);
}

// Collects log lines for as long as it lives. The sink is registered by raw pointer, so the
// destructor has to take it out again. text only grows: a match may stem from an earlier step of
// the same test.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override { text += line; }
  std::string text;
};

RtpHeaderExtensionMap MapWith(std::initializer_list<std::pair<int, uint32_t>> entries) {
  RtpHeaderExtensionMap map;
  for (auto [id, type] : entries) EXPECT_TRUE(map.RegisterByType(id, type));
  return map;
}

// Valid ids run from 1 to 15, and an id belongs to one type at a time. A refused call must leave
// the earlier mapping as it was.
TEST(RtpHeaderExtensionMapTest, RegistrationRules) {
  RtpHeaderExtensionMap map;
  LogCapture log;
  EXPECT_FALSE(map.RegisterByType(0, kRtpExtensionAudioLevel));
  EXPECT_FALSE(map.RegisterByType(16, kRtpExtensionAudioLevel));
  EXPECT_THAT(log.text, HasSubstr("Failed to register extension uri:'" +
                                  std::string(kRtpExtAudioLevelUri) + "' with invalid id:16."));
  EXPECT_FALSE(map.RegisterByType(3, kRtpExtensionNone));
  EXPECT_FALSE(map.RegisterByType(3, 14));

  EXPECT_TRUE(map.RegisterByType(15, kRtpExtensionAudioLevel));  // 15 is accepted
  // The same pair again succeeds and is only logged, so applying a configuration twice is no
  // error.
  EXPECT_TRUE(map.RegisterByType(15, kRtpExtensionAudioLevel));
  EXPECT_THAT(log.text, HasSubstr("Reregistering extension uri:'"));
  EXPECT_FALSE(map.RegisterByType(15, kRtpExtensionVideoRotation));
  EXPECT_THAT(log.text, HasSubstr("Id already in use by extension type 2"));
  EXPECT_EQ(map.GetType(15), kRtpExtensionAudioLevel);
  EXPECT_EQ(map.GetId(kRtpExtensionAudioLevel), 15);

  // 0 comes back whether or not the type was registered, so the result can't tell the two apart.
  EXPECT_EQ(map.Deregister(kRtpExtensionAudioLevel), 0);
  EXPECT_EQ(map.GetType(15), kRtpExtensionNone);
  EXPECT_FALSE(map.IsRegistered(kRtpExtensionAudioLevel));
  EXPECT_EQ(map.Deregister(kRtpExtensionAudioLevel), 0);
}

TEST(RtpHeaderExtensionMapTest, TotalLengthOfRegisteredExtensions) {
  RtpHeaderExtensionMap map;
  const std::vector<std::pair<uint32_t, size_t>> senders = {
      {kRtpExtensionAbsoluteSendTime, 3}, {kRtpExtensionTransmissionTimeOffset, 3},
      {kRtpExtensionTransportSequenceNumber, 2}, {kRtpExtensionPlayoutDelay, 3}};
  // With nothing registered, even the 4-byte block header is left out.
  EXPECT_EQ(map.GetTotalLengthInBytes(senders), 0u);
  map.RegisterByType(1, kRtpExtensionAbsoluteSendTime);
  EXPECT_EQ(map.GetTotalLengthInBytes(senders), 8u);  // 4 + 4
  map.RegisterByType(2, kRtpExtensionTransportSequenceNumber);
  // The elements take 1 + 3 and 1 + 2 bytes; these 7 are rounded up to 8 before the block header
  // adds 4.
  EXPECT_EQ(map.GetTotalLengthInBytes(senders), 12u);  // 4 + 7 -> 12
}

// The whole string has to match, case included: an upper-case copy or a trailing space gives 0,
// the same answer as for the stream-id URIs, which have no type here.
TEST(RtpHeaderExtensionMapTest, UriToTypeIsExact) {
  struct Case {
    std::string uri;
    uint32_t type;
  };
  const Case cases[] = {
      {kRtpExtTransmissionTimeOffsetUri, 1}, {kRtpExtAudioLevelUri, 2},
      {kRtpExtAbsoluteSendTimeUri, 3},       {kRtpExtVideoRotationUri, 4},
      {kRtpExtTransportSequenceNumberUri, 5}, {kRtpExtPlayoutDelayUri, 6},
      {kRtpExtVideoContentTypeUri, 7},       {kRtpExtVideoTimingUri, 8},
      {kRtpExtRtpStreamIdUri, 0},            {kRtpExtRepairedRtpStreamIdUri, 0},
      {kRtpExtAudioRankingLevelUri, 11},     {kRtpExtPictureIdUri, 12},
      {kRtpExtMediaExtensionDataUri, 0},     {"URN:IETF:PARAMS:RTP-HDREXT:TOFFSET", 0},
      {std::string(kRtpExtAudioLevelUri) + " ", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringToRtpExtensionType(c.uri), c.type) << c.uri;
  }
}

TEST(RtpPacketTest, FreshPacketHeader) {
  RtpPacketToSend p;
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(p.capacity(), 1500u);
  EXPECT_EQ(p.temporal_id, 0xFFFFFFFFu);
  EXPECT_EQ(p.frame_type, 0u);
  EXPECT_EQ(p.capture_time_ms, 0);
  // All seven bits are set first, so that the later 96 also shows that the old payload type bits
  // are cleared.
  p.SetPayloadType(0x7F);
  p.SetMarker(true);
  p.SetSequenceNumber(0x1234);
  p.SetTimestamp(0x89ABCDEF);
  p.SetSsrc(0x01020304);
  p.SetPayloadType(96);  // keeps the marker
  // 0x80 is RTP version 2 with no flags; 0xE0 is the marker bit 0x80 plus payload type 96 (0x60).
  // Multi-byte fields are big-endian.
  EXPECT_THAT(Range(p, 0, 12), ElementsAre(0x80, 0xE0, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                           0x02, 0x03, 0x04));
  p.SetMarker(false);  // keeps the payload type
  EXPECT_EQ(p.data()[1], 96);
  // The low four bits of byte 0 count the CSRCs, so two make 0x82, and the headers grow by 2 * 4
  // to 20.
  p.SetCsrcs({0xAABBCCDD, 1});
  EXPECT_EQ(p.data()[0], 0x82);
  EXPECT_EQ(p.headers_size(), 20u);
  EXPECT_THAT(Range(p, 12, 20), ElementsAre(0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 1));
  p.Clear();
  EXPECT_EQ(p.size(), 12u);
  EXPECT_THAT(Range(p, 0, 12), ElementsAre(0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(RtpPacketTest, FirstExtensionLayout) {
  const RtpHeaderExtensionMap map = MapWith({{3, kRtpExtensionAbsoluteSendTime}});
  RtpPacketToSend p(&map, kDefaultMode);
  ASSERT_TRUE(p.SetExtension<AbsoluteSendTime>(AbsoluteSendTime::MsTo24Bits(1000)));
  EXPECT_EQ(p.data()[0] & 0x10, 0x10);
  // 0xBEDE marks the one-byte form; the count after it is in 32-bit words and leaves out these
  // four bytes themselves.
  EXPECT_THAT(Range(p, 12, 16), ElementsAre(0xBE, 0xDE, 0x00, 0x01));
  // The id is in the high nibble and the data length minus one in the low one: id 3 with 3 bytes
  // gives 0x32.
  EXPECT_EQ(p.data()[16], 3 * 16 + 2);
  // 1000 ms in 6.18 fixed point is 04 00 00.
  EXPECT_THAT(Range(p, 17, 20), ElementsAre(0x04, 0x00, 0x00));
  EXPECT_EQ(p.headers_size(), 20u);
  EXPECT_EQ(p.size(), 20u);
}

// An extension that is already present is found and reused, so setting it again overwrites the
// value and adds no duplicate.
TEST(RtpPacketTest, SameExtensionTwice) {
  const RtpHeaderExtensionMap map = MapWith({{5, kRtpExtensionTransportSequenceNumber}});
  RtpPacketToSend p(&map, kDefaultMode);
  std::span<uint8_t> first = p.AllocateExtension(kRtpExtensionTransportSequenceNumber, 2);
  ASSERT_EQ(first.size(), 2u);
  std::span<uint8_t> again = p.AllocateExtension(kRtpExtensionTransportSequenceNumber, 2);
  EXPECT_EQ(again.data(), first.data());
  ASSERT_TRUE(p.SetExtension<TransportSequenceNumber>(uint16_t{0xBEEF}));
  EXPECT_THAT(View(p.FindExtension(kRtpExtensionTransportSequenceNumber)), ElementsAre(0xBE, 0xEF));
  // 12 + 4 + 3 is 19, padded to 20; a second element would have made it 24.
  EXPECT_EQ(p.headers_size(), 20u);  // rewritten in place

  LogCapture log;
  // Another length for the same extension is refused with an empty span, so callers have to check
  // the span before writing to it.
  EXPECT_TRUE(p.AllocateExtension(kRtpExtensionTransportSequenceNumber, 3).empty());
  EXPECT_THAT(log.text, HasSubstr("Length mismatch for extension id 5 type 5: expected 2. "
                                  "received 3"));
}

// Extensions lie before payload and padding, so a new one would have to shift bytes already
// written; it is refused instead.
TEST(RtpPacketTest, NoNewExtensionAfterPayloadOrPadding) {
  const RtpHeaderExtensionMap map =
      MapWith({{1, kRtpExtensionAudioLevel}, {2, kRtpExtensionVideoRotation}});
  webrtc::Random random(1234);
  LogCapture log;
  {
    RtpPacketToSend p(&map, kDefaultMode);
    ASSERT_NE(p.AllocatePayload(10), nullptr);
    const Bytes before(p.data(), p.data() + p.size());
    EXPECT_FALSE(p.SetExtension<AudioLevel>(true, uint8_t{5}));
    EXPECT_THAT(log.text, HasSubstr("Can't add new extension id 1 after payload was set."));
    EXPECT_EQ(Bytes(p.data(), p.data() + p.size()), before);
  }
  {
    RtpPacketToSend p(&map, kDefaultMode);
    ASSERT_TRUE(p.SetPadding(4, &random));
    EXPECT_FALSE(p.SetExtension<VideoOrientation>(90));
    EXPECT_THAT(log.text, HasSubstr("Can't add new extension id 2 after padding was set."));
  }
  {
    // A type without an id, and type 0, are not written.
    RtpPacketToSend p(&map, kDefaultMode);
    EXPECT_FALSE(p.SetExtension<TransportSequenceNumber>(uint16_t{1}));
    EXPECT_TRUE(p.AllocateExtension(kRtpExtensionNone, 1).empty());
    EXPECT_EQ(p.size(), 12u);
  }
}

// Picture id 1 + 8 and transport number 1 + 2 make 12 bytes, exactly three words, so nothing is
// padded.
TEST(RtpPacketTest, PictureIdAndTransportNumberFillThreeWords) {
  const RtpHeaderExtensionMap map = MapWith(
      {{7, kRtpExtensionPictureId}, {2, kRtpExtensionTransportSequenceNumber}});
  RtpPacketToSend p(&map, kDefaultMode);
  RtpPictureId id;
  id.picid = 0x1234;
  id.has_real_sn = 1;
  id.real_sn = 0xABCD;
  id.has_packet_index = 1;
  id.packet_index = 3;
  id.last_packet_index = 9;
  ASSERT_TRUE(p.SetExtension<PictureIdForFecH264>(id, kDefaultMode));
  ASSERT_TRUE(p.SetExtension<TransportSequenceNumber>(uint16_t{7}));
  EXPECT_THAT(Range(p, 12, 16), ElementsAre(0xBE, 0xDE, 0x00, 0x03));
  EXPECT_EQ(p.headers_size(), 28u);  // 12 + 4 + 12, nothing after the elements
  EXPECT_EQ(p.data()[16], 7 * 16 + 7);
  // picid, then a zero byte as neither tid nor refpicid_delta is set, then 0x84, whose two set
  // bits stand for has_real_sn and has_packet_index, then real_sn and the two index bytes.
  EXPECT_THAT(Range(p, 17, 25), ElementsAre(0x12, 0x34, 0x00, 0x84, 0xAB, 0xCD, 3, 9));
  EXPECT_THAT(Range(p, 25, 28), ElementsAre(2 * 16 + 1, 0x00, 0x07));
}

// The last padding byte holds the padding length, itself included, and the P bit (0x20) says that
// padding is there.
TEST(RtpPacketTest, PaddingBytes) {
  RtpPacketToSend p;
  webrtc::Random random(42);
  ASSERT_TRUE(p.SetPadding(1, &random));
  EXPECT_EQ(p.size(), 13u);
  EXPECT_EQ(p.data()[12], 0x01);
  EXPECT_EQ(p.data()[0] & 0x20, 0x20);
  // SetPadding replaces the earlier padding; 0 must also clear the P bit, or a receiver would take
  // the last byte for a length.
  ASSERT_TRUE(p.SetPadding(0, &random));
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(p.data()[0] & 0x20, 0);

  // The bytes are the low 8 bits of 29 x the stepped xorshift state.
  RtpPacketToSend q;
  webrtc::Random sender(0x123456789ull);
  ASSERT_NE(q.AllocatePayload(3), nullptr);
  ASSERT_TRUE(q.SetPadding(5, &sender));
  // The generator is stepped here independently, before each byte, so the seed itself is never
  // output. Four steps serve five padding bytes, as the last one is the count. They start at 15,
  // behind 12 header and 3 payload bytes.
  uint64_t state = 0x123456789ull;
  Bytes expected;
  for (int i = 0; i < 4; ++i) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    expected.push_back(static_cast<uint8_t>(29 * state));
  }
  expected.push_back(5);
  EXPECT_EQ(Range(q, 15, 20), expected);
}

// Capacity 40 leaves 28 bytes behind the fixed header, so 29 is the smallest size that must fail,
// for payload and padding alike.
TEST(RtpPacketTest, RefusalsLeaveThePacketAlone) {
  const RtpHeaderExtensionMap map = MapWith({{1, kRtpExtensionVideoTiming}});
  RtpPacketToSend p(&map, 40, kDefaultMode);
  LogCapture log;
  EXPECT_EQ(p.SetPayloadSize(29), nullptr);
  EXPECT_THAT(log.text, HasSubstr("Cannot set payload, not enough space in buffer."));
  EXPECT_FALSE(p.SetPadding(29, nullptr));
  EXPECT_THAT(log.text, HasSubstr("Cannot set padding size 29, only 28 bytes left in buffer."));
  EXPECT_EQ(p.size(), 12u);
  // 12 + 4 + 13 fits, the padded 12 + 4 + 16 = 32 too; a second one does not.
  const uint16_t deltas[4] = {1, 2, 3, 4};
  ASSERT_TRUE(p.SetExtension<VideoTimingExtension>(deltas));
  EXPECT_EQ(p.headers_size(), 32u);

  // One byte short: 28 - 12 leaves 16, while block header and element need 4 + 13.
  RtpPacketToSend small(&map, 28, kDefaultMode);
  EXPECT_FALSE(small.SetExtension<VideoTimingExtension>(deltas));
  EXPECT_THAT(log.text, HasSubstr("Extension cannot be registered: Not enough space left in buffer."));
  EXPECT_EQ(small.size(), 12u);
  EXPECT_EQ(small.capacity(), 28u);
}

TEST(RtpPacketTest, ExtensionWriters) {
  RtpHeaderExtensionMap map;
  // Id equals type here, so c.type serves both to find the element and to work out its prefix
  // byte.
  for (uint32_t type : {1, 2, 3, 4, 5, 6, 7, 8, 11}) map.RegisterByType(type, type);
  struct Case {
    const char* name;
    uint32_t type;
    std::function<bool(RtpPacketToSend*)> write;
    Bytes bytes;
  };
  // Four deltas fill 8 of the 12 timing bytes; the last two 16-bit slots stay zero.
  const uint16_t deltas[4] = {0x0102, 0x0304, 0x0506, 0x0708};
  // How the less obvious bytes come about: -1 is 24-bit two's complement; the audio level has its
  // flag in bit 7 above a 7-bit level; 270 degrees is three quarter turns; 100 and 1000 ms become
  // 10 and 100 units of 10 ms in 12 bits each, 0x00A and 0x064; a ranking level of 0x85 is cut to
  // 7 bits, 0x05, so that it can't set the flag.
  const Case cases[] = {
      {"toffset", 1, [](RtpPacketToSend* p) { return p->SetExtension<TransmissionOffset>(-1); },
       {0xFF, 0xFF, 0xFF}},
      {"audio level", 2,
       [](RtpPacketToSend* p) { return p->SetExtension<AudioLevel>(true, uint8_t{0x7F}); },
       {0xFF}},
      {"abs send time", 3,
       [](RtpPacketToSend* p) {
         return p->SetExtension<AbsoluteSendTime>(AbsoluteSendTime::MsTo24Bits(1000));
       },
       {0x04, 0x00, 0x00}},
      {"orientation 270", 4,
       [](RtpPacketToSend* p) { return p->SetExtension<VideoOrientation>(270); }, {0x03}},
      {"transport sn", 5,
       [](RtpPacketToSend* p) { return p->SetExtension<TransportSequenceNumber>(uint16_t{258}); },
       {0x01, 0x02}},
      {"playout delay", 6,
       [](RtpPacketToSend* p) { return p->SetExtension<PlayoutDelayLimits>(100, 1000); },
       {0x00, 0xA0, 0x64}},
      {"content type", 7,
       [](RtpPacketToSend* p) { return p->SetExtension<VideoContentTypeExtension>(uint8_t{1}); },
       {0x01}},
      {"timing", 8,
       [&deltas](RtpPacketToSend* p) { return p->SetExtension<VideoTimingExtension>(deltas); },
       {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}},
      {"ranking", 11,
       [](RtpPacketToSend* p) { return p->SetExtension<AudioRankingLevel>(false, uint8_t{0x85}); },
       {0x05}},
  };
  for (const Case& c : cases) {
    // A fresh packet for each case keeps the element first in the block, with its prefix byte at
    // offset 16.
    RtpPacketToSend p(&map, kDefaultMode);
    ASSERT_TRUE(c.write(&p)) << c.name;
    EXPECT_EQ(View(p.FindExtension(c.type)), c.bytes) << c.name;
    EXPECT_EQ(p.data()[16], c.type * 16 + c.bytes.size() - 1) << c.name;
  }
  RtpPacketToSend p(&map, kDefaultMode);
  ASSERT_TRUE(p.SetExtension<VideoTimingExtension>(deltas));
  // Slot 3 is bytes 6 and 7. The 12 bytes hold slots 0 to 5, so 6 is the first one out of range.
  EXPECT_TRUE(p.SetVideoTiming(0xFFFF, 3));
  EXPECT_FALSE(p.SetVideoTiming(1, 6));
  EXPECT_THAT(View(p.FindExtension(8)), ElementsAre(1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0, 0, 0, 0));
  // 40950 / 10 is 4095, the largest value that 12 bits can hold.
  EXPECT_TRUE(p.SetExtension<PlayoutDelayLimits>(40950, 0));
  EXPECT_THAT(View(p.FindExtension(6)), ElementsAre(0xFF, 0xF0, 0x00));
  // 50000 ms would be 5000 units, which is held to 4095, and -5 becomes 0.
  EXPECT_TRUE(p.SetExtension<PlayoutDelayLimits>(50000, -5));  // clamped, never spills
  EXPECT_THAT(View(p.FindExtension(6)), ElementsAre(0xFF, 0xF0, 0x00));
}

TEST(RtpPictureIdTest, DefaultsAndRoundTripInBothModes) {
  const RtpPictureId d;
  EXPECT_EQ(d.picid, 0xFFFF);
  EXPECT_EQ(d.tid, 255);
  EXPECT_EQ(d.refpicid_delta, 255);
  EXPECT_EQ(d.has_tid + d.has_refpicid_delta + d.has_real_sn + d.real_sn + d.aux_flag +
                d.key_frame + d.aux_code + d.non_stand_scc + d.non_stand_rcc +
                d.has_packet_index + d.packet_index + d.last_packet_index,
            0);

  RtpPictureId v;
  v.picid = 0x7ABC;
  v.has_tid = 1;
  v.tid = 2;
  v.has_refpicid_delta = 1;
  v.refpicid_delta = 9;
  v.has_real_sn = 1;
  v.real_sn = 0x1122;
  v.aux_flag = 1;
  v.key_frame = 1;
  v.aux_code = 3;
  v.non_stand_scc = 1;
  v.non_stand_rcc = 1;
  v.has_packet_index = 1;
  v.packet_index = 4;
  v.last_packet_index = 0;

  uint8_t long_form[8];
  ASSERT_TRUE(PictureIdForFecH264::Write(long_form, v, kDefaultMode));
  EXPECT_THAT(long_form, ElementsAre(0x7A, 0xBC, 0xE9, 0xFF, 0x11, 0x22, 4, 0));
  RtpPictureId back;
  ASSERT_TRUE(PictureIdForFecH264::Parse(long_form, kDefaultMode, &back));
  EXPECT_EQ(back, v);

  uint8_t short_form[6];
  ASSERT_TRUE(PictureIdForFecH264::Write(short_form, v, kOtherMode));
  // The short form isn't the long one cut off: the fourth byte is 0xFE instead of 0xFF, so a
  // picture id has to be read in the mode it was written in.
  EXPECT_THAT(short_form, ElementsAre(0x7A, 0xBC, 0xE9, 0xFE, 0x11, 0x22));
  // back still holds the long form's values before this call, so the comparison below also shows
  // that Parse resets the three packet index fields, for which six bytes have no room.
  ASSERT_TRUE(PictureIdForFecH264::Parse(short_form, kOtherMode, &back));
  RtpPictureId expected = v;
  expected.has_packet_index = 0;
  expected.packet_index = 0;
  expected.last_packet_index = 0;
  EXPECT_EQ(back, expected);

  // The wrong size for the mode is not parsed.
  EXPECT_FALSE(PictureIdForFecH264::Parse(short_form, kDefaultMode, &back));
  EXPECT_FALSE(PictureIdForFecH264::Parse(long_form, kOtherMode, &back));
  EXPECT_FALSE(PictureIdForFecH264::Write(short_form, v, kDefaultMode));
}

// GetPictureId goes by the mode passed to it, not by the one given to the packet's constructor, so
// writer and reader must agree.
TEST(RtpPictureIdTest, PacketReadsItsOwnPictureId) {
  const RtpHeaderExtensionMap map = MapWith({{4, kRtpExtensionPictureId}});
  RtpPictureId v;
  v.picid = 77;
  v.has_real_sn = 1;
  v.real_sn = 5;
  RtpPacketToSend other_mode(&map, kOtherMode);
  ASSERT_TRUE(other_mode.SetExtension<PictureIdForFecH264>(v, kOtherMode));
  RtpPictureId read;
  // A 6-byte picture id read in the default mode fails.
  EXPECT_FALSE(other_mode.GetPictureId(kDefaultMode, &read));
  ASSERT_TRUE(other_mode.GetPictureId(kOtherMode, &read));
  EXPECT_EQ(read.picid, 77);
  EXPECT_EQ(read.real_sn, 5);
  RtpPacketToSend none;
  EXPECT_FALSE(none.GetPictureId(kDefaultMode, &read));
}

// A copy shares the buffer until a setter writes to it; that write gives the copy its own bytes
// and leaves the original as it was.
TEST(RtpPacketTest, CopiesShareBytesUntilWritten) {
  const RtpHeaderExtensionMap map = MapWith({{1, kRtpExtensionTransportSequenceNumber}});
  RtpPacketToSend p(&map, kDefaultMode);
  p.SetSequenceNumber(1);
  ASSERT_TRUE(p.SetExtension<TransportSequenceNumber>(uint16_t{1}));
  uint8_t* payload = p.AllocatePayload(100);
  ASSERT_NE(payload, nullptr);
  std::memset(payload, 0x5A, 100);

  RtpPacketToSend copy = p;
  EXPECT_EQ(copy.data(), p.data());
  copy.SetSequenceNumber(2);
  ASSERT_TRUE(copy.SetExtension<TransportSequenceNumber>(uint16_t{2}));
  EXPECT_NE(copy.data(), p.data());
  EXPECT_EQ(p.SequenceNumber(), 1);
  EXPECT_THAT(View(p.FindExtension(kRtpExtensionTransportSequenceNumber)), ElementsAre(0, 1));
  EXPECT_THAT(View(copy.FindExtension(kRtpExtensionTransportSequenceNumber)), ElementsAre(0, 2));
  // The detached buffer keeps the full capacity instead of shrinking to the 120 bytes in use, so
  // the copy can still grow.
  EXPECT_EQ(copy.capacity(), 1500u);
  EXPECT_EQ(View(copy.payload()), View(p.payload()));

  RtpPacketToSend header_only;
  // Takes over the bytes up to the payload along with where the extensions lie, so FindExtension
  // works although header_only was built without a map.
  header_only.CopyHeaderFrom(p);
  EXPECT_EQ(header_only.size(), p.headers_size());
  EXPECT_EQ(Range(header_only, 0, 20), Range(p, 0, 20));
  EXPECT_TRUE(header_only.payload().empty());
  EXPECT_THAT(View(header_only.FindExtension(kRtpExtensionTransportSequenceNumber)),
              ElementsAre(0, 1));
}

}  // namespace
}  // namespace webrtc_qos
