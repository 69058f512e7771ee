/*
 * Runs 16-bit samples through SoundTouch, which releases its output in bursts, and evens that out
 * with a ring buffer. Each processing call pushes its block in, drains what the processor has
 * ready into the ring, and then takes whole blocks of the input's size from the ring. The setters
 * change the processor first and the recorded values afterwards. Allocation failures are caught
 * inside these functions, so std::bad_alloc does not pass through the C interface.
 */
#include "audio/effects/pitch_tempo.h"

#include <SoundTouch.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Above this input-to-output ratio the processor outputs more than it takes.
constexpr double kExpandingRatio = 1.0000009536743164;  // 1 + 2^-20

// Clamps first, because converting an out-of-range float to int16_t is undefined; the rest
// truncates towards zero, so 1.9 becomes 1.
int16_t ToSample(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

// Explicit sequence and seek-window lengths replace SoundTouch's automatic, tempo-dependent ones.
// At 48000 Hz, 40 ms is 1920 samples and the 8 ms overlap 384.
void ApplySettings(soundtouch::SoundTouch* p) {
  p->setSetting(SETTING_USE_QUICKSEEK, 0);
  p->setSetting(SETTING_USE_AA_FILTER, 1);
  p->setSetting(SETTING_SEQUENCE_MS, 40);
  p->setSetting(SETTING_SEEKWINDOW_MS, 15);
  p->setSetting(SETTING_OVERLAP_MS, 8);
}

}  // namespace

extern "C" {

PitchTempo* PitchTempo_Create(int32_t sample_rate, int32_t channels) {
  PitchTempo* stage = static_cast<PitchTempo*>(std::calloc(1, sizeof(PitchTempo)));
  if (stage == nullptr) return nullptr;
  stage->ring = ringbuf_create(PITCH_TEMPO_RING, sizeof(int16_t));
  stage->sample_rate = sample_rate;
  // The neutral pitch ratio is 1, while the two percentage changes are neutral at the 0 that
  // calloc left.
  stage->pitch = 1.0f;
  try {
    // The processor allocates its buffers with throwing new.
    stage->processor = new soundtouch::SoundTouch();
  } catch (const std::bad_alloc&) {
    PitchTempo_Destroy(stage);
    return nullptr;
  }
  try {
    stage->processor->setSampleRate(static_cast<unsigned>(sample_rate));
    stage->processor->setChannels(static_cast<unsigned>(channels));
  } catch (const std::bad_alloc&) {
    // A buffer of the processor may be freed and not replaced: it is left
    // allocated rather than freed twice.
    stage->processor = nullptr;
    PitchTempo_Destroy(stage);
    return nullptr;
  }
  if (stage->ring == nullptr) {
    PitchTempo_Destroy(stage);
    return nullptr;
  }
  ringbuf_init(stage->ring);
  return stage;
}

// Also accepts a half-built stage from a failed creation, where the ring or the processor is still
// null.
void PitchTempo_Destroy(PitchTempo* stage) {
  if (stage == nullptr) return;
  if (stage->ring != nullptr) ringbuf_free(stage->ring);
  delete stage->processor;
  std::free(stage);
}

int PitchTempo_Set(PitchTempo* stage, float tempo_change, float pitch, float rate_change) {
  if (stage == nullptr || stage->processor == nullptr) return -1;
  try {
    stage->processor->setTempoChange(tempo_change);
    stage->processor->setPitch(pitch);
    stage->processor->setRateChange(rate_change);
    ApplySettings(stage->processor);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Reached only when the processor calls above have returned, so a failed call leaves the
  // recorded values as they were.
  stage->tempo_change = tempo_change;
  stage->pitch = pitch;
  stage->rate_change = rate_change;
  return 0;
}

int PitchTempo_SetTempoChange(PitchTempo* stage, float tempo_change) {
  if (stage == nullptr || stage->processor == nullptr) return -1;
  try {
    stage->processor->setTempoChange(tempo_change);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  stage->tempo_change = tempo_change;
  return 0;
}

int PitchTempo_SetRateChange(PitchTempo* stage, float rate_change) {
  if (stage == nullptr || stage->processor == nullptr) return -1;
  try {
    stage->processor->setRateChange(rate_change);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  stage->rate_change = rate_change;
  return 0;
}

int PitchTempo_Process(PitchTempo* stage, const int16_t* input, int32_t n, int16_t* output,
                       int32_t* out_count) {
  if (stage == nullptr || stage->processor == nullptr || input == nullptr || output == nullptr ||
      n < 0 || n > PITCH_TEMPO_MAX_BLOCK) {
    return -1;
  }
  // Used twice: for the converted input, which putSamples copies, and then for the received
  // output.
  float scratch[PITCH_TEMPO_MAX_BLOCK];
  for (int32_t i = 0; i < n; ++i) scratch[i] = static_cast<float>(input[i]);
  soundtouch::SoundTouch* p = stage->processor;
  try {
    // The processor grows its buffers during its first calls.
    p->putSamples(scratch, static_cast<unsigned>(n) / p->numChannels());
    int16_t received[PITCH_TEMPO_MAX_BLOCK];
    for (;;) {
      const unsigned got = p->receiveSamples(scratch, PITCH_TEMPO_MAX_BLOCK);
      if (got == 0) break;
      for (unsigned i = 0; i < got; ++i) received[i] = ToSample(scratch[i]);
      // When the ring is short of room the newest samples are dropped: with room for 1000 and 1500
      // received, the last 500 are lost.
      const size_t room = ringbuf_available_write(stage->ring);
      ringbuf_write(stage->ring, received, got < room ? got : room);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the block is lost, the ring hands out what it holds.
  }
  const size_t want = static_cast<size_t>(n);
  // A short ring is left untouched, so its samples wait for a later call. The caller gets silence
  // and a count of 0; an empty block takes this path too.
  if (ringbuf_available_read(stage->ring) < want || n == 0) {
    std::memset(output, 0, want * sizeof(int16_t));
    if (out_count != nullptr) *out_count = 0;
    return 0;
  }
  ringbuf_read(stage->ring, nullptr, output, want);
  int32_t count = n;
  // A second block keeps the ring from filling up while the sound is being stretched. With n = 480
  // and 1100 samples held, both reads succeed, the count is 960 and 140 remain. The output buffer
  // must therefore hold 2n.
  if (ringbuf_available_read(stage->ring) >= want &&
      p->getInputOutputSampleRatio() > kExpandingRatio) {
    ringbuf_read(stage->ring, nullptr, output + n, want);
    count = 2 * n;
  }
  if (out_count != nullptr) *out_count = count;
  return 0;
}

// Empties the processor only; samples already in the ring are still handed out by later calls.
void PitchTempo_Clear(PitchTempo* stage) {
  if (stage == nullptr || stage->processor == nullptr) return;
  try {
    stage->processor->clear();
  } catch (const std::bad_alloc&) {
  }
}

// Output length over input length: a tempo change of -50 % alone gives 2. Without a processor the
// neutral 1 is returned.
float PitchTempo_Ratio(const PitchTempo* stage) {
  if (stage == nullptr || stage->processor == nullptr) return 1.0f;
  return static_cast<float>(stage->processor->getInputOutputSampleRatio());
}

}  // extern "C"
