#pragma once
// What the engine needs of the video canvas (plugin id 7).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class VideoCanvasPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
