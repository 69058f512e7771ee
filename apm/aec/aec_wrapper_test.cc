// Echo canceller wrapper: hardware bypass and the echo-leak switch, the
// NLP-mode marker, re-initialisation, configuration, frame-length errors,
// the metrics record, outer dumps, allocation and the signal figures on the
// echo scene.
#include "apm/aec/aec_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "apm/aec/aec_core_internal.h"
#include "apm/aec/aec_wrapper_internal.h"
#include "apm/aec/echo_canceller_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/echo_scene.h"
#include "apm/testing/malloc_counter_for_test.h"
#include "apm/testing/temp_home_for_test.h"
#include "audio/common/ring_buffer.h"

namespace {

// Releases a wrapper through Aec_Destory, also when a failed ASSERT leaves the test early.
struct WrapperDeleter {
  void operator()(AecWrapper* a) const { Aec_Destory(a); }
};
using Wrapper = std::unique_ptr<AecWrapper, WrapperDeleter>;

// Aec_Init has to come before Aec_set_config, which answers 12002 on a fresh wrapper. Metrics stay
// off here; a test that reads ERL or ERLE turns them on with a second Aec_set_config.
Wrapper MakeWrapper(int rate, int nlp_mode, int delay_agnostic = 0) {
  Wrapper aec(Aec_Create());
  EXPECT_NE(aec, nullptr);
  EXPECT_EQ(Aec_Init(aec.get(), rate, nlp_mode, 1), 0);
  EXPECT_EQ(Aec_set_config(aec.get(), nlp_mode, 0, 0, 1), 0);
  Aec_SetEnableSpeex(aec.get(), 1);
  Aec_SetExtendedFilter(aec.get(), 1);
  Aec_SetDelayAgnostic(aec.get(), delay_agnostic);
  return aec;
}

// Values are rounded and clamped to the 16-bit range, so a trip through int16_t and back would
// lose nothing and outputs can be compared exactly. Different seeds give unrelated signals, which
// matters where no echo may be found.
std::vector<float> NoiseF(size_t n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> v(n);
  for (float& x : v) x = std::clamp(std::round(g(rng)), -32768.0f, 32767.0f);
  return v;
}

// One 16 kHz frame: far end buffered, then the near end processed.
int Frame(AecWrapper* aec, const float* far, const float* near, float* out) {
  // A null far end skips the buffering, so whatever far frame the canceller then sees must come
  // from the wrapper itself. The re-initialisation tests depend on this.
  if (far != nullptr) Aec_BufferFarend(aec, far, 160);
  const float* np[1] = {near};
  float* op[1] = {out};
  return Aec_ProcessNearend(aec, np, 1, op, 160, 0, 0);
}

// Far and near end come from different seeds, so the leak detector has no echo to find and the
// bypass must hold for all 200 frames, with output equal to input sample by sample.
TEST(AecWrapperTest, HardwareBypassWithoutEchoLeavesTheInput) {
  Wrapper aec = MakeWrapper(16000, 2);
  IsHardAecUsed(aec.get(), 1);
  const std::vector<float> far = NoiseF(160 * 200, 1, 3000.0f);
  const std::vector<float> near = NoiseF(160 * 200, 2, 3000.0f);
  std::vector<float> out(160);
  for (int k = 0; k < 200; ++k) {
    Frame(aec.get(), far.data() + 160 * k, near.data() + 160 * k, out.data());
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], near[160 * k + i]) << k << " " << i;
  }
  EXPECT_EQ(aec->echo_leak, 0);
  // An untouched output alone could also come from a late overwrite. The zero frame count and the
  // empty ring buffer show that the far end did not reach the canceller at all.
  EXPECT_EQ(aec->instance->far_frames, 0);
  EXPECT_EQ(ringbuf_available_read(EchoCanceller_Core(aec->instance)->far_buf), 0u);
}

// The far end is also used as the near end, so the bypassed output is a perfect echo and leak time
// builds up until the wrapper gives up on the hardware canceller.
TEST(AecWrapperTest, EchoLeakSwitchesToTheSoftwareCancellerForGood) {
  apm_test::ApmLogCapture log;
  Wrapper aec = MakeWrapper(16000, 2);
  IsHardAecUsed(aec.get(), 1);
  const std::vector<float> far = NoiseF(160 * 300, 3, 5000.0f);
  std::vector<float> out(160);
  int k = 0;
  // Leak time grows by 10 ms a frame, 160 samples at 16 kHz. At 200 the condition still holds, so
  // the loop ends at the next step, 210.
  for (; k < 300 && aec->leak_ms < 201; ++k) {
    Frame(aec.get(), far.data() + 160 * k, far.data() + 160 * k, out.data());
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], far[160 * k + i]);
  }
  ASSERT_EQ(aec->leak_ms, 210);
  EXPECT_EQ(log.Count("hard aec have echo leak"), 0);
  // The next frame logs the switch; it is still bypassed.
  Frame(aec.get(), far.data() + 160 * k, far.data() + 160 * k, out.data());
  EXPECT_EQ(log.Count("[AEC] hard aec have echo leak 210\n"), 1);
  EXPECT_EQ(aec->echo_leak, 1);
  EXPECT_EQ(aec->instance->far_frames, 0);
  ++k;
  // From the frame after it the canceller runs, for good.
  IsHardAecUsed(aec.get(), 1);
  // The hardware flag was set again just above, yet both frame counters move to 1: the leak
  // decision outlasts the flag, and this is the first frame the instance gets.
  Frame(aec.get(), far.data() + 160 * k, far.data() + 160 * k, out.data());
  EXPECT_EQ(aec->instance->far_frames, 1);
  EXPECT_EQ(aec->instance->near_frames, 1);
}

// The echo scene with its echo left out of the microphone before frame
// `echo_from`: the far end talks for a while before any delay can be found.
void RunMarkerScene(AecWrapper* aec, int delay_ms, int echo_from) {
  apm_test::EchoSceneParams params;
  params.delay_ms = delay_ms;
  params.response_ms = 40;
  params.seconds = 14.0;
  const apm_test::EchoScene scene = apm_test::MakeEchoScene(params);
  // A failed ASSERT returns from this helper alone; the calling test goes on to its own checks.
  ASSERT_FALSE(scene.far.empty());
  std::vector<float> far(160), near(160), out(160);
  for (size_t k = 0; (k + 1) * 160 <= scene.near.size(); ++k) {
    for (size_t i = 0; i < 160; ++i) {
      const size_t at = 160 * k + i;
      far[i] = scene.far[at];
      // Taking the echo out of the microphone leaves the rest of the near-end signal in place, so
      // before echo_from there is sound but nothing to match against the far end.
      near[i] = static_cast<int>(k) < echo_from ? scene.near[at] - scene.echo[at] : scene.near[at];
    }
    Frame(aec, far.data(), near.data(), out.data());
  }
}

// Covers a first delay below 100 ms: the mode changes back once and nothing is re-initialised.
// FirstDelayOfAHundredMillisecondsReinitialises covers the other side of that limit.
TEST(AecWrapperTest, NlpModeMarkerChangesBackOnceAfterTheFirstDelay) {
  apm_test::ApmLogCapture log;
  Wrapper aec = MakeWrapper(16000, 2, 3);
  // At 10 ms a frame, frame 900 is 9 s into the 14 s scene, which leaves 5 s of echo for the delay
  // search.
  RunMarkerScene(aec.get(), 40, 900);
  EXPECT_EQ(aec->far_active, 1);
  ASSERT_EQ(aec->delay_found, 1);
  EXPECT_GE(aec->delay_estimate, 0.0f);
  EXPECT_LT(aec->delay_estimate, 100.0f);
  EXPECT_EQ(log.Count("[AEC] Corvan_Aec_Process:changeback to nlpmode 2 \n"), 1);
  EXPECT_EQ(log.Count("[AEC] Aec_ReInit:"), 0);
  EXPECT_EQ(aec->config.nlp_mode, 2);
}

TEST(AecWrapperTest, FirstDelayOfAHundredMillisecondsReinitialises) {
  apm_test::ApmLogCapture log;
  Wrapper aec = MakeWrapper(16000, 2, 3);
  // The echo is present from frame 0, and its 150 ms delay puts the first estimate over the limit,
  // so the re-initialisation is taken instead of the change back.
  RunMarkerScene(aec.get(), 150, 0);
  ASSERT_EQ(aec->delay_found, 1);
  EXPECT_GE(aec->delay_estimate, 100.0f);
  EXPECT_EQ(log.Count("[AEC] Aec_ReInit:"), 1);
  EXPECT_EQ(log.Count("changeback"), 0);
}

TEST(AecWrapperTest, ReinitRequestReplaysTheSavedFarFrame) {
  apm_test::ApmLogCapture log;
  Wrapper aec = MakeWrapper(16000, 2);
  const std::vector<float> far = NoiseF(160 * 10, 7, 3000.0f);
  std::vector<float> out(160);
  for (int k = 0; k < 5; ++k) Frame(aec.get(), far.data() + 160 * k, far.data() + 160 * k, out.data());
  ASSERT_EQ(Aec_SetReinit(aec.get(), 1), 0);
  // No far end is passed, so the single far frame counted below can come only from the saved copy.
  // The request is carried out within this call and then cleared.
  Frame(aec.get(), nullptr, far.data(), out.data());
  EXPECT_EQ(log.Count("[AEC] Aec_ReInit: enable_reinit = 1"), 1);
  EXPECT_EQ(log.Count("[AEC] Corvan_Aec_ReInit.\n"), 1);
  EXPECT_EQ(aec->reinit_request, 0);
  // Init emptied the instance; the saved frame was fed again.
  EXPECT_EQ(aec->instance->far_frames, 1);
  // The last frame buffered in the loop was k = 4, samples 640 to 799 of the noise.
  EXPECT_EQ(std::vector<float>(aec->saved_far, aec->saved_far + 160),
            std::vector<float>(far.begin() + 160 * 4, far.begin() + 160 * 5));
}

TEST(AecWrapperTest, ConfigurationAndFrameLengthErrors) {
  Wrapper aec = MakeWrapper(16000, 2);
  // The refused mode 7 stays in the wrapper's own nlp_mode while the core keeps 2, so the
  // requested mode and the one in force can differ after an error.
  EXPECT_EQ(Aec_set_config(aec.get(), 7, 0, 0, 1), 12004);
  EXPECT_EQ(aec->nlp_mode, 7);
  EXPECT_EQ(EchoCanceller_Core(aec->instance)->nlp_mode, 2);
  std::vector<float> near(170, 0.0f), out(170);
  const float* np[1] = {near.data()};
  float* op[1] = {out.data()};
  // 170 samples is not a frame at 16 kHz. Both the inner and the outer entry point must answer -2,
  // while a null wrapper gives -1.
  EXPECT_EQ(Corvan_Aec_Process(aec.get(), np, 1, op, 170, 0, 0), -2);
  EXPECT_EQ(Aec_ProcessNearend(aec.get(), np, 1, op, 170, 0, 0), -2);
  EXPECT_EQ(Aec_ProcessNearend(nullptr, np, 1, op, 160, 0, 0), -1);
  Wrapper fresh(Aec_Create());
  EXPECT_EQ(Aec_set_config(fresh.get(), 2, 0, 0, 1), 12002);
  EXPECT_EQ(Aec_Init(fresh.get(), 44100, 2, 1), 12004);
}

TEST(AecWrapperTest, InstanceErrorsReachTheCaller) {
  Wrapper aec = MakeWrapper(16000, 2);
  std::vector<float> near(160, 0.0f), out(160);
  const float* np[1] = {near.data()};
  float* op[1] = {out.data()};
  // A delay warning comes with a processed frame.
  EXPECT_EQ(Aec_ProcessNearend(aec.get(), np, 1, op, 160, 600, 0), 0);
  // The inner call hands out the warning 12050 that the outer call above turned into 0.
  EXPECT_EQ(Corvan_Aec_Process(aec.get(), np, 1, op, 160, 600, 0), 12050);
  // Clearing the flag by hand makes the instance fail for real. That error must pass through the
  // outer call, unlike the warning.
  aec->instance->init_flag = 0;
  EXPECT_EQ(Aec_ProcessNearend(aec.get(), np, 1, op, 160, 0, 0), 12002);
}

TEST(AecWrapperTest, MetricsRecordOrder) {
  // 27 words of four bytes leave no room for padding, so the record can be copied into an int32_t
  // array below and checked by position. Moving a member breaks these assertions first.
  static_assert(sizeof(AecMetrics) == 27 * 4);
  static_assert(offsetof(AecMetrics, nlp_gain) == 4 * 4);
  static_assert(offsetof(AecMetrics, erl) == 7 * 4);
  static_assert(offsetof(AecMetrics, hardware_aec) == 11 * 4);
  static_assert(offsetof(AecMetrics, divergence) == 16 * 4);
  static_assert(offsetof(AecMetrics, level) == 18 * 4);
  static_assert(offsetof(AecMetrics, delay) == 22 * 4);
  static_assert(offsetof(AecMetrics, residual_gain) == 25 * 4);
  Wrapper aec = MakeWrapper(16000, 2);
  IsHardAecUsed(aec.get(), 1);
  AecMetrics m;
  ASSERT_EQ(Aec_GetMetrics(aec.get(), &m), 0);
  int32_t words[27];
  std::memcpy(words, &m, sizeof(words));
  EXPECT_EQ(words[0], -1);   // no partition delay yet
  EXPECT_EQ(words[1], -1);
  EXPECT_EQ(words[10], 1);   // delay logging
  EXPECT_EQ(words[11], 1);   // hardware flag
  EXPECT_EQ(words[12], 0);   // delay agnostic
  EXPECT_EQ(words[13], 1);   // extended filter
  EXPECT_EQ(words[15], 42);  // partitions
  EXPECT_EQ(words[17], 1);   // speex
  EXPECT_EQ(words[22], -1);  // delay, agnostic off
  // Metrics are off and no frame has been processed, so these are the starting values.
  EXPECT_EQ(m.erl, -100.0f);
  EXPECT_EQ(m.residual_gain, 1.0f);
  EXPECT_EQ(Aec_GetMetrics(aec.get(), nullptr), -1);
}

TEST(AecWrapperTest, OuterDumpsAndTheirIndex) {
  apm_test::TempHome home;
  apm_test::ApmLogCapture log;
  {
    // The inner block destroys the wrapper before the files are read, which closes the dumps and
    // gives their index back.
    Wrapper aec = MakeWrapper(16000, 2);
    ASSERT_EQ(Aec_EnableAudioDump(aec.get(), 1), 0);
    EXPECT_EQ(aec_wrapper_dump_index(), 1);
    const std::vector<float> far = NoiseF(160 * 3, 9, 3000.0f);
    std::vector<float> out(160);
    Frame(aec.get(), far.data(), far.data(), out.data());
    Frame(aec.get(), far.data() + 160, far.data() + 160, out.data());
    Aec_SetReinit(aec.get(), 1);
    Frame(aec.get(), nullptr, far.data() + 320, out.data());
  }
  EXPECT_EQ(aec_wrapper_dump_index(), 0);
  EXPECT_EQ(log.Count("[AEC] dump files are created, outer, 0, "), 1);
  EXPECT_EQ(log.Count("[AEC] dump files are closed, outer, "), 1);
  // far, near, far, near, re-init, replayed far, near.
  EXPECT_EQ(home.Words("aec_info_0.log"), (std::vector<int16_t>{1, 2, 1, 2, 3, 1, 2}));
  EXPECT_EQ(home.Words("near_outer_0.pcm").size(), 3u * 160u);
  EXPECT_EQ(home.Words("far_outer_0.pcm").size(), 3u * 160u);
  EXPECT_EQ(home.Words("out_outer_0.pcm").size(), 3u * 160u);
}

TEST(AecWrapperTest, TwoWrappersWithDumpsOnTwoThreadsTakeTheirOwnIndex) {
  apm_test::TempHome home;
  AecWrapper* made[2] = {nullptr, nullptr};
  auto run = [&](int which) {
    AecWrapper* aec = Aec_Create();
    Aec_Init(aec, 16000, 2, 1);
    Aec_EnableAudioDump(aec, 1);
    const std::vector<float> x = NoiseF(160 * 20, 30 + which, 2000.0f);
    std::vector<float> out(160);
    for (int k = 0; k < 20; ++k) Frame(aec, x.data() + 160 * k, x.data() + 160 * k, out.data());
    // Each thread writes its own slot, and the slots are read after both joins, so no lock is
    // needed. The wrappers are kept until then because destroying one early could free its index
    // for the other, and both would use the same file names.
    made[which] = aec;
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_TRUE(home.Exists("near_outer_0.pcm"));
  EXPECT_TRUE(home.Exists("near_outer_1.pcm"));
  Aec_Destory(made[0]);
  Aec_Destory(made[1]);
}

// Runs modes 0 to 6 at one band (16 kHz) and three bands (48 kHz), with delay-agnostic mode on so
// that alignment is part of the measured path.
TEST(AecWrapperTest, ProcessedFramesAllocateNothing) {
  for (int rate : {16000, 48000}) {
    for (int mode = 0; mode <= 6; ++mode) {
      Wrapper aec = MakeWrapper(rate, mode, 3);
      const int bands = aec->bands;
      const std::vector<float> x = NoiseF(160 * 60, 11, 3000.0f);
      std::vector<float> out(160 * 3);
      const float* np[3] = {x.data(), x.data(), x.data()};
      float* op[3] = {out.data(), out.data() + 160, out.data() + 320};
      auto frame = [&](int k) {
        for (int b = 0; b < bands; ++b) np[b] = x.data() + 160 * k;
        Aec_BufferFarend(aec.get(), x.data() + 160 * k, 160);
        Aec_ProcessNearend(aec.get(), np, bands, op, 160 * bands, 0, 0);
        AecMetrics m;
        Aec_GetMetrics(aec.get(), &m);
      };
      // Ten frames run before counting starts, so anything set up on first use is left out of the
      // result.
      for (int k = 0; k < 10; ++k) frame(k);
      apm_test::HeapCallCounter heap;
      for (int k = 10; k < 60; ++k) frame(k);
      EXPECT_EQ(heap.allocations(), 0u) << rate << " mode " << mode;
    }
  }
}

}  // namespace

namespace {

// The echo scene through a wrapper at 16 kHz, the far end buffered every
// frame before the near end.
std::vector<int16_t> RunWrapperScene(AecWrapper* aec, const apm_test::EchoScene& scene,
                                     std::vector<int>* shift_frames = nullptr) {
  // Samples after the last whole frame are not processed and stay zero in the result, which keeps
  // the length of the scene.
  const size_t n = scene.near.size();
  std::vector<float> far(160), near(160), out(160);
  std::vector<int16_t> result(n, 0);
  for (size_t k = 0; (k + 1) * 160 <= n; ++k) {
    for (size_t i = 0; i < 160; ++i) {
      far[i] = scene.far[160 * k + i];
      near[i] = scene.near[160 * k + i];
    }
    Frame(aec, far.data(), near.data(), out.data());
    // ECAlign_pronear1 clears shift_state before it decides, so a non-zero value here belongs to
    // this frame and k is the frame at which the read position moved.
    if (shift_frames != nullptr && aec->align.shift_state != 0) {
      shift_frames->push_back(static_cast<int>(k));
    }
    for (size_t i = 0; i < 160; ++i) {
      // The clamp must come before the cast, since converting a float outside the int16_t range is
      // undefined.
      result[160 * k + i] = static_cast<int16_t>(std::clamp(out[i], -32768.0f, 32767.0f));
    }
  }
  return result;
}

TEST(AecWrapperSignalTest, EchoSceneErleDoubleTalkAndMetrics) {
  const apm_test::EchoScene& scene = apm_test::DefaultEchoScene();
  ASSERT_FALSE(scene.far.empty());
  apm_test::EchoSceneParams talk;
  talk.double_talk = true;
  const apm_test::EchoScene dt = apm_test::MakeEchoScene(talk);
  struct Case {
    int mode;
    double min_erle;
  };
  // Mode 4 has lower limits than modes 1 and 2 for both ERLE and double talk. Measuring from
  // second 10 leaves the canceller time to adapt.
  for (const Case& c : {Case{1, 25.0}, Case{2, 25.0}, Case{4, 20.0}}) {
    Wrapper aec = MakeWrapper(16000, c.mode);
    ASSERT_EQ(Aec_set_config(aec.get(), c.mode, 0, 1, 1), 0);
    const std::vector<int16_t> out = RunWrapperScene(aec.get(), scene);
    const double erle = apm_test::MeasureErle(scene, out, 10.0, 15.0);
    AecMetrics m;
    ASSERT_EQ(Aec_GetMetrics(aec.get(), &m), 0);
    // Double talk gets a fresh wrapper, so nothing learned in the echo-only run helps it.
    Wrapper aec_dt = MakeWrapper(16000, c.mode);
    const std::vector<int16_t> out_dt = RunWrapperScene(aec_dt.get(), dt);
    const double snr = apm_test::MeasureSegmentalSnr(dt, out_dt, 10.0, 15.0);
    std::printf("wrapper, mode %d: ERLE %.1f dB over seconds 10-15, double talk segmental SNR "
                "%.1f dB, reported ERL %.0f dB, ERLE %.0f dB\n",
                c.mode, erle, snr, static_cast<double>(m.erl), static_cast<double>(m.erle));
    EXPECT_GE(erle, c.min_erle) << c.mode;
    EXPECT_GE(snr, c.mode == 4 ? 9.0 : 10.0) << c.mode;
    if (c.mode == 2) {
      EXPECT_NEAR(m.erl, 10.0f, 3.0f);
      EXPECT_GT(m.erle, 15.0f);
    }
  }
}

TEST(AecWrapperSignalTest, DelayAgnosticTracksADelayJump) {
  apm_test::EchoSceneParams params;
  params.seconds = 25.0;
  params.delay_ms = 120;
  params.response_ms = 40;
  params.jump_ms = 12000;
  // The 130 ms step is well over the aligner's 12 ms threshold and below jump_ms (5000), so
  // ECDelay_delayms accepts it without waiting for repeated matches.
  params.jump_delay_ms = 250;
  const apm_test::EchoScene scene = apm_test::MakeEchoScene(params);
  ASSERT_FALSE(scene.far.empty());
  Wrapper aec = MakeWrapper(16000, 2, 3);
  std::vector<int> shifts;
  const std::vector<int16_t> out = RunWrapperScene(aec.get(), scene, &shifts);
  const double before = apm_test::MeasureErle(scene, out, 8.0, 12.0);
  int first_after = -1;
  for (int k : shifts) {
    // The jump at 12 s is frame 1200, so earlier shifts are the first alignment. A shift at frame
    // 1350 would give t = 13.5, that is 1.5 s after the jump.
    if (k >= 1200) {
      first_after = k;
      break;
    }
  }
  ASSERT_GE(first_after, 0) << "no re-alignment after the jump";
  const double t = first_after / 100.0;
  const double after = apm_test::MeasureErle(scene, out, t, t + 5.0);
  std::printf("delay tracking: ERLE %.1f dB over seconds 8-12; re-aligned %.2f s after the jump; "
              "ERLE %.1f dB over the 5 s after it; delay %.1f ms\n",
              before, t - 12.0, after, static_cast<double>(aec->delay_estimate));
  EXPECT_GE(before, 20.0);
  EXPECT_LE(t - 12.0, 5.0);
  EXPECT_GE(after, 15.0);
}

}  // namespace
