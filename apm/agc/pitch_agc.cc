/*
 * Tracks the pitch of 10 ms frames and reports whether low pitch has persisted. Each frame goes
 * through the voice activity detector, whose results set the voicing threshold, then into a sample
 * history that Whiten turns into a prediction residual for the pitch search. The lags found feed
 * the output period, the next frame's search and a counter-based low-pitch state. Frames must
 * arrive in order after pitchagc_init, because history, voicing and lags carry over.
 */
#include "apm/agc/pitch_agc.h"

#include <cmath>
#include <cstring>

#include "apm/agc/corvan_pitch_analysis.h"

namespace corvan_pitch {
namespace {

constexpr int kOrder = 10;
// Window and residual both end at history index 672 (448 + 224 and 160 + 512), so the predictor is
// fitted to the newest 14 ms but filters the whole residual.
constexpr int kWindowStart = 448;   // history index of the analysis window
constexpr int kWindowLength = 224;  // 2 ms rising, 10 ms flat, 2 ms falling
constexpr int kTaper = 32;
constexpr int kResidualStart = 160;  // history index of residual sample 0
constexpr int kResidualLength = 512;
constexpr float kThreshold1 = 0.740005f;
constexpr int kComplexity = 2;

// Windows from the recursion s[j + 1] = c s[j] - s[j - 1] with
// c = 2 - (pi / 33)^2: a sine from 0 (second value pi / 33) and a cosine
// from 1 (second value c / 2) over 16 steps, each step spread over two
// samples.
struct Windows {
  Windows() {
    constexpr float c = 1.990937f;
    float s[kTaper / 2 + 1];
    float f[kTaper / 2 + 1];
    s[0] = 0.0f;
    s[1] = 0.0951998f;
    f[0] = 1.0f;
    f[1] = 0.9954685f;
    for (int j = 1; j < kTaper / 2; ++j) {
      s[j + 1] = c * s[j] - s[j - 1];
      f[j + 1] = c * f[j] - f[j - 1];
    }
    // Even samples are midpoints between recursion values: rising starts 0.0476, 0.0952.
    for (int j = 0; j < kTaper / 2; ++j) {
      rising[2 * j] = 0.5f * (s[j] + s[j + 1]);
      rising[2 * j + 1] = s[j + 1];
      falling[2 * j] = 0.5f * (f[j] + f[j + 1]);
      falling[2 * j + 1] = f[j + 1];
    }
  }
  float rising[kTaper];
  float falling[kTaper];
};

const Windows& WindowTable() {
  static const Windows w;
  return w;
}

// Prediction coefficients a[1..order] (x[n] ~ sum a[j] x[n - j]) from the
// autocorrelation r[0..order]: reflection coefficients by the Schur
// recursion, then the step-up recursion.
void Predictor(const float* r, float* a) {
  float c0[kOrder + 1];
  float c1[kOrder + 1];
  for (int k = 0; k <= kOrder; ++k) c0[k] = c1[k] = r[k];
  float rc[kOrder];
  for (int k = 0; k < kOrder; ++k) {
    // The floor avoids a division by zero when the remaining prediction error vanishes.
    rc[k] = -c0[k + 1] / std::max(c1[0], 1e-9f);
    for (int n = 0; n < kOrder - k; ++n) {
      const float t0 = c0[n + k + 1];
      const float t1 = c1[n];
      c0[n + k + 1] = t0 + t1 * rc[k];
      c1[n] = t1 + t0 * rc[k];
    }
  }
  float alpha[kOrder + 1] = {1.0f};
  for (int m = 0; m < kOrder; ++m) {
    // The mirrored terms need the old coefficients, so the update goes to a separate array. The
    // sign flips at the end: r = {1, 0.5} gives rc[0] = -0.5 and a[1] = 0.5 at order 1.
    float next[kOrder + 1];
    for (int i = 0; i <= m + 1; ++i) {
      const float mirrored = (m + 1 - i) <= m ? alpha[m + 1 - i] : 0.0f;
      next[i] = (i <= m ? alpha[i] : 0.0f) + rc[m] * mirrored;
    }
    std::memcpy(alpha, next, sizeof(float) * static_cast<size_t>(m + 2));
  }
  for (int j = 1; j <= kOrder; ++j) a[j] = -alpha[j];
}

void Whiten(const float* h, float* e) {
  const Windows& win = WindowTable();
  float w[kWindowLength];
  const float* x = h + kWindowStart;
  for (int i = 0; i < kTaper; ++i) {
    w[i] = x[i] * win.rising[i];
    w[kWindowLength - kTaper + i] = x[kWindowLength - kTaper + i] * win.falling[i];
  }
  std::memcpy(w + kTaper, x + kTaper, sizeof(float) * (kWindowLength - 2 * kTaper));
  float r[kOrder + 1];
  for (int lag = 0; lag <= kOrder; ++lag) {
    float sum = 0.0f;
    for (int i = lag; i < kWindowLength; ++i) sum += w[i] * w[i - lag];
    r[lag] = sum;
  }
  // The added noise floor keeps r[0] positive: a silent window gives zero coefficients, and the
  // residual equals the input. The 0.99^j weights below shrink a[10] to about 0.904 of its value,
  // which damps sharp resonances.
  r[0] += 0.001f * r[0] + 1.0f;
  float a[kOrder + 1];
  Predictor(r, a);
  float g = 1.0f;
  for (int j = 1; j <= kOrder; ++j) {
    g *= 0.99f;
    a[j] *= g;
  }
  // Prediction needs ten earlier samples, so the first ten residuals are 0 and nothing before
  // history index 160 is read.
  for (int n = 0; n < kOrder; ++n) e[n] = 0.0f;
  for (int n = kOrder; n < kResidualLength; ++n) {
    const float* y = h + kResidualStart + n;
    float p = 0.0f;
    for (int j = 1; j <= kOrder; ++j) p += a[j] * y[-j];
    e[n] = y[0] - p;
  }
}

}  // namespace

// last_voicing is 0 after a voiced frame, which lowers the threshold by 0.15 and makes voicing
// easier to continue. Full activity (256) after a voiced frame with no tilt gives 0.596 - 0.1 -
// 0.15 = 0.346.
float VoicingThreshold(int32_t activity_q8, int32_t last_voicing, int32_t tilt_q15) {
  float t = static_cast<float>(0.596 - 0.1 * activity_q8 / 256.0);
  t = static_cast<float>(static_cast<double>(t) - 0.15 * (1 - last_voicing));
  t = static_cast<float>(static_cast<double>(t) - 0.1 * tilt_q15 / 32768.0);
  return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

const float* RisingWindow() { return WindowTable().rising; }
const float* FallingWindow() { return WindowTable().falling; }

}  // namespace corvan_pitch

int pitchagc_init(PitchAgcState* state) {
  // A nonzero flag skips everything, so the caller must clear it before the first call. A
  // last_voicing of 1 means unvoiced, so the first threshold gets no reduction.
  if (state->initialised != 0) return 0;
  std::memset(static_cast<void*>(state), 0, sizeof(*state));
  state->initialised = 1;
  state->frame_ms = 10;
  state->rate_khz = 16;
  state->last_voicing = 1;
  state->vad_frame_ms = state->frame_ms;
  state->vad_rate_khz = state->rate_khz;
  pitch_vad_init(&state->vad);
  corvan_pitch::RisingWindow();  // tables built before the first frame
  return 0;
}

int pitchagc_proc(const int16_t* frame, float* period_ms, PitchAgcState* state) {
  using namespace corvan_pitch;
  pitch_vad_proc(&state->vad, frame, kPitchAgcFrame, &state->speech_activity,
                 &state->input_tilt);
  const float threshold =
      VoicingThreshold(state->speech_activity, state->last_voicing, state->input_tilt);

  std::memmove(state->history, state->history + kPitchAgcFrame,
               sizeof(float) * (kPitchAgcHistory - kPitchAgcFrame));
  float* tail = state->history + kPitchAgcHistory - kPitchAgcFrame;
  for (int i = 0; i < kPitchAgcFrame; ++i) tail[i] = static_cast<float>(frame[i]);

  float e[kResidualLength];
  Whiten(state->history, e);
  int lags[kPitchAgcSubframes];
  int16_t lag_index = 0;
  int8_t contour = 0;
  // The previous frame's last subframe lag (0 after an unvoiced frame).
  const int prev_lag = state->lags[kPitchAgcSubframes - 1];
  // The threshold and prev_lag were taken from the previous frame's state before this call and the
  // lines after it overwrite them.
  state->last_voicing = CorvanApm_silk_pitch_analysis_core_FLP(
      e, lags, &lag_index, &contour, &state->correlation, prev_lag, state->rate_khz,
      kComplexity, kPitchAgcSubframes, kThreshold1, threshold);
  state->lags[0] = lags[0];
  state->lags[1] = lags[1];
  state->contour_index = static_cast<uint8_t>(contour);
  *period_ms = static_cast<float>(state->lags[0]) * 0.0625f;

  const bool low = std::abs(state->lags[0]) >= kPitchAgcLowLag;
  // In state 0 the low frames need not be consecutive: the count is kept across other frames, and
  // the fifth one switches to state 1.
  if (state->low_pitch_state == 0) {
    if (!low) return 0;
    const int before = state->low_pitch_frames++;
    if (before >= 4) {
      state->low_pitch_state = 1;
      state->state_frames = 0;
      return 1;
    }
    return 0;
  }
  const int before = state->state_frames++;
  // State 1 holds for 50 frames; the next one decides without being counted itself. At least 31
  // low frames keep the state, and the five that led into it count towards the first such
  // decision.
  if (before <= 49) {
    if (low) ++state->low_pitch_frames;
    return 1;
  }
  state->low_pitch_state = state->low_pitch_frames >= 31 ? 1 : 0;
  state->state_frames = 0;
  state->low_pitch_frames = 0;
  return state->low_pitch_state;
}
