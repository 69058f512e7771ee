/*
 * Encodes the notification structs as TLV bytes. StreamInfoBody gives the record of one stream,
 * which the upstream and downstream bodies nest once per stream, and NotiRequestItems wraps a
 * finished body as item 21. The builders keep no state.
 */
#include "tools/rt-test-server/noti_body.h"

#include "tools/rt-test-server/tlv.h"

namespace rtts {

// The item numbers and integer widths are the wire format, so a field's type cannot change without
// the reader changing too.
Bytes StreamInfoBody(const StreamInfoEntry& e) {
  TlvWriter w;
  w.Text(1, e.msid)
      .U8(2, e.stream_type_level)
      .U32(3, e.ssrc)
      .U16(4, e.alloc_bw)
      .U16(5, e.actual_bw)
      .U8(6, e.status_code)
      .U16(7, e.sub_num_native)
      .U16(8, e.sub_num_h5)
      .U8(9, e.sub_num_mcu)
      .U8(10, e.real_loss)
      .U8(11, e.fps)
      .U8(12, e.expand_rate)
      .U16(13, e.begin_real_sn)
      .U16(14, e.end_real_sn)
      .U16(15, e.recv_real_sn_cnt);
  return w.bytes();
}

Bytes UpstreamBody(const UpstreamNotify& n) {
  TlvWriter w;
  w.U16(1, n.rtt_ms)
      .U8(2, n.loss_rate)
      .U16(3, n.audio_bw_kbps)
      .U16(4, n.video_bw_small_kbps)
      .U16(5, n.video_bw_large_kbps)
      .U16(6, n.video_bw_super_kbps)
      .U16(7, n.video_bw_screen_kbps)
      .Text(8, n.consumer_id)
      .U8(9, n.msg_code);
  for (const StreamInfoEntry& e : n.streams) w.Raw(10, StreamInfoBody(e));
  return w.bytes();
}

Bytes DownstreamBody(const DownstreamNotify& n) {
  TlvWriter w;
  w.U8(1, n.msg_code).Text(2, n.url).U16(3, n.pub_rtt).U8(4, n.pub_loss_rate).U16(5, n.pub_total_bw);
  // Both lists use the same record; only the item number, 6 or 9, tells publish side from
  // subscribe side.
  for (const StreamInfoEntry& e : n.pub_streams) w.Raw(6, StreamInfoBody(e));
  w.U16(7, n.sub_rtt).U8(8, n.sub_loss_rate);
  for (const StreamInfoEntry& e : n.sub_streams) w.Raw(9, StreamInfoBody(e));
  w.U16(10, n.sub_total_bw);
  return w.bytes();
}

Bytes ModifyCodecBody(const ModifyCodecNotify& n) {
  TlvWriter w;
  w.Text(1, n.msid);
  // Tests for presence, not value, so an item set to 0 still counts as set.
  if (n.item2) w.U8(2, *n.item2);
  if (n.item4) w.U8(4, *n.item4);
  return w.bytes();
}

Bytes SubInfoBody(const SubInfoNotify& n) {
  TlvWriter w;
  for (const std::string& m : n.msids) w.Raw(1, reinterpret_cast<const uint8_t*>(m.data()), m.size(), true);
  return w.bytes();
}

// Does not compare notify_type with the body, so the caller has to pair them.
Bytes NotiRequestItems(uint8_t notify_type, const Bytes& body, uint8_t item20, uint32_t item25) {
  TlvWriter w;
  w.U8(19, notify_type).U8(20, item20).Raw(21, body).U32(25, item25);
  return w.bytes();
}

}  // namespace rtts
