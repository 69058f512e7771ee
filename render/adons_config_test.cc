/*
 * Checks the description parser against fixture files, hand-made folders and text built in memory.
 * Table runs each fixture through Python's json.tool and through ParseAdonsConfig, so that a
 * rejection for bad JSON is told apart from one for bad content. KeysAndSections looks at single
 * fields, and the last two tests cover folders whose config.json is absent, oversized or not a
 * regular file. Each parse from disk works on a folder obtained from OutputDir, with the fixture
 * copied in as config.json where one is used.
 */
#include "render/adons_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "render/render_test_util.h"

namespace avcore {
namespace {

// The fixtures are the fuzz target's seed corpus.
const std::string kFixtures = std::string(LUMEN_TESTDATA_DIR) + "/fuzz/adons_config/";

// A folder holding the fixture as its config.json.
std::string FolderWith(const std::string& fixture) {
  const std::string dir = testing_util::OutputDir(fixture);
  // copy_file throws if the target exists. Some fixtures are used by two tests, so OutputDir has
  // to hand back a folder without a config.json.
  std::filesystem::copy_file(kFixtures + fixture, dir + "/config.json");
  return dir;
}

// One row of the table. valid_json is what json.tool should say, parses what our parser should
// say; the remaining fields matter only when parses is true. An absent du is not compared, but an
// empty list is: it demands that the parsed list is empty too.
struct Case {
  const char* fixture;
  bool valid_json;
  bool parses;
  std::vector<int32_t> pictures = {};
  std::vector<int64_t> times = {};
  std::vector<std::string> path_names = {};  // file names of the picture paths
  std::optional<int64_t> du = std::nullopt;
  std::vector<bool> shrink = {};  // one per section
};

// The fixtures json.tool refuses, run in one process over all of them.
std::set<std::string> RefusedByJsonTool(const std::vector<std::string>& fixtures) {
  const std::string out = testing_util::OutputDir("json_tool") + "/refused.txt";
  // The loop iterates over a slice copied from sys.argv, so overwriting sys.argv inside it does no
  // harm. json.tool leaves through SystemExit with a non-empty code when it refuses a file; the
  // script catches that, prints the base name and goes on to the next.
  std::string command =
      "python3 -c 'import json.tool, sys\n"
      "for f in sys.argv[1:]:\n"
      "    sys.argv = [\"json.tool\", f, \"/dev/null\"]\n"
      "    try:\n"
      "        json.tool.main()\n"
      "    except SystemExit as e:\n"
      "        print(f.rsplit(\"/\", 1)[-1]) if e.code else None\n'";
  for (const std::string& f : fixtures) command += " " + kFixtures + f;
  // Refusals are reported through the output file and don't make the script fail, so a non-zero
  // result means that the command itself went wrong.
  EXPECT_EQ(testing_util::RunCommand(command + " > " + out + " 2>/dev/null"), 0);
  std::set<std::string> refused;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) refused.insert(line);
  return refused;
}

TEST(AdonsConfigTest, Table) {
  // 9e18 has no exact float, so the expected value goes through the same float as the parser's
  // limit instead of being written as an integer.
  constexpr int64_t kSaturated = static_cast<int64_t>(9.0e18f);
  const Case kCases[] = {
      {"empty_lists.json", true, true, {}, {}, {}, 2000000},
      {"pictures_0_1_0.json", true, true, {0, 1, 0}, {0, 100000, 200000}, {"frame0.png", "frame1.png"}, 300000},
      {"pictures_2_0_1.json", true, true, {2, 0, 1}, {0, 40000, 2500000}, {"p0.png", "p1.png", "p2.png"}},
      {"du_zero_sections.json", true, true, {0}, {0}, {"f0.png"}, 1500000, {false, false}},
      {"du_zero_no_sections.json", true, true, {0}, {0}, {"f0.png"}, 0},
      {"du_negative_sections.json", true, true, {}, {}, {}, 1500000, {false}},
      {"du_three_sections.json", true, true, {}, {}, {}, 3000000, {false}},
      {"shrink_values.json", true, true, {}, {}, {}, 0, {true, true, false, false}},
      {"missing_keys.json", true, true, {0}, {0}, {"0.png"}, 0},
      {"huge_numbers.json", true, true, {0}, {-kSaturated}, {"f0.png"}, kSaturated, {false}},
      {"comment.json", false, false},
      {"text_after_object.json", false, false},
      {"top_level_array.json", true, false},
      {"missing_time_arry.json", true, false},
      {"frame_arry_not_array.json", true, false},
      // Refused: what the renderer would index or open.
      {"picture_gap.json", true, false},
      {"pictures_from_one.json", true, false},
      {"picture_negative.json", true, false},
      {"picture_large.json", true, false},
      {"prefix_missing.json", true, false},
      {"prefix_not_string.json", true, false},
      {"prefix_parent.json", true, false},
      {"prefix_dots.json", true, false},
      {"prefix_slash.json", true, false},
      {"prefix_backslash.json", true, false},
      {"prefix_nul.json", true, false},
      {"frame_not_object.json", true, false},
      {"section_not_object.json", true, false},
  };
  std::vector<std::string> fixtures;
  for (const Case& c : kCases) fixtures.push_back(c.fixture);
  const std::set<std::string> refused = RefusedByJsonTool(fixtures);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fixture);
    // Not being in the refused set means that json.tool accepted the fixture.
    EXPECT_EQ(refused.count(c.fixture) == 0, c.valid_json);
    const std::string folder = FolderWith(c.fixture);
    auto config = ParseAdonsConfig(folder.c_str());
    // A mismatch ends the whole test, not just this row; an expected refusal goes on to the next
    // row through the continue below.
    ASSERT_EQ(config != nullptr, c.parses);
    if (!config) continue;
    EXPECT_EQ(config->frame_pictures, c.pictures);
    EXPECT_EQ(config->frame_times, c.times);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(config->picture_paths.size(), c.path_names.size());
    for (size_t i = 0; i < c.path_names.size(); ++i) {
      EXPECT_EQ(config->picture_paths[i], folder + "/" + c.path_names[i]);
    }
    if (c.du) {
      EXPECT_EQ(config->du, *c.du);
    }
    ASSERT_EQ(config->sections.size(), c.shrink.size());
    for (size_t i = 0; i < c.shrink.size(); ++i) EXPECT_EQ(config->sections[i].shrink, c.shrink[i]) << i;
  }
  // Every fixture of the corpus is in the table.
  size_t files = 0;
  // Adds 1 per regular file. A fixture put in the folder without a row makes the totals differ, so
  // new seeds need an expectation here.
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) files += entry.is_regular_file();
  EXPECT_EQ(files, fixtures.size());
}

TEST(AdonsConfigTest, KeysAndSections) {
  // The temporary folder string lives until the end of the full expression, so c_str() stays valid
  // during the parse.
  auto config = ParseAdonsConfig(FolderWith("pictures_0_1_0.json").c_str());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->pid, 7);
  EXPECT_EQ(config->fid, 8);
  EXPECT_EQ(config->type, 3);
  EXPECT_FLOAT_EQ(config->x, 0.25f);
  EXPECT_FLOAT_EQ(config->y, 0.75f);
  EXPECT_FLOAT_EQ(config->w, 120.0f);
  EXPECT_FLOAT_EQ(config->h, 60.0f);
  EXPECT_FLOAT_EQ(config->a, 1.5f);
  EXPECT_FLOAT_EQ(config->fh, 0.4f);
  EXPECT_EQ(config->n, "frame");
  EXPECT_FLOAT_EQ(config->c, 2.5f);
  EXPECT_EQ(config->pExtend, 4);
  EXPECT_EQ(config->extendSection, 5);

  config = ParseAdonsConfig(FolderWith("du_zero_sections.json").c_str());
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->sections.size(), 2u);
  // The second section is checked because its times differ from the defaults: begin and end come
  // out as 0.5 s and 1.5 s in µs.
  const AdonsTimeSection& s = config->sections[1];
  EXPECT_EQ(s.begin, 500000);
  EXPECT_EQ(s.end, 1500000);
  EXPECT_EQ(s.min, 500000);
  EXPECT_EQ(s.max, 0);
  EXPECT_EQ(config->sections[0].max, 1000000);

  // Integer keys take only integers; a missing or mistyped key reads as 0.
  config = ParseAdonsConfig(FolderWith("missing_keys.json").c_str());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->pid, 0);
  EXPECT_EQ(config->fid, 0);
  EXPECT_EQ(config->x, 0.0f);
}

TEST(AdonsConfigTest, UnreadableFolders) {
  EXPECT_EQ(ParseAdonsConfig(nullptr), nullptr);
  const std::string dir = testing_util::OutputDir("none");
  EXPECT_EQ(ParseAdonsConfig(dir.c_str()), nullptr);  // no config.json
  // Here stat succeeds, so the refusal comes from the regular-file check.
  std::filesystem::create_directory(dir + "/config.json");
  EXPECT_EQ(ParseAdonsConfig(dir.c_str()), nullptr);  // a directory of that name
  // Larger than any description: refused unread.
  const std::string big = testing_util::OutputDir("big");
  {
    // The inner scope closes the stream, which flushes the file before it is parsed.
    std::ofstream out(big + "/config.json");
    // Apart from its size the description is acceptable: the required keys are there and "pad" is
    // a key Build ignores. The padding alone fills the limit, and the text around it goes over.
    out << "{\"n\": \"f\", \"frameArry\": [], \"timeArry\": [], \"pad\": \"";
    out << std::string(kMaxAdonsConfigBytes, 'x') << "\"}";
  }
  EXPECT_EQ(ParseAdonsConfig(big.c_str()), nullptr);
  // Deep nesting is parsed without recursion.
  std::string deep = "{\"n\": \"f\", \"frameArry\": [], \"timeArry\": [], \"d\": ";
  // 400000 brackets stay below the limit of 1048576 bytes, so the depth is what gets tested. Build
  // ignores "d", hence a config is expected.
  deep += std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_NE(ParseAdonsConfigText("/x", deep.data(), deep.size()), nullptr);
}

// A FIFO named config.json (or a link to one) is refused without waiting for
// a writer: the parse runs on the GL thread.
TEST(AdonsConfigTest, FifoIsRefusedWithoutBlocking) {
  const std::string fifo_dir = testing_util::OutputDir("fifo");
  ASSERT_EQ(mkfifo((fifo_dir + "/config.json").c_str(), 0600), 0);
  const std::string link_dir = testing_util::OutputDir("fifo_link");
  // stat follows the link to the FIFO, so both folders should be refused by the same check.
  std::filesystem::create_symlink(fifo_dir + "/config.json", link_dir + "/config.json");
  for (const std::string& dir : {fifo_dir, link_dir}) {
    SCOPED_TRACE(dir);
    // Run on another thread so that a blocked open shows up as a timeout instead of hanging the
    // test. The lambda holds its own copy of dir.
    auto parsed = std::async(std::launch::async,
                             [dir] { return ParseAdonsConfig(dir.c_str()) != nullptr; });
    const bool returned = parsed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
      // Let a blocked open through so that the test can end.
      const int fd = open((fifo_dir + "/config.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(returned) << "the parse waited for a writer";
    // get() waits for the task, so it has to come after the unblocking above.
    EXPECT_FALSE(parsed.get());
  }
}

}  // namespace
}  // namespace avcore
