/*
 * Checks the FFT's plan and its numbers separately. The plan for 480 is compared with fixed
 * factors and a second digit-reversal recursion, and the outputs with a directly computed DFT.
 * Other cases cover a shared twiddle table, a record in caller memory and the release of memory
 * after a refused length.
 */
#include "apm/dsp/mixed_radix_fft.h"

#include <gtest/gtest.h>

#include <vector>

#include "apm/testing/dsp_test_util.h"
#include "apm/testing/malloc_counter_for_test.h"

namespace {

// The digit-reversal table by its defining recursion.
void ReferenceBitrev(std::vector<int>& table, int position, const int16_t* factors, int stride,
                     int offset) {
  const int p = factors[0];
  const int m = factors[1];
  for (int j = 0; j < p; ++j) {
    if (m == 1) {
      table[static_cast<size_t>(position + j * stride)] = offset + j;
    } else {
      ReferenceBitrev(table, position + j * stride, factors + 2, stride * p, offset + j * m);
    }
  }
}

TEST(MixedRadixFftTest, FactorsOf480AndDigitReversal) {
  CfftState* st = cfft_alloc(480);
  ASSERT_NE(st, nullptr);
  const int16_t want[] = {5, 96, 3, 32, 4, 8, 2, 4, 4, 1, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(st->factors[i], want[i]) << i;
  std::vector<int> table(480, -1);
  // The table starts at -1, so a slot that the recursion missed could not match a valid index.
  ReferenceBitrev(table, 0, st->factors, 1, 0);
  std::vector<bool> seen(480, false);
  for (int i = 0; i < 480; ++i) {
    ASSERT_EQ(st->bitrev[i], table[static_cast<size_t>(i)]) << i;
    seen[static_cast<size_t>(st->bitrev[i])] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 480);  // a permutation
  EXPECT_EQ(st->bitrev[1], 96);   // x[1] opens the second radix-5 block
  EXPECT_EQ(st->bitrev[5], 32);   // x[5] the second radix-3 block inside it
  cfft_free(st);
}

TEST(MixedRadixFftTest, MatchesScaledDft) {
  // The lengths reach different kernels: 8 uses radix 2 with m = 4, 6 uses it with m = 1 next to
  // radix 3, 2 is a single stage, and those from 60 up include radix 5.
  for (int n : {480, 240, 120, 60, 8, 6, 2}) {
    SCOPED_TRACE(n);
    CfftState* st = cfft_alloc(n);
    ASSERT_NE(st, nullptr);
    const auto re = apm_test::RandomFloats(static_cast<size_t>(n), 21u, 1000.0f);
    const auto im = apm_test::RandomFloats(static_cast<size_t>(n), 22u, 1000.0f);
    std::vector<CfftComplex> in(static_cast<size_t>(n));
    std::vector<std::complex<double>> ref(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      in[i] = {re[i], im[i]};
      ref[i] = {re[i], im[i]};
    }
    std::vector<CfftComplex> out(static_cast<size_t>(n));
    cfft_forward(st, in.data(), out.data());
    const auto want = apm_test::NaiveDft(ref);
    std::vector<double> mags;
    for (const auto& v : want) mags.push_back(std::abs(v));
    const double rms = apm_test::Rms(mags);
    for (int k = 0; k < n; ++k) {
      // The tolerance follows the RMS of the whole spectrum, because rounding errors from strong
      // bins also reach weak ones.
      ASSERT_NEAR(out[k].r, want[k].real(), 1e-5 * rms) << k;
      ASSERT_NEAR(out[k].i, want[k].imag(), 1e-5 * rms) << k;
    }
    cfft_free(st);
  }
}

// With the 1/480 scale the 480 equal inputs sum back to the constant itself in bin 0, and the
// twiddles cancel in the other bins.
TEST(MixedRadixFftTest, ConstantGivesDcOnly) {
  CfftState* st = cfft_alloc(480);
  std::vector<CfftComplex> in(480, CfftComplex{3.5f, -1.25f});
  std::vector<CfftComplex> out(480);
  cfft_forward(st, in.data(), out.data());
  EXPECT_NEAR(out[0].r, 3.5f, 1e-5);
  EXPECT_NEAR(out[0].i, -1.25f, 1e-5);
  for (int k = 1; k < 480; ++k) {
    ASSERT_NEAR(out[k].r, 0.0f, 1e-5) << k;
    ASSERT_NEAR(out[k].i, 0.0f, 1e-5) << k;
  }
  cfft_free(st);
}

TEST(MixedRadixFftTest, SharedTwiddlesAndPlacedRecord) {
  CfftState* base = cfft_alloc(480);
  // 120 x 2^2 = 480, so this state steps through the base's table four entries at a time where its
  // own table would need one.
  CfftState* half = cfft_alloc_twiddles(120, nullptr, nullptr, base);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->shift, 2);
  EXPECT_EQ(half->twiddles, base->twiddles);
  CfftState* own = cfft_alloc(120);
  const auto re = apm_test::RandomFloats(120, 4u);
  std::vector<CfftComplex> in(120);
  for (int i = 0; i < 120; ++i) in[i] = {re[i], -re[i]};
  std::vector<CfftComplex> a(120);
  std::vector<CfftComplex> b(120);
  cfft_forward(half, in.data(), a.data());
  cfft_forward(own, in.data(), b.data());
  for (int k = 0; k < 120; ++k) {
    ASSERT_NEAR(a[k].r, b[k].r, 1e-6);
    ASSERT_NEAR(a[k].i, b[k].i, 1e-6);
  }
  EXPECT_EQ(cfft_alloc_twiddles(100, nullptr, nullptr, base), nullptr);  // 480 != 100 x 2^k

  // The first call is too short and fails, but it writes back the needed size, which the second
  // call then passes on.
  size_t length = 4;
  alignas(CfftState) unsigned char memory[sizeof(CfftState)];
  EXPECT_EQ(cfft_alloc_twiddles(60, memory, &length, nullptr), nullptr);
  EXPECT_EQ(length, sizeof(CfftState));
  CfftState* placed = cfft_alloc_twiddles(60, memory, &length, nullptr);
  EXPECT_EQ(static_cast<void*>(placed), static_cast<void*>(memory));
  // The record lies on the stack, so cfft_free must not get it; only its two tables are on the
  // heap.
  std::free(placed->bitrev);
  std::free(const_cast<CfftComplex*>(placed->twiddles));
  cfft_free(own);
  cfft_free(half);
  cfft_free(base);
}

// 1 and 0 are refused before anything is allocated. The multiples of 7 and 11 fail only after the
// record exists, so equal counts show that it was released.
TEST(MixedRadixFftTest, UnsupportedLengthsReturnNullAndLeakNothing) {
  for (int n : {7 * 64, 7, 11 * 3, 1, 0}) {
    apm_test::HeapCallCounter heap;
    EXPECT_EQ(cfft_alloc(n), nullptr) << n;
    EXPECT_EQ(heap.allocations(), heap.frees()) << n;
  }
  cfft_free(nullptr);
}

}  // namespace
