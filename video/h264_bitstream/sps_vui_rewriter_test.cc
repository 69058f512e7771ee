/*
 * Checks that an H.264 SPS gets its VUI rewritten so that decoders need not wait for reordered
 * frames, and that colour data is put in when a ColorSpace is given. The unit tests build a
 * payload from an SpsSpec, pass it through DoRewrite and walk the escaped result field by field
 * with VuiReader, so the expectations must follow bitstream order. The integration tests encode a
 * stream with ffmpeg and run the rewriter on its SPS units; the second also splices the result
 * back in and has ffprobe and ffmpeg read the new stream.
 */
#include "video/h264_bitstream/sps_vui_rewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/h264_test_util.h"

namespace webrtc {
namespace {

using testing_util::SpsPayload;
using testing_util::SpsSpec;

struct Rewrite {
  SpsVuiRewriter::ParseResult result;
  // Describes the input SPS, not the rewritten one, so it can say there is no VUI while `out` has
  // one.
  std::optional<SpsParser::SpsState> state;
  std::vector<uint8_t> out;  // escaped
};

// Takes the SPS payload without its NAL header byte. A null `cs` asks for no colour change.
Rewrite DoRewrite(const std::vector<uint8_t>& payload, const ColorSpace* cs) {
  Rewrite r;
  rtc::Buffer dest;
  r.result = SpsVuiRewriter::ParseAndRewriteSps(payload.data(), payload.size(), &r.state, &dest, cs);
  // `dest` stays empty unless something was rewritten, so an empty `out` tells the tests that the
  // caller should keep the original bytes.
  r.out.assign(dest.data(), dest.data() + dest.size());
  return r;
}

// A reader placed right after vui_parameters_present_flag of an unescaped SPS.
class VuiReader {
 public:
  explicit VuiReader(const std::vector<uint8_t>& escaped)
      : rbsp_(H264::ParseRbsp(escaped.data(), escaped.size())), reader_(rbsp_.data(), rbsp_.size()) {
    // Parsing moves reader_ forward through the SPS, which leaves it on the first VUI bit. If
    // parsing fails the position is meaningless, so ok() should be checked before the fields are
    // trusted.
    ok_ = SpsParser::ParseSpsUpToVui(&reader_, false).has_value();
  }
  bool ok() const { return ok_; }
  // Consumes the next n bits, at most 32, most significant first. A read past the end records a
  // test failure and yields 0 without stopping the test.
  uint32_t U(size_t n) {
    uint32_t v = 0;
    EXPECT_TRUE(reader_.ReadBits(&v, n));
    return v;
  }
  // Consumes one unsigned Exp-Golomb code: n zero bits, then n + 1 bits holding the value plus
  // one. For example 011 is 2, and 000010001 is 16.
  uint32_t Ue() {
    uint32_t v = 0;
    EXPECT_TRUE(reader_.ReadExponentialGolomb(&v));
    return v;
  }

 private:
  // Must be declared before reader_, which is constructed from this buffer and keeps pointing into
  // it. For the same reason a VuiReader should not be copied.
  std::vector<uint8_t> rbsp_;
  rtc::BitBuffer reader_;
  bool ok_ = false;
};

TEST(SpsVuiRewriterTest, SpsWithoutVuiGetsColourAndRestriction) {
  SpsSpec s;
  s.max_num_ref_frames = 3;
  const auto payload = SpsPayload(s);
  // Range 2 is full range and must give a full-range flag of 1; range 1 is limited and must give
  // 0.
  for (uint32_t range : {2u, 1u}) {
    SCOPED_TRACE(range);
    const ColorSpace cs(1, 1, 1, range);
    const Rewrite r = DoRewrite(payload, &cs);
    ASSERT_EQ(r.result, SpsVuiRewriter::kVuiRewritten);
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.state->vui_parameters_present_flag, 0u);
    VuiReader v(r.out);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.U(1), 0u);  // aspect ratio
    EXPECT_EQ(v.U(1), 0u);  // overscan
    EXPECT_EQ(v.U(1), 1u);  // video signal type
    // Video format 5 means unspecified.
    EXPECT_EQ(v.U(3), 5u);
    EXPECT_EQ(v.U(1), range == 2 ? 1u : 0u);
    EXPECT_EQ(v.U(1), 1u);
    EXPECT_EQ(v.U(8), 1u);
    EXPECT_EQ(v.U(8), 1u);
    EXPECT_EQ(v.U(8), 1u);
    // Chroma location, timing, NAL HRD, VCL HRD and picture structure are all absent. With neither
    // HRD present there is no low-delay bit to read.
    EXPECT_EQ(v.U(5), 0u);
    EXPECT_EQ(v.U(1), 1u);  // bitstream_restriction_flag
    EXPECT_EQ(v.U(1), 1u);
    // From here come the two size denominators, the two motion vector length limits, the reorder
    // depth and the decoder buffer size. Reorder depth 0 permits output without waiting, and the
    // buffer size equals max_num_ref_frames, here 3.
    EXPECT_EQ(v.Ue(), 2u);
    EXPECT_EQ(v.Ue(), 1u);
    EXPECT_EQ(v.Ue(), 16u);
    EXPECT_EQ(v.Ue(), 16u);
    EXPECT_EQ(v.Ue(), 0u);
    EXPECT_EQ(v.Ue(), 3u);
    EXPECT_EQ(v.U(1), 1u);  // stop bit
    // The rewritten SPS parses with the new colour.
    const auto parsed = SpsParser::ParseSps(r.out.data(), r.out.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->colour_primaries, 1u);
    EXPECT_EQ(parsed->video_full_range_flag, range == 2 ? 1u : 0u);
    EXPECT_EQ(parsed->width, r.state->width);
  }
  // Without colour space: eight zero flags and the restriction.
  const Rewrite plain = DoRewrite(payload, nullptr);
  ASSERT_EQ(plain.result, SpsVuiRewriter::kVuiRewritten);
  VuiReader v(plain.out);
  EXPECT_EQ(v.U(8), 0u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.Ue(), 2u);
}

// A restriction with no reordering and a buffer no larger than max_num_ref_frames needs no change.
// Without a colour space nothing is written; with one the SPS is rewritten, but the other VUI
// fields must come through intact.
TEST(SpsVuiRewriterTest, OptimalRestrictionIsKept) {
  SpsSpec s;
  s.profile = 100;
  s.vui = true;
  s.aspect_255 = true;
  s.timing = true;
  s.nal_hrd = true;
  s.restriction = true;
  s.max_num_ref_frames = 2;
  s.max_num_reorder_frames = 0;
  s.max_dec_frame_buffering = 1;
  const auto payload = SpsPayload(s);

  rtc::LogCapture logs;
  const Rewrite none = DoRewrite(payload, nullptr);
  EXPECT_EQ(none.result, SpsVuiRewriter::kVuiOk);
  EXPECT_TRUE(none.out.empty());
  EXPECT_EQ(logs.Count("VUI bitstream already contains an optimal VUI."), 1u);

  const ColorSpace cs(1, 1, 1, 2);
  const Rewrite with = DoRewrite(payload, &cs);
  ASSERT_EQ(with.result, SpsVuiRewriter::kVuiRewritten);
  VuiReader v(with.out);
  EXPECT_EQ(v.U(1), 1u);    // aspect ratio copied
  EXPECT_EQ(v.U(8), 255u);
  // Aspect ratio code 255 is followed by an explicit 16-bit width and 16-bit height, here 1:1.
  EXPECT_EQ(v.U(32), 0x00010001u);
  EXPECT_EQ(v.U(1), 0u);    // overscan
  EXPECT_EQ(v.U(1), 1u);    // video signal type written
  EXPECT_EQ(v.U(3), 5u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(1), 1u);
  // Primaries, transfer and matrix are one byte each, read together.
  EXPECT_EQ(v.U(24), 0x010101u);
  EXPECT_EQ(v.U(1), 0u);    // chroma loc
  EXPECT_EQ(v.U(1), 1u);    // timing copied
  // One unit per tick at a time scale of 50, followed by the fixed frame rate flag.
  EXPECT_EQ(v.U(32), 1u);
  EXPECT_EQ(v.U(32), 50u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(1), 1u);    // NAL HRD copied
  EXPECT_EQ(v.Ue(), 0u);
  // Two 4-bit scales, 3 for the bit rate and 4 for the buffer size. The count before them is
  // stored minus one, so 0 means a single set of values follows.
  EXPECT_EQ(v.U(8), 0x34u);
  EXPECT_EQ(v.Ue(), 1000u);
  EXPECT_EQ(v.Ue(), 2000u);
  EXPECT_EQ(v.U(1), 1u);
  // Four 5-bit delay and offset lengths packed into one read: 23, 23, 23 and 24.
  EXPECT_EQ(v.U(20), (23u << 15) | (23u << 10) | (23u << 5) | 24u);
  EXPECT_EQ(v.U(1), 0u);    // VCL HRD
  // This bit exists only because an HRD is present; dropping it would shift all the fields after
  // it.
  EXPECT_EQ(v.U(1), 0u);    // low delay
  EXPECT_EQ(v.U(1), 0u);    // pic struct
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.Ue(), 2u);
  EXPECT_EQ(v.Ue(), 1u);
  EXPECT_EQ(v.Ue(), 16u);
  EXPECT_EQ(v.Ue(), 16u);
  EXPECT_EQ(v.Ue(), 0u);
  // A newly written restriction would hold 2, the value of max_num_ref_frames, so 1 shows that the
  // old one was copied.
  EXPECT_EQ(v.Ue(), 1u);  // kept as it was
}

TEST(SpsVuiRewriterTest, ReorderingRestrictionIsReplaced) {
  SpsSpec s;
  s.vui = true;
  s.signal_type = true;
  s.restriction = true;
  s.max_num_ref_frames = 4;
  s.max_num_reorder_frames = 2;
  s.max_dec_frame_buffering = 4;
  const auto payload = SpsPayload(s);
  // The restriction has to be replaced in both runs, since a reorder depth of 2 allows delayed
  // output. Only the colour bytes may differ between them.
  for (bool with_colour : {false, true}) {
    SCOPED_TRACE(with_colour);
    const ColorSpace cs(9, 14, 9, 1);
    const Rewrite r = DoRewrite(payload, with_colour ? &cs : nullptr);
    ASSERT_EQ(r.result, SpsVuiRewriter::kVuiRewritten);
    VuiReader v(r.out);
    EXPECT_EQ(v.U(2), 0u);
    EXPECT_EQ(v.U(1), 1u);
    EXPECT_EQ(v.U(3), 5u);
    EXPECT_EQ(v.U(1), 0u);
    EXPECT_EQ(v.U(1), 1u);
    // Without a colour space the source's own codes 6, 6, 6 survive; otherwise 9, 14, 9 replace
    // them, 14 being 0x0E.
    EXPECT_EQ(v.U(24), with_colour ? 0x090E09u : 0x060606u);
    EXPECT_EQ(v.U(6), 1u);  // five zero flags, then the restriction flag
    EXPECT_EQ(v.U(1), 1u);
    EXPECT_EQ(v.Ue(), 2u);
    EXPECT_EQ(v.Ue(), 1u);
    EXPECT_EQ(v.Ue(), 16u);
    EXPECT_EQ(v.Ue(), 16u);
    EXPECT_EQ(v.Ue(), 0u);
    EXPECT_EQ(v.Ue(), 4u);
  }
}

// POC type 2 already rules out reordering, so the rewriter returns early. The colour space passed
// in is not applied either, yet the parsed state is still filled in.
TEST(SpsVuiRewriterTest, PocTypeTwoIsLeftAlone) {
  SpsSpec s;
  s.poc_type = 2;
  s.max_num_ref_frames = 5;
  const auto payload = SpsPayload(s);
  const ColorSpace cs(1, 1, 1, 2);
  const Rewrite r = DoRewrite(payload, &cs);
  EXPECT_EQ(r.result, SpsVuiRewriter::kPocTypeUnchanged);
  ASSERT_TRUE(r.state);
  EXPECT_EQ(r.state->pic_order_cnt_type, 2u);
  EXPECT_EQ(r.state->max_num_ref_frames, 5u);
  EXPECT_TRUE(r.out.empty());
}

TEST(SpsVuiRewriterTest, ScalingListsAreRefused) {
  SpsSpec s;
  s.profile = 100;
  s.scaling_matrix = true;
  s.scaling_flags = 0x10;
  rtc::LogCapture logs;
  const ColorSpace cs(1, 1, 1, 2);
  const Rewrite r = DoRewrite(SpsPayload(s), &cs);
  EXPECT_EQ(r.result, SpsVuiRewriter::kFailure);
  EXPECT_FALSE(r.state);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(logs.Count("SPS contains scaling lists, which are unsupported."), 1u);

  s.scaling_flags = 0;
  // The scaling matrix is still signalled but no list is flagged, which is accepted: only an
  // actual list causes the refusal.
  const Rewrite ok = DoRewrite(SpsPayload(s), &cs);
  EXPECT_EQ(ok.result, SpsVuiRewriter::kVuiRewritten);

  // 4:4:4 reads twelve flags.
  s.chroma_format_idc = 3;
  s.scaling_flags = 0x001;
  EXPECT_EQ(DoRewrite(SpsPayload(s), &cs).result, SpsVuiRewriter::kFailure);
}

TEST(SpsVuiRewriterTest, EmulationBytesRemovedAndInserted) {
  // Level 0 and a long id code give 42 00 00 00 ..., which needs escaping.
  SpsSpec s;
  // Id 255 is coded as 256 in Exp-Golomb form, whose eight leading zero bits fill the whole byte
  // after the level.
  s.id = 255;
  s.width_mbs = 1;
  s.height_map_units = 1;
  std::vector<uint8_t> raw = testing_util::SpsRbsp(s);
  raw[2] = 0;
  const auto payload = testing_util::Escape(raw);
  ASSERT_GT(payload.size(), raw.size());
  // Escaping puts a 3 after two zero bytes, so 42 00 00 00 becomes 42 00 00 03 00.
  EXPECT_EQ(payload[3], 3);
  const ColorSpace cs(1, 1, 1, 2);
  const Rewrite r = DoRewrite(payload, &cs);
  ASSERT_EQ(r.result, SpsVuiRewriter::kVuiRewritten);
  ASSERT_GE(r.out.size(), 4u);
  EXPECT_EQ(r.out[1], 0);
  EXPECT_EQ(r.out[2], 0);
  EXPECT_EQ(r.out[3], 3);
  // Adding 2 to i, rather than subtracting it from the size, avoids unsigned wraparound on short
  // output. The check is stricter than H.264 itself, where 00 00 04 would need no escape.
  for (size_t i = 0; i + 2 < r.out.size(); ++i) {
    if (r.out[i] == 0 && r.out[i + 1] == 0) {
      EXPECT_EQ(r.out[i + 2], 3) << i;
    }
  }
  const auto parsed = SpsParser::ParseSps(r.out.data(), r.out.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 16u);
  EXPECT_EQ(parsed->colour_primaries, 1u);
}

TEST(SpsVuiRewriterTest, TruncatedSpsFails) {
  SpsSpec s;
  s.vui = true;
  s.timing = true;
  s.restriction = true;
  const auto payload = SpsPayload(s);
  rtc::LogCapture logs;
  // Cut inside the timing fields: parse succeeds up to the VUI, the copy fails.
  const std::vector<uint8_t> cut(payload.begin(), payload.begin() + 8);
  const Rewrite r = DoRewrite(cut, nullptr);
  EXPECT_EQ(r.result, SpsVuiRewriter::kFailure);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(logs.Count("Failed to parse/copy SPS VUI."), 1u);
  // This message comes from the copying step, so it shows that the failure arose there and not in
  // the parsing before it.
  EXPECT_EQ(logs.Count("CopyAndRewriteVui:  (line:"), 1u);
}

// Progressive libx264 output without B-frames signals POC type 2, which the
// rewriter leaves alone; interlaced coding keeps POC type 0.
TEST(SpsVuiRewriterIntegrationTest, ProgressiveStreamWithoutBFramesIsLeftAlone) {
  testing_util::TempDir dir;
  const std::string in = dir.File("in.h264");
  int status = 0;
  testing_util::Run("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                    "testsrc=size=320x240:rate=25 -frames:v 2 -c:v libx264 -bf 0 -f h264 '" +
                        in + "'",
                    &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> bytes = testing_util::ReadFile(in);
  for (const auto& u : H264::FindNaluIndices(bytes.data(), bytes.size())) {
    const uint8_t* p = bytes.data() + u.payload_start_offset;
    // Type 7 is an SPS. The header byte is skipped below because the rewriter expects only what
    // follows it.
    if (H264::ParseNaluType(p[0]) != 7) continue;
    rtc::Buffer dest;
    std::optional<SpsParser::SpsState> state;
    const ColorSpace cs(1, 1, 1, 2);
    EXPECT_EQ(SpsVuiRewriter::ParseAndRewriteSps(p + 1, u.payload_size - 1, &state, &dest, &cs),
              SpsVuiRewriter::kPocTypeUnchanged);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->width, 320u);
    EXPECT_EQ(dest.size(), 0u);
  }
}

// The interlace flags keep x264 off POC type 2, so the SPS really is rewritten. Slices can be
// copied unchanged because their parsing does not depend on the VUI.
TEST(SpsVuiRewriterIntegrationTest, RewrittenStreamDecodesWithNewColour) {
  testing_util::TempDir dir;
  const std::string in = dir.File("in.h264");
  const std::string out = dir.File("out.h264");
  int status = 0;
  const std::string log = testing_util::Run(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
      "-frames:v 20 -pix_fmt yuv420p -c:v libx264 -bf 0 -flags +ildct+ilme -f h264 '" + in +
          "'",
      &status);
  ASSERT_EQ(status, 0) << log;
  const std::vector<uint8_t> bytes = testing_util::ReadFile(in);
  const auto units = H264::FindNaluIndices(bytes.data(), bytes.size());
  ASSERT_FALSE(units.empty());

  const ColorSpace cs(1, 1, 1, 2);
  std::vector<uint8_t> rewritten;
  int sps_count = 0;
  for (const auto& u : units) {
    const uint8_t* p = bytes.data() + u.payload_start_offset;
    // Copies the start code, which lies between start_offset and the NAL header, so the framing of
    // the source is preserved.
    rewritten.insert(rewritten.end(), bytes.data() + u.start_offset, p);
    if (H264::ParseNaluType(p[0]) != 7) {
      rewritten.insert(rewritten.end(), p, p + u.payload_size);
      continue;
    }
    rtc::Buffer dest;
    std::optional<SpsParser::SpsState> state;
    ASSERT_EQ(SpsVuiRewriter::ParseAndRewriteSps(p + 1, u.payload_size - 1, &state, &dest, &cs),
              SpsVuiRewriter::kVuiRewritten);
    // The rewriter's output has no NAL header, so the original one goes first. The payload in
    // `dest` is already escaped and can be appended as it is.
    rewritten.push_back(p[0]);
    rewritten.insert(rewritten.end(), dest.data(), dest.data() + dest.size());
    ++sps_count;
  }
  ASSERT_EQ(sps_count, 1);
  testing_util::WriteFile(out, rewritten);

  const std::string probe = testing_util::Run(
      "ffprobe -v error -show_streams -select_streams v:0 -f h264 '" + out + "'", &status);
  ASSERT_EQ(status, 0) << probe;
  // ffprobe prints full range as "pc", and colour code 1 as "bt709".
  EXPECT_NE(probe.find("color_range=pc"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_transfer=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;

  const std::string decode = testing_util::Run(
      "ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + out + "' -f null -", &status);
  EXPECT_EQ(status, 0);
  // At this log level ffmpeg prints only errors, so any text means that decoding ran into trouble.
  EXPECT_TRUE(decode.empty()) << decode;
  const std::string frames = testing_util::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 -f h264 '" + out + "'");
  // Matches the 20 frames encoded above, so none was lost. std::stoi stops at the newline after
  // the number.
  EXPECT_EQ(std::stoi(frames), 20);
}

}  // namespace
}  // namespace webrtc
