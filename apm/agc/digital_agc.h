#pragma once
// Fixed-point digital gain stage of the gain control: a 32-entry gain table
// (one entry per 3 dB of input level), a level detector on band 0 that
// steers the release of a slow envelope, ten 1 ms sub-blocks per frame with
// a fast envelope, a gate that pulls the gain toward the table's floor in
// pauses, a limiter and a linear gain ramp across each sub-block.
#include <cstdint>

constexpr int kAgcGainTableSize = 32;
// Entries of the log table F[k] = round(256 log2(1 + e^k)) that the table
// computation may read (128 for the documented range, a few more so that
// every accepted gain stays inside the table).
constexpr int kAgcLogTableSize = 132;

struct AgcLevelDetector {
  int32_t down_state[8];     // half-band decimator
  int16_t hp_state;
  int16_t counter;           // 3 after initialisation, at most 250
  int16_t log_ratio;         // Q10
  int16_t mean_long_term;    // Q10
  int32_t variance_long_term;  // Q8
  int16_t std_long_term;     // Q10
  int16_t mean_short_term;   // Q10
  int32_t variance_short_term;  // Q8
  int16_t std_short_term;    // Q10
};

struct AgcDigitalState {
  int32_t capacitor_slow;  // slow envelope of the squared signal
  int32_t capacitor_fast;  // fast envelope
  int32_t gain;            // Q16 gain at the start of the next frame
  int32_t gain_table[kAgcGainTableSize];  // Q16, written by AgcDigital_GainTable
  int16_t gate_state;
  AgcLevelDetector vad;
};

// The log table F (kAgcLogTableSize entries; F[0] = 256, F[1] = 485).
const uint16_t* AgcDigital_LogTable();

// Envelopes, start gain, gate and detector to their initial values; the
// gain table is left as it is. Returns 0.
int AgcDigital_Init(AgcDigitalState* state);

// Gain table for compression gain `gain_db`, gain-table target `target_db`
// (dB below full scale), limiter flag and analog target. Returns 0, or -1
// when the compression gain is out of reach of the table (diffGain above
// 127).
int AgcDigital_GainTable(int32_t* table, int16_t gain_db, int16_t target_db, uint8_t limiter,
                         int16_t analog_target);

// One frame of band 0 (80 or 160 samples) through the level detector;
// returns the new log likelihood ratio (Q10, -2048..2048).
int16_t AgcDigital_LevelDetect(AgcLevelDetector* detector, const int16_t* in, int count);

// One 10 ms frame of one channel's bands (10 L samples each, L = 8 at
// 8 kHz, else 16); `in` and `out` may be the same. Every scaled sample is
// saturated to 16 bits. Returns 0, or -1 for a rate other than 8000, 16000,
// 32000 or 48000 (nothing is copied or changed then).
int AgcDigital_Process(AgcDigitalState* state, const int16_t* const* in, int bands,
                       int16_t* const* out, int32_t rate);
