#pragma once
// Phaser and tremolo stages of the voice-effect engine.
#include <cstdint>

extern "C" {

typedef struct Phaser {
  int32_t sample_rate;
  float base_delay_s;
  float depth_s;
  float modulation_hz;
  float feedback;
} Phaser;

int Phaser_Init(Phaser* phaser);
// 0, or -1 when the depth exceeds the base delay.
int Phaser_Config(Phaser* phaser, int32_t sample_rate, float base_delay_s, float depth_s,
                  float modulation_hz, float feedback);
int Phaser_Process(Phaser* phaser, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count);
int Phaser_Free(Phaser* phaser);

typedef struct Tremolo {
  float frequency;  // cycles per sample
  float depth;
  int32_t sample_rate;
  uint32_t counter;
} Tremolo;

int Tremolo_Init(Tremolo* tremolo);
int Tremolo_Config(Tremolo* tremolo, int32_t sample_rate, float frequency_hz, float depth);
int Tremolo_Process(Tremolo* tremolo, const int16_t* input, int32_t n, int16_t* output,
                    int32_t* out_count);
int Tremolo_Free(Tremolo* tremolo);

}  // extern "C"
