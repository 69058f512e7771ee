/*
 * Holds the process-wide observer pointer; the release store pairs with the acquire load, so a
 * reader sees what was written before installation.
 */
#include "realtime/rtp_rtcp/audio_uplink_delay.h"

#include <atomic>

namespace webrtc_qos {

namespace {
std::atomic<AudioUplinkDelayObserver*> g_observer{nullptr};
}  // namespace

void SetAudioUplinkDelayObserver(AudioUplinkDelayObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
}

AudioUplinkDelayObserver* GetAudioUplinkDelayObserver() {
  return g_observer.load(std::memory_order_acquire);
}

}  // namespace webrtc_qos
