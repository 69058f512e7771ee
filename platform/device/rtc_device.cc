/*
 * Turns a machine identifier into a device-type number and that number into a display name, using
 * two constant tables joined by the number. The current machine and system version come from the
 * device layer at each call, so overrides there take effect at once. Nothing is cached here. Type
 * 0 and the name "Unknown" stand for whatever the tables do not cover.
 */
#include "platform/device/rtc_device.h"

#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/device/device.h"

namespace {

// One row of the lookup table. Several machines may share a type, but a machine should appear
// once, since the first match wins.
struct MachineType {
  std::string_view machine;
  int64_t type;
};

constexpr MachineType kMachines[] = {
    {"iPhone1,1", 1},   {"iPhone1,2", 2},   {"iPhone2,1", 3},   {"iPhone3,1", 4},
    {"iPhone3,3", 5},   {"iPhone4,1", 6},   {"iPhone5,1", 7},   {"iPhone5,2", 8},
    {"iPhone5,3", 9},   {"iPhone5,4", 10},  {"iPhone6,1", 11},  {"iPhone6,2", 12},
    {"iPhone7,1", 13},  {"iPhone7,2", 14},  {"iPhone8,1", 15},  {"iPhone8,2", 16},
    {"iPod1,1", 17},    {"iPod2,1", 18},    {"iPod3,1", 19},    {"iPod4,1", 20},
    {"iPod5,1", 21},    {"iPad1,1", 22},    {"iPad2,1", 23},    {"iPad2,2", 24},
    {"iPad2,3", 25},    {"iPad2,4", 26},    {"iPad2,5", 27},    {"iPad2,6", 28},
    {"iPad2,7", 29},    {"iPad3,1", 30},    {"iPad3,2", 31},    {"iPad3,3", 32},
    {"iPad3,4", 33},    {"iPad3,5", 34},    {"iPad3,6", 35},    {"iPad4,1", 38},
    {"iPad4,2", 39},    {"iPad4,4", 40},    {"iPad4,5", 41},    {"iPad4,6", 42},
    {"iPad4,7", 43},    {"iPad4,8", 43},    {"iPad4,9", 43},    {"iPad5,1", 44},
    {"iPad5,2", 44},    {"iPad6,3", 45},    {"iPad6,4", 45},    {"iPad6,7", 46},
    {"iPad6,8", 46},    {"iPad6,11", 36},   {"iPad6,12", 36},   {"iPad7,1", 47},
    {"iPad7,2", 47},    {"iPad7,3", 48},    {"iPad7,4", 48},    {"iPad7,5", 37},
    {"iPad7,6", 37},    {"i386", 49},       {"x86_64", 50},
};
// Types 1 to 50 all occur, and nine rows repeat a type (43 is used three times), which makes 59.
// Update the count when a row is added.
static_assert(std::size(kMachines) == 59);

// Index = device type; null where the type has no name.
constexpr const char* kNames[] = {
    nullptr,
    "iPhone 1G",
    "iPhone 3G",
    "iPhone 3GS",
    "iPhone 4",
    "iPhone 4 Verizon",
    "iPhone 4S",
    "iPhone 5 (GSM)",
    "iPhone 5 (GSM+CDMA)",
    "iPhone 5C (GSM)",
    "iPhone 5C (GSM+CDMA)",
    "iPhone 5S (GSM)",
    "iPhone 5S (GSM+CDMA)",
    "iPhone 6 Plus",
    "iPhone 6",
    "iPhone 6S",
    "iPhone 6S Plus",
    "iPod Touch 1G",
    "iPod Touch 2G",
    "iPod Touch 3G",
    "iPod Touch 4G",
    "iPod Touch 5G",
    "iPad",
    "iPad 2 (WiFi)",
    "iPad 2 (GSM)",
    "iPad 2 (CDMA)",
    "iPad 2 (WiFi) 2",
    "iPad Mini (WiFi)",
    "iPad Mini (GSM)",
    "iPad Mini (GSM+CDMA)",
    "iPad 3 (WiFi)",
    "iPad 3 (GSM+CDMA)",
    "iPad 3 (GSM)",
    "iPad 4 (WiFi)",
    "iPad 4 (GSM)",
    "iPad 4 (GSM+CDMA)",
    nullptr,  // 36
    nullptr,  // 37
    "iPad Air (WiFi)",
    "iPad Air (Cellular)",
    "iPad Mini 2G (Wifi)",
    "iPad Mini 2G (Cellular)",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 42 to 48
    "i386 Simulator",
    "x86_64 Simulator",
};
// 51 slots cover indexes 0 to 50, so the highest type in kMachines has a slot. A new type needs an
// entry at exactly its own index, null if it has no name.
static_assert(std::size(kNames) == 51);

}  // namespace

// The match is exact and case-sensitive: "iPad4,3" has no row and gives 0, although its neighbours
// "iPad4,2" and "iPad4,4" are known.
int64_t RTCDevice::deviceTypeForMachine(const std::string& machine) {
  for (const auto& m : kMachines) {
    if (m.machine == machine) return m.type;
  }
  return 0;
}

// On a 64-bit x86 host without an override the machine is "x86_64", which gives 50.
int64_t RTCDevice::deviceType() { return deviceTypeForMachine(plat::MachineName()); }

std::string RTCDevice::stringForDeviceType(int64_t type) {
  // The range is tested before the table is indexed: 51 stops at the size check, while 42 passes
  // it and is caught by its null entry.
  if (type < 1 || type >= static_cast<int64_t>(std::size(kNames)) || kNames[type] == nullptr) {
    return "Unknown";
  }
  return kNames[type];
}

double RTCDevice::currentDeviceSystemVersion() {
  const std::string version = plat::MobileOSVersion();
  const char* begin = version.data();
  const char* end = begin + version.size();
  while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\n')) ++begin;
  // Reading stops at the second dot, so "11.2.1" gives 11.2; locale-free.
  double value = 0.0;
  // std::from_chars does not skip leading white space itself, hence the loop above. Text such as
  // "beta" or an empty string is an error and reads as 0.0, which makes both version checks below
  // false.
  if (std::from_chars(begin, end, value).ec != std::errc()) return 0.0;
  return value;
}

bool RTCDevice::isIOS9OrLater() { return currentDeviceSystemVersion() >= 9.0; }

bool RTCDevice::isIOS11OrLater() { return currentDeviceSystemVersion() >= 11.0; }
