#pragma once
// Device identity and capacity.
#include <cstdint>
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

}  // namespace plat
