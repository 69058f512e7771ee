/*
 * Checks the NAL packer byte by byte and the record keeping that feeds it. Encode wraps a payload
 * in a record and packs it into a prefilled buffer, so the tests can compare exact output or see
 * that a refused call wrote nothing. Escaping is tested with hand-made cases and against a simple
 * reference loop, and the last test drives the load, write and unload order on both kinds of
 * holder.
 */
#include "codec/h264/nal_encap.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/syntax_test_util.h"

namespace VaroEnc {
namespace {

using Bytes = std::vector<uint8_t>;

// A negative capacity means the whole output buffer, which at twice the payload plus 64 bytes
// exceeds the packer's worst-case demand. On failure the full buffer comes back with its 0xEE
// fill, so callers can check that it is unchanged.
Bytes Encode(const Bytes& payload, uint32_t type = NAL_UNIT_CODED_SLICE, uint8_t refIdc = 0,
             const SNalUnitHeaderExt* ext = nullptr, int32_t* pResult = nullptr, int32_t capacity = -1) {
  Bytes in = payload;
  SVaroNalRaw nal{};
  nal.pRawData = in.data();
  nal.iPayloadSize = static_cast<int32_t>(in.size());
  nal.eNalUnitType = type;
  nal.uiNalRefIdc = refIdc;
  Bytes out(in.size() * 2 + 64, 0xEE);
  int32_t len = -1;
  const int32_t r =
      VaroEncodeNal(&nal, ext, capacity < 0 ? static_cast<int32_t>(out.size()) : capacity, out.data(), &len);
  if (pResult) *pResult = r;
  if (r != 0) return out;
  out.resize(static_cast<size_t>(len));
  return out;
}

// Drops the four start code bytes and one header byte, so it suits only types without the three
// SVC extension bytes.
Bytes PayloadOf(const Bytes& nal) { return Bytes(nal.begin() + 5, nal.end()); }

TEST(NalEncapTest, EmulationPrevention) {
  struct Case {
    Bytes in, out;
  };
  // The cases cover a byte below 4 after two zeros, the first value that needs no escape, zeros at
  // the end, and repeated escapes, where counting restarts after each inserted 03.
  const Case cases[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x11, 0x00, 0x00}, {0x11, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x02, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayloadOf(Encode(c.in)), c.out);
  }
}

// The word-at-a-time copy equals a byte-by-byte rule on long mixed payloads.
TEST(NalEncapTest, LongPayloadsMatchBytewiseRule) {
  uint32_t seed = 7;
  for (int round = 0; round < 50; ++round) {
    // The length grows by 37, which is 5 modulo 8, so the rounds go through every remainder that
    // the eight-byte copy can leave.
    Bytes in(1000 + round * 37);
    for (uint8_t& b : in) {
      seed = seed * 1664525u + 1013904223u;
      const uint32_t r = seed >> 24;
      // About four bytes in ten are zero and others fall in 1 to 3, so escapes are frequent, while
      // values from 140 up form the non-zero runs that the word copy handles.
      b = r < 100 ? 0 : (r < 140 ? static_cast<uint8_t>(r & 3) : static_cast<uint8_t>(r));
    }
    Bytes expect;
    int zeros = 0;
    for (uint8_t b : in) {
      if (zeros == 2 && b < 4) {
        expect.push_back(3);
        zeros = 0;
      }
      expect.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    ASSERT_EQ(PayloadOf(Encode(in)), expect) << round;
  }
}

TEST(NalEncapTest, HeadersAndEmptyUnits) {
  const Bytes empty = Encode({}, NAL_UNIT_CODED_SLICE, 2);
  // Ref idc 2 shifted left by 5 is 0x40, and type 1 makes it 0x41.
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 1, 0x41}));

  SNalUnitHeaderExt ext{};
  ext.bIdrFlag = 1;
  ext.uiDependencyId = 1;
  ext.uiTemporalId = 2;
  ext.bDiscardableFlag = 0;
  const Bytes svc = Encode({0x80}, NAL_UNIT_CODED_SLICE_EXT, 3, &ext);
  // The extension bytes are 0x80 | 0x40 for IDR, 0x80 | 1 << 4 for the dependency id, and 2 << 5 |
  // 0x07 for the temporal id and fixed low bits.
  EXPECT_EQ(svc, (Bytes{0, 0, 0, 1, 0x74, 0xC0, 0x90, 0x47, 0x80}));

  ext.bIdrFlag = 0;
  ext.bDiscardableFlag = 1;
  ext.uiDependencyId = 7;
  ext.uiTemporalId = 7;
  EXPECT_EQ(Encode({}, NAL_UNIT_PREFIX, 0, &ext), (Bytes{0, 0, 0, 1, 0x0E, 0x80, 0xF0, 0xEF}));
}

TEST(NalEncapTest, CapacityIsCheckedForTheWorstCase) {
  const Bytes payload(100, 0x55);
  const int32_t size = 100 + 4;
  // Here 105 + 52 = 157. The payload of 0x55 bytes needs no escapes and packs to 105 bytes, yet
  // 156 is refused because the check doesn't look at the content.
  const int32_t need = size + 1 + ((size + 1) >> 1);
  int32_t result = -1;
  Encode(payload, NAL_UNIT_CODED_SLICE, 1, nullptr, &result, need);
  EXPECT_EQ(result, 0);
  Bytes before(payload.size() * 2 + 64, 0xEE);
  const Bytes refused = Encode(payload, NAL_UNIT_CODED_SLICE, 1, nullptr, &result, need - 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(refused, before);  // nothing written

  const int32_t svcSize = 100 + 7;
  Encode(payload, NAL_UNIT_CODED_SLICE_EXT, 1, nullptr, &result, svcSize + 1 + ((svcSize + 1) >> 1) - 1);
  EXPECT_EQ(result, 1);

  SVaroNalRaw bad{};
  // The size is rejected before pRawData, null here, is read.
  bad.iPayloadSize = -10;
  uint8_t dst[16];
  int32_t len = 0;
  EXPECT_EQ(VaroEncodeNal(&bad, nullptr, sizeof(dst), dst, &len), 4);
}

TEST(NalEncapTest, PrefixPayload) {
  testing_syntax::OwnedWriter w(16);
  EXPECT_EQ(VaroWritePrefixNalPayload(&w.bs, 2, true), 0);
  EXPECT_EQ(w.Bytes(), Bytes{0x20});
  testing_syntax::OwnedWriter none(16);
  EXPECT_EQ(VaroWritePrefixNalPayload(&none.bs, 0, false), 0);
  EXPECT_TRUE(none.Bytes().empty());
  EXPECT_EQ(BsGetBitsPos(&none.bs), 0);
}

TEST(NalEncapTest, LoadAndUnloadRecordPayloadExtents) {
  Bytes buffer(256);
  SVaroNalRaw records[4] = {};
  SVaroEncoderOutput out{};
  out.pBsBuffer = buffer.data();
  out.uiSize = static_cast<uint32_t>(buffer.size());
  out.sNalList = records;
  out.iCountNals = 4;
  InitBits(&out.sBsWrite, buffer.data(), static_cast<int32_t>(buffer.size()));

  VaroLoadOutputNal(&out, NAL_UNIT_SPS, 3);
  // Twenty bits plus the stop bit and three alignment bits fill 3 bytes, so the next record starts
  // at 3. Its 7 bits and stop bit fill exactly one.
  BsWriteBits(&out.sBsWrite, 20, 0xABCDE);
  BsRbspTrailingBits(&out.sBsWrite);
  VaroUnloadOutputNal(&out);
  VaroLoadOutputNal(&out, NAL_UNIT_PPS, 3);
  BsWriteBits(&out.sBsWrite, 7, 0x55);
  BsRbspTrailingBits(&out.sBsWrite);
  VaroUnloadOutputNal(&out);

  EXPECT_EQ(out.iNalIndex, 2);
  EXPECT_EQ(records[0].iStartPos, 0);
  EXPECT_EQ(records[0].iPayloadSize, 3);
  EXPECT_EQ(records[0].eNalUnitType, static_cast<uint32_t>(NAL_UNIT_SPS));
  EXPECT_EQ(records[1].iStartPos, 3);
  EXPECT_EQ(records[1].pRawData, buffer.data() + 3);
  EXPECT_EQ(records[1].iPayloadSize, 1);
  EXPECT_EQ(records[1].uiNalRefIdc, 3);

  // Slice payloads go into the worker's buffer, not into the packed output.
  SVaroSliceBs slice{};
  Bytes sliceBuf(64);
  slice.pBsBuffer = sliceBuf.data();
  InitBits(&slice.sBsWrite, sliceBuf.data(), 64);
  VaroLoadNal(&slice, NAL_UNIT_PREFIX, 2);
  VaroWritePrefixNalPayload(&slice.sBsWrite, 2, false);
  VaroUnloadNal(&slice);
  VaroLoadNal(&slice, NAL_UNIT_CODED_SLICE, 2);
  // Nothing was written since the load, so the record is empty but still starts after the one-byte
  // prefix payload.
  VaroUnloadNal(&slice);
  EXPECT_EQ(slice.iNalIndex, 2);
  EXPECT_EQ(slice.sNalList[0].iPayloadSize, 1);
  EXPECT_EQ(slice.sNalList[1].iStartPos, 1);
  EXPECT_EQ(slice.sNalList[1].iPayloadSize, 0);
  EXPECT_EQ(slice.sNalList[1].pRawData, sliceBuf.data() + 1);
}

}  // namespace
}  // namespace VaroEnc
