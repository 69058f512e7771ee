/*
 * Writes and parses the type, length, value items of signaling messages. TLVWriter appends items
 * to one growing buffer and remembers in failed_ that a value did not fit, which AddNested passes
 * up to the enclosing record. TLVReader walks its span once, in the constructor, and stores an
 * entry per item; the getters search those entries and read from the caller's bytes, which must
 * outlive the reader and any Item taken from it.
 */
#include "realtime/signaling/tlv.h"

#include <algorithm>
#include <cstring>

namespace mirel {
namespace vorn {
namespace {

// Only a starting reservation, not a limit; AppendBytes grows past it.
constexpr size_t kWriterCapacity = 1200;

}  // namespace

void AppendBytes(Bytes* b, const uint8_t* p, size_t n) {
  if (n == 0) return;
  const size_t need = b->size() + n;
  // With size 1198 and capacity 1200, adding 5 bytes needs 1203 and reserves max(1203, 1800) =
  // 1800. p must not point into b, since reserve may move the storage.
  if (need > b->capacity()) b->reserve(std::max(need, b->capacity() + b->capacity() / 2));
  b->insert(b->end(), p, p + n);
}

void AppendU16(Bytes* b, uint16_t v) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  AppendBytes(b, bytes, 2);
}

void AppendU32(Bytes* b, uint32_t v) {
  uint8_t bytes[4];
  WriteU32(bytes, v);
  AppendBytes(b, bytes, 4);
}

TLVWriter::TLVWriter() { buf_.reserve(kWriterCapacity); }

TLVWriter::TLVWriter(uint8_t version, uint8_t flags, uint8_t kind, uint16_t msg_id) : TLVWriter() {
  this->version = version;
  this->flags = flags;
  this->kind = kind;
  this->msg_id = msg_id;
  // flags 1 and kind 1 share the second byte as 0x11; higher bits of either are masked off.
  const uint8_t header[4] = {version, static_cast<uint8_t>((flags & 0x0F) << 4 | (kind & 0x0F)),
                             static_cast<uint8_t>(msg_id >> 8), static_cast<uint8_t>(msg_id)};
  AppendBytes(&buf_, header, 4);
}

void TLVWriter::AddU8(uint8_t type, uint8_t value) {
  const uint8_t item[4] = {type, 0, 1, value};
  AppendBytes(&buf_, item, 4);
}

void TLVWriter::AddU16(uint8_t type, uint16_t value) {
  uint8_t item[5] = {type, 0, 2, 0, 0};
  WriteU16(item + 3, value);
  AppendBytes(&buf_, item, 5);
}

void TLVWriter::AddU32(uint8_t type, uint32_t value) {
  uint8_t item[7] = {type, 0, 4};
  WriteU32(item + 3, value);
  AppendBytes(&buf_, item, 7);
}

void TLVWriter::AddBytes(uint8_t type, const uint8_t* data, size_t length) {
  if (length == 0 || data == nullptr) return;
  // Checked before the cast below, where 65536 would turn into length 0.
  if (length > kMaxValue) {
    failed_ = true;
    return;
  }
  uint8_t head[3] = {type};
  WriteU16(head + 1, static_cast<uint16_t>(length));
  AppendBytes(&buf_, head, 3);
  AppendBytes(&buf_, data, length);
}

void TLVWriter::AddNested(uint8_t type, const TLVWriter& inner) {
  if (inner.failed_) {
    failed_ = true;
    return;
  }
  // inner must be a writer without a header, since nested records are read as items from byte 0.
  // An empty inner adds no item.
  AddBytes(type, inner.buf_);
}

TLVReader::TLVReader(const uint8_t* data, size_t length) : data_(data), size_(data ? length : 0) {
  size_t p = 0;
  while (size_ - p >= 3) {
    const size_t len = ReadU16(data_ + p + 1);
    const bool whole = len <= size_ - p - 3;
    // A cut-off item is recorded with whole false before the walk stops, so it can only be the
    // last entry. p never passes size_, and size_ - p cannot wrap.
    entries_.push_back(Entry{data_[p], static_cast<uint32_t>(p + 3), static_cast<uint32_t>(len), whole});
    if (!whole) break;
    p += 3 + len;
  }
}

TLVReader TLVReader::ForMessage(const uint8_t* data, size_t length) {
  if (!data || length < 4) return TLVReader(data, length);
  // The bytes 02 11 00 07 give version 2, flags 1, kind 1 and msg_id 7.
  TLVReader r(data + 4, length - 4);
  r.version = data[0];
  r.flags = data[1] >> 4;
  r.kind = data[1] & 0x0F;
  r.msg_id = ReadU16(data + 2);
  return r;
}

bool TLVReader::FindWidth(uint8_t type, size_t index, size_t width, const uint8_t** value) const {
  for (const Entry& e : entries_) {
    if (e.type != type) continue;
    if (index-- != 0) continue;
    // The end of the span bounds the read, not the item's declared length, so a cut-off item can
    // still yield an integer.
    if (e.offset + width > size_) return false;
    *value = data_ + e.offset;
    return true;
  }
  return false;
}

bool TLVReader::GetU8(uint8_t type, uint8_t* out, size_t index) const {
  const uint8_t* v;
  if (!FindWidth(type, index, 1, &v)) return false;
  *out = v[0];
  return true;
}

bool TLVReader::GetBool(uint8_t type, bool* out, size_t index) const {
  uint8_t v;
  if (!GetU8(type, &v, index)) return false;
  *out = v != 0;
  return true;
}

bool TLVReader::GetU16(uint8_t type, uint16_t* out, size_t index) const {
  const uint8_t* v;
  if (!FindWidth(type, index, 2, &v)) return false;
  *out = ReadU16(v);
  return true;
}

bool TLVReader::GetU32(uint8_t type, uint32_t* out, size_t index) const {
  const uint8_t* v;
  if (!FindWidth(type, index, 4, &v)) return false;
  *out = ReadU32(v);
  return true;
}

bool TLVReader::GetItem(uint8_t type, Item* out, size_t index) const {
  for (const Entry& e : entries_) {
    if (e.type != type || !e.whole) continue;
    if (index-- != 0) continue;
    *out = Item{e.type, data_ + e.offset, e.length};
    return true;
  }
  return false;
}

bool TLVReader::GetBytes(uint8_t type, Bytes* out, size_t index) const {
  Item item;
  if (!GetItem(type, &item, index)) return false;
  out->assign(item.data, item.data + item.length);
  return true;
}

std::string TLVReader::GetText(uint8_t type, size_t index) const {
  Item item;
  // A zero-length item also gives an empty string, so absent and empty look the same here.
  if (!GetItem(type, &item, index)) return std::string();
  return std::string(reinterpret_cast<const char*>(item.data), item.length);
}

size_t TLVReader::Count(uint8_t type) const {
  // Includes a cut-off last item, so the count can be one above Items(type).size().
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.type == type; }));
}

std::vector<TLVReader::Item> TLVReader::Items(uint8_t type) const {
  std::vector<Item> out;
  for (const Entry& e : entries_) {
    if (e.type == type && e.whole) out.push_back(Item{e.type, data_ + e.offset, e.length});
  }
  return out;
}

}  // namespace vorn
}  // namespace mirel
