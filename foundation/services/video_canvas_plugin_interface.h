#pragma once
// What the engine needs of the video canvas (plugin id 7).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class VideoCanvasPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Makes the canvas's own GL context current for its queue; null on failure.
  virtual void* AttachGLContext(int32_t reserved) = 0;
  virtual int32_t Initial(int32_t reserved, int32_t pixel_format, int32_t width,
                          int32_t height) = 0;
  virtual void SetOutputResolution(int32_t width, int32_t height) = 0;
  virtual void DetachGLContext() = 0;
  virtual int32_t Uninit() = 0;
};

}  // namespace avcore
