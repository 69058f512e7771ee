/*
 * Turns the TLV items of a request into a StreamRequest and writes the mini SDP of an answer.
 * ReadStreamRequest hands each audio or video item to ReadTrack, which keeps the decoded fields
 * and also a raw copy of each item. For the answer, DefaultGrant picks from the requested pairs,
 * SdpHeader encodes the pairs it is given, and MiniSdp puts that header before the tracks. The
 * tracks are written from the raw items, so changing a decoded field does not change the answer.
 */
#include "tools/rt-test-server/mini_sdp.h"

#include <algorithm>

namespace rtts {

bool ReadTrack(const TlvItem& nested, bool audio, TrackRecord* out) {
  TlvReader r(nested);
  if (r.items().empty()) return false;
  TrackRecord t;
  t.audio = audio;
  // Copies the bytes, so that the record does not depend on the message buffer once the request
  // has been handled.
  for (const TlvItem& it : r.items()) t.items.push_back({it.type, Bytes(it.data, it.data + it.size)});
  uint8_t v = 0;
  if (r.U8(audio ? 14 : 18, &v)) t.active = v != 0;
  r.U8(1, &t.pt);
  t.msid = r.Text(2);
  r.U32(3, &t.ssrc);
  // The first byte packs four two-bit fields, direction on top: d4 = 11 01 01 00 gives direction
  // 3, NACK on, RTX on, FEC off. A shorter item leaves the defaults.
  Bytes trans = r.Raw(audio ? 7 : 5);
  if (trans.size() >= 2) {
    t.direction = trans[0] >> 6;
    t.nack = (trans[0] & 0x30) != 0;
    t.rtx_on = (trans[0] & 0x0C) != 0;
    t.fec = (trans[0] & 0x03) != 0;
    t.red = trans[1] > 63;
  }
  Bytes rtx = r.Raw(audio ? 9 : 7);
  if (rtx.size() >= 6) {
    t.has_rtx = true;
    t.rtx_pt = rtx[0];
    t.rtx_apt = rtx[1];
    t.rtx_ssrc = Get32(rtx.data() + 2);
  }
  if (audio) {
    Bytes info = r.Raw(4);
    if (info.size() >= 6) {
      t.codec = info[0];
      t.sample_rate = Get32(info.data() + 1);
      t.channels = info[5];
    }
    t.aac_config = r.Raw(5);
  } else {
    r.U8(4, &t.video_codec);
  }
  *out = std::move(t);
  return true;
}

bool ReadStreamRequest(const uint8_t* items, size_t size, StreamRequest* out) {
  TlvReader r(items, size);
  StreamRequest q;
  q.url = r.Text(kItemUrl);
  q.has_stream_mode = r.U8(kItemStreamMode, &q.stream_mode);
  if (const TlvItem* sdp = r.Find(kItemMiniSdp)) {
    TlvReader s(*sdp);
    for (const TlvItem& it : s.items()) {
      if (it.type != kSdpAudio && it.type != kSdpVideo) continue;
      TrackRecord t;
      if (ReadTrack(it, it.type == kSdpAudio, &t)) q.tracks.push_back(std::move(t));
    }
  }
  if (const TlvItem* ext = r.Find(kItemExt)) {
    TlvReader e(*ext);
    q.cookie = e.Text(kExtCookie);
    if (const TlvItem* hdr = e.Find(kExtSdpHeader)) {
      TlvReader h(*hdr);
      q.has_sdp_header = true;
      h.U8(kHdrVersion, &q.sdp_version);
      if (const TlvItem* pairs = h.Find(kHdrExtPairs)) {
        for (size_t i = 0; i + 1 < pairs->size; i += 2)
          q.ext_pairs.push_back({pairs->data[i], pairs->data[i + 1]});
      }
    }
  }
  *out = std::move(q);
  return true;
}

bool ExtensionTypeHasUri(uint8_t type) {
  return type == 1 || type == 4 || type == 5 || type == 7 || type == 9;
}

// Compares types, not ids: (1, 3), (1, 5), (10, 4) gives just (1, 3), while two types asking for
// the same id both pass.
std::vector<ExtPair> DefaultGrant(const std::vector<ExtPair>& requested) {
  std::vector<ExtPair> out;
  for (const ExtPair& p : requested) {
    if (!ExtensionTypeHasUri(p.first)) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const ExtPair& q) { return q.first == p.first; });
    if (!seen) out.push_back(p);
  }
  return out;
}

TlvWriter SdpHeader(uint8_t version, const std::vector<ExtPair>& pairs) {
  TlvWriter w;
  w.U8(kHdrVersion, version);
  Bytes b;
  for (const ExtPair& p : pairs) {
    b.push_back(p.first);
    b.push_back(p.second);
  }
  w.Raw(kHdrExtPairs, b);
  return w;
}

TlvWriter MiniSdp(const TlvWriter& header, const std::vector<TrackRecord>& tracks,
                  size_t aac_config_size_override) {
  TlvWriter w;
  w.Nested(kSdpHeader, header);
  for (const TrackRecord& t : tracks) {
    TlvWriter tw;
    bool wrote_aac = false;
    for (const auto& [type, value] : t.items) {
      // Limited to video, because the same numbers mean other things in an audio track, where item
      // 9 is the RTX record.
      if (!t.audio && (type == 8 || type == 9 || type == 10)) continue;  // parameter sets
      if (t.audio && type == 5 && aac_config_size_override) {
        // Keeps the start of the real config and fills up with zeros: two bytes with an override
        // of 1000 become those two and 998 zeros. A longer config is cut.
        Bytes big(aac_config_size_override, 0);
        std::copy_n(value.begin(), std::min(value.size(), big.size()), big.begin());
        tw.Raw(type, big);
        wrote_aac = true;
        continue;
      }
      tw.Raw(type, value.data(), value.size(), true);
    }
    if (t.audio && aac_config_size_override && !wrote_aac) {
      Bytes big(aac_config_size_override, 0);
      big[0] = 0x12;
      big[1] = 0x10;
      tw.Raw(5, big);
    }
    w.Nested(t.audio ? kSdpAudio : kSdpVideo, tw);
  }
  return w;
}

}  // namespace rtts
