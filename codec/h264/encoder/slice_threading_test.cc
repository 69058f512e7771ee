// Parallel slice coding: the output with worker threads equals the output
// with one thread, load-balanced re-slicing, the packing and gathering of
// slices, the temporal-layer-0 relabel of multi-slice pictures, the task
// manager on the shared pool and the handling of failing tasks.
#include "codec/h264/encoder/slice_threading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/thread_pool.h"
#include "codec/h264/encoder/encoder_core.h"
#include "codec/h264/encoder/task_manager.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;
using namespace VaroEnc;

// ---- load-balanced slicing on a hand-made layer ----

// A layer of `width` x `height` macroblocks cut into slices of the given
// sizes, with the coding times of the previous picture.
struct SBalanceLayer {
  // The layer and the context below keep raw pointers into these vectors and into the other
  // members. The object must therefore stay where it was built, and the vectors must not be
  // resized, or those pointers dangle.
  std::vector<SSlice> slices;
  std::vector<SSlice*> table;
  std::vector<int32_t> first, count;
  std::vector<uint16_t> map;
  SDqLayer layer{};
  SVaroSvcCodingParam param{};
  SVaroSvcRc rc[MAX_SPATIAL_LAYER_NUM]{};
  SDqLayer* layers[MAX_SPATIAL_LAYER_NUM]{};
  sVaroEncCtx ctx{};

  SBalanceLayer(int32_t width, int32_t height, const std::vector<int32_t>& sizes, const std::vector<uint32_t>& times,
                int32_t rcMode = RC_OFF_MODE, int32_t mbPerGom = 0)
      : slices(sizes.size()), table(sizes.size()), first(sizes.size()), count(sizes.size()),
        map(static_cast<size_t>(width * height)) {
    // Slices are laid end to end in raster order: sizes {100, 100} give first = {0, 100}, and map
    // entries 0 to 99 hold slice 0, 100 to 199 slice 1. The sizes must add up to width x height,
    // since the map has exactly that many entries.
    int32_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      slices[i] = SSlice{};
      slices[i].iCountMbNumInSlice = sizes[i];
      slices[i].uiSliceConsumeTime = times[i];
      table[i] = &slices[i];
      first[i] = at;
      count[i] = sizes[i];
      for (int32_t j = at; j < at + sizes[i]; ++j) map[static_cast<size_t>(j)] = static_cast<uint16_t>(i);
      at += sizes[i];
    }
    layer.iMbWidth = static_cast<int16_t>(width);
    layer.iMbHeight = static_cast<int16_t>(height);
    // From here on the layer reads and writes the vectors themselves, which is why the tests can
    // look at count, first and map after a re-slicing without asking the layer.
    layer.ppSliceInLayer = table.data();
    layer.pFirstMbIdxOfSlice = first.data();
    layer.pCountMbNumInSlice = count.data();
    layer.iMaxSliceNum = static_cast<int32_t>(sizes.size());
    layer.sSliceSeg.iSliceNumInFrame = static_cast<int32_t>(sizes.size());
    layer.sSliceSeg.iMbNumInFrame = width * height;
    layer.sSliceSeg.pOverallMbMap = map.data();
    param.iRCMode = rcMode;
    param.iMultipleThreadIdc = 4;
    // The macroblocks per GOM matter to the cases that turn rate control on; the others leave this
    // at 0 with RC_OFF_MODE.
    rc[0].iNumberMbGom = mbPerGom;
    layers[0] = &layer;
    ctx.pSvcParam = &param;
    ctx.pVaroSvcRc = rc;
    ctx.ppDqLayerList = layers;
    ctx.pCurDqLayer = &layer;
  }

  // Re-slices the way the frame loop does: ratios, then the adjustment.
  int32_t Balance() {
    // The order matters: this call stores iSliceComplexRatio in the slices, and the adjustment
    // then divides the layer by those ratios.
    CalcSliceComplexRatio(&layer);
    return AdjustBaseLayer(&ctx);
  }
};

// Equal slices with times 3:1. The shares come out as 23 and 77 of 100, so slice 0 gets 200 x 23 /
// 100 = 46 macroblocks and slice 1 the remaining 154; the boundary moves from 100 back to 46.
TEST(H264LoadBalancingTest, FasterSliceGetsMoreMacroblocks) {
  SBalanceLayer b(20, 10, {100, 100}, {3000, 1000});
  EXPECT_EQ(b.Balance(), 1);
  EXPECT_EQ(b.slices[0].iSliceComplexRatio, 23);
  EXPECT_EQ(b.slices[1].iSliceComplexRatio, 77);
  EXPECT_EQ(b.count, (std::vector<int32_t>{46, 154}));
  EXPECT_EQ(b.first, (std::vector<int32_t>{0, 46}));
  EXPECT_TRUE(b.layer.bSliceMapChanged);
  EXPECT_EQ(b.map[45], 0);
  EXPECT_EQ(b.map[46], 1);
}

// A slice whose time was measured as 0 must not cause a division by zero. It enters with 100 x 100
// = 10000 and the other slice with 10000 / 100 = 100, so the shares are 10000 / 10100, rounded to
// 99, and 100 / 10100, rounded to 1.
TEST(H264LoadBalancingTest, ZeroTimeCountsAsHundredPerMacroblock) {
  SBalanceLayer b(20, 10, {100, 100}, {0, 100});
  CalcSliceComplexRatio(&b.layer);
  // a = 10000 and (10000 + 50) / 100 = 100: equal speeds.
  EXPECT_EQ(b.slices[0].iSliceComplexRatio, 99);
  EXPECT_EQ(b.slices[1].iSliceComplexRatio, 1);
}

TEST(H264LoadBalancingTest, OddAndSingleSliceCountsAreNeverRedivided) {
  struct SCase {
    std::vector<int32_t> sizes;
    std::vector<uint32_t> times;
  };
  // Both cases have times that would call for a new split if the slice count allowed one: 9000
  // against 100 with three slices, and a single slice with nothing to trade with.
  for (const SCase& c : {SCase{{60, 60, 80}, {9000, 100, 100}}, SCase{{200}, {5000}}}) {
    SBalanceLayer b(20, 10, c.sizes, c.times);
    b.Balance();
    EXPECT_EQ(b.count, c.sizes);
    EXPECT_FALSE(b.layer.bSliceMapChanged);
  }
}

TEST(H264LoadBalancingTest, RateControlKeepsWholeGomsAndMinimumSizes) {
  // 20 x 10 macroblocks, GOMs of two rows (40 MBs).
  SBalanceLayer b(20, 10, {50, 50, 50, 50}, {4000, 100, 100, 100}, RC_BITRATE_MODE, 40);
  // 4 x 40 < 200: re-sliced; every slice but the last holds whole GOMs and
  // at least one GOM.
  b.Balance();
  // The last slice is left out of the GOM checks because it takes what remains of the 200
  // macroblocks; the sum shows that none was lost or given twice.
  int32_t sum = 0;
  for (int32_t i = 0; i < 4; ++i) {
    if (i < 3) {
      EXPECT_EQ(b.count[i] % 40, 0) << i;
      EXPECT_GE(b.count[i], 40) << i;
    }
    sum += b.count[i];
  }
  EXPECT_EQ(sum, 200);
  EXPECT_TRUE(b.layer.bSliceMapChanged);

  // GOMs too large for the slice count: unchanged.
  SBalanceLayer big(20, 10, {100, 100}, {3000, 1000}, RC_BITRATE_MODE, 100);
  // Two GOMs of 100 already make up the 200 macroblocks, so no boundary could move by a whole GOM,
  // although the times differ 3:1.
  big.Balance();
  EXPECT_EQ(big.count, (std::vector<int32_t>{100, 100}));
}

TEST(H264LoadBalancingTest, NoSliceButTheLastFallsBelowOneRow) {
  // Slice 0 is so slow that it would get almost nothing.
  SBalanceLayer b(20, 10, {100, 100}, {1000000, 10});
  // Slice 0 has a share that rounds to nothing, so the floor of one row decides: 20 macroblocks
  // for it and 200 - 20 = 180 for the last slice.
  b.Balance();
  EXPECT_EQ(b.count[0], 20);
  EXPECT_EQ(b.count[1], 180);
  // And so fast that it would take everything: the last keeps a row.
  SBalanceLayer c(20, 10, {100, 100, 0, 0}, {10, 1000000, 0, 0});
  // A slice's size is held twice, in the count array and in the SSlice, so both are changed here.
  // The new list has four entries like the old one, which keeps the vector's storage and with it
  // the layer's pointer to it.
  c.count = {100, 60, 20, 20};
  c.slices[1].iCountMbNumInSlice = 60;
  c.slices[2].iCountMbNumInSlice = c.slices[3].iCountMbNumInSlice = 20;
  c.slices[2].uiSliceConsumeTime = c.slices[3].uiSliceConsumeTime = 1000000;
  c.Balance();
  // The exact split is left open; the rules checked are the floor of one row (20) for slices 0 to
  // 2 and a total that still covers the picture.
  for (int32_t i = 0; i < 3; ++i) EXPECT_GE(c.count[i], 20) << i;
  EXPECT_EQ(c.count[0] + c.count[1] + c.count[2] + c.count[3], 200);
}

// Neighbour flags after re-slicing, near the moved boundaries only, equal
// those of the whole layer worked out again.
TEST(H264LoadBalancingTest, ResliceUpdatesNeighbourFlagsLikeAFullPass) {
  struct SCase {
    int32_t width, height;
    std::vector<int32_t> sizes;
    std::vector<uint32_t> times;
    int32_t rcMode, mbPerGom;
  };
  // The first two cases move the single boundary back and then forward. The 7 x 9 layer starts
  // with boundaries in the middle of rows, the 80 x 45 ones have several boundaries, one of them
  // in GOMs of two rows, and 3 x 4 is very narrow.
  const SCase kCases[] = {
      {20, 10, {100, 100}, {3000, 1000}, RC_OFF_MODE, 0},
      {20, 10, {100, 100}, {1000, 3000}, RC_OFF_MODE, 0},
      {7, 9, {16, 16, 16, 15}, {900, 100, 400, 2000}, RC_OFF_MODE, 0},
      {80, 45, {900, 900, 900, 900}, {5000, 700, 700, 3000}, RC_OFF_MODE, 0},
      {80, 45, {900, 900, 900, 900}, {700, 5000, 3000, 700}, RC_BITRATE_MODE, 160},
      {3, 4, {6, 6}, {10, 1}, RC_OFF_MODE, 0},
  };
  for (const SCase& c : kCases) {
    SBalanceLayer b(c.width, c.height, c.sizes, c.times, c.rcMode, c.mbPerGom);
    std::vector<SMB> mbs(static_cast<size_t>(c.width * c.height));
    for (int32_t i = 0; i < c.width * c.height; ++i) {
      // The neighbour flags follow from a macroblock's position and the slice map, so these are
      // the fields the update needs filled in.
      mbs[i].iMbX = static_cast<int16_t>(i % c.width);
      mbs[i].iMbY = static_cast<int16_t>(i / c.width);
      mbs[i].iMbXY = i;
    }
    b.layer.pMbList = mbs.data();
    // Flags for the old slicing go in first. A macroblock that the partial update passes over then
    // keeps its old flags, and the comparison below shows whether leaving it alone was right.
    for (SMB& mb : mbs) VaroUpdateMbNeighborAvail(&b.layer, &mb, c.width, b.map[mb.iMbXY]);
    // A copy, because the re-slicing writes the new first macroblocks into the same array and the
    // update needs the old ones to find the moved boundaries.
    const std::vector<int32_t> kOldFirst = b.first;
    ASSERT_EQ(b.Balance(), 1) << c.width << "x" << c.height;
    // Without a moved boundary the comparison below would hold even if the update did nothing.
    ASSERT_NE(b.first, kOldFirst);
    VaroUpdateNeighborsAfterReslice(&b.layer, kOldFirst.data(), static_cast<int32_t>(c.sizes.size()));
    // The full pass runs on a copy so that mbs keeps the result of the partial update.
    std::vector<SMB> full = mbs;
    for (SMB& mb : full) VaroUpdateMbNeighborAvail(&b.layer, &mb, c.width, b.map[mb.iMbXY]);
    for (size_t i = 0; i < mbs.size(); ++i) {
      EXPECT_EQ(mbs[i].uiNeighborAvail, full[i].uiNeighborAvail) << c.width << "x" << c.height << " mb " << i;
      EXPECT_EQ(mbs[i].uiSliceIdc, full[i].uiSliceIdc) << c.width << "x" << c.height << " mb " << i;
    }
  }
}

// ---- packing, gathering and the relabel on hand-made slices ----

// Slices with one raw NAL unit each, coded as a P picture of temporal
// layer 1 that overshot its budget.
struct SRelabelPicture {
  // Bytes in a slice's packed buffer and in its raw buffer. The payloads here are two or three
  // bytes long, so a relabelled slice that grows by a byte still fits.
  static constexpr int32_t kCap = 256;
  std::unique_ptr<VaroCommon::CMemoryAlign> ma{new VaroCommon::CMemoryAlign(16)};
  std::vector<SSlice> slices;
  std::vector<SSlice*> table;
  std::vector<std::vector<uint8_t>> bs, raw;
  std::vector<uint8_t> worker = std::vector<uint8_t>(4096);
  std::vector<uint8_t> frame = std::vector<uint8_t>(4096);
  std::vector<int32_t> nalLen = std::vector<int32_t>(16);
  SVaroNalRaw nalList[16]{};
  SVaroEncoderOutput out{};
  SSliceThreading smt{};
  SDqLayer layer{};
  SVaroSvcCodingParam param{};
  SVaroSvcRc rc[MAX_SPATIAL_LAYER_NUM]{};
  SPicture ref{};
  sVaroEncCtx ctx{};

  // The payloads are slice bytes without the NAL header. markPos is the bit at which the relabel
  // inserts its flag. endPos differs by entropy coder: in the CAVLC cases it is one past the stop
  // bit (9 for 0x77 0x80), in the CABAC case the length of the slice header.
  SRelabelPicture(const std::vector<std::vector<uint8_t>>& payloads, int32_t nalRefIdc, bool cabac, int32_t markPos,
                  const std::vector<int32_t>& endPos)
      : slices(payloads.size()), table(payloads.size()), bs(payloads.size(), std::vector<uint8_t>(kCap)),
        raw(payloads.size(), std::vector<uint8_t>(kCap)) {
    param.bSceneChangeT0 = true;
    param.iRCMode = RC_BITRATE_MODE;
    param.iEntropyCodingModeFlag = cabac ? 1 : 0;
    // Even the smallest picture here overshoots: two payload bytes, a header byte and a four-byte
    // start code make 7 bytes, so 56 bits against a target of 16 and against the 8 bits given for
    // the reference picture.
    rc[0].iTargetBits = 16;
    ctx.pSvcParam = &param;
    ctx.pVaroSvcRc = rc;
    ctx.pCurDqLayer = &layer;
    // A P picture of temporal layer 1 that refers to a layer 0 picture is the situation the
    // relabel is meant for; PictureWithinBudgetOrWithPrefixUnitsIsKept then changes one condition
    // at a time.
    ctx.uiTemporalId = 1;
    ctx.eSliceType = P_SLICE;
    ctx.eNalRefIdc = nalRefIdc;
    ctx.iRefTargetBits = 1000;
    ctx.iRefActBits = 8;
    ref.uiTemporalId = 0;
    ctx.pRefPic = &ref;
    smt.pThreadBsBuffer[0] = worker.data();
    smt.iThreadBsBufferSize = static_cast<int32_t>(worker.size());
    ctx.pSmt = &smt;
    out.pNalLen = nalLen.data();
    out.sNalList = nalList;
    // Must match the 16 entries of nalLen and nalList, as it bounds how many NAL units may be
    // gathered.
    out.iCountNals = 16;
    ctx.pOut = &out;
    ctx.pFrameBs = frame.data();
    ctx.iFrameBsSize = static_cast<int32_t>(frame.size());
    layer.ppSliceInLayer = table.data();
    layer.iMaxSliceNum = static_cast<int32_t>(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      SSlice& s = slices[i];
      s = SSlice{};
      table[i] = &s;
      s.iRefMarkBitPos = markPos;
      s.iHeaderEndBitPos = endPos[i];
      SSliceBs& b = s.sSliceBs;
      b.pBs = bs[i].data();
      b.pBsRawNal = raw[i].data();
      b.uiSize = kCap;
      b.pBsBuffer = worker.data();
      // All slices share one worker buffer, as they would on one thread. Slice i starts at 512 x
      // i, so the 4096 bytes hold up to eight slices.
      std::memcpy(worker.data() + 512 * i, payloads[i].data(), payloads[i].size());
      b.sNalList[0] = SVaroNalRaw{worker.data() + 512 * i, static_cast<int32_t>(payloads[i].size()),
                                  static_cast<uint8_t>(nalRefIdc), NAL_UNIT_CODED_SLICE, 0};
      // One NAL unit per slice. The relabel refuses slices with more, which the prefix unit case
      // relies on.
      b.iNalIndex = 1;
      int32_t size = 0;
      // Packing here gives the tests a finished Annex-B slice to relabel or gather. uiBsPos then
      // holds its length, which is what Packed reads.
      EXPECT_EQ(WriteSliceBs(&ctx, &b, static_cast<int32_t>(i), &size), 0);
      EXPECT_EQ(size, static_cast<int32_t>(b.uiBsPos));
    }
  }

  // Returns a copy, so a result taken before the relabel stays as it was when the slice is packed
  // again.
  std::vector<uint8_t> Packed(size_t i) const {
    const SSliceBs& b = slices[i].sSliceBs;
    return std::vector<uint8_t>(b.pBs, b.pBs + b.uiBsPos);
  }
};

// In H.264 a slice with nal_ref_idc 0 carries no reference marking, while a non-IDR reference
// slice has a flag for it in its header. The relabel therefore inserts a 0 bit, which selects the
// sliding window, and moves all later bits by one.
TEST(H264SliceRelabelTest, NonReferenceCavlcSliceEndingOnAByteGrowsByTheStopBitByte) {
  // Stop bit is the last bit of byte 1: the data ends on a byte boundary.
  SRelabelPicture pic({{0x9A, 0x41}}, NRI_PRI_LOWEST, false, 5, {16});
  const std::vector<uint8_t> kBefore = pic.Packed(0);
  ASSERT_TRUE(VaroSetFrameToT0(&pic.ctx, 1));
  const std::vector<uint8_t> kAfter = pic.Packed(0);
  ASSERT_EQ(kAfter.size(), kBefore.size() + 1);
  EXPECT_EQ(kAfter[4], 0x61);              // nal_ref_idc 3, type 1
  // The payload was 1001 1010 0100 0001. With the 0 at bit 5 it becomes 1001 1001 0010 0000 1, so
  // the stop bit falls into a third byte: 0x99 0x20 0x80.
  EXPECT_EQ(kAfter.back(), 0x80);          // the stop bit opened a byte
  // Bits 0-4 kept, a 0 inserted at bit 5, the rest one later.
  EXPECT_EQ(kAfter[5], 0x98 | (0x9A >> 1 & 0x03));
  EXPECT_EQ(pic.ctx.uiTemporalId, 0);
  EXPECT_EQ(pic.ctx.eNalRefIdc, NRI_PRI_HIGHEST);
}

TEST(H264SliceRelabelTest, CabacHeaderEndingOnAByteGetsTheAlignmentByte) {
  SRelabelPicture pic({{0xA5, 0x12, 0x34}}, NRI_PRI_LOWEST, true, 3, {8});
  ASSERT_TRUE(VaroSetFrameToT0(&pic.ctx, 1));
  // CABAC slice data starts on a byte boundary. The header grows from 8 to 9 bits and is filled up
  // with ones to 16, so the data bytes move by one whole byte and need no bit shift.
  const std::vector<uint8_t> kAfter = pic.Packed(0);
  // Four start code bytes and the NAL header, then four payload bytes where there were three.
  ASSERT_EQ(kAfter.size(), 5u + 4u);
  // Header bits 0-7 with a 0 at bit 3: 101 0 0101, then bit 7 of the header
  // followed by seven alignment ones; the slice data bytes stay.
  EXPECT_EQ(kAfter[5], 0xA2);
  EXPECT_EQ(kAfter[6], 0xFF);
  EXPECT_EQ(kAfter[7], 0x12);
  EXPECT_EQ(kAfter[8], 0x34);
}

// A reference slice already has the marking flag in its header, so no bit is inserted and the
// lengths stay the same; only nal_ref_idc in the NAL header byte is raised.
TEST(H264SliceRelabelTest, ReferenceSliceOnlyChangesItsHeader) {
  SRelabelPicture pic({{0x9A, 0x41}, {0x77, 0x80}}, NRI_PRI_LOW, false, 5, {16, 9});
  const std::vector<uint8_t> kBefore0 = pic.Packed(0), kBefore1 = pic.Packed(1);
  ASSERT_TRUE(VaroSetFrameToT0(&pic.ctx, 2));
  std::vector<uint8_t> expect0 = kBefore0, expect1 = kBefore1;
  expect0[4] = expect1[4] = 0x61;
  EXPECT_EQ(pic.Packed(0), expect0);
  EXPECT_EQ(pic.Packed(1), expect1);
}

TEST(H264SliceRelabelTest, FailedRepackKeepsEverySliceAsItWas) {
  SRelabelPicture pic({{0x9A, 0x41}, {0x9A, 0x41}, {0x9A, 0x41}}, NRI_PRI_LOWEST, false, 5, {16, 16, 16});
  std::vector<std::vector<uint8_t>> before;
  for (size_t i = 0; i < 3; ++i) before.push_back(pic.Packed(i));
  // The middle slice of three is failed, so slices on both sides of the failure are checked for
  // being unchanged.
  VaroFailT0RepackAtSliceForTesting(1);
  const bool kbRelabelled = VaroSetFrameToT0(&pic.ctx, 3);
  // The hook outlives the call, so it is turned off before the first check, and the result is kept
  // in a variable until then.
  VaroFailT0RepackAtSliceForTesting(-1);
  EXPECT_FALSE(kbRelabelled);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pic.Packed(i), before[i]) << i;
    // The raw NAL entry has to keep its nal_ref_idc as well, otherwise a later packing would write
    // the header of a reference picture.
    EXPECT_EQ(pic.slices[i].sSliceBs.sNalList[0].uiNalRefIdc, NRI_PRI_LOWEST) << i;
  }
  EXPECT_EQ(pic.ctx.uiTemporalId, 1);
  EXPECT_EQ(pic.ctx.eNalRefIdc, NRI_PRI_LOWEST);
}

TEST(H264SliceRelabelTest, PictureWithinBudgetOrWithPrefixUnitsIsKept) {
  SRelabelPicture small({{0x9A, 0x41}}, NRI_PRI_LOWEST, false, 5, {16});
  // About a million bits for the reference picture against the 56 of this one: missing the target
  // alone is not enough for a relabel.
  small.ctx.iRefActBits = 1 << 20;  // not larger than the reference picture
  EXPECT_FALSE(VaroSetFrameToT0(&small.ctx, 1));
  SRelabelPicture prefixed({{0x9A, 0x41}}, NRI_PRI_LOWEST, false, 5, {16});
  // Raising the count is enough here, since the picture must be turned down before a second entry
  // would be used.
  prefixed.slices[0].sSliceBs.iNalIndex = 2;
  EXPECT_FALSE(VaroSetFrameToT0(&prefixed.ctx, 1));
}

TEST(H264SliceGatherTest, EmptySlicesAddNothing) {
  SRelabelPicture pic({{0x11, 0x80}, {0x22, 0x80}, {0x33, 0x80}}, NRI_PRI_HIGHEST, false, 0, {9, 9, 9});
  // Stands for a slice that coded nothing. It must add no bytes and no NAL length, or the lengths
  // would no longer line up with the units in the buffer.
  pic.slices[1].sSliceBs.uiBsPos = 0;
  SLayerBSInfo info{};
  info.pNalLengthInByte = pic.nalLen.data();
  const int32_t kiBytes = AppendSliceToFrameBs(&pic.ctx, &info, 3);
  EXPECT_EQ(kiBytes, static_cast<int32_t>(pic.slices[0].sSliceBs.uiBsPos + pic.slices[2].sSliceBs.uiBsPos));
  EXPECT_EQ(info.iNalCount, 2);
  EXPECT_EQ(pic.ctx.iFrameBsPos, kiBytes);
  EXPECT_EQ(pic.frame[5], 0x11);
  // The two slices lie back to back. The first is 7 bytes long, so the payload of the other begins
  // at 7 + 5 = 12, after its start code and header byte.
  EXPECT_EQ(pic.frame[pic.nalLen[0] + 5], 0x33);
  // A picture buffer without room is refused, not overrun.
  pic.ctx.iFrameBsSize = pic.ctx.iFrameBsPos + 3;
  // Three bytes are left after the first gathering, and the same slices need another 14.
  EXPECT_EQ(AppendSliceToFrameBs(&pic.ctx, &info, 3), -1);
}

// ---- whole encodes ----

struct SThreadedRun {
  int threads = 1;
  uint32_t slices = 2;
  bool cabac = false;
  // Value of disable_deblocking_filter_idc: 2 filters inside slices but not across their edges, 1
  // turns the filter off. In both cases no slice depends on the deblocked samples of another,
  // whatever order they finish in.
  int deblockIdc = 2;
  bool loadBalancing = false;
  uint32_t intraPeriod = 0;
  int frames = 5;
  uint32_t sliceMode = SM_FIXEDSLCNUM_SLICE;
  std::function<void(SEncParamExt&)> extra;
};

SEncodeResult Encode(const SFixture& f, const SThreadedRun& run, const std::string& tag) {
  SEncodeSettings s;
  s.qp = 28;
  s.sliceMode = run.sliceMode;
  s.sliceNum = run.slices;
  // Takes effect for size-limited slices; runs with a fixed slice count go by sliceNum.
  s.sliceSize = 1200;
  s.deblockIdc = run.deblockIdc;
  s.intraPeriod = run.intraPeriod;
  s.frames = run.frames;
  // The run is captured by value, so the settings stay valid whatever happens to the caller's
  // object, which the tests change between encodes.
  s.tweak = [run](SEncParamExt& e) {
    e.iMultipleThreadIdc = static_cast<uint16_t>(run.threads);
    e.bLoadBalancing = run.loadBalancing;
    e.iEntropyCodingModeFlag = run.cabac ? 1 : 0;
    // The Baseline profile does not allow CABAC, so the profile has to follow the entropy coder.
    e.sSpatialLayers[0].uiProfileIdc = run.cabac ? PROFILE_MAIN : PROFILE_BASELINE;
    // Runs last, so a test can override anything set above or copy a layer that is already filled
    // in.
    if (run.extra) run.extra(e);
  };
  return h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_" + tag);
}

std::string Describe(const SThreadedRun& r) {
  return "slices " + std::to_string(r.slices) + (r.cabac ? " cabac" : " cavlc") + " idc " +
         std::to_string(r.deblockIdc) + " threads " + std::to_string(r.threads);
}

class H264SliceThreadingIntegrationTest : public ::testing::Test {
 protected:
  // The fixture is 640 x 360, which is 40 x 23 macroblocks with the last row only partly covered,
  // and has five pictures; the tests that check picture counts depend on that number.
  void SetUp() override {
    LUMEN_REQUIRE_TOOL("ffmpeg");
    fixture_ = h264test::MakeFixture(FixtureKind::kTestsrc2, 640, 360, 5);
    ASSERT_FALSE(fixture_.path.empty()) << "ffmpeg could not make " << fixture_.name;
  }
  SFixture fixture_;
};

TEST_F(H264SliceThreadingIntegrationTest, ThreadsGiveTheSameStreamAsOneThread) {
  // Every fixed slice count 2 to 8 in CAVLC and CABAC, both deblocking
  // modes that keep slices apart; an IDR picture then P pictures.
  for (uint32_t slices = 2; slices <= 8; ++slices) {
    for (const bool cabac : {false, true}) {
      SThreadedRun run;
      run.slices = slices;
      run.cabac = cabac;
      // Alternates the two modes: 2 slices use 2 with CAVLC and 1 with CABAC, 3 slices the other
      // way round, and so on. Both modes thus meet both entropy coders without doubling the number
      // of encodes.
      run.deblockIdc = (slices + (cabac ? 1 : 0)) % 2 == 0 ? 2 : 1;
      const SEncodeResult kOne = Encode(fixture_, run, "one");
      ASSERT_EQ(kOne.initResult, 0) << Describe(run);
      ASSERT_EQ(kOne.encodeResult, 0) << Describe(run);
      ASSERT_EQ(kOne.pictures.size(), 5u);
      for (const int threads : {2, 4}) {
        run.threads = threads;
        const SEncodeResult kMany = Encode(fixture_, run, "many");
        ASSERT_EQ(kMany.encodeResult, 0) << Describe(run);
        // Compared as a bool so that a mismatch does not print two whole streams.
        EXPECT_TRUE(kMany.stream == kOne.stream) << Describe(run);
        // Holds for 2, 5 and 8 slices. The streams of all thread counts have to be equal, so
        // decoding one of them answers for the others.
        if (threads == 4 && slices % 3 == 2) {
          const h264test::SCompareResult kCmp =
              h264test::DecodeAndCompare(kMany.stream, h264test::ReadFile(kMany.dumpPath), fixture_.width,
                                         fixture_.height);
          EXPECT_TRUE(kCmp.ok) << Describe(run) << ": " << kCmp.message;
        }
      }
    }
  }
}

// The picture is partitioned according to the thread count here, and slices end where a partition
// ends. The test therefore checks decoding and the size limit instead of equality with a
// one-thread run.
TEST_F(H264SliceThreadingIntegrationTest, SizeLimitedSlicesWithThreadsDecode) {
  for (const bool cabac : {false, true}) {
    SThreadedRun run;
    run.sliceMode = SM_SIZELIMITED_SLICE;
    run.cabac = cabac;
    run.threads = 4;
    const SEncodeResult kRun = Encode(fixture_, run, "sizelimited");
    ASSERT_EQ(kRun.encodeResult, 0);
    ASSERT_EQ(kRun.pictures.size(), 5u);
    const h264test::SCompareResult kCmp =
        h264test::DecodeAndCompare(kRun.stream, h264test::ReadFile(kRun.dumpPath), fixture_.width, fixture_.height);
    EXPECT_TRUE(kCmp.ok) << (cabac ? "cabac: " : "cavlc: ") << kCmp.message;
    // Every slice NAL unit keeps to the byte limit.
    size_t i = 0;
    const std::vector<uint8_t>& s = kRun.stream;
    std::vector<size_t> starts;
    // Emulation prevention keeps 00 00 01 out of the NAL units themselves, so each match is a
    // start code. The entry stored is the position of the NAL header just after it.
    for (; i + 3 < s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
    }
    // An end mark for the last unit. Lengths are worked out as next start - 3 - start, and with
    // this entry that gives the distance to the end of the stream.
    starts.push_back(s.size() + 3);
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      const int type = s[starts[k]] & 31;
      if (type == 1 || type == 5) {
        // A length reaches up to the next 00 00 01, so the leading zero of a four-byte start code
        // that follows is counted as well; the limit leaves room for it.
        EXPECT_LE(starts[k + 1] - 3 - starts[k], 1200u + 4u) << k;
      }
    }
  }
}

// The slice sizes follow from measured coding times and can differ from run to run, so the stream
// cannot be compared with another one, only decoded.
TEST_F(H264SliceThreadingIntegrationTest, LoadBalancedSlicesDecode) {
  SThreadedRun run;
  run.threads = 4;
  run.slices = 4;
  run.loadBalancing = true;
  const SEncodeResult kRun = Encode(fixture_, run, "balanced");
  ASSERT_EQ(kRun.encodeResult, 0);
  const h264test::SCompareResult kCmp =
      h264test::DecodeAndCompare(kRun.stream, h264test::ReadFile(kRun.dumpPath), fixture_.width, fixture_.height);
  EXPECT_TRUE(kCmp.ok) << kCmp.message;
}

TEST_F(H264SliceThreadingIntegrationTest, RefusedHandOverRunsOnTheCallingThread) {
  SThreadedRun run;
  run.slices = 4;
  const SEncodeResult kOne = Encode(fixture_, run, "one");
  run.threads = 4;
  // Hand-over 1 to the pool is refused, so that task has to run on the thread that codes the
  // picture. Losing it would leave a slice missing from the stream.
  CVaroTaskManageBase::RefuseQueueAtForTesting(1);
  const SEncodeResult kRefused = Encode(fixture_, run, "refused");
  CVaroTaskManageBase::RefuseQueueAtForTesting(-1);
  ASSERT_EQ(kRefused.encodeResult, 0);
  EXPECT_TRUE(kRefused.stream == kOne.stream);
}

TEST_F(H264SliceThreadingIntegrationTest, EachSpatialLayerRunsItsOwnTasks) {
  // Two simulcast layers, the lower one at half size, the upper one with
  // more slices.
  SThreadedRun run;
  run.slices = 2;
  run.extra = [](SEncParamExt& e) {
    e.iSpatialLayerNum = 2;
    e.bSimulcastAVC = true;
    // The copy must come before the halving below: layer 1 keeps 640 x 360 and layer 0 becomes 320
    // x 180. It also carries over the profile that Encode set on layer 0.
    e.sSpatialLayers[1] = e.sSpatialLayers[0];
    // Different slice counts, 2 and 3, make a mix-up of the layers' task lists show in the stream.
    e.sSpatialLayers[1].sSliceArgument.uiSliceNum = 3;
    e.sSpatialLayers[1].iDLayerQp = 32;
    e.sSpatialLayers[0].iVideoWidth /= 2;
    e.sSpatialLayers[0].iVideoHeight /= 2;
  };
  const SEncodeResult kOne = Encode(fixture_, run, "one");
  ASSERT_EQ(kOne.encodeResult, 0);
  run.threads = 3;
  const SEncodeResult kMany = Encode(fixture_, run, "many");
  ASSERT_EQ(kMany.encodeResult, 0);
  EXPECT_TRUE(kMany.stream == kOne.stream);
}

// Collects log lines from any thread.
struct SSafeLog {
  std::mutex lock;
  std::vector<std::string> lines;
  // Static because the trace callback is a plain function pointer; the log object comes back
  // through the context argument. The lock is needed because pool threads log too.
  static void OnLine(void* pCtx, int32_t, const char* kpLine) {
    SSafeLog* self = static_cast<SSafeLog*>(pCtx);
    std::lock_guard<std::mutex> guard(self->lock);
    self->lines.emplace_back(kpLine);
  }
  // Counts the lines that contain the text, a line once even if the text occurs in it twice. It
  // takes the same lock, so it may be called while an encoder is still running.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// An encoder object driven picture by picture.
struct SApiEncoder {
  ISVCEncoder* enc = nullptr;
  SSafeLog log;
  int width, height;
  std::string dumpPath;
  SApiEncoder(int w, int h, int threads, uint32_t slices, int traceLevel, const std::string& dump = "")
      : width(w), height(h), dumpPath(dump) {
    VaroCreateSVCEncoder(&enc);
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    // With rate control off and a fixed QP, the output depends on the input and the slicing alone,
    // which the comparisons between encoders need.
    p.iRCMode = RC_OFF_MODE;
    p.fMaxFrameRate = 30;
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = static_cast<uint16_t>(threads);
    p.bLoadBalancing = false;
    p.iLoopFilterDisableIdc = 2;
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = w;
    p.sSpatialLayers[0].iVideoHeight = h;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iDLayerQp = 28;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = slices;
    void (*cb)(void*, int32_t, const char*) = &SSafeLog::OnLine;
    void* ctx = &log;
    // The trace options are set before InitializeExt so that messages of the set-up reach the log;
    // SecondEncoderJoinsTheExistingPool looks for one of them. Options are passed by address, so
    // for the callback that is a pointer to the function pointer.
    enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &cb);
    enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &ctx);
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    p.bDumpRecFrame = !dumpPath.empty();
    EXPECT_EQ(enc->InitializeExt(&p), 0);
    if (!dumpPath.empty()) {
      // A dump left by an earlier run is removed, so the file can be compared picture by picture
      // with this encoder's stream.
      std::remove(dumpPath.c_str());
      // SDumpLayer takes a writable C string, hence the copy with its own terminating zero.
      std::vector<char> name(dumpPath.begin(), dumpPath.end());
      name.push_back('\0');
      SDumpLayer sDump{0, name.data()};
      enc->SetOption(ENCODER_OPTION_DUMP_FILE, &sDump);
    }
  }
  // The log is a member and is destroyed after this body, so lines written during the shut-down
  // still find it.
  ~SApiEncoder() {
    enc->Uninitialize();
    VaroDestroySVCEncoder(enc);
  }
  // Codes picture n of the file; the stream bytes are appended.
  int Code(const std::vector<uint8_t>& file, int n, std::vector<uint8_t>* stream) {
    // I420 bytes per picture. For 640 x 360: 230400 of luma and two chroma planes of 57600, 345600
    // in all, so U starts at 230400 and V at 288000 within the picture.
    const size_t kBytes = static_cast<size_t>(width) * height * 3 / 2;
    SSourcePicture pic{};
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    // The source structure takes non-const plane pointers, hence the cast. The file data is shared
    // by two encoders on two threads in one of the tests, so it must stay unwritten.
    uint8_t* base = const_cast<uint8_t*>(file.data()) + kBytes * static_cast<size_t>(n);
    pic.pData[0] = base;
    pic.pData[1] = base + static_cast<size_t>(width) * height;
    pic.pData[2] = pic.pData[1] + static_cast<size_t>(width / 2) * (height / 2);
    pic.uiTimeStamp = n * 33;
    SFrameBSInfo info{};
    const int kiRet = enc->EncodeFrame(&pic, &info);
    // A failed picture adds nothing to the stream; the test of a failing task counts on this when
    // it decodes the rest.
    if (kiRet != 0) return kiRet;
    for (int l = 0; l < info.iLayerNum; ++l) {
      // The NAL units of a layer lie back to back from pBsBuf, so the sum of their lengths is the
      // size to copy.
      size_t bytes = 0;
      for (int k = 0; k < info.sLayerInfo[l].iNalCount; ++k) bytes += info.sLayerInfo[l].pNalLengthInByte[k];
      stream->insert(stream->end(), info.sLayerInfo[l].pBsBuf, info.sLayerInfo[l].pBsBuf + bytes);
    }
    return 0;
  }
};

TEST_F(H264SliceThreadingIntegrationTest, ThreeSlicesOnTwoPoolThreads) {
  const std::vector<uint8_t> kFile = h264test::ReadFile(fixture_.path);
  std::vector<uint8_t> stream;
  {
    // More slices than threads, so a worker buffer has to be given back before the third task can
    // have one.
    SApiEncoder e(fixture_.width, fixture_.height, 2, 3, 8);
    for (int n = 0; n < 2; ++n) ASSERT_EQ(e.Code(kFile, n, &stream), 0);
    // Three tasks per picture, on worker buffers 0 and 1 only, every one
    // given back.
    EXPECT_EQ(e.log.Count("InitTask for m_iSliceIdx"), 6);
    // Two pictures of three tasks log two lines per task, for taking a buffer and giving it back:
    // 6 x 2 = 12. The search text is also contained in "unlock thread 0", so one search finds
    // both.
    EXPECT_EQ(e.log.Count("lock thread 0") + e.log.Count("lock thread 1"), 12);
    EXPECT_EQ(e.log.Count("lock thread 2") + e.log.Count("lock thread 3") + e.log.Count("thread -1"), 0);
  }
  EXPECT_GT(stream.size(), 0u);
}

TEST_F(H264SliceThreadingIntegrationTest, SecondEncoderJoinsTheExistingPool) {
  const std::vector<uint8_t> kFile = h264test::ReadFile(fixture_.path);
  std::vector<uint8_t> one, a, b;
  {
    // The one-thread reference has the same four slices. It is torn down at the end of the block,
    // before the encoders that share the pool are made.
    SApiEncoder ref(fixture_.width, fixture_.height, 1, 4, 2);
    for (int n = 0; n < 4; ++n) ASSERT_EQ(ref.Code(kFile, n, &one), 0);
  }
  SApiEncoder first(fixture_.width, fixture_.height, 2, 4, 2);
  // The order of construction matters: the pool already has the two threads the first encoder
  // asked for, so the request for four is logged and the pool stays at two.
  SApiEncoder second(fixture_.width, fixture_.height, 4, 4, 2);
  EXPECT_EQ(second.log.Count("Set Thread Num to 4 did not succeed, current thread num in use: 2"), 1);
  EXPECT_EQ(VaroCommon::CVaroThreadPool::GetThreadNum(), 2);
  // Both code at the same time on the one pool.
  int ra = 0, rb = 0;
  // ra and a belong to this thread, rb and b to the other, and the test reads them after the
  // joins, so they need no lock. Error codes are collected and checked later rather than asserted
  // inside the threads.
  std::thread ta([&] {
    for (int n = 0; n < 4 && ra == 0; ++n) ra = first.Code(kFile, n, &a);
  });
  std::thread tb([&] {
    for (int n = 0; n < 4 && rb == 0; ++n) rb = second.Code(kFile, n, &b);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_TRUE(a == one);
  EXPECT_TRUE(b == one);
}

TEST_F(H264SliceThreadingIntegrationTest, ManagerWithoutTasksForALayerReturnsAtOnce) {
  h264test::CInspectingCore core;
  // Start values that fail the checks below if the hook does not run or leaves early.
  int32_t iResult = -1, iCount = -1;
  core.afterInit = [&](sVaroEncCtx* pCtx) {
    // A failed assertion leaves only this lambda; the test itself goes on to the checks at its
    // end.
    ASSERT_NE(pCtx->pTaskManager, nullptr);
    // The encode has one spatial layer, so layer 2 has no tasks. Executing it must return 0 at
    // once instead of waiting for a completion that nobody would signal.
    iCount = pCtx->pTaskManager->TaskCount(2);
    iResult = pCtx->pTaskManager->ExecuteTasks(0, 2);
  };
  SThreadedRun run;
  run.threads = 2;
  run.frames = 1;
  SEncodeSettings s;
  s.sliceMode = SM_FIXEDSLCNUM_SLICE;
  s.sliceNum = 2;
  s.deblockIdc = 2;
  s.frames = 1;
  s.tweak = [](SEncParamExt& e) { e.iMultipleThreadIdc = 2; };
  const SEncodeResult kRun = h264test::EncodeFile(fixture_.path, fixture_.width, fixture_.height, s,
                                                  fixture_.name + "_notasks", &core);
  EXPECT_EQ(kRun.encodeResult, 0);
  EXPECT_EQ(iCount, 0);
  EXPECT_EQ(iResult, 0);
}

TEST_F(H264SliceThreadingIntegrationTest, FailedTaskSetUpFailsThePictureAndTheStreamGoesOn) {
  const std::vector<uint8_t> kFile = h264test::ReadFile(fixture_.path);
  std::vector<uint8_t> stream;
  const std::string kDump = h264test::ScratchDir() + "/failed_task_rec.yuv";
  SApiEncoder e(fixture_.width, fixture_.height, 2, 3, 2, kDump);
  ASSERT_EQ(e.Code(kFile, 0, &stream), 0);
  ASSERT_EQ(e.Code(kFile, 1, &stream), 0);
  // Fails the set-up of one of the three slice tasks. The hook is turned off again before the
  // checks, because the later pictures have to be coded normally.
  VaroFailSliceTaskInitForTesting(1);
  const int kiFailed = e.Code(kFile, 2, &stream);
  VaroFailSliceTaskInitForTesting(-1);
  EXPECT_EQ(kiFailed, kLoopSliceTasksFailed);
  // The same encoder object carries on after the error without a new initialization.
  for (int n = 3; n < 5; ++n) ASSERT_EQ(e.Code(kFile, n, &stream), 0);
  // The pictures after the failure decode: the next one is an IDR picture.
  const h264test::SCompareResult kCmp =
      h264test::DecodeAndCompare(stream, h264test::ReadFile(kDump), fixture_.width, fixture_.height);
  EXPECT_TRUE(kCmp.ok) << kCmp.message;
  // Five pictures went in and one failed, so four are in the stream and in the dump.
  EXPECT_EQ(kCmp.pictures, 4);
}

TEST_F(H264SliceThreadingIntegrationTest, SizeLimitedPartitionListsGrowBeforeTheyFill) {
  // Small slices on an I picture: each of the four partitions codes many
  // slices, more than its list first holds.
  SEncodeSettings s;
  // A low QP and a limit of 500 bytes force many slices into each partition.
  s.qp = 20;
  s.sliceMode = SM_SIZELIMITED_SLICE;
  s.sliceSize = 500;
  s.deblockIdc = 2;
  s.frames = 2;
  s.tweak = [](SEncParamExt& e) { e.iMultipleThreadIdc = 4; };
  h264test::CInspectingCore core;
  int32_t iMaxList = 0;
  core.afterPicture = [&](sVaroEncCtx* pCtx, int32_t) {
    for (int32_t w = 0; w < 4; ++w) {
      // Read after each picture and kept as a maximum, so growth in either of the two pictures
      // counts.
      iMaxList = std::max(iMaxList, pCtx->ppDqLayerList[0]->sSliceThreadInfo[w].iMaxSliceNum);
    }
  };
  const SEncodeResult kRun =
      h264test::EncodeFile(fixture_.path, fixture_.width, fixture_.height, s, fixture_.name + "_partitions", &core);
  ASSERT_EQ(kRun.encodeResult, 0);
  // 35 / 4 + 1 is 9 in integer arithmetic, so a list must have gone beyond nine entries.
  EXPECT_GT(iMaxList, 35 / 4 + 1);  // a list grew
  const h264test::SCompareResult kCmp =
      h264test::DecodeAndCompare(kRun.stream, h264test::ReadFile(kRun.dumpPath), fixture_.width, fixture_.height);
  EXPECT_TRUE(kCmp.ok) << kCmp.message;
}

TEST(H264SliceThreadingTinyIntegrationTest, PictureWithFewerPartitionsThanThreadsKeepsCoding) {
  // 3 x 2 macroblocks cannot give four partitions of two: one partition,
  // and the other tasks stay idle picture after picture.
  LUMEN_REQUIRE_TOOL("ffmpeg");
  // 48 x 32 samples are 3 x 2 = 6 macroblocks, and four partitions of two would need 8. Twelve
  // pictures show that the idle tasks neither block a picture nor disturb the next.
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 48, 32, 12);
  ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
  SThreadedRun run;
  run.sliceMode = SM_SIZELIMITED_SLICE;
  run.threads = 4;
  run.frames = 12;
  const SEncodeResult kRun = Encode(f, run, "tiny");
  ASSERT_EQ(kRun.encodeResult, 0);
  ASSERT_EQ(kRun.pictures.size(), 12u);
  const h264test::SCompareResult kCmp =
      h264test::DecodeAndCompare(kRun.stream, h264test::ReadFile(kRun.dumpPath), f.width, f.height);
  EXPECT_TRUE(kCmp.ok) << kCmp.message;
}

TEST(H264SliceThreadingTinyIntegrationTest, OneMacroblockPartitionsAreEachCoded) {
  // 2 x 2 macroblocks in four partitions of one macroblock each (the
  // encoder's minimum of two per partition lowered for the test): every
  // partition codes its macroblock, picture after picture.
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const SFixture f = h264test::MakeFixture(FixtureKind::kMandelbrot, 32, 32, 3);
  ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
  h264test::CInspectingCore core;
  std::vector<int> partitions;
  std::vector<std::vector<int>> codedMbs;
  core.afterPicture = [&](sVaroEncCtx* pCtx, int32_t) {
    partitions.push_back(pCtx->iPartitionNum);
    const SDqLayer* kpLayer = pCtx->ppDqLayerList[0];
    std::vector<int> mbs;
    for (int32_t i = 0; i < kpLayer->sSliceSeg.iSliceNumInFrame; ++i) {
      const SSlice* kpSlice = kpLayer->ppSliceInLayer[i];
      // Spells a slice out as macroblock numbers, from its first one on for as many as it holds.
      for (int32_t k = 0; k < kpSlice->iCountMbNumInSlice; ++k) mbs.push_back(kpSlice->sSliceHeader.iFirstMbInSlice + k);
    }
    // Sorted because the check concerns coverage and not slice order. Comparing with {0, 1, 2, 3}
    // then catches a missing macroblock as well as one coded twice.
    std::sort(mbs.begin(), mbs.end());
    codedMbs.push_back(mbs);
  };
  SEncodeSettings s;
  s.qp = 28;
  s.sliceMode = SM_SIZELIMITED_SLICE;
  s.sliceSize = 1200;
  s.deblockIdc = 2;
  s.frames = 3;
  s.intraPeriod = 0;
  s.tweak = [](SEncParamExt& e) { e.iMultipleThreadIdc = 4; };
  // The lowered minimum is set just before the encode and put back right after it, before any
  // assertion can leave the test.
  VaroSetMinPartitionMbsForTesting(1);
  const SEncodeResult kRun = h264test::EncodeFile(f.path, f.width, f.height, s, f.name + "_one_mb_partitions", &core);
  VaroSetMinPartitionMbsForTesting(0);
  ASSERT_EQ(kRun.encodeResult, 0);
  ASSERT_EQ(partitions.size(), 3u);
  for (size_t n = 0; n < partitions.size(); ++n) {
    EXPECT_EQ(partitions[n], 4) << "picture " << n;
    EXPECT_EQ(codedMbs[n], (std::vector<int>{0, 1, 2, 3})) << "picture " << n;
  }
  const h264test::SCompareResult kCmp =
      h264test::DecodeAndCompare(kRun.stream, h264test::ReadFile(kRun.dumpPath), f.width, f.height);
  EXPECT_TRUE(kCmp.ok) << kCmp.message;
  EXPECT_EQ(kCmp.pictures, 3);
}

TEST_F(H264SliceThreadingIntegrationTest, PartitionOneNumbersItsSlicesOneFiveNine) {
  const std::vector<uint8_t> kFile = h264test::ReadFile(fixture_.path);
  ISVCEncoder* pEnc = nullptr;
  ASSERT_EQ(VaroCreateSVCEncoder(&pEnc), 0);
  SSafeLog log;
  void (*cb)(void*, int32_t, const char*) = &SSafeLog::OnLine;
  void* pLogCtx = &log;
  // The slice lines searched for below are debug output, so the level must let them through.
  int32_t iLevel = VARO_LOG_DEBUG;
  pEnc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &cb);
  pEnc->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &pLogCtx);
  pEnc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &iLevel);
  SEncParamExt p;
  pEnc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = fixture_.width;
  p.iPicHeight = fixture_.height;
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30;
  p.iMultipleThreadIdc = 4;
  p.iLoopFilterDisableIdc = 2;
  p.sSpatialLayers[0].iVideoWidth = fixture_.width;
  p.sSpatialLayers[0].iVideoHeight = fixture_.height;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iDLayerQp = 20;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  // 600 bytes at QP 20 are small enough for partition 1 to need the three or more slices the check
  // asks for.
  p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 600;
  ASSERT_EQ(pEnc->InitializeExt(&p), 0);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = fixture_.width;
  pic.iPicHeight = fixture_.height;
  pic.iStride[0] = fixture_.width;
  pic.iStride[1] = pic.iStride[2] = fixture_.width / 2;
  uint8_t* base = const_cast<uint8_t*>(kFile.data());
  pic.pData[0] = base;
  pic.pData[1] = base + fixture_.width * fixture_.height;
  pic.pData[2] = pic.pData[1] + fixture_.width * fixture_.height / 4;
  SFrameBSInfo info{};
  ASSERT_EQ(pEnc->EncodeFrame(&pic, &info), 0);
  // The encoder is shut down before the log is read, so no further line can arrive.
  pEnc->Uninitialize();
  VaroDestroySVCEncoder(pEnc);
  std::vector<int> partitionOne;
  {
    std::lock_guard<std::mutex> guard(log.lock);
    for (const std::string& l : log.lines) {
      const size_t at = l.find("iPartitionId 1, m_iThreadIdx ");
      if (at == std::string::npos) continue;
      const size_t idx = l.find("iLocalSliceIdx ", at);
      // 15 is the length of "iLocalSliceIdx " with its trailing space, so atoi starts at the
      // number.
      partitionOne.push_back(std::atoi(l.c_str() + idx + 15));
    }
  }
  ASSERT_GE(partitionOne.size(), 3u);
  // With four partitions the slice numbers of partition 1 go up in steps of four: 1, 5, 9 and so
  // on. Partitions coded at the same time can number their slices this way without agreeing on a
  // counter.
  for (size_t i = 0; i < partitionOne.size(); ++i) EXPECT_EQ(partitionOne[i], 1 + 4 * static_cast<int>(i));
}

// A picture of the upper temporal layer that suddenly costs far more than
// its budget is relabelled as a temporal-layer-0 reference picture; the
// stream still decodes exactly.
TEST_F(H264SliceThreadingIntegrationTest, OvershootingUpperLayerPictureBecomesLayerZero) {
  const int w = 320, h = 192;
  const size_t kBytes = static_cast<size_t>(w) * h * 3 / 2;
  // Six pictures: 0 to 2 stay flat grey and cost almost nothing, 3 to 5 are filled with noise
  // below. The jump in cost falls on picture 3, which belongs to the upper temporal layer.
  std::vector<uint8_t> clip(kBytes * 6, 128);
  uint32_t seed = 12345;
  for (size_t i = kBytes * 3; i < clip.size(); ++i) {
    // A linear congruential generator with a fixed seed gives the same noise in every run. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    clip[i] = static_cast<uint8_t>(seed >> 24);
  }
  const std::string kPath = h264test::ScratchDir() + "/t0_clip.yuv";
  ASSERT_TRUE(h264test::WriteFile(kPath, clip));
  for (const bool cabac : {false, true}) {
    SEncodeSettings s;
    s.sliceMode = SM_FIXEDSLCNUM_SLICE;
    s.sliceNum = 2;
    s.deblockIdc = 2;
    s.intraPeriod = 0;
    s.tweak = [cabac](SEncParamExt& e) {
      e.iMultipleThreadIdc = 2;
      e.iRCMode = RC_BITRATE_MODE;
      e.iTargetBitrate = 300000;
      e.sSpatialLayers[0].iSpatialBitrate = 300000;
      e.iMaxBitrate = 0;
      e.sSpatialLayers[0].iMaxSpatialBitrate = 0;
      // A skipped picture would upset the count of six and the picture numbers used below.
      e.bEnableFrameSkip = false;
      // Left on, the detection could answer the jump to noise with an intra picture, and there
      // would be no upper-layer P picture to relabel.
      e.bEnableSceneChangeDetect = false;
      e.iTemporalLayerNum = 2;
      e.bSceneChangeT0 = true;
      e.iEntropyCodingModeFlag = cabac ? 1 : 0;
      e.sSpatialLayers[0].uiProfileIdc = cabac ? PROFILE_MAIN : PROFILE_BASELINE;
    };
    const SEncodeResult kRun = h264test::EncodeFile(kPath, w, h, s, std::string("t0_") + (cabac ? "cabac" : "cavlc"));
    ASSERT_EQ(kRun.encodeResult, 0);
    ASSERT_EQ(kRun.pictures.size(), 6u);
    // Pictures 1 and 3 are of temporal layer 1 by the pattern; picture 1
    // kept its budget, picture 3 overshot and was relabelled.
    ASSERT_GE(kRun.pictures[1].records.size(), 1u);
    ASSERT_GE(kRun.pictures[3].records.size(), 1u);
    EXPECT_EQ(kRun.pictures[1].records.back().uiTemporalId, 1);
    EXPECT_EQ(kRun.pictures[3].records.back().uiTemporalId, 0) << (cabac ? "cabac" : "cavlc");
    const h264test::SCompareResult kCmp =
        h264test::DecodeAndCompare(kRun.stream, h264test::ReadFile(kRun.dumpPath), w, h);
    EXPECT_TRUE(kCmp.ok) << kCmp.message;
    // A second decode, from the stream file with the ffmpeg command, so the rewritten slice
    // headers are also read by a route other than the in-memory comparison.
    const h264test::SCompareResult kCli = h264test::FfmpegDecodeAndCompare(kRun.streamPath, kRun.dumpPath, w, h);
    EXPECT_TRUE(kCli.ok) << kCli.message;
  }
}

// The same at 1920x1088, too slow for every run.
TEST(H264SliceThreadingSlowTest, ThreadsGiveTheSameStreamAsOneThreadAt1088p) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const SFixture f = h264test::MakeFixture(FixtureKind::kTestsrc2, 1920, 1088, 3);
  ASSERT_FALSE(f.path.empty()) << "ffmpeg could not make " << f.name;
  // The same three slice counts that the smaller test decodes; here each is run with both entropy
  // coders, and each coder has its own deblocking mode.
  for (const uint32_t slices : {2u, 5u, 8u}) {
    for (const bool cabac : {false, true}) {
      SThreadedRun run;
      run.slices = slices;
      run.cabac = cabac;
      run.frames = 3;
      run.deblockIdc = cabac ? 1 : 2;
      const SEncodeResult kOne = Encode(f, run, "one");
      ASSERT_EQ(kOne.encodeResult, 0);
      for (const int threads : {2, 4}) {
        run.threads = threads;
        const SEncodeResult kMany = Encode(f, run, "many");
        ASSERT_EQ(kMany.encodeResult, 0);
        EXPECT_TRUE(kMany.stream == kOne.stream) << Describe(run);
      }
      // Decoding the one-thread stream is enough, since the threaded streams have just been
      // compared with it byte for byte.
      const h264test::SCompareResult kCmp =
          h264test::DecodeAndCompare(kOne.stream, h264test::ReadFile(kOne.dumpPath), f.width, f.height);
      EXPECT_TRUE(kCmp.ok) << kCmp.message;
    }
  }
}

}  // namespace
