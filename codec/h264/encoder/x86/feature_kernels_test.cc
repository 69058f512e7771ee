// The feature kernels installed for each feature word against the portable
// forms: frame sums, single-block sums, list starts and list fills, on
// random and adversarial pictures, odd and negative strides, reads that end
// at a guard page, and the whole index of a picture.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/picture.h"
#include "codec/h264/testing/kernel_harness.h"

namespace VaroEnc {
namespace {

using h264test::KernelLevelTest;

SVaroFuncPtrList Funcs(VaroCpuFlags flags) {
  SVaroFuncPtrList f{};
  VaroInitFeatureSearchFuncs(&f, flags, true);
  return f;
}

const SVaroFuncPtrList& Portable() {
  static const SVaroFuncPtrList f = Funcs(0);
  return f;
}

class FeatureKernels : public KernelLevelTest {};

// Features of a w x h position grid (plus one guard entry) and the counts.
struct FrameSums {
  std::vector<uint16_t> features;
  std::vector<uint32_t> times;
};

FrameSums RunFrameSums(const SVaroFuncPtrList& f, int n, uint8_t* pRef, int w, int h, int stride) {
  FrameSums r{std::vector<uint16_t>(static_cast<size_t>(w) * h + 1, 0xBEEF), std::vector<uint32_t>(65281, 0)};
  f.pfSumOfBlockOfFrame[n == 16](pRef, w, h, stride, r.features.data(), r.times.data());
  return r;
}

TEST_P(FeatureKernels, FrameSumsMatchPortable) {
  const SVaroFuncPtrList f = Funcs(Flags());
  // Picture widths with and without a multiple of 8 positions per row, and
  // rows of several column strips (whole and partial).
  const struct {
    int width, height;
  } kSizes[] = {{24, 17}, {40, 24}, {53, 37}, {72, 19}, {17, 40}, {16, 16}, {1100, 20}, {1040, 18}};
  for (int n : {8, 16}) {
    for (const auto& size : kSizes) {
      const int w = size.width - n, h = size.height - n;
      for (int stride : {size.width, size.width + 3, size.width + 64, -(size.width + 5)}) {
        for (const auto& fill : h264test::AdversarialFills(static_cast<uint32_t>(n * 131 + size.width))) {
          h264test::GuardedPlane plane(size.width, size.height, stride);
          fill.fill(plane.Data(), stride, size.width, size.height);
          const FrameSums want = RunFrameSums(Portable(), n, plane.Data(), w, h, stride);
          const FrameSums got = RunFrameSums(f, n, plane.Data(), w, h, stride);
          ASSERT_EQ(got.features, want.features) << n << " " << size.width << "x" << size.height << " " << stride
                                                 << " " << fill.name;
          ASSERT_EQ(got.times, want.times) << n << " " << size.width << " " << stride << " " << fill.name;
        }
      }
    }
  }
}

TEST_P(FeatureKernels, SingleBlockSumsMatchPortable) {
  const SVaroFuncPtrList f = Funcs(Flags());
  for (int n : {8, 16}) {
    for (int stride : h264test::TestStrides(n)) {
      for (const auto& fill : h264test::AdversarialFills(static_cast<uint32_t>(n + stride * 7))) {
        h264test::GuardedPlane plane(n + 5, n + 3, stride < 0 ? stride - 5 : stride + 5);
        fill.fill(plane.Data(), plane.stride(), n + 5, n + 3);
        for (int x : {0, 1, 3, 5}) {
          for (int y : {0, 3}) {
            uint8_t* p = plane.Row(y) + x;
            EXPECT_EQ(f.pfSumOfSingleBlock[n == 16](p, plane.stride()),
                      Portable().pfSumOfSingleBlock[n == 16](p, plane.stride()))
                << n << " " << plane.stride() << " " << fill.name << " " << x << "," << y;
          }
        }
      }
    }
  }
  // The largest sums: every sample 255.
  std::vector<uint8_t> white(16 * 21, 255);
  EXPECT_EQ(f.pfSumOfSingleBlock[0](white.data(), 21), 16320);
  EXPECT_EQ(f.pfSumOfSingleBlock[1](white.data(), 21), 65280);
}

// Pictures placed so that the last sample a kernel may read, the one under
// the last position's block, is the last byte before a page without access.
TEST_P(FeatureKernels, ReadsEndAtTheLastSampleOfThePicture) {
  const SVaroFuncPtrList f = Funcs(Flags());
  const long page = sysconf(_SC_PAGESIZE);
  for (int n : {8, 16}) {
    for (int width : {64, 61, 1100}) {
      const int height = 24 + n, stride = width + 3;
      const size_t bytes = static_cast<size_t>(stride) * (height - 1) + width;
      const size_t pages = (bytes + page - 1) / page + 1;
      void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(map, MAP_FAILED);
      uint8_t* end = static_cast<uint8_t*>(map) + (pages - 1) * page;
      ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
      uint8_t* plane = end - bytes;
      std::mt19937 rng(static_cast<uint32_t>(width * n));
      for (uint8_t* q = plane; q < end; ++q) *q = static_cast<uint8_t>(rng());
      const int w = width - n, h = height - n;
      EXPECT_EQ(RunFrameSums(f, n, plane, w, h, stride).features,
                RunFrameSums(Portable(), n, plane, w, h, stride).features)
          << n << " " << width;
      uint8_t* last = plane + static_cast<size_t>(stride) * (height - n) + width - n;
      EXPECT_EQ(f.pfSumOfSingleBlock[n == 16](last, stride), Portable().pfSumOfSingleBlock[n == 16](last, stride));
      munmap(map, pages * page);
    }
  }
}

TEST_P(FeatureKernels, ListStartsMatchPortable) {
  const SVaroFuncPtrList f = Funcs(Flags());
  std::mt19937 rng(11);
  for (uint32_t size : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 256u, 16321u, 65281u}) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      // Random counts, runs of zeros among them, and all zero.
      std::vector<uint32_t> times(size);
      for (auto& t : times) t = pattern == 2 ? 0 : (pattern == 1 && rng() % 4 != 0) ? 0 : rng() % 9;
      std::vector<uint16_t> buffer(8);
      std::vector<uint16_t*> starts(size + 1, nullptr), cursors(size + 1, nullptr);
      std::vector<uint16_t*> wantStarts(size + 1, nullptr), wantCursors(size + 1, nullptr);
      f.pfInitializeHashforFeature(times.data(), buffer.data(), size, starts.data(), cursors.data());
      Portable().pfInitializeHashforFeature(times.data(), buffer.data(), size, wantStarts.data(),
                                            wantCursors.data());
      EXPECT_EQ(starts, wantStarts) << size << " " << pattern;
      EXPECT_EQ(cursors, wantCursors) << size << " " << pattern;
      EXPECT_EQ(starts[size], nullptr);
    }
  }
}

// Lists filled through cursors from the list starts: widths with and without
// a multiple of 4 or 8 positions, features crowded into few values, one
// value everywhere (whole runs of eight), and rows wide enough that x * 4
// wraps 16 bits.
TEST_P(FeatureKernels, ListFillsMatchPortable) {
  const SVaroFuncPtrList f = Funcs(Flags());
  const struct {
    int w, h;
    uint32_t values;
  } kCases[] = {{13, 7, 3},     {16, 5, 16321}, {1, 9, 2},  {3, 3, 1},
                {16400, 1, 40}, {56, 40, 500},  {43, 6, 1}, {16412, 2, 1}};
  for (const auto& c : kCases) {
    std::mt19937 rng(c.w * 31 + c.h);
    std::vector<uint16_t> features(static_cast<size_t>(c.w) * c.h);
    std::vector<uint32_t> times(c.values, 0);
    for (auto& v : features) ++times[v = static_cast<uint16_t>(rng() % c.values)];
    // The buffer, and each cursor as an offset into it.
    auto fill = [&](const SVaroFuncPtrList& k, std::vector<uint16_t>& buffer, std::vector<std::ptrdiff_t>& ends) {
      buffer.assign(2 * features.size() + 4, 0xDEAD);
      std::vector<uint16_t*> starts(c.values), cursors(c.values);
      Portable().pfInitializeHashforFeature(times.data(), buffer.data(), c.values, starts.data(), cursors.data());
      k.pfFillQpelLocationByFeatureValue(features.data(), c.w, c.h, cursors.data());
      ends.clear();
      for (uint16_t* p : cursors) ends.push_back(p - buffer.data());
    };
    std::vector<uint16_t> got, want;
    std::vector<std::ptrdiff_t> gotCursors, wantCursors;
    fill(f, got, gotCursors);
    fill(Portable(), want, wantCursors);
    EXPECT_EQ(got, want) << c.w << "x" << c.h;
    EXPECT_EQ(gotCursors, wantCursors) << c.w << "x" << c.h;
  }
}

// The whole index of a screen picture, built with the kernels of the level,
// equals the portable index entry for entry.
TEST_P(FeatureKernels, PictureIndexMatchesPortable) {
  const SVaroFuncPtrList f = Funcs(Flags());
  constexpr int32_t kW = 640, kH = 360;
  VaroCommon::CMemoryAlign ma(16);
  SPicture* pic = AllocPicture(&ma, kW, kH, false, kScreenFeatureStorageFlags, false);
  ASSERT_NE(pic, nullptr);
  SFeatureSearchPreparation prep{};
  ASSERT_EQ(RequestFeatureSearchPreparation(&ma, kW, kH, kScreenFeatureStorageFlags, &prep), kFeatureOk);
  // A page of text-like marks on a light background.
  std::mt19937 rng(5);
  for (int32_t y = 0; y < kH; ++y) {
    uint8_t* row = pic->pData[0] + y * pic->iLineSize[0];
    std::memset(row, 240, kW);
    if (y % 12 < 9)
      for (int32_t x = 0; x < kW; x += 1 + static_cast<int32_t>(rng() % 5)) row[x] = rng() % 96;
  }
  SScreenBlockFeatureStorage* s = pic->pScreenBlockFeatureStorage;
  const size_t kEntries = 2 * static_cast<size_t>(kW - 8) * (kH - 8);
  SVaroFuncPtrList portable = Portable();
  PerformFMEPreprocess(&portable, pic, prep.pFeatureOfBlock, s);
  ASSERT_TRUE(s->bIndexValid);
  const std::vector<uint16_t> wantLocations(s->pLocationPointer, s->pLocationPointer + kEntries);
  const std::vector<uint32_t> wantTimes(s->pTimesOfFeatureValue, s->pTimesOfFeatureValue + s->iFeatureValueCount);
  const std::vector<uint16_t*> wantStarts(s->pLocationOfFeature, s->pLocationOfFeature + s->iFeatureValueCount);
  std::memset(s->pLocationPointer, 0, kEntries * sizeof(uint16_t));
  s->bIndexValid = false;
  SVaroFuncPtrList level = f;
  PerformFMEPreprocess(&level, pic, prep.pFeatureOfBlock, s);
  ASSERT_TRUE(s->bIndexValid);
  EXPECT_EQ(std::vector<uint16_t>(s->pLocationPointer, s->pLocationPointer + kEntries), wantLocations);
  EXPECT_EQ(std::vector<uint32_t>(s->pTimesOfFeatureValue, s->pTimesOfFeatureValue + s->iFeatureValueCount),
            wantTimes);
  EXPECT_EQ(std::vector<uint16_t*>(s->pLocationOfFeature, s->pLocationOfFeature + s->iFeatureValueCount),
            wantStarts);
  ReleaseFeatureSearchPreparation(&ma, &prep.pFeatureOfBlock);
  FreePicture(&ma, &pic);
}

H264_INSTANTIATE_KERNEL_LEVELS(FeatureKernels);

}  // namespace
}  // namespace VaroEnc
