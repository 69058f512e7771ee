/*
 * Keeps the RTP senders' small shared records, with each public method taking its object's lock.
 * The private helpers of LossEventStats take no lock and must be called with it held. Loss numbers
 * wait in two ordered sets, one on each side of a sequence wrap, until their runs are settled into
 * counters; totals combine both. The playout-delay part unwraps sequence numbers to decide when a
 * change has been acknowledged.
 */
#include "realtime/rtp_rtcp/rtp_sender_records.h"

#include <utility>

namespace webrtc_qos {

bool DtmfQueue::AddEvent(const Event& event) {
  rtc::CritScope lock(&lock_);
  if (queue_.size() >= kMaxEvents) return false;
  queue_.push_back(event);
  return true;
}

bool DtmfQueue::NextEvent(Event* event) {
  rtc::CritScope lock(&lock_);
  if (queue_.empty()) return false;
  *event = queue_.front();
  queue_.pop_front();
  return true;
}

bool DtmfQueue::HasPendingEvent() const {
  rtc::CritScope lock(&lock_);
  return !queue_.empty();
}

// Expects a length of at least 1; a zero would be counted as a burst.
void LossEventStats::Counts::AddRun(uint32_t length) {
  if (length == 1) {
    ++single;
  } else {
    ++bursts;
    burst_packets += length;
  }
}

void LossEventStats::AddLostSequenceNumber(uint16_t sequence_number) {
  rtc::CritScope lock(&lock_);
  // A number more than 0x8000 below the highest held one is taken as past the wrap: with 65534
  // held, 1 goes to wrapped_. The sets drop duplicates.
  if (!current_.empty() &&
      static_cast<int>(*current_.rbegin()) - static_cast<int>(sequence_number) > 0x8000) {
    wrapped_.insert(sequence_number);
  } else {
    current_.insert(sequence_number);
  }
  if (current_.size() + wrapped_.size() > kMaxHeld || NeedsSettling()) {
    do {
      SettleOldestRun();
    } while (NeedsSettling());
  }
}

bool LossEventStats::NeedsSettling() const {
  return !wrapped_.empty() && *wrapped_.rbegin() > 0x4000;
}

// Removes the lowest run, which is the oldest because wrapped_ is only used once current_ is
// empty.
void LossEventStats::SettleOldestRun() {
  if (current_.empty()) std::swap(current_, wrapped_);
  if (current_.empty()) return;
  uint16_t previous = *current_.begin();
  current_.erase(current_.begin());
  uint32_t length = 1;
  while (true) {
    if (current_.empty()) {
      if (wrapped_.empty()) break;
      // The run may go on across the wrap: 65535 is followed by 0, as the uint16_t cast below
      // makes 65535 + 1 zero.
      std::swap(current_, wrapped_);
    }
    const uint16_t next = *current_.begin();
    if (next != static_cast<uint16_t>(previous + 1)) break;
    current_.erase(current_.begin());
    previous = next;
    ++length;
  }
  settled_.AddRun(length);
}

// Counts held runs on a copy without removing them, so later numbers can still join. A single loss
// may thus become part of a burst: 5 alone is a single, 5 and 6 are one burst of two.
LossEventStats::Counts LossEventStats::Total() const {
  Counts counts = settled_;
  bool in_run = false;
  uint16_t previous = 0;
  uint32_t length = 0;
  for (const auto* set : {&current_, &wrapped_}) {
    for (uint16_t n : *set) {
      if (in_run && n == static_cast<uint16_t>(previous + 1)) {
        ++length;
      } else {
        if (in_run) counts.AddRun(length);
        in_run = true;
        length = 1;
      }
      previous = n;
    }
  }
  // The loop closes a run only when the next one starts, so the last is added here.
  if (in_run) counts.AddRun(length);
  return counts;
}

uint32_t LossEventStats::SingleLossCount() const {
  rtc::CritScope lock(&lock_);
  return Total().single;
}

uint32_t LossEventStats::LossBurstCount() const {
  rtc::CritScope lock(&lock_);
  return Total().bursts;
}

uint32_t LossEventStats::LossBurstPacketCount() const {
  rtc::CritScope lock(&lock_);
  return Total().burst_packets;
}

void PlayoutDelayOracle::UpdateRequest(uint32_t ssrc, int32_t min_ms, int32_t max_ms,
                                       uint16_t sequence_number) {
  rtc::CritScope lock(&lock_);
  int64_t unwrapped = sequence_number;
  if (have_last_) {
    // The signed 16-bit difference picks the nearer direction: from 65530 to 5 is +11, giving
    // 65541, and a late packet gives a negative step.
    const int16_t delta = static_cast<int16_t>(
        static_cast<uint16_t>(sequence_number - static_cast<uint16_t>(last_unwrapped_)));
    unwrapped = last_unwrapped_ + delta;
  }
  have_last_ = true;
  last_unwrapped_ = unwrapped;
  // Repeating the stored value doesn't set pending_ again; only a real change does.
  if (min_ms >= 0 && min_ms != min_ms_) {
    min_ms_ = min_ms;
    pending_ = true;
    changed_at_ = unwrapped;
  }
  if (max_ms >= 0 && max_ms != max_ms_) {
    max_ms_ = max_ms;
    pending_ = true;
    changed_at_ = unwrapped;
  }
  ssrc_ = ssrc;
}

void PlayoutDelayOracle::AckByReportBlocks(const std::vector<ReceivedReportBlock>& blocks) {
  rtc::CritScope lock(&lock_);
  for (const auto& block : blocks) {
    // The comparison is strict: a report reaching just changed_at_ leaves the request pending.
    if (block.source_ssrc == ssrc_ && pending_ &&
        static_cast<int64_t>(block.extended_highest_sequence_number) > changed_at_) {
      pending_ = false;
    }
  }
}

bool PlayoutDelayOracle::pending() const {
  rtc::CritScope lock(&lock_);
  return pending_;
}

int32_t PlayoutDelayOracle::min_ms() const {
  rtc::CritScope lock(&lock_);
  return min_ms_;
}

int32_t PlayoutDelayOracle::max_ms() const {
  rtc::CritScope lock(&lock_);
  return max_ms_;
}

}  // namespace webrtc_qos
