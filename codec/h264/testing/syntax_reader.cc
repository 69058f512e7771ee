/*
 * Decodes an H.264 Annex B stream down to its CABAC syntax elements, without reconstructing
 * samples, and returns them per macroblock and picture. Start codes split the stream into units;
 * parameter sets are stored by id, and a slice looks up its sets, parses its header and decodes
 * macroblocks until the end-of-slice bin. Context choice depends on elements already decoded, so
 * state is kept for the current picture and read back through left and top neighbours. A failed
 * check throws, and the caller receives its text as an error.
 */
#include "codec/h264/testing/syntax_reader.h"

#include <cstdlib>
#include <stdexcept>

#include "codec/h264/cabac_test_util.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/syntax_test_util.h"

namespace h264test {
namespace {

using VaroEnc::SBlockSyntax;
using VaroEnc::SMbSyntax;
using VaroEnc::testing_syntax::BitReader;
using VaroEnc::testing_syntax::CabacReader;

// Distinct type, so that Read turns only failed syntax checks into an error result and lets other
// exceptions pass.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Require(bool bCond, const char* kpWhat) {
  if (!bCond) throw ReadError(kpWhat);
}

// Context offsets of the residual categories (luma DC, luma AC, luma 4x4,
// chroma DC, chroma AC).
constexpr int32_t kCbfOffset[5] = {0, 4, 8, 12, 16};
// Used for both the significance flags (base 105) and the last flags (base 166), which share one
// layout.
constexpr int32_t kSigOffset[5] = {0, 15, 29, 44, 47};
constexpr int32_t kAbsOffset[5] = {0, 10, 20, 30, 39};
// AC categories hold 15 levels because their DC level is coded in a separate block.
constexpr int32_t kCoeffCount[5] = {16, 15, 16, 4, 15};
// Contexts 460 to 478 serve transform-skip blocks only: one flag, one sign, three for significance
// and fourteen for levels.
constexpr int32_t kCtxTransformSkip = 460;
constexpr int32_t kCtxTsSign = 461;
constexpr int32_t kCtxTsSig = 462;
constexpr int32_t kCtxTsLevel = 465;
// Neighbours whose significance selects the context of a transform-skip
// position.
constexpr uint8_t kTsSigNeighbour[16][2] = {{0, 0}, {0, 0}, {0, 1},  {1, 2},  {2, 3},   {1, 3},   {3, 5},   {5, 6},
                                            {3, 4}, {4, 8}, {8, 9},  {6, 8},  {6, 7},   {11, 12}, {10, 11}, {13, 14}};

enum class Kind { kSkip, kI4x4, kI16x16, kInter };

// What later macroblocks need to choose contexts. The defaults mean that nothing was coded, so a
// skipped macroblock can return early and leave most fields alone.
struct SMbState {
  bool bDecoded = false;
  int32_t iSlice = -1;
  Kind eKind = Kind::kSkip;
  int32_t iCbp = 0;
  int32_t iCbfDc = 0;  // bit 0 luma DC, bits 1 and 2 chroma DC
  int32_t iChromaSyntax = 0;
  // Stays 0 when no delta is coded, which the next macroblock's context relies on.
  int32_t iQpDelta = 0;
  int32_t iRef[4] = {-1, -1, -1, -1};  // per 8x8 block; -1 intra
  int32_t iMvd[16][2] = {};             // per 4x4 block in raster order, quarter samples
  uint8_t uiCbfLuma[16] = {};           // per 4x4 block in raster order
  uint8_t uiCbfChroma[2][4] = {};
};

struct SSps {
  bool bValid = false;
  uint32_t uiLog2MaxFrameNum = 4;
  uint32_t uiPocType = 0;
  uint32_t uiLog2MaxPocLsb = 4;
  int32_t iMbWidth = 0;
  int32_t iMbHeight = 0;
};

struct SPps {
  bool bValid = false;
  uint32_t uiSpsId = 0;
  bool bCabac = false;
  uint32_t uiNumRefIdxDefault = 1;
  int32_t iPicInitQp = 26;
  bool bDeblockingControl = false;
  bool bTransform8x8 = false;
};

// Removes emulation prevention bytes: 00 00 03 01 becomes 00 00 01.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      // Counting restarts after a dropped byte, so 00 00 03 00 00 03 loses both 03 bytes.
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

// Whether RBSP data other than the trailing bits follows bit position pos.
bool MoreRbspData(const std::vector<uint8_t>& rbsp, size_t pos) {
  // Searches backwards for the last 1 bit, which is the stop bit. If the final byte is 10100000,
  // its third bit is the stop bit and only positions before it count as data. Empty or all-zero
  // input yields false.
  size_t last = rbsp.size() * 8;
  while (last > 0) {
    --last;
    if ((rbsp[last >> 3] >> (7 - (last & 7))) & 1) break;
  }
  return pos < last;
}

// Parameter sets and picture state persist from unit to unit, so units must be fed in stream
// order.
class CReader {
 public:
  explicit CReader(bool bIbc) : ibc_(bIbc), table_(sizeof(VaroEnc::SCabacContextTable)) {
    VaroEnc::VaroCabacInitTable(Table());
  }

  // A failure ends reading at once but keeps the pictures and macroblocks gathered before it.
  SReadResult Read(const std::vector<uint8_t>& annexB) {
    SReadResult r;
    try {
      for (const auto& [start, len] : Units(annexB)) Unit(annexB.data() + start, len, &r);
      r.ok = true;
    } catch (const ReadError& e) {
      r.error = e.what();
    }
    return r;
  }

 private:
  // Returns offset and length of the bytes between start codes; anything before the first start
  // code is ignored.
  static std::vector<std::pair<size_t, size_t>> Units(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    // Written as an addition because size() - 3 would wrap around for streams shorter than three
    // bytes.
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
        starts.push_back(i + 3);
        i += 2;
      }
    }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
      size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
      while (end > starts[k] && s[end - 1] == 0) --end;  // zero_byte of the next start code
      units.emplace_back(starts[k], end - starts[k]);
    }
    return units;
  }

  void Unit(const uint8_t* p, size_t n, SReadResult* r) {
    if (n < 1) return;
    // The header byte 0x67 gives type 7 and reference idc 3. Types other than 1, 5, 7 and 8 are
    // passed over.
    const int32_t kiType = p[0] & 31;
    const int32_t kiRefIdc = (p[0] >> 5) & 3;
    const std::vector<uint8_t> rbsp = Unescape(p + 1, n - 1);
    if (kiType == 7) {
      Sps(rbsp);
    } else if (kiType == 8) {
      Pps(rbsp);
    } else if (kiType == 1 || kiType == 5) {
      Slice(rbsp, kiType == 5, kiRefIdc, r);
    }
  }

  void Sps(const std::vector<uint8_t>& rbsp) {
    BitReader b(rbsp);
    const uint32_t kuiProfile = b.U(8);
    b.U(16);
    const uint32_t kuiId = b.Ue();
    Require(kuiId < 32, "sps id");
    SSps s;
    static constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (uint32_t h : kHigh) {
      // These profiles insert chroma format, bit depths, a bypass flag and a scaling matrix flag
      // here; other profiles go straight on to the frame number length.
      if (kuiProfile != h) continue;
      Require(b.Ue() == 1, "only 4:2:0");
      b.Ue();
      b.Ue();
      b.Bit();
      Require(b.Bit() == 0, "no scaling matrices");
    }
    s.uiLog2MaxFrameNum = b.Ue() + 4;
    s.uiPocType = b.Ue();
    // Type 1 would add fields both here and in the slice header.
    Require(s.uiPocType != 1, "picture order count type 1");
    if (s.uiPocType == 0) s.uiLog2MaxPocLsb = b.Ue() + 4;
    b.Ue();   // max_num_ref_frames
    b.Bit();  // gaps allowed
    s.iMbWidth = static_cast<int32_t>(b.Ue() + 1);
    s.iMbHeight = static_cast<int32_t>(b.Ue() + 1);
    Require(b.Bit() == 1, "frame pictures only");
    Require(!b.Overrun() && s.iMbWidth <= 512 && s.iMbHeight <= 512, "sps size");
    // Reading stops before cropping and VUI data, which nothing here uses. The set is stored only
    // after its checks pass, so a failing one does not replace an earlier set with the same id.
    s.bValid = true;
    sps_[kuiId] = s;
  }

  void Pps(const std::vector<uint8_t>& rbsp) {
    BitReader b(rbsp);
    const uint32_t kuiId = b.Ue();
    Require(kuiId < 256, "pps id");
    SPps p;
    p.uiSpsId = b.Ue();
    p.bCabac = b.Bit() != 0;
    b.Bit();
    // More than one group would put a map description at this point.
    Require(b.Ue() == 0, "one slice group");
    p.uiNumRefIdxDefault = b.Ue() + 1;
    b.Ue();
    b.Bit();
    b.U(2);
    p.iPicInitQp = 26 + b.Se();
    b.Se();
    b.Se();
    p.bDeblockingControl = b.Bit() != 0;
    b.Bit();
    Require(b.Bit() == 0, "no redundant pictures");
    // The 8x8 transform flag is an optional tail, so it is read only when data precedes the stop
    // bit.
    if (MoreRbspData(rbsp, b.Pos())) p.bTransform8x8 = b.Bit() != 0;
    Require(!b.Overrun(), "pps");
    p.bValid = true;
    pps_[kuiId] = p;
  }

  void Slice(const std::vector<uint8_t>& rbsp, bool bIdr, int32_t iRefIdc, SReadResult* r) {
    BitReader b(rbsp);
    const int32_t kiFirstMb = static_cast<int32_t>(b.Ue());
    const int32_t kiSliceType = static_cast<int32_t>(b.Ue() % 5);
    Require(kiSliceType == 0 || kiSliceType == 2, "I and P slices only");
    const uint32_t kuiPpsId = b.Ue();
    Require(kuiPpsId < 256 && pps_[kuiPpsId].bValid, "slice names no parameter set");
    const SPps& pps = pps_[kuiPpsId];
    Require(pps.uiSpsId < 32 && sps_[pps.uiSpsId].bValid, "parameter set names no sequence set");
    const SSps& sps = sps_[pps.uiSpsId];
    Require(!pps.bTransform8x8, "8x8 transform");
    b.U(static_cast<int>(sps.uiLog2MaxFrameNum));
    if (bIdr) b.Ue();
    if (sps.uiPocType == 0) b.U(static_cast<int>(sps.uiLog2MaxPocLsb));
    const bool kbP = kiSliceType == 0;
    uint32_t uiActive = pps.uiNumRefIdxDefault;
    if (kbP) {
      // An override in the slice header replaces the default reference count from the picture
      // parameter set.
      if (b.Bit()) uiActive = b.Ue() + 1;
      if (b.Bit()) {
        // Commands run until the value 3. The overrun check ends the loop if the data runs out
        // first.
        for (uint32_t idc = b.Ue(); idc != 3; idc = b.Ue()) {
          Require(idc <= 5 && !b.Overrun(), "list modification");
          b.Ue();
        }
      }
    }
    if (iRefIdc != 0) {
      if (bIdr) {
        b.U(2);
      } else if (b.Bit()) {
        for (uint32_t op = b.Ue(); op != 0; op = b.Ue()) {
          Require(op <= 6 && !b.Overrun(), "marking");
          // Operation 3 carries two values, operation 5 none and the others one.
          if (op == 1 || op == 3 || op == 2 || op == 4 || op == 6) b.Ue();
          if (op == 3) b.Ue();
        }
      }
    }
    int32_t iModel = 0;
    if (kbP) {
      const uint32_t kuiInit = b.Ue();
      Require(kuiInit <= 2, "cabac_init_idc");
      iModel = static_cast<int32_t>(kuiInit) + 1;
    }
    const int32_t kiQp = pps.iPicInitQp + b.Se();
    Require(kiQp >= 0 && kiQp <= 51, "slice QP");
    // The value 1 turns deblocking off and carries no offsets; other values are followed by two.
    if (pps.bDeblockingControl && b.Ue() != 1) {
      b.Se();
      b.Se();
    }
    Require(!b.Overrun(), "slice header");
    // Rounds up to a whole byte: a header ending at bit 37 puts the data at byte 5.
    const size_t kuiDataByte = (b.Pos() + 7) / 8;  // after cabac_alignment_one_bits

    width_ = sps.iMbWidth;
    height_ = sps.iMbHeight;
    const size_t kuiMbs = static_cast<size_t>(width_ * height_);
    // First macroblock 0 opens a new picture, as does a change of size. Later slices keep the
    // state and append to the same picture.
    if (kiFirstMb == 0 || mbs_.size() != kuiMbs) {
      mbs_.assign(kuiMbs, SMbState());
      r->pictures.emplace_back();
      r->pictures.back().iSliceType = kiSliceType;
      sliceIdx_ = 0;
    }
    Require(static_cast<size_t>(kiFirstMb) < kuiMbs, "first_mb_in_slice");
    // Slices count from 1 within a picture, so the default of -1 in SMbState matches none of them.
    ++sliceIdx_;
    sliceType_ = kiSliceType;
    // The reference index that names the current picture with intra block
    // copy; without it the last temporal reference.
    refLimit_ = ibc_ ? (kbP ? static_cast<int32_t>(uiActive) : 0) : static_cast<int32_t>(uiActive) - 1;
    Require(kuiDataByte <= rbsp.size(), "slice data");
    CabacReader c(rbsp.data() + kuiDataByte, rbsp.size() - kuiDataByte, Table(), iModel, kiQp);
    // Borrows a local object; the helpers below may use it only while this loop runs.
    cabac_ = &c;
    // Macroblocks follow in raster order, and a terminating bin after each one tells whether the
    // slice ends.
    for (int32_t iMb = kiFirstMb;; ++iMb) {
      Require(static_cast<size_t>(iMb) < kuiMbs, "slice runs past the picture");
      r->pictures.back().vMbs.push_back(Macroblock(iMb, iMb == kiFirstMb));
      Require(!c.Overrun(), "slice data overrun");
      if (c.Terminate()) break;
    }
    cabac_ = nullptr;
  }

  // ---- neighbours ----
  const SMbState* Left(int32_t iMb) const {
    if (iMb % width_ == 0) return nullptr;
    const SMbState& m = mbs_[iMb - 1];
    // A macroblock of another slice counts as unavailable, which keeps slices independently
    // decodable.
    return m.bDecoded && m.iSlice == sliceIdx_ ? &m : nullptr;
  }
  const SMbState* Top(int32_t iMb) const {
    if (iMb < width_) return nullptr;
    const SMbState& m = mbs_[iMb - width_];
    return m.bDecoded && m.iSlice == sliceIdx_ ? &m : nullptr;
  }

  uint32_t D(int32_t iCtx) { return cabac_->Decision(iCtx); }

  // Reads one macroblock in bitstream order. Results go both to the returned record and to the
  // state that its right and lower neighbours consult.
  SMbSyntax Macroblock(int32_t iMb, bool bFirst) {
    SMbSyntax rec;
    rec.iMbXY = iMb;
    SMbState& s = mbs_[iMb];
    s = SMbState();
    s.iSlice = sliceIdx_;
    const SMbState* a = Left(iMb);
    const SMbState* t = Top(iMb);
    const bool kbPBin = sliceType_ == 0 || ibc_;
    if (kbPBin) {
      // Contexts 11 to 13, by the number of available neighbours that are not skipped.
      const int32_t kiInc = (a && a->eKind != Kind::kSkip) + (t && t->eKind != Kind::kSkip);
      rec.iSkip = static_cast<int32_t>(D(11 + kiInc));
      if (rec.iSkip) {
        s.eKind = Kind::kSkip;
        for (int32_t& r : s.iRef) r = 0;
        s.bDecoded = true;
        return rec;
      }
    }
    bool bIntra = true;
    int32_t iI = 0;  // I mb_type
    if (kbPBin) {
      // After a leading 0, bins 00 give type 0 (16x16), 01 type 3 (8x8), 11 type 1 (16x8) and 10
      // type 2 (8x16).
      if (D(14) == 0) {
        bIntra = false;
        if (D(15) == 0) {
          rec.iMbType = D(16) ? 3 : 0;
        } else {
          rec.iMbType = D(17) ? 1 : 2;
        }
      } else {
        // Behind the P prefix, the chroma bins share context 19 and the mode bins share context
        // 20.
        iI = IntraType(17, 18, 19, 19, 20, 20);
        rec.iMbType = 5 + iI;
      }
    } else {
      const int32_t kiInc = (a && a->eKind != Kind::kI4x4) + (t && t->eKind != Kind::kI4x4);
      iI = IntraType(3 + kiInc, 6, 7, 8, 9, 10);
      rec.iMbType = iI;
    }
    if (bIntra) {
      s.eKind = iI == 0 ? Kind::kI4x4 : Kind::kI16x16;
      if (s.eKind == Kind::kI4x4) {
        for (int32_t i = 0; i < 16; ++i) {
          // A set flag means the predicted mode is used and is recorded as -1. Otherwise three
          // bins follow, lowest bit first: 1, 0, 1 gives 5.
          if (D(68)) {
            rec.vIntra4x4.push_back(-1);
          } else {
            const uint32_t b0 = D(69), b1 = D(69), b2 = D(69);
            rec.vIntra4x4.push_back(static_cast<int32_t>(b0 | (b1 << 1) | (b2 << 2)));
          }
        }
      }
      auto cond = [](const SMbState* n) {
        return n != nullptr && (n->eKind == Kind::kI4x4 || n->eKind == Kind::kI16x16) && n->iChromaSyntax != 0;
      };
      int32_t v = static_cast<int32_t>(D(64 + cond(a) + cond(t)));
      // Truncated unary with a maximum of 3: 0, 10, 110 and 111 stand for 0 to 3.
      if (v) {
        if (D(67)) v = D(67) ? 3 : 2;
      }
      rec.iChromaPredMode = v;
      s.iChromaSyntax = v;
      if (s.eKind == Kind::kI16x16) {
        // The pattern is packed into the type: 18 gives 17, so luma is 15 and chroma is (17 % 12)
        // / 4 = 1, together 31. No separate pattern is coded.
        s.iCbp = ((iI - 1) >= 12 ? 15 : 0) | ((((iI - 1) % 12) / 4) << 4);
      } else {
        s.iCbp = Cbp(a, t);
        rec.iCbp = s.iCbp;
      }
    } else {
      s.eKind = Kind::kInter;
      Inter(&rec, &s, a, t);
      s.iCbp = Cbp(a, t);
      rec.iCbp = s.iCbp;
    }
    Residual(&rec, &s, iMb, bFirst, a, t);
    // Set last, once all fields that neighbours read are final.
    s.bDecoded = true;
    return rec;
  }

  // The I mb_type value from its bins.
  int32_t IntraType(int32_t iCtxFirst, int32_t iCtxLuma, int32_t iCtxChroma1,
                    int32_t iCtxChroma2, int32_t iCtxMode1, int32_t iCtxMode2) {
    // Type 0 is intra 4x4. The other types are rebuilt from their parts: mode 2, chroma 1 and no
    // luma give 1 + 2 + 4 = 7.
    if (D(iCtxFirst) == 0) return 0;
    Require(cabac_->Terminate() == 0, "PCM macroblock");
    const int32_t kiLuma = static_cast<int32_t>(D(iCtxLuma));
    int32_t iChroma = static_cast<int32_t>(D(iCtxChroma1));
    if (iChroma) iChroma = D(iCtxChroma2) ? 2 : 1;
    const int32_t kiMode = static_cast<int32_t>((D(iCtxMode1) << 1) | D(iCtxMode2));
    return 1 + kiMode + 4 * iChroma + 12 * kiLuma;
  }

  int32_t Cbp(const SMbState* a, const SMbState* t) {
    int32_t iCbp = 0;
    // A neighbour adds to the context when its bit is clear; an unavailable one adds nothing.
    auto clearIn = [](const SMbState* n, int32_t iBit) { return n != nullptr && !((n->iCbp >> iBit) & 1); };
    for (int32_t q = 0; q < 4; ++q) {
      // Odd quadrants look left inside this macroblock, and even ones at quadrant q + 1 of the
      // left macroblock. For q = 3 with bit 2 clear and bit 1 set, the context is 73 + 1 = 74.
      const int32_t kiA = (q & 1) ? !((iCbp >> (q - 1)) & 1) : clearIn(a, q + 1);
      const int32_t kiB = q >= 2 ? !((iCbp >> (q - 2)) & 1) : clearIn(t, q + 2);
      iCbp |= static_cast<int32_t>(D(73 + kiA + 2 * kiB)) << q;
    }
    const int32_t kiA = a != nullptr && (a->iCbp >> 4) != 0;
    const int32_t kiB = t != nullptr && (t->iCbp >> 4) != 0;
    // The first bin says whether chroma has any residual, the second whether it includes AC (2) or
    // only DC (1).
    if (D(77 + kiA + 2 * kiB)) {
      const int32_t kiA2 = a != nullptr && (a->iCbp >> 4) == 2;
      const int32_t kiB2 = t != nullptr && (t->iCbp >> 4) == 2;
      iCbp |= (D(81 + kiA2 + 2 * kiB2) ? 2 : 1) << 4;
    }
    return iCbp;
  }

  int32_t RefIdx(const SMbState* s, const SMbState* a, const SMbState* t, int32_t x, int32_t y) {
    // x and y count 4x4 blocks while iRef holds 8x8 blocks, hence the shifts. Outside the
    // macroblock, the left neighbour's right column or the top neighbour's bottom row is used.
    const int32_t kiA = x > 0 ? s->iRef[(y >> 1) * 2 + ((x - 1) >> 1)] : (a ? a->iRef[(y >> 1) * 2 + 1] : -1);
    const int32_t kiB = y > 0 ? s->iRef[((y - 1) >> 1) * 2 + (x >> 1)] : (t ? t->iRef[2 + (x >> 1)] : -1);
    int32_t v = 0;
    // Only indices above 0 raise the context, so intra, unavailable and index 0 neighbours behave
    // alike.
    if (D(54 + (kiA > 0) + 2 * (kiB > 0))) {
      v = 1;
      int32_t iCtx = 58;
      while (D(iCtx)) {
        ++v;
        iCtx = 59;
        Require(v < 64 && !cabac_->Overrun(), "ref_idx");
      }
    }
    return v;
  }

  int32_t MvdComponent(int32_t iBase, int32_t iAbsSum) {
    // Neighbour sums of 0 to 2, 3 to 32 and above 32 select the first bin's context.
    const int32_t kiInc0 = iAbsSum < 3 ? 0 : (iAbsSum <= 32 ? 1 : 2);
    if (!D(iBase + kiInc0)) return 0;
    static constexpr int32_t kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    int32_t iAbs = 1;
    while (iAbs < 9 && D(iBase + kInc[iAbs])) ++iAbs;
    // Nine is the end of the unary prefix; the remainder is an Exp-Golomb bypass code of order 3,
    // so a suffix of 5 gives 14.
    if (iAbs == 9) iAbs += static_cast<int32_t>(cabac_->UeBypass(3));
    Require(iAbs < (1 << 16) && !cabac_->Overrun(), "mvd");
    return cabac_->Bypass() ? -iAbs : iAbs;
  }

  // One partition's mvd at 4x4 block (x, y), w x h blocks.
  void Mvd(SMbSyntax* rec, SMbState* s, const SMbState* a, const SMbState* t, int32_t x, int32_t y, int32_t w,
           int32_t h, bool bWhole) {
    const int32_t* pA = x > 0 ? s->iMvd[4 * y + x - 1] : (a ? a->iMvd[4 * y + 3] : nullptr);
    const int32_t* pB = y > 0 ? s->iMvd[4 * (y - 1) + x] : (t ? t->iMvd[12 + x] : nullptr);
    int32_t d[2];
    for (int32_t k = 0; k < 2; ++k) {
      const int32_t kiSum = (pA ? std::abs(pA[k]) : 0) + (pB ? std::abs(pB[k]) : 0);
      d[k] = MvdComponent(k == 0 ? 40 : 47, kiSum);
      rec->vMvd.push_back(d[k]);
    }
    // Block copy differences are coded in whole samples. The state keeps quarter samples so that
    // neighbour sums share one unit: a coded 5 is recorded as 5 but stored as 20.
    const int32_t kiScale = bWhole ? 4 : 1;
    // Fills each covered block, because the next partition or macroblock may border on any of
    // them.
    for (int32_t j = 0; j < h; ++j) {
      for (int32_t i = 0; i < w; ++i) {
        s->iMvd[4 * (y + j) + x + i][0] = static_cast<int16_t>(d[0] * kiScale);
        s->iMvd[4 * (y + j) + x + i][1] = static_cast<int16_t>(d[1] * kiScale);
      }
    }
  }

  void Inter(SMbSyntax* rec, SMbState* s, const SMbState* a, const SMbState* t) {
    // With only index 0 possible, no index is coded and 0 is assumed.
    const bool kbRefs = refLimit_ > 0;
    auto whole = [&](int32_t iRef) { return ibc_ && iRef == refLimit_; };
    for (int32_t& r : s->iRef) r = 0;
    // Indices are read for all partitions before the first vector difference, as the bitstream
    // orders them. Each is stored at once because the next one's context may depend on it.
    auto ref = [&](int32_t x, int32_t y, std::initializer_list<int32_t> blocks) {
      const int32_t v = kbRefs ? RefIdx(s, a, t, x, y) : 0;
      Require(v <= refLimit_, "ref_idx beyond the list");
      if (kbRefs) rec->vRefIdx.push_back(v);
      for (int32_t k : blocks) s->iRef[k] = v;
    };
    switch (rec->iMbType) {
      case 0:
        ref(0, 0, {0, 1, 2, 3});
        Mvd(rec, s, a, t, 0, 0, 4, 4, whole(s->iRef[0]));
        break;
      case 1:
        ref(0, 0, {0, 1});
        ref(0, 2, {2, 3});
        Mvd(rec, s, a, t, 0, 0, 4, 2, whole(s->iRef[0]));
        Mvd(rec, s, a, t, 0, 2, 4, 2, whole(s->iRef[2]));
        break;
      case 2:
        ref(0, 0, {0, 2});
        ref(2, 0, {1, 3});
        Mvd(rec, s, a, t, 0, 0, 2, 4, whole(s->iRef[0]));
        Mvd(rec, s, a, t, 2, 0, 2, 4, whole(s->iRef[1]));
        break;
      default: {
        for (int32_t i = 0; i < 4; ++i) {
          int32_t v = 0;
          // Bins 1, 00, 011 and 010 give sub-types 0 to 3: 8x8, 8x4, 4x8 and 4x4.
          if (!D(21)) v = !D(22) ? 1 : (D(23) ? 2 : 3);
          rec->iSubMbType[i] = v;
        }
        for (int32_t i = 0; i < 4; ++i) ref(2 * (i & 1), 2 * (i >> 1), {i});
        for (int32_t i = 0; i < 4; ++i) {
          const int32_t x0 = 2 * (i & 1), y0 = 2 * (i >> 1);
          const bool kbWhole = whole(s->iRef[i]);
          switch (rec->iSubMbType[i]) {
            case 0: Mvd(rec, s, a, t, x0, y0, 2, 2, kbWhole); break;
            case 1:
              Mvd(rec, s, a, t, x0, y0, 2, 1, kbWhole);
              Mvd(rec, s, a, t, x0, y0 + 1, 2, 1, kbWhole);
              break;
            case 2:
              Mvd(rec, s, a, t, x0, y0, 1, 2, kbWhole);
              Mvd(rec, s, a, t, x0 + 1, y0, 1, 2, kbWhole);
              break;
            default:
              for (int32_t k = 0; k < 4; ++k) Mvd(rec, s, a, t, x0 + (k & 1), y0 + (k >> 1), 1, 1, kbWhole);
              break;
          }
        }
        break;
      }
    }
  }

  // coded_block_flag condition of a neighbouring block (nullptr: unavailable).
  static int32_t CbfCond(const uint8_t* p, bool bIntra) { return p == nullptr ? bIntra : *p; }

  void Residual(SMbSyntax* rec, SMbState* s, int32_t iMb, bool bFirst, const SMbState* a, const SMbState* t) {
    const bool kbI16 = s->eKind == Kind::kI16x16;
    const bool kbIntra = kbI16 || s->eKind == Kind::kI4x4;
    // Intra 16x16 always goes on, since its QP delta and DC block are coded even when the pattern
    // is 0.
    if (!kbI16 && s->iCbp == 0) return;
    // mb_qp_delta
    int32_t iInc = 0;
    if (!bFirst) {
      // This is the previous macroblock in coding order, which at the start of a row is the last
      // one of the row above, so Left cannot be used.
      const SMbState& p = mbs_[iMb - 1];
      iInc = p.eKind != Kind::kSkip && (p.eKind == Kind::kI16x16 || p.iCbp != 0) && p.iQpDelta != 0;
    }
    uint32_t v = 0;
    if (D(60 + iInc)) {
      v = 1;
      int32_t iCtx = 62;
      while (D(iCtx)) {
        ++v;
        iCtx = 63;
        Require(v < 128 && !cabac_->Overrun(), "mb_qp_delta");
      }
    }
    // Maps the unary count to a signed value: 1, 2, 3, 4 become 1, -1, 2, -2.
    s->iQpDelta = (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
    rec->iQpDelta = s->iQpDelta;

    // Finds the flag beside or above a 4x4 block, crossing into the left or top macroblock when
    // needed; null means unavailable.
    auto lumaNb = [&](int32_t x, int32_t y, int32_t dx, int32_t dy) -> const uint8_t* {
      const int32_t nx = x + dx, ny = y + dy;
      if (nx >= 0 && ny >= 0) return &s->uiCbfLuma[4 * ny + nx];
      if (nx < 0) return a ? &a->uiCbfLuma[4 * ny + 3] : nullptr;
      return t ? &t->uiCbfLuma[12 + nx] : nullptr;
    };
    if (kbI16) {
      // A missing neighbour counts as coded, because this macroblock is intra.
      const int32_t kiA = a ? (a->iCbfDc & 1) : kbIntra;
      const int32_t kiB = t ? (t->iCbfDc & 1) : kbIntra;
      if (Block(rec, 0, 0, kiA + 2 * kiB, false)) s->iCbfDc |= 1;
    }
    for (int32_t n = 0; n < 16; ++n) {
      const int32_t q = n >> 2, k = n & 3;
      // Blocks are coded quadrant by quadrant, while the flags are stored in raster order: n = 5
      // is x = 3, y = 0.
      const int32_t x = 2 * (q & 1) + (k & 1), y = 2 * (q >> 1) + (k >> 1);
      // Blocks of an uncoded quadrant are not recorded and keep a flag of 0.
      if (!((s->iCbp >> q) & 1)) continue;
      const int32_t kiInc = CbfCond(lumaNb(x, y, -1, 0), kbIntra) + 2 * CbfCond(lumaNb(x, y, 0, -1), kbIntra);
      const bool kbTsPossible = ibc_ && !kbI16;
      s->uiCbfLuma[4 * y + x] = Block(rec, kbI16 ? 1 : 2, n, kiInc, kbTsPossible) ? 1 : 0;
    }
    // The DC blocks of both chroma planes precede all chroma AC blocks.
    if (s->iCbp >= 16) {
      for (int32_t c = 0; c < 2; ++c) {
        const int32_t kiA = a ? ((a->iCbfDc >> (1 + c)) & 1) : kbIntra;
        const int32_t kiB = t ? ((t->iCbfDc >> (1 + c)) & 1) : kbIntra;
        if (Block(rec, 3, c, kiA + 2 * kiB, false)) s->iCbfDc |= 2 << c;
      }
    }
    if (s->iCbp >> 4 == 2) {
      for (int32_t kk = 0; kk < 8; ++kk) {
        const int32_t c = kk >> 2, k = kk & 3, x = k & 1, y = k >> 1;
        // At x = 0, k + 1 is the right column of the left macroblock; at y = 0, k + 2 below is the
        // bottom row of the one above.
        const uint8_t* pA = x > 0 ? &s->uiCbfChroma[c][k - 1] : (a ? &a->uiCbfChroma[c][k + 1] : nullptr);
        const uint8_t* pB = y > 0 ? &s->uiCbfChroma[c][k - 2] : (t ? &t->uiCbfChroma[c][k + 2] : nullptr);
        s->uiCbfChroma[c][k] = Block(rec, 4, kk, CbfCond(pA, kbIntra) + 2 * CbfCond(pB, kbIntra), false) ? 1 : 0;
      }
    }
  }

  // One residual block; returns its coded_block_flag.
  bool Block(SMbSyntax* rec, int32_t iCat, int32_t iIdx, int32_t iCbfInc, bool bTsFlag) {
    SBlockSyntax b;
    b.iCat = iCat;
    b.iIdx = iIdx;
    b.iCbf = static_cast<int32_t>(D(85 + kCbfOffset[iCat] + iCbfInc));
    if (b.iCbf) {
      if (bTsFlag) b.iTransformSkip = static_cast<int32_t>(D(kCtxTransformSkip));
      int32_t lv[16] = {};
      if (b.iTransformSkip == 1) {
        TsLevels(lv);
      } else {
        Levels(iCat, lv);
      }
      // Trailing zeros are cut, so levels 3, 0, -1 followed by zeros are recorded as three
      // entries.
      int32_t iLast = kCoeffCount[iCat] - 1;
      while (iLast >= 0 && lv[iLast] == 0) --iLast;
      b.vLevels.assign(lv, lv + iLast + 1);
    }
    rec->vBlocks.push_back(b);
    return b.iCbf != 0;
  }

  void Levels(int32_t iCat, int32_t* lv) {
    const int32_t kiN = kCoeffCount[iCat];
    bool sig[16] = {};
    int32_t i = 0;
    // Each significant position is followed by a flag telling whether it is the last, which ends
    // the map early.
    for (; i < kiN - 1; ++i) {
      sig[i] = D(105 + kSigOffset[iCat] + i) != 0;
      if (sig[i] && D(166 + kSigOffset[iCat] + i)) break;
    }
    // Reaching the final position without a last flag implies that it is significant, so no bin is
    // coded for it.
    if (i == kiN - 1) sig[kiN - 1] = true;
    const int32_t kiBase = 227 + kAbsOffset[iCat];
    // Chroma DC has one context fewer for larger levels; using the full range would run into the
    // chroma AC contexts.
    const int32_t kiGt1Max = 4 - (iCat == 3 ? 1 : 0);
    int32_t iEq1 = 0, iGt1 = 0;
    // Levels come in reverse order, and the counts of ones and larger values seen so far steer the
    // contexts.
    for (int32_t j = kiN - 1; j >= 0; --j) {
      if (!sig[j]) continue;
      // Once a larger level was seen the context is 0; before that it is one plus the number of
      // ones, capped at 4.
      const int32_t kiInc0 = iGt1 != 0 ? 0 : (1 + iEq1 < 4 ? 1 + iEq1 : 4);
      int32_t iAbs = 1;
      if (!D(kiBase + kiInc0)) {
        ++iEq1;
      } else {
        const int32_t kiCtx = kiBase + 5 + (iGt1 < kiGt1Max ? iGt1 : kiGt1Max);
        int32_t m = 1;
        while (m < 14 && D(kiCtx)) ++m;
        // Fourteen set bins are the escape to an Exp-Golomb bypass suffix of order 0, so
        // magnitudes from 15 up use it.
        if (m == 14) m += static_cast<int32_t>(cabac_->UeBypass(0));
        Require(m < (1 << 16) && !cabac_->Overrun(), "level");
        iAbs = m + 1;
        ++iGt1;
      }
      lv[j] = cabac_->Bypass() ? -iAbs : iAbs;
    }
  }

  void TsLevels(int32_t* lv) {
    bool sig[16] = {};
    bool bAny = false;
    for (int32_t i = 0; i < 16; ++i) {
      // The coded block flag promises a nonzero level, so if the first 15 are zero the last one is
      // inferred.
      if (i == 15 && !bAny) {
        sig[15] = true;
        break;
      }
      const int32_t kiCtx =
          i == 0 ? kCtxTsSig + 1 : kCtxTsSig + sig[kTsSigNeighbour[i][0]] + sig[kTsSigNeighbour[i][1]];
      sig[i] = D(kiCtx) != 0;
      bAny |= sig[i];
    }
    for (int32_t i = 15; i >= 0; --i) {
      if (!sig[i]) continue;
      int32_t iAbs = 1;
      // Contexts follow the bin's position alone, from 465 for the first to 478 for the
      // fourteenth; no counts of earlier levels are kept.
      if (D(kCtxTsLevel)) {
        int32_t m = 1;
        while (m < 14 && D(kCtxTsLevel + m)) ++m;
        iAbs = m + 1;
        // The escape suffix has order 2 here, against 0 in Levels.
        if (m == 14) iAbs += static_cast<int32_t>(cabac_->UeBypass(2));
        Require(iAbs < (1 << 16) && !cabac_->Overrun(), "transform-skip level");
      }
      // The sign has its own adaptive context, unlike the bypass sign of ordinary levels.
      lv[i] = D(kCtxTsSign) ? -iAbs : iAbs;
    }
  }

  bool ibc_;
  std::vector<uint8_t> table_;  // one SCabacContextTable
  VaroEnc::SCabacContextTable* Table() { return reinterpret_cast<VaroEnc::SCabacContextTable*>(table_.data()); }
  SSps sps_[32];
  SPps pps_[256];
  std::vector<SMbState> mbs_;
  // Size in macroblocks, taken from the sequence set of the current slice.
  int32_t width_ = 0, height_ = 0;
  int32_t sliceIdx_ = 0;
  int32_t sliceType_ = 2;
  // Largest reference index accepted. With two active references in a P slice it is 1, or 2 with
  // intra block copy, where the top index names the current picture.
  int32_t refLimit_ = 0;
  CabacReader* cabac_ = nullptr;
};

}  // namespace

// Uses a fresh reader per call, so the stream must bring its own parameter sets ahead of its
// slices.
SReadResult ReadMacroblockSyntax(const std::vector<uint8_t>& annexB, bool bIntraBlockCopy) {
  return CReader(bIntraBlockCopy).Read(annexB);
}

}  // namespace h264test
