// A new input size in place: the sizes and cropping written, the pictures
// re-sized, the rate-control history kept, the size-carrying PPS and slice
// type, and recovery from failed allocations.
#include "codec/h264/resolution_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/ref_list.h"
#include "codec/h264/running_encoder_for_test.h"
#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

auto Rcc(int32_t temporalLayers = 1) {
  return [temporalLayers](SEncParamExt& p) {
    p.bEnableRCC = true;
    p.iTemporalLayerNum = temporalLayers;
    p.eSpsPpsIdStrategy = INCREASING_ID;
    p.bEnableFrameSkip = false;
    p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 2000000;
  };
}

int32_t Resize(RunningEncoder& e, int32_t w, int32_t h) {
  SResolutionChange size{w, h};
  const int32_t kiRet = e.pEnc->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size);
  if (kiRet == 0) {
    e.width = w;
    e.height = h;
  }
  return kiRet;
}

TEST(ResolutionChangeTest, SizesAndCropping) {
  struct Case {
    int32_t w, h;
    int16_t mbW, mbH;
    int32_t codedW, codedH;
    bool crop;
    int16_t cropBottom;
  };
  for (const Case& c : {Case{640, 360, 40, 23, 640, 368, true, 4}, Case{960, 544, 60, 34, 960, 544, false, 0}}) {
    RunningEncoder e(Rcc(), 1280, 720);
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
    ASSERT_EQ(Resize(e, c.w, c.h), 0) << c.w;
    const SVaroSvcCodingParam* p = e.Param();
    EXPECT_EQ(p->iPicWidth, c.w);
    EXPECT_EQ(p->sInputRect.iHeight, c.h);
    EXPECT_EQ(p->sSpatialLayers[0].iVideoWidth, c.codedW);
    EXPECT_EQ(p->sSpatialLayers[0].iVideoHeight, c.codedH);
    EXPECT_EQ(p->sDependencyLayers[0].iActualHeight, c.h);
    EXPECT_EQ(e.Ctx()->ppDqLayerList[0]->iMbWidth, c.mbW);
    EXPECT_EQ(e.Ctx()->ppDqLayerList[0]->iMbHeight, c.mbH);
    const SVaroSeqParamSet* kpSps = e.Ctx()->pSps != nullptr ? e.Ctx()->pSps : e.Ctx()->pSpsArray;
    EXPECT_EQ(kpSps->iMbWidth, c.mbW);
    EXPECT_EQ(kpSps->iMbHeight, c.mbH);
    EXPECT_EQ(kpSps->bFrameCroppingFlag, c.crop);
    EXPECT_EQ(kpSps->iFrameCropRight, 0);
    EXPECT_EQ(kpSps->iFrameCropBottom, c.cropBottom);
    EXPECT_EQ(e.Ctx()->iInsertPPS, 1);
    // P pictures code at the new size (under ASan: nothing past the arrays).
    for (int n = 0; n < 4; ++n) ASSERT_EQ(e.Encode(), 0) << c.w << " " << n;
    SEncoderStatistics st{};
    ASSERT_EQ(e.pEnc->GetOption(ENCODER_OPTION_GET_STATISTICS, &st), 0);
    EXPECT_EQ(st.uiResolutionChangeTimes, 1u);
  }
}

TEST(ResolutionChangeTest, BeforeAnyPictureIsRefused) {
  RunningEncoder e(Rcc(), 640, 360);
  ASSERT_EQ(e.initResult, 0);
  EXPECT_EQ(Resize(e, 320, 192), 1);
  EXPECT_EQ(e.Param()->iPicWidth, 640);
  EXPECT_EQ(e.Encode(), 0);
}

TEST(ResolutionChangeTest, PicturesInUseAreKeptOthersAreFresh) {
  RunningEncoder e(Rcc(), 1280, 720);
  ASSERT_EQ(e.initResult, 0);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(e.Encode(), 0);
  SRefList* pList = e.Ctx()->ppRefPicListExt[0];
  std::vector<bool> inUse;
  for (int i = 0; i <= e.Param()->iMaxNumRefFrame; ++i) inUse.push_back(pList->pRef[i]->bUsedAsRef);
  ASSERT_NE(std::count(inUse.begin(), inUse.end(), true), 0);
  ASSERT_NE(std::count(inUse.begin(), inUse.end(), false), 0);
  ASSERT_EQ(Resize(e, 640, 360), 0);
  for (int i = 0; i <= e.Param()->iMaxNumRefFrame; ++i) {
    const SPicture* kpPic = pList->pRef[i];
    EXPECT_EQ(kpPic->iWidthInPixel, 640) << i;
    EXPECT_EQ(kpPic->iHeightInPixel, 368) << i;
    EXPECT_EQ(kpPic->bUsedAsRef, inUse[i]) << i;  // reference state kept
    if (inUse[i]) continue;
    bool bFresh = true;
    for (int y = 0; y < 368 && bFresh; ++y) {
      for (int x = 0; x < 640 && bFresh; ++x) bFresh = kpPic->pData[0][y * kpPic->iLineSize[0] + x] == 128;
    }
    EXPECT_TRUE(bFresh) << i;
  }
}

TEST(ResolutionChangeTest, RateControlKeepsEachTemporalLevel) {
  RunningEncoder e(Rcc(3), 1280, 720);
  ASSERT_EQ(e.initResult, 0);
  for (int n = 0; n < 9; ++n) ASSERT_EQ(e.Encode(), 0);
  const SVaroSvcRc& kRc = e.Ctx()->pVaroSvcRc[0];
  const int32_t kiLevels = e.Param()->sDependencyLayers[0].iHighestTemporalId + 1;
  ASSERT_EQ(kiLevels, 3);
  std::vector<SRcTemporalLayer> before(kRc.pTemporalOverRc, kRc.pTemporalOverRc + kiLevels);
  ASSERT_NE(before[0].iPFrameNum, 0);
  ASSERT_EQ(Resize(e, 640, 360), 0);
  for (int t = 0; t < kiLevels; ++t) {
    EXPECT_EQ(kRc.pTemporalOverRc[t].iLinearCmplx, before[t].iLinearCmplx) << t;
    EXPECT_EQ(kRc.pTemporalOverRc[t].iPFrameNum, before[t].iPFrameNum) << t;
    EXPECT_EQ(kRc.pTemporalOverRc[t].iFrameCmplxMean, before[t].iFrameCmplxMean) << t;
  }
  EXPECT_EQ(kRc.iNumberMbFrame, 40 * 23);
  for (int n = 0; n < 8; ++n) ASSERT_EQ(e.Encode(), 0);
}

TEST(ResolutionChangeTest, NextBasePictureCarriesTheSizeInItsPps) {
  RunningEncoder e(Rcc(), 640, 360);
  ASSERT_EQ(e.initResult, 0);
  for (int n = 0; n < 2; ++n) ASSERT_EQ(e.Encode(), 0);
  ASSERT_EQ(Resize(e, 320, 192), 0);
  ASSERT_EQ(e.Encode(), 0);
  EXPECT_EQ(e.info.eFrameType, VIDEO_FRAME_TYPE_P);
  EXPECT_EQ(e.lastNalTypes, (std::vector<int>{8, 22}));
  ASSERT_EQ(e.Encode(), 0);
  EXPECT_EQ(e.lastNalTypes, (std::vector<int>{1}));

  // Switched off, the stream goes back to standard slices and refuses sizes.
  bool off = false;
  ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_ENABLE_RCC, &off), 0);
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(e.Encode(), 0);
    for (const int kType : e.lastNalTypes) EXPECT_NE(kType, 22);
  }
  EXPECT_EQ(Resize(e, 640, 360), 1);
}

class ResolutionChangeIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(ResolutionChangeIntegrationTest, IdrPicturesAfterTheChangeDecodeAtTheNewSize) {
  RunningEncoder e(Rcc(), 1280, 720);
  ASSERT_EQ(e.initResult, 0);
  for (int n = 0; n < 2; ++n) ASSERT_EQ(e.Encode(), 0);
  ASSERT_EQ(Resize(e, 640, 360), 0);
  ASSERT_EQ(e.pEnc->ForceIntraFrame(true), 0);
  e.stream.clear();
  ASSERT_EQ(e.Encode(), 0);
  ASSERT_EQ(e.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
  testing_syntax::TempFile file(e.stream);
  const auto [status, out] = testing_syntax::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 -f h264 " + file.Path());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("640,360"), std::string::npos) << out;
  const auto [decodeStatus, decodeOut] = testing_syntax::RunCommand(
      "ffmpeg -hide_banner -nostdin -nostats -v error -f h264 -i " + file.Path() + " -f null -");
  EXPECT_EQ(decodeStatus, 0) << decodeOut;
}

// Every allocation of the change may fail: the call answers 1 and a new
// parameter set re-initialises the encoder at the new size.
TEST(ResolutionChangeTest, FailedAllocationsLeaveARecoverableEncoder) {
  uint64_t uiAllocations = 0;
  {
    RunningEncoder e(Rcc(), 640, 368);
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
    VaroCommon::CMemoryAlign::FailAllocationForTesting(1u << 30);  // counts only
    ASSERT_EQ(Resize(e, 1280, 720), 0);
    uiAllocations = VaroCommon::CMemoryAlign::CountedAllocationsForTesting();
    VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
    ASSERT_GT(uiAllocations, 0u);
  }
  const uint64_t kStep = std::max<uint64_t>(1, uiAllocations / 24);
  for (uint64_t n = 1; n <= uiAllocations; n += kStep) {
    RunningEncoder e(Rcc(), 640, 368);
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
    VaroCommon::CMemoryAlign::FailAllocationForTesting(n);
    SResolutionChange size{1280, 720};
    const int32_t kiRet = e.pEnc->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size);
    const std::string kTag = VaroCommon::CMemoryAlign::FailedTagForTesting();
    VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
    ASSERT_EQ(kiRet, 1) << n << " " << kTag;
    // Whatever state it is in, a picture does not crash it.
    e.Encode(640, 368);
    SEncParamExt p = e.param;
    p.iPicWidth = 1280;
    p.iPicHeight = 720;
    p.sSpatialLayers[0].iVideoWidth = 1280;
    p.sSpatialLayers[0].iVideoHeight = 720;
    ASSERT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0) << n << " " << kTag;
    for (int k = 0; k < 2; ++k) ASSERT_EQ(e.Encode(1280, 720), 0) << n << " " << kTag;
  }
}

}  // namespace
}  // namespace VaroEnc
