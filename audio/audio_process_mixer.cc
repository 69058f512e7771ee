/*
 * Mixes the registered sources into one reused 10 ms frame, then copies it out as 16-bit samples
 * to plain memory or a ring. Both outputs share that frame, so two mixes must not overlap.
 */
#include "audio/audio_process_mixer.h"

#include <algorithm>
#include <cstring>

#include "audio/default_audio_source.h"

namespace audio_process {

// 48000 Hz with 2 channels gives 480 samples a channel, 960 a frame and 1920 bytes.
AudioMixerImpl::AudioMixerImpl(int32_t sample_rate, int32_t channels)
    : mixer_(webrtc::AudioMixerImpl::Create(std::make_unique<lynx::DefaultOutputRateCalculator>(),
                                            true, 3)),
      frame_(std::make_unique<webrtc::AudioFrame>()),
      sample_rate_(sample_rate),
      channels_(channels),
      samples_per_channel_(static_cast<size_t>(sample_rate / 100)),
      samples_per_frame_(samples_per_channel_ * static_cast<size_t>(channels)),
      bytes_per_frame_(samples_per_frame_ * 2) {
  frame_->samples_per_channel_ = samples_per_channel_;
  frame_->sample_rate_hz_ = sample_rate;
  frame_->num_channels_ = static_cast<size_t>(channels);
  frame_->elapsed_time_ms_ = -1;
  frame_->ntp_time_ms_ = -1;
  frame_->Mute();
}

AudioMixerImpl::~AudioMixerImpl() = default;

bool AudioMixerImpl::AddSource(AudioSource* source) { return mixer_->AddSource(source); }

void AudioMixerImpl::RemoveSource(AudioSource* source) { mixer_->RemoveSource(source); }

size_t AudioMixerImpl::Mix(void* destination) {
  mixer_->Mix(static_cast<size_t>(channels_), frame_.get());
  // The destination needs room for bytes_per_frame_ bytes: whatever exceeds the AudioFrame's
  // capacity is filled with zeros.
  const size_t bytes = std::min(bytes_per_frame_, sizeof(int16_t) * webrtc::AudioFrame::kMaxDataSizeSamples);
  std::memcpy(destination, frame_->data(), bytes);
  if (bytes < bytes_per_frame_) {
    std::memset(static_cast<char*>(destination) + bytes, 0, bytes_per_frame_ - bytes);
  }
  return bytes_per_frame_;
}

size_t AudioMixerImpl::Mix(RingBuffer* ring) {
  mixer_->Mix(static_cast<size_t>(channels_), frame_.get());
  // The sources have already been mixed here, so a refused frame is dropped, not retried. Room is
  // counted in samples, so a ring element must be one 16-bit sample.
  if (ring == nullptr || ringbuf_available_write(ring) < samples_per_frame_ ||
      samples_per_frame_ > webrtc::AudioFrame::kMaxDataSizeSamples) {
    return 0;
  }
  return ringbuf_write(ring, frame_->data(), samples_per_frame_);
}

}  // namespace audio_process
