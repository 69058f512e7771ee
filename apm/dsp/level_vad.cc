/*
 * Turns a block of 16-bit samples into a dB envelope, feeds the envelope's peak to the noise
 * estimate, then compares the block's mean with thresholds built on that estimate. Configuration
 * copies the channel mode into the estimator, so the mode must be set before it. Between calls,
 * levelvad_proc carries the noise estimate, the active flag and the hangover count.
 */
#include "apm/dsp/level_vad.h"

#include <algorithm>

#include "foundation/rtc_base/checks.h"

namespace {

constexpr int kMaxFrames = 960;

void Configure(LevelVadState* vad, float floor) {
  vad->floor = floor;
  vad->noiseupthreshold = 100;
  vad->channels = vad->channel_mode;
  vad->noise.noiseupthreshold = vad->noiseupthreshold;
  vad->noise.channels = vad->channels;
  GetNoiseLevel_cfg(&vad->noise);
}

}  // namespace

void levelvad_cfg(LevelVadState* vad) { Configure(vad, -56.0f); }

void levelvad_cfg_loud(LevelVadState* vad) { Configure(vad, -36.0f); }

void levelvad_init(LevelVadState* vad) {
  GetNoiseLevel_init(&vad->noise);
  vad->active = 1;
  vad->peak = -95.0f;
  vad->mean = -95.0f;
  vad->hangover = 11;
}

int levelvad_proc(LevelVadState* vad, const int16_t* samples, int count) {
  RTC_CHECK(vad->channel_mode == 1 || vad->channel_mode == 2);
  const int frames = vad->channel_mode == 2 ? count / 2 : count;
  RTC_CHECK_LE(frames, kMaxFrames);
  // Leaves the state untouched and keeps the divisions by frames off zero; a single stereo sample
  // makes no frame.
  if (frames < 1) return 0;
  float e[kMaxFrames];
  envelope_proc(&vad->noise.envelope, samples, frames * vad->channel_mode, e);

  const int half = frames / 2;
  float s1 = 0.0f;
  float s2 = 0.0f;
  float peak = -140.0f;
  for (int i = 0; i < frames; ++i) {
    if (i < half) {
      s1 += e[i];
    } else {
      s2 += e[i];
    }
    peak = std::max(peak, e[i]);
  }
  const float m1 = s1 * 2.0f / static_cast<float>(frames);
  const float m2 = s2 * 2.0f / static_cast<float>(frames);
  const float mean = (m1 + m2) / 2.0f;
  vad->mean = mean;
  vad->peak = peak;

  estnoise_db(&frames, &vad->noise.noise_db, &vad->noise.collected, vad->noise.buffer,
              vad->noiseupthreshold, peak, vad->floor);
  const float nl = vad->noise.noise_db;

  // Staying active takes about 1.7 dB over the noise, becoming active again 8.35 dB, which gives
  // the decision hysteresis.
  float t = vad->active == 1 ? nl + 1.672f : nl + 8.7f - 0.35f;
  if (nl < -42.0f) t += m1 >= m2 ? 0.9f : 0.7f;

  if (mean >= -22.0f) {
    vad->active = 1;
    vad->hangover = 11;
    return 1;
  }
  float t2 = m1 < m2 ? t - 0.37f : t;
  t2 = std::clamp(t2, -50.0f, -15.0f);
  if (mean > t2) {
    vad->active = 1;
    vad->hangover = 11;
    return 1;
  }
  vad->active = 0;
  const int before = vad->hangover;
  if (vad->hangover > 0) --vad->hangover;
  if (before <= 1) return 0;
  const float h = static_cast<float>(vad->hangover);
  // With t2 at -50, h = 10 gives -53.6 dB and h = 1 gives -50.4 dB, so the threshold climbs back
  // to t2 as the hangover runs out.
  float t3 = h * (-54.0f - t2) / 11.0f + t2;
  if (m1 < m2) t3 -= 0.17f;
  if (m2 > m1 + 0.35f) t3 -= 0.67f;
  return (mean > t3 && mean > nl - 1.0f) ? 1 : 0;
}
