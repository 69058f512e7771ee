#include "apm/agc/pitch_vad.h"

#include <algorithm>
#include <cmath>

#include "foundation/rtc_base/checks.h"

namespace {

constexpr int32_t kNoiseBias[kPitchVadBands] = {50, 25, 16, 12};
constexpr int32_t kTiltWeights[kPitchVadBands] = {30000, 6000, -12000, -12000};
// Band energy ratios start at 100 (20 dB), in Q8.
constexpr int32_t kInitialRatioQ8 = 25600;
// After this many frames without a falling floor the floor rises faster:
// the signal has had no pause, so the level is taken for noise.
constexpr int32_t kStaleFrames = 500;
// Band SNRs are taken up to this value; the tilt weighs each band's share
// of it.
constexpr float kMaxSnrDb = 60.0f;

// Polyphase half-band split: even samples through one first-order all-pass
// section, odd samples through another; their half sum is the low band and
// their half difference the high band, both at half the rate.
void Split(const float* x, int n, float* low, float* high, float* state) {
  constexpr float kA0 = 0.6074371f;
  constexpr float kA1 = 0.15063f;
  for (int i = 0; i < n / 2; ++i) {
    const float u = x[2 * i];
    const float v = x[2 * i + 1];
    const float d0 = kA0 * (u - state[0]);
    const float a = state[0] + d0;
    state[0] = u + d0;
    const float d1 = kA1 * (v - state[1]);
    const float b = state[1] + d1;
    state[1] = v + d1;
    low[i] = 0.5f * (a + b);
    high[i] = 0.5f * (a - b);
  }
}

float Power(const float* x, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum / static_cast<float>(n);
}

}  // namespace

void pitch_vad_init(PitchVadState* vad) {
  for (int b = 0; b < kPitchVadBands; ++b) {
    vad->noise_bias[b] = kNoiseBias[b];
    vad->noise_level[b] = static_cast<float>(100 * kNoiseBias[b]);
    vad->inv_noise_level[b] = 2147483647.0f / vad->noise_level[b];
    vad->smoothed_ratio[b] = kInitialRatioQ8;
  }
  vad->counter = 15;
  for (auto& s : vad->split_state) s[0] = s[1] = 0.0f;
  vad->hp_state[0] = vad->hp_state[1] = 0.0f;
}

void pitch_vad_proc(PitchVadState* vad, const int16_t* x, int n, int32_t* activity_q8,
                    int32_t* tilt_q15) {
  RTC_CHECK(n > 0 && n <= 320 && n % 8 == 0);
  float in[320];
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(x[i]);
  float low8[160], band3[160], low4[80], band2[80], band0[40], band1[40];
  Split(in, n, low8, band3, vad->split_state[0]);
  Split(low8, n / 2, low4, band2, vad->split_state[1]);
  Split(low4, n / 4, band0, band1, vad->split_state[2]);
  // DC blocker on the lowest band (a pole at 0.99 of 2 kHz, about 3 Hz).
  for (int i = 0; i < n / 8; ++i) {
    const float y = band0[i] - vad->hp_state[0] + 0.99f * vad->hp_state[1];
    vad->hp_state[0] = band0[i];
    vad->hp_state[1] = y;
    band0[i] = y;
  }
  const float power[kPitchVadBands] = {Power(band0, n / 8), Power(band1, n / 8),
                                       Power(band2, n / 4), Power(band3, n / 2)};

  bool fell = false;
  const bool stale = vad->counter > kStaleFrames;
  float band_db[kPitchVadBands];
  float tilt = 0.0f;
  for (int b = 0; b < kPitchVadBands; ++b) {
    const float bias = static_cast<float>(vad->noise_bias[b]);
    const float level = power[b] + bias;
    float nl = vad->noise_level[b];
    if (level < nl) {
      nl += 0.5f * (level - nl);
      fell = true;
    } else {
      // The floor rises fast close to it, slowly under a clearly louder
      // signal (speech does not lift it).
      const float r = level / nl;
      float step = r < 2.0f ? 1.12f : (r < 8.0f ? 1.023f : 1.0046f);
      if (stale) step = step * step * step * step;
      nl = std::min(level, nl * step);
    }
    nl = std::max(nl, bias);
    vad->noise_level[b] = nl;
    vad->inv_noise_level[b] = 2147483647.0f / nl;

    const float snr = power[b] * (vad->inv_noise_level[b] / 2147483647.0f);
    const float snr_db =
        std::clamp(10.0f * std::log10(std::max(snr, 1e-4f)), 0.0f, kMaxSnrDb);
    // Smoothed in dB, kept as a linear ratio in Q8.
    int32_t& sr = vad->smoothed_ratio[b];
    const float prev_db = 10.0f * std::log10(std::max(static_cast<float>(sr), 1.0f) / 256.0f);
    const float sr_db = prev_db + (snr_db - prev_db) * 0.25f;
    sr = static_cast<int32_t>(256.0f * std::pow(10.0f, sr_db / 10.0f));
    band_db[b] = std::min(sr_db, 40.0f);
    tilt += static_cast<float>(kTiltWeights[b]) * std::clamp(sr_db / kMaxSnrDb, 0.0f, 1.0f);
  }
  vad->counter = fell ? 0 : std::min(vad->counter + 1, 1000000);

  // Activity from the two clearest bands: a voice need not reach every band
  // (a low voice leaves 4-8 kHz to the noise), stationary noise reaches none.
  std::sort(band_db, band_db + kPitchVadBands);
  const float clearest = 0.5f * (band_db[kPitchVadBands - 1] + band_db[kPitchVadBands - 2]);
  const float p = 1.0f / (1.0f + std::exp(-(clearest - 6.0f) / 1.5f));
  *activity_q8 = std::clamp(static_cast<int32_t>(std::lround(255.0f * p)), 0, 255);
  *tilt_q15 = std::clamp(static_cast<int32_t>(std::lround(tilt)), -32768, 32767);
}
