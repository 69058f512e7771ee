// Complexity analysis: GOM layout, background skipping and the costs of the
// camera (statistics-based) and screen (pixel-based) methods.
#include "codec/h264/preprocess/complexity_analysis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace VaroVP {
namespace {

// Statistics of a picture of mbW x mbH macroblocks.
struct Stats {
  // GOM costs start at a marker value, which lets the tests tell entries that were written from
  // those left alone.
  Stats(int32_t iMbW, int32_t iMbH)
      : w(iMbW), h(iMbH), sad8x8(4 * iMbW * iMbH), sum(iMbW * iMbH), sumSq(iMbW * iMbH), bg(iMbW * iMbH),
        refType(iMbW * iMbH), gomCost(64, 0xDEADu), counted(64, 0) {
    // These pointers refer to this object's own vectors, so a vector that is resized later needs
    // its pointer set again.
    vaa.pSad8x8 = sad8x8.data();
    vaa.pSum16x16 = sum.data();
    vaa.pSumOfSquare16x16 = sumSq.data();
    vaa.iFrameSad = 777;
  }
  // Only the size is filled in. The plane pointers stay null, so these tests also show that the
  // camera method runs without samples.
  SPixelMap Pic() const {
    SPixelMap m{};
    m.iRectWidth = w * 16;
    m.iRectHeight = h * 16;
    return m;
  }
  // The maps are passed in every case; bSkipBgd alone decides whether they matter.
  SVpComplexityParam Param(int32_t iMode, int32_t iGom, bool bSkipBgd) {
    SVpComplexityParam p{};
    p.iCostMode = iMode;
    p.bSkipBackground = bSkipBgd;
    p.iGomSizeMbs = iGom;
    p.pGomCost = gomCost.data();
    p.pGomCountedMbs = counted.data();
    p.pBackgroundMap = bg.data();
    p.pRefTypeMap = refType.data();
    p.pVaaInfo = &vaa;
    return p;
  }
  // A new analyser serves each run, but the counters and GOM costs belong to Stats and carry over
  // from one run to the next. The total is read into a zeroed record, so it can only come from
  // Get.
  int64_t Run(SVpComplexityParam p) {
    CComplexityAnalysis a(0);
    EXPECT_EQ(a.Set(0, &p), VP_RESULT_SUCCESS);
    SPixelMap pic = Pic();
    EXPECT_EQ(a.Process(0, &pic, nullptr), VP_RESULT_SUCCESS);
    SVpComplexityParam out{};
    EXPECT_EQ(a.Get(0, &out), VP_RESULT_SUCCESS);
    return out.iPictureCost;
  }
  int32_t w, h;
  std::vector<int32_t> sad8x8, sum, sumSq;
  std::vector<uint8_t> bg;
  std::vector<uint32_t> refType, gomCost;
  std::vector<int32_t> counted;
  SVaaCalcResult vaa{};
};

TEST(ComplexityAnalysisTest, ModeZeroWithoutBackgroundIsTheFrameSadAndTouchesNothing) {
  Stats s(4, 2);
  // These 32 entries add up to 160, so a result of 777 must come from the stored frame SAD and not
  // from a new sum.
  for (size_t i = 0; i < s.sad8x8.size(); ++i) s.sad8x8[i] = 5;
  EXPECT_EQ(s.Run(s.Param(0, 4, false)), 777);
  for (int32_t g = 0; g < 4; ++g) {
    EXPECT_EQ(s.gomCost[g], 0xDEADu);
    EXPECT_EQ(s.counted[g], 0);
  }
}

TEST(ComplexityAnalysisTest, GomSadsOfConsecutiveMacroblocks) {
  // 40 macroblocks, GOMs of 16: 16, 16 and 8 macroblocks.
  Stats s(8, 5);
  for (int32_t m = 0; m < 40; ++m) s.sad8x8[4 * m] = m;  // one non-zero 8x8 SAD per macroblock
  // 780 is 0 + 1 + ... + 39, the same as the three GOM costs 120, 376 and 284 together.
  EXPECT_EQ(s.Run(s.Param(-1, 16, false)), 780);
  EXPECT_EQ(s.counted[0], 16);
  EXPECT_EQ(s.counted[1], 16);
  EXPECT_EQ(s.counted[2], 8);
  EXPECT_EQ(s.counted[3], 0);
  EXPECT_EQ(s.gomCost[0], 120u);  // 0..15
  EXPECT_EQ(s.gomCost[1], 376u);  // 16..31
  EXPECT_EQ(s.gomCost[2], 284u);  // 32..39
  // Three GOMs cover the picture, so the fourth entry keeps its marker.
  EXPECT_EQ(s.gomCost[3], 0xDEADu);
}

TEST(ComplexityAnalysisTest, BackgroundIsLeftOutUnlessIntraInTheReference) {
  Stats s(4, 1);
  // The SADs sit in the second of the four 8x8 entries, which shows that more than the first is
  // summed. The macroblocks cost 10, 20, 30 and 40.
  for (int32_t m = 0; m < 4; ++m) s.sad8x8[4 * m + 1] = 10 * (m + 1);
  s.bg = {1, 1, 0, 1};
  s.refType = {0, 0x02, 0, 0x08};  // macroblock 1 intra 16x16 in the reference, 3 inter
  // Counted: 1 (background, intra in the reference) and 2 (foreground).
  EXPECT_EQ(s.Run(s.Param(-1, 2, true)), 20 + 30);
  EXPECT_EQ(s.counted[0], 1);
  EXPECT_EQ(s.counted[1], 1);
  EXPECT_EQ(s.gomCost[0], 20u);
  EXPECT_EQ(s.gomCost[1], 30u);
  // Process adds to the counters, so without this reset the second run would report 2 for each
  // GOM.
  std::fill(s.counted.begin(), s.counted.end(), 0);
  s.gomCost.assign(64, 0xDEADu);
  // With skipping on, mode 0 sums the counted macroblocks and ignores the frame SAD of 777.
  EXPECT_EQ(s.Run(s.Param(0, 2, true)), 50);
  EXPECT_EQ(s.counted[0], 1);
  EXPECT_EQ(s.counted[1], 1);
  EXPECT_EQ(s.gomCost[0], 0xDEADu);  // mode 0 writes no GOM cost
}

TEST(ComplexityAnalysisTest, VarianceModeDividesByTheFirstRowOnly) {
  // Four macroblocks a row; one GOM of two whole rows.
  Stats s(4, 2);
  // The sums total 8028 and the squares 1600196. Dividing 8028 * 8028 by 1024 gives 62938, so the
  // expected cost is 1537258.
  for (int32_t m = 0; m < 8; ++m) {
    s.sum[m] = 1000 + m;
    s.sumSq[m] = 200000 + 7 * m;
  }
  uint32_t uiS = 0, uiQ = 0;
  for (int32_t m = 0; m < 8; ++m) uiS += s.sum[m], uiQ += s.sumSq[m];
  const uint32_t kuiWant = uiQ - (uiS * uiS) / (4u * 256u);
  EXPECT_EQ(s.Run(s.Param(-2, 8, false)), static_cast<int64_t>(kuiWant));
  EXPECT_EQ(s.gomCost[0], kuiWant);
  // Dividing by all eight macroblocks would give 1568727, so this input can tell the two divisors
  // apart.
  EXPECT_NE(kuiWant, uiQ - (uiS * uiS) / (8u * 256u));
  EXPECT_EQ(s.counted[0], 0);  // nothing is counted in this mode
}

TEST(ComplexityAnalysisTest, RefusedParametersWriteNothing) {
  Stats s(2, 2);
  // Values on both sides of the accepted range of -2 to 0.
  for (int32_t iMode : {1, -3, 4}) {
    CComplexityAnalysis a(0);
    SVpComplexityParam p = s.Param(iMode, 2, false);
    // Set copies this 5 into the analyser. A refused Process returns before it assigns the cost,
    // so Get must still deliver 5.
    p.iPictureCost = 5;
    ASSERT_EQ(a.Set(0, &p), VP_RESULT_SUCCESS);
    SPixelMap pic = s.Pic();
    EXPECT_EQ(a.Process(0, &pic, nullptr), VP_RESULT_INVALID_PARAM) << iMode;
    SVpComplexityParam out{};
    a.Get(0, &out);
    EXPECT_EQ(out.iPictureCost, 5);
  }
  CComplexityAnalysis a(0);
  EXPECT_EQ(a.Set(0, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(a.Get(0, nullptr), VP_RESULT_INVALID_PARAM);
  // A picture without a whole macroblock costs 0.
  Stats tiny(0, 0);
  // An empty vector may return a null pointer, which Process refuses. Four entries give it a valid
  // array, so the run gets as far as the check for zero GOMs.
  tiny.sad8x8.resize(4);
  tiny.vaa.pSad8x8 = tiny.sad8x8.data();
  EXPECT_EQ(tiny.Run(tiny.Param(-1, 4, false)), 0);
}

// Screen content: a luma plane with padding around it.
struct Screen {
  // 16 samples of padding on each side, so a 16x16 picture has a stride of 48 and 48 rows.
  Screen(int32_t iW, int32_t iH) : w(iW), h(iH), stride(iW + 32), cur(stride * (iH + 32), 0), ref(cur.size(), 0) {}
  // Picture coordinates: (0, 0) is index 16 * stride + 16, and values down to -16 reach into the
  // padding.
  uint8_t& At(std::vector<uint8_t>& v, int32_t x, int32_t y) { return v[(y + 16) * stride + x + 16]; }
  SPixelMap Map(std::vector<uint8_t>& v) {
    SPixelMap m{};
    m.pPlane[0] = &v[16 * stride + 16];
    m.iStride[0] = stride;
    m.iRectWidth = w;
    m.iRectHeight = h;
    return m;
  }
  // Get overwrites p with the analyser's whole record, so the returned copy still points at gom.
  // That array is not reset between runs.
  SVpComplexityScreenParam Run(int32_t iRows, bool bIntra, bool bWithRef = true) {
    CComplexityAnalysisScreen a(0);
    SVpComplexityScreenParam p{};
    p.iGomRows = iRows;
    p.pGomCost = gom.data();
    p.bIntraPicture = bIntra;
    EXPECT_EQ(a.Set(0, &p), VP_RESULT_SUCCESS);
    SPixelMap c = Map(cur), r = Map(ref);
    EXPECT_EQ(a.Process(0, &c, bWithRef ? &r : nullptr), VP_RESULT_SUCCESS);
    EXPECT_EQ(a.Get(0, &p), VP_RESULT_SUCCESS);
    return p;
  }
  // The declaration order matters: members are initialised in this order, so stride must come
  // before cur, and cur before ref.
  int32_t w, h, stride;
  std::vector<uint8_t> cur, ref;
  // A sum of absolute differences cannot be negative, so -7 marks an entry that was not written.
  std::vector<int32_t> gom = std::vector<int32_t>(16, -7);
};

TEST(ComplexityAnalysisScreenTest, OneMacroblockIntraAndInter) {
  Screen s(16, 16);
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) s.At(s.cur, x, y) = static_cast<uint8_t>(x * 3 + y);
  // The block has texture, yet it costs 0 because it is the top-left one and has nothing to be
  // predicted from.
  SVpComplexityScreenParam p = s.Run(1, true);
  EXPECT_EQ(p.iGomCount, 1);
  EXPECT_EQ(p.pGomCost[0], 0);
  EXPECT_EQ(p.iPictureCost, 0);
  // Inter: no intra prediction is available, so the cost is the inter SAD.
  int32_t iSad = 0;
  // The reference is all zeros, so each absolute difference is the sample itself.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) iSad += s.At(s.cur, x, y);
  p = s.Run(1, false);
  EXPECT_EQ(p.iGomCount, 1);
  EXPECT_EQ(p.pGomCost[0], iSad);
  EXPECT_EQ(p.iPictureCost, iSad);
}

TEST(ComplexityAnalysisScreenTest, GomBandsOfRowsAndTheLastRow) {
  Screen s(32, 8 * 16);
  for (int32_t y = 0; y < s.h; ++y)
    for (int32_t x = 0; x < s.w; ++x) s.At(s.cur, x, y) = static_cast<uint8_t>((x * 7 + y * 13) & 0xFF);
  SVpComplexityScreenParam p = s.Run(3, true);
  EXPECT_EQ(p.iGomCount, 3);  // after rows 2, 5 and 7
  EXPECT_EQ(p.iPictureCost, static_cast<int64_t>(p.pGomCost[0]) + p.pGomCost[1] + p.pGomCost[2]);
  EXPECT_EQ(p.pGomCost[3], -7);
  // The last band holds only two rows and must still be stored.
  EXPECT_GT(p.pGomCost[2], 0);
  // An identical reference costs nothing.
  s.ref = s.cur;
  // A zero inter SAD wins over any intra cost, so the texture no longer counts.
  p = s.Run(3, false);
  EXPECT_EQ(p.iGomCount, 3);
  EXPECT_EQ(p.iPictureCost, 0);
  for (int32_t g = 0; g < 3; ++g) EXPECT_EQ(p.pGomCost[g], 0);
}

TEST(ComplexityAnalysisScreenTest, IntraCostIsTheCheaperPrediction) {
  // Two macroblocks side by side: the second repeats the first one's last
  // column in every row (horizontal prediction exact).
  Screen s(32, 16);
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) s.At(s.cur, x, y) = static_cast<uint8_t>(y * 10 + x);
    for (int32_t x = 16; x < 32; ++x) s.At(s.cur, x, y) = s.At(s.cur, 15, y);
  }
  // The first macroblock is free as the top-left one. The second has no row above it, so only the
  // horizontal prediction counts.
  SVpComplexityScreenParam p = s.Run(1, true);
  EXPECT_EQ(p.iPictureCost, 0);
  // Break it by one sample: the horizontal SAD grows by that difference.
  s.At(s.cur, 20, 3) = static_cast<uint8_t>(s.At(s.cur, 20, 3) + 9);
  // Column 20 is inside the second macroblock but is not column 15, which feeds the prediction, so
  // exactly one difference of 9 appears.
  p = s.Run(1, true);
  EXPECT_EQ(p.iPictureCost, 9);
}

TEST(ComplexityAnalysisScreenTest, RefusedAndTinyPictures) {
  Screen s(16, 16);
  CComplexityAnalysisScreen a(0);
  SVpComplexityScreenParam p{};
  p.pGomCost = s.gom.data();
  // A band height of 0 has to be refused early, since Process later takes a remainder by it.
  p.iGomRows = 0;
  a.Set(0, &p);
  SPixelMap c = s.Map(s.cur);
  EXPECT_EQ(a.Process(0, &c, nullptr), VP_RESULT_INVALID_PARAM);
  p.iGomRows = 1;
  p.bIntraPicture = 0;
  // The analyser works on its own copy, so the changed record must be passed to Set again.
  a.Set(0, &p);
  EXPECT_EQ(a.Process(0, &c, nullptr), VP_RESULT_INVALID_PARAM);  // inter without a reference
  // Smaller than one macroblock: Process succeeds, but there is no GOM to report.
  Screen t(8, 8);
  SVpComplexityScreenParam q = t.Run(1, true, false);
  EXPECT_EQ(q.iGomCount, 0);
  EXPECT_EQ(q.iPictureCost, 0);
}

TEST(ComplexityAnalysisScreenTest, ScrollVectorInsideThePictureIsTried) {
  Screen s(48, 48);
  // Noise makes blocks at different positions match badly, so the right displacement stands out.
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 48; ++x) s.At(s.ref, x, y) = static_cast<uint8_t>(std::rand() & 0xFF);
  // The current picture is the reference moved up by 16 rows.
  for (int32_t y = 0; y < 32; ++y)
    for (int32_t x = 0; x < 48; ++x) s.At(s.cur, x, y) = s.At(s.ref, x, y + 16);
  CComplexityAnalysisScreen a(0);
  SVpComplexityScreenParam p{};
  // All three macroblock rows fall into one GOM.
  p.iGomRows = 3;
  p.pGomCost = s.gom.data();
  p.sScroll.bScrollFound = true;
  // The vector points from the current block to its match in the reference, so content that moved
  // up needs a positive value. The bottom row would land at y = 48, outside the picture, and is
  // compared in place only.
  p.sScroll.iScrollY = 16;
  a.Set(0, &p);
  SPixelMap c = s.Map(s.cur), r = s.Map(s.ref);
  ASSERT_EQ(a.Process(0, &c, &r), VP_RESULT_SUCCESS);
  a.Get(0, &p);
  const int64_t kiScrolled = p.iPictureCost;
  // After Get the record is otherwise the same, so the two runs differ only in this flag.
  p.sScroll.bScrollFound = false;
  a.Set(0, &p);
  ASSERT_EQ(a.Process(0, &c, &r), VP_RESULT_SUCCESS);
  a.Get(0, &p);
  // The top two rows match the displaced reference exactly.
  EXPECT_LT(kiScrolled, p.iPictureCost);
}

}  // namespace
}  // namespace VaroVP
