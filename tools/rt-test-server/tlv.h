#pragma once
// TLV items of the signaling messages: type u8, length u16, value.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

struct TlvItem {
  uint8_t type = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The items of a span, walked once. An item whose value runs past the end
// ends the walk (the 0xFF padding after the last item is read that way);
// `clean()` tells whether what was left then is only such padding.
class TlvReader {
 public:
  TlvReader(const uint8_t* data, size_t size);
  explicit TlvReader(const TlvItem& nested) : TlvReader(nested.data, nested.size) {}

  const std::vector<TlvItem>& items() const { return items_; }
  bool clean() const { return clean_; }
  // The index-th item of a type, or null.
  const TlvItem* Find(uint8_t type, size_t index = 0) const;
  size_t Count(uint8_t type) const;
  // Integer items must have exactly their width; text and bytes any length.
  bool U8(uint8_t type, uint8_t* v, size_t index = 0) const;
  bool U16(uint8_t type, uint16_t* v, size_t index = 0) const;
  bool U32(uint8_t type, uint32_t* v, size_t index = 0) const;
  std::string Text(uint8_t type, size_t index = 0) const;
  Bytes Raw(uint8_t type, size_t index = 0) const;

 private:
  std::vector<TlvItem> items_;
  bool clean_ = true;
};

// Appends items; bytes items with an empty value are left out, as on the
// wire, unless `keep_empty` is set.
class TlvWriter {
 public:
  TlvWriter& U8(uint8_t type, uint32_t v);
  TlvWriter& U16(uint8_t type, uint32_t v);
  TlvWriter& U32(uint8_t type, uint32_t v);
  TlvWriter& Raw(uint8_t type, const uint8_t* p, size_t n, bool keep_empty = false);
  TlvWriter& Raw(uint8_t type, const Bytes& b) { return Raw(type, b.data(), b.size()); }
  TlvWriter& Text(uint8_t type, const std::string& s) {
    return Raw(type, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  TlvWriter& Nested(uint8_t type, const TlvWriter& inner) { return Raw(type, inner.bytes()); }
  const Bytes& bytes() const { return buf_; }
  bool empty() const { return buf_.empty(); }

 private:
  Bytes buf_;
};

}  // namespace rtts
