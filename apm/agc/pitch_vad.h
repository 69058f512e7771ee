#pragma once
// Voice-activity detector of the voiced-pitch analyser: four bands of a
// 16 kHz frame (0-1, 1-2, 2-4 and 4-8 kHz, from a tree of polyphase
// all-pass half-band splits), a noise floor tracked per band, and from the
// per-band signal-to-noise ratios a speech activity (Q8, 0..255) and a
// spectral tilt of the activity (Q15, positive when the low bands carry it).
#include <cstdint>

constexpr int kPitchVadBands = 4;

struct PitchVadState {
  int32_t noise_bias[kPitchVadBands];    // lowest noise level per band
  float noise_level[kPitchVadBands];      // per-sample band power
  float inv_noise_level[kPitchVadBands];  // 2147483647 / noise level
  int32_t counter;                       // frames since the floor last fell
  int32_t smoothed_ratio[kPitchVadBands];  // band energy ratio, Q8
  float split_state[3][2];               // half-band splits: 16, 8 and 4 kHz
  float hp_state[2];                     // DC blocker of the lowest band
};

// Initial state: noise biases 50, 25, 16, 12, noise levels 100 times those,
// counter 15, smoothed ratios 100 (20 dB, 25600 in Q8).
void pitch_vad_init(PitchVadState* vad);
// One frame of `n` samples at 16 kHz (a multiple of 8, at most 320).
void pitch_vad_proc(PitchVadState* vad, const int16_t* x, int n, int32_t* activity_q8,
                    int32_t* tilt_q15);
