/*
 * Removes echo with a block adaptive filter in the frequency domain: far-end spectra times the
 * weights give an echo estimate, which is subtracted from the microphone signal.
 * speex_echo_process runs once per frame; it first updates the weights from the previous frame's
 * error and step sizes, then filters, writes the output and derives the next step sizes. It leaves
 * signal histories and leak statistics in the shared state, which speex_echo_residual and the
 * analysis in echo_residual.cc turn into a residual echo spectrum, so they must run after it.
 */
#include "apm/aec/mdf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "apm/aec/mdf_internal.h"
#include "apm/aec/mdf_kernels.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"

// Lines of this file carry the source name "mdf".
#define MDF_LOG(...)                                                                \
  do {                                                                              \
    char mdf_prefix_[64];                                                           \
    std::snprintf(mdf_prefix_, sizeof(mdf_prefix_), "[CorvanApm]: (%s: %d) ", "mdf", \
                  __LINE__);                                                        \
    apm_log(mdf_prefix_, __VA_ARGS__);                                              \
  } while (0)

namespace {

using corvan_apm::ApmCalloc;
using corvan_apm::ApmFree;

float* Floats(size_t n) { return static_cast<float*>(ApmCalloc(n, sizeof(float))); }

// Sum of a[i] b[i], accumulated in pairs of samples.
float InnerProd(const float* a, const float* b, int n) {
  float sum = 0.0f;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    // The grouping is part of the result: adding the products one by one would round differently.
    const float part = a[i] * b[i] + a[i + 1] * b[i + 1];
    sum += part;
  }
  if (i < n) sum += a[i] * b[i];
  return sum;
}

// Adds the power of every bin of the packed spectrum S to ps (N/2 + 1 bins).
void PowerSpectrumAccum(const float* S, float* ps, int N) {
  // Adds to ps, so the caller clears it first; this lets one array collect several channels. With
  // N = 8 the loop fills bins 1 to 3 and S[7] goes to bin 4.
  ps[0] += S[0] * S[0];
  for (int j = 1, k = 1; j < N - 1; j += 2, ++k) ps[k] += S[j] * S[j] + S[j + 1] * S[j + 1];
  ps[N / 2] += S[N - 1] * S[N - 1];
}

// Rounds half up to 16 bits; a value that is not a number counts as 0.
int16_t RoundToShort(float t) {
  if (!(t == t)) return 0;
  // Limits are tested before the conversion, which would be undefined out of range. Halves go up:
  // 2.5 becomes 3 and -2.5 becomes -2.
  if (t < -32767.5f) return -32768;
  if (t > 32766.5f) return 32767;
  return static_cast<int16_t>(std::floor(t + 0.5f));
}

// A history holds two frames, oldest first. The values must not overlap the history, since they
// are copied with memcpy.
void ShiftAppend(float* history, int fs, const float* values) {
  std::memmove(history, history + fs, sizeof(float) * static_cast<size_t>(fs));
  std::memcpy(history + fs, values, sizeof(float) * static_cast<size_t>(fs));
}

// Clears the coherences and the spectra behind them only; the detectors, counters and noise floor
// keep their state.
void ClearResidualSpectra(EchoResidualState* ra) {
  ra->c1 = 0.0f;
  ra->c2 = 0.0f;
  std::memset(ra->s_nr, 0, sizeof(ra->s_nr));
  std::memset(ra->s_or, 0, sizeof(ra->s_or));
  std::memset(ra->s_rr, 0, sizeof(ra->s_rr));
  std::memset(ra->s_nn, 0, sizeof(ra->s_nn));
  std::memset(ra->s_oo, 0, sizeof(ra->s_oo));
  std::memset(ra->s_or2, 0, sizeof(ra->s_or2));
  std::memset(ra->s_rr2, 0, sizeof(ra->s_rr2));
  std::memset(ra->s_oo2, 0, sizeof(ra->s_oo2));
}

void SetRate(SpeexEchoFilter* st, int rate) {
  st->sampling_rate = rate;
  // All three rates scale with the frame duration, so smoothing times stay about the same in
  // seconds. 256 samples at 16000 Hz give 0.016, 0.032 and 0.008. The rate must not be zero.
  st->spec_average = static_cast<float>(st->frame_size) / static_cast<float>(rate);
  st->beta0 = 2.0f * static_cast<float>(st->frame_size) / static_cast<float>(rate);
  st->beta_max = 0.5f * static_cast<float>(st->frame_size) / static_cast<float>(rate);
}

void FreeArrays(SpeexEchoFilter* st) {
  // Has to name each array that speex_echo_create allocates, or it leaks. It also runs after a
  // failed create, when some entries are still null.
  float** arrays[] = {&st->low_out_psd, &st->low_clean_psd, &st->clean_psd, &st->out_psd,
                      &st->near_history, &st->e, &st->echo_history, &st->echo_deemph_history,
                      &st->abs_ref_history, &st->out_history, &st->x, &st->X, &st->input, &st->y,
                      &st->Y, &st->E, &st->PHI, &st->W, &st->power, &st->power_1, &st->wtmp,
                      &st->Rf, &st->Yf, &st->Xf, &st->Eh, &st->Yh, &st->window, &st->prop,
                      &st->memX, &st->memD, &st->memE, &st->scratch};
  for (float** a : arrays) {
    ApmFree(*a);
    *a = nullptr;
  }
}

// A power of two shares no bit with the number below it: 256 & 255 is 0, while 160 & 159 is 128.
bool ValidFrameSize(int fs) { return fs >= 2 && fs <= kMdfMaxFrame && (fs & (fs - 1)) == 0; }

}  // namespace

// The squares of two points half a window apart add up to 1, because the third quarter is the
// inverse of the first and the fourth the inverse of the second.
void mdf_make_window(float* window, int n) {
  for (int i = 0; i < n; ++i) {
    // Position in quarters of the window, 0 to 4. Each quarter is folded back to 0..1, and the
    // middle two are flagged to use 1 - t.
    float x = 4.0f * static_cast<float>(i) / static_cast<float>(n);
    bool inverse = false;
    if (x < 1.0f) {
    } else if (x < 2.0f) {
      x = 2.0f - x;
      inverse = true;
    } else if (x < 3.0f) {
      x = x - 2.0f;
      inverse = true;
    } else {
      x = 4.0f - x;
    }
    // With this factor t is one half at x = 1, so rising curve and inverse meet there without a
    // step, at a window value of about 0.707.
    x = 1.271903f * x;
    const float c = 0.5f - 0.5f * std::cos(static_cast<float>(M_PI / 2.0) * x);
    float t = c * c;
    if (inverse) t = 1.0f - t;
    window[i] = std::sqrt(t);
  }
}

// Returns null for bad arguments or when an allocation fails; otherwise the caller owns the state
// and ends it with speex_echo_destroy.
SpeexEchoFilter* speex_echo_create(int frame_size, int filter_length, int mics, int speakers) {
  if (!ValidFrameSize(frame_size) || filter_length < 1 || mics < 1 || speakers < 1 ||
      mics > 8 || speakers > 8) {
    return nullptr;
  }
  auto* st = static_cast<SpeexEchoFilter*>(ApmCalloc(1, sizeof(SpeexEchoFilter)));
  if (st == nullptr) return nullptr;
  const int fs = frame_size;
  const int N = 2 * fs;
  // Rounds up to whole blocks: 1000 taps with frames of 256 need 4.
  const int M = (fs + filter_length - 1) / fs;
  const int C = mics;
  const int K = speakers;
  const int bins = fs + 1;
  st->frame_size = fs;
  st->window_size = N;
  st->M = M;
  // Kept apart from M because it fixes the array layout: M may be lowered later, but the strides
  // of X and W stay those of creation.
  st->M_created = M;
  st->C = C;
  st->K = K;
  SetRate(st, 16000);

  const size_t cn = static_cast<size_t>(C) * N;
  st->low_out_psd = Floats(cn);
  st->low_clean_psd = Floats(cn);
  st->clean_psd = Floats(cn);
  st->out_psd = Floats(cn);
  st->near_history = Floats(cn);
  st->e = Floats(cn);
  st->echo_history = Floats(N);
  st->echo_deemph_history = Floats(N);
  st->abs_ref_history = Floats(cn);
  st->out_history = Floats(N);
  st->x = Floats(static_cast<size_t>(K) * N);
  // One block more than the filter has, because the weight update pairs the previous frame's error
  // with spectra that are one block older.
  st->X = Floats(static_cast<size_t>(K) * (M + 1) * N);
  st->input = Floats(static_cast<size_t>(C) * fs);
  st->y = Floats(cn);
  st->Y = Floats(cn);
  st->E = Floats(cn);
  st->PHI = Floats(N);
  // Ordered by microphone, then speaker, then block, each block being a packed spectrum of N
  // values.
  st->W = Floats(static_cast<size_t>(C) * K * M * N);
  st->power = Floats(bins);
  st->power_1 = Floats(bins);
  st->wtmp = Floats(N);
  st->Rf = Floats(bins);
  st->Yf = Floats(bins);
  st->Xf = Floats(bins);
  st->Eh = Floats(bins);
  st->Yh = Floats(bins);
  st->window = Floats(N);
  st->prop = Floats(M);
  st->memX = Floats(K);
  st->memD = Floats(C);
  st->memE = Floats(C);
  st->scratch = Floats(N);
  st->fft_table = speex_fft_create(N);
  // All allocations are checked together, and one failure releases whatever was obtained.
  if (st->low_out_psd == nullptr || st->low_clean_psd == nullptr || st->clean_psd == nullptr ||
      st->out_psd == nullptr || st->near_history == nullptr || st->e == nullptr ||
      st->echo_history == nullptr || st->echo_deemph_history == nullptr ||
      st->abs_ref_history == nullptr || st->out_history == nullptr || st->x == nullptr ||
      st->X == nullptr || st->input == nullptr || st->y == nullptr || st->Y == nullptr ||
      st->E == nullptr || st->PHI == nullptr || st->W == nullptr || st->power == nullptr ||
      st->power_1 == nullptr || st->wtmp == nullptr || st->Rf == nullptr || st->Yf == nullptr ||
      st->Xf == nullptr || st->Eh == nullptr || st->Yh == nullptr || st->window == nullptr ||
      st->prop == nullptr || st->memX == nullptr || st->memD == nullptr ||
      st->memE == nullptr || st->scratch == nullptr || st->fft_table == nullptr) {
    speex_echo_destroy(st);
    return nullptr;
  }

  mdf_make_window(st->window, N);
  for (int i = 0; i < bins; ++i) st->power_1[i] = 1.0f;
  for (int i = 0; i < M; ++i) st->prop[i] = 0.9f;
  st->preemph = 0.9f;
  st->Pey = 1.0f;
  st->Pyy = 1.0f;
  real_fft_init(&st->fft, N);

  EchoResidualState* ra = &st->ra;
  // Number of loud frames the residual analysis may count before it raises its loud flag.
  ra->loud_countdown = 150;
  // Marks that no frame has been processed yet.
  st->block_index = -1;
  ra->envelope.channels = 1;
  ra->envelope.rate = 16000;
  ra->envelope.release_ms = 100.0f;
  envelope_reset(&ra->envelope);
  envelope_cfg(&ra->envelope);
  ra->level_vad.channel_mode = 1;
  ra->level_vad.noise.rate = 16000;
  levelvad_cfg(&ra->level_vad);
  levelvad_init(&ra->level_vad);

  if (mdf_install_kernels() == 1) MDF_LOG("[MDF] use sse2 \n");
  return st;
}

void speex_echo_destroy(SpeexEchoFilter* st) {
  if (st == nullptr) return;
  speex_fft_destroy(st->fft_table);
  FreeArrays(st);
  ApmFree(st);
}

// Forgets what the filter has learned but keeps the raw signal histories, the sampling rate, the
// block count and the reset count.
void speex_echo_reset(SpeexEchoFilter* st) {
  const int N = st->window_size;
  // Clears by the blocks of creation, so that blocks outside a lowered M do not keep old weights
  // or spectra.
  const int M = st->M_created;
  const int C = st->C;
  const int K = st->K;
  const int bins = st->frame_size + 1;
  st->cancel_count = 0;
  st->screwed_up = 0;
  st->adapted = 0;
  st->sum_adapt = 0.0f;
  // The largest value the leak can take, so echo is assumed to leak fully until new statistics
  // arrive.
  st->leak_estimate = 1.0f;
  std::memset(st->W, 0, sizeof(float) * static_cast<size_t>(C) * K * M * N);
  std::memset(st->X, 0, sizeof(float) * static_cast<size_t>(K) * (M + 1) * N);
  std::memset(st->x, 0, sizeof(float) * static_cast<size_t>(K) * N);
  std::memset(st->E, 0, sizeof(float) * static_cast<size_t>(C) * N);
  std::memset(st->power, 0, sizeof(float) * bins);
  std::memset(st->Eh, 0, sizeof(float) * bins);
  std::memset(st->Yh, 0, sizeof(float) * bins);
  std::memset(st->memX, 0, sizeof(float) * K);
  std::memset(st->memD, 0, sizeof(float) * C);
  std::memset(st->memE, 0, sizeof(float) * C);
  st->echo_deemph_mem = 0.0f;
  for (int i = 0; i < bins; ++i) st->power_1[i] = 1.0f;
  st->Pey = 1.0f;
  st->Pyy = 1.0f;
  ClearResidualSpectra(&st->ra);
}

// near and far are interleaved with C and K channels of frame_size samples each, and out has the
// layout of near.
void speex_echo_process(SpeexEchoFilter* st, const int16_t* near, const int16_t* far, int16_t* out,
                        int32_t* block_index) {
  const MdfKernels& k = mdf_kernels();
  const int fs = st->frame_size;
  const int N = st->window_size;
  const int M = st->M;
  const int Mc = st->M_created;
  const int C = st->C;
  const int K = st->K;
  const int bins = fs + 1;
  const size_t block_bytes = sizeof(float) * static_cast<size_t>(N);
  float* const wtmp = st->wtmp;  // frame-sized scratch

  // Histories of the raw signals.
  for (int i = 0; i < fs; ++i) wtmp[i] = near[i * C];
  ShiftAppend(st->near_history, fs, wtmp);
  // The far history keeps the first speaker only, while each microphone has its own near history.
  for (int i = 0; i < fs; ++i) wtmp[i] = far[i * K];
  ShiftAppend(st->far_history, fs, wtmp);
  for (int chan = 1; chan < C; ++chan) {
    float* h = st->near_history + chan * N;
    for (int i = 0; i < fs; ++i) wtmp[i] = near[i * C + chan];
    ShiftAppend(h, fs, wtmp);
  }
  // Also selects which weight block is constrained in this frame.
  st->cancel_count += 1;

  // Pre-emphasis of both ends.
  for (int chan = 0; chan < C; ++chan) {
    float* in = st->input + chan * fs;
    for (int i = 0; i < fs; ++i) {
      const float d = near[i * C + chan];
      // The last sample carries over in memD, so there is no jump between frames. A constant input
      // of 1000 settles at 100.
      in[i] = d - st->preemph * st->memD[chan];
      st->memD[chan] = d;
    }
  }
  for (int spk = 0; spk < K; ++spk) {
    float* x = st->x + spk * N;
    // x keeps the previous frame in front of the new one, as overlap-save filtering needs.
    std::memmove(x, x + fs, sizeof(float) * static_cast<size_t>(fs));
    for (int i = 0; i < fs; ++i) {
      const float f = far[i * K + spk];
      x[fs + i] = f - st->preemph * st->memX[spk];
      st->memX[spk] = f;
    }
    // Far spectra move one block older; block 0 is this frame's.
    float* X = st->X + static_cast<size_t>(spk) * (Mc + 1) * N;
    // Source and destination overlap, hence memmove. The stride uses Mc + 1 even when fewer blocks
    // are active.
    std::memmove(X + N, X, block_bytes * static_cast<size_t>(M));
    real_fft_forward(&st->fft, x, X);
  }

  // Proportional step, gradient and constraint, every frame.
  *block_index = k.prop_step(st->W, N, M, C * K, Mc, st->prop);
  for (int chan = 0; chan < C; ++chan) {
    for (int spk = 0; spk < K; ++spk) {
      const float* X = st->X + static_cast<size_t>(spk) * (Mc + 1) * N;
      float* W = st->W + static_cast<size_t>(chan * K + spk) * Mc * N;
      for (int j = M - 1; j >= 0; --j) {
        // E still holds the error of the previous frame. The far spectra have moved on by one
        // block since then, so block j has to be paired with X block j + 1.
        k.weighted_conj_mul(st->power_1, st->prop[j], X + (j + 1) * N, st->E + chan * N, st->PHI,
                            N);
        float* w = W + j * N;
        for (int i = 0; i < N; ++i) w[i] += st->PHI[i];
      }
      for (int j = 0; j < M; ++j) {
        // Block 0 is constrained on every frame and the others in turn, which saves transforms.
        // With M = 5 and a count of 6, 6 % 4 = 2 selects block 3. The test M > 1 avoids a
        // remainder by zero.
        const bool constrain = j == 0 || (M > 1 && j - 1 == st->cancel_count % (M - 1));
        if (!constrain) continue;
        float* w = W + j * N;
        real_fft_inverse(&st->fft, w, wtmp);
        // Each block may have only frame_size taps in time. Without clearing the second half, the
        // product of spectra would wrap around and put false echo into the estimate.
        for (int i = fs; i < N; ++i) wtmp[i] = 0.0f;
        real_fft_forward(&st->fft, wtmp, w);
      }
    }
  }

  // PowerSpectrumAccum adds to these, so last frame's sums must go first.
  std::memset(st->Rf, 0, sizeof(float) * bins);
  std::memset(st->Yf, 0, sizeof(float) * bins);
  std::memset(st->Xf, 0, sizeof(float) * bins);

  // Echo estimate and error.
  float See = 0.0f;
  for (int chan = 0; chan < C; ++chan) {
    float* Y = st->Y + chan * N;
    float* y = st->y + chan * N;
    for (int spk = 0; spk < K; ++spk) {
      const float* X = st->X + static_cast<size_t>(spk) * (Mc + 1) * N;
      const float* W = st->W + static_cast<size_t>(chan * K + spk) * Mc * N;
      if (spk == 0) {
        k.spectral_mul_accum(X, W, Y, N, M);
      } else {
        // PHI is free again once the weights are updated, and carries the further speakers until
        // they are added to Y.
        k.spectral_mul_accum(X, W, st->PHI, N, M);
        for (int i = 0; i < N; ++i) Y[i] += st->PHI[i];
      }
    }
    real_fft_inverse(&st->fft, Y, y);
    float* e = st->e + chan * N;
    const float* in = st->input + chan * fs;
    for (int i = 0; i < fs; ++i) {
      // One bad frame adds 50 to the counter, so the third in a row starts this limit.
      if (st->screwed_up >= 101) y[fs + i] = std::clamp(y[fs + i], -32767.0f, 32767.0f);
      if (chan == 0) {
        // Undoes the pre-emphasis, so this history is comparable with the raw microphone signal,
        // while echo_history keeps the pre-emphasised form.
        st->echo_deemph_mem = st->preemph * st->echo_deemph_mem + y[fs + i];
        wtmp[i] = RoundToShort(st->echo_deemph_mem);
      }
      // Only the second half of y is a valid linear convolution. The error is put in the first
      // half of e for now and moved below.
      e[i] = in[i] - y[fs + i];
    }
    if (chan == 0) {
      ShiftAppend(st->echo_deemph_history, fs, wtmp);
      ShiftAppend(st->echo_history, fs, y + fs);
    }
    See += InnerProd(e, e, fs);
  }

  // Output with de-emphasis.
  for (int chan = 0; chan < C; ++chan) {
    const float* e = st->e + chan * N;
    for (int i = 0; i < fs; ++i) {
      // The memory keeps the unrounded value, so rounding and clipping of the output do not feed
      // back into the filter.
      const float t = e[i] + st->preemph * st->memE[chan];
      out[i * C + chan] = RoundToShort(t);
      st->memE[chan] = t;
      if (chan == 0) wtmp[i] = out[i * C];
    }
  }
  ShiftAppend(st->out_history, fs, wtmp);

  // Error and echo spectra.
  float Sey = 0.0f;
  float Syy = 0.0f;
  float Sdd = 0.0f;
  for (int chan = 0; chan < C; ++chan) {
    float* e = st->e + chan * N;
    float* y = st->y + chan * N;
    for (int i = 0; i < fs; ++i) {
      // Moves the error behind a frame of zeros, the shape the overlap-save gradient needs. The
      // sums below read the second half and therefore depend on this step.
      e[fs + i] = e[i];
      e[i] = 0.0f;
    }
    Sey += InnerProd(e + fs, y + fs, fs);
    Syy += InnerProd(y + fs, y + fs, fs);
    Sdd += InnerProd(st->input + chan * fs, st->input + chan * fs, fs);
    // This spectrum is used twice: for the statistics of this frame and for the weight update of
    // the next.
    real_fft_forward(&st->fft, e, st->E + chan * N);
    for (int i = 0; i < fs; ++i) y[i] = 0.0f;
    real_fft_forward(&st->fft, y, st->Y + chan * N);
    PowerSpectrumAccum(st->E + chan * N, st->Rf, N);
    PowerSpectrumAccum(st->Y + chan * N, st->Yf, N);
  }

  // Divergence.
  const float limit = static_cast<float>(N) * 1e9f;
  // The negated comparisons also catch values that are not a number. Such a frame is muted and
  // adds 50 to the counter, so 40 in a row lead to a reset.
  if (!(Syy >= 0.0f) || !(See >= 0.0f) || See >= limit || Syy >= limit) {
    st->screwed_up += 50;
    for (int i = 0; i < fs * C; ++i) out[i] = 0;
  } else if (See > Sdd + static_cast<float>(N) * 10000.0f) {
    // The error is clearly stronger than the input, so the filter adds energy. This counts by 1,
    // and one good frame clears the counter.
    st->screwed_up += 1;
  } else {
    st->screwed_up = 0;
  }
  // Raised only for the frame in which a reset happens; reset_count keeps the total.
  st->reset_flag = 0;
  if (st->screwed_up >= 2000) {
    MDF_LOG(
        "[audio] The echo canceller started acting funny and got slapped (reset). It swears it "
        "will behave now. index %d\n",
        st->block_index);
    speex_echo_reset(st);
    st->reset_flag = 1;
    st->reset_count += 1;
    // Leaves early because the sums below belong to the state just discarded; step sizes restart
    // from the values set by the reset.
    return;
  }

  // A floor on the error energy keeps the divisions below bounded in near silence.
  See = std::max(See, static_cast<float>(N) * 100.0f);
  float Sxx = 0.0f;
  for (int spk = 0; spk < K; ++spk) {
    const float* x = st->x + spk * N;
    Sxx += InnerProd(x + fs, x + fs, fs);
    PowerSpectrumAccum(st->X + static_cast<size_t>(spk) * (Mc + 1) * N, st->Xf, N);
  }

  // Longer filters average the far power over more frames: with M = 5 the weight of the new value
  // is 0.07.
  const float ss = static_cast<float>(0.35 / M);
  const float ss_1 = 1.0f - ss;
  for (int j = 0; j < bins; ++j) st->power[j] = ss_1 * st->power[j] + 1.0f + ss * st->Xf[j];

  // Leak estimate from the correlation of the error and echo power changes.
  float Pey = 1.0f;
  float Pyy = 1.0f;
  for (int j = fs; j >= 0; --j) {
    // Works on changes against the running averages, so steady noise in the error does not look
    // like leaked echo. The averages are updated only after they have been used.
    const float a = st->Rf[j] - st->Eh[j];
    const float b = st->Yf[j] - st->Yh[j];
    Pey += a * b;
    Pyy += b * b;
    st->Eh[j] = st->spec_average * st->Rf[j] + (1.0f - st->spec_average) * st->Eh[j];
    st->Yh[j] = st->spec_average * st->Yf[j] + (1.0f - st->spec_average) * st->Yh[j];
  }
  // After this, Pey / Pyy equals the sum of a * b over the sum of b * b, the slope with which the
  // error follows the echo estimate.
  Pyy = std::sqrt(Pyy);
  Pey = Pey / Pyy;
  // Learns faster the stronger the echo is against the error, but never above beta_max. With 0.032
  // and 0.008, equal energies give 0.008 and a tenth of the echo gives 0.0032.
  const float alpha = std::min(st->beta0 * Syy, st->beta_max * See) / See;
  st->Pey = alpha * Pey + (1.0f - alpha) * st->Pey;
  st->Pyy = std::max(1.0f, alpha * Pyy + (1.0f - alpha) * st->Pyy);
  // Pyy is updated first and is at least 1, so the leak estimate always lies between 0.005 and 1.
  st->Pey = std::clamp(st->Pey, 0.005f * st->Pyy, st->Pyy);
  st->leak_estimate = st->Pey / st->Pyy;

  // Residual-to-error ratio.
  double rer = (0.0001 * Sxx + 3.0 * st->leak_estimate * Syy) / See;
  // The squared correlation of error and echo is a lower bound: if the error still resembles the
  // echo, at least that share of it is residual.
  rer = std::max(rer, static_cast<double>(Sey) * Sey / (1.0 + static_cast<double>(See) * Syy));
  const float RER = static_cast<float>(rer);

  st->ratio_smooth = 0.9f * st->ratio_smooth + 0.1f * std::sqrt(Syy / (Sdd + 0.0001f) + 1e-9f);
  st->rer_smooth = 0.9f * st->rer_smooth + 0.1f * std::min(1.0f, RER);
  // The curve is twice as steep above its midpoint as below it.
  const float g1 = st->rer_smooth > 0.5f ? 9.6f : 4.8f;
  const float g2 = st->ratio_smooth > 0.7f ? 9.6f : 4.8f;
  const float t1 = std::tanh(g1 * (st->rer_smooth - 0.5f));
  const float t2 = std::tanh(g2 * (st->ratio_smooth - 0.7f));
  // Each half contributes 0 to 0.5. At both midpoints, 0.5 and 0.7, the mix is 0.5.
  const float mix = (t1 + 1.0f) / 4.0f + (t2 + 1.0f) / 4.0f;
  // Leans towards the larger of the two values, with weight 0.8 or 0.9.
  st->echo_presence = mix > st->rer_smooth ? 0.2f * st->rer_smooth + 0.8f * mix
                                           : 0.9f * st->rer_smooth + 0.1f * mix;
  const float RERa = std::min(0.3f, RER);

  // Once set, the flag stays until a reset. It takes enough accumulated adaptation and a leak
  // above 0.03.
  if (!st->adapted && st->sum_adapt > static_cast<float>(M) &&
      st->leak_estimate * Syy > 0.03f * Syy) {
    st->adapted = 1;
  }

  const float leak = st->leak_estimate;
  if (st->adapted) {
    for (int j = 0; j < bins; ++j) {
      const float e = st->Rf[j] + 1.0f;
      // Step size per bin from the leaked echo, limited to 0.3 of the error. With e = 1000, leaked
      // echo 200 and RERa = 0.1, num is 140 + 30 = 170, then normalised by far power and error.
      const float r = std::min(leak * st->Yf[j], 0.3f * e);
      const double num = 0.7 * r + 0.3 * static_cast<double>(RERa) * e;
      st->power_1[j] = static_cast<float>(num) / ((st->power[j] + 10.0f) * e);
    }
  } else {
    float rate = 0.0f;
    // A far end that is too quiet adds nothing. A frame adds at most 0.25, so a filter of 5 blocks
    // needs more than 20 frames to count as adapted.
    if (Sxx > static_cast<float>(N) * 1000.0f) rate = std::min(0.25f * Sxx, 0.25f * See) / See;
    st->sum_adapt += rate;
    for (int j = 0; j < bins; ++j) {
      const float e = st->Rf[j] + 1.0f;
      const float r = std::min(2.0f * leak * st->Yf[j], 0.5f * e);
      const double num = 0.7 * r + 0.3 * static_cast<double>(RERa) * e;
      st->power_1[j] = static_cast<float>(num) / ((st->power[j] + 10.0f) * e);
    }
    *block_index = k.prop_step(st->W, N, M, C * K, Mc, st->prop);
  }
  st->block_index = *block_index;
}

// Gives frame_size + 1 residual powers: the power spectrum of the echo estimate times one gain for
// all bins, chosen from coherences and leak.
void speex_echo_residual(SpeexEchoFilter* st, float* residual) {
  const int fs = st->frame_size;
  const int N = st->window_size;
  EchoResidualState* ra = &st->ra;
  if (!st->adapted) {
    // Before adaptation the estimate says little, so the amplified far end replaces the newer
    // half. This changes the stored history, and the next frame shifts it into the older half.
    for (int i = 0; i < fs; ++i) st->echo_history[fs + i] = 5.0f * st->x[i];
  }
  float* y = st->y;
  // An amplitude of 1.5 raises the power by 2.25. y is only scratch here.
  for (int i = 0; i < N; ++i) y[i] = 1.5f * st->echo_history[i];
  speex_fft_forward(st->fft_table, y, st->scratch);
  for (int i = 0; i <= fs; ++i) residual[i] = 0.0f;
  PowerSpectrumAccum(st->scratch, residual, N);

  // Coherence of the echo estimate with the near end and with the output.
  const float* echo = st->echo_history + fs;
  auto coherence = [fs](const float* a, const float* b) {
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (int i = 0; i < fs; ++i) {
      ab += static_cast<double>(a[i]) * b[i];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[i]) * b[i];
    }
    // With a silent input the cross sum is 0 too, so the coherence becomes 0 and not 0/0.
    if (aa == 0.0) aa = 1.0;
    if (bb == 0.0) bb = 1.0;
    return static_cast<float>(std::fabs(ab) / std::sqrt(aa * bb));
  };
  const float c1 = coherence(echo, st->input);
  const float c2 = coherence(echo, st->out_history + fs);
  // Overwrites the running averages that speex_echo_residual_analysis keeps in these fields.
  ra->c1 = c1;
  ra->c2 = c2;

  const float leak = st->leak_estimate;
  const float pey = st->Pey / 16384.0f;
  float threshold = 2.0f;  // above any coherence: no state 2 by c2 alone
  // The more the microphone resembles the echo, the less resemblance in the output is needed for
  // state 2. With c2 = 0.12, c1 = 0.95 gives state 2, c1 = 0.7 state 1 and c1 = 0.3 state 0.
  if (c1 > 0.9f && c1 <= 0.98f) {
    threshold = 0.1f;
  } else if (c1 <= 0.9f && (c1 >= 0.5f || c2 >= 0.15f)) {
    threshold = 0.25f;
  }
  float g;
  if (c1 > 0.98f || c2 >= threshold) {
    ra->residual_state = 2;
    // A leak of 0.1 with c2 = 0.45 gives 2.5, unless pey is larger.
    const float f = c2 < 0.4f ? 20.0f : (c2 < 0.5f ? 25.0f : 30.0f);
    g = std::max(pey, f * leak);
  } else if (c1 < 0.5f && c2 < 0.15f) {
    ra->residual_state = 0;
    g = 2.0f * leak;
  } else {
    ra->residual_state = 1;
    float f;
    if (c2 < 0.1f) {
      f = c1 > 0.8f ? 5.0f : 2.5f;
    } else if (c2 < 0.15f) {
      f = c1 > 0.8f ? 10.0f : 5.0f;
    } else {
      f = c1 > 0.8f ? 15.0f : 10.0f;
    }
    g = std::max(f * leak, leak * pey);
  }
  if (!st->adapted) {
    static const float kLeakSteps[] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f};
    static const float kFactors[] = {90, 80, 70, 60, 50, 40, 30, 20, 10};
    for (int i = 0; i < 9; ++i) {
      // The first step below the leak sets a minimum gain: a leak of 0.65 passes 0.6 and gives at
      // least 0.65 * 60 = 39. At 0.1 or less g stays as it was.
      if (leak > kLeakSteps[i]) {
        g = std::max(g, leak * kFactors[i]);
        break;
      }
    }
  }
  for (int i = 0; i <= fs; ++i) residual[i] *= g;
}

// Copies both frames, window_size floats, into each buffer given; a null pointer skips that one.
void speex_echo_histories(SpeexEchoFilter* st, float* echo_out, float* echo_deemph_out) {
  const size_t bytes = sizeof(float) * static_cast<size_t>(st->window_size);
  if (echo_out != nullptr) std::memcpy(echo_out, st->echo_history, bytes);
  if (echo_deemph_out != nullptr) std::memcpy(echo_deemph_out, st->echo_deemph_history, bytes);
}

float speex_echo_presence(SpeexEchoFilter* st) { return st->echo_presence; }

// The request decides what ptr must point to, and nothing checks it. Returns 0 when handled and -1
// for an unknown request.
int speex_echo_ctl(SpeexEchoFilter* st, int request, void* ptr) {
  switch (request) {
    case SPEEX_ECHO_GET_FRAME_SIZE:
      *static_cast<int32_t*>(ptr) = st->frame_size;
      return 0;
    case SPEEX_ECHO_SET_SAMPLING_RATE:
      // Also recomputes the smoothing rates, but does not clear the filter.
      SetRate(st, *static_cast<int32_t*>(ptr));
      return 0;
    case SPEEX_ECHO_GET_SAMPLING_RATE:
      *static_cast<int32_t*>(ptr) = st->sampling_rate;
      return 0;
    case SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE:
      *static_cast<int32_t*>(ptr) = st->frame_size * st->M;
      return 0;
    // Writes frame_size * M values for the first microphone and speaker only, scaled by 32767,
    // with wtmp as scratch.
    case SPEEX_ECHO_GET_IMPULSE_RESPONSE: {
      auto* response = static_cast<int32_t*>(ptr);
      const int fs = st->frame_size;
      const int N = st->window_size;
      for (int j = 0; j < st->M; ++j) {
        speex_fft_inverse(st->fft_table, st->W + j * N, st->wtmp);
        for (int i = 0; i < fs; ++i) {
          const double v = std::trunc(static_cast<double>(st->wtmp[i]) * 32767.0);
          response[fs * j + i] = v == v ? static_cast<int32_t>(std::clamp(v, -2147483648.0,
                                                                           2147483647.0))
                                        : 0;
        }
      }
      return 0;
    }
    case SPEEX_ECHO_GET_LEAK:
      *static_cast<float*>(ptr) = st->leak_estimate;
      return 0;
    // This request and the adapted flag write 16 bits, whereas the other integer requests use 32.
    case SPEEX_ECHO_GET_RESET_FLAG:
      *static_cast<int16_t*>(ptr) = static_cast<int16_t>(st->reset_flag);
      return 0;
    case SPEEX_ECHO_GET_ADAPTED:
      *static_cast<int16_t*>(ptr) = static_cast<int16_t>(st->adapted);
      return 0;
    case SPEEX_ECHO_GET_BLOCK_INDEX:
      *static_cast<int32_t*>(ptr) = st->block_index;
      return 0;
    case SPEEX_ECHO_GET_RESET_COUNT:
      *static_cast<int32_t*>(ptr) = st->reset_count;
      return 0;
    // Hands out the internal buffer, not a copy: it changes with each frame and is gone after
    // speex_echo_destroy.
    case SPEEX_ECHO_GET_FAR:
      *static_cast<float**>(ptr) = st->x;
      return 0;
    case SPEEX_ECHO_SET_BLOCKS: {
      // The arrays hold the blocks of creation: a request beyond them, or
      // below one block, is clamped.
      const int32_t wanted = *static_cast<int32_t*>(ptr);
      const int32_t blocks = std::clamp(wanted, 1, st->M_created);
      if (blocks != wanted) {
        MDF_LOG("[MDF] filter blocks %d out of 1..%d, clamped to %d\n", wanted, st->M_created,
                blocks);
      }
      // Weights beyond the new count are neither cleared nor updated, and they come back into use
      // if the count is raised again.
      st->M = blocks;
      return 0;
    }
    // Zero or less stops the loud counting and keeps the far end out of the reference in the
    // residual analysis.
    case SPEEX_ECHO_SET_LOUD_COUNTDOWN:
      st->ra.loud_countdown = *static_cast<int32_t*>(ptr);
      return 0;
    case SPEEX_ECHO_GET_LOUD_FLAG:
      *static_cast<int32_t*>(ptr) = st->ra.loud_flag;
      return 0;
    // The value is stored unchecked; the residual analysis treats modes 0 and 3 specially.
    case SPEEX_ECHO_SET_NLP_MODE:
      st->ra.nlp_mode = *static_cast<int32_t*>(ptr);
      return 0;
    default:
      std::fprintf(stderr, "warning: %s %d\n", "Unknown speex_echo_ctl request: ", request);
      return -1;
  }
}
