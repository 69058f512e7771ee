// AAC encoding of 10 ms frames, 44.1 kHz stereo at 128 kbps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/fdkaac_audio_encoder.h"

namespace {

class DiscardingHandler : public avbase::AudioEncoderHandler {
 public:
  int32_t OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> frame) override {
    bytes += frame->size_;
    return 0;
  }
  int64_t bytes = 0;
};

void BM_AacEncodeTenMsFrame(benchmark::State& state) {
  const int rate = 44100, channels = 2, samples = 441, frames = 1000;
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels * frames);
  for (size_t i = 0; i < pcm.size() / channels; ++i) {
    // The peaks add up to at most 11362, well inside int16_t, so neither the cast nor the negation
    // for the right channel can overflow.
    const auto v = static_cast<int16_t>(10362 * std::sin(2 * M_PI * 1000.0 * i / rate) +
                                        1000 * std::sin(2 * M_PI * 3170.0 * i / rate));
    pcm[i * 2] = v;
    pcm[i * 2 + 1] = static_cast<int16_t>(-v);
  }
  // Declared before the encoder and so destroyed after it, which keeps the registered pointer
  // valid for the encoder's whole life.
  DiscardingHandler handler;
  avbase::AudioEncoderFdkAAC encoder;
  encoder.RegisterCallback(&handler);
  avbase::AudioEncoderConfig config;
  config.sample_rate = rate;
  config.channels = channels;
  config.bitrate_bps = 128000;
  config.aac_profile = 2;
  if (encoder.Init(&config) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  const uint32_t bytes = samples * channels * 2;
  int index = 0;
  for (auto _ : state) {
    // Building the frame and copying its 441 * 2 * 2 = 1764 bytes are part of the timed work. The
    // time value is computed in 64 bits, as index * 10000 would pass the int range after 214748
    // frames.
    avbase::AudioFrame frame(bytes, 1, channels, rate, samples, -1, index * 10000LL, -1, -1);
    std::copy_n(reinterpret_cast<const uint8_t*>(pcm.data() + static_cast<size_t>(index % frames) * samples * channels),
                bytes, frame.data());
    benchmark::DoNotOptimize(encoder.Encode(&frame));
    ++index;
  }
  // Seconds of audio encoded per second of processor time: at 50 us per frame it reads 200.
  state.counters["x_real_time"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_AacEncodeTenMsFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
