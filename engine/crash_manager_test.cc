#include "engine/crash_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/testing/log_capture.h"

namespace avcore {
namespace {

constexpr char kCrashOn[] =
    "{\"code\":0,\"msg\":\"\",\"config\":{\"sdk_config\":{\"crash_sdk_enabled\":true}}}";

class CrashManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloudConfigManagerImpl::GetInstance().ResetForTesting();
    CommonParams::GetInstance()->ResetForTesting();
    CrashManager::SetCrashHandlerHooks(
        [this](const CrashHandlerParams& params) {
          installs_.push_back(params);
          return true;
        },
        [this] { ++uninstalls_; });
    dir_ = std::filesystem::temp_directory_path() /
           ("lumen_crash_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    CrashManager::SetCrashHandlerHooks(nullptr, nullptr);
    CloudConfigManagerImpl::GetInstance().ResetForTesting();
    CommonParams::GetInstance()->ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  std::vector<CrashHandlerParams> installs_;
  int uninstalls_ = 0;
  std::filesystem::path dir_;
};

TEST_F(CrashManagerTest, SwitchOffInstallsNothing) {
  CommonParams::GetInstance()->SetParams({{"app_id", "a"}});
  CommonParams::GetInstance()->SetCacheLogPath(dir_.string());
  {
    engine_testing::LogCapture log;
    CrashManager manager;
    manager.Init();
    EXPECT_FALSE(manager.installed());
  }
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(uninstalls_, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "crash"));
}

TEST_F(CrashManagerTest, SwitchOnNeedsCommonParameters) {
  ASSERT_TRUE(CloudConfigManagerImpl::GetInstance().ParseConfig(kCrashOn, false));
  engine_testing::LogCapture log;
  CrashManager manager;
  manager.Init();
  EXPECT_TRUE(log.Contains("common instance not initialized!!!"));
  EXPECT_FALSE(manager.installed());
  EXPECT_TRUE(installs_.empty());
}

TEST_F(CrashManagerTest, SwitchOnMakesCrashDirectoryAndInstallsOnce) {
  ASSERT_TRUE(CloudConfigManagerImpl::GetInstance().ParseConfig(kCrashOn, false));
  CommonParams::GetInstance()->SetParams({{"app_id", "a"}, {"app_v", "1.2"}, {"device_id", "d"}});
  CommonParams::GetInstance()->SetCacheLogPath(dir_.string());
  ::umask(0077);
  engine_testing::LogCapture log;
  {
    CrashManager manager;
    manager.Init();
    manager.Init();
    EXPECT_TRUE(manager.installed());
  }
  ::umask(0022);
  struct stat status {};
  ASSERT_EQ(stat((dir_ / "crash").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].crash_dir, dir_.string() + "/crash/");
  EXPECT_EQ(installs_[0].app_id, "a");
  EXPECT_EQ(installs_[0].app_version, "1.2");
  EXPECT_EQ(installs_[0].device_id, "d");
  EXPECT_EQ(uninstalls_, 1);
  EXPECT_TRUE(log.Contains("uninstall crash handler"));
}

TEST_F(CrashManagerTest, MissingCacheLogPathInstallsNothing) {
  ASSERT_TRUE(CloudConfigManagerImpl::GetInstance().ParseConfig(kCrashOn, false));
  CommonParams::GetInstance()->SetParams({{"app_id", "a"}});
  engine_testing::LogCapture log;
  CrashManager manager;
  manager.Init();
  EXPECT_FALSE(manager.installed());
  EXPECT_TRUE(log.Contains("create crash log directory failed!!! "));
  EXPECT_TRUE(installs_.empty());
}

}  // namespace
}  // namespace avcore
