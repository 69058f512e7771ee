// The process-wide log settings and common parameters. The steps share the
// process-wide file log, so no engine is made (destroying one ends it).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "engine/common_params.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/log_capture.h"
#include "foundation/log/log_adapter.h"
#include "foundation/log/lynx_log_adapter.h"
#include "foundation/rtc_base/logging.h"

namespace engine {
namespace {

using engine_testing::LogCapture;

// Gives each test two existing directories to log into and undoes the process-wide changes
// afterwards, since settings left behind would reach the next test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("lumen_settings_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "first");
    std::filesystem::create_directories(dir_ / "second");
    console_ = rtc::LogMessage::GetLogToDebug();
  }
  void TearDown() override {
    NativeLivePusher::SetLogLevel(3);
    NativeLivePusher::SetConsoleEnabled(false);
    // Ends the file log before remove_all deletes the directory it was given.
    LynxLogAdapter::GetInstance().Uninit();
    // Comes after SetConsoleEnabled(false), which sets the console severity itself; in the other
    // order the saved value would be lost.
    rtc::LogMessage::LogToDebug(console_);
    avcore::CommonParams::GetInstance()->ResetForTesting();
    std::filesystem::remove_all(dir_);
  }
  // Gives 0 when there is no file log, so comparing with 3 or 4 also shows that one exists.
  static uint32_t FileLogLevel() {
    auto adapter = LynxLogAdapter::GetInstance().adapter();
    auto* impl = dynamic_cast<LogAdapter::LogAdapterImpl*>(adapter.get());
    return impl ? impl->level() : 0;
  }

  std::filesystem::path dir_;
  rtc::LoggingSeverity console_ = rtc::LS_NONE;
};

TEST_F(SettingsTest, LevelConsoleAndFileLog) {
  // 3 is the level at start: nothing changes.
  rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  // With the console off, an applied level would turn LS_ERROR into LS_NONE. That it survives
  // shows the early return was taken.
  NativeLivePusher::SetLogLevel(3);
  EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_ERROR);

  NativeLivePusher::SetLogPath((dir_ / "first").string(), 64);
  auto first = LynxLogAdapter::GetInstance().adapter();
  ASSERT_TRUE(first);
  // The level was not set after the path, so this 3 came in through SetLogPath.
  EXPECT_EQ(FileLogLevel(), 3u);

  NativeLivePusher::SetLogLevel(4);
  EXPECT_EQ(FileLogLevel(), 4u);
  EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);  // console off
  NativeLivePusher::SetConsoleEnabled(true);
  EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_WARNING);
  NativeLivePusher::SetConsoleEnabled(false);
  EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);

  // A second path keeps the first file log.
  NativeLivePusher::SetLogPath((dir_ / "second").string(), 64);
  // Compares the adapter objects themselves; a reopened log would be a different one.
  EXPECT_EQ(LynxLogAdapter::GetInstance().adapter(), first);
}

TEST_F(SettingsTest, CacheLogPathKeepsOnlyExistingPaths) {
  auto* common = avcore::CommonParams::GetInstance();
  LogCapture log;
  // An empty path and a missing directory are both dropped without being stored or logged.
  NativeLivePusher::SetCacheLogPath("");
  NativeLivePusher::SetCacheLogPath((dir_ / "missing").string());
  EXPECT_EQ(common->GetCacheLogPath(), "");
  EXPECT_FALSE(log.Contains("set cache log path"));
  NativeLivePusher::SetCacheLogPath((dir_ / "first").string());
  EXPECT_EQ(common->GetCacheLogPath(), (dir_ / "first").string());
  EXPECT_TRUE(log.Contains("set cache log path: " + (dir_ / "first").string()));
}

TEST_F(SettingsTest, CommonParamsAreStoredWithTheBuildInfoAndTheDeviceIdIsNotLogged) {
  LogCapture log;
  NativeLivePusher::SetCommonParams({{"app_id", "42"}, {"device_id", "d-1234"}});
  auto* common = avcore::CommonParams::GetInstance();
  EXPECT_EQ(common->GetAppId(), "42");
  EXPECT_EQ(common->GetDeviceId(), "d-1234");
  // The caller passed no build_info, so the entry was added while storing.
  EXPECT_EQ(common->GetParams().count("build_info"), 1u);
  EXPECT_TRUE(log.Contains("common params: "));
  // The check above proves that the parameters line was captured, so the absence of the id means
  // it was left out.
  EXPECT_FALSE(log.Contains("d-1234"));
}

// Two threads set the parameters while another reads them (a pusher being
// created while another engine runs).
TEST_F(SettingsTest, ParametersMaySetAndReadConcurrently) {
  auto* common = avcore::CommonParams::GetInstance();
  auto writer = [](const char* id) {
    for (int i = 0; i < 200; ++i) NativeLivePusher::SetCommonParams({{"app_id", id}});
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  for (int i = 0; i < 400; ++i) {
    const std::string id = common->GetAppId();
    // Empty is valid until the first write lands. After that a read must give one writer's whole
    // value.
    EXPECT_TRUE(id.empty() || id == "a" || id == "b") << id;
    // The result is dropped; the call is there to overlap with the 2 x 200 writes.
    common->GetParams();
  }
  a.join();
  b.join();
}

}  // namespace
}  // namespace engine
