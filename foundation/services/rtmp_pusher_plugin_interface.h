#pragma once
// What the engine needs of the RTMP publisher (plugin id 12).
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/plugin_interface.h"
#include "foundation/services/pusher_init_req.h"

namespace avcore {

// Figures the live information reads from the RTMP publisher.
struct RtmpPusherStatistics {
  int32_t audio_send_fps = 0;
  int32_t video_send_fps = 0;
  int32_t queued_audio_packets = 0;
  int32_t queued_video_packets = 0;
  int64_t last_sent_audio_ts = 0;
  int64_t last_sent_video_ts = 0;
  int64_t adjusted_audio_ts = 0;
  int64_t adjusted_video_ts = 0;
  int64_t unadjusted_audio_ts = 0;
  int64_t unadjusted_video_ts = 0;
  int64_t previous_key_frame_ts = 0;
  int64_t last_buffered_video_ts = 0;
  int64_t last_buffered_audio_ts = 0;
  int64_t total_send_bytes = 0;
  int64_t total_send_time_ms = 0;
  int64_t uploaded_video_frames = 0;
  int64_t uploaded_audio_frames = 0;
  int64_t dropped_video_duration_ms = 0;
  int64_t dropped_audio_duration_ms = 0;
  int64_t lost_video_frames = 0;
  int64_t lost_audio_frames = 0;
  int64_t dropped_frames = 0;
  int32_t disconnect_count = 0;
  int32_t reconnect_count = 0;
  int32_t current_packet_size = 0;
  int64_t av_ts_difference = 0;
  int32_t max_audio_packets_in_buffer = 0;
  int32_t max_video_packets_in_buffer = 0;
};

class RtmpPusherPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Synchronous on the plugin's queue; 0 or an error code.
  virtual int32_t Init(avcore::PusherInitReq& request) = 0;
  // Connects and starts sending.
  virtual int32_t Start(const std::string& url) = 0;
  virtual int32_t StopWorking() = 0;
  // Sends what the publisher holds while it is connected, for at most
  // `budget_ms`; run on the plugin's queue, before a stop's StopWorking.
  // Returns the packets sent.
  virtual int32_t SendHeldPackets(int64_t budget_ms) {
    (void)budget_ms;
    return 0;
  }
  virtual int32_t Reset() = 0;
  virtual int32_t Uninit() = 0;
  virtual int32_t Reconnect(const std::string& url) = 0;
  // Bit/s sent over the window; -1 with fewer than two samples.
  virtual int32_t GetLatestVideoBitRate(int32_t window_us) = 0;
  virtual int32_t GetLatestAudioBitRate(int32_t window_us) = 0;
  virtual int32_t GetVideoUploadBitrate() = 0;
  virtual int32_t GetAudioUploadBitrate() = 0;
  // Capture, encode, send-wait and total delay of the last video frame sent.
  virtual void GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode,
                                   uint32_t* send_wait, uint32_t* total) = 0;
  virtual std::string GetVideoUploadFpsHistory() = 0;
  virtual std::string GetVideoQueueHistory() = 0;
  virtual std::string GetAudioQueueHistory() = 0;
  virtual int32_t GetAvgSendBufferBytes() = 0;
  virtual int32_t GetAvgSendDurationUs() = 0;
  virtual int64_t GetAudioCaptureToUploadDelay() = 0;
  virtual int64_t GetVideoCaptureToUploadDelay() = 0;
  virtual int32_t GetSendBufferSize() = 0;
  virtual void ResetStatisticsInfo() = 0;
  // Takes `copy` (C heap) on success.
  virtual int32_t PusherAddSeiInfoReq(uint8_t* copy, int32_t size,
                                      int32_t repeat, int32_t delay,
                                      bool key_frame_only, bool g_delay) = 0;
  virtual RtmpPusherStatistics GetStatistics() = 0;

  // Target of the key-frame requests; -1 for none.
  void SetVideoEncoderPluginId(int32_t id) { video_encoder_plugin_id_.store(id); }
  int32_t video_encoder_plugin_id() const { return video_encoder_plugin_id_.load(); }
  // Set while the RTMP connection is up.
  bool connected() const { return connected_.load(); }
  // Sampled when a video packet was last queued.
  int32_t queued_video_packets() const { return queued_video_packets_.load(); }

 protected:
  void set_connected(bool connected) { connected_.store(connected); }
  void set_queued_video_packets(int32_t count) { queued_video_packets_.store(count); }

 private:
  std::atomic<int32_t> video_encoder_plugin_id_{-1};
  std::atomic<bool> connected_{false};
  std::atomic<int32_t> queued_video_packets_{0};
};

}  // namespace avcore
