#pragma once
// What the engine needs of the render plugin (plugin id 6).
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/plugin_interface.h"

namespace avcore {

// An output picture of the render plugin: 32-bit RGBA rows.
class SnapshotImage {
 public:
  virtual ~SnapshotImage() = default;

  std::vector<uint8_t> rgba;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};

// Receives the pictures of a snapshot request.
class ISnapshotCallback {
 public:
  virtual int32_t OnSnapshot(std::shared_ptr<SnapshotImage> picture) = 0;
  virtual ~ISnapshotCallback() = default;
};

class VideoRenderPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

}  // namespace avcore
