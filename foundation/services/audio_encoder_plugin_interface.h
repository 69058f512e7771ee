#pragma once
// What the engine needs of the audio encoder (plugin id 3).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class AudioEncoderPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
