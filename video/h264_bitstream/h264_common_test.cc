/*
 * Checks the NAL helpers on hand-computed tables and on random data, then SPS parsing on sets
 * built by the test utilities. The escaping tests run WriteRbsp and ParseRbsp against each other
 * and also against fixed bytes, since a round trip alone would pass if both shared the same
 * mistake. The SPS tests fill an SpsSpec, turn it into bytes and compare what SpsParser reads with
 * the values put in.
 */
#include "video/h264_bitstream/h264_common.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video/h264_bitstream/h264_test_util.h"
#include "video/h264_bitstream/sps_parser.h"

namespace webrtc {
namespace {

using testing_util::SpsPayload;
using testing_util::SpsSpec;

// Each expected triple is start_offset, payload_start_offset and payload_size. In the first row
// the second code starts at 7, so the first payload, which begins at 4, has 7 - 4 = 3 bytes.
struct NaluCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<H264::NaluIndex> expected;
};

TEST(H264CommonTest, FindNaluIndicesTable) {
  const std::vector<NaluCase> cases = {
      {"four then three byte code",
       {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 1, 0x68, 0xCC},
       {{0, 4, 3}, {7, 10, 2}}},
      {"three byte code after a zero byte",
       {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0x11, 0x22},
       {{0, 4, 1}, {5, 9, 3}}},
      {"leading bytes belong to no unit", {0x55, 0x66, 0, 0, 1, 0x65, 0x01}, {{2, 5, 2}}},
      {"three bytes", {0, 0, 1}, {}},
      {"code in the last three bytes", {0x11, 0x22, 0x33, 0, 0, 1}, {}},
      {"code ending at the last byte but one", {0x11, 0x22, 0, 0, 1, 0x41}, {{2, 5, 1}}},
      {"no code", {1, 2, 3, 4, 5, 6, 7, 8}, {}},
  };
  for (const NaluCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = H264::FindNaluIndices(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].start_offset, c.expected[i].start_offset) << i;
      EXPECT_EQ(found[i].payload_start_offset, c.expected[i].payload_start_offset) << i;
      EXPECT_EQ(found[i].payload_size, c.expected[i].payload_size) << i;
    }
  }
  EXPECT_EQ(H264::ParseNaluType(0x67), 7);
  EXPECT_EQ(H264::ParseNaluType(0x65), 5);
  // Only the low five bits count: 0xFF & 0x1F is 31.
  EXPECT_EQ(H264::ParseNaluType(0xFF), 31);
}

TEST(H264CommonTest, RbspRoundTripOverZeroRuns) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> len_dist(0, 300);
  std::uniform_int_distribution<int> byte_dist(0, 9);
  for (int iter = 0; iter < 500; ++iter) {
    std::vector<uint8_t> raw(static_cast<size_t>(len_dist(rng)));
    // Mostly zeros and small values, so 00 00 0x runs are everywhere.
    for (auto& b : raw) {
      const int r = byte_dist(rng);
      // Of the ten equally likely values, 0 to 4 give 0, 5 to 8 give 0 to 3 and 9 gives 0xA7, so
      // about six in ten bytes are zero.
      b = static_cast<uint8_t>(r < 5 ? 0 : r < 9 ? r - 5 : 0xA7);
    }
    rtc::Buffer escaped;
    escaped.SetData(reinterpret_cast<const uint8_t*>("\x7F"), 1);  // appends after it
    H264::WriteRbsp(raw.data(), raw.size(), &escaped);
    ASSERT_EQ(escaped[0], 0x7F);
    // Every 00 00 0x (x <= 3) is an escape.
    for (size_t i = 1; i + 2 < escaped.size(); ++i) {
      if (escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 3) {
        ASSERT_EQ(escaped[i + 2], 3) << "iteration " << iter << " at " << i;
      }
    }
    // The 0x7F put in first is not part of the payload, so it is skipped here.
    const auto back = H264::ParseRbsp(escaped.data() + 1, escaped.size() - 1);
    ASSERT_EQ(back, raw) << "iteration " << iter;
  }
}

TEST(H264CommonTest, EscapingExamples) {
  // The first five zeros need a 3 after each pair; the 1 then follows a single counted zero and
  // needs none. The 2 and the 3 after two zeros each get one, and the 4 does not.
  const std::vector<uint8_t> raw = {0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
  rtc::Buffer out;
  H264::WriteRbsp(raw.data(), raw.size(), &out);
  const std::vector<uint8_t> expected = {0, 0, 3, 0, 0, 3, 0, 1, 0, 0, 3, 2, 0, 0,
                                         3, 3, 0, 0, 4, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), expected);
  // 00 00 03 drops the 03 whatever follows it.
  const std::vector<uint8_t> escaped = {0, 0, 3, 0xFF, 0, 0, 3};
  EXPECT_EQ(H264::ParseRbsp(escaped.data(), escaped.size()),
            (std::vector<uint8_t>{0, 0, 0xFF, 0, 0}));
}

struct CropCase {
  uint32_t profile;
  uint32_t frame_mbs_only;
  uint32_t crop[4];
  uint32_t width, height;
};

// The uncropped size is 20 x 15 macroblocks, or 320 x 240. In the first row four bottom units of 2
// lines leave 232; with frame_mbs_only 0 the height doubles to 480, less (1 + 1) * 4 = 472.
TEST(H264CommonTest, SpsSizeWithCropUnits) {
  const CropCase cases[] = {
      {66, 1, {0, 0, 0, 4}, 320, 232},  // 2 vertical units for frames
      {77, 1, {1, 2, 0, 0}, 314, 240},  // 2 horizontal units
      {77, 0, {0, 0, 1, 1}, 320, 472},  // fields: 4 vertical units, doubled height
      {100, 1, {0, 3, 0, 1}, 314, 238},
  };
  for (const CropCase& c : cases) {
    SpsSpec s;
    s.profile = c.profile;
    s.frame_mbs_only = c.frame_mbs_only;
    for (int i = 0; i < 4; ++i) s.crop[i] = c.crop[i];
    const auto payload = SpsPayload(s);
    const auto sps = SpsParser::ParseSps(payload.data(), payload.size());
    ASSERT_TRUE(sps) << c.profile;
    EXPECT_EQ(sps->chroma_array_type, 1u);
    EXPECT_EQ(sps->width, c.width) << c.profile;
    EXPECT_EQ(sps->height, c.height) << c.profile;
  }
}

TEST(H264CommonTest, SpsReadsColourOnlyWhenAsked) {
  SpsSpec s;
  s.profile = 100;
  s.vui = true;
  s.signal_type = true;
  s.full_range = 0;
  s.colour[0] = 1;
  s.colour[1] = 6;
  s.colour[2] = 5;
  s.id = 3;
  s.max_num_ref_frames = 4;
  const auto payload = SpsPayload(s);
  const auto sps = SpsParser::ParseSps(payload.data(), payload.size());
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->video_full_range_flag, 0u);
  EXPECT_EQ(sps->colour_primaries, 1u);
  EXPECT_EQ(sps->transfer_characteristics, 6u);
  EXPECT_EQ(sps->matrix_coefficients, 5u);
  EXPECT_EQ(sps->id, 3u);
  EXPECT_EQ(sps->max_num_ref_frames, 4u);
  EXPECT_EQ(sps->vui_parameters_present_flag, 1u);

  const auto rbsp = testing_util::SpsRbsp(s);
  // ParseSpsUpToVui reads the bits as they stand, so it is given the unescaped SpsRbsp rather than
  // the payload.
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  const auto up_to_vui = SpsParser::ParseSpsUpToVui(&reader, false);
  ASSERT_TRUE(up_to_vui);
  // The set carries 0 and 1 in these fields, so the expected 1 and 2 show that the stream's values
  // were not taken.
  EXPECT_EQ(up_to_vui->video_full_range_flag, 1u);
  EXPECT_EQ(up_to_vui->colour_primaries, 2u);

  // Truncated input gives no state.
  EXPECT_FALSE(SpsParser::ParseSps(payload.data(), 4));
}

}  // namespace
}  // namespace webrtc
