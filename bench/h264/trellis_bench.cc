// Cost of one trellis kernel call per block, portable and vector forms, over
// blocks of realistic levels (a dead-zone quantiser at QP 28 on coefficients
// of a few levels each, runs of zeros towards the end).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/trellis.h"

namespace {

// Every benchmark passes Run a kernel, a block size and the CPU flag the kernel needs, and Run
// skips the benchmark when the processor lacks that flag. The input is 256 synthetic blocks per
// size, built once from a fixed seed, so the portable and vector forms of one size are timed on
// the same data. Run cycles through these blocks and hands the kernel a fresh copy of the levels
// for each call. The scan tables turn a scan position into a raster index, and both the block
// builder and the kernel call rely on them.
const uint8_t kScan4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kScan8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                              33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                              28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                              23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// orig and level are indexed by raster position, quant by scan position. last is the scan position
// of the last non-zero level.
struct SBlock {
  std::array<int16_t, 64> orig{}, quant{}, level{};
  int32_t last = 0;
};

struct SInputs {
  explicit SInputs(int size) : size(size) {
    std::mt19937 rng(42);
    mf.fill(256 * 40);
    sig.fill(100);
    lastState.fill(110);
    const uint8_t* scan = size == 16 ? kScan4x4 : kScan8x8;
    for (int n = 0; n < 256; ++n) {
      SBlock b;
      for (int i = 0; i < size; ++i) {
        // The spread decays along the scan: for size 16 it is 120 at i = 0 and about 0.43 at i =
        // 15, which leaves the tail mostly zero.
        const double spread = 120.0 * std::exp(-i / (size / 6.0));
        const int o = static_cast<int>(std::normal_distribution<double>(0, spread)(rng));
        // Truncation after adding 1/6 makes the dead zone: |o| = 33 gives 0.99 and so 0, while 34
        // gives 1.02 and so 1.
        const int q = static_cast<int>(std::abs(o) / 40.0 + 1.0 / 6);
        b.orig[scan[i]] = static_cast<int16_t>(o);
        b.quant[i] = static_cast<int16_t>(o < 0 ? -q : q);
        b.level[scan[i]] = b.quant[i];
        if (q != 0) b.last = i;
      }
      // A block with nothing beyond scan position 0 gets a level of 1 at position 1, so last is at
      // least 1 in every block. The coefficient 45 agrees with that level, since 45 / 40 + 1/6
      // truncates to 1.
      if (b.quant[b.last] == 0 || b.last == 0) {
        b.last = 1;
        b.quant[1] = 1;
        b.orig[scan[1]] = 45;
        b.level[scan[1]] = 1;
      }
      blocks.push_back(b);
    }
  }
  int size;
  std::array<uint32_t, 64> mf;
  std::array<uint8_t, 16> sig, lastState;
  std::vector<SBlock> blocks;
};

void Run(benchmark::State& state, PTrellisCabacFunc kernel, int size, uint32_t needFlags) {
  if ((VaroCPUFeatureDetect(nullptr) & needFlags) != needFlags) {
    state.SkipWithError("instruction set not available");
    return;
  }
  VaroRdoInit();
  // Built on the first run that passes the CPU check, outside the timed loop, and then shared by
  // later runs.
  static const SInputs k4(16), k8(64);
  const SInputs& in = size == 16 ? k4 : k8;
  const uint8_t* scan = size == 16 ? kScan4x4 : kScan8x8;
  size_t n = 0;
  std::array<int16_t, 64> level;
  for (auto _ : state) {
    const SBlock& b = in.blocks[n++ & 255];
    // The kernel receives level through a writable pointer, so it is reloaded for each call. This
    // 128-byte copy is part of the time measured for every form.
    level = b.level;
    benchmark::DoNotOptimize(kernel(in.mf.data(), scan, 28000, b.last, b.orig.data(), b.quant.data(), level.data(),
                                    in.sig.data(), in.lastState.data(), 0x7A7C7E7A7C7E7A7Cull, 0x7C7A, 0));
    benchmark::ClobberMemory();
  }
}

void BM_Trellis4x4_c(benchmark::State& s) { Run(s, TrellisCabac4x4_c, 16, 0); }
void BM_Trellis8x8_c(benchmark::State& s) { Run(s, TrellisCabac8x8_c, 64, 0); }
void BM_Trellis4x4_sse2(benchmark::State& s) { Run(s, TrellisCabac4x4_sse2, 16, CPU_FLAG_SSE2); }
void BM_Trellis8x8_sse2(benchmark::State& s) { Run(s, TrellisCabac8x8_sse2, 64, CPU_FLAG_SSE2); }
void BM_Trellis4x4_ssse3(benchmark::State& s) { Run(s, TrellisCabac4x4_ssse3, 16, CPU_FLAG_SSSE3); }
void BM_Trellis8x8_ssse3(benchmark::State& s) { Run(s, TrellisCabac8x8_ssse3, 64, CPU_FLAG_SSSE3); }

BENCHMARK(BM_Trellis4x4_c);
BENCHMARK(BM_Trellis8x8_c);
BENCHMARK(BM_Trellis4x4_sse2);
BENCHMARK(BM_Trellis8x8_sse2);
BENCHMARK(BM_Trellis4x4_ssse3);
BENCHMARK(BM_Trellis8x8_ssse3);

}  // namespace
