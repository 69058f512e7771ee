// Every slot of the inter groups, at every level the processor runs, against
// the naive references, at the sizes and alignments the callers guarantee.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/testing/inter_reference.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::RefBlocks;
using h264test::RefPlane;

// An aligned plane with a margin around its origin.
class AlignedPlane {
 public:
  // Allocates 64 spare bytes so that the base can be rounded up to a 64-byte boundary with the
  // rows still inside the buffer. `width` is ignored: the stride alone decides what fits beside
  // the origin, so callers pass at least width + 2 * margin, as in 64 + 2 * 32 = 128.
  AlignedPlane(int width, int height, int margin, int stride)
      : stride_(stride), margin_(margin), buf_(static_cast<size_t>(stride) * (height + 2 * margin) + 64) {
    uintptr_t p = (reinterpret_cast<uintptr_t>(buf_.data()) + 63) & ~uintptr_t{63};
    base_ = reinterpret_cast<uint8_t*>(p);
    (void)width;
  }
  // Keeps the alignment of the margin as long as the stride is a multiple of it: margin 32 with
  // stride 128 gives a 32-byte aligned origin, margin 16 with stride 64 a 16-byte aligned one.
  uint8_t* Origin() { return base_ + static_cast<ptrdiff_t>(margin_) * stride_ + margin_; }
  uint8_t* Base() { return base_; }
  // Leaves out the spare bytes. Rounding moves the base by at most 63, so writing this many bytes
  // from Base() stays in the buffer.
  size_t Bytes() const { return buf_.size() - 64; }
  int stride() const { return stride_; }

 private:
  int stride_, margin_;
  std::vector<uint8_t> buf_;
  // Points into the heap block of buf_. Moving the object hands that block over and keeps the
  // pointer valid; a copy would still point into the source's buffer.
  uint8_t* base_;
};

// A fixed seed makes a failure repeatable. With `extremes` the bytes are only 0 or 255, which
// drives filter sums and differences towards their limits, where narrow intermediates would
// overflow or clip wrongly.
void FillRandom(uint8_t* p, size_t n, uint32_t seed, bool extremes = false) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = extremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
}

class InterLevelTest : public h264test::KernelLevelTest {
 protected:
  void SetUp() override {
    h264test::KernelLevelTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be tested here before
    // the tables are built.
    if (IsSkipped()) return;
    // Must come before the init calls: a slot that none of them fills is then null and not
    // leftover memory.
    memset(&table_, 0, sizeof(table_));
    InitExpandPictureFunc(&table_, Flags());
    InitMcFunc(&table_.sMcFuncList, Flags());
    VaroInitSampleSadFunc(&table_, Flags());
    VaroInitEncodingFuncs(&table_, Flags());
  }
  SVaroFuncPtrList table_;
};

const int kSizes[] = {4, 8, 16};

TEST_P(InterLevelTest, LumaMcEveryPosition) {
  for (bool extremes : {false, true}) {
    AlignedPlane src(64, 64, 32, 128);
    FillRandom(src.Base(), src.Bytes(), 1, extremes);
    const RefPlane ref{src.Origin(), src.stride()};
    alignas(64) uint8_t dst[16 * 16];
    for (int w : kSizes)
      for (int h : kSizes)
        for (int pos = 0; pos < 16; ++pos) {
          // pos packs both quarter-sample fractions, x in the upper two bits and y in the lower
          // two: pos 6 is x 1/4, y 2/4. The 16 values cover each pair once, 0 being the plain
          // copy.
          table_.sMcFuncList.pfLumaMc(src.Origin(), src.stride(), dst, 16, pos >> 2, pos & 3, w, h);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(dst[y * 16 + x], ref.Luma(x, y, pos >> 2, pos & 3)) << w << "x" << h << " pos " << pos;
        }
  }
}

TEST_P(InterLevelTest, HalfSampleBlocksAndPixelAverage) {
  AlignedPlane src(64, 64, 32, 128);
  FillRandom(src.Base(), src.Bytes(), 2);
  const RefPlane ref{src.Origin(), src.stride()};
  const SVaroMcFuncList& mc = table_.sMcFuncList;
  alignas(64) uint8_t dst[18 * 32], a[18 * 32], b[18 * 32];
  FillRandom(a, sizeof(a), 3);
  FillRandom(b, sizeof(b), 4);
  for (int w : kSizes)
    for (int h : kSizes) {
      // The horizontal kernel is asked for one extra column, the vertical one for one extra row
      // and the centre one for both, so the largest output is 17x17. That fits the 18 rows of 32
      // in dst.
      mc.pfHalfSampleHor(src.Origin(), src.stride(), dst, 32, w + 1, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x <= w; ++x) ASSERT_EQ(dst[y * 32 + x], ref.HalfH(x, y)) << "hor " << w << "x" << h;
      mc.pfHalfSampleVer(src.Origin(), src.stride(), dst, 32, w, h + 1);
      for (int y = 0; y <= h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(dst[y * 32 + x], ref.HalfV(x, y)) << "ver " << w << "x" << h;
      mc.pfHalfSampleCentre(src.Origin(), src.stride(), dst, 32, w + 1, h + 1);
      for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) ASSERT_EQ(dst[y * 32 + x], ref.Centre(x, y)) << "centre " << w << "x" << h;
      // The average rounds halves up: 1 and 2 give 2.
      mc.pfPixelAvg(dst, 32, a, 32, b, 32, w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(dst[y * 32 + x], (a[y * 32 + x] + b[y * 32 + x] + 1) >> 1);
    }
}

TEST_P(InterLevelTest, ChromaMcEveryFraction) {
  AlignedPlane src(32, 32, 16, 64);
  FillRandom(src.Base(), src.Bytes(), 5);
  const RefPlane ref{src.Origin(), src.stride()};
  alignas(64) uint8_t dst[16 * 16];
  for (int w : {2, 4, 8})
    for (int h : {2, 4, 8})
      for (int f = 1; f < 64; ++f) {
        const int fx = f & 7, fy = f >> 3;
        table_.sMcFuncList.pfChromaMc(src.Origin(), src.stride(), dst, 8, fx, fy, w, h);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) ASSERT_EQ(dst[y * 8 + x], ref.Chroma(x, y, fx, fy)) << w << "x" << h << " f " << f;
      }
  for (int w : {4, 8, 16})
    for (int h : {2, 4, 8}) {
      // 8 and -16 are multiples of eight, so both fractions are zero and a plain copy is expected.
      // The result is compared with the unshifted origin: the whole-sample part of the vector is
      // not applied by this slot, the source pointer must already include it.
      table_.sMcFuncList.pfChromaMc(src.Origin(), src.stride(), dst, 16, 8, -16, w, h);
      for (int y = 0; y < h; ++y) ASSERT_EQ(0, memcmp(dst + y * 16, src.Origin() + y * src.stride(), w));
    }
}

TEST_P(InterLevelTest, PredictionFromPlanesEqualsEntryFour) {
  // Four planes of stride 128 with 32-sample margins, as a picture keeps them.
  constexpr int kStride = 128, kArea = 64;
  std::vector<AlignedPlane> planes;
  // Growing the vector relocates earlier planes by move, which keeps their base pointers valid.
  // Planes 1 to 3 start zeroed and are filled only by the kernel below.
  for (int k = 0; k < 4; ++k) planes.emplace_back(kArea, kArea, 32, kStride);
  FillRandom(planes[0].Base(), planes[0].Bytes(), 6);
  std::vector<int16_t> scratch(256);
  // Begins 8 samples above and left of the origin, so the 64x64 area covers -8..55 in both
  // directions.
  const int64_t start = -8 * kStride - 8;
  table_.sMcFuncList.pfHalfSamplePlanes(planes[1].Origin() + start, planes[2].Origin() + start,
                                        planes[3].Origin() + start, planes[0].Origin() + start, kStride, kArea,
                                        kArea, scratch.data());
  uint8_t* at[4];
  // The block sits at (16, 16). With whole-sample offsets of -3..2 and sizes up to 20, the
  // positions checked stay well inside the -8..55 area that the half-sample planes hold.
  for (int k = 0; k < 4; ++k) at[k] = planes[k].Origin() + 16 * kStride + 16;
  const RefPlane ref{at[0], kStride};
  alignas(64) uint8_t dst[18 * 64];
  for (int mvy = -9; mvy <= 9; ++mvy)
    for (int mvx = -9; mvx <= 9; ++mvx) {
      // Arithmetic shift and mask split negative vectors consistently: -9 gives offset -3 and
      // fraction 3, since -3 * 4 + 3 = -9.
      const int X = mvx & 3, Y = mvy & 3, ox = mvx >> 2, oy = mvy >> 2;
      for (int w : {4, 8, 12, 16, 20})
        for (int h : {4, 5, 8, 9, 16, 17}) {
          // Passed by address and set again for each call, because the slot may return a pointer
          // with a stride other than that of dst. The check therefore reads through `got` and
          // `stride`, never through dst directly.
          int64_t stride = 64;
          const uint8_t* got = table_.sMcFuncList.pfLumaRefFromPlanes(dst, &stride, at, kStride, mvx, mvy, w, h);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(got[y * stride + x], ref.Luma(ox + x, oy + y, X, Y)) << "entry 8 mv " << mvx << "," << mvy;
        }
      for (int w : kSizes)
        for (int h : kSizes) {
          if (w == 4 && h == 16) continue;  // not a partition; the 4-wide copy stops at 8 rows
          table_.sMcFuncList.pfLumaMcFromPlanes(dst, 16, at, kStride, mvx, mvy, w, h);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(dst[y * 16 + x], ref.Luma(ox + x, oy + y, X, Y)) << "entry 7 mv " << mvx << "," << mvy;
        }
    }
}

TEST_P(InterLevelTest, DistortionEverySlot) {
  struct Size {
    int index, w, h;
  };
  const Size sizes[] = {{BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16}, {BLOCK_8x8, 8, 8},
                        {BLOCK_4x4, 4, 4},     {BLOCK_8x4, 8, 4},   {BLOCK_4x8, 4, 8}};
  for (int trial = 0; trial < 6; ++trial) {
    AlignedPlane src(16, 16, 16, 64), refp(16, 16, 16, 96);
    // Trials 0 to 2 use random bytes on both sides, trial 3 has an extreme reference only, and
    // trials 4 and 5 are extreme on both sides for the largest differences.
    FillRandom(src.Base(), src.Bytes(), 10 + trial, trial >= 4);
    FillRandom(refp.Base(), refp.Bytes(), 20 + trial, trial >= 3);
    // The reference misaligned by a varying amount.
    const uint8_t* r = refp.Origin() + trial * 5;
    const RefBlocks ref{src.Origin(), src.stride(), r, refp.stride()};
    alignas(16) uint8_t packed[16 * 16];
    // The three- and four-reference slots take no source stride; they expect the source in rows of
    // 16, whatever the block width.
    for (int y = 0; y < 16; ++y) memcpy(packed + 16 * y, src.Origin() + y * src.stride(), 16);
    for (const Size& z : sizes) {
      SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
      EXPECT_EQ(table_.pfSampleSad[z.index](src.Origin(), src.stride(), r, refp.stride()), ref.Sad(z.w, z.h));
      EXPECT_EQ(table_.pfSampleSatd[z.index](src.Origin(), src.stride(), r, refp.stride()), ref.Satd(z.w, z.h));
      int32_t out[4];
      table_.pfSampleSadCross[z.index](src.Origin(), src.stride(), r, refp.stride(), out);
      // Result order is above, below, left, right. The four-reference slot further down gets its
      // pointers in the same order, so both are held to the same expected sums.
      EXPECT_EQ(out[0], ref.Sad(z.w, z.h, 0, -1));
      EXPECT_EQ(out[1], ref.Sad(z.w, z.h, 0, 1));
      EXPECT_EQ(out[2], ref.Sad(z.w, z.h, -1, 0));
      EXPECT_EQ(out[3], ref.Sad(z.w, z.h, 1, 0));
      alignas(16) int32_t multi[4];
      const int s = refp.stride();
      // Uneven offsets, (-2, 0), (-1, 2) and (1, 2), make a swapped or ignored reference show up.
      // Only three results are defined here.
      table_.pfSampleSadThreeRefs[z.index](packed, r - 2, r - 1 + 2 * s, r + 1 + 2 * s, s, multi);
      EXPECT_EQ(multi[0], ref.Sad(z.w, z.h, -2, 0));
      EXPECT_EQ(multi[1], ref.Sad(z.w, z.h, -1, 2));
      EXPECT_EQ(multi[2], ref.Sad(z.w, z.h, 1, 2));
      table_.pfSampleSadFourRefs[z.index](packed, r - s, r + s, r - 1, r + 1, s, multi);
      EXPECT_EQ(multi[0], ref.Sad(z.w, z.h, 0, -1));
      EXPECT_EQ(multi[1], ref.Sad(z.w, z.h, 0, 1));
      EXPECT_EQ(multi[2], ref.Sad(z.w, z.h, -1, 0));
      EXPECT_EQ(multi[3], ref.Sad(z.w, z.h, 1, 0));
    }
    EXPECT_EQ(table_.pfSampleSa8d16x16(src.Origin(), src.stride(), r, refp.stride()), ref.Sa8d16x16());
    EXPECT_EQ(table_.pfSampleSsd4x4(src.Origin(), src.stride(), r, refp.stride()), ref.Ssd4x4(0, 0));
    int32_t ssd[16];
    table_.pfSampleSsd4x4Blocks16x16(src.Origin(), src.stride(), r, refp.stride(), ssd);
    // Blocks are numbered by 8x8 quadrant first, then by 4x4 inside it. Index 6 is quadrant 1,
    // block 2, at x 8, y 4.
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(ssd[i], ref.Ssd4x4((i >> 2 & 1) * 8 + (i & 1) * 4, (i >> 3) * 8 + (i >> 1 & 1) * 4)) << i;
    table_.pfSampleSsd4x4Blocks8x8(src.Origin(), src.stride(), r, refp.stride(), ssd);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ssd[i], ref.Ssd4x4((i & 1) * 4, (i >> 1) * 4)) << i;
    table_.pfSampleSsd4x4Blocks8x4(src.Origin(), src.stride(), r, refp.stride(), ssd);
    EXPECT_EQ(ssd[0], ref.Ssd4x4(0, 0));
    EXPECT_EQ(ssd[1], ref.Ssd4x4(4, 0));
    table_.pfSampleSsd4x4Blocks4x8(src.Origin(), src.stride(), r, refp.stride(), ssd);
    EXPECT_EQ(ssd[0], ref.Ssd4x4(0, 0));
    EXPECT_EQ(ssd[1], ref.Ssd4x4(0, 4));
    int32_t quad[4];
    table_.pfSampleSad8x8Blocks16x16(src.Origin(), src.stride(), r, refp.stride(), quad);
    for (int q = 0; q < 4; ++q) {
      // Quadrants run in raster order, so q = 2 is the lower left one, 8 rows down in both planes,
      // each by its own stride.
      const RefBlocks sub{src.Origin() + (q >> 1) * 8 * src.stride() + (q & 1) * 8, src.stride(),
                          r + (q >> 1) * 8 * refp.stride() + (q & 1) * 8, refp.stride()};
      EXPECT_EQ(quad[q], sub.Sad(8, 8)) << q;
    }
  }
}

TEST_P(InterLevelTest, BordersAndCopies) {
  for (int w : {16, 48, 64}) {
    const int h = 32;
    // Strides are rounded up after adding both borders: w = 16 gives 96 for luma and, with 8 + 32
    // = 40, 48 for chroma. This keeps the origins 32- and 16-byte aligned.
    AlignedPlane y(w, h, 32, (w + 64 + 31) / 32 * 32), u(w / 2, h / 2, 16, (w / 2 + 32 + 15) / 16 * 16),
        v(w / 2, h / 2, 16, (w / 2 + 32 + 15) / 16 * 16);
    FillRandom(y.Base(), y.Bytes(), 30);
    FillRandom(u.Base(), u.Bytes(), 31);
    FillRandom(v.Base(), v.Bytes(), 32);
    uint8_t* data[3] = {y.Origin(), u.Origin(), v.Origin()};
    const int32_t strides[3] = {y.stride(), u.stride(), v.stride()};
    ExpandReferencingPicture(data, w, h, strides, table_.pfExpandLuma, table_.pfExpandChroma);
    for (int k = 0; k < 3; ++k) {
      const int pw = k ? w / 2 : w, ph = k ? h / 2 : h, b = k ? 16 : 32;
      for (int yy = -b; yy < ph + b; ++yy)
        for (int xx = -b; xx < pw + b; ++xx) {
          // A border sample must equal the nearest picture sample, which clamping each coordinate
          // finds. For w = 16, luma (-3, 40) maps to (0, 31), the bottom left corner.
          const int cx = xx < 0 ? 0 : (xx >= pw ? pw - 1 : xx), cy = yy < 0 ? 0 : (yy >= ph ? ph - 1 : yy);
          ASSERT_EQ(data[k][yy * strides[k] + xx], data[k][cy * strides[k] + cx]) << "plane " << k << " w " << w;
        }
    }
  }
  struct Copy {
    PCopyFunc fn;
    int w, h;
  };
  const Copy copies[] = {{table_.pfCopy16x16Aligned, 16, 16}, {table_.pfCopy16x16NotAligned, 16, 16},
                         {table_.pfCopy8x8, 8, 8},            {table_.pfCopy16x8NotAligned, 16, 8},
                         {table_.pfCopy8x16, 8, 16},          {table_.pfCopy4x4, 4, 4},
                         {table_.pfCopy8x4, 8, 4},            {table_.pfCopy4x8, 4, 8}};
  for (const Copy& c : copies)
    for (int stride : {16, 48, -32}) {
      AlignedPlane src(16, 16, 0, 48), dst(16, 16, 0, 48);
      FillRandom(src.Base(), src.Bytes(), 40);
      // With a negative stride the copy starts at row 15 and walks up towards the base, so a
      // 16-row block ends exactly at Base(). The offsets 15 * 48 and 15 * 32 are multiples of 16,
      // which keeps the aligned copy's addresses aligned.
      uint8_t* s = src.Base() + (stride < 0 ? 15 * 48 : 0);
      uint8_t* d = dst.Base() + (stride < 0 ? 15 * 32 : 0);
      const int srcStride = stride < 0 ? -48 : 48;
      c.fn(d, stride, s, srcStride);
      for (int yy = 0; yy < c.h; ++yy) ASSERT_EQ(0, memcmp(d + yy * stride, s + yy * srcStride, c.w));
    }
}

// The TEST_P bodies do not run until the suite is instantiated with its levels.
H264_INSTANTIATE_KERNEL_LEVELS(InterLevelTest);

}  // namespace
