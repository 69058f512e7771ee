#pragma once
// What the engine needs of the custom video input (plugin id 9).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class CustomVideoPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Removes the stream's record; 0, also for ids not registered.
  virtual int32_t UnInitReq(int32_t stream_id) = 0;
  // The stream's texture id; 0 when the id is not registered.
  virtual int32_t GetTextureId(int32_t stream_id) = 0;
  // -1 when the id is not present; 0.
  virtual int32_t UpdateResolution(int32_t stream_id, int32_t width, int32_t height) = 0;
};

}  // namespace avcore
