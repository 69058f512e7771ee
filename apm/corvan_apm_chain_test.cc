// The capture chain: stage order and arguments, periodic logs, howling
// events, duplicated first channel and the debug dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "apm/corvan_apm.h"
#include "apm/corvan_apm_internal.h"
#include "apm/testing/apm_log_capture_for_test.h"
#include "apm/testing/recording_stages_for_test.h"
#include "apm/testing/temp_home_for_test.h"

namespace {

using apm_test::ApmLogCapture;
using apm_test::RecordingStages;
using Strings = std::vector<std::string>;

// Drives the chain through the public functions while RecordingStages stands in for the signal
// processing. A test scripts results, metrics or flags in stages_, runs frames, then checks the
// recorded call strings, the captured log lines or the handle's fields. Start has to come first,
// since it creates and initialises the handle and builds the input that Frames feeds in
// repeatedly. The dump tests at the end use a temporary home directory instead and read back the
// files written there.
class ChainTest : public ::testing::Test {
 protected:
  void Start(uint8_t aec, uint8_t ans, uint8_t agc, uint8_t hd, int channels, int rate) {
    h_ = corvan_apm::CreateWithStages(stages_.table(), aec, ans, agc, hd);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(CorvanAP_Init(h_, channels, 0, rate, rate, rate), 0);
    channels_ = channels;
    frame_ = rate / 100 * channels;
    input_.assign(static_cast<size_t>(frame_), 0);
    for (int i = 0; i < frame_; ++i) {
      // The integer division gives both channels of a stereo frame the same value, so a difference
      // at the output must come from the stages.
      input_[i] = static_cast<int16_t>(3000 * std::sin(0.05 * (i / channels)));
    }
    output_.assign(static_cast<size_t>(frame_), 0);
    // Drops the calls made by creation and Init, so the tests see only what the frames cause.
    stages_.Clear();
  }
  // The handle is destroyed here, before the members go, because it uses the table owned by
  // stages_.
  void TearDown() override {
    if (h_ != nullptr) CorvanAP_Destroy(h_);
  }
  // Stops at the first failing frame and returns its code, so 0 means that all n frames went
  // through.
  int Frames(int n) {
    for (int i = 0; i < n; ++i) {
      int32_t count = 0;
      const int r = CorvanAP_ProcessCaptureAudio(h_, input_.data(), frame_, output_.data(), &count);
      if (r != 0) return r;
    }
    return 0;
  }

  ApmLogCapture log_;
  RecordingStages stages_;
  CorvanAPHandle* h_ = nullptr;
  int channels_ = 1;
  int frame_ = 0;
  std::vector<int16_t> input_;
  std::vector<int16_t> output_;
};

// At 48000 there are three bands of 160 samples, and the canceller is given the full 480. The last
// four numbers of agc_process are the microphone level, the boost level, the echo flag and the
// music flag.
TEST_F(ChainTest, StagesRunInOrderWithTheirArguments) {
  Start(1, 1, 1, 1, 1, 48000);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(stages_.calls,
            (Strings{"agc_process_raw#0(3,160,1)", "ns_analyze#0()", "ns_is_music#0()",
                     "aec_process#0(3,480,0,0)", "aec_get_metrics#0()", "ns_process#0(3)",
                     "agc_analyze#0(3,160,1)", "agc_process#0(3,160,210,-1,0,0)",
                     "agc_get_status#0()", "howling_proc2#0(160)",
                     "howling_get_loopdelay#0()"}));
  EXPECT_EQ(h_->params.out_mic_level, 211);  // the gain control's recommendation
  EXPECT_EQ(h_->frame_counter, 1u);
}

// At 8000 there is a single band of 80 samples. Each stage finishes both channels before the next
// one starts, the music question goes to channel 0 only, and the gain control is called once for
// both channels.
TEST_F(ChainTest, StereoNarrowBandOrder) {
  Start(1, 1, 1, 1, 2, 8000);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(stages_.calls,
            (Strings{"agc_process_raw#0(1,80,1)", "ns_analyze#0()", "ns_is_music#0()",
                     "ns_analyze#1()", "aec_process#0(1,80,0,0)", "aec_get_metrics#0()",
                     "aec_process#1(1,80,0,0)", "aec_get_metrics#1()", "ns_process#0(1)",
                     "ns_process#1(1)", "agc_analyze#0(1,80,1)", "agc_process#0(1,80,210,-1,0,0)",
                     "agc_get_status#0()", "howling_proc2#0(80)", "howling_proc2#1(80)",
                     "howling_get_loopdelay#0()"}));
}

TEST_F(ChainTest, FlagsHandedToTheGainControl) {
  Start(1, 1, 0, 0, 1, 16000);
  stages_.metrics.echo_state = 1;
  stages_.ns_music = true;
  int32_t mode = 2;
  // The default mode is 3, in which the music flag is withheld, so another mode is needed to see
  // it arrive as 1.
  CorvanAP_SetConfig(h_, 202, &mode);
  stages_.Clear();
  ASSERT_EQ(Frames(1), 0);
  // Echo and music flags on; the gain control runs but its output is not
  // taken and the recommended levels are the given ones.
  EXPECT_EQ(stages_.CallsStartingWith("agc_process#"),
            Strings{"agc_process#0(1,160,210,-1,1,1)"});
  EXPECT_EQ(h_->params.out_mic_level, 210);
  EXPECT_EQ(h_->params.out_boost_level, -1);
  // Suppression off but suspended: the analysis still hears of it.
  int32_t count = 1;
  CorvanAP_SetConfig(h_, 206, &count);
  stages_.Clear();
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(stages_.CallsStartingWith("agc_analyze"), Strings{"agc_analyze#0(1,160,1)"});
  EXPECT_EQ(stages_.Count("ns_process"), 0);
  count = 0;
  // With the suspension lifted and suppression switched off, neither reason for the flag is left
  // and the analysis gets 0.
  CorvanAP_SetConfig(h_, 206, &count);
  uint8_t off = 0;
  CorvanAP_SetConfig(h_, 201, &off);
  stages_.Clear();
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(stages_.CallsStartingWith("agc_analyze"), Strings{"agc_analyze#0(1,160,0)"});
}

// The stage's -1 becomes result 6 for the caller, one log line is written, and no later stage sees
// the frame.
TEST_F(ChainTest, FailingStageEndsTheFrame) {
  Start(1, 1, 1, 0, 1, 16000);
  stages_.results["aec_process"] = -1;
  EXPECT_EQ(Frames(1), 6);
  EXPECT_EQ(log_.Count("something wrong when processing capture audio."), 1);
  EXPECT_EQ(stages_.Count("ns_process"), 0);
  EXPECT_EQ(stages_.Count("agc_analyze"), 0);
}

// The line is written by the first processed frame and shows the settings in force then, not those
// given at creation. Three frames give one line, and another Init arms it again.
TEST_F(ChainTest, StatusLineOncePerInit) {
  Start(1, 1, 1, 0, 1, 16000);
  uint8_t off = 0;
  CorvanAP_SetConfig(h_, 101, &off);
  int32_t nlp = 1;
  CorvanAP_SetConfig(h_, 102, &nlp);  // dropped while echo cancellation is off
  ASSERT_EQ(Frames(3), 0);
  EXPECT_EQ(log_.Count("Params::"), 1);
  EXPECT_EQ(log_.Count(
                "Params::SampleRate = 16000, MicNum = 1, RefNum = 0, AECon = 0, NlpMode = 4, "
                "DelayAgnostic = 3, ANSon = 1, AnsMode = 3, AGCon = 1, AgcMode = 2, AdapMode = 5, "
                "TarLevel = 1, ComGain = 9, HDon = 0, ptr = "),
            1);
  ASSERT_EQ(CorvanAP_Init(h_, 1, 0, 32000, 32000, 32000), 0);
  // Init alone writes nothing; the second line needs a frame.
  EXPECT_EQ(log_.Count("Params::"), 1);
  // Start is not used for the new rate, so the frame size is set by hand: 32000 / 100 = 320.
  frame_ = 320;
  input_.assign(320, 100);
  output_.assign(320, 0);
  ASSERT_EQ(Frames(2), 0);
  EXPECT_EQ(log_.Count("Params::SampleRate = 32000"), 1);
}

// Pins the different rhythms: the echo and howling lines come at frames 500 and 1000, the gain
// line at 501 and 1002. The counts below add up to 499 + 1 + 1 + 500 + 1 = 1002 frames.
TEST_F(ChainTest, PeriodicLogs) {
  Start(1, 1, 1, 1, 1, 16000);
  stages_.metrics.delay_index = 7;
  stages_.metrics.nlp_gain = 0.5f;
  stages_.agc_status.comGain = 4;
  ASSERT_EQ(Frames(499), 0);
  EXPECT_EQ(log_.Count("aec info"), 0);
  EXPECT_EQ(log_.Count("Howling info - delayIdx"), 0);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(log_.Count("aec info - delayIdx = 7, ecSt = 0, nlpG = 0.50, divN = 0, level = 0, "
                       "diff = 0, sp = 0, del = 0, leak = 0, rate = 0.00, ms = 0, cost = "),
            1);
  EXPECT_EQ(log_.Count("Howling info - delayIdx = 7, nlpG = 0.50, divN = 0, del = 0, leak = 0\n"),
            1);
  // The gain-control line: once the counter has reached 500.
  EXPECT_EQ(log_.Count("corvan agc status"), 0);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(log_.Count("corvan agc status, cost = "), 1);
  EXPECT_EQ(log_.Count("comGain = 4, noisyDataLeveldB"), 1);
  ASSERT_EQ(Frames(500), 0);
  EXPECT_EQ(log_.Count("aec info"), 2);
  EXPECT_EQ(log_.Count("Howling info - delayIdx"), 2);
  EXPECT_EQ(log_.Count("corvan agc status"), 1);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(log_.Count("corvan agc status"), 2);

  // Without compression gain the line never appears.
  int16_t zero = 0;
  // Sets the compression gain to 0. The 1200 frames that follow span more than two periods, so a
  // line would have shown up.
  CorvanAP_SetConfig(h_, 304, &zero);
  ASSERT_EQ(Frames(1200), 0);
  EXPECT_EQ(log_.Count("corvan agc status"), 2);
}

// The time in the log is the frame number divided by 100. Frame 401 is exactly 400 after frame 1
// and may report, so 450 howling frames in a row give two events.
TEST_F(ChainTest, HowlingEventRule) {
  Start(0, 1, 1, 1, 1, 16000);
  stages_.loop_delay_ms = 250.0f;
  // Frames 1..450 howl: events at frame 1 and frame 401.
  stages_.howling_results.assign(450, 1);
  // Then 2 and 1 inside the spacing (nothing), silence, and howling again
  // 400 frames after the last event.
  for (int r : {2, 1, 0}) stages_.howling_results.push_back(r);
  stages_.howling_results.insert(stages_.howling_results.end(), 400, 0);
  // This is frame 854: 450 + 3 + 400 frames come before it. The last event was at 401, so the
  // spacing has long passed, and a result of 3 counts as howling just as 1 does.
  stages_.howling_results.push_back(3);
  ASSERT_EQ(Frames(450), 0);
  EXPECT_EQ(log_.Count("Howling info howling happened at 0.01s,loopdelayms 250.00s\n"), 1);
  EXPECT_EQ(log_.Count("Howling info howling happened at 4.01s"), 1);
  EXPECT_EQ(log_.Count("howling happened"), 2);
  ASSERT_EQ(Frames(403), 0);
  EXPECT_EQ(log_.Count("howling happened"), 2);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(log_.Count("Howling info howling happened at 8.54s"), 1);
  EXPECT_EQ(h_->howling_event, 1);
}

// Separates the two rules that hold an event back. Frame 401 has the required distance of 400 from
// frame 1 and is silent only because frame 400 gave 2.
TEST_F(ChainTest, ResultAfterTwoReportsNothing) {
  Start(0, 1, 1, 1, 1, 16000);
  // Event at frame 1; frame 400 gives 2 inside the spacing; frame 401 would
  // be past it but follows a 2; frame 402 reports.
  stages_.howling_results.assign(1, 1);
  // Fills frames 2 to 399 with silence, which puts the 2 at frame 400.
  stages_.howling_results.insert(stages_.howling_results.end(), 398, 0);
  for (int r : {2, 1, 1}) stages_.howling_results.push_back(r);
  ASSERT_EQ(Frames(401), 0);
  EXPECT_EQ(log_.Count("howling happened"), 1);
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(log_.Count("howling happened at 4.02s"), 1);
  EXPECT_EQ(log_.Count("howling happened"), 2);
}

TEST_F(ChainTest, DuplicateFirstChannel) {
  Start(1, 1, 1, 1, 2, 16000);
  stages_.aec_marks_bands = true;
  ASSERT_EQ(Frames(1), 0);
  EXPECT_EQ(output_[0], 1000);
  EXPECT_EQ(output_[1], 2000);
  uint8_t on = 1;
  CorvanAP_SetConfig(h_, 505, &on);
  stages_.Clear();
  ASSERT_EQ(Frames(1), 0);
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(output_[2 * i], 1000) << i;
    ASSERT_EQ(output_[2 * i + 1], 1000) << i;
  }
  // Only channel 0 is echo-cancelled and noise-suppressed; gain control and
  // howling still see both channels.
  EXPECT_EQ(stages_.Count("aec_process"), 1);
  EXPECT_EQ(stages_.Count("ns_process"), 1);
  EXPECT_EQ(stages_.CallsStartingWith("howling_proc2"),
            (Strings{"howling_proc2#0(160)", "howling_proc2#1(160)"}));
}

// The output equals the input exactly, even at 48000, because the early return also skips the
// split and the merge.
TEST_F(ChainTest, AllStagesOffSkipsTheChain) {
  Start(0, 0, 0, 0, 1, 48000);
  ASSERT_EQ(Frames(2), 0);
  EXPECT_TRUE(stages_.calls.empty());
  EXPECT_EQ(output_, input_);
  EXPECT_EQ(log_.Count("Params::"), 1);
}

TEST(ChainDumpTest, DumpFilesAndMetaRecords) {
  apm_test::TempHome home;
  ApmLogCapture log;
  RecordingStages stages;
  stages.agc_status.comGain = 9;
  CorvanAPHandle* h = corvan_apm::CreateWithStages(stages.table(), 1, 1, 1, 0);
  uint8_t on = 1;
  // Dumps are switched on before Init so that the records of Init end up in the meta file too.
  ASSERT_EQ(CorvanAP_SetConfig(h, 502, &on), 0);
  ASSERT_EQ(CorvanAP_Init(h, 2, 0, 48000, 48000, 48000), 0);
  std::vector<int16_t> in(960, 200);
  std::vector<int16_t> out(960);
  int32_t n = 0;
  constexpr int kFrames = 7;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data(), 960, out.data(), &n), 0);
  }
  int16_t level = 100;
  CorvanAP_SetConfig(h, 307, &level);
  // Destroying the handle closes the dump files, so this has to come before they are read back.
  CorvanAP_Destroy(h);
  for (const char* name : {"apm_near.pcm", "apm_out.pcm", "apm_aec_out.pcm", "apm_ans_out.pcm",
                           "apm_agc_digital_gain.pcm"}) {
    SCOPED_TRACE(name);
    const bool per_internal_frame_mono = std::string(name) == "apm_agc_digital_gain.pcm";
    // The audio dumps hold both channels interleaved, 7 * 480 * 2 = 6720 words, while the gain
    // dump has one value per sample position, 3360 words.
    EXPECT_EQ(home.Words(name).size(), kFrames * 480u * (per_internal_frame_mono ? 1u : 2u));
  }
  const auto gain = home.Words("apm_agc_digital_gain.pcm");
  EXPECT_EQ(gain.front(), 9000);
  EXPECT_EQ(gain.back(), 9000);
  // Starts with the switch setting and its value, then the Init record with two microphones, no
  // reference and frames of 480. Each processing call adds its sample count, and the later setting
  // and the destruction follow in order.
  std::vector<int16_t> meta = {502, 1, 2, 2, 0, 480, 480, 480};
  for (int i = 0; i < kFrames; ++i) meta.insert(meta.end(), {5, 960});
  meta.insert(meta.end(), {307, 100, 3});
  EXPECT_EQ(home.Words("apm_meta_info.pcm"), meta);
}

// Uses the real stages at 22050, where the frame length is 22050 / 100 = 220 after integer
// division. A call of 441 samples is therefore not one frame, yet the near dump holds the call's
// samples as given.
TEST(ChainDumpTest, TurningDumpsOffClosesTheFiles) {
  apm_test::TempHome home;
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 1, 0);
  uint8_t on = 1;
  CorvanAP_SetConfig(h, 502, &on);
  ASSERT_EQ(CorvanAP_Init(h, 1, 0, 22050, 22050, 22050), 0);
  std::vector<int16_t> in(441, 5);
  std::vector<int16_t> out(441);
  int32_t n = 0;
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data(), 441, out.data(), &n), 0);
  uint8_t off = 0;
  CorvanAP_SetConfig(h, 502, &off);
  const auto near = home.Words("apm_near.pcm");
  EXPECT_EQ(near.size(), 441u);  // flushed and closed
  EXPECT_EQ(home.Words("apm_meta_info.pcm"),
            (std::vector<int16_t>{502, 1, 2, 1, 0, 220, 220, 220, 5, 441}));
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data(), 441, out.data(), &n), 0);
  // The second call came after the switch went off, so the file keeps its 441 words.
  EXPECT_EQ(home.Words("apm_near.pcm").size(), 441u);
  CorvanAP_Destroy(h);
}

// The dump files belong to the process and not to a handle: the samples of both instances end up
// in one file in the order of the calls, 160 ones and then 160 twos.
TEST(ChainDumpTest, TwoHandlesShareOneFile) {
  apm_test::TempHome home;
  CorvanAPHandle* a = CorvanAP_Create(0, 1, 1, 0);
  CorvanAPHandle* b = CorvanAP_Create(0, 1, 1, 0);
  uint8_t on = 1;
  for (CorvanAPHandle* h : {a, b}) {
    CorvanAP_SetConfig(h, 502, &on);
    ASSERT_EQ(CorvanAP_Init(h, 1, 0, 16000, 16000, 16000), 0);
  }
  std::vector<int16_t> one(160, 1);
  std::vector<int16_t> two(160, 2);
  std::vector<int16_t> out(160);
  int32_t n = 0;
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(a, one.data(), 160, out.data(), &n), 0);
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(b, two.data(), 160, out.data(), &n), 0);
  CorvanAP_Destroy(a);  // closes every dump file of the process
  CorvanAP_Destroy(b);
  std::vector<int16_t> want(one);
  want.insert(want.end(), two.begin(), two.end());
  EXPECT_EQ(home.Words("apm_near.pcm"), want);
}

// Without the target directory the dumps are dropped silently: the call still succeeds, delivers
// its 160 samples and creates no file.
TEST(ChainDumpTest, MissingDocumentsDirectoryWritesNothing) {
  apm_test::TempHome home(false);
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 1, 0);
  uint8_t on = 1;
  CorvanAP_SetConfig(h, 502, &on);
  ASSERT_EQ(CorvanAP_Init(h, 1, 0, 16000, 16000, 16000), 0);
  std::vector<int16_t> in(160, 5);
  std::vector<int16_t> out(160);
  int32_t n = 0;
  ASSERT_EQ(CorvanAP_ProcessCaptureAudio(h, in.data(), 160, out.data(), &n), 0);
  EXPECT_EQ(n, 160);
  CorvanAP_Destroy(h);
  EXPECT_FALSE(home.Exists("apm_near.pcm"));
}

}  // namespace
