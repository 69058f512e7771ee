/*
 * Simulates a camera capture stack: a catalogue of devices, sessions that join inputs to outputs,
 * and a thread that makes the pictures. startRunning launches Generate, which on each tick looks
 * up the first input's device and the video output, fills an NV12 buffer from a Y4M file or
 * DrawPattern, and passes it to Deliver, which calls the delegate on its queue. The catalogue, the
 * call log and the picture source are process-wide under g_mu, while devices, outputs and sessions
 * have locks of their own. ReadFrameCounter and FindOrientationMarker recover from a picture what
 * DrawPattern put in it.
 */
#include "platform/camera/camera.h"

#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/camera/y4m_reader.h"
#include "platform/thread/thread.h"

namespace plat {

const char kSessionPreset640x480[] = "640x480";
const char kSessionPreset1280x720[] = "1280x720";
const char kSessionPreset352x288[] = "352x288";

namespace {

// Guards the log, the catalogue, the authorization status, the matrix and the Y4M path. The two
// counters are atomics and stay outside it.
std::mutex g_mu;
std::atomic<int64_t> g_delivered{0};
std::atomic<int64_t> g_discarded{0};
std::vector<std::string> g_log;
std::vector<std::shared_ptr<CaptureDevice>> g_devices;
// Tells a catalogue that was deliberately set to empty from one not built yet. Devices() fills in
// the default cameras only in the second case.
bool g_catalog_made = false;
int g_authorization = 3;
GeneratedMatrix g_matrix = GeneratedMatrix::k709;
std::string g_y4m_path;

// Must be called without g_mu held, because the log line takes that lock. The object pointer is
// passed on raw, so the caller keeps the object alive during the post.
void Notify(const char* name, const void* object, UserInfo user_info = {}) {
  CameraCallLog::Add(std::string("notify ") + name);
  NotificationCenter::defaultCenter().Post(name, object, std::move(user_info));
}

std::string Fourcc(uint32_t code) {
  std::string s(4, ' ');
  // The highest byte comes first: 0x34323066 gives "420f".
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

// The caller holds g_mu. Nothing called from here may write to the call log, which would lock the
// same mutex again.
void MakeCatalogLocked(bool second_back) {
  g_devices.clear();
  g_devices.push_back(std::make_shared<CaptureDevice>("back-0", "Back Camera", kCapturePositionBack,
                                                      DefaultCameraFormats()));
  g_devices.push_back(std::make_shared<CaptureDevice>("front-0", "Front Camera",
                                                      kCapturePositionFront, DefaultCameraFormats()));
  if (second_back) {
    g_devices.push_back(std::make_shared<CaptureDevice>("back-1", "Back Camera 2",
                                                        kCapturePositionBack, DefaultCameraFormats()));
  }
  g_catalog_made = true;
}

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Code geometry shared by the writer and the reader.
struct CodeGeometry {
  // The code is a grid of 16 by 4 cells at the top left, one bit to a cell. At 640x480 a cell is
  // 40 by 20 and the band is 80 rows high.
  int block_w, block_h;
  explicit CodeGeometry(int width, int height)
      : block_w(width / 16), block_h(std::max(2, height / 24)) {}
  int band_h() const { return 4 * block_h; }
};

struct MarkerGeometry {
  // The marker is a square in one of four places, with the upper two below the code band so that
  // they never cover it. At 640x480 the size is 80 and the margin 20, which gives x of 20 or 540
  // and y of 100 or 380.
  int size, x[2], y[2];
  MarkerGeometry(int width, int height) {
    const CodeGeometry code(width, height);
    size = std::max(4, std::min(width, height) / 6);
    const int margin = std::max(2, size / 4);
    x[0] = margin;
    x[1] = width - margin - size;
    y[0] = code.band_h() + margin;
    y[1] = height - margin - size;
  }
};

int MarkerCorner(int orientation, bool mirrored) {
  // Bit 0 of the corner picks left or right and bit 1 picks top or bottom, so 1 is top right and 2
  // is bottom left.
  int corner = 0;
  switch (orientation) {
    case kVideoOrientationPortrait: corner = 1; break;
    case kVideoOrientationPortraitUpsideDown: corner = 2; break;
    case kVideoOrientationLandscapeLeft: corner = 3; break;
    default: corner = 0; break;
  }
  // Mirroring swaps left and right only: portrait moves from corner 1 to corner 0. Eight
  // combinations share four corners, so a corner alone does not tell a mirrored picture from
  // another orientation.
  if (mirrored) corner ^= 1;
  return corner;
}

}  // namespace

FrameRateRange MakeFrameRateRange(int min_fps, int max_fps) {
  FrameRateRange r;
  r.minFrameRate = min_fps;
  r.maxFrameRate = max_fps;
  // Durations are the inverse of rates, so the highest rate gives the shortest duration. For 1 to
  // 30 fps they run from 1/30 to 1/1 second.
  r.minFrameDuration = {1, max_fps};
  r.maxFrameDuration = {1, min_fps};
  return r;
}

std::vector<CameraFormat> DefaultCameraFormats() {
  const int sizes[][2] = {{192, 144}, {352, 288}, {640, 480}, {960, 540}, {1280, 720}, {1920, 1080}};
  std::vector<CameraFormat> formats;
  for (const auto& s : sizes) {
    // Each size appears twice in a row, video range first, so 640x480 in 420f is at index 5. A
    // device stores its active format as such an index.
    for (uint32_t code : {kMediaSubType420v, kMediaSubType420f}) {
      CameraFormat f;
      f.mediaSubType = code;
      f.width = s[0];
      f.height = s[1];
      f.videoSupportedFrameRateRanges.push_back(MakeFrameRateRange(1, 30));
      // Sizes up to 1280 wide get a second range up to 60 fps, and 1920x1080 stops at 30.
      if (s[0] <= 1280) f.videoSupportedFrameRateRanges.push_back(MakeFrameRateRange(1, 60));
      f.videoMaxZoomFactor = 16.0f;
      formats.push_back(f);
    }
  }
  return formats;
}

// ---- call log

void CameraCallLog::Add(const std::string& line) {
  // The mutex is not recursive, so no caller may hold g_mu while logging. The device setters also
  // log before taking their own lock, which keeps the two locks from nesting.
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back(line);
}

std::vector<std::string> CameraCallLog::Lines() {
  std::lock_guard<std::mutex> lock(g_mu);
  // The result is a copy, so a caller can walk it while other threads go on adding lines.
  return g_log;
}

void CameraCallLog::Clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.clear();
}

int CameraCallLog::Find(const std::string& prefix, int from) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Passing the previous result plus one as `from` finds the next match, which lets a caller check
  // the order of calls. A negative start counts as 0, and one past the end finds nothing.
  for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < g_log.size(); ++i) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (g_log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

int CameraCallLog::Count(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_mu);
  int n = 0;
  // A short prefix counts several calls together: "session.add" takes in both addInput and
  // addOutput lines.
  for (const auto& l : g_log) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// ---- device

CaptureDevice::CaptureDevice(std::string unique_id, std::string name, CaptureDevicePosition position,
                             std::vector<CameraFormat> formats)
    : unique_id_(std::move(unique_id)),
      name_(std::move(name)),
      position_(position),
      formats_(std::move(formats)) {}

void CaptureDevice::SetFormats(std::vector<CameraFormat> formats) {
  std::lock_guard<std::mutex> lock(mu_);
  formats_ = std::move(formats);
  // The old index would point into the wrong list. Until a format is chosen again activeFormat()
  // is empty, and Generate falls back to 640x480.
  active_format_ = -1;
}

bool CaptureDevice::lockForConfiguration() {
  const bool ok = !lock_fails_.load();
  CameraCallLog::Add("device.lockForConfiguration " + unique_id_ + (ok ? " ok" : " failed"));
  if (!ok) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // A count rather than a flag, so nested locks need as many unlocks. It is not tied to a thread:
  // while the count is above zero, any caller may use the setters.
  ++lock_count_;
  return true;
}

void CaptureDevice::unlockForConfiguration() {
  CameraCallLog::Add("device.unlockForConfiguration " + unique_id_);
  std::lock_guard<std::mutex> lock(mu_);
  // Surplus unlocks are ignored, which keeps the count from going negative and blocking later
  // checks.
  if (lock_count_ > 0) --lock_count_;
}

bool CaptureDevice::IsLockedForConfiguration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lock_count_ > 0;
}

// The caller already holds mu_, as lock_count_ is read here without locking. The exception unwinds
// through the caller's lock_guard, so the mutex is released.
void CaptureDevice::RequireLock(const char* what) const {
  if (lock_count_ == 0) {
    throw CameraException(std::string(what) + " without lockForConfiguration");
  }
}

int CaptureDevice::activeFormatIndex() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_format_;
}

std::optional<CameraFormat> CaptureDevice::activeFormat() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_format_ < 0) return std::nullopt;
  return formats_[active_format_];
}

// Picks the first offered format with the same size and pixel type; frame rates and zoom limits
// are not compared. Frame durations have to be set after this call, since a successful change
// overwrites them.
void CaptureDevice::setActiveFormat(const CameraFormat& format) {
  char line[128];
  std::snprintf(line, sizeof(line), "device.setActiveFormat %s %dx%d %s", unique_id_.c_str(),
                format.width, format.height, Fourcc(format.mediaSubType).c_str());
  CameraCallLog::Add(line);
  // The injected failure comes before the lock check, so it is raised whether or not the device is
  // locked for configuration.
  if (format_throws_.load()) throw CameraException("active format refused");
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setActiveFormat");
  for (size_t i = 0; i < formats_.size(); ++i) {
    const CameraFormat& f = formats_[i];
    if (f.width == format.width && f.height == format.height && f.mediaSubType == format.mediaSubType) {
      active_format_ = static_cast<int>(i);
      // A new format brings back the default durations.
      min_duration_ = max_duration_ = {1, 30};
      return;
    }
  }
  throw CameraException("format not offered by the device");
}

CameraTime CaptureDevice::activeVideoMinFrameDuration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return min_duration_;
}

CameraTime CaptureDevice::activeVideoMaxFrameDuration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_duration_;
}

void CaptureDevice::setActiveVideoMinFrameDuration(CameraTime t) {
  CameraCallLog::Add("device.setActiveVideoMinFrameDuration " + std::to_string(t.value) + "/" +
                     std::to_string(t.timescale));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setActiveVideoMinFrameDuration");
  // A zero time asks for the default. Generate paces itself by this value, so 1/60 doubles the
  // default frame rate; it is not checked against the format's ranges.
  min_duration_ = t.IsZero() ? CameraTime{1, 30} : t;
}

void CaptureDevice::setActiveVideoMaxFrameDuration(CameraTime t) {
  CameraCallLog::Add("device.setActiveVideoMaxFrameDuration " + std::to_string(t.value) + "/" +
                     std::to_string(t.timescale));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setActiveVideoMaxFrameDuration");
  // Stored for the getter only. Generate looks at the minimum duration, so a longer maximum does
  // not slow the frames down.
  max_duration_ = t.IsZero() ? CameraTime{1, 30} : t;
}

float CaptureDevice::videoZoomFactor() const {
  std::lock_guard<std::mutex> lock(mu_);
  return zoom_;
}

void CaptureDevice::setVideoZoomFactor(float factor) {
  CameraCallLog::Add("device.setVideoZoomFactor " + std::to_string(factor));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setVideoZoomFactor");
  // The limit belongs to the active format, and 16 stands in while none is chosen.
  const float max = active_format_ >= 0 ? formats_[active_format_].videoMaxZoomFactor : 16.0f;
  if (factor < 1.0f || factor > max) throw CameraException("zoom factor out of range");
  zoom_ = factor;
}

int CaptureDevice::focusMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return focus_mode_;
}

void CaptureDevice::setFocusMode(int mode) {
  CameraCallLog::Add("device.setFocusMode " + std::to_string(mode));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setFocusMode");
  focus_mode_ = mode;
}

void CaptureDevice::setFocusPointOfInterest(double x, double y) {
  CameraCallLog::Add("device.setFocusPointOfInterest " + std::to_string(x) + " " + std::to_string(y));
  std::lock_guard<std::mutex> lock(mu_);
  // The point is not stored. Its only trace is the log line above, which is written even when this
  // check throws.
  RequireLock("setFocusPointOfInterest");
}

int CaptureDevice::exposureMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exposure_mode_;
}

void CaptureDevice::setExposureMode(int mode) {
  CameraCallLog::Add("device.setExposureMode " + std::to_string(mode));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setExposureMode");
  exposure_mode_ = mode;
}

void CaptureDevice::setExposurePointOfInterest(double x, double y) {
  CameraCallLog::Add("device.setExposurePointOfInterest " + std::to_string(x) + " " +
                     std::to_string(y));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setExposurePointOfInterest");
}

float CaptureDevice::exposureTargetBias() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bias_;
}

void CaptureDevice::setExposureTargetBias(float bias) {
  CameraCallLog::Add("device.setExposureTargetBias " + std::to_string(bias));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setExposureTargetBias");
  // Both ends are allowed, so -8 and 8 pass.
  if (bias < -8.0f || bias > 8.0f) throw CameraException("bias out of range");
  bias_ = bias;
}

int CaptureDevice::torchMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return torch_mode_;
}

void CaptureDevice::setTorchMode(int mode) {
  CameraCallLog::Add("device.setTorchMode " + std::to_string(mode));
  std::lock_guard<std::mutex> lock(mu_);
  RequireLock("setTorchMode");
  // This runs with mu_ held, so isTorchModeSupported must not lock it again.
  if (!isTorchModeSupported(mode)) throw CameraException("torch mode not supported");
  torch_mode_ = mode;
}

// These switches stay on until they are set back to false, and they act on the next matching call.
void CaptureDevice::InjectLockFailure(bool fail) { lock_fails_ = fail; }
void CaptureDevice::InjectFormatException(bool fail) { format_throws_ = fail; }
void CaptureDevice::InjectInputFailure(bool fail) { input_fails_ = fail; }

// ---- catalogue

void CameraCatalog::Reset(bool second_back) {
  std::lock_guard<std::mutex> lock(g_mu);
  // The cameras are new objects. A session that still holds an old one keeps it alive, but the
  // catalogue no longer lists it. The call log and the frame counters are left as they are.
  MakeCatalogLocked(second_back);
  g_authorization = 3;
  g_matrix = GeneratedMatrix::k709;
  g_y4m_path.clear();
}

void CameraCatalog::SetDevices(std::vector<std::shared_ptr<CaptureDevice>> devices) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_devices = std::move(devices);
  g_catalog_made = true;
}

std::vector<std::shared_ptr<CaptureDevice>> CameraCatalog::Devices() {
  std::lock_guard<std::mutex> lock(g_mu);
  // The default cameras are built on first use. Callers get a copy of the list and can loop over
  // it without g_mu.
  if (!g_catalog_made) MakeCatalogLocked(false);
  return g_devices;
}

std::shared_ptr<CaptureDevice> CameraCatalog::DefaultDevice() {
  auto devices = Devices();
  for (const auto& d : devices) {
    if (d->position() == kCapturePositionBack) return d;
  }
  // With no back camera the first device of any kind will do, and an empty catalogue gives null.
  return devices.empty() ? nullptr : devices.front();
}

std::shared_ptr<CaptureDevice> CameraCatalog::DeviceWithUniqueID(const std::string& id) {
  for (const auto& d : Devices()) {
    if (d->uniqueID() == id) return d;
  }
  return nullptr;
}

void CameraCatalog::Connect(std::shared_ptr<CaptureDevice> device) {
  // Called for its side effect of building the catalogue. Otherwise the flag would still be false,
  // and the next Devices() would clear the list and lose the device added here.
  Devices();
  // Taken before the move below empties the pointer.
  const void* object = device.get();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_devices.push_back(std::move(device));
  }
  // The block above has released g_mu by now, which Notify needs for its log line.
  Notify(kCaptureDeviceWasConnectedNotification, object);
}

void CameraCatalog::Disconnect(const std::string& unique_id) {
  Devices();
  // Holds the device past its removal from the list, so the raw pointer in the notification is
  // still valid. An unknown id leaves this null and posts nothing.
  std::shared_ptr<CaptureDevice> gone;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
      if ((*it)->uniqueID() == unique_id) {
        gone = *it;
        g_devices.erase(it);
        break;
      }
    }
  }
  if (gone) Notify(kCaptureDeviceWasDisconnectedNotification, gone.get());
}

int CameraCatalog::AuthorizationStatus() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_authorization;
}

void CameraCatalog::SetAuthorizationStatus(int status) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_authorization = status;
}

// ---- inputs, connections and outputs

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::Create(std::shared_ptr<CaptureDevice> device) {
  // A null device is refused without a log line, whereas an injected failure is logged. Callers
  // see null in both cases.
  if (!device) return nullptr;
  const bool fails = device->input_fails();
  CameraCallLog::Add("input.create " + device->uniqueID() + (fails ? " failed" : " ok"));
  if (fails) return nullptr;
  return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(std::move(device)));
}

void CaptureConnection::setVideoMirrored(bool on) {
  CameraCallLog::Add(std::string("connection.setVideoMirrored ") + (on ? "1" : "0"));
  mirrored_ = on;
}

void CaptureConnection::setVideoOrientation(int orientation) {
  CameraCallLog::Add("connection.setVideoOrientation " + std::to_string(orientation));
  // A value outside 1 to 4 is logged but leaves the previous orientation in place.
  if (orientation >= 1 && orientation <= 4) orientation_ = orientation;
}

bool CaptureVideoDataOutput::setPixelFormat(uint32_t code) {
  CameraCallLog::Add("videoOutput.setPixelFormat " + Fourcc(code));
  // Full-range 4:2:0 is the one format accepted, matching the buffers Generate creates. Nothing is
  // stored.
  return code == kMediaSubType420f;
}

void CaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool on) {
  CameraCallLog::Add(std::string("videoOutput.setAlwaysDiscardsLateVideoFrames ") + (on ? "1" : "0"));
  discard_late_ = on;
}

void CaptureVideoDataOutput::setSampleBufferDelegate(VideoDataOutputDelegate* delegate,
                                                     std::shared_ptr<DispatchQueue> queue) {
  CameraCallLog::Add(std::string("videoOutput.setSampleBufferDelegate ") + (delegate ? "set" : "nil"));
  std::lock_guard<std::mutex> lock(mu_);
  // Blocks already queued for the old delegate notice the change and skip their call. A callback
  // already under way is not waited for, so the queue has to be drained before the old delegate is
  // destroyed.
  delegate_ = delegate;
  queue_ = std::move(queue);
}

void CaptureVideoDataOutput::Deliver(PixelBuffer* picture, int64_t time_us) {
  VideoDataOutputDelegate* delegate;
  std::shared_ptr<DispatchQueue> queue;
  {
    // The pair is copied under the lock and used after it, so the delegate is never called with
    // mu_ held and may itself replace the delegate.
    std::lock_guard<std::mutex> lock(mu_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!delegate || !queue) return;
  auto sample = std::make_shared<SampleBuffer>(picture, time_us);
  CaptureConnection* conn = connection();
  // The queued blocks keep the output alive.
  auto self = std::static_pointer_cast<CaptureVideoDataOutput>(shared_from_this());
  // Evaluated when the block runs, not when it is queued, because the delegate may have changed in
  // between.
  auto still_set = [self, delegate] {
    std::lock_guard<std::mutex> lock(self->mu_);
    return self->delegate_ == delegate;
  };
  // A sample counts as in flight from queueing until its callback returns. With discarding on, a
  // frame that arrives meanwhile is reported as dropped on the same queue and does not raise the
  // count.
  if (in_flight_->load() > 0 && discard_late_.load()) {
    queue->Async([self, delegate, sample, conn, still_set] {
      if (!still_set()) return;
      g_discarded.fetch_add(1, std::memory_order_relaxed);
      delegate->captureOutputDidDropSampleBuffer(self.get(), sample.get(), conn);
    });
    return;
  }
  // Raised before the block is queued, so the next frame already sees this one as pending.
  in_flight_->fetch_add(1);
  auto in_flight = in_flight_;
  queue->Async([self, delegate, sample, conn, still_set, in_flight] {
    if (still_set()) {
      g_delivered.fetch_add(1, std::memory_order_relaxed);
      delegate->captureOutputDidOutputSampleBuffer(self.get(), sample.get(), conn);
    }
    // Outside the condition on purpose: a sample skipped because its delegate changed must still
    // free its place, or later frames would all be dropped as late.
    in_flight->fetch_sub(1);
  });
}

CaptureVideoDataOutput::Stats CaptureVideoDataOutput::stats() {
  // The counters cover every output in the process. They are read one after the other, so the pair
  // may not belong to a single moment.
  return Stats{g_delivered.load(std::memory_order_relaxed), g_discarded.load(std::memory_order_relaxed)};
}

std::vector<std::string> CaptureMetadataOutput::availableMetadataObjectTypes() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (face_available_) return {"face"};
  return {};
}

std::vector<std::string> CaptureMetadataOutput::metadataObjectTypes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return types_;
}

void CaptureMetadataOutput::setMetadataObjectTypes(std::vector<std::string> types) {
  // Only the number of types is logged, and the types are not compared with the available ones.
  CameraCallLog::Add("metadataOutput.setMetadataObjectTypes " + std::to_string(types.size()));
  std::lock_guard<std::mutex> lock(mu_);
  types_ = std::move(types);
}

void CaptureMetadataOutput::setMetadataObjectsDelegate(MetadataOutputDelegate* delegate,
                                                      std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard<std::mutex> lock(mu_);
  delegate_ = delegate;
  queue_ = std::move(queue);
}

void CaptureMetadataOutput::SetFaceAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mu_);
  face_available_ = available;
}

void CaptureMetadataOutput::InjectFaces(std::vector<MetadataFaceObject> faces) {
  MetadataOutputDelegate* delegate;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Faces go out only if the "face" type was requested; otherwise the call has no effect.
    if (std::find(types_.begin(), types_.end(), "face") == types_.end()) return;
    delegate = delegate_;
    queue = queue_;
  }
  if (!delegate || !queue) return;
  // The block owns a copy of the faces but only a raw pointer to the delegate, which must
  // therefore outlive the blocks waiting in the queue.
  queue->Async([delegate, faces] { delegate->captureOutputDidOutputMetadataObjects(faces); });
}

// ---- session

CaptureSession::CaptureSession() { CameraCallLog::Add("session.create"); }

CaptureSession::~CaptureSession() {
  std::unique_lock<std::mutex> lock(run_mu_);
  stop_ = true;
  run_cv_.notify_all();
  // The generator needs run_mu_ to wake from its wait, so joining with the lock held would never
  // finish.
  lock.unlock();
  // After stopRunning the thread is already joined and this does nothing. A session destroyed
  // while running ends here without a stop notification.
  if (generator_.joinable()) generator_.join();
}

// These two only mark the log. Changes made between them are not held back, since Generate reads
// inputs and outputs afresh on each tick.
void CaptureSession::beginConfiguration() { CameraCallLog::Add("session.beginConfiguration"); }
void CaptureSession::commitConfiguration() { CameraCallLog::Add("session.commitConfiguration"); }

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
  if (!input) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& i : inputs_) {
    // A second input over the same device is refused too, not just the same input object.
    if (i == input || i->device() == input->device()) return false;
  }
  return true;
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
  CameraCallLog::Add("session.addInput " + (input ? input->device()->uniqueID() : std::string("null")));
  // canAddInput takes mu_ itself, so it has to run before the lock below.
  if (!canAddInput(input)) throw CameraException("input cannot be added");
  std::lock_guard<std::mutex> lock(mu_);
  inputs_.push_back(std::move(input));
  // Metadata outputs added before the first input were told that no faces are available. They are
  // updated here, so inputs and outputs can be added in either order.
  for (auto& o : outputs_) {
    if (auto* m = dynamic_cast<CaptureMetadataOutput*>(o.get())) {
      m->SetFaceAvailable(inputs_.front()->device()->supportsFaceMetadata());
    }
  }
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  CameraCallLog::Add("session.removeInput " + (input ? input->device()->uniqueID() : std::string("null")));
  std::lock_guard<std::mutex> lock(mu_);
  // An input that is not in the list changes nothing. With no input left a running session keeps
  // ticking but makes no frames.
  inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end());
}

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<CaptureOutput>& output) const {
  if (!output || refuse_outputs_.load()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void CaptureSession::addOutput(std::shared_ptr<CaptureOutput> output) {
  // A null output is logged as "video" and then refused by the check below.
  CameraCallLog::Add(std::string("session.addOutput ") +
                     (dynamic_cast<CaptureMetadataOutput*>(output.get()) ? "metadata" : "video"));
  if (!canAddOutput(output)) throw CameraException("output cannot be added");
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* m = dynamic_cast<CaptureMetadataOutput*>(output.get())) {
    // Face support follows the first input, the same one Generate takes its pictures from.
    m->SetFaceAvailable(!inputs_.empty() && inputs_.front()->device()->supportsFaceMetadata());
  }
  outputs_.push_back(std::move(output));
}

std::vector<std::shared_ptr<CaptureOutput>> CaptureSession::outputs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outputs_;
}

bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
  return preset == kSessionPreset640x480 || preset == kSessionPreset1280x720 ||
         preset == kSessionPreset352x288;
}

void CaptureSession::setSessionPreset(const std::string& preset) {
  CameraCallLog::Add("session.setSessionPreset " + preset);
  if (!canSetSessionPreset(preset)) throw CameraException("preset refused");
  std::lock_guard<std::mutex> lock(mu_);
  // Kept for the getter. The frame size comes from the device's active format, not from the
  // preset.
  preset_ = preset;
}

std::string CaptureSession::sessionPreset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return preset_;
}

void CaptureSession::Post(const char* name) { Notify(name, this); }

void CaptureSession::startRunning() {
  CameraCallLog::Add("session.startRunning");
  if (running_.load()) return;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    // Cleared before the thread starts; a flag left from the last stop would end Generate after
    // its first tick.
    stop_ = false;
  }
  // Numbering starts again at 0 with each run.
  frame_number_ = 0;
  running_ = true;
  generator_ = std::thread([this] { Generate(); });
  // The thread makes its first frame at once, so a frame can reach the delegate before this
  // notification is posted.
  Post(kCaptureSessionDidStartRunningNotification);
}

void CaptureSession::stopRunning() {
  CameraCallLog::Add("session.stopRunning");
  if (!running_.load()) return;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    stop_ = true;
  }
  run_cv_.notify_all();
  // Joining first means that no new frame is made once the stop notification goes out. Samples
  // already on the delegate's queue may still arrive after it.
  if (generator_.joinable()) generator_.join();
  running_ = false;
  Post(kCaptureSessionDidStopRunningNotification);
}

void CaptureSession::InjectRuntimeError(int64_t code, const std::string& description) {
  // Only the notification is posted. The generator keeps running, and the same holds for the
  // interruption calls below.
  Notify(kCaptureSessionRuntimeErrorNotification, this,
         {{kCaptureSessionErrorCodeKey, code}, {kCaptureSessionErrorDescriptionKey, description}});
}

void CaptureSession::InjectInterruption(int reason) {
  Notify(kCaptureSessionWasInterruptedNotification, this,
         {{kCaptureSessionInterruptionReasonKey, static_cast<int64_t>(reason)}});
}

void CaptureSession::InjectInterruptionEnded() { Post(kCaptureSessionInterruptionEndedNotification); }

void CaptureSession::SetGeneratedMatrix(GeneratedMatrix matrix) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Generate reads this once as it starts, so a change takes effect at the next startRunning, for
  // any session in the process. The Y4M path works the same way.
  g_matrix = matrix;
}

void CaptureSession::SetY4mSource(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_y4m_path = path;
}



void CaptureSession::Generate() {
  SetCurrentThreadName("CameraFrameGenerator");
  std::string y4m_path;
  GeneratedMatrix matrix;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    y4m_path = g_y4m_path;
    matrix = g_matrix;
  }
  std::unique_ptr<Y4mReader> y4m;
  if (!y4m_path.empty()) {
    y4m = std::make_unique<Y4mReader>();
    // A file that cannot be opened falls back to the drawn pattern without an error.
    if (!y4m->Open(y4m_path)) y4m.reset();
  }
  std::vector<uint8_t> scaled;
  auto next = std::chrono::steady_clock::now();
  // A frame carries the wall-clock time of its tick, not of its delivery:
  // late wake-ups of this thread do not show in the stream's time stamps.
  const auto steady_origin = next;
  const int64_t wall_origin = WallMicros();
  for (;;) {
    std::shared_ptr<CaptureDevice> device;
    std::vector<std::shared_ptr<CaptureOutput>> outputs;
    {
      // The copied pointers keep the device and outputs alive for the whole tick, even if they are
      // removed meanwhile, and the drawing runs without the lock.
      std::lock_guard<std::mutex> lock(mu_);
      if (!inputs_.empty()) device = inputs_.front()->device();
      outputs = outputs_;
    }
    int fw = 640, fh = 480;
    CameraTime duration{1, 30};
    if (device) {
      if (auto f = device->activeFormat()) {
        fw = f->width;
        fh = f->height;
      }
      duration = device->activeVideoMinFrameDuration();
    }
    CaptureVideoDataOutput* video = nullptr;
    for (auto& o : outputs) {
      // With several video outputs the last one added gets the frames.
      if (auto* v = dynamic_cast<CaptureVideoDataOutput*>(o.get())) video = v;
    }
    if (device && video) {
      const int orientation = video->connection()->videoOrientation();
      const bool mirrored = video->connection()->isVideoMirrored();
      const bool portrait = orientation == kVideoOrientationPortrait ||
                            orientation == kVideoOrientationPortraitUpsideDown;
      // Portrait swaps the sides, so a 640x480 format gives a 480x640 picture.
      const int w = portrait ? fh : fw;
      const int h = portrait ? fw : fh;
      PixelBuffer* pb = PixelBuffer::Create(PixelFormat::kNV12FullRange, w, h, 64);
      if (pb) {
        uint8_t* py = pb->BaseAddressOfPlane(0);
        uint8_t* puv = pb->BaseAddressOfPlane(1);
        const int ys = static_cast<int>(pb->BytesPerRowOfPlane(0));
        const int uvs = static_cast<int>(pb->BytesPerRowOfPlane(1));
        const uint32_t n = frame_number_.load();
        // If the reader has no picture to give, this tick uses the pattern instead. A file's
        // picture is stretched to w by h; it is neither rotated nor mirrored.
        if (y4m && y4m->Next()) {
          // Chroma sizes round up, so an odd width or height keeps its last column or row.
          const int cw = (w + 1) / 2, ch = (h + 1) / 2;
          scaled.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
          uint8_t* sy = scaled.data();
          uint8_t* su = sy + static_cast<size_t>(w) * h;
          uint8_t* sv = su + static_cast<size_t>(cw) * ch;
          libyuv::I420Scale(y4m->Y(), y4m->width(), y4m->U(), y4m->CW(), y4m->V(), y4m->CW(),
                            y4m->width(), y4m->height(), sy, w, su, cw, sv, cw, w, h,
                            libyuv::kFilterBilinear);
          // The scaler writes three separate planes, so a second step is needed to interleave U
          // and V for NV12.
          libyuv::I420ToNV12(sy, w, su, cw, sv, cw, py, ys, puv, uvs, w, h);
        } else {
          DrawPattern(py, ys, puv, uvs, w, h, n, orientation, mirrored);
        }
        // Only the label changes, not the pixel values. Any other setting leaves the buffer
        // without a matrix attachment.
        if (matrix == GeneratedMatrix::k709) {
          pb->SetAttachment(kAttachmentYCbCrMatrix, kYCbCrMatrixITU_R_709);
        } else if (matrix == GeneratedMatrix::k601) {
          pb->SetAttachment(kAttachmentYCbCrMatrix, kYCbCrMatrixITU_R_601);
        }
        // Counted for each picture made, delivered or dropped, so a gap in the numbers a delegate
        // sees shows the dropped frames.
        frame_number_.fetch_add(1);
        video->Deliver(pb, wall_origin + std::chrono::duration_cast<std::chrono::microseconds>(
                                             next - steady_origin)
                                             .count());
        // Balances Create, and must follow Deliver, which still uses the pointer.
        pb->Release();
      }
    }
    // A duration of 1/30 gives 33333 and 1/60 gives 16666. The fallback keeps the period above
    // zero, as the loop would otherwise spin and the division below would fail.
    const int64_t period_us =
        duration.timescale > 0 ? duration.value * 1000000 / duration.timescale : 33333;
    const std::chrono::microseconds period(period_us > 0 ? period_us : 33333);
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // Fell far behind: the ticks that passed are skipped, keeping the cadence,
    // so a late thread leaves a gap rather than shifted times.
    if (next < now - std::chrono::milliseconds(100)) next += ((now - next) / period) * period;
    std::unique_lock<std::mutex> lock(run_mu_);
    // Stopping ends the wait at once instead of after the current period; a timeout returns false
    // and the next tick begins.
    if (run_cv_.wait_until(lock, next, [this] { return stop_; })) break;
  }
}

// ---- pattern

void DrawPattern(uint8_t* y, int y_stride, uint8_t* uv, int uv_stride, int width, int height,
                 uint32_t frame_number, int orientation, bool mirrored) {
  // Background: a ramp that moves two pixels a frame, luma 48..111.
  std::vector<uint8_t> row(static_cast<size_t>(width));
  // All rows are alike, so one is built and copied. The ramp stays below 128 and 200, the levels
  // at which the two readers see a set bit or a marker.
  for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(48 + ((x + 2 * frame_number) & 63));
  for (int r = 0; r < height; ++r) std::memcpy(y + static_cast<size_t>(r) * y_stride, row.data(), width);
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int r = 0; r < ch; ++r) {
    uint8_t* p = uv + static_cast<size_t>(r) * uv_stride;
    // Only V moves, from 112 to 143 by row and frame, while U stays neutral at 128.
    const uint8_t v = static_cast<uint8_t>(112 + ((r + frame_number) & 31));
    for (int c = 0; c < cw; ++c) {
      p[2 * c] = 128;
      p[2 * c + 1] = v;
    }
  }
  const CodeGeometry g(width, height);
  for (int bit = 0; bit < 64; ++bit) {
    // The number fills the first two rows of cells, highest bit first, and its complement the
    // other two. Frame 5 lights columns 13 and 15 of the second row.
    const uint32_t word = bit < 32 ? frame_number : ~frame_number;
    const bool one = (word >> (31 - (bit % 32))) & 1;
    const int br = bit / 16, bc = bit % 16;
    for (int r = br * g.block_h; r < (br + 1) * g.block_h; ++r) {
      std::memset(y + static_cast<size_t>(r) * y_stride + bc * g.block_w, one ? 255 : 0, g.block_w);
    }
  }
  const MarkerGeometry m(width, height);
  const int corner = MarkerCorner(orientation, mirrored);
  // The corner's low bit indexes x and its high bit y, as MarkerCorner sets them.
  const int mx = m.x[corner & 1], my = m.y[corner >> 1];
  for (int r = my; r < my + m.size; ++r) std::memset(y + static_cast<size_t>(r) * y_stride + mx, 255, m.size);
}

std::optional<uint32_t> ReadFrameCounter(const uint8_t* y, int y_stride, int width, int height) {
  const CodeGeometry g(width, height);
  // Pictures under 32 pixels wide have cells too narrow to sample. The width and height must be
  // those the pattern was drawn with, as both sides derive the grid from them.
  if (g.block_w < 2) return std::nullopt;
  uint64_t words[2] = {0, 0};
  for (int bit = 0; bit < 64; ++bit) {
    const int br = bit / 16, bc = bit % 16;
    const int cx = bc * g.block_w + g.block_w / 2;
    const int cy = br * g.block_h + g.block_h / 2;
    int sum = 0, count = 0;
    // Averages about the middle half of the cell, so edges blurred by scaling or coding count for
    // little. A 40 by 20 cell gives 21 by 11 samples.
    for (int dy = -g.block_h / 4; dy <= g.block_h / 4; ++dy) {
      for (int dx = -g.block_w / 4; dx <= g.block_w / 4; ++dx) {
        sum += y[static_cast<size_t>(cy + dy) * y_stride + cx + dx];
        ++count;
      }
    }
    words[bit / 32] = (words[bit / 32] << 1) | (sum / count >= 128 ? 1 : 0);
  }
  const uint32_t code = static_cast<uint32_t>(words[0]);
  // The complement exposes pictures without a readable code: an all-black one reads as 0 in both
  // halves, and 0 is not the inverse of 0.
  if (static_cast<uint32_t>(~words[1]) != code) return std::nullopt;
  return code;
}

int FindOrientationMarker(const uint8_t* y, int y_stride, int width, int height) {
  const MarkerGeometry m(width, height);
  int found = -1;
  for (int corner = 0; corner < 4; ++corner) {
    const int mx = m.x[corner & 1], my = m.y[corner >> 1];
    long sum = 0, count = 0;
    // Again only the middle is sampled: for a marker of 80, rows and columns 20 to 59.
    for (int r = my + m.size / 4; r < my + 3 * m.size / 4; ++r) {
      for (int c = mx + m.size / 4; c < mx + 3 * m.size / 4; ++c) {
        sum += y[static_cast<size_t>(r) * y_stride + c];
        ++count;
      }
    }
    if (count && sum / count > 200) {
      // Two bright corners are ambiguous and give -1, the same answer as none at all.
      if (found >= 0) return -1;
      found = corner;
    }
  }
  return found;
}

}  // namespace plat
