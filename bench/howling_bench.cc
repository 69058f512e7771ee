// Howling suppressor at 16 kHz: one 20 ms detection block (resampling,
// pitch search, matcher step, band peak) on speech-like voiced input, and a
// latched mode-2 frame, which runs the suppressor's own echo canceller.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "apm/dsp/apm_log.h"
#include "apm/howling/howling.h"
#include "apm/howling/howling_internal.h"

namespace {

void Quiet(const char*, int) {}

// 8 s of a gliding harmonic voice with noise at about -20 dBFS.
const std::vector<int16_t>& Signal() {
  static const std::vector<int16_t> s = [] {
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<int16_t> x(16000 * 8);
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double f0 = 150.0 + 60.0 * std::sin(i * 2e-4);
      phase += 2 * M_PI * f0 / 16000.0;
      double v = 0.0;
      for (int k = 1; k <= 6; ++k) v += std::sin(k * phase) / k;
      x[i] = static_cast<int16_t>(std::lround(1800.0 * v + 100.0 * g(rng)));
    }
    return x;
  }();
  return s;
}

HowlingState* Make(int mode) {
  apm_set_log_callback(&Quiet);
  HowlingState* h = howling_create();
  howling_init(h);
  *howling_config(h) = HowlingConfig{120, 1, 16000, mode, 0, 1, 1, 1};
  howling_cfg(h);
  return h;
}

void BM_HowlingDetectionBlock16k(benchmark::State& state) {
  HowlingState* h = Make(1);
  const std::vector<int16_t>& x = Signal();
  const size_t blocks = x.size() / 320;
  size_t b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(howling_proc_detectonly(h, x.data() + 320 * b, 320));
    b = (b + 1) % blocks;
  }
  howling_destroy(h);
}
BENCHMARK(BM_HowlingDetectionBlock16k);

void BM_HowlingLatchedMode2Frame16k(benchmark::State& state) {
  HowlingState* h = Make(2);
  h->memneedhowling = 1;
  const std::vector<int16_t>& x = Signal();
  const size_t frames = x.size() / 160;
  std::vector<float> band(160);
  float* bands[1] = {band.data()};
  size_t f = 0;
  for (auto _ : state) {
    for (int i = 0; i < 160; ++i) band[i] = x[160 * f + i];
    benchmark::DoNotOptimize(howling_proc2(h, bands, 160, bands));
    f = (f + 1) % frames;
  }
  howling_destroy(h);
}
BENCHMARK(BM_HowlingLatchedMode2Frame16k);

}  // namespace
