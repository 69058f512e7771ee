// Bitrate mode on a noisy panning clip: every block of every picture differs
// from the picture before (grain plus motion), which is one scene going on.
// The stream keeps its target and stays one IDR picture followed by P
// pictures; a cut between two still clean pictures is still a new scene.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/h264/running_encoder_for_test.h"

namespace VaroEnc {
namespace {

constexpr int kNoisyPanW = 320, kNoisyPanH = 192;
constexpr int kNoisyPanFps = 30;

uint32_t NoisyPanHash(uint32_t x, uint32_t y, uint32_t t) {
  uint32_t h = x * 374761393u + y * 668265263u + t * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// A large still scene (bars, rings and a ramp) seen through a window that
// moves 4 samples right and 2 down per picture, with grain of up to ±12
// drawn anew for every picture; chroma is a slow ramp of the same scene.
// Page 1 is another scene; with grain 0 both are clean.
void FillNoisyPan(std::vector<uint8_t>* pFrame, int t, int page, int grain) {
  pFrame->resize(kNoisyPanW * kNoisyPanH * 3 / 2);
  const int kiX0 = 4 * t, kiY0 = 2 * t;
  for (int y = 0; y < kNoisyPanH; ++y) {
    for (int x = 0; x < kNoisyPanW; ++x) {
      const int u = x + kiX0, v = y + kiY0;
      const int kiDx = u % 96 - 48, kiDy = v % 96 - 48;
      int s = page == 0 ? ((u / 24) % 2 != 0 ? 170 : 70) + ((kiDx * kiDx + kiDy * kiDy) / 40) % 48 + v / 8
                        : 40 + ((u / 7 + v / 11) % 5) * 35;
      if (grain > 0) s += static_cast<int>(NoisyPanHash(x, y, t) % (2 * grain + 1)) - grain;
      (*pFrame)[y * kNoisyPanW + x] = static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
    }
  }
  uint8_t* pChroma = pFrame->data() + kNoisyPanW * kNoisyPanH;
  for (int y = 0; y < kNoisyPanH; ++y) {
    for (int x = 0; x < kNoisyPanW / 2; ++x) {
      pChroma[y * kNoisyPanW / 2 + x] = static_cast<uint8_t>(96 + (x + y + t) % 64);
    }
  }
}

struct SNoisyPanRun {
  std::vector<int32_t> bytes;  // per picture
  std::vector<int32_t> frameTypes;
};

// Codes iPictures pictures, switching to page 1 at iCutAt (never when -1).
SNoisyPanRun CodeNoisyPan(int iPictures, int iBitrate, int iGrain, int iCutAt) {
  SNoisyPanRun run;
  RunningEncoder e(
      [iBitrate](SEncParamExt& p) {
        p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = iBitrate;
        p.bEnableFrameSkip = false;
        p.bEnableSceneChangeDetect = true;
        p.bEnableAdaptiveQuant = true;
      },
      kNoisyPanW, kNoisyPanH);
  EXPECT_EQ(e.initResult, 0);
  std::vector<uint8_t> frame;
  for (int t = 0; t < iPictures; ++t) {
    FillNoisyPan(&frame, iCutAt < 0 ? t : 0, iCutAt >= 0 && t >= iCutAt ? 1 : 0, iGrain);
    SSourcePicture pic{};
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = kNoisyPanW;
    pic.iPicHeight = kNoisyPanH;
    pic.iStride[0] = kNoisyPanW;
    pic.iStride[1] = pic.iStride[2] = kNoisyPanW / 2;
    pic.pData[0] = frame.data();
    pic.pData[1] = frame.data() + kNoisyPanW * kNoisyPanH;
    pic.pData[2] = pic.pData[1] + kNoisyPanW * kNoisyPanH / 4;
    pic.uiTimeStamp = t * 1000 / kNoisyPanFps;
    EXPECT_EQ(e.pEnc->EncodeFrame(&pic, &e.info), 0) << t;
    run.bytes.push_back(e.info.iFrameSizeInBytes);
    run.frameTypes.push_back(e.info.eFrameType);
  }
  return run;
}

std::vector<int> NoisyPanIdrPictures(const SNoisyPanRun& r) {
  std::vector<int> idr;
  for (size_t i = 0; i < r.frameTypes.size(); ++i) {
    if (r.frameTypes[i] == VIDEO_FRAME_TYPE_IDR) idr.push_back(static_cast<int>(i));
  }
  return idr;
}

// Over the 3.2 s of the clip the rate of every target is within 5 % of it
// (0.2 % here), and no picture after the first is an IDR
// picture (grain and motion used to count as a new scene every 17 pictures,
// each an intra picture the rate control never paid back).
TEST(NoisyPanRateTest, KeepsTheTargetWithOneKeyPicture) {
  constexpr int kiPictures = 96;
  for (const int kiBitrate : {300000, 800000, 1600000}) {
    SCOPED_TRACE("target " + std::to_string(kiBitrate));
    const SNoisyPanRun kRun = CodeNoisyPan(kiPictures, kiBitrate, 12, -1);
    ASSERT_EQ(kRun.bytes.size(), static_cast<size_t>(kiPictures));
    EXPECT_EQ(NoisyPanIdrPictures(kRun), std::vector<int>{0});
    int64_t iBits = 0;
    for (int i = 0; i < kiPictures; ++i) iBits += 8LL * kRun.bytes[i];
    const double kdRate = static_cast<double>(iBits) * kNoisyPanFps / kiPictures;
    EXPECT_NEAR(kdRate / kiBitrate, 1.0, 0.05) << kdRate;
  }
}

// A cut from one still clean picture to another after 20 pictures is a new
// scene: the picture after the cut is an IDR picture.
TEST(NoisyPanRateTest, CutBetweenStillPicturesStillMakesAnIdrPicture) {
  const SNoisyPanRun kRun = CodeNoisyPan(30, 600000, 0, 20);
  EXPECT_EQ(NoisyPanIdrPictures(kRun), (std::vector<int>{0, 20}));
}

}  // namespace
}  // namespace VaroEnc
