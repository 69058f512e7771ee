// Rate control: sequence set-up, weights, target bits, picture QPs, the GOM
// and macroblock QP adaptation, skipping, padding and the bitrate windows.
#include "codec/h264/rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"

namespace VaroEnc {
namespace {

// Stands in for the bitstream writer's position. The pfGetWriterBitPos hook is a plain function
// pointer, so the value lives in a global that survives from test to test. Tests that count bits
// set it to 0 first, then raise it between the start and the update of a macroblock, and that rise
// is what the macroblock cost.
int32_t g_iBitPos = 0;
int32_t FakeBitPos(SSlice*) { return g_iBitPos; }

// A context holding only what the rate control reads, for one spatial layer
// with one slice.
class Rc {
 public:
  // Many expected numbers rest on these defaults: 300000 bits at 15 fps are 20000 bits per frame,
  // and 320x240 is 20 x 15 = 300 macroblocks. Changing a default means working out those numbers
  // again.
  struct Setup {
    int32_t w = 320, h = 240;
    int32_t bitrate = 300000, maxBitrate = 0;
    float fps = 15.0f;
    int32_t mode = RC_BITRATE_MODE;
    int32_t vary = 0;  // iBitsVaryPercentage
    int32_t stages = 0;
    bool frameSkip = false;
  };

  // Wires the context to members of this object, so the object must stay where it was built.
  // Set-up is left to Init(), which gives a test the chance to alter Param() before the layer is
  // sized. The 8192 macroblock records cover the 3600 of the largest picture used here.
  explicit Rc(const Setup& s) : ctx_(new sVaroEncCtx()), ma_(16), mb_(new SMB[8192]()) {
    param_.FillDefault();
    param_.iSpatialLayerNum = 1;
    param_.iRCMode = s.mode;
    param_.iMinQp = 0;
    param_.iMaxQp = 51;
    // The optional tools start switched off, so a test that needs one turns it on itself and the
    // other expectations stay free of its effect.
    param_.bEnableAdaptiveQuant = false;
    param_.bRCFastConverge = false;
    param_.bEnableFrameSkip = s.frameSkip;
    param_.iQpFrameDiff = 6;
    param_.iBitsVaryPercentage = s.vary;
    param_.iDecompositionStages = static_cast<uint8_t>(s.stages);
    param_.iTemporalLayerNum = 1 << s.stages;
    param_.bRcTune1 = param_.bRcTune2 = param_.bRcTune3 = param_.bRcTune4 = false;
    param_.iTLWIdx = 0;
    param_.bSimulcastAVC = false;
    param_.iPaddingFlag = 0;
    SSpatialLayerConfig& l = param_.sSpatialLayers[0];
    l.iVideoWidth = s.w;
    l.iVideoHeight = s.h;
    l.fFrameRate = s.fps;
    l.iSpatialBitrate = s.bitrate;
    l.iMaxSpatialBitrate = s.maxBitrate;
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
    param_.sDependencyLayers[0].fOutputFrameRate = s.fps;
    param_.sDependencyLayers[0].iHighestTemporalId = static_cast<uint8_t>(s.stages);

    funcs_.pfGetWriterBitPos = FakeBitPos;
    // Whole macroblocks only, by integer division: 1280x720 gives 80 x 45.
    layer_.iMbWidth = static_cast<int16_t>(s.w / 16);
    layer_.iMbHeight = static_cast<int16_t>(s.h / 16);
    layer_.pPps = &pps_;
    // The base of the slice QP: a test that wants slice QP 46 sets iSliceQpDelta to 20.
    pps_.iPicInitQp = 26;
    sliceList_[0] = &slice_;
    layer_.ppSliceInLayer = sliceList_;
    slice_.sSliceHeader.pPps = &pps_;

    sVaroEncCtx* c = ctx_.get();
    c->pSvcParam = &param_;
    c->pFuncList = &funcs_;
    c->pMemAlign = &ma_;
    c->pVaroSvcRc = rc_;
    c->pVaa = &vaa_;
    c->pCurDqLayer = &layer_;
    c->sSpatialIndexMap[0].iDid = 0;
    c->eSliceType = I_SLICE;
    c->sLogCtx = *log_.Ctx();
  }
  // The destructor body runs before the members are destroyed, so the context and the aligned
  // allocator are still alive while the rate control returns its arrays.
  ~Rc() { VaroRcFreeMemory(ctx_.get()); }

  int32_t Init() { return VaroRcInitModule(ctx_.get(), param_.iRCMode); }
  sVaroEncCtx* Ctx() { return ctx_.get(); }
  SVaroSvcRc& R() { return rc_[0]; }
  SRcTemporalLayer& Tl(int32_t t) { return rc_[0].pTemporalOverRc[t]; }
  SVaroSvcCodingParam& Param() { return param_; }
  SSlice& Slice() { return slice_; }
  SMB* Mb(int32_t i) {
    // The records are created zeroed, so the index is written on each access; otherwise they would
    // all claim to be macroblock 0.
    mb_[i].iMbXY = i;
    return &mb_[i];
  }
  LogCapture& Log() { return log_; }
  SVAAFrameInfo& Vaa() { return vaa_; }

  // Picture init, then a picture of `bytes` bytes coded at the chosen QP.
  int32_t Picture(bool bIntra, int32_t iBytes, int64_t iTs = 0, int32_t iTid = 0) {
    // Slice type and temporal layer have to be in the context before the picture init, which
    // chooses the QP and target from them. No macroblock callbacks run here, so the coded size
    // comes from the argument alone.
    ctx_->eSliceType = bIntra ? I_SLICE : P_SLICE;
    ctx_->uiTemporalId = static_cast<uint8_t>(iTid);
    VaroRcPictureInit(ctx_.get(), iTs);
    // Read before the update, so the caller gets the QP this picture was given, whatever the
    // update changes for the next one.
    const int32_t kiQp = ctx_->iGlobalQp;
    VaroRcPictureUpdate(ctx_.get(), iBytes);
    return kiQp;
  }

 private:
  std::unique_ptr<sVaroEncCtx> ctx_;
  SVaroSvcCodingParam param_{};
  SVaroFuncPtrList funcs_{};
  VaroCommon::CMemoryAlign ma_;
  SVaroSvcRc rc_[MAX_SPATIAL_LAYER_NUM]{};
  SVAAFrameInfo vaa_{};
  SDqLayer layer_{};
  SVaroPicParamSet pps_{};
  SSlice slice_{};
  SSlice* sliceList_[1];
  std::unique_ptr<SMB[]> mb_;
  LogCapture log_;
};

// The 45 macroblock rows taken in pairs make 22 full groups and one of a single row, so the group
// count rounds up: 3600 / 160 = 22.5 gives 23.
TEST(RateControlTest, LayerSetUp720p) {
  Rc::Setup s;
  s.w = 1280, s.h = 720;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  EXPECT_EQ(rc.R().iSkipQpValue, 31);
  EXPECT_EQ(rc.R().iNumberMbGom, 160);  // 2 rows of 80
  EXPECT_EQ(rc.R().iNumberMbFrame, 3600);
  EXPECT_EQ(rc.R().iGomSize, 23);
  EXPECT_EQ(rc.R().iFrameDeltaQpUpper, 5);
  EXPECT_EQ(rc.R().iFrameDeltaQpLower, 3);
}

// The height stays at 240 and the rows are multiplied by the width in macroblocks, so 640 wide
// with 4 rows expects 160 per GOM. A variation of 100 narrows the QP window from 5 up and 3 down
// to 3 and 2. At 320 wide, bRcTune4 matters at variation 0 (1 row becomes 3) but not at 100 (2
// rows either way).
TEST(RateControlTest, GomRowsAndWindowsByVariation) {
  struct Case {
    int32_t w, vary;
    bool singleSliceRows;
    int32_t skipQp, rows, upper, lower;
  } cases[] = {
      {320, 0, false, 24, 1, 5, 3},   {320, 100, false, 24, 2, 3, 2}, {1280, 100, false, 31, 4, 3, 2},
      {320, 0, true, 24, 3, 5, 3},    {320, 100, true, 24, 2, 3, 2},  {640, 0, true, 31, 4, 5, 3},
      {1280, 0, true, 31, 2, 5, 3},   {1280, 100, true, 31, 4, 3, 2},
  };
  for (const Case& c : cases) {
    Rc::Setup s;
    s.w = c.w, s.h = 240, s.vary = c.vary;
    Rc rc(s);
    // Must come before Init(), which works out the GOM size from it.
    rc.Param().bRcTune4 = c.singleSliceRows;
    ASSERT_EQ(rc.Init(), 0);
    SCOPED_TRACE(testing::Message() << c.w << " p " << c.vary << " single-slice rows " << c.singleSliceRows);
    EXPECT_EQ(rc.R().iSkipQpValue, c.skipQp);
    EXPECT_EQ(rc.R().iNumberMbGom, c.rows * (c.w / 16));
    EXPECT_EQ(rc.R().iFrameDeltaQpUpper, c.upper);
    EXPECT_EQ(rc.R().iFrameDeltaQpLower, c.lower);
  }
}

// With two stages a group holds four pictures, in layers 0, 2, 1, 2. Layer 2 occurs twice, so the
// first set of weights adds up to 1200 + 200 + 400 + 200 = 2000 per group.
TEST(RateControlTest, TemporalWeightsLimitsAndVGopLayout) {
  Rc::Setup s;
  s.stages = 2;
  Rc rc(s);
  rc.Param().iTLWIdx = 1;
  rc.Param().iMinQp = 10;
  rc.Param().iMaxQp = 49;
  ASSERT_EQ(rc.Init(), 0);
  RcInitTlWeight(rc.Ctx());
  EXPECT_EQ(rc.Tl(0).iTlayerWeight, 1200);
  EXPECT_EQ(rc.Tl(1).iTlayerWeight, 400);
  EXPECT_EQ(rc.Tl(2).iTlayerWeight, 200);
  EXPECT_EQ(rc.Tl(2).iMinQp, 14);
  EXPECT_EQ(rc.Tl(2).iMaxQp, 51);  // 49 + 4, clipped
  EXPECT_EQ(rc.Tl(1).iMaxQp, 51);
  // Eight positions are two groups of four, which is why iGopNumberInVGop is 2.
  const int8_t kWant[8] = {0, 2, 1, 2, 0, 2, 1, 2};
  for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(rc.R().iTlOfVGopPos[k], kWant[k]) << k;
  EXPECT_EQ(rc.R().iGopNumberInVGop, 2);
  rc.Param().iTLWIdx = 0;
  // The weights can be worked out again after Init(); a changed iTLWIdx has no effect on them
  // until this call.
  RcInitTlWeight(rc.Ctx());
  EXPECT_EQ(rc.Tl(0).iTlayerWeight, 800);
  EXPECT_EQ(rc.Tl(2).iTlayerWeightAlt, 240);
}

// The rate class comes from bits per pixel: 300000 / (320 x 240 x 15) = 0.26. The window is the
// chosen QP with 3 on either side, 28 giving 25 to 31, and it also becomes the initial QP.
TEST(RateControlTest, FirstIdrOf320x240) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  const int32_t kiQp = rc.Picture(true, 1000);
  EXPECT_EQ(kiQp, 28);  // size class 1, rate class 1 (0.26 bit per pixel)
  EXPECT_EQ(rc.R().iMinFrameQp, 25);
  EXPECT_EQ(rc.R().iMaxFrameQp, 31);
  EXPECT_EQ(rc.R().iInitialQp, 28);
  EXPECT_EQ(rc.R().iBitsPerFrame, 20000);
  EXPECT_EQ(rc.R().iTargetBits, 80000);  // 4 x bits per frame
  // Bounds (36, 24) hold the QP of later I pictures whatever the model says.
  rc.Ctx()->pVaa->iFrameComplexity = 1;
  rc.R().iIntraComplexity = 1;  // a model that asks for a tiny step
  rc.Picture(true, 10);
  EXPECT_EQ(rc.Ctx()->iGlobalQp, 24);
  // The opposite extreme: a complexity of 2^40 asks for a huge step, and the QP stops at 36
  // instead of running to 51.
  rc.R().iIntraComplexity = int64_t{1} << 40;
  rc.Picture(true, 10);
  EXPECT_EQ(rc.Ctx()->iGlobalQp, 36);
}

TEST(RateControlTest, CodedBitsAddUpPerTemporalLayer) {
  Rc::Setup s;
  s.stages = 2;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  // The layers follow the 0, 2, 1, 2 pattern of a two-stage group. Layer 2 is coded twice, so its
  // 700 and 600 bytes must add up to 1300 and the second must not replace the first.
  rc.Picture(true, 5000, 0, 0);
  rc.Picture(false, 700, 33, 2);
  rc.Picture(false, 900, 66, 1);
  rc.Picture(false, 600, 100, 2);
  EXPECT_EQ(rc.Ctx()->iTemporalLayerBits[0][0], 8 * 5000);
  EXPECT_EQ(rc.Ctx()->iTemporalLayerBits[0][1], 8 * 900);
  EXPECT_EQ(rc.Ctx()->iTemporalLayerBits[0][2], 8 * 1300);
}

// Steps are stored times 100 and double every 6 QPs: QP 4 has step 1.00, and QP 40, six doublings
// later, has 64.00, stored as 6400.
TEST(RateControlTest, StepTableAndItsInverse) {
  EXPECT_EQ(g_kiQpToQStep[0], 63);
  EXPECT_EQ(g_kiQpToQStep[4], 100);
  EXPECT_EQ(g_kiQpToQStep[40], 6400);
  EXPECT_EQ(g_kiQpToQStep[51], 22807);
  EXPECT_EQ(RcQpFromStep(6400), 40);
  EXPECT_EQ(RcQpFromStep(63), 0);
  // Zero has no logarithm, so the inverse has to answer it without computing one.
  EXPECT_EQ(RcQpFromStep(0), 0);
  // In the formula 4 is the QP whose step is 100, and the extra half turns truncation into
  // rounding: 6400 gives 6 x 6 + 4.5 = 40.5, cut to 40. From QP 2 up the round trip must return
  // the very same QP.
  for (int32_t q = 0; q < 52; ++q) {
    const int32_t kiStep = g_kiQpToQStep[q];
    // The same rounding as the code, with the same library call.
    const int32_t kiWant = kiStep < 64 ? 0 : static_cast<int32_t>(6.0 * std::log2(kiStep / 100.0) + 4.5);
    EXPECT_EQ(RcQpFromStep(kiStep), kiWant) << q;
    if (q >= 2) {
      EXPECT_EQ(RcQpFromStep(kiStep), q) << q;
    }
  }
}

TEST(RateControlTest, IntraTargetIgnoresTheRemainingBits) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 100000);
  rc.R().iRemainingBits = -5000000;
  rc.Picture(true, 100);
  EXPECT_EQ(rc.R().iTargetBits, 4 * rc.R().iBitsPerFrame);
}

// When the skip buffer is over its size, the picture gets the temporal layer's minimum target and
// a QP 3 above the last one.
TEST(RateControlTest, TimeStampModeWithAFullBuffer) {
  Rc::Setup s;
  s.mode = RC_TIMESTAMP_MODE;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 2000, 0);
  rc.Picture(false, 2000, 66);
  // Saved now because the next picture replaces it.
  const int32_t kiLast = rc.R().iLastCalculatedQScale;
  // One bit over the size is enough to count as full.
  rc.R().iBufferFullnessSkip = rc.R().iBufferSizeSkip + 1;
  const int32_t kiQp = rc.Picture(false, 2000, 133);
  EXPECT_EQ(rc.R().iTargetBits, rc.Tl(0).iMinBitsTl);
  EXPECT_EQ(rc.R().iCurrentBitsLevel, 2);
  EXPECT_EQ(kiQp, std::min(kiLast + 3, rc.R().iMaxFrameQp));
  // Shows that the window's maximum did not cut the rise in the line before, so the step of 3
  // itself is tested.
  EXPECT_EQ(kiQp, kiLast + 3);
}

TEST(RateControlTest, TimeStampsThatDoNotGrow) {
  int64_t p = -1;
  int64_t got[3];
  // The input is 0 each time while the result is fed back as the previous stamp. The first 0 is
  // later than -1 and passes unchanged; the next two are not later, so each becomes the previous
  // stamp plus 1000 / 25 = 40 ms.
  for (int64_t& t : got) t = p = RegulateTimeStamp(0, p, 25.0);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 40);
  EXPECT_EQ(got[2], 80);
  EXPECT_EQ(RegulateTimeStamp(100, 80, 25.0), 100);
  // 1000 / 7 is 142.86 ms, cut to 142.
  EXPECT_EQ(RegulateTimeStamp(50, 80, 7.0), 80 + 142);  // truncated interval
}

// The slice's GOM adaptation from a state set directly.
struct GomCase {
  // Inputs for one call of RcAdjustGomQp, then the QP change it must make. `level` goes to
  // iCurrentBitsLevel, where 2 stands for an exhausted budget.
  int32_t target, frameBits, gomBits, gomTarget;
  bool fast;
  int32_t level;
  int32_t delta;
};

TEST(RateControlTest, GomQpAdaptationByBitsRatio) {
  // The ratio rows are built so that the divisor is 10000 and the ratio equals the bits left:
  // 20600 - 10000 leaves 10600, and 10600 + 0 - 601 + 1 = 10000. Rows one apart pin the
  // thresholds: 10600 keeps the QP and 10601 lowers it; 9439 keeps it and 9438 adds 1; 8409 adds 1
  // and 8408 adds 2. In the row with GOM target 10200 the divisor is -99, so no ratio applies.
  const GomCase cases[] = {
      // ratio = 10000 x left / (left + GOM bits - GOM target + 1), left = target - 10000
      {20600, 10000, 0, 601, false, 0, 0},    // 10600
      {20601, 10000, 0, 602, false, 0, -1},   // 10601
      {20601, 10000, 0, 602, true, 2, 0},     // 10601 under fast convergence, budget exhausted
      {19438, 10000, 561, 0, false, 0, +1},   // 9438
      {19439, 10000, 560, 0, false, 0, 0},    // 9439
      {18408, 10000, 1591, 0, false, 0, +2},  // 8408
      {18409, 10000, 1590, 0, false, 0, +1},  // 8409
      // a GOM under its target while bits are left
      {20000, 10000, 100, 10200, false, 0, -2},
      // bits spent
      {10000, 10000, 0, 0, false, 0, +2},
      {10000, 12000, 0, 0, true, 0, +8},
  };
  for (const GomCase& c : cases) {
    Rc rc(Rc::Setup{});
    ASSERT_EQ(rc.Init(), 0);
    rc.Param().bRCFastConverge = c.fast;
    rc.R().iCurrentBitsLevel = c.level;
    // A window of 10 to 45 around QP 30 leaves room for changes from -2 to +8, so no expected
    // change is hidden by clamping.
    rc.R().iMinFrameQp = 10;
    rc.R().iMaxFrameQp = 45;
    SRcSlicing& s = rc.Slice().sSliceRc;
    s.iCalculatedQpSlice = 30;
    s.iTargetBitsSlice = c.target;
    s.iFrameBitsSlice = c.frameBits;
    s.iGomBitsSlice = c.gomBits;
    s.iGomTargetBits = c.gomTarget;
    RcAdjustGomQp(rc.Ctx(), &rc.Slice());
    EXPECT_EQ(s.iCalculatedQpSlice, 30 + c.delta) << c.target << " " << c.gomTarget;
    // The adjustment closes the GOM, so its bit count has to start from zero for the next one.
    EXPECT_EQ(s.iGomBitsSlice, 0);
  }
}

// Runs a whole slice through the macroblock callbacks with a target of zero. Each GOM after the
// first finds no bits left and adds 2: QP 30, 32, 34 and so on, reaching 40 at macroblock 100,
// where the window's maximum holds it.
TEST(RateControlTest, MacroblockLoopOverGoms) {
  Rc rc(Rc::Setup{});  // 20 x 15 macroblocks, one row per GOM
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 5000);
  // The type and the window are set by hand after Picture(), with no further picture init that
  // would choose them anew.
  rc.Ctx()->eSliceType = P_SLICE;
  rc.R().bEnableGomQp = 1;
  rc.R().iMinFrameQp = 20;
  rc.R().iMaxFrameQp = 40;
  rc.Ctx()->iGlobalQp = 30;
  SRcSlicing& s = rc.Slice().sSliceRc;
  s = SRcSlicing{};
  s.iSliceMbCount = 300;
  s.iCalculatedQpSlice = 30;
  RcInitSliceInformation(&rc.Slice(), 0);  // no bits at all
  EXPECT_EQ(s.iTargetBitsSlice, 0);
  g_iBitPos = 0;
  int32_t iFirstGomQp = -1;
  for (int32_t m = 0; m < 300; ++m) {
    VaroRcInitMb(rc.Ctx(), rc.Mb(m), &rc.Slice());
    if (m == 0) {
      iFirstGomQp = rc.Mb(m)->uiLumaQp;
      EXPECT_EQ(s.iGomTargetBits, 0);
    }
    if (m == 20) {
      EXPECT_EQ(rc.Mb(m)->uiLumaQp, 32);  // +2 at each following GOM
    }
    if (m == 40) {
      EXPECT_EQ(rc.Mb(m)->uiLumaQp, 34);
    }
    // Every macroblock costs 10 bits, so the 300 of them must total 3000. The position has to move
    // between the two callbacks to be charged to this macroblock.
    g_iBitPos += 10;
    VaroRcUpdateMb(rc.Ctx(), rc.Mb(m), 0, &rc.Slice());
  }
  EXPECT_EQ(iFirstGomQp, 30);  // the slice's first GOM changes nothing
  EXPECT_EQ(rc.Mb(299)->uiLumaQp, 40);  // held by the window
  EXPECT_EQ(s.iFrameBitsSlice, 3000);
  EXPECT_EQ(s.iTotalMbSlice, 300);
  EXPECT_EQ(s.iIntraMbSlice, 300);  // no inter type bits
  EXPECT_EQ(rc.Mb(299)->uiChromaQp, g_kuiChromaQpTable[40]);
}

// Shares out 1500 - 100 = 1400 bits. From index 1 the GOMs 2 to 14 take part, 13 of them, and 1400
// / 13 = 107.7 rounds to 108.
TEST(RateControlTest, GomTargetsShareWhatIsLeft) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  SRcSlicing& s = rc.Slice().sSliceRc;
  s.iStartMbSlice = 0;
  s.iEndMbSlice = 299;  // GOMs 0..14
  s.iTargetBitsSlice = 1500;
  s.iFrameBitsSlice = 100;
  s.iComplexityIndexSlice = 1;
  RcAllocateGomBits(rc.Ctx(), &rc.Slice());
  EXPECT_EQ(s.iGomTargetBits, 108);  // no GOM SADs: 1400 over the 13 GOMs after this one
  // GOM 2 gets SAD 13 and the others 1, so GOMs 2 to 14 sum to 13 + 12 = 25 and the share is 1400
  // x 13 / 25 = 728.
  for (int32_t g = 0; g < 15; ++g) rc.R().pCurrentFrameGomSad[g] = g == 2 ? 13 : 1;
  RcAllocateGomBits(rc.Ctx(), &rc.Slice());
  EXPECT_EQ(s.iGomTargetBits, 728);  // 13 of 25
  // At the slice's last GOM nothing follows to share with, so the whole rest is handed out.
  s.iComplexityIndexSlice = 14;
  RcAllocateGomBits(rc.Ctx(), &rc.Slice());
  EXPECT_EQ(s.iGomTargetBits, 1400);  // the last GOM gets all
}

// A slice that starts inside a GOM (not the picture's first slice) counts
// its GOMs in the picture, as its last GOM and the GOM SADs do, and gets a
// target at its first macroblock instead of none until the next GOM.
TEST(RateControlTest, SliceStartingInsideAGomCountsGomsInThePicture) {
  Rc rc(Rc::Setup{});  // 20 x 15 macroblocks, one row per GOM
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 5000);
  rc.Ctx()->eSliceType = P_SLICE;
  rc.R().bEnableGomQp = 1;
  rc.R().iMinFrameQp = 20;
  rc.R().iMaxFrameQp = 40;
  SSlice& slice = rc.Slice();
  slice.sSliceHeader.iFirstMbInSlice = 150;  // row 7, column 10
  SRcSlicing& s = slice.sSliceRc;
  s = SRcSlicing{};
  // The count must be set before RcInitSliceInformation, which multiplies it into the slice
  // target. The rate argument is in hundredths of a bit: 150 x 1000 / 100 = 1500.
  s.iSliceMbCount = 150;
  s.iCalculatedQpSlice = 30;
  RcInitSliceInformation(&slice, 1000);  // 1500 bits, GOMs 7..14
  g_iBitPos = 0;
  VaroRcInitMb(rc.Ctx(), rc.Mb(150), &slice);
  EXPECT_EQ(s.iComplexityIndexSlice, 7);
  EXPECT_EQ(s.iGomTargetBits, 214);  // 1500 over the 7 GOMs after this one
  EXPECT_EQ(rc.Mb(150)->uiLumaQp, 30);
  // The slice enters GOM 7 halfway, so ten macroblocks finish it. At 20 bits each they spend 200
  // of the 214 allotted.
  for (int32_t m = 150; m < 160; ++m) {
    // Macroblock 150 was already started above, and starting it again would repeat the GOM step.
    if (m > 150) VaroRcInitMb(rc.Ctx(), rc.Mb(m), &slice);
    g_iBitPos += 20;  // on target
    VaroRcUpdateMb(rc.Ctx(), rc.Mb(m), 0, &slice);
  }
  VaroRcInitMb(rc.Ctx(), rc.Mb(160), &slice);
  EXPECT_EQ(s.iComplexityIndexSlice, 8);
  // With 1300 bits left the ratio is 10000 x 1300 / (1300 + 200 - 214 + 1) = 10101, between the
  // thresholds 9439 and 10600, so the QP stays.
  EXPECT_EQ(rc.Mb(160)->uiLumaQp, 30);  // a GOM within its target keeps the QP
}

// A new group of pictures pays back what the last one spent over its budget,
// at most one group's worth, and does not carry what was left unspent.
TEST(RateControlTest, GroupStartPaysBackOverspentBits) {
  Rc rc(Rc::Setup{});  // 20000 bits per frame, 160000 per group
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 10000);
  const struct {
    // A debt is limited to one group's 160000 bits before it is taken off the new budget: -30000
    // leaves 130000, while -160000 and -900000 both leave 0. A surplus of 5000 is dropped.
    int32_t remaining, expected;
  } kCases[] = {{5000, 160000}, {0, 160000}, {-30000, 130000}, {-160000, 0}, {-900000, 0}};
  for (const auto& c : kCases) {
    rc.R().iRemainingBits = c.remaining;
    RcStartVGop(rc.Ctx());
    EXPECT_EQ(rc.R().iRemainingBits, c.expected) << c.remaining;
  }
}

// H.264 limits a macroblock's QP delta to the range -26 to +25, and the clamp around the slice QP
// follows it. Slice QP 26 therefore reaches the whole range 0 to 51, while 46 stops at 20 below
// and 6 stops at 31 above.
TEST(RateControlTest, FastConvergenceKeepsTheMacroblockQpNearTheSliceQp) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  rc.Param().bRCFastConverge = true;
  rc.R().bEnableGomQp = 1;
  // Larger than the 300 macroblocks of the picture, so no GOM boundary falls inside the slice and
  // the clamp acts on the QP set here.
  rc.R().iNumberMbGom = 1000;
  rc.Slice().sSliceHeader.iSliceQpDelta = 0;  // slice QP 26
  SRcSlicing& s = rc.Slice().sSliceRc;
  s.iStartMbSlice = 5;
  for (int32_t q0 : {0, 51, 20}) {
    s.iCalculatedQpSlice = q0;
    VaroRcInitMb(rc.Ctx(), rc.Mb(5), &rc.Slice());
    EXPECT_EQ(rc.Mb(5)->uiLumaQp, q0) << q0;
  }
  rc.Slice().sSliceHeader.iSliceQpDelta = 20;  // slice QP 46
  s.iCalculatedQpSlice = 10;
  VaroRcInitMb(rc.Ctx(), rc.Mb(5), &rc.Slice());
  EXPECT_EQ(rc.Mb(5)->uiLumaQp, 20);  // 26 below
  rc.Slice().sSliceHeader.iSliceQpDelta = -20;  // slice QP 6
  s.iCalculatedQpSlice = 40;
  VaroRcInitMb(rc.Ctx(), rc.Mb(5), &rc.Slice());
  EXPECT_EQ(rc.Mb(5)->uiLumaQp, 31);  // 25 above
}

// At 100000 bit/s one millisecond drains 100 bits and one interval at 20 fps is 50 ms, or 5000
// bits. A gap of 4 s and a stamp that runs backwards are both charged as one such interval.
TEST(RateControlTest, TimeStampJudgeTreatsLongGapsAsOneInterval) {
  Rc::Setup s;
  s.mode = RC_TIMESTAMP_MODE;
  s.fps = 20.0f;
  s.bitrate = 100000;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  rc.R().uiLastTimeStamp = 1000;
  rc.R().iBufferFullnessSkip = 20000;
  VaroRcFrameDelayJudgeTimeStamp(rc.Ctx(), 5000, 0);  // 4 s later
  EXPECT_EQ(rc.R().iBufferFullnessSkip, 20000 - 5000);  // 50 ms at 100 kbit/s
  EXPECT_EQ(rc.R().uiLastTimeStamp, 5000 - 50);
  VaroRcFrameDelayJudgeTimeStamp(rc.Ctx(), 4000, 0);  // backwards
  EXPECT_EQ(rc.R().iBufferFullnessSkip, 10000);
  // Drains to no less than a quarter second of bits below empty.
  rc.R().uiLastTimeStamp = 3000;
  // A gap of 900 ms is taken at its real length: 90000 bits would bring 10000 down to -80000, and
  // the floor of 100000 / 4 stops it at -25000.
  VaroRcFrameDelayJudgeTimeStamp(rc.Ctx(), 3900, 0);
  EXPECT_EQ(rc.R().iBufferFullnessSkip, -25000);
}

TEST(RateControlTest, SkipWarningEveryThirdConsecutiveSkip) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  for (int32_t n : {1, 2, 3, 4, 6, 9}) {
    // The log is emptied for each count, so a warning from an earlier skip cannot pass for one
    // from this call.
    rc.Log().Clear();
    rc.R().iContinualSkipFrames = n;
    RcAccountSkippedFrame(rc.Ctx(), 0);
    const bool kbWarned =
        rc.Log().Has(VARO_LOG_WARNING, "[Rc] iDid = 0,iContinualSkipFrames(" + std::to_string(n) + ") is large");
    EXPECT_EQ(kbWarned, n % 3 == 0) << n;
  }
}

// A skipped frame codes nothing, so one frame's 20000 bits leave the skip buffer and go back to
// the remaining budget.
TEST(RateControlTest, SkippedFramesDrainTheBuffersAndReturnTheirBudget) {
  Rc::Setup s;
  s.maxBitrate = 400000;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 100);
  rc.R().iBufferFullnessSkip = 30000;
  rc.R().iBufferMaxBRFullness[0] = 1000;
  const int32_t kiRemaining = rc.R().iRemainingBits;
  RcAccountSkippedFrame(rc.Ctx(), 0);
  EXPECT_EQ(rc.R().iBufferFullnessSkip, 10000);
  // Unlike the skip buffer, this one may go negative: a frame at the maximum rate, 400000 / 15 or
  // about 26667 bits, is taken from 1000.
  EXPECT_EQ(rc.R().iBufferMaxBRFullness[0], 1000 - rc.R().iMaxBitsPerFrame);
  EXPECT_EQ(rc.R().iRemainingBits, kiRemaining + 20000);
  RcAccountSkippedFrame(rc.Ctx(), 0);
  EXPECT_EQ(rc.R().iBufferFullnessSkip, 0);  // never below empty
  EXPECT_EQ(rc.R().iSkipFrameNum, 2);
}

// A null callback means the mode does without that step, so callers have to test the pointer. The
// delay judge belongs to the time-stamp mode, and mode 4 is the one here that adds a post-skip
// hook.
TEST(RateControlTest, ModesChooseTheirCallbacks) {
  struct Case {
    int32_t mode;
    bool delayJudge, maxBrJudge, postSkip;
  } cases[] = {{RC_QUALITY_MODE, false, true, false}, {RC_BITRATE_MODE, false, true, false},
               {4, false, true, true},                 {RC_BUFFERBASED_MODE, false, false, false},
               {RC_TIMESTAMP_MODE, true, false, false}, {RC_OFF_MODE, false, false, false}};
  for (const Case& c : cases) {
    Rc::Setup s;
    s.mode = c.mode;
    Rc rc(s);
    ASSERT_EQ(rc.Init(), 0);
    const SVaroRcFuncs& f = rc.Ctx()->sRcFuncs;
    EXPECT_EQ(f.pfRcPictureDelayJudge != nullptr, c.delayJudge) << c.mode;
    EXPECT_EQ(f.pfRcJudgeSkipAtMaxBitrate != nullptr, c.maxBrJudge) << c.mode;
    EXPECT_EQ(f.pfRcPostSkipHook != nullptr, c.postSkip) << c.mode;
    EXPECT_NE(f.pfRcVGopReplan, nullptr);
    const bool kbGom = c.mode != RC_BUFFERBASED_MODE && c.mode != RC_OFF_MODE;
    EXPECT_EQ(rc.Ctx()->pFuncList->pfRcMbUpdate == VaroRcUpdateMb, kbGom) << c.mode;
    // Even with the hook installed, a freshly initialised context asks for no post-skip.
    EXPECT_FALSE(VaroRcPostSkip(rc.Ctx()));
  }
}

// After a downscale in place the last I picture's macroblock count is larger
// than the arrays: only the current count is cleared.
TEST(RateControlTest, PictureQpClearsOnlyTheCurrentArrays) {
  // Propagation offsets are cleared only for pictures nobody refers to: the
  // highest of several temporal layers. With one layer every picture keeps
  // them.
  struct Case {
    int32_t stages, tid;
    bool cleared;
  };
  for (const Case& c : {Case{0, 0, false}, Case{1, 1, true}, Case{1, 0, false}, Case{2, 2, true}, Case{2, 1, false}}) {
    SCOPED_TRACE(c.stages * 10 + c.tid);
    Rc::Setup setup;
    setup.stages = c.stages;
    Rc rc(setup);
    ASSERT_EQ(rc.Init(), 0);
    rc.Param().bEnableAdaptiveQuant = true;
    rc.Param().bEnableMbtree = 1;
    // Set after Init() so that the highest temporal layer is exactly `stages`; the case {2, 1} is
    // then a middle layer whose offsets others still use.
    rc.Param().iTemporalLayerNum = c.stages + 1;
    const int32_t kiMbs = rc.R().iNumberMbFrame;
    std::unique_ptr<float[]> mbtree(new float[kiMbs]), delta(new float[kiMbs]);
    for (int32_t i = 0; i < kiMbs; ++i) mbtree[i] = delta[i] = 1.5f;
    rc.Vaa().sVaaCalcInfo.pMbtreeQp = mbtree.get();
    rc.Vaa().sVaaCalcInfo.pDeltaQp = delta.get();
    rc.Vaa().sVaaCalcInfo.fMbtreeQpAverage = 1.5f;
    // Four times the current count, as after halving both dimensions. The two arrays hold just
    // kiMbs floats, so a clear that trusted this number would write past their ends.
    rc.R().iIntraMbCount = 4 * kiMbs;
    rc.Ctx()->eSliceType = P_SLICE;
    rc.Ctx()->uiTemporalId = static_cast<uint8_t>(c.tid);
    rc.R().pTemporalOverRc[c.tid].iPFrameNum = 0;
    rc.R().iInitialQp = 30;
    RcDecidePictureQp(rc.Ctx());
    const float kfWant = c.cleared ? 0.0f : 1.5f;
    EXPECT_EQ(rc.Vaa().sVaaCalcInfo.fMbtreeQpAverage, kfWant);
    for (int32_t i = 0; i < kiMbs; ++i) ASSERT_EQ(mbtree[i], kfWant) << i;
    // A mean offset that takes the QP past the layer's maximum clears the
    // per-macroblock offsets, again over the current count only.
    rc.Vaa().sAdaptiveQuantParam.fAverageTextureRatio = -100.0f;
    RcDecidePictureQp(rc.Ctx());
    for (int32_t i = 0; i < kiMbs; ++i) ASSERT_EQ(delta[i], 0.0f) << i;
  }
}

// The mean propagation offset is subtracted, so +500 drives the QP to 0 and -500 to 51. The step
// is looked up in a table of 52 entries, so the clipping has to come before the lookup.
TEST(RateControlTest, ExtremeOffsetsKeepTheQpInTheTable) {
  for (float m : {-500.0f, 500.0f}) {
    Rc rc(Rc::Setup{});
    ASSERT_EQ(rc.Init(), 0);
    rc.Param().bEnableAdaptiveQuant = true;
    rc.Param().bEnableMbtree = 1;
    rc.Param().bRCFastConverge = true;
    rc.Param().iTemporalLayerNum = 2;  // layer 0 keeps its propagation mean
    rc.Vaa().sVaaCalcInfo.fMbtreeQpAverage = m;
    rc.Ctx()->eSliceType = P_SLICE;
    rc.R().iInitialQp = 30;
    rc.R().iLastCalculatedQScale = 30;
    RcDecidePictureQp(rc.Ctx());
    EXPECT_EQ(rc.Ctx()->iGlobalQp, m > 0 ? 0 : 51) << m;
    EXPECT_EQ(rc.R().iQStep, g_kiQpToQStep[m > 0 ? 0 : 51]);
  }
}

TEST(RateControlTest, InitFailureLeavesNothingAllocated) {
  Rc rc(Rc::Setup{});
  VaroCommon::CMemoryAlign::FailAllocationForTesting(1);
  EXPECT_EQ(rc.Init(), 1);
  // The failure switch is static and shared by the whole test program, so it is turned off before
  // any other allocation takes place.
  VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
  // The arrays must be null after a failed set-up, because the destructor still calls
  // VaroRcFreeMemory on this state.
  EXPECT_EQ(rc.R().pTemporalOverRc, nullptr);
  EXPECT_EQ(rc.R().pGomCost, nullptr);
}

TEST(RateControlTest, PaddingWhenTheCodedSizeFallsShort) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  rc.Param().iPaddingFlag = 1;
  rc.Picture(true, 80000 / 8);  // exactly the I picture's share over 4 frames: 60000 bits over budget
  EXPECT_EQ(rc.R().iPaddingSize, 0);
  EXPECT_EQ(rc.R().iBufferFullnessPadding, 60000);
  rc.Picture(false, 1000);  // 8000 bits: 12000 under budget
  EXPECT_EQ(rc.R().iBufferFullnessPadding, 48000);
  EXPECT_EQ(rc.R().iPaddingSize, 0);
  // With no surplus to absorb it, the same shortfall of 12000 bits turns into 1500 bytes of
  // padding. The fullness then returns to 0, so the shortfall is not paid twice.
  rc.R().iBufferFullnessPadding = 0;
  rc.Picture(false, 1000);
  EXPECT_EQ(rc.R().iPaddingSize, 12000 / 8);
  EXPECT_EQ(rc.R().iBufferFullnessPadding, 0);
}

}  // namespace
}  // namespace VaroEnc

namespace VaroEnc {
namespace {

// Closed loop: the rate control drives a synthetic coder whose macroblock
// bits are cost x 2^((30 - QP) / 6), at least `floor`.
struct Model {
  // Cost of a macroblock in bits at QP 30, by picture and macroblock number. It is asked for twice
  // per macroblock, so it must give the same answer both times.
  double (*complexity)(int32_t iPicture, int32_t iMb);
  // A floor that no QP can go below, which lets a test build content that cannot be coded within
  // the budget.
  int32_t floorBits = 1;
};

// Skipped frames keep an entry, so the index is also time and n neighbouring entries span n frame
// intervals.
struct LoopResult {
  std::vector<int64_t> bits;  // per frame: coded plus padding, 0 when skipped
  std::vector<int64_t> padding;
  int32_t skipped = 0;
};

// Plays the encoder's part for each frame: turn the bitrate windows, ask whether to skip, init the
// picture, run the macroblocks, report the size, collect the padding. The skip question comes
// before the picture init so that a skipped frame leaves no half-started picture behind. Init()
// must have succeeded, since the macroblock count and callbacks are read from the context.
LoopResult RunLoop(Rc& rc, const Model& kModel, int32_t iFrames) {
  LoopResult out;
  sVaroEncCtx* c = rc.Ctx();
  const int32_t kiMbs = rc.R().iNumberMbFrame;
  const double kdFps = rc.Param().sSpatialLayers[0].fFrameRate;
  for (int32_t i = 0; i < iFrames; ++i) {
    // Taken from the frame number, so skipped frames still use up time and the windows keep
    // moving.
    const int64_t kiTs = static_cast<int64_t>(i * 1000.0 / kdFps);
    VaroRcMaxBitrateWindow(c, 1, kiTs);
    if (VaroRcJudgeFrameSkip(c, 1, 0, kiTs)) {
      VaroRcSkippedFrame(c, 0);
      out.bits.push_back(0);
      out.padding.push_back(0);
      ++out.skipped;
      continue;
    }
    c->eSliceType = i == 0 ? I_SLICE : P_SLICE;
    // The complexity is summed before the picture init, so the frame's own value is in place when
    // its QP is chosen.
    double dX = 0;
    for (int32_t m = 0; m < kiMbs; ++m) dX += kModel.complexity(i, m);
    c->pVaa->iFrameComplexity = static_cast<int64_t>(dX);
    VaroRcPictureInit(c, kiTs);
    SSlice& s = rc.Slice();
    // The delta is relative to the initial QP of 26 set in the picture parameters.
    s.sSliceHeader.iSliceQpDelta = static_cast<int8_t>(c->iGlobalQp - 26);
    s.sSliceRc.iSliceMbCount = kiMbs;
    if (rc.R().bRcEnabled) RcInitSliceInformation(&s, rc.R().iBitsPerMb);
    g_iBitPos = 0;
    for (int32_t m = 0; m < kiMbs; ++m) {
      SMB* pMb = rc.Mb(m);
      pMb->uiMbType = i == 0 ? MB_TYPE_INTRA16x16 : MB_TYPE_16x16;
      c->pFuncList->pfRcMbStart(c, pMb, &s);
      const double kdBits = kModel.complexity(i, m) * std::pow(2.0, (30 - pMb->uiLumaQp) / 6.0) * (i == 0 ? 4 : 1);
      g_iBitPos += std::max(kModel.floorBits, static_cast<int32_t>(kdBits));
      c->pFuncList->pfRcMbUpdate(c, pMb, 0, &s);
    }
    const int32_t kiBytes = (g_iBitPos + 7) / 8;
    VaroRcPictureUpdate(c, kiBytes);
    RcTracePicture(c, kiTs, kiBytes);
    const int64_t kiPad = rc.R().iPaddingSize;
    // Cleared once read, so one request is not counted again for a later picture.
    rc.R().iPaddingSize = 0;
    out.bits.push_back(8LL * kiBytes + 8 * kiPad);
    out.padding.push_back(kiPad);
  }
  return out;
}

// Bits of every window of n frames, relative to the target for that time.
void WindowExtremes(const LoopResult& r, size_t n, double dTarget, double* pLow, double* pHigh) {
  *pLow = 1e9, *pHigh = -1e9;
  // Adding n to i, instead of taking n from the unsigned size, avoids a wrap-around when the run
  // is shorter than n. In that case the starting values 1e9 and -1e9 remain, so a run needs at
  // least n frames.
  for (size_t i = 0; i + n <= r.bits.size(); ++i) {
    int64_t sum = 0;
    for (size_t k = i; k < i + n; ++k) sum += r.bits[k];
    const double kdRel = sum / dTarget - 1.0;
    *pLow = std::min(*pLow, kdRel);
    *pHigh = std::max(*pHigh, kdRel);
  }
  std::printf("windows of %zu frames: %+.2f %% .. %+.2f %%, %d skipped\n", n, 100 * *pLow, 100 * *pHigh, r.skipped);
}

// A fixed hash of the two numbers: unsigned arithmetic wraps in a defined way, so every run sees
// the same content and the tolerances below can be tight.
uint32_t Noise(int32_t a, int32_t b) {
  uint32_t x = static_cast<uint32_t>(a) * 2654435761u ^ static_cast<uint32_t>(b) * 40503u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  return x ^ (x >> 15);
}

double Steady(int32_t i, int32_t m) { return 60.0 + (Noise(i, m) % 41); }
// Costs of 30 to 50 bits alternate with 120 to 140 every 60 pictures, which is 4 s at 15 fps, so a
// 10 s window spans several jumps.
double SceneCuts(int32_t i, int32_t m) { return ((i / 60) % 2 == 0 ? 30.0 : 120.0) + (Noise(i, m) % 21); }

// 300 frames are 20 s, so the 150-frame window slides over every 10 s stretch, each compared with
// 3000000 bits. Scene cuts are allowed twice the deviation because the control must first notice
// the jump.
TEST(RateControlClosedLoopTest, BitrateHoldsOverTenSecondWindows) {
  struct Case {
    const char* name;
    double (*complexity)(int32_t, int32_t);
    double tolerance;
  } cases[] = {{"steady", Steady, 0.05}, {"scene cuts", SceneCuts, 0.10}};
  for (const Case& k : cases) {
    Rc::Setup s;  // 320x240, 300 kbit/s, 15 fps
    Rc rc(s);
    ASSERT_EQ(rc.Init(), 0);
    const LoopResult r = RunLoop(rc, Model{k.complexity}, 300);
    double lo, hi;
    WindowExtremes(r, 150, 300000.0 * 10, &lo, &hi);
    SCOPED_TRACE(k.name);
    EXPECT_GE(lo, -k.tolerance);
    EXPECT_LE(hi, k.tolerance);
    EXPECT_EQ(r.skipped, 0);
  }
}

TEST(RateControlClosedLoopTest, MaximumBitrateWindowsSkipPictures) {
  Rc::Setup s;
  s.bitrate = 300000;
  s.maxBitrate = 360000;
  s.frameSkip = true;
  Rc rc(s);
  // Raising the QP cannot help here: 300 macroblocks x 134 bits x 15 fps is about 603 kbit/s
  // against a maximum of 360, so skipping is what must hold the limit. The low end of the windows
  // is left unchecked.
  ASSERT_EQ(rc.Init(), 0);
  // Content that costs at least 134 bits a macroblock at any QP: 600 kbit/s.
  const LoopResult r = RunLoop(rc, Model{Steady, 134}, 300);
  EXPECT_GT(r.skipped, 0);
  double lo, hi;
  WindowExtremes(r, 75, 360000.0 * 5, &lo, &hi);
  EXPECT_LE(hi, 0.05) << "5 s windows";
  WindowExtremes(r, 38, 360000.0 * 2.5, &lo, &hi);
  EXPECT_LE(hi, 0.05) << "2.5 s windows";
}

TEST(RateControlClosedLoopTest, PaddingFillsWhatTheCoderLeaves) {
  Rc::Setup s;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  rc.Param().iPaddingFlag = 1;
  // Nearly flat content: far below the budget even at the lowest QP allowed.
  const LoopResult r = RunLoop(rc, Model{[](int32_t, int32_t) { return 0.5; }, 1}, 150);
  // Even at QP 0 a P macroblock would cost 0.5 x 32 = 16 bits, or 4800 per picture against a
  // budget of 20000, so padding has to supply the rest. The run is 150 frames long, so the one
  // window covers all of it.
  int64_t iPadding = 0;
  for (int64_t p : r.padding) iPadding += p;
  EXPECT_GT(iPadding, 0);
  double lo, hi;
  WindowExtremes(r, 150, 300000.0 * 10, &lo, &hi);
  EXPECT_GE(lo, -0.10);
  EXPECT_LE(hi, 0.10);
}

}  // namespace
}  // namespace VaroEnc

namespace VaroEnc {
namespace {

// A zero vector counts as still for a skipped or 16x16 macroblock, but not for 16x8. Far motion
// begins past 200 in either direction, so exactly 200 counts as nothing, and an 8x8 macroblock
// with 400 is not far either. The complex cases have both vector components non-zero.
TEST(RateControlTest, MotionCountersByTypeAndVector) {
  struct Case {
    uint32_t type;
    int16_t x, y;
    int still, far, complex, intra;
  } cases[] = {
      {MB_TYPE_INTRA4x4, 0, 0, 0, 0, 0, 1},  {MB_TYPE_16x16, 0, 0, 1, 0, 0, 0},
      {MB_TYPE_SKIP, 0, 0, 1, 0, 0, 0},      {MB_TYPE_16x16, 201, 0, 0, 1, 0, 0},
      {MB_TYPE_16x16, 0, -201, 0, 1, 0, 0},  {MB_TYPE_16x16, 200, 0, 0, 0, 0, 0},
      {MB_TYPE_16x16, 3, 4, 0, 0, 1, 0},     {MB_TYPE_16x8, 0, 0, 0, 0, 0, 0},
      {MB_TYPE_8x8, 400, 0, 0, 0, 0, 0},     {MB_TYPE_8x16, -1, 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    Rc rc(Rc::Setup{});
    ASSERT_EQ(rc.Init(), 0);
    SMVUnitXY mv[16] = {};
    mv[0] = SMVUnitXY{c.x, c.y};
    SMB* pMb = rc.Mb(0);
    pMb->sMv = mv;
    pMb->uiMbType = c.type;
    SRcSlicing& s = rc.Slice().sSliceRc;
    s = SRcSlicing{};
    VaroRcUpdateMb(rc.Ctx(), pMb, 0, &rc.Slice());
    SCOPED_TRACE(testing::Message() << std::hex << c.type << std::dec << " (" << c.x << ", " << c.y << ")");
    EXPECT_EQ(s.iStillMbSlice, c.still);
    EXPECT_EQ(s.iFarMotionMbSlice, c.far);
    EXPECT_EQ(s.iComplexMotionMbSlice, c.complex);
    EXPECT_EQ(s.iIntraMbSlice, c.intra);
    // The vectors are local to the loop body and die before `rc` does, so the record must not keep
    // pointing at them.
    pMb->sMv = nullptr;
  }
}

}  // namespace
}  // namespace VaroEnc

namespace VaroEnc {
namespace {

// Two windows of 5000 ms run half a window apart. The shifted clock is the elapsed time plus 2500,
// wrapped at 5000: 1000 gives 3500 and 2600 gives 100. When a window restarts, its overflow flag
// records whether it had bits over and its count returns to 0.
TEST(RateControlTest, MaximumBitrateWindowsTurnOverOnTheTimeStamps) {
  Rc::Setup s;
  s.maxBitrate = 400000;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  sVaroEncCtx* c = rc.Ctx();
  SVaroSvcRc& r = rc.R();
  r.iBufferFullnessSkip = 999;
  RcUpdateMaxBitrateWindow(c, 1, 10000);  // the first call starts the windows and empties the buffers
  EXPECT_EQ(r.iBufferFullnessSkip, 0);
  EXPECT_EQ(c->iCheckWindowInterval, 0);
  EXPECT_EQ(c->iCheckWindowIntervalShift, 2500);
  r.iBufferMaxBRFullness[0] = 500;
  r.iBufferMaxBRFullness[1] = 700;
  RcUpdateMaxBitrateWindow(c, 1, 11000);
  EXPECT_EQ(c->iCheckWindowInterval, 1000);
  EXPECT_EQ(c->iCheckWindowIntervalShift, 3500);
  RcUpdateMaxBitrateWindow(c, 1, 12600);  // half-window mark: the odd window restarts
  EXPECT_EQ(c->iCheckWindowInterval, 2600);
  EXPECT_EQ(c->iCheckWindowIntervalShift, 100);
  EXPECT_TRUE(r.bOddWindowOverflow);
  EXPECT_EQ(r.iBufferMaxBRFullness[1], 0);
  EXPECT_EQ(r.iBufferMaxBRFullness[0], 500);
  r.iBufferMaxBRFullness[1] = 300;
  RcUpdateMaxBitrateWindow(c, 1, 13000);  // once per window
  EXPECT_EQ(r.iBufferMaxBRFullness[1], 300);
  RcUpdateMaxBitrateWindow(c, 1, 15000);  // the even window restarts
  EXPECT_EQ(c->iCheckWindowInterval, 0);
  EXPECT_TRUE(r.bEvenWindowOverflow);
  EXPECT_EQ(r.iBufferMaxBRFullness[0], 0);
  RcUpdateMaxBitrateWindow(c, 1, 17600);
  EXPECT_TRUE(r.bOddWindowOverflow);  // 300 > 0 and differs from the even window's 0
  // Near the end of a window whose bits already reach the maximum, a skip.
  rc.Param().bEnableFrameSkip = true;
  r.iBufferMaxBRFullness[0] = 1000000;  // above the 960000 bits left in the window
  r.iPredFrameBit = 10000;
  RcJudgeSkipAtMaxBitrate(c, 19000, 0);
  EXPECT_TRUE(r.bSkipFlag);
  r.iBufferMaxBRFullness[0] = 0;
  r.bOddWindowOverflow = r.bEvenWindowOverflow = false;
  // The flag is still true from the call above, so the judgement has to clear it as well as set
  // it.
  RcJudgeSkipAtMaxBitrate(c, 19000, 0);
  EXPECT_FALSE(r.bSkipFlag);
}

}  // namespace
}  // namespace VaroEnc

namespace VaroEnc {
namespace {

// In the two-stage cases layer 0 is 4 below the layer's QP, layer 1 is 1 below and layer 2 keeps
// it. The ends are clipped: 2 - 4 gives 1, and 60 gives 51.
TEST(RateControlTest, FixedQpAndBufferBasedPictures) {
  // Off: the layer's QP, shifted by the temporal layer when there are stages.
  struct Fixed {
    int32_t stages, tid, layerQp, want;
  } fixed[] = {{0, 0, 30, 30}, {2, 0, 30, 26}, {2, 1, 30, 29}, {2, 2, 30, 30}, {2, 0, 2, 1}, {0, 0, 60, 51}};
  for (const Fixed& f : fixed) {
    Rc::Setup s;
    s.mode = RC_OFF_MODE;
    s.stages = f.stages;
    Rc rc(s);
    ASSERT_EQ(rc.Init(), 0);
    rc.Param().sSpatialLayers[0].iDLayerQp = f.layerQp;
    rc.Ctx()->uiTemporalId = static_cast<uint8_t>(f.tid);
    VaroRcPictureInit(rc.Ctx(), 0);
    EXPECT_EQ(rc.Ctx()->iGlobalQp, f.want) << f.stages << " " << f.tid << " " << f.layerQp;
    EXPECT_EQ(rc.R().iAverageFrameQp, f.want);
  }
  // Buffer-based: one lower after a delivered picture, two higher otherwise,
  // never below the minimum raised by a scene change.
  Rc::Setup s;
  s.mode = RC_BUFFERBASED_MODE;
  Rc rc(s);
  ASSERT_EQ(rc.Init(), 0);
  rc.Param().iMinQp = 20;
  rc.Param().iMaxQp = 40;
  rc.Ctx()->iGlobalQp = 30;
  rc.Ctx()->bDeliveryFlag = true;
  VaroRcPictureInit(rc.Ctx(), 0);
  EXPECT_EQ(rc.Ctx()->iGlobalQp, 29);
  rc.Ctx()->bDeliveryFlag = false;
  VaroRcPictureInit(rc.Ctx(), 0);
  EXPECT_EQ(rc.Ctx()->iGlobalQp, 31);
  rc.Ctx()->iGlobalQp = 20;
  rc.Ctx()->bDeliveryFlag = true;
  rc.Vaa().eSceneChangeIdc = LARGE_CHANGED_SCENE;
  VaroRcPictureInit(rc.Ctx(), 0);
  // Delivery would lower 20 to 19, but the scene change has raised the minimum of 20 by 2, so 22
  // wins. Both ends of the frame window then close on the chosen QP.
  EXPECT_EQ(rc.Ctx()->iGlobalQp, 22);
  EXPECT_EQ(rc.R().iMinFrameQp, 22);
  EXPECT_EQ(rc.R().iMaxFrameQp, 22);
  rc.Ctx()->iGlobalQp = 40;
  rc.Ctx()->bDeliveryFlag = false;
  VaroRcPictureInit(rc.Ctx(), 0);
  // Two above 40 would be 42, which the configured maximum holds at 40.
  EXPECT_EQ(rc.Ctx()->iGlobalQp, 40);
}

// The unspent part of the group keeps its proportion: at half the bitrate, 80000 remaining bits
// become 40000. The skip buffer is half a second of the new rate, 150000 / 2 = 75000.
TEST(RateControlTest, BitrateChangeRescalesTheRemainingBits) {
  Rc rc(Rc::Setup{});
  ASSERT_EQ(rc.Init(), 0);
  rc.Picture(true, 10000);  // 80000 bits of the 160000 of the VGOP
  EXPECT_EQ(rc.R().iRemainingBits, 80000);
  rc.Param().sSpatialLayers[0].iSpatialBitrate = 150000;  // half
  rc.Ctx()->eSliceType = P_SLICE;
  // The init is called alone, because Picture() would also charge a coded size and change the
  // remaining bits under test.
  VaroRcPictureInit(rc.Ctx(), 66);
  EXPECT_EQ(rc.R().iBitsPerFrame, 10000);
  EXPECT_EQ(rc.R().iRemainingBits, 40000);
  EXPECT_EQ(rc.R().iBufferSizeSkip, 75000);
}

}  // namespace
}  // namespace VaroEnc
