#pragma once
// Runs the camera path end to end: stand-in camera, camera class, capture
// plugin, detect plugin with a counting detector, and a counting sink.
#include <cstdint>
#include <string>

struct CameraProbeResult {
  int64_t frames = 0;           // frames the sink received
  int64_t sent = 0;             // frames the capture plugin sent on its link
  int64_t detector_calls = 0;
  uint32_t first_counter = 0;   // picture counters read back at the sink
  uint32_t last_counter = 0;
  int64_t counter_gaps = 0;     // counters skipped between received frames
  bool counters_increasing = true;
  int64_t unreadable = 0;       // frames whose counter could not be read
  size_t max_backlog = 0;       // largest camera backlog seen
  double elapsed_s = 0;
  double fps = 0;

  int64_t lost() const { return sent - frames; }
  std::string ToString() const;
};

CameraProbeResult RunCameraProbe(double seconds, int width = 1280, int height = 720, int fps = 30);
