#pragma once
// Connects one engine to the process-wide crash reporter: installs crash
// capture when the cloud configuration switches it on ("crash"/"sdk_enabled")
// and the common parameters are set, and reports the installation and the
// crash that ended the previous run as business events.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "diagnostics/crash/tova_crash_sdk_impl.h"

namespace avcore {

// How the manager reaches the crash reporter; empty members take the
// reporter's own entry points. Tests put fakes here.
struct CrashSdkAccess {
  std::function<std::shared_ptr<avbase::crash::CrashSDKProxy>(
      const avbase::crash::CrashSDKConfig&, const avbase::crash::CrashSDKInfo&)>
      create_proxy;
  std::function<avbase::crash::CrashDescInfo()> last_crash_desc_info;
  // The SDK version the identity names; empty: the library's.
  std::string sdk_version;
};

class CrashManager {
 public:
  CrashManager() = default;
  explicit CrashManager(CrashSdkAccess access) : access_(std::move(access)) {}
  // Unregisters and closes the proxy when installed.
  virtual ~CrashManager();
  CrashManager(const CrashManager&) = delete;
  CrashManager& operator=(const CrashManager&) = delete;

  // Installs at most once per manager; the switch is asked first every time.
  void Init();
  bool installed() const { return crash_sdk_ != nullptr; }

 private:
  void CheckLastExit();

  CrashSdkAccess access_;
  std::shared_ptr<avbase::crash::CrashSDKProxy> crash_sdk_;
  // The five crash parameters, shared with the crash callback so that the
  // callback never reaches into a manager that may be gone.
  std::shared_ptr<const std::map<std::string, std::string>> crash_params_;
};

}  // namespace avcore
