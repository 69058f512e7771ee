/*
 * Stores packet records in a map ordered by unwrapped sequence number and keeps the sum of bytes
 * in flight in step with it. AddRecord enters a packet, MarkSent gives it a send time, and
 * TakeFeedback or old age removes it. Its bytes are added once it is both recorded and sent, and
 * taken off when an acknowledgement reaches its number or it ages out. The lock covers the map,
 * the unwrapper and each write to the sum.
 */
#include "realtime/congestion/rtp/send_time_history.h"

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {

SendTimeHistoryRtp::SendTimeHistoryRtp(webrtc::Clock* clock, int64_t packet_age_limit_ms)
    : clock_(clock), packet_age_limit_ms_(packet_age_limit_ms) {}

// Decides both adding and subtracting, so bytes are taken off only for a sent, non-empty packet
// above the last acknowledged number.
bool SendTimeHistoryRtp::CountsInFlight(const SentPacketRecord& r) const {
  return r.send_time_ms >= 0 && r.payload_size > 0 &&
         (!last_ack_seq_num_ || *last_ack_seq_num_ < r.long_sequence_number);
}

void SendTimeHistoryRtp::RemoveInFlight(const SentPacketRecord& r) {
  // A separate load and store lose no update because the callers hold the lock. Stopping at 0
  // keeps the unsigned sum from wrapping.
  const size_t now = bytes_in_flight_.load(std::memory_order_relaxed);
  bytes_in_flight_.store(now > r.payload_size ? now - r.payload_size : 0,
                         std::memory_order_relaxed);
}

void SendTimeHistoryRtp::AddRecord(SentPacketRecord record) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope cs(&lock_);
  // Ageing happens only here, from the lowest number up to the first record young enough. With a
  // limit of 60000 ms, an age of 60000 stays and 60001 goes.
  while (!history_.empty() &&
         now_ms - history_.begin()->second.creation_time_ms > packet_age_limit_ms_) {
    if (CountsInFlight(history_.begin()->second)) RemoveInFlight(history_.begin()->second);
    history_.erase(history_.begin());
  }
  record.long_sequence_number = unwrapper_.Unwrap(record.sequence_number);
  auto [it, inserted] = history_.emplace(record.long_sequence_number, record);
  if (!inserted) {
    // A number recorded again keeps a record reported sent; one never
    // reported sent was refused and gives way to the packet numbered now.
    // Unsent, it was not counted in flight.
    if (it->second.send_time_ms >= 0) return;
    it->second = record;
  }
  if (CountsInFlight(it->second)) {
    bytes_in_flight_.fetch_add(it->second.payload_size, std::memory_order_relaxed);
  }
}

bool SendTimeHistoryRtp::MarkSent(uint16_t sequence_number, int64_t send_time_ms) {
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW sendtime  send_time_ms " << send_time_ms
                      << " sequence_number " << sequence_number;
  rtc::CritScope cs(&lock_);
  const int64_t n = unwrapper_.Unwrap(sequence_number);
  auto it = history_.find(n);
  if (it == history_.end()) return false;
  const int64_t old_send_time = it->second.send_time_ms;
  it->second.send_time_ms = send_time_ms;
  // A second sent notice updates the time but must not count the bytes twice.
  if (old_send_time < 0 && CountsInFlight(it->second)) {
    bytes_in_flight_.fetch_add(it->second.payload_size, std::memory_order_relaxed);
  }
  return true;
}

std::optional<SentPacketRecord> SendTimeHistoryRtp::FindRecord(uint16_t sequence_number) const {
  rtc::CritScope cs(&lock_);
  // Unwrapping on a copy keeps a lookup from moving the shared sequence state.
  SequenceNumberUnwrapper probe = unwrapper_;
  auto it = history_.find(probe.Unwrap(sequence_number));
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

// Acknowledging n settles all lower numbers too, received or not: going from 10 to 13 takes 11, 12
// and 13 out of flight. An older n changes nothing.
void SendTimeHistoryRtp::Acknowledge(int64_t n) {
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= n) return;
  auto it = last_ack_seq_num_ ? history_.lower_bound(*last_ack_seq_num_) : history_.begin();
  for (; it != history_.end() && it->first <= n; ++it) {
    if (CountsInFlight(it->second)) RemoveInFlight(it->second);
  }
  // Set after the loop, because CountsInFlight compares against it and would otherwise skip the
  // very records to subtract.
  last_ack_seq_num_ = n;
}

bool SendTimeHistoryRtp::TakeFeedback(SentPacketRecord* record, bool remove) {
  rtc::CritScope cs(&lock_);
  const int64_t n = unwrapper_.Unwrap(record->sequence_number);
  Acknowledge(n);
  if (*last_ack_seq_num_ < 0) return false;
  auto it = history_.find(n);
  if (it == history_.end()) return false;
  // Copying the stored record overwrites the whole entry, so the arrival time is saved first.
  const int64_t arrival = record->arrival_time_ms;
  *record = it->second;
  record->arrival_time_ms = arrival;
  if (remove) history_.erase(it);
  return true;
}

// The unwrapper and the last acknowledged number stay, so numbering continues across a reset.
void SendTimeHistoryRtp::Reset() {
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  SendTimeHistoryRtp::Reset() ";
  rtc::CritScope cs(&lock_);
  history_.clear();
  bytes_in_flight_.store(0, std::memory_order_relaxed);
}

size_t SendTimeHistoryRtp::size() const {
  rtc::CritScope cs(&lock_);
  return history_.size();
}

}  // namespace webrtc_qos
