/*
 * Tests crash file naming in both directions: names built from a provider's identity, times parsed
 * back from names, and the path derived from them. The fixture holds a time zone for each test,
 * because names carry local time, and LocalTime computes expected values under that same zone.
 * Captured log messages serve as a second output, showing which values were cleaned and why a
 * parse failed.
 */
#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/report/testing/report_test_env.h"

namespace avbase::crash {
namespace {

using testing::CrashLogCapture;
using testing::FixedProvider;
using testing::LumenIdentity;

// Takes calendar values as they appear in a file name and shifts them to what struct tm expects:
// 2023 becomes 123 and January becomes 0.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

class CrashFileNameTest : public ::testing::Test {
 protected:
  // In POSIX notation this zone is eight hours ahead of UTC and has no daylight saving rule, so no
  // local time is skipped or repeated.
  diagnostics::testing::ScopedTimeZone zone_{"XST-8"};
};

TEST_F(CrashFileNameTest, NameFromIdentity) {
  CrashLogCapture capture;
  auto descriptor = std::make_shared<CrashFileDescriptor>("/x/crash");
  const time_t when = LocalTime(2023, 1, 2, 3, 4, 5);
  descriptor->generateFileName(when, std::make_shared<FixedProvider>(LumenIdentity()), "jni");
  EXPECT_EQ(descriptor->getFileName(),
            "vovovezavu-vid_1.6.0-Lumen_221202110028_D1_20230102030405_0_live-pusher.crash");
  EXPECT_EQ(descriptor->getCrashTime(), when);
  std::vector<std::string> warnings;
  for (const auto& m : capture.messages()) {
    // Level 4 is what validateParam logs at, which separates its warnings from the level 2 parsing
    // trace.
    if (m.level == 4) warnings.push_back(m.text);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(m.tag.rfind("tova_darwin_crash_file_descriptor:", 0), 0u) << m.tag;
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Param(sdkInfo.sdkSubVer) include inValid char: crashSplit(_)"}));

  // The name reads back to the same time.
  auto reader = std::make_shared<CrashFileDescriptor>("/x/crash");
  EXPECT_TRUE(reader->parseFileName(descriptor->getFileName()));
  EXPECT_EQ(reader->getCrashTime(), when);
}

TEST_F(CrashFileNameTest, CleaningBlanksAndLength) {
  CrashLogCapture capture;
  CrashSDKInfo info = LumenIdentity();
  // Each of these values holds one underscore. The application id keeps its own in the expected
  // name, while the others get "-" and one warning each, in the order generateFileName cleans
  // them.
  info.appId = "app_id";
  info.uploadVersion = "v_1";
  info.sdkBuildTime = "b_t";
  info.uid = "u_d";
  auto descriptor = std::make_shared<CrashFileDescriptor>("/d");
  descriptor->generateFileName(LocalTime(2023, 1, 2, 3, 4, 5),
                               std::make_shared<FixedProvider>(info), "jni");
  EXPECT_EQ(descriptor->getFileName(), "app_id_v-1_b-t_u-d_20230102030405_0_live-pusher.crash");
  std::vector<std::string> warnings;
  for (const auto& m : capture.messages()) {
    if (m.level == 4) warnings.push_back(m.text);
  }
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_NE(warnings[0].find("sdkInfo.getUploadVersion()"), std::string::npos);
  EXPECT_NE(warnings[1].find("sdkInfo.sdkBuildTime"), std::string::npos);
  EXPECT_NE(warnings[2].find("sdkInfo.uid"), std::string::npos);
  EXPECT_NE(warnings[3].find("sdkInfo.sdkSubVer"), std::string::npos);
  // The "_" of the application id moves the time out of the fifth field.
  EXPECT_FALSE(std::make_shared<CrashFileDescriptor>("/d")->parseFileName(
      descriptor->getFileName()));

  info = LumenIdentity();
  // Blanks are replaced in the finished name and not by validateParam.
  info.uid = "a b c";
  descriptor = std::make_shared<CrashFileDescriptor>("/d");
  descriptor->generateFileName(LocalTime(2023, 1, 2, 3, 4, 5),
                               std::make_shared<FixedProvider>(info), "jni");
  EXPECT_NE(descriptor->getFileName().find("_a-b-c_"), std::string::npos);

  info.uid = std::string(600, 'u');
  descriptor = std::make_shared<CrashFileDescriptor>("/d");
  descriptor->generateFileName(LocalTime(2023, 1, 2, 3, 4, 5),
                               std::make_shared<FixedProvider>(info), "jni");
  // The prefix takes 40 characters, leaving 471 of the 600 "u" before the 511 limit. The cut falls
  // inside the uid, so the time, sub version and extension are missing.
  const std::string prefix = "vovovezavu-vid_1.6.0-Lumen_221202110028_";
  EXPECT_EQ(descriptor->getFileName(), prefix + std::string(511 - prefix.size(), 'u'));
}

// Separates the two ways to fail: no closed, non-empty fifth field, which logs "not found or
// empty", and a field that is present but is not 14 digits, which does not. Month 13 passes
// because only the digits are checked, and it rolls over to January 2024.
TEST_F(CrashFileNameTest, ParseTable) {
  struct Case {
    const char* name;
    bool ok;
    bool not_found;  // the "not found or empty" line
    time_t time;
  } cases[] = {
      {"a_b_c_d_20230102030405_0_x.crash", true, false, LocalTime(2023, 1, 2, 3, 4, 5)},
      {"a_b_c_d_20230102030405", false, true, 0},
      {"a_b_c_d__0_x.crash", false, true, 0},
      {"a_b_c_d_2023010203040_0_x.crash", false, false, 0},
      {"a_b_c_d_20231301000000_0_x.crash", true, false, LocalTime(2024, 1, 1, 0, 0, 0)},
      {".crash_desc_info", false, true, 0},
      {"a_b_c_d_2023010203040x_0_x.crash", false, false, 0},
      {"", false, true, 0},
  };
  for (const Case& c : cases) {
    // Created anew for each case so that the log check below concerns this name alone.
    CrashLogCapture capture;
    auto descriptor = std::make_shared<CrashFileDescriptor>("/d");
    EXPECT_EQ(descriptor->parseFileName(c.name), c.ok) << c.name;
    // The name is stored before parsing, so it is kept even when the parse fails.
    EXPECT_EQ(descriptor->getFileName(), c.name);
    if (c.ok) {
      EXPECT_EQ(descriptor->getCrashTime(), c.time) << c.name;
    }
    const auto texts = capture.texts();
    const bool not_found = std::find(texts.begin(), texts.end(),
                                     "parseCrashTime: not found or empty") != texts.end();
    EXPECT_EQ(not_found, c.not_found) << c.name;
  }
}

TEST_F(CrashFileNameTest, FilePathIsBuiltOnce) {
  auto descriptor = std::make_shared<CrashFileDescriptor>("/x/crash");
  // With no name set, nothing is cached, so the next call can still build the path.
  EXPECT_EQ(descriptor->getFilePath(), "");
  descriptor->parseFileName("n.crash");
  EXPECT_EQ(descriptor->getFilePath(), "/x/crash/n.crash");
  // Replaces the stored name, but the path built for "n.crash" stays.
  descriptor->parseFileName("other.crash");
  EXPECT_EQ(descriptor->getFilePath(), "/x/crash/n.crash");

  // The separator is added without looking at how the directory ends, hence the double slash.
  auto trailing = std::make_shared<CrashFileDescriptor>("/x/crash/");
  trailing->parseFileName("n.crash");
  EXPECT_EQ(trailing->getFilePath(), "/x/crash//n.crash");
  EXPECT_EQ(trailing->getCrashDir(), "/x/crash/");
}

}  // namespace
}  // namespace avbase::crash
