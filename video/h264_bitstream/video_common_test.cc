/*
 * Runs CalcBufferSize over a table of layouts, with odd, zero and negative sizes and unsupported
 * types among the cases.
 */
#include "video/h264_bitstream/video_common.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

// In the first row 641x481 gives 308321 luma bytes plus 241 * 642 = 154722 for chroma, 463043 in
// all.
TEST(CalcBufferSizeTest, SizesByLayout) {
  struct Case {
    int type;
    int w;
    int h;
    size_t bytes;
  } cases[] = {
      {1, 641, 481, 463043},  // odd sizes round the chroma planes up
      {1, 640, 480, 460800}, {2, 2, 2, 6},      {10, 3, 3, 9 + 2 * 4}, {13, 4, 2, 12},
      {14, 1, 1, 1 + 1 * 2}, {3, 10, 10, 300},  {4, 10, 10, 400},      {5, 2, 3, 24},
      {15, 2, 3, 24},        {16, 2, 3, 24},    {6, 5, 5, 50},         {7, 5, 5, 50},
      {8, 5, 5, 50},         {9, 5, 5, 50},     {11, 5, 5, 50},        {12, 5, 5, 0},
      {0, 5, 5, 0},          {17, 5, 5, 0},     {-1, 5, 5, 0},         {1, 0, 5, 0},
      {1, -4, 5, 0},
  };
  for (const auto& c : cases) {
    // Names the failing row, as all the rows share one expectation.
    SCOPED_TRACE(testing::Message() << c.type << " " << c.w << "x" << c.h);
    EXPECT_EQ(CalcBufferSize(c.type, c.w, c.h), c.bytes);
  }
}

}  // namespace
}  // namespace webrtc
