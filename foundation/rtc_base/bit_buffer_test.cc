/*
 * Checks the bit reader and writer against hand-worked bit patterns, then against each other. The
 * reader tests follow one position through mixed widths and confirm that a refused read leaves it
 * where it was. The writer tests look at the raw bytes, so that neighbouring bits are seen to
 * survive. A last test writes a random mix of plain fields and Exp-Golomb codes and reads it back
 * in the same order.
 */
#include "foundation/rtc_base/bit_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rtc {
namespace {

// Packs a text of '0' and '1' into bytes, padding with zero bits.
std::vector<uint8_t> Bits(const std::string& text) {
  // The division rounds up to whole bytes and one more zero byte follows, so seven characters give
  // two bytes. Codes under test are thus never the last bits of the data.
  std::vector<uint8_t> bytes((text.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    // Character 0 lands in the top bit of byte 0, the order in which the reader takes bits.
    if (text[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return bytes;
}

TEST(BitBufferTest, ReadsBitFieldsAcrossBytes) {
  const uint8_t bytes[] = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
  BitBuffer b(bytes, sizeof(bytes));
  uint32_t v = 7;
  EXPECT_TRUE(b.ReadBits(&v, 0));
  EXPECT_EQ(v, 0u);
  // All 40 bits are still there, so it is the width above 32 that is refused, not a shortage.
  EXPECT_FALSE(b.ReadBits(&v, 33));
  EXPECT_FALSE(b.PeekBits(nullptr, 1));
  EXPECT_TRUE(b.ReadBits(&v, 3));
  EXPECT_EQ(v, 0b101u);
  // A peek leaves the position alone, so the 15-bit read below starts with these same two zero
  // bits.
  EXPECT_TRUE(b.PeekBits(&v, 2));
  EXPECT_EQ(v, 0b00u);
  EXPECT_TRUE(b.ReadBits(&v, 15));  // 00101 00111100 11
  EXPECT_EQ(v, 0b001010011110011u);
  // 3 + 15 bits are gone from 40; the peek and the refused calls cost nothing.
  EXPECT_EQ(b.RemainingBitCount(), 22u);
  EXPECT_TRUE(b.ReadBits(&v, 22));
  EXPECT_EQ(v, 0b1111110000000110000000u);
  EXPECT_EQ(b.RemainingBitCount(), 0u);
  EXPECT_FALSE(b.ReadBits(&v, 1));
  // A read of no bits succeeds even at the very end.
  EXPECT_TRUE(b.ReadBits(&v, 0));

  BitBuffer whole(bytes, sizeof(bytes));
  uint8_t byte = 0;
  // Starting half way into 0xA5, the byte read joins its low nibble 5 to the high nibble 3 of
  // 0x3C, giving 0x53.
  ASSERT_TRUE(whole.ConsumeBits(4));
  EXPECT_TRUE(whole.ReadUInt8(&byte));
  EXPECT_EQ(byte, 0x53);
  EXPECT_FALSE(whole.ReadBits(&v, 32));
  EXPECT_TRUE(whole.ReadBits(&v, 28));
  EXPECT_EQ(v, 0xCFF0180u);
  EXPECT_FALSE(whole.ConsumeBytes(1));
}

TEST(BitBufferTest, FailedReadsDoNotMove) {
  const uint8_t bytes[] = {0xFF, 0xFF};
  BitBuffer b(bytes, sizeof(bytes));
  // Leaves 11 of 16 bits, so 12 bits is the smallest request that must fail.
  ASSERT_TRUE(b.ConsumeBits(5));
  uint32_t v;
  EXPECT_FALSE(b.ReadBits(&v, 12));
  EXPECT_FALSE(b.ConsumeBits(12));
  EXPECT_FALSE(b.ConsumeBytes(2));
  size_t byte_offset, bit_offset;
  b.GetCurrentOffset(&byte_offset, &bit_offset);
  EXPECT_EQ(byte_offset, 0u);
  EXPECT_EQ(bit_offset, 5u);
}

TEST(BitBufferTest, ExpGolombOfMoreThan31ZerosFailsWithoutMoving) {
  // 32 zeros come before the first one bit, a single zero too many. The output must keep its old
  // value 5 as well as the position.
  const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x00, 0x80};
  BitBuffer b(bytes, sizeof(bytes));
  uint32_t v = 5;
  EXPECT_FALSE(b.ReadExponentialGolomb(&v));
  EXPECT_EQ(b.RemainingBitCount(), 40u);
  EXPECT_EQ(v, 5u);

  // 31 zeros, a one and 31 zero bits form a 63-bit code. Its value is 2^31 - 1 = 2147483647, and
  // one of the 64 bits is left.
  const uint8_t largest[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  BitBuffer c(largest, sizeof(largest));
  EXPECT_TRUE(c.ReadExponentialGolomb(&v));
  EXPECT_EQ(v, 2147483647u);
  EXPECT_EQ(c.RemainingBitCount(), 1u);

  // Too few bits after the zeros.
  const uint8_t cut[] = {0x01};  // 7 zeros, then only 1 of the 8 value bits
  BitBuffer d(cut, 1);
  EXPECT_FALSE(d.ReadExponentialGolomb(&v));
  EXPECT_EQ(d.RemainingBitCount(), 8u);
  // No one bit ever ends the run of zeros, so the search for it has to stop at the end of the
  // data.
  const uint8_t zeros[] = {0x00};
  BitBuffer e(zeros, 1);
  EXPECT_FALSE(e.ReadExponentialGolomb(&v));
  EXPECT_EQ(e.RemainingBitCount(), 8u);
}

// One code with its unsigned value, its length in bits and its signed reading. Odd values k map to
// (k + 1) / 2 and even ones to -k / 2, so 3 gives 2 and 6 gives -3.
struct GolombCase {
  std::string bits;
  uint32_t value;
  uint32_t length;
  int32_t signed_value;
};

class GolombReadTest : public testing::TestWithParam<GolombCase> {};

TEST_P(GolombReadTest, ReadsValueLengthAndSignedValue) {
  const GolombCase& c = GetParam();
  std::vector<uint8_t> bytes = Bits(c.bits);
  BitBuffer b(bytes.data(), bytes.size());
  uint32_t value = 0, length = 0;
  ASSERT_TRUE(b.ReadExponentialGolombWithLength(&value, &length));
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(length, c.length);
  // The padding added by Bits counts as unread data, hence the full byte count here.
  EXPECT_EQ(b.RemainingBitCount(), bytes.size() * 8 - c.length);
  // A fresh reader is needed, since the first one has already moved past the code.
  BitBuffer s(bytes.data(), bytes.size());
  int32_t signed_value = 0;
  ASSERT_TRUE(s.ReadSignedExponentialGolomb(&signed_value));
  EXPECT_EQ(signed_value, c.signed_value);
}

// For "00111", two zeros announce three value bits: 111 is 7, less 1 gives 6, and the length is 2
// + 3 = 5.
INSTANTIATE_TEST_SUITE_P(Codes, GolombReadTest,
                         testing::Values(GolombCase{"1", 0, 1, 0}, GolombCase{"010", 1, 3, 1},
                                         GolombCase{"011", 2, 3, -1},
                                         GolombCase{"00100", 3, 5, 2},
                                         GolombCase{"00111", 6, 5, -3},
                                         GolombCase{"0001000", 7, 7, 4}));

TEST(BitBufferTest, SeekBounds) {
  const uint8_t bytes[] = {0, 0, 0};
  BitBuffer b(bytes, 3);
  // The position just past the last byte is valid, with nothing left to read; one bit further is
  // not.
  EXPECT_TRUE(b.Seek(3, 0));
  EXPECT_EQ(b.RemainingBitCount(), 0u);
  EXPECT_FALSE(b.Seek(3, 1));
  EXPECT_FALSE(b.Seek(4, 0));
  // Bit 8 of byte 0 would be the start of byte 1, but only offsets 0 to 7 are accepted.
  EXPECT_FALSE(b.Seek(0, 8));
  EXPECT_TRUE(b.Seek(2, 7));
  EXPECT_EQ(b.RemainingBitCount(), 1u);
}

TEST(BitBufferDeathTest, NullOffsetPointersEndTheProcess) {
  const uint8_t bytes[] = {0};
  BitBuffer b(bytes, 1);
  size_t offset;
  EXPECT_DEATH(b.GetCurrentOffset(nullptr, &offset), "Check failed: out_byte_offset != nullptr");
  EXPECT_DEATH(b.GetCurrentOffset(&offset, nullptr), "Check failed: out_bit_offset != nullptr");
}

TEST(BitBufferWriterTest, WritesOnlyTheBitsAsked) {
  uint8_t bytes[] = {0x00, 0xFF, 0x00, 0xFF};
  BitBufferWriter w(bytes, sizeof(bytes));
  ASSERT_TRUE(w.Seek(0, 6));
  // The four bits split 10 and 01 over two bytes: the low two bits of byte 0 and the top two of
  // byte 1 change, the rest stay.
  EXPECT_TRUE(w.WriteBits(0b1001, 4));
  EXPECT_EQ(bytes[0], 0b00000010);
  EXPECT_EQ(bytes[1], 0b01111111);
  EXPECT_EQ(bytes[2], 0x00);

  // Starting from all ones shows that zero bits are really written, not merely left out.
  uint8_t ones[] = {0xFF, 0xFF};
  BitBufferWriter w2(ones, 2);
  ASSERT_TRUE(w2.Seek(0, 6));
  EXPECT_TRUE(w2.WriteBits(0b0110, 4));
  EXPECT_EQ(ones[0], 0b11111101);
  EXPECT_EQ(ones[1], 0b10111111);

  uint8_t small[2] = {0, 0};
  BitBufferWriter w3(small, 2);
  // One bit more than the buffer holds: nothing is consumed, and the 16-bit write below still
  // fits.
  EXPECT_FALSE(w3.WriteBits(0x1FFFF, 17));
  EXPECT_EQ(w3.RemainingBitCount(), 16u);
  EXPECT_TRUE(w3.WriteBits(0xFFFF0123, 16));  // only the lowest 16 bits
  EXPECT_EQ(small[0], 0x01);
  EXPECT_EQ(small[1], 0x23);
}

TEST(BitBufferWriterTest, ExpGolombLengths) {
  uint8_t bytes[16] = {};
  BitBufferWriter w(bytes, sizeof(bytes));
  EXPECT_TRUE(w.WriteExponentialGolomb(0));
  EXPECT_EQ(w.RemainingBitCount(), 127u);
  EXPECT_EQ(bytes[0], 0x80);
  // The value plus 1 is 0xFFFFFFFF, which takes 32 bits after 31 zeros: 63 bits in all, so 127
  // falls to 64.
  EXPECT_TRUE(w.WriteExponentialGolomb(0xFFFFFFFE));
  EXPECT_EQ(w.RemainingBitCount(), 64u);
  EXPECT_FALSE(w.WriteExponentialGolomb(0xFFFFFFFF));
  EXPECT_EQ(w.RemainingBitCount(), 64u);

  BitBuffer r(bytes, sizeof(bytes));
  uint32_t v;
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(r.ReadExponentialGolomb(&v));
  EXPECT_EQ(v, 0xFFFFFFFEu);
}

TEST(BitBufferWriterTest, RandomFieldsAndCodesReadBack) {
  // A fixed seed gives the same sequence on every run. A code can take 63 bits and the buffer
  // holds 32768, so whether 1000 entries fit depends on that sequence.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(4096);
  std::vector<std::pair<uint32_t, int>> written;  // value, bits (-1 = Exp-Golomb)
  BitBufferWriter w(bytes.data(), bytes.size());
  for (int i = 0; i < 1000; ++i) {
    if (rng() % 2) {
      const int bits = static_cast<int>(rng() % 33);
      // Shifting a 32-bit one by 32 is undefined, so the full width is handled apart. The mask
      // makes the recorded value equal to what the field can hold.
      const uint32_t value = bits == 32 ? rng() : (rng() & ((1u << bits) - 1));
      ASSERT_TRUE(w.WriteBits(value, static_cast<size_t>(bits)));
      written.push_back({value, bits});
    } else {
      // The random shift spreads the values over short and long codes; unshifted numbers would
      // nearly all need long ones.
      const uint32_t value = rng() >> (rng() % 32);
      ASSERT_TRUE(w.WriteExponentialGolomb(value == UINT32_MAX ? 0 : value));
      written.push_back({value == UINT32_MAX ? 0 : value, -1});
    }
  }
  BitBuffer r(bytes.data(), bytes.size());
  // The stream carries no widths or markers, so each entry must be read with the kind and width it
  // was written with.
  for (const auto& [value, bits] : written) {
    uint32_t v = 0;
    if (bits < 0) {
      ASSERT_TRUE(r.ReadExponentialGolomb(&v));
    } else {
      ASSERT_TRUE(r.ReadBits(&v, static_cast<size_t>(bits)));
    }
    ASSERT_EQ(v, value);
  }
}

}  // namespace
}  // namespace rtc
