/*
 * Tests the log path, the string and file helpers and the PSNR function. The TraceTest fixture
 * installs a callback that stores each line in a vector, so level filter, prefix and length are
 * checked on what a callback really receives. Other tests use real resources: standard error
 * redirected to a temporary file, files under /tmp, and an ffmpeg run whose PSNR is compared with
 * the computed one.
 */
#include "codec/h264/common/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/required_tool.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Line {
  int32_t level;
  std::string text;
};

// ctx must be the address of a vector of Line, as set in SetUp.
void Collect(void* ctx, int32_t level, const char* text) { static_cast<std::vector<Line>*>(ctx)->push_back({level, text}); }

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_.SetCodecInstance(this);
    trace_.SetTraceCallback(Collect);
    trace_.SetTraceCallbackContext(&lines_);
  }
  // Uses the same %p as the prefix, so the expected text follows the platform's pointer format.
  std::string Pointer() const {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%p", static_cast<const void*>(this));
    return buf;
  }
  varoCodecTrace trace_;
  std::vector<Line> lines_;
};

TEST_F(TraceTest, DefaultLevelDropsDebugAndLevelEightPassesIt) {
  EXPECT_EQ(trace_.m_iTraceLevel, VARO_LOG_WARNING);
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_DEBUG, "frame %d", 7);
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_INFO, "info");
  EXPECT_TRUE(lines_.empty());
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_WARNING, "warn");
  trace_.SetTraceLevel(VARO_LOG_DEBUG);
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_DEBUG, "frame %d of %s", 7, "clip");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, "[RuzuR264] this = 0x" + Pointer() + ", Warning:warn");
  EXPECT_EQ(lines_[1].level, VARO_LOG_DEBUG);
  EXPECT_EQ(lines_[1].text, "[RuzuR264] this = 0x" + Pointer() + ", Debug:frame 7 of clip");
}

TEST_F(TraceTest, PrefixWordPerLevel) {
  // The high ceiling lets level 100 through, which lies past the prefix table and takes the
  // fallback.
  trace_.SetTraceLevel(1000);
  const struct {
    int32_t level;
    const char* word;
  } kCases[] = {{1, ", Error:"},  {2, ", Warning:"}, {3, ", Detail:"}, {4, ", Info:"},    {5, ", Detail:"},
                {7, ", Detail:"}, {8, ", Debug:"},   {16, ", Detail:"}, {100, ", Detail:"}};
  for (const auto& c : kCases) {
    lines_.clear();
    VaroLog(&trace_.m_sLogCtx, c.level, "m");
    ASSERT_EQ(lines_.size(), 1u) << c.level;
    EXPECT_EQ(lines_[0].text, "[RuzuR264] this = 0x" + Pointer() + c.word + "m") << c.level;
  }
}

TEST_F(TraceTest, NegativeLevelIgnoredAndZeroSilences) {
  trace_.SetTraceLevel(-1);
  EXPECT_EQ(trace_.m_iTraceLevel, VARO_LOG_WARNING);
  trace_.SetTraceLevel(0);
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_ERROR, "error");
  EXPECT_TRUE(lines_.empty());
  // The level is raised again first, so that only the null callback can explain the empty list.
  trace_.SetTraceLevel(VARO_LOG_ERROR);
  trace_.SetTraceCallback(nullptr);
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_ERROR, "error");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TraceTest, LongLinesAreCutTo1023Characters) {
  trace_.SetTraceLevel(VARO_LOG_DETAIL);
  const std::string longText(3000, 'x');
  // Here the cut happens when CodecTrace expands %s: 1024 bytes less the terminator.
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_ERROR, "%s", longText.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text.size(), 1023u);
  EXPECT_THAT(lines_[0].text, StartsWith("[RuzuR264] this = 0x"));
  // A long format string is cut too.
  lines_.clear();
  // This cut comes earlier, in VaroLog, when the format is appended to the prefix; the 0 is not
  // read.
  VaroLog(&trace_.m_sLogCtx, VARO_LOG_ERROR, longText.c_str(), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text.size(), 1023u);
}

TEST(TraceDefault, WritesToStderrWithNewline) {
  varoCodecTrace trace;
  // Flushed before the switch so that earlier output does not land in the file.
  fflush(stderr);
  const int saved = dup(2);
  char path[] = "/tmp/h264_trace_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  VaroLog(&trace.m_sLogCtx, VARO_LOG_ERROR, "bad %d", 3);
  fflush(stderr);
  // Standard error is restored before the checks below, so that their failure messages can be
  // seen.
  dup2(saved, 2);
  close(saved);
  char buf[256] = {0};
  // pread starts at offset 0 whatever the shared file position, which the write has moved on.
  ASSERT_GT(pread(fd, buf, sizeof(buf) - 1, 0), 0);
  close(fd);
  unlink(path);
  EXPECT_THAT(std::string(buf), HasSubstr(", Error:bad 3\n"));
}

TEST(StringHelpers, BoundedCopyAndConcatenation) {
  char dst[8];
  // The # fill shows which bytes the copy has written, including the zero padding tested below.
  std::memset(dst, '#', sizeof(dst));
  VaroStrncpy(dst, 8, "abcdefghijklmnopqrst");
  EXPECT_STREQ(dst, "abcdefg");
  std::memset(dst, '#', sizeof(dst));
  VaroStrncpy(dst, 8, "ab");
  EXPECT_STREQ(dst, "ab");
  for (int i = 2; i < 8; ++i) EXPECT_EQ(dst[i], 0) << i;

  char cat[10] = "abc";
  VaroStrcat(cat, 10, "defghijkl");
  EXPECT_STREQ(cat, "abcdefghi");
  char full[4] = {'a', 'b', 'c', 'd'};  // no terminator within size: untouched
  VaroStrcat(full, 4, "x");
  EXPECT_EQ(std::string(full, 4), "abcd");

  char buf[6];
  // The return value is the full length of "1234-5678", although only 5 characters fit.
  EXPECT_EQ(VaroSnprintf(buf, 6, "%d-%d", 1234, 5678), 9);
  EXPECT_STREQ(buf, "1234-");
}

TEST(FileHelpers, WriteSeekAndClose) {
  char path[] = "/tmp/h264_file_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  VaroFile* f = VaroFopen(path, "wb");
  ASSERT_NE(f, nullptr);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  // The result counts items, 3 of 2 bytes each, not the 6 bytes.
  EXPECT_EQ(VaroFwrite(data, 2, 3, f), 3);
  EXPECT_EQ(VaroFseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(ftell(f), 6);
  EXPECT_EQ(VaroFclose(f), 0);
  EXPECT_EQ(VaroFclose(nullptr), 0);
  EXPECT_EQ(VaroFopen("/nonexistent-dir/x", "rb"), nullptr);
  unlink(path);
}

TEST(Psnr, EdgeCasesAndOffByOne) {
  // Rows are 20 bytes apart but 16 wide, so a mix-up of stride and width would show.
  std::vector<uint8_t> a(16 * 20, 100), b(16 * 20, 101);
  EXPECT_FLOAT_EQ(VaroCalcPsnr(a.data(), 20, a.data(), 20, 16, 16), 99.99f);
  EXPECT_FLOAT_EQ(VaroCalcPsnr(nullptr, 20, a.data(), 20, 16, 16), -1.0f);
  EXPECT_FLOAT_EQ(VaroCalcPsnr(a.data(), 20, nullptr, 20, 16, 16), -1.0f);
  EXPECT_FLOAT_EQ(VaroCalcPsnr(a.data(), 20, b.data(), 20, 0, 16), 99.99f);
  // The two strides differ here. Differences of 1 throughout give 10 * log10(65025), about 48.13.
  EXPECT_NEAR(VaroCalcPsnr(a.data(), 20, b.data(), 16, 16, 16), 48.1308, 0.0005);
}

// Same planes through ffmpeg's psnr filter.
TEST(PsnrIntegration, MatchesFfmpegPsnrFilter) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  std::vector<uint8_t> a(16 * 16), b(16 * 16);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(i * 37 % 251);
    // The base is at most 250 and the offsets add at most 5, so the sum stays within 255 and
    // cannot wrap.
    b[i] = static_cast<uint8_t>(a[i] + ((i % 3 == 0) ? 1 : 0) + ((i % 7 == 0) ? 4 : 0));
  }
  std::vector<uint8_t> c(a.size());
  for (size_t i = 0; i < a.size(); ++i) c[i] = static_cast<uint8_t>(a[i] ^ 1);  // off by 1 everywhere
  char dir[] = "/tmp/h264_psnr_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& v) {
    FILE* f = fopen((std::string(dir) + "/" + name).c_str(), "wb");
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
  };
  write("a.gray", a);
  write("b.gray", b);
  write("c.gray", c);
  // ffmpeg reports on standard error, hence the 2>&1; grep and head keep the first y: value, and a
  // failed run gives an empty string.
  auto ffmpegPsnr = [&](const char* other) {
    const std::string cmd = std::string("cd ") + dir +
                            " && ffmpeg -hide_banner -nostdin -f rawvideo -pix_fmt gray -s 16x16 -i a.gray "
                            "-f rawvideo -pix_fmt gray -s 16x16 -i " + other +
                            " -lavfi psnr -f null - 2>&1 | grep -o 'y:[0-9.]*' | head -1";
    FILE* p = popen(cmd.c_str(), "r");
    char out[64] = {0};
    if (p) {
      if (!fgets(out, sizeof(out), p)) out[0] = 0;
      pclose(p);
    }
    return std::string(out);
  };
  const std::string yb = ffmpegPsnr("b.gray");
  const std::string yc = ffmpegPsnr("c.gray");
  // Removed before the assertions, so that a failing one leaves no directory behind.
  system((std::string("rm -rf ") + dir).c_str());
  // These two stop the test before stod could throw on an empty string.
  ASSERT_THAT(yb, StartsWith("y:"));
  ASSERT_THAT(yc, StartsWith("y:"));
  EXPECT_NEAR(VaroCalcPsnr(a.data(), 16, b.data(), 16, 16, 16), std::stod(yb.substr(2)), 0.01);
  EXPECT_NEAR(VaroCalcPsnr(a.data(), 16, c.data(), 16, 16, 16), std::stod(yc.substr(2)), 0.01);
  EXPECT_NEAR(std::stod(yc.substr(2)), 48.13, 0.01);
}

}  // namespace
