// Audio processing engine: the transforms of its kit, the speech/music
// analysis, the noise suppressor and the cost of one 10 ms frame through the
// engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// One 10 ms frame of a 44.1 kHz tone through the engine with its default
// parameters: resampling to 48 kHz and back, three-band split and merge,
// DC removal, noise suppression and gain control.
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

// Speech-like test input at `rate`: a voice (harmonics of a gliding 90 to
// 220 Hz fundamental under three formants, in 3 to 4 syllables a second
// and pauses) over -60 dBFS noise, peaks near -20 dBFS, interleaved for
// `channels`.
std::vector<int16_t> SpeechLike(int rate, int channels, double seconds) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> x(n * static_cast<size_t>(channels));
  uint32_t seed = 99;
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 155.0 + 65.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / rate;
    const double syllable = std::max(0.0, std::sin(2 * M_PI * 3.5 * t));
    const double pause = std::fmod(t, 3.0) < 2.2 ? 1.0 : 0.0;
    double v = 0.0;
    for (int k = 1; k * f0 < 4000.0; ++k) {
      const double fk = k * f0;
      double a = 0.02;
      for (double fm : {600.0, 1400.0, 2600.0}) a += 1.0 / (1.0 + std::pow((fk - fm) / 150.0, 2));
      v += a * std::sin(k * phase) / k;
    }
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 60.0;
    const double s = 1500.0 * v * syllable * pause + noise;
    for (int c = 0; c < channels; ++c) {
      x[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::clamp(s * (c == 0 ? 1.0 : 0.8), -32768.0, 32767.0));
    }
  }
  return x;
}

// The microphone source's engine: noise suppression policy 2 in 20 ms
// blocks, gain control in digital mode, target 1 dBFS, gain 9 dB, limiter,
// main-speaker mode with the speech detector network.
CorvanAPHandle* MicrophoneEngine(int rate, int channels) {
  CorvanAP_SetLogCallback(Quiet);
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 1, 0);
  CorvanAP_Init(h, channels, 0, rate, rate, rate);
  uint8_t on = 1;
  int32_t agc_mode = 2, target = 1, gain = 9, adaptive = 5, policy = 2;
  CorvanAP_SetConfig(h, 301, &on);
  CorvanAP_SetConfig(h, 302, &agc_mode);
  CorvanAP_SetConfig(h, 303, &target);
  CorvanAP_SetConfig(h, 304, &gain);
  CorvanAP_SetConfig(h, 305, &on);
  CorvanAP_SetConfig(h, 306, &adaptive);
  CorvanAP_SetConfig(h, 201, &on);
  CorvanAP_SetConfig(h, 202, &policy);
  CorvanAP_SetConfig(h, 203, &on);
  return h;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// One 10 ms frame of 44.1 kHz speech-like input through the whole default
// microphone path; range 0 is the channel count. Besides Google Benchmark's
// mean, every frame is timed: mean_us, p99_us and the real-time factor.
void BM_MicrophonePath44100(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  CorvanAPHandle* h = MicrophoneEngine(44100, channels);
  const auto x = SpeechLike(44100, channels, 12.0);
  const size_t frame = 441 * static_cast<size_t>(channels);
  std::vector<int16_t> out(frame);
  // Past the gain control's 3 s hold, so that its statistics run.
  int32_t n = 0;
  size_t at = 0;
  for (int i = 0; i < 400; ++i, at += frame) {
    CorvanAP_ProcessCaptureAudio(h, x.data() + at, static_cast<int32_t>(frame), out.data(), &n);
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    CorvanAP_ProcessCaptureAudio(h, x.data() + at, static_cast<int32_t>(frame), out.data(), &n);
    const auto t1 = std::chrono::steady_clock::now();
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    at += frame;
    if (at + frame > x.size()) at = 400 * frame;
    benchmark::DoNotOptimize(out.data());
  }
  double sum = 0;
  for (double v : us) sum += v;
  state.counters["mean_us"] = sum / static_cast<double>(us.size());
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["max_us"] = Percentile(us, 1.0);
  state.counters["rtf"] = sum / static_cast<double>(us.size()) / 10000.0;
  CorvanAP_Destroy(h);
}
BENCHMARK(BM_MicrophonePath44100)->Arg(1)->Arg(2);

// A fixed count of frames of the mono path (1000 frames, 10 s), for an
// instruction count under callgrind:
//   valgrind --tool=callgrind --callgrind-out-file=mic.cg
//     build/bench/apm_bench --benchmark_filter=BM_MicrophonePathFixed  (one line)
//   callgrind_annotate --inclusive=yes mic.cg | grep CorvanAP_ProcessCaptureAudio
// Reference (g++ 12, the default build, valgrind 3.19): 858.9 M instructions
// in CorvanAP_ProcessCaptureAudio, 859 k per frame; the gain control's
// three calls 266 k per frame, its pitch analyser 133 k.
void BM_MicrophonePathFixed(benchmark::State& state) {
  CorvanAPHandle* h = MicrophoneEngine(44100, 1);
  const auto x = SpeechLike(44100, 1, 10.0);
  std::vector<int16_t> out(441);
  int32_t n = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + 441 <= x.size(); at += 441) {
      CorvanAP_ProcessCaptureAudio(h, x.data() + at, 441, out.data(), &n);
    }
    benchmark::DoNotOptimize(out.data());
  }
  CorvanAP_Destroy(h);
}
BENCHMARK(BM_MicrophonePathFixed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
