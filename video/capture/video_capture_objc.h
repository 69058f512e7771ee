#pragma once
// The platform camera class: owns the capture session, the camera device and
// its input, the video data output and the metadata output, and turns the
// camera interface's requests into session calls, mostly on its camera queue
// "org.CameraCaptureQueue".
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/serial_task_queue.h"
#include "platform/camera/camera.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "video/capture/video_capture_interface.h"

// One pixel buffer waiting for the output queue; the backlog holds a
// reference to the buffer.
struct PixelBufferObject {
  plat::PixelBuffer* pixel_buffer = nullptr;
  int32_t source = 0;  // 1 front camera, 0 otherwise
};

// A point of interest in camera coordinates.
struct CameraPoint {
  double x = 0;
  double y = 0;
};

class Video_Capture_Objc : public plat::VideoDataOutputDelegate,
                           public plat::MetadataOutputDelegate {
 public:
  // initWithDeviceName:
  explicit Video_Capture_Objc(const std::string& device_name);
  ~Video_Capture_Objc() override;
  Video_Capture_Objc(const Video_Capture_Objc&) = delete;
  Video_Capture_Objc& operator=(const Video_Capture_Objc&) = delete;

  int initCapture(avbase::CaptureParams params);
  void UnInitCapture();
  void setCallBack(avbase::CaptureCallback* callback);
  bool isCapturing();
  bool getVideoPermissionInfo();
  void startCapture();
  void stopCapture();
  void restartCapture();
  void SwitchCamera();
  // Wait for the camera queue; never call them from it. 0, or -1 on failure.
  int SetDeviceByName(const std::string& name);
  int SetDeviceById(const std::string& id);
  void addObserver();
  void removeObserver();

  // Format and frame-rate choice.
  void disposeCaptureOutputFormat();
  void SetCameraFPS(int fps);
  void useDefaultSessionResolution();
  std::vector<avbase::VideoSize> GetSupportedResolution(int front);
  std::vector<avbase::VideoSize> GetSupportedResolution();

  // Controls.
  std::vector<std::map<std::string, std::string>> deviceNameArray();
  std::vector<std::string> EnumerateAllCaptureDevices();
  // Preview coordinates (0..1) to the camera's point-of-interest coordinates.
  CameraPoint AdjustPoint(float x, float y);
  int SetCameraFocusPointInternal(float x, float y);
  int GetCameraSource();
  int SetDeviceOrientationMode(int mode);
  int UpdateOrientation();
  int SetTorch(bool on);
  int SetExposure(float bias);
  int ResetCameraExposureConfiguration();
  int ResetCameraFocusConfiguration();
  bool isCameraAutoFocusFaceModeSupported();
  bool setCameraAutoFocusFaceModeEnabled(bool enabled);
  bool IsCameraTorchSupported();
  bool IsCameraFlash();
  float GetCameraMaxZoomFactor();
  int SetCameraZoom(float zoom);
  float GetCurrentZoom();
  float GetCurrentExposure();
  float GetMinExposure();
  float GetMaxExposure();
  bool IsCameraExposurePointSupported();
  int SetCameraExposurePoint(float x, float y);
  bool IsCameraFocusPointSupported();
  int SetCameraFocusPoint(float x, float y);
  bool IsCameraAutoFocus();
  int Pause();
  int Resume();

  // Application and session event handlers.
  void applicationWillBecomeActive();
  void applicationWillBecomeBackground();
  void handleCaptureSessionInterruption(const plat::Notification& notification);
  void handleCaptureSessionInterruptionEnded(const plat::Notification& notification);
  void deviceOrientationDidChange();

  // Delegates (camera queue).
  void captureOutputDidOutputSampleBuffer(plat::CaptureVideoDataOutput* output,
                                          plat::SampleBuffer* sample,
                                          plat::CaptureConnection* connection) override;
  void captureOutputDidDropSampleBuffer(plat::CaptureVideoDataOutput* output,
                                        plat::SampleBuffer* sample,
                                        plat::CaptureConnection* connection) override;
  void captureOutputDidOutputMetadataObjects(
      const std::vector<plat::MetadataFaceObject>& faces) override;

  // Frame output: the output task and the delivery of one buffer (output
  // queue, mutex_ held, buffer retained by the caller).
  void OutputVideoFrame();
  void onOutputBuffer(plat::PixelBuffer* pb, int source);

  // Largest backlog seen since the last start.
  size_t MaxBacklogSeen() const { return max_backlog_.load(); }
  // Drops `drop` of every `of` pictures the camera delivers, first thing in
  // the delivery and without counting them in the picture ledger: a silent
  // loss the push tests must catch. (0, 1) or any `drop` <= 0 ends it.
  static void SetDropCapturedPicturesForTesting(int drop, int of);

  // For tests: the clock of focus times (ms); null restores rtc::SystemTimeMillis.
  void SetClockForTesting(std::function<int64_t()> clock);
  std::shared_ptr<avcore::SerialTaskQueue> OutputQueueForTesting();
  size_t BacklogForTesting();
  bool CaptureInterruptForTesting() const { return _CaptureInterrupt.load(); }
  bool FocusPointSetForTesting() const { return _isFocusPointSet.load(); }
  bool FaceFocusEnabledForTesting() const { return _isAutoFocusFaceModeEnabled.load(); }
  float ZoomForTesting() const { return _zoom.load(); }
  bool TorchOnForTesting() const { return _torchOn.load(); }
  int64_t CaptureOrientationForTesting() const { return _captureOrientation.load(); }
  int OrientationModeForTesting() const { return _orientaionMode.load(); }
  // For tests: called with every sample buffer the delegate receives.
  void SetSampleBufferHookForTesting(std::function<void(plat::SampleBuffer*)> hook);
  int CaptureStateForTesting() const { return _CaptureState.load(); }
  bool StartCaptureInBackgroundErrorForTesting() const { return _StartCaptureInBackgroundError.load(); }
  bool UseFrontForTesting() const { return _useFront.load(); }
  std::shared_ptr<plat::CaptureSession> SessionForTesting();
  std::shared_ptr<plat::DispatchQueue> CamQueueForTesting() const { return _camQueue; }
  // Returns once the camera, observer and main queues ran what they hold.
  void DrainForTesting();

 private:
  void SetUpSession(avbase::CaptureParams params);
  // The start work of startCapture, on the camera queue.
  void StartOnQueue();
  void HandleRuntimeError(const plat::Notification& notification);
  void ReportError(int code);
  avbase::CaptureParams CaptureConfig() const;
  void ApplyMirror(bool front);
  std::shared_ptr<plat::CaptureVideoDataOutput> VideoOutput();
  bool IsLive();
  std::string Prefix(const char* tag) const;
  // Replaces the session's input with one for `device`; on failure the old
  // input stays (or is put back). True on success.
  bool ReplaceInput(const std::shared_ptr<plat::CaptureDevice>& device, const char* failure_log);

  std::vector<uint64_t> observers;
  std::shared_ptr<plat::CaptureSession> _session;
  std::shared_ptr<plat::CaptureDevice> _captureDevice;
  std::shared_ptr<plat::CaptureDeviceInput> _captureInput;
  std::shared_ptr<plat::CaptureVideoDataOutput> captureOutput;
  std::shared_ptr<plat::CaptureMetadataOutput> _metadataOutput;
  std::atomic<avbase::CaptureCallback*> captureCB{nullptr};
  int64_t NowMs();
  // Releases every waiting buffer; mutex_ held.
  void ClearBacklog();

  std::atomic<int64_t> _lastTick{0};
  std::atomic<int32_t> _fpsCount{0};
  std::atomic<bool> _fpsStatis{false};
  std::atomic<bool> _firstFrameCaptured{false};
  std::shared_ptr<avcore::SerialTaskQueue> _serial_task_q;
  std::recursive_mutex mutex_;
  std::deque<PixelBufferObject> _outputArray;
  std::atomic<size_t> max_backlog_{0};
  std::atomic<bool> _leaveThread{true};
  std::atomic<int> _CaptureState{0};
  std::atomic<bool> _StartCaptureInBackgroundError{false};
  std::atomic<bool> _CaptureInterrupt{false};
  std::atomic<bool> _isPaused{false};
  // Written by the caller, read on the camera queue: under config_mu_.
  mutable std::mutex config_mu_;
  avbase::CaptureParams _captureConfig;
  std::atomic<bool> _isDeviceOrientationObserverSet{false};
  std::atomic<bool> _isFocusPointSet{false};
  std::atomic<bool> _isAutoFocusFaceModeEnabled{false};
  std::atomic<bool> _useFront{false};
  std::atomic<bool> _torchOn{false};
  std::atomic<int32_t> _capWidth{0};
  std::atomic<int32_t> _capHeight{0};
  std::atomic<int32_t> _capFramerate{0};
  std::atomic<int32_t> _outputType{1};
  std::atomic<int32_t> business_{0};
  std::atomic<int32_t> _orientaionMode{0};
  std::atomic<float> _zoom{1.0f};
  float _exposure = 0.0f;
  std::vector<std::map<std::string, std::string>> _deviceNameArray;
  std::string _deviceName;
  std::shared_ptr<plat::DispatchQueue> _camQueue;
  std::atomic<int64_t> _captureOrientation{1};
  std::atomic<int64_t> _lastFocusTime{0};
  std::atomic<double> _focusPoint[2] = {0.5, 0.5};
  std::function<int64_t()> clock_;

  // Guards the session objects shared with the caller's thread and handlers.
  std::mutex objects_mu_;
  std::shared_ptr<plat::DispatchQueue> observer_queue_;
  std::function<void(plat::SampleBuffer*)> sample_hook_;
};
