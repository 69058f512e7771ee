#pragma once
// What the engine needs of the video encoder (plugin id 5).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class VideoEncoderPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Drops the queued frames.
  virtual void ClearFrameQueue() = 0;
};

}  // namespace avcore
