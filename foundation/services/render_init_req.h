#pragma once
// Render initialisation request (a message of type -1).
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

struct RenderInitReq : public PluginMsg {
  RenderInitReq() : PluginMsg(static_cast<uint64_t>(-1)) {}

  int32_t width = 0;
  int32_t height = 0;
  // 3 camera path, 5 software-encoder or sharpened path.
  int32_t render_mode = 3;
  bool first = false;
  bool shared_gl_context = false;
};

}  // namespace avcore
