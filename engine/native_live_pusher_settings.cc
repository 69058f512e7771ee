// The engine's process-wide log settings and common parameters.
#include <atomic>

#include "engine/common_params.h"
#include "engine/native_live_pusher.h"
#include "foundation/log/lynx_log_adapter.h"
#include "foundation/rtc_base/logging.h"

namespace engine {
namespace {

// Starts at 3, so a first SetLogLevel(3) changes nothing and never reaches the adapter.
std::atomic<int32_t> g_log_level{3};
std::atomic<bool> g_console_enabled{false};

}  // namespace

void NativeLivePusher::SetLogLevel(int32_t level) {
  // An unchanged level leaves the console severity alone too, even if it was set directly in
  // between.
  if (g_log_level.load() == level) return;
  g_log_level.store(level);
  LynxLogAdapter::GetInstance().SetLogLevel(level);
  // The console severity depends on the level as well as on the switch, so the switch is applied
  // again. With the console on, level 4 gives LS_WARNING.
  LynxLogAdapter::GetInstance().SetConsoleEnabled(g_console_enabled.load(), level);
}

void NativeLivePusher::SetConsoleEnabled(bool on) {
  RTC_LOG(LS_INFO) << "SetConsoleEnabled";
  g_console_enabled.store(on);
  LynxLogAdapter::GetInstance().SetConsoleEnabled(on, g_log_level.load());
}

void NativeLivePusher::SetLogPath(const std::string& directory, int32_t max_part_kb) {
  // Passes the level held here, so one chosen before the file log existed still applies to it.
  LynxLogAdapter::GetInstance().Init(directory.c_str(), static_cast<uint32_t>(g_log_level.load()),
                                     max_part_kb);
}

void NativeLivePusher::SetCacheLogPath(const std::string& directory) {
  if (avcore::CommonParams* params = avcore::CommonParams::GetInstance()) {
    params->SetCacheLogPath(directory);
  }
}

void NativeLivePusher::SetCommonParams(const std::map<std::string, std::string>& params) {
  if (avcore::CommonParams* common = avcore::CommonParams::GetInstance()) common->SetParams(params);
}

}  // namespace engine
