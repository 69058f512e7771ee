/*
 * Checks the gain stage at three levels: the tables by value, the state by its fields before and
 * after a call, and whole frames by the samples that come out. The signal tests set up a fresh
 * state with AgcDigital_Init, fill its gain table and then feed synthetic frames through
 * AgcDigital_Process. They look at saturation, sign changes and settled peaks instead of exact
 * samples, so they bound the behaviour without fixing each output value.
 */
#include "apm/agc/digital_agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

double GainDb(int32_t q16) { return 20.0 * std::log10(q16 / 65536.0); }

TEST(DigitalAgcTest, LogTable) {
  const uint16_t* f = AgcDigital_LogTable();
  EXPECT_EQ(f[0], 256);
  EXPECT_EQ(f[1], 485);
  for (int k = 2; k < 128; ++k) {
    EXPECT_EQ(f[k], std::lround(256.0 * std::log2(1.0 + std::exp(static_cast<double>(k))))) << k;
  }
}

TEST(DigitalAgcTest, GainTableOfTheDefaults) {
  int32_t table[kAgcGainTableSize];
  ASSERT_EQ(AgcDigital_GainTable(table, 10, 1, 1, 10), 0);
  for (int i = 1; i <= 8; ++i) EXPECT_GT(table[i], table[i - 1]) << i;
  for (int i = 9; i < kAgcGainTableSize; ++i) {
    // At low levels the curve tends to 9 dB, the analog target of 10 less the target of 1. The
    // two-line power approximation turns that into a factor of about 2.777, or 8.87 dB, hence 8.9
    // with a tolerance.
    EXPECT_NEAR(GainDb(table[i]), 8.9, 0.15) << i;
    EXPECT_NEAR(table[i], table[9], table[9] / 200) << i;
  }
  // Lower compression, target 9 and no limiter: lower first entries.
  int32_t other[kAgcGainTableSize];
  ASSERT_EQ(AgcDigital_GainTable(other, 9, 9, 0, 9), 0);
  for (int i = 0; i < 3; ++i) EXPECT_LT(other[i], table[i]) << i;
}

TEST(DigitalAgcTest, GainTableRefusesAGainBeyondItsReach) {
  int32_t table[kAgcGainTableSize];
  std::fill(table, table + kAgcGainTableSize, 7);
  // Here diff_gain is 401 / 3 = 133, above the limit of 127; a gain of 66 gives 133 / 3 = 44 and
  // is accepted.
  EXPECT_EQ(AgcDigital_GainTable(table, 200, 1, 1, 200), -1);
  EXPECT_EQ(AgcDigital_GainTable(table, 66, 1, 1, 66), 0);
}

TEST(DigitalAgcTest, InitLeavesTheTable) {
  AgcDigitalState s;
  // The fill pattern makes a field that Init leaves unset stand out, and gives the gain table a
  // known content that must survive.
  std::memset(&s, 0x5A, sizeof(s));
  const int32_t marker = s.gain_table[3];
  EXPECT_EQ(AgcDigital_Init(&s), 0);
  EXPECT_EQ(s.capacitor_slow, 134217728);
  EXPECT_EQ(s.capacitor_fast, 0);
  EXPECT_EQ(s.gain, 65536);
  EXPECT_EQ(s.gate_state, 0);
  EXPECT_EQ(s.vad.counter, 3);
  EXPECT_EQ(s.vad.mean_long_term, 15360);
  EXPECT_EQ(s.vad.variance_short_term, 128000);
  EXPECT_EQ(s.gain_table[3], marker);
}

TEST(DigitalAgcTest, UnknownRateIsRefusedBeforeAnythingChanges) {
  AgcDigitalState s;
  AgcDigital_Init(&s);
  AgcDigital_GainTable(s.gain_table, 10, 1, 1, 10);
  AgcDigitalState before;
  // Copying the raw bytes carries the padding along, so the later memcmp sees a difference only
  // where the call wrote something.
  std::memcpy(&before, &s, sizeof(s));
  std::vector<int16_t> in(160, 1000), out(160, -7);
  const int16_t* ip[1] = {in.data()};
  int16_t* op[1] = {out.data()};
  EXPECT_EQ(AgcDigital_Process(&s, ip, 1, op, 44100), -1);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof(s)), 0);
  EXPECT_EQ(out, std::vector<int16_t>(160, -7));
}

// With a flat table the gate has nothing to pull down, so the gain is 4 until the limiter acts. It
// lowers the end of the first sub-block to about 1.6 but not its start, so 20000 * 4 = 80000 must
// saturate. The third sample still gets a gain of about 3.7.
TEST(DigitalAgcTest, FirstSubBlockSaturates) {
  AgcDigitalState s;
  AgcDigital_Init(&s);
  std::fill(s.gain_table, s.gain_table + kAgcGainTableSize, 4 * 65536);
  s.gain = 4 * 65536;  // +12 dB from the first sample on
  std::vector<int16_t> x(160, 0);
  x[0] = 20000;
  x[1] = -20000;
  x[2] = 1000;
  int16_t* p[1] = {x.data()};
  ASSERT_EQ(AgcDigital_Process(&s, p, 1, p, 16000), 0);
  EXPECT_EQ(x[0], 32767);
  EXPECT_EQ(x[1], -32768);
  EXPECT_GT(x[2], 2000);  // still raised, by a gain the limiter has lowered
}

// A wrapped sample changes sign against its input (the gain is positive).
int Wraps(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  int n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Zero outputs are not counted, as a small positive sample may scale down to 0.
    if ((in[i] > 0 && out[i] < 0) || (in[i] < 0 && out[i] > 0)) ++n;
  }
  return n;
}

struct BandSignal {
  int rate;
  // Per band: amplitude and frequency in the band's own 16 kHz signal
  // (0 for a square wave at 500 Hz).
  std::vector<std::pair<double, double>> bands;
  const char* name;
};

// The gain follows band 0 alone. Cases with a weak band 0 and a strong upper band therefore apply
// a large gain to samples the limiter has not measured, where saturation has to prevent a wrap.
// Each signal and gain starts from a fresh state, so no case inherits a lowered gain.
TEST(DigitalAgcTest, FullScaleNeverWrapsInAnyBand) {
  const BandSignal cases[] = {
      {16000, {{32767, 1000}}, "16 kHz full-scale tone"},
      {16000, {{32767, 0}}, "16 kHz full-scale square wave"},
      {32000, {{32767, 1000}, {32767, 3000}}, "32 kHz tones in both bands"},
      {32000, {{300, 1000}, {30000, 4000}}, "32 kHz: 12 kHz strong over a weak 1 kHz"},
      {48000, {{32767, 0}, {32767, 0}, {32767, 0}}, "48 kHz square waves"},
      {48000, {{200, 1000}, {200, 2000}, {32000, 4000}}, "48 kHz: a strong 20 kHz tone"},
      {8000, {{32767, 0}}, "8 kHz full-scale square wave"},
  };
  for (const auto& c : cases) {
    for (int gain : {10, 31}) {
      SCOPED_TRACE(testing::Message() << c.name << ", gain " << gain);
      AgcDigitalState s;
      AgcDigital_Init(&s);
      ASSERT_EQ(AgcDigital_GainTable(s.gain_table, static_cast<int16_t>(gain), 1, 1,
                                     static_cast<int16_t>(gain)),
                0);
      const int n = c.rate == 8000 ? 80 : 160;
      const int band_rate = c.rate == 8000 ? 8000 : 16000;
      const int bands = static_cast<int>(c.bands.size());
      int wraps = 0;
      for (int frame = 0; frame < 200; ++frame) {
        std::vector<std::vector<int16_t>> in(3, std::vector<int16_t>(n)), out = in;
        for (int b = 0; b < bands; ++b) {
          const auto [amp, freq] = c.bands[static_cast<size_t>(b)];
          for (int i = 0; i < n; ++i) {
            // Time runs on across frames, so the tone has no phase jump at a frame border.
            const double t = static_cast<double>(frame * n + i) / band_rate;
            const double v = freq == 0 ? (std::fmod(t * 500.0, 1.0) < 0.5 ? 1.0 : -1.0)
                                       : std::sin(2.0 * M_PI * freq * t);
            in[b][static_cast<size_t>(i)] =
                static_cast<int16_t>(std::clamp(amp * v, -32768.0, 32767.0));
          }
        }
        const int16_t* ip[3] = {in[0].data(), in[1].data(), in[2].data()};
        int16_t* op[3] = {out[0].data(), out[1].data(), out[2].data()};
        ASSERT_EQ(AgcDigital_Process(&s, ip, bands, op, c.rate), 0);
        for (int b = 0; b < bands; ++b) wraps += Wraps(in[b], out[b]);
      }
      EXPECT_EQ(wraps, 0);
    }
  }
}

TEST(DigitalAgcTest, QuietSpeechLikeLevelIsRaisedAndLoudIsHeld) {
  // A steady tone 30 dB down gets most of the table's gain; one at -1 dBFS
  // stays near full scale without exceeding it.
  for (const auto& [amp, min_db, max_db] :
       {std::tuple{1000.0, 4.0, 12.0}, std::tuple{29000.0, -3.0, 1.0}}) {
    AgcDigitalState s;
    AgcDigital_Init(&s);
    AgcDigital_GainTable(s.gain_table, 10, 1, 1, 10);
    std::vector<int16_t> x(160);
    double peak = 0;
    for (int frame = 0; frame < 300; ++frame) {
      // The frame is processed in place, so the input is generated anew each time.
      for (int i = 0; i < 160; ++i) {
        x[static_cast<size_t>(i)] =
            static_cast<int16_t>(amp * std::sin(2 * M_PI * 440.0 * (frame * 160 + i) / 16000.0));
      }
      int16_t* p[1] = {x.data()};
      AgcDigital_Process(&s, p, 1, p, 16000);
      // The first 200 frames, 2 s, let the envelopes and the gate settle; the peak is taken over
      // the last second.
      if (frame >= 200) {
        for (int16_t v : x) peak = std::max(peak, std::fabs(static_cast<double>(v)));
      }
    }
    const double gain = 20.0 * std::log10(peak / amp);
    // A peak of 32767 would mean a clipped sample, so the bound is strict.
    EXPECT_LT(peak, 32767.0);
    EXPECT_GE(gain, min_db) << amp;
    EXPECT_LE(gain, max_db) << amp;
  }
}

}  // namespace
