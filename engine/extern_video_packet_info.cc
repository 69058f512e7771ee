/*
 * Collects the figures of already encoded frames in one record and works out rates when that
 * record is read. OnFrame adds to the running totals and to the window counters; GetRealtimeInfo
 * turns the window counters into rates and clears them. One lock guards the record and the window
 * start.
 */
#include "engine/extern_video_packet_info.h"

#include "foundation/utils/time_now.h"

namespace avcore {

ExternVideoPacketInfo::ExternVideoPacketInfo(int32_t fps, int32_t bitrate_kbps)
    : info_(std::make_shared<EncoderRealtimeInfo>()) {
  info_->target_fps = static_cast<uint32_t>(fps);
  info_->target_bitrate_kbps = static_cast<uint32_t>(bitrate_kbps);
}

void ExternVideoPacketInfo::OnFrame(uint32_t size, uint32_t width, uint32_t height, uint64_t pts,
                                    int32_t frame_type) {
  if (frame_type == kIgnoredFrameType) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (!info_) return;
  EncoderRealtimeInfo& info = *info_;
  info.height = height;
  info.width = width;
  // The first stamp is kept even when it is 0.
  if (!has_first_) {
    has_first_ = true;
    first_pts_ = pts;
  }
  // Stamps arrive in milliseconds and are stored in microseconds: 80 becomes 80000.
  info.first_pts = static_cast<int64_t>(first_pts_) * 1000;
  info.last_pts = static_cast<int64_t>(pts) * 1000;
  info.duration_us = info.last_pts - info.first_pts;
  ++info.total_frames;
  ++info.window_frames;
  const int64_t bits = static_cast<int64_t>(size) * 8;
  info.total_bits += bits;
  info.window_bits += bits;
}

EncoderRealtimeInfo ExternVideoPacketInfo::GetRealtimeInfo() {
  const int64_t now = TimeNowMs();
  std::lock_guard<std::mutex> lock(lock_);
  if (!info_) return EncoderRealtimeInfo();
  EncoderRealtimeInfo& info = *info_;
  if (window_start_ms_ == 0) window_start_ms_ = now;
  const int32_t elapsed = static_cast<int32_t>(now - window_start_ms_);
  // Until the window is long enough, the previous rates are returned unchanged.
  if (elapsed >= kWindowMs) {
    info.fps = static_cast<uint32_t>(static_cast<double>(info.window_frames) * 1000.0 / elapsed);
    info.bitrate_bps = static_cast<int64_t>(static_cast<double>(info.window_bits) * 1000.0 / elapsed);
    info.window_frames = 0;
    info.window_bits = 0;
    window_start_ms_ = now;
  }
  return info;
}

void ExternVideoPacketInfo::SetTargetBitrate(uint32_t bitrate_kbps) {
  std::lock_guard<std::mutex> lock(lock_);
  if (info_) info_->target_bitrate_kbps = bitrate_kbps;
  // Zero makes the next read start the window. Frames counted so far are kept and fall into the
  // new window.
  window_start_ms_ = 0;
}

}  // namespace avcore
