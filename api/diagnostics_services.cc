#include "api/diagnostics_services.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "api/tova_live_pusher_hardware_info.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"

namespace api {
namespace {

std::atomic<DiagnosticsServices*> g_override{nullptr};

std::string WithoutHyphens(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// "iPhone", "iPad" or "iPod" for those machines, else the machine name.
std::string Brand(const std::string& machine) {
  for (const char* family : {"iPhone", "iPad", "iPod"}) {
    if (machine.rfind(family, 0) == 0) return family;
  }
  return machine;
}

}  // namespace

std::map<std::string, std::string> DefaultDiagnosticsServices::getCommomProperties() {
  const plat::AppInfo app = plat::GetAppInfo();
  std::string device = WithoutHyphens(TovaLivePusherHardwareInfo::getDeviceId());
  std::transform(device.begin(), device.end(), device.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string machine = plat::MachineName();
  return {
      {"unique_id", WithoutHyphens(plat::NewUUID())},
      {"device_id", device},
      {"app_id", app.bundle_id},
      {"app_n", app.display_name},
      {"app_v", app.version},
      {"osn", plat::OSName()},
      {"osv", plat::MobileOSVersion()},
      {"brand", Brand(machine)},
      {"den", machine},
  };
}

std::string DefaultDiagnosticsServices::getDeviceModel() { return plat::MachineName(); }

DiagnosticsServices& Diagnostics() {
  static DefaultDiagnosticsServices* fallback = new DefaultDiagnosticsServices();
  DiagnosticsServices* chosen = g_override.load();
  return chosen ? *chosen : *fallback;
}

void SetDiagnostics(DiagnosticsServices* services) { g_override.store(services); }

}  // namespace api
