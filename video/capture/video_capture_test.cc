/*
 * Tests the capture interface through direct calls: creation by type, delivery of frames and
 * errors to a callback, and the mapping from a configuration to capture parameters. Type zero
 * gives one process-wide object, so a callback left set would outlast the test that set it. Frames
 * and errors are injected by calling the entry points, with no capture started.
 */
#include "video/capture/video_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace avbase {
namespace {

class CountingCallback : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnFrame(VideoFrame*) override { ++frames; }
  void OnCaptureError(int code, int detail) override {
    last_code = code;
    last_detail = detail;
  }
  int frames = 0;
  int last_code = 0;
  // Starts at -1, so the 0 expected later can come only from a real call.
  int last_detail = -1;
};

TEST(VideoCaptureInterfaceTest, CreateGivesTheOneCameraForTypeZeroOnly) {
  EXPECT_EQ(VideoCaptureInterface::Create(1), nullptr);
  EXPECT_EQ(VideoCaptureInterface::Create(-1), nullptr);
  VideoCaptureInterface* a = VideoCaptureInterface::Create(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(VideoCaptureInterface::Create(0), a);
  EXPECT_EQ(a->GetSupportedFormats(), std::vector<int>{0});
}

// The instance is made once a process, so concurrent first calls run in a child.
TEST(VideoCaptureInterfaceDeathTest, ConcurrentFirstCallsMakeOneObject) {
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::vector<VideoCaptureInterface*> seen(8, nullptr);
        for (int i = 0; i < 8; ++i) {
          // Each thread writes its own slot, so the vector needs no lock, and the joins come
          // before the reads.
          threads.emplace_back([&seen, i] { seen[i] = VideoCaptureInterface::Create(0); });
        }
        for (auto& t : threads) t.join();
        for (auto* p : seen) {
          // A null or differing pointer ends the child with 1, which fails the expected exit code.
          // _Exit also skips static destructors.
          if (!p || p != seen[0]) std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(VideoCaptureInterfaceTest, FramesAndErrorsReachOnlyASetCallback) {
  VideoCaptureInterface* capture = VideoCaptureInterface::Create(0);
  VideoFrame frame(static_cast<uint8_t*>(nullptr), 0, 2, 2, kVideoFrameNV12, 0);
  CountingCallback cb;
  capture->SetCallBack(nullptr);
  capture->OnOutputBuffer(&frame);  // dropped
  capture->OnCaptureError(1);
  EXPECT_EQ(cb.frames, 0);
  capture->SetCallBack(&cb);
  CaptureCallback record{static_cast<VideoCapture*>(capture)};
  CaptureCallback::OnOutputBuffer(&record, &frame);
  CaptureCallback::OnCaptureError(&record, 4);
  EXPECT_EQ(cb.frames, 1);
  EXPECT_EQ(cb.last_code, 4);
  EXPECT_EQ(cb.last_detail, 0);
  // cb lives on the stack and the capture object outlives this test, so the pointer must be
  // cleared before returning.
  capture->SetCallBack(nullptr);
  capture->OnOutputBuffer(&frame);
  EXPECT_EQ(cb.frames, 1);
}

TEST(VideoCaptureInterfaceTest, ConfigurationBecomesCaptureParams) {
  // Of the three camera values, just 1 must give useFront, although the device name says front in
  // all of them.
  struct Case {
    int camera;
    bool use_front;
  } cases[] = {{1, true}, {0, false}, {2, false}};
  for (const Case& c : cases) {
    VideoCaptureConfig config;
    config.deviceName = "Front Camera";
    config.camera = c.camera;
    config.autoFocus = true;
    config.torch = true;
    config.zoom = 2.5f;
    config.width = 720;
    config.height = 1280;
    config.fps = 25;
    config.rotation = 270;
    config.outputType = 1;
    config.exposure = -3;
    config.mirror = true;
    config.business = 2;
    const CaptureParams p = VideoCapture::MakeCaptureParams(config);
    EXPECT_EQ(p.useFront, c.use_front);
    EXPECT_EQ(p.captureFormat, 0x34323066);
    EXPECT_EQ(p.deviceName, "Front Camera");
    EXPECT_EQ(p.fps, 25);
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.height, 1280);
    EXPECT_EQ(p.rotation, 270);
    EXPECT_FLOAT_EQ(p.exposure, -3.0f);
    EXPECT_TRUE(p.autoFocus);
    EXPECT_TRUE(p.torchOn);
    EXPECT_FLOAT_EQ(p.zoom, 2.5f);
    EXPECT_EQ(p.outputType, 1);
    EXPECT_TRUE(p.mirror);
    EXPECT_EQ(p.business, 2);
  }
}

}  // namespace
}  // namespace avbase
