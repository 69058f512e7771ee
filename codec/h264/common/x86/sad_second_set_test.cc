// Single-block SADs that no dispatch selects and the vertical-neighbour SAD,
// against scalar sums, with the second block ending at a no-access page.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/sad_second_set_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

int32_t SecondSetScalarSad(const uint8_t* a, int sa, const uint8_t* b, int sb, int w, int h) {
  int32_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) sum += std::abs(a[y * sa + x] - b[y * sb + x]);
  return sum;
}

bool SecondSetRuns(const std::string& level) {
  if (level == "avx512") return h264test::HostHasAvx512();
  return h264test::HostCanRun(h264test::LevelFlags(level));
}

struct SecondSetKernel {
  const char* name;
  int32_t (*fn)(const uint8_t*, int32_t, const uint8_t*, int32_t);
  int w, h;
  const char* level;
  bool alignedRef;
};
const SecondSetKernel kSecondSet[] = {
    {"PixelSad16x16_sse3", PixelSad16x16_sse3, 16, 16, "sse3_cl64", false},
    {"PixelSad16x8_sse3", PixelSad16x8_sse3, 16, 8, "sse3_cl64", false},
    {"PixelSad16x16_aligned_sse2", PixelSad16x16_aligned_sse2, 16, 16, "sse2", true},
    {"PixelSad16x8_aligned_sse2", PixelSad16x8_aligned_sse2, 16, 8, "sse2", true},
    {"PixelSad8x16_sse2", PixelSad8x16_sse2, 8, 16, "sse2", false},
    {"PixelSad4x4_avx512", PixelSad4x4_avx512, 4, 4, "avx512", false},
    {"PixelSad4x8_avx512", PixelSad4x8_avx512, 4, 8, "avx512", false},
    {"PixelSad4x16_avx512", PixelSad4x16_avx512, 4, 16, "avx512", false},
    {"PixelSad8x4_avx512", PixelSad8x4_avx512, 8, 4, "avx512", false},
    {"PixelSad8x8_avx512", PixelSad8x8_avx512, 8, 8, "avx512", false},
    {"PixelSad8x16_avx512", PixelSad8x16_avx512, 8, 16, "avx512", false},
    {"PixelSad16x8_avx512", PixelSad16x8_avx512, 16, 8, "avx512", false},
    {"PixelSad16x16_avx512", PixelSad16x16_avx512, 16, 16, "avx512", false},
};

// Random, extreme (0 against 255: 65280 for 16x16) and equal blocks; the
// second block's last row ends at the page, so a read past the block faults.
TEST(SadSecondSetTest, EachKernelEqualsTheScalarSum) {
  std::mt19937 rng(21);
  for (const auto& k : kSecondSet) {
    if (!SecondSetRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 300; ++trial) {
      const int sa = 16 * (1 + trial % 3);  // 16, 32, 48: aligned, as the SSE forms demand
      const int sb = k.alignedRef ? 16 * (1 + trial % 2) : k.w + static_cast<int>(rng() % 40);
      alignas(64) static uint8_t a[48 * 16 + 64];
      const int mode = trial % 5;
      for (auto& v : a) v = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? 7 : rng());
      const size_t bytes = static_cast<size_t>((k.h - 1) * sb + k.w);
      h264test::PageEnd buf(bytes + 64);
      uint8_t* b = buf.End(bytes);
      for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(mode == 0 ? 255 : mode == 1 ? 7 : rng());
      // An unaligned first block for the AVX-512 kernels at stride 16.
      const uint8_t* first = (std::string(k.level) == "avx512" && trial % 2) ? a + 1 : a;
      ASSERT_EQ(k.fn(first, sa, b, sb), SecondSetScalarSad(first, sa, b, sb, k.w, k.h)) << trial;
      if (mode == 0) {
        ASSERT_EQ(SecondSetScalarSad(first, sa, b, sb, k.w, k.h), k.w * k.h * 255);
      }
    }
  }
}

// With a first stride of 16 the AVX-512 16-wide pair reads the first block
// as whole vectors from any address; with 32 it gives the SSE2 kernel's value.
TEST(SadSecondSetTest, Avx512WideStrideSixteenFromAnyAddress) {
  if (!h264test::HostHasAvx512()) GTEST_SKIP() << "no AVX-512";
  std::mt19937 rng(22);
  alignas(64) static uint8_t a[32 * 16 + 64], b[40 * 16 + 64];
  for (int trial = 0; trial < 64; ++trial) {
    for (auto& v : a) v = static_cast<uint8_t>(rng());
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    const int off = trial % 16;
    EXPECT_EQ(PixelSad16x16_avx512(a + off, 16, b + 3, 40), SecondSetScalarSad(a + off, 16, b + 3, 40, 16, 16));
    EXPECT_EQ(PixelSad16x8_avx512(a + off, 16, b + 5, 40), SecondSetScalarSad(a + off, 16, b + 5, 40, 16, 8));
    EXPECT_EQ(PixelSad16x16_avx512(a, 32, b + off, 40), PixelSad16x16_sse2(a, 32, b + off, 40));
  }
}

int32_t SecondSetScalarVertical(const uint8_t* p, int s, int h) {
  int32_t sum = 0;
  for (int y = 0; y + 1 < h; ++y) sum += SecondSetScalarSad(p + y * s, s, p + (y + 1) * s, s, 16, 1);
  return sum;
}

TEST(SadSecondSetTest, VerticalSadOfEvenHeights) {
  if (!SecondSetRuns("sse2")) GTEST_SKIP() << "no SSE2";
  std::mt19937 rng(23);
  for (int h = 2; h <= 32; h += 2) {
    for (int s : {16, 32, 64}) {
      const size_t bytes = static_cast<size_t>((h - 1) * s + 16);
      h264test::PageEnd buf(bytes);
      uint8_t* p = buf.End((bytes + 15) / 16 * 16);
      for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(rng());
      ASSERT_EQ(PixelVerticalSad16_sse2(p, s, h), SecondSetScalarVertical(p, s, h)) << h << " " << s;
      // Equal rows give 0; alternating 0/255 rows give (h - 1) * 16 * 255.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 16; ++x) p[y * s + x] = 9;
      ASSERT_EQ(PixelVerticalSad16_sse2(p, s, h), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 16; ++x) p[y * s + x] = y % 2 ? 255 : 0;
      ASSERT_EQ(PixelVerticalSad16_sse2(p, s, h), (h - 1) * 16 * 255) << h;
    }
  }
}

TEST(SadSecondSetTest, NoSlotHoldsThem) {
  std::vector<VaroCpuFlags> words;
  for (const auto& level : h264test::AllLevels()) words.push_back(level.flags);
  words.push_back(0xFFFFFFFFu);
  for (VaroCpuFlags word : words) {
    char cmd[512];
    std::snprintf(cmd, sizeof(cmd), "%s %x", H264_DISPATCH_DUMP, word);
    FILE* p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    std::string dump;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) dump += buf;
    ASSERT_EQ(pclose(p), 0);
    ASSERT_GT(dump.size(), 100u);
    for (const auto& k : kSecondSet) EXPECT_EQ(dump.find(std::string(k.name) + "\n"), std::string::npos) << k.name;
    EXPECT_EQ(dump.find("PixelVerticalSad16_sse2"), std::string::npos);
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
