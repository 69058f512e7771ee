/*
 * Checks the RTP header parser and RtpPacket against packets built byte by byte. Fixed and
 * WithExtension build the input, and Parse hands it over in an allocation of its exact size. A
 * table covers one parse per row, with its return value, log line and fields, and separate tests
 * cover null arguments and the payload rule of RtpPacket. The last test applies random edits to
 * four seed packets and checks that accepted lengths stay within the datagram.
 */
#include "realtime/sdk/common/rtp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "realtime/sdk/common/packet.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::EndsWith;

// Version 2, payload type 96, sequence 1, time stamp 100, SSRC 0x12345678;
// `first` is the first byte (version, extension bit, CSRC count).
Bytes Fixed(uint8_t first = 0x80) {
  // 0xE0 is the marker bit (0x80) plus payload type 96 (0x60), and 0x64 is time stamp 100.
  return {first, 0xE0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x12, 0x34, 0x56, 0x78};
}

// A packet with an extension block: `profile`, the data padded with zeros to
// whole words (length word from that), then `payload` bytes.
Bytes WithExtension(uint16_t profile, Bytes data, size_t payload = 2) {
  // 0x90 is version 2 with the extension bit and no CSRCs, so the profile sits at bytes 12 and 13
  // and the length word at 14 and 15. The tests below patch the length at those offsets.
  Bytes p = Fixed(0x90);
  while (data.size() % 4) data.push_back(0);
  const size_t words = data.size() / 4;
  p.insert(p.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile),
                     static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
  p.insert(p.end(), data.begin(), data.end());
  p.insert(p.end(), payload, 0xEE);
  return p;
}

// Parses from an allocation of exactly the packet's size, so that a read past
// the end is an AddressSanitizer report.
int Parse(const Bytes& bytes, RtpHeader* header) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  return ParseHeader(header, exact.get(), static_cast<uint32_t>(bytes.size()));
}

// One table row. A null `log` means that the parse must log nothing at all, and a null `check`
// leaves the header fields untested.
struct Case {
  const char* name;
  Bytes bytes;
  int ret;
  const char* log;  // last log line, when one is expected
  std::function<void(const RtpHeader&)> check;
};

TEST(RtpHeaderTest, ParseTable) {
  // 0x82 announces two CSRCs, eight bytes, so the header ends at 20 and 0xAA is left as payload.
  Bytes csrcs = Fixed(0x82);
  csrcs.insert(csrcs.end(), {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0xAA});
  // Three CSRCs need 24 bytes in all, and only 20 are present.
  Bytes short_csrcs = Fixed(0x83);
  short_csrcs.insert(short_csrcs.end(), 8, 0);
  // 14 bytes hold the profile but not the length word, which would end at 16.
  Bytes lone_profile = Fixed(0x90);
  lone_profile.insert(lone_profile.end(), {0xBE, 0xDE});
  Bytes lone_header = Fixed(0x90);
  lone_header.insert(lone_header.end(), {0xBE, 0xDE, 0x00, 0x00});
  // The two data bytes are padded to one word, giving 12 + 4 + 4 + 2 = 22 bytes. The patched
  // length word asks for 64 data bytes, which would end at 80.
  Bytes long_length = WithExtension(0xBEDE, {0x10, 0x01});
  long_length[15] = 0x10;  // 16 words claimed, 1 present
  // The largest length word claims 262140 data bytes in an 18-byte packet.
  Bytes huge_length = WithExtension(0xBEDE, {});
  huge_length[14] = 0xFF;
  huge_length[15] = 0xFF;

  // In the last row, 0x53 at offset 2 claims four value bytes and so would end at offset 7 of a
  // 4-byte block. The eight payload bytes keep that overrun inside the datagram, so the check
  // against the block, not the one against the packet, has to catch it.
  const Case cases[] = {
      {"minimal 12 bytes", Fixed(), 0, nullptr,
       [](const RtpHeader& h) {
         EXPECT_EQ(h.version, 2);
         EXPECT_EQ(h.marker, 1);
         EXPECT_EQ(h.payload_type, 96);
         EXPECT_EQ(h.sequence_number, 1u);
         EXPECT_EQ(h.timestamp, 100u);
         EXPECT_EQ(h.ssrc, 0x12345678u);
         EXPECT_EQ(h.header_length, 12u);
         EXPECT_EQ(h.has_extension, 0);
       }},
      {"too short", Bytes(11, 0x80), -1,
       "ParseHeader failed because of error data size: size 11\n", nullptr},
      {"version 1", [] { Bytes b = Fixed(); b[0] = 0x40; return b; }(), -1,
       "ParseHeader failed: version 1\n", nullptr},
      {"version 3", [] { Bytes b = Fixed(); b[0] = 0xC0; return b; }(), -1,
       "ParseHeader failed: version 3\n", nullptr},
      {"two CSRCs", csrcs, 0, nullptr,
       [](const RtpHeader& h) {
         EXPECT_EQ(h.csrc_count, 2);
         EXPECT_EQ(h.csrcs[0], 1u);
         EXPECT_EQ(h.csrcs[1], 0xFFFFFFFEu);
         EXPECT_EQ(h.header_length, 20u);
       }},
      {"CSRC count past the end", short_csrcs, -1,
       "ParseHeader failed because of error data size : size 20 numCSRCS 3\n", nullptr},
      {"one-byte elements with padding between them",
       WithExtension(0xBEDE, {0x51, 0x12, 0x34, 0x00, 0x00, 0xA1, 0x01, 0xFF, 0x00, 0x30, 0x99,
                              0xC3, 0x01, 0x02, 0x03, 0x04, 0xE2, 0xAB, 0xCD, 0xEF}),
       0, nullptr,
       [](const RtpHeader& h) {
         // The elements and padding fill 20 bytes exactly, and the block's own header makes 24.
         // The element 0x30 0x99 has id 3, which is skipped by its length without setting a field.
         EXPECT_EQ(h.has_extension, 1);
         EXPECT_EQ(h.extension_kind, RtpHeader::kOneByte);
         EXPECT_EQ(h.extension_length, 24u);
         EXPECT_EQ(h.has_ext5, 1);
         EXPECT_EQ(h.ext5, 0x1234);
         EXPECT_EQ(h.has_ext10, 1);
         EXPECT_EQ(h.ext10, 0xFF);  // two bytes kept in the field's eight bits
         EXPECT_EQ(h.has_ext12, 1);
         EXPECT_EQ(h.ext12, 0x01020304u);
         EXPECT_EQ(h.has_ext14, 1);
         EXPECT_EQ(h.ext14, 0xABCDEFu);
       }},
      {"id 15 with length nibble 15 skips 17 bytes",
       [] {
         // 0xFF is one element byte followed by 16 value bytes, so the next element starts at
         // offset 17. Finding id 5 there shows that id 15 is stepped over and does not end the
         // walk.
         Bytes d = {0xFF};
         d.insert(d.end(), 16, 0x77);
         d.insert(d.end(), {0x50, 0x42});
         return WithExtension(0xBEDE, d);
       }(),
       0, nullptr,
       [](const RtpHeader& h) {
         EXPECT_EQ(h.has_ext5, 1);
         EXPECT_EQ(h.ext5, 0x42);
       }},
      {"value longer than four bytes reads as 0",
       WithExtension(0xBEDE, {0xC5, 1, 2, 3, 4, 5, 6}), 0, nullptr,
       [](const RtpHeader& h) {
         // 0xC5 is id 12 with six value bytes: the element is reported as present, but its value
         // is 0.
         EXPECT_EQ(h.has_ext12, 1);
         EXPECT_EQ(h.ext12, 0u);
       }},
      {"profile 0xABCD records kind and length only", WithExtension(0xABCD, {0x51, 0x12, 0x34}),
       0, nullptr,
       [](const RtpHeader& h) {
         // Under 0xBEDE the same bytes would set ext5, so has_ext5 staying 0 shows that the data
         // is not walked for this profile. The three bytes are padded to four, and the block
         // header makes 8.
         EXPECT_EQ(h.extension_kind, RtpHeader::kProfileAbcd);
         EXPECT_EQ(h.extension_length, 8u);
         EXPECT_EQ(h.has_ext5, 0);
       }},
      {"profile 0x1000 records kind and length only", WithExtension(0x1000, {0x51, 0x12, 0x34, 0, 1, 2, 3, 4}),
       0, nullptr,
       [](const RtpHeader& h) {
         EXPECT_EQ(h.extension_kind, RtpHeader::kOtherProfile);
         EXPECT_EQ(h.extension_length, 12u);
         EXPECT_EQ(h.has_ext5, 0);
       }},
      {"lone extension header at the end", lone_header, 0, nullptr,
       [](const RtpHeader& h) { EXPECT_EQ(h.extension_length, 4u); }},
      {"extension profile cut off", lone_profile, -1,
       "ParseHeader failed because of error data size : size 14 numCSRCS 0\n", nullptr},
      {"length word past the end", long_length, -1,
       "ParseHeader failed because of error data size : size 22 numCSRCS 0\n", nullptr},
      {"length word 0xFFFF", huge_length, -1,
       "ParseHeader failed because of error data size : size 18 numCSRCS 0\n", nullptr},
      {"element running past the block",
       WithExtension(0xBEDE, {0x00, 0x00, 0x53, 0x01}, 8), -1,
       "ParseHeader failed because of error data size : size 28 numCSRCS 0\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the lines of earlier rows out of this row's log checks.
    testing::NetsdkLogCapture log;
    // Left uninitialized, since ParseHeader clears it before filling it in.
    RtpHeader header;
    EXPECT_EQ(Parse(c.bytes, &header), c.ret);
    if (c.check) c.check(header);
    const auto lines = log.Lines();
    if (c.log) {
      // ASSERT rather than EXPECT, because back() on an empty list is undefined. A failure here
      // ends the test, so later rows do not run.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().level, kNetsdkLogDebug);
      EXPECT_THAT(lines.back().text, EndsWith(c.log));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A null buffer fails even with a plausible length, and a null header is refused before anything
// is written to it.
TEST(RtpHeaderTest, NullBytesFail) {
  RtpHeader header;
  EXPECT_EQ(ParseHeader(&header, nullptr, 100), -1);
  EXPECT_EQ(ParseHeader(nullptr, Fixed().data(), 12), -1);
}

TEST(RtpPacketTest, NeedsAPayloadAfterHeaderAndExtension) {
  testing::NetsdkLogCapture log;
  const Bytes twelve = Fixed();
  auto empty = MakeRefCounted<RtpPacket>(twelve.data(), 12u);
  EXPECT_FALSE(empty->has_payload);
  EXPECT_EQ(empty->header.ssrc, 0x12345678u);  // the header itself parsed
  EXPECT_EQ(log.Count("payload is empty headerSize 12 length 12\n"), 1u);

  // 12 + 4 header bytes equal the whole length of 16, so the header parses but nothing is left for
  // a payload.
  const Bytes lone = WithExtension(0xBEDE, {}, 0);
  EXPECT_FALSE(MakeRefCounted<RtpPacket>(lone.data(), 16u)->has_payload);

  // The 13th byte would count as payload, so it is the version, 1 here, that makes this packet
  // fail.
  const Bytes bad_version = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(MakeRefCounted<RtpPacket>(bad_version.data(), 13u)->has_payload);
  // Exactly one, since the two packets before it had valid headers and failed only for want of a
  // payload.
  EXPECT_EQ(log.Count("failed to parse header ret -1\n"), 1u);

  // The two data bytes are padded to four: 12 + 4 + 4 + 1 = 21, which puts the payload byte at
  // index 20.
  Bytes one = WithExtension(0xBEDE, {0x50, 0x07}, 1);
  auto packet = MakeRefCounted<RtpPacket>(one.data(), static_cast<uint32_t>(one.size()));
  one.assign(one.size(), 0);  // the packet holds its own copy
  EXPECT_TRUE(packet->has_payload);
  EXPECT_EQ(packet->length, 21u);
  EXPECT_EQ(packet->header.ext5, 7);
  EXPECT_EQ(packet->data()[20], 0xEE);

  // Null data is stored as length 0, so the claimed 40 bytes are never read.
  EXPECT_FALSE(MakeRefCounted<RtpPacket>(nullptr, 40u)->has_payload);
}

// Mutated datagrams never make the parser read outside the packet (run under
// AddressSanitizer and UndefinedBehaviorSanitizer).
TEST(RtpHeaderTest, MutatedDatagramsParseSafely) {
  testing::NetsdkLogCapture quiet(kNetsdkLogOff);
  const std::vector<Bytes> seeds = {
      Fixed(),
      WithExtension(0xBEDE, {0x51, 0x12, 0x34, 0x00, 0xA1, 0x01, 0xFF, 0xC3, 1, 2, 3, 4}, 30),
      WithExtension(0xABCD, {1, 2, 3, 4, 5, 6, 7, 8}, 10),
      [] {
        // 0x9F sets the extension bit and the largest CSRC count, 15, whose 60 bytes move the
        // extension header to offset 72. Its block is 8 bytes long and the 0xFF element at offset
        // 4 claims 16 value bytes, so the unedited seed already reaches the check on element
        // length.
        Bytes b = Fixed(0x9F);
        b.insert(b.end(), 60, 0x11);
        b.insert(b.end(), {0xBE, 0xDE, 0x00, 0x02, 0x22, 1, 2, 3, 0xFF, 0, 0, 0});
        b.insert(b.end(), 40, 0x33);
        return b;
      }(),
  };
  // A fixed seed, so that a failing input comes up again on the next run.
  std::mt19937 rng(20240611);
  int parsed = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    // One to four edits are applied on top of each other. An earlier truncation can leave the
    // packet empty, so the edits that index into it test for that first, which also avoids a
    // modulo by zero.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 5) {
        case 0:  // flip a bit
          if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // random byte
          if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
          break;
        case 2:  // truncate
          // The + 1 lets the new length be anything from 0 up to the current size.
          b.resize(rng() % (b.size() + 1));
          break;
        case 3:  // extension length word
          // Bytes 14 and 15 are the length word only when there are no CSRCs; otherwise this edit
          // changes CSRC bytes.
          if (b.size() > 15) {
            b[14] = static_cast<uint8_t>(rng());
            b[15] = static_cast<uint8_t>(rng());
          }
          break;
        case 4:  // extension bit and CSRC count
          // 0x80 keeps version 2, so the packet gets past the version check, while the low five
          // bits vary the extension bit and the CSRC count.
          if (!b.empty()) b[0] = static_cast<uint8_t>(0x80 | (rng() & 0x1F));
          break;
      }
    }
    RtpHeader header;
    if (Parse(b, &header) == 0) {
      ++parsed;
      EXPECT_LE(header.header_length + header.extension_length, b.size());
    }
    // The same bytes also go through the constructor's copy and its payload check, including
    // packets truncated to nothing.
    MakeRefCounted<RtpPacket>(b.data(), static_cast<uint32_t>(b.size()));
  }
  EXPECT_GT(parsed, 1000);  // the loop reaches the extension walk, not only the early checks
}

}  // namespace
}  // namespace mirel
