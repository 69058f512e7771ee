// The gain control inside the whole engine, set up as the microphone source
// sets it: noise suppression (policy 2, 20 ms blocks), gain control in
// digital mode with target 1 dBFS, gain 9 dB, limiter, and the
// main-speaker mode with the speech detector network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "apm/corvan_apm.h"
#include "apm/agc/corvan_agc_internal.h"
#include "apm/corvan_apm_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/malloc_counter_for_test.h"
#include "apm/testing/speech_fixture.h"

namespace {

struct HandleDeleter {
  void operator()(CorvanAPHandle* h) const { CorvanAP_Destroy(h); }
};
using Handle = std::unique_ptr<CorvanAPHandle, HandleDeleter>;

template <typename T>
void Set(CorvanAPHandle* h, int32_t id, T value) {
  ASSERT_EQ(CorvanAP_SetConfig(h, id, &value), 0) << id;
}

Handle MicrophoneEngine(int rate) {
  Handle h(CorvanAP_Create(0, 1, 1, 0));
  EXPECT_EQ(CorvanAP_Init(h.get(), 1, 0, rate, rate, rate), 0);
  Set<uint8_t>(h.get(), 301, 1);
  Set<int32_t>(h.get(), 302, 2);
  Set<int32_t>(h.get(), 303, 1);
  Set<int32_t>(h.get(), 304, 9);
  Set<uint8_t>(h.get(), 305, 1);
  Set<int32_t>(h.get(), 306, 5);
  Set<uint8_t>(h.get(), 201, 1);
  Set<int32_t>(h.get(), 202, 2);
  return h;
}

double Dbfs(double peak) { return 20.0 * std::log10(std::max(peak, 1.0) / 32768.0); }

struct Outcome {
  std::vector<double> window_peaks;  // per utterance, dBFS
  std::vector<double> sample_peaks;  // per utterance, dBFS
  std::vector<double> starts;        // per utterance, s
  double converged_s;                // start of the first utterance from which all stay in range
  int com_gain;
  int jumps;                         // consecutive samples more than 40000 apart
};

Outcome RunSpeech(int rate, double peak_dbfs, double seconds) {
  auto speech = apm_test::LoadSpeech(rate);
  EXPECT_FALSE(speech.empty());
  if (speech.empty()) return {};
  int16_t max = 0;
  for (int16_t v : speech) max = std::max<int16_t>(max, static_cast<int16_t>(std::abs(v)));
  const double scale = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / max;
  const size_t total = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> in(total), out(total);
  for (size_t i = 0; i < total; ++i) {
    in[i] = static_cast<int16_t>(std::lround(speech[i % speech.size()] * scale));
  }
  Handle h = MicrophoneEngine(rate);
  const int frame = rate / 100;
  for (size_t i = 0; i + static_cast<size_t>(frame) <= total; i += static_cast<size_t>(frame)) {
    int32_t n = 0;
    EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data() + i, frame, out.data() + i, &n), 0);
  }
  Outcome o{};
  o.com_gain = h->agc_status.comGain;
  // Utterances: runs of active frames joined across pauses under 300 ms.
  const auto active = apm_test::SpeechActivity(in, frame);
  size_t f = 0;
  const size_t frames = active.size();
  while (f < frames) {
    if (!active[f]) {
      ++f;
      continue;
    }
    size_t end = f;
    size_t gap = 0;
    for (size_t g = f; g < frames && gap < 30; ++g) {
      if (active[g]) {
        end = g + 1;
        gap = 0;
      } else {
        ++gap;
      }
    }
    if (end - f >= 50) {  // at least half a second
      // The speech peak: the 99.9th percentile of the magnitudes (single
      // samples of band-merge overshoot aside); the sample peak as well.
      std::vector<double> mags;
      for (size_t i = f * frame; i < end * frame && i < total; ++i) {
        mags.push_back(std::fabs(static_cast<double>(out[i])));
      }
      std::sort(mags.begin(), mags.end());
      o.window_peaks.push_back(Dbfs(mags[mags.size() * 999 / 1000]));
      o.sample_peaks.push_back(Dbfs(mags.back()));
      o.starts.push_back(static_cast<double>(f * frame) / rate);
    }
    f = end;
  }
  o.converged_s = -1;
  for (size_t k = o.window_peaks.size(); k-- > 0;) {
    if (o.window_peaks[k] < -5.0 || o.window_peaks[k] > -1.0) break;
    o.converged_s = o.starts[k];
  }
  for (size_t i = 1; i < total; ++i) {
    if (std::abs(static_cast<int>(out[i]) - out[i - 1]) > 40000) ++o.jumps;
  }
  return o;
}

class AgcConvergenceTest : public testing::TestWithParam<std::tuple<int, double>> {};

TEST_P(AgcConvergenceTest, SpeechEndsAtTheTargetLevel) {
  apm_test::ApmLogCapture quiet;
  const auto [rate, peak] = GetParam();
  const double seconds = 30.0;
  const Outcome o = RunSpeech(rate, peak, seconds);
  ASSERT_FALSE(o.window_peaks.empty());
  std::printf("agc convergence %d Hz, input peaks %.0f dBFS: compression gain %d dB, converged "
              "after %.0f s, last utterance peaks (sample peaks):",
              rate, peak, o.com_gain, o.converged_s);
  const size_t last = o.window_peaks.size();
  for (size_t k = last > 8 ? last - 8 : 0; k < last; ++k) {
    std::printf(" %.1f (%.1f)", o.window_peaks[k], o.sample_peaks[k]);
  }
  std::printf("\n");
  for (double p : o.sample_peaks) EXPECT_LT(p, -0.3);
  EXPECT_EQ(o.jumps, 0);
  if (peak <= -40.0) {
    EXPECT_EQ(o.com_gain, 30);
    return;
  }
  // Every utterance starting in the last 10 s peaks between -5 and -1 dBFS.
  int last_ten = 0;
  for (size_t k = 0; k < o.window_peaks.size(); ++k) {
    if (o.starts[k] < seconds - 10.0) continue;
    ++last_ten;
    EXPECT_GE(o.window_peaks[k], -5.0) << "utterance at " << o.starts[k] << " s";
    EXPECT_LE(o.window_peaks[k], -1.0) << "utterance at " << o.starts[k] << " s";
  }
  EXPECT_GE(last_ten, 2);
}

TEST(AgcMicrophonePathTest, AllocatesNothingPerFrame) {
  // Past the gain control's hold, so that its statistics, adaptation and
  // table updates run too; 44.1 kHz goes through the resamplers. The log
  // lines go to a sink that keeps nothing.
  CorvanAP_SetLogCallback(&apm_test::ApmLogCapture::Quiet);
  for (int rate : {44100, 48000, 16000, 8000}) {
    SCOPED_TRACE(rate);
    const int fixture_rate = rate == 44100 || rate == 8000 ? 16000 : rate;
    auto speech = apm_test::LoadSpeech(fixture_rate);
    ASSERT_FALSE(speech.empty());
    if (rate == 8000) {  // halved by pair means (speech has little above 3 kHz)
      for (size_t i = 0; 2 * i + 1 < speech.size(); ++i) {
        speech[i] = static_cast<int16_t>((speech[2 * i] + speech[2 * i + 1]) / 2);
      }
      speech.resize(speech.size() / 2);
    }
    Handle h = MicrophoneEngine(rate);
    const int frame = rate / 100;
    std::vector<int16_t> in(static_cast<size_t>(frame)), out(static_cast<size_t>(frame));
    int32_t n = 0;
    size_t at = 0;
    auto next = [&]() {
      for (int i = 0; i < frame; ++i) {
        in[static_cast<size_t>(i)] = static_cast<int16_t>(speech[at++ % speech.size()] / 4);
      }
      return CorvanAP_ProcessCaptureAudio(h.get(), in.data(), frame, out.data(), &n);
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(next(), 0);
    apm_test::HeapCallCounter heap;
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(next(), 0);
    EXPECT_EQ(heap.allocations(), 0u);
    EXPECT_GT(h->agc_status.comGain, 10);  // the gain has adapted meanwhile
  }
}

INSTANTIATE_TEST_SUITE_P(RatesAndLevels, AgcConvergenceTest,
                         testing::Combine(testing::Values(16000, 48000),
                                          testing::Values(-30.0, -20.0, -40.0)));

}  // namespace
