// Audio processing engine: the transforms of its kit, the speech/music
// analysis, the noise suppressor and the cost of one 10 ms frame through the
// engine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "apm/corvan_apm.h"
#include "apm/denoise/corvan_denoise.h"
#include "apm/denoise/speech_music.h"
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

// One 10 ms frame of 44.1 kHz mono through the engine with noise
// suppression (policy 3, 20 ms blocks) and the gain control's stand-in:
// resampling to 48 kHz and back, three-band split and merge, DC removal.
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

std::vector<int16_t> Noisy(int n) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  uint32_t seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<int16_t>(3000 * std::sin(i * 0.0531) + static_cast<int>(seed >> 22) - 512);
  }
  return x;
}

// 20 ms of the speech/music analysis: two 10 ms calls, one of which
// completes an analysis frame (480-point FFT, features, network).
void BM_SpeechMusic20ms(benchmark::State& state) {
  SpeechMusicState s;
  speechmusic_init(&s, 16000, static_cast<int32_t>(state.range(0)));
  const auto x = Noisy(16000);
  size_t at = 0;
  SpeechMusicResult r{};
  for (auto _ : state) {
    speechmusic_proc(&s, x.data() + at, 160, 160, 16000, &r);
    speechmusic_proc(&s, x.data() + at + 160, 160, 160, 16000, &r);
    at = (at + 320) % (x.size() - 320);
    benchmark::DoNotOptimize(r);
  }
  speechmusic_free(&s);
}
BENCHMARK(BM_SpeechMusic20ms)->Arg(0)->Arg(1);

// One 10 ms frame of the noise suppressor at 48 kHz (three bands): its
// analysis and process steps, averaged over the frames of 20 ms blocks in
// block mode 1 (range 1) or 10 ms blocks (range 0).
void BM_NoiseSuppressor48k(benchmark::State& state) {
  CorvanAP_SetLogCallback(Quiet);
  CorvanNsHandle* ns = CorvanNs_Create();
  CorvanNs_Init(ns, 48000);
  CorvanNs_set_policy(ns, 0, 1.0f);
  CorvanNs_set_block_mode(ns, static_cast<int32_t>(state.range(0)));
  const auto x = Noisy(48000);
  std::vector<float> bands[3];
  for (auto& b : bands) b.resize(16000);
  for (int i = 0; i < 16000; ++i) {
    for (int b = 0; b < 3; ++b) bands[b][i] = static_cast<float>(x[3 * i + b]);
  }
  float out[3][160];
  float* o[3] = {out[0], out[1], out[2]};
  size_t at = 0;
  for (auto _ : state) {
    const float* in[3] = {bands[0].data() + at, bands[1].data() + at, bands[2].data() + at};
    CorvanNs_Analyze(ns, in[0]);
    CorvanNs_Process(ns, in, 3, o);
    at = (at + 160) % (16000 - 160);
    benchmark::DoNotOptimize(out);
  }
  CorvanNs_Free(ns);
}
BENCHMARK(BM_NoiseSuppressor48k)->Arg(1)->Arg(0);

// One 10 ms frame at 48 kHz through the engine with the suppressor in
// policy 0, block mode 1.
void BM_EngineFrame48kNoiseSuppression(benchmark::State& state) {
  CorvanAP_SetLogCallback(Quiet);
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 0, 0);
  CorvanAP_Init(h, 1, 0, 48000, 48000, 48000);
  int32_t policy = 0;
  uint8_t block_mode = 1;
  CorvanAP_SetConfig(h, 202, &policy);
  CorvanAP_SetConfig(h, 203, &block_mode);
  const auto x = Noisy(48000);
  std::vector<int16_t> out(480);
  int32_t n = 0;
  size_t at = 0;
  for (auto _ : state) {
    CorvanAP_ProcessCaptureAudio(h, x.data() + at, 480, out.data(), &n);
    at = (at + 480) % (x.size() - 480);
    benchmark::DoNotOptimize(out.data());
  }
  CorvanAP_Destroy(h);
}
BENCHMARK(BM_EngineFrame48kNoiseSuppression);

}  // namespace
