// The default plugin factory: the real plugin classes that exist. Kept out of
// lumen_engine so that the engine links no plugin library.
#include "engine/native_live_pusher.h"
#include "engine/plugin_factory.h"

namespace engine {

PluginFactory MakeDefaultPluginFactory() {
  // No real plugin is built yet; every maker answers null.
  return PluginFactory{};
}

NativeLivePusher::NativeLivePusher() : NativeLivePusher(MakeDefaultPluginFactory()) {}

}  // namespace engine
