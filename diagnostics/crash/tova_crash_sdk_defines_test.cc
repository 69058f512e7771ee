/*
 * Pins the default values of the shared records and the rules for building the upload version,
 * through plain value comparisons with no files or shared state.
 */
#include "diagnostics/crash/tova_crash_sdk_defines.h"

#include <gtest/gtest.h>

namespace avbase::crash {
namespace {

TEST(CrashRecordsTest, Defaults) {
  const CrashSDKConfig config;
  EXPECT_EQ(config.crashDir, "");
  EXPECT_TRUE(config.uploadCrash);
  EXPECT_EQ(config.maxUploadCount, 10);

  const CrashSDKInfo info;
  // sdkSubVer is left out of this list because it starts as "release" and is checked on its own
  // below.
  for (const std::string* field :
       {&info.appId, &info.sdkVersion, &info.sdkBuildId, &info.sdkBuildTime, &info.sdkType,
        &info.appPkgName, &info.appVersion, &info.uid, &info.uploadVersion}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_EQ(info.sdkSubVer, "release");

  const CrashDescInfo desc;
  EXPECT_EQ(desc.crashModule, "");
  EXPECT_EQ(desc.crashTime, "");
  EXPECT_EQ(desc.crashType, -1);
  EXPECT_EQ(desc.crashFileName, "");
  EXPECT_EQ(desc.crashFilePath, "");
  EXPECT_EQ(desc.captureResult, -1);
  EXPECT_EQ(desc.crashId, "");
  EXPECT_EQ(desc.crashStackInfo.appFirstIndex, -1);
  EXPECT_EQ(desc.crashStackInfo.moduleFirstIndex, -1);
  EXPECT_EQ(desc.crashStackInfo.stackDeep, 0);
  EXPECT_EQ(desc.crashStackInfo.crashTag, "");
  EXPECT_EQ(desc.crashStackInfo.crashMsg, "");
  EXPECT_EQ(desc.crashStackInfo.stackId, "");
}

TEST(CrashRecordsTest, UploadVersion) {
  // The third case has a preset value that must win over version and type; the fourth shows that
  // empty parts give an empty result, without a lone dash.
  struct Case {
    std::string version, type, preset, expected;
  } cases[] = {
      {"1.6.0", "", "", "1.6.0"},
      {"1.6.0", "Lumen", "", "1.6.0-Lumen"},
      {"1.6.0", "Lumen", "9.9-x", "9.9-x"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    CrashSDKInfo info;
    info.sdkVersion = c.version;
    info.sdkType = c.type;
    info.uploadVersion = c.preset;
    EXPECT_EQ(info.getUploadVersion(), c.expected) << c.version << "/" << c.type;
    // A second call must not append the version again.
    EXPECT_EQ(info.getUploadVersion(), c.expected) << "second call";
    // The result must be the member itself and not a copy.
    EXPECT_EQ(&info.getUploadVersion(), &info.uploadVersion);
  }
}

}  // namespace
}  // namespace avbase::crash
