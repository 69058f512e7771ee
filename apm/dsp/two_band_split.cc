/*
 * Splits a 16-bit signal into two half-rate bands and joins them again. qmf_split sends odd and
 * even samples through different all-pass chains, then takes half the sum as the low band and half
 * the difference as the high band. qmf_merge recovers the two phases from the bands and sends each
 * through the chain it has not passed yet, so both end up with the same sections applied. Filter
 * state belongs to the caller, six words for each chain, and must persist between calls.
 */
#include "apm/dsp/two_band_split.h"

#include "foundation/rtc_base/checks.h"

namespace {

constexpr uint16_t kFirstBranch[3] = {6418, 36982, 57261};
constexpr uint16_t kSecondBranch[3] = {21333, 49062, 63010};

int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int32_t SaturatingSub(int32_t a, int32_t b) {
  const int64_t d = static_cast<int64_t>(a) - b;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// One section y[n] = x[n-1] + a (x[n] - y[n-1]) in Q16; s[0], s[1] hold the
// last input and output.
void AllpassSection(const int32_t* x, int length, int32_t* y, uint16_t a, int32_t* s) {
  int32_t prev_in = s[0];
  int32_t prev_out = s[1];
  for (int n = 0; n < length; ++n) {
    const int32_t d = SaturatingSub(x[n], prev_out);
    // The Q16 product is built from the high and low halves of d and equals floor(d * a / 65536).
    // For d = -1 and a = 6418 it is -6418 + 6417 = -1.
    const int64_t high = static_cast<int64_t>(d >> 16) * a;
    const uint32_t low = (static_cast<uint32_t>(d & 0xFFFF) * a) >> 16;
    const int32_t out = Wrap(static_cast<int64_t>(prev_in) + high + low);
    prev_in = x[n];
    prev_out = out;
    y[n] = out;
  }
  s[0] = prev_in;
  s[1] = prev_out;
}

// Arithmetic shift, then saturation to the 16-bit range.
int16_t ShiftSaturate(int64_t v, int shift) {
  const int64_t s = v >> shift;
  if (s > 32767) return 32767;
  if (s < -32768) return -32768;
  return static_cast<int16_t>(s);
}

}  // namespace

void qmf_allpass(int32_t* in, int length, int32_t* out, const uint16_t* coefficients,
                 int32_t* state) {
  AllpassSection(in, length, out, coefficients[0], state);
  // The buffers swap roles here so that the third section's result lands in out.
  AllpassSection(out, length, in, coefficients[1], state + 2);
  AllpassSection(in, length, out, coefficients[2], state + 4);
}

void qmf_split(const int16_t* in, int length, int16_t* low, int16_t* high, int32_t* state1,
               int32_t* state2) {
  const int half = length / 2;
  RTC_CHECK_LE(half, kQmfMaxBandLength);
  int32_t a[kQmfMaxBandLength];
  int32_t b[kQmfMaxBandLength];
  int32_t a_out[kQmfMaxBandLength];
  int32_t b_out[kQmfMaxBandLength];
  for (int i = 0; i < half; ++i) {
    b[i] = static_cast<int32_t>(in[2 * i]) * 1024;
    a[i] = static_cast<int32_t>(in[2 * i + 1]) * 1024;
  }
  qmf_allpass(a, half, a_out, kFirstBranch, state1);
  qmf_allpass(b, half, b_out, kSecondBranch, state2);
  for (int i = 0; i < half; ++i) {
    // Scaling by 1024 and adding two branches gives a factor of 2048, which the shift by 11
    // removes; 1024 is half a step, for rounding.
    low[i] = ShiftSaturate(static_cast<int64_t>(a_out[i]) + b_out[i] + 1024, 11);
    high[i] = ShiftSaturate(static_cast<int64_t>(a_out[i]) - b_out[i] + 1024, 11);
  }
}

void qmf_merge(const int16_t* low, const int16_t* high, int band_length, int16_t* out,
               int32_t* state1, int32_t* state2) {
  RTC_CHECK_LE(band_length, kQmfMaxBandLength);
  int32_t a[kQmfMaxBandLength];
  int32_t b[kQmfMaxBandLength];
  int32_t a_out[kQmfMaxBandLength];
  int32_t b_out[kQmfMaxBandLength];
  for (int i = 0; i < band_length; ++i) {
    // The sum is at most 65536 in magnitude, so the product stays within 2^26.
    a[i] = (static_cast<int32_t>(low[i]) + high[i]) * 1024;
    b[i] = (static_cast<int32_t>(low[i]) - high[i]) * 1024;
  }
  // state1 serves the second chain here, but the first chain in qmf_split.
  qmf_allpass(a, band_length, a_out, kSecondBranch, state1);
  qmf_allpass(b, band_length, b_out, kFirstBranch, state2);
  for (int i = 0; i < band_length; ++i) {
    out[2 * i] = ShiftSaturate(static_cast<int64_t>(b_out[i]) + 512, 10);
    out[2 * i + 1] = ShiftSaturate(static_cast<int64_t>(a_out[i]) + 512, 10);
  }
}
