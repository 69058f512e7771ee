// The vector texture hints against the portable form: random blocks at
// odd and negative strides, the extreme block patterns, and the choice of
// forms by feature word.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/vaa_intra_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/md_helpers.h"
#include "codec/h264/mv_pred.h"
#include "codec/h264/testing/kernel_harness.h"

namespace VaroEnc {
namespace {

// One vector form under test; flags lists the features the processor must have to run it.
struct HintForm {
  const char* name;
  VaroCpuFlags flags;
  PGetVarianceFromIntraVaaFunc fn;
};

class IntraHintKernels : public ::testing::TestWithParam<HintForm> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so an unsupported instruction is
    // never executed.
    if (!h264test::HostCanRun(GetParam().flags)) GTEST_SKIP() << "processor cannot run " << GetParam().name;
  }
};

// A 16x16 block at the given stride; Mb() is its top-left sample.
struct Block {
  explicit Block(int stride) : stride(stride), data(16 * std::abs(stride)) {}
  // With a negative stride the top row is the last one in memory and later rows go backwards. For
  // -33 the buffer has 528 bytes, Mb() is at offset 495 and row 15 starts at offset 0.
  uint8_t* Mb() { return stride > 0 ? data.data() : data.data() + data.size() - std::abs(stride); }
  uint8_t& At(int x, int y) { return Mb()[y * stride + x]; }
  // Every sample of 4x4 block b (raster order) set to v.
  void FillBlock(int b, uint8_t v) {
    // Block 5, for example, covers columns 4 to 7 of rows 4 to 7.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) At(4 * (b % 4) + x, 4 * (b / 4) + y) = v;
  }
  int stride;
  std::vector<uint8_t> data;
};

TEST_P(IntraHintKernels, RandomBlocksMatchThePortableForm) {
  std::mt19937 rng(7);
  for (int stride : {16, 17, 24, 45, -16, -33}) {
    Block b(stride);
    for (int rep = 0; rep < 300; ++rep) {
      // The value range varies from 1 (an all-zero block) to the full 256, so flat and
      // low-contrast blocks are covered along with noisy ones.
      const int range = 1 + static_cast<int>(rng() % 256);
      // Padding between rows is randomised as well, so a form that used samples beyond column 15
      // could differ from the portable result.
      for (uint8_t& v : b.data) v = static_cast<uint8_t>(rng() % range);
      ASSERT_EQ(GetParam().fn(b.Mb(), stride), AnalysisVaaInfoIntra_c(b.Mb(), stride)) << "stride " << stride;
    }
  }
}

TEST_P(IntraHintKernels, ExtremeBlocks) {
  struct Case {
    std::string name;
    std::vector<uint8_t> blocks;  // 16 block values, or one sample of 1 in block 0 when empty
    int32_t want;
  };
  // Expected values follow Q - (S * S >> 4) over the sixteen means. Flat 200 gives 640000 - 640000
  // = 0. A single 255 gives 65025 - (65025 >> 4) = 65025 - 4064. Eight of them give Q = 520200 and
  // S = 2040, so 520200 - 260100 = 260100, which is 4 * 255 * 255.
  std::vector<uint8_t> one(16, 0), eight(16, 0), flat(16, 200);
  one[5] = 255;
  // Even raster indices are block columns 0 and 2, so the pattern is vertical stripes.
  for (int b = 0; b < 16; b += 2) eight[b] = 255;
  const Case kCases[] = {
      {"flat", flat, 0},
      {"one block of 255", one, 65025 - 4064},
      {"eight blocks of 255", eight, 4 * 255 * 255},
  };
  for (const Case& c : kCases) {
    Block b(32);
    for (int i = 0; i < 16; ++i) b.FillBlock(i, c.blocks[i]);
    EXPECT_EQ(GetParam().fn(b.Mb(), 32), c.want) << c.name;
    EXPECT_EQ(AnalysisVaaInfoIntra_c(b.Mb(), 32), c.want) << c.name;
  }
  // A block summing to 31 has mean 1: one mean of 1 gives 1 - 0.
  Block b(32);
  std::fill(b.data.begin(), b.data.end(), 0);
  // Fifteen samples of 2 and one of 1 sum to 31, and 31 >> 4 = 1. Rounding to nearest would make
  // the mean 2 and the result 4, so this case pins the rounding down.
  b.FillBlock(0, 2);
  b.At(0, 0) = 1;
  EXPECT_EQ(GetParam().fn(b.Mb(), 32), 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, IntraHintKernels,
                         ::testing::Values(HintForm{"sse2", CPU_FLAG_SSE2, AnalysisVaaInfoIntra_sse2},
                                           HintForm{"ssse3", CPU_FLAG_SSE2 | CPU_FLAG_SSSE3,
                                                    AnalysisVaaInfoIntra_ssse3}),
                         [](const ::testing::TestParamInfo<HintForm>& info) { return std::string(info.param.name); });

TEST(IntraHintSelection, SsseThreeWinsAndTheMaskStaysPortable) {
  struct Case {
    VaroCpuFlags flags;
    PGetVarianceFromIntraVaaFunc want;
  };
  // The table also fixes that SSSE3 without the SSE2 bit still selects the SSSE3 form, and that
  // SSE4.1 and AVX2 bits do not change the choice.
  const Case kCases[] = {{0, AnalysisVaaInfoIntra_c},
                         {CPU_FLAG_MMXEXT | CPU_FLAG_SSE, AnalysisVaaInfoIntra_c},
                         {CPU_FLAG_SSE2, AnalysisVaaInfoIntra_sse2},
                         {CPU_FLAG_SSE2 | CPU_FLAG_SSSE3, AnalysisVaaInfoIntra_ssse3},
                         {CPU_FLAG_SSSE3, AnalysisVaaInfoIntra_ssse3},
                         {CPU_FLAG_SSE2 | CPU_FLAG_SSSE3 | CPU_FLAG_SSE41 | CPU_FLAG_AVX2, AnalysisVaaInfoIntra_ssse3}};
  for (const Case& c : kCases) {
    // A fresh, value-initialised table for each word keeps one row's choice from carrying over to
    // the next.
    SVaroFuncPtrList f{};
    InitIntraAnalysisVaaInfo(&f, c.flags);
    EXPECT_EQ(f.pfGetVarianceFromIntraVaa, c.want) << std::hex << c.flags;
    EXPECT_EQ(f.pfMdInterAnalysisVaaInfo, MdInterAnalysisVaaInfo_c) << std::hex << c.flags;
  }
}

}  // namespace
}  // namespace VaroEnc
#endif
