#pragma once
// What the engine needs of the camera capture (plugin id 4).
#include <cstdint>
#include <memory>

#include "foundation/plugin_interface.h"

namespace avcore {

// Capture initialisation request, fields in this order.
struct CaptureInitReq {
  int32_t camera = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t reserved0 = 0;
  int32_t fps = 0;
  // 1 means 270 degrees, 2 means 90 degrees.
  int32_t orientation = 0;
  int32_t capture_reserve = 0;
  int32_t kind = 8;
  bool auto_focus = false;
  bool torch = false;
  bool reserved1 = false;
  float exposure = 0.0f;
  bool reserved2 = false;
};

// A camera setting: 0 switch camera, 1 auto focus (flag), 2 focus at (x, y)
// then auto focus (flag), 3 zoom (value), 4 torch (flag), 5 exposure (value).
struct CameraParam {
  int32_t kind = 0;
  bool flag = false;
  float x = 0.0f;
  float y = 0.0f;
  float value = 0.0f;
};

class CaptureVideoPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // 0 (also when initialised already), -2 for a null request, 0x10005003
  // when the camera cannot be opened.
  virtual int32_t CaptureInit(std::shared_ptr<CaptureInitReq> request) = 0;
  // The first argument is ignored.
  virtual int32_t CaptureStart(uint64_t reserved, int64_t frame_view_id) = 0;
  virtual int32_t CaptureStop() = 0;
  virtual int32_t CapturePause() = 0;
  virtual int32_t CaptureResume() = 0;
  virtual int32_t CaptureDestory() = 0;
  virtual bool IsPaused() = 0;
  // Measured capture frame rate over the last window of at least one second.
  virtual int32_t GetCaptureFps() = 0;
  // Sets the camera frame rate (frame interval 1000 / fps ms).
  virtual void SetFrameRate(int32_t fps) = 0;
  virtual int64_t GetLastFrameTimeMs() = 0;
  // Runs on the caller's thread; 0x10005001 before CaptureInit.
  virtual int32_t SetCameraParam(const CameraParam& param) = 0;
  virtual float GetCameraMaxZoom() = 0;
  virtual float GetCameraExposure() = 0;
  virtual float GetCameraMinExposure() = 0;
  virtual float GetCameraMaxExposure() = 0;
};

}  // namespace avcore
