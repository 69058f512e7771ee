/*
 * Checks the block and edge measures against pictures whose answers are known, then against
 * damaged ones they must reject. Mirrored, grey, sheared and flat pictures stand for the faults,
 * and a round trip through RGB tests FromRgb in both byte orders.
 */
#include "testing/colour_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace avcore {
namespace testing {
namespace {

const std::vector<YCbCr> kBlocks = {{128, 96, 160}, {128, 160, 96}, {128, 96, 96}, {128, 160, 160}};

TEST(ColourBlocksTest, BlocksMeasureAsDrawnAndOthersDoNot) {
  // The second size is odd both ways, so it covers rounded-up chroma planes and blocks of unequal
  // size.
  for (auto [w, h] : {std::pair{64, 32}, std::pair{367, 641}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const I420Picture p = BlockPicture(w, h, 2, 2, kBlocks);
    // Zero tolerance works because each block is flat and its mean is an exact integer.
    const BlockReport same = CheckBlocks(p.planes(), 2, 2, kBlocks, 0.0);
    EXPECT_EQ(same.errors, "");
    EXPECT_EQ(same.worst, 0.0);
    // Turned left to right, the columns trade colours.
    const std::vector<YCbCr> mirrored = {kBlocks[1], kBlocks[0], kBlocks[3], kBlocks[2]};
    EXPECT_NE(CheckBlocks(p.planes(), 2, 2, mirrored, 3.0).errors, "");
    I420Picture grey = p;
    // Cr follows Cb directly in `bytes`, so one fill of twice the plane size greys both.
    std::memset(grey.cb(), 128, static_cast<size_t>(grey.chroma_width()) * grey.chroma_height() * 2);
    const BlockReport lost = CheckBlocks(grey.planes(), 2, 2, kBlocks, 3.0);
    EXPECT_NE(lost.errors, "");
    // Every Cb and Cr in kBlocks is 32 away from 128.
    EXPECT_EQ(lost.worst, 32.0);
  }
}

// The edge between two columns of blocks, straight, shifted and sheared.
TEST(ColourBlocksTest, VerticalEdgeOnEveryChromaRow) {
  const int w = 367, h = 41;
  const YCbCr left{128, 96, 160}, right{128, 160, 96};
  const I420Picture p = BlockPicture(w, h, 2, 1, {left, right});
  const int x = BlockStart(w, 2, 1);
  ASSERT_EQ(x, 182);
  const EdgeReport straight = CheckVerticalEdge(p.planes(), left, right, x, 2.0);
  EXPECT_EQ(straight.errors, "");
  EXPECT_EQ(straight.min_x, 182.0);
  EXPECT_EQ(straight.max_x, 182.0);
  // Far from where it is expected.
  EXPECT_NE(CheckVerticalEdge(p.planes(), left, right, x + 6, 2.0).errors, "");
  // Chroma rows read with one sample too few: the edge wanders by one chroma
  // column (two luma columns) a row.
  I420Picture sheared = p;
  const int cw = p.chroma_width();
  for (uint8_t* plane : {sheared.cb(), sheared.cr()}) {
    const std::vector<uint8_t> packed(plane, plane + static_cast<size_t>(cw) * p.chroma_height());
    for (int row = 0; row < p.chroma_height(); ++row) {
      for (int col = 0; col < cw; ++col) {
        // Row r starts r samples early in the packed data, which moves its edge r samples to the
        // right. Over 21 chroma rows the edge goes from 91 to 111, or luma 182 to 222, a spread of
        // 40. The samples wrapped in at the row's start have the right-hand colour and make no
        // crossing, as no left-hand one precedes them.
        const size_t from = static_cast<size_t>(row) * (cw - 1) + col;
        plane[static_cast<size_t>(row) * cw + col] = packed[std::min(from, packed.size() - 1)];
      }
    }
  }
  const EdgeReport bad = CheckVerticalEdge(sheared.planes(), left, right, x, 2.0);
  EXPECT_NE(bad.errors, "");
  EXPECT_GT(bad.max_x - bad.min_x, 30.0) << bad.Summary();
  // No edge at all.
  I420Picture flat = BlockPicture(w, h, 1, 1, {left});
  // Cb and Cr each miss the edge on all their rows, hence twice the height.
  EXPECT_EQ(CheckVerticalEdge(flat.planes(), left, right, x, 2.0).rows_without, 2 * flat.chroma_height());
}

// RGB made from the blocks with the full-range BT.601 matrix comes back to them.
TEST(ColourBlocksTest, FromRgbInvertsFullRange601) {
  const int w = 33, h = 17;
  const I420Picture p = BlockPicture(w, h, 2, 2, kBlocks);
  for (bool bgra : {false, true}) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Block edges lie on even columns and rows, so each 2 x 2 square has one colour and
        // averaging it loses nothing.
        const size_t c = static_cast<size_t>(y / 2) * p.chroma_width() + x / 2;
        const double Y = p.y()[static_cast<size_t>(y) * w + x];
        const double u = p.cb()[c] - 128.0;
        const double v = p.cr()[c] - 128.0;
        uint8_t* d = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        // With chroma 32 away from 128 the results stay between about 71 and 185, so the casts
        // below need no clamping.
        const double r = Y + 1.402 * v, g = Y - 0.344136 * u - 0.714136 * v, b = Y + 1.772 * u;
        d[bgra ? 2 : 0] = static_cast<uint8_t>(std::lround(r));
        d[1] = static_cast<uint8_t>(std::lround(g));
        d[bgra ? 0 : 2] = static_cast<uint8_t>(std::lround(b));
        d[3] = 255;
      }
    }
    const I420Picture back = FromRgb(rgba.data(), w * 4, w, h, bgra);
    // One level is allowed for rounding to whole RGB values and back.
    EXPECT_LE(CheckBlocks(back.planes(), 2, 2, kBlocks, 1.0).worst, 1.0) << bgra;
  }
  EXPECT_EQ(ScaleChroma({128, 96, 160}, 224.0 / 255).cb, 100);
  EXPECT_EQ(ScaleChroma({128, 96, 160}, 224.0 / 255).cr, 156);
}

}  // namespace
}  // namespace testing
}  // namespace avcore
