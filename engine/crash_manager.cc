#include "engine/crash_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <mutex>

#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "foundation/rtc_base/logging.h"

namespace avcore {
namespace {

std::mutex g_hooks_lock;
CrashManager::Installer g_installer;
CrashManager::Uninstaller g_uninstaller;

}  // namespace

void CrashManager::SetCrashHandlerHooks(Installer installer, Uninstaller uninstaller) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  g_installer = std::move(installer);
  g_uninstaller = std::move(uninstaller);
}

CrashManager::~CrashManager() {
  RTC_LOG(LS_INFO) << "uninstall crash handler";
  if (!installed_) return;
  Uninstaller uninstaller;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    uninstaller = g_uninstaller;
  }
  if (uninstaller) uninstaller();
}

void CrashManager::Init() {
  if (installed_) return;
  if (!GetCloudConfigBool("crash", "sdk_enabled", false)) return;
  CommonParams* params = CommonParams::GetInstance();
  if (!params || !CommonParams::IsInitialized()) {
    RTC_LOG(LS_ERROR) << "common instance not initialized!!!";
    return;
  }
  const std::string cache_path = params->GetCacheLogPath();
  const std::string crash_dir = cache_path + "/" + "crash" + "/";
  if (cache_path.empty() ||
      ((mkdir(crash_dir.c_str(), 0755) != 0 && errno != EEXIST) ||
       chmod(crash_dir.c_str(), 0755) != 0)) {
    RTC_LOG(LS_ERROR) << "create crash log directory failed!!! " << crash_dir;
    return;
  }
  CrashHandlerParams handler_params{crash_dir, params->GetAppId(), params->GetAppVersion(),
                                    params->GetDeviceId()};
  Installer installer;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    installer = g_installer;
  }
  installed_ = installer ? installer(handler_params) : true;
}

}  // namespace avcore
