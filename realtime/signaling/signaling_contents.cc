/*
 * Translates between the SDK's StreamParam and the track records of a vorn mini SDP, in both
 * directions. On the way out, the Build functions walk the tracks and hand them to
 * RtcpAppAddAudioConfig and RtcpAppAddVideoConfig, which in stream modes 0 and 1 first rewrite the
 * payload list inside the caller's track and then append a record built from it. On the way in,
 * ParseSdpToStreamParam appends the active records to a param whose stream_mode must already be
 * set, because the mode and the header version decide how an audio payload type is read. The
 * remaining functions map codec numbers, header extension pairs and result codes between the two
 * sides.
 */
#include "realtime/signaling/signaling_contents.h"

#include <algorithm>

#include "foundation/utils/safe_mem_copy.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/redact_url.h"

namespace mirel {
namespace {

using vorn::Bytes;
using vorn::RtcpAppAudioTrack;
using vorn::RtcpAppMiniSdp;
using vorn::RtcpAppSdpHeader;
using vorn::RtcpAppVideoTrack;

constexpr int32_t kCodecPcma = 1002;  // static RTP payload type 8
constexpr int32_t kCodecPcmu = 1003;  // static RTP payload type 0
// Used for audio tracks. Video in stream mode 0 takes 127 for its main payload, so a payload type
// has a meaning only together with the kind of track.
constexpr uint8_t kRedPt = 127;
constexpr char kLargeCameraLabel[] = "varne_video_camera_large";

// Overwrites the list from slot 0 without a bound check, so the caller must pass no more than
// kMaxPayloads entries; the longest list here has three. Slots past the new count keep their old
// values.
void SetPayloads(MediaTrackInfo* info, std::initializer_list<PayloadEntry> entries) {
  info->payload_count = 0;
  for (const PayloadEntry& e : entries) info->payloads[info->payload_count++] = e;
}

// Stream modes other than 0 and 1 keep the payload count the caller supplied, so it is clamped
// before a loop uses it as an index limit.
int PayloadCount(const MediaTrackInfo& info) { return std::clamp<int32_t>(info.payload_count, 0, kMaxPayloads); }

// Payload type of an audio track in stream mode 0 with a mini SDP before
// version 2.
uint8_t ClassicAudioPt(const AudioTrackParam& t) {
  // This mapping and the kClassic table in ParseAudioTrack must agree, since the far end recovers
  // codec, rate and channels from the number alone. Stereo is told apart only at 48000 Hz: 115
  // against 111. Zero is both the PCMU type and the result for a combination without an entry.
  if (t.codec == kCodecOpus) {
    if (t.sample_rate == 8000) return 112;
    if (t.sample_rate == 16000) return 96;
    if (t.sample_rate == 48000) return t.channels == 2 ? 115 : 111;
    return 0;
  }
  if (t.codec == kCodecG722) return 9;
  if (t.codec == kCodecPcma) return 8;
  return 0;
}

// A rate in kbit/s units of 1024 bit/s, low 16 bits.
void AppendRate(Bytes* b, uint32_t bps) { vorn::AppendU16(b, static_cast<uint16_t>(bps / 1024)); }

// The SDP header the publish and subscribe builders fill.
void FillBuilderHeader(RtcpAppSdpHeader* h) {
  // Version 1 is below 2, so tracks added to an SDP that carries this header in stream mode 0 get
  // their payload type from ClassicAudioPt.
  h->valid = true;
  h->version = 1;
  h->attributes.attr1 = {'2', '0'};
  h->item4 = {0x80};
}

// Works on a flat list of type and id bytes in turn. The first id for a type wins: with {1, 3} in
// the list, a pair of type 1 and id 5 is dropped.
void AppendPairs(const std::vector<RtpHeaderExtensionPair>& pairs, const char* what, Bytes* rtp_ext) {
  NETSDK_LOGI("", "build rtp-ext for %s, size=%zu", what, pairs.size());
  for (const RtpHeaderExtensionPair& pair : pairs) {
    NETSDK_LOGI("", "build rtp-ext for %s, type=%d, id=%u", what, pair.type, pair.id);
    const uint8_t type = static_cast<uint8_t>(pair.type);
    bool present = false;
    // Only even positions hold types. In {1, 3} the 3 is an id, so it does not block a new pair of
    // type 3.
    for (size_t i = 0; i + 1 < rtp_ext->size(); i += 2) present |= (*rtp_ext)[i] == type;
    if (present) continue;
    rtp_ext->push_back(type);
    rtp_ext->push_back(pair.id);
  }
}

// Guards the accesses to media_track_infos[0]. It looks at the info list, not at payload_count, so
// a track with one info and no payloads still passes.
bool HasPayloads(const TrackParam& t) { return !t.media_track_infos.empty(); }

// Publish and subscribe updates differ in one rule: a subscribe update also sends tracks without
// media info, as records that carry little more than the label, while a publish update leaves them
// out.
void BuildUpdParam(vorn::RtcpAppUpdateParam* block, StreamMsgBase* msg, bool subscribe, const std::string& tag) {
  StreamParam& param = msg->param;
  block->url = param.url;
  for (const StreamUpdateEntry& e : msg->update_list) {
    NETSDK_LOGI(tag.c_str(), "cmd_type=%d, msid=%s", static_cast<int>(std::min<uint32_t>(e.cmd_type, 3)), e.msid.c_str());
    // Commands 0 to 2 are sent and higher ones are dropped. The cap at 3 above affects only the
    // logged number.
    if (e.cmd_type > 2) continue;
    Bytes value;
    // The command byte is followed directly by the msid text with no separator or length, so
    // command 1 with msid "cam" takes four bytes.
    value.push_back(static_cast<uint8_t>(e.cmd_type));
    value.insert(value.end(), e.msid.begin(), e.msid.end());
    block->msids.push_back(std::move(value));
  }
  // The counts are clamped because they index fixed track arrays; a negative count means no
  // tracks.
  const int audios = std::clamp(param.audio_track_count, 0, kMaxTracks);
  const int videos = std::clamp(param.video_track_count, 0, kMaxTracks);
  if (subscribe) {
    NETSDK_LOGI(tag.c_str(), "sub upd msid size=%zu, audio num=%d, video num=%d", block->msids.size(), audios, videos);
  } else {
    NETSDK_LOGI(tag.c_str(), "sub upd msid size=%zu", block->msids.size());
  }
  for (int i = 0; i < audios; ++i) {
    if (subscribe || HasPayloads(param.audio_tracks[i]))
      RtcpAppAddAudioConfig(param.stream_mode, &param.audio_tracks[i], &block->sdp);
  }
  for (int i = 0; i < videos; ++i) {
    if (subscribe || HasPayloads(param.video_tracks[i]))
      RtcpAppAddVideoConfig(param.stream_mode, &param.video_tracks[i], &block->sdp);
  }
  param.PrintWithTitle(subscribe ? "Siganling build sub update param" : "Siganling build pub update param", tag);
}

// Reads big-endian bits with a bound.
class BitReader {
 public:
  // Keeps only a pointer, so the data must outlive the reader.
  BitReader(const uint8_t* data, size_t length) : data_(data), bits_(length * 8) {}
  // A read that would pass the end fails without moving the position or touching the output. The
  // value is gathered in 32 bits, so count must not exceed 32.
  bool Read(int count, uint32_t* out) {
    if (pos_ + static_cast<size_t>(count) > bits_) return false;
    uint32_t v = 0;
    // Takes the highest bit of a byte first: reading 5 bits from 0x12 (00010010) gives 00010,
    // which is 2.
    for (int i = 0; i < count; ++i, ++pos_) v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    *out = v;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
};

void ParseAudioTrack(const RtcpAppAudioTrack& rec, bool classic_pt, AudioTrackParam* t, const std::string& tag) {
  // AAC configuration: only what fits the track's field is kept.
  const size_t aac_size = rec.aac_config.size();
  // An oversized configuration is dropped whole rather than cut. With length 0 the AAC branch
  // below fails to parse it and falls back to the values in codec_info.
  if (aac_size > static_cast<size_t>(kMaxAacConfigLen)) {
    NETSDK_LOGW(tag.c_str(), "aac config too long, size=%zu, track=%s", aac_size, rec.msid.c_str());
    t->aac_config_len = 0;
  } else {
    avbase::SafeMemCopy(t->aac_config, kMaxAacConfigLen, rec.aac_config.data(), static_cast<uint32_t>(aac_size));
    t->aac_config_len = static_cast<int32_t>(aac_size);
  }
  t->track_label = rec.msid;
  MediaTrackInfo info;
  info.ssrc = rec.ssrc;
  info.payloads[info.payload_count++] = PayloadEntry{kPayloadAudio, rec.pt};
  // The redundancy payload is accepted only in the form the builder writes: a leading 1, then the
  // payload type.
  if (rec.red.size() >= 2 && rec.red[0] == 1) info.payloads[info.payload_count++] = PayloadEntry{kPayloadRed, rec.red[1]};
  t->media_track_infos.assign(1, info);

  if (classic_pt) {
    struct Classic {
      uint8_t pt;
      int32_t codec;
      int32_t rate;
      int32_t channels;
    };
    // The inverse of ClassicAudioPt. A payload type that is not listed leaves codec, rate and
    // channels as they were in the track.
    static const Classic kClassic[] = {{0, kCodecPcmu, 8000, 1},    {8, kCodecPcma, 8000, 1},
                                       {9, kCodecG722, 8000, 1},    {112, kCodecOpus, 8000, 1},
                                       {96, kCodecOpus, 16000, 1},  {111, kCodecOpus, 48000, 1},
                                       {115, kCodecOpus, 48000, 2}};
    for (const Classic& c : kClassic) {
      if (c.pt != rec.pt) continue;
      t->codec = c.codec;
      t->sample_rate = c.rate;
      t->channels = c.channels;
    }
  } else {
    const vorn::RtcpAppCodecInfo ci = vorn::ParseCodecInfo(rec.codec_info);
    // The uint8_t type matters: it selects the overload that maps a wire code to an SDK codec. An
    // empty codec_info gives 0, which that overload logs and maps to 0.
    const uint8_t wire_codec = rec.codec_info.empty() ? 0 : rec.codec_info[0];
    t->codec = GetAudioCodecType(wire_codec);
    t->sample_rate = static_cast<int32_t>(ci.sample_rate);
    t->channels = ci.channels;
    // For AAC the configuration bytes take precedence over codec_info, so they must have been
    // copied into the track before this point. The profile is the object type minus one: AAC LC,
    // object type 2, gives 1, the same as the fallback.
    if (t->codec == kCodecAac) {
      AacAudioConfig aac;
      if (ParseAudioSpecificConfig(t->aac_config, static_cast<size_t>(t->aac_config_len), &aac)) {
        t->aac_profile = aac.object_type - 1;
        t->sample_rate = aac.sample_rate;
        t->channels = aac.channels;
      } else {
        t->channels = ci.channels ? ci.channels : 1;
        t->sample_rate = ci.sample_rate ? static_cast<int32_t>(ci.sample_rate) : 48000;
        t->aac_profile = 1;
      }
    }
  }
  // The field counts units of 1024 bit/s, so 62 becomes 63488.
  t->bitrate_bps = static_cast<uint32_t>(vorn::ParseAbps(rec.abps).max_rate) * 1024;
  // Six bytes is what RtcpAppAddAudioConfig writes: two for the rate and four zeros. A shorter
  // field is only logged.
  if (rec.abps.size() < 6) NETSDK_LOGI(tag.c_str(), "audio has no rateinfo, track=%s, ssrc=%u", rec.msid.c_str(), rec.ssrc);
}

void ParseVideoTrack(const RtcpAppVideoTrack& rec, VideoTrackParam* t, const std::string& tag) {
  bool scc = false;
  t->codec = GetVideoCodecType(rec.codec, &scc);
  t->scc = scc;
  t->track_label = rec.msid;
  t->ltr = rec.ltr != 0;
  t->rcc = rec.rcc;
  MediaTrackInfo info;
  info.ssrc = rec.ssrc;
  info.payloads[info.payload_count++] = PayloadEntry{kPayloadVideo, rec.pt};
  const vorn::RtcpAppTransConfig tc = vorn::ParseTransConfig(rec.trans_config);
  // The second video payload needs both the flag in trans_config and a full fec_trans of ten
  // bytes: the leading 2, the payload type and two 4-byte SSRCs.
  if (tc.fec && rec.fec_trans.size() >= 10 && rec.fec_trans[0] == 2)
    info.payloads[info.payload_count++] = PayloadEntry{kPayloadVideo2, rec.fec_trans[1]};
  if (tc.red && rec.red.size() >= 2 && rec.red[0] == 1) {
    info.payloads[info.payload_count++] = PayloadEntry{kPayloadRed, rec.red[1]};
    NETSDK_LOGI(tag.c_str(), "video red, pt=%u", rec.red[1]);
  }
  t->media_track_infos.assign(1, info);
  // Parameter sets are passed on only when present, so an empty field does not overwrite what the
  // track already has.
  if (!rec.sps.empty()) t->SetSps(rec.sps.data(), static_cast<int32_t>(rec.sps.size()));
  if (!rec.pps.empty()) t->SetPps(rec.pps.data(), static_cast<int32_t>(rec.pps.size()));
  if (!rec.vps.empty()) t->SetVps(rec.vps.data(), static_cast<int32_t>(rec.vps.size()));
  // Seven bytes is the builder's layout: one leading byte, two for the rate and four zeros. With
  // less, the track keeps its earlier bitrate, unlike audio, where it is always overwritten.
  if (rec.msid_info.size() >= 7) {
    const vorn::RtcpAppRates r = vorn::ParseMsidInfo(rec.msid_info);
    NETSDK_LOGI(tag.c_str(), "video track, msid info: priority=%u, type=%u, max_rate=%u, min_rate=%u, avg_rate=%u",
                r.priority, r.type, r.max_rate, r.min_rate, r.avg_rate);
    t->bitrate_bps = static_cast<uint32_t>(r.max_rate) * 1024;
  }
}

}  // namespace

// Tracks without media info are left out. The param is not const because adding a track can
// rewrite its payload list, which the final print then shows.
void BuildPubParam(vorn::RtcpAppPubParam* block, StreamParam* param, const std::string& cookie,
                   const std::vector<RtpHeaderExtensionPair>& pairs, const std::string& tag) {
  block->url = param->url;
  block->stream_mode = static_cast<uint8_t>(param->stream_mode);
  for (int i = 0; i < std::clamp(param->audio_track_count, 0, kMaxTracks); ++i) {
    if (HasPayloads(param->audio_tracks[i]))
      RtcpAppAddAudioConfig(param->stream_mode, &param->audio_tracks[i], &block->sdp);
  }
  for (int i = 0; i < std::clamp(param->video_track_count, 0, kMaxTracks); ++i) {
    if (HasPayloads(param->video_tracks[i]))
      RtcpAppAddVideoConfig(param->stream_mode, &param->video_tracks[i], &block->sdp);
  }
  block->ext.cookie = cookie;
  block->ext.item3 = 1;
  // The header filled here is the one in the extension part; the header inside block->sdp is not
  // set by this function.
  FillBuilderHeader(&block->ext.sdp_header);
  AppendPairs(pairs, "pub", &block->ext.sdp_header.rtp_ext);
  param->PrintWithTitle("Siganling build pub param", tag);
}

// Every track is listed by label, audio before video, but SDP records are added only for tracks
// that have media info. If no track has any, the SDP header stays unfilled.
void BuildSubParam(vorn::RtcpAppSubParam* block, StreamParam* param, const std::string& cookie,
                   const std::vector<RtpHeaderExtensionPair>& pairs, const std::string& tag) {
  const int audios = std::clamp(param->audio_track_count, 0, kMaxTracks);
  const int videos = std::clamp(param->video_track_count, 0, kMaxTracks);
  block->url = param->url;
  block->item24 = 0;
  block->stream_mode = static_cast<uint8_t>(param->stream_mode);
  bool any_payloads = false;
  for (int i = 0; i < audios; ++i) {
    block->track_labels.push_back(param->audio_tracks[i].track_label);
    any_payloads |= HasPayloads(param->audio_tracks[i]);
  }
  for (int i = 0; i < videos; ++i) {
    block->track_labels.push_back(param->video_tracks[i].track_label);
    any_payloads |= HasPayloads(param->video_tracks[i]);
  }
  if (any_payloads) {
    // Must come before the tracks are added, because RtcpAppAddAudioConfig reads the version to
    // choose the payload type.
    FillBuilderHeader(&block->sdp.head);
    for (int i = 0; i < audios; ++i) {
      if (HasPayloads(param->audio_tracks[i]))
        RtcpAppAddAudioConfig(param->stream_mode, &param->audio_tracks[i], &block->sdp);
    }
    for (int i = 0; i < videos; ++i) {
      if (HasPayloads(param->video_tracks[i]))
        RtcpAppAddVideoConfig(param->stream_mode, &param->video_tracks[i], &block->sdp);
    }
  }
  block->ext.cookie = cookie;
  // The copy has to precede AppendPairs, or it would overwrite the extension list. The pairs
  // therefore reach only this copy, not block->sdp.head.
  block->ext.sdp_header = block->sdp.head;
  AppendPairs(pairs, "sub", &block->ext.sdp_header.rtp_ext);
  param->PrintWithTitle("Siganling build sub param", tag);
}

void BuildPubUpdParam(vorn::RtcpAppUpdateParam* block, StreamPubUpdateMsg* msg, const std::string& tag) {
  BuildUpdParam(block, msg, false, tag);
}

void BuildSubUpdParam(vorn::RtcpAppUpdateParam* block, StreamSubUpdateMsg* msg, const std::string& tag) {
  BuildUpdParam(block, msg, true, tag);
}

// Rewrites the track's payloads first and then builds the record from them, so the local track and
// the sent record agree. Modes other than 0 and 1 keep the payloads the caller set.
void RtcpAppAddAudioConfig(int32_t stream_mode, AudioTrackParam* track, RtcpAppMiniSdp* sdp) {
  const bool old_sdp = sdp->head.version < 2;
  if (HasPayloads(*track)) {
    MediaTrackInfo& info = track->media_track_infos[0];
    if (stream_mode == 1) {
      // In this mode AAC is sent without a redundancy payload, which also clears the 0x40 in
      // trans_config below.
      if (track->codec == kCodecAac) {
        SetPayloads(&info, {{kPayloadAudio, 99}});
      } else {
        SetPayloads(&info, {{kPayloadAudio, static_cast<uint8_t>(track->codec == kCodecG722 ? 9 : 99)},
                            {kPayloadRed, kRedPt}});
      }
    } else if (stream_mode == 0) {
      // From version 2 on all codecs share 88, as the parser then takes the codec from codec_info
      // instead of the payload type.
      const uint8_t pt = old_sdp ? ClassicAudioPt(*track) : 88;
      SetPayloads(&info, {{kPayloadAudio, pt}, {kPayloadRed, kRedPt}});
    }
  }

  RtcpAppAudioTrack rec;
  rec.valid = true;
  rec.active = track->active;
  rec.msid = track->track_label;
  // Without media info there is no SSRC or payload to describe, so the record carries just the
  // label, the active flag and fixed trans_config bytes.
  if (!HasPayloads(*track)) {
    NETSDK_LOGI("", "empty audio track, msid=%s", track->track_label.c_str());
    rec.trans_config = {0xD0, 0x40};
    sdp->audios.push_back(std::move(rec));
    return;
  }
  const MediaTrackInfo& info = track->media_track_infos[0];
  rec.ssrc = info.ssrc;
  // In-band FEC contributes 0x40 and DTX 0x10, so both together give 0x50. The byte is written for
  // every codec, not just Opus.
  const uint8_t opus = track->opus_dtx ? static_cast<uint8_t>((track->opus_inband_fec ? 64 : 0) + 0x10)
                                       : (track->opus_inband_fec ? 0x40 : 0x00);
  rec.opus_config = {opus};
  // A configuration that is too long is left out rather than truncated; the rest of the record is
  // still sent.
  if (track->aac_config_len > kMaxAacConfigLen) {
    NETSDK_LOGW("", "aac config too long, not sent, len=%d, msid=%s", track->aac_config_len,
                track->track_label.c_str());
  } else if (track->aac_config_len > 0) {
    rec.aac_config.assign(track->aac_config, track->aac_config + track->aac_config_len);
  }
  // PCMA and PCMU have no wire code and give 0 with a warning. A parser in classic mode recognises
  // them by payload types 8 and 0.
  const uint8_t codec = GetAudioCodecType(track->codec);
  uint8_t channels = static_cast<uint8_t>(track->channels ? track->channels : 1);
  bool red = false;
  for (int i = 0; i < PayloadCount(info); ++i) {
    const PayloadEntry& e = info.payloads[i];
    NETSDK_LOGI("", "audio config, pt type=%d, value=%d", e.kind, e.payload_type);
    if (e.kind == kPayloadRed) {
      rec.red = {1, e.payload_type};
      red = true;
    } else if (e.kind == kPayloadAudio) {
      rec.pt = e.payload_type;
      // Changes only the channel count in codec_info. ParseAudioTrack in classic mode does not
      // read that field and takes 111 as one channel.
      if (e.payload_type == 111 && stream_mode == 0 && old_sdp) channels = 2;
    }
  }
  rec.codec_info = {codec};
  // Completes the layout of one codec byte, four rate bytes and one channel byte. An unset rate is
  // sent as 16000, an unset channel count as 1.
  vorn::AppendU32(&rec.codec_info, static_cast<uint32_t>(track->sample_rate ? track->sample_rate : 16000));
  rec.codec_info.push_back(channels);
  rec.trans_config = {0xD0, static_cast<uint8_t>(red ? 0x40 : 0)};
  // The division drops the remainder, so 64000 bit/s is sent as 62.
  AppendRate(&rec.abps, track->bitrate_bps);
  rec.abps.insert(rec.abps.end(), 4, 0);
  sdp->audios.push_back(std::move(rec));
}

void RtcpAppAddVideoConfig(int32_t stream_mode, VideoTrackParam* track, RtcpAppMiniSdp* sdp) {
  if (HasPayloads(*track)) {
    MediaTrackInfo& info = track->media_track_infos[0];
    if (stream_mode == 0) {
      // Only this mode offers both the second video payload and redundancy, which the record needs
      // together; stream mode 1 replaces the list with a single payload.
      SetPayloads(&info, {{kPayloadVideo, 127}, {kPayloadVideo2, 101}, {kPayloadRed, 98}});
    } else if (stream_mode == 1) {
      SetPayloads(&info, {{kPayloadVideo, static_cast<uint8_t>(track->track_label == kLargeCameraLabel ? 127 : 100)}});
    }
  }

  RtcpAppVideoTrack rec;
  rec.valid = true;
  rec.active = track->active;
  rec.msid = track->track_label;
  rec.ltr = track->ltr ? 1 : 0;
  rec.rcc = track->rcc;
  // The value for H264 stands for tracks without media info; the others get their real codec
  // further down.
  rec.codec = 1;
  if (!HasPayloads(*track)) {
    rec.trans_config = {0xD1, 0x40};
    sdp->videos.push_back(std::move(rec));
    return;
  }
  const MediaTrackInfo& info = track->media_track_infos[0];
  rec.ssrc = info.ssrc;
  rec.codec = GetVideoCodecType(track->codec, track->scc);
  int fec_pos = -1;
  int red_pos = -1;
  // If a kind occurs more than once, the last entry wins.
  for (int i = 0; i < PayloadCount(info); ++i) {
    const PayloadEntry& e = info.payloads[i];
    NETSDK_LOGI("", "video config, pt type=%d, value=%d", e.kind, e.payload_type);
    if (e.kind == kPayloadVideo) rec.pt = e.payload_type;
    if (e.kind == kPayloadVideo2) fec_pos = i;
    if (e.kind == kPayloadRed) red_pos = i;
  }
  NETSDK_LOGI("", "video config, rs fec pos=%d, red pos=%d, bps=%u", fec_pos, red_pos, track->bitrate_bps);
  // The two are announced as a pair. If the list holds only one of them, neither goes into the
  // record and trans_config takes its plain form.
  const bool fec_red = fec_pos >= 0 && red_pos >= 0;
  if (fec_red) {
    rec.fec_alg = {2};
    rec.fec_trans = {2, info.payloads[fec_pos].payload_type};
    // The same SSRC is written twice to fill the ten bytes that ParseVideoTrack requires.
    vorn::AppendU32(&rec.fec_trans, info.ssrc);
    vorn::AppendU32(&rec.fec_trans, info.ssrc);
    rec.red = {1, info.payloads[red_pos].payload_type};
  }
  rec.trans_config = {static_cast<uint8_t>(fec_red ? 0xD1 : 0xD0), static_cast<uint8_t>(fec_red ? 0x40 : 0)};
  rec.msid_info = {0};
  AppendRate(&rec.msid_info, track->bitrate_bps);
  rec.msid_info.insert(rec.msid_info.end(), 4, 0);
  sdp->videos.push_back(std::move(rec));
}

// Appends after the tracks already in the param, without resetting the counts. Records that are
// invalid or inactive are logged and take no slot.
void ParseSdpToStreamParam(const RtcpAppMiniSdp& sdp, StreamParam* param, const std::string& tag) {
  const bool classic_pt = param->stream_mode == 0 && sdp.head.version < 2;
  // The limit applies to the records looked at, not to those accepted: a skipped record among the
  // first kMaxTracks does not bring a later one into range.
  const size_t audios = std::min<size_t>(sdp.audios.size(), kMaxTracks);
  for (size_t i = 0; i < audios; ++i) {
    const RtcpAppAudioTrack& rec = sdp.audios[i];
    if (!rec.valid || !rec.active) {
      NETSDK_LOGI(tag.c_str(), "skip audio track lable=%s, enable=%d, active=%d", rec.msid.c_str(), rec.valid ? 1 : 0,
                  rec.active ? 1 : 0);
      continue;
    }
    // Checked again for each record because the param may have held tracks beforehand; a count
    // outside the array ends the loop before it is used as an index.
    if (param->audio_track_count < 0 || param->audio_track_count >= kMaxTracks) break;
    ParseAudioTrack(rec, classic_pt, &param->audio_tracks[param->audio_track_count++], tag);
  }
  const size_t videos = std::min<size_t>(sdp.videos.size(), kMaxTracks);
  for (size_t i = 0; i < videos; ++i) {
    const RtcpAppVideoTrack& rec = sdp.videos[i];
    if (!rec.valid || !rec.active) {
      NETSDK_LOGI(tag.c_str(), "skip video track lable=%s, enable=%d, active=%d", rec.msid.c_str(), rec.valid ? 1 : 0,
                  rec.active ? 1 : 0);
      continue;
    }
    if (param->video_track_count < 0 || param->video_track_count >= kMaxTracks) break;
    ParseVideoTrack(rec, &param->video_tracks[param->video_track_count++], tag);
  }
  param->PrintWithTitle("Siganling build stream param with sdp", tag);
}

// Reads the head of an MPEG-4 AudioSpecificConfig. For example, 0x12 0x10 splits into 00010, 0100
// and 0010: object type 2, rate index 4 for 44100 Hz, and channel configuration 2.
bool ParseAudioSpecificConfig(const uint8_t* data, size_t length, AacAudioConfig* out) {
  static const int32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  if (!data || length < 2) return false;
  BitReader bits(data, length);
  uint32_t object_type = 0;
  uint32_t index = 0;
  uint32_t channel_config = 0;
  if (!bits.Read(5, &object_type)) return false;
  // 31 is an escape value: six more bits follow and are added to 32.
  if (object_type == 31) {
    uint32_t ext = 0;
    if (!bits.Read(6, &ext)) return false;
    object_type = 32 + ext;
  }
  if (!bits.Read(4, &index)) return false;
  // The index has four bits, so it cannot leave the 16 entries. Indexes 13 and 14 yield a rate of
  // 0 and the parse still succeeds.
  int32_t rate = kRates[index];
  // Index 15 means the rate itself follows as a 24-bit number.
  if (index == 15) {
    uint32_t explicit_rate = 0;
    if (!bits.Read(24, &explicit_rate)) return false;
    rate = static_cast<int32_t>(explicit_rate);
  }
  if (!bits.Read(4, &channel_config)) return false;
  // The output is written only after all reads have succeeded, so a failed parse leaves it
  // untouched.
  out->object_type = static_cast<int32_t>(object_type);
  out->sample_rate = rate;
  // Only configuration 1 counts as mono; all others, including 0 and layouts with more channels,
  // are reported as two.
  out->channels = channel_config == 1 ? 1 : 2;
  return true;
}

// The argument type picks the direction: uint8_t goes from wire to SDK, int32_t from SDK to wire.
// A plain integer literal would select the other overload.
int32_t GetAudioCodecType(uint8_t vorn_codec) {
  switch (vorn_codec) {
    case 1:
      return kCodecAac;
    case 2:
      return kCodecOpus;
    case 3:
      return kCodecG722;
    default:
      NETSDK_LOGW("", "invalid vorn audio codec=%d", vorn_codec);
      return 0;
  }
}

uint8_t GetAudioCodecType(int32_t codec) {
  switch (codec) {
    case kCodecAac:
      return 1;
    case kCodecOpus:
      return 2;
    case kCodecG722:
      return 3;
    default:
      NETSDK_LOGW("", "invalid netsdk audio codec=%d", codec);
      return 0;
  }
}

// The flag is set on every path, so the caller need not initialise it. Wire code 3 is H264 with
// scc set, and the reverse function turns that combination back into 3.
int32_t GetVideoCodecType(uint8_t vorn_codec, bool* scc) {
  *scc = false;
  switch (vorn_codec) {
    case 1:
      return kCodecH264;
    case 2:
      return kCodecHevc;
    case 3:
      *scc = true;
      return kCodecH264;
    default:
      NETSDK_LOGW("", "invalid vorn video codec=%d", vorn_codec);
      return 0;
  }
}

// The scc flag counts only for H264; HEVC is sent as 2 either way.
uint8_t GetVideoCodecType(int32_t codec, bool scc) {
  if (codec == kCodecHevc) return 2;
  if (codec == kCodecH264) return scc ? 3 : 1;
  NETSDK_LOGW("", "invalid netsdk video codec=%d", codec);
  return 0;
}

const char* RtpHeaderExtensionUri(int32_t type) {
  switch (type) {
    case 1:
      return webrtc_qos::kRtpExtTransportSequenceNumberUri;
    case 4:
      return webrtc_qos::kRtpExtAudioLevelUri;
    case 5:
      return webrtc_qos::kRtpExtAbsoluteSendTimeUri;
    case 7:
      return webrtc_qos::kRtpExtPictureIdUri;
    case 9:
      return webrtc_qos::kRtpExtAudioRankingLevelUri;
    default:
      return nullptr;  // 10 is in the video set but has no URI
  }
}

// This set and the video one overlap at type 1, which therefore ends up in both lists.
bool IsAudioRtpHeaderExtension(int32_t type) { return type == 1 || type == 4 || type == 9; }

bool IsVideoRtpHeaderExtension(int32_t type) { return type == 1 || type == 5 || type == 7 || type == 10; }

// Appends to both lists without clearing them. An odd last byte is ignored: {1, 3, 4, 2, 7} holds
// two pairs, giving audio the ids 3 and 2 and video the id 3.
void BuildRtpHeaderExtentionParam(const Bytes& pairs, std::vector<RtpHeaderExtension>* audio,
                                  std::vector<RtpHeaderExtension>* video) {
  const size_t count = pairs.size() / 2;
  NETSDK_LOGI("", "rtp header extension count=%u", static_cast<unsigned>(count));
  for (size_t i = 0; i < count; ++i) {
    const uint8_t type = pairs[2 * i];
    const uint8_t id = pairs[2 * i + 1];
    NETSDK_LOGI("", "rtp header ext, i=%u, type=%d, id=%d", static_cast<unsigned>(i), type, id);
    const char* uri = RtpHeaderExtensionUri(type);
    // Types without a URI are skipped, which includes type 10 although the video set accepts it.
    if (!uri) continue;
    if (IsAudioRtpHeaderExtension(type)) {
      NETSDK_LOGI("", "audio ext, url=%s", uri);
      audio->push_back(RtpHeaderExtension{id, uri});
    }
    if (IsVideoRtpHeaderExtension(type)) {
      NETSDK_LOGI("", "video ext, url=%s", uri);
      video->push_back(RtpHeaderExtension{id, uri});
    }
  }
  NETSDK_LOGI("", "audio ext size=%zu, video ext size=%zu", audio->size(), video->size());
}

int32_t VornCodeToSignalingCode(uint32_t code, const std::string& tag, const std::string& url) {
  int32_t result;
  // Only the low 16 bits are compared, so 65736, which is 65536 + 200, also maps to kSignalingOk.
  // The log line prints the full code.
  switch (static_cast<int16_t>(code)) {
    case 200:
      result = kSignalingOk;
      break;
    case 404:
      result = kSignalingNotFound;
      break;
    case 403:
      result = kSignalingForbidden;
      break;
    case 611:
      result = kSignalingCode611;
      break;
    case 511:
      result = kSignalingCode511;
      break;
    case 501:
      result = kSignalingCode501;
      break;
    default:
      result = kSignalingFailed;
      break;
  }
  NETSDK_LOGI(tag.c_str(), "vorn code=%u, sig result=%d, url=%s", code, result, RedactUrl(url).c_str());
  return result;
}

// Adjusts a result that is already mapped, so it must run after VornCodeToSignalingCode and once
// the track counts are final. Failures and stream modes other than 1 pass through unchanged.
void CheckSignalSuccessWithoutStreams(const StreamParam& param, const std::string& tag, int32_t* result) {
  if (param.stream_mode == 1 && *result == kSignalingOk && param.audio_track_count == 0 &&
      param.video_track_count == 0) {
    *result = kSignalingOkWithoutStreams;
    NETSDK_LOGI(tag.c_str(), "signal ok without stream, traceid=%s url=%s", param.trace_id.c_str(),
                RedactUrl(param.url).c_str());
  }
}

// Accepts a null record, and a second call finds the block already released.
void FreeCommandExtraData(SignalingRecord* record) {
  if (!record) return;
  if (record->sig_type != kSigNotify)
    NETSDK_LOGI("", "clear cmd extra data, msg id=%u, type=%d", record->msg_id, record->sig_type);
  // The switch decides only whether an unknown type is warned about; the release below happens for
  // known and unknown types alike.
  switch (record->sig_type) {
    case kSigSubscribe:
    case kSigPublish:
    case kSigSubscribeUpdate:
    case kSigPublishUpdate:
    case kSigUnsubscribe:
    case kSigUnpublish:
    case kSigNotify:
    case kSigDisconnect:
    case kSigNwrf:
      break;
    default:
      NETSDK_LOGW("", "free unknown cmd, type=%d, url=%s", record->sig_type, RedactUrl(record->url).c_str());
      break;
  }
  // The block is released through its own type whatever the command was.
  record->extra.reset();
}

}  // namespace mirel
