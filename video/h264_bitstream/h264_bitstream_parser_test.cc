/*
 * Checks the bitstream parser against hand-built units and against real encoder output, and the
 * PPS parser on its own. The helpers write header fields bit by bit and wrap them into access
 * units, so the expected QP follows from the numbers passed in. Because the parser keeps its
 * parameter sets, tests feed a key unit first and then slices that depend on it. The integration
 * test encodes short clips with ffmpeg and compares the QP after each access unit with ffmpeg's
 * own header trace.
 */
#include "video/h264_bitstream/h264_bitstream_parser.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/h264_test_util.h"
#include "video/h264_bitstream/pps_parser.h"

namespace webrtc {
namespace {

using testing_util::AppendNalu;
using testing_util::Bits;
using testing_util::Escape;
using testing_util::SpsPayload;
using testing_util::SpsSpec;

// The zeros switch off the optional slice header parts: no weight table, no redundant picture
// count and one reference per list. IdrSlice and PSlice depend on that layout.
std::vector<uint8_t> Pps(int32_t pic_init_qp_minus26, bool cabac = false) {
  Bits b;
  b.Ue(0).Ue(0).U(cabac, 1).U(0, 1).Ue(0).Ue(0).Ue(0).U(0, 1).U(0, 2);
  b.Se(pic_init_qp_minus26).Se(0).Se(0).U(1, 1).U(0, 1).U(0, 1);
  return Escape(b.Rbsp());
}

// Slices for the default SpsSpec: 4-bit frame_num, 6-bit POC LSB, CAVLC.
std::vector<uint8_t> IdrSlice(int32_t qp_delta) {
  Bits b;
  b.Ue(0).Ue(7).Ue(0).U(0, 4).Ue(0).U(0, 6).U(0, 2).Se(qp_delta);
  b.U(0x5A, 8);  // some slice data
  return Escape(b.Rbsp());
}

// Type 5 reduces to a P slice. The three single zero bits are the reference count override, list
// modification and adaptive marking flags. The last is read only when nal_ref_idc is nonzero, so
// the NAL header must have it set. frame_num must fit in 4 bits.
std::vector<uint8_t> PSlice(int32_t qp_delta, uint32_t frame_num = 1) {
  Bits b;
  b.Ue(0).Ue(5).Ue(0).U(frame_num, 4).U(2 * frame_num, 6).U(0, 1).U(0, 1).U(0, 1).Se(qp_delta);
  b.U(0x5A, 8);
  return Escape(b.Rbsp());
}

// The headers are SPS (0x67), PPS (0x68) and IDR slice (0x65), in the order the parser needs them.
std::vector<uint8_t> KeyUnit(int32_t init_qp, int32_t delta) {
  std::vector<uint8_t> au;
  AppendNalu(&au, 0x67, SpsPayload(SpsSpec()));
  AppendNalu(&au, 0x68, Pps(init_qp));
  AppendNalu(&au, 0x65, IdrSlice(delta));
  return au;
}

// Carries no parameter sets, so it parses only after a key unit. The default header 0x41 is a
// non-IDR slice with nal_ref_idc 2.
std::vector<uint8_t> DeltaUnit(int32_t delta, uint8_t header = 0x41) {
  std::vector<uint8_t> au;
  AppendNalu(&au, header, PSlice(delta));
  return au;
}

// With a base of 26 - 2 = 24, the deltas 4, -3 and 7 give 28, 21 and 31.
TEST(H264BitstreamParserTest, QpOfKeyAndDeltaUnits) {
  H264BitstreamParser parser;
  int qp = -1;
  EXPECT_FALSE(parser.GetLastSliceQp(&qp));
  const auto key = KeyUnit(-2, 4);
  ASSERT_TRUE(parser.ParseBitstream(key.data(), key.size()));
  ASSERT_TRUE(parser.GetLastSliceQp(&qp));
  EXPECT_EQ(qp, 28);
  const auto delta = DeltaUnit(-3);
  ASSERT_TRUE(parser.ParseBitstream(delta.data(), delta.size()));
  ASSERT_TRUE(parser.GetLastSliceQp(&qp));
  EXPECT_EQ(qp, 21);

  // SEI and access unit delimiters change nothing.
  std::vector<uint8_t> with_extra;
  // Type 9 is the delimiter and type 6 the SEI; both come before the slice that sets the new QP.
  AppendNalu(&with_extra, 0x09, {0xF0});
  AppendNalu(&with_extra, 0x06, {0x05, 0x01, 0xAA, 0x80});
  const auto more = DeltaUnit(7);
  with_extra.insert(with_extra.end(), more.begin(), more.end());
  ASSERT_TRUE(parser.ParseBitstream(with_extra.data(), with_extra.size()));
  ASSERT_TRUE(parser.GetLastSliceQp(&qp));
  EXPECT_EQ(qp, 31);

  // No start code: true, nothing changes.
  const uint8_t junk[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_TRUE(parser.ParseBitstream(junk, sizeof(junk)));
  ASSERT_TRUE(parser.GetLastSliceQp(&qp));
  EXPECT_EQ(qp, 31);
}

TEST(H264BitstreamParserTest, SliceWithoutParameterSets) {
  rtc::LogCapture logs;
  H264BitstreamParser parser;
  const auto delta = DeltaUnit(-3);
  EXPECT_FALSE(parser.ParseBitstream(delta.data(), delta.size()));
  // Error 1 is kInvalidStream.
  EXPECT_EQ(logs.Count("Failed to parse bitstream. Error: 1"), 1u);
  int qp = 0;
  EXPECT_FALSE(parser.GetLastSliceQp(&qp));
}

TEST(H264BitstreamParserTest, FailedSpsClearsItUntilTheNextGoodOne) {
  rtc::LogCapture logs;
  H264BitstreamParser parser;
  const auto key = KeyUnit(-2, 4);
  ASSERT_TRUE(parser.ParseBitstream(key.data(), key.size()));

  std::vector<uint8_t> bad;
  AppendNalu(&bad, 0x67, {0x42, 0x00});  // truncated SPS
  // Not reached, because parsing stops at the failed SPS. Its delta of 1 would give 25, so the 28
  // expected below also shows that it was skipped.
  AppendNalu(&bad, 0x65, IdrSlice(1));
  EXPECT_FALSE(parser.ParseBitstream(bad.data(), bad.size()));
  EXPECT_EQ(logs.Count("Unable to parse SPS from H264 bitstream."), 1u);

  const auto delta = DeltaUnit(-3);
  // The PPS is still held, so the missing SPS alone causes the refusal, and it happens before the
  // stored delta is reset.
  EXPECT_FALSE(parser.ParseBitstream(delta.data(), delta.size()));
  EXPECT_EQ(logs.Count("Failed to parse bitstream. Error: 1"), 1u);
  int qp = 0;
  ASSERT_TRUE(parser.GetLastSliceQp(&qp));
  EXPECT_EQ(qp, 28);  // the value stored before

  ASSERT_TRUE(parser.ParseBitstream(key.data(), key.size()));
  ASSERT_TRUE(parser.ParseBitstream(delta.data(), delta.size()));
  ASSERT_TRUE(parser.GetLastSliceQp(&qp));
  EXPECT_EQ(qp, 21);

  std::vector<uint8_t> bad_pps;
  // 26 + 26 = 52 is above the maximum of 51, so the PPS parser itself rejects it.
  AppendNalu(&bad_pps, 0x68, Pps(26));  // QP 52 refused
  EXPECT_FALSE(parser.ParseBitstream(bad_pps.data(), bad_pps.size()));
  EXPECT_EQ(logs.Count("Unable to parse PPS from H264 bitstream."), 1u);
  // The delta of -3 is still stored, but without a PPS there is no base to add it to.
  EXPECT_FALSE(parser.GetLastSliceQp(&qp));
}

// Separates the two range checks. A sum of -1 or 52 still parses and fails in GetLastSliceQp,
// while a delta of 52 or -52 already fails in the slice header. The last two cases hit the limits
// 0 and 51 exactly.
TEST(H264BitstreamParserTest, QpOutOfRange) {
  struct Case {
    int32_t init, delta;
    bool parses;
    const char* log;
  } cases[] = {
      {-26, -1, true, "Parsed invalid QP from bitstream."},
      {25, 1, true, "Parsed invalid QP from bitstream."},
      {0, 52, false, "Parsed QP value out of range."},
      {0, -52, false, "Parsed QP value out of range."},
      {-26, 0, true, nullptr},
      {25, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.init << " " << c.delta);
    rtc::LogCapture logs;
    H264BitstreamParser parser;
    const auto key = KeyUnit(c.init, c.delta);
    EXPECT_EQ(parser.ParseBitstream(key.data(), key.size()), c.parses);
    // Outside the QP range, so it cannot be mistaken for a parsed value.
    int qp = -100;
    const bool got = parser.GetLastSliceQp(&qp);
    EXPECT_EQ(got, c.log == nullptr);
    if (got) {
      EXPECT_EQ(qp, 26 + c.init + c.delta);
    }
    if (c.log) {
      EXPECT_EQ(logs.Count(c.log), 1u);
    }
  }
}

// Types 20 and 21 give the headers 0x54 and 0x55. The direct call shows the exact result, which
// ParseSlice reduces to false and a logged number.
TEST(H264BitstreamParserTest, ExtensionSlicesAreUnsupported) {
  for (uint8_t type : {20, 21}) {
    rtc::LogCapture logs;
    H264BitstreamParser parser;
    const auto key = KeyUnit(0, 0);
    ASSERT_TRUE(parser.ParseBitstream(key.data(), key.size()));
    std::vector<uint8_t> unit = {static_cast<uint8_t>(0x40 | type)};
    const auto body = PSlice(2);
    unit.insert(unit.end(), body.begin(), body.end());
    EXPECT_EQ(parser.ParseNonParameterSetNalu(unit.data(), unit.size(), type),
              H264BitstreamParser::kUnsupportedStream);
    // Counted before ParseSlice runs, because that call logs the same message again.
    EXPECT_EQ(logs.Count("Unsupported nal unit type."), 1u);
    EXPECT_FALSE(parser.ParseSlice(unit.data(), unit.size()));
    EXPECT_EQ(logs.Count("Failed to parse bitstream. Error: 2"), 1u);
  }
}

TEST(H264BitstreamParserTest, TruncatedSliceNamesTheFailedRead) {
  rtc::LogCapture logs;
  H264BitstreamParser parser;
  const auto key = KeyUnit(0, 0);
  ASSERT_TRUE(parser.ParseBitstream(key.data(), key.size()));
  // Eight zero bits hold no 1 to end the Exp-Golomb prefix, so the first read fails.
  const uint8_t cut[] = {0x41, 0x00};  // first_mb_in_slice code runs out
  EXPECT_EQ(parser.ParseNonParameterSetNalu(cut, sizeof(cut), 1),
            H264BitstreamParser::kInvalidStream);
  // The expected text is the source text of the failing call as the macro records it, so it must
  // match the parser's spelling exactly.
  EXPECT_EQ(logs.Count("ParseNonParameterSetNalu: FAILED: "
                       "slice_reader.ReadExponentialGolombAndGetBitsNum(&golomb_tmp, &num_bits)"),
            1u);
}

TEST(PpsParserTest, ReadsFieldsAndSliceGroups) {
  // Three groups need 2 bits per group id, and the coded 3 means four map units, so the ids fill 8
  // bits. The fields written after them come out right only if exactly those 8 bits are skipped.
  Bits b;
  // id 2, sps 1, CABAC, bottom field flag, 3 slice groups of map type 6.
  b.Ue(2).Ue(1).U(1, 1).U(1, 1).Ue(2).Ue(6).Ue(3).U(0b01101100, 8);
  b.Ue(2).Ue(1).U(1, 1).U(2, 2).Se(-5).Se(0).Se(0).U(0, 2).U(1, 1);
  const auto payload = Escape(b.Rbsp());
  const auto pps = PpsParser::ParsePps(payload.data(), payload.size());
  ASSERT_TRUE(pps);
  EXPECT_EQ(pps->id, 2u);
  EXPECT_EQ(pps->sps_id, 1u);
  EXPECT_TRUE(pps->entropy_coding_mode_flag);
  EXPECT_TRUE(pps->bottom_field_pic_order_in_frame_present_flag);
  EXPECT_EQ(pps->num_ref_idx_l0_default_active_minus1, 2u);
  EXPECT_EQ(pps->num_ref_idx_l1_default_active_minus1, 1u);
  EXPECT_TRUE(pps->weighted_pred_flag);
  EXPECT_EQ(pps->weighted_bipred_idc, 2u);
  EXPECT_EQ(pps->pic_init_qp_minus26, -5);
  EXPECT_EQ(pps->redundant_pic_cnt_present_flag, 1u);
  // The first 24 bits end 3 bits into the group ids, so the parse must fail.
  EXPECT_FALSE(PpsParser::ParsePps(payload.data(), 3));
}

// Per-slice QPs as ffmpeg's header trace reports them.
std::vector<int> TraceQps(const std::string& file) {
  // Copies the stream through the trace_headers filter and discards the output, so nothing is
  // re-encoded and the trace describes the same file the parser reads.
  const std::string out = testing_util::Run(
      "ffmpeg -hide_banner -nostdin -nostats -f h264 -i '" + file +
      "' -c copy -bsf:v trace_headers -f null -");
  std::vector<int> qps;
  int init = 0;
  std::istringstream lines(out);
  std::string line;
  // Matches a field name, its raw bits and the decimal value after the equals sign. Group 1 is the
  // name and group 2 the value.
  const std::regex value(R"(\s(pic_init_qp_minus26|slice_qp_delta)\s+[01]+ = (-?\d+))");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, m, value)) continue;
    const int v = std::stoi(m[2]);
    if (m[1] == "pic_init_qp_minus26") {
      // The latest base applies to the slices that follow, as in the parser. A base of -3 followed
      // by a delta of 2 gives 25.
      init = v;
    } else {
      qps.push_back(26 + init + v);
    }
  }
  return qps;
}

bool IsSlice(uint8_t type) { return type == 1 || type == 5; }

// name becomes the test name suffix, so it is limited to letters, digits and underscores; args
// goes into the ffmpeg command line unchanged.
struct Fixture {
  const char* name;
  const char* args;
};

class H264BitstreamParserIntegrationTest : public testing::TestWithParam<Fixture> {};

TEST_P(H264BitstreamParserIntegrationTest, QpPerAccessUnitMatchesTrace) {
  testing_util::TempDir dir;
  const std::string file = dir.File("s.h264");
  int status = 0;
  const std::string log = testing_util::Run(
      std::string("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                  "testsrc=size=176x144:rate=25 -frames:v 24 -c:v libx264 ") +
          GetParam().args + " -f h264 '" + file + "'",
      &status);
  ASSERT_EQ(status, 0) << log;
  const std::vector<uint8_t> bytes = testing_util::ReadFile(file);
  const std::vector<int> expected = TraceQps(file);
  // 24 frames with at least one slice each.
  ASSERT_GE(expected.size(), 24u);

  // Split into access units: a new one starts at a non-slice unit after a
  // slice, or at a slice whose first_mb_in_slice is 0.
  const auto units = H264::FindNaluIndices(bytes.data(), bytes.size());
  std::vector<std::pair<size_t, size_t>> aus;  // begin, end
  std::vector<size_t> slices_per_au;
  bool prev_slice = false;
  for (const auto& u : units) {
    const uint8_t* p = bytes.data() + u.payload_start_offset;
    const bool slice = IsSlice(H264::ParseNaluType(p[0]));
    // An Exp-Golomb 0 is the single bit 1, so the top bit of the byte after the header tells
    // whether first_mb_in_slice is 0.
    const bool first_mb_zero = u.payload_size > 1 && (p[1] & 0x80);
    // With four slices per picture, the second to fourth have a nonzero first_mb_in_slice and stay
    // in the same unit. Parameter sets after a slice open the next one.
    if (aus.empty() || (prev_slice && (!slice || first_mb_zero))) {
      aus.push_back({u.start_offset, 0});
      slices_per_au.push_back(0);
    }
    // Moves the end forward with each NAL unit, so the range covers the whole access unit.
    aus.back().second = u.payload_start_offset + u.payload_size;
    if (slice) ++slices_per_au.back();
    prev_slice = slice;
  }

  H264BitstreamParser parser;
  size_t slice_index = 0;
  size_t checked = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    // A group without slices yields no new QP to compare.
    if (slices_per_au[i] == 0) continue;
    ASSERT_TRUE(parser.ParseBitstream(bytes.data() + aus[i].first, aus[i].second - aus[i].first))
        << "unit " << i;
    slice_index += slices_per_au[i];
    ASSERT_LE(slice_index, expected.size());
    int qp = -1;
    ASSERT_TRUE(parser.GetLastSliceQp(&qp));
    // The parser reports the last slice of the unit, so with four slices the first unit is
    // compared with expected[3].
    EXPECT_EQ(qp, expected[slice_index - 1]) << "access unit " << i;
    ++checked;
  }
  // Every traced slice was assigned to a checked unit, and the units match the 24 encoded frames.
  EXPECT_EQ(slice_index, expected.size());
  EXPECT_EQ(checked, 24u);
}

// The option sets steer the parser through different header branches: CAVLC without
// cabac_init_idc, B slices, weight tables, interlaced coding, several slices per picture, and
// scaling matrices in the parameter sets.
INSTANTIATE_TEST_SUITE_P(
    Streams, H264BitstreamParserIntegrationTest,
    testing::Values(Fixture{"cavlc", "-bf 0 -x264-params cabac=0"},
                    Fixture{"cabac_bframes", "-bf 3 -x264-params b-pyramid=normal"},
                    Fixture{"weightp", "-bf 2 -x264-params weightp=2:weightb=1"},
                    Fixture{"interlaced", "-bf 2 -flags +ildct+ilme"},
                    Fixture{"slices", "-bf 1 -x264-params slices=4"},
                    Fixture{"cqm", "-bf 2 -x264-params cqm=jvt"}),
    [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webrtc
