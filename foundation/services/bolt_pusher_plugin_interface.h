#pragma once
// What the engine needs of the real-time publisher (plugin id 11).
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/plugin_interface.h"
#include "foundation/services/pusher_init_req.h"

namespace avcore {

// Figures the live information reads from the real-time publisher.
struct BoltPusherStatistics {
  int32_t audio_send_bitrate = 0;
  int32_t video_send_bitrate = 0;
  int64_t adjusted_audio_ts = 0;
  int64_t adjusted_video_ts = 0;
  int64_t last_sent_audio_ts = 0;
  int64_t last_sent_video_ts = 0;
  int32_t queued_audio_packets = 0;
  int32_t queued_video_packets = 0;
  int64_t uploaded_video_frames = 0;
  int64_t uploaded_audio_frames = 0;
  int64_t dropped_video_duration_ms = 0;
  int64_t dropped_audio_duration_ms = 0;
  int64_t lost_video_frames = 0;
  int64_t lost_audio_frames = 0;
  int64_t total_send_bytes = 0;
  int64_t total_send_time_ms = 0;
  int32_t video_send_fps = 0;
  int32_t audio_send_fps = 0;
  int32_t rtt_ms = 0;
  float video_loss_rate = 0;
  float audio_loss_rate = 0;
  int32_t video_resend_bitrate = 0;
  int32_t audio_resend_bitrate = 0;
  int64_t av_ts_difference = 0;
  int32_t latest_video_bitrate = 0;
  int64_t dropped_frames = 0;
};

class BoltPusherPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Target of its key-frame requests; -1 for none.
  virtual void SetVideoEncoderPluginId(int32_t id) = 0;
  // 0 on success; refused unless the plugin is in its initial state.
  virtual int32_t PusherInitReq(avcore::PusherInitReq& request) = 0;
  // An empty URL keeps the URL of the request.
  virtual int32_t PusherStartReq(const std::string& url) = 0;
  virtual void ClearPendingFlag() = 0;
  virtual int32_t PusherStopReq() = 0;
  virtual int32_t PusherUninitReq() = 0;
  // A stop or uninit follows: ends a reconnect in progress, its wait
  // included, and every reconnect requested until the next init or start.
  // Any thread; called before the stop is queued behind that reconnect.
  virtual void AbortReconnect() = 0;
  virtual int32_t PusherReconnectReq(const std::string& url) = 0;
  // Bandwidth estimate of the congestion control, bit/s.
  virtual int32_t GetBandWidth() = 0;
  virtual std::string GetTraceId() = 0;
  virtual void GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode,
                                   uint32_t* send_wait, uint32_t* total) = 0;
  virtual std::string GetVideoUploadFpsHistory() = 0;
  virtual int64_t GetAudioCaptureToUploadDelay() = 0;
  virtual int64_t GetVideoCaptureToUploadDelay() = 0;
  // Takes `copy` (C heap) on success.
  virtual int32_t PusherAddSeiInfoReq(uint8_t* copy, int32_t size,
                                      int32_t repeat, int32_t delay,
                                      bool key_frame_only) = 0;
  virtual BoltPusherStatistics GetStatistics() = 0;

  // Set while the real-time stream is being published.
  bool publishing() const { return publishing_.load(); }

 protected:
  void set_publishing(bool publishing) { publishing_.store(publishing); }

 private:
  std::atomic<bool> publishing_{false};
};

}  // namespace avcore
