/*
 * Checks who owns the memory behind buffers and frames, and when it is freed. Many checks are
 * indirect: reference counts show retains and releases, while leaks, double frees and mismatched
 * deallocation only surface when the tests run under the sanitizers. The rest covers plane
 * positions, the copying of side data and metadata, and the refusal of reserved colour codes.
 * Payloads come from malloc wherever a frame or buffer will release them with free().
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/media/audio_frame.h"
#include "foundation/media/buffer.h"
#include "foundation/media/color_space.h"
#include "foundation/media/video_frame.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace avbase {
namespace {

uint8_t* MallocCopy(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

TEST(MediaBufferTest, OwnershipDecidesHowDataIsFreed) {
  // Not owned: the caller's array outlives the buffer (ASan: no free of a stack array).
  uint8_t local[4] = {1, 2, 3, 4};
  auto* borrowed = new ReferCountedObject<Buffer>(local, 4, 4, false, false);
  borrowed->AddRef();
  // False means the last reference is gone and the buffer destroyed, so the read that follows
  // proves the array was left alone.
  EXPECT_FALSE(borrowed->Release());
  EXPECT_EQ(local[3], 4);

  // Array delete: freed with delete[] (ASan reports a mismatch otherwise).
  auto* arrayed = new ReferCountedObject<Buffer>(new uint8_t[8], 8, 8, true, true);
  arrayed->AddRef();
  EXPECT_FALSE(arrayed->Release());

  // Default: free() of malloc memory.
  auto* owned = Buffer::CreateOwned(static_cast<uint8_t*>(std::malloc(3)), 3);
  EXPECT_EQ(owned->RefCount(), 1u);
  EXPECT_EQ(owned->size(), 3u);
  EXPECT_FALSE(owned->Release());
}

TEST(MediaBufferTest, ReleaseIsTrueUntilTheLast) {
  // One reference from CreateOwned and two more make three, so only the third Release returns
  // false.
  auto* b = Buffer::CreateOwned(nullptr, 0);
  b->AddRef();
  b->AddRef();
  EXPECT_TRUE(b->Release());
  EXPECT_TRUE(b->Release());
  EXPECT_FALSE(b->Release());
}

TEST(MediaBufferTest, PayloadStartsAtTheOffsetAndIsNullWithoutMemory) {
  auto* empty = Buffer::CreateOwned(nullptr, 0);
  EXPECT_EQ(empty->data(), nullptr);
  // Even with an offset the result must stay null, not become a small bogus address.
  empty->offset_ = 5;
  EXPECT_EQ(empty->data(), nullptr);
  empty->Release();
  uint8_t bytes[8] = {};
  auto* b = new ReferCountedObject<Buffer>(bytes, 8, 8, false, false);
  // Built directly, the object starts with a count of zero, unlike one from CreateOwned.
  b->AddRef();
  b->offset_ = 3;
  EXPECT_EQ(b->data(), bytes + 3);
  b->Release();
}

TEST(AudioFrameTest, FramesOwnTheirPayloads) {
  AudioFrame wrapped(MallocCopy({1, 2, 3, 4}), 4, 1, 2, 48000, 1, 7, 10, 11, 12);
  EXPECT_EQ(wrapped.data()[2], 3);
  EXPECT_EQ(wrapped.buffer_->RefCount(), 1u);
  EXPECT_EQ(wrapped.constants_[0], 4u);
  EXPECT_EQ(wrapped.constants_[1], 2u);
  EXPECT_EQ(wrapped.times_us_[1], 11);
  EXPECT_EQ(wrapped.third_time_us_, 12);

  // 480 samples of one channel at 2 bytes each make 960 bytes.
  AudioFrame allocated(960, 1, 1, 48000, 480, -1, 0, 0, 0);
  ASSERT_NE(allocated.data(), nullptr);
  std::memset(allocated.data(), 0, 960);  // ASan: the whole block is there
  EXPECT_EQ(allocated.size_, 960u);

  AudioFrame empty(0u, 1, 1, 48000, 0, -1, 0, 0, 0);
  EXPECT_EQ(empty.data(), nullptr);

  const uint8_t aac[] = {0xFF, 0xF1, 0x50};
  EncodedAudioFrame encoded(aac, sizeof(aac));
  // A different address shows that the bytes were copied; the frame must not take over this stack
  // array.
  EXPECT_NE(encoded.data(), aac);
  EXPECT_EQ(std::memcmp(encoded.data(), aac, 3), 0);
  EXPECT_EQ(encoded.pts_us_, -1);
  EXPECT_EQ(encoded.frame_count_, 1u);
  EXPECT_EQ(encoded.signed_value_, -1);
  EncodedAudioFrame none(nullptr, 0);
  EXPECT_EQ(none.data(), nullptr);
}

TEST(VideoFrameTest, I420PlanesFollowTheStrides) {
  const int32_t strides[4] = {8, 4, 4, 0};
  // Luma takes 8 * 5 = 40 bytes. The odd height 5 rounds up to 3 chroma rows, so U and V take 4 *
  // 3 = 12 each: U starts at 40, V at 52, and the total is 64.
  auto* block = static_cast<uint8_t*>(std::calloc(8 * 5 + 4 * 3 * 2, 1));
  VideoFrame frame(block, nullptr, nullptr, nullptr, 64, strides, 8, 5, kVideoFrameI420, 0);
  frame.SetBuffer(block, false);
  EXPECT_EQ(frame.DataY(), block);
  EXPECT_EQ(frame.DataU() - frame.DataY(), 40);
  EXPECT_EQ(frame.DataV() - frame.DataU(), 12);
  EXPECT_EQ(frame.constant_, 4u);
  EXPECT_EQ(frame.color_space_, webrtc::ColorSpace(2, 2, 2, 0));
  // Replacing the block frees the old one when asked (LSan catches a leak).
  auto* other = static_cast<uint8_t*>(std::calloc(64, 1));
  frame.SetBuffer(other, true);
  EXPECT_EQ(frame.buffer(), other);
  // The planes must follow the new block, still laid out by the original strides.
  EXPECT_EQ(frame.DataU(), other + 40);
}

TEST(VideoFrameTest, NV12KeepsItsPlanesAndFreesItsBlock) {
  const int32_t strides[4] = {4, 4, 0, 0};
  // 4 x 4 luma bytes plus 8 bytes of interleaved chroma make 24, with the chroma starting at 16.
  // The frame frees the block, so the test does not.
  auto* block = static_cast<uint8_t*>(std::malloc(24));
  VideoFrame frame(block, block, block + 16, nullptr, 24, strides, 4, 4, 33, 100, 100000,
                   "camera", kVideoFrameNV12, 90);
  EXPECT_EQ(frame.DataU(), block + 16);
  EXPECT_EQ(frame.name_, "camera");
  EXPECT_EQ(frame.time_us_, 100000);
  EXPECT_EQ(frame.value_, 33u);
  EXPECT_EQ(frame.rotation_, 90u);
  EXPECT_EQ(frame.source_, -1);
  EXPECT_EQ(frame.handle_, -1);
}

TEST(VideoFrameTest, PixelBufferIsRetainedAndReleased) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 16, 16);
  ASSERT_EQ(pb->RetainCount(), 1);
  {
    // The frame takes a reference of its own beside the one from Create. 384 is 16 * 16 * 3 / 2,
    // the NV12 size.
    VideoFrame frame(pb, 384, 16, 16, kVideoFramePixelBuffer, 0);
    EXPECT_EQ(pb->RetainCount(), 2);
    EXPECT_EQ(frame.pixel_buffer(), pb);
    frame.SetBuffer(pb, false);  // the same buffer: no second retain
    EXPECT_EQ(pb->RetainCount(), 2);

    plat::PixelBuffer* next = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 16, 16);
    frame.SetBuffer(next, false);
    EXPECT_EQ(pb->RetainCount(), 1);
    EXPECT_EQ(next->RetainCount(), 2);
    // Gives up the reference from Create; the frame's own goes when the scope ends.
    next->Release();
  }
  {
    VideoFrame frame(pb, 384, 16, 16, kVideoFramePixelBuffer, 0);
    EXPECT_EQ(pb->RetainCount(), 2);
    // Detaching a pixel buffer drops the frame's retain at once. The type becomes none as well,
    // and the count after the scope shows that the destructor does not release a second time.
    frame.SetBuffer(nullptr, false);
    EXPECT_EQ(pb->RetainCount(), 1);
    EXPECT_EQ(frame.type_, kVideoFrameNone);
    EXPECT_EQ(frame.buffer(), nullptr);
    EXPECT_EQ(frame.pixel_buffer(), nullptr);
  }
  EXPECT_EQ(pb->RetainCount(), 1);  // destruction released nothing more
  pb->Release();
}

TEST(VideoFrameTest, DetachedBlockIsNotFreed) {
  // Large enough to show in the heap's count of bytes in use (which is zero
  // under the sanitizers, whose own checks then apply).
  constexpr size_t kSize = 64 * 1024;
  auto* block = static_cast<uint8_t*>(std::malloc(kSize));
  ASSERT_NE(block, nullptr);
  std::memset(block, 7, kSize);
  const size_t in_use = mallinfo2().uordblks;
  {
    VideoFrame frame(block, kSize, 128, 256, kVideoFrameNV12, 0);
    // For plain memory, null without the free flag hands the block back to the caller, who frees
    // it at the end.
    frame.SetBuffer(nullptr, false);
    EXPECT_EQ(frame.buffer(), nullptr);
    EXPECT_EQ(frame.type_, kVideoFrameNone);
  }
  // Freeing the block would lower the count by at least 65536, and adding 32768 would not make up
  // for it. The same margin absorbs small unrelated changes in the heap.
  EXPECT_GE(mallinfo2().uordblks + kSize / 2, in_use) << "the frame freed the detached block";
  std::free(block);
}

TEST(VideoFrameTest, HandleFrameCopiesSideData) {
  uint8_t side[64];
  // Every byte differs, so finding 63 at the last index shows that the copy reaches the end of the
  // array.
  for (int i = 0; i < 64; ++i) side[i] = static_cast<uint8_t>(i);
  VideoFrame frame(42, 640, 360, side, kVideoFrameHandle, 0);
  EXPECT_EQ(frame.handle_, 42);
  EXPECT_EQ(frame.side_data_[63], 63);
  EXPECT_EQ(frame.buffer(), nullptr);
  VideoFrame bare(7, 1, 1, nullptr, kVideoFrameHandle, 0);
  // Without side data the array is expected to read as zero.
  EXPECT_EQ(bare.side_data_[0], 0);
}

TEST(EncodedVideoFrameTest, CloneWithDataKeepsMetadataOverNewBytes) {
  EncodedVideoFrame key(MallocCopy({0, 0, 0, 1, 0x65}), 5, 1280, 720, 99, 1000, 1000000,
                        kEncodedFrameKey, 90, 3);
  key.name_ = "main";
  ASSERT_TRUE(key.color_space_.set_matrix_from_uint8(1));
  // Distinct non-zero values make it visible which entries a clone carries over: index 3 is
  // expected to come back as 0, while indexes 2 and 5 keep 3 and 6.
  for (int i = 0; i < 6; ++i) key.encoder_times_[i] = i + 1;
  key.encoder_flags_[15] = 0x7F;
  key.reserved_[31] = 0x11;

  auto clone = EncodedVideoFrame::CloneWithData(key, MallocCopy({9, 9}), 2);
  EXPECT_TRUE(clone->IsKeyFrame());
  EXPECT_EQ(clone->size_, 2u);
  EXPECT_EQ(clone->data()[0], 9);
  // The source must still have its own payload after cloning.
  EXPECT_EQ(key.data()[4], 0x65);
  EXPECT_EQ(clone->width_, 1280u);
  EXPECT_EQ(clone->encoder_value_, 99u);
  EXPECT_EQ(clone->time_us_, 1000000);
  EXPECT_EQ(clone->rotation_, 90u);
  EXPECT_EQ(clone->codec_type_, 3u);
  EXPECT_EQ(clone->color_space_.matrix(), 1);
  EXPECT_EQ(clone->encoder_times_[2], 3);
  EXPECT_EQ(clone->encoder_times_[3], 0);
  EXPECT_EQ(clone->encoder_times_[5], 6);
  EXPECT_EQ(clone->encoder_flags_[15], 0x7F);
  EXPECT_EQ(clone->reserved_[31], 0x11);
  // The name has to be an independent copy, so renaming the clone leaves the source as it was.
  clone->name_ = "renamed";
  EXPECT_EQ(key.name_, "main");

  EncodedVideoFrame delta(nullptr, 0, 1, 1, 0, 0, 0, kEncodedFrameDelta, 0, 3);
  EXPECT_FALSE(delta.IsKeyFrame());
  EXPECT_EQ(delta.data(), nullptr);
  EXPECT_EQ(delta.mutable_data(), nullptr);
}

TEST(ColorSpaceTest, SettersRefuseReservedCodes) {
  webrtc::ColorSpace cs;
  for (int m = 0; m < 256; ++m) {
    // Starting from 5 lets a refused code show up as an unchanged value. Of the 256 codes, 0 to 14
    // without 3 are accepted.
    webrtc::ColorSpace probe(2, 2, 5, 0);
    const bool valid = m != 3 && m <= 14;
    EXPECT_EQ(probe.set_matrix_from_uint8(static_cast<uint8_t>(m)), valid) << m;
    EXPECT_EQ(probe.matrix(), valid ? m : 5) << m;
  }
  EXPECT_TRUE(cs.set_range_from_uint8(3));
  EXPECT_EQ(cs.range(), 3u);
  // 4 is the first range code refused, and the 3 set before must remain.
  EXPECT_FALSE(cs.set_range_from_uint8(4));
  EXPECT_EQ(cs.range(), 3u);
  webrtc::ColorSpace copy = cs;
  EXPECT_EQ(copy, cs);
}

}  // namespace
}  // namespace avbase
