// Fixed-stride transforms that no dispatch selects: one 8x8 and four 4x4
// forward transforms of an 8x8 area, their 16x16 compositions, and the four
// 4x4 inverse transforms with add, against scalar transforms written here,
// with inputs, outputs and samples ending at a no-access page.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

// Runs forward and inverse fixed-stride kernels against scalar transforms built from 1-D passes
// that work in 16 bits. A shape value picks the scalar form, and the 16x16 shapes call an 8x8 form
// once per quadrant. FixedDctBuffers holds the samples and output of the forward comparisons; it
// is filled before each kernel call, because filling also renews the poison that the guard check
// reads. Beyond the random comparison, worked cases pin layout and rounding, and the dispatch
// dumps are searched for the names.
int16_t FixedDctWrap(int32_t v) { return static_cast<int16_t>(v); }

// 8-point forward transform, 16-bit arithmetic.
void FixedDctForward8(const int16_t* x, int16_t* y) {
  auto W = FixedDctWrap;
  // A constant input of 255 gives 2040 after one pass and 16320 after two, so 16 bits hold it.
  const int16_t s07 = W(x[0] + x[7]), s16 = W(x[1] + x[6]), s25 = W(x[2] + x[5]), s34 = W(x[3] + x[4]);
  const int16_t d07 = W(x[0] - x[7]), d16 = W(x[1] - x[6]), d25 = W(x[2] - x[5]), d34 = W(x[3] - x[4]);
  const int16_t a0 = W(s07 + s34), a1 = W(s16 + s25), a2 = W(s07 - s34), a3 = W(s16 - s25);
  // The >> 1 and >> 2 terms round down, so negating the input doesn't negate the output: 1 at
  // sample 0 alone gives 1 1 1 1 1 1 0 0, while -1 gives -1 -2 -1 -2 -1 0 -1 -1.
  const int16_t a4 = W(d16 + d25 + d07 + (d07 >> 1));
  const int16_t a5 = W(d07 - d34 - d25 - (d25 >> 1));
  const int16_t a6 = W(d07 + d34 - d16 - (d16 >> 1));
  const int16_t a7 = W(d16 - d25 + d34 + (d34 >> 1));
  y[0] = W(a0 + a1);
  y[4] = W(a0 - a1);
  y[2] = W(a2 + (a3 >> 1));
  y[6] = W((a2 >> 1) - a3);
  y[1] = W(a4 + (a7 >> 2));
  y[7] = W((a4 >> 2) - a7);
  y[3] = W(a5 + (a6 >> 2));
  y[5] = W(a6 - (a5 >> 2));
}

// One 8x8 area (source stride 16, prediction stride 32): vertical pass,
// then horizontal; coefficient (h, v) at 8h + v.
void FixedDctScalar8x8(int16_t* out, const uint8_t* src, const uint8_t* pred) {
  int16_t t[8][8], x[8], y[8];
  for (int c = 0; c < 8; ++c) {
    // Columns before rows is part of the contract, since the rounding of the shifts makes the two
    // orders differ.
    for (int r = 0; r < 8; ++r) x[r] = static_cast<int16_t>(src[16 * r + c] - pred[32 * r + c]);
    FixedDctForward8(x, y);
    for (int v = 0; v < 8; ++v) t[v][c] = y[v];
  }
  for (int v = 0; v < 8; ++v) {
    FixedDctForward8(t[v], y);
    // The slow index is h, so coefficient h = 1, v = 5 is element 13.
    for (int h = 0; h < 8; ++h) out[8 * h + v] = y[h];
  }
}

void FixedDctForward4(const int16_t* x, int16_t* y) {
  const int s03 = x[0] + x[3], s12 = x[1] + x[2], d03 = x[0] - x[3], d12 = x[1] - x[2];
  y[0] = FixedDctWrap(s03 + s12);
  y[1] = FixedDctWrap(2 * d03 + d12);
  y[2] = FixedDctWrap(s03 - s12);
  y[3] = FixedDctWrap(d03 - 2 * d12);
}

// Four 4x4 blocks of an 8x8 area, each at 4h + v.
void FixedDctScalarFour4x4(int16_t* out, const uint8_t* src, const uint8_t* pred) {
  for (int b = 0; b < 4; ++b) {
    const int bx = 4 * (b & 1), by = 4 * (b >> 1);
    int16_t t[4][4], x[4], y[4];
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r)
        x[r] = static_cast<int16_t>(src[16 * (by + r) + bx + c] - pred[32 * (by + r) + bx + c]);
      FixedDctForward4(x, y);
      for (int v = 0; v < 4; ++v) t[v][c] = y[v];
    }
    for (int v = 0; v < 4; ++v) {
      FixedDctForward4(t[v], y);
      for (int h = 0; h < 4; ++h) out[16 * b + 4 * h + v] = y[h];
    }
  }
}

// Quadrants of a 16x16 area, 64 values apart.
template <void (*kArea)(int16_t*, const uint8_t*, const uint8_t*)>
void FixedDctScalarQuad(int16_t* out, const uint8_t* src, const uint8_t* pred) {
  // Quadrant 3 starts at x = 8, y = 8: source offset 136, prediction offset 264, output offset
  // 192.
  for (int q = 0; q < 4; ++q) {
    const int x = 8 * (q & 1), y = 8 * (q >> 1);
    kArea(out + 64 * q, src + 16 * y + x, pred + 32 * y + x);
  }
}

// 4-point inverse transform, every step wrapped to 16 bits.
void FixedDctInverse4(const int16_t* s, int16_t* o) {
  auto W = FixedDctWrap;
  // Additions may wrap at any point with the same result modulo 65536; what counts is that values
  // are back in 16 bits before the halving shifts here and before the final >> 6.
  const int16_t e0 = W(s[0] + s[2]), e1 = W(s[0] - s[2]);
  const int16_t e2 = W((s[1] >> 1) - s[3]), e3 = W(s[1] + (s[3] >> 1));
  o[0] = W(e0 + e3);
  o[1] = W(e1 + e2);
  o[2] = W(e1 - e2);
  o[3] = W(e0 - e3);
}

// Four 4x4 inverse transforms added to an 8x8 area of stride 32.
void FixedDctScalarIDctFour4x4Add(uint8_t* rec, const int16_t* coef) {
  for (int b = 0; b < 4; ++b) {
    const int bx = 4 * (b & 1), by = 4 * (b >> 1);
    const int16_t* c = coef + 16 * b;
    int16_t f[4][4], s[4], o[4];
    for (int v = 0; v < 4; ++v) {
      // Gathers horizontal frequencies 0 to 3 at a step of 4, so rows are transformed before
      // columns, the reverse of the forward side.
      for (int h = 0; h < 4; ++h) s[h] = c[4 * h + v];
      FixedDctInverse4(s, o);
      for (int x = 0; x < 4; ++x) f[v][x] = o[x];
    }
    // Adding 32 to the v = 0 row puts it into e0 and e1 of the next pass, so each output gets it
    // once ahead of the >> 6.
    for (int x = 0; x < 4; ++x) f[0][x] = FixedDctWrap(f[0][x] + 32);
    for (int x = 0; x < 4; ++x) {
      for (int v = 0; v < 4; ++v) s[v] = f[v][x];
      FixedDctInverse4(s, o);
      for (int y = 0; y < 4; ++y) {
        uint8_t& p = rec[32 * (by + y) + bx + x];
        const int sum = p + (o[y] >> 6);
        p = static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
      }
    }
  }
}

// Output layouts: k8x8 holds the 64 coefficients of one transform, kFour4x4 four runs of 16; the
// quad shapes repeat those for four quadrants, 256 coefficients.
enum class FixedDctShape { k8x8, kFour4x4, kQuad8x8, kQuadFour4x4 };

// One forward kernel under test; shape chooses both the scalar form and the buffer size.
struct FixedDctKernel {
  const char* name;
  void (*fn)(int16_t*, const uint8_t*, const uint8_t*);
  FixedDctShape shape;
  const char* level;
};
const FixedDctKernel kFixedDctKernels[] = {
    {"VaroDct8x8_sse2", VaroDct8x8_sse2, FixedDctShape::k8x8, "sse2"},
    {"VaroDct8x8_ssse3", VaroDct8x8_ssse3, FixedDctShape::k8x8, "ssse3"},
    {"VaroDct8x8_avx", VaroDct8x8_avx, FixedDctShape::k8x8, "avx"},
    {"VaroDctFour4x4_sse2", VaroDctFour4x4_sse2, FixedDctShape::kFour4x4, "sse2"},
    {"VaroDctFour4x4_ssse3", VaroDctFour4x4_ssse3, FixedDctShape::kFour4x4, "ssse3"},
    {"VaroDctFour4x4_avx", VaroDctFour4x4_avx, FixedDctShape::kFour4x4, "avx"},
    {"ForwardDctQuad8x8_sse2", ForwardDctQuad8x8_sse2, FixedDctShape::kQuad8x8, "sse2"},
    {"ForwardDctQuad8x8_ssse3", ForwardDctQuad8x8_ssse3, FixedDctShape::kQuad8x8, "ssse3"},
    {"ForwardDctQuad8x8_avx", ForwardDctQuad8x8_avx, FixedDctShape::kQuad8x8, "avx"},
    {"VaroDctFour8x8_avx2", VaroDctFour8x8_avx2, FixedDctShape::kQuad8x8, "avx2"},
    {"ForwardDctQuadFour4x4_sse2", ForwardDctQuadFour4x4_sse2, FixedDctShape::kQuadFour4x4, "sse2"},
    {"ForwardDctQuadFour4x4_ssse3", ForwardDctQuadFour4x4_ssse3, FixedDctShape::kQuadFour4x4, "ssse3"},
    {"ForwardDctQuadFour4x4_avx", ForwardDctQuadFour4x4_avx, FixedDctShape::kQuadFour4x4, "avx"},
};

bool FixedDctRuns(const char* level) { return h264test::HostCanRun(h264test::LevelFlags(level)); }

bool FixedDctIs16x16(FixedDctShape s) { return s == FixedDctShape::kQuad8x8 || s == FixedDctShape::kQuadFour4x4; }

void FixedDctScalar(FixedDctShape s, int16_t* out, const uint8_t* src, const uint8_t* pred) {
  switch (s) {
    case FixedDctShape::k8x8: return FixedDctScalar8x8(out, src, pred);
    case FixedDctShape::kFour4x4: return FixedDctScalarFour4x4(out, src, pred);
    case FixedDctShape::kQuad8x8: return FixedDctScalarQuad<FixedDctScalar8x8>(out, src, pred);
    case FixedDctShape::kQuadFour4x4: return FixedDctScalarQuad<FixedDctScalarFour4x4>(out, src, pred);
  }
}

// Source, prediction and coefficients each end at a no-access page: the
// last source row's 8 (or 16) bytes, the last prediction row's, the last
// coefficient. Bytes before the coefficients keep their poison.
class FixedDctBuffers {
 public:
  // Narrow buffers take 120 source, 232 prediction and 128 coefficient bytes, wide ones 256, 496
  // and 512; the output has 64 more in front for the guard. The sizes use w_, rows_ and coefs_, so
  // those must stay declared before the PageEnd members.
  explicit FixedDctBuffers(bool wide)
      : w_(wide ? 16 : 8), rows_(wide ? 16 : 8), coefs_(wide ? 256 : 64),
        srcMem_(16 * (rows_ - 1) + w_), predMem_(32 * (rows_ - 1) + w_), outMem_(2 * coefs_ + 64) {
    src = srcMem_.End(16 * (rows_ - 1) + w_);
    pred = predMem_.End(32 * (rows_ - 1) + w_);
    out = reinterpret_cast<int16_t*>(outMem_.End(2 * coefs_));
  }
  // Fills the readable samples from gen(x, y) for source and prediction.
  template <typename S, typename P>
  void Fill(S s, P p) {
    // Writes only the samples of the area; bytes between rows keep what they held. s is called
    // before p at each sample, so a shared generator is drawn from in a fixed order.
    for (int y = 0; y < rows_; ++y)
      for (int x = 0; x < w_; ++x) {
        src[16 * y + x] = s(x, y);
        pred[32 * y + x] = p(x, y);
      }
    // Poisons the coefficients too, so one that a kernel skips can't match through the last run's
    // value.
    std::memset(reinterpret_cast<uint8_t*>(out) - 64, 0xA5, 64 + 2 * coefs_);
  }
  // True while the 64 bytes in front of the coefficients still hold the poison; overruns at the
  // other end hit the no-access page instead.
  bool GuardIntact() const {
    const uint8_t* g = reinterpret_cast<const uint8_t*>(out) - 64;
    for (int i = 0; i < 64; ++i)
      if (g[i] != 0xA5) return false;
    return true;
  }
  int coefs() const { return coefs_; }

  // These point into the PageEnd buffers below and are valid only as long as the object lives.
  uint8_t* src;
  uint8_t* pred;
  int16_t* out;

 private:
  int w_, rows_, coefs_;
  h264test::PageEnd srcMem_, predMem_, outMem_;
};

TEST(FixedDctUnselectedTest, EachFormEqualsTheScalarTransform) {
  std::mt19937 rng(2121);
  for (const auto& k : kFixedDctKernels) {
    if (!FixedDctRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    FixedDctBuffers b(FixedDctIs16x16(k.shape));
    std::vector<int16_t> want(b.coefs());
    for (int trial = 0; trial < 400; ++trial) {
      const int mode = trial % 6;
      // The position spans 16x16 for both sizes, so with an 8x8 area it often falls outside and
      // the residual is all zero.
      const int px = static_cast<int>(rng() % 16), py = static_cast<int>(rng() % 16);
      b.Fill(
          [&](int x, int y) -> uint8_t {
            switch (mode) {
              case 0: return 255;                                   // +255 everywhere
              case 1: return 0;                                     // -255 everywhere
              case 2: return x == px && y == py ? 101 : 100;        // one +1
              case 3: return x == px && y == py ? 99 : 100;         // one -1
              case 4: return static_cast<uint8_t>(rng() % 2 * 255);  // extremes
              default: return static_cast<uint8_t>(rng());
            }
          },
          [&](int, int) -> uint8_t { return mode == 0 ? 0 : mode == 1 ? 255 : mode <= 3 ? 100 : static_cast<uint8_t>(rng()); });
      FixedDctScalar(k.shape, want.data(), b.src, b.pred);
      k.fn(b.out, b.src, b.pred);
      ASSERT_EQ(std::vector<int16_t>(b.out, b.out + b.coefs()), want) << "trial " << trial;
      ASSERT_TRUE(b.GuardIntact());
    }
  }
}

// -1 at the top-left sample of an 8x8 area: not the transpose, not the
// negation of the +1 case.
const int16_t kFixedDctMinusOne[8][8] = {  // [v][h]
    {-1, -2, -1, -2, -1, 0, -1, -1}, {-2, -3, -2, -3, -2, -1, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1},
    {-2, -3, -2, -3, -2, -1, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1}, {0, 0, 0, 0, 0, 0, 0, 0},
    {-1, -2, -1, -2, -1, 0, -1, -1},  {-1, -2, -1, -2, -1, 0, -1, -1}};

TEST(FixedDctUnselectedTest, ListedCoefficientCases) {
  for (const auto& k : kFixedDctKernels) {
    if (!FixedDctRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    const bool wide = FixedDctIs16x16(k.shape);
    const bool four = k.shape == FixedDctShape::kFour4x4 || k.shape == FixedDctShape::kQuadFour4x4;
    FixedDctBuffers b(wide);
    // Equal blocks: all zero. Constant residual c: 64c (16c per 4x4 block) at
    // each block's element 0; +-255 give +-16320 without wrapping.
    for (int c : {0, 3, -7, 255, -255}) {
      // Samples are unsigned, so a negative c goes into the prediction: -7 is source 0 against
      // prediction 7.
      b.Fill([&](int, int) { return static_cast<uint8_t>(c >= 0 ? c : 0); },
             [&](int, int) { return static_cast<uint8_t>(c >= 0 ? 0 : -c); });
      k.fn(b.out, b.src, b.pred);
      const int per = four ? 16 : 64;
      // For c = 255 an 8x8 block gives 64 * 255 = 16320 and a 4x4 block 16 * 255 = 4080.
      for (int i = 0; i < b.coefs(); ++i) ASSERT_EQ(b.out[i], i % per == 0 ? per * c : 0) << c << " " << i;
    }
    // -1 at the top-left sample of the last 8x8 area (row 8, column 8 of a
    // 16x16 area): the table in its block, zero elsewhere.
    const int o = wide ? 8 : 0;
    b.Fill([&](int x, int y) -> uint8_t { return x == o && y == o ? 9 : 10; }, [](int, int) -> uint8_t { return 10; });
    k.fn(b.out, b.src, b.pred);
    if (!four) {
      const int base = wide ? 192 : 0;
      for (int i = 0; i < b.coefs(); ++i) {
        // The output runs through v fastest, so the remainder is v and the quotient h, in the
        // table's [v][h] order.
        const int want = i < base ? 0 : kFixedDctMinusOne[(i - base) % 8][(i - base) / 8];
        ASSERT_EQ(b.out[i], want) << i;
      }
      // Elements 13 and 41 are (h, v) = (1, 5) and (5, 1). They hold 0 and -1, so a transposed
      // output or swapped passes would trade them.
      EXPECT_EQ(b.out[base + 13], 0);
      EXPECT_EQ(b.out[base + 41], -1);
    }
    // Four 4x4 shape: +1 at row 4, column 0 fills only block 2 (of the first
    // quadrant).
    if (four) {
      // A 1 at a block's first sample becomes 1 2 1 1 in each pass, and the product of the two
      // gives this table; with no shifts involved, -1 gives its exact negative.
      const int16_t kBlock2[16] = {1, 2, 1, 1, 2, 4, 2, 2, 1, 2, 1, 1, 1, 2, 1, 1};
      for (int sign : {1, -1}) {
        b.Fill([&](int x, int y) { return static_cast<uint8_t>(x == 0 && y == 4 ? 50 + sign : 50); },
               [](int, int) -> uint8_t { return 50; });
        k.fn(b.out, b.src, b.pred);
        for (int i = 0; i < b.coefs(); ++i) ASSERT_EQ(b.out[i], i >= 32 && i < 48 ? sign * kBlock2[i - 32] : 0) << i;
      }
    }
  }
}

// The continuation entries read the prediction around a pointer already
// advanced by 128 bytes; the SSE2 ones give the same coefficients whatever
// the filler holds.
TEST(FixedDctUnselectedTest, ContinuationEntries) {
  // The fourth argument is a register value the caller provides; eightByEight picks the scalar
  // form.
  struct Cont {
    const char* name;
    void (*fn)(int16_t*, const uint8_t*, const uint8_t*, __m128i);
    bool eightByEight;
    const char* level;
  };
  const Cont kConts[] = {
      {"VaroDct8x8Cont_sse2", VaroDct8x8Cont_sse2, true, "sse2"},
      {"VaroDct8x8Cont_ssse3", VaroDct8x8Cont_ssse3, true, "ssse3"},
      {"VaroDct8x8Cont_avx", VaroDct8x8Cont_avx, true, "avx"},
      {"VaroDctFour4x4Cont_sse2", VaroDctFour4x4Cont_sse2, false, "sse2"},
      {"VaroDctFour4x4Cont_ssse3", VaroDctFour4x4Cont_ssse3, false, "ssse3"},
      {"VaroDctFour4x4Cont_avx", VaroDctFour4x4Cont_avx, false, "avx"},
  };
  std::mt19937 rng(2122);
  FixedDctBuffers b(false);
  int16_t want[64];
  for (const auto& c : kConts) {
    if (!FixedDctRuns(c.level)) continue;
    SCOPED_TRACE(c.name);
    const bool sse2 = std::string(c.level) == "sse2";
    for (int trial = 0; trial < 100; ++trial) {
      b.Fill([&](int, int) { return static_cast<uint8_t>(rng()); }, [&](int, int) { return static_cast<uint8_t>(rng()); });
      (c.eightByEight ? FixedDctScalar8x8 : FixedDctScalarFour4x4)(want, b.src, b.pred);
      // SSE2 entries get random bits here; the others are given 16-bit words of 0xFF01 in each
      // lane, the only value tried with them.
      const __m128i k = sse2 ? _mm_set_epi32(static_cast<int>(rng()), static_cast<int>(rng()),
                                             static_cast<int>(rng()), static_cast<int>(rng()))
                             : _mm_set1_epi16(static_cast<int16_t>(0xFF01));
      // 128 bytes is four rows of 32: the entry gets the address of row 4 and reaches rows 0 to 3
      // at negative offsets.
      c.fn(b.out, b.src, b.pred + 128, k);
      ASSERT_EQ(std::vector<int16_t>(b.out, b.out + 64), std::vector<int16_t>(want, want + 64)) << trial;
    }
  }
}

// One inverse kernel under test; wide means a 16x16 area with 256 coefficients, otherwise 8x8 with
// 64.
struct FixedIDctKernel {
  const char* name;
  void (*fn)(uint8_t*, const int16_t*);
  bool wide;
  const char* level;
};
const FixedIDctKernel kFixedIDctKernels[] = {
    {"VaroIDctFour4x4Add_sse2", VaroIDctFour4x4Add_sse2, false, "sse2"},
    {"VaroIDctFour4x4Add_avx", VaroIDctFour4x4Add_avx, false, "avx"},
    {"InverseDctAddQuadFour4x4_sse2", InverseDctAddQuadFour4x4_sse2, true, "sse2"},
    {"InverseDctAddQuadFour4x4_avx", InverseDctAddQuadFour4x4_avx, true, "avx"},
};

// Samples in rows of 32 bytes whose last row's 8 (16) bytes end at the page;
// bytes past the area in each row keep their values.
struct FixedIDctCase {
  std::vector<uint8_t> before;
  std::vector<int16_t> coef;
};

void FixedIDctScalar(bool wide, uint8_t* rec, const int16_t* coef) {
  if (!wide) return FixedDctScalarIDctFour4x4Add(rec, coef);
  // 256 bytes is eight rows of 32, so quadrant 2 starts at sample 256 with coefficient 128.
  for (int q = 0; q < 4; ++q) FixedDctScalarIDctFour4x4Add(rec + 256 * (q >> 1) + 8 * (q & 1), coef + 64 * q);
}

TEST(FixedDctUnselectedTest, InverseFour4x4EqualsTheScalarTransform) {
  std::mt19937 rng(2123);
  for (const auto& k : kFixedIDctKernels) {
    if (!FixedDctRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    const int rows = k.wide ? 16 : 8, w = k.wide ? 16 : 8, n = k.wide ? 256 : 64;
    // The final row stops after w samples: 232 bytes for 8x8 and 496 for 16x16. Gaps between rows
    // are inside this range and are compared as well.
    const size_t bytes = static_cast<size_t>(32 * (rows - 1) + w);
    h264test::PageEnd mem(bytes + 32);
    uint8_t* rec = mem.End(bytes);
    std::vector<uint8_t> want(bytes);
    alignas(16) int16_t coef[256], copy[256];
    for (int trial = 0; trial < 600; ++trial) {
      const int mode = trial % 4;
      // Mode 1 sets samples to 0 or 255 and leaves about one coefficient in eight nonzero, so
      // small changes meet both clipping ends.
      for (size_t i = 0; i < bytes; ++i) rec[i] = static_cast<uint8_t>(mode == 1 ? 255 * (rng() % 2) : rng());
      for (int i = 0; i < n; ++i) {
        switch (mode) {
          case 0: coef[i] = static_cast<int16_t>(static_cast<int>(rng() % 4097) - 2048); break;  // conforming
          case 1: coef[i] = static_cast<int16_t>(rng() % 8 ? 0 : static_cast<int>(rng() % 2001) - 1000); break;
          default: coef[i] = static_cast<int16_t>(rng()); break;  // any 16-bit value: wraps as the scalar does
        }
      }
      std::memcpy(copy, coef, sizeof(coef));
      std::memcpy(want.data(), rec, bytes);
      FixedIDctScalar(k.wide, want.data(), coef);
      k.fn(rec, coef);
      ASSERT_EQ(std::vector<uint8_t>(rec, rec + bytes), want) << trial;
      ASSERT_EQ(std::memcmp(copy, coef, sizeof(coef)), 0) << "coefficients changed";
    }
  }
}

// Listed cases on one 8x8 area of 128 (and saturating sums).
TEST(FixedDctUnselectedTest, InverseFour4x4ListedCases) {
  for (const auto& k : kFixedIDctKernels) {
    if (k.wide || !FixedDctRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    // Eight full rows of 32, so the 24 bytes right of the area can be checked as well.
    alignas(16) uint8_t rec[32 * 8];
    alignas(16) int16_t coef[64];
    // Sets one coefficient over an area of equal samples, then runs the kernel; each call starts
    // afresh.
    auto run = [&](int index, int16_t value, uint8_t base) {
      std::memset(rec, base, sizeof(rec));
      std::memset(coef, 0, sizeof(coef));
      coef[index] = value;
      k.fn(rec, coef);
    };
    // Element 1 (vertical frequency 1 of the top-left block): rows change.
    run(1, 640, 128);
    // Frequency 1 with 640 gives 640, 320, -320, -640; with 32 added and >> 6 that is 10, 5, -5,
    // -10.
    const int kRows[4] = {10, 5, -5, -10};
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 32; ++x)
        ASSERT_EQ(rec[32 * y + x], x < 4 && y < 4 ? 128 + kRows[y] : 128) << x << "," << y;
    // Element 8 (horizontal frequency 2): columns change.
    run(8, 640, 128);
    // Frequency 2 enters e0 and e1 with opposite signs: 640, -640, -640, 640. With the 32 added,
    // -608 >> 6 rounds down to -10.
    const int kCols[4] = {10, -10, -10, 10};
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(rec[32 * y + x], x < 4 && y < 4 ? 128 + kCols[x] : 128);
    // DC of each block: 32 -> +1, 31 -> 0, -32 -> 0, -33 -> -1, 640 -> +10.
    for (auto [dc, delta] : {std::pair{32, 1}, {31, 0}, {-32, 0}, {-33, -1}, {640, 10}}) {
      // Element 48 is the DC of block 3, at columns and rows 4 to 7.
      run(48, static_cast<int16_t>(dc), 100);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(rec[32 * y + x], x >= 4 && y >= 4 ? 100 + delta : 100) << dc;
    }
    // Saturation both ways; a DC of 32767 wraps to a residual of -512.
    run(16, 4000, 250);
    // Element 16 is the DC of block 1, which covers column 5. (4000 + 32) >> 6 = 63, and 250 + 63
    // = 313 clips to 255.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(rec[32 * y + 5], 255);
    run(16, -4000, 5);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(rec[32 * y + 5], 0);
    run(0, 32767, 255);
    // 32767 + 32 wraps to -32737, which the shift turns into -512, so even 255 ends at 0.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(rec[32 * y + x], 0);
  }
}

TEST(FixedDctUnselectedTest, SseAndAvxMembersAgree) {
  if (!FixedDctRuns("avx")) GTEST_SKIP() << "no AVX";
  std::mt19937 rng(2124);
  alignas(16) uint8_t a[32 * 16], b[32 * 16], src[16 * 16];
  alignas(16) int16_t coef[256], ca[256], cb[256];
  for (int trial = 0; trial < 500; ++trial) {
    for (auto& v : a) v = static_cast<uint8_t>(rng());
    std::memcpy(b, a, sizeof(a));
    // Coefficients take any 16-bit value, so the two instruction sets must also wrap alike.
    for (auto& v : coef) v = static_cast<int16_t>(rng());
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    InverseDctAddQuadFour4x4_sse2(a, coef);
    InverseDctAddQuadFour4x4_avx(b, coef);
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    // a now holds the reconstructed samples and serves as the prediction for both forward kernels.
    ForwardDctQuadFour4x4_sse2(ca, src, a);
    ForwardDctQuadFour4x4_avx(cb, src, a);
    ASSERT_EQ(std::memcmp(ca, cb, sizeof(ca)), 0);
    ForwardDctQuad8x8_sse2(ca, src, a);
    ForwardDctQuad8x8_avx(cb, src, a);
    ASSERT_EQ(std::memcmp(ca, cb, sizeof(ca)), 0);
  }
}

// The dispatch dump of a feature word (hexadecimal).
TEST(FixedDctUnselectedTest, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    ASSERT_GT(dump.size(), 100u) << std::hex << word;
    for (const auto& k : kFixedDctKernels) {
      // These two names are exempt from the search; the test makes no claim about whether a slot
      // holds them.
      if (std::string(k.name) == "ForwardDctQuad8x8_sse2" || std::string(k.name) == "VaroDctFour8x8_avx2") continue;
      // The newline ends the match: without it an _avx name would also be found inside an _avx2 or
      // _avx512 one.
      EXPECT_EQ(dump.find(std::string(k.name) + "\n"), std::string::npos) << k.name << " " << std::hex << word;
    }
    for (const auto& k : kFixedIDctKernels) EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
