// The howling suppressor in a simulated feedback loop with speech, and
// speech and music without feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstdio>
#include <memory>
#include <vector>

#include "apm/corvan_apm.h"
#include "apm/corvan_apm_internal.h"
#include "apm/howling/howling.h"
#include "apm/howling/howling_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/feedback_loop.h"
#include "apm/testing/speech_fixture.h"

namespace {

// Runs the howling record inside a simulated acoustic loop to check that feedback is found and
// reduced, then over speech and synthetic music without a loop to check that neither is taken for
// it. Make builds a configured record, Suppressor wraps it in a callback that handles one 10 ms
// frame in place, and RunFeedbackLoop collects the callback's return values frame by frame. The
// last test puts the whole engine in place of that callback and compares its event flags with its
// log lines.
struct Deleter {
  void operator()(HowlingState* h) const { howling_destroy(h); }
};
using Record = std::unique_ptr<HowlingState, Deleter>;

// The aggregate is filled in declaration order, so delaymin is 120 ms and samplerate 16000.
// howling_cfg has to come after it, because it sets the record up from these fields.
Record Make(int mode) {
  Record h(howling_create());
  howling_init(h.get());
  HowlingConfig* c = howling_config(h.get());
  *c = HowlingConfig{120, 1, 16000, mode, 0, 1, 1, 1};
  howling_cfg(h.get());
  return h;
}

// The callback keeps a plain pointer, so the record must outlive the returned function.
std::function<int(int16_t*)> Suppressor(HowlingState* h) {
  return [h](int16_t* frame) {
    float band[160];
    std::copy(frame, frame + 160, band);
    float* bands[1] = {band};
    const int r = howling_proc2(h, bands, 160, bands);
    for (int i = 0; i < 160; ++i) {
      // The canceller can leave values beyond 16 bits, and converting those directly would be
      // undefined, hence the clamp before the cast.
      frame[i] = static_cast<int16_t>(std::clamp(band[i], -32768.0f, 32767.0f));
    }
    return r;
  };
}

// `seconds` of the fixture speech, both talkers, repeated.
std::vector<int16_t> Speech(double seconds) {
  std::vector<int16_t> a = apm_test::LoadSpeech(16000);
  const std::vector<int16_t> b = apm_test::LoadSecondTalker(16000);
  a.insert(a.end(), b.begin(), b.end());
  std::vector<int16_t> out;
  const size_t n = static_cast<size_t>(seconds * 16000);
  while (!a.empty() && out.size() < n) out.insert(out.end(), a.begin(), a.end());
  // The last repetition usually overshoots, so the signal is cut to exactly n samples.
  out.resize(n);
  return apm_test::ScaleToActiveLevel(out, 160, -26.0);
}

// Melodies and chords at 16 kHz: notes of 0.15 to 1 s from a major scale
// over two octaves, each a few decaying harmonics under an attack-decay-release
// envelope (slow decay, short release); every third note on average is a three-note chord.
std::vector<int16_t> Music(double seconds, uint32_t seed) {
  // A fixed seed gives the same melody on each run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> length(0.15, 1.0);
  std::uniform_int_distribution<int> degree(0, 14);
  std::uniform_int_distribution<int> pick(0, 2);
  static constexpr int kScale[] = {0, 2, 4, 5, 7, 9, 11};
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::vector<double> mix(n, 0.0);
  size_t t = 0;
  while (t < n) {
    const size_t len = static_cast<size_t>(length(rng) * 16000);
    const int root = degree(rng);
    const int voices = pick(rng) == 0 ? 3 : 1;
    for (int v = 0; v < voices; ++v) {
      // Steps of two scale degrees stack thirds: root 0 gives degrees 0, 2 and 4, which are notes
      // 48, 52 and 55.
      const int d = root + 2 * v;
      // Degrees past 6 move up an octave: d = 9 gives 48 + 12 + 4 = 64, about 330 Hz.
      const int midi = 48 + 12 * (d / 7) + kScale[d % 7];
      const double hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
      for (size_t i = 0; i < len && t + i < n; ++i) {
        const double s = i / 16000.0;
        const double left = static_cast<double>(len - i) / 16000.0;
        const double env = std::min({1.0, s / 0.02, left / 0.03}) * std::exp(-1.0 * s);
        double x = 0.0;
        // The four harmonics sum to at most 1 + 1/4 + 1/9 + 1/16 = 1.42. With the factor 0.4 and
        // the division by voices the mix stays below 0.57, so the 16-bit conversion can't
        // overflow.
        for (int k = 1; k <= 4; ++k) x += std::sin(2 * M_PI * hz * k * s) / (k * k);
        mix[t + i] += 0.4 * env * x / voices;
      }
    }
    t += len;
  }
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(32767.0 * mix[i]));
  return out;
}

// Gives a 0-based frame index, or -1 when no frame reported.
int FirstNonZero(const std::vector<int>& results) {
  const auto it = std::find_if(results.begin(), results.end(), [](int r) { return r != 0; });
  return it == results.end() ? -1 : static_cast<int>(it - results.begin());
}

// Mode 1 only reports and leaves the audio alone, so its run is the unsuppressed reference for the
// mode 2 run on the same speech.
TEST(HowlingLoopTest, DetectsWithinThreeSecondsAndSuppresses) {
  const std::vector<int16_t> speech = Speech(16.0);
  ASSERT_FALSE(speech.empty());
  Record detect = Make(1);
  const apm_test::FeedbackLoopRun open = apm_test::RunFeedbackLoop(speech, Suppressor(detect.get()));
  Record suppress = Make(2);
  const apm_test::FeedbackLoopRun closed =
      apm_test::RunFeedbackLoop(speech, Suppressor(suppress.get()));

  ASSERT_GE(open.onset_frame, 0);
  const int reported = FirstNonZero(open.results);
  ASSERT_GE(reported, 0);
  const int latched = FirstNonZero(closed.results);
  ASSERT_GE(latched, 0);
  ASSERT_GE(closed.onset_frame, 0);
  std::printf("onset %.2f s, reported %.2f s (mode 1), latched %.2f s (mode 2)\n",
              open.onset_frame / 100.0, reported / 100.0, latched / 100.0);
  // Frames last 10 ms, so 300 of them are the three seconds allowed from the onset. Each run is
  // measured against its own onset.
  EXPECT_LE(reported - open.onset_frame, 300);
  EXPECT_LE(latched - closed.onset_frame, 300);

  // 5 s after the latch, over 100 ms.
  const int at = latched + 500;
  // Both runs are measured over the same frames, so the speech under the loop is the same and the
  // difference comes from the suppression.
  const double with = apm_test::MeanLoopDb(closed, at, at + 10);
  const double without = apm_test::MeanLoopDb(open, at, at + 10);
  std::printf("loop level 5 s after the latch: %.1f dBFS suppressed, %.1f dBFS not\n", with,
              without);
  EXPECT_LE(with, without - 10.0);
}

TEST(HowlingLoopTest, NoDetectionWithoutFeedback) {
  apm_test::FeedbackLoopOptions none;
  // Zero gain at both ends takes the feedback path out, while the frames still pass through the
  // same simulation.
  none.gain_start = none.gain_end = 0.0;
  struct Case {
    const char* name;
    std::vector<int16_t> signal;
  };
  // Held notes match themselves one loop later, repeated notes and shared
  // harmonics keep one band peaking, and the pitch estimator misses chords
  // and high notes: none of it is feedback.
  const Case cases[] = {{"speech", Speech(60.0)}, {"music", Music(60.0, 7)}};
  for (const Case& c : cases) {
    ASSERT_FALSE(c.signal.empty()) << c.name;
    for (int mode : {1, 2}) {
      Record h = Make(mode);
      const apm_test::FeedbackLoopRun run = apm_test::RunFeedbackLoop(c.signal, Suppressor(h.get()), none);
      const int detected = static_cast<int>(
          std::count_if(run.results.begin(), run.results.end(), [](int r) { return r != 0; }));
      std::printf("%s, no feedback, mode %d: %d of %zu frames detected\n", c.name, mode, detected,
                  run.results.size());
      EXPECT_EQ(FirstNonZero(run.results), -1) << c.name << " mode " << mode;
      // The latch is checked as well as the results, because once set in mode 2 it would stay for
      // the rest of the stream.
      EXPECT_EQ(h->memneedhowling, 0) << c.name << " mode " << mode;
    }
  }
}

// The loop driven through the engine's capture path, howling detection on,
// nothing else: the event line at the first detection, then at most once per
// 400 frames while the detector reports (mode 1) and only once in mode 2.
TEST(HowlingLoopTest, EngineLogsDetectionEvents) {
  const std::vector<int16_t> speech = Speech(16.0);
  ASSERT_FALSE(speech.empty());
  for (int32_t mode : {1, 2}) {
    apm_test::ApmLogCapture log;
    CorvanAPHandle* h = CorvanAP_Create(0, 0, 0, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(CorvanAP_Init(h, 1, 0, 16000, 16000, 16000), 0);
    ASSERT_EQ(CorvanAP_SetConfig(h, 403, &mode), 0);
    ASSERT_NE(h->howling[0], nullptr);
    int frame_no = 0;
    int first_status = -1;
    std::vector<int> event_frames;
    const apm_test::FeedbackLoopRun run = apm_test::RunFeedbackLoop(speech, [&](int16_t* frame) {
      int16_t out[160];
      int32_t n = 0;
      CorvanAP_ProcessCaptureAudio(h, frame, 160, out, &n);
      std::copy(out, out + 160, frame);
      ++frame_no;
      if (first_status < 0 && log.Count("Howling info - delayIdx") > 0) first_status = frame_no;
      // frame_no was already raised for this frame, so the recorded numbers are 1-based, while
      // positions in run.results start at 0. That is the reason for the + 1 in the comparison
      // below.
      if (h->howling_event) event_frames.push_back(frame_no);
      return h->howling_previous;
    });
    SCOPED_TRACE(mode);
    EXPECT_EQ(first_status, 500);
    ASSERT_FALSE(event_frames.empty());
    EXPECT_EQ(event_frames[0], FirstNonZero(run.results) + 1);
    EXPECT_EQ(log.Count("Howling info howling happened at "), static_cast<int>(event_frames.size()));
    if (mode == 2) {
      // Mode 2 latches at the first detection, so no second event may follow.
      EXPECT_EQ(event_frames.size(), 1u);
    } else {
      for (size_t i = 1; i < event_frames.size(); ++i) {
        EXPECT_GE(event_frames[i] - event_frames[i - 1], 400);
      }
    }
    CorvanAP_Destroy(h);
  }
}

}  // namespace
