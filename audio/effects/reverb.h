#pragma once
// Preset reverberator (eight damped combs, four all-passes, tone filters and
// a pre-delay) and the feedback echo of the voice-effect engine; one channel.
#include <cstddef>
#include <cstdint>

extern "C" {

#define REVERB_COMBS 8
#define REVERB_ALLPASSES 4
#define REVERB_FILTER_SIZE 2048
#define REVERB_MAX_RATE 48000

typedef struct ReverbFifo {
  char* data;
  size_t allocation;  // bytes
  size_t item_size;
  size_t begin;  // read offset, bytes
  size_t end;    // write offset, bytes
} ReverbFifo;

typedef struct ReverbFilter {
  int32_t length;
  float* buffer;  // REVERB_FILTER_SIZE
  int32_t position;
  float store;  // comb damping memory
} ReverbFilter;

typedef struct ReverbOnePole {
  float b0, b1, a1;
  float input, output;  // previous
} ReverbOnePole;

typedef struct ReverbBank {
  ReverbFilter comb[REVERB_COMBS];
  ReverbFilter allpass[REVERB_ALLPASSES];
  ReverbOnePole high_pass;
  ReverbOnePole low_pass;
  float* out;  // REVERB_FILTER_SIZE
} ReverbBank;

typedef struct Reverb {
  float feedback;
  float damping;
  float wet_gain;  // linear
  ReverbFifo fifo;
  ReverbBank bank[2];
  int32_t pre_delay_samples;
  int32_t preset;
  int32_t sample_rate;
  float room;          // %
  float pre_delay;     // ms
  float reverberance;  // %
  float hf_damping;    // %
  float tone_low;      // %
  float tone_high;     // %
  float wet_db;
  float dry_db;
  float width;  // %
} Reverb;

// Preset 1 to 8 at up to 48000 Hz; null (logged) for another preset or rate,
// or when memory runs out.
Reverb* Reverb_Create(int32_t preset, float sample_rate);
// n samples in, n out (n at most REVERB_FILTER_SIZE). 0; -1 for null
// arguments, -2 for a refused count.
int Reverb_Process(Reverb* reverb, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count);
// Re-derives the parameters of preset 1 to 8, keeping the filter contents. 0;
// -1 for null; -2 for another preset.
int Reverb_ResetPreMode(Reverb* reverb, int32_t preset);
void Reverb_Delete(Reverb* reverb);

#define FEEDBACK_ECHO_HISTORY 88200
#define FEEDBACK_ECHO_WRITE 87176
#define FEEDBACK_ECHO_MAX_BLOCK (FEEDBACK_ECHO_HISTORY - FEEDBACK_ECHO_WRITE)

typedef struct FeedbackEcho {
  int16_t history[FEEDBACK_ECHO_HISTORY];
  int32_t sample_rate;
  float feedback;
  int32_t delay;  // samples
  int32_t write_position;
  int32_t last_count;  // outputs of the previous call
} FeedbackEcho;

int FeedbackEcho_Init(FeedbackEcho* echo);
// 0, or -2 for a delay outside 1 .. FEEDBACK_ECHO_WRITE samples.
int FeedbackEcho_Config(FeedbackEcho* echo, int32_t sample_rate, float delay_s, float feedback);
// y = (1 - g) x + g y[-D]. 0, or -2 for a block above FEEDBACK_ECHO_MAX_BLOCK.
int FeedbackEcho_Process(FeedbackEcho* echo, const int16_t* input, int32_t n, int16_t* output,
                         int32_t* out_count);

}  // extern "C"
