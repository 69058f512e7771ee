/*
 * Checks the rewriter against samples built in memory, comparing output bytes, unit offsets and
 * the refusal of malformed input. Lp produces the length-prefixed payload and Sample wraps it with
 * parameter sets into a sample buffer. The tests reuse one output buffer and header across calls,
 * so they also show that old results are replaced.
 */
#include "video/encoder/component/nalu_rewriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace avbase {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes each size as four big-endian bytes: a unit {0x65} becomes 0, 0, 0, 1, 0x65.
Bytes Lp(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    const uint32_t n = static_cast<uint32_t>(u.size());
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Each entry of `pieces` becomes a separate piece of the block buffer, which lets a test split the
// data anywhere.
plat::CMSampleBufferRef Sample(uint32_t codec, std::vector<Bytes> sets,
                               std::vector<Bytes> pieces, int header_length = 4) {
  auto desc = std::make_shared<plat::CMFormatDescription>();
  desc->codec = codec;
  desc->parameter_sets = std::move(sets);
  desc->nal_unit_header_length = header_length;
  auto sample = std::make_shared<plat::CMSampleBuffer>();
  sample->format = desc;
  sample->data = std::make_shared<plat::CMBlockBuffer>();
  sample->data->pieces = std::move(pieces);
  return sample;
}

TEST(NaluRewriterTest, KeyFrameExampleAndDeltaFrame) {
  const Bytes sps(10, 0x67), pps(4, 0x68), slice(1000, 0x65);
  auto sample = Sample(plat::kCMVideoCodecType_H264, {sps, pps}, {Lp({slice})});
  rtc::Buffer buffer;
  std::unique_ptr<FragmentationHeader> header;
  ASSERT_TRUE(SampleBufferToAnnexB(sample, true, &buffer, &header, 3));
  // Three start codes take 12 bytes, and 12 + 10 + 4 + 1000 = 1026.
  EXPECT_EQ(buffer.size(), 1026u);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->count, 3);
  // Each offset adds the previous length and one start code: 4, then 4 + 10 + 4 = 18, then 18 + 4
  // + 4 = 26.
  EXPECT_EQ(header->offsets, (std::vector<size_t>{4, 18, 26}));
  EXPECT_EQ(header->lengths, (std::vector<size_t>{10, 4, 1000}));
  EXPECT_EQ(header->time_diffs, (std::vector<uint16_t>{0, 0, 0}));
  EXPECT_EQ(buffer[13], 0x67);
  // Last byte of the second start code, which fills bytes 14 to 17.
  EXPECT_EQ(buffer[17], 1);
  EXPECT_EQ(buffer[18], 0x68);

  // The same sample as a delta frame leaves out both parameter sets: 4 + 1000 bytes.
  ASSERT_TRUE(SampleBufferToAnnexB(sample, false, &buffer, &header, 3));
  EXPECT_EQ(buffer.size(), 1004u);
  EXPECT_EQ(header->count, 1);
  EXPECT_EQ(header->offsets[0], 4u);
}

TEST(NaluRewriterTest, HevcKeyFrameAndTwoPieceBlock) {
  const Bytes vps{0x40, 1, 2}, sps{0x42, 1, 3}, pps{0x44, 1}, a{0x26, 1, 9, 9}, b{0x26, 1, 7};
  const Bytes data = Lp({a, b});
  auto whole = Sample(plat::kCMVideoCodecType_HEVC, {vps, sps, pps}, {data});
  // The cut after five bytes falls inside the first unit, just past its length field and first
  // byte.
  auto split = Sample(plat::kCMVideoCodecType_HEVC, {vps, sps, pps},
                      {Bytes(data.begin(), data.begin() + 5), Bytes(data.begin() + 5, data.end())});
  rtc::Buffer one, two;
  std::unique_ptr<FragmentationHeader> h1, h2;
  ASSERT_TRUE(SampleBufferToAnnexB(whole, true, &one, &h1, 4));
  ASSERT_TRUE(SampleBufferToAnnexB(split, true, &two, &h2, 4));
  const Bytes expected = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 0, 1, 0x42, 1, 3, 0, 0, 0, 1, 0x44, 1,
                          0, 0, 0, 1, 0x26, 1, 9, 9, 0, 0, 0, 1, 0x26, 1, 7};
  EXPECT_EQ(Bytes(one.data(), one.data() + one.size()), expected);
  EXPECT_EQ(Bytes(two.data(), two.data() + two.size()), expected);
  // Three parameter sets and two slices.
  EXPECT_EQ(h1->count, 5);
  EXPECT_EQ(h2->offsets, h1->offsets);
  // The H.264 query does not answer for an HEVC description.
  EXPECT_FALSE(SampleBufferToAnnexB(whole, true, &one, &h1, 3));
}

TEST(NaluRewriterTest, EmptyAndBrokenSamples) {
  rtc::Buffer buffer;
  // Old contents that even an empty sample must clear.
  buffer.SetData(reinterpret_cast<const uint8_t*>("junk"), 4);
  std::unique_ptr<FragmentationHeader> header;
  ASSERT_TRUE(SampleBufferToAnnexB(Sample(plat::kCMVideoCodecType_H264, {{0x67}, {0x68}}, {}),
                                   false, &buffer, &header, 3));
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->count, 0);

  // The length says 9 while two bytes follow.
  const Bytes past_end = {0, 0, 0, 9, 0x65, 1};
  EXPECT_FALSE(SampleBufferToAnnexB(Sample(plat::kCMVideoCodecType_H264, {{0x67}}, {past_end}),
                                    false, &buffer, &header, 3));
  // The header of the successful call above must be gone.
  EXPECT_FALSE(header);
  // The first unit uses five bytes; the two left cannot hold a length field.
  const Bytes short_length = {0, 0, 0, 1, 0x65, 0, 0};
  EXPECT_FALSE(SampleBufferToAnnexB(Sample(plat::kCMVideoCodecType_H264, {{0x67}}, {short_length}),
                                    false, &buffer, &header, 3));
  // Valid data, refused only because the description gives a two-byte length field.
  EXPECT_FALSE(SampleBufferToAnnexB(Sample(plat::kCMVideoCodecType_H264, {{0x67}}, {Lp({{0x65}})}, 2),
                                    false, &buffer, &header, 3));
  auto no_desc = Sample(plat::kCMVideoCodecType_H264, {}, {});
  no_desc->format = nullptr;
  EXPECT_FALSE(SampleBufferToAnnexB(no_desc, false, &buffer, &header, 3));
  auto no_block = Sample(plat::kCMVideoCodecType_H264, {{0x67}}, {});
  no_block->data = nullptr;
  EXPECT_FALSE(SampleBufferToAnnexB(no_block, false, &buffer, &header, 3));
}

}  // namespace
}  // namespace avbase
