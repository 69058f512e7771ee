/*
 * Carries crash data between capture, report writing and clients as plain records whose defaults
 * mark what is not filled in yet. A provider supplies identity, settings and module names; a
 * capture hands its result to a CrashCallback, and clients receive the finished CrashDescInfo
 * through a CrashDescCallback.
 */
#pragma once
// Records, enumerations and callable types shared by the crash reporter.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace avbase::crash {

// A declaration is enough, since CrashCallback only passes a shared_ptr to it.
class CrashFileDescriptor;

struct CrashSDKConfig {
  std::string crashDir;
  bool uploadCrash = true;
  int32_t maxUploadCount = 10;  // -1: no limit
};

struct CrashSDKInfo {
  std::string appId;
  std::string sdkVersion;
  std::string sdkSubVer = "release";
  std::string sdkBuildId;
  std::string sdkBuildTime;
  std::string sdkType;
  std::string appPkgName;
  std::string appVersion;
  std::string uid;
  std::string uploadVersion;

  // sdkVersion, then "-" and sdkType when that is set; computed once into
  // uploadVersion, and a value already there wins.
  std::string& getUploadVersion();
};

class CrashDumpInfoProvider {
 public:
  virtual ~CrashDumpInfoProvider() = default;
  // Returns a reference, so calling getUploadVersion on it fills the provider's own record.
  virtual CrashSDKInfo& GetSDKInfo() = 0;
  virtual CrashSDKConfig& GetSDKConfig() = 0;
  virtual std::vector<std::string> GetFilterModules() = 0;
  virtual std::map<std::string, std::string> GetBusinessInfo() = 0;
  virtual std::string GetLaunchTime() = 0;
};

// The numbers are written to the description file and read back by a later run, so existing values
// must not change.
enum CrashType : int32_t {
  kCrashTypeSignal = 0,
  kCrashTypeNewError = 1,
  kCrashTypeNSException = 2,
  kCrashTypeMachException = 3,
};

enum CaptureResult : int32_t {
  kCaptureResultSuccess = 0,
  kCaptureResultFailure = 1,
};

struct CrashStackInfo {
  // Positions count from 0 at the top of the backtrace; -1 means none was found.
  int32_t appFirstIndex = -1;
  int32_t moduleFirstIndex = -1;
  int32_t stackDeep = 0;
  std::string crashTag;
  std::string crashMsg;
  std::string stackId;
};

struct CrashDescInfo {
  std::string crashModule;
  std::string crashTime;
  // Starts at -1 because 0 is already a valid type.
  int32_t crashType = -1;
  std::string crashFileName;
  std::string crashFilePath;
  int32_t captureResult = -1;
  std::string crashId;
  CrashStackInfo crashStackInfo;
};

using CrashDescCallback = std::function<void(const CrashDescInfo&)>;

using CrashCallback =
    std::function<void(std::string& crashModule, CrashType type, CaptureResult result,
                       CrashStackInfo& stackInfo, std::shared_ptr<CrashFileDescriptor> descriptor)>;

}  // namespace avbase::crash
