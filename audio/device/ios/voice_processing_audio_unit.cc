/*
 * Wraps the platform's input/output audio unit, in which element 0 plays and element 1 records
 * 16-bit PCM. Init creates the unit and connects the callbacks, Initialize sets the formats and
 * readies it, and Start sets it running; Stop and Uninitialize go back the same way. state_
 * records how far this has come, and DisposeAudioUnit and EnableInput use it to decide what to
 * undo or repeat. The platform calls two static functions, which pass playout requests and
 * recorded-data notices to the observer.
 */
#include "audio/device/ios/voice_processing_audio_unit.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/device/ios/ios_log.h"

namespace webrtc {

using namespace plat;  // the audio unit calls and records

namespace {

// Describes interleaved, packed, signed 16-bit PCM. A frame has 2 bytes per channel, so stereo
// gives 2 * 2 = 4 bytes. For linear PCM a packet is one frame, which is why both byte counts must
// be equal.
AudioStreamBasicDescription GetFormat(double sample_rate, size_t channels) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sample_rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = static_cast<UInt32>(2 * channels);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = static_cast<UInt32>(2 * channels);
  format.mChannelsPerFrame = static_cast<UInt32>(channels);
  format.mBitsPerChannel = 16;
  format.mReserved = 0;
  return format;
}

// Widens a status to long so that it matches the %ld in the log formats.
long L(OSStatus s) { return static_cast<long>(s); }

}  // namespace

// Only stores the observer; no platform unit exists before Init. The observer is not owned and is
// called without a null check, so it must be valid for as long as the unit can call back.
VoiceProcessingAudioUnit::VoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver* observer)
    : observer_(observer) {}

VoiceProcessingAudioUnit::~VoiceProcessingAudioUnit() { DisposeAudioUnit(); }

// Connects element 0's input to the playout callback. The unit keeps the address of this object,
// so the object must stay in place while the unit exists. On failure the unit is already disposed
// when this returns, and the disposal that Init then repeats finds no unit and does nothing.
OSStatus VoiceProcessingAudioUnit::SetRenderCallback() {
  AURenderCallbackStruct render_callback{&OnGetPlayoutData, this};
  OSStatus result = AudioUnitSetProperty(vpio_unit_, kAudioUnitProperty_SetRenderCallback,
                                         kAudioUnitScope_Input, 0, &render_callback,
                                         sizeof(render_callback));
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Set_mixer_inputcallback") << IosLogFormat(
        "Failed to specify the render callback on the output bus. Error=%ld.", L(result));
    DisposeAudioUnit();
  }
  return result;
}

// Creates the unit and sets what has to be in place before it is initialized. It expects that no
// unit is held, because vpio_unit_ is overwritten. A failure at any step leaves no unit behind and
// does not touch state_, which moves to kUninitialized only at the very end.
bool VoiceProcessingAudioUnit::Init() {
  vpio_unit_description_.componentType = kAudioUnitType_Output;
  if (use_voice_processing_io_) {
    vpio_unit_description_.componentSubType = kAudioUnitSubType_VoiceProcessingIO;
    IOS_AUDIO_LOG(LS_INFO, "Init_audiounit")
        << "[audio]:audio_unit use kAudioUnitSubType_VoiceProcessingIO.";
  } else {
    vpio_unit_description_.componentSubType = kAudioUnitSubType_RemoteIO;
    IOS_AUDIO_LOG(LS_INFO, "Init_audiounit") << "[audio]:audio_unit use kAudioUnitSubType_RemoteIO.";
  }
  vpio_unit_description_.componentManufacturer = kAudioUnitManufacturer_System;
  vpio_unit_description_.componentFlags = 0;
  vpio_unit_description_.componentFlagsMask = 0;

  AudioComponent component = AudioComponentFindNext(nullptr, &vpio_unit_description_);
  OSStatus result = AudioComponentInstanceNew(component, &vpio_unit_);
  if (result != noErr) {
    // Cleared so that a later DisposeAudioUnit does not work on a unit that was never created.
    vpio_unit_ = nullptr;
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << IosLogFormat("AudioComponentInstanceNew failed. Error=%ld.", L(result));
    return false;
  }

  // The switch for recording sits on the input scope of element 1, the side facing the microphone.
  // It is written as 0 or 1 in either case, so the result does not depend on the platform's
  // default.
  UInt32 enable_input = enable_input_ ? 1 : 0;
  result = AudioUnitSetProperty(vpio_unit_, kAudioOutputUnitProperty_EnableIO,
                                kAudioUnitScope_Input, 1, &enable_input, sizeof(enable_input));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init") << IosLogFormat(
        "Failed to enable input on input scope of input element. Error=%ld.", L(result));
    return false;
  }

  // Playout is enabled whatever enable_input_ says, so the unit can run for output alone.
  UInt32 enable_output = 1;
  result = AudioUnitSetProperty(vpio_unit_, kAudioOutputUnitProperty_EnableIO,
                                kAudioUnitScope_Output, 0, &enable_output, sizeof(enable_output));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init") << IosLogFormat(
        "Failed to enable output on output scope of output element. Error=%ld.", L(result));
    return false;
  }

  result = SetRenderCallback();
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << IosLogFormat("Failed to Initialize processingGraph. Error=%ld.", L(result));
    return false;
  }

  // With 0 the unit does not allocate its own buffers for recorded audio, so the caller of Render
  // has to bring them in io_data.
  UInt32 flag = 0;
  result = AudioUnitSetProperty(vpio_unit_, kAudioUnitProperty_ShouldAllocateBuffer,
                                kAudioUnitScope_Output, 1, &flag, sizeof(flag));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init") << IosLogFormat(
        "Failed to disable buffer allocation on the input bus. Error=%ld.", L(result));
    return false;
  }

  // Registered even when input is disabled; the same setup then serves both kinds of unit.
  AURenderCallbackStruct input_callback{&OnDeliverRecordedData, this};
  result = AudioUnitSetProperty(vpio_unit_, kAudioOutputUnitProperty_SetInputCallback,
                                kAudioUnitScope_Input, 1, &input_callback, sizeof(input_callback));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init") << IosLogFormat(
        "Failed to specify the input callback on the input bus. Error=%ld.", L(result));
    return false;
  }

  state_ = kUninitialized;
  return true;
}

// Needs a unit made by Init. It sets both stream formats, initializes the unit with retries and
// then adjusts gain control and voice processing. Up to the retries a failure returns false,
// leaving the unit in place and state_ as it was; after that, failures are only logged and the
// result is true.
bool VoiceProcessingAudioUnit::Initialize(double record_sample_rate, size_t record_channels,
                                          double playout_sample_rate, size_t playout_channels) {
  IOS_AUDIO_LOG(LS_INFO, "Initialize") << IosLogFormat(
      "Initializing audio unit with rsp: %f rc:%zu psp:%f pc:%zu", record_sample_rate,
      record_channels, playout_sample_rate, playout_channels);
  // A rate of zero is turned down before any property is set; the tolerance avoids an exact
  // comparison of doubles.
  if (std::fabs(record_sample_rate) < 1e-15 || std::fabs(playout_sample_rate) < 1e-15)
    return false;

  AudioStreamBasicDescription record_format = GetFormat(record_sample_rate, record_channels);
  // Recorded audio leaves the unit on the output scope of element 1, so this is the format in
  // which the application receives it.
  OSStatus result = AudioUnitSetProperty(vpio_unit_, kAudioUnitProperty_StreamFormat,
                                         kAudioUnitScope_Output, 1, &record_format,
                                         sizeof(record_format));
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize") << IosLogFormat(
        "Failed to set format on output scope of input bus. Error=%ld.", L(result));
    return false;
  }

  AudioStreamBasicDescription playout_format = GetFormat(playout_sample_rate, playout_channels);
  // The mirror case: audio to be played enters on the input scope of element 0.
  result = AudioUnitSetProperty(vpio_unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                0, &playout_format, sizeof(playout_format));
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize") << IosLogFormat(
        "Failed to set format on input scope of output bus. Error=%ld.", L(result));
    return false;
  }

  int failed_initialize_attempts = 0;
  result = AudioUnitInitialize(vpio_unit_);
  // Allows five attempts in all. The first is made above the loop; failures one to four each pause
  // and try again, and the fifth gives up without a pause. A complete failure therefore blocks the
  // calling thread for at least four pauses, about 0.4 seconds.
  while (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize") << IosLogFormat(
        "Failed to initialize the Voice Processing I/O unit. Error=%ld.", L(result));
    ++failed_initialize_attempts;
    if (failed_initialize_attempts == 5) {
      IOS_AUDIO_LOG(LS_ERROR, "Initialize") << "Too many initialization attempts.";
      return false;
    }
    IOS_AUDIO_LOG(LS_INFO, "Initialize") << "Pause 100ms and try audio unit initialization again...";
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(0.1f)));
    result = AudioUnitInitialize(vpio_unit_);
  }
  IOS_AUDIO_LOG(LS_INFO, "Initialize") << "Voice Processing I/O unit is now initialized.";

  UInt32 agc_is_enabled = 0;
  // Switches gain control on only if it reads as off, then reads it again so that the log shows
  // what the unit really uses. From here on result no longer decides the return value.
  result = GetAGCState(&agc_is_enabled);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize")
        << IosLogFormat("Failed to get AGC state (1st attempt). Error=%ld.", L(result));
  } else if (agc_is_enabled == 0) {
    UInt32 enable_agc = 1;
    result = AudioUnitSetProperty(vpio_unit_, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                  kAudioUnitScope_Global, 1, &enable_agc, sizeof(enable_agc));
    if (result != noErr) {
      IOS_AUDIO_LOG(LS_ERROR, "Initialize")
          << IosLogFormat("Failed to enable the built-in AGC. Error=%ld.", L(result));
    }
    result = GetAGCState(&agc_is_enabled);
    if (result != noErr) {
      IOS_AUDIO_LOG(LS_ERROR, "Initialize")
          << IosLogFormat("Failed to get AGC state (2nd attempt). Error=%ld.", L(result));
    }
  }

  // Bypass applies only to the voice-processing kind of unit. It keeps that unit in use but lets
  // the audio through unprocessed.
  if (use_voice_processing_io_ && !voice_processing_on_) {
    UInt32 bypass = 1;
    result = AudioUnitSetProperty(vpio_unit_, kAUVoiceIOProperty_BypassVoiceProcessing,
                                  kAudioUnitScope_Global, 1, &bypass, sizeof(bypass));
    if (result == noErr) {
      IOS_AUDIO_LOG(LS_INFO, "Initialize") << "Enable BypassVoiceProcessing ";
    } else {
      IOS_AUDIO_LOG(LS_INFO, "Initialize") << "Failed to enable BypassVoiceProcessing";
    }
  }

  // Stored only after success, because EnableInput uses these values to set up a replacement unit
  // in the same way.
  record_sample_rate_ = record_sample_rate;
  record_channels_ = record_channels;
  playout_sample_rate_ = playout_sample_rate;
  playout_channels_ = playout_channels;
  state_ = kInitialized;
  return true;
}

// Reads the gain control switch into enabled, which must not be null. It is zeroed first so that
// the log line has a defined value even if the read fails; the status tells the caller which case
// it was.
OSStatus VoiceProcessingAudioUnit::GetAGCState(UInt32* enabled) const {
  *enabled = 0;
  UInt32 size = sizeof(*enabled);
  OSStatus result = AudioUnitGetProperty(vpio_unit_, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                         kAudioUnitScope_Global, 1, enabled, &size);
  IOS_AUDIO_LOG(LS_INFO, "GetAGCState") << IosLogFormat("VPIO unit AGC: %u", *enabled);
  return result;
}

// Expects an initialized unit. On failure state_ is not advanced, so a later disposal does not try
// to stop a unit that never ran.
OSStatus VoiceProcessingAudioUnit::Start() {
  IOS_AUDIO_LOG(LS_INFO, "Start") << "Starting audio unit.";
  OSStatus result = AudioOutputUnitStart(vpio_unit_);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Start") << IosLogFormat("Failed to start audio unit. Error=%ld", L(result));
    return result;
  }
  IOS_AUDIO_LOG(LS_INFO, "Start") << "Started audio unit";
  state_ = kStarted;
  return noErr;
}

bool VoiceProcessingAudioUnit::Stop() {
  IOS_AUDIO_LOG(LS_INFO, "Stop") << "Stopping audio unit.";
  OSStatus result = AudioOutputUnitStop(vpio_unit_);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Stop") << IosLogFormat("Failed to stop audio unit. Error=%ld", L(result));
    return false;
  }
  IOS_AUDIO_LOG(LS_INFO, "Stop") << "Stopped audio unit";
  // Goes back one step only: the unit stays initialized and Start can be called again without
  // Initialize.
  state_ = kInitialized;
  return true;
}

bool VoiceProcessingAudioUnit::Uninitialize() {
  IOS_AUDIO_LOG(LS_INFO, "Uninitialize") << "Unintializing audio unit.";
  OSStatus result = AudioUnitUninitialize(vpio_unit_);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Uninitialize")
        << IosLogFormat("Failed to uninitialize audio unit. Error=%ld", L(result));
    return false;
  }
  IOS_AUDIO_LOG(LS_INFO, "Uninitialize") << "Uninitialized audio unit.";
  // The unit still exists here, so Initialize can follow directly, for example with other sample
  // rates.
  state_ = kUninitialized;
  return true;
}

// Fetches recorded samples from the unit into io_data. The input callback only announces that
// frames are ready, so its receiver passes the same flags, time stamp, bus and frame count on to
// this call. An error is logged and also returned.
OSStatus VoiceProcessingAudioUnit::Render(AudioUnitRenderActionFlags* flags,
                                          const AudioTimeStamp* time_stamp,
                                          UInt32 output_bus_number, UInt32 num_frames,
                                          AudioBufferList* io_data) {
  OSStatus result =
      AudioUnitRender(vpio_unit_, flags, time_stamp, output_bus_number, num_frames, io_data);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Render") << IosLogFormat("Failed to render audio unit. Error=%ld", L(result));
  }
  return result;
}

// Switches recording on or off by replacing the whole unit and bringing the new one to the state
// the old one had. A running unit is thus interrupted for a moment.
int VoiceProcessingAudioUnit::EnableInput(bool enable, bool use_voice_processing_io,
                                          bool voice_processing_on) {
  IOS_AUDIO_LOG(LS_INFO, "EnableInput")
      << IosLogFormat("VoiceProcessingAudioUnit::EnableInput: %ld", static_cast<long>(enable));
  IOS_AUDIO_LOG(LS_INFO, "EnableInput")
      << IosLogFormat("Voice Processing current state is %ld", static_cast<long>(state_));
  // Only a change of enable has an effect. If it is the same, the other two arguments are not
  // stored either and 0 is returned.
  if (enable_input_ == enable) return 0;
  enable_input_ = enable;
  use_voice_processing_io_ = use_voice_processing_io;
  voice_processing_on_ = voice_processing_on;
  // There is no unit to replace yet; the stored flags are picked up by the next Init.
  if (state_ == kInitRequired) {
    IOS_AUDIO_LOG(LS_INFO, "EnableInput")
        << "Voice Processing current state is kInitRequired, ignore reset.";
    return 0;
  }
  // Must be read before the disposal, which changes state_ on the way: from kStarted it passes
  // through kInitialized to kUninitialized, and the switch below would then pick the wrong case.
  const int32_t old_state = state_;
  DisposeAudioUnit();
  // Set before Init runs, so that if Init fails its own disposal has nothing to stop or
  // uninitialize, and the object is left waiting for a new Init.
  state_ = kInitRequired;
  // Repeats the steps that led to the old state, with the saved rates and channels. Only the
  // started case reports a platform status, that of Start.
  switch (old_state) {
    case kUninitialized:
      Init();
      return 0;
    case kInitialized:
      Init();
      Initialize(record_sample_rate_, record_channels_, playout_sample_rate_, playout_channels_);
      return 0;
    case kStarted:
      Init();
      Initialize(record_sample_rate_, record_channels_, playout_sample_rate_, playout_channels_);
      return Start();
    default:
      return 0;
  }
}

// Takes the unit down from whatever state it is in: a running unit is stopped, then uninitialized,
// then disposed. Calling it with no unit does nothing, so error paths and the destructor can call
// it freely. state_ is changed only by Stop and Uninitialize, not set to kInitRequired here.
void VoiceProcessingAudioUnit::DisposeAudioUnit() {
  if (!vpio_unit_) return;
  switch (state_) {
    case kStarted:
      Stop();
      // Attempted even if Stop failed, since the unit is disposed in any case.
      Uninitialize();
      break;
    case kInitialized:
      Uninitialize();
      break;
    default:
      break;
  }
  IOS_AUDIO_LOG(LS_INFO, "DisposeAudioUnit") << "Disposing audio unit.";
  OSStatus result = AudioComponentInstanceDispose(vpio_unit_);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "DisposeAudioUnit")
        << IosLogFormat("AudioComponentInstanceDispose failed. Error=%ld.", L(result));
  }
  // Cleared even when the disposal failed, so the same unit is never disposed twice.
  vpio_unit_ = nullptr;
}

// The platform takes a plain function, so this static one gets the object back from in_ref_con,
// the this pointer given in SetRenderCallback. The observer fills io_data, and its status goes
// back to the platform. It runs on the platform's audio thread, so the observer should return
// quickly.
OSStatus VoiceProcessingAudioUnit::OnGetPlayoutData(void* in_ref_con,
                                                    AudioUnitRenderActionFlags* flags,
                                                    const AudioTimeStamp* time_stamp,
                                                    UInt32 bus_number, UInt32 num_frames,
                                                    AudioBufferList* io_data) {
  auto* unit = static_cast<VoiceProcessingAudioUnit*>(in_ref_con);
  return unit->observer_->OnGetPlayoutData(flags, time_stamp, bus_number, num_frames, io_data);
}

// Counterpart for recording, registered in Init with the same kind of pointer. The arguments go to
// the observer unchanged, so that it can hand them to Render to get the samples.
OSStatus VoiceProcessingAudioUnit::OnDeliverRecordedData(void* in_ref_con,
                                                         AudioUnitRenderActionFlags* flags,
                                                         const AudioTimeStamp* time_stamp,
                                                         UInt32 bus_number, UInt32 num_frames,
                                                         AudioBufferList* io_data) {
  auto* unit = static_cast<VoiceProcessingAudioUnit*>(in_ref_con);
  return unit->observer_->OnDeliverRecordedData(flags, time_stamp, bus_number, num_frames,
                                                io_data);
}

}  // namespace webrtc
