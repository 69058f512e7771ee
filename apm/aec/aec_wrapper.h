#pragma once
// Echo canceller wrapper, the only entry to the echo canceller: far-end
// buffering, delay-agnostic alignment of the far end, a temporary NLP mode
// until a delay is found, a hardware-canceller bypass that switches to the
// software canceller for good once echo leaks, re-initialisation on
// request, outer dumps and a metrics record.
#include <cstdint>

struct AecWrapper;

// Filled by Aec_GetMetrics after each near-end frame; 27 words.
struct AecMetrics {
  int32_t delay_index;  // delayIdx
  int32_t reserved_minus_one;
  int32_t reserved_core_word;
  int32_t echo_state;  // ecSt
  float nlp_gain;      // nlpG
  int32_t unused6;
  int32_t mdf_reset_count;
  float erl;
  float erle;
  float a_nlp;
  int32_t delay_logging;
  int32_t hardware_aec;
  int32_t delay_agnostic;
  int32_t extended_filter;
  int32_t refined_filter;
  int32_t partitions;
  int32_t divergence;  // divN
  int32_t speex;
  int32_t level;       // peak output over the last 500 frames
  int32_t buffer_diff; // diff
  int32_t far_space;   // sp
  int32_t unused22;
  int32_t delay;       // del
  int32_t leak_ms;     // leak
  float leak_rate;     // rate
  float residual_gain;
  int32_t loud_or_reconverged;
};

AecWrapper* Aec_Create();
int Aec_Destory(AecWrapper* aec);
int Aec_Init(AecWrapper* aec, int32_t sample_rate, int32_t nlp_mode, int32_t enable_speex);
int Aec_set_config(AecWrapper* aec, int32_t nlp_mode, int32_t skew_mode, int32_t metrics_mode,
                   int32_t delay_logging);
int Aec_SetEnableSpeex(AecWrapper* aec, int32_t flag);
int Aec_SetExtendedFilter(AecWrapper* aec, int32_t flag);
int Aec_SetRefinedFilter(AecWrapper* aec, int32_t flag);
int Aec_SetDelayAgnostic(AecWrapper* aec, int32_t mode);
int IsHardAecUsed(AecWrapper* aec, int32_t flag);
int Aec_SetReinit(AecWrapper* aec, int32_t flag);
int Aec_EnableAudioDump(AecWrapper* aec, int32_t flag);
int Aec_ProcessNearend(AecWrapper* aec, const float* const* near_bands, int32_t bands,
                       float* const* out_bands, int32_t samples, int16_t reported_delay_ms,
                       int32_t skew);
int Aec_GetMetrics(AecWrapper* aec, AecMetrics* metrics);
int Aec_SetDelayEstimationMode(AecWrapper* aec, int32_t mode);
int Aec_ReInitFarendBuffer(AecWrapper* aec);
// One band, one 10 ms frame.
int Aec_BufferFarend(AecWrapper* aec, const float* farend, int32_t count);
// The processing step proper: -2 when `samples` is not a multiple of the
// band length, else 0 or the instance's error.
int Corvan_Aec_Process(AecWrapper* aec, const float* const* near_bands, int32_t bands,
                       float* const* out_bands, int32_t samples, int16_t reported_delay_ms,
                       int32_t skew);
