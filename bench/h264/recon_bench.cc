// The transform, quantisation, reconstruction, deblocking and intra kernels:
// argument 0 the portable forms, 1 the forms this processor selects.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/encoder_context.h"

namespace {

// Builds one complete table by running the init functions over a zeroed one. Passing 0 as flags
// announces no processor features and so gives the portable forms. A kernel that none of these
// calls sets stays null, so a new benchmark may need its own init call here.
SVaroFuncPtrList Fill(uint32_t uiFlags) {
  SVaroFuncPtrList t{};
  VaroInitSetMemZeroFuncs(&t, uiFlags);
  VaroInitIntraPredFuncs(&t, uiFlags);
  VaroInitEncodingFuncs(&t, uiFlags);
  VaroInitReconstructionFuncs(&t, uiFlags);
  DeblockingInit(&t.sDeblockingFunc, uiFlags);
  VaroBlockFuncInit(&t.pfNonZeroCountToFlag, uiFlags);
  return t;
}

// Both tables are built together on the first call and kept until the program ends, so the
// returned reference stays valid. The benchmarks call this before their loops, which keeps
// processor detection out of the measured time.
const SVaroFuncPtrList& ReconTable(int64_t iVector) {
  static const SVaroFuncPtrList portable = Fill(0);
  static const SVaroFuncPtrList host = Fill(VaroCPUFeatureDetect(nullptr));
  return iVector ? host : portable;
}

struct Blocks {
  alignas(32) uint8_t src[16 * 16];
  // 16 rows at a stride of 32, whereas src is packed at a stride of 16. The stride arguments in
  // the benchmarks must match these layouts.
  alignas(32) uint8_t pred[16 * 32];
  alignas(32) uint8_t rec[16 * 32];
  alignas(32) int16_t coef[256];
  Blocks() {
    // The fixed seed gives the portable and the processor-specific runs identical data, so their
    // times can be compared.
    std::mt19937 rng(1);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    for (auto& v : pred) v = static_cast<uint8_t>(rng());
    // Coefficients lie between -100 and 100. The inner cast to int keeps the subtraction signed.
    for (auto& v : coef) v = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
  }
};

void BM_DctT4(benchmark::State& state) {
  Blocks b;
  // The pointer is read once before the loop, so the table lookup is not part of the time.
  const PDctFunc f = ReconTable(state.range(0)).pfDctT4;
  for (auto _ : state) {
    f(b.coef, b.src, 16, b.pred, 32);
    // Makes the compiler assume that memory is read here, so the stores of each pass count as
    // used.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DctT4)->Arg(0)->Arg(1);

void BM_DctFourT4(benchmark::State& state) {
  Blocks b;
  const PDctFunc f = ReconTable(state.range(0)).pfDctFourT4;
  for (auto _ : state) {
    f(b.coef, b.src, 16, b.pred, 32);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DctFourT4)->Arg(0)->Arg(1);

void BM_QuantizationFour4x4(benchmark::State& state) {
  Blocks b;
  const uint16_t ff[8] = {1365, 1365, 1365, 1365, 2100, 2100, 2100, 2100};
  const uint16_t mf[8] = {13107, 8066, 13107, 8066, 8066, 5243, 8066, 5243};
  int16_t work[64];
  const PQuantizationFunc f = ReconTable(state.range(0)).pfQuantizationFour4x4;
  for (auto _ : state) {
    // Quantisation works in place, so each pass starts from a fresh copy; otherwise it would
    // quantise the levels of the pass before. The 128-byte copy is included in the time.
    std::memcpy(work, b.coef, sizeof(work));
    f(work, ff, mf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_QuantizationFour4x4)->Arg(0)->Arg(1);

void BM_IDctFourT4(benchmark::State& state) {
  Blocks b;
  const PIDctFunc f = ReconTable(state.range(0)).pfIDctFourT4;
  for (auto _ : state) {
    // The result goes to rec and not back into pred, so the prediction is the same on every pass.
    f(b.rec, 32, b.pred, 32, b.coef);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IDctFourT4)->Arg(0)->Arg(1);

void BM_DctFour8x8(benchmark::State& state) {
  Blocks b;
  const PDctFixedStrideFunc f = ReconTable(state.range(0)).pfDctFour8x8;
  for (auto _ : state) {
    // This kernel type takes no strides, so src and pred must already have the layout it assumes.
    f(b.coef, b.src, b.pred);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DctFour8x8)->Arg(0)->Arg(1);

void BM_IntraPred16x16Plane(benchmark::State& state) {
  // 20 rows of 48 samples. The block starts at row 1, column 16, so the row above, the column to
  // the left and the corner sample all lie inside the buffer; its last sample is at index 799 of
  // 960.
  std::vector<uint8_t> plane(48 * 20);
  std::mt19937 rng(2);
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  alignas(16) uint8_t pred[256];
  // Entry 3 is plane prediction, following the Intra_16x16 mode numbers of H.264.
  const PfIntraPredictor f = ReconTable(state.range(0)).pfLumaI16x16Pred[3];
  for (auto _ : state) {
    f(pred, plane.data() + 48 + 16, 48);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IntraPred16x16Plane)->Arg(0)->Arg(1);

void BM_IDctT4(benchmark::State& state) {
  Blocks b;
  const PIDctFunc f = ReconTable(state.range(0)).pfIDctT4;
  for (auto _ : state) {
    f(b.rec, 32, b.pred, 32, b.coef);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IDctT4)->Arg(0)->Arg(1);

void BM_Quantization8x8(benchmark::State& state) {
  Blocks b;
  alignas(32) uint16_t mf[64], bias[64];
  // Every position gets its own multiplier, 8000 to 10331, and its own bias, 1000 to 1063, all
  // within 16 bits.
  for (int i = 0; i < 64; ++i) mf[i] = static_cast<uint16_t>(8000 + 37 * i), bias[i] = static_cast<uint16_t>(1000 + i);
  alignas(32) int16_t work[64];
  const PQuantization8x8Func f = ReconTable(state.range(0)).pfQuantization8x8;
  for (auto _ : state) {
    // Reloaded because the kernel writes its levels over the input. Its return value is consumed
    // as well, so that neither result can be dropped.
    std::memcpy(work, b.coef, sizeof(work));
    benchmark::DoNotOptimize(f(work, mf, bias));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Quantization8x8)->Arg(0)->Arg(1);

void BM_DequantizationFour4x4(benchmark::State& state) {
  Blocks b;
  alignas(16) const uint16_t mf[8] = {10, 13, 10, 13, 13, 16, 13, 16};
  const PDequantizationFunc f = ReconTable(state.range(0)).pfDequantizationFour4x4;
  for (auto _ : state) {
    f(b.coef, mf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DequantizationFour4x4)->Arg(0)->Arg(1);

void BM_Scan8x8(benchmark::State& state) {
  Blocks b;
  alignas(32) int16_t level[64];
  const PScanFunc f = ReconTable(state.range(0)).pfScan8x8;
  for (auto _ : state) {
    f(level, b.coef);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Scan8x8)->Arg(0)->Arg(1);

void BM_Scan4x4AndCount(benchmark::State& state) {
  Blocks b;
  alignas(16) int16_t level[16];
  const SVaroFuncPtrList& t = ReconTable(state.range(0));
  for (auto _ : state) {
    t.pfScan4x4(level, b.coef);
    // The count reads the levels the scan has just written, so the two calls are timed as a
    // dependent pair. Both go through the table inside the loop, which puts the pointer loads in
    // the time too.
    benchmark::DoNotOptimize(t.pfGetNoneZeroCount(level));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Scan4x4AndCount)->Arg(0)->Arg(1);

void BM_IntraPred16x16Dc(benchmark::State& state) {
  std::vector<uint8_t> plane(48 * 20);
  std::mt19937 rng(2);
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  alignas(16) uint8_t pred[256];
  // Entry 2 is DC prediction in the H.264 numbering; the neighbour layout is that of the plane
  // benchmark.
  const PfIntraPredictor f = ReconTable(state.range(0)).pfLumaI16x16Pred[2];
  for (auto _ : state) {
    f(pred, plane.data() + 48 + 16, 48);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IntraPred16x16Dc)->Arg(0)->Arg(1);

// A 720p reconstruction (80 x 45 macroblocks) with random macroblock types,
// vectors, references, counts and QPs around 30, filtered as one slice.
struct Deblock720p {
  static constexpr int kMbW = 80, kMbH = 45, kN = kMbW * kMbH;
  // The extra 64 luma and 32 chroma samples per row are a border of 32 and 16 on each side.
  static constexpr int kLumaStride = 1280 + 64, kChromaStride = 640 + 32;
  std::vector<uint8_t> planes[3], saved[3];
  std::vector<SMB> mbs;
  // Per macroblock there are 16 vectors, 4 references and 24 counts. The macroblock records point
  // into these arrays, so they must not be resized once the constructor has run.
  std::vector<SMVUnitXY> mv = std::vector<SMVUnitXY>(16 * kN);
  std::vector<int8_t> ref = std::vector<int8_t>(4 * kN);
  std::vector<uint8_t> nzc = std::vector<uint8_t>(24 * kN), savedNzc;
  VaroEnc::SSlice slice{};
  VaroEnc::SSlice* sliceTable[1] = {&slice};
  VaroEnc::SDqLayer layer{};
  VaroEnc::sVaroEncCtx ctx{};

  // Builds the picture, the macroblock records and the layer, and links them by pointers into this
  // object. Use it in place: a copy would still point at the planes and arrays of the original.
  Deblock720p() {
    std::mt19937 rng(3);
    planes[0].resize(static_cast<size_t>(kLumaStride) * (720 + 64));
    planes[1].resize(static_cast<size_t>(kChromaStride) * (360 + 32));
    planes[2].resize(planes[1].size());
    // Samples stay between 128 and 148: groups of four step through seven levels 3 apart, with
    // noise of 0 to 2 on top.
    for (auto& p : planes) {
      // Smooth blocks so that the sample conditions pass often.
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(128 + ((i / 4) % 7) * 3 + rng() % 3);
    }
    // MB_TYPE_16x16 appears twice, so it is drawn for a quarter of the macroblocks and each other
    // type for an eighth.
    static const uint32_t kTypes[] = {MB_TYPE_INTRA4x4, MB_TYPE_INTRA16x16, MB_TYPE_16x16, MB_TYPE_16x8,
                                      MB_TYPE_8x16,     MB_TYPE_8x8,        MB_TYPE_SKIP,  MB_TYPE_16x16};
    mbs.resize(kN);
    for (int i = 0; i < kN; ++i) {
      SMB& m = mbs[i];
      std::memset(&m, 0, sizeof(m));
      m.uiMbType = kTypes[rng() % 8];
      m.iMbXY = i;
      m.iMbX = static_cast<int16_t>(i % kMbW);
      m.iMbY = static_cast<int16_t>(i / kMbW);
      m.sMv = &mv[16 * i];
      m.pRefIndex = &ref[4 * i];
      m.pNonZeroCount = &nzc[24 * i];
      m.uiLumaQp = static_cast<uint8_t>(26 + rng() % 10);
      m.uiChromaQp = m.uiLumaQp;
      // Only inter macroblocks that are not skipped may get the 8x8 transform, and about half of
      // them do.
      m.bTransformSize8x8 = IS_INTER(m.uiMbType) && m.uiMbType != MB_TYPE_SKIP && (rng() & 1);
      // Components run from -6 to 6. The unsigned subtraction wraps and the cast brings it back,
      // so a remainder of 2 becomes -4. Differences between neighbours thus fall on both sides of
      // the 4 quarter-sample limit that H.264 uses for edge strength.
      const SMVUnitXY v{static_cast<int16_t>(rng() % 13 - 6), static_cast<int16_t>(rng() % 13 - 6)};
      for (int b = 0; b < 16; ++b)
        m.sMv[b] = m.uiMbType == MB_TYPE_8x8
                       ? SMVUnitXY{static_cast<int16_t>(rng() % 13 - 6), static_cast<int16_t>(rng() % 13 - 6)}
                       : v;
      for (int q = 0; q < 4; ++q) m.pRefIndex[q] = static_cast<int8_t>(m.uiMbType == MB_TYPE_8x8 ? rng() % 2 : 0);
      // The whole "or" is the condition: skipped macroblocks have no coefficients, and in the
      // others a block is empty two times in three and otherwise has a count of 1 to 4.
      for (int k = 0; k < 24; ++k) m.pNonZeroCount[k] = m.uiMbType == MB_TYPE_SKIP || rng() % 3 ? 0 : 1 + rng() % 4;
    }
    // The copies are taken once everything is filled, as the state that Restore returns to.
    for (int p = 0; p < 3; ++p) saved[p] = planes[p];
    savedNzc = nzc;
    layer.pMbList = mbs.data();
    layer.iMbWidth = kMbW;
    layer.iMbHeight = kMbH;
    layer.pCsData[0] = planes[0].data() + 32 * kLumaStride + 32;
    layer.pCsData[1] = planes[1].data() + 16 * kChromaStride + 16;
    layer.pCsData[2] = planes[2].data() + 16 * kChromaStride + 16;
    layer.iCsStride[0] = kLumaStride;
    layer.iCsStride[1] = layer.iCsStride[2] = kChromaStride;
    layer.ppSliceInLayer = sliceTable;
    layer.iMaxSliceNum = 1;
    layer.sSliceSeg.iSliceNumInFrame = 1;
    layer.sSliceSeg.iMbNumInFrame = kN;
    ctx.pCurDqLayer = &layer;
  }
  // The filter changes the planes in place, so a second pass without this would run on smoothed
  // samples and take other branches. Copying into the existing storage, instead of replacing the
  // vectors, keeps the pointers in the layer and the macroblock records valid.
  void Restore() {
    for (int p = 0; p < 3; ++p) std::memcpy(planes[p].data(), saved[p].data(), planes[p].size());
    std::memcpy(nzc.data(), savedNzc.data(), nzc.size());
  }
};

void BM_Deblocking720p(benchmark::State& state) {
  Deblock720p d;
  // A private copy, since the shared table is const and the context gets a pointer to this one. It
  // lives until the benchmark returns.
  SVaroFuncPtrList t = ReconTable(state.range(0));
  d.ctx.pFuncList = &t;
  for (auto _ : state) {
    // Restoring copies over 1.5 MB, so the clock is stopped for it and only the filter is
    // measured.
    state.PauseTiming();
    d.Restore();
    state.ResumeTiming();
    PerformDeblockingFilter(&d.ctx);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Deblocking720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
