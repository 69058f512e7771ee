/*
 * Lets a test see which device calls its code makes and decide how each is answered. The overrides
 * pass their name and, where they can be printed, their arguments to a few private helpers, which
 * append the call to a list and look up the answer by name. Results, flags and out-values are
 * scripted separately and stay in force until changed. Nothing is simulated: a successful
 * StartRecording does not make Recording() true. The call list is locked, but the setters are not,
 * so answers are to be scripted before other threads use the device.
 */
#pragma once
// A platform device for tests: records every call with its arguments and
// answers with scripted results (0, false and out-values of 7 by default).
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/device/audio_device_generic.h"

namespace webrtc {

// The name given to the setters is the one recorded, without arguments. It is the method's name
// except for the overloads that take a DeviceKind, which add "Kind".
class FakeAudioDevice : public AudioDeviceGeneric {
 public:
  // Calls as "Name" or "Name(a, b)".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Counts calls by name whatever their arguments, or one exact call if the arguments are given.
  // "SetPlayoutDevice" matches "SetPlayoutDevice(2)" but not "SetPlayoutDeviceKind(2)", because
  // the name must be followed by a bracket or by the end.
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += (c == call || c.rfind(call + "(", 0) == 0) ? 1 : 0;
    return n;
  }
  // One result holds for all arguments: a scripted -1 for "SetPlayoutDevice" is returned for every
  // index.
  void SetResult(const std::string& name, int32_t result) { results_[name] = result; }
  void SetFlag(const std::string& name, bool value) { flags_[name] = value; }
  // A double serves all kinds of out-values; the helpers convert it to the type of the parameter.
  void SetOut(const std::string& name, double value) { outs_[name] = value; }

  // Gives tests the listener held by the base class, so they can raise device events themselves.
  // This access is not recorded.
  IAudioDeviceEventListener* Listener() const { return event_listener(); }
  // The buffer last passed to AttachAudioBuffer. The fake does not own it and never calls it.
  AudioDeviceBuffer* attached_buffer = nullptr;
  AudioDeviceConfig config;

  int32_t ActiveAudioLayer(AudioLayer& layer) const override {
    // Without a script the layer is the number 7 cast to the enum, so a test that depends on the
    // layer has to set it.
    layer = static_cast<AudioLayer>(Out("ActiveAudioLayer"));
    return Result("ActiveAudioLayer");
  }
  int32_t SetConfig(const AudioDeviceConfig& c) override {
    // Kept whole for the test to inspect, as the recorded call is just "SetConfig" with no
    // arguments.
    config = c;
    return Result("SetConfig");
  }
  int32_t Init() override { return Result("Init"); }
  int32_t Terminate() override { return Result("Terminate"); }
  bool Initialized() const override { return Flag("Initialized"); }
  // The device count is scripted through SetResult and is 0 by default. It is narrowed to 16 bits,
  // so it should stay within that range.
  int16_t PlayoutDevices() override { return static_cast<int16_t>(Result("PlayoutDevices")); }
  int16_t RecordingDevices() override {
    return static_cast<int16_t>(Result("RecordingDevices"));
  }
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override {
    return Named("PlayoutDeviceName", index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override {
    return Named("RecordingDeviceName", index, name, guid);
  }
  int32_t PlayoutDeviceReserved(int32_t v) override { return Result("PlayoutDeviceReserved", v); }
  int32_t RecordingDeviceReserved(int32_t v) override {
    return Result("RecordingDeviceReserved", v);
  }
  int32_t SetPlayoutDevice(uint16_t index) override { return Result("SetPlayoutDevice", index); }
  // Recorded under a name of its own, so that choosing by kind cannot be mistaken for choosing by
  // index. The cast makes the enum printable.
  int32_t SetPlayoutDevice(DeviceKind kind) override {
    return Result("SetPlayoutDeviceKind", static_cast<int>(kind));
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    return Result("SetRecordingDevice", index);
  }
  int32_t SetRecordingDevice(DeviceKind kind) override {
    return Result("SetRecordingDeviceKind", static_cast<int>(kind));
  }
  int32_t PlayoutIsAvailable(bool& v) override { return OutBool("PlayoutIsAvailable", v); }
  int32_t InitPlayout() override { return Result("InitPlayout"); }
  bool PlayoutIsInitialized() const override { return Flag("PlayoutIsInitialized"); }
  int32_t RecordingIsAvailable(bool& v) override { return OutBool("RecordingIsAvailable", v); }
  int32_t InitRecording() override { return Result("InitRecording"); }
  bool RecordingIsInitialized() const override { return Flag("RecordingIsInitialized"); }
  int32_t StartPlayout() override { return Result("StartPlayout"); }
  int32_t StopPlayout() override { return Result("StopPlayout"); }
  bool Playing() const override { return Flag("Playing"); }
  int32_t StartRecording() override { return Result("StartRecording"); }
  int32_t StopRecording() override { return Result("StopRecording"); }
  bool Recording() const override { return Flag("Recording"); }
  // Booleans are recorded as digits: SetAGC(true) appears as "SetAGC(1)".
  int32_t SetAGC(bool e) override { return Result("SetAGC", e); }
  bool AGC() const override { return Flag("AGC"); }
  int32_t SetWaveOutVolume(uint16_t l, uint16_t r) override {
    return Result("SetWaveOutVolume", l, r);
  }
  int32_t WaveOutVolume(uint16_t& l, uint16_t& r) const override {
    l = static_cast<uint16_t>(Out("WaveOutVolume"));
    // The right channel is one above the left, 7 and 8 by default, so a caller that swaps them is
    // found out.
    r = static_cast<uint16_t>(Out("WaveOutVolume") + 1);
    return Result("WaveOutVolume");
  }
  int32_t InitSpeaker() override { return Result("InitSpeaker"); }
  bool SpeakerIsInitialized() const override { return Flag("SpeakerIsInitialized"); }
  int32_t InitMicrophone() override { return Result("InitMicrophone"); }
  bool MicrophoneIsInitialized() const override { return Flag("MicrophoneIsInitialized"); }
  int32_t SpeakerVolumeIsAvailable(bool& v) override {
    return OutBool("SpeakerVolumeIsAvailable", v);
  }
  int32_t SetSpeakerVolume(uint32_t v) override { return Result("SetSpeakerVolume", v); }
  int32_t SpeakerVolume(uint32_t& v) const override { return OutNum("SpeakerVolume", v); }
  int32_t MaxSpeakerVolume(uint32_t& v) const override { return OutNum("MaxSpeakerVolume", v); }
  int32_t MinSpeakerVolume(uint32_t& v) const override { return OutNum("MinSpeakerVolume", v); }
  int32_t SpeakerVolumeStepSize(uint16_t& v) const override {
    return OutNum("SpeakerVolumeStepSize", v);
  }
  int32_t MicrophoneVolumeIsAvailable(bool& v) override {
    return OutBool("MicrophoneVolumeIsAvailable", v);
  }
  int32_t SetMicrophoneVolume(uint32_t v) override { return Result("SetMicrophoneVolume", v); }
  int32_t MicrophoneVolume(uint32_t& v) const override { return OutNum("MicrophoneVolume", v); }
  int32_t MaxMicrophoneVolume(uint32_t& v) const override {
    return OutNum("MaxMicrophoneVolume", v);
  }
  int32_t MinMicrophoneVolume(uint32_t& v) const override {
    return OutNum("MinMicrophoneVolume", v);
  }
  int32_t MicrophoneVolumeStepSize(uint16_t& v) const override {
    return OutNum("MicrophoneVolumeStepSize", v);
  }
  int32_t SpeakerMuteIsAvailable(bool& v) override { return OutBool("SpeakerMuteIsAvailable", v); }
  int32_t SetSpeakerMute(bool e) override { return Result("SetSpeakerMute", e); }
  int32_t SpeakerMute(bool& v) const override { return OutBool("SpeakerMute", v); }
  int32_t MicrophoneMuteIsAvailable(bool& v) override {
    return OutBool("MicrophoneMuteIsAvailable", v);
  }
  int32_t SetMicrophoneMute(bool e) override { return Result("SetMicrophoneMute", e); }
  int32_t MicrophoneMute(bool& v) const override { return OutBool("MicrophoneMute", v); }
  int32_t MicrophoneBoostIsAvailable(bool& v) override {
    return OutBool("MicrophoneBoostIsAvailable", v);
  }
  int32_t SetMicrophoneBoost(bool e) override { return Result("SetMicrophoneBoost", e); }
  int32_t MicrophoneBoost(bool& v) const override { return OutBool("MicrophoneBoost", v); }
  int32_t MicrophoneBoostLevel(float& v) const override {
    return OutNum("MicrophoneBoostLevel", v);
  }
  int32_t MicrophoneBoostLevelRange(float& a, float& b, float& c) const override {
    a = static_cast<float>(Out("MicrophoneBoostLevelRange"));
    // The three values follow on from each other, 7, 8 and 9 by default, which shows whether their
    // order is kept.
    b = a + 1;
    c = a + 2;
    return Result("MicrophoneBoostLevelRange");
  }
  int32_t SetMicrophoneBoostLevel(float v) override {
    // Printed in the stream's default format, so 0.5 is recorded as
    // "SetMicrophoneBoostLevel(0.5)".
    return Result("SetMicrophoneBoostLevel", v);
  }
  int32_t StereoPlayoutIsAvailable(bool& v) override {
    return OutBool("StereoPlayoutIsAvailable", v);
  }
  int32_t SetStereoPlayout(bool e) override { return Result("SetStereoPlayout", e); }
  int32_t StereoPlayout(bool& v) const override { return OutBool("StereoPlayout", v); }
  int32_t StereoRecordingIsAvailable(bool& v) override {
    return OutBool("StereoRecordingIsAvailable", v);
  }
  int32_t SetStereoRecording(bool e) override { return Result("SetStereoRecording", e); }
  int32_t StereoRecording(bool& v) const override { return OutBool("StereoRecording", v); }
  int32_t SetPlayoutBuffer(const BufferType t, uint16_t s) override {
    return Result("SetPlayoutBuffer", static_cast<int>(t), s);
  }
  int32_t PlayoutBuffer(BufferType& t, uint16_t& s) const override {
    // The type is fixed; only the size can be scripted.
    t = AudioDeviceModule::kAdaptiveBufferSize;
    s = static_cast<uint16_t>(Out("PlayoutBuffer"));
    return Result("PlayoutBuffer");
  }
  int32_t PlayoutDelay(uint16_t& v) const override { return OutNum("PlayoutDelay", v); }
  int32_t RecordingDelay(uint16_t& v) const override { return OutNum("RecordingDelay", v); }
  int32_t CPULoad(uint16_t& v) const override { return OutNum("CPULoad", v); }
  int32_t SetLoudspeakerStatus(bool e) override { return Result("SetLoudspeakerStatus", e); }
  int32_t GetLoudspeakerStatus(bool& v) const override {
    return OutBool("GetLoudspeakerStatus", v);
  }
  int32_t ReservedDeviceControl(int32_t v) override { return Result("ReservedDeviceControl", v); }
  int32_t ResetRecording() override { return Result("ResetRecording"); }
  int32_t ResetPlayout() override { return Result("ResetPlayout"); }
  bool BuiltInAECIsAvailable() const override { return Flag("BuiltInAECIsAvailable"); }
  int32_t EnableBuiltInAEC(bool e) override { return Result("EnableBuiltInAEC", e); }
  int32_t GetPlayoutAudioParameters(AudioParameters* p) const override {
    // The playout rate differs from the 16000 given for recording, so mixed-up directions are
    // noticed. Only sample_rate is written, and it is written even if the scripted result is an
    // error.
    if (p != nullptr) p->sample_rate = 48000;
    return Result("GetPlayoutAudioParameters");
  }
  int32_t GetRecordAudioParameters(AudioParameters* p) const override {
    if (p != nullptr) p->sample_rate = 16000;
    return Result("GetRecordAudioParameters");
  }
  int32_t SetDefaultAudioRouteToSpeakerphone(bool e) override {
    return Result("SetDefaultAudioRouteToSpeakerphone", e);
  }
  int32_t EnableSpeakerphone(bool e) override { return Result("EnableSpeakerphone", e); }
  int32_t ResetSpeakerphone(bool e) override { return Result("ResetSpeakerphone", e); }
  bool IsSpeakerphoneEnabled() const override { return Flag("IsSpeakerphoneEnabled"); }
  int32_t SetAudioSessionOperationRestriction(int32_t v) override {
    return Result("SetAudioSessionOperationRestriction", v);
  }
  int32_t SetDeviceVolumeType(int32_t v) override { return Result("SetDeviceVolumeType", v); }
  bool HasPlayoutWarning() const override { return Flag("HasPlayoutWarning"); }
  bool HasPlayoutError() const override { return Flag("HasPlayoutError"); }
  bool HasRecordingWarning() const override { return Flag("HasRecordingWarning"); }
  bool HasRecordingError() const override { return Flag("HasRecordingError"); }
  // There is no result to return, so the helper is called just to record the call.
  void ClearPlayoutWarning() override { Result("ClearPlayoutWarning"); }
  void ClearPlayoutError() override { Result("ClearPlayoutError"); }
  void ClearRecordingWarning() override { Result("ClearRecordingWarning"); }
  void ClearRecordingError() override { Result("ClearRecordingError"); }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    // The pointer goes into the field, not into the recorded call, since its value would differ
    // from run to run.
    attached_buffer = buffer;
    Result("AttachAudioBuffer");
  }

 private:
  // Records the call and returns the scripted result, or 0. With arguments 1 and 2,
  // "SetWaveOutVolume" becomes "SetWaveOutVolume(1, 2)"; without any, the name stands alone and
  // has no brackets. It is const because const getters record their calls too.
  template <class... A>
  int32_t Result(const std::string& name, const A&... args) const {
    std::ostringstream call;
    call << name;
    if constexpr (sizeof...(args) > 0) {
      call << "(";
      // Empty before the first argument and a comma from then on, so no separator is left at the
      // end.
      const char* sep = "";
      ((call << sep << args, sep = ", "), ...);
      call << ")";
    }
    // The text is built before the lock is taken, which keeps the locked part short.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call.str());
    auto it = results_.find(name);
    return it == results_.end() ? 0 : it->second;
  }
  bool Flag(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name);
    auto it = flags_.find(name);
    // A flag without a script is false, and asking for it does not add it to the map.
    return it != flags_.end() && it->second;
  }
  // Looks up the value without recording anything. The callers record through Result, so a method
  // that calls this twice, such as WaveOutVolume, still appears once in the list.
  double Out(const std::string& name) const {
    auto it = outs_.find(name);
    return it == outs_.end() ? 7 : it->second;
  }
  template <class T>
  int32_t OutNum(const std::string& name, T& v) const {
    // Conversion to an integer type drops the fraction, so 2.9 becomes 2. The scripted value must
    // fit the target type.
    v = static_cast<T>(Out(name));
    return Result(name);
  }
  int32_t OutBool(const std::string& name, bool& v) const {
    // Anything but 0 counts as true, so the default of 7 makes the availability queries answer
    // true.
    v = Out(name) != 0;
    return Result(name);
  }
  // Names are made from the index: 2 gives "device-2" and "guid-2". Either buffer may be null; one
  // that is given must have the full size named in the interface. The index is not checked against
  // the scripted device count.
  int32_t Named(const std::string& name, uint16_t index, char* n, char* g) {
    if (n != nullptr) snprintf(n, kAdmMaxDeviceNameSize, "device-%u", index);
    if (g != nullptr) snprintf(g, kAdmMaxGuidSize, "guid-%u", index);
    return Result(name, index);
  }

  // Mutable, like the call list, so that const methods can lock and record.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, int32_t> results_;
  std::map<std::string, bool> flags_;
  std::map<std::string, double> outs_;
};

}  // namespace webrtc
