#pragma once
// Statistics of externally encoded video: frame and bit counts over a
// window of frame time stamps, read as an encoder's real-time figures.
#include <cstdint>
#include <mutex>

#include "foundation/services/video_encoder_config.h"

namespace avcore {

class ExternVideoPacketInfo {
 public:
  // Frame type the statistics leave out.
  static constexpr int32_t kIgnoredFrameType = 9;

  ExternVideoPacketInfo(int32_t fps, int32_t bitrate_kbps);

  // `pts` in milliseconds.
  void OnFrame(int32_t size, int32_t width, int32_t height, int64_t pts, int32_t frame_type);
  EncoderRealtimeInfo GetRealtimeInfo();
  // Stores the target bitrate and restarts the measuring window.
  void SetTargetBitrate(int32_t bitrate_kbps);

 private:
  std::mutex lock_;
  EncoderRealtimeInfo info_;
  int64_t first_pts_ = -1;
  int64_t last_pts_ = -1;
  // The window: frames and bits after its first frame.
  int64_t window_start_pts_ = -1;
  int64_t window_frames_ = 0;
  int64_t window_bits_ = 0;
  int64_t total_bits_ = 0;
};

}  // namespace avcore
