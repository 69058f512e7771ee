/*
 * Checks processor feature detection from two sides: against a scripted processor whose CPUID
 * leaves and XCR0 the test chooses, and against the machine running the test. Most scripted cases
 * start from one fully featured model and change a leaf or two, so a wrong word points at one
 * rule. The host cases compare the word with CPUID read by inline assembly, with /proc/cpuinfo and
 * with the output of a probe program. The mask, processor count and CPUID source outlive a single
 * test, so a test that sets one must put it back.
 */
#include "codec/h264/common/cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/common/func_list.h"

namespace {

// Bit positions in CPUID leaf 1 EDX. They differ from the CPU_FLAG values: MMX is bit 23 here but
// 0x1 in the feature word.
constexpr uint32_t kEdxMmx = 1u << 23, kEdxSse = 1u << 25, kEdxSse2 = 1u << 26, kEdxFpu = 1u << 0,
                   kEdxCmov = 1u << 15, kEdxHtt = 1u << 28;
// Bit positions in leaf 1 ECX. OSXSAVE has no flag in the feature word; it only tells whether
// XGETBV may be executed.
constexpr uint32_t kEcxSse3 = 1u << 0, kEcxSsse3 = 1u << 9, kEcxFma = 1u << 12, kEcxSse41 = 1u << 19,
                   kEcxSse42 = 1u << 20, kEcxMovbe = 1u << 22, kEcxAes = 1u << 25, kEcxOsxsave = 1u << 27,
                   kEcxAvx = 1u << 28;

// A processor described by its CPUID leaves and XCR0.
class FakeCpu : public IVaroCpuidSource {
 public:
  // CPUID returns the vendor string in the order EBX, EDX, ECX, hence the swapped indices:
  // "GenuineIntel" puts "Genu" in EBX, "ineI" in EDX and "ntel" in ECX. The string must have at
  // least 12 characters.
  FakeCpu(const char* vendor, uint32_t maxBasic) {
    uint32_t r[4] = {maxBasic, 0, 0, 0};
    std::memcpy(&r[1], vendor, 4);
    std::memcpy(&r[3], vendor + 4, 4);
    std::memcpy(&r[2], vendor + 8, 4);
    Set(0, r[0], r[1], r[2], r[3]);
    // Advertises the extended leaves, so a test that fills 0x80000001 has it within range. A test
    // for an older processor overrides this leaf.
    Set(0x80000000u, 0x80000008u, 0, 0, 0);
  }
  // Replaces all four registers of the leaf, so a test that changes one bit must pass the other
  // values again.
  FakeCpu& Set(uint32_t leaf, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    leaves_[leaf] = {a, b, c, d};
    return *this;
  }
  FakeCpu& Leaf1(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) { return Set(1, eax, ebx, ecx, edx); }
  FakeCpu& Xcr0(uint64_t v) {
    xcr0_ = v;
    return *this;
  }
  void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const override {
    // Leaves are stored without a sub-leaf, so a query for another one would get the wrong data;
    // this makes such a query fail the test.
    EXPECT_EQ(subleaf, 0u);
    queried_.insert(leaf);
    auto it = leaves_.find(leaf);
    // A leaf that was not set reads as zeros, which the detector sees as features being absent.
    for (int i = 0; i < 4; ++i) regs[i] = it == leaves_.end() ? 0 : it->second[i];
  }
  uint64_t Xgetbv0() const override {
    ++xgetbv_calls_;
    return xcr0_;
  }
  // Mutable because the source interface is const; these records let a test assert that a leaf or
  // XGETBV was not read.
  mutable std::set<uint32_t> queried_;
  mutable int xgetbv_calls_ = 0;

 private:
  std::map<uint32_t, std::array<uint32_t, 4>> leaves_;
  // Bits 0 to 2 are x87, SSE and AVX state, so AVX counts as usable unless a test lowers the
  // value.
  uint64_t xcr0_ = 0x7;
};

// Family/model in leaf-1 EAX.
uint32_t Signature(uint32_t family, uint32_t model) {
  uint32_t eax = 0;
  // The base family field has four bits, so a larger family stores 15 there and the rest in the
  // extended field: family 23 gives 15 at bit 8 and 8 at bit 20.
  if (family > 15) {
    eax |= 15u << 8;
    eax |= (family - 15) << 20;
  } else {
    eax |= family << 8;
  }
  // The model is split into a low nibble at bit 4 and the rest at bit 16. Family 6 with model 0x55
  // gives 0x50650.
  eax |= (model & 0xF) << 4;
  eax |= (model >> 4) << 16;
  return eax;
}

// Leaf 1 EBX holds the logical processor count from bit 16 and the cache line flush size in units
// of 8 bytes from bit 8, so Ebx1(16, 64) is 0x100800.
uint32_t Ebx1(uint32_t logical, uint32_t clflushBytes) { return (logical << 16) | ((clflushBytes / 8) << 8); }

constexpr uint32_t kFullEdx = kEdxMmx | kEdxSse | kEdxSse2 | kEdxFpu | kEdxCmov | kEdxHtt;
constexpr uint32_t kFullEcx =
    kEcxSse3 | kEcxSsse3 | kEcxFma | kEcxSse41 | kEcxSse42 | kEcxMovbe | kEcxAes | kEcxOsxsave | kEcxAvx;

// Leaf 1 claims 16 logical processors and leaf 4 claims 8, so a test can tell which leaf supplied
// the count.
FakeCpu ModernIntel() {
  FakeCpu cpu("GenuineIntel", 0xD);
  cpu.Leaf1(Signature(6, 0x55), Ebx1(16, 64), kFullEcx, kFullEdx);
  // The field at bit 26 holds the number minus one, so 7 means 8. The low bits hold a nonzero
  // cache type, which marks the leaf as valid.
  cpu.Set(4, (7u << 26) | 1, 0, 0, 0);
  // EBX bits 5 and 8 are AVX2 and BMI2; ECX bit 5 of the extended leaf below is LZCNT.
  cpu.Set(7, 0, (1u << 5) | (1u << 8), 0, 0);
  cpu.Set(0x80000001u, 0, 0, 1u << 5, 0);
  return cpu;
}

// Compares the whole word, so a stray bit fails as well as a missing one. MMXEXT is expected
// although the extended leaf's EDX is zero, so it has to follow from leaf 1.
TEST(CpuDetect, ModernIntelHasEveryBit) {
  FakeCpu cpu = ModernIntel();
  int32_t count = -7;
  const VaroCpuFlags f = VaroCPUFeatureDetect(cpu, &count);
  EXPECT_EQ(f, static_cast<VaroCpuFlags>(CPU_FLAG_MMX | CPU_FLAG_MMXEXT | CPU_FLAG_SSE | CPU_FLAG_SSE2 | CPU_FLAG_SSE3 |
                                         CPU_FLAG_SSSE3 | CPU_FLAG_SSE41 | CPU_FLAG_SSE42 | CPU_FLAG_AVX | CPU_FLAG_FMA |
                                         CPU_FLAG_AVX2 | CPU_FLAG_FPU | CPU_FLAG_CMOV | CPU_FLAG_HTT | CPU_FLAG_MOVBE |
                                         CPU_FLAG_AES | CPU_FLAG_LZCNT | CPU_FLAG_BMI2 | CPU_FLAG_CACHELINE_64));
  EXPECT_EQ(count, 8);  // leaf 4 EAX[31:26] + 1 overrides leaf 1's 16
}

// On an early stop the detector returns 0 without writing the count, so callers must initialise
// it. The second processor still has a full leaf 1, so ignoring its highest basic leaf would give
// a nonzero word.
TEST(CpuDetect, EarlyStopsLeaveWordZeroAndCountUntouched) {
  struct Case {
    const char* name;
    FakeCpu cpu;
  };
  FakeCpu noMmx = ModernIntel();
  noMmx.Leaf1(Signature(6, 0x55), Ebx1(16, 64), kFullEcx, kFullEdx & ~kEdxMmx);
  FakeCpu noLeaves("GenuineIntel", 0);
  noLeaves.Leaf1(Signature(6, 0x55), Ebx1(16, 64), kFullEcx, kFullEdx);
  for (const Case& c : {Case{"no MMX", noMmx}, Case{"highest basic leaf 0", noLeaves}}) {
    int32_t count = 77;
    EXPECT_EQ(VaroCPUFeatureDetect(c.cpu, &count), 0u) << c.name;
    EXPECT_EQ(count, 77) << c.name;
  }
}

// CPUID tells what the processor can do, but YMM registers also need the operating system to save
// them. Without XCR0 bit 2, AVX, FMA and AVX2 must go together while SSE4.2 stays.
TEST(CpuDetect, AvxNeedsOsSupportOfAvxState) {
  FakeCpu cpu = ModernIntel();
  cpu.Xcr0(0x3);  // SSE state only
  const VaroCpuFlags f = VaroCPUFeatureDetect(cpu, nullptr);
  EXPECT_EQ(f & (CPU_FLAG_AVX | CPU_FLAG_FMA | CPU_FLAG_AVX2), 0u);
  EXPECT_NE(f & CPU_FLAG_SSE42, 0u);

  // XGETBV is not executed without OSXSAVE.
  FakeCpu noOsxsave = ModernIntel();
  noOsxsave.Leaf1(Signature(6, 0x55), Ebx1(16, 64), kFullEcx & ~kEcxOsxsave, kFullEdx);
  EXPECT_EQ(VaroCPUFeatureDetect(noOsxsave, nullptr) & (CPU_FLAG_AVX | CPU_FLAG_AVX2), 0u);
  // On a real processor XGETBV raises an invalid opcode fault when OSXSAVE is clear, so the number
  // of calls matters, not just the resulting word.
  EXPECT_EQ(noOsxsave.xgetbv_calls_, 0);
}

// Family 6 models 9, 13 and 14 lose SSE2 and SSE3 but keep SSSE3 and the cache line bit. Model 15
// lies just past them, and 0x1D has the same low nibble as 13, so it catches a detector that
// ignores the extended model bits.
TEST(CpuDetect, IntelModelRule) {
  struct Case {
    uint32_t model;
    bool cleared;
  };
  for (const Case c : {Case{9, true}, Case{13, true}, Case{14, true}, Case{15, false}, Case{0x1D, false}}) {
    FakeCpu cpu = ModernIntel();
    cpu.Leaf1(Signature(6, c.model), Ebx1(2, 64), kFullEcx, kFullEdx);
    const VaroCpuFlags f = VaroCPUFeatureDetect(cpu, nullptr);
    EXPECT_EQ((f & (CPU_FLAG_SSE2 | CPU_FLAG_SSE3)) == 0, c.cleared) << "model " << c.model;
    EXPECT_NE(f & CPU_FLAG_SSSE3, 0u) << "model " << c.model;
    EXPECT_NE(f & CPU_FLAG_CACHELINE_64, 0u) << "model " << c.model;
  }
  // Family 15 (extended family counted) is not touched.
  FakeCpu f15 = ModernIntel();
  // Model 13 is one of the cleared models in family 6, so the family is what keeps SSE2 here.
  f15.Leaf1(Signature(15, 13), Ebx1(2, 64), kFullEcx, kFullEdx);
  EXPECT_NE(VaroCPUFeatureDetect(f15, nullptr) & CPU_FLAG_SSE2, 0u);
}

TEST(CpuDetect, AmdGetsHttAndLeaf1CountButNoLeaf4NorCacheLine) {
  FakeCpu cpu("AuthenticAMD", 0xD);
  cpu.Leaf1(Signature(6, 13), Ebx1(12, 64), kFullEcx, kFullEdx);
  // This leaf would give a count of 8. The expected 12 from leaf 1 and the record of queried
  // leaves both show that it is not used for this vendor.
  cpu.Set(4, (7u << 26) | 1, 0, 0, 0);
  // EDX bits 22 and 31 are MMXEXT and 3DNow!; ECX bit 5 is LZCNT.
  cpu.Set(0x80000001u, 0, 0, 1u << 5, (1u << 22) | (1u << 31));
  int32_t count = 0;
  const VaroCpuFlags f = VaroCPUFeatureDetect(cpu, &count);
  EXPECT_NE(f & CPU_FLAG_HTT, 0u);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(cpu.queried_.count(4), 0u);
  EXPECT_EQ(f & 0xF0000000u, 0u);
  EXPECT_NE(f & CPU_FLAG_3DNOW, 0u);
  EXPECT_NE(f & CPU_FLAG_LZCNT, 0u);
  EXPECT_NE(f & CPU_FLAG_SSE2, 0u);  // no model rule for AMD

  // MMXEXT from the extended leaf alone.
  FakeCpu k6("AuthenticAMD", 1);
  // Leaf 1 has no SSE bit here, so MMXEXT can come only from bit 22 of the extended leaf.
  k6.Leaf1(Signature(5, 8), 0, 0, kEdxMmx | kEdxFpu);
  k6.Set(0x80000001u, 0, 0, 0, 1u << 22);
  EXPECT_EQ(VaroCPUFeatureDetect(k6, nullptr), static_cast<VaroCpuFlags>(CPU_FLAG_MMX | CPU_FLAG_MMXEXT | CPU_FLAG_FPU));
}

// Plain features are still read for an unknown vendor, but HTT, 3DNow! and the cache line bits are
// withheld even though CPUID reports them. The count is written as 0, unlike an early stop, which
// leaves it alone.
TEST(CpuDetect, UnknownVendorGetsNoVendorBits) {
  FakeCpu cpu("SomeOtherCPU", 0xD);
  cpu.Leaf1(Signature(6, 13), Ebx1(12, 64), kFullEcx, kFullEdx);
  cpu.Set(0x80000001u, 0, 0, 0, (1u << 22) | (1u << 31));
  int32_t count = -1;
  const VaroCpuFlags f = VaroCPUFeatureDetect(cpu, &count);
  EXPECT_EQ(f & (CPU_FLAG_HTT | CPU_FLAG_3DNOW | 0xF0000000u), 0u);
  EXPECT_NE(f & CPU_FLAG_SSE2, 0u);
  EXPECT_NE(f & CPU_FLAG_SSE3, 0u);
  EXPECT_EQ(count, 0);
}

// Sizes without a flag of their own, such as 48 and 256, give no cache line bit instead of the
// nearest one. One case uses a second vendor string that follows the same rule.
TEST(CpuDetect, CacheLineBitOnlyForKnownSizes) {
  struct Case {
    const char* vendor;
    uint32_t bytes;
    VaroCpuFlags bit;
  };
  for (const Case c : {Case{"GenuineIntel", 16, CPU_FLAG_CACHELINE_16}, Case{"GenuineIntel", 32, CPU_FLAG_CACHELINE_32},
                       Case{"GenuineIntel", 64, CPU_FLAG_CACHELINE_64}, Case{"GenuineIntel", 128, CPU_FLAG_CACHELINE_128},
                       Case{"CyrixInstead", 32, CPU_FLAG_CACHELINE_32}, Case{"GenuineIntel", 48, 0},
                       Case{"GenuineIntel", 256, 0}}) {
    FakeCpu cpu(c.vendor, 1);
    cpu.Leaf1(Signature(6, 0x55), Ebx1(1, c.bytes), 0, kEdxMmx);
    EXPECT_EQ(VaroCPUFeatureDetect(cpu, nullptr) & 0xF0000000u, c.bit) << c.vendor << " " << c.bytes;
  }
}

TEST(CpuDetect, NullCountComputesTheSameWord) {
  FakeCpu cpu = ModernIntel();
  int32_t count = 0;
  EXPECT_EQ(VaroCPUFeatureDetect(cpu, nullptr), VaroCPUFeatureDetect(cpu, &count));
}

TEST(CpuDetect, LzcntAndBmi2FromTheirBits) {
  struct Case {
    uint32_t ext_ecx, leaf7_ebx;
    VaroCpuFlags want;
  };
  // The last case sets the other bits of the extended ECX and nearly all others of leaf 7 EBX, so
  // reading a neighbouring bit by mistake would show up.
  for (const Case c : {Case{0, 0, 0}, Case{1u << 5, 0, CPU_FLAG_LZCNT}, Case{0, 1u << 8, CPU_FLAG_BMI2},
                       Case{1u << 5, 1u << 8, CPU_FLAG_LZCNT | CPU_FLAG_BMI2}, Case{~(1u << 5), ~(1u << 8) & ~(1u << 5), 0}}) {
    FakeCpu cpu = ModernIntel();
    cpu.Set(7, 0, c.leaf7_ebx, 0, 0);
    cpu.Set(0x80000001u, 0, 0, c.ext_ecx, 0);
    EXPECT_EQ(VaroCPUFeatureDetect(cpu, nullptr) & (CPU_FLAG_LZCNT | CPU_FLAG_BMI2), c.want);
  }
  // No extended leaf 0x80000001: no LZCNT.
  FakeCpu old = ModernIntel();
  // The LZCNT bit is still present in leaf 0x80000001, so the flag stays off only if the detector
  // checks the highest extended leaf first.
  old.Set(0x80000000u, 0x80000000u, 0, 0, 0);
  EXPECT_EQ(VaroCPUFeatureDetect(old, nullptr) & CPU_FLAG_LZCNT, 0u);
}

// Reads the first line that starts with "flags" and stops, so one processor stands for the rest.
// The set is empty when the file cannot be read or has no such line, and the caller then skips its
// test.
std::set<std::string> ProcCpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::string w;
      while (words >> w) flags.insert(w);
      break;
    }
  }
  return flags;
}

// CPUID and XGETBV executed here, apart from the detector's own source.
struct Regs {
  uint32_t a = 0, b = 0, c = 0, d = 0;
};
// ECX is set to 0 because leaf 7 depends on the sub-leaf; leaving it out would pass whatever the
// register held.
Regs RawCpuid(uint32_t leaf) {
  Regs r;
  __asm__ volatile("cpuid" : "=a"(r.a), "=b"(r.b), "=c"(r.c), "=d"(r.d) : "a"(leaf), "c"(0));
  return r;
}
// Call it only after OSXSAVE was seen, as the instruction faults otherwise; the caller relies on
// && to skip it.
uint64_t RawXcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The feature bits that are a plain reading of CPUID (no vendor or model
// rule), as this processor reports them.
VaroCpuFlags PlainFeaturesFromCpuid() {
  auto bit = [](uint32_t reg, int n) { return (reg >> n) & 1u; };
  const uint32_t max_basic = RawCpuid(0).a;
  const Regs l1 = RawCpuid(1);
  VaroCpuFlags f = 0;
  if (bit(l1.d, 0)) f |= CPU_FLAG_FPU;
  if (bit(l1.d, 15)) f |= CPU_FLAG_CMOV;
  if (bit(l1.d, 23)) f |= CPU_FLAG_MMX;
  if (bit(l1.d, 25)) f |= CPU_FLAG_SSE;
  if (bit(l1.c, 9)) f |= CPU_FLAG_SSSE3;
  if (bit(l1.c, 19)) f |= CPU_FLAG_SSE41;
  if (bit(l1.c, 20)) f |= CPU_FLAG_SSE42;
  if (bit(l1.c, 22)) f |= CPU_FLAG_MOVBE;
  if (bit(l1.c, 25)) f |= CPU_FLAG_AES;
  // AVX state (XMM and YMM) saved by the kernel.
  const bool os_avx = bit(l1.c, 27) && (RawXcr0() & 0x6) == 0x6;
  if (os_avx && bit(l1.c, 28)) f |= CPU_FLAG_AVX;
  if (os_avx && bit(l1.c, 28) && bit(l1.c, 12)) f |= CPU_FLAG_FMA;
  // A leaf above the highest basic one may return another leaf's data, so leaf 7 must not be read
  // without this test.
  if (max_basic >= 7) {
    const Regs l7 = RawCpuid(7);
    // Testing the AVX flag already in f carries over the operating system check. BMI2 works on
    // general registers and needs no such check.
    if ((f & CPU_FLAG_AVX) && bit(l7.b, 5)) f |= CPU_FLAG_AVX2;
    if (bit(l7.b, 8)) f |= CPU_FLAG_BMI2;
  }
  if (RawCpuid(0x80000000u).a >= 0x80000001u && bit(RawCpuid(0x80000001u).c, 5)) f |= CPU_FLAG_LZCNT;
  return f;
}

// Must name exactly the bits PlainFeaturesFromCpuid can set. A bit added in only one of the two
// places makes the host comparison fail on processors that have the feature.
constexpr VaroCpuFlags kPlainFeatures = CPU_FLAG_FPU | CPU_FLAG_CMOV | CPU_FLAG_MMX | CPU_FLAG_SSE | CPU_FLAG_SSSE3 |
                                        CPU_FLAG_SSE41 | CPU_FLAG_SSE42 | CPU_FLAG_MOVBE | CPU_FLAG_AES | CPU_FLAG_AVX |
                                        CPU_FLAG_FMA | CPU_FLAG_AVX2 | CPU_FLAG_BMI2 | CPU_FLAG_LZCNT;

TEST(CpuHost, WordAgreesWithCpuid) {
  const VaroCpuFlags f = VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr);
  EXPECT_EQ(f & kPlainFeatures, PlainFeaturesFromCpuid()) << std::hex << "detected 0x" << f;
  // Every x86-64 processor has SSE2 and SSE3 but for old Intel models,
  // where the detector clears both and keeps SSSE3.
  if ((f & (CPU_FLAG_SSE2 | CPU_FLAG_SSE3)) != (CPU_FLAG_SSE2 | CPU_FLAG_SSE3)) {
    EXPECT_EQ(f & (CPU_FLAG_SSE2 | CPU_FLAG_SSE3), 0u);
    EXPECT_NE(f & CPU_FLAG_SSSE3, 0u);
  }
}

// The kernel's list is not a mirror of CPUID (it may leave features out,
// and names LZCNT "abm"), so only what it lists is checked: detected, too.
TEST(CpuHost, EveryFeatureTheKernelListsIsDetected) {
  const std::set<std::string> proc = ProcCpuFlags();
  if (proc.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
  const VaroCpuFlags f = VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr);
  const Regs vendor = RawCpuid(0);
  // Each constant is four characters of the vendor string in little-endian order: 0x756e6547 is
  // "Genu".
  const bool intel = vendor.b == 0x756e6547 && vendor.d == 0x49656e69 && vendor.c == 0x6c65746e;
  const bool amd = vendor.b == 0x68747541 && vendor.d == 0x69746e65 && vendor.c == 0x444d4163;
  // HTT and 3DNow! depend on the vendor because the detector withholds them from others. Two
  // kernel names, "abm" and "lzcnt", stand for the same flag.
  const struct {
    const char* name;
    VaroCpuFlags bit;
    bool read;  // the detector reads this bit on this processor
  } kChecks[] = {
      {"fpu", CPU_FLAG_FPU, true},       {"cmov", CPU_FLAG_CMOV, true},    {"mmx", CPU_FLAG_MMX, true},
      {"sse", CPU_FLAG_SSE, true},       {"ssse3", CPU_FLAG_SSSE3, true},  {"sse4_1", CPU_FLAG_SSE41, true},
      {"sse4_2", CPU_FLAG_SSE42, true},  {"movbe", CPU_FLAG_MOVBE, true},  {"aes", CPU_FLAG_AES, true},
      {"avx", CPU_FLAG_AVX, true},       {"fma", CPU_FLAG_FMA, true},      {"avx2", CPU_FLAG_AVX2, true},
      {"bmi2", CPU_FLAG_BMI2, true},     {"abm", CPU_FLAG_LZCNT, true},    {"lzcnt", CPU_FLAG_LZCNT, true},
      {"mmxext", CPU_FLAG_MMXEXT, true}, {"ht", CPU_FLAG_HTT, intel || amd}, {"3dnow", CPU_FLAG_3DNOW, amd},
  };
  for (const auto& c : kChecks) {
    if (c.read && proc.count(c.name)) {
      EXPECT_NE(f & c.bit, 0u) << c.name << " is listed by the kernel";
    }
  }
  // SSE2 and SSE3 ("pni") unless the old-model rule cleared both.
  if (f & CPU_FLAG_SSSE3 && !(f & CPU_FLAG_SSE2)) return;
  if (proc.count("sse2")) {
    EXPECT_NE(f & CPU_FLAG_SSE2, 0u);
  }
  if (proc.count("pni")) {
    EXPECT_NE(f & CPU_FLAG_SSE3, 0u);
  }
}

// The host word is masked by what LUMEN_H264_CPU_MASK says (all bits when
// it is unset), whichever way this test binary was started.
TEST(CpuHost, HostWordIsMaskedByTheEnvironment) {
  VaroCpuFlags mask = 0xFFFFFFFFu;
  if (const char* env = std::getenv("LUMEN_H264_CPU_MASK")) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(env, &end, 16);
    // The value counts only if strtoul consumed something and reached the end: "0000000b" gives
    // 0xb, while "12zz" leaves all bits set. The comparison below also needs earlier tests to have
    // restored the mask.
    if (end != env && *end == '\0') mask = static_cast<VaroCpuFlags>(v);
  }
  EXPECT_EQ(VaroGetCpuFlagsMaskForTesting(), mask);
  EXPECT_EQ(VaroCPUFeatureDetect(nullptr), VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & mask);
}

// The affinity mask can hold fewer processors than the machine has, for example under taskset, so
// the expected count comes from the same kind of query and not from the hardware.
TEST(CpuHost, LogicalProcessorsFollowAffinity) {
  int32_t n = 0;
  EXPECT_EQ(VaroQueryLogicalProcessInfo(&n), 0);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(n, CPU_COUNT(&set));
  EXPECT_GE(n, 1);
}

TEST(CpuHost, TestSeamsReplaceDetectionAndAffinity) {
  int32_t n = 0;
  VaroSetLogicalProcessorCountForTesting(3);
  EXPECT_EQ(VaroQueryLogicalProcessInfo(&n), 0);
  EXPECT_EQ(n, 3);
  VaroSetLogicalProcessorCountForTesting(0);
  VaroQueryLogicalProcessInfo(&n);
  cpu_set_t set;
  // ASSERT returns from the test at once. That leaves nothing behind here, because the count is
  // already reset and the mask and source are not yet changed.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(n, CPU_COUNT(&set));

  const VaroCpuFlags saved = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(0);  // the mask applies to the host only
  FakeCpu cpu = ModernIntel();
  // The detector is given the address of a local object, so the source must be reset to null
  // before this test returns.
  VaroSetCpuidSourceForTesting(&cpu);
  int32_t count = 0;
  EXPECT_EQ(VaroCPUFeatureDetect(&count), VaroCPUFeatureDetect(cpu, nullptr));
  EXPECT_EQ(count, 8);
  VaroSetCpuidSourceForTesting(nullptr);
  // With the host back in place the zero mask takes effect again, which shows that the injected
  // processor had bypassed it.
  EXPECT_EQ(VaroCPUFeatureDetect(&count), 0u);
  VaroSetCpuFlagsMaskForTesting(saved);
}

// A zero mask makes the host look like a processor without features, so the initialisers must pick
// their C versions. The list starts zeroed, so a pointer left unset is null and fails the
// comparison.
TEST(CpuHost, MaskForcesEveryInitialiserPortable) {
  const VaroCpuFlags saved = VaroGetCpuFlagsMaskForTesting();
  VaroSetCpuFlagsMaskForTesting(0);
  int32_t count = -3;
  const VaroCpuFlags f = VaroCPUFeatureDetect(&count);
  EXPECT_EQ(f, 0u);
  SVaroFuncPtrList list{};
  InitExpandPictureFunc(&list, f);
  VaroInitEncodingFuncs(&list, f);
  EXPECT_EQ(list.pfExpandLuma, &ExpandPictureLuma_c);
  EXPECT_EQ(list.pfExpandChroma[1], &ExpandPictureChroma_c);
  EXPECT_EQ(list.pfCopy16x16Aligned, &VaroCopy16x16_c);
  EXPECT_EQ(list.pfCopy8x8, &VaroCopy8x8_c);

  // Removing a single bit shows that the mask is ANDed in bit by bit and does not just switch
  // detection off.
  VaroSetCpuFlagsMaskForTesting(~CPU_FLAG_CACHELINE_64);
  EXPECT_EQ(VaroCPUFeatureDetect(nullptr), VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & ~CPU_FLAG_CACHELINE_64);
  VaroSetCpuFlagsMaskForTesting(saved);
}

// Returns what the command printed to standard output, or an empty string if it could not be
// started, which then fails the substring checks. Lines longer than the buffer arrive in pieces
// and are joined.
std::string RunTool(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

TEST(CpuHost, ProbeToolPrintsWordAndHonoursEnvironmentMask) {
  // The mask variable is read once per process, so its effect is tested in a new one. Unsetting it
  // first keeps a mask given to this test run from reaching the probe.
  const std::string plain = RunTool(std::string("env -u LUMEN_H264_CPU_MASK ") + H264_CPU_PROBE);
  char expected[32];
  std::snprintf(expected, sizeof(expected), "flags 0x%08x\n", VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr));
  EXPECT_THAT(plain, ::testing::HasSubstr(expected));
  EXPECT_THAT(plain, ::testing::HasSubstr("usable logical processors"));

  const std::string masked = RunTool(std::string("LUMEN_H264_CPU_MASK=0000000b ") + H264_CPU_PROBE);
  // 0xB is binary 1011, which keeps MMX, MMXEXT and SSE2 and drops SSE.
  std::snprintf(expected, sizeof(expected), "flags 0x%08x\n",
                VaroCPUFeatureDetect(VaroHostCpuidSource(), nullptr) & 0xBu);
  EXPECT_THAT(masked, ::testing::HasSubstr(expected));
}

}  // namespace
