#pragma once
// What the engine needs of the custom video input (plugin id 9).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class CustomVideoPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
