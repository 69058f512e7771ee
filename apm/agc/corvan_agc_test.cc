/*
 * Drives the gain control through its public calls and checks return codes, log text and the
 * members of its record. Most tests build an instance with Make, hold audio in Frames and send it
 * through Step, which runs the raw, analysis and processing calls in that order on shared buffers.
 * State that would take many frames to reach is often written straight into the record. Refusal
 * tests snapshot the record's bytes to show that a rejected call changed nothing.
 */
#include "apm/agc/corvan_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "apm/agc/corvan_agc_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"

namespace {

using apm_test::ApmLogCapture;

// Lets the unique_ptr release the instance through the public call, also when an ASSERT leaves the
// test early.
struct AgcDeleter {
  void operator()(CorvanAgc* a) const { Corvan_Agc_Destory(a); }
};
using Agc = std::unique_ptr<CorvanAgc, AgcDeleter>;

// Target level 1, compression gain 9, limiter on and adaptive mode 5; tests about other modes pass
// their own settings.
constexpr CorvanAgcConfig kDefaults{1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};

// Initialises before configuring, because Corvan_Agc_Set_Config refuses an instance that was not
// initialised. EXPECT is used since ASSERT cannot return from a function with a result.
Agc Make(int rate = 16000, int channels = 1, int agc_mode = 2,
         CorvanAgcConfig config = kDefaults) {
  Agc a(Corvan_Agc_Create());
  EXPECT_EQ(Corvan_Agc_Init(a.get(), rate, channels, 0, 255, agc_mode), 0);
  EXPECT_EQ(Corvan_Agc_Set_Config(a.get(), config), 0);
  return a;
}

// One channel's frame arrays (3 slots per channel) over owned storage.
struct Frames {
  // Allocates six slots, enough for two channels of three bands, whatever the channel argument
  // says. The slots point into store, so its vectors must not be resized later, and a copied
  // Frames would still point at the original's samples.
  explicit Frames(int /*channels*/ = 1, int n = 160) : n(n) {
    store.assign(6, std::vector<int16_t>(static_cast<size_t>(n), 0));
    for (int i = 0; i < 6; ++i) slots[i] = store[static_cast<size_t>(i)].data();
  }
  void Fill(int16_t v) {
    for (auto& s : store) std::fill(s.begin(), s.end(), v);
  }
  int n;
  std::vector<std::vector<int16_t>> store;
  int16_t* slots[6];
};

// Saturation starts at -7, which is neither of the results 0 and 1, so a test can tell an
// untouched output from a written one.
struct FrameResult {
  int raw, analyze, process;
  int16_t saturation = -7;
  int16_t mic = 0, boost = 0;
};

// Runs one frame through the three calls in their working order. Processing is done in place, so f
// holds output afterwards and a test that wants fresh input must refill it. The boost level passed
// in is 3.
FrameResult Step(CorvanAgc* a, Frames& raw, Frames& f, int bands = 1, int16_t mic = 100,
                 int16_t music = 0, int suppression = 1) {
  FrameResult r{};
  r.saturation = -7;
  r.raw = Corvan_Agc_ProcessCaptureRawAudio(a, raw.slots, f.slots, bands, f.n, 1, &r.saturation);
  r.analyze = Corvan_Agc_AnalyzeCaptureAudio(a, f.slots, bands, f.n, suppression);
  r.process = Corvan_Agc_ProcessCaptureAudio(a, f.slots, f.slots, bands, f.n, mic, &r.mic, 3,
                                             &r.boost, 0, music);
  return r;
}

TEST(CorvanAgcTest, InitRefusals) {
  ApmLogCapture log;
  Agc a(Corvan_Agc_Create());
  ASSERT_EQ(Corvan_Agc_Init(a.get(), 16000, 1, 0, 255, 2), 0);
  CorvanAgc before;
  // Copying bytes takes the padding along, which plain assignment need not do; the memcmp below
  // depends on that.
  std::memcpy(static_cast<void*>(&before), a.get(), sizeof(before));
  struct Case {
    int rate, channels, mode, code;
    const char* line;
  } cases[] = {
      {44100, 1, 2, -2, ":Corvan_Agc_Init::input samplerate is not support.\n"},
      {16000, 3, 2, -2, ":Corvan_Agc_Init::input channel number is not support.\n"},
      {16000, 1, 0, -3, ":Corvan_Agc_Init::agcMode = 0 is not support.\n"},
      {16000, 1, 3, -3, ":Corvan_Agc_Init::agcMode = 3 is not support.\n"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the count of 1 belongs to this call alone.
    log.Clear();
    EXPECT_EQ(Corvan_Agc_Init(a.get(), c.rate, c.channels, 0, 255, c.mode), c.code);
    EXPECT_EQ(log.Count(c.line), 1) << c.line;
    EXPECT_EQ(std::memcmp(&before, a.get(), sizeof(before)), 0) << c.line;
  }
  EXPECT_EQ(Corvan_Agc_Init(nullptr, 16000, 1, 0, 255, 2), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_Init::corvan agc handle is null.\n"), 1);
}

// The same instance is initialised again for each rate, so the values after the loop are those of
// the last pass, 48 kHz stereo. No settings were applied, so the gain of 9 comes from
// initialisation itself.
TEST(CorvanAgcTest, InitValues) {
  Agc a(Corvan_Agc_Create());
  for (const auto& [rate, bands, frame] :
       {std::tuple{8000, 1, 80}, {16000, 1, 160}, {32000, 2, 160}, {48000, 3, 160}}) {
    ASSERT_EQ(Corvan_Agc_Init(a.get(), rate, 2, 10, 200, 1), 0);
    EXPECT_EQ(a->bands, bands);
    EXPECT_EQ(a->band_frame, frame);
  }
  EXPECT_EQ(a->hold, 300);
  EXPECT_EQ(a->cur_mic_level, 225);
  EXPECT_EQ(a->main_speaker_max_gain, 30.0f);
  EXPECT_EQ(a->target_peak, 29000.0f);
  EXPECT_EQ(a->used.compressionGaindB, 9);
  EXPECT_EQ(a->used.historyDigitalGain, -1);
  EXPECT_EQ(a->frame_counter, 1u);
  EXPECT_EQ(a->suppression, 1);
  EXPECT_EQ(a->pitch.initialised, 1);
  EXPECT_EQ(a->digital[1].gain, 65536);
}

TEST(CorvanAgcTest, SetConfigRefusals) {
  ApmLogCapture log;
  // Created but not initialised, which both configuration calls must refuse with a message of
  // their own.
  Agc fresh(Corvan_Agc_Create());
  EXPECT_EQ(Corvan_Agc_Set_Config(fresh.get(), kDefaults), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_Set_Config::corvan agc handle did not inited.\n"), 1);
  EXPECT_EQ(Corvan_Agc_Update_Config(fresh.get(), kDefaults), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_Update_Config::corvan agc handle did not inited.\n"), 1);
  EXPECT_EQ(Corvan_Agc_Set_Config(nullptr, kDefaults), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_Set_Config::corvan agc handle is null.\n"), 1);

  Agc a = Make();
  struct Case {
    int16_t target, gain, limiter;
    int code;
    const char* line;
  } cases[] = {
      {31, 9, 1, 0, nullptr},
      {32, 9, 1, -1, "targetLevelDbfs, the ranger is [0, 30].\n"},
      {-1, 9, 1, -1, "targetLevelDbfs, the ranger is [0, 30].\n"},
      {1, 0, 1, 0, nullptr},
      {1, -1, 1, -1, ":Corvan_Agc_Set_Config::wrong agcConfig compressionGaindB, it must be > 0.\n"},
      {1, 9, 2, -1, ":Corvan_Agc_Set_Config::faile to set corvan agc limiterEnable.\n"},
  };
  for (const auto& c : cases) {
    log.Clear();
    CorvanAgcConfig cfg = kDefaults;
    cfg.targetLevelDbfs = c.target;
    cfg.compressionGaindB = c.gain;
    cfg.limiterEnable = c.limiter;
    // Taken anew for each case, since the accepted cases in the table change the record.
    CorvanAgc before;
    std::memcpy(static_cast<void*>(&before), a.get(), sizeof(before));
    EXPECT_EQ(Corvan_Agc_Set_Config(a.get(), cfg), c.code) << c.target << " " << c.gain;
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line), 1) << c.line;
      EXPECT_EQ(std::memcmp(&before, a.get(), sizeof(before)), 0);
    }
  }
}

// Traces how settings become working values. With agcMode 2 the table target is added to the gain:
// 9 + 1 = 10, and 40 is first cut to 15, then becomes 16. A target of 3 keeps the table at 1 and
// leaves 2 dB to the output scale, 10^(-2/20) = 0.794; a target of 9 leaves 8 dB, or 0.398.
// Targets 0 and 1 need no scaling.
TEST(CorvanAgcTest, SetConfigRules) {
  ApmLogCapture log;
  struct Case {
    CorvanAgcConfig config;
    int agc_mode;
    int mode, gain, table_target;
    float alph, offset;
    uint16_t limiter_only, fixed;
  } cases[] = {
      // Adaptive mode 6 is stored and used as mode 0 (fixed gain 9).
      {{1, 9, 1, 6, 0, 0, 0, 0, -1, -1, -1}, 2, 0, 10, 1, 1.0f, 0.0f, 0, 1},
      // Limiter only.
      {{3, 0, 1, 0, 0, 0, 0, 0, -1, -1, -1}, 1, 0, 0, 3, 1.0f, 0.0f, 1, 0},
      // Compression gain cut to the mode's maximum, then raised by the
      // gain-table target with agcMode 2.
      {{1, 40, 1, 1, 0, 0, 0, 0, -1, -1, -1}, 1, 1, 15, 1, 1.0f, 0.0f, 0, 0},
      {{1, 40, 1, 1, 0, 0, 0, 0, -1, -1, -1}, 2, 1, 16, 1, 1.0f, 0.0f, 0, 0},
      // Target levels through the output scale.
      {{3, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1}, 2, 5, 10, 1, 0.794f, 2.0f, 0, 0},
      {{9, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1}, 2, 5, 10, 1, 0.398f, 8.0f, 0, 0},
      {{1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1}, 2, 5, 10, 1, 1.0f, 0.0f, 0, 0},
      {{0, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1}, 2, 5, 10, 1, 1.0f, 0.0f, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.config.targetLevelDbfs << " gain "
                                    << c.config.compressionGaindB << " mode "
                                    << c.config.adaptiveMode << " agcMode " << c.agc_mode);
    log.Clear();
    Agc a(Corvan_Agc_Create());
    ASSERT_EQ(Corvan_Agc_Init(a.get(), 16000, 1, 0, 255, c.agc_mode), 0);
    ASSERT_EQ(Corvan_Agc_Set_Config(a.get(), c.config), 0);
    EXPECT_EQ(a->adaptive_mode, c.mode);
    EXPECT_EQ(a->comp_gain, c.gain);
    EXPECT_EQ(a->table_target, c.table_target);
    EXPECT_NEAR(a->alph, c.alph, 0.001);
    EXPECT_EQ(a->offset, c.offset);
    EXPECT_EQ(a->limiter_only, c.limiter_only);
    EXPECT_EQ(a->fixed_gain, c.fixed);
    EXPECT_EQ(a->used.compressionGaindB, c.gain);
    if (c.config.adaptiveMode == 6) {
      EXPECT_EQ(log.Count("Gain Adapitve Mode error, we set default CorvanAgcGainAdaptiveOff.\n"),
                1);
    }
    // Gain 0 with adaptive mode 0 selects this case. The whole target of 3 then goes into the
    // table and the output scale stays 1.
    if (c.limiter_only) {
      EXPECT_EQ(log.Count(":Corvan_Agc_Set_Config::use corvan agc as a limiter only.\n"), 1);
      // The table is built for the configured target level.
      int32_t want[kAgcGainTableSize];
      AgcDigital_GainTable(want, 0, 3, 1, 0);
      EXPECT_EQ(std::memcmp(want, a->digital[0].gain_table, sizeof(want)), 0);
    }
    // The expected peak is about 29204. Initialisation sets 29000, well outside the tolerance of
    // 2, so this also shows that configuring replaced it.
    if (!c.limiter_only && !c.fixed) {
      // Compression toward -1 dBFS.
      EXPECT_NEAR(a->target_peak, 32768.0 * std::pow(10.0, -1.0 / 20.0), 2.0);
    }
  }
  log.Clear();
  Agc five = Make();
  EXPECT_EQ(log.Count(") Corvan_Agc_Set_Config::enable CorvanAgcModeMainSpeakerAggressive mode"), 1);
}

// An update reaches the gain, the analog target, the limiter and the gain table. The changed mode
// and boost flag in the same settings are ignored, and the stored used and given records stay as
// Corvan_Agc_Set_Config left them.
TEST(CorvanAgcTest, UpdateConfigChangesOnlyGainLimiterAndTarget) {
  Agc a = Make();
  CorvanAgc before;
  std::memcpy(static_cast<void*>(&before), a.get(), sizeof(before));
  CorvanAgcConfig c = a->used;
  c.compressionGaindB = 50;  // capped at maxCompGain + target = 31
  c.limiterEnable = 0;
  c.adaptiveMode = 0;
  c.boostIsAvailable = 1;
  ASSERT_EQ(Corvan_Agc_Update_Config(a.get(), c), 0);
  EXPECT_EQ(a->comp_gain, 31);
  EXPECT_EQ(a->analog_target, 31);
  EXPECT_EQ(a->limiter, 0);
  EXPECT_EQ(a->adaptive_mode, before.adaptive_mode);
  EXPECT_EQ(a->boost_available, before.boost_available);
  EXPECT_EQ(a->alph, before.alph);
  EXPECT_EQ(a->tar_comp_gain, before.tar_comp_gain);
  EXPECT_EQ(a->max_comp_gain, before.max_comp_gain);
  EXPECT_EQ(std::memcmp(&a->used, &before.used, sizeof(before.used)), 0);
  EXPECT_EQ(std::memcmp(&a->given, &before.given, sizeof(before.given)), 0);
  int32_t want[kAgcGainTableSize];
  // Built from the values checked above, with gain and analog target both 31 and the limiter off;
  // equal bytes show that the table was rebuilt by the update.
  AgcDigital_GainTable(want, 31, 1, 0, 31);
  EXPECT_EQ(std::memcmp(want, a->digital[0].gain_table, sizeof(want)), 0);

  // A refused target keeps the limiter and gain already stored.
  c.targetLevelDbfs = 40;
  c.compressionGaindB = 12;
  c.limiterEnable = 1;
  // Gain and limiter change although the call returns -1, so a refused update is not
  // all-or-nothing as a refused Corvan_Agc_Set_Config is.
  EXPECT_EQ(Corvan_Agc_Update_Config(a.get(), c), -1);
  EXPECT_EQ(a->comp_gain, 12);
  EXPECT_EQ(a->limiter, 1);
  EXPECT_EQ(a->table_target, 1);
}

// Feeds a steady 200 Hz tone well above silence, so levels of -50 come from the start-up hold and
// not from a lack of signal. The phase runs on across frames, which avoids a jump at each border.
TEST(CorvanAgcTest, StatusLevelsHeldForTheFirst300Frames) {
  Agc a = Make();
  Frames raw, f;
  for (int i = 0; i < 300; ++i) {
    for (int k = 0; k < 160; ++k) {
      f.store[0][static_cast<size_t>(k)] = raw.store[0][static_cast<size_t>(k)] =
          static_cast<int16_t>(3000 * std::sin(2 * M_PI * 200.0 * (i * 160 + k) / 16000.0));
    }
    ASSERT_EQ(Step(a.get(), raw, f).process, 0);
    CorvanAgcStatus s;
    ASSERT_EQ(Corvan_Agc_GetStatus(a.get(), &s), 0);
    // The 300th frame uses up the hold, so its levels are free to move and are left out.
    if (i < 299) {
      for (float v : {s.rawDataLeveldB, s.procdDataLeveldB, s.smoothedRawLeveldB,
                      s.smoothedProcdLeveldB, s.noisyDataLeveldB[0], s.noisyDataLeveldB[1],
                      s.babbleLeveldB}) {
        ASSERT_EQ(v, -50.0f) << i;
      }
    }
  }
  CorvanAgcStatus s;
  Corvan_Agc_GetStatus(a.get(), &s);
  EXPECT_EQ(s.reservedLevel, -50.0f);
  EXPECT_EQ(s.historyDigitalGain, static_cast<uint16_t>(-1));
  // The boost level that Step passes in.
  EXPECT_EQ(s.inMicBoostLevel, 3);
  EXPECT_EQ(s.curMicLevel, 100);
}

// A 32 kHz instance expects 2 bands of 160 samples. Each bad frame breaks one of the two, so each
// message can be matched on its own.
TEST(CorvanAgcTest, NullAndWrongFrames) {
  ApmLogCapture log;
  Corvan_Agc_Destory(nullptr);
  EXPECT_EQ(log.Count(":Corvan_Agc_Destory.\n"), 1);
  CorvanAgcStatus s;
  EXPECT_EQ(Corvan_Agc_GetStatus(nullptr, &s), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_GetStatus::corvan agc handle is null.\n"), 1);
  Agc a = Make(32000);
  Frames f;
  int16_t sat = 0, mic = 0, boost = 0;
  EXPECT_EQ(Corvan_Agc_ProcessCaptureRawAudio(a.get(), f.slots, f.slots, 1, 160, 1, &sat), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_ProcessCaptureRawAudio::wrong input bands number(1), it should "
                      "be 2.\n"),
            1);
  EXPECT_EQ(Corvan_Agc_AnalyzeCaptureAudio(a.get(), f.slots, 2, 80, 1), -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_AnalyzeCaptureAudio::wrong input sub frame size(80), it should "
                      "be 160.\n"),
            1);
  EXPECT_EQ(Corvan_Agc_ProcessCaptureAudio(nullptr, f.slots, f.slots, 2, 160, 1, &mic, 0, &boost,
                                           0, 0),
            -1);
  EXPECT_EQ(log.Count(":Corvan_Agc_ProcessCaptureAudio::corvan agc handle is null.\n"), 1);
}

TEST(CorvanAgcTest, SaturationNeedsEightFramesInARow) {
  ApmLogCapture log;
  Agc a = Make();
  Frames raw, f;
  raw.Fill(0);
  // One sample over the limit is enough to count the whole frame.
  auto run = [&](int16_t peak) {
    raw.store[0][17] = peak;
    return Step(a.get(), raw, f).saturation;
  };
  // The limit applies to the magnitude and must be exceeded: -32001 counts, while 32000 ends the
  // run and gets 0 written. Seven more loud frames then still report nothing, which shows that the
  // count restarted.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(run(-32001), -7) << i;  // untouched
  EXPECT_EQ(run(32000), 0);                                      // run broken
  for (int i = 0; i < 7; ++i) EXPECT_EQ(run(32001), -7) << i;
  EXPECT_EQ(a->saturation_events, 0u);
  EXPECT_EQ(run(32767), 1);
  EXPECT_EQ(a->saturation_events, 1u);
  // The count starts over after a report, so another report needs eight further loud frames.
  EXPECT_EQ(a->saturation_run, 0);
  EXPECT_EQ(log.Count(":Corvan_Agc_ProcessCaptureRawAudio::saturation happened.\n"), 1);
  // The processing step of that frame spent one frame of the hold.
  EXPECT_EQ(a->saturation_hold, 199);
}

// Three phases separate the two conditions: loud frames during the hold, then a peak of 19 and one
// of 20 after it. Buffers are refilled each time because processing overwrites them.
TEST(CorvanAgcTest, NoiseLevelOnlyWithSignalAndNoHold) {
  Agc a = Make();
  Frames raw, f;
  for (int i = 0; i < 300; ++i) {
    raw.Fill(1000);
    f.Fill(1000);
    Step(a.get(), raw, f);
  }
  EXPECT_EQ(a->capture_noise_level, -50.0f);  // hold of 300 frames
  // Without this the next check could pass because of the hold and prove nothing about the peak
  // limit.
  ASSERT_EQ(a->hold, 0);
  raw.Fill(19);
  f.Fill(19);
  Step(a.get(), raw, f);
  EXPECT_EQ(a->capture_noise_level, -50.0f);  // peak below 20
  raw.Fill(20);
  f.Fill(20);
  Step(a.get(), raw, f);
  EXPECT_NE(a->capture_noise_level, -50.0f);
}

// Loud stretches of 60 frames alternate with quiet ones of 40 to tempt adaptation. The 1700 frames
// also pass counts 800 and 1600, where the noise guards act in adaptive modes. The gain stays at 9
// plus the table target of 1.
TEST(CorvanAgcTest, FixedGainModeDoesNotAdapt) {
  Agc a = Make(16000, 1, 2, {1, 9, 1, 0, 0, 0, 0, 0, -1, -1, -1});
  ASSERT_EQ(a->fixed_gain, 1);
  Frames raw, f;
  for (int i = 0; i < 1700; ++i) {
    for (int k = 0; k < 160; ++k) {
      const int16_t v = static_cast<int16_t>(
          (i % 100 < 60 ? 300 : 30) * std::sin(2 * M_PI * 150.0 * (i * 160 + k) / 16000.0));
      raw.store[0][static_cast<size_t>(k)] = f.store[0][static_cast<size_t>(k)] = v;
    }
    ASSERT_EQ(Step(a.get(), raw, f).process, 0);
  }
  EXPECT_EQ(a->comp_gain, 10);
  EXPECT_EQ(a->alph, 1.0f);
}

TEST(CorvanAgcTest, DigitalModeRecommendsTheGivenMicLevel) {
  Agc a = Make();
  Frames raw, f;
  for (int i = 0; i < 600; ++i) {
    raw.Fill(static_cast<int16_t>(i % 2 ? 200 : -200));
    f.Fill(static_cast<int16_t>(i % 2 ? 200 : -200));
    // Written before each frame so that levels measured on earlier frames cannot replace the
    // tempting ones.
    a->speech_level = -30.0f;  // would raise the level in analog mode
    a->capture_noise_level = -60.0f;
    // The level cycles through 100 to 106, so returning a constant or the previous frame's level
    // would fail.
    const auto r = Step(a.get(), raw, f, 1, static_cast<int16_t>(100 + i % 7));
    ASSERT_EQ(r.mic, 100 + i % 7) << i;
  }
}

// The count must be unbroken: 199 music frames, one other frame and 199 more do not switch the
// strategy on, but the next music frame does.
TEST(CorvanAgcTest, MusicStrategyAfter200Frames) {
  ApmLogCapture log;
  Agc a = Make();
  Frames raw, f;
  for (int i = 0; i < 199; ++i) Step(a.get(), raw, f, 1, 100, 1);
  EXPECT_EQ(a->music_strategy, 0);
  Step(a.get(), raw, f, 1, 100, 0);  // a break restarts the count
  for (int i = 0; i < 199; ++i) Step(a.get(), raw, f, 1, 100, 1);
  EXPECT_EQ(a->music_strategy, 0);
  Step(a.get(), raw, f, 1, 100, 1);
  EXPECT_EQ(a->music_strategy, 1);
  EXPECT_EQ(log.Count(":Corvan_Agc_ProcessCaptureAudio::agc music strategy is activated.\n"), 1);
  // Afterwards adaptation takes no step.
  a->hold = 0;
  // Speech time, levels and the main speaker flag are set by hand because the test's frames were
  // silent; otherwise the gain might stay put simply for want of speech.
  a->voiced_time = 400;
  a->total_time_a = 500;
  a->speech_level = -40.0f;
  a->output_noise_level = -60.0f;
  a->smoothed_procd_level = -20.0f;
  a->main_speaker = 1;
  // Read just before the analysis call so that the comparison covers that call alone.
  const int16_t gain = a->comp_gain;
  ASSERT_EQ(Corvan_Agc_AnalyzeCaptureAudio(a.get(), f.slots, 1, 160, 1), 0);
  EXPECT_EQ(a->gain_step, 0);
  EXPECT_EQ(a->comp_gain, gain);
}

// Tries gains from 0 to 9 to cover both branches of the guards' rule and the values at their
// border.
TEST(CorvanAgcTest, GuardsNeverRaiseTheGain) {
  ApmLogCapture log;
  for (int gain = 0; gain <= 9; ++gain) {
    SCOPED_TRACE(gain);
    Agc a = Make(16000, 1, 1, {1, 9, 1, 3, 0, 0, 0, 0, -1, -1, -1});
    Frames f;
    a->hold = 1;  // no statistics, no adaptation
    a->comp_gain = static_cast<int16_t>(gain);
    // The working gain and the one in the settings record are kept equal, as they are after
    // configuration.
    a->used.compressionGaindB = static_cast<int16_t>(gain);
    a->output_noise_level = -30.0f;
    a->frame_counter = 800;
    ASSERT_EQ(Corvan_Agc_AnalyzeCaptureAudio(a.get(), f.slots, 1, 160, 1), 0);
    // Above 6 the guard takes off 2, otherwise it caps at 4: 9 becomes 7, 6 becomes 4, and 3 stays
    // 3 where a plain assignment of 4 would raise it.
    const int want = gain > 6 ? gain - 2 : std::min(gain, 4);
    EXPECT_EQ(a->comp_gain, want);

    // The babble guard lowers by the same rule, from the gain now in force.
    Agc b = Make(16000, 1, 1, {1, 9, 1, 3, 0, 0, 0, 0, -1, -1, -1});
    b->hold = 1;
    b->comp_gain = static_cast<int16_t>(gain);
    b->used.compressionGaindB = static_cast<int16_t>(gain);
    b->output_noise_level = -30.0f;
    b->babble_level = -20.0f;
    // 1600 is also a multiple of 800, so both guards act on this frame, one after the other: 9
    // goes to 7 and then to 5, 8 to 6 and then to 4.
    b->frame_counter = 1600;
    ASSERT_EQ(Corvan_Agc_AnalyzeCaptureAudio(b.get(), f.slots, 1, 160, 1), 0);
    EXPECT_EQ(b->comp_gain, want > 6 ? want - 2 : std::min(want, 4));
  }
  EXPECT_GT(log.Count(":output noise level was limited, compressionGaindB --"), 0);
  EXPECT_GT(log.Count(":output babble noise level was limited, compressionGaindB --"), 0);
}

// Two reasons for a guard to stand aside: a frame count of 801, which is not a multiple of 800,
// and adaptive mode 0 at a count that is. The noise level of -30 would otherwise lower the gain,
// as in the test above.
TEST(CorvanAgcTest, GuardSkipsOtherFramesAndFixedGain) {
  Agc a = Make(16000, 1, 1, {1, 9, 1, 3, 0, 0, 0, 0, -1, -1, -1});
  Frames f;
  a->hold = 1;
  a->output_noise_level = -30.0f;
  a->frame_counter = 801;
  const int16_t gain = a->comp_gain;
  Corvan_Agc_AnalyzeCaptureAudio(a.get(), f.slots, 1, 160, 1);
  EXPECT_EQ(a->comp_gain, gain);
  Agc fixed = Make(16000, 1, 1, {1, 9, 1, 0, 0, 0, 0, 0, -1, -1, -1});
  fixed->hold = 1;
  fixed->output_noise_level = -30.0f;
  fixed->frame_counter = 800;
  Corvan_Agc_AnalyzeCaptureAudio(fixed.get(), f.slots, 1, 160, 1);
  EXPECT_EQ(fixed->comp_gain, 9);
}

// Slots 0 to 2 carry the first channel and 3 to 5 the second at half the amplitude, so swapped or
// skipped channels show in the output peaks. The 400 frames run past the start-up hold.
TEST(CorvanAgcTest, StereoProcessesBothChannels) {
  Agc a = Make(48000, 2);
  Frames raw(2), f(2);
  for (int i = 0; i < 400; ++i) {
    for (int s = 0; s < 6; ++s) {
      for (int k = 0; k < 160; ++k) {
        const int16_t v = static_cast<int16_t>(
            (s < 3 ? 2000 : 1000) * std::sin(2 * M_PI * 300.0 * (i * 160 + k) / 16000.0));
        raw.store[static_cast<size_t>(s)][static_cast<size_t>(k)] =
            f.store[static_cast<size_t>(s)][static_cast<size_t>(k)] = v;
      }
    }
    ASSERT_EQ(Step(a.get(), raw, f, 3).process, 0);
  }
  // Both channels get the same kind of gain; channel 1 stays quieter.
  double p0 = 0, p1 = 0;
  // Looks at the lowest band of each channel in the last frame, which processing has overwritten
  // with output. Peaks above the input amplitudes of 2000 and 1000 show that both channels were
  // amplified.
  for (int k = 0; k < 160; ++k) {
    p0 = std::max(p0, std::fabs(static_cast<double>(f.store[0][static_cast<size_t>(k)])));
    p1 = std::max(p1, std::fabs(static_cast<double>(f.store[3][static_cast<size_t>(k)])));
  }
  EXPECT_GT(p0, 2000);
  EXPECT_GT(p1, 1000);
  EXPECT_GT(p0, p1);
}

}  // namespace
