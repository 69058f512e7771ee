#pragma once
// Turns the crash records that earlier processes left in the crash directory
// into crash reports, at the next start.
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_crash_report_writer.h"
#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"

namespace avbase::crash {

// A provider over the context a crash record kept: the crashed process's
// identity, configuration, merged filter modules, business information and
// launch time.
class RecordedDumpInfoProvider : public CrashDumpInfoProvider {
 public:
  explicit RecordedDumpInfoProvider(const CrashContext& context);
  CrashSDKInfo& GetSDKInfo() override { return sdkInfo_; }
  CrashSDKConfig& GetSDKConfig() override { return config_; }
  std::vector<std::string> GetFilterModules() override { return filterModules_; }
  std::map<std::string, std::string> GetBusinessInfo() override { return businessInfo_; }
  std::string GetLaunchTime() override { return launchTime_; }

 private:
  CrashSDKInfo sdkInfo_;
  CrashSDKConfig config_;
  std::vector<std::string> filterModules_;
  std::map<std::string, std::string> businessInfo_;
  std::string launchTime_;
};

// The facts a record kept. The incident identifier is made when asked.
std::shared_ptr<CrashReportFacts> CreateRecordReportFacts(
    const CrashRecord& record, std::function<std::string()> incidentIdentifier = nullptr,
    ElfSymbolCache* symbols = nullptr);

// What one crash is handled with.
struct CrashHandlingInputs {
  std::shared_ptr<DarwinCrashInfo> images;
  std::shared_ptr<CrashDumpInfoProvider> provider;
  std::shared_ptr<CrashFileDescriptor> descriptor;
  CrashCallback callback;  // may be empty
  time_t crashTime = 0;
  std::shared_ptr<CrashReportFacts> facts;
};

// Attributes the symbol lines to the first filter module that occurs in them
// and writes the report; the callback hears of the outcome. False, with no
// file and no callback, when no filter module occurs; false after the
// callback (failure, default summary) when the report cannot be written.
bool HandleCrash(CrashType type, const std::vector<std::string>& backtrace,
                 const std::string& appText, const CrashHandlingInputs& inputs);

struct FinalizeSeams {
  // Default: GetIncidentIdentifier.
  std::function<std::string()> incidentIdentifier;
};

// Deletes stale temporary records, then reads each record of `crashDir`,
// logs its log lines, writes its report through HandleCrash with `callback`
// and deletes it, whatever the outcome. An unreadable record is logged and
// deleted. Returns the number of reports written.
size_t FinalizeCrashRecords(const std::string& crashDir, const CrashCallback& callback,
                            const FinalizeSeams& seams = {});

}  // namespace avbase::crash
