/*
 * Two separate modulation effects live here. The phaser sends a block through the FFT equaliser,
 * then through a delay line with feedback whose read point is swung by a sine and interpolated
 * between samples. The tremolo multiplies each sample by a sine-shaped gain. Both are initialised
 * first, may be configured again between blocks, and carry their state from one block to the next.
 */
#include "audio/effects/phaser.h"

#include <cmath>
#include <cstring>

#include "audio/effects/aem_log.h"

namespace {

const float kPhaserGains[FFT_EQ_BANDS] = {0.25f, 0.25f, 0.25f, 0.125f, 0.5f,
                                          0.5f,  1.0f,  0.5f,  1.0f,   1.0f};

constexpr double kTwoPi = 6.283185307179586;

int16_t Clamp(float v, float lo, float hi) {
  if (v > hi) return static_cast<int16_t>(hi);
  if (v < lo) return static_cast<int16_t>(lo);
  return static_cast<int16_t>(v);
}

}  // namespace

extern "C" {

int Phaser_Init(Phaser* phaser) {
  std::memset(phaser, 0, sizeof(*phaser));
  // Defaults for 44100 Hz: 573 samples is about 13 ms, and with no depth the history is 573 + 2 =
  // 575.
  phaser->base = 573;
  phaser->depth = 0;
  phaser->frequency = 2.0f / 44100.0f;
  phaser->feedback = 0.8f;
  phaser->history = 575;
  phaser->write_end = PHASER_WRITE_POSITION;
  // On failure the equaliser's fft is left null, and Phaser_Process then runs the delay line on
  // the plain input.
  if (FftEq_Create(&phaser->eq, 44100, FFT_EQ_BANDS) != 0) return -1;
  FftEq_SetBandGains(&phaser->eq, kPhaserGains);
  return 0;
}

int Phaser_Config(Phaser* phaser, int32_t sample_rate, float base_delay_s, float depth_s,
                  float modulation_hz, float feedback) {
  // The shortest delay read is base + 1 - depth, so a depth above base would reach samples of the
  // line that are not written yet.
  if (depth_s > base_delay_s) {
    AEM_LOG("phaser", "delay greater than basic delay !!!");
    return -1;
  }
  // Written as negated comparisons so that NaN is refused too.
  if (sample_rate < 1 || !(base_delay_s >= 0.0f && base_delay_s < 1.0f) || !(depth_s >= 0.0f)) {
    AEM_LOG("phaser", "Phaser_Config: rate %d, base delay %g s refused\n", sample_rate,
            static_cast<double>(base_delay_s));
    return -2;
  }
  const int32_t base = static_cast<int32_t>(std::lround(sample_rate * base_delay_s));
  const int32_t depth = static_cast<int32_t>(std::lround(sample_rate * depth_s));
  // The furthest read is base + depth + 2 samples back, which this covers. 64 bits keep the
  // doubled depth from overflowing. At 48000 Hz, 13 ms and 2 ms give 624 + 192 + 2 = 818.
  const int64_t history = static_cast<int64_t>(base) + 2 * static_cast<int64_t>(depth) + 2;
  if (sample_rate < 1 || base < 0 || depth < 0 || history > PHASER_WRITE_POSITION) {
    AEM_LOG("phaser", "Phaser_Config: rate %d, base %d, depth %d refused\n", sample_rate, base,
            depth);
    return -2;
  }
  // Nothing is stored until every check has passed, so a refused call keeps the former settings.
  phaser->base = base;
  phaser->depth = depth;
  phaser->frequency = modulation_hz / static_cast<float>(sample_rate);
  phaser->history = static_cast<int32_t>(history);
  phaser->feedback = feedback;
  if (phaser->eq.fft != nullptr) FftEq_SetBandGains(&phaser->eq, kPhaserGains);
  return 0;
}

int Phaser_Process(Phaser* phaser, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count) {
  if (input == nullptr || output == nullptr || n < 0 || n > PHASER_MAX_BLOCK) {
    AEM_LOG("phaser", "Phaser_Process: count %d refused\n", n);
    return -2;
  }
  int16_t x[PHASER_MAX_BLOCK];
  if (phaser->eq.fft != nullptr) {
    int32_t got = n;
    FftEq_Process(&phaser->eq, input, n, x, &got);
  } else {
    std::memcpy(x, input, static_cast<size_t>(n) * sizeof(int16_t));
  }
  const int32_t L = phaser->history;
  // Brings the newest L samples to just before the write position, so the block can be written
  // straight on without wrapping. The ranges overlap when the last block was shorter than L, hence
  // memmove.
  std::memmove(phaser->line + PHASER_WRITE_POSITION - L, phaser->line + phaser->write_end - L,
               static_cast<size_t>(L) * sizeof(int16_t));
  const float two_pi = 3.1415925f * 2.0f;
  int16_t last = phaser->last_output;
  for (int32_t i = 0; i < n; ++i) {
    const float d = std::sin(static_cast<float>(i) * two_pi * phaser->frequency) *
                        static_cast<float>(phaser->depth) +
                    static_cast<float>(phaser->base + 1);
    const int32_t k = static_cast<int32_t>(std::floor(d));
    const float f = d - static_cast<float>(k);
    const int32_t w = PHASER_WRITE_POSITION + i;
    // Linear interpolation between two neighbours: a delay of 626.25 takes 0.75 of the sample 626
    // back and 0.25 of the one 627 back.
    const int16_t y = static_cast<int16_t>(f * phaser->line[w - 1 - k] +
                                           (1.0f - f) * phaser->line[w - k]);
    // Feedback uses the output of the sample before, which makes the loop one longer than the read
    // delay: base + 2 samples at zero depth. The clamp keeps strong feedback within int16_t.
    phaser->line[w] = Clamp(std::trunc(static_cast<float>(x[i]) + phaser->feedback * last),
                            -32767.0f, 32767.0f);
    output[i] = y;
    last = y;
  }
  phaser->last_output = last;
  phaser->write_end = PHASER_WRITE_POSITION + n;
  if (out_count != nullptr) *out_count = n;
  return 0;
}

int Phaser_Free(Phaser* phaser) {
  FftEq_Free(&phaser->eq);
  return 0;
}

int Tremolo_Init(Tremolo* tremolo) {
  std::memset(tremolo, 0, sizeof(*tremolo));
  tremolo->frequency = 30.0f / 44100.0f;
  tremolo->depth = 0.5f;
  tremolo->sample_rate = 44100;
  return 0;
}

int Tremolo_Config(Tremolo* tremolo, int32_t sample_rate, float frequency_hz, float depth) {
  if (sample_rate < 1) return -2;
  tremolo->frequency = frequency_hz / static_cast<float>(sample_rate);
  tremolo->depth = depth;
  tremolo->sample_rate = sample_rate;
  return 0;
}

int Tremolo_Process(Tremolo* tremolo, const int16_t* input, int32_t n, int16_t* output,
                    int32_t* out_count) {
  if (input == nullptr || output == nullptr || n < 0) return -2;
  // A double accumulator reduced to one cycle keeps the modulation smooth
  // however long the stream runs.
  const double step = 6.283185 * static_cast<double>(tremolo->frequency);
  double phase = tremolo->phase;
  for (int32_t i = 0; i < n; ++i) {
    // The gain swings around 0.7 by the depth: 0.5 gives 0.2 to 1.2, so 10000 moves between 2000
    // and 12000, and 30000 would peak at 36000 and is clamped.
    const float g = tremolo->depth * static_cast<float>(std::sin(phase)) + 0.7f;
    output[i] = Clamp(std::trunc(static_cast<float>(input[i]) * g), -32767.0f, 32767.0f);
    phase += step;
    // One subtraction is enough while the modulation frequency stays below the sample rate.
    if (phase >= kTwoPi) phase -= kTwoPi;
  }
  tremolo->phase = phase;
  tremolo->counter += static_cast<uint32_t>(n);
  if (out_count != nullptr) *out_count = n;
  return 0;
}

int Tremolo_Free(Tremolo*) { return 0; }

}  // extern "C"
