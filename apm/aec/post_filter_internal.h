#pragma once
// The post-filter's record and its Bark filter bank, for the filter and its
// tests.
#include <cstdint>

#include "apm/aec/post_filter.h"
#include "apm/dsp/speex_fft.h"

struct BarkFilterBank {
  int32_t nb_banks;
  int32_t len;
  int32_t* bank_left;
  int32_t* bank_right;
  float* filter_left;
  float* filter_right;
};

// Band b = sum over bins of the weights on b times the bin value.
void filterbank_to_bands(const BarkFilterBank* bank, const float* bins, float* bands);
// Bin i = band[left] filter_left + band[right] filter_right.
void filterbank_to_bins(const BarkFilterBank* bank, const float* bands, float* bins);

struct SpeexPostFilter {
  int32_t frame_size;  // F
  int32_t ps_size;     // N = F
  int32_t sampling_rate;
  int32_t nbands;  // M = 24
  BarkFilterBank* bank;
  int32_t denoise_enabled;
  int32_t vad_enabled;
  int32_t dereverb_enabled;
  float speech_prob_start;
  float speech_prob_continue;
  int32_t noise_suppress;
  int32_t echo_suppress;
  int32_t echo_suppress_active;
  SpeexEchoFilter* echo_state;
  float speech_prob;
  float* frame;  // 2N
  float* ft;     // 2N
  float* ps;     // N + M
  float* gain2;  // N + M
  float* window;  // 2N
  float* noise;   // N + M
  float* old_ps;
  float* gain;
  float* prior;
  float* post;
  float* S;     // N
  float* Smin;  // N
  float* Stmp;  // N
  int32_t* update_prob;  // N
  float* zeta;           // N + M
  float* echo_noise;     // N + M
  float* residual_echo;  // N + M
  float* inbuf;   // N
  float* outbuf;  // N
  int32_t agc_enabled;
  float agc_level;
  float loudness_accum;
  float* loudness_weight;  // N
  float loudness;
  float agc_gain;
  float max_gain;
  float max_increase_step;
  float max_decrease_step;
  float prev_loudness;
  float init_max;
  int32_t nb_adapt;
  int32_t was_speech;
  int32_t min_count;
  SpeexFft* fft_lookup;  // 2N points
  int32_t residual_mode;
};
