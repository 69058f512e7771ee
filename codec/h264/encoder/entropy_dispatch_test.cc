// The entropy slots, the end of slice data and the writer state around a
// macroblock that is taken back.
#include "codec/h264/encoder/entropy_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/syntax_test_util.h"

namespace VaroEnc {
namespace {

using testing_syntax::OwnedWriter;

TEST(EntropyDispatch, SlotsFollowTheEntropyMode) {
  SVaroFuncPtrList f{};
  InitCoeffFunc(&f, 0, 0);
  EXPECT_EQ(f.pfCavlcParamCal, CavlcParamCal_c);
  EXPECT_EQ(f.pfWriteMbSyntax, VaroWriteMbSyntaxCavlc);
  EXPECT_EQ(f.pfGetWriterBitPos, VaroCavlcGetBitPos);
  EXPECT_EQ(f.pfSaveMbWriterState, VaroCavlcSaveMbState);
  EXPECT_EQ(f.pfRestoreMbWriterState, VaroCavlcRestoreMbState);
  InitCoeffFunc(&f, 0, 1);
  EXPECT_EQ(f.pfCavlcParamCal, CavlcParamCal_c);  // both modes
  EXPECT_EQ(f.pfWriteMbSyntax, VaroWriteMbSyntaxCabac);
  EXPECT_EQ(f.pfGetWriterBitPos, VaroCabacGetBitPos);
  EXPECT_EQ(f.pfSaveMbWriterState, VaroCabacSaveMbState);
  EXPECT_EQ(f.pfRestoreMbWriterState, VaroCabacRestoreMbState);
}

TEST(EntropyDispatch, RestoredStateWritesAsIfNothingHadBeenWritten) {
  for (int iPrefix : {0, 5, 31, 32, 37}) {
    OwnedWriter a, b;
    SSlice slice{};
    slice.pBsWriter = &a.bs;
    slice.uiLastMbQp = 26;
    for (int i = 0; i < iPrefix; ++i) {
      BsWriteOneBit(&a.bs, i & 1);
      BsWriteOneBit(&b.bs, i & 1);
    }
    SMbStash stash{};
    VaroCavlcSaveMbState(&stash, &slice, 7);
    EXPECT_EQ(VaroCavlcGetBitPos(&slice), iPrefix);
    // The refused attempt: bits and a QP change.
    for (int i = 0; i < 100; ++i) BsWriteBits(&a.bs, 7, 0x55);
    slice.uiLastMbQp = 40;
    EXPECT_EQ(VaroCavlcRestoreMbState(&stash, &slice), 7);
    EXPECT_EQ(slice.uiLastMbQp, 26);
    EXPECT_EQ(VaroCavlcGetBitPos(&slice), iPrefix);
    for (int i = 0; i < 20; ++i) {
      BsWriteUE(&a.bs, static_cast<uint32_t>(i * 3));
      BsWriteUE(&b.bs, static_cast<uint32_t>(i * 3));
    }
    VaroWriteSliceEndSyn(&slice, false);
    BsRbspTrailingBits(&b.bs);
    EXPECT_EQ(a.Bytes(), b.Bytes()) << iPrefix;
  }
}

TEST(EntropyDispatch, SliceEndOnAByteBoundaryIsOneByte) {
  OwnedWriter w;
  SSlice slice{};
  slice.pBsWriter = &w.bs;
  BsWriteBits(&w.bs, 16, 0xABCD);
  VaroWriteSliceEndSyn(&slice, false);
  EXPECT_EQ(w.Bytes(), std::vector<uint8_t>({0xAB, 0xCD, 0x80}));
  OwnedWriter v;
  slice.pBsWriter = &v.bs;
  BsWriteBits(&v.bs, 3, 5);
  VaroWriteSliceEndSyn(&slice, false);
  EXPECT_EQ(v.Bytes(), std::vector<uint8_t>({0xB0}));
}

// The slice data of a CABAC slice starts on a byte boundary: a header that
// ends on one gets no alignment bits, one that ends 3 bits into a byte gets
// five one bits.
TEST(EntropyDispatch, CabacDataStartsAfterOneBitAlignment) {
  struct Case {
    int bits;
    uint32_t value;
    std::vector<uint8_t> header;
  } cases[] = {{16, 0xABCD, {0xAB, 0xCD}}, {11, 0x555, {0xAA, 0xBF}}, {3, 0x2, {0x5F}}};
  auto ctx = std::make_unique<sVaroEncCtx>();
  VaroCabacInit(ctx.get());
  ctx->eSliceType = I_SLICE;
  ctx->iGlobalQp = 26;
  for (const Case& c : cases) {
    OwnedWriter w;
    SSlice slice{};
    slice.pBsWriter = &w.bs;
    BsWriteBits(&w.bs, c.bits, c.value);
    VaroCabacSliceDataStart(ctx.get(), &slice);
    EXPECT_EQ(slice.sCabacCtx.pBufStart - w.buf.data(), static_cast<long>(c.header.size())) << c.bits;
    EXPECT_EQ(VaroCabacGetBitPos(&slice), 0);
    EXPECT_EQ(std::memcmp(slice.sCabacCtx.sStateCtx, ctx->sVaroCabacContexts[0][26], VARO_CONTEXT_COUNT), 0);
    VaroWriteSliceEndSyn(&slice, true);
    const std::vector<uint8_t> kOut = w.Bytes();
    ASSERT_GT(kOut.size(), c.header.size());
    EXPECT_EQ(std::vector<uint8_t>(kOut.begin(), kOut.begin() + c.header.size()), c.header) << c.bits;
    // The writer continues behind the flushed engine.
    EXPECT_EQ(w.bs.pBufCur, slice.sCabacCtx.pBufCur);
  }
}

// A carry of a macroblock taken back can change bytes written before it;
// the restore with the byte copy puts them back, the restore without it
// cannot.
TEST(EntropyDispatch, CabacRestoreWithTheByteCopyUndoesACarry) {
  for (bool bCopy : {true, false}) {
    std::vector<uint8_t> buf(256, 0);
    std::vector<uint8_t> copy(256, 0);
    SSlice slice{};
    SCabacCtx& c = slice.sCabacCtx;
    VaroCabacEncodeInit(&c, buf.data(), buf.data() + buf.size());
    // Bytes already written, ending in a run of 0xFF.
    const std::vector<uint8_t> kBefore = {0x12, 0x34, 0xFF, 0xFF};
    std::copy(kBefore.begin(), kBefore.end(), buf.begin());
    c.pBufCur += kBefore.size();
    c.uiLow = 0x1A5;
    c.iLowBitCnt = 11;
    slice.uiLastMbQp = 30;
    SMbStash stash{};
    stash.iStartPos = 0;
    if (bCopy) {
      stash.pSavedCabacBytes = copy.data();
      stash.iSavedCabacBytesSize = static_cast<int32_t>(copy.size());
    }
    VaroCabacSaveMbState(&stash, &slice, 3);
    // The refused macroblock: a carry reaches the bytes before it.
    c.uiLow = (1ull << 62) | 0x77;
    c.iLowBitCnt = 62;
    c.iRenormCnt = 5;
    VaroCabacEncodeUpdateLow(&c);
    ASSERT_EQ(buf[1], 0x35);
    slice.uiLastMbQp = 40;
    EXPECT_EQ(VaroCabacRestoreMbState(&stash, &slice), 3);
    EXPECT_EQ(slice.uiLastMbQp, 30);
    EXPECT_EQ(c.pBufCur, buf.data() + kBefore.size());
    EXPECT_EQ(c.uiLow, 0x1A5u);
    const std::vector<uint8_t> kNow(buf.begin(), buf.begin() + kBefore.size());
    if (bCopy) {
      EXPECT_EQ(kNow, kBefore);
    } else {
      EXPECT_NE(kNow, kBefore);
    }
  }
}

// A byte copy that does not fit its buffer is cut at the buffer's end and
// marks the engine, so the slice fails instead of overrunning.
TEST(EntropyDispatch, CabacByteCopyStaysInsideItsBuffer) {
  std::vector<uint8_t> buf(256, 0x5A);
  std::vector<uint8_t> copy(16 + 8, 0xEE);
  SSlice slice{};
  SCabacCtx& c = slice.sCabacCtx;
  VaroCabacEncodeInit(&c, buf.data(), buf.data() + buf.size());
  c.pBufCur += 100;
  SMbStash stash{};
  stash.pSavedCabacBytes = copy.data();
  stash.iSavedCabacBytesSize = 16;
  VaroCabacSaveMbState(&stash, &slice, 0);
  EXPECT_TRUE(c.bOverflow);
  for (size_t i = 16; i < copy.size(); ++i) EXPECT_EQ(copy[i], 0xEE) << i;
}

}  // namespace
}  // namespace VaroEnc
