// Intra block copy, a test-only mode: the project's syntax decoder reads
// the encoder's streams back into the encoder's own per-macroblock syntax
// log, on I and P pictures of every screen fixture; a standard decoder does
// not reproduce the encoder's reconstruction, which is why the mode stays off
// every publishing path; switching it off while running leaves no
// block-copy syntax from the next picture; and P pictures copy blocks from
// themselves, checked against the reconstruction; with several temporal
// references each search reads the feature storage of the picture it
// searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/h264/encoder/feature_search.h"
#include "codec/h264/encoder/macroblock.h"
#include "codec/h264/encoder/md.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/picture.h"
#include "codec/h264/encoder/syntax_log.h"
#include "codec/h264/running_encoder_for_test.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "codec/h264/testing/syntax_reader.h"
#include "testing/required_tool.h"

namespace {

using h264test::ScreenContent;
using VaroEnc::SMbSyntax;
using VaroEnc::SSyntaxLog;

constexpr int kW = 320, kH = 192, kFrames = 12;

// Installs a syntax log for the scope.
struct ScopedSyntaxLog {
  ScopedSyntaxLog() { VaroEnc::VaroSetSyntaxLogForTesting(&log); }
  ~ScopedSyntaxLog() { VaroEnc::VaroSetSyntaxLogForTesting(nullptr); }
  SSyntaxLog log;
};

std::string Describe(const SMbSyntax& m) {
  std::ostringstream o;
  o << "mb " << m.iMbXY << " skip " << m.iSkip << " type " << m.iMbType << " cbp " << m.iCbp << " dqp " << m.iQpDelta
    << " refs";
  for (int32_t r : m.vRefIdx) o << ' ' << r;
  o << " mvd";
  for (int32_t v : m.vMvd) o << ' ' << v;
  o << " blocks";
  for (const auto& b : m.vBlocks) {
    o << " [" << b.iCat << ':' << b.iIdx << " cbf " << b.iCbf << " ts " << b.iTransformSkip << " :";
    for (int32_t l : b.vLevels) o << ' ' << l;
    o << ']';
  }
  return o.str();
}

// Every macroblock the reader found equals the encoder's log, in order.
void ExpectIbcSyntaxReadsBackAsLogged(const h264test::SReadResult& r, const SSyntaxLog& log,
                                      const std::string& what = "") {
  std::vector<SMbSyntax> read;
  for (const auto& p : r.pictures) read.insert(read.end(), p.vMbs.begin(), p.vMbs.end());
  ASSERT_EQ(read.size(), log.vMbs.size()) << what;
  for (size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i], log.vMbs[i]) << what << " record " << i << "\nread:   " << Describe(read[i])
                                    << "\nlogged: " << Describe(log.vMbs[i]);
  }
}

// Block-copy macroblocks: the inter ones of I pictures, and those of P
// pictures whose reference index names the current picture (one past the
// temporal references).
int CountBlockCopyMbs(const h264test::SReadResult& r, int iActiveRefs, int iSliceType) {
  int n = 0;
  for (const auto& p : r.pictures) {
    if (p.iSliceType != iSliceType) continue;
    for (const auto& m : p.vMbs) {
      if (p.iSliceType == 2) {
        n += m.iSkip || !m.vMvd.empty() ? 1 : 0;
      } else {
        for (int32_t ref : m.vRefIdx) {
          if (ref == iActiveRefs) {
            ++n;
            break;
          }
        }
      }
    }
  }
  return n;
}

struct SIbcCase {
  ScreenContent content;
  bool ibc;
  int intraPeriod;
};

h264test::SEncodeResult EncodeScreen(const SIbcCase& c, const std::string& name, SSyntaxLog* pLog) {
  const std::string kPath = h264test::MakeScreenClip(c.content, kW, kH, kFrames);
  if (kPath.empty()) return {};
  h264test::SEncodeSettings s;
  s.intraPeriod = static_cast<uint32_t>(c.intraPeriod);
  s.tweak = [&c](SEncParamExt& e) {
    e.iUsageType = SCREEN_CONTENT_REAL_TIME;
    e.iEntropyCodingModeFlag = 1;
    e.bEnableIBC = c.ibc;
  };
  pLog->vMbs.clear();
  return h264test::EncodeFile(kPath, kW, kH, s, name);
}

TEST(IbcSyntaxTest, ReaderReproducesTheEncoderLogOnEveryScreenFixture) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const SIbcCase kCases[] = {
      {ScreenContent::kDesktop, true, 6},    {ScreenContent::kScroll, true, 4},
      {ScreenContent::kPageSwitch, true, 0}, {ScreenContent::kScroll, false, 6},
  };
  int iBlockCopyI = 0;
  for (const auto& c : kCases) {
    const std::string kWhat = "content " + std::to_string(static_cast<int>(c.content)) + " ibc " +
                              std::to_string(c.ibc);
    ScopedSyntaxLog log;
    const h264test::SEncodeResult e = EncodeScreen(c, "ibc_" + std::to_string(&c - kCases), &log.log);
    ASSERT_EQ(e.initResult, 0) << kWhat;
    ASSERT_EQ(e.encodeResult, 0) << kWhat;
    const h264test::SReadResult r = h264test::ReadMacroblockSyntax(e.stream, c.ibc);
    ASSERT_TRUE(r.ok) << kWhat << ": " << r.error;
    ASSERT_EQ(r.pictures.size(), e.pictures.size()) << kWhat;
    int iI = 0, iP = 0;
    for (const auto& p : r.pictures) (p.iSliceType == 2 ? iI : iP) += 1;
    EXPECT_GT(iI, 0) << kWhat;
    EXPECT_GT(iP, 0) << kWhat;
    ExpectIbcSyntaxReadsBackAsLogged(r, log.log, kWhat);
    if (HasFatalFailure()) return;
    if (c.ibc) iBlockCopyI += CountBlockCopyMbs(r, 1, 2);
  }
  EXPECT_GT(iBlockCopyI, 0);
}

// With intra block copy an I picture has the reference limit 0: no
// reference index is coded, and every inter macroblock copies from the
// picture itself. A standard decoder, reading the same bits, does not
// reproduce the reconstruction.
TEST(IbcSyntaxTest, IntraPicturesCodeNoReferenceIndexAndStandardDecodersDiffer) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  ScopedSyntaxLog log;
  const SIbcCase kCase{ScreenContent::kDesktop, true, 4};
  const h264test::SEncodeResult e = EncodeScreen(kCase, "ibc_ffmpeg", &log.log);
  ASSERT_EQ(e.initResult, 0);
  const h264test::SReadResult r = h264test::ReadMacroblockSyntax(e.stream, true);
  ASSERT_TRUE(r.ok) << r.error;
  int iInterInIntra = 0;
  for (const auto& p : r.pictures) {
    if (p.iSliceType != 2) continue;
    for (const auto& m : p.vMbs) {
      EXPECT_TRUE(m.vRefIdx.empty()) << Describe(m);
      iInterInIntra += m.iSkip || !m.vMvd.empty() ? 1 : 0;
    }
  }
  EXPECT_GT(iInterInIntra, 0);
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(e.stream, e.dump, kW, kH);
  EXPECT_FALSE(cmp.ok) << "a standard decoder reproduced an intra-block-copy stream";
}

// ENCODER_OPTION_ENABLE_IBC false on a running block-copy stream: from the
// next picture no macroblock carries block-copy syntax (no transform-skip
// flag, no inter macroblock in an I picture, no reference index past the
// temporal references).
TEST(IbcSyntaxTest, SwitchingIntraBlockCopyOffLeavesNoBlockCopySyntaxFromTheNextPicture) {
  ScopedSyntaxLog log;
  VaroEnc::RunningEncoder enc([](SEncParamExt& e) {
    e.iUsageType = SCREEN_CONTENT_REAL_TIME;
    e.iEntropyCodingModeFlag = 1;
    e.bEnableIBC = true;
    e.iRCMode = RC_OFF_MODE;
  }, kW, kH);
  ASSERT_EQ(enc.initResult, 0);
  auto blockCopySyntax = [](const SMbSyntax& m, bool bIntraPicture, int32_t iActive) {
    for (const auto& b : m.vBlocks) {
      if (b.iTransformSkip != -1) return true;
    }
    if (bIntraPicture) return m.iSkip != 0 || !m.vMvd.empty() || !m.vRefIdx.empty();
    for (int32_t ref : m.vRefIdx) {
      if (ref >= iActive) return true;
    }
    return false;
  };
  int iBefore = 0;
  for (int i = 0; i < 4; ++i) {
    log.log.vMbs.clear();
    ASSERT_EQ(enc.Encode(), 0);
    for (const auto& m : log.log.vMbs) iBefore += blockCopySyntax(m, enc.info.eFrameType == VIDEO_FRAME_TYPE_IDR, 1);
  }
  EXPECT_GT(iBefore, 0);
  bool bOff = false;
  ASSERT_EQ(enc.pEnc->SetOption(ENCODER_OPTION_ENABLE_IBC, &bOff), 0);
  for (int i = 0; i < 4; ++i) {
    log.log.vMbs.clear();
    ASSERT_EQ(enc.Encode(), 0);
    const bool kbIntra = enc.info.eFrameType == VIDEO_FRAME_TYPE_IDR || enc.info.eFrameType == VIDEO_FRAME_TYPE_I;
    EXPECT_FALSE(log.log.vMbs.empty()) << i;
    for (const auto& m : log.log.vMbs) EXPECT_FALSE(blockCopySyntax(m, kbIntra, 1)) << i << ": " << Describe(m);
  }
}

}  // namespace

namespace {

// A screen of text being typed: a light page whose upper band stays, and
// whose lower band shows a fresh glyph each picture, repeated in 16x16
// cells. Only the picture being coded holds the new glyph, so every cell
// after the first can copy it from the cells already coded.
std::string MakeTypedGlyphClip(int iW, int iH, int iFrames) {
  const size_t kLuma = static_cast<size_t>(iW) * iH;
  std::vector<uint8_t> clip;
  std::mt19937 rng(11);
  for (int i = 0; i < iFrames; ++i) {
    std::vector<uint8_t> pic(kLuma * 3 / 2, 128);
    std::fill(pic.begin(), pic.begin() + static_cast<std::ptrdiff_t>(kLuma), 235);
    for (int y = 8; y < iH / 3; y += 12)
      for (int x = 8; x < iW - 8; x += 3) pic[static_cast<size_t>(y) * iW + x] = 40;
    uint8_t glyph[16][16];
    for (auto& row : glyph)
      for (uint8_t& s : row) s = rng() % 3 == 0 ? static_cast<uint8_t>(20 + rng() % 40) : 235;
    for (int y = iH / 3; y < iH; ++y)
      for (int x = 0; x < iW; ++x) pic[static_cast<size_t>(y) * iW + x] = glyph[y % 16][x % 16];
    clip.insert(clip.end(), pic.begin(), pic.end());
  }
  const std::string kPath = h264test::ScratchDir() + "/typed_glyphs_" + std::to_string(iW) + "x" +
                            std::to_string(iH) + ".yuv";
  return h264test::WriteFile(kPath, clip) ? kPath : "";
}

// What one coded macroblock of a P picture says, taken from the context.
struct SIbcPMbRecord {
  uint32_t uiType = 0;
  int8_t iRef[4] = {0, 0, 0, 0};
  SMVUnitXY sMv[16] = {};
  uint8_t uiCbp = 0;
};

struct SIbcPPictureRecord {
  int32_t iSliceType = 0;
  int32_t iActive = 0;
  std::vector<SIbcPMbRecord> vMbs;
};

// A sample of plane p of the reconstructed picture; outside the picture the
// samples of a picture being coded are 128.
int IbcSampleAt(const uint8_t* pPic, int iW, int iH, int p, int x, int y) {
  const int kiPw = p == 0 ? iW : iW / 2, kiPh = p == 0 ? iH : iH / 2;
  if (x < 0 || y < 0 || x >= kiPw || y >= kiPh) return 128;
  const size_t kBase = p == 0 ? 0 : p == 1 ? static_cast<size_t>(iW) * iH : static_cast<size_t>(iW) * iH * 5 / 4;
  return pPic[kBase + static_cast<size_t>(y) * kiPw + x];
}

// The median prediction of a 16x16 block that copies from its own picture
// (reference index iCopy): a neighbour on another reference, or none, counts
// as (-64, -64).
SMVUnitXY IbcCopyPredictor(const SIbcPPictureRecord& pic, int iMbW, int iMbH, int iMbX, int iMbY, int iCopy) {
  struct SNb {
    int iRef;
    SMVUnitXY sMv;
  };
  auto at = [&](int x, int y, int iBlock, int iQuad) {
    if (x < 0 || y < 0 || x >= iMbW || y >= iMbH) return SNb{-2, {-64, -64}};
    const SIbcPMbRecord& m = pic.vMbs[static_cast<size_t>(y) * iMbW + x];
    const int kiRef = (m.uiType & 0x207) != 0 ? -1 : m.iRef[iQuad];
    return SNb{kiRef, kiRef == iCopy ? m.sMv[iBlock] : SMVUnitXY{-64, -64}};
  };
  const SNb a = at(iMbX - 1, iMbY, 3, 1), b = at(iMbX, iMbY - 1, 12, 2);
  SNb c = at(iMbX + 1, iMbY - 1, 12, 2);
  if (c.iRef == -2) c = at(iMbX - 1, iMbY - 1, 15, 3);
  if (a.iRef != -2 && b.iRef == -2 && c.iRef == -2) return a.sMv;
  const int kiMatches = (a.iRef == iCopy) + (b.iRef == iCopy) + (c.iRef == iCopy);
  if (kiMatches == 1) return a.iRef == iCopy ? a.sMv : b.iRef == iCopy ? b.sMv : c.sMv;
  auto median = [](int p, int q, int r) { return p + q + r - std::min({p, q, r}) - std::max({p, q, r}); };
  return SMVUnitXY{static_cast<int16_t>(median(a.sMv.iMvX, b.sMv.iMvX, c.sMv.iMvX)),
                   static_cast<int16_t>(median(a.sMv.iMvY, b.sMv.iMvY, c.sMv.iMvY))};
}

// P pictures of a clip of typed glyphs code macroblocks whose reference
// index, one past the temporal references, names the picture itself: their
// vectors are whole samples inside the reconstructed area, and where no
// residual is coded the reconstruction is the copy (luma) and the eighth-
// sample interpolation (chroma) of the picture's own samples at the vector.
// A standard decoder does not read such streams.
TEST(IbcSyntaxTest, PPicturesCopyBlocksFromThemselves) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  ScopedSyntaxLog log;
  const std::string kPath = MakeTypedGlyphClip(kW, kH, kFrames);
  ASSERT_FALSE(kPath.empty());
  h264test::CInspectingCore core;
  std::vector<SIbcPPictureRecord> records;
  core.afterPicture = [&records](VaroEnc::sVaroEncCtx* pCtx, int32_t) {
    const VaroEnc::SDqLayer* kpLayer = pCtx->pCurDqLayer;
    SIbcPPictureRecord pic;
    pic.iSliceType = pCtx->eSliceType;
    pic.iActive = kpLayer->ppSliceInLayer[0]->sSliceHeader.uiNumRefIdxL0Active;
    for (int32_t i = 0; i < kpLayer->iMbWidth * kpLayer->iMbHeight; ++i) {
      const SMB& m = kpLayer->pMbList[i];
      SIbcPMbRecord r;
      r.uiType = m.uiMbType;
      std::copy(m.pRefIndex, m.pRefIndex + 4, r.iRef);
      std::copy(m.sMv, m.sMv + 16, r.sMv);
      r.uiCbp = m.uiCbp;
      pic.vMbs.push_back(r);
    }
    records.push_back(std::move(pic));
  };
  h264test::SEncodeSettings s;
  s.intraPeriod = 0;
  s.tweak = [](SEncParamExt& e) {
    e.iUsageType = SCREEN_CONTENT_REAL_TIME;
    e.iEntropyCodingModeFlag = 1;
    e.bEnableIBC = true;
    e.iLoopFilterDisableIdc = 1;  // the dump is then the picture the copies read
  };
  const h264test::SEncodeResult e = h264test::EncodeFile(kPath, kW, kH, s, "ibc_p_copies", &core);
  ASSERT_EQ(e.initResult, 0);
  ASSERT_EQ(e.encodeResult, 0);
  ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
  const size_t kPicBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  ASSERT_EQ(e.dump.size(), kPicBytes * kFrames);

  // The stream reads back into the log, reference indexes included.
  const h264test::SReadResult r = h264test::ReadMacroblockSyntax(e.stream, true);
  ASSERT_TRUE(r.ok) << r.error;
  ExpectIbcSyntaxReadsBackAsLogged(r, log.log);
  if (HasFatalFailure()) return;

  const int kMbW = kW / 16;
  int iCopyMbs = 0, iCheckedLuma = 0, iCheckedChroma = 0, iPPictures = 0, iPredicted = 0;
  for (size_t n = 0; n < records.size(); ++n) {
    const SIbcPPictureRecord& pic = records[n];
    if (pic.iSliceType != VaroEnc::P_SLICE) continue;
    ++iPPictures;
    ASSERT_EQ(pic.iActive, 1) << n;
    // The reader sees the same indexes the encoder chose.
    ASSERT_EQ(CountBlockCopyMbs(h264test::SReadResult{true, "", {r.pictures[n]}}, pic.iActive, 0),
              std::count_if(pic.vMbs.begin(), pic.vMbs.end(), [&](const SIbcPMbRecord& m) {
                return (m.uiType & 0x1F8) != 0 && std::find(m.iRef, m.iRef + 4, pic.iActive) != m.iRef + 4;
              }))
        << n;
    // 16x16 copies code their vector against the prediction in whole samples.
    for (const SMbSyntax& m : r.pictures[n].vMbs) {
      if (m.iSkip || m.iMbType != 0 || m.vRefIdx.size() != 1 || m.vRefIdx[0] != pic.iActive) continue;
      const SIbcPMbRecord& rec = pic.vMbs[static_cast<size_t>(m.iMbXY)];
      const SMVUnitXY p = IbcCopyPredictor(pic, kMbW, kH / 16, m.iMbXY % kMbW, m.iMbXY / kMbW, pic.iActive);
      ASSERT_EQ(m.vMvd.size(), 2u);
      EXPECT_EQ(m.vMvd[0], (rec.sMv[0].iMvX - p.iMvX) >> 2) << n << " mb " << m.iMbXY;
      EXPECT_EQ(m.vMvd[1], (rec.sMv[0].iMvY - p.iMvY) >> 2) << n << " mb " << m.iMbXY;
      ++iPredicted;
    }
    const uint8_t* kpRec = e.dump.data() + n * kPicBytes;
    int iCopiesHere = 0;
    for (size_t i = 0; i < pic.vMbs.size(); ++i) {
      const SIbcPMbRecord& m = pic.vMbs[i];
      if ((m.uiType & 0x1F8) == 0) continue;
      iCopyMbs += std::find(m.iRef, m.iRef + 4, pic.iActive) != m.iRef + 4 ? 1 : 0;
      const int kiX = 16 * (static_cast<int>(i) % kMbW), kiY = 16 * (static_cast<int>(i) / kMbW);
      for (int b = 0; b < 16; ++b) {
        const int bx = b % 4, by = b / 4, q = (by / 2) * 2 + bx / 2;
        if (m.iRef[q] != pic.iActive) continue;
        ++iCopiesHere;
        const SMVUnitXY v = m.sMv[b];
        ASSERT_EQ(v.iMvX % 4, 0) << n << " mb " << i;
        ASSERT_EQ(v.iMvY % 4, 0) << n << " mb " << i;
        const int dx = v.iMvX / 4, dy = v.iMvY / 4;
        ASSERT_TRUE(dy <= -16 || (dx <= -16 && dy <= 0)) << n << " mb " << i << " (" << dx << ", " << dy << ")";
        if (!((m.uiCbp >> q) & 1)) {
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
              const int px = kiX + 4 * bx + x, py = kiY + 4 * by + y;
              ASSERT_EQ(IbcSampleAt(kpRec, kW, kH, 0, px, py), IbcSampleAt(kpRec, kW, kH, 0, px + dx, py + dy))
                  << n << " mb " << i << " block " << b;
            }
          ++iCheckedLuma;
        }
        if ((m.uiCbp >> 4) == 0) {
          const int fx = v.iMvX & 7, fy = v.iMvY & 7, ix = v.iMvX >> 3, iy = v.iMvY >> 3;
          for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < 2; ++y)
              for (int x = 0; x < 2; ++x) {
                const int cx = kiX / 2 + 2 * bx + x, cy = kiY / 2 + 2 * by + y;
                auto at = [&](int ox, int oy) { return IbcSampleAt(kpRec, kW, kH, p, cx + ix + ox, cy + iy + oy); };
                const int kiPred = ((8 - fx) * (8 - fy) * at(0, 0) + fx * (8 - fy) * at(1, 0) +
                                    (8 - fx) * fy * at(0, 1) + fx * fy * at(1, 1) + 32) >> 6;
                ASSERT_EQ(IbcSampleAt(kpRec, kW, kH, p, cx, cy), kiPred) << n << " mb " << i << " plane " << p;
              }
          ++iCheckedChroma;
        }
      }
    }
    EXPECT_GT(iCopiesHere, 0) << "picture " << n;
  }
  EXPECT_EQ(iPPictures, kFrames - 1);
  EXPECT_GT(iCheckedLuma, 0);
  EXPECT_GT(iCheckedChroma, 0);
  EXPECT_GT(iPredicted, 0);
  // The reference index past num_ref_idx_active is outside what a standard
  // decoder accepts: it does not reproduce the reconstruction.
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(e.stream, e.dump, kW, kH);
  EXPECT_FALSE(cmp.ok) << "a standard decoder reproduced a block-copy P stream";
  std::printf(
      "[ block copy in P ] pictures %d, copying macroblocks %d, 4x4 copies checked luma %d chroma %d, "
      "16x16 predictions %d; decoder: %s\n",
      iPPictures, iCopyMbs, iCheckedLuma, iCheckedChroma, iPredicted, cmp.message.c_str());
}

// Which feature storage each motion search reads, seen through the
// candidate check and the line searches: a block copy reads the storage of
// the picture being coded (whose thresholds the frame set-up wrote for it),
// every other search that of the temporal reference at list position 0.
struct SMultiRefFeatureSpy {
  std::mutex mutex;
  VaroEnc::sVaroEncCtx* pCtx = nullptr;
  PCheckCandidateMvFunc pfReal = nullptr;
  PLineSearchFunc pfRealLine[2] = {nullptr, nullptr};
  int iCopySearches = 0;
  int iTemporalSearches = 0;
  int iWrongStorage = 0;
  int iWrongReference = 0;
};
SMultiRefFeatureSpy* g_pMultiRefFeatureSpy = nullptr;

void MultiRefSpyRecord(const VaroEnc::SBlockMe* kpMe) {
  SMultiRefFeatureSpy* s = g_pMultiRefFeatureSpy;
  std::lock_guard<std::mutex> lock(s->mutex);
  const VaroEnc::SDqLayer* kpLayer = s->pCtx->pCurDqLayer;
  const VaroEnc::SFeatureSearchPreparation* kpPrep = kpLayer->pFeatureSearchPreparation;
  const SScreenBlockFeatureStorage* kpRefStorage = kpPrep != nullptr ? kpPrep->pRefStorage : nullptr;
  if (kpMe->bIbcRef) {
    ++s->iCopySearches;
    s->iWrongStorage += kpMe->pRefFeatureIndex != kpLayer->pDecPic->pScreenBlockFeatureStorage ? 1 : 0;
  } else {
    ++s->iTemporalSearches;
    s->iWrongStorage += kpMe->pRefFeatureIndex != kpRefStorage ? 1 : 0;
    // The layer's pointer follows the reference the picture was given.
    const SPicture* kpRef = s->pCtx->pRefPic;
    s->iWrongReference += kpRef == nullptr || kpRefStorage != kpRef->pScreenBlockFeatureStorage ? 1 : 0;
  }
}

bool MultiRefSpyCheckCandidate(PSampleSadSatdCostFunc pfSad, VaroEnc::SBlockMe* pMe, uint32_t uiMvMin,
                               uint32_t uiMvMax, int32_t iEncStride, int32_t iRefStride, int32_t* pBestCost) {
  MultiRefSpyRecord(pMe);
  return g_pMultiRefFeatureSpy->pfReal(pfSad, pMe, uiMvMin, uiMvMax, iEncStride, iRefStride, pBestCost);
}

// The line searches of the cross stage, which searches limited to a window
// (block copy) reach without the candidate check.
template <int kiDir>
void MultiRefSpyLineSearch(SVaroFuncPtrList* pFuncList, VaroEnc::SBlockMe* pMe, uint16_t* pMvdTable,
                           int32_t iEncStride, int32_t iRefStride, int32_t iMinPos, int16_t iMaxPos,
                           bool bVerticalSearch) {
  MultiRefSpyRecord(pMe);
  g_pMultiRefFeatureSpy->pfRealLine[kiDir](pFuncList, pMe, pMvdTable, iEncStride, iRefStride, iMinPos, iMaxPos,
                                           bVerticalSearch);
}

// P pictures that declare three temporal references (of four the sequence
// allows): with block copy the copying index is 3, one past them, the
// reader takes it with that limit, and the copy searches read the coded
// picture's feature storage; without block copy a standard decoder
// reproduces the reconstruction.
TEST(IbcSyntaxTest, SeveralTemporalReferencesSearchTheStorageOfEachReference) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const std::string kPath = MakeTypedGlyphClip(kW, kH, kFrames);
  ASSERT_FALSE(kPath.empty());
  constexpr uint8_t kDeclaredRefs = 3;
  for (const bool kbIbc : {true, false}) {
    SCOPED_TRACE(kbIbc ? "block copy" : "temporal only");
    ScopedSyntaxLog log;
    SMultiRefFeatureSpy spy;
    g_pMultiRefFeatureSpy = &spy;
    h264test::CInspectingCore core;
    std::vector<int> activeCounts;
    core.afterInit = [&spy](VaroEnc::sVaroEncCtx* pCtx) {
      spy.pCtx = pCtx;
      pCtx->uiRefCountRequest = kDeclaredRefs;
      SVaroFuncPtrList* f = pCtx->pFuncList;
      if (f->pfCheckCandidateMv != MultiRefSpyCheckCandidate) {
        spy.pfReal = f->pfCheckCandidateMv;
        f->pfCheckCandidateMv = MultiRefSpyCheckCandidate;
        spy.pfRealLine[0] = f->pfLineSearch[0];
        spy.pfRealLine[1] = f->pfLineSearch[1];
        f->pfLineSearch[0] = MultiRefSpyLineSearch<0>;
        f->pfLineSearch[1] = MultiRefSpyLineSearch<1>;
      }
    };
    core.afterPicture = [&activeCounts](VaroEnc::sVaroEncCtx* pCtx, int32_t) {
      if (pCtx->eSliceType == VaroEnc::P_SLICE) {
        activeCounts.push_back(pCtx->pCurDqLayer->ppSliceInLayer[0]->sSliceHeader.uiNumRefIdxL0Active);
      }
    };
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.tweak = [kbIbc](SEncParamExt& e) {
      e.iUsageType = SCREEN_CONTENT_REAL_TIME;
      e.iEntropyCodingModeFlag = 1;
      e.iNumRefFrame = 4;
      e.bEnableIBC = kbIbc;
      e.iLoopFilterDisableIdc = 1;
    };
    const h264test::SEncodeResult e =
        h264test::EncodeFile(kPath, kW, kH, s, kbIbc ? "multi_ref_ibc" : "multi_ref_plain", &core);
    g_pMultiRefFeatureSpy = nullptr;
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.encodeResult, 0);
    ASSERT_EQ(activeCounts.size(), static_cast<size_t>(kFrames - 1));
    for (int n : activeCounts) EXPECT_EQ(n, kDeclaredRefs);
    EXPECT_GT(spy.iTemporalSearches, 0);
    EXPECT_EQ(spy.iWrongStorage, 0);
    EXPECT_EQ(spy.iWrongReference, 0);
    if (kbIbc) {
      EXPECT_GT(spy.iCopySearches, 0);
      const h264test::SReadResult r = h264test::ReadMacroblockSyntax(e.stream, true);
      ASSERT_TRUE(r.ok) << r.error;
      ExpectIbcSyntaxReadsBackAsLogged(r, log.log);
      if (HasFatalFailure()) return;
      // Copies name index 3 in P pictures; no index between the first
      // temporal reference and the copy is used.
      int iCopies = 0;
      for (const auto& p : r.pictures) {
        if (p.iSliceType != VaroEnc::P_SLICE) continue;
        for (const SMbSyntax& m : p.vMbs) {
          for (int32_t ref : m.vRefIdx) {
            EXPECT_TRUE(ref == 0 || ref == kDeclaredRefs) << "mb " << m.iMbXY << " ref " << ref;
            iCopies += ref == kDeclaredRefs ? 1 : 0;
          }
        }
      }
      EXPECT_GT(iCopies, 0);
    } else {
      EXPECT_EQ(spy.iCopySearches, 0);
      const h264test::SCompareResult cmp = h264test::DecodeAndCompare(e.stream, e.dump, kW, kH);
      EXPECT_TRUE(cmp.ok) << cmp.message;
      EXPECT_EQ(cmp.pictures, kFrames);
    }
  }
}

}  // namespace
