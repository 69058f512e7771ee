/*
 * Passes camera operations down to one Video_Capture_Objc and brings its output back up. Create
 * hands out the shared instance, whose constructor gives the camera a CaptureCallback record
 * pointing back to it. Frames and errors enter through that record's static functions, go to the
 * VideoCapture it names, and end at the callback set with SetCallBack. Frames that find no
 * callback are counted as stopped at the capture stage.
 */
#include "video/capture/video_capture.h"

#include <mutex>

#include "foundation/picture_ledger.h"
#include "video/capture/video_capture_objc.h"

namespace avbase {

VideoCaptureInterface* VideoCaptureInterface::Create(int type) {
  return type == 0 ? VideoCapture::GetInstance() : nullptr;
}

VideoCapture* VideoCapture::GetInstance() {
  static std::once_flag once;
  static VideoCapture* instance = nullptr;
  // Lives until the process ends.
  std::call_once(once, [] { instance = new VideoCapture(); });
  return instance;
}

void CaptureCallback::OnOutputBuffer(CaptureCallback* record, VideoFrame* frame) {
  if (record && record->capture) record->capture->OnOutputBuffer(frame);
}

void CaptureCallback::OnCaptureError(CaptureCallback* record, int code) {
  if (record && record->capture) record->capture->OnCaptureError(code);
}

VideoCapture::VideoCapture()
    : camera_(std::make_unique<Video_Capture_Objc>("")), callbackRecord_(new CaptureCallback{this}) {
  camera_->setCallBack(callbackRecord_);
}

// The order matters: the camera is detached and destroyed before the record is deleted, because it
// was given the record's raw address.
VideoCapture::~VideoCapture() {
  camera_->setCallBack(nullptr);
  camera_.reset();
  delete callbackRecord_;
}

CaptureParams VideoCapture::MakeCaptureParams(const VideoCaptureConfig& c) {
  CaptureParams p;
  p.fps = c.fps;
  p.width = c.width;
  p.height = c.height;
  p.deviceName = c.deviceName;
  // Only 1 selects the front camera; 0, 2 or any other value gives the back one.
  p.useFront = c.camera == 1;
  p.captureFormat = kCaptureFormat420f;
  p.rotation = c.rotation;
  p.exposure = static_cast<float>(c.exposure);
  p.autoFocus = c.autoFocus;
  p.torchOn = c.torch;
  p.zoom = c.zoom;
  p.outputType = c.outputType;
  p.mirror = c.mirror;
  p.business = c.business;
  return p;
}

int VideoCapture::InitCapture(const VideoCaptureConfig& config) {
  return camera_->initCapture(MakeCaptureParams(config));
}
void VideoCapture::UnInitCapture() { camera_->UnInitCapture(); }
// The 0 says nothing about success, since startCapture's outcome isn't passed on; errors the
// camera reports arrive through OnCaptureError.
int VideoCapture::StartCapture() {
  camera_->startCapture();
  return 0;
}
void VideoCapture::StopCapture() { camera_->stopCapture(); }
bool VideoCapture::IsCapturing() { return camera_->isCapturing(); }
bool VideoCapture::GetVideoPermissionInfo() { return camera_->getVideoPermissionInfo(); }
bool VideoCapture::IsCameraTorchSupported() { return camera_->IsCameraTorchSupported(); }
int VideoCapture::SetTorch(bool on) { return camera_->SetTorch(on); }
bool VideoCapture::IsCameraFlash() { return camera_->IsCameraFlash(); }
float VideoCapture::GetCameraMaxZoomFactor() { return camera_->GetCameraMaxZoomFactor(); }
int VideoCapture::SetCameraZoom(float zoom) { return camera_->SetCameraZoom(zoom); }
void VideoCapture::SetCameraFPS(int fps) { camera_->SetCameraFPS(fps); }
float VideoCapture::GetCurrentZoom() { return camera_->GetCurrentZoom(); }
float VideoCapture::GetCurrentExposure() { return camera_->GetCurrentExposure(); }
float VideoCapture::GetMinExposure() { return camera_->GetMinExposure(); }
float VideoCapture::GetMaxExposure() { return camera_->GetMaxExposure(); }
int VideoCapture::SetExposure(float bias) { return camera_->SetExposure(bias); }
int VideoCapture::SetDeviceByName(const std::string& name) { return camera_->SetDeviceByName(name); }
int VideoCapture::SetDeviceById(const std::string& id) { return camera_->SetDeviceById(id); }
std::vector<VideoSize> VideoCapture::GetSupportedResolution(int front) {
  std::vector<VideoSize> result;
  for (const VideoSize& s : camera_->GetSupportedResolution(front)) result.push_back(s);
  return result;
}
// One format with the value 0, not an empty list: the braces pick the vector's initializer-list
// constructor.
std::vector<int> VideoCapture::GetSupportedFormats() { return {0}; }
// The callback is borrowed, and null detaches it. A delivery that has already loaded the old
// pointer still uses it, so the old object must outlive that call.
void VideoCapture::SetCallBack(VideoCaptureCallBack* callback) { callback_ = callback; }
int VideoCapture::SetDeviceOrientationMode(int mode) { return camera_->SetDeviceOrientationMode(mode); }
int VideoCapture::SwitchCamera() {
  camera_->SwitchCamera();
  return 0;
}
int VideoCapture::GetCameraSource() { return camera_->GetCameraSource(); }
bool VideoCapture::IsCameraExposurePointSupported() { return camera_->IsCameraExposurePointSupported(); }
int VideoCapture::SetCameraExposurePoint(float x, float y) { return camera_->SetCameraExposurePoint(x, y); }
int VideoCapture::Pause() { return camera_->Pause(); }
int VideoCapture::Resume() { return camera_->Resume(); }
bool VideoCapture::IsCameraFocusPointSupported() { return camera_->IsCameraFocusPointSupported(); }
int VideoCapture::SetCameraFocusPoint(float x, float y) { return camera_->SetCameraFocusPoint(x, y); }
bool VideoCapture::IsCameraAutoFocus() { return camera_->IsCameraAutoFocus(); }
bool VideoCapture::IsCameraAutoFocusFaceModeSupported() {
  return camera_->isCameraAutoFocusFaceModeSupported();
}
bool VideoCapture::SetCameraAutoFocusFaceModeEnabled(bool enabled) {
  return camera_->setCameraAutoFocusFaceModeEnabled(enabled);
}
int VideoCapture::RestartCapture() {
  camera_->restartCapture();
  return 0;
}

void VideoCapture::OnOutputBuffer(VideoFrame* frame) {
  // Loaded once into a local, so the null test and the call use the same pointer even if
  // SetCallBack runs in between.
  VideoCaptureCallBack* cb = callback_.load();
  if (cb) {
    cb->OnFrame(frame);
  } else {
    // No capture plugin takes pictures: it has gone with its push.
    avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kStop);
  }
}

void VideoCapture::OnCaptureError(int code) {
  VideoCaptureCallBack* cb = callback_.load();
  // The camera supplies no detail, so 0 is passed; without a callback the error is dropped
  // uncounted.
  if (cb) cb->OnCaptureError(code, 0);
}

}  // namespace avbase
