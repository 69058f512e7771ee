/*
 * Estimates the pitch lag of successive 160-sample frames and follows it over time. pitch_proc
 * removes the mean, filters the frame, stores it behind the previous one and searches three lag
 * ranges; pitchtrack_proc takes the resulting lag, zero for no pitch, and reports it only after
 * its neighbours confirm it. Each init function comes before the parameters are written, and both
 * objects carry state from frame to frame, so frames must arrive in order.
 */
#include "apm/howling/estpitch.h"

#include <cmath>
#include <cstring>

#include "apm/dsp/saturate.h"
#include "foundation/rtc_base/checks.h"

namespace {

// Fifth-order low-pass at 8 kHz: flat to about 800 Hz, more than 50 dB
// down from about 1200 Hz.
constexpr float kLowpassNum[6] = {0.008233f, -0.004879f, 0.007632f,
                                  0.007632f, -0.004879f, 0.008233f};
constexpr float kLowpassDen[6] = {1.0f, -3.6868f, 5.8926f, -5.0085f, 2.2518f, -0.4271f};
constexpr int kSmoothing = 9;

// Best normalised correlation over lags [from, to]; the first of equal
// values wins.
void Search(const int16_t* x, int from, int to, float* best, int* lag) {
  *best = -1.0f;
  *lag = 0;
  // Lags end at 147, below the 160 samples of the previous frame that lie in front of the current
  // one. If no correlation exceeds -1, the lag stays 0.
  for (int l = from; l <= to; ++l) {
    const float r = EXxcorr(x, l, N_FRAMELEN);
    if (r > *best) {
      *best = r;
      *lag = l;
    }
  }
}

}  // namespace

// The energy and voicing thresholds are left untouched; the caller must write them before
// pitch_proc.
void pitch_init(PitchEstimator* est) {
  std::memset(est->frames, 0, sizeof(est->frames));
  fliter_init(&est->lowpass);
  fliter_init(&est->smoothing);
  est->voicing = 0.0f;
  est->enabled = 1;
}

void pitch_cfg(PitchEstimator* est) {
  FilterState* lp = &est->lowpass;
  lp->type = kFilterIir;
  lp->channels = 1;
  lp->num_count = 6;
  lp->den_count = 6;
  std::memcpy(lp->num, kLowpassNum, sizeof(kLowpassNum));
  std::memcpy(lp->den, kLowpassDen, sizeof(kLowpassDen));
  FilterState* sm = &est->smoothing;
  sm->type = kFilterMovingAverage;
  sm->channels = 1;
  sm->num_count = kSmoothing;
}

float pitch_energy_db(const int16_t* y, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(y[i]) * y[i];
  // Digital silence gives minus infinity, which fails any finite threshold. A constant value of
  // 100 gives 40 dB.
  return static_cast<float>(10.0 * std::log10(sum / n));
}

int pitch_proc(PitchEstimator* est, const int16_t* x, int inLen) {
  RTC_CHECK(inLen == N_FRAMELEN);
  est->voicing = 0.0f;
  const float m = EXmath(x, inLen);
  int16_t y[N_FRAMELEN];
  for (int i = 0; i < N_FRAMELEN; ++i) y[i] = SaturateToInt16(static_cast<float>(x[i]) - m);
  fliter_proc(&est->lowpass, y, N_FRAMELEN, y);
  fliter_proc(&est->smoothing, y, N_FRAMELEN, y);
  // History moves on before the early return below, so quiet or disabled frames still leave the
  // right predecessor for the next search.
  std::memcpy(est->frames, est->frames + N_FRAMELEN, sizeof(int16_t) * N_FRAMELEN);
  std::memcpy(est->frames + N_FRAMELEN, y, sizeof(y));

  const float energy = pitch_energy_db(y, N_FRAMELEN);
  if (!(energy > est->energy_threshold) || est->enabled == 0) return 0;

  const int16_t* current = est->frames + N_FRAMELEN;
  float r1, r2, r3;
  int lag1, lag2, lag3;
  Search(current, 80, 147, &r1, &lag1);
  Search(current, 40, 79, &r2, &lag2);
  Search(current, 20, 39, &r3, &lag3);
  // A signal with period 50 also repeats at lag 100, so a shorter lag wins when it reaches 96% of
  // the longer one's correlation. With r1 = 0.90 and r2 = 0.88 the limit is 0.864 and lag2 is
  // taken; r3 would then need 0.8448.
  const bool p2 = static_cast<double>(r2) >= 0.96 * static_cast<double>(r1);
  const float c = p2 ? r2 : r1;
  const bool p3 = static_cast<double>(r3) >= 0.96 * static_cast<double>(c);
  // Voicing is the mean of the three peaks plus the chosen peak, so it can approach 2 rather than
  // 1.
  const double v = (static_cast<double>(r1) + r2 + r3) / 3.0 + (p3 ? r3 : c);
  est->voicing = static_cast<float>(v);
  if (!(v > static_cast<double>(est->voicing_threshold))) return 0;
  return p3 ? lag3 : (p2 ? lag2 : lag1);
}

void pitchtrack_init(PitchTracker* tracker) {
  std::memset(static_cast<void*>(tracker), 0, sizeof(*tracker));
}

float pitchtrack_proc(PitchTracker* t, int32_t lag) {
  std::memmove(t->lags, t->lags + 1, sizeof(int32_t) * (kPitchTrackLags - 1));
  t->lags[kPitchTrackLags - 1] = lag;
  const int b = t->look_back;
  const int at = kPitchTrackLags - 1 - b;
  bool stands = at - t->before >= 0 && at >= 0;
  // Every lag from `before` places ahead of the candidate up to the newest must be non-zero. With
  // look_back = 1 and before = 1 these are entries 3, 4 and 5.
  for (int k = at - t->before; stands && k < kPitchTrackLags; ++k) stands = t->lags[k] != 0;
  int32_t accepted = 0;
  if (!stands) {
    t->jump = 0;
  } else {
    const int32_t cand = t->lags[at];
    bool reject = false;
    // After a rejected jump the comparison with the previous lag is skipped, otherwise a real move
    // to a new pitch could never be accepted. The flag stays set until a gap in the lags clears
    // it.
    if (at >= 1 && t->jump == 0) {
      const int32_t prev = t->lags[at - 1];
      reject = cand - prev > t->jump_rise_prev || prev - cand > t->jump_fall_prev;
    }
    if (at + 1 < kPitchTrackLags) {
      const int32_t next = t->lags[at + 1];
      reject = reject || cand - next > t->jump_fall_next || next - cand > t->jump_rise_next;
    }
    if (reject) {
      t->jump = 1;
    } else {
      accepted = cand;
    }
  }
  std::memmove(t->accepted, t->accepted + 1, sizeof(int32_t) * (kPitchTrackAccepted - 1));
  t->accepted[kPitchTrackAccepted - 1] = accepted;
  t->current = accepted;
  const int w = t->window < 1 ? 1 : (t->window > kPitchTrackAccepted ? kPitchTrackAccepted
                                                                        : t->window);
  t->window_sum = 0;
  // Rejected and missing values are in the sum as zeros, and the divisor stays w.
  for (int k = kPitchTrackAccepted - w; k < kPitchTrackAccepted; ++k) t->window_sum += t->accepted[k];
  t->run = accepted != 0 ? t->run + 1 : 0;
  if (t->run > t->min_run) {
    t->value = static_cast<float>(t->window_sum) / static_cast<float>(w);
    // Running mean of the reported values: a mean of 50 over three values and a new 54 give 204 /
    // 4 = 51.
    t->long_term_mean = (t->long_term_mean * static_cast<float>(t->long_term_count) + t->value) /
                        static_cast<float>(t->long_term_count + 1);
    ++t->long_term_count;
  } else {
    t->value = 0.0f;
  }
  return t->value;
}
