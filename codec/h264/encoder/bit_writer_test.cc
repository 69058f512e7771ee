/*
 * Tests the bit writer by reading its output back with an independent reader and by checking its
 * cursor, cache and overflow flag directly. The cases aim at the points where the 32-bit cache
 * fills, where a code changes its write path and where the buffer ends.
 */
#include "codec/h264/encoder/bit_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/syntax_test_util.h"

namespace VaroEnc {
namespace {

using testing_syntax::BitReader;
using testing_syntax::OwnedWriter;

// A write of exactly the free bits takes the store path and must leave the cache empty, not full.
TEST(BitWriterTest, ThirtyTwoBitsIntoEmptyWriterStoreOneWord) {
  OwnedWriter w(16);
  BsWriteBits(&w.bs, 32, 0xDEADBEEF);
  EXPECT_EQ(w.bs.pBufCur - w.bs.pBufStart, 4);
  EXPECT_EQ(w.bs.iFreeBits, 32);
  EXPECT_EQ(w.bs.uiBitCache, 0u);
  EXPECT_EQ(w.Bytes(), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(BsGetBitsPos(&w.bs), 32);
}

TEST(BitWriterTest, FlushAfterOneBitAdvancesOneByte) {
  OwnedWriter w(16);
  // The 0xFF fill makes the zero padding visible, as untouched bits would read as ones.
  w.buf.assign(16, 0xFF);
  BsWriteOneBit(&w.bs, 1);
  BsFlush(&w.bs);
  EXPECT_EQ(w.bs.pBufCur - w.bs.pBufStart, 1);
  EXPECT_EQ(w.buf[0], 0x80);  // low seven bits zero
  EXPECT_EQ(w.bs.iFreeBits, 32);
}

TEST(BitWriterTest, WordsStraddlingTheCacheKeepBitOrder) {
  OwnedWriter w(64);
  // 5 + 30 + 29 = 64 bits.
  BsWriteBits(&w.bs, 5, 0x15);
  // Only 27 bits are free here, so the top 27 go out with the first word and 3 stay cached. The
  // next 29 bits then fill the cache exactly.
  BsWriteBits(&w.bs, 30, 0x2AAAAAAA);
  BsWriteBits(&w.bs, 29, 0x1234567);
  BsFlush(&w.bs);
  BitReader r(w.Bytes());
  EXPECT_EQ(r.U(5), 0x15u);
  EXPECT_EQ(r.U(30), 0x2AAAAAAAu);
  EXPECT_EQ(r.U(29), 0x1234567u);
  EXPECT_EQ(w.Bytes().size(), 8u);
}

TEST(BitWriterTest, ExpGolombCodes) {
  struct Case {
    const char* what;
    void (*write)(SBitWriter*);
    int bits;
    uint32_t ue_of_reader;
  };
  const Case cases[] = {
      {"ue(0)", [](SBitWriter* b) { BsWriteUE(b, 0); }, 1, 0},
      {"ue(255)", [](SBitWriter* b) { BsWriteUE(b, 255); }, 17, 255},
      {"ue(256)", [](SBitWriter* b) { BsWriteUE(b, 256); }, 17, 256},
      {"ue(65534)", [](SBitWriter* b) { BsWriteUE(b, 65534); }, 31, 65534},
      {"ue(65535)", [](SBitWriter* b) { BsWriteUE(b, 65535); }, 33, 65535},
      {"ue(1000000)", [](SBitWriter* b) { BsWriteUE(b, 1000000); }, 39, 1000000},
      {"se(1) = ue(1)", [](SBitWriter* b) { BsWriteSE(b, 1); }, 3, 1},
      {"se(-1) = ue(2)", [](SBitWriter* b) { BsWriteSE(b, -1); }, 3, 2},
      {"se(0) = ue(0)", [](SBitWriter* b) { BsWriteSE(b, 0); }, 1, 0},
      {"se(-26) = ue(52)", [](SBitWriter* b) { BsWriteSE(b, -26); }, 11, 52},
      {"te range 1 of 0", [](SBitWriter* b) { BsWriteTE(b, 1, 0); }, 1, 0},
      {"te range 3 of 2", [](SBitWriter* b) { BsWriteTE(b, 3, 2); }, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedWriter w;
    c.write(&w.bs);
    // The position is taken before flushing, because the flush pads to a whole byte.
    EXPECT_EQ(BsGetBitsPos(&w.bs), c.bits);
    BitReader r(w.Flushed());
    // This code is a single inverted bit and cannot be read as ue(v).
    if (std::string(c.what).rfind("te range 1", 0) == 0) {
      EXPECT_EQ(r.Bit(), 1u);  // NOT 0
    } else {
      EXPECT_EQ(r.Ue(), c.ue_of_reader);
    }
  }
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t log2 = 0;
    while ((i + 1) >> (log2 + 1)) ++log2;
    EXPECT_EQ(g_kuiCavlcBitsUe[i], 2 * log2 + 1) << i;
  }
}

TEST(BitWriterTest, RandomSequenceReadsBack) {
  OwnedWriter w(1 << 16);
  std::vector<std::pair<int, uint32_t>> written;
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int n = 1 + static_cast<int>((seed >> 8) % 32);
    // The value is masked to n bits, as BsWriteBits requires. A shift by 32 is undefined, so n =
    // 32 has its own mask.
    const uint32_t v = (seed ^ (seed << 7)) & (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1));
    BsWriteBits(&w.bs, n, v);
    written.emplace_back(n, v);
  }
  BitReader r(w.Flushed());
  for (const auto& [n, v] : written) ASSERT_EQ(r.U(n), v);
  EXPECT_FALSE(w.bs.bOverflow);
}

TEST(BitWriterTest, WritePastEndSetsOverflowAndWritesNothingBeyond) {
  std::vector<uint8_t> buf(12, 0xAA);
  SBitWriter bs;
  InitBits(&bs, buf.data(), 6);  // bytes 6.. are outside
  // Two writes fill the first word. The fourth completes a second word with only 2 bytes left, so
  // that word is dropped.
  for (int i = 0; i < 4; ++i) BsWriteBits(&bs, 16, 0x1234);
  EXPECT_TRUE(bs.bOverflow);
  BsFlush(&bs);
  EXPECT_TRUE(bs.bOverflow);  // sticky
  for (size_t i = 6; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xAA) << i;
  EXPECT_LE(bs.pBufCur, bs.pBufEnd);

  // A flush that still fits in the last bytes is kept.
  std::vector<uint8_t> small(8, 0xAA);
  InitBits(&bs, small.data(), 2);
  // 12 bits need 2 bytes, exactly the room left, so the flush stores byte by byte: AB, then C
  // padded with zeros.
  BsWriteBits(&bs, 12, 0xABC);
  BsFlush(&bs);
  EXPECT_FALSE(bs.bOverflow);
  EXPECT_EQ(small[0], 0xAB);
  EXPECT_EQ(small[1], 0xC0);
  EXPECT_EQ(small[2], 0xAA);
}

}  // namespace
}  // namespace VaroEnc
