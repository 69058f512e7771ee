// Speed of the rate control and the complexity analysis: the picture-level
// decision and update of a 1280x720 P picture, the macroblock hooks, and the
// camera (statistics) and screen (pixel) analyses of a 1280x720 picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/preprocess/complexity_analysis.h"
#include "codec/h264/rate_control.h"

namespace {

using namespace VaroEnc;

constexpr int kWidth = 1280, kHeight = 720;
// 1280 / 16 = 80 columns by 720 / 16 = 45 rows gives 3600 macroblocks. Both divisions are exact,
// so no partial macroblock is left out.
constexpr int kMbs = (kWidth / 16) * (kHeight / 16);

// Bit position handed out through pfGetWriterBitPos in place of a real writer.
// BM_RcMacroblockHooks resets it on each pass and advances it by hand.
int32_t g_iBitPos = 0;
int32_t BitPos(SSlice*) { return g_iBitPos; }

// A context with what the rate control reads: one 1280x720 layer, one slice.
struct RcContext {
  // The context is filled with pointers to this object's own members. The unique_ptr members and
  // the declared destructor leave the type neither copyable nor movable, so those pointers stay
  // valid for its lifetime.
  RcContext() : ctx(new sVaroEncCtx()), ma(16), mbs(new SMB[kMbs]()) {
    param.FillDefault();
    param.iSpatialLayerNum = 1;
    param.iRCMode = RC_BITRATE_MODE;
    param.iMinQp = 0;
    param.iMaxQp = 51;
    param.bEnableAdaptiveQuant = false;
    param.bRCFastConverge = false;
    param.iDecompositionStages = 0;
    param.iTemporalLayerNum = 1;
    SSpatialLayerConfig& l = param.sSpatialLayers[0];
    l.iVideoWidth = kWidth;
    l.iVideoHeight = kHeight;
    l.fFrameRate = 30.0f;
    l.iSpatialBitrate = 2500000;
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
    param.sDependencyLayers[0].fOutputFrameRate = 30.0f;
    funcs.pfGetWriterBitPos = BitPos;
    pps.iPicInitQp = 26;
    layer.pPps = &pps;
    slices[0] = &slice;
    layer.ppSliceInLayer = slices;
    slice.sSliceHeader.pPps = &pps;
    ctx->pSvcParam = &param;
    ctx->pFuncList = &funcs;
    ctx->pMemAlign = &ma;
    ctx->pVaroSvcRc = rc;
    ctx->pVaa = &vaa;
    ctx->pCurDqLayer = &layer;
    // Runs after the parameters and pointers are in place, because the module is given nothing but
    // the context and the mode.
    VaroRcInitModule(ctx.get(), RC_BITRATE_MODE);
    for (int i = 0; i < kMbs; ++i) {
      mbs[i].iMbXY = i;
      mbs[i].uiMbType = 0x08;
    }
    // A first I picture and a P picture give the models their state.
    Picture(I_SLICE, 40000);
    Picture(P_SLICE, 10000);
  }
  // The destructor body runs before the members are destroyed, so the context, the allocator and
  // the rate control state still exist while the memory is given back.
  ~RcContext() { VaroRcFreeMemory(ctx.get()); }
  // Runs one picture through the decision and then the update, with iBytes as its coded size. The
  // slice type and the complexity are set first so that they are in place for the decision.
  void Picture(int32_t eType, int32_t iBytes) {
    ctx->eSliceType = eType;
    vaa.iFrameComplexity = 123456;
    VaroRcPictureInit(ctx.get(), 0);
    VaroRcPictureUpdate(ctx.get(), iBytes);
  }
  std::unique_ptr<sVaroEncCtx> ctx;
  SVaroSvcCodingParam param{};
  SVaroFuncPtrList funcs{};
  VaroCommon::CMemoryAlign ma;
  SVaroSvcRc rc[MAX_SPATIAL_LAYER_NUM]{};
  SVAAFrameInfo vaa{};
  SDqLayer layer{};
  SVaroPicParamSet pps{};
  SSlice slice{};
  SSlice* slices[1];
  std::unique_ptr<SMB[]> mbs;
};

void BM_RcPictureDecision(benchmark::State& state) {
  RcContext c;
  int32_t iBytes = 9000;
  for (auto _ : state) {
    c.ctx->eSliceType = P_SLICE;
    VaroRcPictureInit(c.ctx.get(), 0);
    benchmark::DoNotOptimize(c.ctx->iGlobalQp);
    VaroRcPictureUpdate(c.ctx.get(), iBytes);
    // The reported size alternates between 9000 and 11000 bytes, a mean of 10000, so the update is
    // not fed one constant size.
    iBytes = iBytes == 9000 ? 11000 : 9000;
  }
}
BENCHMARK(BM_RcPictureDecision);

void BM_RcMacroblockHooks(benchmark::State& state) {
  RcContext c;
  c.ctx->eSliceType = P_SLICE;
  VaroRcPictureInit(c.ctx.get(), 0);
  // Set after VaroRcPictureInit, so that nothing done there can replace the value before the hooks
  // run.
  c.rc[0].bEnableGomQp = 1;
  SRcSlicing& s = c.slice.sSliceRc;
  for (auto _ : state) {
    // The slice state is rewritten at the start of every pass. Otherwise totals from the previous
    // 3600 macroblocks could carry over and the passes would not do equal work.
    s.iSliceMbCount = kMbs;
    s.iComplexityIndexSlice = 0;
    s.iCalculatedQpSlice = 30;
    s.iFrameBitsSlice = s.iGomBitsSlice = 0;
    RcInitSliceInformation(&c.slice, c.rc[0].iBitsPerMb);
    g_iBitPos = 0;
    for (int m = 0; m < kMbs; ++m) {
      VaroRcInitMb(c.ctx.get(), &c.mbs[m], &c.slice);
      // Advances between the two hooks, so each macroblock appears to cost 20 to 35 bits. The
      // pattern repeats every 16 macroblocks and adds up to 99000 bits over the 3600.
      g_iBitPos += 20 + (m & 15);
      VaroRcUpdateMb(c.ctx.get(), &c.mbs[m], 0, &c.slice);
    }
    benchmark::DoNotOptimize(s.iTotalQpSlice);
  }
  state.SetItemsProcessed(state.iterations() * kMbs);  // macroblocks: time per item is the hooks' cost
}
BENCHMARK(BM_RcMacroblockHooks);

void BM_ComplexityCamera720p(benchmark::State& state) {
  const int32_t kiMode = static_cast<int32_t>(state.range(0));
  std::mt19937 rng(3);
  // Four 8x8 SADs per macroblock make 14400 entries, while the sums, squares and counts have one
  // entry per macroblock.
  std::vector<int32_t> sad(4 * kMbs), sum(kMbs), sumSq(kMbs), counted(kMbs);
  std::vector<uint32_t> gom(kMbs);
  for (auto& v : sad) v = static_cast<int32_t>(rng() % 2000);
  for (auto& v : sum) v = static_cast<int32_t>(rng() % 65536);
  for (auto& v : sumSq) v = static_cast<int32_t>(rng() % 16000000);
  VaroVP::SVaaCalcResult vaa{};
  vaa.pSad8x8 = sad.data();
  vaa.pSum16x16 = sum.data();
  vaa.pSumOfSquare16x16 = sumSq.data();
  VaroVP::SVpComplexityParam p{};
  p.iCostMode = kiMode;
  // 160 macroblocks are two rows of 80. The 3600 macroblocks then make 22 full groups and one half
  // group, and the output arrays, sized per macroblock, hold that easily.
  p.iGomSizeMbs = 160;
  p.pGomCost = gom.data();
  p.pGomCountedMbs = counted.data();
  p.pVaaInfo = &vaa;
  VaroVP::CComplexityAnalysis a(0);
  a.Set(0, &p);
  VaroVP::SPixelMap pic{};
  pic.iRectWidth = kWidth;
  pic.iRectHeight = kHeight;
  for (auto _ : state) {
    // The picture map carries only its size and no reference is given, so the input data is what
    // vaa points to.
    a.Process(0, &pic, nullptr);
    benchmark::DoNotOptimize(gom.data());
  }
}
BENCHMARK(BM_ComplexityCamera720p)->Arg(-1)->Arg(-2)->Unit(benchmark::kMicrosecond);

void BM_ComplexityScreen720p(benchmark::State& state) {
  const int kStride = kWidth + 64;
  // The 64 extra columns and rows leave a border of 32 samples on each side of the picture.
  std::vector<uint8_t> cur(static_cast<size_t>(kStride) * (kHeight + 64)), ref(cur.size());
  std::mt19937 rng(5);
  for (size_t i = 0; i < cur.size(); ++i) {
    cur[i] = static_cast<uint8_t>(rng() & 0xFF);
    // About one sample in three differs from cur, and only in its lowest bit, so a 16x16 block has
    // a SAD of roughly 85.
    ref[i] = static_cast<uint8_t>(cur[i] ^ (rng() % 3 == 0 ? 1 : 0));
  }
  std::vector<int32_t> gom(kHeight / 16);
  VaroVP::SVpComplexityScreenParam p{};
  p.iGomRows = 2;
  p.pGomCost = gom.data();
  p.bIntraPicture = static_cast<int32_t>(state.range(0));
  VaroVP::CComplexityAnalysisScreen a(0);
  a.Set(0, &p);
  // Returns a view that starts 32 rows and 32 columns into the buffer. It owns nothing, so the
  // vector has to outlive it and keep its size.
  auto Map = [&](std::vector<uint8_t>& v) {
    VaroVP::SPixelMap m{};
    m.pPlane[0] = v.data() + 32 * kStride + 32;
    m.iStride[0] = kStride;
    m.iRectWidth = kWidth;
    m.iRectHeight = kHeight;
    return m;
  };
  VaroVP::SPixelMap c = Map(cur), r = Map(ref);
  for (auto _ : state) {
    a.Process(0, &c, &r);
    benchmark::DoNotOptimize(gom.data());
  }
}
BENCHMARK(BM_ComplexityScreen720p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
