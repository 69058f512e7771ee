/*
 * Checks the keychain against real files in a temporary home directory: which item a service and
 * account select, where the file lies, which modes it gets and how failures show. The fixture
 * redirects the environment and sets a known bundle id before each test, then puts the
 * process-wide settings back. Tests that need another location or application change those
 * settings midway, relying on the path being computed afresh for each call.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/fs.h"

namespace plat {
namespace {

// A failed stat gives 0, which matches none of the expected modes. The mask 07777 also keeps the
// setuid, setgid and sticky bits, so an unexpected one fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumen_keychain_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // Must run before the variables are overwritten. A variable that was not set stays nullopt, so
    // Restore unsets it instead of leaving it as empty text.
    Save("HOME", &old_home_);
    Save("XDG_DATA_HOME", &old_xdg_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    ResetFileSystemForTesting();
    SetAppInfo({"com.example.keys", "", "", ""});
  }
  void TearDown() override {
    Restore("HOME", old_home_);
    Restore("XDG_DATA_HOME", old_xdg_);
    // The directory setting belongs to the process, so one test's choice would otherwise carry
    // over to the next.
    SetKeychainDirectory("");
    ResetFileSystemForTesting();
    std::filesystem::remove_all(home_);
  }
  static void Save(const char* name, std::optional<std::string>* out) {
    const char* value = getenv(name);
    if (value) *out = value;
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::string home_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

TEST_F(KeychainTest, ItemsByServiceAndAccountInAPrivateFile) {
  const std::string dir = home_ + "/.local/share/lumen/keychains";
  EXPECT_EQ(KeychainFilePath(), dir + "/com.example.keys.json");
  EXPECT_EQ(KeychainRead("svc", "uuid"), std::nullopt);
  ASSERT_TRUE(KeychainWrite("svc", "uuid", "first"));
  ASSERT_TRUE(KeychainWrite("svc", "other", "second"));
  ASSERT_TRUE(KeychainWrite("svc2", "uuid", "third"));
  // The fourth write repeats the pair of the first, so three items remain and "first" is gone.
  ASSERT_TRUE(KeychainWrite("svc", "uuid", "replaced"));
  EXPECT_EQ(KeychainRead("svc", "uuid"), "replaced");
  EXPECT_EQ(KeychainRead("svc", "other"), "second");
  EXPECT_EQ(KeychainRead("svc2", "uuid"), "third");
  EXPECT_EQ(KeychainRead("svc2", "other"), std::nullopt);
  ASSERT_TRUE(KeychainDelete("svc", "uuid"));
  EXPECT_EQ(KeychainRead("svc", "uuid"), std::nullopt);
  EXPECT_EQ(KeychainRead("svc", "other"), "second");

  EXPECT_EQ(ModeOf(KeychainFilePath()), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Another application has its own items.
  SetAppInfo({"com.example.other", "", "", ""});
  // The bundle id picks the file, so the lookup now goes to com.example.other.json, which does not
  // exist.
  EXPECT_EQ(KeychainRead("svc", "other"), std::nullopt);
}

TEST_F(KeychainTest, FollowsXdgDataHomeAndTightensAnOpenDirectory) {
  const std::string xdg = home_ + "/xdg";
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ASSERT_TRUE(std::filesystem::create_directories(xdg + "/lumen/keychains"));
  // The explicit chmod gives 0755 whatever the umask, so the write below has a mode to correct.
  chmod((xdg + "/lumen/keychains").c_str(), 0755);
  ASSERT_TRUE(KeychainWrite("svc", "uuid", "v"));
  EXPECT_EQ(KeychainFilePath(), xdg + "/lumen/keychains/com.example.keys.json");
  EXPECT_EQ(ModeOf(xdg + "/lumen/keychains"), 0700u);
  // A relative XDG_DATA_HOME is ignored.
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(KeychainDirectory(), home_ + "/.local/share/lumen/keychains");
}

TEST_F(KeychainTest, FailedReadIsNoItemAndFailedWriteIsReported) {
  ASSERT_TRUE(KeychainWrite("svc", "uuid", "v"));
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // read.
  std::ofstream(KeychainFilePath(), std::ios::trunc) << "not json";
  EXPECT_EQ(KeychainRead("svc", "uuid"), std::nullopt);
  // A file where the directory should be.
  std::ofstream(home_ + "/blocked") << "x";
  // mkdir below a regular file fails with ENOTDIR, so the store gives up before it writes
  // anything; the read finds no file and reports no item.
  SetKeychainDirectory(home_ + "/blocked/keychains");
  EXPECT_FALSE(KeychainWrite("svc", "uuid", "v"));
  EXPECT_EQ(KeychainRead("svc", "uuid"), std::nullopt);
}

TEST_F(KeychainTest, BundleIdCannotLeaveTheDirectory) {
  SetAppInfo({"../../escape/x", "", "", ""});
  const std::string path = KeychainFilePath();
  // The dots are kept but the three slashes become '_', leaving a single path component inside the
  // directory.
  EXPECT_EQ(path, KeychainDirectory() + "/.._.._escape_x.json");
  ASSERT_TRUE(KeychainWrite("svc", "uuid", "v"));
  EXPECT_TRUE(PathExists(path));
}

}  // namespace
}  // namespace plat
