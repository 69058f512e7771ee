#pragma once
// What the engine needs of the detect plugin (plugin id 13).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class VideoDetectPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
