// Sharpening of a 1920x1080 luma plane: each kernel on one core, the in-place
// copy, the pool's cost for an empty loop and the scalar kernel on 1 and 4
// threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "video/capture/mpf_cas.h"
#include "video/capture/mpf_cpu.h"
#include "video/capture/mpf_pal.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

// The fixed seed gives each kernel the same noise; the cast keeps the low 8 bits of each 32-bit
// draw.
std::vector<uint8_t> Plane() {
  std::vector<uint8_t> p(static_cast<size_t>(kW) * kH);
  std::mt19937 rng(1);
  for (auto& v : p) v = static_cast<uint8_t>(rng());
  return p;
}

// One call covers rows 0 to kH on the calling thread. Both strides equal the width, so rows have
// no padding, and the separate output leaves the source the same for each pass.
void RunKernel(benchmark::State& state, mpf::CasKernel kernel) {
  const auto src = Plane();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    kernel(src.data(), kW, dst.data(), kW, kW, kH, 0.75f, 0, kH);
    benchmark::DoNotOptimize(dst.data());
  }
  // kIsRate divides by the elapsed time. A frame is 2.0736 Mpixel, so 100 frames in 0.5 s show as
  // 414.72.
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(kW) * kH * state.iterations() / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_CasScalar(benchmark::State& state) { RunKernel(state, mpf::cas_kernel); }
BENCHMARK(BM_CasScalar)->Unit(benchmark::kMillisecond);

void BM_CasAvx2(benchmark::State& state) {
  // Both checks are needed: the build may lack the vector kernels, and a CPU without AVX2 would
  // stop on an illegal instruction.
  if (!mpf::cas_vector_kernels_built() || !mpf::cpu_support_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  RunKernel(state, mpf::cas_kernel_avx2);
}
BENCHMARK(BM_CasAvx2)->Unit(benchmark::kMillisecond);

void BM_CasAvx512(benchmark::State& state) {
  if (!mpf::cas_vector_kernels_built() || !mpf::cpu_support_avx512()) {
    state.SkipWithError("no AVX-512");
    return;
  }
  RunKernel(state, mpf::cas_kernel_avx512);
}
BENCHMARK(BM_CasAvx512)->Unit(benchmark::kMillisecond);

// Copies 1920 * 1080 = 2073600 bytes per pass, a cost to set beside the kernels' times.
void BM_CasInPlaceCopy(benchmark::State& state) {
  const auto src = Plane();
  std::vector<uint8_t> copy(src.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CasInPlaceCopy)->Unit(benchmark::kMicrosecond);

// With no work in the body, what is timed is handing out the ranges and waiting for the workers.
class EmptyLoop : public mpf::PalLoop {
 public:
  void operator()(const mpf::PalRange&) const override {}
};

void BM_PalEmptyLoop(benchmark::State& state) {
  const uint32_t threads = static_cast<uint32_t>(state.range(0));
  EmptyLoop body;
  mpf::PalParallelFor(mpf::PalRange{0, kH}, body, threads, -1);  // warm workers
  for (auto _ : state) mpf::PalParallelFor(mpf::PalRange{0, kH}, body, threads, -1);
}
// Wall time is used because the calling thread's CPU time would miss both the workers' share and
// the time spent waiting for them.
BENCHMARK(BM_PalEmptyLoop)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CasScalarThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto src = Plane();
  std::vector<uint8_t> dst(src.size());
  mpf::Cas cas(threads, 0.75f);
  // Pins the scalar kernel, so the 1 and 4 thread results differ by threading and not by the
  // choice of instruction set.
  cas.set_kernel_for_testing(mpf::cas_kernel);
  for (auto _ : state) {
    cas.process_luma(src.data(), kW, dst.data(), kW, kW, kH, 0.75f);
    benchmark::DoNotOptimize(dst.data());
  }
  // Shows the count the object reports, not the one requested, so a difference between the two
  // would be visible.
  state.counters["threads"] = cas.threads();
}
BENCHMARK(BM_CasScalarThreads)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
