// Inter helpers per 16x16 block on a pan: motion search (diamond and
// hexagon), the parametrised refinement at level 4, and the neighbour-cache
// fill with four vector predictions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/mv_pred.h"
#include "codec/h264/sub_pel_refine.h"

namespace {

using namespace VaroEnc;

// The stride is 320 + 2 * 48 = 416 samples, and the buffers have 192 + 96 = 288 rows. The margin
// leaves room around the blocks: the last one used, macroblock (16, 8), ends at column 320 and row
// 192, so even 16 whole samples further the reads stay inside.
constexpr int kMargin = 48, kW = 320, kH = 192, kStride = kW + 2 * kMargin;

// A picture and its copy moved by (5, -2) quarter samples; blocks of the
// second are searched in the first.
struct SPan {
  SVaroFuncPtrList f{};
  SVaroSvcCodingParam param;
  sVaroEncCtx ctx{};
  SDqLayer layer{};
  SPicture refPic{};
  SSlice slice{};
  std::vector<uint8_t> ref, cur, planes[4];
  std::vector<uint16_t> costs;

  // The initialisers follow the order of the members: ref must stay declared before cur, which
  // takes its size. The 8001 costs cover the differences -4000 to 4000.
  SPan() : ref(static_cast<size_t>(kStride) * (kH + 2 * kMargin)), cur(ref.size()), costs(8001) {
    // The distortion kernels of this processor (LUMEN_H264_CPU_MASK=0:
    // portable); the plane builder below wants no aligned rows.
    VaroInitSampleSadFunc(&f, VaroCPUFeatureDetect(nullptr));
    InitMcFunc(&f.sMcFuncList, 0);
    // Has to follow VaroInitSampleSadFunc, which fills the SAD entries used here.
    f.pfMdCost = f.pfSampleSad;
    f.pfMeSatdCost = VaroMeSadOnlyCost;
    param.FillDefault();
    param.iSubPelRefine = 1;
    // From here on ctx, layer and the block records hold addresses of this object's own members,
    // so an SPan must stay where it was built; a copy would still point into the first one.
    ctx.pSvcParam = &param;
    ctx.pFuncList = &f;
    ctx.pCurDqLayer = &layer;
    refPic.iLineSize[0] = kStride;
    layer.pRefPic = &refPic;
    layer.iEncStride[0] = kStride;
    // Four times the length in bits of a signed Exp-Golomb code, the same for d and -d: d = 0
    // gives 4 * 1 = 4, d = 1 gives 4 * 3 = 12, and d = 5 has log2(10) cut to 3, so 4 * 7 = 28.
    for (int d = -4000; d <= 4000; ++d) {
      const int a = std::abs(d);
      costs[4000 + d] = static_cast<uint16_t>(4 * (a == 0 ? 1 : 2 * static_cast<int>(std::log2(2.0 * a)) + 1));
    }
    // The two waves add at most 90 to 128 either way, so the samples stay within 38 to 218 and the
    // cast never wraps.
    for (int y = 0; y < kH + 2 * kMargin; ++y)
      for (int x = 0; x < kStride; ++x)
        ref[static_cast<size_t>(y) * kStride + x] =
            static_cast<uint8_t>(128 + 50 * std::sin(x * 0.23 + y * 0.07) + 40 * std::cos(x * 0.06 - y * 0.29));
    // The source pointer carries the whole-sample part of the vector: 5 = 4 * 1 + 1 and -2 = 4 *
    // (-1) + 2, hence one column right and one row up. Starting 4 samples in and stopping short of
    // the far edges keeps the interpolation filter inside ref; the rim of cur stays zero.
    for (int by = 0; by + 16 <= kH + 2 * kMargin - 8; by += 16)
      for (int bx = 0; bx + 16 <= kStride - 8; bx += 16)
        f.sMcFuncList.pfLumaMc(&ref[static_cast<size_t>(by + 4 - 1) * kStride + bx + 4 + 1], kStride,
                               &cur[static_cast<size_t>(by + 4) * kStride + bx + 4], kStride, 5, -2, 16, 16);
    // planes[0] stays empty because Setup hands out ref itself as plane 0.
    for (int k = 1; k < 4; ++k) planes[k].assign(ref.size(), 0);
    std::vector<int16_t> scratch(kStride + 32);
    // The planes are built from 8 rows and columns in, so the filter's reach beyond its area still
    // falls inside ref. The outer rim of the planes stays zero.
    const int64_t kStart = static_cast<int64_t>(8) * kStride + 8;
    f.sMcFuncList.pfHalfSamplePlanes(planes[1].data() + kStart, planes[2].data() + kStart, planes[3].data() + kStart,
                                     ref.data() + kStart, kStride, kStride - 16, kH + 2 * kMargin - 24,
                                     scratch.data());
    slice.sMvMin = SMVUnitXY{-16, -16};
    slice.sMvMax = SMVUnitXY{16, 16};
  }
  // The record of the block at macroblock (mx, my).
  void Setup(SBlockMe* pMe, int mx, int my) {
    const int64_t kOffset = static_cast<int64_t>(kMargin + 16 * my) * kStride + kMargin + 16 * mx;
    *pMe = SBlockMe{};
    pMe->pSvcParam = &param;
    // Points at the middle entry, so the table is indexed directly by a signed vector difference;
    // anything beyond 4000 either way would leave it.
    pMe->pMvdCostTable = costs.data() + 4000;
    pMe->uiBlockSize = BLOCK_16x16;
    pMe->pEncMb = cur.data() + kOffset;
    pMe->pRefMbAtZero = pMe->pRefMb = ref.data() + kOffset;
    pMe->pRefMbPlanes[0] = ref.data() + kOffset;
    for (int k = 1; k < 4; ++k) pMe->pRefMbPlanes[k] = planes[k].data() + kOffset;
    pMe->uiSadPred = 0;  // no early stop: the whole search runs
    pMe->bSubPelAllowed = 1;
  }
};

void BM_MeSearch16x16(benchmark::State& state) {
  SPan p;
  p.param.iMeMethod = static_cast<int32_t>(state.range(0));
  // Must follow the choice of iMeMethod. It also runs after the constructor's choice of
  // pfMeSatdCost, which is why that pointer is set again below.
  VaroSetupFrameSearchFuncs(&p.ctx);
  p.f.pfMeSatdCost = VaroMeSadOnlyCost;
  SBlockMe me;
  int i = 0;
  for (auto _ : state) {
    // Walks 16 columns by 8 rows of blocks and then repeats: i = 17 gives block (2, 2). The record
    // is made anew in the timed loop because the search leaves its result in it.
    p.Setup(&me, 1 + i % 16, 1 + (i / 16) % 8);
    // The prediction is zero while the true motion is (5, -2), so the search has some way to go.
    me.sMvp = SMVUnitXY{0, 0};
    VaroMeSearch(&p.ctx, &p.f, &p.layer, &me, &p.slice);
    benchmark::DoNotOptimize(me.sMv);
    ++i;
  }
  state.SetLabel(state.range(0) == 8 ? "hexagon" : "diamond");
}
BENCHMARK(BM_MeSearch16x16)->Arg(1)->Arg(8);

void BM_RefineFracPixelExtLevel4(benchmark::State& state) {
  SPan p;
  p.param.iSubPelRefine = 4;
  SBlockMe me;
  int i = 0;
  for (auto _ : state) {
    p.Setup(&me, 1 + i % 16, 1 + (i / 16) % 8);
    // One whole sample to the right, which leaves the refinement one quarter sample across and two
    // up to find.
    me.sMv = SMVUnitXY{4, 0};
    me.uiSadCost = me.uiSatdCost = 5000;
    // The table row has to agree with the iSubPelRefine set above; change both together.
    MeRefineFracPixelExt(&p.slice, &p.f, &p.layer, &me, nullptr, nullptr, 16, 16, g_kuiSubPelRefineLevels[4][2],
                         g_kuiSubPelRefineLevels[4][3], false);
    benchmark::DoNotOptimize(me.sMv);
    ++i;
  }
}
BENCHMARK(BM_RefineFracPixelExtLevel4);

void BM_NeighbourCacheAndFourPredictions(benchmark::State& state) {
  constexpr int kMbW = 80, kMbH = 45;
  std::vector<SMB> mbs(kMbW * kMbH);
  // Each macroblock points at its own 16 vectors and 4 reference indices in these arrays, so they
  // must not be resized once the pointers are set.
  std::vector<SMVUnitXY> mv(16 * mbs.size());
  std::vector<int8_t> refs(4 * mbs.size(), 0);
  std::vector<int32_t> sad(mbs.size(), 100), skipSad(mbs.size(), 50);
  for (size_t i = 0; i < mbs.size(); ++i) {
    SMB& m = mbs[i];
    m.uiMbType = i % 7 == 0 ? MB_TYPE_SKIP : MB_TYPE_16x16;
    m.iMbXY = static_cast<int32_t>(i);
    m.iMbX = static_cast<int16_t>(i % kMbW);
    m.iMbY = static_cast<int16_t>(i / kMbW);
    // Bit 1 is left, 2 top, 4 top right and 8 top left. Macroblock 79, the end of the first row,
    // gets 1; macroblock 80, the start of the second, gets 2 + 4 = 6; macroblock 81 gets 15.
    m.uiNeighborAvail = static_cast<uint8_t>((m.iMbX > 0 ? 1 : 0) | (m.iMbY > 0 ? 2 : 0) |
                                             (m.iMbY > 0 && m.iMbX + 1 < kMbW ? 4 : 0) |
                                             (m.iMbY > 0 && m.iMbX > 0 ? 8 : 0));
    m.sMv = &mv[16 * i];
    m.pRefIndex = &refs[4 * i];
    m.pSadCost = &sad[i];
    for (int k = 0; k < 16; ++k) m.sMv[k] = SMVUnitXY{static_cast<int16_t>(i % 9), static_cast<int16_t>(i % 5)};
  }
  SMbCache c{};
  // Starts at macroblock 81, which has all four neighbours, and returns there after the last one,
  // so the top row is never the current one.
  int i = kMbW + 1;
  for (auto _ : state) {
    SMB* pMb = &mbs[static_cast<size_t>(i)];
    // Points at this macroblock's own entry, so those of its neighbours lie at negative offsets
    // such as -1 and -kMbW.
    c.pMbSkipSadRef = skipSad.data() + i;
    FillNeighborCacheInterWithoutBgd(&c, pMb, kMbW, nullptr);
    SMVUnitXY p[4];
    // The predictions read what the fill has just put into c, so the fill must come first. Block 8
    // is the lower 16x8 half and block 4 the right 8x16 half.
    PredMv(&c, 0, 4, 0, &p[0]);
    PredInter16x8Mv(&c, 8, 0, &p[1]);
    PredInter8x16Mv(&c, 4, 0, &p[2]);
    PredSkipMv(&c, &p[3]);
    benchmark::DoNotOptimize(p);
    i = i + 1 < kMbW * kMbH ? i + 1 : kMbW + 1;
  }
}
BENCHMARK(BM_NeighbourCacheAndFourPredictions);

}  // namespace
