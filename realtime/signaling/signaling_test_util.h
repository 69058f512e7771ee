#pragma once
// Test helpers of the signaling tests: hex text to bytes and back, and a
// codec handler that keeps what it is given.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/stream_param.h"
#include "realtime/signaling/tesk_rtcp_app.h"

namespace mirel {
namespace vorn {
namespace testing {

// "0a ff 10" to bytes (spaces ignored).
inline Bytes Hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Keeps every call: the kind of call and the message's fields and record.
class RecordingHandler : public TeskRtcpAppInterface::TeskRtcpAppHandlerInterface {
 public:
  struct Call {
    std::string what;  // "request", "final", "temp", "mobility"
    uint16_t msg_id = 0;
    uint32_t ssrc = 0;
    uint32_t type = 0;
    uint32_t kind = 0;
    uint8_t version = 0;
    std::shared_ptr<RtcpAppParam> param;
    std::string nonce;
  };

  void OnRequest(const RtcpAppMessage& m) override { Keep("request", m); }
  void OnFinalResponse(const RtcpAppMessage& m) override { Keep("final", m); }
  void OnTempResponse(const RtcpAppMessage& m) override { Keep("temp", m); }
  void OnMobility(const std::string& nonce) override {
    Call c;
    c.what = "mobility";
    c.nonce = nonce;
    calls.push_back(c);
  }

  template <class T>
  const T* Last() const {
    return calls.empty() ? nullptr : dynamic_cast<const T*>(calls.back().param.get());
  }

  std::vector<Call> calls;

 private:
  void Keep(const char* what, const RtcpAppMessage& m) {
    Call c;
    c.what = what;
    c.msg_id = m.msg_id;
    c.ssrc = m.ssrc;
    c.type = m.type;
    c.kind = m.kind;
    c.version = m.version;
    c.param = m.param;
    calls.push_back(std::move(c));
  }
};

// A publish description of one AAC track (44.1 kHz stereo, 64 kbit/s, config
// 12 10) labelled "<label> audio" and one H.264 track labelled "<label> video".
inline StreamParam AacH264Publish(const std::string& url, int32_t stream_mode,
                                  const std::string& label, uint32_t audio_ssrc,
                                  uint32_t video_ssrc, uint32_t video_bitrate_bps) {
  StreamParam p;
  p.url = url;
  p.stream_mode = stream_mode;
  AudioTrackParam& a = p.audio_tracks[0];
  a.track_label = label + " audio";
  a.codec = kCodecAac;
  a.sample_rate = 44100;
  a.channels = 2;
  a.bitrate_bps = 64000;
  a.aac_config_len = 2;
  a.aac_config[0] = 0x12;
  a.aac_config[1] = 0x10;
  MediaTrackInfo ai;
  ai.ssrc = audio_ssrc;
  a.media_track_infos.push_back(ai);
  p.audio_track_count = 1;
  VideoTrackParam& v = p.video_tracks[0];
  v.track_label = label + " video";
  v.codec = kCodecH264;
  v.bitrate_bps = video_bitrate_bps;
  MediaTrackInfo vi;
  vi.ssrc = video_ssrc;
  v.media_track_infos.push_back(vi);
  p.video_track_count = 1;
  return p;
}

}  // namespace testing
}  // namespace vorn
}  // namespace mirel
