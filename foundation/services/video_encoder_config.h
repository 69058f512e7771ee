#pragma once
// Records exchanged with the video encoder plugin: the configuration it is
// initialised with and the real-time figures it reports.
#include <cstdint>

namespace avcore {

struct VideoEncoderConfig {
  int32_t width = 0;
  int32_t height = 0;
  int32_t initial_bitrate_kbps = 1000;
  int32_t max_bitrate_kbps = 1000;
  int32_t fps = 25;
  int32_t key_frame_interval = 25;  // frames
  int32_t reserved0 = 5;
  int32_t reserved1 = 0;
  // 3 camera pixel buffers, 5 rendered frames for the software path.
  int32_t input_type = 5;
  // 0 H.264, 1 HEVC.
  int32_t codec = 0;
  int32_t b_frames = 0;
  bool software = false;
};

struct EncoderRealtimeInfo {
  int32_t height = 0;
  int32_t width = 0;
  int64_t encoded_duration_ms = 0;
  int32_t configured_fps = 0;
  int32_t target_bitrate_kbps = 0;
  int64_t encoded_frames = 0;
  int32_t fps = 0;
  int64_t output_bitrate_bps = 0;
  // Reported to the application as the video QP.
  int32_t qp = 0;
  int32_t encoder_mode = 0;
};

}  // namespace avcore
