#pragma once
// Audio fingerprints for echo-delay estimation: 32-bit sub-fingerprints of
// band-energy differences per hop, a reference/probe pair searched by XOR
// and population count, the far-end aligner steered by a coarse and a fine
// pair, and the echo-leak check of the canceller's output.
#include <cstdint>

#include "apm/dsp/envelope.h"
#include "apm/dsp/level_vad.h"
#include "apm/dsp/opt_rfft.h"
#include "apm/dsp/resample_linear.h"
#include "apm/dsp/sample_buffer.h"
#include "apm/dsp/signal_generator.h"
#include "apm/dsp/winopt.h"

constexpr int WINDOWLEN_SAMPLE = 1024;
constexpr int kAfpFrameLen = 256;
constexpr int kAfpHop = 64;
constexpr int kAfpBands = 33;
constexpr int kAfpMaxPerCall = 15;
constexpr int kAfpMaxBlock = 30;
constexpr int32_t kAfpExternalMarker = 123456789;
constexpr float kAfpUnknown = -123.0f;

struct AfpEngine {
  // Set before afp_cfg.
  int32_t mode;  // 0, 1 or 2
  int32_t input_rate;
  int32_t level_flag;
  // Derived.
  int32_t frame_len;
  int32_t hop;
  float frame_seconds;
  float top_hz;
  int32_t analysis_rate;
  int32_t resample;  // 0 when the rates are equal
  Resampler resampler;
  EnvelopeState envelope;
  WinOptState window;
  OptRfftConfig fft;
  SampleBuffer16 fifo;
  int32_t fill;
  int32_t edges[kAfpBands + 1];
  float re[kAfpFrameLen / 2 + 1];
  float im[kAfpFrameLen / 2 + 1];
  float prev_energy[kAfpBands];
};

void afp_init(AfpEngine* engine);
void afp_cfg(AfpEngine* engine);
// At most 15 fingerprints and levels per call (about 190 ms at 16 kHz).
int afp_proc(AfpEngine* engine, const int16_t* x, int n, uint32_t* fps, int* fp_count,
             float* levels, int* level_count);

struct FpCertify {
  // Activity over the last L hops.
  int16_t activity_ring[kAfpMaxBlock];
  int32_t activity_sum;
  int32_t activity_pos;
  float activity;

  AfpEngine ori;
  AfpEngine tbi;
  ValueBuffer500 ori_history;
  ValueBuffer500 tbi_history;
  uint32_t ori_fps[kAfpMaxPerCall];
  float ori_levels[kAfpMaxPerCall];
  int32_t ori_fp_count;
  int32_t ori_level_count;
  uint32_t tbi_fps[kAfpMaxPerCall];
  float tbi_levels[kAfpMaxPerCall];
  int32_t tbi_fp_count;
  int32_t tbi_level_count;
  int32_t external_far;
  int32_t external_near;

  // Results.
  float delay_ms;
  int32_t confirm_count;
  int32_t level_hold;
  int32_t offset;  // hops, -123 unknown
  int32_t found;
  int32_t new_match;
  int32_t best_distance;
  int32_t d1, o1, d2, o2;
  float max_level;
  float sim_max[3];  // by block length: L_nf, L_quiet, L_found
  int32_t loud_count;
  int32_t quiet_count;

  // Configuration.
  int32_t L;
  int32_t L_nf;
  int32_t L_quiet;
  int32_t L_found;
  int32_t masked_bits;
  float s1;
  float s2;
  float target;
  float level_threshold;
  float activity_level;
  float activity_fraction;
  float max_delay_ms;
  float jump_ms;
  int32_t T1;
  int32_t T3;
  int32_t D;
  int32_t engine_mode;
  int32_t orisamplerate;
  int32_t tbisamplerate;
  int32_t de_mode;
  int32_t predelayms;
  SignalGenerator generator;
};

void fpcertify_init(FpCertify* pair);
void fpcertify_cfg(FpCertify* pair);
// Sets the table values of the delay-estimation mode (0..3) and configures.
void ECDelay_cfg(FpCertify* pair);
void fpcertify_proc_ecdelay_far(FpCertify* pair, const int16_t* x, int n);
void fpcertify_proc_ecdelay_near(FpCertify* pair, const int16_t* y, int n, int mode);
// 1 with the delay in ms when known, else 0 with -2345.6.
int ECDelay_procnear(FpCertify* pair, float* delay, const int16_t* y, int n);
float ECDelay_delayms(FpCertify* pair);
// Two-signal match; 1 for a match.
int fpcertify_proc(FpCertify* pair, const int16_t* x, int n, const int16_t* y, int m);
// Takes the source's reference fingerprints and levels of this call.
void fpcertify_copyfar(FpCertify* pair, const FpCertify* source);
// Hamming distance of two fingerprint blocks of `count` words.
int fpcertify_distance(const uint32_t* a, const uint32_t* b, int count);

struct ECAlign {
  SampleBuffer16 delay_line;
  SampleBuffer16 far_fifo;
  FpCertify fine;
  FpCertify coarse;
  // Set before ECAlign_cfg.
  int32_t mode;
  int32_t usebufrear;
  int32_t tbiFs;
  int32_t oriFs;
  int32_t framelen;
  int32_t marginms;
  // Derived and running.
  int32_t remainlen;
  int32_t read_pos;
  int32_t recheck;
  int32_t far_started;
  int32_t near_started;
  int32_t shift_state;
  float applied_shift;
  int32_t near_counter;
  int16_t scratch[kSampleBuffer16Size];
};

void ECAlign_init(ECAlign* align);
void ECAlign_cfg(ECAlign* align);
void ECAlign_profar(ECAlign* align, const int16_t* x, int n);
void ECAlign_profar1(ECAlign* align, const int16_t* x, int n);
float ECAlign_pronear(ECAlign* align, int16_t* out, int len, const int16_t* y, int m);
float ECAlign_pronear1(ECAlign* align, int16_t* out, int len, const int16_t* y, int m);

struct AecLeak {
  FpCertify pair;
  LevelVadState vad;
  int32_t rate;
  float leak_ms;
  float active_far_ms;
};

void AecLeak_init(AecLeak* leak);
void AecLeak_cfg(AecLeak* leak);
void AecLeak_profar(AecLeak* leak, const int16_t* x, int n);
int AecLeak_proout(AecLeak* leak, const int16_t* y, int n);
