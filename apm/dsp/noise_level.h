#pragma once
// Background level of a signal in dB: quiet frames of its peak envelope are
// collected and their minimum becomes the estimate.
#include <cstdint>

#include "apm/dsp/envelope.h"

constexpr int NOISE_UP_THRESHOLD_MAX = 200;

struct NoiseLevelState {
  EnvelopeState envelope;
  float noise_db;  // 0 after reset
  int32_t collected;
  float buffer[NOISE_UP_THRESHOLD_MAX];
  int32_t noiseupthreshold;  // entries collected before an update, <= 200
  float threshold;           // dB; -56 after configuration
  int32_t channels;          // 1 or 2 (interleaved)
  int32_t rate;
};

// Level 0, nothing collected, envelope reset.
void GetNoiseLevel_init(NoiseLevelState* state);
// Envelope from channels and rate with a 300 ms release; threshold -56. Set
// noiseupthreshold, channels and rate first.
void GetNoiseLevel_cfg(NoiseLevelState* state);
// One update from `count` samples (interleaved for 2 channels).
void GetNoiseLevel_proc(NoiseLevelState* state, const int16_t* samples, int count);

// One update of the estimate `noise_db` with the frame level `level` (dB):
// falls at once to a quieter frame (not below -80, ignoring drops of more
// than 10 dB under an estimate already below -40), rises by at most 7 dB
// once `length` frames no more than 21 dB above it (or below -40 dB) are
// collected. `boost_threshold` lies strictly between -60 and -35. Returns 1
// when the estimate changed. The first argument is not read.
int estnoise_db(const void* unused, float* noise_db, int32_t* collected, float* buffer,
                int32_t length, float level, float boost_threshold);
