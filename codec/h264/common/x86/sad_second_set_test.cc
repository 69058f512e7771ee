// Single-block SADs that no dispatch selects and the vertical-neighbour SAD,
// against scalar sums, with the second block ending at a no-access page.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/sad_second_set_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

// Holds vector SAD kernels to the results of plain scalar loops and confirms that no dispatch dump
// names them. Two tables drive the work, one for single-block kernels and one for the three- and
// four-reference forms; each row carries the block size and the CPU level that decides whether the
// host runs it. The scalar sum here gives the expected value for both tables and, one row at a
// time, for the vertical SAD. Buffers that end at a no-access page turn an overread into a crash,
// so strides and start addresses are part of the check. Fixed generator seeds make a reported
// trial repeatable.
int32_t SecondSetScalarSad(const uint8_t* a, int sa, const uint8_t* b, int sb, int w, int h) {
  int32_t sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) sum += std::abs(a[y * sa + x] - b[y * sb + x]);
  return sum;
}

// AVX-512 has its own host query; other level names are turned into feature flags first. A false
// result makes the table loops skip the row without failing, so a pass on an older host says
// nothing about the skipped kernels.
bool SecondSetRuns(const std::string& level) {
  if (level == "avx512") return h264test::HostHasAvx512();
  return h264test::HostCanRun(h264test::LevelFlags(level));
}

struct SecondSetKernel {
  const char* name;
  int32_t (*fn)(const uint8_t*, int32_t, const uint8_t*, int32_t);
  int w, h;
  const char* level;
  // When true, the second block's stride is kept to 16 or 32, which also puts its start on a
  // 16-byte boundary.
  bool alignedRef;
};
// The name strings must match the kernel identifiers: NoSlotHoldsThem searches the dumps for them,
// and a misspelt name would pass there unnoticed.
const SecondSetKernel kSecondSet[] = {
    {"PixelSad16x16_sse3", PixelSad16x16_sse3, 16, 16, "sse3_cl64", false},
    {"PixelSad16x8_sse3", PixelSad16x8_sse3, 16, 8, "sse3_cl64", false},
    {"PixelSad16x16_aligned_sse2", PixelSad16x16_aligned_sse2, 16, 16, "sse2", true},
    {"PixelSad16x8_aligned_sse2", PixelSad16x8_aligned_sse2, 16, 8, "sse2", true},
    {"PixelSad8x16_sse2", PixelSad8x16_sse2, 8, 16, "sse2", false},
    {"PixelSad4x4_avx512", PixelSad4x4_avx512, 4, 4, "avx512", false},
    {"PixelSad4x8_avx512", PixelSad4x8_avx512, 4, 8, "avx512", false},
    {"PixelSad4x16_avx512", PixelSad4x16_avx512, 4, 16, "avx512", false},
    {"PixelSad8x4_avx512", PixelSad8x4_avx512, 8, 4, "avx512", false},
    {"PixelSad8x8_avx512", PixelSad8x8_avx512, 8, 8, "avx512", false},
    {"PixelSad8x16_avx512", PixelSad8x16_avx512, 8, 16, "avx512", false},
    {"PixelSad16x8_avx512", PixelSad16x8_avx512, 16, 8, "avx512", false},
    {"PixelSad16x16_avx512", PixelSad16x16_avx512, 16, 16, "avx512", false},
};

// Random, extreme (0 against 255: 65280 for 16x16) and equal blocks; the
// second block's last row ends at the page, so a read past the block faults.
TEST(SadSecondSetTest, EachKernelEqualsTheScalarSum) {
  std::mt19937 rng(21);
  for (const auto& k : kSecondSet) {
    if (!SecondSetRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 300; ++trial) {
      const int sa = 16 * (1 + trial % 3);  // 16, 32, 48: aligned, as the SSE forms demand
      const int sb = k.alignedRef ? 16 * (1 + trial % 2) : k.w + static_cast<int>(rng() % 40);
      // The furthest read is 15 * 48 + 16 = 736 bytes, plus 1 for the shifted start, within the
      // 832 bytes here.
      alignas(64) static uint8_t a[48 * 16 + 64];
      // The periods 5, 3 and 2 share no factor, so 300 trials meet each mix of content, first
      // stride and parity ten times.
      const int mode = trial % 5;
      for (auto& v : a) v = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? 7 : rng());
      // The last row counts only its width, not a full stride. For 16x16 at stride 32 this is 15 *
      // 32 + 16 = 496, a multiple of 16, so a block ending at the page also starts aligned.
      const size_t bytes = static_cast<size_t>((k.h - 1) * sb + k.w);
      h264test::PageEnd buf(bytes + 64);
      uint8_t* b = buf.End(bytes);
      for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(mode == 0 ? 255 : mode == 1 ? 7 : rng());
      // An unaligned first block for the AVX-512 kernels at stride 16.
      const uint8_t* first = (std::string(k.level) == "avx512" && trial % 2) ? a + 1 : a;
      ASSERT_EQ(k.fn(first, sa, b, sb), SecondSetScalarSad(first, sa, b, sb, k.w, k.h)) << trial;
      if (mode == 0) {
        // Pins the scalar sum itself to a known total, so the reference loop is tested along with
        // the kernel.
        ASSERT_EQ(SecondSetScalarSad(first, sa, b, sb, k.w, k.h), k.w * k.h * 255);
      }
    }
  }
}

// With a first stride of 16 the AVX-512 16-wide pair reads the first block
// as whole vectors from any address; with 32 it gives the SSE2 kernel's value.
TEST(SadSecondSetTest, Avx512WideStrideSixteenFromAnyAddress) {
  if (!h264test::HostHasAvx512()) GTEST_SKIP() << "no AVX-512";
  std::mt19937 rng(22);
  // Reads stay inside: at most 15 * 32 + 16 = 496 of 576 bytes in a, and 15 + 15 * 40 + 16 = 631
  // of 704 in b.
  alignas(64) static uint8_t a[32 * 16 + 64], b[40 * 16 + 64];
  for (int trial = 0; trial < 64; ++trial) {
    for (auto& v : a) v = static_cast<uint8_t>(rng());
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    // Each of the 16 byte offsets comes up four times in the 64 trials.
    const int off = trial % 16;
    EXPECT_EQ(PixelSad16x16_avx512(a + off, 16, b + 3, 40), SecondSetScalarSad(a + off, 16, b + 3, 40, 16, 16));
    EXPECT_EQ(PixelSad16x8_avx512(a + off, 16, b + 5, 40), SecondSetScalarSad(a + off, 16, b + 5, 40, 16, 8));
    EXPECT_EQ(PixelSad16x16_avx512(a, 32, b + off, 40), PixelSad16x16_sse2(a, 32, b + off, 40));
  }
}

// Adds the SADs of each row against the one below it, so h rows give h - 1 terms and a single row
// gives 0.
int32_t SecondSetScalarVertical(const uint8_t* p, int s, int h) {
  int32_t sum = 0;
  for (int y = 0; y + 1 < h; ++y) sum += SecondSetScalarSad(p + y * s, s, p + (y + 1) * s, s, 16, 1);
  return sum;
}

TEST(SadSecondSetTest, VerticalSadOfEvenHeights) {
  if (!SecondSetRuns("sse2")) GTEST_SKIP() << "no SSE2";
  std::mt19937 rng(23);
  for (int h = 2; h <= 32; h += 2) {
    for (int s : {16, 32, 64}) {
      const size_t bytes = static_cast<size_t>((h - 1) * s + 16);
      h264test::PageEnd buf(bytes);
      // Since s is a multiple of 16, bytes already is too (h = 4, s = 32 gives 112). The rounding
      // therefore changes nothing, and p is 16-byte aligned with its last row ending at the page.
      uint8_t* p = buf.End((bytes + 15) / 16 * 16);
      for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(rng());
      ASSERT_EQ(PixelVerticalSad16_sse2(p, s, h), SecondSetScalarVertical(p, s, h)) << h << " " << s;
      // Equal rows give 0; alternating 0/255 rows give (h - 1) * 16 * 255.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 16; ++x) p[y * s + x] = 9;
      ASSERT_EQ(PixelVerticalSad16_sse2(p, s, h), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < 16; ++x) p[y * s + x] = y % 2 ? 255 : 0;
      // At h = 32 the total is 31 * 16 * 255 = 126480, which no longer fits 16 bits, so a kernel
      // with too narrow an accumulator fails here.
      ASSERT_EQ(PixelVerticalSad16_sse2(p, s, h), (h - 1) * 16 * 255) << h;
    }
  }
}

TEST(SadSecondSetTest, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    // The newline ties the match to the end of a line, so a longer name that merely begins with
    // this one does not count.
    for (const auto& k : kSecondSet) EXPECT_EQ(dump.find(std::string(k.name) + "\n"), std::string::npos) << k.name;
    EXPECT_EQ(dump.find("PixelVerticalSad16_sse2"), std::string::npos);
  }
}


// ---- three- and four-reference SADs ----

struct SecondSetRefsKernel {
  // Only the size and suffix; NoSlotHoldsThem puts the SampleSadThreeRefs or SampleSadFourRefs
  // prefix in front to get the full name.
  const char* name;
  // Null where the row has only a four-reference form; the test then stops after checking that
  // one.
  void (*three)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t*);
  void (*four)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t*);
  int w, h;
  const char* level;
  bool writesEntry3;  // three-reference form stores four lanes
};
const SecondSetRefsKernel kSecondSetRefs[] = {
    {"8x16_sse2_cacheline64", SampleSadThreeRefs8x16_sse2_cacheline64, SampleSadFourRefs8x16_sse2_cacheline64, 8, 16,
     "sse2", false},
    {"8x16_sse3", nullptr, SampleSadFourRefs8x16_sse3, 8, 16, "sse3_cl64", false},
    {"8x8_sse3", nullptr, SampleSadFourRefs8x8_sse3, 8, 8, "sse3_cl64", false},
    {"8x4_sse3", nullptr, SampleSadFourRefs8x4_sse3, 8, 4, "sse3_cl64", false},
    {"4x4_avx512", SampleSadThreeRefs4x4_avx512, SampleSadFourRefs4x4_avx512, 4, 4, "avx512", true},
    {"4x8_avx512", SampleSadThreeRefs4x8_avx512, SampleSadFourRefs4x8_avx512, 4, 8, "avx512", true},
    {"8x4_avx512", SampleSadThreeRefs8x4_avx512, SampleSadFourRefs8x4_avx512, 8, 4, "avx512", true},
    {"8x8_avx512", SampleSadThreeRefs8x8_avx512, SampleSadFourRefs8x8_avx512, 8, 8, "avx512", true},
    {"8x16_avx512", SampleSadThreeRefs8x16_avx512, SampleSadFourRefs8x16_avx512, 8, 16, "avx512", true},
    {"16x8_avx512", SampleSadThreeRefs16x8_avx512, SampleSadFourRefs16x8_avx512, 16, 8, "avx512", true},
    {"16x16_avx512", SampleSadThreeRefs16x16_avx512, SampleSadFourRefs16x16_avx512, 16, 16, "avx512", true},
};

// References at every offset within a 64-byte line and strides that are no
// multiple of 8; reference 0 ends at a no-access page (but for the
// cache-line form, whose split path reads aligned words around each row). Extreme blocks (255
// against 0) give w * h * 255 in every entry; equal pointers equal entries.
TEST(SadSecondSetRefsTest, EachKernelEqualsTheScalarSums) {
  std::mt19937 rng(24);
  // The source is packed at a fixed stride of 16 whatever the block width, which is why the
  // kernels take only a reference stride.
  alignas(64) static uint8_t src[16 * 16];
  static uint8_t pool[8192];
  for (const auto& k : kSecondSetRefs) {
    if (!SecondSetRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    for (int trial = 0; trial < 400; ++trial) {
      const int stride = k.w + static_cast<int>(rng() % 61);
      const bool extreme = trial % 7 == 0;
      for (auto& v : src) v = static_cast<uint8_t>(extreme ? 255 : rng());
      for (auto& v : pool) v = static_cast<uint8_t>(extreme ? 0 : rng());
      const size_t bytes = static_cast<size_t>((k.h - 1) * stride + k.w);
      h264test::PageEnd buf(bytes);
      // The cache-line path reads aligned words up to 7 bytes past a row.
      const bool lineSplit = std::string(k.name).find("cacheline") != std::string::npos;
      // The cache-line form gets a start well inside the pool, so its wider reads stay in valid
      // memory on both sides; trial % 64 moves it through 64 successive offsets.
      uint8_t* r0 = lineSplit ? pool + 64 * 40 + trial % 64 : buf.End(bytes);
      for (size_t i = 0; i < bytes; ++i) r0[i] = static_cast<uint8_t>(extreme ? 0 : rng());
      // The furthest pool reference starts at 23 * 64 + 63 = 1535 and spans at most 15 * 76 + 16 =
      // 1156 bytes, far below 8192. It may overlap the region r0 was written to, which is harmless
      // because the expected sums are taken after all the writes.
      const uint8_t* refs[4] = {r0, pool + 64 * (rng() % 8) + trial % 64, pool + 64 * (8 + rng() % 8) + rng() % 64,
                                pool + 64 * (16 + rng() % 8) + (trial % 3 == 0 ? 60 : rng() % 64)};
      // Makes two references identical, so entries 1 and 2 must agree; this would expose a kernel
      // that mixes up its lanes.
      if (trial % 5 == 0) refs[2] = refs[1];
      int32_t want[4];
      for (int r = 0; r < 4; ++r) want[r] = SecondSetScalarSad(src, 16, refs[r], stride, k.w, k.h);
      if (extreme) {
        for (int r = 0; r < 4; ++r) ASSERT_EQ(want[r], k.w * k.h * 255);
      }
      // A SAD cannot be negative, so -7 marks an entry that was not written. The 16-byte alignment
      // is required by kernels that finish with an aligned store.
      alignas(16) int32_t out[4] = {-7, -7, -7, -7};
      k.four(src, refs[0], refs[1], refs[2], refs[3], stride, out);
      for (int r = 0; r < 4; ++r) ASSERT_EQ(out[r], want[r]) << "four " << trial << " entry " << r;
      if (k.three == nullptr) continue;
      alignas(16) int32_t out3[4] = {-7, -7, -7, -7};
      k.three(src, refs[0], refs[1], refs[2], stride, out3);
      for (int r = 0; r < 3; ++r) ASSERT_EQ(out3[r], want[r]) << "three " << trial << " entry " << r;
      if (!k.writesEntry3) {
        ASSERT_EQ(out3[3], -7) << trial;
      }
      if (trial % 5 == 0) {
        ASSERT_EQ(out3[1], out3[2]);
      }
    }
  }
}

// Both prefixes are tried for each row, including rows whose three-reference pointer is null.
TEST(SadSecondSetRefsTest, NoSlotHoldsThem) {
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    for (const char* kind : {"SampleSadThreeRefs", "SampleSadFourRefs"})
      for (const auto& k : kSecondSetRefs)
        EXPECT_EQ(dump.find(std::string(kind) + k.name + "\n"), std::string::npos) << kind << k.name;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
