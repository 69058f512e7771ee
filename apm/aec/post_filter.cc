/*
 * Turns 16-bit frames into echo-reduced frames through a per-handle record holding the overlap
 * buffers, smoothed spectra and gain-control state. Each process call fetches the residual echo,
 * takes the power spectrum of the previous and current frame, tracks a noise floor, derives gains
 * on Bark bands, spreads them to bins, and overlap-adds the inverse transform. Arrays of N + M
 * floats hold N bins followed by M bands, so a pointer plus N addresses the bands. The noise floor
 * found in one frame goes to the echo analysis of the next. Nothing here locks, so calls on one
 * record must not overlap.
 */
#include "apm/aec/post_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "apm/aec/mdf.h"
#include "apm/aec/mdf_internal.h"
#include "apm/aec/post_filter_internal.h"
#include "apm/apm_alloc.h"

namespace {

using corvan_apm::ApmCalloc;
using corvan_apm::ApmFree;

constexpr int kBands = 24;

float* Floats(size_t n) { return static_cast<float*>(ApmCalloc(n, sizeof(float))); }

// Maps hertz to the Bark scale. The curve rises steadily with f, which lets BankCreate place bins
// by simple division.
float Bark(float f) {
  return 13.1f * std::atan(0.00074f * f) + 2.24f * std::atan(1.85e-8f * f * f) + 0.0001f * f;
}

// Builds triangular weights in which every bin is shared by two neighbouring bands. Storage is per
// bin: a left and right band index and their weights, so both conversions run in one pass over the
// bins.
BarkFilterBank* BankCreate(int banks, int len, int rate) {
  auto* bank = static_cast<BarkFilterBank*>(ApmCalloc(1, sizeof(BarkFilterBank)));
  if (bank == nullptr) return nullptr;
  bank->nb_banks = banks;
  bank->len = len;
  bank->bank_left = static_cast<int32_t*>(ApmCalloc(len, sizeof(int32_t)));
  bank->bank_right = static_cast<int32_t*>(ApmCalloc(len, sizeof(int32_t)));
  bank->filter_left = Floats(len);
  bank->filter_right = Floats(len);
  // Any of these pointers may be null here, so this path relies on ApmFree accepting null.
  if (bank->bank_left == nullptr || bank->bank_right == nullptr ||
      bank->filter_left == nullptr || bank->filter_right == nullptr) {
    ApmFree(bank->bank_left);
    ApmFree(bank->bank_right);
    ApmFree(bank->filter_left);
    ApmFree(bank->filter_right);
    ApmFree(bank);
    return nullptr;
  }
  const float df = static_cast<float>(rate) / (2.0f * static_cast<float>(len));
  const float max_mel = Bark(static_cast<float>(rate) / 2.0f);
  // The band centres include both ends of the range, so 24 bands leave 23 intervals.
  const float interval = max_mel / static_cast<float>(banks - 1);
  for (int i = 0; i < len; ++i) {
    const float b = Bark(static_cast<float>(i) * df);
    if (b > max_mel) break;
    int id = static_cast<int>(std::floor(b / interval));
    float v;
    // At the very top of the range floor would give banks - 1, and the right index would then run
    // past the last band. Pinning the pair to the last two bands with full weight on the right one
    // avoids that.
    if (id > banks - 2) {
      id = banks - 2;
      v = 1.0f;
    } else {
      // The fraction of the way to the next centre. A bin at 2.25 intervals gets id 2 and v 0.25,
      // so band 2 takes 0.75 of it and band 3 takes 0.25.
      v = (b - static_cast<float>(id) * interval) / interval;
    }
    bank->bank_left[i] = id;
    bank->filter_left[i] = 1.0f - v;
    bank->bank_right[i] = id + 1;
    bank->filter_right[i] = v;
  }
  return bank;
}

void BankDestroy(BarkFilterBank* bank) {
  if (bank == nullptr) return;
  ApmFree(bank->bank_left);
  ApmFree(bank->bank_right);
  ApmFree(bank->filter_left);
  ApmFree(bank->filter_right);
  ApmFree(bank);
}

// The confluent hypergeometric gain at x = 0, 0.5, ..., 10.
constexpr float kHypergeomTable[21] = {
    0.82157f, 1.02017f, 1.20461f, 1.37534f, 1.53363f, 1.68092f, 1.81865f,
    1.94811f, 2.07038f, 2.18638f, 2.29688f, 2.40255f, 2.50391f, 2.60144f,
    2.69551f, 2.78647f, 2.87458f, 2.96015f, 3.04333f, 3.12431f, 3.20326f};

// Interpolates the table linearly, then divides by sqrt(x), with a small offset that keeps x = 0
// finite. For x = 0.75, i is 1 and f is 0.5, giving 1.11239 / 0.8661, about 1.284.
float HypergeomGain(float x) {
  const int i = static_cast<int>(std::floor(2.0f * x));
  if (i < 0) return 1.0f;
  // From x = 10 the table has no right-hand neighbour, since i + 1 may be at most 20; an
  // asymptotic form that tends to 1 takes over.
  if (i > 19) return 1.0f + 0.1296f / x;
  const float f = static_cast<float>(2.0 * x - i);
  return ((1.0f - f) * kHypergeomTable[i] + f * kHypergeomTable[i + 1]) / std::sqrt(x + 0.0001f);
}

// min(v, 100), where a value that is not a number gives 100.
inline float Cap100(float v) { return v < 100.0f ? v : 100.0f; }

// Truncated toward zero, saturated; 0 for a value that is not a number.
int32_t ToInt(float v) {
  // Converting a NaN to an integer is undefined, and clamp would let it through.
  if (!(v == v)) return 0;
  // The clamp is done in double because 2147483647 has no exact float; it would round up to
  // 2147483648 and overflow the cast.
  return static_cast<int32_t>(std::clamp(static_cast<double>(v), -2147483648.0, 2147483647.0));
}

// Amplitude ratio to whole decibels, rounded to nearest: 8.6858 is 20 / ln 10, so 10 gives 20 and
// 0.5 gives -6. The value must be positive.
int Db8(float value) { return static_cast<int>(std::floor(0.5f + 8.6858f * std::log(value))); }

void Warn(const char* text, int request) { std::fprintf(stderr, "warning: %s %d\n", text, request); }

}  // namespace

// Accumulates, so the bands are cleared first. The outputs are sums over bins, not averages, and
// bins and bands must not overlap; callers pass the two halves of one array.
void filterbank_to_bands(const BarkFilterBank* bank, const float* bins, float* bands) {
  for (int b = 0; b < bank->nb_banks; ++b) bands[b] = 0.0f;
  for (int i = 0; i < bank->len; ++i) {
    bands[bank->bank_left[i]] += bank->filter_left[i] * bins[i];
    bands[bank->bank_right[i]] += bank->filter_right[i] * bins[i];
  }
}

// Interpolates between two band values. The weights of a bin add up to one, so gains between 0 and
// 1 stay in that range.
void filterbank_to_bins(const BarkFilterBank* bank, const float* bands, float* bins) {
  for (int i = 0; i < bank->len; ++i) {
    bins[i] = bands[bank->bank_left[i]] * bank->filter_left[i] +
              bands[bank->bank_right[i]] * bank->filter_right[i];
  }
}

SpeexPostFilter* speex_preprocess_create(int frame_size, int sampling_rate) {
  if (frame_size < 2 || frame_size > 512 || sampling_rate < 1 || sampling_rate > 192000) {
    return nullptr;
  }
  // Fields not set below, such as the counters, loudness_accum, echo_state and the AGC and VAD
  // switches, rely on the allocation being zeroed.
  auto* st = static_cast<SpeexPostFilter*>(ApmCalloc(1, sizeof(SpeexPostFilter)));
  if (st == nullptr) return nullptr;
  const int N = frame_size;
  const int M = kBands;
  const size_t nm = static_cast<size_t>(N) + M;
  st->frame_size = frame_size;
  st->ps_size = N;
  st->sampling_rate = sampling_rate;
  st->nbands = M;
  st->denoise_enabled = 1;
  st->speech_prob_start = 0.35f;
  st->speech_prob_continue = 0.2f;
  st->echo_suppress = -90;
  st->echo_suppress_active = -90;
  st->agc_level = 8000.0f;
  st->loudness = 1e-15f;
  st->agc_gain = 1.0f;
  st->max_gain = 30.0f;
  const float frame_s = static_cast<float>(N) / static_cast<float>(sampling_rate);
  // 0.11513 is ln 10 / 20, so these are per-frame factors for a rise of 12 dB and a fall of 40 dB
  // per second. With 20 ms frames they come to about 1.028 and 0.912.
  st->max_increase_step = std::exp(0.11513f * 12.0f * frame_s);
  st->max_decrease_step = std::exp(-0.11513f * 40.0f * frame_s);
  st->prev_loudness = 1.0f;
  st->init_max = 1.0f;

  st->bank = BankCreate(M, N, sampling_rate);
  st->frame = Floats(2 * N);
  st->ft = Floats(2 * N);
  st->ps = Floats(nm);
  st->gain2 = Floats(nm);
  st->window = Floats(2 * N);
  st->noise = Floats(nm);
  st->old_ps = Floats(nm);
  st->gain = Floats(nm);
  st->prior = Floats(nm);
  st->post = Floats(nm);
  st->S = Floats(N);
  st->Smin = Floats(N);
  st->Stmp = Floats(N);
  st->update_prob = static_cast<int32_t*>(ApmCalloc(N, sizeof(int32_t)));
  st->zeta = Floats(nm);
  st->echo_noise = Floats(nm);
  st->residual_echo = Floats(nm);
  st->inbuf = Floats(N);
  st->outbuf = Floats(N);
  st->loudness_weight = Floats(N);
  st->fft_lookup = speex_fft_create(2 * N);
  if (st->bank == nullptr || st->frame == nullptr || st->ft == nullptr || st->ps == nullptr ||
      st->gain2 == nullptr || st->window == nullptr || st->noise == nullptr ||
      st->old_ps == nullptr || st->gain == nullptr || st->prior == nullptr ||
      st->post == nullptr || st->S == nullptr || st->Smin == nullptr || st->Stmp == nullptr ||
      st->update_prob == nullptr || st->zeta == nullptr || st->echo_noise == nullptr ||
      st->residual_echo == nullptr || st->inbuf == nullptr || st->outbuf == nullptr ||
      st->loudness_weight == nullptr || st->fft_lookup == nullptr) {
    // Works on a half-built record because allocations that failed are simply null pointers.
    speex_preprocess_destroy(st);
    return nullptr;
  }
  mdf_make_window(st->window, 2 * N);
  for (size_t i = 0; i < nm; ++i) {
    st->noise[i] = 1.0f;
    st->old_ps[i] = 1.0f;
    st->gain[i] = 1.0f;
    st->prior[i] = 1.0f;
    st->post[i] = 1.0f;
  }
  for (int i = 0; i < N; ++i) {
    const float ff = static_cast<float>(i) * 0.5f * static_cast<float>(sampling_rate) /
                     static_cast<float>(N);
    float w = 0.35f - 0.35f * ff / 16000.0f +
              0.73f * std::exp(-0.5f * (ff - 3800.0f) * (ff - 3800.0f) / 900000.0f);
    // The straight-line part turns negative above 16 kHz, reached at rates over 32 kHz. Without
    // the floor, squaring would make that negative weight positive and growing again.
    w = std::max(w, 0.01f);
    st->loudness_weight[i] = w * w;
  }
  return st;
}

// Releases what create allocated. The attached echo filter is only borrowed and stays with its
// owner.
void speex_preprocess_destroy(SpeexPostFilter* st) {
  if (st == nullptr) return;
  speex_fft_destroy(st->fft_lookup);
  BankDestroy(st->bank);
  float* arrays[] = {st->frame, st->ft,    st->ps,         st->gain2,  st->window, st->noise,
                     st->old_ps, st->gain, st->prior,      st->post,   st->S,      st->Smin,
                     st->Stmp,  st->zeta,  st->echo_noise, st->residual_echo,    st->inbuf,
                     st->outbuf, st->loudness_weight};
  for (float* a : arrays) ApmFree(a);
  ApmFree(st->update_prob);
  ApmFree(st);
}

int speex_preprocess_process(SpeexPostFilter* st, int16_t* x) {
  const int N = st->ps_size;
  const int M = st->nbands;
  const int NM = N + M;
  float* ps = st->ps;

  st->nb_adapt = std::min(st->nb_adapt + 1, 20000);
  st->min_count += 1;
  // Averaging weight for the noise: 1 on the first frame, 0.1 on the tenth, and 0.03 from frame 34
  // on. The start is quick and later changes are slow.
  const float beta = std::max(0.03f, 1.0f / static_cast<float>(st->nb_adapt));

  // Residual echo from the attached echo filter.
  if (st->echo_state != nullptr) {
    // x still holds the unfiltered input at this point, and noise is the estimate from the
    // previous frame. The mode decides whether the echo filter analyses them or just reports its
    // residual.
    switch (st->residual_mode) {
      case 0:
      case 3:
      case 5:
        speex_echo_residual_analysis(st->echo_state, st->residual_echo, x, st->noise);
        break;
      case 6:
        speex_echo_residual(st->echo_state, st->residual_echo);
        break;
      default:
        break;  // the last estimate stands
    }
    const float r0 = st->residual_echo[0];
    // Bin 0 serves as the sanity check for the whole estimate: a NaN, negative or huge value
    // discards all N bins. The negated test is what catches NaN.
    if (!(r0 >= 0.0f && r0 < static_cast<float>(N) * 1e9f)) {
      std::memset(st->residual_echo, 0, sizeof(float) * static_cast<size_t>(N));
    }
    for (int i = 0; i < N; ++i) {
      // Rises at once with the estimate but decays by at most 40 % per frame, so an echo tail is
      // not released abruptly. A NaN in the estimate loses the comparison and the decayed value is
      // kept.
      st->echo_noise[i] = std::max(0.6f * st->echo_noise[i], st->residual_echo[i]);
    }
    filterbank_to_bands(st->bank, st->echo_noise, st->echo_noise + N);
  } else {
    std::memset(st->echo_noise, 0, sizeof(float) * static_cast<size_t>(NM));
  }

  // Analysis: the previous frame and this one, windowed.
  for (int i = 0; i < N; ++i) {
    st->frame[i] = st->inbuf[i];
    st->frame[N + i] = x[i];
    st->inbuf[i] = x[i];
  }
  for (int i = 0; i < 2 * N; ++i) st->frame[i] *= st->window[i];
  speex_fft_forward(st->fft_lookup, st->frame, st->ft);
  // The transform is packed: element 0 is the DC term, elements 2k - 1 and 2k belong to bin k, and
  // the last element is the Nyquist term, which has no entry in ps.
  ps[0] = st->ft[0] * st->ft[0];
  for (int k = 1; k < N; ++k) ps[k] = st->ft[2 * k - 1] * st->ft[2 * k - 1] + st->ft[2 * k] * st->ft[2 * k];
  filterbank_to_bands(st->bank, ps, ps + N);

  // Speech presence per bin from a tracked minimum.
  for (int i = 1; i < N - 1; ++i) {
    st->S[i] = 0.8f * st->S[i] + 0.05f * ps[i - 1] + 0.1f * ps[i] + 0.05f * ps[i + 1];
  }
  st->S[0] = 0.8f * st->S[0] + 0.2f * ps[0];
  st->S[N - 1] = 0.8f * st->S[N - 1] + 0.2f * ps[N - 1];
  // Starting from zero marks every bin with energy as speech until the window has rolled over
  // twice, at frame 32. Until then the noise estimate can only fall.
  if (st->nb_adapt == 1) {
    for (int i = 0; i < N; ++i) st->Smin[i] = st->Stmp[i] = 0.0f;
  }
  int min_range;
  if (st->nb_adapt < 100) {
    min_range = 15;
  } else if (st->nb_adapt < 1000) {
    min_range = 50;
  } else if (st->nb_adapt < 10000) {
    min_range = 150;
  } else {
    min_range = 300;
  }
  // When a window ends, Smin restarts from the minimum gathered in Stmp, and Stmp begins anew.
  // Smin thus covers between one and two windows and can rise again after the background grows
  // louder.
  if (st->min_count > min_range) {
    st->min_count = 0;
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Stmp[i], st->S[i]);
      st->Stmp[i] = st->S[i];
    }
  } else {
    for (int i = 0; i < N; ++i) {
      st->Smin[i] = std::min(st->Smin[i], st->S[i]);
      st->Stmp[i] = std::min(st->Stmp[i], st->S[i]);
    }
  }
  // A bin counts as speech when its smoothed power exceeds 2.5 times the tracked minimum.
  for (int i = 0; i < N; ++i) st->update_prob[i] = 0.4f * st->S[i] > st->Smin[i] ? 1 : 0;

  // Background noise, where speech is unlikely.
  for (int i = 0; i < N; ++i) {
    // Power below the estimate is accepted even in a bin marked as speech, since the noise cannot
    // be above what was measured.
    if (st->update_prob[i] == 0 || ps[i] < st->noise[i]) {
      st->noise[i] = std::max(0.0f, (1.0f - beta) * st->noise[i] + beta * ps[i]);
    }
  }
  filterbank_to_bands(st->bank, st->noise, st->noise + N);

  // There is no earlier output on the first frame, so its own spectrum stands in for it.
  if (st->nb_adapt == 1) {
    for (int i = 0; i < NM; ++i) st->old_ps[i] = ps[i];
  }

  // A posteriori and a priori ratios against the residual echo.
  for (int i = 0; i < NM; ++i) {
    const float tot = st->echo_noise[i];
    st->post[i] = Cap100(ps[i] / tot - 1.0f);
    const float q = st->old_ps[i] / (st->old_ps[i] + tot);
    const float gamma = 0.1f + 0.89f * q * q;
    st->prior[i] =
        Cap100(gamma * std::max(0.0f, st->post[i]) + (1.0f - gamma) * st->old_ps[i] / tot);
  }

  st->zeta[0] = 0.7f * st->zeta[0] + 0.3f * st->prior[0];
  for (int i = 1; i < N - 1; ++i) {
    st->zeta[i] = 0.7f * st->zeta[i] + 0.15f * st->prior[i] + 0.075f * st->prior[i - 1] +
                  0.075f * st->prior[i + 1];
  }
  // The last bin and the bands are smoothed over time only, because the entry after bin N - 1 is a
  // band and not its neighbour in frequency.
  for (int i = N - 1; i < NM; ++i) st->zeta[i] = 0.7f * st->zeta[i] + 0.3f * st->prior[i];

  float Zframe = 0.0f;
  for (int i = N; i < NM; ++i) Zframe += st->zeta[i];
  Zframe /= static_cast<float>(M);
  // Maps the mean band ratio to a speech probability between 0.1 and 0.999: a mean of 0 gives 0.1
  // and 0.15 gives about 0.55.
  const float Pframe = 0.1f + 0.899f / (1.0f + 0.15f / Zframe);

  // Computes gains for the bands alone. Continuing the example, r is 0.663 and theta 3.315, so the
  // gain is about 0.69, and old_ps becomes roughly 2.1 as the cleaned power for the next frame.
  for (int i = N; i < NM; ++i) {
    const float r = st->prior[i] / (st->prior[i] + 1.0f);
    const float theta = r * (1.0f + st->post[i]);
    st->gain[i] = std::min(1.0f, r * HypergeomGain(theta));
    st->old_ps[i] = 0.2f * st->old_ps[i] + 0.8f * st->gain[i] * st->gain[i] * ps[i];
  }

  if (st->denoise_enabled) {
    // Squaring deepens the suppression: 0.69 becomes about 0.48. The bins are then interpolated
    // from the band half of the same array.
    for (int i = N; i < NM; ++i) st->gain2[i] = st->gain[i] * st->gain[i];
    filterbank_to_bins(st->bank, st->gain2 + N, st->gain2);
  } else {
    for (int i = 0; i < NM; ++i) st->gain2[i] = 1.0f;
  }

  float* ft = st->ft;
  ft[0] *= st->gain2[0];
  for (int i = 1; i < N; ++i) {
    ft[2 * i - 1] *= st->gain2[i];
    ft[2 * i] *= st->gain2[i];
  }
  // The Nyquist term has no gain of its own and borrows that of the highest bin.
  ft[2 * N - 1] *= st->gain2[N - 1];

  if (st->agc_enabled) {
    float loudness = 1.0f;
    for (int i = 2; i < N; ++i) loudness += 2.0f * N * ps[i] * st->loudness_weight[i];
    loudness = std::sqrt(loudness);
    // Loudness is learned only when speech is likely, and faster the surer it is. loudness_accum
    // sums the same weights, so dividing by it below corrects for the start from almost nothing.
    if (Pframe > 0.3f) {
      const float rate = 0.03f * Pframe * Pframe;
      st->loudness = (1.0f - rate) * st->loudness + rate * std::pow(0.001f * loudness, 5.0f);
      st->loudness_accum = (1.0f - rate) * st->loudness_accum + rate;
      // Raises the start-up ceiling by up to 10 % per frame, so early gains cannot jump before the
      // loudness has settled.
      if (st->init_max < st->max_gain && st->nb_adapt > 20) {
        st->init_max *= 1.0f + 0.1f * Pframe * Pframe;
      }
    }
    // The power of -0.2 undoes the fifth power of the average, so a steady loudness L leads to
    // agc_level / L: level 8000 and loudness 4000 ask for a gain of 2.
    float target = 0.001f * st->agc_level *
                   std::pow(st->loudness / (0.0001f + st->loudness_accum), -0.2f);
    // The gain may drop at any time but rises only on likely speech after 20 frames, so pauses are
    // not pumped up.
    if ((Pframe > 0.5f && st->nb_adapt > 20) || target < st->agc_gain) {
      if (target > st->max_increase_step * st->agc_gain) {
        target = st->max_increase_step * st->agc_gain;
      }
      // The limit on falling is waived when loudness jumps tenfold or more, letting the gain drop
      // at once on a sudden loud sound.
      if (target < st->max_decrease_step * st->agc_gain && loudness < 10.0f * st->prev_loudness) {
        target = st->max_decrease_step * st->agc_gain;
      }
      target = std::min(target, st->max_gain);
      target = std::min(target, st->init_max);
      st->agc_gain = target;
    }
    for (int i = 0; i < 2 * N; ++i) ft[i] *= st->agc_gain;
    st->prev_loudness = loudness;
  }

  speex_fft_inverse(st->fft_lookup, ft, st->frame);
  if (st->agc_enabled) {
    float max_sample = 0.0f;
    for (int i = 0; i < 2 * N; ++i) max_sample = std::max(max_sample, std::fabs(st->frame[i]));
    // Scales the whole block by one factor so that peaks keep their shape: a peak of 56000 halves
    // everything.
    if (max_sample > 28000.0f) {
      const float damp = 28000.0f / max_sample;
      for (int i = 0; i < 2 * N; ++i) st->frame[i] *= damp;
    }
  }

  for (int i = 0; i < 2 * N; ++i) st->frame[i] *= st->window[i];
  // Adds the tail kept from the last block to the first half of this one; the second half is kept
  // for the next call.
  for (int i = 0; i < st->frame_size; ++i) {
    float v = st->outbuf[i] + st->frame[i];
    // NaN would pass through clamp, and its conversion to int16 is undefined, so it becomes
    // silence.
    if (!(v == v)) v = 0.0f;
    v = std::clamp(v, -32767.0f, 32767.0f);
    x[i] = static_cast<int16_t>(v);  // truncates toward zero
  }
  for (int i = 0; i < N; ++i) st->outbuf[i] = st->frame[st->frame_size + i];

  st->speech_prob = Pframe;
  if (st->vad_enabled) {
    // Two thresholds give hysteresis. With the defaults 0.35 and 0.2, the probabilities 0.3, 0.4,
    // 0.25, 0.15 return 0, 1, 1, 0.
    if (Pframe > st->speech_prob_start || (st->was_speech && Pframe > st->speech_prob_continue)) {
      st->was_speech = 1;
      return 1;
    }
    st->was_speech = 0;
    return 0;
  }
  return 1;
}

int speex_preprocess_ctl(SpeexPostFilter* st, int request, void* ptr) {
  auto* i32 = static_cast<int32_t*>(ptr);
  const float frame_s = static_cast<float>(st->frame_size) / static_cast<float>(st->sampling_rate);
  switch (request) {
    case SPEEX_PREPROCESS_SET_DENOISE:
      st->denoise_enabled = *i32;
      return 0;
    case SPEEX_PREPROCESS_GET_DENOISE:
      *i32 = st->denoise_enabled;
      return 0;
    case SPEEX_PREPROCESS_SET_AGC:
      st->agc_enabled = *i32;
      return 0;
    case SPEEX_PREPROCESS_GET_AGC:
      *i32 = st->agc_enabled;
      return 0;
    case SPEEX_PREPROCESS_SET_VAD:
      std::fprintf(stderr, "warning: %s\n",
                   "The VAD has been replaced by a hack pending a complete rewrite");
      st->vad_enabled = *i32;
      return 0;
    case SPEEX_PREPROCESS_GET_VAD:
      *i32 = st->vad_enabled;
      return 0;
    case SPEEX_PREPROCESS_SET_AGC_LEVEL:
      st->agc_level = std::clamp(*static_cast<float*>(ptr), 1.0f, 32768.0f);
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_LEVEL:
      *static_cast<float*>(ptr) = st->agc_level;
      return 0;
    case SPEEX_PREPROCESS_SET_DEREVERB:
      st->dereverb_enabled = *i32;
      return 0;
    case SPEEX_PREPROCESS_GET_DEREVERB:
      *i32 = st->dereverb_enabled;
      return 0;
    case SPEEX_PREPROCESS_SET_DEREVERB_LEVEL:
    case SPEEX_PREPROCESS_GET_DEREVERB_LEVEL:
    case SPEEX_PREPROCESS_SET_DEREVERB_DECAY:
    case SPEEX_PREPROCESS_GET_DEREVERB_DECAY:
      return 0;
    // The clamped percentage is also written back, so a caller that passes 150 finds 100 in its
    // own variable.
    case SPEEX_PREPROCESS_SET_PROB_START:
      *i32 = std::clamp(*i32, 0, 100);
      st->speech_prob_start = static_cast<float>(*i32) / 100.0f;
      return 0;
    case SPEEX_PREPROCESS_GET_PROB_START:
      *i32 = static_cast<int32_t>(st->speech_prob_start * 100.0f);
      return 0;
    case SPEEX_PREPROCESS_SET_PROB_CONTINUE:
      *i32 = std::clamp(*i32, 0, 100);
      st->speech_prob_continue = static_cast<float>(*i32) / 100.0f;
      return 0;
    case SPEEX_PREPROCESS_GET_PROB_CONTINUE:
      *i32 = static_cast<int32_t>(st->speech_prob_continue * 100.0f);
      return 0;
    // Either sign is accepted and the stored value is never positive: 15 and -15 both read back as
    // -15.
    case SPEEX_PREPROCESS_SET_NOISE_SUPPRESS:
      st->noise_suppress = -std::abs(*i32);
      return 0;
    case SPEEX_PREPROCESS_GET_NOISE_SUPPRESS:
      *i32 = st->noise_suppress;
      return 0;
    case SPEEX_PREPROCESS_SET_ECHO_SUPPRESS:
      st->echo_suppress = -std::abs(*i32);
      return 0;
    case SPEEX_PREPROCESS_GET_ECHO_SUPPRESS:
      *i32 = st->echo_suppress;
      return 0;
    case SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE:
      st->echo_suppress_active = -std::abs(*i32);
      return 0;
    case SPEEX_PREPROCESS_GET_ECHO_SUPPRESS_ACTIVE:
      *i32 = st->echo_suppress_active;
      return 0;
    // Here ptr is the echo filter itself, not a pointer to a value. Null detaches it; otherwise it
    // must stay alive while process is being called.
    case SPEEX_PREPROCESS_SET_ECHO_STATE:
      st->echo_state = static_cast<SpeexEchoFilter*>(ptr);
      return 0;
    case SPEEX_PREPROCESS_GET_ECHO_STATE:
      *static_cast<SpeexEchoFilter**>(ptr) = st->echo_state;
      return 0;
    case SPEEX_PREPROCESS_SET_AGC_INCREMENT:
      st->max_increase_step = std::exp(0.11513f * static_cast<float>(*i32) * frame_s);
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_INCREMENT:
      *i32 = static_cast<int32_t>(
          std::floor(0.5f + 8.6858f * std::log(st->max_increase_step) / frame_s));
      return 0;
    // The sign is used as given, so a fall needs a negative number: -40 reproduces the initial
    // setting, and the getter reports it as negative too.
    case SPEEX_PREPROCESS_SET_AGC_DECREMENT:
      st->max_decrease_step = std::exp(0.11513f * static_cast<float>(*i32) * frame_s);
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_DECREMENT:
      *i32 = static_cast<int32_t>(
          std::floor(0.5f + 8.6858f * std::log(st->max_decrease_step) / frame_s));
      return 0;
    case SPEEX_PREPROCESS_SET_AGC_MAX_GAIN:
      st->max_gain = std::exp(0.11513f * static_cast<float>(*i32));
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_MAX_GAIN:
      *i32 = Db8(st->max_gain);
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_LOUDNESS:
      *i32 = static_cast<int32_t>(std::pow(st->loudness, 0.2f));
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_GAIN:
      *i32 = Db8(st->agc_gain);
      return 0;
    case SPEEX_PREPROCESS_GET_PSD_SIZE:
    case SPEEX_PREPROCESS_GET_NOISE_PSD_SIZE:
      *i32 = st->ps_size;
      return 0;
    // Fills ps_size entries with the bins only, not the bands; ask for the size first to provide
    // enough room.
    case SPEEX_PREPROCESS_GET_PSD:
      for (int i = 0; i < st->ps_size; ++i) i32[i] = ToInt(st->ps[i]);
      return 0;
    case SPEEX_PREPROCESS_GET_NOISE_PSD:
      for (int i = 0; i < st->ps_size; ++i) i32[i] = ToInt(st->noise[i]);
      return 0;
    case SPEEX_PREPROCESS_GET_PROB:
      *i32 = static_cast<int32_t>(st->speech_prob * 100.0f);
      return 0;
    // Sets the same field as SET_AGC_LEVEL, but from an integer.
    case SPEEX_PREPROCESS_SET_AGC_TARGET:
      st->agc_level = static_cast<float>(std::clamp(*i32, 1, 32768));
      return 0;
    case SPEEX_PREPROCESS_GET_AGC_TARGET:
      *i32 = static_cast<int32_t>(st->agc_level);
      return 0;
    // Hands out the internal array, which the next process call rewrites and destroy frees.
    case SPEEX_PREPROCESS_GET_GAIN:
      *static_cast<float**>(ptr) = st->gain2;
      return 0;
    case SPEEX_PREPROCESS_SET_RESIDUAL_MODE:
      st->residual_mode = *i32;
      return 0;
    default:
      Warn("Unknown speex_preprocess_ctl request: ", request);
      return -1;
  }
}
