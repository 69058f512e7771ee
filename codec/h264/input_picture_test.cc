// Copying a caller's picture into the encoder's source picture.
#include "codec/h264/input_picture.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/picture.h"

namespace VaroEnc {
namespace {

// An I420 picture with known samples. pic points into the vectors of the same object, so a Source
// must stay alive, and not be copied, while pic is in use.
struct Source {
  Source(int w, int h, int stride = 0) : width(w), height(h) {
    const int s = stride > 0 ? stride : w;
    y.assign(static_cast<size_t>(s) * h, 0);
    u.assign(static_cast<size_t>(s / 2) * (h / 2), 0);
    v = u;
    // Luma runs from 1 to 200 and is never 0, so a copied sample cannot be mistaken for padding.
    // Bytes between the width and the stride stay 0.
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[r * s + c] = static_cast<uint8_t>(1 + (r * 7 + c) % 200);
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        // U changes by column and V by row, which exposes swapped planes; at the sizes used here
        // neither reaches the padding value 128.
        u[r * (s / 2) + c] = static_cast<uint8_t>(10 + c);
        v[r * (s / 2) + c] = static_cast<uint8_t>(50 + r);
      }
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = s;
    pic.iStride[1] = pic.iStride[2] = s / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
  }
  int width, height;
  std::vector<uint8_t> y, u, v;
  SSourcePicture pic{};
};

class CopyInputPictureTest : public ::testing::Test {
 protected:
  // The target area is 48x32, and each test gets a newly allocated picture because the fixture is
  // built anew.
  CopyInputPictureTest() : ma_(32) { pic_ = AllocPicture(&ma_, 48, 32, false, 0, false); }
  ~CopyInputPictureTest() override { FreePicture(&ma_, &pic_); }
  uint8_t At(int p, int x, int y) const { return pic_->pData[p][y * pic_->iLineSize[p] + x]; }
  VaroCommon::CMemoryAlign ma_;
  SPicture* pic_;
};

TEST_F(CopyInputPictureTest, CopiesAndPadsToTheTargetSize) {
  Source s(40, 20);
  const SInputRect kRect{0, 0, 40, 20};
  ASSERT_TRUE(CopyInputPicture(&s.pic, kRect, pic_, 48, 32));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      const uint8_t kWant = x < 40 && y < 20 ? s.y[y * 40 + x] : 0;
      ASSERT_EQ(At(0, x, y), kWant) << x << "," << y;
    }
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      const bool kbIn = x < 20 && y < 10;
      ASSERT_EQ(At(1, x, y), kbIn ? s.u[y * 20 + x] : 128) << x << "," << y;
      ASSERT_EQ(At(2, x, y), kbIn ? s.v[y * 20 + x] : 128) << x << "," << y;
    }
  // Beyond the target size nothing is written.
  EXPECT_EQ(At(0, 48, 0), 128);
  // Row 32 lies just below the target. It still reads 128, where luma padding running too far
  // would have left 0.
  EXPECT_EQ(At(0, 0, 32), 128);
}

TEST_F(CopyInputPictureTest, StartsAtTheRectangleAndKeepsEvenSizes) {
  Source s(64, 40, 80);
  // The origin (4, 2) in luma is (2, 1) in chroma. Target sample (39, 31) therefore comes from
  // source sample (43, 33).
  const SInputRect kRect{4, 2, 41, 33};
  ASSERT_TRUE(CopyInputPicture(&s.pic, kRect, pic_, 41, 33));
  EXPECT_EQ(At(0, 0, 0), s.y[2 * 80 + 4]);
  EXPECT_EQ(At(0, 39, 31), s.y[33 * 80 + 43]);
  EXPECT_EQ(At(0, 40, 0), 0);  // width 41 copies 40 columns
  EXPECT_EQ(At(0, 0, 32), 0);  // height 33 copies 32 rows
  EXPECT_EQ(At(1, 0, 0), s.u[1 * 40 + 2]);
  // A rectangle reaching past the source is copied as far as the source goes.
  const SInputRect kShifted{40, 20, 48, 32};
  // From (40, 20) a 64x40 source has 24 columns and 20 rows left, so the last copied sample is
  // (23, 19) and padding starts at column 24 and row 20.
  ASSERT_TRUE(CopyInputPicture(&s.pic, kShifted, pic_, 48, 32));
  EXPECT_EQ(At(0, 23, 19), s.y[39 * 80 + 63]);
  EXPECT_EQ(At(0, 24, 0), 0);
  EXPECT_EQ(At(0, 0, 20), 0);
}

TEST_F(CopyInputPictureTest, RefusesWhatCannotBeCopied) {
  std::vector<uint8_t> before(pic_->pData[0], pic_->pData[0] + 48);
  struct Case {
    const char* name;
    int format, width, height, stride, left, top, targetW, targetH;
  };
  // Each case breaks one condition and leaves the others valid. The last one has a width that fits
  // its line, so the limit on samples has to refuse it.
  const Case kCases[] = {
      {"format", 24, 40, 20, 40, 0, 0, 48, 32},
      {"wider than its stride", VIDEO_FORMAT_I420, 40, 20, 30, 0, 0, 48, 32},
      {"rectangle outside", VIDEO_FORMAT_I420, 40, 20, 40, 40, 0, 48, 32},
      {"negative rectangle", VIDEO_FORMAT_I420, 40, 20, 40, -2, 0, 48, 32},
      {"odd origin", VIDEO_FORMAT_I420, 40, 20, 40, 1, 0, 48, 32},
      {"target wider than its line", VIDEO_FORMAT_I420, 40, 20, 40, 0, 0, 4096, 32},
      {"empty target", VIDEO_FORMAT_I420, 40, 20, 40, 0, 0, 0, 32},
      {"too many samples", VIDEO_FORMAT_I420, 40, 20, 40, 0, 0, 48, 1 << 20},
  };
  for (const Case& c : kCases) {
    Source s(40, 20);
    s.pic.iColorFormat = c.format;
    s.pic.iStride[0] = c.stride;
    const SInputRect kRect{c.left, c.top, c.width, c.height};
    EXPECT_FALSE(CopyInputPicture(&s.pic, kRect, pic_, c.targetW, c.targetH)) << c.name;
    // The first luma row would be overwritten by even a partial copy, so comparing it shows that
    // the refusal came before any writing.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), pic_->pData[0])) << c.name;
  }
  // The top bit of the format word is not part of it.
  Source s(40, 20);
  s.pic.iColorFormat = static_cast<int32_t>(0x80000000u | VIDEO_FORMAT_I420);
  EXPECT_TRUE(CopyInputPicture(&s.pic, SInputRect{0, 0, 40, 20}, pic_, 48, 32));
}

}  // namespace
}  // namespace VaroEnc
