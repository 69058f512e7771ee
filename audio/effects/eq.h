#pragma once
// The two equalisers of the voice effects: the beautify equaliser (up to ten
// peaking bands over overlapping windowed frames) and the FFT equaliser (ten
// band gains as a smooth per-bin curve on a 2048-point spectrum).
#include <cstdint>

#include "audio/common/ring_buffer.h"
#include "audio/effects/biquad.h"

struct SpeexFft;

extern "C" {

#define BEAUTIFY_EQ_BANDS 10
#define BEAUTIFY_EQ_MAX_FRAME 480
#define FFT_EQ_SIZE 2048
#define FFT_EQ_HOP 1024
#define FFT_EQ_BANDS 10

// Analysis/synthesis window of length `length` (even): rises to 1/sqrt(2)
// over the first quarter and to 1 at the middle, with
// w[i]^2 + w[i + length/2]^2 = 1.
void eq_window(float* window, int length);

typedef struct BeautifyEq {
  Biquad* bands[BEAUTIFY_EQ_BANDS];  // null where the rate has no such band
  int32_t sample_rate;
  float tail[BEAUTIFY_EQ_MAX_FRAME];
  float window[2 * BEAUTIFY_EQ_MAX_FRAME];
  int16_t history[2 * BEAUTIFY_EQ_MAX_FRAME];
} BeautifyEq;

// Centre frequency of each band in Hz.
extern const int32_t kBeautifyEqCentres[BEAUTIFY_EQ_BANDS];

// Bands of the rate as peaking filters of Q 2 and 0.01 dB: 0 to 7 at 8000 Hz,
// 0 to 8 at 16000, all ten at 32000 and 48000, none at other rates (which
// pass through delayed by one frame). 0, or -1 when memory runs out (nothing
// is left allocated).
int BeautifyEq_Create(BeautifyEq* eq, int32_t sample_rate);
// Re-designs one band as a peaking filter of `gain` + 0.01 dB; a missing band
// is skipped. 0.
int BeautifyEq_SetBand(BeautifyEq* eq, int32_t band, float gain, float q);
// One 10 ms frame of n = rate / 100 samples in, the frame before it out.
int BeautifyEq_Process(BeautifyEq* eq, const int16_t* input, int32_t n, int16_t* output,
                       int32_t* out_count);
void BeautifyEq_Free(BeautifyEq* eq);

typedef struct FftEq {
  SpeexFft* fft;
  float packed_gains[FFT_EQ_SIZE];
  float bin_gains[FFT_EQ_SIZE / 2 + 1];
  int16_t previous[FFT_EQ_HOP];
  int16_t current[FFT_EQ_HOP];
  float overlap[FFT_EQ_HOP];
  RingBuffer* in_ring;
  RingBuffer* out_ring;
  int32_t hop;
  int32_t band_count;
  float bin_width;
  float window[FFT_EQ_SIZE];
  float frame[FFT_EQ_SIZE];
  float spectrum[FFT_EQ_SIZE];
} FftEq;

// Band edge frequencies in Hz.
extern const float kFftEqEdges[FFT_EQ_BANDS];

// All gains 1.0. 0, or -1 when memory runs out (nothing is left allocated).
int FftEq_Create(FftEq* eq, int32_t sample_rate, int32_t band_count);
// Ten linear band gains to the per-bin curve. 0.
int FftEq_SetBandGains(FftEq* eq, const float* gains);
// Queues n samples, runs at most one hop, and writes n samples (zeros while
// the output ring runs short). A block that does not fit is dropped.
int FftEq_Process(FftEq* eq, const int16_t* input, int32_t n, int16_t* output,
                  int32_t* out_count);
void FftEq_Free(FftEq* eq);

}  // extern "C"
