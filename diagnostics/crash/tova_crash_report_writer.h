#pragma once
// The plain-text crash report: header tables, exception, application text,
// backtraces of the crashed moment and of every thread, the loaded images and
// two brace blocks, and the summary of the crash-time backtrace.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"

namespace avbase::crash {

// The facts a report shows: those of the running process, or those a crash
// record kept.
class CrashReportFacts {
 public:
  virtual ~CrashReportFacts() = default;
  // Every thread, the crashed one marked, its position in `crashedIndex`.
  virtual std::vector<std::shared_ptr<DarwinCrashInfo::ThreadInfo>> GetAllThreads(
      uint64_t* crashedIndex) = 0;
  virtual std::string GetIncidentIdentifier() = 0;
  virtual std::string GetDeviceId() = 0;
  virtual std::string GetHardwareModel() = 0;
  virtual std::string GetProcessDescription() = 0;
  virtual std::string GetExecutablePath() = 0;
  virtual std::string GetBundleIdentifier() = 0;
  virtual std::string GetAppVersion() = 0;
  virtual std::string GetBundleVersion() = 0;
  virtual std::string GetCodeType() = 0;
  virtual int32_t GetParentProcessId() = 0;
  virtual std::string GetOSVersionText() = 0;
  virtual int32_t GetExceptionType() = 0;
  virtual int64_t GetExceptionCode() = 0;
  virtual int64_t GetExceptionSubcode() = 0;
  // Microseconds since 1970: when the crash happened, when the process started.
  virtual uint64_t GetCrashTimeMicros() = 0;
  virtual uint64_t GetProcessStartTime() = 0;
  // The launch time in `pattern`; by default the process start, local time.
  virtual std::string FormatLaunchTime(const std::string& pattern);
  virtual bool IsApplicationActive() = 0;
  // The last "/" of the application's bundle path and what follows.
  virtual std::string GetBundleKey() = 0;
};

// The running process's facts; the crash time is the time of asking.
std::shared_ptr<CrashReportFacts> CreateLiveReportFacts();

// The date format of "Date/Time" and "Launch Time": the calendar year.
inline constexpr char kCrashReportDatePattern[] = "yyyy-MM-dd HH:mm:ss.SSS Z";

// Writes the report to `reportPath` (created or truncated). Null when the
// file cannot be opened (nothing written) or no thread is listed (the file
// stays, empty); else the summary of `crashThread`, whose frames carry their
// images already.
std::shared_ptr<CrashStackInfo> WriteCrashReport(
    const DarwinCrashInfo& images, const std::shared_ptr<DarwinCrashInfo::ThreadInfo>& crashThread,
    const std::string& moduleName, const std::string& appText, const std::string& reportPath,
    CrashDumpInfoProvider& provider, CrashReportFacts& facts);

// Alternating keys and values as aligned "key:  value" lines.
std::string FormatAlignedFields(const std::vector<std::string>& texts);
// "{", one "    "key": value" line per entry, "}". Keys, and values when
// quoted, are escaped as JSON strings; bare values are written as they are.
std::string FormatMapBlock(const std::map<std::string, std::string>& map, bool quote);
// The first in-bundle frame, the first in-bundle frame of `moduleName`, its
// address as the tag and its image name as the message.
std::shared_ptr<CrashStackInfo> ComputeCrashStackInfo(const DarwinCrashInfo::ThreadInfo& thread,
                                                      const std::string& moduleName,
                                                      const std::string& bundleKey);

}  // namespace avbase::crash
