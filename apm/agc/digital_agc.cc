/*
 * Computes a level-dependent gain in integer arithmetic and applies it to all bands of a 10 ms
 * frame. AgcDigital_GainTable turns decibel settings into Q16 gains indexed by the leading zeros
 * of a squared sample. AgcDigital_Process runs AgcDigital_LevelDetect on band 0, lets its ratio
 * set the release of the slow envelope, looks up ten gains, then gates, limits and ramps them. The
 * state needs both AgcDigital_Init and a filled gain table before the first frame, in either
 * order.
 */
#include "apm/agc/digital_agc.h"

#include <cmath>
#include <cstring>

#include "apm/dsp/saturating_div.h"
#include "apm/dsp/small_kernels.h"

namespace {

struct LogTable {
  LogTable() {
    for (int k = 0; k < kAgcLogTableSize; ++k) {
      values[k] = static_cast<uint16_t>(
          std::lround(256.0 * std::log2(1.0 + std::exp(static_cast<double>(k)))));
    }
  }
  uint16_t values[kAgcLogTableSize];
};

// Leading zero bits of a 32-bit value, 32 for 0.
int Clz(uint32_t x) { return x == 0 ? 32 : __builtin_clz(x); }

// Leading zero bits found by the halving steps 16, 8, 4, 2, 1: 31 for 0.
int ClzSteps(uint32_t x) { return x == 0 ? 31 : __builtin_clz(x); }

// Shifts that normalise a signed 32-bit value (0 for 0).
int Norm(int32_t x) {
  if (x == 0) return 0;
  const uint32_t v = x < 0 ? ~static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
  return Clz(v) - 1;
}

int32_t ShiftLeft(int32_t x, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) << n);
}

int16_t Div16(int32_t a, int32_t b) { return div32_by16_to16(a, b); }
int32_t Div32(int32_t a, int32_t b) { return div32_by16(a, b); }

int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// x scaled by the Q20 gain q, saturated: p = ((q + 127) >> 7) x decides
// the saturation as the first sub-block of every frame does.
int16_t ScaleSample(int16_t x, int32_t q) {
  // p is the product in Q13, so 268435455 = 2^28 - 1 lies just below 32768. With x = 20000 and a
  // gain of 4, q is 4194304 and p is 655360000, which gives 32767.
  const int64_t p = static_cast<int64_t>((static_cast<int64_t>(q) + 127) >> 7) * x;
  if (p > 268435455) return 32767;
  if (p < -268435456) return -32768;
  return Saturate16((static_cast<int64_t>(x) * (q >> 4)) >> 16);
}

}  // namespace

const uint16_t* AgcDigital_LogTable() {
  static const LogTable table;
  return table.values;
}

int AgcDigital_Init(AgcDigitalState* state) {
  state->capacitor_slow = 134217728;
  state->capacitor_fast = 0;
  state->gain = 65536;
  state->gate_state = 0;
  AgcLevelDetector* d = &state->vad;
  std::memset(d->down_state, 0, sizeof(d->down_state));
  d->hp_state = 0;
  d->counter = 3;
  d->log_ratio = 0;
  d->mean_long_term = 15360;
  d->variance_long_term = 128000;
  d->std_long_term = 0;
  d->mean_short_term = 15360;
  d->variance_short_term = 128000;
  d->std_short_term = 0;
  return 0;
}

int AgcDigital_GainTable(int32_t* table, int16_t gain_db, int16_t target_db, uint8_t limiter,
                         int16_t analog_target) {
  const uint16_t* F = AgcDigital_LogTable();
  const int32_t a_minus_t = analog_target - target_db;
  const int16_t max_gain = static_cast<int16_t>(
      std::max<int32_t>(a_minus_t, a_minus_t + Div16(2 * (gain_db - analog_target) + 1, 3)));
  const int16_t diff_gain = Div16(2 * gain_db + 1, 3);
  // The unsigned cast refuses negative values too. At the limit of 127, entry 0 has an int_part of
  // 129 and reads F[130], still inside the table.
  if (static_cast<uint16_t>(diff_gain) > 127) return -1;
  // 24660 is half of 49321, which is 3.01 dB in Q14, so the quotient counts such steps: an
  // analog_target of 10 gives 3, and the limiter takes entries 0 to 4.
  const int16_t limiter_idx = static_cast<int16_t>(2 + Div16(ShiftLeft(analog_target, 13), 24660));
  const int32_t const_max_gain = F[diff_gain];
  const int32_t den = 20 * const_max_gain;
  for (int i = 0; i < kAgcGainTableSize; ++i) {
    const int32_t in_level = diff_gain * 16384 - Div32(2 * (i - 1) * 49321 + 1, 3);
    const uint32_t abs_in = static_cast<uint32_t>(in_level < 0 ? -in_level : in_level);
    const uint32_t int_part = abs_in >> 14;
    const uint32_t frac_part = abs_in & 0x3FFF;
    uint32_t t1 = static_cast<uint32_t>(F[int_part + 1] - F[int_part]) * frac_part +
                  (static_cast<uint32_t>(F[int_part]) << 14);
    uint32_t log_approx = t1 >> 8;
    // F starts at argument 0, so negative ones use log2(1 + e^-x) = log2(1 + e^x) - x log2(e),
    // with 23637 as log2(e) in Q14. The shifts bring t2 to the Q22 of t1.
    if (in_level < 0) {
      const int z = Clz(abs_in);
      int scale = 0;
      uint32_t t2 = 0;
      if (z < 15) {
        t2 = (abs_in >> (15 - z)) * 23637u;
        if (z < 9) {
          scale = 9 - z;
          t1 >>= scale;
        } else {
          t2 >>= (z - 9);
        }
      } else {
        t2 = (abs_in * 23637u) >> 6;
      }
      log_approx = t1 > t2 ? (t1 - t2) >> (8 - scale) : 0;
    }
    int32_t num = max_gain * const_max_gain * 64 -
                  static_cast<int32_t>(log_approx) * diff_gain;
    int zeros;
    // A small or zero numerator takes its shift from den, since normalising it by itself could
    // push den out of 32 bits.
    if (num > (den >> 8) || -num > (den >> 8)) {
      zeros = Norm(num);
    } else {
      zeros = Norm(den) + 8;
    }
    num = ShiftLeft(num, zeros);
    const int32_t d = zeros >= 9 ? ShiftLeft(den, zeros - 9) : den >> (9 - zeros);
    // The quotient carries nine extra bits and the rounded halving leaves eight, making y the gain
    // in dB over 20, in Q14. For gain 10, target 1 and analog target 10, entry 1 has num / den =
    // 6.4 and y = 1638, or 2 dB before the limiter.
    int32_t y = num / d;
    y = y >= 0 ? (y + 1) >> 1 : -((1 - y) >> 1);
    if (limiter != 0 && i < limiter_idx) {
      y = Div32((i - 1) * 49321 - target_db * 16384 + 10, 20);
    }
    int32_t t;
    // 54426 is log2(10) in Q14 and turns y into a power of two. The plain product would pass 2^31
    // from y = 39457 on, so large values are halved first.
    if (y >= 39001) {
      t = ((y >> 1) * 54426 + 4096) >> 13;
    } else {
      t = (y * 54426 + 8192) >> 14;
    }
    t += 16 << 14;
    const int32_t ip = t >> 14;
    int32_t frac = t & 0x3FFF;
    // Two straight lines approximate 2^x - 1 on the fraction; they meet at 8192, where both give
    // 6433.
    if (frac >= 8192) {
      frac = 16384 - (((16384 - frac) * 9951) >> 13);
    } else {
      frac = (frac * 6433) >> 13;
    }
    if (ip < 14) {
      table[i] = (1 << ip) + (frac >> (14 - ip));
    } else {
      table[i] = (1 << ip) + ShiftLeft(frac, ip - 14);
    }
  }
  return 0;
}

// Measures how far the frame's logarithmic level lies from its long-term mean, in long-term
// deviations, and smooths that over frames.
int16_t AgcDigital_LevelDetect(AgcLevelDetector* d, const int16_t* in, int count) {
  uint32_t energy = 0;
  int16_t hp = d->hp_state;
  const int step = count / 10;
  for (int k = 0; k < 10; ++k) {
    int16_t block[8];
    const int16_t* x = in + k * step;
    if (step == 16) {
      for (int j = 0; j < 8; ++j) {
        block[j] = static_cast<int16_t>((static_cast<int32_t>(x[2 * j]) + x[2 * j + 1]) >> 1);
      }
    } else {
      std::memcpy(block, x, sizeof(block));
    }
    int16_t down[4];
    DownsampleBy2(block, 8, down, d->down_state);
    for (int j = 0; j < 4; ++j) {
      const int32_t out = down[j] + hp;
      hp = static_cast<int16_t>(((out * 600) >> 10) - down[j]);
      energy += static_cast<uint32_t>((static_cast<int64_t>(out) * out) >> 6);
    }
  }
  d->hp_state = hp;
  // ClzSteps gives 31 for silence, so db bottoms out at -32768 and fits int16_t; 32 would give
  // -34816.
  const int zeros = ClzSteps(energy);
  const int16_t db = static_cast<int16_t>((15 - zeros) * 2048);
  // Raised before use, so the first frame after initialisation weighs the old mean 4/5; later the
  // weight settles at 250/251.
  if (d->counter < 250) ++d->counter;

  d->mean_short_term = static_cast<int16_t>((d->mean_short_term * 15 + db) >> 4);
  d->variance_short_term = (d->variance_short_term * 15 + ((db * db) >> 12)) / 16;
  d->std_short_term = static_cast<int16_t>(
      spl_sqrt(ShiftLeft(d->variance_short_term, 12) - d->mean_short_term * d->mean_short_term));

  const int32_t n = d->counter;
  const int32_t n1 = n + 1 > 32767 ? 32767 : n + 1;
  d->mean_long_term = Div16(d->mean_long_term * n + db, n1);
  d->variance_long_term = Div32(d->variance_long_term * n + ((db * db) >> 12), n1);
  d->std_long_term = static_cast<int16_t>(
      spl_sqrt(ShiftLeft(d->variance_long_term, 12) - d->mean_long_term * d->mean_long_term));

  const int16_t s = static_cast<int16_t>(db - d->mean_long_term);
  const int32_t t = Div32(12288 * s, d->std_long_term);
  // The new ratio is 3/16 of s over the deviation plus 13/16 of the old one. From 0, one deviation
  // above the mean gives 12288 >> 6 = 192.
  const uint32_t u =
      (static_cast<uint32_t>(t) + static_cast<uint32_t>((d->log_ratio * 13 * 4096) >> 10));
  int32_t ratio = static_cast<int16_t>(static_cast<int32_t>(u) >> 6);
  if (ratio > 2048) ratio = 2048;
  if (ratio < -2048) ratio = -2048;
  d->log_ratio = static_cast<int16_t>(ratio);
  return d->log_ratio;
}

int AgcDigital_Process(AgcDigitalState* state, const int16_t* const* in, int bands,
                       int16_t* const* out, int32_t rate) {
  int L;
  int s;
  switch (rate) {
    case 8000:
      L = 8;
      // Going from Q16 to Q20 is a factor of 16, which cancels the division by 16 samples; a ramp
      // of 8 samples needs twice the step.
      s = 1;
      break;
    case 16000:
    case 32000:
    case 48000:
      L = 16;
      s = 0;
      break;
    default:
      return -1;
  }
  const int n = 10 * L;
  for (int b = 0; b < bands; ++b) {
    if (in[b] != out[b]) std::memcpy(out[b], in[b], sizeof(int16_t) * static_cast<size_t>(n));
  }
  const int16_t r = AgcDigital_LevelDetect(&state->vad, out[0], n);
  // The slow envelope releases faster the further the ratio is above 0, up to 1024: r = 512 gives
  // -33, about 0.05 % per sub-block. A negative r holds it.
  int32_t decay;
  if (r > 1024) {
    decay = -65;
  } else if (r < 0) {
    decay = 0;
  } else {
    decay = (-(r * 65)) >> 10;
  }

  int32_t env[10];
  for (int k = 0; k < 10; ++k) {
    int32_t m = 0;
    const int16_t* x = out[0] + k * L;
    for (int i = 0; i < L; ++i) {
      const int32_t sq = static_cast<int32_t>(x[i]) * x[i];
      if (sq > m) m = sq;
    }
    env[k] = m;
  }

  const int32_t* table = state->gain_table;
  int32_t gains[11];
  gains[0] = state->gain;
  int z = 0;
  int32_t frac = 0;
  int32_t fast = state->capacitor_fast;
  int32_t slow = state->capacitor_slow;
  for (int k = 0; k < 10; ++k) {
    fast = fast + (fast >> 16) * -1000 + (((fast & 0xFFFF) * -1000) >> 16);
    if (env[k] > fast) fast = env[k];
    if (env[k] > slow) {
      const int32_t up = env[k] - slow;
      slow = slow + (up >> 16) * 500 + (((up & 0xFFFF) * 500) >> 16);
    } else {
      slow = slow + (slow >> 16) * decay + (((slow & 0xFFFF) * decay) >> 16);
    }
    const int32_t level = fast > slow ? fast : slow;
    // The leading one picks the table interval and the next 12 bits the place in it: 3 * 2^26
    // gives z = 4 and frac = 2048, halfway between entries 4 and 3. Level 0 gives 31, the last
    // entry; 2^30, the largest square, gives 1, so z - 1 stays in range.
    z = ClzSteps(static_cast<uint32_t>(level));
    frac = static_cast<int32_t>(((static_cast<uint32_t>(level) << z) & 0x7FFFFFFFu) >> 19);
    gains[k + 1] =
        table[z] +
        static_cast<int32_t>((static_cast<int64_t>(table[z - 1] - table[z]) * frac) >> 12);
  }
  state->capacitor_fast = fast;
  state->capacitor_slow = slow;

  // Gate: toward the table's floor while the level is steady and low.
  const int zf = ClzSteps(static_cast<uint32_t>(fast));
  const int32_t fast_frac =
      static_cast<int32_t>(((static_cast<uint32_t>(fast) << zf) & 0x7FFFFFFFu) >> 22);
  int16_t g = static_cast<int16_t>(1000 + ((zf << 9) - fast_frac) - ((z << 9) - (frac >> 3)) -
                                   state->vad.std_short_term);
  if (g < 0) {
    state->gate_state = 0;
  } else {
    g = static_cast<int16_t>((g + 7 * state->gate_state) >> 3);
    state->gate_state = g;
  }
  if (g > 0) {
    // The share kept of the gain above table[0] slides from 256/256 at g = 1, where adj is 78, to
    // 178/256 from 2500 on.
    const int32_t adj = g < 2500 ? (2500 - g) >> 5 : 0;
    for (int k = 1; k <= 10; ++k) {
      const int32_t d = gains[k] - table[0];
      if (d <= 8388608) {
        gains[k] = table[0] + static_cast<int32_t>((static_cast<int64_t>(d) * (178 + adj)) >> 8);
      } else {
        gains[k] = table[0] + (d >> 8) * (178 + adj);
      }
    }
  }

  // Limiter: each sub-block's gain lowered until its peak fits.
  for (int k = 0; k < 10; ++k) {
    int32_t gk = gains[k + 1];
    const int zs = gk >= 47453133 ? 17 - Clz(static_cast<uint32_t>(gk)) : 10;
    // The scaling makes the loop test squared gain times squared peak against about 2^30. Each
    // pass takes off about 0.1 dB; a peak of 20000 brings a gain of 4 down to about 1.6.
    const int64_t lim = zs < 12 ? int64_t{32767} << (22 - 2 * zs) : int64_t{32767} >> (2 * zs - 22);
    const int64_t e = (env[k] >> 12) + 1;
    auto square = [zs](int32_t v) {
      const int64_t a = static_cast<int64_t>(v >> zs) + 1;
      return a * a;
    };
    int64_t q = square(gk);
    while (gk > 0 && (q >> 13) * e + (((q & 0x1FFF) * e) >> 13) > lim) {
      gk = gk < 8388608 ? (gk * 253) / 256 : (gk >> 8) * 253;
      q = square(gk);
    }
    gains[k + 1] = gk;
  }
  // Reductions take effect one sub-block early.
  for (int k = 1; k < 10; ++k) {
    if (gains[k + 1] < gains[k]) gains[k] = gains[k + 1];
  }
  state->gain = gains[10];

  for (int k = 0; k < 10; ++k) {
    const int32_t delta = ShiftLeft(gains[k + 1] - gains[k], s);
    int32_t q = ShiftLeft(gains[k], 4);
    for (int i = 0; i < L; ++i) {
      const int at = k * L + i;
      // The limiter measured band 0 alone, so a strong upper band relies on the saturation in
      // ScaleSample.
      for (int b = 0; b < bands; ++b) out[b][at] = ScaleSample(out[b][at], q);
      q += delta;
    }
  }
  return 0;
}
