#pragma once
// Per-stream sample queues that the mixer pulls 10 ms at a time, with pause,
// mute and a Q9 volume ramp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/audio_mixer.h"
#include "audio/common/frame_resampler.h"
#include "audio/common/ring_buffer.h"

namespace audio_process {

class AudioSourceCallback {
 public:
  virtual void OnSourceFrame(int32_t source_id, webrtc::AudioFrame* frame) = 0;
  virtual ~AudioSourceCallback() = default;
};

class AudioSource : public webrtc::AudioMixer::Source {
 public:
  static constexpr uint16_t kUnityGain = 512;  // Q9
  static constexpr uint16_t kMaxGain = 1280;

  AudioSource(int32_t type, int32_t source_id, int32_t sample_rate, int32_t channels);

  int Ssrc() const override { return source_id_; }
  int PreferredSampleRate() const override { return sample_rate_; }

  virtual void SetDenoise(bool on);
  virtual bool IsDenoiseOn();
  virtual int32_t SetVoiceChangerPreMode(int32_t mode);
  virtual int32_t SetVoiceReverbPreMode(int32_t mode);
  virtual int32_t SetBeautifyPreMode(int32_t mode);
  virtual void ReadFrame(webrtc::AudioFrame* frame) = 0;
  virtual void ProcessFrame(webrtc::AudioFrame* frame);

  void SetMute(bool mute) { muted_ = mute; }
  bool muted() const { return muted_; }
  // Clamps to 0..10 and sets the target gain of the ramp.
  void SetVolume(int32_t volume);
  int32_t type() const { return type_; }
  int32_t sample_rate() const { return sample_rate_; }
  int32_t channels() const { return channels_; }
  uint16_t current_gain() const { return current_gain_; }

 protected:
  // Steps the gain one unit per sample toward the target and scales.
  void ApplyVolume(webrtc::AudioFrame* frame);

  int32_t type_;
  int32_t source_id_;
  int32_t sample_rate_;
  int32_t channels_;
  int32_t volume_index_ = -1;
  bool muted_ = false;
  uint16_t target_gain_ = kUnityGain;
  uint16_t current_gain_ = kUnityGain;
};

class DefaultAudioSource : public AudioSource {
 public:
  static constexpr size_t kScratchSamples = 7680;

  DefaultAudioSource(int32_t type, int32_t source_id, int32_t sample_rate, int32_t channels,
                     int32_t buffer_factor);
  ~DefaultAudioSource() override;
  DefaultAudioSource(const DefaultAudioSource&) = delete;
  DefaultAudioSource& operator=(const DefaultAudioSource&) = delete;

  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  void ReadFrame(webrtc::AudioFrame* frame) override;

  // Stores `bytes` of interleaved samples, converted to the source's format.
  void PushFrame(const void* data, size_t bytes, int32_t sample_rate, int32_t channels);
  // True when more than one frame is stored.
  bool HasFullFrame() const;
  void SetPaused(bool paused);
  void SetCallback(AudioSourceCallback* callback) { callback_ = callback; }
  size_t stored_samples() const;
  // Drops what is stored.
  void DropStored();
  // A store that takes what the application hands over whole: a write that
  // does not fit keeps what fits and drops the rest, saying how much. By
  // default such a write is dropped whole.
  void SetKeepsWhatFits(bool keeps) { keeps_what_fits_ = keeps; }

 protected:
  RingBuffer* ring_ = nullptr;
  size_t samples_per_channel_;
  size_t samples_per_frame_;

 private:
  std::unique_ptr<FrameResampler> resampler_;
  std::vector<int16_t> scratch_;
  std::vector<int16_t> converted_;
  int32_t input_rate_ = -1;
  int32_t input_channels_ = -1;
  bool paused_ = false;
  bool has_data_ = false;
  bool keeps_what_fits_ = false;
  AudioSourceCallback* callback_ = nullptr;
};

}  // namespace audio_process
