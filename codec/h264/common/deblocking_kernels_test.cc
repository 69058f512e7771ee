/*
 * Checks the portable edge filters against a reference that filters one line at a time, and the
 * count-to-flag conversion against its expected result. Lines of samples are written into a small
 * plane, the reference runs on a copy or a separate line, and the kernel runs on the plane itself.
 * The sweep compares whole planes, so both a wrong sample and a stray write fail. The boundary
 * test also holds the reference to written-out formulas where the strength 4 filter changes form.
 * The random engine has a fixed seed, so a failing case comes back on the next run.
 */
#include "codec/h264/common/deblocking_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/testing/deblocking_reference.h"

namespace {

using h264test::RefClip3;
const auto& kTc0 = h264test::kRefTc0;
int Clip3(int lo, int hi, int v) { return RefClip3(lo, hi, v); }
void RefLine(int* s, bool chroma, int bS, int alpha, int beta, int tc0) {
  h264test::RefFilterLine(s, chroma, bS, alpha, beta, tc0);
}

// Picture area around an edge: 16 lines of 8 samples across (p3..q3), in a
// plane of stride 24 with margins, for horizontal or vertical edges.
struct EdgeArea {
  // The plane is 24 by 24. Across the edge p3..q3 sit at positions 4..11, with q0 at 8, and the
  // lines of the edge run from 4 to 19, which leaves at least 4 guard samples on every side.
  static constexpr int kStride = 24;
  std::vector<uint8_t> cb = std::vector<uint8_t>(kStride * kStride), cr = cb;
  // Has no default, and At reads it, so it must be set before the area is filled or addressed.
  bool vertical;
  // Sample i (0..7 = p3..q3) of line k.
  uint8_t& At(std::vector<uint8_t>& plane, int k, int i) {
    const int across = i - 4;  // q0 at 0
    return vertical ? plane[(4 + k) * kStride + 4 + across + 4] : plane[(4 + across + 4) * kStride + 4 + k];
  }
  uint8_t* Q0(std::vector<uint8_t>& plane) { return &At(plane, 0, 4); }
};

// Lines whose steps straddle the thresholds.
void FillNear(std::mt19937& rng, EdgeArea& a, std::vector<uint8_t>& plane, int alpha, int beta, int lines) {
  std::uniform_int_distribution<int> any(0, 255);
  // The margins get random bytes too, as do the lines past `lines` in the chroma case, so the
  // whole-plane comparison notices writes there.
  for (auto& v : plane) v = static_cast<uint8_t>(any(rng));
  for (int k = 0; k < lines; ++k) {
    int s[8];
    s[3] = any(rng);
    // One step beyond each threshold in both directions. With alpha 4 the p0 to q0 step is drawn
    // from -5..5, so lines fall below, on and above the limit, where the filter's strict
    // comparison changes its answer.
    std::uniform_int_distribution<int> da(-alpha - 1, alpha + 1), db(-beta - 1, beta + 1);
    s[4] = Clip3(0, 255, s[3] + da(rng));
    s[2] = Clip3(0, 255, s[3] + db(rng));
    // p2 is drawn relative to p0 and not to p1, because the luma filter compares |p2 - p0| with
    // beta; q2 is tied to q0 below for the same reason.
    s[1] = Clip3(0, 255, s[3] + db(rng));
    s[0] = Clip3(0, 255, s[1] + db(rng));
    s[5] = Clip3(0, 255, s[4] + db(rng));
    s[6] = Clip3(0, 255, s[4] + db(rng));
    s[7] = Clip3(0, 255, s[6] + db(rng));
    for (int i = 0; i < 8; ++i) a.At(plane, k, i) = static_cast<uint8_t>(s[i]);
  }
}

// Every alpha and beta, every tC0 value, every edge type: the kernels equal
// the per-line reference, and nothing outside p3..q3 of the edge changes.
TEST(DeblockingKernels, EveryThresholdAgainstPerLineFilter) {
  std::mt19937 rng(21);
  std::vector<int> tcValues;  // every value of the tC0 table
  for (const auto& row : kTc0)
    for (int v : row)
      if (std::find(tcValues.begin(), tcValues.end(), v) == tcValues.end()) tcValues.push_back(v);
  size_t tcPos = 0;
  for (int vertical = 0; vertical < 2; ++vertical) {
    for (int alpha = 0; alpha < 256; ++alpha) {
      // Not the full product of pairs: each alpha that is a multiple of 7 meets all 256 betas, the
      // others meet 0, 9, ... 252. Beta still takes every value overall.
      for (int beta = 0; beta < 256; beta += (alpha % 7 == 0 ? 1 : 9)) {
        EdgeArea a;
        a.vertical = vertical != 0;
        const int stride = EdgeArea::kStride;
        int8_t tc[4];
        int bS[4], tc0[4];
        for (int q = 0; q < 4; ++q) {
          // Four consecutive numbers modulo 4, so each edge has every strength 0..3 in exactly one
          // quarter and filtered segments lie beside unfiltered ones.
          bS[q] = (alpha + beta + q) % 4;  // 0..3
          // tcPos keeps running across configurations, so the table values rotate through
          // thresholds and quarters.
          tc0[q] = tcValues[tcPos++ % tcValues.size()];
          // Luma needs -1 as its skip mark because a tC0 of 0 is a real value for a filtered
          // segment.
          tc[q] = static_cast<int8_t>(bS[q] == 0 ? -1 : tc0[q]);
        }
        // Luma, bS < 4 and bS = 4.
        for (int strong = 0; strong < 2; ++strong) {
          FillNear(rng, a, a.cb, alpha, beta, 16);
          // Copied before the kernel runs, since the kernel filters a.cb in place.
          std::vector<uint8_t> want = a.cb;
          for (int k = 0; k < 16; ++k) {
            int s[8];
            for (int i = 0; i < 8; ++i) s[i] = a.At(want, k, i);
            RefLine(s, false, strong ? 4 : bS[k >> 2], alpha, beta, tc0[k >> 2]);
            for (int i = 0; i < 8; ++i) a.At(want, k, i) = static_cast<uint8_t>(s[i]);
          }
          if (strong) {
            (vertical ? FilterLumaVerEdgeBs4_c : FilterLumaHorEdgeBs4_c)(a.Q0(a.cb), stride, alpha, beta);
          } else {
            (vertical ? FilterLumaVerEdgeBsLt4_c : FilterLumaHorEdgeBsLt4_c)(a.Q0(a.cb), stride, alpha, beta, tc);
          }
          ASSERT_EQ(a.cb, want) << "luma vertical " << vertical << " strong " << strong << " alpha " << alpha
                                << " beta " << beta;
        }
        // Chroma: tc = tC0 + 1, 0 where the strength is 0; lines k use tc[k >> 1].
        int8_t ctc[4];
        // Adding 1 leaves 0 free as the chroma skip mark: a tC0 of 0 in a filtered segment becomes
        // 1. The reference below gets the plain tC0 together with its chroma flag.
        for (int q = 0; q < 4; ++q) ctc[q] = static_cast<int8_t>(bS[q] == 0 ? 0 : tc0[q] + 1);
        for (int strong = 0; strong < 2; ++strong) {
          FillNear(rng, a, a.cb, alpha, beta, 8);
          FillNear(rng, a, a.cr, alpha, beta, 8);
          std::vector<uint8_t> wantCb = a.cb, wantCr = a.cr;
          for (auto* plane : {&wantCb, &wantCr}) {
            for (int k = 0; k < 8; ++k) {
              int s[8];
              for (int i = 0; i < 8; ++i) s[i] = a.At(*plane, k, i);
              RefLine(s, true, strong ? 4 : bS[k >> 1], alpha, beta, tc0[k >> 1]);
              for (int i = 0; i < 8; ++i) a.At(*plane, k, i) = static_cast<uint8_t>(s[i]);
            }
          }
          if (strong) {
            (vertical ? FilterChromaVerEdgeBs4_c : FilterChromaHorEdgeBs4_c)(a.Q0(a.cb), a.Q0(a.cr), stride, alpha,
                                                                             beta);
          } else {
            (vertical ? FilterChromaVerEdgeBsLt4_c : FilterChromaHorEdgeBsLt4_c)(a.Q0(a.cb), a.Q0(a.cr), stride,
                                                                                 alpha, beta, ctc);
          }
          ASSERT_EQ(a.cb, wantCb) << "cb vertical " << vertical << " strong " << strong << " alpha " << alpha;
          ASSERT_EQ(a.cr, wantCr) << "cr vertical " << vertical << " strong " << strong << " alpha " << alpha;
        }
      }
    }
  }
}

// Luma bS 4 at the strong-filter boundary: |p0 - q0| = (alpha >> 2) + 2
// takes the three-tap path (only p0 and q0 change), one less the strong
// filter over p2..q2, for every alpha where the line is filtered at all.
TEST(DeblockingKernels, StrongFilterBoundary) {
  // With the line below, |p1 - p0|, |q1 - q0|, |p2 - p0| and |q2 - q0| are 3 or 6, all under this
  // beta, so only the p0 to q0 step decides which path runs.
  const int beta = 10;
  for (int alpha = 4; alpha < 256; ++alpha) {
    for (int diff : {(alpha >> 2) + 2, (alpha >> 2) + 1}) {
      const int line[8] = {90, 94, 97, 100, 100 + diff, 103 + diff, 106 + diff, 110 + diff};  // p3..q3
      std::vector<uint8_t> plane(16 * 24, 0);
      uint8_t* q0 = &plane[8 * 24];
      // All 16 columns carry the same line, so a single reference line serves for the whole edge.
      for (int x = 0; x < 16; ++x)
        for (int i = 0; i < 8; ++i) q0[(i - 4) * 24 + x] = static_cast<uint8_t>(line[i]);
      FilterLumaHorEdgeBs4_c(q0, 24, alpha, beta);
      int want[8];
      std::memcpy(want, line, sizeof(want));
      RefLine(want, false, 4, alpha, beta, 0);
      for (int x = 0; x < 16; ++x)
        for (int i = 0; i < 8; ++i) ASSERT_EQ(q0[(i - 4) * 24 + x], want[i]) << "alpha " << alpha << " diff " << diff;
      if (diff == (alpha >> 2) + 2) {
        for (int i : {0, 1, 2, 5, 6, 7}) ASSERT_EQ(want[i], line[i]) << alpha;
        // Example: alpha 40 gives diff 12 and q1 = 115, so p0 becomes (194 + 100 + 115 + 2) >> 2 =
        // 102.
        ASSERT_EQ(want[3], (2 * line[2] + line[3] + line[5] + 2) >> 2);
      } else {
        // Example: alpha 40 gives diff 11 and q0 = 111, so p2 becomes (180 + 282 + 97 + 100 + 111
        // + 4) >> 3 = 96.
        ASSERT_EQ(want[1], (2 * line[0] + 3 * line[1] + line[2] + line[3] + line[4] + 4) >> 3);
        ASSERT_EQ(want[6], (2 * line[7] + 3 * line[6] + line[5] + line[4] + line[3] + 4) >> 3);
      }
    }
  }
}

// The counts cycle through 0, 1 and 16. The 16 has its lowest bit clear, so a kernel that merely
// masked that bit would fail here.
TEST(DeblockingKernels, NonZeroCountToFlag) {
  uint8_t counts[24];
  for (int i = 0; i < 24; ++i) counts[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 16);
  NonZeroCountToFlag_c(counts);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(counts[i], i % 3 == 0 ? 0 : 1) << i;
}

}  // namespace
