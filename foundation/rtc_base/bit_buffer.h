#pragma once
// Bit-level reading and writing over a byte array, with Exp-Golomb codes.
// Bits are taken from the most significant bit of each byte first.
#include <cstddef>
#include <cstdint>

namespace rtc {

class BitBuffer {
 public:
  BitBuffer(const uint8_t* bytes, size_t byte_count);
  BitBuffer(const BitBuffer&) = delete;
  BitBuffer& operator=(const BitBuffer&) = delete;

  // Both must be non-null (checked).
  void GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset);
  uint64_t RemainingBitCount() const;

  // Every read fails without moving when the bits are not there.
  bool ReadUInt8(uint8_t* val);
  // 0 to 32 bits, the first bit most significant.
  bool ReadBits(uint32_t* val, size_t bit_count);
  bool PeekBits(uint32_t* val, size_t bit_count);
  bool ConsumeBits(size_t bit_count);
  bool ConsumeBytes(size_t byte_count);

  // ue(v); codes of more than 31 leading zeros fail.
  bool ReadExponentialGolomb(uint32_t* val);
  // As above; `length` gets the bits the code took.
  bool ReadExponentialGolombWithLength(uint32_t* val, uint32_t* length);
  // se(v).
  bool ReadSignedExponentialGolomb(int32_t* val);

  // Fails for a bit offset above 7 or a position past the end.
  bool Seek(size_t byte_offset, size_t bit_offset);

 protected:
  const uint8_t* const bytes_;
  const size_t byte_count_;
  size_t byte_offset_;
  size_t bit_offset_;
};

class BitBufferWriter : public BitBuffer {
 public:
  BitBufferWriter(uint8_t* bytes, size_t byte_count);

  // The lowest `bit_count` bits of `val` (up to 64); the other bits of the
  // bytes touched are kept.
  bool WriteBits(uint64_t val, size_t bit_count);
  // ue(v); 0xFFFFFFFF is refused since its code cannot be read back.
  bool WriteExponentialGolomb(uint32_t val);

 private:
  uint8_t* const writable_bytes_;
};

}  // namespace rtc
