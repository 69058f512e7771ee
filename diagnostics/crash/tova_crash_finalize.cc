/*
 * Turns crash records left by earlier processes into report files and deletes the records.
 * FinalizeCrashRecords scans the directory, decodes a record and builds a provider, a facts object
 * and symbol lines from it; HandleCrash then picks the filter module, names and writes the report
 * and tells the callback. Values come from the record and not from the running process, which may
 * be a newer version of the application; the incident identifier is the exception and is made now.
 * The facts object refers to the record, so the record must stay alive until HandleCrash returns.
 */
#include "diagnostics/crash/tova_crash_finalize.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash/tova_crash_darwin_utils.h"
#include "diagnostics/crash/tova_crash_log.h"

#define TOVA_CRASH_LOG_FILE "tova_crash_finalize"

namespace avbase::crash {
namespace {

// The first match wins when a key occurs twice. Null means the key is absent, which
// FormatLaunchTime must tell from an empty value; the pointer is valid while the context's facts
// stay unchanged.
const std::string* FindFact(const CrashContext& context, const char* key) {
  for (const auto& [name, value] : context.facts) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string Fact(const CrashContext& context, const char* key) {
  const std::string* value = FindFact(context, key);
  return value ? *value : std::string();
}

// The text must be a number to its end: "4242" gives 4242, while "42x", an empty text and an
// overflowing number give 0. Callers cannot tell a failure from a real 0.
int64_t ParseInteger(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would spoil a
  // good value.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0' ? value : 0;
}

class RecordReportFacts : public CrashReportFacts {
 public:
  RecordReportFacts(const CrashRecord& record, std::function<std::string()> incident,
                    ElfSymbolCache* symbols)
      : record_(record), incident_(std::move(incident)), symbols_(symbols) {}

  // Builds the thread list anew on each call. The index is the position in the record, not the
  // system's thread id. With a crashed index beyond the list no thread is marked, and the caller
  // is told 0.
  std::vector<std::shared_ptr<DarwinCrashInfo::ThreadInfo>> GetAllThreads(
      uint64_t* crashedIndex) override {
    std::vector<std::shared_ptr<DarwinCrashInfo::ThreadInfo>> threads;
    for (size_t i = 0; i < record_.threads.size(); ++i) {
      const CrashRecordThread& recorded = record_.threads[i];
      auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols(
          SymbolizeRecordAddresses(record_.context, recorded.frames, symbols_));
      thread->index = static_cast<uint32_t>(i);
      thread->name = recorded.name;
      thread->error = recorded.error;
      thread->crashed = i == record_.crashedIndex;
      threads.push_back(std::move(thread));
    }
    *crashedIndex = record_.crashedIndex < threads.size() ? record_.crashedIndex : 0;
    return threads;
  }
  std::string GetIncidentIdentifier() override {
    // The crash:: qualifier is needed: the bare name would find this member and recurse without
    // end.
    return incident_ ? incident_() : crash::GetIncidentIdentifier();
  }
  std::string GetDeviceId() override { return Fact(record_.context, "CrashReporter Key"); }
  std::string GetHardwareModel() override { return Fact(record_.context, "Hardware Model"); }
  std::string GetProcessDescription() override { return Fact(record_.context, "Process"); }
  std::string GetExecutablePath() override { return Fact(record_.context, "Path"); }
  std::string GetBundleIdentifier() override { return Fact(record_.context, "Identifier"); }
  std::string GetAppVersion() override { return Fact(record_.context, "AppVersion"); }
  std::string GetBundleVersion() override { return Fact(record_.context, "BundleVersion"); }
  std::string GetCodeType() override { return Fact(record_.context, "Code Type"); }
  int32_t GetParentProcessId() override {
    return static_cast<int32_t>(ParseInteger(Fact(record_.context, "Parent Process")));
  }
  std::string GetOSVersionText() override { return Fact(record_.context, "OS Version"); }
  int32_t GetExceptionType() override { return record_.exceptionType; }
  int64_t GetExceptionCode() override { return record_.exceptionCode; }
  int64_t GetExceptionSubcode() override { return record_.exceptionSubcode; }
  uint64_t GetCrashTimeMicros() override {
    // Joins both parts in microseconds: 1609432200 s and 250000000 ns give 1609432200250000.
    return static_cast<uint64_t>(record_.crashTimeSeconds) * 1000000u +
           static_cast<uint64_t>(record_.crashTimeNanos / 1000);
  }
  uint64_t GetProcessStartTime() override {
    return static_cast<uint64_t>(ParseInteger(Fact(record_.context, "Process Start")));
  }
  std::string FormatLaunchTime(const std::string& pattern) override {
    // Records without the start instant keep the text formatted at the time.
    if (!FindFact(record_.context, "Process Start")) return Fact(record_.context, "Launch Time");
    // Formats from the recorded start instant, so the pattern asked for is honoured.
    return CrashReportFacts::FormatLaunchTime(pattern);
  }
  bool IsApplicationActive() override { return record_.applicationActive; }
  std::string GetBundleKey() override { return record_.context.bundleKey; }

 private:
  const CrashRecord& record_;
  std::function<std::string()> incident_;
  ElfSymbolCache* symbols_;
};

bool StartsWith(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 tries a match at the start alone and does not scan the
  // rest.
  return text.rfind(prefix, 0) == 0;
}

bool AllDigits(const std::string& text) {
  // An empty text is refused, so a file named with the bare record prefix is not taken for a
  // record.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A process of that id still runs (it may be writing the file right now).
bool ProcessRuns(const std::string& pidText) {
  const int64_t pid = ParseInteger(pidText);
  // Zero and negative ids would make kill address process groups, and a larger number would change
  // in the cast.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 checks for existence without sending anything. EPERM also means the process exists,
  // but belongs to another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // A directory already ending in '/' gets no second one, and an empty directory gives the bare
  // name.
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Lines about failures are kept at the failure level.
int32_t LevelOfRecordedLine(const std::string& line) {
  // The search is case-sensitive: "backtrace error: Fail to get" is logged at 4, a plain progress
  // line at 2.
  return line.find("error") != std::string::npos || line.find("Fail") != std::string::npos ? 4
                                                                                            : 2;
}

}  // namespace

// Copies what it needs, so the provider may outlive the context. Business information becomes a
// map: keys are sorted, and the first entry of a repeated key is kept.
RecordedDumpInfoProvider::RecordedDumpInfoProvider(const CrashContext& context)
    : sdkInfo_(context.sdkInfo),
      config_(context.config),
      filterModules_(context.filterModules),
      businessInfo_(context.businessInfo.begin(), context.businessInfo.end()),
      launchTime_(context.launchTime) {}

// The returned object refers to the record and the symbol cache without owning them; both must
// outlive it.
std::shared_ptr<CrashReportFacts> CreateRecordReportFacts(
    const CrashRecord& record, std::function<std::string()> incidentIdentifier,
    ElfSymbolCache* symbols) {
  return std::make_shared<RecordReportFacts>(record, std::move(incidentIdentifier), symbols);
}

bool HandleCrash(CrashType type, const std::vector<std::string>& backtrace,
                 const std::string& appText, const CrashHandlingInputs& inputs) {
  // A missing part ends the call like an unattributed crash: false, and no callback.
  if (!inputs.images || !inputs.provider || !inputs.descriptor || !inputs.facts) return false;
  std::shared_ptr<DarwinCrashInfo::ThreadInfo> thread =
      DarwinCrashInfo::CreateThreadInfoFromSymbols(backtrace);
  thread->AttachBinaryImages(*inputs.images);
  std::string module = thread->FindFilterModule(inputs.provider->GetFilterModules());
  // Decided before a file name is made, so a crash outside the filter modules leaves nothing in
  // the directory.
  if (module.empty()) return false;

  std::shared_ptr<CrashFileDescriptor> descriptor = inputs.descriptor;
  // The name is made from the time of the crash, not from the time of this start.
  descriptor->generateFileName(inputs.crashTime, inputs.provider, "jni");
  const std::string path = descriptor->getFilePath();
  std::shared_ptr<CrashStackInfo> summary = WriteCrashReport(
      *inputs.images, thread, module, appText, path, *inputs.provider, *inputs.facts);
  if (inputs.callback) {
    // The callback takes its arguments by mutable reference, so it gets a copy of the summary; a
    // null summary becomes the default one.
    CrashStackInfo record = summary ? *summary : CrashStackInfo{};
    inputs.callback(module, type, summary ? kCaptureResultSuccess : kCaptureResultFailure, record,
                    descriptor);
  }
  return summary != nullptr;
}

size_t FinalizeCrashRecords(const std::string& crashDir, const CrashCallback& callback,
                            const FinalizeSeams& seams) {
  if (crashDir.empty()) return 0;
  // Names are collected before processing starts, because reports are written into the same
  // directory and readdir need not behave predictably for entries added meanwhile.
  std::vector<std::string> records;
  DIR* dir = opendir(crashDir.c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!StartsWith(name, kCrashRecordPrefix)) continue;
    const std::string rest = name.substr(strlen(kCrashRecordPrefix));
    const size_t dot = rest.find(".tmp");
    // ".tmp" must end the name: for "4242.tmp" the dot is at 4 and 4 + 4 equals the length 8.
    // "4242.tmp.x" meets neither branch and is left alone.
    if (dot != std::string::npos && dot + 4 == rest.size() && AllDigits(rest.substr(0, dot))) {
      if (!ProcessRuns(rest.substr(0, dot))) std::remove(JoinPath(crashDir, name).c_str());
    } else if (AllDigits(rest)) {
      records.push_back(name);
    }
  }
  closedir(dir);
  // Readdir has no fixed order; sorting makes the order of reports and callbacks repeatable. It is
  // text order, so process 10 comes before process 9.
  std::sort(records.begin(), records.end());

  size_t written = 0;
  // Shared by the records of this run, so symbols looked up for one can serve the next.
  ElfSymbolCache symbols;
  for (const std::string& name : records) {
    const std::string path = JoinPath(crashDir, name);
    CrashRecord record;
    if (!ReadCrashRecordFile(path, &record)) {
      TOVA_CRASH_LOG(4, "unreadable crash record %s deleted", path.c_str());
      std::remove(path.c_str());
      continue;
    }
    for (const std::string& line : record.logLines) {
      // The recorded line goes through "%s", since a percent sign in it must not be read as a
      // format.
      TOVA_CRASH_LOG(LevelOfRecordedLine(line), "%s", line.c_str());
    }
    std::vector<std::shared_ptr<DarwinCrashInfo::BinaryImageInfo>> list;
    for (const auto& image : record.context.images) {
      list.push_back(std::make_shared<DarwinCrashInfo::BinaryImageInfo>(image));
    }
    CrashHandlingInputs inputs;
    inputs.images = std::make_shared<DarwinCrashInfo>(std::move(list));
    inputs.provider = std::make_shared<RecordedDumpInfoProvider>(record.context);
    inputs.descriptor = std::make_shared<CrashFileDescriptor>(crashDir);
    inputs.callback = callback;
    inputs.crashTime = static_cast<time_t>(record.crashTimeSeconds);
    inputs.facts = CreateRecordReportFacts(record, seams.incidentIdentifier, &symbols);
    const std::vector<std::string> lines =
        SymbolizeRecordAddresses(record.context, record.frames, &symbols);
    if (HandleCrash(static_cast<CrashType>(record.crashType), lines, record.applicationText,
                    inputs))
      ++written;
    // Deleted even when no report came of it, so a hopeless record is not tried again at the next
    // start. If the process ends before this line, the record is still there next time.
    std::remove(path.c_str());
  }
  return written;
}

}  // namespace avbase::crash
