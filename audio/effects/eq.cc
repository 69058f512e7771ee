/*
 * Both equalisers here cut the signal into half-overlapping frames, window each frame before and
 * after changing it, and add the overlapping halves, which restores the level because the squared
 * windows sum to one. The beautify equaliser filters each double frame in the time domain with a
 * chain of biquads and answers one frame late. The FFT equaliser takes blocks of other sizes
 * through an input ring, scales the spectrum of each hop and hands the result out through a second
 * ring. Each struct carries the unfinished half of its last frame between calls, so it serves one
 * stream, is created before use and is freed before being created again.
 */
#include "audio/effects/eq.h"

#include <cmath>
#include <cstring>

#include "apm/dsp/speex_fft.h"
#include "audio/effects/aem_log.h"

namespace {

// Added to every band gain, so a band set to 0 dB is designed at 0.01 dB, a factor of about
// 1.00115.
constexpr float kBandGainOffsetDb = 0.01f;

// A band counts only if its centre lies below half the sample rate: at 8000 Hz the eighth centre,
// 3999, is under 4000, while the ninth, 7999, is not.
int BandCount(int32_t sample_rate) {
  switch (sample_rate) {
    case 8000:
      return 8;
    case 16000:
      return 9;
    case 32000:
    case 48000:
      return 10;
    default:
      return 0;
  }
}

// Limits before the cast, because converting an out-of-range float to int16_t is undefined. The
// cast drops the fraction towards zero, and -32768 never comes out.
int16_t TruncClamp(float v) {
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32767.0f) v = -32767.0f;
  return static_cast<int16_t>(v);
}

// Unlike TruncClamp, this keeps the full int16_t range down to -32768.
int16_t TruncSaturate(float v) {
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return static_cast<int16_t>(v);
}

}  // namespace

extern "C" {

const int32_t kBeautifyEqCentres[BEAUTIFY_EQ_BANDS] = {30,   60,   125,  250,  500,
                                                       1000, 2000, 3999, 7999, 15999};
// At each of these frequencies the curve takes exactly the gain of the same index; between two of
// them it blends both.
const float kFftEqEdges[FFT_EQ_BANDS] = {30, 60, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

void eq_window(float* window, int length) {
  for (int i = 0; i < length; ++i) {
    // t runs from 0 to 4 over the window, one unit per quarter, and s folds it so that samples
    // half a window apart get the same s. One takes c and the other sqrt(1 - c * c), which makes
    // their squares add up to 1. At i = length / 4, s is 1 and both forms give about 0.7071, so
    // the curve has no step there.
    const float t = 4.0f * static_cast<float>(i) / static_cast<float>(length);
    float s;
    if (t < 1.0f) {
      s = t;
    } else if (t < 2.0f) {
      s = 2.0f - t;
    } else if (t < 3.0f) {
      s = t - 2.0f;
    } else {
      s = 4.0f - t;
    }
    const double c = 0.5 - 0.5 * std::cos(1.271903 * M_PI / 2.0 * s);
    window[i] = static_cast<float>((t < 1.0f || t >= 3.0f) ? c : std::sqrt(1.0 - c * c));
  }
}

int BeautifyEq_Create(BeautifyEq* eq, int32_t sample_rate) {
  // Overwrites the band pointers without freeing them, and the nulls let the failure path below
  // free a partly built set.
  std::memset(eq, 0, sizeof(*eq));
  eq->sample_rate = sample_rate;
  const int bands = BandCount(sample_rate);
  for (int b = 0; b < bands; ++b) {
    eq->bands[b] = Biquad_Create(static_cast<uint32_t>(sample_rate), 1, kBiquadPeaking,
                                 kBeautifyEqCentres[b], 2.0f, kBandGainOffsetDb);
    if (eq->bands[b] == nullptr) {
      BeautifyEq_Free(eq);
      return -1;
    }
  }
  const int n = sample_rate / 100;
  // The window spans two frames, so later frames must hold exactly rate / 100 samples. Rates above
  // 48000 get no window, but they have no bands either and never read it.
  if (n > 0 && n <= BEAUTIFY_EQ_MAX_FRAME) eq_window(eq->window, 2 * n);
  return 0;
}

int BeautifyEq_SetBand(BeautifyEq* eq, int32_t band, float gain, float q) {
  if (eq == nullptr || band < 0 || band >= BEAUTIFY_EQ_BANDS || eq->bands[band] == nullptr) {
    return 0;
  }
  Biquad_Set(eq->bands[band], static_cast<uint32_t>(eq->sample_rate), 1, kBiquadPeaking,
             kBeautifyEqCentres[band], q, gain + kBandGainOffsetDb);
  return 0;
}

int BeautifyEq_Process(BeautifyEq* eq, const int16_t* input, int32_t n, int16_t* output,
                       int32_t* out_count) {
  if (n < 0) n = 0;
  if (n > BEAUTIFY_EQ_MAX_FRAME) {
    // Longer than any 10 ms frame: passed on untouched.
    if (output != input) std::memmove(output, input, static_cast<size_t>(n) * sizeof(int16_t));
    if (out_count != nullptr) *out_count = n;
    return 0;
  }
  const size_t bytes = static_cast<size_t>(n) * sizeof(int16_t);
  // The new frame goes behind the previous one before anything is written to output, so input and
  // output may be the same buffer.
  std::memcpy(eq->history + n, input, bytes);
  if (eq->bands[0] == nullptr) {
    // No bands at this rate: a plain one-frame delay.
    std::memcpy(output, eq->history, bytes);
  } else {
    int16_t v[2 * BEAUTIFY_EQ_MAX_FRAME];
    for (int32_t i = 0; i < 2 * n; ++i) {
      v[i] = static_cast<int16_t>(static_cast<float>(eq->history[i]) * eq->window[i]);
    }
    // Stops at the first null, which works because Create fills the bands from index 0 without
    // gaps. Each sample passes the chain twice: now in the second half, and in the next call in
    // the first half.
    for (int b = 0; b < BEAUTIFY_EQ_BANDS && eq->bands[b] != nullptr; ++b) {
      Biquad_Process(eq->bands[b], v, 2 * n, v, nullptr);
    }
    for (int32_t i = 0; i < n; ++i) {
      // The tail holds this sample's share from the previous call and must be read before it is
      // replaced below. Mid-frame both weights squared are 0.5, so with flat bands 10000 returns
      // as about 5000 + 5000.
      output[i] = TruncClamp(static_cast<float>(v[i]) * eq->window[i] + eq->tail[i]);
      float t = static_cast<float>(v[n + i]) * eq->window[n + i];
      if (t > 32767.0f) t = 32767.0f;
      if (t < -32767.0f) t = -32767.0f;
      eq->tail[i] = t;
    }
  }
  std::memcpy(eq->history, eq->history + n, bytes);
  if (out_count != nullptr) *out_count = n;
  return 0;
}

void BeautifyEq_Free(BeautifyEq* eq) {
  if (eq == nullptr) return;
  // Clearing each pointer makes a second call harmless to bands already released.
  for (Biquad*& band : eq->bands) {
    Biquad_Free(band);
    band = nullptr;
  }
}

int FftEq_Create(FftEq* eq, int32_t sample_rate, int32_t band_count) {
  std::memset(eq, 0, sizeof(*eq));
  eq->fft = speex_fft_create(FFT_EQ_SIZE);
  eq->in_ring = ringbuf_create(2 * FFT_EQ_SIZE, sizeof(int16_t));
  eq->out_ring = ringbuf_create(2 * FFT_EQ_SIZE, sizeof(int16_t));
  if (eq->fft == nullptr || eq->in_ring == nullptr || eq->out_ring == nullptr) {
    FftEq_Free(eq);
    return -1;
  }
  ringbuf_init(eq->in_ring);
  ringbuf_init(eq->out_ring);
  for (float& g : eq->packed_gains) g = 1.0f;
  for (float& g : eq->bin_gains) g = 1.0f;
  eq->hop = FFT_EQ_HOP;
  eq->band_count = band_count;
  eq->bin_width = static_cast<float>(sample_rate) / FFT_EQ_SIZE;
  eq_window(eq->window, FFT_EQ_SIZE);
  return 0;
}

int FftEq_SetBandGains(FftEq* eq, const float* g) {
  const float* edges = kFftEqEdges;
  for (int k = 0; k <= FFT_EQ_SIZE / 2; ++k) {
    const float f = static_cast<float>(k) * eq->bin_width;
    float gain;
    if (f < edges[0]) {
      gain = g[0];
    } else if (f >= edges[FFT_EQ_BANDS - 1]) {
      gain = g[FFT_EQ_BANDS - 1];
    } else {
      // Finds the last edge at or below f; stopping at FFT_EQ_BANDS - 2 keeps j + 1 inside both
      // tables.
      int j = 0;
      while (j < FFT_EQ_BANDS - 2 && edges[j + 1] <= f) ++j;
      // A half cosine leads from g[j] to g[j + 1] and is flat at both ends. With gains 1.0 at 2000
      // Hz and 0.5 at 4000 Hz, 2500 Hz gives u = 0.25, c = 0.707 and a gain of about 0.927.
      const float u = (f - edges[j]) / (edges[j + 1] - edges[j]);
      const float c = std::cos(static_cast<float>(M_PI) * u);
      gain = g[j] * (1.0f + c) / 2.0f + g[j + 1] * (1.0f - c) / 2.0f;
    }
    eq->bin_gains[k] = gain;
  }
  // Real and imaginary parts of a bin share one gain, so its phase is kept. The first and last
  // bins have one value each: 1 + 2 * 1023 + 1 = 2048.
  eq->packed_gains[0] = eq->bin_gains[0];
  for (int k = 1; k < FFT_EQ_SIZE / 2; ++k) {
    eq->packed_gains[2 * k - 1] = eq->bin_gains[k];
    eq->packed_gains[2 * k] = eq->bin_gains[k];
  }
  eq->packed_gains[FFT_EQ_SIZE - 1] = eq->bin_gains[FFT_EQ_SIZE / 2];
  return 0;
}

int FftEq_Process(FftEq* eq, const int16_t* input, int32_t n, int16_t* output,
                  int32_t* out_count) {
  if (n < 0) n = 0;
  if (ringbuf_available_write(eq->in_ring) < static_cast<size_t>(n)) {
    AEM_LOG("eq", "[effect] push in buf is full !!,inlen %d\n", n);
  } else {
    ringbuf_write(eq->in_ring, input, static_cast<size_t>(n));
  }
  // One hop at most runs per call, so blocks averaging more than 1024 samples fill the input ring
  // faster than it drains.
  if (ringbuf_available_read(eq->in_ring) >= FFT_EQ_HOP) {
    ringbuf_read(eq->in_ring, nullptr, eq->current, FFT_EQ_HOP);
    for (int i = 0; i < FFT_EQ_HOP; ++i) {
      eq->frame[i] = eq->window[i] * eq->previous[i];
      eq->frame[FFT_EQ_HOP + i] = eq->window[FFT_EQ_HOP + i] * eq->current[i];
    }
    speex_fft_forward(eq->fft, eq->frame, eq->spectrum);
    for (int i = 0; i < FFT_EQ_SIZE; ++i) eq->spectrum[i] *= eq->packed_gains[i];
    speex_fft_inverse(eq->fft, eq->spectrum, eq->frame);
    int16_t out[FFT_EQ_HOP];
    for (int i = 0; i < FFT_EQ_HOP; ++i) {
      // As in the beautify path, the old overlap is used before the next line stores the new one.
      out[i] = TruncSaturate(eq->frame[i] * eq->window[i] + eq->overlap[i]);
      eq->overlap[i] = eq->frame[FFT_EQ_HOP + i] * eq->window[FFT_EQ_HOP + i];
    }
    std::memcpy(eq->previous, eq->current, sizeof(eq->previous));
    ringbuf_write(eq->out_ring, out, FFT_EQ_HOP);
  }
  // All or nothing: when fewer than n samples are ready they stay queued and the whole block is
  // silent, which adds n samples to the delay.
  if (ringbuf_available_read(eq->out_ring) >= static_cast<size_t>(n)) {
    ringbuf_read(eq->out_ring, nullptr, output, static_cast<size_t>(n));
  } else {
    std::memset(output, 0, static_cast<size_t>(n) * sizeof(int16_t));
  }
  if (out_count != nullptr) *out_count = n;
  return 0;
}

void FftEq_Free(FftEq* eq) {
  // Each member is checked and then cleared, so this serves a half-created struct as well as
  // repeated calls.
  if (eq == nullptr) return;
  if (eq->fft != nullptr) speex_fft_destroy(eq->fft);
  if (eq->in_ring != nullptr) ringbuf_free(eq->in_ring);
  if (eq->out_ring != nullptr) ringbuf_free(eq->out_ring);
  eq->fft = nullptr;
  eq->in_ring = nullptr;
  eq->out_ring = nullptr;
}

}  // extern "C"
