// Prints the detected feature word and the processor counts.
#include <cstdio>

#include "codec/h264/common/cpu.h"

int main() {
  // Both counts start at zero, so a query that leaves its output alone prints 0 instead of an
  // indeterminate value.
  int32_t cpuidCount = 0;
  const VaroCpuFlags flags = VaroCPUFeatureDetect(&cpuidCount);
  int32_t osCount = 0;
  VaroQueryLogicalProcessInfo(&osCount);
  std::printf("flags 0x%08x\n", flags);
  std::printf("mask 0x%08x\n", VaroGetCpuFlagsMaskForTesting());
  std::printf("cpuid logical processors %d\n", cpuidCount);
  std::printf("usable logical processors %d\n", osCount);
  // A set bit with no row in this table shows only in the hex word above, so a new feature flag
  // needs an entry here to be printed by name.
  static const struct {
    VaroCpuFlags bit;
    const char* name;
  } kNames[] = {
      {CPU_FLAG_MMX, "MMX"},         {CPU_FLAG_MMXEXT, "MMXEXT"},   {CPU_FLAG_SSE, "SSE"},
      {CPU_FLAG_SSE2, "SSE2"},       {CPU_FLAG_SSE3, "SSE3"},       {CPU_FLAG_SSE41, "SSE4.1"},
      {CPU_FLAG_3DNOW, "3DNOW"},     {CPU_FLAG_SSSE3, "SSSE3"},     {CPU_FLAG_SSE42, "SSE4.2"},
      {CPU_FLAG_AVX, "AVX"},         {CPU_FLAG_FPU, "X87-FPU"},     {CPU_FLAG_HTT, "HTT"},
      {CPU_FLAG_CMOV, "CMOV"},       {CPU_FLAG_MOVBE, "MOVBE"},     {CPU_FLAG_AES, "AES"},
      {CPU_FLAG_FMA, "FMA"},         {CPU_FLAG_AVX2, "AVX2"},       {CPU_FLAG_LZCNT, "LZCNT"},
      {CPU_FLAG_BMI2, "BMI2"},       {CPU_FLAG_CACHELINE_16, "CACHELINE16"},
      {CPU_FLAG_CACHELINE_32, "CACHELINE32"}, {CPU_FLAG_CACHELINE_64, "CACHELINE64"},
      {CPU_FLAG_CACHELINE_128, "CACHELINE128"},
  };
  std::printf("features");
  // The names follow in table order on one line; with no listed bit set the line holds just this
  // word.
  for (const auto& n : kNames)
    if (flags & n.bit) std::printf(" %s", n.name);
  std::printf("\n");
  return 0;
}
