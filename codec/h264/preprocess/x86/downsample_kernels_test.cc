// The vector denoising and downsampling kernels against their reference
// forms: equal samples (the SSSE3 halving kernels by their vertical-first
// rounding), the extents they write, and the guarded bytes after the last
// row.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/preprocess/x86/downsample_kernels.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/preprocess/denoise.h"
#include "codec/h264/preprocess/downsample.h"
#include "codec/h264/testing/kernel_harness.h"

namespace VaroVP {
namespace {

using h264test::HostCanRun;
using h264test::LevelFlags;

std::vector<uint8_t> RandomPlane(size_t n, uint32_t seed, int mode = 0) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v)
    x = static_cast<uint8_t>(mode == 0   ? rng()
                             : mode == 1 ? 255 * (rng() & 1)
                             : mode == 3 ? 100 + rng() % 40
                                         : rng() % 4);
  return v;
}

uint8_t VerticalFirst(const uint8_t* t, const uint8_t* b) {
  return static_cast<uint8_t>((((t[0] + b[0] + 1) >> 1) + ((t[1] + b[1] + 1) >> 1) + 1) >> 1);
}

struct HalveForm {
  const char* name;
  void (*fn)(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
  const char* level;
  bool verticalFirst;
};

// Halving: every output of the rows and nothing past (width / 2).
TEST(DownsampleKernelTest, HalvingFormsByTheirRounding) {
  const HalveForm forms[] = {{"W32_sse", HalveDownsampleW32_sse, "sse2", false},
                             {"W16_sse", HalveDownsampleW16_sse, "sse2", false},
                             {"W32_ssse3", HalveDownsampleW32_ssse3, "ssse3", true},
                             {"W16_ssse3", HalveDownsampleW16_ssse3, "ssse3", true}};
  for (const HalveForm& f : forms) {
    if (!HostCanRun(LevelFlags(f.level))) continue;
    for (int mode = 0; mode < 3; ++mode)
      for (int w : {2, 16, 32, 34, 48, 64, 100, 1280}) {
        const int h = 10, srcStride = w + 40, dstStride = w / 2 + 24;
        const std::vector<uint8_t> src = RandomPlane(static_cast<size_t>(srcStride) * h, w + mode, mode);
        std::vector<uint8_t> got(static_cast<size_t>(dstStride) * (h / 2), 0xA5), want = got;
        f.fn(got.data(), dstStride, src.data(), srcStride, w, h);
        if (f.verticalFirst) {
          for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x)
              want[y * dstStride + x] = VerticalFirst(&src[2 * y * srcStride + 2 * x], &src[(2 * y + 1) * srcStride + 2 * x]);
        } else {
          HalveDownsample_c(want.data(), dstStride, src.data(), srcStride, w, h);
        }
        ASSERT_EQ(got, want) << f.name << " width " << w << " mode " << mode;
      }
  }
}

// The two rounding orders on single cells.
TEST(DownsampleKernelTest, HalvingCellsShowTheRoundingOrder) {
  struct Cell {
    uint8_t a, b, c, d;
    int reference, verticalFirst;
  };
  for (const Cell& cell : {Cell{0, 0, 1, 3, 1, 2}, Cell{10, 20, 30, 40, 25, 25}}) {
    std::vector<uint8_t> src(2 * 64);
    for (int x = 0; x < 64; x += 2) {
      src[x] = cell.a;
      src[x + 1] = cell.b;
      src[64 + x] = cell.c;
      src[64 + x + 1] = cell.d;
    }
    uint8_t out[32];
    HalveDownsample_c(out, 32, src.data(), 64, 64, 2);
    EXPECT_EQ(out[0], cell.reference);
    HalveDownsampleW32_sse(out, 32, src.data(), 64, 64, 2);
    EXPECT_EQ(out[31], cell.reference);
    HalveDownsampleW16_sse(out, 32, src.data(), 64, 64, 2);
    EXPECT_EQ(out[5], cell.reference);
    if (HostCanRun(LevelFlags("ssse3"))) {
      HalveDownsampleW32_ssse3(out, 32, src.data(), 64, 64, 2);
      EXPECT_EQ(out[31], cell.verticalFirst);
      HalveDownsampleW16_ssse3(out, 32, src.data(), 64, 64, 2);
      EXPECT_EQ(out[5], cell.verticalFirst);
    }
  }
}

struct GroupForm {
  const char* name;
  void (*fn)(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
  const char* level;
  int step, group;  // cell size, outputs per group
};

// Quarter and third: the reference outputs, whole groups written while
// source samples remain, and the bytes after the last row kept.
TEST(DownsampleKernelTest, QuarterAndThirdWriteWholeGroups) {
  const GroupForm forms[] = {{"Quarter_sse", QuarterDownsample_sse, "sse2", 4, 8},
                             {"Quarter_ssse3", QuarterDownsample_ssse3, "ssse3", 4, 8},
                             {"Quarter_sse41", QuarterDownsample_sse41, "sse41", 4, 8},
                             {"OneThird_ssse3", OneThirdDownsample_ssse3, "ssse3", 3, 16},
                             {"OneThird_sse41", OneThirdDownsample_sse41, "sse41", 3, 16}};
  for (const GroupForm& f : forms) {
    if (!HostCanRun(LevelFlags(f.level))) continue;
    for (int w : {100, 96, 48, 640, 1282}) {
      const int h = f.step * 5, outW = w / f.step, outH = 5;
      const int srcStride = w + 96, dstStride = outW + 40;
      const std::vector<uint8_t> src = RandomPlane(static_cast<size_t>(srcStride) * (h + 1), w);
      std::vector<uint8_t> got(static_cast<size_t>(dstStride) * (outH + 1), 0xA5), want = got;
      // Third: the destination height; quarter: the source height.
      f.fn(got.data(), dstStride, src.data(), srcStride, w, f.step == 3 ? outH : h);
      (f.step == 3 ? OneThirdDownsample_c : QuarterDownsample_c)(want.data(), dstStride, src.data(), srcStride, w,
                                                                  f.step == 3 ? outH : h);
      const int groups = (w + f.step * f.group - 1) / (f.step * f.group);
      for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) ASSERT_EQ(got[y * dstStride + x], want[y * dstStride + x]) << f.name << " " << w;
        int written = 0;
        for (int x = 0; x < dstStride; ++x)
          if (got[y * dstStride + x] != 0xA5) written = x + 1;
        EXPECT_LE(written, groups * f.group) << f.name << " " << w;
        EXPECT_GE(written, outW - 2) << f.name << " " << w;  // random data may equal the poison
      }
      for (int x = 0; x < dstStride; ++x) ASSERT_EQ(got[outH * dstStride + x], 0xA5) << f.name << " guard " << x;
    }
  }
}

// A 100-wide quarter row writes 32 outputs (four groups) on a destination
// whose rows are 25 wide and only 32 apart; the 8 bytes after the last row
// keep their value.
TEST(DownsampleKernelTest, QuarterOfAHundredWritesFourGroups) {
  const std::vector<uint8_t> src = RandomPlane(160 * 8, 3);
  for (auto fn : {QuarterDownsample_sse, QuarterDownsample_ssse3, QuarterDownsample_sse41}) {
    if (fn != QuarterDownsample_sse && !HostCanRun(LevelFlags(fn == QuarterDownsample_ssse3 ? "ssse3" : "sse41")))
      continue;
    std::vector<uint8_t> dst(32 * 3, 0);
    for (int i = 0; i < 8; ++i) dst[64 + i] = static_cast<uint8_t>(0xC0 + i);
    std::vector<uint8_t> row(32);
    fn(dst.data(), 32, src.data(), 160, 100, 8);
    std::vector<uint8_t> want(32 * 2);
    QuarterDownsample_c(want.data(), 32, src.data(), 160, 100, 8);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 25; ++x) EXPECT_EQ(dst[y * 32 + x], want[y * 32 + x]);
    // Outputs 25..31 come from the source past the width.
    for (int x = 25; x < 32; ++x) {
      const uint8_t* t = &src[4 * x];
      const uint8_t* b = t + 160;
      EXPECT_EQ(dst[x], (((t[0] + t[1] + 1) >> 1) + ((b[0] + b[1] + 1) >> 1) + 1) >> 1) << x;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[64 + i], 0xC0 + i);
  }
}

TEST(DenoiseKernelTest, FiltersEqualTheirReference) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  for (int mode = 0; mode < 4; ++mode)
    for (uint32_t seed = 0; seed < 50; ++seed) {
      const int stride = 40;
      const std::vector<uint8_t> plane = RandomPlane(stride * 7, seed, mode);
      for (int x = 2; x < 16; x += 3) {
        std::vector<uint8_t> a = plane, b = plane;
        BilateralLumaFilter8_sse2(a.data() + 3 * stride + x, stride);
        BilateralLumaFilter8_c(b.data() + 3 * stride + x, stride);
        ASSERT_EQ(a, b) << "bilateral " << seed << " mode " << mode;
        a = plane;
        b = plane;
        WaverageChromaFilter8_sse2(a.data() + 3 * stride + x, stride);
        WaverageChromaFilter8_c(b.data() + 3 * stride + x, stride);
        ASSERT_EQ(a, b) << "chroma " << seed << " mode " << mode;
      }
    }
}

// The chroma filter reads columns p - 2 .. p + 9 of five rows and nothing
// further: eight outputs whose last neighbour is the last byte before a
// guard page, in a tight plane (stride = width) and a padded one.
TEST(DenoiseKernelTest, ChromaFilterReadsNothingPastTheRowEnd) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  const long page = sysconf(_SC_PAGESIZE);
  for (const int stride : {12, 20, 33}) {
    const size_t bytes = static_cast<size_t>(stride) * 5;
    const size_t pages = (bytes + page - 1) / page + 1;
    void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* end = static_cast<uint8_t*>(map) + (pages - 1) * page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    // Two rows below the filtered one, column p + 9 is the last byte.
    uint8_t* p = end - 10 - 2 * static_cast<std::ptrdiff_t>(stride);
    const std::vector<uint8_t> plane = RandomPlane(bytes, static_cast<uint32_t>(stride));
    std::memcpy(end - bytes, plane.data(), bytes);
    std::vector<uint8_t> want(plane);
    WaverageChromaFilter8_c(want.data() + (p - (end - bytes)), stride);
    WaverageChromaFilter8_sse2(p, stride);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), end - bytes)) << stride;
    munmap(map, pages * page);
  }
}

// The row forms equal their one-group forms called group after group: the
// first outputs of each group take the previous group's outputs as left
// neighbours. Luma groups start at column 1, chroma groups at column 2.
TEST(DenoiseKernelTest, RowFormsEqualGroupAfterGroup) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  struct RowForm {
    const char* name;
    void (*row)(uint8_t*, int32_t, int32_t);
    void (*one)(uint8_t*, int32_t);
    int x;
  };
  const RowForm forms[] = {{"luma", BilateralLumaFilterRow_sse2, BilateralLumaFilter8_c, 1},
                           {"chroma", WaverageChromaFilterRow_sse2, WaverageChromaFilter8_c, 2}};
  for (const RowForm& f : forms)
    for (int mode = 0; mode < 4; ++mode)
      for (int groups = 0; groups <= 9; ++groups)
        for (uint32_t seed = 0; seed < 8; ++seed) {
          const int stride = 8 * groups + 2 * f.x + 3 + static_cast<int>(seed % 3);
          const std::vector<uint8_t> plane = RandomPlane(static_cast<size_t>(stride) * 7, seed * 16 + groups, mode);
          std::vector<uint8_t> a = plane, b = plane;
          f.row(a.data() + 3 * stride + f.x, stride, groups);
          for (int g = 0; g < groups; ++g) f.one(b.data() + 3 * stride + f.x + 8 * g, stride);
          ASSERT_EQ(a, b) << f.name << " groups " << groups << " mode " << mode << " seed " << seed;
        }
}

// The row forms read nothing past the last group's neighbours: the last
// byte of the row below (luma) or two below (chroma) that the last group
// reads is the last byte before a guard page.
TEST(DenoiseKernelTest, RowFormsReadNothingPastTheLastGroup) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  const long page = sysconf(_SC_PAGESIZE);
  for (const bool luma : {true, false})
    for (const int groups : {1, 3}) {
      const int x = luma ? 1 : 2, rowsBelow = luma ? 1 : 2;
      const int stride = 8 * groups + x + (luma ? 1 : 2);
      const size_t bytes = static_cast<size_t>(stride) * 5;
      const size_t pages = (bytes + page - 1) / page + 1;
      void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(map, MAP_FAILED);
      uint8_t* end = static_cast<uint8_t*>(map) + (pages - 1) * page;
      ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
      uint8_t* first = end - bytes;
      const std::vector<uint8_t> plane = RandomPlane(bytes, static_cast<uint32_t>(stride));
      std::memcpy(first, plane.data(), bytes);
      // The filtered row: rowsBelow rows above the last one.
      uint8_t* p = first + static_cast<std::ptrdiff_t>(4 - rowsBelow) * stride + x;
      std::vector<uint8_t> want(plane);
      for (int g = 0; g < groups; ++g) {
        uint8_t* q = want.data() + (p - first) + 8 * g;
        luma ? BilateralLumaFilter8_c(q, stride) : WaverageChromaFilter8_c(q, stride);
      }
      luma ? BilateralLumaFilterRow_sse2(p, stride, groups) : WaverageChromaFilterRow_sse2(p, stride, groups);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), first)) << (luma ? "luma " : "chroma ") << groups;
      munmap(map, pages * page);
    }
}

// The whole denoiser with the processor's kernels equals the portable one
// on random pictures, also with widths that leave a tail of columns.
TEST(DenoiseKernelTest, DenoiserEqualsPortable) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  struct Size {
    int w, h;
  };
  for (const Size& z : {Size{64, 8}, Size{66, 10}, Size{100, 12}, Size{322, 18}, Size{1280, 24}})
    for (int mode = 0; mode < 4; ++mode) {
      const int cw = z.w / 2, ch = z.h / 2;
      const std::vector<uint8_t> y0 = RandomPlane(static_cast<size_t>(z.w) * z.h, z.w + mode, mode);
      const std::vector<uint8_t> u0 = RandomPlane(static_cast<size_t>(cw) * ch, z.w + 100 + mode, mode);
      const std::vector<uint8_t> v0 = RandomPlane(static_cast<size_t>(cw) * ch, z.w + 200 + mode, mode);
      std::vector<uint8_t> planes[2][3] = {{y0, u0, v0}, {y0, u0, v0}};
      for (int k = 0; k < 2; ++k) {
        CDenoiser d(k == 0 ? 0 : LevelFlags("sse2"));
        SPixelMap m{};
        for (int i = 0; i < 3; ++i) m.pPlane[i] = planes[k][i].data();
        m.iStride[0] = z.w;
        m.iStride[1] = m.iStride[2] = cw;
        m.iRectWidth = z.w;
        m.iRectHeight = z.h;
        m.iBitsPerSample = 8;
        m.eFormat = VP_FORMAT_I420;
        ASSERT_EQ(d.Process(0, &m, nullptr), VP_RESULT_SUCCESS);
      }
      for (int i = 0; i < 3; ++i) EXPECT_EQ(planes[0][i], planes[1][i]) << z.w << "x" << z.h << " plane " << i;
    }
}

// Every bilinear form gives the reference's samples and writes only the
// destination rectangle: 1280x720 to 426x240 and a set of odd sizes, also
// enlarging ones.
TEST(DownsampleKernelTest, BilinearFormsEqualTheirReference) {
  struct Form {
    const char* name;
    PGeneralDownsampleFunc fn, ref;
    const char* level;
  };
  const Form forms[] = {
      {"FastWrap_sse2", GeneralDownsampleFastWrap_sse2, GeneralDownsampleFast_c, "sse2"},
      {"FastWrap_ssse3", GeneralDownsampleFastWrap_ssse3, GeneralDownsampleFast_c, "ssse3"},
      {"FastWrap_avx2", GeneralDownsampleFastWrap_avx2, GeneralDownsampleFast_c, "avx2"},
      {"AccurateWrap_sse2", GeneralDownsampleAccurateWrap_sse2, GeneralDownsampleAccurate_c, "sse2"},
      {"AccurateWrap_sse41", GeneralDownsampleAccurateWrap_sse41, GeneralDownsampleAccurate_c, "sse41"},
      {"AccurateWrap_avx2", GeneralDownsampleAccurateWrap_avx2, GeneralDownsampleAccurate_c, "avx2"},
  };
  struct Size {
    int sw, sh, dw, dh;
  };
  const Size sizes[] = {{1280, 720, 426, 240}, {640, 360, 213, 120}, {97, 61, 45, 29}, {33, 17, 32, 16},
                        {16, 16, 1, 1},        {5, 3, 2, 2},         {20, 12, 37, 25}, {1, 1, 3, 2}};
  for (const Form& f : forms) {
    if (!HostCanRun(LevelFlags(f.level))) continue;
    for (const Size& z : sizes)
      for (int mode = 0; mode < 2; ++mode) {
        const int srcStride = z.sw + 13, dstStride = z.dw + 9;
        const std::vector<uint8_t> src = RandomPlane(static_cast<size_t>(srcStride) * z.sh, z.sw + mode, mode);
        std::vector<uint8_t> got(static_cast<size_t>(dstStride) * z.dh, 0xA5), want = got;
        f.fn(got.data(), dstStride, z.dw, z.dh, src.data(), srcStride, z.sw, z.sh);
        f.ref(want.data(), dstStride, z.dw, z.dh, src.data(), srcStride, z.sw, z.sh);
        ASSERT_EQ(got, want) << f.name << " " << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh;
      }
  }
}

}  // namespace
}  // namespace VaroVP
#endif  // !LUMEN_H264_PORTABLE_ONLY
