/*
 * Builds a plain-text crash report section by section and reduces the crash-time backtrace to a
 * summary that is both printed and returned. The facts come through CrashReportFacts, implemented
 * here by an adapter over the running process, while identity and business fields come from the
 * provider. WriteCrashReport gathers these, formats each section as a string with the helpers
 * above it and hands it to one output block. The crash thread must arrive with its images
 * attached; the listed threads get theirs here, just before they are printed.
 */
#include "diagnostics/crash/tova_crash_report_writer.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <set>

#include "diagnostics/crash/tova_crash_darwin_utils.h"
#include "diagnostics/crash/tova_darwin_crash_capture.h"
#include "platform/clock/clock.h"

namespace avbase::crash {
namespace {

void AppendJsonString(std::string* out, const std::string& text) {
  out->push_back('"');
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test below
    // 0x20; the unsigned value avoids that.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (byte < 0x20) {
          *out += StringFormat("\\u%04x", byte);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

// Forwards to the free functions of the same names. The crash:: qualifier is needed: an
// unqualified call would find the method itself and recurse without end.
class LiveReportFacts : public CrashReportFacts {
 public:
  std::vector<std::shared_ptr<DarwinCrashInfo::ThreadInfo>> GetAllThreads(
      uint64_t* crashedIndex) override {
    return DarwinCrashInfo::GetAllThreads(crashedIndex);
  }
  std::string GetIncidentIdentifier() override { return crash::GetIncidentIdentifier(); }
  std::string GetDeviceId() override { return crash::GetDeviceId(); }
  std::string GetHardwareModel() override { return crash::GetHardwareModel(); }
  std::string GetProcessDescription() override { return crash::GetProcessDescription(); }
  std::string GetExecutablePath() override { return crash::GetExecutablePath(); }
  std::string GetBundleIdentifier() override { return crash::GetBundleIdentifier(); }
  std::string GetAppVersion() override { return crash::GetAppVersion(); }
  std::string GetBundleVersion() override { return crash::GetBundleVersion(); }
  std::string GetCodeType() override { return crash::GetCodeType(); }
  int32_t GetParentProcessId() override { return crash::GetParentProcessId(); }
  std::string GetOSVersionText() override { return crash::GetOSVersionText(); }
  int32_t GetExceptionType() override { return crash::GetExceptionType(); }
  int64_t GetExceptionCode() override { return crash::GetExceptionCode(); }
  int64_t GetExceptionSubcode() override { return crash::GetExceptionSubcode(); }
  // Reads the clock at each call, so two calls give two different crash times.
  uint64_t GetCrashTimeMicros() override {
    return static_cast<uint64_t>(plat::WallClockMicros());
  }
  uint64_t GetProcessStartTime() override { return crash::GetProcessStartTime(); }
  bool IsApplicationActive() override { return crash::IsApplicationActive(); }
  // Keeps the slash in the result, so "/data/Lumen.app" gives "/Lumen.app" and the key matches
  // only at the start of a path component. A path without a slash is returned whole.
  std::string GetBundleKey() override {
    const std::string bundle = GetBundlePath();
    const size_t slash = bundle.rfind('/');
    return slash == std::string::npos ? bundle : bundle.substr(slash);
  }
};

}  // namespace

// Goes through the virtual GetProcessStartTime, so a subclass that supplies its own start time
// gets a matching launch text without overriding this method too.
std::string CrashReportFacts::FormatLaunchTime(const std::string& pattern) {
  return plat::FormatLocalTime(pattern, static_cast<int64_t>(GetProcessStartTime()));
}

std::shared_ptr<CrashReportFacts> CreateLiveReportFacts() {
  return std::make_shared<LiveReportFacts>();
}

// The column width is the longest key plus two, for the colon and at least one space. Values never
// affect it. No texts give an empty string.
std::string FormatAlignedFields(const std::vector<std::string>& texts) {
  size_t longest = 0;
  for (size_t i = 0; i < texts.size(); i += 2) longest = std::max(longest, texts[i].size());
  // The doubled percent signs survive this first formatting, so a longest key of 8 gives the
  // format "%-10s%s\n", which is then applied to each pair.
  const std::string lineFormat = StringFormat("%%-%zus%%s\n", longest + 2);
  std::string out;
  // Stops before a last key that has no value, so an odd count of texts never reads past the end.
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    const std::string key = texts[i] + ":";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    out += StringFormat(lineFormat.c_str(), key.c_str(), texts[i + 1].c_str());
#pragma GCC diagnostic pop
  }
  return out;
}

// The map sorts the entries by key, so the output does not depend on insertion order. An empty map
// still gives both braces, with a blank line between them.
std::string FormatMapBlock(const std::map<std::string, std::string>& map, bool quote) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : map) {
    // The comma goes before each entry but the first, which leaves none after the last one.
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    AppendJsonString(&out, key);
    out += ": ";
    if (quote) {
      AppendJsonString(&out, value);
    } else {
      out += value;
    }
  }
  out += "\n}\n";
  return out;
}

// Walks the frames from index 0 and stops at the first match for the module. With two outside
// frames, two bundle frames and then a module frame, the app index is 2, the module index 4 and
// the depth 5. An index with no match stays -1, and without a module frame the tag and message
// stay empty.
std::shared_ptr<CrashStackInfo> ComputeCrashStackInfo(const DarwinCrashInfo::ThreadInfo& thread,
                                                      const std::string& moduleName,
                                                      const std::string& bundleKey) {
  auto info = std::make_shared<CrashStackInfo>();
  const auto& frames = thread.GetBacktraces();
  info->stackDeep = static_cast<int32_t>(frames.size());
  for (int32_t i = 0; i < info->stackDeep; ++i) {
    const auto& frame = frames[static_cast<size_t>(i)];
    // This test comes first, so an image outside the bundle is passed over even when its name
    // contains moduleName.
    if (frame->IsOutsideAppBundle(bundleKey)) continue;
    if (info->appFirstIndex == -1) info->appFirstIndex = i;
    if (frame->ImageNameContains(moduleName)) {
      info->moduleFirstIndex = i;
      // Padded to 16 hex digits, so tags have one width: 0x1a2b becomes 0000000000001a2b. The cast
      // matches the argument to the format on platforms where uint64_t is unsigned long.
      info->crashTag =
          StringFormat("%016llx", static_cast<unsigned long long>(frame->GetAddress()));
      info->crashMsg = frame->GetImageName();
      break;
    }
  }
  return info;
}

std::shared_ptr<CrashStackInfo> WriteCrashReport(
    const DarwinCrashInfo& images, const std::shared_ptr<DarwinCrashInfo::ThreadInfo>& crashThread,
    const std::string& moduleName, const std::string& appText, const std::string& reportPath,
    CrashDumpInfoProvider& provider, CrashReportFacts& facts) {
  if (reportPath.empty() || !crashThread) return nullptr;
  std::ofstream out(reportPath, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return nullptr;
  // Adds one newline to each text; tables and brace blocks already end in one, so a blank line
  // follows them. The flush hands each section to the system at once, so finished sections remain
  // if the process dies during a later one.
  const auto block = [&out](const std::string& text) {
    out << text << '\n';
    out.flush();
  };

  uint64_t crashedIndex = 0;
  const auto threads = facts.GetAllThreads(&crashedIndex);
  if (threads.empty()) return nullptr;

  // A copy, so the header and the user block show the same identity.
  const CrashSDKInfo sdk = provider.GetSDKInfo();
  const std::map<std::string, std::string> business = provider.GetBusinessInfo();

  // Header.
  const std::vector<std::string> first = {
      "Incident Identifier", facts.GetIncidentIdentifier(),
      "CrashReporter Key", facts.GetDeviceId(),
      "Hardware Model", facts.GetHardwareModel(),
      "Process", facts.GetProcessDescription(),
      "Path", facts.GetExecutablePath(),
      "Identifier", facts.GetBundleIdentifier(),
      "Version", sdk.sdkVersion,
      "AppVersion", facts.GetAppVersion(),
      "BundleVersion", facts.GetBundleVersion(),
      "k_crash_ver", "1.4.0",
      "UDID", sdk.uid,
      "Code Type", facts.GetCodeType(),
      "Parent Process", "? [" + std::to_string(facts.GetParentProcessId()) + "]",
      "SdkSubVer", sdk.sdkSubVer,
      "SdkBuildId", sdk.sdkBuildId,
      "SdkBuildTime", sdk.sdkBuildTime,
      "SdkBuildType", sdk.sdkType,
  };
  // Asked once and reused for the elapsed time below, because live facts answer with the current
  // time at each call.
  const uint64_t crashMicros = facts.GetCrashTimeMicros();
  const std::vector<std::string> second = {
      "Date/Time", plat::FormatLocalTime(kCrashReportDatePattern, static_cast<int64_t>(crashMicros)),
      "Launch Time", facts.FormatLaunchTime(kCrashReportDatePattern),
      "OS Version", facts.GetOSVersionText(),
      "Report Version", "104",
  };
  block(FormatAlignedFields(first) + "\n" + FormatAlignedFields(second));

  // Exception.
  std::vector<std::string> exception = DarwinCrashInfo::GetExceptionDescription(
      static_cast<uint32_t>(facts.GetExceptionType()),
      static_cast<uint64_t>(facts.GetExceptionCode()),
      static_cast<uint64_t>(facts.GetExceptionSubcode()));
  // Joins the pairs of the exception description, so that all of them share one column width.
  exception.push_back("Crashed Thread");
  exception.push_back(std::to_string(crashedIndex));
  block(FormatAlignedFields(exception));

  if (!appText.empty()) block(appText);

  // The images of every filter module, each module marking its first image.
  std::vector<std::string> modules = provider.GetFilterModules();
  // Each module claims the first image whose name contains it and is then removed, so later images
  // with the same text are not marked. An image claims one module at most. The break is also
  // needed because erase invalidates the iterator.
  std::set<std::shared_ptr<DarwinCrashInfo::BinaryImageInfo>> moduleImages;
  for (const auto& image : images.GetBinaryImages()) {
    if (modules.empty()) continue;
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      if (image->GetName().find(*it) != std::string::npos) {
        moduleImages.insert(image);
        modules.erase(it);
        break;
      }
    }
  }

  block("Last Exception Backtrace:");
  // Rendered once and printed again for the crashed thread below, so both places show the same
  // frames.
  const std::string crashText = crashThread->BacktraceToString(moduleImages);
  block(crashText);

  for (const auto& thread : threads) {
    thread->AttachBinaryImages(images);
    if (!thread->GetName().empty()) {
      block(StringFormat("Thread %u name:  %s", thread->GetIndex(), thread->GetName().c_str()));
    }
    block(StringFormat("Thread %u%s:", thread->GetIndex(), thread->IsCrashed() ? " Crashed" : ""));
    // The crashed thread shows the frames of crashThread, not those its own entry in the list
    // holds.
    block(thread->IsCrashed() ? crashText : thread->BacktraceToString(moduleImages));
  }

  block("Binary Images:");
  block(images.BinaryImagesToString());

  block("Application Stats:");
  // Both times are in microseconds and the factor turns them into seconds: 2500000 prints as
  // 2.500000.
  const uint64_t elapsedMicros = crashMicros - facts.GetProcessStartTime();
  const std::string elapsed =
      StringFormat("%f", static_cast<double>(elapsedMicros) * 0.000001);
  const std::string active = facts.IsApplicationActive() ? "true" : "false";
  const std::map<std::string, std::string> stats = {
      {"active_time_since_last_crash", elapsed},
      {"active_time_since_launch", elapsed},
      {"application_active", active},
      {"application_in_foreground", active},
      {"background_time_since_last_crash", "0"},
      {"background_time_since_launch", "0"},
      {"launches_since_last_crash", "1"},
      {"sessions_since_last_crash", "1"},
      {"sessions_since_launch", "1"},
  };
  // Unquoted, so the numbers and booleans appear bare.
  block(FormatMapBlock(stats, false));

  block("User Info:");
  std::map<std::string, std::string> user = {
      {"qv_sdkVersion", sdk.sdkVersion},     {"qv_sdkSubVer", sdk.sdkSubVer},
      {"qv_sdkBuildId", sdk.sdkBuildId},     {"qv_sdkBuildTime", sdk.sdkBuildTime},
      {"qv_sdkType", sdk.sdkType},           {"qv_appPkgName", sdk.appPkgName},
  };
  // Runs after the identity entries, so a business key "sdkVersion" replaces the value set above.
  for (const auto& [key, value] : business) user["qv_" + key] = value;
  std::shared_ptr<CrashStackInfo> summary =
      ComputeCrashStackInfo(*crashThread, moduleName, facts.GetBundleKey());
  // Set after the business fields, so the computed summary wins over business keys of the same
  // names.
  user["qv_appFirstIndex"] = std::to_string(summary->appFirstIndex);
  user["qv_moduleFirstIndex"] = std::to_string(summary->moduleFirstIndex);
  user["qv_stackDeep"] = std::to_string(summary->stackDeep);
  user["qv_crashTag"] = summary->crashTag;
  user["qv_crashMsg"] = summary->crashMsg;
  block(FormatMapBlock(user, true));
  return summary;
}

}  // namespace avbase::crash
