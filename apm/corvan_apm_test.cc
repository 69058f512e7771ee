// The engine's interface: creation, initialisation, framing, FIFOs and the
// output count, with the stages of this build and with recording stages.
#include "apm/aec/aec_wrapper_internal.h"
#include "apm/aec/echo_canceller_internal.h"
#include "apm/corvan_apm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "apm/apm_testing.h"
#include "apm/corvan_apm_internal.h"
#include "apm/howling/howling.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/dsp_test_util.h"
#include "apm/testing/malloc_counter_for_test.h"
#include "apm/testing/recording_stages_for_test.h"
#include "audio/common/audio_resampler.h"

namespace {

using apm_test::ApmLogCapture;
using apm_test::RecordingStages;

// ProcessedFramesAllocateNothing pairs each rate with each other one, for two channel counts and
// two block modes: 7 * 7 * 2 * 2 = 196 set-ups.
constexpr int kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};

// unique_ptr skips its deleter for a null pointer, so a failed creation does not end in
// CorvanAP_Destroy(nullptr). It also releases the engine when an ASSERT leaves the test early.
struct HandleDeleter {
  void operator()(CorvanAPHandle* h) const { CorvanAP_Destroy(h); }
};
using Handle = std::unique_ptr<CorvanAPHandle, HandleDeleter>;

Handle Make(uint8_t aec, uint8_t ans, uint8_t agc, uint8_t hd) {
  return Handle(CorvanAP_Create(aec, ans, agc, hd));
}

// `n` counts samples per channel: 4000 with two channels gives 8000 interleaved values, the same
// value in each channel. The amplitude has to stay within int16_t, because the rounded value is
// cast without clamping.
std::vector<int16_t> Tone(double freq, int rate, double amplitude, size_t n, int channels = 1,
                          size_t start = 0) {
  std::vector<int16_t> x(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i) {
    const double v = amplitude * std::sin(2 * M_PI * freq * static_cast<double>(i + start) / rate);
    for (int c = 0; c < channels; ++c) x[i * channels + c] = static_cast<int16_t>(std::lround(v));
  }
  return x;
}

// Samples per channel that the engine takes as one direct frame. A rate of 22050 Hz on either side
// doubles the frame to 20 ms, so that it holds a whole number of samples: 44100 to 22050 gives
// 882, 48000 to 22050 gives 960, and 16000 to 16000 gives 160.
int NearFrame(int near, int out) {
  const bool twenty = near == 22050 || out == 22050;
  if (near == 22050) return 441;
  const int ten = near == 44100 ? 441 : near / 100;
  return twenty ? 2 * ten : ten;
}

TEST(CorvanApmTest, VersionAndNullArguments) {
  ApmLogCapture log;
  EXPECT_STREQ(CorvanAP_GetVersion(), "2.0.20221024f57136c");
  EXPECT_EQ(CorvanAP_Init(nullptr, 1, 0, 16000, 16000, 16000), 201);
  int16_t s[160] = {};
  int32_t n = 0;
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(nullptr, s, 160, s, &n), 201);
  EXPECT_EQ(log.Count("the pointer to struct CorvanAPHandle is not valid.\n"), 1);
  EXPECT_EQ(CorvanAP_Destroy(nullptr), 201);
  EXPECT_EQ(log.Count("The input pointer is NULL, no need to destroy!\n"), 1);
  int32_t v = 1;
  EXPECT_EQ(CorvanAP_SetConfig(nullptr, 201, &v), 201);
  Handle h = Make(0, 1, 1, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(log.Count(") Create.\n"), 1);
  EXPECT_EQ(log.Count("CorvanAPM Version: 2.0.20221024f57136c.\n"), 1);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // source line number after it open. The first line captured comes from the calls on a null
  // handle, not from the creation.
  EXPECT_EQ(log.Lines()[0].rfind("[CorvanApm]: (corvan_apm.cc: ", 0), 0u) << log.Lines()[0];
  EXPECT_EQ(CorvanAP_Init(h.get(), 1, 0, 16000, 16000, 16000), 0);
  // A null audio pointer gives the same 201 as a null handle, but with its own log line. The
  // handle is initialised first, so that the answer cannot be the 1 of an uninitialised engine.
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), nullptr, 160, s, &n), 201);
  EXPECT_EQ(log.Count("the pointer to audio is not valid.\n"), 1);
}

// Uses raw pointers because live_objects has to be read after CorvanAP_Destroy, while the recorder
// still exists.
TEST(CorvanApmTest, CreateWithEveryStageOffMakesOnlyTheGainControl) {
  RecordingStages stages;
  CorvanAPHandle* h = corvan_apm::CreateWithStages(stages.table(), 0, 0, 0, 0);
  ASSERT_NE(h, nullptr);
  // Compares the whole call list, so an extra creation or an early initialisation of a stage fails
  // here as well.
  EXPECT_EQ(stages.Names(), std::vector<std::string>{"agc_create"});
  // The channel counts set by creation depend on the switches: 0 and 0 with everything off, 1 and
  // 1 with everything on. CorvanAP_Init replaces them later.
  EXPECT_EQ(h->mic_num, 0);
  EXPECT_EQ(h->ref_num, 0);
  EXPECT_EQ(h->initialised, 0);
  CorvanAP_Destroy(h);
  EXPECT_EQ(stages.live_objects, 0);

  CorvanAPHandle* all = corvan_apm::CreateWithStages(stages.table(), 1, 1, 1, 1);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->mic_num, 1);
  EXPECT_EQ(all->ref_num, 1);
  EXPECT_EQ(stages.Count("aec_create"), 1);
  EXPECT_EQ(stages.Count("ns_create"), 1);
  EXPECT_EQ(stages.Count("howling_create"), 1);
  CorvanAP_Destroy(all);
  EXPECT_EQ(stages.live_objects, 0);
}

TEST(CorvanApmTest, InitRefusals) {
  ApmLogCapture log;
  Handle h = Make(0, 1, 1, 0);
  // Unsupported rates answer 1 and bad channel counts answer 7. Each row has one fault only, so
  // the order in which Init makes its checks does not matter here.
  struct Case {
    int mic, ref, near, far, out, code;
    const char* line;
  } cases[] = {
      {1, 0, 11025, 16000, 16000, 1, "sampling rate [11025] is not supported for near channel"},
      {1, 0, 16000, 16000, 96000, 1, "sampling rate [96000] is not supported for out channel"},
      {1, 0, 16000, 12000, 16000, 1, "sampling rate [12000] is not supported for far channel"},
      {3, 0, 16000, 16000, 16000, 7, "shall be not greater than 2.\n"},
      {1, 3, 16000, 16000, 16000, 7, "shall be not greater than 2.\n"},
      {0, 0, 16000, 16000, 16000, 7, "At least one microphone channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each refusal follows a good initialisation: the handle is left
    // uninitialised, so processing answers 1.
    ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 16000, 16000, 16000), 0);
    log.Clear();
    EXPECT_EQ(CorvanAP_Init(h.get(), c.mic, c.ref, c.near, c.far, c.out), c.code);
    EXPECT_EQ(log.Count(c.line), 1);
    // The good initialisation set one microphone. The rows asking for 3 or 0 show that a refused
    // count is not stored in the handle.
    EXPECT_EQ(h->mic_num, 1);
    std::vector<int16_t> in(160, 5);
    // The 9s here and the 77 below differ from the input of 5 and from zero, so a copy, a silent
    // fill or a written count would show.
    std::vector<int16_t> out(160, 9);
    int32_t n = 77;
    EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), 160, out.data(), &n), 1);
    EXPECT_EQ(out, std::vector<int16_t>(160, 9));
    EXPECT_EQ(n, 77);
  }
}

// A handle that was created but not initialised refuses audio with 1. The filler of -3 matches
// neither the input of 1 nor silence, so it shows that nothing was written.
TEST(CorvanApmTest, ProcessBeforeInitLeavesOutputUntouched) {
  ApmLogCapture log;
  Handle h = Make(0, 1, 1, 0);
  std::vector<int16_t> in(480, 1);
  std::vector<int16_t> out(480, -3);
  int32_t n = 12;
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), 480, out.data(), &n), 1);
  EXPECT_EQ(out, std::vector<int16_t>(480, -3));
  EXPECT_EQ(n, 12);
  EXPECT_EQ(log.Count("APM initialization fails, CorvanAP_ProcessCaptureAudio() doesn't process "
                      "near and return out signal\n"),
            1);
}

// With all switches off the gain control object still exists, yet audio must not reach it: the
// output has to be identical to the input, and the recorder must see no call during processing.
TEST(CorvanApmTest, EveryStageOffCopiesSampleForSample) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels");
      RecordingStages stages;
      CorvanAPHandle* h = corvan_apm::CreateWithStages(stages.table(), 0, 0, 0, 0);
      ASSERT_EQ(CorvanAP_Init(h, channels, 0, rate, rate, rate), 0);
      // Forgets the calls made by creation and initialisation, so what is left at the end can only
      // come from processing.
      stages.Clear();
      // The count passed to the engine covers all channels together: at 48000 Hz with two channels
      // it is 960, and the returned count uses the same unit.
      const int frame = rate / 100 * channels;
      const auto noise = apm_test::RandomFloats(static_cast<size_t>(frame) * 20, 3u, 32767.0f);
      std::vector<int16_t> in(noise.begin(), noise.end());
      std::vector<int16_t> out(in.size());
      for (size_t i = 0; i < in.size(); i += static_cast<size_t>(frame)) {
        int32_t n = 0;
        ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data() + i, frame, out.data() + i, &n), 0);
        ASSERT_EQ(n, frame);
      }
      EXPECT_EQ(out, in);
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(stages.calls.empty()) << stages.calls.front();
      CorvanAP_Destroy(h);
    }
  }
}

// Rebuilds the expected output outside the engine: one resampler up to the internal rate and one
// back down, with no stage between them. An exact match shows that the engine adds no delay, gain
// or second conversion.
TEST(CorvanApmTest, OtherRatesGoThroughTheInternalRate) {
  const std::pair<int, int> cases[] = {{22050, 32000}, {24000, 32000}, {44100, 48000}};
  for (const auto& [rate, internal] : cases) {
    SCOPED_TRACE(rate);
    Handle h = Make(0, 0, 0, 0);
    ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, rate, rate, rate), 0);
    EXPECT_EQ(h->internal_rate, internal);
    const int frame = NearFrame(rate, rate);
    // Multiplying before dividing keeps this exact: 441 * 32000 / 22050 = 640, 240 * 32000 / 24000
    // = 320, and 441 * 48000 / 44100 = 480.
    const int internal_frame = frame * internal / rate;
    // Both states live across the whole stream because they carry filter history. Starting them
    // anew for each frame would break the match at the frame edges.
    AudioResamplerState up{};
    AudioResamplerState down{};
    ASSERT_EQ(AudioResampler_Init(&up, rate, internal), 0);
    ASSERT_EQ(AudioResampler_Init(&down, internal, rate), 0);
    const auto in = Tone(1000, rate, 10000, static_cast<size_t>(frame) * 50);
    std::vector<int16_t> out(in.size());
    std::vector<int16_t> want(in.size());
    for (size_t i = 0; i < in.size(); i += static_cast<size_t>(frame)) {
      int32_t n = 0;
      ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data() + i, frame, out.data() + i, &n), 0);
      ASSERT_EQ(n, frame);
      // Both conversions run in place, so the buffer has to hold the longer of the two frames, at
      // most 640 samples in these cases.
      int16_t buf[960];
      std::copy(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i) + frame, buf);
      ASSERT_EQ(AudioResampler_Process(&up, buf, buf, frame), 0);
      ASSERT_EQ(AudioResampler_Process(&down, buf, buf, internal_frame), 0);
      std::copy(buf, buf + frame, want.begin() + static_cast<long>(i));
    }
    EXPECT_EQ(out, want);
    // Only the second half is fitted, which leaves out the start-up of the filters. The exact
    // comparison above would also pass for two equally wrong signals; this one checks that the
    // tone keeps its level within 1 dB.
    std::vector<double> tail(out.begin() + static_cast<long>(out.size() / 2), out.end());
    EXPECT_NEAR(apm_test::Db(apm_test::FitSine(tail, 1000, rate).amplitude / 10000), 0.0, 1.0);
  }
}

TEST(CorvanApmTest, DirectFramesAndOutputCounts) {
  // Without noise suppression, and the gain control as a limiter only, a
  // tone well below full scale passes the bands unchanged.
  Handle h = Make(0, 0, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 48000, 48000, 48000), 0);
  // CorvanAP_SetConfig takes an untyped pointer and no size, so the setting number alone decides
  // how many bytes are read. The variable has to have the type of that setting: int16_t here,
  // uint8_t for setting 203 further down.
  const int16_t zero = 0;
  ASSERT_EQ(CorvanAP_SetConfig(h.get(), 304, &zero), 0);
  ASSERT_EQ(CorvanAP_SetConfig(h.get(), 306, &zero), 0);
  const auto tone = Tone(1000, 48000, 8000, 480 * 30);
  std::vector<int16_t> out(tone.size());
  for (size_t i = 0; i < tone.size(); i += 480) {
    int32_t n = 0;
    ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), tone.data() + i, 480, out.data() + i, &n), 0);
    ASSERT_EQ(n, 480);
  }
  // No FIFO delay: the output follows the input at once (through the bands).
  EXPECT_EQ(ring_available(&h->out_fifo), 0);
  // Skips the first 4800 samples, which is ten frames or 100 ms, so that the start-up of the band
  // filters does not affect the fitted level.
  const auto fit = apm_test::FitSine(std::vector<double>(out.begin() + 4800, out.end()), 1000,
                                     48000);
  EXPECT_NEAR(apm_test::Db(fit.amplitude / 8000), 0.0, 0.5);

  // Initialising the same handle again changes its rates. One 10 ms frame then goes in as 480
  // samples and comes out as 480 * 16000 / 48000 = 160.
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 48000, 48000, 16000), 0);
  std::vector<int16_t> down(480);
  int32_t n = 0;
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), tone.data(), 480, down.data(), &n), 0);
  EXPECT_EQ(n, 160);
}

TEST(CorvanApmTest, Rate22050TakesTwentyMillisecondFrames) {
  Handle h = Make(0, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 22050, 22050, 22050), 0);
  EXPECT_EQ(h->near_frame, 441);
  const auto tone = Tone(1000, 22050, 8000, 441 * 10);
  std::vector<int16_t> out(441);
  int32_t n = 0;
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), tone.data(), 441, out.data(), &n), 0);
  EXPECT_EQ(n, 441);  // direct

  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 22050, 22050, 22050), 0);
  // Half frames of 220 and 221 samples add up to the 441 of a whole one. The first call only fills
  // the input FIFO. The second completes a frame, takes 221 of its 441 samples and leaves 220,
  // which the third call takes. The fourth completes the next frame.
  const int counts[] = {220, 221, 220, 221};
  size_t offset = 0;
  for (int i = 0; i < 4; ++i) {
    // The filler of 123 shows that the first call really writes silence into the caller's buffer,
    // although it reports a count of 0.
    std::vector<int16_t> o(static_cast<size_t>(counts[i]), 123);
    n = -1;
    ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), tone.data() + offset, counts[i], o.data(), &n),
              0);
    offset += static_cast<size_t>(counts[i]);
    if (i == 0) {
      // Nothing processed yet: zeros and a count of 0.
      EXPECT_EQ(n, 0);
      EXPECT_EQ(o, std::vector<int16_t>(o.size(), 0));
    } else {
      // 441 samples arrived with the second call: a frame went through.
      EXPECT_EQ(n, counts[i]) << i;
    }
  }
}

// Ten samples at 44100 Hz are 10.88 at 48000 Hz, so a single call cannot return the exact amount.
// Rounding the running totals 10.88, 21.77 and 32.65 down, for example, gives calls of 10, 11 and
// 11. The test checks the long-run average and that no sample is lost or repeated on the way.
TEST(CorvanApmTest, FractionalOutputCountIsCarried) {
  Handle h = Make(0, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 44100, 44100, 48000), 0);
  const auto tone = Tone(1000, 44100, 5000, 44100);
  std::vector<int16_t> out(16);
  std::vector<int16_t> stream;
  int64_t total = 0;
  int calls = 0;
  for (size_t i = 0; i < tone.size(); i += 10) {
    int32_t n = -1;
    ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), tone.data() + i, 10, out.data(), &n), 0);
    ASSERT_TRUE(n == 0 || n == 10 || n == 11) << n;
    // Only the reported count is appended. During the first calls it is 0, and the silence written
    // then is not part of the processed stream.
    stream.insert(stream.end(), out.begin(), out.begin() + n);
    if (i >= 1000) {
      ASSERT_NE(n, 0) << i;  // past the first frames the output FIFO always has enough
      total += n;
      ++calls;
    }
  }
  // From sample 1000 on there are 4310 calls, so a tolerance of 0.001 per call allows a total
  // drift of about 4 samples. Dropping the fraction would give 10 per call and fail at once.
  EXPECT_NEAR(static_cast<double>(total) / calls, 48000.0 / 4410.0, 0.001);
  // What comes out is the processed stream without a gap: the same samples
  // as whole 441-sample frames give.
  Handle direct = Make(0, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(direct.get(), 1, 0, 44100, 44100, 48000), 0);
  std::vector<int16_t> want;
  // One second makes 100 whole frames of 441, hence 48000 output samples. The stream from the
  // small calls may be shorter, since its tail can still sit in the FIFOs, so the reference is cut
  // to the same length before comparing.
  for (size_t i = 0; i + 441 <= tone.size(); i += 441) {
    std::vector<int16_t> o(480);
    int32_t n = 0;
    ASSERT_EQ(CorvanAP_ProcessCaptureAudio(direct.get(), tone.data() + i, 441, o.data(), &n), 0);
    ASSERT_EQ(n, 480);
    want.insert(want.end(), o.begin(), o.end());
  }
  ASSERT_GE(want.size(), stream.size());
  want.resize(stream.size());
  EXPECT_EQ(stream, want);
}

TEST(CorvanApmTest, OversizedCallIsRefusedAndTheFifoKept) {
  ApmLogCapture log;
  Handle h = Make(0, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 16000, 16000, 16000), 0);
  const auto tone = Tone(700, 16000, 6000, 16000);
  std::vector<int16_t> out(60000);
  int32_t n = 0;
  // 100 samples are less than the 160 of a frame, so they stay in the input FIFO and take up room
  // during the next calls.
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), tone.data(), 100, out.data(), &n), 0);
  EXPECT_EQ(ring_available(&h->in_fifo), 100);
  std::vector<int16_t> huge(kSampleBuffer16Size, 1);
  n = 5;
  // With 100 samples waiting, this call would fill the buffer to exactly kSampleBuffer16Size and
  // is refused; one sample less is accepted below. The ring therefore holds at most its size minus
  // one.
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), huge.data(), kSampleBuffer16Size - 100,
                                         out.data(), &n),
            6);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(log.Count("does not fit the input buffer"), 1);
  // A negative count gets the same answer as one that is too large, and the FIFO still holds its
  // 100 samples afterwards.
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), huge.data(), -1, out.data(), &n), 6);
  EXPECT_EQ(ring_available(&h->in_fifo), 100);
  // The largest call that fits is taken.
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), huge.data(), kSampleBuffer16Size - 101,
                                         out.data(), &n),
            0);
}

// Covers both ways a creation can fail, a heap call and a stage that returns null, and then the
// log lines. The lines are checked in a separate pass, because capturing them would take memory
// and upset the heap counts.
TEST(CorvanApmTest, FailedCreationFreesEverything) {
  // Each allocation of the set-up fails in turn; the log goes nowhere so
  // that only the engine's own heap calls are counted.
  CorvanAP_SetLogCallback(ApmLogCapture::Quiet);
  int failures = 0;
  // Moves the failing allocation one further each round. Once k passes the last allocation of the
  // set-up, creation succeeds, the handle is destroyed normally and the loop ends. The limit of 64
  // only keeps the loop finite.
  for (int k = 0; k < 64; ++k) {
    apm_test::HeapCallCounter heap;
    CorvanAPHandle* h;
    {
      // The failure is confined to this block, so the checks and the destruction after it run with
      // a working heap.
      corvan_apm::ScopedAllocationFailure fail(k);
      h = CorvanAP_Create(0, 1, 1, 0);
    }
    if (h != nullptr) {
      CorvanAP_Destroy(h);
      EXPECT_EQ(heap.allocations(), heap.frees());
      break;
    }
    ++failures;
    EXPECT_EQ(heap.allocations(), heap.frees()) << k;
  }
  // Guards against a loop that succeeds too early: at least 20 separate allocations must have been
  // made to fail.
  EXPECT_GE(failures, 20);  // handle, stages and every work buffer

  // A stage that cannot be created: the ones made before it are destroyed.
  struct Case {
    // Pointer to the recorder's flag for one stage. In `stages.*c.fail` the member access c.fail
    // binds first, so the flag named by the row is set.
    bool RecordingStages::*fail;
    const char* line;
  } cases[] = {{&RecordingStages::fail_aec_create, "AEC creation fails.\n"},
               {&RecordingStages::fail_ns_create, "ANS creation fails.\n"},
               {&RecordingStages::fail_agc_create, "AGC creation fails.\n"},
               {&RecordingStages::fail_howling_create, "Howling Detection creation fails.\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    apm_test::HeapCallCounter heap;
    {
      // The recorder uses the heap itself, so it has to be gone before allocations and frees are
      // compared.
      RecordingStages stages;
      stages.*c.fail = true;
      EXPECT_EQ(corvan_apm::CreateWithStages(stages.table(), 1, 1, 1, 1), nullptr);
      EXPECT_EQ(stages.live_objects, 0);
    }
    EXPECT_EQ(heap.allocations(), heap.frees());
  }

  ApmLogCapture log;
  // The handle; then, after the suppressor's handle and core and the gain
  // control, the first work buffer.
  for (int k : {0, 4}) {
    // Counting from 0, allocation 0 is the handle, 1 and 2 belong to the suppressor, 3 is the gain
    // control and 4 the first work buffer. Each of the two chosen failures leads to a different
    // message.
    corvan_apm::ScopedAllocationFailure fail(k);
    EXPECT_EQ(CorvanAP_Create(0, 1, 1, 0), nullptr);
  }
  EXPECT_EQ(log.Count("Create:: malloc fails.\n"), 1);
  EXPECT_EQ(log.Count("fail to malloc memory.\n"), 1);
  for (const Case& c : cases) {
    RecordingStages stages;
    stages.*c.fail = true;
    log.Clear();
    EXPECT_EQ(corvan_apm::CreateWithStages(stages.table(), 1, 1, 1, 1), nullptr);
    EXPECT_EQ(log.Count(c.line), 1) << c.line;
  }
}

TEST(CorvanApmTest, EchoCancellerAndHowlingDetectorAreCreated) {
  ApmLogCapture log;
  // The temporary handle is destroyed at the end of this statement, so only the log is left to
  // inspect.
  EXPECT_NE(Make(1, 1, 1, 0), nullptr);
  EXPECT_EQ(log.Count("AEC creation fails.\n"), 0);
  Handle h = Make(0, 1, 1, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->howling[0], nullptr);
  EXPECT_EQ(log.Count("Howling Detection creation fails.\n"), 0);
}

// What a detector and its canceller take from the heap comes back with
// CorvanAP_Destroy, after creation and after an initialisation at 48 kHz.
TEST(CorvanApmTest, DestroyReleasesTheHowlingDetectorAndItsCanceller) {
  CorvanAP_SetLogCallback(ApmLogCapture::Quiet);
  // Heap calls of one detector on its own. The engine created with howling suppression has to need
  // exactly this many more than the engine without it.
  uint64_t detector = 0;
  {
    apm_test::HeapCallCounter heap;
    HowlingState* d = howling_create();
    ASSERT_NE(d, nullptr);
    detector = heap.allocations();
    howling_destroy(d);
    EXPECT_EQ(heap.frees(), detector);
  }
  EXPECT_GE(detector, 2u);  // the record and its canceller at least

  uint64_t without = 0;
  // The order of the loops matters: the first round, without detector and without initialisation,
  // sets `without`, which the later round with a detector compares against.
  for (uint8_t hd : {0, 1}) {
    for (bool init : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "hd " << int(hd) << " init " << init);
      apm_test::HeapCallCounter heap;
      CorvanAPHandle* h = CorvanAP_Create(0, 1, 1, hd);
      ASSERT_NE(h, nullptr);
      const uint64_t created = heap.allocations();
      if (!init && hd == 0) without = created;
      if (!init && hd == 1) {
        EXPECT_EQ(created, without + detector);
      }
      if (init) {
        ASSERT_EQ(CorvanAP_Init(h, 1, 0, 48000, 48000, 48000), 0);
      }
      // Holds after initialisation too: CorvanAP_Init does not create a detector for a switch that
      // is off, nor lose the one made at creation.
      EXPECT_EQ(h->howling[0] != nullptr, hd == 1);
      CorvanAP_Destroy(h);
      EXPECT_EQ(heap.frees(), heap.allocations());
    }
  }
  // The log callback is process-wide, so the quiet one would otherwise carry over into later
  // tests.
  CorvanAP_SetLogCallback(nullptr);
}

// The only far end on this system would come from a host of the handle
// interface: without it the canceller passes the near end through.
TEST(CorvanApmTest, EchoCancellerWithoutFarEndChangesNothing) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    // At 8 kHz the gain control reads the near end before the canceller:
    // there the canceller alone is compared with no processing.
    const uint8_t others = rate == 8000 ? 0 : 1;
    // Two engines that differ only in the echo canceller get the same tone. Equal output in all 60
    // frames shows that the canceller changes nothing while it has no far-end signal.
    Handle with = Make(1, others, others, 0);
    Handle without = Make(0, others, others, 0);
    ASSERT_NE(with, nullptr);
    ASSERT_EQ(CorvanAP_Init(with.get(), 1, 0, rate, rate, rate), 0);
    ASSERT_EQ(CorvanAP_Init(without.get(), 1, 0, rate, rate, rate), 0);
    const int frame = rate / 100;
    const auto in = Tone(700, rate, 6000, static_cast<size_t>(frame) * 60);
    // At 8 kHz the canceller works in 20 ms units: band 0 comes one frame
    // late, silence first.
    const int lead = rate == 8000 ? 1 : 0;
    std::vector<int16_t> zeros(static_cast<size_t>(frame), 0);
    std::vector<int16_t> a(static_cast<size_t>(frame)), b(static_cast<size_t>(frame));
    int32_t n = 0;
    for (int k = 0; k < 60; ++k) {
      const int16_t* x = in.data() + static_cast<size_t>(frame) * k;
      // At 8000 Hz the engine without the canceller is fed one frame behind: silence at k = 0,
      // then input frame k - 1. This gives it the same 80-sample delay, so the frames can be
      // compared directly. At the other rates both get the same frame.
      const int16_t* y = k < lead ? zeros.data() : in.data() + static_cast<size_t>(frame) * (k - lead);
      ASSERT_EQ(CorvanAP_ProcessCaptureAudio(with.get(), x, frame, a.data(), &n), 0);
      ASSERT_EQ(CorvanAP_ProcessCaptureAudio(without.get(), y, frame, b.data(), &n), 0);
      ASSERT_EQ(a, b) << "frame " << k;
    }
    EXPECT_EQ(with->echo, 0);
  }
}

// The counter is tested on both sides of its limit: no line after 499 frames, exactly one after
// the 500th.
TEST(CorvanApmTest, EchoCancellerInfoLineEveryFiveHundredFrames) {
  ApmLogCapture log;
  Handle h = Make(1, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 16000, 16000, 16000), 0);
  // 80000 samples make 500 frames. The expected level of 8000 is reached exactly, not just nearly:
  // at sample 120 the phase is 700 * 120 / 16000 = 5.25 turns, the crest of the sine.
  const auto in = Tone(700, 16000, 8000, 160 * 500);
  std::vector<int16_t> out(160);
  int32_t n = 0;
  for (int k = 0; k < 499; ++k) {
    ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data() + 160 * k, 160, out.data(), &n), 0);
  }
  EXPECT_EQ(log.Count("aec info - "), 0);
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data() + 160 * 499, 160, out.data(), &n), 0);
  ASSERT_EQ(log.Count("aec info - "), 1);
  // The instance's peak output of its 500 frames; no far end, so no delay
  // yet (-2345) and 500 near frames more than far frames.
  EXPECT_EQ(log.Count("aec info - delayIdx = -1, ecSt = 0, nlpG = 1.00, divN = 0, level = 8000, "
                      "diff = -500, sp = 100, del = -2345, leak = 0,"),
            1);
}

TEST(CorvanApmTest, EchoCancellerErrorFailsTheFrame) {
  Handle h = Make(1, 1, 1, 0);
  ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, 16000, 16000, 16000), 0);
  std::vector<int16_t> in(160, 100), out(160);
  int32_t n = 0;
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), 160, out.data(), &n), 0);
  // Reaches through the wrapper to make the canceller itself report an error. The caller does not
  // see the 12002 but the engine's own 6, so the test covers this translation as well as the
  // failure. The good frame before it shows that the set-up worked.
  h->aec[0]->instance->init_flag = 0;  // as if never initialised: 12002
  EXPECT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), 160, out.data(), &n), 6);
}

TEST(CorvanApmTest, ProcessedFramesAllocateNothing) {
  // With noise suppression on, in 10 ms and 20 ms blocks.
  for (int near : kRates) {
    for (int out : kRates) {
      for (int channels : {1, 2}) {
        for (uint8_t block_mode : {0, 1}) {
          SCOPED_TRACE(testing::Message() << near << " -> " << out << ", " << channels
                                          << ", block mode " << int(block_mode));
          Handle h = Make(0, 1, 1, 0);
          ASSERT_EQ(CorvanAP_Init(h.get(), channels, 0, near, near, out), 0);
          ASSERT_EQ(CorvanAP_SetConfig(h.get(), 203, &block_mode), 0);
          // Whole direct frames and 10 ms pieces alternate. At 22050 Hz mono these are 441 and 220
          // samples, so the second kind has to go through the FIFOs; at 16000 to 16000 both are
          // 160.
          const int frame = NearFrame(near, out) * channels;
          const int odd = near / 100 * channels;  // FIFO path whenever it differs
          const auto in = Tone(440, near, 5000, 4000, channels);
          std::vector<int16_t> o(4000);
          int32_t n = 0;
          // Three rounds of both call sizes run before counting starts, so anything allocated only
          // once does not count against the steady state.
          for (int warm = 0; warm < 3; ++warm) {
            ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), frame, o.data(), &n), 0);
            ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), odd, o.data(), &n), 0);
          }
          apm_test::HeapCallCounter heap;
          for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), frame, o.data(), &n), 0);
            ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data(), odd, o.data(), &n), 0);
          }
          ASSERT_EQ(heap.allocations(), 0u);
        }
      }
    }
  }
}

// Both threads process the same tone at 48000 Hz on handles of their own. State shared by mistake
// would show as a difference between the results.
TEST(CorvanApmTest, TwoHandlesOnTwoThreads) {
  // Creation, set-up and processing share only constant or once-built
  // process-wide tables (checked in the thread-sanitizer build).
  auto run = [](int rate, std::vector<int16_t>* result) {
    Handle h = Make(0, 1, 1, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(CorvanAP_Init(h.get(), 1, 0, rate, rate, rate), 0);
    const int frame = rate / 100;
    const auto in = Tone(1000, rate, 8000, static_cast<size_t>(frame) * 100);
    result->assign(in.size(), 0);
    for (size_t i = 0; i < in.size(); i += static_cast<size_t>(frame)) {
      int32_t n = 0;
      ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h.get(), in.data() + i, frame, result->data() + i, &n),
                0);
    }
  };
  std::vector<int16_t> a, b, a_alone;
  std::thread t1(run, 48000, &a);
  std::thread t2(run, 48000, &b);
  t1.join();
  t2.join();
  // A third run after both threads have ended gives the undisturbed result. Without it, two runs
  // disturbed in the same way would still compare as equal.
  run(48000, &a_alone);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, a_alone);
}

}  // namespace
