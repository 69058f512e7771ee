// Reverberators, echoes, phaser and tremolo, measured on their signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "audio/effects/delay_effects.h"
#include "audio/effects/phaser.h"
#include "audio/effects/reverb.h"
#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"
#include "audio/effects/voice_changer_state.h"

namespace {

using aem_test::AemLogCapture;

// Mean square of x[from, from + len).
double Energy(const std::vector<int16_t>& x, size_t from, size_t len) {
  double e = 0;
  for (size_t i = from; i < from + len && i < x.size(); ++i) e += double(x[i]) * x[i];
  return e / static_cast<double>(len);
}

// Decay time to -60 dB from a line fitted to the backward-integrated energy
// (x from `skip` on) between `hi_db` and `lo_db` below its start.
double DecayMs(const std::vector<int16_t>& x, int rate, size_t skip, double hi_db, double lo_db) {
  std::vector<double> edc(x.size() - skip + 1, 0.0);
  for (size_t i = x.size(); i-- > skip;) edc[i - skip] = edc[i - skip + 1] + double(x[i]) * x[i];
  double st = 0, sd = 0, stt = 0, std_ = 0;
  int n = 0;
  for (size_t i = 0; i + 1 < edc.size(); i += 48) {
    const double db = 10 * std::log10(edc[i] / edc[0]);
    if (db > -hi_db || db < -lo_db) continue;
    const double t = 1000.0 * static_cast<double>(i) / rate;
    st += t, sd += db, stt += t * t, std_ += t * db;
    ++n;
  }
  const double slope = (n * std_ - st * sd) / (n * stt - st * st);  // dB per ms
  return -60.0 / slope;
}

TEST(ModulatedEchoTest, VibratoDelaySwingsBetween2And24ms) {
  const int rate = 48000;
  vc_channel_memory* raw = nullptr;
  ASSERT_EQ(audio_voicechange_create(&raw), 0);
  std::unique_ptr<vc_channel_memory, int (*)(vc_channel_memory*)> vc(raw, audio_voicechange_free);
  ASSERT_EQ(audio_voicechange_init(vc.get(), 1, rate, 1, 0, 0, 0), 0);
  ASSERT_EQ(audio_voicechange_set(vc.get(), "key", 5, nullptr), 0);
  EXPECT_EQ(vc->echo.Echo_D, 624);
  // Low-passed noise stays correlated while the delay slides within a window.
  const auto white = aem_test::WhiteNoise(2 * rate, 4000, 11);
  std::vector<int16_t> noise(white.size(), 0);
  double acc = 0;
  for (size_t i = 0; i < white.size(); ++i) {
    acc = 0.96 * acc + 0.04 * white[i];
    noise[i] = static_cast<int16_t>(8 * acc);
  }
  std::vector<int16_t> out;
  std::vector<int16_t> block(5 * 480);
  for (size_t at = 0; at < noise.size(); at += 480) {
    int32_t n = 0;
    ASSERT_EQ(audio_voicechange_proc(vc.get(), noise.data() + at, 480, block.data(), &n), 0);
    ASSERT_EQ(n, 480);
    out.insert(out.end(), block.begin(), block.begin() + n);
  }
  // Delay of each 5 ms window by cross-correlation.
  const int w = rate / 200;
  std::vector<double> times, lags;
  for (int at = 1300; at + w <= static_cast<int>(out.size()); at += w) {
    double best = -1e300;
    int best_lag = 0;
    for (int lag = 0; lag <= 1250; ++lag) {
      double c = 0, e = 1e-9;
      for (int i = 0; i < w; ++i) {
        const double x = noise[static_cast<size_t>(at + i - lag)];
        c += double(out[static_cast<size_t>(at + i)]) * x;
        e += x * x;
      }
      c /= std::sqrt(e);
      if (c > best) best = c, best_lag = lag;
    }
    times.push_back((at + w / 2.0) / rate);
    lags.push_back(1000.0 * best_lag / rate);
  }
  // A three-window median takes out the odd window whose noise matches badly.
  std::vector<double> smooth(lags.size());
  for (size_t i = 0; i < lags.size(); ++i) {
    double a = lags[i ? i - 1 : i], b = lags[i], c = lags[i + 1 < lags.size() ? i + 1 : i];
    smooth[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
  }
  lags = smooth;
  EXPECT_NEAR(*std::min_element(lags.begin(), lags.end()), 2.0, 0.5);
  EXPECT_NEAR(*std::max_element(lags.begin(), lags.end()), 24.0, 0.5);
  // The modulation frequency that fits the measured delays best.
  double best_f = 0, best_err = 1e300;
  for (double f = 2.3; f <= 2.6; f += 0.001) {
    double err = 0;
    for (size_t i = 0; i < lags.size(); ++i) {
      const double d = 13.0 + 11.0 * std::sin(2 * M_PI * f * times[i]);
      err += (d - lags[i]) * (d - lags[i]);
    }
    if (err < best_err) best_err = err, best_f = f;
  }
  std::printf("vibrato delay %.2f to %.2f ms, %.3f Hz\n", *std::min_element(lags.begin(), lags.end()),
              *std::max_element(lags.begin(), lags.end()), best_f);
  EXPECT_NEAR(best_f, 2.461, 2.461 * 0.02);
}

TEST(ModulatedEchoTest, RefusesDelaysBeyondItsHistory) {
  AemLogCapture log;
  auto e = std::make_unique<mEcho>();
  AU_echo_clear(e.get());
  e->channels = 1;
  e->sample_rate = 48000;
  e->delay = 280.0f;  // 13440 samples
  EXPECT_EQ(AU_echo_cfg(e.get()), -2);
  e->delay = 100.0f;
  EXPECT_EQ(AU_echo_cfg(e.get()), 0);
  EXPECT_EQ(e->Echo_D, 4800);
  e->channels = 3;
  int16_t x[6] = {};
  EXPECT_EQ(AU_echo_proc(e.get(), x, 6, x), -2);
  EXPECT_EQ(log.Count("(effect: "), 2);
}

mReverb* VoiceChangerReverb() {
  auto* r = new mReverb{};
  r->cfg.channels = 1;
  r->cfg.sample_rate = 48000;
  r->cfg.dry = 0.38f;
  r->cfg.wet = 0.09f;
  r->cfg.ap1 = 2.3f;
  r->cfg.ap2 = 1.2f;
  r->cfg.reverb_time = 1300.0f;
  return r;
}

TEST(SchroederReverbTest, DelaysEchoesAndDecay) {
  std::unique_ptr<mReverb> r(VoiceChangerReverb());
  ASSERT_EQ(AU_reverb_cfg(r.get()), 0);
  const float combs[4] = {1440, 1680, 1920, 2160};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r->cfg.comb_delay[k], combs[k]);
  EXPECT_NEAR(r->cfg.ap_delay[0], 110.4, 1e-3);
  EXPECT_NEAR(r->cfg.ap_delay[1], 57.6, 1e-3);
  std::vector<int16_t> in(3 * 48000, 0), out(in.size());
  in[0] = 10000;
  for (size_t at = 0; at < in.size(); at += 960) ASSERT_EQ(AU_reverb_proc(r.get(), in.data() + at, 960, out.data() + at), 0);
  EXPECT_EQ(out[0], static_cast<int16_t>(0.38f * 10000 + 0.09f * (0.7f * (0.7f * 40000))));
  for (int k = 0; k < 4; ++k) {
    const size_t d = static_cast<size_t>(combs[k]);
    EXPECT_GT(std::abs(out[d]), 250) << d;
    EXPECT_GT(std::abs(out[d]), 2 * std::abs(out[d - 1])) << d;
  }
  const double decay = DecayMs(out, 48000, 2400, 5, 35);
  std::printf("Schroeder decay time %.0f ms\n", decay);
  EXPECT_NEAR(decay, 1300, 1300 * 0.15);
}

TEST(SchroederReverbTest, RefusedConfigurations) {
  AemLogCapture log;
  struct Case {
    float ap1, ap2;
    int comb_mode, channels;
  };
  const Case cases[] = {{1.2f, 2.3f, 0, 1}, {2.3f, 0.0f, 0, 1}, {5.1f, 1.2f, 0, 1},
                        {2.3f, 2.3f, 0, 1}, {2.3f, 1.2f, 2, 1}, {2.3f, 1.2f, 0, 3}};
  for (const Case& c : cases) {
    std::unique_ptr<mReverb> r(VoiceChangerReverb());
    r->cfg.ap1 = c.ap1;
    r->cfg.ap2 = c.ap2;
    r->cfg.comb_mode = c.comb_mode;
    r->cfg.channels = c.channels;
    EXPECT_EQ(AU_reverb_cfg(r.get()), -2) << c.ap1 << " " << c.ap2;
  }
  EXPECT_EQ(log.Count("(effect: "), 6);
  std::unique_ptr<mReverb> r(VoiceChangerReverb());
  r->cfg.ap1 = 5.0f;
  EXPECT_EQ(AU_reverb_cfg(r.get()), 0);
  int16_t x[3] = {};
  r->cfg.channels = 2;
  EXPECT_EQ(AU_reverb_proc(r.get(), x, 3, x), -2);
}

// Slope in dB per second of the energy of x in 50 ms windows over [from_ms, to_ms).
double EnergySlopeDbPerS(const std::vector<int16_t>& x, int rate, int from_ms, int to_ms) {
  const size_t w = static_cast<size_t>(rate / 20);
  double st = 0, sd = 0, stt = 0, std_ = 0;
  int n = 0;
  for (int ms = from_ms; ms + 50 <= to_ms; ms += 50) {
    const double t = ms / 1000.0;
    const double db = 10 * std::log10(Energy(x, static_cast<size_t>(ms) * rate / 1000, w) + 1e-9);
    st += t, sd += db, stt += t * t, std_ += t * db;
    ++n;
  }
  return (n * std_ - st * sd) / (n * stt - st * st);
}

// The voice changer's reverberator at 48000 Hz with combs of mode 1
// (y = x[i - D] + g y[i - D]): the wet path stays silent until the first comb.
std::unique_ptr<mReverb> DelayedCombReverb(int channels) {
  std::unique_ptr<mReverb> r(VoiceChangerReverb());
  r->cfg.comb_mode = 1;
  r->cfg.channels = channels;
  EXPECT_EQ(AU_reverb_cfg(r.get()), 0);
  return r;
}

// One channel with a dry and a wet gain per sample, against the figures of
// the configuration: combs at 30, 35, 40 and 45 ms, all-passes of 110 and 57
// samples with gain 0.7, and 60 dB of decay in the reverberation time.
TEST(SchroederReverbTest, PerSampleGainsGiveTheLevelsDelaysAndDecay) {
  const int rate = 48000;
  const size_t n = 2 * rate;
  std::vector<int16_t> in(n, 0);
  in[0] = 10000;
  std::vector<float> dry(n, 0.5f), wet(n, 1.0f);
  dry[0] = 0.25f;     // the dry level of this very sample
  wet[1680] = 2.0f;   // comb 2's first echo, doubled
  wet[1920] = 0.0f;   // comb 3's, removed
  auto r = DelayedCombReverb(1);
  std::vector<int16_t> out(n);
  for (size_t at = 0; at < n; at += 960) {
    ASSERT_EQ(kelvawithset(&r->state[0], &r->cfg, in.data() + at, 960, out.data() + at,
                           dry.data() + at, wet.data() + at), 0);
  }
  EXPECT_EQ(out[0], 2500);
  // Nothing reaches the output before the shortest comb, 30 ms.
  for (size_t i = 1; i < 1440; ++i) ASSERT_EQ(out[i], 0) << i;
  // Each comb's first echo passes both all-passes at delay 0: 0.7 x 0.7.
  EXPECT_NEAR(out[1440], 4900, 1);
  EXPECT_NEAR(out[1680], 9800, 1);
  EXPECT_EQ(out[1920], 0);
  EXPECT_NEAR(out[2160], 4900, 1);
  // The all-passes' first taps: 57 samples (all-pass 2) and 110 samples
  // (all-pass 1) after the first echo, each 0.7 x (1 - 0.7 x 0.7) of it.
  for (size_t i = 1441; i < 1497; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_NEAR(out[1497], 3570, 1);
  EXPECT_NEAR(out[1550], 3570, 1);

  // The decay: -60 dB in 1300 ms. With a wet gain rising by as much per
  // sample the tail keeps its level.
  in[0] = 20000;
  struct Run {
    const char* name;
    bool compensated;
    double slope;  // dB per second
  } runs[] = {{"constant gains", false, -60.0 / 1.3}, {"rising wet gain", true, 0.0}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    r = DelayedCombReverb(1);
    for (size_t i = 0; i < n; ++i) {
      dry[i] = 0.0f;
      wet[i] = run.compensated ? static_cast<float>(std::pow(10.0, 3.0 * i / rate / 1.3)) : 1.0f;
    }
    for (size_t at = 0; at < n; at += 480) {
      ASSERT_EQ(kelvawithset(&r->state[0], &r->cfg, in.data() + at, 480, out.data() + at,
                             dry.data() + at, wet.data() + at), 0);
    }
    const double slope = EnergySlopeDbPerS(out, rate, 100, 700);
    std::printf("%s: %.1f dB/s\n", run.name, slope);
    EXPECT_NEAR(slope, run.slope, 0.15 * 60.0 / 1.3);
  }
  // Refused: gains missing.
  EXPECT_EQ(kelvawithset(&r->state[0], &r->cfg, in.data(), 10, out.data(), nullptr, wet.data()),
            -2);
  EXPECT_EQ(kelvawithset(&r->state[0], &r->cfg, in.data(), 10, out.data(), dry.data(), nullptr),
            -2);
}

// Two interleaved channels with gains per frame: each channel is its own
// reverberator, and the gains of frame f apply to both of its samples.
TEST(SchroederReverbTest, PerFrameGainsOnTwoChannels) {
  AemLogCapture log;
  const int rate = 48000;
  const size_t frames = rate;
  std::vector<int16_t> in(2 * frames, 0);
  in[0] = 10000;                 // left, frame 0
  in[2 * 241 + 1] = -8000;       // right, frame 241
  std::vector<float> dry(frames), wet(frames);
  for (size_t f = 0; f < frames; ++f) {
    dry[f] = 0.5f + 0.25f * static_cast<float>(f % 3);
    wet[f] = 1.0f + 0.25f * static_cast<float>(f % 7);
  }
  // Blocks of 2400 frames, longer than the channels are split in.
  auto r = DelayedCombReverb(2);
  std::vector<int16_t> out(in.size());
  for (size_t f = 0; f < frames; f += 2400) {
    ASSERT_EQ(reverbforPLC_proc(r.get(), in.data() + 2 * f, 4800, out.data() + 2 * f,
                                dry.data() + f, wet.data() + f), 0);
  }
  auto left = [&](size_t f) { return out[2 * f]; };
  auto right = [&](size_t f) { return out[2 * f + 1]; };
  EXPECT_EQ(left(0), 5000);
  EXPECT_EQ(right(241), -6000);  // dry gain 0.75
  EXPECT_EQ(right(0), 0);
  EXPECT_EQ(left(241), 0);
  // First echoes 30 ms after each channel's impulse, with that frame's wet
  // gain (2.25 and 1.25).
  EXPECT_NEAR(left(1440), 11025, 1);
  EXPECT_NEAR(right(241 + 1440), -4900, 1);
  for (size_t f = 1; f < 1440; ++f) ASSERT_EQ(left(f), 0) << f;
  for (size_t f = 0; f < 241 + 1440; ++f) {
    if (f == 241) continue;
    ASSERT_EQ(right(f), 0) << f;
  }
  // With noise on both channels: each channel alone, through the one-channel
  // entry in one call, gives the same samples.
  const auto noise = aem_test::WhiteNoise(static_cast<int>(2 * frames), 3000, 5);
  for (size_t i = 0; i < in.size(); ++i) in[i] = noise[i];
  r = DelayedCombReverb(2);
  for (size_t f = 0; f < frames; f += 2400) {
    ASSERT_EQ(reverbforPLC_proc(r.get(), in.data() + 2 * f, 4800, out.data() + 2 * f,
                                dry.data() + f, wet.data() + f), 0);
  }
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    auto mono = DelayedCombReverb(1);
    std::vector<int16_t> x(frames), y(frames);
    for (size_t f = 0; f < frames; ++f) x[f] = in[2 * f + c];
    ASSERT_EQ(kelvawithset(&mono->state[0], &mono->cfg, x.data(), static_cast<int32_t>(frames),
                           y.data(), dry.data(), wet.data()), 0);
    for (size_t f = 0; f < frames; ++f) ASSERT_EQ(out[2 * f + c], y[f]) << f;
  }
  // Refused: gains missing, or half a frame.
  EXPECT_EQ(reverbforPLC_proc(r.get(), in.data(), 10, out.data(), nullptr, wet.data()), -2);
  EXPECT_EQ(reverbforPLC_proc(r.get(), in.data(), 9, out.data(), dry.data(), wet.data()), -2);
  EXPECT_EQ(log.Count("(effect: "), 2);
}

struct ReverbDeleter {
  void operator()(Reverb* r) const { Reverb_Delete(r); }
};
using ReverbPtr = std::unique_ptr<Reverb, ReverbDeleter>;

// Impulse response of n samples in 480-sample calls.
std::vector<int16_t> Impulse(Reverb* r, int16_t level, size_t n) {
  std::vector<int16_t> in(n, 0), out(n);
  in[0] = level;
  for (size_t at = 0; at < n; at += 480) {
    int32_t count = 0;
    EXPECT_EQ(Reverb_Process(r, in.data() + at, 480, out.data() + at, &count), 0);
    EXPECT_EQ(count, 480);
  }
  return out;
}

size_t Onset(const std::vector<int16_t>& out) {
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] != 0) return i;
  }
  return out.size();
}

TEST(PresetReverbTest, RefusalsAndTheDryPath) {
  AemLogCapture log;
  EXPECT_EQ(Reverb_Create(0, 48000), nullptr);
  EXPECT_EQ(Reverb_Create(9, 48000), nullptr);
  EXPECT_EQ(log.Count("Reverb Create:mode is erro!!! mode 0 \n"), 1);
  EXPECT_EQ(log.Count("Reverb Create:mode is erro!!! mode 9 \n"), 1);
  EXPECT_EQ(Reverb_Create(1, 96000), nullptr);
  int16_t x[4] = {};
  int32_t n = 0;
  EXPECT_EQ(Reverb_Process(nullptr, x, 4, x, &n), -1);
  EXPECT_EQ(log.Count("Reverb Process: input is erro handle"), 1);
  EXPECT_EQ(Reverb_ResetPreMode(nullptr, 1), -1);
  EXPECT_EQ(log.Count("Reverb Reset PreMode: erro handle is NULL \n"), 1);
  Reverb_Delete(nullptr);
  EXPECT_EQ(log.Count("Reverb Delete is erro handle is NULL \n"), 1);
  ReverbPtr r(Reverb_Create(2, 48000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Reverb_ResetPreMode(r.get(), 9), -2);
  EXPECT_EQ(Impulse(r.get(), 10000, 480)[0], static_cast<int16_t>(10000 * std::pow(10.0f, -0.25f)));
}

TEST(PresetReverbTest, ResetMovesThePreDelayAndKeepsTheMemories) {
  const int rate = 48000;
  ReverbPtr fresh2(Reverb_Create(2, rate));
  const size_t onset2 = Onset(Impulse(fresh2.get(), 20000, 9600));
  ReverbPtr fresh8(Reverb_Create(8, rate));
  const size_t onset8 = Onset(Impulse(fresh8.get(), 20000, 9600));
  ReverbPtr fresh1(Reverb_Create(1, rate));
  EXPECT_EQ(fresh1->pre_delay_samples, 960);
  // From 1 to 2: no pre-delay from the next call on.
  ReverbPtr r(Reverb_Create(1, rate));
  Impulse(r.get(), 0, 4800);
  ASSERT_EQ(Reverb_ResetPreMode(r.get(), 2), 0);
  EXPECT_EQ(Onset(Impulse(r.get(), 20000, 9600)), onset2);
  // From 2 to 8: 32 ms of silence enter the wet path.
  ReverbPtr r2(Reverb_Create(2, rate));
  Impulse(r2.get(), 0, 4800);
  ASSERT_EQ(Reverb_ResetPreMode(r2.get(), 8), 0);
  EXPECT_EQ(Onset(Impulse(r2.get(), 20000, 9600)), onset8);
  EXPECT_EQ(onset8, 1536 + static_cast<size_t>(r2->bank[0].comb[0].length) + 0u);
  // A reset keeps the tail: the old preset's sound goes on into the new one.
  ReverbPtr r3(Reverb_Create(7, rate));
  Impulse(r3.get(), 20000, 4800);
  ASSERT_EQ(Reverb_ResetPreMode(r3.get(), 3), 0);
  EXPECT_GT(Energy(Impulse(r3.get(), 0, 4800), 0, 4800), 100.0);
}

TEST(PresetReverbTest, DecaysMonotonicallyAndLongerWithReverberance) {
  const int rate = 48000;
  ReverbPtr r(Reverb_Create(7, rate));
  const auto ir = Impulse(r.get(), 30000, 4 * 48000);
  const size_t w = 2400;  // 50 ms
  size_t peak = 1;
  for (size_t at = w; at + w <= ir.size(); at += w) {
    if (Energy(ir, at, w) > Energy(ir, peak * w, w)) peak = at / w;
  }
  for (size_t at = (peak + 1) * w; at + 2 * w <= ir.size() && Energy(ir, at, w) > 1.0; at += w) {
    EXPECT_LT(Energy(ir, at + w, w), Energy(ir, at, w)) << at;
  }
  // Reverberance sweep at the room size of preset 4.
  double last = 0;
  for (float reverberance : {20.0f, 50.0f, 80.0f}) {
    ReverbPtr s(Reverb_Create(4, rate));
    s->feedback = 1.0f - std::exp((reverberance + 10.032065f) / -28.12663f);
    const double t = DecayMs(Impulse(s.get(), 30000, 3 * 48000), rate, 4800, 3, 30);
    std::printf("reverberance %.0f %%: decay %.0f ms\n", reverberance, t);
    EXPECT_GT(t, last * 1.2) << reverberance;
    last = t;
  }
}

TEST(PresetReverbTest, FullScaleNeverGivesMinus32768) {
  for (int preset = 1; preset <= 8; ++preset) {
    ReverbPtr r(Reverb_Create(preset, 48000));
    std::vector<int16_t> sq(480), out(480);
    for (int b = 0; b < 200; ++b) {
      for (int i = 0; i < 480; ++i) sq[static_cast<size_t>(i)] = (i / 55) % 2 ? 32767 : -32768;
      int32_t n = 0;
      Reverb_Process(r.get(), sq.data(), 480, out.data(), &n);
      for (int16_t v : out) ASSERT_GT(v, -32768) << preset;
    }
  }
}

TEST(FeedbackEchoTest, ImpulseBlocksAndRange) {
  auto e = std::make_unique<FeedbackEcho>();
  ASSERT_EQ(FeedbackEcho_Config(e.get(), 16000, 0.2f, 0.5f), 0);
  EXPECT_EQ(e->delay, 3200);
  std::vector<int16_t> in(16000, 0);
  in[0] = 10000;
  std::vector<std::vector<int16_t>> streams;
  for (int block : {160, 320, 1024}) {
    ASSERT_EQ(FeedbackEcho_Config(e.get(), 16000, 0.2f, 0.5f), 0);
    std::vector<int16_t> out(in.size());
    for (size_t at = 0; at < in.size(); at += static_cast<size_t>(block)) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), in.size() - at));
      int32_t count = 0;
      ASSERT_EQ(FeedbackEcho_Process(e.get(), in.data() + at, n, out.data() + at, &count), 0);
      ASSERT_EQ(count, n);
    }
    streams.push_back(out);
  }
  EXPECT_EQ(streams[0][0], 5000);
  EXPECT_EQ(streams[0][3200], 2500);
  EXPECT_EQ(streams[0][6400], 1250);
  EXPECT_EQ(streams[0][1], 0);
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(streams[0], streams[2]);
  int16_t big[1025] = {};
  int32_t n = 0;
  AemLogCapture log;
  EXPECT_EQ(FeedbackEcho_Process(e.get(), big, 1025, big, &n), -2);
  std::vector<int16_t> sq(1000), out(1000);
  for (int b = 0; b < 50; ++b) {
    for (int i = 0; i < 1000; ++i) sq[static_cast<size_t>(i)] = (i / 40) % 2 ? 32767 : -32768;
    FeedbackEcho_Process(e.get(), sq.data(), 1000, out.data(), &n);
    for (int16_t v : out) ASSERT_GT(v, -32768);
  }
}

TEST(PhaserTest, CombEchoesWithUnitEqualiser) {
  auto p = std::make_unique<Phaser>();
  ASSERT_EQ(Phaser_Init(p.get()), 0);
  ASSERT_EQ(Phaser_Config(p.get(), 48000, 0.013f, 0.0f, 2.0f, 0.8f), 0);
  EXPECT_EQ(p->base, 624);
  const float ones[FFT_EQ_BANDS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  FftEq_SetBandGains(&p->eq, ones);
  // Where the equaliser alone puts the impulse.
  FftEq eq;
  ASSERT_EQ(FftEq_Create(&eq, 44100, FFT_EQ_BANDS), 0);
  const size_t total = 48000;
  std::vector<int16_t> in(total, 0), alone(total), out(total);
  in[100] = 10000;
  for (size_t at = 0; at < total; at += 480) {
    int32_t n = 0;
    FftEq_Process(&eq, in.data() + at, 480, alone.data() + at, &n);
    ASSERT_EQ(Phaser_Process(p.get(), in.data() + at, 480, out.data() + at, &n), 0);
  }
  FftEq_Free(&eq);
  const size_t t0 = static_cast<size_t>(std::max_element(alone.begin(), alone.end()) - alone.begin());
  ASSERT_GT(alone[t0], 9000);
  // The first echo base + 1 samples after the equaliser's output, then one
  // every base + 2 samples, each 0.8 times the one before.
  int16_t expected = alone[t0];
  EXPECT_EQ(out[t0 + 625], alone[t0]);
  EXPECT_LT(std::abs(out[t0 + 624]), 50);
  for (int k = 1; k < 5; ++k) {
    const size_t at = t0 + 625 + static_cast<size_t>(k) * 626;
    expected = static_cast<int16_t>(std::trunc(expected * 0.8f));
    EXPECT_NEAR(out[at], expected, 2) << k;
  }
  AemLogCapture log;
  EXPECT_EQ(Phaser_Config(p.get(), 48000, 0.002f, 0.003f, 2.0f, 0.8f), -1);
  EXPECT_EQ(log.Count("delay greater than basic delay !!!"), 1);
  Phaser_Free(p.get());
}

TEST(TremoloTest, RangeSwingAndLongRuns) {
  Tremolo t;
  Tremolo_Init(&t);
  ASSERT_EQ(Tremolo_Config(&t, 48000, 40.0f, 0.5f), 0);
  const int rate = 48000;
  std::vector<int16_t> in(static_cast<size_t>(rate), 20000), out(in.size());
  int32_t n = 0;
  ASSERT_EQ(Tremolo_Process(&t, in.data(), rate, out.data(), &n), 0);
  double lo = 2, hi = -2;
  for (int i = 0; i < rate; ++i) {
    const double g = out[static_cast<size_t>(i)] / 20000.0;
    lo = std::min(lo, g), hi = std::max(hi, g);
    // The per-sample formula of the growing counter, exact below 2^24 samples.
    const float c = static_cast<float>(static_cast<int32_t>(i));
    const float ref = 0.5f * std::sin(c * 6.283185f * t.frequency) + 0.7f;
    ASSERT_NEAR(g, ref, 1e-4) << i;
  }
  EXPECT_NEAR(lo, 0.2, 1e-3);
  EXPECT_NEAR(hi, 1.2, 1e-3);
  // Full scale stays within 32767 in magnitude.
  Tremolo u;
  Tremolo_Init(&u);
  Tremolo_Config(&u, 48000, 40.0f, 0.5f);
  std::vector<int16_t> full(4800), fo(4800);
  for (int i = 0; i < 4800; ++i) full[static_cast<size_t>(i)] = i % 2 ? 32767 : -32768;
  Tremolo_Process(&u, full.data(), 4800, fo.data(), &n);
  for (int16_t v : fo) ASSERT_LE(std::abs(v), 32767);
  // After 10 minutes the gain still follows the same 40 Hz sine.
  const uint64_t ten_minutes = 600ull * rate;
  for (uint64_t done = static_cast<uint64_t>(rate); done < ten_minutes; done += static_cast<uint64_t>(rate)) {
    Tremolo_Process(&t, in.data(), rate, out.data(), &n);
  }
  ASSERT_EQ(Tremolo_Process(&t, in.data(), 4800, out.data(), &n), 0);
  for (int i = 0; i < 4800; ++i) {
    const double c = static_cast<double>(ten_minutes + static_cast<uint64_t>(i));
    const double ref = 0.5 * std::sin(6.283185 * static_cast<double>(t.frequency) * c) + 0.7;
    ASSERT_NEAR(out[static_cast<size_t>(i)] / 20000.0, ref, 1e-3) << i;
  }
}

}  // namespace
