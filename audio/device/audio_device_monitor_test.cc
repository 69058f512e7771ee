// The monitor on a module over the device adapter and the simulator.
#include "audio/device/audio_device_monitor.h"

#include "audio/device/audio_device_impl.h"
#include "audio/device/ios/device_test_fixture.h"
#include "platform/thread/thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace webrtc {
namespace ios_test {
namespace {

// Keeps what the monitor reports in two lists: calls holds the order of the callbacks, messages
// the contents of the event messages. Both change under one lock, since callbacks may come from
// the control thread or from the thread that raised an event while the test reads.
class Listener : public AudioDeviceListenerInterface {
 public:
  void OnCollectAudioDeviceEvent(AudioDeviceEventMessage* m) override {
    // Route and device changes (code 5) follow the session's notifications
    // and may land at any point of a test; these tests look at the others.
    if (m->code == 5 && !keep_route_changes) return;
    // The message is copied here, so tests can read its fields long after the callback has
    // returned.
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(*m);
    calls.push_back("message");
  }
  void OnAudioDeviceInterruptedEvent(bool interrupted) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(interrupted ? "interrupted" : "resumed");
  }
  void OnAudioDeviceChangedEvent(int32_t) override {}
  void OnAudioDeviceResetEvent() override {
    std::lock_guard<std::mutex> lock(mu);
    // The thread name becomes part of the entry, so a test can check where the reset was announced
    // as well as that it happened.
    calls.push_back("reset@" + plat::CurrentThreadName());
  }
  void OnAudioSourceChangedEvent() override {}
  void OnAudioDeviceReservedEvent1(int32_t) override {}
  void OnAudioDeviceReservedEvent2(int32_t) override {}
  void OnIOSAudioRouteChangeEvent(int32_t) override {}

  // Returns a copy, so a test can walk through it without the lock while further callbacks arrive.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<AudioDeviceEventMessage> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    messages.clear();
  }
  // Atomic because the callback reads it before it takes the lock.
  std::atomic<bool> keep_route_changes{false};
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<AudioDeviceEventMessage> messages;
};

// Runs a module on its own control thread with a counting transport and the listener above. Module
// calls go through On, while the monitor's event methods are called straight from the test thread,
// as a foreign thread would do.
class MonitorTest : public ::testing::Test {
 protected:
  template <typename F>
  auto On(F&& f) {
    // Invoke waits for the result, so lambdas may capture locals by reference. The return type is
    // that of the lambda; lambdas with ASSERT_ macros must return nothing, because those macros
    // leave the function with a plain return.
    return thread_.Invoke<decltype(f())>(RTC_FROM_HERE, std::forward<F>(f));
  }
  // The simulator and the shared settings are reset before the module exists, so nothing from an
  // earlier test is seen during Create or Init. The thread must be running before the first On.
  void SetUp() override {
    ResetAudioWorld();
    Db()->SetBool(true, "app.bBackground", false);
    Db()->SetInt(true, "mic.iErrorCode", 0);
    Db()->SetInt(true, "speaker.iErrorCode", 0);
    // The reset tests expect this very name in "reset@AudioDeviceModule".
    ASSERT_TRUE(thread_.SetName("AudioDeviceModule", nullptr));
    ASSERT_TRUE(thread_.Start());
    adm_ = On([this] { return AudioDeviceModuleImpl::Create(0, 0, &thread_, false); });
    // Borrowed from the module; it is used only while adm_ is held.
    monitor_ = static_cast<AudioDeviceModuleImpl*>(adm_.get())->MonitorForTesting();
    On([this] {
      adm_->RegisterAudioCallback(&transport_);
      adm_->SetAudioDeviceEventListener(&listener_);
      ASSERT_EQ(adm_->Init(), 0);
    });
  }
  // The module is terminated and released on its control thread, which therefore has to be stopped
  // afterwards and not before.
  void TearDown() override {
    On([this] {
      adm_->Terminate();
      adm_ = nullptr;
    });
    thread_.Stop();
    ResetAudioWorld();
  }
  void StartRecording() {
    On([this] {
      ASSERT_EQ(adm_->InitRecording(), 0);
      ASSERT_EQ(adm_->StartRecording(), 0);
    });
    // Drops what initialising and starting reported, so a test sees only the effects of its own
    // events.
    listener_.Clear();
  }
  // Waits until the control thread has run an empty task. Tests call it after an anomaly report,
  // whose handling takes place on that thread, and before they read the listener.
  void Flush() {
    On([] {});
  }

  rtc::Thread thread_;
  CountingTransport transport_;
  Listener listener_;
  rtc::scoped_refptr<AudioDeviceModule> adm_;
  AudioDeviceMonitor* monitor_ = nullptr;
  LogCapture logs_;
};

// One reset is allowed for recording (AudioDeviceErrorMaxResetCount_ is 1). The first report of
// code 0 uses it up; the second leaves the reset log at 1 and yields an error message instead.
TEST_F(MonitorTest, FirstNoCallbackAnomalyResetsTheSecondReportsEvent17) {
  StartRecording();
  monitor_->onRecordErrorReported(0);  // as the timer queue would
  Flush();
  Flush();
  EXPECT_EQ(logs_.Count("OnMessage, ResetRecording begin..."), 1);
  EXPECT_EQ(logs_.Count("AudioDeviceIOS::AudioDeviceIOS::ResetRecording begin..."), 1);
  const auto calls = listener_.Calls();
  ASSERT_FALSE(calls.empty());
  // Only the last entry is compared, as the restart may send messages of its own before the reset
  // is announced.
  EXPECT_EQ(calls.back(), "reset@AudioDeviceModule");
  EXPECT_TRUE(On([this] { return adm_->Recording(); }));
  listener_.Clear();
  monitor_->onRecordErrorReported(0);
  Flush();
  EXPECT_EQ(logs_.Count("OnMessage, ResetRecording begin..."), 1);
  const auto messages = listener_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, 6u);
  // Error kind 3 stands for a recording anomaly here, and error_code carries the reported code, 0
  // in this test and 2 in the next one.
  EXPECT_EQ(messages[0].result, 3);
  EXPECT_EQ(messages[0].error_code, 0);
}

// Three cases without a reset: a code that is only reported, an interruption in the background,
// and a microphone error code that rules the reset out. The last two are silent towards the
// listener.
TEST_F(MonitorTest, AnomaliesThatDoNotReset) {
  StartRecording();
  monitor_->onRecordErrorReported(2);  // low level
  Flush();
  auto messages = listener_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].result, 3);
  EXPECT_EQ(messages[0].error_code, 2);
  EXPECT_EQ(logs_.Count("OnMessage, ResetRecording begin..."), 0);

  listener_.Clear();
  Db()->SetBool(true, "mic.bInterrupt", true);
  Db()->SetBool(true, "app.bBackground", true);
  monitor_->onRecordErrorReported(0);
  Flush();
  EXPECT_TRUE(listener_.Calls().empty());
  EXPECT_EQ(logs_.Count("OnMessage, ResetRecording begin..."), 0);

  // Both flags are taken back first, so that error code 6 alone decides the next case.
  Db()->SetBool(true, "mic.bInterrupt", false);
  Db()->SetBool(true, "app.bBackground", false);
  Db()->SetInt(true, "mic.iErrorCode", 6);
  monitor_->onRecordErrorReported(0);
  Flush();
  EXPECT_EQ(logs_.Count("No Need Reset Record, BackgroundStart"), 1);
  EXPECT_TRUE(listener_.Calls().empty());
  EXPECT_EQ(logs_.Count("OnMessage, ResetRecording begin..."), 0);
  Db()->SetInt(true, "mic.iErrorCode", 0);
}

// A refused start gives three callbacks in a fixed order: the interruption, the start event with
// its negative result, then the error message of kind 2. Both messages carry error code 5, the
// value also left in mic.iErrorCode.
TEST_F(MonitorTest, StartRecordingRefusedWhileInterrupted) {
  On([this] { ASSERT_EQ(adm_->InitRecording(), 0); });
  listener_.Clear();
  Db()->SetBool(true, "mic.bInterrupt", true);
  plat::AudioIo::failStart(plat::kAudioIoErr_CannotStartRecording);
  EXPECT_EQ(On([this] { return adm_->StartRecording(); }), -1);
  EXPECT_EQ(Db()->GetInt(true, "mic.iErrorCode", 0), 5);
  const auto calls = listener_.Calls();
  const auto m = listener_.Messages();
  std::string seen;
  // Lists the messages received, so a failed comparison shows more than the word "message".
  for (const auto& msg : m) seen += " code " + std::to_string(msg.code) + " result " + std::to_string(msg.result);
  ASSERT_EQ(calls, (std::vector<std::string>{"interrupted", "message", "message"})) << seen;
  EXPECT_EQ(m[0].code, 2u);
  EXPECT_EQ(m[0].direction, 1u);
  EXPECT_LT(m[0].result, 0);
  EXPECT_EQ(m[0].error_code, 5);
  EXPECT_EQ(m[1].code, 6u);
  EXPECT_EQ(m[1].result, 2);
  EXPECT_EQ(m[1].error_code, 5);
  Db()->SetBool(true, "mic.bInterrupt", false);
}

// Playout fails to initialise, then an interruption begins (event 19) and ends (event 20). The end
// must bring playout up again, although the test never called StartPlayout.
TEST_F(MonitorTest, InterruptionEndRestartsAFailedPlayout) {
  plat::AudioIo::failInitialize(-50, -1);
  EXPECT_EQ(On([this] { return adm_->InitPlayout(); }), -1);
  // Lifts the simulated failure; otherwise the restart would run into it as well.
  plat::AudioIo::failInitialize(0, 0);
  listener_.Clear();
  logs_.Clear();
  monitor_->onAudioDeviceEventReported(19, 0, 0);
  monitor_->onAudioDeviceEventReported(20, 0, 0);
  // Checked without Flush: the restart has to be complete when the call for event 20 returns.
  EXPECT_EQ(logs_.Count("should restart play after interruption end"), 1);
  EXPECT_TRUE(On([this] { return adm_->Playing(); }));
  const auto calls = listener_.Calls();  // the restart's own module messages follow
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "interrupted"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resumed"), 0);
  EXPECT_FALSE(monitor_->interrupted_for_testing());
  // Both initialised now: an end only clears the flag.
  logs_.Clear();
  monitor_->onAudioDeviceEventReported(20, 0, 0);
  EXPECT_EQ(logs_.Count("should restart"), 0);
}

TEST_F(MonitorTest, MessageFieldsPerEventType) {
  StartRecording();
  // Types 15 and 16 report code 5, which the listener drops by default.
  listener_.keep_route_changes = true;
  On([this] {
    adm_->InitPlayout();
    adm_->StartPlayout();
  });
  // Microphone and speaker get different values, so swapped fields would show up.
  Db()->SetInt(true, "adm.iLayer", 4);
  Db()->SetInt(true, "mic.iPortType", 3);
  Db()->SetInt(true, "speaker.iPortType", 6);
  Db()->SetString(true, "mic.sPortName", "mic");
  Db()->SetString(true, "speaker.sPortName", "spk");
  // (type, code, direction); code 0: no message.
  const int rows[][3] = {{0, 7, 1},  {1, 0, 0},  {2, 1, 1},  {3, 2, 1},  {4, 3, 1},  {5, 4, 1},
                         {6, 8, 1},  {7, 9, 1},  {8, 0, 0},  {9, 1, 2},  {10, 2, 2}, {11, 3, 2},
                         {12, 4, 2}, {13, 8, 2}, {14, 9, 2}, {15, 5, 1}, {16, 5, 2}, {17, 0, 0},
                         {18, 0, 0}, {21, 0, 0}};
  // Row {10, 2, 2} means that type 10 arrives as code 2 with direction 2. The sample rate is
  // filled in for types 3 and 10 only, and only for their own direction: type 10 has playout 48000
  // and recording 0. Types 19 and 20 are left to the interruption test.
  for (const auto& r : rows) {
    listener_.Clear();
    monitor_->onAudioDeviceEventReported(r[0], 0, 42);
    const auto m = listener_.Messages();
    if (r[1] == 0) {
      EXPECT_TRUE(m.empty()) << r[0];
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << r[0];
    EXPECT_EQ(m[0].code, uint32_t(r[1])) << r[0];
    EXPECT_EQ(m[0].direction, uint32_t(r[2])) << r[0];
    EXPECT_EQ(m[0].audio_layer, 4);
    EXPECT_EQ(m[0].result, 0);
    EXPECT_EQ(m[0].time_cost, 42);
    EXPECT_EQ(m[0].mic_port_type, 3);
    EXPECT_EQ(m[0].speaker_port_type, 6);
    EXPECT_EQ(m[0].mic_port_name, "mic");
    EXPECT_EQ(m[0].speaker_port_name, "spk");
    EXPECT_EQ(m[0].recording_sample_rate, r[0] == 3 ? 48000u : 0u) << r[0];
    EXPECT_EQ(m[0].playout_sample_rate, r[0] == 10 ? 48000u : 0u) << r[0];
  }
  // Error kinds with a negative result; -1: no error message.
  const int kinds[][2] = {{0, 0},  {1, 1},  {4, -1}, {5, -1}, {6, 0},  {8, 4},  {11, -1},
                          {12, -1}, {13, 0}, {15, 0}, {16, 0}, {18, 6}, {21, 0}};
  for (const auto& k : kinds) {
    listener_.Clear();
    monitor_->onAudioDeviceEventReported(k[0], -1, 0);
    const auto m = listener_.Messages();
    // The error message is looked for at the end, since an event may send its ordinary message
    // first. Type 1 has no ordinary message, yet with result -1 it gives an error message of kind
    // 1.
    const bool has_error = !m.empty() && m.back().code == 6;
    EXPECT_EQ(has_error, k[1] >= 0) << k[0];
    if (has_error) {
      EXPECT_EQ(m.back().result, k[1]) << k[0];
    }
  }
  Db()->SetInt(true, "adm.iLayer", 0);
}

// Without a listener, event 19 does not even set the interrupted flag.
TEST_F(MonitorTest, NothingReachesAnAbsentListener) {
  On([this] { adm_->SetAudioDeviceEventListener(nullptr); });
  monitor_->onAudioDeviceEventReported(3, -1, 0);
  monitor_->onAudioDeviceEventReported(19, 0, 0);
  EXPECT_TRUE(listener_.Calls().empty());
  EXPECT_FALSE(monitor_->interrupted_for_testing());
}

// Mended: first-frame events arrive on the audio thread while the control
// thread connects, disconnects and changes the listener.
TEST_F(MonitorTest, FirstFrameEventsRaceControlThreadWork) {
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    while (!stop) {
      monitor_->onAudioDeviceEventReported(6, 0, 1);
      monitor_->onAudioDeviceEventReported(13, 0, 1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    On([&] {
      // Closing comes first because startMonitor does nothing while the monitor is connected.
      monitor_->closeMonitor();
      adm_->SetAudioDeviceEventListener(i % 2 ? nullptr : &listener_);
      monitor_->startMonitor(adm_.get());
    });
  }
  stop = true;
  audio.join();
  // The last round has i = 199, which is odd and leaves no listener, so it is set again.
  On([&] { adm_->SetAudioDeviceEventListener(&listener_); });
  // Types 6 and 13 both map to code 8, so any other code would be a damaged or foreign message.
  for (const auto& m : listener_.Messages()) EXPECT_EQ(m.code, 8u);
}

// Terminating the module disconnects the monitor while the detector is
// emitting: the emission holds the signal's lock throughout and the
// monitor's handler comes after a slot that is still running.
TEST_F(MonitorTest, TerminateWhileTheDetectorEmits) {
  AudioDeviceAnomalyDetector* detector =
      static_cast<AudioDeviceModuleImpl*>(adm_.get())->BufferForTesting()->DetectorForTesting();
  ASSERT_NE(detector, nullptr);
  // Runs first: holds the emission until the monitor has begun to disconnect.
  struct HoldingSlot : AudioDeviceAnomalySlot {
    void onRecordErrorReported(int) override {
      // A promise can be fulfilled only once, so this slot allows for a single emission.
      entered.set_value();
      // The hold is limited to 10 seconds, less than the 20 the test waits for Terminate, so an
      // expired hold alone is not taken for a deadlock.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (logs->Count("DisconnectAudioDeviceAnomalySlot, begin") == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    void onPlayoutErrorReported(int) override {}
    void onAudioDeviceEventReported(int, int, int64_t) override {}
    LogCapture* logs = nullptr;
    std::promise<void> entered;
  } holding;
  holding.logs = &logs_;
  On([&] {
    // The monitor is disconnected and connected again so that it comes after the holding slot.
    monitor_->closeMonitor();
    detector->Connect(&holding);
    monitor_->startMonitor(adm_.get());
  });
  // The slot lets go at the first "begin" line, so lines from the reconnecting above must not
  // remain. This also makes the count of "end" lines below belong to Terminate alone.
  logs_.Clear();
  std::thread emitter([&] { detector->TriggerRecordSignal(2); });  // as the timer queue would
  holding.entered.get_future().wait();
  std::promise<int32_t> terminated;
  std::future<int32_t> result = terminated.get_future();
  std::thread control([&] { terminated.set_value(On([this] { return adm_->Terminate(); })); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: Terminate did not return while the detector emitted\n");
    // With threads stuck, neither join nor a normal exit could finish, so the process ends at once
    // without running destructors.
    std::_Exit(1);
  }
  control.join();
  emitter.join();
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(monitor_->module(), nullptr);
  EXPECT_EQ(logs_.Count("DisconnectAudioDeviceAnomalySlot, end"), 1);
  // The slot is a local object and must leave the detector before it is destroyed.
  detector->Disconnect(&holding);
}

using MonitorSerialIntegrationTest = MonitorTest;

// The whole path without injected events: callbacks flow, stall, are noticed and lead to a reset,
// after which frames must arrive again.
TEST_F(MonitorSerialIntegrationTest, StalledCallbacksAreResetAndFlowAgain) {
  plat::AudioIo::setManualClock(false);
  StartRecording();
  ASSERT_TRUE(WaitFor([&] { return transport_.frames > 50; }));
  plat::AudioIo::pauseCallbacks(20000);
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& c : listener_.Calls())
          if (c == "reset@AudioDeviceModule") return true;
        return false;
      },
      25000));
  // Frames are counted from here, so those delivered before the stall cannot satisfy the check.
  const int64_t after_reset = transport_.frames;
  EXPECT_TRUE(WaitFor([&] { return transport_.frames > after_reset + 50; }, 3000));
  EXPECT_EQ(monitor_->record_reset_count_for_testing(), 1u);
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
