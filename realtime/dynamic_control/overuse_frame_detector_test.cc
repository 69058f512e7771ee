/*
 * Drives the frame detector and its usage estimators on a simulated clock, so that frame
 * intervals, time-outs and simulated load periods are exact. The detector cases feed capture and
 * send steps matched by key and read the results through a recording observer or the detector's
 * getters. The trial cases leave the detector out and ask the factory for an estimator while a
 * field trial string is set. That string is global state, so a scoped helper clears it again, and
 * log captures show which estimator was chosen.
 */
#include "realtime/dynamic_control/overuse_frame_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/system_wrappers/field_trial.h"

namespace webrtc_qos {
namespace {

class RecordingMetricsObserver : public CpuOveruseMetricsObserver {
 public:
  // Both vectors grow together, so the same index in each belongs to the same report.
  void OnEncodeMetrics(int encode_time_ms, const CpuOveruseMetrics& metrics) override {
    encode_times.push_back(encode_time_ms);
    usages.push_back(metrics.encode_usage_percent);
  }
  std::vector<int> encode_times;
  std::vector<int32_t> usages;
};

class ScopedFieldTrial {
 public:
  explicit ScopedFieldTrial(const std::string& trials) {
    webrtc::field_trial::InitFieldTrialsFromString(trials.c_str());
  }
  // Clears the trials instead of putting back an earlier string, so two of these must not be
  // nested.
  ~ScopedFieldTrial() { webrtc::field_trial::InitFieldTrialsFromString(nullptr); }
};

// Field trial strings are read as name/value/ pairs, and the closing slash is part of the format.
std::string Trial(const std::string& value) {
  return std::string(OveruseFrameDetector::kSimulatedOveruseTrial) + "/" + value + "/";
}

class OveruseFrameDetectorTest : public ::testing::Test {
 protected:
  // Frames at `fps`, each sent `encode_us` after capture, keyed by their
  // millisecond time stamp.
  void RunFrames(OveruseFrameDetector& detector, int count, int fps, int64_t encode_us) {
    // Whole microseconds: 30 fps gives 33333, so 900 frames span just under 30 s.
    const int64_t interval_us = 1000000 / fps;
    for (int i = 0; i < count; ++i) {
      const int64_t capture_us = clock_.TimeInMicroseconds();
      // The clock starts at 1,000,000,000 ms, which fits in 32 bits, and at up to 1000 fps no two
      // frames of a run share a millisecond, so keys stay distinct.
      const uint32_t key = static_cast<uint32_t>(capture_us / 1000);
      detector.FrameCaptured(640, 480, key, static_cast<uint64_t>(capture_us), capture_us);
      detector.FrameSent(key, capture_us + encode_us, encode_us);
      clock_.AdvanceTimeMicroseconds(interval_us);
    }
  }

  webrtc::SimulatedClock clock_{1'000'000'000'000};
  RecordingMetricsObserver observer_;
};

TEST_F(OveruseFrameDetectorTest, EncodeUsageMeasuredWithTimestampKeys) {
  OveruseFrameDetector detector(OveruseOptions(), &clock_, &observer_);
  detector.SetTargetFramerate(30);
  RunFrames(detector, 900, 30, 10000);
  // Frames are processed once their send step is a second past their capture.
  ASSERT_GT(observer_.usages.size(), 800u);
  // Until the default 120 samples are in, a fixed value is reported: 64 matches the midpoint of
  // the default thresholds, (42 + 85) / 2 = 63.5, rounded. Index 120 is left out of both checks.
  for (size_t i = 0; i < 120; ++i) ASSERT_EQ(64, observer_.usages[i]) << i;
  EXPECT_NE(64, observer_.usages[121]);
  // 10 ms of encoding in each 33.3 ms interval is 30 percent; the margin leaves room for the
  // smoothing filters.
  EXPECT_NEAR(30, observer_.usages.back(), 3);
  for (int t : observer_.encode_times) ASSERT_EQ(10, t);
  // One second holds 30 intervals at 30 fps, and the newest frame comes on top.
  EXPECT_LE(detector.pending_frames(), 31u);
}

TEST_F(OveruseFrameDetectorTest, ResetsOnSizeChangeAndTimeout) {
  OveruseFrameDetector detector(OveruseOptions(), &clock_, &observer_);
  RunFrames(detector, 300, 30, 10000);
  ASSERT_GE(detector.usage().count(), 120u);
  const int64_t t = clock_.TimeInMicroseconds();
  // The size goes from 307,200 to 921,600 pixels. Samples and waiting frames are cleared before
  // the new frame is stored, hence one pending frame and not zero.
  detector.FrameCaptured(1280, 720, 1, 0, t);
  EXPECT_EQ(0u, detector.usage().count());
  EXPECT_EQ(1u, detector.pending_frames());
  detector.FrameCaptured(1280, 720, 2, 0, t + 1500000);  // exactly at the time-out: kept
  EXPECT_EQ(2u, detector.pending_frames());
  // This is 1,500,001 us after the previous capture, one past the default limit of 1500 ms, so
  // only the new frame remains.
  detector.FrameCaptured(1280, 720, 3, 0, t + 3000001);
  EXPECT_EQ(1u, detector.pending_frames());
}

TEST_F(OveruseFrameDetectorTest, UnsentFramesAreDroppedUnprocessedAndBounded) {
  OveruseFrameDetector detector(OveruseOptions(), &clock_, &observer_);
  for (int i = 0; i < 1500; ++i) {
    const int64_t t = clock_.TimeInMicroseconds();
    detector.FrameCaptured(640, 480, static_cast<uint32_t>(i), 0, t);
    clock_.AdvanceTimeMicroseconds(1000);
  }
  EXPECT_EQ(OveruseFrameDetector::kMaxFrameTimings, detector.pending_frames());
  // The key matches none of the frames, so this step only moves time on. Every waiting frame is
  // then over a second old and leaves, and without a send time it yields no metrics.
  detector.FrameSent(12345, clock_.TimeInMicroseconds() + 10'000'000, 1000);
  EXPECT_EQ(0u, detector.pending_frames());
  EXPECT_TRUE(observer_.usages.empty());
}

TEST_F(OveruseFrameDetectorTest, SetTargetFramerate) {
  struct Case {
    int32_t fps;
    int32_t target;
    float max_diff_ms;
  };
  OveruseFrameDetector detector(OveruseOptions(), &clock_, &observer_);
  // The expected differences equal 1.35 times the frame interval in whole milliseconds: 33 for 30
  // fps gives 44.55 and 66 for 15 fps gives 89.1. Rates of 5, 0 and -3 share the value for 7 fps,
  // 142 x 1.35 = 191.7, although the target itself keeps the low number.
  for (const Case& c : {Case{60, 30, 44.55f}, Case{5, 5, 191.7f}, Case{0, 0, 191.7f},
                        Case{-3, -3, 191.7f}, Case{15, 15, 89.1f}}) {
    detector.SetTargetFramerate(c.fps);
    EXPECT_EQ(c.target, detector.target_framerate());
    EXPECT_NEAR(c.max_diff_ms, detector.usage().max_sample_diff_ms(), 1e-3) << c.fps;
  }
}

TEST_F(OveruseFrameDetectorTest, SimulatedOveruseCycle) {
  ScopedFieldTrial trial(Trial("3000-2000-1000"));
  rtc::LogCapture log(rtc::LS_INFO);
  auto usage = OveruseFrameDetector::CreateSendProcessingUsage(OveruseOptions());
  EXPECT_EQ(1u, log.Count("Simulating overuse with intervals 3000ms normal mode, 2000ms overuse mode."));
  struct Step {
    int64_t advance_ms;
    int32_t value;
  };
  // Normal (64 before enough samples), then 2 s at 250, 1 s at 5, normal again.
  const Step steps[] = {{0, 64},    {3000, 64}, {1, 250}, {2000, 250},
                        {1, 5},     {1000, 5},  {1, 64},  {3000, 64}, {1, 250}};
  // Each row goes on from the state the row before left, so their order matters. A period ends
  // only once more than its length has passed: 3000 ms after the first call the value is still 64,
  // one millisecond later it is 250.
  for (const Step& s : steps) {
    clock_.AdvanceTimeMilliseconds(s.advance_ms);
    EXPECT_EQ(s.value, usage->Value()) << s.advance_ms;
  }
  EXPECT_EQ(2u, log.Count("Simulating CPU overuse."));
  EXPECT_EQ(1u, log.Count("Simulating CPU underuse."));
  EXPECT_EQ(1u, log.Count("Actual CPU overuse measurements in effect."));
}

TEST_F(OveruseFrameDetectorTest, UnusableTrialsFallBackWithWarning) {
  struct Case {
    const char* value;
    const char* warning;
  };
  // The first two values parse as three numbers and fail on sign; in "3000--5-1000" the second
  // dash belongs to -5. The others do not yield three numbers, the last because 99999999999
  // exceeds the 32-bit range.
  const Case cases[] = {
      {"0-2000-1000", "Invalid (non-positive) normal/overuse/underuse periods: 0 / 2000 / 1000"},
      {"3000--5-1000", "Invalid (non-positive) normal/overuse/underuse periods: 3000 / -5 / 1000"},
      {"12", "Malformed toggling interval: 12"},
      {"1-2", "Malformed toggling interval: 1-2"},
      {"abc", "Malformed toggling interval: abc"},
      {"99999999999-1-1", "Malformed toggling interval: 99999999999-1-1"},
  };
  for (const Case& c : cases) {
    ScopedFieldTrial trial(Trial(c.value));
    rtc::LogCapture log(rtc::LS_WARNING);
    auto usage = OveruseFrameDetector::CreateSendProcessingUsage(OveruseOptions());
    EXPECT_EQ(1u, log.Count(c.warning)) << c.value;
    // The plain estimator never simulates.
    clock_.AdvanceTimeMilliseconds(100000);
    // An injector would start its first period at this read and be past it at the next one, 100 s
    // later, so a 64 there shows that nothing is simulated.
    usage->Value();
    clock_.AdvanceTimeMilliseconds(100000);
    EXPECT_EQ(64, usage->Value()) << c.value;
  }
  // Each trial ended with its loop pass, so none is set here, and that alone must not warn.
  rtc::LogCapture log(rtc::LS_WARNING);
  OveruseFrameDetector::CreateSendProcessingUsage(OveruseOptions());
  EXPECT_EQ(0u, log.Count("toggling"));
}

}  // namespace
}  // namespace webrtc_qos
