/*
 * Tests the defaults against a real file under a temporary home directory. The fixture points HOME
 * there and resets the file system state around each test, so no test sees the user's own values
 * or those of another test. The tests cover persistence, file mode, malformed content and
 * concurrent writers.
 */
#include "platform/defaults/defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"

namespace plat {
namespace {

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lumen_defaults_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    // Follows the change of HOME, so that paths worked out earlier are not used for this test.
    ResetFileSystemForTesting();
    SetAppInfo({"com.example.defaults", "", "", ""});
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    ResetFileSystemForTesting();
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::string old_home_;
};

TEST_F(DefaultsTest, ValuesPersistInAPrivateFileUnderTheDataDirectory) {
  EXPECT_EQ(DefaultsFilePath(),
            home_ + "/Library/Application Support/com.example.defaults/defaults.json");
  EXPECT_EQ(DefaultsString("a"), std::nullopt);
  ASSERT_TRUE(SetDefaultsString("a", "one"));
  // The value has quotes, which JSON must escape, and a three-byte UTF-8 character, which must
  // come back unchanged.
  ASSERT_TRUE(SetDefaultsString("b", "two \"quoted\" \xe4\xb8\xad"));
  // Writing a key twice must replace the value, not add a second member.
  ASSERT_TRUE(SetDefaultsString("a", "uno"));
  EXPECT_EQ(DefaultsString("a"), "uno");
  EXPECT_EQ(DefaultsString("b"), "two \"quoted\" \xe4\xb8\xad");
  ASSERT_TRUE(RemoveDefaultsValue("a"));
  ASSERT_TRUE(RemoveDefaultsValue("never there"));
  EXPECT_EQ(DefaultsString("a"), std::nullopt);
  EXPECT_EQ(DefaultsString("b"), "two \"quoted\" \xe4\xb8\xad");

  struct stat st{};
  ASSERT_EQ(stat(DefaultsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file itself: no temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(home_ + "/Library/Application Support/com.example.defaults")) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"defaults.json"});
}

TEST_F(DefaultsTest, AMalformedFileReadsAsEmptyAndOtherValuesSurviveAChange) {
  // The text breaks off after the third key. Even "s", which is complete before the break, must
  // read as absent.
  std::ofstream(DefaultsFilePath()) << "{\"n\": 5, \"s\": \"kept\", \"x\":";
  EXPECT_EQ(DefaultsString("s"), std::nullopt);
  // Valid JSON, but an array has no members to look up, so it also counts as empty.
  std::ofstream(DefaultsFilePath(), std::ios::trunc) << "[1, 2]";
  EXPECT_EQ(DefaultsString("s"), std::nullopt);
  std::ofstream(DefaultsFilePath(), std::ios::trunc) << "{\"n\": 5, \"s\": \"kept\"}";
  EXPECT_EQ(DefaultsString("n"), std::nullopt);  // not a string
  ASSERT_TRUE(SetDefaultsString("t", "new"));
  EXPECT_EQ(DefaultsString("s"), "kept");
  std::string text;
  ASSERT_TRUE(ReadWholeFile(DefaultsFilePath(), &text));
  // The number cannot be read as a string, yet it must survive a change to another key. The search
  // text has no space because the writer's output is compact.
  EXPECT_NE(text.find("\"n\":5"), std::string::npos) << text;
}

// Four threads write 20 distinct keys each. If loading and storing were not under one lock, a
// thread could write back an object loaded before another's change, and some of the 80 keys would
// be gone.
TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        SetDefaultsString("k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(DefaultsString("k" + std::to_string(t) + "_" + std::to_string(i)), std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace plat
