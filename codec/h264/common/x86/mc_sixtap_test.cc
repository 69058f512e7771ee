// The SSSE3 six-tap kernels: exact samples and raw sums (the odd ninth and
// seventeenth columns over every 0/255 pattern, single-sample sweeps and a
// million random patterns), and the bytes each kernel writes.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/x86/mc_kernels.h"
#include "codec/h264/testing/inter_reference.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::GuardedPlane;
using h264test::RefPlane;

bool HostHasSsse3() { return h264test::HostCanRun(h264test::LevelFlags("ssse3")); }

// Rows of 32 samples whose odd column (8 or 16) sees the six given samples.
struct PatternRows {
  static constexpr int kStride = 32;
  std::vector<uint8_t> buf;
  explicit PatternRows(const std::vector<std::array<uint8_t, 6>>& patterns, int column, uint32_t seed)
      : buf((patterns.size() + (patterns.size() & 1) + 8) * kStride) {
    std::mt19937 rng(seed);
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < patterns.size(); ++i)
      for (int t = 0; t < 6; ++t) buf[(i + 2) * kStride + 2 + column - 2 + t] = patterns[i][t];
  }
  const uint8_t* Block() const { return buf.data() + 2 * kStride + 2; }
};

int SixTap(const std::array<uint8_t, 6>& q) { return q[0] - 5 * q[1] + 20 * q[2] + 20 * q[3] - 5 * q[4] + q[5]; }
uint8_t Rounded(int s) { return static_cast<uint8_t>(std::min(255, std::max(0, (s + 16) >> 5))); }

// Checks the rounded and raw odd columns of widths 9 and 17 for every pattern.
void CheckOddColumns(const std::vector<std::array<uint8_t, 6>>& patterns, const char* what) {
  for (int width : {9, 17}) {
    const int column = width - 1;
    PatternRows rows(patterns, column, 77);
    const int n = static_cast<int>(patterns.size() + (patterns.size() & 1));
    alignas(16) static uint8_t dst[4096 * 32];
    alignas(16) static int16_t raw[4096 * 24];
    for (int first = 0; first < n; first += 4096) {
      const int count = std::min(4096, n - first);
      const uint8_t* block = rows.Block() + first * PatternRows::kStride;
      McHorSixTapWidthEq5Or9Or17_ssse3(block, PatternRows::kStride, dst, 32, width, count);
      // The raw pass starts two rows up: raw row i is block row i.
      McHorSixTapRawWidthEq9Or17_ssse3(block + 2 * PatternRows::kStride, PatternRows::kStride, raw, 48, width,
                                       count);
      for (int i = 0; i < count && first + i < static_cast<int>(patterns.size()); ++i) {
        const int s = SixTap(patterns[first + i]);
        ASSERT_EQ(dst[i * 32 + column], Rounded(s)) << what << " width " << width << " pattern " << first + i;
        ASSERT_EQ(raw[i * 24 + column], s) << what << " raw width " << width << " pattern " << first + i;
      }
    }
  }
}

TEST(SixTapSsse3Test, OddColumnsAreExactForEveryPattern) {
  if (!HostHasSsse3()) GTEST_SKIP() << "no SSSE3";
  std::vector<std::array<uint8_t, 6>> corners;
  for (int m = 0; m < 64; ++m) {
    std::array<uint8_t, 6> q;
    for (int t = 0; t < 6; ++t) q[t] = (m >> t & 1) ? 255 : 0;
    corners.push_back(q);
  }
  CheckOddColumns(corners, "0/255");
  std::vector<std::array<uint8_t, 6>> sweeps;
  for (int t = 0; t < 6; ++t)
    for (uint8_t other : {0, 255})
      for (int v = 0; v < 256; ++v) {
        std::array<uint8_t, 6> q;
        q.fill(other);
        q[t] = static_cast<uint8_t>(v);
        sweeps.push_back(q);
      }
  CheckOddColumns(sweeps, "sweep");
  std::vector<std::array<uint8_t, 6>> random(1000000);
  std::mt19937 rng(12);
  for (auto& q : random)
    for (auto& v : q) v = static_cast<uint8_t>(rng());
  CheckOddColumns(random, "random");
}

// Every kernel writes exactly its block with the reference samples.
TEST(SixTapSsse3Test, KernelsWriteExactlyTheirBlocks) {
  if (!HostHasSsse3()) GTEST_SKIP() << "no SSSE3";
  for (const auto& fill : h264test::AdversarialFills(3)) {
    GuardedPlane src(64, 64, 64);
    fill.fill(src.Data(), src.stride(), 64, 64);
    const uint8_t* block = src.Row(24) + 24;
    const RefPlane ref{block, src.stride()};
    for (int width : {5, 9, 17})
      for (int height : {4, 8, 16}) {
        GuardedPlane dst(32, 20, 32, 64, 64);
        ASSERT_TRUE(dst.WritesExactly(0, 0, width, height, [&] {
          McHorSixTapWidthEq5Or9Or17_ssse3(block, src.stride(), dst.Data(), 32, width, height);
        })) << fill.name << " hor " << width;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) ASSERT_EQ(dst.Row(y)[x], ref.HalfH(x, y)) << fill.name;
      }
    for (auto [width, height] : {std::pair{4, 4}, {4, 5}, {4, 8}, {4, 9}, {8, 9}, {8, 17}, {16, 5}, {16, 17}}) {
      GuardedPlane dst(32, 20, 32, 64, 64);
      ASSERT_TRUE(dst.WritesExactly(0, 0, width, height, [&] {
        McVerSixTap_ssse3(block, src.stride(), dst.Data(), 32, width, height);
      })) << fill.name << " ver " << width << "x" << height;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(dst.Row(y)[x], ref.HalfV(x, y)) << fill.name;
    }
    for (auto [width, height] : {std::pair{5, 5}, {5, 9}, {9, 5}, {9, 9}, {9, 17}, {17, 9}, {17, 17}}) {
      GuardedPlane dst(32, 20, 32, 64, 64);
      ASSERT_TRUE(dst.WritesExactly(0, 0, width, height, [&] {
        McCentreHalfSample_ssse3(block, src.stride(), dst.Data(), 32, width, height);
      })) << fill.name << " centre " << width << "x" << height;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(dst.Row(y)[x], ref.Centre(x, y)) << fill.name;
    }
    // The raw pass writes sums 0..8 (bytes 0..17) or 0..16 (bytes 0..33).
    for (int width : {9, 17}) {
      alignas(16) int16_t raw[22 * 24];
      memset(raw, 0x5A, sizeof(raw));
      McHorSixTapRawWidthEq9Or17_ssse3(block, src.stride(), raw, 48, width, 22);
      for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 24; ++x) {
          if (x < width)
            ASSERT_EQ(raw[y * 24 + x], ref.SumH(x, y - 2)) << fill.name << " raw " << width;
          else
            ASSERT_EQ(raw[y * 24 + x], 0x5A5A) << fill.name << " raw " << width << " sum " << x;
        }
    }
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
