/*
 * Feeds the anomaly detector hand-made statistics and checks which signals it raises, and at which
 * report. RunScenario turns the Report values of a Scenario into cumulative counters, passes them
 * to OnStates and leaves the outcome in a RecordingSlot, which tags errors with the index of the
 * current report. No timer or audio device takes part, so one OnStates call stands for five
 * seconds. Further tests fire the triggers directly, replace the thresholds, switch the directions
 * from a second thread and let a slot disconnect during an emission.
 */
#include "audio/device/audio_device_anomaly_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/testing/log_capture.h"

namespace webrtc {
namespace {

// Records what the three signals deliver, as "R<code>@<report>" and so on.
class RecordingSlot : public AudioDeviceAnomalySlot {
 public:
  void onRecordErrorReported(int code) override {
    events.push_back("R" + std::to_string(code) + "@" + std::to_string(report));
  }
  void onPlayoutErrorReported(int code) override {
    events.push_back("P" + std::to_string(code) + "@" + std::to_string(report));
  }
  void onAudioDeviceEventReported(int type, int result, int64_t cost) override {
    events.push_back("E" + std::to_string(type) + "," + std::to_string(result) + "," +
                     std::to_string(cost));
  }
  // RunScenario sets this before each OnStates call, counting from 0, so "R0@2" means code 0
  // raised by the third report.
  int report = 0;
  std::vector<std::string> events;
};

// The defaults describe a healthy period: level 1000 is far above the low level of 30 and both
// rates are nominal. Some scenarios fill the fields by position, so their order matters:
// Report{false, 0, 1.0f, false, 1.0f} stalls both directions.
struct Report {
  bool rec_callbacks = true;  // new recording callbacks in the period
  int16_t rec_level = 1000;
  float rec_rate = 1.0f;  // measured / nominal
  bool play_callbacks = true;
  float play_rate = 1.0f;
  uint32_t rec_nominal = 48000;
  uint32_t play_nominal = 48000;
};

struct Scenario {
  const char* name;
  bool rec_active;
  bool play_active;
  // Turns the playout analysis off while playout itself can stay active.
  bool play_virtual;
  std::vector<Report> reports;
  std::vector<std::string> expected;
};

Report Quiet(int16_t level, float rate = 1.0f) {
  Report r;
  r.rec_level = level;
  r.rec_rate = rate;
  return r;
}
Report NoRecCallbacks() {
  Report r;
  r.rec_callbacks = false;
  return r;
}
Report NoPlayCallbacks() {
  Report r;
  r.play_callbacks = false;
  return r;
}
Report RecRate(float rate) {
  Report r;
  r.rec_rate = rate;
  return r;
}
Report PlayRate(float rate) {
  Report r;
  r.play_rate = rate;
  return r;
}
Report NoRecCallbacksAt(uint32_t rate) {
  Report r;
  r.rec_callbacks = false;
  r.rec_nominal = rate;
  return r;
}

// The counters start from zero on each run while the detector keeps its state, so callers pass a
// new detector or one whose directions were switched off.
void RunScenario(const Scenario& s, AudioDeviceAnomalyDetector& detector, RecordingSlot& slot) {
  detector.SetRecordActive(s.rec_active);
  detector.SetPlayoutActive(s.play_active);
  detector.SetPlayoutAnalysisEnabled(!s.play_virtual);
  AudioDeviceStats stats;
  AudioDeviceStats last;
  for (size_t i = 0; i < s.reports.size(); ++i) {
    const Report& r = s.reports[i];
    slot.report = static_cast<int>(i);
    // Taken before the additions, so stats minus last is one period; a stalled direction leaves
    // both equal.
    last = stats;
    if (r.rec_callbacks) {
      // Five seconds of 10 ms frames at 48000 Hz: 500 callbacks of 480 samples. The measured rate
      // is passed separately below, so these amounts stay the same at other nominal rates.
      stats.rec_callbacks += 500;
      stats.rec_samples += 240000;
    }
    if (r.play_callbacks) {
      stats.play_callbacks += 500;
      stats.play_samples += 240000;
    }
    stats.max_rec_level = r.rec_level;
    detector.OnStates(stats, last, r.rec_nominal, r.play_nominal, 1, 2,
                      r.rec_rate * static_cast<float>(r.rec_nominal),
                      r.play_rate * static_cast<float>(r.play_nominal));
  }
}

TEST(AudioDeviceAnomalyDetectorTest, Scenarios) {
  const Report ok;
  // The first report only arms the detector, and each bad one after it adds 5 seconds, so the
  // limit of 10 is reached at index 2. In the re-arm row, index 3 arms again and indexes 4 and 5
  // add up to 10, giving R0@5. In the format row, the new rate at index 2 discards the 5 seconds
  // from index 1, giving R0@4. A level of 25 is under 30, and 8% off stays within the ratio of 0.1
  // while 11% does not.
  const Scenario scenarios[] = {
      {"no recording callbacks", true, false, false,
       {ok, NoRecCallbacks(), NoRecCallbacks()}, {"R0@2"}},
      {"silence", true, false, false, {ok, Quiet(0), Quiet(0)}, {"R1@2"}},
      {"silence with rate 20% off", true, false, false,
       {ok, Quiet(0, 0.8f), Quiet(0, 0.8f)}, {"R4@2"}},
      {"low level", true, false, false, {ok, Quiet(25), Quiet(25)}, {"R2@2"}},
      {"low level with rate off", true, false, false,
       {ok, Quiet(25, 1.2f), Quiet(25, 1.2f)}, {"R5@2"}},
      {"rate alone", true, false, false, {ok, RecRate(0.8f), RecRate(0.8f)}, {"R3@2"}},
      {"recording 8% off is not counted", true, false, false,
       {ok, RecRate(0.92f), RecRate(0.92f), RecRate(0.92f)}, {}},
      {"recording 11% off is counted", true, false, false,
       {ok, RecRate(0.89f), RecRate(0.89f)}, {"R3@2"}},
      {"no playout callbacks", false, true, false,
       {ok, NoPlayCallbacks(), NoPlayCallbacks()}, {"P0@2"}},
      {"playout 8% off is not counted", false, true, false,
       {ok, PlayRate(0.92f), PlayRate(0.92f), PlayRate(0.92f)}, {}},
      {"playout 11% off is counted", false, true, false,
       {ok, PlayRate(1.11f), PlayRate(1.11f)}, {"P1@2"}},
      {"an anomaly re-arms: the next report only arms", true, false, false,
       {ok, NoRecCallbacks(), NoRecCallbacks(), NoRecCallbacks(), NoRecCallbacks(),
        NoRecCallbacks()},
       {"R0@2", "R0@5"}},
      {"a format change only arms", true, false, false,
       {ok, NoRecCallbacks(), NoRecCallbacksAt(44100), NoRecCallbacksAt(44100),
        NoRecCallbacksAt(44100)},
       {"R0@4"}},
      {"nothing active", false, false, false,
       {ok, NoRecCallbacks(), NoRecCallbacks(), NoRecCallbacks()}, {}},
      {"virtual playout is never analysed", false, true, true,
       {ok, NoPlayCallbacks(), NoPlayCallbacks(), PlayRate(0.5f), PlayRate(0.5f)}, {}},
      {"a healthy period between low reports resets the count", true, false, false,
       {ok, Quiet(25), Quiet(500), Quiet(25)}, {}},
      {"two separate quiet periods raise nothing", true, false, false,
       {ok, Quiet(0), Quiet(1000), Quiet(0), Quiet(1000), Quiet(25), Quiet(1000), Quiet(25)},
       {}},
      {"both directions at once", true, true, false,
       {ok, Report{false, 0, 1.0f, false, 1.0f}, Report{false, 0, 1.0f, false, 1.0f}},
       {"R0@2", "P0@2"}},
  };
  for (const Scenario& s : scenarios) {
    // A new detector per row keeps counted seconds and the armed state from leaking into the next
    // one. The slot is declared later and so destroyed first, when its sigslot base disconnects
    // it.
    AudioDeviceAnomalyDetector detector;
    RecordingSlot slot;
    detector.Connect(&slot);
    RunScenario(s, detector, slot);
    EXPECT_EQ(slot.events, s.expected) << s.name;
  }
}

TEST(AudioDeviceAnomalyDetectorTest, AnomalyAndNominalRateLines) {
  AudioDeviceAnomalyDetector detector;
  RecordingSlot slot;
  detector.Connect(&slot);
  rtc::LogCapture log;
  Scenario s{"", true, true, false, {}, {}};
  Report zero_rates = NoRecCallbacks();
  zero_rates.rec_nominal = 0;
  zero_rates.play_nominal = 0;
  s.reports = {zero_rates, zero_rates, zero_rates};
  RunScenario(s, detector, slot);
  EXPECT_TRUE(slot.events.empty());
  // Of the three reports the first arms, so the other two write this line. With a nominal rate of
  // 0 no signal follows, although the stall lasts 10 seconds.
  EXPECT_EQ(log.Count("[Func:UpdateTimeStatsOfRecord] UpdateTimeStatsOfRecord , rec sample "
                      "rate:0, rec channels:1"),
            2u);
  EXPECT_EQ(log.Count("[Func:UpdateTimeStatsOfPlayout] UpdateTimeStatsOfPlayout , play sample "
                      "rate:0, play channels:2"),
            2u);

  // Drops the earlier lines, so the two warnings counted below come from the triggers alone.
  log.Clear();
  detector.TriggerRecordSignal(4);
  detector.TriggerPlayoutSignal(1);
  EXPECT_EQ(log.Count("[Func:TriggerRecordSignal] Audio Device Anomaly, REC :4"), 1u);
  EXPECT_EQ(log.Count("[Func:TriggerPlayoutSignal] Audio Device Anomaly, PLAY:1"), 1u);
  EXPECT_EQ(log.Count("[W] "), 2u);
}

TEST(AudioDeviceAnomalyDetectorTest, ReplacedThresholdsApply) {
  AudioDeviceAnomalyDetector detector;
  RecordingSlot slot;
  detector.Connect(&slot);
  AudioDeviceAnomalyThreshold t;
  // A single stalled report now reaches the limit, so the code arrives at index 1, right after the
  // arming report.
  t.record_no_callback_limit = 5;
  detector.SetThreshold(t);
  RunScenario({"", true, false, false, {Report{}, NoRecCallbacks()}, {}}, detector, slot);
  EXPECT_EQ(slot.events, std::vector<std::string>{"R0@1"});
}

// The control thread starts and stops the directions while the timer queue
// analyses reports; afterwards the analysis works from a clean state.
TEST(AudioDeviceAnomalyDetectorTest, SwitchingDirectionsWhileReportsAreAnalysed) {
  AudioDeviceAnomalyDetector detector;
  struct CountingSlot : AudioDeviceAnomalySlot {
    void onRecordErrorReported(int) override { ++records; }
    void onPlayoutErrorReported(int) override { ++playouts; }
    void onAudioDeviceEventReported(int, int, int64_t) override {}
    std::atomic<int> records{0};
    std::atomic<int> playouts{0};
  } counting;
  detector.Connect(&counting);
  std::thread control([&] {
    // Switching on every second and every third step goes through all four on/off combinations.
    // The last step, 1999, leaves both directions off.
    for (int i = 0; i < 2000; ++i) {
      detector.SetRecordActive(i % 2 == 0);
      detector.SetPlayoutActive(i % 3 == 0);
    }
  });
  const AudioDeviceStats stalled;  // no callbacks in any period
  for (int i = 0; i < 2000; ++i) {
    // Passing the same statistics twice means no new callbacks, and the alternating recording rate
    // makes successive reports a format change. How many anomalies result depends on thread
    // timing, so only the number of reports is checked.
    detector.OnStates(stalled, stalled, i % 2 ? 48000 : 44100, 48000, 1, 2, 48000, 48000);
  }
  control.join();
  EXPECT_EQ(detector.reports(), 2000u);
  detector.Disconnect(&counting);

  RecordingSlot slot;
  detector.Connect(&slot);
  detector.SetRecordActive(false);
  detector.SetPlayoutActive(false);
  RunScenario({"", true, true, false,
               {Report{}, Report{false, 0, 1.0f, false, 1.0f}, Report{false, 0, 1.0f, false, 1.0f}},
               {}},
              detector, slot);
  // Seconds left over from the stalled reports would raise these codes before index 2.
  EXPECT_EQ(slot.events, (std::vector<std::string>{"R0@2", "P0@2"}));
}

// A handler that disconnects itself while the signal is calling it.
class SelfDisconnectingSlot : public RecordingSlot {
 public:
  explicit SelfDisconnectingSlot(AudioDeviceAnomalyDetector* d) : detector(d) {}
  void onAudioDeviceEventReported(int type, int result, int64_t cost) override {
    RecordingSlot::onAudioDeviceEventReported(type, result, cost);
    // Called after the event is stored, so the slot keeps the event during which it leaves.
    detector->Disconnect(this);
  }
  AudioDeviceAnomalyDetector* detector;
};

TEST(AudioDeviceAnomalyDetectorTest, EventsReachSlotsInOrderAndSlotsMayLeaveDuringEmission) {
  AudioDeviceAnomalyDetector detector;
  SelfDisconnectingSlot first(&detector);
  RecordingSlot second;
  detector.Connect(&first);
  detector.Connect(&second);
  detector.EmitDeviceEvent(6, 0, 42);
  detector.EmitDeviceEvent(13, -1, 7);
  // The first slot misses the second event, while the second slot gets both: removing a slot
  // during the loop must not skip its successor.
  EXPECT_EQ(first.events, std::vector<std::string>{"E6,0,42"});
  EXPECT_EQ(second.events, (std::vector<std::string>{"E6,0,42", "E13,-1,7"}));
  detector.Disconnect(&second);
  detector.EmitDeviceEvent(1, 1, 1);
  EXPECT_EQ(second.events.size(), 2u);
}

}  // namespace
}  // namespace webrtc
