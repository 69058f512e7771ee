// Intra block copy, a test-only mode: the project's syntax decoder reads
// the encoder's streams back into the encoder's own per-macroblock syntax
// log, on I and P pictures of every screen fixture; a standard decoder does
// not reproduce the encoder's reconstruction, which is why the mode stays off
// every publishing path; and switching it off while running leaves no
// block-copy syntax from the next picture.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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
    std::vector<SMbSyntax> read;
    int iI = 0, iP = 0;
    for (const auto& p : r.pictures) {
      read.insert(read.end(), p.vMbs.begin(), p.vMbs.end());
      (p.iSliceType == 2 ? iI : iP) += 1;
    }
    EXPECT_GT(iI, 0) << kWhat;
    EXPECT_GT(iP, 0) << kWhat;
    ASSERT_EQ(read.size(), log.log.vMbs.size()) << kWhat;
    for (size_t i = 0; i < read.size(); ++i) {
      ASSERT_EQ(read[i], log.log.vMbs[i]) << kWhat << " record " << i << "\nread:   " << Describe(read[i])
                                          << "\nlogged: " << Describe(log.log.vMbs[i]);
    }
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
