/*
 * Connects an audio device module to the push engine: control calls go in one direction and audio
 * blocks in the other. A control call hops to the plugin's task queue and from there to the worker
 * thread, waiting at each hop, so module_ is driven from one thread. Capture and playout each have
 * an atomic state that leaves kIdle in InitDevice, which must therefore come before a start, and
 * returns there in UnInitDevice. Audio arrives on the module's own threads, which read those
 * states and use the transport under a shared lock. The optional observer sees each captured block
 * before the transport does.
 */
#include "audio/audio_device_plugin.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "foundation/consume_guard.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/services/cloud_config_reader.h"
#include "foundation/utils/biz_event.h"
#include "foundation/utils/time_now.h"
#include "audio/device/audio_device_impl.h"
#include "audio/device/audio_device_monitor.h"

namespace avcore {
namespace {

constexpr char kTag[] = "AudioDevicePlugin";

// Arguments are evaluated only when the severity is loggable, so they must not carry side effects.
// The do/while makes the macro a single statement, which keeps it usable in an unbraced if.
#define ADP_LOG(sev, ...)                                                  \
  do {                                                                     \
    if (rtc::LogMessage::Loggable(rtc::sev)) {                             \
      ::LogPrintf(rtc::sev, kTag, __FILE__, __LINE__, __VA_ARGS__);     \
    }                                                                      \
  } while (0)

}  // namespace

// The worker has to run before any control call arrives, because OnWorker invokes on it without a
// check. The module itself is not made here but in the first InitDevice.
AudioDevicePlugin::AudioDevicePlugin(MicroCoreHandler* owner, uint32_t id, ModuleFactory factory)
    : AudioDevicePluginInterface(owner, id, kAudioDevicePluginName.name,
                                 kAudioDevicePluginName.tag, nullptr, SerialTaskQueue::kOwnThread),
      factory_(std::move(factory)) {
  ADP_LOG(LS_DEBUG, "AudioDevicePlugin()");
  ExchangeCaptureSourceId(-111);
  worker_ = std::make_unique<rtc::Thread>();
  worker_->SetName("AudioDeviceModule", nullptr);
  worker_->Start();
}

// Covers an owner that drops the plugin without UnInitDevice. The callback is unregistered before
// Terminate so that the module no longer holds a pointer to this object, and the worker stops last
// because the release runs on it.
AudioDevicePlugin::~AudioDevicePlugin() {
  ADP_LOG(LS_DEBUG, "AudioDevicePlugin)");
  if (module_) {
    // Released on the worker, where every other module call ran.
    worker_->Invoke<void>(RTC_FROM_HERE, [this] {
      module_->UnRegisterAudioCallback(this);
      module_->Terminate();
      module_ = nullptr;
    });
  }
  worker_->Stop();
  worker_.reset();
}

// Runs body on the plugin queue and waits for it. The wait is what allows the lambdas here and in
// the callers to capture locals and parameters by reference. If the queue does not run the body,
// the preset kErrCaptureState is returned, for playout and observer calls as well.
template <class F>
int32_t AudioDevicePlugin::OnQueue(const char* function, const char* place, F&& body) {
  int32_t result = kErrCaptureState;  // when the queue no longer runs
  GetTaskQueue()->InvokeInternal(rtc::Location(function, place), [&] { result = body(); });
  return result;
}

// Second hop of a control call: blocks the calling thread until body has run on the worker and
// passes its result back. The *OnWorker methods rely on this to touch module_ without a lock.
template <class F>
int32_t AudioDevicePlugin::OnWorker(const char* place, F&& body) {
  return worker_->Invoke<int32_t>(rtc::Location("operator()", place), std::forward<F>(body));
}

// Posts a code to the owner as a message, for failures and for kEventStartSuccess alike. A plugin
// without an owner drops it, so callers must also return the error.
void AudioDevicePlugin::Notify(uint64_t code) {
  if (owner() != nullptr) owner()->SendExternMsg(std::make_shared<CaptureEventNotifyReq>(code, 0));
}

// Start time 0 means that no window is open, so the next captured block opens one. Without this
// reset at start and stop, a window could span the pause and give a rate far too low.
void AudioDevicePlugin::ResetRateMeasurement() {
  rate_start_us_.store(0);
  rate_samples_.store(0);
  set_capture_sample_rate(0);
}

AudioDeviceConfig AudioDevicePlugin::config() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

bool AudioDevicePlugin::has_module() const { return has_module_.load(); }

// Plugin entries.

int AudioDevicePlugin::DataProcess(std::shared_ptr<PluginData>, std::shared_ptr<PluginLinkInfo>) {
  // Data sent through the plugin link is ignored. Captured audio leaves through transport_
  // instead.
  return 0;
}

int AudioDevicePlugin::PluginMsgProcess(std::shared_ptr<PluginMsg>) {
  ADP_LOG(LS_DEBUG, "plugin a msg process");
  return 0;
}

// A null link is ignored and leaves both the stored link and the change flag as they were.
int AudioDevicePlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  ADP_LOG(LS_DEBUG, "plugin a link process");
  if (link) {
    link_ = std::move(link);
    link_changed_.exchange(true);
  }
  return 0;
}

int AudioDevicePlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  ADP_LOG(LS_DEBUG, "plugin a unlink process");
  if (link) {
    link_.reset();
    link_changed_.exchange(true);
  }
  return 0;
}

int AudioDevicePlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int AudioDevicePlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

// Control.

int32_t AudioDevicePlugin::InitDevice(const AudioDeviceConfig& config) {
  // Once capture is initialized and a module exists, a further call returns 0 without applying the
  // new config; UnInitDevice has to come first. If InitRecording failed earlier, the state is
  // still kIdle, so a retry goes through and reuses the module already made.
  return OnQueue("InitDevice", "audio_device_plugin.cc:322", [&]() -> int32_t {
    ADP_LOG(LS_DEBUG, "CaptureInit()");
    if (capture_state_.load() != kIdle && has_module_.load()) {
      ADP_LOG(LS_ERROR, "CaptureInit() return invalid state");
      return 0;
    }
    return OnWorker("audio_device_plugin.cc:320",
                    [&]() -> int32_t { return InitDeviceOnWorker(config); });
  });
}

int32_t AudioDevicePlugin::InitDeviceOnWorker(const AudioDeviceConfig& config) {
  if (!module_) {
    ADP_LOG(LS_DEBUG, "CaptureInit() create audio capture");
    // An empty factory selects the real module. Either way it is created on the worker, which is
    // also handed to it.
    module_ = factory_ ? factory_(worker_.get())
                       : webrtc::AudioDeviceModuleImpl::Create(0, 0, worker_.get(), false);
    if (!module_) {
      ADP_LOG(LS_ERROR, "CaptureStart() audio capture start error, ret=%d", -1);
      Notify(kErrRecording);
      return kErrRecording;
    }
    // Mirrors module_ for other threads, which must not read the worker-only pointer.
    has_module_.store(true);
    module_->RegisterAudioCallback(this);
    module_->SetAudioDeviceEventListener(this);
  }
  {
    // config() may be called from any thread, so the copy is replaced under the mutex.
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
  }
  if (config.session_restriction != 0) {
    module_->SetAudioSessionOperationRestriction(config.session_restriction);
  }
  // Of the caller's config, only the scene and the channel count shape these settings. Mode,
  // source, stream type, sample rate and API choice come from the device config keys, with the
  // second argument as the fallback.
  webrtc::AudioDeviceConfig device;
  device.enable_voip_mode = config.audio_scene == 1;
  device.is_interactive_mode = false;
  device.is_specified_device = false;
  device.audio_mode = GetDeviceConfigInt32("audioMode", 3);
  device.audio_source = GetDeviceConfigInt32("audioSource", 7);
  device.stream_type = GetDeviceConfigInt32("streamType", 0);
  device.audio_sample_rate = GetDeviceConfigInt32("audioSampleRate", 16000);
  // The manual rate counts only when it differs from 16000: with the switch on, 48000 gives true
  // while 16000 gives false.
  device.manual_config_sample_rate = GetDeviceConfigBool("manualConfigSampleRate", false) &&
                                     device.audio_sample_rate != 16000;
  device.manual_config_audio_api_type = GetDeviceConfigBool("manualConfigAudioClass", false);
  device.audio_api_type = GetDeviceConfigBool("useJavaAudioClass", false) ? 0 : 1;
  device.manual_config_aec = GetDeviceConfigBool("manualConfigAEC", false);
  device.use_hardware_aec = GetDeviceConfigBool("useHardwareAEC", false);
  device.enable_stereo_capture = config.channels == 2;
  device.enable_stereo_render = config.channels == 2;
  device.use_external_audio_recorder = false;
  device.external_audio_record_samplerate = 16000;
  device.external_audio_record_channels = 1;
  device.use_external_audio_player = false;
  device.external_audio_play_samplerate = 16000;
  device.external_audio_play_channels = 1;
  device.enable_media_player_mode = false;
  device.enable_hardware_earback = false;
  device.enable_high_quality_with_wired_headset = false;
  device.enable_volume_calibration = false;
  device.min_volume_threshold = 0;
  device.enable_abnormal_reset = false;
  module_->SetConfig(device);
  module_->Init();

  // Recording comes before playout, and each state leaves kIdle only after its own part succeeded,
  // since the start methods take any other state as initialized.
  int32_t ret = module_->InitRecording();
  if (ret != 0) {
    ADP_LOG(LS_ERROR, "CaptureStart() audio capture start error, ret=%d", ret);
    Notify(kErrRecording);
    return kErrRecording;
  }
  capture_state_.store(kInitialized);
  ret = module_->InitPlayout();
  if (ret != 0) {
    ADP_LOG(LS_ERROR, "StartPlayout() audio capture start error, ret=%d", ret);
    Notify(kErrPlayout);
    return kErrPlayout;
  }
  playout_state_.store(kInitialized);
  ADP_LOG(LS_DEBUG, "CaptureInit() return TOVA_COMMON_RETURN_SUCCESS mode %d", config.audio_scene);
  return 0;
}

int32_t AudioDevicePlugin::StartCapture() {
  return OnQueue("StartCapture", "audio_device_plugin.cc:444", [&] {
    return OnWorker("audio_device_plugin.cc:442", [&] { return StartCaptureOnWorker(); });
  });
}

// Accepts kInitialized and kStopped, so capture can restart after a stop without another
// InitDevice. Starting twice is harmless to the caller: the second call returns 0 and sends no
// event.
int32_t AudioDevicePlugin::StartCaptureOnWorker() {
  ADP_LOG(LS_DEBUG, "CaptureStart()");
  const uint32_t state = capture_state_.load();
  if (state == kIdle) {
    ADP_LOG(LS_ERROR, "CaptureStart() return invalid state");
    return kErrCaptureState;
  }
  if (state == kStarted) {
    ADP_LOG(LS_DEBUG, "CaptureStart() already started");
    return 0;
  }
  if (module_) {
    const int32_t ret = module_->StartRecording();
    if (ret != 0) {
      ADP_LOG(LS_ERROR, "CaptureStart() audio capture start error, ret=%d", ret);
      Notify(kErrRecording);
      return kErrRecording;
    }
    ADP_LOG(LS_ERROR, "CaptureStart() audio capture start success");
    Notify(kEventStartSuccess);
  }
  ResetRateMeasurement();
  // Set last: blocks that arrive between StartRecording and this store are measured and shown to
  // the observer but not handed to the transport.
  capture_state_.store(kStarted);
  ADP_LOG(LS_DEBUG, "CaptureStart() return %d", 0);
  return 0;
}

int32_t AudioDevicePlugin::StartPlayout() {
  return OnQueue("StartPlayout", "audio_device_plugin.cc:497", [&] {
    return OnWorker("audio_device_plugin.cc:495", [&] { return StartPlayoutOnWorker(); });
  });
}

// Unlike capture, playout runs its init again before each start, so a restart from kStopped also
// passes through InitPlayout. On either failure the state stays as it was and the owner is
// notified.
int32_t AudioDevicePlugin::StartPlayoutOnWorker() {
  ADP_LOG(LS_DEBUG, "StartPlayout()");
  const uint32_t state = playout_state_.load();
  if (state == kIdle) {
    ADP_LOG(LS_ERROR, "StartPlayout() return invalid state");
    return kErrPlayoutState;
  }
  if (state == kStarted) {
    ADP_LOG(LS_DEBUG, "Playout() already started");
    return 0;
  }
  if (module_) {
    int32_t ret = module_->InitPlayout();
    if (ret != 0) {
      ADP_LOG(LS_ERROR, "StartPlayout() init playout error, ret=%d", ret);
      Notify(kErrPlayout);
      return kErrPlayout;
    }
    ret = module_->StartPlayout();
    if (ret != 0) {
      ADP_LOG(LS_ERROR, "StartPlayout() audio capture start error, ret=%d", ret);
      Notify(kErrPlayout);
      return kErrPlayout;
    }
    ADP_LOG(LS_ERROR, "StartPlayout() audio capture start success");
    Notify(kEventStartSuccess);
  }
  playout_state_.store(kStarted);
  ADP_LOG(LS_DEBUG, "StartPlayout() return %d", 0);
  return 0;
}

int32_t AudioDevicePlugin::StopCapture() {
  return OnQueue("StopCapture", "audio_device_plugin.cc:535", [&] {
    return OnWorker("audio_device_plugin.cc:533", [&] { return StopCaptureOnWorker(); });
  });
}

// The state becomes kStopped even when StopRecording fails, and the module's error is returned
// without a notification. Until that store, late blocks still reach the transport.
int32_t AudioDevicePlugin::StopCaptureOnWorker() {
  ADP_LOG(LS_INFO, "StopCapture()");
  if (capture_state_.load() != kStarted) {
    ADP_LOG(LS_DEBUG, "CaptureStop() return invalid state");
    return kErrCaptureState;
  }
  int32_t ret = 0;
  if (module_) {
    ADP_LOG(LS_DEBUG, "CaptureStop() stop audio capture");
    ret = module_->StopRecording();
  }
  ResetRateMeasurement();
  capture_state_.store(kStopped);
  ADP_LOG(LS_INFO, "StopCapture() return %d", ret);
  return ret;
}

int32_t AudioDevicePlugin::StopPlayout() {
  return OnQueue("StopPlayout", "audio_device_plugin.cc:563", [&] {
    return OnWorker("audio_device_plugin.cc:561", [&] { return StopPlayoutOnWorker(); });
  });
}

// Same pattern as StopCaptureOnWorker: only kStarted is accepted, and a module error is returned
// after the state has already moved to kStopped.
int32_t AudioDevicePlugin::StopPlayoutOnWorker() {
  ADP_LOG(LS_INFO, "StopPlayout()");
  if (playout_state_.load() != kStarted) {
    ADP_LOG(LS_DEBUG, "StopPlayout() return invalid state");
    return kErrPlayoutState;
  }
  int32_t ret = 0;
  if (module_) {
    ADP_LOG(LS_DEBUG, "StopPlayout() stop audio capture");
    ret = module_->StopPlayout();
  }
  playout_state_.store(kStopped);
  ADP_LOG(LS_DEBUG, "StopPlayout() return %d", ret);
  return ret;
}

int32_t AudioDevicePlugin::UnInitDevice() {
  return OnQueue("UnInitDevice", "audio_device_plugin.cc:767", [&] {
    return OnWorker("audio_device_plugin.cc:765", [&] { return UnInitDeviceOnWorker(); });
  });
}

// Needs both directions initialized. It stops them on the module directly, because
// StopPlayoutOnWorker and StopCaptureOnWorker refuse any state but kStarted, while here an
// initialized or stopped device must be torn down too.
int32_t AudioDevicePlugin::UnInitDeviceOnWorker() {
  ADP_LOG(LS_DEBUG, "CaptureDestory()");
  if (capture_state_.load() == kIdle || playout_state_.load() == kIdle) {
    ADP_LOG(LS_ERROR, "CaptureDestory() return invalid state");
    return kErrCaptureState;
  }
  if (module_) {
    ADP_LOG(LS_DEBUG, "CaptureDestory() destory audio capture");
    module_->StopPlayout();
    module_->StopRecording();
    module_->UnRegisterAudioCallback(this);
    module_->Terminate();
    module_ = nullptr;
    has_module_.store(false);
  }
  capture_state_.store(kIdle);
  playout_state_.store(kIdle);
  ADP_LOG(LS_DEBUG, "CaptureDestory() return TOVA_COMMON_RETURN_SUCCESS");
  return 0;
}

// The exclusive lock waits until no audio or module thread is inside the transport, so after the
// call returns the previous transport is no longer in use and its owner may destroy it. For the
// same reason a transport must not call this from one of its own callbacks: it would wait for
// itself.
void AudioDevicePlugin::RegisterAudioTransport(LYNXAudioTransport* transport) {
  OnQueue("RegisterAudioTransport", "audio_device_plugin.cc:334", [&] {
    ADP_LOG(LS_DEBUG, "RegisterAudioTransport()");
    std::unique_lock<std::shared_mutex> hold(transport_lock_, std::try_to_lock);
    if (!hold.owns_lock()) {
      ADP_LOG(LS_DEBUG, "RegisterAudioTransport() waits for a transport call in flight");
      hold.lock();
    }
    transport_ = transport;
    return 0;
  });
}

int32_t AudioDevicePlugin::RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer) {
  return OnQueue("RegisterAudioDataObserver", "audio_device_plugin.cc:347", [&] {
    ADP_LOG(LS_DEBUG, "RegisterAudioDataObserver()");
    std::shared_ptr<AudioDataObserver> old;
    {
      std::lock_guard<std::mutex> lock(observer_mutex_);
      old = std::exchange(observer_, std::move(observer));
    }
    return 0;  // `old` goes outside the lock
  });
}

void AudioDevicePlugin::UnRegisterAudioDataObserver() {
  OnQueue("UnRegisterAudioDataObserver", "audio_device_plugin.cc:359", [&] {
    ADP_LOG(LS_DEBUG, "UnRegisterAudioDataObserver()");
    // Moved out under the lock and released after it, so an observer's destructor never runs while
    // the audio thread waits for observer_mutex_. A block in flight may still call the observer,
    // since that thread holds its own reference.
    std::shared_ptr<AudioDataObserver> old;
    {
      std::lock_guard<std::mutex> lock(observer_mutex_);
      old = std::move(observer_);
      observer_.reset();
    }
    return 0;
  });
}

// Each bit is one reason to keep playout running. Bits are flags, not counts: acquiring the same
// one twice is undone by one release. The bits are set before the start and stay set if it fails.
int32_t AudioDevicePlugin::AcquirePlayout(uint32_t reasons) {
  playout_users_.fetch_or(reasons);
  return StartPlayout();
}

int32_t AudioDevicePlugin::ReleasePlayout(uint32_t reasons) {
  // fetch_and returns the old value, so the mask is applied again to get what remains. With users
  // 3, releasing 2 leaves 1 and playout goes on; releasing 1 then leaves 0 and stops it.
  const uint32_t left = playout_users_.fetch_and(~reasons) & ~reasons;
  if (left != 0) return 0;
  return StopPlayout();
}

int32_t AudioDevicePlugin::ParamReq(const AudioDeviceParamReq&) {
  return OnQueue("ParamReq", "audio_device_plugin.cc:813",
                 [&] { return capture_state_.load() != kIdle ? 0 : kErrCaptureState; });
}

// Audio thread.

int32_t AudioDevicePlugin::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                                   size_t bytes_per_frame, size_t channels,
                                                   uint32_t sample_rate, uint32_t, int32_t,
                                                   uint32_t, bool, uint32_t&) {
  std::shared_ptr<TaskQueueMonitor> monitor = GetTaskQueue()->monitor();
  // The state begins as rejected and turns normal only after the transport has been called, so bad
  // input, a failed allocation, stopped capture and a missing transport all count as rejected.
  ConsumeGuard guard(
      [monitor](ConsumeState state) {
        if (monitor) monitor->IncIndexed(kMonitorAudio, state);
      },
      kConsumeStateRejected);
  const int64_t now_us = TimeNowUs();
  // bytes_per_frame covers all channels: 441 samples of 16-bit stereo give 441 * 4 = 1764 bytes.
  // The checks below also protect the later division by channels and the cast of size to 32 bits.
  const size_t size = samples_per_channel * bytes_per_frame;
  if (samples == nullptr || size == 0 || channels == 0 || size > UINT32_MAX) return 0;
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (block == nullptr) return 0;
  std::memcpy(block, samples, size);

  std::shared_ptr<AudioDataObserver> observer;
  {
    // Only the pointer is copied under the lock. The callback runs outside it, so a slow observer
    // does not block registration, and the copy keeps the observer alive meanwhile.
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observer = observer_;
  }
  if (observer) {
    observer->OnAudioData(reinterpret_cast<const int16_t*>(block),
                          static_cast<int32_t>(samples_per_channel),
                          static_cast<int32_t>(channels), static_cast<int32_t>(sample_rate));
  }

  auto frame = std::make_shared<avbase::AudioFrame>(
      block, static_cast<uint32_t>(size), 1, static_cast<uint32_t>(channels), sample_rate,
      static_cast<uint32_t>(samples_per_channel), capture_source_id(), now_us, now_us, now_us);
  auto data = std::make_shared<lynx::LYNXAudioFrame>(std::move(frame));
  ADP_LOG(LS_VERBOSE,
          "CaptureAudioData: audioframe size %d, samplerate %d channels %d, audioformat %d "
          "sample %d pts %lld",
          static_cast<int>(size), static_cast<int>(sample_rate), static_cast<int>(channels), 1,
          static_cast<int>(samples_per_channel), static_cast<long long>(now_us));

  // Counts samples per channel, taking 16-bit samples: 1764 / 2 / 2 = 441.
  rate_samples_.fetch_add(static_cast<int64_t>((size / 2) / channels));
  const int64_t start = rate_start_us_.load();
  if (start == 0) {
    rate_start_us_.store(now_us);
  } else if (now_us - start >= 1000000) {
    // Closes a window of at least one second and divides by its real length. With 100 blocks of
    // 441 samples over 1000000 us, the rate is 44100 * 1000000 / 1000000 = 44100.
    const int64_t counted = rate_samples_.exchange(0);
    const int32_t rate = static_cast<int32_t>(counted * 1000000 / (now_us - start));
    set_capture_sample_rate(rate);
    rate_start_us_.store(now_us);
    ADP_LOG(LS_DEBUG, "Capture audio sample rate %d", rate);
  }
  latest_record_ms_.store(now_us / 1000);

  if (capture_state_.load() == kStarted) {
    std::shared_lock<std::shared_mutex> hold(transport_lock_);
    LYNXAudioTransport* transport = transport_;
    // The first block captured after an interruption event shows that audio flows again, so the
    // end is reported here, once, ahead of the block itself.
    if (interrupted_.exchange(false) && transport != nullptr) transport->OnCaptureInterrupt(false);
    if (transport != nullptr) {
      transport->RecordedDataIsAvailable(data);
      guard.set_state(kConsumeStateNormal);
    }
  }
  return 0;
}

// Fills the device's buffer through the transport, or with zeros when there is none, so that stale
// memory is not played. The full request is reported as delivered in both cases. The background
// music message goes out only while a transport is set and that playout reason is held.
int32_t AudioDevicePlugin::NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_frame,
                                            size_t channels, uint32_t sample_rate, void* buffer,
                                            size_t& samples_out, int64_t*, int64_t*) {
  const size_t bytes = samples_per_channel * bytes_per_frame;
  std::shared_lock<std::shared_mutex> hold(transport_lock_);
  LYNXAudioTransport* transport = transport_;
  if (transport != nullptr) {
    transport->NeedMorePlayData(static_cast<uint32_t>(channels), sample_rate, buffer,
                                static_cast<uint32_t>(bytes));
    if ((playout_users_.load() & kPlayoutBackgroundMusic) != 0 && owner() != nullptr) {
      owner()->SendExternMsg(std::make_shared<AudioPlayBGMReq>(
          static_cast<uint32_t>(channels), sample_rate, static_cast<uint32_t>(bytes)));
    }
  } else if (buffer != nullptr && bytes > 0) {
    std::memset(buffer, 0, bytes);
  }
  samples_out = samples_per_channel;
  return 0;
}

// Device events.

void AudioDevicePlugin::OnCollectAudioDeviceEvent(webrtc::AudioDeviceEventMessage* message) {
  // A null message becomes -1, which matches no event and is dropped below.
  const int event = message != nullptr ? static_cast<int>(message->code) : -1;
  ADP_LOG(LS_DEBUG, "OnCollectAudioDeviceEvent event %d", event);
  if (event != static_cast<int>(kEventCaptureInterrupted)) return;
  // Remembered so that the next captured block can report the end of the interruption. The lock
  // scope below closes before the event is sent to the owner.
  interrupted_.store(true);
  {
    std::shared_lock<std::shared_mutex> hold(transport_lock_);
    if (transport_ != nullptr) transport_->OnCaptureInterrupt(true);
  }
  if (owner() != nullptr) SendBizEvent(owner(), 1, "audioDeviceChange", {});
}

// Forwards both the beginning and the end as the module reports them, and leaves interrupted_
// alone.
void AudioDevicePlugin::OnAudioDeviceInterruptedEvent(bool interrupted) {
  std::shared_lock<std::shared_mutex> hold(transport_lock_);
  if (transport_ != nullptr) transport_->OnCaptureInterrupt(interrupted);
}

void AudioDevicePlugin::OnAudioDeviceChangedEvent(int32_t device_type) {
  ADP_LOG(LS_DEBUG, "OnAudioDeviceChangedEvent deviceType %d", device_type);
}

void AudioDevicePlugin::OnAudioDeviceResetEvent() { ADP_LOG(LS_DEBUG, "OnAudioDeviceResetEvent"); }

void AudioDevicePlugin::OnAudioSourceChangedEvent() {
  ADP_LOG(LS_DEBUG, "OnAudioSourceChangedEvent");
}

}  // namespace avcore
