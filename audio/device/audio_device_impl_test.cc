/*
 * Tests the module end to end against a fake platform device that records calls and returns
 * scripted results. The fixture installs a factory for the fake, creates the module on a dedicated
 * control thread and runs module calls there through On, which blocks until they finish. Each
 * check compares up to four traces of a call: its return value, the calls the fake saw, the
 * captured log text, and the events or histogram samples published. Tables cover the plain
 * forwards and the out-parameter queries, and single tests cover the calls with state. Most tests
 * call InitModule first, which also discards the traces of Init itself.
 */
#include "audio/device/audio_device_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/ref_counted_object.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/system_wrappers/metrics.h"
#include "audio/device/fake_audio_device_for_test.h"

namespace webrtc {
namespace {

// Shared by the whole process and never reset, so tests compare it with a value read earlier.
// Atomic because a device dies on the control thread while the test thread reads the count.
std::atomic<int> g_devices_deleted{0};

// Adds only the count of destructions, which shows when the module lets go of its device.
class TrackedFakeDevice : public FakeAudioDevice {
 public:
  ~TrackedFakeDevice() override { ++g_devices_deleted; }
};

// Stores device events for inspection. The module publishes on the control thread while the test
// reads on its own, hence the mutex.
class EventSlot : public AudioDeviceAnomalySlot {
 public:
  // Error reports are ignored; these tests look only at the timed events.
  void onRecordErrorReported(int) override {}
  void onPlayoutErrorReported(int) override {}
  void onAudioDeviceEventReported(int type, int result, int64_t cost) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({type, result, cost});
  }
  struct Event {
    int type;
    int result;
    int64_t cost;
  };
  // Returns the stored events and empties the list in one locked step, so a later check sees only
  // what was published since the previous Take.
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }
  // Consumes the events as Take does, so their results and costs are gone afterwards; call Take
  // instead when those matter.
  std::vector<int> Types() {
    std::vector<int> types;
    for (const Event& e : Take()) types.push_back(e.type);
    return types;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Writes each relay as a word plus its argument, so one vector comparison checks kind, value and
// order. It has no lock: entries are added inside a blocking On call and read after it returns.
class RecordingListener : public AudioDeviceListenerInterface {
 public:
  void OnCollectAudioDeviceEvent(AudioDeviceEventMessage*) override { calls.push_back("collect"); }
  void OnAudioDeviceInterruptedEvent(bool v) override {
    // std::to_string turns the bool into an int, so true reads "interrupted 1".
    calls.push_back("interrupted " + std::to_string(v));
  }
  void OnAudioDeviceChangedEvent(int32_t t) override {
    calls.push_back("changed " + std::to_string(t));
  }
  void OnAudioDeviceResetEvent() override { calls.push_back("reset"); }
  void OnAudioSourceChangedEvent() override { calls.push_back("source"); }
  void OnAudioDeviceReservedEvent1(int32_t v) override {
    calls.push_back("reserved1 " + std::to_string(v));
  }
  void OnAudioDeviceReservedEvent2(int32_t v) override {
    calls.push_back("reserved2 " + std::to_string(v));
  }
  void OnIOSAudioRouteChangeEvent(int32_t t) override {
    calls.push_back("route " + std::to_string(t));
  }
  std::vector<std::string> calls;
};

// Formats a pointer as a stream does, which must match the way the module prints addresses in its
// log lines.
std::string Address(const void* p) {
  std::ostringstream ss;
  ss << p;
  return ss.str();
}

// The module on its control thread "AudioDeviceModule", over a fake device.
class AudioDeviceModuleTest : public ::testing::Test {
 protected:
  // Runs f on the control thread and returns its result. Invoke waits for the call to finish,
  // which is why the tests can pass lambdas that capture locals by reference.
  template <class F>
  auto On(F&& f) {
    return thread_.Invoke<decltype(f())>(RTC_FROM_HERE, std::forward<F>(f));
  }

  // The order matters: the thread must run before On is used, and the factory must be in place
  // before Create, because the module makes its device while it is being created.
  void SetUp() override {
    ASSERT_TRUE(thread_.SetName("AudioDeviceModule", nullptr));
    ASSERT_TRUE(thread_.Start());
    // The module owns the device; the factory keeps a raw pointer for scripting. Each module
    // created later overwrites device_ with its own device.
    previous_factory_ = SetPlatformAudioDeviceFactory([this] {
      auto device = std::make_unique<TrackedFakeDevice>();
      device_ = device.get();
      return device;
    });
    adm_ = On([this] { return AudioDeviceModuleImpl::Create(0, 0, &thread_, false); });
    // Some checks need members that the interface lacks, such as the test accessors and the relay
    // methods.
    impl_ = static_cast<AudioDeviceModuleImpl*>(adm_.get());
    // Pins that creation makes exactly one device call, then clears it so that each test starts
    // with an empty list.
    ASSERT_EQ(device_->Calls(), std::vector<std::string>{"AttachAudioBuffer"});
    device_->ClearCalls();
    // Connected before any test body runs, so events from the first Init onwards can reach the
    // slot.
    On([this] { adm_->ConnectAudioDeviceAnomalySlot(&slot_); });
  }

  // Disconnects the slot first so that nothing is published to it during shutdown, then terminates
  // and drops the module on its own thread.
  void TearDown() override {
    On([this] {
      // A test may have released the module itself, and then there is nothing left to shut down.
      if (!adm_) return;
      adm_->DisconnectAudioDeviceAnomalySlot(&slot_);
      adm_->Terminate();
      adm_ = nullptr;
    });
    // The installed factory captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    SetPlatformAudioDeviceFactory(std::move(previous_factory_));
    // Last, because the shutdown above still had to run on this thread.
    thread_.Stop();
  }

  // Brings the module up and drops the traces of Init. The type 0 event with the cost of Init is
  // still pending afterwards and arrives with the first event a test causes.
  void InitModule() {
    ASSERT_EQ(On([this] { return adm_->Init(); }), 0);
    slot_.Take();
    device_->ClearCalls();
  }

  // "<A><DM> [module] [Func:name] "
  std::string Prefix(const std::string& name) const {
    // Includes the module's address, so a line logged by a second module or by the buffer under
    // another address does not match.
    return "<A><DM> [" + Address(impl_) + "] [Func:" + name + "] ";
  }

  rtc::Thread thread_;
  PlatformAudioDeviceFactory previous_factory_;
  // Not owned; valid only while the module that made it is alive.
  TrackedFakeDevice* device_ = nullptr;
  rtc::scoped_refptr<AudioDeviceModule> adm_;
  AudioDeviceModuleImpl* impl_ = nullptr;
  // The module holds a raw pointer to this. Members are destroyed in reverse order, so the slot
  // would go before adm_, which is why TearDown disconnects it explicitly.
  EventSlot slot_;
};

// Creation alone makes the device and attaches the buffer, without initialising anything.
TEST_F(AudioDeviceModuleTest, CreateMakesTheDeviceAndAttachesTheBuffer) {
  EXPECT_EQ(device_->attached_buffer, impl_->BufferForTesting());
  EXPECT_EQ(impl_->DeviceForTesting(), device_);
  EXPECT_EQ(device_->Count("Init"), 0);
  // Starts after SetUp, so the counts below belong to the second module alone.
  rtc::LogCapture log;
  // The values 7, 3 and true differ from those in SetUp and change nothing about the creation
  // steps. From here device_ points at the second module's device, so checks on the first one come
  // earlier.
  auto other = On([this] { return AudioDeviceModuleImpl::Create(7, 3, &thread_, true); });
  // Create is static and logs before there is a module, so the line says "static" where an address
  // would stand.
  EXPECT_EQ(log.Count("<A><DM> [static] [Func:Create] \n"), 1u);
  EXPECT_EQ(log.Count("[Func:CheckPlatform] current platform is IOS"), 1u);
  EXPECT_EQ(log.Count("[Func:CreatePlatformSpecificObjects] iPhone Audio APIs will be utilized"),
            1u);
  EXPECT_EQ(log.Count("[Func:AttachAudioBuffer] AttachAudioBuffer"), 1u);
  // Drops the last reference on the control thread; the destructor runs there and leaves the line
  // checked next.
  On([&] { other = nullptr; });
  EXPECT_EQ(log.Count("[Func:~AudioDeviceModuleImpl] ~AudioDeviceModuleImpl"), 1u);
}

// One row per forwarded operation.
struct Row {
  // Names the function in the log prefix and labels failed checks; overloads share one name.
  const char* name;
  // True when the call must be refused before Init. Unguarded calls reach the device in either
  // state.
  bool guarded;
  // Returns int64_t so that status codes, bools and combined values fit one table.
  std::function<int64_t(AudioDeviceModule*)> call;
  // Expected before Init: -1 for status calls and 0, meaning false, for bool queries. It is not
  // read for unguarded rows.
  int64_t refused;
  // Includes the arguments, as in "SetAGC(1)". Empty means the loop makes no check on device calls
  // for this row.
  const char* device_call;  // the call recorded by the fake device
  // The fake looks results up by this name, which can differ from `name` for overloads, as in
  // "SetPlayoutDeviceKind". Empty means nothing is scripted.
  const char* script;       // fake result (int rows) or flag (bool rows) to set
  int64_t scripted;         // value scripted for `script`
  // Usually equal to `scripted`. It differs where the module changes the result, such as 5
  // becoming -1 for SetLoudspeakerStatus.
  int64_t expected;         // result once initialised
  // The first is normally the entry line, written even on refusal. An empty list means the call
  // must not log under its own name.
  std::vector<std::string> lines;  // "{P}" is the row's prefix
};

// Rows use unusual results such as 3, 4 and 6 on purpose: a module that replaced the device's
// number by 0 or -1 would fail them.
std::vector<Row> ForwardingRows() {
  using M = AudioDeviceModule;
  // Reading the first row: before Init the call gives -1 and no device call; after it, the fake is
  // told to answer 3, must see "SetPlayoutDevice(5)", and the caller must get 3 with one matching
  // log line.
  return {
      {"SetPlayoutDevice", true, [](M* m) { return m->SetPlayoutDevice(uint16_t{5}); }, -1,
       "SetPlayoutDevice(5)", "SetPlayoutDevice", 3, 3, {"{P}SetPlayoutDevice(5)\n"}},
      {"SetPlayoutDevice", true,
       [](M* m) { return m->SetPlayoutDevice(M::kDefaultCommunicationDevice); }, -1,
       "SetPlayoutDeviceKind(-1)", "SetPlayoutDeviceKind", 3, 3, {"{P}SetPlayoutDevice\n"}},
      {"SetRecordingDevice", true, [](M* m) { return m->SetRecordingDevice(uint16_t{2}); }, -1,
       "SetRecordingDevice(2)", "SetRecordingDevice", -1, -1, {"{P}SetRecordingDevice(2)\n"}},
      {"SetRecordingDevice", true, [](M* m) { return m->SetRecordingDevice(M::kDefaultDevice); },
       -1, "SetRecordingDeviceKind(-2)", "SetRecordingDeviceKind", 0, 0,
       {"{P}SetRecordingDevice\n"}},
      {"PlayoutIsInitialized", true, [](M* m) { return int64_t{m->PlayoutIsInitialized()}; }, 0,
       "PlayoutIsInitialized", "PlayoutIsInitialized", 1, 1, {"{P}PlayoutIsInitialized\n"}},
      {"RecordingIsInitialized", true, [](M* m) { return int64_t{m->RecordingIsInitialized()}; },
       0, "RecordingIsInitialized", "RecordingIsInitialized", 1, 1,
       {"{P}RecordingIsInitialized\n"}},
      {"Playing", true, [](M* m) { return int64_t{m->Playing()}; }, 0, "Playing", "Playing", 1, 1,
       {"{P}Playing\n"}},
      {"Recording", true, [](M* m) { return int64_t{m->Recording()}; }, 0, "Recording",
       "Recording", 1, 1, {"{P}Recording\n"}},
      {"SetAGC", true, [](M* m) { return m->SetAGC(true); }, -1, "SetAGC(1)", "SetAGC", 0, 0,
       {"{P}SetAGC(1)\n"}},
      {"AGC", true, [](M* m) { return int64_t{m->AGC()}; }, 0, "AGC", "AGC", 1, 1, {"{P}AGC\n"}},
      {"SetWaveOutVolume", true, [](M* m) { return m->SetWaveOutVolume(100, 200); }, -1,
       "SetWaveOutVolume(100, 200)", "SetWaveOutVolume", 0, 0,
       {"{P}SetWaveOutVolume(100, 200)\n"}},
      {"InitSpeaker", true, [](M* m) { return m->InitSpeaker(); }, -1, "InitSpeaker",
       "InitSpeaker", 4, 4, {"{P}InitSpeaker\n"}},
      {"SpeakerIsInitialized", true, [](M* m) { return int64_t{m->SpeakerIsInitialized()}; }, 0,
       "SpeakerIsInitialized", "SpeakerIsInitialized", 1, 1,
       {"{P}SpeakerIsInitialized\n", "{P}output: 1\n"}},
      {"InitMicrophone", true, [](M* m) { return m->InitMicrophone(); }, -1, "InitMicrophone",
       "InitMicrophone", 0, 0, {"{P}InitMicrophone\n"}},
      {"MicrophoneIsInitialized", true,
       [](M* m) { return int64_t{m->MicrophoneIsInitialized()}; }, 0, "MicrophoneIsInitialized",
       "MicrophoneIsInitialized", 0, 0, {"{P}MicrophoneIsInitialized\n", "{P}output: 0\n"}},
      {"SetSpeakerVolume", true, [](M* m) { return m->SetSpeakerVolume(9); }, -1,
       "SetSpeakerVolume(9)", "SetSpeakerVolume", 0, 0, {"{P}SetSpeakerVolume(9)\n"}},
      {"SetMicrophoneVolume", true, [](M* m) { return m->SetMicrophoneVolume(8); }, -1,
       "SetMicrophoneVolume(8)", "SetMicrophoneVolume", 0, 0, {"{P}SetMicrophoneVolume(8)\n"}},
      {"SetSpeakerMute", true, [](M* m) { return m->SetSpeakerMute(false); }, -1,
       "SetSpeakerMute(0)", "SetSpeakerMute", 0, 0, {"{P}SetSpeakerMute(0)\n"}},
      {"SetMicrophoneMute", true, [](M* m) { return m->SetMicrophoneMute(true); }, -1,
       "SetMicrophoneMute(1)", "SetMicrophoneMute", 0, 0, {"{P}SetMicrophoneMute(1)\n"}},
      {"SetMicrophoneBoost", true, [](M* m) { return m->SetMicrophoneBoost(true); }, -1,
       "SetMicrophoneBoost(1)", "SetMicrophoneBoost", 0, 0, {"{P}SetMicrophoneBoost(1)\n"}},
      {"SetMicrophoneBoostLevel", true, [](M* m) { return m->SetMicrophoneBoostLevel(0.5f); }, -1,
       "SetMicrophoneBoostLevel(0.5)", "SetMicrophoneBoostLevel", 0, 0,
       {"{P}SetMicrophoneBoostLevel\n"}},
      {"SetRecordingSampleRate", true, [](M* m) { return m->SetRecordingSampleRate(48000); }, -1,
       "", "", 0, -1,
       {"{P}SetRecordingSampleRate(48000)\n", "Not supported on this platform\n"}},
      {"SetPlayoutSampleRate", true, [](M* m) { return m->SetPlayoutSampleRate(44100); }, -1, "",
       "", 0, -1, {"{P}SetPlayoutSampleRate(44100)\n"}},
      {"SetLoudspeakerStatus", true, [](M* m) { return m->SetLoudspeakerStatus(true); }, -1,
       "SetLoudspeakerStatus(1)", "SetLoudspeakerStatus", 5, -1,
       {"{P}SetLoudspeakerStatus(1)\n"}},
      {"BuiltInAECIsAvailable", true, [](M* m) { return int64_t{m->BuiltInAECIsAvailable()}; },
       0, "BuiltInAECIsAvailable", "BuiltInAECIsAvailable", 1, 1,
       {"{P}BuiltInAECIsAvailable\n", "{P}BuiltInAECIsAvailableoutput: 1\n"}},
      {"BuiltInAGCIsAvailable", true, [](M* m) { return int64_t{m->BuiltInAGCIsAvailable()}; },
       0, "", "", 0, 0, {"{P}BuiltInAGCIsAvailable\n", "{P}BuiltInAGCIsAvailableoutput: 0\n"}},
      {"BuiltInNSIsAvailable", true, [](M* m) { return int64_t{m->BuiltInNSIsAvailable()}; }, 0,
       "", "", 0, 0, {"{P}BuiltInNSIsAvailable\n", "{P}BuiltInNSIsAvailableoutput: 0\n"}},
      {"EnableBuiltInAEC", true, [](M* m) { return m->EnableBuiltInAEC(true); }, -1,
       "EnableBuiltInAEC(1)", "EnableBuiltInAEC", 2, 2,
       {"{P}EnableBuiltInAEC(1)\n", "{P}EnableBuiltInAECoutput: 2\n"}},
      {"EnableBuiltInAGC", true, [](M* m) { return m->EnableBuiltInAGC(false); }, -1, "", "", 0,
       -1, {"{P}EnableBuiltInAGC(0)\n", "{P}EnableBuiltInAGCoutput: -1\n"}},
      {"EnableBuiltInNS", true, [](M* m) { return m->EnableBuiltInNS(true); }, -1, "", "", 0, -1,
       {"{P}EnableBuiltInNS(1)\n", "{P}EnableBuiltInNSoutput: -1\n"}},
      {"IsHardwareEarbackSupported", true,
       [](M* m) { return int64_t{m->IsHardwareEarbackSupported()}; }, 0, "", "", 0, 0,
       {"{P}IsHardwareEarbackSupported\n", "): output: 0\n"}},
      {"EnableHardwareEarback", true, [](M* m) { return m->EnableHardwareEarback(true); }, -1, "",
       "", 0, -1, {"{P}EnableHardwareEarback(1)\n", "): output: -1\n"}},
      {"SetHardwareEarbackVolume", true, [](M* m) { return m->SetHardwareEarbackVolume(60); }, -1,
       "", "", 0, -1, {"{P}SetHardwareEarbackVolume(60)\n", "): output: -1\n"}},
      {"GetPlayoutAudioParameters", false,
       [](M* m) {
         // A row compares a single number, so status and sample rate are folded into one. A status
         // of -1 takes 100000 off and cannot be mistaken for a plain rate such as 48000.
         AudioParameters p;
         return m->GetPlayoutAudioParameters(&p) * 100000 + p.sample_rate;
       },
       0, "GetPlayoutAudioParameters", "GetPlayoutAudioParameters", 0, 48000,
       {"{P}GetPlayoutAudioParameters\n", "{P}output: 0\n"}},
      {"GetRecordAudioParameters", false,
       [](M* m) {
         // Folded in the same way as the playout row, with 16000 as the expected rate.
         AudioParameters p;
         return m->GetRecordAudioParameters(&p) * 100000 + p.sample_rate;
       },
       0, "GetRecordAudioParameters", "GetRecordAudioParameters", 0, 16000,
       {"{P}GetRecordAudioParameters\n", "{P}output: 0\n"}},
      {"SetDefaultAudioRouteToSpeakerphone", false,
       [](M* m) { return m->SetDefaultAudioRouteToSpeakerphone(true); }, 0,
       "SetDefaultAudioRouteToSpeakerphone(1)", "SetDefaultAudioRouteToSpeakerphone", 0, 0,
       {"{P}SetDefaultAudioRouteToSpeakerphone\n",
        "{P}SetDefaultAudioRouteToSpeakerphoneoutput: 0\n"}},
      {"EnableSpeakerphone", false, [](M* m) { return m->EnableSpeakerphone(true); }, 0,
       "EnableSpeakerphone(1)", "EnableSpeakerphone", -1, -1,
       {"{P}EnableSpeakerphone\n", "{P}EnableSpeakerphoneoutput: -1\n"}},
      {"ResetSpeakerphone", false, [](M* m) { return m->ResetSpeakerphone(false); }, 0,
       "ResetSpeakerphone(0)", "ResetSpeakerphone", 0, 0, {"{P}ResetSpeakerphoneoutput: 0\n"}},
      {"IsSpeakerphoneEnabled", false, [](M* m) { return int64_t{m->IsSpeakerphoneEnabled()}; },
       0, "IsSpeakerphoneEnabled", "IsSpeakerphoneEnabled", 1, 1, {}},
      {"SetAudioSessionOperationRestriction", false,
       [](M* m) { return m->SetAudioSessionOperationRestriction(3); }, 0,
       "SetAudioSessionOperationRestriction(3)", "SetAudioSessionOperationRestriction", 0, 0,
       {"{P}SetAudioSessionOperationRestriction\n",
        "{P}SetAudioSessionOperationRestrictionoutput: 0\n"}},
      {"SetDeviceVolumeType", false, [](M* m) { return m->SetDeviceVolumeType(1); }, 0,
       "SetDeviceVolumeType(1)", "SetDeviceVolumeType", 0, 0,
       {"{P}SetDeviceVolumeTypeoutput: 0\n"}},
      {"PlayoutDeviceReserved", false, [](M* m) { return m->PlayoutDeviceReserved(11); }, 0,
       "PlayoutDeviceReserved(11)", "PlayoutDeviceReserved", 6, 6, {}},
      {"RecordingDeviceReserved", false, [](M* m) { return m->RecordingDeviceReserved(12); }, 0,
       "RecordingDeviceReserved(12)", "RecordingDeviceReserved", 6, 6, {}},
  };
}

// Puts the prefix in place of the first "{P}" and skips the marker's three characters. With
// "{P}AGC\n" the marker is at 0, so the result is the prefix followed by "AGC\n". A line without a
// marker, such as "): output: 0\n", comes back unchanged.
std::string Expand(const std::string& line, const std::string& prefix) {
  const auto at = line.find("{P}");
  return at == std::string::npos ? line : line.substr(0, at) + prefix + line.substr(at + 3);
}

// Runs the table twice, before and after Init, so each row is checked for its guard as well as for
// its forwarding.
TEST_F(AudioDeviceModuleTest, ForwardingRows) {
  const std::vector<Row> rows = ForwardingRows();
  // Not initialised: guarded rows refuse before the device; others forward.
  for (const Row& row : rows) {
    // A fresh capture for each row; otherwise a name used by two rows, such as SetPlayoutDevice,
    // would be counted twice.
    rtc::LogCapture log;
    device_->ClearCalls();
    const int64_t r = On([&] { return row.call(adm_.get()); });
    if (row.guarded) {
      EXPECT_EQ(r, row.refused) << row.name;
      EXPECT_TRUE(device_->Calls().empty()) << row.name;
      // rfind with position 0 tests whether the line starts with the marker. Only the entry line
      // is expected here, because a refused call produces no device result to log.
      if (!row.lines.empty() && row.lines[0].rfind("{P}", 0) == 0) {
        EXPECT_EQ(log.Count(Expand(row.lines[0], Prefix(row.name))), 1u)
            << row.name << ": " << row.lines[0];
      }
    } else if (*row.device_call != '\0') {
      // Only the device call is checked in this pass; the returned value is left to the second
      // pass, where the fake has been scripted.
      EXPECT_EQ(device_->Count(row.device_call), 1) << row.name;
    }
  }
  // Separates the two passes, since the module stays initialised from here to TearDown.
  InitModule();
  for (const Row& row : rows) {
    if (*row.script != '\0') {
      // The row does not say whether the fake answers with a number or a bool, so both are set
      // under the same name; a scripted 3 also gives the flag true.
      device_->SetResult(row.script, static_cast<int32_t>(row.scripted));
      device_->SetFlag(row.script, row.scripted != 0);
    }
    rtc::LogCapture log;
    device_->ClearCalls();
    EXPECT_EQ(On([&] { return row.call(adm_.get()); }), row.expected) << row.name;
    if (*row.device_call != '\0') {
      const auto calls = device_->Calls();
      // Compares the whole list, so an extra device call fails the row just as a missing one or a
      // wrong argument does.
      EXPECT_EQ(calls, std::vector<std::string>{row.device_call}) << row.name;
    }
    for (const std::string& line : row.lines) {
      // Exactly one match: a doubled line is a failure too.
      EXPECT_EQ(log.Count(Expand(line, Prefix(row.name))), 1u) << row.name << ": " << line;
    }
    // Calls such as IsSpeakerphoneEnabled are meant to stay silent, so any line with their
    // function tag fails.
    if (row.lines.empty()) {
      EXPECT_EQ(log.Count("[Func:" + std::string(row.name) + "]"), 0u);
    }
    if (*row.script != '\0') {
      // Puts the script back so that a flag such as PlayoutIsInitialized does not stay true and
      // change how later rows behave.
      device_->SetResult(row.script, 0);
      device_->SetFlag(row.script, false);
    }
  }
}

// Out-parameter rows: a zeroed local, stored only when the device succeeds.
TEST_F(AudioDeviceModuleTest, OutParameterRows) {
  using M = AudioDeviceModule;
  // One query with a single out-parameter. The name is also the key under which the fake is
  // scripted.
  struct OutRow {
    const char* name;
    // Widens the out value to int64_t so that bool, 16-bit and 32-bit queries share one signature.
    std::function<int32_t(M*, int64_t*)> call;
    // True when success must log an entry and an output line; false when success must log nothing
    // at all.
    bool logged;
    // Text logged when the device fails, or null when the row makes no claim about it.
    const char* failure;
  };
  // Turns a pointer to a uint32_t* query into a row's callable. The returned lambda captures fn by
  // value because it outlives this call.
  auto u32 = [](int32_t (M::*fn)(uint32_t*)) {
    return [fn](M* m, int64_t* out) {
      // 99 marks "not written": if it is still there after the call, the module stored nothing.
      uint32_t v = 99;
      // Calling through a pointer to a virtual member still reaches the module's override.
      const int32_t r = (m->*fn)(&v);
      *out = v;
      return r;
    };
  };
  // The same adapter for uint16_t* queries, which need their own member pointer type.
  auto u16 = [](int32_t (M::*fn)(uint16_t*)) {
    return [fn](M* m, int64_t* out) {
      uint16_t v = 99;
      const int32_t r = (m->*fn)(&v);
      *out = v;
      return r;
    };
  };
  // A bool cannot hold 99, so false is mapped to 99 and true to 1. This works because the fake
  // answers true on success, which makes an unwritten false stand out.
  auto b = [](int32_t (M::*fn)(bool*)) {
    return [fn](M* m, int64_t* out) {
      bool v = false;
      const int32_t r = (m->*fn)(&v);
      *out = v ? 1 : 99;
      return r;
    };
  };
  const OutRow rows[] = {
      {"PlayoutIsAvailable", b(&M::PlayoutIsAvailable), true, nullptr},
      {"RecordingIsAvailable", b(&M::RecordingIsAvailable), true, nullptr},
      {"SpeakerVolumeIsAvailable", b(&M::SpeakerVolumeIsAvailable), true, nullptr},
      {"SpeakerVolume", u32(&M::SpeakerVolume), true, nullptr},
      {"MaxSpeakerVolume", u32(&M::MaxSpeakerVolume), false, nullptr},
      {"MinSpeakerVolume", u32(&M::MinSpeakerVolume), false, nullptr},
      {"SpeakerVolumeStepSize", u16(&M::SpeakerVolumeStepSize), true,
       "failed to retrieve the speaker-volume step size"},
      {"MicrophoneVolumeIsAvailable", b(&M::MicrophoneVolumeIsAvailable), true, nullptr},
      {"MicrophoneVolume", u32(&M::MicrophoneVolume), true, nullptr},
      {"MaxMicrophoneVolume", u32(&M::MaxMicrophoneVolume), false, nullptr},
      {"MinMicrophoneVolume", u32(&M::MinMicrophoneVolume), false, nullptr},
      {"MicrophoneVolumeStepSize", u16(&M::MicrophoneVolumeStepSize), true, nullptr},
      {"SpeakerMuteIsAvailable", b(&M::SpeakerMuteIsAvailable), true, nullptr},
      {"SpeakerMute", b(&M::SpeakerMute), true, nullptr},
      {"MicrophoneMuteIsAvailable", b(&M::MicrophoneMuteIsAvailable), true, nullptr},
      {"MicrophoneMute", b(&M::MicrophoneMute), true, nullptr},
      {"MicrophoneBoostIsAvailable", b(&M::MicrophoneBoostIsAvailable), true, nullptr},
      {"MicrophoneBoost", b(&M::MicrophoneBoost), true, nullptr},
      {"StereoPlayoutIsAvailable", b(&M::StereoPlayoutIsAvailable), true, nullptr},
      {"StereoPlayout", b(&M::StereoPlayout), true, nullptr},
      {"StereoRecordingIsAvailable", b(&M::StereoRecordingIsAvailable), true, nullptr},
      {"StereoRecording", b(&M::StereoRecording), true, nullptr},
      {"CPULoad", u16(&M::CPULoad), true, "failed to retrieve the CPU load"},
      {"PlayoutDelay", u16(&M::PlayoutDelay), false, "failed to retrieve the playout delay"},
      {"RecordingDelay", u16(&M::RecordingDelay), false, "failed to retrieve the recording delay"},
  };
  for (const OutRow& row : rows) {
    int64_t out = 0;
    // Before Init each query is refused and leaves the caller's variable alone, so 99 comes back.
    EXPECT_EQ(On([&] { return row.call(adm_.get(), &out); }), -1) << row.name;
    EXPECT_EQ(out, 99) << row.name;
  }
  // Checked once after the loop: none of the refused queries may have reached the device.
  EXPECT_TRUE(device_->Calls().empty());
  InitModule();
  for (const OutRow& row : rows) {
    rtc::LogCapture log;
    int64_t out = 0;
    // Scripts a device error, so the module has a result in its local but must not copy it out.
    device_->SetResult(row.name, -1);
    EXPECT_EQ(On([&] { return row.call(adm_.get(), &out); }), -1) << row.name;
    EXPECT_EQ(out, 99) << row.name << ": stored on failure";
    if (row.failure != nullptr) {
      EXPECT_EQ(log.Count(Prefix(row.name) + row.failure + "\n"), 1u) << row.name;
    }
    device_->SetResult(row.name, 0);
    // Drops the lines of the failed call; otherwise its entry line would make the counts below 2.
    log.Clear();
    EXPECT_EQ(On([&] { return row.call(adm_.get(), &out); }), 0) << row.name;
    // The exact value belongs to the fake; what matters is that something was stored over the
    // marker.
    EXPECT_NE(out, 99) << row.name;
    if (row.logged) {
      // The name appears twice in the full line, once in the [Func:...] tag and once as the text.
      EXPECT_EQ(log.Count(Prefix(row.name) + row.name + "\n"), 1u) << row.name;
      EXPECT_EQ(log.Count(Prefix(row.name) + "output: "), 1u) << row.name;
    } else {
      // Still within the success case, where these getters stay silent; the delay queries, for
      // example, log on failure only.
      EXPECT_EQ(log.Count("[Func:" + std::string(row.name) + "]"), 0u) << row.name;
    }
  }
  // Two locals in one line; boost levels through pointers that may be null.
  rtc::LogCapture log;
  // The fake writes 7 and 8, so swapping the two channels would show in the values and in the log
  // line.
  uint16_t left = 0, right = 0;
  EXPECT_EQ(On([&] { return adm_->WaveOutVolume(&left, &right); }), 0);
  EXPECT_EQ(left, 7);
  EXPECT_EQ(right, 8);
  EXPECT_EQ(log.Count(Prefix("WaveOutVolume") + "output: 7, 8\n"), 1u);
  float level = 0, lo = 0, hi = 0;
  EXPECT_EQ(On([&] { return adm_->MicrophoneBoostLevel(&level); }), 0);
  EXPECT_EQ(level, 7.0f);
  // A null step must be tolerated while the other two values are still delivered.
  EXPECT_EQ(On([&] { return adm_->MicrophoneBoostLevelRange(&lo, &hi, nullptr); }), 0);
  EXPECT_EQ(hi, 8.0f);
  // Counted before the failing call below adds another such line. The closing newline keeps the
  // MicrophoneBoostLevelRange line out of this count.
  EXPECT_EQ(log.Count("): MicrophoneBoostLevel\n"), 1u);
  EXPECT_EQ(log.Count("): MicrophoneBoostLevelRange\n"), 1u);
  device_->SetResult("MicrophoneBoostLevel", -3);
  // The device's own code comes back here, not a general -1.
  EXPECT_EQ(On([&] { return adm_->MicrophoneBoostLevel(&level); }), -3);
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kPlatformDefaultAudio;
  EXPECT_EQ(On([&] { return adm_->ActiveAudioLayer(&layer); }), 0);
  EXPECT_EQ(static_cast<int>(layer), 7);
  AudioDeviceModule::BufferType type = AudioDeviceModule::kFixedBufferSize;
  uint16_t size = 0;
  EXPECT_EQ(On([&] { return adm_->PlayoutBuffer(&type, &size); }), 0);
  // Both locals go into a single output line, with the type printed as a number.
  EXPECT_EQ(log.Count(Prefix("PlayoutBuffer") + "output: type = 1, sizeMS = 7\n"), 1u);
}

// Follows the six timed operations through return value, event, histogram and log, then a failing
// start and a stop without initialisation.
TEST_F(AudioDeviceModuleTest, TimedOperationsPublishEventsAndHistograms) {
  const char* names[] = {"InitRecording", "InitPlayout", "StartRecording",
                         "StartPlayout",  "StopRecording", "StopPlayout"};
  // Histograms are shared by the whole process, so the counts are read first and compared as
  // differences. The positions match those in names.
  std::vector<int> before;
  for (const char* n : names) {
    before.push_back(metrics::NumEvents(std::string("WebRTC.Audio.") + n + "Success", 1));
  }
  // Refused before Init: no device call, no sample, no event.
  EXPECT_EQ(On([&] { return adm_->StartRecording(); }), -1);
  EXPECT_EQ(device_->Count("StartRecording"), 0);
  InitModule();
  rtc::LogCapture log;
  // Starts from a known false, so the true seen later must come from StartRecording.
  rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bOpen", false);

  EXPECT_EQ(On([&] { return adm_->InitRecording(); }), 0);
  auto events = slot_.Take();
  // Two events from one call: type 2 for InitRecording itself, then the pending type 0 with the
  // cost of the earlier Init.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, 2);
  EXPECT_EQ(events[0].result, 0);
  EXPECT_GE(events[0].cost, 0);
  EXPECT_EQ(events[1].type, 0);  // the init cost, once
  EXPECT_EQ(events[1].result, 0);

  // The test drives the fake's state by hand. These flags decide whether an init is skipped and
  // whether a stop publishes an event.
  device_->SetFlag("RecordingIsInitialized", true);
  device_->SetFlag("PlayoutIsInitialized", true);
  EXPECT_EQ(On([&] { return adm_->InitPlayout(); }), 0);  // already initialised
  // The device is not asked again, and the single InitPlayout sample expected further down shows
  // that this call adds none.
  EXPECT_EQ(device_->Count("InitPlayout"), 0);
  EXPECT_TRUE(slot_.Take().empty());
  // Lowered so that the next InitPlayout really reaches the device, then raised again for the
  // later stop.
  device_->SetFlag("PlayoutIsInitialized", false);
  EXPECT_EQ(On([&] { return adm_->InitPlayout(); }), 0);
  device_->SetFlag("PlayoutIsInitialized", true);
  EXPECT_EQ(On([&] { return adm_->StartRecording(); }), 0);
  EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bOpen", false));
  EXPECT_EQ(On([&] { return adm_->StartPlayout(); }), 0);
  EXPECT_EQ(On([&] { return adm_->StopRecording(); }), 0);
  // The fallback passed in is the opposite of the expected value, so a property that was never set
  // would fail the check.
  EXPECT_FALSE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bOpen", true));
  EXPECT_EQ(On([&] { return adm_->StopPlayout(); }), 0);
  // Types follow call order: InitPlayout 9, StartRecording 3, StartPlayout 10, StopRecording 4,
  // StopPlayout 11. There is no second type 0, since the Init cost goes out once.
  EXPECT_EQ(slot_.Types(), (std::vector<int>{9, 3, 10, 4, 11}));
  for (size_t i = 0; i < std::size(names); ++i) {
    // Bucket 1 counts successes, and each operation must have added exactly one.
    EXPECT_EQ(metrics::NumEvents(std::string("WebRTC.Audio.") + names[i] + "Success", 1),
              before[i] + 1)
        << names[i];
  }
  // The two starts word their result line differently: StartRecording runs its name into "output",
  // StartPlayout does not. Both forms are fixed here.
  EXPECT_EQ(log.Count(Prefix("StartRecording") + "StartRecordingoutput: 0\n"), 1u);
  EXPECT_EQ(log.Count(Prefix("StartPlayout") + "output: 0\n"), 1u);
  EXPECT_EQ(log.Count(Prefix("StartPlayout") +
                      "[Tag:adm_time_cost] AudioDeviceModuleImpl::StartPlayout result: 0 Cost: "
                      "Time(ms): "),
            1u);
  // The period is the event type, so 10 is the StartPlayout event; the audio layer is the 0 given
  // to Create.
  EXPECT_EQ(log.Count(Prefix("CollectAudioDeviceEvents") +
                      "Audio Device Period: 10 audioLayer: 0 rslt: 0 timeCost: "),
            1u);
  // The buffer ran both directions between start and stop.
  EXPECT_EQ(log.Count("] [Func:StartRecording] StartRecording\n"), 2u);  // entry and buffer
  // Written when playout stops, which shows that the module had started the buffer along with the
  // device.
  EXPECT_EQ(log.Count("total playout time: "), 1u);

  // A failing start: negative result in the event and a 0 sample.
  const int fails = metrics::NumEvents("WebRTC.Audio.StartRecordingSuccess", 0);
  // From here the device refuses to start, and the property is reset so that a wrong change to
  // true would show.
  device_->SetResult("StartRecording", -1);
  rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bOpen", false);
  EXPECT_EQ(On([&] { return adm_->StartRecording(); }), -1);
  events = slot_.Take();
  // Only the start's own event this time, as the Init cost has already been published.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 3);
  EXPECT_EQ(events[0].result, -1);
  EXPECT_EQ(metrics::NumEvents("WebRTC.Audio.StartRecordingSuccess", 0), fails + 1);
  // A failed start must not mark the microphone as open.
  EXPECT_FALSE(rtc::PropertyDatabase::Instance()->GetBool(true, "mic.bOpen", false));
  // Cleans up after the failed start and discards whatever events the stop publishes.
  On([&] { return adm_->StopRecording(); });
  slot_.Take();

  // A stop of a direction never initialised: device and buffer, a sample, no event.
  device_->SetFlag("PlayoutIsInitialized", false);
  device_->SetResult("StopPlayout", 0);
  // Starts playout so that there is something to stop although the device reports the direction as
  // uninitialised; the events of this start are then dropped.
  On([&] { return adm_->StartPlayout(); });
  slot_.Take();
  // Removes the earlier playout line, so the count of 1 below belongs to this stop.
  log.Clear();
  device_->ClearCalls();
  // Counts samples in every bucket, because this check is about a sample being taken, whatever its
  // value.
  const int stops = metrics::NumSamples("WebRTC.Audio.StopPlayoutSuccess");
  EXPECT_EQ(On([&] { return adm_->StopPlayout(); }), 0);
  EXPECT_EQ(device_->Count("StopPlayout"), 1);
  EXPECT_EQ(log.Count("total playout time: "), 1u);
  EXPECT_EQ(metrics::NumSamples("WebRTC.Audio.StopPlayoutSuccess"), stops + 1);
  EXPECT_TRUE(slot_.Take().empty());
}

// Covers the life cycle: terminate before init, a failing init, a repeated init, a failing
// terminate and a restart.
TEST_F(AudioDeviceModuleTest, InitTerminateAndTheInitialisationHistogram) {
  // With nothing initialised this is a success that leaves the device alone.
  EXPECT_EQ(On([&] { return adm_->Terminate(); }), 0);
  EXPECT_TRUE(device_->Calls().empty());
  const std::string name = "WebRTC.Audio.InitializationResult";
  const int twos = metrics::NumEvents(name, 2);
  {
    rtc::LogCapture log;
    // The caller gets -1 whatever the device says, but the histogram keeps the device's own code,
    // so bucket 2 must grow by one.
    device_->SetResult("Init", 2);
    EXPECT_EQ(On([&] { return adm_->Init(); }), -1);
    EXPECT_EQ(log.Count("): Audio device initialization failed.\n"), 1u);
    EXPECT_EQ(metrics::NumEvents(name, 2), twos + 1);
    EXPECT_FALSE(On([&] { return adm_->Initialized(); }));
    // A failed Init must not leave the monitor watching a module that never came up.
    EXPECT_EQ(impl_->MonitorForTesting()->module(), nullptr);
    metrics::HistogramInfo info;
    ASSERT_TRUE(metrics::GetHistogramInfo(name, &info));
    // Fixes the histogram's upper limit, which is part of how its samples are grouped.
    EXPECT_EQ(info.max, 4);
  }
  device_->SetResult("Init", 0);
  device_->ClearCalls();
  rtc::LogCapture log;
  EXPECT_EQ(On([&] { return adm_->Init(); }), 0);
  // The second Init succeeds without work: the device count stays at 1 and the monitor's start
  // line appears once.
  EXPECT_EQ(On([&] { return adm_->Init(); }), 0);
  EXPECT_EQ(device_->Count("Init"), 1);
  // The cast selects the listener base of the module, whose address can differ from that of the
  // object as a whole.
  EXPECT_EQ(device_->Listener(), static_cast<IAudioDeviceEventListener*>(impl_));
  EXPECT_EQ(impl_->MonitorForTesting()->module(), adm_.get());
  EXPECT_EQ(log.Count("startMonitor, adm: "), 1u);
  EXPECT_EQ(log.Count(Prefix("Init") + "[Tag:adm_time_cost] AudioDeviceModuleImpl::Init Cost "
                                       "Time(ms): "),
            1u);
  // None yet, which shows that Init does not log through Initialized and that the line counted
  // below comes from the direct call.
  EXPECT_EQ(log.Count(Prefix("Initialized") + "Initialized: 1\n"), 0u);
  EXPECT_TRUE(On([&] { return adm_->Initialized(); }));
  EXPECT_EQ(log.Count(Prefix("Initialized") + "Initialized: 1\n"), 1u);

  // A device that fails to terminate leaves the module initialised, so the next Terminate tries
  // again instead of returning early.
  device_->SetResult("Terminate", -1);
  EXPECT_EQ(On([&] { return adm_->Terminate(); }), -1);
  EXPECT_TRUE(On([&] { return adm_->Initialized(); }));
  EXPECT_EQ(impl_->MonitorForTesting()->module(), nullptr);  // closed anyway
  device_->SetResult("Terminate", 0);
  EXPECT_EQ(On([&] { return adm_->Terminate(); }), 0);
  EXPECT_FALSE(On([&] { return adm_->Initialized(); }));
  EXPECT_EQ(On([&] { return adm_->Init(); }), 0);  // starts the monitor again
  EXPECT_EQ(impl_->MonitorForTesting()->module(), adm_.get());
}

// Checks the rules that the module adds itself: size limits, no layout changes on an initialised
// direction, and a buffer that changes only after the device has agreed.
TEST_F(AudioDeviceModuleTest, PlayoutBufferStereoAndChannelChecks) {
  // One buffer setting: whether it reaches the device, and how it is written in the entry line.
  struct Case {
    AudioDeviceModule::BufferType type;
    uint16_t size;
    int32_t expected;
    bool reaches_device;
    const char* entry;
  };
  // 9 and 10, then 250 and 251, sit on either side of the limits and show that both ends are
  // included. The adaptive 5000 shows that the range applies to the fixed type alone, and the
  // unknown type 7 is printed as "?" and still forwarded.
  const Case cases[] = {
      {AudioDeviceModule::kFixedBufferSize, 9, -1, false, "SetPlayoutBuffer(fixed buffer, 9ms)"},
      {AudioDeviceModule::kFixedBufferSize, 10, 0, true, "SetPlayoutBuffer(fixed buffer, 10ms)"},
      {AudioDeviceModule::kFixedBufferSize, 250, 0, true, "SetPlayoutBuffer(fixed buffer, 250ms)"},
      {AudioDeviceModule::kFixedBufferSize, 251, -1, false,
       "SetPlayoutBuffer(fixed buffer, 251ms)"},
      {AudioDeviceModule::kAdaptiveBufferSize, 5000, 0, true,
       "SetPlayoutBuffer(adaptive buffer, 5000ms)"},
      {static_cast<AudioDeviceModule::BufferType>(7), 1, 0, true, "SetPlayoutBuffer(?, 1ms)"},
  };
  InitModule();
  for (const Case& c : cases) {
    rtc::LogCapture log;
    device_->ClearCalls();
    EXPECT_EQ(On([&] { return adm_->SetPlayoutBuffer(c.type, c.size); }), c.expected) << c.size;
    EXPECT_EQ(device_->Count("SetPlayoutBuffer"), c.reaches_device ? 1 : 0) << c.size;
    // The entry line is written before the size is checked, so refused sizes have it too.
    EXPECT_EQ(log.Count(Prefix("SetPlayoutBuffer") + c.entry + "\n"), 1u) << c.entry;
    EXPECT_EQ(log.Count("size parameter is out of range"), c.reaches_device ? 0u : 1u);
  }
  rtc::LogCapture log;
  device_->SetResult("SetPlayoutBuffer", -1);
  EXPECT_EQ(On([&] { return adm_->SetPlayoutBuffer(AudioDeviceModule::kFixedBufferSize, 20); }),
            -1);
  // The size is valid, so this failure comes from the device. The number in the line is not the
  // device's -1.
  EXPECT_EQ(log.Count("failed to set the playout buffer (error: 0)"), 1u);

  // Stereo playout once playout is initialised: refused, channels unchanged.
  AudioDeviceBuffer* buffer = impl_->BufferForTesting();
  // Switching on and off moves the buffer between 2 and 1 channels, so it really follows the
  // device setting.
  EXPECT_EQ(On([&] { return adm_->SetStereoPlayout(true); }), 0);
  EXPECT_EQ(buffer->PlayoutChannels(), 2u);
  EXPECT_EQ(On([&] { return adm_->SetStereoPlayout(false); }), 0);
  EXPECT_EQ(buffer->PlayoutChannels(), 1u);
  // One flag blocks both the stereo switch and the buffer change, each with its own message.
  device_->SetFlag("PlayoutIsInitialized", true);
  EXPECT_EQ(On([&] { return adm_->SetStereoPlayout(true); }), -1);
  EXPECT_EQ(log.Count(Prefix("SetStereoPlayout") +
                      "unable to set stereo mode while playing side is initialized\n"),
            1u);
  EXPECT_EQ(On([&] { return adm_->SetPlayoutBuffer(AudioDeviceModule::kFixedBufferSize, 20); }),
            -1);
  EXPECT_EQ(log.Count("unable to modify the playout buffer while playing side is initialized"), 1u);
  // A refused switch must not alter the buffer, which would otherwise disagree with the device
  // about the layout.
  EXPECT_EQ(buffer->PlayoutChannels(), 1u);
  device_->SetFlag("PlayoutIsInitialized", false);
  // Even a positive device code counts as a failure for this call and becomes -1.
  device_->SetResult("SetStereoPlayout", 1);
  EXPECT_EQ(On([&] { return adm_->SetStereoPlayout(true); }), -1);
  EXPECT_EQ(log.Count("stereo playout is not supported"), 1u);

  EXPECT_EQ(On([&] { return adm_->SetStereoRecording(true); }), 0);
  EXPECT_EQ(buffer->RecordingChannels(), 2u);
  device_->SetFlag("RecordingIsInitialized", true);
  EXPECT_EQ(On([&] { return adm_->SetStereoRecording(false); }), -1);
  // Still 2 from the earlier success, although mono was requested.
  EXPECT_EQ(buffer->RecordingChannels(), 2u);
  device_->SetFlag("RecordingIsInitialized", false);
  device_->SetResult("SetStereoRecording", -1);
  EXPECT_EQ(On([&] { return adm_->SetStereoRecording(false); }), -1);
  EXPECT_EQ(log.Count("failed to change stereo recording"), 1u);

  // Fails, yet leaves two lines: the module writes the channel by name and the buffer writes it as
  // the number 2.
  EXPECT_EQ(On([&] { return adm_->SetRecordingChannel(AudioDeviceModule::kChannelBoth); }), -1);
  EXPECT_EQ(log.Count(Prefix("SetRecordingChannel") + "SetRecordingChannel(both)\n"), 1u);
  EXPECT_EQ(log.Count("SetRecordingChannel(2)"), 1u);  // the buffer's line
  AudioDeviceModule::ChannelType channel = AudioDeviceModule::kChannelLeft;
  EXPECT_EQ(On([&] { return adm_->RecordingChannel(&channel); }), -1);

  uint32_t rate = 0;
  // Set directly on the buffer, so the query that follows proves where the module reads the rate
  // from.
  buffer->SetPlayoutSampleRate(48000);
  EXPECT_EQ(On([&] { return adm_->PlayoutSampleRate(&rate); }), 0);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(On([&] { return adm_->RecordingSampleRate(&rate); }), 0);
  // rate held 48000 from the query before, so the 0 was written by this call. An unset rate is
  // reported as 0 with success.
  EXPECT_EQ(rate, 0u);
  // A start without a file name is refused.
  EXPECT_EQ(On([&] { return adm_->StartRawOutputFileRecording(nullptr); }), -1);
  EXPECT_EQ(On([&] { return adm_->StartRawInputFileRecording("in.pcm"); }), 0);
  EXPECT_EQ(On([&] { return adm_->StopRawInputFileRecording(); }), 0);
}

// Covers the events that device counts raise and the checks on name buffers.
TEST_F(AudioDeviceModuleTest, DeviceCountsAndNames) {
  InitModule();
  // A count of 0 is returned as it is, but the event reports it as failure -1 with cost 0.
  device_->SetResult("PlayoutDevices", 0);
  EXPECT_EQ(On([&] { return adm_->PlayoutDevices(); }), 0);
  auto events = slot_.Take();
  // At least one, because the pending Init cost event follows this first one.
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].type, 8);
  EXPECT_EQ(events[0].result, -1);
  EXPECT_EQ(events[0].cost, 0);
  device_->SetResult("PlayoutDevices", 2);
  EXPECT_EQ(On([&] { return adm_->PlayoutDevices(); }), 2);
  device_->SetResult("RecordingDevices", -1);
  EXPECT_EQ(On([&] { return adm_->RecordingDevices(); }), -1);
  device_->SetResult("RecordingDevices", 1);
  EXPECT_EQ(On([&] { return adm_->RecordingDevices(); }), 1);
  events = slot_.Take();
  // Three calls since the last Take, one event: counts of 2 and 1 publish nothing, and only the
  // failing RecordingDevices does.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].result, -1);

  rtc::LogCapture log;
  char name[kAdmMaxDeviceNameSize];
  char guid[kAdmMaxGuidSize];
  EXPECT_EQ(On([&] { return adm_->LastError(); }), 0);
  // The name buffer is required: the call fails before the device is asked and the last error
  // moves from 0 to 1.
  EXPECT_EQ(On([&] { return adm_->PlayoutDeviceName(3, nullptr, guid); }), -1);
  EXPECT_EQ(On([&] { return adm_->LastError(); }), 1);
  EXPECT_EQ(device_->Count("PlayoutDeviceName"), 0);
  EXPECT_EQ(On([&] { return adm_->RecordingDeviceName(3, name, guid); }), 0);
  EXPECT_EQ(log.Count(Prefix("RecordingDeviceName") + "RecordingDeviceName(3, ...)\n"), 1u);
  EXPECT_EQ(log.Count(Prefix("RecordingDeviceName") + "output: name = device-3\n"), 1u);
  EXPECT_EQ(log.Count(Prefix("RecordingDeviceName") + "output: guid = guid-3\n"), 1u);
  // The guid buffer is optional. The count stays at 1 from the recording query, so no guid line is
  // logged for this one.
  EXPECT_EQ(On([&] { return adm_->PlayoutDeviceName(4, name, nullptr); }), 0);
  EXPECT_EQ(log.Count("output: guid = "), 1u);
}

// The two resets treat an idle direction differently, and the whole-device reset is refused
// outright.
TEST_F(AudioDeviceModuleTest, ResetsAndTheUnsupportedDeviceReset) {
  InitModule();
  rtc::LogCapture log;
  // An idle recorder is an error that is still published, although the device is not asked.
  EXPECT_EQ(On([&] { return adm_->ResetRecording(); }), -1);  // not recording
  auto events = slot_.Take();
  ASSERT_EQ(events.size(), 2u);  // the first event brings the init cost along
  EXPECT_EQ(events[0].type, 5);
  EXPECT_EQ(events[0].result, -1);
  EXPECT_EQ(events[1].type, 0);
  EXPECT_EQ(device_->Count("ResetRecording"), 0);
  EXPECT_EQ(log.Count(Prefix("ResetRecording") + "ResetRecording start...\n"), 1u);
  device_->SetFlag("Recording", true);
  device_->SetResult("ResetRecording", 0);
  // With the fake reporting an active recording the reset goes through, and its event comes alone
  // this time.
  EXPECT_EQ(On([&] { return adm_->ResetRecording(); }), 0);
  EXPECT_EQ(slot_.Types(), std::vector<int>{5});

  // Unlike recording, an idle playout gives success and no event.
  EXPECT_EQ(On([&] { return adm_->ResetPlayout(); }), 0);  // not playing: nothing
  EXPECT_TRUE(slot_.Take().empty());
  device_->SetFlag("Playing", true);
  device_->SetResult("ResetPlayout", -1);
  // The device's failure shows in the return value, the event and the timing line.
  EXPECT_EQ(On([&] { return adm_->ResetPlayout(); }), -1);
  events = slot_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 12);
  EXPECT_EQ(events[0].result, -1);
  EXPECT_EQ(log.Count("AudioDeviceModuleImpl::ResetPlayout result: -1 Cost: Time(ms): "), 1u);

  // Returns -1 although the module is initialised.
  EXPECT_EQ(On([&] { return adm_->ResetAudioDevice(); }), -1);
  EXPECT_EQ(log.Count(Prefix("ResetAudioDevice") + "Should never be called\n"), 1u);
}

// None of these calls need Init, so the test runs without InitModule.
TEST_F(AudioDeviceModuleTest, ConfigTextBackgroundStateAndListenerRelays) {
  AudioDeviceConfig config;
  config.enable_voip_mode = true;
  config.enable_stereo_capture = true;
  config.use_hardware_aec = true;
  // Fixes field order, names and default values as well as the three changed settings.
  // use_hardware_aec is set above but has no entry in this text. The comma after the opening
  // bracket belongs to the format.
  const std::string golden =
      "[AudioDeviceConfig]::[ , enable_voip_mode: 1, is_interactive_mode: 0, "
      "is_specified_device: 0, audio_mode: 3, audio_source: 7, stream_type: 0, "
      "manual_config_sample_rate: 0, audio_sample_rate: 16000, manual_config_audio_api_type: 0, "
      "audio_api_type: 1, enable_stereo_capture: 1, enable_stereo_render: 0, "
      "use_external_audio_recorder: 0, external_audio_record_samplerate: 16000, "
      "external_audio_record_channels: 1, use_external_audio_player: 0, "
      "external_audio_play_samplerate: 16000, external_audio_play_channels: 1, "
      "enable_media_player_mode: 0, enable_hardware_earback: 0, "
      "enable_high_quality_with_wired_headset: 0, enable_volume_calibration: 0, "
      "min_volume_threshold: 0, enable_abnormal_reset: 0 ]";
  EXPECT_EQ(config.ToString(), golden);
  rtc::LogCapture log;
  device_->SetResult("SetConfig", 0);
  EXPECT_EQ(On([&] { return adm_->SetConfig(config); }), 0);  // no initialisation needed
  EXPECT_TRUE(device_->config.enable_voip_mode);
  // The log carries the same text as ToString, so a change to the format shows up here too.
  EXPECT_EQ(log.Count(Prefix("SetConfig") + "start, AudioDeviceConfig: " + golden + "\n"), 1u);

  On([&] { adm_->SetBackgroundState(true); });
  EXPECT_TRUE(rtc::PropertyDatabase::Instance()->GetBool(true, "app.bBackground", false));
  EXPECT_EQ(log.Count(Prefix("SetBackgroundState") + " isBackground: 1\n"), 1u);
  On([&] { adm_->SetBackgroundState(false); });
  EXPECT_FALSE(rtc::PropertyDatabase::Instance()->GetBool(true, "app.bBackground", true));

  // Relays are dropped without a listener, forwarded unchanged with one.
  auto raise = [&] {
    // Raised on the control thread, in the order in which the listener's calls are compared later.
    On([&] {
      impl_->OnAudioDeviceChanged(4);
      impl_->OnAudioDeviceInterrupted(true);
      impl_->OnAudioSourceChanged();
      impl_->OnAudioDeviceReserved1(-5);
      impl_->OnAudioDeviceReserved2(6);
      impl_->IOSAudioRouteChangeCallback(9);
    });
  };
  // Without a listener the events must simply vanish, with no failure.
  raise();
  RecordingListener listener;
  On([&] { adm_->SetAudioDeviceEventListener(&listener); });
  // The monitor must be given the same listener as the module.
  EXPECT_EQ(impl_->MonitorForTesting()->listener(), &listener);
  EXPECT_EQ(log.Count(Prefix("SetAudioDeviceEventListener") + "listener: " + Address(&listener)),
            1u);
  raise();
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"changed 4", "interrupted 1", "source",
                                                       "reserved1 -5", "reserved2 6", "route 9"}));
  // Two lines from two rounds: the relay logs the event whether or not a listener is set.
  EXPECT_EQ(log.Count(Prefix("OnAudioDeviceChanged") + "deviceType: 4\n"), 2u);
  EXPECT_EQ(log.Count(Prefix("IOSAudioRouteChangeCallback") + "deviceType: 9\n"), 2u);
}

// Keeps errors as 10 plus the code and warnings as 20 plus the code, so one list shows both kind
// and order.
class WarningObserver : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(const ErrorCode e) override { calls.push_back(10 + e); }
  void OnWarningIsReported(const WarningCode w) override { calls.push_back(20 + w); }
  std::vector<int> calls;
};

// Checks that Process clears what it finds, with or without an observer, and reports to one when
// registered.
TEST_F(AudioDeviceModuleTest, ProcessReportsAndClearsDeviceConditions) {
  WarningObserver observer;
  // The wait until the next Process call may be at most 1000.
  EXPECT_LE(On([&] { return adm_->TimeUntilNextProcess(); }), 1000);
  device_->SetFlag("HasPlayoutWarning", true);
  device_->SetFlag("HasRecordingError", true);
  On([&] { adm_->Process(); });  // no observer: cleared all the same
  EXPECT_EQ(device_->Count("ClearPlayoutWarning"), 1);
  EXPECT_EQ(device_->Count("ClearRecordingError"), 1);
  On([&] { return adm_->RegisterEventObserver(&observer); });
  // The fake's scripted flags still read true after the clear calls, so this round finds both
  // conditions again and can report them.
  On([&] { adm_->Process(); });
  // Exactly two reports, playout before recording; the two conditions that were not scripted stay
  // quiet.
  EXPECT_EQ(observer.calls, (std::vector<int>{20 + AudioDeviceEventObserver::kPlayoutWarning,
                                               10 + AudioDeviceEventObserver::kRecordingError}));
}

// Checks that the reference count survives concurrent use and that the device goes only with the
// last reference.
TEST_F(AudioDeviceModuleTest, AddRefAndReleaseFromManyThreads) {
  const int deleted_before = g_devices_deleted;
  // A raw pointer, so the threads' own AddRef and Release calls are the only ones that move the
  // count.
  AudioDeviceModule* raw = adm_.get();
  std::vector<std::thread> threads;
  // Eight threads each make 100000 balanced pairs, 800000 in all. The fixture's own reference
  // keeps the count above zero throughout, and a lost update would leave it away from 1 or destroy
  // the module early.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([raw] {
      for (int i = 0; i < 100000; ++i) {
        raw->AddRef();
        raw->Release();
      }
    });
  }
  // The count is meaningful only once all threads have finished.
  for (auto& t : threads) t.join();
  // Create wraps the class in RefCountedObject, which supplies the counting and makes this cast
  // possible.
  EXPECT_TRUE(static_cast<rtc::RefCountedObject<AudioDeviceModuleImpl>*>(impl_)->HasOneRef());
  // Both calls return the new count, so the pair reads 2 and then 1.
  EXPECT_EQ(raw->AddRef(), 2);
  EXPECT_EQ(raw->Release(), 1);
  EXPECT_EQ(g_devices_deleted, deleted_before);
  // Disconnects the slot here because TearDown does nothing once adm_ is null; the release then
  // destroys the module on its own thread.
  On([&] {
    adm_->DisconnectAudioDeviceAnomalySlot(&slot_);
    adm_ = nullptr;
  });
  // One more than before: the module's destruction took its device with it.
  EXPECT_EQ(g_devices_deleted, deleted_before + 1);
}

}  // namespace
}  // namespace webrtc
