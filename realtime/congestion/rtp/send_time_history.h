#pragma once
// Sent packets keyed by their unwrapped transport-wide sequence number, from
// recording until feedback acknowledges them or they age out, with the count
// of bytes in flight.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class SendTimeHistoryRtp {
 public:
  SendTimeHistoryRtp(webrtc::Clock* clock, int64_t packet_age_limit_ms);

  // Replaces a record of the same number that was never reported sent;
  // keeps one that was.
  void AddRecord(SentPacketRecord record);
  bool MarkSent(uint16_t sequence_number, int64_t send_time_ms);
  std::optional<SentPacketRecord> FindRecord(uint16_t sequence_number) const;
  // Fills a feedback entry from the history, keeping its arrival time.
  bool TakeFeedback(SentPacketRecord* record, bool remove);
  // Safe from any thread.
  size_t BytesInFlight() const { return bytes_in_flight_.load(std::memory_order_relaxed); }
  void Reset();

  size_t size() const;

 private:
  bool CountsInFlight(const SentPacketRecord& r) const;
  void RemoveInFlight(const SentPacketRecord& r);
  void Acknowledge(int64_t n);

  rtc::CriticalSection lock_;
  webrtc::Clock* const clock_;
  const int64_t packet_age_limit_ms_;
  SequenceNumberUnwrapper unwrapper_;
  std::map<int64_t, SentPacketRecord> history_;
  std::optional<int64_t> last_ack_seq_num_;
  // Written under the lock, read without it.
  std::atomic<size_t> bytes_in_flight_{0};
};

}  // namespace webrtc_qos
