/*
 * Builds an RTP packet in place: the field setters change a cached value and the matching header
 * bytes together, and the sizes kept beside the buffer say where each part ends. The parts lie in
 * wire order (fixed header, CSRCs, extension block, payload, padding) and are to be set in that
 * order, because new CSRCs or a new extension would move what follows and are refused once later
 * parts exist. Growth is checked against the buffer's capacity. Clear returns to a bare 12-byte
 * header but keeps the extension types of the ids.
 */
#include "realtime/rtp_rtcp/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtp {
namespace {

constexpr uint8_t kVersionByte = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr size_t kMaxElementLength = 16;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

Packet::Packet() : Packet(nullptr, kDefaultCapacity, kDefaultQosMode) {}

Packet::Packet(const RtpHeaderExtensionMap* extensions, uint32_t qos_mode)
    : Packet(extensions, kDefaultCapacity, qos_mode) {}

// The map is read here once and not kept, so types registered later do not reach this packet; a
// null map leaves the ids without a type. A capacity below 12 is raised to 12, because Clear
// writes the fixed header unconditionally.
Packet::Packet(const RtpHeaderExtensionMap* extensions, size_t capacity, uint32_t qos_mode)
    : buffer_(size_t{0}, std::max(capacity, kFixedHeaderSize)), qos_mode_(qos_mode) {
  for (int id = 1; id <= kMaxId; ++id) {
    extension_entries_[id - 1].type =
        static_cast<uint8_t>(extensions ? extensions->GetType(id) : kRtpExtensionNone);
  }
  Clear();
}

void Packet::Reinitialize(const RtpHeaderExtensionMap* extensions, uint32_t qos_mode) {
  qos_mode_ = qos_mode;
  for (int id = 1; id <= kMaxId; ++id) {
    extension_entries_[id - 1].type =
        static_cast<uint8_t>(extensions ? extensions->GetType(id) : kRtpExtensionNone);
  }
  Clear();
}

Packet::~Packet() = default;

void Packet::Clear() {
  marker_ = false;
  payload_type_ = 0;
  sequence_number_ = 0;
  timestamp_ = 0;
  ssrc_ = 0;
  payload_offset_ = kFixedHeaderSize;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = 0;
  // The types stay, as they come from the map; an offset of 0 marks an id as not allocated.
  for (ExtensionInfo& e : extension_entries_) {
    e.offset = 0;
    e.length = 0;
  }
  buffer_.SetSize(kFixedHeaderSize);
  uint8_t* p = buffer_.data();
  std::memset(p, 0, kFixedHeaderSize);
  p[0] = kVersionByte;
}

size_t Packet::ExtensionBlockStart() const {
  // The CSRC count is read back from the first byte. Two CSRCs give 12 + 8 + 4 = 24.
  return kFixedHeaderSize + 4 * (data()[0] & 0x0F) + 4;
}

std::span<const uint8_t> Packet::payload() const {
  if (payload_size_ == 0) return {};
  return {data() + payload_offset_, payload_size_};
}

void Packet::SetMarker(bool marker_bit) {
  marker_ = marker_bit;
  // Marker and payload type share byte 1, so each setter masks in its own bits and keeps the
  // other's.
  uint8_t* p = WriteAt(1);
  *p = static_cast<uint8_t>((*p & 0x7F) | (marker_bit ? 0x80 : 0x00));
}

void Packet::SetPayloadType(uint8_t payload_type) {
  payload_type_ = payload_type & 0x7F;
  uint8_t* p = WriteAt(1);
  *p = static_cast<uint8_t>((*p & 0x80) | payload_type_);
}

void Packet::SetSequenceNumber(uint16_t seq_no) {
  sequence_number_ = seq_no;
  Put16(WriteAt(2), seq_no);
}

void Packet::SetTimestamp(uint32_t timestamp) {
  timestamp_ = timestamp;
  Put32(WriteAt(4), timestamp);
}

void Packet::SetSsrc(uint32_t ssrc) {
  ssrc_ = ssrc;
  Put32(WriteAt(8), ssrc);
}

void Packet::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  // Called before extensions, payload and padding; at most 15 fit the count.
  if (extensions_size_ != 0 || payload_size_ != 0 || padding_size_ != 0 || csrcs.size() > 15 ||
      kFixedHeaderSize + 4 * csrcs.size() > capacity()) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Can't set " << csrcs.size() << " csrcs on this packet.";
    return;
  }
  payload_offset_ = static_cast<uint16_t>(kFixedHeaderSize + 4 * csrcs.size());
  buffer_.SetSize(payload_offset_);
  uint8_t* p = buffer_.data();
  // The count written here is what later locates the extension block; two CSRCs make this byte
  // 0x82 and the payload offset 20.
  p[0] = static_cast<uint8_t>((p[0] & 0xF0) | csrcs.size());
  for (size_t i = 0; i < csrcs.size(); ++i) Put32(p + kFixedHeaderSize + 4 * i, csrcs[i]);
}

std::span<uint8_t> Packet::AllocateExtension(uint32_t type, size_t length) {
  if (type == kRtpExtensionNone) return {};
  for (int id = 1; id <= kMaxId; ++id) {
    if (extension_entries_[id - 1].type == type) return AllocateRawExtension(id, length);
  }
  return {};
}

std::span<uint8_t> Packet::AllocateRawExtension(int id, size_t length) {
  if (id == 0) return {};
  ExtensionInfo& entry = extension_entries_[id - 1];
  if (entry.offset != 0) {
    // An element already in place can be rewritten even after payload or padding was set, because
    // nothing moves; this is why the test comes before those refusals.
    if (entry.length == length) return {WriteAt(ExtensionBlockStart() + entry.offset), length};
    RTC_LOG(LS_ERROR) << "<ZIDU> Length mismatch for extension id " << id << " type "
                      << int{entry.type} << ": expected " << int{entry.length} << ". received "
                      << length;
    return {};
  }
  if (payload_size_ != 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Can't add new extension id " << id
                      << " after payload was set.";
    return {};
  }
  if (padding_size_ != 0) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Can't add new extension id " << id
                      << " after padding was set.";
    return {};
  }
  // The one-byte form holds 1 to 16 data bytes per element.
  if (length == 0 || length > kMaxElementLength) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Can't add extension id " << id << " of length " << length
                      << ".";
    return {};
  }
  const size_t csrc_count = data()[0] & 0x0F;
  const size_t extensions_offset = kFixedHeaderSize + 4 * csrc_count;
  const size_t new_extensions_size = extensions_size_ + 1 + length;
  // Rounds the block up to whole 32-bit words, with one header byte per element. A first 3-byte
  // element takes 4 bytes, one word; a further 2-byte element makes 7, two words with one padding
  // byte.
  const size_t words = (new_extensions_size + 3) / 4;
  // Checked with the padded block, so the buffer never grows past its capacity.
  if (extensions_offset + 4 + 4 * words > capacity()) {
    RTC_LOG(LS_ERROR) << "<ZIDU> Extension cannot be registered: Not enough space left in "
                         "buffer.";
    return {};
  }
  const size_t new_payload_offset = extensions_offset + 4 + 4 * words;
  buffer_.SetSize(new_payload_offset);
  uint8_t* p = buffer_.data();
  if (extensions_size_ == 0) {
    p[0] |= kExtensionBit;
    Put16(p + extensions_offset, kOneByteProfile);
  }
  // The new element starts right after the last one, over any old padding, so this needs the size
  // before it is updated below.
  const size_t element = extensions_offset + 4 + extensions_size_;
  // The length is stored minus one: id 3 with 3 bytes gives 0x32.
  p[element] = static_cast<uint8_t>(id * 16 + (length - 1));
  entry.offset = static_cast<uint8_t>(extensions_size_ + 1);
  entry.length = static_cast<uint8_t>(length);
  extensions_size_ = static_cast<uint16_t>(new_extensions_size);
  Put16(p + extensions_offset + 2, static_cast<uint16_t>(words));
  // extensions_size_ already includes the new element here, so just the tail up to the word
  // boundary is zeroed; the element's data is left for the caller to fill.
  std::memset(p + extensions_offset + 4 + extensions_size_, 0,
              4 * words - extensions_size_);
  payload_offset_ = static_cast<uint16_t>(new_payload_offset);
  return {p + element + 1, length};
}

std::span<const uint8_t> Packet::FindExtension(uint32_t type) const {
  if (type == kRtpExtensionNone) return {};
  for (const ExtensionInfo& e : extension_entries_) {
    if (e.type == type) {
      if (e.length == 0) return {};
      return {data() + ExtensionBlockStart() + e.offset, e.length};
    }
  }
  return {};
}

bool Packet::SetVideoTiming(uint16_t value, size_t index) {
  std::span<const uint8_t> found = FindExtension(kRtpExtensionVideoTiming);
  if (found.size() != VideoTimingExtension::kValueSizeBytes) return false;
  // Kept as an offset because WriteAt may move a shared buffer to a private store, which would
  // leave the found pointer on the old bytes.
  const size_t offset = static_cast<size_t>(found.data() - data());
  return VideoTimingExtension::WriteField({WriteAt(offset), found.size()}, value, index);
}

uint8_t* Packet::AllocatePayload(size_t size_bytes) {
  // Dropping the old payload first means that a refused size leaves the packet with no payload
  // rather than the previous one.
  SetPayloadSize(0);
  return SetPayloadSize(size_bytes);
}

uint8_t* Packet::SetPayloadSize(size_t size_bytes) {
  if (payload_offset_ + size_bytes > capacity()) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Cannot set payload, not enough space in buffer.";
    return nullptr;
  }
  payload_size_ = static_cast<uint32_t>(size_bytes);
  buffer_.SetSize(payload_offset_ + payload_size_);
  return WriteAt(payload_offset_);
}

bool Packet::SetPadding(uint8_t size_bytes, webrtc::Random* random) {
  if (payload_offset_ + payload_size_ + size_bytes > capacity()) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Cannot set padding size " << int{size_bytes} << ", only "
                        << (capacity() - payload_offset_ - payload_size_)
                        << " bytes left in buffer.";
    return false;
  }
  padding_size_ = size_bytes;
  buffer_.SetSize(payload_offset_ + payload_size_ + padding_size_);
  uint8_t* p = buffer_.data();
  if (padding_size_ > 0) {
    const size_t start = payload_offset_ + payload_size_;
    // The last byte is reserved for the count: size 4 gives three filler bytes and then 4, size 1
    // gives the count alone. Without a generator the filler is zero.
    for (size_t i = 0; i + 1 < padding_size_; ++i) {
      p[start + i] = random ? static_cast<uint8_t>(29 * random->NextState()) : 0;
    }
    p[start + padding_size_ - 1] = padding_size_;
    p[0] |= kPaddingBit;
  } else {
    // Size 0 takes existing padding away, so the header bit has to go with it.
    p[0] &= static_cast<uint8_t>(~kPaddingBit);
  }
  return true;
}

void Packet::CopyHeaderFrom(const Packet& other) {
  if (&other == this) {
    // Copying the header onto itself amounts to dropping payload and padding; the code below would
    // cut the buffer to size 0 before reading from it.
    SetPayloadSize(0);
    SetPadding(0, nullptr);
    return;
  }
  marker_ = other.marker_;
  payload_type_ = other.payload_type_;
  sequence_number_ = other.sequence_number_;
  timestamp_ = other.timestamp_;
  ssrc_ = other.ssrc_;
  payload_offset_ = other.payload_offset_;
  std::copy(std::begin(other.extension_entries_), std::end(other.extension_entries_),
            std::begin(extension_entries_));
  extensions_size_ = other.extensions_size_;
  const size_t header = other.payload_offset_;
  // Keeps a private store of enough capacity; a shared one is replaced.
  buffer_.SetSize(0);
  if (buffer_.capacity() < header) buffer_ = rtc::CopyOnWriteBuffer(size_t{0}, header);
  buffer_.SetSize(header);
  std::memcpy(buffer_.data(), other.data(), header);
  payload_size_ = 0;
  padding_size_ = 0;
}

}  // namespace rtp

RtpPacketToSend::~RtpPacketToSend() = default;

void RtpPacketToSend::Reinitialize(const RtpHeaderExtensionMap* extensions, uint32_t qos_mode) {
  // The base method is not virtual: calling it through a Packet reference would leave the
  // attributes below with the values of the previous use.
  rtp::Packet::Reinitialize(extensions, qos_mode);
  ltr_recovery = false;
  frame_type = 0;
  temporal_id = 0xFFFFFFFF;
  capture_time_ms = 0;
}

}  // namespace webrtc_qos
