// Texture weights and propagation offsets of the adaptive quantisation.
#include "codec/h264/preprocess/adaptive_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/h264/preprocess/vp_framework.h"

namespace VaroVP {
namespace {

// Statistics and outputs of a picture of mbW x mbH macroblocks.
struct AqFixture {
  AqFixture(int32_t iMbW, int32_t iMbH)
      : mbW(iMbW), mbH(iMbH), n(iMbW * iMbH), sum(n), sumSq(n), sad8(4 * n), intra8(4 * n), intra16(n),
        lambda(n, -7.0f), deltaQp(n, -7.0f), mbtreeQp(n, -7.0f), texture(n) {
    vaa.pSum16x16 = sum.data();
    vaa.pSumOfSquare16x16 = sumSq.data();
    vaa.pSad8x8 = sad8.data();
    vaa.pIntraSad8x8 = intra8.data();
    vaa.pIntraSad16x16 = intra16.data();
    vaa.pLambdaFactor = lambda.data();
    vaa.pDeltaQp = deltaQp.data();
    vaa.pMbtreeQp = mbtreeQp.data();
    vaa.fMbtreeStrength = 1.0f;
    vaa.iIntraBlockSize = 16;
    param.pVaaInfo = &vaa;
    param.pMotionTextureUnit = texture.data();
    for (STextureUnit& t : texture) t.uiReserved = 0xABCD;
  }
  // Macroblock m with every sample equal to v plus a variance of about var.
  void SetVariance(int32_t m, uint32_t uiVar) {
    sum[m] = 256 * 100;
    sumSq[m] = 256 * 100 * 100 + static_cast<int32_t>(uiVar);
  }
  EVpResult Run(int32_t iWidth, int32_t iHeight) {
    CAdaptiveQuantization aq(0);
    EXPECT_EQ(aq.Set(0, &param), VP_RESULT_SUCCESS);
    SPixelMap pic{};
    pic.iRectWidth = iWidth;
    pic.iRectHeight = iHeight;
    const EVpResult kResult = aq.Process(0, &pic, &pic);
    SVpAqParam out{};
    EXPECT_EQ(aq.Get(0, &out), VP_RESULT_SUCCESS);
    averageRatio = out.fAverageTextureRatio;
    return kResult;
  }
  int32_t mbW, mbH, n;
  std::vector<int32_t> sum, sumSq, sad8, intra8, intra16;
  std::vector<float> lambda, deltaQp, mbtreeQp;
  std::vector<STextureUnit> texture;
  SVaaCalcResult vaa{};
  SVpAqParam param{};
  float averageRatio = -1.0f;
};

TEST(AdaptiveQuantTest, FlatPictureWeighsOne) {
  AqFixture f(4, 3);
  for (int32_t m = 0; m < f.n; ++m) f.SetVariance(m, 0);
  ASSERT_EQ(f.Run(64, 48), VP_RESULT_SUCCESS);
  for (int32_t m = 0; m < f.n; ++m) {
    EXPECT_EQ(f.texture[m].uiTextureIndex, 0u);
    EXPECT_EQ(f.texture[m].uiReserved, 0xABCDu);  // left alone
    EXPECT_NEAR(f.lambda[m], 1.0f, 1e-6f);
    EXPECT_NEAR(f.deltaQp[m], 0.5f, 1e-6f);
  }
  EXPECT_NEAR(f.averageRatio, 0.5f, 1e-6f);
  // No propagation offsets unless asked.
  EXPECT_EQ(f.mbtreeQp[0], -7.0f);
}

TEST(AdaptiveQuantTest, FlatMacroblockTextureAndClamps) {
  // A flat macroblock's x is 58.5225: with one flat block and one very
  // textured one the geometric mean lies between them.
  AqFixture f(2, 1);
  f.SetVariance(0, 0);
  f.SetVariance(1, 256 * 10000);  // x = 20058.5225
  ASSERT_EQ(f.Run(32, 16), VP_RESULT_SUCCESS);
  const float kfMean = static_cast<float>(std::exp(static_cast<double>(
      static_cast<float>(std::log(58.5225) + std::log(static_cast<double>(20000.0f + 58.5225f))) / 2.0f)));
  EXPECT_GT(58.5225f / kfMean, 0.0f);
  EXPECT_LT(58.5225f / kfMean, 0.3f);
  EXPECT_EQ(f.lambda[0], 0.3f);
  EXPECT_EQ(f.deltaQp[0], 0.15f);
  EXPECT_EQ(f.lambda[1], 3.0f);
  EXPECT_EQ(f.deltaQp[1], 1.5f);
  EXPECT_EQ(f.texture[1].uiTextureIndex, 256u * 10000u);
  EXPECT_FLOAT_EQ(f.averageRatio, (0.15f + 1.5f) / 2.0f);
}

TEST(AdaptiveQuantTest, PropagationOffsets) {
  struct Case {
    float a, b, want;
  } const kCases[] = {
      {0.0f, 10.0f, 0.0f},    // no intra cost
      {-5.0f, 0.0f, 0.0f},    // negative intra cost
      {100.0f, 100.0f, 0.0f},  // inter as dear as intra
      {100.0f, 500.0f, 0.0f},
      {100.0f, 0.0f, -0.6f},  // free inter: the whole strength
      {100.0f, 50.0f, static_cast<float>(-(std::log2(1.5) * 0.6))},
  };
  for (const Case& c : kCases) EXPECT_EQ(PropagationQpOffset(c.a, c.b, 0.6f), c.want) << c.a << " " << c.b;
}

TEST(AdaptiveQuantTest, PropagationPerMacroblockAndPer8x8) {
  for (int32_t iBlockSize : {16, 8}) {
    SCOPED_TRACE(iBlockSize);
    AqFixture f(1, 1);
    f.vaa.iIntraEstimate = 1;
    f.vaa.iIntraBlockSize = iBlockSize;
    f.vaa.fMbtreeStrength = 2.0f;
    f.intra16[0] = 400;
    for (int32_t b = 0; b < 4; ++b) f.intra8[b] = 100;
    f.sad8 = {0, 0, 100, 100};
    ASSERT_EQ(f.Run(16, 16), VP_RESULT_SUCCESS);
    // 16: a = 400, b = 200 -> -log2(1.5) x 2; 8: two blocks -2, two 0.
    const float kfWant = iBlockSize == 16 ? static_cast<float>(-(std::log2(1.5) * 2.0)) : -1.0f;
    EXPECT_EQ(f.mbtreeQp[0], kfWant);
    EXPECT_EQ(f.vaa.fMbtreeQpAverage, kfWant);  // 16x16: nothing smoothed
  }
}

TEST(AdaptiveQuantTest, SmoothingOfTwoByTwoGroups) {
  AqFixture f(3, 3);  // 48x48
  f.vaa.iIntraEstimate = 1;
  f.vaa.fMbtreeStrength = 1.0f;
  // Offsets -1 (free inter) or 0 (inter as dear as intra) per macroblock.
  const int32_t kFree[9] = {1, 0, 1, 0, 0, 1, 1, 0, 1};
  for (int32_t m = 0; m < 9; ++m) {
    f.intra16[m] = 64;
    for (int32_t b = 0; b < 4; ++b) f.sad8[4 * m + b] = kFree[m] ? 0 : 16;
  }
  ASSERT_EQ(f.Run(48, 48), VP_RESULT_SUCCESS);
  for (int32_t m : {0, 1, 3, 4}) EXPECT_EQ(f.mbtreeQp[m], -0.25f) << m;
  for (int32_t m : {2, 5, 6, 7, 8}) EXPECT_EQ(f.mbtreeQp[m], kFree[m] ? -1.0f : 0.0f) << m;
  // The average is taken before smoothing: five free blocks of nine.
  EXPECT_EQ(f.vaa.fMbtreeQpAverage, -5.0f / 9.0f);
}

TEST(AdaptiveQuantTest, NoWholeMacroblockIsRefused) {
  AqFixture f(1, 1);
  f.vaa.iIntraEstimate = 1;
  f.vaa.fMbtreeQpAverage = 42.0f;
  EXPECT_EQ(f.Run(15, 15), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(f.lambda[0], -7.0f);
  EXPECT_EQ(f.deltaQp[0], -7.0f);
  EXPECT_EQ(f.mbtreeQp[0], -7.0f);
  EXPECT_EQ(f.vaa.fMbtreeQpAverage, 42.0f);
  EXPECT_EQ(f.averageRatio, 0.0f);  // as Set gave it
  // Without a Set the strategy has no statistics to read.
  CAdaptiveQuantization aq(0);
  SPixelMap pic{};
  pic.iRectWidth = pic.iRectHeight = 16;
  EXPECT_EQ(aq.Process(0, &pic, &pic), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(aq.Set(0, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(aq.Get(0, nullptr), VP_RESULT_INVALID_PARAM);
}

}  // namespace
}  // namespace VaroVP
