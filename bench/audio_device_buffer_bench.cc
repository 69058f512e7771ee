// Per-frame cost of the device buffer's data path with a transport that does
// nothing: recording at 48 kHz mono and stereo, equal-rate playout, and
// 16 kHz mono to 48 kHz stereo playout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/audio_bench_util.h"
#include "audio/device/audio_device_buffer.h"

namespace webrtc {
namespace {

std::vector<int16_t> Tone(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i * 2654435761u) >> 20);
  return v;
}

void BM_Record48k(benchmark::State& state) {
  const size_t channels = static_cast<size_t>(state.range(0));
  AudioDeviceBuffer buffer;
  NoOpTransport transport;
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(channels);
  buffer.RegisterAudioCallback(&transport);
  buffer.StartRecording();
  const auto frame = Tone(480 * channels);
  for (auto _ : state) {
    buffer.SetRecordedBuffer(frame.data(), 480);
    benchmark::DoNotOptimize(buffer.DeliverRecordedData());
  }
  buffer.StopRecording();
  buffer.UnRegisterAudioCallback(&transport);
}
BENCHMARK(BM_Record48k)->Arg(1)->Arg(2)->ArgName("channels");

// Playout at `rate` with `play_channels`, the transport giving mono or stereo
// at the encoder rate (16 kHz here).
void Playout(benchmark::State& state, uint32_t rate, size_t play_channels,
             size_t encoder_channels) {
  AudioDeviceBuffer buffer;
  NoOpTransport transport;
  buffer.SetPlayoutSampleRate(rate);
  buffer.SetPlayoutChannels(play_channels);
  buffer.SetVirtualPlayout(true);
  buffer.SetPlayoutChannels(encoder_channels);
  buffer.SetVirtualPlayout(false);
  buffer.RegisterAudioCallback(&transport);
  buffer.StartPlayout();
  const size_t n = rate / 100;
  std::vector<int16_t> out(n * play_channels);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.RequestPlayoutData(n));
    benchmark::DoNotOptimize(buffer.GetPlayoutData(out.data()));
  }
  buffer.StopPlayout();
  buffer.UnRegisterAudioCallback(&transport);
}

// The encoder rate of the process settings is 16 kHz.
void BM_PlayoutEqualRate(benchmark::State& state) {
  const size_t channels = static_cast<size_t>(state.range(0));
  Playout(state, 16000, channels, channels);
}
BENCHMARK(BM_PlayoutEqualRate)->Arg(1)->Arg(2)->ArgName("channels");

void BM_Playout16kMonoTo48kStereo(benchmark::State& state) { Playout(state, 48000, 2, 1); }
BENCHMARK(BM_Playout16kMonoTo48kStereo);

}  // namespace
}  // namespace webrtc
