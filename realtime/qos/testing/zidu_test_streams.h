// Send-stream descriptions and map entries for tests that publish streams
// straight through the handle's Call and maps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "realtime/call/audio_send_stream.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_callback.h"

namespace zidu_testing {

// A 640x360 H.264 stream at 25 fps between 100 and 800 kbit/s.
inline webrtc_qos::SendStreamConfig VideoConfig(zidu_handle_s* handle, uint32_t ssrc,
                                                const std::string& track) {
  webrtc_qos::SendStreamConfig config;
  config.ssrc = ssrc;
  config.track_id = track;
  // The config points into the handle rather than holding a copy, so the handle has to outlive
  // whatever is built from it.
  config.engine_config = &handle->config;
  config.payload_name = "H264";
  config.video_payload_type = 96;
  // get() gives a bare pointer; the handle keeps ownership of the transport.
  config.transport = handle->transport.get();
  config.clock = handle->clock;
  config.video_max_bitrate_bps = 800000;
  config.video_min_bitrate_bps = 100000;
  config.width = 640;
  config.height = 360;
  config.frame_rate = 25;
  return config;
}

// A 48 kHz stereo opus stream at 64 kbit/s.
inline webrtc_qos::SendStreamConfig AudioConfig(zidu_handle_s* handle, uint32_t ssrc) {
  webrtc_qos::SendStreamConfig config;
  config.ssrc = ssrc;
  // The track id is fixed, so two configs made here for one handle differ only in their SSRC.
  config.track_id = "varne_audio";
  config.engine_config = &handle->config;
  config.transport = handle->transport.get();
  config.clock = handle->clock;
  config.audio_payload_type = 111;
  config.audio_payload_name = "opus";
  config.audio_sampling_frequency = 48000;
  config.audio_channels = 2;
  config.audio_default_bitrate_bps = 64000;
  return config;
}

// Fills both video maps under one hold of send_lock, so a reader that takes the lock sees a stream
// together with its type. Publishing the same SSRC again replaces both entries. The map holds a
// plain pointer, so the caller keeps the stream alive while it is listed.
inline void PublishVideo(zidu_handle_s* handle, uint32_t ssrc, int32_t type,
                         webrtc_qos::VideoSendStream* stream) {
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->send_video_map[ssrc] = stream;
  handle->send_video_type[ssrc] = type;
}

// Enters the stream under its SSRC with no type beside it; a repeated SSRC replaces the earlier
// entry.
inline void PublishAudio(zidu_handle_s* handle, uint32_t ssrc, webrtc_qos::AudioSendStream* stream) {
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->send_audio_map[ssrc] = stream;
}

}  // namespace zidu_testing
