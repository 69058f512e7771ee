#pragma once
// The adaptive echo filter's record, shared by its processing, its residual
// analysis and the tests.
#include <cstdint>

#include "apm/aec/mdf.h"
#include "apm/dsp/envelope.h"
#include "apm/dsp/level_vad.h"
#include "apm/dsp/real_fft.h"
#include "apm/dsp/speex_fft.h"

constexpr int kMdfMaxFrame = 128;
constexpr int kMdfFarHistory = 386;
// Bins covered by the residual analysis' smoothed spectra.
constexpr int kResidualBins = 129;

// State of the residual echo analysis.
struct EchoResidualState {
  float level;  // smoothed mean far/echo magnitude
  int32_t loud_countdown;
  int32_t loud_hold;
  int32_t loud_flag;
  int32_t residual_state;  // 0, 1 or 2
  float c1;                // coherence of the echo estimate with near
  float c2;                // ... with the output
  int32_t echo_only_count;
  float echo_psd[kResidualBins];
  float residual_saved[kResidualBins];
  float floor_db;
  float floor_power;
  int32_t activity_count;
  float change_count;
  float prev_low_frac;
  float prev_coh_out;
  float prev_frac;
  float prev_coh_near;
  float s_nr[kResidualBins][2];
  float s_or[kResidualBins][2];
  float s_rr[kResidualBins];
  float s_nn[kResidualBins];
  float s_oo[kResidualBins];
  float s_or2[kResidualBins][2];
  float s_rr2[kResidualBins];
  float s_oo2[kResidualBins];
  EnvelopeState envelope;
  int32_t far_active;
  int32_t far_hold;
  int32_t nlp_mode;
  LevelVadState level_vad;
  int32_t vad_count;
};

struct SpeexEchoFilter {
  int32_t frame_size;   // fs
  int32_t window_size;  // N = 2 fs
  int32_t M;            // blocks in use
  int32_t cancel_count;
  int32_t adapted;
  int32_t screwed_up;
  int32_t C;  // microphones
  int32_t K;  // loudspeakers
  int32_t sampling_rate;
  float spec_average;
  float beta0;
  float beta_max;
  float sum_adapt;
  float leak_estimate;

  float erle_smooth;
  float low_out_smooth;
  float low_clean_smooth;
  float* low_out_psd;    // C N
  float* low_clean_psd;  // C N
  float full_out_smooth;
  float full_clean_smooth;
  float* clean_psd;  // C N
  float* out_psd;    // C N

  float* near_history;  // C N: last two raw near frames
  float* e;             // C N: error
  float far_history[kMdfFarHistory];  // last two raw far frames (N used)
  float* echo_history;         // N: echo estimate, pre-emphasised
  float* echo_deemph_history;  // N: de-emphasised, rounded and clamped
  float* abs_ref_history;      // C N
  float* out_history;          // N: output samples
  float* x;      // K N: pre-emphasised far end, previous and current frame
  float* X;      // K (M+1) N: far spectra, block 0 newest
  float* input;  // C fs: pre-emphasised near end
  float* y;      // C N
  float* Y;      // C N
  float* E;      // C N
  float* PHI;    // N
  float* W;      // C K M N
  float* power;    // fs + 1
  float* power_1;  // fs + 1
  float* wtmp;     // N
  float* Rf;
  float* Yf;
  float* Xf;
  float* Eh;
  float* Yh;
  float Pey;
  float Pyy;
  float* window;  // N
  float* prop;    // M
  SpeexFft* fft_table;
  float* memX;  // K
  float* memD;  // C
  float* memE;  // C
  float echo_deemph_mem;
  float preemph;
  float ratio_smooth;
  float rer_smooth;
  float echo_presence;
  RealFft fft;
  int32_t reset_flag;
  int32_t reset_count;
  int32_t block_index;

  int32_t M_created;  // capacity of every block array
  float* scratch;     // N, for the residual estimates
  EchoResidualState ra;
};

// The power-complementary window of length n: w[i]^2 + w[i + n/2]^2 = 1.
void mdf_make_window(float* window, int n);
