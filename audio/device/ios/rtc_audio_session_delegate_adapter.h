#pragma once
// Session delegate that hands the audio session's events to the audio device
// as AudioSessionObserver calls, with the route classified on the way.
#include <cstdint>

#include "audio/device/ios/rtc_audio_session_delegate.h"

namespace webrtc {

// Audio route classes; 2 is never produced.
enum AudioRouteType : int32_t {
  kAudioRouteNone = 0,
  kAudioRouteBluetooth = 1,
  kAudioRouteWiredHeadset = 3,
  kAudioRouteReceiver = 4,
  kAudioRouteSpeaker = 5,
  kAudioRouteHeadphones = 6,
  kAudioRouteBluetoothOutput = 7,
};

class AudioSessionObserver {
 public:
  virtual void OnInterruptionBegin() = 0;
  virtual void OnInterruptionEnd() = 0;
  virtual void OnValidRouteChange(int32_t route_type) = 0;
  virtual void OnDeviceChange(int32_t route_type) = 0;
  virtual void OnCanPlayOrRecordChange(bool can_play_or_record) = 0;
  virtual void OnChangedOutputVolume() = 0;
  virtual void OnRouteConfigurationChange(int32_t route_type) = 0;
  virtual void OnMediaServerReset() = 0;

 protected:
  virtual ~AudioSessionObserver() = default;
};

}  // namespace webrtc

class RTCAudioSessionDelegateAdapter : public RTCAudioSessionDelegate {
 public:
  // `observer` must not be null; it is not owned.
  explicit RTCAudioSessionDelegateAdapter(webrtc::AudioSessionObserver* observer);

  void audioSessionDidBeginInterruption(RTCAudioSession* session) override;
  void audioSessionDidEndInterruption(RTCAudioSession* session, bool shouldResumeSession) override;
  void audioSessionDidChangeRoute(RTCAudioSession* session, uint64_t reason,
                                  const plat::AudioSessionRouteDescription& route) override;
  void audioSessionMediaServerReset(RTCAudioSession* session) override;
  void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession* session,
                                            bool canPlayOrRecord) override;
  void audioSessionDidChangeOutputVolume(RTCAudioSession* session, float outputVolume) override;

  static int32_t GetRouteTypeFromRouteDescription(const plat::AudioSessionRouteDescription& route);

 private:
  webrtc::AudioSessionObserver* const observer_;
};
