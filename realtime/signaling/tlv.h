#pragma once
// TLV items of the signaling messages: type u8, length u16 big-endian, then
// the value. A message starts with a 4-byte header (version, flags nibble
// and kind, message id); a nested record is a bytes item whose value is a
// list of items without a header. The same item number may repeat; repeated
// items are read by their 0-based index among items of that number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirel {
namespace vorn {

using Bytes = std::vector<uint8_t>;

// Big-endian helpers.
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  WriteU16(p, static_cast<uint16_t>(v >> 16));
  WriteU16(p + 2, static_cast<uint16_t>(v));
}
void AppendU16(Bytes* b, uint16_t v);
void AppendU32(Bytes* b, uint32_t v);

// Appends `n` bytes, growing the capacity to the larger of what is needed
// and one and a half times the old capacity.
void AppendBytes(Bytes* b, const uint8_t* p, size_t n);

class TLVHeader {
 public:
  uint8_t version = 2;  // 2 plain, 3 reliable layer
  uint8_t flags = 0;    // high nibble of header byte 1
  uint8_t kind = 0;     // low nibble: 0 request, 1 final, 2 temporary, 3 final ack
  uint16_t msg_id = 0;
};

class TLVWriter : public TLVHeader {
 public:
  static constexpr size_t kMaxValue = 0xFFFF;

  // A writer for a nested record: items only.
  TLVWriter();
  // A writer for a message: the 4 header bytes first.
  TLVWriter(uint8_t version, uint8_t flags, uint8_t kind, uint16_t msg_id);

  void AddU8(uint8_t type, uint8_t value);
  void AddU16(uint8_t type, uint16_t value);
  void AddU32(uint8_t type, uint32_t value);
  // Nothing is written for an empty value. A value longer than 65535 bytes
  // cannot be carried: it is left out and the writer marks itself failed.
  void AddBytes(uint8_t type, const uint8_t* data, size_t length);
  void AddBytes(uint8_t type, const Bytes& value) { AddBytes(type, value.data(), value.size()); }
  void AddText(uint8_t type, const std::string& text) {
    AddBytes(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // A nested record; a failed inner writer fails this one too.
  void AddNested(uint8_t type, const TLVWriter& inner);

  const Bytes& Finish() const { return buf_; }
  // True when a value was too long for its item (the message is incomplete).
  bool failed() const { return failed_; }

 private:
  Bytes buf_;
  bool failed_ = false;
};

// Reads items over a span it does not own. The walk goes from the start:
// type at p, length at p+1, value from p+3, next item at p+3+length; it stops
// when fewer than 3 bytes remain or an item's value runs past the end (so
// the 0xFF padding after the last item is never read as an item). Getters
// report an absent item with false and leave their output unchanged.
class TLVReader : public TLVHeader {
 public:
  struct Item {
    uint8_t type;
    const uint8_t* data;
    size_t length;
  };

  // A nested record: every byte is item span.
  TLVReader(const uint8_t* data, size_t length);
  explicit TLVReader(const Item& nested) : TLVReader(nested.data, nested.length) {}
  // A message: the header from the first 4 bytes and items from byte 4; data
  // shorter than 4 bytes keeps the default header (version 2, kind 0, id 0)
  // and is all item span.
  static TLVReader ForMessage(const uint8_t* data, size_t length);

  // Integer items are read with their width from the value's start, which
  // must lie inside the span.
  bool GetU8(uint8_t type, uint8_t* out, size_t index = 0) const;
  bool GetBool(uint8_t type, bool* out, size_t index = 0) const;
  bool GetU16(uint8_t type, uint16_t* out, size_t index = 0) const;
  bool GetU32(uint8_t type, uint32_t* out, size_t index = 0) const;
  // Bytes items whose value does not lie wholly inside the span are skipped.
  bool GetBytes(uint8_t type, Bytes* out, size_t index = 0) const;
  bool GetItem(uint8_t type, Item* out, size_t index = 0) const;
  // Empty when missing.
  std::string GetText(uint8_t type, size_t index = 0) const;
  // Items of one number (all that the walk saw).
  size_t Count(uint8_t type) const;
  // Every whole item of one number, in order (for repeated items).
  std::vector<Item> Items(uint8_t type) const;

 private:
  struct Entry {
    uint8_t type;
    uint32_t offset;  // of the value
    uint32_t length;
    bool whole;       // value inside the span
  };
  bool FindWidth(uint8_t type, size_t index, size_t width, const uint8_t** value) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace vorn
}  // namespace mirel
