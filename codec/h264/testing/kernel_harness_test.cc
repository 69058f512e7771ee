/*
 * Tests the harness and, through it, some dispatched kernels. The two parameterised suites divide
 * the levels by the AVX2 bit: block copies run on those without it and the plane average on those
 * with it, both compared with the portable functions. The plain tests cover level names, the
 * detection mask, GuardedPlane, the generators and the dispatch dump. One of them starts this same
 * executable again with a mask in its environment and reads the skip messages from its output.
 */
#include "codec/h264/testing/kernel_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/common/mc.h"

namespace h264test {
namespace {

using ::testing::HasSubstr;

// Calling this with false and with true splits the levels into two sets that do not overlap and
// together hold them all.
std::vector<KernelLevel> LevelsWhere(bool avx2) {
  std::vector<KernelLevel> out;
  for (const auto& level : AllLevels())
    if (((level.flags & CPU_FLAG_AVX2) != 0) == avx2) out.push_back(level);
  return out;
}

// Up to the SSSE3 level the harness runs the dispatched block copies: the
// slot's kernel writes exactly the rows of the portable one over every
// generator and stride.
class DispatchedCopyTest : public KernelLevelTest {};

TEST_P(DispatchedCopyTest, MatchesPortableAndWritesOnlyItsBlock) {
  SVaroFuncPtrList list{};
  // Fills the table as it would be for this level's feature word, so the slots read below hold the
  // kernels chosen for it.
  VaroInitEncodingFuncs(&list, Flags());
  struct Slot {
    PCopyFunc fn, portable;
    int w, h;
  };
  for (const Slot& slot : {Slot{list.pfCopy16x16NotAligned, VaroCopy16x16_c, 16, 16},
                           Slot{list.pfCopy8x8, VaroCopy8x8_c, 8, 8}, Slot{list.pfCopy8x16, VaroCopy8x16_c, 8, 16}}) {
    // Only the source stride varies; the destination keeps one stride that satisfies the alignment
    // of the widest slot.
    for (int stride : TestStrides(slot.w)) {
      GuardedPlane src(slot.w, slot.h, stride);
      for (const NamedFill& fill : AdversarialFills(11)) {
        fill.fill(src.Data(), src.stride(), slot.w, slot.h);
        // Destination rows 16-byte aligned, as the 16-wide slot demands.
        GuardedPlane want(slot.w, slot.h, -48), got(slot.w, slot.h, -48);
        want.Poison(0);
        slot.portable(want.Data(), want.stride(), src.Data(), src.stride());
        // WritesExactly has to come before the comparison, since it is what runs the kernel and
        // leaves the result in got.
        ASSERT_TRUE(got.WritesExactly(0, 0, slot.w, slot.h,
                                      [&] { slot.fn(got.Data(), got.stride(), src.Data(), src.stride()); }))
            << fill.name << " stride " << stride << " width " << slot.w;
        // Compares the block width only: the padding holds different poison in the two planes.
        for (int y = 0; y < slot.h; ++y)
          ASSERT_EQ(std::memcmp(got.Row(y), want.Row(y), slot.w), 0) << fill.name << " stride " << stride << " row " << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DispatchedCopyTest, ::testing::ValuesIn(LevelsWhere(false)), LevelName);

// At the AVX2 levels the harness runs the dispatched prediction from planes
// at width 20, whose average runs 32 columns: the portable samples over the
// block, exactly 32 columns of an even number of rows written.
class DispatchedPlaneAverageTest : public KernelLevelTest {};

TEST_P(DispatchedPlaneAverageTest, MatchesPortableAndWritesOnlyItsRows) {
  SVaroFuncPtrList list{};
  InitMcFunc(&list.sMcFuncList, Flags());
  constexpr int kStride = 128;
  // Odd heights are included because the kernel then writes one row more than asked; 17 becomes
  // 18, which is the height of the destination planes.
  for (int height : {4, 5, 9, 16, 17}) {
    GuardedPlane full(64, 40, kStride), hor(64, 40, kStride);
    for (const NamedFill& fill : AdversarialFills(11)) {
      fill.fill(full.Data(), full.stride(), 64, 40);
      RandomFill(static_cast<uint32_t>(height))(hor.Data(), hor.stride(), 64, 40);
      // The block starts at (8, 8), so there are valid samples on all sides of it. The last three
      // entries share one plane.
      uint8_t* planes[4] = {full.Row(8) + 8, hor.Row(8) + 8, hor.Row(8) + 8, hor.Row(8) + 8};
      GuardedPlane want(32, 18, 64), got(32, 18, 64);
      want.Poison(0);
      int64_t wantStride = 64;
      LumaRefFromPlanes_c(want.Data(), &wantStride, planes, kStride, 1, 0, 20, height);
      // Height 5 gives 6 rows, while 16 stays 16.
      const int rows = height + (height & 1);
      ASSERT_TRUE(got.WritesExactly(0, 0, 32, rows, [&] {
        // Declared inside the lambda so that both runs made by WritesExactly start from 64,
        // whatever the call does through the pointer.
        int64_t stride = 64;
        list.sMcFuncList.pfLumaRefFromPlanes(got.Data(), &stride, planes, kStride, 1, 0, 20, height);
      })) << fill.name << " height " << height;
      // Columns 20 to 31 and the extra row of an odd height may hold anything, so they are left
      // out of the comparison.
      for (int y = 0; y < height; ++y)
        ASSERT_EQ(std::memcmp(got.Row(y), want.Row(y), 20), 0) << fill.name << " height " << height << " row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DispatchedPlaneAverageTest, ::testing::ValuesIn(LevelsWhere(true)), LevelName);

TEST(KernelLevels, NamesAndRunnability) {
  std::set<std::string> names;
  // insert reports false for a name already in the set, which would make LevelFlags unable to find
  // the second level.
  for (const auto& level : AllLevels()) EXPECT_TRUE(names.insert(level.name).second) << level.name;
  // Adding or removing a level means changing this number too.
  EXPECT_EQ(names.size(), 14u);
  // Runnability follows the masked host word: every level on an unmasked
  // x86-64 processor up to SSE2, only the portable one under mask 0.
  const VaroCpuFlags saved = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(0xFFFFFFFFu);
  EXPECT_TRUE(HostCanRun(LevelFlags("portable")));
  // SSE2 is part of the x86-64 baseline, and the cache-line bit does not count as a requirement.
  EXPECT_TRUE(HostCanRun(LevelFlags("sse2_cl64")));
  EXPECT_EQ(HostCanRun(LevelFlags("avx2")), (HostFlags() & CPU_FLAG_AVX2) != 0);
  EXPECT_EQ(HostCanRun(CPU_FLAG_3DNOW), (HostFlags() & CPU_FLAG_3DNOW) != 0);
  VaroSetCpuFlagsMaskForTesting(0);
  // With the host word masked to 0, the SSSE3 allowance in HostCanRun does not apply either, so
  // just the word 0 passes.
  for (const auto& level : AllLevels()) EXPECT_EQ(HostCanRun(level.flags), level.flags == 0) << level.name;
  // The checks above are EXPECTs, which continue after a failure, so the mask is restored even
  // then.
  VaroSetCpuFlagsMaskForTesting(saved);
  const VaroCpuFlags rule = LevelFlags("ssse3_model_rule");
  EXPECT_EQ(rule & (CPU_FLAG_SSE2 | CPU_FLAG_SSE3), 0u);
  EXPECT_NE(rule & CPU_FLAG_SSSE3, 0u);
}

TEST(GuardedPlane, CatchesWritesOutsideAndMissedBytes) {
  // Padded, reversed and odd strides; 17 leaves a single padding byte after each 16-byte row.
  for (int stride : {20, -20, 17}) {
    GuardedPlane p(16, 4, stride);
    EXPECT_TRUE(p.WritesExactly(2, 1, 4, 2, [&] {
      for (int y = 1; y < 3; ++y) std::memset(p.Row(y) + 2, 7, 4);
    }));
    // The fifth byte lands in column 6, inside the plane but outside the rectangle, so staying
    // within the plane is not enough.
    EXPECT_FALSE(p.WritesExactly(2, 1, 4, 2, [&] {
      for (int y = 1; y < 3; ++y) std::memset(p.Row(y) + 2, 7, 5);  // one too many
    }));
    EXPECT_FALSE(p.WritesExactly(2, 1, 4, 2, [&] { std::memset(p.Row(1) + 2, 7, 4); }));  // row 2 missed
    // The 0xA5 bytes cannot be seen in the first pass, but the guard byte must make the check fail
    // regardless. Row(-1) lies within the 64 guard bytes for these strides.
    EXPECT_FALSE(p.WritesExactly(0, 0, 16, 4, [&] {
      for (int y = 0; y < 4; ++y) std::memset(p.Row(y), 0xA5, 16);  // writes one poison value
      p.Row(-1)[0] = 1;                                              // and touches the guard
    }));
  }
}

TEST(Generators, StripesAndStrides) {
  uint8_t buf[6 * 2];
  StripeFill(3, true)(buf, 6, 6, 2);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{0, 0, 255, 0, 0, 255}));
  StripeFill(2, false)(buf, 6, 6, 2);
  EXPECT_EQ(buf[0], 0);
  // With stride 6, index 6 is the first sample of row 1, where the horizontal stripe changes.
  EXPECT_EQ(buf[6], 255);
  const auto strides = TestStrides(16);
  bool odd = false, negative = false;
  for (int s : strides) {
    odd |= (s & 1) != 0;
    negative |= s < 0;
  }
  EXPECT_TRUE(odd);
  EXPECT_TRUE(negative);
  EXPECT_GE(AdversarialFills(1).size(), 12u);
}

TEST(DispatchDump, RecordsFinalKernelPerSlot) {
  EXPECT_THAT(DispatchDump(0), ::testing::StartsWith("# flags 0x00000000\n"));
  // The leading newline ties the slot name to the start of a line and the trailing one ends the
  // kernel name, so a longer name cannot match by accident.
  EXPECT_THAT(DispatchDump(0), HasSubstr("\npfExpandLuma ExpandPictureLuma_c\npfExpandChroma[0] ExpandPictureChroma_c\n"));
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  EXPECT_THAT(DispatchDump(LevelFlags("mmxext")), HasSubstr("\npfCopy8x8 VaroCopy8x8_mmx\n"));
  EXPECT_THAT(DispatchDump(LevelFlags("sse2")), HasSubstr("\npfExpandLuma ExpandPictureLuma_sse2\n"));
  // A slot may keep a kernel from an older instruction set when the level is higher.
  EXPECT_THAT(DispatchDump(LevelFlags("ssse3")), HasSubstr("\npfCopy16x16Aligned VaroCopy16x16Aligned_sse2\n"));
  EXPECT_THAT(DispatchDump(LevelFlags("avx2")), HasSubstr("\nsMcFuncList.pfLumaRefFromPlanes LumaRefFromPlanes_avx2\n"));
#endif
  // Nothing is recorded without a recorder.
  SVaroFuncPtrList list{};
  // The table is filled before the recorder exists, so the recorder must start out empty.
  VaroInitEncodingFuncs(&list, 0);
  CVaroDispatchRecorder recorder;
  EXPECT_TRUE(recorder.Slots().empty());
}

// Returns the combined output of the child, or an empty string if it cannot be started, which then
// fails the substring checks of the caller.
std::string RunSelf(const std::string& env, const std::string& filter) {
  char self[4096];
  // readlink does not add a terminator, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  // The assignment in front of the command sets the variable for the child alone. The quotes keep
  // the shell from expanding the asterisks in the filter.
  const std::string cmd = env + " " + self + " --gtest_filter='" + filter + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof(buf), p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(KernelLevels, MaskedMachineSkipsLevelsByName) {
  const std::string out =
      RunSelf("LUMEN_H264_CPU_MASK=0000020f", "Levels/DispatchedPlaneAverageTest.*/avx2:Levels/DispatchedCopyTest.*/ssse3");
  EXPECT_THAT(out, HasSubstr("level avx2 not supported by this processor"));
  EXPECT_THAT(out, HasSubstr("[  SKIPPED ] Levels/DispatchedPlaneAverageTest.MatchesPortableAndWritesOnlyItsRows/avx2"));
  // Asks for the processor's features in this process, apart from the child's mask: without SSSE3
  // the child skips that level too, and there would be no OK line to find.
  if (VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & CPU_FLAG_SSSE3) {
    EXPECT_THAT(out, HasSubstr("[       OK ] Levels/DispatchedCopyTest.MatchesPortableAndWritesOnlyItsBlock/ssse3"));
  }
}

TEST(DispatchDump, ToolPrintsTheTable) {
  FILE* p = popen(H264_DISPATCH_DUMP " 0", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  // pclose waits for the tool and returns its status, so this also catches a tool that prints the
  // right table and then fails.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, DispatchDump(0));
}

}  // namespace
}  // namespace h264test
