/*
 * Exercises an RGBA image type with pixel buffers small enough to work out by hand. Images are
 * created afresh or wrapped around memory the test supplies, then sent through a PNG file, a
 * scaler or a draw call, and the resulting bytes are compared. The cases also fix who frees a
 * wrapped buffer and how straight and premultiplied alpha are kept apart.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace plat {
namespace {

TEST(Image, PngRoundTripKeepsRgba) {
  auto image = Image::Create(3, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bytesPerRow(), 12);
  // The values run 0, 10, ... 230, so none wraps in a byte and all differ; a swapped channel or
  // row would fail the comparison below.
  for (int i = 0; i < 24; ++i) image->mutableData()[i] = static_cast<uint8_t>(i * 10);
  char path[] = "/tmp/lumen_image_XXXXXX.png";
  // The 4 is the length of ".png", the suffix mkstemps has to leave alone after the six X's.
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(image->WritePng(path));
  auto loaded = Image::LoadPng(path);
  unlink(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width(), 3);
  EXPECT_EQ(loaded->height(), 2);
  EXPECT_EQ(0, memcmp(loaded->data(), image->data(), 24));
  EXPECT_FALSE(Image::LoadPng("/nonexistent/x.png"));
}

TEST(Image, WrapReleasesOnce) {
  int released = 0;
  auto* data = static_cast<uint8_t*>(malloc(16));
  {
    auto image = Image::Wrap(data, 2, 2, 8, [&](uint8_t* p) {
      ++released;
      free(p);
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->dataLength(), 16u);
    // Both handles end with this scope, yet the count must be 1: a release per handle would free
    // the buffer twice.
    auto copy = image;
  }
  EXPECT_EQ(released, 1);
  // A refused wrap still hands the buffer back.
  data = static_cast<uint8_t*>(malloc(16));
  EXPECT_FALSE(Image::Wrap(data, 0, 2, 8, [&](uint8_t* p) {
    ++released;
    free(p);
  }));
  EXPECT_EQ(released, 2);
}

TEST(Image, DrawsPremultipliedFirstLittleEndian) {
  auto image = Image::Create(1, 1);
  const uint8_t rgba[4] = {200, 100, 50, 128};
  memcpy(image->mutableData(), rgba, 4);
  uint8_t out[4] = {};
  // With alpha 128, 200 becomes 100.4, 100 becomes 50.2 and 50 becomes 25.1, which round to the
  // values below.
  image->DrawPremultipliedFirst(out, 1, 1);
  // B, G, R premultiplied by 128/255, then A.
  EXPECT_EQ(out[0], 25);
  EXPECT_EQ(out[1], 50);
  EXPECT_EQ(out[2], 100);
  EXPECT_EQ(out[3], 128);
}

// A premultiplied wrap over a caller's rows (stride wider than the pixels):
// PNG gets straight alpha, drawing does not multiply twice, and the caller's
// memory is left as it was.
TEST(Image, PremultipliedLastWritesStraightAlpha) {
  // Two pixels a row, stride 12; straight (200, 100, 50, 128) and opaque blue.
  std::vector<uint8_t> rows = {100, 50, 25, 128, 0, 0, 255, 255, 9, 9, 9, 9,
                               100, 50, 25, 128, 0, 0, 255, 255, 9, 9, 9, 9};
  const std::vector<uint8_t> before = rows;
  // Each 12-byte row is 8 bytes of pixels and 4 of padding (the 9s). There is no release callback,
  // as the vector frees its own memory.
  auto image = Image::Wrap(rows.data(), 2, 2, 12, nullptr, 0, Image::Alpha::kPremultipliedLast);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->premultiplied());
  EXPECT_FALSE(Image::Create(1, 1)->premultiplied());

  char path[] = "/tmp/lumen_image_XXXXXX.png";
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(image->WritePng(path));
  auto loaded = Image::LoadPng(path);
  unlink(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(rows, before);
  const uint8_t want[8] = {200, 100, 50, 128, 0, 0, 255, 255};
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 8; ++i) {
      // Dividing alpha back out loses precision: 100 * 255 / 128 is 199.2, not 200, hence the
      // tolerance. The loaded rows are indexed 8 bytes apart, without the padding.
      EXPECT_NEAR(loaded->data()[row * 8 + i], want[i], 2) << row << ":" << i;
    }
  }
  uint8_t drawn[16] = {};
  image->DrawPremultipliedFirst(drawn, 2, 2);
  // A second multiplication would give about 12 here.
  EXPECT_EQ(drawn[0], 25);
  EXPECT_EQ(drawn[1], 50);
  EXPECT_EQ(drawn[2], 100);
  EXPECT_EQ(drawn[3], 128);
  EXPECT_TRUE(image->Scaled(4, 4)->premultiplied());
}

TEST(Image, ScalesAndDrawsAtAnotherSize) {
  auto image = Image::Create(4, 4);
  for (int i = 0; i < 16; ++i) {
    const uint8_t px[4] = {10, 20, 30, 255};
    memcpy(image->mutableData() + i * 4, px, 4);
  }
  auto half = image->Scaled(2, 2);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width(), 2);
  EXPECT_EQ(half->data()[0], 10);
  EXPECT_EQ(half->data()[3], 255);
  std::vector<uint8_t> out(8 * 8 * 4);
  image->DrawPremultipliedFirst(out.data(), 8, 8);
  // Bilinear filtering keeps a flat colour within rounding.
  EXPECT_NEAR(out[0], 30, 3);
  EXPECT_NEAR(out[2], 10, 3);
  EXPECT_NEAR(out[out.size() - 1], 255, 3);
  EXPECT_FALSE(image->Scaled(0, 2));
}

}  // namespace
}  // namespace plat
