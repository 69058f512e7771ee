#pragma once
// A CABAC decoding engine for tests: arithmetic decoding of decision, bypass
// and terminating bins, with contexts initialised from the encoder's table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/h264/encoder/cabac_engine.h"

namespace VaroEnc {
namespace testing_syntax {

class CabacReader {
 public:
  // Reads from byte iStart of pData; contexts from model/QP of the table.
  CabacReader(const uint8_t* pData, size_t n, const SCabacContextTable* kpTable, int32_t iModel, int32_t iQp)
      : data_(pData, pData + n) {
    for (int i = 0; i < VARO_CONTEXT_COUNT; ++i) {
      const uint8_t s = (*kpTable)[iModel][iQp][i];
      state_[i] = s >> 1;
      mps_[i] = s & 1;
    }
    range_ = 510;
    offset_ = Bits(9);
  }
  explicit CabacReader(const std::vector<uint8_t>& v, const SCabacContextTable* kpTable, int32_t iModel = 0,
                       int32_t iQp = 26)
      : CabacReader(v.data(), v.size(), kpTable, iModel, iQp) {}

  uint32_t Decision(int32_t iCtx) {
    const uint32_t p = state_[iCtx];
    const uint32_t lps = g_kuiCabacRangeLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    uint32_t bin;
    if (offset_ >= range_) {
      bin = 1 - mps_[iCtx];
      offset_ -= range_;
      range_ = lps;
      if (p == 0) mps_[iCtx] = 1 - mps_[iCtx];
      state_[iCtx] = g_kuiStateTransTable[p][0];
    } else {
      bin = mps_[iCtx];
      state_[iCtx] = g_kuiStateTransTable[p][1];
    }
    Renorm();
    return bin;
  }
  uint32_t Bypass() {
    offset_ = (offset_ << 1) | Bit();
    if (offset_ >= range_) {
      offset_ -= range_;
      return 1;
    }
    return 0;
  }
  uint32_t Terminate() {
    range_ -= 2;
    if (offset_ >= range_) return 1;
    Renorm();
    return 0;
  }
  // k-th order Exp-Golomb in bypass bins.
  uint32_t UeBypass(int32_t k) {
    uint32_t v = 0;
    while (Bypass()) {
      v += 1u << k;
      ++k;
    }
    while (k-- > 0) v += Bypass() << k;
    return v;
  }
  uint32_t State(int32_t iCtx) const { return state_[iCtx]; }
  uint32_t Mps(int32_t iCtx) const { return mps_[iCtx]; }
  // Bits consumed so far (9 read ahead at the start).
  size_t BitPos() const { return pos_; }
  bool Overrun() const { return pos_ > data_.size() * 8; }

 private:
  void Renorm() {
    while (range_ < 256) {
      range_ <<= 1;
      offset_ = (offset_ << 1) | Bit();
    }
  }
  uint32_t Bit() {
    const size_t i = pos_++;
    if (i >= data_.size() * 8) return 0;
    return (data_[i >> 3] >> (7 - (i & 7))) & 1;
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | Bit();
    return v;
  }

  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  uint32_t range_ = 0;
  uint32_t offset_ = 0;
  uint8_t state_[VARO_CONTEXT_COUNT] = {};
  uint8_t mps_[VARO_CONTEXT_COUNT] = {};
};

}  // namespace testing_syntax
}  // namespace VaroEnc
