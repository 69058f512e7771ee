#pragma once
// Hardware model and mobile system version of the device: the machine
// identifier mapped to a device-type number, its display name, and the
// system version read as a number.
#include <cstdint>
#include <string>

class RTCDevice {
 public:
  // Type of the current machine (plat::MachineName()); 0 for one the table
  // does not know.
  static int64_t deviceType();
  static int64_t deviceTypeForMachine(const std::string& machine);
  // "Unknown" for numbers without a name.
  static std::string stringForDeviceType(int64_t type);
  // plat::MobileOSVersion() read as a double: the leading number, so
  // "11.2.1" gives 11.2; 0 when the text does not start with one.
  static double currentDeviceSystemVersion();
  static bool isIOS9OrLater();
  static bool isIOS11OrLater();
};
