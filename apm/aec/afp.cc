/*
 * Estimates the delay between far and near end by matching 32-bit spectral fingerprints, and hands
 * out far-end samples lined up with the microphone. afp_proc makes a level and a fingerprint per
 * hop; FpCertify keeps both sides' histories and searches them for the closest offset. ECAlign
 * runs two such pairs: the fine one sees far frames as they enter the delay line, the coarse one
 * as they arrive. AecLeak uses a pair to tell whether the output still resembles the far end.
 * Configuration must precede processing, and the far call sets the block length that the next near
 * call searches with.
 */
#include "apm/aec/afp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace {

// Sizes the stack buffers; afp_proc and AecLeak_profar cut longer input to this many samples.
constexpr int kMaxCallSamples = 1024;

// The far end passes through this generator before it is fingerprinted in ECAlign and
// AecLeak_profar. The samples put in the delay line bypass it.
void SetupGenerator(SignalGenerator* g, int rate) {
  gr_init(g);
  g->type = kGrTypeUniform;
  g->level = -85.0f;
  g->rate = rate;
  g->full_rate = 1;
  gr_cfg(g);
}

// Activity ring of the last L hops.
void ActivityClear(FpCertify* p) {
  std::memset(p->activity_ring, 0, sizeof(p->activity_ring));
  p->activity_sum = 0;
  p->activity_pos = 0;
  p->activity = 0.0f;
}

// Keeps a running sum by adding the new flag and taking away the one it replaces, L hops old.
// Right after a clear the empty slots count as quiet, so the fraction starts low and has to build
// up.
void ActivityUpdate(FpCertify* p, float level) {
  const int16_t flag = level > p->level_threshold ? 1 : 0;
  p->activity_sum += flag - p->activity_ring[p->activity_pos];
  p->activity_ring[p->activity_pos] = flag;
  p->activity_pos = (p->activity_pos + 1) % p->L;
  p->activity = static_cast<float>(p->activity_sum) / static_cast<float>(p->L);
}

void SetBlockLength(FpCertify* p, int L, float target) {
  p->target = target;
  // The same length returns here, because the clear below would wipe the activity history on each
  // far call.
  if (L == p->L) return;
  p->L = std::clamp(L, 1, kAfpMaxBlock);
  ActivityClear(p);
  p->T1 = static_cast<int>((1.0f - p->s1) * 32.0f * p->L);
  // Turns a similarity into a number of bits that may differ: a target of 0.6 over 30 fingerprints
  // allows about 384 of 960.
  p->T3 = static_cast<int>((1.0f - target) * 32.0f * p->L);
}

// Smallest and second smallest distance of the probe block against the
// reference history over offsets 0..last.
void Search(FpCertify* p, const int32_t* ori, int last, const int32_t* probe, int L) {
  // One more than the largest possible distance, so the first offset replaces it whatever its
  // value.
  p->d1 = p->d2 = 32 * L + 1;
  p->o1 = p->o2 = 0;
  for (int o = 0; o <= last; ++o) {
    const int d = fpcertify_distance(reinterpret_cast<const uint32_t*>(ori + o),
                                     reinterpret_cast<const uint32_t*>(probe), L);
    // Ties keep the earlier, older offset as the best, and the later one can become second.
    // Distances 90, 70, 70 give o1 = 1 and o2 = 2, both at 70.
    if (d < p->d1) {
      p->d2 = p->d1;
      p->o2 = p->o1;
      p->d1 = d;
      p->o1 = o;
    } else if (d < p->d2) {
      p->d2 = d;
      p->o2 = o;
    }
  }
  p->best_distance = p->d1;
}

int BlockIndex(const FpCertify* p) {
  // The order of the tests matters where lengths are equal. With 20, 25 and 30 the three indices
  // differ; with 25 for all, or 10 for all as in AecLeak_cfg, the result is 0.
  if (p->L == p->L_nf) return 0;
  if (p->L == p->L_quiet) return 1;
  return 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fingerprint engine.

void afp_init(AfpEngine* e) {
  // Clears the running state and leaves the settings alone, so a stream can restart without a new
  // afp_cfg.
  std::memset(e->window.history, 0, sizeof(e->window.history));
  sample_buffer_clear(&e->fifo);
  envelope_reset(&e->envelope);
  std::memset(e->prev_energy, 0, sizeof(e->prev_energy));
  std::memset(e->re, 0, sizeof(e->re));
  std::memset(e->im, 0, sizeof(e->im));
  e->fill = 0;
  if (e->resample) resample_init(&e->resampler);
}

void afp_cfg(AfpEngine* e) {
  RTC_CHECK(e->mode >= 0 && e->mode <= 2);
  e->frame_len = kAfpFrameLen;
  RTC_CHECK(e->frame_len <= WINDOWLEN_SAMPLE);
  e->hop = kAfpHop;
  // Mode 0 fixes the analysis rate at 16 kHz. The other two fix how long a frame lasts and derive
  // the rate from it, so input at another rate has to be resampled.
  switch (e->mode) {
    case 0:
      e->frame_seconds = static_cast<float>(e->frame_len) / 16000.0f;
      e->top_hz = 6000.0f;
      e->analysis_rate = 16000;
      break;
    case 1:
      e->frame_seconds = 0.04625f;
      e->top_hz = 5500.0f;
      e->analysis_rate = static_cast<int>(e->frame_len / e->frame_seconds);
      break;
    default:
      e->frame_seconds = 0.37f;
      e->top_hz = 2000.0f;
      e->analysis_rate = static_cast<int>(e->frame_len / e->frame_seconds);
      break;
  }
  e->resample = e->input_rate != e->analysis_rate ? 1 : 0;
  if (e->resample) {
    e->resampler.in_rate = e->input_rate;
    e->resampler.out_rate = e->analysis_rate;
    e->resampler.channels = 1;
    e->resampler.order = 12;
    e->resampler.method_id = kResampleMethodLinear;
    resample_init(&e->resampler);
  }
  e->envelope.channels = 1;
  e->envelope.rate = e->analysis_rate;
  e->envelope.release_ms = 300.0f;
  envelope_cfg(&e->envelope);
  e->window.N = e->frame_len;
  e->window.Offset = e->hop;
  e->window.type = 0;
  winopt_cfg(&e->window);
  opt_rfftcfg(&e->fft, e->frame_len);
  // Band edges lie at equal steps on a logarithmic scale: k = 0 gives 300 Hz and k = 33 gives
  // top_hz. In mode 0 each edge is about 1.095 times the one before. Adding 0.5 rounds to the
  // nearest bin.
  const double step = std::log(e->top_hz / 300.0) / 33.0;
  for (int k = 0; k <= kAfpBands; ++k) {
    const double f = std::exp(k * step + std::log(300.0));
    e->edges[k] = static_cast<int>(f * e->frame_len / e->analysis_rate + 0.5);
  }
  // Comes last because it reads the resample flag set above.
  afp_init(e);
}

// Takes input of varying length and works in whole hops; what is left over, or exceeds
// kAfpMaxPerCall hops, waits in the FIFO for the next call. During warm-up there are more levels
// than fingerprints, so callers must not assume equal counts.
int afp_proc(AfpEngine* e, const int16_t* x, int n, uint32_t* fps, int* fp_count, float* levels,
             int* level_count) {
  *fp_count = 0;
  *level_count = 0;
  n = std::clamp(n, 0, kMaxCallSamples);
  int16_t resampled[2 * kMaxCallSamples];
  const int16_t* in = x;
  if (e->resample) {
    int got = 0;
    resample_proc(&e->resampler, x, n, resampled, &got);
    in = resampled;
    n = got;
  }
  sample_buffer_append(&e->fifo, in, n);
  int16_t hop[kAfpHop];
  float frame[WINDOWLEN_SAMPLE];
  const int bins = e->frame_len / 2 + 1;
  int hops = 0;
  while (hops < kAfpMaxPerCall && sample_buffer_take(&e->fifo, hop, e->hop) == 1) {
    ++hops;
    // Measured before the warm-up test below, so the first hops give a level though they give no
    // fingerprint.
    if (e->level_flag) levels[(*level_count)++] = envelopeagvdb_proc(&e->envelope, hop, e->hop);
    winopt_proc(&e->window, hop, frame);
    // Until the window has been filled once it still holds zeros from afp_init. The hop that fills
    // it goes on to be fingerprinted.
    if (e->fill < e->frame_len) {
      e->fill += e->hop;
      if (e->fill < e->frame_len) continue;
    }
    opt_rfft(&e->fft, frame, e->frame_len);
    float re[WINDOWLEN_SAMPLE];
    float im[WINDOWLEN_SAMPLE];
    opt_rfft_unpack(re, im, frame, e->frame_len);
    std::memcpy(e->re, re, sizeof(float) * bins);
    std::memcpy(e->im, im, sizeof(float) * bins);
    float energy[kAfpBands];
    for (int b = 0; b < kAfpBands; ++b) {
      float sum = 0.0f;
      // Bands past the analysis Nyquist read the spectrum's mirror image.
      for (int k = e->edges[b]; k < e->edges[b + 1] && k < e->frame_len; ++k) {
        sum += re[k] * re[k] + im[k] * im[k];
      }
      energy[b] = sum;
    }
    uint32_t f = 0;
    for (int b = 0; b < 32; ++b) {
      // Bit b is set when the energy step from band b to b + 1 grew since the last hop: 5 - 3 now
      // against 4 - 3 before sets it. A constant gain scales both sides alike and leaves the bit
      // unchanged. 32 bits need 33 bands.
      if (energy[b] - energy[b + 1] > e->prev_energy[b] - e->prev_energy[b + 1]) f |= 1u << b;
    }
    std::memcpy(e->prev_energy, energy, sizeof(energy));
    fps[(*fp_count)++] = f;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Fingerprint pair.

int fpcertify_distance(const uint32_t* a, const uint32_t* b, int count) {
  // Counts differing bits, so 0 means identical blocks and 32 * count means every bit is inverted.
  // Unrelated random bits would differ in about half the places, a similarity near 0.5.
  int d = 0;
  for (int i = 0; i < count; ++i) d += __builtin_popcount(a[i] ^ b[i]);
  return d;
}

void fpcertify_init(FpCertify* p) {
  afp_init(&p->ori);
  afp_init(&p->tbi);
  value_buffer_clear(&p->ori_history);
  value_buffer_clear(&p->tbi_history);
  ActivityClear(p);
  p->delay_ms = kAfpUnknown;
  // A negative offset becomes a negative time in ECDelay_delayms, which then returns delay_ms as
  // it is. The delay so stays kAfpUnknown until a first match.
  p->offset = -123;
  p->found = 0;
  p->confirm_count = 0;
  p->level_hold = 0;
  p->new_match = 0;
  p->best_distance = 0;
  // No search yet: no similarity.
  p->d1 = p->d2 = 32 * kAfpMaxBlock + 1;
  p->o1 = p->o2 = 0;
  p->max_level = -90.0f;
  for (float& s : p->sim_max) s = 0.0f;
  p->loud_count = 0;
  p->quiet_count = 0;
  p->ori_fp_count = p->ori_level_count = 0;
  p->tbi_fp_count = p->tbi_level_count = 0;
  p->external_far = 0;
  p->external_near = 0;
}

void fpcertify_cfg(FpCertify* p) {
  p->ori.mode = p->engine_mode;
  p->ori.input_rate = p->orisamplerate;
  p->ori.level_flag = 1;
  p->tbi.mode = p->engine_mode;
  p->tbi.input_rate = p->tbisamplerate;
  p->tbi.level_flag = 1;
  afp_cfg(&p->ori);
  afp_cfg(&p->tbi);
  value_buffer_clear(&p->ori_history);
  value_buffer_clear(&p->tbi_history);
  // Zero differs from any real block length, so the call below cannot take its early return and
  // sets up the thresholds and the activity ring.
  p->L = 0;
  SetBlockLength(p, p->L_found, p->s2);
  p->T1 = static_cast<int>((1.0f - p->s1) * 32.0f * p->L);
  // The largest delay in hops of 64 samples. At an analysis rate of 16000, 1000 ms would give 250.
  p->D = static_cast<int>(p->ori.analysis_rate * p->max_delay_ms / 1000.0f / 64.0f);
}

void ECDelay_cfg(FpCertify* p) {
  RTC_CHECK(p->de_mode >= 0 && p->de_mode <= 3);
  // Modes 0 and 2 look back 1000 ms and count a hop as active above -36; modes 1 and 3 look back
  // 1800 ms, use 25 hops throughout and count from -50.
  if (p->de_mode == 0 || p->de_mode == 2) {
    p->L_nf = 20;
    p->L_found = 30;
    p->s1 = 0.65f;
    p->s2 = 0.6f;
    p->level_threshold = -36.0f;
    p->max_delay_ms = 1000.0f;
  } else {
    p->L_nf = 25;
    p->L_found = 25;
    p->s1 = 0.59f;
    p->s2 = 0.59f;
    p->level_threshold = -50.0f;
    p->max_delay_ms = 1800.0f;
  }
  p->engine_mode = 1;
  p->L_quiet = 25;
  p->activity_level = -75.0f;
  p->activity_fraction = 0.45f;
  p->jump_ms = 5000.0f;
  p->masked_bits = 0;
  p->predelayms = 0;
  // Must follow the settings above, since block length, bit limits and history depth are derived
  // from them. The caller has to set both sample rates beforehand.
  fpcertify_cfg(p);
  SetupGenerator(&p->generator, p->orisamplerate);
}

void fpcertify_proc_ecdelay_far(FpCertify* mFPAU, const int16_t* x, int n) {
  RTC_CHECK(mFPAU->orisamplerate == mFPAU->tbisamplerate);
  FpCertify* p = mFPAU;
  // With the marker set, the fingerprints and levels were put in place by fpcertify_copyfar and x
  // is not analysed. The marker is cleared below, so it holds for one call.
  if (p->external_far != kAfpExternalMarker) {
    afp_proc(&p->ori, x, n, p->ori_fps, &p->ori_fp_count, p->ori_levels, &p->ori_level_count);
  }
  p->external_far = 0;
  p->max_level = -90.0f;
  for (int j = 0; j < p->ori_level_count; ++j) {
    // In warm-up a hop has a level but no fingerprint. The history is then left alone, while
    // activity and the loud and quiet counters still advance.
    if (p->ori_fp_count == p->ori_level_count) {
      const int32_t v = static_cast<int32_t>(p->ori_fps[j]);
      value_buffer_append(&p->ori_history, &v, 1);
      // Drops the oldest entry once there is room for the full delay range D plus a block of
      // L_found.
      if (p->ori_history.count > p->D + p->L_found) value_buffer_drop(&p->ori_history, 1);
    }
    const float level = p->ori_levels[j];
    ActivityUpdate(p, level);
    p->max_level = std::max(p->max_level, level);
    // The two counters hold each other back. The 61st quiet hop resets loud_count, and from there
    // it takes a 12th loud hop to reset quiet_count, so a short burst does not end a long quiet
    // stretch. The upper limits stop the counters from overflowing.
    if (level > -45.0f) {
      if (p->loud_count >= 11) p->quiet_count = 0;
      if (p->loud_count <= 9999) p->loud_count += 1;
    } else {
      const bool long_quiet = p->quiet_count >= 60 || p->quiet_count > 99999;
      if (p->quiet_count <= 99999) p->quiet_count += 1;
      if (long_quiet) p->loud_count = 0;
    }
  }
  // Chooses the block for the next near call. In mode 0 that is 20 hops at 0.665 before a first
  // match, then 30 at 0.6, and 25 at 0.67 once quiet_count reaches 51.
  if (p->found) {
    if (p->quiet_count < 51) {
      SetBlockLength(p, p->L_found, p->s2);
    } else {
      SetBlockLength(p, p->L_quiet, 0.67f);
    }
  } else {
    SetBlockLength(p, p->L_nf, 0.665f);
  }
}

void fpcertify_proc_ecdelay_near(FpCertify* mFPAU, const int16_t* y, int n, int mode) {
  RTC_CHECK(mFPAU->orisamplerate == mFPAU->tbisamplerate);
  FpCertify* p = mFPAU;
  if (p->external_near != kAfpExternalMarker) {
    afp_proc(&p->tbi, y, n, p->tbi_fps, &p->tbi_fp_count, p->tbi_levels, &p->tbi_level_count);
  }
  p->external_near = 0;
  for (int j = 0; j < p->tbi_fp_count; ++j) {
    const int32_t v = static_cast<int32_t>(p->tbi_fps[j]);
    value_buffer_append(&p->tbi_history, &v, 1);
    if (p->tbi_history.count > p->L_found) value_buffer_drop(&p->tbi_history, 1);
  }
  // Cleared before the early returns below, so a call without an accepted match cannot leave the
  // flag from an earlier one.
  p->new_match = 0;
  const int L = p->L;
  const int count = p->ori_history.count;
  // Asks for at least three offsets to compare and a full probe block; otherwise d1 and the offset
  // keep their old values.
  if (count < L + 2 || p->tbi_history.count < L) return;

  const int32_t* probe = p->tbi_history.values + p->tbi_history.count - L;
  Search(p, p->ori_history.values, count - L, probe, L);
  // Offset 0 is the oldest reference and count - L the newest, so the distance from the newest is
  // the delay in hops. With count 280, L 30 and o1 238 it is 12.
  const int c = (count - L) - p->o1;
  const float sim = 1.0f - static_cast<float>(p->d1) / (32.0f * L);
  const int block = BlockIndex(p);
  p->sim_max[block] = std::max(p->sim_max[block], sim);
  float target = p->target;
  // While no search at this block length has reached the target, a lower one applies, so a weaker
  // echo can still match. With a target of 0.665 and a best of 0.63, 0.6 is used; after a 0.67 has
  // been seen, 0.665 stands.
  if (target > p->sim_max[block]) target = block == 2 ? 0.59f : 0.6f;

  // A similar block counts only with enough far-end sound behind it. The last limit works out at
  // 0.405, so with L = 20 nine active hops (0.45) pass and eight (0.4) do not.
  if (!(sim > target && p->max_level > p->activity_level &&
        p->activity > 0.9f * p->activity_fraction)) {
    return;
  }
  if (!p->found) {
    p->offset = c;
    // In mode 1 found stays 0, so each accepted match replaces the offset directly and the far
    // side keeps the L_nf block.
    if (mode != 1) p->found = 1;
  } else {
    const int c2 = (count - L) - p->o2;
    const float sim2 = 1.0f - static_cast<float>(p->d2) / (32.0f * L);
    // Best and second best are neighbours, as when the true delay lies between two hops. The
    // margins below keep the offset from flipping back and forth.
    if (std::abs(c - c2) <= 1) {
      if (p->offset == c2) {
        // Leaving the current offset needs a clear lead, slightly less when the new one is the
        // shorter delay. With similarities 0.70 and 0.66 the lead of 0.04 is too small and the
        // offset stays.
        const float need = p->o1 >= p->o2 ? 0.045f : 0.055f;
        if (sim - sim2 > need) p->offset = c;
      } else if (!(p->offset < c && sim - sim2 <= 0.013f)) {
        p->offset = c;
      }
    } else if (std::abs(p->offset - c2) <= 1) {
      if (sim - sim2 > 0.02f) p->offset = c;
    } else {
      // Neither candidate is near the current offset, so that offset is scored against the same
      // probe. If it still meets the target the new one must win by more than 0.025, otherwise by
      // more than 0.009. An offset outside the history scores 0.
      float simc = 0.0f;
      const int oc = (count - L) - p->offset;
      if (oc >= 0 && oc <= count - L) {
        simc = 1.0f - static_cast<float>(fpcertify_distance(
                          reinterpret_cast<const uint32_t*>(p->ori_history.values + oc),
                          reinterpret_cast<const uint32_t*>(probe), L)) /
                          (32.0f * L);
      }
      if ((simc > target && sim - simc > 0.025f) || (simc <= target && sim - simc > 0.009f)) {
        p->offset = c;
      }
    }
  }
  // Set also when the old offset was kept: it reports an accepted search, not a change.
  p->new_match = 1;
}

float ECDelay_delayms(FpCertify* p) {
  // Hops of 64 samples become milliseconds; at 16000, 25 hops are 100 ms.
  const float m = 64.0f * static_cast<float>(p->offset) * 1000.0f /
                  static_cast<float>(p->ori.analysis_rate);
  if (m < 0.0f) return p->delay_ms;
  // A rise of jump_ms or more must be seen in five accepted matches before it is taken. Calls
  // without a match do not count, and an estimate below the limit starts the count again. Smaller
  // rises and all falls apply at once.
  if (p->delay_ms >= 0.0f && m - p->delay_ms >= p->jump_ms) {
    if (p->new_match) {
      p->confirm_count += 1;
      if (p->confirm_count >= 5) {
        p->delay_ms = m;
        p->confirm_count = 0;
      }
    }
  } else {
    p->delay_ms = m;
    p->confirm_count = 0;
  }
  return p->delay_ms;
}

// Returns 1 with the last known delay even when this call found no new match; callers that care
// must look at new_match. 0 is returned while no delay is known, with a negative placeholder in
// *delay.
int ECDelay_procnear(FpCertify* mECDelay, float* delay, const int16_t* y, int n) {
  RTC_CHECK(mECDelay->predelayms == 0);
  fpcertify_proc_ecdelay_near(mECDelay, y, n, mECDelay->de_mode);
  const float estimate = ECDelay_delayms(mECDelay);
  if (estimate >= 0.0f) {
    *delay = estimate - static_cast<float>(mECDelay->predelayms);
    return 1;
  }
  *delay = -2345.6f;
  return 0;
}

// Takes both signals in one call. Unlike the separate far and near calls, it measures activity and
// level on y, and it searches only when both histories are exactly full.
int fpcertify_proc(FpCertify* mFPAU, const int16_t* x, int orilen, const int16_t* y, int tbilen) {
  RTC_CHECK(mFPAU->orisamplerate == mFPAU->tbisamplerate);
  RTC_CHECK(orilen == tbilen);
  FpCertify* p = mFPAU;
  afp_proc(&p->ori, x, orilen, p->ori_fps, &p->ori_fp_count, p->ori_levels, &p->ori_level_count);
  afp_proc(&p->tbi, y, tbilen, p->tbi_fps, &p->tbi_fp_count, p->tbi_levels, &p->tbi_level_count);
  const int orisuboutnum = p->ori_fp_count;
  const int tbisuboutnum = p->tbi_fp_count;
  RTC_CHECK(orisuboutnum == tbisuboutnum);
  const int L = p->L;
  float largest = -90.0f;
  for (int j = 0; j < p->tbi_level_count; ++j) {
    if (j < orisuboutnum) {
      const int32_t a = static_cast<int32_t>(p->ori_fps[j]);
      const int32_t b = static_cast<int32_t>(p->tbi_fps[j]);
      value_buffer_append(&p->ori_history, &a, 1);
      if (p->ori_history.count > p->D + L) value_buffer_drop(&p->ori_history, 1);
      value_buffer_append(&p->tbi_history, &b, 1);
      if (p->tbi_history.count > L) value_buffer_drop(&p->tbi_history, 1);
    }
    ActivityUpdate(p, p->tbi_levels[j]);
    largest = std::max(largest, p->tbi_levels[j]);
  }
  p->max_level = largest;
  p->new_match = 0;
  if (largest > -45.0f) {
    // Loudness is remembered for 24 further calls, counted per call and not per hop.
    p->level_hold = 24;
  } else if (p->level_hold > 0) {
    p->level_hold -= 1;
  }
  if (p->ori_history.count != p->D + L || p->tbi_history.count != L) return 0;
  Search(p, p->ori_history.values, p->D, p->tbi_history.values, L);
  const int match = p->d1 < p->T1 && p->level_hold > 0 && p->activity > 0.45f ? 1 : 0;
  if (p->d1 < p->T3 && largest > -75.0f && p->activity > 0.405f) {
    // Offset D is the newest reference block here, so D - o1 is the delay in hops.
    const int candidate = p->D - p->o1;
    if (!p->found) {
      p->found = 1;
      p->offset = candidate;
    } else if (std::abs(p->o1 - p->o2) <= 1 && p->offset < candidate) {
      const float gap = (1.0f - p->d1 / (32.0f * L)) - (1.0f - p->d2 / (32.0f * L));
      if (gap > 0.013f) p->offset = candidate;
    } else {
      p->offset = candidate;
    }
    p->new_match = 1;
  }
  return match;
}

// Lets one far-end analysis serve a second pair: the marker makes the next
// fpcertify_proc_ecdelay_far use these results and skip its own.
void fpcertify_copyfar(FpCertify* p, const FpCertify* source) {
  std::memcpy(p->ori_fps, source->ori_fps, sizeof(p->ori_fps));
  std::memcpy(p->ori_levels, source->ori_levels, sizeof(p->ori_levels));
  p->ori_fp_count = source->ori_fp_count;
  p->ori_level_count = source->ori_level_count;
  p->external_far = kAfpExternalMarker;
}

// ---------------------------------------------------------------------------
// Aligner.

namespace {

void FillZeros(SampleBuffer16* b, int n) {
  sample_buffer_clear(b);
  // The zeros count as samples already received, so reading back into them gives silence. The
  // length is cut to the buffer's size.
  b->count = std::min(n, kSampleBuffer16Size);
  std::memset(b->samples, 0, sizeof(int16_t) * b->count);
}

void DropFront(SampleBuffer16* b, int n) {
  n = std::clamp(n, 0, static_cast<int>(b->count));
  std::memmove(b->samples, b->samples + n, sizeof(int16_t) * (b->count - n));
  b->count -= n;
}

void AddGenerator(FpCertify* pair, const int16_t* x, int n, int16_t* out) {
  gr_proc(&pair->generator, x, n, out);
}

}  // namespace

void ECAlign_init(ECAlign* a) {
  FillZeros(&a->delay_line, 51850);
  // One silent frame gives the first ECAlign_pronear call something to take, which sets
  // far_started. ECAlign_profar queues nothing before that call.
  FillZeros(&a->far_fifo, a->framelen > 0 ? a->framelen : 0);
  fpcertify_init(&a->fine);
  fpcertify_init(&a->coarse);
  a->read_pos = 0;
  a->recheck = 0;
  a->far_started = 0;
  a->near_started = 0;
  a->shift_state = 0;
  a->applied_shift = -12345.0f;
  a->near_counter = 0;
}

void ECAlign_cfg(ECAlign* mAlign) {
  RTC_CHECK(mAlign->marginms >= 0 && mAlign->marginms <= 50);
  RTC_CHECK(mAlign->usebufrear == 0 || mAlign->usebufrear == 1);
  for (FpCertify* p : {&mAlign->fine, &mAlign->coarse}) {
    p->de_mode = mAlign->mode;
    p->orisamplerate = mAlign->oriFs;
    p->tbisamplerate = mAlign->tbiFs;
    ECDelay_cfg(p);
    fpcertify_init(p);
    SetupGenerator(&p->generator, mAlign->oriFs);
  }
  // Delay line length: the longest delay plus 100 ms. At 16 kHz with 1000 ms it is 17600 samples,
  // which must fit the buffer and exceed 20 ms.
  const int remainlen =
      static_cast<int>(mAlign->tbiFs * (mAlign->fine.max_delay_ms + 100.0f) / 1000.0f);
  const int BUFFLEN = kSampleBuffer16Size;
  RTC_CHECK(remainlen < BUFFLEN);
  RTC_CHECK(remainlen > 0.02f * mAlign->tbiFs);
  mAlign->remainlen = remainlen;
}

void ECAlign_profar1(ECAlign* a, const int16_t* x, int n) {
  // Only the fingerprints are made from the generator's output; the delay line below stores x
  // itself.
  AddGenerator(&a->fine, x, n, a->scratch);
  fpcertify_proc_ecdelay_far(&a->fine, a->scratch, n);
  sample_buffer_append(&a->delay_line, x, n);
  const int excess = a->delay_line.count - a->remainlen;
  if (excess > 0) {
    DropFront(&a->delay_line, excess);
    // Dropping samples from the front shifts the rest down, so the read position moves along and
    // still points at the same sample.
    a->read_pos -= excess;
  }
  // Allows the next accepted match to move the read position; ECAlign_pronear1 clears it after one
  // check.
  a->recheck = 1;
  a->far_started = 1;
}

namespace {

// Hands every whole frame of the far input FIFO to the delay line; returns
// the frames moved.
int FlushFifo(ECAlign* a) {
  int moved = 0;
  int16_t frame[kMaxCallSamples];
  while (a->far_fifo.count >= a->framelen) {
    sample_buffer_take(&a->far_fifo, frame, a->framelen);
    ECAlign_profar1(a, frame, a->framelen);
    ++moved;
  }
  return moved;
}

}  // namespace

// Far frames wait in the FIFO until the near end asks for them, one per near frame. The coarse
// pair sees them on arrival, so it can measure a delay before they reach the delay line.
void ECAlign_profar(ECAlign* mAlign, const int16_t* x, int farlen) {
  RTC_CHECK(mAlign->framelen == farlen);
  RTC_CHECK(mAlign->usebufrear == 0 || mAlign->usebufrear == 1);
  ECAlign* a = mAlign;
  if (a->near_started) {
    sample_buffer_append(&a->far_fifo, x, farlen);
    // Far frames have piled up faster than near frames took them. All whole frames move on, and
    // the delay line trims itself to remainlen.
    if (a->far_fifo.count > a->remainlen) {
      FlushFifo(a);
      a->shift_state = 3;
    }
  }
  AddGenerator(&a->coarse, x, farlen, a->scratch);
  fpcertify_proc_ecdelay_far(&a->coarse, a->scratch, farlen);
}

float ECAlign_pronear1(ECAlign* mAlign, int16_t* out, int faralignedpcmlen, const int16_t* y,
                       int nearlen) {
  ECAlign* a = mAlign;
  a->near_counter += 1;
  if (!a->far_started) {
    std::memset(out, 0, sizeof(int16_t) * faralignedpcmlen);
    return kAfpUnknown;
  }
  RTC_CHECK(mAlign->framelen == nearlen);
  RTC_CHECK(mAlign->framelen == faralignedpcmlen);
  float d = 0.0f;
  const int ok = ECDelay_procnear(&a->fine, &d, y, nearlen);
  a->shift_state = 0;
  const int len = a->framelen;
  if (!ok) {
    // Without a delay the position follows the newest frame, so it starts from a sensible place
    // when the first estimate arrives.
    a->read_pos = a->delay_line.count - len;
  } else {
    a->read_pos += len;
    if (a->fine.new_match && a->recheck) {
      // Reads marginms later in the far signal than the estimate says, leaving the canceller that
      // much delay to model. At 16 kHz with d = 100, margin 20, 160-sample frames and 17600
      // samples stored, the candidate is 17600 - (1280 + 160) = 16160.
      const float f = std::max(d - static_cast<float>(a->marginms), 0.0f);
      const int candidate =
          a->delay_line.count - (static_cast<int>(f / 1000.0f * a->tbiFs) + len);
      // Differences up to 12 ms, 192 samples at 16 kHz, are ignored, since each move breaks the
      // continuity of the aligned signal.
      if (std::abs(candidate - a->read_pos) > 0.012f * a->tbiFs) {
        a->read_pos = candidate;
        a->applied_shift = f;
        a->shift_state = 1;
      }
      a->recheck = 0;
    }
  }
  // Keeps a whole frame readable from the position, also after drops from the front or a large
  // estimate.
  a->read_pos = std::clamp(a->read_pos, 0, std::max(0, a->delay_line.count - len));
  if (ok) {
    std::memcpy(out, a->delay_line.samples + a->read_pos, sizeof(int16_t) * len);
  } else if (a->far_fifo.count >= len) {
    std::memcpy(out, a->far_fifo.samples + a->far_fifo.count - len, sizeof(int16_t) * len);
  } else {
    std::memset(out, 0, sizeof(int16_t) * len);
  }
  return ok ? d : -2345.6f;
}

float ECAlign_pronear(ECAlign* a, int16_t* out, int len, const int16_t* y, int m) {
  a->near_started = 1;
  if (a->far_fifo.count >= a->framelen) {
    int16_t frame[kMaxCallSamples];
    sample_buffer_take(&a->far_fifo, frame, a->framelen);
    ECAlign_profar1(a, frame, a->framelen);
  }
  const float d = ECAlign_pronear1(a, out, len, y, m);

  // The coarse pair compares the same probe fingerprints.
  FpCertify* c = &a->coarse;
  // Must follow ECAlign_pronear1, which computes these fingerprints. The marker set below then
  // saves analysing y a second time.
  std::memcpy(c->tbi_fps, a->fine.tbi_fps, sizeof(c->tbi_fps));
  std::memcpy(c->tbi_levels, a->fine.tbi_levels, sizeof(c->tbi_levels));
  c->tbi_fp_count = a->fine.tbi_fp_count;
  c->tbi_level_count = a->fine.tbi_level_count;
  c->external_near = kAfpExternalMarker;
  float d2 = 0.0f;
  ECDelay_procnear(c, &d2, y, m);

  if (c->new_match) {
    const int s = static_cast<int>(d2 / 1000.0f * a->tbiFs);
    const int fifo = a->far_fifo.count;
    // The coarse delay counts back from the newest FIFO sample. If it is shorter than the FIFO,
    // the matching far samples are still queued and the delay line does not hold them yet.
    if (fifo > s && fifo >= a->framelen) {
      // With 1600 samples queued, s = 800, a 160-sample frame and a 20 ms margin at 16 kHz, p =
      // 320 + 1600 - 960 = 960. The clamp keeps the whole frame inside the FIFO.
      int p = static_cast<int>(a->marginms / 1000.0f * a->tbiFs + (fifo - (s + a->framelen)));
      p = std::clamp(p, 0, fifo - a->framelen);
      std::memcpy(out, a->far_fifo.samples + p, sizeof(int16_t) * len);
      // The FIFO's frames go behind the delay line's samples: the aligned
      // frame's position there is the line's count before them plus p;
      // drops from the line's front move it with them.
      a->read_pos = a->delay_line.count + p;
      if (FlushFifo(a) > 0) a->shift_state = 2;
    }
  }
  return d;
}

// ---------------------------------------------------------------------------
// Echo-leak state.

void AecLeak_init(AecLeak* leak) {
  fpcertify_init(&leak->pair);
  levelvad_init(&leak->vad);
  leak->leak_ms = 0.0f;
  leak->active_far_ms = 0.0f;
}

void AecLeak_cfg(AecLeak* leak) {
  FpCertify* p = &leak->pair;
  p->orisamplerate = leak->rate;
  p->tbisamplerate = leak->rate;
  // Equal lengths mean that found and quiet states do not change the block, so the activity ring
  // is not cleared on the way.
  p->L_nf = p->L_quiet = p->L_found = 10;
  p->s1 = 0.65f;
  p->s2 = 0.68f;
  p->level_threshold = -36.0f;
  p->activity_level = -75.0f;
  p->activity_fraction = 0.45f;
  p->max_delay_ms = 1000.0f;
  p->jump_ms = 5000.0f;
  p->engine_mode = 1;
  p->de_mode = 0;
  p->predelayms = 0;
  p->masked_bits = 0;
  fpcertify_cfg(p);
  fpcertify_init(p);
  SetupGenerator(&p->generator, leak->rate);
  leak->vad.channel_mode = 1;
  leak->vad.noise.rate = leak->rate;
  levelvad_cfg(&leak->vad);
  leak->leak_ms = 0.0f;
  leak->active_far_ms = 0.0f;
}

void AecLeak_profar(AecLeak* leak, const int16_t* x, int n) {
  int16_t mixed[kMaxCallSamples];
  n = std::clamp(n, 0, kMaxCallSamples);
  gr_proc(&leak->pair.generator, x, n, mixed);
  fpcertify_proc_ecdelay_far(&leak->pair, mixed, n);
  // Speech activity is judged on x, not on the generator's output. An active frame of 160 samples
  // at 16 kHz adds 10 ms.
  levelvad_proc(&leak->vad, x, n);
  if (leak->vad.active == 1) {
    leak->active_far_ms += static_cast<float>(n) * 1000.0f / static_cast<float>(leak->rate);
  }
}

// Here the near side is the output signal, so a close match means that echo got through. Returns 1
// for a frame counted as leak.
int AecLeak_proout(AecLeak* leak, const int16_t* y, int n) {
  FpCertify* p = &leak->pair;
  fpcertify_proc_ecdelay_near(p, y, n, 0);
  for (int i = 0; i < n; ++i) {
    // The first sample above 600 decides for the whole frame; a frame without one returns 0
    // however similar it is.
    if (std::abs(static_cast<int>(y[i])) > 600) {
      const float sim = 1.0f - static_cast<float>(p->d1) / (32.0f * p->L);
      // With L = 10 there are 320 bits: 99 differing give 0.6906 and pass, 100 give 0.6875 and do
      // not.
      if (sim > 0.69f) {
        leak->leak_ms += static_cast<float>(n) * 1000.0f / static_cast<float>(leak->rate);
        return 1;
      }
      return 0;
    }
  }
  return 0;
}
