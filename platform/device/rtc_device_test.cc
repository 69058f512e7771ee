/*
 * Checks the machine table, the name table and the version parsing with rows of input and expected
 * result. Inputs for the current device go in through the device layer's overrides.
 */
#include "platform/device/rtc_device.h"

#include <gtest/gtest.h>

#include "platform/device/device.h"

namespace {

class RTCDeviceTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so an override left by one test cannot reach the next.
  void TearDown() override {
    plat::OverrideMachineName(std::nullopt);
    plat::OverrideMobileOSVersion(std::nullopt);
  }
};

// The last four rows have no table entry and expect 0, among them the empty string and "iPad4,3",
// which falls in a gap of the table.
TEST_F(RTCDeviceTest, MachineTypes) {
  const struct {
    const char* machine;
    int64_t type;
  } cases[] = {
      {"iPhone1,1", 1}, {"iPhone4,1", 6}, {"iPhone8,2", 16}, {"iPod5,1", 21},
      {"iPad1,1", 22},  {"iPad4,1", 38},  {"iPad4,6", 42},   {"iPad4,8", 43},
      {"iPad6,12", 36}, {"iPad7,6", 37},  {"i386", 49},      {"x86_64", 50},
      {"iPhone10,1", 0}, {"aarch64", 0},  {"", 0},          {"iPad4,3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(RTCDevice::deviceTypeForMachine(c.machine), c.type);
    // The same row is checked again through the machine name, to show that deviceType() uses the
    // same lookup.
    plat::OverrideMachineName(std::string(c.machine));
    EXPECT_EQ(RTCDevice::deviceType(), c.type);
  }
}

// Covers both ends: 0 and -1 lie below the named types, and 51 is one past the last index. 36, 37,
// 42 and 48 are valid types without a name.
TEST_F(RTCDeviceTest, DisplayNames) {
  const struct {
    int64_t type;
    const char* name;
  } cases[] = {
      {0, "Unknown"},  {-1, "Unknown"}, {36, "Unknown"}, {37, "Unknown"}, {42, "Unknown"},
      {48, "Unknown"}, {51, "Unknown"}, {1, "iPhone 1G"}, {16, "iPhone 6S Plus"},
      {29, "iPad Mini (GSM+CDMA)"},     {40, "iPad Mini 2G (Wifi)"},
      {41, "iPad Mini 2G (Cellular)"},  {49, "i386 Simulator"}, {50, "x86_64 Simulator"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTCDevice::stringForDeviceType(c.type), c.name) << c.type;
  }
}

TEST_F(RTCDeviceTest, SystemVersion) {
  const struct {
    const char* version;
    double number;
    bool ios9;
    bool ios11;
  } cases[] = {
      {"9.0", 9.0, true, false},     {"11.0.1", 11.0, true, true}, {"11.2.1", 11.2, true, true},
      {"8.4", 8.4, false, false},    {"16.0", 16.0, true, true},   {"", 0.0, false, false},
      {"beta", 0.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    plat::OverrideMobileOSVersion(std::string(c.version));
    EXPECT_DOUBLE_EQ(RTCDevice::currentDeviceSystemVersion(), c.number);
    EXPECT_EQ(RTCDevice::isIOS9OrLater(), c.ios9);
    EXPECT_EQ(RTCDevice::isIOS11OrLater(), c.ios11);
  }
  // Back to the default of "16.0".
  plat::OverrideMobileOSVersion(std::nullopt);
  EXPECT_DOUBLE_EQ(RTCDevice::currentDeviceSystemVersion(), 16.0);
}

}  // namespace
