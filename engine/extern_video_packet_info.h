#pragma once
// Statistics of video the application encoded itself, read as an encoder's
// real-time figures: totals per frame, rates over a window of at least
// 1001 ms of wall-clock time measured when the figures are read.
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/services/video_encoder_config.h"

namespace avcore {

class ExternVideoPacketInfo {
 public:
  // Frame type the statistics leave out.
  static constexpr int32_t kIgnoredFrameType = 9;
  // Shortest window the rates are measured over.
  static constexpr int32_t kWindowMs = 1001;

  ExternVideoPacketInfo(int32_t fps, int32_t bitrate_kbps);

  // `pts` in milliseconds.
  void OnFrame(uint32_t size, uint32_t width, uint32_t height, uint64_t pts, int32_t frame_type);
  // A copy of the figures; the rates are measured again once the window has
  // lasted kWindowMs (TimeNowMs).
  EncoderRealtimeInfo GetRealtimeInfo();
  // Stores the target bitrate and restarts the measuring window.
  void SetTargetBitrate(uint32_t bitrate_kbps);

 private:
  std::mutex lock_;
  std::shared_ptr<EncoderRealtimeInfo> info_;
  int64_t window_start_ms_ = 0;  // 0: not started
  bool has_first_ = false;
  uint64_t first_pts_ = 0;
};

// The name the video capture side uses.
using EncodedInputStats = ExternVideoPacketInfo;

}  // namespace avcore
