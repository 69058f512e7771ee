#pragma once
// Phaser and tremolo stages of the voice-effect engine, one channel each.
#include <cstdint>

#include "audio/effects/eq.h"

extern "C" {

#define PHASER_LINE 44100
#define PHASER_WRITE_POSITION 43075
// Longest block: the write position plus the block must fit in the line.
#define PHASER_MAX_BLOCK (PHASER_LINE - PHASER_WRITE_POSITION)

typedef struct Phaser {
  int16_t line[PHASER_LINE];
  int32_t base;   // samples
  int32_t depth;  // samples
  float frequency;  // cycles per sample
  float feedback;
  int16_t last_output;
  int32_t history;  // L = base + 2 depth + 2
  FftEq eq;
  int32_t write_end;  // end of the previous call's writes
} Phaser;

// Base 573, depth 0, 2/44100 cycles per sample, feedback 0.8, and the FFT
// equaliser at 44100 Hz with the phaser's band gains. 0, or -1 when memory
// runs out.
int Phaser_Init(Phaser* phaser);
// 0; -1 (logged) when the depth exceeds the base delay; -2 when the history
// does not fit the line.
int Phaser_Config(Phaser* phaser, int32_t sample_rate, float base_delay_s, float depth_s,
                  float modulation_hz, float feedback);
// The equaliser, then the modulated delay with feedback. 0; -2 for a block
// above PHASER_MAX_BLOCK or null buffers.
int Phaser_Process(Phaser* phaser, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count);
int Phaser_Free(Phaser* phaser);

typedef struct Tremolo {
  float frequency;  // cycles per sample
  float depth;
  int32_t sample_rate;
  uint32_t counter;
  double phase;  // radians, kept within one cycle
} Tremolo;

int Tremolo_Init(Tremolo* tremolo);
int Tremolo_Config(Tremolo* tremolo, int32_t sample_rate, float frequency_hz, float depth);
// Gain depth × sin(phase) + 0.7 per sample.
int Tremolo_Process(Tremolo* tremolo, const int16_t* input, int32_t n, int16_t* output,
                    int32_t* out_count);
int Tremolo_Free(Tremolo* tremolo);

}  // extern "C"
