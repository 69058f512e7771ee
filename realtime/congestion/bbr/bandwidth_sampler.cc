/*
 * Stores the running totals in a queue entry when a packet is sent and compares them with the
 * totals at acknowledgement to get rates and round-trip times. RecordSent makes the entry;
 * OnPacketAcknowledged reads it, updates the delay and feedback state, builds a sample and removes
 * it. MarkLost, ForgetBelow and DropOldLost retire packets without an acknowledgement. Packet
 * numbers must rise from call to call, since the queue refuses older ones, and rates held between
 * acknowledgements make the call order matter.
 */
#include "realtime/congestion/bbr/bandwidth_sampler.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"

#define BBR_LOG(sev) RTC_LOG(sev) << "<ZIDU> "

namespace webrtc_qos {

// ---- queue ----

void BandwidthSampler::PacketQueue::PushBack(const SentPacketState& s) {
  // The size starts at 64 and doubles, so it stays a power of two, which the index mask in At
  // needs.
  if (static_cast<size_t>(size_) == ring_.size()) {
    std::vector<SentPacketState> grown(ring_.empty() ? 64 : ring_.size() * 2);
    for (int64_t i = 0; i < size_; ++i) grown[i] = At(i);
    ring_.swap(grown);
    head_ = 0;
  }
  At(size_) = s;
  ++size_;
}

void BandwidthSampler::PacketQueue::PopFront() {
  At(0) = SentPacketState();
  head_ = (head_ + 1) & (ring_.size() - 1);
  --size_;
  ++first_;
}

// Fills skipped numbers with absent entries, so an index is just n - first_: with 100 as the only
// entry, adding 105 appends four gaps and then the packet. Returns false, changing nothing, for a
// number at or below the last.
bool BandwidthSampler::PacketQueue::Emplace(int64_t n, const SentPacketState& state) {
  if (present_ == 0) {
    Clear();
    first_ = n;
  } else if (n <= first_ + size_ - 1) {
    return false;
  }
  while (first_ + size_ < n) PushBack(SentPacketState());
  SentPacketState s = state;
  s.present = true;
  PushBack(s);
  ++present_;
  return true;
}

// Null outside the queue and for a gap. A later PushBack may move the entries, so the pointer must
// not be kept.
BandwidthSampler::SentPacketState* BandwidthSampler::PacketQueue::Get(int64_t n) {
  if (n < first_ || n - first_ >= size_) return nullptr;
  SentPacketState& s = At(n - first_);
  return s.present ? &s : nullptr;
}

const BandwidthSampler::SentPacketState* BandwidthSampler::PacketQueue::Get(int64_t n) const {
  if (n < first_ || n - first_ >= size_) return nullptr;
  const SentPacketState& s = At(n - first_);
  return s.present ? &s : nullptr;
}

// Only removing the front shrinks the queue, along with the gaps behind it; a packet removed from
// the middle stays as a gap. So while anything is present, the front is present too, which
// DropOldLost and ForgetBelow rely on.
void BandwidthSampler::PacketQueue::Remove(int64_t n) {
  SentPacketState* s = Get(n);
  if (s == nullptr) return;
  s->present = false;
  --present_;
  if (n == first_) {
    while (size_ > 0 && !At(0).present) PopFront();
    if (size_ == 0) first_ = 0;
  }
}

void BandwidthSampler::PacketQueue::Clear() {
  for (int64_t i = 0; i < size_; ++i) At(i) = SentPacketState();
  head_ = 0;
  size_ = 0;
  first_ = 0;
  present_ = 0;
}

// ---- sampler ----

BandwidthSampler::BandwidthSampler(webrtc::Clock* clock) : clock_(clock) {}

void BandwidthSampler::RecordSent(TimePoint sent_time, int64_t n, ByteSize data_size,
                                  ByteSize data_in_flight) {
  last_sent_packet_ = n;
  total_data_sent_ += data_size;
  BBR_LOG(LS_VERBOSE) << " BBRBW sendtime  sent_time " << sent_time.ms() << " packet_number "
                      << n << " data_size " << data_size.bits() << " total_data_sent_ "
                      << total_data_sent_.bits();
  // A new flight starts, so rates are measured from this send time rather than across the idle
  // gap. Before any acknowledgement this is the only source of a reference.
  if (data_in_flight.IsZero()) {
    last_acked_sent_time_ = sent_time;
    last_acked_ack_time_ = sent_time;
    total_data_sent_at_last_acked_ = total_data_sent_;
  }
  if (queue_.present() > 0) {
    if (queue_.first() + queue_.entries() + kGapWarning < n) {
      BBR_LOG(LS_WARNING)
          << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets.";
    }
    // At 2001 present packets the queue is emptied and the current packet goes untracked too,
    // though its bytes are already in the sent total.
    if (queue_.present() >= kMaxTrackedPackets + 1) {
      BBR_LOG(LS_WARNING) << "Too many packets without feedback and clear entries";
      queue_.Clear();
      return;
    }
    // A jump that would fill the queue with gaps restarts it instead.
    if (n - queue_.first() + 1 > kMaxQueueEntries) queue_.Clear();
  }
  SentPacketState s;
  s.send_time = sent_time;
  s.size = data_size;
  s.total_data_sent = total_data_sent_;
  s.total_data_sent_at_last_acked = total_data_sent_at_last_acked_;
  s.last_acked_sent_time = last_acked_sent_time_;
  s.last_acked_ack_time = last_acked_ack_time_;
  s.total_data_acked = total_data_acked_;
  s.total_data_untracked = total_data_untracked_;
  s.is_app_limited = is_app_limited_;
  queue_.Emplace(n, s);
}

// Returns the time unchanged when nothing positive would remain: 100 ms becomes 60 with a 40 ms
// delay but stays 100 with 500.
TimeSpan BandwidthSampler::CorrectForDownstream(TimeSpan t) const {
  const TimeSpan corrected = t - downstream_delay_;
  if (corrected > TimeSpan::Zero()) return corrected;
  BBR_LOG(LS_VERBOSE) << " error for downstream_congestion_delay_ big than RTT  "
                      << downstream_delay_.ms() << " " << t.ms();
  return t;
}

// Compares the spacing of two acknowledged packets at the receiver with that at the sender. Jumps
// raise fast_rtt_ext_base_, smaller changes gather in fast_rtt_ext_take_off_, and the last packet
// of a feedback combines both into fast_rtt_ext_.
void BandwidthSampler::UpdateDelayChange(const SentPacketState& p, int64_t n, TimePoint r,
                                         bool is_last) {
  const TimePoint s = p.send_time;
  if (prev_receive_time_.IsPlusInfinity() || prev_send_time_.IsPlusInfinity()) {
    prev_receive_time_ = r;
    prev_send_time_ = s;
    return;
  }
  if (s.us() < 0 && s.us() >= -1499) return;
  const TimeSpan d = (r - prev_receive_time_) - (s - prev_send_time_);
  prev_receive_time_ = r;
  prev_send_time_ = s;
  BBR_LOG(LS_VERBOSE) << " OnPacketAcknowledgedInner delay_change:" << d.ms()
                      << " packet_number:" << n << " last fast_rtt_ext_:" << fast_rtt_ext_.ms()
                      << " fast_rtt_ext_base_:" << fast_rtt_ext_base_.ms();
  const TimeSpan kJump = TimeSpan::Micros(100500);
  const bool jump = d >= kJump;
  if (!jump) {
    if (fast_rtt_ext_base_ <= TimeSpan::Zero()) return;
    fast_rtt_ext_take_off_ += d;
  } else {
    fast_rtt_ext_base_ += d;
    // The first jump after a reset loses 100 ms, so 150 ms leaves a base of 50. A jump is at least
    // 100.5 ms, so the base stays positive.
    if (first_jump_) {
      fast_rtt_ext_base_ -= TimeSpan::Micros(100000);
      first_jump_ = false;
    }
    fast_rtt_ext_base_ = std::min(fast_rtt_ext_base_, TimeSpan::Micros(1000000));
  }
  if (fast_rtt_ext_base_ > TimeSpan::Zero() && is_last) {
    const int64_t take_off = fast_rtt_ext_take_off_.us();
    // Whole milliseconds without the sign, so drift either way shortens the result. For -3000 us,
    // -2500 / 1000 truncates to -2, minus 1 is -3, and t is 3.
    const int64_t t = std::llabs(units_internal::SatAdd(take_off, 500) / 1000 - (take_off < 0 ? 1 : 0));
    const TimeSpan tmp = fast_rtt_ext_base_.ms() > t
                             ? fast_rtt_ext_base_ - TimeSpan::Micros(t * 1000)
                             : TimeSpan::Zero();
    TimeSpan next = tmp;
    // Only the result is capped; the base keeps its full value, so a base of 350 ms gives 100
    // under setting 2 and 350 under 5.
    switch (DoveZodeveZuzozi::qos_config.fast_rtt_ext_param.load()) {
      case 1: next = TimeSpan::Zero(); break;
      case 2: next = std::min(tmp, TimeSpan::Millis(100)); break;
      case 3: next = std::min(tmp, TimeSpan::Millis(200)); break;
      case 4: next = std::min(tmp, TimeSpan::Millis(300)); break;
      case 5: next = std::min(tmp, TimeSpan::Millis(400)); break;
      case 6: next = std::min(tmp, TimeSpan::Millis(600)); break;
      case 7: next = std::min(tmp, TimeSpan::Millis(800)); break;
      default: break;
    }
    const TimeSpan old = fast_rtt_ext_;
    fast_rtt_ext_ = next;
    if (std::llabs(next.ms() - old.ms()) > 100) {
      BBR_LOG(LS_INFO) << " bbrbw OnPacketAcknowledgedInner fast_rtt_ext_ change big old:"
                       << old.ms() << " new:" << next.ms() << " fast_rtt_ext_tmp:" << tmp.ms()
                       << " fast_rtt_ext_base_:" << fast_rtt_ext_base_.ms()
                       << " fast_rtt_ext_take_off_:" << fast_rtt_ext_take_off_.ms();
    }
  }
  if (jump) {
    BBR_LOG(LS_VERBOSE) << " OnPacketAcknowledgedInner delay_change(jitter) " << d.ms()
                        << " fast_rtt_ext_base_ " << fast_rtt_ext_base_.ms()
                        << " fast_rtt_ext_take_off_ " << fast_rtt_ext_take_off_.ms()
                        << " fast_rtt_ext_ " << fast_rtt_ext_.ms();
  }
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(TimePoint ack_time, int64_t n,
                                                       TimePoint r, TimePoint last_r,
                                                       bool is_last) {
  SentPacketState* entry = queue_.Get(n);
  if (entry == nullptr) return BandwidthSample::Empty();
  BBR_LOG(LS_VERBOSE) << " BBRBW ack_time analyse  ack_time_ms " << ack_time.ms()
                      << " sequence_number " << n;
  const SentPacketState p = *entry;
  BandwidthSample sample = BandwidthSample::Empty();

  // 1-5: delay state, feedback mark and totals, whatever the entry holds.
  UpdateDelayChange(p, n, r, is_last);
  acked_since_mark_ += p.size;
  // The first mark only starts the interval. acked_since_mark_ is not cleared, so this data also
  // counts in the next feedback rate.
  if (r == last_r && first_feedback_) {
    feedback_mark_time_ = r;
    first_feedback_ = false;
  } else if (r == last_r && is_last && feedback_mark_time_ < r) {
    feedback_datarate_ = acked_since_mark_ / (r - feedback_mark_time_);
    BBR_LOG(LS_VERBOSE) << " bbrbw best bw  feedback_datarate " << feedback_datarate_.bps()
                        << " sequence_number " << n << "feed back interval "
                        << (r - feedback_mark_time_).ms();
    feedback_mark_time_ = r;
    acked_since_mark_ = ByteSize::Zero();
  }
  BBR_LOG(LS_VERBOSE) << " BBRBW sendtime  send_time_ms " << p.send_time.ms()
                      << " sequence_number " << n;
  BBR_LOG(LS_VERBOSE) << " BBRBW acktime  ack_time_ms " << ack_time.ms() << " sub_ack_time "
                      << r.ms() << " sub_last_ack_time " << last_r.ms() << " sequence_number "
                      << n;
  // Counted before the rates below, which include this packet. The next three values become the
  // reference for packets sent from now on.
  total_data_acked_ += p.size;
  total_data_sent_at_last_acked_ = p.total_data_sent;
  last_acked_sent_time_ = p.send_time;
  last_acked_ack_time_ = last_r;
  if (is_app_limited_ && end_of_app_limited_phase_ < n) is_app_limited_ = false;

  // Absent for packets sent with data in flight before the first acknowledgement: they give an
  // empty sample, though the totals already count them.
  if (p.last_acked_sent_time && p.last_acked_ack_time) {
    // 7: send and acknowledgement rates.
    BitRate send_rate = delivery_rate_;
    const TimeSpan send_span = p.send_time - *p.last_acked_sent_time;
    if (send_span > TimeSpan::Zero()) {
      send_rate = (p.total_data_sent - p.total_data_sent_at_last_acked) / send_span;
    }
    BitRate ack_rate = delivery_rate_;
    TimeSpan ack_span;
    if (*p.last_acked_ack_time < r) {
      ack_span = r - *p.last_acked_ack_time;
      const ByteSize acked = total_data_acked_ - p.total_data_acked;
      // Bytes given up since this packet was sent count in part, by the loss rate: 1000 B
      // acknowledged plus 2000 B x 0.75 over 100 ms gives 200 kbps.
      const ByteSize untracked =
          (total_data_untracked_ - p.total_data_untracked) *
          (1.0 - static_cast<double>(current_feedback_pkt_lossrate_));
      ack_rate = (acked + untracked) / ack_span;
      BBR_LOG(LS_VERBOSE) << " ack_delta " << acked.bits() << " ack_rate " << ack_rate.bps()
                          << " untrack_ack_delta " << untracked.bits() << " untrack_ack_rate "
                          << (untracked / ack_span).bps() << " current_feedback_pkt_lossrate_ "
                          << current_feedback_pkt_lossrate_;
    }
    // 8: round-trip time.
    const TimeSpan ori_rtt = ack_time - p.send_time;
    const TimeSpan rtt = std::min(CorrectForDownstream(ori_rtt), kMaxRtt);
    // 9-10: frozen mode and floor.
    if (is_need_frozen_bwe_) {
      send_rate = padding_profile_rate_;
      ack_rate = padding_profile_rate_;
    }
    const BitRate min_rate = std::min(ack_rate, send_rate);
    const BitRate floored = std::max(min_rate, kRateFloor);
    // 11-12: delivery rate.
    if (is_last && delivery_rate_.IsZero()) {
      pacing_gain_last_pkt_datarate_ = floored;
      delivery_rate_ = floored;
      previous_send_rate_ = send_rate;
    }
    // Packets sent with the same last acknowledged total form a group. A new group's first packet
    // publishes the rate held from the packet before it and holds its own; within a group, only a
    // span of 200.5 ms or more publishes at once.
    if (!reference_total_.IsZero() && reference_total_ != p.total_data_sent_at_last_acked) {
      delivery_rate_ = pacing_gain_last_pkt_datarate_;
      sample.delivery_rate = delivery_rate_;
      send_rate_snapshot_ = previous_send_rate_;
      sample.send_rate = send_rate_snapshot_;
      pacing_gain_last_pkt_datarate_ = floored;
      sample.delivery_rate_updated = true;
    } else if (ack_span >= TimeSpan::Micros(200500)) {
      pacing_gain_last_pkt_datarate_ = floored;
      delivery_rate_ = floored;
      send_rate_snapshot_ = send_rate;
      sample.delivery_rate = delivery_rate_;
      sample.send_rate = send_rate_snapshot_;
      sample.delivery_rate_updated = true;
    } else {
      sample.delivery_rate = delivery_rate_;
      sample.send_rate = send_rate_snapshot_;
      pacing_gain_last_pkt_datarate_ = floored;
      sample.delivery_rate_updated = false;
    }
    // Set after the branches, since a new group publishes the previous packet's send rate.
    previous_send_rate_ = send_rate;
    BBR_LOG(LS_VERBOSE) << " send_rate " << sample.send_rate.bps()
                        << " sample.pacing_gain_last_pkt_datarate " << sample.delivery_rate.bps()
                        << " pacing_gain_last_pkt_datarate_ "
                        << pacing_gain_last_pkt_datarate_.bps();
    // 13-15.
    sample.bandwidth = std::min(feedback_datarate_, floored);
    // Removes the wait between this packet's receipt and the last one's: a 100 ms round trip with
    // receive times 20 and 30 gives 90.
    const TimeSpan x = (ack_time - p.send_time) + (r - last_r);
    sample.instant_rtt = std::min(CorrectForDownstream(x), rtt);
    reference_total_ = p.total_data_sent_at_last_acked;
    sample.min_rate = min_rate;
    sample.rtt = rtt;
    sample.rtt_again = rtt;
    sample.ori_rtt = ori_rtt;
    sample.is_app_limited = p.is_app_limited;
    sample.ack_rate = ack_rate;
  }
  queue_.Remove(n);
  return sample;
}

// With the switch on, the entry stays so that a late acknowledgement still gives a sample; with it
// off, that acknowledgement finds nothing.
void BandwidthSampler::MarkLost(int64_t n) {
  if (!DoveZodeveZuzozi::qos_config.enable_out_of_order_bbr_opt.load()) {
    queue_.Remove(n);
    return;
  }
  if (SentPacketState* s = queue_.Get(n)) s->lost = true;
}

void BandwidthSampler::ForgetBelow(int64_t least_unacked) {
  if (!DoveZodeveZuzozi::qos_config.enable_out_of_order_bbr_opt.load()) {
    while (queue_.present() > 0 && queue_.first() < least_unacked) {
      const int64_t first = queue_.first();
      if (SentPacketState* s = queue_.Get(first)) total_data_untracked_ += s->size;
      queue_.Remove(first);
    }
    return;
  }
  for (int64_t n = queue_.first(); n < least_unacked; ++n) {
    SentPacketState* s = queue_.Get(n);
    if (s == nullptr) break;
    // Packets already marked lost add nothing, and setting both flags keeps a repeated call from
    // counting bytes twice.
    if (!s->counted && !s->lost) total_data_untracked_ += s->size;
    s->counted = true;
    s->lost = true;
  }
}

// Stops at the first packet that is not lost or not old enough, so a lost one behind it waits. One
// sent exactly 2000 ms ago stays.
void BandwidthSampler::DropOldLost() {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  while (queue_.present() > 0) {
    SentPacketState* front = queue_.Get(queue_.first());
    if (front == nullptr || !front->lost) break;
    if (!(front->send_time.ms() + kLostLifetimeMs < now_ms)) break;
    queue_.Remove(queue_.first());
  }
}

// Packets up to the last one sent belong to the phase; acknowledging a higher number ends it.
void BandwidthSampler::EnterAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

// The next jump loses 100 ms again, as first_jump_ is set once more.
void BandwidthSampler::ResetFastRttExt() {
  if (fast_rtt_ext_ < TimeSpan::Zero() || fast_rtt_ext_ >= TimeSpan::Micros(500)) {
    BBR_LOG(LS_INFO) << " bbrbw ResetFastRttExt fast_rtt_ext_:" << fast_rtt_ext_.ms()
                     << " fast_rtt_ext_base_:" << fast_rtt_ext_base_.ms()
                     << " fast_rtt_ext_take_off_:" << fast_rtt_ext_take_off_.ms();
  }
  fast_rtt_ext_ = TimeSpan::Zero();
  fast_rtt_ext_base_ = TimeSpan::Zero();
  fast_rtt_ext_take_off_ = TimeSpan::Zero();
  first_jump_ = true;
}

void BandwidthSampler::SetPaddingProfileRate(BitRate rate) {
  BBR_LOG(LS_VERBOSE) << " adapt padding  profile_DataRate " << rate.bps();
  padding_profile_rate_ = rate;
}

void BandwidthSampler::SetFrozen(bool frozen) {
  if (frozen != is_need_frozen_bwe_) {
    BBR_LOG(LS_INFO) << " bbrbw is_need_frozen_bwe " << (frozen ? 1 : 0);
  }
  is_need_frozen_bwe_ = frozen;
}

// Sets the held rate too, or the next new group would publish the old one. Zero leaves seeding to
// OnPacketAcknowledged.
void BandwidthSampler::SetStartBitrate(int32_t bps) {
  BBR_LOG(LS_VERBOSE) << " start_bitrate_bps " << bps;
  const BitRate rate = BitRate::Bps(bps < 0 ? 0 : bps);
  pacing_gain_last_pkt_datarate_ = rate;
  delivery_rate_ = rate;
}

}  // namespace webrtc_qos
