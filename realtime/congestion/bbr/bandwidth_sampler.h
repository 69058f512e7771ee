/*
 * Links a packet's sending to its acknowledgement: RecordSent opens an entry, OnPacketAcknowledged
 * turns it into a sample, and the give-up calls handle packets that stay unacknowledged. The
 * totals, held rates and delay state live in one object without a lock, so calls must not overlap.
 * Setters such as the loss rate and the downstream delay affect only later acknowledgements, so
 * they must come before the packets they concern.
 */
#pragma once
// Turns acknowledged packets into bandwidth and round-trip samples: keeps,
// for every packet sent, the totals of sent and acknowledged data at that
// moment, and on acknowledgement derives send, acknowledgement, feedback and
// delivery rates and round-trip times from the remote receive times.
#include <cstdint>
#include <optional>
#include <vector>

#include "realtime/congestion/bbr/units.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct BandwidthSample {
  BitRate bandwidth;
  BitRate min_rate;  // min(ack rate, send rate), without floor
  TimeSpan rtt;
  TimeSpan ori_rtt;
  // State when the packet was sent, not when it was acknowledged.
  bool is_app_limited = false;
  // True when this sample published a new delivery rate rather than repeating the current one.
  bool delivery_rate_updated = false;
  TimeSpan rtt_again;
  // At most rtt; leaves out the wait between this packet's receipt and that of the feedback's last
  // packet.
  TimeSpan instant_rtt;
  BitRate ack_rate;
  BitRate send_rate;
  BitRate delivery_rate;

  // Rates of -1 mark a sample without a measurement; callers must check them before use, as the
  // other fields stay at their defaults.
  static BandwidthSample Empty() {
    BandwidthSample s;
    s.ack_rate = BitRate::Bps(-1);
    s.send_rate = BitRate::Bps(-1);
    return s;
  }
};

class BandwidthSampler {
 public:
  static constexpr BitRate kRateFloor = BitRate::Bps(50000);
  static constexpr int64_t kMaxTrackedPackets = 2000;
  static constexpr int64_t kGapWarning = 9999;
  // Absent entries allowed in the queue before it restarts: bounds memory
  // when packet numbers jump.
  static constexpr int64_t kMaxQueueEntries = kMaxTrackedPackets + 1 + kGapWarning + 1;
  static constexpr TimeSpan kMaxRtt = TimeSpan::Micros(2000000);
  static constexpr int64_t kLostLifetimeMs = 2000;

  explicit BandwidthSampler(webrtc::Clock* clock);

  void RecordSent(TimePoint sent_time, int64_t packet_number, ByteSize data_size,
                  ByteSize data_in_flight);
  // Call once per packet of a feedback, with is_last only on the final one: the feedback rate and
  // the round-trip extension are updated there.
  BandwidthSample OnPacketAcknowledged(TimePoint ack_time, int64_t packet_number,
                                       TimePoint receive_time, TimePoint last_receive_time,
                                       bool is_last);
  void MarkLost(int64_t packet_number);
  void ForgetBelow(int64_t least_unacked);
  void DropOldLost();

  void EnterAppLimited();
  bool AppLimited() const { return is_app_limited_; }
  ByteSize TotalAcked() const { return total_data_acked_; }
  ByteSize TotalSent() const { return total_data_sent_; }
  ByteSize TotalUntracked() const { return total_data_untracked_; }

  TimeSpan FastRttExt() const { return fast_rtt_ext_; }
  TimeSpan FastRttExtBase() const { return fast_rtt_ext_base_; }
  void ResetFastRttExt();

  void SetFeedbackLossRate(float fraction) { current_feedback_pkt_lossrate_ = fraction; }
  void SetDownstreamDelay(TimeSpan delay) { downstream_delay_ = delay; }
  void SetPaddingProfileRate(BitRate rate);
  void SetFrozen(bool frozen);
  bool Frozen() const { return is_need_frozen_bwe_; }
  void SetStartBitrate(int32_t bps);

  BitRate feedback_datarate() const { return feedback_datarate_; }
  BitRate delivery_rate() const { return delivery_rate_; }
  // Packets currently tracked, and entries of the queue including gaps.
  int64_t tracked_packets() const { return queue_.present(); }
  int64_t queue_entries() const { return queue_.entries(); }
  bool IsTracked(int64_t packet_number) const { return queue_.Get(packet_number) != nullptr; }

 private:
  struct SentPacketState {
    TimePoint send_time;
    ByteSize size;
    ByteSize total_data_sent;
    ByteSize total_data_sent_at_last_acked;
    // Unset when no reference existed at send time; the packet then gives no rates.
    std::optional<TimePoint> last_acked_sent_time;
    std::optional<TimePoint> last_acked_ack_time;
    ByteSize total_data_acked;
    ByteSize total_data_untracked;
    bool is_app_limited = false;
    bool lost = false;
    bool counted = false;
    // False marks a gap: a number skipped or already removed.
    bool present = false;
  };

  // Entries by packet number in a ring that grows by doubling and never
  // shrinks, so steady sending allocates nothing.
  class PacketQueue {
   public:
    bool Emplace(int64_t n, const SentPacketState& state);
    SentPacketState* Get(int64_t n);
    const SentPacketState* Get(int64_t n) const;
    void Remove(int64_t n);
    void Clear();
    int64_t first() const { return first_; }
    int64_t entries() const { return size_; }
    int64_t present() const { return present_; }
    SentPacketState* Front() { return size_ > 0 ? &At(0) : nullptr; }

   private:
    // The mask wraps the index, which needs a power-of-two ring that is not empty.
    SentPacketState& At(int64_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    const SentPacketState& At(int64_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    void PushBack(const SentPacketState& s);
    void PopFront();

    std::vector<SentPacketState> ring_;
    size_t head_ = 0;
    int64_t size_ = 0;
    int64_t first_ = 0;
    int64_t present_ = 0;
  };

  void UpdateDelayChange(const SentPacketState& p, int64_t n, TimePoint r, bool is_last);
  TimeSpan CorrectForDownstream(TimeSpan t) const;

  webrtc::Clock* const clock_;
  ByteSize total_data_sent_;
  ByteSize total_data_acked_;
  ByteSize total_data_untracked_;
  ByteSize total_data_sent_at_last_acked_;
  // Reference for the next packets sent: both times are set by an acknowledgement or by a packet
  // sent with nothing in flight.
  std::optional<TimePoint> last_acked_sent_time_;
  std::optional<TimePoint> last_acked_ack_time_;
  int64_t last_sent_packet_ = 0;
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = 0;
  PacketQueue queue_;
  TimePoint feedback_mark_time_;
  ByteSize acked_since_mark_;
  BitRate feedback_datarate_;
  // Held rate of the latest packet; becomes delivery_rate_ when the next group starts.
  BitRate pacing_gain_last_pkt_datarate_;
  BitRate previous_send_rate_;
  BitRate send_rate_snapshot_;
  bool first_feedback_ = true;
  // Last-acknowledged total of the latest sampled packet; a different value marks a new group.
  ByteSize reference_total_;
  BitRate delivery_rate_;
  // Infinite until SetPaddingProfileRate is called, so call it before freezing if samples must
  // carry finite rates.
  BitRate padding_profile_rate_ = BitRate::PlusInfinity();
  bool is_need_frozen_bwe_ = false;
  TimePoint prev_receive_time_ = TimePoint::PlusInfinity();
  TimePoint prev_send_time_ = TimePoint::PlusInfinity();
  TimeSpan fast_rtt_ext_;
  TimeSpan fast_rtt_ext_base_;
  // Signed: gathers delay changes below the jump limit, and only while the base is above zero.
  TimeSpan fast_rtt_ext_take_off_;
  bool first_jump_ = true;
  float current_feedback_pkt_lossrate_ = 0;
  TimeSpan downstream_delay_;
};

}  // namespace webrtc_qos
