/*
 * Reads and writes bit fields, highest bit first, in a byte array that the caller owns and must
 * keep alive. The cursor is a byte offset plus a bit offset of 0 to 7, shared by the reader and
 * the writer derived from it. Reads peek first and then consume, and a call that returns false
 * leaves the cursor where it was. The Exp-Golomb calls build on these steps.
 */
#include "foundation/rtc_base/bit_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/rtc_base/checks.h"

namespace rtc {
namespace {

// The lowest `bit_count` bits of a byte (bit_count 0..8).
uint8_t LowestBits(uint8_t byte, size_t bit_count) {
  // For bit_count 8 the mask is 256 - 1 = 0xFF, and for 0 it is 0.
  return static_cast<uint8_t>(byte & ((1u << bit_count) - 1u));
}

// The highest `bit_count` bits of a byte (bit_count 1..8), moved down.
uint8_t HighestBits(uint8_t byte, size_t bit_count) {
  // Taking 3 bits of 0xB6: shift 5, mask 0xE0, result 0xA0 >> 5 = 5.
  const uint8_t shift = static_cast<uint8_t>(8 - bit_count);
  const uint8_t mask = static_cast<uint8_t>(0xFF << shift);
  return static_cast<uint8_t>((byte & mask) >> shift);
}

// Writes the top `source_bit_count` bits of `source` into `target` at `target_bit_offset`.
void WritePartialByte(uint8_t source, size_t source_bit_count, uint8_t* target,
                      size_t target_bit_offset) {
  // For 3 bits at offset 2: 0xE0 >> 2 = 0x38, and the target's other bits survive. The inner cast
  // drops the bits shifted above the byte; without it they would slide back in and give 0xF8.
  // Count plus offset must not exceed 8.
  const uint8_t mask = static_cast<uint8_t>(
      static_cast<uint8_t>(0xFF << (8 - source_bit_count)) >> target_bit_offset);
  *target = static_cast<uint8_t>((*target & ~mask) | ((source >> target_bit_offset) & mask));
}

}  // namespace

BitBuffer::BitBuffer(const uint8_t* bytes, size_t byte_count)
    : bytes_(bytes), byte_count_(byte_count), byte_offset_(0), bit_offset_(0) {}

uint64_t BitBuffer::RemainingBitCount() const {
  // Widened first, so that the multiplication cannot overflow a 32-bit size_t.
  return (static_cast<uint64_t>(byte_count_) - byte_offset_) * 8 - bit_offset_;
}

bool BitBuffer::ReadUInt8(uint8_t* val) {
  if (!val) return false;
  uint32_t bits = 0;
  if (!ReadBits(&bits, 8)) return false;
  *val = static_cast<uint8_t>(bits);
  return true;
}

bool BitBuffer::PeekBits(uint32_t* val, size_t bit_count) {
  if (!val || bit_count > 32 || bit_count > RemainingBitCount()) return false;
  // Returns before touching memory, as the cursor may stand at the end of the buffer.
  if (bit_count == 0) {
    *val = 0;
    return true;
  }
  const uint8_t* bytes = bytes_ + byte_offset_;
  const size_t remaining_in_byte = 8 - bit_offset_;
  uint32_t bits = LowestBits(*bytes++, remaining_in_byte);
  // The request ends inside this byte. At offset 2, 3 bits of 0xB6: 0x36 << 2 = 0xD8, whose top 3
  // bits are 6.
  if (bit_count < remaining_in_byte) {
    *val = HighestBits(static_cast<uint8_t>(bits << bit_offset_), bit_count);
    return true;
  }
  bit_count -= remaining_in_byte;
  while (bit_count >= 8) {
    bits = (bits << 8) | *bytes++;
    bit_count -= 8;
  }
  // With no bits left, bytes may point past the end and must not be read.
  if (bit_count > 0) {
    bits <<= bit_count;
    bits |= HighestBits(*bytes, bit_count);
  }
  *val = bits;
  return true;
}

bool BitBuffer::ReadBits(uint32_t* val, size_t bit_count) {
  return PeekBits(val, bit_count) && ConsumeBits(bit_count);
}

bool BitBuffer::ConsumeBits(size_t bit_count) {
  if (bit_count > RemainingBitCount()) return false;
  // Uses the old bit_offset_, so it must precede the next line. From byte 1, bit 5, consuming 6
  // bits: 11 / 8 moves to byte 2, and 11 % 8 to bit 3.
  byte_offset_ += (bit_offset_ + bit_count) / 8;
  bit_offset_ = (bit_offset_ + bit_count) % 8;
  return true;
}

bool BitBuffer::ConsumeBytes(size_t byte_count) {
  // Dividing here keeps a huge byte_count from overflowing in the multiplication below.
  if (byte_count > RemainingBitCount() / 8) return false;
  return ConsumeBits(byte_count * 8);
}

// A code is n zeros followed by n + 1 bits holding the value plus one: 00101 has n = 2 and length
// 5, and gives 5 - 1 = 4. length may be null.
bool BitBuffer::ReadExponentialGolombWithLength(uint32_t* val, uint32_t* length) {
  if (!val) return false;
  // Fast path: with eight bytes ahead, a code of up to 28 leading zeros is
  // read from one 64-bit load (57 or more bits valid after the bit offset).
  if (byte_count_ - byte_offset_ >= 8) {
    uint64_t ahead;
    std::memcpy(&ahead, bytes_ + byte_offset_, 8);
    // Puts the first byte in the buffer at the top of the word, as the bit order requires.
    if constexpr (std::endian::native == std::endian::little) ahead = __builtin_bswap64(ahead);
    ahead <<= bit_offset_;
    const int zeros = ahead ? std::countl_zero(ahead) : 64;
    // 28 zeros make a code of 57 bits, exactly what is left after an offset of 7.
    if (zeros <= 28) {
      const int code_bits = 2 * zeros + 1;
      *val = static_cast<uint32_t>((ahead >> (64 - code_bits)) - 1);
      if (length) *length = static_cast<uint32_t>(code_bits);
      ConsumeBits(static_cast<size_t>(code_bits));
      return true;
    }
  }
  const size_t original_byte_offset = byte_offset_;
  const size_t original_bit_offset = bit_offset_;

  // Leading zeros, counted on a look-ahead of up to 32 bits.
  const size_t window = static_cast<size_t>(std::min<uint64_t>(32, RemainingBitCount()));
  uint32_t ahead = 0;
  // Stands if the window is empty or all zeros.
  size_t zeros = window;
  if (window > 0 && PeekBits(&ahead, window)) {
    // Moved to the top so that countl_zero counts from the cursor; a 12-bit window shifts by 20.
    const uint32_t aligned = window == 32 ? ahead : ahead << (32 - window);
    if (aligned != 0) zeros = static_cast<size_t>(std::countl_zero(aligned));
  }
  ConsumeBits(zeros);

  const size_t value_bit_count = zeros + 1;
  uint32_t value = 0;
  // 32 zeros would need a 33-bit value. With 31, the largest result is 0xFFFFFFFE. Either failure
  // undoes the zeros consumed above.
  if (value_bit_count > 32 || !ReadBits(&value, value_bit_count)) {
    RTC_CHECK(Seek(original_byte_offset, original_bit_offset));
    return false;
  }
  *val = value - 1;
  if (length) *length = static_cast<uint32_t>(2 * zeros + 1);
  return true;
}

bool BitBuffer::ReadExponentialGolomb(uint32_t* val) {
  return ReadExponentialGolombWithLength(val, nullptr);
}

bool BitBuffer::ReadSignedExponentialGolomb(int32_t* val) {
  if (!val) return false;
  uint32_t unsigned_val = 0;
  if (!ReadExponentialGolomb(&unsigned_val)) return false;
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  if (unsigned_val & 1) {
    *val = static_cast<int32_t>((static_cast<uint64_t>(unsigned_val) + 1) / 2);
  } else {
    *val = -static_cast<int32_t>(unsigned_val / 2);
  }
  return true;
}

void BitBuffer::GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset) {
  RTC_CHECK(out_byte_offset != nullptr);
  RTC_CHECK(out_bit_offset != nullptr);
  *out_byte_offset = byte_offset_;
  *out_bit_offset = bit_offset_;
}

bool BitBuffer::Seek(size_t byte_offset, size_t bit_offset) {
  // The end of the buffer is a valid position, but with bit offset 0 alone.
  if (byte_offset > byte_count_ || bit_offset > 7 || (byte_offset == byte_count_ && bit_offset > 0)) {
    return false;
  }
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}

BitBufferWriter::BitBufferWriter(uint8_t* bytes, size_t byte_count)
    : BitBuffer(bytes, byte_count), writable_bytes_(bytes) {}

bool BitBufferWriter::WriteBits(uint64_t val, size_t bit_count) {
  if (bit_count > RemainingBitCount()) return false;
  // Also keeps the shift below from being 64, which is undefined. bit_count must not exceed 64.
  if (bit_count == 0) return true;
  size_t total_bits = bit_count;

  // The value's lowest bits, moved to the top.
  val <<= (sizeof(uint64_t) * 8 - bit_count);

  uint8_t* bytes = writable_bytes_ + byte_offset_;
  const size_t remaining_in_first = 8 - bit_offset_;
  // Writing 12 bits 0xABC at offset 4 puts 0xA in the low half of the first byte, then 0xBC as a
  // whole byte.
  const size_t first_bits = std::min(bit_count, remaining_in_first);
  WritePartialByte(static_cast<uint8_t>(val >> 56), first_bits, bytes, bit_offset_);
  if (bit_count <= remaining_in_first) return ConsumeBits(total_bits);

  val <<= first_bits;
  ++bytes;
  bit_count -= first_bits;
  while (bit_count >= 8) {
    *bytes++ = static_cast<uint8_t>(val >> 56);
    val <<= 8;
    bit_count -= 8;
  }
  if (bit_count > 0) WritePartialByte(static_cast<uint8_t>(val >> 56), bit_count, bytes, 0);
  return ConsumeBits(total_bits);
}

bool BitBufferWriter::WriteExponentialGolomb(uint32_t val) {
  // The value plus one would take 33 bits, which the reader rejects.
  if (val == UINT32_MAX) return false;
  const uint64_t val_to_encode = static_cast<uint64_t>(val) + 1;
  // Leading zeros, then the value itself: 2 * bits(val + 1) - 1 bits in all.
  const size_t significant = static_cast<size_t>(std::bit_width(val_to_encode));
  // For 4, 5 is 101 in binary, so 3 * 2 - 1 = 5 bits are written: 00101. The leading zeros are the
  // value's own upper bits.
  return WriteBits(val_to_encode, significant * 2 - 1);
}

}  // namespace rtc
