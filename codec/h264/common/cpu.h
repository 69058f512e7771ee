#pragma once
// Processor feature detection and the feature word that drives kernel dispatch.
#include <cstdint>

typedef uint32_t VaroCpuFlags;

#define CPU_FLAG_MMX 0x00000001
#define CPU_FLAG_MMXEXT 0x00000002
#define CPU_FLAG_SSE 0x00000004
#define CPU_FLAG_SSE2 0x00000008
#define CPU_FLAG_SSE3 0x00000010
#define CPU_FLAG_SSE41 0x00000020
#define CPU_FLAG_3DNOW 0x00000040
#define CPU_FLAG_SSSE3 0x00000200
#define CPU_FLAG_SSE42 0x00000400
#define CPU_FLAG_AVX 0x00000800
#define CPU_FLAG_FPU 0x00001000
#define CPU_FLAG_HTT 0x00002000
#define CPU_FLAG_CMOV 0x00004000
#define CPU_FLAG_MOVBE 0x00008000
#define CPU_FLAG_AES 0x00010000
#define CPU_FLAG_FMA 0x00020000
#define CPU_FLAG_AVX2 0x00040000
#define CPU_FLAG_LZCNT 0x00080000
#define CPU_FLAG_BMI2 0x00100000
#define CPU_FLAG_CACHELINE_16 0x10000000
#define CPU_FLAG_CACHELINE_32 0x20000000
#define CPU_FLAG_CACHELINE_64 0x40000000
#define CPU_FLAG_CACHELINE_128 0x80000000

// Where detection reads CPUID and XGETBV; tests substitute a fake processor.
class IVaroCpuidSource {
 public:
  virtual ~IVaroCpuidSource() = default;
  // CPUID for `leaf` with sub-leaf `subleaf`; regs = EAX, EBX, ECX, EDX.
  virtual void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) const = 0;
  // XGETBV with ECX = 0 (XCR0). Called only after OSXSAVE was seen.
  virtual uint64_t Xgetbv0() const = 0;
};

// The processor this code runs on.
const IVaroCpuidSource& VaroHostCpuidSource();

// Detects with the host processor and applies the test mask (see below).
VaroCpuFlags VaroCPUFeatureDetect(int32_t* pNumberOfLogicProcessors);
// Detects with the given source; no mask.
VaroCpuFlags VaroCPUFeatureDetect(const IVaroCpuidSource& source, int32_t* pNumberOfLogicProcessors);

int32_t VaroCPUIdAvailable();
// ECX on entry is the sub-leaf.
void VaroCPUIdQuery(uint32_t uiIndex, uint32_t* pFeatureA, uint32_t* pFeatureB, uint32_t* pFeatureC,
                    uint32_t* pFeatureD);
int32_t VaroCPUAvxUsable(uint32_t eax, uint32_t ecx);
int32_t VaroCPUFmaUsable(uint32_t eax, uint32_t ecx);
void VaroEmms();
// Orders the calling thread's earlier non-temporal stores before its later
// loads and stores.
void VaroStoreFence();
// Processors this process may run on; 1 when that cannot be found. Returns 0.
int32_t VaroQueryLogicalProcessInfo(int32_t* pNumberOfLogicProcessors);
// Test seam: VaroQueryLogicalProcessInfo reports this count; 0 restores the
// affinity query.
void VaroSetLogicalProcessorCountForTesting(int32_t iCount);
// Test seam: VaroCPUFeatureDetect(int32_t*) detects through this processor
// (without the mask below); null restores the host.
void VaroSetCpuidSourceForTesting(const IVaroCpuidSource* pSource);

// Test override: the host detection result is ANDed with this mask. The
// environment variable LUMEN_H264_CPU_MASK (hex) gives the initial mask, read
// once; the default keeps every bit.
void VaroSetCpuFlagsMaskForTesting(VaroCpuFlags mask);
VaroCpuFlags VaroGetCpuFlagsMaskForTesting();
