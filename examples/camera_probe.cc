// Runs the stand-in camera through the capture and detect plugins into a
// counting sink and prints what arrived.
//   camera_probe [seconds] [width] [height] [fps]
#include <cstdio>
#include <cstdlib>

#include "video/capture/camera_probe.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int width = argc > 2 ? std::atoi(argv[2]) : 1280;
  const int height = argc > 3 ? std::atoi(argv[3]) : 720;
  const int fps = argc > 4 ? std::atoi(argv[4]) : 30;
  const CameraProbeResult r = RunCameraProbe(seconds, width, height, fps);
  std::fputs(r.ToString().c_str(), stdout);
  const bool ok = r.frames > 0 && r.counters_increasing && r.lost() == 0 && r.max_backlog <= 6 &&
                  r.detector_calls == r.frames;
  return ok ? 0 : 1;
}
