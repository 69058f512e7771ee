#pragma once
// Test helpers of the crash reporter: a provider with a fixed identity and a
// temporary directory removed at destruction.
#include <map>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_sdk_defines.h"

namespace avbase::crash::testing {

class FixedProvider : public CrashDumpInfoProvider {
 public:
  explicit FixedProvider(CrashSDKInfo info) : info_(std::move(info)) {}
  CrashSDKInfo& GetSDKInfo() override { return info_; }
  CrashSDKConfig& GetSDKConfig() override { return config_; }
  std::vector<std::string> GetFilterModules() override { return {}; }
  std::map<std::string, std::string> GetBusinessInfo() override { return {}; }
  std::string GetLaunchTime() override { return ""; }

 private:
  CrashSDKInfo info_;
  CrashSDKConfig config_;
};

// A provider as the crash manager sets one up, with the filter module
// "lumen_crash_fixture" and fixed business information.
class ModuleProvider : public CrashDumpInfoProvider {
 public:
  explicit ModuleProvider(const std::string& crashDir);
  CrashSDKInfo& GetSDKInfo() override { return info_; }
  CrashSDKConfig& GetSDKConfig() override { return config_; }
  std::vector<std::string> GetFilterModules() override { return {"TovaLivePusher", "lumen_crash_fixture"}; }
  std::map<std::string, std::string> GetBusinessInfo() override {
    return {{"none_crash_dir", config_.crashDir}, {"none_sdk_version", "1.6.0"}};
  }
  std::string GetLaunchTime() override { return "2026-12-13 02:00:00.000"; }

 private:
  CrashSDKInfo info_;
  CrashSDKConfig config_;
};

// The identity the crash manager sets up.
CrashSDKInfo LumenIdentity();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace avbase::crash::testing
