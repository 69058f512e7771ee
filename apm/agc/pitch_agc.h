#pragma once
// Voiced-pitch analyser of the gain control: per 10 ms frame of 16 kHz
// audio, a voice-activity detector sets the voicing threshold, a 45 ms
// history is whitened by a tenth-order linear predictor and searched for
// the pitch lag; a low-pitch state follows voices whose period is 3.75 ms
// or longer.
#include <cstdint>

#include "apm/agc/pitch_vad.h"

constexpr int kPitchAgcFrame = 160;
constexpr int kPitchAgcHistory = 720;
constexpr int kPitchAgcSubframes = 2;
// Lags of at least this many samples (3.75 ms) count as a low pitch.
constexpr int kPitchAgcLowLag = 60;

struct PitchAgcState {
  int32_t initialised;     // 1 after the first set-up
  int32_t frame_ms;        // 10
  int32_t rate_khz;        // 16
  int32_t last_voicing;    // 0 voiced, 1 unvoiced
  int32_t contour_index;
  int32_t lags[kPitchAgcSubframes];  // 16 kHz samples, 0 when unvoiced
  int32_t low_pitch_state;
  int32_t state_frames;
  int32_t low_pitch_frames;
  float correlation;       // of the last voiced frame
  float history[kPitchAgcHistory];  // the last 45 ms, oldest first
  int32_t vad_frame_ms;
  PitchVadState vad;
  int32_t input_tilt;      // Q15
  int32_t vad_rate_khz;
  int32_t speech_activity;  // Q8
};

// Sets the state up once: a state whose initialised field is 1 stays as it
// is (clear that field for a fresh state). Returns 0.
int pitchagc_init(PitchAgcState* state);
// One frame of 160 samples; `period_ms` receives the pitch period of the
// first subframe (2 to 18 ms), or 0 for an unvoiced frame. Returns the
// low-pitch state (0 or 1).
int pitchagc_proc(const int16_t* frame, float* period_ms, PitchAgcState* state);

namespace corvan_pitch {
// Voicing threshold from the detector's activity (Q8), the last voicing and
// the tilt (Q15), clamped to [0, 1].
float VoicingThreshold(int32_t activity_q8, int32_t last_voicing, int32_t tilt_q15);
// The 32-sample rising and falling windows of the whitening.
const float* RisingWindow();
const float* FallingWindow();
}  // namespace corvan_pitch
