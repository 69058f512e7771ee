// Residual echo analysis: how much of the adaptive filter's output is still
// echo, bin by bin, from the coherence between the output and a reference
// built from the filter's echo estimate, limited by frame-level tests, with
// an echo-only detector and a noise-floor driven hangover.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/aec/mdf.h"
#include "apm/aec/mdf_internal.h"

namespace {

// Stack arrays here have kBins entries whatever the frame size is, so a loop that runs to N/2 on
// them also has to stay below kBins.
constexpr int kBins = kResidualBins;
// Weight of the new value in the smoothing of the low-band and full-band
// statistics: 1 - 0.9 in single precision.
constexpr float kNewWeight = 1.0f - 0.9f;

// Power in dB relative to a squared 16-bit full scale. The 1e-10 keeps log10 away from zero, so
// silence reads as -100 dB; a power of 1073741 reads as about -30 dB.
float Db(float power) {
  return 10.0f * std::log10(power / (32768.0f * 32768.0f) + 1e-10f);
}

// Bin k of a packed spectrum of N points; zero past N/2.
inline void Bin(const float* S, int N, int k, float* re, float* im) {
  // The packed layout is the real DC value, then re/im pairs, then the real value of bin N/2 at
  // the end. With N = 8, bin 1 is S[1], S[2], bin 4 is S[7], and bin 5 reads as zero.
  const int half = N / 2;
  if (k == 0) {
    *re = S[0];
    *im = 0.0f;
  } else if (k < half) {
    *re = S[2 * k - 1];
    *im = S[2 * k];
  } else if (k == half) {
    *re = S[N - 1];
    *im = 0.0f;
  } else {
    *re = 0.0f;
    *im = 0.0f;
  }
}

// Fills all kBins entries, with zeros past N/2, so callers need not clear P first.
void Powers(const float* S, int N, float* P) {
  for (int k = 0; k < kBins; ++k) {
    float re;
    float im;
    Bin(S, N, k, &re, &im);
    P[k] = re * re + im * im;
  }
}

// Normalised correlation at lag zero without its sign, from 0 to 1. If either signal is silent its
// energy is replaced by 1, so the result is 0 and not 0/0.
float Coherence(const float* a, const float* b, int n) {
  double ab = 0.0;
  double aa = 0.0;
  double bb = 0.0;
  for (int i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  if (aa == 0.0) aa = 1.0;
  if (bb == 0.0) bb = 1.0;
  return static_cast<float>(std::fabs(ab) / std::sqrt(aa * bb));
}

// Wraps instead of saturating: 40000.7 is cut to 40000 and becomes -25536. The clamp to 32 bits
// keeps the integer conversion defined for huge or infinite input, and -32768 is moved to -32767
// so the range is symmetric.
int16_t WrapTo16(float v) {
  if (!(v == v)) return 0;
  const double t = std::trunc(static_cast<double>(v));
  const auto wide = static_cast<int64_t>(std::clamp(t, -2147483648.0, 2147483647.0));
  auto s = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(wide) & 0xFFFFu));
  if (s == -32768) s = -32767;
  return s;
}

}  // namespace

// Call once per frame after speex_echo_process, whose histories and leak statistics it reads.
// Every call advances the smoothed state in st, so a second call on the same frame would count
// that frame twice.
void speex_echo_residual_analysis(SpeexEchoFilter* st, float* residual, const int16_t* /*frame*/,
                                  const float* noise) {
  EchoResidualState* ra = &st->ra;
  const int fs = st->frame_size;
  const int N = st->window_size;
  const int half = N / 2;
  const int rate = st->sampling_rate;
  const float* near = st->near_history;
  const float* out = st->out_history;
  const float* echo = st->echo_deemph_history;
  const float* x = st->x;
  const float* far = st->far_history + fs;

  // 1. Far-end activity and the level detector on far plus echo.
  int16_t a16[kMdfMaxFrame];
  int16_t b16[kMdfMaxFrame];
  // far already points at the newer frame of its history, while echo points at the start of both
  // frames, hence the fs offset on echo only.
  for (int i = 0; i < fs; ++i) {
    a16[i] = WrapTo16(far[i]);
    b16[i] = WrapTo16(far[i] + echo[fs + i]);
  }
  const float L = envelopeagvdb_proc(&ra->envelope, a16, fs);
  // The hold is set only when the far end goes from quiet to active. It then counts down even
  // while the far end stays active, so the forced cap of step 9 covers the onset frame and the
  // eight after it.
  if (ra->far_active == 0 && L > -28.0f) {
    ra->far_active = 1;
    ra->far_hold = 9;
  } else {
    ra->far_active = L > -28.0f ? 1 : 0;
    if (ra->far_hold > 0) ra->far_hold -= 1;
  }
  // The result matters only before adaptation (step 11), but the detector is run on every frame so
  // that its state follows the signal.
  const int v = levelvad_proc(&ra->level_vad, b16, fs);

  // 2. Loudness of the far end and the echo estimate.
  float m = 0.0f;
  for (int i = 0; i < fs; ++i) {
    // Takes the larger magnitude of the two signals at each sample; an echo sample that is not a
    // number is ignored in favour of the far end.
    const float ax = std::fabs(x[i]);
    const float ae = std::fabs(echo[i]);
    m += (echo[i] == echo[i]) ? std::max(ae, ax) : ax;
  }
  m /= static_cast<float>(fs);
  // Fast attack, slow release: from 0, a frame with m = 300 gives 270 at once, and a silent frame
  // after it only falls to 243.
  ra->level = m > ra->level ? 0.9f * m + 0.1f * ra->level : 0.1f * m + 0.9f * ra->level;
  // Each loud frame uses up one count and renews the 62-frame hold. When the count runs out the
  // flag is raised and this block no longer runs.
  if (ra->level > 200.0f && ra->loud_countdown > 0) {
    ra->loud_hold = 62;
    ra->loud_countdown -= 1;
    if (ra->loud_countdown == 0) ra->loud_flag = 1;
  }
  // Read before the decrement, so the frame that sets the hold already sees 62 and the hold spans
  // 62 frames in all.
  const int h = ra->loud_hold;
  if (ra->loud_hold > 0) ra->loud_hold -= 1;

  // 3. Reference.
  float ref[2 * kMdfMaxFrame];
  // Before adaptation the echo estimate can be far too small, so the far end itself stands in
  // wherever it is larger. An adapted filter in the loud hold gets only a tenth of it. Once the
  // loud count is used up, the plain echo estimate serves in either case.
  if ((!st->adapted || h > 0) && ra->loud_countdown > 0) {
    for (int i = 0; i < N; ++i) {
      if (st->adapted) {
        ref[i] = 0.9f * echo[i] + 0.1f * x[i];
      } else {
        ref[i] = std::fabs(echo[i]) > std::fabs(x[i]) ? echo[i] : x[i];
      }
    }
  } else {
    std::memcpy(ref, echo, sizeof(float) * static_cast<size_t>(N));
  }
  // Mode 0 overrides the choice above. An amplitude factor of 0.01 lowers the reference power by
  // 10000.
  if (ra->nlp_mode == 0) {
    for (int i = 0; i < N; ++i) ref[i] = 0.01f * echo[i];
  }
  float* abs_ref = st->abs_ref_history;
  // Only the newer half is taken from this frame; the older half is what the previous call stored,
  // so abs_ref may differ from |ref| there.
  std::memmove(abs_ref, abs_ref + half, sizeof(float) * static_cast<size_t>(N - half));
  for (int i = half; i < N; ++i) abs_ref[i] = std::fabs(ref[i]);

  // 4. Coherences over the two frames.
  ra->c1 = 0.9f * ra->c1 + 0.1f * Coherence(echo, near, N);
  // A high c1 with a low c2 means that the echo reached the microphone but was largely removed
  // from the output. speex_echo_residual writes unsmoothed values into the same two fields.
  ra->c2 = 0.9f * ra->c2 + 0.1f * Coherence(echo, out, N);
  const float c1 = ra->c1;
  const float c2 = ra->c2;

  // 5. Spectra of the windowed signals.
  float tmp[2 * kMdfMaxFrame];
  float s_abs[2 * kMdfMaxFrame];
  float s_out[2 * kMdfMaxFrame];
  float s_near[2 * kMdfMaxFrame];
  // Borrows the first channel of Y, so the echo spectrum left there by speex_echo_process is lost
  // after this call.
  float* s_ref = st->Y;
  const float* w = st->window;
  for (int i = 0; i < N; ++i) tmp[i] = ref[i] * w[i];
  speex_fft_forward(st->fft_table, tmp, s_ref);
  for (int i = 0; i < N; ++i) tmp[i] = abs_ref[i] * w[i];
  speex_fft_forward(st->fft_table, tmp, s_abs);
  for (int i = 0; i < N; ++i) tmp[i] = out[i] * w[i];
  speex_fft_forward(st->fft_table, tmp, s_out);
  for (int i = 0; i < N; ++i) tmp[i] = near[i] * w[i];
  speex_fft_forward(st->fft_table, tmp, s_near);
  float p_ref[kBins];
  float p_abs[kBins];
  float p_out[kBins];
  float p_near[kBins];
  Powers(s_ref, N, p_ref);
  Powers(s_abs, N, p_abs);
  Powers(s_out, N, p_out);
  Powers(s_near, N, p_near);

  // 6. Smoothed spectra and coherences per bin.
  float coh_or[kBins];
  float A = 0.0f;
  float B = 0.0f;
  for (int k = 0; k < kBins; ++k) {
    float nr, ni, rr, ri, orr, oi;
    Bin(s_near, N, k, &nr, &ni);
    Bin(s_ref, N, k, &rr, &ri);
    Bin(s_out, N, k, &orr, &oi);
    // The averaging over frames is what gives the coherence a meaning: for one frame alone the
    // squared cross term equals the product of the two powers, and every non-silent bin would read
    // 1.
    ra->s_nn[k] = 0.9f * ra->s_nn[k] + 0.1f * (nr * nr + ni * ni);
    ra->s_oo[k] = 0.9f * ra->s_oo[k] + 0.1f * (orr * orr + oi * oi);
    ra->s_rr[k] = 0.9f * ra->s_rr[k] + 0.1f * (rr * rr + ri * ri);
    ra->s_nr[k][0] = 0.9f * ra->s_nr[k][0] + 0.1f * (nr * rr + ni * ri);
    ra->s_nr[k][1] = 0.9f * ra->s_nr[k][1] + 0.1f * (nr * ri - ni * rr);
    ra->s_or[k][0] = 0.9f * ra->s_or[k][0] + 0.1f * (orr * rr + oi * ri);
    ra->s_or[k][1] = 0.9f * ra->s_or[k][1] + 0.1f * (orr * ri - oi * rr);
    const float nr2 = ra->s_nr[k][0] * ra->s_nr[k][0] + ra->s_nr[k][1] * ra->s_nr[k][1];
    const float or2 = ra->s_or[k][0] * ra->s_or[k][0] + ra->s_or[k][1] * ra->s_or[k][1];
    const float coh_nr = nr2 / (ra->s_nn[k] * ra->s_rr[k] + 1e-10f);
    coh_or[k] = or2 / (ra->s_rr[k] * ra->s_oo[k] + 1e-10f);
    A += coh_or[k];
    B += coh_nr;
  }
  // The mean is over kBins, so for a short window the zero bins past N/2 pull A and B down.
  A /= static_cast<float>(kBins);
  B /= static_cast<float>(kBins);

  // 7. Echo return loss enhancement of this frame.
  double near_energy = 0.0;
  double out_energy = 0.0;
  // Only the newer frame counts here, unlike the coherences of step 4. Silence on both sides gives
  // 0 dB.
  for (int i = fs; i < N; ++i) {
    near_energy += static_cast<double>(near[i]) * near[i];
    out_energy += static_cast<double>(out[i]) * out[i];
  }
  const float e = std::min(30.0f, static_cast<float>(10.0 * std::log10(near_energy + 1e-10) -
                                                     10.0 * std::log10(out_energy + 1e-10)));
  // A frame louder than the microphone takes effect at once and doubled, then fades: e = -3 gives
  // -6, and e = 10 on the next frame gives -4.4.
  if (e < 0.0f) {
    st->erle_smooth = 2.0f * e;
  } else {
    st->erle_smooth = static_cast<float>(0.9 * st->erle_smooth + 0.1 * e);
  }
  const float p = std::min(st->Pey / 16384.0f, 16.0f);

  // 8. Output louder than the microphone: the reference is raised.
  if (c1 > 0.1f && A > 0.1f && (p > 1.0f || e < 0.0f) && N >= 16) {
    // A bin counts as amplified when its output power exceeds its microphone power. With A = 0.5,
    // p_ref = 100, p_abs = 80 and a ratio of 2, the reference becomes 5 * max(100, 160) = 800. As
    // A is above 0.1 here, the factor is above 1 and the reference can only rise.
    for (int k = 8; k <= half; ++k) {
      const float ratio = p_out[k] / (p_near[k] + 1e-10f);
      if (ratio > 1.0f) p_ref[k] = 10.0f * A * std::max(p_ref[k], ratio * p_abs[k]);
    }
  }

  // 9. Low band and the cap.
  const int lo = static_cast<int>(std::lround(100.0 * N / rate));
  // Bin numbers of 100 and 500 Hz: with N = 256 at 16000 Hz, lo is 2 and hi is 8.
  const int hi = static_cast<int>(std::lround(500.0 * N / rate));
  float sum_ref = 0.0f;
  float sum_out = 0.0f;
  for (int k = lo; k <= std::max(lo, hi) && k < kBins; ++k) {
    sum_ref += p_ref[k];
    sum_out += p_out[k];
  }
  const float r = sum_ref / (sum_out + 1e-10f);
  const float erle_amp = std::pow(10.0f, e / 20.0f) + 1e-10f;
  // e is turned from dB into an amplitude ratio, 20 dB being 10. With r = 4 and p = 2 that gives
  // min(1, 0.4) = 0.4; with p = 0.5 it gives 0.5 * 4 / 10 = 0.2.
  const float q = (r <= 1.0f || p <= 1.0f) ? p * r / erle_amp : std::min(1.0f, r / erle_amp);
  // C0 bounds how many times the reference power may be taken out of the low band. A far-end onset
  // forces 120; otherwise a small A keeps it small, unless the filter is not adapted and c1 raises
  // it again.
  float C0 = ra->far_hold > 0 ? 120.0f : std::min(std::max(q, A), 100.0f * A);
  if (!st->adapted) C0 = std::max(C0, 1000.0f * c1);

  // 10. Clean fraction of the low band.
  float p_ref0[kBins];
  std::memcpy(p_ref0, p_ref, sizeof(p_ref0));
  float out_sum = 0.0f;
  float clean_sum = 0.0f;
  float Z = 0.0f;
  for (int k = lo; k < hi && k < kBins; ++k) {
    // g times the reference is the smaller of the output and C0 times the reference, so the clean
    // power left over does not go below zero.
    const float g = std::min(p_out[k] / (p_ref0[k] + 1e-10f), C0);
    st->low_clean_psd[k] = 0.9f * st->low_clean_psd[k] + kNewWeight * (p_out[k] - g * p_ref0[k]);
    st->low_out_psd[k] = 0.9f * st->low_out_psd[k] + kNewWeight * p_out[k];
    out_sum += p_out[k];
    // Weights each bin's smoothed clean fraction by its present power, so that loud bins decide
    // the result.
    clean_sum += st->low_clean_psd[k] / (st->low_out_psd[k] + 1e-10f) * p_out[k];
    Z += noise[k];
  }
  st->low_out_smooth = 0.9f * st->low_out_smooth + kNewWeight * out_sum;
  st->low_clean_smooth = 0.9f * st->low_clean_smooth + kNewWeight * clean_sum;
  const float F = st->low_clean_smooth / (st->low_out_smooth + 1e-10f);

  // 11. Over-estimation factor.
  const float d =
      std::pow(10.0f, (-15.0f * std::log10(std::max(F, 1e-10f)) - 9.0f) / 10.0f);
  // The less clean the low band, the larger the factor: F = 1 gives d of about 0.13, F = 0.1 about
  // 4, and F = 0.01 about 126, which is cut to 120. c2 is the lower bound.
  float O = d > 120.0f ? 120.0f : std::max(d, c2);
  // low_clean_smooth / Z > 43, without dividing by a zero noise sum.
  if (F > 0.1f && st->low_clean_smooth > 43.0f * Z) O = std::min(4.0f, O);
  // Comes after the limit of 4 so that it can override it. It applies to at most 250 frames.
  if (!st->adapted && ra->vad_count < 250 && L > -60.0f && v != 0) {
    O = std::max(150.0f, 1000.0f * c1);
    ra->vad_count += 1;
  }

  // 12. First estimate.
  float cap[kBins];
  float res[kBins];
  // Captures cap by reference: later steps change cap and call this again. The result does not
  // exceed the output power: output 100 and reference 20 give 60 for a cap of 3, and 100 for a cap
  // of 8.
  auto estimate = [&](int k) { return std::min(p_out[k] / (p_ref0[k] + 1e-10f), cap[k]) * p_ref0[k]; };
  for (int k = 0; k < kBins; ++k) {
    // The floor of 0.1 on the coherence means that the cap is never below O; full coherence makes
    // it 10 times O.
    cap[k] = 10.0f * O * std::max(coh_or[k], 0.1f);
    res[k] = estimate(k);
    ra->residual_saved[k] = res[k];
  }

  // 13. Coherence of the cleaned output with the reference. A silent bin
  // counts as wholly residual.
  const float t = std::max(1.0f, 0.25f * std::max(p, st->leak_estimate));
  for (int k = 0; k < kBins; ++k) {
    // Share of the output power that the first estimate leaves, used as a gain on the spectrum:
    // output 100 and residual 75 give 0.25.
    const float u = p_out[k] > 0.0f ? std::max(0.0f, (p_out[k] - res[k]) / p_out[k]) : 0.0f;
    float orr, oi, rr, ri;
    Bin(s_out, N, k, &orr, &oi);
    Bin(s_ref, N, k, &rr, &ri);
    orr *= u;
    oi *= u;
    ra->s_oo2[k] = 0.9f * ra->s_oo2[k] + 0.1f * (orr * orr + oi * oi);
    ra->s_rr2[k] = 0.9f * ra->s_rr2[k] + 0.1f * (rr * rr + ri * ri);
    ra->s_or2[k][0] = 0.9f * ra->s_or2[k][0] + 0.1f * (orr * rr + oi * ri);
    ra->s_or2[k][1] = 0.9f * ra->s_or2[k][1] + 0.1f * (orr * ri - oi * rr);
    if (A > 0.1f) {
      const float or2 = ra->s_or2[k][0] * ra->s_or2[k][0] + ra->s_or2[k][1] * ra->s_or2[k][1];
      const float coh = or2 / (ra->s_oo2[k] * ra->s_rr2[k] + 1e-10f);
      // Both factors are at least 1, so the cap can only grow. A coherence of 0.5 with t = 2
      // multiplies it by 10.
      cap[k] = 10.0f * std::max(0.1f, coh) * t * cap[k];
    }
    res[k] = estimate(k);
  }

  // 14. Spectral tilt of what is left.
  int z = 0;
  // Sign changes over both frames; a sample of exactly zero makes the product zero and is not
  // counted.
  for (int i = 1; i < N; ++i) z += (out[i - 1] * out[i] < 0.0f) ? 1 : 0;
  // The leak statistic, held between hi and four times hi, is used directly as the bin that splits
  // lower from upper.
  const float pey_bin = std::clamp(st->Pey / 16384.0f, static_cast<float>(hi), 4.0f * hi);
  const int b = static_cast<int>(pey_bin);
  float upper = 0.0f;
  float lower = 0.0f;
  for (int k = lo; k <= half && k < kBins; ++k) {
    const float left = std::max(p_out[k] - res[k], 0.0f);
    if (k > b) {
      upper += left;
    } else {
      lower += left;
    }
  }
  const float R = std::min(1000.0f, upper / (lower + 1.0f));
  // Only a surplus above the split acts, again by raising the caps, so the tilt never lowers the
  // estimate.
  if (R > 1.0f && (!st->adapted || A > 0.05f)) {
    for (int k = 0; k < kBins; ++k) cap[k] *= R;
  }
  for (int k = 0; k < kBins; ++k) res[k] = estimate(k);

  // 15. Clean fraction over the whole band.
  float T = 0.0f;
  float Ksum = 0.0f;
  out_sum = 0.0f;
  clean_sum = 0.0f;
  for (int k = 1; k <= half && k < kBins; ++k) {
    // Same scheme as step 10 but with the current residual and all bins except DC; G is the
    // counterpart of F.
    st->clean_psd[k] = 0.9f * st->clean_psd[k] + kNewWeight * (p_out[k] - res[k]);
    st->out_psd[k] = 0.9f * st->out_psd[k] + kNewWeight * p_out[k];
    out_sum += p_out[k];
    clean_sum += st->clean_psd[k] / (st->out_psd[k] + 1e-10f) * p_out[k];
    T += p_out[k];
    Ksum += std::max(p_out[k] - res[k], 0.0f);
  }
  st->full_out_smooth = 0.9f * st->full_out_smooth + kNewWeight * out_sum;
  st->full_clean_smooth = 0.9f * st->full_clean_smooth + kNewWeight * clean_sum;
  const float G = st->full_clean_smooth / (st->full_out_smooth + 1e-10f);

  // 16. Noise floor.
  const float zr = static_cast<float>(z) / static_cast<float>(N);
  bool floor_updated = false;
  // The floor learns from frames that look free of echo and have few sign changes. On the scale of
  // Db the two limits on T are about -30 and -50 dB.
  if ((G > 0.99f || c1 < 0.1f) && zr < 0.2f &&
      (T > 1073741.0f || (T > 10737.0f && zr < 0.1f && e < 1.0f))) {
    ra->floor_power = (ra->floor_power + T) / 2.0f;
    ra->floor_db = std::clamp(Db(ra->floor_power), -40.0f, -30.0f);
    floor_updated = true;
  }

  // 17. Echo only?
  const float Kd = Db(Ksum);
  const float Td = Db(T);
  bool echo_only = false;
  if (Kd > -80.0f && e > 0.0f) {
    // G is smoothed over frames, while Td - Kd is how many dB the residual takes from this frame
    // alone: 3 dB means half the power is left.
    if (G < 0.1f || (Kd < -40.0f && ((Td - Kd < 3.0f && G < 0.25f) || (Td - Kd < 1.5f && G < 0.5f))) ||
        (Kd < -50.0f && Td - Kd < 1.0f && G < 0.7f)) {
      ra->echo_only_count += 1;
      echo_only = true;
    } else if (ra->echo_only_count > 0) {
      // After strict detections, looser limits keep the decision alive, each such frame costing
      // one count: five strict frames in a row allow up to five looser ones.
      if ((Kd < -50.0f && G < 0.7f) || (Kd < -30.0f && Td - Kd < 6.0f && G < 0.5f && F > G)) {
        ra->echo_only_count -= 1;
        echo_only = true;
      } else {
        ra->echo_only_count = 0;
      }
    }
  }

  // 18. Mode 3: a clean fraction that rises while the coherences fall is a
  // change of scene, not echo.
  if (ra->nlp_mode == 3) {
    const bool rose = (F > 0.1f && F > ra->prev_low_frac) || (G > 0.1f && G > ra->prev_frac);
    const bool fell = A < ra->prev_coh_out || B < ra->prev_coh_near;
    if (c1 >= 0.9f || !rose || !fell) {
      ra->change_count = 0.0f;
    } else {
      ra->change_count += 1.0f;
      // Needs three such frames in a row. The count is not cleared when it fires, so the decision
      // stays cancelled until a frame breaks the pattern.
      if (ra->change_count >= 3.0f) {
        ra->echo_only_count = 0;
        echo_only = false;
      }
    }
  }
  // Stored in every mode, so that a switch to mode 3 compares with the frame just before.
  ra->prev_low_frac = F;
  ra->prev_coh_out = A;
  ra->prev_frac = G;
  ra->prev_coh_near = B;

  // 19. The output is all echo.
  if (c1 >= 0.98f || echo_only) {
    for (int k = 0; k <= half && k < kBins; ++k) res[k] = p_out[k];
  }

  // 20. Decaying maximum and what stands above it.
  const int hiB = 1000 * N / rate;
  float S1 = 0.0f;
  float S2 = 0.0f;
  float S3 = 0.0f;
  for (int k = 0; k <= half && k < kBins; ++k) {
    // The peak falls by at most 40 percent per frame: 100, 60, 36 once the residual stops.
    ra->echo_psd[k] = std::max(0.6f * ra->echo_psd[k], res[k]);
    const float left = std::max(p_out[k] - ra->echo_psd[k], 0.0f);
    // S1 covers about 100 to 1000 Hz, S2 all above that, and S3 everything but DC.
    if (k >= lo && k <= hiB) S1 += left;
    if (k > hiB) S2 += left;
    if (k >= 1) S3 += left;
  }
  const float D = Db(S3);

  // 21. Hangover.
  int& ac = ra->activity_count;
  bool ended = false;
  if (c2 <= 0.1f && c1 <= 0.2f) {
    if (ac > 0) ac -= 1;
    ended = true;
  } else if (D >= ra->floor_db) {
    ac = std::min(20, ac + 2);
  } else if (D > -30.0f || ra->floor_db - D <= 9.0f) {
    // Once the floor has been clamped to -40..-30, the branch above has already taken any D over
    // -30, and the 9 dB margin decides here.
    ac = std::min(20, ac + 1);
  } else if (D <= -40.0f) {
    if (ac <= 0) {
      ended = true;
    } else if (D > -60.0f && (c2 < 0.15f || A < 0.1f) && e < 1.0f) {
      ac += 1;
    } else {
      ac = std::max(0, ac - 2);
    }
  } else if (e < 1.0f) {
    ac = std::min(20, ac + 1);
  } else if (ac <= 0) {
    ended = true;
  } else {
    ac -= 1;
  }
  bool active = false;
  if (!ended) {
    // Two points per strong frame mean that three such frames from zero are enough to become
    // active.
    active = ac >= 5;
    if (!floor_updated && ac > 0) {
      // Without a new measurement the floor drops by 3 dB per frame, down to the clamp, so weaker
      // output can count as activity again.
      ra->floor_power = ra->floor_power / 2.0f;
      ra->floor_db = std::clamp(Db(ra->floor_power), -40.0f, -30.0f);
    }
  }

  // 22. Energy high above the low band shortens the hangover; an active
  // hangover keeps the first estimate.
  if (S2 / (S1 + 1.0f) > 2.0f) {
    if (ac >= 5) {
      ac -= 5;
    } else if (ac > 0) {
      ac = 0;
    }
  } else if (active) {
    // The caps have only grown since step 12, so the saved values are the mildest estimate. They
    // also replace the all-echo result of step 19.
    std::memcpy(res, ra->residual_saved, sizeof(res));
  }

  for (int k = 0; k <= half; ++k) residual[k] = res[k];
}
