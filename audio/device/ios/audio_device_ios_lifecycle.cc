// Construction, initialisation, start, stop and the restart operations.
#include <atomic>
#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/system_wrappers/metrics.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/audio_device_ios.h"
#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"
#include "platform/thread/thread.h"

namespace webrtc {

// Brings up, runs and tears down one audio unit that playout and recording share. InitPlayout()
// and InitRecording() both lead to InitPlayOrRecord(), which creates the unit, begins the session,
// sizes the buffers and initialises the unit; the second direction finds audio_is_initialized_ set
// and skips this. The start calls start the unit when the other direction is idle and otherwise
// join the running one, and the stop calls shut it down only when the other direction is idle too.
// ResetDevice() chains stop, init and start, with is_resetting_ protecting the saved session
// configurations. Refused starts are reported through error codes in the property database as well
// as the return value.
#define LOGI() RTC_LOG(LS_INFO) << "AudioDeviceIOS::"
#define LOG_ENTRY(name) LOGI() << name

namespace {

rtc::PropertyDatabase* Db() { return rtc::PropertyDatabase::Instance(); }

std::string ThreadDescription() {
  return IosLogFormat("<Thread: %p>{number = %d, name = %s}", (void*)pthread_self(),
                      static_cast<int>(plat::CurrentThreadId()), plat::CurrentThreadName().c_str());
}

// Filled by the first StopPlayout() that gets to its statistics and then reused by later ones,
// whichever device they belong to. It is atomic because it is read and written without a lock.
std::atomic<metrics::Histogram*> g_glitch_histogram{nullptr};

}  // namespace

// Must run on the thread that is to serve as the device thread, since the current one is stored.
// The defaults hold until SetConfig() replaces config_ as a whole. The observer gets a plain
// pointer to this object and so must not call it after destruction.
AudioDeviceIOS::AudioDeviceIOS() : thread_(rtc::Thread::Current()) {
  config_.enable_voip_mode = true;
  config_.audio_mode = 3;
  config_.audio_source = 7;
  config_.audio_sample_rate = 16000;
  config_.external_audio_record_samplerate = 16000;
  config_.external_audio_record_channels = 1;
  config_.external_audio_play_samplerate = 16000;
  config_.external_audio_play_channels = 1;
  LOGI() << "ctor" << ThreadDescription();
  audio_session_observer_ = std::make_shared<RTCAudioSessionDelegateAdapter>(this);
}

AudioDeviceIOS::~AudioDeviceIOS() {
  LOGI() << "~dtor" << ThreadDescription();
  audio_session_observer_.reset();
  // Comes before the buffers are released, because the callbacks of a running unit use them.
  AudioDeviceIOS::Terminate();
  record_audio_buffer_ = RecordBuffer();
  fine_audio_buffer_.reset();
  audio_unit_.reset();
  // Removes messages still queued for this object, which would otherwise be delivered after it is
  // gone.
  rtc::MessageQueueRegistry::Clear(this);
}

void AudioDeviceIOS::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  LOG_ENTRY("AttachAudioBuffer");
  audio_device_buffer_ = audio_buffer;
}

int32_t AudioDeviceIOS::SetConfig(const AudioDeviceConfig& config) {
  config_ = config;
  return 0;
}

// Repeated calls return 0 without touching the parameters. The values set here are provisional:
// frames per I/O buffer is 0 until SetupAudioBuffersForActiveAudioSession() reads the real
// session. The last field is 10 ms of audio, so a rate of 48000 gives 480.
int32_t AudioDeviceIOS::Init() {
  LOG_ENTRY("Init");
  if (initialized_) return 0;
  int rate = RTCAudioSessionConfiguration::GetPreferredSampleRate();
  playout_parameters_ = {rate, config_.enable_stereo_render ? 2u : 1u, 0,
                         static_cast<size_t>(rate / 100)};
  rate = RTCAudioSessionConfiguration::GetPreferredSampleRate();
  record_parameters_ = {rate, config_.enable_stereo_capture ? 2u : 1u, 0,
                        static_cast<size_t>(rate / 100)};
  UpdateAudioDevicebuffer();
  initialized_ = true;
  return 0;
}

// Copies the current rates and channel counts into the attached device buffer, and must run again
// whenever those parameters change. Without a buffer it logs an error and returns, and Init()
// still succeeds.
void AudioDeviceIOS::UpdateAudioDevicebuffer() {
  LOG_ENTRY("UpdateAudioDevicebuffer");
  if (!audio_device_buffer_) {
    RTC_LOG(LS_ERROR) << "UpdateAudioDevicebuffer: no device buffer attached";
    return;
  }
  audio_device_buffer_->SetPlayoutSampleRate(playout_parameters_.sample_rate);
  audio_device_buffer_->SetPlayoutChannels(playout_parameters_.channels);
  audio_device_buffer_->SetRecordingSampleRate(record_parameters_.sample_rate);
  audio_device_buffer_->SetRecordingChannels(record_parameters_.channels);
}

int32_t AudioDeviceIOS::Terminate() {
  LOG_ENTRY("Terminate");
  if (!initialized_) return 0;
  // With both directions running, this call only clears playing_, because recording still needs
  // the unit. StopRecording() then finds playout idle and shuts the unit down.
  StopPlayout();
  StopRecording();
  initialized_ = false;
  return 0;
}

bool AudioDeviceIOS::Initialized() const { return initialized_; }
// Both directions answer from the same flag, as they share one unit. After InitPlayout() alone,
// RecordingIsInitialized() is true as well.
bool AudioDeviceIOS::PlayoutIsInitialized() const { return audio_is_initialized_; }
bool AudioDeviceIOS::RecordingIsInitialized() const { return audio_is_initialized_; }
bool AudioDeviceIOS::Playing() const { return playing_ != 0; }
bool AudioDeviceIOS::Recording() const { return recording_ != 0; }

int32_t AudioDeviceIOS::GetPlayoutAudioParameters(AudioParameters* params) const {
  LOG_ENTRY("GetPlayoutAudioParameters");
  *params = playout_parameters_;
  return 0;
}

int32_t AudioDeviceIOS::GetRecordAudioParameters(AudioParameters* params) const {
  LOG_ENTRY("GetRecordAudioParameters");
  *params = record_parameters_;
  return 0;
}

// The request flag is set before the outcome is known and stays set on failure. Error code 5 is
// published only if the interruption key is set; otherwise a failure leaves the code at 0 and
// shows only in the -1.
int32_t AudioDeviceIOS::InitPlayout() {
  LOG_ENTRY("InitPlayout");
  playout_requested_ = 1;
  Db()->SetInt(true, "speaker.iErrorCode", 0);
  if (audio_is_initialized_ || InitPlayOrRecord()) {
    audio_is_initialized_ = true;
    return 0;
  }
  RTC_LOG(LS_ERROR) << "InitPlayout" << ": " << "InitPlayOrRecord failed for InitPlayout!";
  if (Db()->GetBool(true, "mic.bInterrupt", false)) Db()->SetInt(true, "speaker.iErrorCode", 5);
  return -1;
}

int32_t AudioDeviceIOS::InitRecording() {
  LOG_ENTRY("InitRecording");
  record_requested_ = 1;
  // Has to be set before InitPlayOrRecord(), which creates the unit and picks the session scene
  // from it. If playout was initialised first, the existing unit is kept and its input is switched
  // on later, in StartRecording().
  record_enabled_ = true;
  Db()->SetInt(true, "mic.iErrorCode", 0);
  if (audio_is_initialized_ || InitPlayOrRecord()) {
    audio_is_initialized_ = true;
    return 0;
  }
  RTC_LOG(LS_ERROR) << "InitRecording" << ": " << "InitPlayOrRecord failed for InitRecording!";
  if (Db()->GetBool(true, "mic.bInterrupt", false)) Db()->SetInt(true, "mic.iErrorCode", 5);
  return -1;
}

// Returns true only with an initialised unit. The order matters: the unit must exist before it can
// be initialised, and the session must have begun and be configured before its real rate and
// buffer duration can be read.
bool AudioDeviceIOS::InitPlayOrRecord() {
  LOG_ENTRY("InitPlayOrRecord");
  UpdateAudioSessionPortInfo();
  headset_high_quality_ = IsHighQualityWiredHeadset();
  if (!CreateAudioUnit()) return false;
  // During a reset the configurations saved earlier are still in place. Saving the current one
  // again would record the settings of the call as those of the user, and the final shutdown would
  // restore the wrong ones.
  if (!is_resetting_) {
    RTCAudioSessionConfiguration::setUserConfiguration(
        RTCAudioSessionConfiguration::currentConfiguration());
    auto webrtc_config = std::make_shared<RTCAudioSessionConfiguration>();
    webrtc_config->outputNumberOfChannels = config_.enable_stereo_render ? 2 : 1;
    webrtc_config->inputNumberOfChannels = config_.enable_stereo_capture ? 2 : 1;
    RTCAudioSessionConfiguration::setWebRTCConfiguration(webrtc_config);
  }
  auto session = RTCAudioSession::sharedInstance();
  // Registered before isInterrupted() is read, so an interruption that begins between the two
  // steps still reaches the delegate.
  session->pushDelegate(audio_session_observer_);
  is_interrupted_ = session->isInterrupted();
  // Held until the unit is initialised and released on both ways out. ConfigureAudioSession()
  // takes the same lock again inside this section, so it relies on nested locking.
  session->lockForConfiguration();
  RTCAudioSessionError error;
  if (!session->beginWebRTCSession(&error)) {
    session->unlockForConfiguration();
    IOS_AUDIO_LOG(LS_ERROR, "InitPlayOrRecord")
        << IosLogFormat("Failed to begin WebRTC session: %s", error.description.c_str());
    return false;
  }
  session->updateAudioSessionConfigurationWithScene(GetAudioSessionScene(record_enabled_));
  bool result = false;
  // ConfigureAudioSession() also returns false when the session was configured before, so an
  // active session is accepted as well. If playing is not allowed, the unit stays uninitialised
  // and the result is false.
  if (session->canPlayOrRecord() && (ConfigureAudioSession() || session->isActive())) {
    // Fills the playout and record parameters that the next call passes to the unit.
    SetupAudioBuffersForActiveAudioSession();
    // A unit that cannot be initialised is no working unit: report it.
    result = audio_unit_->Initialize(record_parameters_.sample_rate, record_parameters_.channels,
                                     playout_parameters_.sample_rate, playout_parameters_.channels);
    if (!result) {
      IOS_AUDIO_LOG(LS_ERROR, "InitPlayOrRecord") << "Failed to initialize the audio unit.";
    }
  }
  session->unlockForConfiguration();
  return result;
}

// Replaces any unit held so far. On failure audio_unit_ is left null, which the start calls test
// for and answer with -1.
bool AudioDeviceIOS::CreateAudioUnit() {
  LOG_ENTRY("CreateAudioUnit");
  audio_unit_ = std::make_unique<VoiceProcessingAudioUnit>(this);
  // Changes the member and not a local copy, so the scene that InitPlayOrRecord() chooses
  // afterwards is also one without recording.
  if (config_.use_external_audio_recorder) record_enabled_ = false;
  const int32_t scene = GetAudioSessionScene(record_enabled_);
  audio_unit_->EnableInput(record_enabled_, scene == 0, scene == 0);
  if (!audio_unit_->Init()) {
    audio_unit_.reset();
    return false;
  }
  return true;
}

bool AudioDeviceIOS::ConfigureAudioSession() {
  IOS_AUDIO_LOG(LS_INFO, "ConfigureAudioSession") << "Configuring audio session.";
  // False here means "nothing to do" and not "failed", so a caller cannot take the result alone as
  // an error.
  if (has_configured_session_) {
    IOS_AUDIO_LOG(LS_WARNING, "ConfigureAudioSession") << "Audio session already configured.";
    return false;
  }
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  const bool result = session->configureWebRTCSession(nullptr);
  session->unlockForConfiguration();
  if (result) {
    has_configured_session_ = true;
    IOS_AUDIO_LOG(LS_INFO, "ConfigureAudioSession") << "Configured audio session.";
  } else {
    IOS_AUDIO_LOG(LS_INFO, "ConfigureAudioSession") << "Failed to configure audio session.";
  }
  // Runs after a failed configuration too, so the speaker and port information is refreshed in
  // either case.
  UpdateSpeakerStats();
  UpdateAudioSessionPortInfo();
  return result;
}

// The flag makes a second call harmless: it logs a warning and leaves the session alone. Clearing
// it lets the next ConfigureAudioSession() do its work again.
void AudioDeviceIOS::UnconfigureAudioSession() {
  IOS_AUDIO_LOG(LS_INFO, "UnconfigureAudioSession") << "Unconfiguring audio session.";
  if (!has_configured_session_) {
    IOS_AUDIO_LOG(LS_WARNING, "UnconfigureAudioSession") << "Audio session already unconfigured.";
    return;
  }
  auto session = RTCAudioSession::sharedInstance();
  session->lockForConfiguration();
  session->unconfigureWebRTCSession(nullptr);
  session->unlockForConfiguration();
  has_configured_session_ = false;
  IOS_AUDIO_LOG(LS_INFO, "UnconfigureAudioSession") << "Unconfigured audio session.";
}

// Takes the rate and buffer duration the session really has, since the preferred values are only a
// request. Abnormal values are logged but not rejected, so the caller gets no error from here.
void AudioDeviceIOS::SetupAudioBuffersForActiveAudioSession() {
  LOG_ENTRY("SetupAudioBuffersForActiveAudioSession");
  auto session = RTCAudioSession::sharedInstance();
  const double sample_rate = session->sampleRate();
  const double io_buffer_duration = session->IOBufferDuration();
  IOS_AUDIO_LOG(LS_INFO, "SetupAudioBuffersForActiveAudioSession") << session->description();
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  if (webrtc_config->sampleRate != sample_rate) {
    IOS_AUDIO_LOG(LS_WARNING, "SetupAudioBuffersForActiveAudioSession")
        << "Unable to set the preferred sample rate";
  }
  const int rate = static_cast<int>(sample_rate);
  // Adding 0.5 rounds to the nearest frame. At 48000 Hz and 0.021333 s the product is 1023.984,
  // which becomes 1024; plain truncation would give 1023.
  const size_t frames = static_cast<size_t>(static_cast<double>(rate) * io_buffer_duration + 0.5);
  const size_t out_channels = static_cast<size_t>(webrtc_config->outputNumberOfChannels);
  const size_t in_channels = static_cast<size_t>(webrtc_config->inputNumberOfChannels);
  playout_parameters_ = {rate, out_channels, frames, static_cast<size_t>(rate / 100)};
  if (frames == 0 || rate < 1 || out_channels == 0) {
    IOS_AUDIO_LOG(LS_WARNING, "SetupAudioBuffersForActiveAudioSession")
        << "playout param abnormal, sr:" << sample_rate << "ch:" << out_channels
        << "du:" << io_buffer_duration;
  }
  record_parameters_ = {rate, in_channels, frames, static_cast<size_t>(rate / 100)};
  if (frames == 0 || rate < 1 || in_channels == 0) {
    IOS_AUDIO_LOG(LS_WARNING, "SetupAudioBuffersForActiveAudioSession")
        << "record param abnormal, sr:" << sample_rate << "ch:" << in_channels
        << "du:" << io_buffer_duration;
  }
  IOS_AUDIO_LOG(LS_INFO, "SetupAudioBuffersForActiveAudioSession")
      << " frames per I/O buffer: " << frames;
  IOS_AUDIO_LOG(LS_INFO, "SetupAudioBuffersForActiveAudioSession")
      << " bytes per I/O buffer: " << out_channels * 2 * frames;
  UpdateAudioDevicebuffer();
  // Without a device buffer the parameters above are still updated, but fine_audio_buffer_ is left
  // as it was.
  if (!audio_device_buffer_) return;
  // The last argument is twice the size of one I/O buffer in bytes. For stereo with 480 frames,
  // one buffer is 2 * 2 * 480 = 1920 bytes, so 3840 is passed. The size depends on rate and
  // duration, so a rate change needs a new object.
  fine_audio_buffer_ = std::make_unique<FineAudioBuffer>(
      audio_device_buffer_, playout_parameters_.sample_rate, 2 * out_channels * 2 * frames);
}

namespace {

// Publishes the reason of a refused start; returns nothing.
void ClassifyStartFailure(OSStatus status, bool recording, const char* background_text,
                          const char* occupied_text, const char* func) {
  const bool background = Db()->GetBool(true, "app.bBackground", false);
  const bool interrupted = Db()->GetBool(true, "mic.bInterrupt", false);
  int code = 0;
  const char* text = nullptr;
  // Being in the background counts only together with one of these two statuses, and it wins over
  // an interruption. With any other status the interruption key alone decides.
  if ((status == plat::kAudioIoErr_CannotStartRecording ||
       status == plat::kAudioIoErr_CannotStartPlaying) &&
      background) {
    code = 6;
    text = background_text;
  } else if (interrupted) {
    code = 5;
    text = occupied_text;
  } else {
    // Neither cause applies, so the codes keep the 0 that the start call wrote before trying.
    return;
  }
  if (recording) Db()->SetInt(true, "mic.iErrorCode", code);
  // Written for both directions: a refused recording marks microphone and speaker, a refused
  // playout only the speaker.
  Db()->SetInt(true, "speaker.iErrorCode", code);
  IOS_AUDIO_LOG(LS_ERROR, func) << text;
}

}  // namespace

int32_t AudioDeviceIOS::StartPlayout() {
  LOG_ENTRY("StartPlayout");
  if (fine_audio_buffer_) fine_audio_buffer_->ResetPlayout();
  playout_requested_ = 1;
  Db()->SetInt(true, "speaker.iErrorCode", 0);
  if (!audio_unit_) {
    IOS_AUDIO_LOG(LS_ERROR, "StartPlayout") << "StartPlayout without an audio unit.";
    return -1;
  }
  // The unit is started here only if recording is idle and the unit is initialised. If recording
  // runs, or the unit is in another state, the call just sets playing_ and succeeds.
  if (!recording_ && audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized) {
    const OSStatus status = audio_unit_->Start();
    if (status != 0) {
      IOS_AUDIO_LOG(LS_ERROR, "StartPlayout")
          << IosLogFormat("StartPlayout failed to start audio unit:%d", static_cast<int>(status));
      ClassifyStartFailure(status, false, "StartPlayout failed, kAdmErrBackgroundStart",
                           "StartPlayout failed, kAdmErrDeviceOccupied", "StartPlayout");
      return -1;
    }
    IOS_AUDIO_LOG(LS_INFO, "StartPlayout") << "Voice-Processing I/O audio unit is now started";
  }
  playing_ = 1;
  // Restarts the count that StopPlayout() divides by the number of glitches.
  num_playout_callbacks_ = 0;
  UpdateMediaVolume();
  return 0;
}

int32_t AudioDeviceIOS::StartRecording() {
  LOG_ENTRY("StartRecording");
  if (fine_audio_buffer_) fine_audio_buffer_->ResetRecord();
  record_requested_ = 1;
  if (!audio_unit_) {
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording") << "StartRecording without an audio unit.";
    return -1;
  }
  if (!record_enabled_) IOS_AUDIO_LOG(LS_ERROR, "StartRecording") << "StartRecording, but not pub!";
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  // The configured channel counts can differ from those the unit was initialised with. A reset
  // runs the initialisation again and recomputes the parameters, which needs a direction to be
  // running; with both idle ResetRecording() returns 0 at once.
  if (static_cast<size_t>(webrtc_config->outputNumberOfChannels) != playout_parameters_.channels ||
      static_cast<size_t>(webrtc_config->inputNumberOfChannels) != record_parameters_.channels) {
    IOS_AUDIO_LOG(LS_WARNING, "StartRecording") << "parameters channel not match, reset first";
    const int32_t rc = ResetRecording();
    if (rc != 0) return rc;
  }
  record_enabled_ = true;
  UpdateAudioSessionScene(GetAudioSessionScene(true));
  Db()->SetInt(true, "mic.iErrorCode", 0);
  Db()->SetInt(true, "speaker.iErrorCode", 0);
  // Checked a second time because the reset above may have replaced or dropped the unit.
  if (!audio_unit_) {
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording") << "StartRecording without an audio unit.";
    return -1;
  }
  // The first direction to run starts the unit. When playout already runs, the code goes on below
  // and switches input on in the existing unit.
  if (!playing_ && audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized) {
    const OSStatus status = audio_unit_->Start();
    if (status == 0) {
      IOS_AUDIO_LOG(LS_INFO, "StartRecording") << "Voice-Processing I/O audio unit is now started";
      recording_ = 1;
      return 0;
    }
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording")
        << IosLogFormat("StartRecording failed to start audio unit:%d", static_cast<int>(status));
    ClassifyStartFailure(status, true, "StartRecording failed, kAdmErrBackgroundStart",
                         "StartRecording failed, kAdmErrDeviceOccupied", "StartRecording");
    return -1;
  }
  IOS_AUDIO_LOG(LS_INFO, "StartRecording")
      << "StartRecording, current is playing, should restart audio unit.";
  const int32_t scene = GetAudioSessionScene(true);
  const int status = audio_unit_->EnableInput(true, scene == 0, scene == 0);
  UpdateSpeakerStats();
  // recording_ is set only once input is on, so a refusal leaves the flag as it was and playout
  // marked as running.
  if (status == 0) {
    recording_ = 1;
    return 0;
  }
  IOS_AUDIO_LOG(LS_ERROR, "StartRecording")
      << IosLogFormat("StartRecording failed to EnableInput:%d", status);
  ClassifyStartFailure(status, true, "StartRecording failed, kAdmErrBackgroundStart",
                       "StartRecording failed, kAdmErrDeviceOccupied", "StartRecording");
  return -1;
}

// The request flag is cleared even when playout is not running. The unit and session go down only
// if recording is idle too.
int32_t AudioDeviceIOS::StopPlayout() {
  LOG_ENTRY("StopPlayout");
  playout_requested_ = 0;
  if (!audio_is_initialized_ || !playing_) return 0;
  if (!recording_) {
    ShutdownPlayOrRecord();
    audio_is_initialized_ = false;
  }
  playing_ = 0;
  const int64_t glitches = num_detected_playout_glitches_;
  // An average of callbacks per glitch: 5000 callbacks and 4 glitches give 1250. Without glitches
  // there is nothing to divide by, and 100000, the upper bound of the histogram, is reported.
  const int average =
      glitches >= 1 ? static_cast<int>(num_playout_callbacks_ / glitches) : 100000;
  metrics::Histogram* h = g_glitch_histogram.load();
  if (!h) {
    h = metrics::HistogramFactoryGetCounts("WebRTC.Audio.AveragePlayoutCallbacksBetweenGlitches",
                                           1, 100000, 50);
    g_glitch_histogram = h;
  }
  metrics::HistogramAdd(h, average);
  IOS_AUDIO_LOG(LS_INFO, "StopPlayout")
      << IosLogFormat("Average number of playout callbacks between glitches: %d", average);
  return 0;
}

int32_t AudioDeviceIOS::StopRecording() {
  LOG_ENTRY("StopRecording");
  record_requested_ = 0;
  if (!audio_is_initialized_ || !recording_) return 0;
  if (!playing_) {
    ShutdownPlayOrRecord();
    audio_is_initialized_ = false;
  }
  recording_ = 0;
  // Playout goes on, so the session is moved to the scene without recording while the unit stays
  // alive.
  if (playing_) {
    UpdateAudioSessionScene(GetAudioSessionScene(false));
    UpdateSpeakerStats();
  }
  // Cleared so that a unit created later for playout alone has no input. InitRecording() and
  // StartRecording() set it again.
  record_enabled_ = false;
  if (playing_ && audio_unit_) {
    IOS_AUDIO_LOG(LS_INFO, "StopRecording")
        << "StopRecording, current is playing, should restart audio unit.";
    const int32_t scene = GetAudioSessionScene(false);
    // Turns input off in the unit that playout still uses. If playout was idle, the shutdown above
    // has already released the unit.
    audio_unit_->EnableInput(false, scene == 0, scene == 0);
  }
  return 0;
}

// Undoes InitPlayOrRecord(). The unit is stopped and released before the session is changed, so it
// does not run on a session that is being taken apart.
void AudioDeviceIOS::ShutdownPlayOrRecord() {
  LOG_ENTRY("ShutdownPlayOrRecord");
  if (audio_unit_) {
    audio_unit_->Stop();
    audio_unit_.reset();
  }
  auto session = RTCAudioSession::sharedInstance();
  // Removed before the session is reconfigured, so the changes made below are not reported back to
  // this device.
  session->removeDelegate(audio_session_observer_);
  session->lockForConfiguration();
  // In a reset both saved configurations must survive, because InitPlayOrRecord() will not save
  // them again. In a real shutdown the category of the user is restored and the WebRTC
  // configuration dropped.
  if (!is_resetting_) {
    auto user = RTCAudioSessionConfiguration::userConfiguration();
    if (user) session->resetConfigurationCategory(*user, false, nullptr);
    RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
  }
  UnconfigureAudioSession();
  session->endWebRTCSession(nullptr);
  session->unlockForConfiguration();
  // Lets go of the local reference before the shared instance is freed.
  session.reset();
  RTCAudioSession::freeInstance();
}

namespace {

// Log texts of one reset direction.
struct ResetTexts {
  const char* state;
  const char* no_interruption_end;
  const char* interrupted;
  const char* begin;
  const char* end;
};

// The texts carry the class prefix although LOGI() adds it too, so the prefix appears twice in the
// log. The event tests count that doubled form, so changing it here breaks them.
constexpr ResetTexts kResetRecordingTexts = {
    "AudioDeviceIOS::ResetRecording play:",
    "AudioDeviceIOS::ResetRecording, did not received interruption end notification, "
    "try to recover. ",
    "AudioDeviceIOS::ResetRecording, Current is interrupt, skip reset",
    "AudioDeviceIOS::ResetRecording begin...",
    "AudioDeviceIOS::ResetRecording end...record_rc:",
};

constexpr ResetTexts kResetPlayoutTexts = {
    "AudioDeviceIOS::ResetPlayout play:",
    "AudioDeviceIOS::ResetPlayout, did not received interruption end notification, "
    "try to recover. ",
    "AudioDeviceIOS::ResetPlayout, Current is interrupt, skip reset",
    "AudioDeviceIOS::ResetPlayout begin...",
    "AudioDeviceIOS::ResetPlayout end...record_rc:",
};

}  // namespace

int32_t AudioDeviceIOS::ResetRecording() { return ResetDevice(false); }

int32_t AudioDeviceIOS::ResetPlayout() { return ResetDevice(true); }

// Restarts whatever was running and returns 0 if nothing was. The argument selects the log texts
// and which direction is initialised; the stop and start steps are the same for both.
int32_t AudioDeviceIOS::ResetDevice(bool playout) {
  const ResetTexts& texts = playout ? kResetPlayoutTexts : kResetRecordingTexts;
  LOGI() << texts.state << playing_.load() << " record:" << recording_.load();
  if (!playing_ && !recording_) return 0;
  // A key that is still set is taken as an end notification that never came. Handling the end
  // replaces the reset, and 0 is returned without looking at its outcome.
  if (Db()->GetBool(true, "mic.bInterrupt", false)) {
    LOGI() << texts.no_interruption_end;
    OnInterruptionEnd();
    return 0;
  }
  if (is_interrupted_) {
    RTC_LOG(LS_WARNING) << texts.interrupted;
    return 0;
  }
  LOGI() << texts.begin;
  // Remembered now because the stop calls clear both flags, and the start calls below need to know
  // what was running.
  const bool was_playing = playing_ != 0;
  const bool was_recording = recording_ != 0;
  // Has to be set before the stops and stay set through the init, since both the shutdown and
  // InitPlayOrRecord() test it. It is cleared before the start calls, so they run outside the
  // reset.
  is_resetting_ = 1;
  StopPlayout();
  StopRecording();
  // The stop calls cleared the request flags. They are put back at once, so the wish to run is
  // kept even if the initialisation below fails.
  if (was_playing) playout_requested_ = 1;
  if (was_recording) record_requested_ = 1;
  int32_t status;
  if (!playout) {
    status = InitRecording();
    is_resetting_ = 0;
    if (status != 0) LOGI() << "ResetRecording fail end...";
  } else {
    Db()->SetInt(true, "speaker.iErrorCode", 0);
    // One initialisation serves both directions, but StopRecording() switched input off and only
    // InitRecording() switches it on again. InitPlayout() is therefore enough only when recording
    // was not running.
    if (was_recording) {
      status = InitRecording();
      if (status != 0) LOGI() << "ResetPlayout InitRecording failed:" << status;
    } else {
      status = InitPlayout();
      if (status != 0) LOGI() << "ResetPlayout InitPlayout failed:" << status;
    }
    is_resetting_ = 0;
  }
  if (status != 0) return -1;  // both directions are down: the caller must know
  // Recording goes first and starts the unit while playout is idle; StartPlayout() then finds
  // recording_ set and just joins. Playout is tried even if recording failed, and either failure
  // makes the result -1.
  const int32_t record_rc = was_recording ? StartRecording() : 0;
  const int32_t play_rc = was_playing ? StartPlayout() : 0;
  UpdateSpeakerStats();
  LOGI() << texts.end << record_rc << " play_rc:" << play_rc;
  return (record_rc != 0 || play_rc != 0) ? -1 : 0;
}

void AudioDeviceIOS::PublishDeviceEvent(int type, int64_t cost_ms) {
  // Without an attached device buffer the event is dropped silently.
  if (audio_device_buffer_) audio_device_buffer_->CollectAudioDeviceEvents(type, 0, cost_ms);
}

}  // namespace webrtc
