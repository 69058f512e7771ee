/*
 * Passes each call on to api::EngineSettings and keeps no state of its own.
 */
#include "api/tova_live_base.h"

#include "api/live_pusher_engine_settings.h"

std::string TovaLiveBase::getSDKVersion() { return api::EngineSettings().GetSDKVersion(); }

void TovaLiveBase::setLogLevel(int64_t level) {
  // The engine is given 32 bits, so a level outside that range does not survive the cast.
  api::EngineSettings().SetLogLevel(static_cast<int32_t>(level));
}

void TovaLiveBase::setConsoleEnable(bool enable) { api::EngineSettings().SetConsoleEnabled(enable); }

void TovaLiveBase::setLogPath(const std::string& directory, int32_t maxPartFileSizeInKB) {
  api::EngineSettings().SetLogPath(directory, maxPartFileSizeInKB);
}
