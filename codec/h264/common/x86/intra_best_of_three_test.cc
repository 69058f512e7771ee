// The intra best-of-three routines against predictions built sample by
// sample and costed by the portable measures, and their tie rules.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::HostCanRun;
using h264test::LevelFlags;

// A reconstructed area with its neighbours and a source block.
struct Intra {
  // 24 rows of 48 leave room around a 16x16 block for the neighbours that the predictions read.
  static constexpr int kStride = 48;
  std::vector<uint8_t> rec = std::vector<uint8_t>(kStride * 24), src = std::vector<uint8_t>(kStride * 24);
  // Starting at row 2, column 8 puts the row above and the left column inside the buffer.
  uint8_t* Rec() { return rec.data() + 2 * kStride + 8; }
  uint8_t* Src() { return src.data() + 16; }
  // Samples within spread of a random base; spread -1: each sample 0 or 255,
  // -2: source 255 and neighbours 0, -3: source 0 and neighbours 255.
  void Random(uint32_t seed, int spread) {
    std::mt19937 rng(seed);
    if (spread < 0) {
      for (auto& v : rec) v = spread == -1 ? static_cast<uint8_t>(255 * (rng() & 1)) : spread == -2 ? 0 : 255;
      for (auto& v : src) v = spread == -1 ? static_cast<uint8_t>(255 * (rng() & 1)) : spread == -2 ? 255 : 0;
      return;
    }
    // Both areas share one base, so a small spread gives nearly flat blocks with close or equal
    // costs; spread 2 adds -2..2 before clamping.
    const int base = static_cast<int>(rng() % 256);
    for (auto& v : rec) v = static_cast<uint8_t>(std::clamp(base + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
    for (auto& v : src) v = static_cast<uint8_t>(std::clamp(base + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
  }
  // Predictions: 0 vertical, 1 horizontal, 2 DC (luma rules).
  std::vector<uint8_t> Pred(int mode, int n) {
    uint8_t* r = Rec();
    std::vector<uint8_t> p(n * n);
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += r[i - kStride] + r[i * kStride - 1];
    // n is half the number of neighbours and so the rounding term: (sum + 4) >> 3 for 8 samples,
    // (sum + 16) >> 5 for 32.
    const int dc = (sum + n) >> (n == 4 ? 3 : 5);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) p[y * n + x] = static_cast<uint8_t>(mode == 0 ? r[x - kStride] : mode == 1 ? r[y * kStride - 1] : dc);
    return p;
  }
  std::vector<uint8_t> ChromaPred(uint8_t* r, int mode) {  // 0 DC, 1 horizontal, 2 vertical
    std::vector<uint8_t> p(64);
    auto top = [&](int from) { return r[from - kStride] + r[from + 1 - kStride] + r[from + 2 - kStride] + r[from + 3 - kStride]; };
    auto left = [&](int from) { int s = 0; for (int i = 0; i < 4; ++i) s += r[(from + i) * kStride - 1]; return s; };
    // Quarters in raster order. The two on the diagonal average both edges; the top right uses its
    // top samples alone and the bottom left its left samples alone.
    const int dc[4] = {(top(0) + left(0) + 4) >> 3, (top(4) + 2) >> 2, (left(4) + 2) >> 2, (top(4) + left(4) + 4) >> 3};
    // The DC index picks the quarter: y = 5, x = 2 gives 1 * 2 + 0 = 2, the bottom left.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        p[y * 8 + x] = static_cast<uint8_t>(mode == 2 ? r[x - kStride] : mode == 1 ? r[y * kStride - 1] : dc[(y / 4) * 2 + x / 4]);
    return p;
  }
};

// Vertical wins ties; horizontal wins a tie with DC.
int ChooseVerticalFirst(int v, int h, int d) {
  // Restates the rule apart from the kernels' header, so the expected choice does not come from
  // the code under test. Costs v = 5, h = 3, d = 3 give horizontal, while 3, 3, 3 gives vertical.
  if (d < v && d < h) return 2;
  if (h <= d && h < v) return 1;
  return 0;
}

TEST(IntraBestOfThreeTest, Satd4x4EqualsModeByModeChoice) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  Intra b;
  for (uint32_t seed = 0; seed < 400; ++seed) {
    // Half the seeds use small spreads. Of the rest, those below 12 go through the three extreme
    // patterns twice each, and later ones take the full range.
    b.Random(seed, seed % 4 == 0 ? 2 : seed % 4 == 1 ? 20 : seed < 12 ? -1 - static_cast<int>(seed % 3) : 255);
    const int lambda = static_cast<int>(seed % 7);
    // The cheaper mode cost rotates with the seed, so each mode is favoured in turn; a lambda of 0
    // leaves distortion alone to decide.
    const int added[3] = {seed % 3 == 0 ? lambda : 4 * lambda, seed % 3 == 1 ? lambda : 4 * lambda,
                          seed % 3 == 2 ? lambda : 4 * lambda};  // V, H, DC
    int cost[3];
    for (int m = 0; m < 3; ++m) cost[m] = SampleSatd4x4_c(b.Src(), Intra::kStride, b.Pred(m, 4).data(), 4) + added[m];
    // The 4x4 order differs from the larger blocks: DC wins every tie it is in, and horizontal
    // beats vertical when equal.
    const int want = cost[2] <= cost[1] && cost[2] <= cost[0] ? 2 : cost[1] < cost[2] && cost[1] <= cost[0] ? 1 : 0;
    alignas(16) uint8_t pred[17];
    // A guard byte just past the 16 predicted samples shows any write beyond them.
    pred[16] = 0xEE;
    int mode = -1;
    // The kernel takes its mode costs as DC, horizontal, vertical, the reverse of the order in
    // added.
    const int got = IntraBestOfThreeSatd4x4_sse2(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, pred, &mode,
                                                 added[2], added[1], added[0]);
    ASSERT_EQ(mode, want) << seed;
    ASSERT_EQ(got, cost[want]) << seed;
    ASSERT_EQ(std::memcmp(pred, b.Pred(want, 4).data(), 16), 0) << seed;
    ASSERT_EQ(pred[16], 0xEE);
  }
}

TEST(IntraBestOfThreeTest, Luma16x16EqualsModeByModeChoice) {
  Intra b;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    b.Random(seed, seed % 3 == 0 ? 2 : seed % 3 == 1 ? 30 : seed < 18 ? -1 - static_cast<int>(seed % 3) : 255);
    const int lambda = static_cast<int>(seed % 9);
    int satd[3], sad[3];
    // Reference costs for both measures come from the same predictions; horizontal and DC pay 2
    // lambda and vertical pays nothing.
    for (int m = 0; m < 3; ++m) {
      const auto p = b.Pred(m, 16);
      satd[m] = SampleSatd16x16_c(b.Src(), Intra::kStride, p.data(), 16) + (m ? 2 * lambda : 0);
      sad[m] = SampleSad16x16_c(b.Src(), Intra::kStride, p.data(), 16) + (m ? 2 * lambda : 0);
    }
    // Each kernel is guarded separately, so a host lacking one instruction set still checks the
    // other.
    if (HostCanRun(LevelFlags("sse41"))) {
      alignas(16) uint8_t scratch[64];
      int mode = -1;
      const int got = IntraBestOfThreeSatd16x16_sse41(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, &mode, lambda,
                                                      scratch);
      const int want = ChooseVerticalFirst(satd[0], satd[1], satd[2]);
      ASSERT_EQ(mode, want) << seed;
      ASSERT_EQ(got, satd[want]) << seed;
    }
    if (HostCanRun(LevelFlags("ssse3"))) {
      alignas(16) uint8_t pred[257];
      // Guards the end of the 256-byte prediction, which this kernel writes and the SATD one does
      // not.
      pred[256] = 0xEE;
      int mode = -1;
      const int got = IntraBestOfThreeSad16x16_ssse3(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, &mode, lambda,
                                                     pred);
      const int want = ChooseVerticalFirst(sad[0], sad[1], sad[2]);
      ASSERT_EQ(mode, want) << seed;
      ASSERT_EQ(got, sad[want]) << seed;
      ASSERT_EQ(std::memcmp(pred, b.Pred(want, 16).data(), 256), 0) << seed;
      ASSERT_EQ(pred[256], 0xEE);
    }
  }
}

TEST(IntraBestOfThreeTest, ChromaEqualsModeByModeChoice) {
  if (!HostCanRun(LevelFlags("sse41"))) GTEST_SKIP();
  Intra cb, cr;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    cb.Random(seed, seed % 3 == 0 ? 2 : seed % 3 == 1 ? 30 : seed < 18 ? -1 - static_cast<int>(seed % 3) : 255);
    // Another seed and other spreads make Cr differ from Cb, so a kernel that mixed up the planes
    // would be likely to miss the expected sum.
    cr.Random(seed + 1000, seed % 2 ? 3 : seed < 18 ? -1 - static_cast<int>(seed % 3) : 100);
    const int lambda = static_cast<int>(seed % 5);
    int cost[3];  // DC, horizontal, vertical
    // One mode serves both planes, so their distortions add up and the mode cost is counted once.
    // Here DC is free and the other two pay 2 lambda.
    for (int m = 0; m < 3; ++m)
      cost[m] = SampleSatd8x8_c(cb.Src(), Intra::kStride, cb.ChromaPred(cb.Rec(), m).data(), 8) +
                SampleSatd8x8_c(cr.Src(), Intra::kStride, cr.ChromaPred(cr.Rec(), m).data(), 8) + (m ? 2 * lambda : 0);
    // cost is indexed by chroma mode number, so it is passed in reverse to give vertical,
    // horizontal, DC; the next line maps the choice back to a mode number.
    const int choice = ChooseVerticalFirst(cost[2], cost[1], cost[0]);
    const int want = choice == 0 ? 2 : choice == 1 ? 1 : 0;
    alignas(16) uint8_t scratch[64];
    int mode = -1;
    const int got = IntraChromaBestOfThreeSatd8x8_sse41(cb.Rec(), Intra::kStride, cb.Src(), Intra::kStride, &mode,
                                                        lambda, scratch, cr.Rec(), cr.Src());
    ASSERT_EQ(mode, want) << seed;
    ASSERT_EQ(got, cost[want]) << seed;
  }
}

TEST(IntraBestOfThreeTest, TieRulesAndFlatBlocks) {
  Intra b;
  // With everything at 90, each prediction matches the source exactly, so the returned costs
  // consist of mode costs alone.
  std::fill(b.rec.begin(), b.rec.end(), 90);
  std::fill(b.src.begin(), b.src.end(), 90);
  int mode = -1;
  alignas(16) uint8_t pred[256];
  if (HostCanRun(LevelFlags("sse2"))) {
    struct Case {
      int dc, h, v, mode, cost;
    };
    // Fields are DC, horizontal, vertical, then the expected mode and cost: a three-way tie goes
    // to DC, a horizontal and vertical tie to horizontal, and a strictly cheapest vertical wins.
    for (const Case& c : {Case{4, 4, 4, 2, 4}, Case{5, 3, 3, 1, 3}, Case{5, 5, 3, 0, 3}}) {
      EXPECT_EQ(IntraBestOfThreeSatd4x4_sse2(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, pred, &mode, c.dc, c.h,
                                             c.v),
                c.cost);
      EXPECT_EQ(mode, c.mode) << c.dc << c.h << c.v;
    }
  }
  alignas(16) uint8_t scratch[64];
  if (HostCanRun(LevelFlags("sse41"))) {
    // Distortion is 0 throughout, so lambda 7 makes horizontal and DC cost 14 against 0 for
    // vertical.
    EXPECT_EQ(IntraBestOfThreeSatd16x16_sse41(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, &mode, 7, scratch), 0);
    EXPECT_EQ(mode, 0);
  }
  if (HostCanRun(LevelFlags("ssse3"))) {
    // Cleared first, so the 90s checked below can only come from this call.
    std::memset(pred, 0, sizeof(pred));
    EXPECT_EQ(IntraBestOfThreeSad16x16_ssse3(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, &mode, 7, pred), 0);
    EXPECT_EQ(mode, 0);
    for (uint8_t v : pred) ASSERT_EQ(v, 90);
    // T = 0..15, L = 0: the DC value is (120 + 16) >> 5 = 4; a source of 4
    // makes DC the only zero cost.
    std::fill(b.rec.begin(), b.rec.end(), 0);
    for (int x = 0; x < 16; ++x) b.Rec()[x - Intra::kStride] = static_cast<uint8_t>(x);
    std::fill(b.src.begin(), b.src.end(), 4);
    // Lambda 0 leaves pure SADs: vertical costs 16 * 76 = 1216, horizontal 256 * 4 = 1024 and DC
    // 0.
    EXPECT_EQ(IntraBestOfThreeSad16x16_ssse3(b.Rec(), Intra::kStride, b.Src(), Intra::kStride, &mode, 0, pred), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(pred[0], 4);
  }
  if (HostCanRun(LevelFlags("sse41"))) {
    // The 2-lambda tie: DC cheaper than vertical by exactly 2 lambda, a dear
    // horizontal; DC and vertical cost the same and vertical is chosen.
    Intra t;
    std::fill(t.rec.begin(), t.rec.end(), 100);
    // Eight rows of 255 sum to 2040 and the top row to 1600, so DC is (3640 + 16) >> 5 = 114. The
    // alternation keeps horizontal far from the flat source.
    for (int y = 0; y < 16; ++y) t.Rec()[y * Intra::kStride - 1] = y % 2 ? 255 : 0;
    std::fill(t.src.begin(), t.src.end(), 114);  // the DC value
    // Vertical misses by 14 everywhere: each 4x4 block has one coefficient of 16 * 14 = 224,
    // halved to 112, and 16 blocks make 1792.
    const int v = SampleSatd16x16_c(t.Src(), Intra::kStride, t.Pred(0, 16).data(), 16);
    ASSERT_EQ(SampleSatd16x16_c(t.Src(), Intra::kStride, t.Pred(2, 16).data(), 16), 0);
    // v must be even for 2 * (v / 2) to give v back and form an exact tie.
    ASSERT_EQ(v % 2, 0);
    // At lambda 896, DC costs 0 + 1792, equal to vertical, and the tie goes to vertical.
    EXPECT_EQ(IntraBestOfThreeSatd16x16_sse41(t.Rec(), Intra::kStride, t.Src(), Intra::kStride, &mode, v / 2, scratch),
              v);
    EXPECT_EQ(mode, 0);
    // One lambda less brings DC to 1790, strictly below vertical, so the choice flips to DC.
    EXPECT_EQ(IntraBestOfThreeSatd16x16_sse41(t.Rec(), Intra::kStride, t.Src(), Intra::kStride, &mode, v / 2 - 1,
                                              scratch),
              v - 2);
    EXPECT_EQ(mode, 2);
    // Chroma 255 with zero neighbours: 8160 per plane.
    Intra cb, cr;
    for (Intra* p : {&cb, &cr}) {
      std::fill(p->rec.begin(), p->rec.end(), 0);
      std::fill(p->src.begin(), p->src.end(), 255);
    }
    // Each 4x4 block costs 16 * 255 / 2 = 2040, hence 8160 for four and 16320 for both planes.
    // Lambda 1 lifts horizontal and vertical to 16322, leaving DC, mode 0, cheapest.
    EXPECT_EQ(IntraChromaBestOfThreeSatd8x8_sse41(cb.Rec(), Intra::kStride, cb.Src(), Intra::kStride, &mode, 1,
                                                  scratch, cr.Rec(), cr.Src()),
              16320);
    EXPECT_EQ(mode, 0);
    // Without lambda all three costs are equal and the tie goes to vertical, which is chroma mode
    // 2.
    EXPECT_EQ(IntraChromaBestOfThreeSatd8x8_sse41(cb.Rec(), Intra::kStride, cb.Src(), Intra::kStride, &mode, 0,
                                                  scratch, cr.Rec(), cr.Src()),
              16320);
    EXPECT_EQ(mode, 2);
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
