// Quarter and half turns of packed planes.
#include "codec/h264/preprocess/image_rotate.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "codec/h264/preprocess/vp_framework.h"

namespace VaroVP {
namespace {

// The map only borrows the vectors' memory, so they must outlive it and must not be resized while
// it is in use. An empty vector becomes a null plane, which Process refuses if the format needs
// that plane.
SPixelMap Packed(std::vector<uint8_t>* pPlanes, int32_t iWidth, int32_t iHeight, int32_t eFormat,
                 int32_t iBits = 8) {
  SPixelMap m{};
  for (int32_t k = 0; k < 3; ++k) m.pPlane[k] = pPlanes[k].empty() ? nullptr : pPlanes[k].data();
  m.iBitsPerSample = iBits;
  m.iStride[0] = iWidth;
  m.iStride[1] = m.iStride[2] = iWidth / 2;
  m.iRectWidth = iWidth;
  m.iRectHeight = iHeight;
  m.eFormat = eFormat;
  return m;
}

TEST(ImageRotateTest, TurnsOfOnePlane) {
  struct Case {
    int32_t angle;
    std::vector<uint8_t> want;
  } const kCases[] = {
      {90, {5, 1, 6, 2, 7, 3, 8, 4}},
      {270, {4, 8, 3, 7, 2, 6, 1, 5}},
      {180, {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> src[3] = {{1, 2, 3, 4, 5, 6, 7, 8}, {}, {}};
    std::vector<uint8_t> dst[3] = {std::vector<uint8_t>(8), {}, {}};
    // The destination map keeps the unturned 4x2 size even for quarter turns. That does no harm,
    // since Process takes the size from the source and only the plane pointers from the
    // destination.
    SPixelMap s = Packed(src, 4, 2, 2), d = Packed(dst, 4, 2, 2);
    CImageRotating rot(0);
    EXPECT_EQ(rot.Process(c.angle, &s, &d), VP_RESULT_SUCCESS);
    EXPECT_EQ(dst[0], c.want) << c.angle;
  }
}

TEST(ImageRotateTest, PixelsMoveAsWholeRuns) {
  // 16 bits per sample: 2x1 pixels (1,2) (3,4) turned clockwise give a 1x2
  // column with the pixels' bytes kept together.
  std::vector<uint8_t> src[3] = {{1, 2, 3, 4}, {}, {}};
  std::vector<uint8_t> dst[3] = {std::vector<uint8_t>(4), {}, {}};
  SPixelMap s = Packed(src, 2, 1, 8, 16), d = Packed(dst, 2, 1, 8, 16);
  CImageRotating rot(0);
  ASSERT_EQ(rot.Process(90, &s, &d), VP_RESULT_SUCCESS);
  // With a single source row each pixel lands at row i, column 0, so the byte order stays as it
  // was. The half turn below swaps the two pixels but not the bytes inside them.
  EXPECT_EQ(dst[0], (std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_EQ(rot.Process(180, &s, &d), VP_RESULT_SUCCESS);
  EXPECT_EQ(dst[0], (std::vector<uint8_t>{3, 4, 1, 2}));
}

TEST(ImageRotateTest, PlanarPictureTurnsHalfSizeChroma) {
  std::vector<uint8_t> src[3] = {std::vector<uint8_t>(24), std::vector<uint8_t>(6), std::vector<uint8_t>(6)};
  // Each plane counts up from 1 on its own, so both chroma planes hold 1 to 6 and must come out
  // equal after the turn.
  for (auto& p : src) std::iota(p.begin(), p.end(), 1);
  std::vector<uint8_t> dst[3] = {std::vector<uint8_t>(24), std::vector<uint8_t>(6, 0), std::vector<uint8_t>(6, 0)};
  SPixelMap s = Packed(src, 6, 4, VP_FORMAT_I420), d = Packed(dst, 6, 4, VP_FORMAT_I420);
  CImageRotating rot(0);
  ASSERT_EQ(rot.Process(90, &s, &d), VP_RESULT_SUCCESS);
  // 3x2 chroma 1 2 3 / 4 5 6 turned clockwise: 4 1 / 5 2 / 6 3.
  EXPECT_EQ(dst[1], (std::vector<uint8_t>{4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(dst[2], dst[1]);
  // The last of four rows of 6 starts at index 18, which holds 19.
  EXPECT_EQ(dst[0][0], 19);  // first of the last luma row
}

TEST(ImageRotateTest, RefusedAnglesFormatsAndTheFrameWork) {
  std::vector<uint8_t> src[3] = {std::vector<uint8_t>(8, 9), std::vector<uint8_t>(2, 9), std::vector<uint8_t>(2, 9)};
  std::vector<uint8_t> dst[3] = {std::vector<uint8_t>(8, 0), std::vector<uint8_t>(2, 0), std::vector<uint8_t>(2, 0)};
  CImageRotating rot(0);
  SPixelMap s = Packed(src, 4, 2, VP_FORMAT_I420), d = Packed(dst, 4, 2, VP_FORMAT_I420);
  // The format is a supported one here, so the refusal can come only from the angle.
  for (int32_t iAngle : {0, 45, 360, -90}) EXPECT_EQ(rot.Process(iAngle, &s, &d), VP_RESULT_NOT_SUPPORTED) << iAngle;
  for (int32_t eFormat : {24, 0, 1, 3}) {
    SPixelMap s2 = Packed(src, 4, 2, eFormat), d2 = Packed(dst, 4, 2, eFormat);
    EXPECT_EQ(rot.Process(90, &s2, &d2), VP_RESULT_NOT_SUPPORTED) << eFormat;
  }
  // The source is filled with 9, so a single copied pixel would show among these zeros.
  EXPECT_EQ(dst[0], std::vector<uint8_t>(8, 0));
  // The frame work gives every strategy type 0: no angle ever arrives.
  EVpResult eResult;
  CVpFrameWork fw(1, eResult);
  for (int32_t iType : {int32_t{VP_METHOD_IMAGE_ROTATE}, int32_t{90 << 8 | VP_METHOD_IMAGE_ROTATE}}) {
    EXPECT_EQ(fw.Process(iType, &s, &d), VP_RESULT_NOT_SUPPORTED);
  }
  // The second type value carries 90 above its low byte, and that does not reach the strategy as
  // an angle either.
  EXPECT_EQ(dst[0], std::vector<uint8_t>(8, 0));
}

}  // namespace
}  // namespace VaroVP
