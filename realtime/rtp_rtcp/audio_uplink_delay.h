#pragma once
// Where the RTP sender of an audio stream reports the time stamps of its
// frames and packets, for the process-wide uplink-delay statistics: the
// statistics install themselves here for the life of the process.
#include <cstdint>

namespace webrtc_qos {

class AudioUplinkDelayObserver {
 public:
  virtual ~AudioUplinkDelayObserver() = default;
  // The frame recorded under `rtp_timestamp` is known from now on by
  // `offset + rtp_timestamp` (32-bit sum), the time stamp its packet carries.
  virtual void RemapTimestamp(uint32_t offset, uint32_t rtp_timestamp) = 0;
  // A packet with this RTP time stamp is handed to the transport.
  virtual void OnPacketSent(uint32_t rtp_timestamp, int64_t send_time_ms, uint32_t ssrc) = 0;
};

// Installs (or, with null, removes) the process-wide observer.
void SetAudioUplinkDelayObserver(AudioUplinkDelayObserver* observer);
// The installed observer, or null.
AudioUplinkDelayObserver* GetAudioUplinkDelayObserver();

}  // namespace webrtc_qos
