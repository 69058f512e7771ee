/*
 * Drives the process-wide file log against a fresh temporary directory and checks the files it
 * leaves there. A typical test calls Init, logs through the ordinary macros, calls Uninit and then
 * reads the result back from disk. Because the adapter is a singleton, its state would carry over
 * from one test to the next without the fixture's teardown. The cases cover naming and line
 * format, the fallback directory, clean-up of old files, levels, repeated Init, a file deleted
 * during logging, and concurrent use.
 */
#include "foundation/log/lynx_log_adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/logger_source.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"

namespace {

namespace fs = std::filesystem;

class LynxLogAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so this has to be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/lumen_filelog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log_dir_ = root_ + "/Zeno_LYNX_Log/";
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
  void TearDown() override {
    // The file log ends before its directory is removed, so no line can be written into a tree
    // that is being deleted. Console level and thread prefix are global settings and are put back
    // for the next test.
    LynxLogAdapter::GetInstance().Uninit();
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::LogThreads(false);
    fs::remove_all(root_);
  }

  static LogAdapter::LogAdapterImpl* Impl() {
    // The cast holds because Init only ever stores a LogAdapterImpl. The temporary shared_ptr is
    // gone on return, so the pointer is good only until Uninit.
    return static_cast<LogAdapter::LogAdapterImpl*>(
        LynxLogAdapter::GetInstance().adapter().get());
  }

  static std::vector<std::string> LogFiles(const std::string& dir) {
    std::vector<std::string> names;
    // directory_iterator would throw on a missing directory; here that simply counts as no files.
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) names.push_back(e.path().filename());
    }
    return names;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static std::string Dated(int days_back) {
    // Days are counted as 86400 seconds back from now. The literal 000 after the seconds fills the
    // place of the milliseconds in a log file name.
    const time_t t = time(nullptr) - days_back * 86400;
    tm local;
    localtime_r(&t, &local);
    char name[64];
    strftime(name, sizeof(name), "%Y-%m-%d-%H-%M-%S000.log", &local);
    return name;
  }

  std::string root_;
  std::string log_dir_;
};

TEST_F(LynxLogAdapterTest, FirstLineCreatesTheDatedFile) {
  auto& log = LynxLogAdapter::GetInstance();
  ASSERT_TRUE(log.Init(root_.c_str(), 3, 300));
  EXPECT_FALSE(fs::exists(log_dir_)) << "nothing is made before the first line";

  RTC_LOG(LS_INFO) << "first line";
  LogPrintf(rtc::LS_WARNING, "tag", "c.cc", 5, "printf %d", 6);
  RTC_LOG(LS_VERBOSE) << "below the level";
  // Taken after the lines were logged, so their stamps can only lie at or before it.
  const int64_t now_us = rtc::TimeUTCMicros();
  log.Uninit();

  const auto files = LogFiles(log_dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("^[0-9]{4}(-[0-9]{2}){5}[0-9]{3}\\.log$")))
      << files[0];

  std::ifstream in(log_dir_ + files[0]);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex time_of_day("^([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3} ");
  // Seconds into the UTC+8 day: 20:00:00 UTC is 72000, plus 28800 is 100800, and modulo 86400 that
  // leaves 14400, or 04:00:00.
  const long expected = (now_us / 1000000 + 28800) % 86400;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, time_of_day)) << line;
    const long secs = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
    // Adding a day before the modulo handles midnight: a line stamped 23:59:59 (86399) against an
    // expected 1 gives 2, not a large negative number.
    const long diff = (expected - secs + 86400) % 86400;
    EXPECT_LE(diff, 2) << line;
  }
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex("\\[[0-9]+:[0-9]+\\] \\[I\\] \\(lynx_log_adapter_test\\.cc:[0-9]+\\): first line$")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("\\[W\\] \\(c\\.cc:5\\): \\[tag\\]printf 6$")))
      << lines[1];
}

TEST_F(LynxLogAdapterTest, UnusableRootFallsBackToHome) {
  const char* old_home = getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  const std::string home = root_ + "/home";
  fs::create_directory(home);
  setenv("HOME", home.c_str(), 1);
  // A regular file in the middle of the path means the log directory cannot be created below it,
  // which forces the fallback.
  std::ofstream(root_ + "/plain_file") << "x";

  auto& log = LynxLogAdapter::GetInstance();
  ASSERT_TRUE(log.Init((root_ + "/plain_file/logs").c_str(), 3, 300));
  RTC_LOG(LS_INFO) << "fallback";
  const std::string fallback = home + "/Library/Caches/tova_log/Zeno_LYNX_Log/";
  EXPECT_EQ(log.adapter()->GetLogDirectory(), fallback);
  EXPECT_EQ(log.adapter()->GetDefaultLogDirectory(), fallback);
  EXPECT_TRUE(log.adapter()->IsHealthy());
  log.Uninit();
  // HOME is restored before the next ASSERT, which would leave the test early on failure.
  if (old_home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  const auto files = LogFiles(fallback);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(Read(fallback + files[0]).find("fallback"), std::string::npos);
}

TEST_F(LynxLogAdapterTest, InitDeletesOldAndMalformedLogs) {
  // This also creates log_dir_, which the files below need. The directory's name carries a date
  // well past the limit, yet it must survive because only files may be deleted.
  fs::create_directories(log_dir_ + Dated(30) + ".d");
  // 13 and 15 days sit on either side of the 14-day limit with a day to spare, so the time the
  // test takes cannot tip either one over.
  const std::vector<std::string> kept = {"notes.txt", Dated(13)};
  const std::vector<std::string> deleted = {std::string(26, 'x') + ".log", Dated(15)};
  for (const auto& name : kept) std::ofstream(log_dir_ + name) << "k";
  for (const auto& name : deleted) std::ofstream(log_dir_ + name) << "d";

  ASSERT_TRUE(LynxLogAdapter::GetInstance().Init(root_.c_str(), 3, 300));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(log_dir_ + name)) << name;
  for (const auto& name : deleted) EXPECT_FALSE(fs::exists(log_dir_ + name)) << name;
  EXPECT_TRUE(fs::is_directory(log_dir_ + Dated(30) + ".d"));
}

TEST_F(LynxLogAdapterTest, Levels) {
  auto& log = LynxLogAdapter::GetInstance();
  ASSERT_TRUE(log.Init(root_.c_str(), 7, 300));
  RTC_LOG(LS_ERROR) << "level 7 drops";
  // A dropped line must not even create the directory.
  EXPECT_FALSE(fs::exists(log_dir_));

  log.SetLogLevel(6);
  RTC_LOG(LS_WARNING) << "warning dropped";
  RTC_LOG(LS_ERROR) << "error kept";
  testing::internal::CaptureStderr();  // severity 6 also reaches the console
  RTC_LOG(LS_NONE) << "none kept";
  testing::internal::GetCapturedStderr();

  // Levels out of range are expected to be clamped: 9 to 7 and -3 to 0.
  log.SetLogLevel(9);
  EXPECT_EQ(Impl()->level(), 7u);
  RTC_LOG(LS_ERROR) << "level 9 drops";
  log.SetLogLevel(-3);
  EXPECT_EQ(Impl()->level(), 0u);
  RTC_LOG(LS_SENSITIVE) << "sensitive kept";
  log.Uninit();

  const auto files = LogFiles(log_dir_);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = Read(log_dir_ + files[0]);
  // Each message that must not be written contains "drop" and no kept one does, so a single search
  // covers them all.
  EXPECT_EQ(text.find("drop"), std::string::npos) << text;
  EXPECT_NE(text.find("error kept"), std::string::npos);
  EXPECT_NE(text.find("none kept"), std::string::npos);
  EXPECT_NE(text.find("sensitive kept"), std::string::npos);

  // The console switch maps straight to the console threshold.
  log.SetConsoleEnabled(true, 2);
  EXPECT_EQ(rtc::LogMessage::GetMinLogSeverity(), rtc::LS_DEBUG);
  log.SetConsoleEnabled(false, 2);
  EXPECT_EQ(rtc::LogMessage::GetMinLogSeverity(), rtc::LS_NONE);
}

TEST_F(LynxLogAdapterTest, SecondInitKeepsTheFirstPath) {
  auto& log = LynxLogAdapter::GetInstance();
  ASSERT_TRUE(log.Init(root_.c_str(), 3, 300));
  const std::string other = root_ + "/other";
  // Path, level and part size all differ from the first call, yet none may take effect. The notice
  // this call logs at LS_INFO passes level 3 and so lands in the first file, which is checked
  // below.
  EXPECT_TRUE(log.Init(other.c_str(), 1, 10));
  RTC_LOG(LS_INFO) << "after";
  EXPECT_EQ(log.adapter()->GetLogDirectory(), log_dir_);
  log.Uninit();
  EXPECT_FALSE(fs::exists(other));
  const auto files = LogFiles(log_dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(Read(log_dir_ + files[0]).find("LynxLogAdapter has inited."),
            std::string::npos);
}

TEST_F(LynxLogAdapterTest, DeletedFileIsRecreatedUnderTheSameName) {
  auto& log = LynxLogAdapter::GetInstance();
  ASSERT_TRUE(log.Init(root_.c_str(), 3, 300));
  RTC_LOG(LS_INFO) << "before";
  const auto files = LogFiles(log_dir_);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = log_dir_ + files[0];
  fs::remove(path);
  // Nothing is asserted about this line; only the one after it has to be in the new file.
  RTC_LOG(LS_INFO) << "lost";
  RTC_LOG(LS_INFO) << "after";
  log.Uninit();

  EXPECT_EQ(LogFiles(log_dir_), files);
  const std::string text = Read(path);
  // The recreated file must open with this note, which shows that it is a new file and that one
  // retry was enough.
  const std::string note = "Log message error, retry with path: " + path + ", retry time: 1";
  EXPECT_EQ(text.compare(0, note.size(), note), 0) << text;
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_EQ(text.find("before"), std::string::npos);
}

// Application threads set the level and set the log up while engines are
// torn down, each teardown ending the file log.
TEST_F(LynxLogAdapterTest, SettingsFromOtherThreadsRaceTheTeardown) {
  auto& log = LynxLogAdapter::GetInstance();
  // Yielding after each call gives the threads more chances to interleave.
  std::thread teardown([&] {
    for (int i = 0; i < 400; ++i) {
      log.Uninit();
      std::this_thread::yield();
    }
  });
  std::thread levels([&] {
    for (int i = 0; i < 400; ++i) {
      log.SetLogLevel(i % 8);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    // True whether this call builds an adapter or finds one still there. The lines themselves are
    // not checked, as a teardown may come before any of them.
    EXPECT_TRUE(log.Init(root_.c_str(), 3, 300));
    RTC_LOG(LS_ERROR) << "line " << i;
  }
  levels.join();
  teardown.join();
  // The teardown thread may have left no adapter, and Impl() needs one. With both threads joined,
  // nothing else can change the level set next.
  ASSERT_TRUE(log.Init(root_.c_str(), 3, 300));
  log.SetLogLevel(5);
  EXPECT_EQ(Impl()->level(), 5u);
}

}  // namespace
