#pragma once
// Device, application and process facts of the event reports.
#include <string>

#include "diagnostics/report/report_value.h"

class ZenoLiveEventReportInfoUtils {
 public:
  // A new UUID as 32 upper-case hexadecimal digits.
  static std::string generateUUID();
  // The installation's device id, 32 lower-case hexadecimal digits, kept in
  // the user defaults and the keychain (made once, read back afterwards).
  static std::string getPhoneUUID();
  // From the device brand: "phone" when it holds "iPhone", else "pad" when it
  // holds "iPad", else "phone".
  static std::string getTerminalType();
  // The hardware machine name (uname machine, overridable in plat/device).
  static std::string getDeviceModel();
  // The bundle id; empty when the application has none.
  static std::string getBundleId();
  // Display name, else bundle name, else "".
  static std::string getAppDisplayName();
  // Short (release) version, else build version, else "".
  static std::string getAppVersion();
  // "iOS": the log service filters on this name.
  static std::string getSystemName();
  static std::string getSystemVersion();
  // The device's model name (plat/device), read once per process.
  static std::string getDeviceBrand();
  // "Apple": the log service filters on this maker.
  static std::string getDeviceManufactor();
  // "3", "2" or "0", the OpenGL ES version a context can be made for, probed
  // once per process.
  static std::string getOpenGLVersion();
  // The processor type of this build ("x86_64", "ARM64", "ARM", "x86" or
  // "unSupport").
  static std::string getCPUType();
  // "unique_id", "device_id", "app_id", "app_n", "app_v", "osn", "osv",
  // "brand", "den"; a fact the platform does not give is left out.
  static diagnostics::ReportDict getCommomProperties();

  // The terminal type of a device model name.
  static std::string terminalTypeForModel(const std::string& model);
  // Forgets the facts read once per process (brand, graphics version).
  static void resetForTesting();
};

namespace diagnostics {
// The key and keychain item the device id is kept under.
inline constexpr char kDeviceIdDefaultsKey[] = "ZenoLiveEventReportUUIDKEY";
inline constexpr char kDeviceIdKeychainService[] = "com.rivide.eventreport";
inline constexpr char kDeviceIdKeychainAccount[] = "uuid";
}  // namespace diagnostics
