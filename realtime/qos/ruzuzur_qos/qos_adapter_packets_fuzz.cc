// Received RTP and RTCP of any bytes into the QoS adapter, with one known
// published track: nothing crashes, reads outside a packet or grows without
// bound. Input: records of [op byte][length byte][bytes]; op bit 0 selects
// RTCP, bit 1 sets the packet's flag byte, bit 2 runs the periodic work.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"
#include "realtime/sdk/common/netsdk_logger.h"

namespace {

mirel::RuzuzurQos* QosFuzzAdapter() {
  static mirel::RuzuzurQos* adapter = [] {
    mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
    auto* q = new mirel::RuzuzurQos(std::map<std::string, std::string>(), 0);
    mirel::SignalingPubResult msg;
    msg.stream_id = 1;
    msg.param.url = "bolt://127.0.0.1/live/fuzz";
    msg.param.audio_track_count = 1;
    mirel::AudioTrackParam& a = msg.param.audio_tracks[0];
    a.track_label = "varne_audio";
    a.codec = mirel::kCodecOpus;
    a.sample_rate = 48000;
    a.channels = 2;
    mirel::MediaTrackInfo info;
    info.ssrc = 0x01020304;
    info.payloads[0] = {mirel::kPayloadAudio, 111};
    info.payload_count = 1;
    a.media_track_infos.push_back(info);
    q->AddSendStream(msg, "fuzz");
    return q;
  }();
  return adapter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirel::RuzuzurQos* q = QosFuzzAdapter();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at];
    size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const uint8_t* bytes = data + at;
    at += length;
    if (op & 1) {
      // An exact-size heap copy, so reads past the end are caught.
      auto* copy = new uint8_t[length == 0 ? 1 : length];
      for (size_t i = 0; i < length; ++i) copy[i] = bytes[i];
      auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>(
          copy, static_cast<uint32_t>(length), static_cast<uint32_t>(length), true, true);
      buffer->AddRef();
      q->AddRtcp(buffer);
      buffer->Release();
    } else {
      auto packet = mirel::MakeRefCounted<mirel::RtpPacket>(bytes, static_cast<uint32_t>(length));
      packet->flag = (op & 2) ? 1 : 0;
      q->AddRtp(packet);
    }
    if (op & 4) q->Process();
  }
  if (q->cached_ssrc_count() > mirel::RuzuzurQos::kMaxCachedSsrcs) __builtin_trap();
  return 0;
}
