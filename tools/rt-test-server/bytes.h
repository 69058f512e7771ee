#pragma once
// Big-endian byte reading with bounds checks, and writing into a vector.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtts {

using Bytes = std::vector<uint8_t>;

// Reads forward over a span; every read checks what is left and fails
// (returning false, leaving the output alone) instead of reading past it.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t pos() const { return pos_; }
  size_t left() const { return size_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }

  bool Skip(size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = data_[pos_++];
    return true;
  }
  bool U16(uint16_t* v) {
    if (left() < 2) return false;
    *v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t* v) {
    if (left() < 3) return false;
    *v = static_cast<uint32_t>(data_[pos_]) << 16 | data_[pos_ + 1] << 8 | data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool U32(uint32_t* v) {
    if (left() < 4) return false;
    *v = static_cast<uint32_t>(data_[pos_]) << 24 | static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
         static_cast<uint32_t>(data_[pos_ + 2]) << 8 | data_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // A view of the next n bytes.
  bool Span(size_t n, const uint8_t** p) {
    if (n > left()) return false;
    *p = data_ + pos_;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void Put8(Bytes* b, uint32_t v) { b->push_back(static_cast<uint8_t>(v)); }
inline void Put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}
inline void Put32(Bytes* b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}
inline void PutBytes(Bytes* b, const uint8_t* p, size_t n) {
  if (n) b->insert(b->end(), p, p + n);
}
inline void PutText(Bytes* b, const std::string& s) {
  b->insert(b->end(), s.begin(), s.end());
}
inline void Set16(Bytes* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}

// "0a ff" style hex of bytes, and back (spaces and newlines ignored; false
// on an odd digit count or a character that is not hex).
std::string ToHex(const uint8_t* p, size_t n, bool spaced = true);
inline std::string ToHex(const Bytes& b, bool spaced = true) { return ToHex(b.data(), b.size(), spaced); }
bool FromHex(const std::string& text, Bytes* out);

}  // namespace rtts
