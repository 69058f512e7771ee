#pragma once
// Test-only gate for kernels on 64-byte vectors, which have no bit in the
// dispatch's feature word: CPUID leaf 7 for the instruction sets and XCR0
// for the operating system's saving of the vector state (bits 1, 2, 5-7).
#include <cpuid.h>

#include <cstdint>

namespace h264test_detail {

inline bool OsSavesAvx512State() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & (1u << 27))) return false;  // OSXSAVE
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const uint32_t kNeeded = 0x2u | 0x4u | 0x20u | 0x40u | 0x80u;
  return (lo & kNeeded) == kNeeded;
}

inline uint32_t Leaf7Ebx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return ebx;
}

}  // namespace h264test_detail

// AVX-512 F, BW, VL and DQ usable.
inline bool TestCpuHasAvx512() {
  const uint32_t kBits = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);  // F, DQ, BW, VL
  return (h264test_detail::Leaf7Ebx() & kBits) == kBits && h264test_detail::OsSavesAvx512State();
}

// The above and BMI2.
inline bool TestCpuHasAvx512Bmi2() { return TestCpuHasAvx512() && (h264test_detail::Leaf7Ebx() & (1u << 8)); }
