// Look-ahead kernels against references written here: integral passes,
// half-resolution planes, propagation amount and distribution, and the
// 8.8 fixed-point pack and unpack, with the bytes each reads and writes.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/lookahead_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

using h264test::HostCanRun;

// The AVX-512 answer comes from its own query rather than a flag word, and AVX2 has to be usable
// as well.
bool CanAvx512() { return HostCanRun(CPU_FLAG_AVX2) && h264test::HostHasAvx512(); }

using h264test::PageEnd;

// Rounds an address up to a multiple of a by adding a - 1 and clearing the low bits, which works
// only when a is a power of two. With a = 64, address 70 becomes 133 and then 128. The result can
// lie up to a - 1 bytes after p, so the buffer needs that much slack.
template <class T>
T* AlignUp(void* p, size_t a) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

// ---- Integral images ----

using RowFn = void (*)(uint16_t*, const uint8_t*, intptr_t);
// One form of the horizontal pass with the facts the tests depend on: the CPU flags it needs, the
// width of its sum and how far it reads. A form whose flags the host lacks is skipped.
struct RowForm {
  const char* name;
  RowFn fn;
  VaroCpuFlags needs;
  // Number of neighbouring plane bytes, starting at column x, that are summed into element x.
  int window;
  int readPast;  // plane bytes read past the stride
};
const RowForm kRowForms[] = {
    {"Row4_sse41", IntegralAccumulateRow4_sse41, CPU_FLAG_SSE41 | CPU_FLAG_SSSE3, 4, 16},
    {"Row4_avx2", IntegralAccumulateRow4_avx2, CPU_FLAG_AVX2, 4, 8},
    {"Row8_sse41", IntegralAccumulateRow8_sse41, CPU_FLAG_SSE41 | CPU_FLAG_SSSE3, 8, 16},
    {"Row8_avx", IntegralAccumulateRow8_avx, CPU_FLAG_AVX, 8, 16},
    {"Row8_avx2", IntegralAccumulateRow8_avx2, CPU_FLAG_AVX2, 8, 8},
};

TEST(IntegralImageTest, HorizontalPassAddsWindowSumsToTheRowAboveAndReadsTheStatedBytes) {
  constexpr int kStride = 64;
  std::mt19937 rng(1);
  for (const auto& f : kRowForms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    for (int trial = 0; trial < 3; ++trial) {
      // Plane bytes 0 .. stride + readPast - 1 end at a no-access page
      // (79 for the 16-wide forms, 71 for the 32-wide ones).
      PageEnd page(4096);
      uint8_t* plane = page.End(kStride + f.readPast);
      for (int i = 0; i < kStride + f.readPast; ++i) plane[i] = trial == 0 ? 255 : static_cast<uint8_t>(rng());
      alignas(64) uint16_t table[4 * kStride];
      // The table has four rows: a guard row, the row above, the output row and another guard row.
      // The fill value in the two guards shows up any store that strays out of the output row.
      for (auto& v : table) v = 0xBEEF;
      uint16_t* above = table + kStride;
      uint16_t* row = table + 2 * kStride;
      // Trial 0 starts from zero so the sums have known values, trial 1 starts at 65000 so that
      // large windows wrap past 16 bits, and trial 2 is random.
      for (int x = 0; x < kStride; ++x) above[x] = trial == 0 ? 0 : trial == 1 ? 65000 : static_cast<uint16_t>(rng());
      // The kernel gets no pointer to the row above. It finds it one stride before the output,
      // which is why the two rows must be adjacent in the table.
      f.fn(row, plane, kStride);
      for (int x = 0; x < kStride; ++x) {
        int sum = 0;
        for (int k = 0; k < f.window; ++k) sum += plane[x + k];
        ASSERT_EQ(row[x], static_cast<uint16_t>(above[x] + sum)) << x;
        if (trial == 0) {
          // With 255 everywhere and zero above, four bytes give 4 * 255 = 1020 and eight give
          // 2040.
          ASSERT_EQ(row[x], f.window == 4 ? 1020 : 2040);
        }
      }
      for (int x = 0; x < kStride; ++x) {
        ASSERT_EQ(table[x], 0xBEEF);
        ASSERT_EQ(table[3 * kStride + x], 0xBEEF);
      }
    }
  }
  // The wrap: 65000 above and a window of 255s.
  alignas(32) uint16_t rows[2 * 64];
  alignas(16) uint8_t plane[64 + 16];
  memset(plane, 255, sizeof(plane));
  for (int x = 0; x < 64; ++x) rows[x] = 65000;
  IntegralAccumulateRow4_sse41(rows + 64, plane, 64);
  // 65000 + 4 * 255 = 66020, and 66020 - 65536 = 484. The pass must wrap and not saturate, because
  // the later subtraction of two rows cancels the wrap.
  EXPECT_EQ(rows[64], 484);
}

// Each row holds running totals, so subtracting a row from the one eight below leaves the sum of
// the eight rows between them. The result replaces the upper row, modulo 65536.
void RefBox8(std::vector<uint16_t>& t, int row, int stride) {
  for (int x = 0; x < stride; ++x)
    t[row * stride + x] = static_cast<uint16_t>(t[(row + 8) * stride + x] - t[row * stride + x]);
}

// Expects rows built with the 4-wide window. A 4x4 sum is the difference of rows four apart; an
// 8x8 sum joins two 4-wide windows, at x and x + 4, over eight rows. For the last four columns, x
// + 4 runs on into the start of the next row, so the table needs entries beyond row 8.
void RefBox4And8(std::vector<uint16_t>& s8, std::vector<uint16_t>& s4, int stride) {
  // The copy is needed because s8 is overwritten from the left while later columns still use the
  // original totals.
  const std::vector<uint16_t> old = s8;
  for (int x = 0; x < stride; ++x) {
    s4[x] = static_cast<uint16_t>(old[4 * stride + x] - old[x]);
    s8[x] = static_cast<uint16_t>(old[8 * stride + x] + old[8 * stride + x + 4] - old[x] - old[x + 4]);
  }
}

// One form of the vertical pass. A null box8 means the form has only the combined 4 and 8 kernel,
// so callers must test the pointer first.
struct BoxForms {
  const char* name;
  void (*box8)(uint16_t*, intptr_t);
  void (*box48)(uint16_t*, uint16_t*, intptr_t);
  VaroCpuFlags needs;
};
const BoxForms kBoxForms[] = {
    {"mmx", IntegralBoxSum8Rows_mmx, IntegralBoxSum4And8_mmx, 0},
    {"sse2", IntegralBoxSum8Rows_sse2, IntegralBoxSum4And8_sse2, 0},
    {"ssse3", nullptr, IntegralBoxSum4And8_ssse3, CPU_FLAG_SSSE3},
    {"avx2", IntegralBoxSum8Rows_avx2, IntegralBoxSum4And8_avx2, CPU_FLAG_AVX2},
};

TEST(IntegralImageTest, VerticalPassesWrapAndWriteOnlyTheirColumns) {
  constexpr int kStride = 64, kRows = 10;
  std::mt19937 rng(2);
  for (const auto& f : kBoxForms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    // A table of 10 rows plus slack, 32-byte aligned; row 0 is the target.
    alignas(64) uint16_t mem[(kRows + 1) * kStride];
    std::vector<uint16_t> t(mem, mem + (kRows + 1) * kStride);
    for (auto& v : t) v = static_cast<uint16_t>(rng());
    if (f.box8) {
      memcpy(mem, t.data(), sizeof(mem));
      // 50 - 100 is -50, which is 65486 as an unsigned 16-bit value. The same two entries are
      // planted in the reference table so the full comparison still holds.
      mem[0] = 100;
      mem[8 * kStride] = 50;
      t[0] = 100;
      t[8 * kStride] = 50;
      f.box8(mem, kStride);
      RefBox8(t, 0, kStride);
      EXPECT_EQ(mem[0], 65486);
      // Comparing the complete table, not just row 0, also proves that the rows below the target
      // were left alone.
      ASSERT_EQ(memcmp(mem, t.data(), sizeof(mem)), 0);
    }
    alignas(64) uint16_t sum4[3 * kStride];
    for (auto& v : sum4) v = 0xBEEF;
    // Row 0 of t may now hold box sums from the step above. Copying again gives kernel and
    // reference the same starting table, whether or not box8 ran.
    memcpy(mem, t.data(), sizeof(mem));
    std::vector<uint16_t> s4(kStride);
    f.box48(mem, sum4 + kStride, kStride);
    RefBox4And8(t, s4, kStride);
    ASSERT_EQ(memcmp(mem, t.data(), sizeof(mem)), 0);  // sum8 row 0 only
    ASSERT_EQ(memcmp(sum4 + kStride, s4.data(), kStride * 2), 0);
    // The rows before and after the 4x4 output must keep their fill value.
    for (int x = 0; x < kStride; ++x) ASSERT_TRUE(sum4[x] == 0xBEEF && sum4[2 * kStride + x] == 0xBEEF);
  }
}

// Runs both passes together on a flat plane, pairing the 8-wide rows with box8 and the 4-wide rows
// with box48. After r rows an entry holds r * window * v, so the expected sums follow by hand; the
// largest, 64 * 255 = 16320, fits in 16 bits.
TEST(IntegralImageTest, ConstantPlaneGivesBoxSumsOf16And64TimesTheValue) {
  constexpr int kStride = 64, kRows = 10;
  for (int v : {1, 77, 255}) {
    alignas(16) uint8_t plane[kStride + 16];
    memset(plane, v, sizeof(plane));
    for (const auto& row : kRowForms) {
      if (!HostCanRun(row.needs)) continue;
      for (const auto& box : kBoxForms) {
        if (!HostCanRun(box.needs) || (row.window == 8 && !box.box8)) continue;
        SCOPED_TRACE(std::string(row.name) + " " + box.name + " " + std::to_string(v));
        // Row 0 must be zero, since the first accumulated row adds to it.
        alignas(64) uint16_t t[(kRows + 1) * kStride] = {};
        for (int r = 1; r <= kRows; ++r) row.fn(t + r * kStride, plane, kStride);
        if (row.window == 8) {
          box.box8(t + kStride, kStride);
          // Row 9 minus row 1 is 72v - 8v = 64v.
          for (int x = 0; x < kStride; ++x) ASSERT_EQ(t[kStride + x], 64 * v);
        } else {
          alignas(64) uint16_t s4[kStride];
          box.box48(t + kStride, s4, kStride);
          for (int x = 0; x < kStride; ++x) {
            ASSERT_EQ(s4[x], 16 * v);
            // In the last four columns the right-hand window comes from the next row, yet the flat
            // plane still gives the same sum: (36v + 40v) - (4v + 8v) = 64v.
            ASSERT_EQ(t[kStride + x], 64 * v);
          }
        }
      }
    }
  }
}

// ---- Half-resolution planes ----

struct HalfResForm {
  const char* name;
  PBuildHalfResPlanes fn;
  VaroCpuFlags needs;
  int round;      // width rounding (8: none, width a multiple of 8)
  int readPast;   // source columns read past 2 * rounded width
  // Alignment in bytes of the source rows. The readable extent is rounded up to it so that the
  // source can be aligned and still end at the guard page.
  int align;
};
const HalfResForm kHalfResForms[] = {
    {"mmx", BuildHalfResPlanes_mmx, 0, 8, 0, 1},
    {"sse2", BuildHalfResPlanes_sse2, 0, 16, 15, 16},
    {"ssse3", BuildHalfResPlanes_ssse3, CPU_FLAG_SSSE3, 16, 15, 16},
    {"avx", BuildHalfResPlanes_avx, CPU_FLAG_AVX, 16, 15, 16},
    {"avx2", BuildHalfResPlanes_avx2, CPU_FLAG_AVX2, 32, 0, 32},
};

// Halves round up, as the packed byte average instructions do: Avg(0, 1) is 1.
inline int Avg(int a, int b) { return (a + b + 1) >> 1; }

// Runs `f` on `src` (rows 2H + 1, the last ending `extent` bytes after its
// start at a no-access page) and checks the four planes against the
// reference, rows 0 .. H - 1 and columns 0 .. Wr - 1 exactly.
void CheckHalfRes(const HalfResForm& f, int w, int h, const std::function<uint8_t(int, int)>& sample) {
  constexpr int kSrcStride = 160, kDstStride = 64;
  // The wider forms process whole vectors, so a width of 20 yields 32 output columns. The 8-wide
  // form takes the width as given.
  const int kWr = f.round == 8 ? w : (w + f.round - 1) / f.round * f.round;
  const int kExtent = 2 * kWr + 1 + f.readPast;
  const int kAlignedExtent = (kExtent + f.align - 1) / f.align * f.align;
  PageEnd page(2 * h * kSrcStride + 4096);
  uint8_t* src = page.End(2 * h * kSrcStride + kAlignedExtent);
  // The last source row is filled only up to the extent, because the bytes after it are on the
  // no-access page.
  for (int y = 0; y <= 2 * h; ++y)
    for (int x = 0; x < (y == 2 * h ? kAlignedExtent : kSrcStride); ++x) src[y * kSrcStride + x] = sample(x, y);
  if (f.align == 16) {
    ASSERT_EQ(kAlignedExtent, kExtent);  // the 16-wide forms read exactly this far
  }
  // Each plane gets one spare row to catch stores below the picture, and the 64 extra bytes are
  // the slack that AlignUp may use up.
  std::vector<uint8_t> mem(4 * (h + 1) * kDstStride + 64);
  uint8_t* base = AlignUp<uint8_t>(mem.data(), 64);
  memset(base, 0xEE, 4 * (h + 1) * kDstStride);
  uint8_t* planes[4];
  for (int p = 0; p < 4; ++p) planes[p] = base + p * (h + 1) * kDstStride;
  f.fn(src, planes[0], planes[1], planes[2], planes[3], kSrcStride, kDstStride, w, h);
  for (int y = 0; y <= h; ++y)
    for (int i = 0; i < kDstStride; ++i) {
      const uint8_t* r0 = src + 2 * y * kSrcStride;
      auto up = [&](int x) { return Avg(r0[x], r0[kSrcStride + x]); };
      auto lo = [&](int x) { return Avg(r0[kSrcStride + x], r0[2 * kSrcStride + x]); };
      // Outside the produced area the fill value is expected. The conditionals below then skip the
      // averages, so the spare row does not make the reference read beyond the source.
      const bool kIn = y < h && i < kWr;
      // The first two planes use source rows 2y and 2y + 1, the last two use rows 2y + 1 and 2y +
      // 2. Within each pair the second plane starts one column further right, which is why a
      // source needs an extra row and an extra column.
      const int want[4] = {kIn ? Avg(up(2 * i), up(2 * i + 1)) : 0xEE, kIn ? Avg(up(2 * i + 1), up(2 * i + 2)) : 0xEE,
                           kIn ? Avg(lo(2 * i), lo(2 * i + 1)) : 0xEE, kIn ? Avg(lo(2 * i + 1), lo(2 * i + 2)) : 0xEE};
      for (int p = 0; p < 4; ++p) ASSERT_EQ(planes[p][y * kDstStride + i], want[p]) << "plane " << p << " " << i << "," << y;
    }
}

TEST(HalfResPlanesTest, FourPhasesFromVerticalThenHorizontalRoundingUpAverages) {
  std::mt19937 rng(3);
  std::vector<uint8_t> noise(64 * 256);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (const auto& f : kHalfResForms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    const int kW = f.round == 8 ? 24 : 20;  // 20 rounds to 32 in the wider forms
    CheckHalfRes(f, kW, 1, [](int, int) { return uint8_t{93}; });
    CheckHalfRes(f, kW, 3, [&](int x, int y) { return noise[y * 256 + x]; });
    // A width equal to the rounding unit gives a single full step with nothing rounded up.
    CheckHalfRes(f, 8 * (f.round / 8), 2, [&](int x, int y) { return noise[y * 256 + x + 1]; });
    // Top row 0, 2 and bottom row 1, 1: vertical averages 1 and 2, then 2.
    CheckHalfRes(f, kW, 1, [](int x, int y) { return uint8_t(y == 0 ? (x % 2) * 2 : y == 1 ? 1 : 0); });
    // One 1 among three 0s rounds up to 1.
    CheckHalfRes(f, kW, 1, [](int x, int y) { return uint8_t(y == 0 && x % 2 == 0); });
  }
  // Rounding twice differs from one rounded mean of four. Here (0 + 1 + 2 + 1 + 2) >> 2 would give
  // 1, and in the next line (1 + 2) >> 2 would give 0.
  EXPECT_EQ(Avg(Avg(0, 1), Avg(2, 1)), 2);
  EXPECT_EQ(Avg(Avg(1, 0), Avg(0, 0)), 1);
}

// ---- Propagation amount ----

struct PropForm {
  const char* name;
  PMbtreePropagateAmount fn;
  bool can;
  // Elements handled per iteration. Output is written in whole steps, so the count is in effect
  // rounded up to a multiple of this.
  int step;
};
// Built on call, so the host queries run when the test does.
std::vector<PropForm> PropForms() {
  return {{"sse2", MbtreePropagateAmount_sse2, true, 4},
          {"avx", MbtreePropagateAmount_avx, HostCanRun(CPU_FLAG_AVX), 8},
          {"fma3", MbtreePropagateAmount_fma3, HostCanRun(CPU_FLAG_AVX2 | CPU_FLAG_FMA), 8},
          {"avx512", MbtreePropagateAmount_avx512, CanAvx512(), 16}};
}

// Computes (p + intra * q * fps) * (intra - min(intra, cost)) / intra, rounded and clamped to 16
// bits. For p 500, intra 1000, cost 250, q 2 and fps 0.37 that is 1240 * 750 / 1000 = 930. An
// intra of zero has no quotient; the vector code ends up with a NaN that converts and saturates to
// -32768, so the reference returns that.
int RefAmount(int p, int intra, int inter, int q, float fps) {
  if (intra == 0) return -32768;
  // Only the low 14 bits are the cost. The top two are flags, which the distribution step looks
  // at.
  const int kC = inter & 0x3fff;
  const double kD = intra - std::min(intra, kC);
  const double v = std::nearbyint((p + static_cast<double>(intra) * q * fps) * kD / intra);
  return static_cast<int>(std::max(-32768.0, std::min(32767.0, v)));
}

TEST(MbtreePropagateTest, AmountsWithinOneUnitAndTheStatedEdges) {
  struct Case {
    int p, intra, inter, q;
    float fps;
    int want;
  };
  // The first pair differs only in the flag bits and must agree. A cost equal to or above intra
  // leaves nothing to propagate. In the fifth case 72935 * 50 / 100 is about 36467, which
  // saturates to 32767.
  const Case kCases[] = {{500, 1000, 0xC0FA, 2, 0.37f, 930}, {500, 1000, 0x00FA, 2, 0.37f, 930},
                         {500, 1000, 1000, 2, 0.37f, 0},     {500, 1000, 4000, 2, 0.37f, 0},
                         {65535, 100, 50, 200, 0.37f, 32767}, {100, 0, 50, 200, 0.37f, -32768}};
  for (const auto& f : PropForms()) {
    if (!f.can) continue;
    SCOPED_TRACE(f.name);
    for (const auto& c : kCases) {
      alignas(64) int16_t dst[32];
      alignas(64) uint16_t p[32], in[32], inter[32], q[32];
      for (int i = 0; i < 32; ++i) p[i] = c.p, in[i] = c.intra, inter[i] = c.inter, q[i] = c.q;
      for (auto& d : dst) d = 0x5A5A;
      f.fn(dst, p, in, inter, q, &c.fps, 5);
      // For a count of 5, the forms with steps of 4 and 8 both write 8 elements and the 16-wide
      // form writes 16. Elements after that must be untouched.
      for (int i = 0; i < 32; ++i) ASSERT_EQ(dst[i], i < f.step * ((5 + f.step - 1) / f.step) ? c.want : 0x5A5A) << i;
    }
    std::mt19937 rng(4);
    for (int trial = 0; trial < 50; ++trial) {
      alignas(64) int16_t dst[64];
      alignas(64) uint16_t p[64], in[64], inter[64], q[64];
      const float kFps = std::uniform_real_distribution<float>(0.0f, 2.0f)(rng);
      for (int i = 0; i < 64; ++i) {
        p[i] = static_cast<uint16_t>(rng() % (trial % 2 ? 65536 : 2000));
        // Intra stays within 1 .. 32767, and q below 32768, because the kernels may treat these
        // words as signed; zero intra has its own case above.
        in[i] = static_cast<uint16_t>(1 + rng() % 32767);
        inter[i] = static_cast<uint16_t>(rng());
        q[i] = static_cast<uint16_t>(rng() % (trial % 2 ? 32768 : 64));
      }
      f.fn(dst, p, in, inter, q, &kFps, 64);
      // One unit of tolerance covers kernels that multiply by an approximate reciprocal where the
      // reference divides in double precision.
      for (int i = 0; i < 64; ++i) ASSERT_NEAR(dst[i], RefAmount(p[i], in[i], inter[i], q[i], kFps), 1) << i;
    }
  }
}

// ---- Distribution ----

struct DistForm {
  const char* name;
  PMbtreeDistributeAmount fn;
  VaroCpuFlags needs;
  // Whether a part with the full weight of 1024 passes through unchanged. Forms without this scale
  // by 32767 / 32768 and can lose one unit.
  bool exactWhole;
};
const DistForm kDistForms[] = {{"ssse3", MbtreeDistributeAmount_ssse3, CPU_FLAG_SSSE3, false},
                               {"avx", MbtreeDistributeAmount_avx, CPU_FLAG_AVX, false},
                               {"avx2", MbtreeDistributeAmount_avx2, CPU_FLAG_AVX2, true}};

// Builds the expected output as records of 48 words per eight blocks: 16 words of target x, y
// pairs, then 16 words with the two upper parts of each block, then 16 with the two lower parts.
// Incomplete groups are computed in full, so the inputs must be readable up to the next multiple
// of eight.
std::vector<int16_t> RefDistribute(const int16_t* mvs, const int16_t* amount, const uint16_t* inter, int w, int row,
                                   int count, bool exactWhole) {
  const int kGroups = (count + 7) / 8;
  std::vector<int16_t> out(48 * kGroups);
  for (int i = 0; i < 8 * kGroups; ++i) {
    int a = amount[i];
    // When both flag bits are set the amount is first scaled by w / 64 with rounding: 1001 at
    // weight 32 is 500.5 and becomes 501.
    if ((inter[i] & 0xC000) == 0xC000) a = (a * 512 * w + 16384) >> 15;
    const int vx = mvs[2 * i], vy = mvs[2 * i + 1];
    int16_t* rec = out.data() + 48 * (i / 8);
    const int k = i % 8;
    // Vectors are in units of 1/32 block. The arithmetic shift rounds down, so -1 moves to the
    // previous block, and the mask below gives the matching fraction of 31.
    rec[2 * k] = static_cast<int16_t>(i + (vx >> 5));
    rec[2 * k + 1] = static_cast<int16_t>(row + (vy >> 5));
    const int fx = vx & 31, fy = vy & 31;
    // The four weights add up to 32 * 32 = 1024.
    const int wt[4] = {(32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy};
    int part[4];
    for (int j = 0; j < 4; ++j) {
      // 32 * 1024 = 32768 does not fit a signed 16-bit multiplier, hence the two variants. With
      // 32767 an amount of 20000 comes out as 19999.
      const int kScale = wt[j] == 1024 ? (exactWhole ? 32768 : 32767) : 32 * wt[j];
      part[j] = (kScale * a + 16384) >> 15;
    }
    int16_t* top = rec + 16 + 8 * (k / 4) + 2 * (k % 4);
    int16_t* bottom = rec + 32 + 8 * (k / 4) + 2 * (k % 4);
    top[0] = static_cast<int16_t>(part[0]), top[1] = static_cast<int16_t>(part[1]);
    bottom[0] = static_cast<int16_t>(part[2]), bottom[1] = static_cast<int16_t>(part[3]);
  }
  return out;
}

TEST(MbtreeDistributeTest, RecordsOfTargetsAndBilinearParts) {
  std::mt19937 rng(5);
  for (const auto& f : kDistForms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    alignas(32) int16_t mvs[2 * 24], amount[24], out[3 * 48 + 16];
    alignas(32) uint16_t inter[24];
    auto run = [&](int w, int row, int count) {
      for (auto& v : out) v = 0x5A5A;
      f.fn(mvs, amount, inter, out, w, row, count);
      const auto want = RefDistribute(mvs, amount, inter, w, row, count, f.exactWhole);
      // Anything after the last record must still hold the fill value.
      for (size_t i = 0; i < sizeof(out) / 2; ++i) ASSERT_EQ(out[i], i < want.size() ? want[i] : 0x5A5A) << i;
    };
    // Zero vectors, amount 20000: the whole weight.
    memset(mvs, 0, sizeof(mvs));
    memset(inter, 0, sizeof(inter));
    for (auto& a : amount) a = 20000;
    run(0, 7, 5);
    EXPECT_EQ(out[16], f.exactWhole ? 20000 : 19999);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(out[6], 3);
    EXPECT_TRUE(out[17] == 0 && out[32] == 0 && out[33] == 0);
    // (16, 16) and 1000: a quarter each.
    for (int i = 0; i < 24; ++i) mvs[2 * i] = 16, mvs[2 * i + 1] = 16, amount[i] = 1000;
    run(0, 0, 8);
    EXPECT_TRUE(out[16] == 250 && out[17] == 250 && out[32] == 250 && out[33] == 250);
    // Block 3 with (-1, 0): target (2, row), 31 and 969.
    mvs[6] = -1, mvs[7] = 0;
    run(0, 9, 8);
    EXPECT_EQ(out[6], 2);
    EXPECT_EQ(out[7], 9);
    // The fraction is 31, so the left weight is 32 and the right one 992. With rounding and the
    // shift, 1000 gives 31.75 and 969.25, which are cut to 31 and 969.
    EXPECT_EQ(out[16 + 6], 31);
    EXPECT_EQ(out[16 + 7], 969);
    EXPECT_TRUE(out[32 + 6] == 0 && out[32 + 7] == 0);
    // Both flags and weight 32: 1001 becomes 501 before the split.
    memset(mvs, 0, sizeof(mvs));
    for (int i = 0; i < 24; ++i) amount[i] = 1001, inter[i] = 0xC123;
    run(32, 0, 8);
    EXPECT_EQ(out[16], 501);
    // Random vectors, amounts, flags, weights and counts.
    for (int trial = 0; trial < 40; ++trial) {
      for (int i = 0; i < 24; ++i) {
        mvs[2 * i] = static_cast<int16_t>(static_cast<int>(rng() % 2048) - 1024);
        mvs[2 * i + 1] = static_cast<int16_t>(static_cast<int>(rng() % 2048) - 1024);
        amount[i] = static_cast<int16_t>(rng());
        inter[i] = static_cast<uint16_t>(rng());
      }
      if (trial % 4 == 0) mvs[2 * (trial % 24)] = 0, mvs[2 * (trial % 24) + 1] = 64;  // whole weight
      // Counts from 1 to 24 cover partial groups, and rounding up stays within the 24-element
      // inputs.
      run(static_cast<int>(rng() % 64), static_cast<int>(rng() % 100), 1 + static_cast<int>(rng() % 24));
    }
  }
}

// ---- 8.8 fixed-point pack and unpack ----

struct Fix8Form {
  const char* name;
  void (*pack)(uint16_t*, const float*, int32_t);
  void (*unpack)(float*, const uint16_t*, int32_t);
  VaroCpuFlags needs;
  int step;
};
const Fix8Form kFix8Forms[] = {{"ssse3", VaroMbtreeFix8Pack_ssse3, VaroMbtreeFix8Unpack_ssse3, CPU_FLAG_SSSE3, 8},
                               {"avx2", VaroMbtreeFix8Pack_avx2, VaroMbtreeFix8Unpack_avx2, CPU_FLAG_AVX2, 16}};

// Bytes as stored, high first.
std::pair<uint8_t, uint8_t> Bytes(const uint16_t& w) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&w);
  return {b[0], b[1]};
}

TEST(Fix8Test, PacksTruncatingTowardZeroHighByteFirstAndSaturatesEverywhere) {
  struct Case {
    float x;
    uint8_t hi, lo;
  };
  // Values are multiplied by 256 and cut toward zero: 1.5 is 384 or 0x0180, and 127.99 is
  // 32765.44, stored as 0x7FFD. Half a unit of either sign becomes 0, results out of range clamp,
  // and NaN becomes the most negative value.
  const Case kCases[] = {{1.5f, 0x01, 0x80},        {-1.0f, 0xFF, 0x00},       {1.0f / 256, 0x00, 0x01},
                         {-1.0f / 256, 0xFF, 0xFF}, {1.0f / 512, 0x00, 0x00},  {-1.0f / 512, 0x00, 0x00},
                         {-0.5f, 0xFF, 0x80},       {127.99609375f, 0x7F, 0xFF}, {-128.0f, 0x80, 0x00},
                         {127.99f, 0x7F, 0xFD},     {200.0f, 0x7F, 0xFF},      {-200.0f, 0x80, 0x00},
                         {std::numeric_limits<float>::quiet_NaN(), 0x80, 0x00}};
  for (const auto& f : kFix8Forms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    for (int count : {0, 5, 8, 11, 16, 21}) {
      for (const auto& c : kCases) {
        // Every position of the count, in a step and in the tail.
        for (int pos = 0; pos < count; ++pos) {
          alignas(32) float src[32];
          alignas(32) uint16_t dst[32];
          for (int i = 0; i < 32; ++i) src[i] = 0.25f * i;
          src[pos] = c.x;
          for (auto& d : dst) d = 0xA5A5;
          f.pack(dst, src, count);
          ASSERT_EQ(Bytes(dst[pos]), std::make_pair(c.hi, c.lo)) << c.x << " at " << pos << " of " << count;
          for (int i = 0; i < 32; ++i)
            if (i != pos) {
              // The filler 0.25 * i packs to 64 * i with its bytes swapped. For i = 5, 320 is
              // 0x0140 and reads back as the word 0x4001.
              ASSERT_EQ(dst[i], i < count ? uint16_t((64 * i) >> 8 | (64 * i) << 8) : 0xA5A5) << i;
            }
        }
      }
    }
  }
}

TEST(Fix8Test, UnpacksExactlyAndRoundTripsToTheTruncatedValue) {
  for (const auto& f : kFix8Forms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    const uint8_t kStored[][2] = {{0x80, 0x00}, {0x7F, 0xFF}, {0x00, 0x01}, {0xFF, 0xFF}};
    const float kWant[] = {-128.0f, 127.99609375f, 0.00390625f, -0.00390625f};
    for (int count : {1, 8, 16, 21}) {
      for (int k = 0; k < 4; ++k) {
        alignas(32) uint16_t src[32];
        alignas(32) float dst[32];
        for (int i = 0; i < 32; ++i) memcpy(&src[i], kStored[k], 2);
        for (auto& d : dst) d = -7.0f;
        f.unpack(dst, src, count);
        // Exact equality is right here, since a 16-bit integer divided by 256 fits a float without
        // rounding.
        for (int i = 0; i < 32; ++i) ASSERT_EQ(dst[i], i < count ? kWant[k] : -7.0f) << i;
      }
    }
    std::mt19937 rng(6);
    alignas(32) float in[64], back[64];
    alignas(32) uint16_t packed[64];
    for (auto& v : in) v = std::uniform_real_distribution<float>(-128.0f, 127.99f)(rng);
    // 61 is a multiple of neither step, so full steps and a tail are both used.
    f.pack(packed, in, 61);
    f.unpack(back, packed, 61);
    for (int i = 0; i < 61; ++i) ASSERT_EQ(back[i], std::trunc(in[i] * 256.0f) / 256.0f) << in[i];
  }
}

TEST(Fix8Test, ReadsAndWritesNothingPastTheCountAndTheFormsAgree) {
  PageEnd a(4096), b(4096);
  for (const auto& f : kFix8Forms) {
    if (!HostCanRun(f.needs)) continue;
    SCOPED_TRACE(f.name);
    // With a length of zero both pointers sit on the no-access page, so a single access would
    // fault.
    f.pack(reinterpret_cast<uint16_t*>(a.End(0)), reinterpret_cast<const float*>(b.End(0)), 0);
    f.unpack(reinterpret_cast<float*>(a.End(0)), reinterpret_cast<const uint16_t*>(b.End(0)), 0);
    // Below one step any alignment will do: both arrays end at the guard.
    float* src = reinterpret_cast<float*>(a.End(5 * 4));
    uint16_t* dst = reinterpret_cast<uint16_t*>(b.End(5 * 2));
    // Multiples of 0.5 survive the 8.8 format unchanged, so the round trip can be compared
    // exactly.
    for (int i = 0; i < 5; ++i) src[i] = 1.5f * i - 3.0f;
    f.pack(dst, src, 5);
    f.unpack(src, dst, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(src[i], 1.5f * i - 3.0f);
  }
  if (HostCanRun(CPU_FLAG_AVX2)) {
    // A step and a tail of 5 from sources that end at the guard.
    float* src = reinterpret_cast<float*>(a.End(21 * 4));
    // The destinations are 32-byte aligned, while the sources, placed to end at the guard, are
    // not.
    alignas(32) uint16_t dst[32];
    alignas(32) float out[32];
    for (int i = 0; i < 21; ++i) src[i] = 0.37f * i - 4.0f;
    VaroMbtreeFix8Pack_avx2(dst, src, 21);
    uint16_t* packed = reinterpret_cast<uint16_t*>(b.End(21 * 2));
    memcpy(packed, dst, 42);
    VaroMbtreeFix8Unpack_avx2(out, packed, 21);
    if (HostCanRun(CPU_FLAG_SSSE3)) {
      // The 16-byte form gets an aligned copy of the same 21 floats (84 bytes), and its packed
      // bytes must match those of the AVX2 form.
      alignas(16) float src16[24];
      alignas(16) uint16_t dst16[24];
      memcpy(src16, src, 84);
      VaroMbtreeFix8Pack_ssse3(dst16, src16, 21);
      EXPECT_EQ(memcmp(dst16, dst, 42), 0);
    }
    for (int i = 0; i < 21; ++i) EXPECT_EQ(out[i], std::trunc(src[i] * 256.0f) / 256.0f);
  }
}

// ---- Nothing dispatches these kernels ----

TEST(UnselectedKernelsTest, NoDispatchSlotHoldsAnyOfThem) {
  // These are name fragments, mostly prefixes, so one entry covers several instruction set forms
  // of a kernel.
  const char* kNames[] = {
      "CopyPlaneNt_", "CopyPlaneSwapBytes_", "InterleavePlaneUV_", "InterleaveBlockUV8_", "DeinterleavePlaneUV_",
      "DeinterleaveBlockUV8Stride", "DeinterleavePlanePacked_", "AlignedCopy", "AlignedClear_",
      "IntegralAccumulateRow", "IntegralBoxSum", "BuildHalfResPlanes_", "MbtreePropagateAmount_",
      "MbtreeDistributeAmount_", "VaroMbtreeFix8", "FloatToFix8BigEndian"};
  // Selection depends on the CPU flags, so the dump is searched for each flag word in the list.
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    for (const char* name : kNames) EXPECT_EQ(dump.find(name), std::string::npos) << name << " at " << std::hex << word;
  }
}

}  // namespace
#endif
