#include "diagnostics/crash/tova_crash_sdk_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_md5.h"

#define TOVA_CRASH_LOG_FILE "tova_crash_sdk_impl"

namespace avbase::crash {
namespace {

std::string EncodeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '|') {
      out += "%7C";
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.compare(i, 3, "%25") == 0) {
      out += '%';
      i += 2;
    } else if (text[i] == '%' && text.compare(i, 3, "%7C") == 0) {
      out += '|';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ToInt32(const std::string& text, int32_t* value) {
  if (!isInteger(text)) return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

std::string DescPath(CrashFileDescriptor& descriptor) {
  return descriptor.getCrashDir() + descriptor.getPathSeparator() + kCrashDescFileName;
}

}  // namespace

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isInteger(const std::string& text) {
  const size_t first = startsWith(text, "-") ? 1 : 0;
  if (text.size() <= first) return false;
  return text.find_first_not_of("0123456789", first) == std::string::npos;
}

bool writeFile(const std::string& path, const std::string& text, bool appendNewline) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return false;
  out << text;
  if (appendNewline) out << '\n' << std::flush;
  out.close();
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return std::string();
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

CrashDescInfo saveCrashDescInfo(const CrashSDKInfo& sdkInfo, const std::string& crashModule,
                                const CrashStackInfo& stackInfo, CrashType crashType,
                                CaptureResult captureResult,
                                const std::shared_ptr<CrashFileDescriptor>& descriptor) {
  CrashDescInfo info;
  if (crashModule.empty()) {
    TOVA_CRASH_LOG(2, "saveCrashDescInfo failed: crashModule is empty");
    return info;
  }
  info.crashModule = crashModule;
  info.crashType = crashType;
  info.captureResult = captureResult;
  info.crashTime = std::to_string(static_cast<long long>(descriptor->getCrashTime()));
  info.crashFileName = descriptor->getFileName();
  info.crashFilePath = descriptor->getFilePath();
  info.crashId = md5Hex(sdkInfo.uid + info.crashFilePath);
  info.crashStackInfo = stackInfo;

  const std::string path = DescPath(*descriptor);
  const CrashStackInfo& s = info.crashStackInfo;
  const std::string fields[] = {
      EncodeText(info.crashModule),   info.crashTime,
      std::to_string(info.crashType), EncodeText(info.crashFileName),
      EncodeText(info.crashFilePath), std::to_string(info.captureResult),
      EncodeText(info.crashId),       std::to_string(s.appFirstIndex),
      std::to_string(s.moduleFirstIndex), std::to_string(s.stackDeep),
      EncodeText(s.crashTag),         EncodeText(s.crashMsg),
      EncodeText(s.stackId)};
  std::string content;
  for (const std::string& field : fields) content += field + "|";
  TOVA_CRASH_LOG(2, "saveCrashDescInfo{%s}", content.c_str());
  writeFile(path, content, true);
  return info;
}

void parseCrashDescInfo(const std::string& crashDir, CrashDescInfo& lastCrashDescInfo) {
  CrashFileDescriptor descriptor(crashDir);
  const std::string path = DescPath(descriptor);
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && info.st_size > kMaxCrashDescBytes) {
    // Not one of ours: the writer's line is far shorter. Read nothing of it.
    TOVA_CRASH_LOG(4, "parseCrashDescInfo: %lld bytes, too long", static_cast<long long>(info.st_size));
    std::remove(path.c_str());
    return;
  }
  const std::string content = readFile(path);
  TOVA_CRASH_LOG(2, "parseCrashDescInfo{%s}", content.c_str());
  if (content.empty()) return;
  parseCrashDescContent(content, lastCrashDescInfo);
  std::remove(path.c_str());
}

void parseCrashDescContent(const std::string& content, CrashDescInfo& lastCrashDescInfo) {
  CrashDescInfo info;
  CrashStackInfo& s = info.crashStackInfo;
  int n = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t bar = content.find('|', pos);
    if (bar == std::string::npos) break;
    const std::string field = content.substr(pos, bar - pos);
    pos = bar + 1;
    bool ok = true;
    switch (n) {
      case 0: info.crashModule = DecodeText(field); break;
      case 1:
        ok = isInteger(field);
        info.crashTime = field;
        break;
      case 2: ok = ToInt32(field, &info.crashType) && info.crashType >= 0 && info.crashType <= 4;
        break;
      case 3: info.crashFileName = DecodeText(field); break;
      case 4: info.crashFilePath = DecodeText(field); break;
      case 5:
        ok = field == "0" || field == "1";
        info.captureResult = field == "1" ? 1 : 0;
        break;
      case 6: info.crashId = DecodeText(field); break;
      case 7: ok = ToInt32(field, &s.appFirstIndex); break;
      case 8: ok = ToInt32(field, &s.moduleFirstIndex); break;
      case 9: ok = ToInt32(field, &s.stackDeep); break;
      case 10: s.crashTag = DecodeText(field); break;
      case 11: s.crashMsg = DecodeText(field); break;
      case 12: s.stackId = DecodeText(field); break;
      default: ok = false; break;
    }
    if (!ok) return;
    ++n;
  }
  if (n != 6 && n != 7 && n != 13) return;
  if (info.crashId.empty()) info.crashId = md5Hex(info.crashFilePath);
  lastCrashDescInfo = info;
  TOVA_CRASH_LOG(2, "parseCrashDescContent end");
}

}  // namespace avbase::crash
