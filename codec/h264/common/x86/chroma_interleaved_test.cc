// Interleaved chroma prediction against the bilinear formula, its written
// extents and read window (guard pages), and the prefetch hints.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/chroma_interleaved_kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/testing/kernel_harness.h"

namespace {

struct Member {
  const char* name;
  PMcChromaInterleavedFunc fn;
  const char* level;
  bool aligned;  // needs an even moved source; may read 6 bytes before it
};

const std::vector<Member>& Members() {
  static const std::vector<Member> m = {
      {"McChromaInterleaved_mmx", McChromaInterleaved_mmx, "mmxext", false},
      {"McChromaInterleaved_sse2", McChromaInterleaved_sse2, "sse2", false},
      {"McChromaInterleaved_ssse3", McChromaInterleaved_ssse3, "ssse3", false},
      {"McChromaInterleavedAlignedLoads_ssse3", McChromaInterleavedAlignedLoads_ssse3, "ssse3", true},
      {"McChromaInterleaved_avx", McChromaInterleaved_avx, "avx", false},
      {"McChromaInterleaved_avx2", McChromaInterleaved_avx2, "avx2", false},
  };
  return m;
}

bool Runs(const Member& m) { return h264test::HostCanRun(h264test::LevelFlags(m.level)); }

// Result for component c at (x, y), with P the moved source.
int Expected(const uint8_t* src, intptr_t stride, int mvx, int mvy, int x, int y, int c) {
  const uint8_t* p = src + (mvy >> 3) * stride + 2 * (mvx >> 3);
  const int dx = mvx & 7, dy = mvy & 7;
  const uint8_t* r0 = p + y * stride + 2 * x + c;
  const uint8_t* r1 = r0 + stride;
  return ((8 - dx) * (8 - dy) * r0[0] + dx * (8 - dy) * r0[2] + (8 - dx) * dy * r1[0] + dx * dy * r1[2] + 32) >> 6;
}

// A source with 32 readable rows and 48 columns around the block position.
struct Source {
  static constexpr intptr_t kStride = 96;
  std::vector<uint8_t> buf;
  uint8_t* at;
  explicit Source(uint32_t seed) : buf(kStride * 64) {
    std::mt19937 rng(seed);
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
    at = buf.data() + 16 * kStride + 32;
  }
};

// Every member at every vector in -9..9 (both axes), width and height:
// the formula over each block, U and V; width 2 stores 4 bytes per row.
TEST(ChromaInterleavedTest, EveryMemberMatchesTheFormulaAndWritesItsBlock) {
  Source s(1);
  for (const Member& m : Members()) {
    if (!Runs(m)) continue;
    for (int w : {2, 4, 8})
      for (int h : {2, 4, 8, 16})
        for (int mvy = -9; mvy <= 9; ++mvy)
          for (int mvx = -9; mvx <= 9; ++mvx) {
            const int stored = w == 2 ? 4 : w;
            uint8_t u[20 * 32], v[20 * 32];
            for (uint8_t poison : {0xA5, 0x5A}) {
              std::memset(u, poison, sizeof(u));
              std::memset(v, poison, sizeof(v));
              m.fn(u + 32, v + 32, 32, s.at, Source::kStride, mvx, mvy, w, h);
              for (int y = -1; y < 19; ++y)
                for (int x = 0; x < 32; ++x) {
                  const bool inside = y >= 0 && y < h && x < stored;
                  const int iu = 32 + y * 32 + x;
                  if (!inside) {
                    ASSERT_EQ(u[iu], poison) << m.name << " U written at " << x << "," << y;
                    ASSERT_EQ(v[iu], poison) << m.name << " V written at " << x << "," << y;
                  } else if (x < w) {
                    ASSERT_EQ(u[iu], Expected(s.at, Source::kStride, mvx, mvy, x, y, 0))
                        << m.name << " w " << w << " h " << h << " mv " << mvx << "," << mvy;
                    ASSERT_EQ(v[iu], Expected(s.at, Source::kStride, mvx, mvy, x, y, 1))
                        << m.name << " w " << w << " h " << h << " mv " << mvx << "," << mvy;
                  }
                }
            }
          }
  }
}

// The 8-byte form works one row per pass and so also takes odd heights.
TEST(ChromaInterleavedTest, MmxFormTakesOddHeights) {
  Source s(6);
  for (int w : {2, 4, 8})
    for (int h : {1, 3, 5})
      for (int mv : {-3, 0, 9}) {
        uint8_t u[8 * 16], v[8 * 16];
        std::memset(u, 0xA5, sizeof(u));
        McChromaInterleaved_mmx(u, v, 16, s.at, Source::kStride, mv, 2 * mv + 1, w, h);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < w; ++x) {
            if (y < h)
              ASSERT_EQ(u[y * 16 + x], Expected(s.at, Source::kStride, mv, 2 * mv + 1, x, y, 0)) << w << "x" << h;
            else
              ASSERT_EQ(u[y * 16 + x], 0xA5) << "row " << y << " written at height " << h;
          }
      }
}

TEST(ChromaInterleavedTest, NamedCases) {
  for (const Member& m : Members()) {
    if (!Runs(m)) continue;
    std::vector<uint8_t> buf(64 * 16, 0);
    uint8_t* src = buf.data() + 4 * 64 + 16;
    uint8_t u[16 * 8], v[16 * 8];
    // (-1, -1): the source moves one position left and one row up with
    // weights 1, 7, 7, 49.
    src[-64 - 2] = 64;   // A, U
    src[-64] = 128;      // B, U
    src[-2] = 192;       // C, U
    src[0] = 255;        // D, U
    m.fn(u, v, 16, src, 64, -1, -1, 4, 2);
    EXPECT_EQ(u[0], (64 + 7 * 128 + 7 * 192 + 49 * 255 + 32) >> 6) << m.name;
    EXPECT_EQ(v[0], 0) << m.name;
    // Rounding: A = 0, B = 1 gives 1 at dx 4 (a half rounds up), 0 at dx 1.
    std::fill(buf.begin(), buf.end(), 0);
    src[2] = 1;
    src[3] = 1;
    m.fn(u, v, 16, src, 64, 4, 0, 4, 2);
    EXPECT_EQ(u[0], 1) << m.name;
    EXPECT_EQ(v[0], 1) << m.name;
    m.fn(u, v, 16, src, 64, 1, 0, 4, 2);
    EXPECT_EQ(u[0], 0) << m.name;
    EXPECT_EQ(v[0], 0) << m.name;
    // U all 0, V all 255 (even stride): flat blocks for every vector.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = i & 1 ? 255 : 0;
    for (int mv : {0, 3, -5, 13}) {
      m.fn(u, v, 16, src, 64, mv, -mv, 8, 4);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
          ASSERT_EQ(u[y * 16 + x], 0) << m.name;
          ASSERT_EQ(v[y * 16 + x], 255) << m.name;
        }
    }
    // (0, 0) copies the samples at the integer position.
    Source s(4);
    m.fn(u, v, 16, s.at, Source::kStride, 16, 8, 8, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(u[y * 16 + x], s.at[(y + 1) * Source::kStride + 4 + 2 * x]) << m.name;
        ASSERT_EQ(v[y * 16 + x], s.at[(y + 1) * Source::kStride + 5 + 2 * x]) << m.name;
      }
  }
}

// Pages around a data area; the area's first and last bytes border
// inaccessible pages.
class GuardedArea {
 public:
  explicit GuardedArea(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (bytes + page_ - 1) / page_;
    total_ = (pages_ + 2) * page_;
    map_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map_ == MAP_FAILED) std::abort();
    std::mt19937 rng(9);
    for (size_t i = 0; i < pages_ * page_; ++i) Begin()[i] = static_cast<uint8_t>(rng());
    mprotect(map_, page_, PROT_NONE);
    mprotect(End(), page_, PROT_NONE);
  }
  ~GuardedArea() { munmap(map_, total_); }
  uint8_t* Begin() { return map_ + page_; }
  uint8_t* End() { return map_ + page_ + pages_ * page_; }

 private:
  uint8_t* map_;
  size_t page_, pages_, total_;
};

// Reads stay within rows 0..height and bytes 0..15 (widths 2, 4) or 0..23
// (width 8) of the moved source: placed against a guard page on either
// side, no member faults.
TEST(ChromaInterleavedTest, ReadsOnlyItsWindow) {
  constexpr intptr_t kStride = 48;
  GuardedArea area(kStride * 20 + 64);
  for (const Member& m : Members()) {
    if (!Runs(m)) continue;
    for (int w : {2, 4, 8})
      for (int h : {2, 6})
        for (int mvx : {-8, 0, 5})
          for (int mvy : {-8, 3}) {
            SCOPED_TRACE(m.name);
            const intptr_t move = (mvy >> 3) * kStride + 2 * (mvx >> 3);
            const intptr_t last = h * kStride + (w == 8 ? 23 : 15);
            uint8_t u[16 * 8], v[16 * 8];
            // Window ending on the last byte before the back guard (moved
            // source kept even for the aligned-load member).
            uint8_t* p = area.End() - 1 - last;
            if (m.aligned) p -= reinterpret_cast<uintptr_t>(p) & 1;
            m.fn(u, v, 16, p - move, kStride, mvx, mvy, w, h);
            // Window starting on the first byte after the front guard.
            p = area.Begin();
            m.fn(u, v, 16, p - move, kStride, mvx, mvy, w, h);
          }
  }
}

// The zero vector still reads the row below the block: with that row on a
// guard page, each member faults.
TEST(ChromaInterleavedDeathTest, ZeroVectorReadsTheRowBelow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr intptr_t kStride = 64;
  GuardedArea area(kStride * 4);
  for (const Member& m : Members()) {
    if (!Runs(m)) continue;
    uint8_t* p = area.End() - 2 * kStride;  // rows 0 and 1; row 2 is guarded
    uint8_t u[16 * 4], v[16 * 4];
    m.fn(u, v, 16, p - kStride, kStride, 0, 0, 4, 2);  // rows 0..2 of p - stride: readable
    EXPECT_DEATH(m.fn(u, v, 16, p, kStride, 0, 0, 4, 2), "") << m.name;
  }
}

// Prefetch hints leave memory unchanged and never fault, also on addresses
// past the plane and on inaccessible pages.
TEST(PrefetchTest, HintsChangeNothingAndNeverFault) {
  std::vector<uint8_t> plane(64 * 64);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 31);
  const std::vector<uint8_t> before = plane;
  GuardedArea area(4096);
  const uint8_t* guarded = area.End();  // an inaccessible page
  for (int32_t index : {0, 1, 2, 3, 5, 1 << 30, -1}) {
    PrefetchSourceMb420_mmx(plane.data(), 64, plane.data() + 32 * 64, 64, index);
    PrefetchSourceMb422_mmx(plane.data(), 64, plane.data() + 32 * 64, 64, index);
    PrefetchSourceMb420_mmx(plane.data() + plane.size() - 1, 1 << 20, guarded, 4096, index);
    PrefetchSourceMb422_mmx(guarded, 1 << 24, plane.data() + plane.size(), 1 << 24, index);
  }
  for (int32_t half : {0, 1}) {
    PrefetchReferenceRows_mmx(plane.data(), 64, half);
    PrefetchReferenceRows_mmx(plane.data() + plane.size() - 1, 1 << 22, half);
    PrefetchReferenceRows_mmx(guarded, 4096, half);
  }
  EXPECT_EQ(plane, before);
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
