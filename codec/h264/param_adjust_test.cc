// Parameter changes of a running encoder: in place or by re-creation, and
// the appliers of bitrates, frame rates and long-term references.
#include "codec/h264/param_adjust.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/param_svc.h"
#include "codec/h264/running_encoder_for_test.h"

namespace VaroEnc {
namespace {

// The log line that marks a finished context creation. Its count tells the two paths apart: 1
// after initialization alone, still 1 after a change in place, 2 after a re-creation.
constexpr char kCreated[] = "VaroInitEncoderExt() exit";

// Takes one encoder through both paths in turn. The frame type that follows each change is the
// second witness: a P frame needs the old references, while a new context has to start with an IDR
// frame.
TEST(ParamAdjustTest, BitrateInPlaceSubPelRefineRecreates) {
  RunningEncoder e([](SEncParamExt& p) {
    // ParamValidation sets iSubPelRefine back to 1 in LOW_COMPLEXITY, so a later request for 3
    // would not survive there.
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.iSubPelRefine = 1;
  });
  ASSERT_EQ(e.initResult, 0);
  ASSERT_EQ(e.Encode(), 0);
  ASSERT_EQ(e.log.Count(kCreated), 1);

  SEncParamExt p = e.param;
  p.iTargetBitrate = 300000;
  // Layer and total move together because ParamValidation refuses layer bitrates whose sum is
  // above iTargetBitrate while rate control is on.
  p.sSpatialLayers[0].iSpatialBitrate = 300000;
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
  EXPECT_EQ(e.log.Count(kCreated), 1);  // in place
  EXPECT_EQ(e.Param()->iTargetBitrate, 300000);
  EXPECT_EQ(e.Param()->sSpatialLayers[0].iSpatialBitrate, 300000);
  ASSERT_EQ(e.Encode(), 0);
  EXPECT_EQ(e.info.eFrameType, VIDEO_FRAME_TYPE_P);

  // Makes sure the stored value is still 1, so that 3 is a real difference.
  ASSERT_EQ(e.Param()->iSubPelRefine, 1);
  p.iSubPelRefine = 3;
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
  EXPECT_EQ(e.log.Count(kCreated), 2);  // re-created
  EXPECT_EQ(e.Param()->iSubPelRefine, p.iSubPelRefine);
  ASSERT_EQ(e.Encode(), 0);
  EXPECT_EQ(e.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
  // The statistics continue across the new context.
  SEncoderStatistics st{};
  ASSERT_EQ(e.pEnc->GetOption(ENCODER_OPTION_GET_STATISTICS, &st), 0);
  // Three frames were coded: before the changes, after the one in place and after the re-creation.
  // The first and third were IDR frames, hence 2 below.
  EXPECT_EQ(st.uiInputFrameCount, 3u);
  EXPECT_EQ(st.uIDRSentNum, 2u);
}

// A level acts as a capacity: a context made for 3.1 can also serve a request for 3.0, but not one
// for 4.1.
TEST(ParamAdjustTest, LowerLevelStaysInPlaceHigherRecreates) {
  RunningEncoder e([](SEncParamExt& p) { p.sSpatialLayers[0].uiLevelIdc = LEVEL_3_1; });
  ASSERT_EQ(e.initResult, 0);
  const int32_t kiLevel = e.Param()->sSpatialLayers[0].uiLevelIdc;
  ASSERT_EQ(kiLevel, LEVEL_3_1);
  SEncParamExt p = e.param;
  p.sSpatialLayers[0].uiLevelIdc = LEVEL_3_0;
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
  EXPECT_EQ(e.log.Count(kCreated), 1);
  EXPECT_EQ(e.Param()->sSpatialLayers[0].uiLevelIdc, kiLevel);  // the old level stays

  p.sSpatialLayers[0].uiLevelIdc = LEVEL_4_1;
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
  EXPECT_EQ(e.log.Count(kCreated), 2);
  // The old level in the message is 31, not 30, which shows that the lower request left the stored
  // level alone.
  EXPECT_EQ(e.log.Count("VaroEncoderParamAdjust(),iIndexD = 0,uiLevelIdc(31,41)"), 1);
  EXPECT_EQ(e.Param()->sSpatialLayers[0].uiLevelIdc, LEVEL_4_1);
}

// Changing the temporal layout re-creates the context: the rate-control block
// and the reference pool were sized for the old one.
TEST(ParamAdjustTest, TemporalLayoutChangesRecreate) {
  for (const int32_t kLayers : {2, 3}) {
    // A fresh encoder for each layout, so that a count of 2 can only come from this one change.
    RunningEncoder e;
    ASSERT_EQ(e.initResult, 0);
    for (int n = 0; n < 3; ++n) ASSERT_EQ(e.Encode(), 0);
    SEncParamExt p = e.param;
    p.iTemporalLayerNum = kLayers;
    p.iNumRefFrame = -1;  // automatic
    ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0) << kLayers;
    EXPECT_EQ(e.log.Count(kCreated), 2) << kLayers;
    EXPECT_EQ(e.Param()->iTemporalLayerNum, kLayers);
    // The GOP doubles with each temporal layer: 2 layers give 2 frames, 3 layers give 4.
    EXPECT_EQ(e.Param()->uiGopSize, 1u << (kLayers - 1));
    // Nine frames cover two whole GOPs of 4 and the start of a third, so the new layout is used
    // across GOP boundaries.
    for (int n = 0; n < 9; ++n) ASSERT_EQ(e.Encode(), 0) << kLayers << " " << n;
  }
}

// Asks for the decision directly, without an encoder. The copy is renewed before each edit so that
// one field differs at a time.
TEST(ParamAdjustTest, RecreationNeedsForRaisedReferenceCount) {
  SVaroSvcCodingParam o;
  o.FillDefault();
  // The old record has room for two references: an equal request fits, a third does not.
  o.iMaxNumRefFrame = 2;
  o.iNumRefFrame = 2;
  SVaroSvcCodingParam n = o;
  EXPECT_FALSE(VaroParamChangeNeedsNewContext(nullptr, &o, &n));
  n.iNumRefFrame = 3;
  EXPECT_TRUE(VaroParamChangeNeedsNewContext(nullptr, &o, &n));
  n = o;
  n.iSubPelRefine = o.iSubPelRefine + 1;
  EXPECT_TRUE(VaroParamChangeNeedsNewContext(nullptr, &o, &n));
  n = o;
  n.iTargetBitrate = o.iTargetBitrate + 1000;
  EXPECT_FALSE(VaroParamChangeNeedsNewContext(nullptr, &o, &n));
  // Screen content with long-term references changes its reference strategy
  // with the lossless link; without them the link changes in place.
  o.iUsageType = SCREEN_CONTENT_REAL_TIME;
  n = o;
  n.bIsLosslessLink = !o.bIsLosslessLink;
  EXPECT_FALSE(VaroParamChangeNeedsNewContext(nullptr, &o, &n));
  o.bEnableLongTermReference = true;
  // The copy is taken after long-term references are on in the old record, otherwise that
  // difference would be tested along with the link.
  n = o;
  n.bIsLosslessLink = !o.bIsLosslessLink;
  EXPECT_TRUE(VaroParamChangeNeedsNewContext(nullptr, &o, &n));
}

TEST(ParamAdjustTest, StreamBitrateIsSpreadByTheLayerShares) {
  SVaroSvcCodingParam p;
  p.FillDefault();
  p.iSpatialLayerNum = 2;
  for (int d = 0; d < 2; ++d) {
    p.sSpatialLayers[d].fFrameRate = 30;
    // With the maximum unspecified, no earlier cap lies below the new layer bitrates.
    p.sSpatialLayers[d].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  }
  p.sSpatialLayers[0].iSpatialBitrate = 300000;
  p.sSpatialLayers[1].iSpatialBitrate = 700000;
  p.iTargetBitrate = 1234567;
  ASSERT_EQ(VaroEncoderApplyBitRate(nullptr, &p, 4), 0);
  const float kfSum = 300000.f + 700000.f;
  // The first layer holds 0.3 of the sum, and 1234567 * 0.3 is cut to 370370. The same float steps
  // are repeated here so that rounding agrees, and the literal further down checks the formula
  // itself.
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, static_cast<int32_t>(1234567.f * (300000.f / kfSum)));
  EXPECT_EQ(p.sSpatialLayers[1].iSpatialBitrate, static_cast<int32_t>(1234567.f * (700000.f / kfSum)));
  EXPECT_NEAR(p.sSpatialLayers[0].iSpatialBitrate, 370370, 1);
  // No shares yet: an even split, never a division by zero.
  p.sSpatialLayers[0].iSpatialBitrate = p.sSpatialLayers[1].iSpatialBitrate = 0;
  p.iTargetBitrate = 1000000;
  ASSERT_EQ(VaroEncoderApplyBitRate(nullptr, &p, 4), 0);
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 500000);
  // Layers end at 3 and 4 stands for the whole stream, so 5 is the first value out of range.
  EXPECT_EQ(VaroEncoderApplyBitRate(nullptr, &p, 5), kParamInvalid);
}

TEST(ParamAdjustTest, LayerFrameRatesKeepTheirRatio) {
  SVaroSvcCodingParam p;
  p.FillDefault();
  p.iSpatialLayerNum = 1;
  struct Case {
    float max;
    float out;
  };
  // From 24 in and 12 out the ratio is one half. A maximum of 12 gives 6 out, but at 10 the output
  // is expected to follow the input instead of falling to 5.
  for (const Case& c : {Case{12.f, 6.f}, Case{10.f, 10.f}}) {
    // Both rates are set anew in each pass because the call overwrites them.
    p.sDependencyLayers[0].fInputFrameRate = 24.f;
    p.sDependencyLayers[0].fOutputFrameRate = 12.f;
    p.fMaxFrameRate = c.max;
    VaroUpdateLayerFrameRates(&p);
    EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fInputFrameRate, c.max);
    EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fOutputFrameRate, c.out) << c.max;
    EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, c.out);
  }
}

TEST(ParamAdjustTest, BitVaryCapsTheMaximum) {
  SVaroSvcCodingParam p;
  p.FillDefault();
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = 500000;
  // The maximum starts above the cap, so the result must come from the percentage: 500000 plus
  // half of it is 750000.
  p.sSpatialLayers[0].iMaxSpatialBitrate = 2000000;
  ASSERT_EQ(VaroEncoderApplyBitVaryRang(nullptr, &p, 50), 0);
  EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 750000);
}

TEST(ParamAdjustTest, LongTermReferenceCounts) {
  struct Case {
    int32_t usage;
    bool ltr;
    bool lossless;
    int32_t temporalLayers;
    int32_t required;
    int32_t ltrNum;
  };
  // Taking ltrNum from required leaves the short-term share. With four temporal layers that is 4
  // for camera and 3 for screen content, and with one layer it is 1 for both. Screen content has 4
  // long-term references on a lossless link and 2 otherwise.
  const Case kCases[] = {
      {CAMERA_VIDEO_REAL_TIME, true, false, 4, 6, 2},  {CAMERA_VIDEO_REAL_TIME, true, false, 1, 3, 2},
      {CAMERA_VIDEO_REAL_TIME, false, false, 4, 4, 0}, {CAMERA_VIDEO_REAL_TIME, false, false, 2, 1, 0},
      {SCREEN_CONTENT_REAL_TIME, true, true, 1, 5, 4}, {SCREEN_CONTENT_REAL_TIME, true, true, 4, 7, 4},
      {SCREEN_CONTENT_REAL_TIME, true, false, 3, 4, 2}, {SCREEN_CONTENT_REAL_TIME, false, false, 2, 1, 0},
  };
  for (const Case& c : kCases) {
    SVaroSvcCodingParam p;
    p.FillDefault();
    p.iUsageType = c.usage;
    p.bEnableLongTermReference = c.ltr;
    p.bIsLosslessLink = c.lossless;
    p.iTemporalLayerNum = c.temporalLayers;
    // No row expects 9, so a field left untouched fails the check.
    p.iLTRRefNum = 9;  // whatever the request said
    EXPECT_EQ(VaroLtrRequiredRefNum(&p), c.required) << c.usage << c.ltr << c.lossless << c.temporalLayers;
    EXPECT_EQ(p.iLTRRefNum, c.ltrNum);
  }
}

TEST(ParamAdjustTest, LongTermOptionOnACameraStream) {
  RunningEncoder e([](SEncParamExt& p) { p.iTemporalLayerNum = 4; });
  ASSERT_EQ(e.initResult, 0);
  ASSERT_EQ(e.Encode(), 0);
  // One long-term reference is requested, but the count follows from the usage: 2 for camera, and
  // with four temporal layers 4 + 2 = 6 references in all.
  SLTRConfig ltr{true, 1};
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_LTR, &ltr), 0);
  EXPECT_EQ(e.log.Count(kCreated), 2);
  EXPECT_TRUE(e.Param()->bEnableLongTermReference);
  EXPECT_EQ(e.Param()->iLTRRefNum, 2);
  EXPECT_EQ(e.Param()->iNumRefFrame, 6);
  for (int n = 0; n < 10; ++n) ASSERT_EQ(e.Encode(), 0);
}

// A running screen encoder over a lossless link, one temporal layer: turning
// long-term references on requires 5 references, and it goes on coding.
TEST(ParamAdjustTest, LongTermOptionOnALosslessScreenStream) {
  RunningEncoder e([](SEncParamExt& p) {
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.bIsLosslessLink = true;
    p.iTemporalLayerNum = 1;
  });
  ASSERT_EQ(e.initResult, 0);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(e.Encode(), 0);
  // One reference before the change, so the 5 needed afterwards do not fit by chance.
  EXPECT_EQ(e.Param()->iNumRefFrame, 1);
  SLTRConfig ltr{true, 4};
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_LTR, &ltr), 0);
  EXPECT_TRUE(e.Param()->bEnableLongTermReference);
  EXPECT_EQ(e.Param()->iNumRefFrame, 5);
  for (int n = 0; n < 10; ++n) ASSERT_EQ(e.Encode(), 0);
}

TEST(ParamAdjustTest, UsageChangeIsRefused) {
  RunningEncoder e;
  ASSERT_EQ(e.initResult, 0);
  SEncParamExt p = e.param;
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  // The refusal reaches the caller of SetOption as 1, although VaroEncoderParamAdjust itself has
  // the code 2 for it.
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 1);
  EXPECT_EQ(e.log.Count("does not expect in-middle change of iUsgaeType from 0 to 1"), 1);
  EXPECT_EQ(e.Param()->iUsageType, CAMERA_VIDEO_REAL_TIME);
  // The refusal must leave the running context usable.
  EXPECT_EQ(e.Encode(), 0);
}

}  // namespace
}  // namespace VaroEnc
