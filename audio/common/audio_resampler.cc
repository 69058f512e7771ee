/*
 * Converts one stream of 16-bit samples between rates of 8000 to 192000 Hz in integer arithmetic.
 * Init chooses a main stage from the ratio, adds a decimating stage before it or an upsampling
 * stage after it for rates above 48000 Hz, and derives Q16 step values; Process then runs the
 * stages batch by batch. The filter memories in the state carry over between batches and calls, so
 * a stream needs a state of its own and its blocks must come in order.
 */
#include "audio/common/audio_resampler.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// a times the signed low half of b, divided by 65536 and rounded down; the upper half of b is
// ignored. For example a = 196608 and b = 2 give 6.
inline int32_t Smulwb(int32_t a, int32_t b) {
  const int32_t b16 = static_cast<int16_t>(b & 0xFFFF);
  return (a >> 16) * b16 + static_cast<int32_t>((static_cast<int64_t>(a & 0xFFFF) * b16) >> 16);
}
inline int32_t Smlawb(int32_t c, int32_t a, int32_t b) { return c + Smulwb(a, b); }
inline int32_t RshiftRound(int32_t a, int s) { return ((a >> (s - 1)) + 1) >> 1; }
// Uses all of b, split into a signed low half and a high half rounded to make up for that sign:
// 98304 becomes 2 * 65536 - 32768.
inline int32_t Smulww(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int64_t>(Smulwb(a, b)) +
                              static_cast<int64_t>(a) * RshiftRound(b, 16));
}
inline int16_t Sat16(int32_t a) {
  return static_cast<int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
}

constexpr int kDownFirOrder = 12;
constexpr int kIirFirOrder = 6;
// Sizes the stack buffers of DownFir and IirFir, so batch_size must not exceed it; Init sees to
// that by bringing the main-stage input rate to 48000 Hz or less, at 10 ms a batch.
constexpr int kMaxBatch = 480;

// AR2 into Q8.
void Ar2(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* a, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t out32 = s[0] + (static_cast<int32_t>(in[k]) << 8);
    out_q8[k] = out32;
    // This shift with the 16 in Smulwb makes the coefficients Q14, so 16384 stands for 1.0.
    const int32_t t = out32 << 2;
    s[0] = Smlawb(s[1], t, a[0]);
    s[1] = Smulwb(t, a[1]);
  }
}

// Two second-order sections in a row: o1 is the output of the first, with memory s[0] and s[1],
// and feeds the second, with s[2] and s[3]. c[6] is the output gain, and 128 rounds the final
// shift by 8.
void Arma4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t in_q8 = static_cast<int32_t>(in[k]) << 8;
    const int32_t o1 = in_q8 + (s[0] << 2);
    const int32_t o2 = o1 + (s[2] << 2);
    s[0] = Smlawb(Smlawb(s[1], in_q8, c[0]), o1, c[2]);
    s[2] = Smlawb(Smlawb(s[3], o1, c[1]), o2, c[4]);
    s[1] = Smlawb(in_q8 >> 2, o1, c[3]);
    s[3] = Smlawb(o1 >> 2, o2, c[5]);
    out[k] = Sat16(Smlawb(128, o2, c[6]) >> 8);
  }
}

int16_t* FracInterpolate(int16_t* out, const int16_t* buf, int32_t max_index_q16,
                         int32_t step_q16) {
  for (int32_t index = 0; index < max_index_q16; index += step_q16) {
    const int16_t* b = buf + (index >> 16);
    // The high half of index is the position and the low half picks the filter phase. Each phase
    // stores three taps; the other three come reversed from the mirrored phase, so six samples
    // from b on are read.
    const int r = static_cast<int>(((index & 0xFFFF) * kResamplerFracPhases) >> 16);
    const int16_t* t = kResamplerFracFir[r];
    const int16_t* m = kResamplerFracFir[kResamplerFracPhases - 1 - r];
    const int32_t res = b[0] * t[0] + b[1] * t[1] + b[2] * t[2] + b[3] * m[2] + b[4] * m[1] +
                        b[5] * m[0];
    *out++ = Sat16(RshiftRound(res, 15));
  }
  return out;
}

int16_t* DownFirInterpolate(int16_t* out, const int32_t* buf, const int16_t* taps,
                            int32_t fractions, int32_t max_index_q16, int32_t step_q16) {
  for (int32_t index = 0; index < max_index_q16; index += step_q16) {
    const int32_t* b = buf + (index >> 16);
    int32_t res = 0;
    if (fractions == 1) {
      // With one phase the twelve taps are symmetric, so mirrored samples are added first and
      // share a multiplication.
      for (int j = 0; j < 6; ++j) res = Smlawb(res, b[j] + b[11 - j], taps[j]);
    } else {
      const int32_t i = static_cast<int32_t>((static_cast<int64_t>(index & 0xFFFF) * fractions) >> 16);
      const int16_t* t0 = taps + 6 * i;
      const int16_t* t1 = taps + 6 * (fractions - 1 - i);
      for (int j = 0; j < 6; ++j) {
        res = Smlawb(res, b[j], t0[j]);
        res = Smlawb(res, b[11 - j], t1[j]);
      }
    }
    *out++ = Sat16(RshiftRound(res, 6));
  }
  return out;
}

}  // namespace

// The first two values are the Ar2 coefficients, the rest are rows of six half-filter taps, one
// row per phase.
const int16_t kResamplerDown3_4[2 + 3 * 6] = {
    -18249, -12532, -97, 284, -495, 309, 10268, 20317, -94, 156,
    -48,    -720,   5984, 18278, -45, -4, 237, -847, 2540, 14662};
const int16_t kResamplerDown2_3[2 + 2 * 6] = {-11891, -12486, 20,  211,  -657, 688, 8423,
                                              15911,  -44,    197, -152, -653, 3855, 13015};
const int16_t kResamplerDown1_2[2 + 6] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
const int16_t kResamplerDown3_8[2 + 3 * 6] = {
    13270, -13738, -294, -123, 747, 2043, 3339, 3995, -151, -311,
    414,   1583,   2947, 3877, -33, -389, 143, 1141, 2503, 3653};
const int16_t kResamplerDown1_3[2 + 6] = {16643, -14000, -331, 19, 581, 1421, 2290, 2845};
// Chosen when out / in equals the named fraction, so 44100 to 8000 Hz takes this one.
const int16_t kResamplerArma80_441[7] = {13248, -23849, 24126, -9486, 26806, -14286, 1065};
const int16_t kResamplerArma120_441[7] = {19311, -15569, 19489, -6950, 21441, -13559, 2370};
const int16_t kResamplerArma160_441[7] = {23492, -6457, 14358, -4856, 14654, -13008, 4456};
const int16_t kResamplerArma240_441[7] = {28721, 11254, 3189, -2546, -1495, -12618, 11562};
const int16_t kResamplerArma320_441[7] = {31454, 24746, -9706, -3386, -17911, -13243, 24797};

void AudioResampler_Copy(AudioResamplerState*, int16_t* out, const int16_t* in, int32_t len) {
  if (len > 0 && out != in) std::memmove(out, in, static_cast<size_t>(len) * sizeof(int16_t));
}

void AudioResampler_Up2HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    // Even output.
    int32_t y = in32 - s[0];
    int32_t x = Smulwb(y, 4280);
    int32_t o1 = s[0] + x;
    s[0] = in32 + x;
    y = o1 - s[1];
    // The factor 33727 / 65536 does not fit a signed 16-bit value, so 33727 - 65536 = -31809 is
    // used and y is added back.
    x = y + Smulwb(y, -31809);
    int32_t o2 = s[1] + x;
    s[1] = o1 + x;
    // s[4] and s[5] are shared by both outputs: this half updates s[5], which the odd half reads
    // next, so the halves cannot be swapped.
    o2 = o2 + Smulwb(s[5], 13107) + Smulwb(s[4], -3604);
    o1 = o2 + Smulwb(s[4], 7864);
    s[5] = o2 - s[5];
    out[2 * k] = Sat16((256 + Smulwb(o1, 28508)) >> 9);
    // Odd output.
    y = in32 - s[2];
    x = Smulwb(y, 16295);
    o1 = s[2] + x;
    s[2] = in32 + x;
    y = o1 - s[3];
    x = y + Smulwb(y, -11521);
    o2 = s[3] + x;
    s[3] = o1 + x;
    o2 = o2 + Smulwb(s[4], 13107) + Smulwb(s[5], -3604);
    o1 = o2 + Smulwb(s[5], 7864);
    s[4] = o2 - s[4];
    out[2 * k + 1] = Sat16((256 + Smulwb(o1, 28508)) >> 9);
  }
}

void AudioResampler_Up2HQMain(AudioResamplerState* s, int16_t* out, const int16_t* in,
                              int32_t len) {
  AudioResampler_Up2HQ(s->iir_state, out, in, len);
}

void AudioResampler_Up2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    int32_t y = in32 - s[0];
    int32_t x = Smulwb(y, 8102);
    int32_t o = s[0] + x;
    s[0] = in32 + x;
    out[2 * k] = Sat16(RshiftRound(o, 10));
    y = in32 - s[1];
    x = y + Smulwb(y, -28753);
    o = s[1] + x;
    s[1] = in32 + x;
    out[2 * k + 1] = Sat16(RshiftRound(o, 10));
  }
}

void AudioResampler_Up4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    int32_t y = in32 - s[0];
    int32_t x = Smulwb(y, 8102);
    int32_t o = s[0] + x;
    s[0] = in32 + x;
    const int16_t a = Sat16(RshiftRound(o, 10));
    out[4 * k] = a;
    out[4 * k + 1] = a;
    y = in32 - s[1];
    x = y + Smulwb(y, -28753);
    o = s[1] + x;
    s[1] = in32 + x;
    const int16_t b = Sat16(RshiftRound(o, 10));
    out[4 * k + 2] = b;
    out[4 * k + 3] = b;
  }
}

namespace {

// Each input passes its own filter branch and the two are summed, so the final shift is 11: 10 for
// the Q10 scale and 1 for the average.
inline int16_t Down2Pair(int32_t* s, int32_t first, int32_t second) {
  int32_t y = first - s[0];
  int32_t x = y + Smulwb(y, -25727);
  int32_t out32 = s[0] + x;
  s[0] = first + x;
  y = second - s[1];
  x = Smulwb(y, 9872);
  out32 += s[1] + x;
  s[1] = second + x;
  return Sat16(RshiftRound(out32, 11));
}

}  // namespace

void AudioResampler_Down2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len / 2; ++k) {
    out[k] = Down2Pair(s, static_cast<int32_t>(in[2 * k]) << 10,
                       static_cast<int32_t>(in[2 * k + 1]) << 10);
  }
}

void AudioResampler_Down4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len / 4; ++k) {
    // The sum of two neighbours shifted by 9 is their average in Q10: 100 and 102 give 202 << 9 =
    // 101 << 10.
    out[k] = Down2Pair(s, (static_cast<int32_t>(in[4 * k]) + in[4 * k + 1]) << 9,
                       (static_cast<int32_t>(in[4 * k + 2]) + in[4 * k + 3]) << 9);
  }
}

void AudioResampler_DownFir(AudioResamplerState* s, int16_t* out, const int16_t* in,
                            int32_t len) {
  int32_t buf[kDownFirOrder + kMaxBatch];
  int16_t halved[kMaxBatch / 2];
  // The last twelve filtered values of the previous call go in front, so the filter can look back
  // across the block border.
  std::memcpy(buf, s->fir_history, kDownFirOrder * sizeof(int32_t));
  const int16_t* taps = s->coefs + 2;
  int32_t n = 0;
  while (true) {
    n = std::min(len, s->batch_size);
    if (s->input2x) {
      AudioResampler_Down2(s->down2_state, halved, in, n);
      n >>= 1;
      Ar2(s->iir_state, buf + kDownFirOrder, halved, s->coefs, n);
    } else {
      Ar2(s->iir_state, buf + kDownFirOrder, in, s->coefs, n);
    }
    out = DownFirInterpolate(out, buf, taps, s->fir_fractions, n << 16, s->inv_ratio_q16);
    in += n << s->input2x;
    len -= n << s->input2x;
    // With halving on, a single sample left over cannot form a pair, so the loop ends.
    if (len > s->input2x) {
      std::memmove(buf, buf + n, kDownFirOrder * sizeof(int32_t));
    } else {
      break;
    }
  }
  std::memcpy(s->fir_history, buf + n, kDownFirOrder * sizeof(int32_t));
}

void AudioResampler_IirFir(AudioResamplerState* s, int16_t* out, const int16_t* in,
                           int32_t len) {
  int16_t buf[kIirFirOrder + 2 * kMaxBatch];
  for (int i = 0; i < kIirFirOrder; ++i) buf[i] = static_cast<int16_t>(s->fir_history[i]);
  int32_t produced = 0;
  while (true) {
    const int32_t n = std::min(len, s->batch_size);
    if (s->input2x) {
      s->up2_stage(s->iir_state, buf + kIirFirOrder, in, n);
    } else {
      Arma4(s->iir_state, buf + kIirFirOrder, in, s->coefs, n);
    }
    out = FracInterpolate(out, buf, n << (16 + s->input2x), s->inv_ratio_q16);
    produced = n << s->input2x;
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + produced, kIirFirOrder * sizeof(int16_t));
    } else {
      break;
    }
  }
  for (int i = 0; i < kIirFirOrder; ++i) s->fir_history[i] = buf[produced + i];
}

int AudioResampler_Init(AudioResamplerState* s, int32_t in, int32_t out) {
  if (s == nullptr) return -1;
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  if (in < 8000 || in > 192000 || out < 8000 || out > 192000) return -1;
  if (in > 96000) {
    s->pre_halvings = 2;
    s->pre_stage = &AudioResampler_Down4;
  } else if (in > 48000) {
    s->pre_halvings = 1;
    s->pre_stage = &AudioResampler_Down2;
  }
  if (out > 96000) {
    s->post_doublings = 2;
    s->post_stage = &AudioResampler_Up4;
  } else if (out > 48000) {
    s->post_doublings = 1;
    s->post_stage = &AudioResampler_Up2;
  }
  if (s->pre_halvings + s->post_doublings > 0) {
    // The shift is split into 13 and 3 because 192000 << 16 would overflow 32 bits. The loop makes
    // good the truncation: 96000 to 44100 Hz starts at 30104 and ends at 30106, so that 960
    // samples give exactly 441.
    s->ratio_q16 = ((out << 13) / in) << 3;
    while (Smulww(s->ratio_q16, in) < out) s->ratio_q16++;
    s->batch_size_pre_post = in / 100;
    in >>= s->pre_halvings;
    out >>= s->post_doublings;
  }
  s->batch_size = in / 100;
  if (s->batch_size * 100 != in) {
    const int32_t m = in / std::gcd(in, out);
    // Rounds the batch to a multiple of m, the smallest input count that gives whole output
    // samples, as the read position restarts at 0 in each batch. For 11025 to 16000 Hz m is 441,
    // and 441 samples give 640. For m above 480 the full kMaxBatch is used.
    s->batch_size = 480 / m == 0 ? kMaxBatch : m * (480 / m);
  }
  int32_t up2 = 0;
  int32_t down2 = 0;
  if (out > in) {
    if (out == 2 * in) {
      s->main_stage = &AudioResampler_Up2HQMain;
    } else {
      s->main_stage = &AudioResampler_IirFir;
      up2 = 1;
    }
  } else if (out == in) {
    s->main_stage = &AudioResampler_Copy;
  } else {
    s->main_stage = &AudioResampler_DownFir;
    if (4 * out == 3 * in) {
      s->fir_fractions = 3;
      s->coefs = kResamplerDown3_4;
    } else if (3 * out == 2 * in) {
      s->fir_fractions = 2;
      s->coefs = kResamplerDown2_3;
    } else if (2 * out == in) {
      s->fir_fractions = 1;
      s->coefs = kResamplerDown1_2;
    } else if (8 * out == 3 * in) {
      s->fir_fractions = 3;
      s->coefs = kResamplerDown3_8;
    } else if (3 * out == in) {
      s->fir_fractions = 1;
      s->coefs = kResamplerDown1_3;
    } else if (4 * out == in) {
      s->fir_fractions = 1;
      s->coefs = kResamplerDown1_2;
      // Halved first, then the 1:2 filter does the rest: 32000 to 16000 to 8000 Hz.
      down2 = 1;
    } else if (6 * out == in) {
      s->fir_fractions = 1;
      s->coefs = kResamplerDown1_3;
      down2 = 1;
    } else {
      s->main_stage = &AudioResampler_IirFir;
      const int64_t o441 = 441LL * out;
      if (o441 == 80LL * in) {
        s->coefs = kResamplerArma80_441;
      } else if (o441 == 120LL * in) {
        s->coefs = kResamplerArma120_441;
      } else if (o441 == 160LL * in) {
        s->coefs = kResamplerArma160_441;
      } else if (o441 == 240LL * in) {
        s->coefs = kResamplerArma240_441;
      } else if (o441 == 320LL * in) {
        s->coefs = kResamplerArma320_441;
      } else {
        up2 = 1;
      }
    }
  }
  if (up2) s->up2_stage = in <= 24000 ? &AudioResampler_Up2HQ : &AudioResampler_Up2;
  // One flag for both directions: DownFir reads it as halving, IirFir as doubling.
  s->input2x = up2 | down2;
  // Input step per output sample, rounded up so that a batch does not yield an extra sample. For
  // 16000 to 48000 Hz it goes from 43688 to 43691; 480 steps then pass the 320 doubled samples of
  // a batch, where 43688 would leave room for a 481st.
  s->inv_ratio_q16 = ((in << (14 + up2 - down2)) / out) << 2;
  while (Smulww(s->inv_ratio_q16, out << down2) < (in << up2)) s->inv_ratio_q16++;
  s->check = kAudioResamplerReady;
  return 0;
}

int AudioResampler_Process(AudioResamplerState* s, int16_t* out, const int16_t* in,
                           int32_t in_len) {
  if (s == nullptr || s->check != kAudioResamplerReady) return -1;
  if (in_len <= 0) return 0;
  if (in == out) {
    // The stages write output before all input is read, so in-place calls work from a copy, whose
    // size limits the block.
    if (in_len > kAudioResamplerInPlaceMax) return -1;
    std::memcpy(s->in_copy, in, static_cast<size_t>(in_len) * sizeof(int16_t));
    in = s->in_copy;
  }
  if (s->pre_halvings + s->post_doublings == 0) {
    s->main_stage(s, out, in, in_len);
    return 0;
  }
  int16_t main_out[kAudioResamplerInPlaceMax + 16];
  while (in_len > 0) {
    const int32_t m = std::min(in_len, s->batch_size_pre_post);
    const int32_t n_out = Smulwb(s->ratio_q16, m);
    const int16_t* main_in = in;
    int32_t main_len = m;
    if (s->pre_stage != nullptr) {
      s->pre_stage(s->pre_state, s->scratch, in, m);
      main_in = s->scratch;
      main_len = m >> s->pre_halvings;
    }
    if (s->post_stage != nullptr) {
      // The post stage reads a computed count, so whatever the main stage does not fill must be
      // silence and not stack contents.
      std::memset(main_out, 0, sizeof(main_out));
      s->main_stage(s, main_out, main_in, main_len);
      s->post_stage(s->post_state, out, main_out, n_out >> s->post_doublings);
    } else {
      s->main_stage(s, out, main_in, main_len);
    }
    in += m;
    out += n_out;
    in_len -= m;
  }
  return 0;
}
