// The default plugin factory: the real plugin classes that exist. Kept out of
// lumen_engine so that the engine links no plugin library.
#include "engine/native_live_pusher.h"
#include "engine/plugin_factory.h"
#include "video/capture/capture_video_plugin.h"

namespace engine {

PluginFactory MakeDefaultPluginFactory() {
  PluginFactory factory;
  factory.capture = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::CaptureVideoPlugin>(owner, id);
  };
  return factory;
}

NativeLivePusher::NativeLivePusher() : NativeLivePusher(MakeDefaultPluginFactory()) {}

}  // namespace engine
