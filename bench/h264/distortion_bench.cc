// The distortion kernels one by one, each vector form beside its portable
// form (skipped where the processor lacks the instruction set).
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/line_sad_kernels.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/encoder/x86/line_search_kernels.h"

namespace {

// Times block-cost kernels and whole line searches, with the benchmark arguments selecting the
// form, the block size and the picture. Each form states the instruction sets it needs, and a host
// without them reports the case as skipped instead of running an illegal instruction. The single
// kernels are called directly on random blocks, while the line searches go through a function
// table filled from the CPU flags, as masking a flag is what selects the lower level there. Random
// data comes from fixed seeds, so every form of a kernel gets the same samples. Tables, labels and
// argument ranges are tied together by index and have to change together.
struct CostForm {
  const char* name;
  PSampleSadSatdCostFunc fn;
  VaroCpuFlags need;
};

constexpr VaroCpuFlags kSse2 = CPU_FLAG_SSE2, kSse41 = CPU_FLAG_SSE41, kAvx = CPU_FLAG_AVX, kAvx2 = CPU_FLAG_AVX2;

// The position in the table is the benchmark argument. The table is static, so the reference a
// case keeps to its entry stays valid.
const std::vector<CostForm>& CostForms() {
  static const std::vector<CostForm> k = {
      {"SampleSad16x16_c", SampleSad16x16_c, 0},       {"SampleSad16x16_sse2", SampleSad16x16_sse2, kSse2},
      {"SampleSad8x8_c", SampleSad8x8_c, 0},           {"SampleSad8x8_sse2", SampleSad8x8_sse2, kSse2},
      {"SampleSad4x4_c", SampleSad4x4_c, 0},           {"SampleSad4x4_mmxext", SampleSad4x4_mmxext, 0},
      {"SampleSatd16x16_c", SampleSatd16x16_c, 0},     {"SampleSatd16x16_sse2", SampleSatd16x16_sse2, kSse2},
      {"SampleSatd16x16_sse41", SampleSatd16x16_sse41, kSse41},
      {"SampleSatd16x16_avx2", SampleSatd16x16_avx2, kAvx2},
      {"SampleSatd8x8_c", SampleSatd8x8_c, 0},         {"SampleSatd8x8_sse41", SampleSatd8x8_sse41, kSse41},
      {"SampleSatd8x8_avx2", SampleSatd8x8_avx2, kAvx2},
      {"SampleSatd4x4_c", SampleSatd4x4_c, 0},         {"SampleSatd4x4_sse2", SampleSatd4x4_sse2, kSse2},
      {"SampleSatd4x4_sse41", SampleSatd4x4_sse41, kSse41},
      {"SampleSa8d16x16_c", SampleSa8d16x16_c, 0},     {"SampleSa8d16x16_sse2", SampleSa8d16x16_sse2, kSse2},
      {"SampleSa8d16x16_avx", SampleSa8d16x16_avx, kAvx},
  };
  return k;
}

// Every requested bit must be present: kSse41 | kAvx2 fails on a host with only one of them. A
// need of 0 passes on any host.
bool HostHas(VaroCpuFlags need) { return (VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & need) == need; }

// Two independent random planes of 128 x 64 samples, large enough for blocks placed away from the
// edges.
struct Blocks {
  static constexpr int kStride = 128;
  std::vector<uint8_t> a = std::vector<uint8_t>(kStride * 64), b = std::vector<uint8_t>(kStride * 64);
  Blocks() {
    std::mt19937 rng(7);
    for (auto& v : a) v = static_cast<uint8_t>(rng());
    for (auto& v : b) v = static_cast<uint8_t>(rng());
  }
};

void BM_DistortionCost(benchmark::State& state) {
  const CostForm& f = CostForms()[static_cast<size_t>(state.range(0))];
  if (!HostHas(f.need)) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  Blocks blocks;
  const uint8_t* a = blocks.a.data() + 16 * Blocks::kStride + 16;
  // Row 17, column 19 puts this block 3 bytes past a multiple of 16 within its buffer, while the
  // first block starts on such a multiple. The kernels thus have an unaligned reference, as in a
  // real motion search.
  const uint8_t* b = blocks.b.data() + 17 * Blocks::kStride + 19;
  for (auto _ : state) benchmark::DoNotOptimize(f.fn(a, Blocks::kStride, b, Blocks::kStride));
  state.SetLabel(f.name);
}
// The range has to cover the 19 entries of CostForms, 0 to 18; a new entry needs a new upper
// bound.
BENCHMARK(BM_DistortionCost)->DenseRange(0, 18);

// Like CostForm, but for kernels that compare one block with four references in a single call and
// return four costs.
struct RefsForm {
  const char* name;
  PSampleSadFourRefsFunc fn;
  VaroCpuFlags need;
};

void BM_SadFourRefsForms(benchmark::State& state) {
  static const RefsForm forms[] = {
      {"SampleSadFourRefs16x16_c", SampleSadFourRefs16x16_c, 0},
      {"SampleSadFourRefs16x16_sse2", SampleSadFourRefs16x16_sse2, kSse2},
      {"SampleSadFourRefs16x16_ssse3_cacheline64", SampleSadFourRefs16x16_ssse3_cacheline64, CPU_FLAG_SSSE3},
      {"SampleSadFourRefs16x16_avx2", SampleSadFourRefs16x16_avx2, kAvx2},
      {"SampleSadFourRefs8x8_c", SampleSadFourRefs8x8_c, 0},
      {"SampleSadFourRefs8x8_sse2", SampleSadFourRefs8x8_sse2, kSse2},
      {"SampleSadFourRefs8x8_mmxext_cacheline64", SampleSadFourRefs8x8_mmxext_cacheline64, 0},
  };
  const RefsForm& f = forms[state.range(0)];
  if (!HostHas(f.need)) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  Blocks blocks;
  alignas(16) uint8_t packed[256];
  // The kernel takes no stride for the source block, so its samples are laid out contiguously.
  for (int i = 0; i < 256; ++i) packed[i] = blocks.a[i];
  // A 64-byte aligned row base: the second argument picks the line offset.
  uint8_t* r = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(blocks.b.data()) + 16 * Blocks::kStride + 63) &
                                          ~uintptr_t{63}) +
               state.range(1);
  const int s = Blocks::kStride;
  alignas(16) int32_t out[4];
  for (auto _ : state) {
    // The four candidates are the blocks one sample above, below, left and right of r, the
    // neighbours a small diamond step would test.
    f.fn(packed, r - s, r + s, r - 1, r + 1, s, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(f.name) + " offset " + std::to_string(state.range(1)));
}
// At offset 8, a 16-byte row with its left and right neighbours covers bytes 7 to 24 and stays in
// one 64-byte line. At offset 60 the row reaches byte 75 and crosses into the next, as does an
// 8-byte row. The stride of 128 is a multiple of 64, so all rows of a block share the offset.
BENCHMARK(BM_SadFourRefsForms)->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {8, 60}});

// The intra best-of-three routines: 0 4x4 SATD, 1 16x16 SATD, 2 16x16 SAD,
// 3 chroma SATD.
void BM_IntraBestOfThree(benchmark::State& state) {
  // Indexed by the same argument as kNames and the switch below, so the three must keep the same
  // order.
  const VaroCpuFlags kNeed[] = {kSse2, kSse41, CPU_FLAG_SSSE3, kSse41};
  const char* kNames[] = {"IntraBestOfThreeSatd4x4_sse2", "IntraBestOfThreeSatd16x16_sse41",
                          "IntraBestOfThreeSad16x16_ssse3", "IntraChromaBestOfThreeSatd8x8_sse41"};
  const int64_t k = state.range(0);
  if (!HostHas(kNeed[k])) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  Blocks blocks;
  // Intra prediction reads the samples above and to the left of the block, so the block lies 16
  // rows and 16 columns inside the plane.
  uint8_t* rec = blocks.a.data() + 16 * Blocks::kStride + 16;
  // The second chroma block ends at row 48 and column 56, still inside the 64 rows of 128.
  uint8_t* rec2 = blocks.a.data() + 40 * Blocks::kStride + 48;
  const uint8_t* src = blocks.b.data() + 17 * Blocks::kStride + 19;
  alignas(16) uint8_t buf[256];
  int32_t mode = 0;
  for (auto _ : state) {
    int32_t cost = 0;
    switch (k) {
      case 0:
        cost = IntraBestOfThreeSatd4x4_sse2(rec, Blocks::kStride, src, Blocks::kStride, buf, &mode, 4, 16, 16);
        break;
      case 1:
        cost = IntraBestOfThreeSatd16x16_sse41(rec, Blocks::kStride, src, Blocks::kStride, &mode, 7, buf);
        break;
      case 2:
        cost = IntraBestOfThreeSad16x16_ssse3(rec, Blocks::kStride, src, Blocks::kStride, &mode, 7, buf);
        break;
      default:
        cost = IntraChromaBestOfThreeSatd8x8_sse41(rec, Blocks::kStride, src, Blocks::kStride, &mode, 7, buf, rec2,
                                                   src + 24);
    }
    benchmark::DoNotOptimize(cost);
  }
  state.SetLabel(kNames[k]);
}
BENCHMARK(BM_IntraBestOfThree)->DenseRange(0, 3);

// The eight-position line SADs: 0 16x16, 1 8x8.
void BM_LineSad(benchmark::State& state) {
  if (!HostHas(kSse41)) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  Blocks blocks;
  alignas(16) uint8_t src[256];
  for (int i = 0; i < 256; ++i) src[i] = blocks.a[i];
  // One starting cost for each of the eight positions.
  alignas(16) uint16_t cost[8] = {3, 1, 4, 1, 5, 9, 2, 6};
  uint8_t* ref = blocks.b.data() + 16 * Blocks::kStride + 5;
  int32_t index = 0;
  const bool kBig = state.range(0) == 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(kBig ? LineSad16x16_sse41(src, 16, ref, Blocks::kStride, cost, &index)
                                  : LineSad8x8_sse41(src, 16, ref, Blocks::kStride, cost, &index));
  state.SetLabel(kBig ? "LineSad16x16_sse41" : "LineSad8x8_sse41");
}
BENCHMARK(BM_LineSad)->Arg(0)->Arg(1);

// A whole line search over 1000 positions (about what a 1080p window
// gives): {0 portable, 1 SSE4.1, 2 AVX2} x {0 vertical, 1 horizontal} x
// {16, 8} x {0 random picture, 1 every row a shuffle of the same samples}.
// The second picture gives every position of a vertical line the same row
// sums, so the AVX2 bound skips nothing there: its slowest case.
void BM_LineSearch(benchmark::State& state) {
  const int kLevel = static_cast<int>(state.range(0));
  const bool kbVertical = state.range(1) == 0, kbEqualSums = state.range(3) == 1;
  const int kN = static_cast<int>(state.range(2));
  // Level 2 asks for SSE4.1 as well as AVX2.
  if ((kLevel == 1 && !HostHas(kSse41)) || (kLevel == 2 && !HostHas(kSse41 | kAvx2))) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  if (kbEqualSums && !kbVertical) {
    state.SkipWithError("equal row sums matter to the vertical search only");
    return;
  }
  // Seen from row and column 540, the range reaches from 44 to 1044. A 16-sample block there ends
  // at 1060, so no position leaves the 1100-sample side.
  constexpr int kSide = 1100, kMin = -496, kMax = 504;
  std::vector<uint8_t> plane(static_cast<size_t>(kSide) * kSide);
  std::mt19937 rng(7);
  for (uint8_t& v : plane) v = static_cast<uint8_t>(rng());
  uint8_t* pZero = plane.data() + 540 * kSide + 540;
  if (kbEqualSums) {
    uint8_t row[16];
    for (uint8_t& v : row) v = static_cast<uint8_t>(rng());
    for (int y = 0; y < kSide; ++y) {
      // Reordering the same kN samples changes each row but not its sum. Only the columns under
      // the search, from 540 on, are overwritten; the rest stays random.
      std::shuffle(row, row + kN, rng);
      std::copy(row, row + kN, plane.data() + static_cast<size_t>(y) * kSide + 540);
    }
  }
  const int kHit = 333;
  // The source block is taken 333 samples from the zero position along the search axis, so the
  // right answer is known and can be checked after the loop.
  const uint8_t* kpFrom = kbVertical ? pZero + kHit * kSide : pZero + kHit;
  alignas(16) uint8_t src[256];
  // Each sample gets 0 to 2 added, so the true position has a small cost that is not zero: at most
  // 512 for 16x16 unless a sample wraps past 255. Unrelated random blocks differ by about 85 per
  // sample, some 21800 in all, so the match stays clear. Rows are 16 apart for both block sizes.
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) src[16 * y + x] = static_cast<uint8_t>(kpFrom[y * kSide + x] + (rng() % 3));
  // Covers -8192 to 8192, which makes 2 * 8192 + 1 entries.
  std::vector<uint16_t> costs(16385);
  // The cost grows with the bit length of |d| + 1: d = 0 has 1 bit and costs 4 * 3 = 12, d = 333
  // has 9 bits and costs 4 * 19 = 76. The + 1 also keeps zero away from __builtin_clz, whose
  // result is undefined for it.
  for (int d = -8192; d <= 8192; ++d)
    costs[d + 8192] = static_cast<uint16_t>(4 * (1 + 2 * (32 - __builtin_clz(static_cast<uint32_t>(d < 0 ? -d : d) + 1))));
  SVaroFuncPtrList f{};
  VaroCpuFlags flags = kLevel > 0 ? VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) : 0;
  // Without this a host with AVX2 would install the AVX2 search, and level 1 would time the wrong
  // form under the SSE4.1 label.
  if (kLevel == 1) flags &= ~static_cast<VaroCpuFlags>(CPU_FLAG_AVX2);
  VaroInitSampleSadFunc(&f, flags);
  VaroEnc::VaroInitMeFunc(&f, flags, true);
  VaroEnc::SBlockMe me{};
  me.uiBlockSize = kN == 16 ? BLOCK_16x16 : BLOCK_8x8;
  me.pEncMb = src;
  // Points at the entry for 0, so negative differences index backwards into the table.
  me.pMvdCostTable = costs.data() + 8192;
  PLineSearchFunc pf = f.pfLineSearch[kbVertical ? 0 : 1];
  for (auto _ : state) {
    // The search leaves its result in me, so position, vector and cost are set back before each
    // pass. Otherwise later passes would start from the best match already found.
    me.pRefMbAtZero = me.pRefMb = pZero;
    me.sMv = SMVUnitXY{0, 0};
    // The highest possible cost, so the first real candidate can replace it.
    me.uiSadCost = 0xFFFFFFFFu;
    pf(&f, &me, me.pMvdCostTable, 16, kSide, kMin, kMax, kbVertical);
    benchmark::DoNotOptimize(me.uiSadCost);
  }
  // Checks the component along the search axis, so a fast form that finds the wrong place is
  // reported as an error. The equal-sums picture is left out of the check.
  if (!kbEqualSums && (kbVertical ? me.sMv.iMvY : me.sMv.iMvX) != kHit)
    state.SkipWithError("line search missed the block");
  static const char* const kNames[3][2] = {{"VaroMeLineSearch", "VaroMeLineSearch"},
                                           {"VaroMeLineSearchVerticalSse41", "VaroMeLineSearchHorizontalSse41"},
                                           {"VaroMeLineSearchVerticalAvx2", "VaroMeLineSearchHorizontalAvx2"}};
  state.SetLabel(kNames[kLevel][kbVertical ? 0 : 1]);
}
BENCHMARK(BM_LineSearch)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {16, 8}, {0, 1}})
    ->ArgNames({"level", "horizontal", "block", "equal_sums"});

// Vertical 8x8 line searches on pictures of three kinds, 1920x1080, for 96
// blocks spread over the picture, each against the picture moved down by
// 24 rows, over the whole column (at most 1024 positions): {1 SSE4.1,
// 2 AVX2} x {0 text page, 1 camera-like gradients with noise, 2 desktop of
// flat windows}. Flat and repeated rows give many equal row sums, where
// the AVX2 bound prunes least.
void BM_LineSearchContent(benchmark::State& state) {
  const int kLevel = static_cast<int>(state.range(0));
  const int kContent = static_cast<int>(state.range(1));
  if ((kLevel == 1 && !HostHas(kSse41)) || (kLevel == 2 && !HostHas(kSse41 | kAvx2))) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  // The picture has kShift extra rows so that the reference and the shifted current picture, both
  // 1080 rows high, fit in one buffer.
  constexpr int kW = 1920, kH = 1080, kShift = 24;
  std::vector<uint8_t> pic(static_cast<size_t>(kW) * (kH + kShift));
  std::mt19937 rng(11);
  for (int y = 0; y < kH + kShift; ++y) {
    uint8_t* row = pic.data() + static_cast<size_t>(y) * kW;
    for (int x = 0; x < kW; ++x) {
      int v = 240;
      if (kContent == 0) {
        // 14 of every 20 rows act as text, where about a quarter of the samples are dark (0 to
        // 95). The other six rows are plain 240, which makes many identical rows.
        v = (y % 20 < 14 && rng() % 4 == 0) ? static_cast<int>(rng() % 96) : 240;
      } else if (kContent == 1) {
        // The waves add at most 100 either way and the noise 4, so values stay between 24 and 232.
        v = 128 + static_cast<int>(60 * std::sin(x * 0.013 + y * 0.007) + 40 * std::cos(y * 0.021 - x * 0.004)) +
            static_cast<int>(rng() % 9) - 4;
      } else {
        // The picture is tiled with windows of 320 x 270 in three grey levels. The level index
        // steps by one from tile to tile, so neighbouring windows always differ.
        const int kWin = (x / 320 + y / 270) % 3;
        v = kWin == 0 ? 235 : kWin == 1 ? 200 : 64;
        if (y % 270 < 24) v = 90;  // title bars
        // Applied last, so the dark specks show on title bars too. They sit 97 samples apart and
        // move 3 to the left with each row: x = 97 in row 0, x = 94 in row 1.
        if ((x + y * 3) % 97 == 0) v = 20;
      }
      row[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  const uint8_t* kpRef = pic.data();
  // Row y here is row y + 24 of the reference, so every block has an exact match 24 rows further
  // down.
  const uint8_t* kpCur = pic.data() + static_cast<size_t>(kShift) * kW;
  std::vector<uint16_t> costs(16385);
  for (int d = -8192; d <= 8192; ++d)
    costs[d + 8192] = static_cast<uint16_t>(4 * (1 + 2 * (32 - __builtin_clz(static_cast<uint32_t>(d < 0 ? -d : d) + 1))));
  SVaroFuncPtrList f{};
  VaroCpuFlags flags = VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr);
  // Keeps level 1 on the SSE4.1 form on hosts that also have AVX2.
  if (kLevel == 1) flags &= ~static_cast<VaroCpuFlags>(CPU_FLAG_AVX2);
  VaroInitSampleSadFunc(&f, flags);
  VaroEnc::VaroInitMeFunc(&f, flags, true);
  PLineSearchFunc pf = f.pfLineSearch[0];
  struct Block {
    int x, y;
    // Eight rows at a stride of 16; the right half of each row stays zero.
    alignas(16) uint8_t src[128];
  };
  std::vector<Block> blocks;
  for (int by = 0; by < 8; ++by)
    for (int bx = 0; bx < 12; ++bx) {
      Block b{};
      // Twelve columns from 40 to 1712 and eight rows from 16 to 912 make the 96 blocks, all of
      // them inside the picture.
      b.x = 40 + bx * 152;
      b.y = 16 + by * 128;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) b.src[16 * y + x] = kpCur[static_cast<size_t>(b.y + y) * kW + b.x + x];
      blocks.push_back(b);
    }
  uint32_t uiTotal = 0;
  for (auto _ : state) {
    for (Block& b : blocks) {
      // A new state per block, so no block starts from the result of the one before.
      VaroEnc::SBlockMe me{};
      me.uiBlockSize = BLOCK_8x8;
      me.pEncMb = b.src;
      me.pMvdCostTable = costs.data() + 8192;
      uint8_t* pZero = const_cast<uint8_t*>(kpRef) + static_cast<size_t>(b.y) * kW + b.x;
      me.pRefMbAtZero = me.pRefMb = pZero;
      me.uiSadCost = 0xFFFFFFFFu;
      // -b.y reaches the top row, and kH - 8 - b.y is the last place where eight rows fit. The
      // block at y = 16 gets -16 to 1007, the one at y = 912 gets -912 to 111, so the match at +24
      // is within range for both.
      const int kMin = -b.y, kMax = std::min(kH - 8 - b.y, kMin + 1023);
      pf(&f, &me, me.pMvdCostTable, 16, kW, kMin, kMax, true);
      // The sum only keeps the results in use; it may wrap, which is well defined for unsigned
      // values.
      uiTotal += me.uiSadCost;
    }
  }
  benchmark::DoNotOptimize(uiTotal);
  state.SetLabel(kLevel == 1 ? "VaroMeLineSearchVerticalSse41" : "VaroMeLineSearchVerticalAvx2");
}
BENCHMARK(BM_LineSearchContent)->ArgsProduct({{1, 2}, {0, 1, 2}})->ArgNames({"level", "content"});

}  // namespace
#endif
