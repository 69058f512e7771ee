/*
 * Compares the formatting helpers with exact strings, the backtrace summary with patterns of
 * frames, and the whole writer with files in a temporary directory. The summary tests place
 * addresses inside three made-up images, attach those images to a thread and check which positions
 * are found. The writer tests use an empty crash record for the failure paths and the running test
 * process for a complete report.
 */
#include "diagnostics/crash/tova_crash_report_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_finalize.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"

namespace avbase::crash {
namespace {

using Image = DarwinCrashInfo::BinaryImageInfo;

// The longest key has 8 characters, so the values start at column 10 and "A:" is followed by eight
// spaces. The long value in the first pair does not widen the column, and an empty value leaves
// the padding after its key.
TEST(CrashReportFormat, AlignedFieldsMeasureKeysOnly) {
  EXPECT_EQ(FormatAlignedFields({}), "");
  EXPECT_EQ(FormatAlignedFields({"A", "a value longer than any key", "Long key", ""}),
            "A:        a value longer than any key\n"
            "Long key: \n");
}

// The entries are given as b, a and expected as a, b, which pins the sorted order.
TEST(CrashReportFormat, MapBlocks) {
  EXPECT_EQ(FormatMapBlock({}, true), "{\n\n}\n");
  EXPECT_EQ(FormatMapBlock({{"b", "2"}, {"a", "true"}}, false),
            "{\n    \"a\": true,\n    \"b\": 2\n}\n");
  // Keys and quoted values are JSON strings; bare values stay as given.
  EXPECT_EQ(FormatMapBlock({{"k\"ey", "say \"hi\" \\ \n\t\x01 end"}}, true),
            "{\n    \"k\\\"ey\": \"say \\\"hi\\\" \\\\ \\n\\t\\u0001 end\"\n}\n");
  // The stray quote must come out unescaped, since the caller answers for the form of bare values.
  EXPECT_EQ(FormatMapBlock({{"n", "1.5\""}}, false), "{\n    \"n\": 1.5\"\n}\n");
}

// Frames of one kind each: outside the bundle, in the bundle, in the module.
struct SummaryCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the suite.
  const char* name;
  std::string kinds;  // 'o', 'b', 'm' per frame, innermost first
  // Expected positions count from 0, and -1 means that no such frame exists.
  int32_t appFirst;
  int32_t moduleFirst;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class CrashStackSummary : public ::testing::TestWithParam<SummaryCase> {};

// Gives each frame an address inside the image of its kind: a 'b' at position 1 lies at 0x2000 +
// 0xa2b + 1 = 0x2a2c. The symbol lines name their image "x", so the real image names are known
// only after AttachBinaryImages.
std::shared_ptr<DarwinCrashInfo::ThreadInfo> ThreadOf(const std::string& kinds,
                                                      const DarwinCrashInfo& images) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const uint64_t base = kinds[i] == 'o' ? 0x3000 : kinds[i] == 'b' ? 0x2000 : 0x1000;
    lines.push_back(FormatSymbolLine(static_cast<int>(i), "x", base + 0xa2b + i, "f", 1));
  }
  auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols(lines);
  thread->AttachBinaryImages(images);
  return thread;
}

// The first two paths contain "/Lumen.app" and count as inside the bundle; the third does not.
// Only the first name contains "module".
DarwinCrashInfo SummaryImages() {
  return DarwinCrashInfo({
      std::make_shared<Image>(Image{0x1000, 0x1fff, "libmodule.so", "/data/Lumen.app/libmodule.so",
                                    true, "", "x86_64"}),
      std::make_shared<Image>(Image{0x2000, 0x2fff, "libother.so", "/data/Lumen.app/libother.so",
                                    true, "", "x86_64"}),
      std::make_shared<Image>(Image{0x3000, 0x3fff, "libc.so.6", "/usr/lib/libc.so.6", true, "",
                                    "x86_64"}),
  });
}

TEST_P(CrashStackSummary, PositionsTagAndMessage) {
  const SummaryCase& c = GetParam();
  const DarwinCrashInfo images = SummaryImages();
  const auto info = ComputeCrashStackInfo(*ThreadOf(c.kinds, images), "module", "/Lumen.app");
  EXPECT_EQ(info->appFirstIndex, c.appFirst);
  EXPECT_EQ(info->moduleFirstIndex, c.moduleFirst);
  EXPECT_EQ(info->stackDeep, static_cast<int32_t>(c.kinds.size()));
  if (c.moduleFirst < 0) {
    EXPECT_EQ(info->crashTag, "");
    EXPECT_EQ(info->crashMsg, "");
  } else {
    // Checks just the width here, because the address varies with the frame's position; the exact
    // text is tested separately below.
    EXPECT_EQ(info->crashTag.size(), 16u);
    EXPECT_EQ(info->crashMsg, "libmodule.so");
  }
}

// ModuleFirstInBundle covers a frame that is both the first in the bundle and the first of the
// module, so both positions are 2. The lambda uses the case name in place of a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashStackSummary,
    ::testing::Values(SummaryCase{"AllOutside", "ooo", -1, -1}, SummaryCase{"NoFrames", "", -1, -1},
                      SummaryCase{"BundleThenModule", "oobbm", 2, 4},
                      SummaryCase{"ModuleFirstInBundle", "oomb", 2, 2},
                      SummaryCase{"BundleWithoutModule", "obo", 1, -1}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) { return info.param.name; });

// The address lies 0xa2b into an image that starts at 0x1000; the tag must show the full 0x1a2b
// and not that offset.
TEST(CrashStackSummary, TagIsTheAbsoluteAddress) {
  const DarwinCrashInfo images = SummaryImages();
  auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols(
      {FormatSymbolLine(0, "libmodule.so", 0x1a2b, "f", 1)});
  thread->AttachBinaryImages(images);
  const auto info = ComputeCrashStackInfo(*thread, "module", "/Lumen.app");
  EXPECT_EQ(info->crashTag, "0000000000001a2b");
  EXPECT_EQ(info->moduleFirstIndex, 0);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opening a file does not create its parent directory, so the first path fails and leaves nothing
// behind. The second path opens, but the record lists no threads, so the result is null and an
// empty file remains.
TEST(CrashReportWriter, UnopenablePathAndEmptyThreadList) {
  testing::TempDir dir;
  CrashRecord record;  // no threads
  auto facts = CreateRecordReportFacts(record);
  testing::FixedProvider provider(testing::LumenIdentity());
  const DarwinCrashInfo images({});
  auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols({});
  const std::string missing = dir.path() + "/missing/report.crash";
  EXPECT_EQ(WriteCrashReport(images, thread, "m", "", missing, provider, *facts), nullptr);
  struct stat st {};
  EXPECT_NE(stat(missing.c_str(), &st), 0);
  const std::string empty = dir.path() + "/report.crash";
  EXPECT_EQ(WriteCrashReport(images, thread, "m", "", empty, provider, *facts), nullptr);
  ASSERT_EQ(stat(empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The longest header key, "Incident Identifier", has 19 characters, so values start at column 21
// and "Version:" is followed by 13 spaces.
TEST(CrashReportWriter, LiveFactsDescribeThisProcess) {
  testing::TempDir dir;
  testing::FixedProvider provider(testing::LumenIdentity());
  const DarwinCrashInfo images = DarwinCrashInfo::Create();
  auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols(DarwinCrashInfo::GetCurrentBacktrace(0));
  thread->AttachBinaryImages(images);
  const std::string path = dir.path() + "/live.crash";
  auto facts = CreateLiveReportFacts();
  const auto info = WriteCrashReport(images, thread, "diagnostics_tests", "", path, provider, *facts);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stackDeep, static_cast<int32_t>(thread->GetBacktraces().size()));
  const std::string report = ReadAll(path);
  EXPECT_NE(report.find(" [" + std::to_string(getpid()) + "]\n"), std::string::npos);
  EXPECT_NE(report.find("\nVersion:             1.6.0\n"), std::string::npos);
  EXPECT_NE(report.find(" Crashed:\n"), std::string::npos);
  // The last brace block ends in one newline and the writer adds another, so this ending shows
  // that the report was written to its end.
  EXPECT_EQ(report.substr(report.size() - 3), "}\n\n");
}

}  // namespace
}  // namespace avbase::crash
