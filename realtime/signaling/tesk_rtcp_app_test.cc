// The signaling codec: golden bytes of what the client builds, written by
// hand from the item tables, and decoding of packets built by hand the same
// way (repeated, missing and nested items; refusals; the receive paths).
#include "realtime/signaling/tesk_rtcp_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/signaling_test_util.h"

namespace mirel {
namespace vorn {
namespace {

using testing::Hex;
using testing::RecordingHandler;
using testing::ToHex;

// The packet as the codec builds it, with its SSRC (bytes 4-7, checked
// against the codec's) shown as 0a 0b 0c 0d.
std::string Build(TeskRtcpApp& codec, uint32_t type, uint32_t kind, uint16_t id, const RtcpAppParam* param,
                  uint8_t version = 2) {
  // Large enough for the packets built through this helper, the longest being the 228-byte PUB
  // request (length field 0x38 = 56, so 57 words of 4 bytes).
  uint8_t out[4096];
  RtcpAppOutMessage m;
  m.msg_id = id;
  // A value that must not turn up in the packet: the codec stamps its own SSRC, which the check on
  // bytes 4-7 below confirms.
  m.ssrc = 0x99999999;  // ignored
  m.type = type;
  m.kind = kind;
  m.param = param;
  const size_t n = codec.BuildMessage(m, out, sizeof out, version);
  // A build that returns 0 has no SSRC to read, so the check and the overwrite are skipped. The
  // real SSRC comes from the clock and changes between runs. Putting a fixed value in its place is
  // what lets the expected strings be constants.
  if (n >= 8) {
    EXPECT_EQ(ReadU32(out + 4), codec.GetSsrc());
    WriteU32(out + 4, 0x0a0b0c0d);
  }
  return ToHex(out, n);
}

// Makes an SDP header with known contents, the caller choosing the extension pairs. With {1, 5} it
// encodes to 29 bytes (0x1d): version 4, pairs 5, attributes 12, item 4 takes 4, and an item 6
// that is not set here but still goes out as 0 takes 4.
RtcpAppSdpHeader BuilderHeader(Bytes pairs) {
  RtcpAppSdpHeader h;
  h.valid = true;
  h.version = 1;
  h.rtp_ext = std::move(pairs);
  h.attributes.attr1 = {'2', '0'};
  h.item4 = {0x80};
  return h;
}

TEST(RtcpAppCodecTest, GoldenBytes) {
  TeskRtcpApp codec;
  // The CON name is 43 4F 4E 00; a header-only message needs no padding.
  EXPECT_EQ(Build(codec, kRtcpAppCon, kRtcpAppRequest, 0x64, nullptr),
            "80 cc 00 03 0a 0b 0c 0d 43 4f 4e 00 02 00 00 64");
  // A TLV message of 9 bytes is followed by FF FF FF ...
  RtcpAppCodeTextParam ok(200, "");
  // Adds up as 12 bytes of RTCP header, SSRC and name, then 4 of message header and 5 for the code
  // item, then 3 of padding: 24 bytes, or 6 words, so the length field holds 5. The empty text
  // leaves no item 2 behind.
  EXPECT_EQ(Build(codec, kRtcpAppStop, kRtcpAppFinalResponse, 0x64, &ok),
            "85 cc 00 05 0a 0b 0c 0d 53 54 4f 50 02 01 00 64 01 00 02 00 c8 ff ff ff");
  // ... and one of 12 bytes by nothing.
  RtcpAppNwrfParam nwrf;
  nwrf.item3 = "abcde";
  // The first byte is 0x80 plus the type, here 0x80 + 14 = 0x8e. The message is 4 header bytes
  // plus a 3-byte item head and 5 characters, which is already a multiple of 4.
  EXPECT_EQ(Build(codec, kRtcpAppNwrf, kRtcpAppRequest, 0x70, &nwrf),
            "8e cc 00 05 0a 0b 0c 0d 4e 57 52 46 02 00 00 70 03 00 05 61 62 63 64 65");
  // Empty bytes items (url, text) are absent.
  RtcpAppStopParam stop;
  // The integer code is written even though it is 0, as 01 00 02 00 00. Leaving out empty values
  // applies to the byte and text items, not to integers.
  EXPECT_EQ(Build(codec, kRtcpAppStop, kRtcpAppRequest, 0x64, &stop),
            "85 cc 00 05 0a 0b 0c 0d 53 54 4f 50 02 00 00 64 01 00 02 00 00 ff ff ff");
  // A type above 14 is named "UNKN" and has no request layout.
  EXPECT_EQ(Build(codec, 20, kRtcpAppRequest, 0x72, &stop), "94 cc 00 03 0a 0b 0c 0d 55 4e 4b 4e 02 00 00 72");
  // Types 12 and 13 get the same treatment as one above 14: the name UNKN and no items, although a
  // filled-in record is passed along.
  EXPECT_EQ(Build(codec, kRtcpAppUnknown, kRtcpAppRequest, 0x71, &stop),
            "8c cc 00 03 0a 0b 0c 0d 55 4e 4b 4e 02 00 00 71");
  EXPECT_EQ(Build(codec, kRtcpAppIpSwitch, kRtcpAppRequest, 0x71, &stop),
            "8d cc 00 03 0a 0b 0c 0d 55 4e 4b 4e 02 00 00 71");
  // Version 3: the reliable layer inserts its framing later.
  EXPECT_EQ(Build(codec, kRtcpAppCon, kRtcpAppRequest, 0x10, nullptr, 3),
            "80 cc 00 03 0a 0b 0c 0d 43 4f 4e 00 03 00 00 10");
}

// Fills one record for each request type and compares whole packets, so a change in item order,
// item number, width or nesting shows up as a byte difference. Nested lengths have to match as
// well: the audio track's items add up to 52 bytes (0x34), the video track's to 99 (0x63), and
// with their two 3-byte heads they give the 157 (0x9d) of the mini SDP item.
TEST(RtcpAppCodecTest, EveryRequestLayoutEncodes) {
  TeskRtcpApp codec;
  RtcpAppConParam con;
  con.text = "c";
  con.ext.cookie = "k";
  con.ext.item3 = 1;
  con.ext.sdp_header = BuilderHeader({1, 5});

  // Audio: codec 1 (AAC) writes its AAC config but not the opus config;
  // RED on writes the RED item. A track whose valid flag is 0 is left out.
  RtcpAppAudioTrack audio;
  audio.valid = true;
  audio.active = true;
  audio.pt = 99;
  audio.msid = "a";
  audio.ssrc = 0x11;
  // Codec 1, then the sample rate as four big-endian bytes (0x0000ac44 = 44100), then 2 channels.
  audio.codec_info = {1, 0, 0, 0xac, 0x44, 2};
  audio.abps = {0, 24, 0, 0, 0, 0};
  audio.aac_config = {0x12, 0x10};
  audio.opus_config = {0x40};
  // The top two bits of 0xd0 are the direction (3) and bit 0x10 is NACK. In the second byte, 0x40
  // is RED, which is why the RED item appears in the output. Bit 0x04 of the first byte, which
  // turns RTX on, is clear.
  audio.trans_config = {0xd0, 0x40};
  audio.red = {1, 127};
  audio.rtx = {1, 2, 3, 4, 5, 6};  // RTX off: not written
  RtcpAppAudioTrack skipped = audio;
  skipped.valid = false;
  // Video: codec 1 writes SPS and PPS but not VPS; RTX on; each correlative
  // msid is an item; msid info (7 bytes) and item 16 (5 bytes) written.
  RtcpAppVideoTrack video;
  video.valid = true;
  video.active = true;
  video.pt = 100;
  video.msid = "v";
  video.ssrc = 0x22;
  video.codec = 1;
  // 0xd4 adds bit 0x04 (RTX) to direction 3 and NACK, so the RTX item is written. Bit 0x01 (FEC)
  // is clear, which keeps the filled fec_alg out of the packet.
  video.trans_config = {0xd4, 0};
  // Payload type 101, the payload type 100 it repairs, then the RTX SSRC as four big-endian bytes.
  video.rtx = {101, 100, 0, 0, 0, 0x23};
  video.fec_alg = {2};  // FEC off: not written
  video.sps = {0x67, 1};
  video.pps = {0x68, 2};
  video.vps = {0x40};
  // An entry is a two-byte name length, the name, a byte holding priority in its high half and
  // type in its low half, then three 16-bit values starting with the maximum rate. The third entry
  // is empty and yields no item, so the packet holds two of item 13 (0x0d).
  video.correlative_msids = {{0, 1, 'x', 0x21, 0, 9, 0, 1, 0, 2}, {0, 1, 'y', 0x12, 0, 8, 0, 0, 0, 0}, {}};
  video.msid_info = {0x31, 0, 7, 0, 1, 0, 2};
  video.item16 = {1, 2, 3, 4, 5};
  video.ltr = 1;
  video.rcc = true;
  RtcpAppPubParam pub;
  pub.url = "u";
  pub.stream_mode = 1;
  pub.sdp.head = BuilderHeader({7, 7});  // not written: only the tracks are
  pub.sdp.audios = {audio, skipped};
  pub.sdp.videos = {video};
  pub.ext.item3 = 1;
  pub.ext.sdp_header = BuilderHeader({1, 5, 9, 6});

  // A video track without SSRC and payload type leaves both out.
  RtcpAppVideoTrack bare;
  bare.valid = true;
  bare.active = true;
  bare.msid = "v";
  bare.codec = 1;
  // The FEC and RED bits are both set here while the matching fields stay empty. The expected
  // bytes hold no FEC or RED item, so a set bit alone does not produce one.
  bare.trans_config = {0xd1, 0x40};
  RtcpAppSubParam sub;
  // Stream mode and the item numbered 24 (0x18) are not set on this record, yet both go out as 0.
  // The track labels follow the extension, one item 22 (0x16) per label.
  sub.url = "u";
  sub.sdp.videos = {bare};
  sub.ext.cookie = "ck";
  sub.track_labels = {"a", "v"};

  RtcpAppUpdateParam pubu;
  pubu.url = "u";
  // The pairs are raw bytes, and each becomes its own item 5 with the pair copied unchanged.
  pubu.msids = {{0, 'a'}, {2, 'v'}};
  RtcpAppUpdateParam subu;
  subu.url = "u";
  subu.msids = {{1, 'a'}};
  RtcpAppStopParam stop;
  stop.url = "u";
  stop.code = 3;
  stop.text = "t";
  RtcpAppCodeTextParam disc(1, "bye");
  RtcpAppHebtParam hebt;
  hebt.client_role = 2;
  // The same record serves MTUD and MTUE, and the type decides the layout: MTUD writes item 10
  // alone (1400 = 0x0578), while MTUE adds item 11.
  RtcpAppMtuParam mtu;
  mtu.item10 = 1400;
  mtu.item11 = 1;
  RtcpAppCtrlParam ctrl;
  ctrl.item3 = "c";
  ctrl.item18 = 7;
  ctrl.list = {"x", "y"};
  RtcpAppNotiParam noti;
  noti.notify_type = 2;
  noti.item20 = 1;
  // The body is carried as opaque bytes in item 21 (0x15), so the codec neither checks nor
  // reorders what is inside it.
  noti.body = {1, 0, 2, 0, 10};
  noti.item25 = 9;
  RtcpAppNwrfParam nwrf;
  nwrf.item3 = "abcde";

  struct Case {
    uint32_t type;
    uint16_t id;
    const RtcpAppParam* param;
    const char* hex;
  } cases[] = {
      {kRtcpAppCon, 0x64, &con,
       "80 cc 00 10 0a 0b 0c 0d 43 4f 4e 00 02 00 00 64 03 00 01 63 17 00 2b 01 00 01 6b 03 00 04 00 00 00 01 07 00 "
       "1d 01 00 01 01 02 00 02 01 05 03 00 09 01 00 02 32 30 02 00 01 00 04 00 01 80 06 00 01 00 ff ff"},
      {kRtcpAppPub, 0x65, &pub,
       "81 cc 00 38 0a 0b 0c 0d 50 55 42 00 02 00 00 65 03 00 01 75 04 00 9d 02 00 34 0e 00 01 01 01 00 01 63 02 00 "
       "01 61 03 00 04 00 00 00 11 04 00 06 01 00 00 ac 44 02 0c 00 06 00 18 00 00 00 00 05 00 02 12 10 07 00 02 d0 "
       "40 0b 00 02 01 7f 03 00 63 12 00 01 01 01 00 01 64 02 00 01 76 03 00 04 00 00 00 22 04 00 01 01 05 00 02 d4 "
       "00 07 00 06 65 64 00 00 00 23 08 00 02 67 01 09 00 02 68 02 0d 00 0a 00 01 78 21 00 09 00 01 00 02 0d 00 0a "
       "00 01 79 12 00 08 00 00 00 00 0e 00 07 31 00 07 00 01 00 02 10 00 05 01 02 03 04 05 0f 00 01 01 13 00 01 01 "
       "0c 00 01 01 17 00 29 03 00 04 00 00 00 01 07 00 1f 01 00 01 01 02 00 04 01 05 09 06 03 00 09 01 00 02 32 30 "
       "02 00 01 00 04 00 01 80 06 00 01 00"},
      {kRtcpAppSub, 0x66, &sub,
       "82 cc 00 12 0a 0b 0c 0d 53 55 42 00 02 00 00 66 03 00 01 75 04 00 1c 03 00 19 12 00 01 01 02 00 01 76 04 00 "
       "01 01 05 00 02 d1 40 0f 00 01 00 13 00 01 00 0c 00 01 00 18 00 01 00 17 00 05 01 00 02 63 6b 16 00 01 61 16 "
       "00 01 76 ff"},
      {kRtcpAppPubUpdate, 0x67, &pubu,
       "83 cc 00 07 0a 0b 0c 0d 50 55 42 55 02 00 00 67 03 00 01 75 05 00 02 00 61 05 00 02 02 76 ff ff"},
      {kRtcpAppSubUpdate, 0x68, &subu,
       "84 cc 00 06 0a 0b 0c 0d 53 55 42 55 02 00 00 68 03 00 01 75 05 00 02 01 61 ff ff ff"},
      {kRtcpAppStop, 0x69, &stop,
       "85 cc 00 07 0a 0b 0c 0d 53 54 4f 50 02 00 00 69 03 00 01 75 01 00 02 00 03 02 00 01 74 ff ff ff"},
      {kRtcpAppDisc, 0x6a, &disc,
       "86 cc 00 06 0a 0b 0c 0d 44 49 53 43 02 00 00 6a 01 00 02 00 01 02 00 03 62 79 65 ff"},
      {kRtcpAppHebt, 0x6b, &hebt, "87 cc 00 04 0a 0b 0c 0d 48 45 42 54 02 00 00 6b 28 00 01 02"},
      {kRtcpAppMtud, 0x6c, &mtu, "88 cc 00 05 0a 0b 0c 0d 4d 54 55 44 02 00 00 6c 0a 00 02 05 78 ff ff ff"},
      {kRtcpAppMtue, 0x6d, &mtu, "89 cc 00 06 0a 0b 0c 0d 4d 54 55 45 02 00 00 6d 0a 00 02 05 78 0b 00 01 01 ff ff ff"},
      {kRtcpAppCtrl, 0x6e, &ctrl,
       "8a cc 00 08 0a 0b 0c 0d 43 54 52 4c 02 00 00 6e 03 00 01 63 12 00 04 00 00 00 07 16 00 01 78 16 00 01 79 ff"},
      {kRtcpAppNoti, 0x6f, &noti,
       "8b cc 00 09 0a 0b 0c 0d 4e 4f 54 49 02 00 00 6f 13 00 01 02 14 00 01 01 15 00 05 01 00 02 00 0a 19 00 04 00 "
       "00 00 09 ff"},
      {kRtcpAppNwrf, 0x70, &nwrf, "8e cc 00 05 0a 0b 0c 0d 4e 57 52 46 02 00 00 70 03 00 05 61 62 63 64 65"},
  };
  for (const Case& c : cases) {
    // Puts the type name into a failure report, since the comparison below is shared by all the
    // rows.
    SCOPED_TRACE(RtcpAppTypeName(c.type));
    EXPECT_EQ(Build(codec, c.type, kRtcpAppRequest, c.id, c.param), c.hex);
  }
}

// The layout depends on type and kind together, and the record must also be of the class that
// layout expects. When no layout matches, the result is still a valid 16-byte packet holding the
// message header, not a failure, so a caller cannot detect a wrong record from the returned length
// being 0.
TEST(RtcpAppCodecTest, ResponsesAndRecordsOfTheWrongClassGiveTheirLayoutOrTheHeaderAlone) {
  TeskRtcpApp codec;
  RtcpAppCodeTextParam ok(200, "OK");
  // The client's final responses: STOP, DISC, CTRL and NOTI alike.
  EXPECT_EQ(Build(codec, kRtcpAppStop, kRtcpAppFinalResponse, 0x73, &ok),
            "85 cc 00 06 0a 0b 0c 0d 53 54 4f 50 02 01 00 73 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  EXPECT_EQ(Build(codec, kRtcpAppDisc, kRtcpAppFinalResponse, 0x73, &ok),
            "86 cc 00 06 0a 0b 0c 0d 44 49 53 43 02 01 00 73 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  EXPECT_EQ(Build(codec, kRtcpAppCtrl, kRtcpAppFinalResponse, 0x73, &ok),
            "8a cc 00 06 0a 0b 0c 0d 43 54 52 4c 02 01 00 73 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  EXPECT_EQ(Build(codec, kRtcpAppNoti, kRtcpAppFinalResponse, 0x73, &ok),
            "8b cc 00 06 0a 0b 0c 0d 4e 4f 54 49 02 01 00 73 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  // Other types have no final-response layout.
  EXPECT_EQ(Build(codec, kRtcpAppPub, kRtcpAppFinalResponse, 0x76, &ok),
            "81 cc 00 03 0a 0b 0c 0d 50 55 42 00 02 01 00 76");
  RtcpAppTempResponseParam temp;
  temp.text = "tr";
  // A temporary response carries its text in item 6, not in item 2 as a final response does.
  EXPECT_EQ(Build(codec, kRtcpAppPub, kRtcpAppTempResponse, 0x74, &temp),
            "81 cc 00 05 0a 0b 0c 0d 50 55 42 00 02 02 00 74 06 00 02 74 72 ff ff ff");
  // The acknowledgement (kind 3) consists of the message header alone, and the record passed with
  // it is not written.
  EXPECT_EQ(Build(codec, kRtcpAppPub, kRtcpAppFinalResponseAck, 0x75, &ok),
            "81 cc 00 03 0a 0b 0c 0d 50 55 42 00 02 03 00 75");
  // A record that is not of the type's class writes nothing.
  EXPECT_EQ(Build(codec, kRtcpAppPub, kRtcpAppRequest, 0x64, &ok), "81 cc 00 03 0a 0b 0c 0d 50 55 42 00 02 00 00 64");
  // The same record that fills a NOTI final response writes nothing for kind 2, because a
  // temporary response expects its own record class.
  EXPECT_EQ(Build(codec, kRtcpAppNoti, kRtcpAppTempResponse, 0x64, &ok),
            "8b cc 00 03 0a 0b 0c 0d 4e 4f 54 49 02 02 00 64");
}

TEST(RtcpAppCodecTest, BuildReturnsZeroAndCopiesNothingWhenThePacketCannotBeSent) {
  TeskRtcpApp codec;
  RtcpAppNwrfParam nwrf;
  nwrf.item3 = "abcde";
  RtcpAppOutMessage m;
  m.type = kRtcpAppNwrf;
  m.param = &nwrf;
  Bytes out(24, 0xAA);
  // The packet needs 12 + 12 = 24 bytes, so a capacity of 23 is one short. The 0xAA fill then
  // shows that not even a partial packet was copied.
  EXPECT_EQ(codec.BuildMessage(m, out.data(), 23, 2), 0u);
  EXPECT_EQ(out, Bytes(24, 0xAA));
  // An exact fit is accepted, and the refused build just before leaves nothing behind that upsets
  // this one.
  EXPECT_EQ(codec.BuildMessage(m, out.data(), 24, 2), 24u);

  // An item value over 65535 bytes cannot be carried: nothing is sent
  // rather than a cut value.
  nwrf.item3.assign(65536, 'x');
  // Room for 300000 bytes, so that the 65536-character item is turned down for its own length and
  // not for lack of space in the output.
  std::vector<uint8_t> big(300000);
  EXPECT_EQ(codec.BuildMessage(m, big.data(), big.size(), 2), 0u);
  // Nor a message too long for an APP packet's length field.
  RtcpAppCtrlParam ctrl;
  // Five items of 3 + 60000 bytes come to 300015, while the 16-bit length field, counting words
  // minus one, can describe at most 65536 x 4 = 262144 bytes.
  ctrl.list.assign(5, std::string(60000, 'y'));
  m.type = kRtcpAppCtrl;
  m.param = &ctrl;
  EXPECT_EQ(codec.BuildMessage(m, big.data(), big.size(), 2), 0u);
  ctrl.list.resize(4);
  // Four items come to 240012 bytes, which fits below that limit. It also shows that the writer's
  // reused buffers recover after a refused packet.
  EXPECT_GT(codec.BuildMessage(m, big.data(), big.size(), 2), 240000u);
}

TEST(RtcpAppCodecTest, SetMessageIdRewritesBytes14And15OfPacketsOf16BytesOrMore) {
  TeskRtcpApp codec;
  Bytes p = Hex("80 cc 00 03 0a 0b 0c 0d 43 4f 4e 00 02 00 00 64");
  // The array really holds 16 bytes, but the stated length is 15, and the stated length decides:
  // the id stays 00 64.
  codec.SetMessageId(p.data(), 15, 0x1234);
  EXPECT_EQ(ToHex(p), "80 cc 00 03 0a 0b 0c 0d 43 4f 4e 00 02 00 00 64");
  // The id is stored high byte first, so 0x1234 becomes 12 34. Only those two bytes differ from
  // the packet above.
  codec.SetMessageId(p.data(), 16, 0x1234);
  EXPECT_EQ(ToHex(p), "80 cc 00 03 0a 0b 0c 0d 43 4f 4e 00 02 00 12 34");
}

// Pins the seed formula and where the seed comes from. The expected numbers are constants, so any
// change to the shifts, the multiplier or the scaling will fail here.
TEST(RtcpAppCodecTest, SsrcComesFromTheClockThroughXorshiftStar) {
  // Values of the formula worked out apart from the code.
  EXPECT_EQ(RtcpAppSsrcFromSeed(0), 1u);
  EXPECT_EQ(RtcpAppSsrcFromSeed(1), 2305613085u);
  EXPECT_EQ(RtcpAppSsrcFromSeed(1000000000), 3794967104u);
  EXPECT_EQ(RtcpAppSsrcFromSeed(0x123456789abcdef0ull), 3320726329u);
  // The fake clock has to be in place before the codecs are constructed, because the SSRC is a
  // const member fixed in the constructor.
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(5000000);
  TeskRtcpApp a;
  TeskRtcpApp b;
  // The seed is the clock in nanoseconds: 5000000 ms x 1000000 = 5000000000000.
  EXPECT_EQ(a.GetSsrc(), RtcpAppSsrcFromSeed(5000000000000ull));
  // Two codecs built at the same clock reading share an SSRC. The value depends on time alone, so
  // it does not tell apart instances created at the same instant.
  EXPECT_EQ(a.GetSsrc(), b.GetSsrc());
  EXPECT_EQ(a.GetAttribute(), 0u);
}

// Feeds one packet after another through a single codec and handler. The lambda clears the
// recorded calls first and expects exactly one new call, so the checks after each packet look at
// that packet's record and not at an earlier one.
TEST(RtcpAppCodecTest, ReadersDecodeHandBuiltPackets) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  auto receive = [&](const char* hex) {
    const Bytes b = Hex(hex);
    h.calls.clear();
    EXPECT_TRUE(codec.ReceiveData(b.data(), b.size())) << hex;
    EXPECT_EQ(h.calls.size(), 1u) << hex;
  };

  // CON: code, text, trace id, response extension with its SDP header.
  receive("80 cc 00 0f 52 54 54 53 43 4f 4e 00 02 01 00 10 01 00 02 00 c8 02 00 02 4f 4b 06 00 02 74 31 17 00 1e "
          "01 00 02 63 6b 04 00 01 01 06 00 01 02 05 00 02 00 07 07 00 09 01 00 01 01 02 00 02 01 03");
  ASSERT_NE(h.Last<RtcpAppConResponse>(), nullptr);
  {
    const auto& c = h.calls.back();
    EXPECT_EQ(c.what, "final");
    EXPECT_EQ(c.msg_id, 0x10);
    // Taken from bytes 4-7 of the received packet. It is the sender's SSRC, not the codec's own.
    EXPECT_EQ(c.ssrc, 0x52545453u);
    const auto& r = *h.Last<RtcpAppConResponse>();
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.text, "OK");
    EXPECT_EQ(r.trace_id, "t1");
    EXPECT_EQ(r.ext.cookie, "ck");
    EXPECT_EQ(r.ext.item4, Bytes({1}));
    EXPECT_EQ(r.ext.item6, Bytes({2}));
    // Item 5 comes after item 6 in this packet and is still found, since items are looked up by
    // number and not by position.
    EXPECT_EQ(r.ext.item5, 7);
    EXPECT_TRUE(r.ext.sdp_header.valid);
    EXPECT_EQ(r.ext.sdp_header.rtp_ext, Bytes({1, 3}));
  }

  // PUB: a mini SDP with its header, two audio tracks (the second with
  // most items missing), a video track of codec 2 (its VPS read) with two
  // correlative msids; items 14 (read) and 15 (not read for PUB).
  receive("81 cc 00 43 52 54 54 53 50 55 42 00 02 01 00 11 04 00 cd 01 00 0b 01 00 01 01 02 00 04 01 03 05 04 02 00 "
          "34 0e 00 01 01 01 00 01 6f 02 00 02 61 31 03 00 04 00 00 01 01 04 00 06 02 00 00 bb 80 02 0c 00 06 07 a1 "
          "00 00 00 00 06 00 01 50 07 00 02 d0 40 0b 00 02 01 7f 02 00 09 0e 00 01 00 02 00 02 61 32 03 00 79 12 00 "
          "01 01 01 00 01 64 02 00 02 76 31 03 00 04 00 00 02 02 04 00 01 02 05 00 02 d5 40 06 00 01 02 0b 00 0a 02 "
          "65 00 00 02 02 00 00 02 02 07 00 06 66 64 00 00 02 03 0c 00 02 01 62 08 00 02 42 01 09 00 02 44 02 0a 00 "
          "02 40 03 0d 00 0b 00 02 63 31 21 00 09 00 01 00 02 0d 00 0b 00 02 63 32 12 00 08 00 00 00 00 0e 00 07 31 "
          "07 a1 00 01 00 02 0f 00 01 01 13 00 01 01 01 00 02 00 c8 02 00 02 4f 4b 06 00 02 74 32 0e 00 02 73 31 0f "
          "00 02 6e 6f 17 00 11 01 00 02 63 32 07 00 09 01 00 01 01 02 00 02 09 09 ff ff ff");
  {
    const auto* r = h.Last<RtcpAppStreamResponse>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->trace_id, "t2");
    EXPECT_EQ(r->stream_id, "s1");
    EXPECT_EQ(r->ext.cookie, "c2");
    EXPECT_EQ(r->sdp.head.version, 1);
    EXPECT_EQ(r->sdp.head.rtp_ext, Bytes({1, 3, 5, 4}));
    // The packet has two SDP headers: {1, 3, 5, 4} in the mini SDP and {9, 9} in the response
    // extension. The one in the mini SDP wins.
    EXPECT_EQ(r->GrantedRtpExtensions(), Bytes({1, 3, 5, 4}));
    ASSERT_EQ(r->sdp.audios.size(), 2u);
    const RtcpAppAudioTrack& a1 = r->sdp.audios[0];
    EXPECT_TRUE(a1.valid && a1.active);
    EXPECT_EQ(a1.pt, 111);
    EXPECT_EQ(a1.msid, "a1");
    EXPECT_EQ(a1.ssrc, 0x101u);
    EXPECT_EQ(ParseCodecInfo(a1.codec_info).sample_rate, 48000u);
    // The first two bytes of the item are the maximum rate: 0x07a1 = 1953.
    EXPECT_EQ(ParseAbps(a1.abps).max_rate, 1953);
    EXPECT_EQ(a1.opus_config, Bytes({0x50}));
    EXPECT_TRUE(ParseTransConfig(a1.trans_config).red);
    EXPECT_EQ(ParseRed(a1.red).pt, 127);
    const RtcpAppAudioTrack& a2 = r->sdp.audios[1];
    // Having been present in the packet is enough to make a track valid. Its active flag was sent
    // as 0, and items that were not sent keep their defaults, so code using a track must allow for
    // payload type 0 and empty byte fields.
    EXPECT_TRUE(a2.valid);
    EXPECT_FALSE(a2.active);
    EXPECT_EQ(a2.msid, "a2");
    EXPECT_EQ(a2.pt, 0);
    EXPECT_TRUE(a2.codec_info.empty() && a2.trans_config.empty());
    ASSERT_EQ(r->sdp.videos.size(), 1u);
    const RtcpAppVideoTrack& v = r->sdp.videos[0];
    EXPECT_EQ(v.codec, 2);
    EXPECT_EQ(v.ssrc, 0x202u);
    // Decodes d5 40: the top two bits give direction 3, 0x10 is NACK, 0x04 is RTX, 0x01 is FEC,
    // and 0x40 in the second byte is RED.
    const RtcpAppTransConfig tc = ParseTransConfig(v.trans_config);
    EXPECT_EQ(tc.direction, 3);
    EXPECT_TRUE(tc.nack && tc.rtx && tc.fec && tc.red);
    EXPECT_EQ(v.fec_alg, Bytes({2}));
    // The ten bytes are a type, a payload type (0x65 = 101) and two 32-bit SSRCs, both 0x202 here.
    EXPECT_EQ(ParseFecTransport(v.fec_trans).pt, 101);
    EXPECT_EQ(ParseFecTransport(v.fec_trans).fec_ssrc, 0x202u);
    EXPECT_EQ(ParseRtx(v.rtx).ssrc, 0x203u);
    EXPECT_EQ(ParseRed(v.red).pt, 98);
    EXPECT_EQ(v.sps, Bytes({0x42, 1}));
    EXPECT_EQ(v.pps, Bytes({0x44, 2}));
    EXPECT_EQ(v.vps, Bytes({0x40, 3}));
    ASSERT_EQ(v.correlative_msids.size(), 2u);
    EXPECT_EQ(ParseCorrelativeMsid(v.correlative_msids[0]).msid, "c1");
    EXPECT_EQ(ParseCorrelativeMsid(v.correlative_msids[0]).rates.max_rate, 9);
    // The packed byte is 0x12, so priority 1 is its high half. The first entry has 0x21, which is
    // priority 2.
    EXPECT_EQ(ParseCorrelativeMsid(v.correlative_msids[1]).rates.priority, 1);
    EXPECT_EQ(ParseMsidInfo(v.msid_info).max_rate, 1953);
    EXPECT_EQ(ParseMsidInfo(v.msid_info).priority, 3);
    EXPECT_EQ(v.ltr, 1);
    EXPECT_TRUE(v.rcc);
  }

  // SUB: item 15 is the stream id; no mini SDP and no extension.
  receive("82 cc 00 0a 52 54 54 53 53 55 42 00 02 01 00 12 01 00 02 01 94 02 00 02 6e 66 06 00 02 74 33 0e 00 02 6e "
          "6f 0f 00 02 73 32 ff ff ff");
  {
    const auto* r = h.Last<RtcpAppStreamResponse>();
    ASSERT_NE(r, nullptr);
    // PUB and SUB responses share one record class, so the handler has to look at the message type
    // to tell them apart.
    EXPECT_EQ(h.calls.back().type, kRtcpAppSub);
    EXPECT_EQ(r->code, 404);
    EXPECT_EQ(r->stream_id, "s2");
    EXPECT_TRUE(r->sdp.audios.empty() && r->sdp.videos.empty());
    EXPECT_FALSE(r->sdp.head.valid);
    // With neither a mini SDP nor an extension in the packet, the lookup falls through to an empty
    // list.
    EXPECT_TRUE(r->GrantedRtpExtensions().empty());
  }

  // PUBU: empty list entries are not kept; the mini SDP after the list.
  receive("83 cc 00 0e 52 54 54 53 50 55 42 55 02 01 00 13 01 00 02 00 c8 02 00 02 4f 4b 16 00 01 61 16 00 00 16 00 "
          "01 62 04 00 13 03 00 10 12 00 01 01 01 00 01 64 02 00 01 76 04 00 01 03 ff");
  {
    const auto* r = h.Last<RtcpAppUpdateResponse>();
    ASSERT_NE(r, nullptr);
    // The middle item has length 0 and is skipped, so positions in the list can differ from
    // positions in the packet.
    EXPECT_EQ(r->list, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(r->sdp.videos.size(), 1u);
    EXPECT_EQ(r->sdp.videos[0].codec, 3);
  }
  receive("84 cc 00 05 52 54 54 53 53 55 42 55 02 01 00 14 01 00 02 01 99 ff ff ff");
  EXPECT_EQ(h.Last<RtcpAppUpdateResponse>()->code, 409);

  // STOP in both directions.
  receive("85 cc 00 06 52 54 54 53 53 54 4f 50 02 01 00 15 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  // STOP uses a different record class for each direction: code and text for a final response, and
  // a record with a url as well for a request. A handler must check the kind before it casts the
  // record.
  EXPECT_EQ(h.calls.back().what, "final");
  EXPECT_EQ(h.Last<RtcpAppCodeTextParam>()->text, "OK");
  receive("85 cc 00 07 52 54 54 53 53 54 4f 50 02 00 00 16 03 00 01 75 01 00 02 00 05 02 00 03 77 68 79 ff");
  EXPECT_EQ(h.calls.back().what, "request");
  EXPECT_EQ(h.Last<RtcpAppStopParam>()->url, "u");
  EXPECT_EQ(h.Last<RtcpAppStopParam>()->code, 5);
  EXPECT_EQ(h.Last<RtcpAppStopParam>()->text, "why");

  // DISC in both directions.
  receive("86 cc 00 06 52 54 54 53 44 49 53 43 02 00 00 17 01 00 02 00 01 02 00 01 78 ff ff ff");
  // DISC has one record class for both directions, so only the callback that was invoked tells a
  // request from a response.
  EXPECT_EQ(h.calls.back().what, "request");
  EXPECT_EQ(h.Last<RtcpAppCodeTextParam>()->code, 1);
  EXPECT_EQ(h.Last<RtcpAppCodeTextParam>()->text, "x");
  receive("86 cc 00 05 52 54 54 53 44 49 53 43 02 01 00 18 01 00 02 00 c8 ff ff ff");
  EXPECT_EQ(h.calls.back().what, "final");
  EXPECT_EQ(h.Last<RtcpAppCodeTextParam>()->text, "");

  receive("87 cc 00 06 52 54 54 53 48 45 42 54 02 01 00 19 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  EXPECT_EQ(h.Last<RtcpAppCodeTextParam>()->code, 200);
  receive("88 cc 00 05 52 54 54 53 4d 54 55 44 02 01 00 1a 01 00 02 00 c8 ff ff ff");
  EXPECT_EQ(h.Last<RtcpAppCodeTextParam>()->code, 200);

  // CTRL request with a repeated list item.
  receive("8a cc 00 08 52 54 54 53 43 54 52 4c 02 00 00 1b 03 00 01 63 12 00 04 00 00 00 05 16 00 01 70 16 00 01 71 ff");
  EXPECT_EQ(h.Last<RtcpAppCtrlParam>()->item3, "c");
  EXPECT_EQ(h.Last<RtcpAppCtrlParam>()->item18, 5u);
  EXPECT_EQ(h.Last<RtcpAppCtrlParam>()->list, (std::vector<std::string>{"p", "q"}));

  // NOTI in both directions.
  receive("8b cc 00 06 52 54 54 53 4e 4f 54 49 02 01 00 1c 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  EXPECT_EQ(h.calls.back().what, "final");
  receive("8b cc 00 09 52 54 54 53 4e 4f 54 49 02 00 00 1d 13 00 01 07 14 00 01 01 15 00 04 01 00 01 03 19 00 04 00 "
          "00 00 04 ff ff");
  EXPECT_EQ(h.calls.back().what, "request");
  EXPECT_EQ(h.Last<RtcpAppNotiParam>()->notify_type, 7);
  EXPECT_EQ(h.Last<RtcpAppNotiParam>()->item20, 1);
  EXPECT_EQ(h.Last<RtcpAppNotiParam>()->body, Bytes({1, 0, 1, 3}));

  // NWRF: code and response extension.
  receive("8e cc 00 07 52 54 54 53 4e 57 52 46 02 01 00 1e 01 00 02 01 2e 17 00 05 05 00 02 1f 40 ff ff ff");
  EXPECT_EQ(h.Last<RtcpAppNwrfResponse>()->code, 302);
  // The extension is 5 bytes long and holds just item 5, 0x1f40 = 8000.
  EXPECT_EQ(h.Last<RtcpAppNwrfResponse>()->ext.item5, 8000);
}

// These packets are well formed as RTCP, but no reader exists for their pair of type and kind.
// ReceiveData returns false and the handler is not called, so the caller can tell them from a
// message that was taken.
TEST(RtcpAppCodecTest, KindsAndTypesWithoutAReaderAreDropped) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  const char* dropped[] = {
      "8a cc 00 05 52 54 54 53 43 54 52 4c 02 01 00 20 01 00 02 00 c8 ff ff ff",  // CTRL final
      "81 cc 00 04 52 54 54 53 50 55 42 00 02 00 00 21 03 00 01 75",              // PUB request from the server
      "85 cc 00 03 52 54 54 53 53 54 4f 50 02 03 00 22",                          // kind 3
      "89 cc 00 05 52 54 54 53 4d 54 55 45 02 01 00 23 01 00 02 00 c8 ff ff ff",  // MTUE
      "8c cc 00 05 52 54 54 53 55 4e 4b 4e 02 01 00 24 01 00 02 00 c8 ff ff ff",  // 12
      "94 cc 00 05 52 54 54 53 55 4e 4b 4e 02 01 00 25 01 00 02 00 c8 ff ff ff",  // above 14
      "87 cc 00 04 52 54 54 53 48 45 42 54 02 00 00 26 28 00 01 01",              // HEBT request
  };
  for (const char* hex : dropped) {
    const Bytes b = Hex(hex);
    EXPECT_FALSE(codec.ReceiveData(b.data(), b.size())) << hex;
  }
  EXPECT_TRUE(h.calls.empty());
}

// The temporary kind is decoded without regard to the type, so even type 20, which has no name of
// its own, gets through. The type is passed on unchanged, and a missing item 6 gives an empty
// text.
TEST(RtcpAppCodecTest, TemporaryResponsesOfAnyTypeReachOnTempResponseWithItem6) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  const struct {
    const char* hex;
    uint32_t type;
    const char* text;
  } cases[] = {
      {"94 cc 00 05 52 54 54 53 55 4e 4b 4e 02 02 00 27 06 00 02 74 74 ff ff ff", 20, "tt"},
      {"85 cc 00 05 52 54 54 53 53 54 4f 50 02 02 00 28 06 00 02 74 73 ff ff ff", kRtcpAppStop, "ts"},
      {"81 cc 00 03 52 54 54 53 50 55 42 00 02 02 00 29", kRtcpAppPub, ""},
  };
  for (const auto& c : cases) {
    const Bytes b = Hex(c.hex);
    ASSERT_TRUE(codec.ReceiveData(b.data(), b.size())) << c.hex;
    // The calls are not cleared between rows, so back() is the call made by the packet just
    // received. The ASSERT on ReceiveData stops the test before back() could be used on an empty
    // list.
    ASSERT_EQ(h.calls.back().what, "temp");
    EXPECT_EQ(h.calls.back().type, c.type);
    EXPECT_EQ(h.Last<RtcpAppTempResponseParam>()->text, c.text);
  }
}

TEST(RtcpAppCodecTest, ApplicationDataShorterThanFourBytesDecodesWithTheDefaultHeader) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  // Twelve bytes: header, SSRC and name, with no application data at all. The default message
  // header has kind 0, so a bare STOP packet arrives as a request whose fields are at their
  // defaults.
  const Bytes b = Hex("85 cc 00 02 52 54 54 53 53 54 4f 50");
  ASSERT_TRUE(codec.ReceiveData(b.data(), b.size()));
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].what, "request");
  EXPECT_EQ(h.calls[0].version, 2);
  EXPECT_EQ(h.calls[0].kind, 0u);
  EXPECT_EQ(h.calls[0].msg_id, 0);
  EXPECT_EQ(h.Last<RtcpAppStopParam>()->url, "");
}

// The nonce of the notice is the four bytes at offset 8, where other packets carry their name.
// Below 12 bytes the notice is still taken, with an empty nonce and without its length being
// checked: the 10-byte row claims 12. From 12 bytes on, the ordinary packet checks apply, as the
// last two rows show.
TEST(RtcpAppCodecTest, IpSwitchNotice) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  const struct {
    const char* hex;
    bool taken;
    const char* nonce;  // null: no call
  } cases[] = {
      {"8d", true, ""},
      {"8d cc 00 01 52 54 54 53", true, ""},
      {"8d cc 00 02 52 54 54 53 6e 30", true, ""},  // 10 bytes
      {"8d cc 00 02 52 54 54 53 6e 30 6e 63", true, "n0nc"},
      {"8d cc 00 03 52 54 54 53 6e 30 6e 63", false, nullptr},  // length past the buffer
      {"ad cc 00 02 52 54 54 53 6e 30 6e 00", false, nullptr},  // padding count 0
  };
  for (const auto& c : cases) {
    h.calls.clear();
    const Bytes b = Hex(c.hex);
    EXPECT_EQ(codec.ReceiveData(b.data(), b.size()), c.taken) << c.hex;
    // A null nonce expects no callback, while an empty one expects a callback with an empty
    // string. The two must not be merged.
    if (c.nonce) {
      ASSERT_EQ(h.calls.size(), 1u) << c.hex;
      EXPECT_EQ(h.calls[0].what, "mobility");
      EXPECT_EQ(h.calls[0].nonce, c.nonce);
    } else {
      EXPECT_TRUE(h.calls.empty()) << c.hex;
    }
  }
}

TEST(RtcpAppCodecTest, BrokenAppPacketsAreRefused) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  const char* refused[] = {
      "",
      "85 cc 00",
      "45 cc 00 02 52 54 54 53 53 54 4f 50",              // version 1
      "a5 cc 00 03 52 54 54 53 53 54 4f 50 00 00 00 00",  // padding flag, count 0
      "a5 cc 00 03 52 54 54 53 53 54 4f 50 00 00 00 0d",  // count larger than the payload
      "a5 cc 00 03 52 54 54 53 53 54 4f 50 00 00 00 01",  // payload not a multiple of 4
      "85 cc 00 04 52 54 54 53 53 54 4f 50 02 00 00 01",  // length field past the buffer
      "85 cc 00 01 52 54 54 53",                          // fewer than 8 bytes after the header
  };
  for (const char* hex : refused) {
    const Bytes b = Hex(hex);
    // An empty buffer is passed as an explicit null pointer with length 0, so refusal must come
    // without touching the data.
    EXPECT_FALSE(codec.ReceiveData(b.empty() ? nullptr : b.data(), b.size())) << hex;
  }
  EXPECT_TRUE(h.calls.empty());
  // Padding of 4 bytes with a count of 4 is fine; what follows the packet's
  // own length is not read.
  const Bytes padded = Hex("a5 cc 00 03 52 54 54 53 53 54 4f 50 00 00 00 04 99 99 99");
  EXPECT_TRUE(codec.ReceiveData(padded.data(), padded.size()));
  ASSERT_EQ(h.calls.size(), 1u);
  // Had the padding been read as a message header, 00 00 00 04 would have given id 4. The 0 shows
  // that the default header was used.
  EXPECT_EQ(h.calls[0].msg_id, 0);
}

TEST(RtcpAppCodecTest, WithoutAHandlerAMessageIsTakenAndDropped) {
  TeskRtcpApp codec;
  RecordingHandler h;
  codec.RegisterHandler(&h);
  codec.UnregisterHandler();
  const Bytes b = Hex("85 cc 00 06 52 54 54 53 53 54 4f 50 02 01 00 15 01 00 02 00 c8 02 00 02 4f 4b ff ff");
  // True means the packet was decoded, not that someone received it. The caller gets the same
  // answer with or without a handler.
  EXPECT_TRUE(codec.ReceiveData(b.data(), b.size()));
  EXPECT_TRUE(h.calls.empty());
}

// Answers every request from inside its callback and holds the callback
// until another thread has tried to unregister it.
class ReplyingHandler : public RecordingHandler {
 public:
  explicit ReplyingHandler(TeskRtcpApp* codec) : codec_(codec) {}
  // Runs while ReceiveData holds the handler lock. It builds a reply on this thread, which works
  // because the writer has its own mutex, then starts a second thread whose UnregisterHandler must
  // block until this callback has returned.
  void OnRequest(const RtcpAppMessage& m) override {
    RecordingHandler::OnRequest(m);
    // Set before the thread starts, so that a true value read over there can only mean the
    // callback is still running.
    in_callback = true;
    RtcpAppCodeTextParam ok(200, "");
    RtcpAppOutMessage reply;
    reply.msg_id = m.msg_id;
    reply.type = m.type;
    reply.kind = kRtcpAppFinalResponse;
    // Points at a local record, which is enough because the packet is finished before BuildMessage
    // returns.
    reply.param = &ok;
    reply_size = codec_->BuildMessage(reply, reply_packet, sizeof reply_packet, 2);
    other = std::thread([this] {
      // Announced before the call that is going to block. If it came afterwards, the wait for
      // other_started in the callback would never end.
      other_started = true;
      codec_->UnregisterHandler();
      // Sampled once UnregisterHandler has returned. It reads true only if the lock let this
      // thread through while the callback was still running.
      unregistered_inside_callback = in_callback.load();
      other_done = true;
    });
    while (!other_started) std::this_thread::yield();
    // The other thread must wait for us: with a working lock it cannot
    // finish however many turns it gets here.
    for (int i = 0; i < 200 && !other_done; ++i) std::this_thread::yield();
    // Cleared before the callback returns, hence before the handler lock is released. The waiting
    // thread therefore sees false once it gets the lock.
    in_callback = false;
  }

  // These flags are atomic because the callback and the second thread use them at the same time,
  // with no common lock.
  std::atomic<bool> in_callback{false};
  std::atomic<bool> other_started{false};
  std::atomic<bool> other_done{false};
  std::atomic<bool> unregistered_inside_callback{false};
  // Must be joined before this object is destroyed, since destroying a joinable std::thread ends
  // the process. The test does so after ReceiveData returns.
  std::thread other;
  uint8_t reply_packet[64];
  size_t reply_size = 0;

 private:
  // Not owned. The codec has to outlive both the callback and the second thread, as both call into
  // it.
  TeskRtcpApp* codec_;
};

TEST(RtcpAppCodecTest, AHandlerBuildsItsReplyInsideTheCallbackWhileTheLockKeepsOthersOut) {
  TeskRtcpApp codec;
  ReplyingHandler h(&codec);
  codec.RegisterHandler(&h);
  const Bytes b = Hex("85 cc 00 07 52 54 54 53 53 54 4f 50 02 00 00 16 03 00 01 75 01 00 02 00 05 02 00 03 77 68 79 ff");
  ASSERT_TRUE(codec.ReceiveData(b.data(), b.size()));
  // Joining is possible only here, outside the callback: inside it, this thread would hold the
  // lock that the other one is waiting for, and neither could go on.
  h.other.join();
  EXPECT_FALSE(h.unregistered_inside_callback);
  ASSERT_EQ(h.reply_size, 24u);
  // Starts at byte 8 to skip the SSRC. The reply repeats the request's id 0x16, which is how the
  // other side matches the two.
  EXPECT_EQ(ToHex(h.reply_packet + 8, 16), "53 54 4f 50 02 01 00 16 01 00 02 00 c8 ff ff ff");
  // Unregistered now: nothing more reaches the handler.
  EXPECT_TRUE(codec.ReceiveData(b.data(), b.size()));
  // Still the one call from the first packet, although the second packet was accepted.
  EXPECT_EQ(h.calls.size(), 1u);
}

TEST(TlvTest, WalkRulesOfTheReader) {
  // u8 1 = 7; u16 2 = 0x0102; bytes 3 "ab"; bytes 3 "cd"; bytes 3 with a
  // length past the end.
  const Bytes b = Hex("01 00 01 07 02 00 02 01 02 03 00 02 61 62 03 00 02 63 64 03 00 09 65");
  // This constructor expects items from the first byte. A buffer that starts with a message header
  // goes through ForMessage instead.
  TLVReader r(b.data(), b.size());
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  // A marker value, to show further down that a failed read leaves the output alone.
  uint32_t u32 = 0xdead;
  EXPECT_TRUE(r.GetU8(1, &u8));
  EXPECT_EQ(u8, 7);
  EXPECT_TRUE(r.GetU16(2, &u16));
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(r.GetText(3, 0), "ab");
  EXPECT_EQ(r.GetText(3, 1), "cd");
  EXPECT_EQ(r.GetText(3, 2), "");  // its value runs past the end
  // Count and Items differ on purpose here: Count includes the last item, whose length of 9
  // exceeds the one byte left, while Items returns just the two complete values. A loop bounded by
  // Count must therefore cope with an empty result.
  EXPECT_EQ(r.Count(3), 3u);
  EXPECT_EQ(r.Items(3).size(), 2u);
  EXPECT_FALSE(r.GetU32(9, &u32));
  EXPECT_EQ(u32, 0xdeadu);  // untouched when absent
  // An integer reads its width from the value start, inside the span.
  EXPECT_TRUE(r.GetU32(1, &u32));
  // The value of item 1 is the single byte 07. Four bytes are read from there, so the next item's
  // head 02 00 02 fills the rest.
  EXPECT_EQ(u32, 0x07020002u);
  Bytes out = {9};
  EXPECT_FALSE(r.GetBytes(4, &out));
  // The earlier contents are kept, so callers can set a default before reading an optional item.
  EXPECT_EQ(out, Bytes({9}));

  // 0xFF padding after the last item is no item.
  const Bytes padded = Hex("01 00 01 07 ff ff ff");
  TLVReader p(padded.data(), padded.size());
  EXPECT_EQ(p.Count(1), 1u);
  EXPECT_TRUE(p.Items(0xFF).empty());

  // A message reader takes the header; fewer than 4 bytes keep the default.
  const Bytes msg = Hex("03 21 12 34 01 00 01 05");
  // The second header byte is split in half: 0x21 gives flags 2 from the high half and kind 1 from
  // the low half. Item reading then starts after the four header bytes.
  TLVReader m = TLVReader::ForMessage(msg.data(), msg.size());
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(m.flags, 2);
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.msg_id, 0x1234);
  EXPECT_TRUE(m.GetU8(1, &u8));
  EXPECT_EQ(u8, 5);
  // Same buffer, but one byte short of a header. The 03 in front is ignored and the version is the
  // default 2.
  TLVReader s = TLVReader::ForMessage(msg.data(), 3);
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(s.kind, 0);
  EXPECT_EQ(s.msg_id, 0);
}

// Empty values are skipped silently, while an oversized one sets a lasting failure flag that a
// nested writer passes on to its parent.
TEST(TlvTest, WriterLeavesOutEmptyValuesAndFailsOnOversizedOnes) {
  TLVWriter w(2, 0, 1, 0x64);
  w.AddBytes(1, nullptr, 0);
  w.AddText(2, "");
  w.AddU8(3, 1);
  EXPECT_EQ(ToHex(w.Finish()), "02 01 00 64 03 00 01 01");
  EXPECT_FALSE(w.failed());
  TLVWriter inner;
  // One byte more than the 16-bit length of an item can express. A cut length would make a reader
  // misplace all the items that follow.
  inner.AddBytes(4, Bytes(65536, 0));
  EXPECT_TRUE(inner.failed());
  w.AddNested(5, inner);
  EXPECT_TRUE(w.failed());
  // Finish gives the items added before the failure and no sign that something is missing, so
  // callers have to check failed() before sending.
  EXPECT_EQ(ToHex(w.Finish()), "02 01 00 64 03 00 01 01");
}

// Builds a mini SDP in memory and compares the text form. The valid flags are left unset on the
// header and both tracks, and they are still printed, so rendering does not depend on them.
TEST(MiniSdpTextTest, RendersHeaderAndTracks) {
  RtcpAppMiniSdp sdp;
  sdp.head.version = 1;
  sdp.head.rtp_ext = {1, 3, 5, 4};
  RtcpAppAudioTrack a;
  a.active = true;
  a.pt = 111;
  a.ssrc = 257;
  a.msid = "a1";
  a.codec_info = {2, 0, 0, 0xbb, 0x80, 2};
  a.opus_config = {0x50};
  a.trans_config = {0xd0, 0x40};
  a.red = {1, 127};
  a.abps = {0x07, 0xa1, 0, 0, 0, 0};
  RtcpAppVideoTrack v;
  v.active = true;
  v.pt = 100;
  v.ssrc = 514;
  v.msid = "v1";
  v.codec = 2;
  // Direction 3 with NACK, RTX, FEC and RED on, matching the four flags printed for the video
  // track. The audio value d0 40 differs by having RTX and FEC off.
  v.trans_config = {0xd5, 0x40};
  v.fec_alg = {2};
  v.fec_trans = {2, 101, 0, 0, 2, 2, 0, 0, 2, 2};
  v.rtx = {102, 100, 0, 0, 2, 3};
  v.red = {1, 98};
  v.sps = {1, 2};
  v.pps = {3, 4};
  v.vps = {5, 6};
  v.ltr = 1;
  v.correlative_msids = {{0, 2, 'c', '1', 0x21, 0, 9, 0, 1, 0, 2}};
  v.msid_info = {0x31, 0x07, 0xa1, 0, 1, 0, 2};
  sdp.audios = {a};
  sdp.videos = {v};
  // The comparison covers spacing and punctuation too, so an edit to the format has to be made in
  // this literal as well.
  EXPECT_EQ(MiniSdpToString(sdp),
            "mini_sdp:{ sdp_version:1 rtp_ext: { num:2  |1:3| |5:4| } "
            "AUDIO[0]: { active:1, pt:111, ssrc:257, msid:a1, sample_rate:48000, channle:2, codec:opus, opus_config: "
            "use_inband_fec:1 use_dtx:1, TransConfig: { direction:3, nack:1 rtx:0 fec:0 red:1 }, RED: { type:1 "
            "pt:127 }, abps:{ max:1953 min:0 avg:0}} "
            "VIDEO[0]: { active:1, pt:100, ssrc:514, msid:v1, codec: H265, TransConfig: { direction:3, nack:1 rtx:1 "
            "fec:1 red:1}, RTX: { pt:102 apt:100 ssrc:515 }. FEC: { Alg: rs, Trans: type:2, pt:101, prime_ssrc:514, "
            "fec_ssrc:514 }, RED: { type:1 pt:98 }} , sps_size:2, pps_size:2, vps_size:2, ltr:1,  Correlative Msid: "
            "{ c1, priority: 2, type: 1, max_rate 9 }, msid_info : { priority: 3, type: 1, max_rate: 1953 } } } ");
  // Each formatted piece stops at 1024 bytes.
  sdp.audios[0].msid.assign(5000, 'm');
  const std::string text = MiniSdpToString(sdp);
  // Shows that the 5000-character msid was cut and did not reach the output in full, while the
  // header and the video part still fit in the bound.
  EXPECT_LT(text.size(), 2500u);
  // The track's opening fields share the 1024-byte piece with the msid, so fewer than 1024 of its
  // characters survive. The next check makes sure that the msid is shortened and not dropped.
  EXPECT_EQ(text.find(std::string(1024, 'm')), std::string::npos);
  EXPECT_NE(text.find(std::string(900, 'm')), std::string::npos);
}

// Two separate tables are checked: readable names for messages to people, and the 32-bit name word
// that goes into the packet. They disagree for types without a proper name: type 12 reads
// "unknown" in one and UNKN in the other.
TEST(RtcpAppCodecTest, TypeNames) {
  EXPECT_STREQ(RtcpAppTypeName(kRtcpAppUnknown), "unknown");
  EXPECT_STREQ(RtcpAppTypeName(kRtcpAppIpSwitch), "ipswitch");
  EXPECT_STREQ(RtcpAppTypeName(15), "UNKNOWN");
  EXPECT_STREQ(RtcpAppTypeName(kRtcpAppPubUpdate), "PUBU");
  // Three-letter names are filled up with a zero byte at the end: 43 4f 4e 00.
  EXPECT_EQ(RtcpAppTypeNameWord(kRtcpAppCon), 0x434f4e00u);
  // 31 is the highest value the five type bits of the first packet byte can hold, so the fallback
  // is checked at the end of the range.
  EXPECT_EQ(RtcpAppTypeNameWord(31), 0x554e4b4eu);
  EXPECT_EQ(RtcpAppTypeNameWord(kRtcpAppAck), 0x41434b00u);
}

}  // namespace
}  // namespace vorn
}  // namespace mirel
