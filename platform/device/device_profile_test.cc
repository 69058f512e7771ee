/*
 * Checks the device values an application reads against the machine running the test. Overrides
 * are state shared by the whole process, so a test that sets one gives std::nullopt afterwards to
 * keep it from leaking into later tests.
 */
#include "platform/device/device_profile.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>
#include <set>

namespace plat {
namespace {

TEST(DeviceProfile, DefaultsAndOverrides) {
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
  EXPECT_EQ(MachineName(), u.machine);
  EXPECT_EQ(MobileOSVersion(), "16.0");
}

TEST(DeviceProfile, UuidsAreVersionFourUpperCaseAndDistinct) {
  // The third group must start with 4, the UUID version. The fourth must start with 8, 9, A or B,
  // because the variant fixes its top two bits at binary 10.
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DeviceProfile, InterfacesIncludeLoopbackUnlessInjected) {
  bool loopback = false;
  for (const auto& a : InterfaceAddresses()) {
    if (a.family == "ipv4" && a.address == "127.0.0.1") {
      loopback = true;
      EXPECT_TRUE(a.loopback);
    }
  }
  EXPECT_TRUE(loopback);
  // An empty list is still an override and reports no interfaces at all; only std::nullopt goes
  // back to the system's list.
  OverrideInterfaceAddresses(std::vector<InterfaceAddress>{});
  EXPECT_TRUE(InterfaceAddresses().empty());
  OverrideInterfaceAddresses(std::nullopt);
  EXPECT_FALSE(InterfaceAddresses().empty());
}

TEST(DeviceProfile, ResidentSizeIsPlausible) {
  const float mb = ResidentMegabytes();
  EXPECT_GT(mb, 0.5f);
  EXPECT_LT(mb, 4096.0f);
}

}  // namespace
}  // namespace plat
