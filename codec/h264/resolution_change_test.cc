// A new input size in place: the sizes and cropping written, the pictures
// re-sized, the rate-control history kept, the size-carrying PPS and slice
// type, prediction from the scaled references through a decoder, and
// recovery from failed allocations.
#include "codec/h264/resolution_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/parameter_sets.h"
#include "codec/h264/rate_control.h"
#include "codec/h264/ref_list.h"
#include "codec/h264/running_encoder_for_test.h"
#include "codec/h264/syntax_test_util.h"
#include "codec/h264/testing/decode_compare.h"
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

// Screen content changes in place too (its pool keeps the feature store
// it was created with), also to sizes of partial macroblocks.
TEST(ResolutionChangeTest, ScreenContentAndPartialMacroblocks) {
  struct Case {
    EUsageType usage;
    int w, h;
  };
  for (const Case& c : {Case{CAMERA_VIDEO_REAL_TIME, 30, 86}, Case{SCREEN_CONTENT_REAL_TIME, 160, 96},
                        Case{SCREEN_CONTENT_REAL_TIME, 30, 86}}) {
    SCOPED_TRACE(std::to_string(c.usage) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    RunningEncoder e(
        [&c](SEncParamExt& p) {
          Rcc()(p);
          p.iUsageType = c.usage;
        },
        32, 68);
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
    ASSERT_EQ(Resize(e, c.w, c.h), 0);
    for (int n = 0; n < 3; ++n) ASSERT_EQ(e.Encode(), 0) << n;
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

// One smooth scene with a moving blob, sampled at any size at the sample
// centres: a picture and its half-size version show the same content.
void FillScene(std::vector<uint8_t>* pFrame, int w, int h, int t) {
  pFrame->assign(static_cast<size_t>(w * h * 3 / 2), 0);
  constexpr double kPi = 3.14159265358979;
  auto luma = [t, kPi](double u, double v) {
    const double du = u - 0.3 - 0.02 * t, dv = v - 0.5;
    return 120 + 45 * std::sin(2 * kPi * (3 * u + 0.01 * t)) * std::cos(2 * kPi * 2 * v) +
           70 * std::exp(-(du * du + dv * dv) / 0.01);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      (*pFrame)[y * w + x] = static_cast<uint8_t>(std::lround(luma((x + 0.5) / w, (y + 0.5) / h)));
    }
  }
  uint8_t* pU = pFrame->data() + w * h;
  uint8_t* pV = pU + (w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      const double u = (x + 0.5) / (w / 2), v = (y + 0.5) / (h / 2);
      pU[y * (w / 2) + x] = static_cast<uint8_t>(std::lround(128 + 30 * std::sin(2 * kPi * (2 * u + v))));
      pV[y * (w / 2) + x] = static_cast<uint8_t>(std::lround(128 + 30 * std::cos(2 * kPi * (u - 2 * v))));
    }
  }
}

// Codes one scene picture; the bytes the picture added to the stream.
size_t EncodeScene(RunningEncoder& e, std::vector<uint8_t>* pFrame, int t) {
  FillScene(pFrame, e.width, e.height, t);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = e.width;
  pic.iPicHeight = e.height;
  pic.iStride[0] = e.width;
  pic.iStride[1] = pic.iStride[2] = e.width / 2;
  pic.pData[0] = pFrame->data();
  pic.pData[1] = pFrame->data() + e.width * e.height;
  pic.pData[2] = pic.pData[1] + (e.width / 2) * (e.height / 2);
  pic.uiTimeStamp = t * 33;
  const size_t kuiBefore = e.stream.size();
  if (e.pEnc->EncodeFrame(&pic, &e.info) != 0) return 0;
  e.Collect();
  return e.stream.size() - kuiBefore;
}

// The picture's w x h window as I420.
std::vector<uint8_t> Window(const SPicture* kpPic, int w, int h) {
  std::vector<uint8_t> out;
  for (int c = 0; c < 3; ++c) {
    const int kiW = c == 0 ? w : w / 2, kiH = c == 0 ? h : h / 2;
    for (int y = 0; y < kiH; ++y) {
      const uint8_t* kpRow = kpPic->pData[c] + y * kpPic->iLineSize[c];
      out.insert(out.end(), kpRow, kpRow + kiW);
    }
  }
  return out;
}

double PsnrY(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
  double sse = 0;
  for (int i = 0; i < w * h; ++i) sse += (a[i] - b[i]) * (a[i] - b[i]);
  return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * w * h / sse);
}

// RBSP of an IDR I slice that carries an I420 picture of whole macroblocks
// in PCM macroblocks, for a CAVLC stream with the encoder's SPS field sizes.
std::vector<uint8_t> PcmIdrSliceRbsp(const std::vector<uint8_t>& picture, int mbW, int mbH, uint32_t ppsId,
                                     bool deblockingControlPresent) {
  testing_syntax::OwnedWriter w(static_cast<size_t>(mbW * mbH) * 400 + 64);
  SBitWriter* b = &w.bs;
  BsWriteUE(b, 0);  // first_mb_in_slice
  BsWriteUE(b, 7);  // slice_type I, all slices
  BsWriteUE(b, ppsId);
  BsWriteBits(b, LOG2_MAX_FRAME_NUM, 0);  // frame_num
  BsWriteUE(b, 0);                        // idr_pic_id
  BsWriteBits(b, LOG2_MAX_POC_LSB, 0);    // pic_order_cnt_lsb
  BsWriteBits(b, 2, 0);  // no_output_of_prior_pics_flag, long_term_reference_flag
  BsWriteSE(b, 0);       // slice_qp_delta
  if (deblockingControlPresent) BsWriteUE(b, 1);
  for (int my = 0; my < mbH; ++my) {
    for (int mx = 0; mx < mbW; ++mx) {
      BsWriteUE(b, 25);  // I_PCM
      while (BsGetBitsPos(b) % 8 != 0) BsWriteOneBit(b, 0);
      size_t uiPlane = 0;
      for (int c = 0; c < 3; ++c) {
        const int kiSize = c == 0 ? 16 : 8;
        const int kiStride = mbW * kiSize;
        for (int y = 0; y < kiSize; ++y) {
          const uint8_t* kpRow = picture.data() + uiPlane + (my * kiSize + y) * kiStride + mx * kiSize;
          for (int x = 0; x < kiSize; ++x) BsWriteBits(b, 8, kpRow[x]);
        }
        uiPlane += static_cast<size_t>(kiStride) * mbH * kiSize;
      }
    }
  }
  BsRbspTrailingBits(b);
  return w.Bytes();
}

// Across a size change the next P picture predicts from the references
// scaled to the new size: it costs a fraction of an intra picture, and a
// decoder handed the scaled reference (as PCM) decodes it bit-exact.
TEST_F(ResolutionChangeIntegrationTest, NextPicturePredictsFromTheScaledReference) {
  // maxPShare: the largest share of the intra picture's bytes the P picture
  // may take; with fresh references it takes more than the intra picture.
  // Enlarged references carry less detail than the new source.
  struct Case {
    int fromW, fromH, w, h, subPel;
    double maxPShare;
  };
  for (const Case& c : {Case{1280, 720, 640, 360, 1, 0.25}, Case{1280, 720, 640, 360, 4, 0.25},
                        Case{640, 360, 1280, 720, 4, 0.8}}) {
    SCOPED_TRACE(std::to_string(c.fromW) + " -> " + std::to_string(c.w) + ", refine " + std::to_string(c.subPel));
    RunningEncoder e(
        [&c](SEncParamExt& p) {
          Rcc()(p);
          p.iRCMode = RC_OFF_MODE;
          p.iNumRefFrame = 1;
          p.iSubPelRefine = c.subPel;
          p.iComplexityMode = c.subPel >= 2 ? HIGH_COMPLEXITY : LOW_COMPLEXITY;
          p.iEntropyCodingModeFlag = 0;
          p.bEnableAdaptiveQuant = false;
          p.bEnableBackgroundDetection = false;
          p.bEnableSceneChangeDetect = false;
        },
        c.fromW, c.fromH);
    ASSERT_EQ(e.initResult, 0);
    const int kiMbW = (c.w + 15) / 16, kiMbH = (c.h + 15) / 16;
    std::vector<uint8_t> frame;
    ASSERT_GT(EncodeScene(e, &frame, 0), 0u);
    ASSERT_EQ(Resize(e, c.w, c.h), 0);
    sVaroEncCtx* pCtx = e.Ctx();
    const SPicture* kpRef = pCtx->ppRefPicListExt[0]->pShortRefList[0];
    ASSERT_NE(kpRef, nullptr);
    ASSERT_EQ(kpRef->iWidthInPixel, 16 * kiMbW);
    ASSERT_EQ(kpRef->iHeightInPixel, 16 * kiMbH);
    // The scaled reference shows the scene at the new size.
    std::vector<uint8_t> scene;
    FillScene(&scene, c.w, c.h, 0);
    const std::vector<uint8_t> kScaledRef = Window(kpRef, c.w, c.h);
    EXPECT_GT(PsnrY(kScaledRef, scene, c.w, c.h), 35.0);
    const std::vector<uint8_t> kCodedRef = Window(kpRef, 16 * kiMbW, 16 * kiMbH);

    const size_t kuiStart = e.stream.size();
    const size_t kuiPBytes = EncodeScene(e, &frame, 1);
    ASSERT_GT(kuiPBytes, 0u);
    ASSERT_EQ(e.info.eFrameType, VIDEO_FRAME_TYPE_P);
    ASSERT_EQ(e.lastNalTypes, (std::vector<int>{8, 22}));
    const std::vector<uint8_t> kSource(frame);
    const std::vector<uint8_t> kRecon = Window(pCtx->ppRefPicListExt[0]->pShortRefList[0], c.w, c.h);

    // A standard stream: the new SPS, the PPS without the size fields, the
    // scaled reference as a PCM IDR picture, then the P picture as a
    // standard slice. The ids are those of the PPS sent before the P picture.
    std::vector<size_t> starts;
    for (size_t i = kuiStart; i + 4 < e.stream.size(); ++i) {
      if (e.stream[i] == 0 && e.stream[i + 1] == 0 && e.stream[i + 2] == 0 && e.stream[i + 3] == 1) {
        starts.push_back(i);
      }
    }
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(e.stream[starts[1] + 4] & 31, 22);
    testing_syntax::BitReader ppsReader(e.stream.data() + starts[0] + 5, starts[1] - starts[0] - 5);
    const uint32_t kuiPpsId = ppsReader.Ue();
    const uint32_t kuiSpsId = ppsReader.Ue();
    const SVaroSeqParamSet* kpSps = pCtx->pSps != nullptr ? pCtx->pSps : pCtx->pSpsArray;
    SVaroPicParamSet pps = pCtx->pPPSArray[0];
    pps.bResolutionChangeSize = false;
    pps.iPpsId = kuiPpsId;
    pps.iSpsId = kuiSpsId;
    std::vector<int32_t> spsIdDelta(MAX_SPS_COUNT, 0);
    spsIdDelta[kpSps->uiSpsId] = static_cast<int32_t>(kuiSpsId) - static_cast<int32_t>(kpSps->uiSpsId);
    testing_syntax::OwnedWriter spsBits, ppsBits;
    ASSERT_EQ(VaroWriteSpsRbsp(kpSps, &spsBits.bs, spsIdDelta.data()), 0);
    ASSERT_EQ(VaroWritePpsRbsp(&pps, &ppsBits.bs, nullptr), 0);
    std::vector<uint8_t> standard;
    testing_syntax::Append(&standard, testing_syntax::PackNal(7, 3, spsBits.Bytes()));
    testing_syntax::Append(&standard, testing_syntax::PackNal(8, 3, ppsBits.Bytes()));
    testing_syntax::Append(&standard,
                           testing_syntax::PackNal(5, 3,
                                                   PcmIdrSliceRbsp(kCodedRef, kiMbW, kiMbH, kuiPpsId,
                                                                   pps.bDeblockingFilterControlPresentFlag)));
    std::vector<uint8_t> slice(e.stream.begin() + static_cast<std::ptrdiff_t>(starts[1]), e.stream.end());
    slice[4] = static_cast<uint8_t>((slice[4] & 0xE0) | 1);
    testing_syntax::Append(&standard, slice);

    // An intra picture of the same scene at the new size, for its cost.
    ASSERT_EQ(e.pEnc->ForceIntraFrame(true), 0);
    const size_t kuiIdrBytes = EncodeScene(e, &frame, 1);
    ASSERT_EQ(e.info.eFrameType, VIDEO_FRAME_TYPE_IDR);
    EXPECT_LT(static_cast<double>(kuiPBytes), c.maxPShare * static_cast<double>(kuiIdrBytes))
        << kuiPBytes << " " << kuiIdrBytes;

    std::vector<uint8_t> dump(kScaledRef);
    testing_syntax::Append(&dump, kRecon);
    testing_syntax::TempFile streamFile(standard), dumpFile(dump, ".yuv");
    const h264test::SCompareResult kResult =
        h264test::FfmpegDecodeAndCompare(streamFile.Path(), dumpFile.Path(), c.w, c.h);
    EXPECT_TRUE(kResult.ok) << kResult.message;
    EXPECT_EQ(kResult.pictures, 2);
    EXPECT_GT(PsnrY(kRecon, kSource, c.w, c.h), 35.0);
  }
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
