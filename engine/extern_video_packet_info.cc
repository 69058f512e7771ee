#include "engine/extern_video_packet_info.h"

namespace avcore {
namespace {

// The window spans its first to its last frame time stamp, both included.
constexpr int64_t kWindowMs = 1001;

}  // namespace

ExternVideoPacketInfo::ExternVideoPacketInfo(int32_t fps, int32_t bitrate_kbps) {
  info_.target_fps = static_cast<uint32_t>(fps);
  info_.fps = static_cast<uint32_t>(fps);
  info_.target_bitrate_kbps = static_cast<uint32_t>(bitrate_kbps);
}

void ExternVideoPacketInfo::OnFrame(int32_t size, int32_t width, int32_t height, int64_t pts,
                                    int32_t frame_type) {
  if (frame_type == kIgnoredFrameType) return;
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t bits = static_cast<int64_t>(size < 0 ? 0 : size) * 8;
  info_.width = static_cast<uint32_t>(width);
  info_.height = static_cast<uint32_t>(height);
  ++info_.total_frames;
  total_bits_ += bits;
  info_.total_bits = total_bits_;
  if (first_pts_ < 0) first_pts_ = pts;
  last_pts_ = pts;
  info_.first_pts = first_pts_ * 1000;
  info_.last_pts = last_pts_ * 1000;
  info_.duration_us = (last_pts_ - first_pts_) * 1000;
  // A time stamp going back starts the window again.
  if (window_start_pts_ < 0 || pts < window_start_pts_) {
    window_start_pts_ = pts;
    window_frames_ = 0;
    window_bits_ = 0;
    return;
  }
  ++window_frames_;
  window_bits_ += bits;
  const int64_t span = pts - window_start_pts_;
  if (span + 1 >= kWindowMs) {
    info_.fps = static_cast<uint32_t>((window_frames_ * 1000 + span / 2) / span);
    info_.bitrate_bps = window_bits_ * 1000 / span;
    window_start_pts_ = pts;
    window_frames_ = 0;
    window_bits_ = 0;
  }
}

EncoderRealtimeInfo ExternVideoPacketInfo::GetRealtimeInfo() {
  std::lock_guard<std::mutex> lock(lock_);
  return info_;
}

void ExternVideoPacketInfo::SetTargetBitrate(int32_t bitrate_kbps) {
  std::lock_guard<std::mutex> lock(lock_);
  info_.target_bitrate_kbps = static_cast<uint32_t>(bitrate_kbps);
  window_start_pts_ = -1;
  window_frames_ = 0;
  window_bits_ = 0;
}

}  // namespace avcore
