/*
 * Runs a phone camera and hands its pictures to a CaptureCallback. Setting up, starting, stopping
 * and switching are blocks on one camera queue, so the order of calls is the order of effect:
 * initCapture before startCapture, and a setup failure arrives through ReportError rather than a
 * return value. Sample buffers come in on that same queue, wait in a short backlog, and are
 * converted and delivered on a separate worker. mutex_ guards the backlog and is held during
 * delivery, objects_mu_ guards the pointers to session, device and outputs, and config_mu_ guards
 * the stored parameters. Session notifications move _CaptureState and decide when a broken capture
 * is restarted.
 */
#include "video/capture/video_capture_objc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "foundation/core_task.h"
#include "foundation/picture_drop_seam.h"
#include "foundation/picture_ledger.h"
#include "foundation/media/color_space.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "video/capture/i420_buffer.h"

// These three call Prefix(), a member, so they work only inside methods of the class or in lambdas
// that capture this.
#define CAM_LOG(tag) RTC_LOG(LS_INFO) << Prefix(tag)
#define CAM_WARN(tag) RTC_LOG(LS_WARNING) << Prefix(tag)
#define CAM_ERR(tag) RTC_LOG(LS_ERROR) << Prefix(tag)
// The & binds more loosely than <<, so whatever is streamed after the macro belongs to the last
// branch of the conditional and isn't evaluated when the severity is off.
#define CAM_SUBTAG(sev, tag, subtag)                                                 \
  !rtc::LogMessage::Loggable(rtc::sev)                                               \
      ? static_cast<void>(0)                                                         \
      : rtc::LogMessageVoidify() &                                                   \
            rtc::LogMessage(__FILE__, __LINE__, rtc::sev, (tag), (subtag)).stream()

namespace {

// atoi stops at the first character that isn't a digit, so "14.2" gives 14, and text without a
// leading number gives 0.
int MobileOSMajorVersion() { return std::atoi(plat::MobileOSVersion().c_str()); }

// The test seam that loses pictures after the camera delivered them.
avcore::PictureDropSeam g_capture_seam;

}  // namespace

// The seam is one object for the whole file, so this setting reaches every capturer in the
// process, not one instance.
void Video_Capture_Objc::SetDropCapturedPicturesForTesting(int drop, int of) {
  g_capture_seam.Set(drop, of);
}

Video_Capture_Objc::Video_Capture_Objc(const std::string& device_name) {
  _deviceName = device_name;
  CAM_LOG("api") << "initWithDeviceName=" << device_name;
  _camQueue = std::make_shared<plat::DispatchQueue>("org.CameraCaptureQueue");
  observer_queue_ = std::make_shared<plat::DispatchQueue>("CameraObserverQueue");
  // Holds until the queued block below has asked the main queue, and stays if the answer is
  // outside 1 to 4.
  _captureOrientation = 1;
  _camQueue->Async([this] {
    int64_t orientation = 0;
    // The status bar orientation is read on the main queue. The wait happens inside a camera queue
    // block, so the constructor itself doesn't wait for the main queue.
    plat::DispatchQueue::Main()->Sync([&] { orientation = plat::StatusBarOrientation(); });
    CAM_LOG("api") << "Use UIInterfaceOrientation=" << orientation;
    if (orientation >= 1 && orientation <= 4) _captureOrientation = orientation;
  });
  // The states as the code uses them: 0 idle, 1 start requested, 2 session reported running, 3
  // stop requested. StartOnQueue sets 1 and the stop block sets 3; the session's notifications
  // turn 1 into 2 and 3 into 0.
  _CaptureState = 0;
  _StartCaptureInBackgroundError = false;
  _CaptureInterrupt = false;
  _isPaused = false;
}

// Tears down in the order work flows: first the source of samples, then the camera queue, the
// observer queue and the main queue, and last the backlog. Queued blocks hold a bare this, so each
// queue has to be emptied before the members go away.
Video_Capture_Objc::~Video_Capture_Objc() {
  auto output = VideoOutput();
  if (output) output->setSampleBufferDelegate(nullptr, nullptr);
  _camQueue->Sync([this] {
    removeObserver();
    auto session = SessionForTesting();
    if (session) session->stopRunning();
    if (_serial_task_q) _serial_task_q->Stop();
  });
  // An empty Sync returns once the blocks queued earlier have run. The observer queue goes before
  // the main queue because the runtime error observer posts its work on to the main queue.
  observer_queue_->Sync([] {});
  plat::DispatchQueue::Main()->Sync([] {});
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Pictures that were never delivered still hold a retained pixel buffer, which is released
    // here.
    ClearBacklog();
  }
  _camQueue.reset();
  observer_queue_.reset();
}

// The object's address is part of each line, so the logs of two capturers alive at once can be
// told apart.
std::string Video_Capture_Objc::Prefix(const char* tag) const {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
  return std::string("<Video:capture> [video_capture_objc:") + address + "] [Tag:" + tag + "] ";
}

// Despite its name, this is how the class itself reads _session. It returns a shared_ptr copy, so
// callers can use the session without holding objects_mu_ while setup may be replacing the member.
std::shared_ptr<plat::CaptureSession> Video_Capture_Objc::SessionForTesting() {
  std::lock_guard<std::mutex> lock(objects_mu_);
  return _session;
}

std::shared_ptr<plat::CaptureVideoDataOutput> Video_Capture_Objc::VideoOutput() {
  std::lock_guard<std::mutex> lock(objects_mu_);
  return captureOutput;
}

// Takes mutex_ because the sample callback calls the hook with that lock held, so a hook is never
// swapped while it runs.
void Video_Capture_Objc::SetSampleBufferHookForTesting(std::function<void(plat::SampleBuffer*)> hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sample_hook_ = std::move(hook);
}

// One pass isn't enough, because the queues feed each other: a start on the camera queue raises a
// notification on the observer queue, whose handler queues focus and exposure resets back on the
// camera queue.
void Video_Capture_Objc::DrainForTesting() {
  for (int i = 0; i < 3; ++i) {
    _camQueue->Sync([] {});
    observer_queue_->Sync([] {});
    plat::DispatchQueue::Main()->Sync([] {});
  }
}

// Keeps a bare pointer and takes no ownership, so the callback has to outlive its use here or be
// replaced first.
void Video_Capture_Objc::setCallBack(avbase::CaptureCallback* callback) { captureCB = callback; }

void Video_Capture_Objc::ReportError(int code) {
  avbase::CaptureCallback* cb = captureCB.load();
  if (cb) avbase::CaptureCallback::OnCaptureError(cb, code);
}

bool Video_Capture_Objc::isCapturing() {
  auto session = SessionForTesting();
  return session && session->isRunning();
}

// Any status other than 1 and 2 counts as permitted, including 0.
bool Video_Capture_Objc::getVideoPermissionInfo() {
  const int status = plat::CameraCatalog::AuthorizationStatus();
  return status != 1 && status != 2;
}

avbase::CaptureParams Video_Capture_Objc::CaptureConfig() const {
  std::lock_guard<std::mutex> lock(config_mu_);
  return _captureConfig;
}

// Stores the settings at once and leaves building the session to a camera queue block. It returns
// 0 in every case, and a missing device or refused input or output is reported later through
// ReportError. A startCapture called right after it is queued behind that block.
int Video_Capture_Objc::initCapture(avbase::CaptureParams p) {
  CAM_LOG("api") << "initCapture deviceName=" << p.deviceName << ",useFront=" << (p.useFront ? 1 : 0)
                 << ",width=" << p.width << ",height=" << p.height << ",fps=" << p.fps;
  _capWidth = p.width;
  _capHeight = p.height;
  _capFramerate = p.fps;
  _outputType = p.outputType;
  business_ = p.business;
  _orientaionMode = p.rotation;
  _lastTick = 0;
  _fpsCount = 0;
  _fpsStatis = false;
  _isDeviceOrientationObserverSet = false;
  _isFocusPointSet = false;
  _lastFocusTime = 0;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    _metadataOutput.reset();
  }
  _isAutoFocusFaceModeEnabled = false;
  _useFront = p.useFront;
  _torchOn = p.torchOn;
  _zoom = p.zoom;
  _CaptureInterrupt = false;
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    // The stored configuration keeps its earlier device name, while the new one goes to
    // _deviceName below. restartCapture copies _deviceName back into the configuration before
    // using it.
    std::string keep_name = _captureConfig.deviceName;
    _captureConfig = p;
    _captureConfig.deviceName = keep_name;
  }
  // Samples that arrive before StartOnQueue clears this flag are counted as stopped instead of
  // entering the backlog.
  _leaveThread = true;
  _CaptureState = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ClearBacklog();
  }
  _deviceName = p.deviceName;
  if (!_camQueue) _camQueue = std::make_shared<plat::DispatchQueue>("org.CameraCaptureQueue");
  // The parameters are captured by value, as the block can run after this call has returned.
  _camQueue->Async([this, p] { SetUpSession(p); });
  return 0;
}

// Builds a new session on the camera queue: observers, device, input, video output, then the face
// metadata output. The session isn't started here; StartOnQueue does that.
void Video_Capture_Objc::SetUpSession(avbase::CaptureParams p) {
  auto session = std::make_shared<plat::CaptureSession>();
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    _session = session;
    // Objects of the former session are dropped together with the switch to the new one, under one
    // lock, so no reader sees the new session paired with the old device.
    _captureDevice.reset();
    _captureInput.reset();
    captureOutput.reset();
  }
  // Has to follow the assignment of _session, because the observers are registered for that
  // session object only.
  addObserver();
  CAM_LOG("api") << (p.useFront ? "open front camera" : "open back camera");
  const int wanted = p.useFront ? plat::kCapturePositionFront : plat::kCapturePositionBack;
  std::shared_ptr<plat::CaptureDevice> device;
  for (const auto& d : plat::CameraCatalog::Devices()) {
    if (d->position() == wanted) {
      device = d;
      break;
    }
  }
  // With no camera on the wanted side the default device is used, which may face the other way.
  // Only when that is missing too does setup end with an error.
  if (!device) {
    CAM_SUBTAG(LS_WARNING, "PAAS_DM", "video_capture_objc") << "Using the default capture device";
    device = plat::CameraCatalog::DefaultDevice();
    if (!device) {
      CAM_ERR("api") << "initCapture no device ";
      ReportError(avbase::kCaptureErrorNoDevice);
      return;
    }
  }
  auto input = plat::CaptureDeviceInput::Create(device);
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    _captureDevice = device;
    if (input && session->canAddInput(input)) {
      session->addInput(input);
      _captureInput = input;
    } else {
      input.reset();
    }
  }
  // A refused input is reported but doesn't end the setup: the outputs are still added.
  // SwitchCamera checks for a session with no inputs for this reason.
  if (!input) {
    CAM_ERR("api") << "initCapture can't add input";
    ReportError(avbase::kCaptureErrorInputRefused);
  }
  auto output = std::make_shared<plat::CaptureVideoDataOutput>();
  // Two planes, luma and interleaved chroma, in full range. onOutputBuffer relies on this when it
  // reads planes 0 and 1 and marks the color range.
  output->setPixelFormat(plat::kMediaSubType420f);
  output->setAlwaysDiscardsLateVideoFrames(true);
  // Samples are delivered on the camera queue, the same one that creates and resets
  // _serial_task_q, so the sample callback can read that pointer without a lock.
  output->setSampleBufferDelegate(this, _camQueue);
  if (!session->canAddOutput(output)) {
    output->setSampleBufferDelegate(nullptr, nullptr);
    CAM_ERR("api") << "initCapture can't add output";
    ReportError(avbase::kCaptureErrorOutputRefused);
    return;
  }
  session->addOutput(output);
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    captureOutput = output;
  }
  // Comes after captureOutput is stored, since ApplyMirror looks the output up through
  // VideoOutput().
  if (CaptureConfig().mirror) ApplyMirror(device->position() == plat::kCapturePositionFront);
  auto metadata = std::make_shared<plat::CaptureMetadataOutput>();
  metadata->setMetadataObjectsDelegate(this, _camQueue);
  // A refused metadata output is only logged. Capture works without it, and
  // isCameraAutoFocusFaceModeSupported then returns false.
  if (session->canAddOutput(metadata)) {
    session->addOutput(metadata);
    std::lock_guard<std::mutex> lock(objects_mu_);
    _metadataOutput = metadata;
  } else {
    CAM_ERR("api") << "can't add metadataOutput";
  }
}

// Called only when the configuration asks for mirroring. The front camera is then mirrored, and
// for the back camera mirroring is switched off explicitly.
void Video_Capture_Objc::ApplyMirror(bool front) {
  auto output = VideoOutput();
  if (!output) return;
  plat::CaptureConnection* connection = output->connection();
  if (connection->isVideoMirroringSupported()) connection->setVideoMirrored(front);
}

// Stops capture and cuts off samples, but keeps _session and the other objects until the next
// setup replaces them. The observers are removed in a block queued behind the one from
// stopCapture.
void Video_Capture_Objc::UnInitCapture() {
  CAM_LOG("api") << "UnInitCapture";
  stopCapture();
  auto output = VideoOutput();
  if (output) output->setSampleBufferDelegate(nullptr, nullptr);
  _camQueue->Async([this] { removeObserver(); });
}

void Video_Capture_Objc::startCapture() {
  CAM_LOG("api") << "startCapture";
  _camQueue->Async([this] { StartOnQueue(); });
}

// Must run on the camera queue. startCapture queues it, while SwitchCamera, already on that queue,
// calls it directly.
void Video_Capture_Objc::StartOnQueue() {
  {
    _leaveThread = false;
    auto session = SessionForTesting();
    const int state = _CaptureState.load();
    // A start on a running session does nothing. If the state is 1 or 2 but the session has
    // stopped, as after an interruption or during a camera switch, the start goes ahead.
    if ((state == 1 || state == 2) && session && session->isRunning()) return;
    max_backlog_ = 0;
    // The stop block resets the worker, so each start after a stop makes a new one.
    if (!_serial_task_q) {
      _serial_task_q = std::make_shared<avcore::SerialTaskQueue>(
          avcore::SerialTaskQueue::kOwnThread, "CameraCaptureOutputThread", nullptr, nullptr);
    }
    CAM_LOG("api") << "startCapture begin";
    std::shared_ptr<plat::CaptureDevice> device;
    std::shared_ptr<plat::CaptureMetadataOutput> metadata;
    {
      std::lock_guard<std::mutex> lock(objects_mu_);
      device = _captureDevice;
      metadata = _metadataOutput;
    }
    // The configuration lock taken by the last test stays held over the format, zoom and start
    // below, and is released only after startRunning.
    if (!session || !device || !device->lockForConfiguration()) {
      CAM_WARN("api") << "lockForConfiguration::Failed to set active format!";
      CAM_LOG("api") << "startCapture end";
      ReportError(avbase::kCaptureErrorLockFailed);
      return;
    }
    // The format comes first because the frame rate ranges and the zoom limit below are read from
    // the active format.
    disposeCaptureOutputFormat();
    SetCameraFPS(_capFramerate);
    UpdateOrientation();
    if (device->supportsVideoZoomFactor()) {
      float z = _zoom.load();
      // Clamps to the range from 1 to the format's maximum: a stored 0 becomes 1, and 8 with a
      // maximum of 5 becomes 5. _zoom keeps the requested value, so another format can still use
      // more of it.
      if (z < 1.0f) z = 1.0f;
      const auto format = device->activeFormat();
      const float max = format ? format->videoMaxZoomFactor : 1.0f;
      if (z > max) z = max;
      CAM_LOG("api") << "startCapture set zoom=" << z;
      try {
        device->setVideoZoomFactor(z);
      } catch (const plat::CameraException&) {
      }
    }
    if (MobileOSMajorVersion() >= 14 && metadata) {
      const auto types = metadata->availableMetadataObjectTypes();
      // Asks only for a type that the output lists as available. If face focus is off, the first
      // metadata callback clears the request again.
      if (std::find(types.begin(), types.end(), "face") != types.end()) {
        metadata->setMetadataObjectTypes({"face"});
      }
    }
    CAM_LOG("api") << "start capture";
    // Set before the session runs, so that its did-start handler sees 1.
    _CaptureState = 1;
    session->startRunning();
    // The start time, from which the delay of the first picture is measured.
    _lastTick = rtc::SystemTimeMillis();
    device->unlockForConfiguration();
    _StartCaptureInBackgroundError = false;
    _CaptureInterrupt = false;
    // Torch and exposure are refused unless the session runs, so they follow startRunning. Both
    // only queue their work, which takes effect after this block has ended.
    SetTorch(_torchOn.load());
    SetExposure(CaptureConfig().exposure);
    CAM_LOG("api") << "startCapture end";
  }
}

// Blocks new pictures at once and queues the actual stop. Taking mutex_ means waiting for a
// delivery in progress on another thread. The mutex is recursive, so a receiver may call this from
// within its own picture callback.
void Video_Capture_Objc::stopCapture() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CAM_LOG("api") << "stopCapture";
  _lastTick = 0;
  _fpsCount = 0;
  _fpsStatis = false;
  _firstFrameCaptured = false;
  _leaveThread = true;
  _camQueue->Async([this] {
    // Set again here, because a start queued earlier may have cleared the flag between the call
    // and this block.
    _leaveThread = true;
    auto session = SessionForTesting();
    const int state = _CaptureState.load();
    // State 0 alone isn't enough to skip: restartCapture calls initCapture, which sets 0 right
    // away, possibly before this block runs. A session that still runs must be stopped even then.
    if ((state == 3 || state == 0) && !(session && session->isRunning())) return;
    CAM_LOG("api") << "stopCapture begin";
    RTC_LOG_TAG(LS_INFO, "[v][camera]") << "stop capture";
    // Set before the session stops, so that its did-stop handler sees 3.
    _CaptureState = 3;
    if (session) session->stopRunning();
    // The worker is stopped before mutex_ is taken. OutputVideoFrame needs that mutex, so holding
    // it here could block a task that Stop is waiting for.
    if (_serial_task_q) {
      _serial_task_q->Stop();
      _serial_task_q.reset();
    }
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // With the worker gone no task will deliver what is left, so the buffers are released and
      // counted as stopped.
      ClearBacklog();
    }
    _StartCaptureInBackgroundError = false;
    _CaptureInterrupt = false;
    CAM_LOG("api") << "stopCapture end";
  });
}

// Each of the three calls queues its own block, so the camera queue runs stop, observer removal,
// setup and start in that order.
void Video_Capture_Objc::restartCapture() {
  CAM_LOG("api") << "restartCapture";
  RTC_LOG_TAG(LS_INFO, "[v][camera]") << "restart";
  UnInitCapture();
  avbase::CaptureParams params;
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    _captureConfig.deviceName = _deviceName;
    params = _captureConfig;
  }
  initCapture(params);
  startCapture();
}

void Video_Capture_Objc::SwitchCamera() {
  CAM_LOG("api") << "SwitchCamera()";
  // The flag flips on the caller's thread, so GetCameraSource reports the wanted camera before the
  // switch has happened. The block turns it back on failure.
  _useFront = !_useFront.load();
  _camQueue->Async([this] {
    CAM_LOG("api") << "SwitchCamera begin";
    auto session = SessionForTesting();
    if (!session || session->inputs().empty()) {
      CAM_SUBTAG(LS_INFO, "PAAS_ZIRADUR", "video_capture_objc")
          << "SwitchCamera: no _session or input count 0";
      return;
    }
    const bool front = _useFront.load();
    // Writes the opposite of the value this block read, instead of flipping whatever the flag
    // holds by then.
    auto revert = [this, front](const char* why) {
      _useFront = !front;
      CAM_ERR("api") << "SwitchCamera() failed: " << why;
    };
    auto old_input = session->inputs().front();
    auto old_device = old_input->device();
    if (!old_device->lockForConfiguration()) {
      revert("lock");
      return;
    }
    const int wanted = front ? plat::kCapturePositionFront : plat::kCapturePositionBack;
    // Two quick calls can end here. Starting from the back camera, the flag goes to front and then
    // to back again before either block runs; both blocks then want the back camera and leave the
    // session alone.
    if (old_device->position() == wanted) {
      CAM_ERR("api") << "SwitchCamera() no need switch";
      old_device->unlockForConfiguration();
      return;
    }
    // Find the new camera and make its input before touching the session.
    std::shared_ptr<plat::CaptureDevice> target;
    for (const auto& d : plat::CameraCatalog::Devices()) {
      // There is no break, so the last camera on the wanted side is taken.
      if (d->position() == wanted) target = d;
    }
    if (!target) {
      CAM_ERR("api") << "SwitchCamera() no device";
      old_device->unlockForConfiguration();
      revert("no device");
      return;
    }
    auto input = plat::CaptureDeviceInput::Create(target);
    if (!input) {
      CAM_ERR("api") << "SwitchCamera() can't add input!!";
      old_device->unlockForConfiguration();
      revert("input");
      return;
    }
    const bool running = session->isRunning();
    // _CaptureState isn't set to 3, so the did-stop handler leaves it at 1 or 2. StartOnQueue
    // still goes ahead below, because the session itself is no longer running.
    if (running) session->stopRunning();
    session->removeInput(old_input);
    old_device->unlockForConfiguration();
    CAM_LOG("api") << (front ? "switch camera to front" : "switch camera to back");
    const bool target_locked = target->lockForConfiguration();
    session->beginConfiguration();
    bool added = false;
    if (session->canAddInput(input)) {
      session->addInput(input);
      added = true;
    } else {
      CAM_ERR("api") << "SwitchCamera() can't add input!!";
      // Puts the former input back, so that a refused switch can resume with the old camera.
      session->addInput(old_input);
    }
    session->commitConfiguration();
    if (!added) {
      if (target_locked) target->unlockForConfiguration();
      revert("add input");
      if (running) StartOnQueue();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(objects_mu_);
      // Has to be stored before the calls below: choosing the format and setting the frame rate
      // both read _captureDevice.
      _captureDevice = target;
    }
    // In AVFoundation a new input brings a new connection, so mirroring, and the orientation
    // below, are applied again.
    if (CaptureConfig().mirror) ApplyMirror(front);
    disposeCaptureOutputFormat();
    SetCameraFPS(_capFramerate);
    UpdateOrientation();
    // Started here rather than queued, so that a stop queued meanwhile stays last.
    if (running) StartOnQueue();
    if (target_locked) target->unlockForConfiguration();
    // Face focus is switched on again through its setter, which renews the metadata request for
    // the new camera. The flag is cleared first, so it stays off if the new camera finds no faces
    // or the session isn't running.
    if (_isAutoFocusFaceModeEnabled.load()) {
      const bool supported = isCameraAutoFocusFaceModeSupported();
      _isAutoFocusFaceModeEnabled = false;
      if (supported) setCameraAutoFocusFaceModeEnabled(true);
    }
    CAM_LOG("api") << "SwitchCamera end " << (front ? 1 : 0);
  });
}

// Swaps the session's first input for one on the given device, and puts the old one back if the
// new one is refused. Runs on the camera queue and needs an existing session, which both callers
// check. The stored device and input change only on success.
bool Video_Capture_Objc::ReplaceInput(const std::shared_ptr<plat::CaptureDevice>& device,
                                      const char* failure_log) {
  auto session = SessionForTesting();
  // Made before the session is touched, so a device that yields no input leaves the session as it
  // was.
  auto input = plat::CaptureDeviceInput::Create(device);
  if (!input) {
    CAM_ERR("api") << failure_log;
    return false;
  }
  session->beginConfiguration();
  std::shared_ptr<plat::CaptureDevice> current;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    current = _captureDevice;
  }
  const auto inputs = session->inputs();
  std::shared_ptr<plat::CaptureDeviceInput> old = inputs.empty() ? nullptr : inputs.front();
  const bool current_locked = current && current->lockForConfiguration();
  if (old) session->removeInput(old);
  if (current_locked) current->unlockForConfiguration();
  const bool locked = device->lockForConfiguration();
  bool ok = false;
  if (session->canAddInput(input)) {
    session->addInput(input);
    std::lock_guard<std::mutex> lock(objects_mu_);
    _captureInput = input;
    _captureDevice = device;
    ok = true;
  } else {
    CAM_ERR("api") << failure_log;
    if (old) session->addInput(old);
  }
  if (locked) device->unlockForConfiguration();
  session->commitConfiguration();
  return ok;
}

// Waits for the camera queue, so it must not be called from a block on that queue. Returns 0 when
// the device was taken, and -1 when no camera has the name, its id finds no device, or the session
// refuses the input.
int Video_Capture_Objc::SetDeviceByName(const std::string& name) {
  int result = -1;
  _camQueue->Sync([&] {
    for (const auto& entry : deviceNameArray()) {
      auto it = entry.find(name);
      if (it == entry.end()) continue;
      auto device = plat::CameraCatalog::DeviceWithUniqueID(it->second);
      if (!device) continue;
      // Without a session there is no input to swap, so only the choice is recorded.
      if (!SessionForTesting()) {
        std::lock_guard<std::mutex> lock(objects_mu_);
        _captureDevice = device;
        _deviceName = name;
        result = 0;
      } else if (ReplaceInput(device, "SetDeviceByName add input failed")) {
        _deviceName = name;
        result = 0;
      }
      // The first device found under the name settles the result; a second camera with the same
      // name isn't tried, even if the input was refused.
      break;
    }
    CAM_LOG("api") << "SetDeviceByName deviceName " << name << ", result " << result;
  });
  CAM_LOG("api") << "SetDeviceByName deviceName " << name;
  return result;
}

// Like SetDeviceByName, this waits for the camera queue and must not be called from it.
int Video_Capture_Objc::SetDeviceById(const std::string& id) {
  int result = -1;
  _camQueue->Sync([&] {
    auto device = plat::CameraCatalog::DeviceWithUniqueID(id);
    if (device) {
      if (!SessionForTesting()) {
        std::lock_guard<std::mutex> lock(objects_mu_);
        _captureDevice = device;
        // The name is stored along with the device because GetSupportedResolution finds its camera
        // by _deviceName.
        _deviceName = device->localizedName();
        result = 0;
        // Leaves only the block, not the method, so the log line at its end is skipped.
        return;
      }
      if (ReplaceInput(device, "SetDeviceById add input failed")) {
        _deviceName = device->localizedName();
        result = 0;
      }
    }
    CAM_LOG("api") << "SetDeviceById no device with id " << id << ", result " << result;
  });
  CAM_LOG("api") << "SetDeviceById deviceId " << id;
  return result;
}

// ---- notifications

void Video_Capture_Objc::addObserver() {
  // Two kinds of registration follow. Those kept as tokens run on the observer queue; those
  // registered with this as owner are removed by owner. removeObserver has to undo both.
  plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
  auto session = SessionForTesting();
  const void* object = session.get();
  observers.push_back(center.AddObserverForName(
      plat::kCaptureSessionRuntimeErrorNotification, object, observer_queue_,
      [this](const plat::Notification& n) {
        // Moved on to the main queue, since the handler reads the application state. The
        // notification is copied into the block because the reference ends with this callback.
        plat::DispatchQueue::Main()->Async([this, n] { HandleRuntimeError(n); });
      }));
  observers.push_back(center.AddObserverForName(
      plat::kCaptureSessionDidStartRunningNotification, object, observer_queue_,
      [this](const plat::Notification&) {
        CAM_LOG("event") << "did start running";
        _CaptureState = 2;
        _CaptureInterrupt = false;
        // The resets do nothing until the session runs, which is why they are requested here, once
        // it has reported that it does.
        ResetCameraExposureConfiguration();
        ResetCameraFocusConfiguration();
      }));
  observers.push_back(center.AddObserverForName(
      plat::kCaptureSessionDidStopRunningNotification, object, observer_queue_,
      [this](const plat::Notification&) {
        CAM_LOG("event") << "did stop running";
        // Only a requested stop leads back to 0. If the session stopped for a camera switch or an
        // interruption, the state is still 1 or 2 and shows that capture is meant to go on.
        int expected = 3;
        _CaptureState.compare_exchange_strong(expected, 0);
      }));
  observers.push_back(center.AddObserverForName(
      plat::kCaptureDeviceWasConnectedNotification, nullptr, observer_queue_,
      [this](const plat::Notification&) {
        CAM_LOG("event") << "AVCaptureDeviceWasConnectedNotification";
        RTC_LOG_TAG(LS_INFO, "[v][camera]") << "device connected";
      }));
  observers.push_back(center.AddObserverForName(
      plat::kCaptureDeviceWasDisconnectedNotification, nullptr, observer_queue_,
      [this](const plat::Notification&) {
        CAM_LOG("event") << "AVCaptureDeviceWasDisconnectedNotification";
        RTC_LOG_TAG(LS_INFO, "[v][camera]") << "device disconnected";
      }));
  // Mode 1000 follows the device's rotation. The exchange makes sure that this and
  // UpdateOrientation together register the observer once.
  if (_orientaionMode.load() == 1000 && !_isDeviceOrientationObserverSet.exchange(true)) {
    center.AddObserver(this, plat::kDeviceOrientationDidChangeNotification, nullptr,
                       [this](const plat::Notification&) { deviceOrientationDidChange(); });
  }
  center.AddObserver(this, plat::kApplicationDidBecomeActiveNotification, nullptr,
                     [this](const plat::Notification&) { applicationWillBecomeActive(); });
  center.AddObserver(this, plat::kApplicationWillResignActiveNotification, nullptr,
                     [this](const plat::Notification&) { applicationWillBecomeBackground(); });
  center.AddObserver(this, plat::kCaptureSessionWasInterruptedNotification, object,
                     [this](const plat::Notification& n) { handleCaptureSessionInterruption(n); });
  center.AddObserver(this, plat::kCaptureSessionInterruptionEndedNotification, object,
                     [this](const plat::Notification& n) { handleCaptureSessionInterruptionEnded(n); });
}

// The token list is changed only on the camera queue, here and in addObserver, and so has no lock.
// Clearing the flag lets a later UpdateOrientation register the rotation observer again.
void Video_Capture_Objc::removeObserver() {
  plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
  for (uint64_t token : observers) center.RemoveObserver(token);
  observers.clear();
  center.RemoveObserver(this);
  _isDeviceOrientationObserverSet = false;
}

// Runs on the main queue and picks one of three reactions: restart, report the error, or remember
// it until the application is active again.
void Video_Capture_Objc::HandleRuntimeError(const plat::Notification& n) {
  const int64_t* code = n.Get<int64_t>(plat::kCaptureSessionErrorCodeKey);
  const std::string* description = n.Get<std::string>(plat::kCaptureSessionErrorDescriptionKey);
  if (!code) {
    CAM_ERR("event") << "AVCaptureSessionRuntimeErrorNotification";
  } else {
    CAM_ERR("event") << "AVCaptureSessionRuntimeErrorNotification " << *code << " "
                     << (description ? *description : std::string());
    const int state = _CaptureState.load();
    // A reset of the media services is answered by a full restart, but only if capture was wanted.
    // In state 0 or 3 the error is handled like any other below.
    if (*code == plat::kCaptureErrorMediaServicesWereReset && (state == 1 || state == 2)) {
      restartCapture();
      return;
    }
  }
  // In state 0 the application is active and the callback is told at once. Otherwise only the flag
  // is set, and applicationWillBecomeActive starts capture again.
  if (plat::ApplicationState() == 0) {
    ReportError(avbase::kCaptureErrorRuntime);
    _CaptureState = 0;
    CAM_ERR("event") << "error happened";
  } else {
    CAM_LOG("event") << "app in background";
    _StartCaptureInBackgroundError = true;
  }
}

// Recovers from two situations once the session is no longer running. After an error in the
// background a plain start is enough; after an interruption during capture the whole session is
// built again.
void Video_Capture_Objc::applicationWillBecomeActive() {
  CAM_LOG("event") << "app become active";
  const bool running = isCapturing();
  if (_StartCaptureInBackgroundError.load() && !running) {
    CAM_LOG("event") << "startCapture because background open";
    startCapture();
    return;
  }
  const int state = _CaptureState.load();
  if (_CaptureInterrupt.load() && (state == 1 || state == 2) && !running) {
    CAM_LOG("event") << "restartCapture because interrupt";
    restartCapture();
  }
}

void Video_Capture_Objc::applicationWillBecomeBackground() {
  CAM_LOG("event") << "app become background";
}

// Marks the interruptions after which applicationWillBecomeActive should restart capture. Reasons
// 1, 3 and 4 set the flag; another one, such as 2, is only logged. If capture wasn't wanted or no
// reason is given, the logged text is empty.
void Video_Capture_Objc::handleCaptureSessionInterruption(const plat::Notification& n) {
  std::string text;
  const int state = _CaptureState.load();
  const int64_t* reason = n.Get<int64_t>(plat::kCaptureSessionInterruptionReasonKey);
  if ((state == 1 || state == 2) && reason) {
    switch (*reason) {
      case 1:
        _CaptureInterrupt = true;
        text = "VideoDeviceNotAvailableInBackground";
        break;
      case 3:
        _CaptureInterrupt = true;
        text = "VideoDeviceInUseByAnotherClient";
        break;
      case 4:
        _CaptureInterrupt = true;
        text = "VideoDeviceNotAvailableWithMultipleForegroundApps";
        break;
      default:
        text = " Interrupt reason: " + std::to_string(*reason);
        break;
    }
  }
  CAM_LOG("event") << text;
}

// Only logs. A restart after an interruption is decided in applicationWillBecomeActive.
void Video_Capture_Objc::handleCaptureSessionInterruptionEnded(const plat::Notification&) {
  CAM_LOG("event") << "Capture session interruption ended.";
}

void Video_Capture_Objc::deviceOrientationDidChange() { UpdateOrientation(); }

// ---- delegates

void Video_Capture_Objc::captureOutputDidOutputSampleBuffer(plat::CaptureVideoDataOutput*,
                                                            plat::SampleBuffer* sample,
                                                            plat::CaptureConnection*) {
  // Runs on the camera queue and only queues the picture; conversion and delivery happen on the
  // worker. Apart from the test seam's loss, a picture that is turned away here is counted with
  // its cause.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (sample_hook_) sample_hook_(sample);
  // The test seam's silent loss: the picture goes without a count.
  if (g_capture_seam.DropsNext()) return;
  if (_leaveThread.load()) {
    CAM_LOG("event") << "_leaveThread";
    avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kStop);
    return;
  }
  // At most six pictures wait. Each holds a buffer of the camera, whose supply is limited, so with
  // six in the backlog the next one is dropped and counted rather than retained.
  if (_outputArray.size() >= 6) {
    CAM_LOG("event") << "captureOutput drop frame";
    avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kQueueFull);
    return;
  }
  plat::PixelBuffer* pb = sample ? sample->ImageBuffer() : nullptr;
  auto queue = _serial_task_q;
  if (!pb || !queue) {
    // A sample without an image counts as a format problem, an image without a worker as stopped.
    avcore::CountPicture(avcore::PictureStage::kCapture, pb ? avcore::PictureCause::kStop : avcore::PictureCause::kFormat);
    return;
  }
  // 1 marks a picture from the front camera and 0 any other. It is stored with the picture, since
  // the device may have changed by the time of delivery.
  int32_t source = 0;
  {
    // Here objects_mu_ is taken while mutex_ is held. Keep to that order: taking mutex_ under
    // objects_mu_ elsewhere could deadlock.
    std::lock_guard<std::mutex> objects(objects_mu_);
    if (_captureDevice && _captureDevice->position() == plat::kCapturePositionFront) source = 1;
  }
  // The backlog owns this reference, because the sample is gone after the callback. It is released
  // exactly once: after delivery, by ClearBacklog, or below if the task is refused.
  _outputArray.push_back({pb->Retain(), source});
  avcore::AddPicturesWaiting(1);
  if (_outputArray.size() > max_backlog_.load()) max_backlog_ = _outputArray.size();
  const int posted = queue->PostTask(avcore::CoreTask::create(
      rtc::Location("-[Video_Capture_Objc captureOutput:didOutputSampleBuffer:fromConnection:]",
                    "video_capture_objc:1022"),
      "OutputVideoFrame", avcore::kCoreTaskData, [this] { OutputVideoFrame(); }));
  // mutex_ has been held since the push, so no task could take pictures out in between and the
  // last entry is still this one.
  if (posted != 0) {
    // No task will take it out: it leaves the backlog now, counted, instead
    // of staying there behind every later picture.
    _outputArray.back().pixel_buffer->Release();
    _outputArray.pop_back();
    avcore::AddPicturesWaiting(-1);
    avcore::CountPicture(avcore::PictureStage::kCapture, posted == avcore::kFrameworkStopped
                                                             ? avcore::PictureCause::kStop
                                                             : avcore::PictureCause::kQueueFull);
  }
}

// Runs on the worker, one task for each queued picture, and takes the oldest. mutex_ stays held
// during the receiver's callback, so a slow receiver also holds up new samples and stopCapture.
void Video_Capture_Objc::OutputVideoFrame() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The picture stays in the backlog, where ClearBacklog releases and counts it.
  if (_leaveThread.load()) {
    CAM_LOG("event") << "_leaveThread";
    return;
  }
  // Tasks can outnumber pictures, since ClearBacklog empties the backlog without withdrawing tasks
  // already posted.
  if (_outputArray.empty()) return;
  const PixelBufferObject entry = _outputArray.front();
  _outputArray.pop_front();
  avcore::AddPicturesWaiting(-1);
  onOutputBuffer(entry.pixel_buffer, entry.source);
  entry.pixel_buffer->Release();
}

// The caller must hold mutex_. The size is used for both counters before the list is cleared, so
// the number of waiting pictures stays right; an empty backlog adds zero to each.
void Video_Capture_Objc::ClearBacklog() {
  avcore::CountPictures(avcore::PictureStage::kCapture, avcore::PictureCause::kStop,
                        static_cast<int64_t>(_outputArray.size()));
  avcore::AddPicturesWaiting(-static_cast<int64_t>(_outputArray.size()));
  for (auto& entry : _outputArray) entry.pixel_buffer->Release();
  _outputArray.clear();
}

// Turns one pixel buffer into the output type and passes it to the callback: type 2 is a converted
// I420 copy, type 1 is NV12, lent or copied, and type 0 is the pixel buffer itself.
void Video_Capture_Objc::onOutputBuffer(plat::PixelBuffer* pb, int source) {
  if (_isPaused.load()) {
    avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kPaused);
    return;
  }
  // The plane addresses are valid only while the buffer is locked, so each way out from here on
  // has to unlock it.
  pb->LockBaseAddress(plat::kLockReadOnly);
  const uint8_t* y_plane = pb->BaseAddressOfPlane(0);
  const int y_stride = static_cast<int>(pb->BytesPerRowOfPlane(0));
  const uint8_t* uv_plane = pb->BaseAddressOfPlane(1);
  const int uv_stride = static_cast<int>(pb->BytesPerRowOfPlane(1));
  const int w = pb->width();
  const int h = pb->height();
  const auto matrix_attachment = pb->GetAttachment(plat::kAttachmentYCbCrMatrix);
  // The codes are those WebRTC takes from the H.273 standard: 1 for BT.709 and 6 for the BT.601
  // family. A buffer without the attachment is treated as 6.
  const uint8_t matrix =
      matrix_attachment && *matrix_attachment == plat::kYCbCrMatrixITU_R_709 ? 1 : 6;
  webrtc::ColorSpace color_space;
  color_space.set_matrix_from_uint8(matrix);
  // 2 is full range in WebRTC's numbering, matching the pixel format requested in SetUpSession.
  color_space.set_range_from_uint8(2);

  // A focus point set while face focus is on lapses after ten seconds without renewal: one set at
  // 5000 ms is given up from 15001 ms on, and the camera goes back to continuous focus.
  if (_isAutoFocusFaceModeEnabled.load() && _isFocusPointSet.load() &&
      NowMs() - _lastFocusTime.load() >= 10001) {
    ResetCameraFocusConfiguration();
    _isFocusPointSet = false;
  }
  const int type = _outputType.load();
  if (!_firstFrameCaptured.load()) {
    _firstFrameCaptured = true;
    const int64_t now = rtc::SystemTimeMillis();
    // _lastTick still holds the start time here, so this is the wait from start to first picture.
    // From then on it marks the beginning of the frame rate measurement.
    const int64_t interval = now - _lastTick.load();
    _lastTick = now;
    CAM_LOG("event") << "first video frame captured w=" << w << ",h=" << h
                     << (type == 0 ? ",f=native" : type == 2 ? ",f=i420" : ",f=nv12")
                     << ",interval=" << interval << "ms";
  }
  // Counts pictures for one second and logs the result once per start. With one every 40 ms, those
  // at 0 to 960 ms are counted, and the one at 1000 ms logs 25.
  if (!_fpsStatis.load()) {
    if (rtc::SystemTimeMillis() - _lastTick.load() >= 1000) {
      _fpsStatis = true;
      CAM_LOG("event") << "captured fps=" << _fpsCount.load();
    } else {
      ++_fpsCount;
    }
  }
  // Business 1 gets timestamps from the monotonic clock, the others UTC time, so the two can't be
  // compared with each other.
  const int64_t t = business_.load() == 1 ? rtc::TimeMicros() : rtc::TimeUTCMicros();
  avbase::CaptureCallback* cb = captureCB.load();
  // Half sizes are rounded up, so that an odd edge still has a chroma sample: a width of 5 gives
  // 3.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  if (type == 2) {
    // Chroma planes of (h + 1) / 2 rows, so that odd heights stay inside.
    const size_t y_size = static_cast<size_t>(w) * h;
    const size_t c_size = static_cast<size_t>(cw) * ch;
    // For 640x480 this is 307200 bytes of luma and twice 76800 of chroma, 460800 in all.
    const size_t size = y_size + 2 * c_size;
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) {
      pb->UnlockBaseAddress(plat::kLockReadOnly);
      avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kError);
      return;
    }
    webrtc::NV12ToI420Scaler scaler;
    scaler.NV12ToI420Scale(y_plane, y_stride, uv_plane, uv_stride, w, h, block, w,
                           block + y_size, cw, block + y_size + c_size, cw, w, h);
    // The block now holds a full copy, so the camera's buffer can be unlocked before the receiver
    // runs.
    pb->UnlockBaseAddress(plat::kLockReadOnly);
    const int32_t strides[4] = {w, cw, cw, 0};
    avbase::VideoFrame frame(block, block, block + y_size, block + y_size + c_size,
                             static_cast<uint32_t>(size), strides, w, h, avbase::kVideoFrameI420,
                             0u);
    frame.time_us_ = t;
    frame.time_ms_ = t / 1000;
    frame.color_space_ = color_space;
    frame.source_ = source;
    avbase::CaptureCallback::OnOutputBuffer(cb, &frame);
  } else if (type == 1) {
    // Luma rows plus the rows of interleaved chroma: 640 * (480 + 240) = 460800 for 640x480.
    const size_t size = static_cast<size_t>(w) * (h + ch);
    // Rows without padding and chroma right after luma: the buffer's own
    // memory is lent for the call (receivers copy what they keep).
    const bool tight = y_stride == w && uv_stride == w && uv_plane == y_plane + static_cast<size_t>(w) * h;
    auto* block = tight ? const_cast<uint8_t*>(y_plane) : static_cast<uint8_t*>(std::malloc(size));
    if (!block) {
      pb->UnlockBaseAddress(plat::kLockReadOnly);
      avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kError);
      return;
    }
    uint8_t* uv = block + static_cast<size_t>(w) * h;
    if (!tight) {
      // Copies row by row to leave out the padding: with a width of 640 and a stride of 704, the
      // last 64 bytes of each source row are skipped.
      for (int row = 0; row < h; ++row) {
        std::memcpy(block + static_cast<size_t>(row) * w, y_plane + static_cast<size_t>(row) * y_stride, w);
      }
      for (int row = 0; row < ch; ++row) {
        std::memcpy(uv + static_cast<size_t>(row) * w, uv_plane + static_cast<size_t>(row) * uv_stride, w);
      }
      pb->UnlockBaseAddress(plat::kLockReadOnly);
    }
    const int32_t strides[4] = {w, w, 0, 0};
    avbase::VideoFrame frame(block, block, uv, nullptr, static_cast<uint32_t>(size), strides, w, h,
                             avbase::kVideoFrameNV12, 0u);
    frame.time_us_ = t;
    frame.time_ms_ = t / 1000;
    frame.source_ = source;
    avbase::CaptureCallback::OnOutputBuffer(cb, &frame);
    // Lent memory has to stay locked until the receiver has returned. It is also taken out of the
    // frame first, because it belongs to the pixel buffer and not to the frame.
    if (tight) {
      frame.SetBuffer(nullptr, false);
      pb->UnlockBaseAddress(plat::kLockReadOnly);
    }
  } else if (type == 0) {
    {
      avbase::VideoFrame frame(pb, static_cast<uint32_t>(pb->DataSize()), w, h,
                               avbase::kVideoFramePixelBuffer, 0u);
      const int32_t strides[4] = {w, w, 0, 0};
      std::memcpy(frame.strides_, strides, sizeof(strides));
      frame.time_us_ = t;
      frame.time_ms_ = t / 1000;
      frame.color_space_ = color_space;
      frame.source_ = source;
      avbase::CaptureCallback::OnOutputBuffer(cb, &frame);
      // Detached before the frame goes out of scope. The buffer's reference belongs to the backlog
      // entry, and OutputVideoFrame releases it.
      frame.SetBuffer(nullptr, false);
    }
    pb->UnlockBaseAddress(plat::kLockReadOnly);
  } else {
    pb->UnlockBaseAddress(plat::kLockReadOnly);
    // An output type other than 0, 1 and 2 delivers nothing, and each such picture is counted as a
    // format problem.
    avcore::CountPicture(avcore::PictureStage::kCapture, avcore::PictureCause::kFormat);
  }
}

// Empty, so pictures the platform discards as late don't show up in the capture counts.
void Video_Capture_Objc::captureOutputDidDropSampleBuffer(plat::CaptureVideoDataOutput*,
                                                          plat::SampleBuffer*,
                                                          plat::CaptureConnection*) {}

// Focuses on the first reported face while face focus is on. Runs on the camera queue, like the
// sample callback.
void Video_Capture_Objc::captureOutputDidOutputMetadataObjects(
    const std::vector<plat::MetadataFaceObject>& faces) {
  std::shared_ptr<plat::CaptureDevice> device;
  std::shared_ptr<plat::CaptureMetadataOutput> metadata;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
    metadata = _metadataOutput;
  }
  // Switches itself off when face focus isn't wanted or the camera can't focus on a point. The
  // empty type list ends the metadata that StartOnQueue may have asked for.
  if (!_isAutoFocusFaceModeEnabled.load() || !device || !device->isFocusPointOfInterestSupported()) {
    if (metadata) metadata->setMetadataObjectTypes({});
    _isFocusPointSet = false;
    _isAutoFocusFaceModeEnabled = false;
    return;
  }
  // At most one new focus point in five seconds: after one set at 1000 ms, faces are ignored until
  // 6000 ms.
  if (_isFocusPointSet.load() && NowMs() - _lastFocusTime.load() < 5000) return;
  if (faces.empty()) return;
  const plat::MetadataFaceObject& face = faces.front();
  // The centre of the face: x 0.4 with width 0.2 gives 0.5. The result goes straight to
  // SetCameraFocusPointInternal, without the rotation AdjustPoint applies to points given by a
  // caller.
  const double x = face.x + face.width / 2;
  const double y = face.y + face.height / 2;
  CAM_LOG("api") << "Focus to point [" << x << " " << y << "], faceID " << face.faceID;
  SetCameraFocusPointInternal(static_cast<float>(x), static_cast<float>(y));
}

int64_t Video_Capture_Objc::NowMs() { return clock_ ? clock_() : rtc::SystemTimeMillis(); }

void Video_Capture_Objc::SetClockForTesting(std::function<int64_t()> clock) {
  // Assigned without a lock although the worker and the camera queue read it, so set it before
  // capture starts.
  clock_ = std::move(clock);
}

std::shared_ptr<avcore::SerialTaskQueue> Video_Capture_Objc::OutputQueueForTesting() {
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  // The worker pointer belongs to the camera queue, so it is read in a block there. The Sync rules
  // out a call from that queue.
  _camQueue->Sync([&] { queue = _serial_task_q; });
  return queue;
}

size_t Video_Capture_Objc::BacklogForTesting() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return _outputArray.size();
}

// ---- format and frame rate

void Video_Capture_Objc::disposeCaptureOutputFormat() {
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  const plat::CameraFormat* best = nullptr;
  int64_t best_distance = 2147483647;
  if (device) {
    for (const auto& f : device->formats()) {
      int64_t distance;
      // The sides are compared directly only if request and format are both landscape, otherwise
      // crosswise. For 1280x720, a 1920x1080 format has distance 640 + 360 = 1000 and 640x480 has
      // 640 + 240 = 880. A request for 720x1280 matches a 1280x720 format with distance 0.
      if (f.width > f.height && _capWidth > _capHeight) {
        distance = std::llabs(static_cast<int64_t>(_capWidth) - f.width) +
                   std::llabs(static_cast<int64_t>(_capHeight) - f.height);
      } else {
        distance = std::llabs(static_cast<int64_t>(_capWidth) - f.height) +
                   std::llabs(static_cast<int64_t>(_capHeight) - f.width);
      }
      // The strict comparison keeps the first of several equally close formats.
      if (distance < best_distance) {
        best = &f;
        best_distance = distance;
      }
    }
  }
  CAM_LOG("info") << "Selected w=" << (best ? best->width : 0) << ",h=" << (best ? best->height : 0);
  if (!best) {
    useDefaultSessionResolution();
    return;
  }
  try {
    device->setActiveFormat(*best);
  } catch (const plat::CameraException&) {
    CAM_WARN("info") << "disposeCaptureOutputFormat::Failed to set active format!";
    useDefaultSessionResolution();
  }
}

// Chooses a frame rate range of the active format, moves the wanted rate into it if needed, and
// pins the camera to that rate. It depends on the active format, so it has to run after
// disposeCaptureOutputFormat.
void Video_Capture_Objc::SetCameraFPS(int fps) {
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  if (!device) return;
  std::optional<plat::FrameRateRange> selected;
  const auto format = device->activeFormat();
  if (format && !format->videoSupportedFrameRateRanges.empty()) {
    const auto& ranges = format->videoSupportedFrameRateRanges;
    plat::FrameRateRange max_range = ranges[0];
    plat::FrameRateRange min_range = ranges[0];
    std::optional<plat::FrameRateRange> best;
    bool exact = false;
    auto middle = [](const plat::FrameRateRange& r) { return (r.maxFrameRate + r.minFrameRate) * 0.5; };
    for (const auto& r : ranges) {
      CAM_LOG("info") << "Supported fps range " << r.minFrameRate << " " << r.maxFrameRate;
      // Rates are compared as whole numbers, cut off and not rounded, so 29.97 counts as 29.
      if (static_cast<int>(r.maxFrameRate) == fps && static_cast<int>(r.minFrameRate) == fps) {
        selected = r;
        exact = true;
        break;
      }
      if (r.maxFrameRate > max_range.maxFrameRate) {
        max_range = r;
      } else if (r.minFrameRate < min_range.minFrameRate) {
        min_range = r;
      }
      if (static_cast<int>(r.minFrameRate) <= fps && fps <= static_cast<int>(r.maxFrameRate)) {
        // Of the ranges that contain the rate, the one whose middle is nearest wins. For 15, the
        // range 1 to 30 has its middle at 15.5 and beats 1 to 60 with 30.5.
        if (!best || std::fabs(middle(r) - fps) < std::fabs(middle(*best) - fps)) best = r;
      }
    }
    if (!exact) {
      // Beyond the fastest range the rate is lowered to what the camera can do: 60 with a maximum
      // of 30 becomes 30. The next branch does the same at the slow end.
      if (static_cast<int>(max_range.maxFrameRate) < fps) {
        CAM_LOG("info") << "Desired fps " << fps << " is bigger than the max supported fps "
                        << max_range.maxFrameRate;
        selected = max_range;
        fps = static_cast<int>(max_range.maxFrameRate);
      } else if (fps < static_cast<int>(min_range.minFrameRate)) {
        CAM_LOG("info") << "Desired fps " << fps << " is less than the min supported fps "
                        << min_range.minFrameRate;
        selected = min_range;
        fps = static_cast<int>(min_range.minFrameRate);
      } else if (best) {
        selected = best;
      } else {
        // Reached when the rate falls into a gap. With the ranges 1 to 15 and 30 to 60, a wish for
        // 20 fits neither, so the first range is used with its middle, 8.
        selected = ranges[0];
        fps = static_cast<int>(middle(ranges[0]));
      }
    }
  }
  if (!device->lockForConfiguration()) return;
  try {
    if (selected && selected->maxFrameRate != selected->minFrameRate) {
      CAM_LOG("info") << "Set capture FPS range: " << fps << " " << fps;
      // The same shortest and longest duration leaves the camera no room to vary its rate: 1/30 s
      // for both gives a steady 30.
      device->setActiveVideoMinFrameDuration({1, fps});
      device->setActiveVideoMaxFrameDuration({1, fps});
    } else {
      const double rate = selected ? selected->maxFrameRate : 0.0;
      CAM_LOG("info") << "Set capture FPS range : " << rate << " " << rate;
      // A range with a single rate supplies its own duration, since a rate such as 29.97 can't be
      // written as one over a whole number.
      const plat::CameraTime t = selected ? selected->minFrameDuration : plat::CameraTime{};
      device->setActiveVideoMinFrameDuration(t);
      device->setActiveVideoMaxFrameDuration(t);
    }
  } catch (const plat::CameraException&) {
    CAM_WARN("info") << "SetCameraFPS::Failed to set";
  }
  device->unlockForConfiguration();
}

// Fallback when no format could be set. A side of 720 selects 1280x720. A side of 180, with
// neither side 360 or 480, selects 352x288, as for 320x180. Everything else, 1920x1080 included,
// gets 640x480.
void Video_Capture_Objc::useDefaultSessionResolution() {
  std::string preset = plat::kSessionPreset640x480;
  if (_capWidth == 720 || _capHeight == 720) {
    preset = plat::kSessionPreset1280x720;
  } else if (_capWidth != 480 && _capHeight != 480 && _capWidth != 360 && _capHeight != 360 &&
             (_capWidth == 180 || _capHeight == 180)) {
    preset = plat::kSessionPreset352x288;
  }
  auto session = SessionForTesting();
  if (!session) return;
  session->beginConfiguration();
  // A preset the session doesn't support is skipped, and the session keeps its present one.
  if (session->canSetSessionPreset(preset)) session->setSessionPreset(preset);
  session->commitConfiguration();
}

// Looks at all cameras on one side, any nonzero argument meaning front, and lists each size once.
// Only formats of the subtype that SetUpSession requests are considered.
std::vector<avbase::VideoSize> Video_Capture_Objc::GetSupportedResolution(int front) {
  const int position = front ? plat::kCapturePositionFront : plat::kCapturePositionBack;
  std::vector<avbase::VideoSize> sizes;
  for (const auto& d : plat::CameraCatalog::Devices()) {
    if (d->position() != position) continue;
    for (const auto& f : d->formats()) {
      if (f.mediaSubType != plat::kMediaSubType420f) continue;
      const avbase::VideoSize s{f.width, f.height};
      if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    }
  }
  return sizes;
}

// Lists the sizes of the camera named by _deviceName, or of the first camera if no name is set.
// Sizes aren't filtered or merged, so one offered by several formats appears several times.
std::vector<avbase::VideoSize> Video_Capture_Objc::GetSupportedResolution() {
  const auto devices = plat::CameraCatalog::Devices();
  std::vector<avbase::VideoSize> sizes;
  if (devices.empty()) {
    CAM_ERR("info") << "no valid device";
    return sizes;
  }
  if (_deviceName.empty()) {
    for (const auto& f : devices.front()->formats()) sizes.push_back({f.width, f.height});
  }
  for (const auto& d : devices) {
    if (d->localizedName() != _deviceName) continue;
    for (const auto& f : d->formats()) sizes.push_back({f.width, f.height});
  }
  CAM_LOG("info") << "GetSupportedResolution() count=" << sizes.size();
  return sizes;
}

// ---- controls

bool Video_Capture_Objc::IsLive() {
  std::lock_guard<std::mutex> lock(objects_mu_);
  return _session && _session->isRunning() && _captureDevice;
}

std::vector<std::map<std::string, std::string>> Video_Capture_Objc::deviceNameArray() {
  _deviceNameArray.clear();
  for (const auto& d : plat::CameraCatalog::Devices()) {
    // One map per camera rather than a single map, so the order is kept and two cameras with the
    // same name both remain.
    _deviceNameArray.push_back({{d->localizedName(), d->uniqueID()}});
  }
  return _deviceNameArray;
}

// Gives the wanted side, which can be ahead of the camera in use while a switch is still queued.
int Video_Capture_Objc::GetCameraSource() {
  CAM_LOG("api") << "GetCameraSource";
  return _useFront.load() ? 1 : 0;
}

// Stores the mode and applies it later on the camera queue. An unchanged mode queues nothing.
int Video_Capture_Objc::SetDeviceOrientationMode(int mode) {
  CAM_LOG("api") << "SetDeviceOrientationMode=" << mode;
  if (mode == _orientaionMode.load()) return 0;
  _orientaionMode = mode;
  _camQueue->Async([this] { UpdateOrientation(); });
  return 0;
}

// Works out the orientation from the mode, applies it to the session's outputs, and asks for fresh
// focus and exposure. In mode 1000 it follows the device, otherwise a fixed angle; without a
// session it does nothing.
int Video_Capture_Objc::UpdateOrientation() {
  auto session = SessionForTesting();
  if (!session) return 0;
  const int mode = _orientaionMode.load();
  plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
  if (mode == 1000) {
    if (!_isDeviceOrientationObserverSet.exchange(true)) {
      center.AddObserver(this, plat::kDeviceOrientationDidChangeNotification, nullptr,
                         [this](const plat::Notification&) { deviceOrientationDidChange(); });
    }
    const int o = plat::DeviceOrientation();
    // Other values, such as a device lying flat, keep the last usable orientation.
    if (o >= 1 && o <= 4) _captureOrientation = o;
  } else {
    if (_isDeviceOrientationObserverSet.exchange(false)) {
      center.RemoveObserver(this, plat::kDeviceOrientationDidChangeNotification);
    }
    // The orientation numbers don't follow the angles: 90 degrees is 3 and 180 degrees is 2. An
    // unknown angle returns early and changes neither the outputs nor focus and exposure.
    switch (mode) {
      case 0: _captureOrientation = 1; break;
      case 90: _captureOrientation = 3; break;
      case 180: _captureOrientation = 2; break;
      case 270: _captureOrientation = 4; break;
      default: return 0;
    }
  }
  const int64_t orientation = _captureOrientation.load();
  CAM_LOG("api") << "UpdateOrientation=" << orientation;
  for (const auto& output : session->outputs()) {
    plat::CaptureConnection* c = output->connection();
    if (c->isVideoOrientationSupported() && c->videoOrientation() != orientation) {
      CAM_LOG("api") << "av.videoOrientation=" << orientation;
      c->setVideoOrientation(static_cast<int>(orientation));
    }
  }
  ResetCameraExposureConfiguration();
  ResetCameraFocusConfiguration();
  return 0;
}

// Returns -1 if the camera isn't live. 0 means only that the change was queued, not that the torch
// obeyed.
int Video_Capture_Objc::SetTorch(bool on) {
  CAM_LOG("api") << "SetTorch torchOn =" << on;
  if (!IsLive()) return -1;
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  // The device is captured by the block, so the request goes to the camera that was active at the
  // time of the call, even if a switch is queued in between.
  _camQueue->Async([this, device, on] {
    if (device->isTorchAvailable()) {
      if (device->lockForConfiguration()) {
        try {
          if (on && device->isTorchModeSupported(plat::kTorchModeOn)) {
            device->setTorchMode(plat::kTorchModeOn);
          } else if (device->isTorchModeSupported(plat::kTorchModeOff)) {
            device->setTorchMode(plat::kTorchModeOff);
          }
        } catch (const plat::CameraException&) {
        }
        device->unlockForConfiguration();
      } else {
        CAM_ERR("api") << "Error while locking device for torch: lock refused";
      }
    }
    // Remembered even when the device has no torch or refuses the lock, so that the next
    // StartOnQueue asks again.
    _torchOn = on;
  });
  return 0;
}

int Video_Capture_Objc::SetExposure(float bias) {
  if (!IsLive()) return -1;
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  _camQueue->Async([this, device, bias] {
    if (!device->isExposureModeSupported(plat::kExposureModeCustom)) return;
    if (!device->lockForConfiguration()) return;
    // Both limits are allowed. A value outside them is logged and ignored, not moved to the
    // nearest limit.
    if (device->minExposureTargetBias() <= bias && bias <= device->maxExposureTargetBias()) {
      try {
        device->setExposureTargetBias(bias);
      } catch (const plat::CameraException&) {
      }
    } else {
      CAM_ERR("api") << "SetExposure exposure wrong! exposure=" << bias;
    }
    device->unlockForConfiguration();
  });
  return 0;
}

// Whether the camera is live is checked when the block runs, not at the call, so this can be
// requested at any time. A camera already in continuous mode is left alone.
int Video_Capture_Objc::ResetCameraExposureConfiguration() {
  _camQueue->Async([this] {
    CAM_LOG("api") << "ResetCameraExposureConfiguration";
    if (!IsLive()) return;
    std::shared_ptr<plat::CaptureDevice> device;
    {
      std::lock_guard<std::mutex> lock(objects_mu_);
      device = _captureDevice;
    }
    if (!device->isExposurePointOfInterestSupported() ||
        !device->isExposureModeSupported(plat::kExposureModeContinuousAutoExposure) ||
        device->exposureMode() == plat::kExposureModeContinuousAutoExposure) {
      return;
    }
    if (device->lockForConfiguration()) {
      CAM_LOG("api") << "ResetCameraExposureConfiguration real";
      // The point goes before the mode, because in AVFoundation a new point takes effect only when
      // the mode is set.
      device->setExposurePointOfInterest(0.5, 0.5);
      device->setExposureMode(plat::kExposureModeContinuousAutoExposure);
      device->unlockForConfiguration();
    } else {
      CAM_ERR("api") << "ResetCameraExposureConfiguration Can't lockForConfiguration !";
    }
  });
  return 0;
}

int Video_Capture_Objc::ResetCameraFocusConfiguration() {
  _camQueue->Async([this] {
    CAM_LOG("api") << "ResetCameraFocusConfiguration";
    if (!IsLive()) return;
    std::shared_ptr<plat::CaptureDevice> device;
    {
      std::lock_guard<std::mutex> lock(objects_mu_);
      device = _captureDevice;
    }
    if (!device->isFocusPointOfInterestSupported() ||
        !device->isFocusModeSupported(plat::kFocusModeContinuousAutoFocus) ||
        device->focusMode() == plat::kFocusModeContinuousAutoFocus) {
      return;
    }
    if (device->lockForConfiguration()) {
      CAM_LOG("api") << "ResetCameraFocusConfiguration real";
      device->setFocusPointOfInterest(0.5, 0.5);
      device->setFocusMode(plat::kFocusModeContinuousAutoFocus);
      device->unlockForConfiguration();
    } else {
      CAM_ERR("api") << "ResetCameraFocusConfiguration Can't lockForConfiguration !";
    }
    // The stored point returns to the centre and counts as unset, which ends the five second pause
    // between face focus points.
    _focusPoint[0] = _focusPoint[1] = 0.5;
    _isFocusPointSet = false;
  });
  return 0;
}

bool Video_Capture_Objc::isCameraAutoFocusFaceModeSupported() {
  if (!IsLive()) return false;
  std::shared_ptr<plat::CaptureMetadataOutput> metadata;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    metadata = _metadataOutput;
  }
  if (!metadata) return false;
  const auto types = metadata->availableMetadataObjectTypes();
  return std::find(types.begin(), types.end(), "face") != types.end();
}

// Returns false and changes nothing if the camera isn't live or offers no face metadata; this
// applies to switching off as well.
bool Video_Capture_Objc::setCameraAutoFocusFaceModeEnabled(bool enabled) {
  const bool supported = isCameraAutoFocusFaceModeSupported();
  if (!supported) return false;
  std::shared_ptr<plat::CaptureMetadataOutput> metadata;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    metadata = _metadataOutput;
  }
  if (enabled) {
    if (_isAutoFocusFaceModeEnabled.load()) {
      CAM_LOG("api") << "setCameraAutoFocusFaceModeEnabled face detect already running";
    }
    CAM_LOG("api") << "setCameraAutoFocusFaceModeEnabled: true";
    metadata->setMetadataObjectTypes({"face"});
  } else {
    CAM_LOG("api") << "setCameraAutoFocusFaceModeEnabled: false";
    // An empty type list ends the face callbacks.
    metadata->setMetadataObjectTypes({});
  }
  _isAutoFocusFaceModeEnabled = enabled;
  return true;
}

bool Video_Capture_Objc::IsCameraTorchSupported() {
  if (!IsLive()) return false;
  std::lock_guard<std::mutex> lock(objects_mu_);
  const bool supported = _captureDevice->isTorchModeSupported(plat::kTorchModeOn);
  CAM_LOG("api") << "isCameraTorchSupported " << supported;
  return supported;
}

// Reports the continuous torch, not a flash fired for single photos.
bool Video_Capture_Objc::IsCameraFlash() {
  if (!IsLive()) return false;
  std::lock_guard<std::mutex> lock(objects_mu_);
  const int mode = _captureDevice->torchMode();
  CAM_LOG("api") << " current torch mode=" << mode;
  return mode == plat::kTorchModeOn;
}

// -1 means that the camera isn't live, can't zoom or has no active format.
float Video_Capture_Objc::GetCameraMaxZoomFactor() {
  if (!IsLive()) return -1.0f;
  std::lock_guard<std::mutex> lock(objects_mu_);
  if (!_captureDevice->supportsVideoZoomFactor()) return -1.0f;
  const auto f = _captureDevice->activeFormat();
  const float max = f ? f->videoMaxZoomFactor : -1.0f;
  CAM_LOG("api") << "GetCameraMaxZoomFactor=" << max;
  return max;
}

int Video_Capture_Objc::SetCameraZoom(float zoom) {
  CAM_LOG("api") << "SetCameraZoom zoom=" << zoom;
  if (!IsLive()) return -1;
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  _camQueue->Async([this, device, zoom] {
    if (!device->supportsVideoZoomFactor()) {
      CAM_LOG("api") << "SetCameraZoom no support zoom";
      return;
    }
    if (device->lockForConfiguration()) {
      float factor = zoom < 1.0f ? 1.0f : zoom;
      const auto f = device->activeFormat();
      const float max = f ? f->videoMaxZoomFactor : 1.0f;
      if (factor > max) factor = max;
      CAM_LOG("api") << "SetCameraZoom set zoom=" << factor;
      try {
        device->setVideoZoomFactor(factor);
      } catch (const plat::CameraException&) {
      }
      device->unlockForConfiguration();
    } else {
      CAM_ERR("api") << "Error while locking device for SetCameraZoom: lock refused";
    }
    // Keeps the value as requested, not as limited: with a maximum of 4, a request for 10 sets the
    // camera to 4 and stores 10. StartOnQueue limits it again for the format in use then.
    _zoom = zoom;
  });
  return 0;
}

float Video_Capture_Objc::GetCurrentZoom() {
  if (!IsLive()) return -1.0f;
  std::lock_guard<std::mutex> lock(objects_mu_);
  if (!_captureDevice->supportsVideoZoomFactor()) return -1.0f;
  const float zoom = _captureDevice->videoZoomFactor();
  CAM_LOG("api") << "GetCurrrentZoom zoom=" << zoom;
  return zoom;
}

float Video_Capture_Objc::GetCurrentExposure() {
  if (!IsLive()) return -1.0f;
  std::lock_guard<std::mutex> lock(objects_mu_);
  const float value = _captureDevice->exposureTargetBias();
  CAM_LOG("api") << "GetCurrentExposure exposure=" << value;
  return value;
}

// This and GetMaxExposure give the limits that SetExposure checks against.
float Video_Capture_Objc::GetMinExposure() {
  if (!IsLive()) return -1.0f;
  std::lock_guard<std::mutex> lock(objects_mu_);
  const float value = _captureDevice->minExposureTargetBias();
  CAM_LOG("api") << "GetMinExposure exposure=" << value;
  return value;
}

float Video_Capture_Objc::GetMaxExposure() {
  if (!IsLive()) return -1.0f;
  std::lock_guard<std::mutex> lock(objects_mu_);
  const float value = _captureDevice->maxExposureTargetBias();
  CAM_LOG("api") << "GetMaxExposure exposure=" << value;
  return value;
}

bool Video_Capture_Objc::IsCameraExposurePointSupported() {
  std::lock_guard<std::mutex> lock(objects_mu_);
  return _captureDevice && _captureDevice->isExposurePointOfInterestSupported();
}

// Unlike SetExposure, this works on the caller's thread, so its result tells whether the camera
// took the point.
int Video_Capture_Objc::SetCameraExposurePoint(float x, float y) {
  const CameraPoint p = AdjustPoint(x, y);
  CAM_LOG("api") << "SetCameraExposurePoint [" << x << " " << y << "] [" << p.x << " " << p.y << "]";
  if (!IsLive()) return -1;
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  if (!device->isExposurePointOfInterestSupported() ||
      !device->isExposureModeSupported(plat::kExposureModeAutoExpose)) {
    return -1;
  }
  if (!device->lockForConfiguration()) {
    CAM_ERR("api") << "SetCameraExposurePoint Can't lockForConfiguration !";
    return -1;
  }
  device->setExposurePointOfInterest(p.x, p.y);
  // Not the continuous mode, so a later ResetCameraExposureConfiguration sees a difference and
  // restores continuous exposure at the centre.
  device->setExposureMode(plat::kExposureModeAutoExpose);
  device->unlockForConfiguration();
  return 0;
}

bool Video_Capture_Objc::IsCameraFocusPointSupported() {
  std::lock_guard<std::mutex> lock(objects_mu_);
  return _captureDevice && _captureDevice->isFocusPointOfInterestSupported();
}

int Video_Capture_Objc::SetCameraFocusPoint(float x, float y) {
  const CameraPoint p = AdjustPoint(x, y);
  CAM_LOG("api") << "SetCameraFocusPoint [" << x << " " << y << "]";
  return SetCameraFocusPointInternal(static_cast<float>(p.x), static_cast<float>(p.y));
}

// Takes a point in the camera's own coordinates, either from AdjustPoint or straight from a
// detected face.
int Video_Capture_Objc::SetCameraFocusPointInternal(float x, float y) {
  CAM_LOG("api") << "SetCameraFocusPointInternal [" << x << " " << y << "]";
  if (!IsLive()) return -1;
  std::shared_ptr<plat::CaptureDevice> device;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    device = _captureDevice;
  }
  if (!device->isFocusPointOfInterestSupported() ||
      !device->isFocusModeSupported(plat::kFocusModeAutoFocus)) {
    return -1;
  }
  if (!device->lockForConfiguration()) {
    CAM_ERR("api") << "SetCameraFocusPointInternal Can't lockForConfiguration !";
    return -1;
  }
  device->setFocusPointOfInterest(x, y);
  device->setFocusMode(plat::kFocusModeAutoFocus);
  device->unlockForConfiguration();
  _focusPoint[0] = x;
  _focusPoint[1] = y;
  // The time is written before the flag, because the worker tests the flag first and then reads
  // the time. The other order could let it measure from an old focus point and reset the new one
  // at once.
  _lastFocusTime = NowMs();
  _isFocusPointSet = true;
  return 0;
}

// Converts a point on the picture, with both axes from 0 to 1, into the camera's coordinates for
// the current orientation. The point (0.25, 0.1) becomes (0.1, 0.75) in orientation 1 and (0.9,
// 0.25) in 2. In 3 it stays as it is for the back camera and becomes (0.75, 0.9) for the front
// one; 4 is the reverse of 3.
CameraPoint Video_Capture_Objc::AdjustPoint(float x, float y) {
  bool front = false;
  {
    std::lock_guard<std::mutex> lock(objects_mu_);
    front = _captureDevice && _captureDevice->position() == plat::kCapturePositionFront;
  }
  float ox, oy;
  switch (_captureOrientation.load()) {
    case 2:
      ox = 1.0f - y;
      oy = x;
      break;
    case 3:
      ox = front ? 1.0f - x : x;
      oy = front ? 1.0f - y : y;
      break;
    case 4:
      ox = front ? x : 1.0f - x;
      oy = front ? y : 1.0f - y;
      break;
    default:
      ox = y;
      oy = 1.0f - x;
      break;
  }
  return {static_cast<double>(ox), static_cast<double>(oy)};
}

std::vector<std::string> Video_Capture_Objc::EnumerateAllCaptureDevices() {
  std::vector<std::string> names;
  for (const auto& d : plat::CameraCatalog::Devices()) {
    CAM_LOG("api") << "EnumerateAllCaptureDevices name=" << d->localizedName();
    names.push_back(d->localizedName());
  }
  return names;
}

// True only in continuous focus. After SetCameraFocusPoint it is false until a reset restores that
// mode.
bool Video_Capture_Objc::IsCameraAutoFocus() {
  if (!IsLive()) return false;
  std::lock_guard<std::mutex> lock(objects_mu_);
  if (!_captureDevice->isFocusPointOfInterestSupported()) return false;
  const int mode = _captureDevice->focusMode();
  CAM_LOG("api") << "IsCameraAutoFocus " << mode;
  return mode == plat::kFocusModeContinuousAutoFocus;
}

// The session keeps running and pictures still pass through the backlog. onOutputBuffer drops them
// and counts them as paused, so Resume takes effect with the next picture and needs no restart.
int Video_Capture_Objc::Pause() {
  _isPaused = true;
  return 0;
}

int Video_Capture_Objc::Resume() {
  _isPaused = false;
  return 0;
}
