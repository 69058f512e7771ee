#pragma once
// Device, application and process information.
#include <string>
#include <vector>

class TovaLivePusherHardwareInfo {
 public:
  static std::string getAPPName();
  // CPU use of the process in percent since the previous call.
  static float getCurrentCPU();
  // Resident size in megabytes.
  static float getCurrentMemoryUsed();
  static std::string generateUUID();
  // A UUID made once and kept in a file of the data directory.
  static std::string getDeviceId();
  static std::string deviceString();
  static std::string getDeviceModel();
  // "pad" when the model contains "iPad", otherwise "phone".
  static std::string getTerminalType();
  static std::string getSystemVersion();
  static std::string getBundleId();
  static std::string getTimeStamp();
  // The IPv4 address of the first configured interface that has one (all of
  // them up); without configured names, of the first interface that is up
  // and not loopback; "0.0.0.0" when none has one.
  static std::string getIPAddress();
  // The interface names getIPAddress looks at, in order; empty for any.
  static void setIPAddressInterfaces(const std::vector<std::string>& names);
};

class ZenoLiveDeviceInfo {
 public:
  static std::string getOSName();
  static std::string getOSVersion();
  static std::string getDeviceModelName();
};
