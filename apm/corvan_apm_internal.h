/*
 * Keeps the state of one capture-audio engine and reaches its echo, noise, gain and howling stages
 * only through a table of function pointers, so tests can put recorders in their place. The handle
 * ties the parts together: FIFOs collect calls that are not a whole frame, resamplers lead to and
 * from the internal rate, filter states split a frame into bands, and the stage objects work on
 * those bands. Settings are collected in one struct and forwarded to the stages by the Apply
 * routines. A handle has to be created, then initialised, and only then given audio.
 */
#pragma once
// The engine's handle and the table of stage entry points it calls (a seam
// for tests: CreateWithStages takes another table).
#include <cstdint>

#include "apm/aec/aec_wrapper.h"
#include "apm/agc/corvan_agc.h"
#include "apm/corvan_apm.h"
#include "apm/denoise/corvan_denoise.h"
#include "apm/dsp/rmdc.h"
#include "apm/dsp/sample_buffer.h"
#include "apm/howling/howling.h"
#include "audio/common/audio_resampler.h"

namespace corvan_apm {

// A declaration is enough here because the handle holds only pointers to banks. Code that creates
// or deletes a bank needs the full type, or its destructor would not run properly.
class ThreeBandFilterBank;

constexpr int kMaxChannels = 2;
constexpr int kMaxBands = 3;
constexpr int kBandSamples = 160;
// Equals kMaxBands times kBandSamples: 3 * 160 = 480, which is 10 ms at 48000 Hz. Change the three
// together.
constexpr int kMaxInternalFrame = 480;
// Room for two internal frames. When one side runs at 22050 Hz a frame covers 20 ms, and at 48000
// Hz that is 960 samples.
constexpr int kChannelFrameSamples = 960;
// Length without the terminating zero; dump_names adds one byte, so each name takes 128.
constexpr int kDumpNameMax = 127;
// At 10 ms a frame, 500 frames put 5 seconds between two periodic log lines.
constexpr int kLogPeriodFrames = 500;
constexpr uint64_t kHowlingEventSpacing = 400;

// The handle refers to its table by pointer, so a table passed to CreateWithStages has to outlive
// the handle, including its destruction.
struct ApmStages {
  AecWrapper* (*aec_create)();
  int (*aec_destroy)(AecWrapper*);
  int (*aec_init)(AecWrapper*, int32_t rate, int32_t nlp_mode, int32_t enable_speex);
  int (*aec_set_config)(AecWrapper*, int32_t nlp_mode, int32_t skew_mode, int32_t metrics_mode,
                        int32_t delay_logging);
  int (*aec_set_enable_speex)(AecWrapper*, int32_t);
  int (*aec_set_extended_filter)(AecWrapper*, int32_t);
  int (*aec_set_refined_filter)(AecWrapper*, int32_t);
  int (*aec_set_delay_agnostic)(AecWrapper*, int32_t);
  int (*aec_is_hard_aec_used)(AecWrapper*, int32_t);
  int (*aec_set_reinit)(AecWrapper*, int32_t);
  int (*aec_enable_audio_dump)(AecWrapper*, int32_t);
  // Takes float samples, while the gain control entries below take int16 ones; the handle
  // therefore keeps band buffers of both types.
  int (*aec_process_nearend)(AecWrapper*, const float* const*, int32_t, float* const*, int32_t,
                             int16_t, int32_t);
  int (*aec_get_metrics)(AecWrapper*, AecMetrics*);

  CorvanNsHandle* (*ns_create)();
  void (*ns_free)(CorvanNsHandle*);
  int (*ns_init)(CorvanNsHandle*, int32_t rate);
  int (*ns_set_policy)(CorvanNsHandle*, int32_t mode, float level);
  void (*ns_set_block_mode)(CorvanNsHandle*, int32_t mode);
  void (*ns_analyze)(CorvanNsHandle*, const float*);
  int (*ns_process)(CorvanNsHandle*, const float* const*, int32_t, float* const*);
  bool (*ns_is_music)(CorvanNsHandle*);

  CorvanAgc* (*agc_create)();
  int (*agc_init)(CorvanAgc*, int32_t rate, int32_t channels, int32_t min_level,
                  int32_t max_level, int32_t agc_mode);
  // The configuration goes by value: a later change to ApmParams::agc reaches the stage only
  // through another call.
  int (*agc_set_config)(CorvanAgc*, CorvanAgcConfig);
  int (*agc_process_raw)(CorvanAgc*, int16_t* const*, int16_t* const*, int32_t, int32_t, int32_t,
                         int16_t*);
  int (*agc_analyze)(CorvanAgc*, int16_t* const*, int32_t, int32_t, int32_t);
  int (*agc_process)(CorvanAgc*, int16_t* const*, int16_t* const*, int32_t, int32_t, int16_t,
                     int16_t*, int16_t, int16_t*, uint8_t, int16_t);
  int (*agc_get_status)(CorvanAgc*, CorvanAgcStatus*);
  void (*agc_destroy)(CorvanAgc*);

  HowlingState* (*howling_create)();
  void (*howling_init)(HowlingState*);
  HowlingConfig* (*howling_config)(HowlingState*);
  void (*howling_cfg)(HowlingState*);
  int (*howling_proc2)(HowlingState*, float* const*, int, float* const*);
  float (*howling_get_loopdelay)(HowlingState*);
  void (*howling_set_workmode)(HowlingState*, int32_t);
  void (*howling_destroy)(HowlingState*);
};

// The stages this build has (noise suppression; gain control passes the
// signal through; echo cancellation and howling suppression cannot be
// created).
extern const ApmStages kDefaultStages;

// CorvanAP_Create with another table of stages.
CorvanAPHandle* CreateWithStages(const ApmStages* stages, uint8_t aec_on, uint8_t ans_on,
                                 uint8_t agc_on, uint8_t hd_on);

// Settings of CorvanAP_SetConfig, with their defaults.
struct ApmParams {
  int32_t nlp_mode;
  int32_t extended_filter;
  int32_t delay_agnostic;
  int32_t refined_filter;
  int32_t hard_aec;
  int32_t ns_block_mode;
  int32_t ans_mode;
  uint8_t ns_music;
  float ns_policy_level;
  int16_t in_mic_level;
  int16_t out_mic_level;
  int16_t min_level;
  int16_t max_level;
  int16_t in_boost_level;
  int16_t out_boost_level;
  int32_t agc_mode;
  int16_t saturation;
  CorvanAgcConfig agc;
  int32_t howling_mode;
  uint8_t dump_on;
  uint8_t duplicate_first;
  uint8_t aec_dump;
  uint8_t flag204;
  uint8_t flag317;
};

void SetDefaultParams(ApmParams* params);

// The values index dump_names, so they run from 0 without gaps. kDumpFileCount, now 6, sizes that
// array and has to stay last; new dumps go in front of it.
enum DumpFile {
  kDumpNear,
  kDumpOut,
  kDumpAecOut,
  kDumpAnsOut,
  kDumpMeta,
  kDumpAgcGain,
  kDumpFileCount
};

// Two-band split states of one channel: six words per all-pass chain.
struct QmfStates {
  // Filter memory carried from one frame to the next. Each channel and each direction needs its
  // own, since sharing would mix unrelated signals.
  int32_t first[6];
  int32_t second[6];
};

// Frame the engine hands to its capture chain and the resampling around it.
int ProcessNearFrame(CorvanAPHandle* h, const int16_t* in, int16_t* out);
// One internal frame of every channel buffer, from sample `offset` on.
int RunCaptureChain(CorvanAPHandle* h, int offset);
// Appends int16 words to the meta-information dump.
void MetaDump(CorvanAPHandle* h, const int16_t* words, int count);
void MetaDumpPair(CorvanAPHandle* h, int32_t id, int32_t value);

// Forwarding routines of the settings (0, 201 or the stage's result).
int ApplyAecSettings(CorvanAPHandle* h);
int ApplyNsSettings(CorvanAPHandle* h);
// Creates (when missing), resets and configures the howling detector of
// channel `c`; false when it cannot be created.
bool ConfigureHowling(CorvanAPHandle* h, int c);

}  // namespace corvan_apm

struct CorvanAPHandle {
  const corvan_apm::ApmStages* stages;
  CorvanNsHandle* ns[corvan_apm::kMaxChannels];
  AecWrapper* aec[corvan_apm::kMaxChannels];
  HowlingState* howling[corvan_apm::kMaxChannels];
  // One object serves both channels, unlike the per-channel arrays above. It is created even when
  // all four switches are off, whereas an entry of those arrays stays null when its stage is off.
  CorvanAgc* agc;
  RmdcState dc[corvan_apm::kMaxChannels];
  SampleBuffer16 in_fifo;
  SampleBuffer16 out_fifo;
  AudioResamplerState* near_resampler[corvan_apm::kMaxChannels];
  AudioResamplerState* out_resampler[corvan_apm::kMaxChannels];
  corvan_apm::ThreeBandFilterBank* bank[corvan_apm::kMaxChannels];
  // The dumps have banks of their own because synthesis changes a bank's memory; running a dump
  // through `bank` would disturb the audible output.
  corvan_apm::ThreeBandFilterBank* aec_dump_bank[corvan_apm::kMaxChannels];
  corvan_apm::ThreeBandFilterBank* ans_dump_bank[corvan_apm::kMaxChannels];
  corvan_apm::QmfStates analysis[corvan_apm::kMaxChannels];
  corvan_apm::QmfStates synthesis[corvan_apm::kMaxChannels];
  corvan_apm::QmfStates aec_dump_synthesis[corvan_apm::kMaxChannels];
  corvan_apm::QmfStates ans_dump_synthesis[corvan_apm::kMaxChannels];

  uint8_t aec_on;
  uint8_t ans_on;
  uint8_t ans_requested;
  uint8_t agc_on;
  uint8_t hd_on;
  int32_t ns_suspend;
  // Zero after creation and after a refused initialisation. Processing then answers 1 and leaves
  // the caller's output and count alone.
  uint8_t initialised;

  int32_t near_rate;
  int32_t far_rate;
  int32_t out_rate;
  int32_t internal_rate;
  int32_t bands;
  // At 22050 Hz this is 441 samples, or 20 ms, because 10 ms would be 220.5 samples.
  int32_t near_frame;
  int32_t out_frame;
  int32_t internal_frame;
  int32_t band_length;
  int32_t mic_num;
  int32_t ref_num;
  uint64_t frame_counter;

  corvan_apm::ApmParams params;

  // The work buffers are allocated at creation, released with the handle and reused for each
  // frame, which keeps processing free of heap calls.
  float* work_frame;
  float* band_f[corvan_apm::kMaxChannels][corvan_apm::kMaxBands];
  int16_t* band_a[corvan_apm::kMaxChannels][corvan_apm::kMaxBands];
  int16_t* band_b[corvan_apm::kMaxChannels][corvan_apm::kMaxBands];
  int16_t* channel_frame[corvan_apm::kMaxChannels];
  // Fraction of an output sample left over from earlier calls. Ten samples from 44100 to 48000 Hz
  // make 10.88, so the remainder has to be remembered or the output would drift.
  float carry;

  char dump_names[corvan_apm::kDumpFileCount][corvan_apm::kDumpNameMax + 1];

  // Chain statistics and status.
  uint8_t echo;
  AecMetrics metrics;
  CorvanAgcStatus agc_status;
  int32_t howling_event;
  int32_t howling_previous;
  uint64_t howling_last_event;
  float loop_delay;
  int32_t aec_log_counter;
  int32_t agc_log_counter;
  uint64_t aec_cost_ms;
  uint64_t agc_cost_ms;
  uint8_t status_logged;
};
