// Screen reference selection: the bounds and QP preference of the choice,
// the long-term candidates of the lossless link, the source-window updates,
// and the choice against real and failing comparisons.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/picture.h"
#include "codec/h264/preprocess/encoder_preprocess.h"
#include "codec/h264/preprocess/vp_framework.h"

namespace VaroEnc {
namespace {

TEST(ScreenRefSelectionTest, StopCountIsOnePercentOfTheBlocks) {
  EXPECT_EQ(ScreenSelectionStopCount(1920, 1080), 324);  // 240 x 135 blocks
  // 96 x 64 gives 12 x 8 = 96 blocks, and one percent of that, 0.96, truncates to 0.
  EXPECT_EQ(ScreenSelectionStopCount(96, 64), 0);
}

// A fresh selection takes its first candidate and sets its bounds to 80 and 110 percent of that
// cost, so 1000 gives 800 and 1100.
TEST(ScreenRefSelectionTest, BoundsAndQpPreference) {
  SScreenRefSelection s;
  EXPECT_TRUE(s.Consider(1000, 30, false));
  EXPECT_EQ(s.iLowerBound, 800);
  EXPECT_EQ(s.iUpperBound, 1100);
  // The rows share a start of cost 1000 at QP 30. A cost under the lower bound wins even at a
  // worse QP, as 799 at QP 51 shows. From there up to the upper bound a lower QP or the preferred
  // flag is needed. The upper bound is exclusive: 1100 at QP 10 is refused even when preferred. A
  // winner moves the bounds with truncation, so 1099 gives 879 (from 879.2) and 1208 (from
  // 1208.9).
  const struct {
    const char* name;
    int64_t cost;
    int32_t qp;
    bool preferred;
    bool taken;
    int64_t lower, upper;
  } kCases[] = {
      {"within bounds, lower QP", 1050, 29, false, true, 840, 1155},
      {"within bounds, equal QP", 1050, 30, false, false, 800, 1100},
      {"preferred below the upper bound", 1099, 45, true, true, 879, 1208},
      {"preferred at the upper bound", 1100, 10, true, false, 800, 1100},
      {"below the lower bound", 799, 51, false, true, 639, 878},
      {"above the upper bound, lower QP", 1101, 10, false, false, 800, 1100},
  };
  for (const auto& c : kCases) {
    // A new selection for each row, because a taken candidate moves the bounds that the next row
    // would be judged by.
    SScreenRefSelection t;
    t.Consider(1000, 30, false);
    EXPECT_EQ(t.Consider(c.cost, c.qp, c.preferred), c.taken) << c.name;
    EXPECT_EQ(t.iLowerBound, c.lower) << c.name;
    EXPECT_EQ(t.iUpperBound, c.upper) << c.name;
  }
}

// Seventeen source slots without an encoder, slot i pointing at pics[i], so an iSrcIdx from the
// search can be checked against the slot number given to Ltr(). The slots point into the object
// itself; a copied Window would still refer to the pictures of the original.
struct Window {
  Window() {
    for (auto& p : pics) {
      p = SPicture{};
      // Index 0 is a valid long-term index, so an unmarked picture carries -1 to keep it from
      // matching a preferred index of 0.
      p.iLongTermPicNum = -1;
    }
    for (int i = 0; i < 17; ++i) slots[i] = &pics[i];
  }
  SPicture* Ltr(int j, int iLtIdx, uint8_t uiTid, bool bScene) {
    SPicture& p = pics[j];
    p.bUsedAsRef = p.bIsLongRef = true;
    p.iLongTermPicNum = iLtIdx;
    p.uiTemporalId = uiTid;
    p.bIsSceneLTR = bScene;
    return &p;
  }
  SPicture pics[17];
  SPicture* slots[17];
};

TEST(ScreenRefSelectionTest, LongTermCandidates) {
  SScreenRefCandidate c[16];
  int32_t n = -1, scene = -1;
  {
    Window w;  // two scene pictures, neither the preferred index
    w.Ltr(1, 3, 0, true);
    w.Ltr(2, 4, 1, true);
    // The second argument bounds the slots scanned and the fifth is the preferred long-term index.
    // Slots 3 and 4 are unmarked and are passed over; no picture carries index 7, so the order of
    // the scan alone decides.
    GetAvailableLtrRefs(w.slots, 4, false, 1, 7, c, &n, &scene);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(scene, 2);
    EXPECT_EQ(c[0].iSrcIdx, 2);  // slots from the top down
    EXPECT_EQ(c[1].iSrcIdx, 1);
    EXPECT_EQ(c[2].pRefPicture, nullptr);
  }
  {
    Window w;  // the preferred index goes first; higher layers never enter
    w.Ltr(1, 2, 0, false);
    w.Ltr(2, 5, 0, false);
    w.Ltr(3, 6, 2, false);
    // Index 2 is preferred and sits in slot 1, so it overtakes slot 2, which the downward scan
    // meets first. Slot 3 has temporal level 2, above the current level 1, and is left out of the
    // count.
    GetAvailableLtrRefs(w.slots, 3, false, 1, 2, c, &n, &scene);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(scene, 0);
    EXPECT_EQ(c[0].iSrcIdx, 1);
    EXPECT_EQ(c[1].iSrcIdx, 2);
  }
  {
    Window w;  // the current picture will be long-term: scene pictures only
    w.Ltr(1, 2, 0, false);
    w.Ltr(2, 5, 0, true);
    // Preference does not help slot 1: it carries the preferred index 2 but is no scene picture,
    // so slot 2 is the single candidate.
    GetAvailableLtrRefs(w.slots, 2, true, 0, 2, c, &n, &scene);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c[0].pRefPicture, &w.pics[2]);
  }
  // With nothing to scan, the slot array may be null; the count is still written, replacing the 1
  // left by the case before.
  GetAvailableLtrRefs(nullptr, 0, false, 0, 0, c, &n, &scene);
  EXPECT_EQ(n, 0);
}

// ---- with an encoder ----

// Forwards to the real frame work; the screen comparison can be made to fail.
class FailingVp : public VaroVP::IVaroVP {
 public:
  FailingVp() : fw(1, result) {}
  VaroVP::EVpResult Init(int32_t t, void* p) override { return fw.Init(t, p); }
  VaroVP::EVpResult Uninit(int32_t t) override { return fw.Uninit(t); }
  VaroVP::EVpResult Flush(int32_t t) override { return fw.Flush(t); }
  VaroVP::EVpResult SpecialFeature(int32_t t, void* a, void* b) override { return fw.SpecialFeature(t, a, b); }
  VaroVP::EVpResult Get(int32_t t, void* p) override { return fw.Get(t, p); }
  VaroVP::EVpResult Set(int32_t t, void* p) override { return fw.Set(t, p); }
  VaroVP::EVpResult Process(int32_t t, VaroVP::SPixelMap* a, VaroVP::SPixelMap* b) override {
    if (t == VaroVP::VP_METHOD_SCENE_CHANGE_SCREEN) {
      // Counted before the failure is decided, so a refused comparison counts too. Other methods
      // reach the real framework even while failScreen is set.
      ++screenCalls;
      if (failScreen) return VaroVP::VP_RESULT_INVALID_PARAM;
    }
    return fw.Process(t, a, b);
  }
  // Must stay declared ahead of fw: members are initialised in declaration order, and the
  // constructor of fw is given result.
  VaroVP::EVpResult result = VaroVP::VP_RESULT_SUCCESS;
  VaroVP::CVpFrameWork fw;
  bool failScreen = false;
  int screenCalls = 0;
};

// CreateVp() has no parameter for a test object, so the one to hand out travels through this
// global. It allows one live ScreenEncoder at a time.
FailingVp* g_pVp = nullptr;
// The pointer is converted to the interface type before it becomes a void*, because the receiver
// has to cast it back to that same type.
VaroVP::EVpResult CreateVp(void** pp, int32_t) {
  *pp = static_cast<VaroVP::IVaroVP*>(g_pVp);
  return VaroVP::VP_RESULT_SUCCESS;
}
// Nothing to free here: the object handed out is a member of ScreenEncoder and is destroyed with
// it.
VaroVP::EVpResult DestroyVp(void*, int32_t) { return VaroVP::VP_RESULT_SUCCESS; }

// Tests check result before anything else, because a failed setup may leave ctx null and the
// helpers dereference it.
struct ScreenEncoder {
  explicit ScreenEncoder(int32_t iRefs = 2) {
    SEncParamExt ext;
    FillDefaultParams(&ext);
    ext.iUsageType = SCREEN_CONTENT_REAL_TIME;
    ext.iPicWidth = 96;
    ext.iPicHeight = 64;
    ext.iTargetBitrate = 500000;
    ext.iRCMode = RC_OFF_MODE;
    ext.fMaxFrameRate = 10.0f;
    ext.iNumRefFrame = iRefs;
    ext.sSpatialLayers[0].iVideoWidth = 96;
    ext.sSpatialLayers[0].iVideoHeight = 64;
    ext.sSpatialLayers[0].fFrameRate = 10.0f;
    ext.sSpatialLayers[0].iDLayerQp = 30;
    p.FillDefault();
    ParamTranscode(&p, &ext);
    g_pVp = &vp;
    result = VaroInitEncoderExt(&ctx, &p, log.Ctx(), nullptr);
    if (ctx != nullptr) ctx->pVpp->SetVpFactoryForTesting(CreateVp, DestroyVp);
    extraMa = std::make_unique<VaroCommon::CMemoryAlign>(16);
    y.assign(96 * 64, 0);
    // The pattern repeats every 253 samples, which does not divide evenly into rows of 96, so
    // neighbouring rows differ: row 0 starts at 0 and row 1 at 96 * 37 % 253 = 10.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>((i * 37) % 253);
    uv.assign(48 * 32, 128);
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = 96;
    pic.iPicHeight = 64;
    pic.iStride[0] = 96;
    pic.iStride[1] = pic.iStride[2] = 48;
    // pic borrows the storage of the vectors, so y and uv must not be resized after this. Both
    // chroma planes share one flat buffer.
    pic.pData[0] = y.data();
    pic.pData[1] = pic.pData[2] = uv.data();
  }
  ~ScreenEncoder() {
    // The encoder's own pictures back into its slots, the test's freed.
    if (!extra.empty()) {
      // A test may have rotated the window, so a picture's slot no longer tells who allocated it;
      // ownership is settled by comparing pointers with extra. The encoder's pictures are packed
      // back from slot 0 and the rest stay null, so its teardown does not meet pictures that came
      // from extraMa.
      std::vector<SPicture*> own;
      for (int32_t j = 0; j < kMaxSourcePictures; ++j) {
        SPicture* pPic = ctx->pVpp->SourcePicture(0, j);
        bool bExtra = false;
        for (auto& entry : extra) bExtra |= entry.second == pPic;
        if (pPic != nullptr && !bExtra) own.push_back(pPic);
        ctx->pVpp->SetSourcePictureForTesting(0, j, nullptr);
      }
      for (size_t j = 0; j < own.size(); ++j) ctx->pVpp->SetSourcePictureForTesting(0, static_cast<int32_t>(j), own[j]);
      for (auto& entry : extra) FreePicture(extraMa.get(), &entry.second);
    }
    VaroUninitEncoderExt(&ctx);
    g_pVp = nullptr;
  }
  int32_t Encode() {
    SFrameBSInfo info{};
    return VaroEncoderEncodeExt(ctx, &info, &pic);
  }
  CVaroPreProcess* Vpp() { return ctx->pVpp; }
  // Window slots past the allocated ones, filled for the test.
  void FillSlots(int32_t iUpTo) {
    // Starts at the first slot the encoder did not allocate, so none of its pictures is
    // overwritten and lost. iUpTo is inclusive, and nothing happens when the encoder already
    // covers it.
    for (int32_t j = Vpp()->AllocPicNum(0); j <= iUpTo; ++j) {
      SPicture* pPic = AllocPicture(extraMa.get(), 96, 64, false, 0, false);
      extra[j] = pPic;
      Vpp()->SetSourcePictureForTesting(0, j, pPic);
    }
  }
  SVAAFrameInfoExt* Ext() { return static_cast<SVAAFrameInfoExt*>(ctx->pVaa); }
  // Slot j holds a copy of the current picture (the input's luma), usable
  // as a reference.
  SPicture* MakeReference(int32_t j, int32_t iFrameNum) {
    SPicture* pCur = Vpp()->GetCurrentSourcePic(0);
    // After an encode, slot 0 may hold a different picture from the one just coded, so the input
    // luma is written again. It goes row by row because the picture's line size can exceed the 96
    // bytes of an input row.
    for (int32_t r = 0; r < 64; ++r) std::memcpy(pCur->pData[0] + r * pCur->iLineSize[0], &y[r * 96], 96);
    SPicture* pRef = Vpp()->SourcePicture(0, j);
    EXPECT_NE(pRef, nullptr);
    // Copies the bytes from the start of the buffer up to the first chroma plane, so the padding
    // in front of and around the luma matches as well. Both pictures need the same layout for
    // this.
    std::memcpy(pRef->pBuffer, pCur->pBuffer, static_cast<size_t>(pCur->pData[1] - pCur->pBuffer));
    pRef->bUsedAsRef = true;
    pRef->uiTemporalId = 0;
    pRef->iFrameNum = iFrameNum;
    return pRef;
  }

  FailingVp vp;
  std::unique_ptr<VaroCommon::CMemoryAlign> extraMa;
  // Keyed by the slot at allocation time; the key goes stale once the window rotates, while the
  // pointer stays valid for freeing.
  std::map<int32_t, SPicture*> extra;
  SVaroSvcCodingParam p;
  LogCapture log;
  sVaroEncCtx* ctx = nullptr;
  int32_t result = -1;
  std::vector<uint8_t> y, uv;
  SSourcePicture pic{};
};

TEST(ScreenRefSelectionTest, IdenticalReferenceIsStaticEverywhere) {
  ScreenEncoder e;
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.Encode(), 0);
  ASSERT_GE(e.Vpp()->AllocPicNum(0), 2);
  e.Vpp()->SetAvailRefNumForTesting(1);
  SPicture* pRef = e.MakeReference(1, 7);
  EXPECT_EQ(e.Vpp()->SceneChangeDetect(e.Vpp()->GetCurrentSourcePic(0), nullptr), SIMILAR_SCENE);
  SVAAFrameInfoExt* x = e.Ext();
  EXPECT_EQ(x->sBestRef[0].pRefPicture, pRef);
  EXPECT_EQ(x->sBestRef[0].iSrcIdx, 1);
  EXPECT_EQ(x->iBestRefFrameNum, 7);
  EXPECT_EQ(x->iAvailableRefCount, 1);
  // The current map is a pointer to the map of the winning candidate, not a copy of it.
  ASSERT_EQ(x->pVaaCurBlockStaticIdc, x->pVaaBlockStaticIdc[0]);
  for (int i = 0; i < 12 * 8; ++i) ASSERT_EQ(x->pVaaCurBlockStaticIdc[i], 1) << i;
  EXPECT_TRUE(x->sScrollDetectInfo.bScrollFound);  // identical rows: a zero scroll
  // The total includes the Encode() above, so coding the first picture made no screen comparison.
  EXPECT_EQ(e.vp.screenCalls, 1);
  SPicture* pInfo = nullptr;
  // The -1 does not mean that no picture was found: the chosen reference is still delivered
  // through pInfo.
  EXPECT_EQ(e.Vpp()->GetRefFrameInfo(0, false, &pInfo), -1);
  EXPECT_EQ(pInfo, pRef);
}

TEST(ScreenRefSelectionTest, EveryComparisonFailingKeepsTheFirstCandidateChanged) {
  ScreenEncoder e(3);
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.Encode(), 0);
  e.FillSlots(2);
  e.Vpp()->SetAvailRefNumForTesting(2);
  // Slot 2 is compared ahead of slot 1, so it is the first candidate and its frame number 4 is the
  // one expected below.
  SPicture* pFirst = e.MakeReference(2, 4);
  e.MakeReference(1, 5);
  SVAAFrameInfoExt* x = e.Ext();
  // Preset to static, so the zeros checked later prove that the failure path clears the map.
  std::memset(x->pVaaBlockStaticIdc[0], 1, 12 * 8);
  e.vp.failScreen = true;
  const int kBefore = e.log.Count("no reference could be compared");
  EXPECT_EQ(e.Vpp()->SceneChangeDetect(e.Vpp()->GetCurrentSourcePic(0), nullptr), SIMILAR_SCENE);
  EXPECT_EQ(e.vp.screenCalls, 2);
  EXPECT_EQ(x->sBestRef[0].pRefPicture, pFirst);
  EXPECT_EQ(x->iBestRefFrameNum, 4);
  for (int i = 0; i < 12 * 8; ++i) ASSERT_EQ(x->pVaaCurBlockStaticIdc[i], 0) << i;
  EXPECT_FALSE(x->sScrollDetectInfo.bScrollFound);
  // Two comparisons failed but the message appears once, for the selection as a whole.
  EXPECT_EQ(e.log.Count("no reference could be compared") - kBefore, 1);
}

TEST(ScreenRefSelectionTest, NoCandidateIsALargeChange) {
  ScreenEncoder e;
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.Encode(), 0);
  // Slot 0 is the current picture and is left alone. With the reference flag cleared on the
  // others, the search has nothing to compare.
  for (int32_t j = 1; j < e.Vpp()->AllocPicNum(0); ++j) e.Vpp()->SourcePicture(0, j)->bUsedAsRef = false;
  EXPECT_EQ(e.Vpp()->SceneChangeDetect(e.Vpp()->GetCurrentSourcePic(0), nullptr), LARGE_CHANGED_SCENE);
  EXPECT_GE(e.log.Count("SceneChangeDetect() iAvailableRefNum=0 but not I."), 1);
}

TEST(ScreenRefSelectionTest, SourceWindowUpdates) {
  ScreenEncoder e(4);
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.Encode(), 0);
  CVaroPreProcess* v = e.Vpp();
  e.FillSlots(4);
  const int kSlots = 5;
  std::vector<SPicture*> before;
  for (int i = 0; i < kSlots; ++i) {
    before.push_back(v->SourcePicture(0, i));
    before[i]->iFrameNum = 100 + i;
    before[i]->uiTemporalId = 0;
    before[i]->bUsedAsRef = true;
  }
  // A temporal-level-1 P picture rotates slots 0..n.
  SPicture* pCoded = before[0];
  // Picture type 0 is P and 2 is I, the numbering of the H.264 slice types.
  pCoded->iPictureType = 0;
  pCoded->uiTemporalId = 1;
  v->UpdateSrcList(pCoded, 0, 3);
  EXPECT_EQ(v->AvailRefNum(), 3);
  // The last slot of the range, 3, comes round to slot 0, and the coded picture moves from 0 to 1,
  // pushing the old slot 1 to 2.
  EXPECT_EQ(v->SourcePicture(0, 0), before[3]);
  EXPECT_EQ(v->SourcePicture(0, 1), before[0]);
  EXPECT_EQ(v->SourcePicture(0, 2), before[1]);
  EXPECT_EQ(v->SourcePicture(0, 0)->iFrameNum, -1);  // released for the next input
  EXPECT_EQ(v->SourcePicture(0, 1)->iFrameNum, 100);

  // An I picture, or a temporal-level-0 P picture: the coded one alone.
  for (int32_t iType : {2, 0}) {
    // Read again on each pass, because the update before it put another picture in slot 0.
    SPicture* pCur = v->SourcePicture(0, 0);
    pCur->iPictureType = iType;
    pCur->uiTemporalId = 0;
    pCur->bUsedAsRef = true;
    pCur->iFrameNum = 200 + iType;
    // Marked as references again, so that the second pass also has something to clear.
    for (int i = 2; i <= 4; ++i) v->SourcePicture(0, i)->bUsedAsRef = true;
    v->UpdateSrcList(pCur, 0, 3);
    EXPECT_EQ(v->AvailRefNum(), 1);
    EXPECT_EQ(v->SourcePicture(0, 1), pCur);
    for (int i = 2; i <= 4; ++i) {
      EXPECT_FALSE(v->SourcePicture(0, i)->bUsedAsRef) << i;
      EXPECT_EQ(v->SourcePicture(0, i)->uiTemporalId, 0xFF) << i;
    }
  }
  // A picture that is no reference only releases slot 0.
  SPicture* pSlot1 = v->SourcePicture(0, 1);
  v->SourcePicture(0, 0)->bUsedAsRef = false;
  v->UpdateSrcList(v->SourcePicture(0, 0), 0, 3);
  EXPECT_EQ(v->SourcePicture(0, 1), pSlot1);
}

TEST(ScreenRefSelectionTest, LosslessWindowMirrorsTheLongTermList) {
  ScreenEncoder e(4);
  ASSERT_EQ(e.result, 0);
  ASSERT_EQ(e.Encode(), 0);
  CVaroPreProcess* v = e.Vpp();
  e.FillSlots(4);
  std::vector<SPicture*> before;
  for (int i = 0; i <= 4; ++i) {
    before.push_back(v->SourcePicture(0, i));
    before[i]->bUsedAsRef = true;
    before[i]->iFrameNum = 10 + i;
  }
  // Long-term entries 0 and 2 hold pictures; 1 and 3 do not.
  SPicture lt0{}, lt2{};
  lt0.bUsedAsRef = lt0.bIsLongRef = true;
  lt2.bUsedAsRef = lt2.bIsLongRef = true;
  // Entry i of this list answers for source slot i + 1. The twelve entries not written out are
  // null as well.
  SPicture* list[16] = {&lt0, nullptr, &lt2, nullptr};
  v->UpdateSrcListLosslessScreenRefSelectionWithLtr(nullptr, 0, 1, list);
  // The count is the full length of the list, not the number of entries that hold pictures.
  EXPECT_EQ(v->AvailRefNum(), 16);
  EXPECT_EQ(v->SourcePicture(0, 1), before[1]);  // entry 0 kept
  EXPECT_TRUE(before[1]->bUsedAsRef);
  EXPECT_FALSE(before[4]->bUsedAsRef);           // entry 3 empty: released
  // Offset 1 maps to slot 1 + 1 = 2: the coded picture trades places with the old slot 2, whose
  // picture becomes the next input buffer.
  EXPECT_EQ(v->SourcePicture(0, 2), before[0]);  // the coded picture at mark offset 1
  EXPECT_EQ(v->SourcePicture(0, 0), before[2]);  // released for the next input
  EXPECT_FALSE(before[2]->bUsedAsRef);
  EXPECT_TRUE(before[3]->bUsedAsRef);            // entry 2 kept
}

}  // namespace
}  // namespace VaroEnc
