/*
 * Tests the way from crash record to report file in three stages: a hand-made record compared byte
 * for byte with a stored report, a table of outcomes for modules, callbacks and blocked files, and
 * a real child process that crashes, whose report is checked with outside tools and then uploaded.
 * The first two write a record into a temporary directory, run FinalizeCrashRecords and inspect
 * the directory and the recorded callback calls. Fixed addresses, times, time zone and incident
 * identifier keep the synthetic report repeatable.
 */
#include "diagnostics/crash/tova_crash_finalize.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_pending_upload.h"
#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_crash_uploader.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"

extern char** environ;

namespace avbase::crash {
namespace {

using Image = DarwinCrashInfo::BinaryImageInfo;

// The two application images adjoin: libAB ends at 0x7f0000002fff and libA starts at the next
// byte, so a wrong range check would pick the wrong image.
constexpr uint64_t kAB = 0x7f0000001000;     // libAB: 0x7f0000001000-0x7f0000002fff
constexpr uint64_t kA = 0x7f0000003000;      // libA:  0x7f0000003000-0x7f0000003fff
constexpr uint64_t kLibc = 0x7f0000010000;   // outside the bundle
constexpr int64_t kCrashSeconds = 1609432200;      // 2021-01-01 00:30:00 +0800
// The start lies 1800 seconds before the crash; the record adds 250 ms to the crash time, which
// gives the 1800.25 seconds expected in the report.
constexpr uint64_t kStartMicros = 1609430400000000;  // 2021-01-01 00:00:00 +0800
constexpr char kIncident[] = "00000000-1111-2222-3333-444444444444";

// Sets the process's time zone for one scope and restores it afterwards. It changes the
// environment, so it must not overlap with threads that read it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied before setenv may overwrite it; had_ tells an unset variable from an
    // empty one.
    if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// A record as a crashed process of the test application would leave it.
CrashRecord SyntheticRecord(const std::string& crashDir) {
  CrashRecord r;
  CrashContext& c = r.context;
  // "A" occurs in both libA.so and libAB.so, so these names also exercise matching by part of a
  // name and the order of the list.
  c.filterModules = {"A", "AB"};
  // The three entries meet different fates: crashMsg gives way to the report's own value,
  // sdkVersion appears with the business value, and note needs its quotes and backslash escaped.
  c.businessInfo = {{"crashMsg", "overwritten"},
                    {"note", "say \"hi\" \\ there"},
                    {"sdkVersion", "9.9.9-business"}};
  c.sdkInfo.appId = "lumen";
  c.sdkInfo.sdkVersion = "1.2.3";
  c.sdkInfo.sdkSubVer = "release";
  c.sdkInfo.sdkBuildId = "b42";
  c.sdkInfo.sdkBuildTime = "210101000000";
  c.sdkInfo.sdkType = "pusher";
  c.sdkInfo.appPkgName = "com.example.lumen";
  c.sdkInfo.uid = "user1";
  c.sdkInfo.getUploadVersion();
  c.config.crashDir = crashDir;
  c.launchTime = "2021-01-01 00:00:00.000";
  // "Process Start" is present, so the launch time is formatted from the instant and the separate
  // "Launch Time" text is not needed.
  c.facts = {{"CrashReporter Key", "DEVICE-0001"},
             {"Hardware Model", "x86_64"},
             {"Process", "lumen_demo [4242]"},
             {"Path", "/data/Lumen.app/lumen_demo"},
             {"Identifier", "com.example.lumen"},
             {"Code Type", "X86-64"},
             {"Parent Process", "1"},
             {"OS Version", "Linux 6.1.0 (#1 SMP)"},
             {"AppVersion", "5.0"},
             {"BundleVersion", "500"},
             {"Process Start", std::to_string(kStartMicros)}};
  c.bundleKey = "/Lumen.app";
  // Listed with libA before libAB, against address order, so the report test can see that the
  // images are sorted. libc has an empty build id.
  c.images = {
      Image{kA, kA + 0xfff, "libA.so", "/data/Lumen.app/libA.so", true,
            "0123456789ABCDEF0123456789ABCDEF01234567", "x86_64"},
      Image{kAB, kAB + 0x1fff, "libAB.so", "/data/Lumen.app/libAB.so", true,
            "89ABCDEF0123456789ABCDEF0123456789ABCDEF", "x86_64"},
      Image{kLibc, kLibc + 0xfff, "libc.so.6", "/usr/lib/libc.so.6", true, "", "x86_64"},
  };
  // Made once the context is complete; a later change to the context needs a new blob, as
  // CrashHandleTable makes one.
  r.contextBlob = SerializeCrashContext(c);
  r.crashType = kCrashTypeSignal;
  r.crashModule = "A";
  r.exceptionType = 1;
  r.exceptionCode = 11;
  r.exceptionSubcode = 0;
  r.crashTimeSeconds = kCrashSeconds;
  r.crashTimeNanos = 250000000;
  r.applicationActive = true;
  r.applicationText = "Application Specific Information:\nterminating with \"reason\"\n";
  // One frame outside the bundle, one in libA, one in libAB and one in no image. The third is
  // 0x7f0000002234, at offset 0x1234 or 4660 in its image.
  r.frames = {kLibc + 0x100, kA + 0x10, kAB + 0x1234, 0x1234};
  // A named thread, one without a name, one whose frames could not be read, and the crashed one,
  // which repeats the crash frames. crashedIndex below must keep pointing at the last.
  r.threads = {
      {4242, "main", "", {kAB + 0x20, kLibc + 0x200}},
      {4243, "", "", {kLibc + 0x300}},
      {4244, "crash_helper", "Fail to get information about thread: 3", {}},
      {4245, "crasher", "", r.frames},
  };
  r.crashedIndex = 3;
  // One plain line and one with an error, which the finalisation logs at different levels.
  r.logLines = {"DarwinCrashHandler::singal happend, signal = 11",
                "got signal crash backtrace error: Fail to get frame pointer"};
  return r;
}

void WriteRecord(const std::string& dir, int pid, const CrashRecord& record) {
  // The temporary stream is destroyed at the end of the statement, so the record is flushed and
  // closed before the function returns.
  std::ofstream(dir + "/" + kCrashRecordPrefix + std::to_string(pid), std::ios::binary)
      << EncodeCrashRecord(record);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted, so that whole lists can be compared, and without "." and "..". A directory that cannot
// be opened gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Holds copies, because the callback's arguments are references that need not outlive the call.
struct CallbackCall {
  std::string module;
  CrashType type;
  CaptureResult result;
  CrashStackInfo info;
  std::string fileName;
};

struct Calls {
  std::vector<CallbackCall> calls;
  CrashCallback callback() {
    // The callback keeps a pointer to this object, which must stay in place until the finalisation
    // is over.
    return [this](std::string& module, CrashType type, CaptureResult result, CrashStackInfo& info,
                  std::shared_ptr<CrashFileDescriptor> descriptor) {
      calls.push_back({module, type, result, info, descriptor ? descriptor->getFileName() : ""});
    };
  }
};

FinalizeSeams FixedIncident() {
  FinalizeSeams seams;
  // A new identifier for each run would make the byte comparison with the stored report fail.
  seams.incidentIdentifier = [] { return std::string(kIncident); };
  return seams;
}

// The text between `from` and the next `to`.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a + from.size());
  // A missing `from` gives an empty text and a missing `to` gives the rest: with "[" and "]",
  // "a[b]c" gives "b" and "a[bc" gives "bc".
  return text.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

TEST(CrashReportGolden, SyntheticRecordGivesTheGoldenReport) {
  // POSIX zone texts count westwards, so "XST-8" lies eight hours east of UTC and prints as +0800.
  ScopedTimeZone zone("XST-8");
  testing::TempDir dir;
  WriteRecord(dir.path(), 777, SyntheticRecord(dir.path()));
  Calls calls;
  testing::CrashLogCapture log;
  ASSERT_EQ(FinalizeCrashRecords(dir.path(), calls.callback(), FixedIncident()), 1u);

  const std::vector<std::string> names = Entries(dir.path());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  // The time in the name, 20210101003000, is the crash time in the zone set above.
  EXPECT_EQ(names[0], "lumen_1.2.3-pusher_210101000000_user1_20210101003000_0_release.crash");
  const std::string report = ReadFile(dir.path() + "/" + names[0]);

  const char* source = getenv("LUMEN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string golden_path = std::string(source) + "/testdata/crash/report_golden.crash";
  // With this variable set the stored report is rewritten first and the next check compares it
  // with itself, so the changed file must be read by a person.
  if (getenv("LUMEN_UPDATE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << report;
  EXPECT_EQ(report, ReadFile(golden_path));

  // Spot checks that hold even after the stored report was rewritten. The crash tag is the libA
  // frame, 0x7f0000003000 + 0x10, padded to 16 digits; the active time is 1609432200.25 -
  // 1609430400 = 1800.25 seconds.
  for (const char* line : {"\nProcess:             lumen_demo [4242]\n",
                           "Incident Identifier: 00000000-1111-2222-3333-444444444444\n",
                           "\nDate/Time:      2021-01-01 00:30:00.250 +0800\n",
                           "\nLaunch Time:    2021-01-01 00:00:00.000 +0800\n",
                           "\nException Type:  ", "\nException Codes: ",
                           "\nCrashed Thread:  3\n", "\nParent Process:      ? [1]\n",
                           "\nThread 3 Crashed:\n", "\nThread 1:\n", "\nThread 2 name:  crash_helper\n",
                           "Fail to get information about thread: 3\n\n",
                           "terminating with \"reason\"\n\nLast Exception Backtrace:\n",
                           " 4660\n", "\"qv_sdkVersion\": \"9.9.9-business\"",
                           "\"qv_crashMsg\": \"libA.so\"", "\"qv_crashTag\": \"00007f0000003010\"",
                           "\"qv_note\": \"say \\\"hi\\\" \\\\ there\"",
                           "\"active_time_since_launch\": 1800.250000,"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line;
  }
  // A thread with an empty name gets no name line.
  EXPECT_EQ(report.find("\nThread 1 name:"), std::string::npos);
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report.substr(report.size() - 3), "}\n\n");
  // The crash-time frames under the crashed thread's heading.
  const std::string crash_text = Between(report, "Last Exception Backtrace:\n", "\n\n");
  EXPECT_EQ(Between(report, "Thread 3 Crashed:\n", "\n\n"), crash_text);
  // Four frames give three line breaks, since Between stops before the one that ends the last
  // frame.
  EXPECT_EQ(std::count(crash_text.begin(), crash_text.end(), '\n'), 3);

  // libAB took A, libA is out of the set: only the libAB frame shows its offset.
  const size_t ab = crash_text.find("libAB.so");
  ASSERT_NE(ab, std::string::npos);
  // The four characters before the name are the frame number and its padding. The address is
  // 0x7f0000001000 + 0x1234, and 4660 is that offset in decimal.
  EXPECT_EQ(crash_text.substr(ab - 4, 64), "2   libAB.so                            0x00007f0000002234 4660\n");
  EXPECT_NE(crash_text.find("libA.so "), std::string::npos);
  const std::string images = Between(report, "Binary Images:\n", "\n\n");
  // "libA.so" does not occur inside "libAB.so", so the two searches find different lines.
  EXPECT_LT(images.find("libAB.so"), images.find("libA.so"));

  // Both brace blocks are JSON; statistics have nine bare entries.
  rapidjson::Document stats;
  stats.Parse(Between(report, "Application Stats:\n", "\n\n").c_str());
  ASSERT_FALSE(stats.HasParseError());
  EXPECT_EQ(stats.MemberCount(), 9u);
  EXPECT_TRUE(stats["application_active"].IsBool());
  EXPECT_TRUE(stats["active_time_since_launch"].IsNumber());
  rapidjson::Document user;
  user.Parse(Between(report, "User Info:\n", "\n\n").c_str());
  ASSERT_FALSE(user.HasParseError());
  EXPECT_STREQ(user["qv_note"].GetString(), "say \"hi\" \\ there");
  // Frame 0 is in libc, outside the bundle, so the first application frame is number 1.
  EXPECT_STREQ(user["qv_appFirstIndex"].GetString(), "1");

  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].module, "A");
  EXPECT_EQ(calls.calls[0].result, kCaptureResultSuccess);
  EXPECT_EQ(calls.calls[0].info.moduleFirstIndex, 1);
  EXPECT_EQ(calls.calls[0].info.stackDeep, 4);
  EXPECT_EQ(calls.calls[0].fileName, names[0]);
  // The record's log lines went to the log.
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "DarwinCrashHandler::singal happend, signal = 11"),
            texts.end());
}

// ---- HandleCrash through the finalisation ---------------------------------------------------

struct HandleCase {
  const char* name;
  std::vector<std::string> modules;
  std::vector<uint64_t> frames;
  const char* expectedModule;  // "": nothing handled
  bool blockReport;            // a directory where the report goes
  bool withCallback;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class CrashHandleTable : public ::testing::TestWithParam<HandleCase> {};

TEST_P(CrashHandleTable, ModuleFileCallbackAndRecordDeletion) {
  const HandleCase& c = GetParam();
  testing::TempDir dir;
  CrashRecord record = SyntheticRecord(dir.path());
  record.context.filterModules = c.modules;
  // The context was changed after SyntheticRecord made the blob, so it is serialized again to
  // carry the new modules.
  record.contextBlob = SerializeCrashContext(record.context);
  record.frames = c.frames;
  // The crashed thread is kept in step with the crash frames, as in a captured record.
  record.threads[3].frames = c.frames;
  WriteRecord(dir.path(), 778, record);

  std::string report_name;
  {
    CrashFileDescriptor d(dir.path());
    // Makes the name from the same crash time, provider values and suffix as HandleCrash, so the
    // test knows beforehand where the report will go.
    d.generateFileName(kCrashSeconds, std::make_shared<RecordedDumpInfoProvider>(record.context),
                       "jni");
    report_name = d.getFileName();
  }
  if (c.blockReport) {
    // A directory cannot be opened for writing, even by a privileged user, whom file permissions
    // would not stop.
    ASSERT_EQ(mkdir((dir.path() + "/" + report_name).c_str(), 0700), 0);
  }

  Calls calls;
  const size_t written =
      FinalizeCrashRecords(dir.path(), c.withCallback ? calls.callback() : CrashCallback(),
                           FixedIncident());
  const bool expect_written = *c.expectedModule && !c.blockReport;
  EXPECT_EQ(written, expect_written ? 1u : 0u);
  std::vector<std::string> expected_entries;
  // In the blocked case this entry is the directory made above; otherwise it is the report. Both
  // have the same name.
  if (*c.expectedModule) expected_entries.push_back(report_name);
  EXPECT_EQ(Entries(dir.path()), expected_entries);  // the record is gone in every case
  // Without a filter module the callback must stay silent; without a callback there is nothing
  // more to check.
  if (!*c.expectedModule || !c.withCallback) {
    EXPECT_TRUE(calls.calls.empty());
    return;
  }
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].module, c.expectedModule);
  EXPECT_EQ(calls.calls[0].type, kCrashTypeSignal);
  if (c.blockReport) {
    EXPECT_EQ(calls.calls[0].result, kCaptureResultFailure);
    // These are the values of a default summary, which the callback gets when no report was
    // written.
    EXPECT_EQ(calls.calls[0].info.appFirstIndex, -1);
    EXPECT_EQ(calls.calls[0].info.moduleFirstIndex, -1);
    EXPECT_EQ(calls.calls[0].info.stackDeep, 0);
    EXPECT_EQ(calls.calls[0].info.crashTag, "");
  } else {
    EXPECT_EQ(calls.calls[0].result, kCaptureResultSuccess);
    EXPECT_EQ(calls.calls[0].info.stackDeep, static_cast<int32_t>(c.frames.size()));
  }
}

// "libA." with its dot matches libA.so but not libAB.so. In the third case the libA frame comes
// first in the backtrace, yet libAB wins because the order of the module list decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashHandleTable,
    ::testing::Values(
        HandleCase{"NoFilterModule", {"libZ"}, {kA + 0x10, kAB + 0x10}, "", false, true},
        HandleCase{"OnlySecondOccurs", {"libZ", "libAB"}, {kA + 0x10, kAB + 0x10}, "libAB", false,
                   true},
        HandleCase{"BothOccurFirstInListWins", {"libAB", "libA."}, {kA + 0x10, kAB + 0x10},
                   "libAB", false, true},
        HandleCase{"ReportCannotBeOpened", {"libA."}, {kA + 0x10}, "libA.", true, true},
        HandleCase{"EmptyCallback", {"libA."}, {kA + 0x10}, "libA.", false, false}),
    [](const ::testing::TestParamInfo<HandleCase>& info) { return info.param.name; });

TEST(CrashFinalize, CorruptRecordsAndStaleTemporariesAreDeleted) {
  testing::TempDir dir;
  std::string bytes = EncodeCrashRecord(SyntheticRecord(dir.path()));
  // Changes one byte in the middle, so the file has its full length and the reader must notice
  // damaged content, not a short file.
  bytes[bytes.size() / 2] ^= 0x5a;
  const std::string corrupt = std::string(kCrashRecordPrefix) + "779";
  std::ofstream(dir.path() + "/" + corrupt, std::ios::binary) << bytes;
  // A dead process's temporary goes; a running one's (ours) may still be written.
  const std::string stale = std::string(kCrashRecordPrefix) + "2147483646.tmp";
  const std::string live = std::string(kCrashRecordPrefix) + std::to_string(getpid()) + ".tmp";
  // This id is far above the largest process id Linux hands out, yet fits an int32_t, so it
  // reaches the kill check and is found dead.
  std::ofstream(dir.path() + "/" + stale) << "partial";
  std::ofstream(dir.path() + "/" + live) << "partial";
  // A file without the record prefix must be left alone.
  std::ofstream(dir.path() + "/.crash_desc_info") << "kept";

  testing::CrashLogCapture log;
  Calls calls;
  EXPECT_EQ(FinalizeCrashRecords(dir.path(), calls.callback()), 0u);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{".crash_desc_info", live}));
  EXPECT_TRUE(calls.calls.empty());
  bool logged = false;
  for (const auto& m : log.messages()) {
    // Matching by file name ties the failure line to this record.
    if (m.level == 4 && m.text.find(corrupt) != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
  // A missing directory counts as having no records.
  EXPECT_EQ(FinalizeCrashRecords(dir.path() + "/missing", calls.callback()), 0u);
}

// ---- A real crash, finalised and uploaded ---------------------------------------------------

// Runs the capture child of the crash bundle; the sanitizers leave its
// signals to the capture.
int RunCrashChild(const std::string& dir, const char* kind, pid_t* pid) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The old setting is left out before the new one is added; with two entries of one name the
    // child might read the first.
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  }
  env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                "handle_abort=0:allocator_may_return_null=1:detect_leaks=0");
  // Every helper thread answers, however busy the machine.
  env.push_back("LUMEN_CRASH_THREAD_WAIT_MS=3000");
  std::vector<char*> envp;
  // The pointers are taken after the last string was added, since growing the vector would move
  // the strings they point into.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {LUMEN_CRASH_CAPTURE_CHILD, dir, kind};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number directly; -1 does not decode as death by SIGSEGV, so the
  // caller's assertion fails.
  if (posix_spawn(pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(*pid, &status, 0);
  // This is the raw wait status, to be read with WIFSIGNALED and WTERMSIG, not an exit code.
  return status;
}

// Collects standard output alone. A command that cannot run gives an empty or partial text, which
// the callers' checks then reject.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Virtual address of the fixture's executable load segment, from readelf.
uint64_t TextSegmentAddress(const std::string& file) {
  std::istringstream lines(CommandOutput("readelf -lW " + file));
  // Group 1 is the virtual address, the column after the file offset; group 2 is the flags, which
  // may contain a space as in "R E". The -W option keeps a segment on one line.
  const std::regex load(R"(^\s*LOAD\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+([RWE ]+?)\s+0x[0-9a-f]+\s*$)");
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // A shared library has several load segments; the one with the E flag holds the code.
    if (std::regex_match(line, m, load) && m[2].str().find('E') != std::string::npos)
      return std::stoull(m[1].str(), nullptr, 16);
  }
  ADD_FAILURE() << "no executable segment in " << file;
  return 0;
}

// The real client, telling the test once the uploader's callback has run.
class UploadWatch : public INetworkClient {
 public:
  void Upload(const std::string& url, const std::string& fileName, const std::string& content,
              Callback callback) override {
    // The uploader's callback runs before the code is recorded, so when Wait returns, the uploader
    // has finished its work on the file. The wrapper holds this object's address, which must stay
    // valid until the upload ends.
    inner_->Upload(url, fileName, content, [this, callback](long long code, const std::string& text) {
      if (callback) callback(code, text);
      std::lock_guard<std::mutex> l(lock_);
      codes_.push_back(code);
      cv_.notify_all();
    });
  }
  std::vector<long long> Wait(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    // The predicate also covers an upload that finished before the wait began. After 30 seconds
    // the expectation fails, and the codes seen so far are returned.
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return codes_.size() >= n; }));
    return codes_;
  }

 private:
  std::shared_ptr<INetworkClient> inner_ = CreateNetworkClient();
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<long long> codes_;
};

TEST(CrashFinalizeIntegration, NullWriteChildReportIsSymbolizedAndUploaded) {
  testing::TempDir dir;
  pid_t pid = 0;
  const int status = RunCrashChild(dir.path(), "null-write", &pid);
  // The child must die of the signal itself: a normal exit would mean that the crash was
  // swallowed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  CrashRecord record;
  // Read before the finalisation, which deletes the record; its values are what the report is
  // compared with below.
  ASSERT_TRUE(ReadCrashRecordFile(dir.path() + "/" + kCrashRecordPrefix + std::to_string(pid),
                                  &record));

  Calls calls;
  ASSERT_EQ(FinalizeCrashRecords(dir.path(), calls.callback()), 1u);
  const std::vector<std::string> names = Entries(dir.path());
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  const std::regex layout(R"(^vovovezavu-vid_1\.6\.0-Lumen_221202110028_D1_(\d{14})_0_live-pusher\.crash$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(names[0], m, layout)) << names[0];
  const time_t crash_time = static_cast<time_t>(record.crashTimeSeconds);
  tm local{};
  // File names carry local time, so the expected stamp is made with localtime_r and not in UTC.
  localtime_r(&crash_time, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  EXPECT_EQ(m[1].str(), stamp);
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].module, record.crashModule);
  EXPECT_EQ(calls.calls[0].result, kCaptureResultSuccess);

  const std::string path = dir.path() + "/" + names[0];
  const std::string report = ReadFile(path);
  EXPECT_LT(report.size(), 200u * 1024);
  EXPECT_NE(report.find("\nThread " + std::to_string(record.crashedIndex) + " Crashed:\n"),
            std::string::npos);

  // The first rewritten frame of the fixture is fixture_c, by binutils.
  const std::string fixture = LUMEN_CRASH_FIXTURE;
  std::istringstream crash_lines(Between(report, "Last Exception Backtrace:\n", "\n\n"));
  std::string line;
  uint64_t offset = 0;
  bool found = false;
  // A frame of the fixture ends in the image name, a 16-digit address and a decimal offset; frames
  // of other images do not match.
  const std::regex rewritten(R"(^\d+\s+liblumen_crash_fixture\.so\s+0x[0-9a-f]{16} (\d+)$)");
  while (!found && std::getline(crash_lines, line)) {
    if (std::regex_match(line, m, rewritten)) {
      offset = std::stoull(m[1].str());
      found = true;
    }
  }
  ASSERT_TRUE(found) << report.substr(0, 4096);
  char address[32];
  // The report's offset counts from the executable segment, while addr2line wants a virtual
  // address: offset 0x150 in a segment at 0x1000 becomes 0x1150.
  snprintf(address, sizeof(address), "0x%llx",
           static_cast<unsigned long long>(offset + TextSegmentAddress(fixture)));
  const std::string named = CommandOutput("addr2line -f -e " + fixture + " " + address);
  // With -f the function name is on the first line and the source position on the second.
  EXPECT_EQ(named.substr(0, named.find('\n')), "fixture_c") << address;

  // The image line carries the build id that readelf reads.
  const std::string notes = CommandOutput("readelf -n " + fixture);
  ASSERT_TRUE(std::regex_search(notes, m, std::regex(R"(Build ID: ([0-9a-f]+))")));
  std::string build_id = m[1].str();
  // readelf prints the build id in lower case and the report in upper case.
  std::transform(build_id.begin(), build_id.end(), build_id.begin(), ::toupper);
  const std::string images = Between(report, "Binary Images:\n", "\n\n");
  EXPECT_TRUE(std::regex_search(images, std::regex(" liblumen_crash_fixture\\.so [^ ]+  <" +
                                                   build_id + "> ")))
      << images;

  // The pending upload sends it to a loopback service, which accepts it.
  plat::testing::TestServer server(plat::testing::TestServer::Kind::kHttps);
  std::mutex lock;
  std::string received;
  server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a server thread, so the received text is guarded by the lock here and in
    // the comparison below.
    std::lock_guard<std::mutex> l(lock);
    received = req.get_file_value("file").content;
    res.status = 200;
  });
  server.Start();
  // The client must know the test authority, or it would refuse the loopback server's certificate.
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  SetCrashUploadUrl(server.BaseUrl() + "/upload");
  auto watch = std::make_shared<UploadWatch>();
  auto uploader = std::make_shared<CrashUploader>(watch, nullptr);
  checkUploadCrash(record.context.config, uploader, dir.path());
  // The code 200 arrives after the uploader's own callback, so the checks below need no further
  // waiting.
  EXPECT_EQ(watch->Wait(1), std::vector<long long>{200});
  uploader.reset();
  // The upload address and the certificate file are settings of the whole process and are put back
  // for later tests.
  SetCrashUploadUrl("");
  plat::SetHttpCaFile("");
  {
    std::lock_guard<std::mutex> l(lock);
    // The report was read before the upload, because the file is gone once the service has
    // accepted it.
    EXPECT_EQ(received, report);
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace avbase::crash
