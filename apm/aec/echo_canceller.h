#pragma once
// Echo canceller front of the block core: parameter checks, the far-end
// pre-buffer that feeds the core 128-sample blocks, the sound-card delay
// turned into the core's known delay, clock-skew compensation, 8 kHz input
// in 20 ms units, and watches on the output level and the far buffer.
#include <cstdint>

struct EchoCanceller;
struct AecCore;

constexpr int kEcUnspecifiedError = 12000;
constexpr int kEcUninitializedError = 12002;
constexpr int kEcNullPointerError = 12003;
constexpr int kEcBadParameterError = 12004;
constexpr int kEcBadParameterWarning = 12050;

struct EchoCancellerConfig {
  int16_t nlp_mode;      // 0..6
  int16_t skew_mode;     // 0 or 1
  int16_t metrics_mode;  // 0 or 1
};

struct EchoCancellerLevel {
  int32_t instant;
  int32_t average;
  int32_t max;
  int32_t min;
};

struct EchoCancellerMetrics {
  EchoCancellerLevel erl;
  EchoCancellerLevel erle;
  EchoCancellerLevel rerl;
  EchoCancellerLevel a_nlp;
};

// What the wrapper reports of the instance and its core.
struct EchoCancellerStatus {
  int32_t nlp_delay_index;
  int32_t core_word;
  int32_t echo_state;
  float nlp_gain;
  int32_t mdf_reset_count;
  int32_t delay_agnostic;
  int32_t extended_filter;
  int32_t refined_filter;
  int32_t partitions;
  int32_t extreme_divergence;
  int32_t speex;
  int32_t peak_level;
  int32_t buffer_difference;  // far frames - near frames
  int32_t far_space;          // free core far blocks before the last insertion
  float residual_gain;
  int32_t reconverge_done;
  int32_t mdf_loud;
  int32_t nlp_mode;
};

EchoCanceller* EchoCanceller_Create();
void EchoCanceller_Free(EchoCanceller* ec);
int EchoCanceller_Init(EchoCanceller* ec, int32_t sample_rate, int32_t sound_card_rate);
int EchoCanceller_SetConfig(EchoCanceller* ec, EchoCancellerConfig config, int32_t delay_logging);
int EchoCanceller_EnableSpeex(EchoCanceller* ec, int flag);
int EchoCanceller_EnableExtendedFilter(EchoCanceller* ec, int flag);
int EchoCanceller_EnableRefinedFilter(EchoCanceller* ec, int flag);
int EchoCanceller_EnableDelayAgnostic(EchoCanceller* ec, int mode);
int EchoCanceller_ReConverge(EchoCanceller* ec);
int EchoCanceller_SetFilterPartitions(EchoCanceller* ec, int count);
int EchoCanceller_ReInitFarendBuffer(EchoCanceller* ec);
int EchoCanceller_EnableDump(EchoCanceller* ec, int flag, int reinit);
// count 80 or 160.
int EchoCanceller_BufferFarend(EchoCanceller* ec, const float* farend, int16_t count);
// samples 80 or 160 per band; near and out may be the same buffers.
int EchoCanceller_Process(EchoCanceller* ec, const float* const* near, int bands,
                          float* const* out, int16_t samples, int16_t reported_delay_ms,
                          int32_t skew);
int EchoCanceller_GetMetrics(EchoCanceller* ec, EchoCancellerMetrics* metrics);
int EchoCanceller_GetStatus(EchoCanceller* ec, EchoCancellerStatus* status);
AecCore* EchoCanceller_Core(EchoCanceller* ec);

// Clock-skew estimator and resampler, also usable alone.
struct SkewResampler;
SkewResampler* SkewResampler_Create();
void SkewResampler_Free(SkewResampler* rs);
// sound_card_rate 1..96000; -1 otherwise.
int SkewResampler_Init(SkewResampler* rs, int sound_card_rate);
// Collects one skew value per call; from the 401st call on *estimate holds
// the slope of the running sum of the qualifying values (0 while
// collecting). -1 when no value qualified.
int SkewResampler_GetSkew(SkewResampler* rs, int raw_skew, float* estimate);
// Resamples `size` samples by (1 + skew) with linear interpolation; returns
// the output count (at most 2 x size for skew >= -0.5).
int SkewResampler_Resample(SkewResampler* rs, const float* in, int size, float skew, float* out);
