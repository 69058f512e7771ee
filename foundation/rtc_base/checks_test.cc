/*
 * Checks the fatal reports word for word in child processes, and that passing checks have no
 * effect. It also checks that trace events reach a hook only while hooks are installed.
 */
#include "foundation/rtc_base/checks.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/rtc_base/event_tracer.h"

namespace rtc {
namespace {

class ChecksDeathTest : public testing::Test {
 protected:
  // The threadsafe style starts the test binary anew for the child instead of just forking, which
  // is sounder if threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The statement sets errno itself, so the system error line has a known value.
TEST_F(ChecksDeathTest, FailedConditionWritesTheFatalReport) {
  int value = 7;
  EXPECT_DEATH(
      {
        errno = 5;
        RTC_CHECK(value % 2 == 0) << "odd value";
      },
      "\n\n#\n# Fatal error in [^\n]*checks_test\\.cc, line [0-9]+\n"
      "# last system error: 5\n"
      "# Check failed: value % 2 == 0\n"
      "# odd value\n#\n");
}

// The percent signs come from the condition's own source text and would be taken as conversions if
// the report were used as a format string.
TEST_F(ChecksDeathTest, ConditionTextIsWrittenVerbatim) {
  const std::string text = "100%";
  EXPECT_DEATH(RTC_CHECK(text == "%s%n%d"),
               "# Check failed: text == \"%s%n%d\"\n");
}

TEST_F(ChecksDeathTest, FailedComparisonShowsBothValues) {
  const int expected = 1;
  const int actual = 2;
  EXPECT_DEATH(RTC_CHECK_EQ(expected, actual),
               "# Check failed: expected == actual \\(1 vs\\. 2\\)\n");
}

TEST(ChecksTest, PassingChecksDoNothing) {
  RTC_CHECK(1 + 1 == 2);
  RTC_CHECK_EQ(3, 3);
  RTC_CHECK_LT(2ul, 3u);
  // The text is allocated on the heap and belongs to the caller, hence the unique_ptr.
  std::unique_ptr<std::string> text(
      MakeCheckOpString<unsigned long, unsigned int>(4ul, 5u, "a == b"));
  EXPECT_EQ(*text, "a == b (4 vs. 5)");
}

unsigned char g_enabled = 1;
int g_events = 0;
const unsigned char* EnableAll(const char*) { return &g_enabled; }
void CountEvent(char, const unsigned char*, const char*, unsigned long long, int,
                const char**, const unsigned char*, const unsigned long long*,
                unsigned char) {
  ++g_events;
}

TEST(EventTracerTest, DisabledUntilHooksAreInstalled) {
  EXPECT_EQ(*webrtc::EventTracer::GetCategoryEnabled("webrtc"), 0);
  webrtc::EventTracer::AddTraceEvent('B', &g_enabled, "x", 0, 0, nullptr,
                                     nullptr, nullptr, 0);
  EXPECT_EQ(g_events, 0);

  webrtc::SetupEventTracer(&EnableAll, &CountEvent);
  // Compares addresses: the hook's own flag pointer must come back.
  EXPECT_EQ(webrtc::EventTracer::GetCategoryEnabled("webrtc"), &g_enabled);
  webrtc::EventTracer::AddTraceEvent('B', &g_enabled, "x", 0, 0, nullptr,
                                     nullptr, nullptr, 0);
  EXPECT_EQ(g_events, 1);
  // The hooks are process-wide, so they are removed again to leave other tests unaffected.
  webrtc::SetupEventTracer(nullptr, nullptr);
  EXPECT_EQ(*webrtc::EventTracer::GetCategoryEnabled("webrtc"), 0);
}

}  // namespace
}  // namespace rtc
