/*
 * Checks the distortion measures against simple recomputations and hand-derived values. Pair holds
 * a source and a reference buffer and works out the expected costs in 64-bit arithmetic, while
 * PortableTable supplies the function pointers under test. The tests cover random blocks of all
 * seven sizes, strides that differ or run backwards, and patterns whose costs are known in
 * advance. Each test builds its own table and seeds its own generator with a constant, so runs are
 * repeatable and independent of test order.
 */
#include "codec/h264/common/sample_distortion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/testing/inter_reference.h"

namespace {

// Ties a BLOCK_ constant, used as the slot in the function tables, to the width and height that
// the expected values are computed from.
struct Size {
  int index, w, h;
};
const Size kSizes[] = {{BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16}, {BLOCK_8x8, 8, 8},
                       {BLOCK_4x4, 4, 4},     {BLOCK_8x4, 8, 4},   {BLOCK_4x8, 4, 8}};

// Both buffers have 40 rows of 64 samples and start zeroed. The helpers address rows with a fixed
// step of 64, so the measures must be given stride 64 to see the same samples.
struct Pair {
  std::vector<uint8_t> src, ref;
  int srcStride, refStride;
  Pair(int srcStride_, int refStride_) : src(40 * 64), ref(40 * 64), srcStride(srcStride_), refStride(refStride_) {}
  // Block origins one row and column in, so the cross SADs can look around.
  const uint8_t* S() const { return src.data() + 2 * 64 + 2; }
  // The origin is row 2, column 2, at offset 130. Coordinates of -1 and references shifted by one
  // sample therefore stay inside the buffer.
  const uint8_t* R() const { return ref.data() + 2 * 64 + 2; }
  uint8_t& s(int x, int y) { return src[(2 + y) * 64 + 2 + x]; }
  uint8_t& r(int x, int y) { return ref[(2 + y) * 64 + 2 + x]; }
  int64_t D(int x, int y) const { return int64_t{src[(2 + y) * 64 + 2 + x]} - ref[(2 + y) * 64 + 2 + x]; }
  // dx and dy move the reference block only. The expected cross SAD for the row above is thus
  // Sad(w, h, 0, -1).
  int64_t Sad(int w, int h, int dx = 0, int dy = 0) const {
    int64_t sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) sum += std::llabs(int64_t{src[(2 + y) * 64 + 2 + x]} - ref[(2 + y + dy) * 64 + 2 + x + dx]);
    return sum;
  }
  // Returns the n x n coefficient sum without any scaling. Satd and Sa8d16 apply their own
  // rounding on top of it.
  int64_t Block(int x0, int y0, int n) const {
    std::vector<int64_t> d(n * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) d[y * n + x] = D(x0 + x, y0 + y);
    return h264test::HadamardAbsSum(d, n);
  }
  // Halves each 4x4 block before adding it, in the same order as the code under test.
  int64_t Satd(int w, int h) const {
    int64_t sum = 0;
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < w; x += 4) sum += (Block(x, y, 4) + 1) >> 1;
    return sum;
  }
  // Adds the four raw 8x8 sums first and rounds once at the end.
  int64_t Sa8d16() const { return (Block(0, 0, 8) + Block(8, 0, 8) + Block(0, 8, 8) + Block(8, 8, 8) + 2) >> 2; }
  int64_t Ssd4(int x0, int y0) const {
    int64_t sum = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) sum += D(x0 + x, y0 + y) * D(x0 + x, y0 + y);
    return sum;
  }
};

// The empty braces value-initialise the table before VaroInitSampleSadFunc fills in its entries.
SVaroFuncPtrList PortableTable() {
  SVaroFuncPtrList t{};
  VaroInitSampleSadFunc(&t, 0);
  return t;
}

TEST(SampleDistortionTest, RandomBlocksMatchNaiveReferenceForEverySize) {
  const SVaroFuncPtrList t = PortableTable();
  std::mt19937 rng(99);
  for (int trial = 0; trial < 40; ++trial) {
    Pair p(64, 64);
    for (auto& v : p.src) v = static_cast<uint8_t>(rng());
    // Every fourth trial limits the reference to 0 and 255, which produces large differences that
    // evenly spread random samples seldom reach.
    for (auto& v : p.ref) v = static_cast<uint8_t>(trial % 4 == 0 ? (rng() & 1) * 255 : rng());
    for (const Size& z : kSizes) {
      SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
      EXPECT_EQ(t.pfSampleSad[z.index](p.S(), 64, p.R(), 64), p.Sad(z.w, z.h));
      EXPECT_EQ(t.pfSampleSatd[z.index](p.S(), 64, p.R(), 64), p.Satd(z.w, z.h));
      // A SAD cannot be negative, so an entry that the function failed to write would keep its -1
      // and fail the comparison.
      int32_t out[4] = {-1, -1, -1, -1};
      t.pfSampleSadCross[z.index](p.S(), 64, p.R(), 64, out);
      EXPECT_EQ(out[0], p.Sad(z.w, z.h, 0, -1));
      EXPECT_EQ(out[1], p.Sad(z.w, z.h, 0, 1));
      EXPECT_EQ(out[2], p.Sad(z.w, z.h, -1, 0));
      EXPECT_EQ(out[3], p.Sad(z.w, z.h, 1, 0));
      // Packed source (stride 16) against references in argument order.
      uint8_t packed[16 * 16];
      // Only the w x h samples of the block are filled. For narrow blocks the rest of each
      // 16-sample row stays uninitialised and must not affect the result.
      for (int y = 0; y < z.h; ++y)
        for (int x = 0; x < z.w; ++x) packed[y * 16 + x] = p.s(x, y);
      // Entry 3 is scratch space for this call, so its value is not checked afterwards.
      alignas(16) int32_t three[4] = {-1, -1, -1, -7};
      t.pfSampleSadThreeRefs[z.index](packed, p.R() + 1, p.R() - 64, p.R(), 64, three);
      EXPECT_EQ(three[0], p.Sad(z.w, z.h, 1, 0));
      EXPECT_EQ(three[1], p.Sad(z.w, z.h, 0, -1));
      EXPECT_EQ(three[2], p.Sad(z.w, z.h, 0, 0));
      alignas(16) int32_t four[4] = {-1, -1, -1, -1};
      // The four references have different offsets, so results stored in the wrong order would
      // show up. R() + 65 is one row down and one column right, matching dx = 1, dy = 1.
      t.pfSampleSadFourRefs[z.index](packed, p.R(), p.R() + 64, p.R() - 1, p.R() + 65, 64, four);
      EXPECT_EQ(four[0], p.Sad(z.w, z.h, 0, 0));
      EXPECT_EQ(four[1], p.Sad(z.w, z.h, 0, 1));
      EXPECT_EQ(four[2], p.Sad(z.w, z.h, -1, 0));
      EXPECT_EQ(four[3], p.Sad(z.w, z.h, 1, 1));
    }
    EXPECT_EQ(t.pfSampleSa8d16x16(p.S(), 64, p.R(), 64), p.Sa8d16());
    // This function is called by name, not through the table, and its raw sum is compared without
    // rounding.
    EXPECT_EQ(SampleSa8d8x8_c(p.S(), 64, p.R(), 64), p.Block(0, 0, 8));
    EXPECT_EQ(t.pfSampleSsd4x4(p.S(), 64, p.R(), 64), p.Ssd4(0, 0));
    int32_t ssd[16];
    t.pfSampleSsd4x4Blocks16x16(p.S(), 64, p.R(), 64, ssd);
    // Converts the index 4q + k back to a sample position. For example, q = 2 and k = 3 is element
    // 11, at x = 4, y = 12.
    for (int q = 0; q < 4; ++q)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(ssd[4 * q + k], p.Ssd4((q & 1) * 8 + (k & 1) * 4, (q >> 1) * 8 + (k >> 1) * 4)) << q << k;
    t.pfSampleSsd4x4Blocks8x8(p.S(), 64, p.R(), 64, ssd);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ssd[k], p.Ssd4((k & 1) * 4, (k >> 1) * 4));
    t.pfSampleSsd4x4Blocks8x4(p.S(), 64, p.R(), 64, ssd);
    EXPECT_EQ(ssd[0], p.Ssd4(0, 0));
    EXPECT_EQ(ssd[1], p.Ssd4(4, 0));
    t.pfSampleSsd4x4Blocks4x8(p.S(), 64, p.R(), 64, ssd);
    EXPECT_EQ(ssd[0], p.Ssd4(0, 0));
    EXPECT_EQ(ssd[1], p.Ssd4(0, 4));
    int32_t quad[4];
    t.pfSampleSad8x8Blocks16x16(p.S(), 64, p.R(), 64, quad);
    for (int q = 0; q < 4; ++q) {
      int64_t sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) sum += std::llabs(p.D((q & 1) * 8 + x, (q >> 1) * 8 + y));
      EXPECT_EQ(quad[q], sum) << q;
    }
  }
}

TEST(SampleDistortionTest, UnequalAndNegativeStrides) {
  const SVaroFuncPtrList t = PortableTable();
  std::mt19937 rng(5);
  std::vector<uint8_t> a(16 * 16), b(16 * 40);
  for (auto& v : a) v = static_cast<uint8_t>(rng());
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  // b holds the block bottom-up with stride -40.
  const uint8_t* bBottomUp = b.data() + 15 * 40;
  int64_t sad = 0;
  // Row y of the block starts 40 * y samples before bBottomUp, so row 15 lands exactly on the
  // start of b.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) sad += std::abs(a[y * 16 + x] - bBottomUp[-y * 40 + x]);
  EXPECT_EQ(t.pfSampleSad[BLOCK_16x16](a.data(), 16, bBottomUp, -40), sad);
  // Swapping the blocks negates every difference and so every coefficient, which leaves the
  // magnitudes alone. The two calls must agree, and between them each stride argument is negative
  // once.
  EXPECT_EQ(t.pfSampleSatd[BLOCK_16x16](a.data(), 16, bBottomUp, -40),
            t.pfSampleSatd[BLOCK_16x16](bBottomUp, -40, a.data(), 16));
}

TEST(SampleDistortionTest, KnownValues) {
  const SVaroFuncPtrList t = PortableTable();
  // Identical blocks: 0 everywhere.
  {
    Pair p(64, 64);
    std::mt19937 rng(1);
    for (auto& v : p.src) v = static_cast<uint8_t>(rng());
    p.ref = p.src;
    for (const Size& z : kSizes) {
      EXPECT_EQ(t.pfSampleSad[z.index](p.S(), 64, p.R(), 64), 0);
      EXPECT_EQ(t.pfSampleSatd[z.index](p.S(), 64, p.R(), 64), 0);
    }
    EXPECT_EQ(t.pfSampleSa8d16x16(p.S(), 64, p.R(), 64), 0);
    EXPECT_EQ(t.pfSampleSsd4x4(p.S(), 64, p.R(), 64), 0);
    int32_t out[16];
    t.pfSampleSsd4x4Blocks16x16(p.S(), 64, p.R(), 64, out);
    for (int32_t v : out) EXPECT_EQ(v, 0);
  }
  // 255 against 0.
  {
    Pair p(64, 64);
    // The reference keeps its initial zeros, so every difference is 255.
    std::fill(p.src.begin(), p.src.end(), 255);
    EXPECT_EQ(t.pfSampleSad[BLOCK_16x16](p.S(), 64, p.R(), 64), 65280);
    // A constant difference leaves only the first coefficient of each 4x4 block, 16 * 255 = 4080.
    // Halved, that is 2040, and 16 blocks give 32640.
    EXPECT_EQ(t.pfSampleSatd[BLOCK_16x16](p.S(), 64, p.R(), 64), 128 * 255);
    // Each 8x8 quadrant has one nonzero coefficient, 64 * 255 = 16320. Four of them divided by 4
    // give 16320 again.
    EXPECT_EQ(t.pfSampleSa8d16x16(p.S(), 64, p.R(), 64), 16320);
    EXPECT_EQ(t.pfSampleSsd4x4(p.S(), 64, p.R(), 64), 16 * 255 * 255);
  }
  // One sample off by 1: SATD 8; SA8D 8x8 sum 64, 16x16 cost 16. By 255: 4080.
  for (int delta : {1, 255}) {
    Pair p(64, 64);
    // One differing sample enters every coefficient with a plus or minus sign, so all of them have
    // magnitude delta. The 4x4 cost is 16 * delta / 2, and the 16x16 cost is 64 * delta / 4, from
    // one quadrant alone.
    p.s(2, 1) = static_cast<uint8_t>(delta);
    EXPECT_EQ(t.pfSampleSatd[BLOCK_4x4](p.S(), 64, p.R(), 64), delta == 1 ? 8 : 8 * 255);
    EXPECT_EQ(t.pfSampleSa8d16x16(p.S(), 64, p.R(), 64), 16 * delta);
  }
  // +255 in columns 0-2 and -255 in column 3 of every 4x4: SATD 65280.
  // Outer product of (1, 1, 1, -1): 512 x 255.
  for (int pattern = 0; pattern < 2; ++pattern) {
    Pair p(64, 64);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // Pattern 0 uses the column signs alone. All rows are equal, so each 4x4 block has four
        // coefficients of 4 * 510 = 2040, costing 8160 / 2 = 4080. Pattern 1 also flips row 3,
        // which gives 16 coefficients of 1020 and a cost of 8160 per block.
        const int cs = (x % 4 == 3) ? -1 : 1, rs = (y % 4 == 3) ? -1 : 1;
        const bool plus = pattern == 0 ? cs > 0 : cs * rs > 0;
        p.s(x, y) = plus ? 255 : 0;
        p.r(x, y) = plus ? 0 : 255;
      }
    EXPECT_EQ(t.pfSampleSatd[BLOCK_16x16](p.S(), 64, p.R(), 64), pattern == 0 ? 65280 : 512 * 255);
  }
  // The +-255 pattern following the 8x8 Hadamard signs: SA8D 130560.
  {
    Pair p(64, 64);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // With these signs all 64 coefficients of a quadrant reach magnitude 8 * 255 = 2040. A
        // quadrant sums to 130560, and four quadrants divided by 4 give the same number.
        const bool plus = !(__builtin_popcount((x % 8) & (y % 8)) & 1);  // the Hadamard matrix itself
        p.s(x, y) = plus ? 255 : 0;
        p.r(x, y) = plus ? 0 : 255;
      }
    EXPECT_EQ(t.pfSampleSa8d16x16(p.S(), 64, p.R(), 64), 130560);
  }
  // An 8x8 SATD is the sum of its four 4x4 SATDs.
  {
    Pair p(64, 64);
    std::mt19937 rng(8);
    for (auto& v : p.src) v = static_cast<uint8_t>(rng());
    for (auto& v : p.ref) v = static_cast<uint8_t>(rng());
    // Each 4x4 result is already halved, and the 8x8 function adds the same halved values, so the
    // two sides must match exactly.
    int32_t sum = 0;
    for (int k = 0; k < 4; ++k)
      sum += t.pfSampleSatd[BLOCK_4x4](p.S() + (k >> 1) * 4 * 64 + (k & 1) * 4, 64, p.R() + (k >> 1) * 4 * 64 + (k & 1) * 4, 64);
    EXPECT_EQ(t.pfSampleSatd[BLOCK_8x8](p.S(), 64, p.R(), 64), sum);
  }
  // Cross SAD: the row above the reference equals the source -> output 0 is 0.
  {
    Pair p(64, 64);
    std::mt19937 rng(9);
    for (auto& v : p.ref) v = static_cast<uint8_t>(rng());
    // Filling all 16x16 samples serves every size, since smaller blocks share the same origin. At
    // y = 0 this reads reference row -1, which lies inside the buffer.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) p.s(x, y) = p.r(x, y - 1);
    for (const Size& z : kSizes) {
      int32_t out[4];
      t.pfSampleSadCross[z.index](p.S(), 64, p.R(), 64, out);
      EXPECT_EQ(out[0], 0);
      // Also checks the output for the row below, so a function that returned zeros throughout
      // would not pass.
      EXPECT_EQ(out[1], p.Sad(z.w, z.h, 0, 1));
    }
  }
}

}  // namespace
