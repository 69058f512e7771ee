// Kernels no dispatch selects: the 8.8 fixed-point pack and unpack, the
// propagation amount and the streaming plane copy against memcpy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/x86/lookahead_kernels.h"
#include "codec/h264/common/x86/plane_util_kernels.h"

namespace {

// Compares the masked flags with the whole of need, so a kernel that needs two features is refused
// when the processor has only one, and a need of 0 passes everywhere. On failure the run is
// already marked as an error, and the caller must return before it calls the kernel.
bool HostHas(benchmark::State& state, VaroCpuFlags need) {
  if ((VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & need) == need) return true;
  state.SkipWithError("instruction set not supported by this processor");
  return false;
}

template <class T>
struct Aligned {
  // std::aligned_alloc takes a size that is a multiple of the alignment, so the byte count is
  // rounded up to 64: 100 floats are 400 bytes and get 448. The memory is uninitialised, so
  // sources must be filled before use.
  explicit Aligned(size_t n) : p(static_cast<T*>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64))) {}
  ~Aligned() { std::free(p); }
  T* p;
};

constexpr int kFix8Count = 4096;

void BM_Fix8Pack(benchmark::State& state, void (*kPack)(uint16_t*, const float*, int32_t), VaroCpuFlags need) {
  if (!HostHas(state, need)) return;
  Aligned<float> src(kFix8Count);
  Aligned<uint16_t> dst(kFix8Count);
  std::mt19937 rng(1);
  // The range keeps every value representable in signed 8.8: -128 * 256 is -32768 and 127 * 256 is
  // 32512, both within 16 bits. The fixed seed gives each kernel the same input.
  for (int i = 0; i < kFix8Count; ++i) src.p[i] = std::uniform_real_distribution<float>(-128.0f, 127.0f)(rng);
  for (auto _ : state) {
    kPack(dst.p, src.p, kFix8Count);
    // Lets the pointer escape, so that the clobber on the next line forces the stores through it
    // to be kept.
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFix8Count);
}

void BM_Fix8Unpack(benchmark::State& state, void (*kUnpack)(float*, const uint16_t*, int32_t), VaroCpuFlags need) {
  if (!HostHas(state, need)) return;
  Aligned<uint16_t> src(kFix8Count);
  Aligned<float> dst(kFix8Count);
  // The unsigned product wraps to 16 bits and spreads the inputs over the whole range: 1 gives
  // 40503, 2 gives 81006 - 65536 = 15470. The factor is odd, so no value repeats.
  for (int i = 0; i < kFix8Count; ++i) src.p[i] = static_cast<uint16_t>(i * 40503u);
  for (auto _ : state) {
    kUnpack(dst.p, src.p, kFix8Count);
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFix8Count);
}

BENCHMARK_CAPTURE(BM_Fix8Pack, ssse3, VaroMbtreeFix8Pack_ssse3, CPU_FLAG_SSSE3);
BENCHMARK_CAPTURE(BM_Fix8Pack, avx2, VaroMbtreeFix8Pack_avx2, CPU_FLAG_AVX2);
BENCHMARK_CAPTURE(BM_Fix8Unpack, ssse3, VaroMbtreeFix8Unpack_ssse3, CPU_FLAG_SSSE3);
BENCHMARK_CAPTURE(BM_Fix8Unpack, avx2, VaroMbtreeFix8Unpack_avx2, CPU_FLAG_AVX2);

// Propagation amount over one row of 120 blocks (a 1920-wide picture).
void BM_PropagateAmount(benchmark::State& state, PMbtreePropagateAmount kFn, VaroCpuFlags need) {
  if (!HostHas(state, need)) return;
  constexpr int kBlocks = 120;
  alignas(64) int16_t dst[128];
  alignas(64) uint16_t prop[128], intra[128], inter[128], qscale[128];
  std::mt19937 rng(2);
  for (int i = 0; i < 128; ++i) {
    prop[i] = static_cast<uint16_t>(rng() % 4000);
    // The added 1 keeps intra costs in 1 to 8000, never zero, while inter costs may be 0 or exceed
    // the intra cost.
    intra[i] = static_cast<uint16_t>(1 + rng() % 8000);
    inter[i] = static_cast<uint16_t>(rng() % 12000);
    qscale[i] = static_cast<uint16_t>(rng() % 256);
  }
  const float kFps = 0.37f;
  for (auto _ : state) {
    kFn(dst, prop, intra, inter, qscale, &kFps, kBlocks);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

BENCHMARK_CAPTURE(BM_PropagateAmount, sse2, MbtreePropagateAmount_sse2, 0);
BENCHMARK_CAPTURE(BM_PropagateAmount, avx, MbtreePropagateAmount_avx, CPU_FLAG_AVX);
// Both bits must be present, since HostHas tests for the full set.
BENCHMARK_CAPTURE(BM_PropagateAmount, fma3, MbtreePropagateAmount_fma3, CPU_FLAG_AVX2 | CPU_FLAG_FMA);

// A 1920x1080 luma plane, streamed or copied row by row with memcpy.
constexpr int kPlaneW = 1920, kPlaneH = 1080;

void BM_PlaneCopy(benchmark::State& state, int kKind, VaroCpuFlags need) {
  if (!HostHas(state, need)) return;
  Aligned<uint8_t> src(static_cast<size_t>(kPlaneW) * kPlaneH), dst(static_cast<size_t>(kPlaneW) * kPlaneH);
  memset(src.p, 0x5A, static_cast<size_t>(kPlaneW) * kPlaneH);
  for (auto _ : state) {
    // kKind picks one copy per run, and the tests cost nothing noticeable beside 2,073,600 bytes
    // moved.
    if (kKind == 0) CopyPlaneNt_sse(dst.p, kPlaneW, src.p, kPlaneW, kPlaneW, kPlaneH);
    if (kKind == 1) CopyPlaneNt_avx(dst.p, kPlaneW, src.p, kPlaneW, kPlaneW, kPlaneH);
    if (kKind == 2)
      for (int y = 0; y < kPlaneH; ++y) memcpy(dst.p + y * kPlaneW, src.p + y * kPlaneW, kPlaneW);
    benchmark::ClobberMemory();
  }
  // Counts each plane once, not as a read plus a write.
  state.SetBytesProcessed(state.iterations() * int64_t{kPlaneW} * kPlaneH);
}

BENCHMARK_CAPTURE(BM_PlaneCopy, CopyPlaneNt_sse, 0, 0);
BENCHMARK_CAPTURE(BM_PlaneCopy, CopyPlaneNt_avx, 1, CPU_FLAG_AVX);
BENCHMARK_CAPTURE(BM_PlaneCopy, memcpy_rows, 2, 0);

}  // namespace
