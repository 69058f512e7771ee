/*
 * Gives kernel tests their feature levels, guarded buffers and input patterns. A parameterised
 * test receives a level, SetUp skips it if HostCanRun refuses its feature word, and the test body
 * then fills a source plane with a PlaneFill and has WritesExactly run the kernel over a
 * destination plane. Host features are asked for on each call and not stored here, so a test may
 * change the detection mask between calls.
 */
#include "codec/h264/testing/kernel_harness.h"

#include <cstdlib>
#include <random>
#include <sstream>

namespace h264test {

const std::vector<KernelLevel>& AllLevels() {
  // Each word up to kAvx2 contains the one before it, as a kernel chosen for a newer set may also
  // use the older ones.
  constexpr VaroCpuFlags kMmxExt = CPU_FLAG_MMX | CPU_FLAG_MMXEXT | CPU_FLAG_SSE;
  constexpr VaroCpuFlags kSse2 = kMmxExt | CPU_FLAG_SSE2;
  constexpr VaroCpuFlags kSse3 = kSse2 | CPU_FLAG_SSE3;
  constexpr VaroCpuFlags kSsse3 = kSse3 | CPU_FLAG_SSSE3;
  constexpr VaroCpuFlags kSse41 = kSsse3 | CPU_FLAG_SSE41;
  constexpr VaroCpuFlags kSse42 = kSse41 | CPU_FLAG_SSE42;
  constexpr VaroCpuFlags kAvx = kSse42 | CPU_FLAG_AVX;
  constexpr VaroCpuFlags kAvx2 = kAvx | CPU_FLAG_AVX2;
  constexpr VaroCpuFlags kCl64 = CPU_FLAG_CACHELINE_64;
  // Names also become test name suffixes through LevelName, so they have to be unique and use just
  // letters, digits and underscores.
  static const std::vector<KernelLevel> levels = {
      {"portable", 0},
      {"mmxext", kMmxExt},
      {"sse2", kSse2},
      {"sse2_cl64", kSse2 | kCl64},
      {"sse3_cl64", kSse3 | kCl64},
      {"ssse3", kSsse3},
      {"ssse3_cl64", kSsse3 | kCl64},
      {"sse41", kSse41},
      {"sse42_lzcnt", kSse42 | CPU_FLAG_LZCNT},
      {"avx", kAvx},
      {"avx2", kAvx2},
      {"avx2_cl64", kAvx2 | kCl64},
      {"avx2_bmi2_lzcnt", kAvx2 | CPU_FLAG_BMI2 | CPU_FLAG_LZCNT},
      {"ssse3_model_rule", (kSsse3 & ~(CPU_FLAG_SSE2 | CPU_FLAG_SSE3)) | kCl64},
  };
  return levels;
}

VaroCpuFlags LevelFlags(const std::string& name) {
  for (const auto& level : AllLevels())
    if (name == level.name) return level.flags;
  ADD_FAILURE() << "no level " << name;
  // Returning some default word would let the caller quietly test a different level.
  std::abort();
}

VaroCpuFlags HostFlags() { return VaroCPUFeatureDetect(nullptr); }

bool HostCanRun(VaroCpuFlags flags) {
  constexpr VaroCpuFlags kCacheLines =
      CPU_FLAG_CACHELINE_16 | CPU_FLAG_CACHELINE_32 | CPU_FLAG_CACHELINE_64 | CPU_FLAG_CACHELINE_128;
  VaroCpuFlags host = HostFlags();
  // The model rule clears SSE2/SSE3 on processors that have them.
  if (host & CPU_FLAG_SSSE3) host |= CPU_FLAG_SSE2 | CPU_FLAG_SSE3;
  // For sse2_cl64 this leaves the sse2 word, so the level runs whatever the line size of the host.
  // A word of 0 needs nothing and passes on any host.
  const VaroCpuFlags need = flags & ~kCacheLines;
  return (need & ~host) == 0;
}

void KernelLevelTest::SetUp() {
  // A skip raised in SetUp keeps the test body from running, so unsupported instructions are not
  // reached.
  if (!HostCanRun(GetParam().flags)) GTEST_SKIP() << "level " << GetParam().name << " not supported by this processor";
}

std::string LevelName(const ::testing::TestParamInfo<KernelLevel>& info) { return info.param.name; }

// alignment must be a power of two and misalign no larger than alignment. The spare 2 * alignment
// bytes cover the rounding up and then the misalign shift.
GuardedPlane::GuardedPlane(int width, int height, int stride, int guard, int alignment, int misalign)
    : width_(width), height_(height), stride_(stride) {
  const int rowBytes = std::abs(stride);
  size_ = static_cast<std::size_t>(guard) * 2 + static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height);
  storage_.resize(size_ + static_cast<std::size_t>(alignment) * 2);
  uintptr_t p = reinterpret_cast<uintptr_t>(storage_.data()) + static_cast<uintptr_t>(guard);
  // Rounds up to the next multiple: with alignment 64, 0x1041 becomes 0x1080.
  p = (p + static_cast<uintptr_t>(alignment) - 1) & ~static_cast<uintptr_t>(alignment - 1);
  p += static_cast<uintptr_t>(misalign);
  uint8_t* firstRowInMemory = reinterpret_cast<uint8_t*>(p);
  base_ = firstRowInMemory - guard;
  // With a negative stride row 0 is the highest in memory: height 4 and stride -20 put the origin
  // 60 bytes after the first row in memory. It is that first row in memory which gets the
  // alignment, so row 0 shares it only if the row size is a multiple of it.
  origin_ = stride >= 0 ? firstRowInMemory : firstRowInMemory + static_cast<std::ptrdiff_t>(rowBytes) * (height - 1);
  Poison(0xA5);
}

void GuardedPlane::Poison(uint8_t value) { std::fill(base_, base_ + size_, value); }

bool GuardedPlane::Contains(const uint8_t* p) const { return p >= base_ && p < base_ + size_; }

::testing::AssertionResult GuardedPlane::WritesExactly(int x, int y, int w, int h, const std::function<void()>& write) {
  // Marks bytes by their distance from base_, in memory order, so positive and negative strides
  // need no separate handling.
  std::vector<uint8_t> inside(size_, 0);
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col) {
      const uint8_t* p = Row(row) + col;
      if (!Contains(p)) return ::testing::AssertionFailure() << "rectangle leaves the guarded area";
      inside[static_cast<std::size_t>(Offset(p))] = 1;
    }
  std::vector<uint8_t> written(size_, 0);
  // A written byte that happens to equal the poison looks untouched, but it cannot equal both
  // values. This relies on write producing the same bytes each time. The plane keeps the output of
  // the second run, which callers can then compare.
  for (uint8_t poison : {uint8_t{0xA5}, uint8_t{0x5A}}) {
    Poison(poison);
    write();
    for (std::size_t i = 0; i < size_; ++i) {
      if (base_[i] == poison) continue;
      if (!inside[i]) {
        const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(i) - (origin_ - base_);
        return ::testing::AssertionFailure() << "byte written outside the rectangle at offset " << off
                                             << " from the origin (stride " << stride_ << ")";
      }
      // Being seen in either pass is enough.
      written[i] = 1;
    }
  }
  for (std::size_t i = 0; i < size_; ++i) {
    if (inside[i] && !written[i]) {
      const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(i) - (origin_ - base_);
      return ::testing::AssertionFailure() << "byte at offset " << off << " from the origin not written";
    }
  }
  return ::testing::AssertionSuccess();
}

PlaneFill RandomFill(uint32_t seed) {
  return [seed](uint8_t* o, int stride, int width, int height) {
    // Seeding inside the lambda makes repeated calls of one fill produce identical samples.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) o[static_cast<std::ptrdiff_t>(y) * stride + x] = static_cast<uint8_t>(rng());
  };
}

PlaneFill FlatFill(uint8_t value) {
  return [value](uint8_t* o, int stride, int width, int height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) o[static_cast<std::ptrdiff_t>(y) * stride + x] = value;
  };
}

PlaneFill RampFill() {
  return [](uint8_t* o, int stride, int width, int height) {
    // The cast wraps modulo 256: x = 37 in row 0 gives 259, stored as 3.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) o[static_cast<std::ptrdiff_t>(y) * stride + x] = static_cast<uint8_t>(x * 7 + y * 3);
  };
}

PlaneFill CheckerboardFill(int cell) {
  return [cell](uint8_t* o, int stride, int width, int height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        o[static_cast<std::ptrdiff_t>(y) * stride + x] = ((x / cell + y / cell) & 1) ? 255 : 0;
  };
}

PlaneFill StripeFill(int period, bool vertical) {
  return [period, vertical](uint8_t* o, int stride, int width, int height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int t = vertical ? x : y;
        // An odd period gives the extra sample to 0: period 3 repeats 0, 0, 255.
        o[static_cast<std::ptrdiff_t>(y) * stride + x] = (t % period) < (period + 1) / 2 ? 0 : 255;
      }
  };
}

std::vector<NamedFill> AdversarialFills(uint32_t seed) {
  std::vector<NamedFill> fills = {
      {"random", RandomFill(seed)},  {"flat0", FlatFill(0)},           {"flat128", FlatFill(128)},
      {"flat255", FlatFill(255)},    {"ramp", RampFill()},             {"checker1", CheckerboardFill(1)},
      {"checker4", CheckerboardFill(4)},
  };
  for (int period : {2, 3, 6}) {
    fills.push_back({"vstripes" + std::to_string(period), StripeFill(period, true)});
    fills.push_back({"hstripes" + std::to_string(period), StripeFill(period, false)});
  }
  return fills;
}

// For width 16 these are 16, 17, 33, -16 and -19.
std::vector<int> TestStrides(int width) { return {width, width + 1, width + 17, -width, -(width + 3)}; }

}  // namespace h264test
