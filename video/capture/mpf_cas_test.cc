// Sharpener: the portable filter against a reference written from its
// formula, the context's checks, the vector kernels against the portable one,
// the processor probe and threaded runs.
#include "video/capture/mpf_cas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "video/capture/mpf_cas_pixel.h"
#include "video/capture/mpf_cpu.h"

namespace mpf {
namespace {

// A byte plane whose rows are stride = width + pad bytes apart. The padding is part of px, so
// comparing px of two planes compares the padding as well; at() does no bounds check.
struct Plane {
  int w, h, stride;
  std::vector<uint8_t> px;
  Plane(int width, int height, int pad = 0)
      : w(width), h(height), stride(width + pad), px(static_cast<size_t>(stride) * height) {}
  uint8_t& at(int x, int y) { return px[static_cast<size_t>(y) * stride + x]; }
  uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * stride + x]; }
  uint8_t* data() { return px.data(); }
};

// The padding gets random bytes too, so a kernel that read past the width would pick up noise
// instead of harmless zeros. A fixed seed gives the same plane on each run, which keeps a failure
// repeatable.
Plane Random(int w, int h, uint32_t seed, int pad = 0) {
  Plane p(w, h, pad);
  std::mt19937 rng(seed);
  for (auto& v : p.px) v = static_cast<uint8_t>(rng());
  return p;
}

Plane Flat(int w, int h, uint8_t v) {
  Plane p(w, h);
  std::fill(p.px.begin(), p.px.end(), v);
  return p;
}

// The filter as stated: 3x3 neighbourhood with replicated edges, minima and
// maxima of the cross and of the square, single precision throughout.
uint8_t Reference(const Plane& s, int x, int y, float strength) {
  // Clamping the coordinates is what replicates the edges: S(-1, 0) reads column 0, and S(s.w, 0)
  // reads column s.w - 1.
  auto S = [&](int xx, int yy) {
    xx = std::clamp(xx, 0, s.w - 1);
    yy = std::clamp(yy, 0, s.h - 1);
    return static_cast<int>(s.at(xx, yy));
  };
  const int a = S(x - 1, y - 1), b = S(x, y - 1), c = S(x + 1, y - 1);
  const int d = S(x - 1, y), e = S(x, y), f = S(x + 1, y);
  const int g = S(x - 1, y + 1), h = S(x, y + 1), i = S(x + 1, y + 1);
  const int cross_min = std::min({b, d, e, f, h});
  const int cross_max = std::max({b, d, e, f, h});
  // The square's minimum starts from cross_min, so lo and hi are each a sum of two samples in
  // 0..510. With all nine samples at 100, both are 200 and the ratio below is min(200, 311) / 200
  // = 1.
  const int lo = cross_min + std::min({cross_min, a, c, g, i});
  const int hi = cross_max + std::max({cross_max, a, c, g, i});
  if (hi == 0) return 0;
  const float peak = -(strength * -11.99f + 16.0f);
  float amp = static_cast<float>(std::min(lo, 511 - hi)) / static_cast<float>(hi);
  amp = std::sqrt(std::min(1.0f, std::max(0.0f, amp)));
  const float wgt = amp / peak;
  const float v = (static_cast<float>(e) + static_cast<float>(b + d + f + h) * wgt) /
                  (4.0f * wgt + 1.0f);
  return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
}

// Runs a kernel from one plane into a fresh one of the same stride. A negative end stands for the
// full height. Rows outside the range and the padding stay zero in the result unless the kernel
// writes them.
Plane Apply(CasKernel kernel, const Plane& in, float strength = 0.75f, int first = 0, int end = -1) {
  Plane out(in.w, in.h, in.stride - in.w);
  kernel(in.px.data(), in.stride, out.data(), out.stride, in.w, in.h, strength, first,
         end < 0 ? in.h : end);
  return out;
}

TEST(CasScalarKernelTest, MatchesTheFormula) {
  // 0.75 * -11.99 + 16 = 7.0075, and CasPeak negates it.
  EXPECT_FLOAT_EQ(CasPeak(0.75f), -7.0075f);
  struct Flat {
    // On a flat plane the exact result is the input level, but the cast to integer truncates. At
    // 31, 35 and 39 single precision lands just below the level and loses one; at 100 it does not.
    // These pairs pin down the rounding as well as the formula.
    uint8_t in, out;
  } flats[] = {{31, 30}, {35, 34}, {39, 38}, {100, 100}, {0, 0}};
  for (const auto& f : flats) {
    // The local struct Flat hides the helper function of the same name, so the call has to be
    // qualified.
    const Plane out = Apply(cas_kernel, ::mpf::Flat(9, 7, f.in));
    for (uint8_t v : out.px) ASSERT_EQ(v, f.out) << "level " << int(f.in);
  }

  // A zero in the neighbourhood: amp 0, the centre is kept.
  Plane z = Random(3, 3, 1);
  for (auto& v : z.px) v = static_cast<uint8_t>(std::max<int>(v, 1));
  z.at(0, 2) = 0;
  EXPECT_EQ(Apply(cas_kernel, z).at(1, 1), z.at(1, 1));

  for (auto [w, h] : {std::pair{5, 5}, std::pair{64, 64}, std::pair{1917, 1079}}) {
    const Plane in = Random(w, h, static_cast<uint32_t>(w * 31 + h), 3);
    const Plane out = Apply(cas_kernel, in);
    // Counts outermost samples that differ from the input. The portable kernel filters them with
    // replicated neighbours, whereas the vector kernels copy the two outer rows and columns on
    // each side.
    int border_changed = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(out.at(x, y), Reference(in, x, y, 0.75f)) << w << "x" << h << " at " << x
                                                             << "," << y;
        const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
        border_changed += border && out.at(x, y) != in.at(x, y);
      }
    }
    EXPECT_GT(border_changed, 0) << "outer rows and columns are filtered too";
  }
}

// Redirects standard output from construction until Text(), which ends the capture and returns
// what was printed. Call Text() once per object and before the next CaptureLog is made, because
// the test framework allows one stdout capture at a time.
class CaptureLog {
 public:
  CaptureLog() { testing::internal::CaptureStdout(); }
  std::string Text() { return testing::internal::GetCapturedStdout(); }
};

TEST(CasContextTest, StrengthAndThreads) {
  // Values beyond the accepted range and NaN are replaced by 0.85, while 5 and -2 themselves are
  // kept. NaN needs its own row because it compares false against both limits. The comparison is
  // exact, since a kept strength should come back unchanged.
  const struct {
    float in, kept;
  } strengths[] = {{7.0f, 0.85f}, {-3.0f, 0.85f}, {NAN, 0.85f}, {0.75f, 0.75f}, {5.0f, 5.0f},
                   {-2.0f, -2.0f}};
  for (const auto& s : strengths) {
    Cas* cas = cas_create(1, 1, s.in);
    EXPECT_EQ(cas->strength(), s.kept) << s.in;
    cas_destroy(cas);
  }
  // Zero and negative requests mean one thread, and larger ones are capped at the CPU count. The
  // expectation for 4 is computed from the machine so that the test also holds where fewer CPUs
  // are available.
  const struct {
    int in, want;
  } threads[] = {{0, 1}, {1, 1}, {4, std::min(4, get_cpu_count())}, {-5, 1}};
  for (const auto& t : threads) {
    Cas* cas = cas_create(1, t.in, 0.75f);
    EXPECT_EQ(cas->threads(), t.want) << t.in;
    cas_destroy(cas);
  }
  cas_destroy(nullptr);
}

TEST(CasContextTest, InitLogNamesTheKernel) {
  CaptureLog log;
  Cas* cas = cas_create(1, 1, 0.75f);
  // Ends the capture before the checks, so that their failure messages reach the real standard
  // output.
  const std::string text = log.Text();
  // Matched only up to the colon, because the number after it is the __LINE__ of the logging call
  // and moves with edits.
  EXPECT_NE(text.find("[MPF-Cas:"), std::string::npos) << text;
  EXPECT_NE(text.find("init cas, cas_strength = 0.750000, cas_planes = 1, cas_threads = 1\n"),
            std::string::npos)
      << text;
  // The AVX2 message is expected even when the AVX-512 kernel is picked, since the probe sets the
  // AVX-512 bit only together with the AVX2 bit. The kernel itself is chosen widest first.
  const bool avx2 = cas_vector_kernels_built() && cpu_support_avx2();
  EXPECT_EQ(text.find("cas: CPU can support AVX2") != std::string::npos, avx2);
  if (cas_vector_kernels_built() && cpu_support_avx512()) {
    EXPECT_EQ(cas->kernel(), &cas_kernel_avx512);
  } else if (avx2) {
    EXPECT_EQ(cas->kernel(), &cas_kernel_avx2);
  } else {
    EXPECT_EQ(cas->kernel(), &cas_kernel);
  }
  cas_destroy(cas);
}

TEST(CasContextTest, RefusedArgumentsLeaveTheFrame) {
  // The other arguments are unusable as well, so result 2 shows that the missing context is
  // reported ahead of them.
  EXPECT_EQ(cas_process(nullptr, nullptr, 0, nullptr, 0, 0, 0), 2);
  Cas* cas = cas_create(1, 1, 0.75f);
  Plane p = Random(16, 8, 3);
  const std::vector<uint8_t> before = p.px;
  // Each row spoils one argument of an otherwise valid 16x8 call, so a result of 1 can be traced
  // to that argument; a stride of 15 is one byte short of the width.
  const struct {
    const char* what;
    bool null_src, null_dst;
    int src_stride, dst_stride;
  } cases[] = {{"destination stride below width", false, false, 16, 15},
               {"no source", true, false, 16, 16},
               {"no destination", false, true, 16, 16},
               {"source stride below width", false, false, 15, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(cas_process(cas, c.null_src ? nullptr : p.data(), c.src_stride,
                          c.null_dst ? nullptr : p.data(), c.dst_stride, 16, 8),
              1)
        << c.what;
    EXPECT_EQ(p.px, before) << c.what;
  }
  cas_destroy(cas);
}

void* FailingAlloc(size_t) { return nullptr; }

TEST(CasContextTest, InPlaceBufferFollowsTheFrameSize) {
  Cas* cas = cas_create(1, 1, 0.75f);
  // Checks an in-place call against the context's own kernel run into a separate plane, so the
  // result must match to the byte without any rounding tolerance. Only visible columns are
  // compared: the padding is random in p but zero in want.
  auto in_place = [&](int w, int h, int pad, uint32_t seed) {
    Plane p = Random(w, h, seed, pad);
    const Plane want = Apply(cas->kernel(), p);
    EXPECT_EQ(cas_process(cas, p.data(), p.stride, p.data(), p.stride, w, h), 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ASSERT_EQ(p.at(x, y), want.at(x, y)) << x << "," << y;
    }
  };
  in_place(64, 32, 0, 1);
  {
    CaptureLog log;
    in_place(64, 32, 0, 2);  // same size: no message
    // 48 + 16 gives stride 64 again, so only the width differs from the buffer's recorded size.
    in_place(48, 32, 16, 3);  // same height and stride: kept
    EXPECT_EQ(log.Text().find("pixel size changed"), std::string::npos);
  }
  {
    CaptureLog log;
    // The expected text still says last[64x32], although the previous frame was 48 wide: a change
    // of width alone neither reports nor updates the recorded size.
    in_place(64, 40, 0, 4);
    EXPECT_NE(log.Text().find("Cas pixel size changed, last[64x32, stride 64], curr[64x40, "
                              "stride 64]"),
              std::string::npos);
  }
  {
    CaptureLog log;
    // Same width and height as before, but stride 64 + 32 = 96, which is enough on its own to
    // count as a new size.
    in_place(64, 40, 32, 5);
    EXPECT_NE(log.Text().find("last[64x40, stride 64], curr[64x40, stride 96]"),
              std::string::npos);
  }

  // A failed allocation leaves the frame and is retried by the next call.
  Plane p = Random(32, 24, 6);
  // 32x24 differs from the last 64x40 frame, so the call needs a new buffer and meets the failing
  // allocator. Result 3 must come with an untouched frame.
  const std::vector<uint8_t> before = p.px;
  {
    CaptureLog log;
    Cas::SetAllocatorForTesting(FailingAlloc);
    EXPECT_EQ(cas_process(cas, p.data(), 32, p.data(), 32, 32, 24), 3);
    // Null puts the ordinary allocator back; the in_place call further down then succeeds at this
    // same size, which shows that the failure was not remembered.
    Cas::SetAllocatorForTesting(nullptr);
    EXPECT_NE(log.Text().find("Cas alloc image buffer failed"), std::string::npos);
  }
  EXPECT_EQ(p.px, before);
  in_place(32, 24, 0, 7);
  cas_destroy(cas);
}

// One vector kernel under test. step is the number of pixels per loop iteration and must match the
// kernel, because the tests compute from it where the scalar tail begins.
struct VectorKernel {
  const char* name;
  CasKernel kernel;
  bool (*supported)();
  int step;
};

bool HasAvx2() { return cas_vector_kernels_built() && cpu_support_avx2(); }
bool HasAvx512() { return cas_vector_kernels_built() && cpu_support_avx512(); }

class CasVectorKernelTest : public testing::TestWithParam<VectorKernel> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a kernel is not executed on a
    // processor that would fault on its instructions.
    if (!GetParam().supported()) GTEST_SKIP() << "processor lacks " << GetParam().name;
  }
};

TEST_P(CasVectorKernelTest, InteriorNearTheScalarKernelBorderCopied) {
  const VectorKernel& k = GetParam();
  // The widths cover different tails. At 1917 a step of 64 ends at column 1858. At 67 the 63
  // interior columns are too few for one such step, so the whole interior is scalar, while a step
  // of 16 still fits three times and ends at column 50.
  for (auto [w, h] : {std::pair{64, 64}, std::pair{1920, 1080}, std::pair{1917, 61},
                      std::pair{67, 33}}) {
    const Plane in = Random(w, h, static_cast<uint32_t>(w + h), 5);
    const Plane scalar = Apply(cas_kernel, in);
    const Plane vec = Apply(k.kernel, in);
    // Pixels past the last full step run the scalar formula exactly.
    const int tail = 2 + (w - 4) / k.step * k.step;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool border = y < 2 || y >= h - 2 || x < 2 || x >= w - 2;
        if (border) {
          ASSERT_EQ(vec.at(x, y), in.at(x, y)) << w << "x" << h << " border " << x << "," << y;
        } else if (x >= tail) {
          ASSERT_EQ(vec.at(x, y), scalar.at(x, y)) << w << "x" << h << " tail " << x << "," << y;
        } else {
          // The approximate reciprocals shift the value by a tiny amount, and truncation can turn
          // that into a whole level: 99.9999 becomes 99 and 100.0001 becomes 100. The samples
          // promote to int, so the difference may be negative before abs.
          ASSERT_LE(std::abs(vec.at(x, y) - scalar.at(x, y)), 1)
              << w << "x" << h << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST_P(CasVectorKernelTest, RowRangesGiveTheOneCallResult) {
  const VectorKernel& k = GetParam();
  const Plane in = Random(131, 40, 9);
  const Plane whole = Apply(k.kernel, in);
  // Neighbouring entries form the row ranges. Some cuts isolate the copied rows 0, 1, 38 and 39,
  // others fall inside the filtered rows, where the first row of a range needs the source row
  // before it. Equal bytes are what lets threads split a frame.
  for (std::vector<int> cuts : {std::vector<int>{0, 1, 40}, {0, 2, 17, 39, 40}, {0, 20, 40},
                                {0, 1, 2, 3, 38, 39, 40}}) {
    Plane out(in.w, in.h);
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      k.kernel(in.px.data(), in.stride, out.data(), out.stride, in.w, in.h, 0.75f, cuts[i],
               cuts[i + 1]);
    }
    EXPECT_EQ(out.px, whole.px) << "cut at " << cuts[1];
  }
}

// The names become test-name suffixes, so they must consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Kernels, CasVectorKernelTest,
                         testing::Values(VectorKernel{"AVX2", cas_kernel_avx2, HasAvx2, 16},
                                         VectorKernel{"AVX512", cas_kernel_avx512, HasAvx512,
                                                      64}),
                         [](const auto& info) { return std::string(info.param.name); });

// Registers of a made-up processor.
struct FakeCpu {
  // The test cases initialise these fields by position, in the order max_leaf, ecx1, edx1, ebx7,
  // xcr0, so reordering them would silently change the cases.
  uint32_t max_leaf = 7;
  uint32_t ecx1 = 0, edx1 = 0, ebx7 = 0;
  uint64_t xcr0 = 0;
  // Counts CPUID reads, which is how the test sees whether an answer came from the cached word.
  int reads = 0;
};
// The register source holds plain function pointers without a context argument, so the fakes find
// their registers through this global. It must be set before anything probes.
FakeCpu* g_fake = nullptr;

void FakeCpuid(uint32_t leaf, uint32_t regs[4]) {
  ++g_fake->reads;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0) regs[0] = g_fake->max_leaf;
  if (leaf == 1) regs[2] = g_fake->ecx1, regs[3] = g_fake->edx1;
  if (leaf == 7) regs[1] = g_fake->ebx7;
}
uint64_t FakeXgetbv(uint32_t) { return g_fake->xcr0; }

TEST(CpuProbeTest, FeatureWordFromRegisters) {
  // CPUID leaf 1 ECX bits for XSAVE, OSXSAVE and AVX; the probe wants all three before it reads
  // XCR0.
  constexpr uint32_t kOsAvx = (1u << 26) | (1u << 27) | (1u << 28);
  constexpr uint32_t kAvx512Bits = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  // Each AVX-512 case below the complete one removes a single requirement and must fall back to
  // AVX2. XCR0 of 0x66 has bits 5 and 6 but lacks bit 7, so a partial ZMM state is refused. With
  // highest leaf 6, leaf 7 is not read and plain AVX remains.
  const struct {
    const char* what;
    FakeCpu cpu;
    uint32_t word;
  } cases[] = {
      {"sse2", {7, 0, 1u << 26, 0, 0}, kCpuSse2},
      {"ssse3", {7, 1u << 9, 0, 0, 0}, kCpuSsse3},
      {"sse4.1", {7, 1u << 19, 0, 0, 0}, kCpuSse41},
      {"sse4.2", {7, 1u << 20, 0, 0, 0}, kCpuSse42},
      {"avx2", {7, kOsAvx, 0, 1u << 5, 0x6}, kCpuAvx | kCpuAvx2},
      {"avx2 without YMM state", {7, kOsAvx, 0, 1u << 5, 0x1}, 0},
      {"avx only", {7, kOsAvx, 0, 0, 0x6}, kCpuAvx},
      {"avx512", {7, kOsAvx, 0, (1u << 5) | kAvx512Bits, 0xE6}, kCpuAvx | kCpuAvx2 | kCpuAvx512},
      {"avx512 without F", {7, kOsAvx, 0, (1u << 5) | (kAvx512Bits & ~(1u << 16)), 0xE6},
       kCpuAvx | kCpuAvx2},
      {"avx512 without DQ", {7, kOsAvx, 0, (1u << 5) | (kAvx512Bits & ~(1u << 17)), 0xE6},
       kCpuAvx | kCpuAvx2},
      {"avx512 without CD", {7, kOsAvx, 0, (1u << 5) | (kAvx512Bits & ~(1u << 28)), 0xE6},
       kCpuAvx | kCpuAvx2},
      {"avx512 without BW", {7, kOsAvx, 0, (1u << 5) | (kAvx512Bits & ~(1u << 30)), 0xE6},
       kCpuAvx | kCpuAvx2},
      {"avx512 without VL", {7, kOsAvx, 0, (1u << 5) | (kAvx512Bits & ~(1u << 31)), 0xE6},
       kCpuAvx | kCpuAvx2},
      {"avx512 without ZMM state", {7, kOsAvx, 0, (1u << 5) | kAvx512Bits, 0x66},
       kCpuAvx | kCpuAvx2},
      {"highest leaf 6", {6, kOsAvx, 0, (1u << 5) | kAvx512Bits, 0xE6}, kCpuAvx},
  };
  for (const auto& c : cases) {
    FakeCpu cpu = c.cpu;
    g_fake = &cpu;
    EXPECT_EQ(probe_cpu_features(CpuRegisterSource{FakeCpuid, FakeXgetbv}), c.word) << c.what;
  }

  // The process-wide word is read once.
  FakeCpu cpu{7, kOsAvx, 1u << 26, 1u << 5, 0x6};
  // g_fake still holds the address of the last loop copy, which is gone by now, so it has to be
  // set before the next probe.
  g_fake = &cpu;
  const CpuRegisterSource source{FakeCpuid, FakeXgetbv};
  // Also forgets any word cached by earlier tests. source and cpu must stay alive until the reset
  // at the end, because the pointer to source is kept.
  set_cpu_register_source_for_testing(&source);
  EXPECT_TRUE(cpu_support_avx2());
  // The first query has probed by now; the count must stay the same through the later queries.
  const int reads = cpu.reads;
  EXPECT_FALSE(cpu_support_avx512());
  EXPECT_EQ(cpu_features(), kCpuSse2 | kCpuAvx | kCpuAvx2);
  EXPECT_EQ(cpu.reads, reads);
  Cas* cas = cas_create(1, 1, 0.75f);
  // The fake registers offer AVX2 without AVX-512, so the choice is the same on any machine. The
  // kernel is compared but not run, so the real processor need not support it.
  if (cas_vector_kernels_built()) {
    EXPECT_EQ(cas->kernel(), &cas_kernel_avx2);
  }
  cas_destroy(cas);
  // Restores the real source before g_fake is cleared; in the other order, a probe in between
  // would go through a null pointer.
  set_cpu_register_source_for_testing(nullptr);
  g_fake = nullptr;
}

TEST(CpuCountTest, FollowsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(get_cpu_count(), CPU_COUNT(&set));
}

// The kernel a context picked, counting its calls.
std::atomic<int> g_kernel_calls{0};
// The real kernel behind CountingKernel; set it before CountingKernel is installed.
CasKernel g_counted_kernel = nullptr;
int CountingKernel(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                   int32_t height, float strength, int32_t first_row, int32_t end_row) {
  // Atomic because several threads call the kernel at the same time during one frame.
  ++g_kernel_calls;
  return g_counted_kernel(src, src_stride, dst, dst_stride, width, height, strength, first_row, end_row);
}

// In place on four threads (whatever this machine has), the frame is split
// into row ranges on the pool and gets the bytes of one thread.
TEST(CasThreadsTest, FourThreadsInPlaceGiveTheBytesOfOne) {
  // Both limits have to be raised: the pool takes the smaller of its own maximum and the requested
  // threads, and cas_create caps the request at the CPU count. Without this, a single-CPU machine
  // would not split the frame.
  PalThreadPool::Instance().SetMaxThreadCountForTesting(8);
  set_cpu_count_for_testing(8);
  Cas* threaded = cas_create(1, 4, 0.75f);
  set_cpu_count_for_testing(0);
  ASSERT_EQ(threaded->threads(), 4);
  g_counted_kernel = threaded->kernel();
  threaded->set_kernel_for_testing(CountingKernel);
  Cas* one = cas_create(1, 1, 0.75f);
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{333, 20}}) {
    Plane a = Random(w, h, 11);
    // Both contexts work in place, so each needs its own copy of the same input.
    Plane b = a;
    g_kernel_calls = 0;
    ASSERT_EQ(cas_process(threaded, b.data(), b.stride, b.data(), b.stride, w, h), 0);
    // More than one kernel call shows that the frame was really split; otherwise equal bytes would
    // prove nothing about threading.
    EXPECT_GT(g_kernel_calls.load(), 1) << w << "x" << h;
    ASSERT_EQ(cas_process(one, a.data(), a.stride, a.data(), a.stride, w, h), 0);
    EXPECT_EQ(a.px, b.px) << w << "x" << h;
  }
  cas_destroy(threaded);
  cas_destroy(one);
}

}  // namespace
}  // namespace mpf
