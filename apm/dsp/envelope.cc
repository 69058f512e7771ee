/*
 * Tracks the peak level of 16-bit audio in dB, rising at once to a louder frame and otherwise
 * falling by a fixed decay. Both processing calls share one loop, Follow, and differ in the sink
 * it feeds: one stores the values, the other averages them. The level carries over between calls,
 * so a stream needs envelope_reset and envelope_cfg before its first block.
 */
#include "apm/dsp/envelope.h"

#include <cmath>
#include <cstdlib>

#include "foundation/rtc_base/checks.h"

namespace {

struct DbTable {
  DbTable() {
    values[0] = -INFINITY;
    for (int i = 1; i < kEnvelopeDbTableSize; ++i) {
      values[i] = static_cast<float>(20.0 * std::log10(static_cast<double>(i) / 32768.0));
    }
  }
  float values[kEnvelopeDbTableSize];
};

int FrameMagnitude(const int16_t* in, int frame, int channels) {
  // Widened to int first: the magnitude of -32768 is 32768, the last table index.
  int m = std::abs(static_cast<int>(in[frame * channels]));
  if (channels == 2) {
    const int r = std::abs(static_cast<int>(in[frame * channels + 1]));
    if (r > m) m = r;
  }
  return m;
}

template <typename Sink>
void Follow(EnvelopeState* state, const int16_t* in, int count, Sink sink) {
  const int channels = state->channels;
  RTC_CHECK(channels == 1 || channels == 2);
  const float* db = envelope_db_table();
  const int frames = count / channels;
  float e = state->level;
  for (int i = 0; i < frames; ++i) {
    // Silence reads minus infinity, so the decayed level wins.
    const float peak = db[FrameMagnitude(in, i, channels)];
    const float fall = e - state->decay;
    e = peak > fall ? peak : fall;
    sink(i, e);
  }
  state->level = e;
}

}  // namespace

const float* envelope_db_table() {
  // A function-local static is built exactly once, even when two threads
  // configure their first envelopes at the same time.
  static const DbTable table;
  return table.values;
}

void envelope_reset(EnvelopeState* state) { state->level = -150.0f; }

void envelope_cfg(EnvelopeState* state) {
  RTC_CHECK(state->channels == 1 || state->channels == 2);
  // Rate and release must be nonzero. 16000 Hz and 300 ms give 80000 / 4800000, about 0.0167 dB
  // per sample.
  state->decay = 80000.0f / (static_cast<float>(state->rate) * state->release_ms);
  // Builds the table now, so the first audio block need not.
  envelope_db_table();
}

void envelope_proc(EnvelopeState* state, const int16_t* in, int count, float* out) {
  Follow(state, in, count, [out](int i, float e) { out[i] = e; });
}

float envelopeagvdb_proc(EnvelopeState* state, const int16_t* in, int count) {
  double sum = 0.0;
  int frames = 0;
  Follow(state, in, count, [&](int, float e) {
    sum += e;
    ++frames;
  });
  // With no complete frame the level is unchanged and returned as it is.
  return frames > 0 ? static_cast<float>(sum / frames) : state->level;
}
