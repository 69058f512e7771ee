// Screen-content streams: a still desktop with a small moving box, a page
// of text-like rows scrolling 8 rows per picture, and page switches. Each
// decodes bit-exact against the dump over a pairwise selection of entropy
// coding, temporal layers and long-term references, and codes P pictures
// against the reference the pre-processor chose.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/encoder/screen_hooks.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/syntax_test_util.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "codec/h264/testing/kernel_harness.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;

constexpr int kW = 640, kH = 360, kFrames = 24;

using Content = h264test::ScreenContent;

std::string MakeClip(Content c, int w = kW, int h = kH, int frames = kFrames) {
  return h264test::MakeScreenClip(c, w, h, frames);
}

struct SScreenCase {
  Content content;
  bool cabac;
  int temporalLayers;
  bool ltr;
};

class H264ScreenStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

// The macroblocks the encoder's static-skip slot decided, by how it coded
// them. With iRefQpAbove >= 0 the slot is shown the reference's QP of each
// macroblock as the macroblock's QP plus that much.
struct SStaticSkipSpy {
  PStaticSkipDecisionFunc pfInstalled = nullptr;
  int iRefQpAbove = -1;
  std::atomic<int> iSkips{0}, iP16x16{0}, iOther{0};
  std::atomic<int> iMinQp{52}, iMaxQp{-1};  // of the P macroblocks it was asked about
  std::atomic<bool> bNoRefQp{false};
};
SStaticSkipSpy* g_pStaticSkipSpy = nullptr;

bool SpyStaticSkip(VaroEnc::sVaroEncCtx* pCtx, VaroEnc::SVaroMD* pMd, VaroEnc::SSlice* pSlice, SMB* pCurMb,
                   VaroEnc::SMbCache* pMbCache) {
  SStaticSkipSpy& spy = *g_pStaticSkipSpy;
  uint8_t* pRefQp = nullptr;
  uint8_t uiSavedQp = 0;
  const SPicture* kpRef = pCtx->pCurDqLayer->pRefPic;
  const bool kbP = pSlice->sSliceHeader.eSliceType == VaroEnc::P_SLICE;
  if (kbP) {
    const int kiQp = pCurMb->uiLumaQp;
    for (int m = spy.iMinQp; kiQp < m && !spy.iMinQp.compare_exchange_weak(m, kiQp);) {
    }
    for (int m = spy.iMaxQp; kiQp > m && !spy.iMaxQp.compare_exchange_weak(m, kiQp);) {
    }
  }
  if (spy.iRefQpAbove >= 0 && kpRef != nullptr && kbP) {
    if (kpRef->pRefMbQp == nullptr) {
      spy.bNoRefQp = true;
    } else {
      pRefQp = &kpRef->pRefMbQp[pCurMb->iMbXY];
      uiSavedQp = *pRefQp;
      *pRefQp = static_cast<uint8_t>(pCurMb->uiLumaQp + spy.iRefQpAbove);
    }
  }
  const bool kbDecided = spy.pfInstalled(pCtx, pMd, pSlice, pCurMb, pMbCache);
  if (pRefQp != nullptr) *pRefQp = uiSavedQp;
  if (kbDecided) {
    ++(pCurMb->uiMbType == MB_TYPE_SKIP ? spy.iSkips : pCurMb->uiMbType == MB_TYPE_16x16 ? spy.iP16x16 : spy.iOther);
  }
  return kbDecided;
}

// Encodes the clip with the spy in the static-skip slot.
h264test::SEncodeResult EncodeWithStaticSkipSpy(const std::string& kPath, const h264test::SEncodeSettings& s,
                                                const std::string& name, SStaticSkipSpy* pSpy) {
  h264test::CInspectingCore core;
  core.afterInit = [pSpy](VaroEnc::sVaroEncCtx* pCtx) {
    SVaroFuncPtrList* f = pCtx->pFuncList;
    if (f->pfStaticSkipDecision == SpyStaticSkip) return;
    pSpy->pfInstalled = f->pfStaticSkipDecision;
    f->pfStaticSkipDecision = SpyStaticSkip;
  };
  g_pStaticSkipSpy = pSpy;
  h264test::SEncodeResult r = h264test::EncodeFile(kPath, kW, kH, s, name, &core);
  g_pStaticSkipSpy = nullptr;
  return r;
}

// Macroblocks of the P pictures.
int PMacroblocks(const h264test::SEncodeResult& r) {
  int n = 0;
  for (const auto& p : r.pictures)
    if (p.eFrameType == VIDEO_FRAME_TYPE_P) n += static_cast<int>(p.mbTypes.size());
  return n;
}

TEST_F(H264ScreenStreamTest, ScreenStreamsDecodeBitExact) {
  const SScreenCase kCases[] = {
      {Content::kDesktop, false, 1, false}, {Content::kDesktop, true, 3, true},
      {Content::kScroll, true, 1, false},   {Content::kScroll, false, 2, true},
      {Content::kPageSwitch, false, 3, false}, {Content::kPageSwitch, true, 2, false},
  };
  for (const auto& c : kCases) {
    const std::string kWhat = "content " + std::to_string(static_cast<int>(c.content)) + " cabac " +
                              std::to_string(c.cabac) + " tl " + std::to_string(c.temporalLayers) + " ltr " +
                              std::to_string(c.ltr);
    const std::string kPath = MakeClip(c.content);
    ASSERT_FALSE(kPath.empty()) << kWhat;
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.tweak = [&c](SEncParamExt& e) {
      e.iUsageType = SCREEN_CONTENT_REAL_TIME;
      e.iEntropyCodingModeFlag = c.cabac ? 1 : 0;
      e.iTemporalLayerNum = c.temporalLayers;
      e.bEnableLongTermReference = c.ltr;
    };
    const h264test::SEncodeResult r = h264test::EncodeFile(kPath, kW, kH, s, "screen_" + std::to_string(&c - kCases));
    ASSERT_EQ(r.initResult, 0) << kWhat;
    ASSERT_EQ(r.encodeResult, 0) << kWhat;
    ASSERT_EQ(static_cast<int>(r.pictures.size()), kFrames) << kWhat;
    int iP = 0;
    for (const auto& p : r.pictures) iP += p.eFrameType == VIDEO_FRAME_TYPE_P ? 1 : 0;
    EXPECT_GE(iP, kFrames - 2) << kWhat;  // only the first picture is an IDR picture
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
    EXPECT_TRUE(cmp.ok) << kWhat << ": " << cmp.message;
    EXPECT_EQ(cmp.pictures, kFrames) << kWhat;
  }
}

// A lossless link with long-term references keeps every reconstruction as
// a long-term picture in the place its marking chose: P pictures follow the
// first IDR picture on every fixture, and each decodes bit-exact.
TEST_F(H264ScreenStreamTest, LosslessLinkWithLongTermReferencesDecodesBitExact) {
  const SScreenCase kCases[] = {
      {Content::kDesktop, true, 1, true},   {Content::kDesktop, false, 3, true},
      {Content::kScroll, false, 1, true},   {Content::kScroll, true, 2, true},
      {Content::kPageSwitch, true, 3, true}, {Content::kPageSwitch, false, 1, true},
  };
  for (const auto& c : kCases) {
    const std::string kWhat = "content " + std::to_string(static_cast<int>(c.content)) + " cabac " +
                              std::to_string(c.cabac) + " tl " + std::to_string(c.temporalLayers);
    const std::string kPath = MakeClip(c.content);
    ASSERT_FALSE(kPath.empty()) << kWhat;
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.tweak = [&c](SEncParamExt& e) {
      e.iUsageType = SCREEN_CONTENT_REAL_TIME;
      e.iEntropyCodingModeFlag = c.cabac ? 1 : 0;
      e.iTemporalLayerNum = c.temporalLayers;
      e.bEnableLongTermReference = true;
      e.bIsLosslessLink = true;
    };
    const h264test::SEncodeResult r =
        h264test::EncodeFile(kPath, kW, kH, s, "screen_lossless_" + std::to_string(&c - kCases));
    ASSERT_EQ(r.initResult, 0) << kWhat;
    ASSERT_EQ(r.encodeResult, 0) << kWhat;
    ASSERT_EQ(static_cast<int>(r.pictures.size()), kFrames) << kWhat;
    int iP = 0;
    for (const auto& p : r.pictures) iP += p.eFrameType == VIDEO_FRAME_TYPE_P ? 1 : 0;
    // Page switches may start new IDR periods once the scene places are full.
    EXPECT_GE(iP, c.content == Content::kPageSwitch ? kFrames / 2 : kFrames - 1) << kWhat;
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
    EXPECT_TRUE(cmp.ok) << kWhat << ": " << cmp.message;
    EXPECT_EQ(cmp.pictures, kFrames) << kWhat;

    // Every reference picture is marked long-term, in several places, and
    // P pictures name their reference by its long-term number.
    int iMarks = 0, iLongTermFlags = 0, iByLongTermNum = 0;
    std::set<int64_t> places;
    for (const VaroEnc::testing_syntax::TraceField& f : VaroEnc::testing_syntax::TraceHeaders(r.stream)) {
      if (f.name.rfind("memory_management_control_operation", 0) == 0 && f.value == 6) ++iMarks;
      if (f.name.rfind("long_term_frame_idx", 0) == 0) places.insert(f.value);
      if (f.name == "long_term_reference_flag" && f.value == 1) ++iLongTermFlags;
      if (f.name.rfind("modification_of_pic_nums_idc", 0) == 0 && f.value == 2) ++iByLongTermNum;
    }
    EXPECT_GT(iMarks, kFrames / 3) << kWhat;
    EXPECT_GE(static_cast<int>(places.size()), 3) << kWhat;
    EXPECT_EQ(iLongTermFlags, kFrames - iP) << kWhat;  // the IDR pictures
    EXPECT_GE(iByLongTermNum, iP) << kWhat;
  }
}

// The automatic reference count of a lossless link with long-term
// references is 4 + log2 of the GOP: 7 for a GOP of 8, within the 8 a
// screen stream may use, so no further limit applies.
TEST_F(H264ScreenStreamTest, LosslessLinkWithAGopOfEightCodes) {
  const std::string kPath = MakeClip(Content::kDesktop);
  ASSERT_FALSE(kPath.empty());
  h264test::SEncodeSettings s;
  s.intraPeriod = 0;
  s.frames = 9;
  s.tweak = [](SEncParamExt& e) {
    e.iUsageType = SCREEN_CONTENT_REAL_TIME;
    e.iTemporalLayerNum = 4;
    e.bEnableLongTermReference = true;
    e.bIsLosslessLink = true;
  };
  const h264test::SEncodeResult r = h264test::EncodeFile(kPath, kW, kH, s, "screen_lossless_gop8");
  ASSERT_EQ(r.initResult, 0);
  ASSERT_EQ(r.encodeResult, 0);
  ASSERT_EQ(static_cast<int>(r.pictures.size()), 9);
  const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
  EXPECT_TRUE(cmp.ok) << cmp.message;
}

TEST_F(H264ScreenStreamTest, StillDesktopTakesTheStaticSkipAndScrolledTextTheScrollVector) {
  for (Content c : {Content::kDesktop, Content::kScroll}) {
    const std::string kPath = MakeClip(c);
    ASSERT_FALSE(kPath.empty());
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.tweak = [](SEncParamExt& e) { e.iUsageType = SCREEN_CONTENT_REAL_TIME; };
    SStaticSkipSpy spy;
    const h264test::SEncodeResult r =
        EncodeWithStaticSkipSpy(kPath, s, "screen_skip_" + std::to_string(static_cast<int>(c)), &spy);
    ASSERT_EQ(r.encodeResult, 0);
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
    EXPECT_TRUE(cmp.ok) << cmp.message;
    if (c == Content::kDesktop) {
      // Skipped by the static-skip decision itself, not by the search after it.
      const int kiMbs = PMacroblocks(r);
      ASSERT_GT(kiMbs, 0);
      EXPECT_GT(spy.iSkips.load(), kiMbs * 95 / 100) << spy.iSkips.load() << " of " << kiMbs;
    } else {
      // Blocks predicted 8 rows away, whole samples, in the P pictures.
      const auto kMvs = h264test::DecodeMotionVectors(r.stream);
      ASSERT_EQ(static_cast<int>(kMvs.size()), kFrames);
      int iBlocks = 0, iScrolled = 0;
      for (int i = 1; i < kFrames; ++i) {
        for (const auto& mv : kMvs[i]) {
          ++iBlocks;
          iScrolled += mv.mvx == 0 && (mv.mvy == 32 || mv.mvy == -32) ? 1 : 0;
        }
      }
      ASSERT_GT(iBlocks, 0);
      EXPECT_GT(iScrolled, iBlocks / 2) << iScrolled << " of " << iBlocks;
    }
  }
}

// With the screen-content options the static-skip decision leaves
// macroblocks below QP 15 to the search: none decided at QP 14, the still
// desktop at QP 15. (The P pictures here code their macroblocks one below
// the configured QP; the spy checks the QP it was shown.)
TEST_F(H264ScreenStreamTest, StaticSkipDecidesFromQpFifteenWithScreenOptions) {
  const std::string kPath = MakeClip(Content::kDesktop);
  ASSERT_FALSE(kPath.empty());
  for (const int kiMbQp : {14, 15}) {
    SCOPED_TRACE("macroblock QP " + std::to_string(kiMbQp));
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.qp = kiMbQp + 1;
    s.frames = 6;
    s.tweak = [](SEncParamExt& e) {
      e.iUsageType = SCREEN_CONTENT_REAL_TIME;
      e.bSCCOpt = true;
    };
    SStaticSkipSpy spy;
    const h264test::SEncodeResult r =
        EncodeWithStaticSkipSpy(kPath, s, "screen_scc_qp" + std::to_string(kiMbQp), &spy);
    ASSERT_EQ(r.encodeResult, 0);
    ASSERT_EQ(spy.iMinQp.load(), kiMbQp);
    ASSERT_EQ(spy.iMaxQp.load(), kiMbQp);
    const int kiMbs = PMacroblocks(r);
    ASSERT_GT(kiMbs, 0);
    const int kiDecided = spy.iSkips + spy.iP16x16 + spy.iOther;
    if (kiMbQp == 14) {
      EXPECT_EQ(kiDecided, 0);
    } else {
      EXPECT_GT(spy.iSkips.load(), kiMbs * 95 / 100) << spy.iSkips.load() << " of " << kiMbs;
    }
  }
}

// A static macroblock whose reference was coded 6 or more QP above it (and
// at 27 or more) is coded as P 16x16 with the zero vector, not skipped;
// 5 above, it is skipped. Both streams decode as their reconstruction.
TEST_F(H264ScreenStreamTest, StaticMacroblockOverACoarseReferenceIsCodedAsP16x16) {
  const std::string kPath = MakeClip(Content::kDesktop);
  ASSERT_FALSE(kPath.empty());
  for (const int kiAbove : {5, 6}) {
    SCOPED_TRACE("reference QP " + std::to_string(kiAbove) + " above");
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.qp = 26;
    s.frames = 6;
    s.tweak = [](SEncParamExt& e) { e.iUsageType = SCREEN_CONTENT_REAL_TIME; };
    SStaticSkipSpy spy;
    spy.iRefQpAbove = kiAbove;
    const h264test::SEncodeResult r =
        EncodeWithStaticSkipSpy(kPath, s, "screen_ref_qp" + std::to_string(kiAbove), &spy);
    ASSERT_EQ(r.encodeResult, 0);
    EXPECT_FALSE(spy.bNoRefQp.load()) << "the reference keeps no QP per macroblock";
    const int kiMbs = PMacroblocks(r);
    ASSERT_GT(kiMbs, 0);
    EXPECT_EQ(spy.iOther.load(), 0);
    if (kiAbove == 5) {
      EXPECT_GT(spy.iSkips.load(), kiMbs * 95 / 100) << spy.iSkips.load() << " of " << kiMbs;
      EXPECT_EQ(spy.iP16x16.load(), 0);
    } else {
      EXPECT_EQ(spy.iSkips.load(), 0);
      EXPECT_GT(spy.iP16x16.load(), kiMbs * 95 / 100) << spy.iP16x16.load() << " of " << kiMbs;
    }
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
    EXPECT_TRUE(cmp.ok) << cmp.message;
  }
}

// The large sizes take minutes: every fixture, with and without the
// lossless link with long-term references, decodes bit-exact.
TEST(H264ScreenStreamSlowTest, LargeScreenStreamsDecodeBitExact) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  constexpr int kLargeFrames = 12;
  for (const auto& kSize : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}}) {
    for (Content c : {Content::kDesktop, Content::kScroll, Content::kPageSwitch}) {
      for (const bool kbLossless : {false, true}) {
        const std::string kWhat = std::to_string(kSize.first) + "x" + std::to_string(kSize.second) + " content " +
                                  std::to_string(static_cast<int>(c)) + " lossless " + std::to_string(kbLossless);
        const std::string kPath = MakeClip(c, kSize.first, kSize.second, kLargeFrames);
        ASSERT_FALSE(kPath.empty()) << kWhat;
        h264test::SEncodeSettings s;
        s.intraPeriod = 0;
        s.frames = kLargeFrames;
        s.tweak = [kbLossless, c](SEncParamExt& e) {
          e.iUsageType = SCREEN_CONTENT_REAL_TIME;
          e.iEntropyCodingModeFlag = c == Content::kScroll ? 1 : 0;
          e.iTemporalLayerNum = kbLossless ? 1 : 2;
          e.bEnableLongTermReference = kbLossless;
          e.bIsLosslessLink = kbLossless;
        };
        const h264test::SEncodeResult r = h264test::EncodeFile(kPath, kSize.first, kSize.second, s, "screen_large");
        ASSERT_EQ(r.encodeResult, 0) << kWhat;
        const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kSize.first, kSize.second);
        EXPECT_TRUE(cmp.ok) << kWhat << ": " << cmp.message;
        EXPECT_EQ(cmp.pictures, kLargeFrames) << kWhat;
      }
    }
  }
}

}  // namespace

namespace {

// The screen searches at every level the processor runs, the SSE4.1 line
// searches among them: the bytes of the portable kernels, and (without
// intra block copy, whose macroblock extensions a standard decoder does not
// read) pictures that decode bit-exact.
TEST_F(H264ScreenStreamTest, EveryLevelGivesThePortableBytes) {
  struct SLevelCase {
    Content content;
    bool cabac, ibc, hexagon;
  };
  const SLevelCase kCases[] = {{Content::kScroll, false, false, false},
                               {Content::kPageSwitch, true, false, true},
                               {Content::kScroll, true, true, false}};
  struct SMaskGuard {
    VaroCpuFlags saved = VaroGetCpuFlagsMaskForTesting();
    ~SMaskGuard() { VaroSetCpuFlagsMaskForTesting(saved); }
  } guard;
  // The levels this processor runs, judged before the mask below hides them.
  std::vector<h264test::KernelLevel> levels;
  for (const auto& level : h264test::AllLevels())
    if (level.flags != 0 && h264test::HostCanRun(level.flags)) levels.push_back(level);
  ASSERT_FALSE(levels.empty());
  for (const SLevelCase& c : kCases) {
    const std::string kWhat = "content " + std::to_string(static_cast<int>(c.content)) + " cabac " +
                              std::to_string(c.cabac) + " ibc " + std::to_string(c.ibc);
    const std::string kPath = MakeClip(c.content);
    ASSERT_FALSE(kPath.empty()) << kWhat;
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.frames = 6;
    s.tweak = [&c](SEncParamExt& e) {
      e.iUsageType = SCREEN_CONTENT_REAL_TIME;
      e.iEntropyCodingModeFlag = c.cabac ? 1 : 0;
      e.bEnableIBC = c.ibc;
      e.bSCCOpt = c.ibc;
      if (c.hexagon) e.iMeMethod = 8;
    };
    VaroSetCpuFlagsMaskForTesting(0);
    const h264test::SEncodeResult kPortable = h264test::EncodeFile(kPath, kW, kH, s, "screen_levels_c");
    ASSERT_EQ(kPortable.initResult, 0) << kWhat;
    for (const auto& level : levels) {
      VaroSetCpuFlagsMaskForTesting(level.flags);
      const h264test::SEncodeResult r =
          h264test::EncodeFile(kPath, kW, kH, s, std::string("screen_levels_") + level.name);
      ASSERT_EQ(r.initResult, 0) << kWhat << " " << level.name;
      EXPECT_EQ(r.encodeResult, 0) << kWhat << " " << level.name;
      ASSERT_EQ(r.stream, kPortable.stream) << kWhat << " at level " << level.name;
      if (c.ibc) continue;
      const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
      EXPECT_TRUE(cmp.ok) << kWhat << " " << level.name << ": " << cmp.message;
    }
  }
}

}  // namespace
