/*
 * Removes a constant offset by subtracting a smoothed mean from each block. Mean updates the
 * stored average of one interleaved channel, and both processing forms subtract the updated value.
 * The averages persist between blocks until rmdc_reset clears them.
 */
#include "apm/dsp/rmdc.h"

#include "apm/dsp/saturate.h"
#include "foundation/rtc_base/checks.h"

namespace {

// Updates the mean of channel `c` (every `step`-th sample) and returns it.
template <typename In>
float Mean(RmdcState* state, int c, const In* in, int count, int step) {
  const int n = count / step;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += static_cast<float>(in[i * step + c]);
  const float block_mean = n > 0 ? sum / static_cast<float>(n) : 0.0f;
  // From reset, a constant input of 100 gives means of 10, then 19, approaching 100 gradually. An
  // empty block shrinks the mean by a tenth.
  state->mean[c] = 0.9f * state->mean[c] + 0.1f * block_mean;
  return state->mean[c];
}

}  // namespace

void rmdc_reset(RmdcState* state) {
  state->mean[0] = 0.0f;
  state->mean[1] = 0.0f;
}

void rmdc_cfg(RmdcState* state) {
  state->length_20ms = static_cast<int32_t>(static_cast<float>(state->rate) * 0.02f);
}

void rmdc_procf(RmdcState* state, const float* in, int count, float* out) {
  const int channels = state->channels;
  RTC_CHECK(channels == 1 || channels == 2);
  float m[2];
  // All means are taken before the first output is written, which is what allows in-place use.
  for (int c = 0; c < channels; ++c) m[c] = Mean(state, c, in, count, channels);
  for (int i = 0; i < count; ++i) out[i] = in[i] - m[i % channels];
}

void rmdc_proc(RmdcState* state, const int16_t* in, int count, int16_t* out) {
  const int channels = state->channels;
  RTC_CHECK(channels == 1 || channels == 2);
  float m[2];
  for (int c = 0; c < channels; ++c) m[c] = Mean(state, c, in, count, channels);
  for (int i = 0; i < count; ++i) {
    // Subtracting a negative mean can exceed the 16-bit range: 32767 with a mean of -10 gives
    // 32777, which is clamped.
    out[i] = SaturateToInt16(static_cast<float>(in[i]) - m[i % channels]);
  }
}
