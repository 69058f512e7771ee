/*
 * Puts the packets of one RTP stream back in order, tracks the holes and makes the stream's
 * receiver reports. Insert files a packet in buffer_ under its extended number and notes skipped
 * numbers in missing_, from which DueNacks picks those to ask for. Release hands packets on from
 * next_release_ and waits at a hole until its repair window is over; Drain does not wait. What
 * Insert itself had to flush sits in pending_ and goes out first at the next Release or Drain. The
 * times passed in must all come from one microsecond clock.
 */
#include "tools/rt-test-server/receive_stream.h"

#include <algorithm>

namespace rtts {
namespace {

constexpr int64_t kMaxJump = 3000;     // further ahead than this restarts the stream
constexpr size_t kMaxHeld = 20000;     // packets held at most
constexpr size_t kMaxHeldBytes = 32 << 20;
constexpr size_t kGivenUpMemory = 4096;

}  // namespace

// Takes the number nearest to max_ext_, at most 32768 behind or 32767 ahead: with max_ext_ at
// 65535, seq 2 differs by 3 and becomes 65538.
int64_t ReceiveStream::Unwrap(uint16_t seq) const {
  int16_t d = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(max_ext_)));
  return max_ext_ + d;
}

ReceiveStream::Result ReceiveStream::Insert(uint16_t seq, uint32_t ts, bool marker,
                                            const uint8_t* payload, size_t size, int64_t arrival_us,
                                            bool retransmission) {
  int64_t ext;
  if (!started_) {
    started_ = true;
    ext = seq;
    base_ext_ = max_ext_ = next_release_ = ext;
  } else {
    ext = Unwrap(seq);
    // Behind the release point a number is late only if it was given up; otherwise it counts as a
    // duplicate, even one from before the first packet.
    if (ext < next_release_) {
      if (given_up_.count(ext)) {
        ++counters_.late;
        return kLate;
      }
      ++counters_.duplicates;
      return kDuplicate;
    }
    if (buffer_.count(ext)) {
      ++counters_.duplicates;
      return kDuplicate;
    }
    if (ext > max_ext_ + kMaxJump || buffer_.size() >= kMaxHeld || held_bytes_ + size > kMaxHeldBytes) {
      // The sender jumped (or the buffer is full): hand on what is held, count
      // the skipped numbers lost and go on from here.
      Drain(&pending_);
      // Drain has just moved the release point past max_ext_, so a packet at or below it filled a
      // hole that is now given up.
      if (ext <= max_ext_) {
        ++counters_.late;
        return kLate;
      }
      int64_t skipped = std::min<int64_t>(ext - max_ext_ - 1, 65535);
      if (skipped > 0) {
        counters_.lost += static_cast<uint64_t>(skipped);
        Released r;
        r.lost = true;
        r.lost_count = skipped;
        pending_.push_back(std::move(r));
      }
      // Makes the loop below find nothing to mark, as the skipped numbers are already counted
      // lost.
      max_ext_ = ext - 1;
      next_release_ = ext;
    }
  }
  if (ext > max_ext_) {
    for (int64_t m = max_ext_ + 1; m < ext; ++m) missing_[m] = Missing{arrival_us, 0, 0};
    max_ext_ = ext;
  }
  auto hole = missing_.find(ext);
  bool filled = hole != missing_.end();
  if (filled) {
    // A packet that merely arrived out of order fills its hole without counting as repaired.
    if (hole->second.nacks > 0 || retransmission) ++counters_.repaired;
    missing_.erase(hole);
  } else if (retransmission) {
    ++counters_.repaired;
  }
  // Jitter from packets that were sent once, in order.
  if (!retransmission && !filled) {
    int64_t arrival_units = arrival_us * static_cast<int64_t>(config_.clock_rate) / 1000000;
    int64_t transit = arrival_units - static_cast<int64_t>(ts);
    if (have_transit_) {
      int64_t d = transit - last_transit_;
      // Wrap of the 32-bit time stamp shows as a jump of about 2^32.
      d = static_cast<int32_t>(static_cast<uint32_t>(d));
      if (d < 0) d = -d;
      // The RFC 3550 estimate, kept times 16 so that integers suffice: from 0, a difference of 160
      // gives 160, a jitter of 10.
      jitter_q4_ += d - ((jitter_q4_ + 8) >> 4);
    }
    last_transit_ = transit;
    have_transit_ = true;
  }
  MediaPacket& p = buffer_[ext];
  held_bytes_ += size;
  p.ext_seq = ext;
  p.ts = ts;
  p.marker = marker;
  p.payload.assign(payload, payload + size);
  p.arrival_us = arrival_us;
  ++counters_.packets;
  counters_.bytes += size;
  return kTaken;
}

// Remembers the number, so that Insert can call a later arrival late and not a duplicate. Losses
// in a row share one entry: 5, 6 and 7 give a lost_count of 3. The caller moves next_release_ on.
void ReceiveStream::GiveUp(int64_t ext, std::vector<Released>* out) {
  missing_.erase(ext);
  given_up_.insert(ext);
  while (given_up_.size() > kGivenUpMemory) given_up_.erase(given_up_.begin());
  ++counters_.lost;
  if (!out->empty() && out->back().lost) {
    ++out->back().lost_count;
  } else {
    Released r;
    r.lost = true;
    r.lost_count = 1;
    out->push_back(std::move(r));
  }
}

void ReceiveStream::Release(int64_t now_us, std::vector<Released>* out) {
  for (Released& r : pending_) out->push_back(std::move(r));
  pending_.clear();
  while (started_ && next_release_ <= max_ext_) {
    auto it = buffer_.find(next_release_);
    if (it != buffer_.end()) {
      Released r;
      r.packet = std::move(it->second);
      held_bytes_ -= r.packet.payload.size();
      buffer_.erase(it);
      out->push_back(std::move(r));
      ++next_release_;
      continue;
    }
    auto m = missing_.find(next_release_);
    // Later packets stay held behind a hole that may still be filled; this wait is the price of
    // keeping the order.
    if (m != missing_.end() && now_us - m->second.since_us < config_.repair_window_us) break;
    GiveUp(next_release_, out);
    ++next_release_;
  }
}

void ReceiveStream::Drain(std::vector<Released>* out) {
  // When Insert drains into pending_ itself, this loop would push into the vector it is walking
  // and invalidate its iterators.
  if (out != &pending_) {
    for (Released& r : pending_) out->push_back(std::move(r));
    pending_.clear();
  }
  while (started_ && next_release_ <= max_ext_) {
    auto it = buffer_.find(next_release_);
    if (it != buffer_.end()) {
      Released r;
      r.packet = std::move(it->second);
      held_bytes_ -= r.packet.payload.size();
      buffer_.erase(it);
      out->push_back(std::move(r));
    } else {
      GiveUp(next_release_, out);
    }
    ++next_release_;
  }
}

// Marks each number it returns as asked for, so the caller has to send them all. A hole past
// max_count is left untouched for the next call.
std::vector<uint16_t> ReceiveStream::DueNacks(int64_t now_us, size_t max_count) {
  std::vector<uint16_t> out;
  for (auto& [ext, m] : missing_) {
    if (out.size() >= max_count) break;
    if (m.nacks >= config_.max_nacks) continue;
    if (now_us - m.since_us < config_.nack_delay_us) continue;
    if (m.nacks > 0 && now_us - m.last_nack_us < config_.nack_retry_us) continue;
    if (now_us - m.since_us >= config_.repair_window_us) continue;  // too late to help
    ++m.nacks;
    m.last_nack_us = now_us;
    ++counters_.nacked;
    out.push_back(static_cast<uint16_t>(ext));
  }
  return out;
}

// Call once per report sent: the fraction covers the time since the last call, and each call
// resets that interval.
ReportBlock ReceiveStream::MakeReport(int64_t now_us) {
  ReportBlock r;
  r.ssrc = ssrc_;
  int64_t expected = max_ext_ - base_ext_ + 1;
  int64_t lost = expected - static_cast<int64_t>(counters_.packets);
  r.cumulative_lost = static_cast<uint32_t>(std::clamp<int64_t>(lost, 0, 0xFFFFFF));
  r.ext_highest_seq = static_cast<uint32_t>(max_ext_);
  int64_t expected_interval = expected - prior_expected_;
  int64_t received_interval = static_cast<int64_t>(counters_.packets - prior_received_);
  int64_t lost_interval = expected_interval - received_interval;
  prior_expected_ = expected;
  prior_received_ = counters_.packets;
  // In 1/256 units: 100 expected and 95 received give (5 << 8) / 100 = 12. Total loss would be
  // 256, hence the cap.
  if (expected_interval > 0 && lost_interval > 0)
    r.fraction_lost = static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
  r.jitter = jitter();
  if (sr_arrival_us_ >= 0) {
    r.lsr = lsr_;
    int64_t delay = now_us - sr_arrival_us_;
    r.dlsr = static_cast<uint32_t>(std::max<int64_t>(delay, 0) * 65536 / 1000000);
  }
  return r;
}

void ReceiveStream::OnSenderReport(uint64_t ntp, int64_t now_us) {
  lsr_ = static_cast<uint32_t>(ntp >> 16);
  sr_arrival_us_ = now_us;
}

}  // namespace rtts
