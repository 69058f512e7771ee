/*
 * Creates and frees the subscription list that each configuration owns, and keeps the track labels
 * and the retransmission age limit in step with the lynx mode.
 */
#include "realtime/call/qos_engine_config.h"

#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace webrtc_qos {

QosEngineConfig::QosEngineConfig() : stream_info(new VornSubscriptionList()) {}

QosEngineConfig::~QosEngineConfig() { delete stream_info; }

void QosEngineConfig::SetLynxMode(uint32_t new_mode) {
  lynx_mode = new_mode;
  // Any nonzero mode selects the same lynx values. No lock is taken here, and the labels are plain
  // strings.
  if (new_mode != 0) {
    audio_track_label = kLynxAudioTrackLabel;
    video_track_label = kLynxVideoTrackLabel;
    nack_age_limit_ms = kLynxNackAgeLimitMs;
  } else {
    audio_track_label = kDefaultAudioTrackLabel;
    video_track_label = kDefaultVideoTrackLabel;
    nack_age_limit_ms = kDefaultNackAgeLimitMs;
  }
}

}  // namespace webrtc_qos
