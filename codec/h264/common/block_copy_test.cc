/*
 * Runs each portable copy on random blocks under every pairing of the listed destination and
 * source strides, checks the area written, and compares each copied row with its source.
 */
#include "codec/h264/common/block_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/h264/testing/kernel_harness.h"

namespace {

TEST(BlockCopyTest, EveryShapeWithUnequalAndNegativeStrides) {
  struct Case {
    PCopyFunc fn;
    int w, h;
  };
  const Case cases[] = {{VaroCopy4x4_c, 4, 4},   {VaroCopy8x4_c, 8, 4},   {VaroCopy4x8_c, 4, 8},
                        {VaroCopy8x8_c, 8, 8},   {VaroCopy8x16_c, 8, 16}, {VaroCopy16x8_c, 16, 8},
                        {VaroCopy16x16_c, 16, 16}};
  for (const Case& c : cases) {
    // 37 and -40 are not multiples of 16, so row alignment varies; a source stride of c.w leaves
    // no gap between rows.
    for (int dstStride : {16, 37, -16, -40}) {
      for (int srcStride : {c.w, 96, -(c.w + 5)}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " strides " + std::to_string(dstStride) + " " +
                     std::to_string(srcStride));
        h264test::GuardedPlane src(c.w, c.h, srcStride), dst(c.w, c.h, dstStride);
        // The seed comes from the shape (8x16 gives 816), so a failure repeats.
        h264test::RandomFill(static_cast<uint32_t>(c.w * 100 + c.h))(src.Data(), src.stride(), c.w, c.h);
        ASSERT_TRUE(dst.WritesExactly(0, 0, c.w, c.h, [&] { c.fn(dst.Data(), dstStride, src.Data(), srcStride); }));
        for (int y = 0; y < c.h; ++y) ASSERT_EQ(0, memcmp(dst.Row(y), src.Row(y), c.w)) << "row " << y;
      }
    }
  }
}

}  // namespace
