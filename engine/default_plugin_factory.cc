// The default plugin factory: the real plugin classes that exist. Kept out of
// lumen_engine so that the engine links no plugin library.
#include "engine/native_live_pusher.h"
#include "engine/plugin_factory.h"
#include "publish/rtmp_pusher_plugin.h"

namespace engine {

PluginFactory MakeDefaultPluginFactory() {
  PluginFactory factory;
  factory.rtmp_pusher = [](avcore::MicroCoreHandler* owner, uint32_t id,
                           const std::string& identity) {
    return avcore::MakeRtmpPusherPlugin(owner, id, identity);
  };
  return factory;
}

NativeLivePusher::NativeLivePusher() : NativeLivePusher(MakeDefaultPluginFactory()) {}

}  // namespace engine
