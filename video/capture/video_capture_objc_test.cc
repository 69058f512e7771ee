/*
 * Runs the camera object through set-up, start, switch, stop and tear-down, then compares the
 * session, the chosen device, the reported error codes and the log of platform calls with what
 * each step should leave behind. Calls on the camera are mostly queued, so a test makes its calls,
 * drains the queue with DrainForTesting and reads state afterwards. The device catalogue,
 * application state and call log are global, which is why the fixture resets them around a test. A
 * derived fixture installs devices with hand-made format lists and reads back the format index,
 * frame duration or preset that was picked.
 */
#include "video/capture/video_capture_objc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "platform/device/application.h"
#include "video/capture/log_lines_for_test.h"
#include "video/capture/video_capture.h"

namespace {

using capture_test::LogLines;

// Keeps the first argument of each error in order of arrival. The mutex lets errors come in on a
// different thread from the one that runs the test.
class ErrorRecorder : public avbase::VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnFrame(avbase::VideoFrame*) override {}
  void OnCaptureError(int code, int) override {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(code);
  }
  // Returns a copy, so a test can compare the codes after the lock is gone.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mu);
    return codes;
  }
  std::mutex mu;
  std::vector<int> codes;
};

// The session tests drive the process-wide camera object (whose errors reach
// the interface's callback) against the camera stand-in.
class CaptureSessionTest : public testing::Test {
 protected:
  // The call log is cleared last: work left over from an earlier test may still add lines while
  // the queue drains, and the tests count lines from zero.
  void SetUp() override {
    plat::CameraCatalog::Reset();
    plat::SetApplicationState(0);
    capture_ = avbase::VideoCapture::GetInstance();
    camera_ = capture_->camera();
    capture_->SetCallBack(&errors_);
    camera_->DrainForTesting();
    plat::CameraCallLog::Clear();
  }
  // The camera outlives the fixture and holds a pointer to errors_. The queue is therefore drained
  // while that recorder is still alive, and the callback is removed before the member is
  // destroyed.
  void TearDown() override {
    camera_->UnInitCapture();
    camera_->DrainForTesting();
    capture_->SetCallBack(nullptr);
    plat::CameraCatalog::Reset();
    plat::SetApplicationState(0);
  }
  // Mirroring is requested for both cameras, so a test that sees an unmirrored back camera knows
  // the camera object decided that, not the parameters.
  avbase::CaptureParams Params(bool front = false, int w = 640, int h = 480, int fps = 30) {
    avbase::CaptureParams p;
    p.useFront = front;
    p.width = w;
    p.height = h;
    p.fps = fps;
    p.mirror = true;
    p.business = 2;
    return p;
  }
  // Returns after the queued set-up and start have run, so callers may read the session straight
  // away.
  void InitAndStart(const avbase::CaptureParams& p) {
    camera_->initCapture(p);
    camera_->startCapture();
    camera_->DrainForTesting();
  }
  // Blocks the camera queue until the returned promise is set.
  std::promise<void> BlockCameraQueue() {
    // A shared future can be copied along with the lambda, which a plain future cannot. The caller
    // has to keep the returned promise and set it before draining: while it is unset the queue
    // stands still, and destroying it early would open the gate.
    std::promise<void> release;
    auto gate = release.get_future().share();
    camera_->CamQueueForTesting()->Async([gate] { gate.wait(); });
    return release;
  }
  std::shared_ptr<plat::CaptureDevice> Device(const std::string& id) {
    return plat::CameraCatalog::DeviceWithUniqueID(id);
  }

  // Both pointers are borrowed from the process-wide instance, and the fixture never deletes them.
  avbase::VideoCapture* capture_ = nullptr;
  Video_Capture_Objc* camera_ = nullptr;
  ErrorRecorder errors_;
};

TEST_F(CaptureSessionTest, StartTwiceStartsTheSessionOnce) {
  std::atomic<int> buffers{0};
  std::atomic<int> width{0};
  // The hook writes to this test's local variables by reference, so it is removed again at the end
  // of the test. They are atomic because buffers may arrive on another thread.
  camera_->SetSampleBufferHookForTesting([&](plat::SampleBuffer* sample) {
    width = sample->ImageBuffer()->width();
    ++buffers;
  });
  camera_->initCapture(Params());
  camera_->startCapture();
  camera_->startCapture();
  camera_->DrainForTesting();
  EXPECT_EQ(plat::CameraCallLog::Count("session.startRunning"), 1);
  EXPECT_TRUE(camera_->isCapturing());
  EXPECT_EQ(camera_->CaptureStateForTesting(), 2);
  // Buffers arrive on their own schedule, so this polls up to 500 times with a 2 ms sleep, about
  // one second, and leaves as soon as two have come.
  for (int i = 0; i < 500 && buffers.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(buffers.load(), 2);
  EXPECT_EQ(width.load(), 480);  // rotation 0 is portrait: 640x480 turned upright
  camera_->stopCapture();
  camera_->DrainForTesting();
  EXPECT_FALSE(camera_->isCapturing());
  EXPECT_EQ(camera_->CaptureStateForTesting(), 0);
  EXPECT_TRUE(errors_.Codes().empty());
  camera_->SetSampleBufferHookForTesting(nullptr);
}

TEST_F(CaptureSessionTest, StopBeforeAnyStartOnlyClosesDelivery) {
  camera_->initCapture(Params());
  camera_->DrainForTesting();
  // Set-up makes platform calls of its own. Clearing the log after they have drained leaves just
  // what stopCapture causes, which is expected to be nothing at all.
  plat::CameraCallLog::Clear();
  camera_->stopCapture();
  camera_->DrainForTesting();
  EXPECT_EQ(plat::CameraCallLog::Count("session.stopRunning"), 0);
  EXPECT_EQ(plat::CameraCallLog::Lines().size(), 0u);
}

// With the queue blocked, both calls return before either queued block runs. The wanted side goes
// from back to front to back, so by then it equals the open camera and both blocks log that no
// switch is needed.
TEST_F(CaptureSessionTest, SwitchTwiceBeforeTheFirstBlockNeedsNoSwitch) {
  LogLines log;
  InitAndStart(Params());
  auto release = BlockCameraQueue();
  camera_->SwitchCamera();
  camera_->SwitchCamera();
  release.set_value();
  camera_->DrainForTesting();
  EXPECT_EQ(log.Count("SwitchCamera() no need switch"), 2);
  EXPECT_FALSE(camera_->UseFrontForTesting());
  EXPECT_EQ(camera_->SessionForTesting()->inputs().front()->device()->uniqueID(), "back-0");
}

TEST_F(CaptureSessionTest, MirrorAppliesToTheFrontCameraOnly) {
  InitAndStart(Params(true));
  auto session = camera_->SessionForTesting();
  std::shared_ptr<plat::CaptureVideoDataOutput> output;
  // The session holds outputs of several kinds, so the video output is found by its type.
  for (auto& o : session->outputs()) {
    if (auto v = std::dynamic_pointer_cast<plat::CaptureVideoDataOutput>(o)) output = v;
  }
  ASSERT_NE(output, nullptr);
  EXPECT_TRUE(output->connection()->isVideoMirrored());
  camera_->SwitchCamera();
  camera_->DrainForTesting();
  EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "back-0");
  // The same output object is read before and after the switch, which shows that its mirroring is
  // set again for the new camera and not carried over from the front one.
  EXPECT_FALSE(output->connection()->isVideoMirrored());
  EXPECT_TRUE(camera_->isCapturing());
}

TEST_F(CaptureSessionTest, MediaServicesResetRestartsFromTheLastParameters) {
  InitAndStart(Params(false, 1280, 720, 30));
  camera_->SwitchCamera();  // not carried over by the restart
  camera_->DrainForTesting();
  auto old_session = camera_->SessionForTesting();
  // Start-up already logged a create and a start. They are cleared so that the positions found
  // below belong to the restart.
  plat::CameraCallLog::Clear();
  old_session->InjectRuntimeError(plat::kCaptureErrorMediaServicesWereReset, "reset");
  camera_->DrainForTesting();
  // Find gives positions in the log, so comparing them checks the order: the old session stops, a
  // new one is created, and then it starts.
  const int stop = plat::CameraCallLog::Find("session.stopRunning");
  const int create = plat::CameraCallLog::Find("session.create");
  const int start = plat::CameraCallLog::Find("session.startRunning");
  ASSERT_GE(stop, 0);
  EXPECT_GT(create, stop);
  EXPECT_GT(start, create);
  auto session = camera_->SessionForTesting();
  EXPECT_NE(session, old_session);
  EXPECT_TRUE(session->isRunning());
  // The parameters asked for the back camera and the switch moved to the front one. Ending on
  // back-0 shows that the restart used the parameters and dropped the switch.
  EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "back-0");
  EXPECT_FALSE(camera_->UseFrontForTesting());
  EXPECT_TRUE(errors_.Codes().empty());
  // The old session is no longer observed.
  plat::CameraCallLog::Clear();
  // A handler still attached to the old session would answer this second error with one more new
  // session.
  old_session->InjectRuntimeError(plat::kCaptureErrorMediaServicesWereReset, "reset");
  camera_->DrainForTesting();
  EXPECT_EQ(plat::CameraCallLog::Count("session.create"), 0);
}

TEST_F(CaptureSessionTest, RuntimeErrorInBackgroundIsFlaggedInForegroundReported) {
  InitAndStart(Params());
  // State 2 stands for the background here and 0 for the foreground. In the background the error
  // sets a flag and the capture state stays at 2, with no callback.
  plat::SetApplicationState(2);
  camera_->SessionForTesting()->InjectRuntimeError(-11800, "unknown");
  camera_->DrainForTesting();
  EXPECT_TRUE(camera_->StartCaptureInBackgroundErrorForTesting());
  EXPECT_EQ(camera_->CaptureStateForTesting(), 2);
  EXPECT_TRUE(errors_.Codes().empty());
  plat::SetApplicationState(0);
  camera_->SessionForTesting()->InjectRuntimeError(-11800, "unknown");
  camera_->DrainForTesting();
  // Comparing the whole list also proves that the earlier background error was not reported late.
  EXPECT_EQ(errors_.Codes(), std::vector<int>{avbase::kCaptureErrorRuntime});
  EXPECT_EQ(camera_->CaptureStateForTesting(), 0);
}

TEST_F(CaptureSessionTest, BecomingActiveStartsAfterABackgroundErrorAndRestartsAfterAnInterruption) {
  InitAndStart(Params());
  auto session = camera_->SessionForTesting();
  plat::SetApplicationState(2);
  session->InjectRuntimeError(-11800, "unknown");
  camera_->DrainForTesting();
  session->stopRunning();  // the system stopped the camera meanwhile
  camera_->DrainForTesting();
  // Becoming active acts on the flag left by the background error. It starts the existing session
  // again, hence the same pointer below.
  plat::SetApplicationState(0);
  camera_->DrainForTesting();
  EXPECT_TRUE(session->isRunning());
  EXPECT_EQ(camera_->SessionForTesting(), session);
  // Reason 2 (audio device in use) does not mark an interruption.
  session->InjectInterruption(2);
  EXPECT_FALSE(camera_->CaptureStateForTesting() == 0);
  session->stopRunning();
  camera_->DrainForTesting();
  // The state is already 0, so it must leave 0 first for there to be a return to active. With no
  // interruption and no background error pending, that return leaves the session stopped.
  plat::SetApplicationState(1);
  plat::SetApplicationState(0);
  camera_->DrainForTesting();
  EXPECT_FALSE(session->isRunning());
  // Reason 1 does: becoming active restarts with a new session.
  camera_->startCapture();
  camera_->DrainForTesting();
  ASSERT_TRUE(session->isRunning());
  session->InjectInterruption(1);
  session->stopRunning();
  camera_->DrainForTesting();
  plat::SetApplicationState(1);
  plat::SetApplicationState(0);
  camera_->DrainForTesting();
  // Unlike the start after a background error, an interruption ends in a full restart, so the
  // session pointer changes.
  EXPECT_NE(camera_->SessionForTesting(), session);
  EXPECT_TRUE(camera_->isCapturing());
}

TEST_F(CaptureSessionTest, SetUpAndStartFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    int code;
  };
  // The lambdas run after the catalogue reset in the loop, because they look the device up by id
  // at that moment and the fault of the previous case must be gone.
  const std::vector<Case> cases = {
      {"no device", [] { plat::CameraCatalog::SetDevices({}); }, avbase::kCaptureErrorNoDevice},
      {"input refused", [this] { Device("back-0")->InjectInputFailure(true); },
       avbase::kCaptureErrorInputRefused},
      {"lock failed", [this] { Device("back-0")->InjectLockFailure(true); }, avbase::kCaptureErrorLockFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::CameraCatalog::Reset();
    c.inject();
    errors_.codes.clear();
    InitAndStart(Params());
    ASSERT_FALSE(errors_.Codes().empty());
    // Just the first code is compared, since a failed set-up can be followed by further errors
    // from the start.
    EXPECT_EQ(errors_.Codes().front(), c.code);
    // Without an input the session may run, but it has no camera to start.
    if (c.code != avbase::kCaptureErrorInputRefused) {
      EXPECT_FALSE(camera_->isCapturing());
    }
    // Tearing down makes the next case set up from nothing, so its injected fault is met again.
    camera_->UnInitCapture();
    camera_->DrainForTesting();
  }
}

TEST_F(CaptureSessionTest, FailedSwitchKeepsTheCameraRunning) {
  LogLines log;
  // The argument is looked up before the list is replaced, so the catalogue ends with that one
  // back camera and a switch finds no front device.
  plat::CameraCatalog::SetDevices({Device("back-0")});
  InitAndStart(Params());
  camera_->SwitchCamera();
  camera_->DrainForTesting();
  EXPECT_EQ(log.Count("SwitchCamera() no device"), 1);
  EXPECT_FALSE(camera_->UseFrontForTesting());
  auto session = camera_->SessionForTesting();
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "back-0");
  EXPECT_TRUE(session->isRunning());
  // The new camera refuses its input: the old one stays.
  plat::CameraCatalog::Reset();
  camera_->UnInitCapture();
  InitAndStart(Params());
  // The fault is injected after the start, so the back camera is already open and the switch alone
  // runs into the refusal.
  Device("front-0")->InjectInputFailure(true);
  camera_->SwitchCamera();
  camera_->DrainForTesting();
  EXPECT_FALSE(camera_->UseFrontForTesting());
  EXPECT_EQ(camera_->SessionForTesting()->inputs().front()->device()->uniqueID(), "back-0");
  EXPECT_TRUE(camera_->isCapturing());
}

TEST_F(CaptureSessionTest, DeviceChoiceByNameAndId) {
  // This catalogue has a third camera, a second back one, so that a choice by name can differ from
  // a plain switch between front and back.
  plat::CameraCatalog::Reset(true);
  const auto names = camera_->deviceNameArray();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1].at("Front Camera"), "front-0");
  EXPECT_EQ(camera_->SetDeviceByName("No Such Camera"), -1);
  InitAndStart(Params());
  // No drain follows these calls: the new input is in place when they return, and the result tells
  // whether the device was changed.
  EXPECT_EQ(camera_->SetDeviceByName("Back Camera 2"), 0);
  auto session = camera_->SessionForTesting();
  EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "back-1");
  Device("front-0")->InjectInputFailure(true);
  EXPECT_EQ(camera_->SetDeviceById("front-0"), -1);
  EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "back-1");
  EXPECT_EQ(camera_->SetDeviceById("nothing"), -1);
  EXPECT_EQ(camera_->SetDeviceById("back-0"), 0);
  // One input, not two, shows that the old one was replaced and not merely joined by the new one.
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "back-0");
  EXPECT_TRUE(session->isRunning());
}

// Format and frame-rate choice against devices with chosen formats.
class FormatChoiceTest : public CaptureSessionTest {
 protected:
  plat::CameraFormat Format(int w, int h, std::vector<plat::FrameRateRange> ranges,
                            uint32_t code = plat::kMediaSubType420f) {
    plat::CameraFormat f;
    f.mediaSubType = code;
    f.width = w;
    f.height = h;
    f.videoSupportedFrameRateRanges = std::move(ranges);
    return f;
  }
  // Sets up the camera on one back device with `formats` and runs the
  // format and rate choice for a request of w x h at fps.
  std::shared_ptr<plat::CaptureDevice> Choose(std::vector<plat::CameraFormat> formats, int w, int h,
                                              int fps) {
    auto device = std::make_shared<plat::CaptureDevice>("back-x", "Back Camera", plat::kCapturePositionBack,
                                                        std::move(formats));
    plat::CameraCatalog::SetDevices({device});
    camera_->initCapture(Params(false, w, h, fps));
    camera_->DrainForTesting();
    // The lambda refers to local variables, which works because Sync returns after it has run. The
    // format is chosen before the rate, since the supported rate ranges belong to a format.
    camera_->CamQueueForTesting()->Sync([&] {
      if (device->lockForConfiguration()) {
        camera_->disposeCaptureOutputFormat();
        device->unlockForConfiguration();
      }
      camera_->SetCameraFPS(fps);
    });
    return device;
  }
};

TEST_F(FormatChoiceTest, NearestSizeWinsAndTiesKeepTheEarlier) {
  const std::vector<plat::CameraFormat> formats = {Format(1920, 1080, {plat::MakeFrameRateRange(1, 30)}),
                                                   Format(1280, 720, {plat::MakeFrameRateRange(1, 30)}),
                                                   Format(640, 480, {plat::MakeFrameRateRange(1, 30)})};
  // A portrait request of 720x1280 lands on the same landscape format, index 1, as 1280x720, so
  // the orientation of the request does not matter.
  EXPECT_EQ(Choose(formats, 720, 1280, 30)->activeFormatIndex(), 1);
  EXPECT_EQ(Choose(formats, 1280, 720, 30)->activeFormatIndex(), 1);
  // Both formats are 640x480 and differ in their media subtype. The first one wins even though it
  // is the 420v one, so the subtype does not break the tie.
  const std::vector<plat::CameraFormat> twins = {
      Format(640, 480, {plat::MakeFrameRateRange(1, 30)}, plat::kMediaSubType420v),
      Format(640, 480, {plat::MakeFrameRateRange(1, 30)})};
  EXPECT_EQ(Choose(twins, 640, 480, 30)->activeFormatIndex(), 0);
}

TEST_F(FormatChoiceTest, FrameRateRanges) {
  LogLines log;
  struct Case {
    const char* name;
    std::vector<plat::FrameRateRange> ranges;
    int fps;
    plat::CameraTime duration;
  };
  const plat::FrameRateRange fixed30 = plat::MakeFrameRateRange(30, 30);
  // Durations are fractions of a second. 45 fits neither 1-30 nor 60-60 and yields 1/15; 60 is
  // above every range and is cut to 1/30. A fixed range supplies its own stored duration. 25 fits
  // 2-30 but not 1-24, while 20 fits both, and each is used as asked.
  const std::vector<Case> cases = {
      {"gap", {plat::MakeFrameRateRange(1, 30), plat::MakeFrameRateRange(60, 60)}, 45, {1, 15}},
      {"above", {plat::MakeFrameRateRange(1, 30)}, 60, {1, 30}},
      {"exact fixed", {fixed30}, 30, fixed30.minFrameDuration},
      {"one range", {plat::MakeFrameRateRange(2, 30), plat::MakeFrameRateRange(1, 24)}, 25, {1, 25}},
      {"nearer middle", {plat::MakeFrameRateRange(2, 30), plat::MakeFrameRateRange(1, 24)}, 20, {1, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Choose({Format(640, 480, c.ranges)}, 640, 480, c.fps);
    // Equal minimum and maximum durations pin the rate, so the camera cannot slow down or speed up
    // by itself.
    EXPECT_EQ(device->activeVideoMinFrameDuration(), c.duration);
    EXPECT_EQ(device->activeVideoMaxFrameDuration(), c.duration);
  }
  EXPECT_EQ(log.Count("Desired fps 60 is bigger than the max supported fps 30"), 1);
}

TEST_F(FormatChoiceTest, PresetFallbackAndDefaultResolution) {
  struct Case {
    // A request for 288x352 moves up to the 640x480 preset although a preset of exactly its size
    // exists, the one that 180x320 gets. 720x1280 does get its own size.
    int w, h;
    const char* preset;
  } cases[] = {{288, 352, "640x480"}, {180, 320, "352x288"}, {720, 1280, "1280x720"}};
  for (const Case& c : cases) {
    plat::CameraCallLog::Clear();
    auto device = std::make_shared<plat::CaptureDevice>("back-x", "Back Camera", plat::kCapturePositionBack,
                                                        plat::DefaultCameraFormats());
    // Makes choosing a device format fail, which leaves the active index at -1 and sends the
    // choice to the session preset.
    device->InjectFormatException(true);
    plat::CameraCatalog::SetDevices({device});
    camera_->initCapture(Params(false, c.w, c.h, 30));
    camera_->DrainForTesting();
    camera_->CamQueueForTesting()->Sync([&] {
      // A failed assertion here leaves the lambda, not the test, so the checks below would still
      // run.
      ASSERT_TRUE(device->lockForConfiguration());
      camera_->disposeCaptureOutputFormat();
      device->unlockForConfiguration();
    });
    EXPECT_EQ(device->activeFormatIndex(), -1);
    EXPECT_EQ(camera_->SessionForTesting()->sessionPreset(), c.preset) << c.w << "x" << c.h;
  }
}

TEST_F(FormatChoiceTest, SupportedResolutionListsDistinctFullRangeSizes) {
  // The list is available without initCapture. It is ordered from small to large, and a size
  // appears once however many formats share it.
  const auto sizes = camera_->GetSupportedResolution(1);
  const std::vector<avbase::VideoSize> expected = {{192, 144}, {352, 288}, {640, 480},
                                                   {960, 540}, {1280, 720}, {1920, 1080}};
  EXPECT_EQ(sizes, expected);
  EXPECT_EQ(capture_->GetSupportedResolution(0), expected);
}

TEST_F(CaptureSessionTest, ManyCyclesEndWithoutDeadlockOrLeak) {
  for (int i = 0; i < 200; ++i) {
    // Nothing is drained inside the loop, so calls of later rounds meet queued work of earlier
    // ones. Front and back alternate and every third round switches, so six rounds cover both
    // sides with and without a switch.
    camera_->initCapture(Params(i % 2 == 1, 192, 144, 60));
    camera_->startCapture();
    if (i % 3 == 0) camera_->SwitchCamera();
    camera_->stopCapture();
    camera_->UnInitCapture();
  }
  camera_->DrainForTesting();
  EXPECT_FALSE(camera_->isCapturing());
  const std::string started = std::string("notify ") + plat::kCaptureSessionDidStartRunningNotification;
  const std::string stopped = std::string("notify ") + plat::kCaptureSessionDidStopRunningNotification;
  // Without this check the comparison below would also hold if no session had ever started.
  EXPECT_GT(plat::CameraCallLog::Count(started), 0);
  EXPECT_EQ(plat::CameraCallLog::Count(started), plat::CameraCallLog::Count(stopped));
}

}  // namespace
