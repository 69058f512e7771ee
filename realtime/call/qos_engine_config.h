#pragma once
// The per-handle engine configuration shared by the RTP/RTCP code, the send
// streams, congestion control and the QoS engine.
//
// Scalar fields are relaxed atomics: several threads (the engine's, the
// pacer's, the call's worker queue, the callers of the send streams) read
// and write them without a lock. The words written across threads from
// feedback (network_ok, round_trip_time_ms, twcc_loss_rate_, the three pacer
// levels, target_bitrate_bps) are written with exchange(). The strings, maps
// and the subscription list are written by the engine before streams start
// or under `lock`.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/qos/relaxed_atomic.h"

namespace webrtc_qos {

class VornSubscriptionList;
class NotifyCallback;
namespace rtcp {
class ReceiverReport;
}  // namespace rtcp

inline constexpr char kDefaultAudioTrackLabel[] = "varne_audio";
inline constexpr char kDefaultVideoTrackLabel[] = "varne_video_camera_large";
inline constexpr char kLynxAudioTrackLabel[] = "lynx audio";
inline constexpr char kLynxVideoTrackLabel[] = "lynx video";
inline constexpr uint32_t kDefaultNackAgeLimitMs = 1500;
inline constexpr uint32_t kLynxNackAgeLimitMs = 10000;

// A published video stream as the engine tracks it for padding and the
// server's notifications. The not-pushed flag is set while the stream is
// suspended or has no subscriber.
struct VideoStreamInfoEntry {
  std::string track_id;
  int32_t stream_type = 0;
  uint8_t suspended = 0;
  uint8_t not_subscribed = 0;
  uint8_t not_pushed = 0;
  // Coding switches the server may turn off (screen-content coding, rcc).
  bool scc = false;
  bool rcc = false;
};

struct QosEngineConfig {
  QosEngineConfig();
  ~QosEngineConfig();
  QosEngineConfig(const QosEngineConfig&) = delete;
  QosEngineConfig& operator=(const QosEngineConfig&) = delete;

  // Switches the lynx streaming mode: labels and retransmission age follow.
  void SetLynxMode(uint32_t mode);

  RelaxedAtomic<int32_t> qos_mode{4};
  RelaxedAtomic<bool> engine_flag{true};
  RelaxedAtomic<bool> network_ok{true};
  RelaxedAtomic<bool> downlink_ok{true};
  RelaxedAtomic<bool> small_ok{true};
  RelaxedAtomic<bool> large_ok{true};
  RelaxedAtomic<bool> super_ok{true};
  RelaxedAtomic<bool> screen_ok{true};
  RelaxedAtomic<int32_t> screen_pacer_level_ms{0};
  RelaxedAtomic<int32_t> pacer_level_ms{0};
  RelaxedAtomic<int32_t> pacer_len_ms{0};
  RelaxedAtomic<uint8_t> engine_byte{0};
  RelaxedAtomic<bool> g_zidu_is_pub_stream_have_screen{false};
  RelaxedAtomic<uint32_t> max_continual_loss{0};
  RelaxedAtomic<float> feedback_loss_fraction{0.0f};
  // The upstream bandwidth estimate the RTCP code reads: Call::OnNetworkChanged
  // stores each new target here.
  RelaxedAtomic<uint32_t> target_bitrate_bps{0};
  // Transport-wide loss rate (percent, -1 unknown) and round-trip time (ms),
  // both written by the send-side congestion controller from feedback.
  RelaxedAtomic<int32_t> twcc_loss_rate_{-1};
  RelaxedAtomic<int32_t> round_trip_time_ms{0};
  RelaxedAtomic<int32_t> profile{0};
  RelaxedAtomic<int32_t> role{0};
  RelaxedAtomic<int8_t> mode{0};
  RelaxedAtomic<int8_t> amd{0};
  RelaxedAtomic<int8_t> dtx{0};
  RelaxedAtomic<int8_t> engine_mode{0};
  RelaxedAtomic<uint8_t> h5_compatible_flag{0};
  RelaxedAtomic<uint32_t> lynx_mode{0};
  RelaxedAtomic<uint8_t> video_quality_first{0};
  RelaxedAtomic<bool> bypass_bitrate_control{false};
  RelaxedAtomic<int8_t> fix_audio_red{3};
  RelaxedAtomic<uint8_t> stream_mode{0};
  std::string audio_track_label = kDefaultAudioTrackLabel;
  std::string video_track_label = kDefaultVideoTrackLabel;
  RelaxedAtomic<uint32_t> nack_age_limit_ms{kDefaultNackAgeLimitMs};
  RelaxedAtomic<void*> engine_handle{nullptr};

  // The server's downlink report, copied by the engine with its time.
  RelaxedAtomic<uint16_t> downlink_value{0};
  RelaxedAtomic<uint8_t> downlink_loss_rate{0};
  RelaxedAtomic<int64_t> downlink_report_time_ms{0};

  // Read by the RTCP receiver and sender.
  RelaxedAtomic<uint8_t> hwl_nack_sn{0};
  RelaxedAtomic<int32_t> down_up_avg_loss{0};  // percent
  RelaxedAtomic<uint8_t> recovery_inhibit{0};  // bit 0: no periodic LTR recovery
  // Set by the engine at creation; none until then.
  std::function<void(const std::string& media, bool need_ack, uint32_t remote_ssrc,
                     const rtcp::ReceiverReport& report, NotifyCallback* callback)>
      real_sn_hook;
  // Codec notices (screen-content and rcc coding switched), set with it.
  std::function<void(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                     NotifyCallback* callback)>
      scc_hook;
  std::function<void(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                     NotifyCallback* callback)>
      rcc_hook;

  std::string engine_text;
  std::map<uint32_t, uint32_t> engine_map;
  std::string engine_text2;

  // The engine's push-by-subscription list; owned.
  VornSubscriptionList* stream_info;

  std::map<uint32_t, uint32_t> engine_map2;
  std::map<uint32_t, uint32_t> engine_map3;
  std::mutex lock;

  RelaxedAtomic<uint32_t> padding_prefer_ssrc{0};  // nothing sets it
  RelaxedAtomic<uint32_t> padding_prefer_ssrc_v{0};

  // Published streams: video entries by ssrc under their own mutex; the
  // audio track of each audio ssrc and the smallest audio ssrc (0: none),
  // written by the engine's thread under `lock`.
  std::mutex video_stream_info_lock;
  std::map<uint32_t, VideoStreamInfoEntry> video_stream_info;
  std::map<uint32_t, std::string> audio_track_map;
  RelaxedAtomic<uint32_t> first_audio_ssrc{0};
  RelaxedAtomic<int32_t> engine_word{3};
  // Bit 0: at most 3 resends per packet, no frames of temporal layer 2 and up.
  RelaxedAtomic<uint8_t> limit_flags{0};
};

}  // namespace webrtc_qos
