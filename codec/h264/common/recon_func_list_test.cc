// Dispatch of the transform, reconstruction, intra and deblocking groups,
// and the slots at every level the processor runs, against the portable forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/trellis.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

// Paints the whole list with 0xCD before running the initialisers, so a slot that none of them
// sets keeps a recognisable pattern instead of a chance null. Such a slot must not be called.
// Other tests use Filled(0) as the portable reference.
SVaroFuncPtrList Filled(VaroCpuFlags flags) {
  SVaroFuncPtrList t;
  std::memset(&t, 0xCD, sizeof(t));
  VaroInitIntraPredFuncs(&t, flags);
  VaroInitEncodingFuncs(&t, flags);
  VaroInitReconstructionFuncs(&t, flags);
  DeblockingInit(&t.sDeblockingFunc, flags);
  VaroBlockFuncInit(&t.pfNonZeroCountToFlag, flags);
  return t;
}

TEST(ReconFuncList, PortableWordFillsEverySlot) {
  const SVaroFuncPtrList t = Filled(0);
  EXPECT_EQ(t.pfDctT4, VaroDctT4_c);
  EXPECT_EQ(t.pfDctFourT4, VaroDctFourT4_c);
  EXPECT_EQ(t.pfDctFour8x8, VaroDctFour8x8_c);
  EXPECT_EQ(t.pfTransformSkip4x4, VaroTransformSkipResidual4x4_c);
  EXPECT_EQ(t.pfScan4x4, VaroScan4x4DcAc_c);
  EXPECT_EQ(t.pfScan4x4Portable, VaroScan4x4DcAc_c);
  EXPECT_EQ(t.pfScan8x8, VaroScan8x8_c);
  // Listed in the order of the coefficient categories, which is also the index into pfCoeffLast.
  // Categories may share a function, as 0 and 2 do.
  const PCoeffStatFunc last[6] = {VaroGetLastNonZero16_c, VaroGetLastNonZero15_c, VaroGetLastNonZero16_c,
                                  VaroGetLastNonZero4_c,  VaroGetLastNonZero15_c, VaroGetLastNonZero64_c};
  for (int i = 0; i < COEFF_LAST_CATEGORIES; ++i) EXPECT_EQ(t.pfCoeffLast[i], last[i]) << i;
  EXPECT_EQ(t.pfTrellisCabac4x4, TrellisCabac4x4_c);
  EXPECT_EQ(t.pfTrellisCabac8x8, TrellisCabac8x8_c);
  // These slots are set to null on purpose with no features: an initialiser that skipped them
  // would leave 0xCD here. Code that uses them has to test for null first.
  EXPECT_EQ(t.pfTrellisCabac4x4Psy, nullptr);
  EXPECT_EQ(t.pfTrellisCabac8x8Psy, nullptr);
  EXPECT_EQ(t.pfTrellisCabacDc, nullptr);
  EXPECT_EQ(t.pfTrellisCabacChroma422Dc, nullptr);
  EXPECT_EQ(t.pfQuantization8x8, VaroQuant8x8_c);
  EXPECT_EQ(t.pfQuantizationHadamard2x2Skip, VaroHadamardQuant2x2Skip_c);
  EXPECT_EQ(t.pfGetNoneZeroCount, VaroGetNoneZeroCount_c);
  EXPECT_EQ(t.pfDequantization8x8, VaroDequant8x8_c);
  EXPECT_EQ(t.pfIDctT4, VaroIDctT4Rec_c);
  EXPECT_EQ(t.pfIDctFour8x8Add, VaroIDctFour8x8Add_c);
  EXPECT_EQ(t.pfIDctI16x16Dc, VaroIDctRecI16x16Dc_c);
  EXPECT_EQ(t.pfLumaI16x16Pred[0], IntraPred16x16Ver_c);
  EXPECT_EQ(t.pfLumaI16x16Pred[1], IntraPred16x16Hor_c);
  EXPECT_EQ(t.pfLumaI4x4Pred[13], VaroI4x4LumaPredVLTop_c);
  EXPECT_EQ(t.pfChromaPred[3], IntraPred8x8Plane_c);
  EXPECT_EQ(t.sDeblockingFunc.pfBoundaryStrengthCalc, DeblockingBSCalc_c);
  EXPECT_EQ(t.sDeblockingFunc.pfDeblockingFilterSlice, DeblockingNone);
  EXPECT_EQ(t.sDeblockingFunc.pfChromaVerEdgeBs4, FilterChromaVerEdgeBs4_c);
  EXPECT_EQ(t.pfNonZeroCountToFlag, NonZeroCountToFlag_c);
  // Nothing left unfilled: no slot of these groups keeps the 0xCD pattern.
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(&t.pfLumaI16x16Pred[0]);
  // The scan relies on member order, from the first intra slot up to and including
  // pfNonZeroCountToFlag. A slot declared outside that range is not checked.
  const uint8_t* end = reinterpret_cast<const uint8_t*>(&t.pfNonZeroCountToFlag + 1);
  for (const uint8_t* p = begin; p + sizeof(void*) <= end; p += sizeof(void*)) {
    uintptr_t v;
    // Copies the bytes out, so slots of different function pointer types can all be inspected as
    // plain integers.
    std::memcpy(&v, p, sizeof(v));
    EXPECT_NE(v, static_cast<uintptr_t>(0xCDCDCDCDCDCDCDCDull)) << "slot at byte " << (p - begin);
  }
}

// Selects dump lines by the start of the slot name, so pfLumaI covers both the 16x16 and the 4x4
// predictors. A new slot whose name matches no prefix here is left out of the golden comparison.
const std::vector<std::string> kReconGroupPrefixes = {
    "pfLumaI",          "pfChromaPred", "pfTransform",      "pfDct",      "pfIDct",         "pfCalculate",
    "pfDecimate",       "pfScan",       "pfCoeffLast",      "pfTrellis",  "pfQuantization", "pfDequantization",
    "pfGetNoneZeroCount", "sDeblockingFunc.", "pfNonZeroCountToFlag"};

TEST(ReconFuncList, PortableDumpMatchesGoldenFile) {
  // Compares slot names and bound functions as text, so a changed binding or a renamed slot has to
  // be matched by a change to the golden file.
  EXPECT_EQ(h264test::DumpLinesStartingWith(h264test::DispatchDump(0), kReconGroupPrefixes),
            h264test::DispatchGolden("dispatch_0_recon.txt"));
}

// The transform, quantisation, scan, reconstruction, intra and deblocking
// slots per feature word (the trellis slots belong to the trellis quantiser
// and are left out). Words: MMX-ext, SSE2, SSSE3, SSE4.2 without and with
// LZCNT, AVX2 without and with BMI2 and LZCNT.
TEST(ReconFuncList, VectorWordsMatchGoldenFiles) {
  std::vector<std::string> prefixes;
  for (const auto& prefix : kReconGroupPrefixes)
    if (prefix != "pfTrellis") prefixes.push_back(prefix);
  // The words are hexadecimal without a prefix and also form part of the golden file name, so
  // their spelling must match it exactly.
  for (const char* word : {"7", "f", "21f", "63f", "8063f", "40e3f", "1c0e3f"}) {
    const std::string got = h264test::DumpLinesStartingWith(
        h264test::DispatchDump(static_cast<VaroCpuFlags>(std::stoul(word, nullptr, 16))), prefixes);
#if defined(LUMEN_H264_PORTABLE_ONLY)
    // A portable-only build has no vector forms to bind, so the vector golden files cannot apply.
    // It is enough here that the transform slot stays portable whatever the feature word says.
    EXPECT_NE(got.find("pfDctT4 VaroDctT4_c\n"), std::string::npos) << word;
#else
    EXPECT_EQ(got, h264test::DispatchGolden(std::string("dispatch_") + word + "_recon.txt")) << word;
#endif
  }
}

// ---- Every slot at every level equals the portable form -------------------

class ReconLevels : public h264test::KernelLevelTest {};

// Takes the low byte of each draw and advances the caller's generator. The data therefore depends
// on the order of calls, and a draw added earlier changes all that follow.
std::vector<uint8_t> Random(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

// Runs each slot and its portable form side by side, on a and b. The stages feed each other:
// transform output is quantised, then dequantised, then scanned, so a and b must be equal after
// each stage for the next comparison to mean anything.
TEST_P(ReconLevels, TransformsAndQuantisers) {
  const SVaroFuncPtrList t = Filled(Flags());
  const SVaroFuncPtrList portable = Filled(0);
  std::mt19937 rng(41);
  for (int rep = 0; rep < 50; ++rep) {
    std::vector<uint8_t> src = Random(rng, 16 * 16), pred = Random(rng, 16 * 32);
    // Room for the 256 coefficients of a macroblock, aligned for vector loads. The four 8x8
    // transforms below fill it completely, which is what makes the later comparisons of all 512
    // bytes valid.
    alignas(32) int16_t a[256], b[256];
    t.pfDctT4(a, src.data(), 16, pred.data(), 32);
    VaroDctT4_c(b, src.data(), 16, pred.data(), 32);
    // The lengths are in bytes: 32 covers one 4x4 block of 16-bit coefficients, 128 covers four
    // and 512 the whole macroblock.
    ASSERT_EQ(0, std::memcmp(a, b, 32));
    t.pfDctFourT4(a, src.data(), 16, pred.data(), 32);
    VaroDctFourT4_c(b, src.data(), 16, pred.data(), 32);
    ASSERT_EQ(0, std::memcmp(a, b, 128));
    t.pfDctFour8x8(a, src.data(), pred.data());
    VaroDctFour8x8_c(b, src.data(), pred.data());
    ASSERT_EQ(0, std::memcmp(a, b, 512));

    uint16_t ff[8], mf[8], mf64[64], bias[64];
    for (int i = 0; i < 8; ++i) ff[i] = static_cast<uint16_t>(rng() % 2000), mf[i] = static_cast<uint16_t>(rng() % 20000);
    for (int i = 0; i < 64; ++i) mf64[i] = static_cast<uint16_t>(rng() % 20000), bias[i] = static_cast<uint16_t>(rng() % 2000);
    // Both sides start from identical coefficients. Each quantiser then works in place on its own
    // range: 0 to 63, 64 to 127, 128 to 191, 192 to 207 and 208 to 223. No call sees another's
    // output.
    std::memcpy(b, a, sizeof(a));
    t.pfQuantizationFour4x4(a, ff, mf);
    VaroQuantFour4x4_c(b, ff, mf);
    ASSERT_EQ(0, std::memcmp(a, b, 128));
    int16_t ma[4], mb[4];
    t.pfQuantizationFour4x4Max(a + 64, ff, mf, ma);
    VaroQuantFour4x4Max_c(b + 64, ff, mf, mb);
    ASSERT_EQ(0, std::memcmp(a, b, 256));
    ASSERT_EQ(0, std::memcmp(ma, mb, sizeof(ma)));
    // Only zero against nonzero is compared, so a vector form may return a different nonzero
    // value.
    ASSERT_EQ(t.pfQuantization8x8(a + 128, mf64, bias) != 0, VaroQuant8x8_c(b + 128, mf64, bias) != 0);
    ASSERT_EQ(0, std::memcmp(a, b, 512));
    t.pfQuantization4x4(a + 192, ff, mf);
    VaroQuant4x4_c(b + 192, ff, mf);
    t.pfQuantizationDc4x4(a + 208, ff[0], mf[0]);
    VaroQuant4x4Dc_c(b + 208, ff[0], mf[0]);
    ASSERT_EQ(0, std::memcmp(a, b, 512));

    t.pfDequantizationFour4x4(a, g_kuiDequantCoeff4x4[rep % 52]);
    VaroDequantFour4x4_c(b, g_kuiDequantCoeff4x4[rep % 52]);
    t.pfDequantization4x4(a + 64, g_kuiDequantCoeff4x4[rep % 52]);
    VaroDequant4x4_c(b + 64, g_kuiDequantCoeff4x4[rep % 52]);
    ASSERT_EQ(0, std::memcmp(a, b, 512));

    int16_t la[64], lb[64];
    t.pfScan8x8(la, a);
    VaroScan8x8_c(lb, b);
    ASSERT_EQ(0, std::memcmp(la, lb, sizeof(la)));
    t.pfScan4x4(la, a);
    VaroScan4x4DcAc_c(lb, b);
    // The second scan goes behind the first, and 64 bytes cover both groups of 16. An entry that a
    // 4x4 scan leaves alone still holds the value of the 8x8 scan, which was already found equal.
    t.pfScan4x4Ac(la + 16, a);
    VaroScan4x4Ac_c(lb + 16, b);
    ASSERT_EQ(0, std::memcmp(la, lb, 64));
    ASSERT_EQ(t.pfGetNoneZeroCount(la), VaroGetNoneZeroCount_c(lb));
    ASSERT_EQ(t.pfCalculateSingleCtr4x4(la), VaroCalculateSingleCtr4x4_c(lb));
    ASSERT_EQ(t.pfDecimateScore64(a), VaroDecimateScore64_c(b));
    for (int k = 0; k < COEFF_LAST_CATEGORIES; ++k) ASSERT_EQ(t.pfCoeffLast[k](a), portable.pfCoeffLast[k](b)) << k;

    // Small coefficients for the inverse forms.
    for (int i = 0; i < 256; ++i) a[i] = b[i] = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
    // Both planes start at zero and are compared whole, so a write outside the reconstructed
    // blocks is caught as well as a wrong sample.
    std::vector<uint8_t> ra(32 * 32), rb(32 * 32);
    t.pfIDctT4(ra.data(), 32, pred.data(), 32, a);
    VaroIDctT4Rec_c(rb.data(), 32, pred.data(), 32, b);
    t.pfIDctFourT4(ra.data() + 8, 32, pred.data() + 8, 32, a + 16);
    VaroIDctFourT4Rec_c(rb.data() + 8, 32, pred.data() + 8, 32, b + 16);
    // Output offset 256 is row 8 at stride 32. The blocks do not overlap, so one comparison serves
    // all three inverse forms.
    t.pfIDctI16x16Dc(ra.data() + 256, 32, pred.data(), 32, a + 80);
    VaroIDctRecI16x16Dc_c(rb.data() + 256, 32, pred.data(), 32, b + 80);
    ASSERT_EQ(ra, rb);
    // The add forms read the prediction from the buffer they write to, so it starts as a copy of
    // pred. This also shrinks ra from 1024 to 512 bytes.
    ra.assign(pred.begin(), pred.end());
    rb = ra;
    t.pfIDctFour8x8Add(ra.data(), a);
    VaroIDctFour8x8Add_c(rb.data(), b);
    ASSERT_EQ(ra, rb);
    // Works on top of the previous result, 8 columns to the right, so the buffers must already be
    // equal here.
    t.pfIDct8x8Add(ra.data() + 8, a);
    VaroIDct8x8Add_c(rb.data() + 8, b);
    ASSERT_EQ(ra, rb);
  }
}

TEST_P(ReconLevels, IntraPredictors) {
  const SVaroFuncPtrList t = Filled(Flags());
  const SVaroFuncPtrList c = Filled(0);
  std::mt19937 rng(42);
  for (int rep = 0; rep < 30; ++rep) {
    std::vector<uint8_t> plane = Random(rng, 48 * 20);
    // Starts at row 2, column 16 of a 48-byte stride, so the samples above, to the left and above
    // right are random data inside the plane. The 16 rows of the largest block end at row 17 of
    // 20.
    const uint8_t* ref = plane.data() + 48 * 2 + 16;
    alignas(16) uint8_t pa[256], pb[256];
    // Every mode index is compared with the same index of the portable table, so the loop also
    // covers modes added later. The predictors write packed blocks of 256, 16 and 64 bytes.
    for (int e = 0; e < I16x16_PRED_MODES; ++e) {
      t.pfLumaI16x16Pred[e](pa, ref, 48);
      c.pfLumaI16x16Pred[e](pb, ref, 48);
      ASSERT_EQ(0, std::memcmp(pa, pb, 256)) << e;
    }
    for (int e = 0; e < I4x4_PRED_MODES; ++e) {
      t.pfLumaI4x4Pred[e](pa, ref, 48);
      c.pfLumaI4x4Pred[e](pb, ref, 48);
      ASSERT_EQ(0, std::memcmp(pa, pb, 16)) << e;
    }
    for (int e = 0; e < CHROMA_PRED_MODES; ++e) {
      t.pfChromaPred[e](pa, ref, 48);
      c.pfChromaPred[e](pb, ref, 48);
      ASSERT_EQ(0, std::memcmp(pa, pb, 64)) << e;
    }
  }
}

TEST_P(ReconLevels, EdgeFilters) {
  const SDeblockingFunc f = Filled(Flags()).sDeblockingFunc;
  const SDeblockingFunc c = Filled(0).sDeblockingFunc;
  std::mt19937 rng(43);
  for (int rep = 0; rep < 200; ++rep) {
    std::vector<uint8_t> base(32 * 32);
    const int level = static_cast<int>(rng() % 256);
    // Keeps the samples within 4 of a common level, so that edges are smooth enough for the
    // filters to act on. Near 0 and 255 the cast wraps, for example 254 + 4 becomes 2, which adds
    // sharp steps as well.
    for (auto& v : base) v = static_cast<uint8_t>(level + static_cast<int>(rng() % 9) - 4);
    const int alpha = static_cast<int>(rng() % 256), beta = static_cast<int>(rng() % 20);
    // The first three limits range from -1 to 25. The last ranges from 0 to 26, so at least one is
    // never negative.
    const int8_t tc[4] = {static_cast<int8_t>(rng() % 27 - 1), static_cast<int8_t>(rng() % 27 - 1),
                          static_cast<int8_t>(rng() % 27 - 1), static_cast<int8_t>(rng() % 27)};
    std::vector<uint8_t> a = base, b = base;
    uint8_t* pa = a.data() + 32 * 8 + 8;
    uint8_t* pb = b.data() + 32 * 8 + 8;
    // The eight filters run one after another on the same two buffers, with overlapping areas.
    // Each pair needs the same offsets and the same position in the sequence, because a later
    // filter reads what earlier ones wrote. One comparison at the end covers them all.
    f.pfLumaHorEdgeBsLt4(pa, 32, alpha, beta, tc);
    c.pfLumaHorEdgeBsLt4(pb, 32, alpha, beta, tc);
    f.pfLumaVerEdgeBs4(pa + 4, 32, alpha, beta);
    c.pfLumaVerEdgeBs4(pb + 4, 32, alpha, beta);
    f.pfLumaHorEdgeBs4(pa + 4 * 32, 32, alpha, beta);
    c.pfLumaHorEdgeBs4(pb + 4 * 32, 32, alpha, beta);
    f.pfLumaVerEdgeBsLt4(pa + 8, 32, alpha, beta, tc);
    c.pfLumaVerEdgeBsLt4(pb + 8, 32, alpha, beta, tc);
    // The two chroma pointers are 8 columns apart in one plane, standing in for two separate
    // chroma blocks.
    f.pfChromaHorEdgeBsLt4(pa, pa + 8, 32, alpha, beta, tc);
    c.pfChromaHorEdgeBsLt4(pb, pb + 8, 32, alpha, beta, tc);
    f.pfChromaVerEdgeBsLt4(pa + 4, pa + 12, 32, alpha, beta, tc);
    c.pfChromaVerEdgeBsLt4(pb + 4, pb + 12, 32, alpha, beta, tc);
    f.pfChromaHorEdgeBs4(pa + 4 * 32, pa + 4 * 32 + 8, 32, alpha, beta);
    c.pfChromaHorEdgeBs4(pb + 4 * 32, pb + 4 * 32 + 8, 32, alpha, beta);
    f.pfChromaVerEdgeBs4(pa + 2, pa + 10, 32, alpha, beta);
    c.pfChromaVerEdgeBs4(pb + 2, pb + 10, 32, alpha, beta);
    ASSERT_EQ(a, b) << rep;
  }
  uint8_t na[24], nb[24];
  // Every third count is zero and the rest grow to 161. Values from 133 up have the top bit set,
  // so a form that compares bytes as signed numbers would differ.
  for (int i = 0; i < 24; ++i) na[i] = nb[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i * 7);
  Filled(Flags()).pfNonZeroCountToFlag(na);
  NonZeroCountToFlag_c(nb);
  EXPECT_EQ(0, std::memcmp(na, nb, 24));
}

// Creates the runs of the parameterised tests above; without it none of their bodies would
// execute.
H264_INSTANTIATE_KERNEL_LEVELS(ReconLevels);

}  // namespace
