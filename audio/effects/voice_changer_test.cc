// The string-keyed voice changer, its generator and buffer kit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"
#include "audio/effects/voice_changer_state.h"
#include "audio/testing/aac_test_util.h"

namespace {

using aem_test::AemLogCapture;

struct VcDeleter {
  void operator()(vc_channel_memory* vc) const { audio_voicechange_free(vc); }
};
using Vc = std::unique_ptr<vc_channel_memory, VcDeleter>;

Vc Make(int channels, int rate) {
  vc_channel_memory* vc = nullptr;
  EXPECT_EQ(audio_voicechange_create(&vc), 0);
  EXPECT_EQ(audio_voicechange_init(vc, channels, rate, 1, 0.0f, 0.0f, 0.0f), 0);
  return Vc(vc);
}

// Runs `in` through in blocks of `block`; returns everything produced and the
// count of each call.
std::vector<int16_t> Feed(vc_channel_memory* vc, const std::vector<int16_t>& in, int block,
                         std::vector<int32_t>* counts = nullptr) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(static_cast<size_t>(5 * block));
  // A tail shorter than one block is not fed, so the result can stand for less than the whole
  // input.
  for (size_t at = 0; at + static_cast<size_t>(block) <= in.size(); at += static_cast<size_t>(block)) {
    int32_t n = -1;
    EXPECT_EQ(audio_voicechange_proc(vc, in.data() + at, block, buf.data(), &n), 0);
    if (counts != nullptr) counts->push_back(n);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::vector<double> ToDouble(const std::vector<int16_t>& x, size_t from, size_t to) {
  return std::vector<double>(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(to));
}

TEST(VoiceChangerTest, KeysStoreTheirRowsAndReconfigure) {
  AemLogCapture log;
  struct Row {
    int key, voice_type, effect_type;
    float pitch;
  };
  const Row rows[] = {{1, 10, 4, -6.7f}, {2, 4, -1, 7.0f}, {3, 5, -1, 7.0f},
                      {4, 13, 1, 0.0f},  {5, -1, 5, 0.0f}, {6, -1, 1, 0.0f}};
  Vc vc = Make(1, 48000);
  // Starts from non-zero tempo, pitch and rate and flag 0, so the first row has to overwrite them
  // rather than find its expected values already there.
  audio_voicechange_init(vc.get(), 1, 48000, 0, 12.0f, 3.0f, 5.0f);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    vc->B.count = 7;  // reconfiguring empties the reframing buffers
    EXPECT_EQ(audio_voicechange_set(vc.get(), "key", r.key, nullptr), 0);
    EXPECT_EQ(vc->voice_type, r.voice_type);
    EXPECT_EQ(vc->effect_type, r.effect_type);
    EXPECT_EQ(vc->pitch, r.pitch);
    EXPECT_EQ(vc->tempo, 0.0f);
    EXPECT_EQ(vc->rate, 0.0f);
    EXPECT_EQ(vc->settings_flag, 1);
    EXPECT_EQ(vc->B.count, 0);
  }
  EXPECT_EQ(audio_voicechange_set(vc.get(), "key", 5, nullptr), 0);
  EXPECT_EQ(vc->echo.Echo_D, 624);
  for (int bad : {7, 0, -1}) {
    EXPECT_EQ(audio_voicechange_set(vc.get(), "key", bad, nullptr), 10);
    EXPECT_EQ(vc->voice_type, -1);
    EXPECT_EQ(vc->effect_type, 5);
    EXPECT_EQ(vc->echo.Echo_D, 624);
  }
  int32_t version = 0;
  EXPECT_EQ(audio_voicechange_set(vc.get(), "getversion", 0, &version), 0);
  EXPECT_EQ(version, 5);
  EXPECT_EQ(audio_voicechange_set(vc.get(), "getversion", 0, nullptr), 10);
  EXPECT_EQ(audio_voicechange_set(vc.get(), "volume", 1, nullptr), 10);
  EXPECT_EQ(audio_voicechange_set(vc.get(), nullptr, 1, nullptr), 10);
  // "vt" and "et" wait for "set".
  Vc fresh = Make(1, 48000);
  EXPECT_EQ(audio_voicechange_set(fresh.get(), "vt", -1, nullptr), 0);
  EXPECT_EQ(audio_voicechange_set(fresh.get(), "et", 1, nullptr), 0);
  // Still 0 because "vt" and "et" only store their values; the reverb is configured by the "set"
  // that follows.
  EXPECT_EQ(fresh->reverb.cfg.comb_delay[0], 0.0f);
  EXPECT_EQ(audio_voicechange_set(fresh.get(), "set", 0, nullptr), 0);
  EXPECT_EQ(fresh->reverb.cfg.comb_delay[0], 1440.0f);
  EXPECT_EQ(audio_voicechange_set(vc.get(), "vt", 0, nullptr), 0);
  EXPECT_EQ(audio_voicechange_set(vc.get(), "et", 1, nullptr), 0);
  // Values outside the documented sets are refused and change nothing.
  for (int vt : {1, 2, 3, 7, 14}) EXPECT_EQ(audio_voicechange_set(vc.get(), "vt", vt, nullptr), 10);
  for (int et : {0, 2, 3, 6}) EXPECT_EQ(audio_voicechange_set(vc.get(), "et", et, nullptr), 10);
  EXPECT_EQ(vc->voice_type, 0);
  EXPECT_EQ(vc->effect_type, 1);
  // The value 99 is accepted: the key alone selects effect 4 and pitch -6.7, and unlike key 1 it
  // leaves the voice type at 0.
  EXPECT_EQ(audio_voicechange_set(vc.get(), "robot_AlphaGo", 99, nullptr), 0);
  EXPECT_EQ(vc->voice_type, 0);
  EXPECT_EQ(vc->effect_type, 4);
  EXPECT_EQ(vc->pitch, -6.7f);
  EXPECT_EQ(vc->st.pitch, -6.7f);
  EXPECT_NEAR(vc->generator.A, 1.0f, 1e-4);
  // Matches one line for each refused set: 3 bad keys, the null version pointer, the unknown key,
  // the null key, 5 voice types and 4 effect types, 3 + 1 + 1 + 1 + 5 + 4 = 15.
  EXPECT_EQ(log.Count("[CorvanAem]: (audiovoicechange: "), 15);
}

TEST(VoiceChangerTest, RefusedValues) {
  AemLogCapture log;
  vc_channel_memory* raw = nullptr;
  ASSERT_EQ(audio_voicechange_create(&raw), 0);
  Vc vc(raw);
  for (auto [channels, rate] : {std::pair{0, 48000}, {3, 48000}, {1, 22050}, {2, 96000}}) {
    EXPECT_EQ(audio_voicechange_init(vc.get(), channels, rate, 1, 0, 0, 0), 10);
  }
  ASSERT_EQ(audio_voicechange_init(vc.get(), 2, 16000, 1, 0, 0, 0), 0);
  int16_t in[2000] = {};
  int16_t out[10000];
  int32_t n = -1;
  EXPECT_EQ(audio_voicechange_proc(vc.get(), in, 3, out, &n), 10);  // odd stereo count
  EXPECT_EQ(n, 0);
  // At 16 kHz, 20 ms is 320 samples a channel, 640 for stereo; 642 is one frame too many.
  EXPECT_EQ(AU_vc_proc(vc.get(), in, 642, out, &n), 10);  // above 20 ms a channel
  EXPECT_EQ(AU_vc_proc(vc.get(), in, 640, out, &n), 0);
  EXPECT_EQ(audio_voicechange_free(nullptr), 10);
  EXPECT_EQ(audio_voicechange_proc(nullptr, in, 2, out, &n), -1);
  EXPECT_EQ(audio_voicechange_set(nullptr, "set", 0, nullptr), -1);
  EXPECT_EQ(audio_voicechange_init(nullptr, 1, 16000, 1, 0, 0, 0), -1);
}

TEST(VoiceChangerTest, NoVoiceNoEffectReturnsTheInput) {
  Vc vc = Make(2, 16000);
  audio_voicechange_set(vc.get(), "vt", -1, nullptr);
  audio_voicechange_set(vc.get(), "et", -1, nullptr);
  audio_voicechange_set(vc.get(), "set", 0, nullptr);
  const auto noise = aem_test::WhiteNoise(16000, 3000, 7);
  // In stereo at 16 kHz these are 10, 20 and 30 ms and a single frame; 960 exceeds the 640 samples
  // of one chunk, so it also covers the split into 640 + 320.
  for (int block : {320, 640, 960, 2}) {
    std::vector<int32_t> counts;
    const auto out = Feed(vc.get(), noise, block, &counts);
    for (int32_t c : counts) EXPECT_EQ(c, block);
    // Exact equality from the first sample on, across calls: this path may neither delay nor
    // scale.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), noise.begin())) << block;
  }
}

TEST(VoiceChangerTest, FixedShiftKeepsTheLengthAndMovesTheFundamental) {
  const int rate = 16000;
  Vc vc = Make(1, rate);
  ASSERT_EQ(audio_voicechange_init(vc.get(), 1, rate, 1, 0.0f, -7.0f, 0.0f), 0);
  const auto tone = aem_test::HarmonicTone(rate, 2 * rate, 300, 6000);
  std::vector<int32_t> counts;
  const auto out = Feed(vc.get(), tone, 160, &counts);
  for (int32_t c : counts) EXPECT_EQ(c, 160);
  EXPECT_EQ(out[0], 0);  // the processor is still filling
  // Only the second half is fitted, past the filling of the processor. Seven semitones down takes
  // 300 Hz to 300 × 2^(-7/12) = 200.2 Hz, hence the 200 passed to the fit.
  const auto fit = audio_test::FitSine(ToDouble(out, rate, 2 * rate), rate, 200);
  EXPECT_NEAR(fit.frequency, 300 * std::pow(2.0, -7.0 / 12), 300 * std::pow(2.0, -7.0 / 12) * 0.02);
}

TEST(VoiceChangerTest, TempoChangeGivesWholeBlocks) {
  const int rate = 16000;
  Vc vc = Make(1, rate);
  ASSERT_EQ(audio_voicechange_init(vc.get(), 1, rate, 1, 30.0f, 0.0f, 0.0f), 0);
  const auto tone = aem_test::HarmonicTone(rate, 3 * rate, 200, 6000);
  std::vector<int32_t> counts;
  const auto out = Feed(vc.get(), tone, 320, &counts);
  bool zero = false;
  for (int32_t c : counts) {
    EXPECT_EQ(c % 320, 0);
    // At 1.3 times the speed, 320 samples in become about 246 out, less than a block, so some
    // calls must return nothing while the stage output collects.
    zero = zero || c == 0;
  }
  EXPECT_TRUE(zero);
  // 30 % faster: about 1/1.3 of the samples.
  EXPECT_NEAR(static_cast<double>(out.size()) / tone.size(), 1 / 1.3, 0.05);
}

TEST(VoiceChangerTest, LongCallsRunIn20msChunks) {
  Vc vc = Make(1, 16000);
  std::vector<int16_t> in(480, 100), out(5 * 480);
  int32_t n = 0;
  ASSERT_EQ(audio_voicechange_proc(vc.get(), in.data(), 480, out.data(), &n), 0);
  EXPECT_EQ(n, 480);
  ASSERT_EQ(vc->chunk_count, 2);
  EXPECT_EQ(vc->chunk_lengths[0], 320);
  EXPECT_EQ(vc->chunk_lengths[1], 160);
  // Longer than the per-handle block: the call allocates its own.
  std::vector<int16_t> big(16000, 5), big_out(5 * 16000);
  ASSERT_EQ(audio_voicechange_proc(vc.get(), big.data(), 16000, big_out.data(), &n), 0);
  EXPECT_EQ(n, 16000);
  // 16000 / 320 = 50 chunks, though chunk_lengths has 8 entries: the count runs on past the array,
  // so a reader must bound its index by the array size and not by chunk_count alone.
  EXPECT_EQ(vc->chunk_count, 50);
}

TEST(VoiceChangerTest, TrackingBringsAGlideToItsTargetPitch) {
  const int rate = 16000;
  for (int key : {2, 3}) {
    SCOPED_TRACE(key);
    Vc vc = Make(1, rate);
    ASSERT_EQ(audio_voicechange_set(vc.get(), "key", key, nullptr), 0);
    const float target = vc_target_pitch(vc->voice_type);
    EXPECT_EQ(target, key == 2 ? 330.0f : 440.0f);
    // A slow glide over 4 s, within 12 semitones of the target.
    const double from = key == 2 ? 180.0 : 240.0;
    // For key 2 the glide runs from 180 to 220 Hz, needing 12 log2(330 / 180) = 10.5 down to 7.0
    // semitones; for key 3 from 240 to 280 Hz, 10.5 down to 7.8. Both stay inside the clamp of 12,
    // beyond which the target could not be reached.
    const int samples = 4 * rate;
    std::vector<int16_t> glide(static_cast<size_t>(samples));
    double phase = 0;
    // The phase is accumulated sample by sample, so the changing frequency causes no jumps. The
    // four harmonics add up to at most 5000 × (1 + 1/2 + 1/3 + 1/4) = 10417, which fits 16 bits.
    for (int i = 0; i < samples; ++i) {
      const double f = from + 40.0 * i / samples;
      phase += 2 * M_PI * f / rate;
      double v = 0;
      for (int k = 1; k <= 4; ++k) v += 5000.0 / k * std::sin(k * phase);
      glide[static_cast<size_t>(i)] = static_cast<int16_t>(v);
    }
    const auto out = Feed(vc.get(), glide, 320);
    ASSERT_EQ(out.size(), glide.size());
    // Second 0 is left out as settling time. Within each quarter-second window the input rises by
    // only 2.5 Hz, so the shift needed hardly changes.
    for (int second = 1; second < 4; ++second) {
      const auto fit = audio_test::FitSine(
          ToDouble(out, static_cast<size_t>(second * rate), static_cast<size_t>(second * rate + rate / 4)),
          rate, target);
      std::printf("key %d, second %d: %.1f Hz (target %.0f)\n", key, second, fit.frequency, target);
      EXPECT_NEAR(fit.frequency, target, target * 0.02) << second;
    }
    // An unvoiced (silent) stretch keeps the last shift.
    const float shift = vc->tracked_shift;
    Feed(vc.get(), std::vector<int16_t>(3200, 0), 320);
    EXPECT_EQ(vc->tracked_shift, shift);
  }
}

TEST(VoiceChangerTest, EstimatorFindsTheFundamental) {
  for (int rate : {8000, 16000, 48000}) {
    for (double f0 : {80.0, 150.0, 310.0, 480.0}) {
      const auto tone = aem_test::HarmonicTone(rate, rate / 50, f0, 5000);
      // The 1 % tolerance needs an estimate between whole lags: at 8 kHz, 480 Hz has a period of
      // 16.67 samples, and the nearest lag, 17, would give 470.6 Hz, 2 % off.
      EXPECT_NEAR(vc_estimate_pitch(tone.data(), rate / 50, rate), f0, f0 * 0.01)
          << rate << " " << f0;
    }
    const auto noise = aem_test::WhiteNoise(rate / 50, 3000, 3);
    EXPECT_EQ(vc_estimate_pitch(noise.data(), rate / 50, rate), 0.0f);
  }
}

TEST(GeneratorTest, SineRingModulationAndAddition) {
  AU2_gr g;
  AU2_gr_clear(&g);
  EXPECT_EQ(g.seed, 13579u);
  g.kind = AU2_GR_SINE;
  // The level is in dB relative to full scale: 32768 × 10^(-90.309 / 20) = 1.0, so the sine has
  // amplitude one and ring modulation keeps the input's scale.
  g.level = -90.309f;
  g.frequency = 16.741497f;
  g.sample_rate = 48000;
  g.channels = 1;
  g.mult = 1;
  ASSERT_EQ(AU2_gr_cfg(&g), 0);
  EXPECT_NEAR(g.A, 1.0, 1e-4);
  // Ring modulation of a constant gives the scaled sine; mult 0 adds it.
  std::vector<int16_t> dc(480, 10000), out(480);
  ASSERT_EQ(AU2_gr_proc(&g, dc.data(), 480, out.data()), 0);
  for (int i = 0; i < 480; ++i) {
    // i + 1 because the phase advances before the sample is taken; the first output is already one
    // step into the sine.
    const double s = std::sin(2 * M_PI * 16.741497 * (i + 1) / 48000);
    EXPECT_NEAR(out[static_cast<size_t>(i)], 10000 * s, 1.5) << i;
  }
  // Clearing restarts the phase; otherwise the i + 1 formula below would be off by the 480 samples
  // already generated.
  AU2_gr_clear(&g);
  g.kind = AU2_GR_SINE;
  g.level = -90.309f + 20 * std::log10(1000.0f);  // A = 1000
  g.frequency = 16.741497f;
  g.sample_rate = 48000;
  g.channels = 1;
  g.mult = 0;
  ASSERT_EQ(AU2_gr_cfg(&g), 0);
  ASSERT_EQ(AU2_gr_proc(&g, dc.data(), 480, out.data()), 0);
  for (int i = 0; i < 480; i += 37) {
    EXPECT_NEAR(out[static_cast<size_t>(i)],
                10000 + 1000 * std::sin(2 * M_PI * 16.741497 * (i + 1) / 48000), 1.5);
  }
  // Changed after configuring, so the processing call itself has to refuse the mode; it does so
  // with -2 and one log line.
  g.mult = 2;
  AemLogCapture log;
  EXPECT_EQ(AU2_gr_proc(&g, dc.data(), 480, out.data()), -2);
  EXPECT_EQ(log.Count("au2_gr"), 1);
}

TEST(GeneratorTest, StereoFramesShareOneValueAndThePhaseStaysBounded) {
  AU2_gr g;
  AU2_gr_clear(&g);
  g.kind = AU2_GR_SINE;
  g.level = 0.0f;
  g.frequency = 1000.0f;
  g.sample_rate = 48000;
  g.channels = 2;
  g.mult = 1;
  ASSERT_EQ(AU2_gr_cfg(&g), 0);
  int16_t out[6];
  ASSERT_EQ(AU2_gr_proc(&g, nullptr, 6, out), 0);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(out[2 * f], out[2 * f + 1]);
  EXPECT_NE(out[0], out[2]);
  // The phase steps once per frame and not per sample: three frames at 1000 Hz give 3 × 2π / 48 =
  // 0.39 rad, where counting samples would give twice that.
  EXPECT_NEAR(g.phase, 3 * 2 * M_PI * 1000 / 48000, 1e-5);
  // Ten minutes of 10 ms calls.
  std::vector<int16_t> block(960);
  for (int i = 0; i < 60000; ++i) {
    // Each call adds 480 frames, ten full turns, so without wrapping the float phase would grow
    // and lose precision over the 60000 calls.
    AU2_gr_proc(&g, nullptr, 960, block.data());
    ASSERT_GE(g.phase, 0.0f);
    ASSERT_LT(g.phase, 2 * M_PI);
  }
}

TEST(BufferKitTest, Table) {
  auto d = std::make_unique<AU2_delay>();
  AU2_delay_clear(d.get());
  ASSERT_EQ(AU2_delay_cfg(d.get(), 1, 3), 0);
  const int16_t in[5] = {1, 2, 3, 4, 5};
  int16_t out[5];
  ASSERT_EQ(AU2_delay_proc(d.get(), in, 5, out), 0);
  EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{0, 0, 0, 1, 2}));
  AemLogCapture log;
  EXPECT_EQ(AU2_delay_cfg(d.get(), 2, MAXDELAY / 2), -2);
  EXPECT_EQ(AU2_delay_timein_cfg(d.get(), 1, 48000, 2200), -2);
  // 10 ms at 48 kHz is 480 samples a channel; the delay is stored over both interleaved channels,
  // 2 × 480 = 960.
  EXPECT_EQ(AU2_delay_timein_cfg(d.get(), 2, 48000, 10), 0);
  EXPECT_EQ(d->tao, 960);

  auto buf = std::make_unique<AU2_buf>();
  bufclear2(buf.get());
  int16_t o[4] = {9, 9, 9, 9};
  putinbuf2(buf.get(), in, 3);
  // Three samples are held and four wanted. This call leaves the output untouched,
  // putout_forReframe_02 zeroes it, and both keep the three samples; putoutbuf2 hands them out
  // padded with a zero and empties the buffer.
  EXPECT_EQ(putoutAPI_ForReframe2(buf.get(), o, 4), 0);
  EXPECT_EQ(std::vector<int16_t>(o, o + 4), (std::vector<int16_t>{9, 9, 9, 9}));
  EXPECT_EQ(putout_forReframe_02(buf.get(), o, 4), 0);
  EXPECT_EQ(std::vector<int16_t>(o, o + 4), (std::vector<int16_t>{0, 0, 0, 0}));
  EXPECT_EQ(buf->count, 3);
  EXPECT_EQ(putoutbuf2(buf.get(), o, 4), 1);
  EXPECT_EQ(std::vector<int16_t>(o, o + 4), (std::vector<int16_t>{1, 2, 3, 0}));
  std::vector<int16_t> many(AU2_BUF_LEN + 10, 1);
  EXPECT_EQ(putinbuf2(buf.get(), many.data(), static_cast<int32_t>(many.size())), AU2_BUF_LEN);
  EXPECT_EQ(putinbuf2(buf.get(), in, 1), 0);
  const float f[3] = {0.5f, -1.5f, 1.0f};
  bufclear2(buf.get());
  // Scales by 32768 and clamps to 16 bits: 0.5 gives 16384, -1.5 stops at -32768, and 1.0, which
  // would be 32768, stops at 32767.
  putinbuf_iNormalize2(buf.get(), f, 3);
  EXPECT_EQ(buf->data[0], 16384);
  EXPECT_EQ(buf->data[1], -32768);
  EXPECT_EQ(buf->data[2], 32767);

  AU2_bufloc loc{};
  EXPECT_EQ(Bufcreateloc2(&loc, 0), -2);
  EXPECT_EQ(Bufcreateloc2(&loc, 4), 4);
  EXPECT_EQ(putinloc2(&loc, in, 5), 4);
  putout_onlymoveloc2(&loc, 3);
  EXPECT_EQ(loc.count, 1);
  EXPECT_EQ(loc.data[0], 4);
  EXPECT_EQ(Buffreeloc2(&loc), 1);
  // A second free finds nothing to release and returns 0.
  EXPECT_EQ(Buffreeloc2(&loc), 0);

  auto b32 = std::make_unique<AU2_buf32>();
  buf_32uint_clear2(b32.get());
  const uint32_t v[3] = {1, 2, 3};
  EXPECT_EQ(putin_32uint2(b32.get(), v, 3), 3);
  // Discards from the front without handing anything out and returns what is left; asking for more
  // than is held just empties it.
  EXPECT_EQ(putout_32uint_nottooutput2(b32.get(), 2), 1);
  EXPECT_EQ(b32->data[0], 3u);
  EXPECT_EQ(putout_32uint_nottooutput2(b32.get(), 5), 0);
}

}  // namespace
