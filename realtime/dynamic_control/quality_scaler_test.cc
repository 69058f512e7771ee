/*
 * Checks the averaging helper, the scaler's two decisions and the life of its periodic tasks. The
 * decision cases feed reports and call the checks directly, so no time has to pass for the tasks.
 * Scheduling is tested with a manual queue on a simulated clock, and then on a real task queue and
 * on a thread without one. Unless a case reports a frame rate it is 0, so five frames are enough
 * for a check.
 */
#include "realtime/dynamic_control/quality_scaler.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/task_queue.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/dynamic_control/manual_task_queue_for_test.h"

namespace webrtc_qos {
namespace {

// Folds direction and reason into one number, so a single vector also shows the order of the
// calls.
class RecordingObserver : public AdaptationObserverInterface {
 public:
  void AdaptUp(int32_t reason) override { calls.push_back(100 + reason); }
  void AdaptDown(int32_t reason) override { calls.push_back(-100 - reason); }
  std::vector<int32_t> calls;  // +100+reason up, -100-reason down
};

// These values rest on the reasons being 0 for quality and 2 for bandwidth.
constexpr int32_t kUpQuality = 100;
constexpr int32_t kUpBandwidth = 102;
constexpr int32_t kDownQuality = -100;
constexpr int32_t kDownBandwidth = -102;

TEST(SampleAverageTest, WindowedAverages) {
  SampleAverage avg(5);
  EXPECT_FALSE(avg.GetAverage());
  for (int32_t v : {10, 20, 30}) avg.Add(v);
  // Three samples in a window of five average over what is there: 60 / 3 = 20. The last two give
  // 50 / 2 = 25, and asking for four yields nothing.
  EXPECT_EQ(20, *avg.GetAverage());
  EXPECT_EQ(25, *avg.GetAverage(2));
  EXPECT_FALSE(avg.GetAverage(4));
  EXPECT_FALSE(avg.GetAverage(0));
  for (int32_t v : {40, 50, 60, 70}) avg.Add(v);
  EXPECT_EQ(5u, avg.size());
  EXPECT_EQ(50, *avg.GetAverage());  // 30..70
  EXPECT_EQ(70, *avg.GetAverage(1));
  avg.Reset();
  EXPECT_EQ(0u, avg.size());
  EXPECT_FALSE(avg.GetAverage());
  // Sums past the 32-bit range still give exact window averages.
  for (int i = 0; i < 30; ++i) avg.Add(100'000'000);
  EXPECT_EQ(100'000'000, *avg.GetAverage());
}

class QualityScalerTest : public ::testing::Test {
 protected:
  std::unique_ptr<QualityScaler> MakeScaler(int32_t codec = 2) {
    return std::make_unique<QualityScaler>(&observer_, codec, &queue_);
  }

  webrtc::SimulatedClock clock_{1'000'000'000};
  // Declared after the clock it points to and outside any test body, so it outlives the scalers
  // whose tasks it holds.
  ManualTaskQueueForTest queue_{&clock_};
  RecordingObserver observer_;
};

TEST_F(QualityScalerTest, ThresholdsByCodec) {
  struct Case {
    int32_t codec;
    int32_t low;
    int32_t high;
  };
  for (const Case& c : {Case{0, 29, 95}, Case{1, 96, 185}, Case{2, 24, 37}, Case{3, 24, 37},
                        Case{7, -1, -1}}) {
    auto t = QualityScaler::ThresholdsForCodec(c.codec);
    EXPECT_EQ(c.low, t.low);
    EXPECT_EQ(c.high, t.high);
  }
}

TEST_F(QualityScalerTest, FramesNeededByFrameRate) {
  struct Case {
    int32_t fps;
    int frames;
  };
  // The frame count is three times the rate, held between 5 and 30. A QP of 50 is above the high
  // threshold of 37, so the frame count alone decides whether CheckQP acts.
  for (const Case& c : {Case{5, 15}, Case{1, 5}, Case{0, 5}, Case{10, 30}, Case{60, 30}}) {
    observer_.calls.clear();
    auto scaler = MakeScaler();
    scaler->ReportFPS(c.fps);
    for (int i = 0; i < c.frames - 1; ++i) scaler->ReportQP(50);
    scaler->CheckQP();
    EXPECT_TRUE(observer_.calls.empty()) << c.fps;
    scaler->ReportQP(50);
    scaler->CheckQP();
    EXPECT_EQ(std::vector<int32_t>{kDownQuality}, observer_.calls) << c.fps;
  }
}

TEST_F(QualityScalerTest, AverageQpAgainstThresholds) {
  struct Case {
    int32_t qp;
    std::vector<int32_t> calls;
  };
  // The values sit on both sides of each limit of codec 2: 37 is not above the high threshold but
  // 38 is, and 24 still counts as low but 25 does not.
  for (const Case& c : {Case{37, {}}, Case{38, {kDownQuality}}, Case{24, {kUpQuality}},
                        Case{25, {}}}) {
    observer_.calls.clear();
    auto scaler = MakeScaler(2);
    for (int i = 0; i < 5; ++i) scaler->ReportQP(c.qp);
    scaler->CheckQP();
    EXPECT_EQ(c.calls, observer_.calls) << c.qp;
    // The averages were cleared by an adaptation: a second check waits for frames.
    if (!c.calls.empty()) {
      scaler->CheckQP();
      EXPECT_EQ(c.calls, observer_.calls) << c.qp;
    }
  }
}

TEST_F(QualityScalerTest, DropRateAdaptsDownAndFeedsQpTrends) {
  auto scaler = MakeScaler(2);
  for (int i = 0; i < 4; ++i) scaler->ReportQP(10);  // low QP
  // One 100 among four zeros averages exactly 20, which shows that the drop threshold is
  // inclusive. Without it, the QP average of 10 would adapt up.
  scaler->ReportDroppedFrame();                         // 20 % dropped
  scaler->CheckQP();
  EXPECT_EQ(std::vector<int32_t>{kDownQuality}, observer_.calls);

  // Drops push 60 into the short and 35 into the mid average: bandwidth down.
  observer_.calls.clear();
  scaler->ReportBitrate(500000);
  for (int i = 0; i < 10; ++i) scaler->ReportQP(30);
  // The short average becomes 60 and the long one (10 x 30 + 5 x 35) / 15 = 31. Drops leave the
  // plain QP average at 30, not above 31, so the ratio has to trigger the step down.
  for (int i = 0; i < 5; ++i) scaler->ReportDroppedFrame();
  // 25 reports of 100,000 bits make 2.5 Mbit in one second, five times the bitrate.
  for (int t = 0; t < 1000; t += 40) scaler->ReportEncodedBits(100000, clock_.TimeInMilliseconds() + t);
  // 999 ms and not 1000, so that the first report is still inside the one-second rate window.
  clock_.AdvanceTimeMilliseconds(999);
  scaler->CheckBandwidth();  // short 60 > mid 41, encoded 2.5 Mbit/s > 4 x 500 kbit/s
  EXPECT_EQ(std::vector<int32_t>{kDownBandwidth}, observer_.calls);
}

TEST_F(QualityScalerTest, BandwidthUpFollowsRisingBitrate) {
  auto scaler = MakeScaler();
  ASSERT_TRUE(scaler->has_bandwidth_check());
  // An adaptation clears the frame counts, so each later check needs five new frames. QP 30 also
  // matches neither quality threshold.
  auto frames = [&] {
    for (int i = 0; i < 5; ++i) scaler->ReportQP(30);
  };
  scaler->ReportBitrate(800000);
  frames();
  scaler->CheckBandwidth();  // no encoded rate: nothing, but the bitrate is remembered
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_EQ(800000u, scaler->last_bitrate_bps());
  scaler->ReportBitrate(900000);
  frames();
  scaler->CheckBandwidth();
  EXPECT_EQ(std::vector<int32_t>{kUpBandwidth}, observer_.calls);
  EXPECT_EQ(900000u, scaler->last_bitrate_bps());
  frames();
  scaler->CheckBandwidth();  // same bitrate again: asks again
  EXPECT_EQ((std::vector<int32_t>{kUpBandwidth, kUpBandwidth}), observer_.calls);
  // After an adaptation, a lower bitrate is no longer remembered.
  scaler->ReportBitrate(700000);
  frames();
  // 700000 is below the remembered 900000, so there is no step up, and without an encoded rate
  // there can be none down.
  scaler->CheckBandwidth();
  EXPECT_EQ(900000u, scaler->last_bitrate_bps());
  EXPECT_EQ(2u, observer_.calls.size());
}

TEST_F(QualityScalerTest, BandwidthDownNeedsRatioOrHighAverage) {
  struct Case {
    uint64_t bits_per_40ms;  // 25 reports in one second
    std::vector<int32_t> calls;
  };
  // 5.0 and 3.0 times the current 500 kbit/s.
  for (const Case& c : {Case{100000, {kDownBandwidth}}, Case{60000, {}}}) {
    observer_.calls.clear();
    auto scaler = MakeScaler();
    // The first check only remembers 600000. The later 500000 is then a fall, which rules out the
    // way up through a rising bitrate.
    scaler->ReportBitrate(600000);
    for (int i = 0; i < 5; ++i) scaler->ReportQP(24);
    scaler->CheckBandwidth();
    ASSERT_EQ(600000u, scaler->last_bitrate_bps());
    scaler->ReportBitrate(500000);
    // 60 QPs: long average 25, last 15 average 28, last 5 average 30.
    for (int i = 0; i < 45; ++i) scaler->ReportQP(24);
    for (int i = 0; i < 10; ++i) scaler->ReportQP(27);
    for (int i = 0; i < 5; ++i) scaler->ReportQP(30);
    const int64_t start = clock_.TimeInMilliseconds();
    for (int t = 0; t < 1000; t += 40) scaler->ReportEncodedBits(c.bits_per_40ms, start + t);
    clock_.AdvanceTimeMilliseconds(999);
    scaler->CheckBandwidth();
    EXPECT_EQ(c.calls, observer_.calls) << c.bits_per_40ms;
    clock_.AdvanceTimeMilliseconds(5000);
  }
}

TEST_F(QualityScalerTest, BandwidthCheckOffWithoutAdaptSwitch) {
  // Must come before the scaler is made, because the constructor decides whether to create the
  // bandwidth task. The one pending task is then the QP check.
  ScopedSwitch<bool> adapt(TestSwitches().adapt_resolution_framerate, false);
  auto scaler = MakeScaler();
  EXPECT_FALSE(scaler->has_bandwidth_check());
  EXPECT_EQ(1u, queue_.pending());
}

TEST_F(QualityScalerTest, TasksRescheduleOnSimulatedClock) {
  auto scaler = MakeScaler();
  const int64_t start = clock_.TimeInMilliseconds();
  EXPECT_EQ(2u, queue_.pending());
  EXPECT_EQ(start + 2000, queue_.next_due_ms());
  for (int i = 0; i < 5; ++i) scaler->ReportQP(50);
  // Both tasks are due at 2000 ms. The bandwidth check has no bitrate or encoded rate to act on,
  // so only the QP check shows up in the calls.
  queue_.AdvanceMs(2000);  // QP check: down; the period grows to 5000 ms
  EXPECT_EQ(std::vector<int32_t>{kDownQuality}, observer_.calls);
  EXPECT_EQ(5000, scaler->GetSamplingPeriodMs());
  EXPECT_EQ(2u, queue_.pending());
  // Stops one millisecond short of the next QP check, so the low QPs are reported just before it
  // and the exact due time is tested.
  queue_.AdvanceMs(4999);
  for (int i = 0; i < 5; ++i) scaler->ReportQP(10);
  queue_.AdvanceMs(1);  // the QP check at start + 7000 finds a low QP
  EXPECT_EQ((std::vector<int32_t>{kDownQuality, kUpQuality}), observer_.calls);

  // Destroyed with its tasks queued: they end at their next run untouched.
  scaler.reset();
  EXPECT_EQ(2u, queue_.pending());
  // The last QP check, at 7000 ms, posted its task for 12000 ms, so this step just reaches it; the
  // bandwidth task falls due earlier.
  queue_.AdvanceMs(5000);
  EXPECT_EQ(0u, queue_.pending());
  EXPECT_EQ(2u, observer_.calls.size());
}

TEST(QualityScalerTaskQueueTest, ChecksPostOnCurrentQueueAndNeverHoldItsEnd) {
  RecordingObserver observer;
  // Resets itself after each wait and starts unset, so the same event can serve both posted steps.
  rtc::Event done(false, false);
  {
    rtc::TaskQueue queue("quality_scaler_test");
    std::unique_ptr<QualityScaler> scaler;
    queue.PostTask([&] {
      // Built on the queue because without a scheduler argument the scaler binds to the queue it
      // is created on.
      scaler = std::make_unique<QualityScaler>(&observer, 2);
      done.Set();
    });
    ASSERT_TRUE(done.Wait(rtc::Event::kForever));
    EXPECT_TRUE(scaler->has_bandwidth_check());
    // Stopped on the queue before it ends; the queue then deletes the
    // tasks that are not due without waiting for them.
    queue.PostTask([&] {
      scaler.reset();
      done.Set();
    });
    ASSERT_TRUE(done.Wait(rtc::Event::kForever));
  }
  EXPECT_TRUE(observer.calls.empty());
}

TEST(QualityScalerTaskQueueTest, NoQueueMeansNoChecks) {
  RecordingObserver observer;
  // The test thread runs no task queue, so there is nothing to post to. Construction and
  // destruction must both cope with tasks that were never created.
  QualityScaler scaler(&observer, 2);
  EXPECT_FALSE(scaler.has_bandwidth_check());
}

}  // namespace
}  // namespace webrtc_qos
