/*
 * Checks the process-wide CommonParams object through its public getters and its log lines: what
 * an empty map, a full replacement and a missing path do, and that the SDK configuration has no
 * values. The tests share one object, so the fixture resets it before and after each of them.
 */
#include "engine/common_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/testing/log_capture.h"

namespace avcore {
namespace {

class CommonParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { params_->ResetForTesting(); }
  void TearDown() override { params_->ResetForTesting(); }

  CommonParams* params_ = CommonParams::GetInstance();
};

// Members stand in key order, as the map they come from is sorted. The values repeat the constants
// in the header and must change with them.
constexpr char kBuildInfo[] =
    "{\"build_git_hash\":\"5af9b0e\",\"build_id\":\"27322518\",\"build_sdk_type\":\"none\","
    "\"build_timestamp\":\"221202110028\",\"build_version_code\":\"none\","
    "\"build_version_name\":\"1.6.0-RELEASE-SNAPSHOT\"}";

TEST_F(CommonParamsTest, EmptyMapIsRefused) {
  ASSERT_NE(params_, nullptr);
  engine_testing::LogCapture log;
  params_->SetParams({});
  EXPECT_TRUE(log.Contains("params null!!!"));
  EXPECT_FALSE(CommonParams::IsInitialized());
  EXPECT_TRUE(params_->GetParams().empty());
}

TEST_F(CommonParamsTest, StoresParametersWithBuildInformation) {
  engine_testing::LogCapture log;
  params_->SetParams({{"app_id", "a"}});
  EXPECT_TRUE(CommonParams::IsInitialized());
  const std::map<std::string, std::string> expected{{"app_id", "a"}, {"build_info", kBuildInfo}};
  EXPECT_EQ(params_->GetParams(), expected);
  EXPECT_EQ(params_->GetAppId(), "a");
  EXPECT_EQ(params_->GetAppVersion(), "");
  EXPECT_EQ(params_->GetDeviceId(), "");
  // The build information is itself JSON text held as a string member, so its quotes appear
  // escaped in the logged object.
  EXPECT_TRUE(log.Contains(std::string("common params: {\"app_id\":\"a\",\"build_info\":") +
                           "\"{\\\"build_git_hash\\\""));

  // A caller's own build information is replaced; a later empty map keeps it all.
  params_->SetParams({{"app_v", "2.0"}, {"build_info", "mine"}, {"device_id", "d"}});
  EXPECT_EQ(params_->GetParams().at("build_info"), kBuildInfo);
  // The second map replaces the first as a whole, so app_id is gone.
  EXPECT_EQ(params_->GetAppId(), "");
  EXPECT_EQ(params_->GetAppVersion(), "2.0");
  EXPECT_EQ(params_->GetDeviceId(), "d");
  params_->SetParams({});
  EXPECT_TRUE(CommonParams::IsInitialized());
  EXPECT_EQ(params_->GetAppVersion(), "2.0");
}

TEST_F(CommonParamsTest, CacheLogPathMustExist) {
  engine_testing::LogCapture log;
  // Both refusals run before /tmp is accepted, while the path is still empty and no log line
  // exists.
  params_->SetCacheLogPath("/nonexistent/lumen/cache");
  params_->SetCacheLogPath("");
  EXPECT_EQ(params_->GetCacheLogPath(), "");
  EXPECT_FALSE(log.Contains("set cache log path"));
  params_->SetCacheLogPath("/tmp");
  EXPECT_EQ(params_->GetCacheLogPath(), "/tmp");
  EXPECT_TRUE(log.Contains("set cache log path: /tmp"));
}

TEST_F(CommonParamsTest, SdkCommonConfigIsEmpty) {
  ASSERT_NE(SDKCommonConfig::GetInstance(), nullptr);
  EXPECT_EQ(SDKCommonConfig::GetInstance()->GetPackageName(), "");
  EXPECT_EQ(SDKCommonConfig::GetInstance()->GetSdcardFilePath(), "");
}

}  // namespace
}  // namespace avcore
