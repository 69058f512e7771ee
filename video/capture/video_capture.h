/*
 * Control runs down from the interface overrides to camera_, and results run up from the camera
 * through callbackRecord_ to OnOutputBuffer or OnCaptureError, then to callback_. InitCapture
 * first turns the interface configuration into the camera's own parameters. The class owns the
 * camera and the record but only borrows the callback.
 */
#pragma once
// The process-wide camera object: forwards each operation to the camera class
// and hands its frames and errors to one registered callback.
#include <atomic>
#include <memory>

#include "video/capture/video_capture_interface.h"

// Declared in the global namespace and left incomplete here, so the destructor that frees camera_
// must be defined where the full class is visible.
class Video_Capture_Objc;

namespace avbase {

class VideoCapture : public VideoCaptureInterface {
 public:
  static VideoCapture* GetInstance();

  VideoCapture();
  ~VideoCapture() override;

  int InitCapture(const VideoCaptureConfig& config) override;
  void UnInitCapture() override;
  int StartCapture() override;
  void StopCapture() override;
  bool IsCapturing() override;
  bool GetVideoPermissionInfo() override;
  // Does nothing; it only fills the interface's pure virtual slot.
  void Reserved() override {}
  bool IsCameraTorchSupported() override;
  int SetTorch(bool on) override;
  bool IsCameraFlash() override;
  float GetCameraMaxZoomFactor() override;
  int SetCameraZoom(float zoom) override;
  void SetCameraFPS(int fps) override;
  float GetCurrentZoom() override;
  float GetCurrentExposure() override;
  float GetMinExposure() override;
  float GetMaxExposure() override;
  int SetExposure(float bias) override;
  int SetDeviceByName(const std::string& name) override;
  int SetDeviceById(const std::string& id) override;
  std::vector<VideoSize> GetSupportedResolution(int front) override;
  std::vector<int> GetSupportedFormats() override;
  void SetCallBack(VideoCaptureCallBack* callback) override;
  int SetDeviceOrientationMode(int mode) override;
  int SwitchCamera() override;
  int GetCameraSource() override;
  bool IsCameraExposurePointSupported() override;
  int SetCameraExposurePoint(float x, float y) override;
  int Pause() override;
  int Resume() override;
  bool IsCameraFocusPointSupported() override;
  int SetCameraFocusPoint(float x, float y) override;
  bool IsCameraAutoFocus() override;
  bool IsCameraAutoFocusFaceModeSupported() override;
  bool SetCameraAutoFocusFaceModeEnabled(bool enabled) override;
  int RestartCapture() override;
  void OnOutputBuffer(VideoFrame* frame) override;
  void OnCaptureError(int code) override;

  // Builds the camera class's parameters from an interface configuration.
  static CaptureParams MakeCaptureParams(const VideoCaptureConfig& config);
  // Borrowed: the pointer is valid only as long as this object.
  Video_Capture_Objc* camera() const { return camera_.get(); }

 private:
  std::unique_ptr<Video_Capture_Objc> camera_;
  // Owned through a raw pointer and deleted in the destructor, after the camera.
  CaptureCallback* callbackRecord_;
  // Atomic so that registering a callback and delivering a frame may happen on different threads.
  std::atomic<VideoCaptureCallBack*> callback_{nullptr};
};

}  // namespace avbase
