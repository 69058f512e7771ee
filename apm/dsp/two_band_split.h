#pragma once
// Two-band quadrature-mirror split and merge of 16-bit signals with two
// chains of three first-order all-pass sections (Q16 coefficients).
#include <cstdint>

constexpr int kQmfMaxBandLength = 320;

// Three all-pass sections in cascade; `in` is overwritten. `state` holds each
// section's last input and last output.
void qmf_allpass(int32_t* in, int length, int32_t* out, const uint16_t* coefficients,
                 int32_t* state);
// Splits `length` samples (even, at most 2 x kQmfMaxBandLength) into
// length / 2 samples of each band.
void qmf_split(const int16_t* in, int length, int16_t* low, int16_t* high, int32_t* state1,
               int32_t* state2);
// Merges two bands of `band_length` samples into 2 x band_length samples.
void qmf_merge(const int16_t* low, const int16_t* high, int band_length, int16_t* out,
               int32_t* state1, int32_t* state2);
