#include "codec/h264/encoder/cabac_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/h264/cabac_test_util.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder_context.h"

namespace VaroEnc {
namespace {

using testing_syntax::CabacReader;

// Contexts start in distinct pseudo-random states on both sides, so a bin
// read with another context than it was coded with is very unlikely to
// read back right for long.
struct SRandomTable {
  SCabacContextTable t;
  SRandomTable() {
    std::mt19937 rng(11);
    for (auto& model : t)
      for (auto& qp : model)
        for (uint8_t& s : qp) s = static_cast<uint8_t>(rng() % 126);
  }
};
const SCabacContextTable& Table() {
  static const std::unique_ptr<SRandomTable> kTable = std::make_unique<SRandomTable>();
  return kTable->t;
}

// Context offsets of the syntax elements, by H.264's tables.
enum Ctx : int32_t {
  kSkipP = 11,
  kMbTypeI = 3,
  kMbTypeP = 14,
  kMvdX = 40,
  kMvdY = 47,
  kDeltaQp = 60,
  kChromaMode = 64,
  kCbpLuma = 73,
  kCbpChroma = 77,
  kCbf = 85,
};

// A picture 4 macroblocks wide with one slice.
class WriterFixture {
 public:
  WriterFixture(int32_t iSliceType, int32_t iFirstMb) : buffer_(1 << 16), ctx_(new sVaroEncCtx()) {
    param_.FillDefault();
    param_.bEnableTransform8x8 = false;
    layer_.iMbWidth = 4;
    layer_.pPps = &pps_;
    ctx_->pSvcParam = &param_;
    ctx_->pCurDqLayer = &layer_;
    ctx_->eSliceType = iSliceType;
    slice_.sSliceHeader.eSliceType = iSliceType;
    slice_.sSliceHeader.iFirstMbInSlice = iFirstMb;
    slice_.sSliceHeader.uiNumRefIdxL0Active = 1;
    slice_.sMbCache.pPrevIntra4x4PredModeFlag = prev_;
    slice_.sMbCache.pRemIntra4x4PredModeFlag = rem_;
    slice_.sMbCache.pDct = dct_;
    slice_.uiLastMbQp = 26;
    for (int i = 0; i < 12; ++i) {
      SMB& m = mbs_[i];
      m.iMbXY = i;
      m.sMv = mv_[i];
      m.pRefIndex = ref_[i];
      m.pNonZeroCount = nzc_[i];
    }
    std::memcpy(slice_.sCabacCtx.sStateCtx, Table()[iSliceType == I_SLICE ? 0 : 1][26], VARO_CONTEXT_COUNT);
    VaroCabacEncodeInit(&slice_.sCabacCtx, buffer_.data(), buffer_.data() + buffer_.size());
  }

  // Sets the neighbour flags of macroblock i from the slice's first one.
  SMB& Mb(int i) {
    SMB& m = mbs_[i];
    const int kFirst = slice_.sSliceHeader.iFirstMbInSlice;
    m.uiNeighborAvail = static_cast<uint8_t>(((i % 4 != 0 && i - 1 >= kFirst) ? 1 : 0) | (i - 4 >= kFirst ? 2 : 0));
    return m;
  }
  // The cache of a macroblock with no coefficients and neighbours as given.
  void EmptyCache(const SMB& m) {
    uint8_t* n = slice_.sMbCache.iNonZeroCoeffCount;
    std::memset(n, 0, 48);
    if (!(m.uiNeighborAvail & 1)) n[8] = n[16] = n[24] = n[32] = n[13] = n[21] = n[37] = n[45] = 0xFF;
    if (!(m.uiNeighborAvail & 2)) n[1] = n[2] = n[3] = n[4] = n[6] = n[7] = n[30] = n[31] = 0xFF;
    std::memset(dct_, 0, sizeof(dct_));
  }
  int32_t Write(int i) { return VaroWriteMbSyntaxCabac(ctx_.get(), &slice_, &mbs_[i]); }
  int32_t Trial(int i, int32_t iBlock, int32_t iPass) {
    param_.iEntropyCodingModeFlag = 1;
    return VaroTrialResidualBits(ctx_.get(), &slice_, &mbs_[i], iBlock, iPass);
  }
  CabacReader Reader() {
    VaroCabacEncodeFlush(&slice_.sCabacCtx);
    std::vector<uint8_t> out(buffer_.data(), slice_.sCabacCtx.pBufCur);
    return CabacReader(out, &Table(), slice_.sSliceHeader.eSliceType == I_SLICE ? 0 : 1, 26);
  }

  SSlice slice_{};
  int16_t dct_[512] = {};
  int8_t prev_[16] = {};
  int8_t rem_[16] = {};

 private:
  std::vector<uint8_t> buffer_;
  std::unique_ptr<sVaroEncCtx> ctx_;
  SVaroSvcCodingParam param_{};
  SDqLayer layer_{};
  SVaroPicParamSet pps_{};
  SMB mbs_[12]{};
  SMVUnitXY mv_[12][16]{};
  int8_t ref_[12][4]{};
  uint8_t nzc_[12][24]{};
};

// Reads a unary value coded with a first, second and later context.
uint32_t ReadUnary(CabacReader& r, int32_t c0, int32_t c1, int32_t cn) {
  if (!r.Decision(c0)) return 0;
  uint32_t v = 1;
  int32_t c = c1;
  while (r.Decision(c)) {
    ++v;
    c = cn;
  }
  return v;
}

int32_t DeltaQpOf(uint32_t v) { return (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2); }

// The first macroblock of a slice codes no end_of_slice_flag and its
// mb_qp_delta with ctxIdxInc 0, whatever the record before it holds; an
// Intra16x16 macroblock with CBP 0 codes mb_qp_delta and the DC block's
// coded_block_flag and nothing of its AC blocks.
TEST(CabacWriterTest, FirstIntra16x16OfASliceWithoutResidual) {
  WriterFixture f(I_SLICE, 5);
  SMB& prev = f.Mb(4);  // outside the slice, would give ctxIdxInc 1
  prev.uiMbType = MB_TYPE_INTRA16x16;
  prev.uiCbp = 15;
  prev.iMbQpDelta = 3;
  SMB& m = f.Mb(5);
  m.uiMbType = MB_TYPE_INTRA16x16;
  m.uiCbp = 0;
  m.uiLumaQp = 30;
  f.slice_.sMbCache.uiLumaI16x16Mode = 2;  // syntax 2
  f.slice_.sMbCache.uiChmaI8x8Mode = 1;    // syntax 1
  m.uiChromaPredMode = 1;                  // as the intra decision leaves it
  f.EmptyCache(m);
  ASSERT_EQ(f.Write(5), 0);
  EXPECT_EQ(m.iMbQpDelta, 4);
  EXPECT_EQ(m.uiCbfDc, 0u);

  SMB& next = f.Mb(6);  // a second one to show the end_of_slice_flag
  next.uiMbType = MB_TYPE_INTRA4x4;
  next.uiCbp = 0;
  next.uiLumaQp = 30;
  for (int i = 0; i < 16; ++i) f.prev_[i] = 1;
  f.slice_.sMbCache.uiChmaI8x8Mode = 0;
  f.EmptyCache(next);
  ASSERT_EQ(f.Write(6), 0);

  CabacReader r = f.Reader();
  EXPECT_EQ(r.Decision(kMbTypeI + 0), 1u);  // no neighbours
  EXPECT_EQ(r.Terminate(), 0u);
  EXPECT_EQ(r.Decision(6), 0u);   // luma CBP
  EXPECT_EQ(r.Decision(7), 0u);   // chroma CBP
  EXPECT_EQ(r.Decision(9), 1u);   // prediction mode 2
  EXPECT_EQ(r.Decision(10), 0u);
  EXPECT_EQ(r.Decision(kChromaMode + 0), 1u);
  EXPECT_EQ(r.Decision(67), 0u);  // chroma mode 1
  EXPECT_EQ(DeltaQpOf(ReadUnary(r, kDeltaQp + 0, 62, 63)), 4);
  // DC coded_block_flag: no neighbours of an intra macroblock count as coded.
  EXPECT_EQ(r.Decision(kCbf + 0 + 1 + 2), 0u);
  // The second macroblock: end_of_slice_flag 0, then mb_type I4x4 with the
  // left neighbour an Intra16x16.
  EXPECT_EQ(r.Terminate(), 0u);
  EXPECT_EQ(r.Decision(kMbTypeI + 1), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.Decision(68), 1u);
  EXPECT_EQ(r.Decision(kChromaMode + 1), 0u);  // the left one's chroma mode is not DC
  // CBP: the left Intra16x16 has CBP 0, so its 8x8 blocks count as clear.
  EXPECT_EQ(r.Decision(kCbpLuma + 1), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1 + 2), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1 + 2), 0u);
  EXPECT_EQ(r.Decision(kCbpChroma + 0), 0u);
  EXPECT_EQ(r.Terminate(), 1u);
}

// A skipped macroblock leaves CBP 0, no vector differences, no DC flags and
// chroma mode 0 for the context selection of its neighbours.
TEST(CabacWriterTest, SkippedMacroblockLeavesNothingCodedForItsNeighbours) {
  WriterFixture f(P_SLICE, 0);
  SMB& s = f.Mb(0);
  s.uiMbType = MB_TYPE_SKIP;
  s.uiCbp = 0x2F;
  s.uiCbfDc = 7;
  s.uiChromaPredMode = 2;
  for (SMVUnitXY& v : s.sMvd) v = SMVUnitXY{40, -40};
  f.EmptyCache(s);
  ASSERT_EQ(f.Write(0), 0);
  EXPECT_EQ(s.uiCbp, 0);
  EXPECT_EQ(s.uiCbfDc, 0u);
  EXPECT_EQ(s.uiChromaPredMode, 0);
  for (const SMVUnitXY& v : s.sMvd) EXPECT_TRUE(v.iMvX == 0 && v.iMvY == 0);

  SMB& m = f.Mb(1);
  m.uiMbType = MB_TYPE_16x16;
  m.uiCbp = 0;
  m.uiLumaQp = 26;
  m.sMv[0] = SMVUnitXY{5, -2};
  f.slice_.sMbCache.sMbMvp[0] = SMVUnitXY{1, 0};
  f.EmptyCache(m);
  ASSERT_EQ(f.Write(1), 0);
  EXPECT_EQ(m.sMvd[15].iMvX, 4);
  EXPECT_EQ(m.sMvd[15].iMvY, -2);

  CabacReader r = f.Reader();
  EXPECT_EQ(r.Decision(kSkipP + 0), 1u);
  EXPECT_EQ(r.Terminate(), 0u);
  EXPECT_EQ(r.Decision(kSkipP + 0), 0u);  // the left one is skipped
  EXPECT_EQ(r.Decision(14), 0u);
  EXPECT_EQ(r.Decision(15), 0u);
  EXPECT_EQ(r.Decision(16), 0u);  // P16x16
  // mvd x = 4: prefix 1111 0 with ctxIdxInc 0 (sum 0), 3, 4, 5, 6; sign +.
  EXPECT_EQ(r.Decision(kMvdX + 0), 1u);
  EXPECT_EQ(r.Decision(kMvdX + 3), 1u);
  EXPECT_EQ(r.Decision(kMvdX + 4), 1u);
  EXPECT_EQ(r.Decision(kMvdX + 5), 1u);
  EXPECT_EQ(r.Decision(kMvdX + 6), 0u);
  EXPECT_EQ(r.Bypass(), 0u);
  EXPECT_EQ(r.Decision(kMvdY + 0), 1u);
  EXPECT_EQ(r.Decision(kMvdY + 3), 1u);
  EXPECT_EQ(r.Decision(kMvdY + 4), 0u);
  EXPECT_EQ(r.Bypass(), 1u);
  // CBP: the skipped left neighbour's blocks count as clear (condA 1), as do
  // this macroblock's own clear blocks; the top one is unavailable.
  EXPECT_EQ(r.Decision(kCbpLuma + 1), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1 + 2), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1 + 2), 0u);
  EXPECT_EQ(r.Decision(kCbpChroma + 0), 0u);
  EXPECT_EQ(r.Terminate(), 1u);
}

// A QP step beyond the coded range is coded modulo 52: a +27 step is coded
// as -25, which a decoder adds back to the intended QP.
TEST(CabacWriterTest, DeltaQpWrapsIntoTheCodedRange) {
  struct Case {
    int last, qp, coded;
  } cases[] = {{10, 37, -25}, {37, 10, 25}, {26, 51, 25}, {51, 0, 1}, {30, 30, 0}};
  for (const Case& c : cases) {
    WriterFixture f(I_SLICE, 0);
    f.slice_.uiLastMbQp = static_cast<uint8_t>(c.last);
    SMB& m = f.Mb(0);
    m.uiMbType = MB_TYPE_INTRA16x16;
    m.uiCbp = 0;
    m.uiLumaQp = static_cast<uint8_t>(c.qp);
    f.EmptyCache(m);
    ASSERT_EQ(f.Write(0), 0);
    CabacReader r = f.Reader();
    r.Decision(kMbTypeI);
    r.Terminate();
    for (int ctx : {6, 7, 9, 10, 64}) r.Decision(ctx);
    const int32_t kCoded = DeltaQpOf(ReadUnary(r, kDeltaQp, 62, 63));
    EXPECT_EQ(kCoded, c.coded) << c.last << " -> " << c.qp;
    EXPECT_EQ((c.last + kCoded + 52) % 52, c.qp);
    EXPECT_EQ(f.slice_.uiLastMbQp, c.qp);
  }
}

// A 4x4 block's coded_block_flag takes its neighbours' counts; the levels
// go highest position first with their contexts.
TEST(CabacWriterTest, LumaBlockFlagsMapsAndLevels) {
  WriterFixture f(P_SLICE, 0);
  SMB& m = f.Mb(0);
  m.uiMbType = MB_TYPE_16x16;
  m.uiCbp = 1;  // first 8x8 block only
  m.uiLumaQp = 26;
  f.EmptyCache(m);
  uint8_t* n = f.slice_.sMbCache.iNonZeroCoeffCount;
  // Block 0 (cache 9): levels 3 at 0, -1 at 2, 1 at 5; blocks 1-3 empty.
  f.dct_[0] = 3;
  f.dct_[2] = -1;
  f.dct_[5] = 1;
  n[9] = 3;
  ASSERT_EQ(f.Write(0), 0);
  CabacReader r = f.Reader();
  r.Decision(kSkipP);
  r.Decision(14);
  r.Decision(15);
  r.Decision(16);
  r.Decision(kMvdX);
  r.Decision(kMvdY);
  EXPECT_EQ(r.Decision(kCbpLuma + 0), 1u);  // neighbours unavailable: condition 0
  EXPECT_EQ(r.Decision(kCbpLuma + 0), 0u);  // left is this macroblock's block 0, set
  EXPECT_EQ(r.Decision(kCbpLuma + 0), 0u);
  EXPECT_EQ(r.Decision(kCbpLuma + 1 + 2), 0u);
  r.Decision(kCbpChroma);
  EXPECT_EQ(ReadUnary(r, kDeltaQp, 62, 63), 0u);
  // Block 0: neighbours unavailable, inter: condition 0 for both.
  const int kCat2 = 8, kSig2 = 29, kAbs2 = 20;
  EXPECT_EQ(r.Decision(kCbf + kCat2 + 0), 1u);
  const uint32_t kSig[6] = {1, 0, 1, 0, 0, 1};
  const uint32_t kLast[6] = {0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r.Decision(105 + kSig2 + i), kSig[i]) << i;
    if (kSig[i]) {
      EXPECT_EQ(r.Decision(166 + kSig2 + i), kLast[i]) << i;
    }
  }
  // Levels 1, -1, 3 in that order.
  EXPECT_EQ(r.Decision(227 + kAbs2 + 1), 0u);
  EXPECT_EQ(r.Bypass(), 0u);
  EXPECT_EQ(r.Decision(227 + kAbs2 + 2), 0u);
  EXPECT_EQ(r.Bypass(), 1u);
  EXPECT_EQ(r.Decision(227 + kAbs2 + 3), 1u);
  EXPECT_EQ(r.Decision(227 + kAbs2 + 5), 1u);
  EXPECT_EQ(r.Decision(227 + kAbs2 + 5), 0u);
  EXPECT_EQ(r.Bypass(), 0u);
  // Block 1 (cache 10): left is block 0 with a count, so condA 1.
  EXPECT_EQ(r.Decision(kCbf + kCat2 + 1), 0u);
  EXPECT_EQ(r.Decision(kCbf + kCat2 + 2), 0u);  // block 2: top is block 0
  EXPECT_EQ(r.Decision(kCbf + kCat2 + 0), 0u);  // block 3: both neighbours empty
  EXPECT_EQ(r.Terminate(), 1u);
}

// With too little room left the writer refuses the macroblock with the
// slice-buffer code, and the engine never writes past the end.
TEST(CabacWriterTest, RefusesWhenTheReserveIsGone) {
  WriterFixture f(I_SLICE, 0);
  SCabacCtx& c = f.slice_.sCabacCtx;
  c.pBufEnd = c.pBufStart + kMbWriterReserveBytes + 10;
  SMB& m = f.Mb(0);
  m.uiMbType = MB_TYPE_INTRA16x16;
  m.uiCbp = 15;
  m.uiLumaQp = 26;
  f.EmptyCache(m);
  for (int i = 0; i < 256; ++i) f.dct_[i] = static_cast<int16_t>((i * 37) % 200 - 100);
  for (int i = 0; i < 16; ++i) f.slice_.sMbCache.iNonZeroCoeffCount[g_kuiLumaBlockCachePos[i]] = 15;
  int32_t iRet = 0;
  for (int k = 0; k < 20 && iRet == 0; ++k) iRet = f.Write(0);
  EXPECT_EQ(iRet, ENC_RETURN_SLICE_BUFFER_OVERFLOW);
  EXPECT_LE(c.pBufCur, c.pBufEnd);
}

// Reads one mvd component: UEG3 with uCoff 9 and a bypass sign.
int32_t ReadMvd(CabacReader& r, int32_t iBase, int32_t iInc0) {
  if (!r.Decision(iBase + iInc0)) return 0;
  static constexpr int32_t kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  int32_t v = 1;
  while (v < 9 && r.Decision(iBase + kInc[v])) ++v;
  if (v >= 9) v += static_cast<int32_t>(r.UeBypass(3));
  return r.Bypass() ? -v : v;
}

// P_8x8 with every sub-macroblock type, three references, a difference
// with an Exp-Golomb suffix, and the 8x8 transform flag of an inter
// macroblock whose sub-partitions are not below 8x8.
TEST(CabacWriterTest, SubPartitionsReferencesAndLongDifferences) {
  WriterFixture f(P_SLICE, 0);
  f.slice_.sSliceHeader.uiNumRefIdxL0Active = 3;
  SMB& m = f.Mb(0);
  m.uiMbType = MB_TYPE_8x8;
  const uint8_t kSub[4] = {SUB_MB_TYPE_8x8, SUB_MB_TYPE_8x4, SUB_MB_TYPE_4x8, SUB_MB_TYPE_4x4};
  std::memcpy(m.uiSubMbType, kSub, 4);
  const int8_t kRef[4] = {0, 2, 1, 0};
  std::memcpy(m.pRefIndex, kRef, 4);
  for (int i = 0; i < 16; ++i) {
    m.sMv[i] = SMVUnitXY{static_cast<int16_t>(i == 0 ? 30 : i), static_cast<int16_t>(-i)};
    f.slice_.sMbCache.sMbMvp[i] = SMVUnitXY{0, 0};
  }
  m.uiCbp = 0;
  m.uiLumaQp = 26;
  f.EmptyCache(m);
  ASSERT_EQ(f.Write(0), 0);

  CabacReader r = f.Reader();
  r.Decision(kSkipP);
  EXPECT_EQ(r.Decision(14), 0u);
  EXPECT_EQ(r.Decision(15), 0u);
  EXPECT_EQ(r.Decision(16), 1u);  // P_8x8
  EXPECT_EQ(r.Decision(21), 1u);  // 8x8
  EXPECT_EQ(r.Decision(21), 0u);  // 8x4
  EXPECT_EQ(r.Decision(22), 0u);
  EXPECT_EQ(r.Decision(21), 0u);  // 4x8
  EXPECT_EQ(r.Decision(22), 1u);
  EXPECT_EQ(r.Decision(23), 1u);
  EXPECT_EQ(r.Decision(21), 0u);  // 4x4
  EXPECT_EQ(r.Decision(22), 1u);
  EXPECT_EQ(r.Decision(23), 0u);
  // ref_idx 0, 2, 1, 0: neighbours inside the macroblock above 0 count.
  EXPECT_EQ(ReadUnary(r, 54 + 0, 58, 59), 0u);
  EXPECT_EQ(ReadUnary(r, 54 + 0, 58, 59), 2u);          // left is 0
  EXPECT_EQ(ReadUnary(r, 54 + 0, 58, 59), 1u);          // top is 0
  EXPECT_EQ(ReadUnary(r, 54 + 2 * 1 + 1, 58, 59), 0u);  // left 1, top 2
  // Sub-partition 0 (8x8): (30, 0) has a suffix of 21 after nine ones.
  EXPECT_EQ(ReadMvd(r, kMvdX, 0), 30);
  EXPECT_EQ(ReadMvd(r, kMvdY, 0), 0);
  // Sub-partition 1, 8x4 at raster 2: left is block 1 with |30|: inc 1.
  EXPECT_EQ(ReadMvd(r, kMvdX, 1), 2);
  EXPECT_EQ(ReadMvd(r, kMvdY, 0), -2);
  EXPECT_EQ(m.sMvd[0].iMvX, 30);
  EXPECT_EQ(m.sMvd[5].iMvX, 30);  // the 8x8 sub-partition's four blocks
  EXPECT_EQ(m.sMvd[2].iMvX, 2);
  EXPECT_EQ(m.sMvd[3].iMvX, 2);   // the 8x4's two blocks
  EXPECT_EQ(m.sMvd[6].iMvX, 6);
}

// Intra block copy: I slices code mb_skip_flag with the P contexts and the
// P mb_type, differences of block-copy partitions are whole samples, and
// luma blocks carry the transform-skip flag; a transform-skipped block with
// a single level at position 15 infers that position, and a magnitude of
// 15 codes 14 prefix bins and the suffix 000.
TEST(CabacWriterTest, IntraBlockCopySyntax) {
  WriterFixture f(I_SLICE, 0);
  SMB& m = f.Mb(0);
  m.bEnableIBC = 1;
  m.uiMbType = MB_TYPE_16x16;
  m.pRefIndex[0] = m.pRefIndex[1] = m.pRefIndex[2] = m.pRefIndex[3] = 0;  // names the current picture
  m.sMv[0] = SMVUnitXY{-1, 8};
  f.slice_.sMbCache.sMbMvp[0] = SMVUnitXY{0, 0};
  m.uiCbp = 1;
  m.uiLumaQp = 26;
  f.EmptyCache(m);
  m.bTransformSkip[0] = 1;
  f.dct_[15] = -15;
  f.slice_.sMbCache.iNonZeroCoeffCount[g_kuiLumaBlockCachePos[0]] = 1;
  ASSERT_EQ(f.Write(0), 0);
  EXPECT_EQ(m.sMvd[0].iMvX, -4);
  EXPECT_EQ(m.sMvd[0].iMvY, 8);

  CabacReader r = f.Reader();
  EXPECT_EQ(r.Decision(kSkipP + 0), 0u);
  EXPECT_EQ(r.Decision(14), 0u);
  EXPECT_EQ(r.Decision(15), 0u);
  EXPECT_EQ(r.Decision(16), 0u);
  EXPECT_EQ(ReadMvd(r, kMvdX, 0), -1);
  EXPECT_EQ(ReadMvd(r, kMvdY, 0), 2);
  EXPECT_EQ(r.Decision(kCbpLuma + 0), 1u);
  for (int k = 0; k < 3; ++k) r.Decision(kCbpLuma + (k == 2 ? 3 : 0));
  r.Decision(kCbpChroma);
  EXPECT_EQ(ReadUnary(r, kDeltaQp, 62, 63), 0u);
  // Block 0: coded_block_flag, the transform-skip flag, 15 significance bins
  // of 0, then the level and its context-coded sign.
  EXPECT_EQ(r.Decision(kCbf + 8 + 0), 1u);
  EXPECT_EQ(r.Decision(460), 1u);
  EXPECT_EQ(r.Decision(463), 0u);
  for (int i = 1; i < 15; ++i) EXPECT_EQ(r.Decision(462), 0u) << i;
  EXPECT_EQ(r.Decision(465), 1u);
  for (int k = 1; k < 14; ++k) EXPECT_EQ(r.Decision(465 + k), 1u) << k;
  EXPECT_EQ(r.UeBypass(2), 0u);
  EXPECT_EQ(r.Decision(461), 1u);
  // Blocks 1-3: flags 0.
  for (int b = 1; b < 4; ++b) r.Decision(kCbf + 8 + (b == 2 ? 2 : b == 1 ? 1 : 0));
  EXPECT_EQ(r.Terminate(), 1u);
}

// A trial codes one block on a snapshot and leaves the engine as it was;
// its bits are those the block takes when it is coded for real.
TEST(CabacWriterTest, TrialBitsLeaveTheEngineUntouched) {
  WriterFixture f(P_SLICE, 0);
  SMB& m = f.Mb(0);
  m.uiMbType = MB_TYPE_16x16;
  f.EmptyCache(m);
  for (int i = 0; i < 16; ++i) f.dct_[16 * 5 + i] = static_cast<int16_t>(i % 3 == 0 ? (i & 4 ? -2 : 5) : 0);
  const int kPos = g_kuiLumaBlockCachePos[5];
  f.slice_.sMbCache.iNonZeroCoeffCount[kPos] = 6;
  SCabacCtx& c = f.slice_.sCabacCtx;
  for (int i = 0; i < 500; ++i) VaroCabacEncodeDecision(&c, i % 90, (i * 7) % 5 == 0);
  c.bTrialCoding = 1;
  f.slice_.sSliceRc.iBsPosSlice = VaroCabacBitPos(&c) - 40;  // the macroblock's start
  const SCabacCtx kBefore = c;
  const int32_t kTransform = f.Trial(0, 5, 0);
  const int32_t kSkip = f.Trial(0, 5, 1);
  EXPECT_EQ(std::memcmp(c.sStateCtx, kBefore.sStateCtx, VARO_CONTEXT_COUNT), 0);
  EXPECT_EQ(c.uiLow, kBefore.uiLow);
  EXPECT_EQ(c.uiRange, kBefore.uiRange);
  EXPECT_EQ(c.pBufCur, kBefore.pBufCur);
  EXPECT_GT(kTransform, 50);
  EXPECT_GT(kSkip, 50);
  c.bTrialCoding = 0;
  VaroCabacWriteResidualBlock(&f.slice_, &m, 4, &c, CABAC_LUMA_4x4, kPos, 6, f.dct_ + 80, 5, 15);
  EXPECT_EQ(VaroCabacBitPos(&c) - f.slice_.sSliceRc.iBsPosSlice, kTransform);
}

}  // namespace
}  // namespace VaroEnc
