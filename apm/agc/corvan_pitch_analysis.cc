#include "apm/agc/corvan_pitch_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace corvan_pitch {
namespace {

constexpr int kMaxFrameMs = 20 + 5 * kPitchMaxSubframes;
constexpr int kMaxFrame8 = kMaxFrameMs * 8;
constexpr int kMaxFrame4 = kMaxFrameMs * 4;
// Normaliser bias of the later stages, per sample: keeps near-silence
// unvoiced and the division defined.
constexpr float kFineBias = 10.0f;
constexpr float kShortLagBias = 0.2f;
constexpr float kPrevLagBias = 0.2f;
constexpr float kFlatContourBias = 0.05f;
// Octaves of distance from the previous lag beyond which the previous-lag
// bias stays the same.
constexpr float kPrevLagSpan = 0.25f;
constexpr int kCandidates[3] = {3, 5, 8};
constexpr int kContourCount2[3] = {3, 5, 9};
constexpr int kContourCount4[3] = {3, 5, 9};

// Spread (last minus first subframe offset) of the contours, by index.
constexpr int8_t kSpread2[9] = {0, 1, -1, 2, -2, 3, -3, 4, -4};
constexpr int8_t kSpread4[9] = {0, 2, -2, 4, -4, 6, -6, 8, -8};

struct Contours {
  Contours() {
    for (int j = 0; j < 9; ++j) {
      const int d = kSpread2[j];
      two[j][0] = static_cast<int8_t>(-(d / 2));
      two[j][1] = static_cast<int8_t>(two[j][0] + d);
      for (int k = 0; k < 4; ++k) {
        four[j][k] = static_cast<int8_t>(std::lround(kSpread4[j] * (2.0 * k - 3.0) / 6.0));
      }
    }
  }
  int8_t two[9][kPitchMaxSubframes];
  int8_t four[9][kPitchMaxSubframes];
};

const Contours& ContourTable() {
  static const Contours table;
  return table;
}

float Dot(const float* a, const float* b, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// 12 kHz to 8 kHz: a [1 2 1] / 4 smoothing, then two outputs per three
// inputs.
void Resample12To8(const float* in, int n, float* out) {
  float prev = 0.0f;
  int o = 0;
  for (int i = 0; i + 2 < n; i += 3) {
    const float next = i + 3 < n ? in[i + 3] : in[i + 2];
    const float s0 = 0.25f * prev + 0.5f * in[i] + 0.25f * in[i + 1];
    const float s1 = 0.25f * in[i] + 0.5f * in[i + 1] + 0.25f * in[i + 2];
    const float s2 = 0.25f * in[i + 1] + 0.5f * in[i + 2] + 0.25f * next;
    out[o++] = s0;
    out[o++] = 0.5f * (s1 + s2);
    prev = in[i + 2];
  }
}

float Truncate16(float v) {
  const float t = std::trunc(v);
  return t > 32767.0f ? 32767.0f : (t < -32768.0f ? -32768.0f : t);
}

// Fractional-lag interpolator of the stage-2 correlations: Hann-windowed
// sinc, kInterpTaps taps per fraction f / kInterpSteps (f = 0 is exact).
constexpr int kInterpTaps = 8;
constexpr int kInterpSteps = 4;

struct Interp {
  Interp() {
    for (int f = 0; f < kInterpSteps; ++f) {
      const double frac = static_cast<double>(f) / kInterpSteps;
      double sum = 0.0;
      for (int t = 0; t < kInterpTaps; ++t) {
        const double x = static_cast<double>(t - kInterpTaps / 2 + 1) - frac;
        const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double w = 0.5 + 0.5 * std::cos(M_PI * x / (kInterpTaps / 2));
        taps[f][t] = static_cast<float>(sinc * w);
        sum += sinc * w;
      }
      for (int t = 0; t < kInterpTaps; ++t) taps[f][t] = static_cast<float>(taps[f][t] / sum);
    }
  }
  float taps[kInterpSteps][kInterpTaps];
};

const float* InterpTable() {
  static const Interp table;
  return &table.taps[0][0];
}

struct Candidate {
  float score;
  int lag;
};

}  // namespace

void Decimate2(const float* in, int n, float* out) {
  float s0 = 0.0f;
  float s1 = 0.0f;
  for (int i = 0; i < n / 2; ++i) {
    const float u = in[2 * i] * (1.0f / 32768.0f);
    const float v = in[2 * i + 1] * (1.0f / 32768.0f);
    const float y = u - s0;
    const float x = y * -0.39256f + y;
    float o = s0 + x;
    s0 = u + x;
    const float y1 = v - s1;
    const float x1 = y1 * 0.150635f;
    o += s1 + x1;
    s1 = v + x1;
    out[i] = o * 32768.0f * 0.5f;
  }
}

int ContourCount(int subframes, int complexity) {
  return subframes == 2 ? kContourCount2[complexity] : kContourCount4[complexity];
}

const int8_t* Contour(int subframes, int index) {
  return subframes == 2 ? ContourTable().two[index] : ContourTable().four[index];
}

}  // namespace corvan_pitch

int CorvanApm_silk_pitch_analysis_core_FLP(const float* frame, int* pitch_out, int16_t* lag_index,
                                           int8_t* contour_index, float* corr, int prev_lag,
                                           int fs_khz, int complexity, int subframes,
                                           float thres1, float thres2) {
  using namespace corvan_pitch;
  RTC_CHECK(fs_khz == 8 || fs_khz == 12 || fs_khz == 16);
  RTC_CHECK(complexity >= 0 && complexity <= 2);
  RTC_CHECK(thres1 >= 0.0f && thres1 <= 1.0f);
  RTC_CHECK(thres2 >= 0.0f && thres2 <= 1.0f);
  RTC_CHECK(subframes == 2 || subframes == 4);

  const int frame_ms = 20 + 5 * subframes;
  const int len = frame_ms * fs_khz;
  const int len8 = frame_ms * 8;
  const int len4 = frame_ms * 4;
  const float prev_corr = *corr;
  auto unvoiced = [&]() {
    for (int k = 0; k < subframes; ++k) pitch_out[k] = 0;
    *lag_index = 0;
    *contour_index = 0;
    *corr = 0.0f;
    return 1;
  };

  // Stage 0: the frame at 8 and 4 kHz; the 4 kHz one low-passed by a
  // two-sample sum.
  float frame8[kMaxFrame8];
  float frame4[kMaxFrame4];
  if (fs_khz == 16) {
    Decimate2(frame, len, frame8);
  } else if (fs_khz == 12) {
    Resample12To8(frame, len, frame8);
  } else {
    std::memcpy(frame8, frame, sizeof(float) * static_cast<size_t>(len8));
  }
  Decimate2(frame8, len8, frame4);
  for (int i = len4 - 1; i > 0; --i) frame4[i] = Truncate16(std::trunc(frame4[i]) + frame4[i - 1]);

  // Stage 1: normalised correlation of the target (the analysed subframes)
  // with the lagged signal, with the normaliser bias and a slight
  // preference for short lags; local maxima near the best are candidates.
  // The target reaches back as far as the longest lag allows (12 ms with
  // two subframes): a long period then has a pulse inside it.
  const int min4 = kPitchMinLagMs * 4;
  const int max4 = kPitchMaxLagMs * 4;
  const int n4 = len4 - max4;
  const float* target4 = frame4 + len4 - n4;
  const float et4 = Dot(target4, target4, n4);
  float c1[kPitchMaxLagMs * 4 + 2];
  float best1 = 0.0f;
  for (int lag = min4; lag <= max4; ++lag) {
    const float* basis = target4 - lag;
    const float c = Dot(target4, basis, n4);
    const float eb = Dot(basis, basis, n4);
    float cn = 2.0f * c / (et4 + eb + kPitchNormaliserBias * static_cast<float>(n4));
    cn -= cn * static_cast<float>(lag) / 4096.0f;
    c1[lag] = cn;
    best1 = std::max(best1, cn);
  }
  if (best1 <= 0.0f) return unvoiced();
  Candidate cands[kPitchMaxLagMs * 4];
  int count = 0;
  for (int lag = min4; lag <= max4; ++lag) {
    const float v = c1[lag];
    if (v < thres1 * best1) continue;
    if (lag > min4 && c1[lag - 1] > v) continue;
    if (lag < max4 && c1[lag + 1] >= v) continue;
    cands[count++] = {v, lag};
  }
  // Best first, equal scores in lag order (insertion sort: no allocation).
  for (int i = 1; i < count; ++i) {
    const Candidate c = cands[i];
    int j = i;
    for (; j > 0 && cands[j - 1].score < c.score; --j) cands[j] = cands[j - 1];
    cands[j] = c;
  }
  count = std::min(count, kCandidates[complexity]);

  // Stage 2: each candidate refined at 8 kHz and scored with the short-lag
  // and previous-lag biases; the best score decides voicing.
  // The target as long as the lags and the interpolator's reach allow.
  const int n8 = len8 - kPitchMaxLagMs * 8 - kInterpTaps / 2;
  // Scored on a [1 2 1] / 4 smoothed copy: the correlation sequence of the
  // whitened signal is then wide enough to interpolate between lags.
  float smooth8[kMaxFrame8];
  smooth8[0] = 0.75f * frame8[0] + 0.25f * frame8[1];
  for (int i = 1; i + 1 < len8; ++i) {
    smooth8[i] = 0.25f * frame8[i - 1] + 0.5f * frame8[i] + 0.25f * frame8[i + 1];
  }
  smooth8[len8 - 1] = 0.25f * frame8[len8 - 2] + 0.75f * frame8[len8 - 1];
  const float* target8 = smooth8 + len8 - n8;
  const int min8 = kPitchMinLagMs * 8;
  const int max8 = kPitchMaxLagMs * 8;
  const float et8 = Dot(target8, target8, n8);
  const float bias8 = kFineBias * static_cast<float>(n8);
  const float span8 = std::log2(static_cast<float>(max8) / static_cast<float>(min8));
  const float prev8 = static_cast<float>(prev_lag) * 8.0f / static_cast<float>(fs_khz);
  // Correlations and basis energies per integer lag, computed on demand
  // over the reach of the interpolator.
  constexpr int kLo = kPitchMinLagMs * 8 - kInterpTaps / 2;
  constexpr int kHi = kPitchMaxLagMs * 8 + kInterpTaps / 2;
  float cc8[kHi - kLo + 1];
  float ee8[kHi - kLo + 1];
  bool have[kHi - kLo + 1] = {};
  auto at = [&](int lag) {
    const int k = lag - kLo;
    if (!have[k]) {
      const float* basis = target8 - lag;
      cc8[k] = Dot(target8, basis, n8);
      ee8[k] = Dot(basis, basis, n8);
      have[k] = true;
    }
    return k;
  };
  bool seen[kPitchMaxLagMs * 8 + 1] = {};
  float best_score = -1e30f;
  float best_cn = 0.0f;
  float best8 = 0.0f;
  const float* taps = InterpTable();
  for (int i = 0; i < count; ++i) {
    for (int lag = 2 * cands[i].lag - 2; lag <= 2 * cands[i].lag + 2; ++lag) {
      if (lag < min8 || lag > max8 || seen[lag]) continue;
      seen[lag] = true;
      // The normalised correlation between grid lags, by band-limited
      // interpolation of the correlation sequence: a period that falls
      // between two samples scores as high as one on the grid.
      for (int f = 0; f < kInterpSteps; ++f) {
        const float* h = taps + f * kInterpTaps;
        float c = 0.0f;
        for (int t = 0; t < kInterpTaps; ++t) c += h[t] * cc8[at(lag - kInterpTaps / 2 + 1 + t)];
        const float frac = static_cast<float>(f) / kInterpSteps;
        const float eb = (1.0f - frac) * ee8[at(lag)] + frac * ee8[at(lag + 1)];
        const float cn = c / std::sqrt((et8 + bias8) * (eb + bias8));
        const float lag_f = static_cast<float>(lag) + frac;
        if (lag_f > static_cast<float>(max8)) break;
        float score = cn * (1.0f - kShortLagBias * std::log2(lag_f / min8) / span8);
        if (prev_lag > 0) {
          const float d = std::fabs(std::log2(lag_f / prev8));
          score -= kPrevLagBias * prev_corr * std::min(d, kPrevLagSpan);
        }
        if (score > best_score) {
          best_score = score;
          best_cn = cn;
          best8 = lag_f;
        }
      }
    }
  }
  if (best8 == 0.0f) return unvoiced();
  // Voicing from the unsmoothed signal at the chosen lag: smoothing leaves
  // fewer independent samples, so noise would correlate more there.
  {
    const float* raw = frame8 + len8 - n8;
    const int base = static_cast<int>(best8);
    const int f = static_cast<int>(std::lround((best8 - static_cast<float>(base)) * kInterpSteps));
    const float* h = taps + f * kInterpTaps;
    float c = 0.0f;
    for (int t = 0; t < kInterpTaps; ++t) {
      const int lag = base - kInterpTaps / 2 + 1 + t;
      c += h[t] * Dot(raw, raw - lag, n8);
    }
    const float er = Dot(raw, raw, n8);
    const float eb = Dot(raw - base, raw - base, n8);
    best_cn = c / std::sqrt((er + bias8) * (eb + bias8));
  }
  if (best_cn < thres2) return unvoiced();

  // Stage 3: subframe lags at the input rate, from contours around the
  // winning lag; flat contours are preferred.
  const int sub = 5 * fs_khz;
  const int n = sub * subframes;
  const float* target = frame + len - n;
  const int min_lag = kPitchMinLagMs * fs_khz;
  const int max_lag = kPitchMaxLagMs * fs_khz;
  const int centre = static_cast<int>(std::lround(best8 * static_cast<float>(fs_khz) / 8.0f));
  const int shift = fs_khz / 8;  // search around the centre: one lag of 8 kHz
  const int table_spread = subframes == 2 ? 4 : 8;
  const int allowed = std::clamp(centre * 3 / 100, 1, 4) * (subframes / 2);
  constexpr int kMaxOffset = 4;
  constexpr int kReach = kMaxOffset + 2;
  float cc[kPitchMaxSubframes][2 * kReach + 1];
  float ce[kPitchMaxSubframes][2 * kReach + 1];
  float et[kPitchMaxSubframes];
  for (int k = 0; k < subframes; ++k) {
    const float* t = target + k * sub;
    et[k] = Dot(t, t, sub);
    for (int o = -kReach; o <= kReach; ++o) {
      const int lag = std::clamp(centre + o, min_lag, max_lag);
      cc[k][o + kReach] = Dot(t, t - lag, sub);
      ce[k][o + kReach] = Dot(t - lag, t - lag, sub);
    }
  }
  float et_sum = 0.0f;
  for (int k = 0; k < subframes; ++k) et_sum += et[k];
  const float bias = kFineBias * static_cast<float>(n);
  float best3 = -1e30f;
  float best3_cn = 0.0f;
  int best_shift = 0;
  int best_contour = 0;
  const int contours = ContourCount(subframes, complexity);
  for (int s = -shift; s <= shift; ++s) {
    for (int j = 0; j < contours; ++j) {
      const int8_t* off = Contour(subframes, j);
      const int spread = std::abs(off[subframes - 1] - off[0]);
      if (spread > allowed) continue;
      float c = 0.0f;
      float eb = 0.0f;
      for (int k = 0; k < subframes; ++k) {
        const int o = std::clamp(s + off[k], -kReach, kReach) + kReach;
        c += cc[k][o];
        eb += ce[k][o];
      }
      const float cn = c / std::sqrt((et_sum + bias) * (eb + bias));
      const float score =
          cn - kFlatContourBias * static_cast<float>(spread) / static_cast<float>(table_spread);
      if (score > best3) {
        best3 = score;
        best3_cn = cn;
        best_shift = s;
        best_contour = j;
      }
    }
  }
  const int8_t* off = Contour(subframes, best_contour);
  for (int k = 0; k < subframes; ++k) {
    pitch_out[k] = std::clamp(centre + best_shift + off[k], min_lag, max_lag);
  }
  *lag_index = static_cast<int16_t>(std::clamp(centre + best_shift, min_lag, max_lag) - min_lag);
  *contour_index = static_cast<int8_t>(best_contour);
  *corr = best3_cn;
  return 0;
}
