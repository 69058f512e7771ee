/*
 * Decides which engine and which settings object callers get: an installed override, or else the
 * native default. One mutex guards both overrides, and it is released before a factory runs or the
 * default settings are built.
 */
#include "api/live_pusher_engine.h"

#include <mutex>

#include "api/live_pusher_engine_settings.h"

namespace api {
namespace {

std::mutex g_lock;
LivePusherEngineFactory& Factory() {
  static auto* factory = new LivePusherEngineFactory();
  return *factory;
}
LivePusherEngineSettings* g_settings_override = nullptr;

}  // namespace

LivePusherEngineSettings& DefaultEngineSettings();

std::unique_ptr<LivePusherEngine> CreateLivePusherEngine() {
  // The local copy stays callable if another thread replaces the factory during the call.
  LivePusherEngineFactory factory;
  {
    std::lock_guard<std::mutex> l(g_lock);
    factory = Factory();
  }
  return factory ? factory() : CreateNativeLivePusherEngine();
}

void SetLivePusherEngineFactoryForTesting(LivePusherEngineFactory factory) {
  std::lock_guard<std::mutex> l(g_lock);
  Factory() = std::move(factory);
}

LivePusherEngineSettings& EngineSettings() {
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_settings_override) return *g_settings_override;
  }
  return DefaultEngineSettings();
}

// EngineSettings hands out a reference and then unlocks, so the object must outlive its last user,
// even after null is set here.
void SetEngineSettingsForTesting(LivePusherEngineSettings* settings) {
  std::lock_guard<std::mutex> l(g_lock);
  g_settings_override = settings;
}

}  // namespace api
