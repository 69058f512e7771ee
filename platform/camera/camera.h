#pragma once
// Camera stand-in: capture devices with formats, frame-rate ranges, zoom,
// focus, exposure and torch as state; device inputs; a capture session with
// a video data output and a metadata output. A running session makes NV12
// full-range pictures of a moving pattern (or plays a Y4M file) at the active
// size and frame duration and hands them to the output's delegate on its
// queue. Every call and property set is written to a call log; failures,
// interruptions and device changes can be injected.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/pixel_buffer/sample_buffer.h"

namespace plat {

inline constexpr uint32_t kMediaSubType420v = 0x34323076;
inline constexpr uint32_t kMediaSubType420f = 0x34323066;

enum CaptureDevicePosition : int { kCapturePositionUnspecified = 0, kCapturePositionBack = 1,
                                   kCapturePositionFront = 2 };
enum CaptureFocusMode : int { kFocusModeLocked = 0, kFocusModeAutoFocus = 1,
                              kFocusModeContinuousAutoFocus = 2 };
enum CaptureExposureMode : int { kExposureModeLocked = 0, kExposureModeAutoExpose = 1,
                                 kExposureModeContinuousAutoExposure = 2, kExposureModeCustom = 3 };
enum CaptureTorchMode : int { kTorchModeOff = 0, kTorchModeOn = 1, kTorchModeAuto = 2 };
// Orientation of a connection: 1 portrait, 2 portrait upside down,
// 3 landscape right (the sensor's own), 4 landscape left.
enum CaptureVideoOrientation : int { kVideoOrientationPortrait = 1,
                                     kVideoOrientationPortraitUpsideDown = 2,
                                     kVideoOrientationLandscapeRight = 3,
                                     kVideoOrientationLandscapeLeft = 4 };

// Session presets the stand-in accepts.
extern const char kSessionPreset640x480[];
extern const char kSessionPreset1280x720[];
extern const char kSessionPreset352x288[];

// The stand-in posts its session and device notifications (names in
// platform/notify) on the default centre, from the thread that causes them.
inline constexpr int kCaptureErrorMediaServicesWereReset = -11819;

// Raised by setters that need the configuration lock, and by an active-format
// set that was told to fail.
class CameraException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A media time: value / timescale seconds; all zero means "default".
struct CameraTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool IsZero() const { return value == 0 && timescale == 0; }
  bool operator==(const CameraTime& o) const { return value == o.value && timescale == o.timescale; }
};

struct FrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;
  CameraTime minFrameDuration;  // 1 / maxFrameRate
  CameraTime maxFrameDuration;  // 1 / minFrameRate
};
FrameRateRange MakeFrameRateRange(int min_fps, int max_fps);

struct CameraFormat {
  uint32_t mediaSubType = kMediaSubType420v;
  int width = 0;
  int height = 0;
  std::vector<FrameRateRange> videoSupportedFrameRateRanges;
  float videoMaxZoomFactor = 16.0f;
};

// Call log of the stand-in, for tests.
class CameraCallLog {
 public:
  static void Add(const std::string& line);
  static std::vector<std::string> Lines();
  static void Clear();
  // Index of the first line at or after `from` that starts with `prefix`, or -1.
  static int Find(const std::string& prefix, int from = 0);
  static int Count(const std::string& prefix);
};

class CaptureDevice {
 public:
  CaptureDevice(std::string unique_id, std::string name, CaptureDevicePosition position,
                std::vector<CameraFormat> formats);

  const std::string& uniqueID() const { return unique_id_; }
  const std::string& localizedName() const { return name_; }
  CaptureDevicePosition position() const { return position_; }
  const std::vector<CameraFormat>& formats() const { return formats_; }

  // Configuration lock; may be refused (InjectLockFailure). Any thread.
  bool lockForConfiguration();
  void unlockForConfiguration();
  bool IsLockedForConfiguration() const;

  // Index into formats(), or -1 before the first set.
  int activeFormatIndex() const;
  std::optional<CameraFormat> activeFormat() const;
  // Needs the lock; throws CameraException when told to (InjectFormatException).
  void setActiveFormat(const CameraFormat& format);
  CameraTime activeVideoMinFrameDuration() const;
  CameraTime activeVideoMaxFrameDuration() const;
  // Needs the lock; a zero time restores the default (1/30 s).
  void setActiveVideoMinFrameDuration(CameraTime t);
  void setActiveVideoMaxFrameDuration(CameraTime t);

  // Capability flag standing in for "responds to the zoom factor".
  bool supportsVideoZoomFactor() const { return supports_zoom_; }
  float videoZoomFactor() const;
  void setVideoZoomFactor(float factor);  // needs the lock

  bool isFocusPointOfInterestSupported() const { return true; }
  bool isFocusModeSupported(int mode) const { return mode >= 0 && mode <= 2; }
  int focusMode() const;
  void setFocusMode(int mode);  // needs the lock
  void setFocusPointOfInterest(double x, double y);
  bool isExposurePointOfInterestSupported() const { return true; }
  bool isExposureModeSupported(int mode) const { return mode >= 0 && mode <= 3; }
  int exposureMode() const;
  void setExposureMode(int mode);
  void setExposurePointOfInterest(double x, double y);
  float exposureTargetBias() const;
  float minExposureTargetBias() const { return -8.0f; }
  float maxExposureTargetBias() const { return 8.0f; }
  void setExposureTargetBias(float bias);  // needs the lock

  bool hasTorch() const { return position_ == kCapturePositionBack; }
  bool isTorchAvailable() const { return hasTorch(); }
  bool isTorchModeSupported(int mode) const {
    return hasTorch() && mode >= 0 && mode <= 2 && (mode != kTorchModeOn || torch_on_supported_.load());
  }
  int torchMode() const;
  void setTorchMode(int mode);  // needs the lock

  // Metadata: whether this device detects faces.
  bool supportsFaceMetadata() const { return face_metadata_; }

  // Injections.
  void InjectLockFailure(bool fail);
  void InjectFormatException(bool fail);
  void InjectInputFailure(bool fail);
  bool input_fails() const { return input_fails_.load(); }
  void SetSupportsVideoZoomFactor(bool v) { supports_zoom_ = v; }
  void SetSupportsFaceMetadata(bool v) { face_metadata_ = v; }
  // A torch that cannot be switched on (off and auto only).
  void SetTorchOnSupported(bool v) { torch_on_supported_ = v; }
  void SetFormats(std::vector<CameraFormat> formats);

 private:
  void RequireLock(const char* what) const;

  const std::string unique_id_;
  const std::string name_;
  const CaptureDevicePosition position_;
  std::vector<CameraFormat> formats_;
  mutable std::mutex mu_;
  int lock_count_ = 0;
  int active_format_ = -1;
  CameraTime min_duration_{1, 30};
  CameraTime max_duration_{1, 30};
  float zoom_ = 1.0f;
  int focus_mode_ = kFocusModeContinuousAutoFocus;
  int exposure_mode_ = kExposureModeContinuousAutoExposure;
  float bias_ = 0.0f;
  int torch_mode_ = kTorchModeOff;
  std::atomic<bool> lock_fails_{false};
  std::atomic<bool> format_throws_{false};
  std::atomic<bool> input_fails_{false};
  bool supports_zoom_ = true;
  bool face_metadata_ = true;
  std::atomic<bool> torch_on_supported_{true};
};

// Formats of every stand-in device: 192x144 ... 1920x1080, each as '420v'
// then '420f'; ranges [1,30] plus [1,60] up to 1280x720.
std::vector<CameraFormat> DefaultCameraFormats();

// The per-process device catalogue (tests reset it).
class CameraCatalog {
 public:
  // "Back Camera" (back-0) and "Front Camera" (front-0), plus "Back Camera 2"
  // (back-1) when asked.
  static void Reset(bool second_back = false);
  static void SetDevices(std::vector<std::shared_ptr<CaptureDevice>> devices);
  static std::vector<std::shared_ptr<CaptureDevice>> Devices();
  static std::shared_ptr<CaptureDevice> DefaultDevice();
  static std::shared_ptr<CaptureDevice> DeviceWithUniqueID(const std::string& id);
  // Adds or removes a device and posts the connected/disconnected notice.
  static void Connect(std::shared_ptr<CaptureDevice> device);
  static void Disconnect(const std::string& unique_id);
  // Camera authorisation: 0 not determined, 1 restricted, 2 denied, 3 authorised.
  static int AuthorizationStatus();
  static void SetAuthorizationStatus(int status);
};

class CaptureDeviceInput {
 public:
  // Null when the device refuses (InjectInputFailure).
  static std::shared_ptr<CaptureDeviceInput> Create(std::shared_ptr<CaptureDevice> device);
  const std::shared_ptr<CaptureDevice>& device() const { return device_; }

 private:
  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<CaptureDevice> device_;
};

class CaptureConnection {
 public:
  bool isVideoMirroringSupported() const { return true; }
  bool isVideoMirrored() const { return mirrored_.load(); }
  void setVideoMirrored(bool on);
  bool isVideoOrientationSupported() const { return true; }
  int videoOrientation() const { return orientation_.load(); }
  void setVideoOrientation(int orientation);

 private:
  std::atomic<bool> mirrored_{false};
  std::atomic<int> orientation_{kVideoOrientationLandscapeRight};
};

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
 public:
  virtual ~CaptureOutput() = default;
  CaptureConnection* connection() { return &connection_; }

 private:
  CaptureConnection connection_;
};

class CaptureVideoDataOutput;

class VideoDataOutputDelegate {
 public:
  virtual ~VideoDataOutputDelegate() = default;
  virtual void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput* output,
                                                  SampleBuffer* sample,
                                                  CaptureConnection* connection) = 0;
  virtual void captureOutputDidDropSampleBuffer(CaptureVideoDataOutput*, SampleBuffer*,
                                                CaptureConnection*) {}
};

// YCbCr matrix attached to generated pictures.
enum class GeneratedMatrix { k709, k601, kNone };

class CaptureVideoDataOutput : public CaptureOutput {
 public:
  // Only '420f' is accepted; false otherwise.
  bool setPixelFormat(uint32_t code);
  uint32_t pixelFormat() const { return kMediaSubType420f; }
  bool alwaysDiscardsLateVideoFrames() const { return discard_late_.load(); }
  void setAlwaysDiscardsLateVideoFrames(bool on);
  // A null delegate (or queue) stops delivery.
  void setSampleBufferDelegate(VideoDataOutputDelegate* delegate, std::shared_ptr<DispatchQueue> queue);

  // Called by the session's generator thread.
  void Deliver(PixelBuffer* picture, int64_t time_us);

  // Pictures of every output of the process since it started: handed to a
  // delegate, and discarded as late. Tests judge what a push recorded
  // against what the camera gave it.
  struct Stats {
    int64_t delivered = 0;
    int64_t discarded = 0;
  };
  static Stats stats();

 private:
  std::mutex mu_;
  VideoDataOutputDelegate* delegate_ = nullptr;
  std::shared_ptr<DispatchQueue> queue_;
  std::atomic<bool> discard_late_{true};
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

struct MetadataFaceObject {
  int64_t faceID = 0;
  double x = 0, y = 0, width = 0, height = 0;  // bounds, normalised
};

class MetadataOutputDelegate {
 public:
  virtual ~MetadataOutputDelegate() = default;
  virtual void captureOutputDidOutputMetadataObjects(const std::vector<MetadataFaceObject>& faces) = 0;
};

class CaptureMetadataOutput : public CaptureOutput {
 public:
  // "face" when the session's device detects faces (set when added).
  std::vector<std::string> availableMetadataObjectTypes() const;
  std::vector<std::string> metadataObjectTypes() const;
  void setMetadataObjectTypes(std::vector<std::string> types);
  void setMetadataObjectsDelegate(MetadataOutputDelegate* delegate, std::shared_ptr<DispatchQueue> queue);
  void SetFaceAvailable(bool available);
  // Delivers `faces` on the delegate queue when the face type is enabled.
  void InjectFaces(std::vector<MetadataFaceObject> faces);

 private:
  mutable std::mutex mu_;
  bool face_available_ = false;
  std::vector<std::string> types_;
  MetadataOutputDelegate* delegate_ = nullptr;
  std::shared_ptr<DispatchQueue> queue_;
};

class CaptureSession {
 public:
  CaptureSession();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  void beginConfiguration();
  void commitConfiguration();
  bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
  void addInput(std::shared_ptr<CaptureDeviceInput> input);
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;
  bool canAddOutput(const std::shared_ptr<CaptureOutput>& output) const;
  void addOutput(std::shared_ptr<CaptureOutput> output);
  std::vector<std::shared_ptr<CaptureOutput>> outputs() const;
  bool canSetSessionPreset(const std::string& preset) const;
  void setSessionPreset(const std::string& preset);
  std::string sessionPreset() const;

  // Synchronous: the generator runs and did-start is posted when it returns.
  void startRunning();
  // Joins the generator and posts did-stop.
  void stopRunning();
  bool isRunning() const { return running_.load(); }

  // Injections.
  void InjectRuntimeError(int64_t code, const std::string& description);
  void InjectInterruption(int reason);
  void InjectInterruptionEnded();
  void InjectOutputRefusal(bool refuse) { refuse_outputs_ = refuse; }
  static void SetGeneratedMatrix(GeneratedMatrix matrix);
  // Plays this Y4M file (4:2:0) instead of the pattern; empty restores the pattern.
  static void SetY4mSource(const std::string& path);
  // Pictures made since start.
  uint32_t FramesGenerated() const { return frame_number_.load(); }

 private:
  void Generate();
  void Post(const char* name);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
  std::vector<std::shared_ptr<CaptureOutput>> outputs_;
  std::string preset_ = "high";
  std::atomic<bool> refuse_outputs_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> frame_number_{0};
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stop_ = false;
  std::thread generator_;
};

// Pattern helpers. The generator writes the 32-bit frame number as two rows of
// sixteen blocks across the top of the picture (white for 1), then its bit
// inverse as two more rows; the blocks span 1/16 of the width and 1/24 of the
// height each, so the code survives scaling and lossy coding.
void DrawPattern(uint8_t* y, int y_stride, uint8_t* uv, int uv_stride, int width, int height,
                 uint32_t frame_number, int orientation, bool mirrored);
// Reads the frame number back from a luma plane; nothing when the code and
// its inverse disagree.
std::optional<uint32_t> ReadFrameCounter(const uint8_t* y, int y_stride, int width, int height);
// Corner holding the orientation marker: 0 top-left, 1 top-right,
// 2 bottom-left, 3 bottom-right (below the code rows); -1 when none is found.
int FindOrientationMarker(const uint8_t* y, int y_stride, int width, int height);

}  // namespace plat
