#pragma once
// Processor facts for the sharpening library: the vector units it may use
// and the number of CPUs this process may run on.
#include <cstdint>

namespace mpf {

// Bits of the feature word.
inline constexpr uint32_t kCpuSse2 = 8;
inline constexpr uint32_t kCpuSsse3 = 32;
inline constexpr uint32_t kCpuSse41 = 64;
inline constexpr uint32_t kCpuSse42 = 128;
inline constexpr uint32_t kCpuAvx = 256;
inline constexpr uint32_t kCpuAvx2 = 512;
inline constexpr uint32_t kCpuAvx512 = 1024;

// Register reads behind the probe; tests give their own.
struct CpuRegisterSource {
  // Fills eax, ebx, ecx, edx of CPUID `leaf`, sub-leaf 0.
  void (*cpuid)(uint32_t leaf, uint32_t regs[4]);
  // XGETBV of `index`.
  uint64_t (*xgetbv)(uint32_t index);
};

// The feature word from `source`, read now.
uint32_t probe_cpu_features(const CpuRegisterSource& source);

// The process-wide word, probed once on first use.
uint32_t cpu_features();
bool cpu_support_avx2();
bool cpu_support_avx512();

// Replaces the register source and forgets the cached word; null restores the
// processor's own. For tests.
void set_cpu_register_source_for_testing(const CpuRegisterSource* source);

// CPUs in this process's affinity mask, else the online count, else 1.
int get_cpu_count();
// For tests: get_cpu_count() answers `n` from now on; 0 restores the count
// of the machine.
void set_cpu_count_for_testing(int n);

}  // namespace mpf
