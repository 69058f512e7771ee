/*
 * Supplies the device and application facts for the reports, with three different lifetimes.
 * Application and system values are read at each call, the brand and the OpenGL version once per
 * process under a shared lock, and the device id is stored so that it survives restarts.
 * getCommomProperties() combines them with a fresh unique id.
 */
#include "diagnostics/report/zeno_live_event_report_info_utils.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "platform/defaults/defaults.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"
#include "platform/gl/gl.h"
#include "platform/keychain/keychain.h"

namespace {

// The lock guards both values. No value means not read yet, which is different from a reading that
// came back empty.
struct OnceFacts {
  std::mutex lock;
  std::optional<std::string> brand;
  std::optional<std::string> gl_version;
};

OnceFacts& Facts() {
  static OnceFacts* facts = new OnceFacts();
  return *facts;
}

// "-" removed and letters lower-cased.
std::string CompactLower(const std::string& uuid) {
  std::string out;
  out.reserve(uuid.size());
  for (char c : uuid) {
    if (c == '-') continue;
    // tolower() is undefined for negative values, hence the cast through unsigned char.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void SetIfPresent(diagnostics::ReportDict* dict, const char* key, const std::string& value) {
  if (!value.empty()) dict->Set(key, value);
}

}  // namespace

std::string ZenoLiveEventReportInfoUtils::generateUUID() {
  std::string id = plat::NewUUID();
  // Takes the 36 characters down to 32; the case of the letters is kept, unlike in CompactLower().
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::string ZenoLiveEventReportInfoUtils::getPhoneUUID() {
  using namespace diagnostics;
  // Looks in the defaults, then in the keychain, and makes an id only when both have none. An
  // empty stored text counts as none.
  if (auto stored = plat::DefaultsString(kDeviceIdDefaultsKey); stored && !stored->empty()) {
    return *stored;
  }
  if (auto kept = plat::KeychainRead(kDeviceIdKeychainService, kDeviceIdKeychainAccount);
      kept && !kept->empty()) {
    // Copies the id back, so the next call stops at the defaults.
    plat::SetDefaultsString(kDeviceIdDefaultsKey, *kept);
    return *kept;
  }
  const std::optional<std::string> vendor = plat::VendorIdentifier();
  // The id is stored whichever source it came from, so a vendor identifier that appears later does
  // not replace a random one.
  const std::string id = CompactLower(vendor ? *vendor : plat::NewUUID());
  // A failed keychain write leaves the id in the defaults alone.
  plat::KeychainWrite(kDeviceIdKeychainService, kDeviceIdKeychainAccount, id);
  plat::SetDefaultsString(kDeviceIdDefaultsKey, id);
  return id;
}

std::string ZenoLiveEventReportInfoUtils::terminalTypeForModel(const std::string& model) {
  const std::string name = model.empty() ? " " : model;
  // The order decides for a name with both words: it counts as a phone.
  if (name.find("iPhone") != std::string::npos) return "phone";
  if (name.find("iPad") != std::string::npos) return "pad";
  return "phone";
}

std::string ZenoLiveEventReportInfoUtils::getTerminalType() {
  return terminalTypeForModel(getDeviceBrand());
}

std::string ZenoLiveEventReportInfoUtils::getDeviceModel() { return plat::MachineName(); }

std::string ZenoLiveEventReportInfoUtils::getBundleId() { return plat::GetAppInfo().bundle_id; }

std::string ZenoLiveEventReportInfoUtils::getAppDisplayName() {
  const plat::AppInfo app = plat::GetAppInfo();
  if (!app.display_name.empty()) return app.display_name;
  return app.bundle_name;
}

std::string ZenoLiveEventReportInfoUtils::getAppVersion() {
  const plat::AppInfo app = plat::GetAppInfo();
  if (!app.short_version.empty()) return app.short_version;
  return app.version;
}

std::string ZenoLiveEventReportInfoUtils::getSystemName() { return "iOS"; }

std::string ZenoLiveEventReportInfoUtils::getSystemVersion() { return plat::MobileOSVersion(); }

std::string ZenoLiveEventReportInfoUtils::getDeviceBrand() {
  std::lock_guard<std::mutex> l(Facts().lock);
  // Read under the lock, so simultaneous first callers cause one read and get the same text.
  if (!Facts().brand) Facts().brand = plat::DeviceModelName();
  return *Facts().brand;
}

std::string ZenoLiveEventReportInfoUtils::getDeviceManufactor() { return "Apple"; }

std::string ZenoLiveEventReportInfoUtils::getOpenGLVersion() {
  std::lock_guard<std::mutex> l(Facts().lock);
  if (!Facts().gl_version) {
    // The probe runs with the lock held, so callers of getDeviceBrand() wait until it ends.
    Facts().gl_version = std::to_string(plat::GlContext::ProbeVersion());
  }
  return *Facts().gl_version;
}

std::string ZenoLiveEventReportInfoUtils::getCPUType() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "ARM64";
#elif defined(__arm__)
  return "ARM";
#elif defined(__i386__)
  // A 32-bit build can run on a 64-bit machine, so the machine itself is asked.
  return plat::DeviceMachine() == "x86_64" ? "x86_64" : "x86";
#else
  return "unSupport";
#endif
}

diagnostics::ReportDict ZenoLiveEventReportInfoUtils::getCommomProperties() {
  diagnostics::ReportDict properties;
  properties.Set("unique_id", generateUUID());
  properties.Set("device_id", getPhoneUUID());
  SetIfPresent(&properties, "app_id", getBundleId());
  // The name and version keep their keys even when empty, unlike the facts that go through
  // SetIfPresent().
  properties.Set("app_n", getAppDisplayName());
  properties.Set("app_v", getAppVersion());
  properties.Set("osn", getSystemName());
  SetIfPresent(&properties, "osv", getSystemVersion());
  SetIfPresent(&properties, "brand", getDeviceBrand());
  SetIfPresent(&properties, "den", getDeviceModel());
  return properties;
}

// Clears only the cached facts; the stored device id and dictionaries already built from these
// facts stay as they are.
void ZenoLiveEventReportInfoUtils::resetForTesting() {
  std::lock_guard<std::mutex> l(Facts().lock);
  Facts().brand.reset();
  Facts().gl_version.reset();
}
