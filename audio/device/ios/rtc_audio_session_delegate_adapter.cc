/*
 * Passes audio session events straight on to one observer, within the delegate call itself. A
 * route change is first reduced to a single route class, worked out from its input and output
 * ports, and the reason code then picks which observer call receives it. The resume flag of an
 * ended interruption and the new volume value are not passed on. The observer is held by plain
 * pointer, so it must stay alive as long as events can arrive.
 */
#include "audio/device/ios/rtc_audio_session_delegate_adapter.h"

#include <cstdlib>

#include "foundation/rtc_base/logging.h"

RTCAudioSessionDelegateAdapter::RTCAudioSessionDelegateAdapter(
    webrtc::AudioSessionObserver* observer)
    : observer_(observer) {
  // Stopping here lets the event methods use observer_ without a null check.
  if (observer == nullptr) {
    RTC_LOG(LS_ERROR) << "Invalid parameter not satisfying: observer";
    std::abort();
  }
}

void RTCAudioSessionDelegateAdapter::audioSessionDidBeginInterruption(RTCAudioSession*) {
  observer_->OnInterruptionBegin();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidEndInterruption(RTCAudioSession*, bool) {
  observer_->OnInterruptionEnd();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeRoute(
    RTCAudioSession*, uint64_t reason, const plat::AudioSessionRouteDescription& route) {
  const int32_t type = GetRouteTypeFromRouteDescription(route);
  // Reasons 1 and 2, a device arriving or going away, count as device changes. Reason 5 and
  // unlisted values are dropped without telling the observer.
  switch (reason) {
    case 0:
    case 3:
    case 4:
    case 6:
    case 7:
      observer_->OnValidRouteChange(type);
      break;
    case 1:
    case 2:
      observer_->OnDeviceChange(type);
      break;
    case 8:
      observer_->OnRouteConfigurationChange(type);
      break;
    default:
      break;
  }
}

void RTCAudioSessionDelegateAdapter::audioSessionMediaServerReset(RTCAudioSession*) {
  observer_->OnMediaServerReset();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeCanPlayOrRecord(RTCAudioSession*,
                                                                          bool canPlayOrRecord) {
  observer_->OnCanPlayOrRecordChange(canPlayOrRecord);
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeOutputVolume(RTCAudioSession*, float) {
  observer_->OnChangedOutputVolume();
}

int32_t RTCAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(
    const plat::AudioSessionRouteDescription& route) {
  int32_t in = 0;
  // With several ports the last recognised one wins; an unknown port type leaves the value as it
  // was.
  for (const auto& port : route.inputs) {
    const std::string& t = port.portType;
    if (t == plat::kAudioSessionPortBuiltInMic) {
      in = 0;
    } else if (t == plat::kAudioSessionPortHeadsetMic) {
      in = 3;
    } else if (t == plat::kAudioSessionPortBluetoothLE || t == plat::kAudioSessionPortBluetoothHFP ||
               t == plat::kAudioSessionPortBluetoothA2DP) {
      in = 1;
    }
  }
  int32_t out = 0;
  for (const auto& port : route.outputs) {
    const std::string& t = port.portType;
    if (t == plat::kAudioSessionPortBuiltInSpeaker) {
      out = 5;
    } else if (t == plat::kAudioSessionPortBuiltInReceiver) {
      out = 4;
    } else if (t == plat::kAudioSessionPortHeadphones) {
      out = 3;
    } else if (t == plat::kAudioSessionPortBluetoothA2DP ||
               t == plat::kAudioSessionPortBluetoothHFP || t == plat::kAudioSessionPortBluetoothLE) {
      out = 1;
    }
  }
  // Matching sides give their common class: headset mic with headphones is 3, Bluetooth both ways
  // is 1. Otherwise the output decides: built-in mic with headphones gives 6, with a Bluetooth
  // output 7.
  if (in == out) return in;
  if (out == 4 || out == 5) return out;
  if (out == 3) return 6;
  if (out == 1) return 7;
  return 0;
}
