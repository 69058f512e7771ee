/*
 * Declares the packet record, the traffic counters and the queue that ties them together. The list
 * owns the packets and the heap merely points at them, so between BeginPop and its matching
 * CancelPop or FinalizePop a packet is in the list but not in the heap. Size in packets and
 * emptiness follow the heap, while bytes, layer counts and waiting time follow the list.
 */
#pragma once
// The packets of one traffic class waiting in the pacer, handed out in
// priority order, with the byte, frame and temporal-layer counts the pacer's
// budget rule and statistics read, duplicate refusal, temporal-layer drops
// and a memory of dropped packets. Stores and counts only; never sends.
// No lock of its own: the pacer's lock covers every call.
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "foundation/rtc_base/clock.h"

namespace webrtc_qos {
namespace paced_sender {

struct Packet {
  // The default temporal_id of -1 means no layer: such a packet is left out of the per-layer
  // counts and is not matched by layer drops.
  Packet(int32_t priority, uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
         int64_t enqueue_time_ms, uint64_t bytes, bool retransmission, uint64_t enqueue_order,
         bool marker = false, int64_t resend_number = 0, uint32_t frame_type = 0,
         int32_t temporal_id = -1, bool ltr = false)
      : priority(priority),
        ssrc(ssrc),
        sequence_number(sequence_number),
        capture_time_ms(capture_time_ms),
        enqueue_time_ms(enqueue_time_ms),
        bytes(bytes),
        retransmission(retransmission),
        marker(marker),
        resend_number(resend_number),
        enqueue_order(enqueue_order),
        frame_type(frame_type),
        temporal_id(temporal_id),
        ltr(ltr) {}

  bool IsKeyOrLtr() const { return frame_type == 3 || ltr; }
  // Within layer 0 this is the exact opposite of IsKeyOrLtr.
  bool IsDroppableT0() const { return temporal_id == 0 && !ltr && frame_type != 3; }
  // Decides which duplicate set applies, so Push and FinalizePop have to see the same answer for a
  // packet.
  bool IsAudioRetransmission() const {
    return retransmission && (frame_type == 1 || frame_type == 2);
  }

  int32_t priority;
  uint32_t ssrc;
  uint16_t sequence_number;
  int64_t capture_time_ms;
  int64_t enqueue_time_ms;
  uint64_t bytes;
  bool retransmission;
  // Set on one packet per frame for the frame counters to be right.
  bool marker;
  // Tells resend rounds apart; the queue consults it for audio retransmissions.
  int64_t resend_number;
  // Supplied by the caller. It should grow with each packet, or ties lose their arrival order.
  uint64_t enqueue_order;
  uint32_t frame_type;
  int32_t temporal_id;
  bool ltr;
  // Filled in by Push once the packet is in the list; it has no valid value before that.
  std::list<Packet>::iterator position;
};

// True when `a` leaves before `b`.
bool GoesBefore(const Packet& a, const Packet& b);

// What is remembered of a dropped packet, enough to recognise a later retransmission of it.
struct DropRecord {
  uint32_t frame_type = 0;
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  uint64_t bytes = 0;
  int64_t time = 0;
};

// Per-period counters; the pacer's statistics read and zero them.
struct QueueCounters {
  // A packet adds its bytes to this total and to one of the three groups below.
  uint64_t bytes_in = 0;
  // Dropped and cleared packets count as out as well, so this is not a measure of bytes sent.
  uint64_t bytes_out = 0;
  uint64_t keyltr_bytes_in = 0, keyltr_frames_in = 0;
  uint64_t t0_bytes_in = 0, t0_frames_in = 0;
  uint64_t upper_bytes_in = 0, upper_frames_in = 0;
  uint64_t keyltr_bytes_out = 0, keyltr_frames_out = 0;
  uint64_t t0_bytes_out = 0, t0_frames_out = 0;
  uint64_t upper_bytes_out = 0, upper_frames_out = 0;
};

class PacketQueue {
 public:
  static constexpr int64_t kDropMapCleanIntervalMs = 1000;
  // The test is strict, so age 3000 stays and age 3001 goes at the next cleaning.
  static constexpr int64_t kDropMemoryMs = 3000;
  static constexpr size_t kMaxDropMapSsrcs = 10;
  // Exceeding this discards the SSRC's whole record set, not just its oldest entries.
  static constexpr size_t kMaxDropRecordsPerSsrc = 2000;

  // The clock must not be null: it is read at once for the starting time. Later times arrive as
  // arguments.
  explicit PacketQueue(webrtc::Clock* clock);
  virtual ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  void Push(const Packet& packet);
  // The packet stays owned by the queue until FinalizePop.
  const Packet& BeginPop();
  void CancelPop(const Packet& packet);
  void FinalizePop(const Packet& packet);
  void Clear();

  // False while another packet waits, but true during the two-step pop of the last one, even
  // though SizeInBytes still includes it.
  bool Empty() const { return heap_.empty(); }
  size_t SizeInPackets() const { return heap_.size(); }
  uint64_t SizeInBytes() const { return bytes_queued_; }
  std::optional<int64_t> OldestEnqueueTimeMs() const;
  void UpdateQueueTime(int64_t now_ms);
  int64_t AverageQueueTimeMs() const;

  void DropByTemporalId(int32_t temporal_id, int64_t now_ms);
  bool IsDroppedRetransmission(uint32_t frame_type, uint32_t ssrc, uint16_t sequence_number,
                               uint64_t bytes, int64_t now_ms);

  QueueCounters& counters() { return counters_; }
  const QueueCounters& counters() const { return counters_; }
  // Indexes the array directly, so tid must be 0, 1 or 2.
  uint32_t count_by_temporal_id(int tid) const { return count_by_temporal_id_[tid]; }
  uint32_t t0_not_key_not_ltr_count() const { return t0_not_key_not_ltr_count_; }
  size_t drop_map_ssrcs() const { return drop_map_.size(); }
  size_t drop_records(uint32_t ssrc) const;

 private:
  // Standard heaps put the greatest element on top; swapping the arguments makes the packet that
  // leaves first the greatest.
  struct HeapOrder {
    bool operator()(const Packet* a, const Packet* b) const { return GoesBefore(*b, *a); }
  };
  struct AudioResend {
    uint16_t sequence_number = 0;
    int64_t resend_number = 0;
    uint32_t copies = 0;
  };

  void HeapPush(Packet* packet);
  bool AddToDupeSet(const Packet& packet);
  bool AddToAudioResendDupeSet(const Packet& packet);
  void RemoveFromDupeSets(const Packet& packet);
  void AddToDropMap(const Packet& packet, int64_t now_ms);
  void MaybeCleanDropMap(int64_t now_ms);
  void ClearOldDropMap(int64_t now_ms);

  webrtc::Clock* const clock_;
  std::list<Packet> packets_;  // newest at the front
  std::vector<Packet*> heap_;
  uint64_t bytes_queued_ = 0;
  QueueCounters counters_;
  // Sequence numbers currently queued, per SSRC, apart from audio retransmissions.
  std::map<uint32_t, std::set<uint16_t>> dupe_set_;
  std::map<uint32_t, std::map<uint16_t, DropRecord>> drop_map_;
  int64_t last_drop_map_clean_ms_ = 0;
  uint32_t count_by_temporal_id_[3] = {0, 0, 0};
  uint32_t t0_not_key_not_ltr_count_ = 0;
  std::map<uint32_t, std::map<uint16_t, AudioResend>> audio_resend_set_;
  // Total waiting time of the stored packets up to time_last_updated_ms_.
  uint64_t queue_time_sum_ms_ = 0;
  int64_t time_last_updated_ms_;
  std::vector<Packet*> scratch_;
};

}  // namespace paced_sender
}  // namespace webrtc_qos
