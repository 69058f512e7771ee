// One mix of three stereo 48 kHz sources whose sum needs the limiter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_mixer.h"

namespace {

// Hands the mixer a prebuilt 10 ms stereo tone on each request, so the loop times mixing rather
// than sine generation. Each tone peaks near 16000, so three together can approach 48000, well
// past the int16 limit of 32767.
class SineSource : public webrtc::AudioMixer::Source {
 public:
  explicit SineSource(double freq) {
    tone_.resize(960);
    for (size_t i = 0; i < 480; ++i) {
      // 440 Hz fits 4.4 periods into the 480 samples, so that source jumps in phase at each frame
      // boundary; 1000 and 3000 Hz repeat smoothly.
      const auto v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * freq * i / 48000.0));
      tone_[2 * i] = v;
      tone_[2 * i + 1] = v;
    }
  }
  // Ignores the requested rate and fills 480 * 2 = 960 interleaved samples at 48 kHz.
  AudioFrameInfo GetAudioFrameWithInfo(int, webrtc::AudioFrame* frame) override {
    frame->sample_rate_hz_ = 48000;
    frame->num_channels_ = 2;
    frame->samples_per_channel_ = 480;
    int16_t* d = frame->mutable_data();
    for (size_t i = 0; i < 960; ++i) d[i] = tone_[i];
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 0; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  std::vector<int16_t> tone_;
};

void BM_MixThreeStereoSources(benchmark::State& state) {
  auto mixer = webrtc::AudioMixerImpl::Create(
      std::make_unique<lynx::DefaultOutputRateCalculator>(), true, 3);
  SineSource a(440), b(1000), c(3000);
  mixer->AddSource(&a);
  mixer->AddSource(&b);
  mixer->AddSource(&c);
  webrtc::AudioFrame out;
  for (auto _ : state) {
    mixer->Mix(2, &out);
    benchmark::DoNotOptimize(out.data()[0]);
  }
}
BENCHMARK(BM_MixThreeStereoSources);

}  // namespace
