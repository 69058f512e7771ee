#pragma once
// The audio process plugin's view of the mixer: one 10 ms frame of all
// sources at a fixed channel count, as bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/common/audio_frame.h"
#include "audio/audio_mixer.h"
#include "audio/common/ring_buffer.h"

namespace audio_process {

class AudioSource;

class AudioMixer {
 public:
  virtual ~AudioMixer() = default;
  virtual bool AddSource(AudioSource* source) = 0;
  virtual void RemoveSource(AudioSource* source) = 0;
  // Writes one mixed frame; the bytes written.
  virtual size_t Mix(void* destination) = 0;
  // Writes one mixed frame into `ring` when it has room; the samples written.
  virtual size_t Mix(RingBuffer* ring) = 0;
};

class AudioMixerImpl : public AudioMixer {
 public:
  AudioMixerImpl(int32_t sample_rate, int32_t channels);
  ~AudioMixerImpl() override;

  bool AddSource(AudioSource* source) override;
  void RemoveSource(AudioSource* source) override;
  size_t Mix(void* destination) override;
  size_t Mix(RingBuffer* ring) override;

  size_t bytes_per_frame() const { return bytes_per_frame_; }

 private:
  std::shared_ptr<webrtc::AudioMixerImpl> mixer_;
  std::unique_ptr<webrtc::AudioFrame> frame_;
  int32_t sample_rate_;
  int32_t channels_;
  size_t samples_per_channel_;
  size_t samples_per_frame_;
  size_t bytes_per_frame_;
};

}  // namespace audio_process
