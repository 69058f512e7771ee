// Push-URL time stamps, number checks, the current time stamp's sources and
// the internet-date request.
#include "api/tova_live_url_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/ntp_network_time.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"

namespace {

// The rows cover each way out of getPushURLTimestamp: no parameter, no "=", an empty or
// non-numeric field, and a number with or without a "-" after it. "-5-0" gives -1 because the
// field ends at the leading minus and so is empty, while "123 -0" fails on the space left behind
// the digits.
TEST(TovaLiveURLToolsTest, AuthKeyTimestamps) {
  struct Case {
    const char* url;
    int64_t stamp;
  } cases[] = {
      {"rtmp://h/live/s?auth_key=1700000000-0-0-abc", 1700000000},
      {"rtmp://h/live/s", -1},
      {"rtmp://h/live/s?auth_key=abc-1", -1},
      {"rtmp://h/live/s?auth_key=0-0-0-abc", 0},
      {"rtmp://h/live/s?auth_key= 123-0-0-abc", 123},
      {"rtmp://h/live/s?auth_key=\t123-0", 123},
      {"rtmp://h/live/s?auth_key=12a-0-0-abc", -1},
      {"rtmp://h/live/s?auth_key=1-0-0-a&x=auth_key=1700000600-0", 1700000600},  // the last counts
      {"rtmp://h/live/s?auth_key=1700000000", 1700000000},                       // no "-" at all
      {"rtmp://h/live/s?auth_key", -1},
      {"rtmp://h/live/s?auth_key=", -1},
      {"rtmp://h/live/s?auth_key=-5-0", -1},
      {"rtmp://h/live/s?auth_key=+7-0", 7},
      {"rtmp://h/live/s?auth_key=123 -0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(TovaLiveURLTools::getPushURLTimestamp(c.url), c.stamp);
  }
}

// White space is accepted in front but not behind. The float check takes what strtod takes, so
// "0x1A" is a float, while the base 10 integer parse stops at the "x" and rejects it.
TEST(TovaLiveURLToolsTest, PureIntegersAndFloats) {
  struct Case {
    const char* text;
    bool integer;
    bool floating;
  } cases[] = {{"123", true, true},   {" 123", true, true},   {"\n\t-42", true, true},
               {"+7", true, true},    {"123 ", false, false}, {"12a", false, false},
               {"", false, false},    {" ", false, false},    {"-", false, false},
               {"1.5", false, true},  {" -0.25", false, true}, {"1e3", false, true},
               {".5", false, true},   {"1.", false, true},    {".", false, false},
               {"1.5.2", false, false}, {"0x1A", false, true}, {"abc", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TovaLiveURLTools::isPureInteger(c.text), c.integer);
    EXPECT_EQ(TovaLiveURLTools::isPureFloat(c.text), c.floating);
  }
  // The explicit length of 4 keeps the NUL inside the string. The literal is split because "\03"
  // would be read as one octal escape.
  EXPECT_FALSE(TovaLiveURLTools::isPureInteger(std::string("12\0" "3", 4)));
}

// Replaces both clocks: network answers come from answers_ in order, and the local clock stands
// still, so each result and the number of requests can be checked exactly.
class URLTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 999 ms at the end would show up as 1600000001 if the seconds were rounded instead of
    // cut.
    NtpNetWorkTime::setLocalClockForTesting([] { return int64_t{1'600'000'000'999}; });
    TovaLiveURLTools::setTimeSourceForTesting([this] {
      const int i = asks_++;
      // Requests past the end of the list get 0, which counts as a failed network time.
      return i < static_cast<int>(answers_.size()) ? answers_[static_cast<size_t>(i)] : 0;
    });
  }
  // The time source captures this, so it has to be removed before the fixture goes away.
  void TearDown() override {
    TovaLiveURLTools::setTimeSourceForTesting(nullptr);
    NtpNetWorkTime::setLocalClockForTesting(nullptr);
  }
  std::vector<int64_t> answers_;
  std::atomic<int> asks_{0};
};

TEST_F(URLTimeTest, ValidTimeAsksForTheTimeOnlyForARealTimestamp) {
  EXPECT_EQ(TovaLiveURLTools::getPushURLValidTime("rtmp://h/a"), -1);
  EXPECT_EQ(TovaLiveURLTools::getPushURLValidTime("rtmp://h/a?auth_key=0-0-0-x"), 0);
  EXPECT_EQ(TovaLiveURLTools::getPushURLValidTime("rtmp://h/a?auth_key=x-0-0-x"), -1);
  // None of the three URLs has a stamp of 1 or more, so no time was requested.
  EXPECT_EQ(asks_, 0);
  answers_ = {1'700'000'000'500};
  // 1700000130 minus 1700000000 leaves 130 seconds.
  EXPECT_EQ(TovaLiveURLTools::getPushURLValidTime("rtmp://h/a?auth_key=1700000130-0-0-x"), 130);
  EXPECT_EQ(asks_, 1);
  answers_.clear();
  asks_ = 0;
  // All three requests get 0, so the local 1600000000 is subtracted and 100 remains.
  EXPECT_EQ(TovaLiveURLTools::getPushURLValidTime("rtmp://h/a?auth_key=1600000100-0-0-x"), 100);
  EXPECT_EQ(asks_, 3);  // no positive network time: the local clock
}

// In the third row the good answer is the fourth one, which must not be reached: after three zeros
// the local clock decides.
TEST_F(URLTimeTest, CurrentTimeStampTakesTheFirstPositiveOfThree) {
  struct Case {
    std::vector<int64_t> answers;
    int64_t stamp;
    int asks;
  } cases[] = {{{1'700'000'123'456}, 1'700'000'123, 1},
               {{0, -5, 1'700'000'123'456}, 1'700'000'123, 3},
               {{0, 0, 0, 1'700'000'123'456}, 1'600'000'000, 3},
               {{-1, -1, -1}, 1'600'000'000, 3}};
  for (const Case& c : cases) {
    answers_ = c.answers;
    // The count doubles as the index into answers_, so each row has to start again from 0.
    asks_ = 0;
    EXPECT_EQ(TovaLiveURLTools::getCurrentTimeStamp(), c.stamp);
    EXPECT_EQ(asks_, c.asks);
  }
}

TEST(TovaLiveURLToolsTest, InternetDateAsksThePageSetAndAnswersTheLocalDate) {
  plat::testing::TestServer server(plat::testing::TestServer::Kind::kHttps);
  // Atomic because the handler can run on a server thread while the test reads the count.
  std::atomic<int> gets{0};
  server.server().Get("/date", [&](const httplib::Request&, httplib::Response& res) {
    ++gets;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  NtpNetWorkTime::setLocalClockForTesting([] { return int64_t{1'600'000'000'250}; });
  const auto expected = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'600'000'000'250));

  // No page: no request.
  EXPECT_EQ(TovaLiveURLTools::getInternetDate(), expected);
  EXPECT_EQ(gets, 0);

  // The client needs the test CA before it can accept this server's certificate.
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  TovaLiveURLTools::setInternetDatePage(server.BaseUrl() + "/date");
  EXPECT_EQ(TovaLiveURLTools::getInternetDate(), expected);
  EXPECT_EQ(gets, 1);

  // A server the CA does not vouch for gets the request refused: still the date.
  plat::testing::TestServer untrusted(plat::testing::TestServer::Kind::kHttpsUntrusted);
  std::atomic<int> untrusted_gets{0};
  untrusted.server().Get("/date", [&](const httplib::Request&, httplib::Response& res) {
    ++untrusted_gets;
    res.set_content("ok", "text/plain");
  });
  untrusted.Start();
  TovaLiveURLTools::setInternetDatePage(untrusted.BaseUrl() + "/date");
  EXPECT_EQ(TovaLiveURLTools::getInternetDate(), expected);
  // The connection is refused before a request reaches the handler.
  EXPECT_EQ(untrusted_gets, 0);

  // Page, CA file and clock are process-wide, so they are put back for the tests that follow.
  TovaLiveURLTools::setInternetDatePage("");
  plat::SetHttpCaFile("");
  NtpNetWorkTime::setLocalClockForTesting(nullptr);
}

}  // namespace
