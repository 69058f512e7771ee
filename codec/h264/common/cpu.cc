/*
 * Turns CPUID leaves into a word of CPU_FLAG_ bits and counts the logical processors open to the
 * process. The detector reads through an IVaroCpuidSource, so a test can feed it made-up
 * registers. The short overload picks the test source if one is set, else the host's, whose flags
 * it then ANDs with a mask. That mask is loaded from the environment once and can be replaced by a
 * test. Mask, source and test count are atomics shared by the whole process.
 */
#include "codec/h264/common/cpu.h"

#include <cpuid.h>
#include <mmintrin.h>
#include <xmmintrin.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

class HostCpuidSource : public IVaroCpuidSource {
 public:
  void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const override {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
  }
  uint64_t Xgetbv0() const override {
    uint32_t lo = 0, hi = 0;
    // XGETBV faults unless the OS has enabled OSXSAVE, so callers test that bit first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
  }
};

bool OsSavesAvxState(const IVaroCpuidSource& source, uint32_t ecx, uint32_t featureMask) {
  if ((ecx & featureMask) != featureMask) return false;
  // XCR0 bits 1 and 2 say that the OS saves the XMM and YMM registers; both are needed. 0x7
  // passes, 0x3 fails.
  return (source.Xgetbv0() & 0x6) == 0x6;
}

constexpr uint32_t kOsxsaveAvx = (1u << 27) | (1u << 28);
constexpr uint32_t kOsxsaveAvxFma = kOsxsaveAvx | (1u << 12);

std::atomic<VaroCpuFlags> g_mask{0};
std::atomic<const IVaroCpuidSource*> g_test_source{nullptr};
std::atomic<int32_t> g_test_processor_count{0};
std::once_flag g_mask_once;

void LoadMaskOnce() {
  std::call_once(g_mask_once, [] {
    VaroCpuFlags mask = 0xFFFFFFFFu;
    if (const char* env = std::getenv("LUMEN_H264_CPU_MASK")) {
      char* end = nullptr;
      unsigned long v = std::strtoul(env, &end, 16);
      // The whole value must parse as hex; an empty value or trailing characters leave all bits
      // set.
      if (end != env && *end == '\0') mask = static_cast<VaroCpuFlags>(v);
    }
    g_mask.store(mask);
  });
}

}  // namespace

const IVaroCpuidSource& VaroHostCpuidSource() {
  static const HostCpuidSource source;
  return source;
}

int32_t VaroCPUIdAvailable() { return 1; }

void VaroCPUIdQuery(uint32_t uiIndex, uint32_t* pFeatureA, uint32_t* pFeatureB, uint32_t* pFeatureC,
                    uint32_t* pFeatureD) {
  uint32_t regs[4];
  // Register C is input as well as output: it carries the subleaf, so the caller must set it
  // before the call.
  VaroHostCpuidSource().Cpuid(uiIndex, *pFeatureC, regs);
  *pFeatureA = regs[0];
  *pFeatureB = regs[1];
  *pFeatureC = regs[2];
  *pFeatureD = regs[3];
}

int32_t VaroCPUAvxUsable(uint32_t /*eax*/, uint32_t ecx) {
  return OsSavesAvxState(VaroHostCpuidSource(), ecx, kOsxsaveAvx) ? 1 : 0;
}

int32_t VaroCPUFmaUsable(uint32_t /*eax*/, uint32_t ecx) {
  return OsSavesAvxState(VaroHostCpuidSource(), ecx, kOsxsaveAvxFma) ? 1 : 0;
}

VaroCpuFlags VaroCPUFeatureDetect(const IVaroCpuidSource& source, int32_t* pNumberOfLogicProcessors) {
  if (!VaroCPUIdAvailable()) return 0;
  uint32_t r[4];
  source.Cpuid(0, 0, r);
  const uint32_t maxBasic = r[0];
  if (maxBasic == 0) return 0;
  char vendor[13];
  // CPUID returns the vendor text in the order EBX, EDX, ECX, hence r[1], r[3], r[2].
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  vendor[12] = '\0';
  const bool intel = std::strcmp(vendor, "GenuineIntel") == 0;
  const bool amd = std::strcmp(vendor, "AuthenticAMD") == 0;
  const bool cyrix = std::strcmp(vendor, "CyrixInstead") == 0;

  source.Cpuid(1, 0, r);
  const uint32_t ebx1 = r[1], ecx1 = r[2], edx1 = r[3];
  if (!(edx1 & (1u << 23))) return 0;

  VaroCpuFlags flags = CPU_FLAG_MMX;
  if (edx1 & (1u << 25)) flags |= CPU_FLAG_MMXEXT | CPU_FLAG_SSE;
  if (edx1 & (1u << 26)) flags |= CPU_FLAG_SSE2;
  if (edx1 & (1u << 0)) flags |= CPU_FLAG_FPU;
  if (edx1 & (1u << 15)) flags |= CPU_FLAG_CMOV;
  if ((intel || amd) && (edx1 & (1u << 28))) flags |= CPU_FLAG_HTT;

  if (ecx1 & (1u << 0)) flags |= CPU_FLAG_SSE3;
  if (ecx1 & (1u << 9)) flags |= CPU_FLAG_SSSE3;
  if (ecx1 & (1u << 19)) flags |= CPU_FLAG_SSE41;
  if (ecx1 & (1u << 20)) flags |= CPU_FLAG_SSE42;
  if (OsSavesAvxState(source, ecx1, kOsxsaveAvx)) flags |= CPU_FLAG_AVX;
  if (OsSavesAvxState(source, ecx1, kOsxsaveAvxFma)) flags |= CPU_FLAG_FMA;
  if (ecx1 & (1u << 25)) flags |= CPU_FLAG_AES;
  if (ecx1 & (1u << 22)) flags |= CPU_FLAG_MOVBE;

  if (maxBasic >= 7) {
    source.Cpuid(7, 0, r);
    // AVX2 uses the same YMM state, so it depends on the AVX flag, which already includes the OS
    // check.
    if ((flags & CPU_FLAG_AVX) && (r[1] & (1u << 5))) flags |= CPU_FLAG_AVX2;
    if (r[1] & (1u << 8)) flags |= CPU_FLAG_BMI2;
  }

  if (pNumberOfLogicProcessors) {
    *pNumberOfLogicProcessors = (flags & CPU_FLAG_HTT) ? static_cast<int32_t>((ebx1 >> 16) & 0xFF) : 0;
    if (intel && maxBasic >= 4) {
      source.Cpuid(4, 0, r);
      // Bits 31 to 26 hold a count less one, so a field of 3 gives 4. This replaces the leaf 1
      // figure.
      if (r[0] != 0) *pNumberOfLogicProcessors = static_cast<int32_t>(((r[0] >> 26) & 0x3F) + 1);
    }
  }

  source.Cpuid(0x80000000u, 0, r);
  const uint32_t maxExtended = r[0];
  if (maxExtended >= 0x80000001u) {
    source.Cpuid(0x80000001u, 0, r);
    if (r[2] & (1u << 5)) flags |= CPU_FLAG_LZCNT;
    if (amd) {
      if (r[3] & (1u << 22)) flags |= CPU_FLAG_MMXEXT;
      if (r[3] & (1u << 31)) flags |= CPU_FLAG_3DNOW;
    }
  }

  if (intel) {
    source.Cpuid(1, 0, r);
    const uint32_t family = ((r[0] >> 8) & 0xF) + ((r[0] >> 20) & 0xFF);
    if (family == 6) {
      const uint32_t model = ((r[0] >> 4) & 0xF) + 16 * ((r[0] >> 16) & 0xF);
      // Signature 0x6D6 gives family 6 and model 13, which loses SSE2 and SSE3; 0x206A7 gives
      // model 10 + 16 * 2 = 42 and keeps them.
      if (model == 9 || model == 13 || model == 14) flags &= ~(CPU_FLAG_SSE2 | CPU_FLAG_SSE3);
    }
  }

  if (intel || cyrix) {
    source.Cpuid(1, 0, r);
    // The CLFLUSH line size comes in units of 8 bytes: a field of 8 means 64.
    switch (((r[1] >> 8) & 0xFF) * 8) {
      case 16: flags |= CPU_FLAG_CACHELINE_16; break;
      case 32: flags |= CPU_FLAG_CACHELINE_32; break;
      case 64: flags |= CPU_FLAG_CACHELINE_64; break;
      case 128: flags |= CPU_FLAG_CACHELINE_128; break;
      default: break;
    }
  }
  return flags;
}

VaroCpuFlags VaroCPUFeatureDetect(int32_t* pNumberOfLogicProcessors) {
  // A test source bypasses the mask, so tests see exactly what its registers imply.
  if (const IVaroCpuidSource* pSource = g_test_source.load()) {
    return VaroCPUFeatureDetect(*pSource, pNumberOfLogicProcessors);
  }
  LoadMaskOnce();
  return VaroCPUFeatureDetect(VaroHostCpuidSource(), pNumberOfLogicProcessors) & g_mask.load();
}

void VaroSetCpuFlagsMaskForTesting(VaroCpuFlags mask) {
  // Loading first uses up the once flag; otherwise a later first detection would overwrite this
  // mask with the environment's.
  LoadMaskOnce();
  g_mask.store(mask);
}

VaroCpuFlags VaroGetCpuFlagsMaskForTesting() {
  LoadMaskOnce();
  return g_mask.load();
}

void VaroEmms() { _mm_empty(); }

void VaroStoreFence() { _mm_sfence(); }

void VaroSetLogicalProcessorCountForTesting(int32_t iCount) { g_test_processor_count.store(iCount); }

// Only the pointer is kept, so the source must outlive its use; null goes back to the host.
void VaroSetCpuidSourceForTesting(const IVaroCpuidSource* pSource) { g_test_source.store(pSource); }

int32_t VaroQueryLogicalProcessInfo(int32_t* pNumberOfLogicProcessors) {
  if (const int32_t kiTest = g_test_processor_count.load(); kiTest > 0) {
    *pNumberOfLogicProcessors = kiTest;
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int32_t n = 0;
  // Affinity comes first so that a process pinned to 2 of 16 CPUs gets 2; if the call fails, the
  // online count is used, or 1 as a last resort.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<int32_t>(online) : 1;
  }
  *pNumberOfLogicProcessors = n;
  return 0;
}
