// Echo canceller wrapper per 10 ms frame (far end buffered, near end
// processed, delay agnostic on, NLP mode 2) at 16 and 48 kHz, and the
// fingerprint pair's search per call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "apm/aec/aec_wrapper.h"
#include "apm/aec/afp.h"
#include "apm/dsp/apm_log.h"

namespace {

// Swallows the log lines, so that writing them out does not become part of the timed work.
void Quiet(const char*, int) {}

// 16 kHz-band far end and its echo, 60 ms late, with faint noise.
struct Scene {
  std::vector<float> far;
  std::vector<float> near;
};

// Built on the first call and shared from then on. The fixed seed gives every run the same 128000
// samples, 8 s at 16 kHz.
const Scene& TestScene() {
  static const Scene s = [] {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const size_t n = 16000 * 8;
    Scene sc;
    sc.far.resize(n);
    sc.near.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // The sine envelope swings the level between 0.2 and 1.0 of 3000. Rounding leaves whole
      // numbers, so the fingerprint benchmark can convert them to int16_t without loss.
      sc.far[i] = std::round(3000.0f * g(rng) * (0.6f + 0.4f * std::sin(i * 0.0007f)));
    }
    for (size_t i = 0; i < n; ++i) {
      sc.near[i] = std::round((i >= 960 ? 0.3f * sc.far[i - 960] : 0.0f) + 3.0f * g(rng));
    }
    return sc;
  }();
  return s;
}

void BM_AecWrapperFrame(benchmark::State& state) {
  apm_set_log_callback(Quiet);
  const int rate = static_cast<int>(state.range(0));
  AecWrapper* aec = Aec_Create();
  Aec_Init(aec, rate, 2, 1);
  Aec_set_config(aec, 2, 0, 0, 1);
  Aec_SetEnableSpeex(aec, 1);
  Aec_SetExtendedFilter(aec, 1);
  Aec_SetDelayAgnostic(aec, 3);
  // 48000 gives 3 bands and 16000 gives 1; a rate below 16000 would divide to 0 and is raised to
  // 1.
  const int bands = rate / 16000 > 1 ? rate / 16000 : 1;
  const Scene& sc = TestScene();
  const size_t frames = sc.far.size() / 160;
  std::vector<float> out(160 * 3);
  float* op[3] = {out.data(), out.data() + 160, out.data() + 320};
  const float* np[3] = {};
  size_t k = 0;
  for (auto _ : state) {
    const float* far = sc.far.data() + 160 * k;
    // Each band in use points at the same near-end block, so the upper bands carry a copy of the
    // lowest one. Pointers of bands not in use stay null.
    for (int b = 0; b < bands; ++b) np[b] = sc.near.data() + 160 * k;
    // The far end goes in first, so that the reference of a frame is buffered before its near end
    // is processed.
    Aec_BufferFarend(aec, far, 160);
    Aec_ProcessNearend(aec, np, bands, op, 160 * bands, 0, 0);
    benchmark::DoNotOptimize(out.data());
    // The scene starts over after 128000 / 160 = 800 frames, while the canceller keeps its state
    // across the seam.
    k = (k + 1) % frames;
  }
  Aec_Destory(aec);
}
BENCHMARK(BM_AecWrapperFrame)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_FingerprintSearch(benchmark::State& state) {
  // Static, so the same object serves every time the library calls this function again to settle
  // the iteration count; the two init calls below therefore run on each entry.
  static FpCertify pair;
  pair.orisamplerate = pair.tbisamplerate = 16000;
  pair.de_mode = 0;
  ECDelay_cfg(&pair);
  fpcertify_init(&pair);
  const Scene& sc = TestScene();
  std::vector<int16_t> far(sc.far.begin(), sc.far.end());
  std::vector<int16_t> near(sc.near.begin(), sc.near.end());
  // Fill the reference history.
  size_t k = 0;
  for (; k < 300; ++k) {
    fpcertify_proc_ecdelay_far(&pair, far.data() + 160 * k, 160);
    fpcertify_proc_ecdelay_near(&pair, near.data() + 160 * k, 160, 0);
  }
  std::vector<int32_t> probe(pair.tbi_history.values, pair.tbi_history.values + pair.L);
  int sink = 0;
  for (auto _ : state) {
    // The search of one call: every offset of the history against the probe.
    int best = 1 << 30;
    // The last offset at which a full window of L values still fits, inclusive. With 300 values
    // and an L of 32 it would be 268, which makes 269 offsets, the count reported below.
    const int last = pair.ori_history.count - pair.L;
    for (int o = 0; o <= last; ++o) {
      const int d = fpcertify_distance(
          reinterpret_cast<const uint32_t*>(pair.ori_history.values + o),
          reinterpret_cast<const uint32_t*>(probe.data()), pair.L);
      best = d < best ? d : best;
    }
    sink += best;
    benchmark::DoNotOptimize(sink);
  }
  state.counters["offsets"] = pair.ori_history.count - pair.L + 1;
}
BENCHMARK(BM_FingerprintSearch)->Unit(benchmark::kNanosecond);

}  // namespace
