// The entropy slots, the end of slice data and the writer state around a
// macroblock that is taken back.
#include "codec/h264/encoder/entropy_dispatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/slice.h"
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

}  // namespace
}  // namespace VaroEnc
