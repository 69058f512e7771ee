/*
 * Exercises the device layer against the live system where a real value can be read independently
 * (uname, sysconf, the process CPU clock), and against injected values elsewhere. Overrides,
 * battery state and application info are shared by the whole process, so tests put defaults back
 * as they finish and some rely on finding them at the start. The vendor identifier tests work on a
 * machine-id file in a temporary directory, and the CPU test compares a sampler's window with one
 * measured by hand.
 */
#include "platform/device/device.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "platform/clock/clock.h"
#include "platform/fs/fs.h"

namespace plat {
namespace {

TEST(DeviceTest, ReportsUnameAndOnlineProcessors) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(DeviceMachine(), u.machine);
  EXPECT_EQ(SystemVersion(), u.release);
  EXPECT_FALSE(DeviceMachine().empty());
  EXPECT_EQ(OnlineProcessorCount(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(OnlineProcessorCount(), 1);
}

TEST(DeviceTest, DefaultsAndOverrides) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(MachineName(), u.machine);
  EXPECT_EQ(OSName(), "iOS");
  EXPECT_EQ(MobileOSVersion(), "16.0");
  EXPECT_GE(ProcessorCount(), 1);

  OverrideMachineName("iPhone10,3");
  OverrideOSName("TestOS");
  OverrideMobileOSVersion("10.3");
  OverrideProcessorCount(3);
  EXPECT_EQ(MachineName(), "iPhone10,3");
  EXPECT_EQ(OSName(), "TestOS");
  EXPECT_EQ(MobileOSVersion(), "10.3");
  EXPECT_EQ(ProcessorCount(), 3);

  OverrideMachineName(std::nullopt);
  OverrideOSName(std::nullopt);
  OverrideMobileOSVersion(std::nullopt);
  OverrideProcessorCount(std::nullopt);
  // Restoring reads uname again instead of keeping the last override.
  EXPECT_EQ(MachineName(), u.machine);
  EXPECT_EQ(MobileOSVersion(), "16.0");
}

TEST(DeviceTest, UuidsAreVersionFourUpperCaseAndDistinct) {
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that no UUID was repeated.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DeviceTest, InterfacesIncludeLoopbackUnlessInjected) {
  bool loopback = false;
  for (const auto& a : InterfaceAddresses()) {
    if (a.family == "ipv4" && a.address == "127.0.0.1") {
      loopback = true;
      EXPECT_TRUE(a.loopback);
    }
  }
  EXPECT_TRUE(loopback);
  // An engaged but empty optional replaces the list with nothing, while std::nullopt removes the
  // replacement.
  OverrideInterfaceAddresses(std::vector<InterfaceAddress>{});
  EXPECT_TRUE(InterfaceAddresses().empty());
  OverrideInterfaceAddresses(std::nullopt);
  EXPECT_FALSE(InterfaceAddresses().empty());
}

TEST(DeviceTest, ResidentSizeIsPlausible) {
  const float mb = ResidentMegabytes();
  EXPECT_GT(mb, 0.5f);
  EXPECT_LT(mb, 4096.0f);
}

TEST(DeviceTest, ModelNameIsSettable) {
  EXPECT_EQ(DeviceModelName(), "Linux");
  SetDeviceModelName("iPad");
  EXPECT_EQ(DeviceModelName(), "iPad");
  SetDeviceModelName(std::nullopt);
  EXPECT_EQ(DeviceModelName(), "Linux");
}

// Needs monitoring to be off on entry, and leaves it off. The level of 1.0 set before monitoring
// starts is kept but hidden behind -1.0, and shows as soon as monitoring is on.
TEST(DeviceTest, BatteryLevelNeedsMonitoring) {
  EXPECT_FALSE(BatteryMonitoringEnabled());
  SetBatteryLevel(1.0f);
  EXPECT_EQ(BatteryLevel(), -1.0f);
  SetBatteryMonitoringEnabled(true);
  EXPECT_EQ(BatteryLevel(), 1.0f);
  SetBatteryLevel(0.25f);
  EXPECT_EQ(BatteryLevel(), 0.25f);
  // The system's own level, where there is a battery, lies in [0, 1].
  SetBatteryLevel(std::nullopt);
  // Machines without a battery give -1.0, so both outcomes must pass.
  const float system = BatteryLevel();
  EXPECT_TRUE(system == -1.0f || (system >= 0.0f && system <= 1.0f)) << system;
  SetBatteryMonitoringEnabled(false);
  EXPECT_EQ(BatteryLevel(), -1.0f);
}

// Gives each test a private machine-id file and a known bundle id, the two inputs of the
// identifier. TearDown brings back the system's file and the availability switch before it deletes
// the directory, so later tests do not point at a removed path.
class VendorIdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lumen_vendor_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    machine_id_ = dir_ + "/machine-id";
    WriteMachineId("0123456789abcdef0123456789abcdef\n");
    OverrideMachineIdFile(machine_id_);
    SetAppInfo({"com.example.one", "", "", ""});
  }
  void TearDown() override {
    OverrideMachineIdFile(std::nullopt);
    SetVendorIdentifierAvailable(true);
    ResetFileSystemForTesting();
    std::filesystem::remove_all(dir_);
  }
  void WriteMachineId(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the next
    // VendorIdentifier() reads the full new text.
    std::ofstream(machine_id_, std::ios::trunc) << text;
  }
  std::string dir_;
  std::string machine_id_;
};

TEST_F(VendorIdentifierTest, StablePerApplicationAndHidesTheMachineId) {
  // The version digit is 5 here, the name-based kind, where NewUUID() gives 4: the same inputs
  // must give the same identifier.
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  const std::optional<std::string> first = VendorIdentifier();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  EXPECT_EQ(VendorIdentifier(), first);
  std::string bare = *first;
  // Without the hyphens, a run of machine-id digits that crosses a group boundary is found too.
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  EXPECT_EQ(bare.find("0123456789"), std::string::npos);
  EXPECT_EQ(bare.find("ABCDEF"), std::string::npos);

  SetAppInfo({"com.example.two", "", "", ""});
  const std::optional<std::string> other_app = VendorIdentifier();
  ASSERT_TRUE(other_app.has_value());
  EXPECT_NE(*other_app, *first);

  SetAppInfo({"com.example.one", "", "", ""});
  // The bundle id is back to the first one, so a difference can come only from the machine id.
  WriteMachineId("fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(VendorIdentifier(), first);
}

TEST_F(VendorIdentifierTest, UnavailableWithoutMachineIdOrWhenSwitchedOff) {
  SetVendorIdentifierAvailable(false);
  EXPECT_EQ(VendorIdentifier(), std::nullopt);
  SetVendorIdentifierAvailable(true);
  EXPECT_TRUE(VendorIdentifier().has_value());
  // A file holding only white space counts as having no machine id, just like the missing file
  // below.
  WriteMachineId(" \n");
  EXPECT_EQ(VendorIdentifier(), std::nullopt);
  OverrideMachineIdFile(dir_ + "/missing");
  EXPECT_EQ(VendorIdentifier(), std::nullopt);
}

// CPU time of all threads of the process, in seconds, read from a finer clock than the ticks of
// /proc.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(CpuUsageSamplerTest, OwnWindowIsNotShortenedByOtherCallers) {
  CpuUsageSampler mine;
  // Opens the sampler's window. The result is dropped because it covers the time since the process
  // started.
  mine.Sample();
  const int64_t wall_start = MonotonicNanos();
  const double cpu_start = ProcessCpuSeconds();
  // 300 ms of CPU, with calls on the shared window all along.
  volatile uint64_t sink = 0;
  while (ProcessCpuSeconds() - cpu_start < 0.3) {
    // Writes to a volatile cannot be optimised away, so this loop really burns CPU.
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i);
    ProcessCpuPercent();
  }
  const double cpu = ProcessCpuSeconds() - cpu_start;
  const float sampled = mine.Sample();
  const double wall = static_cast<double>(MonotonicNanos() - wall_start) / 1e9;
  // /proc counts in clock ticks: allow two of them at each end.
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // With 100 ticks a second and 0.3 s of wall time, the margin is 4 * 0.01 / 0.3 * 100 + 1, about
  // 14.3 percentage points.
  EXPECT_NEAR(sampled, cpu / wall * 100.0, 4 * tick / wall * 100.0 + 1.0);
}

}  // namespace
}  // namespace plat
