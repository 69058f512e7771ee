// Post-filter and residual echo analysis: pass-through, kept residual
// estimates, requests, truncation, discarded estimates, the Bark bank, the
// residual analysis' limits and the echo removed on the echo scene.
#include "apm/aec/post_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/aec/mdf.h"
#include "apm/aec/mdf_internal.h"
#include "apm/aec/post_filter_internal.h"
#include "apm/dsp/speex_fft.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/echo_scene.h"
#include "apm/testing/malloc_counter_for_test.h"

namespace {

// Lets unique_ptr release the handle through the library's own destroy call, so a failed ASSERT
// that returns early still frees it.
struct PostDeleter {
  void operator()(SpeexPostFilter* p) const { speex_preprocess_destroy(p); }
};
using Post = std::unique_ptr<SpeexPostFilter, PostDeleter>;
struct FilterDeleter {
  void operator()(SpeexEchoFilter* f) const { speex_echo_destroy(f); }
};
using Filter = std::unique_ptr<SpeexEchoFilter, FilterDeleter>;

// Frames are 128 samples, 8 ms at 16 kHz, the same frame size MakeFilter uses; the two must match
// because the tests pass one frame straight from the filter to the post-filter.
Post MakePost() { return Post(speex_preprocess_create(128, 16000)); }
// The tail of 5376 samples is 42 frames of 128.
Filter MakeFilter() { return Filter(speex_echo_create(128, 5376, 1, 1)); }

// A fixed seed gives the same samples on repeated runs with one standard library. Values are
// clamped before the cast because a normal distribution has no bound and an int16_t cast would
// wrap; the long literals match the return type of lround so that clamp deduces a single type.
std::vector<int16_t> Noise(size_t n, uint32_t seed, double rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, rms);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(std::clamp(std::lround(g(rng)), -32768L, 32767L));
  return v;
}

// Processing is in place, so `in` stays untouched as the reference. The first frame must be zeros,
// and sample 128 of the output is compared with sample 0 of the input. The tolerance of 1 allows
// for the float round trip followed by truncation.
TEST(PostFilterTest, WithoutDenoiseTheInputComesOutOneFrameLater) {
  Post p = MakePost();
  int32_t off = 0;
  ASSERT_EQ(speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_DENOISE, &off), 0);
  const size_t n = 128 * 50;
  const std::vector<int16_t> in = Noise(n, 21, 5000.0);
  std::vector<int16_t> out = in;
  for (size_t i = 0; i < n; i += 128) EXPECT_EQ(speex_preprocess_process(p.get(), out.data() + i), 1);
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
  for (size_t i = 128; i < n; ++i) ASSERT_NEAR(out[i], in[i - 128], 1) << i;
}

TEST(PostFilterTest, OutputIsTruncatedTowardZero) {
  Post p = MakePost();
  int32_t off = 0;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_DENOISE, &off);
  // Planting values in the overlap buffer and feeding a silent frame makes the output show the
  // float to int16_t conversion alone. 1.7 becomes 1 and -1.7 becomes -1, where rounding would
  // give 2 and -2. The limits are symmetric: -40000 ends at -32767, not -32768.
  p->outbuf[0] = 1.7f;
  p->outbuf[1] = -1.7f;
  p->outbuf[2] = 40000.0f;
  p->outbuf[3] = -40000.0f;
  std::vector<int16_t> frame(128, 0);
  speex_preprocess_process(p.get(), frame.data());
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(frame[1], -1);
  EXPECT_EQ(frame[2], 32767);
  EXPECT_EQ(frame[3], -32767);
}

TEST(PostFilterTest, Requests) {
  Post p = MakePost();
  int32_t v = 150;
  EXPECT_EQ(speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_PROB_START, &v), 0);
  // A set request writes the clamped value back through the caller's pointer: 150 comes back as
  // 100, which the filter stores as the fraction 1.0.
  EXPECT_EQ(v, 100);
  EXPECT_EQ(p->speech_prob_start, 1.0f);
  v = -5;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_PROB_CONTINUE, &v);
  EXPECT_EQ(v, 0);
  v = 40;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_PROB_CONTINUE, &v);
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_PROB_CONTINUE, &v);
  EXPECT_EQ(v, 40);
  v = 25;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &v);
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_ECHO_SUPPRESS, &v);
  // Suppression is kept as a negative gain in dB, so a positive 25 reads back as -25.
  EXPECT_EQ(v, -25);
  v = 20;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &v);
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_AGC_MAX_GAIN, &v);
  EXPECT_EQ(v, 20);
  v = 12;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_AGC_INCREMENT, &v);
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_AGC_INCREMENT, &v);
  EXPECT_EQ(v, 12);
  v = 99999;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_AGC_TARGET, &v);
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_AGC_TARGET, &v);
  EXPECT_EQ(v, 32768);
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_PSD_SIZE, &v);
  EXPECT_EQ(v, 128);
  float* gains = nullptr;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_GET_GAIN, &gains);
  // This request hands out a pointer to the filter's own array, not a copy, so the pointer is good
  // for no longer than the post-filter lives.
  EXPECT_EQ(gains, p->gain2);
  v = 6;
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &v);
  EXPECT_EQ(p->residual_mode, 6);

  // Capture has to start before the call that warns and be collected before the next capture
  // starts, as gtest allows one stderr capture at a time.
  testing::internal::CaptureStderr();
  v = 1;
  EXPECT_EQ(speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_VAD, &v), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: The VAD has been replaced by a hack pending a complete rewrite\n");
  for (int request : {32, 34, 50}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(speex_preprocess_ctl(p.get(), request, &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: Unknown speex_preprocess_ctl request:  " + std::to_string(request) + "\n");
  }
}

// Each bin mixes two neighbouring bands with weights that sum to 1, so a flat 3.0 in the bands
// must give 3.0 in the bins. The index checks keep both neighbours within bands 0 to 23.
TEST(PostFilterTest, BandsToBinsKeepsAFlatProfile) {
  Post p = MakePost();
  const BarkFilterBank* bank = p->bank;
  ASSERT_EQ(bank->nb_banks, 24);
  std::vector<float> bands(24, 3.0f);
  std::vector<float> bins(128);
  filterbank_to_bins(bank, bands.data(), bins.data());
  for (int i = 0; i < 128; ++i) {
    EXPECT_NEAR(bank->filter_left[i] + bank->filter_right[i], 1.0f, 1e-6f) << i;
    EXPECT_NEAR(bins[i], 3.0f, 1e-5f) << i;
    EXPECT_GE(bank->bank_left[i], 0);
    EXPECT_LE(bank->bank_right[i], 23);
  }
  // Every bin's value lands on the bands in full.
  std::vector<float> ones(128, 1.0f);
  // `bands` still holds 24 values of 3.0 here, so the call has to overwrite them: adding to them
  // would give a total of 200 instead of 128.
  filterbank_to_bands(bank, ones.data(), bands.data());
  float total = 0.0f;
  for (float b : bands) total += b;
  EXPECT_NEAR(total, 128.0f, 1e-3f);
}

// A filter that has seen some echo, and a post-filter attached to it.
struct Attached {
  Attached() : filter(MakeFilter()), post(MakePost()) {
    speex_preprocess_ctl(post.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, filter.get());
    far = Noise(128 * 400, 31, 3000.0);
    near.resize(far.size());
    // The near end is pure echo: the far end 8 samples later at a third of its amplitude, with
    // zeros before the first delayed sample.
    for (size_t i = 0; i < far.size(); ++i) near[i] = static_cast<int16_t>(i >= 8 ? far[i - 8] / 3 : 0);
    out.resize(128);
  }
  // Runs one frame in the order the engine needs: the echo filter writes `out` and leaves its
  // state for the post-filter, which then works on `out` in place. The index wraps after 400
  // frames, the length of the prepared signals.
  void Frame(size_t f) {
    int32_t index = 0;
    const size_t i = (f % 400) * 128;
    speex_echo_process(filter.get(), near.data() + i, far.data() + i, out.data(), &index);
    speex_preprocess_process(post.get(), out.data());
  }
  void Mode(int m) { speex_preprocess_ctl(post.get(), SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &m); }
  // `filter` is declared before `post` because members are destroyed in reverse order: the
  // post-filter, which was given the filter as its echo state, goes first.
  Filter filter;
  Post post;
  std::vector<int16_t> far, near, out;
};

TEST(PostFilterTest, OtherResidualModesKeepTheLastEstimate) {
  for (int mode : {1, 2, 4}) {
    Attached a;
    // Mode 6 runs for 20 frames to build a real estimate. The sum is checked to be positive, since
    // an all-zero estimate would make the comparison below pass without proving anything.
    a.Mode(6);
    for (size_t f = 0; f < 20; ++f) a.Frame(f);
    const std::vector<float> kept(a.post->residual_echo, a.post->residual_echo + 128);
    double kept_sum = 0.0;
    for (float v : kept) kept_sum += v;
    ASSERT_GT(kept_sum, 0.0);
    a.Mode(mode);
    // Another 40 frames give echo_noise time to settle on the kept values; its tolerance is scaled
    // by their sum because the bins' magnitudes are not known beforehand.
    for (size_t f = 20; f < 60; ++f) a.Frame(f);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(a.post->residual_echo[i], kept[i]) << "mode " << mode << " bin " << i;
      // echo_noise decays towards the kept estimate, not to zero.
      ASSERT_NEAR(a.post->echo_noise[i], kept[i], 1e-6 * kept_sum) << "mode " << mode << " bin " << i;
    }
  }
}

TEST(PostFilterTest, ImplausibleResidualIsDiscarded) {
  // The bad values cover a negative number, a NaN, which fails ordered comparisons, the upper
  // limit itself, 128 * 1e9, and infinity. The limit must therefore be exclusive.
  const float bad[] = {-1.0f, std::numeric_limits<float>::quiet_NaN(), 128.0f * 1e9f,
                       std::numeric_limits<float>::infinity()};
  for (float first : bad) {
    Attached a;
    a.Mode(1);  // keeps whatever stands in residual_echo
    for (int i = 0; i < 129; ++i) a.post->residual_echo[i] = 50.0f;
    // Bin 0 alone is bad while the others hold a plausible 50, yet the whole of echo_noise must be
    // zero: one bad value discards the full spectrum.
    a.post->residual_echo[0] = first;
    a.Frame(0);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(a.post->echo_noise[i], 0.0f) << first << " bin " << i;
  }
  // The counterpart: the same 50 in bin 0 as well is accepted and reaches echo_noise, so the zeros
  // above come from the bad first bin and not from the mode.
  Attached a;
  a.Mode(1);
  for (int i = 0; i < 129; ++i) a.post->residual_echo[i] = 50.0f;
  a.Frame(0);
  EXPECT_EQ(a.post->echo_noise[5], 50.0f);
}

TEST(PostFilterTest, ProcessingAllocatesNothing) {
  for (int mode : {0, 3, 5, 6}) {
    Attached a;
    a.Mode(mode);
    int32_t m = mode;
    speex_echo_ctl(a.filter.get(), SPEEX_ECHO_SET_NLP_MODE, &m);
    // The counter starts after the fixture and both mode settings, so setup allocations are left
    // out and the 50 processed frames are what it measures.
    apm_test::HeapCallCounter counter;
    for (size_t f = 0; f < 50; ++f) a.Frame(f);
    EXPECT_EQ(counter.allocations(), 0u) << "mode " << mode;
  }
}

// Power spectrum (129 bins) of the windowed 256 samples, as the analysis
// forms it.
std::vector<float> WindowedPower(const SpeexEchoFilter* f, const float* signal) {
  std::vector<float> w(256), s(256), p(129);
  for (int i = 0; i < 256; ++i) w[i] = signal[i] * f->window[i];
  speex_fft_forward(f->fft_table, w.data(), s.data());
  p[0] = s[0] * s[0];
  // The transform packs 256 real outputs: index 0 is DC, 2k-1 and 2k hold the two parts of bin k,
  // and 255 is the Nyquist bin. Bin 127 thus uses 253 and 254.
  for (int k = 1; k < 128; ++k) p[k] = s[2 * k - 1] * s[2 * k - 1] + s[2 * k] * s[2 * k];
  p[128] = s[255] * s[255];
  return p;
}

TEST(ResidualAnalysisTest, UnchangedEchoIsAllResidual) {
  Filter f = MakeFilter();
  const std::vector<int16_t> sig = Noise(128 * 30, 41, 2000.0);
  std::vector<float> noise(129, 0.0f), residual(129);
  // c1 starts at its high end because the 0.98 bound is asserted from the first frame on.
  f->ra.c1 = 1.0f;
  for (int frame = 0; frame < 20; ++frame) {
    // The output carries the echo estimate unchanged.
    for (int i = 0; i < 256; ++i) {
      // Successive 256-sample blocks overlap by half, like the real histories. The last read is 19
      // * 128 + 255 = 2687, inside the 3840 samples generated.
      const float v = sig[static_cast<size_t>(frame) * 128 + static_cast<size_t>(i)];
      f->near_history[i] = v;
      f->out_history[i] = v;
      f->echo_deemph_history[i] = v;
    }
    speex_echo_residual_analysis(f.get(), residual.data(), nullptr, noise.data());
    ASSERT_GE(f->ra.c1, 0.98f);
    const std::vector<float> p_out = WindowedPower(f.get(), f->out_history);
    for (int k = 0; k < 129; ++k) ASSERT_FLOAT_EQ(residual[k], p_out[k]) << "bin " << k;
  }
}

TEST(ResidualAnalysisTest, ModeZeroWithQuietEchoLeavesLittleResidual) {
  Filter f = MakeFilter();
  int32_t mode = 0;
  speex_echo_ctl(f.get(), SPEEX_ECHO_SET_NLP_MODE, &mode);
  // A near-end talker and a faint, unrelated far end.
  const size_t n = 128 * 300;
  const std::vector<int16_t> near = Noise(n, 51, 3000.0);
  const std::vector<int16_t> far = Noise(n, 52, 30.0);
  std::vector<int16_t> out(128);
  std::vector<float> noise(129, 0.0f), residual(129);
  int quiet = 0;
  int echo_only = 0;
  for (size_t i = 0; i < n; i += 128) {
    int32_t index = 0;
    const int before = f->ra.echo_only_count;
    speex_echo_process(f.get(), near.data() + i, far.data() + i, out.data(), &index);
    // The analysis reads the histories that speex_echo_process has just updated, so it has to
    // follow it within the same frame.
    speex_echo_residual_analysis(f.get(), residual.data(), nullptr, noise.data());
    const std::vector<float> p_out = WindowedPower(f.get(), f->out_history);
    double res = 0.0;
    double pow = 0.0;
    for (int k = 0; k < 129; ++k) {
      res += residual[k];
      pow += p_out[k];
    }
    // A residual 30 dB or more below the output counts as quiet. More than 250 of the 300 frames
    // must qualify, which leaves at most 49 for the echo-only case.
    if (res <= 1e-3 * pow) {
      ++quiet;
    } else {
      // Only a frame declared echo only takes the output power.
      ++echo_only;
      EXPECT_TRUE(f->ra.echo_only_count != before || f->ra.echo_only_count > 0) << i / 128;
      for (int k = 0; k < 129; ++k) ASSERT_FLOAT_EQ(residual[k], p_out[k]);
    }
  }
  EXPECT_GT(quiet, 250);
  std::printf("quiet frames %d, echo-only frames %d\n", quiet, echo_only);
}

TEST(ResidualAnalysisTest, FloorHalvesWhileNotUpdated) {
  Filter f = MakeFilter();
  const size_t n = 128 * 12;
  const std::vector<int16_t> near = Noise(n, 61, 1000.0);  // white: many sign changes
  const std::vector<int16_t> far(n, 0);
  std::vector<int16_t> out(128);
  std::vector<float> noise(129, 0.0f), residual(129);
  f->ra.c1 = 0.9f;  // coherent enough to keep the hangover running
  // The floor starts far above the signal's power so that its halvings are easy to follow: twelve
  // of them would still leave about 2.4e8.
  f->ra.floor_power = 1e12f;
  int halvings = 0;
  for (size_t i = 0; i < n; i += 128) {
    int32_t index = 0;
    speex_echo_process(f.get(), near.data() + i, far.data() + i, out.data(), &index);
    // Taken before the analysis, which changes the floor in place.
    const float before = f->ra.floor_power;
    speex_echo_residual_analysis(f.get(), residual.data(), nullptr, noise.data());
    // Once both measures are this low the hangover is over and the halving rule no longer applies.
    if (f->ra.c1 <= 0.2f && f->ra.c2 <= 0.1f) break;
    // The floor was not updated (white noise crosses zero too often), so it
    // halves whenever the counter stands above zero.
    if (f->ra.activity_count > 0 || before / 2.0f == f->ra.floor_power) {
      // The second half of the condition also counts a frame whose counter has just reached zero
      // while the floor was still halved. Exact equality is fine, as halving a float of this size
      // loses no bits.
      ASSERT_EQ(f->ra.floor_power, before / 2.0f) << i / 128;
      ++halvings;
    }
  }
  EXPECT_GE(halvings, 5);
}

// A silent near end with a loud far end makes the output power exactly zero. Divisions by smoothed
// powers must still give finite spectra, since one NaN or infinity would stay in the recursive
// averages.
TEST(ResidualAnalysisTest, SilentOutputKeepsSpectraFinite) {
  Filter f = MakeFilter();
  Post p = MakePost();
  speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, f.get());
  const size_t n = 128 * 100;
  const std::vector<int16_t> far = Noise(n, 71, 4000.0);
  const std::vector<int16_t> near(n, 0);
  std::vector<int16_t> out(128);
  for (size_t i = 0; i < n; i += 128) {
    int32_t index = 0;
    speex_echo_process(f.get(), near.data() + i, far.data() + i, out.data(), &index);
    for (int16_t s : out) ASSERT_EQ(s, 0);
    speex_preprocess_process(p.get(), out.data());
  }
  const EchoResidualState& ra = f->ra;
  for (int k = 0; k < 129; ++k) {
    ASSERT_TRUE(std::isfinite(ra.s_oo2[k]) && std::isfinite(ra.s_rr2[k]) &&
                std::isfinite(ra.s_or2[k][0]) && std::isfinite(ra.s_or2[k][1]))
        << k;
    ASSERT_TRUE(std::isfinite(ra.s_nn[k]) && std::isfinite(ra.s_oo[k]) &&
                std::isfinite(ra.s_rr[k]) && std::isfinite(ra.s_nr[k][0]) &&
                std::isfinite(ra.s_or[k][1]))
        << k;
    ASSERT_TRUE(std::isfinite(ra.echo_psd[k])) << k;
    ASSERT_TRUE(std::isfinite(p->echo_noise[k])) << k;
  }
  EXPECT_TRUE(std::isfinite(f->full_clean_smooth));
  EXPECT_TRUE(std::isfinite(f->low_clean_smooth));
}

TEST(PostFilterSignalTest, RemovesResidualEchoOfTheScene) {
  const apm_test::EchoScene& scene = apm_test::DefaultEchoScene();
  ASSERT_FALSE(scene.far.empty());
  const size_t n = scene.near.size();
  std::vector<int16_t> alone(n);
  {
    Filter f = MakeFilter();
    int32_t index = 0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
      speex_echo_process(f.get(), scene.near.data() + i, scene.far.data() + i, alone.data() + i,
                         &index);
    }
  }
  // The filter alone sets the baseline, measured over the same span as the runs below. Each mode
  // then gets a fresh filter and post-filter, so no adaptation carries over.
  const double base = apm_test::MeasureErle(scene, alone, 5.0, 10.0);
  for (int mode : {5, 6}) {
    Filter f = MakeFilter();
    Post p = MakePost();
    speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, f.get());
    // The mode is set on both sides, because the post-filter and the echo filter each keep a
    // setting of their own.
    speex_preprocess_ctl(p.get(), SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &mode);
    speex_echo_ctl(f.get(), SPEEX_ECHO_SET_NLP_MODE, &mode);
    std::vector<int16_t> out(n);
    int32_t index = 0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
      speex_echo_process(f.get(), scene.near.data() + i, scene.far.data() + i, out.data() + i,
                         &index);
      speex_preprocess_process(p.get(), out.data() + i);
    }
    const double erle = apm_test::MeasureErle(scene, out, 5.0, 10.0);
    std::printf("mode %d: filter alone %.1f dB, with the post-filter %.1f dB\n", mode, base, erle);
    // 6 dB more than the baseline means the remaining echo has about a quarter of its former
    // power.
    EXPECT_GE(erle, base + 6.0) << "mode " << mode;
  }
}

}  // namespace
