/*
 * Checks each way of building a VideoFrame: the plane sizes it derives, the memory it allocates or
 * adopts, and when it lets go of a pixel buffer. Expected sizes are written out as numbers, so a
 * change to the layout table or its rounding shows up here.
 */
#include "foundation/media/lynx_video_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Input strides and height for one format, with the size expected for each of the four planes.
struct PlaneCase {
  const char* name;
  avcore::ImageFormat format;
  int height;
  int strides[4];
  int sizes[4];
};

// With odd height 3, a chroma stride of 5 covers 1.5 rows, and 7.5 is cut to 7. The ARGB case
// passes only a first stride, so the other three planes come out as 0.
TEST(LynxVideoFrameTest, PlaneSizesFollowTheLayoutTable) {
  const PlaneCase cases[] = {
      {"i420", avcore::I420, 360, {640, 320, 320, 0}, {230400, 57600, 57600, 0}},
      {"nv12", avcore::NV12, 360, {640, 320, 0, 0}, {230400, 57600, 0, 0}},
      {"nv21", avcore::NV21, 360, {640, 320, 0, 0}, {230400, 57600, 0, 0}},
      {"argb", avcore::ARGB, 2, {4, 0, 0, 0}, {8, 0, 0, 0}},
      {"i420 odd height", avcore::I420, 3, {4, 5, 5, 0}, {12, 7, 7, 0}},
      {"no row (15)", avcore::TEXTURE_OES, 360, {640, 640, 0, 0}, {0, 0, 0, 0}},
      {"no row (14)", avcore::TEXTURE_2D, 360, {640, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const PlaneCase& c : cases) {
    // The width is the same for all cases because it plays no part in the sizes; only strides,
    // height and format do.
    lynx::VideoFrame frame(640, c.height, c.strides, c.format, 0, 0);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(frame.plane_sizes_[p], c.sizes[p]) << c.name << " " << p;
    EXPECT_EQ(frame.size_, c.sizes[0] + c.sizes[1] + c.sizes[2] + c.sizes[3]) << c.name;
    // Formats without a layout row have a total of 0, yet still get a one-byte block.
    EXPECT_NE(frame.data_, nullptr) << c.name;
  }
}

TEST(LynxVideoFrameTest, I420PlanesFollowOneAnotherInTheBlock) {
  const int strides[4] = {640, 320, 320, 0};
  lynx::VideoFrame frame(640, 360, strides, avcore::I420, 5, 90);
  EXPECT_EQ(frame.size_, 345600);
  // Plane starts are running sums of the sizes: U at 640 * 360 = 230400, V another 320 * 180 =
  // 57600 further on.
  const uint8_t* u = frame.data_ + frame.plane_sizes_[0];
  const uint8_t* v = u + frame.plane_sizes_[1];
  EXPECT_EQ(u - frame.data_, 230400);
  EXPECT_EQ(v - frame.data_, 288000);
  EXPECT_EQ(frame.type, avcore::kPluginDataRawVideo);
  EXPECT_EQ(frame.rotation_, 90);
  EXPECT_EQ(frame.pts_, 5);
}

TEST(LynxVideoFrameTest, TextureFrameHasNoMemory) {
  lynx::VideoFrame frame(7u, 320, 240, avcore::TEXTURE_2D, 11);
  EXPECT_EQ(frame.data_, nullptr);
  EXPECT_EQ(frame.size_, 0);
  EXPECT_EQ(frame.texture_id_, 7u);
  EXPECT_EQ(frame.strides_[0], 320);
  for (int p = 1; p < 4; ++p) EXPECT_EQ(frame.strides_[p], 0);
  // TEXTURE_2D has no layout row, so even the first plane stays 0 although its stride is 320.
  for (int p = 0; p < 4; ++p) EXPECT_EQ(frame.plane_sizes_[p], 0);
}

TEST(LynxVideoFrameTest, NewFrameDefaults) {
  lynx::VideoFrame frame(1u, 2, 2, avcore::TEXTURE_2D, 0);
  EXPECT_EQ(frame.kind_, 1u);
  EXPECT_EQ(frame.stream_id_, 0u);
  EXPECT_FALSE(frame.is_texture_input_);
  EXPECT_FALSE(frame.has_detect_);
  EXPECT_EQ(frame.capture_ms_, 0);
  EXPECT_EQ(frame.render_begin_ms_, 0);
  EXPECT_EQ(frame.render_end_ms_, 0);
  EXPECT_EQ(frame.source_plugin_id_, 0u);
  EXPECT_EQ(frame.rotation_, 0);
  EXPECT_EQ(frame.pixel_buffer_, nullptr);
}

// Two references exist at the start, one for the frame and one for the test, so the count can
// still be read after the frame is gone.
TEST(LynxVideoFrameTest, PixelBufferFrameReleasesItsReferenceOnce) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 32);
  ASSERT_NE(pb, nullptr);
  pb->Retain();  // the test's own reference
  ASSERT_EQ(pb->RetainCount(), 2);
  const int strides[4] = {64, 64, 0, 0};
  {
    auto frame = std::make_shared<lynx::VideoFrame>(pb, 64, 32, avcore::TEXTURE_OES, strides, 1, 0);
    EXPECT_EQ(pb->RetainCount(), 2);  // adopted, not added
    EXPECT_EQ(frame->data_, nullptr);
    EXPECT_EQ(frame->size_, 0);
    std::shared_ptr<avcore::PluginData> second = frame;
    // The base-class pointer still owns the frame, so this reset must not release the pixel
    // buffer; the end of the scope does.
    frame.reset();
    EXPECT_EQ(pb->RetainCount(), 2);
  }
  EXPECT_EQ(pb->RetainCount(), 1);
  pb->Release();
}

// The block is deliberately not freed here, since the frame owns it. Its planes need 4 * 4 + 2 * 2
// = 20 of the 24 bytes, showing that the given size need not equal their sum.
TEST(LynxVideoFrameTest, BufferFrameTakesOverTheBlock) {
  auto* block = static_cast<uint8_t*>(std::malloc(24));
  const int strides[4] = {4, 2, 0, 0};
  lynx::VideoFrame frame(block, 24, 4, 4, strides, avcore::NV12, 3, 0);
  EXPECT_EQ(frame.data_, block);
  EXPECT_EQ(frame.plane_sizes_[0], 16);
  EXPECT_EQ(frame.plane_sizes_[1], 4);
  EXPECT_EQ(frame.buffer_.get(), block);  // freed by the frame (checked under ASan)
}

}  // namespace
