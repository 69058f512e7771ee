// The 512-bit query: each of the leaf-7 bits and the XCR0 state bits is
// needed, and BMI2 is reported only on top of the others.
#include "codec/h264/testing/avx512_query.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A scripted processor: it reports a chosen highest leaf, leaf 1 ECX, leaf 7 EBX and XCR0, and
// zero for every other register, so a case can remove one condition at a time.
class LeafCpu : public IVaroCpuidSource {
 public:
  LeafCpu(uint32_t maxLeaf, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0)
      : max_(maxLeaf), ecx1_(ecx1), ebx7_(ebx7), xcr0_(xcr0) {}
  void Cpuid(uint32_t leaf, uint32_t, uint32_t regs[4]) const override {
    regs[0] = leaf == 0 ? max_ : 0;
    regs[1] = leaf == 7 ? ebx7_ : 0;
    regs[2] = leaf == 1 ? ecx1_ : 0;
    regs[3] = 0;
  }
  uint64_t Xgetbv0() const override { return xcr0_; }

 private:
  uint32_t max_, ecx1_, ebx7_;
  uint64_t xcr0_;
};

// QueryAvx512 keeps its bit constants local, so the test states them again.
constexpr uint32_t kOsxsave = 1u << 27;
constexpr uint32_t kF = 1u << 16, kDq = 1u << 17, kBw = 1u << 30, kVl = 1u << 31, kBmi2 = 1u << 8;
constexpr uint32_t kAll = kF | kDq | kBw | kVl;

TEST(Avx512QueryTest, NeedsEveryFeatureBitAndSavedState) {
  struct Case {
    const char* name;
    uint32_t maxLeaf, ecx1, ebx7;
    uint64_t xcr0;
    bool avx512, bmi2;
  };
  // The state value 0xE7 has all the needed bits, and each state case clears one: 0xC7 bit 5, 0xA7
  // bit 6, 0x67 bit 7 and 0xE3 bit 2. In the last case the fake would still return the leaf 7
  // bits, so only the check of the highest leaf can make the answer false.
  const Case cases[] = {
      {"all", 0xD, kOsxsave, kAll | kBmi2, 0xE7, true, true},
      {"no bmi2", 0xD, kOsxsave, kAll, 0xE7, true, false},
      {"bmi2 alone", 0xD, kOsxsave, kBmi2, 0xE7, false, false},
      {"no F", 0xD, kOsxsave, kAll & ~kF, 0xE7, false, false},
      {"no DQ", 0xD, kOsxsave, kAll & ~kDq, 0xE7, false, false},
      {"no BW", 0xD, kOsxsave, kAll & ~kBw, 0xE7, false, false},
      {"no VL", 0xD, kOsxsave, kAll & ~kVl, 0xE7, false, false},
      {"no opmask state", 0xD, kOsxsave, kAll, 0xC7, false, false},
      {"no upper zmm state", 0xD, kOsxsave, kAll, 0xA7, false, false},
      {"no high zmm state", 0xD, kOsxsave, kAll, 0x67, false, false},
      {"no ymm state", 0xD, kOsxsave, kAll, 0xE3, false, false},
      {"no osxsave", 0xD, 0, kAll, 0xE7, false, false},
      {"leaf 7 absent", 6, kOsxsave, kAll, 0xE7, false, false},
  };
  for (const Case& c : cases) {
    const h264test::Avx512Support s = h264test::QueryAvx512(LeafCpu(c.maxLeaf, c.ecx1, c.ebx7, c.xcr0));
    EXPECT_EQ(s.fbwdqvl, c.avx512) << c.name;
    EXPECT_EQ(s.bmi2, c.bmi2) << c.name;
  }
}

// The host answer implies AVX2 in the encoder's own detection.
TEST(Avx512QueryTest, HostAnswerImpliesAvx2) {
  // On a host without these extensions neither condition holds and the test passes without
  // checking anything.
  if (h264test::HostHasAvx512()) {
    EXPECT_TRUE(VaroCPUFeatureDetect(nullptr) & CPU_FLAG_AVX2);
  }
  if (h264test::HostHasAvx512Bmi2()) {
    EXPECT_TRUE(h264test::HostHasAvx512());
  }
}

}  // namespace
