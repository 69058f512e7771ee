// Speech/music analysis: framing, fixed tables, approximations, robustness,
// the result step, the int8 networks against the training script's golden
// outputs, and the networks' decisions on signals they were not trained on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apm/denoise/speech_music.h"
#include "apm/testing/speech_fixture.h"

namespace {

namespace sm = speech_music;

// Pairs each init with a free, so the FFT is released when a test ends, including when a failed
// ASSERT returns early. The pointer operators let the tests reach the raw state directly.
class State {
 public:
  explicit State(int network) { EXPECT_EQ(speechmusic_init(&s_, 16000, network), 0); }
  ~State() { speechmusic_free(&s_); }
  SpeechMusicState* get() { return &s_; }
  SpeechMusicState* operator->() { return &s_; }

 private:
  SpeechMusicState s_;
};

// A call adds 160 samples at 16 kHz, which is 240 at 24 kHz. The first call therefore ends at a
// fill of 480, and the second reaches the 720 that inmem holds and completes a frame.
TEST(SpeechMusicTest, FreshStateCompletesAFrameEverySecondCall) {
  for (int network : {0, 1}) {
    State s(network);
    EXPECT_EQ(s->network, network);
    // The first result reads slot 99.
    s->info[99] = {0.25f, 0.75f};
    std::vector<int16_t> frame(160, 1000);
    // The odd starting values show which fields the result step writes: -1 must survive in the
    // other network's probability, while both 7s must become 0.
    SpeechMusicResult r{-1.0f, -1.0f, 7, 7};
    int completed = sm::ProcWithFeatures(s.get(), frame.data(), 160, 160, 16000, &r, nullptr);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(s->mem_fill, 480);
    EXPECT_EQ(network == 0 ? r.music_prob : r.detector_prob, network == 0 ? 0.25f : 0.75f);
    EXPECT_EQ(network == 0 ? r.detector_prob : r.music_prob, -1.0f);  // left as it was
    EXPECT_EQ(r.held_music, 0);
    EXPECT_EQ(r.instant_music, 0);
    for (int call = 2; call <= 40; ++call) {
      completed = sm::ProcWithFeatures(s.get(), frame.data(), 160, 160, 16000, &r, nullptr);
      EXPECT_EQ(completed, call % 2 == 0 ? 1 : 0) << call;
      EXPECT_EQ(s->count, call / 2);
      // Twenty frames stay well below the 100 slots, so the write position equals the frame count
      // without wrapping.
      EXPECT_EQ(s->write_pos, call / 2);
      EXPECT_EQ(s->analysis_offset, 0);
    }
    // Null samples run the result step only.
    speechmusic_proc(s.get(), nullptr, 160, 160, 16000, &r);
    // The count is still the 20 from call 40, so a call without samples adds no frame.
    EXPECT_EQ(s->count, 20);
  }
}

TEST(SpeechMusicTest, FixedTablesMatchTheirFormulas) {
  const float* w = sm::AnalysisWindow();
  for (int i = 0; i < 240; ++i) {
    // Rising half of a squared-sine window. The tables hold six decimals, so the formula is
    // rounded the same way before comparing; i = 239 gives sin(pi/2), exactly 1.
    const double s = std::sin(M_PI * (i + 1) / 480.0);
    EXPECT_FLOAT_EQ(w[i], static_cast<float>(std::round(s * s * 1e6) / 1e6)) << i;
  }
  EXPECT_FLOAT_EQ(w[239], 1.0f);
  // Neighbouring edges bound one band, so 19 edges give 18 bands, from bin 4 up to kSmBins.
  const int edges[19] = {4, 8, 12, 16, 20, 24, 28, 32, 40, 48,
                         56, 64, 80, 96, 112, 136, 160, 192, 240};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(sm::BandEdges()[i], edges[i]);
  const float* c = sm::CepstralMatrix();
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 16; ++b) {
      // Orthonormal cosine transform: row 0 has the constant weight sqrt(1/16) = 0.25, the other
      // rows are scaled by sqrt(2/16).
      const double v = std::sqrt((i == 0 ? 1.0 : 2.0) / 16.0) * std::cos(M_PI * (2 * b + 1) * i / 32.0);
      EXPECT_FLOAT_EQ(c[i * 16 + b], static_cast<float>(std::round(v * 1e6) / 1e6));
    }
  }
  EXPECT_FLOAT_EQ(c[0], 0.25f);
  const float bias[9] = {5.684947f, 3.475288f, 1.770634f, 1.599784f, 3.773215f,
                         2.163313f, 1.260756f, 1.116868f, 1.918795f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(sm::FeatureBias()[i], bias[i]);
  for (int i = 0; i <= 200; ++i) {
    // Steps of 0.04, so the last entry, index 200, is tanh(8).
    EXPECT_FLOAT_EQ(sm::TanhTable()[i], static_cast<float>(std::tanh(i / 25.0)));
  }
}

TEST(SpeechMusicTest, ApproximationsStayClose) {
  double worst_atan = 0.0;
  // The grid covers all four quadrants and both axes. The different scales for y and x keep the
  // ratios from being plain fractions of i and j.
  for (int i = -60; i <= 60; ++i) {
    for (int j = -60; j <= 60; ++j) {
      const float y = static_cast<float>(i) * 0.37f;
      const float x = static_cast<float>(j) * 0.41f;
      if (i == 0 && j == 0) continue;
      double d = std::fabs(sm::FastAtan2(y, x) - std::atan2(y, x));
      // A result of -3.14 against 3.14 differs by 6.28 as numbers but by only about 0.003 as an
      // angle.
      d = std::min(d, 2 * M_PI - d);  // -pi and pi are one angle
      worst_atan = std::max(worst_atan, d);
    }
  }
  EXPECT_LT(worst_atan, 0.01);
  EXPECT_EQ(sm::FastAtan2(0.0f, 0.0f), 0.0f);
  // Inputs this small count as the origin and give 0, though the exact angle would be 3 pi / 4.
  EXPECT_EQ(sm::FastAtan2(1e-10f, -1e-10f), 0.0f);
  double worst_tanh = 0.0;
  double worst_sigmoid = 0.0;
  // Sweeps -12 to 12 in steps of 0.001, going past the table's end at 8 on both sides.
  for (int i = -12000; i <= 12000; ++i) {
    const float x = static_cast<float>(i) * 0.001f;
    worst_tanh = std::max(worst_tanh, std::fabs(double{sm::TanhApprox(x)} - std::tanh(x)));
    worst_sigmoid = std::max(worst_sigmoid,
                             std::fabs(sm::SigmoidApprox(x) - 1.0 / (1.0 + std::exp(-x))));
  }
  EXPECT_LT(worst_tanh, 1e-3);
  EXPECT_LT(worst_sigmoid, 1e-3);
  // From the table's end on, the result must be exactly 1 or -1. Since sigmoid(x) = 0.5 + 0.5
  // tanh(x / 2), the sigmoid meets the same limit at 16.
  EXPECT_EQ(sm::TanhApprox(8.0f), 1.0f);
  EXPECT_EQ(sm::TanhApprox(-8.0f), -1.0f);
  EXPECT_EQ(sm::SigmoidApprox(16.0f), 1.0f);
  EXPECT_EQ(sm::SigmoidApprox(-16.0f), 0.0f);
}

bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

TEST(SpeechMusicTest, ExtremeSignalsGiveFiniteFeaturesAndOutputs) {
  struct Case {
    const char* name;
    int seconds;
    // A plain function pointer is enough because the lambdas below capture nothing; n is the
    // length in samples.
    std::vector<int16_t> (*make)(int n);
  } cases[] = {
      {"silence", 5, [](int n) { return std::vector<int16_t>(static_cast<size_t>(n), 0); }},
      {"full-scale square", 10,
       [](int n) {
         std::vector<int16_t> x(static_cast<size_t>(n));
         // The sign flips every 20 samples, a 40-sample period or 400 Hz at 16 kHz, with jumps
         // across the whole int16 range.
         for (int i = 0; i < n; ++i) x[i] = (i / 20) % 2 ? 32767 : -32768;
         return x;
       }},
      {"full-scale square at 16 samples", 10,
       [](int n) {
         std::vector<int16_t> x(static_cast<size_t>(n));
         for (int i = 0; i < n; ++i) x[i] = (i / 8) % 2 ? 32767 : -32768;
         return x;
       }},
      {"10 minutes of random noise", 600,
       [](int n) {
         // The fixed seed makes a failure repeatable. The remainder 0 to 65535 minus 32768 covers
         // each int16 value.
         std::mt19937 rng(4242);
         std::vector<int16_t> x(static_cast<size_t>(n));
         for (int16_t& v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
         return x;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = c.make(c.seconds * 16000);
    for (int network : {0, 1}) {
      State s(network);
      float features[kSmFeatures];
      int frames = 0;
      bool finite = true;
      for (size_t i = 0; i + 160 <= x.size(); i += 160) {
        SpeechMusicResult r{};
        // The features array is filled only when a frame completes, so it is checked only then;
        // the probability and recurrent state are checked after each call.
        if (sm::ProcWithFeatures(s.get(), x.data() + i, 160, 160, 16000, &r, features)) {
          ++frames;
          finite = finite && AllFinite(features, kSmFeatures);
        }
        const float p = network == 0 ? r.music_prob : r.detector_prob;
        finite = finite && std::isfinite(p) && p >= 0.0f && p <= 1.0f;
        // The network uses only the first kSmGru of the 32 values in rnn_state.
        finite = finite && AllFinite(s->rnn_state, kSmGru);
        if (!finite) break;
      }
      EXPECT_TRUE(finite) << "network " << network << " after " << frames << " frames";
      // At 50 frames per second, 5 s gives 250. Ten minutes would give 30000, but the counter
      // stops at 10000.
      EXPECT_EQ(s->count, std::min(10000, c.seconds * 50));
    }
  }
}

// Result step driven by slot probabilities written into the ring.
struct ResultDriver {
  // A count of 10000 puts the state far past its start, so the mean spans a full 25 frames.
  // Starting at slot 60, the 50 frames written by the test also wrap round the ring.
  explicit ResultDriver(State* s) : s(s) {
    (*s)->count = 10000;
    (*s)->write_pos = 60;
  }
  // Stores first and advances afterwards, as the result step expects the newest slot just before
  // write_pos.
  void Frame(float p) {
    SpeechMusicState* st = s->get();
    st->info[st->write_pos].music_prob = p;
    st->write_pos = (st->write_pos + 1) % kSmSlots;
  }
  SpeechMusicResult Call() {
    SpeechMusicResult r{};
    speechmusic_proc(s->get(), nullptr, 160, 160, 16000, &r);
    return r;
  }
  State* s;
};

TEST(SpeechMusicTest, ResultStepHoldsMusicFor298Calls) {
  State s(0);
  ResultDriver d(&s);
  // 0.9 per frame: the 25-frame mean first exceeds 0.65 at the 19th frame.
  int first = -1;
  for (int f = 1; f <= 25; ++f) {
    d.Frame(0.9f);
    // Two calls per frame match 10 ms calls on 20 ms frames. Eighteen frames give 18 * 0.9 / 25 =
    // 0.648, below the threshold; nineteen give 0.684.
    for (int call = 0; call < 2; ++call) {
      const SpeechMusicResult r = d.Call();
      EXPECT_EQ(r.instant_music, f >= 19 ? 1 : 0) << f;
      EXPECT_EQ(r.held_music, f >= 19 ? 1 : 0) << f;
      EXPECT_FLOAT_EQ(r.music_prob, 0.9f);
      if (r.instant_music && first < 0) first = f;
    }
  }
  EXPECT_EQ(first, 19);
  // No call happens between these frames, so the mean is already 0 at the first call below and the
  // hold is counted from there.
  for (int f = 0; f < 25; ++f) d.Frame(0.0f);
  int held_calls = 0;
  for (int call = 0; call < 400; ++call) {
    const SpeechMusicResult r = d.Call();
    EXPECT_EQ(r.instant_music, 0);
    // The hold covers calls 0 to 297, one fewer than kSmHangover, or 2.98 s at 10 ms per call.
    if (call < 298) {
      EXPECT_EQ(r.held_music, 1) << call;
    } else {
      EXPECT_EQ(r.held_music, 0) << call;
    }
    held_calls += r.held_music;
  }
  EXPECT_EQ(held_calls, 298);
  // The 400 calls outlast the hold, so this also shows that the counter stops at 0 instead of
  // going negative.
  EXPECT_EQ(s->hangover, 0);

  // Early frames: the mean covers the frames counted so far.
  State t(0);
  t->count = 2;
  t->write_pos = 2;
  t->info[0].music_prob = 0.6f;
  t->info[1].music_prob = 0.8f;
  t->info[99].music_prob = 1.0f;  // not yet counted
  SpeechMusicResult r{};
  speechmusic_proc(t.get(), nullptr, 160, 160, 16000, &r);
  EXPECT_EQ(r.instant_music, 1);  // mean 0.7
  // Were slot 99 counted, the mean would be (0.6 + 0.7 + 1.0) / 3 = 0.77 and the decision would
  // stay on.
  t->info[1].music_prob = 0.7f;
  speechmusic_proc(t.get(), nullptr, 160, 160, 16000, &r);
  EXPECT_EQ(r.instant_music, 0);  // mean 0.65 is not above 0.65
  // The previous call decided music and started the hold, which outlives the instant decision.
  EXPECT_EQ(r.held_music, 1);
}

TEST(SpeechMusicTest, DetectorNetworkNeverDecidesMusic) {
  State s(1);
  const auto music = apm_test::TestMusic(16000, 10, 5, true);
  for (size_t i = 0; i + 160 <= music.size(); i += 160) {
    // Zeroed for each call, because the detector leaves music_prob as it finds it; an old value
    // would otherwise carry over.
    SpeechMusicResult r{};
    speechmusic_proc(s.get(), music.data() + i, 160, 160, 16000, &r);
    ASSERT_EQ(r.held_music, 0);
    ASSERT_EQ(r.instant_music, 0);
    ASSERT_EQ(r.music_prob, 0.0f);
  }
  for (const SpeechMusicSlot& slot : s->info) EXPECT_EQ(slot.music_prob, 0.0f);
  // Even with high detector probabilities in every slot.
  for (SpeechMusicSlot& slot : s->info) slot.detector_prob = 1.0f;
  SpeechMusicResult r{};
  speechmusic_proc(s.get(), nullptr, 160, 160, 16000, &r);
  EXPECT_EQ(r.detector_prob, 1.0f);
  EXPECT_EQ(r.held_music + r.instant_music, 0);
}

TEST(SpeechMusicTest, Int8NetworksMatchTheTrainingScript) {
  const char* root = std::getenv("LUMEN_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/apm/denoise/testdata/speech_music_golden.txt");
  ASSERT_TRUE(in) << "golden file missing";
  // Each network keeps its own recurrent state from line to line, so the golden lines must be read
  // in file order.
  float gru[2][kSmGru] = {};
  int frames = 0;
  double worst = 0.0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    float f[kSmFeatures];
    double expected[2];
    for (float& v : f) fields >> v;
    fields >> expected[0] >> expected[1];
    // Catches a line with fewer than 27 readable numbers before its values reach the networks.
    ASSERT_FALSE(fields.fail()) << line;
    for (int n = 0; n < 2; ++n) {
      const float p = sm::NetworkStep(kSpeechMusicNetworks[n], f, gru[n]);
      worst = std::max(worst, std::fabs(p - expected[n]));
    }
    ++frames;
  }
  // Without this, a file holding no data lines would pass with a worst error of 0.
  EXPECT_GE(frames, 100);
  EXPECT_LT(worst, 1e-4);
}

// Figures of the trained networks on signals made here: music from this
// test's own generator, espeak-ng speech clean and in pink noise, noise.
TEST(SpeechMusicTest, TrainedNetworksSeparateMusicSpeechAndNoise) {
  using Inputs = std::vector<const std::vector<int16_t>*>;
  const auto speech = apm_test::LoadSpeech(16000);
  ASSERT_FALSE(speech.empty());
  // Collects one probability per completed 20 ms frame and one held decision per 10 ms call; a
  // null vector skips that output. The processing call must stay left of the && so that it runs
  // even when probs is null.
  auto run = [](const std::vector<int16_t>& x, int network, std::vector<float>* probs,
                std::vector<int>* held) {
    State s(network);
    for (size_t i = 0; i + 160 <= x.size(); i += 160) {
      SpeechMusicResult r{};
      if (sm::ProcWithFeatures(s.get(), x.data() + i, 160, 160, 16000, &r, nullptr) && probs) {
        probs->push_back(network == 0 ? r.music_prob : r.detector_prob);
      }
      if (held) held->push_back(r.held_music);
    }
  };
  // Fraction of entries from index `from` on that equal value; v must be longer than `from`, or
  // the divisor is not positive.
  auto share = [](const std::vector<int>& v, size_t from, int value) {
    size_t n = 0;
    for (size_t i = from; i < v.size(); ++i) n += v[i] == value ? 1 : 0;
    return static_cast<double>(n) / static_cast<double>(v.size() - from);
  };

  // Music network, held decision per 10 ms call.
  for (bool beat : {false, true}) {
    std::vector<int> held;
    run(apm_test::TestMusic(16000, 20, beat ? 91 : 92, beat), 0, nullptr, &held);
    // Skips 100 calls, one second, while the mean builds up.
    const double on = share(held, 100, 1);
    std::printf("music network: held on %.1f %% of calls of music %s after its first second\n",
                100 * on, beat ? "with a beat" : "without a beat");
    EXPECT_GE(on, 0.90);
  }
  const auto pink = apm_test::PinkNoise(speech.size(), 77);
  const auto noisy = apm_test::MixAtSnr(speech, pink, 10.0, 320);
  std::vector<int16_t> noise_only(speech.size());
  for (size_t i = 0; i < noise_only.size(); ++i) {
    noise_only[i] = static_cast<int16_t>(std::lround(pink[i] * 1500.0));
  }
  std::vector<int16_t> white_only(speech.size());
  const auto white = apm_test::WhiteNoise(speech.size(), 78);
  for (size_t i = 0; i < white_only.size(); ++i) {
    white_only[i] = static_cast<int16_t>(std::lround(white[i] * 800.0));
  }
  const char* names[] = {"clean speech", "speech in pink noise at 10 dB", "pink noise",
                         "white noise"};
  int which = 0;
  // The order must match names, which is indexed by position.
  for (const std::vector<int16_t>* x : Inputs{&speech, &noisy, &noise_only, &white_only}) {
    std::vector<int> held;
    run(*x, 0, nullptr, &held);
    // Counts from the first call, so a false decision at the start weighs too.
    const double off = share(held, 0, 0);
    std::printf("music network: held off on %.1f %% of calls of %s\n", 100 * off, names[which++]);
    EXPECT_GE(off, 0.97);
  }

  // Detector probability per analysis frame (20 ms).
  const auto active = apm_test::SpeechActivity(speech, 320);
  for (const std::vector<int16_t>* x : Inputs{&speech, &noisy}) {
    std::vector<float> probs;
    run(*x, 1, &probs, nullptr);
    size_t speech_frames = 0;
    size_t high = 0;
    for (size_t f = 0; f < probs.size() && f < active.size(); ++f) {
      if (!active[f]) continue;
      ++speech_frames;
      high += probs[f] >= 0.85f ? 1 : 0;
    }
    // Keeps the share from resting on a handful of frames, or dividing by zero.
    ASSERT_GT(speech_frames, 300u);
    const double share_high = static_cast<double>(high) / static_cast<double>(speech_frames);
    std::printf("detector network: >= 0.85 on %.1f %% of active frames of %s\n", 100 * share_high,
                x == &speech ? "clean speech" : "speech in pink noise at 10 dB");
    EXPECT_GE(share_high, 0.60);
  }
  for (const std::vector<int16_t>* x : Inputs{&noise_only, &white_only}) {
    std::vector<float> probs;
    run(*x, 1, &probs, nullptr);
    size_t low = 0;
    // Noise holds no speech, so every frame counts here, without an activity mask.
    for (float p : probs) low += p < 0.35f ? 1 : 0;
    const double share_low = static_cast<double>(low) / static_cast<double>(probs.size());
    std::printf("detector network: < 0.35 on %.1f %% of frames of %s\n", 100 * share_low,
                x == &noise_only ? "pink noise" : "white noise");
    EXPECT_GE(share_low, 0.90);
  }
}

}  // namespace
