// The SSSE3 six-tap kernels: exact samples and raw sums (the odd ninth and
// seventeenth columns over every 0/255 pattern, single-sample sweeps and a
// million random patterns), and the bytes each kernel writes.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/x86/mc_kernels.h"
#include "codec/h264/testing/inter_reference.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::GuardedPlane;
using h264test::RefPlane;

// Checks the kernels against plain scalar arithmetic and a reference model, and skips whole tests
// when the host cannot run SSSE3. One test drives the separately computed ninth and seventeenth
// columns with chosen six-sample patterns, comparing rounded bytes and raw sums. The other two run
// the kernels of the runnable levels over adversarial fills, first confirming which bytes were
// written and then comparing samples. AVX2 kernels join in when the host supports them, through
// the same tables of function pointers.
bool HostHasSsse3() { return h264test::HostCanRun(h264test::LevelFlags("ssse3")); }

// Arguments are source, source stride, destination, destination stride, width and height, so one
// loop can drive the three block kernels of a level.
typedef void (*PBlock)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

// The six-tap kernels of one level.
struct SixTapLevel {
  const char* name;
  PBlock hor5or9or17, ver, centre;
  const PLumaPosFunc* positions;
  PMcFunc entry;  // the luma entry of the level, which has forms of its own
};

// A level is listed only if the host can run it, because calling its kernels otherwise would fault
// on an illegal instruction.
std::vector<SixTapLevel> RunnableLevels() {
  std::vector<SixTapLevel> out;
  if (HostHasSsse3())
    out.push_back({"ssse3", McHorSixTapWidthEq5Or9Or17_ssse3, McVerSixTap_ssse3, McCentreHalfSample_ssse3,
                   g_kpfLumaPos_ssse3, LumaMc_ssse3});
  if (h264test::HostCanRun(h264test::LevelFlags("avx2")))
    out.push_back({"avx2", McHorSixTapWidthEq5Or9Or17_avx2, McVerSixTap_avx2, McCentreHalfSample_avx2,
                   g_kpfLumaPos_avx2, LumaMc_avx2});
  return out;
}

// Rows of 32 samples whose odd column (8 or 16) sees the six given samples.
struct PatternRows {
  // 32 bytes hold the widest read: at width 17 the second 16-byte load covers block columns 6..21,
  // which are buffer bytes 8..23.
  static constexpr int kStride = 32;
  std::vector<uint8_t> buf;
  explicit PatternRows(const std::vector<std::array<uint8_t, 6>>& patterns, int column, uint32_t seed)
      : buf((patterns.size() + (patterns.size() & 1) + 8) * kStride) {
    // Random bytes surround the patterns, so a kernel that took a wrong neighbour would very
    // likely give a wrong sum. The fixed seed keeps failures repeatable.
    std::mt19937 rng(seed);
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
    // Pattern i goes to block row i at columns column - 2 .. column + 3, the taps of that column.
    // The + 2 in the row and in the byte offset match the origin returned by Block().
    for (size_t i = 0; i < patterns.size(); ++i)
      for (int t = 0; t < 6; ++t) buf[(i + 2) * kStride + 2 + column - 2 + t] = patterns[i][t];
  }
  const uint8_t* Block() const { return buf.data() + 2 * kStride + 2; }
};

// Computed in int, so it cannot overflow or saturate; the range is -2550..10710.
int SixTap(const std::array<uint8_t, 6>& q) { return q[0] - 5 * q[1] + 20 * q[2] + 20 * q[3] - 5 * q[4] + q[5]; }
// Clamps after the shift, as the kernels do: {0, 0, 255, 255, 0, 0} sums to 10200, shifts to 319
// and becomes 255.
uint8_t Rounded(int s) { return static_cast<uint8_t>(std::min(255, std::max(0, (s + 16) >> 5))); }

// Checks the rounded and raw odd columns of widths 9 and 17 for every pattern.
void CheckOddColumns(const std::vector<std::array<uint8_t, 6>>& patterns, const char* what) {
  for (int width : {9, 17}) {
    const int column = width - 1;
    PatternRows rows(patterns, column, 77);
    // Rounded up to even because the width 9 and 17 kernels process two rows at a time;
    // PatternRows allocates the matching extra row.
    const int n = static_cast<int>(patterns.size() + (patterns.size() & 1));
    // Static because the two buffers take 128 KiB and 256 KiB, much for a stack. The raw one is
    // sized for the AVX2 layout of 32 sums per row, the wider of the two.
    alignas(16) static uint8_t dst[4096 * 32];
    alignas(32) static int16_t raw[4096 * 32];
    for (int first = 0; first < n; first += 4096) {
      // Stays even in the last batch as well, since both n and 4096 are even: a million patterns
      // end with a batch of 576.
      const int count = std::min(4096, n - first);
      const uint8_t* block = rows.Block() + first * PatternRows::kStride;
      McHorSixTapWidthEq5Or9Or17_ssse3(block, PatternRows::kStride, dst, 32, width, count);
      // The raw pass starts two rows up: raw row i is block row i.
      McHorSixTapRawWidthEq9Or17_ssse3(block + 2 * PatternRows::kStride, PatternRows::kStride, raw, 48, width,
                                       count);
      // The second condition leaves out a padding row, which has no pattern to compare with.
      for (int i = 0; i < count && first + i < static_cast<int>(patterns.size()); ++i) {
        const int s = SixTap(patterns[first + i]);
        ASSERT_EQ(dst[i * 32 + column], Rounded(s)) << what << " width " << width << " pattern " << first + i;
        // The raw stride passed was 48 bytes, which is 24 sums.
        ASSERT_EQ(raw[i * 24 + column], s) << what << " raw width " << width << " pattern " << first + i;
      }
      if (!h264test::HostCanRun(h264test::LevelFlags("avx2"))) continue;
      McHorSixTapWidthEq5Or9Or17_avx2(block, PatternRows::kStride, dst, 32, width, count);
      // Overwrites the raw buffer, so the SSSE3 sums have to be checked before this call. The AVX2
      // raw pass takes no stride and its rows are 32 sums apart, as the index below shows.
      if (width == 17) McHorSixTapRawWidthEq17_avx2(block + 2 * PatternRows::kStride, PatternRows::kStride, raw, count);
      for (int i = 0; i < count && first + i < static_cast<int>(patterns.size()); ++i) {
        const int s = SixTap(patterns[first + i]);
        ASSERT_EQ(dst[i * 32 + column], Rounded(s)) << what << " avx2 width " << width << " pattern " << first + i;
        if (width == 17) {
          ASSERT_EQ(raw[i * 32 + 16], s) << what << " avx2 raw pattern " << first + i;
        }
      }
    }
  }
}

TEST(SixTapSsse3Test, OddColumnsAreExactForEveryPattern) {
  if (!HostHasSsse3()) GTEST_SKIP() << "no SSSE3";
  std::vector<std::array<uint8_t, 6>> corners;
  // The filter is linear, so its extreme sums occur at these corners: m = 18 sets samples 1 and 4
  // and gives -2550, m = 45 sets 0, 2, 3 and 5 and gives 10710.
  for (int m = 0; m < 64; ++m) {
    std::array<uint8_t, 6> q;
    for (int t = 0; t < 6; ++t) q[t] = (m >> t & 1) ? 255 : 0;
    corners.push_back(q);
  }
  CheckOddColumns(corners, "0/255");
  std::vector<std::array<uint8_t, 6>> sweeps;
  // 6 positions * 2 backgrounds * 256 values = 3072 patterns; each tap's weight is checked over
  // its full input range, near both ends of the others.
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
  for (const SixTapLevel& level : RunnableLevels())
    for (const auto& fill : h264test::AdversarialFills(3)) {
      SCOPED_TRACE(std::string(level.name) + " " + fill.name);
      GuardedPlane src(64, 64, 64);
      fill.fill(src.Data(), src.stride(), 64, 64);
      // Starting 24 rows and columns inside the plane leaves room for the taps and for the wider
      // vector loads around a 17x17 block.
      const uint8_t* block = src.Row(24) + 24;
      const RefPlane ref{block, src.stride()};
      // The heights are even because this kernel works on row pairs at widths 9 and 17.
      for (int width : {5, 9, 17})
        for (int height : {4, 8, 16}) {
          GuardedPlane dst(32, 20, 32, 64, 64);
          ASSERT_TRUE(dst.WritesExactly(0, 0, width, height, [&] {
            level.hor5or9or17(block, src.stride(), dst.Data(), 32, width, height);
          })) << "hor " << width;
          for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) ASSERT_EQ(dst.Row(y)[x], ref.HalfH(x, y));
        }
      // Odd heights belong here, since the vertical kernel steps row by row; the widths are 4 or
      // multiples of 8, as its strips require.
      for (auto [width, height] :
           {std::pair{4, 4}, {4, 5}, {4, 8}, {4, 9}, {8, 9}, {8, 17}, {16, 8}, {16, 9}, {16, 16}, {16, 17}}) {
        GuardedPlane dst(32, 20, 32, 64, 64);
        ASSERT_TRUE(dst.WritesExactly(0, 0, width, height, [&] {
          level.ver(block, src.stride(), dst.Data(), 32, width, height);
        })) << "ver " << width << "x" << height;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) ASSERT_EQ(dst.Row(y)[x], ref.HalfV(x, y));
      }
      for (auto [width, height] : {std::pair{5, 5}, {5, 9}, {9, 5}, {9, 9}, {9, 17}, {17, 9}, {17, 17}}) {
        GuardedPlane dst(32, 20, 32, 64, 64);
        ASSERT_TRUE(dst.WritesExactly(0, 0, width, height, [&] {
          level.centre(block, src.stride(), dst.Data(), 32, width, height);
        })) << "centre " << width << "x" << height;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) ASSERT_EQ(dst.Row(y)[x], ref.Centre(x, y));
      }
      // The raw passes write sums 0..8 (bytes 0..17) or 0..16 (bytes 0..33)
      // of each of their rows.
      for (int width : {9, 17}) {
        const bool avx2 = std::string(level.name) == "avx2";
        // No AVX2 raw pass of width 9 is called in these tests, so that combination is left out.
        if (avx2 && width == 9) continue;
        const int rowSums = avx2 ? 32 : 24;
        // The raw rows for block heights 9 and 17: the height plus the five extra rows of the
        // second pass.
        for (int rows : {14, 22}) {
          alignas(32) int16_t raw[24 * 32];
          // The fill reads back as 0x5A5A = 23130, above the largest possible sum of 10710, so an
          // untouched entry cannot be mistaken for a result.
          memset(raw, 0x5A, sizeof(raw));
          if (avx2)
            McHorSixTapRawWidthEq17_avx2(block, src.stride(), raw, rows);
          else
            McHorSixTapRawWidthEq9Or17_ssse3(block, src.stride(), raw, 48, width, rows);
          // Goes on past the rows requested, up to 24, so that writes below the last row show as
          // well as writes past the last sum of a row.
          for (int y = 0; y < 24; ++y)
            for (int x = 0; x < rowSums; ++x) {
              // Raw row y is compared with block row y - 2, because the passes start two rows
              // above the pointer they are given.
              if (y < rows && x < width)
                ASSERT_EQ(raw[y * rowSums + x], ref.SumH(x, y - 2)) << "raw " << width;
              else
                ASSERT_EQ(raw[y * rowSums + x], 0x5A5A) << "raw " << width << " sum " << x << " row " << y;
            }
        }
      }
    }
}

// Every position of both tables and entries on every partition shape, at
// both stride signs, writes exactly its block with the reference samples.
TEST(SixTapSsse3Test, LumaPositionsOnEveryPartition) {
  if (!HostHasSsse3()) GTEST_SKIP() << "no SSSE3";
  for (const SixTapLevel& level : RunnableLevels())
    for (const auto& fill : h264test::AdversarialFills(4)) {
      SCOPED_TRACE(std::string(level.name) + " " + fill.name);
      // A negative stride makes the kernels step backwards in memory, which would expose row
      // offsets computed as unsigned.
      for (int stride : {64, -64}) {
        GuardedPlane src(64, 64, stride);
        fill.fill(src.Data(), src.stride(), 64, 64);
        const uint8_t* block = src.Row(24) + 24;
        const RefPlane ref{block, src.stride()};
        for (auto [w, h] : {std::pair{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}})
          for (int pos = 0; pos < 16; ++pos)
            for (bool viaEntry : {false, true}) {
              GuardedPlane dst(16, 16, 16, 64, 64);
              ASSERT_TRUE(dst.WritesExactly(0, 0, w, h, [&] {
                // The entry receives the fractions as a motion vector and finds the kernel itself,
                // while the other branch calls the table slot directly; both must match the same
                // reference.
                if (viaEntry)
                  level.entry(block, src.stride(), dst.Data(), 16, pos >> 2, pos & 3, w, h);
                else
                  level.positions[pos](block, src.stride(), dst.Data(), 16, w, h);
              })) << "pos " << pos << " " << w << "x" << h << (viaEntry ? " entry" : "") << " stride " << stride;
              for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                  ASSERT_EQ(dst.Row(y)[x], ref.Luma(x, y, pos >> 2, pos & 3))
                      << "pos " << pos << (viaEntry ? " entry" : "") << " stride " << stride;
            }
      }
    }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
