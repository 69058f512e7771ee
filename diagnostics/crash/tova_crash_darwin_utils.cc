/*
 * Gathers the facts a crash report states about the device, the system, the application and the
 * running process, and formats them as text. Most come straight from the platform layer; the
 * process facts are parsed from /proc. The device id and the process facts are computed on first
 * use and then kept, so later calls return the same values. Missing data gives an empty string, a
 * zero or a fixed fallback text.
 */
#include "diagnostics/crash/tova_crash_darwin_utils.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "diagnostics/crash/tova_crash_log.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"

#define TOVA_CRASH_LOG_FILE "tova_crash_darwin_utils"

namespace avbase::crash {
namespace {

constexpr char kDeviceIdKey[] = "TOVA_CRASH_DEVICEID";

int64_t ClockMicros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Length of the UTF-8 sequence led by `b`, 0 when `b` leads none.
int SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// Overlong forms, surrogates and values above U+10FFFF do not decode.
bool DecodesAsUtf8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const int len = SequenceLength(p[i]);
    if (len == 0 || i + len > n) return false;
    // The mask drops the length marker of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC starts as 0x02 and ends as 0x20AC.
    uint32_t cp = len == 1 ? p[i] : p[i] & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string StringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf uses up the list it reads, so the measuring pass works on a copy and args stays
  // fresh for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    // One extra byte takes the terminating NUL and is cut off again below. An empty result or a
    // formatting error skips this and returns an empty string.
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

std::string GetIncidentIdentifier() { return plat::NewUUID(); }

// The vendor id wins, then an id saved by an earlier run, then a new UUID, which is saved so that
// later runs can find it. Empty values count as absent at each step.
std::string ComputeDeviceId() {
  if (auto vendor = plat::VendorIdentifier(); vendor && !vendor->empty()) return *vendor;
  std::string id;
  if (auto stored = plat::DefaultsString(kDeviceIdKey); stored && !stored->empty()) {
    id = *stored;
  } else {
    id = plat::NewUUID();
    plat::SetDefaultsString(kDeviceIdKey, id);
  }
  return id.empty() ? "no device id" : id;
}

namespace {

// The process's device id once computed; never destroyed.
std::mutex& DeviceIdMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string* g_device_id = nullptr;

}  // namespace

std::string GetDeviceId() {
  std::lock_guard<std::mutex> hold(DeviceIdMutex());
  // Computed under the lock, so threads that ask at the same time share one id. A vendor id that
  // appears later is not seen until the reset.
  if (!g_device_id) g_device_id = new std::string(ComputeDeviceId());
  return *g_device_id;
}

void ResetDeviceIdForTesting() {
  std::lock_guard<std::mutex> hold(DeviceIdMutex());
  delete g_device_id;
  g_device_id = nullptr;
}

std::string GetHardwareModel() { return plat::MachineName(); }

// Names the architecture the code was built for, chosen at compile time. The 64-bit values are the
// 32-bit ones plus 0x1000000: 7 becomes 0x1000007.
std::string GetCodeType() {
#if defined(__x86_64__)
  constexpr int kCpuType = 0x1000007;
#elif defined(__aarch64__)
  constexpr int kCpuType = 0x100000C;
#elif defined(__i386__)
  constexpr int kCpuType = 7;
#elif defined(__arm__)
  constexpr int kCpuType = 12;
#elif defined(__powerpc__)
  constexpr int kCpuType = 18;
#else
  constexpr int kCpuType = -1;
#endif
  switch (kCpuType) {
    case 7: return "X86";
    case 12: return "ARM";
    case 18: return "PPC";
    case 0x1000007: return "X86-64";
    case 0x100000C: return "ARM-64";
    default: return "unSupport";
  }
}

std::string GetSystemName() { return plat::KernelName(); }

// Reads up to three dot-separated numbers and leaves the rest at 0: "5.15.0-91-generic" gives
// "5.15.0", "6.1-rc2" gives "6.1.0" and an empty release gives "0.0.0".
std::string FormatSystemVersion(const std::string& release) {
  int numbers[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = pos;
    long value = 0;
    // Nine digits at most keep the value within an int. A tenth digit is not a dot, so parsing
    // ends there.
    while (end < release.size() && release[end] >= '0' && release[end] <= '9' && end - pos < 9) {
      value = value * 10 + (release[end] - '0');
      ++end;
    }
    if (end == pos) break;
    numbers[i] = static_cast<int>(value);
    if (end >= release.size() || release[end] != '.') break;
    pos = end + 1;
  }
  return StringFormat("%d.%d.%d", numbers[0], numbers[1], numbers[2]);
}

std::string GetSystemVersion() { return FormatSystemVersion(plat::KernelRelease()); }

std::string GetSystemBuild() { return plat::KernelBuild(); }

std::string GetOSVersionText() {
  const std::string build = GetSystemBuild();
  if (!build.empty()) {
    return StringFormat("%s %s (%s)", GetSystemName().c_str(), GetSystemVersion().c_str(),
                        build.c_str());
  }
  return StringFormat("%s %s", GetSystemName().c_str(), GetSystemVersion().c_str());
}

std::string GetBundleInfoValue(const std::string& key, const std::string& fallbackKey) {
  const plat::AppInfo info = plat::GetAppInfo();
  const auto value = [&info](const std::string& k) -> std::string {
    if (k == "CFBundleIdentifier") return info.bundle_id;
    if (k == "CFBundleExecutable") return info.executable_name;
    if (k == "CFBundleName") return info.bundle_name;
    if (k == "CFBundleDisplayName") return info.display_name;
    if (k == "CFBundleShortVersionString") return info.short_version;
    if (k == "CFBundleVersion") return info.version;
    // An unknown key looks the same as an empty value, so both lead to fallbackKey.
    return std::string();
  };
  const std::string first = value(key);
  return first.empty() ? value(fallbackKey) : first;
}

std::string GetBundleIdentifier() { return plat::GetAppInfo().bundle_id; }

std::string GetAppVersion() {
  return GetBundleInfoValue("CFBundleShortVersionString", "CFBundleVersion");
}

std::string GetBundleVersion() { return GetBundleInfoValue("CFBundleVersion", "CFBundleVersion"); }

std::string GetBundlePath() { return plat::GetAppInfo().resource_directory; }

std::string GetExecutablePath() {
  const plat::AppInfo info = plat::GetAppInfo();
  if (info.resource_directory.empty()) return info.executable_name;
  if (info.resource_directory.back() == '/') return info.resource_directory + info.executable_name;
  return info.resource_directory + "/" + info.executable_name;
}

std::string FormatCurrentTime(const std::string& pattern) {
  return plat::FormatLocalTime(pattern, plat::WallClockMicros());
}

std::string FormatLaunchTime(const std::string& pattern) {
  return plat::FormatLocalTime(pattern, static_cast<int64_t>(GetProcessStartTime()));
}

// Keeps the longest run of whole characters within the first 16 bytes, ending at a NUL or a
// malformed sequence. After 15 ASCII bytes, a two-byte character would end at 17, so only the 15
// are kept.
std::string DecodeCommandName(const std::string& comm, int32_t pid) {
  const auto* p = reinterpret_cast<const unsigned char*>(comm.data());
  const size_t limit = comm.size() < 16 ? comm.size() : 16;
  size_t count = limit >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
  while (count < limit && p[count] != 0) {
    const int len = SequenceLength(p[count]);
    if (len == 0 || count + len > limit) break;
    bool ok = true;
    for (int k = 1; k < len; ++k) ok = ok && (p[count + k] & 0xC0) == 0x80;
    if (!ok) break;
    count += len;
  }
  // The loop above checks only the shape of sequences; this also refuses overlong forms and
  // surrogates. A name with no usable bytes is logged and returned empty.
  if (count > 0 && DecodesAsUtf8(p, count)) return std::string(comm.data(), count);
  TOVA_CRASH_LOG(4, "Failed to decode p_comm for pid=%d as UTF-8!", pid);
  return std::string();
}

ProcessInfo LoadProcessInfo() {
  ProcessInfo info;
  info.pid = static_cast<int32_t>(getpid());
  std::ifstream stat_file("/proc/self/stat");
  std::stringstream stat_text;
  stat_text << stat_file.rdbuf();
  const std::string stat = stat_text.str();
  // The name sits in parentheses and may itself hold spaces or ')', so only the last one ends it.
  // In "12 (a) b) S 1" the fields begin at " S 1".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    const int error = errno;
    if (error == ENOENT) {
      TOVA_CRASH_LOG(1, "Unexpected sysctl error %d: %s", error, strerror(error));
    }
    return info;
  }
  std::ifstream comm_file("/proc/self/comm");
  std::string comm;
  std::getline(comm_file, comm);
  info.processName = DecodeCommandName(comm, info.pid);

  // Fields after the name: 3 state, 4 ppid, ..., 22 starttime.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int number = 3; number <= 22 && (fields >> field); ++number) {
    if (number == 4) info.parentPid = static_cast<int32_t>(std::strtol(field.c_str(), nullptr, 10));
    if (number == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  // The kernel counts the start in ticks since boot, so it is turned into an age and taken from
  // the wall clock. At 100 ticks per second, 500 ticks are 5 s; with 65 s since boot the process
  // is 60 s old and began 60 s before now.
  if (start_ticks > 0 && ticks_per_second > 0) {
    const int64_t since_boot = static_cast<int64_t>(
        static_cast<long double>(start_ticks) * 1000000 / ticks_per_second);
    const int64_t age = ClockMicros(CLOCK_BOOTTIME) - since_boot;
    const int64_t start = ClockMicros(CLOCK_REALTIME) - age;
    info.startTimeMicros = start > 0 ? static_cast<uint64_t>(start) : 0;
  }
  return info;
}

const ProcessInfo& GetProcessInfo() {
  // Loaded once, with thread-safe initialization. A later rename is not seen, and a forked child
  // that inherits the loaded value still reads its parent's pid.
  static const ProcessInfo info = LoadProcessInfo();
  return info;
}

std::string GetProcessDescription() {
  const ProcessInfo& info = GetProcessInfo();
  std::string text = StringFormat("%s [%d]", info.processName.c_str(), info.pid);
  if (text.size() > 63) text.resize(63);
  return text;
}

int32_t GetParentProcessId() { return GetProcessInfo().parentPid; }
uint64_t GetProcessStartTime() { return GetProcessInfo().startTimeMicros; }

bool IsApplicationActive() { return plat::ApplicationState() == 0; }

std::string SafeSubstr(const std::string& text, size_t position, size_t length) {
  // std::string::substr throws when position is past the end; here that gives an empty string. A
  // length that runs over is clipped: "abc" from 1 for 10 gives "bc".
  if (position >= text.size()) return std::string();
  return text.substr(position, length);
}

// Goes through all length bytes without stopping at a NUL, so length must not exceed the buffer.
// Returns whether `from` was found at least once.
bool ReplaceChar(char* buffer, size_t length, char from, char to) {
  bool replaced = false;
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == from) {
      buffer[i] = to;
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace avbase::crash
