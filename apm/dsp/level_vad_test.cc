// Noise-level estimator, level voice-activity detector, overlap window and
// the small kernels (decimator, float conversion, random generator).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "apm/dsp/level_vad.h"
#include "apm/dsp/noise_level.h"
#include "apm/dsp/small_kernels.h"
#include "apm/dsp/winopt.h"
#include "apm/testing/dsp_test_util.h"
#include "apm/testing/speech_fixture.h"

namespace {

// Each case starts from its own estimate and repeats one level, so a wrong result points at one
// rule. A rise waits for 100 collected frames and is limited to 7 dB: from -50 the estimate
// reaches -45 in full, but stops at -43 when the frames are at -30.
TEST(NoiseLevelTest, EstimateFollowsQuietFramesAndRisesSlowly) {
  struct Case {
    const char* name;
    float start;
    float level;
    int frames;
    float expected;
  } cases[] = {
      {"first frame at -60 from reset", 0.0f, -60.0f, 1, -60.0f},
      {"first frame at -100 stops at the floor", 0.0f, -100.0f, 1, -80.0f},
      {"drop of 40 dB under -60 is ignored", -60.0f, -100.0f, 1, -60.0f},
      {"100 frames at -45 from -50", -50.0f, -45.0f, 100, -45.0f},
      {"100 frames at -30 rise by 7", -50.0f, -30.0f, 100, -43.0f},
      {"99 frames are not yet an update", -50.0f, -45.0f, 99, -50.0f},
      {"speech over a known floor is not collected", -50.0f, -20.0f, 100, -50.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float noise = c.start;
    int32_t collected = 0;
    float buffer[NOISE_UP_THRESHOLD_MAX] = {};
    for (int i = 0; i < c.frames; ++i) {
      estnoise_db(nullptr, &noise, &collected, buffer, 100, c.level, -56.0f);
    }
    EXPECT_FLOAT_EQ(noise, c.expected);
  }
  // A frame at -20 over an estimate of -50 is not collected at all.
  float noise = -50.0f;
  int32_t collected = 0;
  float buffer[NOISE_UP_THRESHOLD_MAX] = {};
  EXPECT_EQ(estnoise_db(nullptr, &noise, &collected, buffer, 100, -20.0f, -56.0f), 0);
  EXPECT_EQ(collected, 0);
  // Under the threshold the same frame is collected.
  noise = -58.0f;
  // The estimate of -58 lies below the -56 dB passed as the last argument, so even a frame 38 dB
  // louder counts, whereas at -50 a frame 30 dB louder was refused.
  estnoise_db(nullptr, &noise, &collected, buffer, 100, -20.0f, -56.0f);
  EXPECT_EQ(collected, 1);
}

TEST(NoiseLevelTest, ProcTakesTheLoudestEnvelopeValueOfTheCall) {
  NoiseLevelState s{};
  s.noiseupthreshold = 100;
  s.channels = 2;
  s.rate = 16000;
  GetNoiseLevel_init(&s);
  GetNoiseLevel_cfg(&s);
  EXPECT_FLOAT_EQ(s.threshold, -56.0f);
  // Stereo: the louder channel of each pair counts.
  std::vector<int16_t> x(320, 0);
  // 20 log10(328 / 32768) is -40.0 dB. Even indices stay silent, so an average over both channels
  // would come out lower than the expected level.
  for (size_t i = 1; i < x.size(); i += 2) x[i] = 328;  // -40 dB
  GetNoiseLevel_proc(&s, x.data(), 320);
  EXPECT_NEAR(s.noise_db, -40.0f, 0.05f);
}

// Each death statement runs in a child process, so the state here survives and the next argument
// can be broken in turn. The channel count goes back to 1 before the frame threshold is raised, so
// that the second death can only come from the threshold.
TEST(NoiseLevelDeathTest, ArgumentsAreChecked) {
  NoiseLevelState s{};
  s.noiseupthreshold = 100;
  s.channels = 3;
  int16_t x[4] = {};
  EXPECT_DEATH(GetNoiseLevel_proc(&s, x, 4), "channels == 1");
  s.channels = 1;
  s.noiseupthreshold = 201;
  EXPECT_DEATH(GetNoiseLevel_proc(&s, x, 4), "NOISE_UP_THRESHOLD_MAX");
  float noise = 0;
  int32_t collected = 0;
  float buffer[NOISE_UP_THRESHOLD_MAX];
  EXPECT_DEATH(estnoise_db(nullptr, &noise, &collected, buffer, 100, -50, -60.0f),
               "boost_threshold");
}

// Channel mode and rate are filled in before levelvad_cfg, which reads the mode. The
// value-initialised struct matters too, because neither setup call writes every field itself.
LevelVadState MakeVad(int rate) {
  LevelVadState vad{};
  vad.channel_mode = 1;
  vad.noise.rate = rate;
  levelvad_cfg(&vad);
  levelvad_init(&vad);
  return vad;
}

// Sends 160 equal samples, 10 ms at 16 kHz. The envelope carries over from earlier frames, so
// after a change of value the measured mean can lag behind the level of the new samples.
int Frame(LevelVadState* vad, int16_t value) {
  std::vector<int16_t> x(160, value);
  return levelvad_proc(vad, x.data(), 160);
}

// The detector starts as active with a full hangover, so its first frame is judged with the
// smaller margin over the noise. The loud form is only configured, not initialised, since just its
// floor and the copied channel count are compared.
TEST(LevelVadTest, ConfigurationAndStart) {
  LevelVadState vad = MakeVad(16000);
  EXPECT_FLOAT_EQ(vad.floor, -56.0f);
  EXPECT_EQ(vad.noiseupthreshold, 100);
  EXPECT_EQ(vad.active, 1);
  EXPECT_EQ(vad.hangover, 11);
  EXPECT_FLOAT_EQ(vad.peak, -95.0f);
  LevelVadState loud{};
  loud.channel_mode = 2;
  loud.noise.rate = 48000;
  levelvad_cfg_loud(&loud);
  EXPECT_FLOAT_EQ(loud.floor, -36.0f);
  EXPECT_EQ(loud.noise.channels, 2);
}

// The mean of -20 dB is above the fixed -22 dB limit, which returns 1 before the noise-based
// threshold is used. The case of -21 needs that limit: the relative threshold would be at least
// -21 + 1.672 - 0.37 = -19.7 dB, above the mean.
TEST(LevelVadTest, FrameAtMinus20DbIsActiveWhateverTheNoiseLevel) {
  const int16_t minus20 = 3277;  // 20 log10(3277 / 32768) = -20.0 dB
  for (float noise : {-80.0f, -50.0f, -30.0f, -21.0f, 0.0f}) {
    SCOPED_TRACE(noise);
    LevelVadState vad = MakeVad(16000);
    Frame(&vad, minus20);  // the envelope settles on -20 dB
    for (int active : {0, 1}) {
      // Both fields are set again on each pass because the preceding frame may have changed them.
      vad.noise.noise_db = noise;
      vad.active = active;
      EXPECT_EQ(Frame(&vad, minus20), 1);
      EXPECT_NEAR(vad.mean, -20.0f, 0.01f);
    }
  }
}

// The value 101 is chosen to lie between two thresholds. At -50.2 dB it is below t2 = -50, so it
// cannot be clearly active once the envelope has settled, yet it is above -50.36 dB, the hangover
// threshold at h = 1. All ten hangover frames therefore return 1, and the next returns 0 because
// the count is used up.
TEST(LevelVadTest, HangoverLastsTenFrames) {
  LevelVadState vad = MakeVad(16000);
  for (int i = 0; i < 200; ++i) Frame(&vad, 10);  // noise floor near -70 dB
  ASSERT_NEAR(vad.noise.noise_db, -70.3f, 0.1f);
  ASSERT_EQ(Frame(&vad, 3277), 1);
  // Just under the hangover threshold t2 = -50 dB: the envelope falls from
  // -20 dB (clearly active frames), then the hangover frames follow.
  int last_clear = -1;
  std::vector<int> result;
  for (int i = 0; i < 60; ++i) {
    result.push_back(Frame(&vad, 101));  // -50.2 dB
    // levelvad_proc returns 1 both for clear activity and for hangover; only the active field
    // tells the two apart.
    if (vad.active == 1) last_clear = i;
  }
  ASSERT_GE(last_clear, 0);
  // 30 frames are 300 ms, which bounds how long the envelope may take to fall from -20 dB to below
  // -50 dB.
  ASSERT_LT(last_clear, 30);
  for (int i = last_clear + 1; i <= last_clear + 10; ++i) EXPECT_EQ(result[i], 1) << i;
  for (int i = last_clear + 11; i < 60; ++i) EXPECT_EQ(result[i], 0) << i;

  // Quieter frames end the hangover sooner: never more than 10 frames.
  Frame(&vad, 3277);
  int after = 0;
  int run = 0;
  // The value 30 is about -60.8 dB, below even the lowest hangover threshold, so the envelope's
  // fall can end the activity before the count does. The run restarts at each clearly active
  // frame, and the largest run is kept.
  for (int i = 0; i < 60; ++i) {
    const int r = Frame(&vad, 30);
    if (vad.active == 1) {
      run = 0;
      continue;
    }
    run += r;
    after = std::max(after, run);
  }
  EXPECT_LE(after, 10);
}

// Runs the detector over recorded speech in whole 10 ms frames, dropping a shorter tail, and
// compares it with the per-frame activity flags of the test helper. It measures two delays
// separately: from the end of the flagged speech, and from the detector's own last clearly active
// frame.
TEST(LevelVadTest, ActiveOnSpeechAndInactiveSoonAfterIt) {
  const std::vector<int16_t> speech = apm_test::LoadSpeech(16000);
  ASSERT_FALSE(speech.empty());
  LevelVadState vad = MakeVad(16000);
  const int frames = static_cast<int>(speech.size() / 160);
  const std::vector<int> active = apm_test::SpeechActivity(speech, 160);
  int speech_frames = 0;
  int detected = 0;
  int worst_after_speech = 0;  // frames after the speech's own end
  int worst_hangover = 0;      // frames after the last clearly active frame
  // Stays at -1 until the first speech frame, so detections in the lead-in are not counted as late
  // ones.
  int since_speech = -1;
  int since_clear = -1;
  for (int f = 0; f < frames; ++f) {
    const int r = levelvad_proc(&vad, speech.data() + f * 160, 160);
    // Updated before the speech branch can skip the rest of the loop, so the distance stays right
    // across speech frames that were not clearly active.
    since_clear = vad.active == 1 ? 0 : since_clear + 1;
    if (active[f]) {
      ++speech_frames;
      detected += r;
      since_speech = 0;
      continue;
    }
    if (since_speech >= 0) ++since_speech;
    if (r && since_speech > 0) {
      worst_after_speech = std::max(worst_after_speech, since_speech);
      worst_hangover = std::max(worst_hangover, since_clear);
    }
  }
  std::printf("level VAD on speech: active on %.1f %% of speech frames; last active frame %d "
              "frames after the speech, %d after the last clearly active frame\n",
              100.0 * detected / speech_frames, worst_after_speech, worst_hangover);
  ASSERT_GT(speech_frames, 500);
  // Integer division rounds the 95 % limit down: 501 speech frames require 475 detections.
  EXPECT_GE(detected, speech_frames * 95 / 100);
  // The hangover ends within 10 frames; before it the 300 ms release of
  // the envelope keeps the last syllable's level above the threshold for a
  // few frames.
  EXPECT_LE(worst_hangover, 10);
  EXPECT_LE(worst_after_speech, 15);
}

// The mode is changed after configuration, so the death shows that levelvad_proc checks the field
// on each call and does not rely on the earlier setup.
TEST(LevelVadDeathTest, ChannelModeIsChecked) {
  LevelVadState vad = MakeVad(16000);
  vad.channel_mode = 3;
  int16_t x[160] = {};
  EXPECT_DEATH(levelvad_proc(&vad, x, 160), "channel_mode == 1");
}

// The windows are symmetric over N - 1 steps. With N = 256 the centre falls between samples 127
// and 128, which are equal, so the search may settle on either. The triangle with N = 9 has its
// centre at 4 and steps of 1/4.
TEST(WinOptTest, WindowsMatchTheirFormulas) {
  WinOptState s{};
  s.N = 256;
  s.Offset = 128;
  s.type = 0;
  winopt_cfg(&s);
  EXPECT_FLOAT_EQ(s.window[0], 0.0f);
  EXPECT_NEAR(s.window[255], 0.0f, 1e-7);
  int peak = 0;
  for (int i = 1; i < 256; ++i) {
    if (s.window[i] > s.window[peak]) peak = i;
  }
  EXPECT_TRUE(peak == 127 || peak == 128);
  EXPECT_FLOAT_EQ(s.window[127], s.window[128]);
  s.type = 1;
  winopt_cfg(&s);
  EXPECT_NEAR(s.window[0], 0.08f, 1e-7);
  EXPECT_NEAR(s.window[100], 0.54 - 0.46 * std::cos(2 * M_PI * 100 / 255.0), 1e-7);
  s.type = 2;
  s.N = 9;
  s.Offset = 3;
  winopt_cfg(&s);
  const float tri[9] = {0, 0.25f, 0.5f, 0.75f, 1.0f, 0.75f, 0.5f, 0.25f, 0};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(s.window[i], tri[i]) << i;
}

// With N = 8 and Offset = 3 each output keeps the newest five samples of the previous frame and
// appends three. The history starts as zeros, so the first frame has five of them; by the fourth
// call 12 samples have gone in and the frame holds 5 to 12.
TEST(WinOptTest, FrameIsHistoryThenNewSamples) {
  WinOptState s{};
  s.N = 8;
  s.Offset = 3;
  s.type = 2;
  winopt_cfg(&s);
  for (float& w : s.window) w = 1.0f;  // plain copies show the order
  float out[8];
  int16_t next = 1;
  std::vector<std::vector<float>> frames;
  for (int call = 0; call < 4; ++call) {
    int16_t in[3];
    for (int16_t& v : in) v = next++;
    winopt_proc(&s, in, out);
    frames.emplace_back(out, out + 8);
  }
  EXPECT_EQ(frames[0], (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(frames[1], (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(frames[3], (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
}

// The rows step just outside each range: a length of 0 or 2049, an offset of 0 or one more than
// the length, and type 3. The message must name the field, so a death from another check does not
// pass.
TEST(WinOptDeathTest, BadConfigurationIsFatal) {
  struct Case {
    int n;
    int offset;
    int type;
    const char* message;
  } cases[] = {{0, 1, 0, "mOWAS->N"},      {2049, 1, 0, "mOWAS->N"},
               {256, 0, 0, "mOWAS->Offset"}, {256, 257, 0, "mOWAS->Offset"},
               {256, 128, 3, "type"}};
  for (const Case& c : cases) {
    WinOptState s{};
    s.N = c.n;
    s.Offset = c.offset;
    s.type = c.type;
    EXPECT_DEATH(winopt_cfg(&s), c.message);
  }
}

// The amplitude must stay within the 16-bit range, since the rounded value is cast without
// clamping.
std::vector<int16_t> ToneS16(double freq, int rate, double amplitude, int n) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  }
  return x;
}

// Halving 16 kHz gives 8 kHz, where the 1000 Hz tone keeps its frequency and a leaked 6000 Hz tone
// folds to 2000 Hz. The second part therefore measures RMS over all frequencies; -40 dB allows
// about 71 against the tone's 7071.
TEST(DownsampleBy2Test, PassesLowToneAndRejectsHighTone) {
  const auto low = ToneS16(1000, 16000, 10000, 3200);
  const auto high = ToneS16(6000, 16000, 10000, 3200);
  std::vector<int16_t> out(1600);
  int32_t state[8] = {};
  DownsampleBy2(low.data(), 3200, out.data(), state);
  // The first 200 outputs, 25 ms, are left out so that the filter's start-up does not count.
  std::vector<double> settled(out.begin() + 200, out.end());
  const auto fit = apm_test::FitSine(settled, 1000, 8000);
  EXPECT_NEAR(apm_test::Db(fit.amplitude / 10000.0), 0.0, 0.5);

  int32_t state2[8] = {};
  DownsampleBy2(high.data(), 3200, out.data(), state2);
  std::vector<double> rejected(out.begin() + 200, out.end());
  EXPECT_LE(apm_test::Db(apm_test::Rms(rejected) / (10000.0 / std::sqrt(2.0))), -40.0);

  // The state carries across calls; an odd last sample is ignored.
  int32_t a[8] = {};
  int32_t b[8] = {};
  std::vector<int16_t> whole(1600);
  std::vector<int16_t> parts(1600);
  DownsampleBy2(low.data(), 3200, whole.data(), a);
  DownsampleBy2(low.data(), 1001, parts.data(), b);
  // The first call turned 1001 samples into 500 outputs and ignored sample 1000, so this call
  // starts at that sample and writes from output 500; its 1100 outputs complete the 1600.
  DownsampleBy2(low.data() + 1000, 2200, parts.data() + 500, b);
  EXPECT_EQ(whole, parts);
}

TEST(DownsampleBy2Test, FullScaleSaturates) {
  std::vector<int16_t> x(400, 32767);
  std::vector<int16_t> out(200);
  int32_t state[8] = {};
  DownsampleBy2(x.data(), 400, out.data(), state);
  EXPECT_EQ(out[199], 32767);
  std::vector<int16_t> y(400, -32768);
  // The state is kept from the positive run, so the filter passes through a full-scale step before
  // its last output is compared.
  DownsampleBy2(y.data(), 400, out.data(), state);
  EXPECT_EQ(out[199], -32768);
}

// Truncation is toward zero, so 1.9 gives 1 and -1.9 gives -1. The values of 1e9 need the clamp
// before the cast, because converting an out-of-range float to an integer is undefined.
TEST(SmallKernelsTest, FloatToS16ClampsAndTruncates) {
  const float in[] = {32767.9f, -32768.5f, 1e9f, -1e9f, 1.9f, -1.9f, 0.4f, -0.0f};
  const int16_t expected[] = {32767, -32768, 32767, -32768, 1, -1, 0, 0};
  int16_t out[8];
  float_to_s16(in, 8, out);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

// The seed passes through a pointer and advances with the draws. A length of zero or less returns
// 0 and writes nothing, which the untouched v[2] shows.
TEST(SmallKernelsTest, RandUArrayFromSeed777) {
  uint32_t seed = 777;
  int16_t v[4] = {};
  EXPECT_EQ(RandUArray(v, 2, &seed), 2);
  EXPECT_EQ(v[0], 818);
  EXPECT_EQ(v[1], 2175);
  EXPECT_EQ(RandUArray(v + 2, 0, &seed), 0);
  EXPECT_EQ(RandUArray(v + 2, -3, &seed), 0);
  EXPECT_EQ(v[2], 0);
  uint32_t s2 = 777;
  std::vector<int16_t> many(10000);
  RandUArray(many.data(), 10000, &s2);
  for (int16_t x : many) ASSERT_GE(x, 0);
}

}  // namespace
