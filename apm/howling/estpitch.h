#pragma once
// Pitch of 20 ms of 8 kHz audio for the howling suppressor: low-pass and
// smoothing filters, then the best normalised autocorrelation in three lag
// ranges (80..147, 40..79, 20..39 samples) with a preference for the
// shorter lag; and a tracker that accepts a lag once it is confirmed by its
// neighbours and returns it after a run of three.
#include <cstdint>

#include "apm/dsp/filters.h"

#define N_FRAMELEN 160

struct PitchEstimator {
  float voicing;              // voicing measure of the last frame
  FilterState lowpass;        // fifth-order IIR
  FilterState smoothing;      // 9-point moving average
  int16_t frames[2 * N_FRAMELEN];  // previous frame, then the current one
  int32_t enabled;            // 1 after pitch_init
  float energy_threshold;     // dB
  float voicing_threshold;
};

// Clears both frames, initialises both filters; enabled = 1.
void pitch_init(PitchEstimator* est);
// Low-pass (pass band to about 800 Hz) and 9-point smoothing filters.
void pitch_cfg(PitchEstimator* est);
// Lag in samples (20..147) of a 160-sample frame, or 0 for a quiet or
// unvoiced frame. Another frame length is a fatal check.
int pitch_proc(PitchEstimator* est, const int16_t* x, int inLen);
// 10 log10 of the mean square of `n` samples (what pitch_proc compares with
// the energy threshold, on the filtered frame).
float pitch_energy_db(const int16_t* y, int n);

constexpr int kPitchTrackLags = 6;
constexpr int kPitchTrackAccepted = 50;

struct PitchTracker {
  int32_t lags[kPitchTrackLags];          // last lags, newest last
  int32_t accepted[kPitchTrackAccepted];  // last accepted values, newest last
  int32_t current;                        // accepted value of this call
  int32_t jump;                           // set by a rejected jump
  int32_t window_sum;
  int32_t run;
  float value;
  float long_term_mean;
  int32_t long_term_count;
  // Parameters, written after pitchtrack_init.
  int32_t look_back;      // b
  int32_t before;         // non-zero lags required before the candidate
  int32_t window;         // W
  int32_t min_run;        // R
  int32_t jump_rise_prev;
  int32_t jump_fall_prev;
  int32_t jump_fall_next;
  int32_t jump_rise_next;
};

// Clears all state, parameters included.
void pitchtrack_init(PitchTracker* tracker);
// Tracked lag (the mean of the last W accepted lags once a run longer than
// R stands), or 0.
float pitchtrack_proc(PitchTracker* tracker, int32_t lag);
