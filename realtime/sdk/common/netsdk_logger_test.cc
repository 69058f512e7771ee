#include "realtime/sdk/common/netsdk_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct Collected {
  std::vector<std::pair<int32_t, std::string>> lines;
};

int Collect(void* user_data, int32_t level, const char* text) {
  static_cast<Collected*>(user_data)->lines.emplace_back(level, text);
  return 0;
}

// Puts the logger back to its defaults after each test.
class NetsdkLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, 1, true); }

  static void Emit(const char* file, int32_t level, const char* tag) {
    NetsdkLogger::Instance().Log(file, 587, "Connect", level, tag, "%s", "x");
  }
};

TEST_F(NetsdkLoggerTest, PrefixFormsByTagAndTime) {
  Collected got;
  auto& logger = NetsdkLogger::Instance();
  logger.SetLogParam(&got, &Collect, 1, false);
  Emit("src/net/f", 2, "t1");
  Emit("src/net/f", 2, nullptr);
  Emit("src/net/f", 2, "");
  Emit("f", 4, "t1");  // a path without '/' is used whole
  logger.SetLogParam(&got, &Collect, 1, true);
  Emit("src/net/f", 3, "t1");
  Emit("src/net/f", 1, nullptr);

  ASSERT_EQ(got.lines.size(), 6u);
  EXPECT_EQ(got.lines[0].second, "[INFO]<NETSDK>[t1][f->Connect:587] x");
  EXPECT_EQ(got.lines[1].second, "[INFO]<NETSDK>[f->Connect:587] x");
  EXPECT_EQ(got.lines[2].second, "[INFO]<NETSDK>[f->Connect:587] x");
  EXPECT_EQ(got.lines[3].second, "[ERROR]<NETSDK>[t1][f->Connect:587] x");
  const std::string time = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\])";
  EXPECT_THAT(got.lines[4].second, MatchesRegex(time + R"(\[WARN\]<NETSDK>\[t1\]\[f->Connect:587\] x)"));
  EXPECT_THAT(got.lines[5].second, MatchesRegex(time + R"(\[DEBUG\]<NETSDK>\[f->Connect:587\] x)"));
  EXPECT_EQ(got.lines[3].first, 4);
}

TEST_F(NetsdkLoggerTest, LevelGating) {
  struct Case {
    int32_t min_level;
    std::vector<int32_t> passing;  // of levels 0..6
  };
  const Case cases[] = {
      {-1, {}},
      {0, {0, 1, 2, 3, 4}},
      {1, {1, 2, 3, 4}},
      {3, {3, 4}},
      {4, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_level);
    Collected got;
    auto& logger = NetsdkLogger::Instance();
    logger.SetLogParam(&got, &Collect, c.min_level, false);
    std::vector<int32_t> should_log;
    for (int32_t level = 0; level <= 6; ++level) {
      if (logger.ShouldLog(level)) should_log.push_back(level);
      // Log by itself applies the same test before the callback.
      Emit("f", level, "");
    }
    EXPECT_EQ(should_log, c.passing);
    std::vector<int32_t> delivered;
    for (const auto& [level, text] : got.lines) delivered.push_back(level);
    EXPECT_EQ(delivered, c.passing);
  }
  // Level 0 has an empty name: its prefix starts with an empty pair of brackets.
  Collected got;
  NetsdkLogger::Instance().SetLogParam(&got, &Collect, 0, false);
  Emit("f", 0, "");
  EXPECT_THAT(got.lines, ElementsAre(std::make_pair(0, std::string("[]<NETSDK>[f->Connect:587] x"))));
}

TEST_F(NetsdkLoggerTest, OutOfRangeLevelKeepsTheMinimumButReplacesTheRest) {
  Collected first, second;
  auto& logger = NetsdkLogger::Instance();
  logger.SetLogParam(&first, &Collect, 3, true);
  logger.SetLogParam(&second, &Collect, 7, false);
  EXPECT_EQ(logger.min_level(), 3);
  EXPECT_FALSE(logger.ShouldLog(2));
  Emit("f", 3, "t");
  EXPECT_TRUE(first.lines.empty());
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0].second, "[WARN]<NETSDK>[t][f->Connect:587] x");  // time now off
  logger.SetLogParam(&second, &Collect, -2, false);
  EXPECT_EQ(logger.min_level(), 3);
}

TEST_F(NetsdkLoggerTest, WithoutCallbackEachCallPrintsOneLine) {
  NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, 1, false);
  ::testing::internal::CaptureStdout();
  Emit("a/f", 2, "t1");
  const int error_line = __LINE__ + 1;
  NETSDK_LOGE("t2", "value=%d", 42);
  const int debug_line = __LINE__ + 1;
  NETSDK_LOGD("", "shown %d", 1);  // passes the default minimum of 1
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[INFO]<NETSDK>[t1][f->Connect:587] x\n"
                 "[ERROR]<NETSDK>[t2][netsdk_logger_test.cc->TestBody:" +
                     std::to_string(error_line) + "] value=42\n" +
                     "[DEBUG]<NETSDK>[netsdk_logger_test.cc->TestBody:" +
                     std::to_string(debug_line) + "] shown 1\n");
}

TEST_F(NetsdkLoggerTest, SetLogParamAnnouncesItselfOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, 2, false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, MatchesRegex("<NETSDK> set log param, user data=.*, callback=.*, min level=2, "
                                "enable time=0\n"));
}

TEST_F(NetsdkLoggerTest, LongTagsAndMessagesAreKeptWhole) {
  Collected got;
  NetsdkLogger::Instance().SetLogParam(&got, &Collect, 1, false);
  const std::string tag(3000, 't');
  const std::string message(10000, 'm');
  NetsdkLogger::Instance().Log("f", 1, "F", 2, tag.c_str(), "%s", message.c_str());
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0].second, "[INFO]<NETSDK>[" + tag + "][f->F:1] " + message);
}

TEST(NetsdkClockTest, FollowsTheProcessClockSeam) {
  {
    rtc::ScopedFakeClock clock;
    clock.SetTimeMillis(123456);
    EXPECT_EQ(MirelNowMs(), 123456);
    EXPECT_EQ(MirelNowNanos(), 123456000000);
    clock.AdvanceTimeMillis(7);
    EXPECT_EQ(MirelNowMs(), 123463);
  }
  const int64_t a = MirelNowNanos();
  const int64_t b = MirelNowNanos();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace mirel
