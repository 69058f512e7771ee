// Variance and SAD statistics and intra-cost estimates against a direct
// reference computation.
#include "codec/h264/preprocess/vaa_calculation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/preprocess/vp_framework.h"

namespace VaroVP {
namespace {

// Marks entries that were not written. It is far above the largest macroblock statistic, 256 * 255
// * 255 = 16646400, so no real value can be mistaken for it.
constexpr int32_t kPoison = 0x5A5A5A5A;

// A luma plane with a border of kBorder samples on every side.
struct Plane {
  static constexpr int kBorder = 32;
  // A 16 x 16 plane has a stride of 80 and 80 * 80 = 6400 bytes, with its origin at 32 * 80 + 32 =
  // 2592. The vector starts zeroed, so an unfilled plane is black.
  Plane(int w, int h) : width(w), height(h), stride(w + 2 * kBorder), data(static_cast<size_t>(stride) * (h + 2 * kBorder)) {}
  uint8_t* Origin() { return data.data() + kBorder * stride + kBorder; }
  // Coordinates may reach into the border, from -kBorder up to width or height + kBorder - 1;
  // nothing checks them.
  uint8_t& At(int x, int y) { return Origin()[y * stride + x]; }
  void FillBorder(uint8_t v) {
    for (int y = -kBorder; y < height + kBorder; ++y) {
      for (int x = -kBorder; x < width + kBorder; ++x) {
        if (x < 0 || y < 0 || x >= width || y >= height) At(x, y) = v;
      }
    }
  }
  // The declaration order matters: stride is computed before data, whose size depends on it.
  int width, height, stride;
  std::vector<uint8_t> data;
};

// The border gets random samples too, so reading outside the picture would disturb the results.
Plane RandomPlane(int w, int h, std::mt19937* rng) {
  Plane p(w, h);
  for (uint8_t& v : p.data) v = static_cast<uint8_t>((*rng)() & 0xFF);
  return p;
}

// Output arrays of a picture, poisoned before each run.
struct Arrays {
  // Sized as the walk writes them: four entries per macroblock for the 8x8 values, one for the
  // 16x16 values. The byte array needs its own poison, 0xA5. The result structure points into
  // these vectors, so an Arrays object must not be copied and then used in place of the original.
  explicit Arrays(int mbs)
      : sad(4 * mbs, kPoison), ssd(mbs, kPoison), sum(mbs, kPoison), sq(mbs, kPoison), sd(4 * mbs, kPoison),
        mad(4 * mbs, 0xA5), intra8(4 * mbs, kPoison), intra16(mbs, kPoison) {
    result.pSad8x8 = sad.data();
    result.pSsd16x16 = ssd.data();
    result.pSum16x16 = sum.data();
    result.pSumOfSquare16x16 = sq.data();
    result.pSumOfDiff8x8 = sd.data();
    result.pMad8x8 = mad.data();
    result.pIntraSad8x8 = intra8.data();
    result.pIntraSad16x16 = intra16.data();
    result.iFrameSad = kPoison;
  }
  std::vector<int32_t> sad, ssd, sum, sq, sd;
  std::vector<uint8_t> mad;
  std::vector<int32_t> intra8, intra16;
  // Zeroed first, so pCurY and pRefY stay null until a run is accepted, and no intra estimate is
  // requested unless a test sets it.
  SVaaCalcResult result{};
};

// The map borrows the plane's samples, so the plane has to outlive it. The chroma planes stay
// null, as the statistics read luma alone.
SPixelMap MapOf(Plane* p) {
  SPixelMap m{};
  m.pPlane[0] = p->Origin();
  m.iBitsPerSample = 8;
  m.iStride[0] = p->stride;
  m.iRectWidth = p->width;
  m.iRectHeight = p->height;
  m.eFormat = VP_FORMAT_I420;
  return m;
}

// Runs method 6 through a frame work.
EVpResult RunVaa(Plane* cur, Plane* ref, Arrays* out, int var, int bgd, int ssd) {
  EVpResult eResult;
  // A new framework for each run, so no record from an earlier run can stand in for the one set
  // here.
  CVpFrameWork fw(1, eResult);
  SVaaCalcParam param{var, bgd, ssd, &out->result};
  EXPECT_EQ(fw.Set(VP_METHOD_VAA, &param), VP_RESULT_SUCCESS);
  SPixelMap c = MapOf(cur), r = MapOf(ref);
  return fw.Process(VP_METHOD_VAA, &c, &r);
}

// The statistics of one macroblock, computed sample by sample.
struct MbReference {
  // sad, sd and mad have one entry per 8x8 block, in the order used by the code under test; the
  // other three cover the whole macroblock.
  int32_t sad[4] = {}, sd[4] = {}, mad[4] = {};
  int32_t sum = 0, sq = 0, ssd = 0;
};

MbReference ReferenceMb(Plane& cur, Plane& ref, int mbX, int mbY) {
  MbReference m;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int c = cur.At(16 * mbX + x, 16 * mbY + y);
      const int d = c - ref.At(16 * mbX + x, 16 * mbY + y);
      // Integer division gives the block in raster order: x = 9, y = 3 is block 0 * 2 + 1 = 1, the
      // top right one.
      const int k = (y / 8) * 2 + x / 8;
      m.sad[k] += std::abs(d);
      m.sd[k] += d;
      m.mad[k] = std::max(m.mad[k], std::abs(d));
      m.sum += c;
      m.sq += c * c;
      m.ssd += d * d;
    }
  }
  return m;
}

// Intra estimates by the rule: nothing for macroblock row 0, vertical for
// column 0, the better of vertical and plane elsewhere.
int32_t ReferenceIntra(Plane& cur, int x0, int y0, int n, bool bPlane) {
  std::vector<uint8_t> pred(n * n);
  // The predictors read the neighbours above and to the left through this pointer, so it must
  // point into the plane and not at a copy of the block.
  const uint8_t* pBlock = &cur.At(x0, y0);
  if (n == 16) {
    // The portable predictor supplies the expected prediction and the SAD is summed by hand, so
    // these checks cover the choice and the cost, not the predictor itself.
    IntraPred16x16Ver_c(pred.data(), pBlock, cur.stride);
  } else {
    IntraPred8x8Ver_c(pred.data(), pBlock, cur.stride);
  }
  // Captures by reference, so the second call measures whatever prediction is in pred by then.
  auto sad = [&]() {
    int32_t s = 0;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) s += std::abs(cur.At(x0 + x, y0 + y) - pred[y * n + x]);
    }
    return s;
  };
  int32_t iCost = sad();
  if (bPlane) {
    if (n == 16) {
      IntraPred16x16Plane_c(pred.data(), pBlock, cur.stride);
    } else {
      IntraPred8x8Plane_c(pred.data(), pBlock, cur.stride);
    }
    iCost = std::min(iCost, sad());
  }
  return iCost;
}

TEST(VaaCalculationTest, HeightBelowSixteenLeavesEverythingUntouched) {
  Plane cur(64, 8), ref(64, 8);
  // The reference stays at zero, so a walk that touched these rows would report a large SAD
  // instead of 0.
  std::fill(cur.data.begin(), cur.data.end(), 200);
  // Room for the four macroblocks that a width of 64 would have, if the height of 8 allowed a row
  // of them.
  Arrays out(4);
  out.result.iIntraEstimate = 1;
  out.result.iIntraBlockSize = 16;
  ASSERT_EQ(RunVaa(&cur, &ref, &out, 1, 1, 1), VP_RESULT_SUCCESS);
  EXPECT_EQ(out.result.iFrameSad, 0);
  for (int32_t v : out.sad) EXPECT_EQ(v, kPoison);
  for (int32_t v : out.sum) EXPECT_EQ(v, kPoison);
  for (int32_t v : out.intra16) EXPECT_EQ(v, kPoison);
  for (uint8_t v : out.mad) EXPECT_EQ(v, 0xA5);
}

TEST(VaaCalculationTest, PortraitPictureWalksWholeMacroblocks) {
  // 360 wide, 640 high: 22 x 40 macroblocks, the last 8 columns unused.
  Plane cur(360, 640), ref(360, 640);
  std::mt19937 rng(7);
  for (int y = 0; y < 640; ++y) {
    for (int x = 0; x < 360; ++x) {
      cur.At(x, y) = static_cast<uint8_t>(rng() & 0xFF);
      ref.At(x, y) = static_cast<uint8_t>(rng() & 0xFF);
    }
  }
  for (int y = 0; y < 640; ++y) {
    // An extra column read by mistake would add 255 per sample and break the comparison of the
    // frame SAD.
    for (int x = 352; x < 360; ++x) cur.At(x, y) = 255, ref.At(x, y) = 0;  // would dominate if read
  }
  // One macroblock more than the 22 x 40 = 880 expected, so that a write past the end shows as
  // lost poison.
  Arrays out(22 * 40 + 1);
  ASSERT_EQ(RunVaa(&cur, &ref, &out, 1, 0, 1), VP_RESULT_SUCCESS);
  int64_t iTotal = 0;
  for (int mbY = 0; mbY < 40; ++mbY) {
    for (int mbX = 0; mbX < 22; ++mbX) {
      const MbReference m = ReferenceMb(cur, ref, mbX, mbY);
      const int i = mbY * 22 + mbX;
      for (int k = 0; k < 4; ++k) ASSERT_EQ(out.sad[4 * i + k], m.sad[k]) << mbX << "," << mbY << " block " << k;
      ASSERT_EQ(out.sum[i], m.sum);
      ASSERT_EQ(out.ssd[i], m.ssd);
      iTotal += m.sad[0] + m.sad[1] + m.sad[2] + m.sad[3];
    }
  }
  // The total is gathered in 64 bits, so a wrapped 32-bit frame SAD could not match it by
  // accident.
  EXPECT_EQ(out.result.iFrameSad, iTotal);
  EXPECT_EQ(out.sad[4 * 880], kPoison);  // nothing past the 880th macroblock
  // Macroblock 22 (row 1, column 0) starts at sample row 16.
  int32_t iSad = 0;
  for (int y = 16; y < 24; ++y) {
    for (int x = 0; x < 8; ++x) iSad += std::abs(cur.At(x, y) - ref.At(x, y));
  }
  EXPECT_EQ(out.sad[4 * 22], iSad);
}

// One block differs by 3 throughout: its SAD is 64 * 3 = 192 and its SSD 64 * 9 = 576. Exchanging
// the planes flips the sign of the signed sum and changes nothing else among the differences.
TEST(VaaCalculationTest, BlockOffsetByThree) {
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    Plane cur(16, 16), ref(16, 16);
    std::fill(cur.data.begin(), cur.data.end(), 100);
    std::fill(ref.data.begin(), ref.data.end(), 100);
    for (int y = 0; y < 8; ++y) {
      // Raises the block in the current plane for sign 1 and in the reference for sign -1.
      for (int x = 8; x < 16; ++x) (sign > 0 ? cur : ref).At(x, y) = 103;  // top-right block
    }
    Arrays out(1);
    ASSERT_EQ(RunVaa(&cur, &ref, &out, 1, 1, 1), VP_RESULT_SUCCESS);
    EXPECT_EQ(out.sad[0], 0);
    EXPECT_EQ(out.sad[1], 192);
    EXPECT_EQ(out.sd[0], 0);
    EXPECT_EQ(out.sd[1], sign * 192);
    EXPECT_EQ(out.mad[0], 0);
    EXPECT_EQ(out.mad[1], 3);
    EXPECT_EQ(out.ssd[0], 576);
    EXPECT_EQ(out.result.iFrameSad, 192);
    EXPECT_GT(out.sum[0], 0);
    EXPECT_GT(out.sq[0], 0);
    EXPECT_EQ(out.result.pCurY, cur.Origin());
    EXPECT_EQ(out.result.pRefY, ref.Origin());
  }
}

TEST(VaaCalculationTest, FlagsChooseTheArraysFilled) {
  struct Case {
    int var, bgd, ssd;
    bool sums, ssdFilled, background;
  };
  // The sums are filled when variance or SSD is asked for, so the row with SSD alone expects them
  // too. The row with variance and background but no SSD takes two passes, and must keep the
  // background arrays of the first.
  const Case kCases[] = {
      {0, 0, 0, false, false, false}, {1, 0, 0, true, false, false}, {0, 0, 1, true, true, false},
      {1, 0, 1, true, true, false},   {0, 1, 0, false, false, true}, {1, 1, 0, true, false, true},
      {0, 1, 1, true, true, true},    {1, 1, 1, true, true, true},
  };
  std::mt19937 rng(11);
  Plane cur = RandomPlane(48, 32, &rng), ref = RandomPlane(48, 32, &rng);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "var " << c.var << " bgd " << c.bgd << " ssd " << c.ssd);
    Arrays out(6);
    ASSERT_EQ(RunVaa(&cur, &ref, &out, c.var, c.bgd, c.ssd), VP_RESULT_SUCCESS);
    // 48 x 32 is 3 x 2 macroblocks, so index 4 is column 1 of row 1.
    for (int i = 0; i < 6; ++i) {
      const MbReference m = ReferenceMb(cur, ref, i % 3, i / 3);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(out.sad[4 * i + k], m.sad[k]);
        EXPECT_EQ(out.sd[4 * i + k], c.background ? m.sd[k] : kPoison);
        EXPECT_EQ(out.mad[4 * i + k], c.background ? m.mad[k] : 0xA5);
      }
      EXPECT_EQ(out.sum[i], c.sums ? m.sum : kPoison);
      EXPECT_EQ(out.sq[i], c.sums ? m.sq : kPoison);
      EXPECT_EQ(out.ssd[i], c.ssdFilled ? m.ssd : kPoison);
    }
    for (int32_t v : out.intra16) EXPECT_EQ(v, kPoison);  // not asked for
    for (int32_t v : out.intra8) EXPECT_EQ(v, kPoison);
  }
}

// The estimates read nothing outside the picture: a border changed from one
// poison to another changes no result.
TEST(VaaCalculationTest, IntraEstimatesUseOnlyPredictionsInsideThePicture) {
  std::mt19937 rng(3);
  for (int blockSize : {16, 8}) {
    SCOPED_TRACE(blockSize);
    Plane cur = RandomPlane(80, 48, &rng), ref = RandomPlane(80, 48, &rng);
    const int kMbs = 5 * 3;
    // Keeps the estimates from the first border value; later borders are compared with it, in
    // addition to the direct check of each macroblock.
    std::vector<int32_t> first;
    for (uint8_t poison : {0, 255, 77}) {
      // Changes the current plane alone, since the estimates do not look at the reference.
      cur.FillBorder(poison);
      Arrays out(kMbs);
      out.result.iIntraEstimate = 1;
      out.result.iIntraBlockSize = blockSize;
      ASSERT_EQ(RunVaa(&cur, &ref, &out, 0, 0, 0), VP_RESULT_SUCCESS);
      const std::vector<int32_t>& got = blockSize == 16 ? out.intra16 : out.intra8;
      if (first.empty()) {
        first = got;
      } else {
        EXPECT_EQ(got, first) << "border " << int(poison);
      }
      for (int mbY = 0; mbY < 3; ++mbY) {
        for (int mbX = 0; mbX < 5; ++mbX) {
          const int i = mbY * 5 + mbX;
          SCOPED_TRACE(testing::Message() << "macroblock " << mbX << "," << mbY);
          if (blockSize == 16) {
            // Row 0 has no prediction; column 0 has the vertical one only.
            const int32_t kWant = mbY == 0 ? 0 : ReferenceIntra(cur, 16 * mbX, 16 * mbY, 16, mbX > 0);
            EXPECT_EQ(out.intra16[i], kWant);
            // The array for the other block size must keep its poison: one run fills one kind of
            // estimate.
            EXPECT_EQ(out.intra8[4 * i], kPoison);
          } else {
            for (int k = 0; k < 4; ++k) {
              const int x0 = 16 * mbX + (k & 1) * 8, y0 = 16 * mbY + (k >> 1) * 8;
              const int32_t kWant = mbY == 0 ? 0 : ReferenceIntra(cur, x0, y0, 8, mbX > 0);
              EXPECT_EQ(out.intra8[4 * i + k], kWant) << "block " << k;
            }
            EXPECT_EQ(out.intra16[i], kPoison);
          }
        }
      }
      // The column-0 macroblock below row 0 gets exactly the vertical cost.
      if (blockSize == 16) {
        // With five macroblocks per row, index 5 is column 0 of row 1.
        EXPECT_EQ(out.intra16[5], ReferenceIntra(cur, 0, 16, 16, false));
      }
    }
  }
}

TEST(VaaCalculationTest, RandomPicturesMatchTheReference) {
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 6; ++iter) {
    // Sizes run from 16 x 16 to 165 x 115. Most are not multiples of 16, so partial macroblocks at
    // the edges are exercised too.
    const int w = 16 + static_cast<int>(rng() % 150), h = 16 + static_cast<int>(rng() % 100);
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Plane cur = RandomPlane(w, h, &rng), ref(w, h);
    // A reference close to the picture, so differences of every size occur.
    for (size_t i = 0; i < ref.data.size(); ++i) {
      // d lies in -20 to 20 and is multiplied by 0 to 3, so the reference is at most 60 away from
      // the picture before clamping to 0..255.
      const int d = static_cast<int>(rng() % 41) - 20;
      ref.data[i] = static_cast<uint8_t>(std::clamp(cur.data[i] + d * static_cast<int>(rng() % 4), 0, 255));
    }
    const int mbW = w / 16, mbH = h / 16;
    Arrays out(mbW * mbH);
    out.result.iIntraEstimate = 1;
    // Alternates between the two estimates, three pictures for each.
    out.result.iIntraBlockSize = iter % 2 ? 16 : 8;
    ASSERT_EQ(RunVaa(&cur, &ref, &out, 1, 1, 1), VP_RESULT_SUCCESS);
    int64_t iTotal = 0;
    for (int mbY = 0; mbY < mbH; ++mbY) {
      for (int mbX = 0; mbX < mbW; ++mbX) {
        const int i = mbY * mbW + mbX;
        const MbReference m = ReferenceMb(cur, ref, mbX, mbY);
        for (int k = 0; k < 4; ++k) {
          ASSERT_EQ(out.sad[4 * i + k], m.sad[k]);
          ASSERT_EQ(out.sd[4 * i + k], m.sd[k]);
          ASSERT_EQ(out.mad[4 * i + k], m.mad[k]);
          iTotal += m.sad[k];
        }
        ASSERT_EQ(out.sum[i], m.sum);
        ASSERT_EQ(out.sq[i], m.sq);
        ASSERT_EQ(out.ssd[i], m.ssd);
        if (out.result.iIntraBlockSize == 16) {
          ASSERT_EQ(out.intra16[i], mbY == 0 ? 0 : ReferenceIntra(cur, 16 * mbX, 16 * mbY, 16, mbX > 0));
        } else {
          for (int k = 0; k < 4; ++k) {
            const int x0 = 16 * mbX + (k & 1) * 8, y0 = 16 * mbY + (k >> 1) * 8;
            ASSERT_EQ(out.intra8[4 * i + k], mbY == 0 ? 0 : ReferenceIntra(cur, x0, y0, 8, mbX > 0));
          }
        }
      }
    }
    EXPECT_EQ(out.result.iFrameSad, iTotal);
  }
}

TEST(VaaCalculationTest, RefusedRecordsAndPictures) {
  // A feature word of 0 leaves the portable forms in both tables. The object is used directly,
  // without a framework between the test and its return values.
  CVAACalculation vaa(0);
  EXPECT_EQ(vaa.Set(0, nullptr), VP_RESULT_INVALID_PARAM);
  SVaaCalcParam noResult{1, 0, 0, nullptr};
  EXPECT_EQ(vaa.Set(0, &noResult), VP_RESULT_INVALID_PARAM);
  Plane cur(32, 32), ref(32, 32);
  SPixelMap c = MapOf(&cur), r = MapOf(&ref);
  EXPECT_EQ(vaa.Process(0, &c, &r), VP_RESULT_INVALID_PARAM);  // no record yet
  Arrays out(4);
  SVaaCalcParam param{1, 0, 0, &out.result};
  ASSERT_EQ(vaa.Set(0, &param), VP_RESULT_SUCCESS);
  // An empty map has a null luma plane, which is refused on either side.
  SPixelMap none{};
  EXPECT_EQ(vaa.Process(0, &none, &r), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(vaa.Process(0, &c, &none), VP_RESULT_INVALID_PARAM);
  // The refused calls must leave the result as it was: the poison is still there and no plane
  // pointer has been stored.
  EXPECT_EQ(out.result.iFrameSad, kPoison);
  EXPECT_EQ(out.result.pCurY, nullptr);
  EXPECT_EQ(vaa.Process(0, &c, &r), VP_RESULT_SUCCESS);
  // Both planes are zero, so an accepted run replaces the poison with a SAD of 0.
  EXPECT_EQ(out.result.iFrameSad, 0);
}

}  // namespace
}  // namespace VaroVP
