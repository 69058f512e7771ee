/*
 * Tests the audio device plugin against a scripted device module, so no sound hardware takes part.
 * The fixture gives the plugin a factory for that module; the tests then call the plugin's control
 * methods and play the part of the audio thread through its record and playout callbacks. Outcomes
 * are read from the module's call list, the messages that reach the engine handler, the calls made
 * on the transport, and the thread names of log lines. The recorders lock their lists because the
 * plugin works on other threads than the one that reads them. InitDevice must succeed before
 * capture or playout can start.
 */
#include "audio/audio_device_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cloud_config_manager_impl.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/ref_counted_object.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"
#include "audio/device/audio_device_impl.h"
#include "audio/device/audio_device_monitor.h"
#include "platform/thread/thread.h"

namespace avcore {
namespace {

using Plugin = AudioDevicePlugin;

// A module that answers the plugin's calls from a script and records each
// call with the full name of the calling thread.
class ScriptedModule : public webrtc::AudioDeviceModuleImpl {
 public:
  // The thread name is taken inside the call itself, so it names the thread the plugin used, not
  // the one that reads the list later.
  struct Call {
    std::string name;
    std::string thread;
  };
  ScriptedModule() : webrtc::AudioDeviceModuleImpl(0, nullptr) {}

  // The result sticks to the name until Clear removes it, so each later call of that name fails as
  // well. Scripting a name again replaces its result.
  void Fail(const std::string& name, int32_t result) {
    std::lock_guard<std::mutex> lock(mu_);
    results_[name] = result;
  }
  void Clear(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.erase(name);
  }
  // Returns a copy made under the lock, so a test can walk it while the plugin goes on calling the
  // module.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.name);
    return out;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  webrtc::AudioDeviceConfig last_config() {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
  }
  // Held in an atomic rather than under mu_, because registration may run on the plugin's worker
  // while the test thread looks at the pointer.
  webrtc::AudioTransport* callback() const { return callback_.load(); }
  webrtc::AudioDeviceListenerInterface* listener() const { return listener_.load(); }

  int32_t RegisterAudioCallback(webrtc::AudioTransport* t) override {
    callback_.store(t);
    return Answer("RegisterAudioCallback");
  }
  int32_t UnRegisterAudioCallback(webrtc::AudioTransport* t) override {
    // Only the transport that is registered now gets cleared; unregistering a different pointer
    // leaves the current one in place, though the call is still recorded.
    if (callback_.load() == t) callback_.store(nullptr);
    return Answer("UnRegisterAudioCallback");
  }
  void SetAudioDeviceEventListener(webrtc::AudioDeviceListenerInterface* l) override {
    listener_.store(l);
    Answer("SetAudioDeviceEventListener");
  }
  int32_t SetAudioSessionOperationRestriction(int32_t) override {
    return Answer("SetAudioSessionOperationRestriction");
  }
  int32_t SetConfig(const webrtc::AudioDeviceConfig& config) override {
    {
      // The inner scope frees mu_ before Answer locks it again. std::mutex is not recursive, so
      // holding it across that call would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      config_ = config;
    }
    return Answer("SetConfig");
  }
  int32_t Init() override { return Answer("Init"); }
  int32_t Terminate() override { return Answer("Terminate"); }
  int32_t InitRecording() override { return Answer("InitRecording"); }
  int32_t InitPlayout() override { return Answer("InitPlayout"); }
  int32_t StartRecording() override { return Answer("StartRecording"); }
  int32_t StartPlayout() override { return Answer("StartPlayout"); }
  int32_t StopRecording() override { return Answer("StopRecording"); }
  int32_t StopPlayout() override { return Answer("StopPlayout"); }

 private:
  // Each override ends here: the call is logged first and then its scripted result is looked up,
  // so a call that fails also shows in the list. A name without a script answers 0, which stands
  // for success.
  int32_t Answer(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({name, plat::CurrentThreadName()});
    auto it = results_.find(name);
    return it == results_.end() ? 0 : it->second;
  }

  std::mutex mu_;
  std::map<std::string, int32_t> results_;
  std::vector<Call> calls_;
  webrtc::AudioDeviceConfig config_;
  std::atomic<webrtc::AudioTransport*> callback_{nullptr};
  std::atomic<webrtc::AudioDeviceListenerInterface*> listener_{nullptr};
};

// Records what reaches the engine.
class EngineRecorder {
 public:
  // The handler captures this, so the recorder must stay alive as long as the core can still
  // deliver messages. It answers 0 for every message and keeps shared ownership of it.
  explicit EngineRecorder(MicroCoreHandler& core) {
    core.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mu_);
      msgs_.push_back(std::move(msg));
      return 0;
    });
  }
  std::vector<std::shared_ptr<const PluginMsg>> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // The exchange leaves an empty list behind, so a message is returned by one Take only. Tests
    // use this to drop what earlier steps posted before they check the next one.
    return std::exchange(msgs_, {});
  }
  // Codes of the type-12 messages taken.
  std::vector<uint64_t> TakeCodes() {
    // Built on Take, so messages of other types are removed from the recorder too and cannot be
    // read afterwards.
    std::vector<uint64_t> codes;
    for (const auto& m : Take()) {
      if (auto* c = dynamic_cast<const CaptureEventNotifyReq*>(m.get())) codes.push_back(c->event_id);
    }
    return codes;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const PluginMsg>> msgs_;
};

// Records the transport calls in order.
class RecordingTransport : public LYNXAudioTransport {
 public:
  int32_t NeedMorePlayData(uint32_t channels, uint32_t rate, void* buffer,
                           uint32_t bytes) override {
    auto* p = static_cast<uint8_t*>(buffer);
    // Fills the buffer with a byte that differs from silence and from the tests' own prefill, so
    // one look at it shows whether the transport was asked.
    for (uint32_t i = 0; i < bytes; ++i) p[i] = 0x5A;
    Add("play " + std::to_string(channels) + " " + std::to_string(rate) + " " +
        std::to_string(bytes));
    return static_cast<int32_t>(bytes);
  }
  int32_t RecordedDataIsAvailable(std::shared_ptr<PluginData> data) override {
    auto* frame = dynamic_cast<lynx::LYNXAudioFrame*>(data.get());
    std::lock_guard<std::mutex> lock(mu_);
    // A payload of another type is stored as null instead of being skipped, which keeps one entry
    // in frames for each "block" in calls.
    frames.push_back(frame ? frame->frame_ : nullptr);
    // Appends directly because the lock is already held here; going through Add would lock the
    // same mutex twice.
    calls.push_back("block");
    return 0;
  }
  void OnCaptureInterrupt(bool interrupted) override {
    Add(interrupted ? "interrupt true" : "interrupt false");
  }
  void OnCaptureInterrupt2(bool) override { Add("interrupt2"); }

  // Public so that an observer can write into the same list, which makes the order between
  // observer and transport calls visible.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls;
  }

  std::mutex mu_;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<avbase::AudioFrame>> frames;
};

// Collects log lines while it is in scope, together with the thread each one came from. Tests use
// it to see which thread ran an operation that leaves no other trace.
class LineCapture : public rtc::LogSink {
 public:
  LineCapture() : rtc::LogSink(rtc::kLogTypePrintf) {
    // Registers this object with the global logger, and the destructor takes it out again. Without
    // that removal the logger would go on calling a dead object.
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~LineCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // This relies on the sink being called on the thread that logs, since the name is read here
    // and not taken from the line.
    lines_.push_back({line, plat::CurrentThreadName()});
  }
  // Threads of the lines holding `text`.
  std::vector<std::string> ThreadsOf(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, t] : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(t);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Owns the plugin and everything it talks to. The factory lambda captures the fixture, so the
// plugin must not outlive it.
class AudioDevicePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The severity is global to the process; it is saved here and put back in TearDown so that one
    // test does not change the logging of the next.
    old_severity_ = rtc::LogMessage::GetMinLogSeverity();
    rtc::LogMessage::LogToDebug(rtc::LS_DEBUG);
    plugin_ = std::make_shared<Plugin>(&core_, 0, [this](rtc::Thread*) {
      // Counts the factory runs, which is how a test tells a reused module from a new one.
      ++modules_made_;
      module_ = rtc::scoped_refptr<ScriptedModule>(new rtc::RefCountedObject<ScriptedModule>());
      // The failure is scripted before the plugin sees the module, because the first InitDevice
      // creates the module and uses it within the same call, leaving the test no moment in
      // between.
      if (!first_fail_.empty()) module_->Fail(first_fail_, -7);
      return rtc::scoped_refptr<webrtc::AudioDeviceModule>(module_.get());
    });
  }
  void TearDown() override {
    // Drops the fixture's reference while the core, the recorder and the module still exist.
    // Waiting for the member destructors would put the plugin's shutdown after the test's own
    // cleanup.
    plugin_.reset();
    rtc::LogMessage::LogToDebug(old_severity_);
  }

  // Drives the record path as the module's audio thread would.
  void Record(const std::vector<int16_t>& samples, size_t per_channel, size_t channels) {
    uint32_t level = 0;
    // Samples are 16-bit and interleaved, so a frame across all channels takes 2 * channels bytes:
    // 4 for stereo, 2 for mono. The vector must hold at least per_channel * channels samples.
    plugin_->RecordedDataIsAvailable(samples.data(), per_channel, 2 * channels, channels, 44100, 0,
                                     0, 0, false, level);
  }

  rtc::LoggingSeverity old_severity_;
  MicroCoreHandler core_;
  // Must stay below core_: members are built in declaration order, and this one registers with the
  // core in its constructor.
  EngineRecorder engine_{core_};
  rtc::scoped_refptr<ScriptedModule> module_;
  int modules_made_ = 0;
  std::string first_fail_;  // scripted into the next module made
  std::shared_ptr<Plugin> plugin_;
};

// Result of a step whose name matches no operation. No row expects -1, so a misspelt name fails
// the test instead of passing unnoticed.
constexpr int32_t kNone = -1;

// Walks one plugin through a single sequence of operations, where each row starts from the state
// the row before it left behind. Rows therefore cannot be reordered or removed without working out
// the expected states of the later ones again.
TEST_F(AudioDevicePluginTest, StateAndFailureTable) {
  // The states seen here are 0 before init, 1 once initialised, 3 while started and 7 after a
  // stop, so bits are added as the device moves on. A restart goes from 7 back to 3, and a
  // successful UnInitDevice returns both to 0.
  struct Step {
    const char* what;
    const char* fail;  // module call scripted to fail with -7 for this step
    int32_t result;
    uint32_t capture, playout;
    std::vector<uint64_t> posted;
  };
  const AudioDeviceConfig config{44100, 2, 1, 1, 0};
  // Failures do not all leave the same state. A failing StartRecording keeps capture at 1 and
  // posts 0x10005004, so the next StartCapture can succeed. A failing StopRecording returns -7 but
  // still moves capture from 3 to 7, so the StopCapture after it finds nothing running and gets
  // 0x10005001. When InitPlayout fails during InitDevice, capture is left at 1 with playout at 0,
  // and UnInitDevice then refuses.
  const std::vector<Step> steps = {
      {"StartCapture", nullptr, 0x10005001, 0, 0, {}},
      {"StopCapture", nullptr, 0x10005001, 0, 0, {}},
      {"StartPlayout", nullptr, 0x10005009, 0, 0, {}},
      {"StopPlayout", nullptr, 0x10005009, 0, 0, {}},
      {"UnInitDevice", nullptr, 0x10005001, 0, 0, {}},
      {"ParamReq", nullptr, 0x10005001, 0, 0, {}},
      {"InitDevice", "InitRecording", 0x10005004, 0, 0, {0x10005004}},
      {"InitDevice", nullptr, 0, 1, 1, {}},  // reuses the module kept above
      {"InitDevice", nullptr, 0, 1, 1, {}},  // refused while initialised: nothing done
      {"StopCapture", nullptr, 0x10005001, 1, 1, {}},
      {"ParamReq", nullptr, 0, 1, 1, {}},
      {"StartCapture", "StartRecording", 0x10005004, 1, 1, {0x10005004}},
      {"StartCapture", nullptr, 0, 3, 1, {0x10005502}},
      {"StartCapture", nullptr, 0, 3, 1, {}},  // already started
      {"StartPlayout", "InitPlayout", 0x10005008, 3, 1, {0x10005008}},
      {"StartPlayout", "StartPlayout", 0x10005008, 3, 1, {0x10005008}},
      {"Acquire2", nullptr, 0, 3, 3, {0x10005502}},
      {"Acquire1", nullptr, 0, 3, 3, {}},   // already started
      {"Release1", nullptr, 0, 3, 3, {}},   // bit 2 still set
      {"Release2", "StopPlayout", -7, 3, 7, {}},
      {"StopCapture", "StopRecording", -7, 7, 7, {}},
      {"StopCapture", nullptr, 0x10005001, 7, 7, {}},
      {"StartCapture", nullptr, 0, 3, 7, {0x10005502}},
      {"StopCapture", nullptr, 0, 7, 7, {}},
      {"UnInitDevice", nullptr, 0, 0, 0, {}},
      {"InitDevice", "InitPlayout", 0x10005008, 1, 0, {0x10005008}},
      {"UnInitDevice", nullptr, 0x10005001, 1, 0, {}},
  };
  LineCapture lines;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + s.what);
    if (s.fail != nullptr) {
      // Both routes are needed: an existing module is scripted directly, while first_fail_ reaches
      // a module that the step itself creates, as in step 6 and again after the UnInitDevice.
      if (module_) module_->Fail(s.fail, -7);
      first_fail_ = s.fail;  // for a module made by this step
    }
    const std::string w = s.what;
    int32_t r = kNone;
    if (w == "InitDevice") r = plugin_->InitDevice(config);
    if (w == "UnInitDevice") r = plugin_->UnInitDevice();
    if (w == "StartCapture") r = plugin_->StartCapture();
    if (w == "StopCapture") r = plugin_->StopCapture();
    if (w == "StartPlayout") r = plugin_->StartPlayout();
    if (w == "StopPlayout") r = plugin_->StopPlayout();
    if (w == "ParamReq") r = plugin_->ParamReq(AudioDeviceParamReq{});
    if (w == "Acquire1") r = plugin_->AcquirePlayout(1);
    if (w == "Acquire2") r = plugin_->AcquirePlayout(2);
    if (w == "Release1") r = plugin_->ReleasePlayout(1);
    if (w == "Release2") r = plugin_->ReleasePlayout(2);
    // The script is removed at once so that it affects this step alone. By now module_ may be the
    // one the step has just created.
    if (s.fail != nullptr && module_) module_->Clear(s.fail);
    first_fail_.clear();
    EXPECT_EQ(r, s.result);
    EXPECT_EQ(plugin_->capture_state(), s.capture);
    EXPECT_EQ(plugin_->playout_state(), s.playout);
    // Taking the codes on every step empties the recorder, so a message posted by one step cannot
    // be counted for the next.
    EXPECT_EQ(engine_.TakeCodes(), s.posted);
    // Step 6 is the InitDevice whose InitRecording fails. The module has to survive that failure,
    // because the next InitDevice is expected to reuse it.
    if (i == 6) {
      EXPECT_TRUE(plugin_->has_module());
    }
  }
  EXPECT_EQ(modules_made_, 2);  // one before and one after the UnInitDevice
  // One line each: the second StartCapture in state 3 and the second InitDevice in state 1 return
  // 0, so only the log shows that they did no work.
  EXPECT_EQ(lines.ThreadsOf("CaptureStart() already started").size(), 1u);
  EXPECT_EQ(lines.ThreadsOf("CaptureInit() return invalid state").size(), 1u);

  // Every module call on the worker, every operation on the plugin queue.
  for (const auto& c : module_->calls()) EXPECT_EQ(c.thread, "AudioDeviceModule") << c.name;
  for (const char* text : {"CaptureInit()", "CaptureStart()", "StartPlayout()", "StopCapture()",
                           "CaptureDestory()"}) {
    const auto threads = lines.ThreadsOf(text);
    EXPECT_FALSE(threads.empty()) << text;
    for (const auto& t : threads) {
      // Both names are allowed because an operation may log on the plugin queue and again from the
      // module worker it calls into.
      EXPECT_TRUE(t == "audio_device0_tid" || t == "AudioDeviceModule") << text << " on " << t;
    }
  }
  for (const auto& t : lines.ThreadsOf("CaptureInit()")) {
    if (t != "AudioDeviceModule") {
      EXPECT_EQ(t, "audio_device0_tid");
    }
  }
  plugin_->RegisterAudioTransport(nullptr);
  // The check follows straight after the call, so RegisterAudioTransport must have finished its
  // work on the queue before it returns. The vector has one entry, hence also exactly one line.
  EXPECT_EQ(lines.ThreadsOf("RegisterAudioTransport()"),
            std::vector<std::string>{"audio_device0_tid"});
}

// Pins the order of the module calls. The callback, listener and configuration are in place before
// Init, and on the way down both streams stop before the callback is taken away and the module is
// terminated.
TEST_F(AudioDevicePluginTest, ModuleCallsOfInitAndUnInit) {
  ASSERT_EQ(plugin_->InitDevice(AudioDeviceConfig{16000, 1, 1, 0, 3}), 0);
  EXPECT_EQ(module_->names(),
            (std::vector<std::string>{"RegisterAudioCallback", "SetAudioDeviceEventListener",
                                      "SetAudioSessionOperationRestriction", "SetConfig", "Init",
                                      "InitRecording", "InitPlayout"}));
  // The cast yields the address of that base inside the plugin, which with several bases may
  // differ from the address of the plugin itself.
  EXPECT_EQ(module_->callback(), static_cast<webrtc::AudioTransport*>(plugin_.get()));
  EXPECT_EQ(module_->listener(),
            static_cast<webrtc::AudioDeviceListenerInterface*>(plugin_.get()));
  // The fixture's module_ still holds a reference, so the pointer stays valid and its call list
  // readable after the plugin has let the module go.
  auto* module = module_.get();
  module->ClearCalls();
  ASSERT_EQ(plugin_->UnInitDevice(), 0);
  EXPECT_EQ(module->names(), (std::vector<std::string>{"StopPlayout", "StopRecording",
                                                       "UnRegisterAudioCallback", "Terminate"}));
  EXPECT_FALSE(plugin_->has_module());
}

// Checks how the cloud configuration, the channel count and the audio scene combine into the
// module's configuration. Each case builds its own plugin, so every lookup starts fresh.
TEST_F(AudioDevicePluginTest, SetConfigHoldsTheLookedUpValues) {
  auto& cloud = CloudConfigManagerImpl::GetInstance();
  struct Case {
    const char* device_config;  // null: nothing configured
    int channels, scene;
    webrtc::AudioDeviceConfig expected;
  };
  webrtc::AudioDeviceConfig defaults;
  // With nothing configured, mono and scene 1, VoIP mode is the one field that differs from a
  // default-constructed configuration.
  defaults.enable_voip_mode = true;
  webrtc::AudioDeviceConfig other;
  // Expected for scene 0 with two channels. The JSON supplies the audio fields, with
  // useJavaAudioClass true becoming audio_api_type 0, while the stereo flags follow from channels
  // being 2 and have no JSON key.
  other.audio_mode = 0;
  other.audio_source = 1;
  other.stream_type = 3;
  other.manual_config_sample_rate = true;
  other.audio_sample_rate = 48000;
  other.manual_config_audio_api_type = true;
  other.audio_api_type = 0;
  other.manual_config_aec = true;
  other.use_hardware_aec = true;
  other.enable_stereo_capture = true;
  other.enable_stereo_render = true;
  // Scene 2 ignores the configured rate: the JSON asks for 16000 with the manual flag set, yet the
  // expected record equals the defaults except that VoIP mode is off.
  webrtc::AudioDeviceConfig forced = defaults;
  forced.enable_voip_mode = false;
  const Case cases[] = {
      {nullptr, 1, 1, defaults},
      {"{\"audioMode\":0,\"audioSource\":1,\"streamType\":3,\"audioSampleRate\":48000,"
       "\"manualConfigSampleRate\":true,\"manualConfigAudioClass\":true,"
       "\"useJavaAudioClass\":true,\"manualConfigAEC\":true,\"useHardwareAEC\":true}",
       2, 0, other},
      {"{\"audioSampleRate\":16000,\"manualConfigSampleRate\":true}", 1, 2, forced},
  };
  for (const Case& c : cases) {
    // The manager is a process-wide singleton, so values of the previous case would otherwise leak
    // into this one. The reset after the loop does the same for later tests.
    cloud.ResetForTesting();
    if (c.device_config != nullptr) {
      ASSERT_TRUE(cloud.ParseConfig(std::string("{\"code\":0,\"msg\":\"ok\",\"config\":{"
                                                "\"device_config\":") +
                                        c.device_config + "}}",
                                    false));
    }
    auto plugin = std::make_shared<Plugin>(&core_, 0, [this](rtc::Thread*) {
      module_ = rtc::scoped_refptr<ScriptedModule>(new rtc::RefCountedObject<ScriptedModule>());
      return rtc::scoped_refptr<webrtc::AudioDeviceModule>(module_.get());
    });
    ASSERT_EQ(plugin->InitDevice(AudioDeviceConfig{44100, c.channels, 1, c.scene, 0}), 0);
    EXPECT_EQ(module_->last_config().ToString(), c.expected.ToString());
    EXPECT_EQ(module_->last_config().manual_config_aec, c.expected.manual_config_aec);
    EXPECT_EQ(module_->last_config().use_hardware_aec, c.expected.use_hardware_aec);
    EXPECT_EQ(plugin->config().channels, c.channels);
    EXPECT_EQ(plugin->config().audio_scene, c.scene);
    EXPECT_EQ(plugin->UnInitDevice(), 0);
  }
  cloud.ResetForTesting();
}

// Logs into the transport's own list, so one vector shows which of the two was called first. The
// value of samples[1] proves that the observer saw the real block.
class OrderObserver : public AudioDataObserver {
 public:
  explicit OrderObserver(RecordingTransport* log) : log_(log) {}
  void OnAudioData(const int16_t* samples, int32_t per_channel, int32_t channels,
                   int32_t rate) override {
    log_->Add("observer " + std::to_string(per_channel) + " " + std::to_string(channels) + " " +
              std::to_string(rate) + " " + std::to_string(samples[1]));
  }
  RecordingTransport* log_;
};

TEST_F(AudioDevicePluginTest, RecordPathStampsHandsOnAndReportsInterruptions) {
  RecordingTransport transport;
  ASSERT_EQ(plugin_->InitDevice(AudioDeviceConfig{44100, 2, 1, 0, 0}), 0);
  plugin_->RegisterAudioDataObserver(std::make_shared<OrderObserver>(&transport));
  std::vector<int16_t> block(441 * 2);
  // Each sample equals its index, 0 to 881, which lets the observer's samples[1] read as 1 and
  // makes a shifted copy fail the byte comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i);

  // Before StartCapture, and without a transport, frames are dropped.
  Record(block, 441, 2);
  plugin_->RegisterAudioTransport(&transport);
  Record(block, 441, 2);
  EXPECT_TRUE(transport.frames.empty());
  ASSERT_EQ(plugin_->StartCapture(), 0);
  // StartCapture posts a notification of its own; it is dropped here, along with earlier transport
  // calls, so that the checks below see only the next block.
  engine_.Take();
  transport.calls.clear();

  uint32_t level = 0;
  const int64_t before = TimeNowUs();
  plugin_->RecordedDataIsAvailable(block.data(), 441, 4, 2, 44100, 0, 0, 0, false, level);
  ASSERT_EQ(transport.frames.size(), 1u);
  const auto& f = *transport.frames[0];
  // 441 samples per channel * 2 channels * 2 bytes = 1764 bytes.
  EXPECT_EQ(f.size_, 1764u);
  EXPECT_EQ(f.channels_, 2u);
  EXPECT_EQ(f.sample_rate_, 44100u);
  EXPECT_EQ(f.samples_, 441u);
  EXPECT_EQ(f.format_, 1u);
  EXPECT_EQ(f.stream_id_, -111);
  // The stamp is taken while the call runs, so it cannot be earlier than the time read just
  // before. All three time fields carry the same value.
  EXPECT_GE(f.times_us_[0], before);
  EXPECT_EQ(f.times_us_[1], f.times_us_[0]);
  EXPECT_EQ(f.third_time_us_, f.times_us_[0]);
  EXPECT_EQ(std::memcmp(f.data(), block.data(), 1764), 0);
  // The frame must own a copy, because the caller may reuse its buffer as soon as the call
  // returns.
  EXPECT_NE(static_cast<const void*>(f.data()), static_cast<const void*>(block.data()));
  EXPECT_EQ(transport.Calls(), (std::vector<std::string>{"observer 441 2 44100 1", "block"}));

  // The engine's mic source id stamps later frames.
  EXPECT_EQ(plugin_->ExchangeCaptureSourceId(12), -111);
  plugin_->UnRegisterAudioDataObserver();
  transport.calls.clear();
  webrtc::AudioDeviceEventMessage event;
  // Code 5 is the event that is treated as a device change: the transport sees an interruption
  // begin and end before the next block, and the engine gets one ExEventMsg.
  event.code = 5;
  plugin_->OnCollectAudioDeviceEvent(&event);
  Record(block, 441, 2);
  EXPECT_EQ(transport.Calls(),
            (std::vector<std::string>{"interrupt true", "interrupt false", "block"}));
  EXPECT_EQ(transport.frames.back()->stream_id_, 12);
  const auto msgs = engine_.Take();
  ASSERT_EQ(msgs.size(), 1u);
  auto* biz = dynamic_cast<const ExEventMsg*>(msgs[0].get());
  ASSERT_NE(biz, nullptr);
  EXPECT_EQ(biz->event_id, 0xf003090du);
  EXPECT_EQ(biz->value, 1u);
  EXPECT_EQ(biz->text1, "audioDeviceChange");
  EXPECT_EQ(biz->text2, "{}");

  // Other events only log; the interruption notice is relayed as it is.
  event.code = 6;
  plugin_->OnCollectAudioDeviceEvent(&event);
  // Neither code 6 nor a null event may post anything, which the empty Take at the end confirms.
  plugin_->OnCollectAudioDeviceEvent(nullptr);
  transport.calls.clear();
  plugin_->OnAudioDeviceInterruptedEvent(true);
  EXPECT_EQ(transport.Calls(), std::vector<std::string>{"interrupt true"});
  EXPECT_TRUE(engine_.Take().empty());
}

TEST_F(AudioDevicePluginTest, CaptureRateIsMeasuredFromTheTimeStamps) {
  rtc::FakeClock wall;
  // Time stands still unless the test advances it, so the measured rate is exact and does not
  // depend on how fast the machine runs.
  wall.SetTimeMillis(1700000000000);
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&wall);
  ASSERT_EQ(plugin_->InitDevice(AudioDeviceConfig{44100, 1, 1, 0, 0}), 0);
  ASSERT_EQ(plugin_->StartCapture(), 0);
  std::vector<int16_t> block(441);
  // 10 ms blocks: the first marks the start, a second later the count so
  // far (the first block included) becomes the rate; then 100 more blocks.
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(plugin_->capture_sample_rate(), 0) << i;
    Record(block, 441, 1);
    wall.AdvanceTimeMillis(10);
  }
  // Block i is stamped at i * 10 ms, so block 100 is the first to be a full second after block 0.
  // By then 101 blocks of 441 samples have been counted, giving 44541.
  EXPECT_EQ(plugin_->capture_sample_rate(), 441 * 101);
  for (int i = 0; i < 100; ++i) {
    Record(block, 441, 1);
    wall.AdvanceTimeMillis(10);
  }
  // The next window excludes the block that closed the first one, so it holds 100 blocks: 100 *
  // 441 = 44100.
  EXPECT_EQ(plugin_->capture_sample_rate(), 44100);
  ASSERT_EQ(plugin_->StopCapture(), 0);
  EXPECT_EQ(plugin_->capture_sample_rate(), 0);
  // The fake clock lives on this stack frame, so the former clock has to be back before it goes
  // out of scope.
  SetTimeNowClockForTesting(previous);
}

// Playout users are bits: 1 is the music user and 2 another one. The engine gets an
// AudioPlayBGMReq per pull only while bit 1 is held, and the device stops when the last bit is
// released.
TEST_F(AudioDevicePluginTest, PlayoutPullsAndBackgroundMusicRequests) {
  ASSERT_EQ(plugin_->InitDevice(AudioDeviceConfig{48000, 2, 1, 0, 0}), 0);
  // 480 frames of 4 bytes make 1920. The prefill of 0x11 shows that the silence was really written
  // rather than found there.
  std::vector<uint8_t> buffer(1920, 0x11);
  size_t delivered = 0;
  // Without a transport: silence and nothing sent.
  EXPECT_EQ(plugin_->NeedMorePlayData(480, 4, 2, 48000, buffer.data(), delivered, nullptr,
                                      nullptr),
            0);
  // The delivered count is in samples per channel, not in bytes, and it is the full 480 even when
  // only silence was produced.
  EXPECT_EQ(delivered, 480u);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0);
  engine_.Take();

  RecordingTransport transport;
  plugin_->RegisterAudioTransport(&transport);
  ASSERT_EQ(plugin_->AcquirePlayout(2), 0);
  engine_.Take();
  plugin_->NeedMorePlayData(480, 4, 2, 48000, buffer.data(), delivered, nullptr, nullptr);
  EXPECT_TRUE(engine_.Take().empty());  // no music user
  EXPECT_EQ(buffer[0], 0x5A);

  ASSERT_EQ(plugin_->AcquirePlayout(1), 0);
  struct Pull {
    size_t per_channel, bytes_per_frame, channels;
    uint32_t rate;
  };
  for (const Pull& p : {Pull{480, 4, 2, 48000}, Pull{441, 2, 1, 44100}, Pull{160, 2, 1, 16000}}) {
    engine_.Take();
    plugin_->NeedMorePlayData(p.per_channel, p.bytes_per_frame, p.channels, p.rate, buffer.data(),
                              delivered, nullptr, nullptr);
    EXPECT_EQ(delivered, p.per_channel);
    const auto msgs = engine_.Take();
    ASSERT_EQ(msgs.size(), 1u);
    auto* req = dynamic_cast<const AudioPlayBGMReq*>(msgs[0].get());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->type, 18u);
    EXPECT_EQ(req->channels, p.channels);
    EXPECT_EQ(req->sample_rate, p.rate);
    // The request carries the size in bytes, so the three pulls ask for 1920, 882 and 320.
    EXPECT_EQ(req->bytes, p.per_channel * p.bytes_per_frame);
  }
  EXPECT_EQ(transport.Calls().back(), "play 1 16000 320");
  EXPECT_EQ(plugin_->ReleasePlayout(1), 0);
  // User 2 still holds playout, so it stays started at 3 and merely the music requests end.
  // Releasing user 2 then moves it to 7.
  EXPECT_EQ(plugin_->playout_state(), 3u);
  engine_.Take();
  plugin_->NeedMorePlayData(480, 4, 2, 48000, buffer.data(), delivered, nullptr, nullptr);
  EXPECT_TRUE(engine_.Take().empty());
  EXPECT_EQ(plugin_->ReleasePlayout(2), 0);
  EXPECT_EQ(plugin_->playout_state(), 7u);
}

class CountingObserver : public AudioDataObserver {
 public:
  void OnAudioData(const int16_t* samples, int32_t per_channel, int32_t, int32_t) override {
    // Reads the block and writes to the observer's own memory on the audio thread, so an observer
    // freed too early during a swap is really touched.
    sum += samples[per_channel - 1];
  }
  int64_t sum = 0;
};

// The observer, transport, users, state and interrupted flag change on the
// plugin queue while the audio thread reads them.
TEST_F(AudioDevicePluginTest, ObserverSwapsWhileTheAudioThreadRecords) {
  RecordingTransport transport;
  ASSERT_EQ(plugin_->InitDevice(AudioDeviceConfig{16000, 1, 1, 0, 0}), 0);
  ASSERT_EQ(plugin_->StartCapture(), 0);
  // Leaves debug lines out of the debug output for the thousands of calls that follow; TearDown
  // restores the saved level.
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    std::vector<int16_t> block(160, 3);
    std::vector<uint8_t> play(320);
    uint32_t level = 0;
    size_t delivered = 0;
    while (!stop.load()) {
      plugin_->RecordedDataIsAvailable(block.data(), 160, 2, 1, 16000, 0, 0, 0, false, level);
      plugin_->NeedMorePlayData(160, 2, 1, 16000, play.data(), delivered, nullptr, nullptr);
      blocks.fetch_add(1);
    }
  });
  webrtc::AudioDeviceEventMessage event;
  event.code = 5;
  for (int i = 0; i < 3000; ++i) {
    plugin_->RegisterAudioDataObserver(std::make_shared<CountingObserver>());
    // At i = 0, 3, 6 and so on the observer is removed right after it was set, so the audio thread
    // meets both a replaced and a missing observer.
    if (i % 3 == 0) plugin_->UnRegisterAudioDataObserver();
    if (i % 100 == 0) {
      // Every hundredth turn changes the transport: set at 0, 200, 400 and cleared at 100, 300,
      // 500. The other operations in this block run 30 times in all.
      plugin_->RegisterAudioTransport(i % 200 == 0 ? &transport : nullptr);
      plugin_->AcquirePlayout(1);
      plugin_->ReleasePlayout(1);
      plugin_->OnCollectAudioDeviceEvent(&event);
    }
  }
  // On a loaded machine the audio thread may not have started yet.
  while (blocks.load() == 0) std::this_thread::yield();
  stop.store(true);
  // The lambda uses locals of this test by reference, so the thread has to end before any of them
  // is destroyed.
  audio.join();
  EXPECT_GT(blocks.load(), 0);
  // The plugin outlives this function, so it must let go of the transport that is on this stack.
  plugin_->RegisterAudioTransport(nullptr);
}

// Replacing the transport waits for a call in flight on the audio thread,
// so the caller may destroy the old transport as soon as it returns.
TEST_F(AudioDevicePluginTest, ReplacingTheTransportWaitsForTheCallInFlight) {
  // Blocks inside a transport call until the test allows it to go on. Both overrides go through
  // Hold, so the record and the playout path are checked the same way.
  struct HoldingTransport : RecordingTransport {
    int32_t NeedMorePlayData(uint32_t, uint32_t, void*, uint32_t bytes) override {
      Hold();
      return static_cast<int32_t>(bytes);
    }
    int32_t RecordedDataIsAvailable(std::shared_ptr<PluginData>) override {
      Hold();
      return 0;
    }
    void Hold() {
      // A promise can be fulfilled once only, so each transport serves a single call. The loop
      // builds a new one for every path.
      entered.set_value();
      release_future.wait();
      // Read after the wait: if the replacement returned while this call was still inside, gone is
      // already true and the test fails.
      used_after_release = gone.load();
    }
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_future = release.get_future().share();
    std::atomic<bool> gone{false};
    std::atomic<bool> used_after_release{false};
  };
  const struct {
    const char* path;
    std::function<void(Plugin&)> call;
  } kPaths[] = {
      {"record",
       [](Plugin& p) {
         std::vector<int16_t> block(160, 1);
         uint32_t level = 0;
         p.RecordedDataIsAvailable(block.data(), 160, 2, 1, 16000, 0, 0, 0, false, level);
       }},
      {"playout",
       [](Plugin& p) {
         std::vector<uint8_t> play(320);
         size_t delivered = 0;
         p.NeedMorePlayData(160, 2, 1, 16000, play.data(), delivered, nullptr, nullptr);
       }},
  };
  ASSERT_EQ(plugin_->InitDevice(AudioDeviceConfig{16000, 1, 1, 0, 0}), 0);
  ASSERT_EQ(plugin_->StartCapture(), 0);
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.path);
    LineCapture lines;
    HoldingTransport transport;
    plugin_->RegisterAudioTransport(&transport);
    std::thread audio([&] { path.call(*plugin_); });
    // Makes sure that the audio thread is inside the transport before the replacement starts;
    // otherwise there would be no call in flight to wait for.
    transport.entered.get_future().wait();
    std::atomic<bool> replaced{false};
    std::thread control([&] {
      plugin_->RegisterAudioTransport(nullptr);
      transport.gone = true;  // the application may destroy it now
      replaced = true;
    });
    // Released once the replacement returned or is seen waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Three ways out: the replacement returned early, which is the failure; its log line shows it
    // waiting; or ten seconds passed, so the test cannot hang. The text must match the line the
    // plugin logs.
    while (!replaced.load() &&
           lines.ThreadsOf("waits for a transport call in flight").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Only now can the held call return, which in turn lets a waiting replacement finish. Joining
    // either thread earlier would block for ever.
    transport.release.set_value();
    audio.join();
    control.join();
    EXPECT_FALSE(transport.used_after_release.load());
  }
}

}  // namespace
}  // namespace avcore
