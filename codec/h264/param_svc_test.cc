/*
 * Checks parameter validation, the single-field setters and the presets against fixed expected
 * values. Most validation tests share one path: a default caller record is edited, translated into
 * the encoder's own record, optionally edited again, validated, and then compared by result code,
 * log message and corrected fields. Validation corrects the record in place, so results are read
 * from the same object that was passed in. The automatic slice count tests replace the shared
 * processor detection and must restore it afterwards. The remaining tests call one checker or
 * setter directly, where flags set for an earlier call can still affect a later one.
 */
#include "codec/h264/param_svc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/log_capture_for_test.h"

namespace VaroEnc {
namespace {

// A translated record: one layer of the picture size, its bitrate the target.
SVaroSvcCodingParam Translated(const std::function<void(SEncParamExt&)>& set) {
  SEncParamExt ext;
  FillDefaultParams(&ext);
  ext.iPicWidth = 640;
  ext.iPicHeight = 480;
  ext.iTargetBitrate = 800000;
  // Runs once the size and bitrate are in place, so a case can override them, and before
  // ParamTranscode, so the layer settings are derived from the edited values.
  if (set) set(ext);
  SVaroSvcCodingParam p;
  // Filled before the translation so that a field ParamTranscode does not write still has a
  // defined value.
  p.FillDefault();
  ParamTranscode(&p, &ext);
  return p;
}

// One row of the validation table. Values given through set pass through ParamTranscode first;
// after is for values that must reach the validator exactly as written, such as a height of 1080.
// A null set, after, message or check skips that step.
struct ValidationCase {
  const char* name;
  std::function<void(SEncParamExt&)> set;          // on the caller's record
  std::function<void(SVaroSvcCodingParam&)> after;  // on the translated record
  // Compared as plain numbers: 0 is kParamOk, 2 is kParamInvalid and 16 is kParamInvalidInput.
  int32_t want_result;
  // Besides being the level at which message is looked up, this controls the scan for error lines:
  // a row that expects success at VARO_LOG_ERROR is exempt from it.
  int32_t log_level;
  const char* message;  // exact message expected at that level
  std::function<void(const SVaroSvcCodingParam&)> check;
};

void SetSize(SEncParamExt& e, int32_t w, int32_t h) {
  e.iPicWidth = w;
  e.iPicHeight = h;
}

TEST(ParamValidationTest, CorrectionsAndRefusals) {
  // Several rows sit right at a limit. 4096 x 2304 is exactly 9437184 samples and passes; one
  // macroblock column more, 4112 x 2304 = 9474048, is refused. Four temporal layers give a GOP of
  // 8: an intra period of 32 is a multiple and passes, 30 is not a multiple, and 4 is shorter than
  // one GOP.
  const ValidationCase cases[] = {
      {"default 640x480", nullptr, nullptr, 0, VARO_LOG_WARNING, "Change QP Range from(0,51) to (12,42)",
       [](const SVaroSvcCodingParam& p) {
         // The range was still 0 to 51 on entry, so it is replaced as a whole by the camera range.
         // Screen content gets 8 to 35 instead, as the IBC row below shows.
         EXPECT_EQ(p.iMinQp, 12);
         EXPECT_EQ(p.iMaxQp, 42);
         EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 66);
         EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 288000000);
         EXPECT_EQ(p.iNumRefFrame, 1);
         EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
         EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint, 0u);
         EXPECT_FALSE(p.bSkipVaaAnalysis);
         EXPECT_FALSE(p.bDeblockingParallel);
       }},
      {"QP range kept and clipped", [](SEncParamExt& e) { e.iMinQp = 5; e.iMaxQp = 60; }, nullptr, 0, 0, nullptr,
       [](const SVaroSvcCodingParam& p) {
         // A range the caller has chosen is clipped, not replaced: 5 rises to 12 and 60 drops to
         // 51. The upper end may therefore lie above the 42 that an untouched range gets.
         EXPECT_EQ(p.iMinQp, 12);
         EXPECT_EQ(p.iMaxQp, 51);
       }},
      {"intra period 30, GOP 8", [](SEncParamExt& e) { e.iTemporalLayerNum = 4; },
       [](SVaroSvcCodingParam& p) { p.uiIntraPeriod = 30; }, 2, VARO_LOG_ERROR,
       "ParamValidationExt(), uiIntraPeriod(30) should be multiple of uiGopSize(8) or -1 specified!", nullptr},
      {"intra period 4, GOP 8", [](SEncParamExt& e) { e.iTemporalLayerNum = 4; },
       [](SVaroSvcCodingParam& p) { p.uiIntraPeriod = 4; }, 2, VARO_LOG_ERROR,
       "ParamValidationExt(), uiIntraPeriod(4) should be not less than that of uiGopSize(8) or -1 specified!",
       nullptr},
      {"intra period 32, GOP 8", [](SEncParamExt& e) { e.iTemporalLayerNum = 4; e.uiIntraPeriod = 32; }, nullptr, 0,
       0, nullptr, [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iNumRefFrame, 4); }},
      {"1920x1080", [](SEncParamExt& e) { SetSize(e, 1920, 1088); },
       [](SVaroSvcCodingParam& p) { p.sSpatialLayers[0].iVideoHeight = 1080; }, 2, VARO_LOG_ERROR,
       "ParamValidationExt(), in layer #0 iWidth x iHeight(1920 x 1080) both should be multiple of 16, can not "
       "support with arbitrary size currently!",
       nullptr},
      {"1920x1088", [](SEncParamExt& e) { SetSize(e, 1920, 1088); }, nullptr, 0, 0, nullptr, nullptr},
      {"4096x2304", [](SEncParamExt& e) { SetSize(e, 4096, 2304); }, nullptr, 0, 0, nullptr, nullptr},
      {"4112x2304", [](SEncParamExt& e) { SetSize(e, 4112, 2304); }, nullptr, 2, VARO_LOG_ERROR,
       "ParamValidationExt(), width > 0, height > 0, width * height <= 9437184, invalid 4112 x 2304 in dependency "
       "layer settings!",
       nullptr},
      {"usage 2", [](SEncParamExt& e) { e.iUsageType = 2; }, nullptr, 2, VARO_LOG_ERROR,
       "ParamValidationExt(),Invalid usage type = 2", nullptr},
      {"screen, IBC, CAVLC",
       [](SEncParamExt& e) {
         e.iUsageType = SCREEN_CONTENT_REAL_TIME;
         e.bEnableIBC = true;
       },
       nullptr, 0, VARO_LOG_WARNING,
       "ParamValidation(), iEntropyCodingModeFlag should be turned on for screen content nonNorm change, auto turned "
       "on!",
       [](const SVaroSvcCodingParam& p) {
         // Block copy on screen content needs CABAC. Validation switches the entropy mode and
         // warns, so the caller's record comes back changed although the result is 0.
         EXPECT_EQ(p.iEntropyCodingModeFlag, 1);
         EXPECT_TRUE(p.bSCCOpt);
         EXPECT_FALSE(p.bEnableBackgroundDetection);
         EXPECT_EQ(p.iMinQp, 8);
         EXPECT_EQ(p.iMaxQp, 35);
       }},
      {"screen, IBC, complexity 2",
       [](SEncParamExt& e) {
         e.iUsageType = SCREEN_CONTENT_REAL_TIME;
         e.bEnableIBC = true;
         // Unlike the entropy mode, which is corrected, this complexity mode makes validation
         // refuse the record when block copy is on for screen content.
         e.iComplexityMode = 2;
       },
       nullptr, 2, VARO_LOG_ERROR,
       "ParamValidation(), iComplexityMode should be equal to 0 for screen content nonNorm change", nullptr},
      {"camera, IBC", [](SEncParamExt& e) { e.bEnableIBC = true; }, nullptr, 0, VARO_LOG_WARNING,
       "ParamValidation(), bEnableIBC are not supported yet for camera mode, auto turned off",
       [](const SVaroSvcCodingParam& p) { EXPECT_FALSE(p.bEnableIBC); }},
      {"size-limited, NAL 1200",
       [](SEncParamExt& e) {
         e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
         e.uiMaxNalSize = 1200;
       },
       nullptr, 0, VARO_LOG_WARNING,
       "ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, uiSliceSizeConstraint = 1500 ,uiMaxNalsize = 1200, "
       "will take uiMaxNalsize!",
       [](const SVaroSvcCodingParam& p) {
         // The NAL limit of 1200 is below the slice constraint of 1500, so it takes over: 1200 -
         // 40 = 1160, where 40 is twice NAL_HEADER_ADD_0X30BYTES.
         EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint, 1160u);
       }},
      {"size-limited, constraint 400",
       [](SEncParamExt& e) {
         e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
         // The bound is exclusive: a slice must have room for more than one macroblock of the
         // maximum size, so 400 itself is refused.
         e.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 400;
       },
       nullptr, 2, VARO_LOG_ERROR,
       "ParamValidationExt(), invalid iSliceSize (400) settings!should be larger than  MAX_MACROBLOCK_SIZE_IN_BYTE(400)",
       nullptr},
      {"size-limited, NAL 419",
       [](SEncParamExt& e) {
         e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
         // Here the header allowance counts too: 20 + 400 = 420, and 419 falls just below that.
         // The value is refused, not raised.
         e.uiMaxNalSize = 419;
       },
       nullptr, 2, VARO_LOG_ERROR,
       "ParamValidationExt(), invalid uiMaxNalSize (419) settings! should be larger than (NAL_HEADER_ADD_0X30BYTES + "
       "MAX_MACROBLOCK_SIZE_IN_BYTE)(420)",
       nullptr},
      {"slice mode 4", [](SEncParamExt& e) { e.sSpatialLayers[0].sSliceArgument.uiSliceMode = 4; }, nullptr, 2,
       VARO_LOG_ERROR, "ParamValidationExt(), invalid uiSliceMode (4) settings!", nullptr},
      {"row slices, 1088 lines",
       [](SEncParamExt& e) {
         SetSize(e, 1920, 1088);
         // Without macroblock counts, raster mode makes one slice per macroblock row: 1088 / 16 =
         // 68 rows. That is above the maximum of 35 and is refused, whereas fixed slice mode
         // lowers too large a count to 35.
         e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_RASTER_SLICE;
       },
       nullptr, 2, VARO_LOG_ERROR, "ParamValidationExt(), invalid uiSliceNum (68) settings more than MAX(35)!",
       nullptr},
      {"row slices, 480 lines", [](SEncParamExt& e) { e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_RASTER_SLICE; },
       nullptr, 0, 0, nullptr,
       [](const SVaroSvcCodingParam& p) {
         const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
         EXPECT_EQ(s.uiSliceMode, 2u);
         EXPECT_EQ(s.uiSliceNum, 30u);
         // A row holds 640 / 16 = 40 macroblocks and there are 480 / 16 = 30 rows. The entry after
         // the last slice must stay zero.
         for (int i = 0; i < 30; ++i) EXPECT_EQ(s.uiSliceMbNum[i], 40u) << i;
         EXPECT_EQ(s.uiSliceMbNum[30], 0u);
       }},
      {"raster counts completed",
       [](SEncParamExt& e) {
         SSliceArgument& s = e.sSpatialLayers[0].sSliceArgument;
         s.uiSliceMode = SM_RASTER_SLICE;
         s.uiSliceMbNum[0] = 500;
         s.uiSliceMbNum[1] = 500;
       },
       nullptr, 0, VARO_LOG_ERROR, "ParamValidationExt(), WARNING: GOM based RC do not support SM_RASTER_SLICE!",
       [](const SVaroSvcCodingParam& p) {
         const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
         EXPECT_EQ(s.uiSliceNum, 3u);
         // The two given counts cover 1000 of the picture's 40 x 30 = 1200 macroblocks, so
         // validation appends a third slice with the remaining 200.
         EXPECT_EQ(s.uiSliceMbNum[2], 200u);
       }},
      {"raster count of one slice",
       [](SEncParamExt& e) {
         SSliceArgument& s = e.sSpatialLayers[0].sSliceArgument;
         s.uiSliceMode = SM_RASTER_SLICE;
         // More than the 1200 macroblocks of the picture, so the first slice already covers all of
         // it and the mode falls back to a single slice.
         s.uiSliceMbNum[0] = 5000;
       },
       nullptr, 0, VARO_LOG_WARNING,
       "ParamValidationExt(), pSlice setting for SM_RASTER_SLICE now turn to SM_SINGLE_SLICE!",
       [](const SVaroSvcCodingParam& p) {
         EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, 0u);
         EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
       }},
      {"input 30, output 20",
       [](SEncParamExt& e) {
         e.fMaxFrameRate = 30.0f;
         // 30 / 20 = 1.5 is not a power of two, so the output rate is raised to the input rate.
         // The correction has to reach both the derived layer and the caller's layer record, or
         // the two would disagree.
         e.sSpatialLayers[0].fFrameRate = 20.0f;
       },
       nullptr, 0, VARO_LOG_WARNING,
       "AUTO CORRECT: Invalid settings in input frame rate(30.000000) and output frame rate(20.000000) of layer #0 "
       "config file: iResult of output frame rate divided by input frame rate should be power of 2(i.e,in/"
       "pOut=2^n). \n Auto correcting Output Framerate to Input Framerate 30.000000!\n",
       [](const SVaroSvcCodingParam& p) {
         EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fInputFrameRate, 30.0f);
         EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fOutputFrameRate, 30.0f);
         EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 30.0f);
       }},
      {"input 30, output 15",
       [](SEncParamExt& e) {
         e.fMaxFrameRate = 30.0f;
         // 30 / 15 = 2 is a power of two, so the reduced output rate is kept.
         e.sSpatialLayers[0].fFrameRate = 15.0f;
       },
       nullptr, 0, 0, nullptr,
       [](const SVaroSvcCodingParam& p) {
         EXPECT_FLOAT_EQ(p.sDependencyLayers[0].fOutputFrameRate, 15.0f);
         EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 15.0f);
       }},
      {"output above input", nullptr,
       [](SVaroSvcCodingParam& p) { p.sDependencyLayers[0].fOutputFrameRate = 90.0f; }, 16, VARO_LOG_ERROR,
       "Invalid settings in input frame rate(60.000000) or output frame rate(90.000000) of layer #0 config file..",
       nullptr},
      {"layer bitrates above the target",
       [](SEncParamExt& e) { e.sSpatialLayers[0].iSpatialBitrate = 900000; }, nullptr, 16, VARO_LOG_ERROR,
       "Invalid settings in bitrate. the sum of each layer bitrate(900000) is larger than total bitrate "
       "setting(800000)",
       nullptr},
      {"no target bitrate", [](SEncParamExt& e) { e.iTargetBitrate = 0; e.sSpatialLayers[0].iSpatialBitrate = 1; },
       nullptr, 16, VARO_LOG_ERROR, "Invalid bitrate settings in total configure, bitrate= 0", nullptr},
      {"rate control off skips bitrates", [](SEncParamExt& e) { e.iRCMode = RC_OFF_MODE; e.iTargetBitrate = 0; },
       nullptr, 0, 0, nullptr, [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iMinQp, 0); }},
      {"rate control mode 7", [](SEncParamExt& e) { e.iRCMode = 7; }, nullptr, 2, VARO_LOG_ERROR,
       "ParamValidation(),Invalid iRCMode = 7", nullptr},
      {"loop filter offset 7", nullptr, [](SVaroSvcCodingParam& p) { p.iLoopFilterBetaOffset = 7; }, 2,
       VARO_LOG_ERROR,
       "ParamValidation, Invalid iLoopFilterDisableIdc(0) or iLoopFilterAlphaC0Offset(0) or iLoopFilterBetaOffset(7)!",
       nullptr},
      {"reference count too small", nullptr,
       [](SVaroSvcCodingParam& p) {
         // Set after the translation so that the validator sees the count as given. With long-term
         // references on, one reference frame is too few, and the count is refused with 16 instead
         // of being raised.
         p.bEnableLongTermReference = true;
         p.iNumRefFrame = 1;
       },
       16, VARO_LOG_ERROR, "VaroCheckRefFrameLimitation failed", nullptr},
      {"lower layer larger",
       [](SEncParamExt& e) {
         e.iSpatialLayerNum = 2;
         e.iTargetBitrate = 800000;
         e.sSpatialLayers[0].iVideoWidth = 640;
         e.sSpatialLayers[0].iVideoHeight = 480;
         // Both layers together ask for 600000, below the target of 800000, so the bitrate sum
         // cannot cause the refusal. The width does: 640 in the lower layer against 320 in the
         // upper one, with equal heights.
         e.sSpatialLayers[0].iSpatialBitrate = 300000;
         e.sSpatialLayers[1].iVideoWidth = 320;
         e.sSpatialLayers[1].iVideoHeight = 480;
         e.sSpatialLayers[1].iSpatialBitrate = 300000;
       },
       nullptr, 2, VARO_LOG_ERROR,
       "ParamValidation,Invalid resolution layer(0) resolution(640 x 480) should be less than the upper spatial layer "
       "resolution(320 x 480) ",
       nullptr},
      {"CABAC with baseline", [](SEncParamExt& e) { e.iEntropyCodingModeFlag = 1; e.sSpatialLayers[0].uiProfileIdc = 66; },
       nullptr, 0, VARO_LOG_WARNING, "layerId(0) Profile is baseline, Change CABAC to CAVLC",
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iEntropyCodingModeFlag, 0); }},
      {"trellis with CAVLC", [](SEncParamExt& e) { e.bTrellis = true; }, nullptr, 0, VARO_LOG_WARNING,
       "ParamValidation(), RDOQ only support cabac encoding mode, set bTrellis to false !!",
       [](const SVaroSvcCodingParam& p) { EXPECT_FALSE(p.bTrellis); }},
      {"trellis with CABAC (preset 2) stays on", nullptr,
       [](SVaroSvcCodingParam& p) {
         p.iEntropyCodingModeFlag = 1;
         p.sSpatialLayers[0].uiProfileIdc = PROFILE_HIGH;
         SetEncoderPreset(nullptr, &p, 2);
         // Checked here as well as after validation, to tell a preset that failed to turn trellis
         // on from a validation that turned it off.
         EXPECT_TRUE(p.bTrellis);
       },
       0, VARO_LOG_WARNING, nullptr,
       [](const SVaroSvcCodingParam& p) {
         EXPECT_TRUE(p.bTrellis);
         EXPECT_EQ(p.iEntropyCodingModeFlag, 1);
       }},
      {"sub-pixel refinement 9", [](SEncParamExt& e) { e.iSubPelRefine = 9; e.iComplexityMode = 1; }, nullptr, 0,
       VARO_LOG_WARNING, "ParamValidation(), iSubPelRefine range from [1, 7], change iSubPelRefine to 1",
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.iSubPelRefine, 1); }},
      {"listing strategy with screen content",
       [](SEncParamExt& e) {
         e.iUsageType = SCREEN_CONTENT_REAL_TIME;
         // SPS_LISTING has the value 2, the bit that IsListingStrategy tests. Screen content does
         // not support it, so the strategy is replaced and validation still succeeds.
         e.eSpsPpsIdStrategy = SPS_LISTING;
       },
       nullptr, 0, VARO_LOG_WARNING,
       "ParamValidationExt(), eSpsPpsIdStrategy setting (2) with iUsageType (1) not supported! eSpsPpsIdStrategy "
       "adjusted to CONSTANT_ID",
       [](const SVaroSvcCodingParam& p) { EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID); }},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    SVaroSvcCodingParam p = Translated(c.set);
    if (c.after) c.after(p);
    // Created anew for each row and after the setup, so a message from an earlier row or from the
    // translation cannot satisfy the lookup.
    LogCapture log;
    EXPECT_EQ(ParamValidationExt(log.Ctx(), &p), c.want_result);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.Has(c.log_level, c.message)) << c.message;
    }
    // A corrected record must not log errors. Rows that expect an error line along with success,
    // such as the raster counts under rate control, are left out by their log level.
    if (c.want_result == 0 && c.log_level != VARO_LOG_ERROR) {
      for (const auto& entry : log.Lines()) EXPECT_NE(entry.first, VARO_LOG_ERROR) << entry.second;
    }
    if (c.check) c.check(p);
  }
}

// Both entry points must handle a null record themselves and report 16, not the 2 used for a bad
// value.
TEST(ParamValidationTest, MissingRecordIsInvalidInput) {
  LogCapture log;
  EXPECT_EQ(ParamValidationExt(log.Ctx(), nullptr), 16);
  EXPECT_EQ(ParamValidation(log.Ctx(), nullptr), 16);
}

// Five spatial layers make validation fail, but the long-term reference flag is corrected before
// that check and stays corrected. After a refusal, a caller must not assume that its record is
// unchanged.
TEST(ParamValidationTest, RefusalKeepsEarlierCorrections) {
  LogCapture log;
  SVaroSvcCodingParam p;
  p.FillDefault();
  p.bEncInitiativeLTR = true;
  p.bEnableLongTermReference = false;
  p.iSpatialLayerNum = 5;
  EXPECT_EQ(ParamValidationExt(log.Ctx(), &p), 2);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING,
                      "ParamValidationExt(), setting bEncInitiativeLTR=true while bEnableLongTermReference=false, auto "
                      "disable bEncInitiativeLTR!"));
  EXPECT_TRUE(log.Has(VARO_LOG_ERROR, "ParamValidationExt(), monitor invalid pCodingParam->iSpatialLayerNum: 5!"));
  EXPECT_FALSE(p.bEncInitiativeLTR);
}

// Free functions, because PDetectProcessorCount is a bare function pointer and cannot carry the
// state of a capturing lambda.
int32_t FourCores() { return 4; }
int32_t NoCores() { return 0; }

class FixedSliceCountTest : public ::testing::Test {
 protected:
  // The replacement outlives the test that installed it. Restoring it here also covers a test that
  // stops at a failed assertion; otherwise later tests in the same process would keep the fixed
  // count.
  void TearDown() override { SetProcessorCountDetectionForTesting(nullptr); }

  // Validates a 640x480 picture, 1200 macroblocks, in fixed slice mode and returns the corrected
  // record. The log belongs to the caller so that its messages can be examined afterwards.
  SVaroSvcCodingParam Validate(LogCapture& log) {
    SVaroSvcCodingParam p = Translated([](SEncParamExt& e) {
      // With rate control on, the slice count is also checked against the resolution, which could
      // change the number these tests look for.
      e.iRCMode = RC_OFF_MODE;
      e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      // Zero requests the automatic count, which is taken from the processor detection.
      e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 0;
    });
    EXPECT_EQ(ParamValidationExt(log.Ctx(), &p), 0);
    return p;
  }
};

TEST_F(FixedSliceCountTest, AutomaticCountFromDetection) {
  SetProcessorCountDetectionForTesting(FourCores);
  LogCapture log;
  const SSliceArgument s = Validate(log).sSpatialLayers[0].sSliceArgument;
  EXPECT_EQ(s.uiSliceMode, 1u);
  EXPECT_EQ(s.uiSliceNum, 4u);
  // 1200 macroblocks over 4 slices is 300 each, with no remainder.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.uiSliceMbNum[i], 300u);
  EXPECT_EQ(s.uiSliceSizeConstraint, 0u);
}

TEST_F(FixedSliceCountTest, DetectionOfZeroFallsBackToLogicalCount) {
  SetProcessorCountDetectionForTesting(NoCores);
  int32_t logical = 0;
  // The expectation is built from the query the fallback uses, so the test holds whatever the core
  // count of the machine.
  VaroQueryLogicalProcessInfo(&logical);
  LogCapture log;
  const SSliceArgument s = Validate(log).sSpatialLayers[0].sSliceArgument;
  // With fewer than two processors there is nothing to split, so the mode itself changes to a
  // single slice and the message reports the detected count.
  if (logical < 2) {
    EXPECT_EQ(s.uiSliceMode, 0u);
    EXPECT_EQ(s.uiSliceNum, 1u);
    EXPECT_TRUE(log.Has(VARO_LOG_INFO,
                        "SliceArgumentValidationFixedSliceMode(), uiSliceNum(" + std::to_string(logical) +
                            ") you set for SM_FIXEDSLCNUM_SLICE, now turn to SM_SINGLE_SLICE type!"));
  } else {
    // An automatic count is capped at 35 slices, like one set by the caller.
    const uint32_t n = logical > 35 ? 35u : static_cast<uint32_t>(logical);
    EXPECT_EQ(s.uiSliceNum, n);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += s.uiSliceMbNum[i];
    EXPECT_EQ(sum, 1200u);
    // The first slice gets the share rounded down and the remainder goes to later slices. For n =
    // 7, 1200 / 7 is 171 with 3 left over; the sum above proves that those 3 are still assigned.
    EXPECT_EQ(s.uiSliceMbNum[0], 1200u / n);
  }
}

TEST(SliceArgumentTest, FixedSliceModeRules) {
  struct Case {
    int32_t rc;
    int32_t width, height;
    uint32_t slices;
    int32_t want_result;
    uint32_t want_mode, want_slices;
    const char* message;
  };
  // In macroblocks, 112x96 is 7 x 6 = 42, below MIN_NUM_MB_PER_SLICE, so it becomes a single
  // slice. 320x48 is 20 x 3 = 60, but its 3 rows cannot hold 7 slices under rate control: the
  // count is set to 1, the mode stays fixed and the result is still 2. 320x240 has 15 rows, enough
  // for 3 slices, and passes unchanged.
  const Case cases[] = {
      {RC_OFF_MODE, 640, 480, 1, 0, 0, 1,
       "SliceArgumentValidationFixedSliceMode(), uiSliceNum(1) you set for SM_FIXEDSLCNUM_SLICE, now turn to "
       "SM_SINGLE_SLICE type!"},
      {RC_OFF_MODE, 112, 96, 4, 0, 0, 1,
       "SliceArgumentValidationFixedSliceMode(), uiSliceNum(4) you set for SM_FIXEDSLCNUM_SLICE, now turn to "
       "SM_SINGLE_SLICE type as CountMbNum less than MIN_NUM_MB_PER_SLICE!"},
      {RC_OFF_MODE, 640, 480, 40, 0, 1, 35,
       "SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed MAX_SLICES_NUM! So setting slice num eqaul to "
       "MAX_SLICES_NUM(35)!"},
      {RC_BITRATE_MODE, 320, 48, 7, 2, 1, 1,
       "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and uiSliceNum combination "
       "under RC on! So uiSliceNum is changed to 1!"},
      {RC_BITRATE_MODE, 320, 240, 3, 0, 1, 3, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    SSliceArgument s{};
    s.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    s.uiSliceNum = c.slices;
    // Starts nonzero so that the check for 0 below proves that it is cleared, even when the
    // setting is refused.
    s.uiSliceSizeConstraint = 1500;
    EXPECT_EQ(SliceArgumentValidationFixedSliceMode(log.Ctx(), &s, c.rc, c.width, c.height), c.want_result)
        << c.width << "x" << c.height << " " << c.slices;
    EXPECT_EQ(s.uiSliceMode, c.want_mode);
    EXPECT_EQ(s.uiSliceNum, c.want_slices);
    EXPECT_EQ(s.uiSliceSizeConstraint, 0u);
    if (c.message != nullptr) {
      // Counted, not just found, so that a repeated warning fails too.
      EXPECT_EQ(log.Count(c.message), 1) << c.message;
    }
  }
}

// The calls share one record and build on each other: the 8x8 transform and simulcast flags stay
// on once set, so the order of the steps matters.
TEST(ProfileLevelReferenceTest, SettersCorrectTheirValue) {
  LogCapture log;
  SVaroSvcCodingParam p;
  p.FillDefault();
  CheckProfileSetting(log.Ctx(), &p, 0, 88);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 0);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING, "layerId(0) doesn't support profile(88), change to UNSPECIFIC profile"));
  // The transform requires the high profile, so on layer 0 even a supported request such as 77
  // becomes 100. Layer 1 below still falls back to 83 with the flag on.
  p.bEnableTransform8x8 = true;
  CheckProfileSetting(log.Ctx(), &p, 0, 77);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 100);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING, "layerId(0) using transform 8x8, change to high profile"));
  CheckProfileSetting(log.Ctx(), &p, 1, 100);
  EXPECT_EQ(p.sSpatialLayers[1].uiProfileIdc, 83);
  EXPECT_TRUE(
      log.Has(VARO_LOG_WARNING, "layerId(1) doesn't support profile(100), change to scalable baseline profile"));
  CheckProfileSetting(log.Ctx(), &p, 1, 86);
  EXPECT_EQ(p.sSpatialLayers[1].uiProfileIdc, 86);
  // With simulcast, an upper layer follows the rules of a plain AVC stream: 100 is now accepted,
  // and the scalable profile 83 is reset to 0, the reverse of layer 1 above.
  p.bSimulcastAVC = true;
  CheckProfileSetting(log.Ctx(), &p, 2, 100);
  EXPECT_EQ(p.sSpatialLayers[2].uiProfileIdc, 100);
  CheckProfileSetting(log.Ctx(), &p, 2, 83);
  EXPECT_EQ(p.sSpatialLayers[2].uiProfileIdc, 0);

  for (int32_t level : {9, 10, 31, 52}) {
    CheckLevelSetting(log.Ctx(), &p, 0, level);
    EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, level);
  }
  // 14 and 53 lie between or beyond neighbouring values but are not H.264 levels, so a plain range
  // check would not be enough. Each refused value becomes 0.
  for (int32_t level : {0, 14, 53, -1}) {
    CheckLevelSetting(log.Ctx(), &p, 0, level);
    EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, 0);
  }

  CheckReferenceNumSetting(log.Ctx(), &p, 6);
  EXPECT_EQ(p.iNumRefFrame, 6);
  // One above MAX_REFERENCE_NUM_CAMERA. The count is not lowered to 6 but set to -1, which leaves
  // the choice to the encoder.
  CheckReferenceNumSetting(log.Ctx(), &p, 7);
  EXPECT_EQ(p.iNumRefFrame, -1);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING, "doesn't support the number of reference frame(7) change to auto select mode"));
  // The limit depends on the usage type, so it has to be set before the count is checked: 8 is
  // valid for screen content but not for camera video.
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  CheckReferenceNumSetting(log.Ctx(), &p, 8);
  EXPECT_EQ(p.iNumRefFrame, 8);
  CheckReferenceNumSetting(log.Ctx(), &p, 0);
  EXPECT_EQ(p.iNumRefFrame, -1);
}

// Expected preset fields, written out per preset and content kind.
struct PresetRow {
  // The table rows are positional initializers, so changing the field order here without changing
  // each row would silently mix up values of the same type.
  bool t8x8;
  int32_t me, early, subpel, chroma, mbtree;
  bool me_no_stop, sub_mb, tune1, tune2, tune3, no_decimation, tune4, trellis, aq;
  int32_t complexity, beta;
};

// Also stores the preset number, because SetEncoderPreset records it in the record. A new field
// set by a preset has to be added here and to PresetRow, or the comparison of whole records fails.
void ApplyRow(SVaroSvcCodingParam* p, int32_t preset, const PresetRow& r) {
  p->iPreset = preset;
  p->bEnableTransform8x8 = r.t8x8;
  p->iMeMethod = r.me;
  p->iEarlyIntraCheck = r.early;
  p->iSubPelRefine = r.subpel;
  p->iChromaQpOffset = r.chroma;
  p->bEnableMbtree = r.mbtree;
  p->bMeDisableEarlyStop = r.me_no_stop;
  p->bEnableSubMbPartition = r.sub_mb;
  p->bRcTune1 = r.tune1;
  p->bRcTune2 = r.tune2;
  p->bRcTune3 = r.tune3;
  p->bNoDecimation = r.no_decimation;
  p->bRcTune4 = r.tune4;
  p->bTrellis = r.trellis;
  p->bEnableAdaptiveQuant = r.aq;
  p->iComplexityMode = r.complexity;
  p->iLoopFilterBetaOffset = r.beta;
}

TEST(PresetTest, PresetsSetExactlyTheirFields) {
  enum Kind { kCamera, kScreen, kScreenScc };
  struct Case {
    int32_t preset;
    Kind kind;
    PresetRow row;
  };
  // Screen content differs from camera video in the rate control tunes, the loop filter offset and
  // the chroma offset (-3 against -4 in preset 2). With bSCCOpt on, presets 1 and 2 also give
  // complexity 0 instead of 2, and preset 2 leaves the 8x8 transform off.
  const Case cases[] = {
      {0, kCamera, {false, 1, 0, 1, 0, 0, false, false, false, true, false, false, true, false, true, 0, 0}},
      {0, kScreen, {false, 1, 0, 1, 0, 0, false, false, false, false, false, false, true, false, true, 0, -4}},
      {0, kScreenScc, {false, 1, 0, 1, 0, 0, false, false, false, false, false, false, true, false, true, 0, -4}},
      {1, kCamera, {false, 1, 0, 1, 0, 0, true, false, false, true, true, true, true, false, true, 2, 0}},
      {1, kScreen, {false, 1, 0, 1, 0, 0, true, false, false, false, false, false, true, false, true, 2, -4}},
      {1, kScreenScc, {false, 1, 0, 1, 0, 0, true, false, false, false, false, false, true, false, true, 0, -4}},
      {2, kCamera, {true, 8, 1, 4, -4, 1, true, false, false, true, true, true, true, true, true, 2, 0}},
      {2, kScreen, {true, 8, 1, 4, -3, 1, true, false, false, false, false, false, true, true, true, 2, -4}},
      {2, kScreenScc, {false, 8, 1, 4, -3, 1, true, false, false, false, false, false, true, true, true, 0, -4}},
      {5, kCamera, {false, 1, 0, 1, 0, 0, false, false, false, false, false, false, false, false, false, 0, 0}},
      {5, kScreen, {false, 1, 0, 1, 0, 0, false, false, false, false, false, false, false, false, false, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "preset " << c.preset << " kind " << c.kind);
    LogCapture log;
    SVaroSvcCodingParam p;
    p.FillDefault();
    p.iUsageType = c.kind == kCamera ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
    // Set before the preset is applied, because the preset reads it together with the usage type
    // to choose its values.
    p.bSCCOpt = c.kind == kScreenScc;
    // Fields a preset leaves alone keep odd values.
    p.iLoopFilterAlphaC0Offset = 3;
    p.iMbtreeBlockSize = 8;
    p.bEnableBackgroundDetection = false;

    SVaroSvcCodingParam want;
    // Copied byte by byte so that padding matches as well; the comparison with memcmp below covers
    // the whole record, padding included.
    std::memcpy(static_cast<void*>(&want), &p, sizeof(p));
    ApplyRow(&want, c.preset, c.row);

    SetEncoderPreset(log.Ctx(), &p, c.preset);
    // Comparing the whole record also catches a preset that touches a field outside its row, which
    // checks of single fields would miss.
    EXPECT_EQ(std::memcmp(&p, &want, sizeof(p)), 0);

    // Applying the same preset again changes nothing, even after a manual edit.
    p.iSubPelRefine = 7;
    std::memcpy(static_cast<void*>(&want), &p, sizeof(p));
    // The refinement of 7 differs from the 1 or 4 that the rows hold, so if the preset were
    // applied a second time, it would overwrite the edit and fail the comparison.
    SetEncoderPreset(log.Ctx(), &p, c.preset);
    EXPECT_EQ(std::memcmp(&p, &want, sizeof(p)), 0);
  }
}

}  // namespace
}  // namespace VaroEnc
