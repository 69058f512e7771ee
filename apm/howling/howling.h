#pragma once
// Howling detector entry points used by the processing engine. Howling
// suppression is not built yet: howling_create answers null.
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

HowlingState* howling_create();
void howling_init(HowlingState* state);
// The record's configuration fields; null for a null record.
HowlingConfig* howling_config(HowlingState* state);
void howling_cfg(HowlingState* state);
// Detection result: 0 or 1 in mode 1; in modes 2 to 4, 0 until howling was
// detected and the mode number afterwards.
int howling_proc2(HowlingState* state, float* const* in, int n, float* const* out);
float howling_get_loopdelay(HowlingState* state);
void howling_set_workmode(HowlingState* state, int32_t mode);
void howling_destroy(HowlingState* state);
