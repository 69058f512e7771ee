// The dispatch table set-up, the frame-type decision, the per-picture counters
// and the reconstruction dump.
#include "codec/h264/function_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/paraset_strategy.h"
#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using testing_syntax::RunCommand;

// Slots the portable table leaves empty for camera content, for good: the
// encoder calls no psychovisual, DC or chroma 4:2:2 DC trellis kernel, the
// best-of-three intra kernels are vector-only, and camera content uses no line
// search or feature kernels.
const std::set<std::string> kEmptyForGood = {
    "pfTrellisCabac4x4Psy", "pfTrellisCabac8x8Psy", "pfTrellisCabacDc", "pfTrellisCabacChroma422Dc",
    "pfIntraBestOfThreeSatd4x4", "pfIntraBestOfThreeSatd16x16", "pfIntraBestOfThreeSad16x16",
    "pfIntraChromaBestOfThreeSatd8x8", "pfIntraChromaBestOfThreeSad8x8", "pfLineSearch[0]", "pfLineSearch[1]",
    "pfLineSadOf8Positions[0]", "pfLineSadOf8Positions[1]", "pfSumOfBlockOfFrame[0]", "pfSumOfBlockOfFrame[1]",
    "pfSumOfSingleBlock[0]", "pfSumOfSingleBlock[1]", "pfInitializeHashforFeature",
    "pfFillQpelLocationByFeatureValue"};
// Slots whose kernels arrive with the coding layer; their initialisers run
// in their place already.
const std::set<std::string> kEmptyUntilTheirKernels = {"pfMeFrameEndHook", "pfMdBackgroundDecision"};
// Routines of the coding layer rather than kernels: one form on every processor.
const std::set<std::string> kCodingRoutines = {"VaroUpdateRefMbQp",          "VaroUpdateRefMbQpBgd",
                                               "VaroWriteMbSyntaxCavlc",     "VaroCavlcGetBitPos",
                                               "VaroCavlcSaveMbState",       "VaroCavlcRestoreMbState",
                                               "VaroMeCheckCandidateMvOff",  "FillNeighborCacheInterWithBgd",
                                               "FillNeighborCacheInterWithoutBgd", "VaroMdStaticSkipOff"};

// Holds a function table and the context that fills it. InitFunctionPointers has to run before a
// Table goes out of scope, since the destructor deletes whatever strategy pointer it finds in the
// table.
struct Table {
  Table() {
    // The byte pattern marks slots that the set-up never wrote. A slot cleared on purpose reads as
    // null and an untouched one as the pattern; a zero-filled table would make the two look alike.
    std::memset(static_cast<void*>(&table), 0xCD, sizeof(table));
    param.FillDefault();
    ctx.pFuncList = &table;
  }
  ~Table() { delete table.pParametersetStrategy; }
  SVaroFuncPtrList table;
  SVaroSvcCodingParam param;
  sVaroEncCtx ctx{};
};

TEST(InitFunctionPointersTest, PortableWordFillsEverySlotWithItsPortableMember) {
  Table t;
  // The recorder is alive before the set-up runs, and its pairs of slot and kernel names are read
  // afterwards.
  CVaroDispatchRecorder recorder;
  ASSERT_EQ(InitFunctionPointers(&t.ctx, &t.param, 0), 0);
  ASSERT_NE(t.table.pParametersetStrategy, nullptr);
  std::set<std::string> empty;
  for (const auto& [slot, kernel] : recorder.Slots()) {
    if (kernel == "nullptr") {
      empty.insert(slot);
      continue;
    }
    // The length test comes first because size() is unsigned: for a name of one character, size()
    // - 2 would wrap to a huge position and compare would throw.
    const bool kbPortable = kernel.size() > 2 && kernel.compare(kernel.size() - 2, 2, "_c") == 0;
    EXPECT_TRUE(kbPortable || kernel == "DeblockingNone" || kCodingRoutines.count(kernel)) << slot << " " << kernel;
  }
  std::set<std::string> want = kEmptyForGood;
  want.insert(kEmptyUntilTheirKernels.begin(), kEmptyUntilTheirKernels.end());
  // Equality works both ways: a slot left empty by mistake fails, and so does a kernel arriving in
  // a slot still listed as empty, so the lists above have to follow the table.
  EXPECT_EQ(empty, want);
  // No slot keeps the fill pattern except the per-picture selections.
  std::set<const void*> kPerPicture = {&t.table.pfMdCost,          &t.table.pfIntraBestOfThree16x16,
                                       &t.table.pfIntraChromaBestOfThree8x8, &t.table.pfIntraBestOfThree4x4,
                                       &t.table.pfIntraFineMd,     &t.table.pfInterMdIntraCheck,
                                       &t.table.pfInterMd,         &t.table.pfRcMbStart,
                                       &t.table.pfRcMbUpdate,      &t.table.pfMeSatdCost,
                                       &t.table.pfInterPartitionMd, &t.table.pfScrollMvHook};
  for (const auto& pf : t.table.pfMeSearch) kPerPicture.insert(&pf);
  for (const auto& pf : t.table.pfIntegerSearch) kPerPicture.insert(&pf);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&t.table);
  // This pass steps through the raw table one pointer at a time, so it does not depend on the
  // recorder naming a slot. The exceptions are matched by address.
  for (size_t i = 0; i + sizeof(void*) <= sizeof(t.table); i += sizeof(void*)) {
    uintptr_t v;
    std::memcpy(&v, p + i, sizeof(v));
    if (kPerPicture.count(p + i)) continue;
    EXPECT_NE(v, static_cast<uintptr_t>(0xCDCDCDCDCDCDCDCDull)) << "slot at byte " << i;
  }
  EXPECT_EQ(t.table.pfSetMemZeroSize64, VaroSetMemZero_c);
  EXPECT_EQ(t.table.sDeblockingFunc.pfDeblockingFilterSlice, DeblockingNone);
}

TEST(InitFunctionPointersTest, StrategyByParametersAndFailure) {
  {
    // The inner scope destroys this Table, and with it the strategy, before the allocation failure
    // is armed.
    Table t;
    t.param.eSpsPpsIdStrategy = SPS_PPS_LISTING;
    ASSERT_EQ(InitFunctionPointers(&t.ctx, &t.param, 0), 0);
    EXPECT_NE(dynamic_cast<CVaroParametersetSpsPpsListing*>(t.table.pParametersetStrategy), nullptr);
  }
  Table t;
  VaroCommon::CMemoryAlign::FailAllocationForTesting(1);  // the strategy is the only object made
  EXPECT_EQ(InitFunctionPointers(&t.ctx, &t.param, 0), 1);
  EXPECT_STREQ(VaroCommon::CMemoryAlign::FailedTagForTesting(), "IVaroParametersetStrategy");
  // The failure setting is static and outlives the test, so it is put back to 0 before anything
  // else allocates.
  VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
  // The null also matters to ~Table, which would otherwise delete the fill pattern as if it were
  // an object.
  EXPECT_EQ(t.table.pParametersetStrategy, nullptr);
}

TEST(SetMemZeroTest, ClearsExactlyTheCount) {
  // The 64 bytes to clear sit between two guards of 64 bytes, so a write outside [64, 128) shows
  // as a lost 0xAB.
  std::vector<uint8_t> buf(192, 0xAB);
  VaroSetMemZero_c(buf.data() + 64, 64);
  for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i >= 64 && i < 128) ? 0 : 0xAB) << i;
}

// A context for the per-picture steps: parameters, analysis record, current SPS.
struct FrameState {
  // The context points at this struct's own members, so a copied FrameState would still work on
  // the original's parameters and lists.
  FrameState() {
    param.FillDefault();
    param.iSpatialLayerNum = 1;
    ctx.pSvcParam = &param;
    ctx.pVaa = &vaa;
    // With 15 bits frame_num runs from 0 to 32767, and with 16 bits the POC stays below 65536. The
    // wrap and roll-back tests rely on these two sizes.
    sps.uiLog2MaxFrameNum = 15;
    sps.iLog2MaxPocLsb = 16;
    ctx.pSps = &sps;
    ctx.sLogCtx = *log.Ctx();
    // Layer 0 alone gets a reference list and the other entries stay null, so tests on this state
    // keep to layer 0.
    lists[0] = &list;
    ctx.ppRefPicListExt = lists;
  }
  SSpatialLayerInternal& Layer() { return param.sDependencyLayers[0]; }
  LogCapture log;
  SVaroSvcCodingParam param;
  SVAAFrameInfo vaa{};
  SVaroSeqParamSet sps{};
  SRefList list{};
  SRefList* lists[MAX_SPATIAL_LAYER_NUM] = {};
  sVaroEncCtx ctx{};
};

TEST(DecideFrameTypeTest, CameraSceneChangeNeedsSixteenPictures) {
  struct Case {
    const char* name;
    int32_t frameIndex;
    bool sceneChange, idrPeriod, forced, skip, scd;
    int32_t want;
  };
  // The first two cases differ only in the frame index: a scene change at 15 is coded as P, at 16
  // as IDR. The skip cases show the order of precedence: an IDR reason wins over a skip request,
  // and skip wins over P.
  const Case cases[] = {
      {"scene change at 15", 15, true, false, false, false, true, VIDEO_FRAME_TYPE_P},
      {"scene change at 16", 16, true, false, false, false, true, VIDEO_FRAME_TYPE_IDR},
      {"scene change at 16 with skip", 16, true, false, false, true, true, VIDEO_FRAME_TYPE_IDR},
      {"detection off", 40, true, false, false, false, false, VIDEO_FRAME_TYPE_P},
      {"IDR period", 2, false, true, false, true, true, VIDEO_FRAME_TYPE_IDR},
      {"forced", 2, false, false, true, false, true, VIDEO_FRAME_TYPE_IDR},
      {"skip", 40, false, false, false, true, true, VIDEO_FRAME_TYPE_SKIP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameState s;
    s.param.bEnableSceneChangeDetect = c.scd;
    s.Layer().iFrameIndex = c.frameIndex;
    // A start value other than 0 lets the checks below tell a reset coding index (IDR) from one
    // left alone (P and skip).
    s.Layer().iCodingIndex = 5;
    s.Layer().bEncCurFrmAsIdrFlag = c.forced;
    s.vaa.bSceneChangeFlag = c.sceneChange;
    s.vaa.bIdrPeriodFlag = c.idrPeriod;
    EXPECT_EQ(VaroDecideFrameType(&s.ctx, 1, 0, c.skip), c.want);
    if (c.want == VIDEO_FRAME_TYPE_IDR) {
      EXPECT_EQ(s.Layer().iCodingIndex, 0);
      char expect[160];
      // The scene-change flag is logged as the decision used it, not as the analysis set it. At
      // index 16 with a scene change and no IDR period the line ends with flags 0, 1, 0; for the
      // IDR period case it reads 1, 0, 0.
      std::snprintf(expect, sizeof(expect),
                    "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag %d, bSceneChangeFlag %d, bEncCurFrmAsIdrFlag %d )",
                    c.idrPeriod, c.frameIndex >= 16 && c.sceneChange && !c.idrPeriod, c.forced);
      EXPECT_TRUE(s.log.Has(VARO_LOG_WARNING, expect));
    } else {
      EXPECT_EQ(s.Layer().iCodingIndex, 5);
    }
  }
  // A picture coding fewer layers than the stream has no scene change.
  FrameState s;
  s.param.iSpatialLayerNum = 2;
  s.param.bEnableSceneChangeDetect = true;
  // Index 20 is past the limit of 16 and detection is on, so the P result comes from coding one
  // layer of a two-layer stream.
  s.Layer().iFrameIndex = 20;
  s.vaa.bSceneChangeFlag = true;
  EXPECT_EQ(VaroDecideFrameType(&s.ctx, 1, 0, false), VIDEO_FRAME_TYPE_P);
}

TEST(DecideFrameTypeTest, ScreenContent) {
  struct Case {
    const char* name;
    bool idrPeriod, sceneChange, ltr, lossless, initiative, skip;
    int32_t sceneIdc, ltrRefNum, sceneLtrs;
    int32_t want;
    bool mark;
  };
  // Without long-term references a skip request beats a scene change, the reverse of camera
  // content. With them on a lossless link, the number of scene references already held decides:
  // one of two gives a marked P, two of two gives IDR on a scene change. With no change but a
  // scene idc of 2, the picture is still marked, even when it is then skipped.
  const Case cases[] = {
      {"IDR period", true, false, false, false, false, true, 0, 0, 0, VIDEO_FRAME_TYPE_IDR, true},
      {"no LTR, scene change", false, true, false, false, false, false, 0, 0, 0, VIDEO_FRAME_TYPE_IDR, true},
      {"no LTR, scene change, skip", false, true, false, false, false, true, 0, 0, 0, VIDEO_FRAME_TYPE_SKIP, false},
      {"initiative LTR, no change", false, false, true, true, true, false, 2, 2, 0, VIDEO_FRAME_TYPE_P, false},
      {"lossless, small change", false, false, true, true, false, false, 1, 2, 0, VIDEO_FRAME_TYPE_P, false},
      {"lossless, negative count", false, false, true, true, false, false, 2, -1, 0, VIDEO_FRAME_TYPE_P, true},
      {"lossless, scene LTRs missing", false, true, true, true, false, false, 2, 2, 1, VIDEO_FRAME_TYPE_P, true},
      {"lossless, all scene LTRs, change", false, true, true, true, false, true, 2, 2, 2, VIDEO_FRAME_TYPE_IDR, true},
      {"lossless, all scene LTRs, large idc", false, false, true, true, false, true, 2, 2, 2, VIDEO_FRAME_TYPE_SKIP,
       true},
      {"lossless, none asked none present", false, true, true, true, false, false, 2, 0, 0, VIDEO_FRAME_TYPE_IDR,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameState s;
    s.param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    s.param.bEnableSceneChangeDetect = true;
    s.param.bEnableLongTermReference = c.ltr;
    s.param.bIsLosslessLink = c.lossless;
    s.param.bEncInitiativeLTR = c.initiative;
    // The wanted number of references can be -1 or 0. With -1 the picture is a marked P; with 0
    // and none present the wanted set counts as complete, so a scene change gives IDR.
    s.param.iLTRRefNum = c.ltrRefNum;
    s.vaa.bIdrPeriodFlag = c.idrPeriod;
    s.vaa.bSceneChangeFlag = c.sceneChange;
    s.vaa.eSceneChangeIdc = c.sceneIdc;
    SPicture pics[2] = {};
    // Both pictures are valid long-term references, but only the first sceneLtrs of them carry the
    // scene flag. This separates counting scene references from counting long-term references in
    // general.
    for (int i = 0; i < 2; ++i) {
      pics[i].bUsedAsRef = true;
      pics[i].bIsLongRef = true;
      pics[i].bIsSceneLTR = i < c.sceneLtrs;
      s.list.pLongRefList[i] = &pics[i];
    }
    s.Layer().iCodingIndex = 3;
    EXPECT_EQ(VaroDecideFrameType(&s.ctx, 1, 0, c.skip), c.want);
    EXPECT_EQ(s.ctx.bCurFrameMarkedAsSceneLtr, c.mark);
    if (c.want == VIDEO_FRAME_TYPE_IDR) {
      EXPECT_EQ(s.Layer().iCodingIndex, 0);
    }
    // The screen content path logs nothing even for an IDR, whereas the camera path writes a
    // warning for each one.
    EXPECT_TRUE(s.log.Lines().empty());
  }
}

TEST(InitFrameCodingTest, CountersNalTypeAndPriority) {
  FrameState s;
  // All counters start away from 0 and the forced-IDR flag is set, so each reset by the IDR is
  // visible. Clearing the flag keeps one request from making the next picture an IDR too.
  s.Layer().iFrameNum = 9;
  s.Layer().iPoc = 10;
  s.Layer().iFrameIndex = 4;
  s.Layer().iCodingIndex = 3;
  s.Layer().bEncCurFrmAsIdrFlag = true;
  VaroInitFrameCoding(&s.ctx, VIDEO_FRAME_TYPE_IDR, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 0);
  EXPECT_EQ(s.Layer().iPoc, 0);
  EXPECT_EQ(s.Layer().iFrameIndex, 0);
  EXPECT_EQ(s.Layer().iCodingIndex, 0);
  EXPECT_FALSE(s.Layer().bEncCurFrmAsIdrFlag);
  EXPECT_EQ(s.ctx.eSliceType, I_SLICE);
  EXPECT_EQ(s.ctx.eNalType, NAL_UNIT_CODED_SLICE_IDR);
  EXPECT_EQ(s.ctx.eNalRefIdc, NRI_PRI_HIGHEST);

  // The IDR was a reference: the next P advances frame_num.
  s.ctx.eLastNalPriority[0] = NRI_PRI_HIGHEST;
  // Whether frame_num moves depends on the priority of the picture before, not of this one. Here
  // it goes from 0 to 1, while the POC goes up by 2 regardless.
  VaroInitFrameCoding(&s.ctx, VIDEO_FRAME_TYPE_P, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 1);
  EXPECT_EQ(s.Layer().iPoc, 2);
  EXPECT_EQ(s.Layer().iFrameIndex, 1);
  EXPECT_EQ(s.ctx.eSliceType, P_SLICE);
  EXPECT_EQ(s.ctx.eNalType, NAL_UNIT_CODED_SLICE);
  EXPECT_EQ(s.ctx.eNalRefIdc, NRI_PRI_HIGH);
  // The stored priority drops to lowest after the P picture, so a caller that keeps the picture as
  // a reference has to set it again before the next call, as this test does by hand.
  EXPECT_EQ(s.ctx.eLastNalPriority[0], NRI_PRI_LOWEST);
  // That P was not a reference: the next one keeps frame_num.
  VaroInitFrameCoding(&s.ctx, VIDEO_FRAME_TYPE_P, 0);
  // frame_num stays at 1 because the stored priority was lowest, but the POC still moves from 2 to
  // 4.
  EXPECT_EQ(s.Layer().iFrameNum, 1);
  EXPECT_EQ(s.Layer().iPoc, 4);

  s.ctx.eLastNalPriority[0] = NRI_PRI_HIGH;
  VaroInitFrameCoding(&s.ctx, VIDEO_FRAME_TYPE_I, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 2);
  EXPECT_EQ(s.Layer().iPoc, 6);
  // The index reads 2 after three pictures since the IDR while the POC reads 6, so the two do not
  // advance in step.
  EXPECT_EQ(s.Layer().iFrameIndex, 2);
  EXPECT_EQ(s.ctx.eSliceType, I_SLICE);
  EXPECT_EQ(s.ctx.eNalType, NAL_UNIT_CODED_SLICE);
  EXPECT_EQ(s.ctx.eNalRefIdc, NRI_PRI_HIGHEST);
}

TEST(InitFrameCodingTest, PocAndFrameNumWrap) {
  FrameState s;
  // Both counters start on their last value before the wrap: 65534 + 2 = 65536 becomes 0, and
  // 32767 + 1 = 32768 becomes 0.
  s.Layer().iPoc = 65534;
  s.Layer().iFrameNum = 32767;
  s.ctx.eLastNalPriority[0] = NRI_PRI_HIGH;
  VaroInitFrameCoding(&s.ctx, VIDEO_FRAME_TYPE_P, 0);
  EXPECT_EQ(s.Layer().iPoc, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 0);
  // 65532 + 2 = 65534 is the largest even POC in 16 bits and must be kept, which guards against
  // wrapping one step early.
  s.Layer().iPoc = 65532;
  VaroInitFrameCoding(&s.ctx, VIDEO_FRAME_TYPE_P, 0);
  EXPECT_EQ(s.Layer().iPoc, 65534);
}

TEST(RollbackFrameNumTest, StepsBackAfterAReferenceOnly) {
  FrameState s;
  s.ctx.eLastNalPriority[0] = NRI_PRI_HIGH;
  // Stepping back from 0 has to give 32767, the top of the 15-bit range, rather than -1.
  s.Layer().iFrameNum = 0;
  VaroRollbackFrameNum(&s.ctx, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 32767);
  // A second call steps back again, since the first leaves the stored priority as it was. Callers
  // must therefore roll back once per dropped picture.
  VaroRollbackFrameNum(&s.ctx, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 32766);
  // After a picture that was not a reference frame_num never advanced, so there is no step to take
  // back.
  s.ctx.eLastNalPriority[0] = NRI_PRI_LOWEST;
  VaroRollbackFrameNum(&s.ctx, 0);
  EXPECT_EQ(s.Layer().iFrameNum, 32766);
}

TEST(ResetOutputBitstreamTest, RewindsTheFrameWriter) {
  std::vector<uint8_t> buf(64);
  SVaroEncoderOutput out{};
  out.pBsBuffer = buf.data();
  out.uiSize = 64;
  out.iNalIndex = 3;
  out.iLayerBsIndex = 2;
  // The writer is first set up on 8 bytes in the middle of the buffer and given some bits. The
  // reset must then bring back the full 64-byte range, not just move to the start of the current
  // one, and empty the bit cache.
  InitBits(&out.sBsWrite, buf.data() + 8, 8);
  BsWriteBits(&out.sBsWrite, 5, 3);
  sVaroEncCtx ctx{};
  ctx.pOut = &out;
  ctx.iFrameBsPos = 100;
  VaroResetOutputBitstream(&ctx);
  EXPECT_EQ(ctx.iFrameBsPos, 0);
  EXPECT_EQ(out.iNalIndex, 0);
  EXPECT_EQ(out.iLayerBsIndex, 0);
  EXPECT_EQ(out.sBsWrite.pBufStart, buf.data());
  EXPECT_EQ(out.sBsWrite.pBufCur, buf.data());
  EXPECT_EQ(out.sBsWrite.pBufEnd, buf.data() + 64);
  EXPECT_EQ(out.sBsWrite.uiBitCache, 0u);
  EXPECT_EQ(out.sBsWrite.iFreeBits, 32);
}

// A picture with a known pattern, in its own allocator, and an SPS for it.
struct DumpPicture {
  // iWidth and iHeight are the coded size that fills the buffers; the actual size is what the
  // cropping in the parameter set should leave.
  DumpPicture(int32_t iWidth, int32_t iHeight, int32_t iActualWidth, int32_t iActualHeight) : ma(16) {
    pic = AllocPicture(&ma, iWidth, iHeight, false, 0, false);
    // The offset of 50 per plane gives planes different values at the same position, so swapped
    // planes or a wrong line size change the dumped bytes. Values wrap at 256.
    for (int plane = 0; plane < 3; ++plane) {
      const int32_t w = plane == 0 ? iWidth : iWidth / 2;
      const int32_t h = plane == 0 ? iHeight : iHeight / 2;
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          pic->pData[plane][y * pic->iLineSize[plane] + x] = static_cast<uint8_t>(x + 3 * y + 50 * plane);
    }
    SSpatialLayerConfig layer{};
    layer.iVideoWidth = iWidth;
    layer.iVideoHeight = iHeight;
    layer.uiProfileIdc = PROFILE_BASELINE;
    SSpatialLayerInternal internal{};
    internal.iActualWidth = iActualWidth;
    internal.iActualHeight = iActualHeight;
    internal.fOutputFrameRate = 30.f;
    VaroInitSps(&sps, &layer, &internal, 1, 0, true, 1, false);
    // The subset set carries a copy of the same parameters, so the expected bytes are the same
    // whichever of the two a layer uses.
    subset.sSps = sps;
    dq.pSps = &sps;
    dq.pSubsetSps = &subset;
  }
  ~DumpPicture() { FreePicture(&ma, &pic); }
  // Builds the expected file without calling the dump. Crop offsets count in units of two luma
  // samples: top and bottom offsets adding up to 4 turn 1088 rows into 1088 - 8 = 1080.
  std::vector<uint8_t> Expected(int copies) const {
    std::vector<uint8_t> out;
    const int32_t w = pic->iWidthInPixel - 2 * (sps.iFrameCropLeft + sps.iFrameCropRight);
    const int32_t h = pic->iHeightInPixel - 2 * (sps.iFrameCropTop + sps.iFrameCropBottom);
    for (int c = 0; c < copies; ++c) {
      for (int plane = 0; plane < 3; ++plane) {
        const int s = plane == 0 ? 0 : 1;
        // In chroma the sizes and the crop start are halved, so a top offset of 4 skips 8 luma
        // rows but 4 chroma rows.
        for (int32_t y = 0; y < (h >> s); ++y)
          for (int32_t x = 0; x < (w >> s); ++x)
            out.push_back(pic->pData[plane][(y + ((2 * sps.iFrameCropTop) >> s)) * pic->iLineSize[plane] + x +
                                            ((2 * sps.iFrameCropLeft) >> s)]);
      }
    }
    return out;
  }
  VaroCommon::CMemoryAlign ma;
  SPicture* pic = nullptr;
  SVaroSeqParamSet sps{};
  SVaroSubsetSeqParamSet subset{};
  SDqLayer dq{};
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty vector, so a missing dump fails the comparison
  // instead of stopping the test.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the dump in a fresh directory of its own.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/lumen_h264_dump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process, so the old one is saved before the
    // change for TearDown to restore.
    old_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The process leaves the directory before it is removed, so later tests do not start in a
    // deleted one.
    EXPECT_EQ(chdir(old_.c_str()), 0);
    RunCommand("rm -rf " + dir_);
  }
  std::string dir_, old_;
};

TEST_F(DumpTest, DefaultNameAppendAndLayerLimit) {
  DumpPicture p(32, 32, 32, 32);
  VaroDumpReconstruction(p.pic, "", 0, false, &p.dq, false);
  VaroDumpReconstruction(p.pic, "", 0, true, &p.dq, false);
  // One start and one append give two copies, each of 32 * 32 * 3 / 2 = 1536 bytes.
  EXPECT_EQ(ReadFile("rec0.yuv"), p.Expected(2));
  // Layer 4 is past the last layer that is dumped and creates no file, while layer 3 still does.
  VaroDumpReconstruction(p.pic, "", 4, false, &p.dq, false);
  VaroDumpReconstruction(p.pic, "", 3, false, &p.dq, false);
  EXPECT_EQ(access("rec4.yuv", F_OK), -1);
  EXPECT_EQ(ReadFile("rec3.yuv"), p.Expected(1));  // the subset SPS of layer 3, uncropped
  // A new dump replaces the file; a missing picture or name writes nothing.
  VaroDumpReconstruction(p.pic, "named.yuv", 1, false, &p.dq, true);
  VaroDumpReconstruction(p.pic, "named.yuv", 1, false, &p.dq, true);
  EXPECT_EQ(ReadFile("named.yuv"), p.Expected(1));
  VaroDumpReconstruction(nullptr, "none.yuv", 0, false, &p.dq, false);
  VaroDumpReconstruction(p.pic, nullptr, 0, false, &p.dq, false);
  EXPECT_EQ(access("none.yuv", F_OK), -1);
  // Appending to a file that cannot be opened ends quietly.
  VaroDumpReconstruction(p.pic, "missing/dir.yuv", 0, true, &p.dq, false);
}

TEST_F(DumpTest, CroppedPictureReadsAsRawVideoOfItsSize) {
  DumpPicture p(1920, 1088, 1920, 1080);
  // Without cropping the test would compare full pictures and prove nothing about the crop.
  ASSERT_TRUE(p.sps.bFrameCroppingFlag);
  VaroDumpReconstruction(p.pic, "rec.yuv", 0, false, &p.dq, false);
  VaroDumpReconstruction(p.pic, "rec.yuv", 0, true, &p.dq, false);
  const std::vector<uint8_t> kDump = ReadFile("rec.yuv");
  // One picture takes 1920 * 1080 * 3 / 2 = 3110400 bytes, so two take 6220800. The byte checks
  // stand before the tool is required and so do not depend on it.
  EXPECT_EQ(kDump.size(), 2u * 1920 * 1080 * 3 / 2);
  EXPECT_EQ(kDump, p.Expected(2));
  LUMEN_REQUIRE_TOOL("ffprobe");
  const auto [status, out] = RunCommand(
      "ffprobe -v error -f rawvideo -pixel_format yuv420p -video_size 1920x1080 -count_frames -show_entries "
      "stream=width,height,nb_read_frames -of default=nw=1 rec.yuv");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("width=1920"), std::string::npos) << out;
  EXPECT_NE(out.find("height=1080"), std::string::npos) << out;
  // Raw video has no header, so ffprobe takes the size from the command line. The frame count is
  // the part that depends on the file's length.
  EXPECT_NE(out.find("nb_read_frames=2"), std::string::npos) << out;
}

}  // namespace
}  // namespace VaroEnc
