/*
 * Checks the real transforms against slow reference sums, known signals and their own inverses.
 * The raw transform, the packed wrappers, the configured-size variant and the Speex-style
 * interface are each exercised, along with the rules for reusing tables. Random inputs come from
 * explicit seeds, and tolerances mostly scale with the signal, since single-precision error grows
 * with amplitude.
 */
#include "apm/dsp/real_fft.h"

#include <gtest/gtest.h>

#include <thread>

#include "apm/dsp/opt_rfft.h"
#include "apm/dsp/speex_fft.h"
#include "apm/testing/dsp_test_util.h"

namespace {

using apm_test::NaiveDft;
using apm_test::RandomFloats;

// Divides the largest error by the largest expected magnitude rather than element by element, so
// samples near zero don't inflate the result. The expected data must not be all zero.
double MaxRelativeError(const std::vector<float>& got, const std::vector<float>& want) {
  double peak = 0.0;
  double err = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(want[i])));
    err = std::max(err, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return err / peak;
}

// The packed layout expected from a naive double DFT (usual sign, 1/n).
std::vector<double> NaivePacked(const std::vector<float>& x) {
  std::vector<std::complex<double>> in(x.begin(), x.end());
  // The reference result already carries the factor 1/n, so its bins are copied without further
  // scaling.
  const auto spectrum = NaiveDft(in);
  const size_t n = x.size();
  std::vector<double> packed(n);
  packed[0] = spectrum[0].real();
  for (size_t k = 1; k < n / 2; ++k) {
    packed[2 * k - 1] = spectrum[k].real();
    packed[2 * k] = spectrum[k].imag();
  }
  packed[n - 1] = spectrum[n / 2].real();
  return packed;
}

TEST(RealFftTest, ForwardMatchesNaiveDftAndRoundTrips) {
  // Doubling through all supported sizes covers both stage sequences: m = n/2 is alternately an
  // even and an odd power of two, with and without the final radix-2 stage.
  for (int n = 4; n <= 512; n *= 2) {
    SCOPED_TRACE(n);
    RealFft fft;
    real_fft_init(&fft, n);
    const auto x = RandomFloats(static_cast<size_t>(n), 17u + static_cast<uint32_t>(n), 1000.0f);
    std::vector<float> spectrum(static_cast<size_t>(n));
    real_fft_forward(&fft, x.data(), spectrum.data());
    const auto want = NaivePacked(x);
    const double rms = apm_test::Rms(want);
    // The bound follows the RMS of the expected bins, because inputs of this amplitude leave
    // absolute errors too large for a fixed small limit.
    for (int i = 0; i < n; ++i) ASSERT_NEAR(spectrum[i], want[i], 1e-5 * rms) << i;
    std::vector<float> back(static_cast<size_t>(n));
    real_fft_inverse(&fft, spectrum.data(), back.data());
    EXPECT_LT(MaxRelativeError(back, x), 1e-5);
  }
}

TEST(RealFftTest, RawLayoutAndUnscaledInverse) {
  for (int n : {4, 8, 64, 512}) {
    SCOPED_TRACE(n);
    const auto x = RandomFloats(static_cast<size_t>(n), 3u, 1.0f);
    std::vector<float> a = x;
    // Zeroed sizes force a table build on the first call, so w may start uninitialised. The
    // inverse below reuses the same tables.
    uint64_t ip[kRealFftIpWords] = {};
    float w[kRealFftTableFloats];
    real_fft_transform(n, 1, a.data(), ip, w);
    // The sum of magnitudes bounds every bin, since no cosine or sine weight exceeds 1, which
    // makes it a fitting scale for the error limit.
    double scale = 0.0;
    for (float v : x) scale += std::fabs(v);
    double sum = 0.0;
    double alternating = 0.0;
    for (int j = 0; j < n; ++j) {
      sum += x[j];
      alternating += (j & 1) ? -x[j] : x[j];
    }
    EXPECT_NEAR(a[0], sum, 1e-5 * scale);
    EXPECT_NEAR(a[1], alternating, 1e-5 * scale);
    for (int k = 1; k < n / 2; ++k) {
      double c = 0.0;
      double s = 0.0;
      for (int j = 0; j < n; ++j) {
        c += x[j] * std::cos(2 * M_PI * j * k / n);
        s += x[j] * std::sin(2 * M_PI * j * k / n);
      }
      ASSERT_NEAR(a[2 * k], c, 1e-5 * scale) << k;
      ASSERT_NEAR(a[2 * k + 1], s, 1e-5 * scale) << k;
    }
    real_fft_transform(n, -1, a.data(), ip, w);
    // The raw inverse is unscaled: at n = 8 each sample comes back multiplied by 4.
    for (int j = 0; j < n; ++j) ASSERT_NEAR(a[j], x[j] * n / 2, 1e-5 * scale) << j;
  }
}

TEST(RealFftTest, ImpulseAndConstant) {
  for (int n : {4, 16, 256}) {
    RealFft fft;
    real_fft_init(&fft, n);
    std::vector<float> impulse(static_cast<size_t>(n), 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> out(static_cast<size_t>(n));
    real_fft_forward(&fft, impulse.data(), out.data());
    // A unit impulse at index 0 has the value 1 in every bin, which the forward scaling turns into
    // 1/n with no imaginary part.
    EXPECT_FLOAT_EQ(out[0], 1.0f / n);
    EXPECT_FLOAT_EQ(out[n - 1], 1.0f / n);
    for (int k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(out[2 * k - 1], 1.0f / n, 1e-7) << n << " bin " << k;
      EXPECT_NEAR(out[2 * k], 0.0f, 1e-7) << n << " bin " << k;
    }
    std::vector<float> ones(static_cast<size_t>(n), 1.0f);
    real_fft_forward(&fft, ones.data(), out.data());
    // The ones add up to n in bin 0, so scaling gives 1, and they cancel in every other bin.
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    for (int i = 1; i < n; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6) << n << " element " << i;
  }
}

TEST(RealFftTest, ClearedIpRebuildsAndLargerTablesServeSmallerSizes) {
  RealFft fft;
  real_fft_init(&fft, 512);
  // The stored size is a quarter of the transform size: 512 / 4 = 128.
  EXPECT_EQ(fft.ip[0], 128u);
  // Tables built for 512 serve a 64-point transform without a rebuild.
  const auto x = RandomFloats(64, 9u, 5.0f);
  std::vector<float> a = x;
  real_fft_transform(64, 1, a.data(), fft.ip, fft.w);
  // An unchanged 128 shows that no rebuild took place; a rebuild for 64 points would have left 16.
  EXPECT_EQ(fft.ip[0], 128u);
  std::vector<float> fresh = x;
  uint64_t ip[kRealFftIpWords] = {};
  float w[kRealFftTableFloats];
  real_fft_transform(64, 1, fresh.data(), ip, w);
  EXPECT_EQ(ip[0], 16u);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(a[i], fresh[i], 1e-4) << i;
  // A cleared ip[0] makes the next transform build tables for its own size.
  fft.ip[0] = 0;
  a = x;
  real_fft_transform(64, 1, a.data(), fft.ip, fft.w);
  EXPECT_EQ(fft.ip[0], 16u);
  // Exact equality is expected here: both arrays now hold tables built for 64 points by the same
  // code and run through the same steps.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], fresh[i]) << i;
}

TEST(RealFftTest, InitOnTwoThreadsAtOnce) {
  // The kernel table is a constant: concurrent set-ups share it safely.
  auto run = [](uint32_t seed) {
    // Each iteration owns its RealFft and buffers, so the kernel table is the only transform data
    // the threads share.
    for (int i = 0; i < 50; ++i) {
      RealFft fft;
      real_fft_init(&fft, 256);
      const auto x = RandomFloats(256, seed + static_cast<uint32_t>(i));
      std::vector<float> out(256);
      real_fft_forward(&fft, x.data(), out.data());
      // Input and output are the same buffer, which also checks that the inverse reads all its
      // bins before writing.
      real_fft_inverse(&fft, out.data(), out.data());
      ASSERT_LT(MaxRelativeError(out, x), 1e-5);
    }
  };
  std::thread a(run, 1u);
  std::thread b(run, 1000u);
  a.join();
  b.join();
}

TEST(SpeexFftTest, RoundTripAndNaiveLayout) {
  // The larger size is beyond the 512-point limit of real_fft_transform. It is checked by round
  // trip only, while 256 is also compared with the reference layout.
  for (int n : {256, 2048}) {
    SCOPED_TRACE(n);
    SpeexFft* fft = speex_fft_create(n);
    ASSERT_NE(fft, nullptr);
    const auto x = RandomFloats(static_cast<size_t>(n), 5u, 3000.0f);
    std::vector<float> spectrum(static_cast<size_t>(n));
    speex_fft_forward(fft, x.data(), spectrum.data());
    if (n == 256) {
      const auto want = NaivePacked(x);
      const double rms = apm_test::Rms(want);
      for (int i = 0; i < n; ++i) ASSERT_NEAR(spectrum[i], want[i], 1e-5 * rms) << i;
    }
    std::vector<float> back(static_cast<size_t>(n));
    speex_fft_inverse(fft, spectrum.data(), back.data());
    EXPECT_LT(MaxRelativeError(back, x), 1e-5);
    speex_fft_destroy(fft);
  }
  // A size of 7 must be refused with a null result.
  EXPECT_EQ(speex_fft_create(7), nullptr);
}

TEST(OptRfftTest, SameTransformWithConfiguredSize) {
  OptRfftConfig cfg;
  ASSERT_EQ(opt_rfftcfg(&cfg, 128), 0);
  // The scale is 1 / (n / 2), so 128 points give 1/64.
  EXPECT_FLOAT_EQ(cfg.scale, 1.0f / 64);
  std::vector<float> impulse(128, 0.0f);
  impulse[0] = 1.0f;
  ASSERT_EQ(opt_rfft(&cfg, impulse.data(), 128), 0);
  std::vector<float> re(128);
  std::vector<float> im(128);
  // The transform is unscaled, so the impulse should unpack to 1 + 0i in all 128 bins, including
  // the mirrored upper half.
  opt_rfft_unpack(re.data(), im.data(), impulse.data(), 128);
  for (int k = 0; k < 128; ++k) {
    EXPECT_NEAR(re[k], 1.0f, 1e-6) << k;
    EXPECT_NEAR(im[k], 0.0f, 1e-6) << k;
  }
  // The same transform as real_fft_transform.
  const auto x = RandomFloats(128, 11u, 100.0f);
  std::vector<float> a = x;
  std::vector<float> b = x;
  ASSERT_EQ(opt_rfft(&cfg, a.data(), 128), 0);
  uint64_t ip[kRealFftIpWords] = {};
  float w[kRealFftTableFloats];
  real_fft_transform(128, 1, b.data(), ip, w);
  // Both calls run the same routine with tables built for the same size, so the results must match
  // bit for bit.
  EXPECT_EQ(a, b);
  // The unpacked spectrum is the usual one, mirrored.
  opt_rfft_unpack(re.data(), im.data(), a.data(), 128);
  std::vector<std::complex<double>> in(x.begin(), x.end());
  const auto want = NaiveDft(in);
  for (int k = 0; k < 128; ++k) {
    // The reference is divided by n and this transform is not, hence the factor 128.
    ASSERT_NEAR(re[k], want[k].real() * 128, 1e-3) << k;
    ASSERT_NEAR(im[k], want[k].imag() * 128, 1e-3) << k;
  }
  // Another size: refused, data left alone.
  std::vector<float> other = x;
  // 64 is a valid transform size in itself; it is refused because the tables were configured for
  // 128.
  EXPECT_EQ(opt_rfft(&cfg, other.data(), 64), -1);
  EXPECT_EQ(other, x);
}

TEST(OptRfftDeathTest, SizeAbove512IsFatal) {
  OptRfftConfig cfg;
  // The size check runs before cfg is written. The text is matched against the failure message, so
  // it depends on how the check spells its condition.
  EXPECT_DEATH(opt_rfftcfg(&cfg, 1024), "n <= kRealFftMaxSize");
}

}  // namespace
