/*
 * Tracks a background level that falls quickly and climbs slowly. For each block,
 * GetNoiseLevel_proc runs the samples through the envelope follower and hands the highest envelope
 * value to estnoise_db, which updates the level, count and buffer kept in the state. Reset and
 * configuration must both come before the first block: one clears the history, the other sets the
 * threshold.
 */
#include "apm/dsp/noise_level.h"

#include <algorithm>
#include <cstring>

#include "foundation/rtc_base/checks.h"

void GetNoiseLevel_init(NoiseLevelState* state) {
  state->noise_db = 0.0f;
  state->collected = 0;
  std::memset(state->buffer, 0, sizeof(state->buffer));
  envelope_reset(&state->envelope);
}

void GetNoiseLevel_cfg(NoiseLevelState* state) {
  state->envelope.channels = state->channels;
  state->envelope.rate = state->rate;
  state->envelope.release_ms = 300.0f;
  state->threshold = -56.0f;
  envelope_cfg(&state->envelope);
}

void GetNoiseLevel_proc(NoiseLevelState* state, const int16_t* samples, int count) {
  RTC_CHECK(state->channels == 1 || state->channels == 2);
  RTC_CHECK(state->noiseupthreshold <= NOISE_UP_THRESHOLD_MAX);
  const int frames = state->channels == 2 ? count / 2 : count;
  float level = -140.0f;
  float envelope[960];
  int done = 0;
  while (done < frames) {
    const int n = std::min(frames - done, 960);
    envelope_proc(&state->envelope, samples + done * state->channels, n * state->channels,
                  envelope);
    for (int i = 0; i < n; ++i) level = std::max(level, envelope[i]);
    done += n;
  }
  estnoise_db(nullptr, &state->noise_db, &state->collected, state->buffer,
              state->noiseupthreshold, level, state->threshold);
}

int estnoise_db(const void*, float* noise_db, int32_t* collected, float* buffer, int32_t length,
                float level, float boost_threshold) {
  RTC_CHECK(boost_threshold > -60.0f && boost_threshold < -35.0f);
  RTC_CHECK(length >= 1 && length <= NOISE_UP_THRESHOLD_MAX);
  float n = *noise_db;
  if (n > level) {
    // An estimate of -50 ignores a level of -65 but accepts -58. The 0 dB left by a reset is above
    // -40, so the first negative level replaces it at once.
    if (n < -40.0f && static_cast<double>(level) < static_cast<double>(n) - 10.0) return 0;
    *noise_db = std::max(level, -80.0f);
    *collected = 0;
    return 1;
  }
  // With a threshold of -56, an estimate of -50 skips a level of -25, while an estimate of -60
  // collects it and so can still climb.
  if (level > -40.0f && level > n + 21.0f && n > boost_threshold) return 0;
  buffer[*collected] = level;
  *collected += 1;
  if (*collected < length) return 0;
  // Starting at 0 caps the minimum at 0 dB. An estimate of -60 with a collected minimum of -45
  // rises to -53.
  float m = 0.0f;
  for (int i = 0; i < length; ++i) m = std::min(m, buffer[i]);
  *noise_db = m - n > 7.0f ? n + 7.0f : m;
  *collected = 0;
  return 1;
}
