/*
 * Wraps a pair of KISS FFT plans, one per direction, and converts between the library's complex
 * bins and a packed array of N floats. Both directions go through the same bins scratch array, so
 * an instance must not be used by two threads at once. Create and destroy bracket its life.
 */
#include "apm/dsp/speex_fft.h"

#include <kissfft/kiss_fftr.h>

#include <cstdlib>

struct SpeexFft {
  kiss_fftr_cfg forward;
  kiss_fftr_cfg backward;
  int32_t n;
  kiss_fft_cpx* bins;  // n/2 + 1 complex values
};

SpeexFft* speex_fft_create(int n) {
  if (n <= 0 || (n & 1) != 0) return nullptr;
  auto* fft = static_cast<SpeexFft*>(std::calloc(1, sizeof(SpeexFft)));
  if (fft == nullptr) return nullptr;
  fft->n = n;
  fft->forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  fft->backward = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  fft->bins = static_cast<kiss_fft_cpx*>(std::calloc(static_cast<size_t>(n / 2 + 1),
                                                      sizeof(kiss_fft_cpx)));
  // All three allocations are tried before this one check, so a single destroy call releases
  // whatever did succeed.
  if (fft->forward == nullptr || fft->backward == nullptr || fft->bins == nullptr) {
    speex_fft_destroy(fft);
    return nullptr;
  }
  return fft;
}

void speex_fft_destroy(SpeexFft* fft) {
  if (fft == nullptr) return;
  kiss_fftr_free(fft->forward);
  kiss_fftr_free(fft->backward);
  std::free(fft->bins);
  std::free(fft);
}

void speex_fft_forward(SpeexFft* fft, const float* in, float* out) {
  const int n = fft->n;
  kiss_fftr(fft->forward, in, fft->bins);
  const float scale = static_cast<float>(1.0 / n);
  // Bins 0 and N/2 of a real signal have no imaginary part, which is why N floats hold the whole
  // spectrum. For N = 4 the order is Re X0, Re X1, Im X1, Re X2, and a constant input of 1 gives
  // out[0] = 4 x 0.25 = 1.
  out[0] = fft->bins[0].r * scale;
  for (int k = 1; k < n / 2; ++k) {
    out[2 * k - 1] = fft->bins[k].r * scale;
    out[2 * k] = fft->bins[k].i * scale;
  }
  out[n - 1] = fft->bins[n / 2].r * scale;
}

void speex_fft_inverse(SpeexFft* fft, const float* in, float* out) {
  const int n = fft->n;
  fft->bins[0].r = in[0];
  // The packed layout has no room for these two imaginary parts, and bins may still hold values
  // from an earlier call, so they are set to zero.
  fft->bins[0].i = 0.0f;
  for (int k = 1; k < n / 2; ++k) {
    fft->bins[k].r = in[2 * k - 1];
    fft->bins[k].i = in[2 * k];
  }
  fft->bins[n / 2].r = in[n - 1];
  fft->bins[n / 2].i = 0.0f;
  kiss_fftri(fft->backward, fft->bins, out);
}
