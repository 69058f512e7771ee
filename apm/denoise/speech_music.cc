/*
 * Tells music from other sound in 16 kHz audio. New samples are resampled to 24 kHz and gathered
 * into frames of 720 values, 240 of them carried over, and a complete frame becomes 25 features
 * drawn from band energies, phase steadiness and cepstra. A small recurrent network maps these to
 * a probability kept in a ring of slots, and the mean of recent slots, with a hangover, gives the
 * music flags. All history lives in one SpeechMusicState, so audio must arrive in order, after
 * speechmusic_init and before speechmusic_free.
 */
#include "apm/denoise/speech_music.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace speech_music {
namespace {

constexpr int kEdges[kSmBands + 1] = {4,  8,  12, 16, 20,  24,  28,  32,  40, 48,
                                      56, 64, 80, 96, 112, 136, 160, 192, 240};
constexpr float kFeatureBias[9] = {5.684947f, 3.475288f, 1.770634f, 1.599784f, 3.773215f,
                                   2.163313f, 1.260756f, 1.116868f, 1.918795f};
constexpr float kPi = 3.14159265358979f;
constexpr float kTurnsPerRadian = 0.159154943f;  // 1 / (2 pi)

double Round6(double v) { return std::round(v * 1e6) / 1e6; }

struct Tables {
  Tables() {
    for (int i = 0; i < 240; ++i) {
      const double s = std::sin(M_PI * (i + 1) / 480.0);
      window[i] = static_cast<float>(Round6(s * s));
    }
    for (int i = 0; i < 8; ++i) {
      for (int b = 0; b < 16; ++b) {
        const double scale = std::sqrt((i == 0 ? 1.0 : 2.0) / 16.0);
        dct[i * 16 + b] = static_cast<float>(Round6(scale * std::cos(M_PI * (2 * b + 1) * i / 32.0)));
      }
    }
    for (int i = 0; i <= 200; ++i) tanh_table[i] = static_cast<float>(std::tanh(i / 25.0));
  }
  float window[240];
  float dct[8 * 16];
  float tanh_table[201];
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

// Appends k samples at 24 kHz, read from 16 kHz position p (24 kHz units):
// each input sample repeated three times, then halved by a two-branch
// all-pass decimator.
void ReadResampled(SpeechMusicState* st, float* out, const int16_t* x, int k, int p) {
  if (k <= 0) return;
  // k output samples use 2k/3 inputs: k = 480 reads 320 samples, which repeat to 960 values and
  // halve to 480. The filter states go back into `st`, so chunks cut at a frame boundary join
  // without a break.
  const int j = 2 * k / 3;
  const int q = 2 * p / 3;
  const int values = 3 * j;
  float s0 = st->downmix_state[0];
  float s1 = st->downmix_state[1];
  constexpr float kScale = 1.0f / 32768.0f;
  int o = 0;
  for (int t = 0; t + 1 < values; t += 2) {
    const float u0 = static_cast<float>(x[q + t / 3]) * kScale;
    const float u1 = static_cast<float>(x[q + (t + 1) / 3]) * kScale;
    const float a = 0.6074371f * (u0 - s0);
    float v = s0 + a;
    s0 = u0 + a;
    const float b = 0.15063f * (u1 - s1);
    v = v + s1 + b;
    s1 = u1 + b;
    out[o++] = 0.5f * v;
  }
  st->downmix_state[0] = s0;
  st->downmix_state[1] = s1;
}

void Dense(const int8_t* bias, const int8_t* weights, int inputs, int outputs, const float* in,
           float* out, bool sigmoid) {
  for (int i = 0; i < outputs; ++i) {
    float sum = static_cast<float>(bias[i]);
    for (int j = 0; j < inputs; ++j) sum += static_cast<float>(weights[j * outputs + i]) * in[j];
    sum *= 1.0f / 128.0f;
    out[i] = sigmoid ? SigmoidApprox(sum) : TanhApprox(sum);
  }
}

// Columns come in three groups of kSmGru: update gate, reset gate and candidate state. NetworkStep
// picks the group through `column`, and for the candidate passes the reset-scaled state as `h`.
float GruSum(const SpeechMusicNetwork& net, int column, const float* x, const float* h) {
  float sum = static_cast<float>(net.gru_bias[column]);
  for (int j = 0; j < kSmDense1; ++j) {
    sum += static_cast<float>(net.gru_input_weights[j * kSmGruCols + column]) * x[j];
  }
  for (int j = 0; j < kSmGru; ++j) {
    sum += static_cast<float>(net.gru_recurrent_weights[j * kSmGruCols + column]) * h[j];
  }
  return sum * (1.0f / 128.0f);
}

// One analysis step of `len` samples (16 kHz) from position p. Returns true
// when it completed an analysis frame (features written).
bool AnalysisStep(SpeechMusicState* st, const int16_t* x, int len, int p, float* features) {
  const Tables& tables = GetTables();
  if (!st->initialized) {
    // The first frame starts with 240 zeros in place of history, so one 20 ms step (320 samples,
    // 480 after resampling) already completes it.
    st->mem_fill = 240;
    st->initialized = 1;
  }
  const float alpha = 1.0f / static_cast<float>(std::min(10, 1 + st->count));
  const float alpha_e = 1.0f / static_cast<float>(std::min(25, 1 + st->count));
  if (st->rate == 16000) {
    len = 3 * len / 2;
    p = 3 * p / 2;
  }
  ReadResampled(st, st->inmem + st->mem_fill, x, std::min(len, 720 - st->mem_fill), p);
  if (st->mem_fill + len < 720) {
    st->mem_fill += len;
    return false;
  }
  SpeechMusicSlot* slot = &st->info[st->write_pos];
  st->write_pos = st->write_pos + 1 >= kSmSlots ? 0 : st->write_pos + 1;

  CfftComplex in[480];
  CfftComplex X[480];
  for (int i = 0; i < 240; ++i) {
    const float w = tables.window[i];
    // Two overlapping windows share one FFT: samples 0 to 479 go in the real part and 240 to 719
    // in the imaginary part.
    in[i] = {w * st->inmem[i], w * st->inmem[240 + i]};
    in[479 - i] = {w * st->inmem[479 - i], w * st->inmem[719 - i]};
  }
  // The last 240 samples open the next frame. They move after both windows are copied and before
  // the rest of this step is read in behind them. With a fill of 600 and 480 new samples, 120
  // complete the frame, 360 are left over and the fill is 600 again.
  std::memmove(st->inmem, st->inmem + 480, sizeof(float) * 240);
  const int rest = len - (720 - st->mem_fill);
  ReadResampled(st, st->inmem + 240, x, rest, p + 720 - st->mem_fill);
  st->mem_fill = 240 + rest;
  cfft_forward(st->fft, in, X);

  float tonality[kSmBins] = {};
  float quick[kSmBins] = {};
  float noisiness[kSmBins] = {};
  for (int i = 1; i < kSmBins; ++i) {
    const CfftComplex a = X[i];
    const CfftComplex b = X[480 - i];
    // Symmetry separates the two real signals: sums and differences of bins i and 480 - i give the
    // spectrum of each at twice its size, which does not affect the angle.
    const float x1r = a.r + b.r;
    const float x1i = a.i - b.i;
    const float x2r = a.i + b.i;
    const float x2i = b.r - a.r;
    const float phi1 = kTurnsPerRadian * FastAtan2(x1i, x1r);
    const float phi2 = kTurnsPerRadian * FastAtan2(x2i, x2r);
    // Windows follow one another every 240 samples, and a steady tone advances its phase equally
    // from one to the next. Its second difference is therefore a whole number of turns, which the
    // rounding below removes. Zero deviation gives a tonality of 0.985; half a turn gives slightly
    // less than zero.
    const float d1 = phi1 - st->angle[i];
    const float dd1 = d1 - st->d_angle[i];
    const float d2 = phi2 - phi1;
    const float dd2 = d2 - d1;
    float m1 = dd1 - std::floor(dd1 + 0.5f);
    float m2 = dd2 - std::floor(dd2 + 0.5f);
    noisiness[i] = std::fabs(m1) + std::fabs(m2);
    m1 *= m1;
    m1 *= m1;
    m2 *= m2;
    m2 *= m2;
    const float avg = 0.25f * (st->d2_angle[i] + m1 + 2.0f * m2);
    tonality[i] = 1.0f / (1.0f + 62341.816f * avg) - 0.015f;
    quick[i] = 1.0f / (1.0f + 62341.816f * m2) - 0.015f;
    st->angle[i] = phi2;
    st->d_angle[i] = d2;
    st->d2_angle[i] = m2;
  }
  for (int i = 2; i < kSmBins - 1; ++i) {
    const float t = std::min(quick[i], std::max(quick[i - 1], quick[i + 1]));
    tonality[i] = 0.9f * std::max(tonality[i], t - 0.1f);
  }

  const int h = st->e_count;
  float noisiness_sum = 0.0f;
  float stationarity_sum = 0.0f;
  float relative_sum = 0.0f;
  float loudness_sum = 0.0f;
  float run = 0.0f;
  float peak = 0.0f;
  float slope = 0.0f;
  for (int b = 0; b < kSmBands; ++b) {
    float E = 0.0f;
    float tE = 0.0f;
    float nE = 0.0f;
    for (int i = kEdges[b]; i < kEdges[b + 1]; ++i) {
      const CfftComplex a = X[i];
      const CfftComplex c = X[480 - i];
      const float e = a.r * a.r + c.r * c.r + a.i * a.i + c.i * c.i;
      E += e;
      tE += e * std::max(0.0f, tonality[i]);
      nE += e * 2.0f * (0.5f - noisiness[i]);
    }
    st->E[h][b] = E;
    noisiness_sum += nE / (1e-15f + E);
    loudness_sum += std::sqrt(E + 1e-10f);
    const float L = std::log(E + 1e-10f);
    st->logE[h][b] = L;
    if (st->count == 0) st->highE[b] = st->lowE[b] = L;
    // The envelope closes slowly once wider than 7.5: the edge farther from the current level
    // moves by 0.01 per frame. A new extreme moves its edge at once and pulls the other to within
    // 15.
    if (static_cast<double>(st->highE[b]) > static_cast<double>(st->lowE[b]) + 7.5) {
      if (st->highE[b] - L > L - st->lowE[b]) {
        st->highE[b] -= 0.01f;
      } else {
        st->lowE[b] += 0.01f;
      }
    }
    if (L > st->highE[b]) {
      st->highE[b] = L;
      st->lowE[b] = std::max(st->highE[b] - 15.0f, st->lowE[b]);
    } else if (L < st->lowE[b]) {
      st->lowE[b] = L;
      st->highE[b] = std::min(st->lowE[b] + 15.0f, st->highE[b]);
    }
    relative_sum += (L - st->lowE[b]) / (1e-5f + (st->highE[b] - st->lowE[b]));
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (int row = 0; row < 8; ++row) {
      s1 += std::sqrt(st->E[row][b]);
      s2 += st->E[row][b];
    }
    // Equal energy in all eight frames makes the ratio 1, capped at 0.99; energy in a single frame
    // makes it 1/sqrt(8) = 0.354, and the fourth power brings that down to about 0.016.
    float st_b = std::min(0.99f, s1 / std::sqrt(1e-15f + 8.0f * s2));
    st_b *= st_b;
    st_b *= st_b;
    stationarity_sum += st_b;
    const float bt = std::max(tE / (1e-15f + E), st_b * st->prev_band_tonality[b]);
    run += bt;
    // Keeps a sum over nine bands. The entry nine back was already replaced in this pass, so it is
    // the very value added earlier.
    if (b >= 9) run -= st->prev_band_tonality[b - 9];
    peak = std::max(peak, (1.0f + 0.03f * static_cast<float>(b - 18)) * run);
    slope += bt * static_cast<float>(b - 8);
    st->prev_band_tonality[b] = bt;
  }

  float variability = 0.0f;
  for (int i = 0; i < 8; ++i) {
    float min_dist = 1e15f;
    for (int j = 0; j < 8; ++j) {
      if (j == i) continue;
      float dist = 0.0f;
      for (int b = 0; b < kSmBands; ++b) {
        const float d = st->logE[i][b] - st->logE[j][b];
        dist += d * d;
      }
      min_dist = std::min(min_dist, dist);
    }
    variability += min_dist;
  }
  variability = std::sqrt(variability / (8.0f * 18.0f));

  const float loudness = 20.0f * std::log10(loudness_sum);
  st->etracker = std::max(st->etracker - 0.003f, loudness);
  st->low_e_count = (1.0f - alpha_e) * st->low_e_count;
  if (loudness < st->etracker - 30.0f) st->low_e_count += alpha_e;

  float C[8];
  float M[8];
  for (int i = 0; i < 8; ++i) {
    float c = 0.0f;
    float m = 0.0f;
    for (int b = 0; b < 16; ++b) {
      c += tables.dct[i * 16 + b] * st->logE[h][b];
      m += tables.dct[i * 16 + b] * 0.5f * (st->highE[b] + st->lowE[b]);
    }
    C[i] = c;
    M[i] = m;
  }

  const float stationarity = stationarity_sum / 18.0f;
  const float relative = st->count < 10 ? 0.5f : relative_sum / 18.0f;
  const float noisiness_mean = noisiness_sum / 18.0f;
  const float activity = noisiness_mean + (1.0f - noisiness_mean) * relative;
  const float frame_tonality = std::max(peak / 9.0f, 0.8f * st->prev_tonality);
  st->prev_tonality = frame_tonality;
  slope /= 64.0f;

  st->e_count = (st->e_count + 1) % 8;
  st->count = std::min(st->count + 1, 10000);

  float* m = st->mem;
  float* F = features;
  for (int i = 0; i < 4; ++i) {
    // `mem` holds the last four cepstra, newest first, so the filters span five frames: a smoothed
    // level less its mean, then slope, then curvature. A steady C nearly cancels, because the
    // weights sum to 1.43485 against 1.4349 for the mean.
    F[i] = -0.12299f * (C[i] + m[i + 24]) + 0.49195f * (m[i] + m[i + 16]) +
           0.69693f * m[i + 8] - 1.4349f * st->cmean[i];
    st->cmean[i] = (1.0f - alpha) * st->cmean[i] + alpha * C[i];
  }
  for (int i = 0; i < 4; ++i) F[4 + i] = 0.63246f * (C[i] - m[i + 24]) + 0.31623f * (m[i] - m[i + 16]);
  for (int i = 0; i < 3; ++i) {
    F[8 + i] = 0.53452f * (C[i] + m[i + 24]) - 0.26726f * (m[i] + m[i + 16]) - 0.53452f * m[i + 8];
  }
  if (st->count > 5) {
    for (int i = 0; i < 9; ++i) st->std[i] = (1.0f - alpha) * st->std[i] + alpha * F[i] * F[i];
  }
  // The first four entries are reused: the running squares above needed the smoothed values, while
  // the network gets the cepstrum relative to the middle of the envelope.
  for (int i = 0; i < 4; ++i) F[i] = C[i] - M[i];
  for (int i = 0; i < 8; ++i) {
    m[i + 24] = m[i + 16];
    m[i + 16] = m[i + 8];
    m[i + 8] = m[i];
    m[i] = C[i];
  }
  for (int i = 0; i < 9; ++i) F[11 + i] = std::sqrt(st->std[i]) - kFeatureBias[i];
  // Must follow the loop above, which also writes entry 18.
  F[18] = variability - 0.78f;
  F[20] = frame_tonality - 0.154723f;
  F[21] = activity - 0.724643f;
  F[22] = stationarity - 0.743717f;
  F[23] = slope + 0.069216f;
  F[24] = st->low_e_count - 0.06793f;

  const float prob = NetworkStep(kSpeechMusicNetworks[st->network], F, st->rnn_state);
  if (st->network == 0) {
    slot->music_prob = prob;
    slot->detector_prob = 0.0f;
  } else {
    slot->detector_prob = prob;
    slot->music_prob = 0.0f;
  }
  return true;
}

void ResultStep(SpeechMusicState* st, SpeechMusicResult* result) {
  const int last = st->write_pos == 0 ? kSmSlots - 1 : st->write_pos - 1;
  if (st->network == 0) {
    result->music_prob = st->info[last].music_prob;
  } else {
    result->detector_prob = st->info[last].detector_prob;
  }
  float mean = 0.0f;
  // Up to 25 frames the ring is read from slot 0, where filling began; later the newest 25 slots
  // are taken backwards. With network 1 the slots hold a music probability of 0, so the mean stays
  // below the threshold.
  if (st->count < 26) {
    float sum = 0.0f;
    for (int i = 0; i < st->count; ++i) sum += st->info[i].music_prob;
    // With no frame yet the mean is 0/0, which is not above the threshold.
    mean = st->count > 0 ? sum / static_cast<float>(st->count) : 0.0f;
  } else {
    float sum = 0.0f;
    for (int i = 0; i < 25; ++i) sum += st->info[(last - i + kSmSlots) % kSmSlots].music_prob;
    mean = sum / 25.0f;
  }
  const int instant = mean > 0.65f ? 1 : 0;
  int held = 0;
  if (instant) {
    st->hangover = kSmHangover;
    held = 1;
  } else if (st->hangover >= 1) {
    // The flag outlasts the last instant hit by kSmHangover - 1 calls: the step that finds 1 left
    // already returns 0. The count goes by calls, including those without samples or a complete
    // frame.
    held = st->hangover > 1 ? 1 : 0;
    st->hangover -= 1;
  }
  result->instant_music = instant;
  result->held_music = held;
}

}  // namespace

float FastAtan2(float y, float x) {
  constexpr float kA = 0.43157974f;
  constexpr float kB = 0.67848403f;
  constexpr float kC = 0.08595542f;
  const float x2 = x * x;
  const float y2 = y * y;
  if (x2 + y2 < 1e-18f) return 0.0f;
  const float half_pi_y = y < 0.0f ? -kPi / 2 : kPi / 2;
  // Dividing by the larger square keeps the ratio within 1, where the fraction fits. For x = y = 1
  // the second branch gives 1.4316 / 1.8228 = 0.7854, a quarter of pi.
  if (x2 < y2) {
    const float den = (y2 + kB * x2) * (y2 + kC * x2);
    return -x * y * (y2 + kA * x2) / den + half_pi_y;
  }
  const float den = (x2 + kB * y2) * (x2 + kC * y2);
  // Signs compared with zero counted as positive, so that the negative real
  // axis gives pi rather than 0.
  const bool signs_differ = (x < 0.0f) != (y < 0.0f);
  return x * y * (x2 + kA * y2) / den + half_pi_y - (signs_differ ? -kPi / 2 : kPi / 2);
}

float TanhApprox(float x) {
  if (x >= 8.0f) return 1.0f;
  if (x <= -8.0f) return -1.0f;
  // NaN passes both comparisons above and must stop here, as converting it to an index is
  // undefined.
  if (x != x) return 0.0f;
  const float s = x < 0.0f ? -1.0f : 1.0f;
  x = std::fabs(x);
  // Nearest table point plus a second-order correction. For 0.05, k is 1 and d is 0.01, which
  // turns 0.03998 into 0.04996. Inputs just under 8 round to k = 200, the last entry.
  const int k = static_cast<int>(std::floor(0.5f + 25.0f * x));
  const float d = x - 0.04f * static_cast<float>(k);
  const float y = GetTables().tanh_table[k];
  return s * (y + d * (1.0f - y * y) * (1.0f - y * d));
}

float SigmoidApprox(float x) { return 0.5f + 0.5f * TanhApprox(0.5f * x); }

float NetworkStep(const SpeechMusicNetwork& net, const float* features, float* gru) {
  float dense[kSmDense1];
  Dense(net.dense1_bias, net.dense1_weights, kSmFeatures, kSmDense1, features, dense, false);
  float z[kSmGru];
  float r[kSmGru];
  float hr[kSmGru];
  for (int i = 0; i < kSmGru; ++i) {
    z[i] = SigmoidApprox(GruSum(net, i, dense, gru));
    r[i] = SigmoidApprox(GruSum(net, kSmGru + i, dense, gru));
  }
  for (int j = 0; j < kSmGru; ++j) hr[j] = gru[j] * r[j];
  float c[kSmGru];
  for (int i = 0; i < kSmGru; ++i) c[i] = TanhApprox(GruSum(net, 2 * kSmGru + i, dense, hr));
  // The state is overwritten last, since the sums above read the old one. A z near 1 keeps the old
  // value, a z near 0 takes the candidate.
  for (int i = 0; i < kSmGru; ++i) gru[i] = z[i] * gru[i] + (1.0f - z[i]) * c[i];
  float out = 0.0f;
  Dense(net.dense2_bias, net.dense2_weights, kSmGru, 1, gru, &out, true);
  return out;
}

int ProcWithFeatures(SpeechMusicState* st, const int16_t* samples, int analysis_length,
                     int frame_length, int32_t rate, SpeechMusicResult* result,
                     float* features) {
  int completed = 0;
  if (samples != nullptr) {
    RTC_CHECK_EQ(rate, 16000);
    RTC_CHECK(st->fft != nullptr);
    const int frame = rate / 50;
    // At most 95 steps of 20 ms (30400 samples), and an even count, since 2 samples become 3.
    const int n = std::min(95 * rate / 50, analysis_length & ~1);
    int remaining = n - st->analysis_offset;
    int position = st->analysis_offset;
    float f[kSmFeatures];
    while (remaining > 0) {
      if (AnalysisStep(st, samples, std::min(frame, remaining), position, f)) {
        completed = 1;
        if (features != nullptr) std::memcpy(features, f, sizeof(f));
      }
      position += frame;
      remaining -= frame;
    }
    // Assumes the caller's buffer moves on by frame_length before the next call: with 480 samples
    // analysed and a frame of 320, the next call skips the first 160 as already seen.
    st->analysis_offset = n - frame_length;
  }
  ResultStep(st, result);
  return completed;
}

const float* AnalysisWindow() { return GetTables().window; }
const int* BandEdges() { return kEdges; }
const float* CepstralMatrix() { return GetTables().dct; }
const float* FeatureBias() { return kFeatureBias; }
const float* TanhTable() { return GetTables().tanh_table; }

}  // namespace speech_music

int speechmusic_init(SpeechMusicState* state, int32_t rate, int32_t network) {
  // Also clears the FFT pointer without freeing it, so a state in use has to go through
  // speechmusic_free first.
  std::memset(static_cast<void*>(state), 0, sizeof(*state));
  speech_music::TanhTable();  // tables built before the first frame
  state->rate = rate;
  state->network = network != 0 ? 1 : 0;
  state->hangover = 0;
  state->fft = cfft_alloc(480);
  return state->fft != nullptr ? 0 : -1;
}

void speechmusic_free(SpeechMusicState* state) {
  RTC_CHECK(state != nullptr);
  if (state->fft != nullptr) cfft_free(state->fft);
  state->fft = nullptr;
  state->hangover = 0;
}

void speechmusic_proc(SpeechMusicState* state, const int16_t* samples, int analysis_length,
                      int frame_length, int32_t rate, SpeechMusicResult* result) {
  speech_music::ProcWithFeatures(state, samples, analysis_length, frame_length, rate, result,
                                 nullptr);
}
