/*
 * Converts signaling records between structs and numbered TLV items, unpacks their packed byte
 * fields and prints a mini SDP as text. The Write functions fill a TLVWriter, with tracks and
 * headers nested in writers of their own; the Read functions take items by number from a
 * TLVReader, so a number changed on one side must change on the other. Codec, transport and rate
 * fields stay raw bytes in the tracks, and the Parse functions decode them where a writer or the
 * text needs their content.
 */
#include "realtime/signaling/rtcp_app_records.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace mirel {
namespace vorn {
namespace {

// Wire names; 12 and 13 are the first 4 bytes of "UNKNOWN".
const char* const kWireNames[15] = {"CON", "PUB", "SUB",  "PUBU", "SUBU", "STOP", "DISC", "HEBT",
                                    "MTUD", "MTUE", "CTRL", "NOTI", "UNKNOWN", "UNKNOWN", "NWRF"};
// Names for logs, the same as the wire names except at 12 and 13.
const char* const kLogNames[15] = {"CON",  "PUB",  "SUB",  "PUBU",    "SUBU",     "STOP", "DISC", "HEBT",
                                   "MTUD", "MTUE", "CTRL", "NOTI", "unknown", "ipswitch", "NWRF"};

// Each formatted piece of the mini SDP's text is cut at 1024 bytes.
void AppendF(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string* out, const char* format, ...) {
  char piece[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have, so it is limited to the 1023 characters
  // that are really in the buffer. An error or an empty result appends nothing.
  if (n > 0) out->append(piece, std::min<size_t>(static_cast<size_t>(n), sizeof piece - 1));
}

void ReadSdpAttributes(const TLVReader& r, RtcpAppSdpAttributes* a) {
  r.GetBytes(1, &a->attr1);
  r.GetU8(2, &a->attr2);
  r.GetBytes(3, &a->attr3);
  r.GetBytes(4, &a->attr4);
  r.GetBytes(5, &a->attr5);
  r.GetBytes(6, &a->attr6);
}

void WriteSdpAttributes(const RtcpAppSdpAttributes& a, TLVWriter* w) {
  w->AddBytes(1, a.attr1);
  w->AddU8(2, a.attr2);
  w->AddBytes(3, a.attr3);
  w->AddBytes(4, a.attr4);
  w->AddBytes(5, a.attr5);
  w->AddBytes(6, a.attr6);
}

void AppendTransportParts(std::string* out, const RtcpAppTransConfig& tc, const Bytes& rtx_value,
                          const Bytes& fec_alg, const Bytes& fec_trans_value, const Bytes& red_value) {
  if (tc.rtx) {
    const RtcpAppRtx rtx = ParseRtx(rtx_value);
    AppendF(out, ", RTX: { pt:%d apt:%d ssrc:%u }", rtx.pt, rtx.apt, rtx.ssrc);
  }
  if (tc.fec) {
    out->append(". FEC: { Alg: ");
    // One byte per algorithm: the bytes 1 and 3 print "xor, zeno, ", and values outside 1 to 3
    // print nothing.
    for (uint8_t alg : fec_alg) {
      if (alg == 1) out->append("xor, ");
      if (alg == 2) out->append("rs, ");
      if (alg == 3) out->append("zeno, ");
    }
    const RtcpAppFecTransport ft = ParseFecTransport(fec_trans_value);
    AppendF(out, "Trans: type:%d, pt:%d, prime_ssrc:%u, fec_ssrc:%u }", ft.type, ft.pt, ft.prime_ssrc,
            ft.fec_ssrc);
  }
  if (tc.red) {
    const RtcpAppRed red = ParseRed(red_value);
    AppendF(out, ", RED: { type:%d pt:%d }", red.type, red.pt);
  }
}

}  // namespace

// Packs the first four characters of the name into one word. The loop stops at the terminator, so
// "SUB" leaves a zero fourth byte, while "UNKNOWN" is cut to "UNKN". ACK is not in the table and
// is tested first.
uint32_t RtcpAppTypeNameWord(uint32_t type) {
  const char* name = type == kRtcpAppAck ? "ACK" : type < 15 ? kWireNames[type] : "UNKNOWN";
  uint8_t b[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && name[i]; ++i) b[i] = static_cast<uint8_t>(name[i]);
  return ReadU32(b);
}

const char* RtcpAppTypeName(uint32_t type) { return type < 15 ? kLogNames[type] : "UNKNOWN"; }

// Direction, NACK, RTX and FEC take two bits each from the top of the first byte down; RED is on
// when either of the top two bits of the second byte is set. The bytes 0xB4 0x40 give direction 2,
// NACK and RTX on, FEC off and RED on, as 64 is above 63. A value under two bytes gives the
// default config.
RtcpAppTransConfig ParseTransConfig(const Bytes& v) {
  RtcpAppTransConfig c;
  if (v.size() < 2) return c;
  c.direction = v[0] >> 6;
  c.nack = (v[0] & 0x30) != 0;
  c.rtx = (v[0] & 0x0C) != 0;
  c.fec = (v[0] & 0x03) != 0;
  c.red = v[1] > 63;
  return c;
}

RtcpAppFecTransport ParseFecTransport(const Bytes& v) {
  RtcpAppFecTransport f;
  // Type and payload type take one byte each and the two SSRCs four each. A shorter value gives
  // the defaults, not a partly filled result; bytes after the tenth are ignored.
  if (v.size() < 10) return f;
  f.type = v[0];
  f.pt = v[1];
  f.prime_ssrc = ReadU32(&v[2]);
  f.fec_ssrc = ReadU32(&v[6]);
  return f;
}

RtcpAppRtx ParseRtx(const Bytes& v) {
  RtcpAppRtx x;
  if (v.size() < 6) return x;
  x.pt = v[0];
  x.apt = v[1];
  x.ssrc = ReadU32(&v[2]);
  return x;
}

RtcpAppRed ParseRed(const Bytes& v) {
  RtcpAppRed r;
  if (v.size() < 2) return r;
  r.type = v[0];
  r.pt = v[1];
  return r;
}

RtcpAppRates ParseAbps(const Bytes& v) {
  RtcpAppRates r;
  if (v.size() < 6) return r;
  r.max_rate = ReadU16(&v[0]);
  r.min_rate = ReadU16(&v[2]);
  r.avg_rate = ReadU16(&v[4]);
  return r;
}

RtcpAppRates ParseMsidInfo(const Bytes& v) {
  RtcpAppRates r;
  if (v.size() < 7) return r;
  // A first byte of 0x25 gives priority 2 and type 5. The three 16-bit rates follow it, which
  // makes 7 bytes.
  r.priority = v[0] >> 4;
  r.type = v[0] & 0x0F;
  r.max_rate = ReadU16(&v[1]);
  r.min_rate = ReadU16(&v[3]);
  r.avg_rate = ReadU16(&v[5]);
  return r;
}

RtcpAppCorrelativeMsid ParseCorrelativeMsid(const Bytes& v) {
  RtcpAppCorrelativeMsid c;
  if (v.size() < 2) return c;
  const size_t len = ReadU16(&v[0]);
  // The inner length comes from the input, so it is checked before use, together with the 7 bytes
  // ParseMsidInfo needs. With a length of 3 the value must have 12 bytes: the msid is at offsets 2
  // to 4 and the rates start at 5.
  if (v.size() < 2 + len + 7) return c;
  c.msid.assign(reinterpret_cast<const char*>(&v[2]), len);
  c.rates = ParseMsidInfo(Bytes(v.begin() + static_cast<std::ptrdiff_t>(2 + len), v.end()));
  return c;
}

RtcpAppCodecInfo ParseCodecInfo(const Bytes& v) {
  RtcpAppCodecInfo c;
  if (v.size() < 6) return c;
  c.codec = v[0];
  c.sample_rate = ReadU32(&v[1]);
  c.channels = v[5];
  return c;
}

// An entry takes two bytes, so a shorter list in the SDP head counts as absent and the list from
// the extension part is returned, even if that is empty. The reference points into this object and
// is valid no longer than it.
const Bytes& RtcpAppStreamResponse::GrantedRtpExtensions() const {
  return sdp.head.rtp_ext.size() >= 2 ? sdp.head.rtp_ext : ext.sdp_header.rtp_ext;
}

void WriteAudioTrack(const RtcpAppAudioTrack& t, TLVWriter* w) {
  // The codec is the first byte of codec_info and decides which configuration goes out: item 5 for
  // codec 1, item 6 for codec 2, neither for others.
  const uint8_t codec = t.codec_info.empty() ? 0 : t.codec_info[0];
  const RtcpAppTransConfig tc = ParseTransConfig(t.trans_config);
  w->AddU8(14, t.active ? 1 : 0);
  if (t.pt) w->AddU8(1, t.pt);
  w->AddText(2, t.msid);
  if (t.ssrc) w->AddU32(3, t.ssrc);
  w->AddBytes(4, t.codec_info);
  w->AddBytes(12, t.abps);
  if (codec == 1) w->AddBytes(5, t.aac_config);
  if (codec == 2) w->AddBytes(6, t.opus_config);
  w->AddBytes(7, t.trans_config);
  // FEC, RTX and RED bytes are written only when trans_config switches them on; filling fec_alg
  // without setting the FEC bits writes nothing of it.
  if (tc.fec) {
    w->AddBytes(8, t.fec_alg);
    w->AddBytes(10, t.fec_trans);
  }
  if (tc.rtx) w->AddBytes(9, t.rtx);
  if (tc.red) w->AddBytes(11, t.red);
}

void WriteVideoTrack(const RtcpAppVideoTrack& t, TLVWriter* w) {
  const RtcpAppTransConfig tc = ParseTransConfig(t.trans_config);
  w->AddU8(18, t.active ? 1 : 0);
  if (t.pt) w->AddU8(1, t.pt);
  w->AddText(2, t.msid);
  if (t.ssrc) w->AddU32(3, t.ssrc);
  w->AddU8(4, t.codec);
  w->AddBytes(5, t.trans_config);
  if (tc.fec) {
    w->AddBytes(6, t.fec_alg);
    w->AddBytes(11, t.fec_trans);
  }
  if (tc.rtx) w->AddBytes(7, t.rtx);
  if (tc.red) w->AddBytes(12, t.red);
  // Codecs 1 and 2, printed as H264 and H265 by MiniSdpToString, carry SPS and PPS, and only 2
  // adds the VPS. Codec 3 writes none of them.
  if (t.codec == 1 || t.codec == 2) {
    w->AddBytes(8, t.sps);
    w->AddBytes(9, t.pps);
  }
  if (t.codec == 2) w->AddBytes(10, t.vps);
  // Item 13 is repeated, once per correlative msid. Item 14 needs more than 6 bytes because
  // ParseMsidInfo reads 7.
  for (const Bytes& c : t.correlative_msids) w->AddBytes(13, c);
  if (t.msid_info.size() > 6) w->AddBytes(14, t.msid_info);
  if (t.item16.size() >= 5) w->AddBytes(16, t.item16);
  w->AddU8(15, t.ltr);
  w->AddU8(19, t.rcc ? 1 : 0);
}

// Tracks not marked valid are skipped. The SDP head is not written here; WriteExtReq carries a
// header as its item 7.
void WriteMiniSdp(const RtcpAppMiniSdp& sdp, TLVWriter* w) {
  for (const RtcpAppAudioTrack& t : sdp.audios) {
    if (!t.valid) continue;
    TLVWriter inner;
    WriteAudioTrack(t, &inner);
    w->AddNested(2, inner);
  }
  for (const RtcpAppVideoTrack& t : sdp.videos) {
    if (!t.valid) continue;
    TLVWriter inner;
    WriteVideoTrack(t, &inner);
    w->AddNested(3, inner);
  }
}

void WriteSdpHeader(const RtcpAppSdpHeader& h, TLVWriter* w) {
  w->AddU8(1, h.version);
  if (h.rtp_ext.size() >= 2) w->AddBytes(2, h.rtp_ext);
  TLVWriter attributes;
  WriteSdpAttributes(h.attributes, &attributes);
  w->AddNested(3, attributes);
  w->AddBytes(4, h.item4);
  if (h.item5.size() >= 5) w->AddBytes(5, h.item5);
  w->AddU8(6, h.flag);
}

void WriteExtReq(const RtcpAppExtReq& ext, TLVWriter* w) {
  w->AddText(1, ext.cookie);
  if (ext.item3) w->AddU32(3, ext.item3);
  if (ext.sdp_header.valid) {
    TLVWriter head;
    WriteSdpHeader(ext.sdp_header, &head);
    w->AddNested(7, head);
  }
}

void ReadAudioTrack(const TLVReader& r, RtcpAppAudioTrack* t) {
  // Set because the item exists, whatever it holds; WriteMiniSdp would skip the track otherwise.
  // The items below are read without regard to codec or transport flags, unlike in
  // WriteAudioTrack.
  t->valid = true;
  r.GetBool(14, &t->active);
  r.GetU8(1, &t->pt);
  t->msid = r.GetText(2);
  r.GetU32(3, &t->ssrc);
  r.GetBytes(4, &t->codec_info);
  r.GetBytes(12, &t->abps);
  r.GetBytes(5, &t->aac_config);
  r.GetBytes(6, &t->opus_config);
  r.GetBytes(7, &t->trans_config);
  r.GetBytes(8, &t->fec_alg);
  r.GetBytes(10, &t->fec_trans);
  r.GetBytes(9, &t->rtx);
  r.GetBytes(11, &t->red);
}

void ReadVideoTrack(const TLVReader& r, RtcpAppVideoTrack* t) {
  t->valid = true;
  r.GetBool(18, &t->active);
  r.GetU8(1, &t->pt);
  t->msid = r.GetText(2);
  r.GetU32(3, &t->ssrc);
  r.GetU8(4, &t->codec);
  r.GetBytes(5, &t->trans_config);
  r.GetBytes(6, &t->fec_alg);
  r.GetBytes(11, &t->fec_trans);
  r.GetBytes(7, &t->rtx);
  r.GetBytes(12, &t->red);
  r.GetBytes(8, &t->sps);
  r.GetBytes(9, &t->pps);
  // Depends on t->codec, so item 4 must be read before this line.
  if (t->codec == 2) r.GetBytes(10, &t->vps);
  for (const TLVReader::Item& item : r.Items(13)) t->correlative_msids.emplace_back(item.data, item.data + item.length);
  r.GetBytes(14, &t->msid_info);
  r.GetU8(15, &t->ltr);
  r.GetBool(19, &t->rcc);
}

void ReadSdpHeader(const TLVReader& r, RtcpAppSdpHeader* h) {
  h->valid = true;
  r.GetU8(1, &h->version);
  r.GetBytes(2, &h->rtp_ext);
  TLVReader::Item item;
  if (r.GetItem(3, &item)) ReadSdpAttributes(TLVReader(item), &h->attributes);
  r.GetBytes(4, &h->item4);
  r.GetBytes(5, &h->item5);
  r.GetU8(6, &h->flag);
}

void ReadMiniSdp(const TLVReader& r, RtcpAppMiniSdp* sdp) {
  TLVReader::Item item;
  if (r.GetItem(1, &item)) ReadSdpHeader(TLVReader(item), &sdp->head);
  for (const TLVReader::Item& a : r.Items(2)) {
    // Limits how many tracks one message can create; further items are ignored.
    if (sdp->audios.size() >= kMaxReadTracks) break;
    sdp->audios.emplace_back();
    ReadAudioTrack(TLVReader(a), &sdp->audios.back());
  }
  for (const TLVReader::Item& v : r.Items(3)) {
    if (sdp->videos.size() >= kMaxReadTracks) break;
    sdp->videos.emplace_back();
    ReadVideoTrack(TLVReader(v), &sdp->videos.back());
  }
}

void ReadExtRsp(const TLVReader& r, RtcpAppExtRsp* ext) {
  ext->cookie = r.GetText(1);
  r.GetBytes(4, &ext->item4);
  r.GetBytes(6, &ext->item6);
  r.GetU16(5, &ext->item5);
  TLVReader::Item item;
  // A header can arrive here as well as in item 1 of the mini SDP; GrantedRtpExtensions chooses
  // between two such places.
  if (r.GetItem(7, &item)) ReadSdpHeader(TLVReader(item), &ext->sdp_header);
}

std::string MiniSdpToString(const RtcpAppMiniSdp& sdp) {
  std::string out = "mini_sdp:{ ";
  // Entries are byte pairs, so an odd last byte is not printed: 5 bytes give 2 pairs.
  const size_t pairs = sdp.head.rtp_ext.size() / 2;
  AppendF(&out, "sdp_version:%d rtp_ext: { num:%zu ", sdp.head.version, pairs);
  for (size_t i = 0; i < pairs; ++i)
    AppendF(&out, " |%d:%d|", sdp.head.rtp_ext[2 * i], sdp.head.rtp_ext[2 * i + 1]);
  out.append(" } ");
  int index = 0;
  for (const RtcpAppAudioTrack& t : sdp.audios) {
    const RtcpAppCodecInfo info = ParseCodecInfo(t.codec_info);
    AppendF(&out, "AUDIO[%d]: { ", index++);
    AppendF(&out, "active:%d, pt:%d, ssrc:%u, msid:%s, sample_rate:%d, channle:%d", t.active ? 1 : 0, t.pt,
            t.ssrc, t.msid.c_str(), static_cast<int>(info.sample_rate), info.channels);
    const unsigned aac_len = static_cast<unsigned>(t.aac_config.size());
    if (info.codec == 2) {
      const uint8_t opus = t.opus_config.empty() ? 0 : t.opus_config[0];
      // Each switch is a two-bit field that counts as on only when it is 1: 0x50 prints 1 for
      // both, while 0x80 has 2 in the upper field and 0 in the lower and prints 0 for both.
      AppendF(&out, ", codec:opus, opus_config: use_inband_fec:%d use_dtx:%d", (opus >> 6) == 1 ? 1 : 0,
              ((opus >> 4) & 3) == 1 ? 1 : 0);
    } else if (info.codec == 3) {
      AppendF(&out, ", codec:g722, aac_config len:%u", aac_len);
    } else if (info.codec == 4) {
      AppendF(&out, ", codec:PCMA, aac_config len:%u", aac_len);
    } else {
      // Codecs other than 2, 3 and 4 are all printed as aac.
      AppendF(&out, ", codec:aac, aac_config len:%u", aac_len);
    }
    const RtcpAppTransConfig tc = ParseTransConfig(t.trans_config);
    AppendF(&out, ", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d red:%d }", tc.direction, tc.nack,
            tc.rtx, tc.fec, tc.red);
    AppendTransportParts(&out, tc, t.rtx, t.fec_alg, t.fec_trans, t.red);
    if (t.abps.size() == 6) {
      const RtcpAppRates r = ParseAbps(t.abps);
      AppendF(&out, ", abps:{ max:%u min:%u avg:%u}", r.max_rate, r.min_rate, r.avg_rate);
    }
    out.append("} ");
  }
  index = 0;
  for (const RtcpAppVideoTrack& t : sdp.videos) {
    AppendF(&out, "VIDEO[%d]: { ", index++);
    AppendF(&out, "active:%d, pt:%d, ssrc:%u, msid:%s", t.active ? 1 : 0, t.pt, t.ssrc, t.msid.c_str());
    const char* codec = t.codec == 1 ? "H264" : t.codec == 2 ? "H265" : t.codec == 3 ? "H264_SCC" : "UNKNOWN";
    AppendF(&out, ", codec: %s", codec);
    const RtcpAppTransConfig tc = ParseTransConfig(t.trans_config);
    AppendF(&out, ", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d red:%d}", tc.direction, tc.nack,
            tc.rtx, tc.fec, tc.red);
    AppendTransportParts(&out, tc, t.rtx, t.fec_alg, t.fec_trans, t.red);
    out.append("} ");
    AppendF(&out, ", sps_size:%d, pps_size:%d, vps_size:%d, ltr:%d, ", static_cast<int>(t.sps.size()),
            static_cast<int>(t.pps.size()), static_cast<int>(t.vps.size()), t.ltr);
    for (const Bytes& c : t.correlative_msids) {
      const RtcpAppCorrelativeMsid m = ParseCorrelativeMsid(c);
      AppendF(&out, " Correlative Msid: { %s, priority: %d, type: %d, max_rate %d },",
              m.msid.c_str(), m.rates.priority, m.rates.type, m.rates.max_rate);
    }
    // Printed for each video track; an msid_info under 7 bytes shows the default values.
    const RtcpAppRates info = ParseMsidInfo(t.msid_info);
    AppendF(&out, " msid_info : { priority: %d, type: %d, max_rate: %d } ", info.priority, info.type,
            info.max_rate);
    out.append("} ");
  }
  out.append("} ");
  return out;
}

}  // namespace vorn
}  // namespace mirel
