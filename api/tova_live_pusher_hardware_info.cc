/*
 * Answers questions about the app, process, device and network address through static methods,
 * most of which pass straight to the platform layer. Two parts keep state under one lock: the
 * device id, which is read from a file in the data directory or created there, and the list of
 * interface names that the address lookup prefers. That list is set beforehand by the caller;
 * while it is empty, the lookup takes the first suitable interface instead.
 */
#include "api/tova_live_pusher_hardware_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "api/tova_live_assist_tools.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"

namespace {

// Guards the interface list and also the whole read-or-create sequence of getDeviceId.
std::mutex g_lock;
std::vector<std::string>& InterfaceNames() {
  // Allocated once and not deleted, so the list stays usable while other static objects are being
  // destroyed at exit.
  static auto* names = new std::vector<std::string>();
  return *names;
}

// Accepts the 8-4-4-4-12 layout with upper-case hex digits only; a stored id with lower-case
// letters fails and gets replaced.
bool LooksLikeUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string TovaLivePusherHardwareInfo::getAPPName() { return plat::GetAppInfo().display_name; }

float TovaLivePusherHardwareInfo::getCurrentCPU() { return plat::ProcessCpuPercent(); }

float TovaLivePusherHardwareInfo::getCurrentMemoryUsed() { return plat::ResidentMegabytes(); }

std::string TovaLivePusherHardwareInfo::generateUUID() { return plat::NewUUID(); }

std::string TovaLivePusherHardwareInfo::getDeviceId() {
  // Held from the read to the rename, so two threads making the first call can't each create a
  // different id.
  std::lock_guard<std::mutex> l(g_lock);
  const std::string path = plat::DataDirectory() + "/TovaLiveDeviceId";
  {
    std::ifstream in(path);
    std::string stored;
    if (in && std::getline(in, stored) && LooksLikeUuid(stored)) return stored;
  }
  const std::string id = plat::NewUUID();
  // Written beside the target and renamed over it, so a reader of the real path meets no
  // half-written id.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    const std::string line = id + "\n";
    // A short write counts as failure and drops the temporary file; the id is still returned, but
    // the next call will not find it.
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (ok) rename(tmp.c_str(), path.c_str());
    else unlink(tmp.c_str());
  }
  return id;
}

std::string TovaLivePusherHardwareInfo::deviceString() { return plat::MachineName(); }

std::string TovaLivePusherHardwareInfo::getDeviceModel() { return plat::MachineName(); }

std::string TovaLivePusherHardwareInfo::getTerminalType() {
  const std::string model = getDeviceModel();
  if (model.find("iPhone") != std::string::npos) return "phone";
  if (model.find("iPad") != std::string::npos) return "pad";
  return "phone";
}

std::string TovaLivePusherHardwareInfo::getSystemVersion() { return plat::MobileOSVersion(); }

std::string TovaLivePusherHardwareInfo::getBundleId() { return plat::GetAppInfo().bundle_id; }

std::string TovaLivePusherHardwareInfo::getTimeStamp() {
  char text[32];
  snprintf(text, sizeof(text), "%lld",
           static_cast<long long>(TovaLiveAssistTools::getCurrentTime()));
  return text;
}

void TovaLivePusherHardwareInfo::setIPAddressInterfaces(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> l(g_lock);
  InterfaceNames() = names;
}

std::string TovaLivePusherHardwareInfo::getIPAddress() {
  // Copied under the lock so that the interface query below runs without holding it.
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> l(g_lock);
    names = InterfaceNames();
  }
  // "<name>/<ipv4|ipv6>" -> address, from the interfaces that are up.
  std::map<std::string, std::string> addresses;
  std::string first_ipv4;
  for (const auto& a : plat::InterfaceAddresses()) {
    if (!a.up) continue;
    // emplace keeps the first address seen for a name and family; later duplicates are ignored.
    addresses.emplace(a.name + "/" + a.family, a.address);
    if (first_ipv4.empty() && !a.loopback && a.family == "ipv4") first_ipv4 = a.address;
  }
  if (names.empty()) return first_ipv4.empty() ? "0.0.0.0" : first_ipv4;
  for (const auto& name : names) {
    auto it = addresses.find(name + "/ipv4");
    if (it != addresses.end()) return it->second;
  }
  return "0.0.0.0";
}

std::string ZenoLiveDeviceInfo::getOSName() { return plat::OSName(); }
std::string ZenoLiveDeviceInfo::getOSVersion() { return plat::MobileOSVersion(); }
std::string ZenoLiveDeviceInfo::getDeviceModelName() { return plat::MachineName(); }
