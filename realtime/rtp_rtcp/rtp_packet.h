#pragma once
// RTP packet of the send path: the header is written in place into a buffer
// of fixed capacity, extensions in the one-byte (0xBEDE) form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/rtc_base/copy_on_write_buffer.h"
#include "foundation/rtc_base/random.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"

namespace webrtc_qos {
namespace rtp {

class Packet {
 public:
  static constexpr size_t kDefaultCapacity = 1500;
  static constexpr uint32_t kDefaultQosMode = 4;

  // Three bytes: types fit a byte, and so does a data offset counted from
  // the start of the extension block (15 elements of at most 17 bytes).
  struct ExtensionInfo {
    uint8_t type = kRtpExtensionNone;
    uint8_t length = 0;
    uint8_t offset = 0;  // in the block; 0 = not allocated
  };

  Packet();
  Packet(const RtpHeaderExtensionMap* extensions, uint32_t qos_mode);
  Packet(const RtpHeaderExtensionMap* extensions, size_t capacity, uint32_t qos_mode);
  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = default;
  virtual ~Packet();

  void Clear();
  // As newly constructed on `extensions` with `qos_mode`, keeping the store
  // when no copy shares it.
  void Reinitialize(const RtpHeaderExtensionMap* extensions, uint32_t qos_mode);
  // Exchanges the bytes with `buffer`. Stamping a copy in a private scratch
  // store instead of cloning the shared one: fill the scratch with the
  // packet's bytes, swap it in, write, send, swap back.
  void SwapBuffer(rtc::CopyOnWriteBuffer* buffer) { std::swap(buffer_, *buffer); }

  bool Marker() const { return marker_; }
  uint8_t PayloadType() const { return payload_type_; }
  uint16_t SequenceNumber() const { return sequence_number_; }
  uint32_t Timestamp() const { return timestamp_; }
  uint32_t Ssrc() const { return ssrc_; }
  size_t padding_size() const { return padding_size_; }
  size_t headers_size() const { return payload_offset_; }
  size_t payload_size() const { return payload_size_; }
  std::span<const uint8_t> payload() const;
  size_t size() const { return payload_offset_ + payload_size_ + padding_size_; }
  const uint8_t* data() const { return buffer_.cdata(); }
  size_t capacity() const { return buffer_.capacity(); }
  uint32_t qos_mode() const { return qos_mode_; }
  const rtc::CopyOnWriteBuffer& Buffer() const { return buffer_; }

  void SetMarker(bool marker_bit);
  void SetPayloadType(uint8_t payload_type);
  void SetSequenceNumber(uint16_t seq_no);
  void SetTimestamp(uint32_t timestamp);
  void SetSsrc(uint32_t ssrc);
  // Before any extension, payload or padding.
  void SetCsrcs(const std::vector<uint32_t>& csrcs);

  // Writable view of the element's data; empty on refusal.
  std::span<uint8_t> AllocateExtension(uint32_t type, size_t length);
  // Data of the first entry of `type`; empty when absent.
  std::span<const uint8_t> FindExtension(uint32_t type) const;
  bool HasExtension(uint32_t type) const { return !FindExtension(type).empty(); }

  template <typename Extension, typename... Values>
  bool SetExtension(const Values&... values) {
    std::span<uint8_t> view = AllocateExtension(Extension::kId, Extension::ValueSize(values...));
    if (view.empty()) return false;
    return Extension::Write(view, values...);
  }

  bool GetPictureId(uint32_t qos_mode, RtpPictureId* value) const {
    return PictureIdForFecH264::Parse(FindExtension(kRtpExtensionPictureId), qos_mode, value);
  }
  // Rewrites one 16-bit field of an allocated video-timing extension.
  bool SetVideoTiming(uint16_t value, size_t index);

  uint8_t* AllocatePayload(size_t size_bytes);
  uint8_t* SetPayloadSize(size_t size_bytes);
  // 0..255 bytes: size - 1 bytes from `random`, then the size itself.
  bool SetPadding(uint8_t size_bytes, webrtc::Random* random);

  void CopyHeaderFrom(const Packet& other);

 private:
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr int kMaxId = 15;

  uint8_t* WriteAt(size_t offset) { return buffer_.data() + offset; }
  // Where the extension elements begin: after the CSRCs and the block header.
  size_t ExtensionBlockStart() const;
  std::span<uint8_t> AllocateRawExtension(int id, size_t length);

  // Ordered to pack: the history holds thousands of packets.
  rtc::CopyOnWriteBuffer buffer_;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t qos_mode_ = kDefaultQosMode;
  uint32_t payload_size_ = 0;
  uint16_t payload_offset_ = kFixedHeaderSize;
  uint16_t sequence_number_ = 0;
  uint16_t extensions_size_ = 0;
  ExtensionInfo extension_entries_[kMaxId] = {};  // ids 1..15
  bool marker_ = false;
  uint8_t payload_type_ = 0;
  uint8_t padding_size_ = 0;
};

}  // namespace rtp

// A packet with the attributes that travel with it through history and pacer.
class RtpPacketToSend : public rtp::Packet {
 public:
  using rtp::Packet::Packet;
  RtpPacketToSend(const RtpPacketToSend&) = default;
  RtpPacketToSend& operator=(const RtpPacketToSend&) = default;
  ~RtpPacketToSend() override;

  // As newly built, for reuse of a released packet.
  void Reinitialize(const RtpHeaderExtensionMap* extensions, uint32_t qos_mode);

  bool ltr_recovery = false;  // first: fills the tail of the base
  uint32_t frame_type = 0;
  uint32_t temporal_id = 0xFFFFFFFF;
  int64_t capture_time_ms = 0;
};

}  // namespace webrtc_qos
