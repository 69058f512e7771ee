#pragma once
// Pitch and time-stretch stage of one channel: a SoundTouch processor with a
// ring of 4096 samples behind it that hands out whole blocks.
#include <cstdint>

#include "audio/common/ring_buffer.h"

namespace soundtouch {
class SoundTouch;
}

extern "C" {

#define PITCH_TEMPO_MAX_BLOCK 2048
#define PITCH_TEMPO_RING 4096

typedef struct PitchTempo {
  soundtouch::SoundTouch* processor;
  RingBuffer* ring;
  // Last values given to the processor.
  float tempo_change;  // %
  float pitch;         // ratio
  float rate_change;   // %
  int32_t sample_rate;
} PitchTempo;

// Null when memory runs out.
PitchTempo* PitchTempo_Create(int32_t sample_rate, int32_t channels);
void PitchTempo_Destroy(PitchTempo* stage);
// Tempo change %, pitch ratio, rate change % and the time-stretch settings. 0,
// or -1 without a processor.
int PitchTempo_Set(PitchTempo* stage, float tempo_change, float pitch, float rate_change);
int PitchTempo_SetTempoChange(PitchTempo* stage, float tempo_change);
int PitchTempo_SetRateChange(PitchTempo* stage, float rate_change);
// n samples in; n (or 2n while the processor outputs more than it takes)
// samples out, or n zeros and a count of 0 while the ring holds less than n.
// -1 without a processor, with a null block or with n outside 0..2048.
int PitchTempo_Process(PitchTempo* stage, const int16_t* input, int32_t n, int16_t* output,
                       int32_t* out_count);
void PitchTempo_Clear(PitchTempo* stage);
float PitchTempo_Ratio(const PitchTempo* stage);

}  // extern "C"
