#pragma once
// Device, system, application and process facts as the crash reports show
// them. Each reads its platform module, whose values tests can override.
#include <cstddef>
#include <cstdint>
#include <string>

namespace avbase::crash {

struct ProcessInfo {
  int32_t pid = 0;
  int32_t parentPid = 0;
  std::string processName;
  uint64_t startTimeMicros = 0;  // since 1970 UTC
};

std::string GetIncidentIdentifier();
// Computed once per process (ComputeDeviceId).
std::string GetDeviceId();
// Tests only: the next GetDeviceId computes the id again.
void ResetDeviceIdForTesting();
// The vendor identifier; else the stored "TOVA_CRASH_DEVICEID"; else a new
// UUID stored there; else "no device id". Not cached.
std::string ComputeDeviceId();
std::string GetHardwareModel();
std::string GetCodeType();
std::string GetSystemName();
std::string GetSystemVersion();
std::string GetSystemBuild();
std::string GetOSVersionText();
// The application info's value for an information key ("CFBundleIdentifier",
// "CFBundleExecutable", "CFBundleName", "CFBundleDisplayName",
// "CFBundleShortVersionString", "CFBundleVersion"), else for the fallback
// key; empty when neither has a value.
std::string GetBundleInfoValue(const std::string& key, const std::string& fallbackKey);
std::string GetBundleIdentifier();
std::string GetAppVersion();
std::string GetBundleVersion();
std::string GetBundlePath();
std::string GetExecutablePath();
std::string FormatCurrentTime(const std::string& pattern);
std::string FormatLaunchTime(const std::string& pattern);
std::string GetProcessDescription();
int32_t GetParentProcessId();
uint64_t GetProcessStartTime();
bool IsApplicationActive();
// Built once, on first use.
const ProcessInfo& GetProcessInfo();
// Reads /proc afresh.
ProcessInfo LoadProcessInfo();

// "%d.%d.%d" of the leading numbers of a release text, missing ones 0.
std::string FormatSystemVersion(const std::string& release);
// The process name from up to 16 bytes of a command name: the valid UTF-8
// prefix (a leading byte-order mark kept); empty when nothing is valid.
std::string DecodeCommandName(const std::string& comm, int32_t pid);

std::string SafeSubstr(const std::string& text, size_t position, size_t length);
// Replaces `from` by `to` in the first `length` bytes; true when any was.
bool ReplaceChar(char* buffer, size_t length, char from, char to);

// printf-style formatting into a string.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace avbase::crash
