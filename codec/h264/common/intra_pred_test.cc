/*
 * Checks the 16x16, 4x4 and chroma 8x8 intra predictors against a slow reference that works out
 * one sample at a time. A Hood supplies a block with its surrounding samples; a predictor taken
 * from a table writes a packed block, and an Expected function, given the same table index, says
 * what each sample must be. The order of the tables must therefore agree with the case labels in
 * those functions. Further tests pin down rounding, clipping, replicated top-right samples and
 * fills that use no neighbours, with hand-worked values or by comparing two predictors.
 */
#include "codec/h264/common/intra_pred.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A neighbourhood: the block at (1, 1) of a plane with one row above and one
// column to the left (and room to the right for the top-right samples).
struct Hood {
  static constexpr int kStride = 40;
  // Twenty rows hold the row above, 16 rows for the largest block and 3 spare; all samples start
  // at zero. p[-1, -1] is index 0, and p[0, 0] is index 41, the same byte that Ref() returns.
  std::vector<uint8_t> plane = std::vector<uint8_t>(kStride * 20);
  const uint8_t* Ref() const { return plane.data() + kStride + 1; }
  uint8_t& P(int x, int y) { return plane[(y + 1) * kStride + (x + 1)]; }  // p[x, y], x or y may be -1
};

// The caller's repeat number selects the content, so successive repeats cycle through noise, pure
// 0 and 255, and values from 120 to 135. The extremes push the plane mode into clipping, which
// smooth content would hardly reach.
Hood RandomHood(std::mt19937& rng, int kind) {
  Hood h;
  std::uniform_int_distribution<int> any(0, 255), bit(0, 1);
  for (auto& v : h.plane) {
    switch (kind % 3) {
      case 0: v = static_cast<uint8_t>(any(rng)); break;
      case 1: v = bit(rng) ? 255 : 0; break;  // extremes
      default: v = static_cast<uint8_t>(120 + any(rng) % 16); break;  // smooth
    }
  }
  return h;
}

// ---- Naive reference, by the rules of the standard ------------------------

int Pix(Hood& h, int x, int y) { return h.P(x, y); }

// Computes a single sample straight from its position, sharing no intermediate values between
// samples. Modes 3 and 7 read the top row beyond x = 3, so the hood must hold samples there.
uint8_t Ref4x4(Hood& h, int mode, int x, int y) {
  auto p = [&](int px, int py) { return Pix(h, px, py); };
  switch (mode) {
    case 0: return static_cast<uint8_t>(p(x, -1));
    case 1: return static_cast<uint8_t>(p(-1, y));
    case 2: {
      int s = 0;
      for (int i = 0; i < 4; ++i) s += p(i, -1) + p(-1, i);
      return static_cast<uint8_t>((s + 4) >> 3);
    }
    case 3:
      // The general formula would need p[8, -1] in this corner, one past the eight top samples, so
      // p[7, -1] is counted three times instead.
      if (x == 3 && y == 3) return static_cast<uint8_t>((p(6, -1) + 3 * p(7, -1) + 2) >> 2);
      return static_cast<uint8_t>((p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2);
    case 4:
      // Above the diagonal the sample projects onto the top row, below it onto the left column,
      // and on it onto the corner. With x - y = 1 the first term is p[-1, -1], so the corner joins
      // the top row without a special case.
      if (x > y) return static_cast<uint8_t>((p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2);
      if (x < y) return static_cast<uint8_t>((p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2);
      return static_cast<uint8_t>((p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2);
    case 5: {
      // z tells which edge the prediction direction meets: even and non-negative values average
      // two top samples, odd ones filter three, -1 is centred on the corner, and -2 and -3 occur
      // only at x = 0 and use the left column. For x = 1, y = 2, z is 0 and the result averages
      // p[-1, -1] and p[0, -1].
      const int z = 2 * x - y;
      if (z >= 0 && (z & 1) == 0) return static_cast<uint8_t>((p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1);
      if (z >= 0) return static_cast<uint8_t>((p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2);
      if (z == -1) return static_cast<uint8_t>((p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2);
      return static_cast<uint8_t>((p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2);
    }
    case 6: {
      // This is mode 5 with the roles of x and y, and of the top row and left column, exchanged.
      const int z = 2 * y - x;
      if (z >= 0 && (z & 1) == 0) return static_cast<uint8_t>((p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1);
      if (z >= 0) return static_cast<uint8_t>((p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2);
      if (z == -1) return static_cast<uint8_t>((p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2);
      return static_cast<uint8_t>((p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2);
    }
    case 7:
      if ((y & 1) == 0) return static_cast<uint8_t>((p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1);
      return static_cast<uint8_t>((p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2);
    case 8: {
      // Going down and right soon runs past the last left sample. At z = 5 the filter repeats
      // p[-1, 3] in place of the missing one, and beyond that the sample is p[-1, 3] alone.
      const int z = x + 2 * y;
      if (z > 5) return static_cast<uint8_t>(p(-1, 3));
      if (z == 5) return static_cast<uint8_t>((p(-1, 2) + 3 * p(-1, 3) + 2) >> 2);
      if ((z & 1) == 0) return static_cast<uint8_t>((p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1);
      return static_cast<uint8_t>((p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2);
    }
  }
  return 0;
}

uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// DC over the available sides of an n x n block starting at (x0, y0).
uint8_t RefDc(Hood& h, int x0, int y0, int n, bool top, bool left) {
  int s = 0;
  // The shift is log2(n) for the two sizes used, 4 and 16; an n of 8 would get the wrong divisor.
  // Chroma is therefore averaged in 4x4 blocks. The samples come from the plane's row -1 and
  // column -1, even when the block starts at 4.
  const int shift = n == 16 ? 4 : 2;
  if (top && left) {
    for (int i = 0; i < n; ++i) s += Pix(h, x0 + i, -1) + Pix(h, -1, y0 + i);
    // Both sides give 2n samples, so the divisor doubles and the rounding term is n. For n = 4
    // this is (s + 4) >> 3.
    return static_cast<uint8_t>((s + n) >> (shift + 1));
  }
  if (top) {
    for (int i = 0; i < n; ++i) s += Pix(h, x0 + i, -1);
    return static_cast<uint8_t>((s + n / 2) >> shift);
  }
  if (left) {
    for (int i = 0; i < n; ++i) s += Pix(h, -1, y0 + i);
    return static_cast<uint8_t>((s + n / 2) >> shift);
  }
  return 128;
}

// Fits a sloping plane to the edges: H and V weigh differences mirrored about the middle of each
// edge, and b and c scale them to slopes per sample. Negative slopes rely on an arithmetic right
// shift.
uint8_t RefPlane(Hood& h, int n, int x, int y) {
  const int half = n / 2;
  int H = 0, V = 0;
  // At the last k the index half - 2 - k reaches -1, so both sums include the corner sample p[-1,
  // -1].
  for (int k = 0; k < half; ++k) {
    H += (k + 1) * (Pix(h, half + k, -1) - Pix(h, half - 2 - k, -1));
    V += (k + 1) * (Pix(h, -1, half + k) - Pix(h, -1, half - 2 - k));
  }
  const int a = 16 * (Pix(h, -1, n - 1) + Pix(h, n - 1, -1));
  const int b = n == 16 ? (5 * H + 32) >> 6 : (34 * H + 32) >> 6;
  const int c = n == 16 ? (5 * V + 32) >> 6 : (34 * V + 32) >> 6;
  return Clip((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
}

// Chroma DC of a 4x4 chroma block at (x0, y0) with its availability rule.
uint8_t RefChromaDc(Hood& h, int x0, int y0, bool top, bool left) {
  // The two blocks on the diagonal average whichever sides exist. The top-right block prefers the
  // top row and the bottom-left block the left column, each falling back to the other side, and to
  // 128 when neither exists.
  if ((x0 == 0 && y0 == 0) || (x0 > 0 && y0 > 0)) return RefDc(h, x0, y0, 4, top, left);
  if (x0 > 0) return top ? RefDc(h, x0, y0, 4, true, false) : RefDc(h, x0, y0, 4, false, left);
  return left ? RefDc(h, x0, y0, 4, false, true) : RefDc(h, x0, y0, 4, top, false);
}

// The 28 entries, as the encoder's tables number them.
const PfIntraPredictor k16x16[I16x16_PRED_MODES] = {IntraPred16x16Ver_c,        IntraPred16x16Hor_c,
                                                    VaroI16x16LumaPredDc_c,     IntraPred16x16Plane_c,
                                                    VaroI16x16LumaPredDcLeft_c, VaroI16x16LumaPredDcTop_c,
                                                    VaroI16x16LumaPredDcNA_c};
// Entries 0 to 8 are numbered like the modes of Ref4x4. Entries 9 to 11 are the DC forms with
// sides missing, and 12 and 13 are modes 3 and 7 without top-right samples.
const PfIntraPredictor k4x4[I4x4_PRED_MODES] = {
    VaroI4x4LumaPredV_c,      VaroI4x4LumaPredH_c,    VaroI4x4LumaPredDc_c,    VaroI4x4LumaPredDDL_c,
    VaroI4x4LumaPredDDR_c,    VaroI4x4LumaPredVR_c,   VaroI4x4LumaPredHD_c,    VaroI4x4LumaPredVL_c,
    VaroI4x4LumaPredHU_c,     VaroI4x4LumaPredDcLeft_c, VaroI4x4LumaPredDcTop_c, VaroI4x4LumaPredDcNA_c,
    VaroI4x4LumaPredDDLTop_c, VaroI4x4LumaPredVLTop_c};
const PfIntraPredictor kChroma[CHROMA_PRED_MODES] = {VaroIChromaPredDc_c,     VaroIChromaPredH_c,
                                                     IntraPred8x8Ver_c,       IntraPred8x8Plane_c,
                                                     VaroIChromaPredDcLeft_c, VaroIChromaPredDcTop_c,
                                                     VaroIChromaPredDcNA_c};

uint8_t Expected16(Hood& h, int entry, int x, int y) {
  switch (entry) {
    case 0: return static_cast<uint8_t>(Pix(h, x, -1));
    case 1: return static_cast<uint8_t>(Pix(h, -1, y));
    case 2: return RefDc(h, 0, 0, 16, true, true);
    case 3: return RefPlane(h, 16, x, y);
    case 4: return RefDc(h, 0, 0, 16, false, true);
    case 5: return RefDc(h, 0, 0, 16, true, false);
    default: return 128;
  }
}

uint8_t Expected4(Hood& h, int entry, int x, int y) {
  switch (entry) {
    case 9: return RefDc(h, 0, 0, 4, false, true);
    case 10: return RefDc(h, 0, 0, 4, true, false);
    case 11: return 128;
    case 12:
    case 13: {
      // The replacement is made in a copy, because the caller goes on using the same hood for the
      // remaining samples and entries.
      Hood copy = h;
      for (int i = 4; i < 8; ++i) copy.P(i, -1) = copy.P(3, -1);
      return Ref4x4(copy, entry == 12 ? 3 : 7, x, y);
    }
    default: return Ref4x4(h, entry, x, y);
  }
}

uint8_t ExpectedChroma(Hood& h, int entry, int x, int y) {
  // Keeping only bit 2 gives the origin, 0 or 4, of the 4x4 block that holds the sample; x = 6
  // gives 4.
  const int x0 = x & 4, y0 = y & 4;
  switch (entry) {
    case 0: return RefChromaDc(h, x0, y0, true, true);
    case 1: return static_cast<uint8_t>(Pix(h, -1, y));
    case 2: return static_cast<uint8_t>(Pix(h, x, -1));
    case 3: return RefPlane(h, 8, x, y);
    case 4: return RefChromaDc(h, x0, y0, false, true);
    case 5: return RefChromaDc(h, x0, y0, true, false);
    default: return 128;
  }
}

TEST(IntraPred, AllEntriesMatchTheReference) {
  std::mt19937 rng(11);
  for (int rep = 0; rep < 300; ++rep) {
    Hood h = RandomHood(rng, rep);
    // The largest block takes 256 bytes, and the 16 after it keep the 0xA5 pattern unless a
    // predictor writes too far. The smaller blocks are packed at strides 4 and 8, so their first
    // guard bytes are 16 and 64.
    uint8_t pred[256 + 16];
    for (int e = 0; e < I16x16_PRED_MODES; ++e) {
      std::memset(pred, 0xA5, sizeof(pred));
      k16x16[e](pred, h.Ref(), Hood::kStride);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(pred[16 * y + x], Expected16(h, e, x, y)) << "16x16 entry " << e;
      for (int i = 256; i < 272; ++i) ASSERT_EQ(pred[i], 0xA5);
    }
    for (int e = 0; e < I4x4_PRED_MODES; ++e) {
      std::memset(pred, 0xA5, sizeof(pred));
      k4x4[e](pred, h.Ref(), Hood::kStride);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) ASSERT_EQ(pred[4 * y + x], Expected4(h, e, x, y)) << "4x4 entry " << e;
      ASSERT_EQ(pred[16], 0xA5);
    }
    for (int e = 0; e < CHROMA_PRED_MODES; ++e) {
      std::memset(pred, 0xA5, sizeof(pred));
      kChroma[e](pred, h.Ref(), Hood::kStride);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(pred[8 * y + x], ExpectedChroma(h, e, x, y)) << "chroma entry " << e;
      ASSERT_EQ(pred[64], 0xA5);
    }
  }
}

TEST(IntraPred, MissingTopRightIsTheLastTopSample) {
  std::mt19937 rng(12);
  for (int rep = 0; rep < 50; ++rep) {
    Hood h = RandomHood(rng, rep);
    Hood replicated = h;
    // Only the copy is changed, so h keeps unrelated values at x = 4 to 7. Equal output then shows
    // that the Top forms do not depend on those samples.
    for (int i = 4; i < 8; ++i) replicated.P(i, -1) = h.P(3, -1);
    uint8_t a[16], b[16];
    VaroI4x4LumaPredDDLTop_c(a, h.Ref(), Hood::kStride);
    VaroI4x4LumaPredDDL_c(b, replicated.Ref(), Hood::kStride);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    VaroI4x4LumaPredVLTop_c(a, h.Ref(), Hood::kStride);
    VaroI4x4LumaPredVL_c(b, replicated.Ref(), Hood::kStride);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
  }
}

TEST(IntraPred, DcRounding) {
  Hood h;
  for (int i = 0; i < 4; ++i) h.P(i, -1) = 255, h.P(-1, i) = 0;  // sum 1020
  uint8_t pred[256];
  VaroI4x4LumaPredDc_c(pred, h.Ref(), Hood::kStride);
  // (1020 + 4) >> 3 is 128, while plain truncation would give 127.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pred[i], 128);
  // Sixteen samples of 255 sum to 4080, and (4080 + 8) >> 4 is still 255, so the rounding term
  // must not carry the result past the byte range.
  for (int i = 0; i < 16; ++i) h.P(-1, i) = 255;
  VaroI16x16LumaPredDcLeft_c(pred, h.Ref(), Hood::kStride);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(pred[i], 255);
}

// The no-neighbour entries get a block with nothing around it: any read
// outside is a heap overflow under the address sanitiser, and the fill
// must not depend on what lies there.
TEST(IntraPred, Dc128ReadsNoNeighbour) {
  const PfIntraPredictor entries[] = {VaroI4x4LumaPredDcNA_c, VaroI16x16LumaPredDcNA_c, VaroIChromaPredDcNA_c};
  const int sizes[] = {16, 256, 64};
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> block(static_cast<size_t>(sizes[i]), 7);
    std::vector<uint8_t> pred(static_cast<size_t>(sizes[i]) + 8, 0xA5);
    // The stride follows from the block size: 256 samples are 16 wide, 64 are 8 wide and 16 are 4
    // wide.
    entries[i](pred.data(), block.data(), sizes[i] == 256 ? 16 : sizes[i] == 64 ? 8 : 4);
    for (int k = 0; k < sizes[i]; ++k) ASSERT_EQ(pred[k], 128);
    for (int k = sizes[i]; k < sizes[i] + 8; ++k) ASSERT_EQ(pred[k], 0xA5);
  }
}

TEST(IntraPred, PlaneClips) {
  for (int n : {8, 16}) {
    // Top row rising steeply to the right, left column falling: both clips.
    Hood h;
    // Starting at -1 also sets the corner to 0. For n = 16 this gives H = 9180, V = -7140, b = 717
    // and c = -558; the top-right sample comes to 429 before clipping and the bottom-left one is
    // negative.
    for (int i = -1; i < n; ++i) h.P(i, -1) = static_cast<uint8_t>(i < n / 2 ? 0 : 255);
    for (int i = 0; i < n; ++i) h.P(-1, i) = static_cast<uint8_t>(i < n / 2 ? 255 : 0);
    uint8_t pred[256];
    (n == 16 ? IntraPred16x16Plane_c : IntraPred8x8Plane_c)(pred, h.Ref(), Hood::kStride);
    // Matching the reference is not enough here: both limits must really occur, or the clipping
    // would go untested.
    bool saw0 = false, saw255 = false;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        ASSERT_EQ(pred[n * y + x], RefPlane(h, n, x, y));
        saw0 |= pred[n * y + x] == 0;
        saw255 |= pred[n * y + x] == 255;
      }
    EXPECT_TRUE(saw0 && saw255) << n;
  }
}

TEST(IntraPred, ChromaDcQuadrants) {
  Hood h;
  for (int i = 0; i < 8; ++i) h.P(i, -1) = 0, h.P(-1, i) = 255;
  uint8_t pred[64];
  VaroIChromaPredDc_c(pred, h.Ref(), Hood::kStride);
  // The diagonal blocks mix both edges, (4 * 255 + 4) >> 3 = 128. The top-right block sees only
  // the zeros above and the bottom-left one only the 255s at the left.
  const uint8_t want[4] = {128, 0, 255, 128};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pred[8 * y + x], want[2 * (y / 4) + x / 4]) << x << "," << y;
}

TEST(IntraPred, FlatNeighbourhoodPredictsItsValue) {
  Hood h;
  // With equal samples the plane has H = V = 0, so both slopes vanish and each sample is (16 * 154
  // + 16) >> 5 = 77.
  std::memset(h.plane.data(), 77, h.plane.size());
  uint8_t pred[256];
  for (PfIntraPredictor f : {IntraPred16x16Ver_c, IntraPred16x16Hor_c, IntraPred16x16Plane_c}) {
    f(pred, h.Ref(), Hood::kStride);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(pred[i], 77);
  }
  for (PfIntraPredictor f : {IntraPred8x8Ver_c, IntraPred8x8Plane_c}) {
    f(pred, h.Ref(), Hood::kStride);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(pred[i], 77);
  }
}

}  // namespace
