/*
 * Tests the biquad designs, their refusal codes and the sample loop. Each design is checked twice:
 * its response is computed from the coefficients, and sines are run through Biquad_Process to see
 * that the measured gain agrees. The refusal test captures stdout, since the filter code reports
 * its errors there, and also goes through the equaliser that sits on top of these filters. The
 * remaining tests compare stereo with two mono filters, check the null filter's copy and drive the
 * output into its limits.
 */
#include "audio/effects/biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/effects/eq.h"
#include "audio/effects/testing/effect_signals_for_test.h"

namespace {

struct BiquadDeleter {
  void operator()(Biquad* b) const { Biquad_Free(b); }
};
using BiquadPtr = std::unique_ptr<Biquad, BiquadDeleter>;

// Ends the capture as well as reading it, so each CaptureStdout needs one call of this before the
// next capture starts. The flush pushes out text still held in the stdio buffer.
std::string CapturedStdout() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<int16_t> Sine(int rate, int samples, double f, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    out[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * f * i / rate)));
  }
  return out;
}

// The width is a Q for peaking and pass filters and a slope for shelves, following the choice made
// in Biquad_Create.
struct DesignCase {
  const char* name;
  int32_t type;
  float width;
  float gain;
  double probe_hz;
  double expected_db;
  double tolerance_db;
};

// Designs at 1 kHz and 48000 Hz: the response from the coefficients and the
// gain a sine at the probe frequency gets through Biquad_Process.
TEST(BiquadTest, DesignsMeetTheirResponse) {
  // Peaking filters are probed at their centre, where the full gain applies. Pass filters are
  // probed at the corner, where the response equals Q: 20 log10(0.7071) = -3.01 dB. Shelves are
  // probed two octaves into the shelf, where the gain has nearly levelled out, hence the wider
  // tolerance.
  const DesignCase cases[] = {
      {"peaking +6", kBiquadPeaking, 2.0f, 6.0f, 1000, 6.0, 0.05},
      {"peaking -6", kBiquadPeaking, 2.0f, -6.0f, 1000, -6.0, 0.05},
      {"peaking +12", kBiquadPeaking, 2.0f, 12.0f, 1000, 12.0, 0.05},
      {"peaking -12", kBiquadPeaking, 2.0f, -12.0f, 1000, -12.0, 0.05},
      {"low-pass", kBiquadLowPass, 0.7071f, 0.0f, 1000, -3.01, 0.05},
      {"high-pass", kBiquadHighPass, 0.7071f, 0.0f, 1000, -3.01, 0.05},
      {"low shelf +6", kBiquadLowShelf, 1.0f, 6.0f, 250, 6.0, 0.1},
      {"low shelf -6", kBiquadLowShelf, 1.0f, -6.0f, 250, -6.0, 0.1},
      {"low shelf +12", kBiquadLowShelf, 1.0f, 12.0f, 250, 12.0, 0.1},
      {"low shelf -12", kBiquadLowShelf, 1.0f, -12.0f, 250, -12.0, 0.1},
      {"high shelf +6", kBiquadHighShelf, 1.0f, 6.0f, 4000, 6.0, 0.1},
      {"high shelf -6", kBiquadHighShelf, 1.0f, -6.0f, 4000, -6.0, 0.1},
      {"high shelf +12", kBiquadHighShelf, 1.0f, 12.0f, 4000, 12.0, 0.1},
      {"high shelf -12", kBiquadHighShelf, 1.0f, -12.0f, 4000, -12.0, 0.1},
  };
  constexpr int kRate = 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiquadPtr b(Biquad_Create(kRate, 1, c.type, 1000, c.width, c.gain));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width_kind, (c.type == kBiquadLowShelf || c.type == kBiquadHighShelf)
                                 ? kBiquadWidthSlope
                                 : kBiquadWidthQ);
    EXPECT_NEAR(aem_test::BiquadResponseDb(b->b0, b->b1, b->b2, b->a1, b->a2, c.probe_hz, kRate),
                c.expected_db, c.tolerance_db);
    // A stepped sweep through Biquad_Process follows the designed response.
    const double amplitude = c.gain > 0 ? 6000.0 : 20000.0;
    // Boosts use the lower amplitude because +12 dB is a factor of 3.98: 6000 becomes about 23900
    // and stays clear of the clamp, which would spoil the measured gain. The probe frequency is
    // listed first because the fixed steps leave out 1000 Hz.
    for (double f : {c.probe_hz, 125.0, 250.0, 500.0, 2000.0, 4000.0, 8000.0, 16000.0}) {
      SCOPED_TRACE(f);
      const auto in = Sine(kRate, kRate / 4, f, amplitude);
      std::vector<int16_t> out(in.size());
      int32_t count = 0;
      Biquad_Set(b.get(), kRate, 1, c.type, 1000, c.width, c.gain);  // state cleared
      ASSERT_EQ(Biquad_Process(b.get(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                               &count),
                0);
      EXPECT_EQ(count, static_cast<int32_t>(in.size()));
      const double designed =
          aem_test::BiquadResponseDb(b->b0, b->b1, b->b2, b->a1, b->a2, f, kRate);
      // Deep in a stop band the 16-bit output is a few steps: looser there.
      EXPECT_NEAR(aem_test::SineGainDb(in, out, f, kRate, kRate / 20), designed,
                  designed > -30 ? 0.05 : 0.5);
      // Links the two checks: the measured gain follows the designed one, and at the probe the
      // designed one must match the table.
      if (f == c.probe_hz) {
        EXPECT_NEAR(designed, c.expected_db, c.tolerance_db);
      }
    }
  }
}

TEST(BiquadTest, RefusalsAndTheirCodes) {
  {
    SCOPED_TRACE("the highest frequency below half the rate designs, one above is refused");
    BiquadPtr ok(Biquad_Create(8000, 1, kBiquadPeaking, 3999, 2.0f, 3.0f));
    EXPECT_NE(ok, nullptr);
    // Saved before the refused call, which must return before it resets any coefficient.
    const double b0 = ok->b0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Biquad_Set(ok.get(), 8000, 1, kBiquadPeaking, 4001, 2.0f, 3.0f), 5);
    // 4001 Hz at a rate of 8000 gives w0 = 2 pi * 4001 / 8000 = 3.1424, just above pi.
    EXPECT_NE(CapturedStdout().find("rtcm_biquad_getopts: w0 > M_PI:3.1"), std::string::npos);
    EXPECT_EQ(ok->b0, b0);  // coefficients left as they were
    testing::internal::CaptureStdout();
    EXPECT_EQ(Biquad_Create(8000, 1, kBiquadPeaking, 4001, 2.0f, 3.0f), nullptr);
    EXPECT_NE(CapturedStdout().find("Biquad_Create: init fail:5\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("a 0 dB peaking band is refused, and designed at 0.01 dB as a beautify band");
    BiquadPtr b(Biquad_Create(48000, 1, kBiquadPeaking, 1000, 2.0f, 3.0f));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Biquad_Set(b.get(), 48000, 1, kBiquadPeaking, 1000, 2.0f, 0.0f), 1);
    EXPECT_NE(CapturedStdout().find("error:A==1"), std::string::npos);
    BeautifyEq eq;
    ASSERT_EQ(BeautifyEq_Create(&eq, 48000), 0);
    // With 0.01 dB, a is 10^(0.01/40) = 1.00058 rather than 1, so the design goes through. The
    // empty capture shows that no refusal was printed on the way.
    testing::internal::CaptureStdout();
    EXPECT_EQ(BeautifyEq_SetBand(&eq, 5, 0.0f, 2.0f), 0);
    EXPECT_EQ(CapturedStdout(), "");
    EXPECT_FLOAT_EQ(static_cast<float>(eq.bands[5]->gain), 0.01f);
    EXPECT_NE(eq.bands[5]->b0, 1.0);
    BeautifyEq_Free(&eq);
  }
  {
    SCOPED_TRACE("width kind 1");
    BiquadPtr b(Biquad_Create(48000, 1, kBiquadPeaking, 1000, 2.0f, 3.0f));
    // Set by hand and designed directly, because Biquad_Set would overwrite the kind with Q or
    // slope.
    b->width_kind = 1;
    EXPECT_EQ(rtcm_biquad_getopts(b.get()), 1);
  }
  EXPECT_EQ(Biquad_Set(nullptr, 48000, 1, kBiquadPeaking, 1000, 2.0f, 3.0f), -1);
}

TEST(BiquadTest, ChannelsAreIndependentAndNullCopies) {
  constexpr int kFrames = 4800;
  const auto left = Sine(48000, kFrames, 5000, 12000);
  std::vector<int16_t> stereo(2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    stereo[2 * i] = left[static_cast<size_t>(i)];
    // The right channel is a spiky pattern unlike the left sine, so history leaking between
    // channels would change the output.
    stereo[2 * i + 1] = static_cast<int16_t>(i % 7 == 0 ? 3000 : -100);
  }
  BiquadPtr two(Biquad_Create(48000, 2, kBiquadLowPass, 1000, 0.7071f, 0.0f));
  BiquadPtr mono_left(Biquad_Create(48000, 1, kBiquadLowPass, 1000, 0.7071f, 0.0f));
  BiquadPtr mono_right(Biquad_Create(48000, 1, kBiquadLowPass, 1000, 0.7071f, 0.0f));
  std::vector<int16_t> out(stereo.size()), right(kFrames), out_left(kFrames), out_right(kFrames);
  for (int i = 0; i < kFrames; ++i) right[static_cast<size_t>(i)] = stereo[2 * i + 1];
  int32_t count = 0;
  Biquad_Process(two.get(), stereo.data(), kFrames, out.data(), &count);
  // The count is in frames: 4800, although the stereo block holds 9600 samples.
  EXPECT_EQ(count, kFrames);
  Biquad_Process(mono_left.get(), left.data(), kFrames, out_left.data(), &count);
  Biquad_Process(mono_right.get(), right.data(), kFrames, out_right.data(), &count);
  for (int i = 0; i < kFrames; ++i) {
    // Exact equality is fair here, since the stereo and mono filters do the same arithmetic with
    // the same coefficients.
    ASSERT_EQ(out[2 * i], out_left[static_cast<size_t>(i)]) << i;
    ASSERT_EQ(out[2 * i + 1], out_right[static_cast<size_t>(i)]) << i;
  }
  std::vector<int16_t> copy(kFrames);
  Biquad_Process(nullptr, left.data(), kFrames, copy.data(), &count);
  EXPECT_EQ(count, kFrames);
  EXPECT_EQ(copy, left);
}

TEST(BiquadTest, OutputIsClampedSymmetrically) {
  BiquadPtr b(Biquad_Create(48000, 1, kBiquadPeaking, 1000, 2.0f, 12.0f));
  const auto in = Sine(48000, 4800, 1000, 32767);
  std::vector<int16_t> out(in.size());
  // A full-scale sine boosted by 12 dB would peak near 130000, so both limits are reached. The
  // null count pointer is allowed.
  Biquad_Process(b.get(), in.data(), static_cast<int32_t>(in.size()), out.data(), nullptr);
  int16_t lo = 0, hi = 0;
  for (int16_t s : out) lo = std::min(lo, s), hi = std::max(hi, s);
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32767);
}

}  // namespace
