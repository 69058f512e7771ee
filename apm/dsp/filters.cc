/*
 * Filters 16-bit audio with one of four methods and offers two block measures, a mean and a
 * normalised correlation. fliter_proc checks the settings, separates stereo into two buffers and
 * passes each channel with its own history to Channel, which picks the method by type. The
 * histories link one block to the next, but their layout depends on the method, so a change of
 * type needs cleared histories. fliter_init wipes the coefficients too and must run before they
 * are written.
 */
#include "apm/dsp/filters.h"

#include <cmath>
#include <cstring>

#include "apm/dsp/saturate.h"
#include "foundation/rtc_base/checks.h"

namespace {

// Cuts off tiny feedback values, which would otherwise shrink on and on through slow denormal
// floats after the input goes silent.
float Flush(float v) { return std::fabs(v) < 1e-6f ? 0.0f : v; }

void Fir(const FilterState* f, FilterHistory* h, const int16_t* in, int n, int16_t* out) {
  const int taps = f->num_count;
  const int keep = taps - 1;
  for (int i = 0; i < n; ++i) {
    float acc = f->num[0] * static_cast<float>(in[i]);
    for (int k = 1; k < taps; ++k) {
      // Inputs before this block come from the history, oldest first. With 4 taps, keep is 3, so
      // at i = 0 the previous sample (k = 1) is h->x[2] and the oldest (k = 3) is h->x[0].
      const int16_t past = i - k >= 0 ? in[i - k] : h->x[keep + i - k];
      acc += f->num[k] * static_cast<float>(past);
    }
    out[i] = SaturateToInt16(acc);
  }
  // History: the last `keep` inputs, oldest first.
  if (keep <= 0) return;
  if (n >= keep) {
    std::memcpy(h->x, in + n - keep, sizeof(int16_t) * static_cast<size_t>(keep));
  } else {
    // The ranges can overlap, hence memmove: with keep 5 and n 2, entries 2 to 4 move down to 0 to
    // 2.
    std::memmove(h->x, h->x + n, sizeof(int16_t) * static_cast<size_t>(keep - n));
    std::memcpy(h->x + keep - n, in, sizeof(int16_t) * static_cast<size_t>(n));
  }
}

// Direct form; the histories hold the newest value at index 0.
void Iir(const FilterState* f, FilterHistory* h, const int16_t* in, int n, int16_t* out) {
  const int nb = f->num_count;
  const int na = f->den_count;
  for (int i = 0; i < n; ++i) {
    // Read before out[i] is written, so filtering in place works here.
    const int16_t x = in[i];
    float acc = f->num[0] * static_cast<float>(x);
    for (int k = 1; k < nb; ++k) acc += f->num[k] * static_cast<float>(h->x[k - 1]);
    // Starts at 1: den[0] is taken to be 1 and never read.
    for (int k = 1; k < na; ++k) acc -= f->den[k] * h->y[k - 1];
    // Shifts from the old end towards the new one; the other direction would copy one value over
    // the whole history.
    for (int k = nb - 2; k > 0; --k) h->x[k] = h->x[k - 1];
    if (nb > 1) h->x[0] = x;
    for (int k = na - 2; k > 0; --k) h->y[k] = h->y[k - 1];
    // The feedback keeps the unrounded, unclamped value, so 16-bit output errors do not circulate
    // through the filter.
    if (na > 1) h->y[0] = acc;
    out[i] = SaturateToInt16(acc);
  }
  for (int k = 0; k + 1 < na; ++k) h->y[k] = Flush(h->y[k]);
}

void Cascade(const FilterState* f, FilterHistory* h, const int16_t* in, int n, int16_t* out) {
  float x[kFilterMaxBlock];
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(in[i]);
  // The sections hand floats to one another, and truncation to 16 bits happens once, at the end.
  filterNOrNsSec(f->num, f->den, f->order, f->sections, x, n, h->sx, h->sy);
  for (int i = 0; i < n; ++i) out[i] = SaturateToInt16(x[i]);
}

void MovingAverage(const FilterState* f, FilterHistory* h, const int16_t* in, int n,
                   int16_t* out) {
  const int len = f->num_count;
  const float scale = 1.0f / static_cast<float>(len);
  for (int i = 0; i < n; ++i) {
    // The sample leaving the ring is the one from `len` inputs ago. A cleared ring ramps up:
    // length 4 with constant 1000 gives 250, 500, 750, 1000. The sum is an integer, so it gathers
    // no rounding drift, and 64 samples of full scale fit it easily.
    h->sum += in[i] - h->x[h->pos];
    h->x[h->pos] = in[i];
    h->pos = h->pos + 1 == len ? 0 : h->pos + 1;
    out[i] = SaturateToInt16(static_cast<float>(h->sum) * scale);
  }
}

void Channel(FilterState* f, FilterHistory* h, const int16_t* in, int n, int16_t* out) {
  switch (f->type) {
    case kFilterFir:
      Fir(f, h, in, n, out);
      break;
    case kFilterIir:
      Iir(f, h, in, n, out);
      break;
    case kFilterCascade:
      Cascade(f, h, in, n, out);
      break;
    // fliter_proc has limited the type to -1..2, so what reaches this case is the moving average.
    default:
      MovingAverage(f, h, in, n, out);
      break;
  }
}

}  // namespace

void fliter_init(FilterState* filter) {
  // num_count becomes 0 as well, which fliter_proc rejects for the default IIR type until the
  // caller sets it.
  std::memset(static_cast<void*>(filter), 0, sizeof(*filter));
  filter->channels = 1;
  filter->type = kFilterIir;
}

void fliter_proc(FilterState* filter, const int16_t* in, int n, int16_t* out) {
  RTC_CHECK(filter->type >= -1 && filter->type <= 2);
  RTC_CHECK(filter->channels == 1 || filter->channels == 2);
  RTC_CHECK(n >= 0 && n <= kFilterMaxBlock);
  // These limits keep the loops inside the coefficient and history arrays. A cascade's order and
  // section count are checked in filterNOrNsSec instead.
  if (filter->type == kFilterMovingAverage) {
    RTC_CHECK(filter->num_count >= 1 && filter->num_count <= kFilterMaxAverage);
  } else if (filter->type != kFilterCascade) {
    RTC_CHECK(filter->num_count >= 1 && filter->num_count <= kFilterMaxCoefs);
    RTC_CHECK(filter->den_count >= 0 && filter->den_count <= kFilterMaxCoefs);
  }
  if (filter->channels == 1) {
    Channel(filter, &filter->history[0], in, n, out);
    return;
  }
  // n counts both channels, so the largest block of 1024 fills 512 entries per side.
  int16_t left[kFilterMaxBlock / 2] = {};
  int16_t right[kFilterMaxBlock / 2] = {};
  const int half = n / 2;
  for (int i = 0; i < half; ++i) {
    left[i] = in[2 * i];
    right[i] = in[2 * i + 1];
  }
  Channel(filter, &filter->history[0], left, half, left);
  Channel(filter, &filter->history[1], right, half, right);
  for (int i = 0; i < half; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

void filterNOrNsSec(const float* num, const float* den, int order, int sections, float* x, int n,
                    float* x_history, float* y_history) {
  RTC_CHECK(order == 2 || order == 4);
  RTC_CHECK(sections >= 1 && sections <= kFilterMaxSections);
  // A section processes the whole block before the next one starts, and its output in x is the
  // next one's input.
  for (int s = 0; s < sections; ++s) {
    const float* b = num + s * (order + 1);
    const float* a = den + s * order - 1;  // a[1..order]
    // History positions run from 1, the newest, to `order`; position 0 stays unused. For order 4
    // the stride is 5, so 8 sections fill the 40 entries exactly.
    float* xh = x_history + s * (order + 1);
    float* yh = y_history + s * (order + 1);
    for (int i = 0; i < n; ++i) {
      const float in = x[i];
      float y = b[0] * in;
      for (int j = 1; j <= order; ++j) y += b[j] * xh[j] - a[j] * yh[j];
      // A NaN fails this comparison too, so a diverging filter stops here before it reaches the
      // history.
      RTC_CHECK(std::fabs(y) <= 1e10f);
      y = Flush(y);
      for (int j = order; j > 1; --j) {
        xh[j] = xh[j - 1];
        yh[j] = yh[j - 1];
      }
      xh[1] = in;
      yh[1] = y;
      x[i] = y;
    }
  }
}

float EXmath(const int16_t* x, int len) {
  RTC_CHECK(len);
  float sum = 0.0f;
  for (int i = 0; i < len; ++i) sum += static_cast<float>(x[i]);
  return sum / static_cast<float>(len);
}

// Reads x[-lag] onwards, so for a positive lag the caller must have that many samples in front of
// x.
float EXxcorr(const int16_t* x, int lag, int n) {
  float cross = 0.0f;
  float e0 = 0.0f;
  float e1 = 0.0f;
  for (int k = 0; k < n; ++k) {
    const int32_t a = x[k];
    const int32_t b = x[k - lag];
    // The largest product, -32768 squared, is 2^30 and fits 32 bits; the running sums would not,
    // so they are floats.
    cross += static_cast<float>(a * b);
    e0 += static_cast<float>(a * a);
    e1 += static_cast<float>(b * b);
  }
  if (e0 == 0.0f || e1 == 0.0f) return -2.0f;
  return static_cast<float>(static_cast<double>(cross) /
                            std::sqrt(static_cast<double>(e0) * static_cast<double>(e1)));
}
