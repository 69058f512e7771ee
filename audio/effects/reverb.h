#pragma once
// Preset reverberator and feedback echo of the voice-effect engine.
#include <cstdint>

extern "C" {

typedef struct Reverb Reverb;

// Preset 1 to 8; null for another preset or when memory runs out.
Reverb* Reverb_Create(int32_t preset, float sample_rate);
// n samples in, n out. A null record or buffer writes nothing.
int Reverb_Process(Reverb* reverb, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count);
// Re-derives the parameters of preset 1 to 8, keeping the filter contents. 0;
// -1 for null; -2 for another preset.
int Reverb_ResetPreMode(Reverb* reverb, int32_t preset);
void Reverb_Delete(Reverb* reverb);

typedef struct FeedbackEcho {
  int32_t sample_rate;
  float feedback;
  int32_t delay;  // samples
  int32_t write_position;
} FeedbackEcho;

int FeedbackEcho_Init(FeedbackEcho* echo);
int FeedbackEcho_Config(FeedbackEcho* echo, int32_t sample_rate, float delay_s, float feedback);
int FeedbackEcho_Process(FeedbackEcho* echo, const int16_t* input, int32_t n, int16_t* output,
                         int32_t* out_count);

}  // extern "C"
