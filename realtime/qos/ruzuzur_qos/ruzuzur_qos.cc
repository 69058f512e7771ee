/*
 * Turns stream descriptions, removal requests and notification messages into calls on the zidu
 * engine, and keeps the tracks those calls refer to. A description becomes paired engine profiles
 * and tracks; adding registers them together, while updating compares them with the stored tracks
 * and sends one operation per track. Tracks are indexed by ssrc and by stream id plus label, with
 * lock_ guarding both maps. The lock is held for short scopes and released before the engine is
 * called. The constructor gives the engine callbacks into this object, so the destructor destroys
 * the engine first.
 */
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "realtime/qos/ruzuzur_qos/ruzuzur_qos_switches.h"
#include "realtime/qos/vorn_notify_app.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/signaling/qos_msg_param.h"

namespace mirel {

namespace {

// No bit number is stored here: the position of an entry in kFlagKeys picks its byte in the flag
// word, so reordering that table moves switches to other bits.
struct BoolKey {
  const char* key;
  bool default_value;
};

// Here the target is explicit: `word` is the index into the words of the switch record, so the
// order of table rows does not matter. In kRecordBoolKeys the default is read as a boolean, with
// nonzero meaning true.
struct WordKey {
  const char* key;
  int32_t default_value;
  int word;
};

// Booleans of the flag word, by byte.
constexpr BoolKey kFlagKeys[] = {
    {"enable_new_gcc", true},
    {"enable_audio_25k_3red_nack", true},
    {"enable_gcc_padding", true},
};

// Booleans of the switch record.
constexpr WordKey kRecordBoolKeys[] = {
    {"enable_quality_preference_mode", 0, 0},
    {"enable_video_vurava_scc", 0, 3},
};

// Together with kRecordBoolKeys this covers words 0 to 12, 14 and 15. An index must appear once
// across both tables, because a later write to the same word replaces the earlier one. Word 13 has
// no key and is set to 0 in ReadQosFeatureSwitches.
constexpr WordKey kRecordWordKeys[] = {
    {"enable_neteq_optimize", 0, 1},
    {"enable_avsync_opt", 1, 2},
    {"enable_audio_bw_adpt", 1, 4},
    {"enable_audio_arq_lag_opt", 1, 5},
    {"enable_video_adapt_nack_rs", 0, 6},
    {"enable_bw_alloc_adjust", 0, 7},
    {"enable_video_enc_strategy", 0, 8},
    {"enable_video_qos_bbr_strategy", 0, 9},
    {"enable_video_qos_bbr_strategy_extern", 0, 10},
    {"enable_audio_opt_strategy", 0, 11},
    {"enable_audio_opt_strategy_extern", 0, 12},
    {"push_by_sub_changeable", 0, 14},
    {"enable_video_enc_strategy_extern", 0, 15},
};

// The fallback applies when the key is absent. A key that is present with text QosSwitchBool does
// not accept, such as "1", reads as false even where the default is true.
bool ReadBool(const std::map<std::string, std::string>& config, const char* key, bool fallback) {
  auto it = config.find(key);
  return it == config.end() ? fallback : QosSwitchBool(it->second);
}

// The fallback applies when the key is absent. Text that does not start with a number gives 0
// rather than the fallback, and trailing text is ignored, so "12ms" gives 12.
int32_t ReadWord(const std::map<std::string, std::string>& config, const char* key,
                 int32_t fallback) {
  auto it = config.find(key);
  return it == config.end() ? fallback : std::atoi(it->second.c_str());
}

// Copies at most `max_chars` characters of `src` and a terminator.
template <size_t N>
void CopyBounded(char (&dst)[N], const std::string& src, size_t max_chars) {
  static_assert(N > 0);
  // The smallest of the three limits wins, and N - 1 keeps room for the terminator whatever the
  // caller passes. A 200-byte source with max_chars 127 and a 128-byte array copies 127 bytes and
  // puts the terminator at index 127.
  const size_t n = std::min({src.size(), max_chars, N - 1});
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The url up to its first "?".
std::string UrlWithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// These limits count characters without the terminator, which CopyBounded adds.
constexpr size_t kTextMax = 127;
constexpr size_t kShortTextMax = 15;
// Used for received tracks whose description has no red payload entry; published tracks start from
// 0 instead.
constexpr uint8_t kRedDefaultAudio = 127;
constexpr uint8_t kRedDefaultVideo = 98;

// The first media ssrc of a track; 0 when it has none.
uint32_t FirstSsrc(const TrackParam& track) {
  // Zero doubles as the mark for a missing ssrc, so the profile builders skip a track that really
  // carries ssrc 0 in the same way as one without media infos.
  return track.media_track_infos.empty() ? 0 : track.media_track_infos.front().ssrc;
}

// A profile with every field zero, the minimum bitrate's default included.
zidu_stream_config_t ZeroProfile() {
  // The braces still apply the default member initialisers of the struct, which is why the minimum
  // bitrate has to be cleared separately.
  zidu_stream_config_t c{};
  c.min_bitrate_bps = 0;
  return c;
}

// A track's profile. `exts` are the granted extensions of its kind.
void FillProfile(QosTrack* track, const std::vector<RtpHeaderExtension>& exts, bool published,
                 zidu_stream_config_t* out) {
  *out = ZeroProfile();
  out->ssrc = track->ssrc;
  // Track type 1 is audio and 2 is video, as set by MakeAudioTrack and MakeVideoTrack.
  out->is_audio = track->track_type == 1 ? 1 : 0;
  CopyBounded(out->msid, track->track_label, kTextMax);
  // "stream" takes 6 of the 15 characters, which leaves 9 for the id: stream id 1234567890 becomes
  // "stream123456789".
  CopyBounded(out->cname, "stream" + std::to_string(track->stream_id), kShortTextMax);
  CopyBounded(out->codec_name, CodecTypeToString(track->codec), kShortTextMax);
  int32_t pt = 0;
  for (const PayloadEntry& p : track->payloads) {
    if (p.kind == kPayloadAudio) pt = p.payload_type;
  }
  // The result is the payload type of the last audio or video entry, or 0 when the list has
  // neither. For example, an audio entry with 111 followed by a video entry with 100 gives 100.
  for (const PayloadEntry& p : track->payloads) {
    if (p.kind == kPayloadAudio || p.kind == kPayloadVideo) pt = p.payload_type;
  }
  out->payload_type = static_cast<uint16_t>(pt);
  // The one field written back to the track, which is why the track is passed as a mutable
  // pointer. The remove logs print it later.
  track->first_media_payload_type = pt;
  // The default has to be set before the loop below, where a red entry in the description
  // overrides it. With several red entries the last one counts.
  out->red_payload_type = published ? 0 : (out->is_audio ? kRedDefaultAudio : kRedDefaultVideo);
  for (const PayloadEntry& p : track->payloads) {
    if (p.kind == kPayloadRed) out->red_payload_type = p.payload_type;
    if (p.kind == kPayloadVideo2) {
      out->fec_type = 2;
      out->fec_payload_type = p.payload_type;
    }
  }
  out->sample_rate = static_cast<uint32_t>(track->sample_rate);
  out->channel_count = static_cast<int8_t>(track->channels);
  out->default_bitrate_bps = track->bitrate_bps;
  out->width = static_cast<uint16_t>(track->width);
  out->height = static_cast<uint16_t>(track->height);
  out->frame_rate = static_cast<uint16_t>(track->fps);
  // Audio gets a minimum of 0 whatever the track holds.
  out->min_bitrate_bps = track->track_type == 1 ? 0 : track->min_bitrate_bps;
  out->scc = track->scc;
  out->rcc = track->rcc;
  out->ltr = track->ltr;
  // Extensions beyond the engine's array size are dropped. Slots past n keep what ZeroProfile gave
  // them, and `valid` marks the ones in use.
  const size_t n = std::min<size_t>(exts.size(), kZiduMaxRtpExtensions);
  for (size_t i = 0; i < n; ++i) {
    CopyBounded(out->extensions[i].uri, exts[i].uri, kTextMax);
    out->extensions[i].id = exts[i].id;
    out->extensions[i].valid = 1;
  }
}

// The profile that names a track for removal, suspension or resumption.
zidu_stream_config_t ProfileOf(const QosTrack& track) {
  // Takes no lock, so a caller whose track can change at the same time must hold lock_ around the
  // call, as UpdateSendStream does.
  zidu_stream_config_t c = ZeroProfile();
  c.ssrc = track.ssrc;
  c.is_audio = track.track_type == 1 ? 1 : 0;
  CopyBounded(c.msid, track.track_label, kTextMax);
  return c;
}

// Copies what audio and video tracks have in common. The parameter must have at least one media
// info, because front() is used below; the profile builders ensure this by skipping tracks for
// which FirstSsrc returns 0.
void CommonTrackFields(const StreamMsgBase& msg, const TrackParam& param, bool published,
                       QosTrack* track) {
  track->url = msg.param.url;
  track->ssrc = FirstSsrc(param);
  track->is_published = published ? 1 : 0;
  track->stream_id = msg.param.stream_id;
  track->track_label = param.track_label;
  track->codec = static_cast<uint32_t>(param.codec);
  track->bitrate_bps = param.bitrate_bps;
  const MediaTrackInfo& info = param.media_track_infos.front();
  // The count comes from the description, so it is clamped before it is used as an array bound: a
  // negative count gives an empty list and one above kMaxPayloads stops at the end of the array.
  const int32_t count = std::clamp<int32_t>(info.payload_count, 0, kMaxPayloads);
  track->payloads.assign(info.payloads, info.payloads + count);
}

// Whether a description's track counts can be profiled; logs the refusal.
bool UsableTrackCounts(const StreamParam& param, const char* tag) {
  // Added in 64 bits because this happens before the range checks, when two large counts could
  // still overflow 32 bits: 2147483647 + 1 needs the wider type.
  const int64_t sum =
      static_cast<int64_t>(param.audio_track_count) + static_cast<int64_t>(param.video_track_count);
  // Each kind has its own limit. Negative counts are refused first, so a sum of 0 means that both
  // counts are 0; a description with just audio or just video passes.
  if (param.audio_track_count < 0 || param.audio_track_count > kMaxTracks ||
      param.video_track_count < 0 || param.video_track_count > kMaxTracks || sum == 0) {
    NETSDK_LOGE(tag, "invalid stream count=%d", static_cast<int32_t>(sum));
    return false;
  }
  return true;
}

// The track is new and not yet in the maps. Its decoder is left to GenerateQosSubProfile, since
// published tracks do not need one here.
std::shared_ptr<QosTrack> MakeAudioTrack(const StreamMsgBase& msg, const AudioTrackParam& a,
                                         bool published) {
  auto track = std::make_shared<QosTrack>();
  CommonTrackFields(msg, a, published, track.get());
  track->track_type = 1;
  track->sample_rate = a.sample_rate;
  track->channels = a.channels;
  return track;
}

// Counterpart of MakeAudioTrack. The three feature booleans are stored as 0 or 1, the form
// FillProfile copies into the engine profile.
std::shared_ptr<QosTrack> MakeVideoTrack(const StreamMsgBase& msg, const VideoTrackParam& v,
                                         bool published) {
  auto track = std::make_shared<QosTrack>();
  CommonTrackFields(msg, v, published, track.get());
  track->track_type = 2;
  track->width = static_cast<uint32_t>(v.width);
  track->height = static_cast<uint32_t>(v.height);
  track->fps = static_cast<uint32_t>(v.fps);
  track->min_bitrate_bps = static_cast<uint32_t>(v.min_bitrate_bps);
  track->ltr = v.ltr ? 1 : 0;
  track->scc = v.scc ? 1 : 0;
  track->rcc = v.rcc ? 1 : 0;
  return track;
}

// Rewrites the stored object in place, so that other holders of the shared pointer see the new
// description. The decoder, the last audio timestamp and the saved sample count are left alone.
// The caller must hold lock_ and must also re-key tracks_by_name_, because the stream id and label
// that form its key can change here.
void UpdateProtocolData(QosTrack* stored, const QosTrack& fresh) {
  NETSDK_LOGI("", "track update protocol, ssrc=%u, msid=%s, sample_count=%u", fresh.ssrc,
              fresh.track_label.c_str(), stored->saved_sample_count);
  stored->url = fresh.url;
  stored->ssrc = fresh.ssrc;
  stored->track_type = fresh.track_type;
  stored->is_published = fresh.is_published;
  stored->sample_rate = fresh.sample_rate;
  stored->channels = fresh.channels;
  stored->first_media_payload_type = fresh.first_media_payload_type;
  stored->stream_id = fresh.stream_id;
  stored->track_label = fresh.track_label;
  stored->codec = fresh.codec;
  stored->bitrate_bps = fresh.bitrate_bps;
  stored->fps = fresh.fps;
  stored->width = fresh.width;
  stored->height = fresh.height;
  stored->min_bitrate_bps = fresh.min_bitrate_bps;
  stored->payloads = fresh.payloads;
  stored->ltr = fresh.ltr;
  stored->scc = fresh.scc;
  stored->rcc = fresh.rcc;
  stored->active = fresh.active;
}

void FillStreamInfo(const QosStreamInfo& in, zidu_stream_info_t* out) {
  // Clears the whole record first, so a field that is not assigned below reads as zero.
  std::memset(out, 0, sizeof(*out));
  CopyBounded(out->msid, in.msid, kVornTextMax);
  out->stream_type_level = in.stream_type_level;
  out->ssrc = in.ssrc;
  out->alloc_bw = in.alloc_bw;
  out->actual_bW = in.actual_bW;
  out->status_code = in.status_code;
  out->sub_num_native = in.sub_num_native;
  out->sub_num_h5 = in.sub_num_h5;
  out->sub_num_mcu = in.sub_num_mcu;
  out->real_loss = in.real_loss;
  out->fps = in.fps;
  out->expand_rate = in.expand_rate;
  out->begin_real_sn = in.begin_real_sn;
  out->end_real_sn = in.end_real_sn;
  out->recv_real_sn_cnt = in.recv_real_sn_cnt;
}

// At most the engine's entry limit, counted from the entries themselves.
template <typename Range>
std::vector<zidu_stream_info_t> StreamInfoEntries(const Range& streams) {
  std::vector<zidu_stream_info_t> out;
  out.reserve(std::min<size_t>(streams.size(), kVornMaxEntries));
  for (const QosStreamInfo& s : streams) {
    // A list that is too long is cut, not refused: the first kVornMaxEntries entries are kept in
    // the order of the range.
    if (out.size() >= kVornMaxEntries) break;
    out.emplace_back();
    FillStreamInfo(s, &out.back());
  }
  return out;
}

// Starting from zeroed memory means that a pointer or count which a branch of OnReceivedNotify
// does not set reaches the engine as null or 0.
notify_event_info EmptyNotifyRecord() {
  notify_event_info info;
  std::memset(&info, 0, sizeof(info));
  return info;
}

}  // namespace

// Exact match on two spellings. "True", "1" and the empty string are false.
bool QosSwitchBool(const std::string& value) { return value == "true" || value == "TRUE"; }

// Builds the full set of switches from the map and the table defaults, without looking at what was
// applied before. The constructor and ApplyFeatureSwitches both go through here, so the same map
// gives the same switches at start and on update.
QosFeatureSwitches ReadQosFeatureSwitches(const std::map<std::string, std::string>& config) {
  QosFeatureSwitches out;
  for (size_t i = 0; i < std::size(kFlagKeys); ++i) {
    if (ReadBool(config, kFlagKeys[i].key, kFlagKeys[i].default_value)) {
      // One bit at the bottom of a byte per key: indexes 0, 1 and 2 give bits 0, 8 and 16. With an
      // empty map the three defaults are true, which sets 0x010101.
      out.flags |= 1u << (8 * i);
    }
  }
  for (const WordKey& k : kRecordBoolKeys) {
    out.record.words[k.word] = ReadBool(config, k.key, k.default_value != 0) ? 1 : 0;
  }
  for (const WordKey& k : kRecordWordKeys) {
    // Negative settings keep their bit pattern: "-1" is stored as 0xFFFFFFFF.
    out.record.words[k.word] = static_cast<uint32_t>(ReadWord(config, k.key, k.default_value));
  }
  out.record.words[13] = 0;
  return out;
}

RuzuzurQos::RuzuzurQos(const std::map<std::string, std::string>& user_config,
                       int32_t engine_config_value) {
  callback_ = nullptr;
  audio_decoder_factory_ = nullptr;
  audio_read_mode_ = 0;
  video_read_mode_ = 0;
  // The same four defaults that SetQosConfig falls back to; keep the two places in step.
  qos_config_ = QosConfig{kDefaultCacheSize, kDefaultCacheTimeMs, kDefaultStatsIntervalMs,
                          kDefaultNetChange};
  NETSDK_LOGD("", "create ruzuzurQos");
  const QosFeatureSwitches switches = ReadQosFeatureSwitches(user_config);
  engine_ = zidu_create();
  // The switches are applied before the callbacks below are registered.
  zidu_update_gray_config(engine_, switches.flags, switches.record);
  // The engine gets a raw pointer to this object as callback context here and in the calls that
  // follow, so the object must stay at its address for as long as the engine exists.
  zidu_set_audio_strategy_callback(engine_, &RuzuzurQos::AudioStrategyCallback, this);
  zidu_set_video_status_callback(engine_, &RuzuzurQos::VideoStatusStrategyCallback, this);
  zidu_set_video_event_callback(engine_, &RuzuzurQos::VideoEventStrategyCallback, this);
  zidu_set_qos_event_callback(engine_, &RuzuzurQos::QosEventCallback, this);
  zidu_set_notify_callback(engine_, &RuzuzurQos::NotifyAppCallback, this);
  zidu_set_send_rtp_callback(engine_, &RuzuzurQos::SendRtpCallback, this);
  zidu_set_send_rtcp_callback(engine_, &RuzuzurQos::SendRtcpCallback, this);
  zidu_set_audio_decode_callback(engine_, &RuzuzurQos::AudioDecodeCallback, this);
  engine_config_value_ = engine_config_value;
  zidu_set_net_change_callback(engine_, &RuzuzurQos::NetChangeCallback, this);
}

RuzuzurQos::~RuzuzurQos() {
  NETSDK_LOGI("", "start destroy ruzuzurQos=%p, track size=%zu", static_cast<void*>(this),
              track_count());
  // Comes before the decoders are released and the members go away, because until then the engine
  // holds callbacks into this object.
  zidu_destroy(engine_);
  engine_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Both maps are walked because a track can be in one of them alone: InsertTrack does not
    // replace an entry whose key is taken. Resetting the decoder of a track found in both is
    // harmless, since the second reset acts on an empty pointer.
    for (auto& [ssrc, track] : tracks_by_ssrc_) {
      if (track && !track->is_published) track->audio_decoder.reset();
    }
    for (auto& [key, track] : tracks_by_name_) {
      if (track && !track->is_published) track->audio_decoder.reset();
    }
  }
  NETSDK_LOGI("", "finish destroy ruzuzurQos=%p", static_cast<void*>(this));
}

void RuzuzurQos::SetAudioDecoderFactory(QosAudioDecoderFactory* factory) {
  audio_decoder_factory_ = factory;
}

// A null pointer keeps the current settings. Otherwise both the buffer size and the buffer time
// must be at least 1; if one is not, the whole set goes back to the defaults. A size of 0 with a
// time of 500 therefore also discards the given stats interval and net change value.
void RuzuzurQos::SetQosConfig(const QosConfig* config) {
  if (!config) return;
  NETSDK_LOGI("", "qos config, rtp size=%d", config->rtp_packet_buffer_size);
  if (config->rtp_packet_buffer_size >= 1 && config->rtp_packet_buffer_time >= 1) {
    qos_config_ = *config;
  } else {
    qos_config_ = QosConfig{kDefaultCacheSize, kDefaultCacheTimeMs, kDefaultStatsIntervalMs,
                            kDefaultNetChange};
  }
}

void RuzuzurQos::SetUserConfig(ZenoNetUserConfig config) {
  // The engine's record has the same 24-byte layout: the first parameter
  // word holds the audio mode, amd, dtx and engine mode bytes, the second
  // the h5 compatibility byte, and the mode value is the lynx mode.
  zidu_set_config_t c;
  c.type = config.type;
  c.profile = config.value;
  c.role = static_cast<int32_t>(config.client_role);
  // Unpacks the word from the lowest byte up: 0x04030201 gives mode 1, amd 2, dtx 3 and engine
  // mode 4. The targets are signed, so a byte of 0xFF arrives as -1.
  c.mode = static_cast<int8_t>(config.params[0] & 0xFF);
  c.amd = static_cast<int8_t>((config.params[0] >> 8) & 0xFF);
  c.dtx = static_cast<int8_t>((config.params[0] >> 16) & 0xFF);
  c.engine_mode = static_cast<int8_t>((config.params[0] >> 24) & 0xFF);
  c.h5_compatible_flag = static_cast<int8_t>(config.params[1] & 0xFF);
  c.lynx_mode = static_cast<int32_t>(config.mode);
  zidu_set_config(engine_, c);
}

// The type goes through uint32_t first so that a negative value is not sign-extended: -1 becomes
// 0x00000000FFFFFFFF. The argument travels as a pointer-sized value, and nothing here dereferences
// it.
void RuzuzurQos::OnUserEvent(int32_t type, uint64_t argument) {
  zidu_on_api_event(engine_, static_cast<uint64_t>(static_cast<uint32_t>(type)),
                    reinterpret_cast<void*>(static_cast<uintptr_t>(argument)));
}

void RuzuzurQos::SetPerfConfig(uint64_t value) { zidu_set_perf_config(engine_, value); }

rtc::scoped_refptr<avbase::Buffer> RuzuzurQos::GetReceiveStatistics() { return nullptr; }

// The full set is sent each time, so a key that was in an earlier map and is missing from this one
// goes back to its default instead of keeping its earlier value.
void RuzuzurQos::ApplyFeatureSwitches(const std::map<std::string, std::string>& user_config) {
  const QosFeatureSwitches switches = ReadQosFeatureSwitches(user_config);
  zidu_update_gray_config(engine_, switches.flags, switches.record);
}

// Sends new switches to the running engine. The engine is not created again, and the stored tracks
// and registered callbacks stay as they are.
void RuzuzurQos::UpdateZidu(const std::map<std::string, std::string>& user_config) {
  NETSDK_LOGI("", "update zidu begin, handler=%p, ssrc size=%zu", static_cast<void*>(engine_),
              track_count());
  if (!engine_) {
    NETSDK_LOGE("", "invalid calling");
    return;
  }
  ApplyFeatureSwitches(user_config);
  NETSDK_LOGI("", "update zidu finish, handler=%p", static_cast<void*>(engine_));
}

// Builds profiles and tracks without touching the maps or the engine, so the caller decides what
// to add, update or drop. Unusable track counts give an empty result, which callers treat as a
// failure.
RuzuzurQos::Profiles RuzuzurQos::GenerateQosPubProfile(const StreamMsgBase& msg,
                                                       const std::string& trace) {
  const StreamParam& param = msg.param;
  const char* tag = trace.c_str();
  param.PrintWithTitle("Qos gen pub profile", trace);
  Profiles out;
  if (!UsableTrackCounts(param, tag)) return out;
  for (int32_t i = 0; i < param.audio_track_count; ++i) {
    const AudioTrackParam& a = param.audio_tracks[i];
    // Skips this track and goes on with the rest, so the result can hold fewer tracks than the
    // description. Positions in the result therefore need not match positions in the description.
    if (FirstSsrc(a) == 0) {
      NETSDK_LOGE(tag, "audio send track, empty ssrc, i=%d, msid=%s", i, a.track_label.c_str());
      continue;
    }
    std::shared_ptr<QosTrack> track = MakeAudioTrack(msg, a, true);
    zidu_stream_config_t c;
    FillProfile(track.get(), msg.audio_exts, true, &c);
    NETSDK_LOGI(tag,
                "qos pub audio, ssrc=%u, msid=%s, codec_name=%s, bps=%u, sample rate=%u, "
                "channels=%u, ext size=%zu",
                c.ssrc, c.msid, c.codec_name, c.default_bitrate_bps, c.sample_rate,
                static_cast<uint32_t>(track->channels), msg.audio_exts.size());
    // Config and track are pushed together, here and in the video loop, so equal indexes describe
    // the same track. UpdateSendStream relies on that.
    out.configs.push_back(c);
    out.tracks.push_back(std::move(track));
  }
  for (int32_t j = 0; j < param.video_track_count; ++j) {
    const VideoTrackParam& v = param.video_tracks[j];
    if (FirstSsrc(v) == 0) {
      NETSDK_LOGE(tag, "video send track, empty ssrc, j=%d, msid=%s", j, v.track_label.c_str());
      continue;
    }
    std::shared_ptr<QosTrack> track = MakeVideoTrack(msg, v, true);
    zidu_stream_config_t c;
    FillProfile(track.get(), msg.video_exts, true, &c);
    NETSDK_LOGI(tag, "pub video ltr=%d", c.ltr);
    NETSDK_LOGI(tag,
                "qos pub video, ssrc=%u, msid=%s, codec_name=%s, w=%u, h=%u, fps=%u, bps=%u, "
                "ext size=%zu, ltr=%d, scc=%d, rcc=%d",
                c.ssrc, c.msid, c.codec_name, static_cast<uint32_t>(c.width),
                static_cast<uint32_t>(c.height), static_cast<uint32_t>(c.frame_rate),
                c.default_bitrate_bps, msg.video_exts.size(), c.ltr, c.scc, c.rcc);
    out.configs.push_back(c);
    out.tracks.push_back(std::move(track));
  }
  return out;
}

// Works like GenerateQosPubProfile, but for received tracks: they get an audio decoder, and the
// red payload type starts from a default of 127 for audio or 98 for video instead of 0.
RuzuzurQos::Profiles RuzuzurQos::GenerateQosSubProfile(const StreamMsgBase& msg,
                                                       const std::string& trace) {
  const StreamParam& param = msg.param;
  const char* tag = trace.c_str();
  param.PrintWithTitle("Qos gen sub profile", trace);
  Profiles out;
  if (!UsableTrackCounts(param, tag)) return out;
  for (int32_t i = 0; i < param.audio_track_count; ++i) {
    const AudioTrackParam& a = param.audio_tracks[i];
    if (FirstSsrc(a) == 0) {
      NETSDK_LOGE(tag, "audio receive track, empty ssrc, i=%d, msid=%s", i,
                  a.track_label.c_str());
      continue;
    }
    std::shared_ptr<QosTrack> track = MakeAudioTrack(msg, a, false);
    // A missing factory or a failed creation is logged and the track is still returned, with an
    // empty decoder. The factory has to be set before receive streams are added for their tracks
    // to get one.
    if (audio_decoder_factory_) {
      track->audio_decoder =
          audio_decoder_factory_->Create(track->codec, a.sample_rate, a.channels, a.aac_profile,
                                         track->track_label, track->ssrc);
      if (!track->audio_decoder) NETSDK_LOGE(tag, "audio decoder create failed");
    } else {
      NETSDK_LOGE(tag, "audio decoder factory is null");
    }
    zidu_stream_config_t c;
    FillProfile(track.get(), msg.audio_exts, false, &c);
    NETSDK_LOGI(tag,
                "qos sub audio, ssrc=%u, msid=%s, codecname=%s, sample rate=%u, channels=%u, "
                "ext size=%zu",
                c.ssrc, c.msid, c.codec_name, c.sample_rate,
                static_cast<uint32_t>(track->channels), msg.audio_exts.size());
    out.configs.push_back(c);
    out.tracks.push_back(std::move(track));
  }
  for (int32_t j = 0; j < param.video_track_count; ++j) {
    const VideoTrackParam& v = param.video_tracks[j];
    if (FirstSsrc(v) == 0) {
      NETSDK_LOGE(tag, "video receive track, empty ssrc, j=%d, msid=%s", j,
                  v.track_label.c_str());
      continue;
    }
    std::shared_ptr<QosTrack> track = MakeVideoTrack(msg, v, false);
    zidu_stream_config_t c;
    FillProfile(track.get(), msg.video_exts, false, &c);
    NETSDK_LOGI(tag,
                "qos sub video, ssrc=%u, msid=%s, codec_name=%s, ext size=%zu, ltr=%d, scc=%d, "
                "rcc=%d",
                c.ssrc, c.msid, c.codec_name, msg.video_exts.size(), c.ltr, c.scc, c.rcc);
    out.configs.push_back(c);
    out.tracks.push_back(std::move(track));
  }
  return out;
}

void RuzuzurQos::AddSendStream(const StreamMsgBase& msg, const std::string& trace) {
  msg.param.PrintWithTitle("Qos send stream", trace);
  Profiles profiles = GenerateQosPubProfile(msg, trace);
  // Reached both for refused track counts and for a description in which no track has an ssrc.
  // Nothing has been stored or sent to the engine at this point.
  if (profiles.configs.empty() || profiles.tracks.empty()) {
    NETSDK_LOGE(trace.c_str(), "add send stream fail for null profile");
    return;
  }
  // The tracks go into the maps before the engine hears of the streams, so a lookup made during
  // the engine call already finds them.
  for (const TrackRef& track : profiles.tracks) InsertTrack(track);
  zidu_update_stream(engine_, profiles.configs.data(),
                     static_cast<int16_t>(profiles.configs.size()), kZiduStreamOpAdd);
}

void RuzuzurQos::AddReceiveStream(const StreamMsgBase& msg, const std::string& trace) {
  msg.param.PrintWithTitle("Qos receive stream", trace);
  Profiles profiles = GenerateQosSubProfile(msg, trace);
  if (profiles.configs.empty() || profiles.tracks.empty()) {
    NETSDK_LOGE(trace.c_str(), "add receive stream fail for null profile");
    return;
  }
  for (const TrackRef& track : profiles.tracks) InsertTrack(track);
  zidu_update_receive_streams(engine_, profiles.configs.data(),
                              static_cast<uint32_t>(profiles.configs.size()), kZiduStreamOpAdd);
  // Comes last, when the tracks are in the maps and the engine has the streams.
  ProcessCachedRtpPackets(trace);
}

// Finds stored tracks of one direction and url whose ssrc is not in the fresh description: with
// 10, 11 and 12 stored and 11, 12 and 13 fresh, the result is 10. The url must be passed without
// its query. Returning shared pointers lets the caller work on the tracks after lock_ is released.
std::vector<RuzuzurQos::TrackRef> RuzuzurQos::TracksLeaving(const std::string& url,
                                                            const Profiles& fresh,
                                                            bool published) {
  std::vector<TrackRef> leaving;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [ssrc, track] : tracks_by_ssrc_) {
    if (!track || (track->is_published != 0) != published) continue;
    // An inactive published track has already been suspended, and skipping it avoids a second
    // suspend. Received tracks are deleted rather than suspended, so the test does not apply to
    // them.
    if (published && !track->active) continue;
    if (UrlWithoutQuery(track->url) != url) continue;
    // The init capture copies the ssrc because C++17 does not let a lambda capture a structured
    // binding directly.
    const auto same = [ssrc = ssrc](const TrackRef& t) { return t->ssrc == ssrc; };
    if (std::any_of(fresh.tracks.begin(), fresh.tracks.end(), same)) continue;
    leaving.push_back(track);
  }
  return leaving;
}

// Brings the published tracks of one url in line with a new description. Tracks that left are
// suspended and stay in the maps; fresh ones are added when unknown, updated when active and
// resumed when suspended.
void RuzuzurQos::UpdateSendStream(const StreamMsgBase& msg, const std::string& trace) {
  const char* tag = trace.c_str();
  msg.param.PrintWithTitle("Qos update send stream", trace);
  Profiles profiles = GenerateQosPubProfile(msg, trace);
  // Returns before the suspend step, so a description without a usable track leaves the present
  // tracks running.
  if (profiles.configs.empty() || profiles.tracks.empty()) {
    NETSDK_LOGW(tag, "update send stream for null profile");
    return;
  }
  const std::string url = UrlWithoutQuery(msg.param.url);
  // Active tracks of this url that left the description.
  const std::vector<TrackRef> leaving = TracksLeaving(url, profiles, true);
  for (const TrackRef& track : leaving) {
    zidu_stream_config_t c;
    uint32_t saved = 0;
    {
      // Copies what is needed under the lock and lets go before the engine call. std::mutex is not
      // recursive, so a callback that took lock_ on the same thread during the call would
      // deadlock.
      std::lock_guard<std::mutex> lock(lock_);
      c = ProfileOf(*track);
      saved = track->last_audio_timestamp;
    }
    zidu_update_stream(engine_, &c, 1, kZiduStreamOpSuspend);
    NETSDK_LOGI(tag, "repub unactive track, ssrc=%u msid=%s save_sample_count=%u url=%s",
                c.ssrc, c.msid, saved, RedactUrl(msg.param.url).c_str());
    std::lock_guard<std::mutex> lock(lock_);
    track->active = 0;
    // Reads the timestamp again instead of reusing `saved`, because it can have moved on during
    // the engine call. The stored count can therefore differ from the logged one.
    track->saved_sample_count = track->last_audio_timestamp;
  }

  for (size_t i = 0; i < profiles.tracks.size(); ++i) {
    const TrackRef& fresh = profiles.tracks[i];
    zidu_stream_config_t c = profiles.configs[i];
    // The lookup ignores the url: a known ssrc is updated or resumed, not added a second time.
    TrackRef known = FindBySsrc(fresh->ssrc);
    if (!known) {
      zidu_update_stream(engine_, &c, 1, kZiduStreamOpAdd);
      NETSDK_LOGI(tag, "repub %s track, ssrc=%u msid=%s url=%s", "add", fresh->ssrc,
                  fresh->track_label.c_str(), RedactUrl(msg.param.url).c_str());
      InsertTrack(fresh);
      continue;
    }
    bool active = false;
    uint32_t saved = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      active = known->active != 0;
      saved = known->saved_sample_count;
    }
    if (active) {
      zidu_update_stream(engine_, &c, 1, kZiduStreamOpUpd);
      NETSDK_LOGI(tag, "repub update track, ssrc=%u msid=%s sample_count=%d", fresh->ssrc,
                  fresh->track_label.c_str(), static_cast<int32_t>(saved));
      std::lock_guard<std::mutex> lock(lock_);
      // Has to be taken before UpdateProtocolData overwrites the two fields it is built from.
      const TrackKey old_key{known->stream_id, known->track_label};
      UpdateProtocolData(known.get(), *fresh);
      const TrackKey new_key{known->stream_id, known->track_label};
      // Moves the track to its new name. If stream 5 changes its label from "mic" to "voice", the
      // entry {5, "mic"} goes and {5, "voice"} is added. Without this, FindByName would still
      // answer to the old label.
      if (old_key != new_key) {
        auto it = tracks_by_name_.find(old_key);
        // The old name can belong to a different track, since InsertTrack keeps the first holder
        // of a name; the comparison keeps that entry from being erased.
        if (it != tracks_by_name_.end() && it->second == known) tracks_by_name_.erase(it);
        tracks_by_name_.emplace(new_key, known);
      }
    } else {
      zidu_update_stream(engine_, &c, 1, kZiduStreamOpResume);
      NETSDK_LOGI(tag, "repub %s track, ssrc=%u msid=%s url=%s", "resume", fresh->ssrc,
                  fresh->track_label.c_str(), RedactUrl(msg.param.url).c_str());
      std::lock_guard<std::mutex> lock(lock_);
      known->active = 1;
    }
  }
  NETSDK_LOGI(tag, "update send stream for good");
}

// Unlike published tracks, received tracks that left the description are deleted from the engine
// and the maps, so one that returns later is added as new with a new decoder.
void RuzuzurQos::UpdateReceiveStream(const StreamMsgBase& msg, const std::string& trace) {
  const char* tag = trace.c_str();
  Profiles profiles = GenerateQosSubProfile(msg, trace);
  if (profiles.configs.empty() || profiles.tracks.empty()) {
    NETSDK_LOGW(tag, "update receive stream for null profile");
    return;
  }
  const std::string url = UrlWithoutQuery(msg.param.url);
  const std::vector<TrackRef> leaving = TracksLeaving(url, profiles, false);
  for (const TrackRef& track : leaving) {
    const zidu_stream_config_t c = ProfileOf(*track);
    zidu_update_receive_streams(engine_, &c, 1, kZiduStreamOpDel);
    NETSDK_LOGI(tag, "resub delete track, ssrc=%u msid=%s url=%s", track->ssrc,
                track->track_label.c_str(), RedactUrl(msg.param.url).c_str());
    // EraseTrack takes lock_ itself, so it must run before the guard below; the other way round
    // the thread would wait for itself. The shared pointer in `leaving` keeps the track alive for
    // the decoder release.
    EraseTrack(track->ssrc);
    std::lock_guard<std::mutex> lock(lock_);
    track->audio_decoder.reset();
  }
  for (size_t i = 0; i < profiles.tracks.size(); ++i) {
    const TrackRef& fresh = profiles.tracks[i];
    // A known track carries on with its stored object and decoder. The fresh track, with the
    // decoder just made for it, is discarded when `profiles` goes out of scope.
    if (FindBySsrc(fresh->ssrc)) {
      NETSDK_LOGI(tag, "resub saved track, ssrc=%u msid=%s url=%s", fresh->ssrc,
                  fresh->track_label.c_str(), RedactUrl(msg.param.url).c_str());
      continue;
    }
    const zidu_stream_config_t c = profiles.configs[i];
    zidu_update_receive_streams(engine_, &c, 1, kZiduStreamOpAdd);
    NETSDK_LOGI(tag, "resub add track, ssrc=%u msid=%s url=%s", fresh->ssrc,
                fresh->track_label.c_str(), RedactUrl(msg.param.url).c_str());
    InsertTrack(fresh);
  }
  NETSDK_LOGI(tag, "update receive stream for good");
  ProcessCachedRtpPackets(trace);
}

// Works in two steps: collect under lock_, then call the engine without it. Urls are compared up
// to the "?", so "a?x=1" also removes tracks stored with "a?x=2". Suspended tracks match too,
// since the active mark is not tested.
void RuzuzurQos::RemoveSendStream(const std::string& url, const std::string& trace) {
  const char* tag = trace.c_str();
  NETSDK_LOGI(tag, "remove send stream, url=%s", RedactUrl(url).c_str());
  const std::string bare = UrlWithoutQuery(url);
  std::vector<uint32_t> ssrcs;
  std::vector<TrackRef> matching;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [ssrc, track] : tracks_by_ssrc_) {
      ssrcs.push_back(ssrc);
      if (track && track->is_published && UrlWithoutQuery(track->url) == bare) {
        matching.push_back(track);
      }
    }
  }
  // Goes through the ssrcs of the whole map, not just those of the matching tracks.
  for (uint32_t ssrc : ssrcs) DropCachedRtp(ssrc);
  for (const TrackRef& track : matching) {
    zidu_stream_config_t c = ProfileOf(*track);
    NETSDK_LOGI(tag, "remove send track, msid=%s, type=%d, ssrc=%u, pt=%d",
                track->track_label.c_str(), track->track_type, track->ssrc,
                track->first_media_payload_type);
    // The engine drops the stream before the track leaves the maps, so a lookup during this call
    // still finds it.
    zidu_update_stream(engine_, &c, 1, kZiduStreamOpDel);
    EraseTrack(track->ssrc);
  }
}

// Same steps as RemoveSendStream for the received direction, followed by the release of the audio
// decoder.
void RuzuzurQos::RemoveReceiveStream(const std::string& url, const std::string& trace) {
  const char* tag = trace.c_str();
  NETSDK_LOGI(tag, "remove recv stream, url=%s", RedactUrl(url).c_str());
  const std::string bare = UrlWithoutQuery(url);
  std::vector<uint32_t> ssrcs;
  std::vector<TrackRef> matching;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [ssrc, track] : tracks_by_ssrc_) {
      ssrcs.push_back(ssrc);
      if (track && !track->is_published && UrlWithoutQuery(track->url) == bare) {
        matching.push_back(track);
      }
    }
  }
  for (uint32_t ssrc : ssrcs) DropCachedRtp(ssrc);
  for (const TrackRef& track : matching) {
    const zidu_stream_config_t c = ProfileOf(*track);
    NETSDK_LOGI(tag, "remove recv track, msid=%s, type=%d, ssrc=%u, pt=%d",
                track->track_label.c_str(), track->track_type, track->ssrc,
                track->first_media_payload_type);
    zidu_update_receive_streams(engine_, &c, 1, kZiduStreamOpDel);
    EraseTrack(track->ssrc);
    std::lock_guard<std::mutex> lock(lock_);
    // Done after the engine has been told to delete the stream. Resetting it here frees the
    // decoder reference even if someone else still holds the track.
    track->audio_decoder.reset();
  }
}

// Translates a typed message into the engine's flat notify record. The record points into vectors
// local to each branch, so those pointers are valid for the duration of the zidu_on_notify call
// and no longer.
void RuzuzurQos::OnReceivedNotify(const rtc::scoped_refptr<QosMsgParamBase>& param) {
  if (!param) return;
  notify_event_info info = EmptyNotifyRecord();
  switch (param->param_type) {
    case QosMsgParamBase::kUpStream: {
      // The type mark and the real class must agree; a message whose mark does not fit its class
      // is dropped without reaching the engine.
      const auto* up = dynamic_cast<const QosMsgParamUpStream*>(param.get());
      if (!up) return;
      notify_event_info::Upstream& out = info.upstream;
      out.rtt_ms = up->rtt_ms;
      out.loss_rate = up->loss_rate;
      out.audio_bw_kbps = up->audio_bw_kbps;
      out.video_bw_large_kbps = up->video_bw_large_kbps;
      out.video_bw_small_kbps = up->video_bw_small_kbps;
      out.video_bw_super_kbps = up->video_bw_super_kbps;
      out.video_bw_screen_kbps = up->video_bw_screen_kbps;
      CopyBounded(out.consumer_id, up->consumer_id, kVornTextMax);
      out.msg_code = up->msg_code;
      std::vector<QosStreamInfo> streams;
      streams.reserve(std::min<size_t>(up->streams.size(), kVornMaxEntries));
      // The streams come as key and value pairs, while StreamInfoEntries takes a plain range, so
      // the values are copied out first. Stopping at the limit here avoids copying entries that
      // would be cut anyway.
      for (const auto& [ssrc, s] : up->streams) {
        if (streams.size() >= kVornMaxEntries) break;
        streams.push_back(s);
      }
      std::vector<zidu_stream_info_t> entries = StreamInfoEntries(streams);
      // An empty list is passed as a null pointer with count 0, because data() of an empty vector
      // need not be null.
      out.stream_info = entries.empty() ? nullptr : entries.data();
      out.stream_info_count = static_cast<uint32_t>(entries.size());
      NETSDK_LOGD("",
                  "notify upstream : rtt_ms[%d], loss_rate[%d], audio_bw_kbps[%d], "
                  "video_bw_small_kbps[%d], video_bw_large_kbps[%d], video_bw_super_kbps[%d] "
                  "video_bw_screen_kbps[%d] consumer_id[%s] msg_code[%d] streams_info_num[%d]",
                  out.rtt_ms, out.loss_rate, out.audio_bw_kbps, out.video_bw_small_kbps,
                  out.video_bw_large_kbps, out.video_bw_super_kbps, out.video_bw_screen_kbps,
                  out.consumer_id, out.msg_code, static_cast<int32_t>(out.stream_info_count));
      for (const zidu_stream_info_t& e : entries) {
        NETSDK_LOGD("", "notify upstream stream: ssrc=%u, msid=%s, level=%d, alloc_bw=%d", e.ssrc,
                    e.msid, e.stream_type_level, e.alloc_bw);
      }
      zidu_on_notify(engine_, kNotifyEventUpstream, info);
      return;
    }
    case QosMsgParamBase::kDownStream: {
      const auto* down = dynamic_cast<const QosMsgParamDownStream*>(param.get());
      if (!down) return;
      notify_event_info::Downstream& out = info.downstream;
      out.msg_code = down->msg_code;
      CopyBounded(out.url, down->url, kVornTextMax);
      out.pub_rtt_ms = down->pub_rtt;
      out.pub_loss_rate = down->pub_loss_rate;
      out.pub_total_bw = down->pub_total_bw;
      // `pub` and `sub` are separate vectors that both live to the end of this branch, since the
      // record points into both when the engine is called.
      std::vector<zidu_stream_info_t> pub = StreamInfoEntries(down->pub_streams);
      out.pub_stream_info = pub.empty() ? nullptr : pub.data();
      out.pub_stream_info_count = static_cast<uint32_t>(pub.size());
      out.sub_rtt_ms = down->sub_rtt;
      out.sub_total_bw = down->sub_total_bw;
      out.sub_loss_rate = down->sub_loss_rate;
      std::vector<zidu_stream_info_t> sub = StreamInfoEntries(down->sub_streams);
      out.sub_stream_info = sub.empty() ? nullptr : sub.data();
      out.sub_stream_info_count = static_cast<uint32_t>(sub.size());
      zidu_on_notify(engine_, kNotifyEventDownstream, info);
      return;
    }
    case QosMsgParamBase::kModifyCodec: {
      const auto* mod = dynamic_cast<const QosMsgParamModifyCodec*>(param.get());
      // Without an msid there is no track to apply the change to, so the message is dropped.
      if (!mod || mod->msid.empty()) return;
      notify_event_info::ModifyCodec& out = info.modify_codec;
      CopyBounded(out.msid, mod->msid, kVornTextMax);
      // Types 1 to 3 pass through and other values become 0, so a type of 4 is sent as 0.
      out.scc_switch = mod->type >= 1 && mod->type <= 3 ? mod->type : 0;
      out.rcc_switch = mod->remove_ns == 1 ? 1 : 0;
      out.extra = mod->modify_codec_max_qp;
      NETSDK_LOGD("", "notify modify codec msid[%s] type[%d] remove_ns[%d] modify_codec_max_qp[%d]",
                  out.msid, static_cast<int32_t>(out.scc_switch),
                  static_cast<int32_t>(out.rcc_switch), static_cast<int32_t>(out.extra));
      zidu_on_notify(engine_, kNotifyEventModifyCodec, info);
      return;
    }
    case QosMsgParamBase::kSubInfo: {
      const auto* sub = dynamic_cast<const QosMsgParamSubInfo*>(param.get());
      if (!sub) return;
      const size_t n = std::min<size_t>(sub->msids.size(), kVornMaxEntries);
      std::vector<std::string> texts;
      texts.reserve(n);
      std::string joined;
      for (size_t i = 0; i < n; ++i) {
        // Cuts each id to the text limit, and the copy gives the engine a mutable, terminated
        // string without touching the message.
        texts.push_back(sub->msids[i].substr(0, kVornTextMax));
        if (i) joined += ",";
        joined += texts.back();
      }
      std::vector<char*> pointers;
      pointers.reserve(n);
      // Pointers are taken once `texts` is complete. Short strings can keep their characters
      // inside the string object, so growth of the vector after this point would leave the
      // pointers dangling.
      for (std::string& t : texts) pointers.push_back(t.data());
      info.video_sub.track_ids = pointers.empty() ? nullptr : pointers.data();
      info.video_sub.count = pointers.size();
      NETSDK_LOGI("", "notify sub video: qos receive sub info track size is %d string is %s",
                  static_cast<int32_t>(n), joined.c_str());
      zidu_on_notify(engine_, kNotifyEventVideoSub, info);
      return;
    }
    default:
      return;
  }
}

// Removes the tracks from the engine and forgets them, while the engine, its settings and its
// callbacks stay, so streams can be added again afterwards.
void RuzuzurQos::Reset() {
  NETSDK_LOGI("", "reset ruzuzurQos, handler=%p, ssrc size=%zu", static_cast<void*>(engine_),
              track_count());
  // The cache and its order list are cleared together, so that the order does not refer to entries
  // that are gone.
  rtp_cache_.clear();
  rtp_cache_order_.clear();
  std::vector<TrackRef> tracks;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [ssrc, track] : tracks_by_ssrc_) {
      if (track) tracks.push_back(track);
    }
    for (const auto& [key, track] : tracks_by_name_) {
      // Adds tracks that are reachable by name alone and skips those already collected, so the
      // engine gets one delete per track object.
      if (track && std::find(tracks.begin(), tracks.end(), track) == tracks.end()) {
        tracks.push_back(track);
      }
    }
  }
  for (const TrackRef& track : tracks) {
    NETSDK_LOGI("", "remove ssrc=%u, stream id=%d, msid=%s, track type=%d, is pub=%d",
                track->ssrc, track->stream_id, track->track_label.c_str(), track->track_type,
                track->is_published);
    zidu_stream_config_t c = ProfileOf(*track);
    // The engine has separate calls for sent and received streams, so the direction stored on the
    // track picks the one for the delete.
    if (track->is_published) {
      zidu_update_stream(engine_, &c, 1, kZiduStreamOpDel);
    } else {
      zidu_update_receive_streams(engine_, &c, 1, kZiduStreamOpDel);
      std::lock_guard<std::mutex> lock(lock_);
      track->audio_decoder.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Cleared after the engine deletes, and both under one lock, so that another thread does not
    // find a track in one map and miss it in the other.
    tracks_by_ssrc_.clear();
    tracks_by_name_.clear();
  }
  last_stats_ms_ = 0;
}

// emplace keeps an existing entry, so a second track with a known ssrc does not replace the first
// in that map, though it can still enter the name map under a new label. A null track is ignored.
void RuzuzurQos::InsertTrack(const TrackRef& track) {
  if (!track) return;
  std::lock_guard<std::mutex> lock(lock_);
  tracks_by_ssrc_.emplace(track->ssrc, track);
  tracks_by_name_.emplace(TrackKey{track->stream_id, track->track_label}, track);
}

void RuzuzurQos::EraseTrack(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_ssrc_.find(ssrc);
  if (it == tracks_by_ssrc_.end()) return;
  // Copied before the erase, because the iterator is invalid afterwards and the name key still has
  // to be read from the track.
  const TrackRef track = it->second;
  tracks_by_ssrc_.erase(it);
  if (!track) return;
  auto named = tracks_by_name_.find(TrackKey{track->stream_id, track->track_label});
  // Erases the name entry if it points to this same track; another track may hold that name.
  if (named != tracks_by_name_.end() && named->second == track) tracks_by_name_.erase(named);
}

// The shared pointer keeps the track alive if it is removed meanwhile, but lock_ is released on
// return, so changing its fields needs the lock again. An unknown ssrc gives null.
RuzuzurQos::TrackRef RuzuzurQos::FindBySsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_ssrc_.find(ssrc);
  return it == tracks_by_ssrc_.end() ? nullptr : it->second;
}

// Needs an exact match of both stream id and label, and gives null otherwise. When two inserted
// tracks shared a name, this returns the first.
RuzuzurQos::TrackRef RuzuzurQos::FindByName(int32_t stream_id, const std::string& track_label) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tracks_by_name_.find(TrackKey{stream_id, track_label});
  return it == tracks_by_name_.end() ? nullptr : it->second;
}

// Takes lock_, so it must not be called with the lock held. It counts the ssrc map, which leaves
// out a track that is stored by name alone.
size_t RuzuzurQos::track_count() {
  std::lock_guard<std::mutex> lock(lock_);
  return tracks_by_ssrc_.size();
}

std::shared_ptr<QosTrack> RuzuzurQos::FindTrack(uint32_t ssrc) { return FindBySsrc(ssrc); }

}  // namespace mirel
