// The eight-position line SADs against sums taken position by position,
// with costs up to the 16-bit limit.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/line_sad_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "codec/h264/common/sample_distortion.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

// Checks the SSE4.1 kernels against a scalar reference: for each block shape, randomised pixels,
// costs, strides and reference alignments go both to the kernel and to a plain loop over eight
// offsets, and the minimum and its index must agree. The table lets one loop drive the five
// kernels through their shared signature. The generator has a fixed seed and runs on across
// kernels, so a failure repeats only with the same trial order.
struct LineKernel {
  const char* name;
  int32_t (*fn)(uint8_t*, int32_t, uint8_t*, int32_t, uint16_t*, int32_t*);
  int w, h;
};

int Sad(const uint8_t* a, int sa, const uint8_t* b, int sb, int w, int h) {
  int s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s += std::abs(a[y * sa + x] - b[y * sb + x]);
  return s;
}

TEST(LineSadKernelTest, SmallestSumAndFirstPositionOfEight) {
  if (!h264test::HostCanRun(h264test::LevelFlags("sse41"))) GTEST_SKIP() << "no SSE4.1";
  const LineKernel kernels[] = {{"16x16", LineSad16x16_sse41, 16, 16}, {"8x8", LineSad8x8_sse41, 8, 8},
                                {"8x4", LineSad8x4_sse41, 8, 4},       {"4x8", LineSad4x8_sse41, 4, 8},
                                {"4x4", LineSad4x4_sse41, 4, 4}};
  std::mt19937 rng(5);
  std::vector<uint8_t> src(64 * 20), ref(1100 * 20);
  for (const LineKernel& k : kernels)
    for (int trial = 0; trial < 300; ++trial) {
      const int mode = trial % 4;  // random, flat (ties), extremes, sparse
      for (auto& v : src) v = static_cast<uint8_t>(mode == 1 ? 7 : mode == 2 ? 255 * (rng() & 1) : rng());
      for (auto& v : ref) v = static_cast<uint8_t>(mode == 1 ? 7 : mode == 2 ? 255 * (rng() & 1) : rng());
      alignas(16) uint16_t cost[8];
      // Every third trial puts costs at 65532..65535, so a cost plus a nonzero SAD can pass 16
      // bits. In flat trials the SADs are 0, and eight costs drawn from these four values must
      // repeat.
      for (auto& c : cost) c = static_cast<uint16_t>(trial % 3 == 0 ? 65535 - rng() % 4 : rng() % 64);
      const int srcStride = trial % 2 ? 16 : 64;
      const int refStride = trial % 5 == 0 ? 1024 : 1100;
      uint8_t* s = src.data();
      uint8_t* r = ref.data() + trial % 16;
      int best = 0x7FFFFFFF, bestIndex = -1;
      for (int i = 0; i < 8; ++i) {
        const int v = Sad(s, srcStride, r + i, refStride, k.w, k.h) + cost[i];
        // Strict less-than keeps the earliest offset on a tie, the rule the kernels must match.
        if (v < best) {
          best = v;
          bestIndex = i;
        }
      }
      // Starts outside 0..7 so that a kernel that fails to store an index is caught.
      int32_t index = -1;
      ASSERT_EQ(k.fn(s, srcStride, r, refStride, cost, &index), best) << k.name << " trial " << trial;
      ASSERT_EQ(index, bestIndex) << k.name << " trial " << trial;
    }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
