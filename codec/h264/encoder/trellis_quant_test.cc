/*
 * Checks the block driver, the single-coefficient decision and the state encoding they share with
 * the kernels. The driver tests build a Driver, put SpyKernel into its function table and read
 * from g_call what the kernel slot received, or that it was not called. The single-coefficient
 * tests work out ties by hand and then compare random inputs with the portable kernels. The last
 * test ties the kernels' state transitions to those of the CABAC engine.
 */
#include "codec/h264/encoder/trellis_quant.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/trellis.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

// What the kernel slot received, for the driver's checks.
struct SKernelCall {
  int calls = 0;
  int32_t lambda2 = 0, last = 0, arg12 = 0;
  std::array<uint8_t, 16> sig{}, lastState{};
  uint64_t level0 = 0;
  uint16_t level1 = 0;
  std::array<int16_t, 64> scanned{};
};
// Shared by the tests and reset by the Driver constructor, so a Driver has to be built before the
// calls that are to be counted.
SKernelCall g_call;

// Records its arguments, then runs the portable 4x4 kernel so that the driver still gets a real
// result. Arrays are copied because the driver's buffers are locals that end with its call; 16
// coefficients suffice for the 4x4 slot.
int32_t SpyKernel(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                  const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel, const uint8_t* pSigState,
                  const uint8_t* pLastState, uint64_t uiLevelState0, uint16_t uiLevelState1, int32_t iArg12) {
  ++g_call.calls;
  g_call.lambda2 = iLambda2;
  g_call.last = iLast;
  g_call.arg12 = iArg12;
  std::memcpy(g_call.sig.data(), pSigState, 16);
  std::memcpy(g_call.lastState.data(), pLastState, 16);
  g_call.level0 = uiLevelState0;
  g_call.level1 = uiLevelState1;
  std::memcpy(g_call.scanned.data(), pQuantCoef, 16 * sizeof(int16_t));
  return TrellisCabac4x4_c(pDequantMf, pScan, iLambda2, iLast, pOrigCoef, pQuantCoef, pLevel, pSigState, pLastState,
                           uiLevelState0, uiLevelState1, iArg12);
}

// The context points at the table inside this object, so a slot replaced after construction takes
// effect in the next Quant4x4, and the object must stay where it was built.
struct Driver {
  Driver() {
    std::memset(static_cast<void*>(&table), 0, sizeof(table));
    VaroInitEncodingFuncs(&table, 0);
    ctx.pFuncList = &table;
    slice = std::make_unique<SSlice>();
    std::mt19937 rng(5);
    // Bytes 0..125 cover states 0..62 with either MPS; the fixed seed makes runs repeatable.
    for (auto& s : slice->sCabacCtx.sStateCtx) s = static_cast<uint8_t>(rng() % 126);
    g_call = SKernelCall{};
    VaroRdoInit();
  }
  int32_t Quant4x4(int16_t* pCoeff, int qp, int32_t lambda2) {
    return VaroTrellisQuantBlock(&ctx, slice.get(), pCoeff, g_kiQuantMultiplier[qp], g_kiQuantRoundOffset[qp],
                                 VaroTrellisDequant4x4(qp), g_kuiTrellisScan4x4, 2, lambda2, 0, 16);
  }
  SVaroFuncPtrList table;
  sVaroEncCtx ctx{};
  std::unique_ptr<SSlice> slice;
};

// Coefficients of magnitude 3 or less all quantise to 0 at QP 30, so the driver returns before it
// looks at the last index, and the block is left cleared.
TEST(TrellisQuantBlockTest, ZeroBlockReturnsWithoutTheKernel) {
  Driver d;
  d.table.pfTrellisCabac4x4 = SpyKernel;
  int16_t coeff[16] = {3, -2, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(d.Quant4x4(coeff, 30, 1000), 0);
  EXPECT_EQ(g_call.calls, 0);
  for (int16_t c : coeff) EXPECT_EQ(c, 0);
}

TEST(TrellisQuantBlockTest, HandsTheKernelTheSliceStatesInKernelEncoding) {
  Driver d;
  d.table.pfTrellisCabac4x4 = SpyKernel;
  // The value at raster 15 puts the last level at scan index 15, which keeps the block off the
  // single-coefficient path.
  int16_t coeff[16] = {400, -300, 0, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120};
  const int16_t orig15 = coeff[15];
  d.Quant4x4(coeff, 24, 4321);
  ASSERT_EQ(g_call.calls, 1);
  const uint8_t* st = d.slice->sCabacCtx.sStateCtx;
  // The bases are written out as numbers (134 = 105 + 29, 195 = 166 + 29, 247 = 227 + 20) so that
  // a wrong constant in the driver shows up here.
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(g_call.sig[k], st[134 + k] ^ 126) << k;
    EXPECT_EQ(g_call.lastState[k], st[195 + k] ^ 126) << k;
  }
  for (int k = 0; k < 8; ++k) EXPECT_EQ((g_call.level0 >> (8 * k)) & 0xFF, st[247 + k] ^ 126u) << k;
  EXPECT_EQ(g_call.level1, (st[255] ^ 126) | ((st[256] ^ 126) << 8));
  EXPECT_EQ(g_call.lambda2, 4321);
  EXPECT_EQ(g_call.last, 15);  // raster 15 is scan index 15
  EXPECT_EQ(g_call.arg12, 0);
  EXPECT_NE(g_call.scanned[15], 0);
  (void)orig15;
}

TEST(TrellisQuantBlockTest, LoneLevelOneAtCoefficientZeroKeptAtSmallLambdaDroppedAtLarge) {
  Driver d;
  d.table.pfTrellisCabac4x4 = SpyKernel;
  const int qp = 28;
  int16_t coeff[16] = {};
  // Just above the rounding threshold of level 1.
  coeff[0] = static_cast<int16_t>((65536 * 3 / 2) / g_kiQuantMultiplier[qp][0]);
  // Quantisation is in place, so the second call needs its own unquantised input.
  int16_t copy[16];
  std::memcpy(copy, coeff, sizeof(coeff));
  // With λ2 0 only distortion counts, and level 1 is nearer than 0.
  EXPECT_EQ(d.Quant4x4(coeff, qp, 0), 1);
  EXPECT_EQ(coeff[0], 1);
  // The sign bit alone costs 256 * 50000000 >> 4 = 800000000, which is 800 * 1000^2, so level 0
  // wins for a coefficient of up to 1000.
  EXPECT_EQ(d.Quant4x4(copy, qp, 50000000), 0);
  EXPECT_EQ(copy[0], 0);
  EXPECT_EQ(g_call.calls, 0);  // the single-coefficient path
}

TEST(TrellisSingleCoeffTest, TieChoosesTheSmallerLevel) {
  uint8_t ctx[10] = {};
  // y(1) = 32 reconstructs to 32; c = 16 lies half-way between 0 and 32.
  EXPECT_EQ(VaroTrellisQuantSingleCoeff(16, 1, 32 * 256, 800, 0, ctx, 0), 0);
  // Errors are 17 for level 0 and 15 for level 1; λ2 0 keeps the rate out of the decision.
  EXPECT_EQ(VaroTrellisQuantSingleCoeff(17, 1, 32 * 256, 800, 0, ctx, 0), 1);
  EXPECT_EQ(VaroTrellisQuantSingleCoeff(-17, -1, 32 * 256, 800, 0, ctx, 0), -1);
  // Levels 2 and 3: 80 is half-way between 64 and 96.
  EXPECT_EQ(VaroTrellisQuantSingleCoeff(80, 3, 32 * 256, 800, 0, ctx, 0), 2);
  // 81 is 17 away from 64 and 15 away from 96.
  EXPECT_EQ(VaroTrellisQuantSingleCoeff(81, 3, 32 * 256, 800, 0, ctx, 0), 3);
}

TEST(TrellisSingleCoeffTest, EquiprobableStatesCost256PerBin) {
  // Level 1 with D(1) = 0 and D(0) = 800 * 32^2: the rate is the two flags,
  // the first level bin and the sign, 4 * 256 units, so λ2 = 12800 ties.
  for (uint8_t engineByte : {uint8_t{0}, uint8_t{1}}) {
    // Engine bytes 0 and 1 are both state 0, with MPS 0 and 1, so either bin value must cost one
    // bit.
    uint8_t ctx[10];
    std::memset(ctx, engineByte, sizeof(ctx));
    const uint32_t kuiBase = 2 * CabacEntropyCost[(engineByte ^ 126) ^ 1];
    EXPECT_EQ(kuiBase, 512u);
    // 1024 * 12800 >> 4 = 819200 equals 800 * 32^2, and the tie goes to 0. With 12799 the rate is
    // 819136, just below, and level 1 stays.
    EXPECT_EQ(VaroTrellisQuantSingleCoeff(32, 1, 32 * 256, 800, 12800, ctx, kuiBase), 0);
    EXPECT_EQ(VaroTrellisQuantSingleCoeff(32, 1, 32 * 256, 800, 12799, ctx, kuiBase), 1);
  }
}

// Even rounds use the 4x4 kernel and weight 800, odd rounds the 8x8 kernel and weight 256. Passing
// last index 0 makes the kernel decide the same single level.
TEST(TrellisSingleCoeffTest, EqualsTheKernelWithTheLastIndexAtZero) {
  std::mt19937 rng(17);
  for (int n = 0; n < 20000; ++n) {
    const bool k8 = n % 2 == 1;
    uint8_t engine[10];
    for (auto& e : engine) e = static_cast<uint8_t>(rng() % 128);
    // These two are drawn directly in kernel encoding, while engine[] holds engine bytes: the
    // function under test converts those itself, and the kernel gets them converted in s0 and s1.
    const uint8_t sig = static_cast<uint8_t>(rng() % 128), last = static_cast<uint8_t>(rng() % 128);
    const uint32_t q = 256 + rng() % 40000;
    // Every seventh round draws levels up to 40, which reaches the escape suffix from 15 on; the
    // others stay within 1..4.
    int32_t a = 1 + static_cast<int32_t>(rng() % (n % 7 == 0 ? 40 : 4));
    // Keeps c within about 32 of the value level a reconstructs to, so that both candidates can
    // win.
    int32_t c = static_cast<int32_t>((static_cast<uint64_t>(a) * q) >> 8) + static_cast<int32_t>(rng() % 64) - 32;
    if (c <= 0) c = 1;
    if (c > 32767) c = 32767;
    // Flips both together, since the level must have the sign of its coefficient.
    if (rng() % 2) c = -c, a = -a;
    const int32_t lambda2 = static_cast<int32_t>(rng() % 3 == 0 ? 0 : rng() % 3000000);
    const uint32_t base = CabacEntropyCost[sig ^ 1] + CabacEntropyCost[last ^ 1];
    const int32_t single = VaroTrellisQuantSingleCoeff(c, a, q, k8 ? 256 : 800, lambda2, engine, base);

    std::array<uint32_t, 64> mf;
    mf.fill(q);
    std::array<int16_t, 64> orig{}, quant{}, level{};
    orig[0] = static_cast<int16_t>(c);
    quant[0] = level[0] = static_cast<int16_t>(a);
    std::array<uint8_t, 16> sigs, lasts;
    sigs.fill(sig);
    lasts.fill(last);
    uint64_t s0 = 0;
    for (int k = 0; k < 8; ++k) s0 |= static_cast<uint64_t>(engine[k] ^ 126) << (8 * k);
    const uint16_t s1 = static_cast<uint16_t>((engine[8] ^ 126) | ((engine[9] ^ 126) << 8));
    const int32_t r = (k8 ? TrellisCabac8x8_c : TrellisCabac4x4_c)(
        mf.data(), k8 ? g_kuiTrellisScan8x8 : g_kuiTrellisScan4x4, lambda2, 0, orig.data(), quant.data(),
        level.data(), sigs.data(), lasts.data(), s0, s1, 0);
    // On a 0 return level[0] is not read, as it may still hold the input level.
    ASSERT_EQ(r == 0 ? 0 : level[0], single) << n;
  }
}

// State 63 is left out. An LPS in state 0 swaps the MPS: engine byte 0 with bin 1 goes to byte 1,
// so entry 126 of the kernel table must give 127.
TEST(TrellisTablesEngineTest, TransitionsAreTheEnginesThroughXor126) {
  for (int e = 0; e < 126; ++e) {
    const int sigma = e >> 1, mps = e & 1;
    for (int b = 0; b < 2; ++b) {
      const int next = b == mps ? (g_kuiStateTransTable[sigma][1] << 1) | mps
                                : (g_kuiStateTransTable[sigma][0] << 1) | (sigma == 0 ? 1 - mps : mps);
      EXPECT_EQ(CabacStateTransition[e ^ 126][b], next ^ 126) << e << " " << b;
    }
  }
}

}  // namespace
}  // namespace VaroEnc
