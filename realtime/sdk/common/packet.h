#pragma once
// Encoded frames handed to the network SDK. Packets are reference-counted:
// always made as avbase::ReferCountedObject<VideoPacket> (or AudioPacket)
// and held through rtc::scoped_refptr; the payload is an avbase::Buffer.
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"

namespace mirel {

enum CodecType : uint32_t {
  kCodecH264 = 3,
  kCodecHevc = 4,
  kCodecOpus = 1000,
  kCodecG722 = 1001,
  kCodecAac = 1006,
  kCodecPcm = 1007,
};

// "H264", "HEVC", "opus", "G722", "AAC", "PCM"; empty for any other value.
std::string CodecTypeToString(uint32_t codec);

class Packet : public avbase::ReferCountInterface {
 public:
  // A payload buffer of `capacity` bytes (size `capacity`).
  explicit Packet(uint32_t capacity);
  // A copy of `length` bytes (none when `bytes` is null).
  Packet(const uint8_t* bytes, uint32_t length);
  // Shares `buffer`, taking a reference of its own.
  explicit Packet(avbase::Buffer* buffer);
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  bool IsVideo() const { return codec == kCodecH264 || codec == kCodecHevc; }
  bool IsAudio() const {
    return codec == kCodecOpus || codec == kCodecG722 || codec == kCodecAac || codec == kCodecPcm;
  }
  const uint8_t* data() const { return buffer ? buffer->data() : nullptr; }
  uint32_t size() const { return buffer ? buffer->size() : 0; }

  rtc::scoped_refptr<avbase::Buffer> buffer;
  uint32_t codec = 0;
  // Milliseconds of one frame on its way: capture or encoder input, then two
  // later points (the QoS engine uses their differences).
  int64_t capture_time_ms = 0;
  int64_t encode_start_ms = 0;
  int64_t encode_end_ms = 0;
  // Presentation time: 90 kHz units for video, milliseconds for audio.
  int64_t timestamp = -1;
  int64_t timestamp2 = -1;

 protected:
  Packet() = default;
  ~Packet() override = default;
};

class VideoPacket : public Packet {
 public:
  explicit VideoPacket(uint32_t capacity) : Packet(capacity) {}
  explicit VideoPacket(avbase::Buffer* buffer) : Packet(buffer) {}
  VideoPacket(const uint8_t* bytes, uint32_t length) : Packet(bytes, length) {}

  static constexpr uint32_t kKeyFrame = 5;
  uint32_t frame_type = 0;  // 5 key frame, 0 otherwise
  uint32_t width = 0;
  uint32_t height = 0;
  // Coding details of the frame for the QoS engine; zero from the publisher.
  int8_t temporal_index = 0;
  uint16_t picture_id = 0;
  uint8_t reference_bytes[4] = {0, 0, 0, 0};
  uint8_t dynamic_control_flag = 0;

 protected:
  ~VideoPacket() override = default;
};

class AudioPacket : public Packet {
 public:
  AudioPacket() = default;
  AudioPacket(const uint8_t* bytes, uint32_t length) : Packet(bytes, length) {}
  explicit AudioPacket(avbase::Buffer* buffer) : Packet(buffer) {}

  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t audio_level = -1;
  int32_t bytes_per_sample = 2;
  int32_t samples_per_channel = 0;
  int32_t duration_ms = 0;
  // Presentation time in samples: sample rate x milliseconds / 1000.
  uint32_t timestamp_samples = 0;
  // Codec details for the QoS engine; zero from the publisher.
  uint32_t codec_extra = 0;
  uint8_t codec_flag = 0;

 protected:
  ~AudioPacket() override = default;
};

// A new reference-counted object of T (a Packet or Buffer kind), held once.
template <class T, class... Args>
rtc::scoped_refptr<T> MakeRefCounted(Args&&... args) {
  return rtc::scoped_refptr<T>(new avbase::ReferCountedObject<T>(std::forward<Args>(args)...));
}

}  // namespace mirel
