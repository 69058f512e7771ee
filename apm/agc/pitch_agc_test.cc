/*
 * Runs the analyser frame by frame on signals whose answer is known and checks what comes out.
 * MakeVoiced builds a voice and keeps its true fundamental, Periods feeds a signal through one
 * fresh state, and Measure compares the two with the analysis delay taken off. The other tests
 * drive the state themselves, as they read its activity, tilt or low-pitch fields between frames.
 * The last groups call the threshold, the windows, the decimator and the pitch core directly,
 * without the state.
 */
#include "apm/agc/pitch_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apm/agc/corvan_pitch_analysis.h"
#include "apm/testing/speech_fixture.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
// Subframe 0 of the analysed span ends 320 samples before the newest one:
// its middle lies 360 samples back.
constexpr int kSubframeMidBack = 360;

// Amplitude ratio to decibels, so half the amplitude is about -6 dB; the ratio has to be above
// zero.
double Db(double v) { return 20.0 * std::log10(v); }

// Harmonic series up to 7 kHz under three formant resonances, with an
// optional +-`vibrato` relative f0 swing at 5 Hz; peak amplitude `peak`.
struct Voiced {
  std::vector<int16_t> samples;
  std::vector<double> f0;  // instantaneous fundamental per sample
};

// The wave is summed unscaled first and brought to `peak` in a second pass, as its maximum is
// known only at the end. `peak` has to fit 16 bits, because the samples are cast without a clamp.
Voiced MakeVoiced(double f0, double vibrato, double seconds, double peak) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  Voiced v;
  v.f0.resize(n);
  std::vector<double> x(n);
  double phase = 0.0;
  const double formants[3][2] = {{600, 120}, {1400, 160}, {2600, 240}};
  double max = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f = f0 * (1.0 + vibrato * std::sin(2.0 * M_PI * 5.0 * t));
    v.f0[i] = f;
    double s = 0.0;
    // The number of harmonics follows the pitch: 116 at 60 Hz (6960 Hz), 17 at 400 Hz (6800 Hz).
    // All stay below the 8 kHz Nyquist limit, so nothing folds back.
    for (int k = 1; k * f < 7000.0; ++k) {
      const double fk = k * f;
      // The floor keeps harmonics between the formants audible. A formant adds 1 at its centre and
      // a half one bandwidth away from it.
      double a = 0.05;
      for (const auto& fm : formants) {
        const double d = (fk - fm[0]) / fm[1];
        a += 1.0 / (1.0 + d * d);
      }
      s += a / std::sqrt(k) * std::sin(k * phase);
    }
    // The phase is summed step by step rather than computed as f * t, so a swinging f0 bends the
    // wave without jumps and the harmonics stay locked to the fundamental.
    phase += 2.0 * M_PI * f / kRate;
    x[i] = s;
    max = std::max(max, std::fabs(s));
  }
  v.samples.resize(n);
  for (size_t i = 0; i < n; ++i) v.samples[i] = static_cast<int16_t>(x[i] / max * peak);
  return v;
}

// The state carries over from frame to frame, so the results depend on order. A last part shorter
// than a frame is dropped. The -1 preset is neither a period nor the unvoiced 0, so an output left
// unwritten would show.
std::vector<float> Periods(const std::vector<int16_t>& x) {
  PitchAgcState s{};
  pitchagc_init(&s);
  std::vector<float> out;
  for (size_t i = 0; i + kFrame <= x.size(); i += kFrame) {
    float p = -1.0f;
    pitchagc_proc(x.data() + i, &p, &s);
    out.push_back(p);
  }
  return out;
}

struct Accuracy {
  double within;   // share of frames within tolerance
  double octave;   // share of halving or doubling errors
};

// An unvoiced result counts as a miss: its 0 lies a whole period from the truth, and its ratio of
// 0 matches none of the octave bands. The signal must be longer than five frames, or the shares
// divide by zero.
Accuracy Measure(const Voiced& v) {
  const auto p = Periods(v.samples);

  int good = 0, octave = 0, total = 0;
  // The 45 ms history spans four and a half frames, so the first five frames still contain
  // start-up zeros or have only just filled it.
  for (size_t f = 5; f < p.size(); ++f) {
    // For frame 5 the newest sample ends at 960, so the truth is read at 960 - 360 = 600. With
    // vibrato, comparing against the newest sample would count the delay as an error.
    const long mid = static_cast<long>((f + 1) * kFrame) - kSubframeMidBack;
    const double truth = 1000.0 / v.f0[static_cast<size_t>(mid)];
    // 3 % of the period, but at least one sample (0.0625 ms). The sample takes over for periods
    // under about 2.08 ms; at 400 Hz the 3 % still gives 0.075 ms.
    const double tol = std::max(0.03 * truth, 1000.0 / kRate);
    ++total;
    if (std::fabs(p[f] - truth) <= tol) ++good;
    const double r = p[f] / truth;
    // Ratios near 2 and 3 are lags of two or three periods, ratios near 0.5 are half a period.
    // They are counted apart from other misses, as they are the typical failures of a correlation
    // search.
    if (std::fabs(r - 2.0) < 0.15 || std::fabs(r - 0.5) < 0.05 || std::fabs(r - 3.0) < 0.2) {
      ++octave;
    }
  }
  return {static_cast<double>(good) / total, static_cast<double>(octave) / total};
}

TEST(PitchAgcTest, VoicedPeriodsFrom60To400Hz) {
  for (double vibrato : {0.0, 0.05}) {
    for (double f0 : {60.0, 80.0, 100.0, 130.0, 160.0, 200.0, 250.0, 300.0, 350.0, 400.0}) {
      SCOPED_TRACE(testing::Message() << f0 << " Hz, vibrato " << vibrato);
      const Accuracy a = Measure(MakeVoiced(f0, vibrato, 2.0, 10000.0));
      std::printf("pitch %5.0f Hz vibrato %.2f: within %.3f, octave errors %.3f\n", f0, vibrato,
                  a.within, a.octave);
      // Two seconds give 200 frames, of which 195 are counted: at least 186 must be within
      // tolerance and at most 3 may be octave errors.
      EXPECT_GE(a.within, 0.95);
      EXPECT_LE(a.octave, 0.02);
    }
  }
}

TEST(PitchAgcTest, QuietVoiceKeepsItsPeriod) {
  // -40 dBFS peaks: the period does not depend on the level.
  const Accuracy a = Measure(MakeVoiced(150.0, 0.0, 2.0, 330.0));
  EXPECT_GE(a.within, 0.95);
}

TEST(PitchAgcTest, NoiseAndSilenceAreUnvoiced) {
  const size_t n = 3 * kRate;
  for (bool pink : {false, true}) {
    const auto noise = pink ? apm_test::PinkNoise(n, 7) : apm_test::WhiteNoise(n, 7);
    for (double dbfs : {-70.0, -40.0, -20.0, -6.0}) {
      SCOPED_TRACE(testing::Message() << (pink ? "pink " : "white ") << dbfs << " dBFS");
      const double rms = 32768.0 * std::pow(10.0, dbfs / 20.0) / 3.0;  // peaks near dbfs
      std::vector<int16_t> x(n);
      for (size_t i = 0; i < n; ++i) {
        // Rare peaks of the loudest noise may pass full scale; converting such a value to 16 bits
        // without the clamp is undefined.
        x[i] = static_cast<int16_t>(std::clamp(noise[i] * rms, -32768.0, 32767.0));
      }
      const auto p = Periods(x);
      int zero = 0;
      for (float v : p) zero += v == 0.0f ? 1 : 0;
      // Of the 300 frames at least 285 must be unvoiced. The leeway is for chance periodicity in
      // noise; digital silence below gets none.
      EXPECT_GE(static_cast<double>(zero) / p.size(), 0.95);
    }
  }
  const std::vector<int16_t> silence(kRate, 0);
  PitchAgcState s{};
  pitchagc_init(&s);
  // One second is exactly 100 frames, so the loop needs no check for a partial frame at the end.
  for (size_t i = 0; i < silence.size(); i += kFrame) {
    float p = -1.0f;
    EXPECT_EQ(pitchagc_proc(silence.data() + i, &p, &s), 0);
    EXPECT_EQ(p, 0.0f);
  }
}

TEST(PitchAgcTest, SpeechPeriodsStayInRangeAndPausesAreUnvoiced) {
  const auto speech = apm_test::LoadSpeech(kRate);
  ASSERT_FALSE(speech.empty());
  const auto active = apm_test::SpeechActivity(speech, kFrame);
  const auto p = Periods(speech);
  int voiced = 0, pause_frames = 0, pause_voiced = 0;
  for (size_t f = 0; f < p.size(); ++f) {
    if (p[f] != 0.0f) {
      ++voiced;
      EXPECT_GE(p[f], 2.0f);
      EXPECT_LE(p[f], 18.0f);
    }
    // A pause: this frame and its neighbours (the analysis looks back
    // 45 ms) are all inactive.
    bool pause = true;
    for (long d = -5; d <= 1; ++d) {
      const long g = static_cast<long>(f) + d;
      // Frames outside the recording count as inactive, so a pause may touch its beginning or end.
      if (g >= 0 && g < static_cast<long>(active.size()) && active[static_cast<size_t>(g)]) {
        pause = false;
      }
    }
    if (pause) {
      ++pause_frames;
      pause_voiced += p[f] != 0.0f ? 1 : 0;
    }
  }
  EXPECT_GT(voiced, static_cast<int>(p.size()) / 5);
  // Without enough pause frames the zero expected below would prove nothing, so the test stops
  // here.
  ASSERT_GT(pause_frames, 100);
  EXPECT_EQ(pause_voiced, 0);
}

TEST(PitchAgcTest, ActivityRisesOnVoiceAndFallsOnStationaryNoise) {
  PitchAgcState s{};
  pitchagc_init(&s);
  // The noise has an rms of about 33 and the voice a peak of about 1640, so the voice stands well
  // clear of the floor.
  const double noise_rms = 32768.0 * std::pow(10.0, -60.0 / 20.0);
  const auto noise = apm_test::PinkNoise(4 * kRate, 3);
  // The noise runs on under the same index when the voice ends after one second, so the detector
  // sees the voice stop and not a change of background.
  const auto voice = MakeVoiced(140.0, 0.03, 1.0, 32768.0 * std::pow(10.0, -26.0 / 20.0));
  float p = 0.0f;
  for (size_t i = 0; i < voice.samples.size(); i += kFrame) {
    int16_t frame[kFrame];
    for (int k = 0; k < kFrame; ++k) {
      frame[k] = static_cast<int16_t>(voice.samples[i + k] + noise[i + k] * noise_rms);
    }
    pitchagc_proc(frame, &p, &s);
  }
  std::printf("after 1 s of voice: activity %d, tilt %d\n", s.speech_activity, s.input_tilt);
  // On the detector's curve 200 of 255 means that the two clearest bands average about 8 dB above
  // their floors; 50 is reached at about 4 dB.
  EXPECT_GT(s.speech_activity, 200);
  EXPECT_GT(s.input_tilt, 0);  // a low voice: the activity sits in the low bands
  int frames = 0;
  // Three seconds of noise remain, 300 frames, so the loop can run past the limit of 200 checked
  // below and a slow fall is seen as such.
  for (size_t i = voice.samples.size(); i + kFrame <= noise.size(); i += kFrame) {
    int16_t frame[kFrame];
    for (int k = 0; k < kFrame; ++k) frame[k] = static_cast<int16_t>(noise[i + k] * noise_rms);
    pitchagc_proc(frame, &p, &s);
    ++frames;
    if (s.speech_activity < 50) break;
  }
  EXPECT_LT(s.speech_activity, 50);
  EXPECT_LE(frames, 200);
  std::printf("activity below 50 after %d frames of noise alone\n", frames);
}

// The tilt weights add up to a positive number, so activity spread evenly over the bands gives a
// positive tilt. A negative one needs the bands above 2 kHz to dominate.
TEST(PitchAgcTest, TiltIsNegativeForHighPassedNoiseBursts) {
  PitchAgcState s{};
  pitchagc_init(&s);
  const auto noise = apm_test::WhiteNoise(3 * kRate, 11);
  float p = 0.0f;
  double d1 = 0.0, d2 = 0.0, d3 = 0.0;
  int sum_tilt = 0, bursts = 0;
  for (size_t i = 0; i + kFrame <= noise.size(); i += kFrame) {
    const size_t frame_no = i / kFrame;
    // The 30 quiet frames before each burst let the noise floors settle low; a steady loud signal
    // would be taken into the floor and lose its activity.
    const bool burst = frame_no % 40 >= 30;  // 100 ms bursts every 400 ms
    int16_t frame[kFrame];
    for (int k = 0; k < kFrame; ++k) {
      // The difference is computed in quiet frames too, so its three delays hold the true past
      // when a burst starts.
      const double w = noise[i + k];
      // Third difference: high-passed by 18 dB per octave.
      const double hp = w - 3.0 * d1 + 3.0 * d2 - d3;
      d3 = d2;
      d2 = d1;
      d1 = w;
      frame[k] = static_cast<int16_t>(burst ? hp * 1000.0 : w * 10.0);
    }
    pitchagc_proc(frame, &p, &s);
    // The first three frames of a burst are left out, because the band ratios move a quarter of
    // the way per frame and have covered just 58 % of a step by then. Seven bursts with seven
    // frames each are averaged.
    if (burst && frame_no % 40 >= 33) {
      sum_tilt += s.input_tilt;
      ++bursts;
    }
  }
  std::printf("mean tilt in high-passed noise bursts: %d\n", sum_tilt / bursts);
  EXPECT_LT(sum_tilt / bursts, 0);
}

// A 300 Hz voice has a lag of about 53 samples, below the limit of 60, so the second half must
// never enter the state.
TEST(PitchAgcTest, LowPitchStateEntersAtTheFifthLowFrameAndIsReDecided) {
  const auto low = MakeVoiced(100.0, 0.0, 3.0, 10000.0);  // lag 160
  PitchAgcState s{};
  pitchagc_init(&s);
  int low_frames = 0;
  int entered_at = -1;
  std::vector<int> states;
  for (size_t i = 0; i + kFrame <= low.samples.size(); i += kFrame) {
    float p = 0.0f;
    const int st = pitchagc_proc(low.samples.data() + i, &p, &s);
    states.push_back(st);
    // The current frame is counted before the state is looked at, so the fifth low frame is itself
    // the one that returns 1.
    if (std::abs(s.lags[0]) >= kPitchAgcLowLag) ++low_frames;
    if (st == 1 && entered_at < 0) {
      entered_at = static_cast<int>(states.size()) - 1;
      EXPECT_EQ(low_frames, 5);
    }
  }
  ASSERT_GE(entered_at, 0);
  // Held for 50 frames after entering, re-decided on the 51st (still low).
  for (int k = entered_at; k < entered_at + 51 && k < static_cast<int>(states.size()); ++k) {
    EXPECT_EQ(states[static_cast<size_t>(k)], 1) << k;
  }
  EXPECT_EQ(s.low_pitch_state, 1);

  const auto high = MakeVoiced(300.0, 0.0, 2.0, 10000.0);
  PitchAgcState h{};
  pitchagc_init(&h);
  for (size_t i = 0; i + kFrame <= high.samples.size(); i += kFrame) {
    float p = 0.0f;
    EXPECT_EQ(pitchagc_proc(high.samples.data() + i, &p, &h), 0);
  }
}

TEST(PitchAgcTest, ReDecisionDropsTheStateWhenTheVoiceRises) {
  PitchAgcState s{};
  pitchagc_init(&s);
  const auto low = MakeVoiced(100.0, 0.0, 0.3, 10000.0);
  const auto high = MakeVoiced(300.0, 0.0, 1.0, 10000.0);
  float p = 0.0f;
  for (size_t i = 0; i + kFrame <= low.samples.size(); i += kFrame) {
    pitchagc_proc(low.samples.data() + i, &p, &s);
  }
  ASSERT_EQ(s.low_pitch_state, 1);
  // If the state had lasted 20 frames here, out[0] to out[29] would be its frames 21 to 50 and
  // out[30] the 51st, which is the index 50 - 20.
  const int already = s.state_frames;
  std::vector<int> out;
  for (size_t i = 0; i + kFrame <= high.samples.size(); i += kFrame) {
    out.push_back(pitchagc_proc(high.samples.data() + i, &p, &s));
  }
  // Frames 1..50 of the state return 1, the 51st re-decides: too few low
  // frames, so the state ends.
  const size_t decide = static_cast<size_t>(50 - already);
  for (size_t k = 0; k < decide; ++k) EXPECT_EQ(out[k], 1) << k;
  EXPECT_EQ(out[decide], 0);
  EXPECT_EQ(s.low_pitch_state, 0);
}

TEST(PitchAgcTest, SecondInitChangesNothing) {
  PitchAgcState s{};
  pitchagc_init(&s);
  const auto v = MakeVoiced(120.0, 0.0, 0.2, 8000.0);
  float p = 0.0f;
  for (size_t i = 0; i + kFrame <= v.samples.size(); i += kFrame) {
    pitchagc_proc(v.samples.data() + i, &p, &s);
  }
  PitchAgcState copy;
  std::memcpy(static_cast<void*>(&copy), &s, sizeof(s));
  pitchagc_init(&s);
  // A bytewise comparison works because the state consists of 4-byte integers and floats, with no
  // padding between them.
  EXPECT_EQ(std::memcmp(&copy, &s, sizeof(s)), 0);
  // Clearing the field makes the next set-up a full one, and the values that the voice had moved
  // must be back at their start. Noise level 1200 is 100 times the bias of 12.
  s.initialised = 0;
  pitchagc_init(&s);
  EXPECT_EQ(s.last_voicing, 1);
  EXPECT_EQ(s.lags[0], 0);
  EXPECT_EQ(s.speech_activity, 0);
  EXPECT_EQ(s.vad.counter, 15);
  EXPECT_EQ(s.vad.smoothed_ratio[0], 25600);
  EXPECT_EQ(s.vad.noise_bias[3], 12);
  EXPECT_EQ(s.vad.noise_level[3], 1200.0f);
}

// The base of 0.596 drops by up to 0.1 with activity, by 0.15 after a voiced frame and by up to
// 0.1 with positive tilt. A Q15 tilt cannot reach the upper clamp (at most about 0.696), so the
// last case uses -200000, which would give 1.206.
TEST(PitchAgcTest, ThresholdFormula) {
  using corvan_pitch::VoicingThreshold;
  EXPECT_FLOAT_EQ(VoicingThreshold(0, 1, 0), 0.596f);
  EXPECT_NEAR(VoicingThreshold(256, 0, 0), 0.596 - 0.1 - 0.15, 1e-6);
  EXPECT_NEAR(VoicingThreshold(128, 1, 16384), 0.596 - 0.05 - 0.05, 1e-6);
  EXPECT_NEAR(VoicingThreshold(255, 0, 32767), 0.596 - 0.1 * 255 / 256 - 0.15 - 0.1 * 32767 / 32768,
              1e-6);
  EXPECT_EQ(VoicingThreshold(0, 1, -200000), 1.0f);
}

TEST(PitchAgcTest, WindowsRiseAndFallAsSines) {
  const float* r = corvan_pitch::RisingWindow();
  const float* f = corvan_pitch::FallingWindow();
  EXPECT_EQ(r[0], 0.0f * 0.5f + 0.5f * 0.0951998f);
  for (int i = 0; i < 32; ++i) {
    const double t = (i + 1) * M_PI / 66.0;
    EXPECT_NEAR(r[i], std::sin(t), 0.01) << i;
    EXPECT_NEAR(f[i], std::cos(t), 0.01) << i;
  }
  // Near the flat top of a sine neighbouring values differ by less than the 0.01 tolerance, so the
  // order is checked on its own.
  for (int i = 1; i < 32; ++i) {
    EXPECT_GT(r[i], r[i - 1]);
    EXPECT_LT(f[i], f[i - 1]);
  }
}

TEST(PitchCoreTest, DecimationHalvesTheRateWithoutRounding) {
  // A slow sine keeps its amplitude; a tone near the new Nyquist is cut.
  std::vector<float> low(640), high(640), out(320);
  for (int i = 0; i < 640; ++i) {
    low[i] = 1000.5f * static_cast<float>(std::sin(2 * M_PI * 200.0 * i / 16000.0));
    // At the halved rate of 8 kHz this tone would fold down to 500 Hz, so what is left in the
    // output is what the filter let through.
    high[i] = 1000.0f * static_cast<float>(std::sin(2 * M_PI * 7500.0 * i / 16000.0));
  }
  corvan_pitch::Decimate2(low.data(), 640, out.data());
  double max = 0;
  bool fraction = false;
  // The first 100 outputs are skipped to keep the filter's start-up out of the peak.
  for (int i = 100; i < 320; ++i) {
    max = std::max(max, std::fabs(static_cast<double>(out[i])));
    // One output with a fractional part is enough to show that the samples are not rounded to
    // integers on the way.
    fraction = fraction || out[i] != std::trunc(out[i]);
  }
  EXPECT_NEAR(Db(max / 1000.5), 0.0, 0.3);
  EXPECT_TRUE(fraction);
  corvan_pitch::Decimate2(high.data(), 640, out.data());
  max = 0;
  for (int i = 100; i < 320; ++i) max = std::max(max, std::fabs(static_cast<double>(out[i])));
  EXPECT_LT(Db(max / 1000.0), -10.0);
}

TEST(PitchCoreTest, UnvoicedWhenBelowThreshold2) {
  // A clean periodic residual: voiced with threshold 0.5, unvoiced with 1.
  std::vector<float> x(480);
  for (int i = 0; i < 480; ++i) x[i] = (i % 100 == 0) ? 20000.0f : 0.0f;
  int lags[2] = {-1, -1};
  int16_t index = -1;
  int8_t contour = -1;
  float corr = 0.0f;
  EXPECT_EQ(CorvanApm_silk_pitch_analysis_core_FLP(x.data(), lags, &index, &contour, &corr, 0, 16,
                                                   2, 2, 0.74f, 0.5f),
            0);
  EXPECT_NEAR(lags[0], 100, 1);
  EXPECT_NEAR(lags[1], 100, 1);
  EXPECT_GT(corr, 0.5f);
  EXPECT_EQ(CorvanApm_silk_pitch_analysis_core_FLP(x.data(), lags, &index, &contour, &corr, 0, 16,
                                                   2, 2, 0.74f, 1.0f),
            1);
  // The lags still hold about 100 from the voiced call, so zeros here prove that the unvoiced path
  // writes them.
  EXPECT_EQ(lags[0], 0);
  EXPECT_EQ(lags[1], 0);
}

TEST(PitchCoreDeathTest, RateComplexityAndThresholdsAreChecked) {
  std::vector<float> x(480, 0.0f);
  int lags[2];
  int16_t index;
  int8_t contour;
  float corr = 0.0f;
  // Each call below puts one argument out of range and keeps the others valid, so the message
  // matched belongs to that argument's check.
  auto call = [&](int khz, int complexity, float t1, float t2) {
    CorvanApm_silk_pitch_analysis_core_FLP(x.data(), lags, &index, &contour, &corr, 0, khz,
                                           complexity, 2, t1, t2);
  };
  EXPECT_DEATH(call(11, 2, 0.5f, 0.5f), "fs_khz");
  EXPECT_DEATH(call(16, 3, 0.5f, 0.5f), "complexity");
  EXPECT_DEATH(call(16, 2, 1.5f, 0.5f), "thres1");
  EXPECT_DEATH(call(16, 2, 0.5f, -0.1f), "thres2");
}

}  // namespace
