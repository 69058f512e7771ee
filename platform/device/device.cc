/*
 * Answers questions about the machine and the process from uname, sysconf, /proc, /sys and the
 * network interfaces, and builds random and machine-bound identifiers. Many answers can be
 * replaced through one locked set of overrides, which the getters consult before they turn to the
 * system or a fixed default. Slow system queries run after that lock is released. Failures come
 * back as values such as an empty string, 0, -1 or nullopt, not as exceptions.
 */
#include "platform/device/device.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fs/fs.h"

namespace plat {

std::string DeviceMachine() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return u.machine;
}

std::string SystemVersion() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return u.release;
}

// sysconf reports failure as -1; any count that is not positive becomes -1 here, and
// ProcessorCount turns that into 1.
int OnlineProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : -1;
}

namespace {

// An empty optional means no override, which differs from an override that holds an empty string
// or list. The lock guards all the other fields.
struct Overrides {
  std::mutex lock;
  std::optional<std::string> machine;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<int> processors;
  std::optional<std::vector<InterfaceAddress>> interfaces;
  std::optional<std::string> model_name;
  bool battery_monitoring = false;
  std::optional<float> battery_level;
  bool vendor_available = true;
  std::optional<std::string> machine_id_file;
};

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
Overrides& State() {
  static Overrides* state = new Overrides();
  return *state;
}

// If the clock cannot be read, ts stays zero and the result is 0.
double MonotonicSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime and the start time (both in clock ticks) of this process.
bool ReadProcessTicks(uint64_t* busy, uint64_t* start) {
  FILE* f = fopen("/proc/self/stat", "r");
  if (!f) return false;
  char buf[1024];
  // Reads one byte less than the buffer holds, leaving room for the terminator that strrchr and
  // sscanf need.
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command name may hold blanks; fields resume after the last ')'.
  const char* p = strrchr(buf, ')');
  if (!p) return false;
  unsigned long long utime = 0, stime = 0, starttime = 0;
  // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime
  int got = sscanf(p + 1,
                   " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d "
                   "%*d %*d %llu",
                   &utime, &stime, &starttime);
  // Conversions marked with * are not counted, so a complete parse yields 3: utime, stime and
  // starttime.
  if (got != 3) return false;
  *busy = utime + stime;
  *start = starttime;
  return true;
}

}  // namespace

std::string MachineName() {
  {
    // The inner block frees the lock before the system is asked.
    std::lock_guard<std::mutex> l(State().lock);
    if (State().machine) return *State().machine;
  }
  return DeviceMachine();
}

std::string OSName() {
  std::lock_guard<std::mutex> l(State().lock);
  return State().os_name ? *State().os_name : "iOS";
}

std::string MobileOSVersion() {
  std::lock_guard<std::mutex> l(State().lock);
  return State().os_version ? *State().os_version : "16.0";
}

int ProcessorCount() {
  {
    std::lock_guard<std::mutex> l(State().lock);
    if (State().processors) return *State().processors;
  }
  const int n = OnlineProcessorCount();
  return n > 0 ? n : 1;
}

void OverrideMachineName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> l(State().lock);
  State().machine = std::move(name);
}
void OverrideOSName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> l(State().lock);
  State().os_name = std::move(name);
}
void OverrideMobileOSVersion(std::optional<std::string> version) {
  std::lock_guard<std::mutex> l(State().lock);
  State().os_version = std::move(version);
}
void OverrideProcessorCount(std::optional<int> count) {
  std::lock_guard<std::mutex> l(State().lock);
  State().processors = count;
}

// Returns CPU time as a percentage of wall time since the previous call, or since the process
// started on the first one. Several busy threads can exceed 100: 150 ticks at 100 per second over
// one second of wall time give 150.
float CpuUsageSampler::Sample() {
  uint64_t busy = 0, start = 0;
  if (!ReadProcessTicks(&busy, &start)) return 0.0f;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (hz <= 0) return 0.0f;
  const double now = MonotonicSeconds(CLOCK_MONOTONIC);

  // Guards the previous sample, so that concurrent callers each measure against a complete pair of
  // ticks and time.
  std::lock_guard<std::mutex> l(lock_);
  double busy_s = 0, elapsed_s = 0;
  if (have_previous_) {
    busy_s = static_cast<double>(busy - previous_ticks_) / hz;
    elapsed_s = now - previous_time_;
  } else {
    // The start time counts from boot, which CLOCK_BOOTTIME measures.
    busy_s = static_cast<double>(busy) / hz;
    elapsed_s = MonotonicSeconds(CLOCK_BOOTTIME) - static_cast<double>(start) / hz;
  }
  // Stored before the check on elapsed time, so even a call that returns 0 starts a new interval.
  have_previous_ = true;
  previous_ticks_ = busy;
  previous_time_ = now;
  if (elapsed_s <= 0) return 0.0f;
  return static_cast<float>(busy_s / elapsed_s * 100.0);
}

// All callers share one sampler, so each call shortens the interval that the next caller measures,
// whoever that is.
float ProcessCpuPercent() {
  static CpuUsageSampler* shared = new CpuUsageSampler();
  return shared->Sample();
}

float ResidentMegabytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0.0f;
  unsigned long long size = 0, resident = 0;
  // statm counts pages, with the resident set second. With 4096-byte pages, 25600 resident pages
  // come to 100 megabytes.
  int got = fscanf(f, "%llu %llu", &size, &resident);
  fclose(f);
  if (got != 2) return 0.0f;
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  return static_cast<float>(static_cast<double>(resident) * page / 1024.0 / 1024.0);
}

std::vector<InterfaceAddress> InterfaceAddresses() {
  {
    std::lock_guard<std::mutex> l(State().lock);
    if (State().interfaces) return *State().interfaces;
  }
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, and its family must not be read then.
    if (!a->ifa_addr || !a->ifa_name) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Sized for the longer IPv6 form, so IPv4 text fits as well.
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (!inet_ntop(family, raw, text, sizeof(text))) continue;
    InterfaceAddress entry;
    entry.name = a->ifa_name;
    entry.family = family == AF_INET ? "ipv4" : "ipv6";
    entry.address = text;
    entry.up = (a->ifa_flags & IFF_UP) != 0;
    entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(entry));
  }
  // The entries hold their own copies of name and address, so the list can be released here.
  freeifaddrs(list);
  return out;
}

void OverrideInterfaceAddresses(std::optional<std::vector<InterfaceAddress>> list) {
  std::lock_guard<std::mutex> l(State().lock);
  State().interfaces = std::move(list);
}

std::string NewUUID() {
  uint8_t b[16] = {};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop goes on
  // from got until all 16 are filled. Other errors yield an empty string.
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return "";
    }
  }
  // Marks a random UUID: the high half of byte 6 becomes version 4 and the top two bits of byte 8
  // the variant. 0xFF turns into 0x4F here and into 0xBF below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator.
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return text;
}

namespace {

// Level of the first battery the kernel lists, or -1.
float SystemBatteryLevel() {
  const std::string root = "/sys/class/power_supply";
  DIR* dir = opendir(root.c_str());
  if (!dir) return -1.0f;
  float level = -1.0f;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = root + "/" + entry->d_name;
    char type[32] = {};
    FILE* f = fopen((base + "/type").c_str(), "r");
    if (!f) continue;
    const bool read_type = fscanf(f, "%31s", type) == 1;
    fclose(f);
    // Mains adapters and other supplies are listed in the same directory.
    if (!read_type || strcmp(type, "Battery") != 0) continue;
    f = fopen((base + "/capacity").c_str(), "r");
    if (!f) continue;
    int percent = -1;
    const bool read_capacity = fscanf(f, "%d", &percent) == 1;
    fclose(f);
    // A capacity outside 0 to 100 is passed over and the search goes on; 57 becomes 0.57.
    if (read_capacity && percent >= 0 && percent <= 100) {
      level = static_cast<float>(percent) / 100.0f;
      break;
    }
  }
  closedir(dir);
  return level;
}

// The first line of the first readable machine-id file, without blanks.
std::string ReadMachineId(const std::optional<std::string>& chosen) {
  // A chosen path replaces both standard ones, so if it cannot be read there is no fallback to
  // them.
  const std::vector<std::string> paths =
      chosen ? std::vector<std::string>{*chosen}
             : std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  for (const std::string& path : paths) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) continue;
    char line[256] = {};
    const bool read = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!read) continue;
    std::string id;
    // Removes the newline that fgets keeps along with other white space; a line of blanks alone
    // leaves id empty and the next path is tried.
    for (const char* p = line; *p; ++p) {
      if (!isspace(static_cast<unsigned char>(*p))) id += *p;
    }
    if (!id.empty()) return id;
  }
  return std::string();
}

}  // namespace

std::string DeviceModelName() {
  std::lock_guard<std::mutex> l(State().lock);
  return State().model_name ? *State().model_name : "Linux";
}

void SetDeviceModelName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> l(State().lock);
  State().model_name = std::move(name);
}

void SetBatteryMonitoringEnabled(bool enabled) {
  std::lock_guard<std::mutex> l(State().lock);
  State().battery_monitoring = enabled;
}

bool BatteryMonitoringEnabled() {
  std::lock_guard<std::mutex> l(State().lock);
  return State().battery_monitoring;
}

float BatteryLevel() {
  {
    std::lock_guard<std::mutex> l(State().lock);
    // Monitoring comes first: while it is off the level is -1 even if one was set.
    if (!State().battery_monitoring) return -1.0f;
    if (State().battery_level) return *State().battery_level;
  }
  return SystemBatteryLevel();
}

void SetBatteryLevel(std::optional<float> level) {
  std::lock_guard<std::mutex> l(State().lock);
  State().battery_level = level;
}

// Derives the identifier from the machine id and the bundle id, so the same pair gives the same
// result again without anything being stored. Gives nullopt when marked unavailable, when no
// machine id is found, or when hashing fails.
std::optional<std::string> VendorIdentifier() {
  std::optional<std::string> file;
  {
    std::lock_guard<std::mutex> l(State().lock);
    if (!State().vendor_available) return std::nullopt;
    // Copied under the lock so that the file is read and hashed without holding it.
    file = State().machine_id_file;
  }
  const std::string machine_id = ReadMachineId(file);
  if (machine_id.empty()) return std::nullopt;
  // Separate fields so that ("ab", "c") and ("a", "bc") differ.
  const std::string input =
      "lumen vendor identifier\n" + machine_id + "\n" + GetAppInfo().bundle_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // SHA-256 yields 32 bytes, of which the first 16 form the identifier; the size check guards the
  // reads up to digest[15].
  if (EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1 ||
      digest_size < 16) {
    return std::nullopt;
  }
  // Shaped as a name-based UUID: version 5 bits and the RFC 4122 variant.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
           digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
           digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return std::string(text);
}

void SetVendorIdentifierAvailable(bool available) {
  std::lock_guard<std::mutex> l(State().lock);
  State().vendor_available = available;
}

void OverrideMachineIdFile(std::optional<std::string> path) {
  std::lock_guard<std::mutex> l(State().lock);
  State().machine_id_file = std::move(path);
}

}  // namespace plat
