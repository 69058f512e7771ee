// The lossless screen strategy on a hand-built context: long-term places
// chosen by the marking, scene places, and the references the pre-processor's
// candidates name.
#include <gtest/gtest.h>

#include <memory>

#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/ref_strategy.h"
#include "codec/h264/ref_strategy_test_context.h"

namespace VaroEnc {
namespace {

class LosslessStrategyTest : public ::testing::Test, protected RefStrategyTestContext {
 protected:

  void Build(int iNumRef, uint32_t uiGop) {
    param.FillDefault();
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.bEnableLongTermReference = true;
    param.bIsLosslessLink = true;
    param.iLTRRefNum = 4;
    param.uiGopSize = uiGop;
    int iLayers = 1;
    while ((1u << (iLayers - 1)) < uiGop) ++iLayers;
    Wire(iNumRef, iLayers);
    ctx.pVaa = &vaa;
    sps.uiLog2MaxFrameNum = 15;
    ResetLtrState(&ltr);
    ltr.iSceneLtrIdx = 0;
    vpp.reset(CVaroPreProcess::CreatePreProcess(&ctx));
    ctx.pVpp = vpp.get();
    strategy.reset(static_cast<CVaroReference_LosslessWithLtr*>(CreateReferenceStrategy(&ctx, 1, true)));
    ASSERT_NE(strategy, nullptr);
  }

  // Marks, builds and updates one picture; false when no reference was found.
  bool Code(int iSliceType, int iTid, int iFrameNum, bool bScene = false) {
    ctx.eSliceType = iSliceType;
    ctx.uiTemporalId = static_cast<uint8_t>(iTid);
    ctx.bCurFrameMarkedAsSceneLtr = bScene;
    param.sDependencyLayers[0].iFrameNum = iFrameNum;
    param.sDependencyLayers[0].iPoc = 2 * iFrameNum;
    ctx.pDecPic = list.pNextBuffer;
    ctx.pDecPic->bUsedAsRef = false;
    strategy->MarkPic();
    if (!strategy->BuildRefList(2 * iFrameNum)) return false;
    coded = ctx.pDecPic;
    EXPECT_TRUE(strategy->UpdateRefList());
    return true;
  }

  // The pre-processor proposes the picture of long-term place x.
  void Propose(int x) {
    src.iLongTermPicNum = x;
    vpp->SetSourcePictureForTesting(0, 3, &src);
    vaa.iAvailableRefCount = 1;
    vaa.sBestRef[0] = SScreenRefCandidate{&src, 3, nullptr};
    vaa.sBestSceneLtrRef[0] = SScreenRefCandidate{&src, 3, nullptr};
  }

  int Place(const SPicture* p) const {
    for (int i = 0; i <= MAX_LONG_REF_COUNT; ++i)
      if (list.pLongRefList[i] == p) return i;
    return -1;
  }

  SVAAFrameInfoExt vaa{};
  SPicture src{};
  std::unique_ptr<CVaroPreProcess> vpp;
  std::unique_ptr<CVaroReference_LosslessWithLtr> strategy;
  SPicture* coded = nullptr;
};

TEST(LosslessStrategyLevels, TemporalLevelsOfAGop) {
  EXPECT_EQ(VaroScreenTemporalLevels(1), 0);
  EXPECT_EQ(VaroScreenTemporalLevels(2), 1);
  EXPECT_EQ(VaroScreenTemporalLevels(4), 2);
  EXPECT_EQ(VaroScreenTemporalLevels(8), 3);
}

// Scene pictures take the places 0 .. r - 2 in turn, r = iNumRefFrame -
// max(levels, 1); with r 1 no picture is a scene picture.
TEST_F(LosslessStrategyTest, ScenePlaces) {
  struct SCase {
    int iNumRef;
    uint32_t uiGop;
    bool bSceneMarked;
    int iPlaces[3];
  };
  const SCase kCases[] = {
      {4, 4, true, {0, 0, 0}},   // r 2: place 0 only
      {3, 2, true, {0, 0, 0}},   // r 2
      {3, 4, false, {-1, -1, -1}},  // r 1
      {7, 8, true, {0, 1, 2}},   // r 4: places 0..2 in turn
  };
  for (const SCase& c : kCases) {
    TearDown();
    list = SRefList{};
    Build(c.iNumRef, c.uiGop);
    ASSERT_TRUE(Code(I_SLICE, 0, 0));
    EXPECT_EQ(Place(coded), 0);
    EXPECT_TRUE(coded->bIsSceneLTR);
    ltr.iSceneLtrIdx = 0;
    for (int n = 0; n < 3; ++n) {
      Propose(0);
      ctx.bCurFrameMarkedAsSceneLtr = true;
      strategy->MarkPic();
      EXPECT_EQ(ltr.bLTRMarkingFlag, c.bSceneMarked) << c.iNumRef << " " << c.uiGop;
      if (c.bSceneMarked) {
        EXPECT_EQ(ltr.iCurLtrIdx, c.iPlaces[n]) << c.iNumRef << " " << c.uiGop << " " << n;
      }
      const SRefPicMarking& m = slice.sSliceHeader.sRefMarking;
      EXPECT_EQ(m.sMmcoRef[0].iMmcoType, 4);
      EXPECT_EQ(m.sMmcoRef[0].iMaxLongTermFrameIdx, c.iNumRef - 2);
      EXPECT_EQ(m.sMmcoRef[1].iMmcoType, 6);
      EXPECT_EQ(m.sMmcoRef[1].iLongTermFrameIdx, ltr.iCurLtrIdx);
      EXPECT_EQ(m.sMmcoRef[2].iMmcoType, 0);
    }
  }
}

// After the I picture the empty places fill in order; then the oldest
// non-scene picture of the highest layer holding more than one is replaced.
TEST_F(LosslessStrategyTest, MarkingFillsThenReplacesTheOldest) {
  Build(5, 1);  // four places, one layer
  ASSERT_TRUE(Code(I_SLICE, 0, 0));
  EXPECT_EQ(ltr.iCurLtrIdx, 1);
  for (int n = 1; n <= 3; ++n) {
    Propose(0);
    ASSERT_TRUE(Code(P_SLICE, 0, n));
    EXPECT_EQ(Place(coded), n);
    EXPECT_EQ(coded->iLongTermPicNum, n);
    EXPECT_EQ(vaa.uiMarkLongTermPicIdx, static_cast<uint32_t>(n));
  }
  EXPECT_EQ(list.uiLongRefCount, 4);
  // Places 1..3 are non-scene; the I picture in place 0 is a scene picture.
  SPicture* pOld = list.pLongRefList[1];
  Propose(3);
  ASSERT_TRUE(Code(P_SLICE, 0, 4));
  EXPECT_EQ(ctx.pRefList0[0], list.pLongRefList[3]);
  EXPECT_EQ(Place(coded), 1);
  EXPECT_FALSE(pOld->bUsedAsRef);
  EXPECT_EQ(list.uiLongRefCount, 4);
  Propose(1);
  ASSERT_TRUE(Code(P_SLICE, 0, 5));
  EXPECT_EQ(Place(coded), 2);
  // A new I picture empties the places and starts at place 0 again.
  ASSERT_TRUE(Code(I_SLICE, 0, 0));
  EXPECT_EQ(Place(coded), 0);
  EXPECT_EQ(list.uiLongRefCount, 1);
  EXPECT_EQ(vaa.uiValidLongTermPicIdx, 0u);
}

TEST_F(LosslessStrategyTest, CandidatesNameTheReferences) {
  Build(5, 4);
  ASSERT_TRUE(Code(I_SLICE, 0, 0));
  SPicture* pI = coded;
  Propose(0);
  ASSERT_TRUE(Code(P_SLICE, 1, 1));
  SPicture* pT1 = coded;
  Propose(1);
  ASSERT_TRUE(Code(P_SLICE, 2, 2));
  SPicture* pT2 = coded;
  ASSERT_EQ(Place(pT1), 1);
  ASSERT_EQ(Place(pT2), 2);

  // A named place of the same or a lower layer is taken, with the source
  // picture beside it.
  Propose(1);
  ctx.uiTemporalId = 1;
  ASSERT_TRUE(VaroBuildRefListScreen(&ctx, 6));
  EXPECT_EQ(ctx.iNumRef0, 1);
  EXPECT_EQ(ctx.pRefList0[0], pT1);
  EXPECT_EQ(layer.pRefOri[0], &src);

  // A higher-layer picture is not taken.
  Propose(2);
  EXPECT_FALSE(VaroBuildRefListScreen(&ctx, 6));
  EXPECT_EQ(ctx.iNumRef0, 0);

  // An index naming no place: the newest acceptable lower-layer picture,
  // searched from the highest place down.
  for (int x : {-1, 5, 9}) {
    Propose(x);
    ctx.uiTemporalId = 2;
    ASSERT_TRUE(VaroBuildRefListScreen(&ctx, 6)) << x;
    EXPECT_EQ(ctx.pRefList0[0], pT1) << x;
    ctx.uiTemporalId = 1;
    ASSERT_TRUE(VaroBuildRefListScreen(&ctx, 6)) << x;
    EXPECT_EQ(ctx.pRefList0[0], pI) << x;
  }

  // A scene picture takes scene pictures only.
  ctx.bCurFrameMarkedAsSceneLtr = true;
  ctx.uiTemporalId = 0;
  Propose(1);
  EXPECT_FALSE(VaroBuildRefListScreen(&ctx, 6));
  Propose(0);
  ASSERT_TRUE(VaroBuildRefListScreen(&ctx, 6));
  EXPECT_EQ(ctx.pRefList0[0], pI);
}

// Every picture is long-term: the IDR picture says so, and P pictures name
// their reference by long-term number with adaptive marking.
TEST_F(LosslessStrategyTest, ReferenceSyntaxIsLongTerm) {
  Build(5, 1);
  ASSERT_TRUE(Code(I_SLICE, 0, 0));
  VaroUpdateRefSyntax(&ctx, 0, VIDEO_FRAME_TYPE_IDR);
  const SSliceHeader& h = slice.sSliceHeader;
  EXPECT_EQ(h.sRefMarking.bLongTermRefFlag, 1);
  Propose(0);
  param.sDependencyLayers[0].iFrameNum = 1;
  ctx.eSliceType = P_SLICE;
  ctx.uiTemporalId = 0;
  ctx.bCurFrameMarkedAsSceneLtr = false;
  strategy->MarkPic();
  ASSERT_TRUE(strategy->BuildRefList(2));
  VaroUpdateRefSyntax(&ctx, 2, VIDEO_FRAME_TYPE_P);
  EXPECT_EQ(h.sRefReordering[0].uiReorderingOfPicNumsIdc, 2);
  EXPECT_EQ(h.sRefReordering[0].iLongTermPicNum, 0);
  EXPECT_EQ(h.sRefReordering[1].uiReorderingOfPicNumsIdc, 3);
  EXPECT_EQ(h.sRefMarking.bAdaptiveRefPicMarkingModeFlag, 1);
}

}  // namespace
}  // namespace VaroEnc
