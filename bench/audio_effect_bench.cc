// Voice effects: one 10 ms stereo frame at 48 kHz through the pitch/tempo
// stage, the beautify and FFT equalisers, the preset reverberator, the
// phaser's comb and the voice changer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/effects/aem_log.h"
#include "audio/effects/audio_voicechange.h"
#include "audio/effects/eq.h"
#include "audio/effects/phaser.h"
#include "audio/effects/reverb.h"
#include "audio/effects/sound_effect_interface.h"

namespace {

// Each benchmark sets up its effect once and then cycles through one second of synthetic voice, 10
// ms per iteration, so creation and configuration stay out of the timed loop. The engine and the
// voice changer take interleaved stereo, 960 samples a call. The equaliser, reverberator and comb
// are driven as two mono instances of 480 samples each, one per channel, and both read the same
// input. Output is kept only so that the work is not optimised away.
constexpr int kRate = 48000;
constexpr int kPerChannel = 480;

// Sums five harmonics with amplitudes 4000/k, so the tone stays below about 9133 and fits int16
// with the small offset added. The integer i / 2 gives both samples of a stereo pair the same tone
// value. A mono caller gets each value twice in a row, which halves the pitch from 200 Hz to 100
// Hz.
std::vector<int16_t> Voice(int samples) {
  std::vector<int16_t> x(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    double v = 0;
    for (int k = 1; k <= 5; ++k) v += 4000.0 / k * std::sin(2 * M_PI * 200 * k * (i / 2) / kRate);
    // The offset runs from -30 to 30 and differs between neighbours, so left and right are not
    // identical: i = 0 gives -30 and i = 1 gives 50 - 30 = 20.
    x[static_cast<size_t>(i)] = static_cast<int16_t>(v + (i * 7919 % 61) - 30);
  }
  return x;
}

void Quiet(const char*, int) {}

// Engine of one stereo stream with `setup` applied, fed 10 ms frames.
template <typename Setup>
void RunEngine(benchmark::State& state, Setup setup) {
  // Messages passed to the callback are dropped, which keeps printing out of the timings.
  aem_set_log_callback(Quiet);
  SoundEffectEngine* e = SoundEffect_Create(kRate, 2);
  setup(e);
  // Holds 96000 samples, or 100 stereo frames. The last one starts at 99 * 960 = 95040 and ends
  // exactly at the end, so the modulo below must match this 100.
  const auto in = Voice(2 * kPerChannel * 100);
  // Twice the 960 samples going in, which leaves room for a call that yields more than it takes.
  std::vector<int16_t> out(4 * kPerChannel);
  size_t frame = 0;
  for (auto _ : state) {
    int32_t count = 0;
    SoundEffect_Process(e, in.data() + frame * 2 * kPerChannel, 2 * kPerChannel, out.data(), &count);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
  SoundEffect_Destroy(e);
}

void BM_PitchTempoStereoFrame(benchmark::State& state) {
  RunEngine(state, [](SoundEffectEngine* e) { SoundEffect_SetVoiceChangerPreMode(e, 1); });
}
BENCHMARK(BM_PitchTempoStereoFrame)->Unit(benchmark::kMicrosecond);

void BM_BeautifyStereoFrame(benchmark::State& state) {
  RunEngine(state, [](SoundEffectEngine* e) { SoundEffect_SetBeautifyPreMode(e, 8); });
}
BENCHMARK(BM_BeautifyStereoFrame)->Unit(benchmark::kMicrosecond);

void BM_FftEqStereoFrame(benchmark::State& state) {
  aem_set_log_callback(Quiet);
  auto left = std::make_unique<FftEq>(), right = std::make_unique<FftEq>();
  // The ten values fill an array sized by FFT_EQ_BANDS: with fewer bands this would not compile,
  // and with more the remaining gains would be zero.
  const float gains[FFT_EQ_BANDS] = {0.25f, 0.25f, 0.25f, 0.125f, 0.5f, 0.5f, 1.0f, 0.5f, 1.0f, 1.0f};
  for (FftEq* eq : {left.get(), right.get()}) {
    FftEq_Create(eq, kRate, FFT_EQ_BANDS);
    FftEq_SetBandGains(eq, gains);
  }
  const auto in = Voice(kPerChannel * 100);
  std::vector<int16_t> out(kPerChannel);
  size_t frame = 0;
  for (auto _ : state) {
    int32_t count = 0;
    FftEq_Process(left.get(), in.data() + frame * kPerChannel, kPerChannel, out.data(), &count);
    // Overwrites what the left channel just wrote to out, which is fine because only the cost of
    // the two passes is wanted.
    FftEq_Process(right.get(), in.data() + frame * kPerChannel, kPerChannel, out.data(), &count);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
  FftEq_Free(left.get());
  FftEq_Free(right.get());
}
BENCHMARK(BM_FftEqStereoFrame)->Unit(benchmark::kMicrosecond);

void BM_PresetReverbStereoFrame(benchmark::State& state) {
  aem_set_log_callback(Quiet);
  // A reverberator carries its tail from one frame to the next, so each channel needs an instance
  // of its own.
  Reverb* left = Reverb_Create(7, kRate);
  Reverb* right = Reverb_Create(7, kRate);
  const auto in = Voice(kPerChannel * 100);
  std::vector<int16_t> out(kPerChannel);
  size_t frame = 0;
  for (auto _ : state) {
    int32_t count = 0;
    Reverb_Process(left, in.data() + frame * kPerChannel, kPerChannel, out.data(), &count);
    Reverb_Process(right, in.data() + frame * kPerChannel, kPerChannel, out.data(), &count);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
  Reverb_Delete(left);
  Reverb_Delete(right);
}
BENCHMARK(BM_PresetReverbStereoFrame)->Unit(benchmark::kMicrosecond);

// The modulated delay line alone: the equaliser in front is left out.
void BM_PhaserCombStereoFrame(benchmark::State& state) {
  aem_set_log_callback(Quiet);
  auto left = std::make_unique<Phaser>(), right = std::make_unique<Phaser>();
  for (Phaser* p : {left.get(), right.get()}) {
    Phaser_Init(p);
    Phaser_Config(p, kRate, 0.013f, 0.0f, 2.0f, 0.8f);
    // Comes after Phaser_Init and Phaser_Config, so the equaliser is already released when the
    // timed calls begin.
    FftEq_Free(&p->eq);
  }
  const auto in = Voice(kPerChannel * 100);
  std::vector<int16_t> out(kPerChannel);
  size_t frame = 0;
  for (auto _ : state) {
    int32_t count = 0;
    Phaser_Process(left.get(), in.data() + frame * kPerChannel, kPerChannel, out.data(), &count);
    Phaser_Process(right.get(), in.data() + frame * kPerChannel, kPerChannel, out.data(), &count);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
}
BENCHMARK(BM_PhaserCombStereoFrame)->Unit(benchmark::kMicrosecond);

// A stereo voice changer handle given one "key".
void RunVoiceChanger(benchmark::State& state, int key) {
  aem_set_log_callback(Quiet);
  vc_channel_memory* vc = nullptr;
  audio_voicechange_create(&vc);
  audio_voicechange_init(vc, 2, kRate, 1, 0.0f, 0.0f, 0.0f);
  audio_voicechange_set(vc, "key", key, nullptr);
  const auto in = Voice(2 * kPerChannel * 100);
  // Five times the 960 input samples, a larger margin than the engine benchmarks use.
  std::vector<int16_t> out(5 * 2 * kPerChannel);
  size_t frame = 0;
  for (auto _ : state) {
    int32_t count = 0;
    audio_voicechange_proc(vc, in.data() + frame * 2 * kPerChannel, 2 * kPerChannel, out.data(), &count);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % 100;
  }
  audio_voicechange_free(vc);
}

// Shares its input and loop with the tracking benchmark below. Only the key differs, 5 here
// against 2 there, so a gap between the two timings comes from what the key selects.
void BM_VoiceChangerVibratoStereoFrame(benchmark::State& state) { RunVoiceChanger(state, 5); }
BENCHMARK(BM_VoiceChangerVibratoStereoFrame)->Unit(benchmark::kMicrosecond);

void BM_VoiceChangerTrackingStereoFrame(benchmark::State& state) { RunVoiceChanger(state, 2); }
BENCHMARK(BM_VoiceChangerTrackingStereoFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
