#pragma once
// What the engine needs of the detect plugin (plugin id 13).
#include <cstdint>
#include <memory>

#include "foundation/plugin_interface.h"

namespace avcore {

// The application's frame detector as the detect plugin drives it.
class ICustomDetector {
 public:
  virtual ~ICustomDetector() = default;
  virtual int32_t Create() { return 0; }
  // One in-memory frame, on the detect plugin's queue.
  virtual int32_t Process(const uint8_t* /*data*/, int32_t /*width*/, int32_t /*height*/,
                          int32_t /*rotation*/, int32_t /*format*/, int64_t /*extra*/) {
    return 0;
  }
  virtual int32_t Destroy() { return 0; }
};

class VideoDetectPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Keeps the detector and the frame size and calls its Create; 0.
  virtual int32_t SetDetector(std::shared_ptr<ICustomDetector> detector, int32_t width,
                              int32_t height) = 0;
  // Calls the detector's Destroy (the detector stays stored); 0.
  virtual int32_t ReleaseDetector() = 0;
  virtual void SetResolution(int32_t width, int32_t height) = 0;
};

}  // namespace avcore
