/*
 * Builds the linked picture, layer, slice and context structures that macroblock coding functions
 * expect, without a running encoder. The constructor sizes its vectors first and then stores raw
 * pointers into them, so the vectors must not be resized while the bench lives. Callers fill the
 * planes, may split the picture into two slices, and call StartMb to prepare a macroblock before
 * running a coding step on it. Both sample planes start at mid-grey, and coordinates passed to the
 * accessors count from the visible picture's corner, not from the margin.
 */
#include "codec/h264/testing/mb_bench.h"

#include <cstring>

#include "codec/h264/encoder/encode_mb.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/function_table.h"
#include "codec/h264/paraset_strategy.h"

namespace h264test {
namespace {

// Luma samples around the picture on each side; chroma gets half. Two macroblocks across give a
// luma stride of 32 + 64 = 96 and a chroma stride of 16 + 32 = 48.
constexpr int kMargin = 32;

}  // namespace

CMbBench::CMbBench(int mbW, int mbH, int qp, const std::function<void(VaroEnc::SVaroSvcCodingParam&)>& tweak)
    : m_mbW(mbW), m_mbH(mbH), m_lumaStride(16 * mbW + 2 * kMargin), m_chromaStride(8 * mbW + kMargin) {
  using namespace VaroEnc;
  param.FillDefault();
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iComplexityMode = LOW_COMPLEXITY;
  param.iEntropyCodingModeFlag = 0;
  param.bEnableBackgroundDetection = false;
  // Runs after the settings above, so a tweak can override them as well as the defaults.
  if (tweak) tweak(param);

  const size_t kLuma = static_cast<size_t>(m_lumaStride) * (16 * mbH + 2 * kMargin);
  const size_t kChroma = static_cast<size_t>(m_chromaStride) * (8 * mbH + kMargin);
  for (int p = 0; p < 3; ++p) {
    m_src[p].assign(p == 0 ? kLuma : kChroma, 128);
    m_rec[p].assign(p == 0 ? kLuma : kChroma, 128);
  }
  const size_t n = static_cast<size_t>(mbW * mbH);
  m_mbs.assign(n, SMB{});
  m_mv.assign(16 * n, SMVUnitXY{});
  m_mvList.assign(n, SMVUnitXY{});
  m_ref.assign(4 * n, 0);
  m_modes.assign(8 * n, 0);
  m_nzc.assign(24 * n, 0);
  m_refQp.assign(n, 0);
  m_sadCost.assign(n, 0);
  m_skipSad.assign(n, 0);
  m_refMbType.assign(n, 0);
  m_map.assign(n, 0);
  m_writerBuf.assign(1 << 20, 0);
  m_coeff.assign(384 + 32, 0);
  m_dct.assign(408 + 32, 0);
  m_predMb.assign(512 + 64, 0);
  m_skipMb.assign(384, 0);
  m_predBlk4.assign(32, 0);
  m_meBuf.assign(2560, 0);
  m_prevFlag.assign(16, 0);
  m_remFlag.assign(16, 0);

  // Plane pointers skip the top margin rows and the left margin columns. With one macroblock
  // across, the luma stride is 80 and the offset is 32 * 80 + 32 = 2592.
  dec.pData[0] = m_rec[0].data() + kMargin * m_lumaStride + kMargin;
  dec.pData[1] = m_rec[1].data() + (kMargin / 2) * m_chromaStride + kMargin / 2;
  dec.pData[2] = m_rec[2].data() + (kMargin / 2) * m_chromaStride + kMargin / 2;
  dec.iLineSize[0] = m_lumaStride;
  dec.iLineSize[1] = dec.iLineSize[2] = m_chromaStride;
  dec.iWidthInPixel = 16 * mbW;
  dec.iHeightInPixel = 16 * mbH;
  dec.uiRefMbType = m_refMbType.data();
  dec.pRefMbQp = m_refQp.data();
  dec.pMbSkipSad = m_skipSad.data();
  dec.sMvList = m_mvList.data();

  layer.iMbWidth = static_cast<int16_t>(mbW);
  layer.iMbHeight = static_cast<int16_t>(mbH);
  layer.pEncData[0] = m_src[0].data() + kMargin * m_lumaStride + kMargin;
  layer.pEncData[1] = m_src[1].data() + (kMargin / 2) * m_chromaStride + kMargin / 2;
  layer.pEncData[2] = m_src[2].data() + (kMargin / 2) * m_chromaStride + kMargin / 2;
  for (int p = 0; p < 3; ++p) {
    layer.iEncStride[p] = Stride(p);
    layer.pCsData[p] = dec.pData[p];
    layer.iCsStride[p] = Stride(p);
  }
  layer.pDecPic = &dec;
  layer.pMbList = m_mbs.data();
  // The slice header's delta is taken against this 26, so a QP of 30 is carried as 26 + 4. Change
  // both together.
  pps.iPicInitQp = 26;
  layer.pPps = &pps;
  layer.sSliceSeg.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceSeg.iMbWidth = static_cast<int16_t>(mbW);
  layer.sSliceSeg.iMbHeight = static_cast<int16_t>(mbH);
  layer.sSliceSeg.iMbNumInFrame = mbW * mbH;
  layer.sSliceSeg.iSliceNumInFrame = 1;
  layer.sSliceSeg.pOverallMbMap = m_map.data();
  m_sliceTable[0] = &slice;
  layer.ppSliceInLayer = m_sliceTable;
  layer.iMaxSliceNum = 1;
  m_count[0] = mbW * mbH;
  layer.pFirstMbIdxOfSlice = m_first;
  layer.pCountMbNumInSlice = m_count;

  for (size_t i = 0; i < n; ++i) {
    SMB& m = m_mbs[i];
    m.iMbXY = static_cast<int32_t>(i);
    // Raster order: with three macroblocks per row, index 4 is column 1, row 1.
    m.iMbX = static_cast<int16_t>(i % mbW);
    m.iMbY = static_cast<int16_t>(i / mbW);
    m.sMv = &m_mv[16 * i];
    m.pRefIndex = &m_ref[4 * i];
    m.pNonZeroCount = &m_nzc[24 * i];
    m.pIntra4x4PredMode = &m_modes[8 * i];
    m.pSadCost = &m_sadCost[i];
    // Comes after the position and the layer's slice map are set; the last argument is the
    // macroblock's slice, 0 until a split.
    VaroUpdateMbNeighborAvail(&layer, &m, mbW, 0);
  }

  SMbCache& c = slice.sMbCache;
  c.pCoeffLevel = m_coeff.data();
  c.pDct = m_dct.data();
  c.pMemPredMb = m_predMb.data();
  c.pSkipMb = m_skipMb.data();
  c.pMemPredBlk4 = m_predBlk4.data();
  c.pBufferInterPredMe = m_meBuf.data();
  c.pPrevIntra4x4PredModeFlag = m_prevFlag.data();
  c.pRemIntra4x4PredModeFlag = m_remFlag.data();
  InitBits(&writer, m_writerBuf.data(), static_cast<int32_t>(m_writerBuf.size()));
  slice.pBsWriter = &writer;
  slice.sSliceHeader.pPps = &pps;
  slice.sSliceHeader.iSliceQpDelta = static_cast<int8_t>(qp - 26);
  slice.sSliceHeader.eSliceType = I_SLICE;
  slice.uiLastMbQp = static_cast<uint8_t>(qp);

  ctx.pSvcParam = &param;
  ctx.pFuncList = &funcs;
  ctx.pCurDqLayer = &layer;
  ctx.pDecPic = &dec;
  ctx.eSliceType = I_SLICE;
  ctx.iMvRange = 64;
  ctx.iGlobalQp = qp;
  InitFunctionPointers(&ctx, &param, 0);
  // Cleared after the table is filled, so that no rate-control hook installed there stays in
  // place.
  funcs.pfRcMbStart = nullptr;
  funcs.pfRcMbUpdate = nullptr;
  SelectMdFunctions(&ctx);
  md.pSvcParam = &param;
  // qp indexes the lambda table directly, so it must lie within that table.
  md.iLambda = static_cast<int32_t>(g_kuiLambdaByQp[qp]);
}

// The bench owns the strategy object held in the function table, which is one reason copying is
// disabled. The delete needs the complete type from paraset_strategy.h.
CMbBench::~CMbBench() { delete funcs.pParametersetStrategy; }

// No bounds check is made. Negative coordinates reach the margin, down to -32 for luma and -16 for
// chroma.
uint8_t& CMbBench::Src(int p, int x, int y) { return layer.pEncData[p][y * Stride(p) + x]; }

uint8_t& CMbBench::Rec(int p, int x, int y) { return dec.pData[p][y * Stride(p) + x]; }

// Writes only the visible area; margin samples keep their earlier value, 128 unless changed.
void CMbBench::FillSource(const std::function<uint8_t(int p, int x, int y)>& value) {
  for (int p = 0; p < 3; ++p) {
    const int n = p == 0 ? 16 : 8;
    for (int y = 0; y < n * m_mbH; ++y)
      for (int x = 0; x < n * m_mbW; ++x) Src(p, x, y) = value(p, x, y);
  }
}

void CMbBench::FillRec(const std::function<uint8_t(int p, int x, int y)>& value) {
  for (int p = 0; p < 3; ++p) {
    const int n = p == 0 ? 16 : 8;
    for (int y = 0; y < n * m_mbH; ++y)
      for (int x = 0; x < n * m_mbW; ++x) Rec(p, x, y) = value(p, x, y);
  }
}

SMB* CMbBench::StartMb(int x, int y) {
  SMB* pMb = Mb(x, y);
  // The cache points at the macroblock before, as after coding it.
  VaroEnc::SMbCache& c = slice.sMbCache;
  // For x = 0 this is -1, which places the pointers one macroblock left of the picture, still
  // inside the margin.
  const int kPrevX = x - 1;
  for (int p = 0; p < 3; ++p) {
    const int n = p == 0 ? 16 : 8;
    // The factor n scales rows and columns alike: for luma at x = 2, y = 1 and stride 96, 16 * (96
    // + 1) is 16 rows down and 16 columns right.
    c.pEncMb[p] = layer.pEncData[p] + n * (y * Stride(p) + kPrevX);
    c.pCsMb[p] = layer.pCsData[p] + n * (y * Stride(p) + kPrevX);
    c.pDecMb[p] = dec.pData[p] + n * (y * Stride(p) + kPrevX);
  }
  VaroEnc::VaroInitMbQp(&layer, &slice, pMb, &slice.sMbCache);
  VaroEnc::VaroInitMbCacheIntra(&ctx, pMb, &slice, slice.sSliceHeader.iFirstMbInSlice);
  // Read after VaroInitMbQp, so lambda follows the macroblock's own QP instead of the
  // constructor's.
  md.iLambda = static_cast<int32_t>(VaroEnc::g_kuiLambdaByQp[pMb->uiLumaQp]);
  return pMb;
}

void CMbBench::SplitSliceAt(int iFirstMb) {
  for (int i = iFirstMb; i < m_mbW * m_mbH; ++i) m_map[static_cast<size_t>(i)] = 1;
  layer.sSliceSeg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  layer.sSliceSeg.iSliceNumInFrame = 2;
  // Slice 0 keeps its first index of 0. In a 4x2 picture split at 3, the counts below become 3 and
  // 5.
  m_first[1] = iFirstMb;
  m_count[0] = iFirstMb;
  m_count[1] = m_mbW * m_mbH - iFirstMb;
  // Neighbours across the new boundary change availability, so the records are refreshed once the
  // map is complete.
  for (SMB& m : m_mbs) VaroEnc::VaroUpdateMbNeighborAvail(&layer, &m, m_mbW, m_map[static_cast<size_t>(m.iMbXY)]);
}

}  // namespace h264test
