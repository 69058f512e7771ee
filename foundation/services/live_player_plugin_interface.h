#pragma once
// What the engine needs of the background-music live player (plugin id 2).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class LivePlayerPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Asks the player for the next playout block of that format and size;
  // called on the engine queue.
  virtual void NeedMorePlayData(int32_t channels, int32_t sample_rate,
                                int32_t bytes) = 0;
};

}  // namespace avcore
