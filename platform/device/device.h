#pragma once
// Device identity and capacity.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// The hardware name of the system identification (uname machine), e.g. "x86_64".
std::string DeviceMachine();

// The kernel release (uname release), standing for the system version.
std::string SystemVersion();

// Processors online (sysconf(_SC_NPROCESSORS_ONLN)); -1 when it cannot be read.
int OnlineProcessorCount();

// What the application layer reads about the device and the process. The
// identity values can be replaced for tests.

// uname machine (e.g. "x86_64"), unless overridden.
std::string MachineName();
// "iOS", unless overridden.
std::string OSName();
// The mobile system version text, "16.0" unless overridden.
std::string MobileOSVersion();
// Processors online, unless overridden.
int ProcessorCount();

// std::nullopt restores the real value.
void OverrideMachineName(std::optional<std::string> name);
void OverrideOSName(std::optional<std::string> name);
void OverrideMobileOSVersion(std::optional<std::string> version);
void OverrideProcessorCount(std::optional<int> count);

// Percent of one processor used by this process (all threads) since the
// previous call, from /proc/self/stat on CLOCK_MONOTONIC; the first call
// covers the time since the process started. 0 when /proc cannot be read.
float ProcessCpuPercent();

// CPU use with a window of its own: each Sample() gives the percent of one
// processor used by this process since the previous Sample() of the same
// sampler (the first since the process started). Unlike ProcessCpuPercent(),
// other callers do not shorten the window. Thread-safe.
class CpuUsageSampler {
 public:
  float Sample();

 private:
  std::mutex lock_;
  bool have_previous_ = false;
  uint64_t previous_ticks_ = 0;
  double previous_time_ = 0;
};

// Resident size in megabytes (bytes / 1024 / 1024) from /proc/self/statm;
// 0 when it cannot be read.
float ResidentMegabytes();

struct InterfaceAddress {
  std::string name;     // e.g. "eth0"
  std::string family;   // "ipv4" or "ipv6"
  std::string address;  // numeric text
  bool up = false;
  bool loopback = false;
};

// Every address of every interface (getifaddrs), unless a list was injected.
std::vector<InterfaceAddress> InterfaceAddresses();
void OverrideInterfaceAddresses(std::optional<std::vector<InterfaceAddress>> list);

// A version-4 UUID from getrandom, upper-case 8-4-4-4-12.
std::string NewUUID();

// The device's model name ("iPhone" or "iPad" on the mobile platform): "Linux"
// unless the host sets another; std::nullopt restores "Linux".
std::string DeviceModelName();
void SetDeviceModelName(std::optional<std::string> name);

// Battery monitoring is off until the host switches it on.
void SetBatteryMonitoringEnabled(bool enabled);
bool BatteryMonitoringEnabled();
// -1.0 while monitoring is off. Otherwise the level from 0.0 to 1.0: the one
// the host set, else the first battery of /sys/class/power_supply, else -1.0
// (unknown).
float BatteryLevel();
// std::nullopt returns to reading the system.
void SetBatteryLevel(std::optional<float> level);

// The identifier of this application's vendor on this machine: a UUID
// (upper-case 8-4-4-4-12) made from a SHA-256 of /etc/machine-id (or
// /var/lib/dbus/machine-id) and the bundle id, so the machine id itself is
// never shown. std::nullopt when no machine id can be read or the identifier
// was made unavailable.
std::optional<std::string> VendorIdentifier();
// For tests: false makes VendorIdentifier() give std::nullopt.
void SetVendorIdentifierAvailable(bool available);
// For tests: the file read as the machine id; std::nullopt restores the system's.
void OverrideMachineIdFile(std::optional<std::string> path);

}  // namespace plat
