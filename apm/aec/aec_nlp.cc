// Non-linear step of the echo canceller core: removes the echo the linear
// stage leaves, once per 128-sample block, and makes the higher bands.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "apm/aec/aec_core_internal.h"
#include "apm/aec/mdf.h"
#include "apm/aec/post_filter.h"
#include "apm/dsp/small_kernels.h"

namespace {

// Turns the linear stage's error signal into the output, 128 samples per band at a time, with one
// of three suppressors picked by nlp_mode. Two of them work on spectra of 256-sample windows
// spanning the previous and current block: they derive gains per bin from smoothed magnitudes or
// coherences, shape the error spectrum and pass it to a shared noise and overlap-add step. The
// third runs the error block through the post-filter and reuses its gains for the higher bands.
// The history is kept in AecCore, so aec_nlp_init must come before the first block, and blocks
// must arrive in order.
constexpr int kBins = kAecBins;
constexpr int kHalf = kAecPartLen;
constexpr int kFull = kAecPartLen2;
constexpr float kPi = 3.14159265358979323846f;

// Curves over the 129 bins. The window holds the rising half only and peaks at 1 in entry 128; the
// falling half is read backwards. Weight runs from 0.1 at bin 1 to 0.4 at bin 128, with 0 at bin
// 0, and overdrive from 1 to 2, so higher bins are suppressed harder.
struct NlpTables {
  float sqrt_hanning[kBins];
  float weight[kBins];
  float overdrive[kBins];
  NlpTables() {
    for (int i = 0; i < kBins; ++i) {
      sqrt_hanning[i] = static_cast<float>(std::sin(M_PI * i / 256.0));
      const double w = i == 0 ? 0.0 : 0.1 + 0.3 * std::sqrt((i - 1) / 127.0);
      weight[i] = static_cast<float>(std::round(w * 10000.0) / 10000.0);
      const double o = 1.0 + std::sqrt(i / 128.0);
      overdrive[i] = static_cast<float>(std::round(o * 10000.0) / 10000.0);
    }
  }
};

const NlpTables& Tables() {
  static const NlpTables tables;
  return tables;
}

// Minimum overdrive by mode, normal and extended filter.
constexpr float kMinOverdriveNormal[3] = {1.0f, 2.0f, 5.0f};
constexpr float kMinOverdriveExtended[3] = {3.0f, 6.0f, 15.0f};
constexpr float kTargetSuppress[3] = {-6.9f, -11.5f, -18.4f};

// NaN fails the self-comparison and becomes 0, since clamp would let it through.
float Clamp16(float v) {
  if (!(v == v)) return 0.0f;
  return std::clamp(v, -32768.0f, 32767.0f);
}

// Dropping the fraction matters to the slow level averages that use this: from level 0, an input
// of 19 adds 0.95 and stays at 0, while 20 adds 1.
int16_t TruncLevel(float v) {
  if (!(v == v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// Windowed 256-point forward transform unpacked into 129 bins.
void WindowedSpectrum(AecCore* core, const float* time, float* re, float* im) {
  const float* w = Tables().sqrt_hanning;
  float a[kFull];
  for (int i = 0; i < kHalf; ++i) {
    a[i] = time[i] * w[i];
    a[kHalf + i] = time[kHalf + i] * w[kHalf - i];
  }
  real_fft_transform(kFull, 1, a, core->fft.ip, core->fft.w);
  // The transform packs the two purely real bins, 0 and 128, into the first two slots, so they are
  // taken out separately and their imaginary parts set to zero.
  re[0] = a[0];
  im[0] = 0.0f;
  re[kHalf] = a[1];
  im[kHalf] = 0.0f;
  for (int k = 1; k < kHalf; ++k) {
    re[k] = a[2 * k];
    im[k] = a[2 * k + 1];
  }
}

// 2/256-scaled inverse transform of 129 bins.
void InverseSpectrum(AecCore* core, const float* re, const float* im, float* time) {
  time[0] = re[0];
  time[1] = re[kHalf];
  for (int k = 1; k < kHalf; ++k) {
    time[2 * k] = re[k];
    time[2 * k + 1] = im[k];
  }
  real_fft_transform(kFull, -1, time, core->fft.ip, core->fft.w);
  const float scale = 2.0f / kFull;
  for (int i = 0; i < kFull; ++i) time[i] *= scale;
}

// The added 1 keeps silent bins away from zero, which steadies the ratios later formed from the
// smoothed magnitudes.
float Magnitude(float re, float im) { return std::sqrt(re * re + im * im) + 1.0f; }

// `mode` indexes three-entry tables, so callers must pass 0 to 2.
int MinOverdrive(const AecCore* core, int mode) {
  return static_cast<int>(core->extended_filter ? kMinOverdriveExtended[mode]
                                                : kMinOverdriveNormal[mode]);
}

// Smoothed far level from a block mean: quick rise, slow fall.
void SmoothFarLevel(AecCore* core, float mean) {
  // From level 100, a block mean of 1000 gives 910; a following silent block only lowers it to
  // 819.
  if (mean > core->far_level_smoothed) {
    core->far_level_smoothed = 0.9f * mean + 0.1f * core->far_level_smoothed;
  } else {
    core->far_level_smoothed = 0.1f * mean + 0.9f * core->far_level_smoothed;
  }
}

// Spends one re-convergence count on a loud far block: starts a hold.
void SpendReconverge(AecCore* core) {
  // Each loud block spends a count and restarts the full hold, even if one is running. With mult 2
  // the hold is 62 blocks. Once the count reaches zero the hold can only run out, and
  // reconverge_done is set.
  if (core->far_level_smoothed > 500.0f && core->reconverge_count > 0) {
    core->reconverge_hold = 125 / core->mult;
    core->reconverge_count -= 1;
    if (core->reconverge_count == 0) core->reconverge_done = 1;
  }
}

// Far level of the echo-estimate and post-filter modes; returns 1 when the
// block is held.
int UpdateHold(AecCore* core, const float* far, const float* echo) {
  float sum = 0.0f;
  // Taking the larger of far end and echo estimate per sample lets either one raise the level. The
  // hold is tested after the count is spent, so the block that starts a hold is itself held.
  for (int i = 0; i < kHalf; ++i) sum += std::max(std::fabs(far[i]), std::fabs(echo[i]));
  SmoothFarLevel(core, sum / kHalf);
  SpendReconverge(core);
  if (core->reconverge_hold > 0) {
    core->reconverge_hold -= 1;
    return 1;
  }
  return 0;
}

// Values above the references are pulled towards hNlFb, then raised to the
// overdrive curve times `overdrive`.
void Overdrive(float* h, float overdrive, float fb, float fb_high) {
  const NlpTables& t = Tables();
  for (int i = 0; i < kBins; ++i) {
    const float ref = i < 64 ? fb : fb_high;
    // Above bin 63 the comparison uses fb_high but the pull is still towards fb. At bin 128, h 0.9
    // with fb 0.4 and weight 0.4 becomes 0.54 + 0.16 = 0.7; with overdrive 2 it is then raised to
    // the power 4, about 0.24.
    if (h[i] > ref) h[i] = (1.0f - t.weight[i]) * h[i] + t.weight[i] * fb;
    // The floor at 0 is needed because a negative base with a fractional exponent gives NaN.
    h[i] = std::pow(std::max(h[i], 0.0f), t.overdrive[i] * overdrive);
  }
}

float SortedElement(float* values, int count, float fraction) {
  std::sort(values, values + count);
  return values[static_cast<int>(std::floor(fraction * static_cast<float>(count - 1)))];
}

// Adds comfort noise to E with the gains and synthesises band 0 (and the
// higher bands) by windowed overlap-add.
void ComfortNoiseAndSynthesis(AecCore* core, float* e_re, float* e_im, const float* gain,
                              float* const* out) {
  const NlpTables& t = Tables();
  int16_t rand[kHalf];
  RandUArray(rand, kHalf, &core->cn_seed);
  float n_re[kBins];
  float n_im[kBins];
  n_re[0] = 0.0f;
  n_im[0] = 0.0f;
  for (int i = 1; i < kBins; ++i) {
    // One random number per bin from 1 to 128 sets a phase at unit magnitude; bin 0 gets no noise.
    const float phase = 2.0f * kPi * static_cast<float>(rand[i - 1]) / 32768.0f;
    n_re[i] = std::cos(phase);
    n_im[i] = -std::sin(phase);
  }
  n_im[kHalf] = 0.0f;
  const float* noise = core->noise_selected;
  for (int i = 1; i < kBins; ++i) {
    // Refills the power the gain took away: a gain of 0.6 adds 0.8 of the noise amplitude and a
    // gain of 1 adds none. `noise` holds powers, hence its square root.
    const float amount = std::sqrt(std::max(1.0f - gain[i] * gain[i], 0.0f)) * std::sqrt(noise[i]);
    e_re[i] += amount * n_re[i];
    e_im[i] += amount * n_im[i];
  }

  float time[kFull];
  InverseSpectrum(core, e_re, e_im, time);
  for (int i = 0; i < kHalf; ++i) {
    // Windowing on both analysis and synthesis makes the squared weights of overlapping halves sum
    // to 1, as sine and cosine do, so unit gains without noise restore the signal. The samples
    // completed here belong to the previous block, because the current one still lacks its second
    // overlap.
    out[0][i] = Clamp16(time[i] * t.sqrt_hanning[i] + core->overlap[i] * t.sqrt_hanning[kHalf - i]);
  }
  std::memcpy(core->overlap, time + kHalf, sizeof(float) * kHalf);

  float g = 0.0f;
  // The mean gain of the upper half of band 0 stands for the higher bands, which have no spectrum
  // of their own here. It is stored before the single-band return, so nlp_gain is set in either
  // case.
  for (int i = 64; i < 128; ++i) g += gain[i];
  g /= 64.0f;
  core->nlp_gain = g;
  if (core->num_bands <= 1) return;

  float mean_noise = 0.0f;
  float mean_gain = 0.0f;
  for (int i = 64; i < kBins; ++i) {
    mean_noise += std::sqrt(noise[i]);
    mean_gain += std::sqrt(std::max(1.0f - gain[i] * gain[i], 0.0f));
  }
  // Both means run over the 65 bins 64 to 128, giving one flat noise level for the band above.
  const float scale = (mean_noise / 65.0f) * (mean_gain / 65.0f);
  float h_re[kBins];
  float h_im[kBins];
  for (int i = 0; i < kBins; ++i) {
    h_re[i] = n_re[i] * scale;
    h_im[i] = n_im[i] * scale;
  }
  float high_noise[kFull];
  InverseSpectrum(core, h_re, h_im, high_noise);
  for (int b = 1; b < core->num_bands; ++b) {
    for (int i = 0; i < kHalf; ++i) {
      // The previous block is used to line up with band 0, which the overlap-add delays by one
      // block.
      float v = core->prev_near[b][i] * g;
      if (b == 1) v += 0.4f * high_noise[i];
      out[b][i] = Clamp16(v);
    }
  }
}

void CoherenceSuppressor(AecCore* core, const float* far_ext, float* const* out) {
  const AecCoreKernels& k = aec_core_kernels();
  const int mult = core->mult;
  int16_t adapted = 0;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_ADAPTED, &adapted);

  // 1. The filter's echo estimate.
  float echo[kFull];
  speex_echo_histories(core->mdf, echo, nullptr);
  float y_re[kBins];
  float y_im[kBins];
  WindowedSpectrum(core, echo, y_re, y_im);
  for (int i = 0; i < kBins; ++i) {
    const float m = Magnitude(y_re[i], y_im[i]);
    float& s = core->echo_mag[i];
    // Until the filter has adapted, the echo magnitude rises fast and falls slowly, which errs
    // towards more assumed echo.
    if (adapted) {
      s = 0.6f * s + 0.4f * m;
    } else if (m > s) {
      s = 0.1f * s + 0.9f * m;
    } else {
      s = 0.95f * s + 0.05f * m;
    }
  }

  // 2. Near, error and far spectra.
  float near_ext[kFull];
  std::memcpy(near_ext, core->prev_near[0], sizeof(float) * kHalf);
  std::memcpy(near_ext + kHalf, core->near_block0, sizeof(float) * kHalf);
  float d_re[kBins];
  float d_im[kBins];
  float e_re[kBins];
  float e_im[kBins];
  WindowedSpectrum(core, near_ext, d_re, d_im);
  WindowedSpectrum(core, core->error_buffer, e_re, e_im);
  float r[kBins];
  for (int i = 0; i < kBins; ++i) {
    core->err_mag[i] = 0.6f * core->err_mag[i] + 0.4f * Magnitude(e_re[i], e_im[i]);
    // Echo relative to error; step 13 opens bins where this is very small.
    r[i] = core->echo_mag[i] / (core->err_mag[i] + 1.0f);
  }
  WindowedSpectrum(core, far_ext, core->nlp_far_re[core->nlp_far_pos],
                   core->nlp_far_im[core->nlp_far_pos]);

  // 3. Delay of the far spectrum: the filter's strongest partition.
  core->nlp_delay_counter += 1;
  if (core->nlp_delay_counter >= 10 * mult) {
    core->nlp_delay_counter = 0;
    // Only this linear stage keeps its partitions in wf_re and wf_im, so the other leaves the
    // index as it was.
    if (!core->speex) {
      core->nlp_delay_index =
          k.partition_delay(core->num_partitions, core->wf_re, core->wf_im);
    }
  }
  // Before the first estimate (-1) the current block's spectrum serves.
  const int delay = std::clamp(core->nlp_delay_index, 0, kAecMaxPartitions - 1);
  // The write position moves backwards at the end of each block, so adding the delay reaches
  // spectra that many blocks old.
  const int slot = (core->nlp_far_pos + delay) % kAecMaxPartitions;
  const float* x_re = core->nlp_far_re[slot];
  const float* x_im = core->nlp_far_im[slot];

  // 4. Coherences.
  k.update_coherence(mult, core->extended_filter, d_re, d_im, e_re, e_im, x_re, x_im,
                     &core->coherence, &core->divergence_state, &core->extreme_divergence);
  float cohde[kBins];
  float cohxd[kBins];
  k.compute_coherence(&core->coherence, cohde, cohxd);
  // On divergence the near spectrum replaces the error for everything below, so the gains act on
  // the near end instead of the filter's output. The coherences are already computed by then.
  if (core->divergence_state) {
    std::memcpy(e_re, d_re, sizeof(e_re));
    std::memcpy(e_im, d_im, sizeof(e_im));
  }

  // 5. Averages over the preferred band.
  const int start = 16 / mult;
  const int size = 112 / mult;
  float de_avg = 0.0f;
  float xd_avg = 0.0f;
  for (int i = start; i < start + size; ++i) {
    de_avg += cohde[i];
    xd_avg += cohxd[i];
  }
  de_avg /= static_cast<float>(size);
  // Flipped so that, as with de_avg, a value near 1 means little echo: the near end does not
  // resemble the far end.
  xd_avg = 1.0f - xd_avg / static_cast<float>(size);
  if (xd_avg < 0.75f && xd_avg < core->hnl_xd_avg_min) core->hnl_xd_avg_min = xd_avg;
  // The gap between the two tests is hysteresis: de_avg 0.96 with xd_avg 0.85 meets neither and
  // keeps the previous state.
  if (de_avg > 0.98f && xd_avg > 0.9f) {
    core->near_state = 1;
  } else if (de_avg < 0.95f || xd_avg < 0.8f) {
    core->near_state = 0;
  }

  // 6. Gain and its references.
  const int mode = std::clamp(core->nlp_mode, 0, 2);
  float hnl[kBins];
  float fb;
  float fb_low;
  float fb_high = 0.0f;
  // The exact comparison works because step 7 caps the rising minimum at 1.0. With mult 2, a
  // minimum of 0.7 takes about 1000 blocks to return there; until then echo is considered
  // possible.
  if (core->hnl_xd_avg_min == 1.0f) {
    core->echo_state = 0;
    core->overdrive_target[0] = static_cast<float>(MinOverdrive(core, mode));
    core->overdrive_target[1] = static_cast<float>(MinOverdrive(core, 0));
    core->overdrive_target[2] = core->extended_filter ? 6.0f : 2.0f;
    if (core->near_state == 1) {
      std::memcpy(hnl, cohde, sizeof(hnl));
      fb = fb_low = de_avg;
    } else {
      for (int i = 0; i < kBins; ++i) hnl[i] = 1.0f - cohxd[i];
      fb = fb_low = xd_avg;
    }
  } else if (core->near_state == 1) {
    core->echo_state = 0;
    for (int i = 0; i < kBins; ++i) {
      hnl[i] = cohxd[i] > 0.5f ? std::min(cohde[i], 1.0f - cohxd[i]) : cohde[i];
    }
    fb = fb_low = de_avg;
  } else {
    core->echo_state = 1;
    for (int i = 0; i < kBins; ++i) hnl[i] = std::min(cohde[i], 1.0f - cohxd[i]);
    float sorted[112];
    std::memcpy(sorted, hnl + start, sizeof(float) * size);
    std::sort(sorted, sorted + size);
    fb = sorted[static_cast<int>(std::floor(0.75f * static_cast<float>(size - 1)))];
    fb_low = sorted[static_cast<int>(std::floor(0.5f * static_cast<float>(size - 1)))];
    // The upper reference covers the next band, as far as bins exist.
    const int high_start = start + size;
    // With mult 1 the band ends at bin 127, leaving only bin 128 for the upper reference; with
    // mult 2 it starts at bin 64 and takes 56 bins.
    const int high_count = std::min(size, kBins - high_start);
    std::memcpy(sorted, hnl + high_start, sizeof(float) * high_count);
    fb_high = SortedElement(sorted, high_count, 0.75f);
  }

  // 7. Minimum tracking and the overdrive targets.
  if (fb_low < 0.6f && fb_low < core->hnl_fb_local_min) {
    core->hnl_fb_min = fb_low;
    core->hnl_fb_local_min = fb_low;
    core->new_min_flag = 1;
    core->new_min_counter = 0;
  }
  core->hnl_fb_local_min = std::min(core->hnl_fb_local_min + 0.0008f / mult, 1.0f);
  core->hnl_xd_avg_min = std::min(core->hnl_xd_avg_min + 0.0006f / mult, 1.0f);
  if (core->new_min_flag) {
    core->new_min_counter += 1;
    // The counter also steps in the block that found the minimum, so the targets change one block
    // later, and only if no lower minimum has reset it.
    if (core->new_min_counter == 2) {
      core->new_min_flag = 0;
      core->new_min_counter = 0;
      const float l = std::log(core->hnl_fb_min + 1e-10f) + 1e-10f;
      // Raising the minimum to the power K / ln(minimum) gives e^K, so the target sets a fixed
      // depth. With minimum 0.1 in mode 1, -11.5 / -2.303 is about 5, above the normal floor of 2.
      core->overdrive_target[0] =
          std::max(kTargetSuppress[mode] / l, static_cast<float>(MinOverdrive(core, mode)));
      core->overdrive_target[1] =
          std::max(-6.9f / l, static_cast<float>(MinOverdrive(core, 0)));
      core->overdrive_target[2] = std::max(-11.5f / l, core->extended_filter ? 6.0f : 2.0f);
    }
  }

  // 8. Smoothed overdrives.
  for (int c = 0; c < 3; ++c) {
    float& s = core->overdrive_smooth[c];
    const float target = core->overdrive_target[c];
    // Overdrive climbs by a tenth of the gap per block but relaxes by a hundredth, so suppression
    // is quick to tighten and slow to let go.
    s = target < s ? 0.99f * s + 0.01f * target : 0.9f * s + 0.1f * target;
  }

  // 9, 10. Three gain candidates.
  float g1[kBins];
  float g2[kBins];
  float g3[kBins];
  std::memcpy(g1, hnl, sizeof(hnl));
  std::memcpy(g2, hnl, sizeof(hnl));
  std::memcpy(g3, hnl, sizeof(hnl));
  Overdrive(g1, core->overdrive_smooth[0], fb, fb_high);
  Overdrive(g2, core->overdrive_smooth[1], fb, fb_high);
  Overdrive(g3, core->overdrive_smooth[2], fb, fb_high);
  // Upper bins of the second set lean on the third and never fall below 0.0025.
  for (int i = kBins / (2 * mult); i < kBins; ++i) {
    g2[i] = std::max(0.0025f, 0.9f * g3[i] + 0.1f * g2[i]);
  }

  // 11. Harsher suppression while the filter re-converges.
  if (core->delay_agnostic != 0 && !adapted) {
    float sum = 0.0f;
    for (int i = 0; i < kFull; ++i) sum += std::fabs(far_ext[i]);
    SmoothFarLevel(core, sum / kFull);
    SpendReconverge(core);
    if (core->reconverge_hold > 0) {
      // Cubing takes a gain of 0.5 to 0.125. The second set is overwritten as well, so step 13
      // applies the harsher gains whichever way it chooses.
      for (float& v : g1) v = v * v * v;
      core->reconverge_hold -= 1;
      std::memcpy(g2, g1, sizeof(g1));
    }
  }

  // 12. Output levels.
  const int c = kBins / (4 * mult);
  float power = 0.0f;
  for (int i = 0; i < c; ++i) {
    const float re = e_re[i] * g3[i];
    const float im = e_im[i] * g3[i];
    power += re * re + im * im;
  }
  const float v = std::sqrt(power / c) / 10.0f;
  core->out_level_a = TruncLevel(0.95f * core->out_level_a + 0.05f * v);
  core->out_level_b = TruncLevel(0.95f * core->out_level_b + 0.05f * v);

  // 13. The choice between the two gain sets.
  const float* gain;
  // Both levels must be high before the second set is used. Only this branch fully opens low bins
  // whose echo is under 5% of the error, and only once the filter has adapted.
  if (core->out_level_a > 400 && core->out_level_b >= 400) {
    for (int i = 0; i < 64; ++i) {
      if (adapted && r[i] < 0.05f) g2[i] = 1.0f;
    }
    k.suppress(g2, e_re, e_im);
    gain = g2;
  } else {
    k.suppress(g1, e_re, e_im);
    gain = g1;
    float p = 0.0f;
    for (int i = 0; i < c; ++i) p += e_re[i] * e_re[i] + e_im[i] * e_im[i];
    // Here level B takes a further step, this time from the spectrum after suppression.
    core->out_level_b = TruncLevel(0.95f * core->out_level_b + 0.05f * std::sqrt(p / c) / 10.0f);
  }

  // 14.
  ComfortNoiseAndSynthesis(core, e_re, e_im, gain, out);
  core->nlp_far_pos = (core->nlp_far_pos + kAecMaxPartitions - 1) % kAecMaxPartitions;
}

void EchoEstimateSuppressor(AecCore* core, const float* far_ext, float* const* out) {
  const int mult = core->mult;
  // 1.
  float near_ext[kFull];
  std::memcpy(near_ext, core->prev_near[0], sizeof(float) * kHalf);
  std::memcpy(near_ext + kHalf, core->near_block0, sizeof(float) * kHalf);
  float d_re[kBins];
  float d_im[kBins];
  WindowedSpectrum(core, near_ext, d_re, d_im);
  for (int i = 0; i < kBins; ++i) {
    core->near_mag[i] = 0.6f * core->near_mag[i] + 0.4f * Magnitude(d_re[i], d_im[i]);
  }

  // 2. From the filter.
  float echo[kFull];
  speex_echo_histories(core->mdf, echo, nullptr);
  int16_t adapted = 0;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_ADAPTED, &adapted);
  float leak = 0.0f;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_LEAK, &leak);
  float* far_hist = nullptr;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_FAR, &far_hist);

  // 3. Echo level and the residual gain.
  float echo_abs = 0.0f;
  float peak = 0.0f;
  for (int i = 0; i < kHalf; ++i) {
    echo_abs += std::fabs(echo[i]);
    peak = std::max(peak, std::fabs(echo[i]));
  }
  core->echo_level_smoothed = 0.9f * core->echo_level_smoothed + 0.1f * echo_abs / kHalf;
  if (core->out_level_a < 500 && core->echo_level_smoothed > 500.0f) {
    float sum = 0.0f;
    for (int i = 0; i < 64; ++i) {
      // err_mag is still the previous block's value, as it is updated only in step 7, while
      // near_mag is already current.
      const float q =
          std::max(0.1f, std::min(1.0f, core->err_mag[i] / (core->near_mag[i] + 0.001f)));
      float& rg = core->ratio_gain[i];
      rg = q > rg ? 0.99f * rg + 0.01f * q : 0.9f * rg + 0.1f * q;
      sum += rg;
    }
    core->residual_gain = (core->residual_gain + sum) / 64.0f;
  }

  // 4, 5.
  const float g = std::min(1.0f, std::max(0.35f, 10.0f * leak));
  const int held = UpdateHold(core, far_ext, echo);

  // 6. Echo reference.
  float ref[kFull];
  float prior;
  // While counts remain and the filter is unadapted or held, its echo estimate is not relied on
  // alone: raw far samples are blended in, or the larger of the two is taken. The larger prior
  // also lowers the gains: a ratio s of 100 gives 0.5 here against 0.77 with 30.
  if ((!adapted || held) && core->reconverge_count > 0) {
    for (int i = 0; i < kFull; ++i) {
      const float f = far_hist != nullptr ? far_hist[i] : 0.0f;
      if (adapted) {
        ref[i] = 0.9f * echo[i] + 0.1f * f;
      } else {
        ref[i] = std::fabs(echo[i]) >= std::fabs(f) ? echo[i] : f;
      }
    }
    prior = 100.0f;
  } else {
    for (int i = 0; i < kFull; ++i) {
      // Near full scale, half the rectified estimate is added, which raises the reference where
      // clipping is likely.
      ref[i] = peak > 32000.0f ? 0.5f * std::fabs(echo[i]) + g * echo[i] : g * echo[i];
    }
    prior = 30.0f;
  }

  // 7. Echo and error magnitudes.
  float y_re[kBins];
  float y_im[kBins];
  WindowedSpectrum(core, ref, y_re, y_im);
  for (int i = 0; i < kBins; ++i) {
    const float m = Magnitude(y_re[i], y_im[i]);
    float& s = core->echo_mag[i];
    if (!adapted || held) {
      s = m > s ? 0.7f * m + 0.3f * s : 0.3f * m + 0.7f * s;
    } else {
      s = 0.6f * s + 0.4f * m;
    }
  }
  float e_re[kBins];
  float e_im[kBins];
  WindowedSpectrum(core, core->error_buffer, e_re, e_im);
  for (int i = 0; i < kBins; ++i) {
    core->err_mag[i] = 0.6f * core->err_mag[i] + 0.4f * Magnitude(e_re[i], e_im[i]);
  }

  // Gains drop to a lower target at once but rise through smoothing, so echo is cut without delay.
  auto smooth = [](float& old, float target) {
    old = target > old ? 0.8f * target + 0.2f * old : target;
  };

  // 8. First gain and level A.
  const int low = kBins / (2 * mult);
  const int h = low / 2;
  float r[kBins];
  float power = 0.0f;
  for (int i = 0; i < kBins; ++i) {
    const float err = core->err_mag[i];
    const float ech = core->echo_mag[i];
    // Magnitudes are not negative, so s is at least -1 and the denominator prior + s stays
    // positive.
    const float s = err / (ech + 1e-6f) - 1.0f;
    r[i] = ech / (err + 1.0f);
    smooth(core->gain1[i], s / (prior + s));
    if (i < h) {
      const float g2 = core->gain1[i] * core->gain1[i];
      power += (e_re[i] * g2) * (e_re[i] * g2) + (e_im[i] * g2) * (e_im[i] * g2);
    }
  }
  const float v = std::sqrt(power / static_cast<float>(h)) / 10.0f;
  if (v > core->out_level_a) {
    core->out_level_a = TruncLevel(core->out_level_a * 0.95f + v * 0.05f);
  } else {
    core->out_level_a = TruncLevel(core->out_level_a * 0.9f + v * 0.1f);
  }

  // 9.
  float sp[kBins];
  for (int i = 0; i < kBins; ++i) {
    sp[i] = std::max(core->err_mag[i] / (core->echo_mag[i] + 0.01f) - 1.0f, 0.0f);
  }
  for (int i = 0; i < low; ++i) smooth(core->gain2[i], sp[i] / (prior + sp[i]));

  // 10. The applied gains.
  float gain[kBins];
  // The more cautious gain, with 100 in its denominator, applies while the output is quiet or
  // counts remain. Otherwise the constants 10 and 20 let more through: sp 20 gives targets of 0.67
  // and 0.5 instead of 0.17.
  if (core->out_level_a <= 1000 || core->reconverge_count > 0) {
    for (int i = 0; i < kBins; ++i) {
      smooth(core->gain3[i], sp[i] / (sp[i] + 100.0f));
      gain[i] = core->gain3[i] * core->gain3[i];
      if (i < h && r[i] < 0.01f && core->out_level_a >= 401 && adapted) gain[i] = 1.0f;
    }
    core->echo_state = 1000;
  } else {
    for (int i = 0; i < kBins; ++i) {
      if (i < low) {
        smooth(core->gain2[i], sp[i] / (sp[i] + 10.0f));
        gain[i] = adapted && r[i] < 0.05f ? 1.0f : core->gain2[i] * core->gain2[i];
      } else {
        smooth(core->gain2[i], sp[i] / (sp[i] + 20.0f));
        gain[i] = core->gain2[i] * core->gain2[i];
      }
    }
    core->echo_state = core->far_level_smoothed > 500.0f ? 500 : 0;
  }

  // 11.
  if (core->far_level_smoothed < 2.0f) {
    for (float& x : gain) x = 1.0f;
  }
  aec_core_kernels().suppress(gain, e_re, e_im);
  ComfortNoiseAndSynthesis(core, e_re, e_im, gain, out);
}

void PostFilterSuppressor(AecCore* core, const float* far_ext, float* const* out) {
  float echo[kFull];
  speex_echo_histories(core->mdf, echo, nullptr);
  // The result is not needed; the call keeps the far level and the hold counters moving in this
  // mode too.
  UpdateHold(core, far_ext, echo);

  int16_t frame[kHalf];
  // The second half of the buffer is the newest block. The post-filter rewrites `frame` in place,
  // so it is both input and output.
  float_to_s16(core->error_buffer + kHalf, kHalf, frame);
  speex_preprocess_process(core->post, frame);
  float* gains = nullptr;
  speex_preprocess_ctl(core->post, SPEEX_PREPROCESS_GET_GAIN, &gains);
  for (int i = 0; i < kHalf; ++i) out[0][i] = frame[i];

  float low = 0.0f;
  float high = 0.0f;
  for (int i = 0; i < 64; ++i) {
    low += gains[i];
    high += gains[64 + i];
  }
  core->nlp_gain = low / 64.0f;
  high /= 64.0f;
  // Low gains are pushed lower still, 0.2 becoming 0.008, while 0.3 and above are used as they
  // are.
  if (high < 0.3f) high = high * high * high;
  for (int b = 1; b < core->num_bands; ++b) {
    for (int i = 0; i < kHalf; ++i) out[b][i] = Clamp16(core->prev_near[b][i] * high);
  }
}

}  // namespace

const float* aec_nlp_sqrt_hanning() { return Tables().sqrt_hanning; }
const float* aec_nlp_weight_curve() { return Tables().weight; }
const float* aec_nlp_overdrive_curve() { return Tables().overdrive; }

void aec_nlp_init(AecCore* core) {
  // Builds the static curves now, so the first processed block does not have to.
  Tables();
  std::memset(core->nlp_far_re, 0, sizeof(core->nlp_far_re));
  std::memset(core->nlp_far_im, 0, sizeof(core->nlp_far_im));
  core->nlp_far_pos = 0;
  core->nlp_delay_counter = 0;
  core->hnl_fb_min = 1.0f;
  core->hnl_fb_local_min = 1.0f;
  // Starting at exactly 1.0 puts the first blocks in the no-echo case of step 6, unless their own
  // average lowers it first.
  core->hnl_xd_avg_min = 1.0f;
  core->new_min_flag = 0;
  core->new_min_counter = 0;
  core->overdrive_target[0] = 2.0f;
  core->overdrive_target[1] = 2.0f;
  core->overdrive_target[2] = 2.0f;
  for (float& s : core->overdrive_smooth) s = 2.0f;
  std::memset(core->echo_mag, 0, sizeof(core->echo_mag));
  std::memset(core->near_mag, 0, sizeof(core->near_mag));
  std::memset(core->err_mag, 0, sizeof(core->err_mag));
  std::memset(core->gain1, 0, sizeof(core->gain1));
  std::memset(core->gain2, 0, sizeof(core->gain2));
  std::memset(core->gain3, 0, sizeof(core->gain3));
  for (float& g : core->ratio_gain) g = 1.0f;
  core->residual_gain = 1.0f;
  core->cn_seed = 777;
  std::memset(core->overlap, 0, sizeof(core->overlap));
}

void AecCore_Nlp(AecCore* core, const float* far_ext, float* const* out_blocks) {
  switch (core->nlp_mode) {
    case 1:
    case 2:
      CoherenceSuppressor(core, far_ext, out_blocks);
      break;
    case 4:
      EchoEstimateSuppressor(core, far_ext, out_blocks);
      break;
    default:
      PostFilterSuppressor(core, far_ext, out_blocks);
      break;
  }
  // Runs after the suppressor, which may read both halves. The newest block becomes the older half
  // of the next window, and the second half is then due to be filled with new error samples.
  std::memcpy(core->error_buffer, core->error_buffer + kHalf, sizeof(float) * kHalf);
}
