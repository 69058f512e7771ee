#pragma once
// The engine's status: a fixed record filled on every call, and log lines
// (a summary and one per stream with an allocation) written at most every
// 4950 ms on a good network, 950 ms on a bad one.
#include <cstdint>

struct zidu_handle_s;

inline constexpr int kZiduStatusStreams = 5;
inline constexpr int64_t kZiduStatusGoodIntervalMs = 4950;
inline constexpr int64_t kZiduStatusBadIntervalMs = 950;

// One stream's figures; bitrates in bps.
struct zidu_status_stream_t {
  uint32_t ssrc;
  uint8_t is_audio;
  uint32_t total_bps;
  uint32_t alloc_media_bps;
  uint32_t media_bps;
  uint32_t padding_bps;
  uint32_t retransmission_bps;
  uint32_t red_count;  // audio
  uint8_t audio_level;  // audio
  uint32_t fec_bps;  // video
  uint32_t nack_count;
  uint16_t width;  // video, configured
  uint16_t height;
  uint16_t frames_out;  // video: key frames plus other frames
  uint32_t rtp_packets;
  uint32_t rtp_lost;
  uint32_t encode_ms;
  uint32_t cleared;
  uint32_t max_frame_interval_ms;  // video
  uint32_t max_encode_interval_ms;
  uint32_t uplink_delay_ms;  // audio
};

struct zidu_status_t {
  // The feature-switch group words.
  uint32_t audio;
  uint32_t video;
  uint32_t audio_ex;
  uint32_t audio_engine;
  uint32_t video_ex;
  uint32_t bbr;
  uint32_t bbr_ex;
  uint32_t send_bandwidth_bps;
  float loss;  // of the last network change, 0..1
  uint16_t rtt_ms;
  uint32_t max_rtt_ms;
  uint32_t snd_pl;
  uint32_t snd_ps;
  uint8_t rcv_plr;
  uint32_t rcv_pl;
  uint32_t rcv_pr;
  uint32_t ab_ms;
  uint32_t vb_ms;
  // Video streams first in ssrc order, then the audio stream.
  zidu_status_stream_t streams[kZiduStatusStreams];
};

// Fills `status` (null: only the lines) and writes the lines when due. A
// null handle leaves the record untouched.
void zidu_status(zidu_handle_s* handle, zidu_status_t* status);
