/*
 * Turns a hardware machine name into a device-type number by exact match; iPhone8,2 gives 16.
 */
#include "audio/device/ios/rtc_device_type.h"

#include "platform/device/device.h"

int64_t RTCDevice::deviceTypeForMachine(const std::string& machine) {
  if (machine == "iPhone4,1") return 6;
  if (machine == "iPhone8,2") return 16;
  return 0;
}

int64_t RTCDevice::deviceType() { return deviceTypeForMachine(plat::MachineName()); }
