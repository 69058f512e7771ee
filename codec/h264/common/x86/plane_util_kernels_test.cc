// Plane utilities: exact bytes written (on poisoned buffers) and read (up to
// a no-access page), against references written here, and the chroma split
// and merge against the image library's planar functions.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/plane_util_kernels.h"

#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

using h264test::HostCanRun;

bool CanAvx512() { return HostCanRun(CPU_FLAG_AVX2) && h264test::HostHasAvx512(); }
bool CanAvx512Bmi2() { return HostCanRun(CPU_FLAG_AVX2 | CPU_FLAG_BMI2) && h264test::HostHasAvx512Bmi2(); }

using h264test::PageEnd;

// The generator is seeded by the caller, so each call with the same size and seed gives the same
// bytes and a failure can be reproduced.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Bytes of `buf` that differ from `poison`: count of the first `rowBytes`
// of each row written, widest extent over rows.
int WrittenExtent(const uint8_t* buf, int rows, int stride, uint8_t poison) {
  // Only the furthest changed byte counts, so a gap below it does not show here; callers compare
  // the contents separately. A written byte that happens to equal the poison looks untouched, and
  // taking the widest row makes that less likely to matter.
  int extent = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < stride; ++x)
      if (buf[y * stride + x] != poison) extent = std::max(extent, x + 1);
  return extent;
}

// ---- Streaming copies ----

using CopyFn = void (*)(uint8_t*, intptr_t, const uint8_t*, intptr_t, int32_t, int32_t);
// One kernel at one width. The width is in bytes for the plain copies and in 16-bit samples for
// the swapping ones, while the written extent is in bytes for both: 33 samples are 66 bytes, which
// gives 80 in 16-byte steps and 96 in 32-byte steps.
struct CopyCase {
  const char* name;
  CopyFn fn;
  VaroCpuFlags needs;
  bool swap;
  int width;
  int written;  // bytes per destination row
};

TEST(StreamingPlaneCopyTest, WritesWholeTailStepsAndCopiesOrSwaps) {
  const CopyCase kCases[] = {
      {"CopyPlaneNt_sse", CopyPlaneNt_sse, 0, false, 64, 64},
      {"CopyPlaneNt_sse", CopyPlaneNt_sse, 0, false, 100, 112},
      {"CopyPlaneNt_sse", CopyPlaneNt_sse, 0, false, 200, 208},
      {"CopyPlaneNt_avx", CopyPlaneNt_avx, CPU_FLAG_AVX, false, 128, 128},
      {"CopyPlaneNt_avx", CopyPlaneNt_avx, CPU_FLAG_AVX, false, 130, 160},
      {"CopyPlaneNt_avx", CopyPlaneNt_avx, CPU_FLAG_AVX, false, 300, 320},
      {"CopyPlaneSwapBytes_ssse3", CopyPlaneSwapBytes_ssse3, CPU_FLAG_SSSE3, true, 0, 0},
      {"CopyPlaneSwapBytes_ssse3", CopyPlaneSwapBytes_ssse3, CPU_FLAG_SSSE3, true, 1, 16},
      {"CopyPlaneSwapBytes_ssse3", CopyPlaneSwapBytes_ssse3, CPU_FLAG_SSSE3, true, 33, 80},
      {"CopyPlaneSwapBytes_ssse3", CopyPlaneSwapBytes_ssse3, CPU_FLAG_SSSE3, true, 64, 128},
      {"CopyPlaneSwapBytes_avx2", CopyPlaneSwapBytes_avx2, CPU_FLAG_AVX2, true, 0, 0},
      {"CopyPlaneSwapBytes_avx2", CopyPlaneSwapBytes_avx2, CPU_FLAG_AVX2, true, 1, 32},
      {"CopyPlaneSwapBytes_avx2", CopyPlaneSwapBytes_avx2, CPU_FLAG_AVX2, true, 33, 96},
      {"CopyPlaneSwapBytes_avx2", CopyPlaneSwapBytes_avx2, CPU_FLAG_AVX2, true, 100, 224},
  };
  // The stride is a multiple of 64, so each destination row keeps the alignment of the buffer, and
  // it exceeds the largest written extent of 320, so an overrun shows inside the row.
  constexpr int kRows = 3, kStride = 384;
  const auto src = Random(kRows * kStride, 7);
  for (const auto& c : kCases) {
    if (!HostCanRun(c.needs)) continue;
    SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(c.width));
    alignas(64) static uint8_t dst[kRows * kStride];
    // A byte the kernel skipped could match the source by chance under one poison value, but not
    // under both.
    for (uint8_t poison : {0xA5, 0x5A}) {
      memset(dst, poison, sizeof(dst));
      c.fn(dst, kStride, src.data(), kStride, c.width, kRows);
      EXPECT_EQ(WrittenExtent(dst, kRows, kStride, poison), c.written);
      // x ^ 1 names the other byte of the same 16-bit sample: 0 and 1 trade places, then 2 and 3.
      for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < c.written; ++x)
          ASSERT_EQ(dst[y * kStride + x], src[y * kStride + (c.swap ? x ^ 1 : x)]) << x << "," << y;
    }
    // The source is read exactly as far as written.
    PageEnd guard(c.written + 64);
    uint8_t* s = guard.End(c.written);
    memcpy(s, src.data(), c.written);
    // A load beyond the written extent would hit the no-access page and end the test. The
    // prefetches reach hundreds of bytes further, but a prefetch does not fault.
    c.fn(dst, kStride, s, kStride, c.width, 1);
  }
}

TEST(StreamingPlaneCopyTest, SwapsBytePairsAndCopiesUpsideDownWithANegativeStride) {
  alignas(32) uint8_t src[4 * 64];
  for (int y = 0; y < 4; ++y) {
    const uint8_t kRow[4] = {0x34, 0x12, 0x78, 0x56};
    for (int x = 0; x < 64; ++x) src[y * 64 + x] = x < 4 ? kRow[x] : static_cast<uint8_t>(y * 64 + x);
  }
  const uint8_t kSwapped[4] = {0x12, 0x34, 0x56, 0x78};
  for (CopyFn fn : {CopyPlaneSwapBytes_ssse3, CopyPlaneSwapBytes_avx2}) {
    if (!HostCanRun(fn == CopyPlaneSwapBytes_avx2 ? CPU_FLAG_AVX2 : CPU_FLAG_SSSE3)) continue;
    alignas(32) uint8_t dst[64];
    // Two samples are 4 bytes, yet the kernel stores a whole vector, so the destination is larger
    // than the bytes compared.
    fn(dst, 64, src, 64, 2, 1);
    EXPECT_EQ(memcmp(dst, kSwapped, 4), 0);
  }
  for (CopyFn fn : {CopyPlaneNt_sse, CopyPlaneNt_avx, CopyPlaneSwapBytes_ssse3, CopyPlaneSwapBytes_avx2}) {
    const bool bSwap = fn == CopyPlaneSwapBytes_ssse3 || fn == CopyPlaneSwapBytes_avx2;
    const VaroCpuFlags kNeeds = fn == CopyPlaneNt_avx            ? CPU_FLAG_AVX
                                : fn == CopyPlaneSwapBytes_avx2  ? CPU_FLAG_AVX2
                                : fn == CopyPlaneSwapBytes_ssse3 ? CPU_FLAG_SSSE3
                                                                 : 0;
    if (!HostCanRun(kNeeds)) continue;
    std::vector<uint8_t> plane = Random(4 * 128, 3);
    alignas(32) uint8_t dst[4 * 128];
    // The source starts at its last row and steps back 128 bytes per row, so destination row 0
    // gets source row 3. 64 samples and 128 bytes are the same row length, which fills each
    // destination row exactly.
    fn(dst, 128, plane.data() + 3 * 128, -128, bSwap ? 64 : 128, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 128; ++x)
        ASSERT_EQ(dst[y * 128 + x], plane[(3 - y) * 128 + (bSwap ? x ^ 1 : x)]);
  }
}

// ---- Chroma interleave ----

using InterleavePlaneFn = void (*)(uint8_t*, intptr_t, const uint8_t*, intptr_t, const uint8_t*, intptr_t, uint32_t,
                                   int32_t);

TEST(ChromaInterleaveTest, PlaneRowsAreFilledToTheStrideWithTheLastStepsSamples) {
  struct Case {
    // The samples per row, the destination stride, the bytes that hold interleaved samples, and
    // the number of 32-byte fill steps after them. Width 40 rounds to 48 samples, so 96 bytes are
    // interleaved and one fill step completes the stride of 128.
    int width, stride, interleaved, fills;
  };
  const Case kCases[] = {{16, 64, 32, 1}, {40, 128, 96, 1}, {32, 128, 64, 2}, {1, 64, 32, 1}};
  constexpr int kRows = 3;
  for (bool bSse2 : {false, true}) {
    const InterleavePlaneFn fn = bSse2 ? InterleavePlaneUV_sse2 : InterleavePlaneUV_mmx;
    for (const auto& c : kCases) {
      SCOPED_TRACE((bSse2 ? "sse2 width " : "mmx width ") + std::to_string(c.width));
      const int kRounded = (c.width + 15) / 16 * 16;
      // Each source row ends at a no-access page after the rounded width.
      PageEnd u(kRows * 256), v(kRows * 256);
      // Two whole source strides plus the rounded width put the end of the last row right at the
      // guard page, so reading another step there faults.
      uint8_t* pU = u.End(kRows * 256 - 256 + kRounded);
      uint8_t* pV = v.End(kRows * 256 - 256 + kRounded);
      std::mt19937 rng(c.width);
      for (int i = 0; i < kRows * 256 - 256 + kRounded; ++i) pU[i] = static_cast<uint8_t>(rng()), pV[i] = rng();
      alignas(64) uint8_t dst[kRows * 128 + 64];
      memset(dst, 0xEE, sizeof(dst));
      fn(dst, c.stride, pU, 256, pV, 256, c.width, kRows);
      // The largest case ends at 3 * 128 bytes and the buffer has 64 more, so the byte just after
      // the last row exists in each case and must keep its poison.
      EXPECT_EQ(dst[kRows * c.stride], 0xEE);
      for (int y = 0; y < kRows; ++y) {
        const uint8_t* row = dst + y * c.stride;
        for (int i = 0; i < kRounded; ++i) {
          ASSERT_EQ(row[2 * i], pU[y * 256 + i]);
          ASSERT_EQ(row[2 * i + 1], pV[y * 256 + i]);
        }
        // Checks the table itself: the interleaved bytes and the fill steps have to add up to the
        // stride.
        ASSERT_EQ(c.interleaved + 32 * c.fills, c.stride);
        const int kLast = kRounded - 16;  // first sample of the last step
        for (int f = 0; f < 32 * c.fills; ++f) {
          // f / 2 is the sample's place in the fill. The SSE2 pattern repeats after 8 samples and
          // the MMX one after 4, so fill byte 10 comes from U sample 13 of the last step with SSE2
          // and sample 9 with MMX.
          const int kPair = (f / 2) % (bSse2 ? 8 : 4);  // samples 8.. of the last step
          const uint8_t* plane = (f % 2) ? pV : pU;
          ASSERT_EQ(row[c.interleaved + f], plane[y * 256 + kLast + 8 + kPair]) << "fill byte " << f;
        }
      }
    }
  }
}

TEST(ChromaInterleaveTest, BlocksGoTwoRowsPerStepFromBuffersOf32ByteRows) {
  alignas(16) uint8_t bufU[8 * 32], bufV[8 * 32];
  const auto r = Random(2 * 8 * 32, 11);
  memcpy(bufU, r.data(), sizeof(bufU));
  memcpy(bufV, r.data() + sizeof(bufU), sizeof(bufV));
  using Fn = void (*)(uint8_t*, intptr_t, const uint8_t*, const uint8_t*, int32_t);
  for (Fn fn : {InterleaveBlockUV8_mmx, InterleaveBlockUV8_sse2}) {
    for (int h : {2, 8}) {
      // Two rows more than the tallest block and 32 bytes more than each row's output keep their
      // poison, so a write past either edge is caught.
      alignas(16) uint8_t dst[10 * 48];
      memset(dst, 0xEE, sizeof(dst));
      fn(dst, 48, bufU, bufV, h);
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 48; ++x) {
          // Even destination bytes come from U and odd ones from V, and both buffers advance 32
          // bytes per row whatever the destination stride is.
          const uint8_t* kpPlane = (x & 1) ? bufV : bufU;
          const uint8_t kWant = (y < h && x < 16) ? kpPlane[y * 32 + x / 2] : 0xEE;
          ASSERT_EQ(dst[y * 48 + x], kWant) << h << ":" << x << "," << y;
        }
    }
  }
}

// ---- Chroma de-interleave ----

using DeinterleavePlaneFn = void (*)(uint8_t*, intptr_t, uint8_t*, intptr_t, const uint8_t*, intptr_t, uint32_t,
                                     int32_t);
struct DeintForm {
  const char* name;
  DeinterleavePlaneFn fn;
  VaroCpuFlags needs;
  // Samples per step, which is the unit that the width is rounded up to.
  int step;
};
const DeintForm kDeintForms[] = {{"sse2", DeinterleavePlaneUV_sse2, 0, 16},
                                 {"ssse3", DeinterleavePlaneUV_ssse3, CPU_FLAG_SSSE3, 16},
                                 {"avx2", DeinterleavePlaneUV_avx2, CPU_FLAG_AVX2, 32}};

TEST(ChromaDeinterleaveTest, PlaneRowsGoInWholeStepsAndReadTwiceAsFar) {
  for (const auto& f : kDeintForms) {
    if (!HostCanRun(f.needs)) continue;
    // The widths cover a partial step, a single sample, an exact multiple and one sample over.
    // Width 33 becomes 48 samples in steps of 16 and 64 in steps of 32, and both fit the 96-byte
    // output rows.
    for (int width : {20, 1, 32, 33}) {
      SCOPED_TRACE(std::string(f.name) + " width " + std::to_string(width));
      const int kRounded = (width + f.step - 1) / f.step * f.step;
      if (width == 20) {
        EXPECT_EQ(kRounded, 32);
        EXPECT_EQ(2 * kRounded, 64);
      }
      PageEnd src(3 * 256);
      // The last of the three rows ends at the guard page after two source bytes per rounded
      // sample, so the kernel may read that far and no further.
      uint8_t* s = src.End(2 * 256 + 2 * kRounded);
      const auto r = Random(2 * 256 + 2 * kRounded, width);
      memcpy(s, r.data(), r.size());
      uint8_t u[3 * 96], v[3 * 96];
      memset(u, 0xEE, sizeof(u));
      memset(v, 0xEE, sizeof(v));
      f.fn(u, 96, v, 96, s, 256, width, 3);
      EXPECT_EQ(WrittenExtent(u, 3, 96, 0xEE), kRounded);
      EXPECT_EQ(WrittenExtent(v, 3, 96, 0xEE), kRounded);
      for (int y = 0; y < 3; ++y)
        for (int i = 0; i < kRounded; ++i) {
          ASSERT_EQ(u[y * 96 + i], s[y * 256 + 2 * i]);
          ASSERT_EQ(v[y * 96 + i], s[y * 256 + 2 * i + 1]);
        }
    }
  }
}

TEST(ChromaDeinterleaveTest, BlocksFillTheirBufferRowsAndNothingElse) {
  using Fn = void (*)(uint8_t*, const uint8_t*, intptr_t, int32_t);
  struct Case {
    const char* name;
    Fn fn;
    VaroCpuFlags needs;
    int rowBytes;  // 16 or 32
  };
  const Case kCases[] = {{"16 sse2", DeinterleaveBlockUV8Stride16_sse2, 0, 16},
                         {"16 ssse3", DeinterleaveBlockUV8Stride16_ssse3, CPU_FLAG_SSSE3, 16},
                         {"16 avx2", DeinterleaveBlockUV8Stride16_avx2, CPU_FLAG_AVX2, 16},
                         {"32 sse2", DeinterleaveBlockUV8Stride32_sse2, 0, 32},
                         {"32 ssse3", DeinterleaveBlockUV8Stride32_ssse3, CPU_FLAG_SSSE3, 32}};
  alignas(16) uint8_t src[8 * 48];
  const auto r = Random(sizeof(src), 5);
  memcpy(src, r.data(), sizeof(src));
  for (const auto& c : kCases) {
    if (!HostCanRun(c.needs)) continue;
    // Both heights are multiples of 4 because the AVX2 form handles four rows per pass; the last
    // two buffer rows stay poisoned to catch an extra pass.
    for (int h : {4, 8}) {
      SCOPED_TRACE(std::string(c.name) + " height " + std::to_string(h));
      alignas(32) uint8_t buf[10 * 32];
      memset(buf, 0xEE, sizeof(buf));
      c.fn(buf, src, 48, h);
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < c.rowBytes; ++x) {
          const int kIndex = y * c.rowBytes + x;
          if (kIndex >= 10 * 32) break;
          uint8_t want = 0xEE;
          if (y < h) {
            // V starts at the middle of a buffer row: byte 8 of 16 or byte 16 of 32. In the wide
            // rows, bytes 8-15 and 24-31 therefore have to keep their poison.
            const int kHalf = c.rowBytes / 2;
            if (x < 8) want = src[y * 48 + 2 * x];
            else if (x >= kHalf && x < kHalf + 8) want = src[y * 48 + 2 * (x - kHalf) + 1];
          }
          ASSERT_EQ(buf[kIndex], want) << x << "," << y;
        }
    }
  }
}

// The image library's planar split and merge as an independent reference.
TEST(ChromaDeinterleaveTest, AgreesWithTheImageLibrarysSplitAndMerge) {
  // 48 samples are one and a half AVX2 steps, so that form reads 128 bytes, exactly one stride,
  // and writes 64 samples per row. Only the first 48 are compared.
  constexpr int kW = 48, kH = 6, kStride = 128;
  const auto uv = Random(kH * kStride, 21);
  std::vector<uint8_t> libU(kH * kStride), libV(kH * kStride);
  libyuv::SplitUVPlane(uv.data(), kStride, libU.data(), kStride, libV.data(), kStride, kW, kH);
  for (const auto& f : kDeintForms) {
    if (!HostCanRun(f.needs)) continue;
    std::vector<uint8_t> u(kH * kStride), v(kH * kStride);
    f.fn(u.data(), kStride, v.data(), kStride, uv.data(), kStride, kW, kH);
    for (int y = 0; y < kH; ++y) {
      EXPECT_EQ(memcmp(&u[y * kStride], &libU[y * kStride], kW), 0) << f.name;
      EXPECT_EQ(memcmp(&v[y * kStride], &libV[y * kStride], kW), 0) << f.name;
    }
  }
  std::vector<uint8_t> libUV(kH * kStride);
  libyuv::MergeUVPlane(libU.data(), kStride, libV.data(), kStride, libUV.data(), kStride, kW, kH);
  for (InterleavePlaneFn fn : {InterleavePlaneUV_mmx, InterleavePlaneUV_sse2}) {
    alignas(64) uint8_t out[kH * kStride];
    // The merge kernels also fill the row up to its stride. 2 * 48 + 32 is 128, so this stride is
    // the smallest they accept for the width, and only the 96 interleaved bytes are compared with
    // the library.
    fn(out, kStride, libU.data(), kStride, libV.data(), kStride, kW, kH);
    for (int y = 0; y < kH; ++y) EXPECT_EQ(memcmp(&out[y * kStride], &libUV[y * kStride], 2 * kW), 0);
  }
}

// ---- Packed pixels ----

using PackedFn = void (*)(uint8_t*, intptr_t, uint8_t*, intptr_t, uint8_t*, intptr_t, const uint8_t*, intptr_t,
                          int32_t, uint32_t, int32_t);

TEST(PackedDeinterleaveTest, SplitsComponentsWithTheStatedExtents) {
  struct Form {
    const char* name;
    PackedFn fn;
    VaroCpuFlags needs;
    int step;
  };
  const Form kForms[] = {{"sse2", DeinterleavePlanePacked_sse2, 0, 8},
                         {"ssse3", DeinterleavePlanePacked_ssse3, CPU_FLAG_SSSE3, 8},
                         {"avx2", DeinterleavePlanePacked_avx2, CPU_FLAG_AVX2, 16}};
  struct Case {
    int size, width;
    // Both arrays are indexed like kForms, so their order has to follow that table.
    int written[3];  // per form
    int read[3];
  };
  // Width 17 rounds to 24 pixels in steps of 8 and to 32 in steps of 16. With 3-byte pixels the
  // reads end at 3 * 24 + 4 = 76 and 3 * 32 + 4 = 100; with 4-byte pixels they end at 96 and 128.
  // Sizes 2 and 5 must behave like size 3.
  const Case kCases[] = {
      {3, 17, {24, 24, 32}, {76, 76, 100}}, {4, 17, {24, 24, 32}, {96, 96, 128}},
      {3, 40, {40, 40, 48}, {124, 124, 148}}, {4, 40, {40, 40, 48}, {160, 160, 192}},
      {2, 17, {24, 24, 32}, {76, 76, 100}}, {5, 17, {24, 24, 32}, {76, 76, 100}},
  };
  constexpr int kRows = 2, kSrcStride = 256, kDstStride = 64;
  for (int fi = 0; fi < 3; ++fi) {
    const Form& f = kForms[fi];
    if (!HostCanRun(f.needs)) continue;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(f.name) + " size " + std::to_string(c.size) + " width " + std::to_string(c.width));
      const int kBytes = c.size == 4 ? 4 : 3;
      PageEnd src(kRows * kSrcStride);
      // The second and last row holds just the bytes the table allows, so one more byte read would
      // touch the guard page.
      uint8_t* s = src.End(kSrcStride + c.read[fi]);
      const auto r = Random(kSrcStride + c.read[fi], c.width * c.size);
      memcpy(s, r.data(), r.size());
      // 16-byte alignment with 64-byte rows meets the need of the AVX2 form, which uses aligned
      // stores for the first two planes.
      alignas(16) uint8_t planes[3][kRows * kDstStride];
      memset(planes, 0xEE, sizeof(planes));
      f.fn(planes[0], kDstStride, planes[1], kDstStride, planes[2], kDstStride, s, kSrcStride, c.size, c.width, kRows);
      for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(WrittenExtent(planes[p], kRows, kDstStride, 0xEE), c.written[fi]);
        for (int y = 0; y < kRows; ++y)
          for (int i = 0; i < c.written[fi]; ++i)
            ASSERT_EQ(planes[p][y * kDstStride + i], s[y * kSrcStride + kBytes * i + p]) << p << ":" << i;
      }
    }
  }
}

// ---- Aligned copy and clear ----

// Copies of overlapping buffers expose the order of the steps: a model that
// runs the stated steps (loads of a step before its stores) must agree.
struct Step {
  // One load and store, its offset counted from the start of the copy. Parts grouped in one inner
  // vector are loaded together before either is stored.
  int offset, bytes;
};
// Mirrors the order of the kernels: the odd 16 bytes at the top, with AVX the odd 32 below them,
// then pairs of vectors downwards. For 176 bytes with AVX that is 16 at 160, 32 at 128, then the
// pairs at 96 and 64 and at 32 and 0.
std::vector<std::vector<Step>> CopySteps(int n, bool bAvx) {
  std::vector<std::vector<Step>> steps;
  if (n & 16) steps.push_back({{n - 16, 16}}), n -= 16;
  if (bAvx && n > 0 && (n & 32)) steps.push_back({{n - 32, 32}}), n -= 32;
  const int kV = bAvx ? 32 : 16;
  for (; n > 0; n -= 2 * kV) steps.push_back({{n - kV, kV}, {n - 2 * kV, kV}});
  return steps;
}

TEST(AlignedCopyTest, StepsRunFromTheTopDown) {
  using Fn = void (*)(void*, const void*, int32_t);
  for (bool bAvx : {false, true}) {
    if (bAvx && !HostCanRun(CPU_FLAG_AVX)) continue;
    const Fn fn = bAvx ? AlignedCopy_avx : AlignedCopy_sse;
    // With AVX, 16 and 32 end after one tail step, 48 uses both tails and skips the loop, 112 and
    // 176 use both tails and the loop, and 256 uses the loop alone.
    for (int n : {16, 32, 48, 112, 176, 256}) {
      for (int shift : {-64, -32, 32, 64}) {
        if (!bAvx && (shift % 16)) continue;
        SCOPED_TRACE((bAvx ? "avx " : "sse ") + std::to_string(n) + " shift " + std::to_string(shift));
        alignas(64) uint8_t mem[512], model[512];
        const auto r = Random(sizeof(mem), n + shift);
        memcpy(mem, r.data(), sizeof(mem));
        memcpy(model, r.data(), sizeof(model));
        // Starting at 128 leaves room for a shift of -64 below, and the longest copy with a shift
        // of 64 ends at 448, inside the 512 bytes.
        const int kSrc = 128, kDst = 128 + shift;
        fn(mem + kDst, mem + kSrc, n);
        for (const auto& step : CopySteps(n, bAvx)) {
          // Keeping the loads apart from the stores matters for overlap. With a shift of -32 and
          // 256 bytes, the first AVX step overwrites source bytes 160-223, and the next step loads
          // 128-191 partly changed. The result is not that of memmove, so the model replays the
          // steps instead.
          uint8_t loaded[2][32];
          for (size_t k = 0; k < step.size(); ++k) memcpy(loaded[k], model + kSrc + step[k].offset, step[k].bytes);
          for (size_t k = 0; k < step.size(); ++k) memcpy(model + kDst + step[k].offset, loaded[k], step[k].bytes);
        }
        // Comparing the entire buffer also catches a store outside the destination range.
        ASSERT_EQ(memcmp(mem, model, sizeof(mem)), 0);
      }
    }
  }
  {
    // 48 bytes: the 16 at 32 first, then 0-31; 112 (AVX): 16 at 96, 32 at 64, then 0-63.
    const auto kSse = CopySteps(48, false);
    ASSERT_EQ(kSse.size(), 2u);
    EXPECT_EQ(kSse[0][0].offset, 32);
    const auto kAvx = CopySteps(112, true);
    ASSERT_EQ(kAvx.size(), 3u);
    EXPECT_EQ(kAvx[1][0].offset, 64);
    EXPECT_EQ(kAvx[1][0].bytes, 32);
  }
}

TEST(AlignedCopyTest, MaskedCopyWritesWholeWordsAndReadsTheWholeTopBlock) {
  if (!CanAvx512Bmi2()) GTEST_SKIP() << "no AVX-512 with BMI2";
  struct Case {
    int n, written, read;
  };
  // The written size is the count rounded up to 4 and the read size is the count rounded up to 64:
  // 65 bytes write 68 and read 128.
  const Case kCases[] = {{1, 4, 64}, {3, 4, 64}, {4, 4, 64}, {5, 8, 64}, {60, 60, 64}, {65, 68, 128}, {129, 132, 192}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    PageEnd src(256);
    uint8_t* s = src.End(c.read);  // 64-byte aligned: the page end is
    const auto r = Random(c.read, c.n);
    memcpy(s, r.data(), c.read);
    alignas(64) uint8_t dst[256];
    memset(dst, 0xEE, sizeof(dst));
    AlignedCopyMasked_avx512(dst, s, c.n);
    // The bytes added by rounding up must hold source data too: for a count of 1, all four bytes
    // of the first word are compared.
    EXPECT_EQ(memcmp(dst, s, c.written), 0);
    for (int i = c.written; i < 256; ++i) ASSERT_EQ(dst[i], 0xEE) << i;
  }
}

// A clear whose lower half lies on a read-only page faults there; the upper
// half is already zero when it does.
using ClearFn = void (*)(void*, int32_t);
[[noreturn]] void ClearUpperHalfFirst(ClearFn fn) {
  const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uint8_t* map = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // The signal handler is a lambda without captures, as a plain function pointer requires, so it
  // needs static storage to reach the address.
  static uint8_t* s_upper;
  s_upper = map + kPage;
  // The fill has to come before mprotect, since writing to the first page afterwards would fault.
  memset(map, 0xEE, 2 * kPage);
  mprotect(map, kPage, PROT_READ);
  struct sigaction sa {};
  // The handler ends the process with _exit, because returning would run the faulting store again.
  // Code 0 means the upper 128 bytes were already zero at the fault, and 3 means they were not.
  sa.sa_handler = [](int) {
    for (int i = 0; i < 128; ++i)
      if (s_upper[i] != 0) _exit(3);
    _exit(0);
  };
  sigaction(SIGSEGV, &sa, nullptr);
  // The range straddles the page boundary: its lower 128 bytes are read-only and its upper 128
  // start at s_upper. A clear that began at the bottom would fault with the upper half still
  // holding 0xEE.
  fn(map + kPage - 128, 256);
  // Reached only if the clear returned without a fault; the separate code keeps that from passing
  // as success.
  _exit(2);
}

TEST(AlignedClearTest, ClearsInSteps128BytesUpperHalfFirst) {
  struct Form {
    const char* name;
    ClearFn fn;
    bool can;
  };
  const Form kForms[] = {{"sse", AlignedClear_sse, true},
                         {"avx", AlignedClear_avx, HostCanRun(CPU_FLAG_AVX)},
                         {"avx512", AlignedClear_avx512, CanAvx512()}};
  // The threadsafe style runs the test program anew for the death test, so the child does not
  // depend on a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& f : kForms) {
    if (!f.can) continue;
    SCOPED_TRACE(f.name);
    for (int n : {128, 256, 384}) {
      alignas(64) uint8_t buf[512];
      memset(buf, 0xEE, sizeof(buf));
      // The offset of 64 keeps the alignment that the 64-byte stores need and leaves poisoned
      // bytes on both sides, even for 384, which ends at 448 of 512.
      f.fn(buf + 64, n);
      for (int i = 0; i < 512; ++i) ASSERT_EQ(buf[i], (i >= 64 && i < 64 + n) ? 0 : 0xEE) << n << ":" << i;
    }
    // The child process takes the fault and the handler's exit code carries the verdict, so the
    // read-only page and the signal handler do not affect this process.
    EXPECT_EXIT(ClearUpperHalfFirst(f.fn), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
#endif
