#pragma once
// Small filters on 16-bit audio, one or two interleaved channels: FIR, IIR
// in direct form, a cascade of second- or fourth-order sections, and a
// moving average. Outputs are truncated and clamped to 16 bits.
#include <cstdint>

constexpr int kFilterMaxCoefs = 16;     // numerator or denominator coefficients
constexpr int kFilterMaxSections = 8;   // sections of a cascade
constexpr int kFilterMaxAverage = 64;   // moving-average length
constexpr int kFilterMaxBlock = 1024;   // samples per call, all channels

enum FilterType {
  kFilterFir = -1,
  kFilterIir = 0,
  kFilterCascade = 1,
  kFilterMovingAverage = 2,
};

// Histories of one channel.
struct FilterHistory {
  int16_t x[kFilterMaxAverage];   // FIR and IIR inputs, moving-average ring
  float y[kFilterMaxCoefs];       // IIR outputs
  float sx[kFilterMaxSections * 5];  // cascade inputs, per section positions 1..order
  float sy[kFilterMaxSections * 5];  // cascade outputs
  int32_t sum;                    // moving-average running sum
  int32_t pos;                    // moving-average ring position
};

struct FilterState {
  // Written by the user before use. FIR and IIR: num[0..num_count-1],
  // den[0..den_count-1] with den[0] = 1. Cascade: per section s, num[s (order
  // + 1) + j] and den[s order + j - 1] (j >= 1), `sections` of order 2 or 4.
  // Moving average: its length in num_count.
  float num[kFilterMaxSections * 5];
  int16_t num_count;
  float den[kFilterMaxSections * 4];
  int16_t den_count;
  int32_t sections;
  int32_t order;
  int32_t channels;  // 1 or 2
  int32_t type;      // FilterType
  FilterHistory history[2];
};

// Clears the coefficients and histories; one channel, IIR.
void fliter_init(FilterState* filter);
// Filters `n` samples (interleaved for two channels) from `in` to `out`
// (which may be the same). A type outside -1..2 is a fatal check.
void fliter_proc(FilterState* filter, const int16_t* in, int n, int16_t* out);

// In-place cascade of `sections` sections of order 2 or 4 on `n` floats;
// coefficient and history layout as in FilterState. A value above 1e10 in
// magnitude and an order other than 2 or 4 are fatal checks.
void filterNOrNsSec(const float* num, const float* den, int order, int sections, float* x, int n,
                    float* x_history, float* y_history);

// Mean of `len` samples; 0 samples is a fatal check.
float EXmath(const int16_t* x, int len);
// Normalised correlation of x[0..n-1] with x[-lag..n-1-lag]: the sum of
// products over the root of the product of both energies; -2 (a value that
// never wins a search starting at -1) when either energy is 0.
float EXxcorr(const int16_t* x, int lag, int n);
