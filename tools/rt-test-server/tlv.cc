/*
 * Reads and builds type-length-value items and converts bytes to and from hex text. TlvReader
 * walks its input once, in the constructor, and its lookups then scan items_. The items point into
 * the caller's buffer, which must outlive the reader. TlvWriter appends to its own buffer, and its
 * calls can be chained.
 */
#include "tools/rt-test-server/tlv.h"

#include <algorithm>

namespace rtts {

// For 01 00 02 AA BB FF FF this stores one item of type 1 with 2 bytes, then stops with two
// padding bytes left and clean_ still true.
TlvReader::TlvReader(const uint8_t* data, size_t size) {
  if (!data) size = 0;
  size_t p = 0;
  while (size - p >= 3) {
    size_t len = static_cast<size_t>(data[p + 1] << 8 | data[p + 2]);
    // The loop condition guarantees 3 bytes, so the subtraction cannot wrap. Three bytes of
    // padding read as length 65535 and end the walk here.
    if (len > size - p - 3) break;
    items_.push_back({data[p], data + p + 3, len});
    p += 3 + len;
  }
  if (p < size) {
    // Only 1 to 3 bytes of 0xFF padding may follow the last item.
    clean_ = size - p <= 3 && std::all_of(data + p, data + size, [](uint8_t b) { return b == 0xFF; });
  }
}

// `index` counts items of this type alone, from 0. The pointer refers into items_, so it lives as
// long as the reader.
const TlvItem* TlvReader::Find(uint8_t type, size_t index) const {
  for (const TlvItem& it : items_) {
    if (it.type != type) continue;
    if (index == 0) return &it;
    --index;
  }
  return nullptr;
}

size_t TlvReader::Count(uint8_t type) const {
  return static_cast<size_t>(
      std::count_if(items_.begin(), items_.end(), [&](const TlvItem& it) { return it.type == type; }));
}

// A missing item or a wrong width returns false and leaves *v unchanged, so a caller can preset a
// default. U16 and U32 do the same.
bool TlvReader::U8(uint8_t type, uint8_t* v, size_t index) const {
  const TlvItem* it = Find(type, index);
  if (!it || it->size != 1) return false;
  *v = it->data[0];
  return true;
}

bool TlvReader::U16(uint8_t type, uint16_t* v, size_t index) const {
  const TlvItem* it = Find(type, index);
  if (!it || it->size != 2) return false;
  *v = Get16(it->data);
  return true;
}

bool TlvReader::U32(uint8_t type, uint32_t* v, size_t index) const {
  const TlvItem* it = Find(type, index);
  if (!it || it->size != 4) return false;
  *v = Get32(it->data);
  return true;
}

// An absent item and an empty one both give ""; Find tells them apart.
std::string TlvReader::Text(uint8_t type, size_t index) const {
  const TlvItem* it = Find(type, index);
  return it ? std::string(reinterpret_cast<const char*>(it->data), it->size) : std::string();
}

Bytes TlvReader::Raw(uint8_t type, size_t index) const {
  const TlvItem* it = Find(type, index);
  return it ? Bytes(it->data, it->data + it->size) : Bytes();
}

TlvWriter& TlvWriter::U8(uint8_t type, uint32_t v) {
  Put8(&buf_, type);
  Put16(&buf_, 1);
  Put8(&buf_, v);
  return *this;
}

TlvWriter& TlvWriter::U16(uint8_t type, uint32_t v) {
  Put8(&buf_, type);
  Put16(&buf_, 2);
  Put16(&buf_, v);
  return *this;
}

TlvWriter& TlvWriter::U32(uint8_t type, uint32_t v) {
  Put8(&buf_, type);
  Put16(&buf_, 4);
  Put32(&buf_, v);
  return *this;
}

// A longer value is cut to 65535 bytes, not refused. Text and Nested also come through here, so an
// empty nested group is left out as well.
TlvWriter& TlvWriter::Raw(uint8_t type, const uint8_t* p, size_t n, bool keep_empty) {
  if (n == 0 && !keep_empty) return *this;
  if (n > 0xFFFF) n = 0xFFFF;  // the length field's limit
  Put8(&buf_, type);
  Put16(&buf_, static_cast<uint32_t>(n));
  PutBytes(&buf_, p, n);
  return *this;
}

std::string ToHex(const uint8_t* p, size_t n, bool spaced) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (spaced && i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// `hi` holds the first digit of a pair, or -1 between pairs. Separators may even split a pair: "a
// b" gives 0xAB. An odd digit count returns false, with the complete pairs left in `out`.
bool FromHex(const std::string& text, Bytes* out) {
  out->clear();
  int hi = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    else return false;
    if (hi < 0) {
      hi = d;
    } else {
      out->push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return hi < 0;
}

}  // namespace rtts
