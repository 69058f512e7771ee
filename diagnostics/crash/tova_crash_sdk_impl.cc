/*
 * Runs the crash reporter's shared instance, from start-up to the notification of clients. InitSDK
 * creates the capture and the uploader, turns records of earlier crashes into reports, reads back
 * the last description and queues uploads; only then can proxies register, and the first one
 * installs the capture. A captured crash arrives in OnCrashCaptured, which writes a one-line
 * description file and calls the proxies that list the crashed module. The proxy set is guarded by
 * proxyMutex and each proxy's fields by its fieldsMutex; where both are held, proxyMutex is taken
 * first.
 */
#include "diagnostics/crash/tova_crash_sdk_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "diagnostics/crash/tova_crash_finalize.h"
#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_md5.h"
#include "diagnostics/crash/tova_crash_pending_upload.h"
#include "diagnostics/crash/tova_crash_uploader.h"
#include "diagnostics/crash/tova_darwin_crash_capture.h"

#define TOVA_CRASH_LOG_FILE "tova_crash_sdk_impl"

namespace avbase::crash {
namespace {

// The bar ends a field in the description line, so it may not appear inside one. The percent sign
// is encoded as well, so that text which already contains "%7C" survives the round trip: "a|b%"
// becomes "a%7Cb%25".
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

// Decodes in a single pass and steps over each escape, so "%257C" gives "%7C" and not a bar. Any
// other percent sign is kept as it is, and compare shortens its range near the end of the text.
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

// isInteger runs first, so strtoll never meets spaces, a plus sign or trailing text. On failure
// the target keeps its old value.
bool ToInt32(const std::string& text, int32_t* value) {
  if (!isInteger(text)) return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // ERANGE catches numbers too long for long long, and the bounds catch the rest, such as
  // 2147483648.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// The name is fixed, so a crash directory holds one description and a newer crash overwrites the
// older one.
std::string DescPath(CrashFileDescriptor& descriptor) {
  return descriptor.getCrashDir() + descriptor.getPathSeparator() + kCrashDescFileName;
}

std::mutex g_observer_mutex;
std::function<void(const std::string&)> g_init_observer;

// Copies the observer under the lock and calls it after release, so it may replace itself. InitSDK
// calls this while holding initMutex, so an observer must not call InitSDK.
void NoteInitStep(const char* step) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    observer = g_init_observer;
  }
  if (observer) observer(step);
}

}  // namespace

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts an optional minus and then at least one digit, so an empty text, "-" and "+5" are
// refused. The length is not limited, so an accepted text may still not fit an integer type.
bool isInteger(const std::string& text) {
  const size_t first = startsWith(text, "-") ? 1 : 0;
  if (text.size() <= first) return false;
  return text.find_first_not_of("0123456789", first) == std::string::npos;
}

// Replaces the old content. The result tells only whether the file could be opened.
bool writeFile(const std::string& path, const std::string& text, bool appendNewline) {
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out.is_open()) return false;
  out << text;
  if (appendNewline) out << '\n' << std::flush;
  out.close();
  return true;
}

// A file that cannot be opened and an empty one both give an empty string, so callers can't tell
// them apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return std::string();
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Needs a descriptor that is not null. An empty module writes nothing and returns a default
// record, whose empty file name tells the caller that there is no description.
CrashDescInfo WriteCrashDescInfo(const CrashSDKInfo& sdkInfo, const std::string& crashModule,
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
  // Derived from the user id and the report path, so the same report of the same user keeps its
  // id.
  info.crashId = md5Hex(sdkInfo.uid + info.crashFilePath);
  info.crashStackInfo = stackInfo;

  const std::string path = DescPath(*descriptor);
  const CrashStackInfo& s = info.crashStackInfo;
  // The positions are the file format: they must match the case numbers 0 to 12 in
  // parseCrashDescContent.
  const std::string fields[] = {
      EncodeText(info.crashModule),   info.crashTime,
      std::to_string(info.crashType), EncodeText(info.crashFileName),
      EncodeText(info.crashFilePath), std::to_string(info.captureResult),
      EncodeText(info.crashId),       std::to_string(s.appFirstIndex),
      std::to_string(s.moduleFirstIndex), std::to_string(s.stackDeep),
      EncodeText(s.crashTag),         EncodeText(s.crashMsg),
      EncodeText(s.stackId)};
  std::string content;
  // Each field, the last included, ends with a bar, because the parser takes only text that a bar
  // closes.
  for (const std::string& field : fields) content += field + "|";
  TOVA_CRASH_LOG(2, "saveCrashDescInfo{%s}", content.c_str());
  writeFile(path, content, true);
  return info;
}

// Hands a description over once: after parsing, the file is removed whether or not its content was
// accepted, so the next start does not report the same crash again. When nothing usable is found,
// lastCrashDescInfo stays as it was.
void ReadCrashDescInfo(const std::string& crashDir, CrashDescInfo& lastCrashDescInfo) {
  CrashFileDescriptor descriptor(crashDir);
  const std::string path = DescPath(descriptor);
  struct stat info {};
  // The size is checked before reading, so an oversized file is never loaded into memory.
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

// Fills a local record and copies it out only at the end, so a bad field leaves the caller's
// record untouched.
void parseCrashDescContent(const std::string& content, CrashDescInfo& lastCrashDescInfo) {
  CrashDescInfo info;
  CrashStackInfo& s = info.crashStackInfo;
  int n = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t bar = content.find('|', pos);
    // Text after the last bar is dropped, which is how the newline that ends the line is ignored.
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
      // A fourteenth field rejects the whole line.
      default: ok = false; break;
    }
    if (!ok) return;
    ++n;
  }
  // Accepts lines that end after the capture result, after the crash id or after the stack id. Any
  // other count means a line that was cut short. For example, "m|17|0|f|p|1|" has 6 fields and is
  // accepted, with its id computed from "p" on the next line.
  if (n != 6 && n != 7 && n != 13) return;
  if (info.crashId.empty()) info.crashId = md5Hex(info.crashFilePath);
  lastCrashDescInfo = info;
  TOVA_CRASH_LOG(2, "parseCrashDescContent end");
}

// ---- CrashSDK ---------------------------------------------------------------------------

std::shared_ptr<CrashSDK> MakeCrashSDK() { return std::shared_ptr<CrashSDK>(new CrashSDK()); }

// The language initialises a local static exactly once, even when several threads make the first
// call together.
std::shared_ptr<CrashSDK> CrashSDK::GetInstance() {
  static std::shared_ptr<CrashSDK> instance = MakeCrashSDK();
  return instance;
}

// The first completed call decides the configuration; later calls return without looking at their
// arguments.
void CrashSDK::InitSDK(const CrashSDKConfig& givenConfig, const CrashSDKInfo& info) {
  if (initialized.load()) return;
  // The whole initialisation runs under initMutex and `initialized` is set
  // last, so no caller returns before the last crash's description is read.
  std::lock_guard<std::mutex> lock(initMutex);
  // Checked again because another thread may have finished the work while this one waited for the
  // lock.
  if (initialized.load()) return;
  config = givenConfig;
  sdkInfo = info;
  // Holds a plain pointer, so the callback does not itself keep the instance alive.
  CrashCallback callback = [self = this](std::string& crashModule, CrashType crashType,
                                         CaptureResult captureResult, CrashStackInfo& stackInfo,
                                         std::shared_ptr<CrashFileDescriptor> descriptor) {
    self->OnCrashCaptured(crashModule, crashType, captureResult, stackInfo, std::move(descriptor));
  };
  // The instance is its own provider: the capture asks it for the module names and business fields
  // merged from the registered proxies.
  std::shared_ptr<CrashDumpInfoProvider> provider = GetInstance();
  auto descriptor = std::make_shared<CrashFileDescriptor>(config.crashDir);
  // Only created here; it is installed when the first proxy registers.
  capture = CreateCrashCapture(provider, descriptor, callback);
  NoteInitStep("capture");
  // With uploads turned off the uploader stays null, and checkUploadCrash below is still called
  // with it.
  if (config.uploadCrash) {
    uploader = std::make_shared<CrashUploader>(nullptr, nullptr);
    NoteInitStep("uploader");
  }

  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // The format gives 14 digits for a four-digit year, which leaves ample room in the buffer.
  char stamp[32] = {0};
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  launchTime = stamp;

  // A crash of an earlier run becomes its report and description here, so
  // that the description is read back and the report queued below.
  NoteInitStep("finalize");
  // RegisterProxy refuses until initialisation ends, so a crash reported during this call reaches
  // no client callback. Clients learn of it through GetLastCrashDescInfo.
  FinalizeCrashRecords(config.crashDir, callback);
  NoteInitStep("parseCrashDescInfo");
  parseCrashDescInfo(config.crashDir);
  NoteInitStep("checkUploadCrash");
  checkUploadCrash(config.crashDir);
  initialized.store(true);
}

// Registering the same proxy again succeeds and changes nothing. A null proxy, or a call before
// InitSDK has finished, is refused.
bool CrashSDK::RegisterProxy(const std::shared_ptr<CrashSDKProxy>& proxy) {
  if (!initialized.load() || !proxy) return false;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    if (proxies.count(proxy) != 0) return true;
    // Only the first proxy installs the capture. If that fails, the proxy is not added, so the
    // next attempt tries the installation again.
    if (proxies.empty() && !(capture && capture->Install())) return false;
    proxies.insert(proxy);
  }
  // Must stay outside the block above: the merging methods lock proxyMutex, which can't be locked
  // twice by one thread.
  UpdateContext();
  return true;
}

void CrashSDK::UnregisterProxy(const std::shared_ptr<CrashSDKProxy>& proxy) {
  if (!initialized.load() || !proxy) return;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    if (proxies.erase(proxy) == 0) return;
    // The last proxy to leave removes the capture, and a later registration installs it again.
    if (proxies.empty() && capture) capture->Uninstall();
  }
  UpdateContext();
}

void CrashSDK::UpdateContext() {
  // The merges below take proxyMutex; UpdateCrashContext runs one at a time.
  UpdateCrashContext();
}

// Merges the names of all registered proxies and keeps the first occurrence of each. The set
// orders proxies by pointer, so the order of the result does not follow the order of registration.
std::vector<std::string> CrashSDK::GetFilterModules() {
  TOVA_CRASH_LOG(1, "GetFilterModules");
  std::vector<std::string> modules;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    for (const std::shared_ptr<CrashSDKProxy>& proxy : proxies) {
      if (!proxy) {
        TOVA_CRASH_LOG(1, "proxy is null");
        continue;
      }
      const std::set<std::string> names = proxy->GetFilterModules();
      TOVA_CRASH_LOG(1, "try add proxy's modules, size=%d", static_cast<int>(names.size()));
      for (const std::string& name : names) {
        if (std::find(modules.begin(), modules.end(), name) != modules.end()) {
          TOVA_CRASH_LOG(1, "proxy's module is added: %s", name.c_str());
        } else {
          TOVA_CRASH_LOG(1, "add proxy's module: %s", name.c_str());
          modules.push_back(name);
        }
      }
    }
  }
  TOVA_CRASH_LOG(1, "GetFilterModules end, size=%d", static_cast<int>(modules.size()));
  return modules;
}

std::map<std::string, std::string> CrashSDK::GetBusinessInfo() {
  TOVA_CRASH_LOG(1, "GetBusinessInfo");
  std::map<std::string, std::string> merged;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    // The set is ordered by pointer, so when two proxies use the same key, the value that stays is
    // not necessarily that of the proxy registered first.
    for (const std::shared_ptr<CrashSDKProxy>& proxy : proxies) {
      if (!proxy) {
        TOVA_CRASH_LOG(1, "proxy is null");
        continue;
      }
      std::map<std::string, std::string> info;
      {
        // The fields are copied under the proxy's own lock, because AddBusinessInfo may change
        // them from another thread.
        std::lock_guard<std::mutex> fields(proxy->fieldsMutex);
        info = proxy->businessInfo;
      }
      TOVA_CRASH_LOG(1, "add proxy's businessinfo, size=%d", static_cast<int>(info.size()));
      merged.insert(info.begin(), info.end());  // an earlier proxy's value stays
    }
  }
  TOVA_CRASH_LOG(1, "GetBusinessInfo end, size=%d", static_cast<int>(merged.size()));
  return merged;
}

// Completes the summary, saves the description and then tells the proxies concerned. It works on
// copies, so the caller's module name and stack summary do not change.
void CrashSDK::OnCrashCaptured(std::string& crashModule, CrashType crashType,
                               CaptureResult captureResult, CrashStackInfo& stackInfo,
                               std::shared_ptr<CrashFileDescriptor> descriptor) {
  const std::string module = crashModule;
  CrashStackInfo stack = stackInfo;
  if (stack.stackId.empty()) {
    // Hashes the summary fields, each followed by a comma, so equal summaries get equal ids.
    // Positions 2 and 4 at depth 5 give a text that starts with "2,4,5,".
    const std::string text = std::to_string(stack.appFirstIndex) + "," +
                             std::to_string(stack.moduleFirstIndex) + "," +
                             std::to_string(stack.stackDeep) + "," + stack.crashTag + "," +
                             stack.crashMsg + ",";
    stack.stackId = md5Hex(text);
  }
  const CrashDescInfo info = saveCrashDescInfo(module, stack, crashType, captureResult, descriptor);
  // Both fields are empty when there was no descriptor or no module name; in that case nobody is
  // notified.
  if (info.crashFileName.empty() || info.crashId.empty()) return;

  // The callbacks are collected under the lock and called after its release, so a callback may
  // itself register or unregister a proxy.
  std::vector<CrashDescCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    for (const std::shared_ptr<CrashSDKProxy>& proxy : proxies) {
      if (!proxy) continue;
      // GetFilterModules takes and releases fieldsMutex itself, so the lock on the next line must
      // come after this call.
      if (proxy->GetFilterModules().count(module) != 0) {
        std::lock_guard<std::mutex> fields(proxy->fieldsMutex);
        callbacks.push_back(proxy->crashDescCallback);
      }
    }
  }
  for (const CrashDescCallback& callback : callbacks) {
    if (callback) callback(info);
  }
  // The report goes out with the pending upload that follows at start.
}

CrashDescInfo CrashSDK::saveCrashDescInfo(const std::string& crashModule,
                                          const CrashStackInfo& stackInfo, CrashType crashType,
                                          CaptureResult captureResult,
                                          const std::shared_ptr<CrashFileDescriptor>& descriptor) {
  // WriteCrashDescInfo uses the descriptor without checking it, so null is stopped here.
  if (!descriptor) return CrashDescInfo{};
  return WriteCrashDescInfo(sdkInfo, crashModule, stackInfo, crashType, captureResult, descriptor);
}

void CrashSDK::parseCrashDescInfo(const std::string& crashDir) {
  ReadCrashDescInfo(crashDir, lastCrashDescInfo);
}

// Counts uploads through the two hooks: one raises the number when a report is queued, the other
// lowers it when a response arrives and wakes the waiting threads.
void CrashSDK::checkUploadCrash(const std::string& crashDir) {
  PendingUploadSeams seams;
  seams.uploadQueued = [this] {
    std::lock_guard<std::mutex> lock(pendingMutex);
    ++pendingUploads;
  };
  seams.uploadDone = [this](const CrashUploader::ResponseData&) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    --pendingUploads;
    pendingDone.notify_all();
  };
  ::avbase::crash::checkUploadCrash(config, uploader, crashDir, seams);
}

// Returns at once when nothing is pending, and returns false when the limit passes first. The
// condition is tested again after each wake-up, so a single finished upload does not end the wait
// for the others.
bool CrashSDK::WaitForPendingUploads(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(pendingMutex);
  return pendingDone.wait_for(lock, limit, [this] { return pendingUploads <= 0; });
}

void CrashSDK::ResetForTesting() {
  std::set<std::shared_ptr<CrashSDKProxy>> released;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    // The proxies are moved out under the lock and released later without it, so no proxy is
    // destroyed while proxyMutex is held.
    released.swap(proxies);
  }
  // Clears each proxy's flag, so that a later Close does nothing and a new Register goes through
  // the full path.
  for (const auto& proxy : released) proxy->registered = false;
  released.clear();
  std::shared_ptr<CrashUploader> oldUploader;
  {
    std::lock_guard<std::mutex> lock(initMutex);
    if (capture) capture->ResetForTesting();
    capture.reset();
    // Moved out so that it is destroyed after initMutex is released.
    oldUploader.swap(uploader);
    config = CrashSDKConfig{};
    sdkInfo = CrashSDKInfo{};
    launchTime.clear();
    lastCrashDescInfo = CrashDescInfo{};
    initialized.store(false);
  }
  oldUploader.reset();  // stops its worker
  std::lock_guard<std::mutex> lock(pendingMutex);
  // Reset after this reference to the uploader is gone, so that completions arriving before then
  // do not disturb the new count.
  pendingUploads = 0;
}

// ---- CrashSDKProxy ----------------------------------------------------------------------

std::shared_ptr<CrashSDKProxy> CrashSDKProxy::Create(const CrashSDKConfig& config,
                                                     const CrashSDKInfo& info) {
  // The new proxy is not registered yet, so modules, fields and the callback can be set before
  // Register is called.
  std::shared_ptr<CrashSDKProxy> proxy(new CrashSDKProxy());
  CrashSDK::GetInstance()->InitSDK(config, info);
  return proxy;
}

// The first value of a key stays. The result is false for a repeated key and for an empty key or
// value.
bool CrashSDKProxy::AddBusinessInfo(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return false;
  std::lock_guard<std::mutex> fields(fieldsMutex);
  return businessInfo.emplace(key, value).second;
}

// Ignores an empty name and returns the proxy itself, so calls can be chained. The proxy must
// already be owned by a shared_ptr.
std::shared_ptr<CrashSDKProxy> CrashSDKProxy::AddFilterModule(const std::string& module) {
  if (!module.empty()) {
    std::lock_guard<std::mutex> fields(fieldsMutex);
    filterModules.insert(module);
  }
  return shared_from_this();
}

void CrashSDKProxy::SetCrashDescCallback(CrashDescCallback callback) {
  std::lock_guard<std::mutex> fields(fieldsMutex);
  crashDescCallback = std::move(callback);
}

// Returns a copy, so callers can walk the names without holding the lock.
std::set<std::string> CrashSDKProxy::GetFilterModules() {
  std::lock_guard<std::mutex> fields(fieldsMutex);
  return filterModules;
}

bool CrashSDKProxy::Register() {
  if (registered) return true;
  const bool ok = CrashSDK::GetInstance()->RegisterProxy(shared_from_this());
  // Set only on success, so a failed registration can be tried again.
  if (ok) registered = true;
  return ok;
}

void CrashSDKProxy::Unregister() {
  if (!registered) return;
  // Cleared before the call, so a second Unregister or Close does nothing.
  registered = false;
  CrashSDK::GetInstance()->UnregisterProxy(shared_from_this());
}

void CrashSDKProxy::Close() { Unregister(); }

// ---- Entry points -----------------------------------------------------------------------

std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   const CrashSDKInfo& info) {
  // The six SDK fields below are overwritten whatever the caller passed; uid, appPkgName,
  // appVersion and uploadVersion are kept from the caller.
  CrashSDKInfo identity = info;
  identity.sdkBuildId = kCrashSDKBuildId;
  identity.sdkBuildTime = kCrashSDKBuildTime;
  identity.appId = kCrashSDKAppId;
  identity.sdkType = kCrashSDKType;
  identity.sdkSubVer = kCrashSDKSubVer;
  identity.sdkVersion = kCrashSDKVersion;
  std::shared_ptr<CrashSDKProxy> proxy = CrashSDKProxy::Create(config, identity);
  // Adds the SDK's own module, so crashes reported for it reach this proxy's callback once it is
  // registered.
  if (proxy) proxy->AddFilterModule(kCrashSDKModule);
  return proxy;
}

// Does not start the SDK: before InitSDK the record holds its defaults. The reference is to the
// instance's own record, so ResetForTesting clears what the caller sees.
const CrashDescInfo& GetLastCrashDescInfo() {
  static std::shared_ptr<CrashSDK> sdk = CrashSDK::GetInstance();
  return sdk->lastCrashDescInfo;
}

namespace testing {
// Set this before InitSDK to see its steps; an empty function turns the notifications off.
void SetInitStepObserver(std::function<void(const std::string& step)> observer) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_init_observer = std::move(observer);
}
}  // namespace testing

}  // namespace avbase::crash
