/*
 * Checks the level table against a separate copy of Table A-1, then the bitrate and
 * reference-count rules built on it. The reference tests start from CameraParam, change a few
 * settings, run a check and read the counts back from the same struct. LogCapture receives the
 * trace lines, so exact messages are tested along with results. The bitrate tests go through
 * CheckLayerBitrateSetting, and one of them also calls VaroAdjustLevelByMaxBitrate directly.
 */
#include "codec/h264/level_limits.h"

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/param_svc.h"

namespace VaroEnc {
namespace {

// H.264 Table A-1: level, MaxMBPS, MaxFS, MaxDpbMbs, MaxBR, MaxCPB, vertical MV
// range in luma samples, MinCR, MaxMvsPer2Mb (0: no limit).
struct TableA1Row {
  uint32_t level;
  uint32_t mbps, fs, dpb, br, cpb;
  // Multiplied by 4 in the test to reach the table's quarter-sample unit. 63.75 * 4 = 255 is exact
  // in a double, so the cast loses nothing.
  double mv_min, mv_max;
  uint16_t min_cr;
  uint16_t max_mvs;
};
constexpr TableA1Row kTableA1[] = {
    {10, 1485, 99, 396, 64, 175, -64, 63.75, 2, 0},
    {9, 1485, 99, 396, 128, 350, -64, 63.75, 2, 0},
    {11, 3000, 396, 900, 192, 500, -128, 127.75, 2, 0},
    {12, 6000, 396, 2376, 384, 1000, -128, 127.75, 2, 0},
    {13, 11880, 396, 2376, 768, 2000, -128, 127.75, 2, 0},
    {20, 11880, 396, 2376, 2000, 2000, -128, 127.75, 2, 0},
    {21, 19800, 792, 4752, 4000, 4000, -256, 255.75, 2, 0},
    {22, 20250, 1620, 8100, 4000, 4000, -256, 255.75, 2, 0},
    {30, 40500, 1620, 8100, 10000, 10000, -256, 255.75, 2, 32},
    {31, 108000, 3600, 18000, 14000, 14000, -512, 511.75, 4, 16},
    {32, 216000, 5120, 20480, 20000, 20000, -512, 511.75, 4, 16},
    {40, 245760, 8192, 32768, 20000, 25000, -512, 511.75, 4, 16},
    {41, 245760, 8192, 32768, 50000, 62500, -512, 511.75, 2, 16},
    {42, 522240, 8704, 34816, 50000, 62500, -512, 511.75, 2, 16},
    {50, 589824, 22080, 110400, 135000, 135000, -512, 511.75, 2, 16},
    {51, 983040, 36864, 184320, 240000, 240000, -512, 511.75, 2, 16},
    {52, 2073600, 36864, 184320, 240000, 240000, -512, 511.75, 2, 16},
};

TEST(LevelLimitsTest, TableEqualsTableA1RowForRow) {
  static_assert(sizeof(kTableA1) / sizeof(kTableA1[0]) == LEVEL_NUMBER);
  // Six 32-bit fields take 24 bytes and four 16-bit fields take 8, giving 32 with no padding.
  static_assert(sizeof(SLevelLimits) == 8 * 4, "eight 32-bit words per row");
  for (int i = 0; i < LEVEL_NUMBER; ++i) {
    SCOPED_TRACE(kTableA1[i].level);
    const SLevelLimits& row = g_kLevelLimits[i];
    EXPECT_EQ(row.uiLevelIdc, kTableA1[i].level);
    EXPECT_EQ(row.uiMaxMBPS, kTableA1[i].mbps);
    EXPECT_EQ(row.uiMaxFS, kTableA1[i].fs);
    EXPECT_EQ(row.uiMaxDPBMbs, kTableA1[i].dpb);
    EXPECT_EQ(row.uiMaxBR, kTableA1[i].br);
    EXPECT_EQ(row.uiMaxCPB, kTableA1[i].cpb);
    EXPECT_EQ(row.iMinVmv, static_cast<int16_t>(kTableA1[i].mv_min * 4));
    EXPECT_EQ(row.iMaxVmv, static_cast<int16_t>(kTableA1[i].mv_max * 4));
    EXPECT_EQ(row.uiMinCR, kTableA1[i].min_cr);
    EXPECT_EQ(row.uiMaxMvsPer2Mb, kTableA1[i].max_mvs == 0 ? 32767 : kTableA1[i].max_mvs);
    // The address is compared, so a duplicate level earlier in the table would fail here.
    EXPECT_EQ(VaroFindLevelLimits(static_cast<int32_t>(kTableA1[i].level)), &row);
  }
  EXPECT_EQ(VaroFindLevelLimits(0), nullptr);
  EXPECT_EQ(VaroFindLevelLimits(14), nullptr);
  EXPECT_EQ(VaroFindLevelLimits(53), nullptr);
}

// Gives a 1280x720 layer, 3600 macroblocks, with both reference counts left at their automatic -1.
// Tests that need a fixed request set the counts afterwards.
SVaroSvcCodingParam CameraParam(uint32_t gop) {
  SVaroSvcCodingParam p;
  p.FillDefault();
  p.uiGopSize = gop;
  p.iPicWidth = 1280;
  p.iPicHeight = 720;
  p.sSpatialLayers[0].iVideoWidth = 1280;
  p.sSpatialLayers[0].iVideoHeight = 720;
  return p;
}

// Half of a GOP of 4 is 2 short-term pictures, plus 2 long-term ones, so the need is 4 and the
// automatic maximum of -1 is raised to it.
TEST(ReferenceRuleTest, AutomaticCountFromGopAndLongTermReferences) {
  LogCapture log;
  SVaroSvcCodingParam p = CameraParam(4);
  p.bEnableLongTermReference = true;
  p.iLTRRefNum = 2;
  EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, true), 0);
  EXPECT_EQ(p.iNumRefFrame, 4);
  EXPECT_EQ(p.iMaxNumRefFrame, 4);
  EXPECT_EQ(p.iLTRRefNum, 2);
}

// For a GOP of 8 the usual sum would be 4 + 2 = 6, so a result of 1 shows that the intra rule
// overrides the sum.
TEST(ReferenceRuleTest, IntraPeriodOneNeedsOneWhateverTheGop) {
  for (uint32_t gop : {1u, 2u, 4u, 8u}) {
    LogCapture log;
    SVaroSvcCodingParam p = CameraParam(gop);
    p.bEnableLongTermReference = true;
    p.iLTRRefNum = 2;
    p.uiIntraPeriod = 1;
    EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, true), 0);
    EXPECT_EQ(p.iNumRefFrame, 1) << gop;
  }
}

// The need is 1 + 2 = 3 against a request of 1. The strict call must leave both counts alone,
// which also lets the wrapper and the lenient call below start from the same request.
TEST(ReferenceRuleTest, StrictCheckRefusesTooFewAndKeepsCounts) {
  LogCapture log;
  SVaroSvcCodingParam p = CameraParam(2);
  p.bEnableLongTermReference = true;
  p.iLTRRefNum = 2;
  p.iNumRefFrame = 1;
  p.iMaxNumRefFrame = 1;
  EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, true), 2);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING,
                      "iNumRefFrame(1) setting does not support the temporal and LTR setting, will be reset to 3"));
  EXPECT_EQ(p.iNumRefFrame, 1);
  EXPECT_EQ(p.iMaxNumRefFrame, 1);
  EXPECT_EQ(VaroCheckRefFrameLimitationNumRefFirst(log.Ctx(), &p), 2);

  // Not strict: treated as automatic.
  EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, false), 0);
  EXPECT_EQ(p.iNumRefFrame, 3);
  EXPECT_EQ(p.iMaxNumRefFrame, 3);
}

// Without long-term references a GOP of 4 needs 2. The request of 5 lifts the maximum from 2 to 5,
// while the count in use falls to the need.
TEST(ReferenceRuleTest, RequestAboveNeedRaisesMaximumAndUsesNeed) {
  LogCapture log;
  SVaroSvcCodingParam p = CameraParam(4);
  p.iNumRefFrame = 5;
  p.iMaxNumRefFrame = 2;
  EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, true), 0);
  EXPECT_EQ(p.iMaxNumRefFrame, 5);
  EXPECT_EQ(p.iNumRefFrame, 2);
}

// The starting count of 3 differs from both supported values, 2 and 4, so each row must cause a
// reset and its warning.
TEST(ReferenceRuleTest, UnsupportedLongTermCountIsReset) {
  struct Case {
    int32_t usage;
    bool lossless;
    bool initiative;
    uint32_t gop;
    int32_t want_ltr;
    int32_t want_refs;
  };
  // The long-term count of 4 needs both screen usage and a lossless link, which the first two rows
  // break one at a time. The initiative flag then switches the short-term need from bit length
  // back to half the GOP: 3 against 4 for a GOP of 8.
  const Case cases[] = {
      {CAMERA_VIDEO_REAL_TIME, true, false, 8, 2, 6},     // 2 + 4
      {SCREEN_CONTENT_REAL_TIME, false, false, 8, 2, 6},  // 2 + 4
      {SCREEN_CONTENT_REAL_TIME, true, false, 8, 4, 7},   // 4 + bit length of 4
      {SCREEN_CONTENT_REAL_TIME, true, true, 8, 4, 8},    // 4 + 4, cap 8 on a lossless link
      {SCREEN_CONTENT_REAL_TIME, true, false, 1, 4, 5},   // 4 + at least 1
  };
  for (const Case& c : cases) {
    LogCapture log;
    SVaroSvcCodingParam p = CameraParam(c.gop);
    p.iUsageType = c.usage;
    p.bIsLosslessLink = c.lossless;
    p.bEncInitiativeLTR = c.initiative;
    p.bEnableLongTermReference = true;
    p.iLTRRefNum = 3;
    EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, true), 0);
    EXPECT_EQ(p.iLTRRefNum, c.want_ltr);
    EXPECT_EQ(p.iNumRefFrame, c.want_refs) << c.usage << " " << c.gop;
    EXPECT_TRUE(log.Has(VARO_LOG_WARNING, "iLTRRefNum(3) does not equal to currently supported " +
                                              std::to_string(c.want_ltr) + ", will be reset"));
  }
  // Without long-term references the count is cleared silently.
  LogCapture log;
  SVaroSvcCodingParam p = CameraParam(1);
  p.iLTRRefNum = 3;
  EXPECT_EQ(VaroCheckNumRefSetting(log.Ctx(), &p, true), 0);
  EXPECT_EQ(p.iLTRRefNum, 0);
  EXPECT_EQ(p.iNumRefFrame, 1);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(LevelLimitsTest, MaximumBitrateRaisesTheLevel) {
  LogCapture log;
  SSpatialLayerConfig layer{};
  layer.uiLevelIdc = LEVEL_3_1;
  layer.fFrameRate = 30;
  layer.iSpatialBitrate = 1000000;
  layer.iMaxSpatialBitrate = 20000000;  // above 14000 x 1200
  EXPECT_EQ(CheckLayerBitrateSetting(log.Ctx(), &layer, 0), 0);
  EXPECT_EQ(layer.uiLevelIdc, LEVEL_3_2);
  EXPECT_TRUE(log.Has(VARO_LOG_INFO,
                      "LevelIdc is changed from (31) to (32) according to the iMaxSpatialBitrate(20000000)"));

  SSpatialLayerConfig high{};
  high.uiLevelIdc = LEVEL_3_1;
  // Above 240000 * 1200 = 288000000, so no row fits and the level stays, whether the search starts
  // midway or at the last row.
  high.iMaxSpatialBitrate = 300000000;
  EXPECT_EQ(VaroAdjustLevelByMaxBitrate(&high, VaroFindLevelLimits(LEVEL_3_1)), 1);
  EXPECT_EQ(high.uiLevelIdc, LEVEL_3_1);
  EXPECT_EQ(VaroAdjustLevelByMaxBitrate(&high, VaroFindLevelLimits(LEVEL_5_2)), 1);

  SSpatialLayerConfig fits{};
  fits.uiLevelIdc = LEVEL_1_0;
  // The limit is inclusive: 76800 bit/s still fits level 1.0, and one bit more moves to the next
  // row, level 1b.
  fits.iMaxSpatialBitrate = 64 * 1200;
  EXPECT_EQ(VaroAdjustLevelByMaxBitrate(&fits, VaroFindLevelLimits(LEVEL_1_0)), 0);
  EXPECT_EQ(fits.uiLevelIdc, LEVEL_1_0);
  fits.iMaxSpatialBitrate = 64 * 1200 + 1;
  EXPECT_EQ(VaroAdjustLevelByMaxBitrate(&fits, VaroFindLevelLimits(LEVEL_1_0)), 0);
  EXPECT_EQ(fits.uiLevelIdc, LEVEL_1_B);
}

TEST(LevelLimitsTest, LayerBitrateChecks) {
  struct Case {
    int32_t level, bitrate, max_bitrate;
    float rate;
    int32_t want_result, want_max, want_level;
    const char* message;
  };
  // An unset maximum without a level becomes 288000000, and one above that with level 31 becomes
  // that level's 14000 * 1200 = 16800000. An equal maximum is accepted but logged, a smaller one
  // is refused with 2, and refused rows keep their maximum.
  const Case cases[] = {
      {0, 500000, 0, 30, 0, 288000000, 0,
       "Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or larger than LEVEL5_2) but level setting is "
       "valid, set iMaxSpatialBitrate to 288000000 from level (0)"},
      {31, 500000, 300000000, 30, 0, 16800000, 31, nullptr},
      {31, 500000, 500000, 30, 0, 500000, 31,
       "Setting MaxSpatialBitrate (500000) the same at SpatialBitrate (500000) will make the actual bit rate lower "
       "than SpatialBitrate"},
      {31, 500000, 400000, 30, 2, 400000, 31,
       "MaxSpatialBitrate (400000) should be larger than SpatialBitrate (500000), considering it as error setting"},
      {31, 0, 400000, 30, 2, 400000, 31, "Invalid bitrate settings in layer 0, bitrate= 0 at FrameRate(30.000000)"},
      {31, 20, 400000, 30, 2, 400000, 31, "Invalid bitrate settings in layer 0, bitrate= 20 at FrameRate(30.000000)"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    SSpatialLayerConfig layer{};
    layer.uiLevelIdc = c.level;
    layer.iSpatialBitrate = c.bitrate;
    layer.iMaxSpatialBitrate = c.max_bitrate;
    layer.fFrameRate = c.rate;
    EXPECT_EQ(CheckLayerBitrateSetting(log.Ctx(), &layer, 0), c.want_result) << c.bitrate << " " << c.max_bitrate;
    EXPECT_EQ(layer.iMaxSpatialBitrate, c.want_max);
    EXPECT_EQ(layer.uiLevelIdc, c.want_level);
    if (c.message != nullptr) {
      EXPECT_EQ(log.Count(c.message), 1) << c.message;
    }
  }
}

// The request of 6 passes the first step as the maximum, since it exceeds the need of 1; only then
// does the level bound of 5 lower it.
TEST(LevelLimitsTest, LevelFirstRuleLowersMaximumReferences) {
  LogCapture log;
  SVaroSvcCodingParam p = CameraParam(1);
  p.iNumRefFrame = 6;
  p.iMaxNumRefFrame = 6;
  p.sSpatialLayers[0].uiLevelIdc = LEVEL_3_1;  // MaxDpbMbs 18000 / 3600 = 5
  EXPECT_EQ(VaroCheckRefFrameLimitationLevelIdcFirst(log.Ctx(), &p), 0);
  EXPECT_EQ(p.iMaxNumRefFrame, 5);
  EXPECT_TRUE(log.Has(VARO_LOG_WARNING, "iMaxNumRefFrame(6) adjusted to 5 because of limitation from uiLevelIdc=31"));

  // A level with room raises the maximum to what it allows.
  LogCapture log2;
  SVaroSvcCodingParam q = CameraParam(1);
  q.iNumRefFrame = 2;
  q.iMaxNumRefFrame = 2;
  q.sSpatialLayers[0].uiLevelIdc = LEVEL_5_1;
  EXPECT_EQ(VaroCheckRefFrameLimitationLevelIdcFirst(log2.Ctx(), &q), 0);
  // 184320 / 3600 = 51.2, cut to 51 by integer division.
  EXPECT_EQ(q.iMaxNumRefFrame, 51);
  EXPECT_TRUE(log2.Has(VARO_LOG_INFO,
                       "iMaxNumRefFrame(2) adjusted to 51 because of uiLevelIdc=51 -- under level-idc first strategy "));

  // Automatic counts are left alone.
  SVaroSvcCodingParam r = CameraParam(1);
  r.sSpatialLayers[0].uiLevelIdc = LEVEL_3_1;
  // The level alone would allow 5 here, so -1 afterwards shows that the early return came before
  // the level was looked at.
  EXPECT_EQ(VaroCheckRefFrameLimitationLevelIdcFirst(log.Ctx(), &r), 0);
  EXPECT_EQ(r.iNumRefFrame, -1);
  EXPECT_EQ(r.iMaxNumRefFrame, -1);
}

}  // namespace
}  // namespace VaroEnc
