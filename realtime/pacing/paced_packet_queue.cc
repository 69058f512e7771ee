/*
 * Implements a two-step pop over packets kept in a list and ordered by a heap of pointers into it.
 * Push admits a packet and updates the counts; BeginPop takes the best one off the heap, and
 * FinalizePop reverses Push's bookkeeping and frees it, or CancelPop puts it back.
 * DropByTemporalId sends its victims through the same FinalizePop, after noting them in the drop
 * map that IsDroppedRetransmission searches. The time sum behind the average wait has to be
 * brought up to date before the number of stored packets changes.
 */
#include "realtime/pacing/paced_packet_queue.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace paced_sender {
namespace {

// Read afresh on each use, so the switch can change while packets are queued.
bool NoDup() { return DoveZodeveZuzozi::qos_config.enable_pace_sender_no_dup.load(); }

}  // namespace

// Lower priority numbers leave first, then retransmissions, then older captures. The enqueue order
// settles the remaining ties, which keeps equal packets first in, first out.
bool GoesBefore(const Packet& a, const Packet& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.retransmission != b.retransmission) return a.retransmission;
  if (a.capture_time_ms != b.capture_time_ms) return a.capture_time_ms < b.capture_time_ms;
  return a.enqueue_order < b.enqueue_order;
}

PacketQueue::PacketQueue(webrtc::Clock* clock)
    : clock_(clock), time_last_updated_ms_(clock->TimeInMilliseconds()) {}

PacketQueue::~PacketQueue() = default;

void PacketQueue::HeapPush(Packet* packet) {
  heap_.push_back(packet);
  std::push_heap(heap_.begin(), heap_.end(), HeapOrder());
}

// A refused duplicate returns before any count, time sum or container is touched.
void PacketQueue::Push(const Packet& packet) {
  if (NoDup()) {
    const bool audio_resend = packet.IsAudioRetransmission();
    const bool accepted = audio_resend ? AddToAudioResendDupeSet(packet) : AddToDupeSet(packet);
    if (!accepted) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> "
                          << (audio_resend
                                  ? "PacketQueue::Push failed, can not AddToAudioResendDupeSet "
                                  : "PacketQueue::Push failed, can not AddtoDupeSet ")
                          << " priori " << packet.priority << " ssrc " << packet.ssrc << " sn "
                          << packet.sequence_number << " is_retrx " << packet.retransmission
                          << " enq_order " << packet.enqueue_order;
      return;
    }
  }
  // Charges the elapsed time to the packets already waiting. Doing this after the insertion would
  // bill the new packet for time before it arrived.
  UpdateQueueTime(packet.enqueue_time_ms);
  // The unsigned cast turns a negative layer into a huge number, so one comparison keeps the array
  // index within 0 to 2.
  if (static_cast<uint32_t>(packet.temporal_id) <= 2) {
    count_by_temporal_id_[packet.temporal_id] += 1;
    if (packet.IsDroppableT0()) t0_not_key_not_ltr_count_ += 1;
  }
  packets_.push_front(packet);
  // List nodes don't move when others are added or erased, so the heap can hold raw pointers, and
  // the stored iterator lets FinalizePop erase without a search.
  Packet* stored = &packets_.front();
  stored->position = packets_.begin();
  HeapPush(stored);

  bytes_queued_ += packet.bytes;
  counters_.bytes_in += packet.bytes;
  const uint64_t frames = packet.marker ? 1 : 0;
  // Key and LTR packets are classed first, whatever their layer. The last branch takes the rest,
  // including packets with no temporal layer. Frames are counted by their marker packet.
  if (packet.IsKeyOrLtr()) {
    counters_.keyltr_bytes_in += packet.bytes;
    counters_.keyltr_frames_in += frames;
  } else if (packet.temporal_id == 0) {
    counters_.t0_bytes_in += packet.bytes;
    counters_.t0_frames_in += frames;
  } else {
    counters_.upper_bytes_in += packet.bytes;
    counters_.upper_frames_in += frames;
  }
}

bool PacketQueue::AddToDupeSet(const Packet& packet) {
  return dupe_set_[packet.ssrc].insert(packet.sequence_number).second;
}

// Several copies of one audio packet may wait together if they share a resend number. With resend
// number 4 queued, another 4 raises the copy count, while a 5 is refused until the copies of 4
// have gone.
bool PacketQueue::AddToAudioResendDupeSet(const Packet& packet) {
  auto& by_seq = audio_resend_set_[packet.ssrc];
  auto it = by_seq.find(packet.sequence_number);
  if (it != by_seq.end()) {
    if (it->second.resend_number != packet.resend_number) return false;
    it->second.copies += 1;
    return true;
  }
  by_seq.emplace(packet.sequence_number,
                 AudioResend{packet.sequence_number, packet.resend_number, 1});
  return true;
}

// Picks the set by the same test as Push, so an entry is released from where it was added. Missing
// entries are tolerated, as a packet may have been queued while the switch was off. Emptied SSRC
// entries are erased to keep the maps small.
void PacketQueue::RemoveFromDupeSets(const Packet& packet) {
  if (packet.IsAudioRetransmission()) {
    auto s = audio_resend_set_.find(packet.ssrc);
    if (s == audio_resend_set_.end()) return;
    auto it = s->second.find(packet.sequence_number);
    if (it == s->second.end()) return;
    // The number becomes free again when the last queued copy leaves.
    if (it->second.copies <= 1) {
      s->second.erase(it);
    } else {
      it->second.copies -= 1;
    }
    if (s->second.empty()) audio_resend_set_.erase(s);
    return;
  }
  auto s = dupe_set_.find(packet.ssrc);
  if (s == dupe_set_.end()) return;
  s->second.erase(packet.sequence_number);
  if (s->second.empty()) dupe_set_.erase(s);
}

// The heap must not be empty. The packet remains in the list, so its bytes, layer count and
// waiting time still count until FinalizePop.
const Packet& PacketQueue::BeginPop() {
  std::pop_heap(heap_.begin(), heap_.end(), HeapOrder());
  Packet* top = heap_.back();
  heap_.pop_back();
  return *top;
}

// The stored iterator leads back to the mutable list element, which re-enters the heap. It comes
// out first again unless something more urgent was pushed meanwhile.
void PacketQueue::CancelPop(const Packet& packet) { HeapPush(&*packet.position); }

// Expects a packet already off the heap, because the erase below would leave a dangling pointer
// there. The reference passed in is dead on return.
void PacketQueue::FinalizePop(const Packet& packet) {
  if (NoDup()) RemoveFromDupeSets(packet);
  bytes_queued_ -= packet.bytes;
  counters_.bytes_out += packet.bytes;
  const uint64_t frames = packet.marker ? 1 : 0;
  if (packet.IsKeyOrLtr()) {
    counters_.keyltr_bytes_out += packet.bytes;
    counters_.keyltr_frames_out += frames;
  } else if (packet.temporal_id == 0) {
    counters_.t0_bytes_out += packet.bytes;
    counters_.t0_frames_out += frames;
  } else {
    counters_.upper_bytes_out += packet.bytes;
    counters_.upper_frames_out += frames;
  }
  // Takes out just the share this packet has built up. With packets queued at 0 and 10 ms and the
  // time updated at 20, the sum is 30; removing the first subtracts 20 and leaves 10.
  queue_time_sum_ms_ -= static_cast<uint64_t>(time_last_updated_ms_ - packet.enqueue_time_ms);
  if (static_cast<uint32_t>(packet.temporal_id) <= 2) {
    count_by_temporal_id_[packet.temporal_id] -= 1;
    if (packet.IsDroppableT0()) t0_not_key_not_ltr_count_ -= 1;
  }
  packets_.erase(packet.position);
  if (packets_.empty()) queue_time_sum_ms_ = 0;
}

// Goes through the normal pop, so cleared packets count as out and their sequence numbers can be
// queued again.
void PacketQueue::Clear() {
  while (!heap_.empty()) FinalizePop(BeginPop());
}

// Reads the back of the list, the earliest pushed packet still stored, which may differ from the
// next one to leave.
std::optional<int64_t> PacketQueue::OldestEnqueueTimeMs() const {
  if (packets_.empty()) return std::nullopt;
  return packets_.back().enqueue_time_ms;
}

// Adds the time since the last update once per stored packet, including one between BeginPop and
// FinalizePop.
void PacketQueue::UpdateQueueTime(int64_t now_ms) {
  if (now_ms == time_last_updated_ms_) return;
  queue_time_sum_ms_ += static_cast<uint64_t>(now_ms - time_last_updated_ms_) * packets_.size();
  time_last_updated_ms_ = now_ms;
}

// The result is as fresh as the last UpdateQueueTime, so call that first. A non-empty heap means a
// non-empty list, which rules out dividing by zero.
int64_t PacketQueue::AverageQueueTimeMs() const {
  if (heap_.empty()) return 0;
  return static_cast<int64_t>(queue_time_sum_ms_ / packets_.size());
}

// For layers 1 and 2 the whole layer goes; for layer 0, key and LTR packets are spared. Other
// layer numbers yield a zero count and return early.
void PacketQueue::DropByTemporalId(int32_t tid, int64_t now_ms) {
  scratch_ = heap_;
  const size_t n = scratch_.size();
  const uint32_t t_count = static_cast<uint32_t>(tid) <= 2 ? count_by_temporal_id_[tid] : 0;
  if (n == 0 || t_count == 0 || (tid == 0 && t0_not_key_not_ltr_count_ == 0)) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> " << "drop tid but is not frame not drop tid:" << tid
                        << " count:" << n << " t_count:" << t_count
                        << " t0:" << count_by_temporal_id_[0] << " t1:" << count_by_temporal_id_[1]
                        << " t2:" << count_by_temporal_id_[2]
                        << " t0_not_key_not_ltr_count_:" << t0_not_key_not_ltr_count_;
    return;
  }
  // Snapshot of what the heap held; the heap is rebuilt from the kept ones.
  uint64_t t0 = 0, t1 = 0, t2 = 0, droppable = 0;
  for (const Packet* p : scratch_) {
    if (p->temporal_id == 0) ++t0;
    if (p->temporal_id == 1) ++t1;
    if (p->temporal_id == 2) ++t2;
    if (p->IsDroppableT0()) ++droppable;
  }
  // The heap is emptied before packets are freed and refilled with the survivors, so it holds no
  // pointer to an erased packet.
  heap_.clear();
  uint64_t dropped = 0, kept = 0;
  for (Packet* p : scratch_) {
    const bool drop = tid >= 1 ? p->temporal_id == tid : p->IsDroppableT0();
    if (drop) {
      // Has to come before FinalizePop, which destroys the packet being recorded.
      AddToDropMap(*p, now_ms);
      FinalizePop(*p);
      ++dropped;
    } else {
      heap_.push_back(p);
      ++kept;
    }
  }
  // Skipping elements breaks the heap property, so the order is rebuilt once for the survivors.
  std::make_heap(heap_.begin(), heap_.end(), HeapOrder());
  scratch_.clear();
  RTC_LOG(LS_VERBOSE) << "<ZIDU> " << "drop tid:" << tid << " drop count:" << dropped
                      << " not drop count:" << kept;
  // These comparisons check the result against the snapshot and do nothing but log. The unsigned
  // subtraction in the layer 0 case may wrap midway, yet the total comes out right: 1 - 2 + 1 + 4
  // is 4.
  if (tid == 2 && (dropped != t2 || kept != t0 + t1)) {
    RTC_LOG(LS_INFO) << "<ZIDU> " << "[CC][PACER]" << "drop t2 error drop count:" << dropped
                     << " t2count:" << t2 << " not drop count:" << kept
                     << " t0+t1 count:" << t1 + t0;
  } else if (tid == 1 && (dropped != t1 || kept != t0 + t2)) {
    RTC_LOG(LS_INFO) << "<ZIDU> " << "[CC][PACER]" << "drop t1 error drop count:" << dropped
                     << " t1count:" << t1 << " not drop count:" << kept
                     << " t0+t2 count:" << t2 + t0;
  } else if (tid == 0 && (dropped != droppable || kept != t1 - droppable + t2 + t0)) {
    RTC_LOG(LS_INFO) << "<ZIDU> " << "[CC][PACER]" << "drop t0 not key error drop count:"
                     << dropped << " t0_not_key_ltr_count_tmp:" << droppable
                     << " not drop count:" << kept << " t2+t1 " << t2 + t1 << " t0 " << t0
                     << " t0 not ltr:" << droppable;
  }
}

void PacketQueue::AddToDropMap(const Packet& packet, int64_t now_ms) {
  drop_map_[packet.ssrc][packet.sequence_number] =
      DropRecord{packet.frame_type, packet.ssrc, packet.sequence_number, packet.bytes, now_ms};
  MaybeCleanDropMap(now_ms);
}

void PacketQueue::MaybeCleanDropMap(int64_t now_ms) {
  if (now_ms > last_drop_map_clean_ms_ + kDropMapCleanIntervalMs) {
    last_drop_map_clean_ms_ = now_ms;
    ClearOldDropMap(now_ms);
  }
}

bool PacketQueue::IsDroppedRetransmission(uint32_t frame_type, uint32_t ssrc,
                                          uint16_t sequence_number, uint64_t bytes,
                                          int64_t now_ms) {
  // Cleaning comes before the lookup. As it runs at most about once a second, a record can still
  // match somewhat after its 3000 ms are up.
  MaybeCleanDropMap(now_ms);
  auto s = drop_map_.find(ssrc);
  if (s == drop_map_.end()) return false;
  auto r = s->second.find(sequence_number);
  if (r == s->second.end()) return false;
  // Type and size are compared too, because 16-bit sequence numbers come round again and a later
  // packet may reuse one. A match leaves the record in place, so repeated requests also match.
  return r->second.frame_type == frame_type && r->second.sequence_number == sequence_number &&
         r->second.bytes == bytes;
}

void PacketQueue::ClearOldDropMap(int64_t now_ms) {
  // Too many SSRCs wipes the whole memory, recent records included; the cost is that those drops
  // are no longer recognised.
  if (drop_map_.size() > kMaxDropMapSsrcs) {
    RTC_LOG(LS_INFO) << "<ZIDU> " << "[CC][PACER]" << "ClearOldDropMap too big size "
                     << drop_map_.size();
    drop_map_.clear();
    return;
  }
  for (auto s = drop_map_.begin(); s != drop_map_.end();) {
    if (s->second.size() > kMaxDropRecordsPerSsrc) {
      RTC_LOG(LS_INFO) << "<ZIDU> " << "[CC][PACER]"
                       << "ClearOldDropMap buffer too big clear all ssrc:" << s->first
                       << " size:" << s->second.size();
      s = drop_map_.erase(s);
      continue;
    }
    for (auto r = s->second.begin(); r != s->second.end();) {
      // A record exactly 3000 ms old is kept. Erasing returns the next iterator, so the loop
      // advances itself in the other branch alone.
      if (r->second.time + kDropMemoryMs < now_ms) {
        r = s->second.erase(r);
      } else {
        ++r;
      }
    }
    if (s->second.empty()) {
      s = drop_map_.erase(s);
    } else {
      ++s;
    }
  }
}

size_t PacketQueue::drop_records(uint32_t ssrc) const {
  auto s = drop_map_.find(ssrc);
  return s == drop_map_.end() ? 0 : s->second.size();
}

}  // namespace paced_sender
}  // namespace webrtc_qos
