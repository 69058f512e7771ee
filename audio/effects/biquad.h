#pragma once
// Audio-cookbook biquads (low-pass, high-pass, peaking, low and high shelf)
// on interleaved 16-bit samples of up to two channels, run in double
// precision.
#include <cstdint>

extern "C" {

enum BiquadType {
  kBiquadLowPass = 0,
  kBiquadHighPass = 1,
  kBiquadPeaking = 2,
  kBiquadLowShelf = 3,
  kBiquadHighShelf = 4,
};

enum BiquadWidthKind {
  kBiquadWidthHz = 0,
  kBiquadWidthTangent = 2,
  kBiquadWidthOctaves = 3,
  kBiquadWidthQ = 4,
  kBiquadWidthSlope = 5,
};

typedef struct Biquad {
  double gain;       // dB
  double frequency;  // Hz
  double width;
  int32_t width_kind;
  int32_t type;
  double b0, b1, b2, a0, a1, a2;
  double y1[2], y2[2];
  int32_t x1[2], x2[2];
  int32_t sample_rate;
  int32_t channels;
} Biquad;

// Null when memory runs out or the design is refused (both printed).
Biquad* Biquad_Create(uint32_t sample_rate, uint32_t channels, int32_t type, int32_t frequency,
                      float width, float gain);
void Biquad_Free(Biquad* biquad);
// Re-designs in place and clears the state: -1 for null, else the design's code.
int Biquad_Set(Biquad* biquad, uint32_t sample_rate, uint32_t channels, int32_t type,
               int32_t frequency, float width, float gain);
// Designs the coefficients from the record: 0; 5 when the frequency is above
// half the rate; 1 for a gain the type cannot design and for width kind 1.
int rtcm_biquad_getopts(Biquad* biquad);
// Filters `frames` frames of the biquad's channel count; a null biquad copies
// `frames` samples. In place is allowed.
int Biquad_Process(Biquad* biquad, const int16_t* input, int32_t frames, int16_t* output,
                   int32_t* out_count);

}  // extern "C"
