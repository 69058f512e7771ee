#pragma once
// Device-type number of the hardware model, read from plat/device's machine
// name. A minimal table: the full device table replaces it.
#include <cstdint>
#include <string>

class RTCDevice {
 public:
  // 0 for a model the table does not know.
  static int64_t deviceType();
  static int64_t deviceTypeForMachine(const std::string& machine);
};
