/*
 * Implements the audio device module as a front for one platform device and one audio buffer.
 * Create builds the object, obtains the device from a replaceable factory and hands it the buffer;
 * Init then starts the device and a monitor and sets initialized_, which the guarded operations
 * test before touching the device. Simple operations are generated by macros over shared
 * forwarding helpers, while init, start and stop of either direction go through Timed, which adds
 * histograms and cost events. Events travel the other way: the device calls this object, which
 * relays to the user's listener, and Process polls the device's warning and error flags for the
 * observer.
 */
#include "audio/device/audio_device_impl.h"

#include <mutex>
#include <utility>

#include "audio/common/signal_processing_library.h"
#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/ref_counted_object.h"
#include "foundation/rtc_base/time_utils.h"
#include "audio/device/adm_logging.h"
#include "audio/device/histogram_util.h"
#include "audio/device/ios/audio_device_ios_adapter.h"

namespace webrtc {
namespace {

constexpr int64_t kProcessIntervalMs = 1000;
constexpr char kCostTag[] = "[Tag:" "adm_time_cost" "] ";

// Guards the object returned by Factory(). Being a function-local static, it is constructed on
// first use, so it also works when called from another file's static initialisation.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the current factory by reference, starting with one that makes the iOS adapter. Hold
// FactoryMutex() for as long as the reference is used, because SetPlatformAudioDeviceFactory
// replaces the object in place.
PlatformAudioDeviceFactory& Factory() {
  static PlatformAudioDeviceFactory factory = [] {
    return std::unique_ptr<AudioDeviceGeneric>(new AudioDeviceIOSAdapter());
  };
  return factory;
}

// Links one timed operation to its log name, the event number passed to CollectAudioDeviceEvents,
// and the histogram that counts its success. Rows must stay in TimedOp order: Timed picks them by
// index without a check, so a new operation needs a new row at the matching position.
struct TimedRow {
  const char* name;
  int event;
  const char* histogram;
};

// Indexed by AudioDeviceModuleImpl::TimedOp.
constexpr TimedRow kTimedRows[] = {
    {"InitPlayout", 9, "WebRTC.Audio.InitPlayoutSuccess"},
    {"InitRecording", 2, "WebRTC.Audio.InitRecordingSuccess"},
    {"StartPlayout", 10, "WebRTC.Audio.StartPlayoutSuccess"},
    {"StartRecording", 3, "WebRTC.Audio.StartRecordingSuccess"},
    {"StopPlayout", 11, "WebRTC.Audio.StopPlayoutSuccess"},
    {"StopRecording", 4, "WebRTC.Audio.StopRecordingSuccess"},
};
// One slot per row of kTimedRows, under the same index, handed to AddEnumerationSample along with
// the histogram name. The slots start out null and, being at namespace scope, are shared by all
// module instances, hence the atomics.
std::atomic<metrics::Histogram*> g_timed_histograms[std::size(kTimedRows)];
std::atomic<metrics::Histogram*> g_init_result_histogram{nullptr};

}  // namespace

// Swaps in a new factory and returns the previous one, so a caller can put it back later. Modules
// that already exist keep their device; the change affects later Create calls. An empty factory is
// accepted here but makes the next Create stop at its RTC_CHECK.
PlatformAudioDeviceFactory SetPlatformAudioDeviceFactory(PlatformAudioDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return std::exchange(Factory(), std::move(factory));
}

// Builds a module that is ready for Init but not yet initialized. The first and last parameters
// are ignored, and audio_layer is merely stored: the device type is decided by the factory. A
// missing factory or a null device aborts through RTC_CHECK instead of returning null.
rtc::scoped_refptr<AudioDeviceModule> AudioDeviceModuleImpl::Create(int32_t, int32_t audio_layer,
                                                                    rtc::Thread* worker_thread,
                                                                    bool) {
  RTC_LOG(LS_INFO) << "<A><" "DM" "> [" << "static" << "] [Func:" << "Create" << "] ";
  auto* module = new rtc::RefCountedObject<AudioDeviceModuleImpl>(audio_layer, worker_thread);
  // Takes a reference before the setup calls, so the module is owned by the smart pointer from
  // here on. The raw pointer is kept because the two setup methods belong to the implementation
  // class, not to the AudioDeviceModule interface.
  rtc::scoped_refptr<AudioDeviceModule> result(module);
  module->CreatePlatformSpecificObjects(worker_thread);
  module->AttachAudioBuffer();
  WebRtcSpl_Init();
  return result;
}

// Setting last_process_time_ to the current time makes the first Process fall due one full
// interval after construction. The thread argument is unused here; CreatePlatformSpecificObjects
// passes it to the monitor.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t audio_layer, rtc::Thread*)
    : audio_layer_(audio_layer), last_process_time_(rtc::TimeMillis()) {
  LogEntry("AudioDeviceModuleImpl");
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  LogEntry("~AudioDeviceModuleImpl");
  // The monitor goes first, then the device, whatever order the members are declared in. Resetting
  // the device in the destructor body also means it is gone before audio_device_buffer_, to which
  // AttachAudioBuffer gave it a raw pointer.
  monitor_.reset();
  _ptrAudioDevice.reset();
}

// Must run before AttachAudioBuffer and before the other methods that use the device, since many
// of them dereference _ptrAudioDevice without a null check. It also creates monitor_, which
// SetAudioDeviceEventListener and Init rely on.
void AudioDeviceModuleImpl::CreatePlatformSpecificObjects(rtc::Thread* worker_thread) {
  LogEntry("CheckPlatform");
  ADM_LOG(LS_INFO, "CheckPlatform") << "current platform is IOS";
  ADM_LOG(LS_INFO, "CreatePlatformSpecificObjects");
  {
    // The lock is held while the factory runs, so the factory cannot be replaced in the middle of
    // the call. A factory must therefore not call SetPlatformAudioDeviceFactory itself, because
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    RTC_CHECK(Factory()) << "no platform audio device factory";
    _ptrAudioDevice = Factory()();
  }
  RTC_CHECK(_ptrAudioDevice);
  ADM_LOG(LS_INFO, "CreatePlatformSpecificObjects") << "iPhone Audio APIs will be utilized";
  monitor_ = std::make_unique<AudioDeviceMonitor>(worker_thread);
}

// Gives the device the address of a member of this object, so the device must not outlive the
// module.
void AudioDeviceModuleImpl::AttachAudioBuffer() {
  LogEntry("AttachAudioBuffer");
  _ptrAudioDevice->AttachAudioBuffer(&audio_device_buffer_);
}

// ---------------------------------------------------------------------------
// Row helpers.

void AudioDeviceModuleImpl::LogEntry(const char* name) { ADM_LOG(LS_INFO, name) << name; }

// Logs a call with its arguments, for example "SetWaveOutVolume(3, 4)". The separator starts empty
// and becomes ", " after the first argument, which the fold expression visits from left to right.
// The line is written out when msg is destroyed at the end of the function.
template <class... A>
void AudioDeviceModuleImpl::LogEntryArgs(const char* name, const A&... args) {
  // Leaves before any formatting is done when info logging is off.
  if (!rtc::LogMessage::Loggable(rtc::LS_INFO)) return;
  rtc::LogMessage msg(__FILE__, __LINE__, rtc::LS_INFO);
  msg.stream() << ADM_LOG_PREFIX(this, name) << name << "(";
  const char* sep = "";
  ((msg.stream() << sep << args, sep = ", "), ...);
  msg.stream() << ")";
}

// Writes the result line in the form chosen by the operation's row; kNone writes nothing.
// kBareOutput uses RTC_LOG directly, so that line lacks the prefix carrying the object and method
// name.
template <class T>
void AudioDeviceModuleImpl::LogResult(const char* name, ResultLine kind, const T& value) {
  switch (kind) {
    case ResultLine::kNone:
      break;
    case ResultLine::kOutput:
      ADM_LOG(LS_INFO, name) << "output: " << value;
      break;
    case ResultLine::kNameOutput:
      ADM_LOG(LS_INFO, name) << name << "output: " << value;
      break;
    case ResultLine::kBareOutput:
      RTC_LOG(LS_INFO) << "output: " << value;
      break;
  }
}

// Common path of the ROW operations: log the name, refuse if needed, call the device, log the
// result, return it unchanged. With guarded set and no successful Init, the device is not touched
// and refused comes back, which the rows set to -1 for status codes and false for queries.
// Unguarded rows reach the device even before Init.
template <class R, class F>
R AudioDeviceModuleImpl::Forward(const char* name, bool guarded, R refused, ResultLine result,
                                 F&& call) {
  LogEntry(name);
  if (guarded && !initialized_) return refused;
  const R r = call();
  LogResult(name, result, r);
  return r;
}

// Same path as Forward, except that the entry line includes the arguments. They are passed
// separately from the callable because the lambda's captures cannot be printed.
template <class R, class F, class... A>
R AudioDeviceModuleImpl::ForwardArgs(const char* name, bool guarded, R refused,
                                     ResultLine result, F&& call, const A&... args) {
  LogEntryArgs(name, args...);
  if (guarded && !initialized_) return refused;
  const R r = call();
  LogResult(name, result, r);
  return r;
}

// Common path of the getters that return a status and write through a pointer. It requires a
// successful Init whatever the row says. The device fills a local value, and *dest is assigned
// only on success, so the caller's variable keeps its old content after a -1. Any device result
// other than -1 counts as success and is returned as 0. dest must not be null.
template <class T, class F>
int32_t AudioDeviceModuleImpl::ForwardOut(const char* name, T* dest, bool logged,
                                          const char* failure, F&& call) {
  // Rows with logged set to false, such as MaxSpeakerVolume, omit both the entry and the output
  // line; a failure text would still be logged.
  if (logged) LogEntry(name);
  if (!initialized_) return -1;
  T value{};
  if (call(value) == -1) {
    if (failure != nullptr) ADM_LOG(LS_ERROR, name) << failure;
    return -1;
  }
  *dest = value;
  if (logged) LogResult(name, ResultLine::kOutput, value);
  return 0;
}

// One line per operation row: kind, result type, name, refusal, parameters
// and the arguments passed on.
#define ROW(R, Name, Guarded, Refused, Result, Params, ...)                                 \
  R AudioDeviceModuleImpl::Name Params {                                                    \
    return Forward<R>(#Name, Guarded, Refused, ResultLine::Result,                          \
                      [&] { return _ptrAudioDevice->Name(__VA_ARGS__); });                  \
  }
// The variadic arguments are used twice, once in the device call and once for the entry line, so
// they should be plain parameter names without side effects. At least one is needed, otherwise the
// expansion ends in a stray comma. Params is written in parentheses so that the commas inside it
// do not split the macro argument.
#define ROW_ARGS(R, Name, Guarded, Refused, Result, Params, ...)                            \
  R AudioDeviceModuleImpl::Name Params {                                                    \
    return ForwardArgs<R>(                                                                  \
        #Name, Guarded, Refused, ResultLine::Result,                                        \
        [&] { return _ptrAudioDevice->Name(__VA_ARGS__); }, __VA_ARGS__);                   \
  }
// The template argument T is given explicitly and the lambda takes a T&, so the device method must
// accept a reference of exactly that type. Failure is the error text to log, or nullptr to fail
// without one.
#define ROW_OUT(Name, T, Logged, Failure)                                                   \
  int32_t AudioDeviceModuleImpl::Name(T* out) {                                             \
    return ForwardOut<T>(#Name, out, Logged, Failure,                                       \
                         [&](T& v) { return _ptrAudioDevice->Name(v); });                   \
  }

// Choose the guard per row: true refuses the call until Init has succeeded, false lets it through
// earlier, as for the audio parameter, speakerphone route, session restriction and volume type
// rows. The Name must exist with the same spelling on the device, since the macro uses it for the
// method, the call and the log text. Overloads get a row each: the index version logs its
// argument, the DeviceKind version just the name.
ROW_ARGS(int32_t, SetPlayoutDevice, true, -1, kNone, (uint16_t index), index)
ROW(int32_t, SetPlayoutDevice, true, -1, kNone, (DeviceKind device), device)
ROW_ARGS(int32_t, SetRecordingDevice, true, -1, kNone, (uint16_t index), index)
ROW(int32_t, SetRecordingDevice, true, -1, kNone, (DeviceKind device), device)

ROW_OUT(PlayoutIsAvailable, bool, true, nullptr)
ROW(bool, PlayoutIsInitialized, true, false, kNone, ())
ROW_OUT(RecordingIsAvailable, bool, true, nullptr)
ROW(bool, RecordingIsInitialized, true, false, kNone, ())
ROW(bool, Playing, true, false, kNone, ())
ROW(bool, Recording, true, false, kNone, ())

ROW_ARGS(int32_t, SetAGC, true, -1, kNone, (bool enable), enable)
ROW(bool, AGC, true, false, kNone, ())
ROW_ARGS(int32_t, SetWaveOutVolume, true, -1, kNone, (uint16_t left, uint16_t right), left, right)
ROW(int32_t, InitSpeaker, true, -1, kNone, ())
ROW(bool, SpeakerIsInitialized, true, false, kOutput, ())
ROW(int32_t, InitMicrophone, true, -1, kNone, ())
ROW(bool, MicrophoneIsInitialized, true, false, kOutput, ())

ROW_OUT(SpeakerVolumeIsAvailable, bool, true, nullptr)
ROW_ARGS(int32_t, SetSpeakerVolume, true, -1, kNone, (uint32_t volume), volume)
ROW_OUT(SpeakerVolume, uint32_t, true, nullptr)
ROW_OUT(MaxSpeakerVolume, uint32_t, false, nullptr)
ROW_OUT(MinSpeakerVolume, uint32_t, false, nullptr)
ROW_OUT(SpeakerVolumeStepSize, uint16_t, true, "failed to retrieve the speaker-volume step size")
ROW_OUT(MicrophoneVolumeIsAvailable, bool, true, nullptr)
ROW_ARGS(int32_t, SetMicrophoneVolume, true, -1, kNone, (uint32_t volume), volume)
ROW_OUT(MicrophoneVolume, uint32_t, true, nullptr)
ROW_OUT(MaxMicrophoneVolume, uint32_t, false, nullptr)
ROW_OUT(MinMicrophoneVolume, uint32_t, false, nullptr)
ROW_OUT(MicrophoneVolumeStepSize, uint16_t, true, nullptr)
ROW_OUT(SpeakerMuteIsAvailable, bool, true, nullptr)
ROW_ARGS(int32_t, SetSpeakerMute, true, -1, kNone, (bool enable), enable)
ROW_OUT(SpeakerMute, bool, true, nullptr)
ROW_OUT(MicrophoneMuteIsAvailable, bool, true, nullptr)
ROW_ARGS(int32_t, SetMicrophoneMute, true, -1, kNone, (bool enable), enable)
ROW_OUT(MicrophoneMute, bool, true, nullptr)
ROW_OUT(MicrophoneBoostIsAvailable, bool, true, nullptr)
ROW_ARGS(int32_t, SetMicrophoneBoost, true, -1, kNone, (bool enable), enable)
ROW_OUT(MicrophoneBoost, bool, true, nullptr)
ROW(int32_t, SetMicrophoneBoostLevel, true, -1, kNone, (float level), level)

ROW_OUT(StereoPlayoutIsAvailable, bool, true, nullptr)
ROW_OUT(StereoPlayout, bool, true, nullptr)
ROW_OUT(StereoRecordingIsAvailable, bool, true, nullptr)
ROW_OUT(StereoRecording, bool, true, nullptr)
ROW_OUT(CPULoad, uint16_t, true, "failed to retrieve the CPU load")

ROW(bool, BuiltInAECIsAvailable, true, false, kNameOutput, ())
ROW(bool, BuiltInAGCIsAvailable, true, false, kNameOutput, ())
ROW(bool, BuiltInNSIsAvailable, true, false, kNameOutput, ())
ROW_ARGS(int32_t, EnableBuiltInAEC, true, -1, kNameOutput, (bool enable), enable)
ROW_ARGS(int32_t, EnableBuiltInAGC, true, -1, kNameOutput, (bool enable), enable)
ROW_ARGS(int32_t, EnableBuiltInNS, true, -1, kNameOutput, (bool enable), enable)
ROW(bool, IsHardwareEarbackSupported, true, false, kBareOutput, ())
ROW_ARGS(int32_t, EnableHardwareEarback, true, -1, kBareOutput, (bool enable), enable)
ROW_ARGS(int32_t, SetHardwareEarbackVolume, true, -1, kBareOutput, (int32_t volume), volume)
ROW(int32_t, GetPlayoutAudioParameters, false, -1, kOutput, (AudioParameters * params), params)
ROW(int32_t, GetRecordAudioParameters, false, -1, kOutput, (AudioParameters * params), params)
ROW(int32_t, SetDefaultAudioRouteToSpeakerphone, false, -1, kNameOutput, (bool enable), enable)
ROW(int32_t, EnableSpeakerphone, false, -1, kNameOutput, (bool enable), enable)
ROW(int32_t, ResetSpeakerphone, false, -1, kNameOutput, (bool enable), enable)
ROW(int32_t, SetAudioSessionOperationRestriction, false, -1, kNameOutput, (int32_t restriction),
    restriction)
ROW(int32_t, SetDeviceVolumeType, false, -1, kNameOutput, (int32_t type), type)

#undef ROW
#undef ROW_ARGS
#undef ROW_OUT

// Pass-through rows without a line.
int32_t AudioDeviceModuleImpl::PlayoutDeviceReserved(int32_t value) {
  // No initialized_ check here or in the next two methods, so the device is reached even before
  // Init and its answer is returned as it is.
  return _ptrAudioDevice->PlayoutDeviceReserved(value);
}

int32_t AudioDeviceModuleImpl::RecordingDeviceReserved(int32_t value) {
  return _ptrAudioDevice->RecordingDeviceReserved(value);
}

bool AudioDeviceModuleImpl::IsSpeakerphoneEnabled() {
  return _ptrAudioDevice->IsSpeakerphoneEnabled();
}

// Observers are held by the audio buffer, not the device, so they can be registered before Init.
// The buffer call yields no status; the 0 is fixed.
int32_t AudioDeviceModuleImpl::RegistDataOberver(int32_t type, AudioCapturedObserver* observer) {
  audio_device_buffer_.RegistDataOberver(type, observer);
  return 0;
}

int32_t AudioDeviceModuleImpl::UnRegistDataOberver(int32_t type) {
  audio_device_buffer_.UnRegistDataOberver(type);
  return 0;
}

// ---------------------------------------------------------------------------
// Module.

int64_t AudioDeviceModuleImpl::TimeUntilNextProcess() {
  return kProcessIntervalMs - (rtc::TimeMillis() - last_process_time_);
}

// Polls four device flags in a fixed order and reports those that are set to the event observer.
// The time is stored first, so the next interval counts from the start of this run and not from
// the end of the callbacks.
void AudioDeviceModuleImpl::Process() {
  last_process_time_ = rtc::TimeMillis();
  AudioDeviceGeneric* device = _ptrAudioDevice.get();
  if (device->HasPlayoutWarning()) {
    // The lock spans both the null check and the callback, so RegisterEventObserver on another
    // thread waits until the report is finished and cannot swap the observer in between. A slow
    // observer therefore delays that thread. The other three blocks work the same way.
    rtc::CritScope lock(&crit_sect_event_cb_);
    if (event_observer_ != nullptr) {
      ADM_LOG(LS_WARNING, "Process") << "=> OnWarningIsReported(kPlayoutWarning)";
      event_observer_->OnWarningIsReported(AudioDeviceEventObserver::kPlayoutWarning);
    }
    // Cleared whether or not an observer was there, so a condition raised while none is registered
    // is dropped and not reported later.
    device->ClearPlayoutWarning();
  }
  if (device->HasPlayoutError()) {
    rtc::CritScope lock(&crit_sect_event_cb_);
    if (event_observer_ != nullptr) {
      ADM_LOG(LS_ERROR, "Process") << "=> OnErrorIsReported(kPlayoutError)";
      event_observer_->OnErrorIsReported(AudioDeviceEventObserver::kPlayoutError);
    }
    device->ClearPlayoutError();
  }
  if (device->HasRecordingWarning()) {
    rtc::CritScope lock(&crit_sect_event_cb_);
    if (event_observer_ != nullptr) {
      ADM_LOG(LS_WARNING, "Process") << "=> OnWarningIsReported(kRecordingWarning)";
      event_observer_->OnWarningIsReported(AudioDeviceEventObserver::kRecordingWarning);
    }
    device->ClearRecordingWarning();
  }
  if (device->HasRecordingError()) {
    rtc::CritScope lock(&crit_sect_event_cb_);
    if (event_observer_ != nullptr) {
      ADM_LOG(LS_ERROR, "Process") << "=> OnErrorIsReported(kRecordingError)";
      event_observer_->OnErrorIsReported(AudioDeviceEventObserver::kRecordingError);
    }
    device->ClearRecordingError();
  }
}

void AudioDeviceModuleImpl::ProcessThreadAttached(ProcessThread*) {}

// ---------------------------------------------------------------------------
// Audio layer, errors, callbacks, configuration and initialisation.

int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer* audio_layer) {
  LogEntry("ActiveAudioLayer");
  // The device writes into a local, so *audio_layer is changed only when the query succeeds. There
  // is no initialized_ check, so this works before Init.
  AudioLayer layer = kPlatformDefaultAudio;
  if (_ptrAudioDevice->ActiveAudioLayer(layer) == -1) return -1;
  *audio_layer = layer;
  return 0;
}

// Returns the module's own error code, which DeviceName sets to kAdmErrArgument when it gets a
// null name buffer.
int32_t AudioDeviceModuleImpl::LastError() {
  LogEntry("LastError");
  return last_error_;
}

// Passing null removes the observer, as Process checks for it. Because of the lock, once this
// returns Process no longer uses the previous observer, provided the call does not come from
// inside one of its callbacks.
int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceEventObserver* event_callback) {
  LogEntry("RegisterEventObserver");
  rtc::CritScope lock(&crit_sect_event_cb_);
  event_observer_ = event_callback;
  return 0;
}

int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* audio_callback) {
  LogEntry("RegisterAudioCallback");
  return audio_device_buffer_.RegisterAudioCallback(audio_callback);
}

int32_t AudioDeviceModuleImpl::UnRegisterAudioCallback(AudioTransport* audio_callback) {
  LogEntry("UnRegisterAudioCallback");
  return audio_device_buffer_.UnRegisterAudioCallback(audio_callback);
}

// Stores the raw pointer for the relay methods at the end of the file and gives it to the monitor
// too. The caller keeps ownership and must keep the listener alive until it is replaced; null
// stops the relaying here. The device itself is not told, because its listener is this module, set
// in Init.
void AudioDeviceModuleImpl::SetAudioDeviceEventListener(AudioDeviceListenerInterface* listener) {
  ADM_LOG(LS_INFO, "SetAudioDeviceEventListener")
      << "listener: " << static_cast<const void*>(listener);
  listener_ = listener;
  monitor_->SetListener(listener);
}

// Has no initialized_ check, so configuration can be passed to the device ahead of Init.
int32_t AudioDeviceModuleImpl::SetConfig(const AudioDeviceConfig& config) {
  ADM_LOG(LS_INFO, "SetConfig") << "start, AudioDeviceConfig: " << config.ToString();
  RTC_CHECK(_ptrAudioDevice);
  return _ptrAudioDevice->SetConfig(config);
}

// Starts the device and the monitor. A repeated call after success returns 0 at once and adds no
// histogram sample. After a failure initialized_ remains false, so Init can be tried again.
int32_t AudioDeviceModuleImpl::Init() {
  const int64_t start = rtc::TimeMillis();
  LogEntry("Init");
  if (initialized_) return 0;
  RTC_CHECK(_ptrAudioDevice);
  // Registered before the device's own Init so that events raised during initialisation already
  // reach the relay methods.
  _ptrAudioDevice->SetAudioDeviceEventListener(this);
  const int32_t status = _ptrAudioDevice->Init();
  // Records the raw status before the next lines reduce every non-zero value to -1.
  AddEnumerationSample(g_init_result_histogram, "WebRTC.Audio.InitializationResult", 4, status);
  if (status != 0) {
    RTC_LOG(LS_ERROR) << "Audio device initialization failed.";
    return -1;
  }
  // The monitor starts once the device is known to work; the failure path above leaves it stopped.
  monitor_->startMonitor(this);
  initialized_ = true;
  // Kept in a member because CollectAudioDeviceEvents sends it later, together with the first
  // event.
  init_cost_ms_ = rtc::TimeMillis() - start;
  ADM_LOG(LS_INFO, "Init") << kCostTag << "AudioDeviceModuleImpl::Init Cost Time(ms): "
                           << init_cost_ms_ << ", Create&Init Cost Time(ms): " << init_cost_ms_;
  return 0;
}

// Closes the monitor before the device shuts down. If the device answers -1, initialized_ stays
// true, so guarded calls still reach the device and a further Terminate does the whole sequence
// again. Calling it when not initialized is a successful no-op.
int32_t AudioDeviceModuleImpl::Terminate() {
  LogEntry("Terminate");
  if (!initialized_) return 0;
  monitor_->closeMonitor();
  if (_ptrAudioDevice->Terminate() == -1) return -1;
  initialized_ = false;
  return 0;
}

bool AudioDeviceModuleImpl::Initialized() {
  ADM_LOG(LS_INFO, "Initialized") << "Initialized" << ": " << initialized_;
  return initialized_;
}

// ---------------------------------------------------------------------------
// Device enumeration.

int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  LogEntry("PlayoutDevices");
  if (!initialized_) return -1;
  const int16_t n = _ptrAudioDevice->PlayoutDevices();
  LogResult("PlayoutDevices", ResultLine::kOutput, n);
  if (n == 0) {
    CollectAudioDeviceEvents(8, -1, 0);
    return 0;
  }
  return n;
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  LogEntry("RecordingDevices");
  if (!initialized_) return -1;
  const int16_t n = _ptrAudioDevice->RecordingDevices();
  LogResult("RecordingDevices", ResultLine::kOutput, n);
  // Unlike PlayoutDevices, this treats a negative count like zero: both are reported as event 1
  // with result -1, and the count itself is still returned.
  if (n > 0) return n;
  CollectAudioDeviceEvents(1, -1, 0);
  return n;
}

// Shared body of the two name getters; playout selects the device method and name is used for
// logging. The device writes straight into the caller's arrays, which must have the sizes given in
// the public signatures. guid may be null on this side, in which case it is not logged.
int32_t AudioDeviceModuleImpl::DeviceName(const char* name, uint16_t index, char* device_name,
                                          char* guid, bool playout) {
  ADM_LOG(LS_INFO, name) << name << "(" << index << ", ...)";
  if (!initialized_) return -1;
  // Checked after the initialized_ test, so a null buffer passed before Init returns -1 without
  // changing last_error_.
  if (device_name == nullptr) {
    last_error_ = kAdmErrArgument;
    return -1;
  }
  const int32_t r = playout ? _ptrAudioDevice->PlayoutDeviceName(index, device_name, guid)
                            : _ptrAudioDevice->RecordingDeviceName(index, device_name, guid);
  if (r == -1) return -1;
  ADM_LOG(LS_INFO, name) << "output: name = " << device_name;
  if (guid != nullptr) ADM_LOG(LS_INFO, name) << "output: guid = " << guid;
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                 char guid[kAdmMaxGuidSize]) {
  return DeviceName("PlayoutDeviceName", index, name, guid, true);
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index,
                                                   char name[kAdmMaxDeviceNameSize],
                                                   char guid[kAdmMaxGuidSize]) {
  return DeviceName("RecordingDeviceName", index, name, guid, false);
}

// ---------------------------------------------------------------------------
// Timed operations.

int32_t AudioDeviceModuleImpl::Timed(TimedOp op) {
  const TimedRow& row = kTimedRows[op];
  const int64_t start = rtc::TimeMillis();
  LogEntry(row.name);
  if (!initialized_) return -1;

  // Turns false just for a stop whose direction was not initialized. It has to be read before the
  // device call, since stopping may change that state. Init and start need no such check: when the
  // work is already done they return 0 right here, without a sample or an event.
  bool was_initialized = true;
  switch (op) {
    case kInitPlayoutOp:
      if (PlayoutIsInitialized()) return 0;
      break;
    case kInitRecordingOp:
      if (RecordingIsInitialized()) return 0;
      break;
    case kStartPlayoutOp:
      if (Playing()) return 0;
      // The buffer is told before the device starts, so it is prepared by the time the device
      // begins to move audio. Stopping runs in the reverse order: first the device, then the
      // buffer.
      audio_device_buffer_.StartPlayout();
      break;
    case kStartRecordingOp:
      if (Recording()) return 0;
      audio_device_buffer_.StartRecording();
      break;
    case kStopPlayoutOp:
      was_initialized = PlayoutIsInitialized();
      break;
    case kStopRecordingOp:
      was_initialized = RecordingIsInitialized();
      break;
  }

  int32_t r = 0;
  switch (op) {
    case kInitPlayoutOp:
      r = _ptrAudioDevice->InitPlayout();
      break;
    case kInitRecordingOp:
      r = _ptrAudioDevice->InitRecording();
      break;
    case kStartPlayoutOp:
      r = _ptrAudioDevice->StartPlayout();
      break;
    case kStartRecordingOp:
      r = _ptrAudioDevice->StartRecording();
      // The "mic.bOpen" property follows successful calls only: it becomes true here and false
      // after a successful stop, while a failed start or stop leaves it as it was.
      if (r == 0) rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bOpen", true);
      break;
    case kStopPlayoutOp:
      r = _ptrAudioDevice->StopPlayout();
      audio_device_buffer_.StopPlayout();
      break;
    case kStopRecordingOp:
      r = _ptrAudioDevice->StopRecording();
      if (r == 0) rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bOpen", false);
      // Runs whatever the device returned, so the buffer is stopped even if the device reports a
      // failure. The playout case does the same.
      audio_device_buffer_.StopRecording();
      break;
  }

  const bool name_output = op == kStartRecordingOp || op == kStopRecordingOp;
  LogResult(row.name, name_output ? ResultLine::kNameOutput : ResultLine::kOutput, r);
  // The sample is 1 for a result of 0 and 0 for anything else, so other positive codes count as
  // failures too.
  AddEnumerationSample(g_timed_histograms[op], row.histogram, 2, r == 0 ? 1 : 0);
  // A stop with nothing initialized still calls the device and still adds its histogram sample,
  // but sends no cost event, which keeps idle stops out of the timing data.
  if (!was_initialized) return r;

  const int64_t cost = rtc::TimeMillis() - start;
  CollectAudioDeviceEvents(row.event, r, cost);
  ADM_LOG(LS_INFO, row.name) << kCostTag << "AudioDeviceModuleImpl::" << row.name
                             << " result: " << r << " Cost: Time(ms): " << cost;
  return r;
}

int32_t AudioDeviceModuleImpl::InitPlayout() { return Timed(kInitPlayoutOp); }
int32_t AudioDeviceModuleImpl::InitRecording() { return Timed(kInitRecordingOp); }
int32_t AudioDeviceModuleImpl::StartPlayout() { return Timed(kStartPlayoutOp); }
int32_t AudioDeviceModuleImpl::StartRecording() { return Timed(kStartRecordingOp); }
int32_t AudioDeviceModuleImpl::StopPlayout() { return Timed(kStopPlayoutOp); }
int32_t AudioDeviceModuleImpl::StopRecording() { return Timed(kStopRecordingOp); }

// Restarts recording if the device is recording at the moment. Otherwise the result is -1, and
// that is still reported as event 5. It asks the device directly and does not look at
// initialized_.
int32_t AudioDeviceModuleImpl::ResetRecording() {
  const int64_t start = rtc::TimeMillis();
  ADM_LOG(LS_INFO, "ResetRecording") << "ResetRecording" << " start...";
  int32_t r = -1;
  if (_ptrAudioDevice && _ptrAudioDevice->Recording()) r = _ptrAudioDevice->ResetRecording();
  const int64_t cost = rtc::TimeMillis() - start;
  CollectAudioDeviceEvents(5, r, cost);
  ADM_LOG(LS_INFO, "ResetRecording") << kCostTag << "AudioDeviceModuleImpl::ResetRecording result: "
                                     << r << " Cost: Time(ms): " << cost;
  return r;
}

int32_t AudioDeviceModuleImpl::ResetPlayout() {
  const int64_t start = rtc::TimeMillis();
  ADM_LOG(LS_INFO, "ResetPlayout") << "ResetPlayout" << " start...";
  // Differs from ResetRecording: when nothing is playing this counts as success and returns 0
  // without sending event 12.
  if (!_ptrAudioDevice->Playing()) return 0;
  const int32_t r = _ptrAudioDevice->ResetPlayout();
  const int64_t cost = rtc::TimeMillis() - start;
  CollectAudioDeviceEvents(12, r, cost);
  ADM_LOG(LS_INFO, "ResetPlayout") << kCostTag << "AudioDeviceModuleImpl::ResetPlayout result: "
                                   << r << " Cost: Time(ms): " << cost;
  return r;
}

// Logs an event and passes it to the audio buffer. The first event of a module's life is followed
// by an extra one of type 0 carrying the Init duration. With an Init of 120 ms and a first
// InitPlayout of 20 ms, the buffer receives (9, 0, 20) and then (0, 0, 120); later calls send just
// their own event.
void AudioDeviceModuleImpl::CollectAudioDeviceEvents(int32_t type, int32_t result,
                                                     int64_t cost_ms) {
  ADM_LOG(LS_INFO, "CollectAudioDeviceEvents")
      << "Audio Device Period: " << type << " audioLayer: " << audio_layer_
      << " rslt: " << result << " timeCost: " << cost_ms;
  audio_device_buffer_.CollectAudioDeviceEvents(type, result, cost_ms);
  if (!init_cost_reported_) {
    // Never reset, not even by Terminate, so a second Init on the same module does not send its
    // duration.
    init_cost_reported_ = true;
    audio_device_buffer_.CollectAudioDeviceEvents(0, 0, init_cost_ms_);
  }
}

// ---------------------------------------------------------------------------
// Volumes, stereo and channels with their own checks.

int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t* volume_left, uint16_t* volume_right) {
  LogEntry("WaveOutVolume");
  if (!initialized_) return -1;
  uint16_t left = 0;
  uint16_t right = 0;
  if (_ptrAudioDevice->WaveOutVolume(left, right) == -1) return -1;
  *volume_left = left;
  *volume_right = right;
  ADM_LOG(LS_INFO, "WaveOutVolume") << "output: " << left << ", " << right;
  return 0;
}

// The output pointer may be null here, unlike in the ForwardOut getters. A negative device code is
// returned as it is and not reduced to -1, and the same holds for MicrophoneBoostLevelRange.
int32_t AudioDeviceModuleImpl::MicrophoneBoostLevel(float* level) {
  RTC_LOG(LS_VERBOSE) << "MicrophoneBoostLevel";
  if (!initialized_) return -1;
  float value = 0.0f;
  const int32_t r = _ptrAudioDevice->MicrophoneBoostLevel(value);
  if (r < 0) return r;
  if (level != nullptr) *level = value;
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostLevelRange(float* min_level, float* max_level,
                                                         float* step) {
  RTC_LOG(LS_VERBOSE) << "MicrophoneBoostLevelRange";
  if (!initialized_) return -1;
  float lo = 0.0f;
  float hi = 0.0f;
  float st = 0.0f;
  const int32_t r = _ptrAudioDevice->MicrophoneBoostLevelRange(lo, hi, st);
  if (r < 0) return r;
  // Each output is optional, so a caller can ask for the step alone by passing null for the other
  // two.
  if (min_level != nullptr) *min_level = lo;
  if (max_level != nullptr) *max_level = hi;
  if (step != nullptr) *step = st;
  return 0;
}

// The channel count can be changed only while playout is not initialized, so call this before
// InitPlayout or after playout has been stopped and released.
int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  LogEntryArgs("SetStereoPlayout", enable);
  if (!initialized_) return -1;
  if (_ptrAudioDevice->PlayoutIsInitialized()) {
    ADM_LOG(LS_ERROR, "SetStereoPlayout")
        << "unable to set stereo mode while playing side is initialized";
    return -1;
  }
  if (_ptrAudioDevice->SetStereoPlayout(enable) != 0) {
    ADM_LOG(LS_WARNING, "SetStereoPlayout") << "stereo playout is not supported";
    return -1;
  }
  // Updated only after the device has accepted the mode, which keeps the buffer's channel count in
  // step with the device: 2 for stereo, 1 for mono. SetStereoRecording follows the same order.
  audio_device_buffer_.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  LogEntryArgs("SetStereoRecording", enable);
  if (!initialized_) return -1;
  if (_ptrAudioDevice->RecordingIsInitialized()) {
    ADM_LOG(LS_WARNING, "SetStereoRecording") << "recording in stereo is not supported";
    return -1;
  }
  // Only -1 is taken as a refusal here, whereas SetStereoPlayout rejects every non-zero result.
  if (_ptrAudioDevice->SetStereoRecording(enable) == -1) {
    ADM_LOG(LS_WARNING, "SetStereoRecording") << "failed to change stereo recording";
    return -1;
  }
  audio_device_buffer_.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetRecordingChannel(const ChannelType channel) {
  const char* text = channel == kChannelLeft ? "(left)" : channel == kChannelBoth ? "(both)"
                                                                                   : "(right)";
  ADM_LOG(LS_INFO, "SetRecordingChannel") << "SetRecordingChannel" << text;
  if (!initialized_) return -1;
  bool stereo = false;
  // The query serves as a support check: its return code decides, and the flag it fills in is not
  // used.
  if (_ptrAudioDevice->StereoRecording(stereo) == -1) {
    ADM_LOG(LS_WARNING, "SetRecordingChannel") << "recording in stereo is not supported";
    return -1;
  }
  // The cast converts between two separate enums by number, so their left, right and both values
  // must agree. RecordingChannel depends on the same match in the other direction.
  return audio_device_buffer_.SetRecordingChannel(
      static_cast<AudioDeviceBuffer::ChannelType>(channel));
}

int32_t AudioDeviceModuleImpl::RecordingChannel(ChannelType* channel) {
  LogEntry("RecordingChannel");
  if (!initialized_) return -1;
  AudioDeviceBuffer::ChannelType value = AudioDeviceBuffer::kChannelBoth;
  if (audio_device_buffer_.RecordingChannel(value) == -1) return -1;
  *channel = static_cast<ChannelType>(value);
  const char* text = value == AudioDeviceBuffer::kChannelBoth   ? "output: both"
                     : value == AudioDeviceBuffer::kChannelLeft ? "output: left"
                                                                : "output: right";
  ADM_LOG(LS_INFO, "RecordingChannel") << text;
  return 0;
}

// ---------------------------------------------------------------------------
// Playout buffer, delays, raw files and sample rates.

int32_t AudioDeviceModuleImpl::SetPlayoutBuffer(const BufferType type, uint16_t size_ms) {
  const char* kind = type == kFixedBufferSize      ? "(fixed buffer, "
                     : type == kAdaptiveBufferSize ? "(adaptive buffer, "
                                                   : "(?, ";
  ADM_LOG(LS_INFO, "SetPlayoutBuffer") << "SetPlayoutBuffer" << kind << size_ms << "ms)";
  if (!initialized_) return -1;
  if (_ptrAudioDevice->PlayoutIsInitialized()) {
    ADM_LOG(LS_ERROR, "SetPlayoutBuffer")
        << "unable to modify the playout buffer while playing side is initialized";
    return -1;
  }
  if (type == kFixedBufferSize && (size_ms < 10 || size_ms > 250)) {
    ADM_LOG(LS_ERROR, "SetPlayoutBuffer") << "size parameter is out of range";
    return -1;
  }
  const int32_t r = _ptrAudioDevice->SetPlayoutBuffer(type, size_ms);
  if (r == -1) {
    ADM_LOG(LS_ERROR, "SetPlayoutBuffer")
        << "failed to set the playout buffer (error: " << LastError() << ")";
    return -1;
  }
  return r;
}

// Type and size are written together, and only if the device query succeeds; neither pointer may
// be null.
int32_t AudioDeviceModuleImpl::PlayoutBuffer(BufferType* type, uint16_t* size_ms) {
  LogEntry("PlayoutBuffer");
  if (!initialized_) return -1;
  BufferType buffer_type = kFixedBufferSize;
  uint16_t size = 0;
  if (_ptrAudioDevice->PlayoutBuffer(buffer_type, size) == -1) {
    ADM_LOG(LS_ERROR, "PlayoutBuffer") << "failed to retrieve the buffer type and size";
    return -1;
  }
  *type = buffer_type;
  *size_ms = size;
  ADM_LOG(LS_INFO, "PlayoutBuffer") << "output: type = " << buffer_type << ", sizeMS = " << size;
  return 0;
}

// Shared body of the two delay getters. It logs nothing on success or when refused before Init,
// just the given text when the device returns -1, and *delay_ms is then left unchanged.
int32_t AudioDeviceModuleImpl::DelayQuery(uint16_t* delay_ms, const char* failure, bool playout) {
  if (!initialized_) return -1;
  uint16_t delay = 0;
  const int32_t r = playout ? _ptrAudioDevice->PlayoutDelay(delay)
                            : _ptrAudioDevice->RecordingDelay(delay);
  if (r == -1) {
    ADM_LOG(LS_ERROR, playout ? "PlayoutDelay" : "RecordingDelay") << failure;
    return -1;
  }
  *delay_ms = delay;
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t* delay_ms) {
  return DelayQuery(delay_ms, "failed to retrieve the playout delay", true);
}

int32_t AudioDeviceModuleImpl::RecordingDelay(uint16_t* delay_ms) {
  return DelayQuery(delay_ms, "failed to retrieve the recording delay", false);
}

// Maps four public methods onto the buffer: output chooses the playout or the recording side,
// start chooses between beginning and ending the file. The device is not involved, though a
// successful Init is still required.
int32_t AudioDeviceModuleImpl::RawFile(const char* name, const char* file_name, bool output,
                                       bool start) {
  LogEntry(name);
  if (!initialized_) return -1;
  // A file name is needed only for starting; the two stop methods pass nullptr on purpose.
  if (start && file_name == nullptr) return -1;
  if (output) {
    return start ? audio_device_buffer_.StartOutputFileRecording(file_name)
                 : audio_device_buffer_.StopOutputFileRecording();
  }
  return start ? audio_device_buffer_.StartInputFileRecording(file_name)
               : audio_device_buffer_.StopInputFileRecording();
}

int32_t AudioDeviceModuleImpl::StartRawOutputFileRecording(const char* file_name) {
  return RawFile("StartRawOutputFileRecording", file_name, true, true);
}

int32_t AudioDeviceModuleImpl::StopRawOutputFileRecording() {
  return RawFile("StopRawOutputFileRecording", nullptr, true, false);
}

int32_t AudioDeviceModuleImpl::StartRawInputFileRecording(const char* file_name) {
  return RawFile("StartRawInputFileRecording", file_name, false, true);
}

int32_t AudioDeviceModuleImpl::StopRawInputFileRecording() {
  return RawFile("StopRawInputFileRecording", nullptr, false, false);
}

// Sets the rate on the device and reduces any non-zero answer to -1. The matching getter reads
// from the audio buffer instead, as do the playout counterparts.
int32_t AudioDeviceModuleImpl::SetRecordingSampleRate(const uint32_t samples_per_sec) {
  LogEntryArgs("SetRecordingSampleRate", samples_per_sec);
  if (!initialized_) return -1;
  return _ptrAudioDevice->SetRecordingSampleRate(samples_per_sec) != 0 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t* samples_per_sec) {
  if (!initialized_) return -1;
  const int32_t rate = audio_device_buffer_.RecordingSampleRate();
  // Tested while the value is still signed; after the cast below, -1 would look like a rate of
  // 4294967295.
  if (rate == -1) {
    ADM_LOG(LS_ERROR, "RecordingSampleRate") << "failed to retrieve the sample rate";
    return -1;
  }
  *samples_per_sec = static_cast<uint32_t>(rate);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutSampleRate(const uint32_t samples_per_sec) {
  LogEntryArgs("SetPlayoutSampleRate", samples_per_sec);
  if (!initialized_) return -1;
  return _ptrAudioDevice->SetPlayoutSampleRate(samples_per_sec) != 0 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t* samples_per_sec) {
  LogEntry("PlayoutSampleRate");
  if (!initialized_) return -1;
  const int32_t rate = audio_device_buffer_.PlayoutSampleRate();
  if (rate == -1) {
    ADM_LOG(LS_ERROR, "PlayoutSampleRate") << "failed to retrieve the sample rate";
    return -1;
  }
  *samples_per_sec = static_cast<uint32_t>(rate);
  LogResult("PlayoutSampleRate", ResultLine::kOutput, *samples_per_sec);
  return 0;
}

// ---------------------------------------------------------------------------
// Mobile device and route.

int32_t AudioDeviceModuleImpl::ResetAudioDevice() {
  LogEntry("ResetAudioDevice");
  // Not supported: refused rather than aborting the process.
  ADM_LOG(LS_ERROR, "ResetAudioDevice") << "Should never be called";
  return -1;
}

int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  LogEntryArgs("SetLoudspeakerStatus", enable);
  if (!initialized_) return -1;
  return _ptrAudioDevice->SetLoudspeakerStatus(enable) != 0 ? -1 : 0;
}

// The device writes directly into *enabled, without a local in between, so the pointer must be
// valid. The logged value is the 0 or -1 status, not the loudspeaker state.
int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool* enabled) {
  LogEntry("GetLoudspeakerStatus");
  if (!initialized_) return -1;
  const int32_t r = _ptrAudioDevice->GetLoudspeakerStatus(*enabled) != 0 ? -1 : 0;
  LogResult("GetLoudspeakerStatus", ResultLine::kNameOutput, r);
  return r;
}

// Works without Init. The property is set before the device is told, so code reading
// "app.bBackground" during the device call already sees the new state.
void AudioDeviceModuleImpl::SetBackgroundState(bool is_background) {
  ADM_LOG(LS_INFO, "SetBackgroundState") << " isBackground: " << static_cast<int>(is_background);
  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", is_background);
  _ptrAudioDevice->SetBackgroundState(is_background);
}

// ---------------------------------------------------------------------------
// Anomaly slot.

void AudioDeviceModuleImpl::ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  // The slot methods and the threshold setting act on the audio buffer alone and have no
  // initialized_ check, so they can be used at any point in the module's life.
  LogEntry("ConnectAudioDeviceAnomalySlot");
  audio_device_buffer_.ConnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceModuleImpl::DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  LogEntry("DisconnectAudioDeviceAnomalySlot");
  audio_device_buffer_.DisconnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceModuleImpl::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  LogEntry("ConfigAudioDeviceAnomalyThreshold");
  audio_device_buffer_.ConfigAudioDeviceAnomalyThreshold(threshold);
}

// ---------------------------------------------------------------------------
// Events of the platform device, relayed to the user's listener.

void AudioDeviceModuleImpl::OnAudioDeviceChanged(int32_t device_type) {
  // The device reaches these relay methods because Init registered this object as its listener.
  // They run on whatever thread makes the call and pass the event on synchronously, so a listener
  // that blocks holds up the caller. With no listener set, the event is dropped.
  ADM_LOG(LS_INFO, "OnAudioDeviceChanged") << "deviceType: " << device_type;
  if (listener_ != nullptr) listener_->OnAudioDeviceChangedEvent(device_type);
}

void AudioDeviceModuleImpl::OnAudioDeviceInterrupted(bool interrupted) {
  ADM_LOG(LS_INFO, "OnAudioDeviceInterrupted") << "interrupted: " << interrupted;
  if (listener_ != nullptr) listener_->OnAudioDeviceInterruptedEvent(interrupted);
}

void AudioDeviceModuleImpl::OnAudioSourceChanged() {
  ADM_LOG(LS_INFO, "OnAudioSourceChanged");
  if (listener_ != nullptr) listener_->OnAudioSourceChangedEvent();
}

void AudioDeviceModuleImpl::OnAudioDeviceReserved1(int32_t value) {
  // The two reserved events are relayed without a log line, unlike the other relays.
  if (listener_ != nullptr) listener_->OnAudioDeviceReservedEvent1(value);
}

void AudioDeviceModuleImpl::OnAudioDeviceReserved2(int32_t value) {
  if (listener_ != nullptr) listener_->OnAudioDeviceReservedEvent2(value);
}

void AudioDeviceModuleImpl::IOSAudioRouteChangeCallback(int32_t device_type) {
  ADM_LOG(LS_INFO, "IOSAudioRouteChangeCallback") << "deviceType: " << device_type;
  if (listener_ != nullptr) listener_->OnIOSAudioRouteChangeEvent(device_type);
}

}  // namespace webrtc
