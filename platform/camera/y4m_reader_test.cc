/*
 * Feeds small streams from memory to the Y4M reader and checks its frames, its restart and the
 * headers it refuses, using a different letter for each plane so that a wrong offset shows.
 */
#include "platform/camera/y4m_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace plat {
namespace {

std::unique_ptr<std::istream> Stream(const std::string& text) {
  return std::make_unique<std::istringstream>(text);
}

// A 4x2 stream of two frames: Y bytes, then U and V (2x1 each).
std::string TwoFrames(const std::string& header) {
  std::string s = header + "\n";
  // Each frame has 8 + 2 + 2 = 12 bytes, the 4:2:0 size of 4x2, so the next FRAME line falls where
  // the reader expects it.
  for (char f : {'a', 'b'}) s += "FRAME\n" + std::string(8, f) + std::string(2, 'u') + std::string(2, 'v');
  return s;
}

TEST(Y4mReaderTest, ReadsFramesAndStartsOverAtTheEnd) {
  Y4mReader reader;
  ASSERT_TRUE(reader.Open(Stream(TwoFrames("YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C420jpeg"))));
  EXPECT_EQ(reader.width(), 4);
  EXPECT_EQ(reader.height(), 2);
  EXPECT_EQ(reader.frame_size(), 12u);
  for (char want : {'a', 'b', 'a'}) {
    ASSERT_TRUE(reader.Next());
    EXPECT_EQ(reader.Y()[0], want);
    EXPECT_EQ(reader.U()[0], 'u');
    EXPECT_EQ(reader.V()[1], 'v');
  }
}

// Sizes come from outside: refused before anything is allocated.
TEST(Y4mReaderTest, RefusesHeadersItCannotUse) {
  const std::string long_line = "YUV4MPEG2 W4 H2 X" + std::string(2000, 'x');
  for (const std::string& header :
       {std::string("YUV4MPEG2 W100000 H100000"), std::string("YUV4MPEG2 W8193 H2"),
        std::string("YUV4MPEG2 W-4 H2"), std::string("YUV4MPEG2 W4"), std::string("YUV4MPEG2 W4x H2"),
        std::string("YUV4MPEG2 W4 H2 C444"), std::string("YUV4MPEG W4 H2"), long_line}) {
    SCOPED_TRACE(header.substr(0, 40));
    Y4mReader reader;
    EXPECT_FALSE(reader.Open(Stream(TwoFrames(header))));
    // The buffer was never sized, which is also why Next returns false.
    EXPECT_EQ(reader.frame_size(), 0u);
    EXPECT_FALSE(reader.Next());
  }
  // A frame cut short never reads.
  Y4mReader reader;
  // Only 3 of the 12 frame bytes are there, so reading fails at first and again after the rewind.
  ASSERT_TRUE(reader.Open(Stream("YUV4MPEG2 W4 H2\nFRAME\nabc")));
  EXPECT_FALSE(reader.Next());
}

}  // namespace
}  // namespace plat
