// The slice loops through a real encoder with a spying macroblock writer:
// size-limited slices, the retry of a refused macroblock and the refusal of
// a full slice buffer.
#include "codec/h264/encoder/slice_coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder/entropy_dispatch.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/syntax_test_util.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using h264test::CInspectingCore;
using h264test::FixtureKind;
using h264test::SEncodeResult;
using h264test::SEncodeSettings;
using h264test::SFixture;

// One call of the macroblock writer.
struct SWrite {
  int32_t iSliceIdx;
  int32_t iMbXY;
  int32_t iQp;
  int32_t iPosBefore;
  int32_t iPosAfter;
  int32_t iResult;
};
std::vector<SWrite> g_writes;
PWriteMbSyntaxFunc g_realWrite;
// The macroblock to refuse with 64, and how many of its attempts.
int32_t g_refuseMb = -1;
int32_t g_refusals = 0;

int32_t SpyWrite(sVaroEncCtx* pCtx, SSlice* pSlice, SMB* pMb) {
  SWrite w{pSlice->iSliceIdx, pMb->iMbXY, pMb->uiLumaQp, BsGetBitsPos(pSlice->pBsWriter), 0, 0};
  w.iResult = g_realWrite(pCtx, pSlice, pMb);
  w.iPosAfter = BsGetBitsPos(pSlice->pBsWriter);
  if (w.iResult == 0 && pMb->iMbXY == g_refuseMb && g_refusals > 0) {
    --g_refusals;
    w.iResult = ENC_RETURN_VLCOVERFLOWFOUND;  // its bits stay written, as a real refusal's do
  }
  g_writes.push_back(w);
  return w.iResult;
}

void InstallSpy(CInspectingCore* pCore, int32_t iRefuseMb = -1, int32_t iRefusals = 0) {
  g_writes.clear();
  g_refuseMb = iRefuseMb;
  g_refusals = iRefusals;
  pCore->afterInit = [](sVaroEncCtx* pCtx) {
    g_realWrite = pCtx->pFuncList->pfWriteMbSyntax;
    pCtx->pFuncList->pfWriteMbSyntax = SpyWrite;
  };
}

class SliceCodingIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMEN_REQUIRE_TOOL("ffmpeg");
    f_ = h264test::MakeFixture(FixtureKind::kTestsrc2, 640, 360, 1);
    noise_ = h264test::MakeFixture(FixtureKind::kNoise, 640, 360, 1);
    ASSERT_FALSE(f_.path.empty());
    ASSERT_FALSE(noise_.path.empty());
  }
  SEncodeResult Encode(const SFixture& f, const SEncodeSettings& s, const std::string& name, CInspectingCore* pCore) {
    SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, name, pCore);
    return r;
  }
  void ExpectDecodes(const SEncodeResult& r, const SFixture& f) {
    const h264test::SCompareResult c = h264test::DecodeAndCompare(r.stream, r.dump, f.width, f.height);
    EXPECT_TRUE(c.ok) << c.message;
  }
  SFixture f_, noise_;
};

// Per slice, the writes in order; a macroblock written in two slices was
// stepped back from the first.
std::map<int32_t, std::vector<SWrite>> BySlice() {
  std::map<int32_t, std::vector<SWrite>> m;
  for (const SWrite& w : g_writes) m[w.iSliceIdx].push_back(w);
  return m;
}

TEST_F(SliceCodingIntegrationTest, SizeLimitedSliceClosesAtTheFirstMacroblockPast900Bytes) {
  CInspectingCore core;
  InstallSpy(&core);
  SEncodeSettings s;
  s.qp = 22;
  s.sliceMode = SM_SIZELIMITED_SLICE;
  s.sliceSize = 1020;  // validation keeps 20 bytes for the NAL header: 1000 in the slice segment
  const SEncodeResult r = Encode(f_, s, "sized1000", &core);
  ASSERT_EQ(r.initResult, 0);
  ASSERT_EQ(r.encodeResult, 0);
  ExpectDecodes(r, f_);
  const auto kSlices = BySlice();
  ASSERT_GT(kSlices.size(), 3u);
  for (auto it = kSlices.begin(); it != kSlices.end(); ++it) {
    const std::vector<SWrite>& w = it->second;
    const int32_t kStart = w.front().iPosBefore;
    auto next = std::next(it);
    for (size_t i = 0; i < w.size(); ++i) {
      const int32_t kBytes = (w[i].iPosAfter - kStart + 7) / 8;
      const bool kbLast = i + 1 == w.size();
      if (!kbLast || next == kSlices.end()) {
        EXPECT_LE(kBytes, 900) << "slice " << it->first << " macroblock " << w[i].iMbXY;
        continue;
      }
      // The slice's last write took it past 900 bytes; that macroblock
      // opens the next slice, where it is coded again.
      EXPECT_GT(kBytes, 900) << "slice " << it->first;
      EXPECT_EQ(next->second.front().iMbXY, w[i].iMbXY) << "slice " << it->first;
    }
  }
}

TEST_F(SliceCodingIntegrationTest, FirstMacroblockOfASliceIsNeverSteppedBack) {
  CInspectingCore core;
  InstallSpy(&core);
  SEncodeSettings s;
  s.qp = 12;
  s.sliceMode = SM_SIZELIMITED_SLICE;
  s.sliceSize = 420;  // slices close past 300 bytes: less than any macroblock of noise at QP 12
  const SEncodeResult r = Encode(noise_, s, "sized420", &core);
  ASSERT_EQ(r.initResult, 0);
  ASSERT_EQ(r.encodeResult, 0);
  ExpectDecodes(r, noise_);
  const auto kSlices = BySlice();
  // One macroblock per slice, each coded once as its slice's first and once
  // more (stepped back) as the second of the slice before; the last
  // macroblock of the partition stays in its slice although the slice is
  // too large then.
  ASSERT_EQ(kSlices.size(), 919u);
  for (const auto& [idx, w] : kSlices) {
    ASSERT_GE(w.size(), 1u);
    EXPECT_EQ(w.front().iMbXY, idx);
    EXPECT_EQ(w.size(), 2u) << idx;
  }
  EXPECT_EQ(kSlices.at(918).back().iMbXY, 919);
  int iSlices = 0;
  for (size_t i = 0; i + 4 <= r.stream.size(); ++i) {
    iSlices += r.stream[i] == 0 && r.stream[i + 1] == 0 && r.stream[i + 2] == 0 && r.stream[i + 3] == 1 &&
               (r.stream[i + 4] & 31) == 5;
  }
  EXPECT_EQ(iSlices, 919);
}

TEST_F(SliceCodingIntegrationTest, MidRowBoundaryRemovesTopAvailabilityBelow) {
  CInspectingCore core;
  InstallSpy(&core);
  std::vector<uint8_t> avail, sliceIdc;
  core.afterPicture = [&](sVaroEncCtx* pCtx, int32_t) {
    const SDqLayer* kpLayer = pCtx->pCurDqLayer;
    for (int32_t i = 0; i < kpLayer->iMbWidth * kpLayer->iMbHeight; ++i) {
      avail.push_back(kpLayer->pMbList[i].uiNeighborAvail);
      sliceIdc.push_back(static_cast<uint8_t>(kpLayer->pMbList[i].uiSliceIdc));
    }
  };
  SEncodeSettings s;
  s.qp = 22;
  s.sliceMode = SM_SIZELIMITED_SLICE;
  s.sliceSize = 4000;
  const SEncodeResult r = Encode(f_, s, "sized4000", &core);
  ASSERT_EQ(r.initResult, 0);
  ASSERT_EQ(r.encodeResult, 0);
  ExpectDecodes(r, f_);
  const int w = 40;
  int iChecked = 0;
  for (int f = 1; f + w < static_cast<int>(sliceIdc.size()); ++f) {
    if (sliceIdc[f] == sliceIdc[f - 1] || f % w == 0 || sliceIdc[f + w] != sliceIdc[f]) continue;
    // f opens a slice in the middle of a row, and the slice reaches below it.
    EXPECT_EQ(avail[f] & 2, 0) << f;          // its top is in the slice before
    EXPECT_EQ(avail[f + w] & 2, 2) << f;      // below it: top in its slice
    EXPECT_EQ(avail[f + w] & 8, 0) << f;      // top-left in the slice before
    EXPECT_EQ(avail[f + w - 1] & 2, 0) << f;  // left of that: top in the slice before
    EXPECT_EQ(avail[f + w + 1] & 8, 8) << f;  // top-left is f itself
    ++iChecked;
  }
  EXPECT_GT(iChecked, 0);
}

TEST_F(SliceCodingIntegrationTest, RefusedMacroblockIsRetriedTwoQpHigher) {
  {
    CInspectingCore core;
    InstallSpy(&core, 37, 1);
    SEncodeSettings s;
    s.qp = 48;
    const SEncodeResult r = Encode(f_, s, "retry", &core);
    ASSERT_EQ(r.encodeResult, 0);
    std::vector<int32_t> qps;
    for (const SWrite& w : g_writes)
      if (w.iMbXY == 37) qps.push_back(w.iQp);
    EXPECT_EQ(qps, std::vector<int32_t>({48, 50}));
    // The retried macroblock's bits replaced those of the refused attempt.
    ExpectDecodes(r, f_);
  }
  {
    CInspectingCore core;
    InstallSpy(&core, 37, 1000);
    SEncodeSettings s;
    s.qp = 48;
    const SEncodeResult r = Encode(f_, s, "refused", &core);
    EXPECT_EQ(r.encodeResult, cmMallocMemError);  // the picture fails and the context is gone
    std::vector<int32_t> qps;
    for (const SWrite& w : g_writes)
      if (w.iMbXY == 37) qps.push_back(w.iQp);
    EXPECT_EQ(qps, std::vector<int32_t>({48, 50}));
  }
  {
    // From QP 40 the retries stop at 50.
    CInspectingCore core;
    InstallSpy(&core, 0, 1000);
    SEncodeSettings s;
    s.qp = 40;
    s.sliceMode = SM_SIZELIMITED_SLICE;
    const SEncodeResult r = Encode(f_, s, "refused_sized", &core);
    EXPECT_EQ(r.encodeResult, cmMallocMemError);
    std::vector<int32_t> qps;
    for (const SWrite& w : g_writes) qps.push_back(w.iQp);
    EXPECT_EQ(qps, std::vector<int32_t>({40, 42, 44, 46, 48, 50}));
  }
}

// A picture that does not fit the slice buffer fails after one attempt per
// macroblock (a higher QP is not tried: the reserve is what is missing),
// and the encoder codes normally once it is initialised again.
TEST_F(SliceCodingIntegrationTest, FullSliceBufferFailsThePictureWithoutRetries) {
  CInspectingCore core;
  InstallSpy(&core);
  auto spy = core.afterInit;
  core.afterInit = [spy](sVaroEncCtx* pCtx) {
    spy(pCtx);
    pCtx->pOut->uiSize = 200000;  // room for a third of the picture
  };
  ISVCEncoder* pEncoder = nullptr;
  ASSERT_EQ(VaroCreateSVCEncoderWithCore(&pEncoder, &core), 0);
  SEncParamExt param;
  pEncoder->GetDefaultParams(&param);
  param.iPicWidth = 640;
  param.iPicHeight = 360;
  param.iRCMode = RC_OFF_MODE;
  param.uiIntraPeriod = 1;
  param.sSpatialLayers[0].iVideoWidth = 640;
  param.sSpatialLayers[0].iVideoHeight = 360;
  param.sSpatialLayers[0].iDLayerQp = 0;
  ASSERT_EQ(pEncoder->InitializeExt(&param), 0);
  std::vector<uint8_t> frame = h264test::ReadFile(noise_.path);
  ASSERT_EQ(frame.size(), 640u * 360 * 3 / 2);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = 640;
  pic.iPicHeight = 360;
  pic.iStride[0] = 640;
  pic.iStride[1] = pic.iStride[2] = 320;
  pic.pData[0] = frame.data();
  pic.pData[1] = frame.data() + 640 * 360;
  pic.pData[2] = pic.pData[1] + 320 * 180;
  SFrameBSInfo info{};
  EXPECT_EQ(pEncoder->EncodeFrame(&pic, &info), cmMallocMemError);
  ASSERT_FALSE(g_writes.empty());
  std::map<int32_t, int> attempts;
  for (const SWrite& w : g_writes) ++attempts[w.iMbXY];
  for (const auto& [mb, n] : attempts) EXPECT_EQ(n, 1) << mb;
  EXPECT_EQ(g_writes.back().iResult, ENC_RETURN_SLICE_BUFFER_OVERFLOW);
  EXPECT_LT(g_writes.size(), 920u);

  // Initialised again with room, the same picture codes and decodes.
  core.afterInit = nullptr;
  ASSERT_EQ(pEncoder->InitializeExt(&param), 0);
  EXPECT_EQ(pEncoder->EncodeFrame(&pic, &info), cmResultSuccess);
  EXPECT_EQ(info.eFrameType, VIDEO_FRAME_TYPE_IDR);
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
}

// The state of an intra-block-copy slice from the counts of its last use.
TEST(IbcSliceState, FromTheResidualModeCounts) {
  SSlice slice{};
  uint32_t uiGood = 0;
  // Transform skip half as often as the transform: ratio 50, nothing changes.
  slice.uiResidualModeCount[0] = 99;
  slice.uiResidualModeCount[1] = 50;
  EXPECT_FALSE(VaroDecideIbcState(&slice, 0, false, &uiGood, false));
  EXPECT_EQ(slice.bIbcActive, 0);
  EXPECT_EQ(uiGood, 0);
  EXPECT_EQ(slice.uiResidualModeCount[0], 1u);
  EXPECT_EQ(slice.uiResidualModeCount[1], 0u);
  // Ratio 300 (150, doubled for an I slice): good count grows by 15, the
  // thresholds are set again.
  slice.uiResidualModeCount[0] = 99;
  slice.uiResidualModeCount[1] = 150;
  slice.sSliceHeader.eSliceType = I_SLICE;
  EXPECT_TRUE(VaroDecideIbcState(&slice, 0, false, &uiGood, false));
  EXPECT_EQ(slice.bIbcActive, 1);
  EXPECT_EQ(uiGood, 15);
  EXPECT_EQ(slice.uiResidualModeCount[1], 1u);
  // A good count above 19 stops growing; a speed-up index keeps it off.
  uiGood = 20;
  slice.uiResidualModeCount[0] = 0;
  slice.uiResidualModeCount[1] = 10;
  EXPECT_FALSE(VaroDecideIbcState(&slice, 0, true, &uiGood, false));
  EXPECT_EQ(uiGood, 20);
  EXPECT_EQ(slice.bIbcActive, 1);
  EXPECT_FALSE(VaroDecideIbcState(&slice, 1, true, &uiGood, false));
  EXPECT_EQ(slice.bIbcActive, 0);
}

TEST(SliceLevels, Regroup8x8ForCavlc) {
  int16_t src[64], dst[64];
  for (int i = 0; i < 64; ++i) src[i] = static_cast<int16_t>(i % 4 == 2 ? 0 : i + 1);
  uint8_t flags[6] = {9, 9, 9, 9, 9, 9};
  VaroRegroup8x8Levels(dst, src, flags);
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[16 * b + i], src[4 * i + b]);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[4], 0);  // block 2 took only zeros
  EXPECT_EQ(flags[5], 1);
  EXPECT_EQ(flags[2], 9);  // not a flag of this block
}

}  // namespace
}  // namespace VaroEnc
