#pragma once
// Real FFT of even size N on the KISS FFT library, in the packed layout:
// element 0 = Re X0; 2k-1, 2k = Re Xk, Im Xk; N-1 = Re X(N/2).
#include <cstdint>

struct SpeexFft;

// Null when memory is short or N is not even and positive.
SpeexFft* speex_fft_create(int n);
void speex_fft_destroy(SpeexFft* fft);
// Packed spectrum scaled by 1/N; `in` and `out` must differ.
void speex_fft_forward(SpeexFft* fft, const float* in, float* out);
// Unscaled inverse from the packed layout: inverse(forward(x)) = x.
void speex_fft_inverse(SpeexFft* fft, const float* in, float* out);
