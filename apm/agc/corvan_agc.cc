// Automatic gain control: the fixed-point digital gain stage with an
// adaptation of its compression gain toward the measured speech level,
// noise and babble guards, main-speaker learning, an output scale that
// realises the target level, and microphone/boost level recommendations.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apm/agc/corvan_agc.h"
#include "apm/agc/corvan_agc_internal.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"
#include "apm/dsp/small_kernels.h"

namespace {

// Indexed by the adaptive mode, so the mode must be brought into 0 to 5 before the lookup, as
// Corvan_Agc_Set_Config does.
constexpr int16_t kMaxCompGainByMode[6] = {35, 15, 22, 30, 30, 30};
// Marks a level in dB that has not been measured yet. The first measurement replaces it outright
// where IsUnset is checked, so the average does not have to climb from -50. It lies below the
// noise and babble thresholds, so an unmeasured level does not set off a guard.
constexpr float kUnset = -50.0f;
constexpr int kSaturationLevel = 32000;
// Eight frames in a row, 80 ms, must peak above 32000 before saturation is declared; one lower
// frame starts the count again.
constexpr int kSaturationRun = 8;
// Counted down once per processed frame by MicDecision, so 200 means 2 s of lowered microphone
// levels.
constexpr int kSaturationHold = 200;
// Periods are counted in 10 ms frames: the digital gain guards act every 8 s, the microphone noise
// limit at most every 10 s, and the music strategy needs 2 s of uninterrupted music.
constexpr int kGuardPeriod = 800;
constexpr int kNoiseLimitPeriod = 1000;
constexpr int kMusicFrames = 200;

bool IsUnset(float level, float tolerance) { return std::fabs(level + 50.0f) < tolerance; }

// Adds through uint16_t so that the wrap happens in unsigned arithmetic: 32760 + 10 becomes
// -32766. The millisecond counters rely on this when their window does not close for a long time.
int16_t AddWrap16(int16_t v, int d) { return static_cast<int16_t>(static_cast<uint16_t>(v + d)); }

// The loops run over agc->band_frame and not over the caller's length, so a frame of another size
// must be refused here before a sample is touched.
bool CheckFrame(const CorvanAgc* agc, const char* name, int32_t bands, int32_t band_length) {
  if (band_length != agc->band_frame) {
    APM_LOG(":%s::wrong input sub frame size(%d), it should be %d.\n", name, band_length,
            agc->band_frame);
    return false;
  }
  if (bands != agc->bands) {
    APM_LOG(":%s::wrong input bands number(%d), it should be %d.\n", name, bands, agc->bands);
    return false;
  }
  return true;
}

// Band 0 of the frames: channel 0 itself, or both channels interleaved into
// `work`. Returns the samples and their count through `count`.
const int16_t* Band0(const CorvanAgc* agc, int16_t* const* frames, int16_t* work, int* count) {
  // The frame pointers are laid out three per channel, so index 3 is band 0 of the second channel.
  // Mono returns the caller's buffer without a copy; stereo needs room for 2 * band_frame samples
  // in `work`, and the count then covers both channels.
  const int n = agc->band_frame;
  if (agc->channels == 1) {
    *count = n;
    return frames[0];
  }
  for (int i = 0; i < n; ++i) {
    work[2 * i] = frames[0][i];
    work[2 * i + 1] = frames[3][i];
  }
  *count = 2 * n;
  return work;
}

// The gain lowered by a guard: 2 dB down above 6 dB, else at most 4 dB.
int16_t GuardGain(int16_t gain) {
  // 12 becomes 10, 7 becomes 5, 5 becomes 4 and 3 stays 3, so a guard does not raise the gain.
  return gain > 6 ? static_cast<int16_t>(gain - 2) : std::min<int16_t>(gain, 4);
}

// Both channels get their tables from the same settings, which keeps the stereo image in place. It
// must run after a change of gain, target or limiter, as AgcDigital_Process works from the tables
// and not from these fields.
int ComputeTables(CorvanAgc* agc) {
  for (int c = 0; c < agc->channels; ++c) {
    if (AgcDigital_GainTable(agc->digital[c].gain_table, agc->comp_gain, agc->table_target,
                             static_cast<uint8_t>(agc->limiter), agc->analog_target) != 0) {
      return -1;
    }
  }
  return 0;
}

// Puts the adaptation state back to its start. The rate, channel, band, mode and microphone range
// fields are left alone because Corvan_Agc_Init fills them just before calling this. Setting
// `initialised` here is what lets the configuration calls through.
void ResetFields(CorvanAgc* agc) {
  std::memset(agc->stereo_average, 0, sizeof(agc->stereo_average));
  std::memset(agc->dc_removed, 0, sizeof(agc->dc_removed));
  std::memset(agc->interleaved, 0, sizeof(agc->interleaved));
  agc->initialised = 1;
  agc->dc_flag = 0;
  agc->comp_gain = 9;
  agc->table_target = 9;
  agc->limiter = 1;
  agc->adaptive_mode = 0;
  agc->analog_target = 0;
  agc->pitch_period = 0.0f;
  agc->raw_speech_level = kUnset;
  agc->gain_trend = kUnset;
  agc->procd_speech_level = kUnset;
  agc->smoothed_raw_level = kUnset;
  agc->smoothed_procd_level = kUnset;
  agc->capture_noise_level = kUnset;
  agc->quiet_output_level = kUnset;
  agc->babble_level = kUnset;
  agc->output_noise_level = kUnset;
  agc->speech_level = kUnset;
  agc->reserved_level = kUnset;
  agc->main_speaker_max_gain = 30.0f;
  agc->cur_mic_level = 225;
  agc->in_boost_level = 0;
  agc->saturation_run = 0;
  agc->saturation_hold = 0;
  agc->saturation_events = 0;
  agc->noise_limit_count = 0;
  agc->mic_step = 16;
  agc->voiced_time = 0;
  agc->total_time_a = 0;
  // These times are in milliseconds and grow by 10 per frame: 330 is 33 voiced frames, and the
  // limit of 3960 below is 396 frames.
  agc->voiced_threshold = 330;
  agc->voiced_ratio = 0.0f;
  agc->speech_reliable = 0;
  agc->period_limit = 3960;
  agc->ratio_threshold = 0.3f;
  agc->babble_class = 0;
  std::memset(agc->noise_ratios, 0, sizeof(agc->noise_ratios));
  agc->noise_like_time = 0;
  agc->noise_like_threshold = 450;
  agc->total_time_b = 0;
  agc->quiet_updates = 0;
  std::memset(agc->quiet_history, 0, sizeof(agc->quiet_history));
  agc->quiet_threshold = 0.2f;
  agc->detector_ratio = 0.0f;
  agc->detector_time = 0;
  agc->detector_threshold = 450;
  agc->total_time_c = 0;
  // Both frame counters start at 1, because a start at 0 would satisfy the modulo tests at once
  // and trigger a decision before anything was measured.
  agc->frame_counter = 1;
  agc->mic_update_counter = 1;
  agc->mic_update_period = 4;
  agc->fast_countdown = 4;
  agc->tar_comp_gain = 9;
  agc->max_comp_gain = 35;
  agc->alph = 1.0f;
  agc->offset = 0.0f;
  agc->gain_step = 1;
  agc->limiter_only = 0;
  agc->fixed_gain = 0;
  agc->main_speaker = 0;
  agc->calibrated = 0;
  // 300 frames, 3 s, in which noise measurement, adaptation and the smoothed levels wait for the
  // signal path to settle.
  agc->hold = 300;
  agc->min_boost_level = 0;
  agc->max_boost_level = 0;
  agc->boost_level_step = 0;
  agc->boost_available = 0;
  agc->boost_adjust_counter = 0;
  agc->floor_count = 0;
  agc->floor_flag = 0;
  agc->ceiling_count = 0;
  agc->suppression = 1;
  agc->music_frames = 0;
  agc->music_strategy = 0;
  // The three history values of -1 mean that no history is known: Calibrate takes a stored
  // microphone level or gain only when it is above zero.
  const CorvanAgcConfig defaults{9, 9, 1, 0, 0, 0, 0, 0, -1, -1, -1};
  agc->used = defaults;
  agc->given = defaults;
  agc->predicted_peak = 0;
  agc->target_peak = 29000.0f;
  agc->overload_frames = 0;
  agc->voiced_frames = 0;
  agc->olp = 0.0f;
  agc->upsample_last = 0;
  std::memset(agc->upsampled, 0, sizeof(agc->upsampled));
}

// The order matters: the reset comes first, then the parameters are filled in, and envelope_cfg
// runs last, when they are in place.
void ConfigureEnvelope(EnvelopeState* e, int channels) {
  envelope_reset(e);
  e->channels = channels;
  e->rate = 16000;
  e->release_ms = 15000.0f;
  envelope_cfg(e);
}

// Callers put the wanted gain into `used` first. The update takes a copy and clamps the result
// into agc->comp_gain, so `used` may hold a larger value than the one in force; gain steps
// therefore start from comp_gain.
int UpdateWithUsed(CorvanAgc* agc, const char* failure) {
  if (Corvan_Agc_Update_Config(agc, agc->used) != 0) {
    APM_LOG("%s", failure);
    return -1;
  }
  return 0;
}

constexpr const char* kAnalyzeFailed =
    ":Corvan_Agc_AnalyzeCaptureAudio::corvan agc set config failed.\n";
constexpr const char* kProcessFailed =
    ":Corvan_Agc_ProcessCaptureAudio::corvan agc update config failed.\n";

// Voiced statistics of the analysis step.
void VoicedStatistics(CorvanAgc* agc, float capture, float output) {
  if (agc->voiced_time < agc->voiced_threshold) {
    if (agc->total_time_a > agc->period_limit) {
      agc->speech_reliable = 0;
      agc->voiced_ratio = 0.0f;
    }
    return;
  }
  const float r = static_cast<float>(agc->voiced_time) /
                  (static_cast<float>(agc->total_time_a) + 0.00001f);
  agc->voiced_ratio = r;
  if (r > 0.7f) {
    agc->speech_reliable = 5;
  } else if (r > 0.5f) {
    agc->speech_reliable = 4;
  } else if (r > 0.3f) {
    agc->speech_reliable = 3;
  } else if (r > 0.1f) {
    agc->speech_reliable = 2;
  } else if (r > 0.0f) {
    agc->speech_reliable = 1;
  }
  // A window this dense in voice also advances the microphone counter, so level decisions in the
  // processing step are paced by speech and not by time alone.
  if (r > 0.45f) {
    ++agc->mic_update_counter;
    if (IsUnset(agc->raw_speech_level, 0.001f)) {
      agc->raw_speech_level = capture;
      agc->procd_speech_level = output;
    } else {
      agc->raw_speech_level = 0.9f * agc->raw_speech_level + 0.1f * capture;
      agc->procd_speech_level = 0.9f * agc->procd_speech_level + 0.1f * output;
    }
  }
  if (r >= agc->ratio_threshold) {
    const float d = std::fabs(capture - agc->speech_level);
    // `w` is the weight of the old level, so a large change is followed faster. From -30 dB with a
    // capture of -18 dB the difference is 12, `w` is 0.2 and the new level is -20.4; a difference
    // of 2 dB would move it by just 0.4.
    const float w = d >= 10.0f ? 0.2f : (d >= 7.0f ? 0.35f : (d >= 4.0f ? 0.5f : 0.8f));
    if (IsUnset(agc->speech_level, 0.01f)) {
      agc->speech_level = capture;
    } else {
      agc->speech_level = (1.0f - w) * capture + w * agc->speech_level;
    }
  }
  // Both counters restart together; clearing one alone would distort the next ratio.
  agc->voiced_time = 0;
  agc->total_time_a = 0;
}

// Measures the output level during lasting stretches without speech. It waits for 450 ms of
// noise-like frames, no hold and a speech reliability of at most 2, so that a talker's voice is
// not taken for babble.
void NoiseLikeStatistics(CorvanAgc* agc, float output) {
  if (agc->noise_like_time < agc->noise_like_threshold || agc->speech_reliable > 2 ||
      agc->hold > 0) {
    if (agc->total_time_b > 3960) std::memset(agc->noise_ratios, 0, sizeof(agc->noise_ratios));
    return;
  }
  float* n = agc->noise_ratios;
  // The newest ratio is at index 0 and the oldest at 3. The four have to be high together, so one
  // noisy window is not enough, and mode 5 asks for higher values than the others.
  std::memmove(n + 1, n, sizeof(float) * 3);
  n[0] = static_cast<float>(agc->noise_like_time) /
         (static_cast<float>(agc->total_time_b) + 0.00001f);
  const bool quiet = agc->adaptive_mode == 5
                         ? (n[3] > 0.8f && n[2] > 0.85f && n[1] > 0.85f && n[0] > 0.9f)
                         : (n[3] > 0.6f && n[2] > 0.65f && n[1] > 0.65f && n[0] > 0.7f);
  if (quiet) {
    // This average starts from the -50 marker itself and climbs: a first output of -30 dB gives
    // -46.
    agc->quiet_output_level = 0.8f * agc->quiet_output_level + 0.2f * output;
    ++agc->quiet_updates;
    std::memmove(agc->quiet_history, agc->quiet_history + 1,
                 sizeof(float) * (kAgcQuietHistory - 1));
    agc->quiet_history[kAgcQuietHistory - 1] = agc->quiet_output_level;
  }
  // Takes fifteen accepted windows before the babble level moves, since the count must exceed 14
  // and is then cleared.
  if (agc->quiet_updates > 14) {
    float m = 0.0f;
    for (float v : agc->quiet_history) m += v;
    m /= static_cast<float>(kAgcQuietHistory);
    agc->babble_level = IsUnset(agc->babble_level, 0.01f) ? m : 0.8f * agc->babble_level + 0.2f * m;
    const float b = agc->babble_level;
    // Turns the level into classes 0 to 4: -30 dB is above -32 but not above -26, so it gives
    // class 2. The unmeasured -50 gives class 0.
    agc->babble_class = b > -20.0f ? 4 : (b > -26.0f ? 3 : (b > -32.0f ? 2 : (b > -40.0f ? 1 : 0)));
    agc->quiet_updates = 0;
  }
  agc->noise_like_time = 0;
  agc->total_time_b = 0;
}

// The counterpart of VoicedStatistics for mode 5, driven by the detector's probability instead of
// the pitch. 450 ms within 520 ms gives 0.865 and updates the speech levels; within 530 ms it is
// 0.849 and does not. Unlike voiced_ratio, the result stands until the next window closes or times
// out.
void DetectorStatistics(CorvanAgc* agc, float capture, float output) {
  if (agc->detector_time < agc->detector_threshold || agc->hold > 0) {
    if (agc->total_time_c > 3960) agc->detector_ratio = 0.0f;
    return;
  }
  agc->detector_ratio = static_cast<float>(agc->detector_time) /
                        (static_cast<float>(agc->total_time_c) + 0.00001f);
  if (agc->detector_ratio >= 0.85f) {
    if (IsUnset(agc->raw_speech_level, 0.001f)) {
      agc->raw_speech_level = capture;
      agc->procd_speech_level = output;
    } else {
      agc->raw_speech_level = 0.9f * agc->raw_speech_level + 0.1f * capture;
      agc->procd_speech_level = 0.9f * agc->procd_speech_level + 0.1f * output;
    }
  }
  agc->detector_time = 0;
  agc->total_time_c = 0;
}

// Moves the gain ceiling toward the distance of the speech level from 0 dB. With a ceiling of 30
// and speech at -20 dB, an ordinary step gives 0.3 * 20 + 0.7 * 30 = 27, while the first confident
// one weighs the new value at 0.8 and gives 22.
void MainSpeakerLearning(CorvanAgc* agc) {
  const float k = agc->main_speaker_max_gain;
  const float s = std::fabs(agc->speech_level);
  // Mode 4 has no detector statistics and judges by the voiced share; the caller lets in just
  // modes 4 and 5, so the other case is mode 5.
  const bool confident = agc->adaptive_mode == 4 ? agc->voiced_ratio > 0.6f
                                                 : agc->detector_ratio > 0.85f;
  float w;
  float next;
  if (k <= s) {
    const bool quiet = agc->noise_ratios[0] < agc->quiet_threshold &&
                       agc->noise_ratios[1] < agc->quiet_threshold;
    // A babble level not yet measured is no babble: the speech stands clear
    // of it (comparing with the -50 marker would keep quiet speakers from
    // ever being learnt).
    const bool clear = IsUnset(agc->babble_level, 0.01f) ||
                       agc->procd_speech_level - agc->babble_level > 16.0f;
    if ((quiet || confident) && clear && agc->main_speaker == 0) {
      w = 0.2f;
      // Set once and kept until the next Corvan_Agc_Init. It gives the quick 0.2 weight to one
      // update, and it switches later decisions: the babble guard stops, gain rises are allowed in
      // modes 4 and 5, and microphone raises are no longer withheld during a hold.
      agc->main_speaker = 1;
    } else if (agc->noise_limit_count < 3) {
      w = agc->babble_level >= -41.0f ? 0.8f : 0.7f;
    } else {
      w = 0.6f;
      agc->noise_limit_count = 0;
    }
    next = (1.0f - w) * s + w * k;
    // The learnt gain enters with a minus sign, so the trend lies on the same scale as a speech
    // level: from -50 with a value of 22 it becomes -44.4. It uses the value before the limit
    // below is applied. MicDecision reads it to choose whether the boost should change.
    agc->gain_trend = 0.8f * agc->gain_trend - 0.2f * next;
    next = std::min(next, static_cast<float>(agc->max_comp_gain));
    if (std::fabs(k - next) > 1.0f) {
      APM_LOG(":mainSpeakerMaxGaindB update++ = %0.2f -> %0.2f\n", static_cast<double>(k),
              static_cast<double>(next));
    }
  } else {
    w = 0.7f;
    if (confident && agc->main_speaker == 0) {
      w = 0.2f;
      agc->main_speaker = 1;
    }
    next = (1.0f - w) * s + w * k;
    agc->gain_trend = 0.8f * agc->gain_trend - 0.2f * next;
    // The ceiling does not sink below 8 dB here, however loud the speech is.
    next = std::max(next, 8.0f);
    if (std::fabs(k - next) > 1.0f) {
      APM_LOG(":mainSpeakerMaxGaindB -- = %0.2f -> %0.2f\n", static_cast<double>(k),
              static_cast<double>(next));
    }
  }
  agc->main_speaker_max_gain = next;
}

// Aims at a gain that brings speech to about -2 dB, in even steps because of the integer cast: -25
// dB gives 2 * 11 = 22. It returns nonzero when rebuilding the gain tables fails.
int Adaptation(CorvanAgc* agc) {
  int g = 2 * static_cast<int>(std::fabs(agc->speech_level + 2.0f) * 0.5f);
  g = static_cast<int>(std::min(static_cast<float>(g), agc->main_speaker_max_gain));
  // The target stays at least 1 dB above the table's target level, even for speech that needs no
  // gain.
  agc->tar_comp_gain = static_cast<int16_t>(g > agc->table_target ? g : agc->table_target + 1);
  // With much gain wanted and low noise, the microphone is moved in coarse, frequent steps again,
  // so that part of the gain can come from the analog side.
  if (agc->tar_comp_gain > 21 && agc->capture_noise_level < -41.0f &&
      agc->output_noise_level < -41.0f && agc->main_speaker == 1) {
    agc->mic_step = 16;
    agc->mic_update_period = 4;
    agc->fast_countdown = 4;
  }
  const int diff = std::abs(agc->tar_comp_gain - agc->comp_gain);
  // Large gaps close by a third at a time, small ones by 1 dB: from 10 to 22 the first step is
  // lround(12 / 3) = 4. During the music strategy the step is zero, so the gain stands still.
  agc->gain_step =
      diff >= 5 ? static_cast<uint16_t>(std::lround(static_cast<float>(diff) / 3.0f)) : 1;
  if (agc->music_strategy) agc->gain_step = 0;
  if (agc->limiter_only || agc->fixed_gain) return 0;
  // Raising needs low output noise and an output that already carries some level; otherwise the
  // gain would pump up background noise. Lowering, further down, has no such conditions.
  if (agc->tar_comp_gain > agc->comp_gain && agc->output_noise_level < -41.0f &&
      agc->smoothed_procd_level > -35.0f) {
    // In modes 4 and 5 the gain does not rise until a main speaker has been learnt.
    if (agc->adaptive_mode >= 4 && agc->main_speaker == 0) agc->gain_step = 0;
    agc->used.compressionGaindB = static_cast<int16_t>(agc->comp_gain + agc->gain_step);
    return UpdateWithUsed(agc, kAnalyzeFailed);
  }
  if (agc->tar_comp_gain < agc->comp_gain) {
    agc->used.compressionGaindB = static_cast<int16_t>(agc->comp_gain - agc->gain_step);
    return UpdateWithUsed(agc, kAnalyzeFailed);
  }
  return 0;
}

// Runs on multiples of 800 frames. Both guards can act in the same call, and the second starts
// from the gain the first has just set: 12 goes to 10 and then to 8.
int Guards(CorvanAgc* agc) {
  if (agc->frame_counter % kGuardPeriod != 0 || agc->limiter_only || agc->fixed_gain) return 0;
  if (agc->output_noise_level > -38.0f) {
    agc->used.compressionGaindB = GuardGain(agc->comp_gain);
    APM_LOG(":output noise level was limited, compressionGaindB --, %d, %0.2f\n",
            agc->used.compressionGaindB, static_cast<double>(agc->output_noise_level));
    if (UpdateWithUsed(agc, kAnalyzeFailed) != 0) return -1;
  }
  // Babble is tolerated once a main speaker is known, as the speech then matters more than the
  // voices behind it.
  if (agc->babble_level > -28.0f && agc->main_speaker == 0) {
    agc->used.compressionGaindB = GuardGain(agc->comp_gain);
    APM_LOG(":output babble noise level was limited, compressionGaindB --, %d, %0.2f\n",
            agc->used.compressionGaindB, static_cast<double>(agc->babble_level));
    if (UpdateWithUsed(agc, kAnalyzeFailed) != 0) return -1;
  }
  return 0;
}

// Microphone-level decision; `out` is the recommendation so far.
void MicDecision(CorvanAgc* agc, int16_t m, int16_t* out, int16_t* out_boost) {
  const int st = agc->mic_step;
  if (agc->saturation_hold == 0) {
    // Raised when speech is quiet and the noise is too: from 100 with a step of 16 to 116.
    // Reaching the upper end is counted, as evidence for more boost.
    if (agc->speech_level < -16.0f && agc->capture_noise_level < -41.0f) {
      if (m + st < agc->max_mic_level) {
        *out = static_cast<int16_t>(m + st);
        agc->floor_count = 0;
      } else {
        *out = agc->max_mic_level;
        ++agc->ceiling_count;
      }
    }
    if (agc->speech_level > -8.0f) {
      // From 40 with a step of 16 the result would be 24, so the level stops at 25 and the hit at
      // the floor is counted.
      if (m - st < 26) {
        *out = 25;
        ++agc->floor_count;
      } else {
        *out = static_cast<int16_t>(m - st);
        agc->ceiling_count = 0;
      }
    }
    const int boost = agc->in_boost_level;
    const int step = agc->boost_level_step;
    // More than five hits at the floor show that the level alone cannot tame the input, so the
    // boost goes down one step. The microphone level rises to make up for it: a step of 10 gives
    // 25 + 83 = 108. The coarse step size and period are restored because the search starts over.
    if (agc->boost_available == 1 && agc->floor_count > 5 &&
        (agc->gain_trend > -5.0f || agc->floor_flag == 1) && boost - step >= agc->min_boost_level) {
      *out_boost = static_cast<int16_t>(boost - step);
      *out = static_cast<int16_t>(
          std::min<int>(agc->max_mic_level, 25 + static_cast<int>(step / 3.0f * 25.0f)));
      agc->mic_step = 16;
      agc->mic_update_period = 4;
      agc->fast_countdown = 4;
      agc->floor_count = 0;
      agc->floor_flag = 0;
      ++agc->boost_adjust_counter;
      APM_LOG(
          ":corvan agc boost gain had been adjusted more lower, outMicBoostLevel = %d, "
          "outMicLevel = %d, boostAdjustCounter = %d\n",
          *out_boost, *out, static_cast<int>(agc->boost_adjust_counter));
    }
    // The mirror case: after more than five hits at the ceiling with a low trend the boost goes
    // up, and the level comes down by the matching amount, so that the total gain does not jump.
    if (agc->boost_available == 1 && agc->ceiling_count > 5 && agc->gain_trend < -23.0f &&
        boost + step <= agc->max_boost_level) {
      *out_boost = static_cast<int16_t>(boost + step);
      *out = static_cast<int16_t>(
          std::max<int>(25, agc->max_mic_level - static_cast<int>(step / 3.0f * 25.0f)));
      agc->mic_step = 16;
      agc->mic_update_period = 4;
      agc->fast_countdown = 4;
      agc->ceiling_count = 0;
      ++agc->boost_adjust_counter;
      APM_LOG(
          ":corvan agc boost gain had been adjusted more higher, outMicBoostLevel = %d, "
          "outMicLevel = %d, boostAdjustCounter = %d\n",
          *out_boost, *out, static_cast<int>(agc->boost_adjust_counter));
    }
    // Placed after the decisions above so that it overrides them: noise in the capture wins over a
    // wish for more level. Requiring m above 33 keeps the result at 26 or more, above the floor of
    // 25.
    if (agc->capture_noise_level > -35.0f && agc->main_speaker == 1 && m > 33) {
      *out = static_cast<int16_t>(m - 8);
      APM_LOG("::capture noise was limited, outMicLevel --, %d, %0.2f\n", *out,
              static_cast<double>(agc->capture_noise_level));
      ++agc->noise_limit_count;
    }
  } else {
    const int v = m - st;
    // The hold runs from 200 down, so this lowers the level at counts 200 and 100, which leaves a
    // second for each step to take effect.
    if (v >= 26 && agc->saturation_hold % 100 == 0) *out = static_cast<int16_t>(v);
    if (v < 26) {
      *out = 25;
      ++agc->floor_count;
      // Lets the boost be lowered later even if the gain trend alone would not call for it.
      if (agc->floor_count > 5) agc->floor_flag = 1;
    }
    --agc->saturation_hold;
  }
  // Coarse steps last for four changed levels. After that, or as soon as the level settles, the
  // step drops from 16 to 8 and decisions come half as often.
  if (agc->fast_countdown < 1 || *out == m) {
    agc->mic_step = 8;
    agc->mic_update_period = 8;
  } else {
    --agc->fast_countdown;
  }
  // Moves the counter off the multiple that triggered this call, or the next frame would decide
  // again at once.
  ++agc->mic_update_counter;
}

// Chooses the starting microphone level, boost and digital gain after a configuration in mode 1.
// Remembered values are used when the boost matches the remembered one, or when there is no boost
// to match; otherwise it starts from fresh defaults.
int Calibrate(CorvanAgc* agc, int16_t m, int16_t in_boost, int16_t* out, int16_t* out_boost) {
  const int16_t hist_boost = agc->given.historyBoostLevel;
  const int16_t hist_mic = agc->given.historyMicLevel;
  const int16_t hist_gain = agc->given.historyDigitalGain;
  auto from_history = [&]() {
    *out = hist_mic > 0 ? hist_mic : m;
    agc->used.compressionGaindB = hist_gain > 0 ? hist_gain : agc->comp_gain;
  };
  if (agc->boost_available == 1 && agc->boost_level_step > 0) {
    if (agc->in_boost_level == hist_boost) {
      from_history();
      APM_LOG(":boost is availabled, history mic level: %d, histoy boost level: %d, histoy "
              "digital gain: %d\n",
              hist_mic, hist_boost, hist_gain);
    } else {
      const int step = agc->boost_level_step;
      // Starts the boost near two thirds of its range, in whole steps: with a maximum of 30 and a
      // step of 10, 20.1 / 10 gives 2 steps and a boost of 20. At least one step is taken, and the
      // maximum still limits the result.
      const int steps = static_cast<int>(std::max(1.0f, agc->max_boost_level * 0.67f / step));
      *out_boost = static_cast<int16_t>(std::min<int>(agc->max_boost_level, steps * step));
      agc->used.compressionGaindB = agc->comp_gain;
      agc->boost_adjust_counter = 1;
      APM_LOG(":windows boost level was inited:inMicBoostLevel = %d, outMicBoostLevel = %d, "
              "boostLevelStep = %d, maxBoostLevel = %d\n",
              in_boost, *out_boost, step, agc->max_boost_level);
    }
  } else if (in_boost == hist_boost || in_boost == 0) {
    from_history();
    APM_LOG(":boost is disabled, history mic level: %d, histoy boost level: %d, histoy digital "
            "gain: %d\n",
            hist_mic, hist_boost, hist_gain);
  }
  *out = std::clamp<int16_t>(*out, 80, 225);
  APM_LOG(":do calibration for miclevel, the history miclevel is %d, changed to %d\n", hist_mic,
          *out);
  // Remembered values are not taken at face value: the level has been held to 80 to 225 above, and
  // a stored gain of 25 dB is cut to 20 here.
  agc->used.compressionGaindB = std::clamp<int16_t>(agc->used.compressionGaindB, 4, 20);
  APM_LOG(":do calibration for digitalgain, the history digitalgain is %ddB, changed to %ddB\n",
          hist_gain, agc->used.compressionGaindB);
  // `calibrated` is set after the update succeeds, so a failed calibration is tried again on the
  // next frame.
  if (UpdateWithUsed(agc, kProcessFailed) != 0) return -1;
  agc->calibrated = 1;
  return 0;
}

}  // namespace

// The instance has to pass through Corvan_Agc_Init before it can be configured, since
// `initialised` is zero here. If the analyser cannot be set up, what it has built is freed
// together with the instance.
CorvanAgc* Corvan_Agc_Create() {
  auto* agc = corvan_apm::ApmNew<CorvanAgc>();
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_Create::failed to create corvan agc.\n");
    return nullptr;
  }
  agc->initialised = 0;
  std::memset(&agc->analysis_result, 0, sizeof(agc->analysis_result));
  if (speechmusic_init(&agc->analysis, 16000, 1) != 0) {
    speechmusic_free(&agc->analysis);
    corvan_apm::ApmFree(agc);
    APM_LOG(":Corvan_Agc_Create::failed to create corvan agc.\n");
    return nullptr;
  }
  return agc;
}

// Checks the arguments before writing a field, so a refused call leaves a running instance as it
// was. The codes differ: -1 for no handle, -2 for rate or channels, -3 for the mode, -4 for the
// digital stage. Gain tables are computed later, by Corvan_Agc_Set_Config.
int Corvan_Agc_Init(CorvanAgc* agc, int32_t rate, int32_t channels, int32_t min_level,
                    int32_t max_level, int32_t agc_mode) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_Init::corvan agc handle is null.\n");
    return -1;
  }
  uint16_t bands = 0;
  switch (rate) {
    case 8000:
    case 16000:
      bands = 1;
      break;
    case 32000:
      bands = 2;
      break;
    case 48000:
      bands = 3;
      break;
    default:
      APM_LOG(":Corvan_Agc_Init::input samplerate is not support.\n");
      return -2;
  }
  if (channels != 1 && channels != 2) {
    APM_LOG(":Corvan_Agc_Init::input channel number is not support.\n");
    return -2;
  }
  if (agc_mode != 1 && agc_mode != 2) {
    APM_LOG(":Corvan_Agc_Init::agcMode = %d is not support.\n", agc_mode);
    return -3;
  }
  agc->rate = static_cast<uint32_t>(rate);
  agc->channels = static_cast<uint16_t>(channels);
  agc->bands = bands;
  // Bands run at 16 kHz, 160 samples per 10 ms, except at an 8 kHz rate, where the single band has
  // 80.
  agc->band_frame = rate == 8000 ? 80 : 160;
  agc->agc_mode = static_cast<uint16_t>(agc_mode);
  agc->min_mic_level = static_cast<int16_t>(min_level);
  agc->max_mic_level = static_cast<int16_t>(max_level);
  ResetFields(agc);

  rmdc_reset(&agc->dc);
  agc->dc.channels = channels;
  agc->dc.rate = rate;
  rmdc_cfg(&agc->dc);
  GetNoiseLevel_init(&agc->noise);
  agc->noise.noiseupthreshold = 100;
  agc->noise.channels = channels;
  agc->noise.rate = 16000;
  GetNoiseLevel_cfg(&agc->noise);
  ConfigureEnvelope(&agc->capture_envelope, channels);
  ConfigureEnvelope(&agc->output_envelope, channels);
  agc->pitch.initialised = 0;
  pitchagc_init(&agc->pitch);
  for (int c = 0; c < channels; ++c) {
    if (AgcDigital_Init(&agc->digital[c]) != 0) {
      APM_LOG(":Corvan_Agc_Init::failed to init corvan agc core.\n");
      return -4;
    }
  }
  return 0;
}

// Takes the caller's settings as a new start: it picks limiter, fixed or adaptive operation, sets
// the gain ceiling, computes the output scale and asks for a new calibration.
// Corvan_Agc_Update_Config is the lighter call for gain steps and leaves these alone. The checks
// come first, so refused settings change nothing.
int Corvan_Agc_Set_Config(CorvanAgc* agc, CorvanAgcConfig c) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_Set_Config::corvan agc handle is null.\n");
    return -1;
  }
  if (agc->initialised == 0) {
    APM_LOG(":Corvan_Agc_Set_Config::corvan agc handle did not inited.\n");
    return -1;
  }
  if (c.limiterEnable >= 2) {
    APM_LOG(":Corvan_Agc_Set_Config::faile to set corvan agc limiterEnable.\n");
    return -1;
  }
  if (c.targetLevelDbfs < 0 || c.targetLevelDbfs > 31) {
    APM_LOG(":Corvan_Agc_Set_Config::faile to set corvan agc targetLevelDbfs, the ranger is "
            "[0, 30].\n");
    return -1;
  }
  if (c.compressionGaindB < 0) {
    APM_LOG(":Corvan_Agc_Set_Config::wrong agcConfig compressionGaindB, it must be > 0.\n");
    return -1;
  }
  // The settings are kept as given, apart from `used`, because Calibrate reads the remembered
  // levels from here.
  agc->given = c;
  agc->limiter = static_cast<uint16_t>(c.limiterEnable);
  agc->comp_gain = c.compressionGaindB;
  int mode = c.adaptiveMode;
  // An unknown mode falls back to 0, which also keeps the table lookup below in range.
  if (mode > 5 || mode < 0) {
    mode = 0;
    APM_LOG(":Corvan_Agc_Set_Config::set corvan agc Gain Adapitve Mode error, we set default "
            "CorvanAgcGainAdaptiveOff.\n");
  }
  agc->adaptive_mode = static_cast<uint16_t>(mode);
  bool fixed_case = false;
  if (agc->limiter == 1 && agc->comp_gain == 0 && mode == 0) {
    agc->limiter_only = 1;
    agc->fixed_gain = 0;
    APM_LOG(":Corvan_Agc_Set_Config::use corvan agc as a limiter only.\n");
  }
  // With adaptation off, a gain of 1 dB or more is applied as it stands. Adaptation, Guards and
  // the output scale then leave the gain alone.
  if (agc->comp_gain >= 1 && mode == 0) {
    agc->fixed_gain = 1;
    agc->limiter_only = 0;
    APM_LOG(":Corvan_Agc_Set_Config::use corvan agc as a fixed digital gainer only.\n");
    agc->max_comp_gain = 35;
    fixed_case = true;
  }
  if (!fixed_case) agc->max_comp_gain = kMaxCompGainByMode[mode];
  agc->comp_gain = std::min(agc->comp_gain, agc->max_comp_gain);
  if (mode == 5) {
    APM_LOG("Corvan_Agc_Set_Config::enable CorvanAgcModeMainSpeakerAggressive mode, we will "
            "activate detection module to find the best digital gain quickly.\n");
  }
  agc->main_speaker_max_gain = agc->max_comp_gain;
  agc->ratio_threshold = 0.3f;
  agc->voiced_threshold = 330;
  agc->period_limit = 3960;

  int16_t t;
  if (agc->limiter_only || agc->fixed_gain) {
    agc->alph = 1.0f;
    agc->table_target = c.targetLevelDbfs;
    t = c.targetLevelDbfs;
  } else {
    // In adaptive operation the digital stage works toward 1 dBFS, and a lower target is reached
    // by scaling its output by alph. The gain steps then do not depend on the requested target.
    agc->table_target = 1;
    t = 1;
    const int level = c.targetLevelDbfs;
    // Turns the target into a peak amplitude; 90.30873 dB corresponds to 32767. A target of 9
    // gives 11626 and alph = 11626 / 29203, about 0.398, with an offset of 8 dB. A target of 1
    // reaches 29203 itself, so no scaling is applied.
    const float a = std::trunc(std::pow(10.0f, (90.30873f - static_cast<float>(level)) / 20.0f));
    agc->offset = static_cast<float>(level - 1);
    if (a < 29203.0f) {
      agc->alph = a / 29203.0f;
      if (agc->alph < 0.0f || agc->alph > 1.0f) {
        agc->alph = 1.0f;
        agc->offset = 0.0f;
      }
    } else {
      agc->alph = 1.0f;
      agc->offset = 0.0f;
    }
  }
  // Digital mode adds the table target on top of the capped gain, 9 + 1 = 10, so the gain may
  // exceed max_comp_gain by that much. The limit in Corvan_Agc_Update_Config allows for it.
  if (agc->agc_mode == 2) agc->comp_gain = static_cast<int16_t>(agc->comp_gain + t);
  agc->tar_comp_gain = agc->comp_gain;
  APM_LOG(":set corvan agc status, adaptive mode: %d, compGaindB = %d, tarCompGaindB = %d, "
          "maxCompGain = %d, boostIsAvailable = %d, minBoostLevel = %d, maxBoostLevel = %d, "
          "boostLevelStep = %d, alph = %0.2f, offset = %0.2f, %p\n",
          mode, agc->comp_gain, agc->tar_comp_gain, agc->max_comp_gain, agc->boost_available,
          agc->min_boost_level, agc->max_boost_level, agc->boost_level_step,
          static_cast<double>(agc->alph), static_cast<double>(agc->offset),
          static_cast<void*>(agc));
  agc->analog_target = agc->comp_gain;
  if (ComputeTables(agc) != 0) {
    APM_LOG(":Corvan_Agc_Set_Config::failed to Calculate Gain Table.\n");
    return -2;
  }
  if (agc->boost_available == 0) agc->boost_adjust_counter = 0;
  agc->min_boost_level = static_cast<uint16_t>(c.minBoostLevel);
  agc->max_boost_level = static_cast<uint16_t>(c.maxBoostLevel);
  agc->boost_level_step = static_cast<uint16_t>(c.boostLevelStep);
  agc->boost_available = static_cast<uint16_t>(c.boostIsAvailable);
  // Holds the values in force, after limits and fallbacks, and serves as the base for later gain
  // steps.
  agc->used = CorvanAgcConfig{agc->table_target,
                              agc->comp_gain,
                              static_cast<int16_t>(agc->limiter),
                              static_cast<int16_t>(mode),
                              c.minBoostLevel,
                              c.maxBoostLevel,
                              c.boostLevelStep,
                              c.boostIsAvailable,
                              c.historyBoostLevel,
                              c.historyMicLevel,
                              c.historyDigitalGain};
  // Makes the next processed frame in mode 1 run Calibrate again.
  agc->calibrated = 0;
  // The peak the target stands for, on a scale where 4.51545 is log10 of 32768: a target of 1
  // gives about 29200. Overload prediction compares with it.
  agc->target_peak = std::pow(10.0f, 4.51545f - static_cast<float>(t) / 20.0f);
  return 0;
}

// Applies a changed gain while running: it clamps it and rebuilds the tables without touching the
// mode, the output scale, the learnt levels or the calibration.
int Corvan_Agc_Update_Config(CorvanAgc* agc, CorvanAgcConfig c) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_Update_Config::corvan agc handle is null.\n");
    return -1;
  }
  if (agc->initialised == 0) {
    APM_LOG(":Corvan_Agc_Update_Config::corvan agc handle did not inited.\n");
    return -1;
  }
  if (c.limiterEnable >= 2) {
    APM_LOG(":Corvan_Agc_Update_Config::faile to set corvan agc limiterEnable.\n");
    return -1;
  }
  agc->limiter = static_cast<uint16_t>(c.limiterEnable);
  agc->comp_gain = c.compressionGaindB;
  if (c.targetLevelDbfs < 0 || c.targetLevelDbfs > 31) {
    APM_LOG(":Corvan_Agc_Update_Config::faile to set corvan agc targetLevelDbfs, the ranger is "
            "[0, 30].\n");
    return -1;
  }
  agc->table_target = c.targetLevelDbfs;
  if (c.compressionGaindB < 0) {
    APM_LOG(":Corvan_Agc_Update_Config::wrong agcConfig compressionGaindB, it must be > 0.\n");
    return -1;
  }
  // With a ceiling of 30 and a table target of 1 the gain stops at 31. The comparison is done in
  // int because the sum of two int16_t values has that type.
  agc->comp_gain = static_cast<int16_t>(
      std::min<int>(c.compressionGaindB, agc->max_comp_gain + c.targetLevelDbfs));
  agc->analog_target = agc->comp_gain;
  if (ComputeTables(agc) != 0) {
    APM_LOG(":Corvan_Agc_Update_Config::failed to Calculate Gain Table.\n");
    return -2;
  }
  return 0;
}

// The first of the three calls per frame, followed by analysis and processing. It detects
// saturation on the raw samples, measures noise on the processed ones and feeds the time counters.
// The pitch and detector values it reads come from the previous frame's processing call.
int Corvan_Agc_ProcessCaptureRawAudio(CorvanAgc* agc, int16_t* const* raw, int16_t* const* frames,
                                      int32_t bands, int32_t band_length, int32_t dc_removed,
                                      int16_t* saturation) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_ProcessCaptureRawAudio::corvan Agc handle is null.\n");
    return -1;
  }
  if (!CheckFrame(agc, "Corvan_Agc_ProcessCaptureRawAudio", bands, band_length)) return -1;
  agc->dc_flag = static_cast<uint16_t>(dc_removed);
  const int n = agc->band_frame;
  const int m0 = max_abs_w16(raw[0], n);
  const int m1 = agc->channels == 2 ? max_abs_w16(raw[3], n) : 0;
  const int m = std::max(m0, m1);
  if (m0 > kSaturationLevel || m1 > kSaturationLevel) {
    // While a run is still building, `saturation` is left as the caller set it. The run restarts
    // after an event, so steady clipping reports again every eight frames and renews the hold.
    if (++agc->saturation_run >= kSaturationRun) {
      agc->saturation_run = 0;
      agc->saturation_hold = kSaturationHold;
      ++agc->saturation_events;
      if (saturation != nullptr) *saturation = 1;
      APM_LOG(":Corvan_Agc_ProcessCaptureRawAudio::saturation happened.\n");
    }
  } else {
    agc->saturation_run = 0;
    if (saturation != nullptr) *saturation = 0;
  }

  int count = 0;
  const int16_t* signal = Band0(agc, frames, agc->interleaved[0], &count);
  if (agc->dc_flag > 0) {
    rmdc_proc(&agc->dc, signal, count, agc->dc_removed);
    signal = agc->dc_removed;
  }
  // Near silence, a peak below 20, is left out so that muted input does not pull the noise level
  // down.
  if (agc->hold == 0 && m >= 20) {
    GetNoiseLevel_proc(&agc->noise, signal, count);
    if (IsUnset(agc->capture_noise_level, 0.01f)) {
      agc->capture_noise_level = agc->noise.noise_db;
    } else {
      agc->capture_noise_level = 0.8f * agc->capture_noise_level + 0.2f * agc->noise.noise_db;
    }
  }
  if (agc->pitch_period > 3.5f) agc->voiced_time = AddWrap16(agc->voiced_time, 10);
  // Below mode 5 a frame counts as noise-like by its pitch value, and one between 3.5 and 7.1 adds
  // to both the voiced and the noise-like time.
  if (agc->adaptive_mode < 5) {
    if (agc->pitch_period <= 7.1f) agc->noise_like_time = AddWrap16(agc->noise_like_time, 10);
  } else {
    // Mode 5 uses the detector instead; a probability from 0.35 up to 0.85 is undecided and adds
    // to neither count.
    const float p = agc->analysis_result.detector_prob;
    if (p >= 0.85f) agc->detector_time = AddWrap16(agc->detector_time, 10);
    if (p < 0.35f) agc->noise_like_time = AddWrap16(agc->noise_like_time, 10);
  }
  return 0;
}

int Corvan_Agc_AnalyzeCaptureAudio(CorvanAgc* agc, int16_t* const* frames, int32_t bands,
                                   int32_t band_length, int32_t suppression) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_AnalyzeCaptureAudio::corvan agc handle is null.\n");
    return -1;
  }
  if (!CheckFrame(agc, "Corvan_Agc_AnalyzeCaptureAudio", bands, band_length)) return -1;
  // Switching suppression changes how capture and output levels relate, so adaptation pauses for
  // 200 frames, 2 s, before it uses them again.
  if (suppression != agc->suppression) {
    agc->hold = 200;
    agc->suppression = static_cast<uint16_t>(suppression);
  }
  int count = 0;
  const int16_t* x = Band0(agc, frames, agc->interleaved[1], &count);
  envelopeagvdb_proc(&agc->capture_envelope, x, count);
  const float capture = agc->capture_envelope.level;
  // The output envelope still describes the previous frame, as it is updated in the processing
  // call.
  const float output = agc->output_envelope.level;

  // The order matters: this sets the reliability that the noise statistics check next and the
  // ratio that gates learning and adaptation below.
  VoicedStatistics(agc, capture, output);
  NoiseLikeStatistics(agc, output);
  if (agc->adaptive_mode == 5) DetectorStatistics(agc, capture, output);
  if ((agc->adaptive_mode == 4 || agc->adaptive_mode == 5) && agc->hold == 0 &&
      agc->voiced_ratio >= 0.5f) {
    // Learning comes before adaptation because Adaptation limits its target by the ceiling updated
    // here.
    MainSpeakerLearning(agc);
  }
  if (agc->voiced_ratio >= 0.3f && agc->hold == 0 && Adaptation(agc) != 0) return -1;
  return Guards(agc);
}

// The last call for a frame: it applies the gain, measures the result for the next frame and
// settles the microphone recommendation. Later decisions on `mic` override earlier ones, so their
// order is their priority.
int Corvan_Agc_ProcessCaptureAudio(CorvanAgc* agc, int16_t* const* in, int16_t* const* out,
                                   int32_t bands, int32_t band_length, int16_t in_mic_level,
                                   int16_t* out_mic_level, int16_t in_boost_level,
                                   int16_t* out_boost_level, uint8_t /*echo*/, int16_t music) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_ProcessCaptureAudio::corvan agc handle is null.\n");
    return -1;
  }
  if (!CheckFrame(agc, "Corvan_Agc_ProcessCaptureAudio", bands, band_length)) return -1;
  const int n = agc->band_frame;
  const int16_t m = in_mic_level;
  int16_t mic = m;
  *out_mic_level = m;
  *out_boost_level = in_boost_level;

  // Once active, the music strategy stays on until the next Corvan_Agc_Init. Before that, one
  // frame without music sets the count back to zero.
  if (music > 0 && agc->music_strategy == 0) {
    if (++agc->music_frames >= kMusicFrames) {
      agc->music_strategy = 1;
      APM_LOG(":Corvan_Agc_ProcessCaptureAudio::agc music strategy is activated.\n");
    }
  } else {
    agc->music_frames = 0;
  }
  agc->cur_mic_level = m;
  agc->in_boost_level = in_boost_level;
  agc->total_time_a = AddWrap16(agc->total_time_a, 10);
  agc->total_time_b = AddWrap16(agc->total_time_b, 10);
  agc->total_time_c = AddWrap16(agc->total_time_c, 10);

  if (agc->pitch_period > 3.5f) {
    ++agc->voiced_frames;
    const int peak = max_abs_w16(in[0], n);
    // Estimates the output peak from one table entry in 16.16 format; the factor is 1 / 65536. A
    // peak of 24000 with an entry of 131072, a gain of 2, gives 48000, and 48000 / 29200 is above
    // 1.5, so the frame counts as an overload.
    agc->predicted_peak = static_cast<int32_t>(static_cast<float>(peak) *
                                               static_cast<float>(agc->digital[0].gain_table[30]) *
                                               0.000015258789f);
    if (static_cast<float>(agc->predicted_peak) / agc->target_peak > 1.5f) {
      ++agc->overload_frames;
      agc->olp = static_cast<float>(agc->overload_frames) / static_cast<float>(agc->voiced_frames);
    }
  }

  for (int c = 0; c < agc->channels; ++c) {
    if (AgcDigital_Process(&agc->digital[c], in + 3 * c, bands, out + 3 * c,
                           static_cast<int32_t>(agc->rate)) != 0) {
      return -1;
    }
  }
  const int16_t* y = out[0];
  if (agc->channels == 2) {
    for (int i = 0; i < n; ++i) {
      // The sum is formed in int, so two loud channels cannot overflow before the halving.
      agc->stereo_average[i] = static_cast<int16_t>((out[0][i] + out[3][i]) >> 1);
    }
    y = agc->stereo_average;
  }
  int y_count = n;
  if (n < kPitchAgcFrame) {
    // 8 kHz: band 0 to 16 kHz by linear interpolation for the analysers,
    // which work on 10 ms at 16 kHz.
    int16_t last = agc->upsample_last;
    for (int i = 0; i < n; ++i) {
      agc->upsampled[2 * i] = static_cast<int16_t>((last + y[i]) >> 1);
      agc->upsampled[2 * i + 1] = y[i];
      last = y[i];
    }
    // Carries the last sample into the next frame, so the interpolation has no step at the frame
    // border.
    agc->upsample_last = last;
    y = agc->upsampled;
    y_count = 2 * n;
  }
  ++agc->frame_counter;
  pitchagc_proc(y, &agc->pitch_period, &agc->pitch);
  if (agc->adaptive_mode == 5) {
    speechmusic_proc(&agc->analysis, y, y_count, y_count, 16000, &agc->analysis_result);
  }
  int count = 0;
  const int16_t* o = Band0(agc, out, agc->interleaved[2], &count);
  // Measured before the output scale below, so the adaptation sees the level relative to the
  // table's own target. Corvan_Agc_GetStatus subtracts the offset to report the scaled level.
  envelopeagvdb_proc(&agc->output_envelope, o, count);

  if (agc->hold == 0) {
    const float cap = agc->capture_envelope.level;
    const float outp = agc->output_envelope.level;
    if (IsUnset(agc->smoothed_raw_level, 0.001f)) {
      agc->smoothed_raw_level = cap;
      agc->smoothed_procd_level = outp;
    } else {
      agc->smoothed_raw_level = 0.8f * agc->smoothed_raw_level + 0.2f * cap;
      agc->smoothed_procd_level = 0.8f * agc->smoothed_procd_level + 0.2f * outp;
    }
    // Predicts the noise at the output rather than measuring it: -45 dB of capture noise with 20
    // dB of gain and suppression, counted as 20 dB, gives -45.
    agc->output_noise_level = agc->capture_noise_level + static_cast<float>(agc->comp_gain) -
                              (agc->suppression >= 1 ? 20.0f : 0.0f);
  }

  // Comes after the analysers have read the output. The factor is at most 1, so the cast back to
  // int16_t cannot overflow.
  if (!agc->limiter_only && !agc->fixed_gain && agc->alph != 1.0f) {
    for (int c = 0; c < agc->channels; ++c) {
      for (int b = 0; b < bands; ++b) {
        int16_t* x = out[3 * c + b];
        for (int i = 0; i < n; ++i) {
          x[i] = static_cast<int16_t>(static_cast<float>(x[i]) * agc->alph);
        }
      }
    }
  }

  // Decisions follow the speech-paced counter, except during a saturation hold, when MicDecision
  // runs every frame because it also counts the hold down.
  if (agc->mic_update_counter % agc->mic_update_period == 0 || agc->saturation_hold > 0) {
    MicDecision(agc, m, &mic, out_boost_level);
  }
  // Covers the time before a main speaker is learnt, which the similar noise check in MicDecision
  // leaves out.
  if (agc->frame_counter % kNoiseLimitPeriod == 0 && agc->agc_mode == 1 &&
      agc->capture_noise_level > -38.0f && agc->main_speaker == 0 && m > 33) {
    mic = static_cast<int16_t>(m - 8);
    APM_LOG(":capture noise was limited, outMicLevel --, %d, %d, %0.2f\n", mic, agc->main_speaker,
            static_cast<double>(agc->capture_noise_level));
    ++agc->noise_limit_count;
  }
  // Digital mode leaves the microphone alone. During the hold a raise is withheld until a main
  // speaker is known, while a lower level passes, so clipping can still be dealt with.
  if (agc->agc_mode != 1 || (agc->main_speaker == 0 && mic > m && agc->hold > 0)) mic = m;
  if (agc->agc_mode == 1 && agc->calibrated == 0 &&
      Calibrate(agc, m, in_boost_level, &mic, out_boost_level) != 0) {
    *out_mic_level = mic;
    return -1;
  }
  // Music keeps the microphone and boost as they came in, undoing the decisions above, but not
  // before the first calibration is done.
  if (agc->calibrated == 1 && agc->music_strategy == 1 && agc->agc_mode == 1) {
    mic = m;
    *out_boost_level = static_cast<int16_t>(agc->in_boost_level);
  }
  if (agc->hold > 0) --agc->hold;
  if (agc->agc_mode == 1) {
    if (agc->mic_update_counter == 20) {
      agc->used.historyBoostLevel = *out_boost_level;
      agc->used.historyMicLevel = mic;
      agc->used.historyDigitalGain = agc->comp_gain;
    } else if (agc->mic_update_counter > 20) {
      // Slow averages, so one odd frame hardly alters the remembered values: a stored level of 120
      // and a current one of 100 give 116.
      agc->used.historyBoostLevel = *out_boost_level;
      agc->used.historyMicLevel =
          static_cast<int16_t>(0.2f * mic + 0.8f * agc->used.historyMicLevel);
      agc->used.historyDigitalGain =
          static_cast<int16_t>(0.2f * agc->comp_gain + 0.8f * agc->used.historyDigitalGain);
    }
  }
  // Cleared after each frame, so learning and adaptation act once, in the frame whose analysis
  // closed a voiced window, and not again on the same ratio.
  agc->voiced_ratio = 0.0f;
  *out_mic_level = mic;
  return 0;
}

// Builds the report in a local struct and copies it out at the end. Output levels have the offset
// subtracted, because they were measured before the final scaling.
int Corvan_Agc_GetStatus(CorvanAgc* agc, CorvanAgcStatus* status) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_GetStatus::corvan agc handle is null.\n");
    return -1;
  }
  CorvanAgcStatus s{};
  s.curMicLevel = agc->cur_mic_level;
  s.targetLevel = agc->table_target;
  // The gain as heard after scaling: 10 dB with an offset of 8 is reported as 2, and a negative
  // result as 0.
  s.comGain = static_cast<int16_t>(std::max(0.0f, static_cast<float>(agc->comp_gain) - agc->offset));
  s.reservedLevel = -50.0f;
  // During a hold the levels are not settled, so the marker is reported unless a main speaker has
  // been learnt.
  if (agc->hold > 0 && agc->main_speaker != 1) {
    s.rawDataLeveldB = s.procdDataLeveldB = s.smoothedRawLeveldB = s.smoothedProcdLeveldB =
        s.noisyDataLeveldB[0] = s.noisyDataLeveldB[1] = s.babbleLeveldB = -50.0f;
  } else {
    s.rawDataLeveldB = agc->raw_speech_level;
    s.procdDataLeveldB = agc->procd_speech_level - agc->offset;
    s.smoothedRawLeveldB = agc->smoothed_raw_level;
    s.smoothedProcdLeveldB = agc->smoothed_procd_level - agc->offset;
    s.noisyDataLeveldB[0] = agc->capture_noise_level;
    s.noisyDataLeveldB[1] = agc->output_noise_level - agc->offset;
    s.babbleLeveldB = agc->babble_level - agc->offset;
  }
  s.mainSpeakerMaxGaindB = agc->main_speaker_max_gain;
  s.speechReliable = agc->speech_reliable;
  s.babbleClass = agc->babble_class;
  s.saturationEvents = agc->saturation_events;
  s.musicStrategy = agc->music_strategy;
  s.boostIsAvailable = agc->boost_available;
  s.inMicBoostLevel = static_cast<uint16_t>(agc->in_boost_level);
  s.minBoostLevel = agc->min_boost_level;
  s.maxBoostLevel = agc->max_boost_level;
  s.boostLevelStep = agc->boost_level_step;
  s.boostAdjustCounter = agc->boost_adjust_counter;
  // Until the microphone counter reaches 21 the averages are too young, and the values from the
  // configuration are passed back instead.
  const CorvanAgcConfig& h = agc->mic_update_counter < 21 ? agc->given : agc->used;
  s.historyBoostLevel = static_cast<uint16_t>(h.historyBoostLevel);
  s.historyMicLevel = static_cast<uint16_t>(h.historyMicLevel);
  s.historyDigitalGain = static_cast<uint16_t>(h.historyDigitalGain);
  s.olp = agc->olp;
  *status = s;
  return 0;
}

// Accepts a null handle. The analyser's own memory has to go first, since it is reached through
// the instance.
void Corvan_Agc_Destory(CorvanAgc* agc) {
  if (agc != nullptr) {
    speechmusic_free(&agc->analysis);
    corvan_apm::ApmFree(agc);
  }
  APM_LOG(":Corvan_Agc_Destory.\n");
}
