#pragma once
// The howling record, visible to tests.
#include <cstdint>

#include "apm/aec/afp.h"
#include "apm/dsp/envelope.h"
#include "apm/dsp/sample_buffer.h"
#include "apm/dsp/signal_generator.h"
#include "apm/howling/estpitch.h"
#include "apm/howling/howling.h"
#include "audio/common/audio_resampler.h"

struct AecWrapper;

constexpr int kHowlingBands = 16;
constexpr int kHowlingHistory = 150;
constexpr int kHowlingFloorValues = 40;
constexpr int kHowlingDistinctMax = 200;
// Successive matches at one loop lag before the score counts them.
constexpr int kHowlingLagRun = 8;
// Blocks without a pitch in a row that clear the pitch cue.
constexpr int kHowlingUnvoicedClear = 50;
// Two 10 ms frames of two channels at 16 kHz.
constexpr int kHowlingMaxBlock = 640;

// The canceller's set-up calls howling_cfg makes, in this order; tests
// put a recording table in the record.
struct HowlingCancellerSetup {
  int (*init)(AecWrapper*, int32_t rate, int32_t nlp_mode, int32_t enable_speex);
  int (*set_delay_estimation_mode)(AecWrapper*, int32_t);
  int (*set_enable_speex)(AecWrapper*, int32_t);
  int (*set_extended_filter)(AecWrapper*, int32_t);
  int (*set_delay_agnostic)(AecWrapper*, int32_t);
  int (*enable_audio_dump)(AecWrapper*, int32_t);
  int (*is_hard_aec_used)(AecWrapper*, int32_t);
};
extern const HowlingCancellerSetup kHowlingCancellerSetup;

// The engine's settings are the record's own fields.
struct HowlingState : HowlingConfig {
  AecWrapper* canceller;
  const HowlingCancellerSetup* canceller_setup;
  PitchEstimator pitch;
  PitchTracker tracker;
  AudioResamplerState resampler;
  SampleBuffer16 loop;
  FpCertify matcher;
  SignalGenerator dither;
  EnvelopeState envelope;
  float floor_db;
  int32_t floor_count;
  float block_levels[kHowlingFloorValues];
  int32_t mode3_hold;
  int32_t loud_ms;
  int32_t quiet_ms;
  int32_t loud_2s;
  int32_t loud_9s;
  int32_t score;
  // Loop lag (hops past delaymin) of the last match and how many
  // successive matches came at it.
  int32_t match_lag;
  int32_t lag_run;
  int32_t active_blocks;
  int16_t block20[kHowlingMaxBlock];
  int32_t phase;
  int32_t last_decision;
  int32_t pitch_changes;
  int32_t falling_run;
  int32_t rising_run;
  int32_t last_pitch;
  int32_t pitch_blocks;
  int32_t level_hold;
  float change_ratio;
  int32_t pitch_hold;
  int32_t unvoiced_run;  // blocks without a pitch in a row
  int32_t distinct[kHowlingDistinctMax];
  int32_t distinct_count;
  uint8_t band_history[kHowlingBands][kHowlingHistory];
  int32_t memneedhowling;  // latched
  int16_t delayed[kHowlingMaxBlock];
  // Scratch of one call.
  int16_t work[kHowlingMaxBlock];
  int16_t shaped[kHowlingMaxBlock];
  int16_t near[kHowlingMaxBlock];
  int16_t low_rate[kHowlingMaxBlock];
  float far[kHowlingMaxBlock];
  float envelope_out[kHowlingMaxBlock];
};

// Level floor step with one block's mean envelope level.
void howling_floor_update(HowlingState* state, float level_db);
// Pitch cue step with one block's pitch value (tracked lag x 100) and level.
void howling_pitch_cue(HowlingState* state, int32_t pitch, float level_db);
// Loud and quiet time step of one detection block, from the level floor.
void howling_loud_quiet(HowlingState* state);
