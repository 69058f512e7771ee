// Noise suppressor handle: set-up, policies and their log lines, block
// modes, band checks and the switch to music mode.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "apm/denoise/corvan_denoise.h"
#include "apm/denoise/corvan_denoise_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"

namespace {

using apm_test::ApmLogCapture;

// Drives the handle through its public calls, then reads its record and the core inside it to see
// what the calls changed. That access ties the tests to the full suppressor, since the passthrough
// record has neither a core nor toggles. Make supplies a ready handle and Frame seeded noise,
// while an ApmLogCapture set up before the calls counts their log lines.
struct NsDeleter {
  void operator()(CorvanNsHandle* ns) const { CorvanNs_Free(ns); }
};
using Ns = std::unique_ptr<CorvanNsHandle, NsDeleter>;

// Init comes before the policy because it resets the stored one to -1. The checks are EXPECT, as
// ASSERT cannot be used in a function that returns a value.
Ns Make(int rate, int policy, int block_mode) {
  Ns ns(CorvanNs_Create());
  EXPECT_NE(ns, nullptr);
  EXPECT_EQ(CorvanNs_Init(ns.get(), rate), 0);
  EXPECT_EQ(CorvanNs_set_policy(ns.get(), policy, 1.0f), 0);
  CorvanNs_set_block_mode(ns.get(), block_mode);
  return ns;
}

// The noise has zero mean, so `rms` is its standard deviation; a fixed seed makes runs repeatable.
std::vector<float> Frame(int n, uint32_t seed, float rms) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, rms);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = g(rng);
  return x;
}

TEST(CorvanNsTest, LifecycleAndLogLines) {
  ApmLogCapture log;
  Ns ns(CorvanNs_Create());
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(log.Count("[CorvnApm]::CorvanNs_Create.\n"), 1);
  // The line also carries its source file name, which shows that the full implementation is the
  // one linked.
  EXPECT_EQ(log.Count("(corvan_denoise_impl.cc: "), 1);
  EXPECT_EQ(CorvanNs_Init(nullptr, 16000), -1);
  EXPECT_EQ(CorvanNs_Init(ns.get(), 44100), -2);
  EXPECT_EQ(log.Count("CorvanNs_Init"), 0);
  struct Case {
    int rate;
    uint16_t bands;
    uint32_t frame;
  } cases[] = {{8000, 1, 80}, {16000, 1, 160}, {32000, 2, 160}, {48000, 3, 160}};
  // Set once before the loop, so that each of the four Init calls can be seen to keep it.
  CorvanNs_set_block_mode(ns.get(), 1);
  for (const Case& c : cases) {
    ASSERT_EQ(CorvanNs_Init(ns.get(), c.rate), 0);
    EXPECT_EQ(ns->bands, c.bands);
    EXPECT_EQ(ns->band_frame, c.frame);
    EXPECT_EQ(ns->samples_10ms, static_cast<uint32_t>(c.rate / 100));
    EXPECT_EQ(ns->policy, -1);
    EXPECT_EQ(ns->block_mode, 1u);  // kept across Init
    EXPECT_FLOAT_EQ(ns->vad.floor, -36.0f);
    EXPECT_EQ(ns->vad.noise.rate, c.rate);
    EXPECT_EQ(ns->speech_music.network, 0);
  }
  // A refused rate keeps the previous sizes.
  EXPECT_EQ(CorvanNs_Init(ns.get(), 12345), -2);
  // Still the 3 bands of 48000, the last case above.
  EXPECT_EQ(ns->bands, 3);
  // One line for each accepted rate; 44100, 12345 and the null handle add none.
  EXPECT_EQ(log.Count("[CorvnApm]::CorvanNs_Init.\n"), 4);
  // release() gives up ownership, so the deleter does not free the handle a second time.
  CorvanNs_Free(ns.release());
  EXPECT_EQ(log.Count("[CorvnApm]::CorvanNs_Free.\n"), 1);
  CorvanNs_Free(nullptr);
  EXPECT_FALSE(CorvanNs_IsMusic(nullptr));
  CorvanNs_Analyze(nullptr, nullptr);
}

TEST(CorvanNsTest, SetPolicy) {
  ApmLogCapture log;
  Ns ns(CorvanNs_Create());
  ASSERT_EQ(CorvanNs_Init(ns.get(), 16000), 0);
  // The cast to int cuts 3.7 to 3 in the log line.
  EXPECT_EQ(CorvanNs_set_policy(ns.get(), 2, 3.7f), 0);
  EXPECT_EQ(log.Count("CorvanNs_set_policy, set mode: 2, 3.\n"), 1);
  EXPECT_EQ(NsCore_get_policy(ns->core), 2);
  // The current mode: nothing touched, nothing logged.
  ns->core->policy = 1;  // a marker the call must leave alone
  log.Clear();
  EXPECT_EQ(CorvanNs_set_policy(ns.get(), 2, 9.0f), 0);
  EXPECT_EQ(ns->core->policy, 1);
  EXPECT_TRUE(log.Lines().empty());
  ns->core->policy = 2;
  for (int bad : {-1, 4, 7}) {
    EXPECT_EQ(CorvanNs_set_policy(ns.get(), bad, 1.0f), -1);
    EXPECT_EQ(ns->policy, 2);
    EXPECT_EQ(NsCore_get_policy(ns->core), 2);
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(CorvanNs_set_policy(nullptr, 0, 1.0f), -1);
}

TEST(CorvanNsTest, ProcessChecksHandleAndBands) {
  ApmLogCapture log;
  std::vector<float> a(160, 1.0f), b(160, 2.0f), c(160, 3.0f);
  const float* in[3] = {a.data(), b.data(), c.data()};
  // All three outputs share one buffer, as no sample values of the accepted call are checked. It
  // starts at -7 so that a write by a refused call would show.
  std::vector<float> o(160, -7.0f);
  float* out[3] = {o.data(), o.data(), o.data()};
  EXPECT_EQ(CorvanNs_Process(nullptr, in, 1, out), -1);
  EXPECT_EQ(log.Count("[CorvnApm]::CorvanNs_Process handle id null.\n"), 1);
  Ns ns = Make(48000, 0, 0);
  EXPECT_EQ(CorvanNs_Process(ns.get(), in, 2, out), -2);
  // The logged number is the instance's band count, not the 2 that was passed.
  EXPECT_EQ(log.Count("[CorvnApm]::CorvanNs_Process num bands error: 3.\n"), 1);
  EXPECT_EQ(o[0], -7.0f);  // nothing written
  EXPECT_EQ(CorvanNs_Process(ns.get(), in, 3, out), 0);
}

TEST(CorvanNsTest, BlockModeOnePairsFrames) {
  // Covers the short band frame of 80 at 8000, and frames of 160 with one band and with three.
  for (int rate : {8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    Ns ns = Make(rate, 0, 1);
    const int frame = static_cast<int>(ns->band_frame);
    const int bands = ns->bands;
    // Filled with -1 so that the zeros read later must have been written by Process.
    std::vector<std::vector<float>> o(3, std::vector<float>(frame, -1.0f));
    float* out[3] = {o[0].data(), o[1].data(), o[2].data()};
    const auto x = Frame(frame, 1, 3000.0f);
    const float* in[3] = {x.data(), x.data(), x.data()};
    // First frame: the zero second half of the initial core output.
    CorvanNs_Analyze(ns.get(), x.data());
    // The first frame is only stored, so the core has not analysed a block and its index is still
    // -1.
    EXPECT_EQ(ns->core->block_index, -1);
    ASSERT_EQ(CorvanNs_Process(ns.get(), in, bands, out), 0);
    EXPECT_EQ(ns->process_toggle, 1u);
    for (int b = 0; b < bands; ++b) {
      for (float v : o[b]) ASSERT_EQ(v, 0.0f);
    }
    // Second frame: one core block of both frames.
    CorvanNs_Analyze(ns.get(), x.data());
    EXPECT_EQ(ns->core->block_index, 0);
    EXPECT_EQ(ns->analysis_toggle, 0u);
    ASSERT_EQ(CorvanNs_Process(ns.get(), in, bands, out), 0);
    EXPECT_EQ(ns->process_toggle, 0u);
    // 160 samples at 8000 and 320 at the other two rates.
    EXPECT_EQ(ns->core->block_length, 2u * static_cast<size_t>(frame));
  }
  // Block mode 0 runs one core block per frame.
  Ns ns = Make(32000, 0, 0);
  const auto x = Frame(160, 2, 3000.0f);
  const float* in[2] = {x.data(), x.data()};
  std::vector<float> o0(160), o1(160);
  float* out[2] = {o0.data(), o1.data()};
  for (int i = 0; i < 3; ++i) {
    CorvanNs_Analyze(ns.get(), x.data());
    ASSERT_EQ(CorvanNs_Process(ns.get(), in, 2, out), 0);
    EXPECT_EQ(ns->core->block_index, i);
  }
}

// Forces a held music decision: every slot of the analysis says music.
void ForceMusic(CorvanNsHandle* ns) {
  for (SpeechMusicSlot& slot : ns->speech_music.info) slot.music_prob = 1.0f;
  ns->speech_music.count = 10000;
}

TEST(CorvanNsTest, HeldMusicWithVoiceSwitchesPolicyZeroToMusicModeOnce) {
  ApmLogCapture log;
  Ns ns = Make(16000, 0, 1);
  ForceMusic(ns.get());
  const auto loud = Frame(160, 3, 5000.0f);  // clearly active for the VAD
  const float* in[1] = {loud.data()};
  std::vector<float> o(160);
  float* out[1] = {o.data()};
  // Block mode 1 groups the 50 frames into 25 core blocks, but the detectors and the switch run on
  // each frame.
  for (int i = 0; i < 50; ++i) {
    CorvanNs_Analyze(ns.get(), loud.data());
    ASSERT_EQ(CorvanNs_Process(ns.get(), in, 1, out), 0);
    ASSERT_EQ(ns->voice, 1);
    ASSERT_EQ(ns->held_music, 1);
    if (i == 0) {
      EXPECT_TRUE(CorvanNs_IsMusic(ns.get()));
    }
  }
  EXPECT_EQ(NsCore_get_policy(ns->core), 2);
  EXPECT_EQ(ns->core->music_mode, 1);
  EXPECT_EQ(ns->policy, 0);
  // One line over 50 frames: once the core is at 2 the condition is false. The text shows 0
  // because the handle's policy is unchanged.
  EXPECT_EQ(log.Count("CorvanNs_Process, change to musicmode：0=》2, \n"), 1);
  // Policy 0 again leaves the core in music mode; another policy replaces it.
  EXPECT_EQ(CorvanNs_set_policy(ns.get(), 0, 1.0f), 0);
  EXPECT_EQ(NsCore_get_policy(ns->core), 2);
  // 3 differs from the stored 0, so this call gets past the early return and reaches the core.
  EXPECT_EQ(CorvanNs_set_policy(ns.get(), 3, 1.0f), 0);
  EXPECT_EQ(NsCore_get_policy(ns->core), 3);
  EXPECT_EQ(ns->core->music_mode, 0);
  CorvanNs_Process(ns.get(), in, 1, out);
  EXPECT_EQ(NsCore_get_policy(ns->core), 3);  // the switch acts in policy 0 only

  // Without voice activity, or in another policy, nothing switches.
  Ns quiet = Make(16000, 0, 0);
  ForceMusic(quiet.get());
  std::vector<float> silence(160, 0.0f);
  const float* zin[1] = {silence.data()};
  // The held music flag is set here as well, so the missing voice alone blocks the switch.
  for (int i = 0; i < 30; ++i) CorvanNs_Process(quiet.get(), zin, 1, out);
  EXPECT_EQ(quiet->held_music, 1);
  EXPECT_EQ(quiet->voice, 0);
  EXPECT_EQ(NsCore_get_policy(quiet->core), 0);
  Ns other = Make(16000, 1, 0);
  ForceMusic(other.get());
  for (int i = 0; i < 30; ++i) CorvanNs_Process(other.get(), in, 1, out);
  EXPECT_EQ(NsCore_get_policy(other->core), 1);
}

TEST(CorvanNsTest, AnalysisUsesTheFlagsOfTheLastProcess) {
  // Music mode with voice activity: the quantile estimators hold still.
  Ns ns = Make(16000, 2, 0);
  const auto loud = Frame(160, 4, 5000.0f);
  const float* in[1] = {loud.data()};
  std::vector<float> o(160);
  float* out[1] = {o.data()};
  // Process runs before Analyze here, so that voice is already 1 at the first analysis.
  CorvanNs_Process(ns.get(), in, 1, out);
  ASSERT_EQ(ns->voice, 1);
  const std::vector<float> q(ns->core->log_quantile, ns->core->log_quantile + 3 * kNsMaxBins);
  CorvanNs_Analyze(ns.get(), loud.data());
  // Shows that the analysis did run, so equal quantiles are not just those of a skipped block.
  EXPECT_EQ(ns->core->block_index, 0);
  EXPECT_EQ(q, std::vector<float>(ns->core->log_quantile, ns->core->log_quantile + 3 * kNsMaxBins));
}

TEST(CorvanNsTest, ExtremeInputStaysFiniteAndInRange) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (int mode : {0, 1}) {
      for (int policy : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << rate << " " << mode << " " << policy);
        Ns ns = Make(rate, policy, mode);
        const int frame = static_cast<int>(ns->band_frame);
        std::mt19937 rng(static_cast<uint32_t>(rate + mode + policy));
        std::vector<std::vector<float>> x(3, std::vector<float>(frame));
        std::vector<std::vector<float>> o(3, std::vector<float>(frame));
        const float* in[3] = {x[0].data(), x[1].data(), x[2].data()};
        float* out[3] = {o[0].data(), o[1].data(), o[2].data()};
        bool ok = true;
        // Each signal lasts 100 frames, or 1 s. 700 frames give square, noise, silence and clicks,
        // then square, noise and silence again, so full-scale input also follows near-silence. The
        // loop stops at the first failure.
        for (int f = 0; f < 700 && ok; ++f) {
          for (auto& band : x) {
            for (int i = 0; i < frame; ++i) {
              switch ((f / 100) % 4) {
                case 0:  // full-scale square
                  band[i] = (i / 4) % 2 ? 32767.0f : -32768.0f;
                  break;
                case 1:  // full-scale noise, and beyond (band splitting overshoots)
                  // Runs from -40000 to 39999, beyond the 16-bit range, while the output must stay
                  // within it.
                  band[i] = static_cast<float>(static_cast<int>(rng() % 80000) - 40000);
                  break;
                case 2:  // silence
                  band[i] = 0.0f;
                  break;
                default:  // a single click
                  band[i] = i == 0 ? 32767.0f : 0.0f;
              }
            }
          }
          CorvanNs_Analyze(ns.get(), x[0].data());
          ok = CorvanNs_Process(ns.get(), in, ns->bands, out) == 0;
          for (int b = 0; b < ns->bands; ++b) {
            for (float v : o[b]) ok = ok && std::isfinite(v) && v >= -32768.0f && v <= 32767.0f;
          }
          // The core's noise estimate and gains are checked after each frame too, so a non-finite
          // value there is caught even while the output is still finite.
          for (size_t k = 0; k < ns->core->bins; ++k) {
            ok = ok && std::isfinite(ns->core->noise[k]) && std::isfinite(ns->core->gain[k]);
          }
        }
        EXPECT_TRUE(ok);
      }
    }
  }
}

}  // namespace
