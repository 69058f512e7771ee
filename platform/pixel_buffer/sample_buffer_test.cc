/*
 * Checks the numeric format codes with their padded strides, then the sample buffer built on them.
 * A sample buffer takes its own picture reference and drops it when destroyed, which the inner
 * scopes make visible through RetainCount. Audio goes in as strings and comes back as views into a
 * shared block.
 */
#include "platform/pixel_buffer/sample_buffer.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

// row_bytes holds the strides for width 650, not 640; entries past the plane count are 0 and are
// not read.
struct CodeCase {
  PixelFormat format;
  uint32_t code;
  size_t planes;
  size_t row_bytes[3];
};

TEST(PixelFormatCodeTest, FullRangeCodesShareTheLayoutsAndPadRows) {
  const CodeCase cases[] = {
      {PixelFormat::kNV12, 0x34323076, 2, {704, 704, 0}},
      {PixelFormat::kNV12FullRange, 0x34323066, 2, {704, 704, 0}},
      {PixelFormat::kI420FullRange, 0x66343230, 3, {704, 384, 384}},
      {PixelFormat::kBGRA, 0x42475241, 1, {2624, 0, 0}},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<uint32_t>(c.format), c.code);
    PixelBuffer* b = PixelBuffer::Create(c.format, 640, 360, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->format(), c.format);
    ASSERT_EQ(b->PlaneCount(), c.planes);
    for (size_t p = 0; p < c.planes; ++p) {
      // 640 is ten times 64, so no padding appears: 640 * 4 = 2560 for BGRA, and 320 for the
      // halved I420 chroma.
      const size_t expected = c.format == PixelFormat::kBGRA ? 2560 : (p == 0 ? 640 : (c.planes == 2 ? 640 : 320));
      EXPECT_EQ(b->BytesPerRowOfPlane(p), expected) << p;
      EXPECT_EQ(b->BytesPerRowOfPlane(p) % 64, 0u);
    }
    b->Release();
    // A width that is not a multiple of the alignment gives a stride above the width.
    PixelBuffer* odd = PixelBuffer::Create(c.format, 650, 360, 64);
    ASSERT_NE(odd, nullptr);
    // At alignment 64, 650 rounds up to 704, the I420 chroma row of 325 to 384, and the BGRA row
    // of 2600 to 2624.
    for (size_t p = 0; p < c.planes; ++p) EXPECT_EQ(odd->BytesPerRowOfPlane(p), c.row_bytes[p]) << p;
    odd->Release();
  }
}

TEST(SampleBufferTest, HoldsOneReferenceAndTheTime) {
  PixelBuffer* b = PixelBuffer::Create(PixelFormat::kNV12FullRange, 16, 16);
  ASSERT_NE(b, nullptr);
  {
    SampleBuffer sample(b, 123456);
    EXPECT_EQ(b->RetainCount(), 2);
    EXPECT_EQ(sample.ImageBuffer(), b);
    EXPECT_EQ(sample.PresentationTimeUs(), 123456);
  }
  EXPECT_EQ(b->RetainCount(), 1);
  b->Release();
  SampleBuffer empty(nullptr, 0);
  EXPECT_EQ(empty.ImageBuffer(), nullptr);
}

TEST(SampleBufferTest, AudioListsFitTheRoomGiven) {
  AudioFormatDescription format{48000, 2, 0};
  // No flags means interleaved: one buffer carries both channels. The time is 3/1000 s, which is
  // 3000 µs.
  SampleBuffer one(format, {std::string(8, 'a')}, MediaTime{3, 1000});
  AudioBufferListFetch fetch;
  ASSERT_EQ(one.GetAudioBufferListWithRetainedBlockBuffer(1, &fetch), 0);
  ASSERT_EQ(fetch.buffers.size(), 1u);
  EXPECT_EQ(fetch.buffers[0].numberChannels, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fetch.buffers[0].data), 8), "aaaaaaaa");
  EXPECT_EQ(one.PresentationTimeUs(), 3000);

  format.formatFlags = kSampleAudioIsNonInterleaved;
  // Non-interleaved audio needs one entry per channel, so room for 1 is too small. The second view
  // starts at byte 4, the first 'r'.
  SampleBuffer two(format, {std::string(4, 'l'), std::string(4, 'r')}, MediaTime{1, 0});
  EXPECT_EQ(two.GetAudioBufferListWithRetainedBlockBuffer(1, &fetch),
            kSampleBufferErrorArrayTooSmall);
  ASSERT_EQ(two.GetAudioBufferListWithRetainedBlockBuffer(2, &fetch), 0);
  EXPECT_EQ(fetch.buffers[1].numberChannels, 1u);
  EXPECT_EQ(*fetch.buffers[1].data, 'r');
  EXPECT_FALSE(two.PresentationTime().IsValid());

  PixelBuffer* picture = PixelBuffer::Create(PixelFormat::kNV12, 16, 16);
  {
    SampleBuffer video(picture, MediaTime{1, 30});
    EXPECT_EQ(picture->RetainCount(), 2);
    EXPECT_EQ(video.GetAudioBufferListWithRetainedBlockBuffer(1, &fetch),
              kSampleBufferErrorNoAudio);
    // 1 * 1000000 / 30 in integer division drops the fraction.
    EXPECT_EQ(video.PresentationTimeUs(), 33333);
  }
  EXPECT_EQ(picture->RetainCount(), 1);
  picture->Release();
}

}  // namespace
}  // namespace plat
