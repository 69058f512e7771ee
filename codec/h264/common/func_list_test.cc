#include "codec/h264/common/func_list.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/distortion_kernels.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

SVaroFuncPtrList Filled(VaroCpuFlags flags) {
  SVaroFuncPtrList t;
  memset(&t, 0xCD, sizeof(t));  // every slot starts as garbage
  InitExpandPictureFunc(&t, flags);
  InitMcFunc(&t.sMcFuncList, flags);
  VaroInitSampleSadFunc(&t, flags);
  VaroInitEncodingFuncs(&t, flags);
  return t;
}

TEST(FuncListTest, PortableWordFillsEverySlotOfTheInterGroups) {
  const SVaroFuncPtrList t = Filled(0);
  EXPECT_EQ(t.pfExpandLuma, ExpandPictureLuma_c);
  EXPECT_EQ(t.pfExpandChroma[0], ExpandPictureChroma_c);
  EXPECT_EQ(t.pfExpandChroma[1], ExpandPictureChroma_c);
  const SVaroMcFuncList& mc = t.sMcFuncList;
  EXPECT_EQ(mc.pfHalfSampleHor, McHorHalfSample_c);
  EXPECT_EQ(mc.pfHalfSampleVer, McVerHalfSample_c);
  EXPECT_EQ(mc.pfHalfSampleCentre, McCentreHalfSample_c);
  EXPECT_EQ(mc.pfChromaMc, ChromaMc_c);
  EXPECT_EQ(mc.pfLumaMc, LumaMc_c);
  EXPECT_EQ(mc.pfPixelAvg, PixelAvg_c);
  EXPECT_EQ(mc.pfHalfSamplePlanes, HalfSamplePlanes_c);
  EXPECT_EQ(mc.pfLumaMcFromPlanes, LumaMcFromPlanes_c);
  EXPECT_EQ(mc.pfLumaRefFromPlanes, LumaRefFromPlanes_c);
  EXPECT_EQ(t.pfCopy16x16Aligned, VaroCopy16x16_c);
  EXPECT_EQ(t.pfCopy16x16NotAligned, VaroCopy16x16_c);
  EXPECT_EQ(t.pfCopy8x8, VaroCopy8x8_c);
  EXPECT_EQ(t.pfCopy16x8NotAligned, VaroCopy16x8_c);
  EXPECT_EQ(t.pfCopy8x16, VaroCopy8x16_c);
  EXPECT_EQ(t.pfCopy4x4, VaroCopy4x4_c);
  EXPECT_EQ(t.pfCopy8x4, VaroCopy8x4_c);
  EXPECT_EQ(t.pfCopy4x8, VaroCopy4x8_c);
  EXPECT_EQ(t.pfSampleSsd4x4, SampleSsd4x4_c);
  EXPECT_EQ(t.pfSampleSsd4x4Blocks16x16, SampleSsd4x4Blocks16x16_c);
  EXPECT_EQ(t.pfSampleSsd4x4Blocks8x8, SampleSsd4x4Blocks8x8_c);
  EXPECT_EQ(t.pfSampleSsd4x4Blocks8x4, SampleSsd4x4Blocks8x4_c);
  EXPECT_EQ(t.pfSampleSsd4x4Blocks4x8, SampleSsd4x4Blocks4x8_c);
  const PSampleSadSatdCostFunc sad[7] = {SampleSad16x16_c, SampleSad16x8_c, SampleSad8x16_c, SampleSad8x8_c,
                                         SampleSad4x4_c,   SampleSad8x4_c,  SampleSad4x8_c};
  const PSampleSadSatdCostFunc satd[7] = {SampleSatd16x16_c, SampleSatd16x8_c, SampleSatd8x16_c, SampleSatd8x8_c,
                                          SampleSatd4x4_c,   SampleSatd8x4_c,  SampleSatd4x8_c};
  const PSampleSadCrossFunc cross[7] = {SampleSadCross16x16_c, SampleSadCross16x8_c, SampleSadCross8x16_c,
                                        SampleSadCross8x8_c,   SampleSadCross4x4_c,  SampleSadCross8x4_c,
                                        SampleSadCross4x8_c};
  const PSampleSadThreeRefsFunc three[7] = {SampleSadThreeRefs16x16_c, SampleSadThreeRefs16x8_c,
                                            SampleSadThreeRefs8x16_c,  SampleSadThreeRefs8x8_c,
                                            SampleSadThreeRefs4x4_c,   SampleSadThreeRefs8x4_c,
                                            SampleSadThreeRefs4x8_c};
  const PSampleSadFourRefsFunc four[7] = {SampleSadFourRefs16x16_c, SampleSadFourRefs16x8_c,
                                          SampleSadFourRefs8x16_c,  SampleSadFourRefs8x8_c,
                                          SampleSadFourRefs4x4_c,   SampleSadFourRefs8x4_c,
                                          SampleSadFourRefs4x8_c};
  for (int i = 0; i < BLOCK_SIZE_ALL; ++i) {
    EXPECT_EQ(t.pfSampleSad[i], sad[i]) << i;
    EXPECT_EQ(t.pfSampleSatd[i], satd[i]) << i;
    EXPECT_EQ(t.pfSampleSadCross[i], cross[i]) << i;
    EXPECT_EQ(t.pfSampleSadThreeRefs[i], three[i]) << i;
    EXPECT_EQ(t.pfSampleSadFourRefs[i], four[i]) << i;
  }
  EXPECT_EQ(t.pfSampleSa8d16x16, SampleSa8d16x16_c);
  EXPECT_EQ(t.pfSampleSad8x8Blocks16x16, SampleSad8x8Blocks16x16_c);
  EXPECT_EQ(t.pfIntraBestOfThreeSatd4x4, nullptr);
  EXPECT_EQ(t.pfIntraBestOfThreeSatd16x16, nullptr);
  EXPECT_EQ(t.pfIntraBestOfThreeSad16x16, nullptr);
  EXPECT_EQ(t.pfIntraChromaBestOfThreeSatd8x8, nullptr);
  EXPECT_EQ(t.pfIntraChromaBestOfThreeSad8x8, nullptr);
}

TEST(FuncListTest, EveryLevelStillFillsEverySlot) {
  for (const auto& level : h264test::AllLevels()) {
    const SVaroFuncPtrList a = Filled(level.flags);
    const SVaroFuncPtrList b = Filled(0);
    // Every motion-compensation slot holds a function, never the garbage.
    void* slots[sizeof(a.sMcFuncList) / sizeof(void*)];
    memcpy(slots, &a.sMcFuncList, sizeof(slots));
    void* garbage;
    memset(&garbage, 0xCD, sizeof(garbage));
    for (void* slot : slots) {
      EXPECT_NE(slot, nullptr) << level.name;
      EXPECT_NE(slot, garbage) << level.name;
    }
    // The 8x4 and 4x8 SATD and cross entries have no vector form.
    for (int i : {BLOCK_8x4, BLOCK_4x8}) {
      EXPECT_EQ(a.pfSampleSatd[i], b.pfSampleSatd[i]) << level.name;
      EXPECT_EQ(a.pfSampleSadCross[i], b.pfSampleSadCross[i]) << level.name;
    }
  }
}

bool IsInterGroupLine(const std::string& line) {
  for (const char* prefix : {"pfExpand", "sMcFuncList.", "pfCopy", "pfSample", "pfIntraBestOfThree",
                             "pfIntraChromaBestOfThree"})
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string InterGroupLines(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line))
    if (IsInterGroupLine(line)) out += line + "\n";
  return out;
}

// Through the dump tool, so its argument handling is covered too.
std::string RunDump(const std::string& args) {
  FILE* p = popen((std::string(H264_DISPATCH_DUMP " ") + args).c_str(), "r");
  std::string dump;
  if (p == nullptr) return dump;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) dump += buf;
  EXPECT_EQ(pclose(p), 0) << args;
  return dump;
}

// Lines of the groups the inter and reconstruction golden files do not hold.
std::string OtherGroupLines(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || IsInterGroupLine(line)) continue;
    bool recon = false;
    for (const char* prefix :
         {"pfLumaI", "pfChromaPred", "pfTransform", "pfDct", "pfIDct", "pfCalculate", "pfDecimate", "pfScan",
          "pfCoeffLast", "pfTrellis", "pfQuantization", "pfDequantization", "pfGetNoneZeroCount", "sDeblockingFunc.",
          "pfNonZeroCountToFlag"})
      recon |= line.rfind(prefix, 0) == 0;
    if (!recon) out += line + "\n";
  }
  return out;
}

// Memory clearing and the groups whose kernels come with the coding layer,
// for camera content; every slot of the table is in one of the three files.
TEST(FuncListTest, CameraGroupsMatchGoldenFile) {
  EXPECT_EQ(OtherGroupLines(RunDump("0")), h264test::DispatchGolden("dispatch_0_camera.txt"));
  EXPECT_EQ(RunDump("0"), RunDump("0 0 0 0"));
}

// Screen content adds the feature kernels, and with scene-change detection
// the static and scroll skip.
TEST(FuncListTest, ScreenGroupsMatchGoldenFile) {
  EXPECT_EQ(OtherGroupLines(RunDump("0 1 0")), h264test::DispatchGolden("dispatch_0_screen.txt"));
  EXPECT_EQ(OtherGroupLines(RunDump("0 1 1")), h264test::DispatchGolden("dispatch_0_screen_scd.txt"));
}

TEST(FuncListTest, CabacGroupsMatchGoldenFile) {
  EXPECT_EQ(OtherGroupLines(RunDump("0 0 0 1")), h264test::DispatchGolden("dispatch_0_cabac.txt"));
}

TEST(FuncListTest, DumpToolRefusesBadArguments) {
  for (const char* args : {"", "0 7", "0 0 2", "0 0 0 x", "zz", "0 0 0 0 0"}) {
    FILE* p = popen((std::string(H264_DISPATCH_DUMP " ") + args + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) {
    }
    EXPECT_NE(pclose(p), 0) << args;
  }
}

TEST(FuncListTest, PortableDumpMatchesGoldenFile) {
  EXPECT_EQ(InterGroupLines(RunDump("0")), h264test::DispatchGolden("dispatch_0_inter.txt"));
}

// The border and copy slots for the MMX-extension and SSE2 words, in table
// order.
TEST(FuncListTest, BorderAndCopySlotsMatchGoldenFilesPerWord) {
  auto borderAndCopy = [](const std::string& dump) {
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("pfExpand", 0) == 0 || line.rfind("pfCopy", 0) == 0) out += line + "\n";
    return out;
  };
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  EXPECT_EQ(borderAndCopy(RunDump("7")), h264test::DispatchGolden("dispatch_7_border_copy.txt"));
  EXPECT_EQ(borderAndCopy(RunDump("f")), h264test::DispatchGolden("dispatch_f_border_copy.txt"));
#else
  // Without vector kernels every word gives the portable slots.
  EXPECT_EQ(borderAndCopy(RunDump("f")), borderAndCopy(RunDump("0")));
#endif
}

// The feature slots of screen content per feature word: portable up to
// MMX-ext, SSE2, and SSE2 with the SSE4.1 frame sums.
TEST(FuncListTest, FeatureSlotsMatchGoldenFilesPerWord) {
  auto featureLines = [](const std::string& dump) {
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line))
      for (const char* prefix : {"pfSumOfBlockOfFrame", "pfSumOfSingleBlock", "pfInitializeHashforFeature",
                                 "pfFillQpelLocationByFeatureValue"})
        if (line.rfind(prefix, 0) == 0) out += line + "\n";
    return out;
  };
  EXPECT_EQ(featureLines(RunDump("7 1 0")), featureLines(RunDump("0 1 0")));
  for (const char* word : {"f", "63f"}) {
#if !defined(LUMEN_H264_PORTABLE_ONLY)
    EXPECT_EQ(featureLines(RunDump(std::string(word) + " 1 0")),
              h264test::DispatchGolden(std::string("dispatch_") + word + "_feature.txt"))
        << word;
#else
    EXPECT_EQ(featureLines(RunDump(std::string(word) + " 1 0")), featureLines(RunDump("0 1 0"))) << word;
#endif
  }
}

// The line-search slots of screen content per feature word: portable below
// SSE4.1, then the SSE4.1 searches with their eight-position kernels, and
// with AVX2 the bounded searches beside those kernels; camera content has
// none.
TEST(FuncListTest, LineSearchSlotsMatchGoldenFilesPerWord) {
  auto lineLines = [](const std::string& dump) {
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line))
      for (const char* prefix : {"pfLineSearch", "pfLineSadOf8Positions"})
        if (line.rfind(prefix, 0) == 0) out += line + "\n";
    return out;
  };
  EXPECT_EQ(lineLines(RunDump("f 1 0")), lineLines(RunDump("0 1 0")));
  EXPECT_EQ(lineLines(RunDump("63f 0 0")), lineLines(RunDump("0 0 0")));
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  for (const char* word : {"63f", "4007fe3f"})
    EXPECT_EQ(lineLines(RunDump(std::string(word) + " 1 0")),
              h264test::DispatchGolden(std::string("dispatch_") + word + "_line_search.txt"))
        << word;
#else
  EXPECT_EQ(lineLines(RunDump("63f 1 0")), lineLines(RunDump("0 1 0")));
#endif
}

// The motion-compensation slots per feature word: MMX-ext, SSE2 without and
// with a 64-byte line, SSSE3 without and with it, AVX2 without and with it,
// and a word with every feature up to AVX2 and a 64-byte line.
TEST(FuncListTest, MotionCompensationSlotsMatchGoldenFilesPerWord) {
  auto mcLines = [](const std::string& dump) {
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("sMcFuncList.", 0) == 0) out += line + "\n";
    return out;
  };
  for (const char* word : {"7", "f", "4000000f", "21f", "4000021f", "40e3f", "40040e3f", "4007fe3f"}) {
#if !defined(LUMEN_H264_PORTABLE_ONLY)
    EXPECT_EQ(mcLines(RunDump(word)), h264test::DispatchGolden(std::string("dispatch_") + word + "_mc.txt")) << word;
#else
    EXPECT_EQ(mcLines(RunDump(word)), mcLines(RunDump("0"))) << word;
#endif
  }
}


// The distortion slots per feature word: MMX-ext only, SSE2 without and with
// a 64-byte line, SSE3 and SSSE3 with it, SSSE3, SSE4.1, AVX2 without and
// with it, and every feature up to AVX2 with a 64-byte line.
TEST(FuncListTest, DistortionSlotsMatchGoldenFilesPerWord) {
  auto distortionLines = [](const std::string& dump) {
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("pfSample", 0) == 0 || line.rfind("pfIntraBestOfThree", 0) == 0 ||
          line.rfind("pfIntraChromaBestOfThree", 0) == 0)
        out += line + "\n";
    return out;
  };
  for (const char* word :
       {"7", "f", "4000000f", "4000001f", "21f", "4000021f", "63f", "40e3f", "40040e3f", "4007fe3f"}) {
#if !defined(LUMEN_H264_PORTABLE_ONLY)
    EXPECT_EQ(distortionLines(RunDump(word)), h264test::DispatchGolden(std::string("dispatch_") + word + "_distortion.txt"))
        << word;
#else
    EXPECT_EQ(distortionLines(RunDump(word)), distortionLines(RunDump("0"))) << word;
#endif
  }
}

#if !defined(LUMEN_H264_PORTABLE_ONLY)
// The cases of the distortion matrix, stated on the table itself.
TEST(FuncListTest, DistortionMatrixCases) {
  // SSE2 with a 64-byte line but neither SSE3 nor SSSE3.
  const SVaroFuncPtrList a = Filled(0x4000000F);
  EXPECT_EQ(a.pfSampleSadThreeRefs[BLOCK_8x16], SampleSadThreeRefs8x16_mmxext_cacheline64);
  EXPECT_EQ(a.pfSampleSadThreeRefs[BLOCK_8x8], SampleSadThreeRefs8x8_mmxext_cacheline64);
  EXPECT_EQ(a.pfSampleSadFourRefs[BLOCK_8x16], SampleSadFourRefs8x16_mmxext_cacheline64);
  EXPECT_EQ(a.pfSampleSadFourRefs[BLOCK_8x8], SampleSadFourRefs8x8_mmxext_cacheline64);
  EXPECT_EQ(a.pfSampleSadThreeRefs[BLOCK_8x4], SampleSadThreeRefs8x4_mmxext);
  EXPECT_EQ(a.pfSampleSadFourRefs[BLOCK_8x4], SampleSadFourRefs8x4_mmxext);
  EXPECT_EQ(a.pfSampleSadThreeRefs[BLOCK_16x16], SampleSadThreeRefs16x16_sse2);
  EXPECT_EQ(a.pfSampleSadFourRefs[BLOCK_16x8], SampleSadFourRefs16x8_sse2);
  // MMX-ext only: SATD, cross and SSD portable, best-of-three null.
  const SVaroFuncPtrList m = Filled(0x7), c = Filled(0);
  for (int i = 0; i < BLOCK_SIZE_ALL; ++i) {
    EXPECT_EQ(m.pfSampleSatd[i], c.pfSampleSatd[i]) << i;
    EXPECT_EQ(m.pfSampleSadCross[i], c.pfSampleSadCross[i]) << i;
  }
  EXPECT_EQ(m.pfSampleSsd4x4Blocks8x4, c.pfSampleSsd4x4Blocks8x4);
  EXPECT_EQ(m.pfIntraBestOfThreeSatd4x4, nullptr);
  EXPECT_EQ(m.pfIntraBestOfThreeSatd16x16, nullptr);
  EXPECT_EQ(m.pfIntraBestOfThreeSad16x16, nullptr);
  EXPECT_EQ(m.pfIntraChromaBestOfThreeSatd8x8, nullptr);
  EXPECT_EQ(m.pfIntraChromaBestOfThreeSad8x8, nullptr);
}
#endif

}  // namespace
