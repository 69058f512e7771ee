#pragma once
// Noise suppressor entry points used by the processing engine, one instance
// per microphone channel, on the engine's float bands.
#include <cstdint>

struct CorvanNsHandle;

CorvanNsHandle* CorvanNs_Create();
void CorvanNs_Free(CorvanNsHandle* ns);
// 0, -1 for a null handle, -2 for a rate other than 8000, 16000, 32000, 48000.
int CorvanNs_Init(CorvanNsHandle* ns, int32_t rate);
// 0, or -1 for a mode outside 0..3 (the policy stays). `level` is only logged.
int CorvanNs_set_policy(CorvanNsHandle* ns, int32_t mode, float level);
void CorvanNs_set_block_mode(CorvanNsHandle* ns, int32_t mode);
// Analysis step on band 0 of one 10 ms frame.
void CorvanNs_Analyze(CorvanNsHandle* ns, const float* band0);
// 0, -1 for a null handle, -2 when `bands` is not the instance's band count.
int CorvanNs_Process(CorvanNsHandle* ns, const float* const* in, int32_t bands,
                     float* const* out);
bool CorvanNs_IsMusic(CorvanNsHandle* ns);
