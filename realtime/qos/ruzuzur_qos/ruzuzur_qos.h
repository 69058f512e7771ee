#pragma once
// The QoS adapter: owns one engine handle, turns the network SDK's stream
// descriptions, packets and notifications into engine calls, and the
// engine's callbacks into calls on the plugin's QosCallback.
//
// Streams, configuration and notifications: ruzuzur_qos.cc. Media, the RTP
// cache, periodic work, statistics and the engine callbacks:
// ruzuzur_qos_media.cc.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "realtime/qos/qos_interface.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_stream.h"

namespace mirel {

// A running count and its value at the last statistics report.
struct QosTrackCounter {
  std::atomic<uint64_t> total{0};
  uint64_t reported = 0;  // under the adapter's lock
  // The difference since the last report; moves the report point.
  uint64_t TakeDelta();
};

struct QosTrackCounters {
  QosTrackCounter received_packets;
  QosTrackCounter received_bytes;
  QosTrackCounter rtcp_packets;
  QosTrackCounter rtcp_bytes;
  QosTrackCounter sent_packets;
  QosTrackCounter sent_bytes;
  QosTrackCounter input_frames;
  QosTrackCounter ok_frames;
  QosTrackCounter null_frames;
};

// One published or subscribed track. Both track maps point to the same
// record, so counts made through either key are one count.
struct QosTrack {
  std::string url;
  uint32_t ssrc = 0;
  int32_t track_type = 0;  // 1 audio, 2 video
  std::unique_ptr<QosAudioDecoder> audio_decoder;  // subscribed audio only
  uint8_t is_published = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t first_media_payload_type = 0;
  int32_t stream_id = 0;
  std::string track_label;  // the msid
  uint32_t codec = 0;       // CodecType numbering
  uint32_t bitrate_bps = 0;
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t min_bitrate_bps = 0;
  std::vector<PayloadEntry> payloads;  // at most eight
  uint8_t ltr = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;
  uint32_t saved_sample_count = 0;
  uint32_t last_audio_timestamp = 0;
  uint8_t active = 1;
  uint32_t last_rtp_timestamp = 0;
  uint32_t last_rtp_sequence = 0;
  QosTrackCounters counters;
};

class RuzuzurQos : public QosInterface {
 public:
  static constexpr int32_t kDefaultCacheSize = 2000;
  static constexpr int32_t kDefaultCacheTimeMs = 1000;
  static constexpr int32_t kDefaultStatsIntervalMs = 1000;
  static constexpr int32_t kDefaultNetChange = 1;
  // Unknown SSRCs whose RTP is cached at once; the oldest list goes first.
  static constexpr size_t kMaxCachedSsrcs = 16;

  RuzuzurQos(const std::map<std::string, std::string>& user_config, int32_t engine_config_value);
  ~RuzuzurQos() override;
  RuzuzurQos(const RuzuzurQos&) = delete;
  RuzuzurQos& operator=(const RuzuzurQos&) = delete;

  // Streams, configuration, notifications (ruzuzur_qos.cc).
  void SetAudioDecoderFactory(QosAudioDecoderFactory* factory) override;
  void AddReceiveStream(const StreamMsgBase& msg, const std::string& trace) override;
  void AddSendStream(const StreamMsgBase& msg, const std::string& trace) override;
  void UpdateReceiveStream(const StreamMsgBase& msg, const std::string& trace) override;
  void UpdateSendStream(const StreamMsgBase& msg, const std::string& trace) override;
  void RemoveReceiveStream(const std::string& url, const std::string& trace) override;
  void RemoveSendStream(const std::string& url, const std::string& trace) override;
  void OnReceivedNotify(const rtc::scoped_refptr<QosMsgParamBase>& param) override;
  rtc::scoped_refptr<avbase::Buffer> GetReceiveStatistics() override;
  void SetQosConfig(const QosConfig* config) override;
  void SetUserConfig(ZenoNetUserConfig config) override;
  void OnUserEvent(int32_t type, uint64_t argument) override;
  void SetPerfConfig(uint64_t value) override;
  void Reset() override;
  // New feature-switch keys (message 308).
  void UpdateZidu(const std::map<std::string, std::string>& user_config) override;

  // Media, RTP cache, periodic work (ruzuzur_qos_media.cc).
  void AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc) override;
  void AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc) override;
  void AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, int32_t stream_id,
                      const std::string& track_label) override;
  void AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, int32_t stream_id,
                      const std::string& track_label) override;
  rtc::scoped_refptr<RtpPacket> AddRtp(const rtc::scoped_refptr<RtpPacket>& packet) override;
  void AddRtcp(avbase::Buffer* buffer) override;
  void Process() override;
  rtc::scoped_refptr<AudioPacket> GetReceivedAudioFrame(uint32_t ssrc) override;
  rtc::scoped_refptr<VideoPacket> GetReceivedVideoFrame(uint32_t ssrc) override;
  void AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) override;

  // For tests.
  zidu_handle_s* engine() const { return engine_; }
  const QosConfig& qos_config() const { return qos_config_; }
  size_t track_count();
  std::shared_ptr<QosTrack> FindTrack(uint32_t ssrc);
  // Cached packets of an SSRC (0 when none).
  size_t cached_count(uint32_t ssrc);
  size_t cached_ssrc_count();

  // The engine callbacks, registered with this adapter as user data.
  static void AudioStrategyCallback(void* user_data, uint32_t ssrc, zidu_audio_strategy_t result);
  static void VideoStatusStrategyCallback(void* user_data, uint32_t ssrc,
                                          const webrtc_qos::UpdateStatusResult* result);
  static void VideoEventStrategyCallback(void* user_data, uint32_t ssrc,
                                         const webrtc_qos::UpdateEventResult* result);
  static void QosEventCallback(void* user_data, uint32_t ssrc, const network_event_t* event);
  static void NotifyAppCallback(void* user_data, int32_t type, uint32_t ssrc, uint8_t need_ack,
                                notify_event_info info);
  static bool SendRtpCallback(void* user_data, const uint8_t* packet, size_t length,
                              zidu_send_options_t options, uint16_t packet_id);
  static bool SendRtcpCallback(void* user_data, const uint8_t* packet, size_t length);
  static void AudioDecodeCallback(void* user_data, uint32_t ssrc, const uint8_t* data,
                                  size_t length);
  static void NetChangeCallback(void* user_data, int32_t mode);
  // The net-change entry with its result: -1 refused, 0 otherwise.
  int32_t OnNetChange(int32_t mode);

 private:
  using TrackRef = std::shared_ptr<QosTrack>;
  using TrackKey = std::pair<int32_t, std::string>;

  // The feature-switch keys of `user_config` into the engine.
  void ApplyFeatureSwitches(const std::map<std::string, std::string>& user_config);

  // Profiles of a stream message: filled slots only, with their tracks.
  struct Profiles {
    std::vector<zidu_stream_config_t> configs;
    std::vector<TrackRef> tracks;
  };
  Profiles GenerateQosPubProfile(const StreamMsgBase& msg, const std::string& trace);
  Profiles GenerateQosSubProfile(const StreamMsgBase& msg, const std::string& trace);
  // Tracks of `url` (without its query) in one direction whose SSRC is not
  // among `fresh`'s; published ones only while active. Takes lock_.
  std::vector<TrackRef> TracksLeaving(const std::string& url, const Profiles& fresh,
                                      bool published);
  void InsertTrack(const TrackRef& track);  // takes lock_
  void EraseTrack(uint32_t ssrc);           // takes lock_
  TrackRef FindBySsrc(uint32_t ssrc);       // takes lock_
  TrackRef FindByName(int32_t stream_id, const std::string& track_label);  // takes lock_

  void ProcessCachedRtpPackets(const std::string& trace);
  void RemoveAgeingRtpPackets();
  void DropCachedRtp(uint32_t ssrc);
  void SendStats();

  QosConfig qos_config_;
  zidu_handle_s* engine_ = nullptr;
  std::map<uint32_t, TrackRef> tracks_by_ssrc_;
  std::map<TrackKey, TrackRef> tracks_by_name_;
  int64_t last_stats_ms_ = 0;
  int32_t engine_config_value_ = 0;
  struct CachedRtp {
    int64_t arrival_ms = 0;
    rtc::scoped_refptr<RtpPacket> packet;
  };
  // Under lock_ only where a callback could read it; the plugin thread
  // alone touches it.
  std::map<uint32_t, std::list<CachedRtp>> rtp_cache_;
  // SSRCs of rtp_cache_ in the order their lists were made.
  std::list<uint32_t> rtp_cache_order_;
  std::mutex lock_;
};

}  // namespace mirel
