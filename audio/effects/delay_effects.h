#pragma once
// Schroeder reverberator (four parallel combs, two series all-passes) and the
// echo with a fixed or sine-modulated delay, on one or two interleaved
// channels. Refusals return -2 and log once with source "effect".
#include <cstdint>

#include "audio/effects/effect_kit.h"

extern "C" {

#define KELVA_COMBS 4
#define KELVA_COMB_MAX 2160  // 45 ms at 48000 Hz
#define APMAX 5              // ms
#define KELVA_AP_MAX 240     // APMAX at 48000 Hz
#define MAXORDER_DELAY 13440
#define ECHO_HISTORY 14496

// Histories of one channel, as rings.
typedef struct kelva_channel {
  int16_t comb_in[KELVA_COMBS][KELVA_COMB_MAX];
  float comb_out[KELVA_COMBS][KELVA_COMB_MAX];
  float ap_in[2][KELVA_AP_MAX];
  float ap_out[2][KELVA_AP_MAX];
  int32_t comb_pos[KELVA_COMBS];
  int32_t ap_pos[2];
} kelva_channel;

typedef struct kelva_config {
  float comb_delay[KELVA_COMBS];  // samples
  float ap_delay[2];              // samples
  float comb_gain[KELVA_COMBS];
  float ap_gain[2];
  float dry;
  float wet;
  float ap1;  // ms
  float ap2;  // ms
  float reverb_time;  // ms
  int32_t comb_mode;  // 0: y = x + g y[-D]; 1: y = x[-D] + g y[-D]
  int32_t channels;
  int32_t sample_rate;
} kelva_config;

typedef struct mReverb {
  kelva_channel state[2];
  kelva_config cfg;
} mReverb;

// Zeroes the histories; the configuration stays.
void AU_reverb_clear(mReverb* r);
// Delays and gains from dry, wet, ap1, ap2, reverb_time, comb_mode, channels
// and sample_rate. 0 or -2.
int AU_reverb_cfg(mReverb* r);
int AU_reverb_proc(mReverb* r, const int16_t* in, int32_t n, int16_t* out);
// As AU_reverb_proc with a dry and a wet gain per frame.
int reverbforPLC_proc(mReverb* r, const int16_t* in, int32_t n, int16_t* out, const float* dry,
                      const float* wet);
int kelvamodel(kelva_channel* s, const kelva_config* cfg, const int16_t* in, int32_t n,
               int16_t* out);
int kelvawithset(kelva_channel* s, const kelva_config* cfg, const int16_t* in, int32_t n,
                 int16_t* out, const float* dry, const float* wet);

typedef struct mEcho {
  AU2_gr modulation;
  int16_t in_history[2][ECHO_HISTORY];  // rings
  float out_history[2][ECHO_HISTORY];
  uint32_t previous_length[2];
  int32_t Echo_D;
  int32_t channels;
  int32_t sample_rate;
  float wet;
  float feedback;
  float dry;
  float delay;        // ms
  float depth;        // ms
  float mod_frequency;  // Hz
  int32_t position[2];
} mEcho;

void AU_echo_clear(mEcho* e);
// Echo_D = trunc(rate × delay / 1000) and the modulation generator. 0 or -2.
int AU_echo_cfg(mEcho* e);
int AU_echo_proc(mEcho* e, const int16_t* in, int32_t n, int16_t* out);

}  // extern "C"
