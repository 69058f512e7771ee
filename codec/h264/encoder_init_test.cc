// Creation, memory plan and release of the encoder context.
#include "codec/h264/encoder_init.h"

#include "codec/h264/encoder/slice_threading.h"
#include "codec/h264/encoder/task_manager.h"

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/entropy_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/mv_cost.h"
#include "codec/h264/paraset_strategy.h"
#include "codec/h264/ref_strategy.h"

namespace VaroEnc {
namespace {

using VaroCommon::CMemoryAlign;

// A processor answering CPUID from a table: MMX and SSE2, eight logical
// processors, the cache line a multiple of 8 bytes (0: not reported).
class FakeCpuid : public IVaroCpuidSource {
 public:
  // Leaf 0 gives the highest leaf in EAX and the vendor string in the order EBX, EDX, ECX, so the
  // second four characters go to r[3] and the last four to r[2]. The highest leaf is 4 in the
  // bIntel case and 1 otherwise, which keeps the core-count leaf out of reach for the second
  // vendor.
  FakeCpuid(bool bIntel, uint32_t uiLogical, uint32_t uiCacheLine) {
    const char* kpVendor = bIntel ? "GenuineIntel" : "AuthenticAMD";
    uint32_t r[4] = {bIntel ? 4u : 1u, 0, 0, 0};
    std::memcpy(&r[1], kpVendor, 4);
    std::memcpy(&r[3], kpVendor + 4, 4);
    std::memcpy(&r[2], kpVendor + 8, 4);
    leaves_[0] = {r[0], r[1], r[2], r[3]};
    const uint32_t kuiEdx = (1u << 23) | (1u << 25) | (1u << 26) | (1u << 28);  // MMX, SSE, SSE2, HTT
    // EBX of leaf 1 holds the logical processor count in bits 16 to 23 and the cache line in units
    // of 8 bytes in bits 8 to 15. A line of 64 is stored as 8. ECX stays 0, so nothing newer than
    // SSE2 is reported through this leaf.
    leaves_[1] = {0, (uiLogical << 16) | ((uiCacheLine / 8) << 8), 0, kuiEdx};
    // Leaf 4 holds the core count less one from bit 26 upwards, so 8 is stored as 7. The low 1
    // marks the entry as a data cache rather than the end of the list.
    if (bIntel) leaves_[4] = {((uiLogical - 1) << 26) | 1, 0, 0, 0};
  }
  void Cpuid(uint32_t leaf, uint32_t, uint32_t regs[4]) const override {
    // A leaf that was not filled in answers with four zeros, which reads as no feature present.
    // The subleaf is ignored, so every subleaf of leaf 4 gives the same answer.
    auto it = leaves_.find(leaf);
    for (int i = 0; i < 4; ++i) regs[i] = it == leaves_.end() ? 0 : it->second[i];
  }
  // Zero means the operating system has enabled no extended register state, so detection has no
  // ground to report AVX.
  uint64_t Xgetbv0() const override { return 0; }

 private:
  std::map<uint32_t, std::array<uint32_t, 4>> leaves_;
};

// Detection through a fake processor and a chosen affinity while alive.
class ScopedProcessor {
 public:
  // Both settings are global to the process. The source is handed over as a pointer, so it has to
  // outlive this object; the tests declare the fake first, and it is therefore destroyed last.
  ScopedProcessor(const IVaroCpuidSource* pSource, int32_t iAffinity) {
    VaroSetCpuidSourceForTesting(pSource);
    VaroSetLogicalProcessorCountForTesting(iAffinity);
  }
  // The defaults are put back, not the values found at construction, so two of these objects must
  // not be nested: the end of the inner one would also end the outer one's effect.
  ~ScopedProcessor() {
    VaroSetCpuidSourceForTesting(nullptr);
    VaroSetLogicalProcessorCountForTesting(0);
  }
};

// Builds encoder parameters the way a caller's would arrive: external defaults, then the tests'
// common values, then the test's own changes, then the conversion to the internal form.
SVaroSvcCodingParam Param(int32_t iWidth, int32_t iHeight, const std::function<void(SEncParamExt&)>& set = nullptr) {
  SEncParamExt ext;
  FillDefaultParams(&ext);
  ext.iPicWidth = iWidth;
  ext.iPicHeight = iHeight;
  ext.iTargetBitrate = 1000000;
  ext.iRCMode = RC_OFF_MODE;
  ext.fMaxFrameRate = 30.0f;
  ext.iNumRefFrame = 1;
  // Runs after the common values so that a test can override any of them, and before
  // ParamTranscode so that the internal parameters are derived from the changed values.
  if (set) set(ext);
  SVaroSvcCodingParam p;
  // The internal defaults go in first; ParamTranscode then writes over them, and in the other
  // order the defaults would replace converted values.
  p.FillDefault();
  ParamTranscode(&p, &ext);
  return p;
}

// One context for the length of a test.
struct Encoder {
  // The constructor body runs after all members are initialised, so ctx is null and log is ready
  // when creation starts. Creation works on the member p, which lets a test read the parameters as
  // validation left them.
  explicit Encoder(SVaroSvcCodingParam param) : p(param) { result = VaroInitEncoderExt(&ctx, &p, log.Ctx(), nullptr); }
  // The body runs before the members are destroyed, so log still exists while the release writes
  // its lines. After a failed creation ctx is null and this does nothing.
  ~Encoder() { VaroUninitEncoderExt(&ctx); }
  SVaroSvcCodingParam p;
  LogCapture log;
  sVaroEncCtx* ctx = nullptr;
  int32_t result = -1;
};

// Setting iMultipleThreadIdc to 0 asks for an automatic count. The result is held down by the
// usable processors, by the upper limit of 4 and by whether the picture has more than one slice to
// share out.
TEST(GetMultipleThreadIdcTest, AutomaticCountIsBoundByTheUsableProcessors) {
  const FakeCpuid kEight(true, 8, 64);
  struct Case {
    const char* name;
    int32_t affinity;
    uint32_t sliceMode;
    uint32_t sliceNum;
    uint16_t want;
  };
  // With eight usable processors the limit of 4 decides, with an affinity of 2 or 1 the affinity
  // does, and a single slice gives one thread however many processors there are. Size-limited
  // slicing states no slice count and still gets 4.
  for (const Case& c : {Case{"8 of 8, four slices", 8, SM_FIXEDSLCNUM_SLICE, 4, 4},
                        Case{"8 of 8, size-limited", 8, SM_SIZELIMITED_SLICE, 0, 4},
                        Case{"8 of 8, one slice", 8, SM_SINGLE_SLICE, 1, 1},
                        Case{"2 of 8", 2, SM_FIXEDSLCNUM_SLICE, 4, 2},
                        Case{"1 of 8", 1, SM_FIXEDSLCNUM_SLICE, 4, 1}}) {
    SCOPED_TRACE(c.name);
    ScopedProcessor processor(&kEight, c.affinity);
    SVaroSvcCodingParam p = Param(640, 480, [&](SEncParamExt& e) {
      e.iMultipleThreadIdc = 0;
      e.sSpatialLayers[0].sSliceArgument.uiSliceMode = c.sliceMode;
      e.sSpatialLayers[0].sSliceArgument.uiSliceNum = c.sliceNum;
    });
    LogCapture log;
    int16_t iSlices = 1;
    // Starts at a value other than the expected 64, so the check below proves that the detected
    // line size was written back.
    int32_t iCacheLine = 16;
    uint32_t uiFlags = 0;
    ASSERT_EQ(GetMultipleThreadIdc(log.Ctx(), &p, iSlices, iCacheLine, uiFlags), 0);
    EXPECT_EQ(p.iMultipleThreadIdc, c.want);
    EXPECT_EQ(iCacheLine, 64);
    EXPECT_EQ(uiFlags & CPU_FLAG_SSE2, static_cast<uint32_t>(CPU_FLAG_SSE2));
    // The log gives the processors on the chip, not the usable ones: it says 8 even in the cases
    // with an affinity of 2 or 1.
    EXPECT_EQ(log.Count("NUMBER OF LOGIC PROCESSORS ON CHIP: 8, CPU CACHE LINE SIZE (BYTES):        64"), 1);
  }
}

// Covers a fixed request instead of an automatic one: 8 threads are asked for and 4 are granted,
// and the slice settings are adapted to threading in the same call.
TEST(GetMultipleThreadIdcTest, CapabilityLineCacheLineAndSliceSettings) {
  const FakeCpuid kAmd(false, 8, 0);  // no cache line reported
  ScopedProcessor processor(&kAmd, 16);
  SVaroSvcCodingParam p = Param(640, 480, [](SEncParamExt& e) {
    e.iMultipleThreadIdc = 8;
    e.iLoopFilterDisableIdc = 0;
    e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 6;
  });
  LogCapture log;
  int16_t iSlices = 1;
  // With no line size reported, this starting value is what the capability line prints as 16. The
  // caller nevertheless gets 32, because the minimum applies to the returned value and not to the
  // printed one.
  int32_t iCacheLine = 16;
  uint32_t uiFlags = 0;
  ASSERT_EQ(GetMultipleThreadIdc(log.Ctx(), &p, iSlices, iCacheLine, uiFlags), 0);
  EXPECT_EQ(iCacheLine, 32);  // at least 32
  EXPECT_EQ(p.iMultipleThreadIdc, 4);
  // The slice count is not cut to the thread count: six slices remain for four threads.
  EXPECT_EQ(iSlices, 6);
  EXPECT_EQ(p.iLoopFilterDisableIdc, 2);  // no deblocking across slice edges with threads
  char expect[512];
  // The Y entries follow from the four EDX bits of the fake processor; MMXEX is reported along
  // with SSE. X87-FPU and CMOV show N because their bits are not set there. The flag word is
  // printed from uiFlags, so the text does not depend on the numeric values of the flags.
  std::snprintf(expect, sizeof(expect),
                "VARO CPU features/capacities (0x%x) detected: \tHTT:      Y, MMX:      Y, MMXEX:    Y, SSE:      Y, "
                "SSE2:     Y, SSE3:     N, SSSE3:    N, SSE4.1:   N, SSE4.2:   N, AVX:      N, FMA:      N, "
                "X87-FPU:  N, 3DNOW:    N, 3DNOWEX:  N, ALTIVEC:  N, CMOV:     N, MOVBE:    N, AES:      N, "
                "LZCNT:    N, BMI2:     N, NUMBER OF LOGIC PROCESSORS ON CHIP: 8, CPU CACHE LINE SIZE (BYTES):        16",
                uiFlags);
  EXPECT_TRUE(log.Has(VARO_LOG_INFO, expect)) << (log.Lines().empty() ? "" : log.Lines()[0].second);
}

// The capacity has to follow the parameter-set strategy, since the strategies may need different
// numbers of parameter sets. The expected value asks the strategy in use for its count instead of
// fixing one, and the 2 is twice the single slice.
TEST(VaroInitEncoderExtTest, NalCapacityOfASingleLayer) {
  for (int32_t strategy : {CONSTANT_ID, INCREASING_ID, SPS_LISTING, SPS_PPS_LISTING}) {
    SCOPED_TRACE(strategy);
    Encoder e(Param(640, 480, [&](SEncParamExt& x) { x.eSpsPpsIdStrategy = strategy; }));
    ASSERT_EQ(e.result, 0);
    IVaroParametersetStrategy* s = e.ctx->pFuncList->pParametersetStrategy;
    EXPECT_EQ(e.ctx->pOut->iCountNals, 2 + static_cast<int32_t>(s->NeededParasetCount()) + 5);
  }
}

// Checks how a size-limited picture is divided when its real slice count is not known in advance:
// the plan uses the largest count, and buffers and NAL units are sized from it.
TEST(VaroInitEncoderExtTest, SizeLimitedSlicingPlan) {
  Encoder e(Param(1280, 720, [](SEncParamExt& x) {
    x.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    x.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
  }));
  ASSERT_EQ(e.result, 0);
  // 1280 x 720 x 3 / 2 is 1382400, and adding 800 gives 1383200, already a multiple of 4.
  EXPECT_EQ(LayerBsSizeEstimate(1280, 720), 1383200);
  EXPECT_EQ(e.ctx->iMaxSliceCount, 35);
  // The picture estimate divided by the 35 slices is 1383200 / 35 = 39520. Each slice gets twice
  // that share plus 800 bytes, so one slice may run well over the average.
  EXPECT_EQ(e.ctx->iSliceBufferSize[0], 2 * 39520 + 800);
  EXPECT_EQ(e.ctx->iSliceBufferSize[0], 79840);
  const SDqLayer* kpLayer = e.ctx->ppDqLayerList[0];
  EXPECT_EQ(kpLayer->iMaxSliceNum, 35);
  EXPECT_EQ(kpLayer->sSliceSeg.iSliceNumInFrame, 35);
  // Compared with the context's own parameters and not with the 1500 asked for, so the layer must
  // agree with whatever value creation settled on.
  EXPECT_EQ(kpLayer->sSliceSeg.uiSliceSizeConstraint,
            e.ctx->pSvcParam->sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint);
  // Two NAL units for each of the 35 slices make 70; the rest is the same kind of sum as for a
  // single slice.
  EXPECT_EQ(e.ctx->pOut->iCountNals, 70 + 3 + 5);
}

TEST(VaroInitEncoderExtTest, CreationAndReleaseLogTheirMemory) {
  LogCapture log;
  SVaroSvcCodingParam p = Param(640, 360);
  sVaroEncCtx* pCtx = nullptr;
  ASSERT_EQ(VaroInitEncoderExt(&pCtx, &p, log.Ctx(), nullptr), 0);
  ASSERT_NE(pCtx, nullptr);
  // The context itself is not in the allocator's total, so its size is added. The sum is taken
  // after creation and must equal the logged one, so an allocation made after the log line would
  // show up here.
  const uint64_t kuiUsage = pCtx->pMemAlign->VaroGetMemoryUsage() + sizeof(sVaroEncCtx);
  EXPECT_TRUE(log.Has(VARO_LOG_INFO,
                      "VaroInitEncoderExt() exit, overall memory usage: " + std::to_string(kuiUsage) + " bytes"));
  EXPECT_EQ(log.Count("VaroInitEncoderExt(), pCtx= 0x"), 1);
  EXPECT_EQ(pCtx->iStatisticsLogInterval, 5000);
  EXPECT_EQ(pCtx->iLastFrameTs, -1);
  EXPECT_TRUE(pCtx->bDeliveryFlag);
  EXPECT_EQ(pCtx->iGlobalQp, 26);
  // Encoding starts with the first picture of the lowest layer's reference pool as the
  // reconstruction target.
  EXPECT_EQ(pCtx->pDecPic, pCtx->ppRefPicListExt[0]->pRef[0]);
  EXPECT_EQ(pCtx->pSps, &pCtx->pSpsArray[0]);
  EXPECT_EQ(log.Count("no coding core linked in"), 0);
  VaroUninitEncoderExt(&pCtx);
  EXPECT_EQ(pCtx, nullptr);
  EXPECT_TRUE(log.Has(VARO_LOG_INFO, "FreeMemorySvc(), verify memory usage (0 bytes) after free.."));
  EXPECT_EQ(log.Count("VaroUninitEncoderExt(), pCtx= "), 1);
  // The pointer is already null here, so a repeated release has to return without touching
  // anything. The null address in the next call takes the same path.
  VaroUninitEncoderExt(&pCtx);
  VaroUninitEncoderExt(nullptr);
}

// Every allocation of a creation, made to fail in turn: the creation fails
// with the step's message, hands out no context and leaves nothing behind.
void FailEveryAllocation(const SVaroSvcCodingParam& kParam, std::set<std::string>* pTagsSeen) {
  // Zero arms no failure. This dry run creates and releases one complete context so that the
  // number of allocations can be read afterwards and used as the bound of the loop.
  CMemoryAlign::FailAllocationForTesting(0);
  {
    SVaroSvcCodingParam p = kParam;
    Encoder ok(p);
    ASSERT_EQ(ok.result, 0);
  }
  const uint64_t kuiCount = CMemoryAlign::CountedAllocationsForTesting();
  // Guards the loop itself: were the counter not working, the loop would run few or no times and
  // the test would pass without testing anything.
  ASSERT_GT(kuiCount, 30u);
  // Messages that particular failures must give.
  const std::map<std::string, std::vector<std::string>> kMessages = {
      {"pSliceSeg->pOverallMbMap",
       {"InitDqLayers(), InitSlicePEncCtx failed(1)!", "RequestMemorySvc(), InitDqLayers failed(1)!"}},
      {"pSliceBuffer",
       {"CVaroH264SVCEncoder::InitSliceThreadInfo: pSliceThreadInfo->pSliceBuffer[iIdx] is NULL",
        "InitDqLayers(), InitSliceInLayer failed(1)!"}},
      {"ppSliceInLayer", {"CVaroH264SVCEncoder::InitSliceInLayer() pDqLayer->ppSliceInLayer is NULL"}},
      {"pFirstMbIdxOfSlice", {"CVaroH264SVCEncoder::InitSliceInLayer() pDqLayer->pFirstMbIdxOfSlice is NULL"}},
      {"pCountMbNumInSlice", {"CVaroH264SVCEncoder::InitSliceInLayer() pDqLayer->pCountMbNumInSlice is NULL"}},
      {"IVaroParametersetStrategy", {"VaroInitEncoderExt(), InitFunctionPointers failed return 1."}},
      {"CVaroPreProcess", {"VaroInitEncoderExt(), pOut of memory in case new CVaroPreProcess()."}},
      {"pVaroSvcRc->pTemporalOverRc", {"VaroInitEncoderExt(), out of memory for the rate control."}},
      {"SStrideTables", {"RequestMemorySvc(), AllocStrideTables failed!"}},
      {"pBase", {"RequestMemorySvc(), AllocStrideTables failed!"}},
      {"ppMbListD[0]", {"RequestMemorySvc(), InitMbListD failed!"}},
      {"pRefList", {"RequestMemorySvc(), InitDqLayers failed(1)!"}},
      {"pOut->sNalList", {"VaroInitEncoderExt(), RequestMemorySvc failed return 1."}},
  };
  // Each round fails exactly the n-th allocation. This relies on equal parameters giving the same
  // sequence of allocations in each creation.
  for (uint64_t n = 1; n <= kuiCount; ++n) {
    // Validation changes the parameters in place, so each round starts from a fresh copy;
    // otherwise later rounds would run on the result of earlier ones.
    SVaroSvcCodingParam p = kParam;
    LogCapture log;
    sVaroEncCtx* pCtx = reinterpret_cast<sVaroEncCtx*>(&p);  // must be cleared
    // Armed just before the creation and disarmed right after it, so that only allocations of the
    // creation can be hit.
    CMemoryAlign::FailAllocationForTesting(n);
    const int32_t kiResult = VaroInitEncoderExt(&pCtx, &p, log.Ctx(), nullptr);
    const std::string kTag = CMemoryAlign::FailedTagForTesting();
    CMemoryAlign::FailAllocationForTesting(0);
    SCOPED_TRACE("allocation " + std::to_string(n) + " " + kTag);
    // An empty tag would mean that the n-th allocation was not reached, so nothing would have
    // failed in this round.
    ASSERT_FALSE(kTag.empty());
    pTagsSeen->insert(kTag);
    EXPECT_EQ(kiResult, 1);
    EXPECT_EQ(pCtx, nullptr);
    if (kTag == "sVaroEncCtx") {
      EXPECT_EQ(log.Count("VaroInitEncoderExt()"), 0);  // no line at all
      continue;
    }
    int iErrors = 0;
    for (const auto& line : log.Lines()) iErrors += line.first == VARO_LOG_ERROR;
    EXPECT_GE(iErrors, 1);
    // When the allocator object itself could not be made there is no usage to verify, so the line
    // is required only for the later failures. Its zero bytes show that the partly built context
    // was fully released.
    if (kTag != "CMemoryAlign") {
      EXPECT_TRUE(log.Has(VARO_LOG_INFO, "FreeMemorySvc(), verify memory usage (0 bytes) after free.."));
    }
    // Two different steps allocate under this tag, so the tag alone does not tell which message to
    // expect. The sum of 1 demands one of the two messages, and not both.
    if (kTag == "pPic->pBuffer") {
      // A reference picture, or a source picture of the pre-processor.
      EXPECT_EQ(log.Count("RequestMemorySvc(), InitDqLayers failed(1)!") +
                    log.Count("VaroInitEncoderExt(), pVPP alloc spatial pictures failed"),
                1);
      continue;
    }
    auto it = kMessages.find(kTag);
    // Tags without an entry have only had the general checks above: result 1, a null context, an
    // error line and the memory given back.
    if (it == kMessages.end()) continue;
    for (const std::string& kMessage : it->second) {
      // A count of exactly one also catches a message repeated by an outer step. Where an entry
      // lists several messages, each belongs to a different level of the same failing call.
      EXPECT_EQ(log.Count(kMessage), 1) << kMessage;
    }
  }
}

TEST(VaroInitEncoderExtTest, EachFailedAllocationIsReportedAndReleased) {
  // Collects the tags of both configurations, because neither one makes all the allocations listed
  // at the end.
  std::set<std::string> tags;
  // Camera: two spatial layers, fixed slices, analysis arrays, sub-sample planes.
  FailEveryAllocation(Param(640, 360,
                            [](SEncParamExt& e) {
                              e.iSpatialLayerNum = 2;
                              e.sSpatialLayers[0].iVideoWidth = 320;
                              e.sSpatialLayers[0].iVideoHeight = 180;
                              // The two layer rates add up to the 1000000 that Param sets as the
                              // total target.
                              e.sSpatialLayers[0].iSpatialBitrate = 300000;
                              e.sSpatialLayers[1].iVideoWidth = 640;
                              e.sSpatialLayers[1].iVideoHeight = 360;
                              e.sSpatialLayers[1].iSpatialBitrate = 700000;
                              e.sSpatialLayers[1].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
                              e.sSpatialLayers[1].sSliceArgument.uiSliceNum = 3;
                              e.iComplexityMode = MEDIUM_COMPLEXITY;
                              e.iSubPelRefine = 4;
                            }),
                      &tags);
  // Screen content with size-limited slices.
  FailEveryAllocation(Param(640, 360,
                            [](SEncParamExt& e) {
                              e.iUsageType = SCREEN_CONTENT_REAL_TIME;
                              e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
                              e.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
                            }),
                      &tags);
  for (const char* kpTag : {"sVaroEncCtx", "CMemoryAlign", "SVaroSvcCodingParam", "SVaroFuncPtrList",
                            "IVaroParametersetStrategy", "pOut->pBsBuffer", "pEncCtx->pScratchBuf", "pFrameBs",
                            "IVaroReferenceStrategy", "pMvUnitBlock4x4", "SLTRState", "pVaroSvcRc", "pVaa",
                            "pVaa->pVaaBlockStaticIdc[0]", "pVaa->sAdaptiveQuantParam.pMotionTextureUnit",
                            "pVaa->sVaaCalcInfo.pSumOfDiff8x8", "pDqLayer", "pMbCache->pDct", "pSpsArray",
                            "pSubsetArray", "pPPSArray", "pDqIdcMap", "pMvdCostTable", "CVaroPreProcess", "pTmpRow",
                            "pVaroSvcRc->pTemporalOverRc"}) {
    // A tag that was never failed means the allocation was renamed or is no longer reached by
    // either configuration, and the sweep would otherwise lose it silently.
    EXPECT_EQ(tags.count(kpTag), 1u) << kpTag;
  }
}

TEST(VaroInitEncoderExtTest, RefusalsBeforeAnyContext) {
  LogCapture log;
  SVaroSvcCodingParam p = Param(640, 360);
  // With no place to store a context, the call fails with 1 before the parameters matter; they are
  // valid here.
  EXPECT_EQ(VaroInitEncoderExt(nullptr, &p, log.Ctx(), nullptr), 1);
  EXPECT_EQ(log.Count("VaroInitEncoderExt(), NULL == ppCtx("), 1);
  sVaroEncCtx* pCtx = nullptr;
  p.iUsageType = 3;
  // The 2 is the code of the parameter check passed through unchanged, which tells a refused
  // setting from the 1 of a failed allocation.
  EXPECT_EQ(VaroInitEncoderExt(&pCtx, &p, log.Ctx(), nullptr), 2);
  EXPECT_TRUE(log.Has(VARO_LOG_ERROR, "VaroInitEncoderExt(), ParamValidationExt failed return 2."));
  EXPECT_EQ(pCtx, nullptr);
}

// Screen content and long-term references are taken, not refused: each
// combination gets its reference strategy.
TEST(VaroInitEncoderExtTest, UsageAndLongTermReferencesChooseTheStrategy) {
  enum Kind { kTemporal, kScreen, kLossless };
  struct Case {
    int usage;
    bool ltr, lossless, initiative;
    Kind want;
  } const kCases[] = {
      {CAMERA_VIDEO_REAL_TIME, false, false, false, kTemporal},
      {CAMERA_VIDEO_REAL_TIME, true, false, false, kTemporal},
      {CAMERA_VIDEO_REAL_TIME, true, true, false, kTemporal},
      {SCREEN_CONTENT_REAL_TIME, false, false, false, kScreen},
      {SCREEN_CONTENT_REAL_TIME, true, false, false, kScreen},
      {SCREEN_CONTENT_REAL_TIME, true, true, false, kLossless},
      {SCREEN_CONTENT_REAL_TIME, true, true, true, kScreen},
  };
  // The lossless strategy needs screen content, long-term references and a lossless link together,
  // and bEncInitiativeLTR must be off. Changing any one of these in the table gives one of the
  // other two strategies.
  for (const Case& k : kCases) {
    Encoder e(Param(640, 360, [&](SEncParamExt& x) {
      x.iUsageType = static_cast<EUsageType>(k.usage);
      x.bEnableLongTermReference = k.ltr;
      x.bIsLosslessLink = k.lossless;
      x.bEncInitiativeLTR = k.initiative;
      // Without long-term references the count is 0. With them it is 4 for screen content on a
      // lossless link and 2 otherwise, so a camera on a lossless link still asks for 2.
      x.iLTRRefNum = !k.ltr ? 0 : k.usage == SCREEN_CONTENT_REAL_TIME && k.lossless ? 4 : 2;
      x.iNumRefFrame = 16;  // room for the long-term pictures
    }));
    const std::string kWhat = std::to_string(k.usage) + " " + std::to_string(k.ltr) + std::to_string(k.lossless) +
                              std::to_string(k.initiative);
    ASSERT_EQ(e.result, 0) << kWhat;
    // Read from the validated parameters: the feature must not have been quietly switched off or
    // on to make the combination acceptable.
    EXPECT_EQ(e.p.bEnableLongTermReference, k.ltr) << kWhat;
    for (const auto& [level, line] : e.log.Lines()) EXPECT_NE(level, VARO_LOG_ERROR) << kWhat << ": " << line;
    IVaroReferenceStrategy* pStrategy = e.ctx->pReferenceStrategy;
    ASSERT_NE(pStrategy, nullptr) << kWhat;
    // The lossless class is tested before the screen class, so an object that matches both counts
    // as lossless. Anything that matches neither is taken as temporal.
    const Kind kGot = dynamic_cast<CVaroReference_LosslessWithLtr*>(pStrategy) != nullptr ? kLossless
                      : dynamic_cast<CVaroReference_Screen*>(pStrategy) != nullptr        ? kScreen
                                                                                          : kTemporal;
    EXPECT_EQ(kGot, k.want) << kWhat;
  }
}

TEST(VaroInitEncoderExtTest, CabacFillsItsInitialStatesAndWriterSlots) {
  Encoder e(Param(640, 360, [](SEncParamExt& x) {
    x.iEntropyCodingModeFlag = 1;
    // CABAC is not part of the Baseline profile, so the layer asks for a profile that permits it.
    x.sSpatialLayers[0].uiProfileIdc = PROFILE_HIGH;
  }));
  // For ctxIdx 0 the start state is worked out as (20 x 26 >> 4) - 15 = 32 - 15 = 17. A value up
  // to 63 gives MPS 0 and state 63 - 17 = 46, stored shifted left by one bit.
  ASSERT_EQ(e.result, 0);
  // ctxIdx 0 is (20, -15): at QP 26 preCtxState 17, state 46 with MPS 0.
  EXPECT_EQ(e.ctx->sVaroCabacContexts[1][26][0], 46 << 1);
  // State 62 with MPS 0 corresponds to a preCtxState of 1, the lowest value the clipping allows:
  // 63 - 1 = 62.
  EXPECT_EQ(e.ctx->sVaroCabacContexts[0][26][480], 62 << 1);
  EXPECT_EQ(e.ctx->pFuncList->pfWriteMbSyntax, &VaroWriteMbSyntaxCabac);
  EXPECT_EQ(e.ctx->pFuncList->pfGetWriterBitPos, &VaroCabacGetBitPos);
  // The byte copies of size-limited slicing are not needed here.
  EXPECT_EQ(e.ctx->pDynamicSliceBs[0], nullptr);
}

TEST(VaroInitEncoderExtTest, SliceThreadsGetWorkerBuffersAndTasks) {
  Encoder e(Param(640, 360, [](SEncParamExt& x) {
    x.iMultipleThreadIdc = 4;
    x.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    x.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
  }));
  ASSERT_EQ(e.result, 0);
  EXPECT_EQ(e.ctx->iActiveThreadsNum, 4);
  EXPECT_EQ(e.ctx->pSvcParam->iMultipleThreadIdc, 4);
  ASSERT_NE(e.ctx->pSmt, nullptr);
  ASSERT_NE(e.ctx->pTaskManager, nullptr);
  // The pool size is taken from the task manager and not assumed, since it need not equal the four
  // threads asked for.
  const int32_t kiWorkers = std::min(e.ctx->pTaskManager->GetPoolThreadCount(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    // Only slots with a worker get a buffer; the others must stay null. With a pool of four or
    // more, all four slots are filled.
    EXPECT_EQ(e.ctx->pSmt->pThreadBsBuffer[i] != nullptr, i < kiWorkers) << i;
    EXPECT_FALSE(e.ctx->pSmt->bThreadBsBufferInUse[i]);
  }
  EXPECT_EQ(e.ctx->pTaskManager->TaskCount(0), 4);
  EXPECT_EQ(e.ctx->pTaskManager->TaskCount(1), 0);
  const SDqLayer* kpLayer = e.ctx->ppDqLayerList[0];
  EXPECT_EQ(kpLayer->bSliceBsBufferFlag, 1);
  EXPECT_EQ(kpLayer->iMaxSliceNum, 4);
  // The layer's slice table holds pointers into the slice buffer of the first thread entry, not
  // copies, so that buffer must not move while the table is in use.
  EXPECT_EQ(kpLayer->ppSliceInLayer[3], &kpLayer->sSliceThreadInfo[0].pSliceBuffer[3]);
  // Each slice writes through its own bitstream writer, so slices encoded at the same time do not
  // share a write position.
  EXPECT_EQ(kpLayer->ppSliceInLayer[3]->pBsWriter, &kpLayer->ppSliceInLayer[3]->sSliceBs.sBsWrite);
}

TEST(VaroInitEncoderExtTest, LayersMacroblocksAndTables) {
  Encoder e(Param(640, 360, [](SEncParamExt& x) {
    x.iSpatialLayerNum = 2;
    x.sSpatialLayers[0].iVideoWidth = 320;
    x.sSpatialLayers[0].iVideoHeight = 180;
    x.sSpatialLayers[0].iSpatialBitrate = 300000;
    x.sSpatialLayers[1].iVideoWidth = 640;
    x.sSpatialLayers[1].iVideoHeight = 360;
    x.sSpatialLayers[1].iSpatialBitrate = 700000;
    x.iLoopFilterAlphaC0Offset = 2;
    x.iLoopFilterBetaOffset = -1;
  }));
  ASSERT_EQ(e.result, 0);
  sVaroEncCtx* c = e.ctx;
  const SDqLayer* kpBase = c->ppDqLayerList[0];
  const SDqLayer* kpTop = c->ppDqLayerList[1];
  EXPECT_EQ(kpBase->iMbWidth, 20);
  EXPECT_EQ(kpBase->iMbHeight, 12);  // 180 rounded up to 192
  EXPECT_EQ(kpTop->iMbWidth, 40);
  // 360 lines are 22.5 macroblocks and round up to 23, just as the base layer's 11.25 become 12.
  EXPECT_EQ(kpTop->iMbHeight, 23);
  // The layer holds twice the configured offsets, 2 becoming 4 and -1 becoming -2, because the
  // stream codes these offsets in halves.
  EXPECT_EQ(kpBase->iLoopFilterAlphaC0Offset, 4);
  EXPECT_EQ(kpBase->iLoopFilterBetaOffset, -2);
  // Parameter sets: an SPS for the base, a subset SPS for the top.
  EXPECT_EQ(c->iSpsNum, 1);
  EXPECT_EQ(c->iSubsetSpsNum, 1);
  EXPECT_EQ(c->iPpsNum, 2);
  EXPECT_EQ(kpBase->pSps, &c->pSpsArray[0]);
  EXPECT_EQ(kpTop->pSubsetSps, &c->pSubsetArray[0]);
  EXPECT_EQ(kpTop->pPps, &c->pPPSArray[1]);
  EXPECT_EQ(c->pDqIdcMap[1].iPpsId, 1);
  EXPECT_EQ(c->pDqIdcMap[1].uiSpatialId, 1);
  // Macroblock records: the top layer follows the base; vectors alternate sets.
  const int32_t kiTopMbs = 40 * 23;
  EXPECT_EQ(kpTop->pMbList, kpBase->pMbList + 20 * 12);
  // Index 41 in a row of 40 is column 1 of row 1, the first macroblock with all four neighbours:
  // left, top, top right and top left.
  const SMB& kMb = kpTop->pMbList[41];
  EXPECT_EQ(kMb.iMbX, 1);
  EXPECT_EQ(kMb.iMbY, 1);
  EXPECT_EQ(kMb.uiNeighborAvail, 1 | 2 | 4 | 8);
  // Motion data has two sets, each sized by the largest layer. The top layer's set therefore
  // begins 920 macroblocks in, not after the base layer's 240, and each macroblock takes 16
  // vectors.
  EXPECT_EQ(kMb.sMv, c->pMvUnitBlock4x4 + (kiTopMbs + 41) * 16);
  EXPECT_EQ(kpBase->pMbList[41].sMv, c->pMvUnitBlock4x4 + 41 * 16);
  // The non-zero counts have no such second set: the top layer starts at the front of the array,
  // with 24 entries for each macroblock.
  EXPECT_EQ(kMb.pNonZeroCount, c->pNonZeroCountBlocks + 41 * 24);
  EXPECT_EQ(kMb.pRefIndex, c->pRefIndexBlock4x4 + (kiTopMbs + 41) * 4);
  EXPECT_EQ(kpTop->pMbList[0].uiNeighborAvail, 0);
  // Macroblock 39 ends the first row, so only its left neighbour, value 1, is available.
  EXPECT_EQ(kpTop->pMbList[39].uiNeighborAvail, 1);
  // Stride tables follow the pictures' line sizes.
  const SPicture* kpPic = c->ppRefPicListExt[1]->pRef[0];
  SBlockOffsets want;
  // The expected offsets are computed from the allocated picture's line sizes and not from its
  // width, since padding makes a line longer than the picture.
  VaroInitBlockOffsets(&want, kpPic->iLineSize[0], kpPic->iLineSize[1]);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(c->pStrideTab->pStrideDecBlockOffset[1][0][i], want.iBlockOffset[i]) << i;
    EXPECT_EQ(c->sBlockOffsets[1].iBlockOffset[i], want.iBlockOffset[i]) << i;
  }
  EXPECT_EQ(c->pStrideTab->pMbIndexX[1][41], 1);
  EXPECT_EQ(c->pStrideTab->pMbIndexY[1][41], 1);
  // The base layer's last macroblock is 239, and 239 / 20 is row 11.
  EXPECT_EQ(c->pStrideTab->pMbIndexY[0][20 * 12 - 1], 11);
  // Vector ranges of camera video: 64 samples, MVD range 130, 1041 entries per QP.
  EXPECT_EQ(c->iMvRange, 64);
  EXPECT_EQ(c->iMvdRange, 130);
  // The MVD range counts whole samples and the table quarter samples, in both directions and with
  // zero: 2 x 4 x 130 + 1 = 1041.
  EXPECT_EQ(c->iMvdCostTableSize, 1041);
  // Points at the middle of the row for QP 51, entry 520, so that a signed difference can be used
  // directly as the index, as the negative one below does.
  const uint16_t* kpRow51 = c->pMvdCostTable + 51 * 1041 + 520;
  EXPECT_EQ(kpRow51[0], 58);
  EXPECT_EQ(kpRow51[1], 3 * 58);
  EXPECT_EQ(kpRow51[-4], 7 * 58);
  // Reference pools of iMaxNumRefFrame + 1 pictures, each layer its size.
  EXPECT_EQ(c->ppRefPicListExt[0]->pRef[0]->iWidthInPixel, 320);
  EXPECT_NE(c->ppRefPicListExt[1]->pRef[c->pSvcParam->iMaxNumRefFrame], nullptr);
  EXPECT_EQ(c->ppRefPicListExt[1]->pRef[c->pSvcParam->iMaxNumRefFrame + 1], nullptr);
  EXPECT_EQ(c->ppRefPicListExt[1]->pNextBuffer, c->ppRefPicListExt[1]->pRef[0]);
  // Layer counters start an IDR period.
  EXPECT_TRUE(c->pSvcParam->sDependencyLayers[1].bEncCurFrmAsIdrFlag);
  EXPECT_EQ(c->pLtr[1].uiLtrMarkState, static_cast<uint32_t>(NO_LTR_MARKING_FEEDBACK));
  EXPECT_EQ(c->pLtr[1].iLtrMarkFbFrameNum, -1);
}

// Two limits meet here: one from the usage, 64 for camera and 504 for screen content, and one from
// the level. The smaller wins, so level 1.0 gives 63 and level 2.1 gives 255. The MVD range is 2 x
// (range + 1), for example 2 x 505 = 1010.
TEST(VaroInitEncoderExtTest, MvRangesFollowTheLowestLevelAndUsage) {
  struct Case {
    int32_t usage;
    int32_t level;
    float fps;
    int32_t range, mvd;
  };
  for (const Case& c : {Case{CAMERA_VIDEO_REAL_TIME, LEVEL_1_0, 15.f, 63, 128},
                        Case{CAMERA_VIDEO_REAL_TIME, LEVEL_3_1, 30.f, 64, 130},
                        Case{SCREEN_CONTENT_REAL_TIME, LEVEL_3_1, 30.f, 504, 1010},
                        Case{SCREEN_CONTENT_REAL_TIME, LEVEL_2_1, 30.f, 255, 512}}) {
    SCOPED_TRACE(c.level);
    Encoder e(Param(176, 144, [&](SEncParamExt& x) {
      x.iUsageType = c.usage;
      // At 176 x 144 a picture has 99 macroblocks, and 15 pictures a second make 1485, exactly
      // what level 1.0 permits. A higher rate would not fit the level under test.
      x.fMaxFrameRate = c.fps;
      x.sSpatialLayers[0].fFrameRate = c.fps;
      x.sSpatialLayers[0].uiLevelIdc = c.level;
      // The bit rates stay below the 64 kbit/s of level 1.0, so that the rate gives no cause to
      // raise the requested level.
      x.iTargetBitrate = 50000;
      x.sSpatialLayers[0].iSpatialBitrate = 50000;
      x.sSpatialLayers[0].iMaxSpatialBitrate = 60000;
    }));
    EXPECT_EQ(e.ctx->pSvcParam->sSpatialLayers[0].uiLevelIdc, c.level);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.ctx->iMvRange, c.range);
    EXPECT_EQ(e.ctx->iMvdRange, c.mvd);
  }
}

// The release has to come before the new request, and both work on a living context: parameter
// sets and reference list objects keep their addresses while the rest is built again.
TEST(VaroInitEncoderExtTest, ResolutionChangeReplansSizeDependentMemory) {
  Encoder e(Param(640, 360));
  ASSERT_EQ(e.result, 0);
  const uint32_t kuiUsage = e.ctx->pMemAlign->VaroGetMemoryUsage();
  SRefList* pKeptList = e.ctx->ppRefPicListExt[0];
  SVaroSeqParamSet* pKeptSps = e.ctx->pSpsArray;
  FreeMemorySvcForResolutionChange(&e.ctx);
  EXPECT_EQ(e.ctx->pOut, nullptr);
  EXPECT_EQ(e.ctx->ppDqLayerList, nullptr);
  EXPECT_EQ(e.ctx->pReferenceStrategy, nullptr);
  EXPECT_EQ(e.ctx->ppRefPicListExt[0], pKeptList);
  EXPECT_LT(e.ctx->pMemAlign->VaroGetMemoryUsage(), kuiUsage);
  ASSERT_EQ(RequestMemorySvcForResolutionChange(&e.ctx), 0);
  EXPECT_EQ(e.ctx->pSpsArray, pKeptSps);
  // The new layers must point into the parameter-set array that was kept, not into a second one.
  EXPECT_EQ(e.ctx->ppDqLayerList[0]->pSps, &pKeptSps[0]);
  EXPECT_NE(e.ctx->pReferenceStrategy, nullptr);
  // The size has not changed, so the total must match to the byte. A larger total would mean that
  // something was allocated again without having been released.
  EXPECT_EQ(e.ctx->pMemAlign->VaroGetMemoryUsage(), kuiUsage);
}

// The table has one row for each QP from 0 to 51, and a row of 9 covers differences from -4 to 4
// with zero at index 4. A cost is lambda times the bits of the signed Exp-Golomb code: at QP 51 a
// difference of 4 costs 58 x 7 = 406.
TEST(MvdCostTableTest, LambdaTimesSignedGolombLength) {
  std::vector<uint16_t> table(52 * 9);
  FillMvdCostTable(table.data(), 9);
  const int32_t kiLengths[9] = {7, 5, 5, 3, 1, 3, 5, 5, 7};  // d = -4..4
  for (int32_t qp : {0, 13, 14, 29, 37, 38, 51}) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(table[qp * 9 + i], VaroMvdLambda(qp) * kiLengths[i]) << qp << " " << i;
  }
  EXPECT_EQ(VaroMvdLambda(13), 1);
  EXPECT_EQ(VaroMvdLambda(14), 2);
  EXPECT_EQ(VaroMvdLambda(38), 15);
  EXPECT_EQ(VaroMvdLambda(51), 58);
  // The smallest table has one entry for each QP, for a difference of zero. That code is one bit
  // long, so the entry equals lambda itself.
  std::vector<uint16_t> single(52);
  FillMvdCostTable(single.data(), 1);
  EXPECT_EQ(single[0], 1);
  EXPECT_EQ(single[51], 58);
}

}  // namespace
}  // namespace VaroEnc
