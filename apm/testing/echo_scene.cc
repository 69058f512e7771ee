/*
 * Builds a synthetic microphone recording from a far-end signal and scores a canceller's output
 * against it. The far end is delayed, convolved with a random decaying response and scaled to the
 * wanted loss; noise and, on request, a second voice are then added. The measuring functions read
 * the finished scene, first finding the lag of the output by brute-force correlation and then
 * comparing energies at that lag. Random parts draw from generators seeded by the parameters, so
 * equal parameters repeat the same draws.
 */
#include "apm/testing/echo_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "apm/dsp/speex_fft.h"
#include "apm/testing/speech_fixture.h"

namespace apm_test {
namespace {

// y = x * h by overlap-add through 8192-point transforms.
std::vector<double> Convolve(const std::vector<double>& x, const std::vector<float>& h) {
  constexpr int kSize = 8192;
  // Each block plus the response tail has to fit in one transform, or the circular product would
  // wrap the tail onto the block's start. A 2400-tap response leaves 5792 new samples per block. h
  // must stay shorter than kSize, since a block of 0 would never advance the loop.
  const int block = kSize - static_cast<int>(h.size());
  std::vector<double> y(x.size() + h.size(), 0.0);
  SpeexFft* fft = speex_fft_create(kSize);
  std::vector<float> in(kSize), hs(kSize), xs(kSize), prod(kSize), out(kSize);
  std::copy(h.begin(), h.end(), in.begin());
  speex_fft_forward(fft, in.data(), hs.data());
  for (size_t start = 0; start < x.size(); start += static_cast<size_t>(block)) {
    std::fill(in.begin(), in.end(), 0.0f);
    const size_t n = std::min(x.size() - start, static_cast<size_t>(block));
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<float>(x[start + i]);
    speex_fft_forward(fft, in.data(), xs.data());
    // Spectra are packed as the real DC bin, then real and imaginary pairs, then the real Nyquist
    // bin, so the two ends multiply as plain reals. The forward transform divides by kSize and the
    // product holds that factor twice; multiplying by kSize takes one out.
    prod[0] = xs[0] * hs[0] * kSize;
    prod[kSize - 1] = xs[kSize - 1] * hs[kSize - 1] * kSize;
    for (int j = 1; j < kSize - 1; j += 2) {
      prod[j] = (xs[j] * hs[j] - xs[j + 1] * hs[j + 1]) * kSize;
      prod[j + 1] = (xs[j] * hs[j + 1] + xs[j + 1] * hs[j]) * kSize;
    }
    speex_fft_inverse(fft, prod.data(), out.data());
    // Tails overlap the next block's start, hence the addition. The part beyond x is cut off after
    // the loop.
    for (int i = 0; i < kSize && start + i < y.size(); ++i) y[start + i] += out[i];
  }
  speex_fft_destroy(fft);
  y.resize(x.size());
  return y;
}

int16_t Clamp16(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

EchoScene MakeEchoScene(const EchoSceneParams& p) {
  EchoScene scene;
  const std::vector<int16_t> speech = LoadSpeech(EchoScene::kRate);
  // The speech is required even when white_far replaces it.
  if (speech.empty()) return scene;
  const size_t n = static_cast<size_t>(p.seconds * EchoScene::kRate);
  if (p.white_far) {
    const std::vector<double> white = WhiteNoise(n, p.seed + 2);
    const double rms = 32768.0 * std::pow(10.0, p.far_level_dbfs / 20.0);
    scene.far.resize(n);
    for (size_t i = 0; i < n; ++i) scene.far[i] = Clamp16(white[i] * rms);
  } else {
    std::vector<int16_t> looped(n);
    for (size_t i = 0; i < n; ++i) looped[i] = speech[i % speech.size()];
    scene.far = ScaleToActiveLevel(looped, 160, p.far_level_dbfs);
  }

  // Room response: white noise under an envelope falling 60 dB in 100 ms.
  const int taps = p.response_ms * EchoScene::kRate / 1000;
  std::mt19937 rng(p.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  scene.response.resize(static_cast<size_t>(taps));
  for (int i = 0; i < taps; ++i) {
    const double t = static_cast<double>(i) / EchoScene::kRate;
    // At t = 0.1 s the exponent is -3, an amplitude of 0.001 or -60 dB; the default 150 ms
    // response ends near -90 dB.
    scene.response[static_cast<size_t>(i)] =
        static_cast<float>(gauss(rng) * std::pow(10.0, -3.0 * t / 0.1));
  }

  std::vector<double> delayed(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    // There are 16 samples per ms. With a jump from 40 to 100 ms at 8000 ms, sample 127999 reads
    // far[127359] and sample 128000 reads far[126400], so about 60 ms of the far end is heard
    // twice. Samples before the delay has passed stay zero.
    const bool jumped = p.jump_ms >= 0 && i >= static_cast<size_t>(p.jump_ms) * 16;
    const size_t d = static_cast<size_t>(jumped ? p.jump_delay_ms : p.delay_ms) * 16;
    if (i >= d) delayed[i] = scene.far[i - d];
  }
  std::vector<double> echo = Convolve(delayed, scene.response);
  double far_energy = 0.0;
  double echo_energy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    far_energy += static_cast<double>(scene.far[i]) * scene.far[i];
    echo_energy += echo[i] * echo[i];
  }
  // Sets the loss from total energies, not active levels: the root makes both energies equal, then
  // 10 dB lowers the amplitude to 0.316 of that. The response takes the same factor so that it
  // still describes the echo.
  const double scale = std::sqrt(far_energy / (echo_energy + 1e-30)) * std::pow(10.0, -p.erl_db / 20.0);
  for (float& tap : scene.response) tap = static_cast<float>(tap * scale);

  const double noise_rms = 32768.0 * std::pow(10.0, p.noise_dbfs / 20.0);
  std::mt19937 noise_rng(p.seed + 1);
  scene.echo.resize(n);
  scene.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scene.echo[i] = Clamp16(echo[i] * scale);
    scene.near[i] = Clamp16(echo[i] * scale + noise_rms * gauss(noise_rng));
  }
  if (p.double_talk) {
    const std::vector<int16_t> voice = LoadSecondTalker(EchoScene::kRate);
    if (voice.empty()) return EchoScene{};
    const double echo_rms =
        ActiveRms(scene.echo, ActiveSpeechFrames(scene.echo, 160), 160) / 32768.0;
    // The floor keeps the logarithm finite for a silent echo, giving -180 dB.
    const double level_db = 20.0 * std::log10(std::max(echo_rms, 1e-9));
    const size_t from = static_cast<size_t>(p.talk_from_s * EchoScene::kRate);
    const size_t to = std::min(n, static_cast<size_t>(p.talk_to_s * EchoScene::kRate));
    std::vector<int16_t> piece(to > from ? to - from : 0);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = voice[i % voice.size()];
    piece = ScaleToActiveLevel(piece, 160, level_db);
    scene.talker.assign(n, 0);
    for (size_t i = 0; i < piece.size(); ++i) {
      scene.talker[from + i] = piece[i];
      // Since from + i stays below to, which is at most n, the writes stay in range. The sum is
      // clamped again because near is already 16-bit.
      scene.near[from + i] = Clamp16(static_cast<double>(scene.near[from + i]) + piece[i]);
    }
  }
  scene.far_active = SpeechActivity(scene.far, 160);
  return scene;
}

const EchoScene& DefaultEchoScene() {
  // Built on the first call and kept for the process, even when it came out empty.
  static const EchoScene scene = MakeEchoScene();
  return scene;
}

double MeasureErle(const EchoScene& scene, const std::vector<int16_t>& out, double from_s,
                   double to_s, int max_lag) {
  const size_t from = static_cast<size_t>(from_s * EchoScene::kRate);
  const size_t to = std::min({static_cast<size_t>(to_s * EchoScene::kRate), scene.near.size(),
                              out.size() > static_cast<size_t>(max_lag)
                                  ? out.size() - static_cast<size_t>(max_lag)
                                  : size_t{0}});
  // Lags run both ways, so max_lag samples must exist before from and after to. With 400, from_s
  // must be at least 0.025.
  if (from < static_cast<size_t>(max_lag) || to <= from) return 0.0;
  // Lag of out behind near at the cross-correlation peak.
  int best_lag = 0;
  double best = -1.0;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double c = 0.0;
    for (size_t i = from; i < to; ++i) {
      c += static_cast<double>(scene.near[i]) * out[static_cast<size_t>(static_cast<long>(i) + lag)];
    }
    // The magnitude is compared so that an output of inverted polarity still aligns.
    if (std::fabs(c) > best) {
      best = std::fabs(c);
      best_lag = lag;
    }
  }
  double near_energy = 0.0;
  double out_energy = 0.0;
  for (size_t i = from; i < to; ++i) {
    const size_t frame = i / 160;
    if (frame >= scene.far_active.size() || scene.far_active[frame] == 0) continue;
    const double o = out[static_cast<size_t>(static_cast<long>(i) + best_lag)];
    near_energy += static_cast<double>(scene.near[i]) * scene.near[i];
    out_energy += o * o;
  }
  // The small terms keep the ratio finite: no active frame gives 0 dB, and near energy 100 times
  // that of out gives 20 dB.
  return 10.0 * std::log10((near_energy + 1e-9) / (out_energy + 1e-9));
}

double MeasureSegmentalSnr(const EchoScene& scene, const std::vector<int16_t>& out, double from_s,
                           double to_s, int max_lag) {
  if (scene.talker.empty()) return 0.0;
  const size_t from = static_cast<size_t>(from_s * EchoScene::kRate);
  const size_t limit = out.size() > static_cast<size_t>(max_lag)
                           ? out.size() - static_cast<size_t>(max_lag)
                           : size_t{0};
  const size_t to =
      std::min({static_cast<size_t>(to_s * EchoScene::kRate), scene.talker.size(), limit});
  if (to <= from) return 0.0;
  int best_lag = 0;
  double best = -1.0;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double c = 0.0;
    // The sign counts here, unlike in MeasureErle, because the error below is a sample-by-sample
    // difference. No lag is negative, so from may be 0.
    for (size_t i = from; i < to; ++i) c += static_cast<double>(scene.talker[i]) * out[i + lag];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  constexpr size_t kSegment = 320;
  std::vector<double> talker_energy;
  std::vector<double> error_energy;
  for (size_t s = from; s + kSegment <= to; s += kSegment) {
    double t = 0.0;
    double e = 0.0;
    for (size_t i = s; i < s + kSegment; ++i) {
      const double ti = scene.talker[i];
      const double d = out[i + static_cast<size_t>(best_lag)] - ti;
      t += ti * ti;
      e += d * d;
    }
    talker_energy.push_back(t);
    error_energy.push_back(e);
  }
  if (talker_energy.empty()) return 0.0;
  const double loudest = *std::max_element(talker_energy.begin(), talker_energy.end());
  double sum = 0.0;
  int count = 0;
  for (size_t k = 0; k < talker_energy.size(); ++k) {
    // A factor of 1e-4 in energy is 40 dB. The second test drops silent segments when the loudest
    // is itself zero.
    if (talker_energy[k] < loudest * 1e-4 || talker_energy[k] <= 0.0) continue;
    const double snr = 10.0 * std::log10(talker_energy[k] / (error_energy[k] + 1e-9));
    // Without the clamp, one nearly perfect or ruined segment could dominate the mean.
    sum += std::clamp(snr, -10.0, 35.0);
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

}  // namespace apm_test
