// Long-term references: the frame-number comparison, marking, receiver
// feedback, removal of untrusted pictures and recovery requests, on a
// context built by hand.
#include "codec/h264/ltr.h"

#include <gtest/gtest.h>

#include <memory>

#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/ref_list.h"

namespace VaroEnc {
namespace {

struct LtrContext {
  explicit LtrContext(uint32_t uiGopSize = 1) {
    param.FillDefault();
    param.iSpatialLayerNum = 1;
    param.bEnableLongTermReference = true;
    param.iLTRRefNum = 2;
    param.uiGopSize = uiGopSize;
    param.iLtrMarkPeriod = 30;
    // Feedback and requests in these tests carry IDR id 3 to count as current; id 2 stands for
    // another IDR period.
    param.sDependencyLayers[0].uiIdrPicId = 3;
    sps.uiLog2MaxFrameNum = 8;  // 256 frame numbers
    ctx = std::make_unique<sVaroEncCtx>();
    ctx->sLogCtx = *log.Ctx();
    // The context holds raw pointers to the members of this struct, so they are good only while
    // the instance lives and stays in place. Tests set up state through the members and read the
    // results back from them.
    ctx->pSvcParam = &param;
    ctx->pLtr = &ltr;
    ctx->pSps = &sps;
    pList = &list;
    ctx->ppRefPicListExt = &pList;
    ResetLtrState(&ltr);
    // The reset keeps the feedback delay, so it gets its starting value here. Tests that expect no
    // change look for this 15.
    ltr.iLtrMarkFbDelay = 15;
  }
  void SetFrameNum(int32_t n) { param.sDependencyLayers[0].iFrameNum = n; }
  // A long-term picture at the head of the list.
  SPicture* AddLongTerm(int32_t frameNum, int32_t markFrameNum, bool confirmed, int32_t idx = 0) {
    // Slots are handed out in order and not reused, so one context can hold at most eight
    // pictures, long-term and short-term together.
    SPicture* p = &pics[used++];
    *p = SPicture{};
    p->iFrameNum = frameNum;
    p->iMarkFrameNum = markFrameNum;
    p->iLongTermPicNum = idx;
    p->bIsLongRef = true;
    p->bUsedAsRef = true;
    p->uiRecieveConfirmed = confirmed ? 1 : 0;
    // Stored at the current count, so list order is the order in which a test adds its pictures.
    list.pLongRefList[list.uiLongRefCount++] = p;
    return p;
  }
  SPicture* AddShortTerm(int32_t frameNum) {
    SPicture* p = &pics[used++];
    *p = SPicture{};
    p->iFrameNum = frameNum;
    p->bUsedAsRef = true;
    list.pShortRefList[list.uiShortRefCount++] = p;
    return p;
  }
  // The request for an IDR picture is a flag of layer 0, the only spatial layer configured here.
  bool IdrForced() const { return param.sDependencyLayers[0].bEncCurFrmAsIdrFlag; }

  LogCapture log;
  SVaroSvcCodingParam param;
  SVaroSeqParamSet sps{};
  SLTRState ltr{};
  SRefList list{};
  SRefList* pList = nullptr;
  SPicture pics[8];
  int used = 0;
  std::unique_ptr<sVaroEncCtx> ctx;
};

// The numbers lie on a circle of 16, so 16 and 0 are the same point. The shorter way round decides
// the order: from 15 forward to 1 is 2 steps, against 14 back, so 1 is the bigger. An operand of
// 16 is still accepted, while 17 is out of range.
TEST(LtrTest, WrappedFrameNumberComparison) {
  EXPECT_EQ(CompareFrameNumWrapped(5, 5, 16), FRAME_NUM_EQUAL);
  EXPECT_EQ(CompareFrameNumWrapped(16, 0, 16), FRAME_NUM_EQUAL);
  EXPECT_EQ(CompareFrameNumWrapped(6, 5, 16), FRAME_NUM_BIGGER);
  EXPECT_EQ(CompareFrameNumWrapped(5, 6, 16), FRAME_NUM_SMALLER);
  EXPECT_EQ(CompareFrameNumWrapped(1, 15, 16), FRAME_NUM_BIGGER);  // across the wrap
  EXPECT_EQ(CompareFrameNumWrapped(15, 1, 16), FRAME_NUM_SMALLER);
  EXPECT_EQ(CompareFrameNumWrapped(17, 1, 16), FRAME_NUM_INVALID);
}

TEST(LtrTest, GopOffset) {
  EXPECT_EQ(LtrGopOffset(1), 1);
  EXPECT_EQ(LtrGopOffset(2), 1);
  EXPECT_EQ(LtrGopOffset(4), 2);
  EXPECT_EQ(LtrGopOffset(8), 4);
}

// The list holds only the picture marked at 3, while the feedback names 5. The success still
// counts, from 1 to 2, and the state goes back to no feedback once it has been applied.
TEST(LtrTest, SuccessFeedbackForAPictureNoLongerListed) {
  LtrContext c;
  c.AddLongTerm(3, 3, true);
  c.ltr.iLTRMarkSuccessNum = 1;
  c.SetFrameNum(12);
  const SLTRMarkingFeedback kFb{LTR_MARKING_SUCCESS, 3, 5, 0};
  FilterLTRMarkingFeedback(c.ctx.get(), &kFb);
  EXPECT_EQ(c.ltr.uiLtrMarkState, static_cast<uint32_t>(LTR_MARKING_SUCCESS));
  EXPECT_EQ(c.ltr.iLtrMarkFbFrameNum, 5);
  // Moving on two pictures shows that the delay is taken again when the feedback is applied: 14 -
  // 5 = 9, not the 12 - 5 = 7 of its arrival.
  c.SetFrameNum(14);
  ApplyLtrMarkFeedback(c.ctx.get());
  EXPECT_EQ(c.ltr.iLtrMarkFbDelay, 9);  // the frame distance
  EXPECT_EQ(c.ltr.iLTRMarkSuccessNum, 2);
  EXPECT_EQ(c.ltr.uiLtrMarkState, static_cast<uint32_t>(NO_LTR_MARKING_FEEDBACK));
  EXPECT_EQ(c.log.Count("is deleted too early"), 1);
}

// Both long-term indices are in use, the older picture confirmed and the newer one waiting.
// Confirming the newer makes the older unnecessary, so it leaves the list and gives up its use as
// a reference.
TEST(LtrTest, SuccessFeedbackConfirmsTheMarkedPicture) {
  LtrContext c;
  SPicture* pOld = c.AddLongTerm(0, 0, true, 0);
  SPicture* pNew = c.AddLongTerm(8, 8, false, 1);
  c.ltr.iCurLtrIdx = 1;
  c.ltr.iLTRMarkSuccessNum = 1;
  c.SetFrameNum(11);
  const SLTRMarkingFeedback kFb{LTR_MARKING_SUCCESS, 3, 8, 0};
  FilterLTRMarkingFeedback(c.ctx.get(), &kFb);
  // Filtering alone already sets the delay: 11 - 8 = 3.
  EXPECT_EQ(c.ltr.iLtrMarkFbDelay, 3);
  ApplyLtrMarkFeedback(c.ctx.get());
  EXPECT_EQ(pNew->uiRecieveConfirmed, 1);
  ASSERT_EQ(c.list.uiLongRefCount, 1);  // the older index went
  EXPECT_EQ(c.list.pLongRefList[0], pNew);
  EXPECT_FALSE(pOld->bUsedAsRef);
  // The current index moves from 1 to 0, the one the removed picture has just freed.
  EXPECT_EQ(c.ltr.iCurLtrIdx, 0);
  EXPECT_EQ(c.ltr.iLTRMarkSuccessNum, 2);
  EXPECT_EQ(c.ltr.iLastRecoverFrameNum, 8);
  EXPECT_TRUE(c.ltr.bLTRMarkEnable);
}

// The feedback names IDR id 2 while the layer is at 3. Frame numbers restart with an IDR picture,
// so frame 5 of another period could be mistaken for a current one. The -1 and the 15 are the
// values the fixture started with.
TEST(LtrTest, FeedbackOfAnEarlierIdrPeriodChangesNothing) {
  LtrContext c;
  c.SetFrameNum(12);
  const SLTRMarkingFeedback kFb{LTR_MARKING_SUCCESS, 2, 5, 0};
  FilterLTRMarkingFeedback(c.ctx.get(), &kFb);
  EXPECT_EQ(c.ltr.uiLtrMarkState, static_cast<uint32_t>(NO_LTR_MARKING_FEEDBACK));
  EXPECT_EQ(c.ltr.iLtrMarkFbFrameNum, -1);
  EXPECT_EQ(c.ltr.iLtrMarkFbDelay, 15);
  // Nor does one for a layer the stream lacks.
  const SLTRMarkingFeedback kOther{LTR_MARKING_SUCCESS, 3, 5, 1};
  FilterLTRMarkingFeedback(c.ctx.get(), &kOther);
  EXPECT_EQ(c.ltr.iLtrMarkFbFrameNum, -1);
}

// Removing the failed picture leaves nothing to recover from, so the next picture has to be an
// IDR. Marking is enabled again as well.
TEST(LtrTest, FailureForTheOnlyPictureWithoutConfirmationForcesAnIdr) {
  LtrContext c;
  c.AddLongTerm(4, 4, false);
  c.SetFrameNum(6);
  const SLTRMarkingFeedback kFb{LTR_MARKING_FAILED, 3, 4, 0};
  FilterLTRMarkingFeedback(c.ctx.get(), &kFb);
  ApplyLtrMarkFeedback(c.ctx.get());
  EXPECT_EQ(c.list.uiLongRefCount, 0);
  EXPECT_TRUE(c.IdrForced());
  EXPECT_TRUE(c.ltr.bLTRMarkEnable);
  EXPECT_EQ(c.ltr.uiLtrMarkState, static_cast<uint32_t>(NO_LTR_MARKING_FEEDBACK));
}

// With a delay of 3, the unconfirmed picture survives up to frame 16, a distance of 6 or twice the
// delay, and goes at 17, a distance of 7. The confirmed picture is older still, yet age does not
// count against it.
TEST(LtrTest, UnconfirmedPictureIsRemovedWhenOverdue) {
  LtrContext c;
  c.AddLongTerm(10, 10, false);
  c.AddLongTerm(0, 0, true);  // the confirmed one stays
  c.ltr.iLtrMarkFbDelay = 3;
  for (int32_t n = 11; n <= 16; ++n) {
    c.SetFrameNum(n);
    RemoveUntrustedLtr(c.ctx.get());
    ASSERT_EQ(c.list.uiLongRefCount, 2) << n;
  }
  c.SetFrameNum(17);
  RemoveUntrustedLtr(c.ctx.get());
  ASSERT_EQ(c.list.uiLongRefCount, 1);
  EXPECT_EQ(c.list.pLongRefList[0]->iFrameNum, 0);
  // The confirmed picture is still there for recovery, so no IDR is needed.
  EXPECT_FALSE(c.IdrForced());
  EXPECT_EQ(c.log.Count("too long not confirmed"), 1);
}

// Frame 9 lies after the last correctly decoded frame, 7, and before the decoder's current one,
// 12, so it cannot be relied on. Its age is not the cause: 13 - 9 = 4 is far below the delay of
// 15.
TEST(LtrTest, PicturesAfterTheLastCorrectOneAreRemoved) {
  LtrContext c;
  c.AddLongTerm(9, 9, false);
  c.ltr.iLastCorFrameNumDec = 7;
  c.ltr.iCurFrameNumInDec = 12;
  c.SetFrameNum(13);
  RemoveUntrustedLtr(c.ctx.get());
  EXPECT_EQ(c.list.uiLongRefCount, 0);
  EXPECT_TRUE(c.IdrForced());  // nothing left to recover from
}

// In these requests the second field is the IDR id, the fourth and fifth are the frame-number
// pair, the sixth is the layer and the last one allows an IDR. The result is false only for the
// layer that does not exist.
TEST(LtrTest, RecoveryRequests) {
  {
    // (1, 0) with an empty list and IDR not allowed: neither.
    LtrContext c;
    const SLTRRecoverRequest kReq{1, 3, 0, 1, 0, 0, false};
    EXPECT_TRUE(FilterLTRRecoveryRequest(c.ctx.get(), &kReq));
    EXPECT_FALSE(c.IdrForced());
    EXPECT_FALSE(c.ltr.bReceivedT0LostFlag);
  }
  {
    LtrContext c;
    c.AddLongTerm(0, 0, true);
    const SLTRRecoverRequest kReq{1, 3, 0, 1, 0, 0, false};
    EXPECT_TRUE(FilterLTRRecoveryRequest(c.ctx.get(), &kReq));
    // With a confirmed long-term picture listed, the loss is noted for the coming picture and no
    // IDR is forced.
    EXPECT_TRUE(c.ltr.bReceivedT0LostFlag);
    EXPECT_FALSE(c.IdrForced());
  }
  {
    // Any other pair is refused and changes nothing.
    LtrContext c;
    c.AddLongTerm(0, 0, true);
    const SLTRRecoverRequest kReq{1, 3, 0, 5, 9, 0, true};
    EXPECT_TRUE(FilterLTRRecoveryRequest(c.ctx.get(), &kReq));
    EXPECT_FALSE(c.ltr.bReceivedT0LostFlag);
    // The request allows an IDR, but a refused pair does not force one.
    EXPECT_FALSE(c.IdrForced());
    EXPECT_EQ(c.log.Count("Receive invalid LTR recovery pRequest, pRequest->iLastCorrectFrameNum=5"), 1);
  }
  {
    LtrContext c;
    // The id belongs to another IDR period, 2 against 3, and the request allows an IDR, so one is
    // forced.
    const SLTRRecoverRequest kOtherIdr{1, 2, 0, 1, 0, 0, true};
    EXPECT_TRUE(FilterLTRRecoveryRequest(c.ctx.get(), &kOtherIdr));
    EXPECT_TRUE(c.IdrForced());
    const SLTRRecoverRequest kBadLayer{1, 3, 0, 1, 0, 4, true};
    EXPECT_FALSE(FilterLTRRecoveryRequest(c.ctx.get(), &kBadLayer));
  }
  {
    // A request that does not allow an IDR leaves a pending one in place.
    LtrContext c;
    c.param.sDependencyLayers[0].bEncCurFrmAsIdrFlag = true;
    const SLTRRecoverRequest kReq{1, 2, 0, 1, 0, 0, false};
    EXPECT_TRUE(FilterLTRRecoveryRequest(c.ctx.get(), &kReq));
    EXPECT_TRUE(c.IdrForced());
    // With long-term references switched off, the same request must also leave the pending IDR
    // alone.
    c.param.bEnableLongTermReference = false;
    EXPECT_TRUE(FilterLTRRecoveryRequest(c.ctx.get(), &kReq));
    EXPECT_TRUE(c.IdrForced());
  }
}

// A GOP of 4 gives an offset of 2, so a delayed marking at frame 20 looks for frame 18 in the
// short-term list. Neighbouring frames are not taken in its place.
TEST(LtrTest, DelayedMarkingWithoutAMatchMarksNothing) {
  LtrContext c(4);
  c.ltr.iLTRMarkMode = LTR_DELAY_MARK;
  c.ltr.bLTRMarkingFlag = true;
  c.ctx->eSliceType = P_SLICE;
  c.SetFrameNum(20);
  SPicture* a = c.AddShortTerm(20);
  SPicture* b = c.AddShortTerm(19);
  ProcessLtrMarking(c.ctx.get());  // 20 - 2 = 18 is not listed
  EXPECT_FALSE(a->bIsLongRef);
  EXPECT_FALSE(b->bIsLongRef);
  EXPECT_EQ(c.list.uiLongRefCount, 0);
  EXPECT_EQ(c.list.uiShortRefCount, 2);
  // With the match the picture moves to the long-term list at once.
  SPicture* m = c.AddShortTerm(18);
  ProcessLtrMarking(c.ctx.get());
  EXPECT_TRUE(m->bIsLongRef);
  // The mark number is the frame at which the marking happened, 20, not the picture's own frame
  // number, 18.
  EXPECT_EQ(m->iMarkFrameNum, 20);
  ASSERT_EQ(c.list.uiLongRefCount, 1);
  EXPECT_EQ(c.list.pLongRefList[0], m);
  EXPECT_EQ(c.list.uiShortRefCount, 2);
}

}  // namespace
}  // namespace VaroEnc
