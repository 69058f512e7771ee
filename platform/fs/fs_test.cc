/*
 * Checks the default, host-set and environment-set directories and the application identity, along
 * with directory creation. Each test runs with HOME pointing at a fresh temporary directory, so
 * the expected paths are built from that root and the directories made under it vanish with it.
 * Settings are process-wide, so the fixture resets them before and after each test.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace plat {
namespace {

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumen_fs_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array; home_ is
    // copied only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    ResetFileSystemForTesting();
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    ResetFileSystemForTesting();
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::string old_home_;
};

TEST_F(FileSystemTest, DefaultsUnderHomeCreatedOnFirstUse) {
  EXPECT_EQ(CachesDirectory(), home_ + "/Library/Caches");
  // Must run before the DocumentsDirectory() call below, which creates the directory.
  EXPECT_FALSE(DirectoryExists(home_ + "/Documents"));
  EXPECT_EQ(DocumentsDirectory(), home_ + "/Documents");
  EXPECT_TRUE(DirectoryExists(home_ + "/Documents"));

  const AppInfo info = GetAppInfo();
  // The default id is the executable's file name, so this holds only in a binary named
  // platform_tests.
  EXPECT_EQ(info.bundle_id, "platform_tests");
  EXPECT_EQ(info.display_name, "");
  EXPECT_EQ(info.bundle_name, "");
  EXPECT_EQ(info.short_version, "");
  EXPECT_FALSE(info.resource_directory.empty());
  EXPECT_EQ(DataDirectory(), home_ + "/Library/Application Support/platform_tests");
  EXPECT_TRUE(DirectoryExists(DataDirectory()));
}

TEST_F(FileSystemTest, HostSettingsWin) {
  SetAppInfo({"com.example.demo", "Demo", "2.1", "/opt/demo"});
  EXPECT_EQ(DataDirectory(), home_ + "/Library/Application Support/com.example.demo");
  EXPECT_EQ(GetAppInfo().display_name, "Demo");
  // Neither a nor a/b exists yet, so first use has to make the parents too.
  SetDocumentsDirectory(home_ + "/a/b/docs");
  EXPECT_EQ(DocumentsDirectory(), home_ + "/a/b/docs");
  EXPECT_TRUE(DirectoryExists(home_ + "/a/b/docs"));
  SetCachesDirectory(home_ + "/c");
  EXPECT_EQ(CachesDirectory(), home_ + "/c");
  SetCachesDirectory("");
  EXPECT_EQ(CachesDirectory(), home_ + "/Library/Caches");
}

TEST_F(FileSystemTest, ResourceDirectoryFromTheEnvironmentUnlessTheHostSetsOne) {
  const char* old = getenv("LUMEN_RESOURCE_DIR");
  const std::string saved = old ? old : "";
  // Cleared first so that exe_dir records the executable's own directory, the fallback compared
  // against at the end.
  unsetenv("LUMEN_RESOURCE_DIR");
  const std::string exe_dir = GetAppInfo().resource_directory;
  EXPECT_FALSE(exe_dir.empty());
  setenv("LUMEN_RESOURCE_DIR", "/opt/res", 1);
  EXPECT_EQ(GetAppInfo().resource_directory, "/opt/res");
  SetAppInfo({"com.example.demo", "Demo", "2.1", "/opt/host"});
  EXPECT_EQ(GetAppInfo().resource_directory, "/opt/host");
  SetAppInfo({"com.example.demo", "Demo", "2.1", ""});
  EXPECT_EQ(GetAppInfo().resource_directory, "/opt/res");
  // A variable that is set but empty counts as unset.
  setenv("LUMEN_RESOURCE_DIR", "", 1);
  EXPECT_EQ(GetAppInfo().resource_directory, exe_dir);
  // The fixture restores only HOME, so this variable is put back here for later tests.
  if (old) {
    setenv("LUMEN_RESOURCE_DIR", saved.c_str(), 1);
  } else {
    unsetenv("LUMEN_RESOURCE_DIR");
  }
}

TEST_F(FileSystemTest, CreateDirectoriesRefusesAFileInTheWay) {
  const std::string file = home_ + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(CreateDirectories(file + "/sub"));
  // The path exists, but as a regular file, so existence alone does not give true.
  EXPECT_FALSE(CreateDirectories(file));
  EXPECT_FALSE(CreateDirectories(""));
  EXPECT_TRUE(PathExists(file));
}

}  // namespace
}  // namespace plat
