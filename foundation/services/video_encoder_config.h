#pragma once
// Records exchanged with the video encoder plugin: the configuration it is
// initialised with and the real-time figures it reports.
#include <cstdint>

namespace avcore {

struct VideoEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate_kbps = 1000;      // initial (target) bitrate
  uint32_t max_bitrate_kbps = 1000;
  uint32_t fps = 25;
  uint32_t gop_frames = 25;          // key-frame interval in frames
  uint32_t profile_hint = 5;         // low byte goes to the codec settings
  uint32_t reserved = 0;
  // ImageFormat the render plugin produces for a hardware encoder: 3 pixel
  // buffers, 5 I420 in memory.
  uint32_t input_format = 5;
  uint32_t codec = 0;                // 0 H.264, 1 H.265
  uint32_t b_frames = 0;
  bool use_software = false;
};

struct EncoderRealtimeInfo {
  uint32_t height = 0;
  uint32_t width = 0;
  int64_t duration_us = 0;           // last - first presentation time counted
  uint32_t target_fps = 0;
  uint32_t target_bitrate_kbps = 0;
  int64_t total_frames = 0;          // parameter-set units not counted
  int64_t window_frames = 0;         // since the last rate computation
  int64_t total_bits = 0;
  int64_t window_bits = 0;
  uint32_t fps = 0;                  // measured
  int64_t bitrate_bps = 0;           // measured
  uint32_t last_qp = 0;
  int64_t first_pts = 0;             // µs, 0 = none yet
  int64_t last_pts = 0;              // µs
  uint32_t is_software = 0;
};

}  // namespace avcore
