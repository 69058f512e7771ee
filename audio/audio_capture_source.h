#pragma once
// The microphone source: each frame goes through the processing engine and,
// with a preset, the voice-effect engine before the volume ramp. The
// engine's output is queued so that every frame handed on is processed:
// where the engine answers in larger frames (22050 Hz), the stream starts
// with silence for that delay once.
#include <cstdint>

#include "audio/effects/sound_effect_interface.h"
#include "apm/corvan_apm.h"
#include "audio/default_audio_source.h"

namespace audio_process {

class AudioCaptureSource : public DefaultAudioSource {
 public:
  static constexpr size_t kMaxFrameSamples = 960;
  static constexpr size_t kProcessedCapacity = 4 * kMaxFrameSamples;

  AudioCaptureSource(int32_t type, int32_t source_id, int32_t sample_rate, int32_t channels,
                     int32_t scene, int32_t buffer_factor);
  ~AudioCaptureSource() override;

  void SetDenoise(bool on) override;
  bool IsDenoiseOn() override;
  int32_t SetVoiceChangerPreMode(int32_t mode) override;
  int32_t SetVoiceReverbPreMode(int32_t mode) override;
  int32_t SetBeautifyPreMode(int32_t mode) override;

  // The voice-effect call every source makes; tests wrap it. Returns the
  // previous one; null restores SoundEffect_Process.
  using EffectsProcess = int (*)(SoundEffectEngine*, const int16_t*, int32_t, int16_t*, int32_t*);
  static EffectsProcess SetEffectsProcessForTesting(EffectsProcess process);
  void ReadFrame(webrtc::AudioFrame* frame) override;
  void ProcessFrame(webrtc::AudioFrame* frame) override;

 private:
  bool EnsureEffects();
  // Runs the engine on the processing buffer; true when `data` received a
  // whole frame of processed samples (or start-up silence).
  bool RunEngine(int16_t* data, size_t count);

  CorvanAPHandle* apm_ = nullptr;
  bool apm_ready_ = false;
  bool effects_ready_ = false;
  SoundEffectEngine* effects_ = nullptr;
  bool denoise_on_ = false;
  int32_t scene_;
  int16_t buffer_[kMaxFrameSamples] = {};
  // Processed samples not handed on yet, oldest first.
  int16_t processed_[kProcessedCapacity] = {};
  size_t processed_count_ = 0;
  int16_t engine_out_[2 * kMaxFrameSamples] = {};
  bool engine_started_ = false;
  int32_t voice_changer_mode_ = 0;
  int32_t reverb_mode_ = 0;
};

}  // namespace audio_process
