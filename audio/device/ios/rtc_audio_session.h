/*
 * Puts one object between the process and the platform audio session held in session_. A caller
 * changes settings by taking the configuration lock, calling setters that report failure through a
 * bool and an error record, then unlocking, while the property getters can be read at any time.
 * Platform notifications enter through the handle methods, and delegates hear of events through
 * the notify methods. Counters, the lock owner and the restriction are atomics that can be read
 * without a mutex; the flags and the delegate list are ordinary members and need one.
 */
#pragma once
// Process-wide wrapper of the platform audio session: a configuration lock,
// balanced activation, forwarded properties and setters, the configuration
// for voice processing, and an ordered list of weakly held delegates.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/critical_section.h"
#include "audio/device/ios/rtc_audio_session_delegate.h"
#include "platform/audio_session/audio_session.h"
#include "platform/notify/notify.h"

// Only references and pointers to this type appear below, so an incomplete type is enough here. A
// source file that reads its fields must include the configuration header itself.
class RTCAudioSessionConfiguration;

// An error record: domain, code and localized description.
using RTCAudioSessionError = plat::AudioSessionError;

// Domain of the errors this class makes itself.
extern const char kRTCAudioSessionErrorDomain[];
// A code has meaning only together with its domain, so compare both before treating an error as
// one of these two.
constexpr int64_t kRTCAudioSessionErrorLockRequired = -1;
constexpr int64_t kRTCAudioSessionErrorConfiguration = -2;

class RTCAudioSession {
 public:
  // The result is a shared_ptr: a caller that stores it holds a share of ownership, which
  // freeInstance() cannot take away from that copy.
  static std::shared_ptr<RTCAudioSession> sharedInstance();
  static void freeInstance();
  static RTCAudioSessionError lockError();

  RTCAudioSession();
  ~RTCAudioSession();
  RTCAudioSession(const RTCAudioSession&) = delete;
  RTCAudioSession& operator=(const RTCAudioSession&) = delete;

  // Stops the notifications and the outputVolume observation that init began.
  void removeObserver();

  // Platform notification handlers, on the posting thread.
  void handleInterruptionNotification(const plat::Notification& notification);
  void handleRouteChangeNotification(const plat::Notification& notification);
  void handleMediaServicesWereLost(const plat::Notification& notification);
  void handleMediaServicesWereReset(const plat::Notification& notification);
  void handleSilenceSecondaryAudioHintNotification(const plat::Notification& notification);
  void handleApplicationDidBecomeActive(const plat::Notification& notification);
  // outputVolume observation of `object`; only the held platform session counts.
  void observeOutputVolume(const plat::AudioSession* object, float new_volume);
  std::string description() const;
  // Calls made directly on this pointer go around the class, so no lock check or activation count
  // applies to them.
  plat::AudioSession* session() const { return session_; }

  // Configuration lock: recursive; only the holding thread counts as locked.
  void lockForConfiguration();
  // Pairs with one lockForConfiguration() on the same thread. After two nested locks the first
  // unlock still leaves the thread holding the lock, and only the second lets another thread in.
  void unlockForConfiguration();
  bool isLocked() const;
  bool checkLock(RTCAudioSessionError* error) const;

  // Platform setters; each needs the lock.
  bool setCategory(const std::string& category, uint64_t options, RTCAudioSessionError* error);
  bool setMode(const std::string& mode, RTCAudioSessionError* error);
  bool setInputGain(float gain, RTCAudioSessionError* error);
  bool setPreferredSampleRate(double rate, RTCAudioSessionError* error);
  bool setPreferredIOBufferDuration(double duration, RTCAudioSessionError* error);
  bool setPreferredInputNumberOfChannels(int64_t count, RTCAudioSessionError* error);
  bool setPreferredOutputNumberOfChannels(int64_t count, RTCAudioSessionError* error);
  bool overrideOutputAudioPort(uint64_t portOverride, RTCAudioSessionError* error);
  // An empty optional stands for no port at all, which is different from passing a description
  // with empty fields.
  bool setPreferredInput(const std::optional<plat::AudioSessionPortDescription>& inPort,
                         RTCAudioSessionError* error);
  bool setInputDataSource(const std::optional<plat::AudioSessionDataSourceDescription>& source,
                          RTCAudioSessionError* error);
  bool setOutputDataSource(const std::optional<plat::AudioSessionDataSourceDescription>& source,
                           RTCAudioSessionError* error);

  // Platform getters, without the lock.
  std::string category() const;
  uint64_t categoryOptions() const;
  std::string mode() const;
  bool secondaryAudioShouldBeSilencedHint() const;
  plat::AudioSessionRouteDescription currentRoute() const;
  int64_t maximumInputNumberOfChannels() const;
  int64_t maximumOutputNumberOfChannels() const;
  float inputGain() const;
  bool inputGainSettable() const;
  bool inputAvailable() const;
  std::vector<plat::AudioSessionDataSourceDescription> inputDataSources() const;
  std::vector<plat::AudioSessionDataSourceDescription> outputDataSources() const;
  std::optional<plat::AudioSessionDataSourceDescription> inputDataSource() const;
  std::optional<plat::AudioSessionDataSourceDescription> outputDataSource() const;
  double sampleRate() const;
  // On iOS a preferred value is a request that the hardware may not meet. After asking for 48000,
  // sampleRate() can still report 44100, so size buffers from the actual value.
  double preferredSampleRate() const;
  int64_t inputNumberOfChannels() const;
  int64_t outputNumberOfChannels() const;
  float outputVolume() const;
  double inputLatency() const;
  double outputLatency() const;
  double IOBufferDuration() const;
  double preferredIOBufferDuration() const;

  // Activation.
  bool setActive(bool active, RTCAudioSessionError* error);
  bool isActive() const;
  void setIsActive(bool active);
  // A single atomic load: another thread may change the count before the caller acts on it, so a
  // check followed by an increment is not one atomic step.
  int activationCount() const { return activation_count_.load(); }
  int incrementActivationCount();
  int decrementActivationCount();
  void updateAudioSessionAfterEvent();
  void audioSessionDidActivate(plat::AudioSession* session);
  void audioSessionDidDeactivate(plat::AudioSession* session);

  // WebRTC session and configuration.
  bool beginWebRTCSession(RTCAudioSessionError* error);
  bool endWebRTCSession(RTCAudioSessionError* error);
  int webRTCSessionCount() const { return webrtc_session_count_.load(); }
  bool configureWebRTCSession(RTCAudioSessionError* error);
  bool unconfigureWebRTCSession(RTCAudioSessionError* error);
  bool resetAudioSessionConfiguration(RTCAudioSessionError* error);
  // Returns nothing, so a caller that has to know about failure needs
  // configureAudioSessionWithScene() instead.
  void updateAudioSessionConfigurationWithScene(int32_t scene);
  bool configureAudioSessionWithScene(int32_t scene, RTCAudioSessionError* error);
  static RTCAudioSessionError configurationErrorWithDescription(const std::string& description);

  // Manual audio.
  bool useManualAudio() const;
  void setUseManualAudio(bool use);
  bool isAudioEnabled() const;
  void setIsAudioEnabled(bool enabled);
  bool canPlayOrRecord() const;
  void updateCanPlayOrRecord();

  bool isInterrupted() const;
  void setIsInterrupted(bool interrupted);

  // Restriction of audio-session changes.
  int32_t setAudioSessionOperationRestriction(int32_t restriction);
  // Relaxed order makes only this value atomic. A thread that sees a new restriction must not
  // assume it also sees other data written before it.
  int32_t audioSessionRestriction() const { return restriction_.load(std::memory_order_relaxed); }
  // Replaces the whole value and does not merge bits: storing 4 over 1 leaves 4, not 5.
  void setAudioSessionRestriction(int32_t restriction) {
    restriction_.store(restriction, std::memory_order_relaxed);
  }

  // Delegates, held weakly.
  void addDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void pushDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  // A weak_ptr whose delegate has died stays in the vector as an expired entry until something
  // erases it.
  void removeZeroedDelegates();
  // Returns a copy, so the caller can walk it while the list changes. Lock each entry and test the
  // result, since a delegate may be gone by then.
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates() const;

  // Fan-out to the delegates, front first, on the calling thread.
  void notifyDidBeginInterruption();
  void notifyDidEndInterruptionWithShouldResumeSession(bool shouldResumeSession);
  void notifyDidChangeRouteWithReason(uint64_t reason,
                                      const plat::AudioSessionRouteDescription& currentRoute);
  void notifyMediaServicesWereLost();
  void notifyMediaServicesWereReset();
  void notifyDidChangeCanPlayOrRecord(bool canPlayOrRecord);
  void notifyDidStartPlayOrRecord();
  void notifyDidStopPlayOrRecord();
  void notifyDidChangeOutputVolume(float volume);
  void notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches);

  // ---- Configuration operations ----
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration,
                        RTCAudioSessionError* error);
  bool setConfigurationActive(const RTCAudioSessionConfiguration& configuration, bool active,
                              RTCAudioSessionError* error);
  bool setConfigurationActiveShouldSetActive(const RTCAudioSessionConfiguration& configuration,
                                             bool active, bool shouldSetActive,
                                             RTCAudioSessionError* error);
  // The input is const and the result goes to outConfig; with a void return there is no failure
  // signal.
  void filterAudioSessionConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       RTCAudioSessionConfiguration* outConfig);
  bool resetConfigurationCategory(const RTCAudioSessionConfiguration& configuration, bool active,
                                  RTCAudioSessionError* error);
  // The speaker calls take no error record, so the bool is all a caller learns.
  bool enableSpeaker(bool on);
  bool isSpeakerEnabled();
  bool resetSpeaker(bool on);

 private:
  // Accepts any callable without wrapping it in std::function. As the body is not in the class, it
  // must be visible in the source file that uses it.
  template <typename F>
  void ForEachDelegate(F&& call);
  void addObservers();

  std::mutex observer_mutex_;
  bool observing_ = false;
  uint64_t volume_observer_token_ = 0;

  // The pointer itself is const: the constructor's initializer list must set it, and it names the
  // same session for the object's whole life.
  plat::AudioSession* const session_;
  rtc::CriticalSection crit_;
  // A default thread id equals that of no running thread, so comparing it with the current thread
  // is false until an owner is stored.
  std::atomic<std::thread::id> lock_owner_{};
  std::atomic<int> activation_count_{0};
  std::atomic<int> lock_recursion_count_{0};
  std::atomic<int> webrtc_session_count_{0};
  // Recursive, so a method holding it can call another that takes it again; mutable, so const
  // methods can lock it too.
  mutable std::recursive_mutex monitor_;
  // Unlike the counters, these flags are plain bools: reading one while another thread writes it
  // is a data race unless both hold the same mutex.
  bool is_active_ = false;
  bool use_manual_audio_ = false;
  bool is_audio_enabled_ = false;
  bool can_play_or_record_ = false;
  bool is_interrupted_ = false;
  std::atomic<int32_t> restriction_{0};
  // Being listed does not keep a delegate alive, so its owner must hold a shared_ptr elsewhere.
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates_;
};
