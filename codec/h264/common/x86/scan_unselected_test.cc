// Scans, subtract-and-scan and the CAVLC interleave that no dispatch
// selects, against the scan tables written here, with inputs and outputs
// ending at a no-access page.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/x86/recon_kernels.h"
#include "codec/h264/testing/avx512_query.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

// Input index of each scan position. 8x8 blocks hold (h, v) at 8h + v, 4x4
// blocks at 4h + v.
const int kUnselZigzag8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
// Field scan as (h, v) pairs in scan order.
const int kUnselField8x8Hv[64][2] = {
    {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {0, 3}, {0, 4}, {1, 2}, {2, 0}, {1, 3}, {0, 5}, {0, 6}, {0, 7},
    {1, 4}, {2, 1}, {3, 0}, {2, 2}, {1, 5}, {1, 6}, {1, 7}, {2, 3}, {3, 1}, {4, 0}, {3, 2}, {2, 4}, {2, 5},
    {2, 6}, {2, 7}, {3, 3}, {4, 1}, {5, 0}, {4, 2}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {4, 3}, {5, 1}, {6, 0},
    {5, 2}, {4, 4}, {4, 5}, {4, 6}, {4, 7}, {5, 3}, {6, 1}, {6, 2}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {6, 3},
    {7, 0}, {7, 1}, {6, 4}, {6, 5}, {6, 6}, {6, 7}, {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7}};
// Each value is 4h + v, so entry 1, which is 4, stands for (h, v) = (1, 0), and entry 2, which is
// 1, for (0, 1).
const int kUnselFrame4x4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
// Same indexing as the frame table. Column 0 is finished early: entries 0, 1, 3 and 4 are 0, 1, 2
// and 3, with (1, 0), index 4, slipped in at entry 2.
const int kUnselField4x4[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Flattens the (h, v) pairs to input indices 8h + v, the form the 8x8 zigzag table already has.
// The pair {2, 1} at entry 14, for example, becomes 17.
std::vector<int> UnselField8x8() {
  std::vector<int> order;
  for (const auto& p : kUnselField8x8Hv) order.push_back(8 * p[0] + p[1]);
  return order;
}

// Asks the compiler's CPU probe directly, since the XOP kernels are gated here and not through the
// level flags.
bool UnselHostHasXop() { return __builtin_cpu_supports("xop"); }

// Decides whether the host can execute kernels of the named level. The callers skip an entry when
// it is false, because running it would raise an illegal instruction. "avx512" and "xop" have
// their own queries; other names are turned into feature flags first.
bool UnselScanRuns(const std::string& level) {
  if (level == "avx512") return h264test::HostHasAvx512();
  if (level == "xop") return UnselHostHasXop();
  return h264test::HostCanRun(h264test::LevelFlags(level));
}

// Guards the expected tables themselves, since the tests below take them as the truth. The first
// 16 field entries are written out a second time as plain indices, which also checks the 8h + v
// flattening.
TEST(ScanUnselectedTest, TablesArePermutationsWithTheListedStarts) {
  const std::vector<int> field = UnselField8x8();
  const std::vector<int> kFieldStart = {0, 1, 2, 8, 9, 3, 4, 10, 16, 11, 5, 6, 7, 12, 17, 24};
  EXPECT_TRUE(std::equal(kFieldStart.begin(), kFieldStart.end(), field.begin()));
  for (const std::vector<int>& t : {field, std::vector<int>(kUnselZigzag8x8, kUnselZigzag8x8 + 64),
                                    std::vector<int>(kUnselFrame4x4, kUnselFrame4x4 + 16),
                                    std::vector<int>(kUnselField4x4, kUnselField4x4 + 16)}) {
    // Sorting a permutation of 0..n-1 gives value i at place i, so a duplicated or missing index
    // shows up as a mismatch. The first and last checks then pin the scan to start at index 0 and
    // end at n-1.
    std::vector<int> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], static_cast<int>(i));
    EXPECT_EQ(t.front(), 0);
    EXPECT_EQ(t.back(), static_cast<int>(t.size()) - 1);
  }
}

// One scan kernel with its expected order: output i must equal input order[i]. The count n is in
// 16-bit elements, 64 or 16, and has to match the size of order.
struct UnselScan {
  const char* name;
  void (*fn)(int16_t*, const int16_t*);
  int n;
  const char* level;
  std::vector<int> order;
};
// Builds the list on each call, because the orders are vectors. The level string decides whether
// the host may run the entry, so the _mmx kernel is listed under "mmxext".
std::vector<UnselScan> UnselScans() {
  const std::vector<int> zig(kUnselZigzag8x8, kUnselZigzag8x8 + 64), field = UnselField8x8();
  const std::vector<int> f4(kUnselFrame4x4, kUnselFrame4x4 + 16), fd4(kUnselField4x4, kUnselField4x4 + 16);
  return {
      {"VaroScan8x8_mmxext", VaroScan8x8_mmxext, 64, "mmxext", zig},
      {"VaroScan8x8_xop", VaroScan8x8_xop, 64, "xop", zig},
      {"VaroScan8x8_avx512", VaroScan8x8_avx512, 64, "avx512", zig},
      {"VaroScan8x8Field_mmxext", VaroScan8x8Field_mmxext, 64, "mmxext", field},
      {"VaroScan8x8Field_xop", VaroScan8x8Field_xop, 64, "xop", field},
      {"VaroScan8x8Field_avx512", VaroScan8x8Field_avx512, 64, "avx512", field},
      {"VaroScan4x4Frame_mmx", VaroScan4x4Frame_mmx, 16, "mmxext", f4},
      {"VaroScan4x4Frame_ssse3", VaroScan4x4Frame_ssse3, 16, "ssse3", f4},
      {"VaroScan4x4Frame_avx", VaroScan4x4Frame_avx, 16, "avx", f4},
      {"VaroScan4x4Frame_xop", VaroScan4x4Frame_xop, 16, "xop", f4},
      {"VaroScan4x4Frame_avx512", VaroScan4x4Frame_avx512, 16, "avx512", f4},
      {"VaroScan4x4Field_mmxext", VaroScan4x4Field_mmxext, 16, "mmxext", fd4},
      {"VaroScan4x4Field_avx512", VaroScan4x4Field_avx512, 16, "avx512", fd4},
  };
}

// Element k holding k gives the table itself; random values; element 8
// alone lands at position 1 of the 8x8 zigzag. Input and output each end at
// the page; the bytes before the output keep their poison.
TEST(ScanUnselectedTest, EachScanFollowsItsTable) {
  // A fixed seed makes a failing trial repeatable. Skipped kernels draw no numbers, so the values
  // a kernel sees depend on which levels the host runs.
  std::mt19937 rng(2141);
  for (const auto& k : UnselScans()) {
    if (!UnselScanRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    const size_t bytes = 2 * static_cast<size_t>(k.n);
    // The output buffer has 64 spare bytes in front, so that the bytes before the output can be
    // poisoned and checked. An access past either end runs into the no-access page.
    h264test::PageEnd inMem(bytes), outMem(bytes + 64);
    int16_t* in = reinterpret_cast<int16_t*>(inMem.End(bytes));
    int16_t* out = reinterpret_cast<int16_t*>(outMem.End(bytes));
    for (int trial = 0; trial < 200; ++trial) {
      // Trial 0 stores the index, trial 1 only element 8 as -300, and later trials random 16-bit
      // values. In the field 8x8 scan that lone element lands at position 3, in the 4x4 frame scan
      // at position 5.
      for (int i = 0; i < k.n; ++i) in[i] = static_cast<int16_t>(trial == 0 ? i : trial == 1 ? (i == 8) * -300 : rng());
      // Refilled before each call, covering the guard and the output, so results left by the
      // previous trial cannot satisfy the comparison.
      std::memset(reinterpret_cast<uint8_t*>(out) - 64, 0x5A, 64 + bytes);
      k.fn(out, in);
      for (int i = 0; i < k.n; ++i) ASSERT_EQ(out[i], in[k.order[i]]) << trial << " @" << i;
      for (int i = 1; i <= 64; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(out)[-i], 0x5A);
    }
  }
}

// One subtract-and-scan kernel. Exactly one of fn and dc is set: fn leaves the first value in the
// levels, dc hands it back through the extra pointer and leaves a zero in its place.
struct UnselSubScan {
  const char* name;
  int32_t (*fn)(int16_t*, const uint8_t*, uint8_t*);
  int32_t (*dc)(int16_t*, const uint8_t*, uint8_t*, int16_t*);
  const char* level;
  const int* order;
};
// Unused pointer members must stay nullptr, since the test picks the call and the expected result
// by testing them.
const UnselSubScan kUnselSubScans[] = {
    {"VaroSubScan4x4Frame_ssse3", VaroSubScan4x4Frame_ssse3, nullptr, "ssse3", kUnselFrame4x4},
    {"VaroSubScan4x4Field_ssse3", VaroSubScan4x4Field_ssse3, nullptr, "ssse3", kUnselField4x4},
    {"VaroSubScan4x4FrameDc_ssse3", nullptr, VaroSubScan4x4FrameDc_ssse3, "ssse3", kUnselFrame4x4},
    {"VaroSubScan4x4FieldDc_ssse3", nullptr, VaroSubScan4x4FieldDc_ssse3, "ssse3", kUnselField4x4},
    {"VaroSubScan4x4Frame_avx", VaroSubScan4x4Frame_avx, nullptr, "avx", kUnselFrame4x4},
    {"VaroSubScan4x4Field_avx", VaroSubScan4x4Field_avx, nullptr, "avx", kUnselField4x4},
    {"VaroSubScan4x4FrameDc_avx", nullptr, VaroSubScan4x4FrameDc_avx, "avx", kUnselFrame4x4},
    {"VaroSubScan4x4FieldDc_avx", nullptr, VaroSubScan4x4FieldDc_avx, "avx", kUnselField4x4},
};

// Differences in scan order (position (x, y) of the block at 4x + y), the
// source copied into the reconstruction and nothing else written; the flag
// tells whether a written level is non-zero.
TEST(ScanUnselectedTest, SubtractAndScan) {
  std::mt19937 rng(2142);
  for (const auto& k : kUnselSubScans) {
    if (!UnselScanRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    // The kernels take no strides: source rows are 16 bytes apart and reconstruction rows 32. Each
    // buffer ends right after the fourth byte of the last row, at 52 and 100 bytes, so a wider
    // access there hits the no-access page.
    const size_t srcBytes = 16 * 3 + 4, recBytes = 32 * 3 + 4;
    h264test::PageEnd srcMem(srcBytes), recMem(recBytes + 32), outMem(32);
    uint8_t* src = srcMem.End(srcBytes);
    uint8_t* rec = recMem.End(recBytes);
    int16_t* out = reinterpret_cast<int16_t*>(outMem.End(32));
    for (int trial = 0; trial < 400; ++trial) {
      // Five input kinds in turn: 0 gives the largest difference, 1 makes the block equal to the
      // source, 2 differs in a single pixel, and 3 and 4 are random.
      const int mode = trial % 5;
      for (size_t i = 0; i < srcBytes; ++i) src[i] = static_cast<uint8_t>(mode == 0 ? 255 : rng());
      for (size_t i = 0; i < recBytes; ++i)
        rec[i] = static_cast<uint8_t>(mode == 0 ? 0 : mode == 1 ? src[(i / 32) * 16 + i % 32 % 16] : rng());
      if (mode == 2) {  // equal but for the first scanned position
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) rec[32 * y + x] = src[16 * y + x];
        // Flipping the lowest bit makes a difference of 1 or -1 at (0, 0), which both scan orders
        // visit first.
        rec[0] = static_cast<uint8_t>(src[0] ^ 1);
      }
      // The kernel overwrites the reconstruction, so the old bytes are saved and the expected
      // differences computed before the call.
      std::vector<uint8_t> before(rec, rec + recBytes);
      int16_t want[16];
      for (int i = 0; i < 16; ++i) {
        // Splits an index 4x + y back into a position. Frame entry 1 is 4, giving x = 1 and y = 0,
        // so want[1] is src[1] - rec[1].
        const int x = k.order[i] >> 2, y = k.order[i] & 3;
        want[i] = static_cast<int16_t>(src[16 * y + x] - rec[32 * y + x]);
      }
      // The marker 12345 lies outside -255..255, so a dc kernel that fails to write its value
      // cannot match by chance. For fn kernels both variables keep the marker.
      int16_t dc = 12345, wantDc = 12345;
      if (k.dc != nullptr) {
        wantDc = want[0];
        want[0] = 0;
      }
      // Computed after want[0] is cleared, so for dc kernels a block whose sole difference is the
      // first value must report 0.
      int wantFlag = 0;
      for (int16_t v : want) wantFlag |= v != 0;
      const int32_t flag = k.fn != nullptr ? k.fn(out, src, rec) : k.dc(out, src, rec, &dc);
      ASSERT_EQ(std::vector<int16_t>(out, out + 16), std::vector<int16_t>(want, want + 16)) << trial;
      ASSERT_EQ(flag, wantFlag) << trial;
      ASSERT_EQ(dc, wantDc);
      // Columns 0 to 3 of each row must now hold the source, and the gaps between rows must match
      // the saved bytes.
      for (size_t i = 0; i < recBytes; ++i) {
        const size_t y = i / 32, x = i % 32;
        ASSERT_EQ(rec[i], x < 4 ? src[16 * y + x] : before[i]) << i;
      }
      // Checks that 255 - 0 survives as a 16-bit value. Index 1 is used because dc kernels leave
      // zero at index 0.
      if (mode == 0) {
        ASSERT_EQ(out[1], 255);
      }
      if (mode == 2) {
        ASSERT_EQ(flag, k.dc != nullptr ? 0 : 1);  // the one difference is the first scanned value
      }
    }
  }
}

// One interleave kernel: it receives the output levels, the 64 scanned input levels and the flag
// bytes, in that order.
struct UnselInterleave {
  const char* name;
  void (*fn)(int16_t*, const int16_t*, uint8_t*);
  const char* level;
};
const UnselInterleave kUnselInterleaves[] = {
    {"VaroInterleave8x8Cavlc_mmx", VaroInterleave8x8Cavlc_mmx, "mmxext"},
    {"VaroInterleave8x8Cavlc_sse2", VaroInterleave8x8Cavlc_sse2, "sse2"},
    {"VaroInterleave8x8Cavlc_avx", VaroInterleave8x8Cavlc_avx, "avx"},
    {"VaroInterleave8x8Cavlc_avx2", VaroInterleave8x8Cavlc_avx2, "avx2"},
    {"VaroInterleave8x8Cavlc_avx512", VaroInterleave8x8Cavlc_avx512, "avx512"},
};

// Block k takes scanned values k, k + 4, ...; flags at bytes 0, 1, 8, 9 only,
// each block empty or not in turn.
TEST(ScanUnselectedTest, CavlcInterleave) {
  std::mt19937 rng(2143);
  for (const auto& k : kUnselInterleaves) {
    if (!UnselScanRuns(k.level)) continue;
    SCOPED_TRACE(k.name);
    h264test::PageEnd inMem(128), outMem(128), nzMem(16);
    int16_t* in = reinterpret_cast<int16_t*>(inMem.End(128));
    int16_t* out = reinterpret_cast<int16_t*>(outMem.End(128));
    uint8_t* nz = nzMem.End(16);
    for (int trial = 0; trial < 200; ++trial) {
      // Bit b of the mask empties block b, so 16 trials cover each combination. Mask 5, for
      // example, zeroes the inputs whose i % 4 is 0 or 2. Filled blocks hold -1, 0 or 1, except in
      // trial 0, where each input holds its index.
      const int emptyMask = trial % 16;
      for (int i = 0; i < 64; ++i)
        in[i] = static_cast<int16_t>((emptyMask >> (i % 4)) & 1 ? 0 : trial == 0 ? i : static_cast<int>(rng() % 3) - 1);
      if (trial % 16 == 15) in[63] = 0;
      std::memset(nz, 0x77, 16);
      k.fn(out, in, nz);
      for (int b = 0; b < 4; ++b) {
        int any = 0;
        for (int j = 0; j < 16; ++j) {
          ASSERT_EQ(out[16 * b + j], in[b + 4 * j]) << trial;
          any |= in[b + 4 * j] != 0;
        }
        // Flags for blocks 0 to 3 sit at bytes 0, 1, 8 and 9, in two rows eight bytes apart. The
        // value must be exactly 0 or 1, not just non-zero.
        ASSERT_EQ(nz[b < 2 ? b : 6 + b], any) << trial << " block " << b;
      }
      for (int i : {2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15}) ASSERT_EQ(nz[i], 0x77);
    }
  }
}

// The dispatch dump of a feature word (hexadecimal).
TEST(ScanUnselectedTest, NoSlotHoldsThem) {
  // Searches the dump for each level's feature word. If a kernel here is put into a dispatch slot,
  // this test fails and its entry has to leave the list.
  for (VaroCpuFlags word : h264test::DumpWordsOfAllLevels()) {
    const std::string dump = h264test::DispatchDump(word);
    // Without a minimum size an empty dump would let the searches below pass while proving
    // nothing.
    ASSERT_GT(dump.size(), 100u) << std::hex << word;
    // The newline restricts the match to names that end a line; without it VaroScan4x4Frame_avx
    // would also be found inside VaroScan4x4Frame_avx512.
    for (const auto& k : UnselScans()) EXPECT_EQ(dump.find(std::string(k.name) + "\n"), std::string::npos) << k.name;
    for (const auto& k : kUnselSubScans) EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
    for (const auto& k : kUnselInterleaves) EXPECT_EQ(dump.find(k.name), std::string::npos) << k.name;
  }
}

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
