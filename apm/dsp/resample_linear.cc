/*
 * Resamples 16-bit audio by stepping through the input at a fixed ratio and blending two
 * neighbouring samples per output. resample_cfg reduces the rates to L / M and fills a table with
 * one step and one weight pair per phase, which LinearProc cycles through. Each channel keeps its
 * phase, position and last sample between calls, so consecutive blocks join without a break;
 * configuration must come first and restarts that history.
 */
#include "apm/dsp/resample_linear.h"

#include <numeric>

#include "foundation/rtc_base/checks.h"

namespace {

void ResetHistory(Resampler* r) {
  for (ResampleHistory& h : r->history) {
    // The last phase has weight 0 for the newer sample, so the first output is the cleared history
    // sample. The output therefore lags by one input sample.
    h.phase = r->up - 1;
    h.position = 0;
    h.last = 0;
  }
}

void BuildLinearTable(Resampler* r) {
  const int L = r->up;
  const float ratio = static_cast<float>(r->down) / static_cast<float>(L);
  const int whole = static_cast<int>(ratio);
  r->step[0] = whole;
  float frac = ratio - static_cast<float>(whole);
  r->weight_new[0] = frac;
  r->weight_old[0] = 1.0f - frac;
  for (int k = 1; k < L; ++k) {
    // Using M itself for the last phase avoids rounding in L x ratio. The steps of one cycle then
    // add up to exactly M, and the position cannot drift.
    const float t = k == L - 1 ? static_cast<float>(r->down) : static_cast<float>(k + 1) * ratio;
    const int t_whole = static_cast<int>(t);
    r->step[k] = t_whole - static_cast<int>(static_cast<float>(k) * ratio);
    frac = t - static_cast<float>(t_whole);
    r->weight_new[k] = frac;
    r->weight_old[k] = 1.0f - frac;
  }
}

int LinearProc(Resampler* r, ResampleHistory* h, const int16_t* in, int n, int in_stride,
               int16_t* out, int out_stride) {
  int produced = 0;
  int phase = h->phase;
  int position = h->position;
  while (position < n) {
    // At position 0 the older neighbour belongs to the previous block.
    const float older =
        position == 0 ? static_cast<float>(h->last) : static_cast<float>(in[(position - 1) * in_stride]);
    const float newer = static_cast<float>(in[position * in_stride]);
    out[produced * out_stride] =
        static_cast<int16_t>(r->weight_new[phase] * newer + r->weight_old[phase] * older);
    ++produced;
    phase = phase + 1 == r->up ? 0 : phase + 1;
    position += r->step[phase];
  }
  h->phase = phase;
  // A step may pass the end of the block: with M / L = 3 and n = 4, positions run 0, 3, 6, and 2
  // is carried over.
  h->position = position - n;
  if (n > 0) h->last = in[(n - 1) * in_stride];
  return produced;
}

}  // namespace

void resample_cfg(Resampler* r) {
  RTC_CHECK(r->channels == 1 || r->channels == 2);
  RTC_CHECK(r->in_rate > 0 && r->out_rate > 0);
  // 44100 to 48000 has a divisor of 300, giving L = 160 and M = 147.
  const int g = std::gcd(r->in_rate, r->out_rate);
  r->up = r->out_rate / g;
  r->down = r->in_rate / g;
  RTC_CHECK_LE(r->up, kResampleMaxUp);
  RTC_CHECK_LE(r->down, kResampleMaxDown);
  RTC_CHECK_LE(r->order, kResampleMaxOrder);
  RTC_CHECK_EQ(r->method_id, kResampleMethodLinear);
  r->method = LinearProc;
  BuildLinearTable(r);
  ResetHistory(r);
}

void resample_init(Resampler* r) {
  resample_cfg(r);
  ResetHistory(r);
}

int resample_proc(Resampler* r, const int16_t* in, int n, int16_t* out, int* out_count) {
  RTC_CHECK(r->channels == 1 || r->channels == 2);
  if (r->channels == 1) {
    *out_count = r->method(r, &r->history[0], in, n, 1, out, 1);
    return 0;
  }
  // Each channel read and written in place with a stride of 2: the same
  // result as splitting, resampling and interleaving, without temporaries.
  const int per_channel = n / 2;
  r->method(r, &r->history[0], in, per_channel, 2, out, 2);
  // Both channels start from equal histories and take equal steps, so one count serves for both.
  const int second = r->method(r, &r->history[1], in + 1, per_channel, 2, out + 1, 2);
  *out_count = 2 * second;
  return 0;
}
