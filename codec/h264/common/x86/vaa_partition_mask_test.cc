// Vector forms of the inter partition mask against the mask's definition,
// the portable form and the listed cases.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/vaa_partition_mask_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/mv_pred.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

// Scalar definition of the mask. SADs {0, 0, 0, 320} give t >> 8 = 1 and differences -1, -1, -1,
// 4, whose squares sum to 19, so the result is 15. With 384 the last difference is 5, the sum is
// 28, and just s[3] exceeds the mean of 96, giving 1.
uint8_t PartitionMaskReference(const int32_t* s) {
  const int32_t t = s[0] + s[1] + s[2] + s[3];
  const int32_t a = t >> 2;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // t >> 8 equals (t >> 2) >> 6, the shifted mean the vector form uses. Unsigned arithmetic
    // makes the square wrap modulo 2^32, as the vector lanes do.
    const uint32_t d = static_cast<uint32_t>((s[i] >> 6) - (t >> 8));
    v += d * d;
  }
  if (v < 20u) return 15;
  // The comparison is strict: a SAD equal to the truncated mean leaves its bit clear.
  return static_cast<uint8_t>((s[0] > a) << 3 | (s[1] > a) << 2 | (s[2] > a) << 1 | (s[3] > a));
}

struct PartitionMaskForm {
  const char* name;
  uint8_t (*fn)(int32_t*);
  const char* level;
};
const PartitionMaskForm kPartitionMaskForms[] = {{"MdInterAnalysisVaaInfo_sse2", MdInterAnalysisVaaInfo_sse2, "sse2"},
                                                 {"MdInterAnalysisVaaInfo_sse41", MdInterAnalysisVaaInfo_sse41, "sse41"}};

TEST(PartitionMaskFormsTest, ListedCasesAndRandomSads) {
  struct Case {
    int32_t s[4];
    uint8_t want;
  };
  const Case kCases[] = {{{100, 100, 100, 100}, 15}, {{0, 0, 0, 320}, 15},     {{0, 0, 0, 384}, 1},
                         {{0, 0, 0, 2000}, 1},       {{16320, 16320, 0, 0}, 12}, {{16320, 0, 16320, 0}, 10},
                         {{0, 0, 0, 0}, 15},         {{16320, 16320, 16320, 16320}, 15}};
  std::mt19937 rng(61);
  for (const auto& f : kPartitionMaskForms) {
    if (!h264test::HostCanRun(h264test::LevelFlags(f.level))) continue;
    SCOPED_TRACE(f.name);
    for (const Case& c : kCases) {
      // The kernels use an aligned load and take a non-const pointer, hence the aligned copy.
      alignas(16) int32_t s[4] = {c.s[0], c.s[1], c.s[2], c.s[3]};
      EXPECT_EQ(f.fn(s), c.want) << s[0] << " " << s[1] << " " << s[2] << " " << s[3];
      EXPECT_EQ(PartitionMaskReference(s), c.want);
    }
    for (int n = 0; n < 200000; ++n) {
      alignas(16) int32_t s[4];
      // 16320 is 64 * 255, the largest 8x8 SAD of 8-bit samples. A top of 600 keeps the shifted
      // SADs within 0 to 9, where sums fall on either side of 20.
      const int32_t top = n % 3 == 0 ? 16320 : n % 3 == 1 ? 600 : (1 << 20);
      for (auto& v : s) v = static_cast<int32_t>(rng() % (top + 1));
      if (n % 7 == 0) s[1] = s[0];
      const uint8_t want = PartitionMaskReference(s);
      ASSERT_EQ(f.fn(s), want) << n;
      ASSERT_EQ(VaroEnc::MdInterAnalysisVaaInfo_c(s), want) << n;
    }
  }
}

// The searched prefix matches both vector names, so either one appearing in a dump fails the test.
TEST(PartitionMaskFormsTest, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    EXPECT_EQ(dump.find("MdInterAnalysisVaaInfo_sse"), std::string::npos) << std::hex << word;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
