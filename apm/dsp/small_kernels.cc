/*
 * Independent integer helpers: square root, peak, stereo interleaving, CPU query, halving of the
 * sample rate, float conversion and random numbers. No function keeps state of its own; the
 * decimator's filter words and the generator's seed belong to the caller and must be passed back
 * unchanged for the next call to continue the stream. Products that could exceed 32 bits are
 * either widened to 64 bits or split into halves.
 */
#include "apm/dsp/small_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Left shifts that bring the highest set bit of a positive value to bit 30.
int NormShift(uint32_t a) {
  // The argument must not be 0, or the loop would never end; spl_sqrt returns early for that
  // value.
  int s = 0;
  while ((a & 0x40000000u) == 0) {
    a <<= 1;
    ++s;
  }
  return s;
}

// Wrapping 32-bit arithmetic on the two's-complement value.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Taylor series of sqrt(1 + 2w) = 1 + w - w^2/2 + w^3/2 - 5w^4/8 + 7w^5/8, where the Q31 input is
// 1 + 2w. A is w in Q15, and E, F and G are its 2nd, 4th and 5th powers. The constants 40960 and
// 57344 are 5/8 and 7/8 of 65536. The last line adds the missing one half and a rounding bit for
// the caller's shift by 16.
int32_t SqrtSeries(int32_t a) {
  const int32_t h = a >> 1;
  const int32_t A = (h - 0x40000000) >> 16;
  const int32_t B = Wrap(static_cast<int64_t>(A) * A);
  const int32_t C = Wrap(-2 * static_cast<int64_t>(B));
  const int32_t D = C >> 16;
  const int16_t E = static_cast<int16_t>(B >> 15);
  const int16_t F = static_cast<int16_t>(Wrap(static_cast<int64_t>(D) * D) >> 15);
  const int16_t G = static_cast<int16_t>(Wrap(static_cast<int64_t>(A) * F) >> 15);
  int64_t y = static_cast<int64_t>(C >> 1) + h;
  y = Wrap(y + static_cast<int64_t>(E) * A);
  y = Wrap(y - static_cast<int64_t>(F) * 40960);
  y = Wrap(y + static_cast<int64_t>(G) * 57344);
  return Wrap(y + 0x40008000);
}

int CpuIdFeature(int feature) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  if (feature == 0) return (edx & (1u << 26)) != 0 ? 1 : 0;
  if (feature == 1) return (ecx & 1u) != 0 ? 1 : 0;
#else
  (void)feature;
#endif
  return 0;
}

}  // namespace

// Shifts the magnitude up by s, takes the root of the normalised value, then shifts back by s / 2.
// For 4, s is 28 and the series yields 23188; the factor for even shifts makes that 32792, and
// 32792 >> 14 is 2. Negative input gives the root of its magnitude.
int32_t spl_sqrt(int32_t value) {
  if (value == 0) return 0;
  uint32_t a = value == INT32_MIN ? 0x7FFFFFFFu
                                  : static_cast<uint32_t>(value < 0 ? -value : value);
  const int s = NormShift(a);
  a <<= s;
  // Rounds to a multiple of 65536. Values near the top are pinned instead, since rounding up would
  // carry into the sign bit.
  if (a < 0x7FFF8000u) {
    a = (a + 32768u) & 0xFFFF0000u;
  } else {
    a = 0x7FFF0000u;
  }
  const int32_t y = SqrtSeries(static_cast<int32_t>(a));
  int32_t t = y >> 16;
  // An even shift leaves a factor of sqrt(2) over, which is 46340 in Q15. An odd shift absorbs it
  // in the halving of s.
  if ((s & 1) == 0) {
    t = static_cast<int32_t>((static_cast<int64_t>(t) * 46340 + 32768) >> 15);
    t &= ~1;
  }
  return t >> (s / 2);
}

int16_t max_abs_w16(const int16_t* samples, int count) {
  int peak = 0;
  for (int i = 0; i < count; ++i) {
    // The negation happens in int, so -32768 becomes 32768 and is then cut to 32767.
    const int v = samples[i] < 0 ? -samples[i] : samples[i];
    if (v > peak) peak = v;
  }
  return static_cast<int16_t>(peak > 32767 ? 32767 : peak);
}

// The meaning of n depends on the direction: a split with n = 6 writes 3 samples to each output,
// while a join with n = 3 writes 6 to out1. The split ignores in2 and the join ignores out2.
void stereo_split_join(int a, int b, int n, const int16_t* in1, const int16_t* in2,
                       int16_t* out1, int16_t* out2) {
  if (a < b) {
    for (int i = 0; i < n / 2; ++i) {
      out1[i] = in1[2 * i];
      out2[i] = in1[2 * i + 1];
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    out1[2 * i] = in1[i];
    out1[2 * i + 1] = in2[i];
  }
}

int cpu_has_feature(int feature) { return CpuIdFeature(feature); }

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this unit.
const CpuFeatureFn apm_cpu_info = cpu_has_feature;

namespace {

constexpr uint16_t kAllpassEven[3] = {12199, 37471, 60255};
constexpr uint16_t kAllpassOdd[3] = {3284, 24441, 49528};

// One all-pass section: in_state + d x c / 65536, with the low half of d
// multiplied unsigned.
int32_t AllpassStep(int32_t d, uint16_t c, int32_t in_state) {
  // Splitting d keeps both products within 32 bits and still gives the floor of d x c / 65536. For
  // d = -1 and c = 12199 the halves are -12199 and 12198, which add up to -1.
  const int32_t high = (d >> 16) * static_cast<int32_t>(c);
  const uint32_t low = ((static_cast<uint32_t>(d) & 0xFFFFu) * c) >> 16;
  return static_cast<int32_t>(static_cast<uint32_t>(in_state) + static_cast<uint32_t>(high) +
                              low);
}

// Runs `x` through the three sections whose states are s[0..3]; s[3] is
// the chain's output.
void AllpassChain(int32_t x, const uint16_t* c, int32_t* s) {
  int32_t input = x;
  for (int k = 0; k < 3; ++k) {
    // s[k + 1] still holds this section's previous output and s[k] its previous input, so s[k] may
    // be overwritten only after the step has used it.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(input) -
                                           static_cast<uint32_t>(s[k + 1]));
    const int32_t out = AllpassStep(d, c[k], s[k]);
    s[k] = input;
    input = out;
  }
  s[3] = input;
}

}  // namespace

void DownsampleBy2(const int16_t* in, int length, int16_t* out, int32_t* state) {
  for (int i = 0; i + 1 < length; i += 2) {
    AllpassChain(static_cast<int32_t>(in[i]) * 1024, kAllpassEven, state);
    AllpassChain(static_cast<int32_t>(in[i + 1]) * 1024, kAllpassOdd, state + 4);
    // Averages the two chains and removes the scale of 1024 in one rounded shift. Chains settled
    // at 1000 x 1024 give (2048000 + 1024) >> 11 = 1000.
    const int64_t sum = (static_cast<int64_t>(state[3]) + state[7] + 1024) >> 11;
    out[i / 2] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
  }
}

void float_to_s16(const float* in, int count, int16_t* out) {
  for (int i = 0; i < count; ++i) {
    const float v = in[i];
    if (v > 32767.0f) {
      out[i] = 32767;
    } else if (v < -32768.0f) {
      out[i] = -32768;
    } else {
      out[i] = static_cast<int16_t>(v);
    }
  }
}

// The seed stays within 31 bits, so its top 15 bits give the value. It advances once per value and
// carries on in the next call.
int16_t RandUArray(int16_t* out, int16_t count, uint32_t* seed) {
  for (int i = 0; i < count; ++i) {
    *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
    out[i] = static_cast<int16_t>(*seed >> 16);
  }
  return count < 1 ? 0 : count;
}
