#pragma once
// Level-based voice-activity detector: a frame is active when its mean peak
// envelope stands clearly above the tracked noise level, with a hangover of
// 10 frames that fades its threshold toward -54 dB.
#include <cstdint>

#include "apm/dsp/noise_level.h"

struct LevelVadState {
  NoiseLevelState noise;
  int32_t noiseupthreshold;  // 100
  int32_t channels;
  int32_t active;    // 1 after a clearly active frame
  float peak;        // dB, largest envelope value of the last frame
  float mean;        // dB, mean envelope value of the last frame
  int32_t hangover;  // frames left after the last clearly active frame
  float floor;       // -56 dB, or -36 dB for loud input
  int32_t channel_mode;  // 1 mono, 2 interleaved stereo
};

// Set channel_mode and noise.rate first. Floor -56 dB (-36 dB for the loud
// form), 100 frames per noise update; configures the noise estimator.
void levelvad_cfg(LevelVadState* vad);
void levelvad_cfg_loud(LevelVadState* vad);
void levelvad_init(LevelVadState* vad);
// 1 for an active frame of `count` samples, else 0. A channel mode other
// than 1 or 2 is a fatal check.
int levelvad_proc(LevelVadState* vad, const int16_t* samples, int count);
