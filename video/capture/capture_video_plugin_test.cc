/*
 * Drives the camera plugin against a scripted camera and a frame-collecting sink, with no real
 * device involved. A test calls the plugin's public methods, which reach the fake camera through
 * an injected factory; frames run the other way, from the fake camera's callback through the
 * plugin and its link to the sink. Expectations are checked against the camera's call log, the
 * events sent out through the core and the frames held by the sink. Logs and events are drained
 * before the step under test, so that setup leaves no trace, and task queues are flushed before
 * frames are counted.
 */
#include "video/capture/capture_video_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"

namespace avcore {
namespace {

// A camera that records every call and answers what the test sets.
class FakeCapture : public avbase::VideoCaptureInterface {
 public:
  int InitCapture(const avbase::VideoCaptureConfig& c) override {
    // The configuration is stored even when init_result makes the call fail, so a test can read
    // what the plugin asked for either way.
    config = c;
    return Note("InitCapture", init_result);
  }
  void UnInitCapture() override { Note("UnInitCapture"); }
  int StartCapture() override { return Note("StartCapture", start_result); }
  void StopCapture() override { Note("StopCapture"); }
  bool IsCapturing() override { return Note("IsCapturing"); }
  bool GetVideoPermissionInfo() override { return Note("GetVideoPermissionInfo", 1); }
  void Reserved() override { Note("Reserved"); }
  bool IsCameraTorchSupported() override { return Note("IsCameraTorchSupported"); }
  int SetTorch(bool on) override { return Note("SetTorch " + std::to_string(on)); }
  bool IsCameraFlash() override { return Note("IsCameraFlash"); }
  float GetCameraMaxZoomFactor() override { return Note("GetCameraMaxZoomFactor", 0) + 16.0f; }
  int SetCameraZoom(float zoom) override { return Note("SetCameraZoom " + std::to_string(zoom)); }
  void SetCameraFPS(int fps) override { Note("SetCameraFPS " + std::to_string(fps)); }
  float GetCurrentZoom() override { return Note("GetCurrentZoom", 1); }
  // Note returns an int, so the fraction has to be added to its result: 0 + 0.5 gives the 0.5 the
  // getter test expects.
  float GetCurrentExposure() override { return Note("GetCurrentExposure", 0) + 0.5f; }
  float GetMinExposure() override { return Note("GetMinExposure", -8); }
  float GetMaxExposure() override { return Note("GetMaxExposure", 8); }
  int SetExposure(float bias) override { return Note("SetExposure " + std::to_string(bias)); }
  int SetDeviceByName(const std::string& n) override { return Note("SetDeviceByName " + n); }
  int SetDeviceById(const std::string& id) override { return Note("SetDeviceById " + id); }
  std::vector<avbase::VideoSize> GetSupportedResolution(int) override {
    Note("GetSupportedResolution");
    return {};
  }
  std::vector<int> GetSupportedFormats() override { return {0}; }
  void SetCallBack(VideoCaptureCallBack* cb) override {
    Note(cb ? "SetCallBack set" : "SetCallBack null");
    callback = cb;
  }
  int SetDeviceOrientationMode(int m) override { return Note("SetDeviceOrientationMode " + std::to_string(m)); }
  int SwitchCamera() override { return Note("SwitchCamera"); }
  int GetCameraSource() override { return Note("GetCameraSource"); }
  bool IsCameraExposurePointSupported() override { return Note("IsCameraExposurePointSupported"); }
  int SetCameraExposurePoint(float, float) override { return Note("SetCameraExposurePoint"); }
  int Pause() override {
    paused = true;
    return Note("Pause");
  }
  int Resume() override {
    paused = false;
    return Note("Resume");
  }
  bool IsCameraFocusPointSupported() override { return Note("IsCameraFocusPointSupported"); }
  int SetCameraFocusPoint(float x, float y) override {
    return Note("SetCameraFocusPoint " + std::to_string(x) + " " + std::to_string(y));
  }
  bool IsCameraAutoFocus() override { return Note("IsCameraAutoFocus"); }
  bool IsCameraAutoFocusFaceModeSupported() override { return Note("IsCameraAutoFocusFaceModeSupported"); }
  bool SetCameraAutoFocusFaceModeEnabled(bool on) override {
    return Note("SetCameraAutoFocusFaceModeEnabled " + std::to_string(on));
  }
  int RestartCapture() override { return Note("RestartCapture"); }
  void OnOutputBuffer(avbase::VideoFrame* frame) override {
    // The camera drops frames while paused.
    if (paused) return;
    // The pointer is loaded once into cb, so a SetCallBack(nullptr) from another thread between
    // the check and the call cannot lead to a null call. It does not wait for a callback that is
    // already running.
    if (auto* cb = callback.load()) cb->OnFrame(frame);
  }
  void OnCaptureError(int code) override {
    if (auto* cb = callback.load()) cb->OnCaptureError(code, 0);
  }

  // Hands out the log and empties it in one locked step, so each Take shows just the calls made
  // since the previous one, in order.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = calls;
    calls.clear();
    return out;
  }

  avbase::VideoCaptureConfig config;
  int init_result = 0;
  int start_result = 0;
  // Set by Pause and cleared by Resume, and read on the thread that delivers frames. A plugin that
  // left this set after a stop would get no frames after the next start.
  std::atomic<bool> paused{false};
  // Atomic because one test replaces it while a producer thread delivers frames. Null means frames
  // and errors go nowhere.
  std::atomic<VideoCaptureCallBack*> callback{nullptr};

 private:
  // Appends the call to the log and passes the scripted result through, so an override can record
  // and answer in a single return statement. The default 0 reads as success for int methods and as
  // false for bool ones.
  int Note(const std::string& call, int result = 0) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
    return result;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Destination that keeps every frame it receives.
class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner) : PluginInterface(owner, 13, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    // The cast yields null for data that is not a VideoFrame, and that null would still be stored
    // and counted.
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    std::lock_guard<std::mutex> lock(mu);
    // Holding the shared pointer keeps the frame's pool block in use, so the sink acts as a
    // lagging renderer until a test erases its frames.
    frames.push_back(frame);
    return 0;
  }
  // Waits for the sink's queue to run out, so Count sees the frames already sent. Do not call it
  // with mu held: DataProcess needs that mutex, and the flush would wait for it.
  void Settle() { GetTaskQueue()->Flush(true, true); }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return frames.size();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
};

// Common form of the two message kinds the handler records. param0 holds param0 of an ExEventMsg
// or detail of an EventNotifyReq.
struct Event {
  uint64_t type;
  uint64_t id;
  uint32_t param0;
};

// Fixture with one core, one plugin and one sink. Build and Destroy are separate from SetUp and
// TearDown so that the state table can start afresh for each row within a single test.
class CapturePluginTest : public testing::Test {
 protected:
  void SetUp() override { Build(); }
  void TearDown() override { Destroy(); }
  void Build() {
    core_ = std::make_unique<MicroCoreHandler>();
    // The camera is a plain member that outlives a rebuild, so its log, callback and pause flag
    // are reset here. The scripted results init_result and start_result are not reset and carry
    // over.
    camera_.Take();
    camera_.callback = nullptr;
    camera_.paused = false;
    // Messages of other kinds are ignored. The lock pairs with TakeEvents, which lets a message
    // arrive on a different thread from the test's.
    core_->RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto* ex = dynamic_cast<const ExEventMsg*>(msg.get())) {
        events_.push_back({msg->type, ex->event_id, ex->param0});
      } else if (auto* n = dynamic_cast<const EventNotifyReq*>(msg.get())) {
        events_.push_back({msg->type, n->event_id, n->detail});
      }
      return 0;
    });
    // Hands the plugin the fixture's own camera for type 0 and no camera for other types. The
    // pointer is to a member, so the fixture keeps ownership and the camera must outlive the
    // plugin.
    plugin_ = std::make_shared<CaptureVideoPlugin>(core_.get(), 4, [this](int type) {
      return type == 0 ? static_cast<avbase::VideoCaptureInterface*>(&camera_) : nullptr;
    });
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<SinkPlugin>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
  }
  // The plugins were given a raw pointer to the core, so they are shut down, unlinked and released
  // before the core goes. Events raised during the teardown are dropped at the end, so the next
  // Build starts with none.
  void Destroy() {
    plugin_->CommonUninit();
    sink_->CommonUninit();
    core_->UnlinkAll();
    plugin_.reset();
    sink_.reset();
    core_.reset();
    TakeEvents();
  }
  std::vector<Event> TakeEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    auto out = events_;
    events_.clear();
    return out;
  }
  void Link() {
    ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    // Lets work that linking posted to the plugin's queue finish, so a frame delivered next
    // already finds the link.
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  int32_t Init(int w = 1280, int h = 720) {
    auto req = std::make_shared<CaptureInitReq>();
    req->width = w;
    req->height = h;
    req->fps = 30;
    return plugin_->CaptureInit(req);
  }
  // Brings the plugin from UNINIT to `status` through the public calls.
  void Reach(int32_t status) {
    // Nothing has to be called for UNINIT, the state Build leaves. The other statuses that can be
    // reached are INITED, STARTED, PAUSED and STOPPED; one of the "before" statuses would stop at
    // INITED and fail the status check below.
    if (status == kCaptureUninit) return;
    ASSERT_EQ(Init(), 0);
    if (status == kCaptureStarted || status == kCapturePaused || status == kCaptureStopped) {
      ASSERT_EQ(plugin_->CaptureStart(0, 7), 0);
    }
    if (status == kCapturePaused) {
      ASSERT_EQ(plugin_->CapturePause(), 0);
    }
    if (status == kCaptureStopped) {
      ASSERT_EQ(plugin_->CaptureStop(), 0);
    }
    ASSERT_EQ(plugin_->context()->status.load(), status);
    // Drops what the way here recorded, for example the closed event from CaptureStop, so the
    // caller sees just the effects of its own next call.
    camera_.Take();
    TakeEvents();
  }
  // An NV12 camera frame as the camera delivers it: strides {w, w}.
  void Deliver(int w, int h, int64_t t, int32_t type = avbase::kVideoFrameNV12) {
    // Luma takes w * h bytes and the interleaved chroma half as much: 64x32 gives 2048 + 1024 =
    // 3072 bytes.
    const uint32_t size = static_cast<uint32_t>(w * h * 3 / 2);
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    std::memset(block, 0x5A, size);
    avbase::VideoFrame frame(block, size, static_cast<uint32_t>(w), static_cast<uint32_t>(h), type, 0);
    frame.strides_[0] = w;
    frame.strides_[1] = w;
    frame.time_us_ = t;
    // The frame lives on this stack and ends with the function, so a receiver that wants the
    // pixels later has to copy them during this call.
    camera_.OnOutputBuffer(&frame);
  }

  std::unique_ptr<MicroCoreHandler> core_;
  FakeCapture camera_;
  std::shared_ptr<CaptureVideoPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST(CaptureSizeTest, SnapsToCameraPresetsAndMapsOrientation) {
  // Each row is requested width and height, then expected width and height. Portrait requests give
  // portrait presets: 540x960 becomes 720x1280, while 960x540 becomes 1280x720. Sizes such as
  // 720x1280 and 1080x1920 come back unchanged.
  const int cases[][4] = {{540, 960, 720, 1280}, {960, 540, 1280, 720}, {368, 640, 480, 640},
                          {640, 360, 640, 480},  {192, 320, 288, 352},  {320, 180, 352, 288},
                          {720, 1280, 720, 1280}, {1080, 1920, 1080, 1920}};
  for (const auto& c : cases) {
    int w = 0, h = 0;
    SnapCaptureSize(c[0], c[1], &w, &h);
    EXPECT_EQ(w, c[2]) << c[0] << "x" << c[1];
    EXPECT_EQ(h, c[3]) << c[0] << "x" << c[1];
  }
}

TEST(CaptureFrameTypeTest, ConversionTable) {
  // The index is the camera's frame type and the value the ImageFormat. The mapping cannot be
  // reversed: types 8 and 10 both give 3. Types 22 and -1, just outside the table, must give -1 as
  // well.
  const int32_t expected[22] = {5, 8, 7, -1, -1, 6, -1, 4, 3, 1, 3, 2, -1, -1, -1, -1, 15, -1, 14, -1, -1, 13};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(ConvertCaptureFrameType(i), expected[i]) << i;
  EXPECT_EQ(ConvertCaptureFrameType(22), -1);
  EXPECT_EQ(ConvertCaptureFrameType(-1), -1);
  EXPECT_STREQ(CaptureStatusName(5), "PAUSED");
  // 9 is one past the last status, kCaptureBeforeDestroy.
  EXPECT_STREQ(CaptureStatusName(9), "UNKNOWN_STATUS");
}

TEST_F(CapturePluginTest, InitBuildsTheCameraConfiguration) {
  // Pairs of requested orientation and expected rotation in degrees. 1 and 2 turn the picture; 0
  // and 3 leave the rotation at 0.
  const int orientations[][2] = {{1, 270}, {2, 90}, {0, 0}, {3, 0}};
  for (const auto& o : orientations) {
    auto req = std::make_shared<CaptureInitReq>();
    req->camera = 1;
    req->width = 540;
    req->height = 960;
    req->fps = 24;
    req->orientation = o[0];
    req->torch = true;
    req->auto_focus = true;
    req->exposure = 2.7f;
    ASSERT_EQ(plugin_->CaptureInit(req), 0);
    const avbase::VideoCaptureConfig& c = camera_.config;
    EXPECT_EQ(c.rotation, o[1]);
    EXPECT_EQ(c.width, 720);
    EXPECT_EQ(c.height, 1280);
    EXPECT_EQ(c.fps, 24);
    EXPECT_EQ(c.camera, 1);
    EXPECT_TRUE(c.torch);
    EXPECT_TRUE(c.autoFocus);
    // The fraction is cut off, not rounded: 2.7 becomes 2.
    EXPECT_EQ(c.exposure, 2);
    EXPECT_EQ(c.outputType, 1);
    EXPECT_TRUE(c.mirror);
    EXPECT_EQ(c.business, 2);
    EXPECT_FLOAT_EQ(c.zoom, 1.0f);
    // The callback must be in place before the camera is initialised, so the order of the two
    // calls is part of the check.
    EXPECT_EQ(camera_.Take(), (std::vector<std::string>{"SetCallBack set", "InitCapture"}));
    // CaptureInit on a plugin that is already initialised returns 0 without touching the camera,
    // so without this destroy the next orientation would never reach the configuration.
    ASSERT_EQ(plugin_->CaptureDestory(), 0);
    camera_.Take();
  }
  EXPECT_EQ(plugin_->CaptureInit(nullptr), -2);
}

// One row of the state table: the call made in status from, its return value, the status
// afterwards, and the exact camera calls in order. The statuses are CaptureStatus numbers.
struct TransitionCase {
  const char* call;
  int32_t from;
  int32_t result;
  int32_t to;
  std::vector<std::string> camera_calls;
};

TEST_F(CapturePluginTest, StateTable) {
  const int32_t kInvalid = kCaptureInvalidState;
  // Init past UNINIT succeeds and does nothing. From PAUSED, Start calls Resume and StartCapture,
  // while Resume calls only Resume; from INITED or STOPPED both start the camera. Stop follows
  // StopCapture with Resume, which clears the camera's pause. A refused call must leave both
  // status and camera untouched.
  const std::vector<TransitionCase> cases = {
      {"Init", 0, 0, 1, {"SetCallBack set", "InitCapture"}},
      {"Start", 0, kInvalid, 0, {}},
      {"Pause", 0, kInvalid, 0, {}},
      {"Resume", 0, kInvalid, 0, {}},
      {"Stop", 0, kInvalid, 0, {}},
      {"Destroy", 0, kInvalid, 0, {}},
      {"Init", 1, 0, 1, {}},
      {"Start", 1, 0, 3, {"Resume", "StartCapture"}},
      {"Pause", 1, kInvalid, 1, {}},
      {"Resume", 1, 0, 3, {"Resume", "StartCapture"}},
      {"Stop", 1, kInvalid, 1, {}},
      {"Destroy", 1, 0, 0, {"SetCallBack null", "UnInitCapture"}},
      {"Init", 3, 0, 3, {}},
      {"Start", 3, 0, 3, {}},
      {"Pause", 3, 0, 5, {"Pause"}},
      {"Resume", 3, 0, 3, {"Resume"}},
      {"Stop", 3, 0, 7, {"StopCapture", "Resume"}},
      {"Destroy", 3, 0, 0, {"SetCallBack null", "UnInitCapture"}},
      {"Init", 5, 0, 5, {}},
      {"Start", 5, 0, 3, {"Resume", "StartCapture"}},
      {"Pause", 5, 0, 5, {}},
      {"Resume", 5, 0, 3, {"Resume"}},
      {"Stop", 5, 0, 7, {"StopCapture", "Resume"}},
      {"Destroy", 5, 0, 0, {"SetCallBack null", "UnInitCapture"}},
      {"Init", 7, 0, 7, {}},
      {"Start", 7, 0, 3, {"Resume", "StartCapture"}},
      {"Pause", 7, kInvalid, 7, {}},
      {"Resume", 7, 0, 3, {"Resume", "StartCapture"}},
      {"Stop", 7, kInvalid, 7, {}},
      {"Destroy", 7, 0, 0, {"SetCallBack null", "UnInitCapture"}},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " from " + std::to_string(c.from));
    Destroy();
    Build();
    Reach(c.from);
    const std::string call = c.call;
    // A value no row expects, so a row whose call name matches none of the branches below fails.
    int32_t r = -100;
    if (call == "Init") r = Init();
    if (call == "Start") r = plugin_->CaptureStart(0, 7);
    if (call == "Pause") r = plugin_->CapturePause();
    if (call == "Resume") r = plugin_->CaptureResume();
    if (call == "Stop") r = plugin_->CaptureStop();
    if (call == "Destroy") r = plugin_->CaptureDestory();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(plugin_->context()->status.load(), c.to);
    EXPECT_EQ(camera_.Take(), c.camera_calls);
    const auto events = TakeEvents();
    // Of these calls only a successful Stop is announced, by a single closed notification. A
    // refused Stop must stay silent.
    if (call == "Stop" && c.result == 0) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, kPluginMsgEventNotifyReq);
      EXPECT_EQ(events[0].id, static_cast<uint64_t>(kCaptureClosed));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// The camera's own codes, -5 and -1 here, do not reach the caller: the plugin returns
// kCaptureOpenFailed instead. A failed init also raises an event and leaves the status at UNINIT,
// so that Init can be tried again.
TEST_F(CapturePluginTest, CameraRefusalsRaiseOpenFailed) {
  camera_.init_result = -5;
  EXPECT_EQ(Init(), kCaptureOpenFailed);
  EXPECT_EQ(plugin_->context()->status.load(), kCaptureUninit);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kPluginMsgExEvent);
  EXPECT_EQ(events[0].id, static_cast<uint64_t>(kCaptureOpenFailed));
  camera_.init_result = 0;
  ASSERT_EQ(Init(), 0);
  // A failed start in CaptureStart: no event, status kept.
  camera_.start_result = -1;
  EXPECT_EQ(plugin_->CaptureStart(0, 1), kCaptureOpenFailed);
  EXPECT_EQ(plugin_->context()->status.load(), kCaptureInited);
  EXPECT_TRUE(TakeEvents().empty());
  // From INITED (and from STOPPED) CaptureResume raises the event.
  EXPECT_EQ(plugin_->CaptureResume(), kCaptureOpenFailed);
  EXPECT_EQ(plugin_->context()->status.load(), kCaptureInited);
  EXPECT_EQ(TakeEvents().size(), 1u);
}

// The first error after a start, 5, is reported and the second, 1, is swallowed. After a stop and
// a new start the next error gets through again, with its own code in param0.
TEST_F(CapturePluginTest, CameraErrorsAreReportedOncePerStartWithTheirCode) {
  Reach(kCaptureStarted);
  camera_.OnCaptureError(5);
  camera_.OnCaptureError(1);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, static_cast<uint64_t>(kCaptureOpenFailed));
  EXPECT_EQ(events[0].param0, 5u);
  ASSERT_EQ(plugin_->CaptureStop(), 0);
  ASSERT_EQ(plugin_->CaptureStart(0, 1), 0);
  // Removes the closed event of the CaptureStop above, which would otherwise be counted with the
  // error.
  TakeEvents();
  camera_.OnCaptureError(1);
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].param0, 1u);
}

TEST_F(CapturePluginTest, PauseDoesNotOutliveStopAndStart) {
  Link();
  Reach(kCapturePaused);
  ASSERT_EQ(plugin_->CaptureStop(), 0);
  ASSERT_EQ(plugin_->CaptureStart(0, 1), 0);
  // The fake camera drops frames while its pause flag is set, so this frame arrives only if the
  // stop or the start has resumed the camera.
  Deliver(64, 32, 1000);
  sink_->Settle();
  EXPECT_EQ(sink_->Count(), 1u);
}

TEST_F(CapturePluginTest, FrameRateWindows) {
  Reach(kCaptureInited);
  int64_t t = 1000000;
  // Frames are 33333 us apart, so the 31st comes 30 * 33333 = 999990 us after the first, just
  // short of a second. The 32nd comes at 1033323 us and closes the window with a rate of 30. The
  // plugin is only INITED here: frames are counted even when they are not sent on.
  for (int i = 1; i <= 31; ++i, t += 33333) Deliver(16, 16, t);
  EXPECT_EQ(plugin_->GetCaptureFps(), 0);
  Deliver(16, 16, t);  // the 32nd frame closes the first window
  t += 33333;
  EXPECT_EQ(plugin_->GetCaptureFps(), 30);
  EXPECT_EQ(plugin_->context()->windowFrames.load(), 0u);
  // The frame that closed the last window is the start of this one, so 30 more frames span 999990
  // us and stay in it, and the 31st closes it.
  for (int i = 1; i <= 30; ++i, t += 33333) Deliver(16, 16, t);
  EXPECT_EQ(plugin_->context()->windowFrames.load(), 30u);
  Deliver(16, 16, t);
  EXPECT_EQ(plugin_->context()->windowFrames.load(), 0u);
  EXPECT_EQ(plugin_->GetCaptureFps(), 30);
  EXPECT_EQ(plugin_->GetLastFrameTimeMs(), t / 1000);
}

TEST_F(CapturePluginTest, FramesReachLinksOnlyWhenStartedAsCopies) {
  Link();
  Reach(kCaptureInited);
  Deliver(64, 32, 10);
  sink_->Settle();
  EXPECT_EQ(sink_->Count(), 0u);
  ASSERT_EQ(plugin_->CaptureStart(0, 9), 0);
  Deliver(64, 32, 20);
  Deliver(64, 32, 30, 3);  // converts to -1: dropped, no copy
  sink_->Settle();
  ASSERT_EQ(sink_->Count(), 1u);
  {
    std::lock_guard<std::mutex> lock(sink_->mu);
    const auto& f = sink_->frames[0];
    EXPECT_EQ(f->format_, NV12);
    EXPECT_EQ(f->strides_[0], 64);
    // The camera delivered a second stride of 64; the copy is expected to carry half of it. The
    // second plane size is 32 * 16 = 512, while size_ still covers the full 3072 bytes.
    EXPECT_EQ(f->strides_[1], 32);
    EXPECT_EQ(f->plane_sizes_[0], 64 * 32);
    EXPECT_EQ(f->plane_sizes_[1], 32 * 16);
    EXPECT_EQ(f->size_, 64 * 32 * 3 / 2);
    EXPECT_EQ(f->data_[f->size_ - 1], 0x5A);  // the camera's block is already freed (ASan)
    // The stream id is the one passed to CaptureStart above, and pts_ below is the camera's
    // time_us_ of the frame that got through.
    EXPECT_EQ(f->stream_id_, 9u);
    EXPECT_EQ(f->source_plugin_id_, 4u);
    EXPECT_GT(f->capture_ms_, 0);
    EXPECT_EQ(f->pts_, 20);
  }
  ASSERT_EQ(plugin_->CapturePause(), 0);
  // With the fake's own pause lifted, it is the plugin's status that has to keep this frame from
  // the sink.
  camera_.paused = false;  // a camera that still delivers while paused
  Deliver(64, 32, 40);
  sink_->Settle();
  EXPECT_EQ(sink_->Count(), 1u);
  ASSERT_EQ(plugin_->CaptureResume(), 0);
  ASSERT_EQ(core_->UnLinkSourceDest(plugin_, sink_, nullptr), 0);
  plugin_->GetTaskQueue()->Flush(true, true);
  Deliver(64, 32, 50);
  sink_->Settle();
  EXPECT_EQ(sink_->Count(), 1u);
}

TEST_F(CapturePluginTest, FrameWhoseCopyCannotBeAllocatedIsDropped) {
  Link();
  Reach(kCaptureStarted);
  // Set before the first frame, while the pool has no returned block that it could use instead of
  // allocating.
  plugin_->set_frame_allocator_for_testing([](size_t) -> void* { return nullptr; });
  Deliver(64, 32, 10);
  sink_->Settle();
  EXPECT_EQ(sink_->Count(), 0u);
  plugin_->set_frame_allocator_for_testing(&std::malloc);
  Deliver(64, 32, 20);
  sink_->Settle();
  ASSERT_EQ(sink_->Count(), 1u);
  std::lock_guard<std::mutex> lock(sink_->mu);
  // The timestamp shows that the frame received is the second one, so the failed copy was not sent
  // late.
  EXPECT_EQ(sink_->frames[0]->pts_, 20);
}

// A renderer that lags holds frames; the camera's copies stop at the bound
// (dropped, not queued) and go on as soon as one is let go, reusing blocks.
TEST_F(CapturePluginTest, FramesHeldDownstreamAreBounded) {
  Link();
  Reach(kCaptureStarted);
  const size_t bound = CaptureVideoPlugin::kFramesInFlight;
  // Nine frames with timestamps 10 to 18 meet a bound of 6: those up to 15 go through and three
  // are refused, which are the newest and not the oldest.
  for (size_t i = 0; i < bound + 3; ++i) Deliver(64, 32, static_cast<int64_t>(10 + i));
  sink_->Settle();
  ASSERT_EQ(sink_->Count(), bound);
  EXPECT_EQ(plugin_->frame_pool().out(), bound);
  EXPECT_EQ(plugin_->frame_pool().refused(), 3u);
  {
    // The inner scope releases the mutex before the next Settle, since the sink needs it to store
    // frames.
    std::lock_guard<std::mutex> lock(sink_->mu);
    EXPECT_EQ(sink_->frames.back()->pts_, static_cast<int64_t>(10 + bound - 1));
    for (const auto& f : sink_->frames) EXPECT_EQ(f->data_[0], 0x5A);
    sink_->frames.erase(sink_->frames.begin());  // one frame let go
  }
  // One block is free again, so the frame at 100 takes it and the one at 101 is refused, which
  // brings the refusals to 4.
  Deliver(64, 32, 100);
  Deliver(64, 32, 101);
  sink_->Settle();
  ASSERT_EQ(sink_->Count(), bound);
  {
    std::lock_guard<std::mutex> lock(sink_->mu);
    EXPECT_EQ(sink_->frames.back()->pts_, 100);
    EXPECT_EQ(sink_->frames.back()->size_, 64 * 32 * 3 / 2);
    sink_->frames.clear();
  }
  EXPECT_EQ(plugin_->frame_pool().out(), 0u);
  // A consumer that keeps up: blocks come back and no new ones are made.
  const uint64_t made = plugin_->frame_pool().allocations();
  // Six blocks for seven frames sent: the frame at 100 reused the block that was let go.
  EXPECT_EQ(made, bound);
  for (int i = 0; i < 20; ++i) {
    Deliver(64, 32, 200 + i);
    sink_->Settle();
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->frames.clear();
  }
  EXPECT_EQ(plugin_->frame_pool().allocations(), made);
  EXPECT_EQ(plugin_->frame_pool().refused(), 4u);
}

TEST_F(CapturePluginTest, CameraParamsFrameRateAndGetters) {
  // Before CaptureInit the plugin has no camera to ask, so the getters answer -1 and
  // SetCameraParam reports an invalid state.
  EXPECT_FLOAT_EQ(plugin_->GetCameraMaxZoom(), -1.0f);
  EXPECT_FLOAT_EQ(plugin_->GetCameraExposure(), -1.0f);
  EXPECT_FLOAT_EQ(plugin_->GetCameraMinExposure(), -1.0f);
  EXPECT_FLOAT_EQ(plugin_->GetCameraMaxExposure(), -1.0f);
  CameraParam p;
  EXPECT_EQ(plugin_->SetCameraParam(p), kCaptureInvalidState);
  Reach(kCaptureInited);
  struct ParamCase {
    int kind;
    std::vector<std::string> calls;
  } cases[] = {
      {0, {"SwitchCamera"}},
      {1, {"SetCameraAutoFocusFaceModeEnabled 1"}},
      {2, {"SetCameraFocusPoint 0.250000 0.750000", "SetCameraAutoFocusFaceModeEnabled 1"}},
      {3, {"SetCameraZoom 2.000000"}},
      {4, {"SetTorch 1"}},
      {5, {"SetExposure 2.000000"}},
      {6, {}},
  };
  // The same values are filled in for each kind, so the log shows which fields a kind uses. Kind 2
  // sets the focus point first and then the face mode from flag; kind 6 is accepted with 0 but
  // makes no camera call.
  for (const ParamCase& c : cases) {
    CameraParam param;
    param.kind = c.kind;
    param.flag = true;
    param.x = 0.25f;
    param.y = 0.75f;
    param.value = 2.0f;
    EXPECT_EQ(plugin_->SetCameraParam(param), 0);
    EXPECT_EQ(camera_.Take(), c.calls) << c.kind;
  }
  EXPECT_FLOAT_EQ(plugin_->GetCameraMaxZoom(), 16.0f);
  EXPECT_FLOAT_EQ(plugin_->GetCameraExposure(), 0.5f);
  EXPECT_FLOAT_EQ(plugin_->GetCameraMinExposure(), -8.0f);
  EXPECT_FLOAT_EQ(plugin_->GetCameraMaxExposure(), 8.0f);
  camera_.Take();
  // Rates of zero or less must not reach the camera.
  plugin_->SetFrameRate(0);
  plugin_->SetFrameRate(-3);
  EXPECT_TRUE(camera_.Take().empty());
  plugin_->SetFrameRate(15);
  EXPECT_EQ(camera_.Take(), (std::vector<std::string>{"SetCameraFPS 15"}));
}

TEST_F(CapturePluginTest, DataEntryTakesOverFramesAndRefusesForeignData) {
  Link();
  // The data has the raw video type but is not a CaptureVideoPluginData, so the plugin must go by
  // the class of the object and not by its type field alone.
  EXPECT_EQ(plugin_->DataProcess(std::make_shared<PluginData>(kPluginDataRawVideo), nullptr),
            static_cast<int>(0x80000102));
  auto empty = std::make_shared<CaptureVideoPluginData>();
  EXPECT_EQ(plugin_->DataProcess(empty, nullptr), static_cast<int>(0x80000102));
  Reach(kCaptureStarted);
  auto in = std::make_shared<CaptureVideoPluginData>();
  in->size = 16 * 8 * 3 / 2;
  // The plugin takes over this malloc block, so the test must not free it. The size is 16 * 8 * 3
  // / 2 = 192 bytes.
  in->data = std::malloc(in->size);
  in->timestamp_us = 77;
  in->desc = std::make_shared<CaptureVideoFrameDesc>();
  in->desc->width = 16;
  in->desc->height = 8;
  in->desc->stride = 16;
  in->desc->format = NV12;
  auto monitor = plugin_->GetTaskQueue()->monitor();
  // Counter 1 covers refused data and counter 0 accepted data. A read gives the change since the
  // previous read: the empty descriptor shows as 1 here and as 0 further down. The foreign object
  // is not counted.
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, 1), 1);  // the empty descriptor
  EXPECT_EQ(plugin_->DataProcess(in, nullptr), 0);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, 0), 1);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, 1), 0);
  sink_->Settle();
  ASSERT_EQ(sink_->Count(), 1u);
  std::lock_guard<std::mutex> lock(sink_->mu);
  EXPECT_EQ(sink_->frames[0]->strides_[1], 8);
  EXPECT_EQ(sink_->frames[0]->pts_, 77);
}

// Links change while frames flow from another thread; the callback is set
// and cleared meanwhile (run under TSan as well).
TEST_F(CapturePluginTest, LinksAndCallbackChangeWhileFramesFlow) {
  Reach(kCaptureStarted);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    int64_t t = 1;
    while (!stop.load()) Deliver(32, 16, t += 33333);
  });
  // Each round ends unlinked and with the callback set again, so after the loop it is the missing
  // link, not a missing callback, that must hold frames back.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    camera_.SetCallBack(nullptr);
    camera_.SetCallBack(plugin_.get());
    ASSERT_EQ(core_->UnLinkSourceDest(plugin_, sink_, nullptr), 0);
  }
  stop = true;
  // Once the producer has ended, no more frames can come in, so the count taken after both flushes
  // is final and the extra frame below must not change it.
  producer.join();
  plugin_->GetTaskQueue()->Flush(true, true);
  sink_->Settle();
  const size_t seen = sink_->Count();
  Deliver(32, 16, 1);
  sink_->Settle();
  EXPECT_EQ(sink_->Count(), seen);
}

}  // namespace
}  // namespace avcore
