/*
 * Produces test tones and noise one value at a time and writes them alone or combined with an
 * input block. The caller runs gr_init, fills in the user fields, then runs gr_cfg to derive the
 * amplitude and, for a sine, the phase step; after that gr_proc can be called block by block. The
 * noise seed and the sine phase live in the struct and carry over, so consecutive blocks continue
 * one signal.
 */
#include "apm/dsp/signal_generator.h"

#include <cmath>

#include "apm/dsp/saturate.h"
#include "foundation/rtc_base/checks.h"

namespace {

// Linear congruential step modulo 2^20, scaled to [0, 1). From the initial seed 13579 the next one
// is 506080, which gives about 0.4826.
float Draw(SignalGenerator* g) {
  g->seed = (2045u * g->seed + 1u) & 0xFFFFFu;
  return static_cast<float>(g->seed) * (1.0f / 1048576.0f);
}

float NextValue(SignalGenerator* g) {
  switch (g->type) {
    case kGrTypeUniform:
      return (2.0f * Draw(g) - 1.0f) * g->amplitude;
    case kGrTypeGaussian: {
      float sum = 0.0f;
      // Twelve uniform draws have mean 6 and variance 1, so after subtracting 6 the amplitude acts
      // as the standard deviation. Each value moves the seed on by twelve steps.
      for (int i = 0; i < 12; ++i) sum += Draw(g);
      return (sum - 6.0f) * g->amplitude;
    }
    default:
      // The phase advances before it is used, so the first sample is one step past initial_phase.
      g->phase += g->phase_increment;
      return static_cast<float>(std::sin(static_cast<double>(g->phase))) * g->amplitude;
  }
}

int16_t Combine(const SignalGenerator* g, const int16_t* in, int i, float value) {
  if (in == nullptr) return SaturateToInt16(value);
  const float x = static_cast<float>(in[i]);
  if (g->type == kGrTypeSine && g->mult == 1) return SaturateToInt16(x * value);
  return SaturateToInt16(x + value);
}

}  // namespace

void gr_init(SignalGenerator* g) {
  g->seed = 13579;
  g->phase = 0.0f;
  g->phase_set = 0;
}

void gr_cfg(SignalGenerator* g) {
  switch (g->type) {
    case kGrTypeSine:
      // Level 0 gives 32768 and -20 dB gives 3276.8. The Gaussian case below sits a further 10 dB
      // lower, as its peaks reach well beyond its standard deviation.
      g->amplitude = static_cast<float>(std::pow(10.0, static_cast<double>(g->level / 20.0f)) * 32768.0);
      g->phase_increment = (1.0f / static_cast<float>(g->rate)) * 2.0f * static_cast<float>(M_PI) *
                           g->frequency;
      break;
    case kGrTypeUniform:
      g->amplitude = static_cast<float>(std::pow(10.0, static_cast<double>(g->level / 20.0f)) * 32768.0);
      break;
    case kGrTypeGaussian:
      g->amplitude =
          static_cast<float>(std::pow(10.0, static_cast<double>((g->level - 10.0f) / 20.0f)) * 32768.0);
      break;
    default:
      break;
  }
}

void gr_proc(SignalGenerator* g, const int16_t* in, int n, int16_t* out) {
  if (n <= 0) return;
  if (g->type != kGrTypeSine && g->type != kGrTypeUniform && g->type != kGrTypeGaussian) return;
  if (g->type == kGrTypeSine) {
    if (in != nullptr && g->mult != 0 && g->mult != 1) {
      RTC_FATAL() << "Check failed: mGenerator->mult == 0 || mGenerator->mult == 1";
    }
    // Only the first sine block after gr_init takes initial_phase; later changes to that field
    // have no effect until the next gr_init.
    if (!g->phase_set) {
      g->phase = g->initial_phase;
      g->phase_set = 1;
    }
  }
  if (g->full_rate == 1) {
    for (int i = 0; i < n; ++i) out[i] = Combine(g, in, i, NextValue(g));
  } else {
    for (int i = 0; i + 1 < n; i += 2) {
      const float value = NextValue(g);
      out[i] = Combine(g, in, i, value);
      out[i + 1] = Combine(g, in, i + 1, value);
    }
  }
  if (g->type == kGrTypeSine) {
    // Drops the whole turns so that the float phase stays small and keeps its precision over long
    // runs. A phase of 7.0 is 1.114 turns and becomes about 0.717, the same angle.
    const double turns = static_cast<double>(g->phase) / (2.0 * M_PI);
    const int16_t whole = static_cast<int16_t>(turns);
    g->phase = static_cast<float>((turns - whole) * 2.0 * M_PI);
  }
}
