/*
 * Turns the TLV body of a server notification into a reference-counted record. ParseQosNotify
 * picks the parser by notify type; the parser creates its record with Make and copies items into
 * fields by item number. Stream entries are nested bodies, which ReadStreamInfo decodes with a
 * reader of their own. No state is kept between calls.
 */
#include "realtime/signaling/qos_msg_param.h"

#include "foundation/media/refer_counted_object.h"
#include "realtime/signaling/tlv.h"

namespace mirel {
namespace {

using vorn::TLVReader;

// The records' destructors are protected, so they can't be locals or be deleted directly; the
// counted subclass made here is released with its last reference.
template <class T>
rtc::scoped_refptr<T> Make() {
  return rtc::scoped_refptr<T>(new avbase::ReferCountedObject<T>());
}

// Item numbers are local to the nested body: 1 is the msid here but the round-trip time in an
// upstream body.
QosStreamInfo ReadStreamInfo(const TLVReader::Item& item) {
  const TLVReader r(item);
  QosStreamInfo s;
  s.msid = r.GetText(1);
  r.GetU8(2, &s.stream_type_level);
  r.GetU32(3, &s.ssrc);
  r.GetU16(4, &s.alloc_bw);
  r.GetU16(5, &s.actual_bW);
  r.GetU8(6, &s.status_code);
  r.GetU16(7, &s.sub_num_native);
  r.GetU16(8, &s.sub_num_h5);
  r.GetU8(9, &s.sub_num_mcu);
  r.GetU8(10, &s.real_loss);
  r.GetU8(11, &s.fps);
  r.GetU8(12, &s.expand_rate);
  r.GetU16(13, &s.begin_real_sn);
  r.GetU16(14, &s.end_real_sn);
  r.GetU16(15, &s.recv_real_sn_cnt);
  return s;
}

}  // namespace

rtc::scoped_refptr<QosMsgParamUpStream> ParseUpStreamNotify(const uint8_t* body, size_t length) {
  auto p = Make<QosMsgParamUpStream>();
  const TLVReader r(body, length);
  r.GetU16(1, &p->rtt_ms);
  r.GetU8(2, &p->loss_rate);
  r.GetU16(3, &p->audio_bw_kbps);
  r.GetU16(4, &p->video_bw_small_kbps);
  r.GetU16(5, &p->video_bw_large_kbps);
  r.GetU16(6, &p->video_bw_super_kbps);
  r.GetU16(7, &p->video_bw_screen_kbps);
  p->consumer_id = r.GetText(8);
  r.GetU8(9, &p->msg_code);
  for (const TLVReader::Item& item : r.Items(10)) {
    QosStreamInfo s = ReadStreamInfo(item);
    // The SSRC is the map key, and 0 is also what a missing item leaves, so both cases are
    // dropped.
    if (s.ssrc == 0) continue;
    p->streams[s.ssrc] = std::move(s);  // a later entry of the same ssrc replaces the earlier
  }
  return p;
}

rtc::scoped_refptr<QosMsgParamDownStream> ParseDownStreamNotify(const uint8_t* body, size_t length) {
  auto p = Make<QosMsgParamDownStream>();
  const TLVReader r(body, length);
  r.GetU8(1, &p->msg_code);
  p->url = r.GetText(2);
  r.GetU16(3, &p->pub_rtt);
  r.GetU8(4, &p->pub_loss_rate);
  r.GetU16(5, &p->pub_total_bw);
  // Unlike the upstream map, these lists keep duplicates and entries whose ssrc is 0.
  for (const TLVReader::Item& item : r.Items(6)) p->pub_streams.push_back(ReadStreamInfo(item));
  r.GetU16(7, &p->sub_rtt);
  r.GetU8(8, &p->sub_loss_rate);
  for (const TLVReader::Item& item : r.Items(9)) p->sub_streams.push_back(ReadStreamInfo(item));
  r.GetU16(10, &p->sub_total_bw);
  return p;
}

rtc::scoped_refptr<QosMsgParamModifyCodec> ParseModifyCodecNotify(const uint8_t* body, size_t length) {
  auto p = Make<QosMsgParamModifyCodec>();
  const TLVReader r(body, length);
  // Held in a local, because the record gets the msid only together with a change to apply.
  const std::string msid = r.GetText(1);
  uint8_t item2 = 0;
  uint8_t item4 = 0;
  // The presence of item 2 decides, not its value: with item 2 = 0 and item 4 = 1 the record stays
  // empty.
  if (r.GetU8(2, &item2)) {
    if (item2 == 1 && !msid.empty()) {
      p->msid = msid;
      p->type = 1;
    }
  } else if (r.GetU8(4, &item4) && item4 == 1 && !msid.empty()) {
    p->msid = msid;
    p->remove_ns = 1;
  }
  return p;
}

rtc::scoped_refptr<QosMsgParamSubInfo> ParseSubInfoNotify(const uint8_t* body, size_t length) {
  auto p = Make<QosMsgParamSubInfo>();
  const TLVReader r(body, length);
  for (const TLVReader::Item& item : r.Items(1)) {
    // Built from pointer and length, as the bytes carry no terminator; empty items are skipped.
    if (item.length) p->msids.emplace_back(reinterpret_cast<const char*>(item.data), item.length);
  }
  return p;
}

rtc::scoped_refptr<QosMsgParamBase> ParseQosNotify(uint8_t notify_type, const uint8_t* body, size_t length,
                                                   int32_t* code) {
  switch (notify_type) {
    case kNotifyUpStream:
      *code = kQosMessageUpStream;
      return ParseUpStreamNotify(body, length);
    case kNotifyModifyCodec:
      *code = kQosMessageModifyCodec;
      return ParseModifyCodecNotify(body, length);
    case kNotifySubInfo:
      *code = kQosMessageSubInfo;
      return ParseSubInfoNotify(body, length);
    case kNotifyDownStream:
      *code = kQosMessageDownStream;
      return ParseDownStreamNotify(body, length);
    default:
      // *code is left untouched here, so callers must test the returned pointer before using it.
      return nullptr;
  }
}

}  // namespace mirel
