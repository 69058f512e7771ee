/*
 * Copies, prints, merges and checks stream descriptions kept in fixed-size track arrays, where a
 * count beside each array says how many entries are in use. A count can lie outside the array, so
 * copying caps it and printing clamps it before indexing. Stream assignment calls the track
 * assignments, which rebuild the parameter-set buffers, so a copy shares no such buffer with its
 * source. Dump produces the text form that ToString returns and PrintWithTitle logs. The merge and
 * the extension check work on their arguments alone and report through the log.
 */
#include "realtime/sdk/common/stream_param.h"

#include <algorithm>
#include <cstring>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"

namespace mirel {
namespace {

// Keeps pointer and length in step: a length of 0 goes with a null buffer, a positive one with a
// buffer of that size. A null src with a positive len gives a zero-filled buffer, because
// make_unique clears the array.
void CopyBytes(std::unique_ptr<uint8_t[]>* dst, int32_t* dst_len, const uint8_t* src,
               int32_t len) {
  if (len <= 0) {
    dst->reset();
    *dst_len = 0;
    return;
  }
  // The new buffer is filled before *dst is replaced, so src may point into the buffer that *dst
  // still owns.
  auto copy = std::make_unique<uint8_t[]>(static_cast<size_t>(len));
  if (src) std::memcpy(copy.get(), src, static_cast<size_t>(len));
  *dst = std::move(copy);
  *dst_len = len;
}

// Bounds a stored count for use as a loop limit: with max 8, 40 becomes 8 and -3 becomes 0.
int ClampCount(int32_t count, int32_t max) { return std::clamp(count, 0, max); }

// Writes the bytes as decimal numbers with nothing between them, so 0x11 0x90 appears as 17144.
// The text is for reading in a log and cannot be split back into bytes.
void AppendBytes(std::string* out, const uint8_t* bytes, int32_t len, int32_t capacity) {
  if (!bytes) return;
  const int n = ClampCount(len, capacity);
  for (int i = 0; i < n; ++i) *out += std::to_string(bytes[i]);
}

// Writes the part that audio and video tracks have in common and leaves the enclosing brace open
// for Dump to close.
void AppendTrackHead(std::string* out, const TrackParam& track) {
  *out += "track_label=" + track.track_label + ", active=" + std::to_string(track.active ? 1 : 0);
  if (track.media_track_infos.empty()) {
    *out += ", ssrc=0, payload_size=0, payload={}";
    return;
  }
  // Only the first entry is printed, even when the track holds several.
  const MediaTrackInfo& info = track.media_track_infos.front();
  *out += ", ssrc=" + std::to_string(info.ssrc) +
          ", payload_size=" + std::to_string(info.payload_count) + ", payload={";
  // The count was printed above as stored; the loop uses the clamped one. A payload_count of 99
  // therefore shows as 99 but lists eight entries.
  const int n = ClampCount(info.payload_count, kMaxPayloads);
  for (int i = 0; i < n; ++i) {
    *out += std::to_string(info.payloads[i].kind) + "=" +
            std::to_string(info.payloads[i].payload_type) + ",";
  }
  *out += "}";
}

}  // namespace

// TrackParam has no default constructor, so the base is built from other first; the assignment
// then fills the video fields, whose initializers have already set the buffers to null.
VideoTrackParam::VideoTrackParam(const VideoTrackParam& other) : TrackParam(other) {
  *this = other;
}

// Written by hand because the unique_ptr buffers rule out a generated copy. A field added to the
// class must be added here too, or copies will silently keep its old value.
VideoTrackParam& VideoTrackParam::operator=(const VideoTrackParam& other) {
  if (this == &other) return *this;
  TrackParam::operator=(other);
  CopyBytes(&sps, &sps_len, other.sps.get(), other.sps_len);
  CopyBytes(&pps, &pps_len, other.pps.get(), other.pps_len);
  CopyBytes(&vps, &vps_len, other.vps.get(), other.vps_len);
  width = other.width;
  height = other.height;
  fps = other.fps;
  min_bitrate_bps = other.min_bitrate_bps;
  ltr = other.ltr;
  scc = other.scc;
  rcc = other.rcc;
  return *this;
}

void VideoTrackParam::SetSps(const uint8_t* data, int32_t len) { CopyBytes(&sps, &sps_len, data, len); }
void VideoTrackParam::SetPps(const uint8_t* data, int32_t len) { CopyBytes(&pps, &pps_len, data, len); }
void VideoTrackParam::SetVps(const uint8_t* data, int32_t len) { CopyBytes(&vps, &vps_len, data, len); }

AudioTrackParam::AudioTrackParam(const AudioTrackParam& other) : TrackParam(other) {
  *this = other;
}

AudioTrackParam& AudioTrackParam::operator=(const AudioTrackParam& other) {
  // Without this return, self-assignment would hand memcpy the same array as source and
  // destination, which it does not allow.
  if (this == &other) return *this;
  TrackParam::operator=(other);
  sample_rate = other.sample_rate;
  aac_profile = other.aac_profile;
  channels = other.channels;
  // Lengths 1 to 24 are taken; 0, -1 or 30 give length 0. Only the bytes in use are copied, so
  // whatever follows them in aac_config is left over from before and must not be read.
  if (other.aac_config_len >= 1 && other.aac_config_len <= kMaxAacConfigLen) {
    std::memcpy(aac_config, other.aac_config, static_cast<size_t>(other.aac_config_len));
    aac_config_len = other.aac_config_len;
  } else {
    aac_config_len = 0;
  }
  opus_inband_fec = other.opus_inband_fec;
  opus_dtx = other.opus_dtx;
  return *this;
}

// The members start with their defaults, so tracks past the copied count are default tracks here,
// unlike after an assignment.
StreamParam::StreamParam(const StreamParam& other) { *this = other; }

StreamParam& StreamParam::operator=(const StreamParam& other) {
  if (this == &other) return *this;
  url = other.url;
  // Caps at the array size, so 9 becomes 8. A negative count is carried over as it is and makes
  // the loop run zero times.
  video_track_count = std::min(other.video_track_count, kMaxTracks);
  // Tracks of the target beyond the new count are not reset; they keep their earlier labels and
  // buffers, and the count alone marks them as unused.
  for (int i = 0; i < video_track_count; ++i) video_tracks[i] = other.video_tracks[i];
  audio_track_count = std::min(other.audio_track_count, kMaxTracks);
  for (int i = 0; i < audio_track_count; ++i) audio_tracks[i] = other.audio_tracks[i];
  stream_mode = other.stream_mode;
  trace_id = other.trace_id;
  stream_id = other.stream_id;
  return *this;
}

// Appends without clearing out first. The totals are printed as stored while the loops clamp them,
// so a broken count stays visible in the log. Tests compare the text literally, including labels
// such as pps_len_ and vps_, so a change of spelling or order must be made there too.
void StreamParam::Dump(std::string* out) const {
  *out += "trace_id=" + trace_id + ", stream_id=" + std::to_string(stream_id) +
          ", url=" + RedactUrl(url) + ", stream_mode=" + std::to_string(stream_mode) +
          ", audio_track_count=" + std::to_string(audio_track_count) +
          ", video_track_count=" + std::to_string(video_track_count);
  for (int i = 0; i < ClampCount(audio_track_count, kMaxTracks); ++i) {
    const AudioTrackParam& t = audio_tracks[i];
    *out += ", audio_track_" + std::to_string(i) + "={";
    AppendTrackHead(out, t);
    *out += ", codec=" + std::to_string(t.codec) + ", type=" + std::to_string(t.type) +
            ", bitrate_bps=" + std::to_string(t.bitrate_bps) +
            ", sample_rate=" + std::to_string(t.sample_rate) +
            ", channels=" + std::to_string(t.channels) +
            ", aac_config_len=" + std::to_string(t.aac_config_len) + ", aac_config=";
    // The stored length may exceed the array, so the array size is passed as the limit.
    AppendBytes(out, t.aac_config, t.aac_config_len, kMaxAacConfigLen);
    *out += ", opus_inband_fec=" + std::to_string(t.opus_inband_fec ? 1 : 0) +
            ", opus_dtx=" + std::to_string(t.opus_dtx ? 1 : 0) + "}";
  }
  for (int i = 0; i < ClampCount(video_track_count, kMaxTracks); ++i) {
    const VideoTrackParam& t = video_tracks[i];
    *out += ", video_track_" + std::to_string(i) + "={";
    AppendTrackHead(out, t);
    *out += ", codec=" + std::to_string(t.codec) + ", type=" + std::to_string(t.type) +
            ", bitrate_bps=" + std::to_string(t.bitrate_bps) + ", width=" + std::to_string(t.width) +
            ", height=" + std::to_string(t.height) + ", fps=" + std::to_string(t.fps) +
            ", ltr=" + std::to_string(t.ltr ? 1 : 0) + ", scc=" + std::to_string(t.scc ? 1 : 0) +
            ", rcc=" + std::to_string(t.rcc ? 1 : 0) + ", sps_len=" + std::to_string(t.sps_len) +
            ", sps=";
    AppendBytes(out, t.sps.get(), t.sps_len, t.sps_len);
    *out += ", pps_len_=" + std::to_string(t.pps_len) + ", pps=";
    AppendBytes(out, t.pps.get(), t.pps_len, t.pps_len);
    *out += ", vps_len_=" + std::to_string(t.vps_len) + ", vps_=";
    AppendBytes(out, t.vps.get(), t.vps_len, t.vps_len);
    *out += "}";
  }
}

std::string StreamParam::ToString() const {
  std::string out;
  Dump(&out);
  return out;
}

void StreamParam::PrintWithTitle(const std::string& title, const std::string& tag) const {
  // Checked first so that the text is not built when INFO is off.
  if (!NetsdkLogger::Instance().ShouldLog(kNetsdkLogInfo)) return;
  const std::string text = ToString();
  // Title and dump are passed as arguments, never as the format, so a percent sign in a label or
  // URL is printed literally.
  NETSDK_LOGI(tag.c_str(), "%s, StreamParam={%s}", title.c_str(), text.c_str());
}

// Tracks are paired by label and not by index: "cam" at index 0 of dst can take its settings from
// index 1 of src. A track with no counterpart stays unchanged, and fields such as codec, ltr and
// the parameter sets are not taken. A null dst does nothing.
void UpdateTrackParam(StreamParam* dst, const StreamParam& src) {
  if (!dst) return;
  for (int i = 0; i < ClampCount(dst->video_track_count, kMaxTracks); ++i) {
    VideoTrackParam& track = dst->video_tracks[i];
    for (int j = 0; j < ClampCount(src.video_track_count, kMaxTracks); ++j) {
      const VideoTrackParam& from = src.video_tracks[j];
      if (from.track_label != track.track_label) continue;
      track.bitrate_bps = from.bitrate_bps;
      track.width = from.width;
      track.height = from.height;
      track.fps = from.fps;
      track.min_bitrate_bps = from.min_bitrate_bps;
      NETSDK_LOGI("", "Update video track param, i=%d, track=%s, w=%d, h=%d, fps=%d, bps=%d", i,
                  track.track_label.c_str(), track.width, track.height, track.fps,
                  static_cast<int>(track.bitrate_bps));
      // The first match wins; later src tracks with the same label are ignored.
      break;
    }
  }
}

// Order does not matter, and two empty lists pass. When the requested ids are distinct, equal
// sizes together with the search below also rule out a granted id that was not requested. The
// requested type is only logged, since the response has no type to compare.
bool VerifyRtpHeaderExtentionResponse(const std::vector<RtpHeaderExtensionPair>& request,
                                      const std::vector<RtpHeaderExtension>& response) {
  if (request.size() != response.size()) {
    NETSDK_LOGE("", "verify rtp header ext, size fail, request=%zu, response=%zu", request.size(),
                response.size());
    return false;
  }
  for (size_t i = 0; i < request.size(); ++i) {
    const bool found = std::any_of(response.begin(), response.end(),
                                   [&](const RtpHeaderExtension& e) { return e.id == request[i].id; });
    if (!found) {
      // Stops at the first missing id, so one log line names one zero-based request index even if
      // more are missing.
      NETSDK_LOGE("", "verify rtp header ext, request[%d] fail, type=%d, id=%u", static_cast<int>(i),
                  request[i].type, static_cast<unsigned>(request[i].id));
      return false;
    }
  }
  return true;
}

}  // namespace mirel
