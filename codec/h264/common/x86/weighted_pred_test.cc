// Weighted prediction kernels against scalar references of their two
// arithmetic forms, the specific clipping and wrap cases, and their exact
// written extents on guarded destinations.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/weighted_pred_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

using h264test::GuardedPlane;

// AVX-512 has its own host query; other level names are turned into feature flags first. The tests
// skip a kernel when this returns false, so a pass on one machine covers only the levels that
// machine runs.
bool Runs(const std::string& level) {
  if (level == "avx512") return h264test::HostHasAvx512();
  return h264test::HostCanRun(h264test::LevelFlags(level));
}

// Clamps as int before narrowing, so 506 becomes 255 instead of losing its upper bits.
uint8_t Clip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// ---- Bi-weighted average ----

enum class BiForm { kLanes16, kBytes };

// 16-bit lanes: products and sums wrap modulo 65536.
uint8_t BiLanes(int a, int b, int32_t w) {
  // The casts to int16_t reproduce the truncation of the vector lanes. For a = 255, b = 0, w = 200
  // the product 51000 becomes -14536, the sum -14504 shifts to -227, and the clipped result is 0.
  const int16_t w16 = static_cast<int16_t>(w);
  const int16_t w2 = static_cast<int16_t>(64 - w16);
  const int16_t pa = static_cast<int16_t>(a * w16), pb = static_cast<int16_t>(b * w2);
  // Adding in int and truncating once gives the same bits as wrapping after every addition.
  const int16_t sum = static_cast<int16_t>(pa + pb + 32);
  return Clip(sum >> 6);
}
// Signed byte weights, saturating 16-bit multiply-add, rounding shift.
uint8_t BiBytes(int a, int b, int32_t w) {
  // Narrowing to bytes comes before the sign is applied, as in the kernels: w = 128 turns into
  // -128 and -64, so neither sample contributes positively and the result is 0.
  const uint8_t w8 = static_cast<uint8_t>(w);
  const int8_t s1 = static_cast<int8_t>(w8), s2 = static_cast<int8_t>(static_cast<uint8_t>(64 - w8));
  // The clamp stands for the saturating multiply-add. It takes effect when both byte weights are
  // negative: a = b = 255 at w = 128 gives -48960, held at -32768.
  const int x = std::clamp(a * s1 + b * s2, -32768, 32767);
  return Clip((x + 32) >> 6);
}
// Mirrors the entries, which test for weight 32 before choosing a weighted body. Both forms would
// give the same value there.
uint8_t BiRef(BiForm f, int a, int b, int32_t w) {
  if (w == 32) return static_cast<uint8_t>((a + b + 1) >> 1);
  return f == BiForm::kLanes16 ? BiLanes(a, b, w) : BiBytes(a, b, w);
}

// One entry under test: its fixed block size, the arithmetic its result is compared with, and the
// level name handed to Runs.
struct BiEntry {
  const char* name;
  PPixelBiAvgEntry fn;
  int width, height;
  BiForm form;
  const char* level;
};

// Built on first use and shared by the tests. A new entry needs its block size and form to match
// the kernel, because expected values and written extents are derived from them.
const std::vector<BiEntry>& BiEntries() {
  constexpr BiForm L = BiForm::kLanes16, B = BiForm::kBytes;
  static const std::vector<BiEntry> e = {
      {"PixelAvg16x16_mmx", PixelAvg16x16_mmx, 16, 16, L, "mmxext"},
      {"PixelAvg16x8_mmx", PixelAvg16x8_mmx, 16, 8, L, "mmxext"},
      {"PixelAvg8x16_mmx", PixelAvg8x16_mmx, 8, 16, L, "mmxext"},
      {"PixelAvg8x8_mmx", PixelAvg8x8_mmx, 8, 8, L, "mmxext"},
      {"PixelAvg8x4_mmx", PixelAvg8x4_mmx, 8, 4, L, "mmxext"},
      {"PixelAvg4x16_mmx", PixelAvg4x16_mmx, 4, 16, L, "mmxext"},
      {"PixelAvg4x8_mmx", PixelAvg4x8_mmx, 4, 8, L, "mmxext"},
      {"PixelAvg4x4_mmx", PixelAvg4x4_mmx, 4, 4, L, "mmxext"},
      {"PixelAvg4x2_mmx", PixelAvg4x2_mmx, 4, 2, L, "mmxext"},
      {"PixelAvg16x16_sse2", PixelAvg16x16_sse2, 16, 16, L, "sse2"},
      {"PixelAvg16x8_sse2", PixelAvg16x8_sse2, 16, 8, L, "sse2"},
      {"PixelAvg8x16_sse2", PixelAvg8x16_sse2, 8, 16, L, "sse2"},
      {"PixelAvg8x8_sse2", PixelAvg8x8_sse2, 8, 8, L, "sse2"},
      {"PixelAvg8x4_sse2", PixelAvg8x4_sse2, 8, 4, L, "sse2"},
      {"PixelAvg16x16_ssse3", PixelAvg16x16_ssse3, 16, 16, B, "ssse3"},
      {"PixelAvg16x8_ssse3", PixelAvg16x8_ssse3, 16, 8, B, "ssse3"},
      {"PixelAvg8x16_ssse3", PixelAvg8x16_ssse3, 8, 16, B, "ssse3"},
      {"PixelAvg8x8_ssse3", PixelAvg8x8_ssse3, 8, 8, B, "ssse3"},
      {"PixelAvg8x4_ssse3", PixelAvg8x4_ssse3, 8, 4, B, "ssse3"},
      {"PixelAvg4x16_ssse3", PixelAvg4x16_ssse3, 4, 16, B, "ssse3"},
      {"PixelAvg4x8_ssse3", PixelAvg4x8_ssse3, 4, 8, B, "ssse3"},
      {"PixelAvg4x4_ssse3", PixelAvg4x4_ssse3, 4, 4, B, "ssse3"},
      {"PixelAvg4x2_ssse3", PixelAvg4x2_ssse3, 4, 2, B, "ssse3"},
      {"PixelAvg16x16_avx2", PixelAvg16x16_avx2, 16, 16, B, "avx2"},
      {"PixelAvg16x8_avx2", PixelAvg16x8_avx2, 16, 8, B, "avx2"},
      {"PixelAvg16x16_avx512", PixelAvg16x16_avx512, 16, 16, B, "avx512"},
      {"PixelAvg16x8_avx512", PixelAvg16x8_avx512, 16, 8, B, "avx512"},
      {"PixelAvg8x16_avx512", PixelAvg8x16_avx512, 8, 16, B, "avx512"},
      {"PixelAvg8x8_avx512", PixelAvg8x8_avx512, 8, 8, B, "avx512"},
      {"PixelAvg8x4_avx512", PixelAvg8x4_avx512, 8, 4, B, "avx512"},
  };
  return e;
}

// Two sources with their own strides and 16 readable bytes past each row.
struct BiSources {
  // The strides differ, so a kernel that steps one source with the other's stride reads the wrong
  // rows. Both arrays hold one row more than the tallest block of 16.
  static constexpr int kS1 = 48, kS2 = 80;
  alignas(64) uint8_t s1[kS1 * 17];
  // The extra 16 bytes leave room for starting the second source a few bytes in.
  alignas(64) uint8_t s2[kS2 * 17 + 16];
  // A fixed seed gives the same samples on every run, so a failure can be repeated.
  explicit BiSources(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& v : s1) v = static_cast<uint8_t>(rng());
    for (auto& v : s2) v = static_cast<uint8_t>(rng());
  }
};

// Every entry at every weight: its form's result over exactly its block,
// for aligned and unaligned second sources.
TEST(BiWeightedAverageTest, EntriesMatchTheirFormOverExactlyTheBlock) {
  // Covers the exact range, its ends -64 and 128 where the two forms part, and weights outside it
  // (200, 300, -200) that pin down truncation and wrapping.
  const int32_t weights[] = {-64, -63, -32, -1, 0, 1, 17, 31, 32, 33, 63, 64, 100, 127, 128, 200, 300, -200};
  BiSources src(5);
  for (const BiEntry& e : BiEntries()) {
    if (!Runs(e.level)) continue;
    // Offset 0 keeps the second source 16-byte aligned and offset 3 breaks that, so at weight 32
    // the 16-wide SSE2 and SSSE3 entries go through both of their plain bodies.
    for (int misalign : {0, 3}) {
      const uint8_t* s2 = src.s2 + misalign;
      for (int32_t w : weights) {
        // A new plane for each weight keeps the output of an earlier call from passing as the
        // result of this one.
        GuardedPlane dst(e.width, e.height, 32, 64, 64);
        ASSERT_TRUE(dst.WritesExactly(0, 0, e.width, e.height, [&] {
          e.fn(dst.Data(), dst.stride(), src.s1, BiSources::kS1, s2, BiSources::kS2, w);
        })) << e.name << " w " << w;
        // The expected value uses the shifted second source, the same pointer the kernel was
        // given.
        for (int y = 0; y < e.height; ++y)
          for (int x = 0; x < e.width; ++x)
            ASSERT_EQ(dst.Row(y)[x], BiRef(e.form, src.s1[y * BiSources::kS1 + x], s2[y * BiSources::kS2 + x], w))
                << e.name << " w " << w << " at " << x << "," << y;
      }
    }
  }
}

// Named sample cases: copies at 64 and 0, the plain average, the clipping
// at -32 and the forms' split at 128.
TEST(BiWeightedAverageTest, ClippingAndWeightCases) {
  // One sample pair and weight with two expected values, one for the 16-bit lane form and one for
  // the byte form.
  struct Case {
    int a, b;
    int32_t w;
    int lanes, bytes;
  };
  // The values are worked out by hand, independent of BiRef. At w = 127, 255 * 127 = 32385 and
  // (32385 + 32) >> 6 = 506, clipped to 255 in both forms. At w = 128 the lane form reaches 510
  // and clips to 255, while the byte form sees -128 and gives 0.
  const Case cases[] = {
      {77, 200, 64, 77, 77},   {77, 200, 0, 200, 200}, {0, 1, 32, 1, 1},       {254, 255, 32, 255, 255},
      {255, 0, -32, 0, 0},     {0, 255, -32, 255, 255}, {255, 0, 127, 255, 255}, {255, 0, 128, 255, 0},
  };
  for (const BiEntry& e : BiEntries()) {
    if (!Runs(e.level)) continue;
    for (const Case& c : cases) {
      alignas(16) uint8_t a[16 * 16], b[16 * 16 + 16], d[16 * 16];
      // Uniform sources make each output sample of the block equal, so one expected value serves
      // every position and block size.
      std::memset(a, c.a, sizeof(a));
      std::memset(b, c.b, sizeof(b));
      e.fn(d, 16, a, 16, b, 16, c.w);
      const int want = e.form == BiForm::kLanes16 ? c.lanes : c.bytes;
      for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < e.width; ++x) ASSERT_EQ(d[y * 16 + x], want) << e.name << " " << c.a << "," << c.b << " w " << c.w;
    }
  }
}

// The bodies step two rows at a time (the AVX-512 ones four), so a body
// called with a smaller height still writes one whole step.
TEST(BiWeightedAverageTest, BodiesWriteWholeSteps) {
  // Here step is the number of rows written per loop pass, which the rounding of the height below
  // depends on.
  struct Body {
    const char* name;
    PPixelBiAvgBody fn;
    int width, step;
    const char* level;
  };
  // A selection of bodies that covers weighted and plain ones, widths 4, 8 and 16, and both step
  // sizes.
  const Body bodies[] = {
      {"PixelBiWeightWidth4_mmx", PixelBiWeightWidth4_mmx, 4, 2, "mmxext"},
      {"PixelBiWeightWidth16_sse2", PixelBiWeightWidth16_sse2, 16, 2, "sse2"},
      {"PixelBiWeightWidth4_ssse3", PixelBiWeightWidth4_ssse3, 4, 2, "ssse3"},
      {"PixelBiWeightWidth16_avx2", PixelBiWeightWidth16_avx2, 16, 2, "avx2"},
      {"PixelBiWeightWidth8_avx512", PixelBiWeightWidth8_avx512, 8, 4, "avx512"},
      {"PixelBiWeightWidth16_avx512", PixelBiWeightWidth16_avx512, 16, 4, "avx512"},
      {"PixelAvgPlainWidth4_mmx", PixelAvgPlainWidth4_mmx, 4, 2, "mmxext"},
      {"PixelAvgPlainWidth16_avx", PixelAvgPlainWidth16_avx, 16, 2, "avx"},
  };
  BiSources src(9);
  for (const Body& b : bodies) {
    if (!Runs(b.level)) continue;
    // Takes a height below one step, exactly one step, and one row more than a step.
    for (int h : {1, b.step, b.step + 1}) {
      // Rounds the height up to whole steps: with a step of 4, heights 1 and 4 give 4 rows and
      // height 5 gives 8.
      const int rows = (h + b.step - 1) / b.step * b.step;
      GuardedPlane dst(b.width, rows, 32, 64, 64);
      // Only the written extent is checked here, not the sample values. Weight 40 is an ordinary
      // weight; the shown bodies do not branch on it.
      EXPECT_TRUE(dst.WritesExactly(0, 0, b.width, rows, [&] {
        b.fn(dst.Data(), dst.stride(), src.s1, BiSources::kS1, src.s2, BiSources::kS2, 40, h);
      })) << b.name << " h " << h;
    }
  }
}

// ---- Explicit weighting ----

enum class WForm { kMulAddShift, kRoundingMul };

// Describes one weighting kernel; form selects both the way its record is filled and the branch of
// WeightRef that predicts it.
struct WeightKernel {
  const char* name;
  PPixelWeightFunc fn;
  int width;
  WForm form;
  int lanes;  // lanes of the record read (4 on 8-byte vectors)
  const char* level;
};

// The lane counts follow the kernels: 4 for the "_mmx" forms and for the 4-wide SSSE3 one, 8 for
// the rest.
const std::vector<WeightKernel>& WeightKernels() {
  constexpr WForm M = WForm::kMulAddShift, R = WForm::kRoundingMul;
  static const std::vector<WeightKernel> k = {
      {"PixelWeightWidth4_mmx", PixelWeightWidth4_mmx, 4, M, 4, "mmxext"},
      {"PixelWeightWidth8_mmx", PixelWeightWidth8_mmx, 8, M, 4, "mmxext"},
      {"PixelWeightWidth12_mmx", PixelWeightWidth12_mmx, 12, M, 4, "mmxext"},
      {"PixelWeightWidth16_mmx", PixelWeightWidth16_mmx, 16, M, 4, "mmxext"},
      {"PixelWeightWidth20_mmx", PixelWeightWidth20_mmx, 20, M, 4, "mmxext"},
      {"PixelWeightWidth8_sse2", PixelWeightWidth8_sse2, 8, M, 8, "sse2"},
      {"PixelWeightWidth16_sse2", PixelWeightWidth16_sse2, 16, M, 8, "sse2"},
      {"PixelWeightWidth20_sse2", PixelWeightWidth20_sse2, 20, M, 8, "sse2"},
      {"PixelWeightWidth4_ssse3", PixelWeightWidth4_ssse3, 4, R, 4, "ssse3"},
      {"PixelWeightWidth8_ssse3", PixelWeightWidth8_ssse3, 8, R, 8, "ssse3"},
      {"PixelWeightWidth16_ssse3", PixelWeightWidth16_ssse3, 16, R, 8, "ssse3"},
      {"PixelWeightWidth20_ssse3", PixelWeightWidth20_ssse3, 20, R, 8, "ssse3"},
      {"PixelWeightWidth8_avx2", PixelWeightWidth8_avx2, 8, R, 8, "avx2"},
      {"PixelWeightWidth16_avx2", PixelWeightWidth16_avx2, 16, R, 8, "avx2"},
      {"PixelWeightWidth20_avx2", PixelWeightWidth20_avx2, 20, R, 8, "avx2"},
  };
  return k;
}

// Lane of the record for column c: c mod 8, or c mod 4 on 8-byte vectors.
uint8_t WeightRef(const WeightKernel& k, const PixelWeightRecord& r, int s, int c) {
  // Indexing by the column modulo the lane count also covers the closing 4 columns of widths 12
  // and 20, which start again at lane 0.
  const int lane = c % k.lanes;
  const int scale = r.scale[lane], addend = r.addend[lane];
  if (k.form == WForm::kMulAddShift) {
    // The product wraps to 16 bits before the addend is applied, and only the addition saturates;
    // doing it in the other order would predict different values for large scales.
    const int16_t p = static_cast<int16_t>(s * scale);
    const int q = std::clamp(p + addend, -32768, 32767);
    // The lane shift fills with the sign from 16 upwards, while shifting an int by 32 or more,
    // such as the 40 used below, is undefined in C++. The result is therefore spelled out as -1 or
    // 0.
    const int v = r.shift >= 16 ? (q < 0 ? -1 : 0) : q >> r.shift;
    return Clip(v);
  }
  // The right shift rounds towards minus infinity, also for negative products: s = 1 with scale
  // -32768 gives -32640 >> 8 = -128, not -127.
  const int v = (s * scale + 128) >> 8;  // floor division by 256
  // The narrowing cast models the wrapping addition, so a sum of 32839 turns negative and clips to
  // 0.
  return Clip(static_cast<int16_t>(v + addend));
}

// The record's own members require only 4-byte alignment; the wrapper places it on a 16-byte
// boundary for the kernels.
struct alignas(16) AlignedRecord {
  PixelWeightRecord r;
};

// Runs one kernel on a fresh guarded plane, then compares each sample with WeightRef. A failed
// ASSERT leaves only this helper, so the calling test goes on with its next kernel or case.
void RunWeight(const WeightKernel& k, const PixelWeightRecord& rec, const uint8_t* src, int srcStride, int height,
               const char* what) {
  // The copy gives the kernel an aligned record while the reference reads the caller's own.
  AlignedRecord ar{rec};
  GuardedPlane dst(k.width, height, 32, 64, 64);
  ASSERT_TRUE(dst.WritesExactly(0, 0, k.width, height,
                                [&] { k.fn(dst.Data(), dst.stride(), src, srcStride, &ar.r, height); }))
      << k.name << " " << what;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < k.width; ++x)
      ASSERT_EQ(dst.Row(y)[x], WeightRef(k, rec, src[y * srcStride + x], x))
          << k.name << " " << what << " at " << x << "," << y;
}

// The H.264 weighting through each form's record filling: every kernel
// gives clip(((s*w + 2^(L-1)) >> L) + o) over exactly its block.
TEST(ExplicitWeightTest, RecordFillingGivesTheStandardResult) {
  // Six rows at stride 32, wide enough for the 20-column kernels and long enough for three row
  // pairs.
  std::vector<uint8_t> src(32 * 6);
  // Adding the row number on top of the column pattern varies the offset between rows; the two
  // lines below then force both sample extremes into the first columns.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
  src[0] = 0;
  src[1] = 255;
  for (const WeightKernel& k : WeightKernels()) {
    if (!Runs(k.level)) continue;
    // Combines the ends of the documented weight, denominator and offset ranges with ordinary
    // values, including the case without a denominator.
    for (int w : {-128, -77, -1, 0, 1, 3, 64, 127})
      for (int L : {0, 1, 5, 7})
        for (int o : {-128, -5, 0, 9, 127}) {
          // Each form needs its own filling: a multiply-add-shift record has the offset folded
          // into the addend, while a rounding-multiply record has the weight scaled up instead.
          const PixelWeightRecord rec = k.form == WForm::kMulAddShift ? PixelWeightRecordMulAddShift(w, L, o)
                                                                      : PixelWeightRecordRoundingMul(w, L, o);
          AlignedRecord ar{rec};
          // Left uninitialised, as only the columns the kernel writes are compared; the written
          // extent is checked by RunWeight in the tests below.
          alignas(16) uint8_t d[32 * 6];
          k.fn(d, 32, src.data(), 32, &ar.r, 6);
          for (int y = 0; y < 6; ++y)
            for (int x = 0; x < k.width; ++x) {
              const int s = src[y * 32 + x];
              // Written directly from the formula, without WeightRef, so it checks both the record
              // filling and the kernel. With s = 3, w = -1, L = 1, o = 9 it gives ((-3 + 1) >> 1)
              // + 9 = 8.
              const int want = Clip((L ? (s * w + (1 << (L - 1))) >> L : s * w) + o);
              ASSERT_EQ(d[y * 32 + x], want) << k.name << " w " << w << " L " << L << " o " << o;
            }
        }
  }
}

// Sets the fields directly, which allows records that the filling functions would not produce in
// their documented ranges, such as a shift of 40.
PixelWeightRecord Raw(int scale, int addend, uint32_t shift) {
  PixelWeightRecord r{};
  for (int i = 0; i < 8; ++i) {
    r.scale[i] = static_cast<int16_t>(scale);
    r.addend[i] = static_cast<int16_t>(addend);
  }
  r.shift = shift;
  return r;
}

// The named edge cases of both forms, on a source of all sample values.
TEST(ExplicitWeightTest, EdgeRecords) {
  // A record given by uniform values, plus hand-computed outputs for a few samples.
  struct Case {
    WForm form;
    const char* what;
    int scale, addend;
    uint32_t shift;
    std::vector<std::pair<int, int>> samples;  // (sample, output) pinned
  };
  // Scales 255 and 256 sit on either side of the shortcut. At 255, sample 200 gives (51000 + 128)
  // >> 8 = 199; at 256 it comes back unchanged. The last two cases shift by more than 15, leaving
  // 0 or -1, and both store as 0.
  const Case cases[] = {
      {WForm::kRoundingMul, "scale 255 shortcut", 255, 0, 0, {{200, 199}, {255, 254}}},
      {WForm::kRoundingMul, "scale 256", 256, 0, 0, {{200, 200}, {255, 255}}},
      {WForm::kRoundingMul, "L 1 w 1", 128, 0, 0, {{1, 1}, {3, 2}}},
      {WForm::kMulAddShift, "L 1 w 1", 1, 1, 1, {{1, 1}, {3, 2}}},
      {WForm::kMulAddShift, "saturating 16320", 127, 16320, 7, {{255, 255}}},
      {WForm::kRoundingMul, "scale -32768", -32768, 127, 0, {{0, 127}, {1, 0}, {255, 0}}},
      {WForm::kRoundingMul, "scale -32768 negative offset", -32768, -128, 0, {{0, 0}, {9, 0}}},
      {WForm::kRoundingMul, "wrap 32767/200", 32767, 200, 0, {{255, 0}}},
      {WForm::kMulAddShift, "shift 16", 3, 1000, 16, {{0, 0}, {255, 0}}},
      {WForm::kMulAddShift, "shift 40", -3, -1000, 40, {{0, 0}, {255, 0}}},
  };
  std::vector<uint8_t> src(32 * 16);
  // Lays the 256 values out as 16 rows of 16 in a stride of 32. Kernels of width 16 and 20 meet
  // all of them, narrower ones only the first columns of each row; columns 16-19 are zero.
  for (size_t i = 0; i < 256; ++i) src[(i / 16) * 32 + (i % 16)] = static_cast<uint8_t>(i);
  for (const WeightKernel& k : WeightKernels()) {
    if (!Runs(k.level)) continue;
    for (const Case& c : cases) {
      if (c.form != k.form) continue;
      const PixelWeightRecord rec = Raw(c.scale, c.addend, c.shift);
      RunWeight(k, rec, src.data(), 32, 16, c.what);
      // These checks apply to the reference, not to the kernel: RunWeight has compared the kernel
      // with WeightRef, and the pinned numbers show that WeightRef itself is right.
      for (auto [s, want] : c.samples) EXPECT_EQ(WeightRef(k, rec, s, 0), want) << c.what << " sample " << s;
    }
  }
}

// Unequal lanes show which lane each column takes; height 2 writes two
// rows; the destination may be the source.
TEST(ExplicitWeightTest, LanesHeightTwoAndInPlace) {
  std::vector<uint8_t> src(32 * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + 7);
  for (const WeightKernel& k : WeightKernels()) {
    if (!Runs(k.level)) continue;
    // The shift of 3 matters only for the multiply-add-shift kernels, since the rounding-multiply
    // form does not read it.
    PixelWeightRecord rec = Raw(0, 0, 3);
    for (int i = 0; i < 8; ++i) {
      // Scales stay within the shortcut range of lane 0 for both forms.
      rec.scale[i] = static_cast<int16_t>(k.form == WForm::kMulAddShift ? 3 + i : 100 + 20 * i);
      // Addends run from -10 to 18 in steps of 4, so a column that took a neighbouring lane would
      // be off in scale and addend alike.
      rec.addend[i] = static_cast<int16_t>(4 * i - 10);
    }
    RunWeight(k, rec, src.data(), 32, 2, "unequal lanes");
    // Starting the expected block as a copy of the source means that columns right of the kernel's
    // width must come back unchanged.
    std::vector<uint8_t> inplace(src), expected(src);
    AlignedRecord ar{rec};
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < k.width; ++x) expected[y * 32 + x] = WeightRef(k, rec, src[y * 32 + x], x);
    alignas(16) uint8_t buf[32 * 4];
    std::memcpy(buf, inplace.data(), sizeof(buf));
    // Same pointer and stride for source and destination: this holds because each column group is
    // loaded before its result is stored.
    k.fn(buf, 32, buf, 32, &ar.r, 4);
    // Compares the full stride of all four rows, so stray writes beside the block fail as well as
    // wrong samples.
    EXPECT_EQ(0, std::memcmp(buf, expected.data(), sizeof(buf))) << k.name;
  }
}

// ---- Saturating offsets ----

struct OffsetKernel {
  const char* name;
  PPixelWeightFunc fn;
  // The bytes field is the number of record bytes used before they repeat, 8 or 16.
  int width, bytes;
  bool add;
  const char* level;
};

// The 8-byte and 16-byte forms are listed with their own repeat length, which
// UnequalHalvesAndInPlace uses to predict the offset of each column.
const std::vector<OffsetKernel>& OffsetKernels() {
  static const std::vector<OffsetKernel> k = {
      {"PixelOffsetAddWidth4_mmx", PixelOffsetAddWidth4_mmx, 4, 8, true, "mmxext"},
      {"PixelOffsetAddWidth8_mmx", PixelOffsetAddWidth8_mmx, 8, 8, true, "mmxext"},
      {"PixelOffsetAddWidth12_mmx", PixelOffsetAddWidth12_mmx, 12, 8, true, "mmxext"},
      {"PixelOffsetAddWidth16_mmx", PixelOffsetAddWidth16_mmx, 16, 8, true, "mmxext"},
      {"PixelOffsetAddWidth20_mmx", PixelOffsetAddWidth20_mmx, 20, 8, true, "mmxext"},
      {"PixelOffsetSubWidth4_mmx", PixelOffsetSubWidth4_mmx, 4, 8, false, "mmxext"},
      {"PixelOffsetSubWidth8_mmx", PixelOffsetSubWidth8_mmx, 8, 8, false, "mmxext"},
      {"PixelOffsetSubWidth12_mmx", PixelOffsetSubWidth12_mmx, 12, 8, false, "mmxext"},
      {"PixelOffsetSubWidth16_mmx", PixelOffsetSubWidth16_mmx, 16, 8, false, "mmxext"},
      {"PixelOffsetSubWidth20_mmx", PixelOffsetSubWidth20_mmx, 20, 8, false, "mmxext"},
      {"PixelOffsetAddWidth4_sse2", PixelOffsetAddWidth4_sse2, 4, 16, true, "sse2"},
      {"PixelOffsetAddWidth16_sse2", PixelOffsetAddWidth16_sse2, 16, 16, true, "sse2"},
      {"PixelOffsetAddWidth20_sse2", PixelOffsetAddWidth20_sse2, 20, 16, true, "sse2"},
      {"PixelOffsetSubWidth4_sse2", PixelOffsetSubWidth4_sse2, 4, 16, false, "sse2"},
      {"PixelOffsetSubWidth16_sse2", PixelOffsetSubWidth16_sse2, 16, 16, false, "sse2"},
      {"PixelOffsetSubWidth20_sse2", PixelOffsetSubWidth20_sse2, 20, 16, false, "sse2"},
  };
  return k;
}

TEST(SaturatingOffsetTest, UniformOffsets) {
  struct Case {
    int sample, offset, add, sub;
  };
  // Each row holds a sample, an offset and the results of adding and subtracting. The offset is
  // unsigned, so 255 is a large step and not -1: sample 0 becomes 255 when added and stays 0 when
  // subtracted.
  const Case cases[] = {{123, 0, 123, 123}, {200, 100, 255, 100}, {50, 100, 150, 0},
                        {0, 255, 255, 0},   {255, 255, 255, 0},   {7, 1, 8, 6}};
  for (const OffsetKernel& k : OffsetKernels()) {
    if (!Runs(k.level)) continue;
    for (const Case& c : cases) {
      std::vector<uint8_t> src(32 * 4, static_cast<uint8_t>(c.sample));
      // Filled through PixelWeightRecordOffset, so this also checks that the function covers the
      // bytes the kernels read.
      AlignedRecord ar{PixelWeightRecordOffset(static_cast<uint8_t>(c.offset))};
      GuardedPlane dst(k.width, 2, 32, 64, 64);
      ASSERT_TRUE(dst.WritesExactly(0, 0, k.width, 2,
                                    [&] { k.fn(dst.Data(), dst.stride(), src.data(), 32, &ar.r, 2); }))
          << k.name;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < k.width; ++x)
          ASSERT_EQ(dst.Row(y)[x], k.add ? c.add : c.sub) << k.name << " " << c.sample << " o " << c.offset;
    }
  }
}

// A record whose halves differ: columns 8-15 take bytes 0-7 again in the
// 8-byte forms and bytes 8-15 in the SSE2 forms; 16-19 take bytes 0-3.
TEST(SaturatingOffsetTest, UnequalHalvesAndInPlace) {
  AlignedRecord ar{};
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ar.r);
  // Bytes 0-7 become 10..17 and bytes 8-15 become 108..115, far enough apart for a kernel that
  // uses the wrong half to show.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i < 8 ? 10 + i : 100 + i);
  std::vector<uint8_t> src(32 * 4);
  // Samples span 60..179, so the large offsets can saturate in both directions (179 + 115 and 60 -
  // 108), while the small ones never do.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(60 + (i * 7) % 120);
  for (const OffsetKernel& k : OffsetKernels()) {
    if (!Runs(k.level)) continue;
    alignas(16) uint8_t buf[32 * 4];
    std::memcpy(buf, src.data(), sizeof(buf));
    k.fn(buf, 32, buf, 32, &ar.r, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 32; ++x) {
        const int s = src[y * 32 + x];
        // For columns 16-19 both repeat lengths lead back to bytes 0-3.
        const int o = bytes[x % k.bytes];
        // Columns past the kernel's width must still hold the source sample, which catches writes
        // beyond the block.
        const int want = x >= k.width ? s : k.add ? std::min(255, s + o) : std::max(0, s - o);
        ASSERT_EQ(buf[y * 32 + x], want) << k.name << " at " << x << "," << y;
      }
  }
}

// ---- None of these kernels is dispatched ----

// The name registry holds none of the kernels of this file, of the
// interleaved chroma and prefetch family or of the intra three-mode SADs,
// at any feature word.
TEST(UndispatchedKernelsTest, NoSlotHoldsThem) {
  // Matching is by prefix, so a single string covers every size and instruction-set suffix of a
  // family.
  const char* prefixes[] = {"PixelAvg16x",         "PixelAvg8x",          "PixelAvg4x",
                            "PixelBiWeightWidth",  "PixelAvgPlainWidth",  "PixelWeightWidth",
                            "PixelOffsetAddWidth", "PixelOffsetSubWidth", "McChromaInterleaved",
                            "PrefetchSourceMb",    "PrefetchReferenceRows", "IntraSadThreeModes",
                            "IntraChromaSadThreeModes"};
  // Goes through the whole list of feature words, because a kernel might be selected at one level
  // only.
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream tokens(line);
      std::string slot, name;
      // The first token of a line is the slot and is not compared; each token after it is checked
      // against the prefixes. A blank line yields no names and passes.
      tokens >> slot;
      while (tokens >> name)
        for (const char* prefix : prefixes) ASSERT_NE(name.rfind(prefix, 0), 0u) << "word " << std::hex << word << ": " << line;
    }
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
