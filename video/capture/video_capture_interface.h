#pragma once
// The camera as the media graph sees it: one abstract interface with a single
// process-wide implementation, and the callback that receives its frames.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/media/video_frame.h"

namespace avbase {

struct VideoCaptureConfig {
  std::string deviceName;
  int32_t camera = 0;  // 1 front, other values back
  bool autoFocus = false;
  bool torch = false;
  float zoom = 1.0f;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t rotation = 0;    // 0, 90, 180, 270, or 1000 to follow the device
  int32_t outputType = 1;  // 0 pixel buffer, 1 NV12 copy, 2 I420
  int32_t exposure = 0;
  bool mirror = false;
  int32_t business = 0;  // 1 monotonic clock, other values wall clock
};

struct VideoSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const VideoSize& o) const { return width == o.width && height == o.height; }
};

inline constexpr int32_t kCaptureFormat420f = 0x34323066;

// What the camera class receives from InitCapture.
struct CaptureParams {
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string deviceName;
  bool useFront = false;
  int32_t captureFormat = kCaptureFormat420f;
  int32_t rotation = 0;
  std::string sessionPreset;  // carried, not applied
  float exposure = 0.0f;
  bool autoFocus = false;  // carried, not applied
  bool torchOn = false;
  float zoom = 1.0f;
  int32_t outputType = 1;
  bool mirror = false;
  int32_t business = 0;
};

// Error codes the camera reports through OnCaptureError.
enum CaptureErrorCode : int {
  kCaptureErrorRuntime = 1,         // session runtime error in the foreground
  kCaptureErrorNoDevice = 2,        // no camera to open
  kCaptureErrorInputRefused = 3,    // the camera's input cannot be made or added
  kCaptureErrorOutputRefused = 4,   // the video output cannot be added
  kCaptureErrorLockFailed = 5,      // the camera cannot be locked to start
};

class VideoCaptureInterface {
 public:
  class VideoCaptureCallBack {
   public:
    virtual ~VideoCaptureCallBack() = default;
    // The frame is lent for the call only.
    virtual void OnFrame(VideoFrame* frame) = 0;
    virtual void OnCaptureError(int code, int detail) = 0;
  };

  // Type 0: the process-wide camera; any other type: null.
  static VideoCaptureInterface* Create(int type);

  virtual ~VideoCaptureInterface() = default;
  virtual int InitCapture(const VideoCaptureConfig& config) = 0;
  virtual void UnInitCapture() = 0;
  virtual int StartCapture() = 0;
  virtual void StopCapture() = 0;
  virtual bool IsCapturing() = 0;
  virtual bool GetVideoPermissionInfo() = 0;
  virtual void Reserved() = 0;
  virtual bool IsCameraTorchSupported() = 0;
  virtual int SetTorch(bool on) = 0;
  virtual bool IsCameraFlash() = 0;
  virtual float GetCameraMaxZoomFactor() = 0;
  virtual int SetCameraZoom(float zoom) = 0;
  virtual void SetCameraFPS(int fps) = 0;
  virtual float GetCurrentZoom() = 0;
  virtual float GetCurrentExposure() = 0;
  virtual float GetMinExposure() = 0;
  virtual float GetMaxExposure() = 0;
  virtual int SetExposure(float bias) = 0;
  virtual int SetDeviceByName(const std::string& name) = 0;
  virtual int SetDeviceById(const std::string& id) = 0;
  virtual std::vector<VideoSize> GetSupportedResolution(int front) = 0;
  virtual std::vector<int> GetSupportedFormats() = 0;
  virtual void SetCallBack(VideoCaptureCallBack* callback) = 0;
  virtual int SetDeviceOrientationMode(int mode) = 0;
  virtual int SwitchCamera() = 0;
  virtual int GetCameraSource() = 0;
  virtual bool IsCameraExposurePointSupported() = 0;
  virtual int SetCameraExposurePoint(float x, float y) = 0;
  virtual int Pause() = 0;
  virtual int Resume() = 0;
  virtual bool IsCameraFocusPointSupported() = 0;
  virtual int SetCameraFocusPoint(float x, float y) = 0;
  virtual bool IsCameraAutoFocus() = 0;
  virtual bool IsCameraAutoFocusFaceModeSupported() = 0;
  virtual bool SetCameraAutoFocusFaceModeEnabled(bool enabled) = 0;
  virtual int RestartCapture() = 0;
  virtual void OnOutputBuffer(VideoFrame* frame) = 0;
  virtual void OnCaptureError(int code) = 0;
};

class VideoCapture;

// The record the camera class calls back through.
struct CaptureCallback {
  VideoCapture* capture = nullptr;
  static void OnOutputBuffer(CaptureCallback* record, VideoFrame* frame);
  static void OnCaptureError(CaptureCallback* record, int code);
};

}  // namespace avbase
