// SSE2 half-sample row filters against a scalar six-tap reference and the
// MMX row filters over their columns, with exact read and written extents.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/half_pel_rows_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/x86/mc_kernels.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

bool HalfPelRowsSse2Runs() { return (h264test::HostFlags() & CPU_FLAG_SSE2) != 0; }

int HalfPelRowsTap(const uint8_t* p, intptr_t step) {
  return p[-2 * step] + p[3 * step] - 5 * (p[-step] + p[2 * step]) + 20 * (p[0] + p[step]);
}
uint8_t HalfPelRowsClip(int v) { return static_cast<uint8_t>(std::clamp((v + 16) >> 5, 0, 255)); }

// Source rows -2..3 of `stride` bytes ending at a no-access page, row 0
// returned; the row's columns -2..n+2 for the horizontal filter lie in row 0
// of a second source ending at the page.
struct HalfPelRowsCase {
  int width;
  int written;  // columns written: width rounded up to 16, at least 16
};
const HalfPelRowsCase kHalfPelRowsCases[] = {{1, 16}, {13, 16}, {16, 16}, {17, 32}, {20, 32}, {40, 48}, {64, 64}};

TEST(HalfPelRowsSse2Test, VerticalRowEqualsTheSixTapSumsAndReadsSixRows) {
  if (!HalfPelRowsSse2Runs()) GTEST_SKIP() << "no SSE2";
  std::mt19937 rng(12);
  for (const auto& c : kHalfPelRowsCases) {
    for (int fill = 0; fill < 4; ++fill) {
      const int n = c.written;
      const intptr_t stride = n;  // the last byte of row 3 is the last readable one
      h264test::PageEnd srcBuf(6 * static_cast<size_t>(stride));
      uint8_t* rows = srcBuf.End(6 * static_cast<size_t>(stride));
      for (int k = 0; k < 6 * stride; ++k)
        rows[k] = static_cast<uint8_t>(fill == 0 ? 77 : fill == 1 ? (k % 2 ? 255 : 0) : rng());
      const uint8_t* src = rows + 2 * stride;
      alignas(16) uint8_t dst[96];
      alignas(16) int16_t sum[96];
      std::memset(dst, 0xA5, sizeof(dst));
      std::fill(sum, sum + 96, int16_t{0x5A5A});
      HalfPelVerticalRow_sse2(dst, src, sum, stride, c.width);
      VaroStoreFence();
      for (int x = 0; x < n; ++x) {
        const int v = HalfPelRowsTap(src + x, stride);
        ASSERT_EQ(sum[x], v) << c.width << " at " << x;
        ASSERT_EQ(dst[x], HalfPelRowsClip(v)) << c.width << " at " << x;
        if (fill == 0) {
          ASSERT_EQ(sum[x], 32 * 77);
        }
      }
      for (int x = n; x < 96; ++x) {
        ASSERT_EQ(dst[x], 0xA5) << "width " << c.width << " wrote column " << x;
        ASSERT_EQ(sum[x], 0x5A5A) << "width " << c.width << " wrote sum " << x;
      }
    }
  }
}

TEST(HalfPelRowsSse2Test, HorizontalRowEqualsTheSixTapValuesAndReadsColumnsToNPlusTwo) {
  if (!HalfPelRowsSse2Runs()) GTEST_SKIP() << "no SSE2";
  std::mt19937 rng(13);
  for (const auto& c : kHalfPelRowsCases) {
    for (int fill = 0; fill < 3; ++fill) {
      const int n = c.written;
      h264test::PageEnd srcBuf(static_cast<size_t>(n) + 8);
      uint8_t* row = srcBuf.End(static_cast<size_t>(n) + 5) + 2;  // columns -2..n+2
      for (int x = -2; x < n + 3; ++x) row[x] = static_cast<uint8_t>(fill == 0 ? 77 : rng());
      alignas(16) uint8_t dst[96];
      std::memset(dst, 0xA5, sizeof(dst));
      HalfPelHorizontalRow_sse2(dst, row, c.width);
      VaroStoreFence();
      for (int x = 0; x < n; ++x) ASSERT_EQ(dst[x], HalfPelRowsClip(HalfPelRowsTap(row + x, 1))) << c.width << " " << x;
      for (int x = n; x < 96; ++x) ASSERT_EQ(dst[x], 0xA5) << "width " << c.width << " wrote column " << x;
    }
  }
  // A single 255 among zeros: 8, 0, 159, 159, 0, 8.
  alignas(16) uint8_t dst[16];
  uint8_t row[32] = {};
  row[2 + 8] = 255;
  HalfPelHorizontalRow_sse2(dst, row + 2, 16);
  VaroStoreFence();
  const uint8_t want[6] = {8, 0, 159, 159, 0, 8};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(dst[5 + k], want[k]) << k;
}

// Over the columns both write, the SSE2 rows equal the MMX rows.
TEST(HalfPelRowsSse2Test, EqualTheMmxRowsOverTheirColumns) {
  if (!HalfPelRowsSse2Runs()) GTEST_SKIP() << "no SSE2";
  std::mt19937 rng(14);
  constexpr int kStride = 128;
  alignas(16) static uint8_t plane[8 * kStride];
  for (int trial = 0; trial < 200; ++trial) {
    for (auto& v : plane) v = static_cast<uint8_t>(trial % 3 == 0 ? (rng() % 2) * 255 : rng());
    const int width = 1 + static_cast<int>(rng() % 100);
    const uint8_t* src = plane + 2 * kStride + 16;
    alignas(16) uint8_t vs[112], vm[112], hs[112], hm[112];
    alignas(16) int16_t ss[112], sm[112];
    HalfPelVerticalRow_sse2(vs, src, ss, kStride, width);
    HalfPelVerticalRow_mmx(vm, src, sm, kStride, width);
    HalfPelHorizontalRow_sse2(hs, src, width);
    HalfPelHorizontalRow_mmx(hm, src, width);
    VaroStoreFence();
    const int n = std::max(8, (width + 7) / 8 * 8);
    for (int x = 0; x < n; ++x) {
      ASSERT_EQ(vs[x], vm[x]) << width << " " << x;
      ASSERT_EQ(ss[x], sm[x]) << width << " " << x;
      ASSERT_EQ(hs[x], hm[x]) << width << " " << x;
    }
  }
}

// No dispatch slot holds either filter, at any feature word.
TEST(HalfPelRowsSse2Test, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    EXPECT_EQ(dump.find("HalfPelVerticalRow_sse2"), std::string::npos) << std::hex << word;
    EXPECT_EQ(dump.find("HalfPelHorizontalRow_sse2"), std::string::npos) << std::hex << word;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
