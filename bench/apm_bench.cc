// Audio processing engine: the transforms of its kit and the cost of one
// 10 ms frame through the shell.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "apm/corvan_apm.h"
#include "apm/dsp/mixed_radix_fft.h"
#include "apm/dsp/real_fft.h"
#include "apm/dsp/speex_fft.h"

namespace {

std::vector<float> Signal(int n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(i * 0.37) * 1000 + (i % 7));
  return x;
}

void BM_RealFftTransform(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RealFft fft;
  real_fft_init(&fft, n);
  const auto x = Signal(n);
  std::vector<float> a(x);
  for (auto _ : state) {
    real_fft_transform(n, 1, a.data(), fft.ip, fft.w);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RealFftTransform)->Arg(256)->Arg(512);

void BM_RealFftForwardPacked(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RealFft fft;
  real_fft_init(&fft, n);
  const auto x = Signal(n);
  std::vector<float> out(static_cast<size_t>(n));
  for (auto _ : state) {
    real_fft_forward(&fft, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RealFftForwardPacked)->Arg(256)->Arg(512);

void BM_SpeexFft256(benchmark::State& state) {
  SpeexFft* fft = speex_fft_create(256);
  const auto x = Signal(256);
  std::vector<float> out(256);
  for (auto _ : state) {
    speex_fft_forward(fft, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  speex_fft_destroy(fft);
}
BENCHMARK(BM_SpeexFft256);

void BM_MixedRadixFft480(benchmark::State& state) {
  CfftState* st = cfft_alloc(480);
  const auto re = Signal(480);
  std::vector<CfftComplex> in(480);
  for (int i = 0; i < 480; ++i) in[i] = {re[i], -re[479 - i]};
  std::vector<CfftComplex> out(480);
  for (auto _ : state) {
    cfft_forward(st, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  cfft_free(st);
}
BENCHMARK(BM_MixedRadixFft480);

void Quiet(const char*, int) {}

// One 10 ms frame of 44.1 kHz mono through the shell with the stand-in
// stages: resampling to 48 kHz and back, three-band split and merge, DC
// removal and the stand-ins' conversions.
void BM_ShellFrame44100Mono(benchmark::State& state) {
  CorvanAP_SetLogCallback(Quiet);
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 1, 0);
  CorvanAP_Init(h, 1, 0, 44100, 44100, 44100);
  std::vector<int16_t> in(441);
  for (int i = 0; i < 441; ++i) in[i] = static_cast<int16_t>(8000 * std::sin(i * 0.1425));
  std::vector<int16_t> out(441);
  int32_t n = 0;
  for (auto _ : state) {
    CorvanAP_ProcessCaptureAudio(h, in.data(), 441, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  CorvanAP_Destroy(h);
}
BENCHMARK(BM_ShellFrame44100Mono);

}  // namespace
