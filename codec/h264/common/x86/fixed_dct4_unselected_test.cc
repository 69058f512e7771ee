// Fixed-stride 4x4 kernels that no dispatch selects: difference transforms,
// inverse transforms with add and DC-only reconstruction, against scalar
// forms written here, with every buffer ending at a no-access page.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

// Compares each kernel with a plain scalar form on the same input. Where a table lists kernels, it
// pairs each with its area size and the CPU level it needs; the test skips levels the host can't
// run, fills the buffers, takes the scalar answer first and then runs the kernel. Scalar results
// wrap to 16 bits, except in the 4x4 DC Hadamard, which saturates. A last test searches the
// dispatch dumps for the kernel names.
int16_t Dct4UnselWrap(int v) { return static_cast<int16_t>(v); }

// Top-left sample of block i of an area of n blocks (1, 4 raster, or 16
// quadrant by quadrant).
void Dct4UnselPlace(int n, int i, int* x, int* y) {
  // Blocks run in raster order within a quadrant, and quadrants in raster order too: block 6 of 16
  // has q = 1, k = 2 and starts at x = 8, y = 4.
  if (n == 16) {
    const int q = i / 4, k = i % 4;
    *x = 8 * (q & 1) + 4 * (k & 1);
    *y = 8 * (q >> 1) + 4 * (k >> 1);
  } else {
    *x = 4 * (i & 1);
    *y = 4 * (i >> 1);
  }
}

void Dct4UnselForward4(const int16_t* x, int16_t* y) {
  // Sums stay in int and narrow once at the end. Residuals of +-255 reach at most 6 * 255 = 1530
  // after one pass and 36 * 255 = 9180 after two, so no forward result wraps.
  const int s03 = x[0] + x[3], s12 = x[1] + x[2], d03 = x[0] - x[3], d12 = x[1] - x[2];
  y[0] = Dct4UnselWrap(s03 + s12);
  y[1] = Dct4UnselWrap(2 * d03 + d12);
  y[2] = Dct4UnselWrap(s03 - s12);
  y[3] = Dct4UnselWrap(d03 - 2 * d12);
}

void Dct4UnselInverse4(const int16_t* s, int16_t* o) {
  auto W = Dct4UnselWrap;
  // Each step narrows to 16 bits, since arbitrary coefficients can overflow between steps. The
  // halving shifts round down, so -1 >> 1 stays -1.
  const int16_t e0 = W(s[0] + s[2]), e1 = W(s[0] - s[2]), e2 = W((s[1] >> 1) - s[3]), e3 = W(s[1] + (s[3] >> 1));
  o[0] = W(e0 + e3);
  o[1] = W(e1 + e2);
  o[2] = W(e1 - e2);
  o[3] = W(e0 - e3);
}

// Source stride 16, prediction stride 32; coefficients at 4h + v.
void Dct4UnselScalarSub(int n, int16_t* out, const uint8_t* src, const uint8_t* pred) {
  for (int b = 0; b < n; ++b) {
    int bx, by;
    Dct4UnselPlace(n, b, &bx, &by);
    int16_t t[4][4], x[4], y[4];
    for (int c = 0; c < 4; ++c) {
      // Columns go first and t keeps the vertical frequency as its row index, so the second pass
      // over t[v] yields the horizontal frequencies.
      for (int r = 0; r < 4; ++r) x[r] = static_cast<int16_t>(src[16 * (by + r) + bx + c] - pred[32 * (by + r) + bx + c]);
      Dct4UnselForward4(x, y);
      for (int v = 0; v < 4; ++v) t[v][c] = y[v];
    }
    for (int v = 0; v < 4; ++v) {
      Dct4UnselForward4(t[v], y);
      // The horizontal frequency is the slow index: h = 1, v = 0 of block 2 lands at 32 + 4 = 36.
      for (int h = 0; h < 4; ++h) out[16 * b + 4 * h + v] = y[h];
    }
  }
}

uint8_t Dct4UnselClip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void Dct4UnselScalarIDctAdd(int n, uint8_t* rec, const int16_t* coef) {
  for (int b = 0; b < n; ++b) {
    int bx, by;
    Dct4UnselPlace(n, b, &bx, &by);
    const int16_t* c = coef + 16 * b;
    int16_t f[4][4], s[4], o[4];
    for (int v = 0; v < 4; ++v) {
      // Horizontal pass first. The order matters because the halvings drop bits, so swapping the
      // passes can change samples.
      for (int h = 0; h < 4; ++h) s[h] = c[4 * h + v];
      Dct4UnselInverse4(s, o);
      for (int x = 0; x < 4; ++x) f[v][x] = o[x];
    }
    // Rounding for the final >> 6 goes in once, on the zero vertical frequency, which enters each
    // of the four outputs of the next pass with weight 1.
    for (int x = 0; x < 4; ++x) f[0][x] = Dct4UnselWrap(f[0][x] + 32);
    for (int x = 0; x < 4; ++x) {
      for (int v = 0; v < 4; ++v) s[v] = f[v][x];
      Dct4UnselInverse4(s, o);
      for (int y = 0; y < 4; ++y) {
        uint8_t& p = rec[32 * (by + y) + bx + x];
        p = Dct4UnselClip(p + (o[y] >> 6));
      }
    }
  }
}

bool Dct4UnselRuns(const std::string& level) {
  if (level == "avx512") return h264test::HostHasAvx512();
  return h264test::HostCanRun(h264test::LevelFlags(level));
}

int Dct4UnselSide(int n) { return n == 1 ? 4 : n == 4 ? 8 : 16; }

// One difference transform under test: n is the number of 4x4 blocks it writes, 16 coefficients
// each, and level names what the host must support.
struct Dct4UnselSub {
  const char* name;
  void (*fn)(int16_t*, const uint8_t*, const uint8_t*);
  int n;
  const char* level;
};
const Dct4UnselSub kDct4UnselSubs[] = {
    {"VaroSubDct4x4_mmx", VaroSubDct4x4_mmx, 1, "mmxext"},
    {"VaroSubDct8x8Four4x4_avx2", VaroSubDct8x8Four4x4_avx2, 4, "avx2"},
    {"VaroSubDct16x16Four4x4_avx2", VaroSubDct16x16Four4x4_avx2, 16, "avx2"},
    {"VaroSubDct8x8Four4x4_avx512", VaroSubDct8x8Four4x4_avx512, 4, "avx512"},
    {"VaroSubDct16x16Four4x4_avx512", VaroSubDct16x16Four4x4_avx512, 16, "avx512"},
    // The same contracts from the forward four-4x4 kernels.
    {"VaroDctFour4x4_sse2", VaroDctFour4x4_sse2, 4, "sse2"},
    {"ForwardDctQuadFour4x4_sse2", ForwardDctQuadFour4x4_sse2, 16, "sse2"},
};

TEST(FixedDct4UnselectedTest, DifferenceTransformsEqualTheScalarForm) {
  std::mt19937 rng(2151);
  for (const auto& k : kDct4UnselSubs) {
    if (!Dct4UnselRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    const int side = Dct4UnselSide(k.n);
    // The last row holds only the side's samples, without the rest of its stride. For side 8 that
    // is 16 * 7 + 8 = 120 source bytes and 32 * 7 + 8 = 232 prediction bytes, so reading a full
    // 16-byte last row touches the no-access page.
    const size_t srcBytes = static_cast<size_t>(16 * (side - 1) + side);
    const size_t predBytes = static_cast<size_t>(32 * (side - 1) + side);
    const size_t outBytes = 32 * static_cast<size_t>(k.n);
    // Only the output gets 64 spare bytes, in front, for the poison that reveals writes before the
    // first coefficient.
    h264test::PageEnd srcMem(srcBytes), predMem(predBytes), outMem(outBytes + 64);
    uint8_t* src = srcMem.End(srcBytes);
    uint8_t* pred = predMem.End(predBytes);
    int16_t* out = reinterpret_cast<int16_t*>(outMem.End(outBytes));
    std::vector<int16_t> want(16 * k.n);
    for (int trial = 0; trial < 300; ++trial) {
      const int mode = trial % 4;
      for (size_t i = 0; i < srcBytes; ++i) src[i] = static_cast<uint8_t>(mode == 0 ? 255 : mode == 1 ? 0 : rng());
      for (size_t i = 0; i < predBytes; ++i) pred[i] = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? 255 : rng());
      // Poisons the output as well as the guard before each trial, so a coefficient the kernel
      // leaves unwritten can't pass on the value left by the last trial.
      std::memset(reinterpret_cast<uint8_t*>(out) - 64, 0xC3, 64 + outBytes);
      Dct4UnselScalarSub(k.n, want.data(), src, pred);
      k.fn(out, src, pred);
      ASSERT_EQ(std::vector<int16_t>(out, out + 16 * k.n), want) << trial;
      for (int i = 1; i <= 64; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(out)[-i], 0xC3);
      if (mode <= 1) {  // +-255 everywhere: +-16 * 255 at each DC, 0 elsewhere
        for (int i = 0; i < 16 * k.n; ++i) ASSERT_EQ(out[i], i % 16 ? 0 : (mode == 0 ? 4080 : -4080));
      }
    }
  }
}

struct Dct4UnselIDct {
  const char* name;
  void (*fn)(uint8_t*, const int16_t*);
  int n;
  const char* level;
};
const Dct4UnselIDct kDct4UnselIDcts[] = {
    {"VaroIDct4x4Add_mmx", VaroIDct4x4Add_mmx, 1, "mmxext"},
    {"VaroIDct4x4Add_sse41", VaroIDct4x4Add_sse41, 1, "sse41"},
    {"VaroIDct4x4Add_avx", VaroIDct4x4Add_avx, 1, "avx"},
    {"VaroIDct8x8Four4x4Add_avx2", VaroIDct8x8Four4x4Add_avx2, 4, "avx2"},
    {"VaroIDct16x16Four4x4Add_avx2", VaroIDct16x16Four4x4Add_avx2, 16, "avx2"},
    {"VaroIDct8x8Four4x4Add_avx512", VaroIDct8x8Four4x4Add_avx512, 4, "avx512"},
    {"VaroIDctFour4x4Add_sse2", VaroIDctFour4x4Add_sse2, 4, "sse2"},
};

// Random conforming and arbitrary 16-bit coefficients (the sums wrap as in
// the scalar form); the coefficients stay, and nothing past each block's
// columns or rows changes.
TEST(FixedDct4UnselectedTest, InverseTransformsAddAsTheScalarForm) {
  std::mt19937 rng(2152);
  for (const auto& k : kDct4UnselIDcts) {
    if (!Dct4UnselRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    const int side = Dct4UnselSide(k.n);
    // Rows lie 32 bytes apart, and the bytes between the area's right edge and the next row are
    // part of the buffer, so the whole-buffer comparison below also catches writes there.
    const size_t recBytes = static_cast<size_t>(32 * (side - 1) + side);
    h264test::PageEnd recMem(recBytes + 64), coefMem(32 * static_cast<size_t>(k.n));
    uint8_t* rec = recMem.End(recBytes);
    int16_t* coef = reinterpret_cast<int16_t*>(coefMem.End(32 * static_cast<size_t>(k.n)));
    std::vector<uint8_t> want(recBytes);
    for (int trial = 0; trial < 500; ++trial) {
      for (size_t i = 0; i < recBytes; ++i) rec[i] = static_cast<uint8_t>(trial % 5 == 0 ? 255 * (rng() % 2) : rng());
      // Odd trials draw from -2048 to 2048; even ones take any 16-bit value, which can make sums
      // wrap.
      for (int i = 0; i < 16 * k.n; ++i)
        coef[i] = static_cast<int16_t>(trial % 2 ? static_cast<int>(rng() % 4097) - 2048 : static_cast<int>(rng()));
      const std::vector<int16_t> coefBefore(coef, coef + 16 * k.n);
      std::memcpy(want.data(), rec, recBytes);
      Dct4UnselScalarIDctAdd(k.n, want.data(), coef);
      k.fn(rec, coef);
      ASSERT_EQ(std::vector<uint8_t>(rec, rec + recBytes), want) << trial;
      ASSERT_EQ(std::vector<int16_t>(coef, coef + 16 * k.n), coefBefore);
    }
    // Element 1 at 640 on samples of 128: rows of the first block change by
    // 10, 5, -5, -10; element 4 (horizontal frequency 1): columns likewise.
    for (int index : {1, 4}) {
      std::memset(rec, 128, recBytes);
      std::memset(coef, 0, 32 * static_cast<size_t>(k.n));
      coef[index] = 640;
      k.fn(rec, coef);
      // The vertical pass with 640 at frequency 1 and 32 from the rounding gives 672, 352, -288,
      // -608; shifted right by 6 that is 10, 5, -5, -10.
      const int kSteps[4] = {10, 5, -5, -10};
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          // Element 1 varies down the rows and element 4 across the columns, so a kernel that
          // swaps the two axes fails here.
          const int d = x < 4 && y < 4 ? kSteps[index == 1 ? y : x] : 0;
          ASSERT_EQ(rec[32 * y + x], 128 + d) << index << " " << x << "," << y;
        }
    }
  }
}

struct Dct4UnselDc {
  const char* name;
  void (*fn)(uint8_t*, const int16_t*);
  int side;
  const char* level;
};
const Dct4UnselDc kDct4UnselDcs[] = {
    {"VaroIDctDc8x8Add_mmxext", VaroIDctDc8x8Add_mmxext, 8, "mmxext"},
    {"VaroIDctDc8x8Add_ssse3", VaroIDctDc8x8Add_ssse3, 8, "ssse3"},
    {"VaroIDctDc16x16Add_mmxext", VaroIDctDc16x16Add_mmxext, 16, "mmxext"},
    {"VaroIDctDc16x16Add_sse2", VaroIDctDc16x16Add_sse2, 16, "sse2"},
    {"VaroIDctDc16x16Add_ssse3", VaroIDctDc16x16Add_ssse3, 16, "ssse3"},
    {"VaroIDctDc16x16Add_avx", VaroIDctDc16x16Add_avx, 16, "avx"},
    {"VaroIDctDc16x16Add_avx2", VaroIDctDc16x16Add_avx2, 16, "avx2"},
};

// Each block moves by (d + 32) >> 6 (16-bit), clipped; 32 -> +1, 31 -> 0,
// -32 -> 0, -33 -> -1, 640 -> +10, 32767 wraps to -512.
TEST(FixedDct4UnselectedTest, DcOnlyReconstruction) {
  std::mt19937 rng(2153);
  // 32 and 31, and -32 and -33, sit on either side of a rounding step. 32767 overflows when 32 is
  // added, while -32768 gives -512 without overflow.
  const int16_t kListed[] = {32, 31, -32, -33, 640, 32767, -32768, 0};
  for (const auto& k : kDct4UnselDcs) {
    if (!Dct4UnselRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    // DC values are in raster order here, unlike the quadrant order of the 16-block transforms:
    // for side 16, value 4 belongs to x = 0, y = 4.
    const int per = k.side / 4, n = per * per;
    const size_t recBytes = static_cast<size_t>(32 * (k.side - 1) + k.side);
    h264test::PageEnd recMem(recBytes + 64), dcMem(2 * static_cast<size_t>(n));
    uint8_t* rec = recMem.End(recBytes);
    int16_t* dc = reinterpret_cast<int16_t*>(dcMem.End(2 * static_cast<size_t>(n)));
    std::vector<uint8_t> want(recBytes);
    for (int trial = 0; trial < 300; ++trial) {
      for (size_t i = 0; i < recBytes; ++i) rec[i] = static_cast<uint8_t>(rng());
      // Every third trial uses the listed values, shifted by one place each time so that they move
      // through the blocks; the others draw from -2000 to 2000.
      for (int i = 0; i < n; ++i)
        dc[i] = trial % 3 == 0 ? kListed[(trial / 3 + i) % 8] : static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
      std::memcpy(want.data(), rec, recBytes);
      for (int y = 0; y < k.side; ++y)
        for (int x = 0; x < k.side; ++x) {
          // Narrowing comes before the shift: 32767 + 32 = 32799 becomes -32737, and >> 6 makes
          // -512.
          const int d = static_cast<int16_t>(dc[per * (y / 4) + x / 4] + 32) >> 6;
          want[32 * y + x] = Dct4UnselClip(want[32 * y + x] + d);
        }
      k.fn(rec, dc);
      ASSERT_EQ(std::vector<uint8_t>(rec, rec + recBytes), want) << trial;
    }
    std::memset(rec, 100, recBytes);
    // With side 8 there are four DC values, so 640 is reached only by the 16x16 kernels.
    for (int i = 0; i < n; ++i) dc[i] = kListed[i % 5];
    k.fn(rec, dc);
    const int kDelta[5] = {1, 0, 0, -1, 10};
    for (int y = 0; y < k.side; ++y)
      for (int x = 0; x < k.side; ++x) ASSERT_EQ(rec[32 * y + x], 100 + kDelta[(per * (y / 4) + x / 4) % 5]);
  }
}

// 4-point Hadamard rows [1 1 1 1], [1 1 -1 -1], [1 -1 -1 1], [1 -1 1 -1].
const int kDct4UnselH4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

int16_t Dct4UnselSat(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Element 4j + i of the result holds row i, column j of H d H.
void Dct4UnselScalarHadamard(const int16_t* in, int16_t* out, bool round) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Each output is the direct double sum over the 16 inputs. At the extreme that is 16 * 32768
      // = 524288, far above 16 bits, and it is brought back only at the store.
      int64_t sum = 0;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) sum += kDct4UnselH4[i][r] * in[4 * r + c] * kDct4UnselH4[j][c];
      // The forward form halves with a rounding bit before saturating: 65280 becomes 32640 and
      // fits, while the inverse form saturates 65280 to 32767.
      out[4 * j + i] = Dct4UnselSat(round ? (sum + 1) >> 1 : sum);
    }
}

// Pairs across, Hadamard down, of d[2i + j]; 16-bit.
void Dct4UnselScalar2x4(const int* d, int16_t* out) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) {
      int sum = 0;
      // j = 0 takes the sum of a row's pair and j = 1 its difference; Hadamard row i then weighs
      // the four rows.
      for (int r = 0; r < 4; ++r) sum += kDct4UnselH4[i][r] * (j == 0 ? d[2 * r] + d[2 * r + 1] : d[2 * r] - d[2 * r + 1]);
      out[2 * i + j] = Dct4UnselWrap(sum);
    }
}

TEST(FixedDct4UnselectedTest, DcHadamards) {
  if (!Dct4UnselRuns("mmxext")) GTEST_SKIP() << "no MMX-ext";
  std::mt19937 rng(2154);
  h264test::PageEnd mem(32);
  int16_t* dc = reinterpret_cast<int16_t*>(mem.End(32));
  for (int trial = 0; trial < 2000; ++trial) {
    int16_t in[16], want[16];
    for (auto& v : in) {
      const int mode = trial % 4;
      // 4080 is 16 * 255, the largest DC of a 4x4 block of residuals. Mode 2 goes beyond it with
      // any 16-bit value and mode 3 stays within it.
      v = static_cast<int16_t>(mode == 0 ? 4080 : mode == 1 ? -4080 : mode == 2 ? static_cast<int>(rng()) : static_cast<int>(rng() % 8161) - 4080);
    }
    for (bool forward : {true, false}) {
      // The kernels work in place, so dc is reloaded for each direction and want is computed from
      // the untouched input.
      std::memcpy(dc, in, sizeof(in));
      Dct4UnselScalarHadamard(in, want, forward);
      (forward ? VaroHadamard4x4Dc_mmx : VaroIHadamard4x4Dc_mmx)(dc);
      ASSERT_EQ(std::vector<int16_t>(dc, dc + 16), std::vector<int16_t>(want, want + 16)) << trial << forward;
    }
    if (trial % 4 == 0) {  // 16 x 4080 = 65280 unscaled: saturated
      ASSERT_EQ(dc[0], 32767);
    }
  }
  // Forward of 16 equal values 4080: 32640, then zeros (no wrap); a single
  // 1 at element 0: 1 everywhere (rounded up).
  for (int i = 0; i < 16; ++i) dc[i] = 4080;
  VaroHadamard4x4Dc_mmx(dc);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(dc[i], i == 0 ? 32640 : 0);
  for (int i = 0; i < 16; ++i) dc[i] = i == 0 ? 1 : 0;
  // Element 0 carries weight 1 in each output, so the sum is 1 everywhere and (1 + 1) >> 1 = 1;
  // without the rounding it would be 0.
  VaroHadamard4x4Dc_mmx(dc);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(dc[i], 1);
  // Element 1 alone (row 0, column 1): the transposed store puts row i,
  // column j of the result at element 4j + i.
  for (int i = 0; i < 16; ++i) dc[i] = i == 1 ? 2 : 0;
  VaroIHadamard4x4Dc_mmx(dc);
  // Column 1 of the matrix is 1, 1, -1, -1, so elements 0 to 7 come out as 2 and 8 to 15 as -2; an
  // untransposed store would repeat 2, 2, -2, -2.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) ASSERT_EQ(dc[4 * j + i], 2 * kDct4UnselH4[j][1]) << i << j;
}

// Eight blocks 16 values apart: their DC values are gathered, cleared and
// transformed; nothing else of the blocks changes.
TEST(FixedDct4UnselectedTest, Chroma422DcGather) {
  if (!Dct4UnselRuns("mmxext")) GTEST_SKIP() << "no MMX-ext";
  std::mt19937 rng(2155);
  h264test::PageEnd blockMem(256), outMem(16);
  int16_t* blocks = reinterpret_cast<int16_t*>(blockMem.End(256));
  int16_t* out = reinterpret_cast<int16_t*>(outMem.End(16));
  for (int trial = 0; trial < 500; ++trial) {
    for (int i = 0; i < 128; ++i)
      blocks[i] = static_cast<int16_t>(trial % 3 == 0 ? 4080 : static_cast<int>(rng() % 8161) - 4080);
    const std::vector<int16_t> before(blocks, blocks + 128);
    int d[8];
    for (int k = 0; k < 8; ++k) d[k] = before[16 * k];
    int16_t want[8];
    Dct4UnselScalar2x4(d, want);
    VaroChroma422DcGather_mmxext(out, blocks);
    ASSERT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(want, want + 8)) << trial;
    for (int i = 0; i < 128; ++i) ASSERT_EQ(blocks[i], i % 16 ? before[i] : 0) << i;
    if (trial % 3 == 0) {
      ASSERT_EQ(out[0], 8 * 4080);
    }
  }
}

struct Dct4UnselDcSum {
  const char* name;
  void (*fn)(int16_t*, const uint8_t*, const uint8_t*);
  int rows;
  const char* level;
};
const Dct4UnselDcSum kDct4UnselDcSums[] = {
    {"VaroDcSum8x8Hadamard_mmxext", VaroDcSum8x8Hadamard_mmxext, 8, "mmxext"},
    {"VaroDcSum8x8Hadamard_sse2", VaroDcSum8x8Hadamard_sse2, 8, "sse2"},
    {"VaroDcSum8x16Hadamard_sse2", VaroDcSum8x16Hadamard_sse2, 16, "sse2"},
    {"VaroDcSum8x16Hadamard_ssse3", VaroDcSum8x16Hadamard_ssse3, 16, "ssse3"},
};

// Block sums of source minus prediction, then the 2x2 or 2x4 transform;
// +-255 everywhere gives +-16 x 255 x blocks at element 0.
TEST(FixedDct4UnselectedTest, DcSumsWithHadamard) {
  std::mt19937 rng(2156);
  for (const auto& k : kDct4UnselDcSums) {
    if (!Dct4UnselRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    // Two blocks for each 4 rows: 8 rows make 4 sums, 16 rows make 8.
    const int blocks = k.rows / 2;
    const size_t srcBytes = static_cast<size_t>(16 * (k.rows - 1) + 8), predBytes = static_cast<size_t>(32 * (k.rows - 1) + 8);
    // The output has room for exactly the results, so a 2x2 kernel that stored 16 bytes instead of
    // 8 would fault.
    h264test::PageEnd srcMem(srcBytes), predMem(predBytes), outMem(2 * static_cast<size_t>(blocks));
    uint8_t* src = srcMem.End(srcBytes);
    uint8_t* pred = predMem.End(predBytes);
    int16_t* out = reinterpret_cast<int16_t*>(outMem.End(2 * static_cast<size_t>(blocks)));
    for (int trial = 0; trial < 400; ++trial) {
      const int mode = trial % 4;
      for (size_t i = 0; i < srcBytes; ++i) src[i] = static_cast<uint8_t>(mode == 0 ? 255 : mode == 1 ? 0 : rng());
      for (size_t i = 0; i < predBytes; ++i) pred[i] = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? 255 : rng());
      int d[8] = {};
      for (int y = 0; y < k.rows; ++y)
        for (int x = 0; x < 8; ++x) d[2 * (y / 4) + x / 4] += src[16 * y + x] - pred[32 * y + x];
      int16_t want[8];
      if (blocks == 4) {
        // Pairs across first, then down: the results are the total, left minus right, top minus
        // bottom and the diagonal difference.
        const int h[4] = {d[0] + d[1], d[0] - d[1], d[2] + d[3], d[2] - d[3]};
        const int16_t w[4] = {Dct4UnselWrap(h[0] + h[2]), Dct4UnselWrap(h[1] + h[3]), Dct4UnselWrap(h[0] - h[2]),
                              Dct4UnselWrap(h[1] - h[3])};
        std::memcpy(want, w, sizeof(w));
      } else {
        Dct4UnselScalar2x4(d, want);
      }
      k.fn(out, src, pred);
      ASSERT_EQ(std::vector<int16_t>(out, out + blocks), std::vector<int16_t>(want, want + blocks)) << trial;
      if (mode <= 1) {
        // 4 blocks give 16320 and 8 give 32640, so neither size wraps.
        for (int i = 0; i < blocks; ++i) ASSERT_EQ(out[i], i ? 0 : (mode == 0 ? 1 : -1) * 16 * 255 * blocks);
      }
    }
  }
}

// The dispatch dump of a feature word (hexadecimal).
TEST(FixedDct4UnselectedTest, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    // An empty dump would let each search below pass without showing anything.
    ASSERT_GT(dump.size(), 100u) << std::hex << word;
    for (const auto& k : kDct4UnselSubs) {
      // Leaves out the two forward four-4x4 kernels that share the table; only names starting with
      // VaroSubDct are searched for.
      if (std::string(k.name).rfind("VaroSubDct", 0) == 0) {
        EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
      }
    }
    for (const auto& k : kDct4UnselIDcts) EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
    for (const auto& k : kDct4UnselDcs) EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
    for (const auto& k : kDct4UnselDcSums) EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
    for (const char* name : {"VaroHadamard4x4Dc_mmx", "VaroIHadamard4x4Dc_mmx", "VaroChroma422DcGather_mmxext"})
      EXPECT_EQ(dump.find(name), std::string::npos) << name;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
