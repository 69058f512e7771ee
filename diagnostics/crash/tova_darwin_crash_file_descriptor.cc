/*
 * Builds crash report file names from a time and SDK identity, and recovers the time from such a
 * name. Both directions rely on "_" as the field separator: generateFileName cleans values through
 * validateParam before joining them, and parseFileName has parseCrashTime pick out the fifth
 * field. Either call sets the stored name, from which getFilePath later derives the path.
 */
#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"

#include <cstdio>

#include "diagnostics/crash/tova_crash_darwin_utils.h"
#include "diagnostics/crash/tova_crash_log.h"

#define TOVA_CRASH_LOG_FILE "tova_darwin_crash_file_descriptor"

namespace avbase::crash {

CrashFileDescriptor::CrashFileDescriptor(const std::string& dir) : crashDir(dir) {}

std::string CrashFileDescriptor::getPathSeparator() { return "/"; }

// Works on its by-value copy, so the provider's data stays unchanged; "u_d" comes back as "u-d"
// and cannot add a field to the name.
std::string CrashFileDescriptor::validateParam(std::string value, const char* name) {
  if (ReplaceChar(value.data(), value.size(), '_', '-')) {
    TOVA_CRASH_LOG(4, "Param(%s) include inValid char: crashSplit(%s)", name, "_");
  }
  return value;
}

void CrashFileDescriptor::generateFileName(time_t time,
                                           std::shared_ptr<CrashDumpInfoProvider> provider,
                                           std::string /*tag*/) {
  crashTime = time;
  struct tm local {};
  // POSIX does not require localtime_r to load the time zone settings itself, hence the explicit
  // tzset first.
  tzset();
  localtime_r(&time, &local);
  CrashSDKInfo& info = provider->GetSDKInfo();
  const std::string version = validateParam(info.getUploadVersion(), "sdkInfo.getUploadVersion()");
  const std::string build = validateParam(info.sdkBuildTime, "sdkInfo.sdkBuildTime");
  const std::string uid = validateParam(info.uid, "sdkInfo.uid");
  const std::string sub = validateParam(info.sdkSubVer, "sdkInfo.sdkSubVer");
  char buffer[512];
  int length = snprintf(buffer, sizeof(buffer), "%s_%s_%s_%s_%4d%02d%02d%02d%02d%02d_0_%s.crash",
                        info.appId.c_str(), version.c_str(), build.c_str(), uid.c_str(),
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, sub.c_str());
  // snprintf returns the length the full text would have had, or a negative value on error. An
  // 800-character result is thus cut to the 511 that fit before the terminator, and an error gives
  // an empty name.
  if (length < 0) length = 0;
  if (length > static_cast<int>(sizeof(buffer)) - 1) length = sizeof(buffer) - 1;
  ReplaceChar(buffer, static_cast<size_t>(length), ' ', '-');
  fileName.assign(buffer, static_cast<size_t>(length));
}

bool CrashFileDescriptor::parseFileName(const std::string& name) {
  fileName = name;
  return parseCrashTime(name, "_", 4);
}

const std::string& CrashFileDescriptor::getFilePath() {
  if (!filePath.empty() || fileName.empty()) return filePath;
  filePath = crashDir + getPathSeparator() + fileName;
  return filePath;
}

bool CrashFileDescriptor::parseCrashTime(const std::string& input, const std::string& separators,
                                         int index) {
  TOVA_CRASH_LOG(2, "parseCrashTime: input=%s, split=%s, index=%d", input.c_str(),
                 separators.c_str(), index);
  size_t start = 0;
  size_t end = std::string::npos;
  // Starting at -1 makes the first separator close field 0; index 4 is closed by the fifth.
  int count = -1;
  while (!input.empty() && !separators.empty()) {
    const size_t found = input.find_first_of(separators, start);
    if (found == std::string::npos) break;
    ++count;
    if (count == index) {
      end = found;
      break;
    }
    start = found + 1;
    if (start >= input.size()) break;
  }
  // A field counts only if a separator follows it, so text running to the end of the input is not
  // found.
  if (end == std::string::npos || end == start) {
    TOVA_CRASH_LOG(2, "parseCrashTime: not found or empty");
    return false;
  }
  const std::string field = input.substr(start, end - start);
  TOVA_CRASH_LOG(2, "parseCrashTime: %s", field.c_str());
  if (field.size() != 14 || field.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (sscanf(field.c_str(), "%4d%02d%02d%02d%02d%02d", &year, &month, &day, &hour, &minute,
             &second) != 6) {
    return false;
  }
  struct tm broken {};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  // Lets mktime work out whether daylight saving applies.
  broken.tm_isdst = -1;
  // mktime normalizes out-of-range values: month 13 of 2023 becomes January 2024. Failed parses
  // return earlier and leave crashTime as it was.
  crashTime = mktime(&broken);
  TOVA_CRASH_LOG(2, "parseCrashTime success");
  return true;
}

}  // namespace avbase::crash
