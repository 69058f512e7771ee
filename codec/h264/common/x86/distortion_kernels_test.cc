// The vector distortion kernels against the portable forms: random and
// adversarial blocks at odd and negative strides, the extreme values, reads
// ending at a guard page, the cache-line paths by line offset, and the
// outputs of the grouped forms.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/distortion_kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::HostCanRun;
using h264test::LevelFlags;

// A buffer with 64-byte aligned middle and room for blocks of any stride up
// to kMaxStride in both directions.
class Area {
 public:
  // With 48 rows of this stride the buffer has 72000 bytes, about 36000 on each side of the
  // middle. The farthest blocks used here, 17 rows of 1408 from the middle, stay inside.
  static constexpr int kMaxStride = 1500;
  explicit Area(uint32_t seed) : buf_(static_cast<size_t>(kMaxStride) * 48) {
    // Adding 63 and clearing the low six bits rounds the middle up to a multiple of 64: an address
    // ending in 0x41 becomes one ending in 0x80. mid_ points into buf_, so buf_ must not be
    // resized afterwards.
    Fill(seed);
    mid_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buf_.data() + buf_.size() / 2) + 63) &
                                      ~uintptr_t{63});
  }
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : buf_) v = static_cast<uint8_t>(rng());
  }
  // Sets a w x h block at p (stride s) from f(x, y).
  static void Set(uint8_t* p, int s, int w, int h, const std::function<int(int, int)>& f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[static_cast<std::ptrdiff_t>(y) * s + x] = static_cast<uint8_t>(f(x, y));
  }
  // Since mid_ is 64-byte aligned, offset % 64 is the position within a cache line for offsets
  // from 0 up. The line-split tests rely on this. Negative offsets reach the lower half of the
  // buffer.
  uint8_t* At(int offset) { return mid_ + offset; }

 private:
  std::vector<uint8_t> buf_;
  uint8_t* mid_;
};

// Pairs a vector kernel with the portable function it must equal. w and h size the blocks and the
// expected sums, level decides whether the host can run fn, and the name also drives IsSatd and
// IsSad.
struct CostKernel {
  const char* name;
  PSampleSadSatdCostFunc fn, ref;
  int w, h;
  const char* level;
};

// The PixelSad kernels share the SampleSad portable forms of their size. The 16-wide cache-line
// SADs are left to a test of their own, because their realigning path needs second strides that
// are multiples of 16, which the loops over this table do not keep.
const std::vector<CostKernel>& CostKernels() {
  static const std::vector<CostKernel> k = {
      {"SampleSad16x16_sse2", SampleSad16x16_sse2, SampleSad16x16_c, 16, 16, "sse2"},
      {"SampleSad16x8_sse2", SampleSad16x8_sse2, SampleSad16x8_c, 16, 8, "sse2"},
      {"SampleSad8x16_sse2", SampleSad8x16_sse2, SampleSad8x16_c, 8, 16, "sse2"},
      {"SampleSad8x8_sse2", SampleSad8x8_sse2, SampleSad8x8_c, 8, 8, "sse2"},
      {"SampleSad4x4_mmxext", SampleSad4x4_mmxext, SampleSad4x4_c, 4, 4, "mmxext"},
      {"PixelSad16x16_mmxext", PixelSad16x16_mmxext, SampleSad16x16_c, 16, 16, "mmxext"},
      {"PixelSad16x8_mmxext", PixelSad16x8_mmxext, SampleSad16x8_c, 16, 8, "mmxext"},
      {"PixelSad8x16_mmxext", PixelSad8x16_mmxext, SampleSad8x16_c, 8, 16, "mmxext"},
      {"PixelSad8x8_mmxext", PixelSad8x8_mmxext, SampleSad8x8_c, 8, 8, "mmxext"},
      {"PixelSad8x4_mmxext", PixelSad8x4_mmxext, SampleSad8x4_c, 8, 4, "mmxext"},
      {"PixelSad4x8_mmxext", PixelSad4x8_mmxext, SampleSad4x8_c, 4, 8, "mmxext"},
      {"PixelSad4x4_mmxext", PixelSad4x4_mmxext, SampleSad4x4_c, 4, 4, "mmxext"},
      {"PixelSad16x16_sse2", PixelSad16x16_sse2, SampleSad16x16_c, 16, 16, "sse2"},
      {"PixelSad16x8_sse2", PixelSad16x8_sse2, SampleSad16x8_c, 16, 8, "sse2"},
      {"PixelSad8x16_mmxext_cacheline64", PixelSad8x16_mmxext_cacheline64, SampleSad8x16_c, 8, 16, "mmxext"},
      {"PixelSad8x8_mmxext_cacheline64", PixelSad8x8_mmxext_cacheline64, SampleSad8x8_c, 8, 8, "mmxext"},
      {"PixelSad8x4_mmxext_cacheline64", PixelSad8x4_mmxext_cacheline64, SampleSad8x4_c, 8, 4, "mmxext"},
      {"SampleSatd4x4_sse2", SampleSatd4x4_sse2, SampleSatd4x4_c, 4, 4, "sse2"},
      {"SampleSatd8x8_sse2", SampleSatd8x8_sse2, SampleSatd8x8_c, 8, 8, "sse2"},
      {"SampleSatd8x16_sse2", SampleSatd8x16_sse2, SampleSatd8x16_c, 8, 16, "sse2"},
      {"SampleSatd16x8_sse2", SampleSatd16x8_sse2, SampleSatd16x8_c, 16, 8, "sse2"},
      {"SampleSatd16x16_sse2", SampleSatd16x16_sse2, SampleSatd16x16_c, 16, 16, "sse2"},
      {"SampleSatd4x4_sse41", SampleSatd4x4_sse41, SampleSatd4x4_c, 4, 4, "sse41"},
      {"SampleSatd8x8_sse41", SampleSatd8x8_sse41, SampleSatd8x8_c, 8, 8, "sse41"},
      {"SampleSatd8x16_sse41", SampleSatd8x16_sse41, SampleSatd8x16_c, 8, 16, "sse41"},
      {"SampleSatd16x8_sse41", SampleSatd16x8_sse41, SampleSatd16x8_c, 16, 8, "sse41"},
      {"SampleSatd16x16_sse41", SampleSatd16x16_sse41, SampleSatd16x16_c, 16, 16, "sse41"},
      {"SampleSatd8x8_avx2", SampleSatd8x8_avx2, SampleSatd8x8_c, 8, 8, "avx2"},
      {"SampleSatd8x16_avx2", SampleSatd8x16_avx2, SampleSatd8x16_c, 8, 16, "avx2"},
      {"SampleSatd16x8_avx2", SampleSatd16x8_avx2, SampleSatd16x8_c, 16, 8, "avx2"},
      {"SampleSatd16x16_avx2", SampleSatd16x16_avx2, SampleSatd16x16_c, 16, 16, "avx2"},
      {"SampleSa8d16x16_sse2", SampleSa8d16x16_sse2, SampleSa8d16x16_c, 16, 16, "sse2"},
      {"SampleSa8d16x16_avx", SampleSa8d16x16_avx, SampleSa8d16x16_c, 16, 16, "avx"},
  };
  return k;
}

// The ten-character prefix leaves out the SampleSa8d kernels, whose expected values differ from
// those of SATD.
bool IsSatd(const CostKernel& k) { return std::strncmp(k.name, "SampleSatd", 10) == 0; }
// Matches both SampleSad and PixelSad. SampleSatd and SampleSa8d do not contain "Sad", so the SA8D
// kernels fall in neither group and get only the portable comparison in the extreme-value test.
bool IsSad(const CostKernel& k) { return std::strstr(k.name, "Sad") != nullptr; }

// Every kernel equals its portable form on random and adversarial blocks,
// at tight, odd, padded and negative strides and at several misalignments.
TEST(DistortionKernelTest, EqualsPortableOnEveryFillAndStride) {
  for (const CostKernel& k : CostKernels()) {
    // A kernel above the host's level would stop the process with an illegal instruction, so it is
    // passed over.
    if (!HostCanRun(LevelFlags(k.level))) continue;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const auto fills = h264test::AdversarialFills(seed);
      for (size_t f = 0; f < fills.size(); ++f) {
        Area a(seed), b(seed + 100);
        for (int sa : h264test::TestStrides(k.w))
          for (int sb : {k.w, 37, 64, -45, -(k.w + 3)}) {
            // The second block starts at 2 * off + 5, that is at 5, 11 and 127. The last is
            // position 63 of its line, so the 8-wide line-split path runs in this test too.
            for (int off : {0, 3, 61}) {
              uint8_t* pa = a.At(off);
              uint8_t* pb = b.At(2 * off + 5);
              fills[f].fill(pa, sa, k.w, k.h);
              // The second block takes the fill three places further on, wrapping at the end of
              // the list, so that the two blocks usually differ in kind. With a negative stride
              // the rows run towards lower addresses from pb.
              fills[(f + 3) % fills.size()].fill(pb, sb, k.w, k.h);
              ASSERT_EQ(k.fn(pa, sa, pb, sb), k.ref(pa, sa, pb, sb))
                  << k.name << " " << fills[f].name << " strides " << sa << "," << sb << " offset " << off;
              // The measures are symmetric but the kernels need not treat their arguments alike:
              // the cache-line forms look only at the position of the second block. Exchanging the
              // blocks puts each of them in that place.
              ASSERT_EQ(k.fn(pb, sb, pa, sa), k.ref(pb, sb, pa, sa)) << k.name << " exchanged";
            }
          }
      }
    }
  }
}

// The values that reach the lane bounds: SAD 65280, SATD of the column
// pattern (65280), the sign pattern (512 x 255) and the flat difference
// (128 x 255), and a one-sample difference of 1.
TEST(DistortionKernelTest, ExtremeBlocksGiveTheExactValue) {
  Area a(1), b(2);
  uint8_t* pa = a.At(0);
  uint8_t* pb = b.At(0);
  const int s = 64;
  const int kSign[4] = {1, 1, 1, -1};
  struct Pattern {
    const char* name;
    std::function<int(int, int)> fa, fb;
  };
  // Differences per 4x4 block: flat is 255 throughout, columns has -255 in every fourth column,
  // signs is the product of two (1, 1, 1, -1) vectors, and one has a single difference of 1, which
  // falls in just one 4x4 block at every size.
  const Pattern patterns[] = {
      {"flat", [](int, int) { return 255; }, [](int, int) { return 0; }},
      {"columns", [](int x, int) { return x % 4 == 3 ? 0 : 255; }, [](int x, int) { return x % 4 == 3 ? 255 : 0; }},
      {"signs", [&](int x, int y) { return kSign[x % 4] * kSign[y % 4] > 0 ? 255 : 0; },
       [&](int x, int y) { return kSign[x % 4] * kSign[y % 4] > 0 ? 0 : 255; }},
      {"one", [](int x, int y) { return x == 1 && y == 2 ? 101 : 100; }, [](int, int) { return 100; }},
  };
  for (const Pattern& p : patterns) {
    Area::Set(pa, s, 16, 16, p.fa);
    Area::Set(pb, s, 16, 16, p.fb);
    for (const CostKernel& k : CostKernels()) {
      if (!HostCanRun(LevelFlags(k.level))) continue;
      ASSERT_EQ(k.fn(pa, s, pb, s), k.ref(pa, s, pb, s)) << k.name << " " << p.name;
      const int area = k.w * k.h;
      // The vector (1, 1, 1, -1) transforms to four values of magnitude 2, sum 8, and the constant
      // direction gives 4. A 4x4 block thus totals 8 * 4 * 255, half of which is 16 * 255, or 255
      // per sample.
      if (IsSatd(k) && std::string(p.name) == "columns") {
        EXPECT_EQ(k.fn(pa, s, pb, s), area * 255) << k.name;
      }
      // Here both directions give a sum of 8, so a 4x4 block totals 64 * 255 and half of that is
      // 510 per sample. At 16x16 the result is 130560, which no longer fits 16 bits.
      if (IsSatd(k) && std::string(p.name) == "signs") {
        EXPECT_EQ(k.fn(pa, s, pb, s), area * 2 * 255) << k.name;
      }
      // A flat difference leaves one coefficient, 16 * 255 in a 4x4 block; halved, it is 8 * 255,
      // or half of 255 per sample.
      if (IsSatd(k) && std::string(p.name) == "flat") {
        EXPECT_EQ(k.fn(pa, s, pb, s), area / 2 * 255) << k.name;
      }
      // One differing sample reaches all 16 coefficients with magnitude 1; the sum 16 is halved to
      // 8. The other 4x4 blocks add 0, so the result does not depend on the size.
      if (IsSatd(k) && std::string(p.name) == "one") {
        EXPECT_EQ(k.fn(pa, s, pb, s), 8) << k.name;
      }
      if (IsSad(k) && std::string(p.name) == "flat") {
        EXPECT_EQ(k.fn(pa, s, pb, s), area * 255) << k.name;
      }
    }
  }
}

// The 8x8-Hadamard cost: the cases where the 16-bit lane totals of a
// saturating form would cap now give the exact value in every form.
TEST(DistortionKernelTest, Sa8dCasesAreExactInEveryForm) {
  struct Form {
    const char* name;
    PSampleSadSatdCostFunc fn;
    const char* level;
  };
  // The portable form is in the list as well, so the literal values below pin it too and not just
  // the agreement between the forms.
  const Form forms[] = {{"c", SampleSa8d16x16_c, "portable"},
                        {"sse2", SampleSa8d16x16_sse2, "sse2"},
                        {"avx", SampleSa8d16x16_avx, "avx"}};
  // Entry (i, j) of the 8x8 Hadamard matrix: +1 when i & j has an even number of set bits. h(3, 1)
  // is -1 (one common bit) and h(3, 3) is +1 (two).
  auto h = [](int i, int j) { return __builtin_popcount(i & j) % 2 == 0 ? 1 : -1; };
  const int kRowPattern[4][8] = {{1, 1, 1, 1, 1, 1, 1, 1},
                                 {1, 1, -1, -1, 1, 1, -1, -1},
                                 {1, 1, -1, -1, 1, 1, -1, -1},
                                 {-1, -1, 1, 1, -1, -1, 1, 1}};
  struct Case {
    const char* name;
    std::function<int(int, int)> sign;  // +1: first 255 and second 0; -1 the reverse; 0 both 100
    int want;
  };
  // The expected cost is a quarter of the coefficient sum over the four 8x8 blocks. Flat gives one
  // coefficient of 64 * 255 = 16320 per block, so 4 * 16320 / 4 = 16320. The sign pattern is the
  // Hadamard matrix itself and gives 64 coefficients of 8 * 255 = 2040 per block, hence 130560.
  const Case cases[] = {
      {"identical", [](int, int) { return 0; }, 0},
      {"flat", [](int, int) { return 1; }, 16320},
      {"sign pattern", [&](int x, int y) { return h(y % 8, x % 8); }, 130560},
      {"vertical stripes",
       [](int x, int) {
         const int c = x % 8;
         return c == 0 || c == 1 || c == 2 || c == 4 || c == 7 ? 1 : -1;
       },
       40800},
      {"row pattern", [&](int x, int y) { return kRowPattern[y % 4][x % 8]; }, 40800},
  };
  Area a(3), b(4);
  uint8_t* pa = a.At(0);
  uint8_t* pb = b.At(7);
  const int sa = 48, sb = 16;
  for (const Form& f : forms) {
    if (!HostCanRun(LevelFlags(f.level))) continue;
    for (const Case& c : cases) {
      // Together the two fills make differences of 255, -255 or 0. Exchanging the blocks only
      // negates them, so the cost must stay the same.
      Area::Set(pa, sa, 16, 16, [&](int x, int y) { return c.sign(x, y) > 0 ? 255 : c.sign(x, y) < 0 ? 0 : 100; });
      Area::Set(pb, sb, 16, 16, [&](int x, int y) { return c.sign(x, y) > 0 ? 0 : c.sign(x, y) < 0 ? 255 : 100; });
      EXPECT_EQ(f.fn(pa, sa, pb, sb), c.want) << f.name << " " << c.name;
      EXPECT_EQ(f.fn(pb, sb, pa, sa), c.want) << f.name << " " << c.name << " exchanged";
    }
    for (int d : {255, 1}) {
      Area::Set(pa, sa, 16, 16, [&](int x, int y) { return x == 5 && y == 9 ? d : 0; });
      Area::Set(pb, sb, 16, 16, [](int, int) { return 0; });
      // A single sample reaches all 64 coefficients of its 8x8 block with its own magnitude: 64 *
      // 255 / 4 = 4080 and 64 * 1 / 4 = 16.
      EXPECT_EQ(f.fn(pa, sa, pb, sb), d == 255 ? 4080 : 16) << f.name << " one sample " << d;
    }
  }
}

// A page the kernel must not touch right after (or before) the block.
class GuardPages {
 public:
  // Maps four pages and makes the first and last inaccessible, so the two in the middle are
  // readable with a forbidden page on either side. A stray access there kills the process with a
  // fault; it does not show as a failed expectation.
  GuardPages() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map_ = static_cast<uint8_t*>(
        mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(mprotect(map_, page_, PROT_NONE), 0);
    EXPECT_EQ(mprotect(map_ + 3 * page_, page_, PROT_NONE), 0);
    // The same value fills the readable pages of every instance, so distances between blocks of
    // two instances must be 0.
    std::memset(map_ + page_, 77, 2 * page_);
  }
  ~GuardPages() { munmap(map_, 4 * page_); }
  // A block of w x h at stride s whose last sample is the last readable byte.
  uint8_t* EndBlock(int w, int h, int s) { return map_ + 3 * page_ - w - static_cast<size_t>(h - 1) * s; }
  // One whose first sample is the first readable byte.
  uint8_t* StartBlock() { return map_ + page_; }

 private:
  size_t page_;
  uint8_t* map_;
};

TEST(DistortionKernelTest, NoReadOutsideTheBlocks) {
  GuardPages src, ref;
  for (const CostKernel& k : CostKernels()) {
    if (!HostCanRun(LevelFlags(k.level))) continue;
    // These strides put the 8-wide end blocks at multiples of 8 within a line, never at 57..63, so
    // the realigning path, which does read around the rows, is not taken here.
    for (int s : {k.w, 16, 64}) {
      EXPECT_EQ(k.fn(src.EndBlock(k.w, k.h, s), s, ref.EndBlock(k.w, k.h, s), s), 0) << k.name;
      EXPECT_EQ(k.fn(src.StartBlock(), s, ref.StartBlock(), s), 0) << k.name;
    }
  }
}

// Returns the counts gathered so far and sets them to zero. Calling it just before a kernel drops
// what earlier calls left, and calling it just after gives the count of that kernel alone.
SSadRealignCounts TakeCounts() {
  const SSadRealignCounts c = SadRealignCounts();
  SadRealignCounts() = SSadRealignCounts{};
  return c;
}
uint32_t Total(const uint32_t* p, int n) {
  uint32_t t = 0;
  for (int i = 0; i < n; ++i) t += p[i];
  return t;
}

// 8-wide cache-line forms: the plain SAD at every line offset and stride;
// the realigning path runs exactly at offsets 57..63.
TEST(DistortionKernelTest, EightWideLineSplitPathsByOffset) {
  struct Form {
    const char* name;
    PSampleSadSatdCostFunc fn, ref;
    int h;
  };
  const Form forms[] = {{"SampleSad8x8_sse2", SampleSad8x8_sse2, SampleSad8x8_c, 8},
                        {"PixelSad8x16_mmxext_cacheline64", PixelSad8x16_mmxext_cacheline64, SampleSad8x16_c, 16},
                        {"PixelSad8x8_mmxext_cacheline64", PixelSad8x8_mmxext_cacheline64, SampleSad8x8_c, 8},
                        {"PixelSad8x4_mmxext_cacheline64", PixelSad8x4_mmxext_cacheline64, SampleSad8x4_c, 4}};
  Area a(5), b(6);
  for (const Form& f : forms)
    for (int stride : {64, 16 * 5 + 3, 72 + 3, -(72 + 3)})
      for (int offset = 0; offset < 64; ++offset) {
        TakeCounts();
        const uint8_t* r = b.At(offset);
        ASSERT_EQ(f.fn(a.At(0), 16, r, stride), f.ref(a.At(0), 16, r, stride))
            << f.name << " offset " << offset << " stride " << stride;
        const SSadRealignCounts c = TakeCounts();
        // Eight bytes starting at 56 end exactly at the line's end; from 57 on the row crosses
        // into the next line.
        const bool split = offset >= 57;
        ASSERT_EQ(Total(c.uiWidth8, 8), split ? 1u : 0u) << f.name << " offset " << offset;
        if (split) {
          // The counter index is the misalignment within an 8-byte word: offset 57 counts in entry
          // 1 and offset 63 in entry 7.
          EXPECT_EQ(c.uiWidth8[offset % 8], 1u) << f.name << " offset " << offset;
        }
      }
}

// 16-wide cache-line forms: realigning at 49..55 and 57..63 (second strides
// multiples of 16), the plain SSE2 kernel at 56 and below 49.
TEST(DistortionKernelTest, SixteenWideLineSplitPathsByOffset) {
  if (!HostCanRun(LevelFlags("ssse3"))) GTEST_SKIP() << "no SSSE3";
  struct Form {
    const char* name;
    PSampleSadSatdCostFunc fn, ref;
  };
  const Form forms[] = {{"PixelSad16x16_ssse3_cacheline64", PixelSad16x16_ssse3_cacheline64, SampleSad16x16_c},
                        {"PixelSad16x8_ssse3_cacheline64", PixelSad16x8_ssse3_cacheline64, SampleSad16x8_c}};
  alignas(16) uint8_t packed[256];
  Area a(7), b(8);
  std::memcpy(packed, a.At(0), sizeof(packed));
  for (const Form& f : forms)
    for (int stride : {1344, 1344 + 64, 48, -1344})
      for (int offset = 0; offset < 64; ++offset) {
        TakeCounts();
        const uint8_t* r = b.At(offset);
        ASSERT_EQ(f.fn(packed, 16, r, stride), f.ref(packed, 16, r, stride))
            << f.name << " offset " << offset << " stride " << stride;
        const SSadRealignCounts c = TakeCounts();
        // A 16-byte row crosses the line from offset 49 on. Offset 56 crosses too but goes to the
        // plain kernel, so entries 1..7 and 9..15 of the counter are reached and entry 8 stays 0.
        const bool split = (offset >= 49 && offset <= 55) || offset >= 57;
        ASSERT_EQ(Total(c.uiWidth16, 16), split ? 1u : 0u) << f.name << " offset " << offset;
        if (split) {
          EXPECT_EQ(c.uiWidth16[offset % 16], 1u) << f.name << " offset " << offset;
        }
      }
  // 255 against 0 at offset 63.
  std::memset(packed, 255, sizeof(packed));
  uint8_t* r = b.At(63);
  Area::Set(r, 1344, 16, 16, [](int, int) { return 0; });
  // Each row has one byte in the first line and 15 in the next. The sum 256 * 255 = 65280 is the
  // largest a 16x16 SAD can give.
  EXPECT_EQ(PixelSad16x16_ssse3_cacheline64(packed, 16, r, 1344), 65280);
}

// One size and level of the multi-reference SADs: the three- and four-reference kernels under
// test, each with its portable counterpart.
struct RefsKernel {
  const char* name;
  PSampleSadThreeRefsFunc three;
  PSampleSadFourRefsFunc four;
  PSampleSadThreeRefsFunc threeRef;
  PSampleSadFourRefsFunc fourRef;
  int w, h;
  const char* level;
  bool copiesEntry2;  // entry 3 of a three-reference call
};

const std::vector<RefsKernel>& RefsKernels() {
// Builds all names from size and suffix: (16, 8, _sse2) gives SampleSadThreeRefs16x8_sse2 and its
// four-reference twin, paired with the portable SampleSadThreeRefs16x8_c and
// SampleSadFourRefs16x8_c.
#define LUMEN_REFS(W, H, Suffix, Level, Copy)                                                                   \
  {"SampleSad*Refs" #W "x" #H #Suffix, SampleSadThreeRefs##W##x##H##Suffix, SampleSadFourRefs##W##x##H##Suffix, \
   SampleSadThreeRefs##W##x##H##_c, SampleSadFourRefs##W##x##H##_c, W, H, Level, Copy}
  static const std::vector<RefsKernel> k = {
      LUMEN_REFS(16, 16, _mmxext, "mmxext", false),
      LUMEN_REFS(16, 8, _mmxext, "mmxext", false),
      LUMEN_REFS(8, 16, _mmxext, "mmxext", false),
      LUMEN_REFS(8, 8, _mmxext, "mmxext", false),
      LUMEN_REFS(4, 4, _mmxext, "mmxext", false),
      LUMEN_REFS(8, 4, _mmxext, "mmxext", false),
      LUMEN_REFS(4, 8, _mmxext, "mmxext", false),
      LUMEN_REFS(8, 16, _mmxext_cacheline64, "mmxext", false),
      LUMEN_REFS(8, 8, _mmxext_cacheline64, "mmxext", false),
      LUMEN_REFS(16, 16, _sse2, "sse2", false),
      LUMEN_REFS(16, 8, _sse2, "sse2", false),
      LUMEN_REFS(8, 16, _sse2, "sse2", false),
      LUMEN_REFS(8, 8, _sse2, "sse2", false),
      LUMEN_REFS(8, 4, _sse2, "sse2", false),
      LUMEN_REFS(16, 16, _sse3, "sse3_cl64", false),
      LUMEN_REFS(16, 8, _sse3, "sse3_cl64", false),
      LUMEN_REFS(16, 16, _ssse3, "ssse3", true),
      LUMEN_REFS(16, 8, _ssse3, "ssse3", true),
      LUMEN_REFS(16, 16, _ssse3_cacheline64, "ssse3", false),
      LUMEN_REFS(16, 8, _ssse3_cacheline64, "ssse3", false),
      LUMEN_REFS(16, 16, _avx, "avx", true),
      LUMEN_REFS(16, 8, _avx, "avx", true),
      LUMEN_REFS(16, 16, _avx2, "avx2", true),
      LUMEN_REFS(16, 8, _avx2, "avx2", true),
  };
#undef LUMEN_REFS
  return k;
}

// Picks out the two SSSE3 line-split entries by name; the MMXEXT ones have a different suffix and
// no limit on the stride.
bool IsSixteenWideLineForm(const RefsKernel& k) { return std::strstr(k.name, "ssse3_cacheline64") != nullptr; }

// Every three- and four-reference kernel: the portable outputs in argument
// order, with references at every line offset, and entry 3 of a
// three-reference call copied or left alone as the kernel's level says.
TEST(DistortionKernelTest, RefsKernelsEqualPortableAtEveryOffset) {
  Area src(9), ref(10);
  alignas(16) uint8_t packed[256];
  std::memcpy(packed, src.At(0), sizeof(packed));
  for (const RefsKernel& k : RefsKernels()) {
    if (!HostCanRun(LevelFlags(k.level))) continue;
    // The realigning 16-wide path needs second strides that are multiples of 16.
    const std::vector<int> strides = IsSixteenWideLineForm(k) ? std::vector<int>{1344, 1408, -1344}
                                                              : std::vector<int>{64, 83, 75, -75, 1344};
    for (int stride : strides)
      for (int offset = 0; offset < 64; ++offset) {
        // The references sit at different positions so that a swapped output shows. r0 visits
        // every line offset in turn, r2 visits them all in another order because 7 and 64 have no
        // common factor, and r3 moves downwards as offset grows.
        const uint8_t* r0 = ref.At(offset);
        const uint8_t* r1 = ref.At(offset + 2 * stride + 7);
        const uint8_t* r2 = ref.At((offset * 7) % 64 + 128);
        const uint8_t* r3 = ref.At(-offset - 3 * stride + 60);
        // A SAD is never negative, so -1 marks an entry that was not written. Entry 3 of the
        // three-reference call is checked against it.
        alignas(16) int32_t got[4] = {-1, -1, -1, -1}, want[4] = {-1, -1, -1, -1};
        k.three(packed, r0, r1, r2, stride, got);
        k.threeRef(packed, r0, r1, r2, stride, want);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(got[i], want[i]) << k.name << " three " << i << " offset " << offset;
        EXPECT_EQ(got[3], k.copiesEntry2 ? want[2] : -1) << k.name << " entry 3";
        k.four(packed, r0, r1, r2, r3, stride, got);
        k.fourRef(packed, r0, r1, r2, r3, stride, want);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(got[i], want[i]) << k.name << " four " << i << " offset " << offset;
      }
  }
}

// A packed source of 255 against references of 0: 255 per sample; equal
// pointers give equal outputs.
TEST(DistortionKernelTest, RefsKernelsLargestValues) {
  alignas(16) uint8_t packed[256];
  std::memset(packed, 255, sizeof(packed));
  std::vector<uint8_t> zeros(64 * 40, 0);
  // Starts 144 bytes into the buffer, which leaves readable bytes before the block for the forms
  // that read around their rows, and room after it for 16 rows from z + 64.
  const uint8_t* z = zeros.data() + 64 * 2 + 16;
  for (const RefsKernel& k : RefsKernels()) {
    if (!HostCanRun(LevelFlags(k.level))) continue;
    alignas(16) int32_t out[4];
    // The first two references are the same pointer and must give the same sum; z + 1 adds a
    // misaligned one.
    k.four(packed, z, z, z + 1, z + 64, 64, out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], k.w * k.h * 255) << k.name << " " << i;
  }
}

// The split-line forms: candidates at offsets 0..48 or 56 take the plain
// path; one at 63 takes the body for 15 with the same sums.
TEST(DistortionKernelTest, SplitLineFormsTakeBody15OnlyForTheStraddlingCandidate) {
  if (!HostCanRun(LevelFlags("ssse3"))) GTEST_SKIP() << "no SSSE3";
  Area src(11), ref(12);
  alignas(16) uint8_t packed[256];
  std::memcpy(packed, src.At(0), sizeof(packed));
  const int s = 1344;
  alignas(16) int32_t got[4], want[4];
  for (int plain : {0, 17, 48, 56}) {
    TakeCounts();
    // 1344 is 21 * 64, so all four references have the line offset plain and none may enter the
    // realigning path.
    SampleSadFourRefs16x16_ssse3_cacheline64(packed, ref.At(plain), ref.At(plain + 64), ref.At(s + plain),
                                             ref.At(2 * s + 64 + plain), s, got);
    EXPECT_EQ(Total(TakeCounts().uiWidth16, 16), 0u) << plain;
  }
  for (auto three : {SampleSadThreeRefs16x16_ssse3_cacheline64, SampleSadThreeRefs16x8_ssse3_cacheline64}) {
    TakeCounts();
    // Only the second reference, at 127, is at position 63 of its line; the other two start at 0.
    // Hence one count in entry 15 and no other.
    three(packed, ref.At(0), ref.At(63 + 64), ref.At(64 * 2), s, got);
    const SSadRealignCounts c = TakeCounts();
    EXPECT_EQ(c.uiWidth16[15], 1u);
    EXPECT_EQ(Total(c.uiWidth16, 16), 1u);
    SampleSadThreeRefs16x16_sse2(packed, ref.At(0), ref.At(63 + 64), ref.At(64 * 2), s, want);
    // want holds the 16x16 sums at this point and is overwritten when the 16x8 form is the one
    // under test.
    if (three == SampleSadThreeRefs16x8_ssse3_cacheline64)
      SampleSadThreeRefs16x8_sse2(packed, ref.At(0), ref.At(63 + 64), ref.At(64 * 2), s, want);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]) << i;
  }
}

// With one reference at offset 60 the 8x16 cache-line form equals the plain
// kernel; at 56 it runs the plain kernel.
TEST(DistortionKernelTest, MmxextLineFormsAgreeWithThePlainKernel) {
  Area src(13), ref(14);
  alignas(16) uint8_t packed[256];
  std::memcpy(packed, src.At(0), sizeof(packed));
  alignas(16) int32_t got[4] = {}, want[4] = {};
  TakeCounts();
  SampleSadThreeRefs8x16_mmxext_cacheline64(packed, ref.At(0), ref.At(60), ref.At(128), 64, got);
  // Of the three references only the one at 60 crosses its line (60 + 8 is past 64), so a single
  // realigned SAD is counted for the call.
  EXPECT_EQ(Total(TakeCounts().uiWidth8, 8), 1u);
  SampleSadThreeRefs8x16_mmxext(packed, ref.At(0), ref.At(60), ref.At(128), 64, want);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]) << i;
  SampleSadThreeRefs8x16_mmxext_cacheline64(packed, ref.At(0), ref.At(56), ref.At(128), 64, got);
  EXPECT_EQ(Total(TakeCounts().uiWidth8, 8), 0u);
}

// Cross SADs and the 8x4 SSD pair against the portable forms.
TEST(DistortionKernelTest, CrossAndSsdEqualPortable) {
  if (!HostCanRun(LevelFlags("sse2"))) GTEST_SKIP();
  struct Cross {
    const char* name;
    PSampleSadCrossFunc fn, ref;
    int w, h;
  };
  const Cross forms[] = {{"16x16", SampleSadCross16x16_sse2, SampleSadCross16x16_c, 16, 16},
                         {"16x8", SampleSadCross16x8_sse2, SampleSadCross16x8_c, 16, 8},
                         {"8x16", SampleSadCross8x16_sse2, SampleSadCross8x16_c, 8, 16},
                         {"8x8", SampleSadCross8x8_sse2, SampleSadCross8x8_c, 8, 8},
                         {"4x4", SampleSadCross4x4_sse2, SampleSadCross4x4_c, 4, 4}};
  Area a(15), b(16);
  for (const Cross& f : forms)
    for (int sa : {16, 23, -19})
      for (int sb : {64, 37, -45})
        for (int off = 0; off < 64; off += 7) {
          // The fifth entry is a marker: the kernel must write four results and no more.
          int32_t got[5] = {0, 0, 0, 0, -7}, want[4];
          f.fn(a.At(off), sa, b.At(off * 3), sb, got + 0);
          f.ref(a.At(off), sa, b.At(off * 3), sb, want);
          for (int i = 0; i < 4; ++i) ASSERT_EQ(got[i], want[i]) << f.name << " " << i;
          ASSERT_EQ(got[4], -7) << f.name;
        }
  // The row above equal to the source: output 0 is 0; 255 against 0: 65280.
  uint8_t* r = b.At(64);
  Area::Set(r - 64, 64, 16, 1, [](int, int) { return 0; });
  for (const Cross& f : forms) {
    // The source copies the block one row above r, including the zeroed row, so the up output,
    // entry 0, must be 0. This pins the order of the outputs.
    Area::Set(a.At(0), 16, f.w, f.h, [&](int x, int y) { return r[(y - 1) * 64 + x]; });
    int32_t got[4];
    f.fn(a.At(0), 16, r, 64, got);
    EXPECT_EQ(got[0], 0) << f.name;
  }
  Area::Set(a.At(0), 16, 16, 16, [](int, int) { return 255; });
  // r - 65 is one row up and one sample left at stride 64, so 18 x 18 zeros cover the block and
  // the one-sample border that the four shifted blocks read.
  Area::Set(r - 65, 64, 18, 18, [](int, int) { return 0; });
  int32_t got[4];
  SampleSadCross16x16_sse2(a.At(0), 16, r, 64, got);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], 65280) << i;

  for (int sa : {8, 13, -11})
    for (int sb : {8, 64, -9}) {
      // The third entry is a marker against a write beyond the two outputs.
      int32_t ssd[3] = {0, 0, -7}, want[2];
      SampleSsd4x4Blocks8x4_sse2(a.At(5), sa, b.At(9), sb, ssd);
      SampleSsd4x4Blocks8x4_c(a.At(5), sa, b.At(9), sb, want);
      EXPECT_EQ(ssd[0], want[0]);
      EXPECT_EQ(ssd[1], want[1]);
      EXPECT_EQ(ssd[2], -7);
    }
  // The left block differs by 255 everywhere and gives 16 * 65025 = 1040400, which needs more than
  // 16 bits. The right block is equal in both areas, so a nonzero second output would mean the
  // halves had been mixed.
  Area::Set(a.At(0), 16, 8, 4, [](int x, int) { return x < 4 ? 255 : 9; });
  Area::Set(b.At(0), 16, 8, 4, [](int x, int) { return x < 4 ? 0 : 9; });
  int32_t ssd[2];
  SampleSsd4x4Blocks8x4_sse2(a.At(0), 16, b.At(0), 16, ssd);
  EXPECT_EQ(ssd[0], 16 * 255 * 255);
  EXPECT_EQ(ssd[1], 0);
  int32_t quad[4], quadWant[4];
  // The first quadrant starts at position 61 of its line and so takes the 8x8 kernel's realigning
  // path; the others start at 5, 37 and 45 and take the plain one.
  SampleSad8x8Blocks16x16_sse2(a.At(3), 29, b.At(61), 77, quad);
  SampleSad8x8Blocks16x16_c(a.At(3), 29, b.At(61), 77, quadWant);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(quad[i], quadWant[i]) << i;
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
