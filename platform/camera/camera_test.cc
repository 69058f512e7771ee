/*
 * Runs a capture session end to end and checks what it delivers: sizes, strides, counters, timing,
 * drops, faces and notices. Start wires device, input, output and delegate together, pictures then
 * reach the delegate through a dispatch queue, and the test waits for them by polling. The copied
 * pictures are shared with the callback and guarded by a mutex, so tests that need final counts
 * stop the session and drain the queue first. The fixture resets the process-wide catalogue around
 * each test. Two tests also pass pictures through ffmpeg by way of temporary files.
 */
#include "platform/camera/camera.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>
#include <libyuv/convert.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/required_tool.h"

namespace plat {
namespace {

// A copy of one delivered picture that stays readable after its sample buffer is gone. Rows keep
// their padding, so luma pixel (column, row) is at y[row * y_stride + column], and uv is read with
// its own stride.
struct Picture {
  int width = 0, height = 0;
  size_t y_stride = 0, uv_stride = 0;
  std::vector<uint8_t> y, uv;
  std::string matrix;
  int64_t time_us = 0;
};

// Copies each picture it is handed and counts those it is told were dropped. Setting delay_ms
// makes each callback slow, which holds up the queue and provokes drops. It is a plain int read
// inside the callback, so set it before Start.
class CollectingDelegate : public VideoDataOutputDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(CaptureVideoDataOutput*, SampleBuffer* sample,
                                          CaptureConnection*) override {
    PixelBuffer* pb = sample->ImageBuffer();
    Picture p;
    p.width = pb->width();
    p.height = pb->height();
    p.y_stride = pb->BytesPerRowOfPlane(0);
    p.uv_stride = pb->BytesPerRowOfPlane(1);
    // The plane addresses are used only between lock and unlock, which is why the bytes are copied
    // here and no pointer is kept.
    pb->LockBaseAddress(kLockReadOnly);
    // Whole rows are copied, padding included: 352x288 with a stride of 384 takes 384 * 288 =
    // 110592 bytes.
    p.y.assign(pb->BaseAddressOfPlane(0), pb->BaseAddressOfPlane(0) + p.y_stride * p.height);
    // The chroma plane has its own number of rows, so its length must not be worked out from the
    // picture height.
    p.uv.assign(pb->BaseAddressOfPlane(1),
                pb->BaseAddressOfPlane(1) + p.uv_stride * pb->HeightOfPlane(1));
    pb->UnlockBaseAddress(kLockReadOnly);
    p.matrix = pb->GetAttachment(kAttachmentYCbCrMatrix).value_or("");
    p.time_us = sample->PresentationTimeUs();
    // Sleeps before the mutex is taken, so that Count and WaitFor can go on polling while a slow
    // callback runs.
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::lock_guard<std::mutex> lock(mu);
    pictures.push_back(std::move(p));
  }
  void captureOutputDidDropSampleBuffer(CaptureVideoDataOutput*, SampleBuffer*,
                                        CaptureConnection*) override {
    ++dropped;
  }
  // Takes mu itself, and std::mutex is not recursive, so the caller must not hold it already.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return pictures.size();
  }
  // Polls every 2 ms until at least n pictures are there and gives up after the timeout. More than
  // n may have arrived when it returns true, so tests look at the first n or ask Count again.
  bool WaitFor(size_t n, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::mutex mu;
  std::vector<Picture> pictures;
  // Atomic because the callback counts it up and the tests read it without taking mu.
  std::atomic<int> dropped{0};
  int delay_ms = 0;
};

class CameraStandInTest : public testing::Test {
 protected:
  void SetUp() override {
    CameraCatalog::Reset();
    CameraCallLog::Clear();
    queue_ = std::make_shared<DispatchQueue>("camera test queue");
  }
  // The order matters: the session stops producing, then the delegate is detached, and the empty
  // Sync waits behind blocks already queued, so that none of them reaches delegate_ while the
  // fixture is being destroyed.
  void TearDown() override {
    // Tests that never call Start leave session_ and output_ null.
    if (session_) session_->stopRunning();
    if (output_) output_->setSampleBufferDelegate(nullptr, nullptr);
    queue_->Sync([] {});
    session_.reset();
    CameraCatalog::Reset();
  }

  // A running session on `device_id` at format `w`x`h` and `fps`.
  void Start(const std::string& device_id, int w, int h, int fps, int orientation = 3,
             bool mirrored = false) {
    device_ = CameraCatalog::DeviceWithUniqueID(device_id);
    // An ASSERT that fails in this helper returns from the helper only; the calling test goes on
    // with its next statement.
    ASSERT_NE(device_, nullptr);
    session_ = std::make_unique<CaptureSession>();
    session_->addInput(CaptureDeviceInput::Create(device_));
    output_ = std::make_shared<CaptureVideoDataOutput>();
    ASSERT_TRUE(output_->setPixelFormat(kMediaSubType420f));
    output_->setSampleBufferDelegate(&delegate_, queue_);
    // Read once per Start, so a test that wants late pictures as well must clear discard_late_
    // beforehand.
    output_->setAlwaysDiscardsLateVideoFrames(discard_late_);
    session_->addOutput(output_);
    output_->connection()->setVideoOrientation(orientation);
    output_->connection()->setVideoMirrored(mirrored);
    // Setting the format without this lock throws. It is held until the session has been started,
    // so format and rate are in place by then.
    ASSERT_TRUE(device_->lockForConfiguration());
    // Compares the subtype as well as the size, since the catalogue holds both 420v and 420f
    // formats. Without a match the device keeps the format it had.
    for (const auto& f : device_->formats()) {
      if (f.width == w && f.height == h && f.mediaSubType == kMediaSubType420f) device_->setActiveFormat(f);
    }
    // Equal shortest and longest durations pin the rate: 60 fps makes both 1/60 s.
    device_->setActiveVideoMinFrameDuration({1, fps});
    device_->setActiveVideoMaxFrameDuration({1, fps});
    session_->startRunning();
    device_->unlockForConfiguration();
  }

  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<CaptureDevice> device_;
  std::unique_ptr<CaptureSession> session_;
  std::shared_ptr<CaptureVideoDataOutput> output_;
  CollectingDelegate delegate_;
  bool discard_late_ = true;
};

// Pins the order of devices and formats, because other tests address them by id and by index, such
// as formats()[3].
TEST_F(CameraStandInTest, CatalogueFormatsAndRanges) {
  auto devices = CameraCatalog::Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->localizedName(), "Back Camera");
  EXPECT_EQ(devices[0]->uniqueID(), "back-0");
  EXPECT_EQ(devices[0]->position(), kCapturePositionBack);
  EXPECT_EQ(devices[1]->localizedName(), "Front Camera");
  EXPECT_EQ(devices[1]->position(), kCapturePositionFront);
  const auto& formats = devices[0]->formats();
  ASSERT_EQ(formats.size(), 12u);
  EXPECT_EQ(formats[0].mediaSubType, kMediaSubType420v);
  EXPECT_EQ(formats[1].mediaSubType, kMediaSubType420f);
  EXPECT_EQ(formats[9].width, 1280);
  EXPECT_EQ(formats[9].videoSupportedFrameRateRanges.size(), 2u);
  EXPECT_EQ(formats[11].width, 1920);
  EXPECT_EQ(formats[11].videoSupportedFrameRateRanges.size(), 1u);
  EXPECT_TRUE(devices[0]->hasTorch());
  EXPECT_FALSE(devices[1]->hasTorch());
  // Resetting with true adds one more device to the usual two.
  CameraCatalog::Reset(true);
  EXPECT_EQ(CameraCatalog::Devices().size(), 3u);
}

TEST_F(CameraStandInTest, SettersNeedTheLockAndFailuresAreInjectable) {
  auto d = CameraCatalog::DeviceWithUniqueID("back-0");
  // No lock is held yet, so both setters throw.
  EXPECT_THROW(d->setActiveFormat(d->formats()[1]), CameraException);
  EXPECT_THROW(d->setTorchMode(kTorchModeOn), CameraException);
  ASSERT_TRUE(d->lockForConfiguration());
  d->setActiveFormat(d->formats()[3]);
  EXPECT_EQ(d->activeFormatIndex(), 3);
  d->setActiveVideoMinFrameDuration({1, 15});
  EXPECT_EQ(d->activeVideoMinFrameDuration(), (CameraTime{1, 15}));
  // A default-made duration brings back 1/30 in place of the 1/15 set above.
  d->setActiveVideoMinFrameDuration({});
  EXPECT_EQ(d->activeVideoMinFrameDuration(), (CameraTime{1, 30}));
  d->setExposureTargetBias(-8.0f);
  EXPECT_THROW(d->setExposureTargetBias(8.5f), CameraException);
  d->InjectFormatException(true);
  // The lock is still held, so this throw comes from the injected failure and not from a missing
  // lock.
  EXPECT_THROW(d->setActiveFormat(d->formats()[1]), CameraException);
  d->unlockForConfiguration();
  // Injected only after the unlock, so that the refusal cannot stem from a lock that is still
  // held.
  d->InjectLockFailure(true);
  EXPECT_FALSE(d->lockForConfiguration());
  d->InjectInputFailure(true);
  EXPECT_EQ(CaptureDeviceInput::Create(d), nullptr);
  auto front = CameraCatalog::DeviceWithUniqueID("front-0");
  ASSERT_TRUE(front->lockForConfiguration());
  // The front camera has no torch, so this throws even with the lock held.
  EXPECT_THROW(front->setTorchMode(kTorchModeOn), CameraException);
  front->unlockForConfiguration();
  CaptureSession session;
  session.InjectOutputRefusal(true);
  EXPECT_FALSE(session.canAddOutput(std::make_shared<CaptureVideoDataOutput>()));
}

TEST_F(CameraStandInTest, PicturesHaveTheActiveSizePaddedRowsAndReadableCounters) {
  Start("back-0", 352, 288, 60);
  ASSERT_TRUE(delegate_.WaitFor(12));
  // Stops before mu is taken, because a callback still under way needs mu to store its picture.
  session_->stopRunning();
  std::lock_guard<std::mutex> lock(delegate_.mu);
  uint32_t previous = 0;
  for (size_t i = 0; i < delegate_.pictures.size(); ++i) {
    const Picture& p = delegate_.pictures[i];
    EXPECT_EQ(p.width, 352);
    EXPECT_EQ(p.height, 288);
    // Rows are padded to a multiple of 64: 5 * 64 = 320 is too short for 352 pixels, so the stride
    // is 6 * 64 = 384.
    EXPECT_EQ(p.y_stride % 64, 0u);
    EXPECT_EQ(p.y_stride, 384u);  // stride differs from width
    EXPECT_EQ(p.matrix, kYCbCrMatrixITU_R_709);
    auto counter = ReadFrameCounter(p.y.data(), static_cast<int>(p.y_stride), p.width, p.height);
    // Must be an ASSERT, as the value is dereferenced below.
    ASSERT_TRUE(counter.has_value()) << i;
    if (i > 0) {
      // Asks for rising counters and not for steps of one, because late pictures are discarded
      // here and may leave gaps.
      EXPECT_GT(*counter, previous);
    }
    previous = *counter;
    // Scaled down with libyuv the code still reads.
    std::vector<uint8_t> small(640 * 360);
    // The target is packed, so its stride equals its width of 640. Going from 352x288 to 640x360
    // also changes the aspect ratio, and the counter has to survive that.
    libyuv::ScalePlane(p.y.data(), static_cast<int>(p.y_stride), p.width, p.height, small.data(),
                       640, 640, 360, libyuv::kFilterBox);
    // Compares two optionals: a counter that cannot be read from the scaled picture is empty and
    // differs from the value found above.
    EXPECT_EQ(ReadFrameCounter(small.data(), 640, 640, 360), counter);
  }
}

// Runs one session per case and looks at its first picture. In the cases listed, mirroring swaps
// corner 0 with corner 1.
TEST_F(CameraStandInTest, PortraitSwapsTheSizeAndMarkerFollowsOrientationAndMirror) {
  struct Case {
    int orientation;
    bool mirrored;
    int corner;
  } cases[] = {{3, false, 0}, {3, true, 1}, {1, false, 1}, {1, true, 0}, {2, false, 2}, {4, false, 3}};
  for (const Case& c : cases) {
    // Names the case in failure output: orientation 3 mirrored shows as 31.
    SCOPED_TRACE(c.orientation * 10 + c.mirrored);
    // Makes pictures[0] belong to this case. No lock is taken, which relies on the previous round
    // having stopped its session and drained the queue.
    delegate_.pictures.clear();
    Start("front-0", 640, 480, 30, c.orientation, c.mirrored);
    ASSERT_TRUE(delegate_.WaitFor(1));
    session_->stopRunning();
    queue_->Sync([] {});
    std::lock_guard<std::mutex> lock(delegate_.mu);
    const Picture& p = delegate_.pictures[0];
    // Orientations 1 and 2 are upright, so a 640x480 format arrives as 480x640.
    const bool portrait = c.orientation <= 2;
    EXPECT_EQ(p.width, portrait ? 480 : 640);
    EXPECT_EQ(p.height, portrait ? 640 : 480);
    EXPECT_EQ(FindOrientationMarker(p.y.data(), static_cast<int>(p.y_stride), p.width, p.height),
              c.corner);
  }
}

TEST_F(CameraStandInTest, LateFramesGoToDidDropAndMatrixIsSettable) {
  CaptureSession::SetGeneratedMatrix(GeneratedMatrix::k601);
  // At 60 fps a tick comes about every 16.7 ms, so more than three pass during one 60 ms callback
  // and some pictures have to be dropped.
  delegate_.delay_ms = 60;
  Start("back-0", 192, 144, 60);
  ASSERT_TRUE(delegate_.WaitFor(3));
  session_->stopRunning();
  EXPECT_GT(delegate_.dropped.load(), 0);
  std::lock_guard<std::mutex> lock(delegate_.mu);
  EXPECT_EQ(delegate_.pictures[0].matrix, kYCbCrMatrixITU_R_601);
}

// The process-wide counts follow what the delegate was handed and what it
// was told was dropped.
TEST_F(CameraStandInTest, StatsCountDeliveredAndDiscardedPictures) {
  // The counts include what earlier tests delivered, so only the difference from this snapshot
  // belongs to this test.
  const CaptureVideoDataOutput::Stats before = CaptureVideoDataOutput::stats();
  delegate_.delay_ms = 60;
  Start("back-0", 192, 144, 60);
  ASSERT_TRUE(delegate_.WaitFor(3));
  session_->stopRunning();
  // Callbacks that are still queued would change the delegate's numbers, so they are let through
  // before the two sides are compared.
  queue_->Sync([] {});
  const CaptureVideoDataOutput::Stats after = CaptureVideoDataOutput::stats();
  EXPECT_EQ(after.delivered - before.delivered, static_cast<int64_t>(delegate_.Count()));
  EXPECT_EQ(after.discarded - before.discarded, delegate_.dropped.load());
  EXPECT_GT(delegate_.dropped.load(), 0);
}

TEST_F(CameraStandInTest, FramesCarryTheTimeOfTheirTick) {
  discard_late_ = false;
  // Wall-clock time in microseconds, taken before Start, to compare with the time of the first
  // picture.
  const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Start("back-0", 192, 144, 30);
  ASSERT_TRUE(delegate_.WaitFor(12));
  // The session is still running. The lock keeps new pictures from moving the vector's elements
  // during the checks, and it is released before TearDown stops the session.
  std::lock_guard<std::mutex> lock(delegate_.mu);
  // Allows 0.2 s between the clock reading and the first picture.
  EXPECT_NEAR(static_cast<double>(delegate_.pictures[0].time_us), static_cast<double>(before), 2e5);
  // Whole periods apart, however late the camera thread woke up: one, or
  // more where it fell so far behind that ticks were skipped.
  for (size_t i = 1; i < 12; ++i) {
    const int64_t step = delegate_.pictures[i].time_us - delegate_.pictures[i - 1].time_us;
    EXPECT_GT(step, 0) << i;
    // A period at 30 fps is 1000000 / 30 = 33333 whole microseconds. One skipped tick gives 66666,
    // which still divides evenly.
    EXPECT_EQ(step % 33333, 0) << i << ": " << step;
  }
}

TEST_F(CameraStandInTest, StartAndStopPostNotices) {
  std::vector<std::string> names;
  std::mutex mu;
  int target = 0;
  // The address of target serves as the key under which the observer is removed again; its value
  // is not used.
  NotificationCenter::defaultCenter().AddObserver(&target, "", nullptr, [&](const Notification& n) {
    // Searching backwards from position 0 tests for a prefix, so notices with other names do not
    // disturb the expected list.
    if (n.name.rfind("Capture", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mu);
    names.push_back(n.name);
  });
  Start("back-0", 192, 144, 30);
  session_->InjectRuntimeError(kCaptureErrorMediaServicesWereReset, "reset");
  session_->stopRunning();
  CameraCatalog::Disconnect("front-0");
  // The lambda holds references to names and mu, so it must be removed before they go out of
  // scope.
  NotificationCenter::defaultCenter().RemoveObserver(&target);
  EXPECT_EQ(names, (std::vector<std::string>{kCaptureSessionDidStartRunningNotification,
                                             kCaptureSessionRuntimeErrorNotification,
                                             kCaptureSessionDidStopRunningNotification,
                                             kCaptureDeviceWasDisconnectedNotification}));
}

// Adds up the faces over several calls, so a list of two raises seen by 2. The counter is atomic
// because the test reads it without a lock.
class FaceDelegate : public MetadataOutputDelegate {
 public:
  void captureOutputDidOutputMetadataObjects(const std::vector<MetadataFaceObject>& faces) override {
    seen += static_cast<int>(faces.size());
  }
  std::atomic<int> seen{0};
};

TEST_F(CameraStandInTest, FacesArriveOnlyWhenTheFaceTypeIsEnabled) {
  CaptureSession session;
  auto device = CameraCatalog::DeviceWithUniqueID("front-0");
  session.addInput(CaptureDeviceInput::Create(device));
  auto metadata = std::make_shared<CaptureMetadataOutput>();
  FaceDelegate delegate;
  metadata->setMetadataObjectsDelegate(&delegate, queue_);
  session.addOutput(metadata);
  EXPECT_EQ(metadata->availableMetadataObjectTypes(), std::vector<std::string>{"face"});
  metadata->InjectFaces({{1, 0.4, 0.4, 0.2, 0.2}});
  // Waits for the queue before checking for zero, so that a face delivered by mistake would have
  // been counted.
  queue_->Sync([] {});
  EXPECT_EQ(delegate.seen.load(), 0);
  metadata->setMetadataObjectTypes({"face"});
  metadata->InjectFaces({{1, 0.4, 0.4, 0.2, 0.2}, {2, 0.1, 0.1, 0.2, 0.2}});
  queue_->Sync([] {});
  // The total is 2 and not 3: the face injected before the type was enabled is not delivered later
  // either.
  EXPECT_EQ(delegate.seen.load(), 2);
  // A device without face detection offers no type.
  CaptureSession other;
  // Changed before the device joins the second session, whose metadata output then offers no type.
  device->SetSupportsFaceMetadata(false);
  other.addInput(CaptureDeviceInput::Create(device));
  auto none = std::make_shared<CaptureMetadataOutput>();
  other.addOutput(none);
  EXPECT_TRUE(none->availableMetadataObjectTypes().empty());
}

// The process id keeps test processes that run side by side from overwriting each other's files:
// process 123 and out.yuv give camera_123_out.yuv in the temporary directory.
std::string TempPath(const std::string& name) {
  return (testing::TempDir().empty() ? std::string("/tmp/") : testing::TempDir()) + "camera_" +
         std::to_string(getpid()) + "_" + name;
}

TEST_F(CameraStandInTest, CounterSurvivesAnH264RoundTrip) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  Start("back-0", 640, 480, 60);
  ASSERT_TRUE(delegate_.WaitFor(10));
  session_->stopRunning();
  queue_->Sync([] {});
  const std::string raw = TempPath("in.yuv"), out = TempPath("out.yuv"), h264 = TempPath("c.h264");
  std::vector<uint32_t> counters;
  {
    // The stream closes at the end of this block, so all bytes are written out before ffmpeg opens
    // the file.
    std::ofstream f(raw, std::ios::binary);
    std::lock_guard<std::mutex> lock(delegate_.mu);
    for (size_t i = 0; i < 10; ++i) {
      const Picture& p = delegate_.pictures[i];
      counters.push_back(*ReadFrameCounter(p.y.data(), static_cast<int>(p.y_stride), 640, 480));
      // Writes 640 bytes of each row and leaves the padding out, as raw video has packed rows.
      for (int r = 0; r < 480; ++r) f.write(reinterpret_cast<const char*>(&p.y[r * p.y_stride]), 640);
      // In nv12 the chroma has half the rows, but U and V alternate within a row, so each row is
      // still 640 bytes.
      for (int r = 0; r < 240; ++r) f.write(reinterpret_cast<const char*>(&p.uv[r * p.uv_stride]), 640);
    }
  }
  const std::string enc = "ffmpeg -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s 640x480 -i " +
                          raw + " -c:v libx264 -crf 28 -preset veryfast " + h264;
  ASSERT_EQ(std::system(enc.c_str()), 0);
  // Decoding to gray keeps the luma alone, so each decoded frame takes 640 * 480 = 307200 bytes.
  const std::string dec = "ffmpeg -hide_banner -nostdin -v error -y -i " + h264 +
                          " -f rawvideo -pix_fmt gray " + out;
  ASSERT_EQ(std::system(dec.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> luma(640 * 480);
  for (size_t i = 0; i < counters.size(); ++i) {
    // Fails on a short read, so fewer than ten decoded frames end the test here.
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(luma.data()), static_cast<std::streamsize>(luma.size())));
    EXPECT_EQ(ReadFrameCounter(luma.data(), 640, 640, 480), counters[i]) << i;
  }
  std::remove(raw.c_str());
  std::remove(out.c_str());
  std::remove(h264.c_str());
}

TEST_F(CameraStandInTest, Y4mFilePlaysInOrderAndLoops) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  // Three frames of distinct flat luma: 40, 120, 200.
  const std::string src = TempPath("src.yuv"), y4m = TempPath("clip.y4m");
  {
    std::ofstream f(src, std::ios::binary);
    for (int v : {40, 120, 200}) {
      // 320 * 240 luma bytes plus half as many for chroma make 115200. All start as 128, which is
      // neutral chroma, and the luma part is overwritten next.
      std::vector<char> frame(320 * 240 * 3 / 2, static_cast<char>(128));
      std::fill(frame.begin(), frame.begin() + 320 * 240, static_cast<char>(v));
      f.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
  }
  const std::string cmd = "ffmpeg -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 320x240 -i " +
                          src + " -f yuv4mpegpipe " + y4m;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The source is set on the class and not on a session, so it has to be in place before Start
  // makes and runs one.
  CaptureSession::SetY4mSource(y4m);
  discard_late_ = false;  // every picture, in order
  Start("back-0", 640, 480, 60);
  ASSERT_TRUE(delegate_.WaitFor(7));
  session_->stopRunning();
  CaptureSession::SetY4mSource("");
  std::lock_guard<std::mutex> lock(delegate_.mu);
  // Seven pictures cover two rounds of the clip and the start of a third, so a frame lost or
  // repeated at the restart would show.
  const int expected[] = {40, 120, 200, 40, 120, 200, 40};
  for (int i = 0; i < 7; ++i) {
    const Picture& p = delegate_.pictures[i];
    EXPECT_EQ(p.width, 640);
    // Samples the centre, column 320 of row 240. The 320x240 clip is shown at 640x480, and a
    // difference of up to 2 is allowed.
    EXPECT_NEAR(p.y[240 * p.y_stride + 320], expected[i], 2) << i;
  }
  std::remove(src.c_str());
  std::remove(y4m.c_str());
}

}  // namespace
}  // namespace plat
