/*
 * Installs crash capture for one engine and reports crashes as business events. Init checks the
 * cloud switch, the common parameters and the crash directory, builds the reporter's configuration
 * and identity, then creates the proxy, adds the business facts, sets the callback and registers.
 * A crash in this run reaches OnCrashCaptured through that callback; one from the previous run is
 * looked up by CheckLastExit at the end of Init. Both events carry the crash description with the
 * installation parameters added. The destructor undoes the registration.
 */
#include "engine/crash_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/native_live_pusher.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/biz_event.h"
#include "foundation/utils/sdk_version.h"

namespace avcore {
namespace {

using avbase::crash::CrashDescInfo;
using avbase::crash::CrashSDKConfig;
using avbase::crash::CrashSDKInfo;

constexpr char kCrashDirName[] = "crash";
constexpr char kFilterModule[] = "TovaLivePusher";
constexpr int kCrashEventCode = 1;

// With the cache path /tmp the result is /tmp/crash/. Without a path it is empty, which Init needs
// no extra check for: access and mkdir both fail on an empty name, and Init stops there.
std::string GetCrashDir() {
  CommonParams* params = CommonParams::GetInstance();
  const std::string path = params ? params->GetCacheLogPath() : std::string();
  if (path.empty()) {
    RTC_LOG(LS_ERROR) << "crash dir is null!!!";
    return std::string();
  }
  return path + "/" + kCrashDirName + "/";
}

std::map<std::string, std::string> GetBuildInfoMap() { return BuildInfoMap(); }

std::string MapToJsonString(const std::map<std::string, std::string>& values) {
  return StringMapToJson(values);
}

std::map<std::string, std::string> CrashDescInfoToMap(const CrashDescInfo& desc) {
  const avbase::crash::CrashStackInfo& s = desc.crashStackInfo;
  // The stack facts become a JSON text inside one string member, since the outer map holds strings
  // only. module_match_exactly is "1" when both indexes are equal, for example 3 and 3, and "0"
  // for 3 and 5.
  const std::map<std::string, std::string> stack = {
      {"app_first_index", std::to_string(s.appFirstIndex)},
      {"module_first_index", std::to_string(s.moduleFirstIndex)},
      {"stack_deep", std::to_string(s.stackDeep)},
      {"crash_tag", s.crashTag},
      {"crash_msg", s.crashMsg},
      {"stack_id", s.stackId},
      {"module_match_exactly", s.appFirstIndex == s.moduleFirstIndex ? "1" : "0"},
  };
  return {
      {"crash_module", desc.crashModule},
      {"crash_time", desc.crashTime},
      {"crash_type", std::to_string(desc.crashType)},
      {"crash_file_name", desc.crashFileName},
      {"crash_file_path", desc.crashFilePath},
      {"capture_result", std::to_string(desc.captureResult)},
      {"crash_id", desc.crashId},
      {"crash_stack_info", MapToJsonString(stack)},
  };
}

bool HasCrashInfo(const CrashDescInfo& desc) {
  return !desc.crashFileName.empty() && !desc.crashId.empty();
}

// The description with the crash parameters added where it has no value.
std::string CrashInfoJson(const CrashDescInfo& desc,
                          const std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> m = CrashDescInfoToMap(desc);
  // insert keeps members that already exist, so a crash fact wins over a parameter of the same
  // key, even when its value is empty.
  m.insert(params.begin(), params.end());
  return MapToJsonString(m);
}

void OnCrashCaptured(const std::map<std::string, std::string>& params, const CrashDescInfo& desc) {
  const std::string c = CrashInfoJson(desc, params);
  ReportBizEvent(kCrashEventCode, engine::kBizSdkCrashCaptured,
                 {{"build_info", MapToJsonString(GetBuildInfoMap())}, {"crash_info", c}});
  RTC_LOG(LS_ERROR) << "find crash " << (desc.captureResult == 0 ? "success" : "failed") << "! "
                    << c;
}

}  // namespace

CrashManager::~CrashManager() {
  if (crash_sdk_) {
    RTC_LOG(LS_INFO) << "uninstall crash handler";
    crash_sdk_->Unregister();
    crash_sdk_->Close();
    crash_sdk_.reset();
  }
  crash_params_.reset();
}

// A refused or failed attempt leaves crash_sdk_ null, so a later call can try again, for example
// once the switch is on or SetParams has been called.
void CrashManager::Init() {
  if (!GetCloudConfigBool(engine::kCfgCrash, engine::kCfgSdkEnabled, false)) {
    RTC_LOG(LS_ERROR) << "cloud config set crash sdk disabled!!!";
    return;
  }
  if (crash_sdk_) {
    RTC_LOG(LS_ERROR) << "already installed crash handler!!!";
    return;
  }
  CommonParams* common = CommonParams::GetInstance();
  if (!common || !CommonParams::IsInitialized()) {
    RTC_LOG(LS_ERROR) << "common instance not initialized!!!";
    return;
  }
  const std::string dir = GetCrashDir();
  // A writable directory is used as it is, with its mode unchanged. One that exists but can't be
  // written makes mkdir fail, and Init gives up.
  if (access(dir.c_str(), W_OK) != 0) {
    // One level, and 0755 whatever the umask.
    if (mkdir(dir.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0) {
      RTC_LOG(LS_ERROR) << "create crash log directory failed!!! " << dir;
      return;
    }
  }

  CrashSDKConfig config;
  config.crashDir = dir;
  config.uploadCrash = true;
  config.maxUploadCount = 10;

  CrashSDKInfo info;
  info.sdkVersion = access_.sdk_version.empty() ? kLumenSdkVersion : access_.sdk_version;
  // 4.4.8-SNAPSHOT gets the "-dev" id and 4.4.8 the plain one; the all-lower-case and
  // all-upper-case spellings count.
  const bool snapshot = info.sdkVersion.find("snapshot") != std::string::npos ||
                        info.sdkVersion.find("SNAPSHOT") != std::string::npos;
  info.appId = snapshot ? "tova-livepusher-ios-dev" : "tova-livepusher-ios";
  info.sdkSubVer = "release";
  info.sdkBuildId = kBuildId;
  info.sdkBuildTime = kBuildTimestamp;
  info.sdkType = "none";
  info.appPkgName = common->GetAppId();
  info.appVersion = common->GetAppVersion();
  info.uid = common->GetDeviceId();

  auto params = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{
          {"upload_crash", std::to_string(config.uploadCrash ? 1 : 0)},
          {"crash_dir", config.crashDir},
          {"zuravi_id", info.appId},
          {"sdk_version", info.sdkVersion},
          {"sdk_type", info.sdkType},
      });
  RTC_LOG(LS_INFO) << "crash params: " << MapToJsonString(*params);
  crash_params_ = params;

  crash_sdk_ = access_.create_proxy ? access_.create_proxy(config, info)
                                    : avbase::crash::CreateCrashSDKProxy(config, info);
  if (!crash_sdk_) {
    // Without a proxy the parameters go too, so the two members are set or empty together, which
    // CheckLastExit relies on when it dereferences crash_params_.
    crash_params_.reset();
    return;
  }
  RTC_LOG(LS_INFO) << "AddFilterModule: " << kFilterModule;
  crash_sdk_->AddFilterModule(kFilterModule);
  const std::map<std::string, std::string> build = GetBuildInfoMap();
  RTC_LOG(LS_INFO) << "build info map: " << MapToJsonString(build);
  // Keys get the SDK type as prefix, so build_id is added as none_build_id and crash_dir as
  // none_crash_dir.
  for (const auto* map : {&build, params.get()}) {
    for (const auto& [key, value] : *map) {
      crash_sdk_->AddBusinessInfo(info.sdkType + "_" + key, value);
    }
  }
  // The callback is in place before Register, so a crash captured right after it finds a receiver.
  crash_sdk_->SetCrashDescCallback(
      [params](const CrashDescInfo& desc) { OnCrashCaptured(*params, desc); });
  crash_sdk_->Register();
  ReportBizEvent(kCrashEventCode, engine::kBizSdkCrashInstalled,
                 {{"build_info", MapToJsonString(build)}, {"crash_info", MapToJsonString(*params)}});
  RTC_LOG(LS_INFO) << "install crash handler success!";
  CheckLastExit();
}

void CrashManager::CheckLastExit() {
  if (!crash_sdk_) return;
  const CrashDescInfo d = access_.last_crash_desc_info ? access_.last_crash_desc_info()
                                                       : avbase::crash::GetLastCrashDescInfo();
  // A description lacking either the file name or the id counts as a normal exit.
  if (!HasCrashInfo(d)) {
    RTC_LOG(LS_INFO) << "exit normally last time";
    return;
  }
  const std::string c = CrashInfoJson(d, *crash_params_);
  ReportBizEvent(kCrashEventCode, engine::kBizSdkLastExitWithCrash,
                 {{"build_info", MapToJsonString(GetBuildInfoMap())}, {"crash_info", c}});
  RTC_LOG(LS_ERROR) << "exit crash last time! " << c;
}

}  // namespace avcore
