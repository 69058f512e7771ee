// The macroblock texture hint in its portable and vector forms: 64 source
// macroblocks of a random plane per iteration.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/md_helpers.h"

#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/vaa_intra_kernels.h"

namespace {

// Argument: 0 portable, 1 SSE2, 2 SSSE3.
void BM_IntraVarianceHint64Mbs(benchmark::State& state) {
  // kForms and kNeed are both indexed by the benchmark argument, so their entries must stay in the
  // same order and match the range registered below.
  const PGetVarianceFromIntraVaaFunc kForms[] = {VaroEnc::AnalysisVaaInfoIntra_c, AnalysisVaaInfoIntra_sse2,
                                                 AnalysisVaaInfoIntra_ssse3};
  const VaroCpuFlags kNeed[] = {0, CPU_FLAG_SSE2, CPU_FLAG_SSSE3};
  // A needed mask of 0 passes on every processor, so the portable form is not skipped.
  if ((VaroCPUFeatureDetect(nullptr) & kNeed[state.range(0)]) != kNeed[state.range(0)]) {
    state.SkipWithError("processor lacks the instruction set");
    return;
  }
  // One row of 64 macroblocks, 1024 bytes wide and 16 lines high. Macroblock m starts at byte 16 *
  // m, so the last one covers columns 1008 to 1023.
  constexpr int kStride = 16 * 64;
  std::vector<uint8_t> plane(kStride * 16);
  std::mt19937 rng(5);
  for (auto& v : plane) v = static_cast<uint8_t>(rng());
  const PGetVarianceFromIntraVaaFunc kFn = kForms[state.range(0)];
  for (auto _ : state) {
    int32_t iSum = 0;
    for (int m = 0; m < 64; ++m) iSum += kFn(plane.data() + 16 * m, kStride);
    benchmark::DoNotOptimize(iSum);
  }
  // Counts macroblocks rather than iterations, which makes the reported rate macroblocks per
  // second.
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_IntraVarianceHint64Mbs)->DenseRange(0, 2);

}  // namespace
#endif
