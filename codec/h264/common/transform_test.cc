/*
 * Checks the transform, quantisation, scan, statistics and reconstruction kernels against slow
 * 32-bit reference code and hand-worked values. The round-trip tests run random blocks through
 * transform, quantisation, scaling and inverse transform at QPs 0 to 51 and compare the
 * reconstructed samples with the reference path; they also hold the four-block forms to their
 * single-block counterparts. The edge-case and layout tests feed small inputs whose results can be
 * traced by hand, such as constant blocks, single coefficients and index ramps. Random generators
 * are seeded with constants and created inside the tests, so the tests share no state and can run
 * in any order.
 */
#include "codec/h264/common/transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Naive reference, written from the standard's equations on raster matrices
// (m[row][column], row = vertical frequency or sample row).

using Mat4 = int32_t[4][4];
using Mat8 = int32_t[8][8];

// Forward core transform: Cf * X * Cf^T.
void RefForward4x4(const int32_t x[4][4], int32_t y[4][4]) {
  // The squared row lengths are 4, 10, 4 and 10, so the gain depends on whether row and column are
  // even or odd. That is why the multipliers below come in three position classes.
  static const int32_t cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  // Has to start at zero because the loops accumulate into it.
  int32_t t[4][4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += cf[i][k] * x[k][j];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      y[i][j] = 0;
      // Indexing cf by [j][k] instead of [k][j] applies the transpose, so no second matrix is
      // needed.
      for (int k = 0; k < 4; ++k) y[i][j] += t[i][k] * cf[j][k];
    }
}

// 4x4 inverse transform and residual, rows first.
void RefInverse4x4(const int32_t d[4][4], int32_t r[4][4]) {
  // f holds the result of the row pass and h that of the column pass. The halvings drop a bit, so
  // swapping the passes can change the result.
  int32_t f[4][4], h[4][4];
  for (int i = 0; i < 4; ++i) {
    const int32_t e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    // The shifts round towards minus infinity, so -1 >> 1 is -1, not 0. A division by two would
    // give other samples for odd negative coefficients.
    const int32_t e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3;
    f[i][1] = e1 + e2;
    f[i][2] = e1 - e2;
    f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int32_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3;
    h[1][j] = g1 + g2;
    h[2][j] = g1 - g2;
    h[3][j] = g0 - g3;
  }
  // Adding 32 before the shift rounds to nearest, with halves going up: 32 gives 1, 31 gives 0,
  // -32 gives 0 and -33 gives -1.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = (h[i][j] + 32) >> 6;
}

// One-dimensional 8-point forward transform. Sums of mirrored samples feed the even outputs and
// differences the odd ones, so a constant input of 1 gives y[0] = 8 and zeros elsewhere. The ramp
// 0, 10, ..., 70 has four equal sums of 70, which leaves 280, -194, 0, -17, 0, -1, 0, -12. The
// shifts truncate, so the function is not exactly linear.
void Ref8Point(const int32_t* x, int32_t* y) {
  const int32_t s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
  const int32_t d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
  const int32_t a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
  const int32_t a4 = d16 + d25 + (d07 + (d07 >> 1));
  const int32_t a5 = d07 - d34 - (d25 + (d25 >> 1));
  const int32_t a6 = d07 + d34 - (d16 + (d16 >> 1));
  const int32_t a7 = d16 - d25 + (d34 + (d34 >> 1));
  y[0] = a0 + a1;
  y[1] = a4 + (a7 >> 2);
  y[2] = a2 + (a3 >> 1);
  y[3] = a5 + (a6 >> 2);
  y[4] = a0 - a1;
  y[5] = a6 - (a5 >> 2);
  y[6] = (a2 >> 1) - a3;
  y[7] = (a4 >> 2) - a7;
}

// Forward 8x8 on a raster residual: columns first, then rows; y[v][h].
void RefForward8x8(const int32_t x[8][8], int32_t y[8][8]) {
  // Columns are copied out because Ref8Point needs eight consecutive values. Since it truncates,
  // running the rows first would give a different result for some inputs.
  int32_t t[8][8], col[8], out[8];
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) col[r] = x[r][c];
    Ref8Point(col, out);
    for (int v = 0; v < 8; ++v) t[v][c] = out[v];
  }
  for (int v = 0; v < 8; ++v) Ref8Point(t[v], y[v]);
}

// 8x8 inverse transform of a raster coefficient matrix d[v][h], with the
// standard's variable names; rows first.
void RefInverse8x8(const int32_t d[8][8], int32_t r[8][8]) {
  // One-dimensional inverse: the even inputs form e0, e2, e4 and e6, the odd inputs the other
  // four, and the last step adds and subtracts mirrored pairs. An input with only s[0] set comes
  // out as that value in all eight outputs, so a lone DC passes both passes unscaled and is
  // divided by 64 only at the end.
  auto t8 = [](const int32_t* s, int32_t* o) {
    const int32_t e0 = s[0] + s[4];
    const int32_t e1 = -s[3] + s[5] - s[7] - (s[7] >> 1);
    const int32_t e2 = s[0] - s[4];
    const int32_t e3 = s[1] + s[7] - s[3] - (s[3] >> 1);
    const int32_t e4 = (s[2] >> 1) - s[6];
    const int32_t e5 = -s[1] + s[7] + s[5] + (s[5] >> 1);
    const int32_t e6 = s[2] + (s[6] >> 1);
    const int32_t e7 = s[3] + s[5] + s[1] + (s[1] >> 1);
    const int32_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
    const int32_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
    o[0] = f0 + f7;
    o[1] = f2 + f5;
    o[2] = f4 + f3;
    o[3] = f6 + f1;
    o[4] = f6 - f1;
    o[5] = f4 - f3;
    o[6] = f2 - f5;
    o[7] = f0 - f7;
  };
  int32_t g[8][8], col[8], out[8];
  for (int i = 0; i < 8; ++i) t8(d[i], g[i]);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) col[i] = g[i][j];
    t8(col, out);
    for (int i = 0; i < 8; ++i) r[i][j] = (out[i] + 32) >> 6;
  }
}

// normAdjust4x4 and normAdjust8x8 columns per QP % 6.
const int32_t kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Six columns, in the order of the classes returned by Class8.
const int32_t kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
// Forward multipliers for the same position classes (scaled by 2^15 and 2^16).
const int32_t kQuant4[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                               {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
// The rows serve QP 0 to 5; a further six QPs halve the multiplier, which the round-trip test does
// with a shift by qp / 6.
const int32_t kQuant8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                               {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                               {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// Class 0 is both indices even, 1 both odd, 2 mixed: (2, 0) gives 0, (1, 3) gives 1 and (0, 1)
// gives 2. Swapping i and j changes nothing, so callers may pass row and column in either order.
int Class4(int i, int j) { return (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2; }
// The pattern repeats every four positions and is symmetric in i and j. Examples are (0, 4) for
// class 0, (1, 3) for 1, (2, 6) for 2, (4, 1) for 3 and (0, 2) for 4. What is left for class 5 is
// an odd index paired with 2 or 6, such as (2, 1).
int Class8(int i, int j) {
  if (i % 4 == 0 && j % 4 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  if (i % 4 == 2 && j % 4 == 2) return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return 4;
  return 5;
}

// Quantises the magnitude and puts the sign back, so c and -c give opposite levels. With ff 2 and
// mf 0x8000, -5 becomes 7 * 32768 >> 16 = 3 and then -3; shifting the negative product directly
// would give -4. The 64-bit product is needed because a 16-bit magnitude plus offset times a
// 16-bit multiplier can exceed 32 bits.
int32_t RefQuant(int32_t c, int64_t ff, int64_t mf) {
  if (c == 0) return 0;
  const int64_t l = ((c < 0 ? -static_cast<int64_t>(c) : c) + ff) * mf >> 16;
  return static_cast<int32_t>(c < 0 ? -l : l);
}

// Scaling of a 4x4 residual coefficient (flat weights).
int32_t RefScale4x4(int32_t c, int qp, int i, int j) {
  // The factor 16 is the flat weight. It makes the product a multiple of 16, so the right shift
  // below QP 24 is exact and the result is c * norm << (qp / 6): norm 10 gives 10 at QP 0 and 160
  // at QP 24.
  const int32_t ls = 16 * kNorm4[qp % 6][Class4(i, j)];
  if (qp >= 24) return (c * ls) << (qp / 6 - 4);
  return (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

// The shift here is up to six bits, so the flat weight of 16 no longer cancels it and the rounding
// term counts. At QP 0 a level of 1 in class 1 gives (288 + 32) >> 6 = 5 for an exact 4.5. From QP
// 36 on the shift goes left and nothing is rounded.
int32_t RefScale8x8(int32_t c, int qp, int i, int j) {
  const int32_t ls = 16 * kNorm8[qp % 6][Class8(i, j)];
  if (qp >= 36) return (c * ls) << (qp / 6 - 6);
  return (c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

uint8_t Clip(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Blocks {
  std::vector<uint8_t> src, pred;
};

// 16x16 source (stride 16) and prediction (stride 32) with residuals of
// -255..255, extremes included.
Blocks RandomBlocks(std::mt19937& rng) {
  // The vectors start zeroed, and columns 16 to 31 of the prediction stay zero because the loops
  // fill only 16 samples per row.
  Blocks b{std::vector<uint8_t>(16 * 16), std::vector<uint8_t>(16 * 32)};
  std::uniform_int_distribution<int> any(0, 255), pick(0, 9);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int s = any(rng), p = any(rng);
      const int k = pick(rng);
      // About one sample in ten gets the residual 255 and another one in ten gets -255, extremes
      // that two independent uniform draws would rarely produce.
      if (k == 0) s = 255, p = 0;
      if (k == 1) s = 0, p = 255;
      b.src[16 * y + x] = static_cast<uint8_t>(s);
      b.pred[32 * y + x] = static_cast<uint8_t>(p);
    }
  return b;
}

// ---------------------------------------------------------------------------
// Edge cases, one row each.

TEST(TransformEdgeCases, ForwardOfFlatResidualIsDcOnly) {
  // A residual of 1 everywhere sums to 16, which is the DC gain of the unnormalised transform.
  uint8_t src[16], pred[16];
  std::memset(src, 101, 16);
  std::memset(pred, 100, 16);
  int16_t dct[16];
  VaroDctT4_c(dct, src, 4, pred, 4);
  EXPECT_EQ(dct[0], 16);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(dct[i], 0) << i;
}

TEST(TransformEdgeCases, InverseOfDc64AddsOne) {
  // The initialiser sets the DC and zeroes the rest. (64 + 32) >> 6 is 1 at all positions.
  int16_t dct[16] = {64};
  uint8_t pred[16] = {}, rec[16];
  VaroIDctT4Rec_c(rec, 4, pred, 4, dct);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rec[i], 1) << i;
  EXPECT_EQ(dct[0], 64);  // coefficients untouched
}

TEST(TransformEdgeCases, QuantisationKeepsSign) {
  // 0x8000 halves: (5 + 2) / 2 is 3.5, cut to 3. A zero input would also reach (0 + 2) / 2 = 1 if
  // only the magnitude counted, so the zero check confirms that the sign factor brings it back to
  // 0.
  const uint16_t ff[8] = {2, 2, 2, 2, 2, 2, 2, 2}, mf[8] = {0x8000, 0x8000, 0x8000, 0x8000,
                                                           0x8000, 0x8000, 0x8000, 0x8000};
  int16_t c[16] = {-5, 5, 0};
  VaroQuant4x4_c(c, ff, mf);
  EXPECT_EQ(c[0], -3);
  EXPECT_EQ(c[1], 3);
  EXPECT_EQ(c[2], 0);
  int16_t d[16] = {-5, 0};
  VaroQuant4x4Dc_c(d, 2, 0x8000);
  EXPECT_EQ(d[0], -3);
  EXPECT_EQ(d[1], 0);
}

TEST(TransformEdgeCases, Quant8x8ReportsAnySurvivor) {
  // 0x4000 quarters and the bias is zero, so a magnitude of 4 is the smallest that survives: 3 *
  // 0x4000 stays below 65536 while 4 * 0x4000 reaches it.
  std::vector<uint16_t> mf(64, 0x4000), bias(64, 0);
  int16_t c[64] = {};
  c[10] = 3;  // level 0
  c[20] = -3;
  EXPECT_EQ(VaroQuant8x8_c(c, mf.data(), bias.data()), 0);
  int16_t d[64] = {};
  // The last position and a negative level together show that the flag covers the whole block and
  // does not depend on the sign.
  d[63] = -4;  // level -1
  EXPECT_NE(VaroQuant8x8_c(d, mf.data(), bias.data()), 0);
  EXPECT_EQ(d[63], -1);
  int16_t e[64] = {};
  e[0] = 8;  // level 2
  EXPECT_NE(VaroQuant8x8_c(e, mf.data(), bias.data()), 0);
}

TEST(TransformEdgeCases, ReconstructionClips) {
  uint8_t pred[16], rec[16];
  std::memset(pred, 250, 16);
  // The DC adds 10 to all samples: 250 + 10 is held at 255, and in the second half 3 - 10 is held
  // at 0. Without the clip both would wrap around in eight bits.
  int16_t dct[16] = {10 * 64};
  VaroIDctT4Rec_c(rec, 4, pred, 4, dct);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rec[i], 255);
  std::memset(pred, 3, 16);
  dct[0] = -10 * 64;
  VaroIDctT4Rec_c(rec, 4, pred, 4, dct);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rec[i], 0);
}

TEST(TransformEdgeCases, RunScores) {
  int16_t a[16] = {};
  // Fifteen zeros lie below the only coefficient, and a run that long scores nothing.
  a[15] = 1;
  EXPECT_EQ(VaroCalculateSingleCtr4x4_c(a), 0);
  // Both coefficients have a run of 0 and score 3 apiece; the sign plays no part.
  int16_t b[16] = {1, -1};
  EXPECT_EQ(VaroCalculateSingleCtr4x4_c(b), 6);
  int16_t c[16] = {};
  c[3] = 1;  // run 3 below it
  c[5] = 1;  // run 1
  EXPECT_EQ(VaroCalculateSingleCtr4x4_c(c), 1 + 2);

  int16_t d[64] = {};
  d[40] = 1;
  // The magnitude of 2 settles the score at 9, in contrast to the next case, where coefficients of
  // magnitude 1 add up by their runs.
  d[30] = -2;
  d[2] = 1;
  EXPECT_EQ(VaroDecimateScore64_c(d), 9);
  int16_t e[64] = {};
  e[0] = 1;    // run 0: 3
  e[5] = -1;   // run 4: 2
  e[18] = 1;   // run 12: 1
  // Positions 19 to 42 are the 24 zeros below this one, so the total is 3 + 2 + 1 + 0.
  e[43] = 1;   // run 24: 0
  EXPECT_EQ(VaroDecimateScore64_c(e), 6);
  int16_t z[64] = {};
  EXPECT_EQ(VaroDecimateScore64_c(z), 0);
  EXPECT_EQ(VaroCalculateSingleCtr4x4_c(z), 0);
}

TEST(TransformEdgeCases, LastNonZeroFinders) {
  // The array is extended step by step below, so later expectations depend on the values set
  // earlier. An all-zero block is reported as -1, which keeps it apart from a block whose only
  // coefficient is at index 0.
  int16_t z[64] = {};
  EXPECT_EQ(VaroGetLastNonZero16_c(z), -1);
  EXPECT_EQ(VaroGetLastNonZero15_c(z), -1);
  EXPECT_EQ(VaroGetLastNonZero4_c(z), -1);
  EXPECT_EQ(VaroGetLastNonZero64_c(z), -1);
  EXPECT_EQ(VaroGetNoneZeroCount_c(z), 0);
  z[15] = 1;  // beyond the 15- and 4-value blocks
  z[2] = -7;
  EXPECT_EQ(VaroGetLastNonZero16_c(z), 15);
  EXPECT_EQ(VaroGetLastNonZero15_c(z), 2);
  EXPECT_EQ(VaroGetLastNonZero4_c(z), 2);
  z[63] = 1;
  EXPECT_EQ(VaroGetLastNonZero64_c(z), 63);
  // The count covers the first 16 values, so the coefficient at 63 is not included.
  EXPECT_EQ(VaroGetNoneZeroCount_c(z), 2);
}

TEST(TransformEdgeCases, LumaDcHadamardSaturates) {
  int16_t dct[256] = {}, dc[16];
  // The kernel takes one DC from the start of each 16-value block. Sixteen times 32767, halved, is
  // 262136 and must be clamped to the 16-bit limit instead of wrapping.
  for (int b = 0; b < 16; ++b) dct[16 * b] = 32767;
  VaroTransformHadamard4x4Dc_c(dc, dct);
  EXPECT_EQ(dc[0], 32767);
  for (int b = 0; b < 16; ++b) dct[16 * b] = -32768;
  VaroTransformHadamard4x4Dc_c(dc, dct);
  EXPECT_EQ(dc[0], -32768);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(dc[i], 0);
}

// The DC of block b (8x8-quadrant order) lands at its raster position, and
// the inverse Hadamard undoes the forward one up to the factor 8.
TEST(TransformEdgeCases, LumaDcHadamardOrderAndInverse) {
  // Maps a block number to its raster position: block 2 is the lower left one of the first
  // quadrant and goes to 4, while block 4 opens the second quadrant and goes to 2.
  static const int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> v(-2000, 2000);
  int16_t dct[256] = {}, dc[16];
  int32_t raster[16];
  // Doubling makes all DCs even, so the halving in the forward transform loses nothing and the
  // round trip can be compared exactly. The limit of 4000 also keeps 16 * 4000 / 2 and 8 * 4000 at
  // 32000, within 16 bits.
  for (int b = 0; b < 16; ++b) raster[kRaster[b]] = dct[16 * b] = static_cast<int16_t>(2 * v(rng));
  VaroTransformHadamard4x4Dc_c(dc, dct);
  // Row 0 of the Hadamard output is the sum over each column pattern.
  int32_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += raster[i];
  EXPECT_EQ(dc[0], (sum + 1) >> 1);
  int32_t colAlt = 0;  // coefficient (0, 3): columns weighted 1, -1, 1, -1
  for (int i = 0; i < 16; ++i) colAlt += (i % 4 == 0 || i % 4 == 2 ? 1 : -1) * raster[i];
  EXPECT_EQ(dc[3], (colAlt + 1) >> 1);
  // Two unscaled Hadamard passes multiply by 16 and the forward one halves, which leaves the
  // factor 8.
  VaroHadamardT4Dc_c(dc);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dc[i], 8 * raster[i]) << i;
}

TEST(TransformEdgeCases, ChromaDcHadamardQuantisation) {
  int16_t coef[64] = {};
  coef[0] = 40;
  coef[16] = 10;
  coef[32] = -20;
  coef[48] = 6;
  int16_t dc[4], copy[4];
  // Hadamard: 36, (40-20)-(10+6)=4, (40+20)+(10-6)=64, 60-4=56; mf 0x4000 quarters.
  EXPECT_EQ(VaroHadamardQuant2x2_c(coef, 0, 0x4000, dc, copy), 4);
  // The levels are 36, 4, 64 and 56 divided by four, and the return value counts the nonzero ones.
  EXPECT_EQ(dc[0], 9);
  EXPECT_EQ(dc[1], 1);
  EXPECT_EQ(dc[2], 16);
  EXPECT_EQ(dc[3], 14);
  EXPECT_EQ(0, std::memcmp(dc, copy, sizeof(dc)));
  // The OR is zero only if all four DCs were cleared in the coefficient blocks; their levels now
  // live in dc and copy.
  EXPECT_EQ(coef[0] | coef[16] | coef[32] | coef[48], 0);
  int16_t small[64] = {};
  // All four Hadamard values are 1, and a quarter of that is cut to 0, so no level is counted.
  small[0] = 1;
  EXPECT_EQ(VaroHadamardQuant2x2_c(small, 0, 0x4000, dc, copy), 0);

  int16_t s[64] = {};
  s[0] = 30;  // all four Hadamard values 30; threshold 65535 / 0x4000 - 1 = 2
  EXPECT_EQ(VaroHadamardQuant2x2Skip_c(s, 1, 0x4000), 1);
  // A value of 2 equals the threshold and does not pass it. This agrees with the quantiser: (2 +
  // 1) / 4 is cut to 0, while (3 + 1) / 4 gives the first level of 1.
  s[0] = 2;
  EXPECT_EQ(VaroHadamardQuant2x2Skip_c(s, 1, 0x4000), 0);
  EXPECT_EQ(s[0], 2);  // the test form leaves the DCs alone
}

TEST(TransformEdgeCases, ChromaDcInverse) {
  int16_t f[4] = {8, 2, -2, 0};
  // The multiplier 16 halves to 8, so the sums 8, 4, 12 and 8 become 64, 32, 96 and 64 in place.
  VaroDequantIHadamard2x2Dc(f, 16);  // (h * 16) >> 1
  EXPECT_EQ(f[0], (8 + 2 - 2 + 0) * 8);
  EXPECT_EQ(f[1], (8 - 2 - 2 - 0) * 8);
  EXPECT_EQ(f[2], (8 + 2 + 2 - 0) * 8);
  EXPECT_EQ(f[3], (8 - 2 + 2 + 0) * 8);
}

// Both DC reconstruction paths give the standard's luma DC scaling.
TEST(TransformEdgeCases, LumaDcDequantBothPaths) {
  std::mt19937 rng(9);
  for (int qp = 0; qp < 52; ++qp) {
    // Levels small enough for 16-bit scaled values.
    const int bound = std::max(1, 30000 / (16 * 18 * (1 << std::max(0, qp / 6 - 2))));
    // The Hadamard sum of 16 levels can reach 16 * bound, and scaling with the largest norm 18
    // turns that into bound * 288 * 2^(qp/6 - 2). The limit of 30000 therefore keeps results
    // within 16 bits; bound runs from 104 at QP 0 down to 1 at QP 51.
    std::uniform_int_distribution<int> v(-bound, bound);
    int16_t f[16];
    for (auto& x : f) x = static_cast<int16_t>(v(rng));
    int32_t c[16];
    int16_t h[16];
    std::memcpy(h, f, sizeof(h));
    // The expected values are built on the kernel's own Hadamard output, so this test checks the
    // scaling; the transform itself is covered by LumaDcHadamardOrderAndInverse.
    VaroHadamardT4Dc_c(h);
    for (int i = 0; i < 16; ++i) c[i] = h[i];
    int16_t out[16];
    std::memcpy(out, f, sizeof(out));
    // The combined kernel takes a quarter of the table entry, which is exact only once norm << (qp
    // / 6) is sure to be a multiple of four. At QP 12 it is 40 >> 2 = 10, but at QP 0 it would be
    // 10 >> 2 = 2, so low QPs transform first and then scale with rounding.
    if (qp <= 11) {
      VaroHadamardT4Dc_c(out);
      VaroDequantLumaDc4x4(out, qp);
    } else {
      VaroDequantIHadamard4x4_c(out, g_kuiDequantCoeff4x4[qp][0] >> 2);
    }
    // Class 0 applies to all 16 values because each of them is the DC of its block.
    const int32_t ls = 16 * kNorm4[qp % 6][0];
    for (int i = 0; i < 16; ++i) {
      const int32_t want = qp >= 36 ? (c[i] * ls) << (qp / 6 - 6)
                                    : (c[i] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
      ASSERT_EQ(out[i], want) << "qp " << qp << " i " << i;
    }
  }
}

TEST(TransformEdgeCases, DequantTableIsTheStandardScaling) {
  // Scaling a level of 1 yields the multiplier itself. The & 7 in the lookup folds rows 2 and 3
  // onto the entries of rows 0 and 1.
  for (int qp = 0; qp < 52; ++qp)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(g_kuiDequantCoeff4x4[qp][(4 * i + j) & 7], RefScale4x4(1, qp, i, j)) << qp << " " << i << j;
}

TEST(TransformEdgeCases, TransformSkip) {
  uint8_t src[16], pred[16], rec[16];
  for (int k = 0; k < 16; ++k) src[k] = static_cast<uint8_t>(10 * k), pred[k] = 5;
  int16_t c[16];
  VaroTransformSkipResidual4x4_c(c, src, 4, pred, 4);
  // The residual is stored in reverse order and multiplied by 4. For k = 3 it is 30 - 5 = 25, kept
  // as 100 at index 12; dequantisation makes it 400, and reconstruction brings back 25 and adds
  // the prediction of 5.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(c[15 - k], 4 * (10 * k - 5));
  // Dequantised by 4 (flat), the reconstruction gives back the source.
  const uint16_t four[8] = {4, 4, 4, 4, 4, 4, 4, 4};
  VaroDequant4x4Flat_c(c, four);
  VaroTransformSkipRec4x4_c(rec, 4, pred, 4, c);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(rec[k], k == 0 ? 0 : src[k]) << k;  // 0 - 5 clips
  int16_t z[16];
  // Each value equals its own index, so the scanned output directly lists the positions read.
  for (int k = 0; k < 16; ++k) z[k] = static_cast<int16_t>(k);
  int16_t s[16];
  VaroScan4x4TransformSkip_c(s, z);
  const int16_t want[16] = {0, 1, 4, 5, 8, 2, 6, 3, 9, 12, 13, 10, 7, 11, 14, 15};
  EXPECT_EQ(0, std::memcmp(s, want, sizeof(s)));
}

TEST(TransformEdgeCases, Scans4x4) {
  int16_t z[16], s[16];
  for (int k = 0; k < 16; ++k) z[k] = static_cast<int16_t>(k);
  VaroScan4x4DcAc_c(s, z);
  const int16_t zig[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  EXPECT_EQ(0, std::memcmp(s, zig, sizeof(s)));
  VaroScan4x4Ac_c(s, z);
  // The AC scan leaves out the DC and moves the other 15 values to the front; the freed last slot
  // has to be zero so that no stale level remains.
  EXPECT_EQ(0, std::memcmp(s, zig + 1, 15 * sizeof(int16_t)));
  EXPECT_EQ(s[15], 0);
}

TEST(TransformEdgeCases, DequantAndQuantisationShapes) {
  std::mt19937 rng(3);
  // With these ranges a level is at most (3000 + 3000) * 30000 >> 16 = 2746, so it fits in 16
  // bits.
  std::uniform_int_distribution<int> v(-3000, 3000), m(1, 30000), f(0, 3000);
  uint16_t ff[8], mf[8];
  for (int i = 0; i < 8; ++i) ff[i] = static_cast<uint16_t>(f(rng)), mf[i] = static_cast<uint16_t>(m(rng));
  int16_t a[64], b[64];
  for (auto& x : a) x = static_cast<int16_t>(v(rng));
  std::memcpy(b, a, sizeof(a));
  int16_t maxes[4];
  VaroQuantFour4x4Max_c(a, ff, mf, maxes);
  for (int blk = 0; blk < 4; ++blk) {
    int32_t want = 0;
    for (int i = 0; i < 16; ++i) {
      // Eight entries serve 16 coefficients, so the index wraps after two rows.
      const int32_t l = RefQuant(b[16 * blk + i], ff[i & 7], mf[i & 7]);
      ASSERT_EQ(a[16 * blk + i], l);
      want = std::max(want, std::abs(l));
    }
    EXPECT_EQ(maxes[blk], want);
  }
  // The quantisers work in place, so the input is restored before the next form runs.
  std::memcpy(a, b, sizeof(a));
  int16_t mx;
  VaroQuant4x4Max_c(a, ff, mf, &mx);
  int32_t want = 0;
  for (int i = 0; i < 16; ++i) {
    // Unlike the four-block form above, this one applies the first offset and multiplier to the
    // whole block.
    ASSERT_EQ(a[i], RefQuant(b[i], ff[0], mf[0]));
    want = std::max(want, std::abs(static_cast<int32_t>(a[i])));
  }
  EXPECT_EQ(mx, want);
  std::memcpy(a, b, sizeof(a));
  VaroQuant4x4Flat_c(a, ff, mf);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(a[i], RefQuant(b[i], ff[0], mf[0]));
}

// ---------------------------------------------------------------------------
// Round trips at every QP against the naive reference.

TEST(TransformRoundTrip, FourByFourEveryQp) {
  std::mt19937 rng(1);
  for (int qp = 0; qp < 52; ++qp) {
    uint16_t ff[8], mf[8];
    for (int i = 0; i < 8; ++i) {
      const int cls = Class4(i >> 2, i & 3);  // entries 0..3: rows 0 and 2; 4..7: rows 1 and 3
      // The doubling moves the table from a 15-bit to the kernel's 16-bit scale. At QP 0 class 0
      // gets 26214, and at QP 51 it gets 18724 >> 8 = 73.
      mf[i] = static_cast<uint16_t>((2 * kQuant4[qp % 6][cls]) >> (qp / 6));
      // One level step is 65536 / mf, so this offset is a sixth of a step. The smallest mf in the
      // loop is 28, which keeps the divisor above zero and the offset at 390 or less.
      ff[i] = static_cast<uint16_t>((1 << 16) / (6 * mf[i]));
    }
    for (int rep = 0; rep < 20; ++rep) {
      Blocks blk = RandomBlocks(rng);
      // Portable path on an 8x8 area, four-block forms.
      int16_t coef[64];
      VaroDctFourT4_c(coef, blk.src.data(), 16, blk.pred.data(), 32);
      int16_t single[64];
      for (int b = 0; b < 4; ++b) {
        // Turns the block number into a column and row offset in samples: block 3 starts at column
        // 4, row 4. Only the top-left 8x8 samples of the random area are used.
        const int off = 4 * (b & 1), row = 4 * (b >> 1);
        VaroDctT4_c(single + 16 * b, blk.src.data() + 16 * row + off, 16, blk.pred.data() + 32 * row + off, 32);
      }
      // Comparing after each stage, not just at the end, shows which four-block form departs from
      // its single-block counterpart.
      ASSERT_EQ(0, std::memcmp(coef, single, sizeof(coef)));
      VaroQuantFour4x4_c(coef, ff, mf);
      for (int b = 0; b < 4; ++b) VaroQuant4x4_c(single + 16 * b, ff, mf);
      ASSERT_EQ(0, std::memcmp(coef, single, sizeof(coef)));
      VaroDequantFour4x4_c(coef, g_kuiDequantCoeff4x4[qp]);
      for (int b = 0; b < 4; ++b) VaroDequant4x4_c(single + 16 * b, g_kuiDequantCoeff4x4[qp]);
      ASSERT_EQ(0, std::memcmp(coef, single, sizeof(coef)));
      uint8_t rec[8 * 8], rec4[8 * 8];
      VaroIDctFourT4Rec_c(rec, 8, blk.pred.data(), 32, coef);
      for (int b = 0; b < 4; ++b) {
        const int off = 4 * (b & 1), row = 4 * (b >> 1);
        VaroIDctT4Rec_c(rec4 + 8 * row + off, 8, blk.pred.data() + 32 * row + off, 32, single + 16 * b);
      }
      ASSERT_EQ(0, std::memcmp(rec, rec4, sizeof(rec)));

      // Reference path.
      for (int b = 0; b < 4; ++b) {
        const int off = 4 * (b & 1), row = 4 * (b >> 1);
        int32_t x[4][4], y[4][4], d[4][4], r[4][4];
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j)
            x[i][j] = blk.src[16 * (row + i) + off + j] - blk.pred[32 * (row + i) + off + j];
        RefForward4x4(x, y);
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) {
            // Input is the reference's own 32-bit coefficient, so an error in the tested forward
            // transform cannot cancel out here.
            const int32_t l = RefQuant(y[i][j], ff[(4 * i + j) & 7], mf[(4 * i + j) & 7]);
            d[i][j] = RefScale4x4(l, qp, i, j);
          }
        RefInverse4x4(d, r);
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j)
            ASSERT_EQ(rec[8 * (row + i) + off + j], Clip(blk.pred[32 * (row + i) + off + j] + r[i][j]))
                << "qp " << qp << " block " << b << " at " << i << "," << j;
      }
    }
  }
}

TEST(TransformRoundTrip, EightByEightEveryQp) {
  std::mt19937 rng(2);
  int32_t table[6][64];
  // The outer index h selects the column, as the kernels store coefficients column by column. The
  // 16 is the flat weight that RefScale8x8 also uses.
  for (int m = 0; m < 6; ++m)
    for (int h = 0; h < 8; ++h)
      for (int v = 0; v < 8; ++v) table[m][8 * h + v] = 16 * kNorm8[m][Class8(v, h)];
  for (int qp = 0; qp < 52; ++qp) {
    uint16_t mf[64], bias[64];
    for (int h = 0; h < 8; ++h)
      for (int v = 0; v < 8; ++v) {
        // No doubling here, in contrast to the 4x4 test, because this table already has the 16-bit
        // scale.
        mf[8 * h + v] = static_cast<uint16_t>(kQuant8[qp % 6][Class8(v, h)] >> (qp / 6));
        bias[8 * h + v] = static_cast<uint16_t>((1 << 16) / (6 * mf[8 * h + v]));
      }
    for (int rep = 0; rep < 10; ++rep) {
      Blocks blk = RandomBlocks(rng);
      int16_t coef[256], single[256];
      VaroDctFour8x8_c(coef, blk.src.data(), blk.pred.data());
      for (int q = 0; q < 4; ++q) {
        const int off = 8 * (q & 1), row = 8 * (q >> 1);
        VaroDct8x8Sub_c(single + 64 * q, blk.src.data() + 16 * row + off, 16, blk.pred.data() + 32 * row + off, 32);
      }
      ASSERT_EQ(0, std::memcmp(coef, single, sizeof(coef)));
      for (int q = 0; q < 4; ++q) {
        VaroQuant8x8_c(coef + 64 * q, mf, bias);
        // The dequantiser gets the whole six-row table together with the full QP, not a row chosen
        // in advance.
        VaroDequant8x8_c(coef + 64 * q, table, qp);
      }
      // The inverse transform uses its coefficients as working storage, so the single-block path
      // needs a copy made before the first call.
      std::memcpy(single, coef, sizeof(coef));
      // Both buffers start as the prediction because the residual is added in place.
      std::vector<uint8_t> rec(blk.pred), rec4(blk.pred);
      VaroIDctFour8x8Add_c(rec.data(), coef);
      // 256 is eight rows at stride 32, which is where the lower two blocks begin.
      for (int q = 0; q < 4; ++q) VaroIDct8x8Add_c(rec4.data() + 8 * (q & 1) + 256 * (q >> 1), single + 64 * q);
      ASSERT_EQ(rec, rec4);

      for (int q = 0; q < 4; ++q) {
        const int off = 8 * (q & 1), row = 8 * (q >> 1);
        int32_t x[8][8], y[8][8], d[8][8], r[8][8];
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j)
            x[i][j] = blk.src[16 * (row + i) + off + j] - blk.pred[32 * (row + i) + off + j];
        RefForward8x8(x, y);
        for (int v = 0; v < 8; ++v)
          for (int h = 0; h < 8; ++h) {
            const int32_t c = y[v][h];
            // A zero coefficient takes the second branch and still gives level 0, since bias * mf
            // is at most 65536 / 6 and the shift removes it.
            const int32_t l = c > 0 ? static_cast<int32_t>((static_cast<int64_t>(bias[8 * h + v]) + c) * mf[8 * h + v] >> 16)
                                    : -static_cast<int32_t>((static_cast<int64_t>(bias[8 * h + v]) - c) * mf[8 * h + v] >> 16);
            d[v][h] = RefScale8x8(l, qp, v, h);
          }
        RefInverse8x8(d, r);
        for (int i = 0; i < 8; ++i)
          for (int j = 0; j < 8; ++j)
            ASSERT_EQ(rec[32 * (row + i) + off + j], Clip(blk.pred[32 * (row + i) + off + j] + r[i][j]))
                << "qp " << qp << " quadrant " << q << " at " << i << "," << j;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// 8x8 layout.

TEST(Transform8x8Layout, RampAlongX) {
  std::vector<uint8_t> src(16 * 16), pred(16 * 32, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) src[16 * y + x] = static_cast<uint8_t>(10 * (x & 7));
  int16_t coef[256];
  VaroDctFour8x8_c(coef, src.data(), pred.data());
  for (int q = 0; q < 4; ++q) {
    for (int i = 0; i < 64; ++i) {
      // A row of the ramp has equal mirrored sums, so the even horizontal frequencies above 0
      // vanish and 1, 3, 5 and 7 remain, at indices 8, 24, 40 and 56. All rows are alike, so no
      // vertical frequency appears. The DC is 280 per row times 8 rows, or 2240.
      const bool expected = i == 0 || i == 8 || i == 24 || i == 40 || i == 56;
      EXPECT_EQ(coef[64 * q + i] != 0, expected) << "block " << q << " element " << i;
    }
    EXPECT_EQ(coef[64 * q], 2240);
  }
}

TEST(Transform8x8Layout, MinusOneAtTopLeftIsColumnsFirst) {
  // The column pass turns the -1 into -1, -2, -1, -2, -1, 0, -1, -1, and the row pass then
  // transforms these values one by one. Truncation makes the table asymmetric: v 1, h 6 is -1 but
  // v 6, h 1 is -2. A rows-first kernel would give the transposed table and fail.
  static const int kTable[8][8] = {  // [v][h]
      {-1, -2, -1, -2, -1, 0, -1, -1}, {-2, -3, -2, -3, -2, -1, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1},
      {-2, -3, -2, -3, -2, -1, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1}, {0, 0, 0, 0, 0, 0, 0, 0},
      {-1, -2, -1, -2, -1, 0, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1}};
  std::vector<uint8_t> src(16 * 16, 100), pred(16 * 32, 100);
  src[16 * 8 + 8] = 99;  // bottom-right quadrant
  int16_t coef[256];
  VaroDctFour8x8_c(coef, src.data(), pred.data());
  for (int i = 0; i < 192; ++i) ASSERT_EQ(coef[i], 0) << i;
  for (int v = 0; v < 8; ++v)
    for (int h = 0; h < 8; ++h) EXPECT_EQ(coef[192 + 8 * h + v], kTable[v][h]) << "h " << h << " v " << v;
}

TEST(Transform8x8Layout, ScanOfIndices) {
  // Frame zig-zag of the standard in raster order (8 * row + column).
  static const int kRasterZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  int16_t in[64], out[64];
  for (int k = 0; k < 64; ++k) in[k] = static_cast<int16_t>(k);
  VaroScan8x8_c(out, in);
  for (int k = 0; k < 64; ++k) {
    // The expected index is the raster position with row and column exchanged: the second scan
    // position is row 0, column 1, which is stored at 8.
    const int row = kRasterZigzag[k] / 8, col = kRasterZigzag[k] % 8;
    EXPECT_EQ(out[k], 8 * col + row) << k;
  }
  const int16_t head[6] = {0, 8, 1, 2, 9, 16}, tail[5] = {54, 61, 62, 55, 63};
  EXPECT_EQ(0, std::memcmp(out, head, sizeof(head)));
  EXPECT_EQ(0, std::memcmp(out + 59, tail, sizeof(tail)));
}

struct DcCase {
  int16_t dc;
  int delta;
};

TEST(Transform8x8Layout, DcOnlyInverse) {
  // delta is (dc + 32) >> 6, with values on either side of the rounding limits: 31 gives 63 >> 6 =
  // 0, and -33 gives -1 >> 6 = -1.
  const DcCase cases[] = {{32, 1}, {31, 0}, {-32, 0}, {-33, -1}, {640, 10}};
  for (const DcCase& c : cases) {
    uint8_t rec[8 * 32];
    std::memset(rec, 128, sizeof(rec));
    int16_t coef[64] = {c.dc};
    VaroIDct8x8Add_c(rec, coef);
    // Columns 8 to 31 are checked as well, so a kernel that writes past its eight samples is
    // noticed.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(rec[32 * y + x], x < 8 ? 128 + c.delta : 128) << c.dc;
  }
  uint8_t rec[8 * 32];
  std::memset(rec, 250, sizeof(rec));
  int16_t coef[64] = {640};
  VaroIDct8x8Add_c(rec, coef);
  EXPECT_EQ(rec[0], 255);
}

TEST(Transform8x8Layout, FirstVerticalFrequency) {
  // A first-frequency value of 640 gives 960, 800, 480, 240 and then their negatives before
  // rounding. (480 + 32) >> 6 is 8 but (-480 + 32) >> 6 is -7, hence the uneven pairs.
  static const int kRows[8] = {15, 13, 8, 4, -4, -7, -12, -15};
  // Element 1 is vertical frequency 1 and varies with y; element 8 is horizontal frequency 1 and
  // varies with x. A swapped layout would fail both cases.
  for (int element : {1, 8}) {
    uint8_t rec[8 * 32];
    std::memset(rec, 128, sizeof(rec));
    int16_t coef[64] = {};
    coef[element] = 640;
    VaroIDct8x8Add_c(rec, coef);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(rec[32 * y + x] - 128, kRows[element == 1 ? y : x]) << "element " << element << " at " << x << "," << y;
  }
}

void Copy8x8(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss) {
  for (int y = 0; y < 8; ++y) std::memcpy(d + y * ds, s + y * ss, 8);
}

// Binds the copy and inverse-transform functions so that the five-argument form required by
// VaroApply8x8To16x16 remains.
void Rec8x8ThroughWorkBlock(uint8_t* d, int32_t ds, const uint8_t* s, int32_t ss, int16_t* c) {
  VaroIDct8x8RecFixedStride(d, ds, s, ss, c, VaroIDct8x8Add_c, Copy8x8);
}

TEST(Transform8x8Layout, FixedStrideHelpers) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> v(-300, 300), px(0, 255);
  // The stride of 40 differs from the kernels' fixed 32, so the result is right only if the helper
  // converts between the two.
  std::vector<uint8_t> pred(40 * 16), dst(40 * 16, 0), want(16 * 32);
  for (auto& p : pred) p = static_cast<uint8_t>(px(rng));
  int16_t coef[256], copy[256];
  for (auto& c : coef) c = static_cast<int16_t>(v(rng));
  // The expected result is computed first and overwrites its coefficients, so it works on the copy
  // and leaves coef intact for the helper.
  std::memcpy(copy, coef, sizeof(coef));
  for (int y = 0; y < 16; ++y) std::memcpy(&want[32 * y], &pred[40 * y], 16);
  VaroIDctFour8x8Add_c(want.data(), copy);

  // Each quadrant through the stride-32 work block.
  VaroApply8x8To16x16(dst.data(), 40, pred.data(), 40, coef, Rec8x8ThroughWorkBlock);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(dst[40 * y + x], want[32 * y + x]) << x << "," << y;
  // The 24 columns right of the block must keep their initial zeros.
  for (int y = 0; y < 16; ++y)
    for (int x = 16; x < 40; ++x) ASSERT_EQ(dst[40 * y + x], 0);
}

TEST(TransformEdgeCases, DcOnly16x16) {
  uint8_t pred[16 * 16], rec[16 * 16];
  std::memset(pred, 100, sizeof(pred));
  int16_t dc[16];
  // The 31 is the largest addition that rounding still drops: for k = 0, (-481 + 32) >> 6 is -8.
  for (int k = 0; k < 16; ++k) dc[k] = static_cast<int16_t>(64 * (k - 8) + 31);  // +k-8 after rounding
  VaroIDctRecI16x16Dc_c(rec, 16, pred, 16, dc);
  // The DC index is 4 * (y / 4) + x / 4, so this kernel takes its DCs in raster order and not in
  // the quadrant order used for coefficient blocks.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(rec[16 * y + x], 100 + (4 * (y / 4) + x / 4) - 8);
}

TEST(TransformEdgeCases, BlockOffsets) {
  SBlockOffsets o;
  // Different luma and chroma strides make a mix-up visible: luma block 2 lies at 4 * 96 = 384,
  // the matching chroma block at 4 * 48 = 192.
  VaroInitBlockOffsets(&o, 96, 48);
  const int32_t s = 96, c = 48;
  const int32_t luma[16] = {0,         4,         4 * s,      4 * s + 4,  8,          12,
                            4 * s + 8, 4 * s + 12, 8 * s,     8 * s + 4,  12 * s,     12 * s + 4,
                            8 * s + 8, 8 * s + 12, 12 * s + 8, 12 * s + 12};
  for (int b = 0; b < 16; ++b) EXPECT_EQ(o.iBlockOffset[b], luma[b]) << b;
  // U and V both begin at 0, so their offsets are relative to the start of their own plane.
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(o.iBlockOffset[16 + 4 * p], 0);
    EXPECT_EQ(o.iBlockOffset[17 + 4 * p], 4);
    EXPECT_EQ(o.iBlockOffset[18 + 4 * p], 4 * c);
    EXPECT_EQ(o.iBlockOffset[19 + 4 * p], 4 * c + 4);
  }
}

}  // namespace
