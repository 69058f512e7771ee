/*
 * Models an audio session as plain fields guarded by one mutex, with the route computed from them
 * on demand. A setter records its call, gives a scripted failure the chance to stop it, then
 * stores the value; rate, buffer and channel preferences also pass through ApplyHardwareLocked,
 * which turns them into current values while the session is active. Calls that announce something
 * change state under the lock, release it, and then post the notification. Output volume has its
 * own observers, called from copies outside the lock, with a count of calling threads so that
 * removal can wait for them.
 */
#include "platform/audio_session/audio_session.h"

#include <cmath>
#include <sstream>

#include "platform/notify/notify.h"

namespace plat {

// The extern declarations in the header give these arrays external linkage; a namespace-scope
// const would otherwise be private to its translation unit. Categories are compared by content
// after being copied into a std::string, so a caller may pass an equal string of its own.
const char kAudioSessionCategoryAmbient[] = "Ambient";
const char kAudioSessionCategorySoloAmbient[] = "SoloAmbient";
const char kAudioSessionCategoryPlayback[] = "Playback";
const char kAudioSessionCategoryRecord[] = "Record";
const char kAudioSessionCategoryPlayAndRecord[] = "PlayAndRecord";
const char kAudioSessionCategoryMultiRoute[] = "MultiRoute";
const char kAudioSessionModeDefault[] = "Default";
const char kAudioSessionModeVoiceChat[] = "VoiceChat";
const char kAudioSessionModeVideoChat[] = "VideoChat";
const char kAudioSessionModeMeasurement[] = "Measurement";
const char kAudioSessionPortBuiltInMic[] = "MicrophoneBuiltIn";
const char kAudioSessionPortHeadsetMic[] = "MicrophoneWired";
const char kAudioSessionPortBuiltInReceiver[] = "Receiver";
const char kAudioSessionPortBuiltInSpeaker[] = "Speaker";
const char kAudioSessionPortHeadphones[] = "Headphones";
const char kAudioSessionPortBluetoothA2DP[] = "BluetoothA2DPOutput";
const char kAudioSessionPortBluetoothHFP[] = "BluetoothHFP";
const char kAudioSessionPortBluetoothLE[] = "BluetoothLE";
const char kAudioSessionPortUSBAudio[] = "USBAudio";
const char kAudioSessionPortLineOut[] = "LineOut";
const char kAudioSessionPortHDMI[] = "HDMIOutput";
const char kAudioSessionErrorDomain[] = "lumen.platform.AudioSession";

namespace {

// Uses default stream formatting, at most six significant digits without trailing zeros, so trace
// entries read "48000" and "0.02", where std::to_string would give "48000.000000". Large values
// switch to exponents: 1000000 becomes "1e+06".
std::string Num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The UID is built from type and name, as in "Speaker:Speaker", so plugging the same kind of
// device under the same name again yields an equal port description.
AudioSessionPortDescription Port(const char* type, const std::string& name) {
  return {type, name, std::string(type) + ":" + name};
}

}  // namespace

// Gives, for example, <AudioSessionRouteDescription inputs = (MicrophoneBuiltIn "Built-In
// Microphone"); outputs = (Speaker "Speaker")>. An empty side prints as "()", and the index test
// puts commas only between ports.
std::string AudioSessionRouteDescription::description() const {
  std::ostringstream s;
  s << "<AudioSessionRouteDescription inputs = (";
  for (size_t i = 0; i < inputs.size(); ++i)
    s << (i ? ", " : "") << inputs[i].portType << " \"" << inputs[i].portName << "\"";
  s << "); outputs = (";
  for (size_t i = 0; i < outputs.size(); ++i)
    s << (i ? ", " : "") << outputs[i].portType << " \"" << outputs[i].portName << "\"";
  s << ")>";
  return s.str();
}

// The instance is created on first use, which the language makes thread-safe for a local static,
// and is never deleted, so code running during process exit can still reach it.
AudioSession& AudioSession::shared() {
  static AudioSession* session = new AudioSession();
  return *session;
}

// No lock is needed here, as no other thread can know the object yet.
AudioSession::AudioSession() { ResetLocked(); }

// Requires mutex_ once the object is shared. Volume observers and next_volume_token_ are left out
// on purpose of the reset list, so old tokens stay valid and unique. Nothing is posted, even when
// the route or volume changes.
void AudioSession::ResetLocked() {
  category_ = kAudioSessionCategorySoloAmbient;
  options_ = 0;
  mode_ = kAudioSessionModeDefault;
  active_ = false;
  sample_rate_ = 48000.0;
  // Zero stands for "no preference" in the rate, buffer and channel preferences:
  // ApplyHardwareLocked acts only on values above zero.
  preferred_rate_ = 0;
  io_duration_ = 0.02;
  preferred_io_ = 0;
  in_channels_ = 1;
  out_channels_ = 2;
  preferred_in_ = 0;
  preferred_out_ = 0;
  max_in_ = 1;
  max_out_ = 2;
  input_gain_ = 1.0f;
  input_available_ = true;
  input_sources_.clear();
  input_source_.reset();
  output_source_.reset();
  preferred_input_.reset();
  silence_hint_ = false;
  output_volume_ = 0.5f;
  override_ = 0;
  plugged_.reset();
  plugged_name_.clear();
  pinned_rate_.reset();
  io_quantum_ = 0;
  failures_.clear();
  trace_.clear();
}

void AudioSession::reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ResetLocked();
}

// Declares a local guard, so the lock lasts until the enclosing braces close. Functions that post
// a notification wrap it in an inner block for that reason.
#define LOCKED std::lock_guard<std::recursive_mutex> lock(mutex_)

// The getters return by value, and the result is copied before the guard is destroyed, so the
// caller's copy is unaffected by later setters.
std::string AudioSession::category() const { LOCKED; return category_; }
uint64_t AudioSession::categoryOptions() const { LOCKED; return options_; }
std::string AudioSession::mode() const { LOCKED; return mode_; }
bool AudioSession::isActive() const { LOCKED; return active_; }
double AudioSession::sampleRate() const { LOCKED; return sample_rate_; }
double AudioSession::preferredSampleRate() const { LOCKED; return preferred_rate_; }
double AudioSession::IOBufferDuration() const { LOCKED; return io_duration_; }
double AudioSession::preferredIOBufferDuration() const { LOCKED; return preferred_io_; }
int64_t AudioSession::inputNumberOfChannels() const { LOCKED; return in_channels_; }
int64_t AudioSession::outputNumberOfChannels() const { LOCKED; return out_channels_; }
int64_t AudioSession::preferredInputNumberOfChannels() const { LOCKED; return preferred_in_; }
int64_t AudioSession::preferredOutputNumberOfChannels() const { LOCKED; return preferred_out_; }
int64_t AudioSession::maximumInputNumberOfChannels() const { LOCKED; return max_in_; }
int64_t AudioSession::maximumOutputNumberOfChannels() const { LOCKED; return max_out_; }
// Both latencies are fixed figures and follow neither the route nor the buffer duration.
double AudioSession::inputLatency() const { LOCKED; return 0.005; }
double AudioSession::outputLatency() const { LOCKED; return 0.01; }
float AudioSession::inputGain() const { LOCKED; return input_gain_; }
bool AudioSession::isInputGainSettable() const { return true; }
bool AudioSession::isInputAvailable() const { LOCKED; return input_available_; }
std::vector<AudioSessionDataSourceDescription> AudioSession::inputDataSources() const {
  LOCKED;
  return input_sources_;
}
std::vector<AudioSessionDataSourceDescription> AudioSession::outputDataSources() const {
  return {};
}
std::optional<AudioSessionDataSourceDescription> AudioSession::inputDataSource() const {
  LOCKED;
  return input_source_;
}
std::optional<AudioSessionDataSourceDescription> AudioSession::outputDataSource() const {
  LOCKED;
  return output_source_;
}
std::optional<AudioSessionPortDescription> AudioSession::preferredInput() const {
  LOCKED;
  return preferred_input_;
}
bool AudioSession::secondaryAudioShouldBeSilencedHint() const { LOCKED; return silence_hint_; }
float AudioSession::outputVolume() const { LOCKED; return output_volume_; }
uint64_t AudioSession::outputOverride() const { LOCKED; return override_; }
AudioSessionRouteDescription AudioSession::currentRoute() const { LOCKED; return RouteLocked(); }

// Needs mutex_ held. Nothing is cached, so a caller wanting the previous route must take it before
// changing category, options, override, device or input availability. A plugged device beats the
// built-in outputs, and the speaker override beats both. Whether the session is active plays no
// part.
AudioSessionRouteDescription AudioSession::RouteLocked() const {
  AudioSessionRouteDescription r;
  const bool records = category_ == kAudioSessionCategoryPlayAndRecord ||
                       category_ == kAudioSessionCategoryRecord ||
                       category_ == kAudioSessionCategoryMultiRoute;
  const bool plays = category_ != kAudioSessionCategoryRecord;
  // Stays the input for devices that only provide an output, such as A2DP headphones.
  AudioSessionPortDescription in = Port(kAudioSessionPortBuiltInMic, "Built-In Microphone");
  AudioSessionPortDescription out;
  if (plugged_) {
    const std::string& n = plugged_name_;
    switch (*plugged_) {
      case AudioSessionDevice::kHeadphones:
        out = Port(kAudioSessionPortHeadphones, n.empty() ? "Headphones" : n);
        break;
      case AudioSessionDevice::kHeadset:
        out = Port(kAudioSessionPortHeadphones, n.empty() ? "Headset" : n);
        in = Port(kAudioSessionPortHeadsetMic, n.empty() ? "Headset Microphone" : n);
        break;
      case AudioSessionDevice::kBluetoothA2DP:
        out = Port(kAudioSessionPortBluetoothA2DP, n.empty() ? "Wireless Headphones" : n);
        break;
      case AudioSessionDevice::kBluetoothHFP:
        // One port serves both directions, so input and output carry the same UID.
        out = Port(kAudioSessionPortBluetoothHFP, n.empty() ? "Hands-Free" : n);
        in = out;
        break;
      case AudioSessionDevice::kBluetoothLE:
        out = Port(kAudioSessionPortBluetoothLE, n.empty() ? "Low-Energy Headphones" : n);
        break;
      case AudioSessionDevice::kUSBAudio:
        out = Port(kAudioSessionPortUSBAudio, n.empty() ? "USB Audio" : n);
        in = out;
        break;
      case AudioSessionDevice::kUnknownOutput:
        out = Port(kAudioSessionPortHDMI, n.empty() ? "Display" : n);
        break;
    }
  } else if (category_ == kAudioSessionCategoryPlayAndRecord &&
             !(options_ & kAudioSessionCategoryOptionDefaultToSpeaker)) {
    // PlayAndRecord without the speaker option uses the receiver; with option bit 8 set it falls
    // through to the speaker, like the other categories.
    out = Port(kAudioSessionPortBuiltInReceiver, "Receiver");
  } else {
    out = Port(kAudioSessionPortBuiltInSpeaker, "Speaker");
  }
  // Checked last so that it replaces even a plugged device's output. With a headset in
  // PlayAndRecord the output becomes Speaker while the input remains the headset microphone. In
  // other categories the stored override has no effect.
  if (override_ == kAudioSessionPortOverrideSpeaker && category_ == kAudioSessionCategoryPlayAndRecord)
    out = Port(kAudioSessionPortBuiltInSpeaker, "Speaker");
  // Record yields no outputs, and a recording category yields no inputs while input is
  // unavailable, so either list may be empty.
  if (records && input_available_) r.inputs.push_back(in);
  if (plays) r.outputs.push_back(out);
  return r;
}

// Needs mutex_ held. While inactive, preferences are only remembered; setActive(true) applies them
// later. Clearing a preference to 0 leaves the current value as it was.
void AudioSession::ApplyHardwareLocked() {
  if (!active_) return;
  // The rate is settled first because the buffer calculation below divides by it. A pinned rate
  // wins over the preferred one.
  if (pinned_rate_) {
    sample_rate_ = *pinned_rate_;
  } else if (preferred_rate_ > 0) {
    sample_rate_ = preferred_rate_;
  }
  if (preferred_io_ > 0) {
    if (io_quantum_ > 0) {
      // Rounds to the nearest whole number of quanta. A preferred 0.01 s at 48000 Hz is 480
      // frames; with a quantum of 256 that is 1.875 quanta, rounded to 2, so 512 frames or about
      // 0.01067 s.
      double frames = std::round(preferred_io_ * sample_rate_ / io_quantum_) * io_quantum_;
      // A short request can round to zero: 0.001 s is 48 frames, 0.19 of a 256-frame quantum. At
      // least one quantum is kept, giving about 0.00533 s.
      if (frames < io_quantum_) frames = io_quantum_;
      io_duration_ = frames / sample_rate_;
    } else {
      io_duration_ = preferred_io_;
    }
  }
  // Preferences are capped at the maximum: asking for 4 input channels with max_in_ at 2 gives 2.
  if (preferred_in_ > 0) in_channels_ = max_in_ > 0 ? std::min(preferred_in_, max_in_) : preferred_in_;
  if (preferred_out_ > 0) out_channels_ = std::min(preferred_out_, max_out_);
}

// Needs mutex_ held. Setters call it before TakeFailure, which is how failed calls get into the
// trace.
void AudioSession::Trace(const std::string& entry) { trace_.push_back(entry); }

std::vector<std::string> AudioSession::trace() const { LOCKED; return trace_; }
void AudioSession::clearTrace() { LOCKED; trace_.clear(); }

bool AudioSession::TakeFailure(const std::string& name, AudioSessionError* error) {
  auto it = failures_.find(name);
  if (it == failures_.end()) return false;
  // A null error only skips the details; the failure still counts as used.
  if (error) {
    error->domain = kAudioSessionErrorDomain;
    error->code = it->second.code;
    error->description = "The operation couldn't be completed. (" + name + " error " +
                         std::to_string(it->second.code) + ".)";
  }
  // With a count of 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third succeeds. A count of -1 is never decremented, so it lasts until reset() or a new
  // failSetter for that name.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return true;
}

void AudioSession::failSetter(const std::string& name, int64_t code, int count) {
  LOCKED;
  failures_[name] = {code, count};
}

void AudioSession::failSetActive(int64_t code, int count) { failSetter("setActive", code, count); }

// Call it with mutex_ released, so that a handler run during the post cannot block other threads
// that use the session. Only the previous route travels with the notification; the new one is
// available from currentRoute().
void AudioSession::PostRouteChange(uint64_t reason, const AudioSessionRouteDescription& previous) {
  NotificationCenter::defaultCenter().Post(
      kAudioSessionRouteChangeNotification, this,
      {{kAudioSessionRouteChangeReasonKey, reason},
       {kAudioSessionRouteChangePreviousRouteKey, previous}});
}

// A setter that only stores a value: trace, failure, store.
#define SIMPLE_SETTER(NAME, ARGS, STORE)                     \
  {                                                          \
    std::lock_guard<std::recursive_mutex> lock(mutex_);      \
    Trace(std::string(NAME) + "(" + (ARGS) + ")");           \
    if (TakeFailure(NAME, error)) return false;              \
    STORE;                                                   \
    return true;                                             \
  }

// A scripted failure is consumed even when the values would not change. Otherwise, repeating the
// current category and options succeeds silently, while any difference posts a change, even if the
// ports stay the same, as from Ambient to Playback.
bool AudioSession::setCategory(const std::string& category, uint64_t options,
                               AudioSessionError* error) {
  AudioSessionRouteDescription previous;
  {
    LOCKED;
    Trace("setCategory(" + category + "," + std::to_string(options) + ")");
    if (TakeFailure("setCategory", error)) return false;
    if (category == category_ && options == options_) return true;
    previous = RouteLocked();
    category_ = category;
    options_ = options;
  }
  PostRouteChange(kRouteChangeReasonCategoryChange, previous);
  return true;
}

// The macro forms the whole function body and relies on the parameter being called error. Setters
// built on it neither apply hardware values nor post anything, and an absent optional is traced as
// "nil".
bool AudioSession::setMode(const std::string& mode, AudioSessionError* error)
    SIMPLE_SETTER("setMode", mode, mode_ = mode)

bool AudioSession::setInputGain(float gain, AudioSessionError* error)
    SIMPLE_SETTER("setInputGain", Num(gain), input_gain_ = gain)

bool AudioSession::setPreferredInput(const std::optional<AudioSessionPortDescription>& port,
                                     AudioSessionError* error)
    SIMPLE_SETTER("setPreferredInput", port ? port->portType : "nil", preferred_input_ = port)

bool AudioSession::setInputDataSource(
    const std::optional<AudioSessionDataSourceDescription>& source, AudioSessionError* error)
    SIMPLE_SETTER("setInputDataSource", source ? source->dataSourceName : "nil",
                  input_source_ = source)

bool AudioSession::setOutputDataSource(
    const std::optional<AudioSessionDataSourceDescription>& source, AudioSessionError* error)
    SIMPLE_SETTER("setOutputDataSource", source ? source->dataSourceName : "nil",
                  output_source_ = source)

bool AudioSession::setPreferredSampleRate(double rate, AudioSessionError* error) {
  AudioSessionRouteDescription previous;
  {
    LOCKED;
    Trace("setPreferredSampleRate(" + Num(rate) + ")");
    if (TakeFailure("setPreferredSampleRate", error)) return false;
    preferred_rate_ = rate;
    double before = sample_rate_;
    ApplyHardwareLocked();
    // Only a change of the current rate is announced, so the call is silent while the session is
    // inactive or the rate is pinned. The rates are assigned rather than computed, which makes
    // exact comparison dependable.
    if (sample_rate_ == before) return true;
    // The route does not depend on the rate, so reading it after the change gives the same ports
    // as before.
    previous = RouteLocked();
  }
  PostRouteChange(kRouteChangeReasonRouteConfigurationChange, previous);
  return true;
}

// A new buffer duration is not announced, so the lock can simply be held to the end; the channel
// count setters below work the same way.
bool AudioSession::setPreferredIOBufferDuration(double duration, AudioSessionError* error) {
  LOCKED;
  Trace("setPreferredIOBufferDuration(" + Num(duration) + ")");
  if (TakeFailure("setPreferredIOBufferDuration", error)) return false;
  preferred_io_ = duration;
  ApplyHardwareLocked();
  return true;
}

bool AudioSession::setPreferredInputNumberOfChannels(int64_t count, AudioSessionError* error) {
  LOCKED;
  Trace("setPreferredInputNumberOfChannels(" + std::to_string(count) + ")");
  if (TakeFailure("setPreferredInputNumberOfChannels", error)) return false;
  preferred_in_ = count;
  ApplyHardwareLocked();
  return true;
}

bool AudioSession::setPreferredOutputNumberOfChannels(int64_t count, AudioSessionError* error) {
  LOCKED;
  Trace("setPreferredOutputNumberOfChannels(" + std::to_string(count) + ")");
  if (TakeFailure("setPreferredOutputNumberOfChannels", error)) return false;
  preferred_out_ = count;
  ApplyHardwareLocked();
  return true;
}

// The override is traced in decimal, so the speaker value appears as 1936747378. A route change is
// posted on each success, even when the override or resulting route is unchanged.
bool AudioSession::overrideOutputAudioPort(uint64_t port_override, AudioSessionError* error) {
  AudioSessionRouteDescription previous;
  {
    LOCKED;
    Trace("overrideOutputAudioPort(" + std::to_string(port_override) + ")");
    if (TakeFailure("overrideOutputAudioPort", error)) return false;
    previous = RouteLocked();
    override_ = port_override;
  }
  PostRouteChange(kRouteChangeReasonOverride, previous);
  return true;
}

bool AudioSession::setActive(bool active, uint64_t options, AudioSessionError* error) {
  AudioSessionRouteDescription previous;
  {
    LOCKED;
    Trace("setActive(" + std::to_string(active ? 1 : 0) + "," + std::to_string(options) + ")");
    // Activation and deactivation fail under separate names. failSetActive arms only the first;
    // use failSetter("setInactive") for the other.
    if (active && TakeFailure("setActive", error)) return false;
    if (!active && TakeFailure("setInactive", error)) return false;
    // Must precede ApplyHardwareLocked, which tests active_. If 44100 was preferred while
    // inactive, activation moves the rate from 48000 to 44100 and posts a configuration change.
    // Deactivation keeps the current values and posts nothing.
    active_ = active;
    double before = sample_rate_;
    ApplyHardwareLocked();
    if (sample_rate_ == before) return true;
    previous = RouteLocked();
  }
  PostRouteChange(kRouteChangeReasonRouteConfigurationChange, previous);
  return true;
}

uint64_t AudioSession::addOutputVolumeObserver(VolumeObserver observer) {
  LOCKED;
  // Tokens start at 1 and are not reused, even across reset(), so a caller can keep 0 for "not
  // registered".
  uint64_t token = next_volume_token_++;
  volume_observers_[token] = std::move(observer);
  return token;
}

void AudioSession::removeOutputVolumeObserver(uint64_t token) {
  {
    LOCKED;
    volume_observers_.erase(token);
  }
  // A call of it may have started on another thread: wait for those.
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> calls(volume_calls_mutex_);
  // mutex_ is already released, since an observer still running may need it to finish. The wait
  // covers calls to all observers, not just this one. Entries of the calling thread are
  // discounted: an observer that removes itself would otherwise wait for its own return.
  volume_calls_done_.wait(calls, [&] {
    return volume_callers_.empty() ||
           (volume_callers_.count(me) == volume_callers_.size());
  });
}

void AudioSession::setOutputVolume(float volume) {
  std::vector<VolumeObserver> observers;
  float old;
  const std::thread::id me = std::this_thread::get_id();
  {
    LOCKED;
    old = output_volume_;
    output_volume_ = volume;
    // Copies are taken so observers run unlocked and may add or remove observers without
    // disturbing this loop.
    for (auto& [token, o] : volume_observers_) observers.push_back(o);
    std::lock_guard<std::mutex> calls(volume_calls_mutex_);
    // Registered before mutex_ is released. Otherwise a removal could slip in between, see no
    // callers and return while a copy of its observer was still about to run.
    volume_callers_.insert(me);
  }
  for (auto& o : observers) o(volume, old);
  std::lock_guard<std::mutex> calls(volume_calls_mutex_);
  // Erases by iterator to drop a single entry. An observer may itself call setOutputVolume, which
  // puts this thread in the multiset twice, and erasing by value would remove the outer call's
  // entry too.
  volume_callers_.erase(volume_callers_.find(me));
  volume_calls_done_.notify_all();
}

// Plugging over another device replaces it with one notification and no removal event. An empty
// name makes RouteLocked choose a default for the device type.
void AudioSession::plug(AudioSessionDevice device, const std::string& name) {
  AudioSessionRouteDescription previous;
  {
    LOCKED;
    previous = RouteLocked();
    plugged_ = device;
    plugged_name_ = name;
  }
  PostRouteChange(kRouteChangeReasonNewDeviceAvailable, previous);
}

void AudioSession::unplug() {
  AudioSessionRouteDescription previous;
  {
    LOCKED;
    previous = RouteLocked();
    plugged_.reset();
    plugged_name_.clear();
  }
  // Posted even if nothing was plugged in, in which case previous equals the current route.
  PostRouteChange(kRouteChangeReasonOldDeviceUnavailable, previous);
}

void AudioSession::postRouteChange(uint64_t reason) { PostRouteChange(reason, currentRoute()); }

// Clears active_ directly instead of through setActive, so there is no trace entry and no scripted
// failure is consumed.
void AudioSession::beginInterruption() {
  {
    LOCKED;
    active_ = false;
  }
  NotificationCenter::defaultCenter().Post(
      kAudioSessionInterruptionNotification, this,
      {{kAudioSessionInterruptionTypeKey, kAudioSessionInterruptionTypeBegan}});
}

// Does not reactivate the session; that takes a setActive(true) call. The option key is present
// only when resuming is suggested.
void AudioSession::endInterruption(bool should_resume) {
  UserInfo info{{kAudioSessionInterruptionTypeKey, kAudioSessionInterruptionTypeEnded}};
  if (should_resume)
    info[kAudioSessionInterruptionOptionKey] = kAudioSessionInterruptionOptionShouldResume;
  NotificationCenter::defaultCenter().Post(kAudioSessionInterruptionNotification, this,
                                           std::move(info));
}

void AudioSession::setSilenceSecondaryAudioHint(bool begin) {
  {
    LOCKED;
    silence_hint_ = begin;
  }
  NotificationCenter::defaultCenter().Post(
      kAudioSessionSilenceSecondaryAudioHintNotification, this,
      {{kAudioSessionSilenceSecondaryAudioHintTypeKey, uint64_t{begin ? 1u : 0u}}});
}

void AudioSession::mediaServicesWereLost() {
  {
    LOCKED;
    active_ = false;
  }
  NotificationCenter::defaultCenter().Post(kAudioSessionMediaServicesWereLostNotification, this);
}

// Only announces the reset; the stored state is untouched, and reset() is the call that restores
// defaults.
void AudioSession::mediaServicesWereReset() {
  NotificationCenter::defaultCenter().Post(kAudioSessionMediaServicesWereResetNotification, this);
}

void AudioSession::pinSampleRate(std::optional<double> rate) {
  LOCKED;
  pinned_rate_ = rate;
  // Takes effect even while inactive, unlike a preference, and posts no route change. After
  // release the rate stays at the pinned value unless the session is active and has a preferred
  // rate.
  if (rate) sample_rate_ = *rate;
  ApplyHardwareLocked();
}

void AudioSession::setIOBufferQuantum(int frames) {
  LOCKED;
  io_quantum_ = frames;
  // Recomputes the duration from the stored preference, so going back to 0 restores the exact
  // preferred value while active.
  ApplyHardwareLocked();
}

// Alters the computed route without posting; postRouteChange can announce it. The maximum setters
// below likewise only store, and the new limit counts the next time preferences are applied.
void AudioSession::setInputAvailable(bool available) { LOCKED; input_available_ = available; }
void AudioSession::setMaximumInputNumberOfChannels(int64_t count) { LOCKED; max_in_ = count; }
void AudioSession::setMaximumOutputNumberOfChannels(int64_t count) { LOCKED; max_out_ = count; }
// Replaces the list only; the source chosen earlier through setInputDataSource is kept even if it
// is not in the new list.
void AudioSession::setInputDataSources(std::vector<AudioSessionDataSourceDescription> sources) {
  LOCKED;
  input_sources_ = std::move(sources);
}

}  // namespace plat
