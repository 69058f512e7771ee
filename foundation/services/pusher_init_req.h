#pragma once
// Initialisation request of the publishers, filled by the engine; the
// publishers take its values unchanged.
#include <cstdint>
#include <string>

namespace avcore {

struct PusherInitReq {
  int32_t send_timeout_ms = 0;
  int32_t connect_retry_count = 0;
  int32_t connect_retry_interval_ms = 0;
  bool audio_only = false;
  int64_t pts_max_diff = 200000;
  int32_t publisher_values[4] = {10, 200, 40, 60};
  int32_t monitor_value = 20;
  int32_t audio_sample_rate = 32000;
  int32_t audio_channels = 2;
  int32_t audio_bitrate = 64000;  // bit/s
  int32_t fps = 20;
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_video_bitrate = 1048576;  // bit/s
  int32_t hardware_h265 = 0;
  std::string url;
};

}  // namespace avcore
