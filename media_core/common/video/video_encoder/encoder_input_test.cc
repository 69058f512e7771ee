/*
 * Passes one 640x360 I420 frame through MakeEncoderInput and checks that pixels, plane layout and
 * metadata arrive in a separate buffer.
 */
#include "media_core/common/video/video_encoder/encoder_input.h"

#include <gtest/gtest.h>

#include <cstring>

namespace avcore {
namespace {

TEST(EncoderInputTest, I420BlockIsCopiedWithPlanesAfterEachOther) {
  const int strides[4] = {640, 320, 320, 0};
  lynx::VideoFrame raw(640, 360, strides, I420, 1999, 90);
  std::memset(raw.data_, 7, static_cast<size_t>(raw.size_));
  raw.render_begin_ms_ = 11;
  raw.render_end_ms_ = 12;
  raw.kind_ = 2;
  raw.stream_id_ = 9;
  auto made = MakeEncoderInput(raw, 1);
  ASSERT_TRUE(made);
  const avbase::VideoFrame& f = *made->frame_;
  EXPECT_EQ(f.type_, avbase::kVideoFrameI420);
  // A different address shows that the pixels were copied.
  ASSERT_NE(f.buffer(), raw.data_);
  EXPECT_EQ(f.DataY(), f.buffer());
  // Y takes 640 * 360 = 230400 bytes and U takes 320 * 180 = 57600, so V starts at 288000 and the
  // last byte is at 345599.
  EXPECT_EQ(f.DataU() - f.buffer(), 230400);
  EXPECT_EQ(f.DataV() - f.buffer(), 288000);
  EXPECT_EQ(f.buffer()[345599], 7);
  EXPECT_EQ(f.strides_[1], 320);
  EXPECT_EQ(f.rotation_, 90u);
  EXPECT_TRUE(f.name_.empty());
  EXPECT_EQ(f.time_ms_, 1);
  EXPECT_EQ(f.time_us_, 1999);
  EXPECT_EQ(f.render_begin_ms_, 11);
  EXPECT_EQ(f.render_end_ms_, 12);
  EXPECT_EQ(made->kind_, 2u);
  EXPECT_EQ(made->stream_id_, 9u);
}

}  // namespace
}  // namespace avcore
