// The residual-path kernels of every level against the portable forms and
// the known values of the transforms, quantisers, scans and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/common/scan_order.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/testing/kernel_harness.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/cavlc_kernels.h"
#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/common/x86/transpose_kernels.h"
#endif

namespace {

using VaroEnc::g_kiDequantCoeff8x8;
using VaroEnc::g_kiQuantMultiplier;
using VaroEnc::g_kiQuantMultiplier8x8;
using VaroEnc::g_kiQuantRoundOffset;
using VaroEnc::g_kiQuantRoundOffset8x8;

// Runs the vector kernels of the H.264 residual path, run/level extraction, intra prediction and
// transposes against the portable C forms and against hand-computed values. Most tests are
// parameterised by CPU level: a function table is zeroed, filled for that level's flags, and its
// entries are called on the same input as the portable routine, with outputs compared byte for
// byte. Kernels that are called directly are guarded by feature flags where the test needs them,
// and the dispatch tests compare pointers without running anything. Random input comes from
// generators with fixed seeds, so a failure repeats.
SVaroFuncPtrList Table(VaroCpuFlags flags) {
  SVaroFuncPtrList t;
  std::memset(&t, 0, sizeof(t));
  VaroInitEncodingFuncs(&t, flags);
  VaroInitReconstructionFuncs(&t, flags);
  return t;
}

// Builds the table anew before each test from the level's flags, so a body reaches the kernel
// under test through t_ and the reference through its _c name.
class ResidualKernels : public h264test::KernelLevelTest {
 protected:
  void SetUp() override {
    h264test::KernelLevelTest::SetUp();
    t_ = Table(Flags());
  }
  SVaroFuncPtrList t_;
};

// Draws one generator word per byte and keeps the low 8 bits. Adding or reordering calls changes
// the data that later draws in the same test see.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// ---- Transforms and reconstruction ---------------------------------------

TEST_P(ResidualKernels, IdenticalSourceAndPredictionGiveZeroCoefficients) {
  std::mt19937 rng(1);
  const std::vector<uint8_t> a = RandomBytes(rng, 16 * 24);
  alignas(32) int16_t c[64];
  // The pattern makes each value 0x5555, so a coefficient the kernel forgets to write shows up as
  // non-zero.
  std::memset(c, 0x55, sizeof(c));
  t_.pfDctT4(c, a.data(), 24, a.data(), 24);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], 0) << i;
  std::memset(c, 0x55, sizeof(c));
  // Starting 3 bytes in gives the kernel pointers that are not aligned, which it has to accept for
  // both source and prediction.
  t_.pfDctFourT4(c, a.data() + 3, 24, a.data() + 3, 24);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(c[i], 0) << i;
}

TEST_P(ResidualKernels, InverseOfZeroAndOfDcReconstructs) {
  std::mt19937 rng(2);
  const std::vector<uint8_t> pred = RandomBytes(rng, 16 * 40);
  // A lone DC reaches each sample as (dc + 32) >> 6: 0 gives 0 and 32 gives 1, which is what dc /
  // 32 yields for these two values.
  for (int dc : {0, 32}) {
    alignas(32) int16_t c[64] = {};
    // Blocks lie 16 values apart, so this sets the DC of all four; the single-block call below
    // reads just the first.
    for (int b = 0; b < 4; ++b) c[16 * b] = static_cast<int16_t>(dc);
    std::vector<uint8_t> rec(16 * 40, 0);
    t_.pfIDctT4(rec.data(), 40, pred.data(), 40, c);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(rec[y * 40 + x], std::min(255, pred[y * 40 + x] + dc / 32));
    t_.pfIDctFourT4(rec.data(), 40, pred.data(), 40, c);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(rec[y * 40 + x], std::min(255, pred[y * 40 + x] + dc / 32));
    alignas(16) int16_t dcs[16];
    for (auto& d : dcs) d = static_cast<int16_t>(dc);
    // This entry takes sixteen bare DC values, one for each 4x4 block of the 16x16 area, not whole
    // coefficient blocks.
    t_.pfIDctI16x16Dc(rec.data(), 40, pred.data(), 40, dcs);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) EXPECT_EQ(rec[y * 40 + x], std::min(255, pred[y * 40 + x] + dc / 32));
  }
}

TEST_P(ResidualKernels, ReconstructionClipsAtZeroAnd255) {
  for (int sign : {1, -1}) {
    // (640 + 32) >> 6 is 10 and (-640 + 32) >> 6 is -10, so 250 would reach 260 and 5 would reach
    // -5. The 77 in rec is neither expected result, so an unwritten sample fails.
    std::vector<uint8_t> pred(16 * 16, sign > 0 ? 250 : 5), rec(16 * 16, 77);
    alignas(32) int16_t c[64] = {};
    alignas(16) int16_t dcs[16];
    for (int b = 0; b < 4; ++b) c[16 * b] = static_cast<int16_t>(sign * 640);  // +-10 a sample
    for (auto& d : dcs) d = static_cast<int16_t>(sign * 640);
    const uint8_t want = sign > 0 ? 255 : 0;
    t_.pfIDctT4(rec.data(), 16, pred.data(), 16, c);
    // The bottom-right sample is checked, which also shows that the kernel got as far as the last
    // row and column.
    EXPECT_EQ(rec[3 * 16 + 3], want);
    t_.pfIDctFourT4(rec.data(), 16, pred.data(), 16, c);
    EXPECT_EQ(rec[7 * 16 + 7], want);
    t_.pfIDctI16x16Dc(rec.data(), 16, pred.data(), 16, dcs);
    EXPECT_EQ(rec[15 * 16 + 15], want);
    // A DC near the top of the 16-bit range clips the same as the portable form.
    for (auto& d : dcs) d = static_cast<int16_t>(sign > 0 ? 32767 : -32768);
    // 32767 + 32 does not fit in 16 bits. A kernel that let the rounding wrap would add a large
    // negative offset and give 0 where 255 is wanted.
    t_.pfIDctI16x16Dc(rec.data(), 16, pred.data(), 16, dcs);
    EXPECT_EQ(rec[0], want);
  }
}

// Residuals of -255..255, transformed, quantised and dequantised at every
// QP as the encoder does, then reconstructed: identical bytes everywhere,
// the four-block forms equal to four single calls, the coefficients kept.
TEST_P(ResidualKernels, RoundTripAtEveryQpMatchesPortable) {
  std::mt19937 rng(3);
  for (int qp = 0; qp < 52; ++qp) {
    for (int rep = 0; rep < 8; ++rep) {
      // Both areas are 8x8 with a stride of 8, so rows follow one another without a gap.
      const std::vector<uint8_t> src = RandomBytes(rng, 8 * 8), pred = RandomBytes(rng, 8 * 8);
      alignas(32) int16_t a[64], b[64];
      t_.pfDctFourT4(a, src.data(), 8, pred.data(), 8);
      VaroDctFourT4_c(b, src.data(), 8, pred.data(), 8);
      // a follows the table and b the portable forms. They are compared after each stage, so a
      // mismatch is reported at the first stage that causes it.
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
      for (int k = 0; k < 4; ++k) {
        alignas(16) int16_t single[16];
        // Block k starts at row 4 * (k >> 1), which is 32 bytes down at stride 8, and at column 4
        // * (k & 1). Block 3 therefore starts at byte 36.
        t_.pfDctT4(single, src.data() + 32 * (k >> 1) + 4 * (k & 1), 8, pred.data() + 32 * (k >> 1) + 4 * (k & 1), 8);
        ASSERT_EQ(0, std::memcmp(single, b + 16 * k, sizeof(single)));
      }
      t_.pfQuantizationFour4x4(a, g_kiQuantRoundOffset[qp], g_kiQuantMultiplier[qp]);
      VaroQuantFour4x4_c(b, g_kiQuantRoundOffset[qp], g_kiQuantMultiplier[qp]);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
      t_.pfDequantizationFour4x4(a, g_kuiDequantCoeff4x4[qp]);
      VaroDequantFour4x4_c(b, g_kuiDequantCoeff4x4[qp]);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
      // Taken before the inverse, since the check at the end of the loop requires the inverse
      // kernels to leave the coefficients as they were.
      int16_t kept[64];
      std::memcpy(kept, a, sizeof(a));
      std::vector<uint8_t> ra(8 * 8), rb(8 * 8), rs(8 * 8);
      t_.pfIDctFourT4(ra.data(), 8, pred.data(), 8, a);
      VaroIDctFourT4Rec_c(rb.data(), 8, pred.data(), 8, b);
      ASSERT_EQ(ra, rb) << "qp " << qp;
      for (int k = 0; k < 4; ++k) {
        const int o = 32 * (k >> 1) + 4 * (k & 1);
        t_.pfIDctT4(rs.data() + o, 8, pred.data() + o, 8, a + 16 * k);
      }
      ASSERT_EQ(rs, rb) << "qp " << qp;
      ASSERT_EQ(0, std::memcmp(kept, a, sizeof(a)));
    }
  }
}

H264_INSTANTIATE_KERNEL_LEVELS(ResidualKernels);

#if !defined(LUMEN_H264_PORTABLE_ONLY)
// The exported in-place entries equal the portable reconstruction.
TEST(ExportedReconstruction, InPlaceEntriesMatchPortable) {
  // The entries are called by name, not through a table, so the host's own flags decide which ones
  // can run. An AVX2 entry on a CPU without AVX2 would stop the program with an illegal
  // instruction.
  const VaroCpuFlags host = h264test::HostFlags();
  std::mt19937 rng(4);
  std::vector<uint8_t> block = RandomBytes(rng, 8 * 20);
  alignas(32) int16_t c[64];
  // Values from -400 to 400, large enough to make some samples clip.
  for (auto& v : c) v = static_cast<int16_t>(static_cast<int>(rng() % 801) - 400);
  std::vector<uint8_t> want(block.size());
  VaroIDctT4Rec_c(want.data(), 20, block.data(), 20, c);
  std::vector<void (*)(uint8_t*, int32_t, int16_t*)> single = {IdctResAddPred_mmx, IdctResAddPred_sse2};
  if (host & CPU_FLAG_AVX2) single.push_back(IdctResAddPred_avx2);
  for (auto* f : single) {
    // The entry overwrites its prediction, so each one starts from a fresh copy of the block.
    std::vector<uint8_t> got = block;
    f(got.data(), 20, c);
    // The portable call wrote four bytes a row into a zeroed buffer, while the in-place result
    // still holds the old block around them. Only the 4x4 area can be compared.
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0, std::memcmp(got.data() + 20 * y, want.data() + 20 * y, 4));
  }
  if (host & CPU_FLAG_AVX2) {
    VaroIDctFourT4Rec_c(want.data(), 20, block.data(), 20, c);
    std::vector<uint8_t> got = block;
    IdctFourResAddPred_avx2(got.data(), 20, c);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(0, std::memcmp(got.data() + 20 * y, want.data() + 20 * y, 8));
  }
}
#endif

// ---- Quantisation ----------------------------------------------------------

TEST_P(ResidualKernels, QuantiserExtremes) {
  const uint16_t m = 13107;
  alignas(32) int16_t c[16] = {-32768};
  // The magnitude 32768 exists only as an unsigned word. The level is 32768 * 13107 >> 16 = 6553
  // with the sign put back.
  t_.pfQuantizationDc4x4(c, 0, m);
  EXPECT_EQ(c[0], -((32768 * m) >> 16));
  alignas(16) uint16_t ff[8], mf[8];
  // 32768 + 32767 = 65535 is the largest sum that fits in an unsigned word, and 65535 * 32767 >>
  // 16 = 32766.
  for (int i = 0; i < 8; ++i) ff[i] = 32767, mf[i] = 32767;
  alignas(32) int16_t d[64] = {};
  d[5] = -32768;
  t_.pfQuantization4x4(d, ff, mf);
  EXPECT_EQ(d[5], -32766);
  // With these factors an unmasked zero coefficient would become 32767 * 32767 >> 16 = 16383, so
  // this checks the zero rule as well.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(d[i], i == 5 ? -32766 : 0) << i;
  }
  std::memset(d, 0, sizeof(d));
  // Index 40 is in the third block, so the four-block form has to carry the same edge case past
  // its first registers.
  d[40] = -32768;
  t_.pfQuantizationFour4x4(d, ff, mf);
  EXPECT_EQ(d[40], -32766);
}

TEST_P(ResidualKernels, ZeroStaysZeroWithTheEncoderTables) {
  for (int qp = 0; qp < 52; ++qp) {
    alignas(32) int16_t c[64] = {};
    // Starting the maxima at 7 shows that the kernel stores a 0 even when it finds nothing.
    int16_t mx[4] = {7, 7, 7, 7};
    t_.pfQuantization4x4(c, g_kiQuantRoundOffset[qp + 6], g_kiQuantMultiplier[qp]);
    t_.pfQuantizationFour4x4(c, g_kiQuantRoundOffset[qp + 6], g_kiQuantMultiplier[qp]);
    // A doubled offset with a halved multiplier divides by twice as much while keeping the same
    // rounding fraction, the form used for DC values.
    t_.pfQuantizationDc4x4(c, static_cast<uint16_t>(g_kiQuantRoundOffset[qp][0] * 2), g_kiQuantMultiplier[qp][0] >> 1);
    t_.pfQuantizationFour4x4Max(c, g_kiQuantRoundOffset[qp], g_kiQuantMultiplier[qp], mx);
    // The vector 8x8 quantisers do not mask zeros, so this holds only while each offset times its
    // multiplier stays below 65536 in the tables.
    EXPECT_EQ(t_.pfQuantization8x8(c, g_kiQuantMultiplier8x8[qp], g_kiQuantRoundOffset8x8[qp]), 0) << qp;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(c[i], 0) << "qp " << qp << " at " << i;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mx[k], 0);
  }
}

TEST_P(ResidualKernels, FourBlockMaxima) {
  alignas(32) int16_t c[64] = {};
  int16_t mx[4];
  const uint16_t* ff = g_kiQuantRoundOffset[26];
  const uint16_t* mf = g_kiQuantMultiplier[26];
  t_.pfQuantizationFour4x4Max(c, ff, mf, mx);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mx[k], 0);
  // A coefficient that quantises to -5 in block 2 only.
  int16_t probe = 0;
  // Searches for the smallest magnitude that the portable quantiser turns into -5, so the test
  // does not depend on particular table entries.
  for (int v = 1; v < 32767; ++v) {
    int16_t x[16] = {};
    x[0] = static_cast<int16_t>(-v);
    VaroQuant4x4_c(x, ff, mf);
    if (x[0] == -5) {
      probe = static_cast<int16_t>(-v);
      break;
    }
  }
  ASSERT_NE(probe, 0);
  // Index 32 is the first coefficient of block 2. The level must keep its sign while the maximum
  // reports its magnitude, 5.
  c[32] = probe;
  t_.pfQuantizationFour4x4Max(c, ff, mf, mx);
  EXPECT_EQ(c[32], -5);
  EXPECT_EQ(mx[0], 0);
  EXPECT_EQ(mx[1], 0);
  EXPECT_EQ(mx[2], 5);
  EXPECT_EQ(mx[3], 0);
}

TEST_P(ResidualKernels, Quant8x8OverwritesAllZeroBlock) {
  alignas(32) int16_t c[64];
  // Inputs of -1, 0 and 1 all quantise to 0 here. The kernel returns 0 but still has to store the
  // zeros, because the buffer held non-zero values.
  for (int i = 0; i < 64; ++i) c[i] = static_cast<int16_t>((i % 3) - 1);
  EXPECT_EQ(t_.pfQuantization8x8(c, g_kiQuantMultiplier8x8[40], g_kiQuantRoundOffset8x8[40]), 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(c[i], 0) << i;
}

TEST_P(ResidualKernels, QuantisersMatchPortableOnEncoderRanges) {
  std::mt19937 rng(5);
  for (int rep = 0; rep < 2000; ++rep) {
    // 52 and 5 share no factor, so 260 consecutive repetitions pair each QP with each of the five
    // cases once.
    const int qp = rep % 52;
    alignas(32) int16_t a[64], b[64];
    // Every fourth repetition covers the whole 16-bit range, -32768 included; the others draw from
    // -9181 to 9180.
    const int range = rep % 4 == 0 ? 32768 : 9181;
    for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range)) - range);
    // These are the repetitions that reach case 0, so the 4x4 quantiser sees zeros mixed with
    // non-zero values in one register.
    if (rep % 5 == 0) {
      for (int i = 0; i < 64; i += 2) a[i] = b[i] = 0;
    }
    const uint16_t* ff = g_kiQuantRoundOffset[qp + 6 * (rep & 1)];
    switch (rep % 5) {
      case 0:
        t_.pfQuantization4x4(a, ff, g_kiQuantMultiplier[qp]);
        VaroQuant4x4_c(b, ff, g_kiQuantMultiplier[qp]);
        break;
      case 1: {
        int16_t ma[4], mb[4];
        t_.pfQuantizationFour4x4Max(a, ff, g_kiQuantMultiplier[qp], ma);
        VaroQuantFour4x4Max_c(b, ff, g_kiQuantMultiplier[qp], mb);
        ASSERT_EQ(0, std::memcmp(ma, mb, sizeof(ma)));
        break;
      }
      case 2:
        // Only zero against non-zero is compared, which is the part of the answer that the two
        // forms share.
        ASSERT_EQ(t_.pfQuantization8x8(a, g_kiQuantMultiplier8x8[qp], g_kiQuantRoundOffset8x8[qp]) != 0,
                  VaroQuant8x8_c(b, g_kiQuantMultiplier8x8[qp], g_kiQuantRoundOffset8x8[qp]) != 0);
        break;
      case 3:
        t_.pfQuantizationDc4x4(a, static_cast<uint16_t>(ff[0] * 2), g_kiQuantMultiplier[qp][0] >> 1);
        VaroQuant4x4Dc_c(b, static_cast<uint16_t>(ff[0] * 2), g_kiQuantMultiplier[qp][0] >> 1);
        break;
      default: {
        alignas(16) int16_t la[16], lb[16], ka[4], kb[4];
        // With DCs of at most 2000 in magnitude, the sum of four stays within 8000 and does not
        // overflow 16 bits.
        for (int k = 0; k < 4; ++k) a[16 * k] = b[16 * k] = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
        const uint16_t f2 = static_cast<uint16_t>(ff[0] * 2), m2 = g_kiQuantMultiplier[qp][0] >> 1;
        // The skip form has to run first: the full form clears the DC values it reads. Its vector
        // version counts levels where the portable one answers 0 or 1, hence the comparison with
        // 0.
        ASSERT_EQ(t_.pfQuantizationHadamard2x2Skip(a, f2, m2) != 0, VaroHadamardQuant2x2Skip_c(b, f2, m2) != 0);
        ASSERT_EQ(t_.pfQuantizationHadamard2x2(a, f2, m2, la, ka), VaroHadamardQuant2x2_c(b, f2, m2, lb, kb));
        ASSERT_EQ(0, std::memcmp(la, lb, 8));
        ASSERT_EQ(0, std::memcmp(ka, kb, 8));
      }
    }
    // All 64 values are compared, so a kernel that writes beyond the block it was given also
    // fails.
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "case " << rep % 5 << " qp " << qp;
  }
}

TEST_P(ResidualKernels, ChromaDcTransformAndQuantiser) {
  alignas(32) int16_t c[64] = {};
  // The 9s expose a level that is not written; both output arrays must receive the same four
  // values.
  int16_t l[4] = {9, 9, 9, 9}, k[4] = {9, 9, 9, 9};
  // 32768 has its top bit set, so the multiplier must be treated as unsigned. It then means one
  // half, as (x * 32768) >> 16.
  EXPECT_EQ(t_.pfQuantizationHadamard2x2(c, 0, 32768, l, k), 0);
  EXPECT_EQ(t_.pfQuantizationHadamard2x2Skip(c, 0, 32768), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l[i] | k[i], 0);
  c[0] = 100;
  c[5] = 3;  // not a DC: left alone
  // One non-zero DC reaches all four outputs, so the count is 4. The skip form takes its input as
  // const, so the full call below still finds the 100.
  EXPECT_NE(t_.pfQuantizationHadamard2x2Skip(c, 0, 32768), 0);
  EXPECT_EQ(t_.pfQuantizationHadamard2x2(c, 0, 32768, l, k), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(l[i], 50) << i;  // every transformed value is 100, halved by the multiplier
    EXPECT_EQ(k[i], 50) << i;
  }
  // The DC inputs are consumed, while the AC value at index 5 must survive.
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[5], 3);
}

TEST_P(ResidualKernels, LumaDcHadamard) {
  alignas(32) int16_t c[256] = {};
  alignas(16) int16_t out[16];
  // The sixteen DCs add up to 524272, and half of that is far above 32767, so output 0 saturates.
  // The other outputs cancel to 0.
  for (int b = 0; b < 16; ++b) c[16 * b] = 32767;
  t_.pfTransformHadamard4x4Dc(out, c);
  EXPECT_EQ(out[0], 32767);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(out[i], 0) << i;
  std::memset(c, 0, sizeof(c));
  // A single input reaches each output unscaled, and (-3 + 1) >> 1 = -1. Shifting without the
  // added 1 would give -2.
  c[0] = -3;
  t_.pfTransformHadamard4x4Dc(out, c);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], -1) << i;
  // Block 4 holds the DC of block row 0, column 2: every row reads 1, -1, -1, 1.
  std::memset(c, 0, sizeof(c));
  c[16 * 4] = 2;
  t_.pfTransformHadamard4x4Dc(out, c);
  // The input 2 becomes (2 + 1) >> 1 = 1 and (-2 + 1) >> 1 = -1, so the signs of the transform can
  // be read directly from the output.
  const int16_t row[4] = {1, -1, -1, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], row[i & 3]) << i;
}

// ---- Dequantisation --------------------------------------------------------

TEST_P(ResidualKernels, DequantisersKnownValues) {
  alignas(16) const uint16_t scale[8] = {10, 13, 10, 13, 13, 16, 13, 16};
  alignas(32) int16_t c[64];
  for (auto& v : c) v = 1;
  t_.pfDequantization4x4(c, scale);
  // Levels of 1 return the scales themselves, which shows that the eight entries repeat every two
  // rows.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], scale[i & 7]) << i;
  for (auto& v : c) v = 1;
  t_.pfDequantizationFour4x4(c, scale);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(c[i], scale[i & 7]) << i;
  // QP 41 shifts by 0, so 576 is the scale itself. QP 11 uses the same scale with a shift of 5:
  // (576 + 16) >> 5 = 18 and (-576 + 16) >> 5 = -18. QP 12 moves on to the next shift and the
  // first scale row.
  struct Case {
    int qp;
    int16_t level, want;
  } cases[] = {{12, 1, 20}, {11, 1, 18}, {41, 1, 576}, {11, -1, -18}};
  for (const Case& k : cases) {
    std::memset(c, 0, sizeof(c));
    c[0] = k.level;
    t_.pfDequantization8x8(c, g_kiDequantCoeff8x8, k.qp);
    EXPECT_EQ(c[0], k.want) << "qp " << k.qp;
  }
}

TEST_P(ResidualKernels, Dequant8x8EveryQpMatchesPortable) {
  std::mt19937 rng(6);
  for (int qp = 0; qp < 52; ++qp) {
    for (int rep = 0; rep < 20; ++rep) {
      alignas(32) int16_t a[64], b[64];
      // The wide range at low QP can take results past 16 bits: at QP 11 a scale of 576 exceeds
      // 32767 for levels above 1820, and both forms must then keep the same low 16 bits.
      const int range = qp < 12 ? 2000 : (rep & 1 ? 60 : 4);
      for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      t_.pfDequantization8x8(a, g_kiDequantCoeff8x8, qp);
      VaroDequant8x8_c(b, g_kiDequantCoeff8x8, qp);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "qp " << qp;
    }
  }
}

TEST_P(ResidualKernels, InverseLumaDcHadamard) {
  // A lone DC spreads evenly, so sixteen times 1 * 5 is expected with no rounding or shift.
  alignas(16) int16_t c[16] = {1};
  t_.pfDequantizationIHadamard4x4(c, 5);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], 5) << i;
  std::memset(c, 0, sizeof(c));
  c[1] = 1;
  t_.pfDequantizationIHadamard4x4(c, 5);
  // Column 1 has the sign pattern + + - - across a row, the same in all four rows.
  const int16_t row[4] = {5, 5, -5, -5};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], row[i & 3]) << i;
  std::mt19937 rng(7);
  for (int rep = 0; rep < 500; ++rep) {
    alignas(16) int16_t a[16], b[16];
    // Full-range inputs and multipliers overflow freely. The forms still agree because sums and
    // products modulo 2^16 do not depend on the order of scaling and transform.
    for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<int16_t>(rng());
    const uint16_t mf = static_cast<uint16_t>(rng());
    t_.pfDequantizationIHadamard4x4(a, mf);
    VaroDequantIHadamard4x4_c(b, mf);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
  }
}

// ---- Scans and statistics --------------------------------------------------

TEST_P(ResidualKernels, ScanOrders) {
  alignas(32) int16_t in[64], out[64];
  // Each value equals its own index, so the output lists the source positions in scan order.
  for (int k = 0; k < 64; ++k) in[k] = static_cast<int16_t>(k);
  t_.pfScan8x8(out, in);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], kVaroZigzag8x8[k]) << k;
  std::memset(in, 0, sizeof(in));
  // A second look at orientation: index 8 must come out at scan position 1, so a transposed scan
  // table would fail here.
  in[8] = 7;
  t_.pfScan8x8(out, in);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(out[k], k == 1 ? 7 : 0) << k;
  for (int k = 0; k < 16; ++k) in[k] = static_cast<int16_t>(k);
  const int16_t zigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  // The zigzag without its DC, moved up one place. The last entry has no source and must be
  // written as 0, which the 0x55 fill below makes visible.
  const int16_t ac[16] = {1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15, 0};
  t_.pfScan4x4(out, in);
  EXPECT_EQ(0, std::memcmp(out, zigzag, sizeof(zigzag)));
  std::memset(out, 0x55, sizeof(out));
  t_.pfScan4x4Ac(out, in);
  EXPECT_EQ(0, std::memcmp(out, ac, sizeof(ac)));
}

TEST_P(ResidualKernels, CountsAndLastIndices) {
  alignas(32) int16_t l[64] = {};
  EXPECT_EQ(t_.pfGetNoneZeroCount(l), 0);
  // An empty block has no last index and reports -1.
  for (auto* f : {t_.pfCoeffLast[COEFF_LAST_LUMA_4x4], t_.pfCoeffLast[COEFF_LAST_LUMA_8x8]}) EXPECT_EQ(f(l), -1);
  l[0] = 3;
  EXPECT_EQ(t_.pfCoeffLast[COEFF_LAST_LUMA_4x4](l), 0);
  EXPECT_EQ(t_.pfCoeffLast[COEFF_LAST_LUMA_8x8](l), 0);
  // Only the final position is set, so the 64-value form has to look through to its last register.
  l[0] = 0;
  l[63] = -1;
  EXPECT_EQ(t_.pfCoeffLast[COEFF_LAST_LUMA_8x8](l), 63);
  l[63] = 0;
  l[15] = 32767;
  EXPECT_EQ(t_.pfGetNoneZeroCount(l), 1);
  for (int i = 0; i < 16; ++i) l[i] = -1;
  EXPECT_EQ(t_.pfGetNoneZeroCount(l), 16);
  EXPECT_EQ(t_.pfCoeffLast[COEFF_LAST_LUMA_4x4](l), 15);
  // Every single non-zero position, every last position of a random block.
  std::mt19937 rng(8);
  for (int rep = 0; rep < 3000; ++rep) {
    for (auto& v : l) v = rng() % 3 == 0 ? static_cast<int16_t>(rng()) : 0;
    // Clears everything from cut onwards. The 65 possible cuts run from an empty block to an
    // untouched one, which moves the last non-zero position over the whole block.
    const int cut = rep % 65;
    for (int i = cut; i < 64; ++i) l[i] = 0;
    ASSERT_EQ(t_.pfGetNoneZeroCount(l), VaroGetNoneZeroCount_c(l));
    ASSERT_EQ(t_.pfCoeffLast[COEFF_LAST_LUMA_4x4](l), VaroGetLastNonZero16_c(l));
    ASSERT_EQ(t_.pfCoeffLast[COEFF_LAST_LUMA_8x8](l), VaroGetLastNonZero64_c(l));
  }
}

TEST_P(ResidualKernels, RunScores4x4) {
  // A level scores by the run of zeros before it: none at position 0 gives 3, fifteen at position
  // 15 give 0. Positions 7 and 8 give 0 + 3, and positions 0 and 1 give 3 + 3. The level of 5
  // scores as 1 does, so size plays no part here.
  struct Case {
    std::vector<int> positions;
    int16_t level;
    int want;
  } cases[] = {{{0}, 1, 3}, {{15}, 1, 0}, {{0, 1}, 1, 6}, {{7, 8}, 1, 3}, {{0}, 5, 3}};
  for (const Case& k : cases) {
    alignas(16) int16_t l[16] = {};
    for (int p : k.positions) l[p] = k.level;
    EXPECT_EQ(t_.pfCalculateSingleCtr4x4(l), k.want) << k.positions.size() << " at " << k.positions[0];
  }
  // Every pattern of non-zero levels.
  for (int m = 0; m < 65536; ++m) {
    alignas(16) int16_t l[16];
    // Bit i of m decides whether position i is non-zero, and the sign alternates with the position
    // so that both signs are tested.
    for (int i = 0; i < 16; ++i) l[i] = static_cast<int16_t>((m >> i) & 1 ? (i & 1 ? -1 : 1) : 0);
    ASSERT_EQ(t_.pfCalculateSingleCtr4x4(l), VaroCalculateSingleCtr4x4_c(l)) << m;
  }
}

TEST_P(ResidualKernels, RunScores8x8) {
  // From a score of 6 upwards the vector forms stop and answer 9, while the portable form keeps
  // its real sum, so the two need different expectations.
  const bool kbVector = t_.pfDecimateScore64 != VaroDecimateScore64_c;
  alignas(32) int16_t l[64] = {};
  EXPECT_EQ(t_.pfDecimateScore64(l), 0);
  // A magnitude above 1 answers 9 at once wherever it stands: first, middle or last position.
  for (int p : {0, 17, 63}) {
    l[p] = p == 17 ? -2 : 2;
    EXPECT_EQ(t_.pfDecimateScore64(l), 9) << p;
    l[p] = 0;
  }
  // -32768 has no positive 16-bit counterpart, so a test for large levels based on a signed
  // absolute value could miss it.
  l[5] = -32768;
  EXPECT_EQ(t_.pfDecimateScore64(l), 9);
  l[5] = 0;
  l[0] = 1;
  l[1] = -1;
  EXPECT_EQ(t_.pfDecimateScore64(l), kbVector ? 9 : 6);
  l[0] = l[1] = 0;
  // A run of 24 zeros before the level scores 0 and a run of 23 scores 1, so these two cases pin
  // the edge of the table.
  l[24] = -1;
  EXPECT_EQ(t_.pfDecimateScore64(l), 0);
  l[24] = 0;
  l[23] = 1;
  EXPECT_EQ(t_.pfDecimateScore64(l), 1);
  // Random sparse +-1 blocks: the same answer wherever it matters (below 6).
  std::mt19937 rng(9);
  for (int rep = 0; rep < 20000; ++rep) {
    std::memset(l, 0, sizeof(l));
    const int n = 1 + static_cast<int>(rng() % 4);
    // Positions may repeat, so n is an upper bound on the number of levels, not an exact count.
    for (int i = 0; i < n; ++i) l[rng() % 64] = rng() & 1 ? 1 : -1;
    if (rep % 50 == 0) l[rng() % 64] = 3;
    const int want = VaroDecimateScore64_c(l);
    const int got = t_.pfDecimateScore64(l);
    // Below 6 the scores must be equal; from there on it is enough that both are at least 6.
    if (want < 6) {
      ASSERT_EQ(got, want);
    } else {
      ASSERT_GE(got, 6);
    }
  }
}

// ---- Dispatch --------------------------------------------------------------

#if !defined(LUMEN_H264_PORTABLE_ONLY)
// The leading-zero-count and BMI2 forms only with their feature bits; the
// earlier forms stay otherwise.
TEST(ResidualDispatch, LzcntAndBmi2FormsNeedTheirBits) {
  // Flag sets put together by hand, so that a feature bit can be missing from a level that often
  // has it.
  const VaroCpuFlags sse42 = h264test::LevelFlags("sse41") | CPU_FLAG_SSE42;
  const VaroCpuFlags avx2 = h264test::LevelFlags("avx2");
  struct Case {
    VaroCpuFlags flags;
    PCoeffStatFunc last16, last64, score64;
  } cases[] = {
      {sse42, VaroGetLastNonZero16_sse2, VaroGetLastNonZero64_sse2, VaroDecimateScore64_sse2},
      {sse42 | CPU_FLAG_LZCNT, VaroGetLastNonZero16_sse42, VaroGetLastNonZero64_sse42, VaroDecimateScore64_sse2},
      {avx2, VaroGetLastNonZero16_sse2, VaroGetLastNonZero64_sse2, VaroDecimateScore64_sse2},
      {avx2 | CPU_FLAG_BMI2, VaroGetLastNonZero16_sse2, VaroGetLastNonZero64_sse2, VaroDecimateScore64_sse2},
      {avx2 | CPU_FLAG_LZCNT, VaroGetLastNonZero16_sse42, VaroGetLastNonZero64_sse42, VaroDecimateScore64_sse2},
      {avx2 | CPU_FLAG_LZCNT | CPU_FLAG_BMI2, VaroGetLastNonZero16_sse42, VaroGetLastNonZero64_avx2,
       VaroDecimateScore64_avx2},
  };
  for (const Case& k : cases) {
    // The table is built but none of its kernels are called, so flags that the host lacks do no
    // harm here.
    const SVaroFuncPtrList t = Table(k.flags);
    EXPECT_EQ(t.pfCoeffLast[COEFF_LAST_LUMA_4x4], k.last16) << std::hex << k.flags;
    EXPECT_EQ(t.pfCoeffLast[COEFF_LAST_LUMA_8x8], k.last64) << std::hex << k.flags;
    EXPECT_EQ(t.pfDecimateScore64, k.score64) << std::hex << k.flags;
  }
}

TEST(ResidualDispatch, LaterLevelsWinForTheForwardTransform) {
  EXPECT_EQ(Table(CPU_FLAG_MMXEXT).pfDctT4, VaroDctT4_mmx);
  EXPECT_EQ(Table(CPU_FLAG_MMXEXT).pfIDctT4, VaroIDctT4Rec_mmx);
  // With both bits set the AVX2 form must replace the SSE2 one, so the order in which the table is
  // filled matters.
  EXPECT_EQ(Table(CPU_FLAG_SSE2 | CPU_FLAG_AVX2).pfDctT4, VaroDctT4_avx2);
  EXPECT_EQ(Table(CPU_FLAG_SSE2).pfDctT4, VaroDctT4_sse2);
}
#endif

}  // namespace

// ---- CAVLC run and level extraction ----------------------------------------

#if !defined(LUMEN_H264_PORTABLE_ONLY)
namespace {

class CavlcExtraction : public h264test::KernelLevelTest {};

TEST_P(CavlcExtraction, MatchesPortableAndKnownCases) {
  // The kernel is called by name, with no table to fall back on, so levels without SSE4.2 have to
  // be skipped.
  if (!(Flags() & CPU_FLAG_SSE42)) GTEST_SKIP() << "no SSE4.2 at this level";
  alignas(16) int16_t c[16] = {};
  uint8_t r[16];
  int16_t l[16];
  int32_t n = -1;
  std::memset(r, 0x55, sizeof(r));
  // The return value is the number of zeros below the last level, n the number of levels. For an
  // empty block both are 0 and the runs must be cleared as well.
  EXPECT_EQ(CavlcParamCal_sse42(c, r, l, &n, 15), 0);
  EXPECT_EQ(n, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], 0) << i;
  // One level at the top leaves fifteen zeros below it, which appear both in the return value and
  // as its run.
  c[15] = -7;
  EXPECT_EQ(CavlcParamCal_sse42(c, r, l, &n, 15), 15);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(l[0], -7);
  EXPECT_EQ(r[0], 15);  // all the zeros below it, as the portable routine counts
  for (int i = 0; i < 16; ++i) c[i] = static_cast<int16_t>(i + 1);
  EXPECT_EQ(CavlcParamCal_sse42(c, r, l, &n, 15), 0);
  EXPECT_EQ(n, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], 0) << i;
  // Chroma DC: four levels only, whatever follows them.
  for (int i = 4; i < 16; ++i) c[i] = 9;
  // The last argument is the highest index to read. With 3, the 9s from index 4 on must not be
  // counted.
  EXPECT_EQ(CavlcParamCal_sse42(c, r, l, &n, 3), 0);
  EXPECT_EQ(n, 4);
  std::mt19937 rng(12);
  for (int rep = 0; rep < 20000; ++rep) {
    // End indices 3, 14 and 15 stand for blocks of 4, 15 and 16 coefficients.
    const int32_t e = rep % 3 == 0 ? 3 : (rep % 3 == 1 ? 14 : 15);
    for (int i = 0; i < 16; ++i) c[i] = rng() % 3 == 0 ? static_cast<int16_t>(static_cast<int>(rng() % 41) - 20) : 0;
    uint8_t ra[16], rb[16];
    int16_t la[16], lb[16];
    // The counts start at different values, so they cannot match by accident if neither routine
    // stores one.
    int32_t na = -1, nb = -2;
    ASSERT_EQ(CavlcParamCal_sse42(c, ra, la, &na, e), VaroEnc::CavlcParamCal_c(c, rb, lb, &nb, e));
    ASSERT_EQ(na, nb);
    // Only the first na entries are compared; the sse42 and portable forms may leave different
    // leftovers after them.
    ASSERT_EQ(0, std::memcmp(la, lb, 2 * na));
    ASSERT_EQ(0, std::memcmp(ra, rb, na));
  }
}

H264_INSTANTIATE_KERNEL_LEVELS(CavlcExtraction);

}  // namespace
#endif

// ---- Intra predictors ------------------------------------------------------

namespace {

class IntraPredictorLevels : public h264test::KernelLevelTest {};

TEST_P(IntraPredictorLevels, EveryPredictorMatchesPortableOnAdversarialNeighbours) {
  SVaroFuncPtrList t, c;
  std::memset(&t, 0, sizeof(t));
  std::memset(&c, 0, sizeof(c));
  VaroInitIntraPredFuncs(&t, Flags());
  // Flags of 0 select no vector forms, so c becomes the portable reference table.
  VaroInitIntraPredFuncs(&c, 0);
  struct Group {
    PfIntraPredictor* got;
    PfIntraPredictor* want;
    int count, size;
  } groups[] = {{t.pfLumaI16x16Pred, c.pfLumaI16x16Pred, I16x16_PRED_MODES, 256},
                {t.pfLumaI4x4Pred, c.pfLumaI4x4Pred, I4x4_PRED_MODES, 16},
                {t.pfChromaPred, c.pfChromaPred, CHROMA_PRED_MODES, 64}};
  constexpr int kStride = 48;
  std::vector<h264test::NamedFill> fills = h264test::AdversarialFills(13);
  fills.push_back({"alternating", h264test::StripeFill(1, true)});
  for (const auto& fill : fills) {
    std::vector<uint8_t> plane(kStride * 24);
    fill.fill(plane.data(), kStride, kStride, 24);
    // The block starts two rows down and 16 columns in, so the predictors find real neighbours
    // above and to the left inside the plane, and 16 columns to the right of a 16-wide block.
    const uint8_t* ref = plane.data() + kStride * 2 + 16;
    for (const Group& g : groups) {
      for (int e = 0; e < g.count; ++e) {
        // 32 bytes more than the largest prediction. Whatever lies beyond the block's own size has
        // to keep the 0xA5 fill.
        alignas(16) uint8_t a[256 + 32], b[256 + 32];
        std::memset(a, 0xA5, sizeof(a));
        std::memset(b, 0xA5, sizeof(b));
        g.got[e](a, ref, kStride);
        g.want[e](b, ref, kStride);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << fill.name << " size " << g.size << " mode " << e;
        for (int i = g.size; i < static_cast<int>(sizeof(a)); ++i) ASSERT_EQ(a[i], 0xA5) << i;
      }
    }
  }
}

TEST_P(IntraPredictorLevels, PlanePredictorsClipAtBothEnds) {
  SVaroFuncPtrList t;
  std::memset(&t, 0, sizeof(t));
  VaroInitIntraPredFuncs(&t, Flags());
  constexpr int kStride = 48;
  for (int n : {16, 8}) {
    std::vector<uint8_t> plane(kStride * 24, 0);
    uint8_t* ref = plane.data() + kStride * 2 + 16;
    // Steep steps along the top row and the left column.
    for (int x = -1; x < n; ++x) ref[x - kStride] = static_cast<uint8_t>(x < n / 2 ? 255 : 0);
    // The left column steps the opposite way to the top row, which gives both slopes large values
    // of opposite sign.
    for (int y = 0; y < n; ++y) ref[y * kStride - 1] = static_cast<uint8_t>(y < n / 2 ? 0 : 255);
    alignas(16) uint8_t a[256], b[256];
    (n == 16 ? t.pfLumaI16x16Pred[3] : t.pfChromaPred[3])(a, ref, kStride);
    (n == 16 ? IntraPred16x16Plane_c : IntraPred8x8Plane_c)(b, ref, kStride);
    EXPECT_EQ(0, std::memcmp(a, b, n * n)) << n;
    // Both extremes have to occur, otherwise the input would not have driven the plane past either
    // end.
    EXPECT_NE(std::count(a, a + n * n, 0), 0) << n;
    EXPECT_NE(std::count(a, a + n * n, 255), 0) << n;
  }
}

H264_INSTANTIATE_KERNEL_LEVELS(IntraPredictorLevels);

}  // namespace

// ---- 8x8 transforms --------------------------------------------------------

namespace {

// Coefficients of a single -1 residual at the top-left sample: [v][h].
constexpr int16_t kMinusOneTable[8][8] = {
    {-1, -2, -1, -2, -1, 0, -1, -1}, {-2, -3, -2, -3, -2, -1, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1},
    {-2, -3, -2, -3, -2, -1, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1}, {0, 0, 0, 0, 0, 0, 0, 0},
    {-1, -2, -1, -2, -1, 0, -1, -1}, {-1, -2, -1, -2, -1, 0, -1, -1}};

// Forward lets a test describe a residual directly: it builds a source and a flat prediction
// around 128 with the fixed strides the kernel expects, 16 for the source and 32 for the
// prediction.
class Transform8x8Levels : public h264test::KernelLevelTest {
 protected:
  void SetUp() override {
    h264test::KernelLevelTest::SetUp();
    t_ = Table(Flags());
  }
  // Forward transform of a 16x16 residual area given as source minus 128.
  void Forward(const int (&residual)[16][16], int16_t* pDct) {
    alignas(32) uint8_t src[16 * 16], pred[16 * 32];
    std::memset(pred, 128, sizeof(pred));
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) src[16 * y + x] = static_cast<uint8_t>(128 + residual[y][x]);
    t_.pfDctFour8x8(pDct, src, pred);
  }
  SVaroFuncPtrList t_;
};

TEST_P(Transform8x8Levels, ForwardKnownCoefficients) {
  alignas(32) int16_t c[256];
  int r[16][16] = {};
  // Right shifts round towards minus infinity, so -1 survives steps in which +1 would vanish. That
  // is why the table is not simply the negative of the +1 result below.
  r[0][0] = -1;
  Forward(r, c);
  for (int h = 0; h < 8; ++h)
    for (int v = 0; v < 8; ++v) ASSERT_EQ(c[8 * h + v], kMinusOneTable[v][h]) << "h " << h << " v " << v;
  // Index 13 is h = 1, v = 5 and index 41 is h = 5, v = 1. Their values differ, so a transposed
  // output would be caught.
  EXPECT_EQ(c[13], 0);
  EXPECT_EQ(c[41], -1);
  r[0][0] = 1;
  Forward(r, c);
  for (int h = 0; h < 8; ++h)
    for (int v = 0; v < 8; ++v) ASSERT_EQ(c[8 * h + v], h <= 5 && v <= 5 ? 1 : 0) << "h " << h << " v " << v;
  r[0][0] = 0;
  // Sample (8, 8) belongs to the fourth quadrant, whose coefficients begin at 192; the other three
  // must stay 0.
  r[8][8] = -1;
  Forward(r, c);
  for (int i = 0; i < 192; ++i) ASSERT_EQ(c[i], 0) << i;
  for (int h = 0; h < 8; ++h)
    for (int v = 0; v < 8; ++v) ASSERT_EQ(c[192 + 8 * h + v], kMinusOneTable[v][h]);
  for (int k : {-127, -1, 3, 127}) {
    for (auto& row : r)
      for (auto& v : row) v = k;
    // A flat residual has a DC of 64 times its value, for example 64 * 127 = 8128, and nothing
    // else.
    Forward(r, c);
    for (int q = 0; q < 4; ++q)
      for (int i = 0; i < 64; ++i) ASSERT_EQ(c[64 * q + i], i == 0 ? 64 * k : 0) << k << " at " << i;
  }
  // A ramp along x: 10 x.
  for (auto& row : r)
    for (int x = 0; x < 16; ++x) row[x] = 10 * (x & 7);
  Forward(r, c);
  std::vector<int> nonzero;
  for (int i = 0; i < 64; ++i)
    if (c[i] != 0) nonzero.push_back(i);
  // The ramp is antisymmetric around its mean, so besides the DC just the odd horizontal
  // frequencies 1, 3, 5 and 7 remain, at 8h. The DC is 8 rows times 280, or 2240.
  EXPECT_EQ(nonzero, (std::vector<int>{0, 8, 24, 40, 56}));
  EXPECT_EQ(c[0], 2240);
}

TEST_P(Transform8x8Levels, ForwardFullRangeDoesNotWrap) {
  for (int sign : {1, -1}) {
    alignas(32) uint8_t src[16 * 16], pred[16 * 32];
    std::memset(src, sign > 0 ? 255 : 0, sizeof(src));
    std::memset(pred, sign > 0 ? 0 : 255, sizeof(pred));
    alignas(32) int16_t c[256];
    t_.pfDctFour8x8(c, src, pred);
    // The largest residual, 255 on all 64 samples, gives 64 * 255 = 16320, still inside 16 bits.
    for (int q = 0; q < 4; ++q) EXPECT_EQ(c[64 * q], sign * 16320);
  }
}

TEST_P(Transform8x8Levels, ForwardRandomMatchesPortable) {
  std::mt19937 rng(14);
  for (int rep = 0; rep < 20000; ++rep) {
    alignas(32) uint8_t src[16 * 16], pred[16 * 32];
    // Random source and prediction give residuals from -255 to 255, wider than Forward can
    // express.
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    for (auto& v : pred) v = static_cast<uint8_t>(rng());
    alignas(32) int16_t a[256], b[256];
    t_.pfDctFour8x8(a, src, pred);
    VaroDctFour8x8_c(b, src, pred);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << rep;
  }
}

// Inverse of a single coefficient added to a flat 128 prediction.
std::vector<int> InverseChange(PIDct8x8AddFunc f, int index, int16_t value, uint8_t base = 128) {
  alignas(32) uint8_t rec[8 * 32];
  std::memset(rec, base, sizeof(rec));
  alignas(32) int16_t c[64] = {};
  // One coefficient at a time makes the result the basis pattern of that position. The differences
  // returned are taken after clipping, so a clipped sample shows a smaller change.
  c[index] = value;
  f(rec, c);
  std::vector<int> out(64);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) out[8 * y + x] = rec[32 * y + x] - base;
  return out;
}

TEST_P(Transform8x8Levels, InverseKnownChanges) {
  // The portable form goes through the same numbers, so the reference of the comparison tests is
  // itself checked.
  for (PIDct8x8AddFunc f : {t_.pfIDct8x8Add, static_cast<PIDct8x8AddFunc>(VaroIDct8x8Add_c)}) {
    // The change is (dc + 32) >> 6: 32 gives 1, 31 and -32 give 0, -33 gives -1, and 640 gives 10.
    const struct {
      int16_t dc;
      int change;
    } dcs[] = {{32, 1}, {31, 0}, {-32, 0}, {-33, -1}, {640, 10}};
    for (const auto& k : dcs) {
      for (int v : InverseChange(f, 0, k.dc)) ASSERT_EQ(v, k.change) << k.dc;
    }
    for (int v : InverseChange(f, 0, 640, 250)) ASSERT_EQ(v, 5);  // 250 + 10 clips at 255
    // 32767 + 32 wraps to -32737, which shifts down to -512, so 128 clips at 0.
    for (int v : InverseChange(f, 0, 32767)) ASSERT_EQ(v, -128);  // the DC rounding wraps in 16 bits
    // The halves are not mirror images because the final shift rounds down: 800 gives 13 but -800
    // gives -12. Index 1 varies with y and index 8 with x, which again fixes the orientation.
    const int kRow[8] = {15, 13, 8, 4, -4, -7, -12, -15};
    const std::vector<int> along = InverseChange(f, 1, 640), across = InverseChange(f, 8, 640);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(along[8 * y + x], kRow[y]) << x << "," << y;
        ASSERT_EQ(across[8 * y + x], kRow[x]) << x << "," << y;
      }
    }
  }
}

TEST_P(Transform8x8Levels, InverseLeavesTheRestOfTheRowAlone) {
  alignas(32) uint8_t rec[16 * 32];
  std::mt19937 rng(15);
  for (auto& v : rec) v = static_cast<uint8_t>(rng());
  std::vector<uint8_t> before(rec, rec + sizeof(rec));
  alignas(32) int16_t c[256];
  for (auto& v : c) v = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
  // One 8x8 block is rebuilt inside rows of 32 bytes. Columns 8 to 31 and the eight rows below
  // must keep their random content.
  t_.pfIDct8x8Add(rec, c);
  for (int y = 0; y < 16; ++y)
    for (int x = 8; x < 32; ++x) ASSERT_EQ(rec[32 * y + x], before[32 * y + x]) << x << "," << y;
  for (int y = 8; y < 16; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(rec[32 * y + x], before[32 * y + x]) << x << "," << y;
}

// Encoder-like coefficients: residuals transformed, quantised and
// dequantised at every QP, then reconstructed.
TEST_P(Transform8x8Levels, RoundTripMatchesPortable) {
  std::mt19937 rng(16);
  for (int rep = 0; rep < 3000; ++rep) {
    const int qp = rep % 52;
    alignas(32) uint8_t src[16 * 16], pred[16 * 32];
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    for (auto& v : pred) v = static_cast<uint8_t>(rng());
    alignas(32) int16_t c[256];
    // The coefficients come from the portable forms, so a mismatch below can only come from the
    // inverse transform.
    VaroDctFour8x8_c(c, src, pred);
    for (int q = 0; q < 4; ++q) {
      VaroQuant8x8_c(c + 64 * q, g_kiQuantMultiplier8x8[qp], g_kiQuantRoundOffset8x8[qp]);
      VaroDequant8x8_c(c + 64 * q, g_kiDequantCoeff8x8, qp);
    }
    alignas(32) int16_t a[256], b[256];
    // The inverse takes its coefficients through a non-const pointer, so each call works on
    // copies, which are renewed before the second round.
    std::memcpy(a, c, sizeof(c));
    std::memcpy(b, c, sizeof(c));
    alignas(32) uint8_t ra[16 * 32], rb[16 * 32];
    std::memcpy(ra, pred, sizeof(ra));
    std::memcpy(rb, pred, sizeof(rb));
    t_.pfIDctFour8x8Add(ra, a);
    VaroIDctFour8x8Add_c(rb, b);
    ASSERT_EQ(0, std::memcmp(ra, rb, sizeof(ra))) << "qp " << qp;
    // Through the any-stride bridge, one block at a time.
    std::vector<uint8_t> out(16 * 40, 0), want(16 * 40, 0);
    std::memcpy(a, c, sizeof(c));
    std::memcpy(b, c, sizeof(c));
    for (int q = 0; q < 4; ++q) {
      // Column and row of quadrant q: q = 3 starts at column 8, row 8. The same offsets apply at
      // stride 40 in the output and stride 32 in the prediction.
      const int o = 8 * (q & 1), oy = 8 * (q >> 1);
      VaroIDct8x8RecFixedStride(out.data() + 40 * oy + o, 40, pred + 32 * oy + o, 32, a + 64 * q, t_.pfIDct8x8Add,
                                VaroCopy8x8_c);
      VaroIDct8x8RecFixedStride(want.data() + 40 * oy + o, 40, pred + 32 * oy + o, 32, b + 64 * q, VaroIDct8x8Add_c,
                                VaroCopy8x8_c);
    }
    // The whole buffers are compared, including the 24 columns to the right of the picture area,
    // which must remain 0.
    ASSERT_EQ(out, want) << "qp " << qp;
  }
}

H264_INSTANTIATE_KERNEL_LEVELS(Transform8x8Levels);

}  // namespace

// ---- Block transposes ------------------------------------------------------

#if !defined(LUMEN_H264_PORTABLE_ONLY)
namespace {

TEST(BlockTranspose, BlocksAndStripsTransposeExactly) {
  std::mt19937 rng(17);
  for (int n : {8, 16}) {
    for (int blocks : {1, 3}) {
      const int srcStride = 40, dstStride = 72;
      // The source is a tall strip, n columns wide and n * blocks rows high. Transposed, it
      // becomes n rows of n * blocks bytes, at most 48 of the 72 in a destination row.
      std::vector<uint8_t> src(static_cast<size_t>(srcStride) * n * blocks);
      for (auto& v : src) v = static_cast<uint8_t>(rng());
      // One extra row and the unused end of each row keep the 0xA5 fill, which shows writes
      // outside the strip.
      std::vector<uint8_t> dst(static_cast<size_t>(dstStride) * (n + 1), 0xA5);
      if (n == 16) {
        VaroTransposeStrip16x16_sse2(dst.data(), dstStride, src.data(), srcStride, blocks);
      } else {
        VaroTransposeStrip8x8_mmx(dst.data(), dstStride, src.data(), srcStride, blocks);
      }
      for (int x = 0; x < dstStride; ++x) {
        for (int y = 0; y <= n; ++y) {
          // Row y, column x of the result is row x, column y of the source; positions outside the
          // strip must still hold the fill.
          const uint8_t want = (x < n * blocks && y < n) ? src[static_cast<size_t>(x) * srcStride + y] : 0xA5;
          ASSERT_EQ(dst[static_cast<size_t>(y) * dstStride + x], want) << n << " " << blocks << " at " << x << "," << y;
        }
      }
      std::vector<uint8_t> one(static_cast<size_t>(dstStride) * n, 0);
      (n == 16 ? VaroTransposeBlock16x16_sse2 : VaroTransposeBlock8x8_mmx)(one.data(), dstStride, src.data(), srcStride);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) ASSERT_EQ(one[static_cast<size_t>(y) * dstStride + x], src[static_cast<size_t>(x) * srcStride + y]);
    }
  }
  const uint8_t hint[64] = {};
  // A prefetch has no visible result, so this only shows that the call returns.
  VaroPrefetchNta(hint);
}

}  // namespace
#endif
