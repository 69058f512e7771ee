/*
 * Holds one raw audio unit handle together with the state, formats and flags that belong to it. A
 * caller climbs with Init, Initialize and Start and goes back with Stop, Uninitialize and
 * DisposeAudioUnit. Audio callbacks arrive at static functions with an untyped context pointer,
 * while the observer is the side that supplies or takes the frames.
 */
#pragma once
// Thin stateful wrapper of one I/O audio unit (voice-processing or remote
// I/O): creation, callbacks to an observer, stream formats, initialise, start,
// stop, uninitialise, dispose, and rebuilding when the input is switched.
#include <cstddef>
#include <cstdint>

#include "platform/audio_unit/audio_unit.h"

namespace webrtc {

using plat::AudioBufferList;
using plat::AudioTimeStamp;
using plat::AudioUnitRenderActionFlags;
using plat::OSStatus;
using plat::UInt32;

class VoiceProcessingAudioUnitObserver {
 public:
  virtual OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags* flags,
                                         const AudioTimeStamp* time_stamp, UInt32 bus_number,
                                         UInt32 num_frames, AudioBufferList* io_data) = 0;
  virtual OSStatus OnGetPlayoutData(AudioUnitRenderActionFlags* flags,
                                    const AudioTimeStamp* time_stamp, UInt32 bus_number,
                                    UInt32 num_frames, AudioBufferList* io_data) = 0;

 protected:
  // Protected, so the unit cannot delete its observer through this interface.
  ~VoiceProcessingAudioUnitObserver() = default;
};

class VoiceProcessingAudioUnit {
 public:
  // Values rise with progress from no usable unit to a running one; the fixed int32_t type matches
  // state_ and GetState.
  enum State : int32_t {
    kInitRequired = 0,
    kUninitialized = 1,
    kInitialized = 2,
    kStarted = 3,
  };

  explicit VoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver* observer);
  ~VoiceProcessingAudioUnit();
  // A copy would leave two wrappers owning the same handle.
  VoiceProcessingAudioUnit(const VoiceProcessingAudioUnit&) = delete;
  VoiceProcessingAudioUnit& operator=(const VoiceProcessingAudioUnit&) = delete;

  bool Init();
  bool Initialize(double record_sample_rate, size_t record_channels, double playout_sample_rate,
                  size_t playout_channels);
  OSStatus Start();
  bool Stop();
  bool Uninitialize();
  OSStatus Render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time_stamp,
                  UInt32 output_bus_number, UInt32 num_frames, AudioBufferList* io_data);
  int32_t GetState() const { return state_; }
  // Returns 0, or the start status when rebuilding a running unit fails at its last step. Before
  // Init, a call with enable false leaves the flags as they were.
  int EnableInput(bool enable, bool use_voice_processing_io, bool voice_processing_on);
  void DisposeAudioUnit();

  // Read-only views for tests and the device.
  bool enable_input() const { return enable_input_; }
  bool use_voice_processing_io() const { return use_voice_processing_io_; }
  bool voice_processing_on() const { return voice_processing_on_; }
  bool has_audio_unit() const { return vpio_unit_ != nullptr; }

 private:
  static OSStatus OnGetPlayoutData(void* in_ref_con, AudioUnitRenderActionFlags* flags,
                                   const AudioTimeStamp* time_stamp, UInt32 bus_number,
                                   UInt32 num_frames, AudioBufferList* io_data);
  static OSStatus OnDeliverRecordedData(void* in_ref_con, AudioUnitRenderActionFlags* flags,
                                        const AudioTimeStamp* time_stamp, UInt32 bus_number,
                                        UInt32 num_frames, AudioBufferList* io_data);
  OSStatus GetAGCState(UInt32* enabled) const;
  // Component step of Init; returns the status of the render-callback step.
  OSStatus SetRenderCallback();

  // Not owned: the observer has to outlive the callbacks.
  VoiceProcessingAudioUnitObserver* const observer_;
  plat::AudioUnit vpio_unit_ = nullptr;
  plat::AudioComponentDescription vpio_unit_description_{};
  int32_t state_ = kInitRequired;
  // Kept between calls because EnableInput takes no formats, yet a rebuild has to set them again.
  double record_sample_rate_ = 0;
  size_t record_channels_ = 0;
  double playout_sample_rate_ = 0;
  size_t playout_channels_ = 0;
  // With these defaults, Init without an earlier EnableInput builds a remote I/O unit.
  bool enable_input_ = false;
  bool use_voice_processing_io_ = false;
  bool voice_processing_on_ = true;
};

}  // namespace webrtc
