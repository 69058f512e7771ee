#pragma once
// Encoder configuration of one published video stream, as the video dynamic
// control receives it and hands copies to its components.
#include <cstdint>
#include <string>

namespace webrtc_qos {

struct VideoDynamicEncoderConfig {
  uint32_t ssrc = 0;
  std::string stream_label;
  // 1: the source always targets the maximum resolution.
  uint32_t resolution_mode = 0;
  // 0 camera, 1 screen.
  uint32_t content_type = 0;
  uint32_t codec = 0;
  uint32_t max_bitrate_bps = 0;
  uint32_t min_bitrate_bps = 0;
  int32_t max_framerate = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t max_pixels = 0;
  uint8_t screen_rate_flag = 0;
};

}  // namespace webrtc_qos
