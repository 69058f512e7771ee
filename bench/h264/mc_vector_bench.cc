// Vector motion-compensation, copy and border kernels next to their portable
// forms. Each ".../vector" run also times the portable form over the same
// calls (thread CPU time) and reports the ratio as the "speedup" counter.
// Block kernels run kReps times per iteration over blocks one row apart, so
// the harness's indirect call does not weigh on the small ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/picture.h"

#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/mc_kernels.h"

namespace {

// A random 128x64 plane of stride 128, blocks 32 samples in.
struct Plane {
  // The stride is a multiple of 64 and buf is 64-byte aligned, so At(0, y) is 32-byte aligned in
  // each row, while At(1, y) and At(3, y) are misaligned on purpose by the callers.
  static constexpr int kStride = 128;
  alignas(64) uint8_t buf[kStride * 64];
  explicit Plane(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
  }
  // Sample (0, 0) lies at 16 * 128 + 32 = 2080. The 16 rows above and 32 columns to the left let
  // filters read before the block. Below, a 16-row block at y = 7 ends on buffer row 38 of 63,
  // which leaves room for the filter's lower taps too.
  uint8_t* At(int x, int y) { return buf + (16 + y) * kStride + 32 + x; }
};

bool HostHas(VaroCpuFlags need) { return (VaroCPUFeatureDetect(nullptr) & need) == need; }

constexpr int kReps = 8;

// Thread CPU time leaves out periods when the thread is not scheduled, so the ratio is less
// disturbed by other load than wall time would be.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// calls must be above zero, as it divides the elapsed time. Both forms come through std::function,
// so the indirect call adds a similar cost to each side of the ratio.
double SecondsPerCall(const std::function<void()>& call, int64_t calls) {
  const double start = ThreadSeconds();
  for (int64_t i = 0; i < calls; ++i) call();
  benchmark::ClobberMemory();
  return (ThreadSeconds() - start) / static_cast<double>(calls);
}

// Runs the chosen form under the framework's clock; the vector run adds the
// portable-to-vector time ratio.
void Pair(benchmark::State& state, VaroCpuFlags need, const std::function<void()>& portable,
          const std::function<void()>& vector) {
  // The first benchmark argument selects the form, so each registration that ends up here must put
  // the vector switch first.
  const bool vec = state.range(0) != 0;
  // Only the vector form depends on the processor; the portable run goes ahead without the check.
  if (vec && !HostHas(need)) {
    state.SkipWithError("instruction set missing");
    return;
  }
  const std::function<void()>& f = vec ? vector : portable;
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
  if (vec) {
    // Clamps the count to 1000 to 200000: a slow kernel with 50 iterations is still timed over
    // 1000 calls, and a fast one with 5 million stops at 200000. The lower bound also keeps the
    // warm-up at 100 calls or more, so its division is by a positive count.
    const int64_t calls = std::max<int64_t>(1000, std::min<int64_t>(state.iterations(), 200000));
    SecondsPerCall(portable, calls / 10);  // warm
    // Portable runs first, then vector, over the same number of calls and outside the framework's
    // timed loop. A result above 1 means the vector form is faster: 40 ns against 10 ns gives 4.
    const double p = SecondsPerCall(portable, calls), v = SecondsPerCall(vector, calls);
    state.counters["speedup"] = p / v;
  }
  // A caller that wants a more specific label must set it after Pair returns, because this one
  // replaces whatever was set earlier.
  state.SetLabel(vec ? "vector" : "portable");
}

#define PAIR_ARGS ArgName("vector")->Arg(0)->Arg(1)

void BM_LumaPos16x16(benchmark::State& state) {
  // Static storage makes the plane once and reuses it for later runs of this benchmark, so
  // portable and vector read the same samples.
  static Plane src(1);
  alignas(16) static uint8_t dst[16 * 16];
  const int pos = static_cast<int>(state.range(1));
  Pair(
      state, CPU_FLAG_SSE2, [&] {
        // Only the source moves between repetitions; each block overwrites the same dst, which
        // keeps the destination in cache.
        for (int r = 0; r < kReps; ++r) g_kpfLumaPos_c[pos](src.At(0, r), Plane::kStride, dst, 16, 16, 16);
      },
      [&] {
        for (int r = 0; r < kReps; ++r) g_kpfLumaPos_sse2[pos](src.At(0, r), Plane::kStride, dst, 16, 16, 16);
      });
  // The table index packs two quarter positions of two bits each, so index 6 is shown as "1,2".
  state.SetLabel(std::string(state.range(0) ? "sse2" : "portable") + " pos " + std::to_string(pos >> 2) + "," +
                 std::to_string(pos & 3));
}
BENCHMARK(BM_LumaPos16x16)->ArgsProduct({{0, 1}, benchmark::CreateDenseRange(0, 15, 1)});

void BM_LumaPos8x8(benchmark::State& state) {
  static Plane src(1);
  alignas(16) static uint8_t dst[16 * 16];
  const int pos = static_cast<int>(state.range(1));
  Pair(
      state, CPU_FLAG_SSE2, [&] {
        for (int r = 0; r < kReps; ++r) g_kpfLumaPos_c[pos](src.At(0, r), Plane::kStride, dst, 16, 8, 8);
      },
      [&] {
        for (int r = 0; r < kReps; ++r) g_kpfLumaPos_sse2[pos](src.At(0, r), Plane::kStride, dst, 16, 8, 8);
      });
}
// These indices have equal halves, giving positions 0,0, 1,1, 2,2 and 3,3, a sample of the sixteen
// that the 16x16 run covers in full.
BENCHMARK(BM_LumaPos8x8)->ArgsProduct({{0, 1}, {0, 5, 10, 15}});

void BM_PixelAvg(benchmark::State& state) {
  static Plane a(2), b(3);
  alignas(16) static uint8_t dst[16 * 16];
  const int w = static_cast<int>(state.range(1));
  auto portable = [&] {
        // The second source starts one column to the right, so it is misaligned while the first is
        // aligned.
        for (int r = 0; r < kReps; ++r) PixelAvg_c(dst, 16, a.At(0, r), Plane::kStride, b.At(1, r), Plane::kStride, w, w);
      };
  std::function<void()> vector;
  // The vector kernels each have a fixed width and take only a height, so the width chooses the
  // function here, before timing. The portable form receives the width as an argument.
  if (w == 16)
    vector = [&] {
        for (int r = 0; r < kReps; ++r) PixelAvgWidthEq16_sse2(dst, 16, a.At(0, r), Plane::kStride, b.At(1, r), Plane::kStride, 16);
      };
  else if (w == 8)
    vector = [&] {
        for (int r = 0; r < kReps; ++r) PixelAvgWidthEq8_mmx(dst, 16, a.At(0, r), Plane::kStride, b.At(1, r), Plane::kStride, 8);
      };
  else
    vector = [&] {
        for (int r = 0; r < kReps; ++r) PixelAvgWidthEq4_mmx(dst, 16, a.At(0, r), Plane::kStride, b.At(1, r), Plane::kStride, 4);
      };
  // The feature asked for has to follow the kernel chosen above: the 16-wide one is SSE2, the 8-
  // and 4-wide ones are checked against MMXEXT.
  Pair(state, w == 16 ? CPU_FLAG_SSE2 : CPU_FLAG_MMXEXT, portable, vector);
}
BENCHMARK(BM_PixelAvg)->ArgsProduct({{0, 1}, {4, 8, 16}})->ArgNames({"vector", "w"});

void BM_Copy(benchmark::State& state) {
  static Plane src(4);
  alignas(16) static uint8_t dst[16 * 16];
  // These defaults are shape 0, which is why its case is empty; the other cases replace only what
  // differs.
  PCopyFunc portable = VaroCopy16x16_c, vector = VaroCopy16x16Aligned_sse2;
  VaroCpuFlags need = CPU_FLAG_SSE2;
  const uint8_t* s = src.At(0, 0);
  switch (state.range(1)) {
    case 0: break;
    // Starting three columns in misaligns the source for the kernels that accept it. Shape 0 must
    // stay at column 0 for the aligned kernel, and the 128-byte row step preserves that alignment
    // across repetitions.
    case 1: vector = VaroCopy16x16NotAligned_sse2, s = src.At(3, 0); break;
    case 2: portable = VaroCopy16x8_c, vector = VaroCopy16x8NotAligned_sse2, s = src.At(3, 0); break;
    case 3: portable = VaroCopy8x8_c, vector = VaroCopy8x8_mmx, need = CPU_FLAG_MMXEXT; break;
    default: portable = VaroCopy8x16_c, vector = VaroCopy8x16_mmx, need = CPU_FLAG_MMXEXT; break;
  }
  // Indexed by the shape argument, so the order must match the switch above.
  static const char* const kNames[] = {"16x16 aligned", "16x16", "16x8", "8x8", "8x16"};
  Pair(
      state, need, [&] {
        for (int r = 0; r < kReps; ++r) portable(dst, 16, s + r * Plane::kStride, Plane::kStride);
      }, [&] {
        for (int r = 0; r < kReps; ++r) vector(dst, 16, s + r * Plane::kStride, Plane::kStride);
      });
  state.SetLabel(std::string(kNames[state.range(1)]) + (state.range(0) ? " vector" : " portable"));
}
BENCHMARK(BM_Copy)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})->ArgNames({"vector", "shape"});

void BM_McCopy(benchmark::State& state) {
  static Plane src(5);
  alignas(16) static uint8_t dst[16 * 16];
  const int w = static_cast<int>(state.range(1));
  Pair(
      state, CPU_FLAG_SSE2, [&] {
        for (int r = 0; r < kReps; ++r) McLumaPos00_c(src.At(1, r), Plane::kStride, dst, 16, w, 16);
      },
      [&] {
        // Here the width is tested inside the timed loop, a small cost that falls on the vector
        // side only. The height is 16 for both widths.
        for (int r = 0; r < kReps; ++r) {
          if (w == 16)
            McCopyWidthEq16_sse2(src.At(1, r), Plane::kStride, dst, 16, 16);
          else
            McCopyWidthEq8_mmx(src.At(1, r), Plane::kStride, dst, 16, 16);
        }
      });
}
BENCHMARK(BM_McCopy)->ArgsProduct({{0, 1}, {8, 16}})->ArgNames({"vector", "w"});

void BM_Chroma(benchmark::State& state) {
  static Plane src(6);
  alignas(16) static uint8_t dst[16 * 16];
  const int w = static_cast<int>(state.range(1));
  // The vector kernels take a ready row of weights, whereas ChromaMc_c takes the fractions 3 and 5
  // as arguments. The two must be changed together or the forms would no longer compute the same
  // prediction.
  const uint8_t* weights = g_kuiChromaWeights[5][3];
  const bool ssse3 = state.range(2) != 0;
  std::function<void()> vector;
  // Width 4 is decided first, so the ssse3 argument selects a kernel only at width 8.
  if (w == 4)
    vector = [&] {
        for (int r = 0; r < kReps; ++r) McChromaWidthEq4_mmx(src.At(0, r), Plane::kStride, dst, 16, weights, 4);
      };
  else if (ssse3)
    vector = [&] {
        for (int r = 0; r < kReps; ++r) McChromaWidthEq8_ssse3(src.At(0, r), Plane::kStride, dst, 16, weights, 8);
      };
  else
    vector = [&] {
        for (int r = 0; r < kReps; ++r) McChromaWidthEq8_sse2(src.At(0, r), Plane::kStride, dst, 16, weights, 8);
      };
  Pair(
      state, ssse3 ? CPU_FLAG_SSSE3 : CPU_FLAG_SSE2,
      [&] {
        for (int r = 0; r < kReps; ++r) ChromaMc_c(src.At(0, r), Plane::kStride, dst, 16, 3, 5, w, w);
      }, vector);
}
// The triples are vector, width and ssse3. They are listed by hand because a full product would
// repeat the portable run and pair width 4 with an SSSE3 switch that it does not use.
BENCHMARK(BM_Chroma)->Args({0, 4, 0})->Args({1, 4, 0})->Args({0, 8, 0})->Args({1, 8, 0})->Args({1, 8, 1})
    ->ArgNames({"vector", "w", "ssse3"});

// The half-sample blocks of sub-sample search: 17x16, 16x17 and 17x17.
void BM_HalfSampleBlocks(benchmark::State& state) {
  static Plane src(7);
  alignas(16) static uint8_t dst[24 * 24];
  // Holds the unrounded output of the horizontal pass. The stride of 48 passed with it is in
  // bytes, 24 values of two bytes, so 22 rows take 528 of the 576 entries.
  alignas(16) static int16_t raw[24 * 24];
  const uint8_t* s = src.At(0, 0);
  switch (state.range(1)) {
    case 0:
      Pair(
          state, CPU_FLAG_SSE2, [&] { McHorHalfSample_c(s, Plane::kStride, dst, 24, 17, 16); },
          [&] { McHorSixTapWidthEq9Or17_sse2(s, Plane::kStride, dst, 24, 17, 16); });
      state.SetLabel("hor 17x16");
      break;
    case 1:
      Pair(
          state, CPU_FLAG_SSE2, [&] { McVerHalfSample_c(s, Plane::kStride, dst, 24, 16, 17); },
          [&] { McVerSixTapWidthEq8Or16_sse2(s, Plane::kStride, dst, 24, 16, 17); });
      state.SetLabel("ver 16x17");
      break;
    default:
      Pair(
          state, CPU_FLAG_SSE2, [&] { McCentreHalfSample_c(s, Plane::kStride, dst, 24, 17, 17); },
          [&] {
            // A six-tap vertical filter needs five rows more than it produces, hence 22 rows for
            // an output of 17. This pass must come first, as both vertical passes read only raw.
            McHorSixTapRawWidthEq9Or17_sse2(s - 2, Plane::kStride, raw, 48, 17, 22);
            McVerSixTapFromRawWidthEq8Or16_sse2(raw, 48, dst, 24, 16, 17);
            // The 16-wide pass leaves column 16 undone, so an 8-wide pass writes columns 9 to 16
            // and overlaps the first on 9 to 15. Its start is 18 bytes into the row, which is not
            // 16-byte aligned, hence the unaligned variant.
            McVerSixTapFromRawUnalignedWidthEq8Or16_sse2(raw + 9, 48, dst + 9, 24, 8, 17);
          });
      state.SetLabel("centre 17x17");
      break;
  }
}
BENCHMARK(BM_HalfSampleBlocks)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"vector", "block"});

struct Picture720p {
  // The allocator is a member, so it outlives the destructor's body and is still there when
  // FreePicture uses it.
  VaroCommon::CMemoryAlign ma{64};
  SPicture* pic = nullptr;
  Picture720p() {
    pic = AllocPicture(&ma, 1280, 720, false, 0, true);
    std::mt19937 rng(7);
    for (int k = 0; k < 3; ++k) {
      // Planes 1 and 2 are chroma at half the size in both directions. The loops fill the 1280x720
      // and 640x360 areas only, not the border around them.
      const int w = k ? 640 : 1280, h = k ? 360 : 720;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pic->pData[k][y * pic->iLineSize[k] + x] = static_cast<uint8_t>(rng());
    }
  }
  ~Picture720p() { FreePicture(&ma, &pic); }
};

void BM_ExpandReferencingPicture720p(benchmark::State& state) {
  static Picture720p p;
  SVaroFuncPtrList portable{}, vector{};
  // The flags are given outright rather than detected, which yields one table per form. The SSE2
  // functions are still called only after Pair has checked the processor.
  InitExpandPictureFunc(&portable, 0);
  InitExpandPictureFunc(&vector, CPU_FLAG_SSE2);
  Pair(
      state, CPU_FLAG_SSE2,
      [&] {
        ExpandReferencingPicture(p.pic->pData, 1280, 720, p.pic->iLineSize, portable.pfExpandLuma,
                                 portable.pfExpandChroma);
      },
      [&] {
        ExpandReferencingPicture(p.pic->pData, 1280, 720, p.pic->iLineSize, vector.pfExpandLuma,
                                 vector.pfExpandChroma);
      });
}
BENCHMARK(BM_ExpandReferencingPicture720p)->PAIR_ARGS->Unit(benchmark::kMicrosecond);

// The three row filters over a 720p picture with its border (the work of the
// half-sample planes on processors without SSE2) against the portable plane
// builder.
void BM_HalfPelRows720p(benchmark::State& state) {
  static Picture720p p;
  // One row of intermediates: 1296 values after an offset of 16, well inside 4096.
  static std::vector<int16_t> scratch(4096);
  SPicture* pic = p.pic;
  const int64_t stride = pic->iLineSize[0];
  Pair(
      state, CPU_FLAG_MMXEXT,
      [&] {
        // Each plane starts 8 rows up and 8 columns left, so the area is 1280 + 16 = 1296 wide and
        // 720 + 16 = 736 high. The vector form below covers the same area, which keeps the ratio
        // meaningful.
        HalfSamplePlanes_c(pic->pSubPelPlane[1] - 8 * stride - 8, pic->pSubPelPlane[2] - 8 * stride - 8,
                           pic->pSubPelPlane[3] - 8 * stride - 8, pic->pSubPelPlane[0] - 8 * stride - 8, stride, 1296,
                           736, scratch.data());
      },
      [&] {
        uint8_t* hor = pic->pSubPelPlane[1] - 8 * stride - 8;
        uint8_t* ver = pic->pSubPelPlane[2] - 8 * stride - 8;
        uint8_t* cen = pic->pSubPelPlane[3] - 8 * stride - 8;
        const uint8_t* src = pic->pSubPelPlane[0] - 8 * stride - 8;
        for (int y = 0; y < 736; ++y) {
          // The vertical filter must run before the centre one in each row: it leaves its
          // intermediates in scratch, and the centre filter takes its input from there and not
          // from src.
          HalfPelVerticalRow_mmx(ver, src, scratch.data() + 16, stride, 1296);
          HalfPelCentreRow_mmx(cen, scratch.data() + 16, 1296);
          HalfPelHorizontalRow_mmx(hor, src, 1296);
          hor += stride, ver += stride, cen += stride, src += stride;
        }
        // Issued once for the whole picture and inside the lambda, so its cost counts towards the
        // vector form.
        VaroStoreFence();
      });
}
BENCHMARK(BM_HalfPelRows720p)->PAIR_ARGS->Unit(benchmark::kMillisecond);

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
