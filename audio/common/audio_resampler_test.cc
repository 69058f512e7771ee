/*
 * Checks which stages the resampler picks for a pair of rates, which calls it refuses, and how
 * clean its output is. The tone tests send Tone through ResampleBlocks, which drives one state in
 * 10 ms blocks, and hand the result to FitSine, which separates the expected sine from what is
 * left over. In-place calls and block seams are compared sample by sample. The last two tests look
 * at the fractional coefficient table itself, first its shape and then its byte-for-byte agreement
 * with the generator script.
 */
#include "audio/common/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/required_tool.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. A
// failed Init is therefore reported and the state is still returned.
std::unique_ptr<AudioResamplerState> Make(int in_rate, int out_rate) {
  auto s = std::make_unique<AudioResamplerState>();
  EXPECT_EQ(AudioResampler_Init(s.get(), in_rate, out_rate), 0) << in_rate << " -> " << out_rate;
  return s;
}

// The phase starts at zero and samples are rounded to nearest. `amplitude` must stay within 32767,
// since the cast does not clamp.
std::vector<int16_t> Tone(double freq, double rate, double amplitude, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * freq * i / rate)));
  }
  return v;
}

// Resamples `in` in 10 ms blocks; each block must give exactly out / 100.
std::vector<int16_t> ResampleBlocks(int in_rate, int out_rate, const std::vector<int16_t>& in) {
  // One state serves the whole signal, so the filter history runs on across block boundaries.
  auto s = Make(in_rate, out_rate);
  const size_t n_in = in_rate / 100;
  const size_t n_out = out_rate / 100;
  std::vector<int16_t> out;
  std::vector<int16_t> block(n_out + 16);
  // Stops at the last whole block; a shorter remainder is dropped.
  for (size_t pos = 0; pos + n_in <= in.size(); pos += n_in) {
    // Refilled for each block so that block[n_out] is a fresh guard: if it no longer holds 12345,
    // the call wrote past its n_out samples.
    std::fill(block.begin(), block.end(), int16_t{12345});
    EXPECT_EQ(AudioResampler_Process(s.get(), block.data(), in.data() + pos,
                                     static_cast<int32_t>(n_in)),
              0);
    EXPECT_EQ(block[n_out], 12345) << in_rate << " -> " << out_rate << " wrote too much";
    out.insert(out.end(), block.begin(), block.begin() + n_out);
  }
  return out;
}

struct Fit {
  double amplitude;
  double residual_db;  // residual power relative to the fitted tone
};

// Least-squares fit of a sine of free amplitude and phase at `freq` after
// the first 50 ms.
Fit FitSine(const std::vector<int16_t>& y, double freq, double rate) {
  // Leaves out the start-up of the filters, e.g. 800 samples at 16000 Hz. `y` must be longer than
  // this, otherwise the sums stay zero and the divisions by `det` give NaN.
  const size_t start = static_cast<size_t>(rate * 0.05);
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (size_t i = start; i < y.size(); ++i) {
    const double w = 2 * kPi * freq * i / rate;
    const double c = std::cos(w), s = std::sin(w);
    cc += c * c;
    ss += s * s;
    cs += c * s;
    yc += y[i] * c;
    ys += y[i] * s;
  }
  // Cramer's rule on the normal equations a*cc + b*cs = yc and a*cs + b*ss = ys, where a weights
  // the cosine and b the sine.
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det;
  const double b = (ys * cc - yc * cs) / det;
  double tone = 0, residual = 0;
  for (size_t i = start; i < y.size(); ++i) {
    const double w = 2 * kPi * freq * i / rate;
    const double fit = a * std::cos(w) + b * std::sin(w);
    tone += fit * fit;
    residual += (y[i] - fit) * (y[i] - fit);
  }
  // hypot discards the phase, so the delay of the resampler does not affect the amplitude. The
  // 1e-9 keeps the logarithm finite when the fit is perfect.
  return {std::hypot(a, b), 10 * std::log10((residual + 1e-9) / tone)};
}

// Expected contents of the state after Init; a null pointer means that the stage or table must be
// unset.
struct Path {
  int in_rate, out_rate;
  AudioResamplerStageFn main;
  const int16_t* coefs;
  AudioResamplerFilterFn up2;
  AudioResamplerFilterFn pre;
  AudioResamplerFilterFn post;
  int fractions;
  int batch;
};

TEST(AudioResamplerTest, ChoosesThePathByRatio) {
  // The FIR table follows the ratio left after any halving: 48000 -> 8000 is 1/6, so a 2:1 step
  // and then the 1/3 table. Batches are 10 ms at the rate behind the pre stage, e.g. 480 for 96000
  // -> 48000. At 22050 Hz 10 ms would be 220.5 samples, so the batch is 441, which is 20 ms.
  const Path paths[] = {
      {48000, 16000, &AudioResampler_DownFir, kResamplerDown1_3, nullptr, nullptr, nullptr, 1, 480},
      {16000, 8000, &AudioResampler_DownFir, kResamplerDown1_2, nullptr, nullptr, nullptr, 1, 160},
      {32000, 16000, &AudioResampler_DownFir, kResamplerDown1_2, nullptr, nullptr, nullptr, 1, 320},
      {48000, 8000, &AudioResampler_DownFir, kResamplerDown1_3, nullptr, nullptr, nullptr, 1, 480},
      {48000, 36000, &AudioResampler_DownFir, kResamplerDown3_4, nullptr, nullptr, nullptr, 3, 480},
      {48000, 32000, &AudioResampler_DownFir, kResamplerDown2_3, nullptr, nullptr, nullptr, 2, 480},
      {32000, 12000, &AudioResampler_DownFir, kResamplerDown3_8, nullptr, nullptr, nullptr, 3, 320},
      {32000, 8000, &AudioResampler_DownFir, kResamplerDown1_2, nullptr, nullptr, nullptr, 1, 320},
      {44100, 16000, &AudioResampler_IirFir, kResamplerArma160_441, nullptr, nullptr, nullptr, 0, 441},
      {44100, 8000, &AudioResampler_IirFir, kResamplerArma80_441, nullptr, nullptr, nullptr, 0, 441},
      {44100, 32000, &AudioResampler_IirFir, kResamplerArma320_441, nullptr, nullptr, nullptr, 0, 441},
      {16000, 48000, &AudioResampler_IirFir, nullptr, &AudioResampler_Up2HQ, nullptr, nullptr, 0, 160},
      {48000, 44100, &AudioResampler_IirFir, nullptr, &AudioResampler_Up2, nullptr, nullptr, 0, 480},
      {44100, 48000, &AudioResampler_IirFir, nullptr, &AudioResampler_Up2, nullptr, nullptr, 0, 441},
      {16000, 32000, &AudioResampler_Up2HQMain, nullptr, nullptr, nullptr, nullptr, 0, 160},
      {48000, 48000, &AudioResampler_Copy, nullptr, nullptr, nullptr, nullptr, 0, 480},
      {96000, 48000, &AudioResampler_Copy, nullptr, nullptr, &AudioResampler_Down2, nullptr, 0, 480},
      {192000, 48000, &AudioResampler_Copy, nullptr, nullptr, &AudioResampler_Down4, nullptr, 0, 480},
      {48000, 96000, &AudioResampler_Copy, nullptr, nullptr, nullptr, &AudioResampler_Up2, 0, 480},
      {22050, 16000, &AudioResampler_IirFir, kResamplerArma320_441, nullptr, nullptr, nullptr, 0, 441},
      {22050, 48000, &AudioResampler_IirFir, nullptr, &AudioResampler_Up2HQ, nullptr, nullptr, 0, 441},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(std::to_string(p.in_rate) + " -> " + std::to_string(p.out_rate));
    auto s = Make(p.in_rate, p.out_rate);
    EXPECT_EQ(s->main_stage, p.main);
    EXPECT_EQ(s->coefs, p.coefs);
    EXPECT_EQ(s->up2_stage, p.up2);
    EXPECT_EQ(s->pre_stage, p.pre);
    EXPECT_EQ(s->post_stage, p.post);
    EXPECT_EQ(s->fir_fractions, p.fractions);
    EXPECT_EQ(s->batch_size, p.batch);
    EXPECT_EQ(s->check, kAudioResamplerReady);
  }
  auto s = Make(48000, 8000);
  EXPECT_EQ(s->input2x, 1);  // halved by the 2:1 decimator before the 1/3 table
  // 192000 / 4 = 48000 takes two halvings, and 10 ms at the outer rate is 1920 samples, four times
  // the inner batch of 480.
  auto q = Make(192000, 48000);
  EXPECT_EQ(q->pre_halvings, 2);
  EXPECT_EQ(q->batch_size_pre_post, 1920);
}

TEST(AudioResamplerTest, RefusesRatesAndUninitialisedStates) {
  AudioResamplerState s{};
  // 7999 and 192001 lie just outside the range; the calls at the end of the test accept 8000 and
  // 192000 on either side. The first element spells out std::pair, which gives the others their
  // type.
  for (auto [in, out] : {std::pair{7999, 16000}, {16000, 192001}, {0, 16000}, {16000, -1}}) {
    // Marked ready beforehand, so the check below passes only if the refused Init itself changes
    // the field.
    s.check = kAudioResamplerReady;
    EXPECT_EQ(AudioResampler_Init(&s, in, out), -1);
    EXPECT_NE(s.check, kAudioResamplerReady);  // zeroed, not usable
  }
  int16_t in[160] = {}, out[480] = {};
  EXPECT_EQ(AudioResampler_Process(&s, out, in, 160), -1);
  // A refused state is not spoilt: the same struct can be initialised again.
  EXPECT_EQ(AudioResampler_Init(&s, 8000, 192000), 0);
  EXPECT_EQ(AudioResampler_Init(&s, 192000, 8000), 0);
}

TEST(AudioResamplerTest, InPlaceCallsUseTheInputCopy) {
  // 960 samples are 20 ms at 48000 Hz and give 320 at 16000 Hz, hence the length compared below.
  const auto tone = Tone(1000, 48000, 8000, 960);
  auto a = Make(48000, 16000);
  auto b = Make(48000, 16000);
  std::vector<int16_t> in_place = tone;
  std::vector<int16_t> separate(400);
  ASSERT_EQ(AudioResampler_Process(a.get(), in_place.data(), in_place.data(), 960), 0);
  ASSERT_EQ(AudioResampler_Process(b.get(), separate.data(), tone.data(), 960), 0);
  for (int i = 0; i < 320; ++i) ASSERT_EQ(in_place[i], separate[i]) << i;
  // In place, 960 samples pass and 961 are refused, whereas BlocksJoinLikeOneCall hands over 96000
  // in one call with separate buffers.
  std::vector<int16_t> big(961 * 2);
  EXPECT_EQ(AudioResampler_Process(a.get(), big.data(), big.data(), 961), -1);
}

// Every path the system uses, with its signal figures.
const std::pair<int, int> kUsedPaths[] = {{48000, 44100}, {44100, 48000}, {16000, 48000},
                                          {44100, 16000}, {48000, 16000}, {32000, 16000},
                                          {16000, 32000}, {48000, 8000}};

TEST(AudioResamplerTest, BlocksJoinLikeOneCall) {
  for (auto [in_rate, out_rate] : kUsedPaths) {
    SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
    std::vector<int16_t> signal(2 * in_rate);
    uint32_t seed = 1;
    for (size_t i = 0; i < signal.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top 12 bits of the seed, shifted to -2048..2047, are added to the sine. The peak is at
      // most 8048, so the cast cannot overflow.
      signal[i] = static_cast<int16_t>(
          6000 * std::sin(2 * kPi * 440.0 * i / in_rate) + static_cast<int>(seed >> 20) - 2048);
    }
    const auto blocks = ResampleBlocks(in_rate, out_rate, signal);
    auto s = Make(in_rate, out_rate);
    std::vector<int16_t> whole(2 * out_rate + 64, 0);
    ASSERT_EQ(AudioResampler_Process(s.get(), whole.data(), signal.data(),
                                     static_cast<int32_t>(signal.size())),
              0);
    // Two seconds are 200 blocks, or 2 * out_rate samples; the spare 64 are cut off to give equal
    // lengths. The comparison is exact, so history lost at a seam would show.
    whole.resize(blocks.size());
    EXPECT_EQ(whole, blocks);
  }
}

TEST(AudioResamplerTest, ToneQualityOnUsedPaths) {
  // 10 dB below full scale, about 10362.
  const double amplitude = 32767.0 * std::pow(10.0, -10.0 / 20);
  for (auto [in_rate, out_rate] : kUsedPaths) {
    SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
    // The lower rate sets the limit: 8000 Hz for 16000 -> 48000 as well as for 48000 -> 16000.
    const double nyquist = std::min(in_rate, out_rate) / 2.0;
    const auto tone = [&](double f) {
      return FitSine(ResampleBlocks(in_rate, out_rate, Tone(f, in_rate, amplitude, in_rate / 2)),
                     f, out_rate);
    };
    const Fit k1 = tone(1000);
    EXPECT_LE(k1.residual_db, -55) << "1 kHz";
    const Fit high = tone(0.4 * nyquist);
    EXPECT_LE(high.residual_db, -40) << "0.4 Nyquist";
    double worst_gain_db = 0;
    // Runs from 0.05 to 0.80 in 16 steps; the extra 0.0001 absorbs rounding in the repeated
    // addition.
    for (double x = 0.05; x <= 0.8001; x += 0.05) {
      const double gain_db = 20 * std::log10(tone(x * nyquist).amplitude / amplitude);
      // Compared by magnitude but stored with its sign, so the printout tells a loss from a boost.
      if (std::fabs(gain_db) > std::fabs(worst_gain_db)) worst_gain_db = gain_db;
    }
    EXPECT_LE(std::fabs(worst_gain_db), 0.5);
    std::printf("%6d -> %6d: 1 kHz residual %.1f dB, 0.4 Nyquist %.1f dB, worst gain %.2f dB\n",
                in_rate, out_rate, k1.residual_db, high.residual_db, worst_gain_db);
  }
}

TEST(AudioResamplerTest, RejectsAliasesWhenDecimating) {
  const double amplitude = 32767.0 * std::pow(10.0, -10.0 / 20);
  for (auto [in_rate, out_rate] : {std::pair{48000, 16000}, {32000, 16000}, {44100, 16000}}) {
    const double out_nyquist = out_rate / 2.0;
    for (double x = 1.2; x <= 1.6001; x += 0.1) {
      const double f = x * out_nyquist;
      // A tone at or above the input Nyquist would already fold when Tone samples it.
      if (f >= in_rate / 2.0) continue;
      const auto y = ResampleBlocks(in_rate, out_rate, Tone(f, in_rate, amplitude, in_rate / 2));
      // A tone above the output Nyquist folds to out_rate - f: with x = 1.2 and 16000 Hz out, 9600
      // Hz lands on 6400 Hz. The limit of -20 dB is a tenth of the input amplitude.
      const double alias = FitSine(y, out_rate - f, out_rate).amplitude;
      const double db = 20 * std::log10(alias / amplitude + 1e-12);
      EXPECT_LE(db, -20) << in_rate << " -> " << out_rate << " at " << f << " Hz";
      std::printf("%6d -> %6d: tone %.0f Hz, alias %.1f dB\n", in_rate, out_rate, f, db);
    }
  }
}

TEST(AudioResamplerTest, FractionalTableIsOneSmoothPrototype) {
  // Each entry is a row number followed by the three taps expected there.
  const int printed[][4] = {{0, -647, 1884, 30078},  {1, -625, 1736, 30044},
                            {2, -603, 1591, 30005},  {3, -581, 1448, 29963},
                            {141, 89, -952, 2614},   {142, 81, -901, 2409},
                            {143, 73, -851, 2207}};
  for (const auto& p : printed) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(kResamplerFracFir[p[0]][j], p[1 + j], 300) << "row " << p[0] << " tap " << j;
    }
  }
  for (int r = 0; r < kResamplerFracPhases; ++r) {
    const int16_t* t = kResamplerFracFir[r];
    const int16_t* m = kResamplerFracFir[kResamplerFracPhases - 1 - r];
    // Row r and its mirror row together supply the six taps of one phase, and 32768 is unity gain
    // in Q15.
    EXPECT_NEAR(t[0] + t[1] + t[2] + m[0] + m[1] + m[2], 32768, 4) << "phase " << r;
    if (r > 0 && r + 1 < kResamplerFracPhases) {
      for (int j = 0; j < 3; ++j) {
        const int d1 = kResamplerFracFir[r + 1][j] - t[j];
        // Second difference of a tap over three neighbouring rows. With the printed values for r =
        // 1, j = 2: d1 = 30005 - 30044 = -39, the step before was -34, so d2 = -5. A single wrong
        // entry would stand out here.
        const int d2 = d1 - (t[j] - kResamplerFracFir[r - 1][j]);
        EXPECT_LE(std::abs(d1), 400) << r;
        EXPECT_LE(std::abs(d2), 12) << r;
      }
    }
  }
}

TEST(AudioResamplerTest, FractionalTableMatchesItsGenerator) {
  LUMEN_REQUIRE_TOOL("python3");
  const char* root = std::getenv("LUMEN_SOURCE_DIR");
  // Has to stop the test, because building a std::string from a null pointer below is undefined.
  ASSERT_NE(root, nullptr) << "LUMEN_SOURCE_DIR is not set: run the test through ctest";
  const std::string out = ::testing::TempDir() + "/frac_table.cc";
  const std::string cmd = std::string("python3 ") + root +
                          "/tools/gen_resampler_frac_table.py " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Binary mode keeps line endings as stored. A file that cannot be opened yields an empty string.
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const std::string committed = slurp(std::string(root) + "/audio/common/audio_resampler_frac_table.cc");
  // Without this, two unreadable files would compare as equal.
  EXPECT_FALSE(committed.empty());
  EXPECT_EQ(slurp(out), committed);
}

}  // namespace
