// Feature index of a reference picture (block sums, counting sort), the
// feature search step, the usefulness counter and the switch rule.
#include "codec/h264/encoder/feature_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/picture.h"

namespace VaroEnc {
namespace {

using VaroCommon::CMemoryAlign;

// Reference result for the kernels: it sums the block from scratch, so it shares none of the
// sliding logic under test.
int32_t BruteSum(const uint8_t* p, int32_t iStride, int32_t n) {
  int32_t s = 0;
  for (int32_t y = 0; y < n; ++y)
    for (int32_t x = 0; x < n; ++x) s += p[y * iStride + x];
  return s;
}

// Fixed seeds make failures repeatable. A small iLevels narrows the range of block sums: with 4
// levels an 8x8 sum is at most 64 * 3 = 192, so many positions share a value.
void FillRandom(SPicture* pPic, uint32_t uiSeed, int32_t iLevels = 256) {
  std::mt19937 rng(uiSeed);
  for (int32_t y = 0; y < pPic->iHeightInPixel; ++y)
    for (int32_t x = 0; x < pPic->iWidthInPixel; ++x)
      pPic->pData[0][y * pPic->iLineSize[0] + x] = static_cast<uint8_t>(rng() % iLevels);
}

// CPU flags of 0 select the portable kernels whatever machine runs the test. SAD slots not set
// here stay null, and the search returns early for those block sizes.
SVaroFuncPtrList FeatureFuncs() {
  SVaroFuncPtrList f{};
  VaroInitFeatureSearchFuncs(&f, 0, true);
  f.pfSampleSad[BLOCK_16x16] = SampleSad16x16_c;
  f.pfSampleSad[BLOCK_8x8] = SampleSad8x8_c;
  f.pfSampleSad[BLOCK_4x4] = SampleSad4x4_c;
  f.pfSampleSad[BLOCK_8x4] = SampleSad8x4_c;
  f.pfSampleSad[BLOCK_4x8] = SampleSad4x8_c;
  return f;
}

// Covers how flags map to block size and value count, and checks against the starting memory usage
// that each release returns what the request took.
TEST(FeatureSearchTest, StorageRequestAndRelease) {
  CMemoryAlign ma(16);
  const uint32_t kuiStart = ma.VaroGetMemoryUsage();
  const struct {
    int32_t flags;
    int32_t result;
    int32_t values;
    int32_t block16;
  } kCases[] = {
      {0x307, kFeatureOk, 16321, 0},
      {0x3, kFeatureOk, 65281, 1},
      {0x10004, kFeatureOk, 256, 0},
      {0x404, kFeatureRefusedFlagsResult, 0, 0},
  };
  for (const auto& c : kCases) {
    SScreenBlockFeatureStorage s{};
    EXPECT_EQ(RequestScreenBlockFeatureStorage(&ma, 64, 48, c.flags, &s), c.result) << c.flags;
    if (c.result != kFeatureOk) {
      // The refusal comes before the first allocation, so there is nothing to release.
      EXPECT_EQ(ma.VaroGetMemoryUsage(), kuiStart);
      continue;
    }
    EXPECT_EQ(s.iFeatureValueCount, c.values);
    EXPECT_EQ(s.iBlock16x16, c.block16);
    EXPECT_FALSE(s.bIndexValid);
    EXPECT_EQ(s.pLastFeatureBuffer, nullptr);
    // All ones means no thresholds have been derived yet; indexing a picture replaces them.
    for (uint32_t t : s.uiEarlyStopCost) EXPECT_EQ(t, 0xFFFFFFFFu);
    EXPECT_EQ(ReleaseScreenBlockFeatureStorage(&ma, &s), kFeatureOk);
    EXPECT_EQ(s.pLocationPointer, nullptr);
    EXPECT_EQ(ma.VaroGetMemoryUsage(), kuiStart);
  }
  SScreenBlockFeatureStorage s{};
  EXPECT_EQ(ReleaseScreenBlockFeatureStorage(nullptr, &s), kFeatureMissingArgument);
  EXPECT_EQ(ReleaseScreenBlockFeatureStorage(&ma, nullptr), kFeatureMissingArgument);

  SFeatureSearchPreparation prep{};
  ASSERT_EQ(RequestFeatureSearchPreparation(&ma, 64, 48, kScreenFeatureStorageFlags, &prep), kFeatureOk);
  EXPECT_TRUE(prep.bFMESwitchFlag);
  EXPECT_EQ(prep.uiFMEGoodFrameCount, 2u);
  EXPECT_EQ(ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock), kFeatureOk);
  EXPECT_EQ(prep.pFeatureOfBlock, nullptr);
  // The first release cleared the pointer, and an empty pointer counts as a missing argument here.
  EXPECT_EQ(ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock), kFeatureMissingArgument);
  EXPECT_EQ(ma.VaroGetMemoryUsage(), kuiStart);
}

// A request that fails halfway leaves its earlier arrays in the storage, so the picture allocation
// has to release them itself; unchanged memory usage shows that it does.
TEST(FeatureSearchTest, FailedAllocationsLeaveNothingBehindThePicture) {
  CMemoryAlign ma(16);
  const uint32_t kuiStart = ma.VaroGetMemoryUsage();
  // Record, planes, then the store and its four arrays.
  for (uint64_t n = 3; n <= 7; ++n) {
    CMemoryAlign::FailAllocationForTesting(n);
    EXPECT_EQ(AllocPicture(&ma, 64, 48, false, kScreenFeatureStorageFlags, false), nullptr) << n;
    // Turned off again before the checks, so the setting does not carry over into later
    // allocations.
    CMemoryAlign::FailAllocationForTesting(0);
    EXPECT_EQ(ma.VaroGetMemoryUsage(), kuiStart) << n;
  }
}

TEST(FeatureSearchTest, FrameSumsMatchSingleBlockSums) {
  for (int32_t n : {8, 16}) {
    // The stride is larger than the width and neither size is a multiple of the block, so mixing
    // up stride and width or rounding to whole blocks would show in the sums.
    const int32_t W = 53, H = 37, kStride = 70;
    std::vector<uint8_t> plane(kStride * H);
    std::mt19937 rng(n);
    for (auto& v : plane) v = static_cast<uint8_t>(rng());
    const int32_t w = W - n, h = H - n;
    // One extra element serves as a guard behind the last position.
    std::vector<uint16_t> features(w * h + 1, 0xABCD);
    std::vector<uint32_t> times(65281, 0);
    (n == 8 ? SumOf8x8BlockOfFrame_c : SumOf16x16BlockOfFrame_c)(plane.data(), w, h, kStride, features.data(),
                                                                 times.data());
    uint64_t uiTotal = 0;
    for (uint32_t t : times) uiTotal += t;
    // Each position adds one to exactly one count, so the total must be w * h: for n = 8 that is
    // 45 * 29 = 1305.
    EXPECT_EQ(uiTotal, static_cast<uint64_t>(w * h));
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const int32_t kWant = BruteSum(&plane[y * kStride + x], kStride, n);
        ASSERT_EQ(features[y * w + x], kWant) << n << " " << x << "," << y;
        ASSERT_EQ((n == 8 ? SumOf8x8SingleBlock_c : SumOf16x16SingleBlock_c)(&plane[y * kStride + x], kStride),
                  kWant);
      }
    }
    EXPECT_EQ(features[w * h], 0xABCD);  // nothing past the last position
  }
}

// A picture together with its feature store, buffer and function table. The allocator is the first
// member, so it is built before, and destroyed after, the others that depend on it.
struct IndexedPicture {
  explicit IndexedPicture(int32_t iW = 64, int32_t iH = 48) : ma(16), f(FeatureFuncs()) {
    pic = AllocPicture(&ma, iW, iH, false, kScreenFeatureStorageFlags, false);
    EXPECT_EQ(RequestFeatureSearchPreparation(&ma, iW, iH, kScreenFeatureStorageFlags, &prep), kFeatureOk);
  }
  // Runs before the members are destroyed, so the allocator is still alive for both releases.
  ~IndexedPicture() {
    ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock);
    FreePicture(&ma, &pic);
  }
  SScreenBlockFeatureStorage* Storage() { return pic->pScreenBlockFeatureStorage; }
  // Can be called repeatedly: the counts and cursors are rebuilt from the picture's current
  // samples.
  void Index() { PerformFMEPreprocess(&f, pic, prep.pFeatureOfBlock, Storage()); }
  CMemoryAlign ma;
  SVaroFuncPtrList f;
  SPicture* pic = nullptr;
  SFeatureSearchPreparation prep{};
};

// Walks the finished index and checks it in full: the lists lie back to back, each is in raster
// order, each entry has the sum it is filed under, and no position is missing or doubled.
TEST(FeatureSearchTest, IndexListsEveryPositionButTheLastColumnAndRow) {
  IndexedPicture ip(64, 48);
  FillRandom(ip.pic, 7, 4);  // few values: long lists
  ip.pic->iFrameAverageQp = 30;
  ip.Index();
  SScreenBlockFeatureStorage* s = ip.Storage();
  ASSERT_TRUE(s->bIndexValid);
  EXPECT_EQ(s->pLastFeatureBuffer, ip.prep.pFeatureOfBlock);
  uint32_t want[7];
  VaroInitMeThresholds(30, want);
  for (int32_t b = 0; b < 7; ++b) EXPECT_EQ(s->uiEarlyStopCost[b], want[b]);
  // 56 * 40 = 2240 positions; x = 56 would still hold a whole block, but the index leaves out that
  // last column, and likewise the last row.
  const int32_t w = 64 - 8, h = 48 - 8;
  std::vector<int32_t> seen(w * h, 0);
  const uint16_t* pExpected = s->pLocationPointer;
  for (int32_t v = 0; v < s->iFeatureValueCount; ++v) {
    ASSERT_EQ(s->pLocationOfFeature[v], pExpected) << v;  // lists back to back, ascending
    int32_t iLast = -1;
    for (uint32_t i = 0; i < s->pTimesOfFeatureValue[v]; ++i) {
      // Entries are in quarter samples, so dividing by 4 gives back the sample position.
      const int32_t x = s->pLocationOfFeature[v][2 * i] / 4;
      const int32_t y = s->pLocationOfFeature[v][2 * i + 1] / 4;
      ASSERT_LT(x, w);
      ASSERT_LT(y, h);
      ASSERT_GT(y * w + x, iLast);  // raster order
      iLast = y * w + x;
      ++seen[y * w + x];
      ASSERT_EQ(BruteSum(ip.pic->pData[0] + y * ip.pic->iLineSize[0] + x, ip.pic->iLineSize[0], 8), v);
    }
    // Two entries per position, the same step the list starts are built with; a value without
    // positions leaves the expected start where it is.
    pExpected += 2 * s->pTimesOfFeatureValue[v];
  }
  // Together with the order check this shows a one-to-one match between positions and entries.
  for (int32_t c : seen) ASSERT_EQ(c, 1);
}

// Breaks one input at a time. The good run in between shows that a failed attempt does not block a
// later one, and the last size change shows that a valid index is withdrawn again.
TEST(FeatureSearchTest, IndexStaysInvalidWithoutItsInputs) {
  {
    IndexedPicture ip;
    uint8_t* pLuma = ip.pic->pData[0];
    ip.pic->pData[0] = nullptr;
    ip.Index();
    EXPECT_FALSE(ip.Storage()->bIndexValid);
    // The plane pointer is put back for the next run, and so the picture is whole again when the
    // fixture frees it.
    ip.pic->pData[0] = pLuma;
    ip.Index();
    EXPECT_TRUE(ip.Storage()->bIndexValid);
    ip.pic->iWidthInPixel = 80;  // not the size the store was made for
    ip.Index();
    EXPECT_FALSE(ip.Storage()->bIndexValid);
    ip.pic->iWidthInPixel = 64;
  }
  IndexedPicture ip;
  ip.f.pfFillQpelLocationByFeatureValue = nullptr;
  ip.Index();
  EXPECT_FALSE(ip.Storage()->bIndexValid);
}

// One 8x8 (or smaller) block searched in an indexed reference.
struct SearchCase {
  // The cost table is all zero, so a candidate's cost is its SAD alone. Its pointer sits at the
  // middle, entry 2048, because vector differences may be negative; the window of 64 samples needs
  // indices from -256 to 256.
  SearchCase() : ip(128, 96), costs(4097, 0), slice(std::make_unique<SSlice>()) {
    FillRandom(ip.pic, 99);
    src.assign(16 * 16, 0);
    me.pMvdCostTable = costs.data() + 2048;
    me.uiBlockSize = BLOCK_8x8;
    me.iBlockPixX = 40;
    me.iBlockPixY = 32;
    me.pEncMb = src.data();
    // The block's own place in the reference, (40, 32); candidate displacements are added to this
    // address.
    me.pRefMbAtZero = ip.pic->pData[0] + 32 * ip.pic->iLineSize[0] + 40;
    me.pRefMb = me.pRefMbAtZero;
    me.pRefFeatureIndex = ip.Storage();
    me.uiSadCost = 5000;
    me.uiEarlyStopCost = 0;  // never good enough: every candidate is tried
    slice->sMvMin = SMVUnitXY{-64, -64};
    slice->sMvMax = SMVUnitXY{64, 64};
  }
  // The source block copies the reference block at (x, y).
  void CopyFrom(int32_t x, int32_t y) {
    for (int32_t r = 0; r < 16; ++r)
      std::memcpy(&src[r * 16], ip.pic->pData[0] + (y + r) * ip.pic->iLineSize[0] + x, 16);
  }
  // Builds the index first, so a test may still change the picture or the search limits before
  // calling this.
  void Run() {
    ip.Index();
    VaroMeFeatureSearch(&ip.f, &me, slice.get(), 16, ip.pic->iLineSize[0]);
  }
  IndexedPicture ip;
  std::vector<uint16_t> costs;
  std::vector<uint8_t> src;
  SBlockMe me{};
  std::unique_ptr<SSlice> slice;
};

// The source equals the reference at (70, 50) and the block sits at (40, 32), so the whole-sample
// vector must be (30, 18) with a SAD of 0.
TEST(FeatureSearchTest, AMatchingBlockElsewhereIsTaken) {
  SearchCase c;
  c.CopyFrom(70, 50);
  c.Run();
  EXPECT_EQ(c.me.sMv.iMvX, 30);
  EXPECT_EQ(c.me.sMv.iMvY, 18);
  EXPECT_EQ(c.me.uiSadCost, 0u);
  EXPECT_EQ(c.me.pRefMb, c.ip.pic->pData[0] + 50 * c.ip.pic->iLineSize[0] + 70);
  EXPECT_EQ(c.slice->uiFmeCostGain, 5000u);  // the cost removed
}

// Each case moves the source or changes one condition, and then sees whether the single exact
// match is reached or filtered out.
TEST(FeatureSearchTest, WhichExactMatchesAreTried) {
  // With an entry cost of 1 only an exact match can be taken.
  const struct {
    const char* name;
    int32_t x, y;  // where the source block was copied from
    uint8_t size;
    bool ibc;
    int16_t window;
    bool taken;
  } kCases[] = {
      {"elsewhere", 70, 50, BLOCK_8x8, false, 64, true},
      {"same row", 70, 32, BLOCK_8x8, false, 64, false},
      {"same column", 40, 60, BLOCK_8x8, false, 64, false},
      {"outside the window", 70, 50, BLOCK_8x8, false, 16, false},
      {"window edge", 56, 48, BLOCK_8x8, false, 16, true},
      {"intra block copy", 70, 50, BLOCK_8x8, true, 64, false},
      {"4x4 keyed by the 8x8 sum", 70, 50, BLOCK_4x4, false, 64, true},
      {"8x4 keyed by the 8x8 sum", 70, 50, BLOCK_8x4, false, 64, true},
  };
  for (const auto& k : kCases) {
    SearchCase c;
    c.CopyFrom(k.x, k.y);
    c.me.uiBlockSize = k.size;
    // A candidate has to be strictly cheaper, so with 1 to beat just a cost of 0 will do, and
    // chance matches of the sum alone are rejected.
    c.me.uiSadCost = 1;
    c.slice->bEnableIBC = k.ibc;
    // With a window of 16, x = 56 is exactly 16 to the right of 40 and is still accepted, while x
    // = 70 is 30 away and is not.
    c.slice->sMvMin = SMVUnitXY{static_cast<int16_t>(-k.window), static_cast<int16_t>(-k.window)};
    c.slice->sMvMax = SMVUnitXY{k.window, k.window};
    c.Run();
    EXPECT_EQ(c.me.uiSadCost, k.taken ? 0u : 1u) << k.name;
    EXPECT_EQ(c.me.sMv.iMvX, k.taken ? k.x - 40 : 0) << k.name;
    EXPECT_EQ(c.me.sMv.iMvY, k.taken ? k.y - 32 : 0) << k.name;
    // The gain is the entry cost minus the final cost: 1 - 0 when taken, and 0 when the step
    // changes nothing or returns early.
    EXPECT_EQ(c.slice->uiFmeCostGain, k.taken ? 1u : 0u) << k.name;
  }
}

// An empty list must leave vector, reference pointer and cost as they were.
TEST(FeatureSearchTest, ASumFoundNowhereTriesNothing) {
  SearchCase c;
  std::fill(c.src.begin(), c.src.end(), 255);  // 16320: not in a random picture
  c.Run();
  ASSERT_EQ(c.ip.Storage()->pTimesOfFeatureValue[16320], 0u);
  EXPECT_EQ(c.me.uiSadCost, 5000u);
  EXPECT_EQ(c.me.pRefMb, c.me.pRefMbAtZero);
  // The entry cost is added and the same cost taken off again, so a search that finds nothing does
  // not count as useful.
  EXPECT_EQ(c.slice->uiFmeCostGain, 0u);
  // No index at all: nothing either.
  c.me.pRefFeatureIndex = nullptr;
  VaroMeFeatureSearch(&c.ip.f, &c.me, c.slice.get(), 16, c.ip.pic->iLineSize[0]);
  EXPECT_EQ(c.me.uiSadCost, 5000u);
}

TEST(FeatureSearchTest, CounterMovesByOneWithinZeroToFive) {
  uint32_t uiCount = kFmeGoodFrameCountStart;
  EXPECT_EQ(uiCount, 2u);
  // A gain of 3 is exactly the limit and counts upward; ten steps from 2 would give 12 without the
  // cap at 5.
  for (int32_t i = 0; i < 10; ++i) VaroUpdateFmeGoodFrameCount(&uiCount, 3, false);
  EXPECT_EQ(uiCount, 5u);
  VaroUpdateFmeGoodFrameCount(&uiCount, 2, false);
  EXPECT_EQ(uiCount, 4u);
  // Ten steps down from 4 check that the unsigned counter stops at 0 and does not wrap.
  for (int32_t i = 0; i < 10; ++i) VaroUpdateFmeGoodFrameCount(&uiCount, 0, false);
  EXPECT_EQ(uiCount, 0u);
  // With intra block copy the limit is 101: a gain of 100 lowers it.
  uiCount = 2;
  VaroUpdateFmeGoodFrameCount(&uiCount, 100, true);
  EXPECT_EQ(uiCount, 1u);
  VaroUpdateFmeGoodFrameCount(&uiCount, 101, true);
  EXPECT_EQ(uiCount, 2u);
}

// Goes through the three ways to be on: the counter, a scroll and the retry.
TEST(FeatureSearchTest, SwitchFollowsTheCounterTheScrollAndRetries) {
  SFeatureSearchPreparation prep{};
  prep.uiFMEGoodFrameCount = 1;
  EXPECT_TRUE(VaroDecideFmeSwitch(&prep, false));
  prep.uiFMEGoodFrameCount = 0;
  EXPECT_TRUE(VaroDecideFmeSwitch(&prep, true));  // a non-zero scroll
  // The two calls before were on and left the run at 0, so these 30 pictures bring it to exactly
  // the retry limit.
  for (uint32_t i = 0; i < kFmeRetryAfterOffFrames; ++i) {
    EXPECT_FALSE(VaroDecideFmeSwitch(&prep, false)) << i;
    EXPECT_FALSE(prep.bFMESwitchFlag);
  }
  EXPECT_TRUE(VaroDecideFmeSwitch(&prep, false));  // the 31st picture runs it
  // The retry set the run back to 0 and the counter is still 0, so the next picture is off again.
  EXPECT_FALSE(VaroDecideFmeSwitch(&prep, false));
}

}  // namespace
}  // namespace VaroEnc
