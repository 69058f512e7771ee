#pragma once
// The crash reporter's entry point: the process-wide CrashSDK with its
// registry of proxies, the proxies callers hold, and the description file
// ".crash_desc_info" that a crash leaves in the crash directory and the next
// start reads back (thirteen "|"-terminated fields and a line feed; text
// fields carry "%" as "%25" and "|" as "%7C").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_darwin_crash_file_descriptor.h"

namespace avbase::crash {

class CrashCapture;
class CrashUploader;
class CrashSDKProxy;

// The identity CreateCrashSDKProxy gives every proxy's SDK information.
inline constexpr char kCrashSDKAppId[] = "vovovezavu-vid";
inline constexpr char kCrashSDKVersion[] = "1.6.0";
inline constexpr char kCrashSDKSubVer[] = "live_pusher";
inline constexpr char kCrashSDKBuildId[] = "27322518";
inline constexpr char kCrashSDKBuildTime[] = "221202110028";
inline constexpr char kCrashSDKType[] = "Lumen";
// The library's own filter module: the name of its shared object.
inline constexpr char kCrashSDKModule[] = "lumen";

class CrashSDK : public CrashDumpInfoProvider {
 public:
  static std::shared_ptr<CrashSDK> GetInstance();
  ~CrashSDK() override = default;

  // Once per process; later calls, with whatever values, are ignored. Turns
  // the crash records of earlier runs into reports, reads the last crash's
  // description and queues the upload of the reports left in the directory.
  void InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info);
  // The first registration installs the capture, the last unregistration
  // removes it; each change republishes the crash context.
  bool RegisterProxy(const std::shared_ptr<CrashSDKProxy>& proxy);
  void UnregisterProxy(const std::shared_ptr<CrashSDKProxy>& proxy);

  CrashSDKInfo& GetSDKInfo() override { return sdkInfo; }
  CrashSDKConfig& GetSDKConfig() override { return config; }
  std::vector<std::string> GetFilterModules() override;
  std::map<std::string, std::string> GetBusinessInfo() override;
  std::string GetLaunchTime() override { return launchTime; }

  // The capture callback: runs while the records of earlier runs are
  // finalised. Saves the description and tells the proxies naming the module.
  void OnCrashCaptured(std::string& crashModule, CrashType crashType, CaptureResult captureResult,
                       CrashStackInfo& stackInfo, std::shared_ptr<CrashFileDescriptor> descriptor);

  CrashDescInfo saveCrashDescInfo(const std::string& crashModule, const CrashStackInfo& stackInfo,
                                  CrashType crashType, CaptureResult captureResult,
                                  const std::shared_ptr<CrashFileDescriptor>& descriptor);
  void parseCrashDescInfo(const std::string& crashDir);
  void checkUploadCrash(const std::string& crashDir);

  // Waits until the uploads queued at start have had their outcome handled;
  // false when `limit` passed first.
  bool WaitForPendingUploads(std::chrono::milliseconds limit);

  // Tests only: unregisters every proxy, removes the capture and goes back
  // to the state before InitSDK.
  void ResetForTesting();

  std::string launchTime;
  std::mutex initMutex;
  std::atomic<bool> initialized{false};
  CrashSDKConfig config;
  CrashSDKInfo sdkInfo;
  std::mutex proxyMutex;
  std::set<std::shared_ptr<CrashSDKProxy>> proxies;  // ordered by address
  std::shared_ptr<CrashUploader> uploader;
  std::shared_ptr<CrashCapture> capture;
  CrashDescInfo lastCrashDescInfo;

 private:
  friend std::shared_ptr<CrashSDK> MakeCrashSDK();
  CrashSDK() = default;

  // Crash context updates, one at a time and outside proxyMutex.
  void UpdateContext();

  std::mutex pendingMutex;
  std::condition_variable pendingDone;
  int64_t pendingUploads = 0;
};

class CrashSDKProxy : public std::enable_shared_from_this<CrashSDKProxy> {
 public:
  // A new, unregistered proxy; initialises the CrashSDK on the first call.
  static std::shared_ptr<CrashSDKProxy> Create(const CrashSDKConfig& config,
                                               const CrashSDKInfo& info);
  virtual ~CrashSDKProxy() = default;

  // False, changing nothing, for an empty key or value or a key present.
  virtual bool AddBusinessInfo(const std::string& key, const std::string& value);
  // Adds a non-empty name not yet present; returns this proxy.
  virtual std::shared_ptr<CrashSDKProxy> AddFilterModule(const std::string& module);
  virtual void SetCrashDescCallback(CrashDescCallback callback);
  virtual std::set<std::string> GetFilterModules();
  virtual bool Register();
  virtual void Unregister();
  // As Unregister.
  virtual void Close();

  bool registered = false;
  // Guards the three below: callers change them on any thread while the
  // CrashSDK reads them (under its proxyMutex, then this one).
  std::mutex fieldsMutex;
  CrashDescCallback crashDescCallback;
  std::set<std::string> filterModules;
  std::map<std::string, std::string> businessInfo;

 protected:
  CrashSDKProxy() = default;
};

// A new proxy with the library's identity and filter module; not registered.
std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   const CrashSDKInfo& info);
// The description of the crash that ended the previous run; defaults when
// there was none. Valid for the life of the process.
const CrashDescInfo& GetLastCrashDescInfo();

namespace testing {
// Hears each step of the one-time initialisation: "capture", "uploader",
// "finalize", "parseCrashDescInfo" and "checkUploadCrash". Set while no
// initialisation runs.
void SetInitStepObserver(std::function<void(const std::string& step)> observer);
}  // namespace testing

inline constexpr char kCrashDescFileName[] = ".crash_desc_info";
// A longer description file is deleted unread.
inline constexpr long long kMaxCrashDescBytes = 256 * 1024;

// Builds the record of a crash and writes the description file; with an
// empty module it writes nothing and returns the default record.
CrashDescInfo WriteCrashDescInfo(const CrashSDKInfo& sdkInfo, const std::string& crashModule,
                                const CrashStackInfo& stackInfo, CrashType crashType,
                                CaptureResult captureResult,
                                const std::shared_ptr<CrashFileDescriptor>& descriptor);

// Reads the description file of `crashDir` into `lastCrashDescInfo` when it
// is accepted, and deletes any non-empty file (one above kMaxCrashDescBytes
// unread).
void ReadCrashDescInfo(const std::string& crashDir, CrashDescInfo& lastCrashDescInfo);
// Replaces `lastCrashDescInfo` when `content` holds 6, 7 or 13 fields whose
// numbers pass their tests; leaves it otherwise.
void parseCrashDescContent(const std::string& content, CrashDescInfo& lastCrashDescInfo);

bool writeFile(const std::string& path, const std::string& text, bool appendNewline);
std::string readFile(const std::string& path);
bool startsWith(const std::string& text, const std::string& prefix);
// An optional "-" and at least one decimal digit, nothing else.
bool isInteger(const std::string& text);

}  // namespace avbase::crash
