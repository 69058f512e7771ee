/*
 * Checks that records and contexts survive a write and read, that damaged or contradictory ones
 * are refused, and that function symbols can be read from an ELF file. SampleRecord builds on
 * SampleContext and gives the record tests a valid record to keep or to damage; the ELF test uses
 * only the fixture file.
 */
#include "diagnostics/crash/tova_crash_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "diagnostics/crash/testing/crash_fixture.h"

namespace avbase::crash {
namespace {

CrashContext SampleContext() {
  CrashContext c;
  c.filterModules = {"TovaLivePusher", "lumen_crash_fixture"};
  c.businessInfo = {{"none_crash_dir", "/tmp/x/"}, {"none_sdk_version", "1.6.0"}};
  c.sdkInfo.appId = "vovovezavu-vid";
  c.sdkInfo.uploadVersion = "1.6.0-Lumen";
  c.config.crashDir = "/tmp/x/";
  // A negative count travels as the unsigned word 0xFFFFFFFF and must come back as -1.
  c.config.maxUploadCount = -1;
  c.launchTime = "2026-12-13 02:00:00.000";
  c.facts = {{"Hardware Model", "Linux"}};
  c.bundleKey = "/bundle";
  DarwinCrashInfo::BinaryImageInfo image;
  image.startAddress = 0x1000;
  image.endAddress = 0x1fff;
  image.name = "liblumen_crash_fixture.so";
  image.path = "/b/liblumen_crash_fixture.so";
  image.is64Bit = true;
  image.uuid = "ABCDEF";
  image.arch = "x86_64";
  c.images.push_back(image);
  return c;
}

CrashRecord SampleRecord() {
  CrashRecord r;
  r.context = SampleContext();
  // The encoder writes this blob and not `context`, so it has to be built before encoding.
  r.contextBlob = SerializeCrashContext(r.context);
  r.crashType = 0;
  r.crashModule = "lumen_crash_fixture";
  r.exceptionType = 1;
  r.exceptionCode = 11;
  r.exceptionSubcode = 1;
  r.crashTimeSeconds = 1797000000;
  r.crashTimeNanos = 5;
  r.applicationActive = true;
  r.frames = {0x1010, 0x1020, 0x1030};
  // The second thread has an error text and no frames, so the round trip also covers an empty
  // frame list.
  r.threads = {{10, "main", "", {0x1010, 0x1020}},
               {11, "crash_helper", "Fail to get information about thread: 110", {}}};
  r.crashedIndex = 0;
  r.logLines = {"DarwinCrashHandler::singal happend, signal = 11"};
  return r;
}

TEST(CrashRecordFormat, RoundTrips) {
  const CrashRecord r = SampleRecord();
  const std::string bytes = EncodeCrashRecord(r);
  CrashRecord back;
  ASSERT_TRUE(ParseCrashRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back));
  EXPECT_TRUE(back.context == r.context);
  EXPECT_EQ(back.crashModule, r.crashModule);
  EXPECT_EQ(back.exceptionType, 1);
  EXPECT_EQ(back.exceptionCode, 11);
  EXPECT_EQ(back.frames, r.frames);
  ASSERT_EQ(back.threads.size(), 2u);
  EXPECT_EQ(back.threads[1].name, "crash_helper");
  EXPECT_EQ(back.threads[1].error, "Fail to get information about thread: 110");
  EXPECT_EQ(back.threads[0].frames, r.threads[0].frames);
  EXPECT_EQ(back.logLines, r.logLines);
  EXPECT_TRUE(back.applicationActive);
  EXPECT_EQ(back.crashTimeNanos, 5);
}

TEST(CrashRecordFormat, RejectsInconsistentRecords) {
  CrashRecord r = SampleRecord();
  // The encoder computes a matching length and hash for the bad value, so the refusal comes from
  // the field checks and not from the checksum.
  r.crashedIndex = 2;  // past the threads
  std::string bytes = EncodeCrashRecord(r);
  CrashRecord back;
  EXPECT_FALSE(ParseCrashRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back));
  r = SampleRecord();
  // The first four bytes read as version 0x20746f6e, not 1, so the context parse stops at once.
  r.contextBlob = "not a context";
  bytes = EncodeCrashRecord(r);
  EXPECT_FALSE(ParseCrashRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back));
  EXPECT_FALSE(ParseCrashRecord(nullptr, 0, &back));
}

TEST(CrashRecordFormat, EveryTruncationAndRandomFlipsAreHandled) {
  const std::string bytes = EncodeCrashRecord(SampleRecord());
  for (size_t n = 0; n < bytes.size(); ++n) {
    CrashRecord back;
    EXPECT_FALSE(ParseCrashRecord(reinterpret_cast<const uint8_t*>(bytes.data()), n, &back)) << n;
  }
  std::mt19937 random(80);
  std::uniform_int_distribution<size_t> position(0, bytes.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  size_t accepted = 0;
  // FNV-1a can promise zero here: xor with a byte and multiplication by an odd number are both
  // reversible, so two bodies of one length that differ in a single byte never share a hash. Flips
  // in the header or trailer fail the direct comparisons.
  for (int i = 0; i < 10000; ++i) {
    std::string flipped = bytes;
    flipped[position(random)] ^= static_cast<char>(1 << bit(random));
    CrashRecord back;
    if (ParseCrashRecord(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size(), &back))
      ++accepted;
  }
  // The checksum catches every single-bit change.
  EXPECT_EQ(accepted, 0u);
}

TEST(CrashRecordFormat, ContextRejectsTrailingBytesAndBadCounts) {
  const std::string blob = SerializeCrashContext(SampleContext());
  CrashContext back;
  ASSERT_TRUE(ParseCrashContext(blob, &back));
  // The fields all parse, but one byte is left over.
  EXPECT_FALSE(ParseCrashContext(blob + "x", &back));
  std::string huge = blob;
  const uint32_t many = 0xFFFFFFFFu;
  // Skips the four version bytes. All bits set read the same in either byte order and exceed
  // kMaxRecordListItems.
  memcpy(huge.data() + 4, &many, 4);  // the module count
  EXPECT_FALSE(ParseCrashContext(huge, &back));
}

TEST(CrashElfSymbols, FindsFixtureFunctionsInItsFile) {
  ElfSymbols symbols;
  ASSERT_TRUE(symbols.Load(LUMEN_CRASH_FIXTURE));
  std::string name;
  uint64_t offset = 0;
  bool found_c = false;
  // Look every symbol's neighbourhood up through the name: fixture_c must
  // be a function of the file.
  for (uint64_t a = symbols.TextAddress(); a < symbols.TextAddress() + 0x10000 && !found_c; ++a) {
    // Passes only if the function starts within 0x10000 bytes of the text address.
    if (symbols.Lookup(a, &name, &offset) && name == "fixture_c" && offset == 0) found_c = true;
  }
  EXPECT_TRUE(found_c);
  EXPECT_FALSE(symbols.Load("/nonexistent/file"));
  // The literal is split because E is a hex digit and would join the \x7f escape. Four bytes are
  // fewer than an ELF header, so the load stops at its first range check.
  EXPECT_FALSE(symbols.LoadFromMemory("\x7f" "ELF"));
}

}  // namespace
}  // namespace avbase::crash
