#pragma once
// A small layer outside an encoder context for tests of the macroblock
// coding steps: source and reconstruction planes with margins, macroblock
// records, one slice with its cache and writer, the portable function table
// and the per-picture selections of an IDR picture.
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_context.h"

namespace h264test {

class CMbBench {
 public:
  // mbW x mbH macroblocks of one slice at QP qp; `tweak` changes the
  // parameters before the table is filled.
  CMbBench(int mbW, int mbH, int qp = 26, const std::function<void(VaroEnc::SVaroSvcCodingParam&)>& tweak = nullptr);
  ~CMbBench();
  CMbBench(const CMbBench&) = delete;
  CMbBench& operator=(const CMbBench&) = delete;

  SMB* Mb(int x, int y) { return &m_mbs[static_cast<size_t>(y * m_mbW + x)]; }
  VaroEnc::SMbCache* Cache() { return &slice.sMbCache; }
  // Sample (x, y) of plane p (0 Y, 1 U, 2 V) of the source or the reconstruction.
  uint8_t& Src(int p, int x, int y);
  uint8_t& Rec(int p, int x, int y);
  uint8_t* SrcRow(int p, int y) { return &Src(p, 0, y); }
  int Stride(int p) const { return p == 0 ? m_lumaStride : m_chromaStride; }
  void FillSource(const std::function<uint8_t(int p, int x, int y)>& value);
  void FillRec(const std::function<uint8_t(int p, int x, int y)>& value);
  // The macroblock's QP and cache as the intra slice loop prepares them.
  SMB* StartMb(int x, int y);
  // A slice boundary: macroblocks from iFirstMb on belong to slice 1.
  void SplitSliceAt(int iFirstMb);

  VaroEnc::sVaroEncCtx ctx{};
  SVaroFuncPtrList funcs{};
  VaroEnc::SVaroSvcCodingParam param;
  VaroEnc::SDqLayer layer{};
  VaroEnc::SVaroPicParamSet pps{};
  SPicture dec{};
  VaroEnc::SSlice slice{};
  VaroEnc::SVaroMD md{};
  VaroEnc::SBitWriter writer{};

 private:
  int m_mbW, m_mbH, m_lumaStride, m_chromaStride;
  std::vector<uint8_t> m_src[3], m_rec[3];
  std::vector<SMB> m_mbs;
  std::vector<SMVUnitXY> m_mv, m_mvList;
  std::vector<int8_t> m_ref, m_modes;
  std::vector<uint8_t> m_nzc, m_refQp, m_writerBuf;
  std::vector<int32_t> m_sadCost, m_skipSad;
  std::vector<uint32_t> m_refMbType;
  std::vector<uint16_t> m_map;
  std::vector<int16_t> m_coeff, m_dct;
  std::vector<uint8_t> m_predMb, m_skipMb, m_predBlk4, m_meBuf;
  std::vector<int8_t> m_prevFlag, m_remFlag;
  VaroEnc::SSlice* m_sliceTable[2] = {};
  int32_t m_first[2] = {}, m_count[2] = {};
};

}  // namespace h264test
