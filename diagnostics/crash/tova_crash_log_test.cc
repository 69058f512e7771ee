/*
 * Checks the crash log's threshold, formatting, cutting, macro tag and sink replacement through
 * the process-wide logger. The tests install a capture or a sink of their own, log, and compare
 * what arrived, so none relies on the sink an earlier test left. The last two use extra threads to
 * exercise replacement during delivery.
 */
#include "diagnostics/crash/tova_crash_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "diagnostics/crash/testing/crash_log_capture.h"

namespace avbase::crash {
namespace {

using testing::CrashLogCapture;

TEST(CrashLogTest, NoSinkCallsNothing) {
  CrashLogger::GetInstance().SetSink(nullptr);
  for (int level : {0, 1, 2, 4}) {
    EXPECT_FALSE(CrashLogger::GetInstance().IsEnabled(level));
    CrashLog(level, "t:1", "%s", "dropped");
  }
}

TEST(CrashLogTest, ThresholdZeroDeliversEverything) {
  CrashLogCapture capture(0);
  CrashLog(1, "tag:1", "one %d", 1);
  CrashLog(2, "tag:2", "two %s", "b");
  CrashLog(4, "tag:4", "four");
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].level, 1);
  EXPECT_EQ(messages[0].tag, "tag:1");
  EXPECT_EQ(messages[0].text, "one 1");
  EXPECT_EQ(messages[1].text, "two b");
  EXPECT_EQ(messages[2].level, 4);
  EXPECT_EQ(messages[2].tag, "tag:4");
}

TEST(CrashLogTest, ThresholdTwoDropsLevelOne) {
  CrashLogCapture capture(2);
  // Level 1 is below the threshold of 2 and is dropped; level 2 equals it and passes.
  CrashLog(1, "t:1", "a");
  CrashLog(2, "t:2", "b");
  CrashLog(4, "t:4", "c");
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"b", "c"}));
}

TEST(CrashLogTest, LongTextIsCut) {
  CrashLogCapture capture;
  const std::string text(3000, 'x');
  CrashLog(4, "t:1", "%s", text.c_str());
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].text, text.substr(0, 2047));
}

TEST(CrashLogTest, MacroTagsFileAndLine) {
// Must be a string literal: the macro joins it with ":" and the line number at compile time.
#define TOVA_CRASH_LOG_FILE "tova_crash_sdk_impl"
  CrashLogCapture capture;
  // Names the line of the macro call, so the two lines must stay adjacent.
  const int line = __LINE__ + 1;
  TOVA_CRASH_LOG(2, "here %d", 7);
#undef TOVA_CRASH_LOG_FILE
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].tag, "tova_crash_sdk_impl:" + std::to_string(line));
  EXPECT_EQ(capture.messages()[0].text, "here 7");
}

// Sinks come and go while another thread logs (a ThreadSanitizer build
// reports a sink read during its replacement).
TEST(CrashLogTest, SinksChangeWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    while (!stop.load()) CrashLog(4, "t:1", "busy");
  });
  for (int i = 0; i < 100; ++i) {
    // The thresholds run through 0, 1 and 2, so the level 4 lines of both threads pass in every
    // round.
    CrashLogCapture capture(i % 3);
    CrashLog(4, "t:2", "mine");
    // The writer's lines can land in this capture too, so the exact content is not compared.
    EXPECT_FALSE(capture.texts().empty());
  }
  stop = true;
  writer.join();
}

// Once SetSink returns, the sink it replaced is no longer running.
TEST(CrashLogTest, ReplacedSinkHasReturned) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  CrashLogger::GetInstance().SetSink([&](int32_t, const char*, const char*) {
    // Set before entered, so whoever sees entered also sees the sink as running.
    running = true;
    entered = true;
    while (!release.load()) std::this_thread::yield();
    running = false;
  });
  std::thread writer([] { CrashLog(4, "t:1", "held"); });
  while (!entered.load()) std::this_thread::yield();
  std::atomic<bool> replaced{false};
  std::atomic<bool> running_at_return{false};
  std::thread replacer([&] {
    CrashLogger::GetInstance().SetSink(nullptr);
    // Reads true if SetSink returned while the sink was still held.
    running_at_return = running.load();
    replaced = true;
  });
  // Let the replacement reach its wait, unless it returns at once.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!replaced.load() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  // The sink spins until this is set, and the replacer waits for the sink, so the wait above needs
  // its time limit.
  release = true;
  replacer.join();
  writer.join();
  EXPECT_FALSE(running_at_return.load());
}

}  // namespace
}  // namespace avbase::crash
