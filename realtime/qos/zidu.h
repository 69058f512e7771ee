#pragma once
// The QoS engine: one handle owns the Call with its transport controller,
// the published send streams, the callback objects, the network-quality
// calculators and the configuration record; free `zidu_*` functions drive
// it. Every function ignores a null handle (-1, null or false).
#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/qos/vorn_notify_app.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {
class AudioSendStream;
class Call;
class CalulateNetWorkIsOK;
class DelayedTaskScheduler;
class RtpTransportControllerSend;
class VideoSendStream;
}  // namespace webrtc_qos

class TransportImp;
class NotifyCallbackImpl;
class StatEventCallbackImpl;
class VideoPacketCallbackImp;
class VideoEncodedFrameCallbackImp;
class VideoDynamicObserverImpl;
class NetworkObserver;
class QosBandwidthAllocator;
struct network_event_t;

// Stream types: 0 audio, 1 camera small, 2 camera large, 3 camera super,
// 4 screen share.
enum zidu_stream_type : int32_t {
  kZiduStreamAudio = 0,
  kZiduStreamCameraSmall = 1,
  kZiduStreamCameraLarge = 2,
  kZiduStreamCameraSuper = 3,
  kZiduStreamScreen = 4,
};

// The last network change: target bps, loss 0..1, round-trip time ms.
struct zidu_net_change_t {
  uint32_t target_bitrate_bps = 0;
  float loss = 0.0f;
  int64_t rtt_ms = 0;
};

// The server's view toward the receivers, per level, kbps.
struct zidu_downlink_figures_t {
  webrtc_qos::RelaxedAtomic<int64_t> last_upstream_ms{0};
  webrtc_qos::RelaxedAtomic<uint16_t> rtt_ms{0};
  webrtc_qos::RelaxedAtomic<uint8_t> loss_rate{0};  // 0..255
  webrtc_qos::RelaxedAtomic<uint16_t> audio_bw_kbps{0};
  webrtc_qos::RelaxedAtomic<uint16_t> video_bw_large_kbps{0};
  webrtc_qos::RelaxedAtomic<uint16_t> video_bw_small_kbps{0};
  webrtc_qos::RelaxedAtomic<uint16_t> video_bw_super_kbps{0};
  webrtc_qos::RelaxedAtomic<uint16_t> video_bw_screen_kbps{0};
};

struct zidu_set_config_t {
  uint32_t type = 0;  // 1 client, 2 audio, 3 lynx mode, 4 h5 compatibility
  int32_t profile = 0;
  int32_t role = 0;
  int8_t mode = 0;
  int8_t amd = 0;
  int8_t dtx = 0;
  int8_t engine_mode = 0;
  int8_t h5_compatible_flag = 0;
  int32_t lynx_mode = 0;
};

// A published stream's information entry as the server reports it, and as
// the engine's real-sequence-number notice carries it.
struct zidu_stream_info_t {
  char msid[128];
  uint8_t stream_type_level;
  uint32_t ssrc;
  uint16_t alloc_bw;
  uint16_t actual_bW;
  uint8_t status_code;
  uint16_t sub_num_native;
  uint16_t sub_num_h5;
  uint8_t sub_num_mcu;
  uint8_t real_loss;
  uint8_t fps;
  uint8_t expand_rate;
  uint16_t begin_real_sn;
  uint16_t end_real_sn;
  uint16_t recv_real_sn_cnt;
};
static_assert(sizeof(zidu_stream_info_t) == 156);

enum notify_event_type : int32_t {
  kNotifyEventUpstream = 1,  // also the engine's real sequence numbers
  kNotifyEventDownstream = 2,
  kNotifyEventModifyCodec = 3,
  kNotifyEventVideoSub = 4,
};

// The notification record, by type, 176 bytes. The entry arrays belong to
// whoever hands the record over and are read only during the call.
struct notify_event_info {
  struct Upstream {
    uint16_t rtt_ms;
    uint8_t loss_rate;  // 0..255
    uint16_t audio_bw_kbps;
    uint16_t video_bw_large_kbps;
    uint16_t video_bw_small_kbps;
    uint16_t video_bw_super_kbps;
    uint16_t video_bw_screen_kbps;
    char consumer_id[128];
    uint8_t msg_code;
    zidu_stream_info_t* stream_info;
    uint32_t stream_info_count;
  };
  struct Downstream {
    uint8_t msg_code;
    char url[128];
    uint16_t pub_rtt_ms;
    uint16_t pub_loss_rate;
    uint16_t pub_total_bw;
    zidu_stream_info_t* pub_stream_info;
    uint32_t pub_stream_info_count;
    uint16_t sub_rtt_ms;
    uint16_t sub_total_bw;
    uint16_t sub_loss_rate;
    zidu_stream_info_t* sub_stream_info;
    uint32_t sub_stream_info_count;
  };
  struct ModifyCodec {
    char msid[128];
    uint32_t scc_switch;
    uint32_t rcc_switch;
    uint32_t extra;
  };
  struct VideoSub {
    char** track_ids;
    uint64_t count;
  };
  union {
    Upstream upstream;
    Downstream downstream;
    ModifyCodec modify_codec;
    VideoSub video_sub;
  };
};
static_assert(sizeof(notify_event_info) == 176);

// Send options handed to the send-RTP function, in this order.
struct zidu_send_options_t {
  uint16_t packet_id;  // transport-wide sequence number, 0xFFFF none
  uint8_t marker;
  uint8_t payload_type;
  uint8_t padding;
  uint16_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
};

// The audio strategy result handed to the audio strategy function.
struct zidu_audio_strategy_t {
  uint32_t ssrc;
  uint32_t target_bitrate_bps;
  uint8_t reserved;
  uint8_t red_count;
};

// Registered functions. The send functions return whether the bytes were
// handed on.
using zidu_send_rtp_fn = bool (*)(void* user_data, const uint8_t* packet, size_t length,
                                  zidu_send_options_t options, uint16_t packet_id);
using zidu_send_rtcp_fn = bool (*)(void* user_data, const uint8_t* packet, size_t length);
using zidu_notify_fn = void (*)(void* user_data, int32_t type, uint32_t ssrc, uint8_t need_ack,
                                notify_event_info info);
using zidu_qos_event_fn = void (*)(void* user_data, uint32_t ssrc, const network_event_t* event);
using zidu_video_status_fn = void (*)(void* user_data, uint32_t ssrc,
                                      const webrtc_qos::UpdateStatusResult* result);
using zidu_video_event_fn = void (*)(void* user_data, uint32_t ssrc,
                                     const webrtc_qos::UpdateEventResult* result);
using zidu_net_change_fn = void (*)(void* user_data, int32_t mode);
using zidu_audio_strategy_fn = void (*)(void* user_data, uint32_t ssrc,
                                        zidu_audio_strategy_t result);
using zidu_audio_decode_fn = void (*)(void* user_data, uint32_t ssrc, const uint8_t* data,
                                      size_t length);

template <typename Fn>
struct zidu_callback_slot {
  Fn fn = nullptr;
  void* user_data = nullptr;
};

struct zidu_stream_config_t;

// A stream type's allocation as the status report reads it.
struct zidu_status_allocation_t {
  uint32_t stream_bps = 0;
  uint32_t alloc_media = 0;
};

struct zidu_handle_s {
  zidu_handle_s();
  ~zidu_handle_s();
  zidu_handle_s(const zidu_handle_s&) = delete;
  zidu_handle_s& operator=(const zidu_handle_s&) = delete;

  webrtc::Clock* clock = nullptr;
  webrtc_qos::QosEngineConfig config;
  std::shared_ptr<TransportImp> transport;
  std::shared_ptr<NotifyCallbackImpl> notify_callback;
  std::shared_ptr<StatEventCallbackImpl> stat_event_callback;
  std::shared_ptr<webrtc_qos::RtpTransportControllerSend> controller;
  std::shared_ptr<VideoPacketCallbackImp> video_packet_callback;
  std::shared_ptr<VideoEncodedFrameCallbackImp> encoded_frame_callback;
  std::unique_ptr<webrtc_qos::Call> call;
  std::map<uint32_t, webrtc_qos::VideoSendStream*> send_video_map;
  // The stream type of each published video stream, kept with the map.
  std::map<uint32_t, int32_t> send_video_type;
  std::map<uint32_t, webrtc_qos::AudioSendStream*> send_audio_map;
  std::map<uint32_t, void*> recv_video_map;
  std::map<uint32_t, void*> recv_audio_map;
  std::recursive_mutex send_lock;
  std::recursive_mutex recv_lock;
  zidu_callback_slot<zidu_video_status_fn> video_status_cb;
  zidu_callback_slot<zidu_video_event_fn> video_event_cb;
  zidu_callback_slot<zidu_net_change_fn> net_change_cb;
  zidu_callback_slot<zidu_audio_strategy_fn> audio_strategy_cb;
  zidu_callback_slot<zidu_audio_decode_fn> audio_decode_cb;  // stored, never called
  std::unique_ptr<QosBandwidthAllocator> allocator;
  std::shared_ptr<NetworkObserver> network_observer;
  std::mutex net_change_lock;
  zidu_net_change_t net_change;  // under net_change_lock
  uint32_t video_min_sum = 0;
  uint32_t video_max_sum = 0;
  uint32_t audio_red_count = 1;
  uint32_t audio_red_bitrate = 60000;
  int64_t last_net_change_cb_ms = 0;
  int64_t last_status_log_ms = 0;
  int64_t last_net_check_ms = 0;
  std::shared_ptr<VideoDynamicObserverImpl> video_dynamic_observer;
  std::atomic<uint16_t> participant_number{0};
  std::atomic<int64_t> first_participant_ms{0};
  std::atomic<int32_t> record_delay_ms{-1};
  std::map<int32_t, std::shared_ptr<webrtc_qos::CalulateNetWorkIsOK>> profiles;
  std::shared_ptr<webrtc_qos::CalulateNetWorkIsOK> local_downlink;

  // Published streams: the last description of each video stream (under
  // send_lock); the scheduler the video dynamic controls run on (null:
  // their own queues; tests set it before adding streams); the last media
  // allocation per stream type.
  std::map<uint32_t, std::shared_ptr<zidu_stream_config_t>> send_video_desc;
  webrtc_qos::DelayedTaskScheduler* video_control_scheduler = nullptr;
  std::atomic<uint32_t> last_alloc_media[5] = {80000, 100000, 250000, 400000, 400000};

  // Bandwidth allocation: the downlink figures of the last accepted upstream
  // notification (written by the notification path, read by the allocation
  // and the audio strategy; 0 time: none yet).
  zidu_downlink_figures_t downlink;

  // Server notifications and the status report.
  VornNotifyState notify;
  // Where the status report reads a type's allocation; none: all zero.
  std::function<bool(int32_t type, zidu_status_allocation_t* out)> status_allocation;
};

struct zidu_stream_config_t;
struct zidu_video_frame_t;
struct zidu_audio_frame_t;
struct zidu_status_t;

zidu_handle_s* zidu_create();
void zidu_destroy(zidu_handle_s* handle);

// Stream operations, frames, notifications and the status report: entry
// points whose work comes with the stream handling.
// Rewrites each element's minimum bitrate (clamped) in the caller's list.
void zidu_update_stream(zidu_handle_s* handle, zidu_stream_config_t* configs, int16_t count,
                        int32_t operation);
int32_t zidu_on_video_frame(zidu_handle_s* handle, uint32_t ssrc, const zidu_video_frame_t* frame);
int32_t zidu_on_audio_frame(zidu_handle_s* handle, uint32_t ssrc, const zidu_audio_frame_t* frame);
void zidu_on_notify(zidu_handle_s* handle, int32_t type, notify_event_info info);
void zidu_status(zidu_handle_s* handle, zidu_status_t* status);

void zidu_on_rtcp(zidu_handle_s* handle, const uint8_t* packet, size_t length,
                  const int32_t* media_type);
void zidu_set_config(zidu_handle_s* handle, zidu_set_config_t config);
void zidu_set_perf_config(zidu_handle_s* handle, uint64_t value);
// Events: 1 and 2 GOP, 3 participant number (the pointer's value), 4 audio
// device delays (two int32 in a block the engine frees with free()).
void zidu_on_api_event(zidu_handle_s* handle, uint64_t type, void* data);
void zidu_update_gray_config(zidu_handle_s* handle, uint32_t flags, zidu_gray_config_t config);
bool zidu_get_audio_record_delay(zidu_handle_s* handle, int32_t* delay_ms);

void zidu_set_video_status_callback(zidu_handle_s* handle, zidu_video_status_fn fn, void* user);
void zidu_set_video_event_callback(zidu_handle_s* handle, zidu_video_event_fn fn, void* user);
void zidu_set_net_change_callback(zidu_handle_s* handle, zidu_net_change_fn fn, void* user);
void zidu_set_audio_strategy_callback(zidu_handle_s* handle, zidu_audio_strategy_fn fn,
                                      void* user);
void zidu_set_audio_decode_callback(zidu_handle_s* handle, zidu_audio_decode_fn fn, void* user);
void zidu_set_send_rtp_callback(zidu_handle_s* handle, zidu_send_rtp_fn fn, void* user);
void zidu_set_send_rtcp_callback(zidu_handle_s* handle, zidu_send_rtcp_fn fn, void* user);
void zidu_set_notify_callback(zidu_handle_s* handle, zidu_notify_fn fn, void* user);
void zidu_set_qos_event_callback(zidu_handle_s* handle, zidu_qos_event_fn fn, void* user);

// The receive side does nothing.
void zidu_update_receive_streams(zidu_handle_s* handle, const void* records, uint32_t count,
                                 uint32_t operation);
void zidu_on_rtp(zidu_handle_s* handle, const uint8_t* packet, size_t length, uint32_t flags);
void zidu_on_video_decoded(zidu_handle_s* handle, uint32_t ssrc, void* frame);
void* zidu_get_received_video_frame(zidu_handle_s* handle, uint32_t ssrc);
void* zidu_get_received_audio_frame(zidu_handle_s* handle, uint32_t ssrc);

// The stream type of a track id against the configured labels.
int32_t zidu_stream_type_of_track(zidu_handle_s* handle, const std::string& track_id);
// Recomputes the stream mode from the client configuration and the switches.
void zidu_apply_stream_mode(zidu_handle_s* handle);

// The network observer's entry: stores the change (loss clamped to 0..1)
// and runs the allocation.
void zidu_on_network_observer_changed(zidu_handle_s* handle, uint32_t target_bitrate_bps,
                                      float loss, int64_t rtt_ms);
// The allocation over the published streams; filled with the streams.
void on_network_changed_process(zidu_handle_s* handle);
