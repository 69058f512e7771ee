#pragma once
// Test-only query for the 512-bit vector extensions, which have no bit in the
// encoder's feature word: CPUID leaf 7 (F, DQ, BW, VL and BMI2) and the
// operating system's saved state in XCR0 (bits 1-2 and 5-7).
#include <cstdint>

#include "codec/h264/common/cpu.h"

namespace h264test {

struct Avx512Support {
  bool fbwdqvl = false;  // F, BW, DQ and VL, with the state saved by the OS
  bool bmi2 = false;     // all of the above and BMI2
};

inline Avx512Support QueryAvx512(const IVaroCpuidSource& source) {
  Avx512Support s;
  uint32_t r[4];
  source.Cpuid(0, 0, r);
  if (r[0] < 7) return s;
  source.Cpuid(1, 0, r);
  constexpr uint32_t kOsxsave = 1u << 27;
  if ((r[2] & kOsxsave) == 0) return s;
  // SSE and AVX state (bits 1-2), opmask and both upper ZMM halves (5-7).
  constexpr uint64_t kXcr0 = 0xE6;
  if ((source.Xgetbv0() & kXcr0) != kXcr0) return s;
  source.Cpuid(7, 0, r);
  constexpr uint32_t kF = 1u << 16, kDq = 1u << 17, kBw = 1u << 30, kVl = 1u << 31, kBmi2 = 1u << 8;
  constexpr uint32_t kAll = kF | kDq | kBw | kVl;
  s.fbwdqvl = (r[1] & kAll) == kAll;
  s.bmi2 = s.fbwdqvl && (r[1] & kBmi2) != 0;
  return s;
}

// This processor; a test mask that hides AVX2 hides these too.
inline Avx512Support HostAvx512() {
  if ((VaroCPUFeatureDetect(nullptr) & CPU_FLAG_AVX2) == 0) return {};
  return QueryAvx512(VaroHostCpuidSource());
}

inline bool HostHasAvx512() { return HostAvx512().fbwdqvl; }
inline bool HostHasAvx512Bmi2() { return HostAvx512().bmi2; }

}  // namespace h264test
