/*
 * Checks how a crash description reaches ".crash_desc_info" and comes back, calling the free
 * functions directly on a temporary directory without starting the CrashSDK. Round trips go
 * through WriteCrashDescInfo and ReadCrashDescInfo and compare both records with ExpectSame, while
 * the limits of the format are tested by handing strings to parseCrashDescContent over a marked
 * record. Reading consumes a non-empty file, so a test that reads again has to write again first.
 */
#include "diagnostics/crash/tova_crash_sdk_impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_md5.h"

namespace avbase::crash {
namespace {

using testing::CrashLogCapture;
using testing::TempDir;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Compares all thirteen values that the file stores, so a field lost or swapped on the way fails
// under its own name.
void ExpectSame(const CrashDescInfo& a, const CrashDescInfo& b) {
  EXPECT_EQ(a.crashModule, b.crashModule);
  EXPECT_EQ(a.crashTime, b.crashTime);
  EXPECT_EQ(a.crashType, b.crashType);
  EXPECT_EQ(a.crashFileName, b.crashFileName);
  EXPECT_EQ(a.crashFilePath, b.crashFilePath);
  EXPECT_EQ(a.captureResult, b.captureResult);
  EXPECT_EQ(a.crashId, b.crashId);
  EXPECT_EQ(a.crashStackInfo.appFirstIndex, b.crashStackInfo.appFirstIndex);
  EXPECT_EQ(a.crashStackInfo.moduleFirstIndex, b.crashStackInfo.moduleFirstIndex);
  EXPECT_EQ(a.crashStackInfo.stackDeep, b.crashStackInfo.stackDeep);
  EXPECT_EQ(a.crashStackInfo.crashTag, b.crashStackInfo.crashTag);
  EXPECT_EQ(a.crashStackInfo.crashMsg, b.crashStackInfo.crashMsg);
  EXPECT_EQ(a.crashStackInfo.stackId, b.crashStackInfo.stackId);
}

class CrashDescFileTest : public ::testing::Test {
 protected:
  // The name is spelled out instead of using kCrashDescFileName, so changing the constant fails
  // these tests: a file left by an earlier run would no longer be found under the new name.
  std::string DescPath() const { return dir_.path() + "/.crash_desc_info"; }
  std::shared_ptr<CrashFileDescriptor> Descriptor(const std::string& name) {
    auto descriptor = std::make_shared<CrashFileDescriptor>(dir_.path());
    descriptor->parseFileName(name);
    return descriptor;
  }
  // The reader is given no uid, so the equal crashId shows that the id comes from the file and is
  // not worked out again.
  CrashDescInfo SaveAndReadBack(const std::string& module, const CrashStackInfo& stack,
                                CrashType type, CaptureResult result, const std::string& name) {
    CrashSDKInfo sdk;
    sdk.uid = "D1";
    const CrashDescInfo saved = WriteCrashDescInfo(sdk, module, stack, type, result,
                                                  Descriptor(name));
    EXPECT_TRUE(Exists(DescPath()));
    CrashDescInfo read;
    ReadCrashDescInfo(dir_.path(), read);
    EXPECT_FALSE(Exists(DescPath()));
    ExpectSame(read, saved);
    return saved;
  }
  // Parses `content` over a marked record; true when the record was replaced.
  bool Accepts(const std::string& content, CrashDescInfo* out = nullptr) {
    // parseCrashDescContent returns nothing, so the marker tells whether it replaced the record.
    // An accepted empty module counts too, since "" differs from the marker.
    CrashDescInfo record;
    record.crashModule = "untouched";
    parseCrashDescContent(content, record);
    if (out) *out = record;
    return record.crashModule != "untouched";
  }

  TempDir dir_;
};

TEST_F(CrashDescFileTest, SaveWritesThirteenFieldsAndReadsBack) {
  const std::string name = "a_b_c_d_20230102030405_0_x.crash";
  const CrashStackInfo stack{3, 5, 20, "t", "m", "s"};
  const CrashDescInfo saved = WriteCrashDescInfo(CrashSDKInfo{}, "TovaLivePusher", stack,
                                                kCrashTypeSignal, kCaptureResultSuccess,
                                                Descriptor(name));
  const std::string path = dir_.path() + "/" + name;
  EXPECT_EQ(saved.crashModule, "TovaLivePusher");
  EXPECT_EQ(saved.crashFilePath, path);
  EXPECT_EQ(saved.crashId, md5Hex(path));  // the empty uid adds nothing
  EXPECT_EQ(saved.crashType, 0);
  EXPECT_EQ(saved.captureResult, 0);

  const std::string content = readFile(DescPath());
  // Each field ends with a separator, the last one too, so thirteen fields give thirteen; a "|"
  // inside a text would be written as "%7C" and not add to the count.
  EXPECT_EQ(std::count(content.begin(), content.end(), '|'), 13);
  EXPECT_EQ(content, "TovaLivePusher|" + saved.crashTime + "|0|" + name + "|" + path + "|0|" +
                         saved.crashId + "|3|5|20|t|m|s|\n");

  CrashDescInfo read;
  ReadCrashDescInfo(dir_.path(), read);
  ExpectSame(read, saved);
  EXPECT_FALSE(Exists(DescPath()));
}

TEST_F(CrashDescFileTest, RoundTripsWhatTheReaderUsedToDrop) {
  // A failed capture: no summary from the writer, only the stack id.
  CrashStackInfo failed;
  // The stack part becomes "-1|-1|0|||sid|", so the reader has to take negative indexes and empty
  // texts as valid.
  failed.stackId = "sid";
  SaveAndReadBack("M", failed, kCrashTypeNewError, kCaptureResultFailure,
                  "a_b_c_d_20230102030405_0_x.crash");
  // A crash without a frame of its module.
  SaveAndReadBack("M", CrashStackInfo{2, -1, 9, "", "", "s"}, kCrashTypeSignal,
                  kCaptureResultSuccess, "a_b_c_d_20230102030405_0_x.crash");
  // Separators and escapes inside text fields.
  const CrashDescInfo saved =
      SaveAndReadBack("M|x", CrashStackInfo{1, 1, 2, "0x1", "a|b", "100%7C%25"},
                      kCrashTypeMachException, kCaptureResultSuccess, "p|q_1_2_3_4_x.crash");
  // Escaping exists only in the file: the message is written as "a%7Cb" and the stack id
  // "100%7C%25" as "100%257C%2525", yet the saved record keeps the plain text. Escaping "%" as
  // well is what keeps a literal "%7C" from being read back as "|".
  EXPECT_EQ(saved.crashStackInfo.crashMsg, "a|b");
}

TEST_F(CrashDescFileTest, EmptyModuleWritesNothing) {
  const auto descriptor = Descriptor("a_b_c_d_20230102030405_0_x.crash");
  CrashLogCapture capture;
  const CrashDescInfo info = WriteCrashDescInfo(CrashSDKInfo{}, "", CrashStackInfo{},
                                               kCrashTypeSignal, kCaptureResultSuccess, descriptor);
  ExpectSame(info, CrashDescInfo{});
  EXPECT_FALSE(Exists(DescPath()));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 2);
  EXPECT_EQ(messages[0].text, "saveCrashDescInfo failed: crashModule is empty");

  // The tag names the line of the source that logs it.
  const char* source_dir = getenv("LUMEN_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  std::ifstream source(std::string(source_dir) + "/diagnostics/crash/tova_crash_sdk_impl.cc");
  std::string line;
  // Lines count from 1, so a `found` still at 0 means the text was not in the source, and the tag
  // check fails.
  int number = 0, found = 0;
  while (std::getline(source, line)) {
    ++number;
    if (line.find("\"saveCrashDescInfo failed: crashModule is empty\"") != std::string::npos) {
      found = number;
    }
  }
  EXPECT_EQ(messages[0].tag, "tova_crash_sdk_impl:" + std::to_string(found));
}

TEST_F(CrashDescFileTest, ShortForms) {
  CrashDescInfo info;
  // Six fields carry no id, so it is derived from the path alone; the stack values keep their
  // defaults.
  ASSERT_TRUE(Accepts("m|100|2|n|p|0|", &info));
  EXPECT_EQ(info.crashModule, "m");
  EXPECT_EQ(info.crashTime, "100");
  EXPECT_EQ(info.crashType, 2);
  EXPECT_EQ(info.crashFileName, "n");
  EXPECT_EQ(info.crashFilePath, "p");
  EXPECT_EQ(info.captureResult, 0);
  EXPECT_EQ(info.crashId, md5Hex("p"));
  EXPECT_EQ(info.crashStackInfo.appFirstIndex, -1);
  EXPECT_EQ(info.crashStackInfo.stackDeep, 0);

  // With seven fields the id is taken as written, and the closing line feed does not count as a
  // field.
  ASSERT_TRUE(Accepts("m|100|2|n|p|1|c|\n", &info));
  EXPECT_EQ(info.crashId, "c");
  EXPECT_EQ(info.captureResult, 1);
  EXPECT_EQ(info.crashStackInfo.moduleFirstIndex, -1);
}

TEST_F(CrashDescFileTest, RejectedContents) {
  const std::string six = "m|100|2|n|p|0|";
  const std::string thirteen = "m|100|2|n|p|0|c|1|2|3|t|g|s|";
  ASSERT_TRUE(Accepts(thirteen));
  std::string longer = six + "c|";
  for (int extra = 8; extra <= 12; ++extra) {
    longer += "1|";
    EXPECT_FALSE(Accepts(longer)) << extra << " fields";
  }
  // Each entry breaks one rule: a fourteenth field, a type or result out of range, a time that is
  // no integer, an empty number, a stack number outside 32 bits (2147483648 is one above the
  // largest, -2147483649 one below the smallest), or too few fields.
  const std::string rejected[] = {
      thirteen + "x|",
      "m|100|5|n|p|0|",
      "m|100|-1|n|p|0|",
      "m|100|2|n|p|2|",
      "m|12a|2|n|p|0|",
      "m|-|2|n|p|0|",
      "m||2|n|p|0|",
      "m|100||n|p|0|",
      "m|100|2|n|p|0|c|2147483648|2|3|t|g|s|",
      "m|100|2|n|p|0|c|1|-2147483649|3|t|g|s|",
      "m|100|2|n|p|0|c|1|2|99999999999999999999|t|g|s|",
      "m|100|2|n|p|0|c|1||3|t|g|s|",
      "\n",
      "no separator",
      "m|100|2|n|p|",
  };
  for (const std::string& content : rejected) EXPECT_FALSE(Accepts(content)) << content;
  // Crash type 4 is read although no such type exists.
  EXPECT_TRUE(Accepts("m|100|4|n|p|0|"));
  // Empty text fields are read.
  EXPECT_TRUE(Accepts("|100|2|||0|"));
}

TEST_F(CrashDescFileTest, ReadDeletesAnyNonEmptyFile) {
  CrashDescInfo read;
  // One byte is enough to make the file non-empty, so it is read, logged and deleted although it
  // holds no field.
  ASSERT_TRUE(writeFile(DescPath(), "", true));  // only a line feed
  CrashLogCapture capture;
  ReadCrashDescInfo(dir_.path(), read);
  EXPECT_FALSE(Exists(DescPath()));
  ExpectSame(read, CrashDescInfo{});
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"parseCrashDescInfo{\n}"}));

  // Type 9 is refused, and the file goes all the same, so a bad description is not met again at
  // the next start.
  ASSERT_TRUE(writeFile(DescPath(), "m|100|9|n|p|0|", false));
  ReadCrashDescInfo(dir_.path(), read);
  EXPECT_FALSE(Exists(DescPath()));
  ExpectSame(read, CrashDescInfo{});

  // A file far longer than any description is deleted unread.
  ASSERT_TRUE(writeFile(DescPath(), "m|100|2|n|p|0|" + std::string(kMaxCrashDescBytes, 'x'), false));
  // The six-field start takes 14 bytes, which puts the file 14 bytes above the limit; its content
  // does not reach the parser.
  ReadCrashDescInfo(dir_.path(), read);
  EXPECT_FALSE(Exists(DescPath()));
  ExpectSame(read, CrashDescInfo{});
  // Long text fields within the limit are read.
  const std::string path(4000, 'p');
  ASSERT_TRUE(writeFile(DescPath(), "m|100|2|n|" + path + "|0|", false));
  ReadCrashDescInfo(dir_.path(), read);
  EXPECT_EQ(read.crashFilePath, path);
  // Clears the record just accepted, since the last check expects defaults after two reads that
  // change nothing.
  read = CrashDescInfo{};

  ASSERT_TRUE(writeFile(DescPath(), "", false));  // empty: left alone
  ReadCrashDescInfo(dir_.path(), read);
  EXPECT_TRUE(Exists(DescPath()));
  ReadCrashDescInfo(dir_.path() + "/missing", read);
  ExpectSame(read, CrashDescInfo{});
}

TEST(CrashDescHelpersTest, IsIntegerAndFiles) {
  struct Case {
    const char* text;
    bool integer;
  } cases[] = {{"0", true}, {"-12", true}, {"", false}, {"-", false}, {"+1", false},
               {"1-", false}, {" 1", false}, {"12a", false}, {"--1", false}};
  for (const Case& c : cases) EXPECT_EQ(isInteger(c.text), c.integer) << c.text;
  EXPECT_TRUE(startsWith("abc", ""));
  EXPECT_FALSE(startsWith("a", "ab"));

  TempDir dir;
  const std::string path = dir.path() + "/f";
  EXPECT_TRUE(writeFile(path, "long text", false));
  // The shorter second text leaves nothing of the first, so writeFile replaces the content and
  // does not append.
  EXPECT_TRUE(writeFile(path, "ab", true));
  EXPECT_EQ(readFile(path), "ab\n");
  EXPECT_FALSE(writeFile(dir.path() + "/no/such/f", "x", false));
  EXPECT_EQ(readFile(dir.path() + "/none"), "");
}

}  // namespace
}  // namespace avbase::crash
