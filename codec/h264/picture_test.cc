/*
 * Checks the picture record's memory layout, release accounting, reference reset and half-sample
 * planes. Each test makes its own CMemoryAlign, so usage and allocation counts are measured from
 * that test's baseline. The last test follows the order a reference picture needs: fill the luma,
 * expand the borders, then build the planes. It compares the result with ClampedRef, a slow model
 * that needs no border because it clamps coordinates.
 */
#include "codec/h264/picture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"

namespace {

using VaroCommon::CMemoryAlign;

TEST(PictureTest, GeometryOfA16x16Picture) {
  CMemoryAlign ma(64);
  SPicture* pic = AllocPicture(&ma, 16, 16, false, 0, false);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->iLineSize[0], 96);
  EXPECT_EQ(pic->iLineSize[1], 48);
  EXPECT_EQ(pic->iLineSize[2], 48);
  // Luma has a border of 32 on each side, so 16 + 64 = 80 rows of stride 96; chroma has half of
  // that, 8 + 32 = 40 rows of stride 48.
  const int lumaSize = 96 * 80, chromaSize = 40 * 48;
  // pData addresses sample (0, 0) behind the top and left border, so offsets down to -32 in x and
  // y stay inside the buffer.
  EXPECT_EQ(pic->pData[0], pic->pBuffer + 32 * 96 + 32);
  EXPECT_EQ(pic->pData[1], pic->pBuffer + lumaSize + 16 * 48 + 16);
  EXPECT_EQ(pic->pData[2], pic->pData[1] + chromaSize);
  for (int i = 0; i < lumaSize + 2 * chromaSize; ++i) ASSERT_EQ(pic->pBuffer[i], 128) << i;
  EXPECT_EQ(pic->iFrameNum, -1);
  EXPECT_EQ(pic->iMarkFrameNum, -1);
  EXPECT_EQ(pic->iLongTermPicNum, -1);
  EXPECT_EQ(pic->iWidthInPixel, 16);
  EXPECT_EQ(pic->iHeightInPixel, 16);
  EXPECT_EQ(pic->pSubPelBuf, nullptr);
  EXPECT_EQ(pic->pSubPelPlane[1], nullptr);
  EXPECT_EQ(pic->uiRefMbType, nullptr);
  FreePicture(&ma, &pic);
}

TEST(PictureTest, FreeReleasesEveryBlock) {
  CMemoryAlign ma(32);
  const uint32_t start = ma.VaroGetMemoryUsage();
  const uint64_t allocs = ma.GetAllocationCountForTesting();
  SPicture* bare = AllocPicture(&ma, 33, 17, false, 0, false);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(ma.GetAllocationCountForTesting() - allocs, 2u);  // record and planes
  FreePicture(&ma, &bare);
  EXPECT_EQ(bare, nullptr);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), start);
  FreePicture(&ma, &bare);  // null record: nothing

  SPicture* full = AllocPicture(&ma, 48, 32, true, 0, true);
  ASSERT_NE(full, nullptr);
  // The count is a running total that freeing does not lower: the bare picture's 2 blocks stay in
  // it and the full one adds 7.
  EXPECT_EQ(ma.GetAllocationCountForTesting() - allocs, 2u + 7u);
  const int64_t lumaSize = int64_t{full->iLineSize[0]} * (32 + 64);
  EXPECT_EQ(full->pSubPelPlane[0], full->pData[0]);
  // The three planes lie one after another in a single buffer, each with its own 32-sample border.
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(full->pSubPelPlane[k], full->pSubPelBuf + 32 * full->iLineSize[0] + 32 + (k - 1) * lumaSize);
  for (int i = 0; i < 3 * 2; ++i) EXPECT_EQ(full->uiRefMbType[i], 0u);
  // Releasing the buffers keeps the record, which can then take buffers of another size; cleared
  // pointers show that nothing stale remains in between.
  FreePictureBuffers(&ma, full);
  EXPECT_EQ(full->pSubPelPlane[1], nullptr);
  EXPECT_EQ(full->pBuffer, nullptr);
  ASSERT_EQ(AllocPictureBuffers(&ma, full, 64, 48, true, 0, true), full);
  EXPECT_EQ(full->iWidthInPixel, 64);
  FreePicture(&ma, &full);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), start);

  // Screen flags add the feature store; refused flags fail the whole picture.
  SPicture* screen = AllocPicture(&ma, 64, 48, true, 0x307, true);
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(screen->pScreenBlockFeatureStorage, nullptr);
  EXPECT_NE(screen->pScreenBlockFeatureStorage->pLocationPointer, nullptr);
  EXPECT_FALSE(screen->pScreenBlockFeatureStorage->bIndexValid);
  FreePictureBuffers(&ma, screen);
  EXPECT_EQ(screen->pScreenBlockFeatureStorage, nullptr);
  ASSERT_EQ(AllocPictureBuffers(&ma, screen, 96, 64, true, 0x307, true), screen);
  EXPECT_EQ(screen->pScreenBlockFeatureStorage->iWidth, 96);
  FreePicture(&ma, &screen);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), start);
  // A refusal must leave no block behind, since the caller gets no pointer to free.
  EXPECT_EQ(AllocPicture(&ma, 16, 16, true, 0x404, true), nullptr);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), start);
}

TEST(PictureTest, UnrefResetsReferenceFields) {
  CMemoryAlign ma(64);
  SPicture* pic = AllocPicture(&ma, 16, 16, false, 0, false);
  ASSERT_NE(pic, nullptr);
  // The values differ from those the reset writes, so a skipped field would show:
  // uiRecieveConfirmed goes from 1 to 2.
  pic->iFramePoc = 6;
  pic->iFrameNum = 3;
  pic->uiSpatialId = 0;
  pic->uiTemporalId = 1;
  pic->uiRecieveConfirmed = 1;
  pic->iMarkFrameNum = 2;
  pic->iLongTermPicNum = 1;
  pic->bUsedAsRef = pic->bIsLongRef = pic->bSubPelReady = true;
  pic->bIsSceneLTR = true;
  pic->iFrameAverageQp = 30;
  UnrefPicture(pic);
  EXPECT_EQ(pic->iFramePoc, -1);
  EXPECT_EQ(pic->iFrameNum, -1);
  EXPECT_EQ(pic->uiSpatialId, 255);
  EXPECT_EQ(pic->uiTemporalId, 255);
  EXPECT_EQ(pic->uiRecieveConfirmed, 2);
  EXPECT_EQ(pic->iMarkFrameNum, -1);
  EXPECT_EQ(pic->iLongTermPicNum, -1);
  EXPECT_FALSE(pic->bUsedAsRef);
  EXPECT_FALSE(pic->bIsLongRef);
  EXPECT_FALSE(pic->bSubPelReady);
  EXPECT_TRUE(pic->bIsSceneLTR);  // not a field the release touches
  EXPECT_EQ(pic->iFrameAverageQp, 30);
  FreePicture(&ma, &pic);
}

// Half samples from full samples clamped to the coded picture, 64-bit.
struct ClampedRef {
  const uint8_t* p;
  int stride, w, h;
  // Coordinates outside the picture take the nearest edge sample, just as an expanded border would
  // hold it: with w = 16, x = -3 reads column 0 and x = 20 reads column 15.
  int64_t S(int x, int y) const {
    x = x < 0 ? 0 : (x >= w ? w - 1 : x);
    y = y < 0 ? 0 : (y >= h ? h - 1 : y);
    return p[y * stride + x];
  }
  static uint8_t Clip(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
  // The taps cover x - 2 to x + 3, around the gap after sample x, and add up to 32, hence + 16 and
  // >> 5. Kind 1 filters along the row, 2 along the column, any other value both ways.
  uint8_t Half(int x, int y, int kind) const {
    static constexpr int64_t tap[6] = {1, -5, 20, 20, -5, 1};
    int64_t s = 0;
    if (kind == 1) {
      for (int i = 0; i < 6; ++i) s += tap[i] * S(x - 2 + i, y);
      return Clip((s + 16) >> 5);
    }
    if (kind == 2) {
      for (int i = 0; i < 6; ++i) s += tap[i] * S(x, y - 2 + i);
      return Clip((s + 16) >> 5);
    }
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 6; ++k) s += tap[i] * tap[k] * S(x - 2 + i, y - 2 + k);
    // Two passes of gain 32 make 1024, so the sum is rounded once, at the end; rounding between
    // the passes could change the result.
    return Clip((s + 512) >> 10);
  }
};

TEST(PictureTest, SubPelPlanesEqualHalfSamplesOfTheClampedPicture) {
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{16, 16}, Size{40, 24}, Size{37, 21}}) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    CMemoryAlign ma(64);
    SPicture* pic = AllocPicture(&ma, size.w, size.h, true, 0, true);
    ASSERT_NE(pic, nullptr);
    // The coded size is in whole macroblocks: 37x21 becomes 48x32, and the samples beyond the
    // given size are filled and compared too.
    const int W16 = (size.w + 15) / 16 * 16, H16 = (size.h + 15) / 16 * 16;
    const int stride = pic->iLineSize[0];
    std::mt19937 rng(static_cast<uint32_t>(size.w));
    for (int y = 0; y < H16; ++y)
      for (int x = 0; x < W16; ++x) pic->pData[0][y * stride + x] = static_cast<uint8_t>(rng());
    pic->pData[0][0] = 0;
    pic->pData[0][W16 - 1] = 255;
    pic->pData[0][(H16 - 1) * stride] = 255;
    pic->pData[0][(H16 - 1) * stride + W16 - 1] = 0;
    const PExpandPictureFunc chroma[2] = {ExpandPictureChroma_c, ExpandPictureChroma_c};
    // Expansion comes first because half samples near an edge depend on samples outside the
    // picture.
    ExpandReferencingPicture(pic->pData, W16, H16, pic->iLineSize, ExpandPictureLuma_c, chroma);
    // A byte count cut to a multiple of 64, then halved for int16_t: width 16 gives 380, 320
    // bytes, 160 entries.
    std::vector<int16_t> scratch((4 * size.w + 316) / 64 * 64 / 2);
    BuildSubPelPlanes(pic, HalfSamplePlanes_c, scratch.data());
    const ClampedRef ref{pic->pData[0], stride, W16, H16};
    // Hc + 15 is H16 + 31, so the comparison covers the full 32-sample border on all four sides.
    const int Hc = H16 + 16;
    for (int k = 1; k <= 3; ++k)
      for (int y = -32; y <= Hc + 15; ++y)
        for (int x = -32; x <= W16 + 31; ++x)
          ASSERT_EQ(pic->pSubPelPlane[k][y * stride + x], ref.Half(x, y, k)) << "plane " << k << " at " << x << "," << y;
    FreePicture(&ma, &pic);
  }
}

}  // namespace
