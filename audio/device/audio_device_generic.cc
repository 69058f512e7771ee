/*
 * Supplies the bodies of the base class methods that are not pure virtual. One stores the event
 * listener; the others log an error naming the method and then give the failure result of their
 * type, -1 or false. A platform that overrides such a method replaces the log line together with
 * the result.
 */
#include "audio/device/audio_device_generic.h"

#include "audio/device/adm_logging.h"

namespace webrtc {

#define NOT_SUPPORTED(func) ADM_LOG(LS_ERROR, func) << "Not supported on this platform"

// Keeps the raw pointer without taking ownership, so the listener must stay alive while it is
// stored. Null detaches it and is logged too.
void AudioDeviceGeneric::SetAudioDeviceEventListener(IAudioDeviceEventListener* listener) {
  event_listener_ = listener;
  ADM_LOG(LS_INFO, "SetAudioDeviceEventListener")
      << "AudioDeviceEventListener: " << static_cast<const void*>(listener);
}

int32_t AudioDeviceGeneric::SetRecordingSampleRate(const uint32_t) {
  NOT_SUPPORTED("SetRecordingSampleRate");
  return -1;
}

int32_t AudioDeviceGeneric::SetPlayoutSampleRate(const uint32_t) {
  NOT_SUPPORTED("SetPlayoutSampleRate");
  return -1;
}

int32_t AudioDeviceGeneric::SoundDeviceControl(unsigned int, unsigned int, unsigned int,
                                               unsigned int) {
  NOT_SUPPORTED("SoundDeviceControl");
  return -1;
}

// Each query writes an error line, so polling this default fills the log.
bool AudioDeviceGeneric::BuiltInAGCIsAvailable() const {
  NOT_SUPPORTED("BuiltInAGCIsAvailable");
  return false;
}

bool AudioDeviceGeneric::BuiltInNSIsAvailable() const {
  NOT_SUPPORTED("BuiltInNSIsAvailable");
  return false;
}

bool AudioDeviceGeneric::IsHardwareEarbackSupported() const {
  NOT_SUPPORTED("IsHardwareEarbackSupported");
  return false;
}

int32_t AudioDeviceGeneric::EnableHardwareEarback(bool) {
  NOT_SUPPORTED("EnableHardwareEarback");
  return -1;
}

int32_t AudioDeviceGeneric::SetHardwareEarbackVolume(int32_t) {
  NOT_SUPPORTED("SetHardwareEarbackVolume");
  return -1;
}

void AudioDeviceGeneric::SetBackgroundState(bool) { NOT_SUPPORTED("SetBackgroundState"); }

int32_t AudioDeviceGeneric::EnableBuiltInAGC(bool) {
  NOT_SUPPORTED("EnableBuiltInAGC");
  return -1;
}

int32_t AudioDeviceGeneric::EnableBuiltInNS(bool) {
  NOT_SUPPORTED("EnableBuiltInNS");
  return -1;
}

#undef NOT_SUPPORTED

}  // namespace webrtc
