// Slice lists of a layer: growth, re-ordering and the frame's NAL list.
#include "codec/h264/encoder/slice_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/log_capture_for_test.h"

namespace VaroEnc {
namespace {

using VaroCommon::CMemoryAlign;

// A real context of one 640x360 layer; the current layer is layer 0.
struct Context {
  explicit Context(const std::function<void(SEncParamExt&)>& set = nullptr) {
    SEncParamExt ext;
    FillDefaultParams(&ext);
    ext.iPicWidth = 640;
    ext.iPicHeight = 360;
    ext.iTargetBitrate = 1000000;
    ext.iRCMode = RC_OFF_MODE;
    ext.fMaxFrameRate = 30.0f;
    if (set) set(ext);
    SVaroSvcCodingParam p;
    p.FillDefault();
    ParamTranscode(&p, &ext);
    // A constructor cannot use ASSERT, so a failed start is only recorded here; tests that
    // dereference ctx first check it with ASSERT_NE.
    EXPECT_EQ(VaroInitEncoderExt(&ctx, &p, log.Ctx(), nullptr), 0);
    if (ctx != nullptr) ctx->pCurDqLayer = ctx->ppDqLayerList[0];
  }
  // The body of the destructor runs before the members are destroyed, so the log handed to the
  // encoder at start-up still exists while the encoder is torn down.
  ~Context() { VaroUninitEncoderExt(&ctx); }
  SDqLayer* Layer() { return ctx->pCurDqLayer; }
  uint32_t Usage() { return ctx->pMemAlign->VaroGetMemoryUsage(); }
  LogCapture log;
  sVaroEncCtx* ctx = nullptr;
};

TEST(SliceGrowthTest, OnePartitionDoubles) {
  Context c;
  ASSERT_NE(c.ctx, nullptr);
  std::vector<SSlice> list(8);
  EXPECT_EQ(NewSliceCountOfGrowth(c.ctx, c.Layer(), list.data(), 7, 8), 16);
  // Only the counts matter here: index 15 lies outside the eight records, so the one-partition
  // case has to decide without reading the record.
  EXPECT_EQ(NewSliceCountOfGrowth(c.ctx, c.Layer(), list.data(), 15, 16), 32);
}

TEST(SliceGrowthTest, SeveralPartitionsGrowByWhatIsLeft) {
  Context c;
  ASSERT_NE(c.ctx, nullptr);
  c.ctx->iPartitionNum = 2;
  SDqLayer* pLayer = c.Layer();
  pLayer->FirstMbIdxOfPartition[1] = 100;
  pLayer->EndMbIdxOfPartition[1] = 199;
  pLayer->LastCodedMbIdxOfPartition[1] = 139;  // 100 macroblocks, 60 left
  std::vector<SSlice> list(4);
  // A slice belongs to the partition given by its index modulo the partition count, 7 % 2 = 1, so
  // the record at iLastIdx 3 selects the entries [1] set above.
  list[3].iSliceIdx = 7;  // partition 1
  // max(ratio 61 x 4 / 100 = 2, 4 / 2 = 2) more
  EXPECT_EQ(NewSliceCountOfGrowth(c.ctx, pLayer, list.data(), 3, 4), 6);
  // 91 x 4 / 100 is 3 after integer division; it beats the half, 4 / 2 = 2, so the list grows from
  // 4 to 7.
  pLayer->LastCodedMbIdxOfPartition[1] = 109;  // 90 left: 91 x 4 / 100 = 3
  EXPECT_EQ(NewSliceCountOfGrowth(c.ctx, pLayer, list.data(), 3, 4), 7);
  pLayer->LastCodedMbIdxOfPartition[1] = 199;  // nothing left: ratio 1, grows by half
  EXPECT_EQ(NewSliceCountOfGrowth(c.ctx, pLayer, list.data(), 3, 4), 6);
}

// Growth moves the old records with the buffers they hold and fills in new ones from three
// sources: header fields from record 0, the reference count and QP from the context, and fresh
// macroblock caches.
TEST(SliceGrowthTest, ReallocationKeepsRecordsAndPreparesNewOnes) {
  Context c([](SEncParamExt& e) {
    e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
  });
  ASSERT_NE(c.ctx, nullptr);
  SDqLayer* pLayer = c.Layer();
  SSliceThreadInfo& info = pLayer->sSliceThreadInfo[0];
  ASSERT_EQ(info.iMaxSliceNum, 4);
  SSlice* pOld = info.pSliceBuffer;
  // These values are put in record 0 only and are expected again in records 4 to 7, which shows
  // that record 0 is the model for new records.
  pOld[0].bSliceHeaderExt = 1;
  pOld[0].sSliceHeader.iPpsId = 3;
  pOld[0].sSliceHeader.pPps = &c.ctx->pPPSArray[0];
  pOld[0].sSliceHeader.sRefMarking.bLongTermRefFlag = 1;
  pOld[0].sSliceHeader.sRefReordering[1].uiReorderingOfPicNumsIdc = 3;
  pOld[2].iSliceIdx = 2;
  // Comparing this address later tells a moved buffer from one that was allocated again.
  int16_t* pKeptDct = pOld[2].sMbCache.pDct;
  c.ctx->uiRefCountRequest = 2;
  c.ctx->iGlobalQp = 30;
  const uint32_t kuiUsage = c.Usage();
  const SSliceArgument& kArg = c.ctx->pSvcParam->sSpatialLayers[0].sSliceArgument;

  ASSERT_EQ(ReallocateSliceList(c.ctx, &kArg, &info.pSliceBuffer, 4, 8), 0);
  // ReallocateSliceList gets only the address of the list pointer, so storing the new count is
  // left to its caller.
  info.iMaxSliceNum = 8;
  SSlice* pNew = info.pSliceBuffer;
  // The new array is allocated while the old one still exists, so the addresses must differ; pOld
  // is only compared from here on, not read.
  EXPECT_NE(pNew, pOld);
  EXPECT_EQ(pNew[2].sMbCache.pDct, pKeptDct);
  EXPECT_EQ(pNew[2].iSliceIdx, 2);
  for (int i = 4; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pNew[i].iSliceIdx, -1);
    EXPECT_EQ(pNew[i].pBsWriter, &c.ctx->pOut->sBsWrite);
    EXPECT_NE(pNew[i].sMbCache.pBufferInterPredMe, nullptr);
    EXPECT_EQ(pNew[i].bSliceHeaderExt, 1);
    EXPECT_EQ(pNew[i].sSliceHeader.iPpsId, 3);
    EXPECT_EQ(pNew[i].sSliceHeader.pPps, &c.ctx->pPPSArray[0]);
    EXPECT_EQ(pNew[i].sSliceHeader.sRefMarking.bLongTermRefFlag, 1);
    EXPECT_EQ(pNew[i].sSliceHeader.sRefReordering[1].uiReorderingOfPicNumsIdc, 3);
    EXPECT_EQ(pNew[i].sSliceHeader.uiRefCountRequest, 2);
    EXPECT_EQ(pNew[i].sSliceRc.iCalculatedQpSlice, 30);
    EXPECT_EQ(pNew[i].sSliceBs.uiSize, static_cast<uint32_t>(c.ctx->iSliceBufferSize[0]));
  }
  EXPECT_GT(c.Usage(), kuiUsage);

  // Growing to the same count only copies the records.
  const uint32_t kuiGrown = c.Usage();
  const uint64_t kuiHeapCalls = c.ctx->pMemAlign->GetAllocationCountForTesting();
  ASSERT_EQ(ReallocateSliceList(c.ctx, &kArg, &info.pSliceBuffer, 8, 8), 0);
  // With no new records there are no cache buffers to allocate, so exactly one allocation is
  // expected.
  EXPECT_EQ(c.ctx->pMemAlign->GetAllocationCountForTesting(), kuiHeapCalls + 1);  // the array alone
  EXPECT_EQ(c.Usage(), kuiGrown);
  EXPECT_EQ(info.pSliceBuffer[2].sMbCache.pDct, pKeptDct);
  EXPECT_EQ(info.pSliceBuffer[6].iSliceIdx, -1);

  // A smaller list copies what fits and releases what the dropped records held.
  ASSERT_EQ(ReallocateSliceList(c.ctx, &kArg, &info.pSliceBuffer, 8, 4), 0);
  info.iMaxSliceNum = 4;
  EXPECT_EQ(info.pSliceBuffer[2].sMbCache.pDct, pKeptDct);
  // The first measurement was taken with four records, so coming back to the same figure shows
  // that the buffers of records 4 to 7 were released.
  EXPECT_EQ(c.Usage(), kuiUsage);
}

// Growing from 1 to 4 adds three records with eight cache buffers each, so with the array there
// are 25 allocations. Each is made to fail once, and afterwards the list pointer and the memory in
// use must be as before, which means a partial growth is fully undone.
TEST(SliceGrowthTest, FailedReallocationKeepsTheOldList) {
  Context c;
  ASSERT_NE(c.ctx, nullptr);
  SSliceThreadInfo& info = c.Layer()->sSliceThreadInfo[0];
  SSlice* pOld = info.pSliceBuffer;
  const uint32_t kuiUsage = c.Usage();
  const SSliceArgument& kArg = c.ctx->pSvcParam->sSpatialLayers[0].sSliceArgument;
  // Each allocation of the growth in turn: the array, then the buffers of the new records.
  for (uint64_t n = 1; n <= 1 + 3 * 8; ++n) {
    CMemoryAlign::FailAllocationForTesting(n);
    EXPECT_EQ(ReallocateSliceList(c.ctx, &kArg, &info.pSliceBuffer, 1, 4), 1) << n;
    // Zero switches the forced failure off, so it cannot hit a later allocation.
    CMemoryAlign::FailAllocationForTesting(0);
    EXPECT_EQ(info.pSliceBuffer, pOld);
    EXPECT_EQ(c.Usage(), kuiUsage) << n;
  }
  // The message about the array belongs to n = 1 alone; the other 24 rounds fail at a buffer of a
  // record.
  EXPECT_EQ(c.log.Count("CVaroH264SVCEncoder::ReallocateSliceList: pNewSliceList is NULL"), 1);
  // A negative QP is refused with the missing-argument result, and this refusal must not leave
  // memory behind either.
  c.ctx->iGlobalQp = -1;
  EXPECT_EQ(ReallocateSliceList(c.ctx, &kArg, &info.pSliceBuffer, 1, 4), 16);
  EXPECT_EQ(c.Usage(), kuiUsage);
  EXPECT_EQ(ReallocateSliceList(c.ctx, nullptr, &info.pSliceBuffer, 1, 4), 16);
  EXPECT_EQ(ReallocateSliceList(c.ctx, &kArg, nullptr, 1, 4), 16);
}

TEST(SliceGrowthTest, WorkerListAndLayerTablesGrowTogether) {
  Context c([](SEncParamExt& e) {
    e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    e.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
  });
  ASSERT_NE(c.ctx, nullptr);
  SDqLayer* pLayer = c.Layer();
  ASSERT_EQ(pLayer->iMaxSliceNum, 35);
  // A mark in the last old entry shows that the copy reaches the end of the old table; entry 35 is
  // the first new one and must be zero.
  pLayer->pFirstMbIdxOfSlice[34] = 777;
  ASSERT_EQ(ReallocSliceBuffer(c.ctx), 0);
  EXPECT_EQ(pLayer->sSliceThreadInfo[0].iMaxSliceNum, 70);
  EXPECT_EQ(pLayer->iMaxSliceNum, 70);
  EXPECT_EQ(pLayer->pFirstMbIdxOfSlice[34], 777);
  EXPECT_EQ(pLayer->pFirstMbIdxOfSlice[35], 0);
  // Growth moves the worker's array, so the entries of the slice table have to point into the new
  // array.
  EXPECT_EQ(pLayer->ppSliceInLayer[69], &pLayer->sSliceThreadInfo[0].pSliceBuffer[69]);
  // Grows the list of worker 0 once more by doubling, from 70 to 140; this call takes one worker,
  // unlike ReallocSliceBuffer, which also extended the layer tables above.
  ASSERT_EQ(GrowThreadSliceList(c.ctx, pLayer, 0, 0), 0);
  EXPECT_EQ(pLayer->sSliceThreadInfo[0].iMaxSliceNum, 140);
  EXPECT_EQ(GrowThreadSliceList(c.ctx, pLayer, 0, 1), 16);  // an empty worker list
}

// The three tables are allocated in a fixed order: slice table, first macroblocks, counts. Failing
// the n-th allocation must therefore give message n - 1 and leave the three old pointers in place,
// even when earlier allocations of the same call succeeded.
TEST(ExtendLayerBufferTest, AllTablesOrNone) {
  Context c([](SEncParamExt& e) {
    e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
  });
  ASSERT_NE(c.ctx, nullptr);
  SDqLayer* pLayer = c.Layer();
  SSlice** ppOld = pLayer->ppSliceInLayer;
  int32_t* pFirst = pLayer->pFirstMbIdxOfSlice;
  int32_t* pCount = pLayer->pCountMbNumInSlice;
  const uint32_t kuiUsage = c.Usage();
  const char* kMessages[3] = {"CVaroH264SVCEncoder::ExtendLayerBuffer: ppSlice is NULL",
                              "CVaroH264SVCEncoder::ExtendLayerBuffer: pFirstMbIdxOfSlice is NULL",
                              "CVaroH264SVCEncoder::ExtendLayerBuffer: pCountMbNumInSlice is NULL"};
  for (uint64_t n = 1; n <= 3; ++n) {
    CMemoryAlign::FailAllocationForTesting(n);
    EXPECT_EQ(ExtendLayerBuffer(c.ctx, 3, 6), 1);
    CMemoryAlign::FailAllocationForTesting(0);
    EXPECT_EQ(c.log.Count(kMessages[n - 1]), 1);
    EXPECT_EQ(pLayer->ppSliceInLayer, ppOld);
    EXPECT_EQ(pLayer->pFirstMbIdxOfSlice, pFirst);
    EXPECT_EQ(pLayer->pCountMbNumInSlice, pCount);
    EXPECT_EQ(c.Usage(), kuiUsage);
  }
  // The values are copied out first, because the old table no longer belongs to the layer after
  // the extension.
  const std::vector<int32_t> kFirst(pFirst, pFirst + 3);
  ASSERT_EQ(ExtendLayerBuffer(c.ctx, 3, 6), 0);
  EXPECT_NE(pLayer->pFirstMbIdxOfSlice, pFirst);
  EXPECT_EQ(std::vector<int32_t>(pLayer->pFirstMbIdxOfSlice, pLayer->pFirstMbIdxOfSlice + 3), kFirst);
  EXPECT_EQ(pLayer->pFirstMbIdxOfSlice[5], 0);
  EXPECT_EQ(pLayer->pCountMbNumInSlice[5], 0);
}

// Two workers' lists as a size-limited picture left them.
struct TwoWorkers {
  // Builds the state by hand, without starting an encoder. Records beyond the coded ones get index
  // -1, which marks them unused. The layer points into the two lists and the table, so these
  // vectors must not be resized afterwards, and a copy of the struct would still point into the
  // first one.
  TwoWorkers(std::vector<int32_t> coded0, std::vector<int32_t> coded1, int32_t perList) {
    ctx = std::make_unique<sVaroEncCtx>();
    ctx->pCurDqLayer = &layer;
    ctx->iPartitionNum = 2;
    lists[0].resize(perList);
    lists[1].resize(perList);
    for (int t = 0; t < 2; ++t) {
      const std::vector<int32_t>& coded = t == 0 ? coded0 : coded1;
      for (int i = 0; i < perList; ++i) lists[t][i].iSliceIdx = i < static_cast<int>(coded.size()) ? coded[i] : -1;
      layer.sSliceThreadInfo[t].pSliceBuffer = lists[t].data();
      layer.sSliceThreadInfo[t].iMaxSliceNum = perList;
      layer.NumSliceCodedOfPartition[t] = static_cast<int32_t>(coded.size());
    }
    layer.iMaxSliceNum = 2 * perList;
    table.resize(layer.iMaxSliceNum);
    layer.ppSliceInLayer = table.data();
    // The frame total is the sum of both workers, the value the re-ordering checks against the
    // partition counts.
    layer.sSliceSeg.iSliceNumInFrame = static_cast<int32_t>(coded0.size() + coded1.size());
  }
  std::unique_ptr<sVaroEncCtx> ctx;
  SDqLayer layer{};
  std::vector<SSlice> lists[2];
  std::vector<SSlice*> table;
};

// Slice n belongs to partition n % 2 and is number n / 2 within it. Its place in the picture is
// that number plus the slices of the partitions before it. Slices 0, 2, 4 take places 0, 1, 2;
// slice 1 takes 3 + 0 = 3 and slice 3 takes 3 + 1 = 4. The records' indices are rewritten to
// match.
TEST(ReOrderSliceTest, SlicesOfTwoWorkersTakeTheirPictureOrder) {
  // Worker 0 coded slices 0, 2, 4 (partition 0), worker 1 slices 1, 3.
  TwoWorkers w({0, 2, 4}, {1, 3}, 4);
  ASSERT_EQ(ReOrderSliceInLayer(w.ctx.get(), SM_SIZELIMITED_SLICE, 2), 0);
  EXPECT_EQ(w.layer.ppSliceInLayer[4], &w.lists[1][1]);  // coded as 3: partition 1, second slice
  EXPECT_EQ(w.layer.ppSliceInLayer[0], &w.lists[0][0]);
  EXPECT_EQ(w.layer.ppSliceInLayer[1], &w.lists[0][1]);
  EXPECT_EQ(w.layer.ppSliceInLayer[2], &w.lists[0][2]);
  EXPECT_EQ(w.layer.ppSliceInLayer[3], &w.lists[1][0]);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.layer.ppSliceInLayer[i]->iSliceIdx, i);
  EXPECT_EQ(w.layer.ppSliceInLayer[5], &w.lists[0][3]);  // unused records follow
  EXPECT_EQ(w.layer.ppSliceInLayer[6], &w.lists[1][2]);
  EXPECT_EQ(w.layer.ppSliceInLayer[7], &w.lists[1][3]);
}

// Each block breaks one condition of the otherwise valid case above and expects result 4,
// kSliceInconsistent.
TEST(ReOrderSliceTest, InconsistentCountsAreRefused) {
  {
    TwoWorkers w({0, 2, 4}, {1, 3}, 4);
    w.layer.sSliceSeg.iSliceNumInFrame = 6;  // the partitions coded 5
    EXPECT_EQ(ReOrderSliceInLayer(w.ctx.get(), SM_SIZELIMITED_SLICE, 2), 4);
  }
  {
    // Both records with index 2 map to place 1, so place 2 would stay without a slice.
    TwoWorkers w({0, 2, 2}, {1, 3}, 4);  // two records claim one slice
    EXPECT_EQ(ReOrderSliceInLayer(w.ctx.get(), SM_SIZELIMITED_SLICE, 2), 4);
  }
  {
    // Index 40 would be number 20 of partition 0, while the table holds eight entries.
    TwoWorkers w({0, 2, 40}, {1, 3}, 4);  // an index beyond the table
    EXPECT_EQ(ReOrderSliceInLayer(w.ctx.get(), SM_SIZELIMITED_SLICE, 2), 4);
  }
  {
    TwoWorkers w({0, 2, 4}, {1, 3}, 4);
    w.layer.sSliceThreadInfo[1].pSliceBuffer = nullptr;
    EXPECT_EQ(ReOrderSliceInLayer(w.ctx.get(), SM_SIZELIMITED_SLICE, 2), 4);
  }
}

TEST(SliceLayerInfoUpdateTest, CountsNalsAndGrowsTheNalListWhenNeeded) {
  Context c;
  ASSERT_NE(c.ctx, nullptr);
  SDqLayer* pLayer = c.Layer();
  SSlice* pSlice = pLayer->ppSliceInLayer[0];
  pSlice->iSliceIdx = 0;
  pSlice->sSliceBs.uiBsPos = 100;
  pSlice->sSliceBs.iNalIndex = 2;
  auto fbi = std::make_unique<SFrameBSInfo>();
  // The layer before already used three NAL units, so the two of this slice have to fit behind
  // them in the frame's list.
  fbi->sLayerInfo[0].iNalCount = 3;
  fbi->sLayerInfo[0].pNalLengthInByte = c.ctx->pOut->pNalLen;
  SLayerBSInfo* pCur = &fbi->sLayerInfo[1];
  const uint64_t kuiCalls = c.ctx->pMemAlign->GetAllocationCountForTesting();
  ASSERT_EQ(SliceLayerInfoUpdate(c.ctx, fbi.get(), pCur, SM_SINGLE_SLICE), 0);
  EXPECT_EQ(pCur->iNalCount, 2);
  EXPECT_EQ(c.ctx->pMemAlign->GetAllocationCountForTesting(), kuiCalls);  // nothing grew

  // More NAL units than the list holds: it grows and the layer entries follow.
  const int32_t kiCapacity = c.ctx->pOut->iCountNals;
  c.ctx->pOut->pNalLen[1] = 1234;
  c.ctx->pOut->sNalList[1].iPayloadSize = 55;
  // The earlier layer now fills the whole list, so not even one more NAL unit fits.
  fbi->sLayerInfo[0].iNalCount = kiCapacity;
  c.ctx->bNeedPrefixNal = true;
  ASSERT_EQ(SliceLayerInfoUpdate(c.ctx, fbi.get(), pCur, SM_SINGLE_SLICE), 0);
  // The list grows by two entries per slice, one for the slice and one for its prefix NAL unit, on
  // top of the old capacity.
  EXPECT_EQ(c.ctx->pOut->iCountNals, (1 + 1) * pLayer->iMaxSliceNum + kiCapacity);
  EXPECT_EQ(c.ctx->pOut->pNalLen[1], 1234);
  EXPECT_EQ(c.ctx->pOut->sNalList[1].iPayloadSize, 55);
  // Both layer entries point into the length array, which has moved. Layer 0 must start at its
  // beginning, and the current layer behind the kiCapacity lengths of layer 0.
  EXPECT_EQ(fbi->sLayerInfo[0].pNalLengthInByte, c.ctx->pOut->pNalLen);
  EXPECT_EQ(pCur->pNalLengthInByte, c.ctx->pOut->pNalLen + kiCapacity);

  // A failed growth leaves the list as it was.
  SVaroNalRaw* pList = c.ctx->pOut->sNalList;
  // The second allocation is the length array; the NAL list allocated just before it must not have
  // replaced the old one.
  CMemoryAlign::FailAllocationForTesting(2);
  EXPECT_EQ(FrameBsRealloc(c.ctx, fbi.get(), pCur, 1), 1);
  CMemoryAlign::FailAllocationForTesting(0);
  EXPECT_EQ(c.ctx->pOut->sNalList, pList);
  EXPECT_EQ(c.log.Count("CVaroH264SVCEncoder::FrameBsRealloc: pNalLen is NULL"), 1);
}

TEST(InitAllSlicesInThreadTest, MarksEverySliceUnused) {
  Context c([](SEncParamExt& e) {
    e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
  });
  ASSERT_NE(c.ctx, nullptr);
  SDqLayer* pLayer = c.Layer();
  pLayer->sSliceThreadInfo[0].iCodedSliceNum = 2;
  ASSERT_EQ(InitAllSlicesInThread(c.ctx), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pLayer->ppSliceInLayer[i]->iSliceIdx, -1);
  EXPECT_EQ(pLayer->sSliceThreadInfo[0].iCodedSliceNum, 0);
  pLayer->ppSliceInLayer[1] = nullptr;
  EXPECT_EQ(InitAllSlicesInThread(c.ctx), 4);
  // Puts the entry back, so the context is torn down with a complete table.
  pLayer->ppSliceInLayer[1] = &pLayer->sSliceThreadInfo[0].pSliceBuffer[1];
}

TEST(SliceListTest, RecordsOwnBuffersWhenAsked) {
  CMemoryAlign ma(16);
  std::vector<SSlice> list(2);
  SBitWriter frame{};
  // A buffer size of zero is refused before anything is allocated; the exact count of 20
  // allocations further down depends on that.
  EXPECT_EQ(InitSliceList(list.data(), &frame, 2, 0, true, &ma), 4);
  ASSERT_EQ(InitSliceList(list.data(), &frame, 2, 1000, true, &ma), 0);
  EXPECT_EQ(list[1].iSliceIdx, 1);
  EXPECT_EQ(list[1].pBsWriter, &list[1].sSliceBs.sBsWrite);
  EXPECT_NE(list[1].sSliceBs.pBs, nullptr);
  EXPECT_NE(list[1].sSliceBs.pBsRawNal, nullptr);
  EXPECT_EQ(list[1].sSliceBs.uiSize, 1000u);
  // Eight cache buffers and two bitstream buffers per record.
  EXPECT_EQ(ma.GetAllocationCountForTesting(), 2u * 10u);
  // FreeSliceBuffer also releases the array itself, so the array must come from the same
  // allocator. The byte copy hands the records' buffers over to it, and the pointers left in the
  // vector must not be used again.
  SSlice* pArray = static_cast<SSlice*>(ma.VaroMallocz(sizeof(SSlice) * 2, "pSliceBuffer"));
  std::memcpy(static_cast<void*>(pArray), list.data(), sizeof(SSlice) * 2);
  FreeSliceBuffer(&pArray, 2, &ma, "pSliceBuffer");
  EXPECT_EQ(pArray, nullptr);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), 0u);

  std::vector<SSlice> shared(1);
  // Without independent buffers a record writes into the frame's writer and gets no bitstream
  // memory, so freeing its macroblock cache is enough to bring the usage back to zero.
  ASSERT_EQ(InitSliceList(shared.data(), &frame, 1, 1000, false, &ma), 0);
  EXPECT_EQ(shared[0].pBsWriter, &frame);
  EXPECT_EQ(shared[0].sSliceBs.pBs, nullptr);
  VaroFreeMbCache(&shared[0], &ma);
  EXPECT_EQ(shared[0].sMbCache.pDct, nullptr);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), 0u);
}

}  // namespace
}  // namespace VaroEnc
