#pragma once
// What the engine needs of the audio device (plugin id 0).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class AudioDevicePluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
