// Adaptive echo filter: creation, window, silent far end, divergence and
// reset, block index, control requests, the learned response, the kernel
// table and the cancellation on the echo scene.
#include "apm/aec/mdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apm/aec/mdf_internal.h"
#include "apm/aec/mdf_kernels.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/dsp_test_util.h"
#include "apm/testing/echo_scene.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed creation can be held in a Filter
// and compared with nullptr.
struct FilterDeleter {
  void operator()(SpeexEchoFilter* f) const { speex_echo_destroy(f); }
};
using Filter = std::unique_ptr<SpeexEchoFilter, FilterDeleter>;

// The defaults give (128 + 5376 - 1) / 128 = 42 blocks, the count many expectations below rely on.
// With one microphone and one loudspeaker, a frame is simply fs consecutive samples.
Filter MakeFilter(int fs = 128, int length = 5376) {
  return Filter(speex_echo_create(fs, length, 1, 1));
}

// Rounded values are clamped while still long, because narrowing an outlier to 16 bits first could
// flip its sign. A fixed seed makes a test see the same noise on every run with the same standard
// library.
std::vector<int16_t> NoiseFrames(size_t n, uint32_t seed, double rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, rms);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(std::clamp(std::lround(g(rng)), -32768L, 32767L));
  return v;
}

// Runs the whole of far/near through the filter, frame by frame.
std::vector<int16_t> RunFilter(SpeexEchoFilter* f, const std::vector<int16_t>& near,
                               const std::vector<int16_t>& far, size_t samples) {
  const int fs = f->frame_size;
  std::vector<int16_t> out(samples, 0);
  int32_t index = 0;
  // Samples after the last whole frame are not processed and stay 0 in the output. The state of f
  // carries over, so a second call continues with the filter as the first one left it.
  for (size_t i = 0; i + static_cast<size_t>(fs) <= samples; i += static_cast<size_t>(fs)) {
    speex_echo_process(f, near.data() + i, far.data() + i, out.data() + i, &index);
  }
  return out;
}

// Restores the installed kernel table when a test ends.
struct KernelChoice {
  // If the requested form is not built, ok is false and the table in use does not change, so
  // callers check ok before trusting a comparison. Restoring in the destructor also covers the
  // early return of a failed ASSERT.
  explicit KernelChoice(int which) { ok = mdf_select_kernels_for_test(which); }
  ~KernelChoice() { mdf_select_kernels_for_test(-1); }
  bool ok;
};

TEST(MdfTest, CreationSizesAndWindow) {
  Filter f = MakeFilter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->window_size, 256);
  EXPECT_EQ(f->M, 42);
  // No frame has been processed yet, so -1 marks that no strongest block has been found.
  EXPECT_EQ(f->block_index, -1);
  // 0.008 is 128 / 16000, the frame size over the sampling rate; ControlRequests checks the same
  // ratio at 8000.
  EXPECT_FLOAT_EQ(f->spec_average, 0.008f);
  for (int i = 0; i < 128; ++i) {
    const double a = f->window[i];
    const double b = f->window[i + 128];
    EXPECT_NEAR(a * a + b * b, 1.0, 1e-6) << i;
  }
  EXPECT_EQ(speex_echo_create(100, 5376, 1, 1), nullptr);  // frame not a power of two
  EXPECT_EQ(speex_echo_create(256, 5376, 1, 1), nullptr);  // beyond the far history
}

// With a silent far end there is no echo to predict, so the filter must not adapt and the near end
// must come through. The tolerance of 1 leaves room for rounding after the pre-emphasis and
// de-emphasis.
TEST(MdfTest, SilentFarEndPassesTheNearEnd) {
  Filter f = MakeFilter();
  const size_t n = 128 * 200;
  const std::vector<int16_t> near = NoiseFrames(n, 3, 3000.0);
  const std::vector<int16_t> far(n, 0);
  const std::vector<int16_t> out = RunFilter(f.get(), near, far, n);
  EXPECT_EQ(f->sum_adapt, 0.0f);
  EXPECT_EQ(f->adapted, 0);
  for (size_t i = 0; i < n; ++i) ASSERT_NEAR(out[i], near[i], 1) << i;
}

// A filter length equal to the frame gives (128 + 127) / 128 = 1 block. The near end is the far
// end halved with no delay, an echo that one block can model.
TEST(MdfTest, SingleBlockIsConstrainedEveryFrame) {
  Filter f = MakeFilter(128, 128);
  ASSERT_EQ(f->M, 1);
  const size_t n = 128 * 100;
  const std::vector<int16_t> far = NoiseFrames(n, 5, 4000.0);
  std::vector<int16_t> near(n);
  for (size_t i = 0; i < n; ++i) near[i] = static_cast<int16_t>(far[i] / 2);
  std::vector<int16_t> out(n);
  std::vector<float> w(256);
  int32_t index = 0;
  for (size_t i = 0; i < n; i += 128) {
    speex_echo_process(f.get(), near.data() + i, far.data() + i, out.data() + i, &index);
    // The weights of block 0 stay a causal response of one frame.
    speex_fft_inverse(f->fft_table, f->W, w.data());
    double head = 0.0;
    double tail = 0.0;
    for (int j = 0; j < 128; ++j) head += std::fabs(w[j]);
    for (int j = 128; j < 256; ++j) tail += std::fabs(w[j]);
    // The bound is relative to the causal half, so it holds at any weight size. The small constant
    // keeps the limit above zero while the weights are still all zero.
    ASSERT_LE(tail, 1e-4 * (head + 1e-6)) << "frame " << i / 128;
  }
  EXPECT_GT(f->sum_adapt, 0.0f);
  EXPECT_EQ(index, 0);
}

// Poisons one weight with a NaN and follows the filter to its reset. Output must be silent on all
// 40 bad frames, the resetting one included, and the log must carry the message once.
TEST(MdfTest, DivergenceSilencesAndResets) {
  apm_test::ApmLogCapture log;
  Filter f = MakeFilter();
  const size_t n = 128 * 60;
  const std::vector<int16_t> far = NoiseFrames(n, 7, 3000.0);
  const std::vector<int16_t> near = NoiseFrames(n, 8, 1000.0);
  std::vector<int16_t> out(128);
  int32_t index = 0;
  for (size_t i = 0; i < 128 * 10; i += 128) {
    speex_echo_process(f.get(), near.data() + i, far.data() + i, out.data(), &index);
  }
  ASSERT_EQ(f->screwed_up, 0);
  // Weights that are not numbers make the error energy not a number.
  f->W[5] = std::numeric_limits<float>::quiet_NaN();
  int32_t last_index = -2;
  for (int frame = 1; frame <= 40; ++frame) {
    const size_t i = 128 * (10 + static_cast<size_t>(frame));
    // The index is read before the frame runs, so after the loop last_index holds the value that
    // stood when the resetting frame began, which is the one the log line quotes.
    ASSERT_EQ(speex_echo_ctl(f.get(), SPEEX_ECHO_GET_BLOCK_INDEX, &last_index), 0);
    speex_echo_process(f.get(), near.data() + i, far.data() + i, out.data(), &index);
    for (int16_t s : out) ASSERT_EQ(s, 0) << "frame " << frame;
    int16_t reset_flag = -1;
    int32_t reset_count = -1;
    speex_echo_ctl(f.get(), SPEEX_ECHO_GET_RESET_FLAG, &reset_flag);
    speex_echo_ctl(f.get(), SPEEX_ECHO_GET_RESET_COUNT, &reset_count);
    if (frame < 40) {
      // A bad frame adds 50: frame 39 leaves 1950, and frame 40 reaches 2000, where the filter
      // resets and the counter returns to 0.
      ASSERT_EQ(f->screwed_up, 50 * frame);
      ASSERT_EQ(reset_flag, 0);
      ASSERT_EQ(reset_count, 0);
    } else {
      EXPECT_EQ(f->screwed_up, 0);
      EXPECT_EQ(reset_flag, 1);
      EXPECT_EQ(reset_count, 1);
      EXPECT_EQ(f->leak_estimate, 1.0f);
      // Checking all 42 blocks of 256 values proves the NaN is gone; a single survivor would spoil
      // the following frames again.
      for (int j = 0; j < 42 * 256; ++j) ASSERT_EQ(f->W[j], 0.0f);
    }
  }
  const std::string line =
      "[audio] The echo canceller started acting funny and got slapped (reset). It swears it "
      "will behave now. index " +
      std::to_string(last_index) + "\n";
  EXPECT_EQ(log.Count(line), 1);
  for (const std::string& l : log.Lines()) {
    if (l.find("got slapped") != std::string::npos) {
      // rfind with position 0 can match only at the start of the string, so this tests for the
      // prefix.
      EXPECT_EQ(l.rfind("[CorvanApm]: (mdf: ", 0), 0u) << l;
    }
  }
  // The next frame runs normally and clears the flag.
  speex_echo_process(f.get(), near.data(), far.data(), out.data(), &index);
  int16_t reset_flag = -1;
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_RESET_FLAG, &reset_flag);
  EXPECT_EQ(reset_flag, 0);
}

// Checks the strongest-block rule on both kernel forms, skipping a form that is not built.
TEST(MdfTest, BlockIndexOfTheKernels) {
  const int N = 32;
  const int M = 4;
  for (int which : {0, 1}) {
    KernelChoice choice(which);
    if (!choice.ok) continue;
    const MdfKernels& k = mdf_kernels();
    std::vector<float> W(static_cast<size_t>(N) * M, 0.0f);
    std::vector<float> prop(M);
    EXPECT_EQ(k.prop_step(W.data(), N, M, 1, M, prop.data()), 0) << which;
    // Values at most 1.0 everywhere: sqrt(1 + 0) = 1 is not above it.
    // Two equal strongest blocks: the lower wins.
    W[1 * N + 3] = 2.0f;
    W[3 * N + 7] = 2.0f;
    // Both blocks now give sqrt(1 + 4), about 2.236, and the strict comparison keeps the first.
    EXPECT_EQ(k.prop_step(W.data(), N, M, 1, M, prop.data()), 1) << which;
    W[3 * N + 8] = 0.5f;
    // The extra 0.5 lifts block 3 to sqrt(5.25), about 2.291, which now beats block 1.
    EXPECT_EQ(k.prop_step(W.data(), N, M, 1, M, prop.data()), 3) << which;
    float sum = 0.0f;
    for (float p : prop) sum += p;
    // The normaliser includes an extra 1, so the shares add up to less than 0.99; here they come
    // to about 0.873.
    EXPECT_LT(sum, 0.99f);
  }
}

TEST(MdfTest, ControlRequests) {
  Filter f = MakeFilter();
  int32_t v = 0;
  EXPECT_EQ(speex_echo_ctl(f.get(), SPEEX_ECHO_GET_FRAME_SIZE, &v), 0);
  EXPECT_EQ(v, 128);
  v = 8000;
  EXPECT_EQ(speex_echo_ctl(f.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &v), 0);
  // Setting the rate must recompute the three constants derived from it: at 8000 they become
  // 0.016, 0.032 and 0.008.
  EXPECT_FLOAT_EQ(f->spec_average, 128.0f / 8000.0f);
  EXPECT_FLOAT_EQ(f->beta0, 256.0f / 8000.0f);
  EXPECT_FLOAT_EQ(f->beta_max, 64.0f / 8000.0f);
  // Cleared first so that the 8000 read back cannot be left over from the set request.
  v = 0;
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_SAMPLING_RATE, &v);
  EXPECT_EQ(v, 8000);
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &v);
  EXPECT_EQ(v, 128 * 42);
  float leak = -1.0f;
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_LEAK, &leak);
  EXPECT_EQ(leak, 0.0f);
  // The flag requests write an int16, so the variable must have that type; the block index and
  // reset count go back to int32.
  int16_t s = -1;
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_RESET_FLAG, &s);
  EXPECT_EQ(s, 0);
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_ADAPTED, &s);
  EXPECT_EQ(s, 0);
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_BLOCK_INDEX, &v);
  EXPECT_EQ(v, -1);
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_RESET_COUNT, &v);
  EXPECT_EQ(v, 0);
  float* x = nullptr;
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_FAR, &x);
  // The request hands out the filter's own buffer, not a copy.
  EXPECT_EQ(x, f->x);
  v = 77;
  speex_echo_ctl(f.get(), SPEEX_ECHO_SET_LOUD_COUNTDOWN, &v);
  EXPECT_EQ(f->ra.loud_countdown, 77);
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_LOUD_FLAG, &v);
  EXPECT_EQ(v, 0);
  v = 3;
  speex_echo_ctl(f.get(), SPEEX_ECHO_SET_NLP_MODE, &v);
  EXPECT_EQ(f->ra.nlp_mode, 3);

  // 2 and 40 lie just outside the range of request values, 3 to 39. The expected text has two
  // spaces before the number.
  for (int request : {2, 40}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(speex_echo_ctl(f.get(), request, &v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: Unknown speex_echo_ctl request:  " + std::to_string(request) + "\n");
  }
}

// The arrays are sized at creation, so a larger count has to be cut to 42 while the call still
// returns 0. The noise runs after each change exercise the block loops at the new count, and a
// request for 0 ends up as 1.
TEST(MdfTest, BlockCountRequestIsClampedToTheCreatedSize) {
  apm_test::ApmLogCapture log;
  Filter f = MakeFilter();
  int32_t v = 100;
  EXPECT_EQ(speex_echo_ctl(f.get(), SPEEX_ECHO_SET_BLOCKS, &v), 0);
  EXPECT_EQ(f->M, 42);
  EXPECT_EQ(log.Count("clamped to 42"), 1);
  const size_t n = 128 * 50;
  const std::vector<int16_t> far = NoiseFrames(n, 9, 3000.0);
  const std::vector<int16_t> near = NoiseFrames(n, 10, 1000.0);
  RunFilter(f.get(), near, far, n);  // runs clean under the address sanitizer
  v = 10;
  EXPECT_EQ(speex_echo_ctl(f.get(), SPEEX_ECHO_SET_BLOCKS, &v), 0);
  EXPECT_EQ(f->M, 10);
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &v);
  EXPECT_EQ(v, 1280);
  RunFilter(f.get(), near, far, n);
  v = 0;
  speex_echo_ctl(f.get(), SPEEX_ECHO_SET_BLOCKS, &v);
  EXPECT_EQ(f->M, 1);
}

// The sizes reach different paths: 8 and 16 fall back to the plain spectral loops, while 32, 64
// and 256 mix vector groups with a scalar rest. prop_step has no such fallback, so 16 already uses
// its vector loop.
TEST(MdfTest, KernelFormsAgreeOnRandomSpectra) {
  if (!mdf_sse2_built()) GTEST_SKIP() << "no SSE2 forms in this build";
  const MdfKernels& plain = kMdfKernelsPlain;
  const MdfKernels& sse2 = mdf_kernels_sse2();
  // The tolerance is relative to the second argument, the plain result, but never tighter than
  // 1e-4, since sums taken in another order differ in their last bits.
  auto close = [](float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(b)); };
  for (int N : {8, 16, 32, 64, 256}) {
    const int M = 5;
    const auto X = apm_test::RandomFloats(static_cast<size_t>(N) * M, 11 + N, 100.0f);
    const auto W = apm_test::RandomFloats(static_cast<size_t>(N) * M, 12 + N, 1.0f);
    const auto Y = apm_test::RandomFloats(static_cast<size_t>(N), 13 + N, 50.0f);
    const auto p1 = apm_test::RandomFloats(static_cast<size_t>(N / 2 + 1), 14 + N, 1.0f);
    std::vector<float> a(N), b(N);
    plain.spectral_mul_accum(X.data(), W.data(), a.data(), N, M);
    sse2.spectral_mul_accum(X.data(), W.data(), b.data(), N, M);
    for (int i = 0; i < N; ++i) EXPECT_TRUE(close(b[i], a[i])) << "slot 1 N " << N << " i " << i;
    plain.weighted_conj_mul(p1.data(), 0.3f, X.data(), Y.data(), a.data(), N);
    sse2.weighted_conj_mul(p1.data(), 0.3f, X.data(), Y.data(), b.data(), N);
    for (int i = 0; i < N; ++i) EXPECT_TRUE(close(b[i], a[i])) << "slot 3 N " << N << " i " << i;
    std::vector<float> pa(M), pb(M);
    EXPECT_EQ(plain.prop_step(W.data(), N, M, 1, M, pa.data()),
              sse2.prop_step(W.data(), N, M, 1, M, pb.data()));
    for (int i = 0; i < M; ++i) EXPECT_TRUE(close(pb[i], pa[i])) << "slot 2 N " << N;
  }
}

// The default scene, or a skip when the speech fixture is missing.
const apm_test::EchoScene* Scene() {
  // An empty far end becomes null, which the signal tests turn into a failure through ASSERT_NE.
  const apm_test::EchoScene& s = apm_test::DefaultEchoScene();
  return s.far.empty() ? nullptr : &s;
}

TEST(MdfSignalTest, CancelsTheEchoScene) {
  const apm_test::EchoScene* scene = Scene();
  ASSERT_NE(scene, nullptr);
  Filter f = MakeFilter();
  const std::vector<int16_t> out = RunFilter(f.get(), scene->near, scene->far, scene->near.size());
  // The filter is still converging during seconds 5-10: its normalised
  // step stays below 0.3 and is spread over 42 blocks, of which the echo
  // path fills 24. From 10 s on it holds more than 20 dB.
  const double early = apm_test::MeasureErle(*scene, out, 5.0, 10.0);
  const double erle = apm_test::MeasureErle(*scene, out, 10.0, 15.0);
  std::printf("filter alone: ERLE %.1f dB over seconds 5-10, %.1f dB over 10-15\n", early, erle);
  EXPECT_GE(early, 16.5);
  EXPECT_GE(erle, 20.0);
  EXPECT_EQ(f->adapted, 1);

  // The learned response starts at the 40 ms delay.
  int32_t size = 0;
  speex_echo_ctl(f.get(), SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &size);
  std::vector<int32_t> response(static_cast<size_t>(size));
  ASSERT_EQ(speex_echo_ctl(f.get(), SPEEX_ECHO_GET_IMPULSE_RESPONSE, response.data()), 0);
  double before = 0.0;
  double body = 0.0;
  size_t peak = 0;
  for (size_t i = 0; i < response.size(); ++i) {
    // Held as double because squaring a large int32 value could overflow.
    const double v = response[i];
    // At 16 kHz the 40 ms delay is sample 640. Energy up to 631 counts as before the echo, and the
    // 8 samples in between belong to neither sum, so slight smearing at the onset is not
    // penalised. The body ends at 3040, which falls in the 24th block of 128.
    if (i < 632) before += v * v;
    if (i >= 640 && i < 3040) body += v * v;
    if (std::abs(response[i]) > std::abs(response[peak])) peak = i;
  }
  // Adding 1 to both sums avoids dividing by zero or taking the logarithm of zero. -15 dB allows
  // the early part about 3 % of the body's energy.
  EXPECT_LE(10.0 * std::log10((before + 1.0) / (body + 1.0)), -15.0);
  EXPECT_GE(peak, 640u);
  // The peak may lie at most 400 samples, or 25 ms, after the delay.
  EXPECT_LT(peak, 1040u);
}

TEST(MdfSignalTest, KernelTablesGiveTheSameOutput) {
  const apm_test::EchoScene* scene = Scene();
  ASSERT_NE(scene, nullptr);
  if (!mdf_sse2_built()) GTEST_SKIP() << "no SSE2 forms in this build";
  const size_t n = 10 * 16000;
  // A frame of 128 gives 42 blocks and a frame of 8 gives 1024 / 8 = 128. The small frame has a
  // window of 16, where the SSE2 spectral forms defer to the plain ones and only the step
  // computation differs.
  for (int fs : {128, 8}) {
    std::vector<int16_t> outs[2];
    for (int which : {0, 1}) {
      // Declared inside the loop, and before the filter, so the chosen table stays in force for
      // the whole run and is put back before the next pass.
      KernelChoice choice(which);
      ASSERT_TRUE(choice.ok);
      Filter f = MakeFilter(fs, fs == 128 ? 5376 : 1024);
      outs[which] = RunFilter(f.get(), scene->near, scene->far, n);
    }
    size_t close = 0;
    for (size_t i = 0; i < n; ++i) close += std::abs(outs[0][i] - outs[1][i]) <= 1 ? 1 : 0;
    // Rounding differences feed back through the adaptation, so exact equality is not expected: up
    // to 160 of the 160000 samples may differ by more than 1.
    EXPECT_GE(static_cast<double>(close) / n, 0.999) << "frame " << fs;
    const double e0 = apm_test::MeasureErle(*scene, outs[0], 5.0, 10.0);
    const double e1 = apm_test::MeasureErle(*scene, outs[1], 5.0, 10.0);
    std::printf("frame %d: ERLE plain %.2f dB, SSE2 %.2f dB\n", fs, e0, e1);
    EXPECT_NEAR(e0, e1, 0.1) << "frame " << fs;
  }
}

}  // namespace
