#pragma once
// The description file ".crash_desc_info" that a crash leaves in the crash
// directory and the next start reads back: thirteen "|"-terminated fields
// and a line feed. Text fields carry "%" as "%25" and "|" as "%7C".
#include <memory>
#include <string>

#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"

namespace avbase::crash {

inline constexpr char kCrashDescFileName[] = ".crash_desc_info";
// A longer description file is deleted unread.
inline constexpr long long kMaxCrashDescBytes = 256 * 1024;

// Builds the record of a crash and writes the description file; with an
// empty module it writes nothing and returns the default record.
CrashDescInfo saveCrashDescInfo(const CrashSDKInfo& sdkInfo, const std::string& crashModule,
                                const CrashStackInfo& stackInfo, CrashType crashType,
                                CaptureResult captureResult,
                                const std::shared_ptr<CrashFileDescriptor>& descriptor);

// Reads the description file of `crashDir` into `lastCrashDescInfo` when it
// is accepted, and deletes any non-empty file (one above kMaxCrashDescBytes
// unread).
void parseCrashDescInfo(const std::string& crashDir, CrashDescInfo& lastCrashDescInfo);
// Replaces `lastCrashDescInfo` when `content` holds 6, 7 or 13 fields whose
// numbers pass their tests; leaves it otherwise.
void parseCrashDescContent(const std::string& content, CrashDescInfo& lastCrashDescInfo);

bool writeFile(const std::string& path, const std::string& text, bool appendNewline);
std::string readFile(const std::string& path);
bool startsWith(const std::string& text, const std::string& prefix);
// An optional "-" and at least one decimal digit, nothing else.
bool isInteger(const std::string& text);

}  // namespace avbase::crash
