#pragma once
// Peak-envelope follower in dB relative to full scale (32768).
#include <cstdint>

struct EnvelopeState {
  float level;       // dB
  float decay;       // dB per sample
  int32_t channels;  // 1 or 2
  int32_t rate;
  float release_ms;  // time over which the level falls by 80 dB
};

constexpr int kEnvelopeDbTableSize = 32769;

void envelope_reset(EnvelopeState* state);
// decay = 80000 / (rate x release_ms).
void envelope_cfg(EnvelopeState* state);
// Per frame (one sample, or the larger magnitude of a stereo pair):
// e = max(dB(|x|), e_previous - decay), written to `out`.
void envelope_proc(EnvelopeState* state, const int16_t* in, int count, float* out);
// Mean of the per-frame envelope over the block, in dB.
float envelopeagvdb_proc(EnvelopeState* state, const int16_t* in, int count);

// 20 log10(i / 32768) for i = 0..32768 (entry 0 is minus infinity); filled
// once per process, on first use, by whichever thread comes first.
const float* envelope_db_table();
