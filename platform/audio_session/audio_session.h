#pragma once
// Simulated process-wide audio session: category, mode, rates, I/O buffer,
// channels, route and activation as state, with the session's notifications
// posted through plat/notify. Test controls plug devices, inject events and
// failures, and read the trace of setter calls.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plat {

struct AudioSessionError {
  std::string domain;
  int64_t code = 0;
  std::string description;  // the localized description
};

struct AudioSessionPortDescription {
  std::string portType;
  std::string portName;
  std::string UID;
  bool operator==(const AudioSessionPortDescription&) const = default;
};

struct AudioSessionRouteDescription {
  std::vector<AudioSessionPortDescription> inputs;
  std::vector<AudioSessionPortDescription> outputs;
  bool operator==(const AudioSessionRouteDescription&) const = default;
  std::string description() const;
};

struct AudioSessionDataSourceDescription {
  int64_t dataSourceID = 0;
  std::string dataSourceName;
  bool operator==(const AudioSessionDataSourceDescription&) const = default;
};

// Categories.
extern const char kAudioSessionCategoryAmbient[];
extern const char kAudioSessionCategorySoloAmbient[];
extern const char kAudioSessionCategoryPlayback[];
extern const char kAudioSessionCategoryRecord[];
extern const char kAudioSessionCategoryPlayAndRecord[];
extern const char kAudioSessionCategoryMultiRoute[];
// Modes.
extern const char kAudioSessionModeDefault[];
extern const char kAudioSessionModeVoiceChat[];
extern const char kAudioSessionModeVideoChat[];
extern const char kAudioSessionModeMeasurement[];
// Port types.
extern const char kAudioSessionPortBuiltInMic[];
extern const char kAudioSessionPortHeadsetMic[];
extern const char kAudioSessionPortBuiltInReceiver[];
extern const char kAudioSessionPortBuiltInSpeaker[];
extern const char kAudioSessionPortHeadphones[];
extern const char kAudioSessionPortBluetoothA2DP[];
extern const char kAudioSessionPortBluetoothHFP[];
extern const char kAudioSessionPortBluetoothLE[];
extern const char kAudioSessionPortUSBAudio[];
extern const char kAudioSessionPortLineOut[];
extern const char kAudioSessionPortHDMI[];
// Error domain of the simulator's failures.
extern const char kAudioSessionErrorDomain[];

// Category options.
constexpr uint64_t kAudioSessionCategoryOptionMixWithOthers = 1;
constexpr uint64_t kAudioSessionCategoryOptionAllowBluetooth = 4;
constexpr uint64_t kAudioSessionCategoryOptionDefaultToSpeaker = 8;
// Output port overrides.
constexpr uint64_t kAudioSessionPortOverrideNone = 0;
constexpr uint64_t kAudioSessionPortOverrideSpeaker = 0x73706b72;  // 'spkr'
// setActive options.
constexpr uint64_t kAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1;
// Interruption.
constexpr uint64_t kAudioSessionInterruptionTypeBegan = 1;
constexpr uint64_t kAudioSessionInterruptionTypeEnded = 0;
constexpr uint64_t kAudioSessionInterruptionOptionShouldResume = 1;
// Route change reasons.
enum AudioSessionRouteChangeReason : uint64_t {
  kRouteChangeReasonUnknown = 0,
  kRouteChangeReasonNewDeviceAvailable = 1,
  kRouteChangeReasonOldDeviceUnavailable = 2,
  kRouteChangeReasonCategoryChange = 3,
  kRouteChangeReasonOverride = 4,
  kRouteChangeReasonWakeFromSleep = 6,
  kRouteChangeReasonNoSuitableRouteForCategory = 7,
  kRouteChangeReasonRouteConfigurationChange = 8,
};
// Activation failures.
constexpr int64_t kAudioSessionErrorCodeSiri = 0x73697269;                  // 'siri'
constexpr int64_t kAudioSessionErrorCodeInsufficientPriority = 0x21707269;  // '!pri'

// Devices that can be plugged into the simulator.
enum class AudioSessionDevice {
  kHeadphones,     // output Headphones, input stays built-in
  kHeadset,        // output Headphones, input HeadsetMic
  kBluetoothA2DP,  // output only
  kBluetoothHFP,   // input and output
  kBluetoothLE,    // output only
  kUSBAudio,       // input and output
  kUnknownOutput,  // an output of another type (HDMI)
};

class AudioSession {
 public:
  using VolumeObserver = std::function<void(float new_volume, float old_volume)>;

  static AudioSession& shared();

  AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  // Properties.
  std::string category() const;
  uint64_t categoryOptions() const;
  std::string mode() const;
  bool isActive() const;
  double sampleRate() const;
  double preferredSampleRate() const;
  double IOBufferDuration() const;
  double preferredIOBufferDuration() const;
  int64_t inputNumberOfChannels() const;
  int64_t outputNumberOfChannels() const;
  int64_t preferredInputNumberOfChannels() const;
  int64_t preferredOutputNumberOfChannels() const;
  int64_t maximumInputNumberOfChannels() const;
  int64_t maximumOutputNumberOfChannels() const;
  double inputLatency() const;
  double outputLatency() const;
  float inputGain() const;
  bool isInputGainSettable() const;
  bool isInputAvailable() const;
  std::vector<AudioSessionDataSourceDescription> inputDataSources() const;
  std::vector<AudioSessionDataSourceDescription> outputDataSources() const;
  std::optional<AudioSessionDataSourceDescription> inputDataSource() const;
  std::optional<AudioSessionDataSourceDescription> outputDataSource() const;
  std::optional<AudioSessionPortDescription> preferredInput() const;
  bool secondaryAudioShouldBeSilencedHint() const;
  float outputVolume() const;
  uint64_t outputOverride() const;
  AudioSessionRouteDescription currentRoute() const;

  // Setters: true on success; on failure false and *error when given.
  bool setCategory(const std::string& category, uint64_t options, AudioSessionError* error);
  bool setMode(const std::string& mode, AudioSessionError* error);
  bool setInputGain(float gain, AudioSessionError* error);
  bool setPreferredSampleRate(double rate, AudioSessionError* error);
  bool setPreferredIOBufferDuration(double duration, AudioSessionError* error);
  bool setPreferredInputNumberOfChannels(int64_t count, AudioSessionError* error);
  bool setPreferredOutputNumberOfChannels(int64_t count, AudioSessionError* error);
  bool overrideOutputAudioPort(uint64_t port_override, AudioSessionError* error);
  bool setPreferredInput(const std::optional<AudioSessionPortDescription>& port,
                         AudioSessionError* error);
  bool setInputDataSource(const std::optional<AudioSessionDataSourceDescription>& source,
                          AudioSessionError* error);
  bool setOutputDataSource(const std::optional<AudioSessionDataSourceDescription>& source,
                           AudioSessionError* error);
  bool setActive(bool active, uint64_t options, AudioSessionError* error);

  // Observation of outputVolume, on the thread that changes it. Removal
  // returns once calls in flight on other threads have ended, so the
  // observer's owner may go.
  uint64_t addOutputVolumeObserver(VolumeObserver observer);
  void removeOutputVolumeObserver(uint64_t token);

  // ---- Simulator controls (tests) ----
  // Back to the initial state: inactive SoloAmbient/Default, 48000 Hz, 0.02 s,
  // built-in route, no failures, empty trace. Observers stay registered.
  void reset();
  // Every setter call in order, as "name(arguments)", failed ones included.
  std::vector<std::string> trace() const;
  void clearTrace();

  void plug(AudioSessionDevice device, const std::string& name = "");  // reason 1
  void unplug();                                                       // reason 2
  void beginInterruption();
  void endInterruption(bool should_resume);
  void setSilenceSecondaryAudioHint(bool begin);
  void mediaServicesWereLost();
  void mediaServicesWereReset();
  // Posts a route change with `reason`, the route left as it is.
  void postRouteChange(uint64_t reason);
  void setOutputVolume(float volume);

  // The current rate stays at `rate` whatever is preferred; nullopt releases.
  void pinSampleRate(std::optional<double> rate);
  // The I/O duration is quantised to multiples of `frames` at the current rate; 0: exact.
  void setIOBufferQuantum(int frames);
  void setInputAvailable(bool available);
  void setMaximumInputNumberOfChannels(int64_t count);
  void setMaximumOutputNumberOfChannels(int64_t count);
  void setInputDataSources(std::vector<AudioSessionDataSourceDescription> sources);
  // setActive(true) fails with `code` ('siri', '!pri', ...) `count` times (-1: always).
  void failSetActive(int64_t code, int count = -1);
  // The named setter ("setCategory", "setMode", ...) fails `count` times (-1: always).
  void failSetter(const std::string& name, int64_t code = -50, int count = -1);

 private:
  struct Failure {
    int64_t code;
    int remaining;
  };
  // Returns true and fills *error when `name` is set to fail. Locked.
  bool TakeFailure(const std::string& name, AudioSessionError* error);
  void Trace(const std::string& entry);
  AudioSessionRouteDescription RouteLocked() const;
  void ApplyHardwareLocked();
  void ResetLocked();
  void PostRouteChange(uint64_t reason, const AudioSessionRouteDescription& previous);

  mutable std::recursive_mutex mutex_;
  std::string category_;
  uint64_t options_ = 0;
  std::string mode_;
  bool active_ = false;
  double sample_rate_ = 0;
  double preferred_rate_ = 0;
  double io_duration_ = 0;
  double preferred_io_ = 0;
  int64_t in_channels_ = 1;
  int64_t out_channels_ = 2;
  int64_t preferred_in_ = 0;
  int64_t preferred_out_ = 0;
  int64_t max_in_ = 1;
  int64_t max_out_ = 2;
  float input_gain_ = 1.0f;
  bool input_available_ = true;
  std::vector<AudioSessionDataSourceDescription> input_sources_;
  std::optional<AudioSessionDataSourceDescription> input_source_;
  std::optional<AudioSessionDataSourceDescription> output_source_;
  std::optional<AudioSessionPortDescription> preferred_input_;
  bool silence_hint_ = false;
  float output_volume_ = 0.5f;
  uint64_t override_ = 0;
  std::optional<AudioSessionDevice> plugged_;
  std::string plugged_name_;
  std::optional<double> pinned_rate_;
  int io_quantum_ = 0;
  std::map<std::string, Failure> failures_;
  std::vector<std::string> trace_;
  uint64_t next_volume_token_ = 1;
  std::map<uint64_t, VolumeObserver> volume_observers_;
  // Threads calling volume observers; taken after mutex_, never before it.
  std::mutex volume_calls_mutex_;
  std::condition_variable volume_calls_done_;
  std::multiset<std::thread::id> volume_callers_;
};

}  // namespace plat
