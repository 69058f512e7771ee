/*
 * Cuts a stream of 16-bit samples into overlapping, windowed float frames. winopt_cfg must run
 * first, because it checks the sizes on which the indexing in winopt_proc relies; each later call
 * joins the kept samples to the new ones and then saves the newest N - Offset samples for the next
 * call.
 */
#include "apm/dsp/winopt.h"

#include <cmath>
#include <cstring>

#include "foundation/rtc_base/checks.h"

void winopt_cfg(WinOptState* mOWAS) {
  RTC_CHECK(mOWAS->N >= 1 && mOWAS->N <= WIN_MAX);
  RTC_CHECK(mOWAS->Offset >= 1 && mOWAS->Offset <= mOWAS->N);
  RTC_CHECK(mOWAS->N - mOWAS->Offset < OVERLAP_MAX);
  RTC_CHECK(mOWAS->type >= 0 && mOWAS->type <= 2);
  const int n = mOWAS->N;
  // A one-point window has no span: it is 1.
  const double span = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (int i = 0; i < n; ++i) {
    double w = 1.0;
    switch (mOWAS->type) {
      case 0:
        w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / span);
        break;
      case 1:
        w = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / span);
        break;
      default:
        w = i < n / 2 ? 2.0 * i / span : 2.0 - 2.0 * i / span;
        break;
    }
    mOWAS->window[i] = static_cast<float>(w);
  }
  // The formulas give 0 (Hann), 0.08 (Hamming) or 2 (triangular) for a single point, so it is set
  // here.
  if (n == 1) mOWAS->window[0] = 1.0f;
  std::memset(mOWAS->history, 0, sizeof(mOWAS->history));
}

void winopt_proc(WinOptState* state, const int16_t* in, float* out) {
  const int keep = state->N - state->Offset;
  const float* w = state->window;
  for (int i = 0; i < keep; ++i) out[i] = static_cast<float>(state->history[i]) * w[i];
  for (int j = 0; j < state->Offset; ++j) {
    out[keep + j] = static_cast<float>(in[j]) * w[keep + j];
  }
  if (keep == 0) return;
  if (state->Offset >= keep) {
    std::memcpy(state->history, in + state->Offset - keep, sizeof(int16_t) * keep);
  } else {
    // With N = 5 and Offset = 2, three samples are kept: the last old one moves to the front and
    // two new ones follow.
    std::memmove(state->history, state->history + state->Offset,
                 sizeof(int16_t) * (keep - state->Offset));
    std::memcpy(state->history + keep - state->Offset, in, sizeof(int16_t) * state->Offset);
  }
}
