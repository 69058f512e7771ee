#pragma once
// Writers (and the picture-id reader) of the header extensions the send path
// writes. Each writer fills exactly ValueSize() bytes, big-endian.
#include <cstddef>
#include <cstdint>
#include <span>

#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_picture_id.h"

namespace webrtc_qos {

// Low 24 bits of the value (90 kHz ticks between capture and send).
struct TransmissionOffset {
  static constexpr RtpExtensionType kId = kRtpExtensionTransmissionTimeOffset;
  static constexpr size_t kValueSizeBytes = 3;
  static size_t ValueSize(int32_t) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, int32_t value);
};

// Voice activity in bit 7, level (0..127) below.
struct AudioLevel {
  static constexpr RtpExtensionType kId = kRtpExtensionAudioLevel;
  static constexpr size_t kValueSizeBytes = 1;
  static size_t ValueSize(bool, uint8_t) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, bool voice_activity, uint8_t level);
};

// Seconds in 6.18 fixed point, low 24 bits.
struct AbsoluteSendTime {
  static constexpr RtpExtensionType kId = kRtpExtensionAbsoluteSendTime;
  static constexpr size_t kValueSizeBytes = 3;
  static size_t ValueSize(uint32_t) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, uint32_t time_24bits);
  // ((ms << 18) + 500) / 1000, low 24 bits.
  static uint32_t MsTo24Bits(int64_t time_ms) {
    return static_cast<uint32_t>(((time_ms << 18) + 500) / 1000) & 0x00FFFFFF;
  }
};

// 1 for 90 degrees, 2 for 180, 3 for 270, else 0.
struct VideoOrientation {
  static constexpr RtpExtensionType kId = kRtpExtensionVideoRotation;
  static constexpr size_t kValueSizeBytes = 1;
  static size_t ValueSize(int) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, int rotation_degrees);
};

struct TransportSequenceNumber {
  static constexpr RtpExtensionType kId = kRtpExtensionTransportSequenceNumber;
  static constexpr size_t kValueSizeBytes = 2;
  static size_t ValueSize(uint16_t) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, uint16_t sequence_number);
};

// (min_ms / 10) << 12 | (max_ms / 10); each delay 0..40950 ms.
struct PlayoutDelayLimits {
  static constexpr RtpExtensionType kId = kRtpExtensionPlayoutDelay;
  static constexpr size_t kValueSizeBytes = 3;
  static constexpr int kMaxMs = 40950;
  static size_t ValueSize(int, int) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, int min_ms, int max_ms);
};

struct VideoContentTypeExtension {
  static constexpr RtpExtensionType kId = kRtpExtensionVideoContentType;
  static constexpr size_t kValueSizeBytes = 1;
  static size_t ValueSize(uint8_t) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, uint8_t content_type);
};

// Six 16-bit fields; the first four from the frame, bytes 8..11 zero.
struct VideoTimingExtension {
  static constexpr RtpExtensionType kId = kRtpExtensionVideoTiming;
  static constexpr size_t kValueSizeBytes = 12;
  static size_t ValueSize(const uint16_t (&)[4]) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, const uint16_t (&deltas)[4]);
  // Rewrites field `index` (0..5) in place.
  static bool WriteField(std::span<uint8_t> data, uint16_t value, size_t index);
};

// A flag in bit 7, the ranking level (0..127) below.
struct AudioRankingLevel {
  static constexpr RtpExtensionType kId = kRtpExtensionAudioRankingLevel;
  static constexpr size_t kValueSizeBytes = 1;
  static size_t ValueSize(bool, uint8_t) { return kValueSizeBytes; }
  static bool Write(std::span<uint8_t> data, bool flag, uint8_t level);
};

// 8 bytes in the default QoS mode, 6 in any other.
struct PictureIdForFecH264 {
  static constexpr RtpExtensionType kId = kRtpExtensionPictureId;
  static size_t ValueSize(const RtpPictureId&, uint32_t qos_mode);
  static bool Write(std::span<uint8_t> data, const RtpPictureId& value, uint32_t qos_mode);
  // False unless `data` has exactly the size of the mode.
  static bool Parse(std::span<const uint8_t> data, uint32_t qos_mode, RtpPictureId* value);
};

}  // namespace webrtc_qos
