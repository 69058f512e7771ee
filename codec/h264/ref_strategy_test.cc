// Reference lists of the temporal-layer strategy on a hand-built context.
#include "codec/h264/ref_strategy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec/h264/picture.h"
#include "codec/h264/ref_strategy_test_context.h"

namespace VaroEnc {
namespace {

class RefStrategyTest : public ::testing::Test, protected RefStrategyTestContext {
 protected:
  void SetUp() override { Build(2, 3); }

  void Build(int iNumRef, int iTemporalLayers) {
    param.FillDefault();
    Wire(iNumRef, iTemporalLayers);
    sps.uiLog2MaxFrameNum = 4;
    strategy.Init(&ctx);
  }

  // Codes one picture: list building, then the update as a reference.
  bool Code(int iSliceType, int iTid, int iFrameNum, bool bReference = true) {
    ctx.eSliceType = iSliceType;
    ctx.uiTemporalId = static_cast<uint8_t>(iTid);
    param.sDependencyLayers[0].iFrameNum = iFrameNum;
    param.sDependencyLayers[0].iPoc = 2 * iFrameNum;
    ctx.pDecPic = list.pNextBuffer;
    ctx.pDecPic->bUsedAsRef = false;
    strategy.MarkPic();
    if (!strategy.BuildRefList(2 * iFrameNum)) return false;
    coded = ctx.pDecPic;
    if (bReference) {
      EXPECT_TRUE(strategy.UpdateRefList());
    }
    return true;
  }

  std::vector<SPicture*> Short() const {
    return std::vector<SPicture*>(list.pShortRefList, list.pShortRefList + list.uiShortRefCount);
  }

  CVaroReference_TemporalLayer strategy;
  SPicture* coded = nullptr;
};

TEST_F(RefStrategyTest, TemporalLayersReferenceTheLatestAllowedPicture) {
  // Three layers, so layer-1 pictures are references.
  ASSERT_TRUE(Code(I_SLICE, 0, 0));
  SPicture* pI = coded;
  ASSERT_TRUE(Code(P_SLICE, 2, 1, false));  // highest layer: not kept
  EXPECT_EQ(ctx.pRefList0[0], pI);
  ASSERT_TRUE(Code(P_SLICE, 1, 1));
  EXPECT_EQ(ctx.pRefList0[0], pI);
  SPicture* pT1 = coded;
  EXPECT_EQ(Short(), (std::vector<SPicture*>{pT1, pI}));
  ASSERT_TRUE(Code(P_SLICE, 2, 2, false));
  EXPECT_EQ(ctx.pRefList0[0], pT1);  // latest of layers 0 and 1
  EXPECT_EQ(ctx.iNumRef0, 1);
  ASSERT_TRUE(Code(P_SLICE, 0, 2));
  EXPECT_EQ(ctx.pRefList0[0], pI);  // the last layer-0 picture
  EXPECT_EQ(Short(), (std::vector<SPicture*>{coded}));
  EXPECT_FALSE(pT1->bUsedAsRef);
  EXPECT_FALSE(pI->bUsedAsRef);
  EXPECT_EQ(coded->iFrameNum, 2);
  EXPECT_EQ(coded->uiTemporalId, 0);
}

TEST_F(RefStrategyTest, PPictureWithoutUsableReferenceFails) {
  ASSERT_TRUE(Code(I_SLICE, 0, 0));
  coded->uiTemporalId = 1;  // only a picture of a higher layer is left
  EXPECT_FALSE(Code(P_SLICE, 0, 1, false));
  EXPECT_EQ(ctx.iNumRef0, 0);
  // An I picture always succeeds and empties the lists.
  EXPECT_TRUE(Code(I_SLICE, 0, 0, false));
  EXPECT_EQ(list.uiShortRefCount, 0);
  EXPECT_EQ(list.pNextBuffer, list.pRef[0]);
}

// With block copy the picture being reconstructed is a reference of its
// own: before coding it carries the current temporal id, frame number and
// POC, and every sample of its buffer, margins included, is 128. Without
// block copy its samples are left alone.
TEST_F(RefStrategyTest, BlockCopyPreparesThePictureBeingReconstructed) {
  struct SCase {
    bool bBlockCopy;
    int iSliceType;
  };
  for (const SCase& c : {SCase{true, I_SLICE}, SCase{true, P_SLICE}, SCase{false, P_SLICE}}) {
    param.bEnableIBC = c.bBlockCopy;
    ASSERT_TRUE(Code(I_SLICE, 0, 0));
    SPicture* pNext = list.pNextBuffer;
    FillPictureBuffer(pNext, 7);
    pNext->iFrameNum = pNext->iFramePoc = -5;
    ASSERT_TRUE(Code(c.iSliceType, 1, 1, false));
    ASSERT_EQ(ctx.pDecPic, pNext);
    const uint8_t kuiWant = c.bBlockCopy ? 128 : 7;
    const uint8_t* kpEnd = pNext->pData[2] + 16 * static_cast<int64_t>(pNext->iLineSize[2]);
    const uint8_t* kpBegin = pNext->pBuffer;
    EXPECT_EQ(std::count(kpBegin, kpEnd, kuiWant), kpEnd - kpBegin) << c.bBlockCopy;
    if (c.bBlockCopy) {
      EXPECT_EQ(pNext->iFrameNum, 1);
      EXPECT_EQ(pNext->iFramePoc, 2);
      EXPECT_EQ(pNext->uiTemporalId, 1);
    } else {
      EXPECT_EQ(pNext->iFrameNum, -5);
    }
  }
}

TEST_F(RefStrategyTest, FullPoolRecyclesTheOldestShortTermPicture) {
  for (int i = 0; i < 3; ++i) {
    list.pRef[i]->bUsedAsRef = true;
    list.pShortRefList[i] = list.pRef[2 - i];
  }
  list.uiShortRefCount = 3;
  strategy.FinishUpdateRefList();
  EXPECT_EQ(list.pNextBuffer, list.pRef[0]);  // the oldest entry
  EXPECT_EQ(ctx.pDecPic, list.pRef[0]);
  EXPECT_FALSE(list.pRef[0]->bUsedAsRef);
  EXPECT_EQ(list.uiShortRefCount, 3);
}

TEST_F(RefStrategyTest, EveryPoolPictureLongTermIsAnError) {
  for (int i = 0; i < 3; ++i) {
    list.pRef[i]->bUsedAsRef = true;
    list.pRef[i]->bIsLongRef = true;
    list.pLongRefList[i] = list.pRef[i];
  }
  list.uiLongRefCount = 3;
  ctx.eSliceType = P_SLICE;
  ctx.uiTemporalId = 1;
  ctx.pDecPic = nullptr;
  EXPECT_FALSE(strategy.UpdateRefList());
  // The forced IDR still has a picture to reconstruct into.
  EXPECT_EQ(list.pNextBuffer, list.pRef[0]);
  EXPECT_EQ(ctx.pDecPic, list.pRef[0]);
}

TEST_F(RefStrategyTest, ShortTermListKeepsItsPlaces) {
  SPicture pics[7]{};
  for (SPicture& p : pics) p.bUsedAsRef = true;
  for (SPicture& p : pics) VaroInsertShortRef(&list, &p);
  EXPECT_EQ(list.uiShortRefCount, 5);
  EXPECT_EQ(list.pShortRefList[0], &pics[6]);
  EXPECT_EQ(list.pShortRefList[4], &pics[2]);
  EXPECT_FALSE(pics[0].bUsedAsRef);
  EXPECT_FALSE(pics[1].bUsedAsRef);
  EXPECT_TRUE(pics[2].bUsedAsRef);
}

TEST_F(RefStrategyTest, ReferenceSyntaxAcrossTheFrameNumberWrap) {
  EXPECT_EQ(VaroAbsDiffPicNumMinus1(1, 14, 4), 2);
  EXPECT_EQ(VaroAbsDiffPicNumMinus1(5, 4, 4), 0);
  SPicture ref{};
  ref.iFrameNum = 14;
  ctx.pRefList0[0] = &ref;
  ctx.iNumRef0 = 1;
  param.sDependencyLayers[0].iFrameNum = 1;
  VaroUpdateRefSyntax(&ctx, 2, VIDEO_FRAME_TYPE_P);
  const SSliceHeader& h = slice.sSliceHeader;
  EXPECT_EQ(h.uiNumRefIdxL0Active, 1);
  EXPECT_EQ(h.sRefReordering[0].uiReorderingOfPicNumsIdc, 0);
  EXPECT_EQ(h.sRefReordering[0].uiAbsDiffPicNumMinus1, 2u);
  EXPECT_EQ(h.sRefReordering[1].uiReorderingOfPicNumsIdc, 3);
  EXPECT_EQ(h.sRefMarking.bAdaptiveRefPicMarkingModeFlag, 0);
  ctx.iNumRef0 = 0;
  VaroUpdateRefSyntax(&ctx, 0, VIDEO_FRAME_TYPE_IDR);
  EXPECT_EQ(h.sRefReordering[0].uiReorderingOfPicNumsIdc, 3);
  EXPECT_EQ(h.sRefMarking.bLongTermRefFlag, 0);
}

}  // namespace
}  // namespace VaroEnc
