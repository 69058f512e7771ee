#pragma once
// What the engine needs of the audio process plugin (mixer) (plugin id 1).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class AudioProcessPlugin2Interface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
