// Frame output and camera controls of the camera class, against the camera
// stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "platform/device/application.h"
#include "video/capture/log_lines_for_test.h"
#include "video/capture/video_capture.h"
#include "video/capture/video_capture_objc.h"

namespace {

using capture_test::LogLines;

// What a delivered frame held, copied while the frame lived.
struct Seen {
  // Fields start at -1 where 0 is a real value, so a field that was never filled cannot pass for a
  // match.
  int type = -1;
  uint32_t size = 0, width = 0, height = 0;
  int32_t strides[4] = {};
  // Distances from the start of the frame's block, with -1 for a missing plane. Unlike addresses,
  // they can be written down in a table of expected values.
  ptrdiff_t offsets[3] = {};
  webrtc::ColorSpace color;
  int64_t time_us = 0, time_ms = 0;
  int source = -1;
  std::vector<uint8_t> y;   // luma rows, packed
  std::vector<uint8_t> uv;  // interleaved chroma rows of NV12 frames, packed
  // Kept for comparing addresses; the memory may be gone once the callback has returned, so it
  // must not be read through this pointer.
  const uint8_t* base = nullptr;  // the memory frame's block
  // The number drawn into the picture and read back from its pixels, which ties a delivered frame
  // to the buffer that was fed.
  std::optional<uint32_t> counter;
  int marker = -1;
};

// Copies what it needs from each frame during the callback and can hold the delivering thread
// inside that callback, so tests can stall delivery at a known point. One mutex and one condition
// variable serve the hold flag, the entry count and the stored frames.
class FrameRecorder : public avbase::VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnFrame(avbase::VideoFrame* f) override {
    {
      std::unique_lock<std::mutex> lock(mu);
      // Counted before the wait, so that a test can tell a frame has arrived while it is still
      // being held.
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    Seen s;
    s.type = f->type_;
    s.size = f->size_;
    s.width = f->width_;
    s.height = f->height_;
    std::memcpy(s.strides, f->strides_, sizeof(s.strides));
    s.color = f->color_space_;
    s.time_us = f->time_us_;
    s.time_ms = f->time_ms_;
    s.source = f->source_;
    const uint8_t* y = f->DataY();
    int stride = f->strides_[0];
    // Frames of this type are read through the pixel buffer. Their stride field gives the picture
    // width, for example 1280, while the rows in memory may be padded to 1536 bytes, so the true
    // row length has to come from the buffer.
    if (f->type_ == avbase::kVideoFramePixelBuffer) {
      y = f->pixel_buffer()->BaseAddressOfPlane(0);
      stride = static_cast<int>(f->pixel_buffer()->BytesPerRowOfPlane(0));
    } else {
      for (int i = 0; i < 3; ++i) s.offsets[i] = f->planes_[i] ? f->planes_[i] - f->buffer() : -1;
      s.base = f->buffer();
      if (f->type_ == avbase::kVideoFrameNV12) {
        // The chroma row count rounds up for odd heights: 481 luma rows have 241 chroma rows.
        for (uint32_t r = 0; r < (f->height_ + 1) / 2; ++r)
          s.uv.insert(s.uv.end(), f->planes_[1] + r * f->strides_[1], f->planes_[1] + r * f->strides_[1] + f->width_);
      }
    }
    // Appending just the width of each row drops the padding, so row r of the copy starts at r
    // times the width.
    for (uint32_t r = 0; r < f->height_; ++r) s.y.insert(s.y.end(), y + r * stride, y + r * stride + f->width_);
    s.counter = plat::ReadFrameCounter(y, stride, f->width_, f->height_);
    s.marker = plat::FindOrientationMarker(y, stride, f->width_, f->height_);
    // The lock is taken again for the append alone; the copying above runs without it and does not
    // block a test that polls the recorder.
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(std::move(s));
    cv.notify_all();
  }
  void OnCaptureError(int, int) override {}
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = std::move(frames);
    // A vector that has been moved from may hold anything, so it is cleared before further frames
    // are added.
    frames.clear();
    return out;
  }
  // Waits for `n` frames after those already taken; false on timeout.
  bool WaitFrames(size_t n, int timeout_ms = 3000) {
    // Counts frames stored since the last Take, which empties the list. Call Take first to wait
    // for new frames.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames.size() >= n; });
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    hold = on;
    // Wakes a callback that is waiting for the hold to end.
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mu);
    return entered;
  }
  // Has no timeout, unlike WaitFrames, so a frame must be on its way before this is called.
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> frames;
  bool hold = false;
  // Never goes back to zero; tests note the value first and wait for that value plus one.
  int entered = 0;
};

class CameraTest : public testing::Test {
 protected:
  void SetUp() override {
    plat::CameraCatalog::Reset();
    plat::SetApplicationState(0);
    capture_ = avbase::VideoCapture::GetInstance();
    camera_ = capture_->camera();
    capture_->SetCallBack(&recorder_);
    camera_->DrainForTesting();
  }
  // The hold is released first, because stopping waits for a frame that is being delivered and
  // would otherwise never finish. Clock, pause state and generated matrix live outside the fixture
  // and are put back for the next test. The callback goes after the drain, before recorder_ is
  // destroyed.
  void TearDown() override {
    recorder_.Hold(false);
    camera_->SetClockForTesting(nullptr);
    camera_->Resume();
    camera_->UnInitCapture();
    camera_->DrainForTesting();
    capture_->SetCallBack(nullptr);
    plat::CaptureSession::SetGeneratedMatrix(plat::GeneratedMatrix::k709);
    plat::CameraCatalog::Reset();
  }
  // The default rotation of 90 keeps pictures in landscape, so 640x480 arrives as 640x480; with
  // rotation 0 it would arrive as 480x640.
  avbase::CaptureParams Params(int w, int h, int output_type = 1, bool front = false, int rotation = 90) {
    avbase::CaptureParams p;
    p.useFront = front;
    p.width = w;
    p.height = h;
    p.fps = 30;
    p.mirror = true;
    p.business = 2;
    p.outputType = output_type;
    p.rotation = rotation;
    return p;
  }
  void InitAndStart(const avbase::CaptureParams& p) {
    camera_->initCapture(p);
    camera_->startCapture();
    camera_->DrainForTesting();
  }
  // Delivery open, generator stopped: the test feeds its own buffers.
  void OpenWithoutGenerator(const avbase::CaptureParams& p) {
    InitAndStart(p);
    // The session is stopped directly, because stopCapture would also close delivery and the fed
    // buffers would be dropped.
    camera_->SessionForTesting()->stopRunning();
    camera_->DrainForTesting();
    // Generated frames may still wait on the output queue. They are flushed into the recorder
    // first and thrown away second, so the next Take holds fed frames alone.
    Settle();
    recorder_.Take();
  }
  void Settle() {
    // DrainForTesting covers the camera queue and this covers the output queue, where frames are
    // handed to the callback. Without an output queue there is nothing to wait for.
    if (auto q = camera_->OutputQueueForTesting()) q->Flush(true, true);
  }
  // An NV12 picture with padded rows, counter `n`, landscape marker.
  static plat::PixelBuffer* Picture(int w, int h, uint32_t n, const char* matrix = nullptr,
                                    size_t row_alignment = 512) {
    // The caller owns the returned reference and must release it. An alignment of 512 stretches a
    // 1280-byte row to 1536 bytes and a 640-byte row to 1024.
    plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, w, h, row_alignment);
    plat::DrawPattern(pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
                      pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)), w, h, n,
                      plat::kVideoOrientationLandscapeRight, false);
    // With no matrix given the attachment is left out altogether, which lets a test see the
    // fallback for untagged pictures.
    if (matrix) pb->SetAttachment(plat::kAttachmentYCbCrMatrix, matrix);
    return pb;
  }
  void Feed(plat::PixelBuffer* pb) {
    plat::SampleBuffer sample(pb, 0);
    // Calls the capture callback on the camera queue and waits for it. The frame itself is
    // delivered later from the output queue, so a test needs Settle before it looks at the
    // recorder.
    camera_->CamQueueForTesting()->Sync(
        [&] { camera_->captureOutputDidOutputSampleBuffer(nullptr, &sample, nullptr); });
  }
  void FeedNew(int w, int h, uint32_t n, const char* matrix = nullptr) {
    plat::PixelBuffer* pb = Picture(w, h, n, matrix);
    Feed(pb);
    // The test's reference is dropped while delivery may still be pending, so the camera has to
    // hold the picture by itself until the frame is out.
    pb->Release();
  }
  std::shared_ptr<plat::CaptureDevice> Device(const std::string& id) {
    return plat::CameraCatalog::DeviceWithUniqueID(id);
  }

  LogLines log_;
  FrameRecorder recorder_;
  avbase::VideoCapture* capture_ = nullptr;
  Video_Capture_Objc* camera_ = nullptr;
};

TEST_F(CameraTest, FrameLayoutsFromPaddedRows) {
  struct Case {
    // Requested output 1 gives frame type 1 (NV12), 2 gives type 0 (three planes) and 0 gives type
    // 15 (the pixel buffer itself).
    int type;
    const char* matrix;
    int want_type;
    // 1280 x 720 x 3 / 2 = 1382400 bytes. A 0 in the table means that the size must equal the
    // pixel buffer's own data size.
    uint32_t size;
    std::vector<int32_t> strides;
    // The second plane starts after 1280 x 720 = 921600 luma bytes. With three planes, the third
    // follows 640 x 360 = 230400 bytes later, at 1152000.
    std::vector<ptrdiff_t> offsets;
    int want_matrix;  // 0: the frame's default colour space
    size_t row_alignment = 512;  // 16: rows without padding
  } cases[] = {
      {1, plat::kYCbCrMatrixITU_R_709, 1, 1382400, {1280, 1280, 0, 0}, {0, 921600, -1}, 0},
      {1, plat::kYCbCrMatrixITU_R_709, 1, 1382400, {1280, 1280, 0, 0}, {0, 921600, -1}, 0, 16},
      {2, plat::kYCbCrMatrixITU_R_709, 0, 1382400, {1280, 640, 640, 0}, {0, 921600, 1152000}, 1},
      {2, plat::kYCbCrMatrixITU_R_601, 0, 1382400, {1280, 640, 640, 0}, {0, 921600, 1152000}, 6},
      {2, nullptr, 0, 1382400, {1280, 640, 640, 0}, {0, 921600, 1152000}, 6},
      {2, nullptr, 0, 1382400, {1280, 640, 640, 0}, {0, 921600, 1152000}, 6, 16},
      {0, plat::kYCbCrMatrixITU_R_709, 15, 0, {1280, 1280, 0, 0}, {}, 1},
      {0, nullptr, 15, 0, {1280, 1280, 0, 0}, {}, 6},
  };
  // Raised for every case, so a frame left over from an earlier case would show the wrong number.
  uint32_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " matrix " + (c.matrix ? c.matrix : "none") +
                 " alignment " + std::to_string(c.row_alignment));
    OpenWithoutGenerator(Params(1280, 720, c.type));
    plat::PixelBuffer* pb = Picture(1280, 720, ++n, c.matrix, c.row_alignment);
    const bool tight = c.row_alignment == 16;
    // Confirms that the chosen alignment really gives tight or padded rows, since the checks below
    // depend on it.
    ASSERT_EQ(pb->BytesPerRowOfPlane(0) == 1280u, tight);
    Feed(pb);
    Settle();
    auto frames = recorder_.Take();
    ASSERT_EQ(frames.size(), 1u);
    const Seen& f = frames[0];
    EXPECT_EQ(f.type, c.want_type);
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_EQ(f.size, c.size ? c.size : pb->DataSize());
    EXPECT_EQ(std::vector<int32_t>(f.strides, f.strides + 4), c.strides);
    if (!c.offsets.empty()) {
      EXPECT_EQ(std::vector<ptrdiff_t>(f.offsets, f.offsets + 3), c.offsets);
    }
    // NV12 frames keep the default colour space even when the picture is tagged. The other types
    // carry the matrix: 1 for a 709 tag, 6 for a 601 tag and also for no tag.
    if (c.want_matrix == 0) {
      EXPECT_EQ(f.color, webrtc::ColorSpace());
    } else {
      EXPECT_EQ(f.color.matrix(), c.want_matrix);
      EXPECT_EQ(f.color.range(), 2u);
    }
    EXPECT_EQ(f.counter, n);
    EXPECT_EQ(f.marker, 0);
    // Compares every 97th row, from 0 to 679. The copy advances by 1280 bytes and the source by
    // its padded row length, so a wrong stride shows up as shifted pixels.
    for (int r = 0; r < 720; r += 97) {
      ASSERT_EQ(0, std::memcmp(f.y.data() + r * 1280, pb->BaseAddressOfPlane(0) + r * pb->BytesPerRowOfPlane(0), 1280)) << r;
    }
    if (c.want_type == 1) {
      // Unpadded NV12 is lent for the call, padded rows are copied out.
      EXPECT_EQ(f.base == pb->BaseAddressOfPlane(0), tight);
      ASSERT_EQ(f.uv.size(), 1280u * 360);
      for (int r = 0; r < 360; r += 37) {
        ASSERT_EQ(0, std::memcmp(f.uv.data() + r * 1280, pb->BaseAddressOfPlane(1) + r * pb->BytesPerRowOfPlane(1), 1280)) << r;
      }
    } else if (c.want_type == 0) {
      // Splitting the chroma into two planes needs new memory, so these frames do not share the
      // picture's block even when its rows are tight.
      EXPECT_NE(f.base, pb->BaseAddressOfPlane(0));
    }
    EXPECT_EQ(f.source, 0);
    // Released last, because the comparisons above read the picture's memory.
    pb->Release();
  }
}

TEST_F(CameraTest, BusinessSelectsTheClock) {
  for (int business : {1, 2}) {
    auto p = Params(640, 480);
    p.business = business;
    OpenWithoutGenerator(p);
    FeedNew(640, 480, 1);
    Settle();
    auto frames = recorder_.Take();
    ASSERT_EQ(frames.size(), 1u);
    // Business 1 stamps frames with the rtc::TimeMicros clock and 2 with UTC time. The two clocks
    // normally lie far apart, so a tolerance of two seconds is enough to tell them from each
    // other.
    const int64_t now = business == 1 ? rtc::TimeMicros() : rtc::TimeUTCMicros();
    EXPECT_NEAR(static_cast<double>(frames[0].time_us), static_cast<double>(now), 2e6) << business;
    EXPECT_EQ(frames[0].time_ms, frames[0].time_us / 1000);
  }
}

TEST_F(CameraTest, StalledOutputDropsFromTheSeventhAndResumesOldestFirst) {
  OpenWithoutGenerator(Params(640, 480));
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Occupies the output queue, so that frames fed from now on pile up behind it.
  camera_->OutputQueueForTesting()->PostTask(avcore::CoreTask::create(
      RTC_FROM_HERE, "block", avcore::kCoreTaskData, [gate] { gate.wait(); }));
  const int drops = log_.Count("captureOutput drop frame");
  // Frames 1 to 6 fill the backlog and 7, 8 and 9 are dropped on arrival, giving three log lines.
  // The blocking task itself does not count towards the six.
  for (uint32_t n = 1; n <= 9; ++n) FeedNew(640, 480, n);
  EXPECT_EQ(camera_->BacklogForTesting(), 6u);
  EXPECT_EQ(log_.Count("captureOutput drop frame") - drops, 3);
  EXPECT_EQ(camera_->MaxBacklogSeen(), 6u);
  release.set_value();
  Settle();
  auto frames = recorder_.Take();
  ASSERT_EQ(frames.size(), 6u);
  // Counters 1 to 6 in order show that the newest frames were given up and the waiting ones were
  // kept.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(frames[i].counter, i + 1);
  EXPECT_EQ(camera_->BacklogForTesting(), 0u);
}

TEST_F(CameraTest, BuffersOutsideStartAndStopAreDropped) {
  camera_->initCapture(Params(640, 480));
  camera_->DrainForTesting();
  int leave = log_.Count("_leaveThread");
  // initCapture alone does not open delivery, so the callback turns this buffer away and logs that
  // it left.
  FeedNew(640, 480, 1);  // before the first start
  EXPECT_EQ(log_.Count("_leaveThread") - leave, 1);

  OpenWithoutGenerator(Params(640, 480));
  // stopCapture waits for the frame being delivered.
  const int entered = recorder_.Entered();
  recorder_.Hold(true);
  FeedNew(640, 480, 2);
  recorder_.WaitEntered(entered + 1);
  // stopCapture is expected to block, so it runs on another thread while this one checks that it
  // is still waiting after 100 ms and then releases the frame.
  auto stop = std::async(std::launch::async, [&] { camera_->stopCapture(); });
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  recorder_.Hold(false);
  stop.get();
  EXPECT_EQ(recorder_.Take().size(), 1u);
  leave = log_.Count("_leaveThread");
  // Once stopCapture has returned, a late buffer is turned away in the same manner as one before
  // the first start.
  FeedNew(640, 480, 3);
  camera_->DrainForTesting();
  EXPECT_EQ(log_.Count("_leaveThread") - leave, 1);
  EXPECT_TRUE(recorder_.Take().empty());
}

TEST_F(CameraTest, PausedBuffersPassTheBacklogWithoutAFrame) {
  const std::string first_log = "first video frame captured w=640,h=480,f=nv12,interval=";
  const int first = log_.Count(first_log);
  // Pausing comes before set-up on purpose: the pause has to survive initCapture and startCapture.
  camera_->Pause();
  OpenWithoutGenerator(Params(640, 480));
  plat::PixelBuffer* pb = Picture(640, 480, 5);
  Feed(pb);
  Settle();
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_EQ(camera_->BacklogForTesting(), 0u);
  // The single remaining reference is the test's own, so the camera gave its reference back
  // although no frame was delivered.
  EXPECT_EQ(pb->RetainCount(), 1);
  // A paused buffer does not use up the line for the first frame; that line appears after Resume.
  EXPECT_EQ(log_.Count(first_log), first);
  camera_->Resume();
  Feed(pb);
  Settle();
  EXPECT_EQ(recorder_.Take().size(), 1u);
  EXPECT_EQ(log_.Count(first_log), first + 1);
  pb->Release();
}

// ---- controls

TEST_F(CameraTest, ControlsNeedALiveCamera) {
  // A separate object that was never initialised. Setters return -1, numeric getters return -1.0
  // and support queries return false, with no session or device needed to ask.
  Video_Capture_Objc fresh("");
  EXPECT_EQ(fresh.SetTorch(true), -1);
  EXPECT_EQ(fresh.SetCameraZoom(2), -1);
  EXPECT_EQ(fresh.SetExposure(1), -1);
  EXPECT_EQ(fresh.SetCameraFocusPoint(0.5f, 0.5f), -1);
  EXPECT_EQ(fresh.SetCameraExposurePoint(0.5f, 0.5f), -1);
  EXPECT_EQ(fresh.GetCameraMaxZoomFactor(), -1.0f);
  EXPECT_EQ(fresh.GetCurrentZoom(), -1.0f);
  EXPECT_EQ(fresh.GetCurrentExposure(), -1.0f);
  EXPECT_EQ(fresh.GetMinExposure(), -1.0f);
  EXPECT_EQ(fresh.GetMaxExposure(), -1.0f);
  EXPECT_FALSE(fresh.IsCameraTorchSupported());
  EXPECT_FALSE(fresh.IsCameraFlash());
  EXPECT_FALSE(fresh.IsCameraAutoFocus());
  EXPECT_FALSE(fresh.IsCameraFocusPointSupported());
  EXPECT_FALSE(fresh.IsCameraExposurePointSupported());
  EXPECT_FALSE(fresh.setCameraAutoFocusFaceModeEnabled(true));
}

TEST_F(CameraTest, AdjustPointByOrientationAndPosition) {
  struct Case {
    bool front;
    int mode;
    double x, y;
  } cases[] = {{false, 0, 0.75, 0.75}, {false, 90, 0.25, 0.75}, {true, 90, 0.75, 0.25}};
  for (const auto& c : cases) {
    InitAndStart(Params(640, 480, 1, c.front, c.mode));
    const CameraPoint p = camera_->AdjustPoint(0.25f, 0.75f);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.front << " " << c.mode;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.front << " " << c.mode;
    camera_->stopCapture();
    camera_->DrainForTesting();
  }
}

TEST_F(CameraTest, ZoomBiasAndTorch) {
  InitAndStart(Params(1280, 720));
  auto back = Device("back-0");
  struct Zoom {
    float asked, applied;
  } zooms[] = {{0.5f, 1.0f}, {100.0f, 16.0f}, {3.0f, 3.0f}};
  for (const auto& z : zooms) {
    EXPECT_EQ(camera_->SetCameraZoom(z.asked), 0);
    camera_->DrainForTesting();
    EXPECT_FLOAT_EQ(back->videoZoomFactor(), z.applied);
    EXPECT_FLOAT_EQ(camera_->ZoomForTesting(), z.asked);
  }
  const int wrong = log_.Count("SetExposure exposure wrong! exposure=");
  struct Bias {
    float asked, applied;
  } biases[] = {{-8.0f, -8.0f}, {8.0f, 8.0f}, {8.01f, 8.0f}, {-8.01f, 8.0f}};
  for (const auto& b : biases) {
    EXPECT_EQ(camera_->SetExposure(b.asked), 0);
    camera_->DrainForTesting();
    EXPECT_FLOAT_EQ(back->exposureTargetBias(), b.applied) << b.asked;
  }
  EXPECT_EQ(log_.Count("SetExposure exposure wrong! exposure=") - wrong, 2);

  EXPECT_EQ(camera_->SetTorch(true), 0);
  camera_->DrainForTesting();
  EXPECT_EQ(back->torchMode(), plat::kTorchModeOn);
  EXPECT_TRUE(camera_->TorchOnForTesting());
  EXPECT_TRUE(camera_->IsCameraFlash());
  // A torch that cannot switch on is switched off; the request is kept.
  back->SetTorchOnSupported(false);
  EXPECT_EQ(camera_->SetTorch(true), 0);
  camera_->DrainForTesting();
  EXPECT_EQ(back->torchMode(), plat::kTorchModeOff);
  EXPECT_TRUE(camera_->TorchOnForTesting());
  back->SetTorchOnSupported(true);
  camera_->stopCapture();
  camera_->DrainForTesting();

  // Without a torch nothing changes, but the request is kept.
  InitAndStart(Params(1280, 720, 1, true));
  auto front = Device("front-0");
  EXPECT_EQ(camera_->SetTorch(true), 0);
  camera_->DrainForTesting();
  EXPECT_EQ(front->torchMode(), plat::kTorchModeOff);
  EXPECT_TRUE(camera_->TorchOnForTesting());
}

TEST_F(CameraTest, FaceFocusHoldsFiveSecondsAndExpiresAfterTenThousandAndOne) {
  std::atomic<int64_t> now{1000000};
  // The clock may be read from the camera's threads, so the value behind it is atomic. Times below
  // are in milliseconds.
  camera_->SetClockForTesting([&] { return now.load(); });
  InitAndStart(Params(640, 480));
  ASSERT_TRUE(recorder_.WaitFrames(1));
  ASSERT_TRUE(camera_->setCameraAutoFocusFaceModeEnabled(true));
  // Focusing by hand stamps the time 1000000. Face focus has to wait until 5000 ms after that.
  ASSERT_EQ(camera_->SetCameraFocusPoint(0.25f, 0.25f), 0);
  auto back = Device("back-0");
  EXPECT_EQ(back->focusMode(), plat::kFocusModeAutoFocus);
  std::shared_ptr<plat::CaptureMetadataOutput> metadata;
  for (const auto& o : camera_->SessionForTesting()->outputs()) {
    if (auto m = std::dynamic_pointer_cast<plat::CaptureMetadataOutput>(o)) metadata = m;
  }
  ASSERT_TRUE(metadata);
  const int focused = log_.Count("Focus to point [");
  now = 1000000 + 4999;
  // At 4999 ms the hold still applies and the face is ignored.
  metadata->InjectFaces({{7, 0.4, 0.4, 0.2, 0.2}});
  camera_->DrainForTesting();
  EXPECT_EQ(log_.Count("Focus to point ["), focused);
  now = 1000000 + 5000;
  // At 5000 ms the face is used. Its centre is 0.4 + 0.2 / 2 = 0.5 on both axes, and face 7 is
  // taken, not the smaller face 8 in the corner.
  metadata->InjectFaces({{7, 0.4, 0.4, 0.2, 0.2}, {8, 0, 0, 0.1, 0.1}});
  camera_->DrainForTesting();
  EXPECT_EQ(log_.Count("Focus to point [0.5 0.5], faceID 7"), 1);

  // The face focus set the time again: 10,000 ms later it still holds.
  now = 1000000 + 5000 + 10000;
  recorder_.Take();
  // Two new frames are awaited because the first may have been captured before the clock moved.
  ASSERT_TRUE(recorder_.WaitFrames(2));
  camera_->DrainForTesting();
  EXPECT_TRUE(camera_->FocusPointSetForTesting());
  EXPECT_EQ(back->focusMode(), plat::kFocusModeAutoFocus);
  // One millisecond past the limit the point is dropped and the device goes back to continuous
  // focus.
  now = 1000000 + 5000 + 10001;
  recorder_.Take();
  ASSERT_TRUE(recorder_.WaitFrames(2));
  camera_->DrainForTesting();
  EXPECT_FALSE(camera_->FocusPointSetForTesting());
  EXPECT_EQ(back->focusMode(), plat::kFocusModeContinuousAutoFocus);
}

TEST_F(CameraTest, FaceModeWithoutTheFaceType) {
  Device("back-0")->SetSupportsFaceMetadata(false);
  InitAndStart(Params(640, 480));
  std::shared_ptr<plat::CaptureMetadataOutput> metadata;
  for (const auto& o : camera_->SessionForTesting()->outputs()) {
    if (auto m = std::dynamic_pointer_cast<plat::CaptureMetadataOutput>(o)) metadata = m;
  }
  ASSERT_TRUE(metadata);
  // A recognisable list is set beforehand, so the check below can show that the refused call left
  // it untouched.
  metadata->setMetadataObjectTypes({"qr"});
  EXPECT_FALSE(camera_->setCameraAutoFocusFaceModeEnabled(true));
  EXPECT_EQ(metadata->metadataObjectTypes(), std::vector<std::string>{"qr"});
  EXPECT_FALSE(camera_->FaceFocusEnabledForTesting());
}

TEST_F(CameraTest, OrientationModes) {
  InitAndStart(Params(640, 480, 1, false, 90));
  ASSERT_TRUE(recorder_.WaitFrames(1));
  auto f = recorder_.Take().back();
  EXPECT_EQ(f.width, 640u);
  EXPECT_EQ(f.height, 480u);
  EXPECT_EQ(f.marker, 0);  // back camera, landscape, not mirrored

  // The current mode queues nothing; 45 is stored and changes nothing else.
  const int updates = log_.Count("UpdateOrientation=");
  const int resets = log_.Count("ResetCameraFocusConfiguration");
  camera_->SetDeviceOrientationMode(90);
  camera_->DrainForTesting();
  EXPECT_EQ(log_.Count("UpdateOrientation="), updates);
  camera_->SetDeviceOrientationMode(45);
  camera_->DrainForTesting();
  EXPECT_EQ(camera_->OrientationModeForTesting(), 45);
  // Orientation 3 belongs to mode 90, the mode before this call. An unknown mode is stored but
  // does not replace it.
  EXPECT_EQ(camera_->CaptureOrientationForTesting(), 3);
  EXPECT_EQ(log_.Count("UpdateOrientation="), updates);
  EXPECT_EQ(log_.Count("ResetCameraFocusConfiguration"), resets);

  // Portrait pictures in mode 0.
  camera_->SetDeviceOrientationMode(0);
  camera_->DrainForTesting();
  recorder_.Take();
  // The first frame may still have the old orientation, so two are awaited and the last one is
  // examined.
  ASSERT_TRUE(recorder_.WaitFrames(2));
  f = recorder_.Take().back();
  EXPECT_EQ(f.width, 480u);
  EXPECT_EQ(f.height, 640u);
  EXPECT_EQ(f.marker, 1);

  // Following the device: lying face up keeps the orientation.
  plat::SetDeviceOrientation(5);
  camera_->SetDeviceOrientationMode(1000);
  camera_->DrainForTesting();
  EXPECT_EQ(camera_->CaptureOrientationForTesting(), 1);
  // The device orientation is global and TearDown does not restore it, so the test does.
  plat::SetDeviceOrientation(1);
}

TEST_F(CameraTest, FrontCameraPicturesAreMirrored) {
  InitAndStart(Params(640, 480, 1, true, 90));
  ASSERT_TRUE(recorder_.WaitFrames(1));
  const Seen f = recorder_.Take().back();
  // The back camera's picture in the same mode has its marker at 0. The marker at 1 is therefore
  // the effect of mirroring, not of rotation.
  EXPECT_EQ(f.marker, 1);  // the back camera's marker sits at 0
  EXPECT_EQ(f.source, 1);
}

TEST_F(CameraTest, InterruptionReasons) {
  struct Case {
    int reason;
    bool flag;
    // Reasons 1, 3 and 4 are logged by name and set the interruption flag. Reason 2 is logged by
    // number and leaves the flag unset.
    const char* text;
  } cases[] = {{1, true, "VideoDeviceNotAvailableInBackground"},
               {2, false, " Interrupt reason: 2"},
               {3, true, "VideoDeviceInUseByAnotherClient"},
               {4, true, "VideoDeviceNotAvailableWithMultipleForegroundApps"}};
  for (const auto& c : cases) {
    InitAndStart(Params(640, 480));
    const std::string line = std::string("[Tag:event] ") + c.text;
    const int before = log_.Count(line);
    camera_->SessionForTesting()->InjectInterruption(c.reason);
    camera_->DrainForTesting();
    EXPECT_EQ(log_.Count(line), before + 1) << c.reason;
    EXPECT_EQ(camera_->CaptureInterruptForTesting(), c.flag) << c.reason;
    // A new set-up follows for the next reason. Reason 2 comes right after reason 1, so its unset
    // flag also shows that the earlier one was cleared.
    camera_->UnInitCapture();
    camera_->DrainForTesting();
  }
}

}  // namespace
