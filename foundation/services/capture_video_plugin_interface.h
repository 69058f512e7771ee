#pragma once
// What the engine needs of the camera capture (plugin id 4).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class CaptureVideoPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Measured capture frame rate over the last window of at least one second.
  virtual int32_t GetCaptureFps() = 0;
  // Sets the camera frame rate (frame interval 1000 / fps ms).
  virtual void SetFrameRate(int32_t fps) = 0;
};

}  // namespace avcore
