// The inter kernels: motion compensation, distortion measures, half-sample
// planes and border expansion, portable and (where the processor runs them)
// at the vector levels of the motion-compensation table.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/picture.h"

namespace {

// The table starts zeroed and each initialiser gets the same flags, so an entry that none of the
// four sets stays null.
SVaroFuncPtrList MakeTable(VaroCpuFlags flags) {
  SVaroFuncPtrList t{};
  InitExpandPictureFunc(&t, flags);
  InitMcFunc(&t.sMcFuncList, flags);
  VaroInitSampleSadFunc(&t, flags);
  VaroInitEncodingFuncs(&t, flags);
  return t;
}

// The portable table, built on the first call and shared by the benchmarks that take no level.
SVaroFuncPtrList& Table() {
  static SVaroFuncPtrList table = MakeTable(0);
  return table;
}

// Levels of the motion-compensation table, by benchmark argument.
struct Level {
  const char* name;
  VaroCpuFlags flags;
};
// The position here is the benchmark argument. A new level also needs an entry in the tables of
// LevelTable and in the argument ranges of the benchmarks.
constexpr Level kLevels[] = {
    {"c", 0},
    {"sse2", 0x0000000F},
    {"ssse3_cl64", 0x4000021F},
    {"avx2_cl64", 0x40040E3F},
};

// The table of level `index`, or null (and the benchmark skipped) when the
// processor cannot run it.
const SVaroFuncPtrList* LevelTable(benchmark::State& state, int64_t index) {
  // All four tables are built once, on the first call, before the processor is checked; the check
  // below decides only whether one is handed out. The index must be 0 to 3.
  static SVaroFuncPtrList tables[4] = {MakeTable(kLevels[0].flags), MakeTable(kLevels[1].flags),
                                       MakeTable(kLevels[2].flags), MakeTable(kLevels[3].flags)};
  // The cache-line flag is left out of the demand, so a processor that lacks only this flag still
  // runs the level. Level "c" needs nothing and passes everywhere.
  const VaroCpuFlags need = kLevels[index].flags & ~CPU_FLAG_CACHELINE_64;
  if ((VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & need) != need) {
    state.SkipWithError("level not supported by this processor");
    return nullptr;
  }
  state.SetLabel(kLevels[index].name);
  return &tables[index];
}

// A random 128x64 plane of stride 128 with the block 16 samples in.
struct Plane {
  static constexpr int kStride = 128;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kStride * 64);
  // A fixed seed gives the same samples in every run, and different seeds keep two planes from
  // being equal.
  Plane(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
  }
  // At(0, 0) is offset 16 * 128 + 16 = 2064. Coordinates may go down to -16, which gives the
  // interpolation filters and shifted blocks samples to read above and to the left.
  uint8_t* At(int x, int y) { return buf.data() + (16 + y) * kStride + 16 + x; }
};

void BM_LumaMc16x16(benchmark::State& state) {
  // The fraction is packed with x in the high bits: pos 6 is x = 1, y = 2. The benchmark of the
  // four planes below packs it the other way round.
  const int pos = static_cast<int>(state.range(0));
  const SVaroFuncPtrList* t = LevelTable(state, state.range(1));
  if (t == nullptr) return;
  Plane src(1);
  alignas(16) uint8_t dst[16 * 16];
  const PMcFunc f = t->sMcFuncList.pfLumaMc;
  for (auto _ : state) {
    f(src.At(0, 0), Plane::kStride, dst, 16, pos >> 2, pos & 3, 16, 16);
    benchmark::DoNotOptimize(dst);
  }
  // Replaces the label LevelTable has set, so the level name is repeated here.
  state.SetLabel(std::string(kLevels[state.range(1)].name) + " pos " + std::to_string(pos >> 2) + "," +
                 std::to_string(pos & 3));
}
BENCHMARK(BM_LumaMc16x16)->ArgsProduct({benchmark::CreateDenseRange(0, 15, 1), {0, 1, 2, 3}});

void BM_ChromaMc8x8(benchmark::State& state) {
  const SVaroFuncPtrList* t = LevelTable(state, state.range(0));
  if (t == nullptr) return;
  Plane src(2);
  alignas(16) uint8_t dst[8 * 8];
  const PMcFunc f = t->sMcFuncList.pfChromaMc;
  for (auto _ : state) {
    // A fixed fraction of 3/8 across and 5/8 down, so the chroma interpolation has to blend in
    // both directions.
    f(src.At(0, 0), Plane::kStride, dst, 8, 3, 5, 8, 8);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ChromaMc8x8)->DenseRange(0, 3);

// Prediction from the four planes, 16x16, at fraction (x, y) = (arg0 & 3,
// arg0 >> 2): even fractions return a pointer, odd ones average.
void BM_LumaRefFromPlanes16x16(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const SVaroFuncPtrList* t = LevelTable(state, state.range(1));
  if (t == nullptr) return;
  Plane planes[4] = {Plane(11), Plane(12), Plane(13), Plane(14)};
  uint8_t* at[4];
  // The block starts 16 rows lower than usual since the vector below points one whole sample up as
  // well as one to the right. For k = 6 it is (6, -3): whole part (1, -1), fraction (2, 1).
  for (int i = 0; i < 4; ++i) at[i] = planes[i].At(0, 16);
  alignas(32) uint8_t dst[18 * 32];
  const PLumaRefFromPlanesFunc f = t->sMcFuncList.pfLumaRefFromPlanes;
  for (auto _ : state) {
    // Passed by address and set to the stride of dst anew in every pass, because a result that
    // points into a plane does not have the stride of dst.
    int64_t stride = 32;
    benchmark::DoNotOptimize(f(dst, &stride, at, Plane::kStride, (k & 3) + 4, (k >> 2) - 4, 16, 16));
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(kLevels[state.range(1)].name) + " frac " + std::to_string(k & 3) + "," +
                 std::to_string(k >> 2));
}
BENCHMARK(BM_LumaRefFromPlanes16x16)->ArgsProduct({benchmark::CreateDenseRange(0, 15, 1), {0, 1, 2, 3}});

// Kind 0 measures SAD and 1 SATD; any other value falls through to the SA8D kernel.
template <int kKind>
void BM_Cost16x16(benchmark::State& state) {
  Plane a(3), b(4);
  const SVaroFuncPtrList& t = Table();
  const PSampleSadSatdCostFunc f =
      kKind == 0 ? t.pfSampleSad[BLOCK_16x16] : kKind == 1 ? t.pfSampleSatd[BLOCK_16x16] : t.pfSampleSa8d16x16;
  // The second block starts at offset 17 * 128 + 17 = 2193, not a multiple of 16 as the first
  // one's 2064 is, much as a search meets its reference blocks.
  for (auto _ : state) benchmark::DoNotOptimize(f(a.At(0, 0), Plane::kStride, b.At(1, 1), Plane::kStride));
}
BENCHMARK_TEMPLATE(BM_Cost16x16, 0)->Name("BM_Sad16x16");
BENCHMARK_TEMPLATE(BM_Cost16x16, 1)->Name("BM_Satd16x16");
BENCHMARK_TEMPLATE(BM_Cost16x16, 2)->Name("BM_Sa8d16x16");

void BM_SadFourRefs16x16(benchmark::State& state) {
  Plane src(5), ref(6);
  alignas(16) uint8_t packed[16 * 16];
  // The kernel is given a stride for the references only, so the source block is packed into rows
  // of 16 beforehand.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) packed[y * 16 + x] = src.At(x, y)[0];
  alignas(16) int32_t out[4];
  const PSampleSadFourRefsFunc f = Table().pfSampleSadFourRefs[BLOCK_16x16];
  uint8_t* r = ref.At(0, 0);
  for (auto _ : state) {
    // One call measures the source against the blocks one sample above, below, left and right.
    f(packed, r - Plane::kStride, r + Plane::kStride, r - 1, r + 1, Plane::kStride, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SadFourRefs16x16);

// The allocator that made the picture also frees it: the destructor's body runs while ma is still
// alive.
struct Picture720p {
  VaroCommon::CMemoryAlign ma{64};
  SPicture* pic = nullptr;
  // Counted in bytes, cut down to a multiple of 64 and halved for int16_t: 5436 becomes 5376,
  // which is 2688 entries.
  std::vector<int16_t> scratch = std::vector<int16_t>((4 * 1280 + 316) / 64 * 64 / 2);
  Picture720p() {
    pic = AllocPicture(&ma, 1280, 720, false, 0, true);
    std::mt19937 rng(7);
    for (int y = 0; y < 720; ++y)
      for (int x = 0; x < 1280; ++x) pic->pData[0][y * pic->iLineSize[0] + x] = static_cast<uint8_t>(rng());
    // Comes after the fill because the border is made from the picture's edge samples. The
    // portable kernels do it whatever level is measured, so all levels start from the same input.
    ExpandReferencingPicture(pic->pData, 1280, 720, pic->iLineSize, Table().pfExpandLuma, Table().pfExpandChroma);
  }
  ~Picture720p() { FreePicture(&ma, &pic); }
};

// The three planes of a 720p picture; with arg 1 followed at once by a
// search over the same picture that reads the planes (a 16x16 SAD against
// each half-sample plane at every macroblock).
void BM_HalfSamplePlanes720p(benchmark::State& state) {
  const SVaroFuncPtrList* t = LevelTable(state, state.range(0));
  if (t == nullptr) return;
  const bool search = state.range(1) != 0;
  Picture720p p;
  const PHalfSamplePlanesFunc f = t->sMcFuncList.pfHalfSamplePlanes;
  const PSampleSadSatdCostFunc sad = t->pfSampleSad[BLOCK_16x16];
  const int32_t stride = p.pic->iLineSize[0];
  for (auto _ : state) {
    BuildSubPelPlanes(p.pic, f, p.scratch.data());
    if (search) {
      // Cannot overflow: 3600 macroblocks with 3 SADs of at most 256 * 255 make 705,024,000 at
      // most.
      int32_t total = 0;
      for (int y = 0; y < 720; y += 16)
        for (int x = 0; x < 1280; x += 16) {
          // One offset serves the luma and the half-sample planes, which works because they share
          // a stride.
          const int64_t o = static_cast<int64_t>(y) * stride + x;
          for (int k = 1; k < 4; ++k) total += sad(p.pic->pData[0] + o, stride, p.pic->pSubPelPlane[k] + o, stride);
        }
      benchmark::DoNotOptimize(total);
    }
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(kLevels[state.range(0)].name) + (search ? " + search" : ""));
}
BENCHMARK(BM_HalfSamplePlanes720p)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_ExpandReferencingPicture720p(benchmark::State& state) {
  Picture720p p;
  const SVaroFuncPtrList& t = Table();
  for (auto _ : state) {
    // The constructor has expanded this picture once already, so every pass writes borders that
    // were filled before.
    ExpandReferencingPicture(p.pic->pData, 1280, 720, p.pic->iLineSize, t.pfExpandLuma, t.pfExpandChroma);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExpandReferencingPicture720p)->Unit(benchmark::kMicrosecond);

}  // namespace
