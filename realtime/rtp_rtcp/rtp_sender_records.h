#pragma once
// Small records kept by the RTP senders: queued telephone events, loss
// statistics from NACKed numbers, and the pending playout-delay request.
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/rtp_rtcp/report_block.h"

namespace webrtc_qos {

class DtmfQueue {
 public:
  static constexpr size_t kMaxEvents = 20;

  struct Event {
    uint16_t duration_ms = 0;
    uint8_t payload_type = 0;
    uint8_t key = 0;
    uint8_t level = 0;
  };

  // False when kMaxEvents are queued.
  bool AddEvent(const Event& event);
  // False when empty; else the oldest event, removed.
  bool NextEvent(Event* event);
  bool HasPendingEvent() const;

 private:
  rtc::CriticalSection lock_;
  std::deque<Event> queue_;
};

// Single losses and loss bursts (runs of two or more) among the numbers the
// far end reported lost. Runs are held until more than 100 numbers wait or
// the sequence space has wrapped far enough, then settled into counters.
class LossEventStats {
 public:
  static constexpr size_t kMaxHeld = 100;

  void AddLostSequenceNumber(uint16_t sequence_number);
  uint32_t SingleLossCount() const;
  uint32_t LossBurstCount() const;
  uint32_t LossBurstPacketCount() const;

 private:
  struct Counts {
    uint32_t single = 0;
    uint32_t bursts = 0;
    uint32_t burst_packets = 0;
    void AddRun(uint32_t length);
  };
  bool NeedsSettling() const;
  void SettleOldestRun();
  Counts Total() const;

  rtc::CriticalSection lock_;
  std::set<uint16_t> current_;
  std::set<uint16_t> wrapped_;  // numbers past the wrap of the 16-bit space
  Counts settled_;
};

// Playout-delay request carried in the header extension until a report block
// shows the far end received a packet sent after the last change.
class PlayoutDelayOracle {
 public:
  // Negative delays leave the stored value alone.
  void UpdateRequest(uint32_t ssrc, int32_t min_ms, int32_t max_ms, uint16_t sequence_number);
  void AckByReportBlocks(const std::vector<ReceivedReportBlock>& blocks);

  bool pending() const;
  int32_t min_ms() const;
  int32_t max_ms() const;

 private:
  rtc::CriticalSection lock_;
  uint32_t ssrc_ = 0;
  bool pending_ = false;
  int32_t min_ms_ = -1;
  int32_t max_ms_ = -1;
  int64_t changed_at_ = 0;  // unwrapped sequence number
  bool have_last_ = false;
  int64_t last_unwrapped_ = 0;
};

}  // namespace webrtc_qos
