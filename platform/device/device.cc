#include "platform/device/device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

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

int OnlineProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : -1;
}

namespace {

struct Overrides {
  std::mutex lock;
  std::optional<std::string> machine;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<int> processors;
  std::optional<std::vector<InterfaceAddress>> interfaces;
};

Overrides& State() {
  static Overrides* state = new Overrides();
  return *state;
}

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
  if (got != 3) return false;
  *busy = utime + stime;
  *start = starttime;
  return true;
}

}  // namespace

std::string MachineName() {
  {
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

float ProcessCpuPercent() {
  static std::mutex lock;
  static bool have_previous = false;
  static uint64_t previous_ticks = 0;
  static double previous_time = 0;

  uint64_t busy = 0, start = 0;
  if (!ReadProcessTicks(&busy, &start)) return 0.0f;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (hz <= 0) return 0.0f;
  const double now = MonotonicSeconds(CLOCK_MONOTONIC);

  std::lock_guard<std::mutex> l(lock);
  double busy_s = 0, elapsed_s = 0;
  if (have_previous) {
    busy_s = static_cast<double>(busy - previous_ticks) / hz;
    elapsed_s = now - previous_time;
  } else {
    // The start time counts from boot, which CLOCK_BOOTTIME measures.
    busy_s = static_cast<double>(busy) / hz;
    elapsed_s = MonotonicSeconds(CLOCK_BOOTTIME) - static_cast<double>(start) / hz;
  }
  have_previous = true;
  previous_ticks = busy;
  previous_time = now;
  if (elapsed_s <= 0) return 0.0f;
  return static_cast<float>(busy_s / elapsed_s * 100.0);
}

float ResidentMegabytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0.0f;
  unsigned long long size = 0, resident = 0;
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
    if (!a->ifa_addr || !a->ifa_name) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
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
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return "";
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  snprintf(text, sizeof(text),
           "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
  return text;
}

}  // namespace plat
