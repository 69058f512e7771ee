// Per-frame cost of the resamplers: the fixed-point multi-stage resampler on
// one channel of 10 ms frames and the cubic frame resampler on 441-sample
// stereo frames with its table cached.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/common/audio_resampler.h"
#include "audio/common/frame_resampler.h"
#include "audio/common/push_resampler.h"

namespace {

// Each benchmark feeds one fixed sine frame to a resampler built before the loop, so only
// per-frame work is timed. The step is in radians per array element, so a stereo caller reads
// alternate elements as left and right, and each channel advances by two steps per frame.
std::vector<int16_t> Tone(size_t n, double step) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(9000 * std::sin(step * i));
  return v;
}

void BM_AudioResampler(benchmark::State& state) {
  const int in_rate = static_cast<int>(state.range(0));
  const int out_rate = static_cast<int>(state.range(1));
  auto s = std::make_unique<AudioResamplerState>();
  AudioResampler_Init(s.get(), in_rate, out_rate);
  const auto in = Tone(in_rate / 100, 0.13);
  // 16 samples beyond the nominal output, for example 480 + 16 at 48 kHz, in case a call yields
  // slightly more.
  std::vector<int16_t> out(out_rate / 100 + 16);
  for (auto _ : state) {
    AudioResampler_Process(s.get(), out.data(), in.data(), static_cast<int32_t>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input samples, so 44100 to 48000 adds 441 per iteration, not 480.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_AudioResampler)
    ->Args({44100, 48000})
    ->Args({48000, 16000})
    ->Args({48000, 44100})
    ->Args({16000, 48000})
    ->Args({44100, 16000})
    ->ArgNames({"in", "out"});

void BM_PushResamplerStereo(benchmark::State& state) {
  webrtc::PushResampler<int16_t> r;
  r.InitializeIfNeeded(16000, 48000, 2);
  // 160 samples per channel at 16 kHz become 480 at 48 kHz, hence 320 in and 960 out.
  const auto in = Tone(320, 0.21);
  std::vector<int16_t> out(960);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Resample(in.data(), in.size(), out.data(), out.size()));
  }
}
BENCHMARK(BM_PushResamplerStereo);

void BM_FrameResamplerStereo(benchmark::State& state) {
  // 441 samples per channel at 44.1 kHz match 480 at 48 kHz, hence the 882 and 960 below.
  audio_process::FrameResampler r(44100, 48000, 2);
  const auto in = Tone(882, 0.07);
  std::vector<int16_t> out(960);
  uint32_t count = 0;
  r.Process(in.data(), 882, out.data(), 960, 2, count);  // builds the table
  for (auto _ : state) {
    r.Process(in.data(), 882, out.data(), 960, 2, count);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FrameResamplerStereo);

}  // namespace
