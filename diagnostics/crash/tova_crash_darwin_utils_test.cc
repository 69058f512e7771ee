/*
 * Checks the facts that crash reports show by overriding platform values and comparing the
 * composed texts, and by running a separate probe program for what one process can't show about
 * itself: a start time bracketed by two clock reads, and a device id that survives a restart. The
 * fixture shares a home name with the probe, so defaults stored by either are found by the other.
 * GetDeviceId keeps its first answer, so the fixture drops it before and after a test; kernel
 * overrides are lifted afterwards. The string helpers need no such state and run without the
 * fixture.
 */
#include "diagnostics/crash/tova_crash_darwin_utils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "diagnostics/report/testing/report_test_env.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"

namespace avbase::crash {
namespace {

using testing::CrashLogCapture;

// Runs the bundle's probe program with `arg`; its "key=value" lines. The
// wall clock is read just before and just after the fork.
std::map<std::string, std::string> RunProbe(const char* arg, int64_t* t0 = nullptr,
                                            int64_t* t1 = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const char* program = LUMEN_CRASH_PROBE;
  // Read before the fork, so the child cannot have started earlier than this, apart from the
  // coarser clock its start time is kept in.
  const int64_t before = plat::WallClockMicros();
  const pid_t pid = fork();
  // The child makes the write end its standard output and closes both original descriptors; the
  // copy on descriptor 1 survives the exec.
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(program, program, arg, static_cast<char*>(nullptr));
    // Reached when execl fails. The status 127 fails the exit check below, and _exit skips the
    // exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  const int64_t after = plat::WallClockMicros();
  if (t0) *t0 = before;
  if (t1) *t1 = after;
  // The parent's own write end must go before the loop, or read would never report end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, because a child blocked on a full pipe could not
  // exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arg;
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The first '=' splits the line, so "path=a=b" gives the value "a=b"; a line without one is
    // dropped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class CrashFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDeviceIdForTesting(); }
  void TearDown() override {
    // Drops an id computed under this test's vendor setting, which the next GetDeviceId would
    // otherwise return.
    ResetDeviceIdForTesting();
    plat::OverrideKernelName(std::nullopt);
    plat::OverrideKernelRelease(std::nullopt);
    plat::OverrideKernelBuild(std::nullopt);
    plat::OverrideMachineName(std::nullopt);
    plat::SetVendorIdentifierAvailable(true);
    plat::SetApplicationState(0);
  }
  // The probe program of the bundle finds the same user defaults.
  diagnostics::testing::ScopedHome home_{"lumen_crash_probe"};
};

// "16.1" lacks a third number and gets 0; "6.1.0-18-amd64" keeps its first three numbers and loses
// the rest. An empty build drops the parentheses along with the space before them.
TEST_F(CrashFactsTest, SystemTexts) {
  struct Case {
    const char* release;
    const char* build;
    const char* version;
    const char* text;
  } cases[] = {
      {"16.1", "B42", "16.1.0", "Linux 16.1.0 (B42)"},
      {"16.1", "", "16.1.0", "Linux 16.1.0"},
      {"6.1.0-18-amd64", "#1 SMP", "6.1.0", "Linux 6.1.0 (#1 SMP)"},
      {"5", "", "5.0.0", "Linux 5.0.0"},
      {"", "", "0.0.0", "Linux 0.0.0"},
  };
  plat::OverrideKernelName("Linux");
  for (const Case& c : cases) {
    plat::OverrideKernelRelease(c.release);
    plat::OverrideKernelBuild(c.build);
    EXPECT_EQ(GetSystemVersion(), c.version) << c.release;
    EXPECT_EQ(GetOSVersionText(), c.text) << c.release;
  }
  // With the override lifted, the name comes from the running kernel.
  plat::OverrideKernelName(std::nullopt);
  EXPECT_EQ(GetSystemName(), "Linux");
  plat::OverrideMachineName("model-x");
  EXPECT_EQ(GetHardwareModel(), "model-x");
#if defined(__x86_64__)
  EXPECT_EQ(GetCodeType(), "X86-64");
#endif
}

TEST_F(CrashFactsTest, BundleValues) {
  plat::AppInfo info = plat::GetAppInfo();
  info.bundle_id = "com.example.app";
  info.version = "77";
  info.short_version = "1.2";
  info.resource_directory = "/apps/Demo.app";
  info.executable_name = "Demo";
  plat::SetAppInfo(info);
  EXPECT_EQ(GetBundleIdentifier(), "com.example.app");
  EXPECT_EQ(GetAppVersion(), "1.2");
  EXPECT_EQ(GetBundleVersion(), "77");
  EXPECT_EQ(GetBundlePath(), "/apps/Demo.app");
  EXPECT_EQ(GetExecutablePath(), "/apps/Demo.app/Demo");
  EXPECT_EQ(GetBundleInfoValue("CFBundleExecutable", ""), "Demo");
  // The first key has no value here, so the fallback key answers.
  EXPECT_EQ(GetBundleInfoValue("CFBundleName", "CFBundleIdentifier"), "com.example.app");
  EXPECT_EQ(GetBundleInfoValue("NoSuchKey", "NoSuchKey"), "");
  // Without a short version the app version falls back to the bundle version "77"; once that is
  // empty too, the result is empty.
  info.short_version = "";
  plat::SetAppInfo(info);
  EXPECT_EQ(GetAppVersion(), "77");
  info.version = "";
  plat::SetAppInfo(info);
  EXPECT_EQ(GetAppVersion(), "");

  plat::SetApplicationState(0);
  EXPECT_TRUE(IsApplicationActive());
  plat::SetApplicationState(2);
  EXPECT_FALSE(IsApplicationActive());
}

// The 16-byte cut comes before decoding: 17 letters lose the last, and after 15 letters just the
// first byte of a two-byte character fits, so it is dropped as incomplete. An embedded zero byte
// ends the name. Some literals are split because a hex escape would otherwise take the following
// "c" as another digit.
TEST_F(CrashFactsTest, ProcessNames) {
  struct Case {
    std::string comm;
    std::string name;
  } cases[] = {
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefghijklmnopq", "abcdefghijklmnop"},
      {"\xEF\xBB\xBFpusher", "\xEF\xBB\xBFpusher"},
      {"ab\xFF" "cd", "ab"},
      {"ab\x80", "ab"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"abcdefghijklmno\xC3\xA9", "abcdefghijklmno"},  // would end past 16 bytes
      {"ab\xC3" "c", "ab"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
      {"\xFF", ""},
      {"\xC0\xAF", ""},  // overlong
  };
  for (const Case& c : cases) {
    // A new capture per case keeps an earlier case's log line from counting here.
    CrashLogCapture capture;
    EXPECT_EQ(DecodeCommandName(c.comm, 42), c.name);
    // An empty result goes with one log line naming the pid passed in, even when the command name
    // itself was empty.
    if (c.name.empty()) {
      EXPECT_EQ(capture.texts(),
                (std::vector<std::string>{"Failed to decode p_comm for pid=42 as UTF-8!"}));
    } else {
      EXPECT_TRUE(capture.texts().empty());
    }
  }
}

TEST_F(CrashFactsTest, OwnProcess) {
  const ProcessInfo& info = GetProcessInfo();
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.parentPid, getppid());
  EXPECT_EQ(GetParentProcessId(), getppid());
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(info.processName, name);
  EXPECT_EQ(GetProcessDescription(), name + " [" + std::to_string(getpid()) + "]");
  EXPECT_GT(info.startTimeMicros, 0u);
  EXPECT_LE(info.startTimeMicros, static_cast<uint64_t>(plat::WallClockMicros()));
  EXPECT_EQ(FormatLaunchTime("yyyy-MM-dd HH:mm:ss.SSS"),
            plat::FormatLocalTime("yyyy-MM-dd HH:mm:ss.SSS",
                                  static_cast<int64_t>(info.startTimeMicros)));
  // Two calls give different identifiers, so a report must ask once and keep the answer. 36
  // characters is the text length of a UUID: 32 digits and 4 hyphens.
  EXPECT_NE(GetIncidentIdentifier(), GetIncidentIdentifier());
  EXPECT_EQ(GetIncidentIdentifier().size(), 36u);
}

TEST_F(CrashFactsTest, ChildStartTimeAndParent) {
  int64_t t0 = 0, t1 = 0;
  auto values = RunProbe("facts", &t0, &t1);
  const int64_t start = std::stoll(values["start"]);
  // The slack of 20000 microseconds (20 ms) allows for /proc giving start times in clock ticks,
  // commonly 10 ms long.
  EXPECT_GE(start, t0 - 20000);
  EXPECT_LE(start, t1 + 20000);
  EXPECT_EQ(values["ppid"], std::to_string(getpid()));
  EXPECT_EQ(values["name"], "lumen_crash_pro");  // the kernel keeps 15 bytes
}

TEST_F(CrashFactsTest, DeviceIdPrefersVendorId) {
  ASSERT_TRUE(plat::VendorIdentifier().has_value());
  EXPECT_EQ(ComputeDeviceId(), *plat::VendorIdentifier());
  EXPECT_EQ(GetDeviceId(), *plat::VendorIdentifier());  // the first call since the reset
  EXPECT_EQ(GetDeviceId(), GetDeviceId());
  // With a vendor identifier present nothing is stored, so the stored id stays a pure fallback.
  EXPECT_FALSE(plat::DefaultsString("TOVA_CRASH_DEVICEID").has_value());
}

// The first probe run makes and stores an id; the second is a new process, so an equal answer must
// come from the stored defaults and not from a cache.
TEST_F(CrashFactsTest, StoredDeviceIdAcrossProcesses) {
  const std::string first = RunProbe("device-id")["device"];
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(plat::DefaultsString("TOVA_CRASH_DEVICEID"), first);
  EXPECT_EQ(RunProbe("device-id")["device"], first);

  // A stored empty text or number is replaced.
  plat::SetVendorIdentifierAvailable(false);
  ASSERT_TRUE(plat::SetDefaultsString("TOVA_CRASH_DEVICEID", ""));
  const std::string replaced = ComputeDeviceId();
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_EQ(plat::DefaultsString("TOVA_CRASH_DEVICEID"), replaced);
  // Writing the file directly puts a number under the key, which the string setter could not do.
  ASSERT_TRUE(plat::WriteFileAtomically(plat::DefaultsFilePath(),
                                        "{\"TOVA_CRASH_DEVICEID\": 12345}", 0600));
  const std::string again = ComputeDeviceId();
  EXPECT_EQ(again.size(), 36u);
  EXPECT_NE(again, replaced);
  EXPECT_EQ(plat::DefaultsString("TOVA_CRASH_DEVICEID"), again);
}

TEST(CrashStringHelpersTest, SubstrAndReplace) {
  EXPECT_EQ(SafeSubstr("abc", 3, 2), "");
  EXPECT_EQ(SafeSubstr("abc", 9, 2), "");
  EXPECT_EQ(SafeSubstr("abc", 1, 10), "bc");
  EXPECT_EQ(SafeSubstr("abc", 0, 2), "ab");
  char text[] = "a_b_c";
  // The limit of 3 bytes covers "a_b"; the second underscore sits at index 3 and stays.
  EXPECT_TRUE(ReplaceChar(text, 3, '_', '-'));
  EXPECT_STREQ(text, "a-b_c");
  char none[] = "abc";
  EXPECT_FALSE(ReplaceChar(none, 3, '_', '-'));
  EXPECT_STREQ(none, "abc");
  EXPECT_FALSE(ReplaceChar(text, 0, 'a', 'z'));
}

}  // namespace
}  // namespace avbase::crash
