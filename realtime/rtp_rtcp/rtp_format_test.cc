/*
 * Checks the generic, H.264 and HEVC packetizers through the common RtpPacketizer interface.
 * MakeNal and MakeFrame build input, Packetize drains a packetizer into an Output, Describe turns
 * each payload into a short text for comparison, and Depacketize rebuilds the units to show that
 * no byte was lost or moved. One table drives most sizes and modes; separate tests cover the
 * factory, the SPS rewrite with its histogram, and fragment records that do not fit the payload.
 */
#include "realtime/rtp_rtcp/rtp_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/system_wrappers/metrics.h"
#include "video/h264_bitstream/h264_test_util.h"

namespace webrtc_qos {
namespace {

using Nal = std::vector<uint8_t>;

// A NAL unit of `size` bytes: the header byte(s), then a counting pattern.
Nal MakeNal(std::initializer_list<uint8_t> header, size_t size, uint8_t seed = 1) {
  Nal nal(header);
  while (nal.size() < size) nal.push_back(static_cast<uint8_t>(seed + 7 * nal.size()));
  nal.resize(size);
  return nal;
}

struct Frame {
  std::vector<uint8_t> bytes;
  RTPFragmentationHeader fragmentation;
};

// Joins the units with four-byte start codes and records where each unit begins and how long it
// is. The offsets point past the start codes, so these never reach a payload. An empty unit gets
// an entry of length 0.
Frame MakeFrame(const std::vector<Nal>& nals) {
  Frame f;
  f.fragmentation.VerifyAndAllocateFragmentationHeader(nals.size());
  for (size_t i = 0; i < nals.size(); ++i) {
    f.bytes.insert(f.bytes.end(), {0, 0, 0, 1});
    f.fragmentation.fragmentationOffset[i] = f.bytes.size();
    f.fragmentation.fragmentationLength[i] = nals[i].size();
    f.bytes.insert(f.bytes.end(), nals[i].begin(), nals[i].end());
  }
  return f;
}

struct Output {
  size_t count = 0;
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<bool> markers;
};

// Runs one frame through SetPayloadData and then NextPacket until it returns false. The frame must
// outlive the loop, because a packetizer may keep pointers into its bytes. A refused frame gives a
// count of 0 and no payloads.
Output Packetize(RtpPacketizer* packetizer, const Frame& frame) {
  Output out;
  out.count =
      packetizer->SetPayloadData(frame.bytes.data(), frame.bytes.size(), &frame.fragmentation);
  RtpPacketToSend packet;
  while (packetizer->NextPacket(&packet)) {
    auto p = packet.payload();
    out.payloads.emplace_back(p.begin(), p.end());
    out.markers.push_back(packet.Marker());
    // Each round starts from a default packet, so neither payload nor marker carries over from the
    // one before.
    packet = RtpPacketToSend();
  }
  return out;
}

// Short descriptions of payloads: "NAL n", "STAP-A/hh n,m", "FU-A/S n"
// (S start, E end, - middle), "FU/S n" for HEVC, "GEN/hh n" for generic.
std::string Describe(uint32_t codec, const std::vector<uint8_t>& p) {
  // Sizes leave out the fragmentation or generic header, so "FU/S 999" stands for a payload of
  // 1002 bytes, while "NAL n" counts the unit's own header.
  char text[64];
  // The start bit is tested first, so a fragment with both bits set would show as S.
  auto flags = [](uint8_t fu) { return (fu & 0x80) ? "S" : (fu & 0x40) ? "E" : "-"; };
  if (codec == kRtpVideoGeneric) {
    std::snprintf(text, sizeof(text), "GEN/%02x %zu", p[0], p.size() - 1);
    return text;
  }
  if (codec == kRtpVideoHevc) {
    if (((p[0] >> 1) & 63) == 49) {
      std::snprintf(text, sizeof(text), "FU/%s %zu", flags(p[2]), p.size() - 3);
    } else {
      std::snprintf(text, sizeof(text), "NAL %zu", p.size());
    }
    return text;
  }
  const uint8_t type = p[0] & 31;
  if (type == 28) {
    std::snprintf(text, sizeof(text), "FU-A/%s %zu", flags(p[1]), p.size() - 2);
    return text;
  }
  if (type != 24) {
    std::snprintf(text, sizeof(text), "NAL %zu", p.size());
    return text;
  }
  std::string s;
  std::snprintf(text, sizeof(text), "STAP-A/%02x ", p[0]);
  s = text;
  // Each aggregated unit follows a two-byte big-endian length. For units of 20 and 6 bytes the
  // payload has 31 bytes and i goes from 1 to 23 to 31, where the loop ends.
  for (size_t i = 1; i + 2 <= p.size();) {
    const size_t len = (size_t{p[i]} << 8) | p[i + 1];
    s += (i > 1 ? "," : "") + std::to_string(len);
    i += 2 + len;
  }
  return s;
}

// The NAL units (or the generic frame) carried by the payloads.
std::vector<Nal> Depacketize(uint32_t codec, const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<Nal> nals;
  Nal pending;
  for (const auto& p : payloads) {
    if (codec == kRtpVideoGeneric) {
      // A generic frame has no units, so the payloads are joined into one entry, each without its
      // header byte.
      if (nals.empty()) nals.emplace_back();
      nals[0].insert(nals[0].end(), p.begin() + 1, p.end());
    } else if (codec == kRtpVideoHevc && ((p[0] >> 1) & 63) == 49) {
      if (p[2] & 0x80) {
        // Puts the type from the FU header back into the first byte: 62 01 93 gives 26 01. The
        // mask 0x81 keeps the two bits around the type.
        pending = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
      }
      pending.insert(pending.end(), p.begin() + 3, p.end());
      // A unit is handed over only at its end fragment, so a missing end bit shows up as a missing
      // unit in the comparison.
      if (p[2] & 0x40) nals.push_back(pending);
    } else if (codec == kRtpVideoH264 && (p[0] & 31) == 28) {
      // The top three bits come from the first byte and the type from the second: 7C 85 gives 65.
      if (p[1] & 0x80) pending = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
      pending.insert(pending.end(), p.begin() + 2, p.end());
      if (p[1] & 0x40) nals.push_back(pending);
    } else if (codec == kRtpVideoH264 && (p[0] & 31) == 24) {
      for (size_t i = 1; i + 2 <= p.size();) {
        const size_t len = (size_t{p[i]} << 8) | p[i + 1];
        nals.emplace_back(p.begin() + i + 2, p.begin() + i + 2 + len);
        i += 2 + len;
      }
    } else {
      nals.push_back(p);
    }
  }
  return nals;
}

// One table row. For the generic codec the first entry of nals is the raw frame, without start
// codes or fragmentation.
struct Case {
  const char* name;
  uint32_t codec;
  H264PacketizationMode mode;
  size_t max_payload_len;
  size_t reduction;
  std::vector<Nal> nals;
  std::vector<std::string> expected;  // empty: the frame is refused
};

const Nal kSpsUnparsable = [] { Nal n(20, 0); n[0] = 0x67; return n; }();  // does not parse: sent as is
const Nal kPps = MakeNal({0x68}, 6);
constexpr auto kNi = H264PacketizationMode::NonInterleaved;
constexpr auto kSingle = H264PacketizationMode::SingleNalUnit;

// Each row is checked in several ways: the payload texts, the announced count, the marker on the
// last packet alone, the size limits, and the units rebuilt from the payloads.
TEST(RtpPacketizerTest, PayloadsCountsAndMarkers) {
  // Worked rows: 290 bytes plus reduction 11 make 301, over the threshold of 300, so the 289 bytes
  // after the header plus 11 are split as 150 and 150, of which the last carries 139. Units of 20
  // and 250 bytes need 1 + 22 + 252 = 275 bytes together, which fits 300 but not 300 less the
  // reduction of 30. The generic frame of 1199 bytes plus 10 is 1209, split as 604 and 605, and
  // 595 bytes remain for the last.
  const Case cases[] = {
      {"key frame at 1200", kRtpVideoH264, kNi, 1200, 0,
       {kSpsUnparsable, kPps, MakeNal({0x65}, 5000)},
       {"STAP-A/78 20,6", "FU-A/S 999", "FU-A/- 1000", "FU-A/- 1000", "FU-A/- 1000",
        "FU-A/E 1000"}},
      {"lone 300 bytes", kRtpVideoH264, kNi, 1200, 0, {MakeNal({0x41}, 300)}, {"NAL 300"}},
      {"301 bytes", kRtpVideoH264, kNi, 1200, 0, {MakeNal({0x41}, 301)},
       {"FU-A/S 150", "FU-A/E 150"}},
      {"400 bytes", kRtpVideoH264, kNi, 1200, 0, {MakeNal({0x41}, 400)},
       {"FU-A/S 199", "FU-A/E 200"}},
      {"290 bytes plus reduction 11", kRtpVideoH264, kNi, 1200, 11, {MakeNal({0x41}, 290)},
       {"FU-A/S 150", "FU-A/E 139"}},
      {"700 after 20", kRtpVideoH264, kNi, 1200, 0, {MakeNal({0x61}, 20), MakeNal({0x41}, 700)},
       {"STAP-A/78 20,700"}},
      {"last left out for the reduction", kRtpVideoH264, kNi, 300, 30,
       {MakeNal({0x61}, 20), MakeNal({0x41}, 250)}, {"NAL 20", "NAL 250"}},
      {"last aggregated without reduction", kRtpVideoH264, kNi, 300, 0,
       {MakeNal({0x61}, 20), MakeNal({0x41}, 250)}, {"STAP-A/78 20,250"}},
      {"aggregation full", kRtpVideoH264, kNi, 1200, 0,
       {MakeNal({0x41}, 200), MakeNal({0x41}, 600), MakeNal({0x41}, 390), MakeNal({0x41}, 100)},
       {"STAP-A/58 200,600,390", "NAL 100"}},
      {"single NAL unit mode", kRtpVideoH264, kSingle, 1200, 0,
       {kSpsUnparsable, kPps, MakeNal({0x65}, 1200)}, {"NAL 20", "NAL 6", "NAL 1200"}},
      {"single mode, unit too large", kRtpVideoH264, kSingle, 1200, 0,
       {kPps, MakeNal({0x65}, 1201)}, {}},
      {"single mode, last unit too large for the reduction", kRtpVideoH264, kSingle, 1200, 10,
       {MakeNal({0x65}, 1195)}, {}},
      {"empty unit", kRtpVideoH264, kNi, 1200, 0, {kPps, Nal{}}, {}},
      {"HEVC parameter sets", kRtpVideoHevc, kNi, 1200, 0,
       {MakeNal({0x40, 0x01}, 24), MakeNal({0x42, 0x01}, 40), MakeNal({0x44, 0x01}, 8)},
       {"NAL 24", "NAL 40", "NAL 8"}},
      {"HEVC short entries", kRtpVideoHevc, kNi, 1200, 0,
       {MakeNal({0x02}, 1), MakeNal({0x02, 0x01}, 2), MakeNal({0x02, 0x01}, 30)}, {"NAL 30"}},
      {"HEVC large unit", kRtpVideoHevc, kNi, 1200, 0, {MakeNal({0x26, 0x01}, 3000)},
       {"FU/S 999", "FU/- 999", "FU/E 1000"}},
      {"HEVC unit filling one packet", kRtpVideoHevc, kNi, 1200, 0, {MakeNal({0x26, 0x01}, 1199)},
       {"NAL 1199"}},
      {"generic 2500 at 1200", kRtpVideoGeneric, kNi, 1200, 0, {MakeNal({0x00}, 2500)},
       {"GEN/03 833", "GEN/01 833", "GEN/01 834"}},
      {"generic with reduction", kRtpVideoGeneric, kNi, 1200, 10, {MakeNal({0x00}, 1199)},
       {"GEN/03 604", "GEN/01 595"}},
  };
  RTPVideoTypeHeader header;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    header.H264.packetization_mode = c.mode;
    auto packetizer =
        RtpPacketizer::Create(c.codec, c.max_payload_len, c.reduction, &header, kVideoFrameKey);
    ASSERT_TRUE(packetizer);
    Frame frame;
    if (c.codec == kRtpVideoGeneric) {
      frame.bytes = c.nals[0];
    } else {
      frame = MakeFrame(c.nals);
    }
    // Must exist before the frame is packetized, so that the warnings of a refused frame are
    // caught.
    rtc::LogCapture logs(rtc::LS_WARNING);
    const Output out = Packetize(packetizer.get(), frame);
    // The number announced by SetPayloadData must match what NextPacket hands out; for a refused
    // frame both are 0.
    EXPECT_EQ(out.count, out.payloads.size());
    std::vector<std::string> described;
    for (const auto& p : out.payloads) described.push_back(Describe(c.codec, p));
    EXPECT_EQ(described, c.expected);
    // A refusal must be explained by at least one of the two warnings. There are no payloads to
    // check after that.
    if (c.expected.empty()) {
      EXPECT_FALSE(logs.Matching("frame dropped").empty() &&
                   logs.Matching("outside the payload").empty());
      continue;
    }
    for (size_t i = 0; i < out.markers.size(); ++i) {
      EXPECT_EQ(out.markers[i], i + 1 == out.markers.size()) << i;
    }
    for (size_t i = 0; i < out.payloads.size(); ++i) {
      // Only the last packet must leave the reduction free. With a limit of 1200 and a reduction
      // of 10, earlier payloads may take 1200 bytes and the last one 1190.
      const size_t limit = c.max_payload_len - (i + 1 == out.payloads.size() ? c.reduction : 0);
      EXPECT_LE(out.payloads[i].size(), limit) << i;
    }
    std::vector<Nal> expected_nals;
    for (const Nal& n : c.nals) {
      // The HEVC packetizer skips units under three bytes, so they are not expected back; in the
      // H.264 rows every unit must return.
      if (c.codec != kRtpVideoHevc || n.size() >= 3) expected_nals.push_back(n);
    }
    EXPECT_EQ(Depacketize(c.codec, out.payloads), expected_nals);
  }
}

// Types 1, 4 and 5 give a packetizer and the other values tried here give null, which callers have
// to handle.
TEST(RtpPacketizerTest, CreateAndNames) {
  RTPVideoTypeHeader header;
  for (uint32_t type : {0u, 2u, 3u, 6u}) {
    EXPECT_FALSE(RtpPacketizer::Create(type, 1200, 0, &header, kVideoFrameKey)) << type;
  }
  struct Row {
    uint32_t type;
    const char* name;
  };
  for (const Row& row : {Row{1, "RtpPacketizerGeneric"}, Row{4, "RtpPacketizerH264"},
                         Row{5, "RtpPacketizerHEVC"}}) {
    auto p = RtpPacketizer::Create(row.type, 1200, 0, &header, kVideoFrameDelta);
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->GetName(), row.name);
    EXPECT_EQ(p->GetFecProtection(), 1);
    EXPECT_EQ(p->GetRetransmissionStorage(0), 1);
  }
  EXPECT_STREQ(ToString(H264PacketizationMode::NonInterleaved), "NonInterleaved");
  EXPECT_STREQ(ToString(H264PacketizationMode::SingleNalUnit), "SingleNalUnit");
  // A delta frame's generic header lacks the key-frame bit; an empty frame
  // gives nothing.
  auto generic = RtpPacketizer::Create(1, 1200, 0, &header, kVideoFrameDelta);
  const Output out = Packetize(generic.get(), Frame{{1, 2, 3}, {}});
  ASSERT_EQ(out.payloads.size(), 1u);
  EXPECT_EQ(out.payloads[0], (std::vector<uint8_t>{0x02, 1, 2, 3}));
  // The same packetizer has just sent a frame, so this also shows that nothing of it is left over.
  EXPECT_EQ(Packetize(generic.get(), Frame{}).count, 0u);
}

// Sends an SPS and a PPS in one key frame for three kinds of SPS, and checks both whether the SPS
// bytes changed and which histogram bucket was counted.
TEST(RtpPacketizerTest, SpsIsRewrittenAndCounted) {
  webrtc::testing_util::SpsSpec no_vui;
  no_vui.max_num_ref_frames = 2;
  // Copied from no_vui, so the POC type is the only difference between a rewritten SPS and one
  // that is left alone.
  webrtc::testing_util::SpsSpec poc2 = no_vui;
  poc2.poc_type = 2;
  auto sps_nal = [](const webrtc::testing_util::SpsSpec& s) {
    Nal nal{0x67};
    const auto payload = webrtc::testing_util::SpsPayload(s);
    nal.insert(nal.end(), payload.begin(), payload.end());
    return nal;
  };
  const char* kName = "WebRTC.Video.H264.SpsValid";
  // The histogram is shared by the whole process, so samples from other tests must go before exact
  // counts are compared.
  webrtc::metrics::ResetSamples();
  RTPVideoTypeHeader header;
  struct Row {
    Nal sps;
    int outcome;
    bool rewritten;
  };
  for (const Row& row : {Row{sps_nal(no_vui), 6, true}, Row{sps_nal(poc2), 4, false},
                         Row{kSpsUnparsable, 7, false}}) {
    auto packetizer = RtpPacketizer::Create(kRtpVideoH264, 1200, 0, &header, kVideoFrameKey);
    const Output out = Packetize(packetizer.get(), MakeFrame({row.sps, kPps}));
    // Both units are small enough to share one aggregation packet.
    ASSERT_EQ(out.payloads.size(), 1u);
    const std::vector<Nal> nals = Depacketize(kRtpVideoH264, out.payloads);
    ASSERT_EQ(nals.size(), 2u);
    EXPECT_EQ(nals[1], kPps);
    // Shows only that the bytes differ from the input or not; the content of the new SPS is not
    // examined here.
    EXPECT_EQ(nals[0] != row.sps, row.rewritten);
    EXPECT_EQ(nals[0][0], 0x67);
    EXPECT_EQ(webrtc::metrics::NumEvents(kName, row.outcome), 1) << row.outcome;
  }
  // One sample per SPS: the three frames together add exactly three.
  EXPECT_EQ(webrtc::metrics::NumSamples(kName), 3);
  webrtc::metrics::ResetSamples();
  EXPECT_EQ(webrtc::metrics::NumSamples(kName), 0);
}

// Each step keeps the changes made before it, and the same packetizer is used throughout, so a
// refusal must also leave it fit for the next call.
TEST(RtpPacketizerTest, FragmentOutsideThePayloadIsRefused) {
  RTPVideoTypeHeader header;
  for (uint32_t codec : {kRtpVideoH264, kRtpVideoHevc}) {
    SCOPED_TRACE(codec);
    auto packetizer = RtpPacketizer::Create(codec, 1200, 0, &header, kVideoFrameKey);
    Frame frame = MakeFrame({MakeNal({0x41, 0x01}, 100)});
    // The payload is 104 bytes and the unit starts at 4, so a length of 101 reaches one byte past
    // the end.
    frame.fragmentation.fragmentationLength[0] = 101;
    EXPECT_EQ(Packetize(packetizer.get(), frame).count, 0u);
    // With a length of 101 the sum of offset and length wraps round to 100, so a check on the sum
    // alone would accept it.
    frame.fragmentation.fragmentationOffset[0] = SIZE_MAX;
    EXPECT_EQ(Packetize(packetizer.get(), frame).count, 0u);
    // The record now claims two entries although the frame was built with one.
    frame.fragmentation.fragmentationVectorSize = 2;
    EXPECT_EQ(Packetize(packetizer.get(), frame).count, 0u);
    // After a refusal there must be nothing left to send.
    RtpPacketToSend packet;
    EXPECT_FALSE(packetizer->NextPacket(&packet));
  }
}

}  // namespace
}  // namespace webrtc_qos
