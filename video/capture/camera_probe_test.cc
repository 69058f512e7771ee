// The camera path end to end at 1280x720, 30 fps, for two seconds.
#include "video/capture/camera_probe.h"

#include <gtest/gtest.h>

#include "platform/camera/camera.h"

TEST(CameraProbeSerialIntegration, FramesReachTheSinkInOrderWithoutLoss) {
  plat::CameraCatalog::Reset();
  const CameraProbeResult r = RunCameraProbe(2.0);
  SCOPED_TRACE(r.ToString());
  EXPECT_GT(r.frames, 30);
  EXPECT_TRUE(r.counters_increasing);
  EXPECT_EQ(r.unreadable, 0);
  EXPECT_EQ(r.lost(), 0);
  EXPECT_LE(r.max_backlog, 6u);
  EXPECT_GE(r.max_backlog, 1u);
  EXPECT_EQ(r.detector_calls, r.frames);
  EXPECT_GT(r.last_counter, r.first_counter);
}
