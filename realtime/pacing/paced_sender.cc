/*
 * Holds outgoing packets in queues and hands them to a packet sender at a controlled rate, with
 * padding when there is room. InsertPacket fills the queues, the rate, window and gain setters
 * steer the limits, and Process, called at the times TimeUntilNextProcess gives, refills the byte
 * budgets and sends until a budget, the congestion window or the queues run out. A runtime switch
 * picks the path: one plain queue, or, in BBR mode, six queues split into audio, video and screen,
 * each with its retransmissions. One lock guards the shared state; public methods call each other
 * while holding it, so it must be reentrant, and it is released around calls into the packet
 * sender.
 */
#include "realtime/pacing/paced_sender.h"

#include <algorithm>
#include <sstream>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

// Hands out a reference rather than a copy, so each load() on a switch sees its current value and
// a change takes effect without rebuilding the sender.
QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

constexpr const char* kTag = "<ZIDU> ";
constexpr const char* kCc = "[CC][PACER]";

// Drop request slots: video layers 1, 2, 0, then screen layers 1, 2, 0.
constexpr int32_t kDropLayerOrder[3] = {1, 2, 0};

// Maps a layer to its index in drop_requests_, or -1 for a layer that has no slot. Video layer 0
// gives 0 + 2 = 2 and screen layer 2 gives 3 + 1 = 4. CarryOutDropRequests reverses this mapping,
// so the two must change together.
int DropSlot(bool is_screen, int32_t temporal_id) {
  for (int i = 0; i < 3; ++i) {
    if (kDropLayerOrder[i] == temporal_id) return (is_screen ? 3 : 0) + i;
  }
  return -1;
}

// Leaves a held lock for the length of a call and takes it back.
class Unlocked {
 public:
  // Leave() gives up a single level of a reentrant lock. The caller must therefore hold it exactly
  // once; with a second level held, other threads would stay shut out during the call.
  explicit Unlocked(const rtc::CriticalSection* cs) : cs_(cs) { cs_->Leave(); }
  ~Unlocked() { cs_->Enter(); }

 private:
  const rtc::CriticalSection* cs_;
};

}  // namespace

using paced_sender::Packet;
using paced_sender::PacketQueue;

// The media and padding budgets start at rate 0 and gain nothing until a rate is set, while the
// minimum pacing budget starts at its floor rate.
PacedSender::PacedSender(webrtc::Clock* clock, PacketSender* packet_sender, void* event_log,
                         const QosEngineConfig* engine_config)
    : clock_(clock),
      packet_sender_(packet_sender),
      alr_detector_(std::make_unique<AlrDetector>()),
      media_budget_(std::make_unique<IntervalBudget>(0)),
      min_pacing_budget_(std::make_unique<IntervalBudget>(kMinPacingFloorKbps)),
      padding_budget_(std::make_unique<IntervalBudget>(0)),
      prober_(std::make_unique<BitrateProber>(event_log)),
      time_last_update_us_(clock->TimeInMicroseconds()),
      last_clean_time_ms_(clock->TimeInMilliseconds()),
      engine_config_(engine_config) {
  for (auto& q : queues_) q = std::make_unique<PacketQueue>(clock);
  // Credits one process interval up front, so the minimum pacing budget does not start out empty.
  IncreaseBudgets(kProcessIntervalMs);
}

PacedSender::~PacedSender() = default;

// Reads the switch afresh on each call. Code that must stay with one mode over several steps, such
// as a tick in Process, has to keep its own copy of the result.
bool PacedSender::BbrMode() { return Switches().enable_bbr.load() != 0; }

// Relies on the enum order: the six BBR queues must lie together from kAudioRetransmissionQueue up
// to kQueueCount, with the plain queue outside that range. The other loops with these bounds share
// the assumption. The caller must hold lock_.
bool PacedSender::SixQueuesEmpty() const {
  for (int i = kAudioRetransmissionQueue; i < kQueueCount; ++i) {
    if (!queues_[i]->Empty()) return false;
  }
  return true;
}

uint64_t PacedSender::SixQueuesBytes() const {
  uint64_t bytes = 0;
  for (int i = kAudioRetransmissionQueue; i < kQueueCount; ++i) bytes += queues_[i]->SizeInBytes();
  return bytes;
}

void PacedSender::ProcessThreadAttached(ProcessThread* process_thread) {
  rtc::CritScope cs(&lock_);
  process_thread_ = process_thread;
}

void PacedSender::CreateProbeCluster(int bitrate_bps) {
  rtc::CritScope cs(&lock_);
  prober_->CreateProbeCluster(bitrate_bps, clock_->TimeInMilliseconds());
}

// Derives the padding and pacing rates from a bandwidth estimate. A rate of 0 is logged but still
// applied, which leaves a pacing rate of 0.
void PacedSender::SetEstimatedBitrate(uint32_t bitrate_bps) {
  rtc::CritScope cs(&lock_);
  if (bitrate_bps == 0) RTC_LOG(LS_ERROR) << kTag << "PacedSender is not designed to handle 0 bitrate.";
  estimated_bitrate_bps_ = bitrate_bps;
  // Padding follows the estimate only up to the configured maximum. SetPacingRates writes the same
  // target without this cap, so the later of the two calls decides.
  padding_budget_->set_target_rate_kbps(
      static_cast<int>(std::min(max_padding_bitrate_kbps_, bitrate_bps / 1000)));
  const bool network_ok = engine_config_->network_ok.load();
  const bool have_screen = engine_config_->g_zidu_is_pub_stream_have_screen.load();
  uint32_t base = bitrate_bps;
  if (network_ok && have_screen && !BbrMode()) {
    // Triples the base while screen is published on a good network, but the boost stops at 3 Mbps
    // and does not lower the estimate. An estimate of 600000 gives 1800000, 1500000 gives 3000000,
    // and 4000000 stays as it is.
    base = std::max(bitrate_bps, std::min(3u * bitrate_bps, 3000000u));
  }
  pacing_bitrate_kbps_ =
      static_cast<uint32_t>(static_cast<float>(base / 1000) * pacing_factor_);
  RTC_LOG(LS_VERBOSE) << kTag << kCc << "SetEstimatedBitrate  pacing_bitrate_kbps_ "
                      << pacing_bitrate_kbps_ << " g_is_network_ok " << network_ok
                      << " g_zidu_is_pub_stream_have_screen " << have_screen
                      << " estimated_bitrate_bps_ " << estimated_bitrate_bps_;
  // The detector gets the estimate itself, without the screen boost or the pacing factor.
  alr_detector_->SetEstimatedBitrate(static_cast<int>(bitrate_bps));
}

// A pacing rate of 0 means "keep the current one": the estimate and pacing rate stay untouched,
// while the padding rate is applied in either case.
void PacedSender::SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps) {
  rtc::CritScope cs(&lock_);
  if (pacing_rate_bps != 0) {
    estimated_bitrate_bps_ = pacing_rate_bps;
    const bool network_ok = engine_config_->network_ok.load();
    const bool have_screen = engine_config_->g_zidu_is_pub_stream_have_screen.load();
    if (!BbrMode()) {
      pacing_bitrate_kbps_ =
          static_cast<uint32_t>(static_cast<float>(pacing_rate_bps / 1000) * pacing_factor_);
    } else {
      uint32_t threshold = 0;
      uint32_t modified = 0;
      if (!network_ok) {
        // On a poor network the given rate is used as it is, with neither gain nor pacing factor.
        pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
      } else if (have_screen) {
        // Same boost as in SetEstimatedBitrate: up to three times the rate, limited to 3 Mbps
        // unless the given rate is already higher. For 500000 the threshold and the modified rate
        // are both 1500000, which is then scaled by the pacing factor.
        threshold = std::min(3u * pacing_rate_bps, 3000000u);
        modified = std::max(pacing_rate_bps, threshold);
        pacing_bitrate_kbps_ =
            static_cast<uint32_t>(static_cast<float>(modified) * pacing_factor_ / 1000.0f);
      } else {
        pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
        // Leaves headroom above the given rate unless the gain asks for slowing down. With 800000
        // bps the result is 1600 kbps, or 2400 with the switch on; a gain below 1.0 keeps it at
        // 800.
        if (pace_gain_ >= 1.0) {
          pacing_bitrate_kbps_ *= Switches().enable_dropframebpsx2_when_net_ok.load() ? 3 : 2;
        }
      }
      RTC_LOG(LS_VERBOSE) << kTag << kCc << "BBRBW SetPacingRates  g_is_network_ok "
                          << network_ok << " g_zidu_is_pub_stream_have_screen " << have_screen
                          << " pace_gain " << pace_gain_ << " pacing_bitrate_kbps_ "
                          << pacing_bitrate_kbps_ << " pacing_rate_bps " << pacing_rate_bps
                          << " padding_rate_bps " << padding_rate_bps
                          << " estimated_bitrate_bps_ " << estimated_bitrate_bps_
                          << " max_pace_bps_threshold " << threshold
                          << " estimated_bitrate_bps_modify " << modified
                          << " max_padding_bitrate_kbps_ " << max_padding_bitrate_kbps_
                          << " max_bandwidth_kbps_ " << max_bandwidth_kbps_;
    }
  }
  RTC_LOG(LS_VERBOSE) << kTag << kCc << "BBRBW SetPacingRates pacing_rate_bps " << pacing_rate_bps
                      << " padding_rate_bps " << padding_rate_bps << " pacing_bitrate_kbps_ "
                      << pacing_bitrate_kbps_ << " pacing_factor_ " << pacing_factor_
                      << " handle " << static_cast<const void*>(this);
  padding_budget_->set_target_rate_kbps(static_cast<int>(padding_rate_bps / 1000));
}

// Stores the limit that Congested compares with the outstanding bytes. A value of -1 means no
// limit, both as input and as the stored result.
void PacedSender::SetCongestionWindow(int64_t bytes) {
  rtc::CritScope cs(&lock_);
  int64_t window = -1;
  if (bytes != -1) {
    if (BbrMode()) {
      // With a good network and a published screen stream the window is lifted altogether, so in
      // that state only the budgets hold packets back.
      if (engine_config_->network_ok.load() &&
          engine_config_->g_zidu_is_pub_stream_have_screen.load()) {
        window = -1;
      } else {
        // With the switch on, a window of 40000 bytes becomes 60000, which lets more data be
        // outstanding before sending stops.
        const double factor = Switches().enable_dropframebpsx2_when_net_ok.load() ? 1.5 : 1.0;
        window = static_cast<int64_t>(static_cast<double>(bytes) * factor);
      }
    } else {
      window = static_cast<int64_t>(static_cast<float>(bytes) * pacing_factor_);
    }
  }
  congestion_window_bytes_ = window;
  RTC_LOG(LS_VERBOSE) << kTag << "SetCongestionWindow" << ": " << kCc
                      << " congestion_window_bytes " << window << " pacing_factor_ "
                      << pacing_factor_;
}

// Replaces the running estimate. Between calls UseBudgets adds the bytes that go out and Process
// drains them at inflight_drain_rate_bps_, so the value passed here corrects whatever drift has
// built up.
void PacedSender::UpdateOutstandingData(int64_t outstanding_bytes) {
  rtc::CritScope cs(&lock_);
  outstanding_bytes_ = outstanding_bytes;
  RTC_LOG(LS_VERBOSE) << kTag << " send_pkt_data_in_flight_ outstanding_bytes "
                      << outstanding_bytes;
}

void PacedSender::SetInflightDrainRate(uint32_t bps) {
  rtc::CritScope cs(&lock_);
  inflight_drain_rate_bps_ = bps;
}

// The stored rate cannot go below the floor. It serves twice: as the lower bound of the media rate
// in BBR mode, and as the refill rate of the budget that can override the congestion window in
// Congested.
void PacedSender::SetMinPacingBitrate(uint32_t bps) {
  rtc::CritScope cs(&lock_);
  min_pacing_kbps_ = std::max(bps / 1000, kMinPacingFloorKbps);
  min_pacing_budget_->set_target_rate_kbps(static_cast<int>(min_pacing_kbps_));
}

// A value of 0 is ignored, so the last known bandwidth stays in use. QueueMs divides by it.
void PacedSender::SetMaxBandwidth(int32_t kbps) {
  rtc::CritScope cs(&lock_);
  if (kbps != 0) max_bandwidth_kbps_ = static_cast<uint32_t>(kbps);
}

// The threshold that matters is 1.0. The in-flight drain follows a new gain at the next tick, but
// the pacing rate changes only when SetPacingRates is called again.
void PacedSender::SetPaceGain(double gain) {
  rtc::CritScope cs(&lock_);
  pace_gain_ = gain;
}

// Feeds the plain queue, which Process serves only when BBR mode is off.
void PacedSender::InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                               int64_t capture_time_ms, uint64_t bytes, bool retransmission) {
  rtc::CritScope cs(&lock_);
  if (retransmission) RTC_LOG(LS_VERBOSE) << kTag << "#arq_res pace_send sn " << sequence_number;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  prober_->OnIncomingPacket(bytes);
  // A negative capture time means it is unknown, and the time of insertion takes its place.
  if (capture_time_ms < 0) capture_time_ms = now_ms;
  // The counter gives each packet a number in order of insertion. Process also uses it to hold
  // back padding until something has been queued.
  queues_[kPlainQueue]->Push(Packet(priority, ssrc, sequence_number, capture_time_ms, now_ms, bytes,
                                    retransmission, packet_counter_++));
}

// Sorts the packet into one of the six queues that Process serves in BBR mode. The packet can also
// be discarded here without any result to the caller: for an unknown frame type, or for a
// retransmission of data that was already dropped.
void PacedSender::InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                               int64_t capture_time_ms, uint64_t bytes, bool retransmission,
                               int64_t resend_number, uint32_t frame_type, PacedLayerInfo layer,
                               bool is_screen, bool marker) {
  rtc::CritScope cs(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  RTC_LOG(LS_VERBOSE) << kTag << " insert frame_type:" << frame_type << " sn:" << sequence_number
                      << " tid:" << layer.temporal_id << " is ltr recorecy:" << layer.ltr
                      << " isretrans:" << retransmission;
  RTC_LOG(LS_VERBOSE) << kTag << " InsertPacket new bytes " << bytes << " sequence_number "
                      << sequence_number << " capture_time_ms " << capture_time_ms << " diff "
                      << now_ms - capture_time_ms << " ssrc " << ssrc << " priority " << priority
                      << " frame_type " << frame_type << " retransmission " << retransmission
                      << " is_screen " << is_screen << " handle "
                      << static_cast<const void*>(this);
  if (retransmission) RTC_LOG(LS_VERBOSE) << kTag << "#arq_res pace_send sn " << sequence_number;
  // emplace leaves an existing entry alone, so the map keeps the capture time of the first packet
  // seen for each ssrc. SendPacket compares against it to log the first frame.
  first_capture_ms_by_ssrc_.emplace(ssrc, capture_time_ms);
  prober_->OnIncomingPacket(bytes);
  if (capture_time_ms < 0) capture_time_ms = now_ms;

  QueueIndex index;
  QueueIndex media_index;
  // The screen flag is tested first, so a screen packet goes to the screen queues whatever its
  // frame type. For the rest, types 3 and 4 go to the video queues and 1 and 2 to the audio
  // queues.
  if (is_screen) {
    index = retransmission ? kScreenRetransmissionQueue : kScreenQueue;
    media_index = kScreenQueue;
  } else if (frame_type == 3 || frame_type == 4) {
    index = retransmission ? kVideoRetransmissionQueue : kVideoQueue;
    media_index = kVideoQueue;
  } else if (frame_type == 1 || frame_type == 2) {
    index = retransmission ? kAudioRetransmissionQueue : kAudioQueue;
    media_index = kAudioQueue;
  } else {
    RTC_LOG(LS_ERROR) << kTag << " PacedSender::InsertPacket error " << " frame_type "
                      << frame_type << " retransmission " << retransmission << " resend_no "
                      << resend_number;
    return;
  }
  // Resending a packet whose layer has been dropped would waste bandwidth, so such retransmissions
  // are filtered out. Audio retransmissions skip the check.
  if (retransmission && media_index != kAudioQueue &&
      (Switches().key_and_ltr_clean_param.load() > 0 ||
       Switches().enable_pace_sender_drop_t.load())) {
    // Both queues are asked because CarryOutDropRequests drops a layer from the media queue and
    // from its retransmission queue, and each queue answers for its own drops.
    if (queues_[index]->IsDroppedRetransmission(frame_type, ssrc, sequence_number, bytes,
                                                now_ms) ||
        queues_[media_index]->IsDroppedRetransmission(frame_type, ssrc, sequence_number, bytes,
                                                      now_ms)) {
      return;
    }
  }
  queues_[index]->Push(Packet(priority, ssrc, sequence_number, capture_time_ms, now_ms, bytes,
                              retransmission, packet_counter_++, marker, resend_number,
                              frame_type, layer.temporal_id, layer.ltr));
}

// Only leaves a request; CarryOutClean does the work on the pacer's tick. The request stays
// pending while the six queues are empty or the window is full. The argument is unused, and a
// clean covers video and screen alike.
void PacedSender::CleanPacedAllVideoBuffer(bool /*is_screen*/) {
  rtc::CritScope cs(&lock_);
  clean_requested_ = true;
}

// Marks a layer for the next CarryOutDropRequests. Repeated requests before then merge into one,
// and a layer without a slot is ignored.
void PacedSender::RequestTemporalLayerDrop(bool is_screen, int32_t temporal_id) {
  rtc::CritScope cs(&lock_);
  const int slot = DropSlot(is_screen, temporal_id);
  if (slot >= 0) drop_requests_[slot] = true;
}

// Estimates how long the queue takes to drain at the maximum bandwidth. Bits divided by kbps give
// milliseconds: 25000 bytes at 1000 kbps are 200 ms. Returns 0 outside BBR mode and while the
// bandwidth is unknown, which also avoids a division by zero.
int64_t PacedSender::QueueMs(QueueIndex index) const {
  rtc::CritScope cs(&lock_);
  if (!BbrMode() || max_bandwidth_kbps_ == 0) return 0;
  return static_cast<int64_t>(queues_[index]->SizeInBytes() * 8 / max_bandwidth_kbps_);
}

int64_t PacedSender::OldestWaitMs(QueueIndex index) const {
  rtc::CritScope cs(&lock_);
  const auto oldest = queues_[index]->OldestEnqueueTimeMs();
  if (!oldest) return 0;
  // A waiting packet reports at least 1 ms, so that 0 can stand for an empty queue.
  return std::max<int64_t>(clock_->TimeInMilliseconds() - *oldest, 1);
}

int64_t PacedSender::AudioRetransmissionQueueMs() const { return QueueMs(kAudioRetransmissionQueue); }
int64_t PacedSender::VideoRetransmissionQueueMs() const { return QueueMs(kVideoRetransmissionQueue); }
int64_t PacedSender::ScreenRetransmissionQueueMs() const {
  return QueueMs(kScreenRetransmissionQueue);
}
int64_t PacedSender::AudioQueueMs() const { return QueueMs(kAudioQueue); }
int64_t PacedSender::VideoQueueMs() const { return QueueMs(kVideoQueue); }
int64_t PacedSender::ScreenQueueMs() const { return QueueMs(kScreenQueue); }
int64_t PacedSender::AudioOldestWaitMs() const { return OldestWaitMs(kAudioQueue); }
int64_t PacedSender::VideoOldestWaitMs() const { return OldestWaitMs(kVideoQueue); }
int64_t PacedSender::ScreenOldestWaitMs() const { return OldestWaitMs(kScreenQueue); }

// There is a single clean time, so both outputs receive the same value. Either pointer may be
// null.
void PacedSender::LastCleanTimeMs(int64_t* video_ms, int64_t* screen_ms) const {
  rtc::CritScope cs(&lock_);
  if (video_ms) *video_ms = last_clean_time_ms_;
  if (screen_ms) *screen_ms = last_clean_time_ms_;
}

// In BBR mode this is the longest wait over all six queues; otherwise it is that of the plain
// queue. Empty queues count as 0.
int64_t PacedSender::OldestPacketWaitTimeMs() const {
  rtc::CritScope cs(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (BbrMode()) {
    int64_t oldest = 0;
    for (int i = kAudioRetransmissionQueue; i < kQueueCount; ++i) {
      if (auto t = queues_[i]->OldestEnqueueTimeMs()) oldest = std::max(oldest, now_ms - *t);
    }
    return oldest;
  }
  const auto t = queues_[kPlainQueue]->OldestEnqueueTimeMs();
  if (!t || *t == 0) return 0;
  return now_ms - *t;
}

size_t PacedSender::QueueSizePackets() const {
  rtc::CritScope cs(&lock_);
  if (!BbrMode()) return queues_[kPlainQueue]->SizeInPackets();
  size_t n = 0;
  for (int i = kAudioRetransmissionQueue; i < kQueueCount; ++i) n += queues_[i]->SizeInPackets();
  return n;
}

uint64_t PacedSender::PaddingBytesSent() const {
  rtc::CritScope cs(&lock_);
  return padding_bytes_total_;
}

int64_t PacedSender::FirstSentPacketTimeMs() const {
  rtc::CritScope cs(&lock_);
  return first_sent_packet_ms_;
}

// Divides the queued bits by the pacing rate: 30000 bytes at 1200 kbps give 200 ms. A pacing rate
// of 0 returns 0 instead of dividing.
int64_t PacedSender::ExpectedQueueTimeMs() const {
  rtc::CritScope cs(&lock_);
  if (pacing_bitrate_kbps_ == 0) {
    RTC_LOG(LS_INFO) << kTag << kCc << " PacedSender::ExpectedQueueTimeMs pacing_bitrate_kbps_ = 0";
    return 0;
  }
  uint64_t bytes = 0;
  if (BbrMode()) {
    // The screen queues are left out, so the result covers the audio and video backlog only.
    for (QueueIndex i : {kVideoRetransmissionQueue, kAudioRetransmissionQueue, kAudioQueue,
                         kVideoQueue})
      bytes += queues_[i]->SizeInBytes();
  } else {
    bytes = queues_[kPlainQueue]->SizeInBytes();
  }
  return static_cast<int64_t>(bytes * 8 / pacing_bitrate_kbps_);
}

std::optional<int64_t> PacedSender::GetAlrStartTime() const {
  rtc::CritScope cs(&lock_);
  return alr_detector_->GetAlrStartTime();
}

// Takes the lock again inside the two calls, which works only because it is reentrant. The queues
// are not emptied here; the clean is merely requested. Rates, budgets and the congestion window
// keep their values.
void PacedSender::ResetSendState() {
  rtc::CritScope cs(&lock_);
  CleanPacedAllVideoBuffer();
  UpdateOutstandingData(0);
  // Written under the lock: the pacer thread reads it every tick.
  inflight_drain_rate_bps_ = kDefaultInflightDrainRateBps;
}

// Tells whether the window forbids sending. It takes no lock itself, so the caller must hold
// lock_.
bool PacedSender::Congested() const {
  if (congestion_window_bytes_ == -1) return false;
  // With the switch on, an unspent minimum pacing budget overrides a full window, so that a small
  // window cannot stop the flow completely.
  if (min_pacing_budget_->bytes_remaining() > 0 && Switches().enable_low_bw_for_min_pacing.load())
    return false;
  RTC_LOG(LS_VERBOSE) << kTag << "paced sender congested outstanding_bytes:" << outstanding_bytes_
                      << " bytes " << "congestion_window_bytes:" << congestion_window_bytes_
                      << " bytes ";
  // Reaching the window exactly already counts as congested.
  if (outstanding_bytes_ >= congestion_window_bytes_) {
    RTC_LOG(LS_VERBOSE) << kTag << kCc
                        << "Congested() paced sender congested outstanding_bytes:"
                        << outstanding_bytes_ << " bytes " << "congestion_window_bytes:"
                        << congestion_window_bytes_ << " bytes ";
    return true;
  }
  return false;
}

// Each budget grows by its own target rate over the same time span, so a new target has to be set
// before this call to count for the interval.
void PacedSender::IncreaseBudgets(int64_t delta_ms) {
  media_budget_->IncreaseBudget(delta_ms);
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " media_budget_->IncreaseBudget " << " handle "
                      << static_cast<const void*>(this);
  padding_budget_->IncreaseBudget(delta_ms);
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " padding_budget_->IncreaseBudget "
                      << " handle " << static_cast<const void*>(this);
  min_pacing_budget_->IncreaseBudget(delta_ms);
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " min_pacing_budget_->IncreaseBudget "
                      << " handle " << static_cast<const void*>(this);
}

// Charges sent bytes, media and padding alike, to all three budgets. Media therefore uses up the
// padding budget too, and padding only fills what media leaves of the padding rate. The caller
// must hold lock_.
void PacedSender::UseBudgets(uint64_t bytes) {
  outstanding_bytes_ += static_cast<int64_t>(bytes);
  media_budget_->UseBudget(bytes);
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " media_budget_->UseBudget " << " bytes_sent "
                      << bytes;
  padding_budget_->UseBudget(bytes);
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " padding_budget_->UseBudget "
                      << " bytes_sent " << bytes;
  min_pacing_budget_->UseBudget(bytes);
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " min_pacing_budget_->UseBudget "
                      << " bytes_sent " << bytes;
}

// Tries to send one packet and returns false if it has to stay queued, either because the media
// budget is spent or because the sender refused it. The caller must hold lock_ exactly once.
bool PacedSender::SendPacket(const Packet& packet, const PacingInfo& pacing_info) {
  // Packets that belong to a probe cluster may go out on an empty budget, since a probe has to
  // exceed the normal pacing rate to measure anything.
  if (media_budget_->bytes_remaining() == 0 && pacing_info.probe_cluster_id == -1) return false;
  if (packet.frame_type == 3) {
    auto it = first_capture_ms_by_ssrc_.find(packet.ssrc);
    const int64_t first = it == first_capture_ms_by_ssrc_.end() ? 0 : it->second;
    if (packet.capture_time_ms == first) {
      const int64_t now_ms = clock_->TimeInMilliseconds();
      RTC_LOG(LS_INFO) << kTag << kCc << " [first_frame] FIRST_FRAME : pacer_consume:"
                       << now_ms - packet.enqueue_time_ms
                       << " total(cap->net):" << now_ms - packet.capture_time_ms
                       << " cap_ms:" << packet.capture_time_ms << " ssrc:" << packet.ssrc
                       << " sn:" << packet.sequence_number << " pkt_len: " << packet.bytes;
    }
  }
  bool sent;
  {
    // The lock is dropped so that the sender can call back into this object, or take locks of its
    // own, without a deadlock. Other threads may insert packets or change rates meanwhile, so
    // values read before the call may be stale after it.
    Unlocked unlocked(&lock_);
    sent = packet_sender_->TimeToSendPacket(packet.ssrc, packet.sequence_number,
                                            packet.capture_time_ms, packet.retransmission,
                                            pacing_info);
  }
  if (!sent) return false;
  // Priority 0 packets go uncharged while this switch is off: they reduce no budget and do not
  // count as outstanding. The empty-budget check at the top still applies to them.
  if (Switches().enable_audio_bw_adpt.load() == 0 && packet.priority == 0) return true;
  UseBudgets(packet.bytes);
  RTC_LOG(LS_VERBOSE) << kTag << "after Send mediea pkt " << packet.bytes << " byte"
                      << " outstanding_bytes_  " << outstanding_bytes_ << " byte ";
  return true;
}

// Returns true if the caller may go on with this queue. False has two meanings: the packet was not
// sent and was put back, or it was sent and the probe has reached its size. A caller tells them
// apart by whether bytes_sent grew.
bool PacedSender::SendPacketFromQueue(PacketQueue* queue, const PacingInfo& pacing_info,
                                      uint64_t* bytes_sent, bool is_probing,
                                      int32_t recommended_probe_size) {
  if (queue->Empty()) return true;
  // The pop has two stages because SendPacket releases the lock and may fail. The packet is held
  // until FinalizePop removes it or CancelPop returns it to the queue.
  const Packet& packet = queue->BeginPop();
  if (SendPacket(packet, pacing_info)) {
    // A value of -1 marks that no queued packet has been sent yet. Padding does not set this time.
    if (first_sent_packet_ms_ == -1) first_sent_packet_ms_ = clock_->TimeInMilliseconds();
    *bytes_sent += packet.bytes;
    // Must come after the last use of the packet's size, as the reference may not outlive the
    // final pop.
    queue->FinalizePop(packet);
    // Stops once the total passes the recommended size. With 1200-byte packets and a size of 3000,
    // sending goes on after 2400 and stops after 3600. The max() keeps a negative size from
    // turning into a huge unsigned number.
    return !(is_probing && *bytes_sent > static_cast<uint64_t>(std::max(recommended_probe_size, 0)));
  }
  queue->CancelPop(packet);
  return false;
}

// The sender may deliver less than asked for, or nothing, so the budgets and the running total are
// charged with what it reports. Like SendPacket, this needs lock_ held exactly once.
uint64_t PacedSender::SendPadding(uint64_t bytes, const PacingInfo& pacing_info) {
  uint64_t sent;
  {
    Unlocked unlocked(&lock_);
    sent = packet_sender_->TimeToSendPadding(bytes, pacing_info);
  }
  if (sent > 0) {
    UseBudgets(sent);
    RTC_LOG(LS_VERBOSE) << kTag << "PacedSender::SendPadding byte " << sent;
  }
  RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " padding bytes_sent " << sent
                      << " padding_needed " << bytes << " handle "
                      << static_cast<const void*>(this);
  padding_bytes_total_ += sent;
  return sent;
}

// Turns each slot back into a stream kind and a layer: slot 4 gives kind 1, screen, and layer
// kDropLayerOrder[1] = 2. The layer is dropped from the media queue and from its retransmission
// queue, as resends of dropped frames are of no use.
void PacedSender::CarryOutDropRequests(int64_t now_ms) {
  static constexpr QueueIndex kMedia[2] = {kVideoQueue, kScreenQueue};
  static constexpr QueueIndex kResend[2] = {kVideoRetransmissionQueue, kScreenRetransmissionQueue};
  for (int slot = 0; slot < 6; ++slot) {
    if (!drop_requests_[slot]) continue;
    drop_requests_[slot] = false;
    const int kind = slot / 3;
    const int32_t tid = kDropLayerOrder[slot % 3];
    queues_[kMedia[kind]]->DropByTemporalId(tid, now_ms);
    queues_[kResend[kind]]->DropByTemporalId(tid, now_ms);
  }
}

// Discards all queued video and screen packets and also audio retransmissions. The audio queue
// itself is kept.
void PacedSender::CarryOutClean() {
  clean_requested_ = false;
  last_clean_time_ms_ = clock_->TimeInMilliseconds();
  // Logged before the queues are cleared, since the queue times would read 0 afterwards. These
  // getters take the lock again.
  RTC_LOG(LS_INFO) << kTag << kCc << " PacedSender::CleanPacedAllVideoBuffer Before"
                   << " videoretrans " << VideoRetransmissionQueueMs() << " audioretrans "
                   << AudioRetransmissionQueueMs() << " audio " << AudioQueueMs() << " video "
                   << VideoQueueMs() << " screen " << ScreenQueueMs() << " screen "
                   << ScreenRetransmissionQueueMs();
  for (QueueIndex i : {kAudioRetransmissionQueue, kVideoRetransmissionQueue, kVideoQueue,
                       kScreenQueue, kScreenRetransmissionQueue})
    queues_[i]->Clear();
}

// Gives the milliseconds to wait before the next Process call, from 0 up to kProcessIntervalMs.
int64_t PacedSender::TimeUntilNextProcess() {
  rtc::CritScope cs(&lock_);
  if (prober_->IsProbing()) {
    const int32_t t = prober_->TimeUntilNextProbe(clock_->TimeInMilliseconds());
    if (t > 0) return t;
    // A probe that is due asks for an immediate tick, unless the last attempt sent nothing. In
    // that case the normal interval applies, which keeps the caller from spinning on a sender that
    // refuses packets.
    if (t == 0 && !probing_send_failure_) return 0;
  }
  const int64_t elapsed_ms = (clock_->TimeInMicroseconds() - time_last_update_us_ + 500) / 1000;
  return kProcessIntervalMs - std::min<int64_t>(elapsed_ms, kProcessIntervalMs);
}

// Runs one tick: it accounts for the elapsed time, refills the budgets, sends what they and the
// window allow, and adds padding if there is room. Sending releases the lock for a while, so the
// queues can change in the middle of a tick.
void PacedSender::Process() {
  rtc::CritScope cs(&lock_);
  const int64_t now_us = clock_->TimeInMicroseconds();
  const int64_t elapsed_us = now_us - time_last_update_us_;
  // Rounds to the nearest millisecond. A tick after 5600 us counts as 6 ms and moves the time
  // stamp 400 us past now, so the next tick measures 400 us less.
  const int64_t elapsed_ms = (elapsed_us + 500) / 1000;
  // Whole milliseconds are accounted; the rest carries to the next tick, so
  // ticks that come a little late do not lower the rate.
  time_last_update_us_ += elapsed_ms * 1000;
  // One copy for the whole tick, so that the budget step and the send step work on the same queues
  // even if the switch flips while the lock is released.
  const bool bbr = BbrMode();

  // Lowers the outstanding estimate by what should have left the network since the last tick. At
  // 800000 bps, 5 ms make 4000 bits or 500 bytes, and 1000 bytes when the network is good and the
  // gain is at least 1.0.
  double drain = inflight_drain_rate_bps_ * (static_cast<double>(elapsed_ms) / 1000.0);
  if (engine_config_->network_ok.load() && pace_gain_ >= 1.0) drain *= 2;
  drain *= 0.125;
  outstanding_bytes_ -= static_cast<int64_t>(drain);

  max_interval_ms_ = std::max(max_interval_ms_, elapsed_ms);
  // The longest gap between ticks is judged about once a second, so a slow pacer thread produces
  // at most one warning per window.
  if (now_us - interval_window_start_us_ >= 1000001) {
    if (max_interval_ms_ >= 101) {
      RTC_LOG(LS_WARNING) << kTag << kCc << "PacedSender::Process huge interval: "
                          << max_interval_ms_ << " ms!";
    }
    interval_window_start_us_ = now_us;
    max_interval_ms_ = 0;
  }

  // This is the same limit at which the rounding above yields 1 ms. On shorter ticks there is no
  // time to credit, and the budgets stay as they are.
  if (elapsed_us >= 500) {
    uint32_t target = pacing_bitrate_kbps_;
    const int64_t now_ms = clock_->TimeInMilliseconds();
    if (bbr) {
      if (SixQueuesBytes() > 0) {
        for (int i = kAudioRetransmissionQueue; i < kQueueCount; ++i)
          queues_[i]->UpdateQueueTime(now_ms);
        // While packets wait, the media rate does not fall below the minimum pacing rate, even if
        // the pacing rate is 0.
        target = std::max(min_pacing_kbps_, target);
      }
    } else {
      PacketQueue* plain = queues_[kPlainQueue].get();
      if (plain->SizeInBytes() > 0) {
        plain->UpdateQueueTime(now_ms);
        // Raises the rate so that the backlog drains within the time limit. With a limit of 2000
        // ms and an average wait of 1500 ms, 500 ms remain, so 50000 bytes need 400000 / 500 = 800
        // kbps. The lower bound of 1 covers packets that have already waited past the limit.
        const int64_t avg_time_left =
            std::max<int64_t>(queue_time_limit_ms_ - plain->AverageQueueTimeMs(), 1);
        target = std::max(static_cast<uint32_t>(plain->SizeInBytes() * 8 / avg_time_left), target);
      }
    }
    media_budget_->set_target_rate_kbps(static_cast<int>(target));
    RTC_LOG(LS_VERBOSE) << kTag << " media_budget_ set_target_rate_kbps " << target << " handle "
                        << static_cast<const void*>(this);
    // Caps the time credited after a long gap. Without the cap, a stalled thread would come back
    // with a large budget and send a burst.
    IncreaseBudgets(std::min(elapsed_ms, kMaxBudgetRefillMs));
  }

  const bool is_probing = prober_->IsProbing();
  PacingInfo pacing_info;
  uint64_t bytes_sent = 0;
  int32_t recommended_probe_size = 0;
  if (is_probing) {
    pacing_info = prober_->CurrentCluster();
    recommended_probe_size = prober_->RecommendedMinProbeSize();
  }

  if (!bbr) {
    PacketQueue* plain = queues_[kPlainQueue].get();
    bool stalled = false;
    while (!plain->Empty()) {
      if (!SendPacketFromQueue(plain, pacing_info, &bytes_sent, is_probing,
                               recommended_probe_size)) {
        // A false result with an empty queue means that the last packet went out and completed the
        // probe size, so nothing is held back and the padding step may still run.
        stalled = !plain->Empty();
        break;
      }
    }
    if (!stalled && packet_counter_ > 0) {
      // During a probe, padding makes up what the media lacked: a size of 3000 with 1200 bytes
      // sent needs 1800 more. Otherwise the padding budget decides.
      const int64_t needed = is_probing ? recommended_probe_size - static_cast<int64_t>(bytes_sent)
                                        : padding_budget_->bytes_remaining();
      padding_needed_sum_ += static_cast<int32_t>(needed);
      // The need adds up over ticks until it is worth sending, which avoids tiny padding packets.
      // The sum restarts from 0 even if the sender delivers less.
      if (padding_needed_sum_ >= kPlainPaddingThreshold) {
        bytes_sent += SendPadding(static_cast<uint64_t>(padding_needed_sum_), pacing_info);
        padding_needed_sum_ = 0;
      }
    }
  } else {
    // Strict priority, with each queue served as far as possible before the next: audio comes
    // before video, video before screen, and within each kind retransmissions go ahead of new
    // packets.
    static constexpr QueueIndex kOrder[6] = {kAudioRetransmissionQueue, kAudioQueue,
                                             kVideoRetransmissionQueue, kVideoQueue,
                                             kScreenRetransmissionQueue, kScreenQueue};
    bool all_empty = false;
    bool congested = false;
    // Passes over the queues repeat because packets can arrive while the lock is released for a
    // send, and a fresh pass lets urgent ones go first again.
    while (true) {
      if (SixQueuesEmpty()) {
        all_empty = true;
        break;
      }
      if (Congested()) {
        congested = true;
        break;
      }
      // Cleans and drops have to come before sending, or packets that were to be discarded could
      // still go out in this pass.
      if (clean_requested_) CarryOutClean();
      CarryOutDropRequests(now_us / 1000);
      if (media_budget_->bytes_remaining() == 0) return;
      bool progress = false;
      for (QueueIndex index : kOrder) {
        PacketQueue* queue = queues_[index].get();
        while (!queue->Empty() && !Congested()) {
          const uint64_t before = bytes_sent;
          if (!SendPacketFromQueue(queue, pacing_info, &bytes_sent, is_probing,
                                   recommended_probe_size)) {
            // Growth in bytes_sent means the packet went out and the probe size was reached, which
            // counts as progress. Without growth the packet was refused, and the loop moves on to
            // the next queue.
            if (bytes_sent != before) {
              progress = true;
              if (media_budget_->bytes_remaining() == 0) return;
            }
            break;
          }
          progress = true;
          if (media_budget_->bytes_remaining() == 0) return;
        }
      }
      // Packets that no send accepted wait for the next tick.
      if (!progress) {
        // A clean or a layer drop may have emptied the queues without any send, so this is checked
        // again before padding is considered.
        all_empty = SixQueuesEmpty();
        break;
      }
    }
    // Padding is sent only when no packet waits and the window has room. Congested() is asked
    // again because the last sends may have filled the window.
    if (all_empty && !congested && packet_counter_ > 0 && !Congested()) {
      const int64_t needed = padding_budget_->bytes_remaining();
      padding_needed_sum_ += static_cast<int32_t>(needed);
      RTC_LOG(LS_VERBOSE) << kTag << " send_rate " << " padding_needed_sum_ "
                          << padding_needed_sum_ << " padding_needed " << needed << " handle "
                          << static_cast<const void*>(this);
      if (padding_needed_sum_ >= kBbrPaddingThreshold) {
        bytes_sent += SendPadding(static_cast<uint64_t>(padding_needed_sum_), pacing_info);
        RTC_LOG(LS_VERBOSE) << kTag << "BBRBW  PacedSender::Process" << " padding_needed "
                            << padding_needed_sum_;
        padding_needed_sum_ = 0;
      }
    }
  }

  if (is_probing) {
    // Remembered for TimeUntilNextProcess, which then waits a normal interval instead of retrying
    // at once.
    probing_send_failure_ = bytes_sent == 0;
    // The count includes padding, which serves a probe as well as media does.
    if (bytes_sent > 0) prober_->ProbeSent(clock_->TimeInMilliseconds(), bytes_sent);
  }
  alr_detector_->OnBytesSent(bytes_sent, now_us / 1000);
}

// Takes a snapshot and starts a new reporting period. Queue sizes and waits are current values,
// while the in and out counters cover the time since the last call and are reset by reading. Two
// independent callers would each see only part of the traffic.
PacedSender::Stats PacedSender::GetStats() {
  rtc::CritScope cs(&lock_);
  Stats s;
  auto& audio = queues_[kAudioQueue]->counters();
  auto& audio_rtx = queues_[kAudioRetransmissionQueue]->counters();
  auto& video = queues_[kVideoQueue]->counters();
  auto& video_rtx = queues_[kVideoRetransmissionQueue]->counters();
  auto& screen = queues_[kScreenQueue]->counters();
  auto& screen_rtx = queues_[kScreenRetransmissionQueue]->counters();
  // Reads a counter and sets it to 0 in one step. Each counter may be taken only once per
  // snapshot, as a second read would give 0.
  auto take = [](uint64_t& v) {
    const int64_t out = static_cast<int64_t>(v);
    v = 0;
    return out;
  };
  s.oldest_wait_ms = OldestPacketWaitTimeMs();
  s.audio_oldest_wait_ms = AudioOldestWaitMs();
  s.audio_queue_ms = AudioQueueMs();
  s.audio_bytes_queued = static_cast<int64_t>(queues_[kAudioQueue]->SizeInBytes());
  s.audio_bytes_in = take(audio.bytes_in);
  s.audio_bytes_out = take(audio.bytes_out);
  s.audio_retransmission_queue_ms = AudioRetransmissionQueueMs();
  s.audio_retransmission_bytes_queued =
      static_cast<int64_t>(queues_[kAudioRetransmissionQueue]->SizeInBytes());
  s.audio_retransmission_bytes_in = take(audio_rtx.bytes_in);
  s.audio_retransmission_bytes_out = take(audio_rtx.bytes_out);
  s.video_oldest_wait_ms = VideoOldestWaitMs();
  s.video_queue_ms = VideoQueueMs();
  s.video_bytes_queued = static_cast<int64_t>(queues_[kVideoQueue]->SizeInBytes());
  s.video_frames_queued = 0;
  s.video_keyltr_frames_in = take(video.keyltr_frames_in);
  s.video_other_frames_in = take(video.t0_frames_in) + take(video.upper_frames_in);
  s.video_bytes_in = take(video.bytes_in);
  s.video_keyltr_frames_out = take(video.keyltr_frames_out);
  s.video_other_frames_out = take(video.t0_frames_out) + take(video.upper_frames_out);
  s.video_bytes_out = take(video.bytes_out);
  s.video_retransmission_queue_ms = VideoRetransmissionQueueMs();
  s.video_retransmission_bytes_queued =
      static_cast<int64_t>(queues_[kVideoRetransmissionQueue]->SizeInBytes());
  s.video_retransmission_bytes_in = take(video_rtx.bytes_in);
  s.video_retransmission_bytes_out = take(video_rtx.bytes_out);
  s.screen_oldest_wait_ms = ScreenOldestWaitMs();
  s.screen_queue_ms = ScreenQueueMs();
  s.screen_bytes_queued = static_cast<int64_t>(queues_[kScreenQueue]->SizeInBytes());
  s.screen_frames_queued = 0;
  s.screen_bytes_in = take(screen.bytes_in);
  s.screen_keyltr_bytes_in = take(screen.keyltr_bytes_in);
  s.screen_keyltr_frames_in = take(screen.keyltr_frames_in);
  s.screen_t0_bytes_in = take(screen.t0_bytes_in);
  s.screen_t0_frames_in = take(screen.t0_frames_in);
  s.screen_upper_bytes_in = take(screen.upper_bytes_in);
  s.screen_upper_frames_in = take(screen.upper_frames_in);
  s.screen_bytes_out = take(screen.bytes_out);
  s.screen_keyltr_bytes_out = take(screen.keyltr_bytes_out);
  s.screen_keyltr_frames_out = take(screen.keyltr_frames_out);
  s.screen_t0_bytes_out = take(screen.t0_bytes_out);
  s.screen_t0_frames_out = take(screen.t0_frames_out);
  s.screen_upper_bytes_out = take(screen.upper_bytes_out);
  s.screen_upper_frames_out = take(screen.upper_frames_out);
  s.screen_retransmission_queue_ms = ScreenRetransmissionQueueMs();
  s.screen_retransmission_bytes_queued =
      static_cast<int64_t>(queues_[kScreenRetransmissionQueue]->SizeInBytes());
  s.screen_retransmission_bytes_in = take(screen_rtx.bytes_in);
  s.screen_retransmission_bytes_out = take(screen_rtx.bytes_out);
  // Padding is reported as the difference from the last snapshot, because PaddingBytesSent needs
  // the lifetime total to stay intact.
  s.padding_bytes = static_cast<int64_t>(padding_bytes_total_ - padding_bytes_at_last_stats_);
  padding_bytes_at_last_stats_ = padding_bytes_total_;
  s.pacing_kbps = pacing_bitrate_kbps_;
  s.congestion_window_bytes = congestion_window_bytes_;
  s.outstanding_bytes = outstanding_bytes_;
  // Adds up the fields filled in above, so it has to stay after them; the counters themselves are
  // already 0 here.
  s.total_bytes_out = s.padding_bytes + s.audio_bytes_out + s.audio_retransmission_bytes_out +
                      s.video_bytes_out + s.video_retransmission_bytes_out + s.screen_bytes_out +
                      s.screen_retransmission_bytes_out;
  return s;
}

// Formats a snapshot as one line, logs it and returns it. It reads only its argument, so it needs
// no lock.
std::string PacedSender::StatsToString(const Stats& s) {
  // Converts bytes to kilobits without dividing by time: 125000 bytes give 1000. The figures are
  // true rates only if snapshots are taken one second apart, and the same holds for the fps
  // fields.
  auto kbps = [](int64_t bytes) { return bytes * 8 / 1000; };
  std::ostringstream out;
  out << "stats::" << " ai_bytes:" << s.audio_bytes_in << " ao_bytes:" << s.audio_bytes_out
      << " ab_bytes:" << s.audio_bytes_queued
      << " vi_fps:" << s.video_keyltr_frames_in + s.video_other_frames_in
      << " vi_bytes:" << s.video_bytes_in
      << " vo_fps:" << s.video_keyltr_frames_out + s.video_other_frames_out
      << " vo_bytes:" << s.video_bytes_out << " vb_bytes:" << s.video_bytes_queued
      << " si_fps:" << s.screen_t0_frames_in + s.screen_keyltr_frames_in + s.screen_upper_frames_in
      << " si_bytes:" << s.screen_bytes_in << " so_fps:"
      << s.screen_t0_frames_out + s.screen_keyltr_frames_out + s.screen_upper_frames_out
      << " so_bytes:" << s.screen_bytes_out << " sb_bytes:" << s.screen_bytes_queued
      << " sb_frames:" << s.screen_frames_queued << " pd_bytes:" << s.padding_bytes
      << " cw_bytes:" << s.congestion_window_bytes << " infly_bytes:" << s.outstanding_bytes
      << " ti_kbps:" << kbps(s.video_bytes_in + s.audio_bytes_in + s.screen_bytes_in)
      << " to_kbps:" << kbps(s.video_bytes_out + s.audio_bytes_out + s.screen_bytes_out)
      << " tri_kbps:"
      << kbps(s.audio_retransmission_bytes_in + s.video_retransmission_bytes_in +
              s.screen_retransmission_bytes_in)
      << " tro_kbps:"
      << kbps(s.audio_retransmission_bytes_out + s.video_retransmission_bytes_out +
              s.screen_retransmission_bytes_out)
      << " pr_kbps:" << s.pacing_kbps << " pdelay_ms:" << s.oldest_wait_ms << " pbuffer_kbps:"
      << kbps(s.audio_bytes_queued + s.audio_retransmission_bytes_queued + s.video_bytes_queued +
              s.video_retransmission_bytes_queued + s.screen_bytes_queued +
              s.screen_retransmission_bytes_queued)
      << " send_kbps:" << kbps(s.total_bytes_out) << ";";
  const std::string line = out.str();
  RTC_LOG(LS_INFO) << kTag << kCc << line;
  return line;
}

uint32_t PacedSender::pacing_bitrate_kbps() const {
  rtc::CritScope cs(&lock_);
  return pacing_bitrate_kbps_;
}
int64_t PacedSender::congestion_window_bytes() const {
  rtc::CritScope cs(&lock_);
  return congestion_window_bytes_;
}
int64_t PacedSender::outstanding_bytes() const {
  rtc::CritScope cs(&lock_);
  return outstanding_bytes_;
}
int64_t PacedSender::media_budget_bytes() const {
  rtc::CritScope cs(&lock_);
  // Reports the raw counter, not the bytes_remaining() value that the send path tests.
  return media_budget_->raw_bytes_remaining();
}
int64_t PacedSender::min_pacing_budget_bytes() const {
  rtc::CritScope cs(&lock_);
  return min_pacing_budget_->raw_bytes_remaining();
}
uint32_t PacedSender::inflight_drain_rate_bps() const {
  rtc::CritScope cs(&lock_);
  return inflight_drain_rate_bps_;
}
int32_t PacedSender::padding_needed_sum() const {
  rtc::CritScope cs(&lock_);
  return padding_needed_sum_;
}
// Counts packets that were actually queued, through either InsertPacket. Those discarded for an
// unknown frame type or as dropped retransmissions are not included.
uint64_t PacedSender::packets_inserted() const {
  rtc::CritScope cs(&lock_);
  return packet_counter_;
}

}  // namespace webrtc_qos
