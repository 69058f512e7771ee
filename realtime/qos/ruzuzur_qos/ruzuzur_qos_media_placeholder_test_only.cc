// PLACEHOLDER, test binary only: trivial stand-ins for the adapter's media
// half so that the stream tests link before that half exists. Delete this
// file when the real media half is in the library; no test may rely on
// anything here.
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"

namespace mirel {

// The zero leaves the counter's state alone, so a caller taking deltas sees an empty interval
// whatever was counted before.
uint64_t QosTrackCounter::TakeDelta() { return 0; }

void RuzuzurQos::AddVideoPacket(const rtc::scoped_refptr<VideoPacket>&, uint32_t) {}
void RuzuzurQos::AddAudioPacket(const rtc::scoped_refptr<AudioPacket>&, uint32_t) {}
void RuzuzurQos::AddVideoPacket(const rtc::scoped_refptr<VideoPacket>&, int32_t,
                                const std::string&) {}
void RuzuzurQos::AddAudioPacket(const rtc::scoped_refptr<AudioPacket>&, int32_t,
                                const std::string&) {}
// Nothing is cached and the packet is not looked at: the caller gets back the same reference it
// passed in, and null for null.
rtc::scoped_refptr<RtpPacket> RuzuzurQos::AddRtp(const rtc::scoped_refptr<RtpPacket>& packet) {
  return packet;
}
void RuzuzurQos::AddRtcp(avbase::Buffer*) {}
void RuzuzurQos::Process() {}
// Null stands for "no frame" here, whatever ssrc is asked for, so a caller has to check before it
// uses the result.
rtc::scoped_refptr<AudioPacket> RuzuzurQos::GetReceivedAudioFrame(uint32_t) { return nullptr; }
rtc::scoped_refptr<VideoPacket> RuzuzurQos::GetReceivedVideoFrame(uint32_t) { return nullptr; }
void RuzuzurQos::AddVideoDecodedResult(uint32_t, std::unique_ptr<VideoDecodedResult>) {}
// Both counts agree with AddRtp above, which stores nothing.
size_t RuzuzurQos::cached_count(uint32_t) { return 0; }
size_t RuzuzurQos::cached_ssrc_count() { return 0; }
void RuzuzurQos::AudioStrategyCallback(void*, uint32_t, zidu_audio_strategy_t) {}
void RuzuzurQos::VideoStatusStrategyCallback(void*, uint32_t,
                                             const webrtc_qos::UpdateStatusResult*) {}
void RuzuzurQos::VideoEventStrategyCallback(void*, uint32_t,
                                            const webrtc_qos::UpdateEventResult*) {}
void RuzuzurQos::QosEventCallback(void*, uint32_t, const network_event_t*) {}
void RuzuzurQos::NotifyAppCallback(void*, int32_t, uint32_t, uint8_t, notify_event_info) {}
// The answer is false, so the packet counts as refused. The bytes are not read, which makes a null
// pointer with length 0 harmless here.
bool RuzuzurQos::SendRtpCallback(void*, const uint8_t*, size_t, zidu_send_options_t, uint16_t) {
  return false;
}
bool RuzuzurQos::SendRtcpCallback(void*, const uint8_t*, size_t) { return false; }
void RuzuzurQos::AudioDecodeCallback(void*, uint32_t, const uint8_t*, size_t) {}
void RuzuzurQos::NetChangeCallback(void*, int32_t) {}
// The mode is refused with -1 and no callback is called.
int32_t RuzuzurQos::OnNetChange(int32_t) { return -1; }
// With AddRtp storing nothing, these three have no packet to replay, to age or to drop.
void RuzuzurQos::ProcessCachedRtpPackets(const std::string&) {}
void RuzuzurQos::RemoveAgeingRtpPackets() {}
void RuzuzurQos::DropCachedRtp(uint32_t) {}
void RuzuzurQos::SendStats() {}

}  // namespace mirel
