#pragma once
// What the engine needs of the sharpen plugin (plugin id 14).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class VideoSharpProcessPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
