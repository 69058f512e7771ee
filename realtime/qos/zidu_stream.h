#pragma once
// Published streams of the QoS engine: the stream description, the frame
// records, the list operations behind `zidu_update_stream` and the frame
// entries.
#include <cstdint>
#include <vector>

#include "realtime/call/engine_interfaces.h"
#include "realtime/dynamic_control/video_stream_dynamic_control.h"
#include "realtime/qos/zidu.h"

namespace avbase {
class Buffer;
}  // namespace avbase

namespace webrtc_qos {
class VideoSendStream;
}  // namespace webrtc_qos

struct zidu_rtp_ext_t {
  char uri[128];
  int32_t id;
  uint8_t valid;  // only entries with this set are used
};

constexpr int kZiduMaxRtpExtensions = 8;

// One published stream as the adapter describes it. The engine rewrites
// `min_bitrate_bps` in the caller's list (clamped to its floor and to the
// default bitrate).
struct zidu_stream_config_t {
  uint32_t ssrc;
  uint8_t is_audio;
  char msid[128];  // track id
  char cname[64];
  char codec_name[17];  // "HEVC" selects HEVC for video, anything else H.264
  uint16_t payload_type;
  uint16_t red_payload_type;
  uint32_t sample_rate;   // audio
  int8_t channel_count;   // audio
  uint16_t fec_type;      // video
  uint16_t fec_payload_type;
  uint32_t default_bitrate_bps;  // the stream's maximum bitrate
  uint16_t width;
  uint16_t height;
  uint16_t frame_rate;
  uint32_t min_bitrate_bps = 10000;
  uint8_t scc;
  uint8_t rcc;
  uint8_t ltr;
  zidu_rtp_ext_t extensions[kZiduMaxRtpExtensions] = {};
};

// Operation codes of `zidu_update_stream`.
enum zidu_stream_op : int32_t {
  kZiduStreamOpAll = 0,
  kZiduStreamOpAdd = 1,
  kZiduStreamOpDel = 2,
  kZiduStreamOpSuspend = 3,
  kZiduStreamOpResume = 4,
  kZiduStreamOpUpd = 5,
};

// An encoded video frame. `timestamp` is the RTP time stamp (90 kHz)
// multiplied by 1000: the engine divides it by 1000 and uses the result
// only as the RTP time stamp. `capture_time_ms` is the engine clock's time
// when the frame entered the engine, and serves every millisecond use
// (capture time, sender-report extrapolation, header extensions, pacer
// order, frame-rate statistics); 0 means "now" on the engine's clock.
struct zidu_video_frame_t {
  uint16_t width;
  uint16_t height;
  avbase::Buffer* buffer;  // not owned; data at its offset and length
  int64_t timestamp;
  int64_t capture_time_ms;
  uint16_t encode_duration_ms;
  int32_t codec_type;  // 2 H.264, 3 HEVC
  int32_t frame_type;  // 1 key frame, otherwise delta
  uint32_t flags;
  int8_t temporal_idx;
  uint16_t picture_id;
  uint8_t ref[4];
  uint8_t qp;  // handed to the video dynamic control
};

// An encoded audio frame, 64 bytes, handed by value. `rtp_timestamp` (the
// sample count) is only the RTP time stamp; `capture_time_ms` is the engine
// clock's time when the frame entered the engine and serves every
// millisecond use (uplink delay, sender reports); 0 means "now".
struct zidu_audio_frame_t {
  uint32_t frame_type;
  uint32_t rtp_timestamp;
  int64_t time_value;  // the adapter's time, not read by the engine
  uint64_t extra_value;
  int8_t payload_type;
  const uint8_t* data;
  uint32_t size;
  float audio_level_value;
  uint8_t audio_level;
  int64_t capture_time_ms;
};
static_assert(sizeof(zidu_audio_frame_t) == 64);

// The sub-operations; the caller holds `send_lock`. With `removed`, video
// streams taken out of the maps are handed there for the caller to destroy
// after releasing the lock (a stream's control waits for its running task,
// which may be waiting for that lock); without, they are destroyed at once.
void zidu_add_stream(zidu_handle_s* handle, zidu_stream_config_t* list, int16_t count);
void zidu_del_stream(zidu_handle_s* handle, const zidu_stream_config_t* list, int16_t count,
                     bool invert, std::vector<webrtc_qos::VideoSendStream*>* removed = nullptr);
void zidu_update_video_profile(zidu_handle_s* handle, zidu_stream_config_t* list, int16_t count);

// Recomputes `padding_prefer_ssrc_v` from the video stream-info entries.
void zidu_refresh_padding_ssrc(webrtc_qos::QosEngineConfig* config);

void zidu_fill_audio_send_config(zidu_handle_s* handle, const zidu_stream_config_t& element,
                                 webrtc_qos::SendStreamConfig* out);
void zidu_fill_video_send_config(zidu_handle_s* handle, const zidu_stream_config_t& element,
                                 int32_t stream_type, webrtc_qos::SendStreamConfig* out);

// Posts a network part (with the stream type's allocation) and/or a frame
// part to the stream's video dynamic control; either may be null.
void zidu_apply_video_dynamic_info(zidu_handle_s* handle, uint32_t ssrc,
                                   webrtc_qos::VideoSendStream* stream,
                                   const zidu_net_change_t* network,
                                   const zidu_video_frame_t* frame);

// What the Call uses to make each video stream's dynamic control.
webrtc_qos::VideoDynamicControlFactory zidu_video_control_factory(zidu_handle_s* handle);

// The last media allocation of a stream type, bps.
uint32_t zidu_last_alloc_media(zidu_handle_s* handle, int32_t stream_type);
