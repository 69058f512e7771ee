#pragma once
// Block processor of the echo canceller: 160-sample frames cut into
// 128-sample blocks, a far-end block buffer aligned by the system and known
// delays, a linear stage (the adaptive echo filter, or the core's own
// partitioned-block frequency-domain NLMS), the non-linear step and the
// metrics. Works on the lowest band; higher bands come out one block late.
#include <cstdint>

struct AecCore;

constexpr int kAecPartLen = 128;
constexpr int kAecPartLen1 = 129;
constexpr int kAecPartLen2 = 256;
constexpr int kAecFrameLen = 160;
constexpr int kAecNormalPartitions = 12;
constexpr int kAecExtendedPartitions = 42;
constexpr int kAecFarBufferBlocks = 100;
constexpr int kAecMaxBands = 3;

struct AecStats {
  float instant;
  float average;
  float min;
  float max;
  float sum;
  float hisum;
  float himean;
  uint32_t counter;
  uint32_t hicounter;
};

AecCore* AecCore_Create();
void AecCore_Free(AecCore* core);
// sample_rate 8000, 16000, 32000 or 48000. Returns 0.
int AecCore_Init(AecCore* core, int sample_rate);
void AecCore_SetConfig(AecCore* core, int nlp_mode, int metrics_mode, int delay_logging);
void AecCore_EnableSpeex(AecCore* core, int flag);
void AecCore_EnableDelayAgnostic(AecCore* core, int mode);
int AecCore_DelayAgnostic(const AecCore* core);
void AecCore_EnableExtendedFilter(AecCore* core, int flag);
int AecCore_ExtendedFilter(const AecCore* core);
void AecCore_EnableRefinedFilter(AecCore* core, int flag);
void AecCore_ReConverge(AecCore* core);
void AecCore_SetFilterPartitions(AecCore* core, int count);
void AecCore_ReInitFarend(AecCore* core);
int AecCore_SystemDelay(const AecCore* core);
void AecCore_SetSystemDelay(AecCore* core, int delay);
// Moves the far block buffer's read position (positive drops the oldest
// blocks); the system delay follows; returns the blocks moved.
int AecCore_AdjustFarendBuffer(AecCore* core, int blocks);
// Appends 128 far samples; a full buffer is emptied first.
void AecCore_BufferFarendBlock(AecCore* core, const float* far_block);
// near and out: `bands` pointers of `samples` (a multiple of 160) floats.
void AecCore_ProcessFrames(AecCore* core, const float* const* near, int bands, int samples,
                           int known_delay, float* const* out);
void AecCore_GetEchoStats(const AecCore* core, AecStats* erl, AecStats* erle, AecStats* a_nlp,
                          float* divergent_fraction);
// Inner dumps of the far, near and output blocks under $HOME/Documents.
void AecCore_EnableDump(AecCore* core, int flag, int reinit);
