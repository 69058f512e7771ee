// Test support of the QoS path: the stream description a publisher gives the
// network SDK, the RTP that leaves it, and an ffmpeg clip written frame by
// frame at real-time pace as the publisher writes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/stream_param.h"
#include "realtime/qos/testing/qos_test_tracks.h"
#include "tools/rt-test-server/testing/test_peers.h"

namespace qos_path_testing {

inline constexpr char kAudioLabel[] = "lynx audio";
inline constexpr char kVideoLabel[] = "lynx video";

// One H.264 and one AAC track as the publisher describes them, without
// SSRCs (the server grants them) unless given.
inline mirel::StreamParam LynxStream(const std::string& url, const std::vector<uint8_t>& aac_config,
                                     uint32_t video_codec = mirel::kCodecH264,
                                     uint32_t audio_ssrc = 0, uint32_t video_ssrc = 0) {
  mirel::StreamParam p;
  p.url = url;
  p.stream_mode = 1;
  mirel::VideoTrackParam& v = p.video_tracks[0];
  v.track_label = kVideoLabel;
  v.codec = static_cast<int32_t>(video_codec);
  v.bitrate_bps = 1000000;
  v.width = 640;
  v.height = 360;
  v.fps = 25;
  if (video_ssrc != 0) {
    v.media_track_infos.push_back(qos_testing::TrackInfo(video_ssrc, {{mirel::kPayloadVideo, 96}}));
  }
  p.video_track_count = 1;
  mirel::AudioTrackParam& a = p.audio_tracks[0];
  a.track_label = kAudioLabel;
  a.codec = mirel::kCodecAac;
  a.bitrate_bps = 64000;
  a.sample_rate = 48000;
  a.channels = 2;
  a.aac_profile = 1;
  a.aac_config_len = static_cast<int32_t>(std::min<size_t>(aac_config.size(), mirel::kMaxAacConfigLen));
  for (int32_t i = 0; i < a.aac_config_len; ++i) a.aac_config[i] = aac_config[i];
  if (audio_ssrc != 0) {
    a.media_track_infos.push_back(qos_testing::TrackInfo(audio_ssrc, {{mirel::kPayloadAudio, 97}}));
  }
  p.audio_track_count = 1;
  return p;
}

// The fixed header of an RTP packet and its one-byte header extensions.
struct RtpView {
  uint8_t payload_type = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> extensions;
  size_t payload_offset = 0;
  size_t payload_size = 0;
};

inline uint32_t ReadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Nothing for RTCP or a malformed packet.
inline std::optional<RtpView> ParseRtp(const std::vector<uint8_t>& d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  if (d[1] >= 192 && d[1] <= 223) return std::nullopt;  // RTCP
  RtpView v;
  v.payload_type = d[1] & 0x7f;
  v.marker = (d[1] & 0x80) != 0;
  v.sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
  v.timestamp = ReadBe32(&d[4]);
  v.ssrc = ReadBe32(&d[8]);
  size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0f);
  if (at > d.size()) return std::nullopt;
  if ((d[0] & 0x10) != 0) {
    if (at + 4 > d.size()) return std::nullopt;
    const bool one_byte = d[at] == 0xBE && d[at + 1] == 0xDE;
    const size_t end = at + 4 + 4 * (size_t{d[at + 2]} << 8 | d[at + 3]);
    if (end > d.size()) return std::nullopt;
    size_t p = at + 4;
    while (one_byte && p < end) {
      if (d[p] == 0) {
        ++p;
        continue;
      }
      const uint8_t id = d[p] >> 4;
      const size_t len = (d[p] & 0x0f) + 1u;
      if (id == 15 || p + 1 + len > end) break;
      v.extensions.emplace_back(id, std::vector<uint8_t>(d.begin() + p + 1, d.begin() + p + 1 + len));
      p += 1 + len;
    }
    at = end;
  }
  size_t padding = 0;
  if ((d[0] & 0x20) != 0 && d.size() > at) padding = d.back();
  if (at + padding > d.size()) return std::nullopt;
  v.payload_offset = at;
  v.payload_size = d.size() - at - padding;
  return v;
}

// The transmission-time offset of a packet (90 kHz units), when it has one
// under `id`.
inline std::optional<int32_t> TransmissionOffset(const RtpView& v, uint8_t id) {
  for (const auto& [ext_id, bytes] : v.extensions) {
    if (ext_id != id || bytes.size() != 3) continue;
    int32_t value = static_cast<int32_t>(uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2]);
    if (value & 0x800000) value -= 0x1000000;
    return value;
  }
  return std::nullopt;
}

// A 10 s clip as the publisher writes it: H.264 access units (Annex B) at
// 25 fps with a key frame every 2 s, and raw AAC frames of 1024 samples at
// 48 kHz.
struct Clip {
  std::vector<rtts::Bytes> video;  // decode order = presentation order (no B-frames)
  std::vector<bool> video_key;
  std::vector<rtts::Bytes> audio;
  std::vector<uint8_t> aac_config;
  int fps = 25;
  int sample_rate = 48000;
};

inline bool HasIdr(const rtts::Bytes& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5) return true;
  }
  return false;
}

// The frames the publisher writes, with their times in ms from the start.
inline rtc::scoped_refptr<mirel::VideoPacket> VideoFrame(const Clip& clip, size_t i) {
  const rtts::Bytes& unit = clip.video[i];
  auto packet = mirel::MakeRefCounted<mirel::VideoPacket>(unit.data(), static_cast<uint32_t>(unit.size()));
  const int64_t ms = static_cast<int64_t>(i) * 1000 / clip.fps;
  packet->codec = mirel::kCodecH264;
  packet->frame_type = clip.video_key[i] ? mirel::VideoPacket::kKeyFrame : 0;
  packet->width = 640;
  packet->height = 360;
  packet->timestamp = ms * 90;
  packet->timestamp2 = ms * 90;
  return packet;
}

inline int64_t AudioFrameMs(const Clip& clip, size_t i) {
  return static_cast<int64_t>(i) * 1024 * 1000 / clip.sample_rate;
}

inline rtc::scoped_refptr<mirel::AudioPacket> AudioFrame(const Clip& clip, size_t i) {
  const rtts::Bytes& frame = clip.audio[i];
  auto packet = mirel::MakeRefCounted<mirel::AudioPacket>(frame.data(), static_cast<uint32_t>(frame.size()));
  const int64_t ms = AudioFrameMs(clip, i);
  packet->codec = mirel::kCodecAac;
  packet->sample_rate = clip.sample_rate;
  packet->channels = 2;
  packet->samples_per_channel = 1024;
  packet->capture_time_ms = ms;
  packet->timestamp = ms;
  packet->timestamp2 = ms;
  packet->timestamp_samples = static_cast<uint32_t>(i * 1024);
  return packet;
}

// Writes the first `video_frames` and the audio of the same span at
// real-time pace on the calling thread; `write` returns the write result.
// Counts the frames written successfully.
struct WriteCounts {
  size_t video = 0;
  size_t audio = 0;
  size_t refused = 0;
};
inline WriteCounts WriteClip(
    const Clip& clip, size_t video_frames,
    const std::function<int(bool video, const rtc::scoped_refptr<mirel::Packet>&)>& write) {
  WriteCounts counts;
  video_frames = std::min(video_frames, clip.video.size());
  const int64_t span_ms = static_cast<int64_t>(video_frames) * 1000 / clip.fps;
  const auto start = std::chrono::steady_clock::now();
  size_t v = 0;
  size_t a = 0;
  for (;;) {
    const int64_t video_ms = v < video_frames ? static_cast<int64_t>(v) * 1000 / clip.fps : INT64_MAX;
    const int64_t audio_ms =
        a < clip.audio.size() && AudioFrameMs(clip, a) < span_ms ? AudioFrameMs(clip, a) : INT64_MAX;
    if (video_ms == INT64_MAX && audio_ms == INT64_MAX) break;
    const bool is_video = video_ms <= audio_ms;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(is_video ? video_ms : audio_ms));
    const rtc::scoped_refptr<mirel::Packet> packet =
        is_video ? rtc::scoped_refptr<mirel::Packet>(VideoFrame(clip, v++))
                 : rtc::scoped_refptr<mirel::Packet>(AudioFrame(clip, a++));
    if (write(is_video, packet) == 0) {
      ++(is_video ? counts.video : counts.audio);
    } else {
      ++counts.refused;
    }
  }
  return counts;
}

}  // namespace qos_path_testing
