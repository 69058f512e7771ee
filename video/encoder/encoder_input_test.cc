#include "video/encoder/encoder_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  ASSERT_NE(f.buffer(), raw.data_);
  EXPECT_EQ(f.DataY(), f.buffer());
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

// Padded strides: the planes sit where the strides put them, and a block of
// the packed size is too small for them.
TEST(EncoderInputTest, I420PlanesFollowTheStrides) {
  struct Case {
    int strides[4];
    int32_t size;  // 0: what the strides need
    bool accepted;
    int64_t u_offset, v_offset;
  } cases[] = {
      {{704, 352, 352, 0}, 0, true, 704 * 360, 704 * 360 + 352 * 180},
      {{704, 352, 352, 0}, 640 * 360 * 3 / 2, false, 0, 0},
      {{0, 0, 0, 0}, 640 * 360 * 3 / 2, true, 640 * 360, 640 * 360 + 320 * 180},
      {{600, 320, 320, 0}, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strides[0]);
    const int32_t needed = c.strides[0] * 360 + (c.strides[1] + c.strides[2]) * 180;
    const int32_t size = c.size ? c.size : needed;
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    std::memset(block, 0, static_cast<size_t>(size));
    if (c.accepted) {
      block[c.u_offset] = 1;
      block[c.v_offset] = 2;
    }
    lynx::VideoFrame raw(block, size, 640, 360, c.strides, I420, 0, 0);
    auto made = MakeEncoderInput(raw, 1);
    ASSERT_EQ(static_cast<bool>(made), c.accepted);
    if (!made) continue;
    const avbase::VideoFrame& f = *made->frame_;
    EXPECT_EQ(f.DataU() - f.buffer(), c.u_offset);
    EXPECT_EQ(f.DataV() - f.buffer(), c.v_offset);
    EXPECT_EQ(f.DataU()[0], 1);
    EXPECT_EQ(f.DataV()[0], 2);
    EXPECT_GE(f.strides_[0], 640);
    EXPECT_GE(f.strides_[1], 320);
  }
}

TEST(EncoderInputTest, PixelBufferStaysUnlessTheEncoderIsSoftware) {
  struct Case {
    int answer;
    int32_t type;
  } cases[] = {{1, avbase::kVideoFramePixelBuffer}, {-1, avbase::kVideoFramePixelBuffer}, {0, avbase::kVideoFrameI420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, 64, 36);
    buffer->LockBaseAddress(0);
    // Pure blue in BGRA.
    for (int y = 0; y < 36; ++y) {
      uint8_t* row = buffer->BaseAddress() + y * buffer->BytesPerRow();
      for (int x = 0; x < 64; ++x) {
        row[x * 4] = 255;
        row[x * 4 + 1] = row[x * 4 + 2] = 0;
        row[x * 4 + 3] = 255;
      }
    }
    buffer->UnlockBaseAddress(0);
    const int strides[4] = {static_cast<int>(buffer->BytesPerRow()), 0, 0, 0};
    lynx::VideoFrame raw(buffer, 64, 36, ARGB, strides, 5000123, 0);
    raw.render_end_ms_ = 77;
    auto made = MakeEncoderInput(raw, c.answer);
    ASSERT_TRUE(made);
    const avbase::VideoFrame& f = *made->frame_;
    EXPECT_EQ(f.type_, c.type);
    EXPECT_EQ(f.width_, 64u);
    EXPECT_EQ(f.height_, 36u);
    EXPECT_EQ(f.time_ms_, 5000);
    EXPECT_EQ(f.time_us_, 5000123);
    EXPECT_EQ(f.render_end_ms_, 77);
    if (c.type == avbase::kVideoFramePixelBuffer) {
      EXPECT_EQ(f.pixel_buffer(), buffer);
    } else {
      // Blue has a high U sample and a low Y.
      EXPECT_LT(f.DataY()[0], 60);
      EXPECT_GT(f.DataU()[0], 200);
    }
  }
}

TEST(EncoderInputTest, TextureOtherFormatsAndShortBlocks) {
  lynx::VideoFrame texture(42u, 320, 180, TEXTURE_RGBA, 3000);
  texture.is_texture_input_ = true;
  auto made = MakeEncoderInput(texture, 1);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->frame_->type_, avbase::kVideoFrameHandle);
  EXPECT_EQ(made->frame_->handle_, 42);
  EXPECT_TRUE(made->is_texture_input_);
  EXPECT_EQ(made->frame_->time_ms_, 3);

  const int nv12_strides[4] = {320, 320, 0, 0};
  lynx::VideoFrame nv12(320, 180, nv12_strides, NV12, 0, 0);
  EXPECT_FALSE(MakeEncoderInput(nv12, 1));

  // A block too small for its picture is not read past its end.
  const int strides[4] = {320, 160, 160, 0};
  auto* block = static_cast<uint8_t*>(std::malloc(1000));
  std::memset(block, 0, 1000);
  lynx::VideoFrame short_block(block, 1000, 320, 180, strides, I420, 0, 0);
  EXPECT_FALSE(MakeEncoderInput(short_block, 1));
}

}  // namespace
}  // namespace avcore
