// Per-macroblock set-up: plane pointers, vector windows, macroblock QP and
// the QP kept for later pictures.
#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/testing/mb_bench.h"

namespace VaroEnc {
namespace {

using h264test::CMbBench;

// Checks the macroblock set-up against positions, windows and QPs worked out by hand. Most cases
// build a small picture with the bench, call one set-up method and compare the cache, slice or
// macroblock record with the expected values. The inter cases share a bench whose reference
// picture borrows the reconstruction's planes, and they replace the neighbour fill with this empty
// function so that only pointers and windows are under test. The last case allocates a real cache
// to check its alignment and release.
void NoInterNeighbours(SMbCache*, SMB*, int32_t, int8_t*) {}

uint8_t* Plane(CMbBench& b, int p, int x, int y) {
  const int n = p == 0 ? 16 : 8;
  return b.layer.pEncData[p] + n * (y * b.Stride(p) + x);
}

// Each case starts from pointers that lie outside the picture, so the result shows which path ran:
// a recomputed pointer falls on the macroblock, an advanced one sits one block width past the
// false start.
TEST(MbCachePlanes, RecomputedAtRowAndSliceStartsOtherwiseAdvanced) {
  CMbBench b(3, 3);
  b.SplitSliceAt(4);  // slice 1 starts at (1, 1), mid-row
  SMbCache* c = b.Cache();
  uint8_t kFar[3][64];
  auto scramble = [&] {
    for (int p = 0; p < 3; ++p) c->pEncMb[p] = c->pCsMb[p] = c->pDecMb[p] = kFar[p];
  };
  struct Case {
    int x, y, first;
    bool recomputed;
  };
  const Case kCases[] = {
      {1, 0, 0, false},  // inside a row: advanced
      {0, 1, 0, true},   // row start
      {1, 1, 4, true},   // first macroblock of a slice in mid-row
      {2, 1, 4, false}, {0, 2, 4, true},
  };
  for (const Case& k : kCases) {
    scramble();
    // The header field and the argument are kept equal, though the intra set-up takes the slice
    // start from its argument.
    b.slice.sSliceHeader.iFirstMbInSlice = k.first;
    VaroInitMbCacheIntra(&b.ctx, b.Mb(k.x, k.y), &b.slice, k.first);
    for (int p = 0; p < 3; ++p) {
      const int n = p == 0 ? 16 : 8;
      if (k.recomputed) {
        EXPECT_EQ(c->pEncMb[p], Plane(b, p, k.x, k.y)) << k.x << "," << k.y << " plane " << p;
        EXPECT_EQ(c->pCsMb[p], b.layer.pCsData[p] + n * (k.y * b.Stride(p) + k.x));
        EXPECT_EQ(c->pDecMb[p], b.dec.pData[p] + n * (k.y * b.Stride(p) + k.x));
      } else {
        // Luma advances by 16 bytes and chroma by 8, whatever the coordinates of the case.
        EXPECT_EQ(c->pEncMb[p], kFar[p] + n) << k.x << "," << k.y << " plane " << p;
        EXPECT_EQ(c->pCsMb[p], kFar[p] + n);
      }
    }
    EXPECT_EQ(c->pMemPredLuma, c->pMemPredMb);
    EXPECT_EQ(c->pMemPredChroma, c->pMemPredMb + 256);
  }
}

// An inter set-up with a reference picture that is a separate object from the reconstruction but
// shares its planes, so the P slice path is taken and the expected addresses are easy to compute.
// It provides no sub-sample planes.
struct InterBench {
  InterBench(int w, int h) : b(w, h) {
    b.funcs.pfFillNeighborCacheInter = NoInterNeighbours;
    ref.pData[0] = b.dec.pData[0];
    ref.pData[1] = b.dec.pData[1];
    ref.pData[2] = b.dec.pData[2];
    ref.iLineSize[0] = b.dec.iLineSize[0];
    ref.iLineSize[1] = ref.iLineSize[2] = b.dec.iLineSize[1];
    b.ctx.pRefPic = &ref;
    b.ctx.eSliceType = P_SLICE;
    b.slice.sSliceHeader.eSliceType = P_SLICE;
  }
  void Init(int x, int y) {
    SMB* pMb = b.Mb(x, y);
    // The intra set-up is not called here, so these tests say nothing about the source pointers.
    VaroInitMbCacheInter(&b.ctx, &b.slice, pMb, pMb->iMbXY);
  }
  CMbBench b;
  SPicture ref{};
};

TEST(MbCacheWindows, MotionVectorWindow) {
  InterBench t(5, 4);
  // 100 exceeds each distance to the edges plus 16 in this 80x64 picture, so the picture alone
  // sets the limits.
  t.b.ctx.iMvRange = 100;
  t.Init(0, 0);
  EXPECT_EQ(t.b.slice.sMvMin.iMvX, -16);
  EXPECT_EQ(t.b.slice.sMvMin.iMvY, -16);
  EXPECT_EQ(t.b.slice.sMvMax.iMvX, 16 * 5);
  EXPECT_EQ(t.b.slice.sMvMax.iMvY, 16 * 4);
  // The range bounds the window.
  t.b.ctx.iMvRange = 20;
  t.Init(3, 2);
  EXPECT_EQ(t.b.slice.sMvMin.iMvX, -20);
  EXPECT_EQ(t.b.slice.sMvMin.iMvY, -20);
  EXPECT_EQ(t.b.slice.sMvMax.iMvX, 20);
  EXPECT_EQ(t.b.slice.sMvMax.iMvY, 20);
  // At (3, 2) the picture allows -64 to 32 across and -48 to 32 down. A range of 40 therefore cuts
  // the minimum but leaves the maximum alone.
  t.b.ctx.iMvRange = 40;
  t.Init(3, 2);
  EXPECT_EQ(t.b.slice.sMvMax.iMvX, 16 * 2);
  EXPECT_EQ(t.b.slice.sMvMax.iMvY, 16 * 2);
  EXPECT_EQ(t.b.slice.sMvMin.iMvX, -40);
  EXPECT_EQ(t.b.slice.sMvMin.iMvY, -40);
  // One slice: the intra-block-copy window is the same.
  EXPECT_EQ(t.b.slice.sIbcMvMin.iMvY, -40);
  EXPECT_EQ(t.b.slice.sIbcMvMax.iMvX, 32);
  // The reference is the encoder's reference picture, at the macroblock.
  EXPECT_EQ(t.b.Cache()->pRefMb[0], t.ref.pData[0] + 16 * (2 * t.ref.iLineSize[0] + 3));
  // Macroblock (3, 2) in a row of 5 has raster index 2 * 5 + 3 = 13.
  EXPECT_EQ(t.b.Cache()->pMbSkipSadRef, t.b.dec.pMbSkipSad + 13);
}

TEST(MbCacheWindows, IntraBlockCopyWindowOfSlices) {
  // Two macroblocks wide, slices of whole rows: slice 1 starts at row 4.
  InterBench t(2, 8);
  t.b.SplitSliceAt(8);
  t.b.slice.sSliceHeader.iFirstMbInSlice = 8;
  t.b.slice.iCountMbNumInSlice = 8;
  t.Init(0, 5);
  EXPECT_EQ(t.b.slice.sIbcMvMin.iMvY, -16);  // max(16 x (4 - 5), -r)
  EXPECT_EQ(t.b.slice.sIbcMvMax.iMvY, 1);
  EXPECT_EQ(t.b.slice.sIbcMvMin.iMvX, t.b.slice.sMvMin.iMvX);
  EXPECT_EQ(t.b.slice.sIbcMvMax.iMvX, t.b.slice.sMvMax.iMvX);
  // The slice's first row is now 3 rows up, which gives 16 * (4 - 7) = -48, and the range of 8
  // cuts it to -8.
  t.b.ctx.iMvRange = 8;
  t.Init(1, 7);
  EXPECT_EQ(t.b.slice.sIbcMvMin.iMvY, -8);
  // A slice that starts in the middle of a row copies nothing.
  InterBench m(3, 4);
  m.b.SplitSliceAt(4);
  // 4 is not a multiple of the width 3, so the whole-row condition fails and the four limits stay
  // zero.
  m.b.slice.sSliceHeader.iFirstMbInSlice = 4;
  m.b.slice.iCountMbNumInSlice = 8;
  m.Init(2, 2);
  EXPECT_EQ(m.b.slice.sIbcMvMin.iMvX, 0);
  EXPECT_EQ(m.b.slice.sIbcMvMin.iMvY, 0);
  EXPECT_EQ(m.b.slice.sIbcMvMax.iMvX, 0);
  EXPECT_EQ(m.b.slice.sIbcMvMax.iMvY, 0);
}

TEST(MbQp, FromTheSliceWithTheChromaOffset) {
  CMbBench b(1, 1, 30);
  b.pps.uiChromaQpIndexOffset = -4;
  SMB* pMb = b.Mb(0, 0);
  pMb->uiCbp = 47;
  pMb->sMv[0] = SMVUnitXY{0, 0};
  VaroInitMbQp(&b.layer, &b.slice, pMb, b.Cache());
  EXPECT_EQ(pMb->uiLumaQp, 30);
  // 30 with an offset of -4 reads entry 26 of the chroma table.
  EXPECT_EQ(pMb->uiChromaQp, g_kuiChromaQpTable[26]);
  EXPECT_EQ(pMb->uiCbp, 0);
  EXPECT_EQ(b.Cache()->bCollocatedPredFlag, 1);
  b.slice.sSliceHeader.iSliceQpDelta = 25;
  b.pps.uiChromaQpIndexOffset = 12;
  pMb->sMv[0] = SMVUnitXY{4, 0};
  VaroInitMbQp(&b.layer, &b.slice, pMb, b.Cache());
  // 30 + 25 = 55 is clipped to 51. The chroma index, 51 + 12, is clipped to 51 again and gives 39.
  EXPECT_EQ(pMb->uiLumaQp, 51);
  EXPECT_EQ(pMb->uiChromaQp, 39);
  EXPECT_EQ(b.Cache()->bCollocatedPredFlag, 0);
}

TEST(MbQp, KeptForReference) {
  CMbBench b(2, 1, 26);
  // The reference holds 30 and the macroblock 26, so the returned value tells which of them was
  // taken.
  std::vector<uint8_t> refQp(2, 30);
  SPicture ref{};
  ref.pRefMbQp = refQp.data();
  b.layer.pRefPic = &ref;
  SMB* pMb = b.Mb(1, 0);
  pMb->uiLumaQp = 26;
  pMb->uiCbp = 0;
  pMb->uiMbType = MB_TYPE_SKIP;
  struct Case {
    bool ibc, collocated;
    uint8_t cbp;
    int32_t mode;
    uint8_t want;
  };
  const Case kCases[] = {
      {true, true, 0, I_SLICE, 30},   // intra block copy: the reference's QP even in mode 2
      {false, true, 0, I_SLICE, 26},  // without it, its own
      {false, true, 0, P_SLICE, 30}, {false, false, 0, P_SLICE, 26},  // a vector that is not zero
      {false, true, 1, P_SLICE, 26},                                  // a residual
  };
  for (const Case& c : kCases) {
    b.layer.bEnableIBC = c.ibc;
    pMb->uiCbp = c.cbp;
    EXPECT_EQ(VaroUpdateRefMbQp(&b.layer, pMb, c.collocated, c.mode), c.want);
    // The value must also be stored at the macroblock's own index in the current picture, where
    // later pictures look for it.
    EXPECT_EQ(b.dec.pRefMbQp[1], c.want);
  }
  pMb->uiMbType = MB_TYPE_BACKGROUND;
  VaroUpdateRefMbQpBgd(&b.layer, pMb, false, P_SLICE);
  EXPECT_EQ(pMb->uiMbType, uint32_t{MB_TYPE_SKIP});
}

// The vector kernels load whole 8x8 blocks of levels with 32-byte loads.
TEST(MbCacheBuffers, LevelArraysAre32ByteAligned) {
  VaroCommon::CMemoryAlign ma(32);
  SSlice slice{};
  ASSERT_EQ(VaroAllocMbCache(&slice, &ma), 0);
  for (int q = 0; q < 4; ++q) {
    // Blocks of 64 levels are checked one by one, since the loads start at each 8x8 block and not
    // just at the start of the array.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slice.sMbCache.pDct + 64 * q) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slice.sMbCache.pCoeffLevel + 64 * q) % 32, 0u);
  }
  VaroFreeMbCache(&slice, &ma);
  // A usage of zero shows that the release gives back what the allocation took.
  EXPECT_EQ(ma.VaroGetMemoryUsage(), 0u);
}

}  // namespace
}  // namespace VaroEnc
