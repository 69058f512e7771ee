// The motion-compensation vector kernels against the portable forms and the
// naive references: every admitted size, adversarial content, exact written
// extents (guarded destinations) and read windows (guard pages).
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/mc_kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/mc.h"
#include "codec/h264/testing/inter_reference.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::GuardedPlane;
using h264test::RefPlane;

// Levels of the harness by name.
std::vector<h264test::KernelLevel> Levels(std::initializer_list<const char*> names) {
  std::vector<h264test::KernelLevel> out;
  for (const auto& level : h264test::AllLevels())
    for (const char* name : names)
      if (std::string(level.name) == name) out.push_back(level);
  return out;
}
// The levels that run these kernels.
std::vector<h264test::KernelLevel> McLevels() { return Levels({"mmxext", "sse2", "sse2_cl64", "ssse3"}); }

constexpr VaroCpuFlags kMmx = CPU_FLAG_MMXEXT;
constexpr VaroCpuFlags kSse2 = CPU_FLAG_SSE2;
constexpr VaroCpuFlags kSsse3 = CPU_FLAG_SSSE3;

// A 64x64 source at any stride with the block at (24, 24), filled whole.
struct Source {
  GuardedPlane plane;
  Source(int stride, const h264test::PlaneFill& fill) : plane(64, 64, stride) {
    fill(plane.Data(), plane.stride(), 64, 64);
  }
  const uint8_t* Block() { return plane.Row(24) + 24; }
  RefPlane Ref() { return RefPlane{Block(), plane.stride()}; }
};

using PRun = std::function<void(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride)>;
using PWant = std::function<uint8_t(const RefPlane& ref, int x, int y)>;

// One kernel call: what it needs, the exact block it writes, the source
// window it may read (columns x0..x1, rows y0..y1 around the block), the
// reference sample, and the portable form over the same block.
struct Case {
  std::string name;
  VaroCpuFlags need;
  int w, h;
  int x0, x1, y0, y1;
  PRun run;
  PWant want;
  PRun portable;
};

// Raw sums of the centre second pass, built by the first-pass kernels.
alignas(16) thread_local int16_t t_raw[24 * 24];

// The centre block through the first and second pass kernels as the half
// sample block entry of the SSE2 level composes them (raw stride 48).
void CentreComposition(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight) {
  if (iWidth == 17 || iWidth == 9) {
    McHorSixTapRawWidthEq9Or17_sse2(pSrc - 2, iSrcStride, t_raw, 48, iWidth, iHeight + 5);
    McVerSixTapFromRawWidthEq8Or16_sse2(t_raw, 48, pDst, iDstStride, iWidth - 1, iHeight);
    McVerSixTapFromRawUnalignedWidthEq8Or16_sse2(t_raw + iWidth - 8, 48, pDst + iWidth - 8, iDstStride, 8, iHeight);
  } else {
    McHorSixTapRawWidthEq9_sse2(pSrc - 2, iSrcStride, t_raw, 48, iWidth, iHeight + 5);
    McVerSixTapFromRawWidthEq4_sse2(t_raw, 48, pDst, iDstStride, 4, iHeight);
    McVerSixTapFromRawUnalignedWidthEq4Or8_sse2(t_raw + 1, 48, pDst + 1, iDstStride, 4, iHeight);
  }
}

uint8_t Avg(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

// Second operand of the averages: random samples, every fourth 0 or 255.
constexpr int kSecondStride = 32;
const uint8_t* SecondOperand() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(kSecondStride * 16);
    std::mt19937 rng(99);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (i % 4 == 0) ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
    return b;
  }();
  return block.data();
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto copy = [](const RefPlane& r, int x, int y) { return static_cast<uint8_t>(r.S(x, y)); };
  auto halfH = [](const RefPlane& r, int x, int y) { return r.HalfH(x, y); };
  auto halfV = [](const RefPlane& r, int x, int y) { return r.HalfV(x, y); };
  auto centre = [](const RefPlane& r, int x, int y) { return r.Centre(x, y); };
  auto portableCopy = [](int w, int h) {
    return [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McLumaPos00_c(s, ss, d, ds, w, h); };
  };
  auto portableHor = [](int w, int h) {
    return [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McHorHalfSample_c(s, ss, d, ds, w, h); };
  };
  auto portableVer = [](int w, int h) {
    return [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McVerHalfSample_c(s, ss, d, ds, w, h); };
  };
  auto portableCentre = [](int w, int h) {
    return
        [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McCentreHalfSample_c(s, ss, d, ds, w, h); };
  };

  for (int h : {4, 8, 16})
    cases.push_back({"McCopyWidthEq8_mmx " + std::to_string(h), kMmx, 8, h, 0, 7, 0, h - 1,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McCopyWidthEq8_mmx(s, ss, d, ds, h); },
                     copy, portableCopy(8, h)});
  for (int h : {2, 4, 16})
    cases.push_back({"McCopyWidthEq16_sse2 " + std::to_string(h), kSse2, 16, h, 0, 15, 0, h - 1,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McCopyWidthEq16_sse2(s, ss, d, ds, h); },
                     copy, portableCopy(16, h)});
  for (int h : {4, 16})
    cases.push_back({"McCopyWidthEq16_sse3 " + std::to_string(h), kSsse3, 16, h, 0, 15, 0, h - 1,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) { McCopyWidthEq16_sse3(s, ss, d, ds, h); },
                     copy, portableCopy(16, h)});

  for (int frac : {1 * 8 + 0, 3 * 8 + 5, 7 * 8 + 7, 0 * 8 + 4, 5 * 8 + 2}) {
    const int fx = frac >> 3, fy = frac & 7;
    const uint8_t* w = g_kuiChromaWeights[fy][fx];
    auto want = [fx, fy](const RefPlane& r, int x, int y) { return r.Chroma(x, y, fx, fy); };
    auto portable = [fx, fy](int width, int h) {
      return [fx, fy, width, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
        ChromaMc_c(s, ss, d, ds, fx, fy, width, h);
      };
    };
    const std::string f = " (" + std::to_string(fx) + "," + std::to_string(fy) + ") ";
    for (int h : {1, 2, 4, 8}) {
      cases.push_back({"McChromaWidthEq4_mmx" + f + std::to_string(h), kMmx, 4, h, 0, 4, 0, h,
                       [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         McChromaWidthEq4_mmx(s, ss, d, ds, w, h);
                       },
                       want, portable(4, h)});
      cases.push_back({"McChromaWidthEq8_sse2" + f + std::to_string(h), kSse2, 8, h, 0, 8, 0, h,
                       [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         McChromaWidthEq8_sse2(s, ss, d, ds, w, h);
                       },
                       want, portable(8, h)});
      if (h % 2 == 0)
        cases.push_back({"McChromaWidthEq8_ssse3" + f + std::to_string(h), kSsse3, 8, h, 0, 15, 0, h,
                         [w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                           McChromaWidthEq8_ssse3(s, ss, d, ds, w, h);
                         },
                         want, portable(8, h)});
    }
  }

  for (int h : {1, 4, 16}) {
    const std::string hs = " " + std::to_string(h);
    cases.push_back({"McHorSixTapWidthEq4_mmx" + hs, kMmx, 4, h, -2, 6, 0, h - 1,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McHorSixTapWidthEq4_mmx(s, ss, d, ds, h);
                     },
                     halfH, portableHor(4, h)});
    cases.push_back({"McHorSixTapWidthEq8_sse2" + hs, kSse2, 8, h, -2, 10, 0, h - 1,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McHorSixTapWidthEq8_sse2(s, ss, d, ds, h);
                     },
                     halfH, portableHor(8, h)});
    cases.push_back({"McHorSixTapWidthEq16_sse2" + hs, kSse2, 16, h, -2, 18, 0, h - 1,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McHorSixTapWidthEq16_sse2(s, ss, d, ds, h);
                     },
                     halfH, portableHor(16, h)});
    // Width 9 writes 9 columns; every other width runs as 17.
    for (int width : {9, 17, 12}) {
      const int real = width == 9 ? 9 : 17;
      cases.push_back({"McHorSixTapWidthEq9Or17_sse2 w" + std::to_string(width) + hs, kSse2, real, h, -2, real + 2, 0,
                       h - 1,
                       [width, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         McHorSixTapWidthEq9Or17_sse2(s, ss, d, ds, width, h);
                       },
                       halfH, portableHor(real, h)});
    }
    // Width 5 whatever the argument; reads 4 bytes beyond its filter window.
    for (int width : {5, 9, 17})
      cases.push_back({"McHorSixTapWidthEq5_sse2 w" + std::to_string(width) + hs, kSse2, 5, h, -2, 11, 0, h - 1,
                       [width, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         McHorSixTapWidthEq5_sse2(s, ss, d, ds, width, h);
                       },
                       halfH, portableHor(5, h)});
    cases.push_back({"McVerSixTapWidthEq8_sse2" + hs, kSse2, 8, h, 0, 7, -2, h + 2,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McVerSixTapWidthEq8_sse2(s, ss, d, ds, h);
                     },
                     halfV, portableVer(8, h)});
  }
  for (int h : {2, 4, 9, 16, 17}) {
    const std::string hs = " " + std::to_string(h);
    for (int width : {8, 16})
      cases.push_back({"McVerSixTapWidthEq8Or16_sse2 w" + std::to_string(width) + hs, kSse2, width, h, 0, width - 1,
                       -2, h + 2,
                       [width, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         McVerSixTapWidthEq8Or16_sse2(s, ss, d, ds, width, h);
                       },
                       halfV, portableVer(width, h)});
    for (int width : {4, 8})
      cases.push_back({"McVerSixTapWidthEq4Or8_sse2 w" + std::to_string(width) + hs, kSse2, width, h, 0, width + 3,
                       -2, h + 2,
                       [width, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         McVerSixTapWidthEq4Or8_sse2(s, ss, d, ds, width, h);
                       },
                       halfV, portableVer(width, h)});
    // Centre: the composition of the half-sample block entry (widths 17, 9
    // and 5), the 8-wide route of the luma positions, and the unaligned
    // second passes at their wider widths.
    for (int width : {17, 9, 5})
      cases.push_back({"centre composition w" + std::to_string(width) + hs, kSse2, width, h, -2,
                       width == 17 ? 19 : 11, -2, h + 2,
                       [width, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                         CentreComposition(s, ss, d, ds, width, h);
                       },
                       centre, portableCentre(width, h)});
    cases.push_back({"centre raw 8 and aligned pass" + hs, kSse2, 8, h, -2, 10, -2, h + 2,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McHorSixTapRawWidthEq8_sse2(s - 2, ss, t_raw, 16, h + 5);
                       McVerSixTapFromRawWidthEq8Or16_sse2(t_raw, 16, d, ds, 8, h);
                     },
                     centre, portableCentre(8, h)});
    cases.push_back({"centre unaligned pass w16" + hs, kSse2, 16, h, -2, 19, -2, h + 2,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McHorSixTapRawWidthEq9Or17_sse2(s - 2, ss, t_raw, 48, 17, h + 5);
                       McVerSixTapFromRawUnalignedWidthEq8Or16_sse2(t_raw + 1, 48, d, ds, 16, h);
                     },
                     [](const RefPlane& r, int x, int y) { return r.Centre(x + 1, y); },
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McCentreHalfSample_c(s + 1, ss, d, ds, 16, h);
                     }});
    cases.push_back({"centre unaligned pass w8" + hs, kSse2, 8, h, -2, 19, -2, h + 2,
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McHorSixTapRawWidthEq9Or17_sse2(s - 2, ss, t_raw, 48, 17, h + 5);
                       McVerSixTapFromRawUnalignedWidthEq4Or8_sse2(t_raw + 3, 48, d, ds, 8, h);
                     },
                     [](const RefPlane& r, int x, int y) { return r.Centre(x + 3, y); },
                     [h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       McCentreHalfSample_c(s + 3, ss, d, ds, 8, h);
                     }});
  }

  // Averages: the first operand is the source block, the second a fixed
  // block of random samples and extremes.
  const uint8_t* second = SecondOperand();
  auto avgWant = [second](const RefPlane& r, int x, int y) {
    return Avg(static_cast<int>(r.S(x, y)), second[y * kSecondStride + x]);
  };
  auto avgPortable = [second](int w, int h) {
    return [second, w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
      PixelAvg_c(d, ds, s, ss, second, kSecondStride, w, h);
    };
  };
  for (int h : {1, 2, 3, 16})
    cases.push_back({"PixelAvgWidthEq4_mmx " + std::to_string(h), kMmx, 4, h, 0, 7, 0, h - 1,
                     [h, second](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       PixelAvgWidthEq4_mmx(d, ds, s, ss, second, kSecondStride, h);
                     },
                     avgWant, avgPortable(4, h)});
  for (int h : {2, 4, 16})
    cases.push_back({"PixelAvgWidthEq8_mmx " + std::to_string(h), kMmx, 8, h, 0, 7, 0, h - 1,
                     [h, second](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       PixelAvgWidthEq8_mmx(d, ds, s, ss, second, kSecondStride, h);
                     },
                     avgWant, avgPortable(8, h)});
  for (int h : {4, 8, 16})
    cases.push_back({"PixelAvgWidthEq16_sse2 " + std::to_string(h), kSse2, 16, h, 0, 15, 0, h - 1,
                     [h, second](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
                       PixelAvgWidthEq16_sse2(d, ds, s, ss, second, kSecondStride, h);
                     },
                     avgWant, avgPortable(16, h)});
  return cases;
}

class McKernelTest : public h264test::KernelLevelTest {
 protected:
  bool Runs(const Case& c) const { return (c.need & Flags()) == c.need; }
};

// Every kernel writes exactly its block with the portable form's samples,
// which are the naive reference's, over every fill and stride.
TEST_P(McKernelTest, MatchesPortableAndReferenceAndWritesExactlyItsBlock) {
  const auto fills = h264test::AdversarialFills(20261213);
  int ran = 0;
  for (const Case& c : Cases()) {
    if (!Runs(c)) continue;
    ++ran;
    for (int srcStride : {64, 77, -72}) {
      for (const auto& fill : fills) {
        Source src(srcStride, fill.fill);
        const RefPlane ref = src.Ref();
        for (int dstStride : {32, -48}) {
          SCOPED_TRACE(c.name + " fill " + fill.name + " strides " + std::to_string(srcStride) + " " +
                       std::to_string(dstStride));
          GuardedPlane got(c.w, c.h, dstStride), want(c.w, c.h, dstStride);
          ASSERT_TRUE(got.WritesExactly(0, 0, c.w, c.h, [&] { c.run(src.Block(), srcStride, got.Data(), dstStride); }));
          c.portable(src.Block(), srcStride, want.Data(), dstStride);
          for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
              ASSERT_EQ(got.Row(y)[x], want.Row(y)[x]) << "portable differs at (" << x << ", " << y << ")";
              ASSERT_EQ(got.Row(y)[x], c.want(ref, x, y)) << "reference differs at (" << x << ", " << y << ")";
            }
        }
      }
    }
  }
  EXPECT_GT(ran, 0);
}

// Runs `run` on a source whose readable memory ends right after the last
// byte of the window and, once more, starts right at its first byte.
void RunAtWindowEdges(const Case& c, int stride) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = static_cast<size_t>((c.y1 - c.y0) * stride + (c.x1 - c.x0) + 1);
  const size_t dataPages = (span + page - 1) / page + 1;
  const size_t total = (dataPages + 2) * page;
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(map);
  uint8_t* data = base + page;
  std::mt19937 rng(7);
  for (size_t i = 0; i < dataPages * page; ++i) data[i] = static_cast<uint8_t>(rng());
  ASSERT_EQ(mprotect(base, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(data + dataPages * page, page, PROT_NONE), 0);
  std::vector<uint8_t> dst(64 * 40);
  const uint8_t* last = data + dataPages * page - 1;
  const uint8_t* first = last - (span - 1);
  c.run(first - c.y0 * stride - c.x0, stride, dst.data(), 64);
  c.run(data - c.y0 * stride - c.x0, stride, dst.data(), 64);
  munmap(map, total);
}

// A kernel that reads outside its window faults on a guard page.
TEST_P(McKernelTest, ReadsOnlyItsWindow) {
  for (const Case& c : Cases()) {
    if (!Runs(c)) continue;
    SCOPED_TRACE(c.name);
    RunAtWindowEdges(c, 80);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, McKernelTest, ::testing::ValuesIn(McLevels()), h264test::LevelName);

// Cases of the SSE2 kernels (with the 4- and 8-wide ones they call).
class McKernelEdgeTest : public h264test::KernelLevelTest {};

// Raw sums 10710 in rows -2, 0, 1, 3 and -2550 in rows -1, 2 (and the
// opposite) put the centre sum beyond 16 bits on the way; every second pass
// gives the exact 255 (and 0).
TEST_P(McKernelEdgeTest, CentreSecondPassIsExact) {
  for (bool high : {true, false}) {
    const int16_t a = high ? 10710 : -2550, b = high ? -2550 : 10710;
    const uint8_t expect = high ? 255 : 0;
    alignas(16) int16_t raw[22 * 24];
    for (int row = 0; row < 22; ++row)
      for (int col = 0; col < 24; ++col) raw[row * 24 + col] = (row % 3 == 1) ? b : a;
    struct Pass {
      const char* name;
      void (*fn)(const int16_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
      int width, written;
    };
    for (const Pass& p : {Pass{"aligned 8or16", McVerSixTapFromRawWidthEq8Or16_sse2, 16, 16},
                          Pass{"unaligned 8or16", McVerSixTapFromRawUnalignedWidthEq8Or16_sse2, 16, 16},
                          Pass{"aligned 4", McVerSixTapFromRawWidthEq4_sse2, 4, 4},
                          Pass{"unaligned 4or8", McVerSixTapFromRawUnalignedWidthEq4Or8_sse2, 8, 8}}) {
      for (int h : {2, 3, 17}) {
        uint8_t dst[17 * 16];
        std::memset(dst, 0x5A, sizeof(dst));
        // Row 0 of the raw buffer is block row -2, so rows -2, 0, 1, 3 hold a.
        p.fn(raw, 48, dst, 16, p.width, h);
        // Output row y reads raw rows y..y+5: the pattern recurs every third row.
        for (int y = 0; y < h; y += 3)
          for (int x = 0; x < p.written; ++x)
            ASSERT_EQ(dst[y * 16 + x], expect) << p.name << " h " << h << " (" << x << ", " << y << ")";
      }
    }
  }
}

TEST_P(McKernelEdgeTest, AveragesRoundUpAndVectorUpdateFillsAllEntries) {
  struct Pair {
    uint8_t a, b, want;
  };
  for (const Pair& p : {Pair{0, 1, 1}, Pair{254, 255, 255}, Pair{255, 0, 128}}) {
    uint8_t a[16 * 16], b[16 * 16], d[16 * 16];
    std::memset(a, p.a, sizeof(a));
    std::memset(b, p.b, sizeof(b));
    for (int k = 0; k < 3; ++k) {
      std::memset(d, 7, sizeof(d));
      if (k == 0) PixelAvgWidthEq4_mmx(d, 16, a, 16, b, 16, 4);
      if (k == 1) PixelAvgWidthEq8_mmx(d, 16, b, 16, a, 16, 4);
      if (k == 2) PixelAvgWidthEq16_sse2(d, 16, a, 16, b, 16, 4);
      EXPECT_EQ(d[0], p.want) << k;
      EXPECT_EQ(d[3 * 16 + (4 << k) - 1], p.want) << k;
    }
  }
  alignas(16) uint32_t mv[16 + 4];
  for (uint32_t& v : mv) v = 0xDEADBEEF;
  const uint32_t packed = static_cast<uint16_t>(int16_t{-3}) | (uint32_t{5} << 16);
  UpdateMbMv_sse2(mv, packed);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<int16_t>(mv[i] & 0xFFFF), -3) << i;
    EXPECT_EQ(static_cast<int16_t>(mv[i] >> 16), 5) << i;
  }
  EXPECT_EQ(mv[16], 0xDEADBEEFu);
}

// The position functions of the SSE2 level, every position and admitted
// size, against the naive reference and the portable table.
TEST_P(McKernelEdgeTest, LumaPositionsMatchReferenceAndWriteOnlyTheBlock) {
  const auto fills = h264test::AdversarialFills(77);
  for (int pos = 0; pos < 16; ++pos) {
    const int X = pos >> 2, Y = pos & 3;
    for (int w : {16, 8, 4, 12, 2}) {
      // Width 4 handling for the others; at (0,0) width 2 for the others.
      const int written = (w == 16 || w == 8) ? w : (pos == 0 ? (w == 4 ? 4 : 2) : 4);
      for (int h : (w == 16 || w == 8) ? std::vector<int>{4, 8, 16} : std::vector<int>{1, 3, 4, 16}) {
        for (int stride : {64, -88}) {
          for (const auto& fill : fills) {
            SCOPED_TRACE("pos (" + std::to_string(X) + "," + std::to_string(Y) + ") " + std::to_string(w) + "x" +
                         std::to_string(h) + " " + fill.name + " stride " + std::to_string(stride));
            Source src(stride, fill.fill);
            const RefPlane ref = src.Ref();
            GuardedPlane got(16, 16, 24), want(16, 16, 24);
            ASSERT_TRUE(got.WritesExactly(
                0, 0, written, h, [&] { g_kpfLumaPos_sse2[pos](src.Block(), stride, got.Data(), 24, w, h); }));
            g_kpfLumaPos_c[pos](src.Block(), stride, want.Data(), 24, written, h);
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < written; ++x) {
                ASSERT_EQ(got.Row(y)[x], ref.Luma(x, y, X, Y)) << "(" << x << ", " << y << ")";
                ASSERT_EQ(got.Row(y)[x], want.Row(y)[x]) << "(" << x << ", " << y << ")";
              }
          }
        }
      }
    }
  }
}

// Read windows of the positions: columns -2..w+2 and rows -2..h+2, and at
// width 4 the 8 bytes of the averages that take the picture itself.
TEST_P(McKernelEdgeTest, LumaPositionsReadOnlyTheirWindow) {
  for (int pos = 0; pos < 16; ++pos)
    for (int w : {16, 8, 4}) {
      const int h = 4;
      Case c{};
      c.name = "pos " + std::to_string(pos) + " w " + std::to_string(w);
      if (pos == 0) {
        c.x0 = 0, c.x1 = w - 1, c.y0 = 0, c.y1 = h - 1;
      } else {
        c.x0 = -2, c.x1 = w + 2, c.y0 = -2, c.y1 = h + 2;
        if (w == 4 && (pos == 1 || pos == 4 || pos == 3)) c.x1 = 7;
        if (w == 4 && pos == 12) c.x1 = 8;
      }
      c.run = [pos, w, h](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
        g_kpfLumaPos_sse2[pos](s, ss, d, ds, w, h);
      };
      SCOPED_TRACE(c.name);
      RunAtWindowEdges(c, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, McKernelEdgeTest, ::testing::ValuesIn(Levels({"sse2", "sse2_cl64", "ssse3"})),
                         h264test::LevelName);

class HalfPelRowTest : public h264test::KernelLevelTest {};

// The row filters equal the exact samples over the columns they write (the
// centre row from a sum row that holds the exact sums at entries -2..n+2).
TEST_P(HalfPelRowTest, RowsMatchTheExactSamples) {
  for (const auto& fill : h264test::AdversarialFills(5)) {
    Source src(80, fill.fill);
    const RefPlane ref{src.plane.Row(20) + 8, 80};
    for (int width : {1, 8, 13, 20, 40}) {
      const int n = std::max(8, (width + 7) / 8 * 8);
      SCOPED_TRACE(fill.name + " width " + std::to_string(width));
      const uint8_t* row = src.plane.Row(20) + 8;
      GuardedPlane ver(n, 1, n), hor(n, 1, n), cen(n, 1, n);
      std::vector<int16_t> sums(n + 16, 0x7777);
      int16_t* sum = sums.data() + 2;
      ASSERT_TRUE(ver.WritesExactly(0, 0, n, 1, [&] { HalfPelVerticalRow_mmx(ver.Data(), row, sum, 80, width); }));
      ASSERT_EQ(sum[n], 0x7777) << "sum entry beyond the row written";
      ASSERT_TRUE(hor.WritesExactly(0, 0, n, 1, [&] { HalfPelHorizontalRow_mmx(hor.Data(), row, width); }));
      for (int x = n; x < n + 3; ++x) sum[x] = static_cast<int16_t>(ref.SumV(x, 0));
      sum[-2] = static_cast<int16_t>(ref.SumV(-2, 0));
      sum[-1] = static_cast<int16_t>(ref.SumV(-1, 0));
      ASSERT_TRUE(cen.WritesExactly(0, 0, n, 1, [&] { HalfPelCentreRow_mmx(cen.Data(), sum, width); }));
      VaroStoreFence();
      for (int x = 0; x < n; ++x) {
        ASSERT_EQ(sum[x], ref.SumV(x, 0)) << x;
        ASSERT_EQ(ver.Row(0)[x], ref.HalfV(x, 0)) << x;
        ASSERT_EQ(hor.Row(0)[x], ref.HalfH(x, 0)) << x;
        ASSERT_EQ(cen.Row(0)[x], ref.Centre(x, 0)) << x;
      }
      EXPECT_EQ(sum[n], static_cast<int16_t>(ref.SumV(n, 0)));
    }
  }
}

// Sums 10710, -2550, 10710 repeating (period-3 stripes) take the centre sum
// beyond 16 bits on the way; the row gives the exact 255, and 0 for the
// opposite stripes.
TEST_P(HalfPelRowTest, CentreRowIsExactOnPeriodThreeStripes) {
  for (bool high : {true, false}) {
    std::vector<int16_t> sums(40);
    for (int i = 0; i < 40; ++i) sums[i] = ((i + 1) % 3 == 0) == high ? -2550 : 10710;
    // Entry i of the row is sums[i + 2]; entries 1 and 4 around column 0
    // (x - 1, x + 2) take -2550 when high.
    uint8_t out[24];
    HalfPelCentreRow_mmx(out, sums.data() + 3, 24);
    VaroStoreFence();
    for (int x = 0; x < 24; x += 3) EXPECT_EQ(out[x], high ? 255 : 0) << x;
  }
}

// A row of 2048 columns written with non-temporal stores over an older row
// holds the exact samples in every byte. (Read back by the writing thread,
// which sees its own stores with or without the fence.)
TEST_P(HalfPelRowTest, WideStreamedRowReplacesEveryByteOfTheOldRow) {
  std::vector<uint8_t> src(2048 + 8);
  std::mt19937 rng(3);
  for (auto& v : src) v = static_cast<uint8_t>(rng());
  alignas(64) static uint8_t dst[2048];
  for (int round = 0; round < 4; ++round) {
    std::memset(dst, round, sizeof(dst));
    HalfPelHorizontalRow_mmx(dst, src.data() + 2 + round, 2048);
    VaroStoreFence();
    const RefPlane ref{src.data() + 2 + round, 0};
    for (int x = 0; x < 2048; ++x) ASSERT_EQ(dst[x], ref.HalfH(x, 0)) << round << " " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, HalfPelRowTest, ::testing::ValuesIn(McLevels()), h264test::LevelName);

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
