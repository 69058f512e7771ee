#pragma once
// What the engine needs of the custom video input (plugin id 9).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

// One source of application video: the main stream (id 0) or a mixed stream
// (the id its render view got). Filled by the engine.
struct CustomVideoSourceConfig {
  int32_t width = 0;  // configured size; UpdateResolution changes it
  int32_t height = 0;
  int32_t stride = 0;
  int32_t fps = 0;
  int32_t rotation = 0;
  int32_t format = 0;  // ImageFormat given to every frame of the source
  int32_t reserved = 0;
  int32_t texture_id = 0;
  float x = 0.0f;  // normalised placement of a mixed picture
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  bool adjust = false;
};
// The engine's name of the record.
using MixVideoStreamParam = CustomVideoSourceConfig;

class CustomVideoPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Registers the source, replacing the description of a known id; 0.
  virtual int32_t InitReq(int32_t stream_id, const CustomVideoSourceConfig& config) = 0;
  // Removes the stream's record; 0, also for ids not registered.
  virtual int32_t UnInitReq(int32_t stream_id) = 0;
  // The stream's texture id; 0 when the id is not registered.
  virtual int32_t GetTextureId(int32_t stream_id) = 0;
  // -1 when the id is not present; 0.
  virtual int32_t UpdateResolution(int32_t stream_id, int32_t width, int32_t height) = 0;
};

}  // namespace avcore
