/*
 * Tests the send path's SPS rewriter in two ways. The unit tests build sets from an SpsSpec,
 * rewrite them with DoRewrite and read the output bit by bit with VuiReader, which relies on
 * ParseSpsToVuiFlag to stop at the first VUI field. The integration tests encode a short clip with
 * the ffmpeg command, rewrite the SPS units of the stream and compare header traces and decoded
 * frame hashes, so they need an ffmpeg with libx264 on the path.
 */
#include "video/h264_bitstream/qos_sps_vui_rewriter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/h264_test_util.h"

namespace webrtc_qos {
namespace {

using webrtc::testing_util::SpsPayload;
using webrtc::testing_util::SpsSpec;

// Type 7 in the low five bits, nal_ref_idc 3 above them.
constexpr uint8_t kSpsHeader = 0x67;

struct Rewrite {
  SpsVuiRewriter::ParseResult result;
  std::optional<SpsParser::ParsedSps> sps;
  std::vector<uint8_t> out;  // header byte, then the escaped payload if rewritten
};

Rewrite DoRewrite(const std::vector<uint8_t>& payload) {
  Rewrite r;
  rtc::Buffer dest;
  // The rewriter appends to what is already there, so the header goes in first; a result other
  // than kVuiRewritten leaves just this byte.
  dest.AppendData(&kSpsHeader, 1);
  r.result = SpsVuiRewriter::ParseAndRewriteSps(payload.data(), payload.size(), &r.sps, &dest);
  r.out.assign(dest.data(), dest.data() + dest.size());
  return r;
}

// Reads the rewritten VUI, from vui_parameters_present_flag on.
class VuiReader {
 public:
  // out[0] is the NAL header and not part of the RBSP. reader_ points into rbsp_, which the member
  // order builds first, and parsing moves it to the first bit after the VUI flag.
  explicit VuiReader(const std::vector<uint8_t>& out)
      : rbsp_(webrtc::H264::ParseRbsp(out.data() + 1, out.size() - 1)),
        reader_(rbsp_.data(), rbsp_.size()) {
    sps_ = SpsParser::ParseSpsToVuiFlag(&reader_);
  }
  bool ok() const { return sps_ && sps_->vui_parameters_present_flag == 1; }
  uint32_t U(size_t n) {
    uint32_t v = 0;
    EXPECT_TRUE(reader_.ReadBits(&v, n));
    return v;
  }
  uint32_t Ue() {
    uint32_t v = 0;
    EXPECT_TRUE(reader_.ReadExponentialGolomb(&v));
    return v;
  }
  // The copied stop bit, then zero bits: the source's alignment and the fill
  // up to the byte boundary.
  void ExpectTrailingBits() {
    EXPECT_EQ(U(1), 1u);
    while (reader_.RemainingBitCount() > 0) EXPECT_EQ(U(1), 0u);
  }

 private:
  std::vector<uint8_t> rbsp_;
  rtc::BitBuffer reader_;
  std::optional<SpsParser::ParsedSps> sps_;
};

// Reads the fields in syntax order: the flag, motion vectors over picture boundaries, the two size
// denominators, the two motion vector lengths, then reordering and buffering. As the restriction
// ends the VUI, only trailing bits may follow.
void ExpectRestriction(VuiReader* v, uint32_t buffering) {
  EXPECT_EQ(v->U(1), 1u);  // bitstream_restriction_flag
  EXPECT_EQ(v->U(1), 1u);
  EXPECT_EQ(v->Ue(), 2u);
  EXPECT_EQ(v->Ue(), 1u);
  EXPECT_EQ(v->Ue(), 16u);
  EXPECT_EQ(v->Ue(), 16u);
  EXPECT_EQ(v->Ue(), 0u);
  EXPECT_EQ(v->Ue(), buffering);
  v->ExpectTrailingBits();
}

TEST(QosSpsVuiRewriterTest, ResultsAndUntouchedOutputs) {
  struct Row {
    const char* name;
    SpsSpec spec;
    SpsVuiRewriter::ParseResult result;
  };
  // POC type 2 makes output order equal decoding order, so there is no reordering to rule out.
  SpsSpec poc2;
  poc2.poc_type = 2;
  // Zero reordering and buffering equal to the reference frames is what the rewriter would write,
  // so this set needs no change.
  SpsSpec optimal;
  optimal.vui = true;
  optimal.restriction = true;
  optimal.max_num_ref_frames = 2;
  optimal.max_dec_frame_buffering = 2;
  SpsSpec scaling;
  scaling.profile = 100;
  scaling.scaling_matrix = true;
  // Sets the last of the eight list flags.
  scaling.scaling_flags = 0x01;
  SpsSpec scaling_135 = scaling;
  scaling_135.profile = 135;
  const Row rows[] = {
      {"poc type 2", poc2, SpsVuiRewriter::kPocTypeUnchanged},
      {"optimal restriction", optimal, SpsVuiRewriter::kVuiOk},
      {"scaling list", scaling, SpsVuiRewriter::kFailure},
      {"scaling list, profile 135", scaling_135, SpsVuiRewriter::kFailure},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rtc::LogCapture logs;
    const Rewrite r = DoRewrite(SpsPayload(row.spec));
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(r.out, std::vector<uint8_t>{kSpsHeader});
    EXPECT_EQ(r.sps.has_value(), row.result != SpsVuiRewriter::kFailure);
    if (row.result == SpsVuiRewriter::kFailure) {
      EXPECT_EQ(logs.Count("SPS contains scaling lists, which are unsupported."), 1u);
    }
  }
  EXPECT_EQ(DoRewrite({}).result, SpsVuiRewriter::kFailure);
}

TEST(QosSpsVuiRewriterTest, SpsWithoutVuiGainsRestriction) {
  SpsSpec s;
  s.max_num_ref_frames = 3;
  const Rewrite r = DoRewrite(SpsPayload(s));
  ASSERT_EQ(r.result, SpsVuiRewriter::kVuiRewritten);
  ASSERT_TRUE(r.sps);
  // The parsed fields describe the input, so the flag is 0 here although the output has it set.
  EXPECT_EQ(r.sps->vui_parameters_present_flag, 0u);
  EXPECT_EQ(r.sps->max_num_ref_frames, 3u);
  EXPECT_EQ(r.out[0], kSpsHeader);
  VuiReader v(r.out);
  ASSERT_TRUE(v.ok());
  // Aspect ratio, overscan, signal type, chroma location, timing, NAL HRD, VCL HRD and picture
  // structure.
  EXPECT_EQ(v.U(8), 0u);  // eight absent-field flags
  ExpectRestriction(&v, 3);
}

TEST(QosSpsVuiRewriterTest, VuiIsCopiedAndRestrictionReplaced) {
  // Buffering above the reference frames, a sample aspect ratio and one HRD
  // triple: all copied, the restriction rewritten.
  SpsSpec s;
  s.profile = 135;
  s.vui = true;
  s.aspect_255 = true;
  s.nal_hrd = true;
  s.timing = true;
  s.restriction = true;
  s.max_num_ref_frames = 2;
  s.max_num_reorder_frames = 0;
  // Reordering is already 0, so the buffering of 5 against 2 reference frames is what calls for
  // the rewrite.
  s.max_dec_frame_buffering = 5;
  const Rewrite r = DoRewrite(SpsPayload(s));
  ASSERT_EQ(r.result, SpsVuiRewriter::kVuiRewritten);
  VuiReader v(r.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(8), 255u);
  EXPECT_EQ(v.U(32), 0x00010001u);
  EXPECT_EQ(v.U(1), 0u);  // overscan
  EXPECT_EQ(v.U(1), 0u);  // video signal type
  EXPECT_EQ(v.U(1), 0u);  // chroma location
  EXPECT_EQ(v.U(1), 1u);  // timing
  EXPECT_EQ(v.U(32), 1u);
  EXPECT_EQ(v.U(32), 50u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(1), 1u);  // NAL HRD with one triple
  EXPECT_EQ(v.Ue(), 0u);
  EXPECT_EQ(v.U(8), 0x34u);
  EXPECT_EQ(v.Ue(), 1000u);
  EXPECT_EQ(v.Ue(), 2000u);
  EXPECT_EQ(v.U(1), 1u);
  EXPECT_EQ(v.U(20), (23u << 15) | (23u << 10) | (23u << 5) | 24u);
  EXPECT_EQ(v.U(1), 0u);  // VCL HRD
  EXPECT_EQ(v.U(1), 0u);  // low delay
  EXPECT_EQ(v.U(1), 0u);  // picture structure
  ExpectRestriction(&v, 2);
}

TEST(QosSpsVuiRewriterTest, OutputIsFilledAndEscaped) {
  // Level 0 and a long id code give 42 00 00 00 ..., which needs escaping.
  SpsSpec s;
  s.id = 255;
  s.width_mbs = 1;
  s.height_map_units = 1;
  std::vector<uint8_t> raw = webrtc::testing_util::SpsRbsp(s);
  // The level is the third byte. The id 255 is coded as 256 behind eight zero bits, so the next
  // byte is zero too, giving 42 00 00 00 80. The edit comes before escaping, so that the escapes
  // fit the final bytes.
  raw[2] = 0;
  const Rewrite r = DoRewrite(webrtc::testing_util::Escape(raw));
  ASSERT_EQ(r.result, SpsVuiRewriter::kVuiRewritten);
  ASSERT_GE(r.out.size(), 5u);
  EXPECT_EQ(r.out[2], 0);
  EXPECT_EQ(r.out[3], 0);
  EXPECT_EQ(r.out[4], 3);
  for (size_t i = 1; i + 2 < r.out.size(); ++i) {
    if (r.out[i] == 0 && r.out[i + 1] == 0) {
      EXPECT_LE(3, r.out[i + 2]) << i;
    }
  }
  VuiReader v(r.out);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.U(8), 0u);
  ExpectRestriction(&v, 1);
}

TEST(QosSpsVuiRewriterTest, DestinationGrowsByHalfOrToWhatIsNeeded) {
  // Growth rule of the destination buffer: max(capacity * 1.5, needed).
  rtc::Buffer b;
  // From empty, the need of 10 is used as it is. Then 10 * 1.5 = 15 covers 11, while 15 * 1.5
  // falls short of 40, so 40 is used; without headroom 41 stays 41.
  b.EnsureCapacityWithHeadroom(10, true);
  EXPECT_EQ(b.capacity(), 10u);
  b.EnsureCapacityWithHeadroom(11, true);
  EXPECT_EQ(b.capacity(), 15u);
  b.EnsureCapacityWithHeadroom(40, true);
  EXPECT_EQ(b.capacity(), 40u);
  b.EnsureCapacityWithHeadroom(41, false);
  EXPECT_EQ(b.capacity(), 41u);
}

namespace tu = webrtc::testing_util;

// Encodes 20 frames with `options`, rewrites every SPS; the rewritten stream
// and the per-frame hashes of both streams decoded.
struct StreamRewrite {
  // One entry per SPS in stream order; the same index in max_num_ref_frames belongs to the same
  // SPS.
  std::vector<SpsVuiRewriter::ParseResult> results;
  std::vector<uint32_t> max_num_ref_frames;
  std::string trace;  // trace_headers of the rewritten stream
  std::vector<std::string> original_hashes;
  std::vector<std::string> rewritten_hashes;
};

std::vector<std::string> Hashes(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field; the space before it stays, equally for both
    // streams.
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Fills *r instead of returning it, because ASSERT_EQ needs a void function; callers wrap the call
// in ASSERT_NO_FATAL_FAILURE so that a failed encode ends the test.
void EncodeAndRewrite(const std::string& options, StreamRewrite* r) {
  tu::TempDir dir;
  const std::string in = dir.File("in.h264");
  const std::string out = dir.File("out.h264");
  int status = 0;
  const std::string log = tu::Run(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
      "-frames:v 20 -pix_fmt yuv420p -c:v libx264 " + options + " -f h264 '" + in + "'",
      &status);
  ASSERT_EQ(status, 0) << log;
  const std::vector<uint8_t> bytes = tu::ReadFile(in);
  std::vector<uint8_t> rewritten;
  for (const auto& u : webrtc::H264::FindNaluIndices(bytes.data(), bytes.size())) {
    const uint8_t* p = bytes.data() + u.payload_start_offset;
    // The start code is copied as found, so its three- or four-byte form is kept.
    rewritten.insert(rewritten.end(), bytes.data() + u.start_offset, p);
    if ((p[0] & 31) != 7) {
      rewritten.insert(rewritten.end(), p, p + u.payload_size);
      continue;
    }
    rtc::Buffer dest;
    dest.AppendData(p, 1);
    std::optional<SpsParser::ParsedSps> sps;
    r->results.push_back(SpsVuiRewriter::ParseAndRewriteSps(p + 1, u.payload_size - 1, &sps, &dest));
    r->max_num_ref_frames.push_back(sps ? sps->max_num_ref_frames : 0);
    // For other results dest has only the header byte, so the unit is copied from the source.
    if (r->results.back() == SpsVuiRewriter::kVuiRewritten) {
      rewritten.insert(rewritten.end(), dest.data(), dest.data() + dest.size());
    } else {
      rewritten.insert(rewritten.end(), p, p + u.payload_size);
    }
  }
  tu::WriteFile(out, rewritten);
  // With -c copy the packets are not re-encoded, so the trace shows the rewritten headers
  // themselves.
  r->trace = tu::Run("ffmpeg -hide_banner -nostdin -loglevel verbose -f h264 -i '" + out +
                     "' -c copy -bsf:v trace_headers -f null -");
  // Passthrough keeps ffmpeg from repeating or dropping frames to fit a frame rate, so each
  // decoded frame gives one hash.
  r->original_hashes = Hashes(tu::Run("ffmpeg -hide_banner -nostdin -loglevel error -f h264 -i '" +
                                      in + "' -fps_mode passthrough -f framemd5 - 2>/dev/null"));
  r->rewritten_hashes = Hashes(tu::Run("ffmpeg -hide_banner -nostdin -loglevel error -f h264 -i '" +
                                       out + "' -fps_mode passthrough -f framemd5 - 2>/dev/null"));
}

// The value trace_headers prints for the first `name` line; -1 when absent.
int TraceValue(const std::string& trace, const std::string& name) {
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // The spaces around the name keep it from matching inside a longer one.
    const size_t at = line.find(" " + name + " ");
    if (at == std::string::npos) continue;
    const size_t eq = line.rfind('=');
    if (eq == std::string::npos) continue;
    return std::stoi(line.substr(eq + 1));
  }
  return -1;
}

TEST(QosSpsVuiRewriterIntegrationTest, ProgressiveWithoutBFramesIsLeftAlone) {
  StreamRewrite r;
  ASSERT_NO_FATAL_FAILURE(EncodeAndRewrite("-bf 0", &r));
  ASSERT_EQ(r.results.size(), 1u);
  // The encoder picks POC type 2 for progressive video without B-frames, so the SPS passes through
  // unchanged.
  EXPECT_EQ(r.results[0], SpsVuiRewriter::kPocTypeUnchanged);
  EXPECT_EQ(r.rewritten_hashes, r.original_hashes);
}

// Interlaced coding keeps POC type 0. libx264 may already write a restriction
// without reordering (the SPS then goes out as it is); either way the stream
// sent declares it.
TEST(QosSpsVuiRewriterIntegrationTest, InterlacedWithoutBFramesDeclaresNoReordering) {
  StreamRewrite r;
  ASSERT_NO_FATAL_FAILURE(EncodeAndRewrite("-bf 0 -flags +ildct+ilme", &r));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_TRUE(r.results[0] == SpsVuiRewriter::kVuiOk ||
              r.results[0] == SpsVuiRewriter::kVuiRewritten)
      << r.results[0];
  EXPECT_EQ(TraceValue(r.trace, "bitstream_restriction_flag"), 1) << r.trace;
  EXPECT_EQ(TraceValue(r.trace, "max_num_reorder_frames"), 0);
  EXPECT_EQ(TraceValue(r.trace, "max_dec_frame_buffering"),
            static_cast<int>(r.max_num_ref_frames[0]));
  // Without this count two empty lists, from decodes that failed, would compare equal below.
  ASSERT_EQ(r.original_hashes.size(), 20u);
  EXPECT_EQ(r.rewritten_hashes, r.original_hashes);
}

// With B-frames the rewrite still declares no reordering: its headers are
// checked, not its output order, which a decoder trusting them changes.
TEST(QosSpsVuiRewriterIntegrationTest, BFrameStreamHeadersAreRewritten) {
  StreamRewrite r;
  ASSERT_NO_FATAL_FAILURE(EncodeAndRewrite("-bf 2", &r));
  ASSERT_EQ(r.results.size(), 1u);
  // B-frames need reordering, so the encoder's own SPS cannot already match the wanted
  // restriction.
  EXPECT_EQ(r.results[0], SpsVuiRewriter::kVuiRewritten);
  EXPECT_EQ(TraceValue(r.trace, "bitstream_restriction_flag"), 1) << r.trace;
  EXPECT_EQ(TraceValue(r.trace, "max_num_reorder_frames"), 0);
  // Index 0 is valid because exactly one SPS was required above.
  EXPECT_EQ(TraceValue(r.trace, "max_dec_frame_buffering"),
            static_cast<int>(r.max_num_ref_frames[0]));
}

}  // namespace
}  // namespace webrtc_qos
