// Echo canceller: the adaptive echo filter with its post-filter and residual
// analysis per 128-sample frame, the core per 10 ms frame, and every block
// kernel, each with the plain and the SSE2 table (argument 0 plain, 1 SSE2).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "apm/aec/aec_core.h"
#include "apm/aec/aec_core_internal.h"
#include "apm/aec/aec_core_kernels.h"
#include "apm/aec/mdf.h"
#include "apm/aec/mdf_internal.h"
#include "apm/aec/mdf_kernels.h"
#include "apm/aec/post_filter.h"
#include "apm/dsp/apm_log.h"

namespace {

// Drops the library's log lines so that printing does not disturb the timings.
void Quiet(const char*, int) {}

// Far end and its echo (a short decaying response 40 ms late) plus faint
// noise, 16 kHz, `n` samples.
struct Signals {
  std::vector<int16_t> far;
  std::vector<int16_t> near;
};

// The fixed seed makes the same signals on every run, so both kernel tables are timed on equal
// input.
Signals MakeSignals(size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  Signals s;
  s.far.resize(n);
  s.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    s.far[i] = static_cast<int16_t>(3000.0f * g(rng) * (0.6f + 0.4f * std::sin(i * 0.001f)));
  }
  std::vector<float> h(400);
  // The response fades by a factor of e every 80 samples, 5 ms at 16 kHz, and is cut off at 400
  // samples, 25 ms.
  for (size_t k = 0; k < h.size(); ++k) h[k] = 0.3f * g(rng) * std::exp(-static_cast<float>(k) / 80.0f);
  for (size_t i = 0; i < n; ++i) {
    float acc = 3.0f * g(rng);
    // The 640-sample offset is the 40 ms delay. The bound on k keeps the far index from going
    // below zero near the start.
    for (size_t k = 0; k < h.size() && k + 640 <= i; ++k) acc += h[k] * s.far[i - 640 - k];
    // Clamped first, because converting an out-of-range float to int16_t is undefined.
    s.near[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, acc)));
  }
  return s;
}

// Built once, on first use, and shared: the convolution costs up to 400 steps for each of 64000
// samples and stays outside the timed loops.
const Signals& TestSignals() {
  static const Signals s = MakeSignals(16000 * 4);
  return s;
}

// Forces the same choice on both modules, since the core can run the adaptive echo filter inside
// it. On false the run is already marked as skipped, and the caller must return before its loop.
bool SelectTables(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (!mdf_select_kernels_for_test(which) || !aec_core_select_kernels_for_test(which)) {
    state.SkipWithError("table not built");
    return false;
  }
  return true;
}

// The forced choice outlives a benchmark function, so each run that made one ends by calling this.
void RestoreTables() {
  mdf_select_kernels_for_test(-1);
  aec_core_select_kernels_for_test(-1);
}

// speex_echo_process + speex_preprocess_process (residual mode 5, with the
// residual analysis), one 128-sample frame, M 42.
void BM_EchoFilterAndPostFilter(benchmark::State& state) {
  apm_set_log_callback(Quiet);
  if (!SelectTables(state)) return;
  const Signals& s = TestSignals();
  // The tail of 5376 samples is 42 blocks of 128, the M named above.
  SpeexEchoFilter* mdf = speex_echo_create(128, 5376, 1, 1);
  SpeexPostFilter* post = speex_preprocess_create(128, 16000);
  // The post-filter is handed the echo filter's state, which is why it is destroyed first below.
  speex_preprocess_ctl(post, SPEEX_PREPROCESS_SET_ECHO_STATE, mdf);
  int32_t mode = 5;
  speex_preprocess_ctl(post, SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &mode);
  speex_echo_ctl(mdf, SPEEX_ECHO_SET_NLP_MODE, &mode);
  int16_t out[128];
  size_t at = 0;
  for (auto _ : state) {
    int32_t index = 0;
    speex_echo_process(mdf, s.near.data() + at, s.far.data() + at, out, &index);
    speex_preprocess_process(post, out);
    benchmark::DoNotOptimize(out);
    at += 128;
    // Starts over when no full frame is left. The 64000 samples hold exactly 500 frames, so the
    // whole signal is used.
    if (at + 128 > s.near.size()) at = 0;
  }
  speex_preprocess_destroy(post);
  speex_echo_destroy(mdf);
  RestoreTables();
}
BENCHMARK(BM_EchoFilterAndPostFilter)->Arg(0)->Arg(1);

// AecCore_ProcessFrames, one 10 ms frame at 16 kHz; argument 1 is the
// linear stage (1 the adaptive echo filter, 0 the core's own filter).
void BM_AecCoreFrame(benchmark::State& state) {
  apm_set_log_callback(Quiet);
  if (!SelectTables(state)) return;
  const Signals& s = TestSignals();
  AecCore* core = AecCore_Create();
  AecCore_Init(core, 16000);
  AecCore_EnableSpeex(core, static_cast<int>(state.range(1)));
  AecCore_EnableExtendedFilter(core, 1);
  std::vector<float> near(160), out(160), far(128);
  // The core takes one pointer per band; at 16 kHz a single band is passed.
  const float* np[1] = {near.data()};
  float* op[1] = {out.data()};
  size_t at = 0;
  size_t far_at = 0;
  for (auto _ : state) {
    // Far-end audio comes in blocks of 128 but is consumed in frames of 160, so it is topped up
    // until it covers the frame. Four frames take 2, 1, 1 and 1 blocks: 640 samples either way.
    while (far_at < at + 160) {
      for (size_t i = 0; i < 128; ++i) far[i] = s.far[(far_at + i) % s.far.size()];
      AecCore_BufferFarendBlock(core, far.data());
      // Each block buffered adds its 128 samples to the delay the core is told about.
      AecCore_SetSystemDelay(core, AecCore_SystemDelay(core) + 128);
      far_at += 128;
    }
    for (size_t i = 0; i < 160; ++i) near[i] = s.near[(at + i) % s.near.size()];
    AecCore_ProcessFrames(core, np, 1, 160, 0, op);
    benchmark::DoNotOptimize(out.data());
    at += 160;
  }
  AecCore_Free(core);
  RestoreTables();
}
// The first number picks the kernel table and the second the linear stage, giving all four
// combinations.
BENCHMARK(BM_AecCoreFrame)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0});

// Uniform values from a fixed seed, so a kernel sees the same starting data under either table.
std::vector<float> Random(size_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Hands the table straight to the benchmark, so the kernel runs below change no selection and have
// none to restore.
const MdfKernels& MdfTable(benchmark::State& state) {
  return state.range(0) == 1 ? mdf_kernels_sse2() : kMdfKernelsPlain;
}

void BM_MdfSpectralMulAccum(benchmark::State& state) {
  const auto X = Random(256 * 43, 1, 100.0f);
  const auto W = Random(256 * 42, 2, 1.0f);
  std::vector<float> acc(256);
  const MdfKernels& k = MdfTable(state);
  for (auto _ : state) {
    k.spectral_mul_accum(X.data(), W.data(), acc.data(), 256, 42);
    benchmark::DoNotOptimize(acc.data());
  }
}
BENCHMARK(BM_MdfSpectralMulAccum)->Arg(0)->Arg(1);

void BM_MdfPropStep(benchmark::State& state) {
  const auto W = Random(256 * 42, 3, 1.0f);
  std::vector<float> prop(42);
  const MdfKernels& k = MdfTable(state);
  for (auto _ : state) {
    // The result goes to DoNotOptimize so that the call cannot be dropped as unused.
    benchmark::DoNotOptimize(k.prop_step(W.data(), 256, 42, 1, 42, prop.data()));
  }
}
BENCHMARK(BM_MdfPropStep)->Arg(0)->Arg(1);

void BM_MdfWeightedConjMul(benchmark::State& state) {
  const auto X = Random(256, 4, 100.0f);
  const auto Y = Random(256, 5, 100.0f);
  // A 256-point real transform has 129 distinct bins, 0 to 128, hence one weight for each.
  const auto p1 = Random(129, 6, 1.0f);
  std::vector<float> out(256);
  const MdfKernels& k = MdfTable(state);
  for (auto _ : state) {
    k.weighted_conj_mul(p1.data(), 0.3f, X.data(), Y.data(), out.data(), 256);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MdfWeightedConjMul)->Arg(0)->Arg(1);

// Inputs for the core kernels: 42 partitions of 129 bins, with error spectra, gains and coherence
// state.
struct CoreKernelData {
  AecPlane x_re[42], x_im[42], h_re[42], h_im[42];
  float e_re[129], e_im[129], y_re[129], y_im[129], x_pow[129], gain[129];
  AecCoherence coh;
  RealFft fft;
  CoreKernelData() {
    auto fill = [](float* p, size_t n, uint32_t seed, float scale) {
      const auto v = Random(n, seed, scale);
      std::memcpy(p, v.data(), n * sizeof(float));
    };
    // Fills all 42 partitions in one run, which relies on AecPlane being exactly 129 floats with
    // no padding.
    fill(&x_re[0][0], 42 * 129, 7, 1000.0f);
    fill(&x_im[0][0], 42 * 129, 8, 1000.0f);
    fill(&h_re[0][0], 42 * 129, 9, 0.1f);
    fill(&h_im[0][0], 42 * 129, 10, 0.1f);
    fill(e_re, 129, 11, 1000.0f);
    fill(e_im, 129, 12, 1000.0f);
    fill(gain, 129, 13, 1.0f);
    for (float& p : x_pow) p = 1e9f;
    std::memset(&coh, 0, sizeof(coh));
    // Nonzero powers, so the coherence kernels do not start from all-zero spectra.
    for (int i = 0; i < 129; ++i) coh.sd[i] = coh.sx[i] = 1.0f;
    real_fft_init(&fft, 256);
  }
};

const AecCoreKernels& CoreTable(benchmark::State& state) {
  return state.range(0) == 1 ? aec_core_kernels_sse2() : kAecCoreKernelsPlain;
}

void BM_CoreFilterFar(benchmark::State& state) {
  // Static because the planes alone take about 87 kB, too much to put on the stack lightly. It is
  // built once per benchmark function, so the SSE2 run reuses the object the plain run worked on.
  static CoreKernelData d;
  const AecCoreKernels& k = CoreTable(state);
  for (auto _ : state) {
    k.filter_far(42, 5, d.x_re, d.x_im, d.h_re, d.h_im, d.y_re, d.y_im);
    benchmark::DoNotOptimize(d.y_re);
  }
}
BENCHMARK(BM_CoreFilterFar)->Arg(0)->Arg(1);

void BM_CoreScaleErrorSignal(benchmark::State& state) {
  static CoreKernelData d;
  const AecCoreKernels& k = CoreTable(state);
  // Unit power and step: the error settles at the threshold, no denormals.
  for (float& p : d.x_pow) p = 1.0f;
  for (auto _ : state) {
    k.scale_error(1.0f, 1.5e-6f, d.x_pow, d.e_re, d.e_im);
    benchmark::DoNotOptimize(d.e_re);
  }
}
BENCHMARK(BM_CoreScaleErrorSignal)->Arg(0)->Arg(1);

void BM_CoreFilterAdaptation(benchmark::State& state) {
  static CoreKernelData d;
  const AecCoreKernels& k = CoreTable(state);
  for (auto _ : state) {
    // The inputs stay fixed while the weights in h_re and h_im are updated in place and carry over
    // between iterations.
    k.filter_adaptation(&d.fft, 42, 5, d.x_re, d.x_im, d.e_re, d.e_im, d.h_re, d.h_im);
    benchmark::DoNotOptimize(d.h_re);
  }
}
BENCHMARK(BM_CoreFilterAdaptation)->Arg(0)->Arg(1);

void BM_CoreSuppress(benchmark::State& state) {
  static CoreKernelData d;
  const AecCoreKernels& k = CoreTable(state);
  for (auto _ : state) {
    // Works in place: each iteration applies the gains to what the one before left in e_re and
    // e_im.
    k.suppress(d.gain, d.e_re, d.e_im);
    benchmark::DoNotOptimize(d.e_re);
  }
}
BENCHMARK(BM_CoreSuppress)->Arg(0)->Arg(1);

void BM_CoreComputeCoherence(benchmark::State& state) {
  static CoreKernelData d;
  float a[129], b[129];
  const AecCoreKernels& k = CoreTable(state);
  for (auto _ : state) {
    k.compute_coherence(&d.coh, a, b);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_CoreComputeCoherence)->Arg(0)->Arg(1);

void BM_CoreUpdateCoherenceSpectra(benchmark::State& state) {
  static CoreKernelData d;
  int16_t div = 0;
  int32_t extreme = 0;
  const AecCoreKernels& k = CoreTable(state);
  for (auto _ : state) {
    // Partitions 0 and 1 of the random planes serve as two unrelated spectra beside the error. The
    // coherence state and both counters carry over between iterations.
    k.update_coherence(2, 1, d.x_re[0], d.x_im[0], d.e_re, d.e_im, d.x_re[1], d.x_im[1], &d.coh,
                       &div, &extreme);
    benchmark::DoNotOptimize(d.coh.sd);
  }
}
BENCHMARK(BM_CoreUpdateCoherenceSpectra)->Arg(0)->Arg(1);

void BM_CorePartitionDelay(benchmark::State& state) {
  static CoreKernelData d;
  const AecCoreKernels& k = CoreTable(state);
  // Only the returned value comes out of this kernel, so that is what must be kept alive.
  for (auto _ : state) benchmark::DoNotOptimize(k.partition_delay(42, d.h_re, d.h_im));
}
BENCHMARK(BM_CorePartitionDelay)->Arg(0)->Arg(1);

}  // namespace
