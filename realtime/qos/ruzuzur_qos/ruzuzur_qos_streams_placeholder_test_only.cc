// Test-only stand-in for the adapter's stream half: enough of construction,
// stream addition and the track look-ups for the media tests and the
// benchmark to link and run. Replaced by the real stream half.
#include <cstdio>
#include <cstring>

#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"

namespace mirel {

// Turns a stream message into track records plus engine configs, keeps the tracks in two maps
// guarded by one lock, and hands published streams to the zidu engine. Adding a send stream runs
// from profile generation through InsertTrack to zidu_update_stream, then ProcessCachedRtpPackets
// runs once the new tracks can be found. A receive stream takes the same path without the engine
// call. The constructor creates the engine and registers the callbacks with this as their context,
// so the object must stay in place until the destructor destroys the engine.
RuzuzurQos::RuzuzurQos(const std::map<std::string, std::string>& user_config,
                       int32_t engine_config_value)
    : engine_config_value_(engine_config_value) {
  (void)user_config;
  engine_ = zidu_create();
  zidu_set_audio_strategy_callback(engine_, &RuzuzurQos::AudioStrategyCallback, this);
  zidu_set_video_status_callback(engine_, &RuzuzurQos::VideoStatusStrategyCallback, this);
  zidu_set_video_event_callback(engine_, &RuzuzurQos::VideoEventStrategyCallback, this);
  zidu_set_qos_event_callback(engine_, &RuzuzurQos::QosEventCallback, this);
  zidu_set_notify_callback(engine_, &RuzuzurQos::NotifyAppCallback, this);
  zidu_set_send_rtp_callback(engine_, &RuzuzurQos::SendRtpCallback, this);
  zidu_set_send_rtcp_callback(engine_, &RuzuzurQos::SendRtcpCallback, this);
  zidu_set_audio_decode_callback(engine_, &RuzuzurQos::AudioDecodeCallback, this);
  zidu_set_net_change_callback(engine_, &RuzuzurQos::NetChangeCallback, this);
}

RuzuzurQos::~RuzuzurQos() {
  zidu_destroy(engine_);
  engine_ = nullptr;
}

void RuzuzurQos::SetAudioDecoderFactory(QosAudioDecoderFactory* factory) {
  audio_decoder_factory_ = factory;
}

namespace {

// Fills slots from 0 in message order and stops at kZiduMaxRtpExtensions, dropping the rest. Slots
// beyond the last entry are left untouched, so the caller must pass a zeroed config for valid to
// read 0 there.
void PlaceholderExtensions(const std::vector<RtpHeaderExtension>& exts,
                           zidu_stream_config_t* out) {
  int n = 0;
  for (const RtpHeaderExtension& e : exts) {
    if (n == kZiduMaxRtpExtensions) break;
    std::snprintf(out->extensions[n].uri, sizeof out->extensions[n].uri, "%s", e.uri.c_str());
    out->extensions[n].id = e.id;
    out->extensions[n].valid = 1;
    ++n;
  }
}

}  // namespace

// Builds one track and one config per message track that has a non-zero ssrc, audio first, then
// video.
RuzuzurQos::Profiles RuzuzurQos::GenerateQosPubProfile(const StreamMsgBase& msg,
                                                       const std::string& trace) {
  (void)trace;
  Profiles out;
  const StreamParam& p = msg.param;
  auto add = [&](const TrackParam& t, bool audio) {
    const MediaTrackInfo* info = nullptr;
    // The first info with a non-zero ssrc represents the track; with none, the track is skipped
    // and the engine gets no ssrc 0 entry.
    for (const MediaTrackInfo& m : t.media_track_infos) {
      if (m.ssrc != 0) {
        info = &m;
        break;
      }
    }
    if (!info) return;
    auto track = std::make_shared<QosTrack>();
    track->url = p.url;
    track->ssrc = info->ssrc;
    track->track_type = audio ? 1 : 2;
    track->is_published = 1;
    track->stream_id = msg.stream_id;
    track->track_label = t.track_label;
    track->codec = static_cast<uint32_t>(t.codec);
    track->bitrate_bps = t.bitrate_bps;
    // Bounded by kMaxPayloads as well as the count, because the count comes from the message and
    // could exceed the array.
    for (int i = 0; i < info->payload_count && i < kMaxPayloads; ++i) {
      track->payloads.push_back(info->payloads[i]);
    }
    // Takes the first payload whatever its kind, or 0 when the list is empty.
    track->first_media_payload_type = info->payload_count > 0 ? info->payloads[0].payload_type : 0;
    zidu_stream_config_t c{};
    c.ssrc = info->ssrc;
    c.is_audio = audio ? 1 : 0;
    std::snprintf(c.msid, sizeof c.msid, "%s", t.track_label.c_str());
    std::snprintf(c.cname, sizeof c.cname, "%s", "lumen");
    std::snprintf(c.codec_name, sizeof c.codec_name, "%s",
                  CodecTypeToString(static_cast<uint32_t>(t.codec)).c_str());
    c.payload_type = static_cast<uint16_t>(track->first_media_payload_type);
    c.default_bitrate_bps = t.bitrate_bps;
    c.min_bitrate_bps = 100000;
    if (audio) {
      // The cast holds because audio is true just for elements of p.audio_tracks; the other branch
      // relies on the same rule for video.
      const auto& a = static_cast<const AudioTrackParam&>(t);
      track->sample_rate = a.sample_rate;
      track->channels = a.channels;
      c.sample_rate = static_cast<uint32_t>(a.sample_rate);
      c.channel_count = static_cast<int8_t>(a.channels);
      // Replaces the 100000 floor set above, which then stands for video alone.
      c.min_bitrate_bps = 10000;
      PlaceholderExtensions(msg.audio_exts, &c);
    } else {
      const auto& v = static_cast<const VideoTrackParam&>(t);
      track->width = static_cast<uint32_t>(v.width);
      track->height = static_cast<uint32_t>(v.height);
      track->fps = static_cast<uint32_t>(v.fps);
      c.width = static_cast<uint16_t>(v.width);
      c.height = static_cast<uint16_t>(v.height);
      c.frame_rate = static_cast<uint16_t>(v.fps);
      PlaceholderExtensions(msg.video_exts, &c);
    }
    // Both vectors grow together, so configs[i] and tracks[i] describe the same track.
    out.configs.push_back(c);
    out.tracks.push_back(track);
  };
  // A negative count runs no iteration, and one above kMaxTracks is cut to the array size.
  for (int i = 0; i < p.audio_track_count && i < kMaxTracks; ++i) add(p.audio_tracks[i], true);
  for (int i = 0; i < p.video_track_count && i < kMaxTracks; ++i) add(p.video_tracks[i], false);
  return out;
}

RuzuzurQos::Profiles RuzuzurQos::GenerateQosSubProfile(const StreamMsgBase& msg,
                                                       const std::string& trace) {
  // Reuses the publish profile and then clears is_published on the fresh records, before
  // InsertTrack can make them visible to look-ups.
  Profiles out = GenerateQosPubProfile(msg, trace);
  for (const TrackRef& t : out.tracks) t->is_published = 0;
  return out;
}

void RuzuzurQos::AddSendStream(const StreamMsgBase& msg, const std::string& trace) {
  Profiles profiles = GenerateQosPubProfile(msg, trace);
  for (const TrackRef& t : profiles.tracks) InsertTrack(t);
  // With no usable track the engine is not called at all, rather than called with a count of 0.
  if (!profiles.configs.empty()) {
    zidu_update_stream(engine_, profiles.configs.data(),
                       static_cast<int16_t>(profiles.configs.size()), kZiduStreamOpAdd);
  }
  ProcessCachedRtpPackets(trace);
}

void RuzuzurQos::AddReceiveStream(const StreamMsgBase& msg, const std::string& trace) {
  Profiles profiles = GenerateQosSubProfile(msg, trace);
  for (const TrackRef& t : profiles.tracks) InsertTrack(t);
  ProcessCachedRtpPackets(trace);
}

void RuzuzurQos::UpdateReceiveStream(const StreamMsgBase&, const std::string&) {}
void RuzuzurQos::UpdateSendStream(const StreamMsgBase&, const std::string&) {}
void RuzuzurQos::RemoveReceiveStream(const std::string&, const std::string&) {}
void RuzuzurQos::RemoveSendStream(const std::string&, const std::string&) {}
void RuzuzurQos::OnReceivedNotify(const rtc::scoped_refptr<QosMsgParamBase>&) {}
rtc::scoped_refptr<avbase::Buffer> RuzuzurQos::GetReceiveStatistics() { return nullptr; }

void RuzuzurQos::SetQosConfig(const QosConfig* config) {
  if (!config) return;
  // A buffer size of 0 restores the defaults for the whole struct, so the other values passed with
  // it are ignored. A null config leaves the current one in place.
  qos_config_ = config->rtp_packet_buffer_size == 0 ? QosConfig() : *config;
}

void RuzuzurQos::SetUserConfig(ZenoNetUserConfig) {}
void RuzuzurQos::OnUserEvent(int32_t, uint64_t) {}
void RuzuzurQos::SetPerfConfig(uint64_t) {}
void RuzuzurQos::Reset() {}
void RuzuzurQos::UpdateZidu(const std::map<std::string, std::string>&) {}
void RuzuzurQos::ApplyFeatureSwitches(const std::map<std::string, std::string>&) {}

// Both maps change under one lock hold, so a look-up never sees the track under one key alone. An
// entry already stored under either key is replaced.
void RuzuzurQos::InsertTrack(const TrackRef& track) {
  std::lock_guard<std::mutex> lock(lock_);
  tracks_by_ssrc_[track->ssrc] = track;
  tracks_by_name_[TrackKey(track->stream_id, track->track_label)] = track;
}

void RuzuzurQos::EraseTrack(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_ssrc_.find(ssrc);
  if (it == tracks_by_ssrc_.end()) return;
  // The name key is built from the record that it points to, so this must come before the ssrc
  // entry is erased.
  tracks_by_name_.erase(TrackKey(it->second->stream_id, it->second->track_label));
  tracks_by_ssrc_.erase(it);
}

// Returns a shared reference, so the caller can go on using the record after the lock is released,
// even if it is erased meanwhile.
RuzuzurQos::TrackRef RuzuzurQos::FindBySsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_ssrc_.find(ssrc);
  return it == tracks_by_ssrc_.end() ? nullptr : it->second;
}

RuzuzurQos::TrackRef RuzuzurQos::FindByName(int32_t stream_id, const std::string& track_label) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_name_.find(TrackKey(stream_id, track_label));
  return it == tracks_by_name_.end() ? nullptr : it->second;
}

size_t RuzuzurQos::track_count() {
  std::lock_guard<std::mutex> lock(lock_);
  return tracks_by_ssrc_.size();
}

std::shared_ptr<QosTrack> RuzuzurQos::FindTrack(uint32_t ssrc) { return FindBySsrc(ssrc); }

}  // namespace mirel
