// Plain SADs and SSD groups that no dispatch selects, against scalar sums,
// with both blocks ending at a no-access page.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

int32_t UnselectedScalarSad(const uint8_t* a, int sa, const uint8_t* b, int sb, int w, int h) {
  int32_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) sum += std::abs(a[y * sa + x] - b[y * sb + x]);
  return sum;
}

int32_t UnselectedScalarSsd4x4(const uint8_t* a, int sa, const uint8_t* b, int sb) {
  int32_t sum = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int d = a[y * sa + x] - b[y * sb + x];
      sum += d * d;
    }
  return sum;
}

bool UnselectedRuns(const char* level) { return h264test::HostCanRun(h264test::LevelFlags(level)); }

struct UnselectedSadKernel {
  const char* name;
  int32_t (*fn)(const uint8_t*, int32_t, const uint8_t*, int32_t);
  int w, h;
  const char* level;
};
const UnselectedSadKernel kUnselectedSads[] = {
    {"SampleSad8x8NoSplit_sse2", SampleSad8x8NoSplit_sse2, 8, 8, "sse2"},
    {"SampleSad8x4_sse2", SampleSad8x4_sse2, 8, 4, "sse2"},
    {"SampleSad4x8_mmxext", SampleSad4x8_mmxext, 4, 8, "mmxext"},
    {"SampleSad8x4_mmxext", SampleSad8x4_mmxext, 8, 4, "mmxext"},
    {"SampleSad8x8_mmxext", SampleSad8x8_mmxext, 8, 8, "mmxext"},
    {"SampleSsd4x4_mmx", SampleSsd4x4_mmx, 4, 4, "mmxext"},
};

// Random, extreme (255 against 0) and equal blocks; odd strides and every
// offset within a 64-byte line. Both blocks' last rows end at the page.
TEST(SadUnselectedTest, EachKernelEqualsTheScalarSum) {
  std::mt19937 rng(2131);
  for (const auto& k : kUnselectedSads) {
    if (!UnselectedRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    const bool ssd = std::string(k.name).find("Ssd") != std::string::npos;
    for (int trial = 0; trial < 256; ++trial) {
      const int sa = k.w + static_cast<int>(rng() % 37), sb = k.w + trial % 61;
      const size_t bytesA = static_cast<size_t>((k.h - 1) * sa + k.w);
      const size_t bytesB = static_cast<size_t>((k.h - 1) * sb + k.w);
      h264test::PageEnd memA(bytesA + 64), memB(bytesB + 64);
      uint8_t* a = memA.End(bytesA);
      uint8_t* b = memB.End(bytesB + trial % 64) ;
      const int mode = trial % 4;
      for (size_t i = 0; i < bytesA; ++i) a[i] = static_cast<uint8_t>(mode == 0 ? 255 : mode == 1 ? 3 : rng());
      for (size_t i = 0; i < bytesB + trial % 64; ++i) b[i] = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? 3 : rng());
      // The reference at each line offset; the last trial per offset reads up to the page.
      const uint8_t* ref = b + trial % 64;
      const int32_t want = ssd ? UnselectedScalarSsd4x4(a, sa, ref, sb) : UnselectedScalarSad(a, sa, ref, sb, k.w, k.h);
      ASSERT_EQ(k.fn(a, sa, ref, sb), want) << trial;
      if (mode == 0) {
        ASSERT_EQ(want, ssd ? 16 * 255 * 255 : k.w * k.h * 255);
      }
      if (mode == 1) {
        ASSERT_EQ(want, 0);
      }
    }
  }
}

// The MMX-ext SADs and the MMX SSD leave the floating-point stack usable.
TEST(SadUnselectedTest, FloatingPointStaysUsable) {
  alignas(16) uint8_t a[16 * 8] = {}, b[16 * 8] = {};
  volatile long double x = 1.5L;
  for (const auto& k : kUnselectedSads) {
    k.fn(a, 16, b, 16);
    volatile long double y = x * 2;
    EXPECT_EQ(y, 3.0L) << k.name;
  }
}

struct UnselectedSsdGroup {
  const char* name;
  void (*fn)(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
  void (*ref)(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t*);
  int size, outputs;
  const char* level;
};
const UnselectedSsdGroup kUnselectedSsdGroups[] = {
    {"SampleSsd4x4Blocks8x8_sse2", SampleSsd4x4Blocks8x8_sse2, SampleSsd4x4Blocks8x8_c, 8, 4, "sse2"},
    {"SampleSsd4x4Blocks16x16_avx2", SampleSsd4x4Blocks16x16_avx2, SampleSsd4x4Blocks16x16_c, 16, 16, "avx2"},
};

// Against the portable orders; 16-byte aligned rows at strides of 16 to 64
// (the 8x8 group also any alignment), the last rows at the page, and the
// outputs followed by the page (8x8: an aligned 16-byte store).
TEST(SadUnselectedTest, SsdGroupsEqualThePortableForms) {
  std::mt19937 rng(2132);
  for (const auto& k : kUnselectedSsdGroups) {
    if (!UnselectedRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 300; ++trial) {
      const int sa = 16 * (1 + trial % 4), sb = 16 * (1 + (trial / 4) % 4);
      const size_t bytesA = static_cast<size_t>((k.size - 1) * sa + 16);
      const size_t bytesB = static_cast<size_t>((k.size - 1) * sb + 16);
      h264test::PageEnd memA(bytesA), memB(bytesB), memOut(64);
      uint8_t* a = memA.End(bytesA);
      uint8_t* b = memB.End(bytesB);
      const int mode = trial % 5;
      // The 8x8 group also from unaligned rows.
      const int shift = k.size == 8 ? trial % 8 : 0;
      for (size_t i = 0; i < bytesA; ++i) a[i] = static_cast<uint8_t>(mode == 0 ? 255 : rng());
      for (size_t i = 0; i < bytesB; ++i) b[i] = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? a[i % bytesA] : rng());
      if (mode == 2) {  // left 4 columns 255 against 0, the rest equal
        for (int y = 0; y < k.size; ++y)
          for (int x = 0; x < k.size; ++x) {
            a[shift + y * sa + x] = x < 4 ? 255 : 77;
            b[shift + y * sb + x] = x < 4 ? 0 : 77;
          }
      }
      int32_t* out = reinterpret_cast<int32_t*>(memOut.End(4 * static_cast<size_t>(k.outputs)));
      int32_t want[16];
      k.ref(a + shift, sa, b + shift, sb, want);
      k.fn(a + shift, sa, b + shift, sb, out);
      ASSERT_EQ(std::vector<int32_t>(out, out + k.outputs), std::vector<int32_t>(want, want + k.outputs)) << trial;
      if (mode == 0) {
        for (int i = 0; i < k.outputs; ++i) ASSERT_EQ(out[i], 16 * 255 * 255);
      }
      if (mode == 2) {
        // Only blocks of the first column (8x8 raster k; 16x16 block k of quadrant q).
        for (int i = 0; i < k.outputs; ++i) {
          const bool left = k.outputs == 4 ? i % 2 == 0 : (i / 4) % 2 == 0 && i % 2 == 0;
          ASSERT_EQ(out[i], left ? 16 * 255 * 255 : 0) << i;
        }
      }
    }
  }
}

// The dispatch dump of a feature word (hexadecimal).
TEST(SadUnselectedTest, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    ASSERT_GT(dump.size(), 100u) << std::hex << word;
    for (const auto& k : kUnselectedSads) EXPECT_EQ(dump.find(std::string(k.name) + "\n"), std::string::npos) << k.name;
    for (const auto& k : kUnselectedSsdGroups)
      EXPECT_EQ(dump.find(std::string(k.name) + "\n"), std::string::npos) << k.name;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
