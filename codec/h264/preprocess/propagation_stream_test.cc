// Propagation QP offsets in a coded stream: a still textured background with
// a moving object, coded with and without the offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/h264/running_encoder_for_test.h"

namespace VaroEnc {
namespace {

constexpr int kW = 320, kH = 192;
constexpr int kMbs = (kW / 16) * (kH / 16);

uint8_t Noise(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<uint8_t>(h >> 24);
}

// A still background of mild texture and a 64x64 textured object moving
// right by 6 samples per picture.
void FillPicture(std::vector<uint8_t>* pFrame, int t) {
  pFrame->assign(kW * kH * 3 / 2, 128);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) (*pFrame)[y * kW + x] = static_cast<uint8_t>(96 + (Noise(x, y) >> 2));
  }
  const int kiLeft = 16 + 6 * t;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64 && kiLeft + x < kW; ++x) {
      (*pFrame)[(64 + y) * kW + kiLeft + x] = static_cast<uint8_t>(Noise(x + 1000 + 7 * t, y + 77 * t));
    }
  }
}

struct SPictureTrace {
  int tid;
  float meanOffset;          // after the rate control took the picture
  std::vector<uint8_t> qps;  // per macroblock
};

std::vector<SPictureTrace> CodeStream(int temporalLayers, bool mbtree) {
  std::vector<SPictureTrace> trace;
  RunningEncoder e(
      [&](SEncParamExt& p) {
        p.iTemporalLayerNum = temporalLayers;
        p.bEnableMbtree = mbtree ? 1 : 0;
        p.bEnableAdaptiveQuant = true;
        p.bEnableFrameSkip = false;
        p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 800000;
      },
      kW, kH);
  EXPECT_EQ(e.initResult, 0);
  e.core.afterPicture = [&trace](sVaroEncCtx* pCtx, int32_t) {
    const SVaaCalcResult& kVaa = pCtx->pVaa->sVaaCalcInfo;
    trace.push_back({pCtx->uiTemporalId, kVaa.fMbtreeQpAverage,
                     std::vector<uint8_t>(pCtx->pDecPic->pRefMbQp, pCtx->pDecPic->pRefMbQp + kMbs)});
  };
  std::vector<uint8_t> frame;
  for (int t = 0; t < 9; ++t) {
    FillPicture(&frame, t);
    SSourcePicture pic{};
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    pic.pData[0] = frame.data();
    pic.pData[1] = frame.data() + kW * kH;
    pic.pData[2] = pic.pData[1] + kW * kH / 4;
    pic.uiTimeStamp = t * 33;
    EXPECT_EQ(e.pEnc->EncodeFrame(&pic, &e.info), 0);
  }
  return trace;
}

// Every P picture that later pictures refer to keeps its offsets (negative
// on the still background) through the rate control, and its macroblock QPs
// change with them; only the highest of several temporal layers, which
// nobody refers to, is coded without them. A single-layer stream is the
// case the publishing paths use.
TEST(PropagationStreamTest, ReferencedPicturesAreCodedWithTheOffsets) {
  for (const int kiLayers : {1, 2, 3}) {
    SCOPED_TRACE("temporal layers " + std::to_string(kiLayers));
    const std::vector<SPictureTrace> kOff = CodeStream(kiLayers, false);
    const std::vector<SPictureTrace> kOn = CodeStream(kiLayers, true);
    ASSERT_EQ(kOn.size(), 9u);
    ASSERT_EQ(kOff.size(), kOn.size());
    int iChanged = 0;
    for (size_t i = 1; i < kOn.size(); ++i) {
      const bool kbReferenced = kiLayers == 1 || kOn[i].tid < kiLayers - 1;
      if (kbReferenced) {
        EXPECT_LT(kOn[i].meanOffset, -0.5f) << i;
        iChanged += kOn[i].qps != kOff[i].qps ? 1 : 0;
      } else {
        EXPECT_EQ(kOn[i].meanOffset, 0.0f) << i;
      }
      EXPECT_EQ(kOff[i].meanOffset, 0.0f) << i;
    }
    EXPECT_GT(iChanged, 0);
  }
}

}  // namespace
}  // namespace VaroEnc
