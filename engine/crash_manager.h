#pragma once
// Installs crash capture for the process when the cloud configuration
// switches it on ("crash"/"sdk_enabled") and the common parameters are set.
#include <functional>
#include <string>

namespace avcore {

// What crash capture is installed with.
struct CrashHandlerParams {
  std::string crash_dir;  // ends with "/"
  std::string app_id;
  std::string app_version;
  std::string device_id;
};

class CrashManager {
 public:
  // The installation step; true when crash capture is installed. Until
  // crash capture exists it does nothing and answers true.
  using Installer = std::function<bool(const CrashHandlerParams&)>;
  using Uninstaller = std::function<void()>;
  // Replaces both steps (empty functions restore the defaults).
  static void SetCrashHandlerHooks(Installer installer, Uninstaller uninstaller);

  CrashManager() = default;
  virtual ~CrashManager();
  CrashManager(const CrashManager&) = delete;
  CrashManager& operator=(const CrashManager&) = delete;

  // Installs once per manager when allowed; see the class comment.
  void Init();
  bool installed() const { return installed_; }

 private:
  bool installed_ = false;
};

}  // namespace avcore
