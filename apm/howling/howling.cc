/*
 * Detects acoustic feedback and, depending on the work mode, suppresses it. howling_proc2 takes 10
 * ms frames, which are paired into 20 ms blocks for detection; a block scores when the current
 * input matches a delayed copy of earlier signal at a steady lag, or reports directly when one
 * band keeps ringing. Changing pitch counts against feedback, and the level history sets how much
 * score is needed. In modes 2 to 4 the first detection latches, and later frames go through the
 * canceller or a gain. The order is howling_create, configuration fields, howling_init,
 * howling_cfg, then frames.
 */
#include "apm/howling/howling.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/aec/aec_wrapper.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"
#include "apm/howling/howling_internal.h"
#include "foundation/rtc_base/checks.h"

// Lines of this file carry the source name "howling".
#define HOWLING_LOG(...)                                                          \
  do {                                                                            \
    char howling_prefix_[64];                                                     \
    std::snprintf(howling_prefix_, sizeof(howling_prefix_), "[CorvanApm]: (%s: %d) ", \
                  "howling", __LINE__);                                           \
    apm_log(howling_prefix_, __VA_ARGS__);                                        \
  } while (0)

namespace {

struct MatcherColumn {
  int32_t block;
  float similarity;
  float activity_fraction;
  float max_delay_ms;
};

constexpr MatcherColumn kBeforeLatch{45, 0.61f, 0.4f, 1400.0f};
constexpr MatcherColumn kAfterLatch{25, 0.6f, 0.25f, 1700.0f};
constexpr MatcherColumn kManyActive{50, 0.62f, 0.4f, 1400.0f};

// Runs again whenever the operating point changes, so fields are written first and fpcertify_cfg
// comes last. The jump limit is truncated to whole milliseconds: delaymin = 110 gives 101.
void ConfigureMatcher(HowlingState* h, const MatcherColumn& c) {
  FpCertify* m = &h->matcher;
  m->L_nf = m->L_quiet = m->L_found = c.block;
  m->masked_bits = 0;
  m->engine_mode = 1;
  m->orisamplerate = m->tbisamplerate = h->samplerate;
  m->s1 = m->s2 = c.similarity;
  m->level_threshold = -50.0f;
  m->activity_level = -50.0f;
  m->activity_fraction = c.activity_fraction;
  m->max_delay_ms = c.max_delay_ms;
  m->jump_ms = static_cast<float>(static_cast<int32_t>(h->delaymin * 0.92));
  fpcertify_cfg(m);
}

int16_t ToS16(double v) {
  // Values are limited before the cast, because converting an out-of-range double to int16_t is
  // undefined. The cast then truncates toward zero.
  if (v < -32768.0) return -32768;
  if (v > 32767.0) return 32767;
  return static_cast<int16_t>(v);
}

// Level thresholds by active-block row and floor column.
int TableThreshold(int active, float floor_db) {
  static constexpr int kRows[4][3] = {
      {121, 49, 31}, {136, 91, 37}, {151, 121, 43}, {181, 151, 85}};
  // More active blocks or a higher floor demand more score. With 50 active blocks and a floor of
  // -35 the result is 49, which takes 17 matching blocks at 3 points each. The last row moves its
  // lower limit to -42, so a floor of -41 gives 151 there but 43 one row above.
  const int row = active < 100 ? 0 : active < 200 ? 1 : active < 300 ? 2 : 3;
  const float low = row == 3 ? -42.0f : -40.0f;
  const int col = floor_db > -32.0f ? 0 : floor_db > low ? 1 : 2;
  return kRows[row][col];
}

// Leaves level_hold, pitch_hold and unvoiced_run alone; howling_init resets those itself, and a
// pitch hold already running continues through a clear.
void ClearPitchCue(HowlingState* h) {
  h->change_ratio = 0.0f;
  h->pitch_changes = 0;
  h->falling_run = 0;
  h->rising_run = 0;
  h->last_pitch = 0;
  h->pitch_blocks = 0;
  std::memset(h->distinct, 0, sizeof(h->distinct));
  h->distinct_count = 0;
}

}  // namespace

// Looks for pitch movement typical of speech or music rather than a ringing loop, and answers
// through pitch_hold. The caller passes the tracked lag times 100, so a rising value here means a
// falling frequency.
void howling_pitch_cue(HowlingState* h, int32_t pitch, float level_db) {
  if (pitch != 0) {
    const int32_t blocks_before = h->pitch_blocks;
    h->pitch_blocks += 1;
    if (pitch != h->last_pitch) {
      bool seen = false;
      for (int i = 0; i < h->distinct_count; ++i) seen = seen || h->distinct[i] == pitch;
      // Once the list is full, further new values are ignored, which keeps the index inside the
      // array.
      if (!seen && h->distinct_count < kHowlingDistinctMax) h->distinct[h->distinct_count++] = pitch;
      if (h->last_pitch >= pitch) {
        h->falling_run += 1;
        h->rising_run = 0;
      } else {
        h->rising_run += 1;
        h->falling_run = 0;
      }
      h->last_pitch = pitch;
      h->pitch_changes += 1;
    }
    // Both directions need four steps. last_pitch starts at 0, so the first value counts as a
    // rise: 4000, 4100, 4200, 4300 is already enough.
    const bool monotone = h->rising_run > 3 || h->falling_run >= 4;
    h->change_ratio = static_cast<float>(h->pitch_changes) / static_cast<float>(h->pitch_blocks);
    // Five different values suffice early on, after long activity or when the pitch changes in
    // more than 60% of pitched blocks; six suffice at any time.
    const bool varied = ((blocks_before < 7 || h->active_blocks > 350 || h->change_ratio > 0.6f) &&
                         h->distinct_count >= 5) ||
                        h->distinct_count >= 6;
    if (level_db > -35.0f) {
      // Counts down only on pitched blocks, so after a loud block the next eight quieter pitched
      // ones still qualify.
      h->level_hold = 9;
    } else if (h->level_hold > 0) {
      h->level_hold -= 1;
    }
    if ((monotone || varied) && h->level_hold > 0) h->pitch_hold = 30;
    h->unvoiced_run = 0;
  } else {
    // Chords, high notes and consonants have no pitch here; only a
    // second of them forgets the pitches seen.
    h->unvoiced_run += 1;
    if (h->unvoiced_run >= kHowlingUnvoicedClear) ClearPitchCue(h);
  }
  // Runs in the same call that sets the hold, so callers see 29 after a renewal. Without another
  // renewal, howling_proc_detectonly mutes the band report for 20 blocks and drains the score for
  // 29.
  if (h->pitch_hold > 0) h->pitch_hold -= 1;
}

void howling_loud_quiet(HowlingState* h) {
  // Each call stands for 20 ms. A loud floor needs 101 calls to set loud_2s, since 2000 itself
  // does not pass.
  if (h->floor_db > -24.0f) {
    h->loud_ms = std::min(h->loud_ms + 20, 50000);
    h->quiet_ms = 0;
    if (h->loud_ms > 2000) h->loud_2s = 1;
    if (h->loud_ms > 9000) h->loud_9s = 1;
    return;
  }
  // Loud time drains five times faster than it builds up, while the two flags outlive it and are
  // cleared by the quiet time below.
  h->loud_ms = std::max(h->loud_ms - 100, 0);
  if (h->quiet_ms >= 10000) {
    h->loud_ms = 0;
    h->loud_2s = 0;
    h->loud_9s = 0;
    return;
  }
  const int32_t before = h->quiet_ms;
  h->quiet_ms += 20;
  // quiet_ms moves in steps of 20, so these limits mean 3, 6 and 9 seconds of quiet already
  // counted. loud_2s is therefore dropped before loud_9s.
  if (before > 2980) {
    h->loud_ms = 0;
    if (before > 5980) h->loud_2s = 0;
    if (before > 8980) h->loud_9s = 0;
  } else {
    if (h->loud_ms > 2000) h->loud_2s = 1;
    if (h->loud_ms > 9000) h->loud_9s = 1;
  }
}

namespace {

float BlockLevel(HowlingState* h, const int16_t* x, int n) {
  // The follower keeps its state between calls, so each block must pass through here once and in
  // order.
  envelope_proc(&h->envelope, x, n, h->envelope_out);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += h->envelope_out[i];
  return n > 0 ? static_cast<float>(sum / n) : -150.0f;
}

}  // namespace

void howling_floor_update(HowlingState* h, float level_db) {
  // The floor falls at once but rises only after a full set of blocks with none below it, and then
  // only to the lowest of them. A floor of -40 followed by a set whose minimum is -30 becomes -30.
  if (h->floor_db > level_db) {
    h->floor_db = level_db;
    h->floor_count = 0;
    return;
  }
  h->block_levels[h->floor_count++] = level_db;
  if (h->floor_count == kHowlingFloorValues) {
    float low = 0.0f;
    for (float v : h->block_levels) low = std::min(low, v);
    h->floor_db = low;
    h->floor_count = 0;
  }
}

HowlingBandPeak howling_band_peak(const float* re, const float* im, int fft_len) {
  const int per_band = (fft_len / 2) / kHowlingBands;
  double energy[kHowlingBands];
  double total = 0.0;
  int best = 0;
  for (int b = 0; b < kHowlingBands; ++b) {
    double e = 0.0;
    for (int k = b * per_band; k < (b + 1) * per_band; ++k) {
      e += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
    }
    energy[b] = e;
    total += e;
    // Equal bands resolve to the higher one, so an all-zero spectrum ends on the last band; its
    // ratio of 0 and level of -150 keep it from being flagged.
    if (e >= energy[best]) best = b;
  }
  const double peak = energy[best];
  const double mean_others = (total - peak) / 15.0;
  HowlingBandPeak r{best, 0.0f, -150.0f};
  double strongest = -1.0;
  for (int k = 0; k < per_band; ++k) {
    const int i = best * per_band + k;
    const double e = static_cast<double>(re[i]) * re[i] + static_cast<double>(im[i]) * im[i];
    if (e > strongest) {
      strongest = e;
      r.bin = k;
    }
  }
  // When all energy lies in one band there is nothing to divide by, and the ratio is fixed at 150
  // dB.
  if (mean_others > 0.0) {
    r.ratio_db = static_cast<float>(10.0 * std::log10(peak / mean_others));
    r.level_db = static_cast<float>(
        10.0 * std::log10(peak / (536870912.0 * static_cast<double>(fft_len) * fft_len)));
  } else if (peak > 0.0) {
    r.ratio_db = 150.0f;
    r.level_db = static_cast<float>(10.0 * std::log10(peak));
  }
  return r;
}

// The entries are matched to the struct's fields by position, so swapping two functions of the
// same signature would still compile. howling_cfg reaches them through the pointer stored in
// howling_create.
const HowlingCancellerSetup kHowlingCancellerSetup = {
    Aec_Init,          Aec_SetDelayEstimationMode, Aec_SetEnableSpeex, Aec_SetExtendedFilter,
    Aec_SetDelayAgnostic, Aec_EnableAudioDump,     IsHardAecUsed,
};

HowlingState* howling_create() {
  auto* h = corvan_apm::ApmNew<HowlingState>();
  if (h == nullptr) return nullptr;
  h->canceller_setup = &kHowlingCancellerSetup;
  h->canceller = Aec_Create();
  // A failed canceller releases the state too, so the caller gets either a complete object or
  // null.
  if (h->canceller == nullptr) {
    corvan_apm::ApmFree(h);
    return nullptr;
  }
  return h;
}

// Clears the running state, including the feedback latch, but not the configuration. It must
// precede howling_cfg, because pitchtrack_init wipes the tracker parameters written there.
void howling_init(HowlingState* h) {
  if (h == nullptr) return;
  std::memset(h->band_history, 0, sizeof(h->band_history));
  h->phase = 0;
  h->last_decision = 0;
  h->memneedhowling = 0;
  h->floor_db = 0.0f;
  h->floor_count = 0;
  std::memset(h->block_levels, 0, sizeof(h->block_levels));
  h->mode3_hold = 0;
  h->loud_ms = h->quiet_ms = 0;
  h->loud_2s = h->loud_9s = 0;
  h->score = 0;
  h->match_lag = -1;
  h->lag_run = 0;
  h->active_blocks = 0;
  ClearPitchCue(h);
  h->level_hold = 0;
  h->pitch_hold = 0;
  h->unvoiced_run = 0;
  sample_buffer_clear(&h->loop);
  fpcertify_init(&h->matcher);
  gr_init(&h->dither);
  envelope_reset(&h->envelope);
  pitch_init(&h->pitch);
  pitchtrack_init(&h->tracker);
}

HowlingConfig* howling_config(HowlingState* h) { return h; }

void howling_cfg(HowlingState* h) {
  if (h == nullptr) return;
  const int32_t R = h->samplerate;
  const HowlingCancellerSetup& aec = *h->canceller_setup;
  aec.init(h->canceller, R, 5, 1);
  aec.set_delay_estimation_mode(h->canceller, 1);
  aec.set_enable_speex(h->canceller, 1);
  aec.set_extended_filter(h->canceller, 1);
  aec.set_delay_agnostic(h->canceller, 3);
  aec.enable_audio_dump(h->canceller, 0);
  aec.is_hard_aec_used(h->canceller, 0);

  AudioResampler_Init(&h->resampler, R, 8000);

  h->pitch.energy_threshold = 30.0f;
  h->pitch.voicing_threshold = 1.0f;
  pitch_cfg(&h->pitch);
  h->tracker.look_back = 1;
  h->tracker.before = 1;
  h->tracker.window = 1;
  h->tracker.min_run = 2;
  h->tracker.jump_rise_prev = 20;
  h->tracker.jump_fall_prev = 20;
  h->tracker.jump_fall_next = 20;
  h->tracker.jump_rise_next = 20;

  HowlingState* mHowling = h;
  RTC_CHECK(mHowling->delaymin > 100 && mHowling->delaymin < 300);
  RTC_CHECK(mHowling->memneedhowling == 1|| mHowling->memneedhowling == 0);
  // Chosen from the latch, so configuring again after a detection keeps the matcher at its latched
  // settings.
  ConfigureMatcher(h, h->memneedhowling ? kAfterLatch : kBeforeLatch);

  h->dither.type = kGrTypeUniform;
  h->dither.level = -85.0f;
  h->dither.rate = R;
  h->dither.full_rate = 1;
  gr_cfg(&h->dither);

  h->loop.read_index = 0;
  // The write position starts delaymin ahead of the read position, so the matcher sees only the
  // delay beyond it. At 16000 Hz and 250 ms the gap is 4000 samples.
  h->loop.write_index = static_cast<int32_t>(R * (h->delaymin / 1000.0));

  h->envelope.channels = 1;
  h->envelope.rate = R;
  h->envelope.release_ms = 300.0f;
  envelope_cfg(&h->envelope);
}

int howling_proc_detectonly(HowlingState* h, const int16_t* block, int n) {
  HowlingState* mHowling = h;
  const int32_t R = h->samplerate;
  // With two channels only the left one is analysed.
  const int16_t* x = block;
  int len = n;
  if (h->channel == 2) {
    len = n / 2;
    for (int i = 0; i < len; ++i) h->work[i] = block[2 * i];
    x = h->work;
  }

  const float level = BlockLevel(h, x, len);
  howling_floor_update(h, level);

  const int16_t* low = x;
  int low_len = len;
  if (R != 8000) {
    AudioResampler_Process(&h->resampler, h->low_rate, x, len);
    low = h->low_rate;
    low_len = len * 8000 / R;
  }
  // pitch_proc accepts exactly 160 samples, so the block must last 20 ms: 960 samples at 48000 Hz
  // become 960 * 8000 / 48000 = 160.
  const int lag = pitch_proc(&h->pitch, low, low_len);
  const float p = pitchtrack_proc(&h->tracker, lag);
  howling_pitch_cue(h, static_cast<int32_t>(p * 100.0f), level);

  howling_loud_quiet(h);

  ring_take_padded(&h->loop, h->delayed, len);
  for (int i = 0; i < len; ++i) {
    const double v = x[i];
    // Positive samples grow by 45% and negative ones shrink by 45%, so 1000 becomes 1450 and -1000
    // becomes -550. The matcher gets a dithered copy, while the loop buffer later receives the
    // block without dither.
    h->shaped[i] = ToS16(v + 0.45 * std::fabs(v));
  }
  gr_proc(&h->dither, h->shaped, len, h->near);
  if (h->active_blocks > 350) h->matcher.level_hold = 0;
  // Feedback repeats at one loop lag; a self-similar signal (a held note,
  // a repeated phrase) matches at wandering lags. A match counts once
  // kHowlingLagRun successive matches came within one hop of each other.
  int match = fpcertify_proc(&h->matcher, h->delayed, len, h->near, len);
  if (match) {
    const int32_t lag = h->matcher.D - h->matcher.o1;
    // Lags 12, 13, 12, 15 give runs of 1, 2, 3, 1. A block without a match leaves the run as it
    // is.
    h->lag_run = std::abs(lag - h->match_lag) <= 1 ? h->lag_run + 1 : 1;
    h->match_lag = lag;
    if (h->lag_run < kHowlingLagRun) match = 0;
  }

  const HowlingBandPeak peak =
      howling_band_peak(h->matcher.tbi.re, h->matcher.tbi.im, h->matcher.tbi.frame_len);
  // A flag holds 1 + the peak's bin in its band. Feedback rings at one
  // frequency and goes on ringing: a band reports when this block flags it
  // and 91 earlier flags sit within one bin of this block's.
  const bool flagged = peak.ratio_db > 10.0f && peak.level_db > -36.0f && peak.band >= 2;
  const int flag = flagged ? 1 + peak.bin : 0;
  int loudest = -1;
  for (int b = 0; b < kHowlingBands; ++b) {
    uint8_t* flags = h->band_history[b];
    if (flagged && b == peak.band) {
      int count = 0;
      for (int k = 0; k < kHowlingHistory - 1; ++k) {
        count += flags[k] != 0 && std::abs(flags[k] - flag) <= 1;
      }
      if (count >= 91) loudest = b;
    }
    std::memmove(flags, flags + 1, kHowlingHistory - 1);
    // Every band moves on by one block, flagged or not, so equal positions in all rows belong to
    // the same block.
    flags[kHowlingHistory - 1] = 0;
  }
  // The entry is 8 bits wide, so 1 + bin must not exceed 255.
  if (flagged) h->band_history[peak.band][kHowlingHistory - 1] = static_cast<uint8_t>(flag);
  // Recent pitch movement vetoes the band report, because a held musical note can ring in one band
  // as well.
  if (h->pitch_hold < 10 && loudest >= 1) return 1;

  putinbuf_loop(&h->loop, h->shaped, len);
  if (h->active_blocks < 1000 && level > -25.0f) h->active_blocks += 1;

  // With +3 and -2 the score climbs only when more than 40% of blocks match.
  if (match) {
    h->score += 3;
  } else {
    h->score = h->score < 2 ? 0 : h->score - 2;
  }
  if (h->pitch_hold > 0) h->score = h->score < 60 ? 0 : h->score - 60;

  RTC_CHECK(mHowling->sensitivity >= 0 && mHowling->sensitivity <= 2);
  int threshold = 0;
  // Long loud stretches override the table for every variant except 0. From zero, 751 takes 251
  // matching blocks, about 5 s, and 361 takes 121, about 2.4 s.
  if (h->variant == 1 && h->loud_9s) {
    threshold = 751;
  } else if (h->variant == 1 && h->loud_2s) {
    threshold = 361;
  } else if (h->variant != 0 && h->variant != 1 && h->loud_9s) {
    threshold = 751;
  } else {
    // Sensitivity 1 pins the count at 50, which keeps the lowest table row and never reaches the
    // switch below.
    const int active = h->sensitivity == 1 ? 50 : h->active_blocks;
    // The new column has similarity 0.62, above this limit, so the matcher is reconfigured once
    // and not on every block.
    if (active >= 300 && h->matcher.s1 < 0.618f) ConfigureMatcher(h, kManyActive);
    threshold = TableThreshold(active, h->floor_db);
  }
  return h->score >= threshold ? 1 : 0;
}

int howling_proc_detectonly10(HowlingState* h, const int16_t* frame, int n) {
  HowlingState* mHowling = h;
  RTC_CHECK(mHowling->samplerate*0.01*mHowling->channel == n);
  // The first half of a pair is only stored and repeats the previous decision; detection runs on
  // the second half.
  if (h->phase == 0) {
    std::memcpy(h->block20, frame, sizeof(int16_t) * n);
    h->phase = 1;
    return h->last_decision;
  }
  std::memcpy(h->block20 + n, frame, sizeof(int16_t) * n);
  h->last_decision = howling_proc_detectonly(h, h->block20, 2 * n);
  h->phase = 0;
  return h->last_decision;
}

int howling_proc2(HowlingState* h, float* const* in, int n, float* const* out) {
  HowlingState* mHowling = h;
  // Placed in the second half of work because detection writes its left-channel copy at the start,
  // and x is needed again afterwards.
  int16_t* x = h->work + kHowlingMaxBlock / 2;
  RTC_CHECK(mHowling->workmode > 0 && mHowling->workmode < 5);
  RTC_CHECK(mHowling->alwaysdetect == 0 || mHowling->alwaysdetect == 1);
  RTC_CHECK(n == mHowling->channel*mHowling->samplerate*0.01);
  for (int i = 0; i < n; ++i) x[i] = ToS16(in[0][i]);

  if (h->workmode == 1) return howling_proc_detectonly10(h, x, n);

  // The latch holds until howling_init. The frame that sets it goes straight on to suppression
  // below.
  if (!h->memneedhowling) {
    if (howling_proc_detectonly10(h, x, n) != 0) {
      h->memneedhowling = 1;
      if (h->alwaysdetect == 1) ConfigureMatcher(h, kAfterLatch);
    }
    if (!h->memneedhowling) return 0;
  }

  // Each mode below writes n samples back after this read, which keeps the gap between the two
  // loop positions constant.
  ring_take_padded(&h->loop, h->delayed, n);
  int match = 0;
  if (h->alwaysdetect == 1) {
    gr_proc(&h->dither, x, n, h->near);
    match = fpcertify_proc(&h->matcher, h->delayed, n, h->near, n);
  }

  int16_t* ref = h->shaped;
  switch (h->workmode) {
    case 2: {
      for (int i = 0; i < n; ++i) h->far[i] = h->delayed[i];
      // The far-end reference has to be buffered before the near end that is cancelled against it.
      // The delayed earlier output serves as that reference.
      Aec_BufferFarend(h->canceller, h->far, n);
      Aec_ProcessNearend(h->canceller, in, h->canceller_bands, out, n, 0, 0);
      for (int i = 0; i < n; ++i) ref[i] = ToS16(out[0][i]);
      putinbuf_loop(&h->loop, ref, n);
      return 2;
    }
    case 3: {
      howling_floor_update(h, BlockLevel(h, x, n));
      double gain;
      if (h->floor_db > -18.0f) {
        // A loud floor holds the gain at 0.1 for 248 more calls after the last loud one; the call
        // that finds 20 left already uses the normal gain.
        h->mode3_hold = 4980;
        gain = 0.1;
      } else if (h->mode3_hold < 20) {
        h->mode3_hold = 0;
        gain = match ? 0.2 : 1.0;
      } else {
        const bool last = h->mode3_hold == 20;
        h->mode3_hold -= 20;
        gain = last ? (match ? 0.2 : 1.0) : 0.1;
      }
      for (int i = 0; i < n; ++i) ref[i] = static_cast<int16_t>(gain * x[i]);
      putinbuf_loop(&h->loop, ref, n);
      return 3;
    }
    default: {
      // Without alwaysdetect the matcher does not run here, so match stays 0 and the gain is a
      // constant 0.1.
      const double gain = match ? 0.05 : 0.1;
      for (int i = 0; i < n; ++i) ref[i] = static_cast<int16_t>(gain * x[i]);
      putinbuf_loop(&h->loop, ref, n);
      return 4;
    }
  }
}

float howling_get_loopdelay(HowlingState* h) {
  if (h == nullptr) return 0.0f;
  // The matcher measures delay after the loop buffer's built-in delaymin, so that part is added
  // back.
  return ECDelay_delayms(&h->matcher) + static_cast<float>(h->delaymin);
}

void howling_set_workmode(HowlingState* h, int32_t mode) {
  if (h == nullptr) return;
  if (mode < 1 || mode > 4) {
    HOWLING_LOG("howling_set_workmode: mode %d is not supported, keeping %d.\n", mode, h->workmode);
    return;
  }
  h->workmode = mode;
}

void howling_destroy(HowlingState* h) {
  if (h == nullptr) return;
  // The canceller goes first, since its only pointer here lives inside the state freed next.
  Aec_Destory(h->canceller);
  corvan_apm::ApmFree(h);
}
