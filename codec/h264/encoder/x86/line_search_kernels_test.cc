// The line searches installed for each feature word against the portable
// routine: the same vector, position and cost for 16x16 and 8x8 blocks (and
// the portable path for the other sizes), over empty, short, long and
// 1024-position ranges, vector costs that do not fit 16 bits, ties, and
// references whose last sample read ends at a guard page; and references
// whose line sums are all about equal, where nearly every position is summed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/screen_search.h"
#include "codec/h264/testing/kernel_harness.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/encoder/x86/line_search_kernels.h"
#endif

namespace VaroEnc {
namespace {

using h264test::KernelLevelTest;

SVaroFuncPtrList Funcs(VaroCpuFlags flags) {
  SVaroFuncPtrList f{};
  VaroInitSampleSadFunc(&f, flags);
  VaroInitMeFunc(&f, flags, true);
  return f;
}

// A reference area whose last byte lies just before a guard page.
class GuardedArea {
 public:
  explicit GuardedArea(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (bytes + page - 1) / page + 1;
    map_ = mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) return;
    end_ = static_cast<uint8_t*>(map_) + (pages_ - 1) * page;
    begin_ = static_cast<uint8_t*>(map_);
    if (mprotect(end_, page, PROT_NONE) != 0) end_ = nullptr;
    size_ = pages_ * page;
  }
  ~GuardedArea() {
    if (map_ != MAP_FAILED) munmap(map_, size_);
  }
  uint8_t* begin() const { return begin_; }
  uint8_t* end() const { return end_; }

 private:
  void* map_ = MAP_FAILED;
  size_t pages_ = 0, size_ = 0;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
};

enum class CostKind { kBits, kZero, kWide, kRandom };

// Vector costs indexed -kHalf..kHalf.
constexpr int kHalf = 8192;
std::vector<uint16_t> CostTable(CostKind kind, uint32_t seed) {
  std::vector<uint16_t> t(2 * kHalf + 1);
  std::mt19937 rng(seed);
  for (int d = -kHalf; d <= kHalf; ++d) {
    const int a = d < 0 ? -d : d;
    uint32_t v = 0;
    switch (kind) {
      case CostKind::kBits:
        v = 4 * (1 + 2 * (32 - __builtin_clz(static_cast<uint32_t>(a) + 1)));
        break;
      case CostKind::kZero:
        break;
      case CostKind::kWide:  // fixed plus position cost passes 65535
        v = 33000 + (rng() % 3000);
        break;
      case CostKind::kRandom:
        v = rng() % 4 == 0 ? 65535 - rng() % 200 : rng() % 500;
        break;
    }
    t[d + kHalf] = static_cast<uint16_t>(v);
  }
  return t;
}

struct SLineCase {
  uint8_t uiBlockSize;
  bool bVertical;
  int32_t iMin, iMax;
};

struct SOutcome {
  int16_t x, y;
  std::ptrdiff_t iRefOffset;
  uint32_t uiCost;
  bool operator==(const SOutcome& o) const {
    return x == o.x && y == o.y && iRefOffset == o.iRefOffset && uiCost == o.uiCost;
  }
};

std::ostream& operator<<(std::ostream& os, const SOutcome& o) {
  return os << "(" << o.x << "," << o.y << ") at " << o.iRefOffset << " cost " << o.uiCost;
}

int BlockWidth(uint8_t b) { return b == BLOCK_16x16 || b == BLOCK_16x8 ? 16 : b == BLOCK_4x4 || b == BLOCK_4x8 ? 4 : 8; }
int BlockHeight(uint8_t b) { return b == BLOCK_16x16 || b == BLOCK_8x16 ? 16 : b == BLOCK_4x4 || b == BLOCK_8x4 ? 4 : 8; }

// Runs one line search of `f` and the portable routine on the same record
// and reference, the last sample of the range iSlack bytes before a guard
// page.
class LineRun {
 public:
  // iPeriod > 0: a reference whose rows and columns repeat the same iPeriod
  // samples in turn, here and there one step off, so every position has
  // about the same line sums.
  LineRun(const SLineCase& c, int iRefStride, int iEncStride, CostKind kind, uint32_t seed, bool bFlat, int iSlack,
          int iPeriod = 0)
      : c_(c), R_(iRefStride), S_(iEncStride), costs_(CostTable(kind, seed)),
        area_(Span() + iSlack), enc_(static_cast<size_t>(16) * 64 + 16) {
    std::mt19937 rng(seed);
    const int w = BlockWidth(c.uiBlockSize), h = BlockHeight(c.uiBlockSize);
    // Offset of the last sample the portable routine reads, from the block
    // at the zero vector; the fixed component is 0 or, for small limited
    // blocks, the current vector's.
    fixed_ = c.uiBlockSize > BLOCK_8x8 ? static_cast<int>(rng() % 5) - 2 : 0;
    const std::ptrdiff_t kLast = c.bVertical ? (static_cast<std::ptrdiff_t>(c.iMax - 1 + h - 1) * R_ + fixed_ + w - 1)
                                             : (static_cast<std::ptrdiff_t>(h - 1 + fixed_) * R_ + c.iMax - 1 + w - 1);
    ok_ = area_.end() != nullptr;
    if (!ok_) return;
    ref0_ = area_.end() - 1 - iSlack - kLast;
    if (iPeriod > 0) {
      uint8_t base[16];
      for (uint8_t& v : base) v = static_cast<uint8_t>(rng());
      for (uint8_t* p = area_.begin(); p < area_.end(); ++p) {
        const std::ptrdiff_t kOff = p - ref0_;
        const std::ptrdiff_t y = (kOff >= 0 ? kOff : kOff - (R_ - 1)) / R_, x = kOff - y * R_;
        *p = static_cast<uint8_t>(base[((x + 3 * y) % iPeriod + iPeriod) % iPeriod] + (rng() % 32 == 0 ? 1 : 0));
      }
    } else {
      for (uint8_t* p = area_.begin(); p < area_.end(); ++p) *p = bFlat ? 77 : static_cast<uint8_t>(rng());
    }
    // The source: a block of the range (so a zero SAD exists) with a little
    // noise, or flat.
    const int kPick = c.iMax > c.iMin ? c.iMin + static_cast<int>(rng() % (c.iMax - c.iMin)) : 0;
    const uint8_t* kpFrom = c.bVertical ? ref0_ + static_cast<std::ptrdiff_t>(kPick) * R_ + fixed_
                                        : ref0_ + static_cast<std::ptrdiff_t>(fixed_) * R_ + kPick;
    pEnc_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(enc_.data()) + 15) & ~uintptr_t{15});
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t v = bFlat ? 77 : kpFrom[static_cast<std::ptrdiff_t>(y) * R_ + x];
        if (!bFlat && rng() % 8 == 0) v = static_cast<uint8_t>(v + rng() % 5);
        pEnc_[y * S_ + x] = v;
      }
    me_.uiBlockSize = c.uiBlockSize;
    me_.pEncMb = pEnc_;
    me_.pRefMbAtZero = me_.pRefMb = ref0_;
    me_.pMvdCostTable = costs_.data() + kHalf;
    me_.sMvp = SMVUnitXY{static_cast<int16_t>(static_cast<int>(rng() % 129) - 64),
                         static_cast<int16_t>(static_cast<int>(rng() % 129) - 64)};
    me_.bSearchLimitFlag = c.uiBlockSize > BLOCK_8x8 ? 1 : 0;
    me_.sMv = c.bVertical ? SMVUnitXY{static_cast<int16_t>(fixed_), 3} : SMVUnitXY{3, static_cast<int16_t>(fixed_)};
    me_.uiSadCost = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 40000) : 0xFFFFFFFFu;
  }
  bool ok() const { return ok_; }

  SOutcome Run(PLineSearchFunc pf, SVaroFuncPtrList* f) {
    SBlockMe me = me_;
    pf(f, &me, me.pMvdCostTable, S_, R_, c_.iMin, static_cast<int16_t>(c_.iMax), c_.bVertical);
    return SOutcome{me.sMv.iMvX, me.sMv.iMvY, me.pRefMb - ref0_, me.uiSadCost};
  }

 private:
  size_t Span() const {
    const int h = BlockHeight(c_.uiBlockSize);
    const int kLen = std::max(c_.iMax - c_.iMin, 0) + 2 * h + 8;
    return static_cast<size_t>(c_.bVertical ? kLen : h + 8) * static_cast<size_t>(R_) + 64;
  }

  SLineCase c_;
  int R_, S_;
  std::vector<uint16_t> costs_;
  GuardedArea area_;
  std::vector<uint8_t> enc_;
  uint8_t* pEnc_ = nullptr;
  uint8_t* ref0_ = nullptr;
  int fixed_ = 0;
  bool ok_ = false;
  SBlockMe me_{};
};

class LineSearchLevels : public KernelLevelTest {};

void RunAllCases(SVaroFuncPtrList& f, SVaroFuncPtrList& portable, int iSlack);

// With the portable block SADs the last sample of the range is the last
// byte before the guard page: the searches read nothing the portable
// routine does not. With the level's own SADs (some of which read aligned
// words around a row, as the reference border allows) the guard is 64
// bytes further.
TEST_P(LineSearchLevels, EqualThePortableRoutine) {
  SVaroFuncPtrList portable = Funcs(0);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if ((Flags() & CPU_FLAG_SSE41) == 0) {
    // Below SSE4.1 the slots hold the portable routine itself.
    const SVaroFuncPtrList f = Funcs(Flags());
    EXPECT_EQ(f.pfLineSearch[0], VaroMeLineSearch);
    EXPECT_EQ(f.pfLineSearch[1], VaroMeLineSearch);
    return;
  }
  const bool kbAvx2 = (Flags() & CPU_FLAG_AVX2) != 0;
  EXPECT_EQ(Funcs(Flags()).pfLineSearch[0], kbAvx2 ? VaroMeLineSearchVerticalAvx2 : VaroMeLineSearchVerticalSse41);
  EXPECT_EQ(Funcs(Flags()).pfLineSearch[1],
            kbAvx2 ? VaroMeLineSearchHorizontalAvx2 : VaroMeLineSearchHorizontalSse41);
#endif
  for (const bool kbLevelSads : {false, true}) {
    SVaroFuncPtrList f = Funcs(Flags());
    if (!kbLevelSads) std::copy(std::begin(portable.pfSampleSad), std::end(portable.pfSampleSad), f.pfSampleSad);
    RunAllCases(f, portable, kbLevelSads ? 64 : 0);
  }
}

void RunAllCases(SVaroFuncPtrList& f, SVaroFuncPtrList& portable, int iSlack) {
  ASSERT_NE(f.pfLineSearch[0], nullptr);
  ASSERT_NE(f.pfLineSearch[1], nullptr);
  // Ranges: empty and reversed, shorter than a run, a run and one more,
  // odd lengths, and the strip limit (1024 positions after rounding down to
  // whole blocks, and just past it).
  const std::pair<int, int> kRanges[] = {{5, 5},     {3, 1},      {-3, 4},     {-4, 4},     {-4, 5},
                                         {-20, 20},  {-40, 9},    {-100, 155}, {-16, 17},   {-512, 512},
                                         {-520, 519}, {-520, 520}, {-516, 515}, {-516, 516}, {-600, 600}};
  const uint8_t kSizes[] = {BLOCK_16x16, BLOCK_8x8, BLOCK_16x8, BLOCK_4x4};
  const CostKind kKinds[] = {CostKind::kBits, CostKind::kZero, CostKind::kWide, CostKind::kRandom};
  uint32_t seed = 1;
  for (const bool kbVertical : {true, false})
    for (const uint8_t b : kSizes)
      for (const auto& r : kRanges)
        for (const CostKind k : kKinds) {
          // The other sizes take the portable routine: one cost kind will do.
          if (b != BLOCK_16x16 && b != BLOCK_8x8 && k != CostKind::kBits) continue;
          const int kStride = kbVertical ? (seed % 2 ? 48 : 37) : r.second - r.first + 40 + static_cast<int>(seed % 3);
          const bool kbFlat = k == CostKind::kZero && seed % 2 == 0;
          const int kEncStride = seed % 2 ? 16 : 29;
          LineRun run(SLineCase{b, kbVertical, r.first, r.second}, kStride, kEncStride, k, seed, kbFlat, iSlack);
          ++seed;
          ASSERT_TRUE(run.ok());
          const SOutcome kWant = run.Run(VaroMeLineSearch, &portable);
          const SOutcome kGot = run.Run(f.pfLineSearch[kbVertical ? 0 : 1], &f);
          EXPECT_EQ(kGot, kWant) << (kbVertical ? "vertical" : "horizontal") << " block " << int(b) << " range ["
                                 << r.first << "," << r.second << ") costs " << static_cast<int>(k) << " slack "
                                 << iSlack;
        }
}

// References on which a lower bound from line sums prunes almost nothing:
// nearly every position is summed in full, with many equal costs.
TEST_P(LineSearchLevels, EqualLineSumsGiveThePortableResult) {
  SVaroFuncPtrList portable = Funcs(0);
  SVaroFuncPtrList f = Funcs(Flags());
  uint32_t seed = 500;
  for (const bool kbVertical : {true, false})
    for (const uint8_t b : {BLOCK_16x16, BLOCK_8x8})
      for (const auto& r : {std::pair<int, int>{-40, 9}, {-100, 155}, {-600, 600}})
        for (const CostKind k : {CostKind::kBits, CostKind::kZero, CostKind::kRandom}) {
          const int kStride = kbVertical ? 40 : r.second - r.first + 40;
          LineRun run(SLineCase{b, kbVertical, r.first, r.second}, kStride, 16, k, seed++, false, 0,
                      b == BLOCK_16x16 ? 16 : 8);
          ASSERT_TRUE(run.ok());
          EXPECT_EQ(run.Run(f.pfLineSearch[kbVertical ? 0 : 1], &f), run.Run(VaroMeLineSearch, &portable))
              << (kbVertical ? "vertical" : "horizontal") << " block " << int(b) << " range [" << r.first << ","
              << r.second << ") costs " << static_cast<int>(k);
        }
}

H264_INSTANTIATE_KERNEL_LEVELS(LineSearchLevels);

#if !defined(LUMEN_H264_PORTABLE_ONLY)
// The vertical search takes its vector path for at most 1024 positions of
// whole blocks.
TEST(LineSearchStripTest, FitsAtMost1024PositionsOfWholeBlocks) {
  const struct {
    int32_t iMin, iMax, iBlock;
    bool bFits;
  } kCases[] = {
      {-512, 512, 16, true},   {-520, 519, 16, true},  {-520, 520, 16, false}, {-516, 515, 8, true},
      {-516, 516, 8, false},   {0, 1024, 8, true},     {0, 1025, 16, true},    {0, 1032, 8, false},
      {7, 7, 16, true},        {9, 2, 16, true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(VaroLineStripFits(c.iMin, c.iMax, c.iBlock), c.bFits) << c.iMin << " " << c.iMax << " " << c.iBlock;
}
#endif

}  // namespace
}  // namespace VaroEnc
