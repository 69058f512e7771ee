#pragma once
// One published video stream of the real-time path: its RTP/RTCP module,
// payload router and video dynamic control, NAL-unit location, frame
// statistics, first-frame and first-packet events.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/call/encoded_image.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/rtp_records.h"
#include "realtime/call/stats_counter.h"
#include "realtime/dynamic_control/video_dynamic_encoder_config.h"
#include "realtime/dynamic_control/video_stream_dynamic_control.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtp_packet_history.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class PayloadRouter;
class RtpRtcp;
class RtpTransportControllerSendInterface;

// The engine's profile update.
struct VideoProfile {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t frame_rate = 0;
  uint32_t max_bitrate_bps = 0;
  uint32_t min_bitrate_bps = 0;
};

class VideoSendStream : public StreamDataCountersCallback,
                        public RtcpPacketTypeCounterObserver,
                        public FrameCountObserver {
 public:
  static constexpr size_t kMaxRtpPacketSize = 1200;
  static constexpr uint16_t kLynxHistorySize = 1000;
  static constexpr uint16_t kHistorySize = 600;

  struct SubstreamStats {
    FrameCounts frame_counts;
  };

  struct Stats {
    std::string encoder_implementation_name = "unknown";
    int32_t frames_encoded = 0;
    std::map<uint32_t, SubstreamStats> substreams;
    uint32_t media_bitrate_bps = 0;
    uint32_t nack_bitrate_bps = 0;
    uint32_t fec_bitrate_bps = 0;
    uint32_t padding_bitrate_bps = 0;
    uint32_t total_bitrate_bps = 0;
    uint32_t nack_packets = 0;
    uint32_t rtp_packets = 0;
    uint32_t fec_packets = 0;
    uint32_t retransmitted_packets = 0;
    uint32_t nack_requests = 0;
    uint32_t unique_nack_requests = 0;
    uint32_t padding_packets = 0;
    int32_t max_encode_interval_ms = 0;
    int32_t min_encode_interval_ms = 0;
    int32_t max_frame_count_interval_ms = 0;
    int32_t min_frame_count_interval_ms = 0;
    int32_t avg_qp = 0;
    uint32_t encoded_kbits = 0;
  };

  // `prepare_module` runs on the new RTP/RTCP module before the stream sets
  // it up (tests).
  VideoSendStream(const SendStreamConfig& config,
                  VideoDynamicControlFactory control_factory = {},
                  const std::function<void(RtpRtcp*)>& prepare_module = {});
  ~VideoSendStream() override;
  VideoSendStream(const VideoSendStream&) = delete;
  VideoSendStream& operator=(const VideoSendStream&) = delete;

  // Activates the payload router, unless the module refused the payload.
  void Start();
  void Stop();
  // True when handed on, or dropped because the stream is not started.
  bool onEncodedFrame(const EncodedImage& image, const CodecSpecificInfo* info,
                      const RTPFragmentationHeader* fragmentation, const VideoFrameInfo* frame_info);
  void UpdateVideoProfile(const VideoProfile& profile);
  Stats GetStats(bool reset);
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void OnPacketArrive(const std::vector<PacketArrival>& arrivals);
  void SetSuspended(bool suspended);
  bool is_suspended() const { return is_suspended_; }

  uint32_t ssrc() const { return ssrc_; }
  RtpRtcp* rtp_rtcp() { return rtp_rtcp_module_.get(); }
  PayloadRouter* payload_router() { return payload_router_.get(); }
  const std::shared_ptr<VideoStreamDynamicControl>& video_dynamic_control() const {
    return video_dynamic_control_;
  }
  // The encoder configuration the control receives.
  VideoDynamicEncoderConfig EncoderConfig() const;

  // StreamDataCountersCallback.
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;
  // RtcpPacketTypeCounterObserver.
  void OnPacketTypeCounters(uint32_t ssrc, const RtcpPacketTypeCounter& counter) override;
  // FrameCountObserver.
  void FrameCountUpdated(const FrameCounts& counts, uint32_t ssrc) override;

 private:
  SendStreamConfig config_;
  const uint32_t ssrc_;
  const std::string track_id_;
  webrtc::Clock* const clock_;
  const int64_t start_time_ms_;
  RtpTransportControllerSendInterface* const transport_;
  std::shared_ptr<VideoStreamDynamicControl> video_dynamic_control_;
  std::unique_ptr<RtpRtcp> rtp_rtcp_module_;
  std::unique_ptr<PayloadRouter> payload_router_;
  bool payload_registered_ = false;
  bool started_ = false;
  bool is_suspended_ = false;

  // Written by the module's callbacks on the sending thread and by frames on
  // the engine's thread, read by GetStats.
  std::mutex stats_lock_;
  RtcpPacketTypeCounter rtcp_counter_;
  RtcpPacketTypeCounter rtcp_counter_base_;
  StreamDataCounters counters_;
  StreamDataCounters counters_base_;
  FrameCounts frame_counts_;
  FrameCounts frame_counts_base_;
  FrameCounts encoded_frames_;
  FrameCounts encoded_frames_base_;
  SampleInterval encode_interval_;
  int64_t last_frame_time_ms_ = -1;  // none yet: the first frame gives no sample
  SampleInterval frame_count_interval_;
  int64_t last_frame_count_time_ms_ = -1;  // as above
  int64_t qp_sum_ = 0;
  int64_t encoded_bytes_ = 0;
  int64_t first_frame_time_ms_ = 0;
  int64_t first_packet_time_ms_ = 0;
  Stats stats_;
};

}  // namespace webrtc_qos
