#pragma once
// Overlap window: each call windows the kept history followed by Offset new
// samples into an N-point frame.
#include <cstdint>

constexpr int WIN_MAX = 2048;
constexpr int OVERLAP_MAX = 2048;

struct WinOptState {
  int32_t N;       // window length, 1..WIN_MAX
  int32_t Offset;  // hop, 1..N, with N - Offset < OVERLAP_MAX
  int32_t type;    // 0 Hann, 1 Hamming, 2 triangular
  float window[WIN_MAX];
  int16_t history[OVERLAP_MAX];
};

// Builds the window and clears the history; a size or type out of range is
// a fatal check.
void winopt_cfg(WinOptState* state);
// out (N floats) = window x (history, then the Offset new samples).
void winopt_proc(WinOptState* state, const int16_t* in, float* out);
