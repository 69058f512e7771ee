// Add-on description files (config.json of an add-on folder).
#include <cstddef>
#include <cstdint>

#include "render/adons_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = avcore::ParseAdonsConfigText("/nonexistent", reinterpret_cast<const char*>(data), size);
  if (config) {
    // Every picture a frame names has its path.
    for (int32_t p : config->frame_pictures) {
      if (p < 0 || static_cast<size_t>(p) >= config->picture_paths.size()) __builtin_trap();
    }
    if (config->frame_times.size() != config->frame_pictures.size()) __builtin_trap();
  }
  return 0;
}
