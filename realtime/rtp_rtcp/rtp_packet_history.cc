/*
 * Keeps packets in a ring of slots, so that one can be fetched by sequence number for its first
 * send or a resend, and so that stored packets can serve as padding. PutRtpPacket writes at
 * prev_index_ and moves it on; FetchLocked applies the resend rules and updates the counters and
 * times, which the padding searches use to choose and limit what they repeat. Helpers such as
 * FindSlot and FetchLocked rely on lock_ being held by the public method, so slot pointers and
 * indices must not outlive that scope. Storage has to be enabled with a non-zero size before
 * packets are kept.
 */
#include "realtime/rtp_rtcp/rtp_packet_history.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {

namespace {

// Newer by 16-bit serial order; a distance of exactly 0x8000 favours the larger.
bool IsNewer(uint16_t value, uint16_t than) {
  // The subtraction wraps: 2 against 65534 gives 4, so 2 is newer.
  const uint16_t diff = static_cast<uint16_t>(value - than);
  if (diff == 0x8000) return value > than;
  // Equal numbers give 0 and count as newer, so a caller that wants a strict answer compares them
  // first.
  return static_cast<int16_t>(diff) >= 0;
}

void AppendPiece(std::ostringstream* text, const RtpPacketHistory::StoredPacket& slot,
                 int64_t now) {
  *text << "[sn:" << slot.sequence_number << ",diff:" << (now - slot.first_send_time)
        << ",tot_cnt:" << slot.total_send_count << ",resend_cnt:" << slot.send_cnt
        << ",pad_media_cnt:" << slot.pad_media_cnt << ",pad_resend_cnt:" << slot.pad_resend_cnt
        << ",size:" << slot.payload_size << "],";
}

std::string SlotText(const RtpPacketHistory::StoredPacket& slot) {
  std::ostringstream text;
  text << "sn:" << slot.sequence_number << " send_time:" << slot.send_time
       << " storage:" << slot.retransmittable << " retransmitted:" << slot.has_been_retransmitted
       << " send_cnt:" << slot.send_cnt << " first_send_time:" << slot.first_send_time
       << " tot_cnt:" << slot.total_send_count << " pad_resend_cnt:" << slot.pad_resend_cnt
       << " pad_media_cnt:" << slot.pad_media_cnt << " arrived:" << slot.arrived;
  return text.str();
}

}  // namespace

RtpPacketHistory::RtpPacketHistory(webrtc::Clock* clock, QosEngineConfig* engine_config)
    : clock_(clock),
      engine_config_(engine_config),
      last_queue_delete_time_(clock->TimeInMilliseconds()) {}

RtpPacketHistory::~RtpPacketHistory() = default;

void RtpPacketHistory::SetStorePacketsStatus(bool enable, size_t number) {
  rtc::CritScope cs(&lock_);
  if (enable) {
    if (store_) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Reset pkt history to size: " << number;
      // Enabling again starts from an empty ring: stored packets, recycled packets and the write
      // position are dropped.
      Free();
    }
    Allocate(number);
  } else {
    Free();
  }
}

void RtpPacketHistory::Resize(size_t count) {
  // Growth by the vector's own rule would leave room for up to twice the slots.
  if (count > slots_.capacity()) slots_.reserve(count);
  slots_.resize(count);
}

void RtpPacketHistory::Allocate(size_t number) {
  number = std::min(number, kMaxCapacity);
  store_ = true;
  Resize(number);
  packet_full_ = false;
  RTC_LOG(LS_INFO) << "<ZIDU> rtp history allocate num=" << number;
}

void RtpPacketHistory::Free() {
  if (!store_) return;
  slots_.clear();
  slots_.shrink_to_fit();
  recycled_.clear();
  store_ = false;
  prev_index_ = 0;
  packet_full_ = false;
}

bool RtpPacketHistory::StorePackets() const {
  rtc::CritScope cs(&lock_);
  return store_;
}

size_t RtpPacketHistory::capacity() const {
  rtc::CritScope cs(&lock_);
  return slots_.size();
}

uint16_t RtpPacketHistory::highest_seq() const {
  rtc::CritScope cs(&lock_);
  return highest_seq_;
}

int64_t RtpPacketHistory::nack_marker_time() const {
  rtc::CritScope cs(&lock_);
  return nack_marker_time_;
}

// prev_index_ is the slot to be written next, so the newest is the one before it. With no slots
// the subtraction would wrap to a huge index; callers test for an empty vector first.
size_t RtpPacketHistory::NewestIndex() const {
  return prev_index_ == 0 ? slots_.size() - 1 : prev_index_ - 1;
}

size_t RtpPacketHistory::PreviousIndex(size_t index) const {
  return index == 0 ? slots_.size() - 1 : index - 1;
}

std::unique_ptr<RtpPacketToSend> RtpPacketHistory::Copy(const RtpPacketToSend& packet) {
  return std::make_unique<RtpPacketToSend>(packet);
}

void RtpPacketHistory::PutRtpPacket(std::unique_ptr<RtpPacketToSend> packet,
                                    uint32_t storage_type, bool sent) {
  if (!packet) return;
  // Declared before the lock: a packet neither kept nor recycled is
  // destroyed after the lock is released.
  std::unique_ptr<RtpPacketToSend> released;
  rtc::CritScope cs(&lock_);
  if (slots_.empty()) {
    RTC_LOG(LS_WARNING) << "<ZIDU> rtp history not ready ssrc=" << packet->Ssrc()
                        << ", seq=" << packet->SequenceNumber();
    return;
  }
  // Never overwrite a packet the pacer still has to send: grow instead.
  const StoredPacket& target = slots_[prev_index_];
  if (target.packet && target.send_time == 0 && slots_.size() < kMaxCapacity) {
    const size_t old_count = slots_.size();
    // Grows by half, and by at least one slot: 10 become 15, while 1 becomes 2 because 1 * 3 / 2
    // is still 1.
    const size_t grown = std::min(std::max(old_count * 3 / 2, old_count + 1), kMaxCapacity);
    Resize(grown);
    // Writing goes on in the first new slot, which keeps the unsent packet but can break the run
    // of consecutive numbers around it; FindSlot has a full scan for such cases.
    prev_index_ = old_count;
    RTC_LOG(LS_INFO) << "<ZIDU> rtp history grow from " << old_count << " to " << grown;
  }

  const int64_t now = clock_->TimeInMilliseconds();
  const uint16_t seq = packet->SequenceNumber();
  if (!has_seen_seq_) {
    highest_seq_ = seq;
    has_seen_seq_ = true;
  } else if (seq != highest_seq_ && IsNewer(seq, highest_seq_)) {
    highest_seq_ = seq;
  }
  if (packet->capture_time_ms <= 0) packet->capture_time_ms = now;

  // Looked up afresh, because Resize may have moved the slots and prev_index_ may have changed.
  StoredPacket& slot = slots_[prev_index_];
  slot.sequence_number = seq;
  // Zero means not sent yet, which is what the growth test above looks for; FetchLocked puts the
  // real time in.
  slot.send_time = sent ? now : 0;
  // A storage type of 0 keeps the packet for its first send but makes FetchLocked refuse
  // retransmission.
  slot.retransmittable = storage_type != 0;
  slot.has_been_retransmitted = false;
  slot.payload_size = static_cast<uint32_t>(packet->payload_size());
  // The overwritten packet is kept for reuse untouched: releasing it would
  // read its cold memory here.
  if (slot.packet) {
    if (recycled_.size() < kRecycleCapacity) {
      if (recycled_.capacity() < kRecycleCapacity) recycled_.reserve(kRecycleCapacity);
      recycled_.push_back(std::move(slot.packet));
    } else {
      released = std::move(slot.packet);
    }
  }
  slot.packet = std::move(packet);
  slot.send_cnt = 0;
  slot.pad_resend_cnt = 0;
  slot.pad_media_cnt = 0;
  slot.total_send_count = 0;
  slot.arrived = false;
  // This is the time of storing, also for a packet not sent yet; the ages in the resend and
  // padding rules count from it.
  slot.first_send_time = now;
  if (nack_marker_time_ == 0) nack_marker_time_ = now;
  // The last slot is written now, so walks may go over the whole ring instead of stopping at slot
  // 0.
  if (prev_index_ == slots_.size() - 1) packet_full_ = true;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] PutRtpPacket:: object " << prev_index_ << " "
                      << SlotText(slot);
  ++prev_index_;
  if (prev_index_ >= slots_.size()) prev_index_ = 0;
}

int64_t RtpPacketHistory::FindSlot(uint16_t sequence_number) const {
  if (slots_.empty()) return -1;
  // If packets were stored in sequence, the distance in numbers from the newest slot is also the
  // distance in slots. With 2 in newest slot 3 and 65535 wanted, the difference wraps to -3,
  // giving slot 0.
  const size_t newest = NewestIndex();
  // Offset from the newest slot, over the 16-bit wrap.
  const int64_t j = static_cast<int64_t>(newest) +
                    static_cast<int16_t>(static_cast<uint16_t>(sequence_number -
                                                               slots_[newest].sequence_number));
  if (j >= 0 && j < static_cast<int64_t>(slots_.size())) {
    const StoredPacket& slot = slots_[static_cast<size_t>(j)];
    if (slot.packet && slot.sequence_number == sequence_number) return j;
  }
  // Reached when the guess holds another number or falls outside the vector: newest slot 3 and a
  // distance of -5 give -2, although the packet may sit near the end of the ring.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].packet && slots_[i].sequence_number == sequence_number) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

bool RtpPacketHistory::GetSlotState(uint16_t sequence_number, SlotState* state) const {
  rtc::CritScope cs(&lock_);
  const int64_t index = FindSlot(sequence_number);
  if (index < 0) return false;
  const StoredPacket& slot = slots_[static_cast<size_t>(index)];
  state->index = static_cast<size_t>(index);
  state->send_time = slot.send_time;
  state->first_send_time = slot.first_send_time;
  state->payload_size = slot.payload_size;
  state->has_been_retransmitted = slot.has_been_retransmitted;
  state->send_cnt = slot.send_cnt;
  state->total_send_count = slot.total_send_count;
  state->pad_resend_cnt = slot.pad_resend_cnt;
  state->pad_media_cnt = slot.pad_media_cnt;
  state->arrived = slot.arrived;
  return true;
}

std::unique_ptr<RtpPacketToSend> RtpPacketHistory::GetPacketAndSetSendTime(
    uint16_t sequence_number, int64_t min_elapsed_time_ms, bool retransmit, bool log) {
  rtc::CritScope cs(&lock_);
  const StoredPacket* slot = FetchLocked(sequence_number, min_elapsed_time_ms, retransmit, log);
  // Copied while the lock is still held, since another thread could overwrite the slot afterwards.
  return slot ? Copy(*slot->packet) : nullptr;
}

bool RtpPacketHistory::GetPacketAndSetSendTime(uint16_t sequence_number,
                                               int64_t min_elapsed_time_ms, bool retransmit,
                                               bool log, RtpPacketToSend* out) {
  rtc::CritScope cs(&lock_);
  const StoredPacket* slot = FetchLocked(sequence_number, min_elapsed_time_ms, retransmit, log);
  if (!slot) return false;
  *out = *slot->packet;
  return true;
}

std::unique_ptr<RtpPacketToSend> RtpPacketHistory::TakeRecycledPacket() {
  rtc::CritScope cs(&lock_);
  if (recycled_.empty()) return nullptr;
  // The packet comes back with its old header, payload and attributes, so it needs Reinitialize
  // before reuse. Ownership passes to the caller.
  std::unique_ptr<RtpPacketToSend> packet = std::move(recycled_.back());
  recycled_.pop_back();
  return packet;
}

// With min_elapsed_time_ms 0 a fetch counts as an ordinary send in total_send_count; otherwise it
// counts as a resend in send_cnt and must pass the count and age limits. Setting retransmit adds
// the checks on the retransmittable flag and the queue-delete time, and marks the slot as
// retransmitted. Null means not found or refused; a returned pointer may be used only under lock_.
const RtpPacketHistory::StoredPacket* RtpPacketHistory::FetchLocked(uint16_t sequence_number,
                                                                    int64_t min_elapsed_time_ms,
                                                                    bool retransmit, bool log) {
  if (slots_.empty()) return nullptr;
  const int64_t index = FindSlot(sequence_number);
  if (index < 0) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> ResendPacket No match for getting seqNum " << sequence_number
                        << " min_elapsed " << min_elapsed_time_ms << " is_retrx " << retransmit;
    return nullptr;
  }
  StoredPacket& slot = slots_[static_cast<size_t>(index)];
  const int64_t now = clock_->TimeInMilliseconds();

  bool count_resend = false;
  if (min_elapsed_time_ms > 0) {
    // A request for a packet stored after the marker that is already kNackTimeOutAgeMs old raises
    // the flag read by GetAndClearNackResTimeOut. Moving the marker to now means that the next
    // report needs a packet stored later still.
    if (nack_marker_time_ != 0 && slot.first_send_time > nack_marker_time_ &&
        now - slot.first_send_time >= kNackTimeOutAgeMs) {
      nack_res_time_out_ = true;
      nack_marker_time_ = now;
    }
    if (!retransmit) {
      count_resend = true;
    } else if (slot.has_been_retransmitted && now - slot.send_time < min_elapsed_time_ms) {
      // The spacing applies from the second retransmission on. With a minimum of 50 ms and the
      // last send at 1000, a request at 1030 is refused and one at 1050 passes this test.
      RTC_LOG(LS_VERBOSE) << "<ZIDU> ResendPacket retrun  min_elapsed_time_ms"
                          << min_elapsed_time_ms;
      return nullptr;
    }
  }
  if (!count_resend) {
    if (retransmit && DoveZodeveZuzozi::qos_config.enable_bbr.load() != 0 &&
        slot.first_send_time <= last_queue_delete_time_) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> nack: skip pkt for video queue delete, pkt->first_send_time:"
                          << slot.first_send_time
                          << ", last_queue_delete_time:" << last_queue_delete_time_;
      return nullptr;
    }
    if (retransmit) {
      if (!slot.retransmittable) return nullptr;
      slot.has_been_retransmitted = true;
    }
    // A non-zero minimum makes this a resend; zero makes it an ordinary send, and the
    // total_send_count it raises is what admits a packet to media padding.
    count_resend = min_elapsed_time_ms != 0;
    if (!count_resend) ++slot.total_send_count;
  }
  if (count_resend) {
    // Raised before the limits, so refused requests count as well. With bit 0 of limit_flags set,
    // the first two resends pass the count test and the third and later ones do not.
    ++slot.send_cnt;
    if (log) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> #arq_res ResendPkt sn " << sequence_number << " cnt  "
                          << slot.send_cnt << " time_frome_first_send "
                          << (now - slot.first_send_time) << " handle_p " << this;
    }
    if (slot.send_cnt >= 3 && engine_config_ && (engine_config_->limit_flags.load() & 1) != 0) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> nack: skip seq " << sequence_number
                          << " for send_cnt:" << slot.send_cnt;
      return nullptr;
    }
    const int64_t age_limit =
        engine_config_ ? static_cast<int32_t>(engine_config_->nack_age_limit_ms.load())
                       : static_cast<int64_t>(kDefaultNackAgeLimitMs);
    if (now - slot.first_send_time > age_limit) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> nack: skip seq " << sequence_number << " for timeout:"
                          << (now - slot.first_send_time);
      return nullptr;
    }
  }
  if (slot.arrived) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] GetPacketAndSetSendTime:: object " << index << " "
                        << SlotText(slot);
  }
  // Reached by granted requests only: it marks the slot as sent, so it may be overwritten, and
  // starts the next retransmission interval.
  slot.send_time = clock_->TimeInMilliseconds();
  return &slot;
}

std::unique_ptr<RtpPacketToSend> RtpPacketHistory::GetBestFittingPacket(size_t bytes) {
  rtc::CritScope cs(&lock_);
  if (bytes < kMinPaddingBytes) return nullptr;
  const StoredPacket* best = nullptr;
  size_t best_distance = 0;
  for (const StoredPacket& slot : slots_) {
    if (!slot.packet) continue;
    const size_t size = slot.packet->size();
    // Distance on either side of the target, over the whole packet with headers. For 500 bytes,
    // sizes 450 and 550 tie at 50, and the strict comparison keeps the one in the lower slot.
    const size_t distance = size > bytes ? size - bytes : bytes - size;
    if (!best || distance < best_distance) {
      best = &slot;
      best_distance = distance;
    }
  }
  return best ? Copy(*best->packet) : nullptr;
}

int64_t RtpPacketHistory::PaddingWindowMs(int64_t rtt_ms) const {
  // One and a half round trips, held between 500 and 1500 ms: 200 gives 300 and so 500, 600 gives
  // 900, 2000 gives 3000 and so 1500.
  const int64_t scaled = static_cast<int64_t>(1.5 * static_cast<double>(rtt_ms));
  return std::min<int64_t>(std::max<int64_t>(scaled, 500), 1500);
}

// Appends numbers of packets already retransmitted, starting from the newest slot, until their
// payload covers the request. The result is 0 as soon as one was found, even if the total falls
// short; the last one may overshoot.
int RtpPacketHistory::GetBestRetranPaddingSN(std::vector<uint16_t>* out, size_t bytes,
                                             int64_t rtt_ms) {
  rtc::CritScope cs(&lock_);
  if (bytes < 1 || slots_.empty()) return -1;
  int result = -1;
  const int64_t now = clock_->TimeInMilliseconds();
  const int64_t window = PaddingWindowMs(rtt_ms);
  int64_t remaining = static_cast<int64_t>(bytes);
  std::ostringstream text;
  text << " padding_pack_count:";
  size_t index = NewestIndex();
  for (size_t step = 0; step < slots_.size() && remaining >= 1; ++step) {
    StoredPacket& slot = slots_[index];
    if (slot.packet) {
      if (now - slot.first_send_time > window) break;
      // Each counted resend permits one use as padding: with send_cnt 2 a packet can be picked
      // twice, then waits for another resend. The same bound holds when the walk meets a slot
      // again in one call.
      if (slot.has_been_retransmitted && slot.send_cnt > slot.pad_resend_cnt) {
        ++slot.pad_resend_cnt;
        out->push_back(slot.sequence_number);
        remaining -= static_cast<int64_t>(slot.payload_size);
        result = 0;
        if (rtc::LogMessage::Loggable(rtc::LS_VERBOSE)) AppendPiece(&text, slot, now);
      }
    }
    // Before the ring has wrapped, the walk from slot 0 goes back to the newest.
    if (index == 0) {
      index = packet_full_ ? slots_.size() - 1 : NewestIndex();
    } else {
      --index;
    }
  }
  if (result == 0) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] find packet list mode retran :" << text.str();
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [LS_VERBOSE] GetBestRetranPaddingSN this " << this << " want "
                      << bytes << " find " << out->size() << " left " << remaining
                      << " prev_index " << prev_index_ << " count " << slots_.size();
  return result;
}

int RtpPacketHistory::GetBestMediaPaddingSN(std::vector<uint16_t>* out, size_t bytes,
                                            int64_t rtt_ms) {
  rtc::CritScope cs(&lock_);
  if (bytes < 1 || slots_.empty()) return -1;
  int result = -1;
  const int64_t now = clock_->TimeInMilliseconds();
  const int64_t window = PaddingWindowMs(rtt_ms);
  int64_t remaining = static_cast<int64_t>(bytes);
  const bool verbose = rtc::LogMessage::Loggable(rtc::LS_VERBOSE);
  std::ostringstream text;
  if (verbose) text << " padding_pack_count:";

  // Every pass walks the same slots from the newest and ends at the same one
  // (arrived or out of the window), so one walk collects the candidates in
  // walk order; the passes then run over that list. Pass r chooses, in walk
  // order, each candidate whose count is below r, and raises it to r.
  // A slot already chosen in every pass can never be chosen again.
  struct Candidate {
    uint32_t payload_size;
    uint16_t index;
    int16_t count;
  };
  // Scratch of the pacer's thread, reused: no allocation per call and none
  // held per stream.
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<uint16_t> numbers;
  candidates.clear();
  numbers.clear();
  // Before the ring has filled, slots from prev_index_ on are unwritten; limiting the steps keeps
  // the walk off them.
  const size_t steps = packet_full_ ? slots_.size() : prev_index_;
  int32_t lowest_count = INT32_MAX;
  int32_t highest_count = INT32_MIN;
  int64_t total_size = 0;
  {
    const StoredPacket* const slots = slots_.data();
    const size_t count = slots_.size();
    size_t index = NewestIndex();
    for (size_t step = 0; step < steps; ++step) {
      const StoredPacket& slot = slots[index];
      if (slot.packet) {
        // An arrived packet ends the walk, so slots behind it are not offered even if their
        // packets did not arrive.
        if (slot.arrived || now - slot.first_send_time > window) break;
        // Retransmitted packets are left to GetBestRetranPaddingSN, and packets not yet fetched as
        // an ordinary send are skipped.
        if (!slot.has_been_retransmitted && slot.total_send_count != 0 &&
            slot.pad_media_cnt < kMediaPaddingPasses) {
          candidates.push_back({slot.payload_size, static_cast<uint16_t>(index),
                                static_cast<int16_t>(slot.pad_media_cnt)});
          numbers.push_back(slot.sequence_number);
          lowest_count = std::min(lowest_count, slot.pad_media_cnt);
          highest_count = std::max(highest_count, slot.pad_media_cnt);
          total_size += slot.payload_size;
        }
      }
      index = index == 0 ? count - 1 : index - 1;
    }
  }

  if (!candidates.empty()) {
    // A candidate's count is the larger of its own and `floor`: a pass that
    // chooses every candidate raises the floor instead of each count.
    int16_t floor = 0;
    // Passes at or below the lowest count choose nothing.
    int pass = std::max(1, lowest_count + 1);
    const int64_t last_size = candidates.back().payload_size;
    // With payloads 1000 and 500 in walk order, counts of 0 and 2200 bytes wanted, pass 1 takes
    // both and leaves 700, pass 2 takes the first and ends at -300. The list is first, second,
    // first, and the counts written back are 2 and 1, given a pass limit of at least 2.
    for (; pass <= kMediaPaddingPasses && remaining >= 1; ++pass) {
      // Every candidate is chosen and the budget lasts to the last one.
      if (!verbose && highest_count < pass && remaining - (total_size - last_size) >= 1) {
        out->insert(out->end(), numbers.begin(), numbers.end());
        floor = static_cast<int16_t>(pass);
        remaining -= total_size;
        highest_count = pass;
        result = 0;
        continue;
      }
      for (size_t i = 0; i < candidates.size() && remaining >= 1; ++i) {
        Candidate& candidate = candidates[i];
        const int16_t count = std::max(candidate.count, floor);
        if (count >= pass) continue;
        candidate.count = static_cast<int16_t>(count + 1);
        out->push_back(numbers[i]);
        remaining -= static_cast<int64_t>(candidate.payload_size);
        result = 0;
        if (verbose) {
          StoredPacket& slot = slots_[candidate.index];
          slot.pad_media_cnt = candidate.count;
          AppendPiece(&text, slot, now);
        }
      }
      highest_count = std::max(highest_count, pass);
    }
    for (const Candidate& candidate : candidates) {
      // Bulk passes raised the floor alone, so the counts they skipped catch up here.
      slots_[candidate.index].pad_media_cnt = std::max(candidate.count, floor);
    }
  }
  if (result == 0) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] find packet list media : " << text.str()
                        << " tmp_ave_rtt " << window << " avg_rtt " << rtt_ms;
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] GetBestMediaPaddingSN this " << this << " want "
                      << bytes << " find " << out->size() << " left " << remaining;
  return result;
}

int RtpPacketHistory::GetBestFittingPackets(size_t bytes,
                                            std::vector<std::unique_ptr<RtpPacketToSend>>* out) {
  rtc::CritScope cs(&lock_);
  if (bytes < kMinPaddingBytes || slots_.empty()) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] GetBestFittingPackets error packretet_length "
                        << bytes;
    return -1;
  }
  const int64_t now = clock_->TimeInMilliseconds();
  // The distance is taken over the 16-bit wrap; from 20001 on, the cached packet is replaced even
  // if it was chosen less than a second ago.
  const bool seq_moved_far =
      has_seen_seq_ && static_cast<uint16_t>(highest_seq_ - cached_seq_) >= 20001;
  if (now > last_select_time_ + 1000 || seq_moved_far) {
    cached_padding_packet_.reset();
    cached_size_ = 0;
    const size_t steps = packet_full_ ? slots_.size() : prev_index_;
    size_t index = NewestIndex();
    const StoredPacket* best = nullptr;
    for (size_t step = 0; step < steps; ++step) {
      const StoredPacket& slot = slots_[index];
      if (slot.packet) {
        if (now - slot.first_send_time > 1000) break;
        if (!best || slot.payload_size > best->payload_size) best = &slot;
      }
      index = PreviousIndex(index);
    }
    if (best) {
      // A copy of its own, so the choice survives when the slot is overwritten.
      cached_padding_packet_ = Copy(*best->packet);
      cached_seq_ = best->sequence_number;
      cached_size_ = best->payload_size;
    }
    // Set even when nothing was found, which also holds off the next timed walk.
    last_select_time_ = now;
  }
  if (!cached_padding_packet_) return -1;
  out->push_back(Copy(*cached_padding_packet_));
  int64_t remaining = static_cast<int64_t>(bytes) - static_cast<int64_t>(cached_size_);
  // A packet without payload fills nothing: one copy, not an endless list.
  while (cached_size_ > 0 && remaining > 0) {
    // Copies come from the front of the list, so it must be passed in empty. For 2500 bytes and a
    // cached size of 1000 the rest goes 1500, 500, -500: three packets.
    out->push_back(Copy(*out->front()));
    remaining -= static_cast<int64_t>(cached_size_);
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] find packet list bestfit : sn " << cached_seq_
                      << " size " << cached_size_ << " count " << out->size();
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] TrySendRedundantPayloads this " << this << " want "
                      << bytes << " find " << out->size();
  return 0;
}

void RtpPacketHistory::OnPacketArrive(const std::vector<PacketArrival>& arrivals) {
  rtc::CritScope cs(&lock_);
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING]OnPacketArrive::   START";
  for (const PacketArrival& arrival : arrivals) {
    const int64_t index = FindSlot(arrival.sequence_number);
    if (index < 0) continue;
    StoredPacket& slot = slots_[static_cast<size_t>(index)];
    // Ends the media padding walk at this packet until the slot is reused; it does not stop a
    // resend, as FetchLocked merely logs it.
    slot.arrived = true;
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING]OnPacketArrive:: object " << index << " "
                        << SlotText(slot);
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING]OnPacketArrive::   END";
}

bool RtpPacketHistory::GetAndClearNackResTimeOut() {
  rtc::CritScope cs(&lock_);
  const bool value = nack_res_time_out_;
  // Read and reset under one lock, so a timeout raised in between cannot be lost.
  nack_res_time_out_ = false;
  return value;
}

void RtpPacketHistory::SetLastQueueDeleteTime(int64_t time_ms) {
  rtc::CritScope cs(&lock_);
  // Ignored while storage is off. FetchLocked uses the time for retransmissions, and only with
  // enable_bbr on.
  if (store_) last_queue_delete_time_ = time_ms;
}

}  // namespace webrtc_qos
