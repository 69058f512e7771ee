#pragma once
// The RTCP APP packet (packet type 204): header with the subtype in the
// count field, SSRC, 4-byte name and application data.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiny_lynx {
namespace webrtc {
namespace rtcp {

class App {
 public:
  static constexpr uint8_t kPacketType = 204;
  static constexpr size_t kHeaderSize = 12;       // common header, SSRC, name
  static constexpr size_t kMaxPacketSize = 262144;  // what the length field can say

  // Accepts a buffer of at least 4 bytes with version 2 whose length field
  // fits it; with the padding flag the last byte of the payload is the
  // padding count (1 to the payload's size); the payload without padding is
  // a multiple of 4 and holds at least SSRC and name. Reads nothing beyond
  // the packet's own length.
  bool Parse(const uint8_t* packet, size_t length);

  uint8_t sub_type() const { return sub_type_; }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t name() const { return name_; }
  const uint8_t* data() const { return data_.data(); }
  size_t data_size() const { return data_.size(); }

  void SetSubType(uint8_t sub_type) { sub_type_ = sub_type & 0x1F; }
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetName(uint32_t name) { name_ = name; }
  // The data must be a multiple of 4 bytes long.
  void SetData(const uint8_t* data, size_t length) { data_.assign(data, data + length); }

  size_t BlockLength() const { return data_.size() + kHeaderSize; }
  // Writes the packet into `out` (resized to the block length). False when
  // the data is not a multiple of 4 or the packet is too long for its length
  // field.
  bool Serialize(std::vector<uint8_t>* out) const;

 private:
  uint8_t sub_type_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t name_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace tiny_lynx
