// The vector forms of the picture statistics against their portable forms:
// random and extreme pictures, widths of odd and even macroblock counts,
// padded and negative strides, reads ending on a guard page, and the choice
// of forms by feature word.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/preprocess/x86/vaa_kernels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_kernels.h"
#include "codec/h264/preprocess/vaa_calculation.h"
#include "codec/h264/testing/kernel_harness.h"

namespace VaroVP {
namespace {

constexpr int32_t kPoison = 0x5A5A5A5A;

struct VaaSet {
  const char* name;
  VaroCpuFlags flags;
  SVaaFuncs funcs;
};

const SVaaFuncs kPortable{VaaSadBackground_c, VaaSadSsdBackground_c, VaaSad_c, VaaSadVar_c, VaaSadSsd_c};

std::vector<VaaSet> VectorSets() {
  return {{"sse2", CPU_FLAG_SSE2,
           {VaaSadBackground_sse2, VaaSadSsdBackground_sse2, VaaSad_sse2, VaaSadVar_sse2, VaaSadSsd_sse2}},
          {"avx2", CPU_FLAG_SSE2 | CPU_FLAG_AVX2,
           {VaaSadBackground_avx2, VaaSadSsdBackground_avx2, VaaSad_avx2, VaaSadVar_avx2, VaaSadSsd_avx2}}};
}

// Everything one call may write, poisoned first.
struct Outputs {
  explicit Outputs(int mbs)
      : sad(4 * mbs, kPoison), sum(mbs, kPoison), sq(mbs, kPoison), ssd(mbs, kPoison), sd(4 * mbs, kPoison),
        mad(4 * mbs, 0xA5) {}
  bool operator==(const Outputs& o) const {
    return frameSad == o.frameSad && sad == o.sad && sum == o.sum && sq == o.sq && ssd == o.ssd && sd == o.sd &&
           mad == o.mad;
  }
  int32_t frameSad = kPoison;
  std::vector<int32_t> sad, sum, sq, ssd, sd;
  std::vector<uint8_t> mad;
};

// Runs function `which` (0..4: background, SSD with background, SAD, SAD
// with variance, SAD with SSD) of `f`.
void RunVaa(const SVaaFuncs& f, int which, const uint8_t* cur, const uint8_t* ref, int w, int h, int stride,
         Outputs* o) {
  switch (which) {
    case 0:
      f.pfVaaSadBackground(cur, ref, w, h, stride, &o->frameSad, o->sad.data(), o->sd.data(), o->mad.data());
      break;
    case 1:
      f.pfVaaSadSsdBackground(cur, ref, w, h, stride, &o->frameSad, o->sad.data(), o->sum.data(), o->sq.data(),
                              o->ssd.data(), o->sd.data(), o->mad.data());
      break;
    case 2:
      f.pfVaaSad(cur, ref, w, h, stride, &o->frameSad, o->sad.data());
      break;
    case 3:
      f.pfVaaSadVar(cur, ref, w, h, stride, &o->frameSad, o->sad.data(), o->sum.data(), o->sq.data());
      break;
    default:
      f.pfVaaSadSsd(cur, ref, w, h, stride, &o->frameSad, o->sad.data(), o->sum.data(), o->sq.data(), o->ssd.data());
      break;
  }
}

const char* const kNames[] = {"SadBackground", "SadSsdBackground", "Sad", "SadVar", "SadSsd"};

class VaaKernels : public ::testing::TestWithParam<VaaSet> {
 protected:
  void SetUp() override {
    if (!h264test::HostCanRun(GetParam().flags)) GTEST_SKIP() << "processor cannot run " << GetParam().name;
  }
  // Every function on a picture held in `cur`/`ref` with row 0 at the
  // given pointers.
  void ExpectAllMatch(const uint8_t* cur, const uint8_t* ref, int w, int h, int stride, const std::string& what) {
    const int mbs = (w / 16) * (h / 16) + 1;
    for (int which = 0; which < 5; ++which) {
      Outputs want(mbs), got(mbs);
      RunVaa(kPortable, which, cur, ref, w, h, stride, &want);
      RunVaa(GetParam().funcs, which, cur, ref, w, h, stride, &got);
      EXPECT_TRUE(want == got) << kNames[which] << " " << what << " " << w << "x" << h << " stride " << stride;
    }
  }
};

struct Picture {
  Picture(int w, int h, int stride) : width(w), stride(stride), cur(std::abs(stride) * h), ref(std::abs(stride) * h) {}
  // Row 0 of the plane: the last stored row when the stride is negative.
  const uint8_t* Row0(const std::vector<uint8_t>& v) const {
    return stride > 0 ? v.data() : v.data() + static_cast<size_t>(v.size()) - std::abs(stride);
  }
  int width, stride;
  std::vector<uint8_t> cur, ref;
};

TEST_P(VaaKernels, RandomPicturesOfEverySize) {
  std::mt19937 rng(11);
  const int kSizes[][2] = {{16, 16}, {32, 16}, {48, 32}, {100, 40}, {176, 144}, {15, 64}, {64, 15}, {336, 48}};
  for (const auto& size : kSizes) {
    for (int pad : {0, 5, 32}) {
      for (int sign : {1, -1}) {
        Picture p(size[0], size[1], sign * (size[0] + pad));
        for (auto& v : p.cur) v = static_cast<uint8_t>(rng());
        // A reference near the current picture, as a following picture is.
        for (size_t i = 0; i < p.ref.size(); ++i)
          p.ref[i] = static_cast<uint8_t>(std::clamp<int>(p.cur[i] + static_cast<int>(rng() % 41) - 20, 0, 255));
        ExpectAllMatch(p.Row0(p.cur), p.Row0(p.ref), size[0], size[1], p.stride, "random");
      }
    }
  }
}

TEST_P(VaaKernels, ExtremePictures) {
  // All-255 against all-0 and back: the largest SAD, SSD, squares and
  // signed sums; a ramp against its mirror gives mixed signs per block.
  const int w = 48, h = 32, stride = 64;
  Picture p(w, h, stride);
  for (int c : {0, 255}) {
    std::fill(p.cur.begin(), p.cur.end(), static_cast<uint8_t>(c));
    std::fill(p.ref.begin(), p.ref.end(), static_cast<uint8_t>(255 - c));
    ExpectAllMatch(p.cur.data(), p.ref.data(), w, h, stride, "flat " + std::to_string(c));
  }
  for (size_t i = 0; i < p.cur.size(); ++i) {
    p.cur[i] = static_cast<uint8_t>((i * 7) & 0xFF);
    p.ref[i] = static_cast<uint8_t>(255 - p.cur[i]);
  }
  ExpectAllMatch(p.cur.data(), p.ref.data(), w, h, stride, "ramp");
  Outputs o(w / 16 * h / 16);
  RunVaa(GetParam().funcs, 1, p.cur.data(), p.cur.data(), w, h, stride, &o);
  EXPECT_EQ(o.frameSad, 0);
}

TEST_P(VaaKernels, ReadsEndAtTheLastMacroblock) {
  // Pictures of two and three macroblocks a row (a pair, and a pair with
  // one left over) at stride w + 8, placed so that the last row's last
  // macroblock ends where a guard page starts.
  const long page = sysconf(_SC_PAGESIZE);
  for (int w : {32, 48}) {
    const int h = 32, stride = w + 8;
    const size_t bytes = static_cast<size_t>(stride) * h;
    const size_t pages = (2 * bytes + 64 + page - 1) / page + 1;
    void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* base = static_cast<uint8_t*>(map);
    uint8_t* end = base + (pages - 1) * page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    uint8_t* cur = end - (static_cast<size_t>(h - 1) * stride + w);
    uint8_t* ref = cur - bytes - 64;
    std::mt19937 rng(3);
    for (uint8_t* q = ref; q < end; ++q) *q = static_cast<uint8_t>(rng());
    ExpectAllMatch(cur, ref, w, h, stride, "guard page");
    munmap(map, pages * page);
  }
}

TEST_P(VaaKernels, SmallerThanAMacroblockWritesOnlyAZeroFrameSad) {
  std::vector<uint8_t> plane(64 * 64, 7);
  for (const auto& size : {std::pair{15, 64}, std::pair{64, 15}}) {
    Outputs o(16);
    RunVaa(GetParam().funcs, 2, plane.data(), plane.data() + 1, size.first, size.second, 64, &o);
    EXPECT_EQ(o.frameSad, 0);
    EXPECT_EQ(o.sad, std::vector<int32_t>(64, kPoison));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, VaaKernels, ::testing::ValuesIn(VectorSets()),
                         [](const ::testing::TestParamInfo<VaaSet>& info) { return std::string(info.param.name); });

TEST(VaaKernelSelection, FeatureWordChoosesTheForms) {
  struct Case {
    VaroCpuFlags flags;
    PVaaSadFunc sad;
    PVaaSadSsdBackgroundFunc ssdBackground;
  };
  const Case kCases[] = {
      {0, VaaSad_c, VaaSadSsdBackground_c},
      {CPU_FLAG_SSE | CPU_FLAG_SSSE3 | CPU_FLAG_SSE41, VaaSad_c, VaaSadSsdBackground_c},
      {CPU_FLAG_SSE2, VaaSad_sse2, VaaSadSsdBackground_sse2},
      {CPU_FLAG_SSE2 | CPU_FLAG_SSSE3 | CPU_FLAG_SSE41 | CPU_FLAG_AVX, VaaSad_sse2, VaaSadSsdBackground_sse2},
      {CPU_FLAG_SSE2 | CPU_FLAG_AVX2, VaaSad_avx2, VaaSadSsdBackground_avx2},
      {CPU_FLAG_AVX2, VaaSad_avx2, VaaSadSsdBackground_avx2},
  };
  for (const Case& c : kCases) {
    const CVAACalculation vaa(c.flags);
    EXPECT_EQ(vaa.VaaFuncs().pfVaaSad, c.sad) << std::hex << c.flags;
    EXPECT_EQ(vaa.VaaFuncs().pfVaaSadSsdBackground, c.ssdBackground) << std::hex << c.flags;
  }
  const CVAACalculation avx2(CPU_FLAG_SSE2 | CPU_FLAG_AVX2);
  EXPECT_EQ(avx2.VaaFuncs().pfVaaSadBackground, VaaSadBackground_avx2);
  EXPECT_EQ(avx2.VaaFuncs().pfVaaSadVar, VaaSadVar_avx2);
  EXPECT_EQ(avx2.VaaFuncs().pfVaaSadSsd, VaaSadSsd_avx2);
  const CVAACalculation sse2(CPU_FLAG_SSE2);
  EXPECT_EQ(sse2.VaaFuncs().pfVaaSadBackground, VaaSadBackground_sse2);
  EXPECT_EQ(sse2.VaaFuncs().pfVaaSadVar, VaaSadVar_sse2);
  EXPECT_EQ(sse2.VaaFuncs().pfVaaSadSsd, VaaSadSsd_sse2);
}

TEST(VaaKernelSelection, IntraEstimatesUseTheVectorPredictors) {
  const CVAACalculation kPortable(0), kSse2(CPU_FLAG_SSE2);
  EXPECT_EQ(kPortable.IntraFuncs().pfIntraPred16x16Plane, IntraPred16x16Plane_c);
  EXPECT_EQ(kSse2.IntraFuncs().pfIntraPred16x16V, IntraPred16x16Ver_sse2);
  EXPECT_EQ(kSse2.IntraFuncs().pfIntraPred16x16Plane, IntraPred16x16Plane_sse2);
  EXPECT_EQ(kSse2.IntraFuncs().pfIntraPred8x8V, IntraPred8x8Ver_sse2);
  EXPECT_EQ(kSse2.IntraFuncs().pfIntraPred8x8Plane, IntraPred8x8Plane_sse2);
  EXPECT_EQ(kSse2.IntraFuncs().pfSad16x16, SampleSad16x16_sse2);
  EXPECT_EQ(kSse2.IntraFuncs().pfSad8x8, SampleSad8x8_sse2);
  EXPECT_EQ(kPortable.IntraFuncs().pfSad8x8, SampleSad8x8_c);
}

// Whole pictures through the strategy at each level the processor runs:
// every statistic and both intra estimates equal the portable strategy's.
TEST(VaaKernelSelection, EveryLevelGivesThePortableStatistics) {
  const int w = 208, h = 96, stride = 256, border = 32;
  std::vector<uint8_t> cur(stride * (h + 2 * border)), ref(cur.size());
  std::mt19937 rng(9);
  for (size_t i = 0; i < cur.size(); ++i) {
    cur[i] = static_cast<uint8_t>((i % stride) + (rng() % 32));
    ref[i] = static_cast<uint8_t>(cur[i] + rng() % 9 - 4);
  }
  auto map = [&](std::vector<uint8_t>& v) {
    SPixelMap m{};
    m.pPlane[0] = v.data() + border * stride + border;
    m.iStride[0] = stride;
    m.iRectWidth = w;
    m.iRectHeight = h;
    m.iBitsPerSample = 8;
    m.eFormat = VP_FORMAT_I420;
    return m;
  };
  const int mbs = (w / 16) * (h / 16);
  struct Run {
    Outputs o;
    std::vector<int32_t> intra16, intra8;
  };
  auto run = [&](VaroCpuFlags flags, int blockSize, int var, int bgd, int ssd) {
    Run r{Outputs(mbs), std::vector<int32_t>(mbs, kPoison), std::vector<int32_t>(4 * mbs, kPoison)};
    SVaaCalcResult res{};
    res.pSad8x8 = r.o.sad.data();
    res.pSum16x16 = r.o.sum.data();
    res.pSumOfSquare16x16 = r.o.sq.data();
    res.pSsd16x16 = r.o.ssd.data();
    res.pSumOfDiff8x8 = r.o.sd.data();
    res.pMad8x8 = r.o.mad.data();
    res.pIntraSad16x16 = r.intra16.data();
    res.pIntraSad8x8 = r.intra8.data();
    res.iIntraEstimate = 1;
    res.iIntraBlockSize = blockSize;
    CVAACalculation vaa(flags);
    SVaaCalcParam param{var, bgd, ssd, &res};
    EXPECT_EQ(vaa.Set(0, &param), VP_RESULT_SUCCESS);
    SPixelMap c = map(cur), rf = map(ref);
    EXPECT_EQ(vaa.Process(0, &c, &rf), VP_RESULT_SUCCESS);
    r.o.frameSad = res.iFrameSad;
    return r;
  };
  for (const VaroCpuFlags flags : {VaroCpuFlags{CPU_FLAG_SSE2}, VaroCpuFlags{CPU_FLAG_SSE2 | CPU_FLAG_AVX2}}) {
    if (!h264test::HostCanRun(flags)) continue;
    for (int blockSize : {8, 16}) {
      for (int mode = 0; mode < 8; ++mode) {
        const Run want = run(0, blockSize, mode & 1, (mode >> 1) & 1, mode >> 2);
        const Run got = run(flags, blockSize, mode & 1, (mode >> 1) & 1, mode >> 2);
        EXPECT_TRUE(want.o == got.o) << std::hex << flags << std::dec << " mode " << mode;
        EXPECT_EQ(want.intra16, got.intra16) << std::hex << flags;
        EXPECT_EQ(want.intra8, got.intra8) << std::hex << flags;
      }
    }
  }
}

}  // namespace
}  // namespace VaroVP
#endif
