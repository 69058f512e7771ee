/*
 * Checks the text, routing and filtering of log lines by attaching in-memory sinks to the
 * process-wide logger and comparing what arrives. RecordingSink stores the lines it is given.
 * LoggingTest resets the console threshold and the thread prefix around a test, because both are
 * global state that would leak into the next one. A test registers its sink through Add, logs
 * through the stream or the printf form, then reads the stored lines; where the console copy
 * matters, stderr is captured around the statement.
 */
#include "foundation/rtc_base/logging.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/rtc_base/thread_identity.h"

namespace rtc {
namespace {

class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(unsigned int type) : LogSink(type) {}
  void OnLogMessage(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // With the console at LS_NONE, the sinks a test adds are what sets the minimum severity.
    LogMessage::LogToDebug(LS_NONE);
    LogMessage::LogThreads(false);
  }
  void TearDown() override {
    for (LogSink* sink : added_) LogMessage::RemoveLogToStream(sink);
    LogMessage::LogToDebug(LS_NONE);
    LogMessage::LogThreads(false);
  }
  void Add(LogSink* sink, LoggingSeverity sev) {
    LogMessage::AddLogToStream(sink, sev);
    added_.push_back(sink);
  }
  std::vector<LogSink*> added_;
};

TEST_F(LoggingTest, LinePrefixes) {
  // Lines with a file and severity carry process and thread id, while the severity-only form
  // expects the thread id alone, so that case builds its own prefix.
  const std::string ids =
      "[" + std::to_string(getpid()) + ":" + std::to_string(CurrentThreadId()) + "] ";
  struct Case {
    const char* name;
    bool threads;
    std::function<void()> emit;
    std::string expected;
  } cases[] = {
      {"thread prefix", true,
       [] { LogMessage("c.cc", 12, LS_INFO).stream() << "text"; },
       ids + "[I] (c.cc:12): text\n"},
      {"both separators", false,
       [] { LogMessage("a/b\\c.cc", 12, LS_WARNING).stream() << "text"; },
       "[W] (c.cc:12): text\n"},
      {"null file", false,
       [] { LogMessage(nullptr, 12, LS_ERROR).stream() << "text"; },
       "[E] text\n"},
      {"errno", false,
       [] {
         // Code 13 is expected as eight hex digits, 0x0000000d, then strerror(13), which is asked
         // for at run time because its wording depends on the C library.
         LogMessage("c.cc", 12, LS_SENSITIVE, ERRCTX_ERRNO, 13).stream() << "open";
       },
       std::string("[SENSITIVE] (c.cc:12): open : [0x0000000d] ") + strerror(13) +
           "\n"},
      {"tag and subtag", false,
       [] { LogMessage("c.cc", 12, LS_DEBUG, "net", "dns").stream() << "text"; },
       "[D] (c.cc:12): net_dns: text\n"},
      {"empty subtag", false,
       [] { LogMessage("c.cc", 12, LS_VERBOSE, "net", "").stream() << "text"; },
       "[V] (c.cc:12): net: text\n"},
      {"severity only", false,
       [] { LogMessage(LS_INFO).stream() << "raw"; }, "raw\n"},
      {"severity only, thread prefix", true,
       [] { LogMessage(LS_INFO).stream() << "raw"; },
       "[" + std::to_string(CurrentThreadId()) + "] raw\n"},
  };
  RecordingSink sink(kLogTypePrintf);
  // The threshold must admit the lowest severity in the table, LS_SENSITIVE, or that case would
  // record no line.
  Add(&sink, LS_SENSITIVE);
  for (const auto& c : cases) {
    sink.lines.clear();
    LogMessage::LogThreads(c.threads);
    c.emit();
    ASSERT_EQ(sink.lines.size(), 1u) << c.name;
    EXPECT_EQ(sink.lines[0], c.expected) << c.name;
  }
}

// The limit covers tag and body but neither the severity and file prefix nor the newline:
// "[audio]" takes 7 bytes, which leaves room for 2040 of the 5000 x characters.
TEST_F(LoggingTest, PrintfBodyIsCutTo2047BytesTagIncluded) {
  RecordingSink sink(kLogTypePrintf);
  Add(&sink, LS_SENSITIVE);
  const std::string body(5000, 'x');
  LogPrintf(LS_INFO, "audio", "dev/device.cc", 852, "%s", body.c_str());
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string prefix = "[I] (device.cc:852): ";
  // Must hold before the substr below, whose start and length assume this prefix; the extra 1
  // taken off there is the trailing newline.
  ASSERT_EQ(sink.lines[0].compare(0, prefix.size(), prefix), 0);
  const std::string text =
      sink.lines[0].substr(prefix.size(), sink.lines[0].size() - prefix.size() - 1);
  EXPECT_EQ(text.size(), 2047u);
  EXPECT_EQ(text.substr(0, 8), "[audio]x");

  sink.lines.clear();
  LogPrintf(LS_INFO, "audio_device", "device.cc", 852, "capture of %d samples", 480);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "[I] (device.cc:852): [audio_device]capture of 480 samples\n");
}

TEST_F(LoggingTest, PrintfReachesOnlyType2SinksStreamReachesAll) {
  RecordingSink type0(0), type1(1), type2(kLogTypePrintf);
  Add(&type0, LS_SENSITIVE);
  Add(&type1, LS_SENSITIVE);
  Add(&type2, LS_SENSITIVE);
  LogPrintf(LS_INFO, "t", "c.cc", 1, "printf");
  EXPECT_EQ(type0.lines.size(), 0u);
  EXPECT_EQ(type1.lines.size(), 0u);
  EXPECT_EQ(type2.lines.size(), 1u);
  RTC_LOG(LS_INFO) << "stream";
  EXPECT_EQ(type0.lines.size(), 1u);
  EXPECT_EQ(type1.lines.size(), 1u);
  EXPECT_EQ(type2.lines.size(), 2u);
}

// Dropping the lower sink raises the minimum back to LS_ERROR. The console counts as a destination
// too, so setting it to LS_SENSITIVE lowers the minimum although the remaining sink stays at
// LS_VERBOSE.
TEST_F(LoggingTest, MinimumSeverityIsTheLowestDestination) {
  RecordingSink high(0), low(0);
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_NONE);
  Add(&high, LS_ERROR);
  Add(&low, LS_VERBOSE);
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_VERBOSE);
  LogMessage::RemoveLogToStream(&low);
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_ERROR);
  Add(&low, LS_VERBOSE);
  LogMessage::RemoveLogToStream(&high);
  LogMessage::RemoveLogToStream(&high);  // not in the list any more
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_VERBOSE);
  LogMessage::LogToDebug(LS_SENSITIVE);
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_SENSITIVE);
}

// The counter shows whether streamed operands run at all. With no destination, or with one at
// LS_ERROR and a statement at LS_WARNING, side() must not be called.
TEST_F(LoggingTest, FilteredStreamStatementBuildsNothing) {
  int evaluated = 0;
  auto side = [&] { return ++evaluated; };
  RTC_LOG(LS_ERROR) << side();
  EXPECT_EQ(evaluated, 0);
  RecordingSink sink(0);
  Add(&sink, LS_ERROR);
  RTC_LOG(LS_WARNING) << side();
  EXPECT_EQ(evaluated, 0);
  RTC_LOG(LS_ERROR) << side();
  EXPECT_EQ(evaluated, 1);
}

// A printf line goes wherever a destination's threshold admits it, and
// nowhere else, whichever of the console and the sinks sets the minimum.
TEST_F(LoggingTest, PrintfLinesFollowTheLowestThreshold) {
  // console and sink are thresholds and line is the severity logged. A line equal to a threshold
  // is admitted, as the "at both" row shows.
  struct Case {
    const char* name;
    LoggingSeverity console, sink, line;
    size_t sink_lines;
    bool on_console;
  } cases[] = {
      {"below both", LS_WARNING, LS_ERROR, LS_INFO, 0, false},
      {"sink lower than the console", LS_ERROR, LS_INFO, LS_INFO, 1, false},
      {"console lower than the sink", LS_INFO, LS_ERROR, LS_INFO, 0, true},
      {"at both", LS_WARNING, LS_WARNING, LS_WARNING, 1, true},
  };
  for (const auto& c : cases) {
    RecordingSink sink(kLogTypePrintf);
    Add(&sink, c.sink);
    LogMessage::LogToDebug(c.console);
    testing::internal::CaptureStderr();
    LogPrintf(c.line, "t", "c.cc", 7, "n=%d", 5);
    const std::string out = testing::internal::GetCapturedStderr();
    // Undone before the assertions: the sink dies with this pass of the loop and a failing ASSERT
    // leaves the function at once, so neither the logger nor added_ may still hold its address.
    LogMessage::LogToDebug(LS_NONE);
    LogMessage::RemoveLogToStream(&sink);
    added_.pop_back();
    ASSERT_EQ(sink.lines.size(), c.sink_lines) << c.name;
    if (c.sink_lines) {
      // Skipping 4 characters drops the severity tag, such as "[I] ", so one text serves the rows
      // with different severities.
      EXPECT_EQ(sink.lines[0].substr(4), "(c.cc:7): [t]n=5\n") << c.name;
    }
    EXPECT_EQ(out.find("[t]n=5") != std::string::npos, c.on_console) << c.name;
  }
}

TEST_F(LoggingTest, ConsoleCopy) {
  // Severity 6 passes the initial console threshold with no sink at all.
  testing::internal::CaptureStderr();
  RTC_LOG(LS_NONE) << "always";
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                      "\\.[0-9]{3}\\] \\[NONE\\] \\(logging_test\\.cc:[0-9]+\\): "
                      "always\n$")))
      << out;

  // A printf statement below the console threshold reaches only its sink.
  RecordingSink sink(kLogTypePrintf);
  Add(&sink, LS_INFO);
  // The sink keeps the minimum at LS_INFO, so the line is still built and the console has to be
  // filtered by its own threshold.
  LogMessage::LogToDebug(LS_WARNING);
  testing::internal::CaptureStderr();
  LogPrintf(LS_INFO, "t", "c.cc", 1, "quiet");
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(sink.lines.size(), 1u);

  testing::internal::CaptureStderr();
  RTC_LOG_ERRNO_EX(LS_WARNING, 2) << "open";
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("open : [0x00000002] "), std::string::npos) << out;
}

}  // namespace
}  // namespace rtc
