#pragma once
// Description of a published or subscribed stream: up to eight audio and
// eight video tracks with their codec settings, and the RTP header
// extensions asked for and granted.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirel {

constexpr int kMaxTracks = 8;
constexpr int kMaxPayloads = 8;
constexpr int kMaxAacConfigLen = 24;

// Kinds of payload entries.
enum PayloadKind : int32_t {
  kPayloadRed = 2,
  kPayloadAudio = 3,
  kPayloadVideo = 4,
  kPayloadVideo2 = 5,
};

struct PayloadEntry {
  int32_t kind = 0;
  uint8_t payload_type = 0;
};

// SSRC and payload types of one track as negotiated.
struct MediaTrackInfo {
  void Clear() { *this = MediaTrackInfo(); }

  uint32_t ssrc = 0;
  PayloadEntry payloads[kMaxPayloads];
  int32_t payload_count = 0;
};

class TrackParam {
 public:
  explicit TrackParam(int32_t type, uint32_t bitrate_bps) : type(type), bitrate_bps(bitrate_bps) {}
  TrackParam(const TrackParam&) = default;
  TrackParam& operator=(const TrackParam&) = default;
  virtual ~TrackParam() = default;

  std::string track_label;
  std::vector<MediaTrackInfo> media_track_infos;
  int32_t codec = 0;
  int32_t type;  // 1 audio, 2 video
  uint32_t bitrate_bps;
  bool active = true;
};

class VideoTrackParam : public TrackParam {
 public:
  VideoTrackParam() : TrackParam(2, 524288) {}
  // Copies with fresh SPS, PPS and VPS buffers; a negative length becomes 0.
  VideoTrackParam(const VideoTrackParam& other);
  VideoTrackParam& operator=(const VideoTrackParam& other);
  ~VideoTrackParam() override = default;

  // Replace a parameter set with a copy of `len` bytes (none for len <= 0).
  void SetSps(const uint8_t* data, int32_t len);
  void SetPps(const uint8_t* data, int32_t len);
  void SetVps(const uint8_t* data, int32_t len);

  int32_t sps_len = 0;
  int32_t pps_len = 0;
  int32_t vps_len = 0;
  std::unique_ptr<uint8_t[]> sps;
  std::unique_ptr<uint8_t[]> pps;
  std::unique_ptr<uint8_t[]> vps;
  int32_t width = 720;
  int32_t height = 1280;
  int32_t fps = 30;
  int32_t min_bitrate_bps = 0;
  bool ltr = false;
  bool scc = false;
  bool rcc = false;
};

class AudioTrackParam : public TrackParam {
 public:
  AudioTrackParam() : TrackParam(1, 24576) {}
  // Copies; an AAC configuration outside 1..24 bytes becomes length 0.
  AudioTrackParam(const AudioTrackParam& other);
  AudioTrackParam& operator=(const AudioTrackParam& other);
  ~AudioTrackParam() override = default;

  int32_t sample_rate = 0;
  int32_t aac_profile = 0;  // audio object type - 1 for AAC
  int32_t channels = 0;
  int32_t aac_config_len = 0;
  uint8_t aac_config[kMaxAacConfigLen] = {};
  bool opus_inband_fec = false;
  bool opus_dtx = false;
};

class StreamParam {
 public:
  StreamParam() = default;
  // Copies at most eight tracks of each kind, with the rules of the tracks.
  StreamParam(const StreamParam& other);
  StreamParam& operator=(const StreamParam& other);
  virtual ~StreamParam() = default;

  // Appends the one-line text form to `out` (URLs through RedactUrl).
  void Dump(std::string* out) const;
  std::string ToString() const;
  // Logs "<title>, StreamParam={<dump>}" at INFO with `tag`.
  void PrintWithTitle(const std::string& title, const std::string& tag) const;

  std::string url;
  VideoTrackParam video_tracks[kMaxTracks];
  int32_t video_track_count = 0;
  AudioTrackParam audio_tracks[kMaxTracks];
  int32_t audio_track_count = 0;
  int32_t stream_mode = 0;
  int32_t stream_id = -1;
  std::string trace_id;
};

// Requested RTP header extension: its type and the id asked for.
struct RtpHeaderExtensionPair {
  int32_t type = 0;
  uint8_t id = 0;
};

// Granted RTP header extension: its id and URI.
struct RtpHeaderExtension {
  uint8_t id = 0;
  std::string uri;
};

// For each video track of `dst`, takes bitrate, size, frame rate and minimum
// bitrate from the first video track of `src` with the same label.
void UpdateTrackParam(StreamParam* dst, const StreamParam& src);

// True when the server granted exactly the requested extensions: the lists
// have the same length and every requested id is among the granted ones.
bool VerifyRtpHeaderExtentionResponse(const std::vector<RtpHeaderExtensionPair>& request,
                                      const std::vector<RtpHeaderExtension>& response);

}  // namespace mirel
