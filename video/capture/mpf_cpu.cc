/*
 * Decodes the processor's CPUID and XCR0 registers into one word of feature bits and counts the
 * CPUs available to the process. The probe reads through a replaceable pair of functions;
 * cpu_features runs it on first use and keeps the word in an atomic that the support queries test.
 * One mutex covers both probing and replacing the source, so the source cannot change in the
 * middle of a cached probe. The CPU count is not cached and is asked for again on each call.
 */
#include "video/capture/mpf_cpu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define MPF_X86 1
#endif

namespace mpf {
namespace {

void NativeCpuid(uint32_t leaf, uint32_t regs[4]) {
#ifdef MPF_X86
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
#else
  (void)leaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

uint64_t NativeXgetbv(uint32_t index) {
#ifdef MPF_X86
  uint32_t eax, edx;
  // XGETBV raises an invalid-opcode fault unless the system has enabled XSAVE, so the probe tests
  // the leaf 1 bits before calling this.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
  return (static_cast<uint64_t>(edx) << 32) | eax;
#else
  (void)index;
  return 0;
#endif
}

constexpr CpuRegisterSource kNativeSource{NativeCpuid, NativeXgetbv};

// Negative and therefore distinct from any 32-bit feature word, including 0 for no features.
constexpr int64_t kNotProbed = -1;
std::atomic<int64_t> g_word{kNotProbed};
std::mutex g_source_lock;
const CpuRegisterSource* g_source = &kNativeSource;
std::atomic<int> g_cpu_count_for_testing{0};

bool Bit(uint32_t value, int bit) { return (value >> bit) & 1u; }

}  // namespace

uint32_t probe_cpu_features(const CpuRegisterSource& source) {
  uint32_t r0[4] = {0, 0, 0, 0};
  uint32_t r1[4] = {0, 0, 0, 0};
  uint32_t r7[4] = {0, 0, 0, 0};
  source.cpuid(0, r0);
  const uint32_t max_leaf = r0[0];
  // A leaf above the maximum returns unrelated data, so it is skipped and its registers stay zero,
  // which reads as no features.
  if (max_leaf >= 1) source.cpuid(1, r1);
  if (max_leaf >= 7) source.cpuid(7, r7);
  const uint32_t ecx = r1[2], edx = r1[3], ebx7 = r7[1];

  uint32_t word = 0;
  if (Bit(edx, 26)) word |= kCpuSse2;
  if (Bit(ecx, 9)) word |= kCpuSsse3;
  if (Bit(ecx, 19)) word |= kCpuSse41;
  if (Bit(ecx, 20)) word |= kCpuSse42;
  if (Bit(ecx, 26) && Bit(ecx, 27) && Bit(ecx, 28)) {
    const uint64_t xcr0 = source.xgetbv(0);
    // The processor having AVX is not enough: bits 1 and 2 say that the system saves the XMM and
    // YMM registers on a context switch.
    if ((xcr0 & 0x6) == 0x6) {
      if (Bit(ebx7, 5)) {
        word |= kCpuAvx | kCpuAvx2;
        const bool avx512 = Bit(ebx7, 16) && Bit(ebx7, 17) && Bit(ebx7, 28) && Bit(ebx7, 30) &&
                            Bit(ebx7, 31);
        // Bits 5 to 7 cover the mask and ZMM registers, and all three are required.
        if (avx512 && (xcr0 & 0xE0) == 0xE0) word |= kCpuAvx512;
      } else {
        word |= kCpuAvx;
      }
    }
  }
  return word;
}

uint32_t cpu_features() {
  int64_t word = g_word.load(std::memory_order_acquire);
  if (word != kNotProbed) return static_cast<uint32_t>(word);
  std::lock_guard<std::mutex> l(g_source_lock);
  // Another thread may have probed while this one waited for the lock; the mutex already orders
  // the read, so relaxed is enough.
  word = g_word.load(std::memory_order_relaxed);
  if (word == kNotProbed) {
    word = probe_cpu_features(*g_source);
    g_word.store(word, std::memory_order_release);
  }
  return static_cast<uint32_t>(word);
}

bool cpu_support_avx2() { return (cpu_features() & kCpuAvx2) != 0; }
bool cpu_support_avx512() { return (cpu_features() & kCpuAvx512) != 0; }

void set_cpu_register_source_for_testing(const CpuRegisterSource* source) {
  std::lock_guard<std::mutex> l(g_source_lock);
  g_source = source ? source : &kNativeSource;
  g_word.store(kNotProbed, std::memory_order_release);
}

int get_cpu_count() {
  if (const int n = g_cpu_count_for_testing.load(std::memory_order_relaxed); n > 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the system's mask is larger than cpu_set_t; the online count then serves instead.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n >= 1) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online >= 1) return static_cast<int>(online);
  return 1;
}

void set_cpu_count_for_testing(int n) { g_cpu_count_for_testing.store(n > 0 ? n : 0); }

}  // namespace mpf
