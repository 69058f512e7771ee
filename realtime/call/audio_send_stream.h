#pragma once
// The published audio stream of the real-time path: its RTP/RTCP module and
// audio dynamic control, first-frame and first-packet events, statistics,
// and the process-wide capture-to-network delay statistics.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "realtime/call/engine_interfaces.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/audio_uplink_delay.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtp_packet_history.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class AudioDynamicControl;
class RtpRtcp;
class RtpTransportControllerSendInterface;

// Per RTP time stamp, how long an audio frame took from capture to the
// network; summarised at most once a second.
class AudioUplinkDelayStats : public AudioUplinkDelayObserver {
 public:
  // The process-wide instance, installed as the RTP senders' observer.
  static AudioUplinkDelayStats& Instance();

  // `clock` null: the real-time clock. Not installed.
  explicit AudioUplinkDelayStats(webrtc::Clock* clock);
  ~AudioUplinkDelayStats() override;

  void SetClock(webrtc::Clock* clock);
  void AddFrame(uint32_t rtp_timestamp, uint32_t capture_time_ms);
  // Forgets a frame recorded by AddFrame that was not sent after all.
  void RemoveFrame(uint32_t rtp_timestamp);
  void RemapTimestamp(uint32_t offset, uint32_t rtp_timestamp) override;
  void OnPacketSent(uint32_t rtp_timestamp, int64_t send_time_ms, uint32_t ssrc) override;
  void GetStats(uint32_t* ssrc, int32_t* max_ms, int32_t* min_ms, int32_t* avg_ms);
  void Reset();
  size_t FrameCountForTesting();

 private:
  std::mutex lock_;
  std::map<uint32_t, uint32_t> frames_;
  std::vector<int32_t> delays_;
  uint32_t ssrc_ = 0;
  int32_t max_ms_ = 0;
  int32_t avg_ms_ = 0;
  int32_t min_ms_ = -1;
  webrtc::Clock* clock_;
  int64_t last_compute_time_ms_ = 0;
  int64_t last_summary_time_ms_ = 0;
};

// The engine's audio record delay (ms) for its handle; false when it has
// none. Installed by the engine; without it the streams use 30 ms.
using AudioRecordDelayQuery = bool (*)(void* engine_handle, int32_t* delay_ms);
void SetAudioRecordDelayQuery(AudioRecordDelayQuery query);

// The engine's encoded audio frame.
struct AudioFrameRecord {
  uint32_t frame_type = 1;
  uint32_t rtp_timestamp = 0;
  int64_t capture_time_us = 0;
  uint64_t extra_value = 0;
  int8_t payload_type = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  float audio_level_value = 0;
  uint8_t audio_level = 0;
};

class AudioSendStream : public RtcpPacketTypeCounterObserver, public StreamDataCountersCallback {
 public:
  static constexpr int32_t kDefaultRecordDelayMs = 30;

  struct Stats {
    uint64_t reserved0 = 0;
    uint64_t reserved1 = 0;
    uint64_t total_bitrate_bps = 0;
    uint64_t reserved2 = 0;
    uint64_t media_bitrate_bps = 0;
    uint64_t padding_bitrate_bps = 0;
    uint64_t nack_bitrate_bps = 0;
    uint32_t nack_packets = 0;
    uint32_t rtp_packets = 0;
    uint32_t reserved3 = 0;
    uint32_t retransmitted_packets = 0;
    uint32_t padding_packets = 0;
    float reserved4 = -1.0f;
    int32_t reserved5[4] = {-1, -1, -1, -1};
    int32_t min_audio_level = -1;
    uint32_t max_frame_value = 0;
    uint32_t uplink_delay_max_ms = 0;
    uint32_t uplink_delay_min_ms = 0;
    uint32_t uplink_delay_avg_ms = 0;
    uint32_t uplink_delay_total_ms = 0;
  };

  // `uplink` null: the process-wide statistics.
  explicit AudioSendStream(const SendStreamConfig& config,
                           AudioUplinkDelayStats* uplink = nullptr);
  ~AudioSendStream() override;
  AudioSendStream(const AudioSendStream&) = delete;
  AudioSendStream& operator=(const AudioSendStream&) = delete;

  void Start();
  bool SendAudioData(const AudioFrameRecord& frame);
  void OnFirstFrameSent(int64_t time_ms);
  Stats GetStats(bool reset);
  void OnPacketArrive(const std::vector<PacketArrival>& arrivals);
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void SetSuspended(bool suspended);
  bool is_suspended() const { return is_suspended_; }

  RtpRtcp* rtp_rtcp() { return rtp_rtcp_module_.get(); }
  AudioDynamicControl* audio_dynamic_control() { return audio_dynamic_control_.get(); }

  // RtcpPacketTypeCounterObserver.
  void OnPacketTypeCounters(uint32_t ssrc, const RtcpPacketTypeCounter& counter) override;
  // StreamDataCountersCallback.
  void DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) override;

 private:
  const SendStreamConfig config_;
  QosEngineConfig* const engine_config_;
  webrtc::Clock* const clock_;
  AudioUplinkDelayStats* const uplink_;
  RtpTransportControllerSendInterface* const transport_;
  bool is_suspended_ = false;
  std::unique_ptr<RtpRtcp> rtp_rtcp_module_;
  std::unique_ptr<AudioDynamicControl> audio_dynamic_control_;
  const int64_t start_time_ms_;

  // Written by the module's callbacks on the sending thread, read by
  // GetStats on the engine's thread.
  std::mutex stats_lock_;
  Stats stats_;
  RtcpPacketTypeCounter rtcp_counter_;
  RtcpPacketTypeCounter rtcp_counter_base_;
  StreamDataCounters counters_;
  StreamDataCounters counters_base_;
  int64_t first_frame_time_ms_ = 0;
  int64_t first_packet_time_ms_ = 0;
};

}  // namespace webrtc_qos
