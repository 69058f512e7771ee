/*
 * Ties each frame's payload to a reference-counted Buffer: constructors obtain one reference
 * through CreateOwned and destructors give it back. A raw frame adopts or allocates its memory,
 * while an encoded frame copies its input, so the caller keeps the original.
 */
#include "foundation/media/audio_frame.h"

#include <cstdlib>
#include <cstring>

namespace avbase {

AudioFrame::AudioFrame(uint8_t* data, uint32_t size, uint32_t format, uint32_t channels,
                       uint32_t sample_rate, uint32_t samples, int32_t stream_id, int64_t time0_us,
                       int64_t time1_us, int64_t time2_us)
    : format_(format),
      channels_(channels),
      sample_rate_(sample_rate),
      samples_(samples),
      stream_id_(stream_id),
      times_us_{time0_us, time1_us},
      third_time_us_(time2_us),
      size_(size),
      buffer_(Buffer::CreateOwned(data, size)) {}

AudioFrame::AudioFrame(uint32_t size, uint32_t format, uint32_t channels, uint32_t sample_rate,
                       uint32_t samples, int32_t stream_id, int64_t time0_us, int64_t time1_us,
                       int64_t time2_us)
    : AudioFrame(size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr, size, format,
                 channels, sample_rate, samples, stream_id, time0_us, time1_us, time2_us) {}

AudioFrame::~AudioFrame() {
  // Drops only this frame's reference; if others hold the buffer, the payload outlives the frame.
  if (buffer_) buffer_->Release();
}

EncodedAudioFrame::EncodedAudioFrame(const uint8_t* data, uint32_t size) : size_(size) {
  // Stays null for empty or null input, and the buffer then reports null data.
  uint8_t* copy = nullptr;
  if (size && data) {
    copy = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(copy, data, size);
  }
  buffer_ = Buffer::CreateOwned(copy, size);
}

EncodedAudioFrame::~EncodedAudioFrame() {
  if (buffer_) buffer_->Release();
}

}  // namespace avbase
