#pragma once
// Raw and encoded audio frames. Payloads live in a reference-counted Buffer.
#include <cstdint>

#include "foundation/media/buffer.h"

namespace avbase {

class AudioFrame {
 public:
  // Wraps `data` (malloc memory) without copying; the frame's buffer frees it.
  AudioFrame(uint8_t* data, uint32_t size, uint32_t format, uint32_t channels,
             uint32_t sample_rate, uint32_t samples, int32_t stream_id, int64_t time0_us,
             int64_t time1_us, int64_t time2_us);
  // Allocates `size` bytes with malloc, not initialised.
  AudioFrame(uint32_t size, uint32_t format, uint32_t channels, uint32_t sample_rate,
             uint32_t samples, int32_t stream_id, int64_t time0_us, int64_t time1_us,
             int64_t time2_us);
  ~AudioFrame();
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // The payload, or null without memory.
  uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }

  uint32_t format_;  // 1: signed 16-bit interleaved PCM
  uint32_t channels_;
  uint32_t sample_rate_;
  uint32_t samples_;  // per channel
  int32_t stream_id_;
  int64_t times_us_[2];
  int64_t third_time_us_;
  uint32_t constants_[2] = {4, 2};
  uint8_t flags_[2] = {0, 0};
  uint32_t size_;
  ReferCountedObject<Buffer>* buffer_;
};

class EncodedAudioFrame {
 public:
  // Copies `size` bytes into new malloc memory.
  EncodedAudioFrame(const uint8_t* data, uint32_t size);
  ~EncodedAudioFrame();
  EncodedAudioFrame(const EncodedAudioFrame&) = delete;
  EncodedAudioFrame& operator=(const EncodedAudioFrame&) = delete;

  uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }

  int64_t values_[2] = {0, 0};
  int64_t pts_us_ = -1;  // unset
  int64_t duration_us_ = 0;
  uint32_t size_;
  uint32_t values2_[2] = {0, 0};
  uint8_t flags_[2] = {0, 1};
  uint32_t value_ = 0;
  int32_t signed_value_ = -1;
  uint32_t frame_count_ = 1;
  uint8_t reserved_[12] = {};
  ReferCountedObject<Buffer>* buffer_;
};

}  // namespace avbase
