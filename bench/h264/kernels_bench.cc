// Portable baselines of the inter kernels: motion compensation, distortion
// measures, half-sample planes and border expansion.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/picture.h"

namespace {

SVaroFuncPtrList& Table() {
  static SVaroFuncPtrList table = [] {
    SVaroFuncPtrList t{};
    InitExpandPictureFunc(&t, 0);
    InitMcFunc(&t.sMcFuncList, 0);
    VaroInitSampleSadFunc(&t, 0);
    VaroInitEncodingFuncs(&t, 0);
    return t;
  }();
  return table;
}

// A random 128x64 plane of stride 128 with the block 16 samples in.
struct Plane {
  static constexpr int kStride = 128;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kStride * 64);
  Plane(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
  }
  uint8_t* At(int x, int y) { return buf.data() + (16 + y) * kStride + 16 + x; }
};

void BM_LumaMc16x16(benchmark::State& state) {
  const int pos = static_cast<int>(state.range(0));
  Plane src(1);
  alignas(16) uint8_t dst[16 * 16];
  const PMcFunc f = Table().sMcFuncList.pfLumaMc;
  for (auto _ : state) {
    f(src.At(0, 0), Plane::kStride, dst, 16, pos >> 2, pos & 3, 16, 16);
    benchmark::DoNotOptimize(dst);
  }
  state.SetLabel("pos " + std::to_string(pos >> 2) + "," + std::to_string(pos & 3));
}
BENCHMARK(BM_LumaMc16x16)->DenseRange(0, 15);

void BM_ChromaMc8x8(benchmark::State& state) {
  Plane src(2);
  alignas(16) uint8_t dst[8 * 8];
  const PMcFunc f = Table().sMcFuncList.pfChromaMc;
  for (auto _ : state) {
    f(src.At(0, 0), Plane::kStride, dst, 8, 3, 5, 8, 8);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ChromaMc8x8);

template <int kKind>
void BM_Cost16x16(benchmark::State& state) {
  Plane a(3), b(4);
  const SVaroFuncPtrList& t = Table();
  const PSampleSadSatdCostFunc f =
      kKind == 0 ? t.pfSampleSad[BLOCK_16x16] : kKind == 1 ? t.pfSampleSatd[BLOCK_16x16] : t.pfSampleSa8d16x16;
  for (auto _ : state) benchmark::DoNotOptimize(f(a.At(0, 0), Plane::kStride, b.At(1, 1), Plane::kStride));
}
BENCHMARK_TEMPLATE(BM_Cost16x16, 0)->Name("BM_Sad16x16");
BENCHMARK_TEMPLATE(BM_Cost16x16, 1)->Name("BM_Satd16x16");
BENCHMARK_TEMPLATE(BM_Cost16x16, 2)->Name("BM_Sa8d16x16");

void BM_SadFourRefs16x16(benchmark::State& state) {
  Plane src(5), ref(6);
  alignas(16) uint8_t packed[16 * 16];
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) packed[y * 16 + x] = src.At(x, y)[0];
  alignas(16) int32_t out[4];
  const PSampleSadFourRefsFunc f = Table().pfSampleSadFourRefs[BLOCK_16x16];
  uint8_t* r = ref.At(0, 0);
  for (auto _ : state) {
    f(packed, r - Plane::kStride, r + Plane::kStride, r - 1, r + 1, Plane::kStride, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SadFourRefs16x16);

struct Picture720p {
  VaroCommon::CMemoryAlign ma{64};
  SPicture* pic = nullptr;
  std::vector<int16_t> scratch = std::vector<int16_t>((4 * 1280 + 316) / 64 * 64 / 2);
  Picture720p() {
    pic = AllocPicture(&ma, 1280, 720, false, 0, true);
    std::mt19937 rng(7);
    for (int y = 0; y < 720; ++y)
      for (int x = 0; x < 1280; ++x) pic->pData[0][y * pic->iLineSize[0] + x] = static_cast<uint8_t>(rng());
    ExpandReferencingPicture(pic->pData, 1280, 720, pic->iLineSize, Table().pfExpandLuma, Table().pfExpandChroma);
  }
  ~Picture720p() { FreePicture(&ma, &pic); }
};

void BM_HalfSamplePlanes720p(benchmark::State& state) {
  Picture720p p;
  const PHalfSamplePlanesFunc f = Table().sMcFuncList.pfHalfSamplePlanes;
  for (auto _ : state) {
    BuildSubPelPlanes(p.pic, f, p.scratch.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HalfSamplePlanes720p)->Unit(benchmark::kMillisecond);

void BM_ExpandReferencingPicture720p(benchmark::State& state) {
  Picture720p p;
  const SVaroFuncPtrList& t = Table();
  for (auto _ : state) {
    ExpandReferencingPicture(p.pic->pData, 1280, 720, p.pic->iLineSize, t.pfExpandLuma, t.pfExpandChroma);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExpandReferencingPicture720p)->Unit(benchmark::kMicrosecond);

}  // namespace
