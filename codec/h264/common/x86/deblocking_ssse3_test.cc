// The deblocking edge filters, the flag conversion and the memory clearing
// of every level against the portable forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/deblocking.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

// Holds two filter tables for one kernel level: t_ comes from the flags of the level under test,
// c_ from flags 0, which gives the portable forms. The test calls the same entry of both on equal
// planes.
class EdgeFilterLevels : public h264test::KernelLevelTest {
 protected:
  void SetUp() override {
    h264test::KernelLevelTest::SetUp();
    // Zeroed before the init calls, so an entry DeblockingInit left unset would be null at its
    // call and not a stray pointer.
    std::memset(&t_, 0, sizeof(t_));
    std::memset(&c_, 0, sizeof(c_));
    DeblockingInit(&t_, Flags());
    DeblockingInit(&c_, 0);
  }
  SDeblockingFunc t_, c_;
};

constexpr int kStride = 40;
constexpr int kRows = 28;

// Flat with noise of +-noise on each side of the edge, the sides differing
// by step, so that every filter decision is taken. Only the 24x12 window
// around the filtered edge is drawn again; the rest of the plane keeps what
// the first fill drew, and is compared all the same.
void Fill(std::mt19937& rng, std::vector<uint8_t>* plane, int noise, int step, bool vertical, bool whole) {
  const int base = static_cast<int>(rng() % 256);
  const uint64_t span = static_cast<uint64_t>(2 * noise + 1);
  // The final | 1 keeps the state nonzero; from 0 the xorshift steps would give 0 for ever.
  uint64_t state = (static_cast<uint64_t>(rng()) << 32) | rng() | 1;  // xorshift64*: far cheaper per pixel
  // The edge is at coordinate 12, so the window takes six samples on each side of it (6..17) and
  // 24 along it: rows 0..23 for a vertical edge, columns 4..27 for a horizontal one.
  const int y0 = whole ? 0 : (vertical ? 0 : 6), y1 = whole ? kRows : (vertical ? 24 : 18);
  const int x0 = whole ? 0 : (vertical ? 6 : 4), x1 = whole ? kStride : (vertical ? 18 : 28);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const bool q = vertical ? x >= 12 : y >= 12;
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      const uint64_t r = (state * 0x2545F4914F6CDD1DULL) >> 32;
      // r is below 2^32, so (r * span) >> 32 lies in 0..span - 1. With noise 3, span is 7 and the
      // added noise runs from 0 - 3 to 6 - 3.
      const int v = base + (q ? step : 0) + static_cast<int>((r * span) >> 32) - noise;
      (*plane)[y * kStride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

TEST_P(EdgeFilterLevels, EveryEdgeTypeThresholdAndTcMatchesPortable) {
  std::mt19937 rng(11);
  std::vector<uint8_t> a(kStride * kRows), b(kStride * kRows), a2(kStride * kRows), b2(kStride * kRows);
  for (int alpha = 0; alpha < 256; ++alpha) {
    // The beta step depends on alpha to save time: 256 values when alpha % 4 is 0, then 128, 86
    // and 64 for the remainders 1, 2 and 3.
    for (int beta = 0; beta < 256; beta += 1 + (alpha & 3)) {
      const int noise = static_cast<int>(rng() % 12), step = static_cast<int>(rng() % 90) - 45;
      const int n = (alpha + beta) % 27;
      // Luma entries stay in -1..25 and chroma entries in 0..26, with the lowest value present in
      // every call. For n = 10 the lists are {9, 16, -1, 24} and {10, 0, 19, 3}.
      const int8_t tcLuma[4] = {static_cast<int8_t>(n - 1), static_cast<int8_t>((n + 7) % 27 - 1),
                                static_cast<int8_t>(-1), static_cast<int8_t>((n * 5) % 26)};
      const int8_t tcChroma[4] = {static_cast<int8_t>(n), static_cast<int8_t>(0), static_cast<int8_t>((n + 9) % 27),
                                  static_cast<int8_t>((n * 3) % 27)};
      for (int edge = 0; edge < 8; ++edge) {
        // Edges 0..3 are luma and 4..7 chroma; even numbers are the BsLt4 forms, which take a tc
        // list, and odd ones the Bs4 forms.
        const bool vertical = edge == 2 || edge == 3 || edge == 6 || edge == 7;
        const bool whole = alpha == 0 && beta == 0 && edge == 0;
        Fill(rng, &a, noise, step, vertical, whole);
        Fill(rng, &a2, noise, step, vertical, whole);
        // The filters work in place, so the copies must be taken after the fill and before either
        // call.
        b = a;
        b2 = a2;
        // A horizontal edge starts at row 12, column 8 (offset 488), a vertical one at row 4,
        // column 12 (offset 172). This leaves rows and columns around the filtered samples where a
        // stray write would show.
        uint8_t* pa = a.data() + 12 * (vertical ? 1 : kStride) + (vertical ? 4 * kStride : 8);
        uint8_t* pb = b.data() + (pa - a.data());
        uint8_t* pa2 = a2.data() + (pa - a.data());
        uint8_t* pb2 = b2.data() + (pa - a.data());
        switch (edge) {
          case 0:
            t_.pfLumaHorEdgeBsLt4(pa, kStride, alpha, beta, tcLuma);
            c_.pfLumaHorEdgeBsLt4(pb, kStride, alpha, beta, tcLuma);
            break;
          case 1:
            t_.pfLumaHorEdgeBs4(pa, kStride, alpha, beta);
            c_.pfLumaHorEdgeBs4(pb, kStride, alpha, beta);
            break;
          case 2:
            t_.pfLumaVerEdgeBsLt4(pa, kStride, alpha, beta, tcLuma);
            c_.pfLumaVerEdgeBsLt4(pb, kStride, alpha, beta, tcLuma);
            break;
          case 3:
            t_.pfLumaVerEdgeBs4(pa, kStride, alpha, beta);
            c_.pfLumaVerEdgeBs4(pb, kStride, alpha, beta);
            break;
          case 4:
            // Chroma calls filter two planes at once. The luma cases leave a2 and b2 as copied, so
            // their comparison below then holds trivially.
            t_.pfChromaHorEdgeBsLt4(pa, pa2, kStride, alpha, beta, tcChroma);
            c_.pfChromaHorEdgeBsLt4(pb, pb2, kStride, alpha, beta, tcChroma);
            break;
          case 5:
            t_.pfChromaHorEdgeBs4(pa, pa2, kStride, alpha, beta);
            c_.pfChromaHorEdgeBs4(pb, pb2, kStride, alpha, beta);
            break;
          case 6:
            t_.pfChromaVerEdgeBsLt4(pa, pa2, kStride, alpha, beta, tcChroma);
            c_.pfChromaVerEdgeBsLt4(pb, pb2, kStride, alpha, beta, tcChroma);
            break;
          default:
            t_.pfChromaVerEdgeBs4(pa, pa2, kStride, alpha, beta);
            c_.pfChromaVerEdgeBs4(pb, pb2, kStride, alpha, beta);
        }
        ASSERT_EQ(a, b) << "edge " << edge << " alpha " << alpha << " beta " << beta;
        ASSERT_EQ(a2, b2) << "edge " << edge << " alpha " << alpha << " beta " << beta;
      }
    }
  }
}

H264_INSTANTIATE_KERNEL_LEVELS(EdgeFilterLevels);

class FlagAndClearLevels : public h264test::KernelLevelTest {};

TEST_P(FlagAndClearLevels, NonZeroCountsBecomeFlags) {
  PNonZeroCountToFlagFunc f = nullptr;
  VaroBlockFuncInit(&f, Flags());
  uint8_t nzc[32];
  // The first 24 entries cycle through 0, 1 and 16, so a kernel that merely kept the counts would
  // fail on 16. The last eight are markers that must survive.
  for (int i = 0; i < 32; ++i) nzc[i] = static_cast<uint8_t>(i < 24 ? (i % 3 == 0 ? 0 : (i % 3 == 1 ? 1 : 16)) : 0xA5);
  f(nzc);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(nzc[i], i % 3 == 0 ? 0 : 1) << i;
  for (int i = 24; i < 32; ++i) EXPECT_EQ(nzc[i], 0xA5) << i;
}

TEST_P(FlagAndClearLevels, ClearingWritesExactlyItsCount) {
  SVaroFuncPtrList t;
  std::memset(&t, 0, sizeof(t));
  VaroInitSetMemZeroFuncs(&t, Flags());
  for (PSetMemoryZero f : {t.pfSetMemZeroSize8, t.pfSetMemZeroSize64Aligned16, t.pfSetMemZeroSize64}) {
    for (int count : {0, 64, 128, 512}) {
      alignas(16) uint8_t buf[16 + 512 + 16];
      std::memset(buf, 0xA5, sizeof(buf));
      // buf is 16-byte aligned, so buf + 16 is too, and the 16 marker bytes on each side show a
      // write outside the count. Count 0 must change nothing.
      f(buf + 16, count);
      for (int i = 0; i < static_cast<int>(sizeof(buf)); ++i) {
        ASSERT_EQ(buf[i], i >= 16 && i < 16 + count ? 0 : 0xA5) << "count " << count << " byte " << i;
      }
    }
  }
  alignas(16) uint8_t small[32];
  std::memset(small, 0xA5, sizeof(small));
  // Only the Size8 form is given a count of 8 and a start that is 8-byte but not 16-byte aligned.
  t.pfSetMemZeroSize8(small + 8, 8);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(small[i], i >= 8 && i < 16 ? 0 : 0xA5) << i;
}

H264_INSTANTIATE_KERNEL_LEVELS(FlagAndClearLevels);

}  // namespace
