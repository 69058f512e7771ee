/*
 * Checks the defaults of the caller's records, their translation into coding parameters, the
 * temporal ids derived from frame rates, and the trace text. The translation tests fill a record,
 * change a few fields, translate it over freshly defaulted coding parameters and inspect the
 * result. The temporal test passes such a result on to DetermineTemporalSettings, which works from
 * the GOP size and rates that the translation stored. Expected values are written out as numbers,
 * so a changed default, limit or log format fails here.
 */
#include "codec/h264/encoder/encoder_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "codec/h264/log_capture_for_test.h"

namespace VaroEnc {
namespace {

// The layer's own size stays at the default 0, so a case that does not set it sees a size derived
// from the 640x480 picture.
SEncParamExt DefaultRecord() {
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = 640;
  p.iPicHeight = 480;
  p.iTargetBitrate = 800000;
  return p;
}

// FillDefault has to run first, because ParamTranscode works on top of coding parameters that
// already hold the defaults. A non-zero return is recorded, but the helper still hands back the
// result.
SVaroSvcCodingParam Translate(const SEncParamExt& ext) {
  SVaroSvcCodingParam p;
  p.FillDefault();
  EXPECT_EQ(ParamTranscode(&p, &ext), 0);
  return p;
}

TEST(EncoderParamsTest, DefaultsOfTheCallerRecord) {
  SEncParamExt p;
  // The 0x5A pattern exposes a field that FillDefaultParams leaves unwritten; on zeroed memory a
  // forgotten zero would pass.
  std::memset(&p, 0x5A, sizeof(p));
  FillDefaultParams(&p);
  EXPECT_EQ(p.iUsageType, 0);
  EXPECT_EQ(p.iPicWidth, 0);
  EXPECT_EQ(p.iRCMode, RC_QUALITY_MODE);
  EXPECT_FLOAT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  EXPECT_EQ(p.uiIntraPeriod, 0u);
  EXPECT_EQ(p.iNumRefFrame, -1);
  EXPECT_EQ(p.eSpsPpsIdStrategy, INCREASING_ID);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iMaxQp, 51);
  EXPECT_EQ(p.iMinQp, 0);
  EXPECT_FALSE(p.sameMinMaxQpSvc);
  EXPECT_TRUE(p.bSkipVaaAnalysis);
  EXPECT_EQ(p.iLtrMarkPeriod, 30);
  EXPECT_EQ(p.iMultipleThreadIdc, 1);
  EXPECT_TRUE(p.bLoadBalancing);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_TRUE(p.bEnableBackgroundDetection);
  EXPECT_TRUE(p.bEnableAdaptiveQuant);
  EXPECT_TRUE(p.bEnableFrameCropping);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);
  EXPECT_EQ(p.iPreset, -1);
  EXPECT_EQ(p.iMeMethod, 1);
  EXPECT_EQ(p.iSubPelRefine, 1);
  EXPECT_FLOAT_EQ(p.fMbtreeStrength, 2.3f);
  EXPECT_EQ(p.iMbtreeBlockSize, 16);
  EXPECT_EQ(p.bEnableMbtree, 0);
  EXPECT_TRUE(p.bEnableMemRed);
  EXPECT_FALSE(p.bTrellis);
  EXPECT_FALSE(p.bEnableIBC);
  // Covers the whole layer array, not just the one layer enabled by iSpatialLayerNum, so a caller
  // may raise the count and find the further entries filled.
  for (const SSpatialLayerConfig& layer : p.sSpatialLayers) {
    EXPECT_FLOAT_EQ(layer.fFrameRate, 60.0f);
    EXPECT_EQ(layer.iVideoWidth, 0);
    EXPECT_EQ(layer.uiProfileIdc, 0);
    EXPECT_EQ(layer.iDLayerQp, 26);
    EXPECT_EQ(layer.sSliceArgument.uiSliceMode, 0u);
    EXPECT_EQ(layer.sSliceArgument.uiSliceNum, 0u);
    EXPECT_EQ(layer.sSliceArgument.uiSliceSizeConstraint, 1500u);
    EXPECT_EQ(layer.uiVideoFormat, 5);
    EXPECT_EQ(layer.uiColourPrimaries, 2);
    EXPECT_EQ(layer.uiTransferChar, 2);
    EXPECT_EQ(layer.uiMatrixCoeffs, 2);
    EXPECT_EQ(layer.iAspectRatioIdc, 0);
  }

  SVaroSvcCodingParam c;
  c.FillDefault();
  EXPECT_EQ(c.uiGopSize, 1u);
  EXPECT_EQ(c.iMaxNumRefFrame, -1);
  EXPECT_EQ(c.iBitsVaryPercentage, 10);
  EXPECT_EQ(c.iDecompositionStages, 0);
  EXPECT_EQ(c.sInputRect.iWidth, 0);
  EXPECT_EQ(c.iNumRefFrame, -1);
}

// One row of the translation table: set edits a DefaultRecord before the translation, check
// inspects the coding parameters after it, and name identifies the row in a failure message.
struct TranscodeCase {
  const char* name;
  std::function<void(SEncParamExt&)> set;
  std::function<void(const SVaroSvcCodingParam&)> check;
};

TEST(EncoderParamsTest, TranslationClampsAndDerives) {
  const TranscodeCase cases[] = {
      {"max rate 0.5", [](SEncParamExt& e) { e.fMaxFrameRate = 0.5f; },
       [](const SVaroSvcCodingParam& p) { EXPECT_FLOAT_EQ(p.fMaxFrameRate, 1.0f); }},
      {"max rate 75", [](SEncParamExt& e) { e.fMaxFrameRate = 75.0f; },
       [](const SVaroSvcCodingParam& p) {
         // 75 is cut to the upper limit of 60, and the dependency layer must receive the clamped
         // rate, not the caller's.
         EXPECT_FLOAT_EQ(p.fMaxFrameRate, 60.0f);
         EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fInputFrameRate, 60.0f);
       }},
      {"layer rate 0", [](SEncParamExt& e) { e.sSpatialLayers[0].fFrameRate = 0.0f; },
       [](const SVaroSvcCodingParam& p) {
         EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 1.0f);
         EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fOutputFrameRate, 1.0f);
       }},
      {"layer rate above max",
       [](SEncParamExt& e) {
         // A layer cannot run faster than the stream, so the bound here is the caller's maximum of
         // 30, not the fixed limit of 60.
         e.fMaxFrameRate = 30.0f;
         e.sSpatialLayers[0].fFrameRate = 50.0f;
       },
       [](const SVaroSvcCodingParam& p) { EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 30.0f); }},
      {"three temporal layers, intra 10",
       [](SEncParamExt& e) {
         e.iTemporalLayerNum = 3;
         e.uiIntraPeriod = 10;
       },
       [](const SVaroSvcCodingParam& p) {
         // Three temporal layers need a GOP of 1 << (3 - 1) = 4 and log2(4) = 2 stages. The intra
         // period is rounded up to whole GOPs, so 10 becomes 3 * 4 = 12.
         EXPECT_EQ(p.uiGopSize, 4u);
         EXPECT_EQ(p.iDecompositionStages, 2);
         EXPECT_EQ(p.uiIntraPeriod, 12u);
       }},
      {"three temporal layers, intra -1",
       [](SEncParamExt& e) {
         e.iTemporalLayerNum = 3;
         // As unsigned, -1 is 0xFFFFFFFF. It has to come out as 0, unlike 0xFFFFFFFE in the next
         // case, which stays a very long period.
         e.uiIntraPeriod = static_cast<uint32_t>(-1);
       },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.uiIntraPeriod, 0u); }},
      {"three temporal layers, intra just below the 32-bit end",
       [](SEncParamExt& e) {
         // With a GOP of 4 the largest aligned period that fits is 0xFFFFFFFC, so this value is
         // rounded down instead of up.
         e.iTemporalLayerNum = 3;
         e.uiIntraPeriod = 0xFFFFFFFEu;  // rounding up would wrap to 0 (no periodic IDR)
       },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.uiIntraPeriod, 0xFFFFFFFCu); }},
      {"layer counts 0 and 9",
       [](SEncParamExt& e) {
         e.iTemporalLayerNum = 9;
         e.iSpatialLayerNum = 0;
       },
       [](const SVaroSvcCodingParam& p) {
         // Counts are clamped, not rejected: 9 temporal layers become 4, giving a GOP of 1 << 3 =
         // 8, and 0 spatial layers become 1.
         EXPECT_EQ(p.iTemporalLayerNum, 4);
         EXPECT_EQ(p.uiGopSize, 8u);
         EXPECT_EQ(p.iSpatialLayerNum, 1);
       }},
      {"references 4", [](SEncParamExt& e) { e.iNumRefFrame = 4; },
       [](const SVaroSvcCodingParam& p) {
         EXPECT_EQ(p.iNumRefFrame, 4);
         EXPECT_EQ(p.iMaxNumRefFrame, 4);
       }},
      {"references 0", [](SEncParamExt& e) { e.iNumRefFrame = 0; },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iNumRefFrame, -1); }},
      {"references 17", [](SEncParamExt& e) { e.iNumRefFrame = 17; },
       [](const SVaroSvcCodingParam& p) {
         // 17 is past the 16 reference frames H.264 allows. It falls back to -1 instead of being
         // clamped to 16.
         EXPECT_EQ(p.iNumRefFrame, -1);
         EXPECT_EQ(p.iMaxNumRefFrame, -1);
       }},
      {"max bitrate below target", [](SEncParamExt& e) { e.iMaxBitrate = 500000; },
       [](const SVaroSvcCodingParam& p) {
         // A maximum below the target is raised to the target, and the single layer gets the
         // corrected value. The 0 in the next case is exempt and stays 0.
         EXPECT_EQ(p.iMaxBitrate, 800000);
         EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 800000);
       }},
      {"max bitrate 0", [](SEncParamExt& e) { e.iMaxBitrate = 0; },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iMaxBitrate, 0); }},
      {"id strategy 5", [](SEncParamExt& e) { e.eSpsPpsIdStrategy = 5; },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.eSpsPpsIdStrategy, INCREASING_ID); }},
      {"id strategy 6", [](SEncParamExt& e) { e.eSpsPpsIdStrategy = 6; },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.eSpsPpsIdStrategy, SPS_PPS_LISTING); }},
      {"long-term count without long-term references", [](SEncParamExt& e) { e.iLTRRefNum = 2; },
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iLTRRefNum, 0); }},
      {"two layers, CAVLC",
       [](SEncParamExt& e) {
         e.iSpatialLayerNum = 2;
         e.sSpatialLayers[0].iVideoWidth = 320;
         e.sSpatialLayers[0].iVideoHeight = 240;
         e.sSpatialLayers[1].iVideoWidth = 640;
         e.sSpatialLayers[1].iVideoHeight = 480;
       },
       [](const SVaroSvcCodingParam& p) {
         // The base layer is plain AVC and gets 66 (Baseline); the layer above it gets 83
         // (Scalable Baseline).
         EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 66);
         EXPECT_EQ(p.sSpatialLayers[1].uiProfileIdc, 83);
         EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 0);  // only a single layer takes the target
       }},
      {"two layers, CABAC", [](SEncParamExt& e) {
         e.iSpatialLayerNum = 2;
         e.iEntropyCodingModeFlag = 1;
       },
       [](const SVaroSvcCodingParam& p) {
         // Baseline has no CABAC, so the base layer moves to 100 (High), while the upper layer
         // keeps 83.
         EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 100);
         EXPECT_EQ(p.sSpatialLayers[1].uiProfileIdc, 83);
       }},
      {"two simulcast layers", [](SEncParamExt& e) {
         e.iSpatialLayerNum = 2;
         e.bSimulcastAVC = true;
       },
       [](const SVaroSvcCodingParam& p) {
         // Simulcast layers are separate AVC streams, so the second one also gets 66 and not 83.
         EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 66);
         EXPECT_EQ(p.sSpatialLayers[1].uiProfileIdc, 66);
       }},
      {"width 1281", [](SEncParamExt& e) { e.iPicWidth = 1281; },
       [](const SVaroSvcCodingParam& p) {
         // 1281 leads to three widths: the input rectangle is cut to an even 1280, the actual
         // width stays 1281, and the coded width is rounded up to whole macroblocks, 81 * 16 =
         // 1296. The height is already 30 * 16.
         EXPECT_EQ(p.sInputRect.iWidth, 1280);
         EXPECT_EQ(p.sInputRect.iHeight, 480);
         EXPECT_EQ(p.sDependencyLayers[0].iActualWidth, 1281);
         EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 1296);
         EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 480);
       }},
      {"layer wider than the picture", [](SEncParamExt& e) {
         e.sSpatialLayers[0].iVideoWidth = 800;
         e.sSpatialLayers[0].iVideoHeight = -5;
       },
       [](const SVaroSvcCodingParam& p) {
         // A layer may not exceed the picture, so 800 is cut to 640. The height of -5 is clamped
         // to 0 first, which then counts as unset.
         EXPECT_EQ(p.sDependencyLayers[0].iActualWidth, 640);
         EXPECT_EQ(p.sDependencyLayers[0].iActualHeight, 480);  // 0 takes the picture height
       }},
      {"switches not taken from the caller",
       [](SEncParamExt& e) {
         e.bInsertParaSet = true;
         e.bSkipVaaAnalysis = false;
         e.sameMinMaxQpSvc = true;
         e.bRcTune4 = true;
       },
       [](const SVaroSvcCodingParam& p) {
         // The first two come out as the opposite of what the record set, while the last two do
         // follow the record.
         EXPECT_FALSE(p.bInsertParaSet);
         EXPECT_TRUE(p.bSkipVaaAnalysis);
         EXPECT_TRUE(p.sameMinMaxQpSvc);
         EXPECT_TRUE(p.bRcTune4);
       }},
  };
  for (const TranscodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row keeps the edits of one case out of the next.
    SEncParamExt ext = DefaultRecord();
    c.set(ext);
    c.check(Translate(ext));
  }
}

TEST(EncoderParamsTest, BaseTranslation) {
  SEncParamBase base{SCREEN_CONTENT_REAL_TIME, 1279, 721, 600000, RC_BITRATE_MODE, 90.0f};
  SVaroSvcCodingParam p;
  p.FillDefault();
  EXPECT_EQ(ParamBaseTranscode(&p, &base), 0);
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_FLOAT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  // The input rectangle rounds odd sizes down, 1279 to 1278 and 721 to 720. The coded size goes up
  // to whole macroblocks instead: 80 * 16 = 1280 and 46 * 16 = 736.
  EXPECT_EQ(p.sInputRect.iWidth, 1278);
  EXPECT_EQ(p.sInputRect.iHeight, 720);
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 600000);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 0);
  EXPECT_EQ(p.sDependencyLayers[0].iActualWidth, 1279);
  EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 1280);
  EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 736);
  EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fOutputFrameRate, 60.0f);
  EXPECT_EQ(p.uiGopSize, 1u);
}

TEST(EncoderParamsTest, TemporalSettingsFromFrameRates) {
  SEncParamExt ext = DefaultRecord();
  ext.fMaxFrameRate = 30.0f;
  ext.iTemporalLayerNum = 3;
  ext.sSpatialLayers[0].fFrameRate = 15.0f;
  SVaroSvcCodingParam p = Translate(ext);
  ASSERT_EQ(p.uiGopSize, 4u);
  ASSERT_EQ(DetermineTemporalSettings(&p), 0);
  const SSpatialLayerInternal& layer = p.sDependencyLayers[0];
  // A GOP of 4 has the ids 0, 2, 1, 2, 0. At 15 of 30 frames per second the ratio is 2, so one
  // level is dropped and id 2 becomes 0xFF, marking the coding indices this layer leaves out.
  const uint8_t want[] = {0, 0xFF, 1, 0xFF, 0};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(layer.uiCodingIdx2TemporalId[c], want[c]) << c;
  for (int c = 5; c < 17; ++c) EXPECT_EQ(layer.uiCodingIdx2TemporalId[c], 0xFF) << c;
  EXPECT_EQ(layer.iHighestTemporalId, 1);
  EXPECT_EQ(layer.iDroppedTemporalLevels, 1);
  // The layer loses one of its levels, 2 - 1 = 1, while the stage count of the whole stream stays
  // 2.
  EXPECT_EQ(layer.iTemporalLevels, 1);
  EXPECT_EQ(p.iDecompositionStages, 2);

  ext.sSpatialLayers[0].fFrameRate = 30.0f;
  p = Translate(ext);
  ASSERT_EQ(DetermineTemporalSettings(&p), 0);
  EXPECT_EQ(p.sDependencyLayers[0].iHighestTemporalId, 2);
  EXPECT_EQ(p.sDependencyLayers[0].uiCodingIdx2TemporalId[1], 2);

  // 30 / 20 = 1.5 is not a power of two, so dropping whole temporal levels cannot reach this rate.
  ext.sSpatialLayers[0].fFrameRate = 20.0f;
  p = Translate(ext);
  EXPECT_EQ(DetermineTemporalSettings(&p), 16);

  // A quarter of the rate needs more levels than a GOP of 2 has.
  ext.iTemporalLayerNum = 2;
  // 30 / 7.5 = 4 asks for two levels to be dropped, but two temporal layers provide log2(2) = 1.
  ext.sSpatialLayers[0].fFrameRate = 7.5f;
  p = Translate(ext);
  EXPECT_EQ(DetermineTemporalSettings(&p), 16);
}

TEST(EncoderParamsTest, TraceParamInfoGoldenLines) {
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = 640;
  p.iPicHeight = 480;
  p.iTargetBitrate = 800000;
  p.iMaxBitrate = 1000000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30.0f;
  p.iTemporalLayerNum = 2;
  p.uiIntraPeriod = 60;
  p.iLoopFilterAlphaC0Offset = 2;
  p.iLoopFilterBetaOffset = -3;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = 640;
  layer.iVideoHeight = 480;
  layer.fFrameRate = 15.0f;
  layer.iSpatialBitrate = 800000;
  layer.iMaxSpatialBitrate = 1000000;
  layer.sSliceArgument.uiSliceMode = 1;
  layer.sSliceArgument.uiSliceNum = 4;
  layer.uiProfileIdc = 66;
  layer.uiLevelIdc = 31;

  LogCapture log;
  TraceParamInfo(log.Ctx(), &p);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].first, VARO_LOG_INFO);
  // The prefix holds an address that can differ between runs, so its fixed start is checked here
  // and the message is compared separately.
  EXPECT_EQ(log.Lines()[0].second.rfind("[RuzuR264] this = 0x", 0), 0u);
  // Spaces and punctuation count too, so a change to the format has to be repeated in this text.
  EXPECT_EQ(LogCapture::Message(log.Lines()[0].second),
            "iUsageType = 0,iPicWidth= 640;iPicHeight= 480;iTargetBitrate= 800000;iMaxBitrate= 1000000;iRCMode= 1;"
            "iPaddingFlag= 0;iTemporalLayerNum= 2;iSpatialLayerNum= 1;fFrameRate= 30.000000f;uiIntraPeriod= 60;"
            "eSpsPpsIdStrategy = 1;bPrefixNalAddingCtrl = 0;bSimulcastAVC=0;bEnableDenoise= 0;"
            "bEnableBackgroundDetection= 1;bEnableSceneChangeDetect = 1;bEnableAdaptiveQuant= 1;bEnableFrameSkip= 1;"
            "bEnableLongTermReference= 0;iLtrMarkPeriod= 30, bEncInitiativeLTR=0, bIsLosslessLink=0;"
            "iComplexityMode = 0;iNumRefFrame = -1;iEntropyCodingModeFlag = 0;uiMaxNalSize = 0;iLTRRefNum = 0;"
            "iMultipleThreadIdc = 1;iLoopFilterDisableIdc = 0 (offset(alpha/beta): 2,-3;iComplexityMode = 0,"
            "iMaxQp = 51;iMinQp = 0)");
  EXPECT_EQ(LogCapture::Message(log.Lines()[1].second),
            "sSpatialLayers[0]: .iVideoWidth= 640; .iVideoHeight= 480; .fFrameRate= 15.000000f; "
            ".iSpatialBitrate= 800000; .iMaxSpatialBitrate= 1000000; .sSliceArgument.uiSliceMode= 1; "
            ".sSliceArgument.iSliceNum= 4; .sSliceArgument.uiSliceSizeConstraint= 1500;uiProfileIdc = 66;"
            "uiLevelIdc = 31;iDLayerQp = 26");

  // At most four layer lines.
  p.iSpatialLayerNum = 7;
  // Without this the two lines of the first call would add to the count below.
  log.Clear();
  TraceParamInfo(log.Ctx(), &p);
  // One stream line plus four layer lines, although the record, passed on without translation,
  // asks for 7 layers.
  EXPECT_EQ(log.Lines().size(), 5u);
}

}  // namespace
}  // namespace VaroEnc
