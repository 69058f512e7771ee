#pragma once
// Test support for kernels: feature-word levels, a fixture that runs a check
// at every level the processor can execute, guarded destination buffers and
// input generators.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"

namespace h264test {

struct KernelLevel {
  const char* name;
  VaroCpuFlags flags;
};

inline void PrintTo(const KernelLevel& level, std::ostream* os) { *os << level.name; }

// Named feature words, from portable to AVX2 with BMI2 and LZCNT, plus the
// word the family-6 model rule leaves (SSSE3 without SSE2 and SSE3).
const std::vector<KernelLevel>& AllLevels();
// The level with this name; aborts the test when there is none.
VaroCpuFlags LevelFlags(const std::string& name);
// Whether this processor can run code chosen for `flags` (cache-line bits
// are not instruction sets and are ignored).
bool HostCanRun(VaroCpuFlags flags);
// Detection on this processor, under the test mask (LUMEN_H264_CPU_MASK
// makes the machine look older).
VaroCpuFlags HostFlags();

// Runs each test once per level; levels the processor cannot run are
// skipped with a message naming the level.
class KernelLevelTest : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override;
  VaroCpuFlags Flags() const { return GetParam().flags; }
};

std::string LevelName(const ::testing::TestParamInfo<KernelLevel>& info);

#define H264_INSTANTIATE_KERNEL_LEVELS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Levels, Suite, ::testing::ValuesIn(::h264test::AllLevels()), ::h264test::LevelName)

// A plane surrounded by poison bytes. Row y starts at Row(y); the stride
// may be negative (rows then run towards lower addresses).
class GuardedPlane {
 public:
  GuardedPlane(int width, int height, int stride, int guard = 64, int alignment = 64, int misalign = 0);

  uint8_t* Row(int y) { return origin_ + static_cast<std::ptrdiff_t>(y) * stride_; }
  uint8_t* Data() { return origin_; }
  int stride() const { return stride_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Sets every byte, guards and stride padding included.
  void Poison(uint8_t value);
  // Bytes at (x, y) in plane coordinates may lie outside the plane; the
  // guard holds them.
  bool Contains(const uint8_t* p) const;

  // Runs `write` twice, over poison 0xA5 and over 0x5A, and checks that it
  // wrote every byte of the rectangle and nothing else.
  ::testing::AssertionResult WritesExactly(int x, int y, int w, int h, const std::function<void()>& write);

 private:
  std::ptrdiff_t Offset(const uint8_t* p) const { return p - base_; }
  std::vector<uint8_t> storage_;
  uint8_t* base_;
  uint8_t* origin_;
  std::size_t size_;
  int width_, height_, stride_;
};

// Input generators over a plane of `width` x `height` at `stride`.
using PlaneFill = std::function<void(uint8_t* origin, int stride, int width, int height)>;

struct NamedFill {
  std::string name;
  PlaneFill fill;
};

PlaneFill RandomFill(uint32_t seed);
PlaneFill FlatFill(uint8_t value);
PlaneFill RampFill();
PlaneFill CheckerboardFill(int cell);
// Columns (vertical = true) or rows alternating 0 and 255 with this period.
PlaneFill StripeFill(int period, bool vertical);
// Random, flat 0/128/255, ramp, checkerboards, and 0/255 stripes of period
// 2, 3 and 6 in both directions.
std::vector<NamedFill> AdversarialFills(uint32_t seed);
// Strides to try for a block of `width`: tight, odd, padded and negative.
std::vector<int> TestStrides(int width);

}  // namespace h264test
