#pragma once
// Howling (acoustic feedback) detector and suppressor. Detection runs on
// 20 ms blocks of band 0 and combines a self-match of the signal against
// itself one loop earlier, a persistent narrow-band peak, pitch behaviour
// and level statistics. Once detected it latches and, in mode 2, cancels the
// loop with its own echo canceller fed from its delayed output.
#include <cstdint>

struct HowlingState;

// The fields the engine writes before howling_cfg.
struct HowlingConfig {
  int32_t delaymin;  // ms, 101..299
  int32_t channel;   // 1 or 2
  int32_t samplerate;
  int32_t workmode;  // 1..4
  int32_t alwaysdetect;
  int32_t sensitivity;
  int32_t variant;
  int32_t canceller_bands;
};

// Zero-filled record with its echo canceller, or null when memory is short.
HowlingState* howling_create();
void howling_init(HowlingState* state);
// The record's configuration fields; null for a null record.
HowlingConfig* howling_config(HowlingState* state);
void howling_cfg(HowlingState* state);
// Detection result: 0 or 1 in mode 1; in modes 2 to 4, 0 until howling was
// detected and the mode number afterwards.
int howling_proc2(HowlingState* state, float* const* in, int n, float* const* out);
// One 10 ms frame; detects on every second frame and returns the previous
// decision in between.
int howling_proc_detectonly10(HowlingState* state, const int16_t* frame, int n);
// One 20 ms detection block: 1 for howling.
int howling_proc_detectonly(HowlingState* state, const int16_t* block, int n);
// Total loop delay in ms: the matcher's estimate plus delaymin.
float howling_get_loopdelay(HowlingState* state);
// Modes outside 1..4 are ignored (logged) and the old mode stays.
void howling_set_workmode(HowlingState* state, int32_t mode);
void howling_destroy(HowlingState* state);

// Strongest of 16 bands of a half spectrum of FFT length fft_len: its index,
// its ratio to the mean of the others (dB), its level (dB) and the strongest
// bin inside it, counted from the band's first bin.
struct HowlingBandPeak {
  int band;
  float ratio_db;
  float level_db;
  int bin = 0;
};
HowlingBandPeak howling_band_peak(const float* re, const float* im, int fft_len);
