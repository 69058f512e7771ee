/*
 * Runs real writers against a temporary directory and checks the files they leave. The fixture
 * makes a new directory for each test and also acts as the rotation listener, recording backup
 * paths. Tests that read file contents destroy the writer first, since the stream may hold text in
 * its buffer until it is closed.
 */
#include "foundation/log/logger_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace Logger {
namespace {

namespace fs = std::filesystem;

class LoggerClientTest : public testing::Test, public LoggerRotationListener {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/lumen_writer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The writer joins directory and name without a separator, so the slash is required.
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void OnLogRotated(const char* backup_path) override {
    rotations_.push_back(backup_path);
  }

  // Takes a signed size so that a test can pass -1, which the cast turns into the largest unsigned
  // value.
  std::unique_ptr<LoggerClient> Make(int64_t part_kb) {
    LoggerConfig config{};
    snprintf(config.dir, sizeof(config.dir), "%s", dir_.c_str());
    snprintf(config.name, sizeof(config.name), "x");
    config.level = kLevelInfo;
    config.part_kb = static_cast<uint64_t>(part_kb);
    LoggerInterface* out = nullptr;
    EXPECT_EQ(CreateLoggerClient(config, &out), 0);
    return std::unique_ptr<LoggerClient>(static_cast<LoggerClient*>(out));
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  std::vector<std::string> Lines(const std::string& name) const {
    std::ifstream in(dir_ + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  std::vector<std::string> rotations_;
};

// Each line is 22 bytes, so a 1024-byte part holds 46 of them. The 20000 lines cause 434 rotations
// and leave the last 36 lines in x.log.
TEST_F(LoggerClientTest, RotatesOverFourBackups) {
  auto writer = Make(1);
  writer->SetRotationListener(this);
  EXPECT_EQ(writer->FileCount(), 5);
  for (int i = 0; i < 20000; ++i) {
    char line[64];
    const int n = snprintf(line, sizeof(line), "line %05d %s\n", i, "xxxxxxxxxx");
    writer->Write(line, static_cast<size_t>(n));
  }
  writer.reset();

  EXPECT_EQ(Files(), (std::set<std::string>{"x.log", "x_1.log", "x_2.log",
                                            "x_3.log", "x_4.log"}));
  const std::regex whole("^line [0-9]{5} x{10}$");
  for (const auto& name : Files()) {
    EXPECT_LE(fs::file_size(dir_ + name), 1024u) << name;
    for (const auto& line : Lines(name)) {
      ASSERT_TRUE(std::regex_match(line, whole)) << name << ": " << line;
    }
  }
  // The newest lines survive, in order, across the backups.
  EXPECT_EQ(Lines("x.log").back(), "line 19999 xxxxxxxxxx");
  ASSERT_GE(rotations_.size(), 5u);
  EXPECT_EQ(rotations_[0], dir_ + "x_1.log");
  EXPECT_EQ(rotations_[3], dir_ + "x_4.log");
  EXPECT_EQ(rotations_[4], dir_ + "x_1.log") << "the fifth rotation replaces _1";
}

// With limit 0 even the first write rotates, moving the still empty x.log to x_1.log. So "a" ends
// up in x_2.log, "b" in x_3.log and "c" stays in x.log.
TEST_F(LoggerClientTest, PartSizeZeroRotatesEveryLineNegativeNever) {
  {
    auto writer = Make(0);
    for (const char* text : {"a\n", "b\n", "c\n"}) writer->Write(text, 2);
  }
  EXPECT_EQ(Lines("x.log"), std::vector<std::string>{"c"});
  EXPECT_EQ(Lines("x_3.log"), std::vector<std::string>{"b"});
  EXPECT_EQ(Lines("x_2.log"), std::vector<std::string>{"a"});
  // Clears the first writer's backups, which would otherwise show up in the Files() check below.
  fs::remove_all(dir_);
  fs::create_directory(dir_);

  {
    auto writer = Make(-1);
    const std::string line(99, 'y');
    // Writes 20000 times 100 bytes, 2000000 in all, far below the limit that -1 produces.
    for (int i = 0; i < 20000; ++i) writer->Write((line + "\n").c_str(), 100);
  }
  EXPECT_EQ(Files(), std::set<std::string>{"x.log"});
  EXPECT_EQ(fs::file_size(dir_ + "x.log"), 2000000u);
}

// Two of the four calls are dropped: DEBUG (2) is below the initial INFO (3), and WARNING (4) is
// below ERROR (5) once the level is raised.
TEST_F(LoggerClientTest, PrintfLevelsAndTag) {
  {
    auto writer = Make(100);
    writer->Printf("src/f.cc", 7, kLevelDebug, "T", "dropped %d", 1);
    writer->Printf("src/f.cc", 7, kLevelInfo, "", "plain %d", 2);
    writer->Printf("src\\f.cc", 8, kLevelError, "T", "tagged %s", "3");
    writer->SetLevel(kLevelError);
    EXPECT_EQ(writer->GetLevel(), kLevelError);
    writer->Printf("f.cc", 9, kLevelWarning, "T", "dropped %d", 4);
  }
  const auto lines = Lines("x.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::string head =
      "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] "
      "\\[[0-9]+:[0-9]+\\] ";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "\\[INFO\\] \\(f\\.cc:7\\)plain 2$")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(head + "\\[ERROR\\] \\(f\\.cc:8\\) \\[T\\] tagged 3$")))
      << lines[1];
}

TEST_F(LoggerClientTest, FileListAndMissingDirectories) {
  // Neither a nor a/b exists yet, so the writer has to create both.
  dir_ += "a/b/";
  auto writer = Make(100);
  ASSERT_TRUE(writer->IsOpen());
  char* blocks[5] = {};
  // GetFileList takes a pointer to the array pointer, and an array cannot be passed that way
  // directly.
  char** list = blocks;
  EXPECT_EQ(writer->GetFileList(&list, 5), 0);
  EXPECT_EQ(std::string(blocks[0]), dir_ + "x.log");
  EXPECT_EQ(std::string(blocks[4]), dir_ + "x_4.log");
  for (char* block : blocks) delete[] block;
  // Drops the 4 characters of "a/b/" again so that TearDown removes the whole temporary directory.
  dir_.resize(dir_.size() - 4);
}

}  // namespace
}  // namespace Logger
