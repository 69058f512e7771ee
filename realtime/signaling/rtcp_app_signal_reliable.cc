/*
 * Numbers outgoing signaling messages, keeps them until the peer acknowledges them, and hands
 * received ones up in number order. A reliable message gets a 4-byte header and a 16-bit number,
 * then enters the ring of unacknowledged messages or, when there is no room, waits in unsent_
 * until an acknowledgement frees a place. Timeouts and nacks resend from the ring. On the way in,
 * early messages wait in recv_store_ until the gap before them closes. No lock is taken, so sends,
 * receptions and timeouts must not overlap. Callbacks may re-enter and reset the layer, so state
 * is updated or copied before calling out.
 */
#include "realtime/signaling/rtcp_app_signal_reliable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/tlv.h"

namespace mirel {
namespace {

using vorn::ReadU16;
using vorn::WriteU16;

// Marker text logged where an internal assumption fails; execution goes on after it.
constexpr const char kCheckLine[] = "==================RTC_CHECK===================";
constexpr uint8_t kAckSubtype = 30;
constexpr uint8_t kAppPacketType = 204;
// Bit in byte 13 of a framed packet: set when the packet carries a sequence number and expects an
// acknowledgement.
constexpr uint8_t kReliableBit = 0x10;
// Message id passed along with outgoing acknowledgements, which belong to no message of their own.
constexpr uint16_t kAckMsgId = 65535;
// APP header, version, reliable flags, 0, sequence number, kind, message id.
constexpr size_t kFramedHeaderSize = 20;

// a comes before b in serial order; at exactly half the range the larger
// value comes later.
bool SnBefore(uint16_t a, uint16_t b) {
  // The 16-bit subtraction makes the order survive wrap-around: for a = 65535 and b = 2, d is 3,
  // so a comes first.
  const uint16_t d = static_cast<uint16_t>(b - a);
  return (d >= 1 && d <= 32767) || (d == 32768 && b > a);
}

// Copies the bytes into a buffer that owns them, or returns null when memory runs out. At least
// one byte is requested because malloc(0) may return null, which would look like a failure.
rtc::scoped_refptr<avbase::Buffer> CopyToBuffer(const uint8_t* data, size_t length) {
  auto* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!copy) return nullptr;
  if (data && length) std::memcpy(copy, data, length);
  rtc::scoped_refptr<avbase::Buffer> buffer(avbase::Buffer::CreateOwned(copy, static_cast<uint32_t>(length)));
  buffer->Release();  // CreateOwned's own reference; the scoped one remains
  return buffer;
}

// The APP length field one word shorter or longer.
void AdjustLengthField(uint8_t* packet, int words) {
  // The RTCP length field counts 32-bit words minus one, so adding or removing the 4-byte reliable
  // header moves it by exactly one. The sum is clamped so that it cannot wrap.
  const int field = ReadU16(packet + 2) + words;
  WriteU16(packet + 2, static_cast<uint16_t>(std::clamp(field, 0, 0xFFFF)));
}

}  // namespace

// Before C++17 a constexpr static array that is indexed at run time needs this definition outside
// the class to link.
constexpr int64_t RtcpAppSignalReliable::kResendDelayMs[10];

// The timeout carries the numbers of its message and not a slot pointer, so one that fires late is
// looked up again and cannot touch a reused slot.
rtc::scoped_refptr<ReliableSignalingTimeoutMsg> ReliableSignalingTimeoutMsg::Create(uint16_t sn, uint16_t msg_id) {
  return rtc::scoped_refptr<ReliableSignalingTimeoutMsg>(
      new avbase::ReferCountedObject<ReliableSignalingTimeoutMsg>(sn, msg_id));
}

// ---- the ring ----

RtcpAppSignalUnackedMsgList::RtcpAppSignalUnackedMsgList() : slots_(kSlots) {}

// Drops the packets and the timing totals. Timers are not cancelled here, so the caller has to do
// that first, while the slots still hold their timeout messages.
void RtcpAppSignalUnackedMsgList::Reset() {
  NETSDK_LOGI("", "[n_sig][relsig] unack msg list, reset, size=%d, head=%d, tail=%d, total msg cnt=%u, total msg time=%u",
              count_, head_, tail_, acked_msgs_, acked_time_total_ms_);
  for (Slot& s : slots_) s = Slot();
  head_ = 0;
  // head_ rests on an empty slot just before the oldest message and tail_ on the next free one, so
  // an empty ring has tail_ one ahead of head_.
  tail_ = 1;
  count_ = 0;
  acked_msgs_ = 0;
  acked_time_total_ms_ = 0;
  acked_time_max_ms_ = 0;
}

// Puts a packet in at the tail and returns its slot index, or -1 when the ring is full or the
// packet is null. Callers must add in sending order, because FindIndexBySn and the cumulative
// release both rely on it.
int RtcpAppSignalUnackedMsgList::Add(rtc::scoped_refptr<avbase::Buffer> packet, size_t length, uint16_t sn,
                                     uint16_t msg_id, int64_t create_ms, const std::string& tag) {
  // Refusing while tail_ is one short of head_ keeps both of those slots empty, so the ring holds
  // at most kSlots - 2 messages even if kMaxMsgs were larger.
  if ((tail_ + 1) % kSlots == head_ || count_ >= kMaxMsgs || !packet) {
    NETSDK_LOGE("", "%s", kCheckLine);
    return -1;
  }
  Slot& s = slots_[tail_];
  if (s.used) NETSDK_LOGE("", "%s", kCheckLine);
  s = Slot();
  s.used = true;
  s.sn = sn;
  s.packet = std::move(packet);
  s.length = length;
  s.msg_id = msg_id;
  s.create_ms = create_ms;
  s.tag = tag;
  const int index = tail_;
  tail_ = (tail_ + 1) % kSlots;
  ++count_;
  return index;
}

int RtcpAppSignalUnackedMsgList::FindIndexBySn(uint16_t sn) const {
  const Slot& oldest = slots_[OldestIndex()];
  if (count_ == 0 || !oldest.used) return -1;
  // Numbers are normally consecutive in the ring, so the distance from the oldest gives the slot
  // directly, across the wrap too: with 65534 in slot 5, number 1 is 3 further on, in slot 8 if
  // the ring is that long.
  const int guess = (OldestIndex() + static_cast<uint16_t>(sn - oldest.sn)) % kSlots;
  if (slots_[guess].used && slots_[guess].sn == sn) return guess;
  // The guess can miss when the number is not in the ring or the numbers are not consecutive, so
  // the slots are searched before giving up with -1.
  int found = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (i == head_ || i == tail_ || !slots_[i].used) continue;
    if (slots_[i].sn == sn) found = i;
  }
  return found;
}

// Frees the front slot and adds its time from creation to release to the statistics. It leaves the
// timer alone: callers cancel it first unless the slot is sacked, in which case it was cancelled
// when the sack came.
void RtcpAppSignalUnackedMsgList::ReleaseOldest(int64_t now_ms) {
  if (count_ == 0) return;
  const int index = OldestIndex();
  Slot& s = slots_[index];
  // A clock that steps back would give a negative time, which would turn into a huge unsigned
  // value; it counts as 0.
  const uint32_t used_ms = static_cast<uint32_t>(std::max<int64_t>(0, now_ms - s.create_ms));
  ++acked_msgs_;
  acked_time_total_ms_ += used_ms;
  acked_time_max_ms_ = std::max(acked_time_max_ms_, used_ms);
  if (s.tag != "finalresp") {
    NETSDK_LOGD("", "[n_sig][relsig][inv:%s] send_use_time_ms %u , create time: %lld max_send_use_time_ms %u pkt_msg_id_ %d",
                s.tag.c_str(), used_ms, static_cast<long long>(s.create_ms), acked_time_max_ms_, s.msg_id);
  }
  s = Slot();
  // The slot just freed becomes the empty one before the new oldest message.
  head_ = index;
  --count_;
}

// ---- the layer ----

RtcpAppSignalReliable::RtcpAppSignalReliable(ReliableSignalingTimeoutMsg::MsgHandler* timer,
                                             RtcpAppSignalReliableCallback* callback)
    : timer_(timer), callback_(callback) {}

RtcpAppSignalReliable::~RtcpAppSignalReliable() = default;

// The one way out to the transport, shared by first sends, resends and acknowledgements. Returns
// -1 without a callback, otherwise the callback's own result.
int RtcpAppSignalReliable::SendData(const uint8_t* data, size_t length, int channel, const std::string& tag,
                                    uint16_t msg_id) {
  if (!callback_) {
    NETSDK_LOGE("", "[n_sig][relsig] reliable: Internal dtls_transport not created in DudarSignalReliable::SendDataCallback");
    return -1;
  }
  return callback_->SendDataForSignalReliable(data, length, channel, tag, msg_id);
}

// Frames a plain packet and passes it on. A 16-byte packet with length field 3 becomes 20 bytes
// with field 4. Version 2 packets and those of 15 bytes or less go out unchanged, with no number
// and no resend, even when reliable is set.
int RtcpAppSignalReliable::SendMsgForReliable(const uint8_t* packet, size_t length, bool reliable, int channel,
                                              const std::string& tag, uint16_t msg_id, bool quiet) {
  if (!packet) return -1;
  if (length > 15 && packet[12] != 2) {
    // Room for the reliable header after the version byte.
    std::vector<uint8_t> bytes(packet, packet + 13);
    bytes.insert(bytes.end(), 4, 0);
    bytes.insert(bytes.end(), packet + 13, packet + length);
    AdjustLengthField(bytes.data(), 1);
    auto framed = CopyToBuffer(bytes.data(), bytes.size());
    if (!framed) return -1;
    return SendOneMessage(std::move(framed), bytes.size(), reliable, channel, tag, msg_id, quiet);
  }
  if (length > 12 && packet[12] == 2) {
    NETSDK_LOGD("", "[n_sig][relsig][inv:%s][send] version2 msg msgid %d data len %d", tag.c_str(), msg_id,
                static_cast<int>(length));
  }
  return SendData(packet, length, channel, tag, msg_id);
}

int RtcpAppSignalReliable::SendOneMessage(rtc::scoped_refptr<avbase::Buffer> packet, size_t length, bool reliable,
                                          int channel, const std::string& tag, uint16_t msg_id, bool quiet) {
  uint8_t* p = packet->data();
  // Bytes 13 to 16 are the inserted header: flags, a zero byte and the number, which stays 0 for
  // an unreliable message.
  p[13] = reliable ? kReliableBit : 0;
  p[14] = 0;
  // An unreliable message uses up no sequence number, so the peer sees no gap if it is lost, and
  // the caller gets the transport's result.
  if (!reliable) {
    if (!quiet) NETSDK_LOGD("", "[n_sig][relsig][inv:%s][send][firsd] send unreliable msgid %d ", tag.c_str(), msg_id);
    return SendData(p, length, channel, tag, msg_id);
  }
  ++stats_.sent_reliable;
  const uint16_t sn = static_cast<uint16_t>(trans_sn_++);
  WriteU16(p + 15, sn);
  // The creation time is taken before any parking, so the send-time statistics include the wait in
  // unsent_.
  const int64_t now = MirelNowMs();
  // A message numbered after a parked one waits behind it, so the ring
  // always holds the numbers in sending order and a cumulative
  // acknowledgement never releases a message the server has not had.
  if (unsent_.empty() && unacked_.count() < RtcpAppSignalUnackedMsgList::kMaxMsgs) {
    if (!SendFromRing(packet, length, sn, msg_id, now, tag, channel, quiet)) {
      NETSDK_LOGW("", "[n_sig][relsig]AddSignalMsg is fail, buffer is full");
      NETSDK_LOGW("", "[n_sig][relsig][send] failed, cache it. msgid %d sn %d", msg_id, sn);
      unsent_.push_back(UnsentMsg{std::move(packet), length, sn, now, tag, msg_id});
    }
  } else {
    NETSDK_LOGI("", "[n_sig][relsig][inv:%s][send] cache sig msgid %d sn %d", tag.c_str(), msg_id, sn);
    unsent_.push_back(UnsentMsg{std::move(packet), length, sn, now, tag, msg_id});
  }
  // Parked messages count too, so this maximum can exceed the capacity of the ring.
  stats_.max_unacked = std::max<uint32_t>(stats_.max_unacked,
                                          static_cast<uint32_t>(unacked_.count() + unsent_.size()));
  // From here on the layer is responsible for delivery, so 0 is returned for sent and parked
  // messages alike and a failed first send is left to the resend timer.
  return 0;
}

bool RtcpAppSignalReliable::SendFromRing(const rtc::scoped_refptr<avbase::Buffer>& packet, size_t length,
                                         uint16_t sn, uint16_t msg_id, int64_t create_ms, const std::string& tag,
                                         int channel, bool quiet) {
  // The slot is filled before the send so that an acknowledgement handled during the call finds
  // it. False means the message did not enter the ring and was not sent.
  const int index = unacked_.Add(packet, length, sn, msg_id, create_ms, tag);
  if (index < 0) return false;
  if (!quiet) NETSDK_LOGI("", "[n_sig][relsig][inv:%s][send][firsd] send msgid %d sn %d", tag.c_str(), msg_id, sn);
  SendData(packet->data(), length, channel, tag, msg_id);
  // The send may have reset the layer; the slot is ours only while it still holds sn.
  RtcpAppSignalUnackedMsgList::Slot& slot = unacked_.slot(index);
  if (slot.used && slot.sn == sn) {
    slot.resend_count = 0;
    PostTimeout(&slot, kResendDelayMs[0]);
  }
  return true;
}

void RtcpAppSignalReliable::PostTimeout(RtcpAppSignalUnackedMsgList::Slot* slot, int64_t delay_ms) {
  // Cancelling first keeps a slot to one pending timeout; two would double its resends.
  CancelTimeout(slot);
  slot->timeout = ReliableSignalingTimeoutMsg::Create(slot->sn, slot->msg_id);
  if (timer_) {
    timer_->SendMsgDelayedMs(slot->timeout.get(), delay_ms);
  } else {
    NETSDK_LOGE("", "%s", kCheckLine);
  }
}

void RtcpAppSignalReliable::CancelTimeout(RtcpAppSignalUnackedMsgList::Slot* slot) {
  // The timer is asked to remove the message while the slot still holds its reference, since the
  // pointer identifies it. A slot without a timeout passes through unchanged.
  if (slot->timeout && timer_) timer_->RemoveMsg(slot->timeout.get());
  slot->timeout = nullptr;
}

// Tells whether sn is the oldest unacknowledged message. With an empty ring the slot looked at is
// unused, so the answer is false.
bool RtcpAppSignalReliable::CheckIsUackQueueHeader(uint16_t sn) const {
  const int oldest = unacked_.OldestIndex();
  const RtcpAppSignalUnackedMsgList::Slot& s = unacked_.slot(oldest);
  if (s.used && s.sn == sn) return true;
  NETSDK_LOGD("", "[n_sig][relsig] check header fail, sn=%u new_head=%d tail=%d new_head_used=%d", sn, oldest,
              unacked_.tail(), s.used ? 1 : 0);
  return false;
}

void RtcpAppSignalReliable::TransactionTimeout(uint16_t sn, uint16_t msg_id) {
  const bool is_header = CheckIsUackQueueHeader(sn);
  const int index = unacked_.FindIndexBySn(sn);
  // The message was released, or the layer reset, after this timeout was posted; returning without
  // a new timer ends its resending.
  if (index < 0) {
    NETSDK_LOGI("", "[n_sig][relsig][inv:%s][send][resend] find msg failed msgid %d sn %d", "", msg_id, sn);
    return;
  }
  RtcpAppSignalUnackedMsgList::Slot& slot = unacked_.slot(index);
  if (slot.sacked) return;  // already acknowledged; released with the front
  ++slot.resend_count;
  // The front message blocks the release of those behind it, so its delay stops growing at index 2
  // while the others go on to index 9. At resend count 5 the front waits kResendDelayMs[2] and
  // another message kResendDelayMs[5].
  const size_t delay_index = std::min<size_t>(is_header ? std::min<uint32_t>(slot.resend_count, 2) : slot.resend_count, 9);
  // The next timeout is posted before the send because the slot may no longer be valid afterwards.
  // The count does not end the resending; an acknowledgement or a reset does.
  PostTimeout(&slot, kResendDelayMs[delay_index]);
  NETSDK_LOGI("", "[n_sig][relsig][inv:%s][send][resend] msgid %d sn %d is_header %d resend count %d delay time %lld",
              slot.tag.c_str(), slot.msg_id, sn, is_header ? 1 : 0, slot.resend_count,
              static_cast<long long>(MirelNowMs() - slot.create_ms));
  ++stats_.resends;
  stats_.max_resend_count = std::max(stats_.max_resend_count, slot.resend_count);
  // Keep the packet alive through the call, which may reset the layer.
  const rtc::scoped_refptr<avbase::Buffer> packet = slot.packet;
  const std::string tag = slot.tag;
  // Resends go out on channel 0, as the slot does not record the channel of the first send.
  SendData(packet->data(), slot.length, 0, tag, slot.msg_id);
}

// ---- receiving ----

void RtcpAppSignalReliable::HandUp(const uint8_t* packet, size_t length) {
  if (!callback_) {
    NETSDK_LOGE("", "%s", kCheckLine);
    NETSDK_LOGE("", "[n_sig][relsig] reliable: Internal dtls_transport not created in DudarSignalReliable::SendDataCallback");
    return;
  }
  callback_->OnRecvData(packet, length);
}

// Undoes the framing of SendMsgForReliable on a copy: 20 bytes with length field 4 become 16 with
// field 3. The caller must have checked the length, because below 17 bytes the second range would
// be invalid.
void RtcpAppSignalReliable::HandUpWithoutReliableHeader(const uint8_t* packet, size_t length) {
  std::vector<uint8_t> plain;
  plain.reserve(length - 4);
  plain.insert(plain.end(), packet, packet + 13);
  plain.insert(plain.end(), packet + 17, packet + length);
  AdjustLengthField(plain.data(), -1);
  HandUp(plain.data(), plain.size());
}

void RtcpAppSignalReliable::OnReceiveData(const uint8_t* packet, size_t length) {
  if (!packet || length == 0) return;
  // Packets that are not APP packets are none of this layer's business and go up untouched.
  if (length < 2 || packet[1] != kAppPacketType) {
    HandUp(packet, length);
    return;
  }
  // The low five bits of the first byte are the APP subtype. Acknowledgements end here: they are
  // not handed up and are not acknowledged in turn.
  if ((packet[0] & 0x1F) == kAckSubtype) {
    AckMsgProcess(packet, length);
    return;
  }
  // Version 2 packets, and those too short for a message header, carry no reliable header, so
  // there is nothing to strip.
  if (length < 16 || packet[12] == 2) {
    HandUp(packet, length);
    return;
  }
  if (packet[12] != 3) {
    NETSDK_LOGW("", "[n_sig][relsig] this is not support version,version=%d", packet[12]);
    return;
  }
  if (length < kFramedHeaderSize) {
    // The reliable header (and the message header behind it) is cut short.
    NETSDK_LOGW("", "[n_sig][relsig] reliable header cut short, len=%d", static_cast<int>(length));
    return;
  }
  // Unreliable messages go up at once, even while reliable ones wait for a gap to close.
  if (!(packet[13] & kReliableBit)) {
    HandUpWithoutReliableHeader(packet, length);
    return;
  }
  ++stats_.recv_reliable;
  const uint16_t sn = ReadU16(packet + 15);
  recv_nacks_.erase(sn);
  Ack ack;
  if (sn == expected_sn_) {
    // Advanced before the hand-up, so that a reset made by the handler is not overwritten
    // afterwards.
    expected_sn_ = static_cast<uint16_t>(sn + 1);
    HandUpWithoutReliableHeader(packet, length);
    // Stored messages that are now in order go up too; each is taken out of
    // the store before it is handed up (a handler may reset the layer).
    while (!recv_store_.empty() && recv_store_.front().sn == expected_sn_) {
      StoredMsg next = std::move(recv_store_.front());
      recv_store_.pop_front();
      expected_sn_ = static_cast<uint16_t>(expected_sn_ + 1);
      stats_.max_recv_wait_ms =
          std::max(stats_.max_recv_wait_ms, static_cast<uint32_t>(std::max<int64_t>(0, MirelNowMs() - next.arrival_ms)));
      HandUpWithoutReliableHeader(next.packet.data(), next.packet.size());
    }
    // Stored messages that went up as well were sacked on arrival, so sn is enough. With 5
    // expected and 6 and 7 stored, the arrival of 5 hands up all three, moves the expected number
    // to 8 and acknowledges 5.
    ack.ack = sn;
  } else if (static_cast<uint16_t>(sn - expected_sn_) > kReceiveWindow) {
    NETSDK_LOGW("", "[n_sig][relsig] reliable recv msg sn is not match: %d, expect is %d", sn, expected_sn_);
    ++stats_.recv_dup_or_out_of_window;
    Ack stale;
    stale.ack = static_cast<uint16_t>(expected_sn_ - 1);
    SendAckMsg(stale);
    return;
  } else {
    ack = RecvUnConsecutiveSnMsg(packet, length, sn);
  }
  // This is the latest arrival, not the highest number; the next gap is measured from it.
  last_recv_sn_ = sn;
  SendAckMsg(ack);
}

// Stores a message that came too early and builds its acknowledgement: the last number in order, a
// sack of this message with its near predecessors, and a nack for a fresh gap. A duplicate is not
// stored again but is still sacked, since the first sack may have been lost.
RtcpAppSignalReliable::Ack RtcpAppSignalReliable::RecvUnConsecutiveSnMsg(const uint8_t* packet, size_t length,
                                                                         uint16_t sn) {
  std::vector<uint16_t> near;  // stored numbers 1 to 8 before sn
  auto insert_at = recv_store_.end();
  bool duplicate = false;
  for (auto it = recv_store_.begin(); it != recv_store_.end(); ++it) {
    if (it->sn == sn) duplicate = true;
    const uint16_t distance = static_cast<uint16_t>(sn - it->sn);
    // Eight is the reach of the sack mask, whose 8 bits stand for the numbers right after its
    // start.
    if (distance >= 1 && distance <= 8) near.push_back(it->sn);
    // The first stored number that does not come before sn marks the insertion point, which keeps
    // the store in serial order so that OnReceiveData can drain it from the front.
    if (insert_at == recv_store_.end() && !SnBefore(it->sn, sn)) insert_at = it;
  }
  if (duplicate) {
    ++stats_.recv_dup_or_out_of_window;
  } else {
    recv_store_.insert(insert_at, StoredMsg{std::vector<uint8_t>(packet, packet + length), sn, MirelNowMs()});
  }
  stats_.max_recv_store = std::max(stats_.max_recv_store, static_cast<uint32_t>(recv_store_.size()));

  Ack ack;
  ack.ack = static_cast<uint16_t>(expected_sn_ - 1);
  ack.has_sack = true;
  ack.sack_start = sn;
  // The farthest near number becomes the start, and bit n stands for start + 1 + n. With 14 and 17
  // stored and 20 arriving, the start is 14, 17 sets bit 2 and 20 sets bit 5, so the mask is 0x24.
  for (uint16_t e : near) {
    if (static_cast<uint16_t>(sn - e) > static_cast<uint16_t>(sn - ack.sack_start)) ack.sack_start = e;
  }
  for (uint16_t e : near) {
    if (e != ack.sack_start) ack.sack_mask |= static_cast<uint8_t>(1u << static_cast<uint16_t>(e - ack.sack_start - 1));
  }
  if (sn != ack.sack_start) ack.sack_mask |= static_cast<uint8_t>(1u << static_cast<uint16_t>(sn - ack.sack_start - 1));

  // Counts the numbers skipped since the last arrival. After 10, the arrival of 14 gives a gap of
  // 3: the nack starts at 11 and mask 3 adds 12 and 13. A single missing number is not nacked, and
  // a message from before the last arrival wraps to a large gap and asks for nothing.
  const uint16_t gap = static_cast<uint16_t>(sn - last_recv_sn_ - 1);
  if (gap >= 2 && gap <= 16) {
    const int64_t now = MirelNowMs();
    for (uint16_t i = 1; i <= gap; ++i) recv_nacks_[static_cast<uint16_t>(last_recv_sn_ + i)] = now;
    ack.has_nack = true;
    ack.nack_start = static_cast<uint16_t>(last_recv_sn_ + 1);
    ack.nack_mask = static_cast<uint16_t>((1u << (gap - 1)) - 1);
  }
  NETSDK_LOGI("", "[n_sig][relsig] RtcpAppSignalReliable create nack, last recv sn is : %d ,now trans_sn: %d",
              last_recv_sn_, sn);
  return ack;
}

// Builds the packet in place. 24 bytes fit the largest case exactly: 16 fixed, 3 of sack and 5 of
// nack. The first byte, 0x9E, is RTCP version 2 with subtype 30.
void RtcpAppSignalReliable::SendAckMsg(const Ack& a) {
  uint8_t p[24] = {0x9E, kAppPacketType, 0, 0, 0, 0, 0, 0, 'A', 'C', 'K', 0, 3, 0};
  p[13] = static_cast<uint8_t>((a.has_sack ? 0x80 : 0) | (a.has_nack ? 0x40 : 0));
  WriteU16(p + 14, a.ack);
  size_t at = 16;
  if (a.has_sack) {
    WriteU16(p + at, a.sack_start);
    p[at + 2] = a.sack_mask;
    at += 3;
  }
  if (a.has_nack) {
    p[at] = 1;
    WriteU16(p + at + 1, a.nack_start);
    WriteU16(p + at + 3, a.nack_mask);
    at += 5;
  } else {
    // Without a nack a zero entry count is written. A sack alone thus ends at 20 bytes with length
    // field 4; with neither block, 17 bytes are padded to 20.
    p[at++] = 0;
  }
  while (at % 4) p[at++] = 0xFF;
  WriteU16(p + 2, static_cast<uint16_t>(at / 4 - 1));
  NETSDK_LOGD("", "[n_sig][relsig][send] ack ack_sn:%d have_sack:%d sack_start_sn:%d sack_bitmask: %d have_nack:%d nack_start_sn:%d nack_bitmask:%d",
              a.ack, a.has_sack ? 1 : 0, a.sack_start, a.sack_mask, a.has_nack ? 1 : 0, a.nack_start, a.nack_mask);
  SendData(p, at, 0, "", kAckMsgId);
}

// ---- acknowledgements ----

void RtcpAppSignalReliable::AckMsgProcess(const uint8_t* packet, size_t length) {
  if (length < 16) {
    NETSDK_LOGW("", "[n_sig][relsig] DudarSignalReliable::AckMsgProcess: recv error msg: len[%d] is smaller than %d",
                static_cast<int>(length), 16);
    return;
  }
  // The cumulative number goes first, so the sack and nack blocks are matched against what is left
  // in the ring.
  AckTranportSnProcess(ReadU16(packet + 14));
  const bool has_sack = length >= 19 && (packet[13] & 0x80);
  if (has_sack) SackSnProcess(packet + 16);
  if (packet[13] & 0x40) {
    // The nack block follows the 3-byte sack block when the flags announce one. If the packet ends
    // before it, the pointer is held at the end and the length is 0, which NackSnProcess rejects.
    const size_t at = (packet[13] & 0x80) ? 19 : 16;
    NackSnProcess(packet + std::min(at, length), length > at ? length - at : 0);
  }
  CheckUnSendMsgsWhenRecvAck();
}

// Releases the messages from the oldest up to and including ack. A number not in the ring, such as
// a repeated acknowledgement, changes nothing and is not reported to the callback.
void RtcpAppSignalReliable::AckTranportSnProcess(uint16_t ack) {
  const int index = unacked_.FindIndexBySn(ack);
  if (index < 0) {
    NETSDK_LOGD("", "[n_sig][relsig] reliable recv ack sn: %d RecvAckTransportSn ret: %d", ack, index);
    return;
  }
  const int64_t now = MirelNowMs();
  for (int released = 0; unacked_.count() > 0 && released < RtcpAppSignalUnackedMsgList::kSlots - 1; ++released) {
    const int oldest = unacked_.OldestIndex();
    RtcpAppSignalUnackedMsgList::Slot& s = unacked_.slot(oldest);
    if (!s.sacked) CancelTimeout(&s);
    unacked_.ReleaseOldest(now);
    if (oldest == index) break;
  }
  // Messages sacked earlier may now be at the front. With 5 to 8 in the ring and 7 sacked,
  // acknowledging 6 releases 5 and 6 above and 7 here, leaving 8.
  ReleaseSackedFront();
  if (callback_) {
    // Called once with the acknowledged number, however many messages were released before it.
    callback_->MsgAcked(ack);
    callback_->OnAck(ack);
  } else {
    NETSDK_LOGE("", "[n_sig][relsig] reliable: Internal dtls_transport not created in DudarSignalReliable::MsgAckedCallback");
  }
}

// The ring frees slots from the front only, so a sacked message in the middle keeps its place
// until those before it are gone.
void RtcpAppSignalReliable::ReleaseSackedFront() {
  const int64_t now = MirelNowMs();
  while (unacked_.count() > 0) {
    const RtcpAppSignalUnackedMsgList::Slot& s = unacked_.slot(unacked_.OldestIndex());
    if (!s.used || !s.sacked) break;
    unacked_.ReleaseOldest(now);
  }
}

void RtcpAppSignalReliable::SackSnProcess(const uint8_t* block) {
  const uint16_t start = ReadU16(block);
  const uint8_t mask = block[2];
  // Bit -1 stands for the start number itself, which has no bit in the mask. Start 14 with mask
  // 0x24 yields 14, 17 and 20.
  for (int bit = -1; bit < 8; ++bit) {
    if (bit >= 0 && !(mask & (1u << bit))) continue;
    const uint16_t sn = static_cast<uint16_t>(start + 1 + bit);
    ++stats_.sacked_received;
    const int index = unacked_.FindIndexBySn(sn);
    if (index < 0) {
      NETSDK_LOGD("", "[n_sig][relsig] Reliable: FindIndexBySn is return fail index : %d , sn is %d", index, sn);
      continue;
    }
    RtcpAppSignalUnackedMsgList::Slot& s = unacked_.slot(index);
    NETSDK_LOGD("", "[n_sig][relsig] recv sack sn : %d index is %d", sn, index);
    // A number can appear in several sacks; the callback hears of it the first time only.
    if (s.sacked) continue;
    s.sacked = true;
    CancelTimeout(&s);
    if (callback_) callback_->MsgAcked(sn);
  }
  ReleaseSackedFront();
}

// Resends the messages the peer reports missing. The block is an entry count followed by 4-byte
// entries of start number and 16-bit mask, so one entry covers up to 17 numbers.
void RtcpAppSignalReliable::NackSnProcess(const uint8_t* block, size_t length) {
  if (length <= 4) {
    NETSDK_LOGW("", "[n_sig][relsig] reliable NackSnProcess input len is err: %d", static_cast<int>(length));
    return;
  }
  const size_t entries = block[0];
  // The count comes from the peer, so the length limits it as well: a count of 3 in 9 bytes yields
  // two entries.
  for (size_t i = 0; i < entries && 1 + 4 * (i + 1) <= length; ++i) {
    const uint16_t start = ReadU16(block + 1 + 4 * i);
    const uint16_t mask = ReadU16(block + 3 + 4 * i);
    for (int bit = -1; bit < 16; ++bit) {
      if (bit >= 0 && !(mask & (1u << bit))) continue;
      const uint16_t sn = static_cast<uint16_t>(start + 1 + bit);
      ++stats_.nacked_received;
      const int index = unacked_.FindIndexBySn(sn);
      if (index < 0) {
        NETSDK_LOGD("", "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack sn is : %d, can not find msg.", sn);
        continue;
      }
      // Packet, tag, length and id are copied out of the slot because the send may reset the
      // layer. The slot's timer and resend count stay as they are, so the regular timeout still
      // applies.
      const rtc::scoped_refptr<avbase::Buffer> packet = unacked_.slot(index).packet;
      const RtcpAppSignalUnackedMsgList::Slot& s = unacked_.slot(index);
      const std::string tag = s.tag;
      const size_t size = s.length;
      const uint16_t msg_id = s.msg_id;
      ++stats_.resends;
      SendData(packet->data(), size, 0, tag, msg_id);
    }
  }
}

void RtcpAppSignalReliable::CheckUnSendMsgsWhenRecvAck() {
  // Every parked message that now fits goes out, oldest first.
  while (!unsent_.empty() && unacked_.count() < RtcpAppSignalUnackedMsgList::kMaxMsgs) {
    // Taken out of the queue before the send, which may reset the layer and clear unsent_. The
    // message keeps its number and creation time from when it was parked.
    UnsentMsg msg = std::move(unsent_.front());
    unsent_.pop_front();
    if (!SendFromRing(msg.packet, msg.length, msg.sn, msg.msg_id, msg.create_ms, msg.tag, 0, false)) {
      NETSDK_LOGW("", "[n_sig][relsig] reliable: unack msgs add msg is fail.");
      unsent_.push_back(std::move(msg));
      break;
    }
  }
}

void RtcpAppSignalReliable::Reset() {
  NETSDK_LOGI("", "[n_sig][relsig] reliable signal reset, trans sn=%u, recv sn=[%u, %u], unsend size=%zu, recv stor size=%zu, recv nack size=%zu",
              trans_sn_, expected_sn_, last_recv_sn_, unsent_.size(), recv_store_.size(), recv_nacks_.size());
  // Must come before the ring is reset, which would drop the timeout messages while the timer
  // still has them queued.
  for (int i = 0; i < RtcpAppSignalUnackedMsgList::kSlots; ++i) CancelTimeout(&unacked_.slot(i));
  unacked_.Reset();
  unsent_.clear();
  recv_store_.clear();
  recv_nacks_.clear();
  // Both directions start again at 0, so the peer has to restart its numbering as well for the two
  // sides to match.
  expected_sn_ = 0;
  last_recv_sn_ = 0;
  trans_sn_ = 0;
  stats_ = RtcpAppSignalReliableStats();
}

}  // namespace mirel
